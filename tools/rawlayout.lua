-- SPDX-License-Identifier: MIT
-- rawlayout: decodes raw pictures in their natural layouts.
--
--   local rawlayout = require "rawlayout"
--   local need, span = rawlayout.sizes(layout)
--   local image = rawlayout.decode(layout, bytes)
--   local image = rawlayout.decode_picture(layout, h, k [, read])
--   rawlayout.convert(layout, source, pictures)
--
-- A layout is a table:
--   width, height   the picture's size in pixels (whole numbers from 1)
--   bpp             1, 2, 4, 8, 24 or 32 (rawlayout.DEPTHS, the plug-in's
--                   depths), or 16
--   flipx, flipy    true: rows run right to left / the bottom row comes first
--   stride          nil: rows follow each other with no gap (packed pixels run
--                   on across rows); a number: each row starts that many bytes
--                   after the previous one's start (at least rawlayout.row_bytes)
--   msb_first       1, 2 and 4 bpp: the first pixel of a byte is in its highest bits
--   bgr             24 and 32 bpp: blue, green, red; 16 bpp: blue in the high field
--   alpha           32 bpp: the fourth byte becomes the image's alpha plane;
--                   16 bpp rgb555: bit 15 is a 1-bit alpha, 1 opaque
--   invert          every grey or colour sample v becomes 255 - v (65535 - v
--                   for grey16); alpha is left as it is
--   form            16 bpp: "rgb565" (default: red in bits 15-11, green 10-5,
--                   blue 4-0), "rgb555" (red 14-10, green 9-5, blue 4-0, bit
--                   15 ignored) or "grey16" (one 16-bit grey sample); 5 and
--                   6-bit fields widened by bit replication, as ffmpeg does
--   big_endian      16 bpp: words are big-endian (default little-endian)
--   offset          where the first picture starts (default 0)
--   rgb             convert: always an RGB (RGBA) PNG, even for a grey picture
--   palette         1, 2, 4, 8 bpp and planes: the colour table's bytes, whole
--                   entries of palette_format (rgb, bgr, rgbx, bgrx, rgba,
--                   bgra, rgb565, rgb555, vga; default rgb); a pixel's value
--                   is its index (past the table: an error)
--   tile_width, tile_height  the pixels stored in tiles of that size
--   gap             bytes after each tile, or after each picture of a run
--   columns         true: each column stored top to bottom, left to right
--   planes, planar  bit planes: planes N (the depth) and planar "row",
--                   "tile" or "picture"
--   pix_fmt         ffmpeg's name of the format, in place of bpp: the older
--                   layouts by name, or YUV, Bayer and packed samples, with
--                   matrix, range, chroma_loc, luma, bits, raw_mosaic,
--                   packed10, packed12 (docs/raw2png.md)
-- rawlayout.fields is the table of these fields, from the host's engine,
-- which checks every layout against it as raw2png's command line does;
-- rawlayout.options(layout [, count, palette_file]) gives raw2png's option
-- words for a layout (rawscan prints them), rawlayout.help(extra) the usage
-- text of the options, rawlayout.entry_bytes(format) a table entry's size.
--
-- sizes(layout) gives the bytes the picture needs (`need`) and the bytes from
-- its start to where the next picture of a run starts (`span`: a strided
-- picture owns its last row's padding, which the input may leave out).
-- decode(layout, bytes) decodes the picture whose first byte is the first of
-- `bytes` and returns an im image (RGB, with an alpha plane for alpha; a GRAY
-- image of 16-bit samples for grey16); bytes missing at the end read as 0.
-- decode_picture(layout, h, k) decodes picture k (from 0) of a run that
-- starts at byte layout.offset (default 0) of the stream h (a MemoryHandle
-- or FileHandle). Every picture at the plug-in's depths is filled by
-- tesmop.cppmodule.imageFromHandle; the host's engine (tesmo.rawdecode,
-- tesmo.rawconvert) chooses how to call it and turns the result the right
-- way, and unpacks the 16-bit layouts itself.
--
-- convert(layout, source, pictures) decodes a run of pictures and writes each
-- as a PNG file, in its smallest exact form (layout.rgb: always RGB or RGBA),
-- in bands of rows on worker threads, never holding a picture whole.
-- layout.offset (default 0) is where the first picture starts in the source.
--   source     { path = P }: a regular file, read where the pictures lie; or
--              { file = F }: an open io file (standard input, a pipe, a
--              device), read from where it stands, in order, no further than
--              the pictures need. Bytes missing at the end read as 0. A
--              picture of several bands with flipy from such a file is held
--              in a temporary file (in TMPDIR, else /tmp) and read back top
--              first; one of several bands read in order is written in its
--              layout's own form (grey at its depth, RGB), as its samples
--              can't be looked at before its first rows are written.
--   pictures   count     how many pictures (default 1), each starting `span`
--                        bytes after the one before
--              open(k)   gives the io file, open for binary writing, that takes
--                        picture k (from 0); called before its first byte
--              done(k, f) called once the whole of picture k is written and
--                        flushed to f; the caller closes f
--              progress(done, total)  optional: input bytes worked through so
--                        far of all the pictures', called now and then
--              threads   optional: worker threads (default: one a core)
--              level     optional: "fast" (one quick way to deflate), "best"
--                        (every way), or nil for the default
--              band_rows optional: rows a band (default: about 1 MiB of the
--                        PNG's rows, fewer for small pictures); for tests
-- All callbacks run on the caller's thread. Pictures may be written side by
-- side and finish in any order. A failure raises an error value
-- { stage = "read" | "write" | "memory" | "decode", picture = k, reason = TEXT }:
-- what failed ("decode": a pixel's index past the palette), for which
-- picture, in the system's words; what open gave stays the caller's to remove.

local rawlayout = {}

local DEPTHS = { [1] = true, [2] = true, [4] = true, [8] = true, [24] = true, [32] = true }
rawlayout.DEPTHS = DEPTHS
rawlayout.SIXTEEN_FORMS = { rgb565 = true, rgb555 = true, grey16 = true }

-- The layout fields, in order, as the host's engine declares and checks them:
-- { key, option, kind = "whole" | "flag" | "depth" | "choice" | "flags" |
-- "size" | "bytes", value (its name in the usage text), low, high, choices,
-- needs (what it applies to, in the options' words), help, command_line
-- (read by raw2png itself: where the palette lies in its file) }.
rawlayout.fields = tesmo.layout_fields

local function field(key)
  for _, f in ipairs(rawlayout.fields) do
    if f.key == key then return f end
  end
end

-- Bytes of one entry of a palette format (default rgb).
function rawlayout.entry_bytes(format)
  local f = field("palette_format")
  for i, word in ipairs(f.choices) do
    if word == (format or "rgb") then return f.entry_bytes[i] end
  end
end

-- Option lines for a usage text: the layout's fields, then `extra` ({ option,
-- value, help } each), the help wrapped to 80 columns.
function rawlayout.help(extra)
  local lines = {}
  local function add(names, help)
    local words, line = {}, "  " .. names
    for w in help:gmatch("%S+") do words[#words + 1] = w end
    line = #line < 19 and line .. string.rep(" ", 19 - #line) or line .. "\n" .. string.rep(" ", 19)
    local width = #line:match("[^\n]*$")
    for i, w in ipairs(words) do
      if width + #w + 1 > 80 and i > 1 then
        line, width = line .. "\n" .. string.rep(" ", 19), 19
      elseif i > 1 then
        line, width = line .. " ", width + 1
      end
      line, width = line .. w, width + #w
    end
    lines[#lines + 1] = line
  end
  local function each(f)
    if f.command_line and f.key ~= "palette_offset" and f.key ~= "palette_count" then return end
    local names = f.kind == "flags" and "--" .. table.concat(f.choices, ", --") or "--" .. f.option
    if f.option == "" then names = "--" end
    add(names .. (f.value and " " .. f.value or ""), f.help)
  end
  for _, f in ipairs(rawlayout.fields) do each(f) end
  for _, f in ipairs(extra or {}) do each(f) end
  return table.concat(lines, "\n") .. "\n"
end

-- raw2png's options for a layout, as words in the table's order (the
-- palette's table by --palette FILE, where the caller has one: nil leaves it
-- out); count: --count K.
function rawlayout.options(layout, count, palette_file)
  local words = {}
  local function add(...)
    for _, w in ipairs({ ... }) do words[#words + 1] = tostring(w) end
  end
  for _, f in ipairs(rawlayout.fields) do
    local v = layout[f.key]
    if f.kind == "flag" then
      if v then add("--" .. f.option) end
    elseif f.kind == "flags" then
      if v then add("--" .. v) end
    elseif f.kind == "size" then
      if layout[f.key .. "_width"] then add("--" .. f.option, layout[f.key .. "_width"] .. "x" .. layout[f.key .. "_height"]) end
    elseif f.kind == "bytes" then
      if v and palette_file then add("--" .. f.option, palette_file) end
    elseif v ~= nil and not (f.key == "offset" and v == 0) and not (f.key == "bpp" and layout.planes) then
      add("--" .. f.option, type(v) == "number" and string.format("%.0f", v) or v)
    end
  end
  if count and count > 1 then add("--count", count) end
  return words
end

function rawlayout.row_bytes(layout)
  return math.ceil(layout.width * layout.bpp / 8)
end

function rawlayout.sizes(layout)
  return tesmo.rawsizes(layout)
end

local function check(layout, count)
  local why = tesmo.rawcheck(layout, count)
  if why then error("rawlayout: " .. why, 3) end
  if not layout.height then error("rawlayout: --height is missing", 3) end
end

function rawlayout.decode(layout, bytes)
  check(layout, 2)
  return tesmo.rawdecode(layout, bytes)
end

function rawlayout.decode_picture(layout, h, k, read)
  check(layout, 2)
  local _, span = rawlayout.sizes(layout)
  -- A picture past the end starts at the end: the stream is at its end only there.
  local size = h:size()
  local start = math.min((layout.offset or 0) + (k or 0) * span, size)
  h:seek(start)
  local bytes = read and read(start, span) or h:read(span)
  if #bytes < math.min(span, size - start) then
    -- A stream shorter than its size: where the plug-in would read the
    -- stream itself, reading one byte past what it gave says so in the
    -- stream's own words.
    local straight = not (layout.stride or layout.msb_first or layout.alpha or layout.bpp == 16 or layout.tile_width or
                          layout.columns or layout.planes or layout.palette)
    h:seek(start)
    local probe = straight and im.ImageCreate(#bytes + 1, 1, im.RGB, im.BYTE)
    if probe then tesmop.cppmodule.imageFromHandle({ h = h, width = #bytes + 1, height = 1, bpp = 8 }, probe) end
    error(string.format("the stream ended after %d of its %d bytes", start + #bytes, size), 0)
  end
  return rawlayout.decode(layout, bytes)
end

function rawlayout.convert(layout, source, pictures)
  check(layout, pictures.count)
  tesmo.rawconvert(layout, source, pictures)
end

return rawlayout
