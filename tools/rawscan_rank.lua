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

-- Puts the layout of the best one's depth at another stride first, with
-- the best one's score: the one listed (rows not padded), or a new one.
function R.put_first(layouts, stride, difference)
  local best = layouts[1]
  for i, l in ipairs(layouts) do
    if l.bpp == best.bpp and l.stride == stride and not l.padded then
      l.score = best.score
      table.remove(layouts, i)
      table.insert(layouts, 1, l)
      return
    end
  end
  local width = depth.width_of(stride, best.bpp)
  if width then
    table.insert(layouts, 1, { bpp = best.bpp, width = width, stride = stride, score = best.score,
                               difference = difference })
  end
end

return R
