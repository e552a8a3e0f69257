-- SPDX-License-Identifier: MIT
-- The evaluation set's real files: files from Debian packages (and a few
-- written by Debian's own tools) whose headers say where their pixels lie
-- and how they are laid out. Each file is { path, name, kind, offset, length,
-- truth = { bpp, width, height, stride, padded }, want = { msb_first,
-- format, big_endian }, half }: the pixel region [offset, offset + length)
-- and its layout, read by the small parsers below from each format's own
-- published layout. Every kind is taken by the rule of the pictures (the
-- files of a folder in name order, evenly spaced) and put in a half by the
-- same hash of its name.

local eval = require "eval_set"

local F = {}

-- The packages the files come from, and the tools that write the rest.
F.PACKAGES = { "console-setup-linux", "xfonts-base", "freedink-data", "nsis-common", "tuxpaint-data",
               "dmz-cursor-theme", "xcursor-themes", "adwaita-icon-theme", "freedoom", "openarena-data", "unzip",
               "libtiff-tools", "desktop-base", "mate-backgrounds", "xvfb", "x11-apps", "netpbm", "gdb",
               "g++", "libstb-dev" }

local U = "/usr/share/"

local sh, lines, files_of, evenly, command = eval.sh, eval.lines, eval.files_of, eval.evenly, eval.command

local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local data = f:read("*a")
  f:close()
  return data
end

local function write(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

-- Little- and big-endian unsigned integers of n bytes at a 0-based offset.
local function le(s, at, n)
  local v = 0
  for i = n, 1, -1 do v = v * 256 + (s:byte(at + i) or 0) end
  return v
end
local function be(s, at, n)
  local v = 0
  for i = 1, n do v = v * 256 + (s:byte(at + i) or 0) end
  return v
end
local function signed32(v) return v >= 2147483648 and v - 4294967296 or v end

-- The truth of rows of width pixels at bpp, each stride bytes from the next
-- (nil: packed rows that run on), and the options raw2png names.
local function layout(bpp, width, height, stride, want)
  local natural = width * bpp / 8
  stride = stride or natural
  return { bpp = bpp, width = width, height = height, stride = stride, padded = stride ~= natural or nil },
         want or {}
end

local function region(path, name, kind, offset, length, truth, want)
  return { path = path, name = name, kind = kind, offset = offset, length = length, truth = truth, want = want }
end

-- A file's bytes after gzip, kept in out's folder.
local function gunzipped(path, out)
  local target = out .. "/" .. path:match("([^/]+)%.gz$")
  if os.execute(command("gzip -dc %s > %s", path, target)) ~= 0 then return nil end
  return target
end

-- PSF 1 and 2 console fonts: the glyphs one below the other, MSB first.
local function psf(path, data, name)
  local width, height, glyphs, at
  if data:byte(1) == 0x36 and data:byte(2) == 0x04 then
    width, height, at = 8, data:byte(4), 4
    glyphs = data:byte(3) % 2 == 1 and 512 or 256
  elseif data:sub(1, 4) == "\114\181\74\134" then
    at, glyphs, height, width = le(data, 8, 4), le(data, 16, 4), le(data, 24, 4), le(data, 28, 4)
  else
    return nil
  end
  local row = math.ceil(width / 8)
  local truth, want = layout(1, width, glyphs * height, row, { msb_first = true })
  return region(path, name, "console font (PSF)", at, glyphs * height * row, truth, want)
end

-- PCF bitmap fonts whose glyphs all fill one cell: the glyphs one below the
-- other, each row padded to the font's glyph pad.
local PCF_METRICS, PCF_BITMAPS = 4, 8
local function pcf(path, data, name)
  if data:sub(1, 4) ~= "\1fcp" then return nil end
  local tables = {}
  for i = 0, le(data, 4, 4) - 1 do
    local at = 8 + 16 * i
    tables[le(data, at, 4)] = { offset = le(data, at + 12, 4) }
  end
  local metrics, bitmaps = tables[PCF_METRICS], tables[PCF_BITMAPS]
  if not metrics or not bitmaps then return nil end
  -- Each table's own format word; bit 2 says big-endian words, bit 3 MSB-first bits.
  local function int(format, at, n)
    return bit.band(format, 4) ~= 0 and be(data, at, n) or le(data, at, n)
  end
  local mformat = le(data, metrics.offset, 4)
  local width, height
  local compressed = bit.band(mformat, 0x100) ~= 0
  local count = compressed and int(mformat, metrics.offset + 4, 2) or int(mformat, metrics.offset + 4, 4)
  for i = 0, count - 1 do
    local lsb, rsb, ascent, descent
    if compressed then
      local at = metrics.offset + 6 + 5 * i
      lsb, rsb = data:byte(at + 1) - 0x80, data:byte(at + 2) - 0x80
      ascent, descent = data:byte(at + 4) - 0x80, data:byte(at + 5) - 0x80
    else
      local at = metrics.offset + 8 + 12 * i
      local function s16(o) local v = int(mformat, at + o, 2); return v >= 32768 and v - 65536 or v end
      lsb, rsb, ascent, descent = s16(0), s16(2), s16(6), s16(8)
    end
    if width and (width ~= rsb - lsb or height ~= ascent + descent) then return nil end
    width, height = rsb - lsb, ascent + descent
  end
  if not width then return nil end
  local bformat = le(data, bitmaps.offset, 4)
  local glyphs = int(bformat, bitmaps.offset + 4, 4)
  local pad = 2 ^ bit.band(bformat, 3)
  local unit = 2 ^ bit.rshift(bit.band(bformat, 0x30), 4)
  local msb_bytes, msb_bits = bit.band(bformat, 4) ~= 0, bit.band(bformat, 8) ~= 0
  -- Units of more than a byte in the other byte order reverse a row's bytes.
  if width < 1 or height < 1 or (unit > 1 and msb_bytes ~= msb_bits) then return nil end
  local sizes = bitmaps.offset + 8 + 4 * glyphs
  local size = int(bformat, sizes + 4 * bit.band(bformat, 3), 4)
  local stride = math.ceil(math.ceil(width / 8) / pad) * pad
  if size ~= glyphs * height * stride then return nil end
  local truth, want = layout(1, width, glyphs * height, stride, { msb_first = msb_bits })
  return region(path, name, "X bitmap font (PCF)", sizes + 16, size, truth, want)
end

-- A device-independent bitmap's header at `at` (BMP after its file header,
-- ICO entries): its layout and the offset of its pixels in the file.
-- Uncompressed rows only, padded to 4 bytes; the ICO's height counts its mask.
local function dib(data, at, icon)
  local size = le(data, at, 4)
  local width, height, bpp, compression, used
  if size == 12 then
    width, height, bpp, compression, used = le(data, at + 4, 2), le(data, at + 6, 2), le(data, at + 10, 2), 0, 0
  elseif size >= 40 then
    width, height = signed32(le(data, at + 4, 4)), signed32(le(data, at + 8, 4))
    bpp, compression, used = le(data, at + 14, 2), le(data, at + 16, 4), le(data, at + 32, 4)
  else
    return nil
  end
  local top_down = height < 0
  height = math.abs(height)
  if icon then height = height / 2 end
  if compression ~= 0 and compression ~= 3 then return nil end
  local want, masks = {}, (size == 40 and compression == 3) and 12 or 0
  if bpp < 8 then want.msb_first = true end
  if bpp == 16 then
    local red = compression == 3 and le(data, at + 40, 4) or 0x7C00
    want.format = ({ [0xF800] = "rgb565", [0x7C00] = "rgb555" })[red]
    if not want.format then return nil end
  end
  if not ({ [1] = true, [2] = true, [4] = true, [8] = true, [16] = true, [24] = true, [32] = true })[bpp] then
    return nil
  end
  local colours = used > 0 and used or (bpp <= 8 and 2 ^ bpp or 0)
  local stride = math.floor((width * bpp + 31) / 32) * 4
  local truth
  truth, want = layout(bpp, width, height, stride, want)
  local entry = size == 12 and 3 or 4
  return truth, want, at + size + masks + colours * entry,
         { top_down = top_down, palette = bpp <= 8 and at + size + masks or nil, entry = entry }
end

local function bmp(path, data, name)
  if data:sub(1, 2) ~= "BM" then return nil end
  local truth, want, _, order = dib(data, 14)
  if not truth then return nil end
  local offset = le(data, 10, 4)
  local file = region(path, name, "bitmap (BMP)", offset, truth.stride * truth.height, truth, want)
  file.order = order
  return file
end

-- ICO and CUR: the largest bitmap entry (PNG entries are compressed).
local function ico(path, data, name)
  if le(data, 0, 2) ~= 0 or (le(data, 2, 2) ~= 1 and le(data, 2, 2) ~= 2) then return nil end
  local best
  for i = 0, le(data, 4, 2) - 1 do
    local at = le(data, 6 + 16 * i + 12, 4)
    if data:sub(at + 1, at + 4) ~= "\137PNG" then
      local truth, want, offset = dib(data, at, true)
      if truth and (not best or truth.width * truth.height * truth.bpp >
                    best.truth.width * best.truth.height * best.truth.bpp) then
        best = region(path, name, "icon (ICO)", offset, truth.stride * truth.height, truth, want)
      end
    end
  end
  return best
end

-- Xcursor: the largest image, 32-bit ARGB after its 36-byte chunk header.
local function xcursor(path, data, name)
  if data:sub(1, 4) ~= "Xcur" then return nil end
  local best
  for i = 0, le(data, 12, 4) - 1 do
    local entry = le(data, 4, 4) + 12 * i
    local at = le(data, entry + 8, 4)
    if le(data, entry, 4) == 0xFFFD0002 then
      local width, height = le(data, at + 16, 4), le(data, at + 20, 4)
      if not best or width * height > best.truth.width * best.truth.height then
        local truth, want = layout(32, width, height)
        best = region(path, name, "cursor (Xcursor)", at + le(data, at, 4), 4 * width * height, truth, want)
      end
    end
  end
  return best
end

-- TGA: uncompressed colour-mapped, true-colour or grey pixels after the
-- 18-byte header, the image id and the colour map.
local function tga(path, data, name)
  local kind, bpp = data:byte(3), data:byte(17)
  if not (kind == 1 or kind == 2 or kind == 3) or data:byte(2) > 1 then return nil end
  local map = data:byte(2) == 1 and le(data, 5, 2) * math.ceil(data:byte(8) / 8) or 0
  local width, height = le(data, 12, 2), le(data, 14, 2)
  if bpp == 15 then bpp = 16 end
  if not ({ [8] = true, [16] = true, [24] = true, [32] = true })[bpp] or width == 0 or height == 0 then return nil end
  local offset = 18 + data:byte(1) + map
  local length = width * height * bpp / 8
  if offset + length > #data then return nil end
  local truth, want = layout(bpp, width, height, nil, bpp == 16 and { format = "rgb555" } or nil)
  local file = region(path, name, "game picture (TGA)", offset, length, truth, want)
  if kind == 2 and bpp >= 24 then file.order = { top_down = bit.band(data:byte(18), 0x20) ~= 0 } end
  return file
end

-- TIFF: one image, uncompressed, samples interleaved, strips one after the other.
local function tiff(path, data, name)
  local order = data:sub(1, 2)
  if order ~= "II" and order ~= "MM" then return nil end
  local function int(at, n) return order == "II" and le(data, at, n) or be(data, at, n) end
  local ifd = int(4, 4)
  local tags = {}
  for i = 0, int(ifd, 2) - 1 do
    local at = ifd + 2 + 12 * i
    local type, count = int(at + 2, 2), int(at + 4, 4)
    local size = ({ [3] = 2, [4] = 4 })[type] or 1
    local values, place = {}, size * count > 4 and int(at + 8, 4) or at + 8
    for k = 0, count - 1 do values[#values + 1] = int(place + k * size, size) end
    tags[int(at, 2)] = values
  end
  local function tag(t, default) return tags[t] and tags[t][1] or default end
  local width, height, samples = tag(256), tag(257), tag(277, 1)
  local bits = tag(258, 1)
  if not width or tag(259, 1) ~= 1 or tag(284, 1) ~= 1 or not tags[273] then return nil end
  local offsets, counts = tags[273], tags[279] or {}
  for i = 2, #offsets do
    if offsets[i] ~= offsets[i - 1] + (counts[i - 1] or -1) then return nil end
  end
  local bpp = bits * samples
  if not ({ [1] = true, [2] = true, [4] = true, [8] = true, [24] = true, [32] = true })[bpp] then return nil end
  local stride = math.ceil(width * bpp / 8)
  local truth, want = layout(bpp, width, height, stride, bpp < 8 and { msb_first = tag(266, 1) ~= 2 } or nil)
  return region(path, name, "uncompressed TIFF", offsets[1], stride * height, truth, want)
end

-- A Doom WAD's flats: 64 x 64 bytes each, the longest run of them that lie
-- one after the other in the file.
local function wad(path, name)
  local f = assert(io.open(path, "rb"))
  local head = f:read(12)
  if not head or (head:sub(1, 4) ~= "IWAD" and head:sub(1, 4) ~= "PWAD") then f:close(); return nil end
  f:seek("set", le(head, 8, 4))
  local directory = f:read(16 * le(head, 4, 4))
  f:close()
  local inside, run, best_run = false, nil, nil
  for at = 0, #directory - 16, 16 do
    local lump = directory:sub(at + 9, at + 16):gsub("%z.*", "")
    local offset, size = le(directory, at, 4), le(directory, at + 4, 4)
    if lump == "F_START" or lump == "FF_START" then inside = true
    elseif lump == "F_END" or lump == "FF_END" then inside = false
    elseif inside and size == 4096 then
      if run and offset == run.offset + run.length then run.length = run.length + 4096
      else run = { offset = offset, length = 4096 } end
      if not best_run or run.length > best_run.length then best_run = { offset = run.offset, length = run.length } end
    end
  end
  if not best_run then return nil end
  local truth, want = layout(8, 64, best_run.length / 64)
  return region(path, name, "game data (WAD flats)", best_run.offset, best_run.length, truth, want)
end

-- XWD: the header's 32-bit fields (big-endian as xwd writes them), the
-- colour map, then the rows of bytes_per_line.
local function xwd(path, data, name)
  local function field(i) return be(data, 4 * i, 4) end
  if field(1) ~= 7 or field(2) ~= 2 then return nil end
  local bpp, width, height, stride = field(11), field(4), field(5), field(12)
  local want = {}
  if bpp == 16 then
    want.format = ({ [0xF800] = "rgb565", [0x7C00] = "rgb555" })[field(14)]
    want.big_endian = field(7) == 1 or nil
  end
  local truth = layout(bpp, width, height, stride, want)
  return region(path, name, "framebuffer (XWD)", field(0) + 12 * field(19), stride * height, truth, want)
end

-- An ELF core's file offset of a virtual address: the loaded segment that holds it.
local function core_offset(data, address)
  if data:sub(1, 4) ~= "\127ELF" or data:byte(5) ~= 2 then return nil end
  local phoff, size, count = le(data, 32, 8), le(data, 54, 2), le(data, 56, 2)
  for i = 0, count - 1 do
    local at = phoff + i * size
    local vaddr, filesz = le(data, at + 16, 8), le(data, at + 32, 8)
    if le(data, at, 4) == 1 and address >= vaddr and address < vaddr + filesz then
      return le(data, at + 8, 8) + address - vaddr
    end
  end
end

local PARSERS = { psf = psf, pcf = pcf, bmp = bmp, ico = ico, xcursor = xcursor, tga = tga, tiff = tiff, xwd = xwd }

-- { kind's parser, folder, file name pattern, how many }: files read as they are
-- (gzipped fonts unpacked first).
F.GROUPS = {
  { "psf", U .. "consolefonts", "*.psf.gz", 8 },
  { "pcf", U .. "fonts/X11/misc", "*.pcf.gz", 5 },
  { "bmp", U .. "games/dink/dink", "*.bmp", 4 },
  { "bmp", U .. "nsis/Contrib/Graphics", "*.bmp", 8 },
  { "ico", U .. "nsis/Contrib/Graphics/Icons", "*.ico", 4 },
  { "ico", U .. "tuxpaint/images", "*.ico", 2 },
  { "xcursor", U .. "icons/DMZ-White/cursors", "*", 2 },
  { "xcursor", U .. "icons/redglass/cursors", "*", 2 },
  { "xcursor", U .. "icons/Adwaita/cursors", "*", 2 },
}

-- The files of a group that parse, evenly spaced among them (links to one
-- file, as cursor themes have, counted once).
-- The n of the files parsed, evenly spaced; the files unpacked for the rest removed.
local function keep_evenly(parsed, unpacked, n)
  local chosen, kept = evenly(parsed, n), {}
  for _, file in ipairs(chosen) do kept[file.path] = true end
  for _, path in ipairs(unpacked) do
    if not kept[path] then os.remove(path) end
  end
  return chosen
end

local function group_files(g, out)
  local parsed, unpacked, seen = {}, {}, {}
  for _, path in ipairs(files_of(g[2], g[3])) do
    local real = sh(command("readlink -f %s", path)):gsub("\n", "")
    if not seen[real] then
      seen[real] = true
      local file = path:match("%.gz$") and gunzipped(path, out) or path
      if file ~= path then unpacked[#unpacked + 1] = file end
      local data = file and read(file)
      local found = data and PARSERS[g[1]](file, data, path)
      if found then parsed[#parsed + 1] = found end
    end
  end
  return keep_evenly(parsed, unpacked, g[4])
end

-- Uncompressed TGA pictures of OpenArena, members of its packages unpacked:
-- { package file, how many }.
F.OPENARENA = { { U .. "games/openarena/baseoa/pak4-textures.pk3", 5 }, { U .. "games/openarena/baseoa/pak0.pk3", 4 } }
local function openarena_pictures(pk3, n, out)
  local found, unpacked = {}, {}
  for _, member in ipairs(lines(command("unzip -Z1 %s 2>/dev/null | grep -i '\\.tga$' | LC_ALL=C sort", pk3))) do
    local target = out .. "/oa-" .. pk3:match("([^/]+)%.pk3$") .. "-" .. member:gsub("[^%w%.%-]", "_")
    if not read(target) then os.execute(command("unzip -p %s %s > %s", pk3, member, target)) end
    unpacked[#unpacked + 1] = target
    local data = read(target)
    local file = data and tga(target, data, pk3 .. ":" .. member)
    if file then found[#found + 1] = file end
  end
  return keep_evenly(found, unpacked, n)
end

local function doom_flats()
  local found = {}
  for _, path in ipairs(files_of(U .. "games/doom", "*.wad")) do found[#found + 1] = wad(path, path) end
  return found
end

-- Pictures of the set at 24 bpp, written as PPM (P6), PGM (P5) or PBM (P4) by
-- rawdump's bytes, for the tools that read netpbm files.
local function netpbm_file(rawdump, picture, bpp, out)
  local raw = out .. "/netpbm.raw"
  local options = bpp == 1 and " --msb-first --align 1" or ""
  local said = sh(command("%s %s %s 1024 %s --max-rows 768", rawdump, picture, bpp, raw) .. options)
  local width, height = said:match("^(%d+) (%d+)")
  if not width then return nil end
  local pixels = read(raw)
  if bpp == 1 then
    -- PBM's 1 is black: the grey's bits inverted.
    pixels = pixels:gsub(".", function(c) return string.char(255 - c:byte()) end)
  end
  local magic = ({ [1] = "P4", [8] = "P5", [24] = "P6" })[bpp]
  local path = out .. "/" .. picture:match("([^/]+)%.%w+$") .. "-" .. bpp .. ".pnm"
  write(path, string.format("%s\n%s %s\n%s", magic, width, height, bpp == 1 and "" or "255\n") .. pixels)
  return path
end

-- Uncompressed TIFFs written by libtiff's ppm2tiff from pictures of the set.
local TIFF_PICTURES = { { U .. "backgrounds/mate/nature/Aqua.jpg", 24 },
                        { U .. "desktop-base/homeworld-theme/grub/grub-4x3.png", 8 },
                        { U .. "desktop-base/emerald-theme/grub/grub-4x3.png", 1 } }
local function tiffs(rawdump, out)
  local found = {}
  for _, p in ipairs(TIFF_PICTURES) do
    local pnm = netpbm_file(rawdump, p[1], p[2], out)
    local target = pnm and pnm:gsub("%.pnm$", ".tif")
    if target and os.execute(command("ppm2tiff -c none -r 64 %s %s 2>/dev/null", pnm, target)) == 0 then
      local data = read(target)
      found[#found + 1] = data and tiff(target, data, "ppm2tiff:" .. p[1] .. ":" .. p[2])
    end
  end
  return found
end

-- Framebuffers of a virtual X server at three depths, a picture shown by xwud
-- and a few clients that draw the same on every run (no clock): the root
-- window and one client's window, by xwd.
local XWD_SCREENS = { "800x600x24", "640x480x16", "640x480x8" }
local function framebuffers(rawdump, out)
  local shown = netpbm_file(rawdump, U .. "backgrounds/mate/nature/Storm.jpg", 24, out)
  local found = {}
  if not shown then return found end
  local xwd_in = out .. "/shown.xwd"
  os.execute(command("pnmscale -width 400 %s 2>/dev/null | pnmtoxwd > %s 2>/dev/null", shown, xwd_in))
  local script = [[
set -u
out=$1; screen=$2; shown=$3; tag=$4
exec 3>"$out/display-$tag"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp >/dev/null 2>&1 &
server=$!
exec 3>&-
for _ in $(seq 50); do [ -s "$out/display-$tag" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$out/display-$tag")
xwud -vis default -in "$shown" -geometry +10+10 >/dev/null 2>&1 & a=$!
xlogo -geometry 150x150+440+20 >/dev/null 2>&1 & b=$!
xeyes -geometry 150x150+440+200 >/dev/null 2>&1 & c=$!
xcalc -geometry +120+300 >/dev/null 2>&1 & d=$!
sleep 2
xwd -root -silent -out "$out/root-$tag.xwd"
xwd -silent -name Calculator -out "$out/xcalc-$tag.xwd"
kill $a $b $c $d $server 2>/dev/null
wait 2>/dev/null
exit 0
]]
  local script_path = out .. "/framebuffers.sh"
  write(script_path, script)
  for _, screen in ipairs(XWD_SCREENS) do
    local tag = screen:gsub("x", "-")
    os.execute(command("sh %s %s %s %s %s", script_path, out, screen, xwd_in, tag))
    for _, window in ipairs({ "root", "xcalc" }) do
      local path = out .. "/" .. window .. "-" .. tag .. ".xwd"
      local data = read(path)
      found[#found + 1] = data and xwd(path, data, "xvfb:" .. screen .. ":" .. window)
    end
  end
  return found
end

-- Core dumps by gdb's gcore of a small program holding a decoded picture,
-- run with no environment (a core holds it: no variable of the caller's is
-- written out) and no randomized layout, so cores of two runs rank alike.
local CORE_PICTURES = { { U .. "backgrounds/mate/nature/Wood.jpg", 3 },
                        { U .. "icons/mate/256x256/apps/accessories-calculator.png", 4 },
                        { U .. "backgrounds/mate/nature/Dune.jpg", 1 } }
local function cores(here, out)
  local found = {}
  -- The process's file names are in its core: it runs from a folder whose
  -- name has the same length on every run, whatever the output folder.
  local folder = sh("mktemp -d /tmp/rawscan-holder.XXXXXX"):gsub("\n", "")
  if folder == "" then return found end
  if os.execute(command("c++ -O1 -o %s/picture-holder %s -I/usr/include/stb 2>/dev/null", folder,
                        here .. "/picture_holder.cc")) == 0 then
    for i, p in ipairs(CORE_PICTURES) do
      local info, dump = out .. "/holder-" .. i .. ".txt", out .. "/core-" .. i
      -- A core holds its process's ids and stack, new on every run: one made is kept.
      local kept = (read(info) or ""):match("^%d") and io.open(dump, "rb")
      if kept then kept:close() end
      if not kept then os.execute(command([[
cd %s || exit 1; ln -sf %s picture-%s
env -i setarch -R ./picture-holder picture-%s %s > holder.txt & pid=$!
for _ in $(seq 50); do [ -s holder.txt ] && break; sleep 0.1; done
gcore -o core $pid >/dev/null 2>&1; kill $pid; wait $pid 2>/dev/null
mv core.$pid %s; mv holder.txt %s; exit 0]], folder, p[1], i, i, p[2], dump, info)) end
      local address, width, height, channels = (read(info) or ""):match("^(%d+) (%d+) (%d+) (%d+)")
      local f = address and io.open(dump, "rb")
      local offset = f and core_offset(f:read(65536), tonumber(address))
      if f then f:close() end
      if offset then
        local truth, want = layout(8 * tonumber(channels), tonumber(width), tonumber(height))
        found[#found + 1] = region(dump, "gcore:" .. p[1] .. ":" .. p[2], "core dump", offset,
                                   truth.stride * truth.height, truth, want)
      end
    end
  end
  os.execute(command("rm -rf %s", folder))
  return found
end

-- The red, green and blue of pixel x of a region's row y, bottom-up rows
-- and blue-first colours (BMP, TGA) read by the file's own order and colour map.
local function pixel_rgb(data, file, x, y)
  local t, order = file.truth, file.order
  local row = file.offset + (order.top_down and y or t.height - 1 - y) * t.stride
  local at
  if t.bpp >= 24 then
    at = row + x * t.bpp / 8
  else
    local byte = data:byte(row + math.floor(x * t.bpp / 8) + 1)
    local shift = 8 - t.bpp - (x * t.bpp) % 8
    at = order.palette + order.entry * bit.band(bit.rshift(byte, shift), 2 ^ t.bpp - 1)
  end
  return data:byte(at + 3), data:byte(at + 2), data:byte(at + 1)
end

-- Whether a region's pixels, read by its truth, are the ones stb_image decodes
-- from the file (through rawdump): the parsers checked by another reader.
local function as_stb_reads(file, rawdump, out)
  local said = sh(command("%s %s 24 100000 %s", rawdump, file.path, out .. "/stb.raw"))
  local width, height = said:match("^(%d+) (%d+)")
  local t = file.truth
  if tonumber(width) ~= t.width or tonumber(height) ~= t.height then return false end
  local data, decoded = read(file.path), read(out .. "/stb.raw")
  for y = 0, t.height - 1 do
    for x = 0, t.width - 1 do
      local r, g, b = pixel_rgb(data, file, x, y)
      local at = 3 * (y * t.width + x)
      if r ~= decoded:byte(at + 1) or g ~= decoded:byte(at + 2) or b ~= decoded:byte(at + 3) then return false end
    end
  end
  return true
end

-- Every real file of the set, made where it is written by a tool; out a
-- folder for the unpacked and written files.
function F.files(here, rawdump, out)
  os.execute(command("mkdir -p %s", out))
  local list = {}
  local function add(found)
    for _, file in ipairs(found) do
      local size = tonumber(sh(command("stat -c %%s %s", file.path)))
      assert(file.offset >= 0 and file.offset + file.length <= size and file.length >= file.truth.stride,
             "the pixels read from " .. file.name .. "'s header lie outside it")
      assert(not file.order or as_stb_reads(file, rawdump, out),
             "the pixels read from " .. file.name .. "'s header are not the ones stb_image decodes")
      file.half = eval.half(file.name)
      list[#list + 1] = file
    end
  end
  for _, g in ipairs(F.GROUPS) do add(group_files(g, out)) end
  for _, pk3 in ipairs(F.OPENARENA) do add(openarena_pictures(pk3[1], pk3[2], out)) end
  add(doom_flats())
  add(tiffs(rawdump, out))
  add(framebuffers(rawdump, out))
  add(cores(here, out))
  return list
end

return F
