-- SPDX-License-Identifier: MIT
-- Which pixel depth the bytes of a region look like, from its lag profile's
-- first lags and its byte statistics (rawscan_profile.lua).

local D = {}

function D.bytes_per_pixel(bpp) return bpp >= 8 and bpp / 8 or 1 end

-- The width at bpp of rows stride bytes long, or nil when rows of that depth
-- cannot be that long in the natural layout.
function D.width_of(stride, bpp)
  if bpp < 8 then return stride * 8 / bpp end
  local B = bpp / 8
  if stride % B ~= 0 then return nil end
  return stride / B
end

-- How much lower D(k) is than at its two neighbours, 0 when it is not lower.
local function dip(profile, k)
  local here, before, after = profile:lag(k), profile:lag(k - 1), profile:lag(k + 1)
  if not (here and before and after) or here >= math.min(before, after) then return 0 end
  return 1 - here / (math.min(before, after) + 0.5)
end
D.dip = dip

-- The mean dip of D at the first multiples of a pixel size: bytes one,
-- two, ... pixels apart are the same channel.
local function periodic_dip(profile, period, step)
  local total, n = 0, 0
  for m = 1, 8, step or 1 do
    if period * m + 1 <= profile.kmax then total, n = total + dip(profile, period * m), n + 1 end
  end
  return n > 0 and total / n or 0
end

-- The expected |x - y| of two unrelated bytes with the bytes' own histogram.
function D.unrelated_difference(histogram, total)
  if total == 0 then return 0 end
  local sum, below, below_weighted = 0, 0, 0
  for v = 0, 255 do
    local n = histogram[v]
    sum = sum + n * (v * below - below_weighted)
    below, below_weighted = below + n, below_weighted + n * v
  end
  return 2 * sum / (total * total)
end

-- A grey (or nearly grey) picture stored as colour changes little from red
-- to green and green to blue, and most between pixels: two neighbouring
-- phases of the period nearly still. One byte a pixel changes at every
-- phase alike.
local LOUD, LOUD_TOTAL = 1.5, 2000
local PAIRED = 0.15
local function grey_pixels(steps)
  local total, period = 0, #steps
  for f = 1, period do total = total + steps[f] end
  if total < 200 then return 0 end
  local quiet = math.huge
  for f = 1, period do quiet = math.min(quiet, steps[f] + steps[f % period + 1]) end
  local evidence = 1 - (quiet / total) / (2 / period)
  return evidence > 0.6 and evidence or 0
end

-- A colour picture of nearly grey, smooth pixels: the step from a pixel's
-- last byte to the next pixel's first is the one that stands out (how much,
-- from 0). A step that stands out at both periods of 3 and 4 is a pattern
-- of the picture's every 12 bytes, not its pixels.
local function loud_step(steps)
  local loud, others, total = 0, 0, 0
  for f = 1, #steps do loud, total = math.max(loud, steps[f]), total + steps[f] end
  for f = 1, #steps do if steps[f] ~= loud then others = math.max(others, steps[f]) end end
  if total < LOUD_TOTAL or loud < LOUD * others then return 0 end
  return 1 - others / loud
end
local function faint_colour(profile)
  if loud_step(profile.steps4) > 0 then return 0 end
  return loud_step(profile.steps3)
end

-- Evidence for each pixel size: bytes per pixel 4, 3 or 1, and within 1 the
-- packed depths. Gives the depth the bytes look most like and the evidence.
function D.likely(profile)
  local e = {}
  -- The same channel of the next pixels is closer than the other channels.
  e[32] = math.max(dip(profile, 4), periodic_dip(profile, 4), grey_pixels(profile.steps4))
  e[24] = math.max(dip(profile, 3), periodic_dip(profile, 3), grey_pixels(profile.steps3), faint_colour(profile))
  -- 16-bit words: odd numbers of pixels apart, lags no 32-bit pixel has;
  -- or one byte of each word following the other (a grey sample widened
  -- from 8 bits, or a constant low byte).
  -- (Other data in the region, such as less than a row after the picture,
  -- adds to the still pair too.)
  local steps = profile.steps4
  local within, between = steps[1] + steps[3], steps[2] + steps[4]
  local paired = math.max(within, between) > 200 and math.min(within, between) < PAIRED * math.max(within, between)
  e[16] = math.max(periodic_dip(profile, 2, 2), paired and 1 or 0)
  -- Packed depths: fields of the true size are pixels, and neighbouring
  -- pixels within a byte are at least as alike as pixels a byte apart;
  -- fields smaller than a pixel are unrelated bits of one value.
  for _, b in ipairs({ 4, 2, 1 }) do
    e[b] = profile.across[b] > 0 and profile.within[b] / profile.across[b] or math.huge
  end
  local likely
  if e[16] > 0.15 and e[16] >= 0.5 * e[32] and e[16] >= e[24] then likely = 16
  elseif e[32] > 0.15 and e[32] >= e[24] then likely = 32
  elseif e[24] > 0.15 then
    likely = 24
    -- Only the faint step between nearly grey pixels (see grey_pixels).
    e.faint = math.max(dip(profile, 3), periodic_dip(profile, 3), grey_pixels(profile.steps3)) <= 0.15 or nil
  elseif e[4] > 1.5 then likely = 8
  elseif e[2] > 1.5 then likely = 4
  elseif e[1] > 1.5 then likely = 2
  else likely = 1 end
  return likely, e
end

-- Bytes that hardly resemble their neighbours at any pixel size are not
-- pixels: the cheap test that lets data between pictures pass quickly.
function D.looks_like_pixels(profile)
  local unrelated = profile:unrelated()
  if unrelated < 0.5 then return false end
  local nearest = math.huge
  for k = 1, math.min(4, profile.kmax) do nearest = math.min(nearest, profile:lag(k) or math.huge) end
  return nearest < 0.8 * unrelated
end

return D
