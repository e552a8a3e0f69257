-- SPDX-License-Identifier: MIT
-- Ranking: the candidate layouts of a region's lag profile, best first.

local ffi = require "ffi"
local native = require "rawscan_native"
local depth = require "rawscan_depth"
local profiles = require "rawscan_profile"

local R = {}

R.DEPTHS = { 32, 24, 16, 8, 4, 2, 1 }
R.MIN_WIDTH = 4
R.THRESHOLD = 0.2          -- weakest row score reported as structure

local found_strides = ffi.new("int[?]", profiles.MAX_STRIDE + 1)
local found_scores = ffi.new("double[?]", profiles.MAX_STRIDE + 1)

-- Candidate layouts, best first: { bpp, width, stride, score }, from the
-- KEPT best strides. allowed maps the depths to consider; threshold is the
-- weakest score kept; likely, when given, the depth the bytes are known to
-- hold. Also gives the unrelated level, the likely depth and the evidence
-- for each depth.
local KEPT = 64
function R.rank(profile, allowed, threshold, likely)
  local level = profile:unrelated()
  if level < 0.02 then return {}, level end
  local evidence
  if not likely then likely, evidence = depth.likely(profile) end
  local pixel = depth.bytes_per_pixel(likely)
  -- Lags seen by few runs (near the end of a region) are too uncertain.
  -- The native scan also ranks a stride's multiples below it.
  local enough = 0.25 * profile.counts[profiles.MIN_STRIDE]
  local n = native.rawscan_row_scores(profile.sums, profile.counts, profile.kmax, profiles.MIN_STRIDE, pixel, enough,
                                      level, threshold or R.THRESHOLD, KEPT, found_strides, found_scores)
  local layouts = {}
  for i = 0, n - 1 do
    local stride, score = found_strides[i], found_scores[i]
    for _, bpp in ipairs(R.DEPTHS) do
      local width = allowed[bpp] and depth.width_of(stride, bpp)
      -- Rows of the likely depth that are no whole number of its pixels
      -- are padded (BMP's 24-bit rows end on 4 bytes).
      local padded = not width and bpp == likely and bpp > 8 or nil
      if padded then width = math.floor(stride / (bpp / 8)) end
      if allowed[bpp] and width and width >= R.MIN_WIDTH then
        local fit = bpp == likely and 1 or (depth.bytes_per_pixel(bpp) == pixel and 0.6 or 0.4)
        layouts[#layouts + 1] = { bpp = bpp, width = width, stride = stride, score = score * fit,
                                  difference = profile:lag(stride), padded = padded }
      end
    end
  end
  table.sort(layouts, function(a, b)
    if a.score ~= b.score then return a.score > b.score end
    return a.stride < b.stride
  end)
  R.settle_near_misses(profile, layouts, pixel)
  return layouts, level, likely, evidence
end

-- A smooth picture's rows may repeat as well a pixel or two to the side
-- (its edges run aslant). Rows further down tell: at the true stride S the
-- rows k below lie at k S, at a near miss S + j the error grows with k, k j
-- pixels aside. Of the strides within two pixels of the best one, the one
-- whose first multiples repeat best takes its place at the top.
function R.settle_near_misses(profile, layouts, B)
  local best = layouts[1]
  if not best or best.stride % 1 ~= 0 then return end
  local reach = math.floor(profile.kmax / (best.stride + 2 * B))
  if reach < 2 then return end
  local function drift(S)
    local total = 0
    for k = 1, math.min(4, reach) do
      local d = profile:lag(k * S)
      if not d then return math.huge end
      total = total + d
    end
    return total
  end
  local chosen, least = best.stride, drift(best.stride)
  for j = -2, 2 do
    local S = best.stride + j * B
    if j ~= 0 and S >= profiles.MIN_STRIDE then
      local d = drift(S)
      if d < 0.9 * least then chosen, least = S, d end
    end
  end
  if chosen ~= best.stride then R.put_first(layouts, chosen, profile:lag(chosen)) end
end

-- Moves layouts[i] to the first place, with the best one's score.
function R.promote(layouts, i)
  local score = layouts[1].score
  local l = table.remove(layouts, i)
  l.score = score
  table.insert(layouts, 1, l)
  return l
end

-- Puts the layout of the best one's depth at another stride first, with
-- the best one's score: the one listed (rows not padded), or a new one
-- (of the best one's 16-bit word).
function R.put_first(layouts, stride, difference)
  local best = layouts[1]
  for i, l in ipairs(layouts) do
    if l.bpp == best.bpp and l.stride == stride and not l.padded then
      R.promote(layouts, i)
      return
    end
  end
  local width = depth.width_of(stride, best.bpp)
  if width then
    table.insert(layouts, 1, { bpp = best.bpp, width = width, stride = stride, score = best.score,
                               difference = difference, format = best.format, big_endian = best.big_endian })
  end
end

-- What rows cost to code: each byte predicted from the same channel of the
-- pixel to its left (a), the byte a row above (b) and the one before that
-- (c) by LOCO-I's median predictor (the nearer of a and b across an edge,
-- a + b - c on a slope), the sum of log2(1 + |residual|) (native). Every
-- stride is measured on the same sampled bytes (up to 16 places of 1 KB), so
-- their costs compare. The costs of rows of each of the strides (pixels of
-- B bytes) over the bytes [first, last), or nil where too few bytes lie a
-- row below them all.
local COST_PLACES, COST_SPAN, COST_LEAST = 16, 1024, 256
function R.costs(reader, first, last, strides, B)
  local back = 0
  for _, S in ipairs(strides) do back = math.max(back, S + B) end
  local room = last - first - back
  if room < COST_LEAST then return nil end
  local span = math.min(COST_SPAN, room)
  local places = math.min(COST_PLACES, math.floor(room / span))
  local list, sums = ffi.new("int[?]", #strides, strides), ffi.new("double[?]", #strides)
  for w = 0, places - 1 do
    local at = first + back + math.floor(w * (room - span) / math.max(places - 1, 1))
    local p, got = reader:window(at - back, back + span)
    if got < back + span then return nil end
    native.rawscan_coded_bits(p + back, span, list, #strides, B, sums)
  end
  local costs = {}
  for k = 1, #strides do costs[k] = sums[k - 1] end
  return costs
end

-- The cheapest to code of the best layout's stride and the others given
-- takes the first place where it costs less than (1 - margin) of it.
local function cheapest_first(reader, first, last, layouts, strides, margin)
  local best = layouts[1]
  local costs = R.costs(reader, first, last, strides, best.bpp / 8)
  if not costs then return end
  local chosen = 1
  for k = 2, #strides do if costs[k] < costs[chosen] then chosen = k end end
  if chosen ~= 1 and costs[chosen] < (1 - margin) * costs[1] then
    R.put_first(layouts, strides[chosen])
    return true
  end
end

local function whole_bytes(best)
  return best and best.bpp >= 8 and best.stride % 1 == 0 and not best.frame_rows and not best.padded
end

-- Grain and slanted edges may repeat better a few rows down and a pixel or
-- a few aside than a row below, and a near multiple of the row comes
-- first; the row itself codes cheaper from the row above: of the widths
-- within three pixels of a whole fraction (up to a sixteenth) of the best's,
-- the cheapest takes its place, and the rows further down settle its near
-- misses. Only widths whose rows repeat about as well as the best's (D
-- within 20 %, as for multiples) are weighed: a smooth picture codes about
-- as cheaply at any stride, and its rows repeat far better than its
-- pixels a fraction of a row aside. (A whole fraction exactly is a tile,
-- sprites side by side: the tiles' rule weighs those. Rows of fewer than
-- 16 pixels are not looked for: the profile measures the first lags
-- closely, and flat bytes code as cheaply at any narrow stride. A padded
-- row's pixels are not its stride.)
local FRACTIONS, ASIDE, NARROWEST, ALIKE = 16, 3, 16, 1.2
function R.settle_fractions(reader, first, last, layouts, profile)
  local best = layouts[1]
  -- (Rows read as padded, a stride no whole number of pixels that grain
  -- eleven rows down dips at, are weighed too: the fractions are of the
  -- stride, not of its pixels.)
  if not (best and best.bpp >= 8 and best.stride % 1 == 0 and not best.frame_rows) then return end
  local B = best.bpp / 8
  local W = best.stride / B
  local strides, seen = { best.stride }, { [best.stride] = true }
  local own = profile:lag(best.stride)
  if not own then return end
  for k = 2, FRACTIONS do
    local nearest = math.floor(W / k + 0.5)
    for w = nearest - ASIDE, nearest + ASIDE do
      local S = w * B
      local d = w >= NARROWEST and not seen[S] and w * k ~= W and profile:lag(S)
      if d and d <= ALIKE * own then
        strides[#strides + 1], seen[S] = S, true
      end
    end
  end
  if cheapest_first(reader, first, last, layouts, strides, 0) then
    R.settle_near_misses(profile, layouts, B)
  end
end

-- A tile (a font sheet's glyph) may repeat about as well in the next tile
-- as a row below, and its stride comes first; the row of n tiles codes far
-- cheaper, each glyph's row from its own row above. Rows of at most 40
-- tiles that leave 24 rows or more (fewer tell little) are weighed.
local TILES, FEWEST_ROWS, TILE_MARGIN = 40, 24, 0.2
function R.settle_tile_rows(reader, first, last, layouts)
  local best = layouts[1]
  if not whole_bytes(best) then return end
  local strides = { best.stride }
  for n = 2, TILES do
    local S = n * best.stride
    if S > profiles.MAX_STRIDE or S * FEWEST_ROWS > last - first then break end
    strides[#strides + 1] = S
  end
  if #strides > 1 then cheapest_first(reader, first, last, layouts, strides, TILE_MARGIN) end
end

-- 16 and 32 bits a pixel at one stride: both dip every 4 bytes (a 32-bit
-- pixel is two words), and the profile may take either. Each byte coded
-- from the same byte of the pixel to its left tells: 2 bytes back is
-- another channel of a 32-bit pixel, 4 bytes back two 16-bit pixels away.
-- The other depth takes the first place where it codes clearly cheaper.
local DEPTH_MARGIN = 0.2
function R.settle_depth(reader, first, last, layouts)
  local best = layouts[1]
  if not whole_bytes(best) or (best.bpp ~= 16 and best.bpp ~= 32) or best.stride % 4 ~= 0 then return end
  local other = best.bpp == 16 and 32 or 16
  local own = R.costs(reader, first, last, { best.stride }, best.bpp / 8)
  local there = R.costs(reader, first, last, { best.stride }, other / 8)
  if not (own and there) or there[1] >= (1 - DEPTH_MARGIN) * own[1] then return end
  for i, l in ipairs(layouts) do
    if l.bpp == other and l.stride == best.stride and not l.padded and not l.frame_rows then
      R.promote(layouts, i)
      return true
    end
  end
  table.insert(layouts, 1, { bpp = other, width = best.stride / (other / 8), stride = best.stride, score = best.score })
  return true
end

-- The drift of the rows far down: at the true stride S the row k below
-- matches best at no offset for every k; at a near miss S + j pixels the
-- best offset grows with k, k j pixels the other way (a picture's rows do
-- not depend on where it was cut; a near miss's error adds up row by row).
-- For up to DRIFT_ROWS rows down, the offset (within DRIFT_ASIDE pixels a
-- row, and a quarter of a row, so that no offset reaches another row) whose
-- bytes differ least from the rows above, summed over places spread down
-- the region. Offsets at the edge of the search are no minimum and are not
-- counted. The drift of a whole pixel or two a row that 3 in 4 of the
-- offsets follow (each within a third of a pixel a row, or one: a near
-- miss's offsets are k j) moves the best layout's stride, where more
-- follow it than no drift at all.
local DRIFT_ROWS, DRIFT_ASIDE, DRIFT_PLACES, DRIFT_SPAN, DRIFT_FEWEST, DRIFT_MOST = 8, 3, 16, 1024, 3, 0.75
function R.settle_by_drift(reader, first, last, layouts)
  local best = layouts[1]
  if not whole_bytes(best) then return end
  local S, B = best.stride, best.bpp / 8
  local span = math.min(DRIFT_SPAN, S)
  local K = math.min(DRIFT_ROWS, math.floor((last - first) / S) - 2, math.floor(S / (4 * DRIFT_ASIDE * B)))
  if K < DRIFT_FEWEST then return end
  -- The widest reach a place needs: K rows down and K * DRIFT_ASIDE pixels on.
  local reach = K * (S + DRIFT_ASIDE * B) + span
  local room = last - first - reach
  if room < 0 then return end
  local places = math.min(DRIFT_PLACES, math.floor(room / span) + 1)
  local totals = {}
  for k = 1, K do totals[k] = {} end
  for w = 0, places - 1 do
    local p, got = reader:window(first + math.floor(w * room / math.max(places - 1, 1)), reach)
    if got < reach then return end
    for k = 1, K do
      local row = totals[k]
      for o = -k * DRIFT_ASIDE, k * DRIFT_ASIDE do
        row[o] = (row[o] or 0) + native.rawscan_difference(p, p + k * S + o * B, span)
      end
    end
  end
  local offsets = {}
  for k = 1, K do
    local least, at_least = math.huge, 0
    for o = -k * DRIFT_ASIDE, k * DRIFT_ASIDE do
      if totals[k][o] < least then least, at_least = totals[k][o], o end
    end
    if math.abs(at_least) < k * DRIFT_ASIDE then offsets[#offsets + 1] = { k, at_least } end
  end
  if #offsets < DRIFT_FEWEST then return end
  local function following(j)
    local n = 0
    for _, ko in ipairs(offsets) do
      if math.abs(ko[2] - j * ko[1]) <= math.max(1, ko[1] / 3) then n = n + 1 end
    end
    return n
  end
  local chosen, most = 0, following(0)
  for j = -2, 2 do
    local n = following(j)
    if j ~= 0 and n > most and n >= DRIFT_MOST * #offsets then chosen, most = j, n end
  end
  if chosen == 0 then return end
  R.put_first(layouts, S + chosen * B)
  return true
end

return R
