-- raw2png from the outside: the bundled samples and small hand-made inputs
-- decode to exactly the pictures their layouts say, the printed lines say
-- what was done, and every refusal and failure gives its status and message
-- and leaves the output as it was.
--   tesmo test_raw2png.lua TESMO PLUGIN TOOL RAW2PNG RAWMODEL SAMPLES OUT
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local commands = require "commands"

local TESMO, TOOL, RAW2PNG, RAWMODEL, SAMPLES, OUT = T.tesmo, arg[3], arg[4], arg[5], arg[6], arg[7]
local BANNER = T.BANNER
local WINDOWS = package.config:sub(1, 1) == "\\"

local words, join = commands.words, commands.join

local function raw2png(input, output, options)
  return T.exec(join(RAW2PNG, input, output, words(options)))
end

-- The value given to an option, or nil.
local function option(options, name)
  for i = 1, #options do if options[i] == name then return options[i + 1] end end
end

local function bytes(list)
  local chars = {}
  for i, b in ipairs(list) do chars[i] = string.char(b) end
  return table.concat(chars)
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
  local layout = {}
  for i = 1, #options do
    if options[i] == "--count" then options[i + 1] = nil end
    layout[#layout + 1] = options[i] ~= "--count" and options[i] or nil
  end
  local checked = T.exec(join(RAWMODEL, "check", pictures, "--raw", input, layout))
  return status, err, checked
end

local rows = {}
for line in io.lines(SAMPLES .. "/samples.txt") do
  local options = words(line)
  local file = table.remove(options, 1)
  rows[#rows + 1] = { line, sample, { file, options }, { 0, "", 0 } }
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
  return status, err, checked == 0 and "equal" or said, (out:match(": (%d+ x %d+ at %d+ bpp, .*)\n$"))
end
local W, B = "\255", "\0"
-- name, input, options, the picture expected and its depth, the printed line
local EXACT = {
  { "1 bpp, 12 x 2: every pixel white", "\255\255\255", "--width 12 --height 2 --bpp 1", W:rep(24), 8,
    "12 x 2 at 1 bpp, 3 bytes consumed, stream at 3" },
  { "4 bpp --flipx", "\1\35", "--width 4 --height 1 --bpp 4 --flipx", "\34\51\0\17", 8,
    "4 x 1 at 4 bpp, 2 bytes consumed, stream at 2" },
  { "4 bpp", "\1\35", "--width 4 --height 1 --bpp 4", "\17\0\51\34", 8, "4 x 1 at 4 bpp, 2 bytes consumed, stream at 2" },
  { "1 bpp: rows run on within a byte", "\11", "--width 3 --height 2 --bpp 1", W .. W .. B .. W .. B .. B, 8,
    "3 x 2 at 1 bpp, 1 bytes consumed, stream at 1" },
  { "1 bpp --flipx", "\11", "--width 3 --height 2 --bpp 1 --flipx", B .. W .. W .. B .. B .. W, 8,
    "3 x 2 at 1 bpp, 1 bytes consumed, stream at 1" },
  { "1 bpp --flipy", "\11", "--width 3 --height 2 --bpp 1 --flipy", W .. B .. B .. W .. W .. B, 8,
    "3 x 2 at 1 bpp, 1 bytes consumed, stream at 1" },
  { "1 bpp --flipx --flipy", "\11", "--width 3 --height 2 --bpp 1 --flipx --flipy", B .. B .. W .. B .. W .. W, 8,
    "3 x 2 at 1 bpp, 1 bytes consumed, stream at 1" },
  { "1 bpp --msb-first", "\176", "--width 3 --height 2 --bpp 1 --msb-first", W .. B .. W .. W .. B .. B, 8,
    "3 x 2 at 1 bpp, 1 bytes consumed, stream at 1" },
  { "2 bpp", "\228", "--width 4 --height 1 --bpp 2", "\0\85\170\255", 8, "4 x 1 at 2 bpp, 1 bytes consumed, stream at 1" },
  { "2 bpp --msb-first", "\228", "--width 4 --height 1 --bpp 2 --msb-first", "\255\170\85\0", 8,
    "4 x 1 at 2 bpp, 1 bytes consumed, stream at 1" },
  { "4 bpp --msb-first --flipx", "\18\52", "--width 3 --height 1 --bpp 4 --msb-first --flipx", "\51\34\17", 8,
    "3 x 1 at 4 bpp, 2 bytes consumed, stream at 2" },
  { "1 bpp, rows padded to the byte", "\3\4", "--width 3 --height 2 --bpp 1 --stride 1", W .. W .. B .. B .. B .. W, 8,
    "3 x 2 at 1 bpp, 2 bytes consumed, stream at 2" },
  { "24 bpp, rows padded by a byte", "\1\2\3\4\5\6\99\7\8\9\10\11\12\99", "--width 2 --height 2 --bpp 24 --stride 7",
    "\1\2\3\4\5\6\7\8\9\10\11\12", 24, "2 x 2 at 24 bpp, 14 bytes consumed, stream at 14" },
  { "24 bpp --bgr", "\1\2\3", "--width 1 --height 1 --bpp 24 --bgr", "\3\2\1", 24,
    "1 x 1 at 24 bpp, 3 bytes consumed, stream at 3" },
  { "32 bpp drops the fourth byte", "\1\2\3\4\5\6\7\8", "--width 2 --height 1 --bpp 32", "\1\2\3\5\6\7", 24,
    "2 x 1 at 32 bpp, 8 bytes consumed, stream at 8" },
  { "32 bpp --alpha --flipx --flipy", "\1\2\3\4\5\6\7\8", "--width 1 --height 2 --bpp 32 --alpha --flipx --flipy",
    "\5\6\7\8\1\2\3\4", 32, "1 x 2 at 32 bpp, 8 bytes consumed, stream at 8" },
  { "32 bpp --alpha --bgr --flipx", "\1\2\3\4\5\6\7\8", "--width 2 --height 1 --bpp 32 --alpha --bgr --flipx",
    "\7\6\5\8\3\2\1\4", 32, "2 x 1 at 32 bpp, 8 bytes consumed, stream at 8" },
  { "hexadecimal numbers, --option=value", "\1\35", "--width=0x4 --height 0X1 --bpp=4 --flipx", "\34\51\0\17", 8,
    "4 x 1 at 4 bpp, 2 bytes consumed, stream at 2" },
  { "no --height: the whole rows there are", "\255\255", "--width 5 --bpp 1", W:rep(15), 8,
    "5 x 3 at 1 bpp, 2 bytes consumed, stream at 2" },
  { "no --height, padded rows: the last one's padding left out", "\1\2\3\4\5", "--width 2 --bpp 8 --stride 3",
    "\1\2\4\5", 8, "2 x 2 at 8 bpp, 5 bytes consumed, stream at 5" },
  { "from an offset", "\1\2\3\4\5\6\7\8\9", "--width 2 --height 2 --bpp 8 --offset 5", "\6\7\8\9", 8,
    "2 x 2 at 8 bpp, 4 bytes consumed, stream at 9" },
  { "--rgb", "\1\35", "--width 4 --height 1 --bpp 4 --rgb", "\17\0\51\34", 8,
    "4 x 1 at 4 bpp, 2 bytes consumed, stream at 2" },
}
local exact_rows = {}
for _, c in ipairs(EXACT) do
  exact_rows[#exact_rows + 1] = { c[1], exact, { c[2], c[3], c[4], c[5], c[6] }, { 0, "", "equal", c[6] } }
end
exact_rows[#exact_rows + 1] = {
  "short, --allow-short: the rest black", exact, { "\1\2\3\4\5", "--width 2 --height 1 --bpp 24 --allow-short",
  "\1\2\3\4\5\0", 24, "2 x 1" },
  { 0, "raw2png: warning: " .. OUT .. "/exact.raw has 5 bytes from byte 0, a picture of 2 x 1 at 24 bpp needs 6; " ..
       "the rest is black\n", "equal", "2 x 1 at 24 bpp, 5 bytes consumed, stream at 5" } }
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

-- Standard streams ------------------------------------------------------------

local function quote(word)
  if WINDOWS then return '"' .. word .. '"' end
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- raw2png with standard input from a file and standard output to one.
local function streams(input, output, options, stdin, stdout)
  local command = table.concat({ quote(RAW2PNG), quote(input), quote(output), options, "<" .. quote(stdin),
                                 ">" .. quote(stdout), "2>" .. quote(OUT .. "/stderr.txt") }, " ")
  if WINDOWS then command = '"' .. command .. '"' end
  local raw = os.execute(command)
  return WINDOWS and raw or math.floor(raw / 256), T.read(OUT .. "/stderr.txt")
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
    { 0, "", 0, OUT .. "/streams.png: 4 x 1 at 4 bpp, 2 bytes consumed, stream at 2\n" } },
  { "- writes standard output, the line goes to standard error", through_streams,
    { "file", "-", "--width 4 --height 1 --bpp 4 --flipx", "\34\51\0\17" },
    { 0, "standard output: 4 x 1 at 4 bpp, 2 bytes consumed, stream at 2\n", 0, "" } },
})

-- Refusals and failures -------------------------------------------------------

-- Runs the tool onto a fresh output and onto an existing one: gives the
-- status, both streams, whether the fresh output was created, and whether
-- the existing one kept its bytes (true when an output is given).
local KEPT = "kept bytes"
local short = OUT .. "/short.raw"
T.write(short, "\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16\17\18\19\20")
local function refused(options, input, output)
  local fresh, kept = output or OUT .. "/refused.png", OUT .. "/kept.png"
  if not output then os.remove(fresh) end
  T.write(kept, KEPT)
  local status, out, err = raw2png(input or short, fresh, options)
  local kept_intact = output ~= nil or (raw2png(input or short, kept, options) == status and T.read(kept) == KEPT)
  return status, out, err, output == nil and T.exists(fresh), kept_intact
end
local function usage(message)
  return { 2, "", "raw2png: " .. message .. " (see --help)\n", false, true }
end
local function bad_input(message)
  return { 2, "", "raw2png: " .. message .. "\n", false, true }
end
local function failed(message)
  return { 1, "", "raw2png: " .. message .. "\n", false, true }
end
local WHOLE = "a whole number from 1 to 2147483647"
local DEPTHS = "1, 2, 4, 8, 24 or 32"
local missing = OUT .. "/no-such-file.raw"
T.run("bad arguments", {
  { "no --bpp", refused, { "--width 2 --height 2" }, usage("--bpp is missing") },
  { "no --width", refused, { "--height 2 --bpp 8" }, usage("--width is missing") },
  { "bpp 3", refused, { "--width 2 --height 2 --bpp 3" }, usage('--bpp needs ' .. DEPTHS .. ', not "3"') },
  { "bpp 16", refused, { "--width 2 --height 2 --bpp=16" }, usage('--bpp needs ' .. DEPTHS .. ', not "16"') },
  { "--bpp without a value", refused, { "--width 2 --height 2 --bpp" }, usage("--bpp needs a value: " .. DEPTHS) },
  { "--bpp followed by an option", refused, { "--width 2 --bpp --flipx" }, usage("--bpp needs a value: " .. DEPTHS) },
  { "width 0", refused, { "--width 0 --height 2 --bpp 8" }, usage('--width needs ' .. WHOLE .. ', not "0"') },
  { "width -1", refused, { "--width -1 --height 2 --bpp 8" }, usage('--width needs ' .. WHOLE .. ', not "-1"') },
  { "height 2.5", refused, { "--width 2 --height 2.5 --bpp 8" }, usage('--height needs ' .. WHOLE .. ', not "2.5"') },
  { "width beyond an int", refused, { "--width 2147483648 --height 1 --bpp 8" },
    usage('--width needs ' .. WHOLE .. ', not "2147483648"') },
  { "hexadecimal without digits", refused, { "--width 0x --height 1 --bpp 8" }, usage('--width needs ' .. WHOLE .. ', not "0x"') },
  { "empty value", refused, { "--width= --height 1 --bpp 8" }, usage('--width needs ' .. WHOLE .. ', not ""') },
  { "offset without a value", refused, { "--width 2 --height 2 --bpp 8 --offset" },
    usage("--offset needs a value: a whole number from 0 to 2147483647") },
  { "count 0", refused, { "--width 2 --height 2 --bpp 8 --count 0" }, usage('--count needs ' .. WHOLE .. ', not "0"') },
  { "a flag given a value", refused, { "--width 2 --height 2 --bpp 8 --flipx=1" }, usage("--flipx takes no value") },
  { "unknown option", refused, { "--width 2 --height 2 --bpp 8 --flip" }, usage("unknown option --flip") },
  { "a third file", refused, { "--width 2 --height 2 --bpp 8 extra.png" }, usage("needs an INPUT and an OUTPUT.png") },
  { "--msb-first at 8 bpp", refused, { "--width 2 --height 2 --bpp 8 --msb-first" }, usage("--msb-first needs --bpp 1, 2 or 4") },
  { "--bgr at 8 bpp", refused, { "--width 2 --height 2 --bpp 8 --bgr" }, usage("--bgr needs --bpp 24 or 32") },
  { "--alpha at 24 bpp", refused, { "--width 2 --height 2 --bpp 24 --alpha" }, usage("--alpha needs --bpp 32") },
  { "a stride shorter than a row", refused, { "--width 4 --height 1 --bpp 24 --stride 11" },
    usage("--stride needs at least the 12 bytes of a row of 4 pixels at 24 bpp, not 11") },
  { "packed rows: the stride rounds the row up to a byte", refused, { "--width 9 --height 1 --bpp 1 --stride 1" },
    usage("--stride needs at least the 2 bytes of a row of 9 pixels at 1 bpp, not 1") },
  { "--count without --height", refused, { "--width 2 --bpp 8 --count 2" }, usage("--count needs --height") },
  { "standard output, two pictures", refused, { "--width 2 --height 1 --bpp 8 --count 2", short, "-" },
    { 2, "", "raw2png: standard output takes one picture, not --count 2 (see --help)\n", false, true } },
  { "too large for an image", refused, { "--width 65536 --height 65536 --bpp 1 --allow-short" },
    usage("a picture of 65536 x 65536 is too large") },
})
T.run("bad input", {
  { "missing input", refused, { "--width 2 --height 2 --bpp 8", missing },
    bad_input("can't read " .. missing .. ": No such file or directory") },
  { "a folder as input", refused, { "--width 2 --height 2 --bpp 8", OUT }, bad_input("can't read " .. OUT .. ": it is a folder") },
  { "offset past the end", refused, { "--width 2 --height 2 --bpp 8 --offset 21" },
    bad_input("--offset 21 is past the end of " .. short .. " (20 bytes)") },
  { "fewer bytes than the picture", refused, { "--width 4 --height 4 --bpp 24" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 4 x 4 at 24 bpp needs 48 (--allow-short decodes it, " ..
              "the rest black)") },
  { "from an offset at the end", refused, { "--width 1 --height 1 --bpp 8 --offset 20" },
    bad_input(short .. " has 0 bytes from byte 20, a picture of 1 x 1 at 8 bpp needs 1 (--allow-short decodes it, " ..
              "the rest black)") },
  { "--count 4 on two pictures", refused, { "--width 8 --height 1 --bpp 8 --count 4" },
    bad_input(short .. " has 20 bytes from byte 0, 4 pictures of 8 x 1 at 8 bpp need 32 (--allow-short decodes them, " ..
              "the rest black)") },
  { "a mistyped height", refused, { "--width 2 --height 40960 --bpp 8" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 2 x 40960 at 8 bpp needs 81920 (--allow-short decodes " ..
              "it, the rest black)") },
  { "a mistyped width", refused, { "--width 715827882 --height 1 --bpp 8" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 715827882 x 1 at 8 bpp needs 715827882 (--allow-short " ..
              "decodes it, the rest black)") },
  { "padded rows: the last row must be there", refused, { "--width 2 --height 3 --bpp 8 --stride 10" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 2 x 3 at 8 bpp needs 22 (--allow-short decodes it, " ..
              "the rest black)") },
  { "no whole row without --height", refused, { "--width 21 --bpp 8" },
    bad_input(short .. " holds no whole row of 21 pixels at 8 bpp from byte 0 (20 bytes there)") },
  { "the output is the input", refused, { "--width 2 --height 2 --bpp 8", short, short },
    bad_input("the output " .. short .. " is the input file") },
  { "the output is the input, named another way", refused, { "--width 2 --height 2 --bpp 8", short, OUT .. "/./short.raw" },
    bad_input("the output " .. OUT .. "/./short.raw is the input file") },
})
-- A run whose second picture would land on the input writes none of them.
local function run_onto_input()
  local input = OUT .. "/run-1.png"
  T.write(input, T.read(short))
  os.remove(OUT .. "/run-0.png")
  local status, out, err = raw2png(input, OUT .. "/run.png", "--width 2 --height 1 --bpp 8 --count 2")
  return status, out, err, T.exists(OUT .. "/run-0.png"), T.read(input) == T.read(short)
end
T.run("a run onto its input", {
  { "picture 1 of the run is the input", run_onto_input, {},
    { 2, "", "raw2png: the output " .. OUT .. "/run-1.png is the input file\n", false, true } },
})
T.expect("the input is unchanged", T.read(short) == "\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16\17\18\19\20")

-- Write failures: the system's reason, status 1, nothing left behind.
local function write_failure(output, reason_pattern)
  local status, out, err = raw2png(short, output, "--width 2 --height 2 --bpp 8")
  local prefix = "raw2png: can't write " .. output .. ": "
  local said = err:sub(1, #prefix) == prefix and err:sub(#prefix + 1)
  return status, out, said and said:match(reason_pattern) ~= nil or err
end
local write_rows = {
  { "no such folder", write_failure, { OUT .. "/none/x.png", "^No such file or directory\n$" }, { 1, "", true } },
  { "a folder as the output", write_failure, { OUT, WINDOWS and "^.+\n$" or "^Is a directory\n$" }, { 1, "", true } },
}
-- Linux's own places: a full device and a file system no one may write.
if not WINDOWS then
  write_rows[#write_rows + 1] = { "a full device", write_failure, { "/dev/full", "^No space left on device\n$" },
                                  { 1, "", true } }
  write_rows[#write_rows + 1] = { "a place no one may write", write_failure, { "/sys/x.png", "^Permission denied\n$" },
                                  { 1, "", true } }
  write_rows[#write_rows + 1] = { "standard output on a full device", streams,
    { short, "-", "--width 2 --height 2 --bpp 8", short, "/dev/full" },
    { 1, "raw2png: can't write standard output: No space left on device\n" } }
end
T.run("write failures", write_rows)
if not WINDOWS then
  local dev_full = tesmo.stat("/dev/full")
  T.expect("/dev/full is still a device", dev_full and dev_full.kind == "device")
end

-- A file whose size says more than it holds fails while reading, with status 1.
local SHORT_READ = "/sys/devices/system/cpu/online"
local info = tesmo.stat(SHORT_READ)
if info and info.kind == "file" and #(T.read(SHORT_READ) or "") < 64 then
  T.run("failed read", {
    { "short read", refused, { "--width 64 --height 64 --bpp 8", SHORT_READ },
      failed("can't read " .. SHORT_READ .. ": it ended after " .. #T.read(SHORT_READ) .. " of its 4096 bytes") },
  })
else
  io.write("skipped the short-read case: ", SHORT_READ, " is not a file that reads short\n")
end

-- Every failure above left no temporary file.
local listing = io.popen((WINDOWS and 'dir /b "' or "ls -a '") .. OUT .. (WINDOWS and '"' or "'"))
local names = listing:read("*a")
listing:close()
T.expect("no temporary file left", not names:match("%.part"), names)

-- A FIFO is written in place, never replaced by a file.
if not WINDOWS then
  local fifo, copy = OUT .. "/fifo", OUT .. "/from-fifo.png"
  os.remove(fifo)
  T.exec({ "mkfifo", fifo })
  local status = T.exec({ "sh", "-c", 'cat "$1" > "$2" & "$3" "$4" "$1" --width 2 --height 2 --bpp 8 && wait',
                          "sh", fifo, copy, RAW2PNG, short })
  local kind = tesmo.stat(fifo)
  T.expect("writes into a FIFO", status == 0 and kind and kind.kind == "fifo", "status " .. status)
  T.run("the picture through a FIFO", {
    { "pixels", T.exec, { { RAWMODEL, "check", copy, "--raw", short, "--width", 2, "--height", 2, "--bpp", 8 } },
      { 0, copy .. ": equal\n", "" } },
  })
end

-- The runner form and the help ------------------------------------------------

T.run("the runner form", {
  { "the start-up banner shows", T.exec, { { TESMO, TOOL, short, OUT .. "/runner.png", "--width", 2, "--height", 2,
    "--bpp", 8 } }, { 0, OUT .. "/runner.png: 2 x 2 at 8 bpp, 4 bytes consumed, stream at 4\n", BANNER } },
  { "--help", function()
      local status, out, err = T.exec({ TESMO, TOOL, "--help" })
      return status, out:match("^usage: raw2png INPUT OUTPUT.png") ~= nil, err
    end, {}, { 0, true, BANNER } },
  { "--help of the command, without the banner", function()
      local status, out, err = T.exec({ RAW2PNG, "--help" })
      return status, out:match("^usage: raw2png INPUT OUTPUT.png") ~= nil, err
    end, {}, { 0, true, "" } },
})

T.finish()
