-- The layouts of a region in full: the ranking's strides and depths, put
-- right where a picture's rows are not whole bytes a pixel in a row, and
-- the raw2png options that decode each.

local profiles = require "rawscan_profile"
local ranking = require "rawscan_rank"

local L = {}

L.ALL_DEPTHS = { [1] = true, [2] = true, [4] = true, [8] = true, [24] = true, [32] = true }

-- The layouts of the bytes [first, last), best first (options: the
-- profile's, see rawscan_profile.lua).
function L.of_region(reader, first, last, allowed, options)
  local profile = profiles.region(reader, first, last, options or {})
  if not profile then return {} end
  return (ranking.rank(profile, allowed))
end

-- raw2png's options for a layout of `height` rows.
function L.options(layout, height)
  local words = { "--width", layout.width, "--height", layout.frame_rows or height, "--bpp", layout.bpp }
  if layout.padded then words[#words + 1] = "--stride"; words[#words + 1] = layout.stride end
  if layout.msb_first then words[#words + 1] = "--msb-first" end
  if layout.format then words[#words + 1] = "--" .. layout.format end
  if layout.big_endian then words[#words + 1] = "--big-endian" end
  if layout.frame_rows then words[#words + 1] = "--count"; words[#words + 1] = layout.frames end
  for i, w in ipairs(words) do words[i] = tostring(w) end
  return table.concat(words, " ")
end

return L
