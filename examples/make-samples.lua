-- SPDX-License-Identifier: MIT
-- Writes the bundled raw samples, a dump of four of them for rawscan, their
-- list and their README into a folder (default: samples/ beside this script).
--   build/native/bin/tesmo --no-plugin examples/make-samples.lua [FOLDER]
-- Every sample holds the same 96 x 64 picture (a gradient with a black frame,
-- a yellow disc at the top left and a blue letter F at the right; the narrow
-- ones its left 93 columns), so any decoding mistake in orientation or colour
-- shows at a glance.

local folder = arg and arg[1] or ((arg and arg[0] or ""):match("^(.*)[/\\]") or ".") .. "/samples"
local W, H = 96, 64

local floor = math.floor

local function inside_f(x, y)
  return (x >= 60 and x <= 67 and y >= 12 and y <= 52)
      or (x >= 60 and x <= 84 and y >= 12 and y <= 19)
      or (x >= 60 and x <= 78 and y >= 29 and y <= 35)
end

-- The picture's colour at column x, row y (row 0 at the top).
local function picture(x, y)
  if x == 0 or y == 0 or x == W - 1 or y == H - 1 then return 0, 0, 0 end
  if (x - 26) ^ 2 + (y - 22) ^ 2 <= 14 ^ 2 then return 255, 230, 40 end
  if inside_f(x, y) then return 20, 30, 120 end
  return floor(x * 255 / (W - 1)), floor(y * 255 / (H - 1)), 96
end

-- A small picture for a run of frames: a disc moving right, frame k marked
-- by k + 1 white squares along the top.
local FW, FH, FRAMES = 48, 32, 4
local function frame_picture(k)
  return function(x, y)
    if y >= 2 and y <= 4 and x % 6 >= 2 and x % 6 <= 4 and floor(x / 6) <= k then
      return 255, 255, 255
    end
    if (x - (8 + 10 * k)) ^ 2 + (y - 18) ^ 2 <= 6 ^ 2 then return 230, 40, 40 end
    return 40, floor(y * 255 / (FH - 1)), floor(x * 255 / (FW - 1))
  end
end

local function grey(r, g, b)
  return floor((r * 77 + g * 150 + b * 29) / 256)
end

-- 4 x 4 ordered dither, so that the packed depths keep the gradient visible.
local BAYER = { { 0, 8, 2, 10 }, { 12, 4, 14, 6 }, { 3, 11, 1, 9 }, { 15, 7, 13, 5 } }
local function dithered(value, x, y, levels)
  local q = floor(value * levels / 255 + (BAYER[y % 4 + 1][x % 4 + 1] + 0.5) / 16)
  return q > levels and levels or q
end

-- The fourth byte of a 32-bit pixel: opaque at the top, a quarter at the bottom.
local function alpha(y, h) return 255 - floor(191 * y / (h - 1)) end

-- The bytes of one pixel at a byte depth.
local BYTE_DEPTHS = {
  [8] = function(r, g, b) return string.char(grey(r, g, b)) end,
  [24] = function(r, g, b, layout) return layout.bgr and string.char(b, g, r) or string.char(r, g, b) end,
  [32] = function(r, g, b, layout, a)
    return layout.bgr and string.char(b, g, r, a) or string.char(r, g, b, a)
  end,
}

-- The pixels of a picture in stream order: rows top first unless bottom_up,
-- each row left to right unless mirrored. Calls emit(x, y, index in stream)
-- for each pixel and row_end() after each row.
local function each_pixel(w, h, layout, emit, row_end)
  for row = 0, h - 1 do
    local y = layout.bottom_up and h - 1 - row or row
    for col = 0, w - 1 do
      local x = layout.mirrored and w - 1 - col or col
      emit(x, y, row * w + col)
    end
    row_end()
  end
end

-- The raw bytes of a w x h picture at bpp bits per pixel. Packed depths put
-- the first pixel in the lowest bits of a byte (msb_first: the highest) and
-- run on across rows unless the layout has a stride, which pads every row.
local function encode(pixel, w, h, bpp, layout)
  local out, row_start = {}, 0
  local function pad()
    if not layout.stride then return end
    local written = 0
    for i = row_start + 1, #out do written = written + #out[i] end
    out[#out + 1] = string.rep("\0", layout.stride - written)
    row_start = #out
  end
  if BYTE_DEPTHS[bpp] then
    each_pixel(w, h, layout, function(x, y)
      local r, g, b = pixel(x, y)
      out[#out + 1] = BYTE_DEPTHS[bpp](r, g, b, layout, alpha(y, h))
    end, pad)
    return table.concat(out)
  end
  local per_byte, levels, acc, slot = 8 / bpp, 2 ^ bpp - 1, 0, 0
  local function flush()
    if slot == 0 then return end
    out[#out + 1] = string.char(acc)
    acc, slot = 0, 0
  end
  each_pixel(w, h, layout, function(x, y)
    local place = layout.msb_first and per_byte - 1 - slot or slot
    acc = acc + dithered(grey(pixel(x, y)), x, y, levels) * 2 ^ (place * bpp)
    slot = slot + 1
    if slot == per_byte then flush() end
  end, function()
    if layout.stride then
      flush()
      pad()
    end
  end)
  flush()
  return table.concat(out)
end

local HEADER = "TESMO-RAW 96x64\n"

-- file, what it shows, how it was written, the decoder's options
local SAMPLES = {
  { "picture-1.raw", "1 bit per pixel, dithered", {}, "--width 96 --height 64 --bpp 1" },
  { "picture-1-bottomup.raw", "1 bit per pixel, rows bottom first", { bottom_up = true },
    "--width 96 --height 64 --bpp 1 --flipy" },
  { "picture-2.raw", "2 bits per pixel, dithered", {}, "--width 96 --height 64 --bpp 2" },
  { "picture-4.raw", "4 bits per pixel, dithered", {}, "--width 96 --height 64 --bpp 4" },
  { "picture-8.raw", "8-bit grey", {}, "--width 96 --height 64 --bpp 8" },
  { "picture-8-mirrored.raw", "8-bit grey, rows right to left", { mirrored = true },
    "--width 96 --height 64 --bpp 8 --flipx" },
  { "picture-24.raw", "24-bit RGB", {}, "--width 96 --height 64 --bpp 24" },
  { "picture-24-bottomup.raw", "24-bit RGB, rows bottom first", { bottom_up = true },
    "--width 96 --height 64 --bpp 24 --flipy" },
  { "picture-24-rotated.raw", "24-bit RGB, turned half a turn", { bottom_up = true, mirrored = true },
    "--width 96 --height 64 --bpp 24 --flipx --flipy" },
  { "picture-24-header.raw", "24-bit RGB after a 16-byte text header", { header = HEADER },
    "--width 96 --height 64 --bpp 24 --offset 16" },
  { "picture-32.raw", "32-bit RGB plus a dropped fourth byte", {}, "--width 96 --height 64 --bpp 32" },
  { "picture-32-alpha.raw", "32-bit blue, green, red and alpha, fading towards the bottom", { bgr = true },
    "--width 96 --height 64 --bpp 32 --bgr --alpha" },
  { "picture-24-bmp.raw", "24-bit blue, green, red, rows bottom first, padded to 292 bytes", {
    bgr = true, bottom_up = true, stride = 292 }, "--width 96 --height 64 --bpp 24 --bgr --flipy --stride 292" },
  { "picture-1-msb.raw", "1 bit per pixel, first pixel in the high bit, rows padded to 16 bytes",
    { msb_first = true, stride = 16 }, "--width 96 --height 64 --bpp 1 --msb-first --stride 16" },
  { "picture-1-narrow-mirrored.raw", "1 bit per pixel, 93 pixels a row, right to left, running on across rows",
    { width = 93, mirrored = true }, "--width 93 --height 64 --bpp 1 --flipx" },
  { "picture-4-narrow-rotated.raw", "4 bits per pixel, 93 pixels a row, turned half a turn",
    { width = 93, mirrored = true, bottom_up = true }, "--width 93 --height 64 --bpp 4 --flipx --flipy" },
  { "frames-24.raw", "four 48 x 32 frames of 24-bit RGB, a disc moving right", { frames = FRAMES },
    "--width 48 --height 32 --bpp 24 --count 4" },
}

local function sample_bytes(layout, options)
  local bpp = tonumber(options:match("--bpp (%d+)"))
  if layout.frames then
    local frames = {}
    for k = 0, layout.frames - 1 do frames[#frames + 1] = encode(frame_picture(k), FW, FH, bpp, layout) end
    return table.concat(frames)
  end
  return (layout.header or "") .. encode(picture, layout.width or W, H, bpp, layout)
end

local function write(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

-- Noise between the pictures of the dump: the same bytes on every run.
local seed = 2027
local function noise(n)
  local bytes = {}
  for i = 1, n do
    seed = (seed * 69069 + 1) % 4294967296
    bytes[i] = string.char(floor(seed / 16777216))
  end
  return table.concat(bytes)
end

-- The dump: a header, then each picture after noise of its own length, as
-- pictures lie in a memory dump.
local DUMP = { "picture-24.raw", "picture-32-alpha.raw", "picture-8.raw", "picture-2.raw" }
local function dump_bytes(bytes_of)
  local parts, starts = { "TESMO DUMP\n", noise(297) }, {}
  local length = #parts[1] + #parts[2]
  for i, file in ipairs(DUMP) do
    starts[i] = length
    parts[#parts + 1] = bytes_of[file]
    parts[#parts + 1] = noise(200 + 97 * i)
    length = length + #bytes_of[file] + 200 + 97 * i
  end
  return table.concat(parts), starts
end

local list, readme = {}, {
  "# Raw samples",
  "",
  "Made by `build/native/bin/tesmo --no-plugin examples/make-samples.lua`, after `scripts/demo.sh`.",
  "Each picture but the frames is 96 x 64 pixels (the narrow ones 93 x 64): a gradient in a black frame,",
  "a yellow disc at the top left and a blue letter F at the right. Decoded correctly, every one comes",
  "out upright. The layouts are those of `docs/raw2png.md`.",
  "`scripts/demo.sh` decodes them all into `build/native/demo/`; `raw2png` below is the command the",
  "build puts in `build/native/bin/`.",
  "",
  "| file | content | command |",
  "|---|---|---|",
}
local bytes_of = {}
for _, s in ipairs(SAMPLES) do
  local file, what, layout, options = s[1], s[2], s[3], s[4]
  bytes_of[file] = sample_bytes(layout, options)
  write(folder .. "/" .. file, bytes_of[file])
  list[#list + 1] = file .. " " .. options
  readme[#readme + 1] = string.format("| `%s` | %s | `raw2png examples/samples/%s %s %s` |",
                                      file, what, file, file:gsub("%.raw$", ".png"), options)
end
local dump, starts = dump_bytes(bytes_of)
write(folder .. "/dump.raw", dump)
local placed = {}
for i, file in ipairs(DUMP) do placed[i] = string.format("`%s` at byte %d", file, starts[i]) end
readme[#readme + 1] = string.format("| `dump.raw` | %s, each after a header or noise | " ..
                                    "`rawscan examples/samples/dump.raw --segments --sheet dump.png` |",
                                    table.concat(placed, ", "))
write(folder .. "/samples.txt", table.concat(list, "\n") .. "\n")
readme[#readme + 1] = ""
readme[#readme + 1] = "`samples.txt` holds the same list for scripts: a file name and the decoder's options a line."
write(folder .. "/README.md", table.concat(readme, "\n") .. "\n")
