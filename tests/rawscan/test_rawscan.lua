-- SPDX-License-Identifier: MIT
-- The layout finder from the outside, on dumps of real pictures (Debian's
-- artwork and the Tango icons) written in raw2png's natural layouts with
-- headers and noise around them: the true layout ranks first and its
-- raw2png command decodes it, segments start within a row of each picture,
-- contact sheets are pictures, and bad input gets a one-line answer.
--   tesmo test_rawscan.lua TESMO PLUGIN RAWSCAN RAW2PNG RAWDUMP OUT [quick]
-- "quick" (the runs with a vector path switched off) keeps what proves the
-- comparisons on that path: the native model checks, a few rankings, the
-- sheets and the command line, not every slow scan of a large dump.
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local dumps = require "dumps"

local TESMO, RAWSCAN, RAW2PNG, RAWDUMP, OUT = T.tesmo, arg[3], arg[4], arg[5], arg[6]
local QUICK = arg[7] == "quick"
-- The rows a quick run keeps of a table: its first `keep`, or all of them.
local function unless_quick(rows, keep)
  if not QUICK then return rows end
  local kept = {}
  for i = 1, math.min(keep, #rows) do kept[i] = rows[i] end
  return kept
end
local BANNER = T.BANNER
local BASE, ICONS = "/usr/share/desktop-base/", "/usr/share/icons/Tango/32x32/"
local SCRATCH = OUT .. "/scratch.raw"

local function scan(words)
  local command = { TESMO, RAWSCAN }
  for _, w in ipairs(words) do command[#command + 1] = w end
  return T.exec(command)
end

-- The layouts listed by the finder, read from their raw2png commands:
-- { command, offset, width, height, bpp }.
local function listed(out)
  local rows = {}
  for line in out:gmatch("[^\n]+") do
    local command = line:match("(raw2png .*)$")
    if command then
      rows[#rows + 1] = { command = command, offset = tonumber(command:match("%-%-offset (%d+)")),
                          width = tonumber(command:match("%-%-width (%d+)")),
                          height = tonumber(command:match("%-%-height (%d+)")),
                          bpp = tonumber(command:match("%-%-bpp (%d+)")),
                          stride = tonumber(command:match("%-%-stride ([%d.]+)")),
                          -- the height column, fifth in the ranking's table and the segments'
                          column_height = tonumber(line:match("^%s*%S+%s+%S+%s+%S+%s+%S+%s+(%d+)")) }
    end
  end
  return rows
end

-- One picture in a dump of its own between a header and noise.
local function alone(name, item)
  local path = OUT .. "/" .. name .. ".raw"
  item.gap = item.gap or 613
  local truth = dumps.compose(RAWDUMP, path, { item }, SCRATCH)[1]
  return path, truth
end

-- Ranking: the true layout first, at the height of the whole rows that fit
-- the region (here the picture and less than a row of noise, or with
-- `exactly` the picture's bytes alone).
local function ranked(name, item, exactly)
  local path, truth = alone(name, item)
  local status, out = scan({ path, "--offset", tostring(truth.offset), "--length",
                             tostring(truth.bytes + (exactly and 0 or truth.stride - 1)), "--top", "3" })
  local best = listed(out)[1] or {}
  return status, best.bpp, best.width, best.height, best.offset
end

local function truth_of(name, item)
  local _, truth = alone(name, item)
  return { 0, truth.bpp, truth.width, truth.height, truth.offset }
end

-- A wallpaper's grey bytes changed byte by byte (change(value, index)),
-- written as a PGM file named name.
local function grey_variant(png, width, name, change)
  local bytes, truth = dumps.picture(RAWDUMP, { png = png, bpp = 8, width = width }, SCRATCH)
  local out_bytes = {}
  for i = 1, #bytes do out_bytes[i] = string.char(change(bytes:byte(i), i)) end
  local out = OUT .. "/" .. name .. ".pgm"
  local f = assert(io.open(out, "wb"))
  f:write(string.format("P5\n%d %d\n255\n", truth.width, truth.height), table.concat(out_bytes))
  f:close()
  return out, bytes
end
-- A real picture made two-level (line art): cut at its median to 0 and
-- 255. Its packed fields are equal in whole bytes (or nibbles) at every
-- depth below its own.
local function two_level(png, width)
  local _, bytes = grey_variant(png, width, "grey", function(v) return v end)
  local count, median, below = {}, 0, 0
  for i = 1, #bytes do local v = bytes:byte(i); count[v] = (count[v] or 0) + 1 end
  while below + (count[median] or 0) < #bytes / 2 do below, median = below + (count[median] or 0), median + 1 end
  return (grey_variant(png, width, "two-level", function(v) return v >= median and 255 or 0 end))
end
local LINE_ART = two_level(BASE .. "lines-theme/grub/grub-4x3.png", 600)
-- A grainy picture: the wallpaper with noise of up to 40 levels either
-- way on every byte, so that its rows repeat only a little better than
-- bytes drawn apart (faint rows, below the score a segment needs).
local GRAIN = dumps.noise(600 * 480, 3)
local GRAINY = grey_variant(BASE .. "lines-theme/grub/grub-4x3.png", 600, "grainy", function(v, i)
  return math.max(0, math.min(255, math.floor(v + (GRAIN:byte(i) - 128) * 40 / 128 + 0.5)))
end)

-- A strip of ten folder icons, each 6 levels brighter than the one before,
-- and one column more: rows of 321 pixels that repeat better an icon on
-- than a row down, the row below a pixel aside of ten icons.
local function strip_of_tiles()
  local bytes = dumps.picture(RAWDUMP, { png = ICONS .. "places/folder.png", bpp = 24 }, SCRATCH)
  local parts = {}
  for y = 0, 31 do
    local row = bytes:sub(y * 96 + 1, y * 96 + 96)
    for k = 0, 9 do
      parts[#parts + 1] = (row:gsub(".", function(c) return string.char(math.min(255, c:byte() + 6 * k)) end))
    end
    parts[#parts + 1] = row:sub(46, 48)
  end
  local out = OUT .. "/strip.ppm"
  T.write(out, "P6\n321 32\n255\n" .. table.concat(parts))
  return out
end
local STRIP = strip_of_tiles()

local FIXTURES = (arg[0]:match("^(.*)[/\\]") or ".") .. "/files/"
local FONT_SHEET = dumps.font_picture(FIXTURES .. "Lat2-Fixed16.psf", OUT .. "/font-sheet.pgm")
local cases = {
  { "wallpaper, 1 bpp, 600 wide", { png = BASE .. "joy-theme/grub/grub-4x3.png", bpp = 1, width = 600 } },
  { "wallpaper, 2 bpp, 488 wide", { png = BASE .. "spacefun-theme/grub/grub-4x3.png", bpp = 2, width = 488 } },
  { "wallpaper, 4 bpp, 504 wide", { png = BASE .. "lines-theme/grub/grub-4x3.png", bpp = 4, width = 504 } },
  { "wallpaper, grey, 600 wide", { png = BASE .. "emerald-theme/grub/grub-4x3.png", bpp = 8, width = 600 } },
  { "wallpaper, colour, 424 wide", { png = BASE .. "homeworld-theme/grub/grub-4x3.png", bpp = 24, width = 424 } },
  { "wallpaper, colour and filler, 592 wide", { png = BASE .. "joy-theme/grub/grub-4x3.png", bpp = 32,
                                                 width = 592 } },
  { "logo with alpha, 197 wide", { png = BASE .. "debian-logos/logo-text-version-64.png", bpp = 32 } },
  { "icon, grey, 32 wide", { png = ICONS .. "places/user-home.png", bpp = 8 } },
  { "icon, colour, 32 wide", { png = ICONS .. "places/folder.png", bpp = 24 } },
  { "icon with alpha, 32 wide", { png = ICONS .. "apps/internet-web-browser.png", bpp = 32 } },
  -- A keypad repeats every few rows: multiples of the stride dip as deep as
  -- the rows, and the picture must still be listed at its own width.
  { "keypad icon, 4 bpp, not at 5 times its width", { png = ICONS .. "apps/accessories-calculator.png", bpp = 4 } },
  { "keypad icon, colour, not at 5 times its width", { png = ICONS .. "apps/accessories-calculator.png", bpp = 24 } },
  -- Grey levels whose nibbles look alike: one byte a pixel, not two.
  { "keypad icon, grey, not packed 4 bpp", { png = ICONS .. "apps/accessories-calculator.png", bpp = 8 } },
  -- Packed fields of 4 bits whose halves look alike: 4 bpp, not 2.
  { "terminal icon, 4 bpp, not 2", { png = ICONS .. "apps/gnome-terminal.png", bpp = 4 } },
  -- Flat icons whose smaller fields are nearly as alike as their pixels,
  -- but pair up as the halves of each pixel: 4 bpp, not 1; 2 bpp, not 32.
  { "play icon, 4 bpp, not 1", { png = ICONS .. "actions/media-playback-start.png", bpp = 4 } },
  { "mail icon, 2 bpp, not 32", { png = ICONS .. "actions/mail-message-new.png", bpp = 2 } },
  -- Mostly one value with some grey: the bits are alike, the nibbles far
  -- more. 4 bpp, not 1.
  { "justify icon, 4 bpp, not 1", { png = ICONS .. "actions/format-justify-fill.png", bpp = 4 } },
  -- Nearly grey, smooth colour: no dip every 3 bytes, only the step from a
  -- pixel's blue to the next one's red stands out. 24 bpp, not 8.
  { "camera icon, nearly grey colour", { png = ICONS .. "devices/camera-photo.png", bpp = 24 } },
  { "disc icon, nearly grey colour", { png = ICONS .. "devices/media-optical.png", bpp = 24 } },
  -- 32 pixels of 2 bits are 8 bytes: a row dips every 4 bytes as 32-bit
  -- pixels do, and the packed fields, clearly neighbours, tell them apart.
  { "editor icon, 2 bpp, not 32", { png = ICONS .. "apps/accessories-text-editor.png", bpp = 2 } },
  { "home icon, 2 bpp, not 32", { png = ICONS .. "places/user-home.png", bpp = 2 } },
  -- and the bytes are then read at the packed depth: not one byte a pixel.
  { "appointment icon, 2 bpp, not 8", { png = ICONS .. "actions/appointment-new.png", bpp = 2 } },
  -- A 32-pixel icon at 1 bpp: 4 bytes a row, fewer than the bytes' profile
  -- looks at, so its rows are supported by the bytes two rows (8 bytes)
  -- apart; two rows of it rank below one.
  { "network icon, 1 bpp, rows of 4 bytes", { png = ICONS .. "places/network.png", bpp = 1 } },
  -- 24 pixels of 2 bits are 6 bytes: a row dips every 6 bytes, at even
  -- multiples of 3 alone, and is no 24-bit pixel; a grey picture at 24 bpp
  -- may have no dip at 3 either, and stays colour where its packed fields
  -- are not clearly neighbours.
  { "address book icon, 2 bpp, rows of 6 bytes, not 24",
    { png = "/usr/share/icons/Tango/24x24/actions/address-book-new.png", bpp = 2 } },
  { "plan icon, grey colour, not packed", { png = ICONS .. "mimetypes/plan.png", bpp = 24 } },
  -- 24 pixels of 1 bit are 3 bytes, a row dipping every 3 bytes as 24-bit
  -- pixels do: its fields clearly alike, and neighbours across a byte's
  -- end in one bit order alone, are packed (a colour icon may have the
  -- first alone).
  { "address book icon, 1 bpp, rows of 3 bytes, not 24",
    { png = "/usr/share/icons/Tango/24x24/actions/address-book-new.png", bpp = 1 } },
  { "redo icon, colour, fields alike but not packed", { png = ICONS .. "actions/edit-redo.png", bpp = 24 } },
  -- A 32-pixel icon at 1 bpp whose fields are not clearly alike dips every
  -- 4 bytes too; its pair of fields across a byte's end is alike in one bit
  -- order alone, as only a stream of bits is.
  { "exit icon, 2 bpp, not 32", { png = ICONS .. "actions/exit.png", bpp = 2 } },
  { "style icon, 1 bpp, not 32", { png = ICONS .. "apps/style.png", bpp = 1 } },
  -- Slanted lines at 2 bpp repeat about as well a pixel aside in the
  -- unpacked pixels (a stride ending inside a byte, whose bytes do not
  -- repeat, so neither is listed): the columns tell the row.
  { "wallpaper, 2 bpp, slanted lines, whole width", { png = BASE .. "emerald-theme/grub/grub-16x9.png", bpp = 2 } },
  -- A smooth wallpaper's gradient, read a pixel or two aside, makes columns
  -- that are no picture's: its own stride stays first.
  { "wallpaper, grey, whole width", { png = BASE .. "homeworld-theme/grub/grub-4x3.png", bpp = 8 } },
  -- A wallpaper cut to 600 columns repeats as well a pixel aside a row
  -- below; the rows further down match at no offset at 600 and drift a
  -- pixel a row at 601.
  { "wallpaper, grey, cut: rows far down drift a pixel off", { png = BASE .. "emerald-theme/grub/grub-16x9.png",
                                                              bpp = 8, width = 600, options = { "--max-rows", "400" } } },
  -- Two levels at 8 or 4 bpp: whole bytes or nibbles of equal bits are
  -- wide pixels, not 8 or 4 one-bit pixels in a row.
  { "line art, 8 bpp, not 1", { png = LINE_ART, bpp = 8 } },
  { "line art, 4 bpp, not 1", { png = LINE_ART, bpp = 4 } },
  { "line art, 1 bpp", { png = LINE_ART, bpp = 1 } },
  { "grainy wallpaper, grey, faint rows", { png = GRAINY, bpp = 8 } },
  -- A sheet of a console font's glyphs repeats about as well a glyph on as
  -- a row below: listed at the sheet's width, not a glyph's.
  { "font sheet, grey, not one glyph wide", { png = FONT_SHEET, bpp = 8 } },
  -- A two-level font sheet at 2 bpp: its bytes are equal pairs of bits,
  -- pixels of few levels, however its glyphs dip every 4 bytes.
  { "font sheet, 2 bpp, not 32", { png = FONT_SHEET, bpp = 2 } },
  { "strip of tiles, colour, not one tile wide", { png = STRIP, bpp = 24 } },
  { "strip of tiles, grey, not one tile wide", { png = STRIP, bpp = 8 } },
  -- A smooth gradient codes about as cheaply at a fraction of its rows
  -- (see "rows told by their cost"), whose rows repeat far worse.
  { "smooth wallpaper, not a fraction of its rows", { png = BASE .. "emerald-theme/grub/grub-16x9.png", bpp = 24,
                                                      width = 424, options = { "--max-rows", "400" } } },
  -- At 32 bpp the glyph beside repeats better still than the row below;
  -- the sheet's rows code far cheaper, each glyph's row predicted from its
  -- own row above.
  { "font sheet, colour and filler, not one glyph wide", { png = FONT_SHEET, bpp = 32 } },
}
local rows = {}
for i, c in ipairs(cases) do
  rows[i] = { c[1], ranked, { "rank" .. i, c[2] }, truth_of("rank" .. i, c[2]) }
end
T.run("true layout first", unless_quick(rows, 3))

-- A warning sign's slanted sides repeat as well 17 and 19 pixels on as a
-- row below: at its own stride its bytes side with the row above far more
-- often than with the pixel to their left.
local WARNING = { png = "/usr/share/icons/Tango/24x24/status/dialog-warning.png", bpp = 8 }
T.run("rows told by the row above", {
  { "warning icon, grey, 24 wide", ranked, { "warning", WARNING, true }, truth_of("warning", WARNING) },
})

-- Packed rows count where the bytes dip clearly at the lag they line up
-- at, listed or not (22 pixels of 2 bits every 11 bytes).
local CALCULATOR = { png = "/usr/share/icons/Tango/22x22/apps/calc.png", bpp = 2 }
local TRASH = { png = ICONS .. "places/user-trash.png", bpp = 1 }
T.run("packed rows the bytes support", {
  { "calculator icon, 2 bpp, 22 wide", ranked, { "calculator", CALCULATOR, true }, truth_of("calculator", CALCULATOR) },
  { "trash icon, 1 bpp, rows of 4 bytes", ranked, { "trash", TRASH, true }, truth_of("trash", TRASH) },
})

-- A wallpaper of slanted stripes repeats better three rows down and 6
-- pixels aside than a row below: its rows code cheaper from the row above.
local STRIPES = { png = BASE .. "spacefun-theme/grub/grub-4x3.png", bpp = 24, width = 424 }
-- 16-bit words and 32-bit pixels both dip every 4 bytes; a byte codes
-- cheaper from the same byte of the pixel to its left than from another
-- channel.
local WORDS = { png = "/usr/share/icons/Tango/22x22/actions/gtk-goto-top.png", bpp = 16, options = { "--rgb565" } }
local PIXELS = { png = "/usr/share/icons/Tango/32x32/status/dialog-error.png", bpp = 32 }
T.run("rows told by their cost", {
  { "slanted stripes, colour, not three rows less 6 pixels", ranked, { "stripes", STRIPES, true },
    truth_of("stripes", STRIPES) },
  { "arrow icon, RGB565, not 32 bpp", ranked, { "words", WORDS, true }, truth_of("words", WORDS) },
  { "error icon, 32 bpp, not 16", ranked, { "pixels", PIXELS, true }, truth_of("pixels", PIXELS) },
})

-- The command printed first decodes the picture: raw2png takes it as it is.
local path, truth = alone("command", { png = BASE .. "homeworld-theme/grub/grub-4x3.png", bpp = 24, width = 424 })
local _, out = scan({ path, "--offset", tostring(truth.offset), "--length", tostring(truth.bytes) })
local command = (listed(out)[1] or {}).command or ""
local words = { TESMO, RAW2PNG }
for _, w in ipairs(T.words(command)) do words[#words + 1] = w end
table.remove(words, 3)
words[4] = OUT .. "/decoded.png"
local function decoded()
  local status, said = T.exec(words)
  local first, last = said:match("input bytes (%d+) to (%d+)")
  return status, first and tostring(last - first + 1)
end
T.run("printed command", {
  { "decodes the whole picture", decoded, {}, { 0, tostring(truth.bytes) } },
})

-- Layouts beyond whole bytes a pixel in a row: the command printed first
-- decodes the picture as raw2png decodes it at its true layout, the same
-- PNG byte for byte (a run of frames: its first frame).
local function same_picture(name, item, truth_options)
  local path = OUT .. "/" .. name .. ".raw"
  local bytes = dumps.picture(RAWDUMP, item, SCRATCH)
  T.write(path, bytes)
  local _, out = scan({ path, "--top", "1" })
  local printed = (listed(out)[1] or {}).command
  if not printed then return "nothing listed" end
  local function decode(words_text, png)
    local command = { TESMO, RAW2PNG }
    local i = 0
    for _, w in ipairs(T.words(words_text)) do
      i = i + 1
      -- The words after "raw2png INPUT OUTPUT".
      if i > 3 then command[#command + 1] = w end
    end
    table.insert(command, 3, path)
    table.insert(command, 4, png)
    T.exec(command)
    return T.exists(png) and T.read(png) or T.exists((png:gsub("%.png$", "-0.png"))) and
           T.read((png:gsub("%.png$", "-0.png")))
  end
  for _, f in ipairs({ "found", "true" }) do
    os.remove(OUT .. "/" .. name .. "-" .. f .. ".png")
    os.remove(OUT .. "/" .. name .. "-" .. f .. "-0.png")
  end
  local found = decode(printed, OUT .. "/" .. name .. "-found.png")
  local wanted = decode("raw2png x y " .. truth_options, OUT .. "/" .. name .. "-true.png")
  -- The options after "raw2png INPUT OUTPUT --offset N".
  return found and found == wanted, table.concat(T.words(printed), " ", 6)
end
local WALL = BASE .. "joy-theme/grub/grub-4x3.png"
local LINES = BASE .. "lines-theme/grub/grub-4x3.png"
local FOLDER = ICONS .. "places/folder.png"
-- A wallpaper in a frame: its first and last 4 columns one grey, constant
-- down the rows as padding is.
local FRAMED = grey_variant(BASE .. "emerald-theme/grub/grub-4x3.png", 597, "framed", function(v, i)
  local column = (i - 1) % 597
  return (column < 4 or column >= 593) and 200 or v
end)
T.run("layouts decoded by the printed command", unless_quick({
  { "1 bpp rows ending inside a byte", same_picture,
    { "packed1", { png = BASE .. "softwaves-theme/grub/grub-4x3.png", bpp = 1, width = 451 },
      "--width 451 --height 480 --bpp 1" },
    { true, "--width 451 --height 480 --bpp 1" } },
  { "4 bpp rows ending inside a byte", same_picture,
    { "packed4", { png = LINES, bpp = 4, width = 603 }, "--width 603 --height 480 --bpp 4" },
    { true, "--width 603 --height 480 --bpp 4" } },
  { "2 bpp, first pixel in the high bits", same_picture,
    { "msb2", { png = WALL, bpp = 2, width = 600, options = { "--msb-first" } },
      "--width 600 --height 480 --bpp 2 --msb-first" },
    { true, "--width 600 --height 480 --bpp 2 --msb-first" } },
  { "24 bpp rows padded to 4 bytes, as BMP's", same_picture,
    { "bmp24", { png = WALL, bpp = 24, width = 601, options = { "--align", "4" } },
      "--width 601 --height 480 --bpp 24 --stride 1804" },
    { true, "--width 601 --height 480 --bpp 24 --stride 1804" } },
  -- Three bytes of zeros, a pixel's worth, end each row: padding, not the
  -- picture's own last column.
  { "24 bpp rows padded by a pixel's worth, as BMP's", same_picture,
    { "bmp24pixel", { png = WALL, bpp = 24, width = 603, options = { "--align", "4" } },
      "--width 603 --height 480 --bpp 24 --stride 1812" },
    { true, "--width 603 --height 480 --bpp 24 --stride 1812" } },
  { "32 bpp rows in a framebuffer's pitch", same_picture,
    { "pitch32", { png = WALL, bpp = 32, width = 600, options = { "--align", "256" } },
      "--width 600 --height 480 --bpp 32 --stride 2560" },
    { true, "--width 600 --height 480 --bpp 32 --stride 2560" } },
  -- A pixel's worth of zeros after an opaque alpha byte brings the row to
  -- the pitch: padding, not a transparent last column.
  { "32 bpp rows a pixel short of a framebuffer's pitch", same_picture,
    { "pitch32pixel", { png = WALL, bpp = 32, width = 639, options = { "--align", "256" } },
      "--width 639 --height 480 --bpp 32 --stride 2560" },
    { true, "--width 639 --height 480 --bpp 32 --stride 2560" } },
  -- Padding after a border of another value: the border is the picture's.
  { "8 bpp rows padded to 2 bytes after a frame", same_picture,
    { "framed8", { png = FRAMED, bpp = 8, options = { "--align", "2" } },
      "--width 597 --height 480 --bpp 8 --stride 598" },
    { true, "--width 597 --height 480 --bpp 8 --stride 598" } },
  -- Packed rows padded to 4 bytes: two zero nibbles close the icon's
  -- transparent border, whose grey is not zero.
  { "4 bpp rows padded to 4 bytes after a border", same_picture,
    { "border4", { png = "/usr/share/icons/Tango/22x22/emotes/face-sad.png", bpp = 4, options = { "--align", "4" } },
      "--width 22 --height 22 --bpp 4 --stride 12" },
    { true, "--width 22 --height 22 --bpp 4 --stride 12" } },
  { "six equal frames", same_picture,
    { "frames", { png = FOLDER, bpp = 24, options = { "--frames", "6" } }, "--width 32 --height 32 --bpp 24" },
    { true, "--width 32 --height 32 --bpp 24 --count 6" } },
  -- A smooth wallpaper's rows hardly change from one to the next; its
  -- frames still repeat exactly, and its flat parts are no padding.
  { "frames of a smooth picture", same_picture,
    { "smoothframes", { png = BASE .. "moonlight-theme/grub/grub-4x3.png", bpp = 8,
                        options = { "--frames", "4", "--max-rows", "120" } }, "--width 640 --height 120 --bpp 8" },
    { true, "--width 640 --height 120 --bpp 8 --count 4" } },
  -- A smooth wallpaper in rows of a wide pitch repeats to within a
  -- hundredth of a level a row down: its rows, not a run of frames.
  { "smooth rows in a wide pitch, not frames", same_picture,
    { "pitchsmooth", { png = BASE .. "moonlight-theme/grub/grub-4x3.png", bpp = 32, width = 500,
                       options = { "--stride", "2048" } }, "--width 500 --height 480 --bpp 32 --stride 2048" },
    { true, "--width 500 --height 480 --bpp 32 --stride 2048" } },
  -- The wallpaper's top rows score below a chance stride's; the region is
  -- four equal frames, and its rows are the ones close behind that divide
  -- a frame.
  { "frames whose rows score below a chance stride", same_picture,
    { "softframes", { png = BASE .. "softwaves-theme/grub/grub-4x3.png", bpp = 24,
                      options = { "--frames", "4", "--max-rows", "120" } }, "--width 640 --height 120 --bpp 24" },
    { true, "--width 640 --height 120 --bpp 24 --count 4" } },
  -- A font sheet's rows dip too faintly to be listed; its frame repeats
  -- exactly, and the rows are the stride that divides it and dips most.
  { "frames of a font sheet", same_picture,
    { "fontframes", { png = FONT_SHEET, bpp = 8, options = { "--frames", "4", "--max-rows", "120" } },
      "--width 256 --height 120 --bpp 8" },
    { true, "--width 256 --height 120 --bpp 8 --count 4" } },
  -- The strip of tiles: the unpacked pixels' row below lies a pixel aside
  -- of ten icons too.
  { "strip of tiles, 4 bpp, not one tile wide", same_picture,
    { "strip4", { png = STRIP, bpp = 4 }, "--width 321 --height 32 --bpp 4" },
    { true, "--width 321 --height 32 --bpp 4" } },
}, 2))
-- A dark canvas of 1920 x 1200 bytes with a 200 x 150 piece of a wallpaper
-- in its middle: its bytes a sixteenth of its length apart are equal
-- wherever they are all zero, and tell nothing there. No run of frames.
local function no_frames_in_one_value()
  local piece = dumps.picture(RAWDUMP, { png = WALL, bpp = 8, width = 200, options = { "--max-rows", "150" } },
                              SCRATCH)
  local blank, rows = string.rep("\0", 1920), {}
  for y = 0, 1199 do
    local r = y - 525
    rows[#rows + 1] = (r >= 0 and r < 150) and
                      blank:sub(1, 860) .. piece:sub(r * 200 + 1, r * 200 + 200) .. blank:sub(1, 860) or blank
  end
  local path = OUT .. "/canvas.raw"
  T.write(path, table.concat(rows))
  local _, out = scan({ path, "--top", "1" })
  local printed = (listed(out)[1] or {}).command
  return printed ~= nil, printed and printed:match("%-%-count") == nil
end
T.run("frames", {
  { "a dark canvas is no run of frames", no_frames_in_one_value, {}, { true, true } },
})

-- 16-bit words: the printed command decodes them as raw2png decodes the
-- true word layout.
T.run("16-bit words decoded by the printed command", unless_quick({
  { "RGB565", same_picture, { "rgb565", { png = LINES, bpp = 16, width = 504, options = { "--rgb565" } },
                              "--width 504 --height 480 --bpp 16 --rgb565" },
    { true, "--width 504 --height 480 --bpp 16 --rgb565" } },
  { "RGB555, big-endian", same_picture,
    { "rgb555be", { png = WALL, bpp = 16, width = 600, options = { "--rgb555", "--big-endian" } },
      "--width 600 --height 480 --bpp 16 --rgb555 --big-endian" },
    { true, "--width 600 --height 480 --bpp 16 --rgb555 --big-endian" } },
  { "grey", same_picture, { "grey16", { png = LINES, bpp = 16, width = 504, options = { "--grey16" } },
                            "--width 504 --height 480 --bpp 16 --grey16" },
    { true, "--width 504 --height 480 --bpp 16 --grey16" } },
  -- No bright red, so the top bit is never set either way: RGB565's bit 10
  -- (green's top bit) seldom changes, RGB555's (red's low bit) often.
  { "RGB565 without bright red", same_picture,
    { "rgb565dark", { png = BASE .. "lines-theme/grub/grub-16x9.png", bpp = 16, options = { "--rgb565" } },
      "--width 640 --height 480 --bpp 16 --rgb565" },
    { true, "--width 640 --height 480 --bpp 16 --rgb565" } },
  { "RGB555 without bright red", same_picture,
    { "rgb555dark", { png = BASE .. "spacefun-theme/grub/grub-4x3.png", bpp = 16, options = { "--rgb555" } },
      "--width 640 --height 480 --bpp 16 --rgb555" },
    { true, "--width 640 --height 480 --bpp 16 --rgb555" } },
  -- Icons: RGB555's top bit is never set, a widened grey sample's two bytes
  -- are equal (also with less than a row of other data after them), and a
  -- word's high byte changes less than its low one in either order.
  { "RGB555 icon", same_picture, { "rgb555icon", { png = ICONS .. "apps/file-manager.png", bpp = 16,
                                                   options = { "--rgb555" } }, "--width 32 --height 32 --bpp 16 --rgb555" },
    { true, "--width 32 --height 32 --bpp 16 --rgb555" } },
  -- Icons whose first lags show no 16-bit pixels (read as 32 bpp 16 wide,
  -- or 2 bpp): far fewer pairs of bytes within words than across them.
  { "RGB565 icon without word dips", same_picture,
    { "rgb565pairs", { png = ICONS .. "actions/document-save.png", bpp = 16, options = { "--rgb565" } },
      "--width 32 --height 32 --bpp 16 --rgb565" },
    { true, "--width 32 --height 32 --bpp 16 --rgb565" } },
  { "RGB555 icon without word dips", same_picture,
    { "rgb555pairs", { png = ICONS .. "actions/edit-cut.png", bpp = 16, options = { "--rgb555" } },
      "--width 32 --height 32 --bpp 16 --rgb555" },
    { true, "--width 32 --height 32 --bpp 16 --rgb555" } },
  { "RGB565 icon, within-word pairs 0.53 of those across", same_picture,
    { "rgb565pairs53", { png = ICONS .. "actions/media-seek-backward.png", bpp = 16, options = { "--rgb565" } },
      "--width 32 --height 32 --bpp 16 --rgb565" },
    { true, "--width 32 --height 32 --bpp 16 --rgb565" } },
  -- Rows the words' high bytes show better than the bytes (listed a pixel
  -- or two aside, 62 and 31 wide, before).
  { "RGB565 icon, rows of the high bytes", same_picture,
    { "rgb565high", { png = ICONS .. "categories/applications-other.png", bpp = 16, options = { "--rgb565" } },
      "--width 32 --height 32 --bpp 16 --rgb565" },
    { true, "--width 32 --height 32 --bpp 16 --rgb565" } },
  { "RGB555 icon, rows of the high bytes", same_picture,
    { "rgb555high", { png = ICONS .. "actions/list-remove.png", bpp = 16, options = { "--rgb555" } },
      "--width 32 --height 32 --bpp 16 --rgb555" },
    { true, "--width 32 --height 32 --bpp 16 --rgb555" } },
  { "RGB565 icon, big-endian", same_picture,
    { "rgb565be", { png = ICONS .. "apps/accessories-text-editor.png", bpp = 16, options = { "--rgb565", "--big-endian" } },
      "--width 32 --height 32 --bpp 16 --rgb565 --big-endian" },
    { true, "--width 32 --height 32 --bpp 16 --rgb565 --big-endian" } },
}, 1))
T.run("widened grey icon ranked as one 16-bit sample", {
  { "grey16 icon", ranked, { "grey16icon", { png = ICONS .. "apps/accessories-text-editor.png", bpp = 16,
                                             options = { "--grey16" } } },
    truth_of("grey16icon", { png = ICONS .. "apps/accessories-text-editor.png", bpp = 16, options = { "--grey16" } }) },
})

-- Options that shape the list.
local function count_and_depths(options)
  local status, out = scan(options)
  local depths = {}
  for _, row in ipairs(listed(out)) do depths[row.bpp] = true end
  local names = {}
  for bpp in pairs(depths) do names[#names + 1] = bpp end
  table.sort(names)
  return status, #listed(out), table.concat(names, ",")
end
local colour = alone("colour", { png = BASE .. "softwaves-theme/grub/grub-4x3.png", bpp = 24, width = 600 })
T.run("options", {
  { "--top 2", count_and_depths, { { colour, "--top", "2" } }, { 0, 2, "24" } },
  { "--bpp 8 looks at grey only", count_and_depths, { { colour, "--bpp", "8", "--top", "4" } }, { 0, 4, "8" } },
  { "--bpp 4,8", count_and_depths, { { colour, "--bpp", "4,8", "--top", "6" } }, { 0, 6, "4,8" } },
})

-- --bpp limits every list: a 32-bit icon with alpha, whose words' high
-- bytes and packed fields look at other depths, lists 16-bit layouts alone
-- when asked for them, ranked or as segments.
local function depths_listed(options)
  local status, out = scan(options)
  local depths = {}
  for _, row in ipairs(listed(out)) do depths[#depths + 1] = row.bpp end
  table.sort(depths)
  return status, depths[1], depths[#depths]
end
local icon_32 = alone("icon32", { png = ICONS .. "places/folder.png", bpp = 32 })
-- The height column is the height the command decodes: a run of frames'
-- is a frame's.
local function heights_agree(options)
  local status, out = scan(options)
  local rows, agree = listed(out), true
  for _, row in ipairs(rows) do agree = agree and row.column_height == row.height end
  return status, #rows > 0 and agree, rows[1] and rows[1].height
end
local frames_path, frames_truth = alone("heightframes", { png = FOLDER, bpp = 24, options = { "--frames", "6" } })
T.run("the lists", {
  { "--bpp 16 lists 16-bit layouts alone", depths_listed, { { icon_32, "--bpp", "16", "--top", "20" } }, { 0, 16, 16 } },
  { "--bpp 16 segments are 16-bit", depths_listed, { { icon_32, "--bpp", "16", "--segments" } }, { 0, 16, 16 } },
  { "a run of frames: the height column is a frame's", heights_agree,
    { { frames_path, "--offset", tostring(frames_truth.offset), "--length", tostring(frames_truth.bytes) } },
    { 0, true, 32 } },
  { "segments: the height column is the command's", heights_agree, { { icon_32, "--segments" } }, { 0, true, 32 } },
})

-- Segments: every picture of a dump starts within one row of a segment of
-- its layout that holds most of its rows (the last rows of a picture that
-- fades out are not told from what follows), and no segment lies inside the
-- noise between them.
local items = {
  { png = BASE .. "joy-theme/grub/grub-4x3.png", bpp = 32, width = 600, gap = 1500 },
  { png = BASE .. "joy-theme/grub/grub-4x3.png", bpp = 1, width = 616, gap = 900 },
  { png = BASE .. "emerald-theme/grub/grub-4x3.png", bpp = 8, width = 520, gap = 2000 },
  { png = BASE .. "homeworld-theme/grub/grub-4x3.png", bpp = 24, width = 432, gap = 700 },
  { png = BASE .. "spacefun-theme/grub/grub-4x3.png", bpp = 2, width = 544, gap = 1200 },
  { png = ICONS .. "places/folder.png", bpp = 32, gap = 800 },
  { png = BASE .. "debian-logos/logo-text-version-128.png", bpp = 32, gap = 3000 },
  -- A flat top row over an outline that changes sharply: the start is above both.
  { png = ICONS .. "apps/gnome-terminal.png", bpp = 8, gap = 700 },
  { png = ICONS .. "apps/gnome-terminal.png", bpp = 32, gap = 900 },
  -- Padding before a picture, of zeros or 0xFF: the start is after it.
  { png = BASE .. "softwaves-theme/grub/grub-4x3.png", bpp = 24, width = 600, gap = 400, pad = 8192 },
  { png = ICONS .. "devices/printer.png", bpp = 32, gap = 300, pad = 8192, fill = "\255" },
  { png = BASE .. "lines-theme/grub/grub-4x3.png", bpp = 4, width = 504, gap = 500, pad = 8192 },
}
-- The wallpapers of the finder's page: a smooth grey one after a colour
-- one and an icon, whose top rows repeat at short strides by chance.
local page_items = {
  { png = BASE .. "homeworld-theme/grub/grub-4x3.png", bpp = 24, width = 424, gap = 700 },
  { png = ICONS .. "places/folder.png", bpp = 32, gap = 800 },
  { png = BASE .. "emerald-theme/grub/grub-4x3.png", bpp = 8, width = 520, gap = 2000 },
  { png = BASE .. "spacefun-theme/grub/grub-4x3.png", bpp = 2, width = 544, gap = 1200 },
}
-- The rows checking each picture of a dump; gives them with the dump's
-- path, the truths, the finder's status and the segments it listed.
local function segment_rows(name, dump_items)
  local path = OUT .. "/" .. name .. ".raw"
  local truths = dumps.compose(RAWDUMP, path, dump_items, SCRATCH)
  local status, out = scan({ path, "--segments" })
  local segments = listed(out)
  local rows = {}
  for i, t in ipairs(truths) do
    rows[i] = { string.format("%s: %s at %d bpp", name, t.png:match("[^/]+/[^/]+$"), t.bpp), function()
      for _, s in ipairs(segments) do
        if math.abs(s.offset - t.offset) <= t.stride then
          -- Rows padded past a column that is the same in every row (an
          -- icon's transparent edge) decode the picture as well.
          local stride = s.stride or s.width * s.bpp / 8
          local width = s.stride and s.width == t.width - 1 and stride == t.stride and t.width or s.width
          return s.bpp, width, s.height >= 0.75 * t.height
        end
      end
      return "no segment near " .. t.offset
    end, {}, { t.bpp, t.width, true } }
  end
  return rows, path, truths, status, segments
end
local seg_rows, segmented, truths, status, segments = segment_rows("segments", items)
if not QUICK then
  local page_rows = segment_rows("page", page_items)
  for _, row in ipairs(page_rows) do seg_rows[#seg_rows + 1] = row end
end
T.run("segments", seg_rows)
local function inside_noise()
  local stray = 0
  for _, s in ipairs(segments) do
    local covered = false
    for _, t in ipairs(truths) do
      if s.offset < t.offset + t.bytes and s.offset + s.height * (s.width * s.bpp / 8) > t.offset then covered = true end
    end
    if not covered then stray = stray + 1 end
  end
  return status, stray
end
T.run("noise", { { "no segment outside the pictures", inside_noise, {}, { 0, 0 } } })

-- The native comparisons against a plain model, on the bytes of a real
-- picture: runs whose lags stop at the end of the bytes at different
-- places within a group compared together, runs outside the bytes, lags
-- past the end, both run lengths, lag counts not a multiple of the lags
-- compared together.
local ffi = require "ffi"
package.path = RAWSCAN:gsub("[^/\\]+$", "") .. "?.lua;" .. package.path
local native = require("rawscan_analysis").native
local picture_bytes = T.read(segmented):sub(700001, 703000)
local picture = ffi.cast("const uint8_t*", picture_bytes)
local function model_difference(a, b, len)
  local sum = 0
  for i = 0, len - 1 do sum = sum + math.abs(picture[a + i] - picture[b + i]) end
  return sum
end
-- Gives how many lags (or listed lags) differ from the model, in sums or counts.
local function profile_differs(starts, run, kmax, lags)
  local n = #picture_bytes
  local size = lags and #lags or kmax + 1
  local sums, counts = ffi.new("double[?]", size), ffi.new("double[?]", size)
  local want_sums, want_counts = {}, {}
  for i = 0, size - 1 do want_sums[i], want_counts[i] = 0, 0 end
  for _, start in ipairs(starts) do
    if start >= 0 and start + run <= n then
      if lags then
        for i, k in ipairs(lags) do
          if k >= 1 and start + run + k <= n then
            want_sums[i - 1] = want_sums[i - 1] + model_difference(start, start + k, run)
            want_counts[i - 1] = want_counts[i - 1] + run
          end
        end
      else
        for k = 1, math.min(kmax, n - start - run) do
          want_sums[k] = want_sums[k] + model_difference(start, start + k, run)
          want_counts[k] = want_counts[k] + run
        end
      end
    end
  end
  local c_starts = ffi.new("int[?]", #starts, starts)
  if lags then
    local c_lags = ffi.new("int[?]", #lags, lags)
    native.rawscan_lag_list(picture, n, c_starts, #starts, run, c_lags, #lags, sums, counts)
  else
    native.rawscan_lag_profile(picture, n, c_starts, #starts, run, kmax, sums, counts)
  end
  local wrong = 0
  for i = 0, size - 1 do
    if sums[i] ~= want_sums[i] or counts[i] ~= want_counts[i] then wrong = wrong + 1 end
  end
  return wrong
end
-- The stretch scan over a real picture's bytes between noise, in one
-- window or in pieces that carry its state over (each with the four bytes
-- before it): the picture's edges to a few bytes (noise may predict a few
-- by chance), on every path. Gives whether the start and the end are.
local noisy = dumps.noise(1500, 7) .. picture_bytes .. dumps.noise(1500, 8)
local noisy_bytes = ffi.cast("const uint8_t*", noisy)
local function stretch_edges(pieces)
  local state = ffi.new("double[4]", 0, 0, 4, 4)
  local at, piece = 4, math.ceil(#noisy / pieces)
  while at < #noisy do
    local from = at - 4
    local len = math.min(#noisy - from, piece + 4)
    local stop = native.rawscan_stretch(noisy_bytes + from, 4, len, 0, from, state)
    if stop < len then break end
    at = from + len
  end
  return math.abs(state[2] - 1500) <= 32, math.abs(state[3] - (1500 + #picture_bytes)) <= 32
end
-- What rows cost to code against a plain model: LOCO-I's prediction is
-- the median of the left byte, the upper byte and their gradient.
local function coded_bits_differ(from, n, strides, B)
  local want = {}
  for k, S in ipairs(strides) do
    want[k] = 0
    for i = from, from + n - 1 do
      local a, b, c = picture[i - B], picture[i - S], picture[i - S - B]
      local three = { a, b, a + b - c }
      table.sort(three)
      want[k] = want[k] + math.log(1 + math.abs(picture[i] - three[2])) / math.log(2)
    end
  end
  local costs = ffi.new("double[?]", #strides)
  native.rawscan_coded_bits(picture + from, n, ffi.new("int[?]", #strides, strides), #strides, B, costs)
  local wrong = 0
  for k = 1, #strides do
    if math.abs(costs[k - 1] - want[k]) > 1e-9 * math.max(1, want[k]) then wrong = wrong + 1 end
  end
  return wrong
end
-- What a layout costs to code, against a plain model written from its
-- definition: every pixel that begins in a window and has a row above,
-- predicted by the median of left, above and their gradient (from above
-- alone at a row's start, in padding, and from the frame before in a run
-- of frames), each channel's residual, or its residual less the previous
-- channel's, or its residual from its neighbours in the bytes (the previous
-- channel to its left), or its own value, coded by an adaptive estimator (counts plus a
-- twentieth) in the context of how busy its neighbours are; each channel in
-- a model of its own, or the channels as wide as the first in one. Coded one
-- sample at a time, as a coder would.
local function pixel_of(l, bit)
  local at = math.floor(bit / 8)
  local b0, b1 = picture[at], picture[at + 1]
  if l.bpp < 8 then
    local place = bit % 8
    local shift = l.msb_first and 8 - l.bpp - place or place
    return { math.floor(b0 / 2 ^ shift) % 2 ^ l.bpp }, { l.bpp }
  elseif l.bpp == 16 then
    local w = l.big_endian and b0 * 256 + b1 or b1 * 256 + b0
    if l.word == 2 then return { math.floor(w / 256), w % 256 }, { 8, 8 } end
    if (l.word or 0) == 0 then return { math.floor(w / 2048), math.floor(w / 32) % 64, w % 32 }, { 5, 6, 5 } end
    return { math.floor(w / 1024) % 32, math.floor(w / 32) % 32, w % 32, math.floor(w / 32768) }, { 5, 5, 5, 1 }
  end
  local v = {}
  for k = 1, l.bpp / 8 do v[k] = picture[at + k - 1] end
  return v, { 8, 8, 8, 8 }
end
local function wrapped(v, bits)
  v = v % 2 ^ bits
  return v >= 2 ^ (bits - 1) and v - 2 ^ bits or v
end
local function busy(a, b, c, d, bits)
  local g = (math.abs(d - b) + math.abs(b - c) + math.abs(c - a)) * 2 ^ (8 - bits)
  for i, top in ipairs({ 0, 2, 5, 10, 20, 40, 80 }) do if g <= top then return i - 1 end end
  return 7
end
local previous_bits = 8
local PSEUDO = 0.05
local function model_code_length(l, windows)
  local n, b, R = #picture_bytes, l.bpp, l.stride_bits
  local counts, bits_total, covered = {}, 0, 0
  -- the code length of a symbol in a model, counted as it goes
  local function code(model, context, symbol, alphabet)
    local m = counts[model] or {}
    counts[model] = m
    local c = m[context] or { n = 0 }
    m[context] = c
    local cost = -math.log(((c[symbol] or 0) + PSEUDO) / (c.n + alphabet * PSEUDO)) / math.log(2)
    c[symbol], c.n = (c[symbol] or 0) + 1, c.n + 1
    m.bits = (m.bits or 0) + cost
  end
  local first_bits = select(2, pixel_of(l, 0))[1]
  -- the ways of the first channel and of the others in one pooled model
  local pooled_ways = { { "bytes", "bytes" }, { "direct", "bytes" }, { "direct", "direct" }, { "direct", "delta" },
                        { "value", "value" } }
  -- each symbol in its channel's model of that way, and in the pooled ones that code it that way
  local function code_way(k, way, context, symbol, bits)
    code(k .. way, context, symbol, 2 ^ bits)
    if bits == first_bits then
      for i, ways in ipairs(pooled_ways) do
        if ways[k == 1 and 1 or 2] == way then code("pool" .. i, context, symbol, 2 ^ bits) end
      end
    end
  end
  local function sample(k, v, prediction, previous, bits, context, in_bytes, bytes_context)
    local r = wrapped(v - prediction, bits)
    code_way(k, "direct", context, r % 2 ^ bits, bits)
    local delta = r
    if k == 2 or k == 3 then
      local scaled = previous * 2 ^ (bits - previous_bits)
      delta = wrapped(r - math.floor(scaled), bits)
    end
    code_way(k, "delta", context, delta % 2 ^ bits, bits)
    if in_bytes then code_way(k, "bytes", bytes_context, (v - in_bytes) % 2 ^ bits, bits)
    else code_way(k, "bytes", context, r % 2 ^ bits, bits) end
    code_way(k, "value", context, v % 2 ^ bits, bits)
    previous_bits = bits
    return r
  end
  local function median(a, b, c)
    local three = { a, b, a + b - c }
    table.sort(three)
    return three[2]
  end
  for _, w in ipairs(windows) do
    local first, last = w[1] * 8, (w[1] + w[2]) * 8
    local row = math.floor(first / R)
    while row * R < last do
      local start = row * R
      local echoed = l.frame_bytes > 0 and start >= l.frame_bytes * 8
      for x = 0, l.width - 1 do
        local bit = start + x * b
        if bit >= last or bit + b > n * 8 then break end
        if bit >= first and (start >= R or echoed) then
          local here, widths = pixel_of(l, bit)
          local previous = 0
          if echoed then
            local back = pixel_of(l, bit - l.frame_bytes * 8)
            for k = 1, #here do previous = sample(k, here[k], back[k], previous, widths[k], "above") end
          else
            local up = pixel_of(l, bit - R)
            local left, up_left = x > 0 and pixel_of(l, bit - b), x > 0 and pixel_of(l, bit - R - b)
            local up_right = x + 1 < l.width and pixel_of(l, bit - R + b) or up
            local last = #here
            for k = 1, #here do
              -- the same bytes read one channel a pixel: the previous channel is to the left
              local in_bytes, bytes_context
              local a, c
              if k > 1 and widths[k - 1] == widths[k] then a, c = here[k - 1], up[k - 1]
              elseif k == 1 and last > 1 and left and widths[last] == widths[1] then a, c = left[last], up_left[last] end
              if a then
                local d = up[k]
                if k < last and widths[k + 1] == widths[k] then d = up[k + 1]
                elseif k == last and x + 1 < l.width and widths[1] == widths[k] then d = pixel_of(l, bit - R + b)[1] end
                in_bytes, bytes_context = median(a, up[k], c), busy(a, up[k], c, d, widths[k])
              end
              if left then
                previous = sample(k, here[k], median(left[k], up[k], up_left[k]), previous, widths[k],
                                  busy(left[k], up[k], up_left[k], up_right[k], widths[k]), in_bytes, bytes_context)
              else
                previous = sample(k, here[k], up[k], previous, widths[k], "above", in_bytes, bytes_context)
              end
            end
          end
          covered = covered + b / 8
        end
      end
      -- padding after the pixels: whole pixels, then bytes, from the row above
      local bit = start + l.width * b
      while bit + b <= start + R do
        if bit >= first and bit < last and bit - R >= 0 then
          local here, widths = pixel_of(l, bit)
          local up, previous = pixel_of(l, bit - R), 0
          for k = 1, #here do previous = sample(k, here[k], up[k], previous, widths[k], "above") end
          covered = covered + b / 8
        end
        bit = bit + b
      end
      local k = 0
      while bit < start + R do
        if bit >= first and bit < last and bit - R >= 0 then
          local channels = #pixel_of(l, 0)
          sample(k % channels + 1, picture[bit / 8], picture[(bit - R) / 8], 0, 8, "above")
          covered = covered + 1
        end
        bit, k = bit + 8, k + 1
      end
      row = row + 1
    end
  end
  local function bits_of(model) return counts[model] and counts[model].bits or 0 end
  local _, widths = pixel_of(l, 0)
  local channels = #pixel_of(l, 0)
  local own, separate = {}, 0
  for k = 1, channels do
    own[k] = math.min(bits_of(k .. "direct"), bits_of(k .. "delta"), bits_of(k .. "bytes"), bits_of(k .. "value"))
    separate = separate + own[k]
  end
  bits_total = separate
  local members = 0
  for k = 1, channels do if widths[k] == first_bits then members = members + 1 end end
  if members > 1 then
    for i in ipairs(pooled_ways) do
      local pooled = bits_of("pool" .. i)
      for k = 1, channels do if widths[k] ~= first_bits then pooled = pooled + own[k] end end
      bits_total = math.min(bits_total, pooled)
    end
  end
  -- the choices: pooled or not, and each channel's of the four ways
  return bits_total + 1 + channels * 2, covered
end
-- Gives the candidates whose code length or bytes covered differ from the model.
local function code_lengths_differ(candidates)
  local places = { { 200, 900 }, { 1800, 1000 } }
  local windows = ffi.new("struct rawscan_window[2]")
  for i, p in ipairs(places) do
    local w = windows[i - 1]
    w.bytes, w.echo, w.pos, w.len = picture + p[1], nil, p[1], p[2]
    w.before, w.after = p[1], #picture_bytes - p[1] - p[2]
  end
  local records = ffi.new("struct rawscan_candidate[?]", #candidates)
  for i, l in ipairs(candidates) do
    local r = records[i - 1]
    r.bpp, r.msb_first, r.word, r.big_endian = l.bpp, l.msb_first and 1 or 0, l.word or 0, l.big_endian and 1 or 0
    r.width, r.stride_bits, r.frame_bytes = l.width, l.stride_bits, l.frame_bytes or 0
  end
  local bits, bytes = ffi.new("double[?]", #candidates), ffi.new("double[?]", #candidates)
  native.rawscan_code_lengths(windows, 2, records, #candidates, bits, bytes)
  local wrong = {}
  for i, l in ipairs(candidates) do
    l.frame_bytes = l.frame_bytes or 0
    local want, want_covered = model_code_length(l, places)
    if math.abs(bits[i - 1] - want) > 1e-6 * math.max(1, want) or bytes[i - 1] ~= want_covered then
      wrong[#wrong + 1] = string.format("%d bpp %d wide: %.3f bits for %.3f, %g bytes for %g", l.bpp, l.width,
                                        bits[i - 1], want, bytes[i - 1], want_covered)
    end
  end
  return table.concat(wrong, "; ")
end
-- Where the samples repeat: their products k apart, less their mean, summed
-- directly. Gives how many lags differ from the FFT's (added to what the
-- sums held), in sums or counts.
local function autocorrelation_differs(from, n, kmax)
  local mean = 0
  for i = from, from + n - 1 do mean = mean + picture[i] end
  mean = mean / n
  local sums, counts = ffi.new("double[?]", kmax + 1), ffi.new("double[?]", kmax + 1)
  for k = 0, kmax do sums[k], counts[k] = 1, 2 end
  native.rawscan_autocorrelation(picture + from, n, kmax, sums, counts)
  local wrong = 0
  for k = 0, kmax do
    local want = 1
    for i = from, from + n - 1 - k do want = want + (picture[i] - mean) * (picture[i + k] - mean) end
    local want_count = k < n and 2 + n - k or 2
    if math.abs(sums[k] - want) > 1e-6 * math.max(1, math.abs(want)) or counts[k] ~= want_count then
      wrong = wrong + 1
    end
  end
  return wrong
end
-- The switch that picks each comparison path for these tests.
local switched_off = os.getenv("RAWSCAN_DISABLE_CPU_FEATURES") or ""
local path_in_use = ffi.string(native.rawscan_comparison_path())
local ragged = { 0, 100, 1500, 1900, 1950, 2000, 2500, -5, 2990, 2936, 2800 }
T.run("comparisons", {
  { "the path the switch leaves", function()
    return path_in_use == "plain" or not switched_off:match("sse2"), path_in_use ~= "avx2" or not switched_off:match("avx2")
  end, {}, { true, true } },
  { "every lag, groups ending apart", profile_differs, { ragged, 64, 1001 }, { 0 } },
  { "every lag, all runs reach them all", profile_differs, { { 0, 64, 128, 640, 700, 1000, 1300, 1800 }, 64, 1003 },
    { 0 } },
  { "every lag, 32-byte runs", profile_differs, { ragged, 32, 998 }, { 0 } },
  { "listed lags, some past the end", profile_differs, { ragged, 64, 0, { 1, 7, 40, 600, 1001, 2900, 0, 3000 } },
    { 0 } },
  { "listed lags, all within reach", profile_differs, { { 0, 64, 200, 900, 1000, 1100, 1200, 1300, 1400 }, 64, 0,
    { 3, 4, 5, 1200, 1500 } }, { 0 } },
  { "listed lags, 32-byte runs", profile_differs, { ragged, 32, 0, { 1, 9, 700, 2950 } }, { 0 } },
  { "a picture's bytes between noise", stretch_edges, { 1 }, { true, true } },
  { "the same in pieces of odd sizes", stretch_edges, { 7 }, { true, true } },
  { "rows' cost, one byte a pixel", coded_bits_differ, { 1300, 1000, { 1, 8, 424, 1272 }, 1 }, { 0 } },
  { "rows' cost, 3 bytes a pixel", coded_bits_differ, { 1280, 1700, { 3, 1269, 1272, 1275 }, 3 }, { 0 } },
  { "rows' cost, 4 bytes a pixel", coded_bits_differ, { 1100, 900, { 16, 1024 }, 4 }, { 0 } },
})
T.run("code lengths", {
  { "autocorrelation, every lag of a window", autocorrelation_differs, { 100, 1500, 1499 }, { 0 } },
  { "autocorrelation, a length no power of two, lags past the end left alone", autocorrelation_differs,
    { 7, 333, 400 }, { 0 } },
  { "packed pixels, either bit order, rows ending inside a byte and padded", code_lengths_differ, { {
    { bpp = 1, width = 100, stride_bits = 100 }, { bpp = 2, width = 61, stride_bits = 122, msb_first = true },
    { bpp = 4, width = 43, stride_bits = 192 }, { bpp = 1, width = 9, stride_bits = 16, msb_first = true },
  } }, { "" } },
  { "bytes, words and padded rows", code_lengths_differ, { {
    { bpp = 8, width = 424, stride_bits = 424 * 8 }, { bpp = 8, width = 50, stride_bits = 64 * 8 },
    { bpp = 16, width = 212, stride_bits = 212 * 16 }, { bpp = 16, width = 30, stride_bits = 64 * 8, word = 1 },
    { bpp = 16, width = 100, stride_bits = 1600, word = 2, big_endian = true },
    { bpp = 24, width = 101, stride_bits = 304 * 8 }, { bpp = 32, width = 106, stride_bits = 424 * 8 },
  } }, { "" } },
  { "runs of frames, each predicted from the one before", code_lengths_differ, { {
    { bpp = 24, width = 40, stride_bits = 960, frame_bytes = 1200 },
    { bpp = 4, width = 33, stride_bits = 136, frame_bytes = 850 },
  } }, { "" } },
})
-- Every function the finder's C header declares, as the library exports it:
-- a declaration whose definition is missing or not exported would otherwise
-- fail only on the first dump whose scan reaches it. Gives whether any was
-- found and the names not exported.
local function unexported(header_path)
  local declarations = T.read(header_path):gsub("/%*.-%*/", ""):gsub("//[^\n]*", "")
  local found, missing = false, {}
  for name in declarations:gmatch("(rawscan_[%w_]+)%s*%(") do
    found = true
    if not pcall(function() return native[name] end) then missing[#missing + 1] = name end
  end
  return found, table.concat(missing, " ")
end
T.run("the native entry points", {
  { "each declared one exported", unexported, { RAWSCAN:gsub("[^/\\]+$", "") .. "rawscan_native.h" }, { true, "" } },
})

-- Contact sheets: real PNG files, one tile a layout or a segment, nothing
-- left behind when the sheet cannot be written.
local function sheet_size(options, sheet)
  os.remove(sheet)
  local status = scan(options)
  local said = dumps.rawdump(RAWDUMP, sheet, 24, 100000, SCRATCH)
  local w, h = said:match("^(%d+) (%d+)")
  return status, tonumber(w) or said, tonumber(h)
end
local function wide_and_tall(limits)
  return function(options, sheet)
    local status, w, h = sheet_size(options, sheet)
    return status, type(w) == "number" and w >= limits[1] and h >= limits[2], type(w) == "number" and w <= limits[3]
  end
end
local sheet = OUT .. "/sheet.png"
-- A sheet whose tiles were left blank holds two shades, the background and
-- the labels' ink; a picture drawn holds many.
local function sheet_shades(options, sheet)
  os.remove(sheet)
  local status = scan(options)
  local grey = OUT .. "/sheet-grey.raw"
  dumps.rawdump(RAWDUMP, sheet, 8, 100000, grey)
  local f = io.open(grey, "rb")
  local bytes = f and f:read("*a") or ""
  if f then f:close() end
  local seen, shades = {}, 0
  for i = 1, #bytes do
    local b = bytes:byte(i)
    if not seen[b] then seen[b], shades = true, shades + 1 end
  end
  return status, shades > 8
end
local words_dump = alone("sheetwords", { png = ICONS .. "places/folder.png", bpp = 16, options = { "--rgb565" } })
local unwritable = OUT .. "/no-such-folder/sheet.png"
-- A sheet that can't be written is refused before the scan, as raw2png
-- refuses its outputs: a usage error, and no file left.
local function refused_sheet()
  local status, out, err = scan({ colour, "--sheet", unwritable })
  return status, out, err:match("rawscan: can't write " .. unwritable:gsub("%p", "%%%0") .. ": ") ~= nil,
         T.exists(unwritable)
end
T.run("sheets", {
  -- Three tiles of at most 200 pixels, labels under them.
  { "three layouts side by side", wide_and_tall({ 3 * 100, 150, 3 * 260 }),
    { { colour, "--top", "3", "--sheet", sheet }, sheet }, { 0, true, true } },
  { "one tile a segment", wide_and_tall({ 5 * 100, 2 * 100, 5 * 260 }),
    { { segmented, "--segments", "--sheet", sheet }, sheet }, { 0, true, true } },
  { "unwritable sheet", refused_sheet, {}, { 2, "", true, false } },
  { "16-bit layouts drawn", sheet_shades, { { words_dump, "--bpp", "16", "--top", "1", "--sheet", sheet }, sheet },
    { 0, true } },
})

-- Bad input: one line, raw2png's statuses, never a crash.
local function noise_file(name, bytes)
  local p = OUT .. "/" .. name
  T.write(p, bytes)
  return p
end
local function answer(options)
  local status, out, err = scan(options)
  return status, out, err
end
local function none(file, size)
  return { 0, file .. ": no picture structure found in bytes 0 to " .. size .. "\n", BANNER }
end
local function bad(message) return { 2, "", BANNER .. "rawscan: " .. message .. "\n" } end
local empty = noise_file("empty.raw", "")
local random = noise_file("random.raw", dumps.noise(300000, 7))
local zeros = noise_file("zeros.raw", string.rep("\0", 200000))
local repeated = noise_file("repeated.raw", string.rep("\171", 200000))
local tiny = noise_file("tiny.raw", "0123456789")
local pattern = noise_file("pattern.raw", string.rep("\1\2\3", 50000))
local WINDOWS = package.config:sub(1, 1) == "\\"
local fifo = OUT .. "/pipe"
os.remove(fifo)
if not WINDOWS then os.execute("mkfifo " .. T.shell_word(fifo)) end
local missing = OUT .. "/missing.raw"
T.run("bad input", {
  { "empty file", answer, { { empty } }, none(empty, 0) },
  { "random bytes", answer, { { random } }, none(random, 300000) },
  { "random bytes, segments", answer, { { random, "--segments" } }, none(random, 300000) },
  { "all zeros", answer, { { zeros, "--segments" } }, none(zeros, 200000) },
  { "one byte repeated", answer, { { repeated } }, none(repeated, 200000) },
  { "smaller than a row", answer, { { tiny } }, none(tiny, 10) },
  { "a folder", answer, { { OUT } }, bad("can't scan " .. OUT .. ": it is a folder") },
  -- Opening a named pipe with no writer would wait for ever: refused first.
  { "a named pipe", WINDOWS and function() return "none on Windows" end or answer, { { fifo } },
    WINDOWS and { "none on Windows" } or
    bad("can't scan " .. fifo .. ": it is a named pipe; give its bytes on standard input instead (rawscan - < " ..
        T.shell_word(fifo) .. ")") },
  { "a device", answer, { { "/dev/zero" } },
    bad("can't scan /dev/zero: it is a device; give its bytes on standard input instead (rawscan - < /dev/zero)") },
  { "a missing file", answer, { { missing } },
    bad("can't scan " .. missing .. ": " .. (WINDOWS and "File not found" or "No such file or directory")) },
  { "offset past the end", answer, { { tiny, "--offset", "11" } },
    bad("offset 11 is past the end of " .. tiny .. " (10 bytes)") },
  { "depth 3", answer, { { tiny, "--bpp", "3" } },
    bad("--bpp takes depths among 1, 2, 4, 8, 16, 24 and 32, not 3 (see --help)") },
  { "top 0", answer, { { tiny, "--top", "0" } }, bad("--top needs a whole number from 1, not 0 (see --help)") },
  { "offset=value past the end, in hex", answer, { { tiny, "--offset=0xb" } },
    bad("offset 11 is past the end of " .. tiny .. " (10 bytes)") },
  { "top with no value", answer, { { tiny, "--top" } }, bad("--top needs a value: a whole number from 1 (see --help)") },
  { "a flag given a value", answer, { { tiny, "--segments=1" } }, bad("--segments takes no value (see --help)") },
  { "unknown option", answer, { { tiny, "--width", "3" } }, bad("unknown option --width (see --help)") },
  { "no dump", answer, { {} }, bad("needs one DUMP (see --help)") },
  { "two dumps", answer, { { tiny, empty } }, bad("takes one DUMP and was given 2: " .. tiny .. ", " .. empty ..
                                                  " (see --help)") },
  { "many dumps, the first three named", answer, { { tiny, empty, zeros, random } },
    bad("takes one DUMP and was given 4: " .. tiny .. ", " .. empty .. ", " .. zeros .. ", ... (see --help)") },
})

-- The switch that turns comparison paths off names known features only.
local function switched(features)
  if WINDOWS then return "no env on Windows" end
  return T.exec({ "env", "RAWSCAN_DISABLE_CPU_FEATURES=" .. features, TESMO, RAWSCAN, pattern, "--top", "1" })
end
local UNKNOWN_FEATURE = 'RAWSCAN_DISABLE_CPU_FEATURES names "%s": the features it knows are sse2 and avx2'
T.run("the comparisons' switch", {
  { "an unknown feature", switched, { "bogus" },
    WINDOWS and { "no env on Windows" } or bad(UNKNOWN_FEATURE:format("bogus")) },
  { "an unknown one among known ones", switched, { "avx2,SSE2" },
    WINDOWS and { "no env on Windows" } or bad(UNKNOWN_FEATURE:format("SSE2")) },
  { "known ones and empty words", function() return (switched(",avx2,,sse2,")) end, {},
    { WINDOWS and "no env on Windows" or 0 } },
})

-- The sheet never harms the user's files: the dump under another name or
-- through a link is refused, a folder is refused and left as it is, a link
-- is written through (the file it names gets the sheet), and a name at the
-- system's limit of 255 bytes still takes its temporary file. (Links and the
-- shell's file commands: not on Windows, where raw2png's suites test the writer.)
if not WINDOWS then
  local harms = OUT .. "/harms"
  os.execute("rm -rf " .. T.shell_word(harms) .. " && mkdir -p " .. T.shell_word(harms .. "/empty"))
  local dump_copy = harms .. "/dump.raw"
  T.write(dump_copy, T.read(colour))
  os.execute("ln -s dump.raw " .. T.shell_word(harms .. "/dump-link.raw") .. " && ln -s sheet-target.png " ..
             T.shell_word(harms .. "/sheet-link.png"))
  local long_name = harms .. "/" .. string.rep("s", 251) .. ".png"
  local function sheet_harm(sheet)
    local status, _, err = scan({ dump_copy, "--top", "1", "--sheet", sheet })
    return status, (err:gsub("^" .. BANNER:gsub("%p", "%%%0"), "")), T.read(dump_copy) == T.read(colour)
  end
  local function written_through()
    local status = scan({ dump_copy, "--top", "1", "--sheet", harms .. "/sheet-link.png" })
    local target = harms .. "/sheet-target.png"
    local link = io.popen("readlink " .. T.shell_word(harms .. "/sheet-link.png")):read("*l")
    return status, T.exists(target) and T.read(target):sub(2, 4), link
  end
  local function long_sheet()
    local status = scan({ dump_copy, "--top", "1", "--sheet", long_name })
    local leftover = io.popen("ls " .. T.shell_word(harms) .. " | grep -c part"):read("*l")
    return status, T.exists(long_name) and T.read(long_name):sub(2, 4), leftover
  end
  T.run("sheets and the user's files", {
    { "the dump by another name", sheet_harm, { harms .. "/./dump.raw" },
      { 2, "rawscan: the output " .. harms .. "/./dump.raw is the input " .. dump_copy .. "\n", true } },
    { "a link to the dump", sheet_harm, { harms .. "/dump-link.raw" },
      { 2, "rawscan: the output " .. harms .. "/dump-link.raw is the input " .. dump_copy .. "\n", true } },
    { "an empty folder", function()
      local status, err = sheet_harm(harms .. "/empty")
      return status, err, io.popen("test -d " .. T.shell_word(harms .. "/empty") .. " && echo kept"):read("*l")
    end, {}, { 2, "rawscan: can't write " .. harms .. "/empty: it is a folder\n", "kept" } },
    { "a symbolic link", written_through, {}, { 0, "PNG", "sheet-target.png" } },
    { "a 255-byte name", long_sheet, {}, { 0, "PNG", "0" } },
  })
end
-- Standard input: scanned as the same bytes in a file are, and named so.
local function from_stdin(file, options)
  local _, said = T.exec({ TESMO, RAWSCAN, "-", unpack(options) }, file)
  local _, direct = scan({ file, unpack(options) })
  -- The same layouts, each command reading standard input.
  local file_word = T.shell_word(file):gsub("%p", "%%%0")
  direct = direct:gsub("^[^:\n]+:", "standard input:"):gsub("raw2png " .. file_word .. " %S+", "raw2png - X")
  return (said:gsub("raw2png %- %S+", "raw2png - X")), direct
end
local stdin_said, file_said = from_stdin(colour, { "--top", "2" })
local help_status, help = scan({ "--help" })
T.run("command line", {
  { "standard input as the dump", function() return stdin_said end, {}, { file_said } },
  { "standard input, no picture", function() return (from_stdin(random, {})) end, {},
    { "standard input: no picture structure found in bytes 0 to 300000\n" } },
  { "--help names the command", function() return help_status, help:match("^Usage: (%S+)") end, {}, { 0, "rawscan" } },
})

-- A repeating pattern is structure, but not of a picture's rows: whatever
-- is listed, the run ends normally.
T.run("patterns", { { "three bytes over and over", function() return (scan({ pattern })) end, {}, { 0 } } })

T.finish()
