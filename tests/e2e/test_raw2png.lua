-- SPDX-License-Identifier: MIT
-- raw2png from the outside: the bundled samples and small hand-made inputs
-- decode to exactly the pictures their layouts say, and the printed lines
-- say what was done.
--   tesmo test_raw2png.lua TESMO PLUGIN TOOL RAW2PNG RAWMODEL SAMPLES OUT
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local commands = require "commands"

local TESMO, TOOL, RAW2PNG, RAWMODEL, SAMPLES, OUT = T.tesmo, arg[3], arg[4], arg[5], arg[6], arg[7]
local BANNER = T.BANNER

local words, join = commands.words, commands.join

local function raw2png(input, output, options)
  return T.exec(join(RAW2PNG, input, output, words(options)))
end

-- The value given to an option, or nil.
local function option(options, name)
  for i = 1, #options do if options[i] == name then return options[i + 1] end end
end

-- Bundled samples -------------------------------------------------------------

-- Decodes one sample; gives the status, standard error and what the model
-- says of the pictures written.
local function sample(file, options)
  local input, output = SAMPLES .. "/" .. file, OUT .. "/" .. file:gsub("%.raw$", ".png")
  local status, _, err = T.exec(join(RAW2PNG, input, output, options))
  local count = option(options, "--count") and tonumber(option(options, "--count"))
  local pictures = { output }
  if count then
    pictures = {}
    for k = 0, count - 1 do pictures[#pictures + 1] = (output:gsub("%.png$", "-" .. k .. ".png")) end
  end
  -- The model reads the pictures of a run one by one: the options without --count,
  -- nor the compression level.
  local layout, i = {}, 1
  while i <= #options do
    if options[i] == "--count" then i = i + 1
    elseif options[i] ~= "--fast" and options[i] ~= "--best" then layout[#layout + 1] = options[i] end
    i = i + 1
  end
  local checked, said = T.exec(join(RAWMODEL, "check", pictures, "--raw", input, layout))
  return status, err, checked == 0 or said
end

local rows = {}
for line in io.lines(SAMPLES .. "/samples.txt") do
  local options = words(line)
  local file = table.remove(options, 1)
  rows[#rows + 1] = { line, sample, { file, options }, { 0, "", true } }
end
-- Each level keeps every pixel, a picture of one band and a run of several alike.
for _, level in ipairs({ "--fast", "--best" }) do
  for _, line in ipairs({ "picture-24-bmp.raw --width 96 --height 64 --bpp 24 --bgr --flipy --stride 292",
                          "picture-1-msb.raw --width 96 --height 64 --bpp 1 --msb-first --stride 16",
                          "frames-24.raw --width 48 --height 32 --bpp 24 --count 4" }) do
    local options = words(line .. " " .. level)
    local file = table.remove(options, 1)
    rows[#rows + 1] = { line .. " " .. level, sample, { file, options }, { 0, "", true } }
  end
end
T.run("bundled samples", rows)

-- Exact pictures --------------------------------------------------------------

-- Decodes the bytes and compares the picture with the one expected, given as
-- 8-bit grey bytes (or 24-bit, or 32-bit with alpha), top row first, of the
-- size the printed line says; gives the status, standard error, the
-- comparison and the printed line.
local function exact(input_bytes, options, expected, expected_bpp, line)
  local input, output, want = OUT .. "/exact.raw", OUT .. "/exact.png", OUT .. "/expected.raw"
  T.write(input, input_bytes)
  T.write(want, expected)
  os.remove(output)
  local status, out, err = raw2png(input, output, options)
  local w, h = line:match("^(%d+) x (%d+)")
  local layout = { "--width", w, "--height", h, "--bpp", expected_bpp }
  if expected_bpp == 32 then layout[#layout + 1] = "--alpha" end
  if options:match("%-%-rgb") then layout[#layout + 1] = "--rgb" end
  local checked, said = T.exec(join(RAWMODEL, "check", output, "--raw", want, layout))
  return status, err, checked == 0 and "equal" or said, (out:match(": (%d+ x %d+, %d+ bpp, .*)\n$"))
end
local W, B = "\255", "\0"
-- name, input, options, the picture expected and its depth, the printed line
local EXACT = {
  { "1 bpp, 12 x 2: every pixel white", "\255\255\255", "--width 12 --height 2 --bpp 1", W:rep(24), 8,
    "12 x 2, 1 bpp, input bytes 0 to 2" },
  { "4 bpp --flipx", "\1\35", "--width 4 --height 1 --bpp 4 --flipx", "\34\51\0\17", 8,
    "4 x 1, 4 bpp, input bytes 0 to 1" },
  { "4 bpp", "\1\35", "--width 4 --height 1 --bpp 4", "\17\0\51\34", 8, "4 x 1, 4 bpp, input bytes 0 to 1" },
  { "1 bpp: rows run on within a byte", "\11", "--width 3 --height 2 --bpp 1", W .. W .. B .. W .. B .. B, 8,
    "3 x 2, 1 bpp, input bytes 0 to 0" },
  { "1 bpp --flipx", "\11", "--width 3 --height 2 --bpp 1 --flipx", B .. W .. W .. B .. B .. W, 8,
    "3 x 2, 1 bpp, input bytes 0 to 0" },
  { "1 bpp --flipy", "\11", "--width 3 --height 2 --bpp 1 --flipy", W .. B .. B .. W .. W .. B, 8,
    "3 x 2, 1 bpp, input bytes 0 to 0" },
  { "1 bpp --flipx --flipy", "\11", "--width 3 --height 2 --bpp 1 --flipx --flipy", B .. B .. W .. B .. W .. W, 8,
    "3 x 2, 1 bpp, input bytes 0 to 0" },
  { "1 bpp --msb-first", "\176", "--width 3 --height 2 --bpp 1 --msb-first", W .. B .. W .. W .. B .. B, 8,
    "3 x 2, 1 bpp, input bytes 0 to 0" },
  { "2 bpp", "\228", "--width 4 --height 1 --bpp 2", "\0\85\170\255", 8, "4 x 1, 2 bpp, input bytes 0 to 0" },
  { "2 bpp --msb-first", "\228", "--width 4 --height 1 --bpp 2 --msb-first", "\255\170\85\0", 8,
    "4 x 1, 2 bpp, input bytes 0 to 0" },
  { "4 bpp --msb-first --flipx", "\18\52", "--width 3 --height 1 --bpp 4 --msb-first --flipx", "\51\34\17", 8,
    "3 x 1, 4 bpp, input bytes 0 to 1" },
  { "1 bpp, rows padded to the byte", "\3\4", "--width 3 --height 2 --bpp 1 --stride 1", W .. W .. B .. B .. B .. W, 8,
    "3 x 2, 1 bpp, input bytes 0 to 1" },
  { "24 bpp, rows padded by a byte", "\1\2\3\4\5\6\99\7\8\9\10\11\12\99", "--width 2 --height 2 --bpp 24 --stride 7",
    "\1\2\3\4\5\6\7\8\9\10\11\12", 24, "2 x 2, 24 bpp, input bytes 0 to 12" },
  { "24 bpp --bgr", "\1\2\3", "--width 1 --height 1 --bpp 24 --bgr", "\3\2\1", 24,
    "1 x 1, 24 bpp, input bytes 0 to 2" },
  { "32 bpp drops the fourth byte", "\1\2\3\4\5\6\7\8", "--width 2 --height 1 --bpp 32", "\1\2\3\5\6\7", 24,
    "2 x 1, 32 bpp, input bytes 0 to 7" },
  { "32 bpp --alpha --flipx --flipy", "\1\2\3\4\5\6\7\8", "--width 1 --height 2 --bpp 32 --alpha --flipx --flipy",
    "\5\6\7\8\1\2\3\4", 32, "1 x 2, 32 bpp, input bytes 0 to 7" },
  { "32 bpp --alpha --bgr --flipx", "\1\2\3\4\5\6\7\8", "--width 2 --height 1 --bpp 32 --alpha --bgr --flipx",
    "\7\6\5\8\3\2\1\4", 32, "2 x 1, 32 bpp, input bytes 0 to 7" },
  { "hexadecimal numbers, --option=value", "\1\35", "--width=0x4 --height 0X1 --bpp=4 --flipx", "\34\51\0\17", 8,
    "4 x 1, 4 bpp, input bytes 0 to 1" },
  { "no --height: the whole rows there are", "\255\255", "--width 5 --bpp 1", W:rep(15), 8,
    "5 x 3, 1 bpp, input bytes 0 to 1" },
  { "no --height, padded rows: the last one's padding left out", "\1\2\3\4\5", "--width 2 --bpp 8 --stride 3",
    "\1\2\4\5", 8, "2 x 2, 8 bpp, input bytes 0 to 4" },
  { "from an offset", "\1\2\3\4\5\6\7\8\9", "--width 2 --height 2 --bpp 8 --offset 5", "\6\7\8\9", 8,
    "2 x 2, 8 bpp, input bytes 5 to 8" },
  { "--rgb", "\1\35", "--width 4 --height 1 --bpp 4 --rgb", "\17\0\51\34", 8,
    "4 x 1, 4 bpp, input bytes 0 to 1" },
  { "tiles of 2 x 2, left to right", "\1\2\3\4\5\6\7\8", "--width 4 --height 2 --bpp 8 --tile 2x2",
    "\1\2\5\6\3\4\7\8", 8, "4 x 2, 8 bpp, input bytes 0 to 7" },
  { "tiles of 1 bpp, rows running on within a tile", "\27\0", "--width 8 --height 2 --bpp 1 --tile 4x2 --flipx",
    B:rep(4) .. W .. B .. W .. W .. B:rep(7) .. W, 8, "8 x 2, 1 bpp, input bytes 0 to 1" },
  { "no --height: whole rows of tiles, a gap after each tile", "\1\2\3\4\9\5\6\7\8",
    "--width 4 --bpp 8 --tile 2x2 --gap 1", "\1\2\5\6\3\4\7\8", 8, "4 x 2, 8 bpp, input bytes 0 to 8" },
  { "columns", "\1\2\3\4\5\6", "--width 3 --height 2 --bpp 8 --columns", "\1\3\5\2\4\6", 8,
    "3 x 2, 8 bpp, input bytes 0 to 5" },
  { "columns of 4 bpp, padded, bottom first", "\33\99\67\99", "--width 2 --height 2 --bpp 4 --columns --stride 2 --flipy",
    "\34\68\17\51", 8, "2 x 2, 4 bpp, input bytes 0 to 2" },
  { "two planes by rows", "\15\51", "--width 8 --height 1 --planes 2 --planar row",
    "\255\255\85\85\170\170\0\0", 8, "8 x 1, 2 bpp, input bytes 0 to 1" },
  { "two planes by rows, --msb-first", "\15\51", "--width 8 --height 1 --planes 2 --planar row --msb-first",
    "\0\0\170\170\85\85\255\255", 8, "8 x 1, 2 bpp, input bytes 0 to 1" },
  { "three whole planes: 1 of 7 is 36", "\255\0\0\0\0\0", "--width 8 --height 2 --planes 3 --planar picture",
    ("\36"):rep(8) .. ("\0"):rep(8), 8, "8 x 2, 3 bpp, input bytes 0 to 5" },
  { "a palette of 4 entries", "\228", "--width 4 --height 1 --bpp 2 --palette " .. commands.shell_word(OUT .. "/table.bin"),
    "\1\2\3\4\5\6\7\8\9\10\11\12", 24, "4 x 1, 2 bpp, input bytes 0 to 0" },
  { "a palette of 5-bit words, high byte first", "\1\0", "--width 2 --height 1 --bpp 8 --palette " ..
    commands.shell_word(OUT .. "/table.bin") .. " --palette-format rgb555 --big-endian --palette-count 2", "\0\198\33\0\66\16", 24,
    "2 x 1, 8 bpp, input bytes 0 to 1" },
}
T.write(OUT .. "/table.bin", "\1\2\3\4\5\6\7\8\9\10\11\12")
local exact_rows = {}
for _, c in ipairs(EXACT) do
  exact_rows[#exact_rows + 1] = { c[1], exact, { c[2], c[3], c[4], c[5], c[6] }, { 0, "", "equal", c[6] } }
end
exact_rows[#exact_rows + 1] = {
  "short, --allow-short: the rest black", exact, { "\1\2\3\4\5", "--width 2 --height 1 --bpp 24 --allow-short",
  "\1\2\3\4\5\0", 24, "2 x 1" },
  { 0, "raw2png: warning: " .. OUT .. "/exact.raw has 5 bytes from byte 0, a picture of 2 x 1 at 24 bpp needs 6; " ..
       "the rest is black\n", "equal", "2 x 1, 24 bpp, input bytes 0 to 4 (short: the rest black)" } }
T.run("exact pictures", exact_rows)

-- The layouts module, as other tools use it: picture k of a run from a stream.
package.path = (TOOL:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local rawlayout = require "rawlayout"
local function module_picture(layout, stream, k)
  local image = rawlayout.decode_picture(layout, MemoryHandle(stream), k)
  local planes = {}
  for i = 0, image:Depth() - 1 do planes[#planes + 1] = image:GetPlane(i) end
  return planes
end
T.run("the layouts module", {
  -- Plane row 0 is the picture's bottom row.
  { "picture 1 after an offset", module_picture, { { width = 1, height = 2, bpp = 8, offset = 1 }, "\9\1\2\3\4", 1 },
    { { "\4\3", "\4\3", "\4\3" } } },
  { "padded 1 bpp rows, mirrored", module_picture,
    { { width = 3, height = 2, bpp = 1, stride = 2, flipx = true }, "\1\255\6\255", 0 },
    { { "\255\255\0\0\0\255", "\255\255\0\0\0\255", "\255\255\0\0\0\255" } } },
  { "alpha, blue first", module_picture, { { width = 1, height = 1, bpp = 32, bgr = true, alpha = true }, "\1\2\3\4", 0 },
    { { "\3", "\2", "\1", "\4" } } },
})

-- The output module, as a tool that writes bytes in hand uses it (rawscan's sheet).
local output = require "output"
output.tool = "sheet-writer"
local function write_through(name, inputs)
  local target, why = output.target(name, inputs)
  if not target then return why end
  output.begin(1, function() return name end, "sheets")
  local ok, write_why = output.write(target, "the sheet's bytes")
  return ok or write_why, T.read(target.path)
end
local dump = OUT .. "/dump.raw"
T.write(dump, "a dump")
T.write(OUT .. "/old-sheet.png", "an old sheet")
T.run("the output module", {
  { "a new file", write_through, { OUT .. "/sheet.png" }, { true, "the sheet's bytes" } },
  { "a file replaced", write_through, { OUT .. "/old-sheet.png" }, { true, "the sheet's bytes" } },
  { "the dump itself", write_through, { OUT .. "/./dump.raw", { { name = dump, id = tesmo.stat(dump).id } } },
    { "the output " .. OUT .. "/./dump.raw is the input " .. dump } },
  { "a folder", write_through, { OUT }, { "can't write " .. OUT .. ": it is a folder" } },
})

-- Standard streams ------------------------------------------------------------

-- raw2png with standard input from a file and standard output to one.
local function streams(input, output, options, stdin, stdout)
  local status = commands.redirected(join(RAW2PNG, input, output, words(options)), stdin, stdout, OUT .. "/stderr.txt")
  return status, T.read(OUT .. "/stderr.txt")
end
local function through_streams(input, output, options, want)
  local stdin, stdout, picture = OUT .. "/stdin.raw", OUT .. "/stdout.bin", OUT .. "/streams.png"
  T.write(stdin, "\1\35")
  T.write(picture, "")
  os.remove(stdout)
  local status, err = streams(input == "-" and "-" or stdin, output == "-" and "-" or picture, options, stdin, stdout)
  if output == "-" then T.write(picture, T.read(stdout)) end
  T.write(OUT .. "/expected.raw", want)
  local checked = T.exec({ RAWMODEL, "check", picture, "--raw", OUT .. "/expected.raw", "--width", #want, "--height", 1,
                           "--bpp", 8 })
  return status, err, checked, output == "-" and "" or T.read(stdout)
end
T.run("standard streams", {
  { "- reads standard input", through_streams, { "-", "streams.png", "--width 4 --bpp 4 --flipx", "\34\51\0\17" },
    { 0, "", 0, OUT .. "/streams.png: 4 x 1, 4 bpp, input bytes 0 to 1\n" } },
  { "- writes standard output, the line goes to standard error", through_streams,
    { "file", "-", "--width 4 --height 1 --bpp 4 --flipx", "\34\51\0\17" },
    { 0, "standard output: 4 x 1, 4 bpp, input bytes 0 to 1\n", 0, "" } },
})

local short = OUT .. "/short.raw"
T.write(short, "\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16\17\18\19\20")

-- A run past the end of its input: --allow-short gives black pictures there.
local function short_run()
  local output = OUT .. "/run.png"
  local status, out, err = raw2png(short, output, "--width 3 --height 1 --bpp 32 --count 3 --allow-short")
  local pictures = { OUT .. "/run-0.png", OUT .. "/run-1.png", OUT .. "/run-2.png" }
  local checked, said = T.exec(join(RAWMODEL, "check", pictures, "--raw", short, words("--width 3 --height 1 --bpp 32")))
  return status, (out:gsub(OUT:gsub("%p", "%%%0") .. "/", "")), err, checked == 0 or said
end
T.run("a run past the end", {
  { "3 pictures of 12 bytes from 20", short_run, {},
    { 0, "run-0.png: 3 x 1, 32 bpp, input bytes 0 to 11\n" ..
         "run-1.png: 3 x 1, 32 bpp, input bytes 12 to 19 (short: the rest black)\n" ..
         "run-2.png: 3 x 1, 32 bpp, no input bytes (past the end of short.raw: black)\n",
      "raw2png: warning: " .. short .. " has 20 bytes from byte 0, 3 pictures of 3 x 1 at 32 bpp need 36; " ..
      "the rest is black\n", true } },
})

-- Habits ----------------------------------------------------------------------

-- A run of 11 pictures: numbered 00 to 10, so that they sort; each is its own
-- picture of the input, and the lines come in the order written.
local function numbered_run()
  local input, stem = OUT .. "/eleven.raw", OUT .. "/eleven"
  local bytes = {}
  for i = 1, 11 * 6 do bytes[i] = string.char(i * 7 % 256) end
  T.write(input, table.concat(bytes))
  local status, out, err = raw2png(input, stem .. ".png", "--width 3 --height 2 --bpp 8 --count 11")
  local pictures = {}
  for k = 0, 10 do pictures[#pictures + 1] = string.format("%s-%02d.png", stem, k) end
  local checked, said = T.exec(join(RAWMODEL, "check", pictures, "--raw", input, words("--width 3 --height 2 --bpp 8")))
  local first, last = out:match("^([^\n]*)\n"), out:match("([^\n]*)\n$")
  return status, err, checked == 0 or said, T.exists(stem .. "-0.png"), (first:gsub("^.*/", "")),
         (last:gsub("^.*/", ""))
end

-- Names that start with "-", in the working folder (where some builds' commands
-- must run), removed afterwards.
local function dashed_names(with_end_of_options)
  local input, output = "-e2e-dashed-in.raw", "-e2e-dashed-out.png"
  T.write(input, "\1\2\3\4")
  os.remove(output)
  local options = words("--width 2 --height 2 --bpp 8")
  local status, out, err = T.exec(join(RAW2PNG, options, with_end_of_options and "--" or {}, input, output))
  -- rawmodel reads a word that starts with "-" as an option.
  local checked = T.exec({ RAWMODEL, "check", "./" .. output, "--raw", "./" .. input, "--width", 2, "--height", 2,
                           "--bpp", 8 })
  os.remove(input)
  os.remove(output)
  return status, out, err, checked
end

-- Input bytes that make no whole row are named when the rows were counted.
local function left_over(bytes, options)
  local input = OUT .. "/left.raw"
  T.write(input, bytes)
  local status, _, err = raw2png(input, OUT .. "/left.png", options)
  -- The folder left out of the names, also where the suggested command quotes them.
  err = err:gsub(commands.shell_word(input):gsub("%p", "%%%0"), "left.raw")
  return status, (err:gsub(OUT:gsub("%p", "%%%0") .. "/", ""))
end

-- The rawscan command a warning names runs as given, even for a name the shell must have quoted.
local function hinted_scan()
  local input = OUT .. "/it's a dump.raw"
  T.write(input, ("\1\2\3"):rep(30))
  local _, _, err = raw2png(input, OUT .. "/hinted.png", "--width 1 --bpp 8 --offset 3")
  local command = err:match("to find the layout: (rawscan .-)\n")
  if commands.WINDOWS or not command then return command end
  local folder = RAW2PNG:match("^(.*)/") or "."
  local status, out = T.exec({ "sh", "-c", "PATH=" .. commands.shell_word(folder) .. ":$PATH " .. command .. " --top 1" })
  os.remove(input)
  -- The first line names the dump and the bytes scanned, whatever the finder makes of them.
  return status, out:match("^(.-): "), out:match("^[^\n]*bytes 3 to 90") ~= nil
end

T.run("habits", {
  { "--count names are numbered as wide as the last", numbered_run, {},
    { 0, "", true, false, "eleven-00.png: 3 x 2, 8 bpp, input bytes 0 to 5", "eleven-10.png: 3 x 2, 8 bpp, input bytes 60 to 65" } },
  { "-- ends the options", dashed_names, { true },
    { 0, "-e2e-dashed-out.png: 2 x 2, 8 bpp, input bytes 0 to 3\n", "", 0 } },
  { "without --, a name starting with - is an option", dashed_names, { false },
    { 2, "", 'raw2png: unknown option -e2e-dashed-in.raw ("--" before a file name that starts with "-") ' ..
             "(see --help)\n", 1 } },
  { "--quiet says nothing, not even a warning", T.exec,
    { join(RAW2PNG, short, OUT .. "/quiet.png", words("--width 3 --height 9 --bpp 8 --allow-short --quiet")) },
    { 0, "", "" } },
  { "a byte after the last whole row", left_over, { "\1\2\3\4\5\6\7", "--width 2 --bpp 8" },
    { 0, "raw2png: warning: left.raw has 1 byte after its last whole row (a row of 2 pixels at 8 bpp takes 2): " ..
         "they are left out; to find the layout: rawscan left.raw\n" } },
  { "padded rows: bytes past the last row's padding", left_over, { ("\1"):rep(7), "--width 2 --bpp 8 --stride 3" },
    { 0, "raw2png: warning: left.raw has 1 byte after its last whole row (a row of 2 pixels at 8 bpp takes 3): " ..
         "they are left out; to find the layout: rawscan left.raw\n" } },
  { "more than 8 times taller than wide", left_over, { ("\1"):rep(10), "--width 1 --bpp 8 --offset 1" },
    { 0, "raw2png: warning: the picture is 1 x 9, more than 8 times taller than wide, so --width 1 may be wrong; " ..
         "to find the layout: rawscan left.raw --offset 1\n" } },
  { "8 times taller than wide", left_over, { ("\1"):rep(8), "--width 1 --bpp 8" }, { 0, "" } },
  { "taller and a byte after the last row: the hint once", left_over, { ("\1"):rep(35), "--width 2 --bpp 8" },
    { 0, "raw2png: warning: left.raw has 1 byte after its last whole row (a row of 2 pixels at 8 bpp takes 2): " ..
         "they are left out\nraw2png: warning: the picture is 2 x 17, more than 8 times taller than wide, so " ..
         "--width 2 may be wrong; to find the layout: rawscan left.raw\n" } },
  { "--height given: a tall picture is what was asked", left_over, { ("\1"):rep(9), "--width 1 --height 9 --bpp 8" },
    { 0, "" } },
  { "the rawscan command of a warning runs", hinted_scan, {},
    commands.WINDOWS and { "rawscan '" .. OUT .. "/it'\\''s a dump.raw' --offset 3" } or
    { 0, OUT .. "/it's a dump.raw", true } },
  { "padded rows: the last row's padding alone is no leftover", left_over, { ("\1"):rep(8), "--width 2 --bpp 8 --stride 3" },
    { 0, "" } },
  { "--height given: nothing is said of the rest", left_over, { ("\1"):rep(7), "--width 2 --height 2 --bpp 8" },
    { 0, "" } },
})

-- On a terminal (a pseudo-terminal of script(1)): the progress shows the
-- share done and the bytes, and a PNG is never written to it.
local function on_terminal(list, stdin_command)
  local command = {}
  for i, w in ipairs(list) do command[i] = "'" .. tostring(w):gsub("'", "'\\''") .. "'" end
  local status, out = T.exec({ "script", "-qec", (stdin_command or "") .. table.concat(command, " "), "/dev/null" })
  return status, out
end
if not commands.WINDOWS and T.exec({ "sh", "-c", "command -v script" }) == 0 then
  local picture = OUT .. "/slow.raw"
  T.write(picture, ("\7"):rep(256 * 256 * 3))
  T.run("on a terminal", {
    { "standard output a terminal", function()
        local status, out = on_terminal(join(RAW2PNG, picture, "-", words("--width 96 --bpp 24")))
        return status, (out:gsub("\r", ""))
      end, {}, { 2, "raw2png: won't write a PNG to a terminal: redirect standard output to a file, or name an " ..
                    "OUTPUT.png\n" } },
    { "a terminal named as the output", function()
        local status, out = on_terminal(join(RAW2PNG, picture, "/dev/tty", words("--width 96 --bpp 24")))
        return status, (out:gsub("\r", ""))
      end, {}, { 2, "raw2png: won't write a PNG to the terminal /dev/tty: name a file, or redirect standard output\n" } },
    -- A pipe that stalls for two seconds and a half: how far it is read shows.
    { "the progress of a slow input", function()
        local status, out = on_terminal(join(RAW2PNG, "-", OUT .. "/slow.png", words("--width 256 --height 256 --bpp 24")),
                                        "(head -c 100000 " .. commands.shell_word(picture) .. "; sleep 2.5; tail -c 96608 " ..
                                        commands.shell_word(picture) .. ") | ")
        return status, out:match("raw2png: reading standard input: %d+%%, %d+ KB of 197 KB") ~= nil,
               out:match("slow%.png: 256 x 256, 24 bpp, input bytes 0 to 196607") ~= nil
      end, {}, { 0, true, true } },
  })
else
  io.write("skipped the terminal cases: no script(1) here\n")
end

-- The runner form and the help ------------------------------------------------

T.run("the runner form", {
  { "the start-up banner shows", T.exec, { { TESMO, TOOL, short, OUT .. "/runner.png", "--width", 2, "--height", 2,
    "--bpp", 8 } }, { 0, OUT .. "/runner.png: 2 x 2, 8 bpp, input bytes 0 to 3\n", BANNER } },
  { "--help", function()
      local status, out, err = T.exec({ TESMO, TOOL, "--help" })
      return status, out:match("^Usage: raw2png INPUT OUTPUT.png") ~= nil, err
    end, {}, { 0, true, BANNER } },
  { "--version: the runner's", T.exec, { { RAW2PNG, "--version" } }, { 0, "raw2png " .. tesmo.version .. "\n", "" } },
  { "--help of the command, without the banner", function()
      local status, out, err = T.exec({ RAW2PNG, "--help" })
      return status, out:match("^Usage: raw2png INPUT OUTPUT.png") ~= nil, err
    end, {}, { 0, true, "" } },
})

-- The runner's own command line: its help, and what a misused option is told.
local function runner(...)
  local status, out, err = T.exec({ TESMO, ... })
  return status, out:match("^[^\n]*"), err:match("^[^\n]*")
end
T.run("the runner's options", {
  { "--help", runner, { "--help" },
    { 0, "Usage: tesmo [options] SCRIPT [ARG...]", "" } },
  { "a short option for a long one", runner, { "-p", "x.so", "script.lua" },
    { 2, "", "tesmo: unknown option -p: did you mean --plugin?" } },
  { "an abbreviation", runner, { "--no", "script.lua" }, { 2, "", "tesmo: unknown option --no: did you mean --no-plugin?" } },
  { "an option without its value", runner, { "--plugin" }, { 2, "", "tesmo: --plugin needs a value" } },
  { "a script that starts with -", runner, { "-script.lua" },
    { 2, "", 'tesmo: unknown option -script.lua ("--" before a script that starts with "-")' } },
  { "dashes alone", runner, { "---" }, { 2, "", "tesmo: unknown option ---" } },
})

-- Every run above left no temporary file.
local listing = io.popen(commands.WINDOWS and 'dir /b "' .. OUT .. '"' or "ls -a " .. commands.shell_word(OUT))
local names = listing:read("*a")
listing:close()
T.expect("no temporary file left", not names:match("%.part"), names)

T.finish()
