-- The layouts of a region in full: the ranking's strides and depths, put
-- right where a picture's rows are not whole bytes a pixel in a row, and
-- the raw2png options that decode each.

local profiles = require "rawscan_profile"
local ranking = require "rawscan_rank"
local packed = require "rawscan_packed"
local words = require "rawscan_words"

local L = {}

L.ALL_DEPTHS = { [1] = true, [2] = true, [4] = true, [8] = true, [16] = true, [24] = true, [32] = true }

local function by_score(a, b)
  if a.score ~= b.score then return a.score > b.score end
  return a.stride < b.stride
end

-- Layouts of a packed depth from the rows of its unpacked pixels.
local function packed_layouts(reader, first, last, bpp, msb_first, options)
  local pixels = packed.unpacked(reader, first, last, bpp, msb_first)
  local profile = profiles.region(pixels, 0, pixels.last, { scratch = options.scratch })
  local list = {}
  if not profile then return list end
  for _, l in ipairs((ranking.rank(profile, { [8] = true }, nil, 8))) do
    if l.width >= ranking.MIN_WIDTH then
      list[#list + 1] = { bpp = bpp, width = l.width, stride = l.width * bpp / 8, msb_first = msb_first or nil,
                          score = l.score }
    end
  end
  return list
end

-- The layouts of the bytes [first, last), best first (options: the
-- profile's, see rawscan_profile.lua).
local BYTE_LEVEL_PACKED = 0.6   -- packed layouts of whole-byte rows, beside those of the pixels
function L.of_region(reader, first, last, allowed, options)
  options = options or {}
  local profile = profiles.region(reader, first, last, options)
  if not profile then return {} end
  local layouts, _, likely = ranking.rank(profile, allowed)
  if likely == 16 then
    local word = words.choose(reader, first, last)
    for _, l in ipairs(layouts) do
      if l.bpp == 16 then l.format, l.big_endian = word.format, word.big_endian end
    end
  end
  local bpp, msb_first = packed.choose(packed.evidence(reader, first, last))
  if not (bpp and allowed[bpp]) then return layouts end
  if likely and likely > 8 then return layouts end
  local found = packed_layouts(reader, first, last, bpp, msb_first, options)
  for _, l in ipairs(layouts) do
    l.score = l.score * BYTE_LEVEL_PACKED
    found[#found + 1] = l
  end
  table.sort(found, by_score)
  return found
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
