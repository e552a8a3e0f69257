-- SPDX-License-Identifier: MIT
-- raw2png on a real picture in every layout: rawmodel dumps the picture (two
-- pictures of a run, after a header), raw2png decodes the dump, and rawmodel
-- compares every pixel of what it wrote with the picture itself.
--   tesmo test_layouts.lua TESMO PLUGIN RAW2PNG RAWMODEL OUT PICTURE.png CROP_W CROP_H all|some BPP
-- "all": every layout of the depth; "some": two.
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local commands = require "commands"

local RAW2PNG, RAWMODEL, OUT, PICTURE = arg[3], arg[4], arg[5], arg[6]
local CROP, SCOPE = { arg[7], arg[8] }, arg[9]
local BPP = tonumber(arg[10])
local NAME = PICTURE:match("([^/\\]+)%.png$")
if not T.exists(PICTURE) then
  error("missing test picture " .. PICTURE .. ": scripts/test.sh installs its package", 0)
end

local words, join = commands.words, commands.join

-- Padded rows: to the next 4 bytes and 4 more, so that a padded 24-bit row
-- is seldom a whole number of pixels.
local function padded(width, bpp)
  local row = math.ceil(width * bpp / 8)
  return row + 4 - row % 4 + 4
end

-- One layout: dump, decode, compare; "equal" or what went wrong.
local function round_trip(layout, count)
  local raw, png = OUT .. "/" .. NAME .. ".raw", OUT .. "/" .. NAME .. ".png"
  local options = words(layout)
  local crop = { "--crop", CROP[1], CROP[2] }
  local status, size = T.exec(join({ RAWMODEL, "dump", PICTURE, raw }, options, crop, { "--count", count }))
  if status ~= 0 then return "dump failed" end
  local width, height = size:match("(%d+) (%d+)")
  local pictures = {}
  for k = 0, count - 1 do
    pictures[#pictures + 1] = OUT .. "/" .. NAME .. "-" .. k .. ".png"
    os.remove(pictures[#pictures])
  end
  local ran, _, err = T.exec(join({ RAW2PNG, raw, png, "--width", width, "--height", height, "--count", count },
                                  options))
  if ran ~= 0 or err ~= "" then return "raw2png: status " .. ran .. ": " .. err end
  local checked, said = T.exec(join({ RAWMODEL, "check" }, pictures, { "--original", PICTURE }, options, crop))
  return checked == 0 and "equal" or said
end

local FLIPS = { "", "--flipx", "--flipy", "--flipx --flipy" }
-- Options that only some depths read.
local function variants(bpp)
  if bpp < 8 then return { "", "--msb-first" } end
  if bpp == 24 then return { "", "--bgr" } end
  if bpp == 32 then return { "", "--bgr", "--alpha", "--bgr --alpha" } end
  return { "" }
end

local width = tonumber(CROP[1])
local rows = {}
local function case(layout, count)
  rows[#rows + 1] = { layout, round_trip, { layout, count }, { "equal" } }
end
local strides = { "", "--stride " .. padded(width, BPP) }
-- Packed rows padded to the byte only.
if BPP < 8 then strides[#strides + 1] = "--stride " .. math.ceil(width * BPP / 8) end
if SCOPE == "all" then
  for _, flips in ipairs(FLIPS) do
    for _, stride in ipairs(strides) do
      for _, extra in ipairs(variants(BPP)) do
        case(table.concat({ "--bpp", BPP, flips, stride, extra, "--offset 7" }, " "), 2)
      end
    end
  end
else
  -- A large picture: once upright with the depth's last option, once turned and padded.
  local extra = variants(BPP)
  case("--bpp " .. BPP .. " " .. extra[#extra], 1)
  case("--bpp " .. BPP .. " --flipx --flipy " .. strides[2] .. " " .. extra[1], 1)
end
-- The picture stored in tiles (of a size the crop divides, with a gap),
-- turned into columns, and at the packed depths in bit planes.
local function divisor(n, sizes)
  for _, d in ipairs(sizes) do
    if n % d == 0 then return d end
  end
end
local height = tonumber(CROP[2])
local tile = divisor(width, { 8, 7, 5, 4, 3, 1 }) .. "x" .. divisor(height, { 8, 6, 5, 4, 3, 1 })
local arranged = { "--tile " .. tile .. " --gap 3", "--columns", "--columns --stride " .. padded(height, BPP) }
if BPP < 8 then
  arranged = join(arranged, { "--planes " .. BPP .. " --planar row --msb-first", "--planes " .. BPP .. " --planar picture",
                              "--planes " .. BPP .. " --planar tile --tile " .. tile })
end
for _, layout in ipairs(SCOPE == "all" and arranged or { arranged[1], arranged[#arranged] }) do
  for _, flips in ipairs(SCOPE == "all" and FLIPS or { "--flipx --flipy" }) do
    local depth = layout:match("%-%-planes") and "" or "--bpp " .. BPP .. " "
    case(depth .. layout .. " " .. flips .. " --offset 7", 2)
  end
end
T.run(NAME .. " " .. CROP[1] .. " x " .. CROP[2] .. " at " .. BPP .. " bpp", rows)
T.finish()
