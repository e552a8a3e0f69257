-- SPDX-License-Identifier: MIT
-- raw2png's camera and video formats against cameramodel, an independent
-- model: YUV files ffmpeg wrote (camera/camera.txt, made by
-- camera/make-camera.sh) within a level of the model's float conversion and
-- near ffmpeg's own conversion of them; Bayer mosaics and 10- and 12-bit
-- samples cut from a real picture, exactly as the model demosaics and reads
-- them; each in bands of a few rows on several workers, from a file and from
-- a stream. Then ffmpeg's names for the older layouts, and the refusals.
--   tesmo test_camera.lua TOOLS RAW2PNG CAMERAMODEL FIXTURES OUT PICTURE.png
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. arg[1] .. "/?.lua;" .. package.path
local commands = require "commands"
local rawlayout = require "rawlayout"

local RAW2PNG, MODEL, FIXTURES, OUT, PICTURE = arg[2], arg[3], arg[4], arg[5], arg[6]
local words, join = commands.words, commands.join
if not T.exists(PICTURE) then error("missing test picture " .. PICTURE .. ": scripts/test.sh installs its package", 0) end

-- cameramodel's options as a layout of rawlayout.
local function layout_of(options, w, h)
  local l, list, i = { width = w, height = h }, words(options), 1
  while i <= #list do
    local name, value = list[i]:sub(3):gsub("-", "_"), list[i + 1]
    if value == nil or value:sub(1, 2) == "--" then
      l[name] = true
    else
      l[name] = tonumber(value) or value
      i = i + 1
    end
    i = i + 1
  end
  return l
end

local WAYS = {
  { band_rows = 3, threads = 4 },
  { band_rows = 2, threads = 3, stream = true },
}

-- Converts raw in each way and checks the PNG against the model: "equal" or what differed.
local function decoded(raw, options, w, h)
  local png = OUT .. "/camera.png"
  for i, how in ipairs(WAYS) do
    local f = how.stream and assert(io.open(raw, "rb"))
    local ok, err = pcall(rawlayout.convert, layout_of(options, w, h), f and { file = f } or { path = raw }, {
      threads = how.threads, band_rows = how.band_rows,
      open = function() return assert(io.open(png, "wb")) end,
      done = function(_, out) out:close() end,
    })
    if f then f:close() end
    if not ok then return "way " .. i .. ": " .. T.show(err) end
    local status, said = T.exec(join({ MODEL, "check", png, raw, "--width", w, "--height", h }, words(options)))
    if status ~= 0 then return "way " .. i .. ": " .. said end
  end
  return "equal"
end

-- The YUV files, as ffmpeg wrote them, and some of them read other ways.
local yuv, variants = {}, {}
for line in io.lines(FIXTURES .. "/camera.txt") do
  local file, w, h, options = line:match("^(%S+) (%d+) (%d+) (.*)$")
  local raw = FIXTURES .. "/" .. file
  yuv[#yuv + 1] = { file = file, raw = raw, w = tonumber(w), h = tonumber(h), options = options }
end
local rows = {}
for _, f in ipairs(yuv) do
  rows[#rows + 1] = { f.file, decoded, { f.raw, f.options, f.w, f.h }, { "equal" } }
  local format = f.options:match("--pix%-fmt (%S+)")
  if f.file == format .. "-icons.raw" then
    variants[#variants + 1] = { f.file .. " --luma", decoded, { f.raw, f.options .. " --luma", f.w, f.h }, { "equal" } }
    if format ~= "yuv444p" then
      variants[#variants + 1] = { f.file .. " --chroma-loc left --flipx", decoded,
                                  { f.raw, f.options .. " --chroma-loc left --flipx", f.w, f.h }, { "equal" } }
      variants[#variants + 1] = { f.file .. " --chroma-loc topleft --flipy --range full --matrix bt709", decoded,
                                  { f.raw, f.options .. " --chroma-loc topleft --flipy --range full --matrix bt709", f.w, f.h },
                                  { "equal" } }
    end
  end
end
-- Padded rows: a fixture's planes laid out again, each row `pitch` apart
-- (planes: rows, bytes and pitch of each, in order), the padding filler.
local function restrided(file, planes)
  local bytes, at, out = T.read(FIXTURES .. "/" .. file), 1, {}
  for _, plane in ipairs(planes) do
    local rows, length, pitch = plane[1], plane[2], plane[3]
    for _ = 1, rows do
      out[#out + 1] = bytes:sub(at, at + length - 1) .. string.rep("\171", pitch - length)
      at = at + length
    end
  end
  local raw = OUT .. "/strided-" .. file
  T.write(raw, table.concat(out))
  return raw
end
local STRIDED = {
  { "nv12-icons.raw", 136, { { 31, 127, 136 }, { 16, 128, 136 } } },
  { "yuv420p-icons.raw", 136, { { 31, 127, 136 }, { 16, 64, 68 }, { 16, 64, 68 } } },
  { "yuv422p-icons.raw", 140, { { 31, 127, 140 }, { 31, 64, 70 }, { 31, 64, 70 } } },
  { "yuyv422-icons.raw", 260, { { 31, 256, 260 } } },
  { "p010le-icons.raw", 270, { { 31, 254, 270 }, { 16, 256, 270 } } },
}
for _, s in ipairs(STRIDED) do
  local options = "--pix-fmt " .. s[1]:match("^(.-)%-") .. " --stride " .. s[2]
  variants[#variants + 1] = { s[1] .. " --stride " .. s[2], function()
    return decoded(restrided(s[1], s[3]), options, 127, 31)
  end, {}, { "equal" } }
end
T.run("YUV against the model", rows)
T.run("YUV read other ways against the model", variants)

-- Against ffmpeg's accurate conversion: 4:4:4 within 2 levels everywhere;
-- subsampled chroma within a mean of 0.5 and a 99.9th percentile of 8, on the
-- artwork's shades and on the icons' sharp edges at an odd size, where the
-- chroma samples spread over the whole picture (ffmpeg's chroma filter is
-- bicubic, not bilinear: the edges are where the two differ).
local function against_ffmpeg(f)
  local png = OUT .. "/ffmpeg.png"
  local status, said = T.exec(join({ RAW2PNG, f.raw, png, "--width", f.w, "--height", f.h, "--quiet" }, words(f.options)))
  if status ~= 0 then return "raw2png failed" end
  local bounds = f.options:match("yuv444p") and { "--max", 2 } or { "--mean", 0.5, "--p999", 8 }
  status, said = T.exec(join({ MODEL, "against", png, (f.raw:gsub("%.raw$", ".ref.png")) }, bounds))
  io.write(said)
  return status == 0 and "near" or said
end
rows = {}
for _, f in ipairs(yuv) do rows[#rows + 1] = { f.file, against_ffmpeg, { f }, { "near" } } end
T.run("YUV against ffmpeg", rows)

-- Mosaics and samples cut from the picture at an odd size (the mirrored
-- borders meet both colours of a cell), and at a larger one in more bands.
local function mosaic(options, w, h)
  local raw = OUT .. "/mosaic.raw"
  local status, said = T.exec(join({ MODEL, "mosaic", PICTURE, raw, "--width", w, "--height", h }, words(options)))
  if status ~= 0 then return "mosaic failed: " .. said end
  return decoded(raw, options, w, h)
end
local SAMPLES = {
  "--pix-fmt bayer_rggb8", "--pix-fmt bayer_bggr8 --flipx", "--pix-fmt bayer_grbg8 --flipy", "--pix-fmt bayer_gbrg8",
  "--pix-fmt bayer_rggb16le", "--pix-fmt bayer_gbrg16be", "--pix-fmt bayer_grbg16le --bits 12",
  "--pix-fmt bayer_bggr16be --bits 10", "--pix-fmt bayer_rggb16le --bits 14",
  "--pix-fmt bayer_rggb8 --packed10", "--pix-fmt bayer_gbrg16le --packed12", "--pix-fmt bayer_grbg8 --packed10 --raw-mosaic",
  "--pix-fmt bayer_bggr8 --raw-mosaic", "--pix-fmt bayer_rggb16le --bits 12 --raw-mosaic --flipx",
  "--packed10", "--pix-fmt gray --packed12 --flipy", "--packed10 --stride 53",
}
rows = {}
for _, options in ipairs(SAMPLES) do
  rows[#rows + 1] = { options .. " at 37 x 29", mosaic, { options, 37, 29 }, { "equal" } }
end
rows[#rows + 1] = { "bayer_grbg8 at 256 x 200", mosaic, { "--pix-fmt bayer_grbg8", 256, 200 }, { "equal" } }
rows[#rows + 1] = { "bayer_bggr16le at 255 x 199", mosaic, { "--pix-fmt bayer_bggr16le --bits 10", 255, 199 }, { "equal" } }
T.run("Bayer and packed samples against the model", rows)

-- ffmpeg's names of the older layouts write what the older options write.
local noise = {}
for i = 1, 4096 do noise[i] = string.char((i * 7919 + math.floor(i / 3) * 104729) % 256) end
T.write(OUT .. "/noise.raw", table.concat(noise))
local function same_as(name, older)
  local a, b = OUT .. "/alias-a.png", OUT .. "/alias-b.png"
  local base = { RAW2PNG, OUT .. "/noise.raw", "--width", 13, "--height", 16, "--quiet" }
  local sa = T.exec(join(base, { a, "--pix-fmt" }, words(name)))
  local sb = T.exec(join(base, { b }, words(older)))
  if sa ~= 0 or sb ~= 0 then return "failed: " .. sa .. ", " .. sb end
  return T.read(a) == T.read(b) and "same" or "different"
end
local ALIASES = {
  { "gray", "--bpp 8" }, { "gray16le", "--bpp 16 --grey16" }, { "gray16be", "--bpp 16 --grey16 --big-endian" },
  { "rgb24", "--bpp 24" }, { "bgr24", "--bpp 24 --bgr" }, { "rgba", "--bpp 32 --alpha" },
  { "bgra", "--bpp 32 --bgr --alpha" }, { "rgb0", "--bpp 32" }, { "bgr0", "--bpp 32 --bgr" },
  { "rgb565le", "--bpp 16" }, { "rgb565be", "--bpp 16 --big-endian" }, { "rgb555le", "--bpp 16 --rgb555" },
  { "rgb555be", "--bpp 16 --rgb555 --big-endian" }, { "monow", "--bpp 1 --msb-first --invert --stride 2" },
  { "monob", "--bpp 1 --msb-first --stride 2" },
  { "pal8 --palette " .. commands.shell_word(OUT .. "/noise.raw"),
    "--bpp 8 --palette " .. commands.shell_word(OUT .. "/noise.raw") },
}
rows = {}
for _, a in ipairs(ALIASES) do rows[#rows + 1] = { a[1], same_as, { a[1], a[2] }, { "same" } } end
T.run("ffmpeg's names of the older layouts", rows)

-- Refusals: exit status 2 and what was expected.
local function refused(options)
  local status, _, said = T.exec(join({ RAW2PNG, OUT .. "/noise.raw", OUT .. "/refused.png", "--width", 16 }, words(options)))
  return status, (said:match("raw2png: ([^\n]*)") or said):gsub(" %(see %-%-help%)$", "")
end
local REFUSALS = {
  { "--height 4 --pix-fmt nv12 --bpp 8", "--bpp can't go with --pix-fmt nv12: the format sets the depth" },
  { "--height 4 --pix-fmt rgb24 --bpp 8", "--pix-fmt rgb24 is 24 bpp, not --bpp 8" },
  { "--height 4 --pix-fmt pal8", "--pix-fmt pal8 needs --palette" },
  { "--height 4 --pix-fmt yuv420p --raw-mosaic", "--raw-mosaic needs a bayer_ --pix-fmt" },
  { "--height 4 --pix-fmt bayer_rggb8 --luma", "--luma needs a YUV --pix-fmt" },
  { "--height 4 --pix-fmt bayer_rggb8 --bits 12", "--bits needs a bayer_ 16le or 16be --pix-fmt" },
  { "--height 4 --pix-fmt bayer_rggb16le --bits 11", "--bits needs 10, 12 or 14" },
  { "--height 4 --pix-fmt yuv444p --chroma-loc left", "--chroma-loc needs a subsampled YUV --pix-fmt" },
  { "--height 4 --pix-fmt nv12 --packed10", "--packed10 needs --pix-fmt gray or a bayer_ name, not nv12" },
  { "--height 4 --packed10 --packed12", "give one of --packed10 and --packed12" },
  { "--height 1 --pix-fmt bayer_rggb8", "--pix-fmt bayer_rggb8 needs a picture of at least 2 x 2: the mosaic's cell" },
  { "--height 4 --pix-fmt nv12 --stride 8", "--stride needs at least the 16 bytes of a row of 16 pixels of nv12, not 8" },
  { "--height 4 --pix-fmt yuyv422 --bgr", "--bgr needs --bpp 24 or 32, or --bpp 16" },
  { "--height 4 --pix-fmt nv12 --tile 8x2", "--pix-fmt nv12 can't go with --tile, --columns, --planes or --palette" },
  { "--height 4 --packed12 --rgb", "--rgb can't go with samples of more than 8 bits written as 16-bit grey" },
  { "--height 4 --pix-fmt yuv420p --matrix bt999", "--matrix needs bt601, bt709 or bt2020, not \"bt999\"" },
  { "--pix-fmt nv12 --height 400", "noise.raw has 4096 bytes from byte 0, a picture of 16 x 400 at 12 bpp needs 9600" },
}
rows = {}
for _, r in ipairs(REFUSALS) do
  local want = r[2]
  rows[#rows + 1] = { r[1], function(o)
    local status, said = refused(o)
    return status, said:gsub("^.*/noise%.raw", "noise.raw"):sub(1, #want)
  end, { r[1] }, { 2, want } }
end
T.run("refusals", rows)

-- A YUV picture with no --height: as many whole frames' rows as the file holds.
T.run("rows counted", { { "nv12 from 4096 bytes", function()
  local status, said = T.exec({ RAW2PNG, OUT .. "/noise.raw", OUT .. "/rows.png", "--width", 16, "--pix-fmt", "nv12" })
  return status, said:match("16 x (%d+)")
end, {}, { 0, "170" } } })

T.finish()
