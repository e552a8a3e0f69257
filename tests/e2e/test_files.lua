-- SPDX-License-Identifier: MIT
-- raw2png on files other programs wrote: BMP, TGA, PGM, PPM and PBM from
-- ImageMagick, netpbm and Pillow (BMP, TGA and ICO with colour tables
-- among them), netpbm's ILBM in bit planes, raw video, YUV4MPEG frames,
-- a picture written turned and framebuffer dumps from ffmpeg, and console
-- fonts as sheets of glyphs (tests/e2e/files, made by make-files.sh there). The options come
-- from each file's header (for raw video, from how ffmpeg was told to write
-- it), and the PNG raw2png writes must equal, sample for sample, the program's
-- own decoding of the file (FILE.ref.png beside it).
--   tesmo test_files.lua TESMO PLUGIN RAW2PNG PNGSAME FILES OUT
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local commands = require "commands"

local RAW2PNG, PNGSAME, FILES, OUT = arg[3], arg[4], arg[5], arg[6]
local join = commands.join

-- Little-endian and big-endian whole numbers at a byte offset (from 0).
local function le(bytes, at, size)
  local value = 0
  for i = size, 1, -1 do value = value * 256 + bytes:byte(at + i) end
  return value
end
local function signed32(value) return value >= 2 ^ 31 and value - 2 ^ 32 or value end

-- Options of a device-independent bitmap's layout (a BMP's from byte 14, an
-- ICO entry's), whose header starts at byte `at` of the file at path; rows
-- `halved` for an ICO entry, whose height counts its mask too. Or nil and
-- why raw2png can't read it.
local function dib(bytes, path, at, pixels_at, halved)
  local header = le(bytes, at, 4)
  local width, height = signed32(le(bytes, at + 4, 4)), signed32(le(bytes, at + 8, 4))
  if halved then height = height / 2 end
  local bpp, compression = le(bytes, at + 14, 2), le(bytes, at + 16, 4)
  if compression ~= 0 and compression ~= 3 and compression ~= 6 then return nil, "compressed" end
  local o = { "--width", width, "--height", math.abs(height), "--bpp", bpp,
              "--stride", math.floor((width * bpp + 31) / 32) * 4 }
  if height > 0 then o[#o + 1] = "--flipy" end
  -- Bit masks follow a 40-byte header, or are part of a longer one.
  local masks_at = at + 40
  local function mask(i) return compression == 0 and 0 or le(bytes, masks_at + 4 * i, 4) end
  local red, green, blue, alpha = mask(0), mask(1), mask(2), header >= 56 and mask(3) or 0
  if bpp <= 8 then
    -- The colour table: blue, green, red and a byte unused, as many as the header says (0: 2^bpp).
    local palette = at + header + ((header == 40 and compression == 3) and 12 or 0)
    local count = le(bytes, at + 32, 4)
    count = count == 0 and 2 ^ bpp or count
    o = join(o, "--palette", path, "--palette-offset", palette, "--palette-format", "bgrx", "--palette-count", count)
    if bpp < 8 then o[#o + 1] = "--msb-first" end
    pixels_at = pixels_at or palette + 4 * count
  elseif bpp == 16 then
    if compression == 0 or (red == 0x7C00 and green == 0x03E0 and blue == 0x001F) then
      o[#o + 1] = "--rgb555"
      if alpha == 0x8000 then o[#o + 1] = "--alpha" end
    elseif red == 0xF800 and green == 0x07E0 and blue == 0x001F then
      o[#o + 1] = "--rgb565"
    else
      return nil, "masks of another layout"
    end
  elseif bpp == 24 or bpp == 32 then
    o[#o + 1] = "--bgr"
    if bpp == 32 and compression ~= 0 and (red ~= 0xFF0000 or green ~= 0xFF00 or blue ~= 0xFF) then
      return nil, "masks of another layout"
    end
    if bpp == 32 and alpha == 0xFF000000 then o[#o + 1] = "--alpha" end
  end
  return join(o, "--offset", pixels_at or at + header)
end

local function bmp(bytes, path)
  if bytes:sub(1, 2) ~= "BM" then return nil, "not a BMP" end
  return dib(bytes, path, 14, le(bytes, 10, 4))
end

-- An ICO's first entry, an uncompressed bitmap (not a PNG) whose mask is all opaque.
local function ico(bytes, path)
  if le(bytes, 0, 2) ~= 0 or le(bytes, 2, 2) ~= 1 then return nil, "not an ICO" end
  local at = le(bytes, 18, 4)
  if bytes:sub(at + 1, at + 4) == "\137PNG" then return nil, "a PNG entry" end
  return dib(bytes, path, at, nil, true)
end

-- Colour-mapped TGA entries of 15 or 16 bits are 5-bit fields, the top bit unused here.
local TGA_MAPS = { [15] = "rgb555", [16] = "rgb555", [24] = "bgr", [32] = "bgra" }

local function tga(bytes, path)
  local id, map_type, kind = bytes:byte(1), bytes:byte(2), bytes:byte(3)
  local map_first, map_length, map_bits = le(bytes, 3, 2), le(bytes, 5, 2), bytes:byte(8)
  local width, height, bpp, descriptor = le(bytes, 12, 2), le(bytes, 14, 2), bytes:byte(17), bytes:byte(18)
  if kind ~= 1 and kind ~= 2 and kind ~= 3 then return nil, "run lengths" end
  if kind == 1 and (map_first ~= 0 or not TGA_MAPS[map_bits]) then return nil, "a colour map of another kind" end
  local o = { "--width", width, "--height", height, "--bpp", bpp,
              "--offset", 18 + id + map_length * math.ceil(map_bits / 8) }
  if kind == 1 then
    o = join(o, "--palette", path, "--palette-offset", 18 + id, "--palette-format", TGA_MAPS[map_bits],
             "--palette-count", map_length)
  end
  -- Bit 5 of the descriptor: the top row first; bit 4: rows right to left.
  if descriptor % 64 < 32 then o[#o + 1] = "--flipy" end
  if descriptor % 32 >= 16 then o[#o + 1] = "--flipx" end
  local alpha_bits = descriptor % 16
  if bpp == 24 or bpp == 32 then o[#o + 1] = "--bgr" end
  if bpp == 32 and alpha_bits == 8 then o[#o + 1] = "--alpha" end
  if bpp == 16 then
    o[#o + 1] = "--rgb555"
    if alpha_bits == 1 then o[#o + 1] = "--alpha" end
  end
  return o
end

-- PNM: P4 (1 is black, rows padded to a byte, first pixel in the high bit),
-- P5 (grey, 16-bit samples big-endian), P6 (RGB).
local function pnm(bytes)
  local fields, at = {}, 3
  local magic = bytes:sub(1, 2)
  local wanted = magic == "P4" and 2 or 3
  while #fields < wanted do
    local comment_end = bytes:match("^%s*#[^\n]*\n()", at)
    if comment_end then
      at = comment_end
    else
      local number, after = bytes:match("^%s*(%d+)()", at)
      if not number then return nil, "a broken header" end
      fields[#fields + 1], at = tonumber(number), after
    end
  end
  local width, height, maxval = fields[1], fields[2], fields[3]
  local o = { "--width", width, "--height", height, "--offset", at }
  if magic == "P4" then
    return join(o, "--bpp", 1, "--msb-first", "--invert", "--stride", math.ceil(width / 8))
  elseif magic == "P5" and maxval == 255 then
    return join(o, "--bpp", 8)
  elseif magic == "P5" and maxval == 65535 then
    return join(o, "--bpp", 16, "--grey16", "--big-endian")
  elseif magic == "P6" and maxval == 255 then
    return join(o, "--bpp", 24)
  end
  return nil, magic .. " with samples up to " .. tostring(maxval)
end

-- ffmpeg's pixel formats as raw2png's options.
local PIXEL_FORMATS = {
  gray = { "--bpp", 8 }, gray16le = { "--bpp", 16, "--grey16" }, rgb24 = { "--bpp", 24 },
  bgr0 = { "--bpp", 32, "--bgr" }, rgb565le = { "--bpp", 16, "--rgb565" }, rgb555le = { "--bpp", 16, "--rgb555" },
  -- monow: 0 is white, the first pixel in the high bit, rows padded to a byte.
  monow = { "--bpp", 1, "--msb-first", "--invert" },
}
-- files.txt lists the files: a name alone, or with how ffmpeg wrote it.
local names, raw_layouts = {}, {}
local lines = {}
for _, list in ipairs({ "files.txt", "layouts.txt" }) do
  for line in io.lines(FILES .. "/" .. list) do lines[#lines + 1] = line end
end
for _, line in ipairs(lines) do
  -- After the size: the pitch of a framebuffer, or "columns" for a picture written turned.
  local name, format, width, height, pitch = line:match("^(%S+) (%S+) (%d+) (%d+) ?(%w*)$")
  if name then
    local o = join({ "--width", width, "--height", height }, PIXEL_FORMATS[format])
    if pitch == "columns" then o, pitch = join(o, "--columns"), "" end
    if pitch ~= "" then o = join(o, "--stride", pitch) end
    if format == "monow" and pitch == "" then o = join(o, "--stride", math.ceil(width / 8)) end
    raw_layouts[name] = o
  end
  names[#names + 1] = name or line
end

-- A console font: PSF 1 (8 pixels wide) or 2, its glyphs as a sheet of 16
-- a row, each glyph a tile of its rows (padded to a byte).
local function psf(bytes)
  local count, height, width, header
  if bytes:sub(1, 2) == "\54\4" then
    count, height, width, header = bytes:byte(3) % 2 == 1 and 512 or 256, bytes:byte(4), 8, 4
  elseif bytes:sub(1, 4) == "\114\181\74\134" then
    header, count, height, width = le(bytes, 8, 4), le(bytes, 16, 4), le(bytes, 24, 4), le(bytes, 28, 4)
  else
    return nil, "not a PSF font"
  end
  local tile = math.ceil(width / 8) * 8
  return { "--width", 16 * tile, "--height", count / 16 * height, "--bpp", 1, "--msb-first", "--tile",
           tile .. "x" .. height, "--offset", header }
end

-- Big-endian whole numbers at a byte offset (from 0).
local function be(bytes, at, size)
  local value = 0
  for i = 1, size do value = value * 256 + bytes:byte(at + i) end
  return value
end

-- An Amiga ILBM, uncompressed and unmasked: its body holds each row's bit
-- planes one after another, each plane's row a whole number of 16-bit words,
-- the first pixel in the high bit; its CMAP the colours.
local function ilbm(bytes, path)
  if bytes:sub(1, 4) ~= "FORM" or bytes:sub(9, 12) ~= "ILBM" then return nil, "not an ILBM" end
  local chunks, at = {}, 12
  while at + 8 <= #bytes do
    local length = be(bytes, at + 4, 4)
    chunks[bytes:sub(at + 1, at + 4)] = { at = at + 8, length = length }
    at = at + 8 + length + length % 2
  end
  local header, map, body = chunks.BMHD, chunks.CMAP, chunks.BODY
  if not (header and body) then return nil, "no BMHD or BODY" end
  local width, height, planes = be(bytes, header.at, 2), be(bytes, header.at + 2, 2), bytes:byte(header.at + 9)
  if bytes:byte(header.at + 10) == 1 or bytes:byte(header.at + 11) ~= 0 then return nil, "masked or compressed" end
  local o = { "--width", width, "--height", height, "--planes", planes, "--planar", "row", "--msb-first",
              "--stride", math.ceil(width / 16) * 2, "--offset", body.at }
  if map then o = join(o, "--palette", path, "--palette-offset", map.at, "--palette-count", map.length / 3) end
  return o
end

-- YUV4MPEG of grey frames: each frame after a 6-byte "FRAME\n" header, the
-- frames as one sheet of tiles one frame wide.
local function y4m(bytes)
  local header = bytes:match("^YUV4MPEG2 [^\n]*\n")
  if not header then return nil, "not a YUV4MPEG stream" end
  if not header:match(" Cmono[ \n]") then return nil, "frames in colour" end
  local width, height = tonumber(header:match(" W(%d+)")), tonumber(header:match(" H(%d+)"))
  local frames = math.floor((#bytes - #header) / (6 + width * height))
  return { "--width", width, "--height", frames * height, "--bpp", 8, "--tile", width .. "x" .. height, "--gap", 6,
           "--offset", #header + 6 }
end

local READERS = { bmp = bmp, ico = ico, tga = tga, pgm = pnm, ppm = pnm, pbm = pnm, psf = psf, ilbm = ilbm, y4m = y4m }

local function decoded(name)
  local path = FILES .. "/" .. name
  local options, why
  if raw_layouts[name] then
    options = raw_layouts[name]
  else
    options, why = READERS[name:match("%.(%w+)$")](T.read(path), path)
    if not options then return "can't read its header: " .. why end
  end
  local png = OUT .. "/" .. name .. ".png"
  os.remove(png)
  local status, _, err = T.exec(join(RAW2PNG, path, png, options, "--quiet"))
  if status ~= 0 or err ~= "" then return "raw2png " .. table.concat(options, " ") .. ": status " .. status .. ": " .. err end
  local same, said = T.exec({ PNGSAME, png, path .. ".ref.png" })
  return same == 0 and "equal" or table.concat(options, " ") .. ": " .. said
end

local rows = {}
for _, name in ipairs(names) do rows[#rows + 1] = { name, decoded, { name }, { "equal" } } end
T.run("files other programs wrote", rows)
T.finish()
