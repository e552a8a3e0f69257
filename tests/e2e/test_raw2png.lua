-- raw2png from the outside: every bundled sample decodes to a picture equal
-- in every pixel to its raw data, the printed lines say what was done, and
-- bad input ends with status 2 (1 for a failed decode) and no picture.
--   tesmo test_raw2png.lua TESMO PLUGIN TOOL PNGCHECK SAMPLES OUT
local T = require "harness"

local TESMO, TOOL, PNGCHECK, SAMPLES, OUT = T.tesmo, arg[3], arg[4], arg[5], arg[6]
local BANNER = T.BANNER

local function words(text)
  local list = {}
  for w in text:gmatch("%S+") do list[#list + 1] = w end
  return list
end

local function join(...)
  local list = {}
  for _, part in ipairs({ ... }) do
    for _, w in ipairs(type(part) == "table" and part or { part }) do list[#list + 1] = w end
  end
  return list
end

local function tool(input, output, options)
  return T.exec(join(TESMO, TOOL, input, output, options))
end

-- The value given to an option, or nil.
local function option(options, name)
  for i = 1, #options do if options[i] == name then return options[i + 1] end end
end

-- The layout of frame k for the checker: the tool's options with --count
-- dropped and --offset moved to the start of that frame.
local function frame_layout(options, k)
  local layout, i = {}, 1
  while i <= #options do
    if options[i] == "--count" or options[i] == "--offset" then i = i + 1
    else layout[#layout + 1] = options[i] end
    i = i + 1
  end
  local w, h, bpp = tonumber(option(options, "--width")), tonumber(option(options, "--height")),
                    tonumber(option(options, "--bpp"))
  local offset = tonumber(option(options, "--offset") or 0) + k * math.ceil(w * h * bpp / 8)
  return join(layout, "--offset", tostring(offset))
end

-- Decodes one sample; gives the status, standard error and, for each picture
-- written, "equal" or what the checker found.
local function sample(file, options)
  local input, output = SAMPLES .. "/" .. file, OUT .. "/" .. file:gsub("%.raw$", ".png")
  local status, _, err = tool(input, output, options)
  local results = { status, err }
  local count = option(options, "--count") and tonumber(option(options, "--count"))
  for k = 0, (count or 1) - 1 do
    local picture, layout = output, options
    if count then picture, layout = (output:gsub("%.png$", "-" .. k .. ".png")), frame_layout(options, k) end
    local checked, said = T.exec(join(PNGCHECK, picture, input, layout))
    results[#results + 1] = checked == 0 and "equal" or said
  end
  return unpack(results)
end

local rows = {}
for line in io.lines(SAMPLES .. "/samples.txt") do
  local options = words(line)
  local file = table.remove(options, 1)
  local expected = { 0, BANNER }
  for _ = 1, tonumber(option(options, "--count") or 1) do expected[#expected + 1] = "equal" end
  rows[#rows + 1] = { line, sample, { file, options }, expected }
end
T.run("bundled samples", rows)

-- Small inputs of our own, with the exact lines printed.
local short = OUT .. "/short.raw"
T.write(short, "\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16\17\18\19\20")
local function printed(output, options)
  local status, out = tool(short, OUT .. "/" .. output, words(options))
  -- The lines name the pictures by their full path; the folder is left out here.
  return status, (out:gsub(OUT:gsub("%p", "%%%0") .. "/", ""))
end
T.run("printed lines", {
  { "stream ends inside the picture", printed, { "short.png", "--width 4 --height 4 --bpp 24" },
    { 0, "short.png: 4 x 4 at 24 bpp, 20 bytes consumed, stream at 20\n" } },
  { "from an offset", printed, { "offset.png", "--width 2 --height 2 --bpp 8 --offset 5" },
    { 0, "offset.png: 2 x 2 at 8 bpp, 4 bytes consumed, stream at 9\n" } },
  { "offset at the very end", printed, { "end.png", "--width 1 --height 1 --bpp 8 --offset 20" },
    { 0, "end.png: 1 x 1 at 8 bpp, 0 bytes consumed, stream at 20\n" } },
  { "frames in a row", printed, { "run.png", "--width 3 --height 1 --bpp 32 --count 3" },
    { 0, "run-0.png: 3 x 1 at 32 bpp, 12 bytes consumed, stream at 12\n" ..
         "run-1.png: 3 x 1 at 32 bpp, 8 bytes consumed, stream at 20\n" ..
         "run-2.png: 3 x 1 at 32 bpp, 0 bytes consumed, stream at 20\n" } },
  { "packed pixels, one count", printed, { "one.png", "--width 5 --height 2 --bpp 1 --flipy --count 1" },
    { 0, "one-0.png: 5 x 2 at 1 bpp, 2 bytes consumed, stream at 2\n" } },
})
T.run("short pictures decoded", {
  { "zeros past the end", T.exec, { { PNGCHECK, OUT .. "/short.png", short, "--width", "4", "--height", "4",
    "--bpp", "24" } }, { 0, OUT .. "/short.png: equal\n", "" } },
  { "second frame", T.exec, { { PNGCHECK, OUT .. "/run-1.png", short, "--width", "3", "--height", "1",
    "--bpp", "32", "--offset", "12" } }, { 0, OUT .. "/run-1.png: equal\n", "" } },
})

-- Failures: status, the message, and the output file left as it was (a file
-- that did not exist is not created; one that did keeps its bytes).
local KEPT = "kept bytes"
local function refused(options, input, output)
  local fresh, kept = output or OUT .. "/refused.png", OUT .. "/kept.png"
  os.remove(fresh)
  T.write(kept, KEPT)
  local status, out, err = tool(input or short, fresh, words(options))
  -- The same call onto an existing picture must leave it as it was.
  local kept_intact = output ~= nil or (tool(input or short, kept, words(options)) == status and T.read(kept) == KEPT)
  return status, out, err, T.exists(fresh), kept_intact
end
local function usage(message)
  return { 2, "", BANNER .. "raw2png: " .. message .. " (see --help)\n", false, true }
end
local function input_error(message)
  return { 2, "", BANNER .. "raw2png: " .. message .. "\n", false, true }
end
local missing = OUT .. "/no-such-file.raw"
T.run("refused", {
  { "no --bpp", refused, { "--width 2 --height 2" }, usage("--bpp is missing") },
  { "no --width", refused, { "--height 2 --bpp 8" }, usage("--width is missing") },
  { "bpp 3", refused, { "--width 2 --height 2 --bpp 3" }, usage("--bpp must be 1, 2, 4, 8, 24 or 32, not 3") },
  { "bpp 16", refused, { "--width 2 --height 2 --bpp 16" }, usage("--bpp must be 1, 2, 4, 8, 24 or 32, not 16") },
  { "width 0", refused, { "--width 0 --height 2 --bpp 8" }, usage("--width needs a whole number from 1, not 0") },
  { "width -1", refused, { "--width -1 --height 2 --bpp 8" },
    usage("--width needs a whole number from 1, not -1") },
  { "height 2.5", refused, { "--width 2 --height 2.5 --bpp 8" },
    usage("--height needs a whole number from 1, not 2.5") },
  { "width beyond an int", refused, { "--width 2147483648 --height 1 --bpp 8" },
    usage("--width needs a whole number from 1, not 2147483648") },
  { "offset without value", refused, { "--width 2 --height 2 --bpp 8 --offset" },
    usage("--offset needs a whole number from 0, not nil") },
  { "too large for an image", refused, { "--width 65536 --height 65536 --bpp 1" },
    usage("a picture of 65536 x 65536 is too large") },
  { "count 0", refused, { "--width 2 --height 2 --bpp 8 --count 0" },
    usage("--count needs a whole number from 1, not 0") },
  { "unknown option", refused, { "--width 2 --height 2 --bpp 8 --flip" }, usage("unknown option --flip") },
  { "a third file", refused, { "--width 2 --height 2 --bpp 8 extra.png" }, usage("needs an INPUT and an OUTPUT.png") },
  { "missing input", refused, { "--width 2 --height 2 --bpp 8", missing },
    input_error("Can't open file " .. missing .. ": No such file or directory") },
  { "a folder as input", refused, { "--width 2 --height 2 --bpp 8", OUT },
    input_error("Can't open file " .. OUT .. ": not a regular file") },
  { "offset past the end", refused, { "--width 2 --height 2 --bpp 8 --offset 21" },
    input_error("offset 21 is past the end of " .. short .. " (20 bytes)") },
  { "no folder for the output", refused, { "--width 2 --height 2 --bpp 8", nil, OUT .. "/none/x.png" },
    { 1, "", BANNER .. "raw2png: can't write image to " .. OUT .. "/none/x.png\n", false, true } },
})

-- A file whose size says more than it holds: reading past its content fails
-- inside the plug-in, which the tool reports with status 1.
local SHORT_READ = "/sys/devices/system/cpu/online"
local ok, stream = pcall(FileHandle, SHORT_READ)
if ok and stream:size() > #(T.read(SHORT_READ) or "") + 16 then
  T.run("failed decode", {
    { "short read", refused, { "--width 4 --height 4 --bpp 8", SHORT_READ },
      { 1, "", BANNER .. "raw2png: Short read on " .. SHORT_READ .. "\n", false, true } },
  })
else
  io.write("skipped the short-read case: ", SHORT_READ, " is not a file that reads short\n")
end

T.run("help", {
  { "--help", function()
      local status, out, err = T.exec({ TESMO, TOOL, "--help" })
      return status, out:match("^usage: tesmo tools/raw2png.lua INPUT OUTPUT.png") ~= nil, err
    end, {}, { 0, true, BANNER } },
})

T.finish()
