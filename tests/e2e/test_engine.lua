-- SPDX-License-Identifier: MIT
-- rawlayout.convert, the banded engine, against the independent model: a real
-- picture dumped by rawmodel in every kind of layout (two pictures after a
-- header), converted in bands of 1, a few and many rows, on 1 and several
-- workers, from a file read in place and from a stream read in order, and
-- every pixel of every PNG compared with what the model reads from the raw
-- bytes. Then the forms the engine picks, and its failures.
--   tesmo test_engine.lua TOOLS RAWMODEL OUT PICTURE.png
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. arg[1] .. "/?.lua;" .. package.path
local commands = require "commands"
local rawlayout = require "rawlayout"

local RAWMODEL, OUT, PICTURE = arg[2], arg[3], arg[4]
local words, join = commands.words, commands.join
local WINDOWS = commands.WINDOWS
if not T.exists(PICTURE) then error("missing test picture " .. PICTURE .. ": scripts/test.sh installs its package", 0) end

-- rawmodel's layout options as a rawlayout layout; --palette FILE as the
-- bytes of its table.
local FLAGS = { flipx = "flipx", flipy = "flipy", ["msb-first"] = "msb_first", bgr = "bgr", alpha = "alpha",
                invert = "invert", ["big-endian"] = "big_endian", rgb = "rgb", columns = "columns" }
local FORMS = { rgb565 = true, rgb555 = true, grey16 = true }
local function layout_of(options)
  local l, list = {}, words(options)
  local i = 1
  while i <= #list do
    local name, value = list[i]:sub(3), list[i + 1]
    if FLAGS[name] then l[FLAGS[name]] = true
    elseif FORMS[name] then l.form = name
    else
      local w, h = value:match("^(%d+)x(%d+)$")
      if w then l[name .. "_width"], l[name .. "_height"] = tonumber(w), tonumber(h)
      else l[name:gsub("-", "_")] = tonumber(value) or value end
      i = i + 1
    end
    i = i + 1
  end
  if l.palette then
    local count = l.palette_count or 2 ^ (l.planes or l.bpp)
    local at = (l.palette_offset or 0) + 1
    l.palette = T.read(l.palette):sub(at, at + count * rawlayout.entry_bytes(l.palette_format) - 1)
  end
  return l
end

local converted = 0
-- Converts count pictures of the raw file into OUT/NAME-k.png; the error
-- value on failure.
local function convert(layout, raw, name, count, how)
  local source, f = { path = raw }, nil
  if how.stream then
    f = assert(io.open(raw, "rb"))
    source = { file = f }
  end
  local files, finished = {}, {}
  local ok, err = pcall(rawlayout.convert, layout, source, {
    count = count, threads = how.threads, band_rows = how.band_rows, level = how.level,
    open = function(k)
      files[k] = assert(io.open(OUT .. "/" .. name .. "-" .. k .. ".png", "wb"))
      return files[k]
    end,
    done = function(k, out) finished[#finished + 1] = k; out:close() end,
  })
  if f then f:close() end
  converted = converted + 1
  if not ok then return err end
  if #finished ~= count then return "done called " .. #finished .. " times for " .. count .. " pictures" end
  return nil
end

-- Dumps the picture in the layout (crop w x h, two pictures after a header),
-- converts it each way and checks every picture; "equal" or what differed.
local CROP = { 37, 29 }
local WAYS = {
  { band_rows = 1, threads = 1 },
  { band_rows = 3, threads = 4 },
  { threads = 4, stream = true },
  { band_rows = 2, threads = 3, stream = true },
}
-- Bytes where every bit counts: a small picture of few levels is often all one level.
local function noise(n)
  local out, v = {}, 12345
  for i = 1, n do
    v = (v * 1103515245 + 12345) % 2147483648
    out[i] = string.char(math.floor(v / 65536) % 256)
  end
  return table.concat(out)
end
local function round_trip(options, crop)
  crop = crop or CROP
  local raw = OUT .. "/layout.raw"
  local layout = layout_of(options)
  layout.width, layout.height = crop[1], crop[2]
  if crop.noise then
    local need, span = rawlayout.sizes(layout)
    T.write(raw, noise(layout.offset + span + need))
  else
    local dumped = T.exec(join({ RAWMODEL, "dump", PICTURE, raw }, words(options), { "--crop", crop[1], crop[2],
                          "--count", 2 }))
    if dumped ~= 0 then return "dump failed" end
  end
  for i, how in ipairs(WAYS) do
    local err = convert(layout, raw, "layout", 2, how)
    if err then return "way " .. i .. ": " .. T.show(err) end
    local status, said = T.exec(join({ RAWMODEL, "check", OUT .. "/layout-0.png", OUT .. "/layout-1.png", "--raw", raw,
                                       "--width", crop[1], "--height", crop[2] }, words(options)))
    if status ~= 0 then return "way " .. i .. ": " .. said end
  end
  return "equal"
end

local STRIDE = { [1] = 9, [2] = 12, [4] = 21, [8] = 40, [16] = 80, [24] = 115, [32] = 152 }
local LAYOUTS = {
  "--bpp 1", "--bpp 1 --msb-first --invert --stride " .. STRIDE[1], "--bpp 1 --flipx --flipy",
  "--bpp 2 --flipx", "--bpp 2 --msb-first --stride " .. STRIDE[2] .. " --flipy",
  "--bpp 4 --flipy --msb-first --invert", "--bpp 4 --stride " .. STRIDE[4] .. " --flipx --flipy",
  "--bpp 8 --invert", "--bpp 8 --stride " .. STRIDE[8] .. " --flipy --flipx",
  "--bpp 24 --bgr --flipx", "--bpp 24 --stride " .. STRIDE[24] .. " --flipy --invert",
  "--bpp 32 --alpha --flipy", "--bpp 32 --bgr --alpha --invert --stride " .. STRIDE[32], "--bpp 32 --flipx",
  "--bpp 16 --rgb565", "--bpp 16 --rgb565 --big-endian --bgr --flipx --invert",
  "--bpp 16 --rgb555 --alpha --flipy", "--bpp 16 --rgb555 --stride " .. STRIDE[16] .. " --bgr",
  "--bpp 16 --grey16", "--bpp 16 --grey16 --big-endian --invert --flipx --flipy --stride " .. STRIDE[16],
}
local rows = {}
for _, options in ipairs(LAYOUTS) do
  rows[#rows + 1] = { options .. " --offset 7", round_trip, { options .. " --offset 7" }, { "equal" } }
end
T.run("every layout in bands", rows)

-- Tiles, columns, planes, palettes and gaps, in a picture the tiles divide:
-- the real picture, and bytes of noise.
-- The palette's table: every byte value, so that each format's fields and
-- alphas vary.
local PALETTE = OUT .. "/palette.bin"
local table_bytes = {}
for i = 0, 1099 do table_bytes[#table_bytes + 1] = string.char((i * 73 + 11 + math.floor(i / 256)) % 256) end
T.write(PALETTE, table.concat(table_bytes))
local P = "--palette " .. commands.shell_word(PALETTE)
local MORE_LAYOUTS = {
  "--bpp 8 --tile 8x4 --gap 3", "--bpp 1 --tile 8x8 --msb-first --flipy", "--bpp 4 --tile 5x8 --flipx",
  "--bpp 24 --tile 4x4 --gap 1 --flipx --flipy", "--bpp 16 --tile 10x2 --rgb555 --alpha",
  "--bpp 2 --tile 4x2 --msb-first " .. P .. " --palette-format rgba",
  "--bpp 8 --columns --flipx", "--bpp 1 --columns --stride 5 --flipy", "--bpp 32 --columns --alpha --bgr",
  "--bpp 16 --columns --grey16 --stride 70", "--bpp 4 --columns --invert",
  "--planes 2 --planar row --tile 8x8 --msb-first", "--planes 2 --planar tile --tile 8x8 --msb-first --gap 16",
  "--planes 5 --planar row --stride 7 --flipy", "--planes 4 --planar tile --tile 5x4 --gap 2 --invert",
  "--planes 3 --planar picture --msb-first --flipx " .. P .. " --palette-format vga",
  "--planes 1 --planar picture --stride 6", "--planes 8 --planar row --flipx --flipy",
  "--bpp 8 " .. P .. " --palette-offset 5", "--bpp 4 " .. P .. " --palette-format rgb565 --big-endian --stride 23",
  "--bpp 1 " .. P .. " --palette-format bgra --flipy", "--bpp 4 " .. P .. " --palette-format bgrx --rgb --flipx",
  "--bpp 8 --columns " .. P .. " --palette-format rgb555 --palette-count 256", "--bpp 8 --gap 9",
  "--bpp 24 --gap 4 --flipy --stride 125",
}
local more_rows = {}
for _, options in ipairs(MORE_LAYOUTS) do
  more_rows[#more_rows + 1] = { options .. " --offset 7", round_trip, { options .. " --offset 7", { 40, 32 } }, { "equal" } }
  more_rows[#more_rows + 1] = { options .. " --offset 7, noise", round_trip,
                                { options .. " --offset 7", { 40, 32, noise = true } }, { "equal" } }
end
T.run("tiles, columns, planes, palettes and gaps in bands", more_rows)

-- The form written: the PNG's bit depth and colour type, from its header.
local function png_form(path)
  local bytes = T.read(path) or ""
  return bytes:byte(25), bytes:byte(26)
end

-- A picture whose samples allow a smaller form than its layout's, in many
-- bands from a file (looked at first) and from a stream (written in its
-- layout's own form).
local W, H = 64, 40
local function picture_bytes(bpp, value_of)
  local out = {}
  for y = 0, H - 1 do
    for x = 0, W - 1 do
      local v = value_of(x, y)
      out[#out + 1] = bpp == 24 and string.char(v, v, v) or string.char(v)
    end
  end
  return table.concat(out)
end
local LINE_ART = function(x, y) return (x * 7 + y * 3) % 11 < 5 and 0 or 255 end
local GREY = function(x, y) return (x * 5 + y * 9) % 256 end
local LEVELS = function(x, y) return ((x + y) % 16) * 17 end
-- name, bpp, samples, stream?, extra layout, expected bit depth and colour type
local FORM_CASES = {
  { "grey given as RGB, from a file", 24, GREY, false, {}, 8, 0 },
  { "line art at 8 bpp, from a file", 8, LINE_ART, false, {}, 1, 0 },
  { "16 levels at 8 bpp, from a file", 8, LEVELS, false, {}, 4, 0 },
  { "line art at 8 bpp, from a stream", 8, LINE_ART, true, {}, 8, 0 },
  { "grey given as RGB, from a stream", 24, GREY, true, {}, 8, 2 },
  { "line art at 8 bpp, always RGB", 8, LINE_ART, false, { rgb = true }, 8, 2 },
  { "line art at 8 bpp, flipped, from a stream", 8, LINE_ART, true, { flipy = true }, 1, 0 },
}
local form_rows = {}
for _, c in ipairs(FORM_CASES) do
  local name, bpp, value_of, stream, extra, depth, colour = unpack(c)
  form_rows[#form_rows + 1] = { name, function()
    local raw = OUT .. "/form.raw"
    T.write(raw, picture_bytes(bpp, value_of))
    local layout = { width = W, height = H, bpp = bpp }
    for k, v in pairs(extra) do layout[k] = v end
    local err = convert(layout, raw, "form", 1, { band_rows = 4, threads = 4, stream = stream })
    if err then return T.show(err) end
    local options = join({ "--width", W, "--height", H, "--bpp", bpp }, extra.flipy and "--flipy" or {})
    local status, said = T.exec(join({ RAWMODEL, "check", OUT .. "/form-0.png", "--raw", raw }, options))
    if status ~= 0 then return said end
    return png_form(OUT .. "/form-0.png")
  end, {}, { depth, colour } }
end
T.run("forms", form_rows)

-- A palette picture is written with the table as its PLTE, in order, and a
-- tRNS where an entry is not opaque.
local function chunks(path)
  local bytes, at, found = T.read(path) or "", 9, {}
  while at + 8 <= #bytes do
    local b1, b2, b3, b4 = bytes:byte(at, at + 3)
    local length = ((b1 * 256 + b2) * 256 + b3) * 256 + b4
    found[bytes:sub(at + 4, at + 7)] = bytes:sub(at + 8, at + 7 + length)
    at = at + 12 + length
  end
  return found
end
local function palette_png(format, entries)
  local raw = OUT .. "/indexed.raw"
  T.write(raw, picture_bytes(8, function(x, y) return (x + y) % 3 end))
  local err = convert({ width = W, height = H, bpp = 8, palette = entries, palette_format = format }, raw, "indexed", 1,
                      { band_rows = 4, threads = 4 })
  if err then return T.show(err) end
  local found = chunks(OUT .. "/indexed-0.png")
  return found.IHDR:byte(9), found.IHDR:byte(10), found.PLTE, found.tRNS or "none"
end
T.run("palette pictures", {
  { "three opaque entries: 2 bits, no tRNS", palette_png, { "bgr", "\1\2\3\4\5\6\7\8\9" },
    { 2, 3, "\3\2\1\6\5\4\9\8\7", "none" } },
  { "an entry half transparent", palette_png, { "rgba", "\1\2\3\255\4\5\6\128\7\8\9\255" },
    { 2, 3, "\1\2\3\4\5\6\7\8\9", "\255\128" } },
  { "the same colour twice", palette_png, { "rgb", "\1\1\1\1\1\1\2\2\2" },
    { 2, 3, "\1\1\1\1\1\1\2\2\2", "none" } },
})

-- rawlayout.options gives the raw2png command of a layout (as rawscan prints
-- it): that command writes the same files as the conversion.
local TESMO = arg[-1]
local function same_command(layout, count)
  local raw = OUT .. "/command.raw"
  local need, span = rawlayout.sizes(layout)
  T.write(raw, noise((layout.offset or 0) + span * (count - 1) + need))
  local err = convert(layout, raw, "converted", count, { threads = 2 })
  if err then return T.show(err) end
  local with_table = {}
  for k, v in pairs(layout) do with_table[k] = v end
  if layout.palette then T.write(OUT .. "/command-table.bin", layout.palette) end
  local options = rawlayout.options(with_table, count, layout.palette and OUT .. "/command-table.bin")
  local status, _, said = T.exec(join({ TESMO, arg[1] .. "/raw2png.lua", raw, OUT .. "/command.png", "--quiet" }, options))
  if status ~= 0 then return "raw2png " .. table.concat(options, " ") .. ": " .. said end
  for k = 0, count - 1 do
    local written = T.read(OUT .. "/command" .. (count > 1 and "-" .. k or "") .. ".png")
    if written ~= T.read(OUT .. "/converted-" .. k .. ".png") then return "picture " .. k .. " differs" end
  end
  return "the same files"
end
T.run("the command of a layout", {
  { "a sheet of tiles with gaps, three sheets", same_command,
    { { width = 32, height = 16, bpp = 1, msb_first = true, tile_width = 8, tile_height = 16, gap = 4 }, 3 },
    { "the same files" } },
  { "planes in tiles, with a palette", same_command,
    { { width = 16, height = 16, planes = 2, planar = "tile", tile_width = 8, tile_height = 8, msb_first = true,
        palette = "\1\2\3\4\5\6\7\8\9\10\11\12", palette_format = "rgb" }, 1 },
    { "the same files" } },
  { "columns turned, at 16 bpp words", same_command,
    { { width = 9, height = 7, bpp = 16, form = "rgb555", big_endian = true, columns = true, flipx = true,
        stride = 15, offset = 3 }, 2 },
    { "the same files" } },
  { "runs of pictures with a gap", same_command, { { width = 5, height = 3, bpp = 24, bgr = true, gap = 36 }, 4 },
    { "the same files" } },
})

-- The same picture gives the same file whatever the workers: 3 MiB of RGB
-- rows, which a cut by the worker count made 4 bands on 2 workers and 24 on 12.
local function same_file(threads)
  local raw, w, h = OUT .. "/cut.raw", 1024, 1024
  local out = {}
  for y = 0, h - 1 do
    local row = {}
    for x = 0, w - 1 do
      local v = (x * x + y * 3 + (x * 7919 + y * 104729) % 13) % 256
      row[#row + 1] = string.char(v, (v + y) % 256, (x + y) % 256)
    end
    out[#out + 1] = table.concat(row)
  end
  T.write(raw, table.concat(out))
  local files = {}
  for _, n in ipairs(threads) do
    local err = convert({ width = w, height = h, bpp = 24 }, raw, "cut" .. n, 1, { threads = n })
    if err then return T.show(err) end
    files[#files + 1] = T.read(OUT .. "/cut" .. n .. "-0.png")
  end
  for i = 2, #files do
    if files[i] ~= files[1] then return threads[i] .. " workers wrote other bytes than " .. threads[1] end
  end
  return "the same bytes"
end
T.run("one file on any machine", {
  { "1, 2 and 12 workers", same_file, { { 1, 2, 12 } }, { "the same bytes" } },
})

-- Bands as the engine cuts them itself: a last band of a few rows joins the
-- one before (a segment of its own costs more bytes than such rows hold).
-- The picture must come back whole, in as many IDAT chunks (one a band) as
-- bands of at most 1,017 rows of 129 bytes (the engine's least band, 128 KiB)
-- and none of a few rows: 1,026 rows make one, 1,200 two.
local function idat_chunks(path)
  local bytes, at, n = T.read(path) or "", 9, 0
  while at + 8 <= #bytes do
    local b1, b2, b3, b4 = bytes:byte(at, at + 3)
    if bytes:sub(at + 4, at + 7) == "IDAT" then n = n + 1 end
    at = at + 12 + ((b1 * 256 + b2) * 256 + b3) * 256 + b4
  end
  return n
end
local function own_bands(height)
  local raw, w = OUT .. "/bands.raw", 1024
  local out = {}
  for y = 0, height - 1 do
    for x = 0, w / 8 - 1 do out[#out + 1] = string.char((x * 37 + y * 11) % 256) end
  end
  T.write(raw, table.concat(out))
  local err = convert({ width = w, height = height, bpp = 1 }, raw, "bands", 1, { threads = 4 })
  if err then return T.show(err) end
  local status, said = T.exec(join({ RAWMODEL, "check", OUT .. "/bands-0.png", "--raw", raw, "--width", w, "--height",
                                     height, "--bpp", 1 }))
  if status ~= 0 then return said end
  return idat_chunks(OUT .. "/bands-0.png")
end
T.run("the engine's own bands", {
  { "1,017 rows and 9 more: one band", own_bands, { 1026 }, { 1 } },
  { "1,017 rows and 183 more: two bands", own_bands, { 1200 }, { 2 } },
})

-- Failures: what failed, for which picture, and why, in the system's words.
local function failure(layout, source, pictures)
  local ok, err = pcall(rawlayout.convert, layout, source, pictures)
  if ok then return "no failure" end
  if type(err) ~= "table" then return tostring(err) end
  return err.stage, err.picture, (err.reason or ""):match("^[^:]*")
end
local small = { width = 8, height = 8, bpp = 8 }
T.write(OUT .. "/small.raw", string.rep("\7", 64 * 3))
local function to(name) return function(k) return assert(io.open(OUT .. "/" .. name .. k .. ".png", "wb")) end end
local closing = function(_, f) f:close() end
local failure_rows = {
  { "a missing input", failure, { small, { path = OUT .. "/missing.raw" }, { open = to("x"), done = closing } },
    { "read", 0, WINDOWS and "File not found" or "No such file or directory" } },
  { "open raises", function()
      local ok, err = pcall(rawlayout.convert, small, { path = OUT .. "/small.raw" },
                            { count = 3, open = function(k) if k == 1 then error({ mine = k }) end return to("o")(k) end,
                              done = closing })
      return ok, type(err) == "table" and err.mine
    end, {}, { false, 1 } },
  { "open gives no file", failure, { small, { path = OUT .. "/small.raw" }, { open = function() return 42 end,
                                                                              done = closing } },
    { "write", 0, "open gave no open file" } },
  { "a layout without a height", failure, { { width = 8, bpp = 8 }, { path = OUT .. "/small.raw" },
                                            { open = to("x"), done = closing } },
    { "rawlayout: --height is missing" } },
  { "a picture without a width", pcall, { rawlayout.decode, { height = 2, bpp = 8 }, "abcd" },
    { false, "rawlayout: --width is missing" } },
}
-- Indices past the table in two bands far apart: the one nearer the top is
-- named, whichever band a worker finished first; read as four pictures, the
-- earlier picture's is named though the later one's is nearer its top.
local rows_of_indices = {}
for y = 0, 399 do
  local row = string.rep("\0", 64)
  if y == 10 then row = row:sub(1, 5) .. "\9" .. row:sub(7) end
  if y == 300 then row = row:sub(1, 1) .. "\7" .. row:sub(3) end
  rows_of_indices[#rows_of_indices + 1] = row
end
T.write(OUT .. "/indices.raw", table.concat(rows_of_indices))
local function index_failure(flipy, count)
  local layout = { width = 64, height = 400 / (count or 1), bpp = 8, flipy = flipy, palette = string.rep("\1\2\3", 4) }
  local ok, err = pcall(rawlayout.convert, layout, { path = OUT .. "/indices.raw" },
                        { count = count, band_rows = count and 50 or 3, threads = 4, open = to("i"), done = closing })
  if type(err) ~= "table" then return ok, err end
  return ok, err.stage, err.reason, err.picture
end
failure_rows[#failure_rows + 1] = { "an index past the table", index_failure, { false },
  { false, "decode", "pixel (5, 10) has index 9, past the palette's 4 entries", 0 } }
failure_rows[#failure_rows + 1] = { "an index past the table, bottom row first", index_failure, { true },
  { false, "decode", "pixel (1, 99) has index 7, past the palette's 4 entries", 0 } }
failure_rows[#failure_rows + 1] = { "indices past the table in two pictures", index_failure, { false, 4 },
  { false, "decode", "pixel (5, 10) has index 9, past the palette's 4 entries", 0 } }
-- The engine refuses what raw2png refuses.
failure_rows[#failure_rows + 1] = { "--msb-first at 8 bpp", failure,
  { { width = 8, height = 8, bpp = 8, msb_first = true }, { path = OUT .. "/small.raw" }, { open = to("x"), done = closing } },
  { "rawlayout: --msb-first needs --bpp 1, 2 or 4, or --planes" } }
if not WINDOWS then
  failure_rows[#failure_rows + 1] = { "a full device", failure, { { width = 512, height = 512, bpp = 24 },
      { path = "/dev/urandom" }, { open = function() return assert(io.open("/dev/full", "wb")) end, done = closing } },
    { "write", 0, "No space left on device" } }
end
T.run("failures", failure_rows)

-- The engine and the image writer share one encoder: a picture converted
-- and the same picture decoded into an image and encoded give the same
-- bytes, in every form. Both cut a picture by the lines of the form they
-- write, so a picture of several segments is one whose layout's form is its
-- PNG's (the engine cuts before it has seen the samples); palettes and
-- shrunk depths are pictures of one segment.
local function sample_bytes(width, height, bpp, value_of)
  local out = {}
  for y = 0, height - 1 do
    local row = {}
    for x = 0, width - 1 do
      local v = value_of(x, y)
      if bpp == 8 then row[#row + 1] = string.char(v % 256)
      elseif bpp == 16 then row[#row + 1] = string.char(v % 256, math.floor(v / 256) % 256)
      elseif bpp == 24 then row[#row + 1] = string.char(v % 256, (v * 3 + y) % 256, (v + x) % 256)
      else row[#row + 1] = string.char(v % 256, (v * 3 + y) % 256, (v + x) % 256, (x * y) % 256) end
    end
    out[#out + 1] = table.concat(row)
  end
  return table.concat(out)
end
local function packed_bytes(width, height, bpp)
  local out = {}
  for y = 0, height - 1 do
    for x = 0, width * bpp / 8 - 1 do out[#out + 1] = string.char((x * 37 + y * 11 + x * y) % 256) end
  end
  return table.concat(out)
end
-- Seven colours in stripes.
local function colour_bytes(width, height)
  local COLOURS = { "\255\0\0", "\0\128\0", "\0\0\255", "\9\9\9", "\200\100\50", "\1\2\3", "\77\77\0" }
  local out = {}
  for y = 0, height - 1 do
    for x = 0, width - 1 do out[#out + 1] = COLOURS[(x + 2 * y) % 7 + 1] end
  end
  return table.concat(out)
end
local NOISE = function(x, y) return (x * x + y * 7 + (x * 7919 + y * 104729) % 13) end
local FEW = function(x, y) return ({ 10, 200, 77, 3, 150 })[(x + 3 * y) % 5 + 1] end
local function same_as_writer(layout, bytes)
  local raw = OUT .. "/writer.raw"
  T.write(raw, bytes)
  local err = convert(layout, raw, "writer", 1, { threads = 3 })
  if err then return T.show(err) end
  local engine = T.read(OUT .. "/writer-0.png")
  local writer = tesmo.rawdecode(layout, bytes):EncodePNG()
  if engine ~= writer then return "the engine wrote " .. #engine .. " bytes, the writer " .. #writer end
  return idat_chunks(OUT .. "/writer-0.png"), png_form(OUT .. "/writer-0.png")
end
-- name, layout, bytes, IDAT chunks, bit depth, colour type
local WRITER_CASES = {
  { "grey 1", { width = 2048, height = 1200, bpp = 1 }, packed_bytes(2048, 1200, 1), 3, 1, 0 },
  { "grey 2", { width = 1024, height = 1200, bpp = 2 }, packed_bytes(1024, 1200, 2), 3, 2, 0 },
  { "grey 4", { width = 512, height = 1200, bpp = 4 }, packed_bytes(512, 1200, 4), 3, 4, 0 },
  { "grey 8", { width = 1024, height = 400, bpp = 8 }, sample_bytes(1024, 400, 8, NOISE), 3, 8, 0 },
  { "grey 4 from 8 bpp", { width = 64, height = 40, bpp = 8 }, picture_bytes(8, LEVELS), 1, 4, 0 },
  { "palette", { width = 100, height = 90, bpp = 8 }, sample_bytes(100, 90, 8, FEW), 1, 4, 3 },
  { "palette from RGB", { width = 100, height = 90, bpp = 24 }, colour_bytes(100, 90), 1, 4, 3 },
  { "RGB", { width = 512, height = 400, bpp = 24 }, sample_bytes(512, 400, 24, NOISE), 3, 8, 2 },
  { "RGBA", { width = 512, height = 300, bpp = 32, alpha = true }, sample_bytes(512, 300, 32, NOISE), 3, 8, 6 },
  { "grey 16", { width = 512, height = 400, bpp = 16, form = "grey16" }, sample_bytes(512, 400, 16, NOISE), 3, 16, 0 },
}
local writer_rows = {}
for _, c in ipairs(WRITER_CASES) do
  writer_rows[#writer_rows + 1] = { c[1], same_as_writer, { c[2], c[3] }, { c[4], c[5], c[6] } }
end
T.run("the engine writes what the image writer writes", writer_rows)

-- The levels: every pixel kept at each; --best never larger than the
-- default on a real picture, --fast not smaller.
local function levels()
  local raw = OUT .. "/levels.raw"
  local dumped = T.exec(join({ RAWMODEL, "dump", PICTURE, raw, "--bpp", 24 }))
  if dumped ~= 0 then return "dump failed" end
  local sizes = {}
  for _, level in ipairs({ "fast", "default", "best" }) do
    local layout = { width = 640, height = 480, bpp = 24 }
    local err = convert(layout, raw, "level-" .. level, 1, { threads = 3, level = level })
    if err then return level .. ": " .. T.show(err) end
    local path = OUT .. "/level-" .. level .. "-0.png"
    local status, said = T.exec(join({ RAWMODEL, "check", path, "--raw", raw, "--width", 640, "--height", 480,
                                       "--bpp", 24 }))
    if status ~= 0 then return level .. ": " .. said end
    sizes[level] = #T.read(path)
  end
  return sizes.best <= sizes.default, sizes.default <= sizes.fast
end
T.run("levels", {
  { "fast, default and best keep every pixel", levels, {}, { true, true } },
  { "an unknown level is refused", function()
      return failure(small, { path = OUT .. "/small.raw" }, { open = to("l"), done = closing, level = "max" })
    end, {}, { 'pictures.level must be "fast", "best" or "default", not max' } },
})

-- Input bytes missing at the end read as 0; progress reaches the total.
local seen = {}
T.run("short input", { { "three pictures from 192 bytes, the third all black", function()
  local err = convert(small, OUT .. "/small.raw", "short", 3, { threads = 2, stream = true })
  if err then return T.show(err) end
  local status = T.exec(join({ RAWMODEL, "check", OUT .. "/short-0.png", OUT .. "/short-1.png", OUT .. "/short-2.png",
                               "--raw", OUT .. "/small.raw", "--width", 8, "--height", 8, "--bpp", 8 }))
  local last
  rawlayout.convert(small, { path = OUT .. "/small.raw" }, { count = 4, open = to("p"), done = closing,
                                                             progress = function(d, t) last = { d, t } end })
  return status, last[1], last[2]
end, {}, { 0, 256, 256 } } })
io.write(converted, " conversions\n")
T.finish()
