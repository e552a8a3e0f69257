-- SPDX-License-Identifier: MIT
-- raw2png's refusals and failures: each gives its exit status and its
-- message, and leaves the output as it was (a file that did not exist is not
-- created, one that did keeps its bytes) with nothing half-written beside it.
--   tesmo test_refusals.lua TESMO PLUGIN RAW2PNG RAWMODEL OUT
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local commands = require "commands"
local Q = commands.shell_word

local RAW2PNG, RAWMODEL, OUT = arg[3], arg[4], arg[5]
local WINDOWS = commands.WINDOWS
local words, join = commands.words, commands.join

local function raw2png(input, output, options)
  return T.exec(join(RAW2PNG, input, output, words(options)))
end

-- raw2png with standard input from a file and standard output to one.
local function streams(input, output, options, stdin, stdout)
  local status = commands.redirected(join(RAW2PNG, input, output, words(options)), stdin, stdout, OUT .. "/stderr.txt")
  return status, T.read(OUT .. "/stderr.txt")
end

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
local DEPTHS = "1, 2, 4, 8, 16, 24 or 32"
local function too_large(message)
  return { 2, "", "raw2png: " .. message .. "\n", false, true }
end
local missing = OUT .. "/no-such-file.raw"
local argument_rows = {
  { "no --bpp", refused, { "--width 2 --height 2" }, usage("--bpp is missing") },
  { "no --width", refused, { "--height 2 --bpp 8" }, usage("--width is missing") },
  { "bpp 3", refused, { "--width 2 --height 2 --bpp 3" }, usage('--bpp needs ' .. DEPTHS .. ', not "3"') },
  { "bpp 12", refused, { "--width 2 --height 2 --bpp=12" }, usage('--bpp needs ' .. DEPTHS .. ', not "12"') },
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
    usage("--offset needs a value: a whole number from 0 to " .. "9007199254740991") },
  { "count 0", refused, { "--width 2 --height 2 --bpp 8 --count 0" }, usage('--count needs ' .. WHOLE .. ', not "0"') },
  { "a flag given a value", refused, { "--width 2 --height 2 --bpp 8 --flipx=1" }, usage("--flipx takes no value") },
  { "unknown option", refused, { "--width 2 --height 2 --bpp 8 --frob" }, usage("unknown option --frob") },
  -- What an unknown option probably meant: the long options it begins, else the nearest few edits away.
  { "a short option", refused, { "-w 2 --height 2 --bpp 8" }, usage("unknown option -w: did you mean --width?") },
  { "a short option of many", refused, { "--width 2 --height 2 --bpp 8 -f" },
    usage("unknown option -f: did you mean --fast, --flipx or --flipy?") },
  { "an abbreviation", refused, { "--width 2 --height 2 --bpp 8 --rgb5" },
    usage("unknown option --rgb5: did you mean --rgb555 or --rgb565?") },
  { "a long option with one dash", refused, { "-height 2 --width 2 --bpp 8" },
    usage("unknown option -height: did you mean --height?") },
  { "a misspelt option with its value", refused, { "--widht=2 --height 2 --bpp 8" },
    usage("unknown option --widht=2: did you mean --width?") },
  { "a letter left out", refused, { "--width 2 --height 2 --bpp 8 --flpy" },
    usage("unknown option --flpy: did you mean --flipy?") },
  { "two edits in a long name", refused, { "--width 2 --height 2 --bpp 8 --bigendain" },
    usage("unknown option --bigendain: did you mean --big-endian?") },
  { "a third file", refused, { "--width 2 --height 2 --bpp 8 extra.png" },
    usage("takes one INPUT and one OUTPUT.png, not also extra.png") },
  { "no OUTPUT", T.exec, { join(RAW2PNG, short, words("--width 2 --height 2 --bpp 8")) },
    { 2, "", "raw2png: needs an INPUT and an OUTPUT.png (see --help)\n" } },
  { "--msb-first at 8 bpp", refused, { "--width 2 --height 2 --bpp 8 --msb-first" }, usage("--msb-first needs --bpp 1, 2 or 4, or --planes") },
  { "--bgr at 8 bpp", refused, { "--width 2 --height 2 --bpp 8 --bgr" },
    usage("--bgr needs --bpp 24 or 32, or --bpp 16") },
  { "--alpha at 24 bpp", refused, { "--width 2 --height 2 --bpp 24 --alpha" },
    usage("--alpha needs --bpp 32, or --bpp 16 with --rgb555") },
  { "a stride shorter than a row", refused, { "--width 4 --height 1 --bpp 24 --stride 11" },
    usage("--stride needs at least the 12 bytes of a row of 4 pixels at 24 bpp, not 11") },
  { "packed rows: the stride rounds the row up to a byte", refused, { "--width 9 --height 1 --bpp 1 --stride 1" },
    usage("--stride needs at least the 2 bytes of a row of 9 pixels at 1 bpp, not 1") },
  { "--count without --height", refused, { "--width 2 --bpp 8 --count 2" }, usage("--count needs --height") },
  { "--fast with --best", refused, { "--width 2 --height 2 --bpp 8 --fast --best" },
    usage("give one of --fast and --best, not both") },
  { "standard output, two pictures", refused, { "--width 2 --height 1 --bpp 8 --count 2", short, "-" },
    { 2, "", "raw2png: standard output takes one picture, not --count 2 (see --help)\n", false, true } },
}
-- The 16-bit layouts' options.
local sixteen_rows = {
  { "--rgb555 at 24 bpp", refused, { "--width 2 --height 2 --bpp 24 --rgb555" }, usage("--rgb555 needs --bpp 16") },
  { "--grey16 at 8 bpp", refused, { "--width 2 --height 2 --bpp 8 --grey16" }, usage("--grey16 needs --bpp 16") },
  { "two 16-bit forms", refused, { "--width 2 --height 2 --bpp 16 --grey16 --rgb555" },
    usage("give one of --rgb565, --rgb555 and --grey16, not --rgb555 and --grey16") },
  { "--big-endian at 8 bpp", refused, { "--width 2 --height 2 --bpp 8 --big-endian" }, usage("--big-endian needs --bpp 16, or --palette-format rgb565 or rgb555") },
  { "--bgr of grey", refused, { "--width 2 --height 2 --bpp 16 --grey16 --bgr" },
    usage("--bgr can't go with --grey16: a grey sample has no blue") },
  { "--rgb of 16-bit grey", refused, { "--width 2 --height 2 --bpp 16 --grey16 --rgb" },
    usage("--rgb can't go with --grey16, which is written as 16-bit grey") },
  { "--alpha of RGB565", refused, { "--width 2 --height 2 --bpp 16 --alpha" },
    usage("--alpha needs --bpp 32, or --bpp 16 with --rgb555") },
  { "--msb-first at 16 bpp", refused, { "--width 2 --height 2 --bpp 16 --msb-first" },
    usage("--msb-first needs --bpp 1, 2 or 4, or --planes") },
  { "a stride shorter than a row of words", refused, { "--width 3 --height 2 --bpp 16 --stride 5" },
    usage("--stride needs at least the 6 bytes of a row of 3 pixels at 16 bpp, not 5") },
}
for _, row in ipairs(sixteen_rows) do argument_rows[#argument_rows + 1] = row end
T.run("bad arguments", argument_rows)
-- Palettes, tiles, gaps, columns and planes: each misuse refused by the
-- options alone, before any work. The table is 4 entries of short.raw.
local LAYOUT_ROWS = {
  { "--palette above 8 bpp", "--width 2 --height 2 --bpp 24 --palette " .. Q(short),
    "--palette needs --bpp 1, 2, 4 or 8, or --planes" },
  { "--palette with --invert", "--width 2 --height 2 --bpp 8 --palette " .. Q(short) .. " --palette-count 4 --invert",
    "--invert can't go with --palette: the table gives the colours" },
  { "--palette-format without --palette", "--width 2 --height 2 --bpp 8 --palette-format bgr",
    "--palette-format needs --palette" },
  { "an unknown palette format", "--width 2 --height 2 --bpp 8 --palette " .. Q(short) .. " --palette-format cmyk",
    '--palette-format needs rgb, bgr, rgbx, bgrx, rgba, bgra, rgb565, rgb555 or vga, not "cmyk"' },
  { "--palette-count past 256", "--width 2 --height 2 --bpp 8 --palette " .. Q(short) .. " --palette-count 257",
    '--palette-count needs a whole number from 1 to 256, not "257"' },
  { "--palette from standard input", "--width 2 --height 2 --bpp 8 --palette -",
    "--palette needs a file, not standard input" },
  { "--width not a multiple of the tile", "--width 10 --height 8 --bpp 8 --tile 4x8",
    "--width 10 is not a multiple of the tile's width 4" },
  { "--height not a multiple of the tile", "--width 8 --height 6 --bpp 8 --tile 4x4",
    "--height 6 is not a multiple of the tile's height 4" },
  { "a tile without its height", "--width 8 --bpp 8 --tile 4", '--tile needs W x H, whole numbers from 1 to ' ..
    '2147483647, not "4"' },
  { "--stride with --tile", "--width 8 --height 8 --bpp 8 --tile 4x4 --stride 9",
    "--stride can't go with --tile: a tile's rows follow each other" },
  { "--gap alone", "--width 2 --height 2 --bpp 8 --gap 4", "--gap needs --tile or --count" },
  { "--columns with --tile", "--width 8 --height 8 --bpp 8 --tile 4x4 --columns", "--columns can't go with --tile" },
  { "--columns without --height", "--width 2 --bpp 8 --columns", "--columns needs --height: the columns' length" },
  { "a column's stride too short", "--width 2 --height 9 --bpp 4 --columns --stride 4",
    "--stride needs at least the 5 bytes of a column of 9 pixels at 4 bpp, not 4" },
  { "--planes without --planar", "--width 8 --height 2 --planes 2", "--planes needs --planar row, tile or picture" },
  { "--planar without --planes", "--width 8 --height 2 --bpp 2 --planar row", "--planar needs --planes" },
  { "--planar tile without --tile", "--width 8 --height 2 --planes 2 --planar tile", "--planar tile needs --tile" },
  { "--planar picture with --tile", "--width 8 --height 8 --planes 2 --planar picture --tile 8x8",
    "--planar picture can't go with --tile: a tile's planes are --planar tile or row" },
  { "--bpp other than --planes", "--width 8 --height 2 --bpp 4 --planes 2 --planar row",
    "--bpp 4 can't go with --planes 2, which sets the depth to 2 bits" },
  { "nine planes", "--width 8 --height 2 --planes 9 --planar row", '--planes needs a whole number from 1 to 8, not "9"' },
  { "a plane's stride too short", "--width 20 --height 2 --planes 2 --planar row --stride 2",
    "--stride needs at least the 3 bytes of a plane's row of 20 pixels at 1 bpp, not 2" },
  { "--msb-first at 8 bpp", "--width 2 --height 2 --bpp 8 --msb-first --tile 1x1",
    "--msb-first needs --bpp 1, 2 or 4, or --planes" },
}
local layout_rows = {}
for _, row in ipairs(LAYOUT_ROWS) do layout_rows[#layout_rows + 1] = { row[1], refused, { row[2] }, usage(row[3]) } end
-- A table past the end of its file, an index past the table.
local indices = OUT .. "/indices.raw"
T.write(indices, "\0\1\2\3\0\5\9\1")
local more = {
  { "a table past the end of its file", refused, { "--width 2 --height 2 --bpp 8 --palette " .. Q(short) ..
      " --palette-offset 10" },
    bad_input("--palette " .. short .. " has 10 bytes from byte 10, a table of 256 rgb entries needs 768") },
  { "a table past the end of its 16-bit words", refused, { "--width 2 --height 2 --bpp 4 --palette " .. Q(short) ..
      " --palette-format rgb565 --palette-offset 0x0d" },
    bad_input("--palette " .. short .. " has 7 bytes from byte 13, a table of 16 rgb565 entries needs 32") },
  { "a missing table", refused, { "--width 2 --height 2 --bpp 8 --palette " .. Q(missing) },
    bad_input("can't read --palette " .. missing .. ": No such file or directory") },
  { "an index past the table, the first in the picture's order", refused,
    { "--width 4 --height 2 --bpp 8 --palette " .. Q(short) .. " --palette-count 4", indices },
    failed("can't make " .. OUT .. "/refused.png: pixel (1, 1) has index 5, past the palette's 4 entries") },
  { "the same, bottom row first", refused,
    { "--width 4 --height 2 --bpp 8 --palette " .. Q(short) .. " --palette-count 4 --flipy", indices },
    failed("can't make " .. OUT .. "/refused.png: pixel (1, 0) has index 5, past the palette's 4 entries") },
}
for _, row in ipairs(more) do layout_rows[#layout_rows + 1] = row end
T.run("palettes, tiles, gaps, columns and planes refused", layout_rows)
-- The engine holds pictures in bands of rows: a picture is as large as a PNG row may be.
T.run("too large", {
  { "a grey row", refused, { "--width 2147483647 --height 1 --bpp 8 --allow-short" },
    too_large("--width 2147483647 is too wide: a PNG row holds at most 2147483646 grey pixels") },
  { "an RGB row", refused, { "--width 715827883 --height 1 --bpp 24 --allow-short" },
    too_large("--width 715827883 is too wide: a PNG row holds at most 715827882 RGB pixels") },
  { "--rgb makes grey rows RGB", refused, { "--width 715827883 --height 1 --bpp 1 --rgb --allow-short" },
    too_large("--width 715827883 is too wide: a PNG row holds at most 715827882 RGB pixels") },
  { "an RGBA row", refused, { "--width 536870912 --height 1 --bpp 32 --alpha --allow-short" },
    too_large("--width 536870912 is too wide: a PNG row holds at most 536870911 RGBA pixels") },
  { "a 16-bit RGB row", refused, { "--width 715827883 --height 1 --bpp 16 --allow-short" },
    too_large("--width 715827883 is too wide: a PNG row holds at most 715827882 RGB pixels") },
  { "a 16-bit grey row", refused, { "--width 1073741824 --height 1 --bpp 16 --grey16 --allow-short" },
    too_large("--width 1073741824 is too wide: a PNG row holds at most 1073741823 16-bit grey pixels") },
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
  { "a mistyped height past what a picture holds", refused, { "--width 4096 --height 409600 --bpp 24" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 4096 x 409600 at 24 bpp needs 5033164800 " ..
              "(--allow-short decodes it, the rest black)") },
  { "a mistyped width", refused, { "--width 715827882 --height 1 --bpp 8" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 715827882 x 1 at 8 bpp needs 715827882 (--allow-short " ..
              "decodes it, the rest black)") },
  { "padded rows: the last row must be there", refused, { "--width 2 --height 3 --bpp 8 --stride 10" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 2 x 3 at 8 bpp needs 22 (--allow-short decodes it, " ..
              "the rest black)") },
  { "no whole row without --height", refused, { "--width 21 --bpp 8" },
    bad_input(short .. " holds no whole row of 21 pixels at 8 bpp from byte 0 (20 bytes there)") },
  { "the output is the input", refused, { "--width 2 --height 2 --bpp 8", short, short },
    bad_input("the output " .. short .. " is the input") },
  { "the output is the input, named another way", refused, { "--width 2 --height 2 --bpp 8", short, OUT .. "/./short.raw" },
    bad_input("the output " .. OUT .. "/./short.raw is the input " .. short) },
})
-- A size too large is refused by the options alone: the same way from a
-- file, a pipe and a device, before any of the input is read (the pipe and
-- the device would never end).
if not WINDOWS then
  local options = "--width 2147483647 --height 1 --bpp 8"
  local message = "--width 2147483647 is too wide: a PNG row holds at most 2147483646 grey pixels"
  local function sized_from(command)
    local out = OUT .. "/sized.png"
    os.remove(out)
    local status, stdout, err = T.exec({ "sh", "-c", command .. " " .. options, "sh", RAW2PNG, out, short })
    return status, stdout, err, T.exists(out)
  end
  local refusal = { 2, "", "raw2png: " .. message .. "\n", false }
  T.run("too large from every input", {
    { "a file", sized_from, { 'exec "$1" "$3" "$2"' }, refusal },
    { "a pipe with no end", sized_from, { 'yes | exec "$1" - "$2"' }, refusal },
    { "a device with no end", sized_from, { 'exec "$1" /dev/zero "$2"' }, refusal },
  })
end

-- Sizes past what a number shows plainly are said in full, and no size ends in a traceback.
T.run("sizes in full", {
  { "a stride and a height at their largest", refused, { "--width 1 --height 2147483647 --bpp 8 --stride 2147483647" },
    bad_input(short .. " has 20 bytes from byte 0, a picture of 1 x 2147483647 at 8 bpp needs " ..
              string.format("%.0f", 2147483647 * 2147483646 + 1) .. " (--allow-short decodes it, the rest black)") },
  { "a run past any file", refused, { "--width 1000000 --height 1 --bpp 1 --count 2147483647" },
    bad_input(short .. " has 20 bytes from byte 0, 2147483647 pictures of 1000000 x 1 at 1 bpp need " ..
              "268435455875000 (--allow-short decodes them, the rest black)") },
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
    { 2, "", "raw2png: the output " .. OUT .. "/run-1.png is the input\n", false, true } },
})
T.expect("the input is unchanged", T.read(short) == "\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16\17\18\19\20")

-- Outputs refused before any work: status 2, the system's reason where a call
-- failed, nothing created or changed.
local function output_refused(output, reason_pattern, options)
  local status, out, err = raw2png(short, output, options or "--width 2 --height 2 --bpp 8")
  local prefix = "raw2png: "
  local said = err:sub(1, #prefix) == prefix and err:sub(#prefix + 1)
  return status, out, said and said:match(reason_pattern) ~= nil or err
end
local function quoted(text) return "^" .. text:gsub("%p", "%%%0") end
local output_rows = {
  { "no such folder", output_refused, { OUT .. "/none/x.png", quoted("can't write " .. OUT .. "/none/x.png: ") ..
    (WINDOWS and ".+\n$" or "No such file or directory\n$") }, { 2, "", true } },
  { "a folder as the output", output_refused, { OUT, quoted("can't write " .. OUT .. ": it is a folder\n") .. "$" },
    { 2, "", true } },
  { "a JPEG name", output_refused, { OUT .. "/x.jpg", quoted("raw2png writes PNG files, and " .. OUT ..
    "/x.jpg names a JPEG file\n") .. "$" }, { 2, "", true } },
  { "a WebP name in capitals", output_refused, { OUT .. "/x.WEBP", quoted("raw2png writes PNG files, and " .. OUT ..
    "/x.WEBP names a WebP file\n") .. "$" }, { 2, "", true } },
  { "a TIFF name for a run", output_refused, { OUT .. "/x.tif", quoted("raw2png writes PNG files, and " .. OUT ..
    "/x.tif names a TIFF file\n") .. "$", "--width 2 --height 1 --bpp 8 --count 2" }, { 2, "", true } },
}
if not WINDOWS then
  output_rows[#output_rows + 1] = { "a file as the folder", output_refused, { short .. "/x.png",
    quoted("can't write " .. short .. "/x.png: Not a directory\n") .. "$" }, { 2, "", true } }
  output_rows[#output_rows + 1] = { "a place no one may write", output_refused,
    { "/sys/x.png", quoted("can't write /sys/x.png: Permission denied\n") .. "$" }, { 2, "", true } }
  -- A file of the system's own: refused, the reason the call's (root may open it, not make files beside it).
  output_rows[#output_rows + 1] = { "/proc/version", output_refused, { "/proc/version",
    quoted("can't write /proc/version: ") .. "(.*)\n$" }, { 2, "", true } }
end
T.run("outputs refused", output_rows)
if not WINDOWS then
  local _, _, err = raw2png(short, "/proc/version", "--width 2 --height 2 --bpp 8")
  T.expect("/proc/version: the reason is the folder's, not a missing file",
           err == "raw2png: can't write /proc/version: Permission denied\n" or
           err == "raw2png: can't write /proc/version: /proc takes no new files (No such file or directory)\n", err)
end

-- A user may not write what a shell's redirection could not: a read-only
-- file and a folder without write permission are refused, nothing changed.
-- Root may write anything, so it runs the tool as nobody, on copies of the
-- tool, its libraries and its input in a temporary folder anyone may read:
-- the build may lie where only root may enter, as a clone under /root does.
if not WINDOWS then
  local _, uid = T.exec({ "id", "-u" })
  local _, made = T.exec({ "mktemp", "-d" })
  local scene = made:gsub("\n$", "")
  local own, input = scene .. "/own", scene .. "/short.raw"
  T.write(input, T.read(short))
  -- The words that start raw2png as the other user, or nil and the reason it can't be done here.
  local function other_user()
    if uid ~= "0\n" then return { RAW2PNG } end
    if T.exec({ "sh", "-c", "command -v setpriv" }) ~= 0 then return nil, "setpriv is missing" end
    local bin = scene .. "/bin"
    -- The 32-bit build's plug-in finds luaqin.so in ../iuplua from the folder it runs in.
    T.exec({ "sh", "-c", 'mkdir "$2" && cp -R "$1"/raw2png "$1"/*.so "$1"/tools "$2"/ && ' ..
                         '{ [ ! -d "$1"/../iuplua ] || cp -R "$1"/../iuplua "$2"/..; }',
             "sh", RAW2PNG:match("^(.*)/[^/]*$"), bin })
    local env = { "env", "-u", "LUA_PATH" }
    local lsan = os.getenv("LSAN_OPTIONS")
    local suppressions = lsan and lsan:match("suppressions=([^:]+)")
    if suppressions then
      T.exec({ "cp", suppressions, scene .. "/lsan.supp" })
      local copied = "suppressions=" .. scene .. "/lsan.supp"
      env[#env + 1] = "LSAN_OPTIONS=" .. lsan:gsub("suppressions=[^:]+", function() return copied end)
    end
    T.exec({ "chmod", "-R", "a+rX", scene })
    local run = join("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", env,
                     "sh", "-c", 'cd "$0" && exec "$@"', bin, bin .. "/raw2png")
    local status, _, err = T.exec(join(run, "--version"))
    if status ~= 0 then return nil, "nobody can't run the copy in " .. scene .. " (" .. (err:match("[^\n]*")) .. ")" end
    return run
  end
  local run, why = other_user()
  if run then
    T.exec({ "mkdir", "-p", own .. "/locked" })
    T.exec({ "chmod", "777", own })
    T.write(own .. "/read-only.png", KEPT)
    T.exec({ "chmod", "444", own .. "/read-only.png" })
    T.exec({ "chmod", "555", own .. "/locked" })
    local function as_other_user(output)
      local status, out, err = T.exec(join(run, input, output, words("--width 2 --height 2 --bpp 8")))
      return status, out, err, T.read(own .. "/read-only.png"), T.exists(own .. "/locked/new.png")
    end
    T.run("what the user may not write", {
      { "a read-only file", as_other_user, { own .. "/read-only.png" },
        { 2, "", "raw2png: can't write " .. own .. "/read-only.png: Permission denied\n", KEPT, false } },
      { "a folder without write permission", as_other_user, { own .. "/locked/new.png" },
        { 2, "", "raw2png: can't write " .. own .. "/locked/new.png: Permission denied\n", KEPT, false } },
    })
  else
    io.write("skipped the cases of what a user may not write: ", why, "\n")
  end
  T.exec({ "chmod", "-R", "u+w", scene })
  T.exec({ "rm", "-rf", scene })
end

-- A replaced file keeps its permission bits, and its owner where the system allows.
if not WINDOWS then
  local function replaced(mode)
    local target = OUT .. "/moded.png"
    T.write(target, KEPT)
    T.exec({ "chmod", mode, target })
    local status = raw2png(short, target, "--width 2 --height 2 --bpp 8")
    local info = tesmo.stat(target)
    return status, info and string.format("%o", info.mode), T.read(target) ~= KEPT
  end
  T.run("a replaced file's permission bits", {
    { "0640", replaced, { "640" }, { 0, "640", true } },
    { "0604", replaced, { "604" }, { 0, "604", true } },
    { "0755", replaced, { "755" }, { 0, "755", true } },
    -- What a new file gets under the usual umask: nothing to change.
    { "0644", replaced, { "644" }, { 0, "644", true } },
  })
  local _, uid = T.exec({ "id", "-u" })
  if uid:match("^0\n") then
    local target = OUT .. "/owned.png"
    T.write(target, KEPT)
    T.exec({ "chown", "65534:65534", target })
    local status = raw2png(short, target, "--width 2 --height 2 --bpp 8")
    local info = tesmo.stat(target)
    T.expect("root replacing another user's file keeps its owner",
             status == 0 and info.uid == 65534 and info.gid == 65534 and T.read(target) ~= KEPT,
             "status " .. status .. ", owner " .. tostring(info and info.uid))
  end
end

-- Write failures: found while writing, the system's reason, status 1, nothing left behind.
local function write_failure(output, reason_pattern)
  local status, out, err = raw2png(short, output, "--width 2 --height 2 --bpp 8")
  local prefix = "raw2png: can't write " .. output .. ": "
  local said = err:sub(1, #prefix) == prefix and err:sub(#prefix + 1)
  return status, out, said and said:match(reason_pattern) ~= nil or err
end
-- Linux's own places: a full device, written in place.
if not WINDOWS then
  T.run("write failures", {
    { "a full device", write_failure, { "/dev/full", "^No space left on device\n$" }, { 1, "", true } },
    { "standard output on a full device", streams, { short, "-", "--width 2 --height 2 --bpp 8", short, "/dev/full" },
      { 1, "raw2png: can't write standard output: No space left on device\n" } },
  })
end

-- /dev/stdout and /dev/stderr are the streams themselves, written in place;
-- the line about the picture goes to the other stream.
if not WINDOWS then
  local function named_stream(name)
    local into, other = OUT .. "/named-stream.bin", OUT .. "/other-stream.txt"
    local stdout, stderr = name == "/dev/stdout" and into or other, name == "/dev/stdout" and other or into
    local status = commands.redirected(join(RAW2PNG, short, name, words("--width 2 --height 2 --bpp 8")), short, stdout,
                                       stderr)
    local checked = T.exec({ RAWMODEL, "check", into, "--raw", short, "--width", 2, "--height", 2, "--bpp", 8 })
    return status, checked, T.read(other)
  end
  T.run("standard streams by name", {
    { "/dev/stdout", named_stream, { "/dev/stdout" }, { 0, 0, "/dev/stdout: 2 x 2, 8 bpp, input bytes 0 to 3\n" } },
    { "/dev/stderr", named_stream, { "/dev/stderr" }, { 0, 0, "/dev/stderr: 2 x 2, 8 bpp, input bytes 0 to 3\n" } },
  })
end
if not WINDOWS then
  local dev_full = tesmo.stat("/dev/full")
  T.expect("/dev/full is still a device", dev_full and dev_full.kind == "device")
end

-- A file that can't grow past 512 bytes stands for a full disk: the
-- temporary file fails, and the picture it would have replaced stays.
if not WINDOWS then
  local noise, seed = {}, 12345
  for i = 1, 64 * 64 * 3 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    noise[i] = string.char(math.floor(seed / 65536) % 256)
  end
  local noisy, kept = OUT .. "/noise.raw", OUT .. "/kept-full.png"
  T.write(noisy, table.concat(noise))
  T.write(kept, KEPT)
  T.run("a full disk", {
    { "the temporary file fills up", T.exec,
      { { "sh", "-c", 'ulimit -f 1; trap "" XFSZ; exec "$@"', "sh", RAW2PNG, noisy, kept, "--width", 64, "--bpp", 24 } },
      { 1, "", "raw2png: can't write " .. kept .. ": File too large\n" } },
    -- Left to its signal, the limit ends the run as an interruption: the
    -- temporary file is removed and the old picture stays.
    { "the size limit's signal left as it is", T.exec,
      { { "sh", "-c", 'ulimit -f 1; exec "$@"', "sh", RAW2PNG, noisy, kept, "--width", 64, "--bpp", 24 } },
      { 128 + 25, "", "raw2png: interrupted: " .. kept .. " left as it was\n" } },
  })
  T.expect("the full disk left the old picture", T.read(kept) == KEPT)
end

-- A file of the system's own that holds less than its size says (or says 0)
-- is measured as it is read: refused as short, or decoded whole.
local SHORT_READ = "/sys/devices/system/cpu/online"
local info = tesmo.stat(SHORT_READ)
local held = T.read(SHORT_READ) or ""
if info and info.kind == "file" and #held < 64 and info.size > #held then
  T.run("a file that holds less than it says", {
    { "refused as short", refused, { "--width 64 --height 64 --bpp 8", SHORT_READ },
      bad_input(SHORT_READ .. " has " .. #held .. " bytes from byte 0, a picture of 64 x 64 at 8 bpp needs 4096 " ..
                "(--allow-short decodes it, the rest black)") },
    { "its rows counted", T.exec, { join(RAW2PNG, SHORT_READ, OUT .. "/online.png", words("--width 1 --bpp 8")) },
      { 0, OUT .. "/online.png: 1 x " .. #held .. ", 8 bpp, input bytes 0 to " .. #held - 1 .. "\n", "" } },
  })
else
  io.write("skipped the short file: ", SHORT_READ, " is not a file that holds less than it says\n")
end
-- A read that fails part way: status 1, the system's reason, nothing written.
if not WINDOWS and tesmo.stat("/proc/self/mem") then
  T.run("a failed read", {
    { "/proc/self/mem from its start", refused, { "--width 1 --height 1 --bpp 8", "/proc/self/mem" },
      failed("can't read /proc/self/mem: Input/output error") },
  })
end
local VERSION = "/proc/version"
local version = T.read(VERSION)
if version and tesmo.stat(VERSION).size == 0 then
  T.run("a file whose size says 0", {
    { "its rows counted", T.exec, { join(RAW2PNG, VERSION, OUT .. "/version.png", words("--width 1 --bpp 8")) },
      { 0, OUT .. "/version.png: 1 x " .. #version .. ", 8 bpp, input bytes 0 to " .. #version - 1 .. "\n",
        "raw2png: warning: the picture is 1 x " .. #version .. ", more than 8 times taller than wide, so --width 1 " ..
        "may be wrong; to find the layout: rawscan " .. VERSION .. "\n" } },
  })
end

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

-- An input with no end (a device, a pipe) is read only as far as the pictures
-- need; a device without --height is refused at once.
if not WINDOWS then
  local out, want = OUT .. "/endless.png", OUT .. "/endless.raw"
  local function endless(command, bytes, options)
    os.remove(out)
    T.write(want, bytes)
    local status, _, err = T.exec({ "sh", "-c", command .. ' "$1" "$2" "$3" ' .. options, "sh", RAW2PNG,
                                    command:match("^yes") and "-" or "/dev/zero", out })
    local checked = status == 0 and T.exec(join(RAWMODEL, "check", out, "--raw", want, words(options)))
    return status, err, checked
  end
  T.run("an input with no end", {
    { "/dev/zero", endless, { "exec", ("\0"):rep(6), "--width 3 --height 2 --bpp 8" }, { 0, "", 0 } },
    { "a pipe, from an offset", endless, { "yes | exec", ("y\n"):rep(6), "--width 2 --height 2 --bpp 24 --offset 0x2" },
      { 0, "", 0 } },
    { "/dev/zero without --height", endless, { "exec", "", "--width 3 --bpp 8" },
      { 2, "raw2png: /dev/zero is a device, which may never end: --height says how much of it to read\n", false } },
  })
end

-- A file past 2 GiB (sparse on Linux, so it takes no room; on Windows it
-- would, and is not made) is read in place wherever a picture lies, on the
-- 32-bit builds too.
local huge = OUT .. "/past-2-GiB.raw"
local f = not WINDOWS and io.open(huge, "wb")
local placed = f and f:seek("set", 3 * 2 ^ 30) and f:write("\1")
if f then f:close() end
if placed then
  local last = OUT .. "/last-bytes.raw"
  T.write(last, ("\0"):rep(7) .. "\1")
  local function rows_of(options)
    local status, out, err = raw2png(huge, OUT .. "/past.png", options)
    return status, out:match(": (.*)\n$"), err
  end
  T.run("a file past 2 GiB", {
    { "a picture at its end", function()
        local status, out = raw2png(huge, OUT .. "/past.png", "--width 4 --height 2 --bpp 8 --offset 3221225465")
        local checked = T.exec({ RAWMODEL, "check", OUT .. "/past.png", "--raw", last, "--width", 4, "--height", 2,
                                 "--bpp", 8 })
        return status, out:match(": (.*)\n$"), checked
      end, {}, { 0, "4 x 2, 8 bpp, input bytes 3221225465 to 3221225472", 0 } },
    { "rows without --height", rows_of, { "--width 4 --bpp 8 --offset 3221225460" },
      { 0, "4 x 3, 8 bpp, input bytes 3221225460 to 3221225471", "raw2png: warning: " .. huge .. " has 1 byte " ..
        "after its last whole row (a row of 4 pixels at 8 bpp takes 4): they are left out; to find the layout: " ..
        "rawscan " .. commands.shell_word(huge) .. " --offset 3221225460\n" } },
    { "an offset past its end", refused, { "--width 4 --height 2 --bpp 8 --offset 3221225474", huge },
      bad_input("--offset 3221225474 is past the end of " .. huge .. " (3221225473 bytes)") },
  })
else
  io.write("skipped the file past 2 GiB: this system can't place a byte there\n")
end
os.remove(huge)

-- An output name near the system's limit of 255 bytes is written: the
-- temporary file's longer name must not be what fails.
if not WINDOWS then
  local function long_name(length)
    local name = OUT .. "/" .. ("n"):rep(length - 4) .. ".png"
    local status, _, err = raw2png(short, name, "--width 2 --height 2 --bpp 8")
    local checked = T.exec({ RAWMODEL, "check", name, "--raw", short, "--width", 2, "--height", 2, "--bpp", 8 })
    os.remove(name)
    return status, err, checked
  end
  T.run("long output names", {
    { "255 bytes", long_name, { 255 }, { 0, "", 0 } },
    { "242 bytes, where the temporary name reaches 256", long_name, { 242 }, { 0, "", 0 } },
  })
end

-- A symbolic link as the output is written through: it stays a link, and the
-- file it names (relative to the link's own folder) gets the picture.
if not WINDOWS then
  local links = OUT .. "/links"
  T.exec({ "rm", "-rf", links })
  T.exec({ "mkdir", "-p", links .. "/sub" })
  T.write(links .. "/target.png", KEPT)
  T.write(links .. "/deep.png", KEPT)
  T.exec({ "ln", "-s", "target.png", links .. "/link.png" })
  T.exec({ "ln", "-s", "sub/hop.png", links .. "/chain.png" })
  T.exec({ "ln", "-s", "../deep.png", links .. "/sub/hop.png" })
  T.exec({ "ln", "-s", "new.png", links .. "/dangling.png" })
  local function through_link(link, target)
    local status = raw2png(short, links .. "/" .. link, "--width 2 --height 2 --bpp 8")
    local still_link = T.exec({ "test", "-L", links .. "/" .. link }) == 0
    local checked = T.exec({ RAWMODEL, "check", links .. "/" .. target, "--raw", short, "--width", 2, "--height", 2,
                             "--bpp", 8 })
    return status, still_link, checked
  end
  T.run("a link as the output", {
    { "a link beside its file", through_link, { "link.png", "target.png" }, { 0, true, 0 } },
    { "a link to a link in another folder", through_link, { "chain.png", "deep.png" }, { 0, true, 0 } },
    { "a link to no file yet", through_link, { "dangling.png", "new.png" }, { 0, true, 0 } },
  })
end

-- Every run above left no temporary file.
local listing = io.popen(WINDOWS and 'dir /b "' .. OUT .. '"' or "ls -a " .. commands.shell_word(OUT))
local names = listing:read("*a")
listing:close()
T.expect("no temporary file left", not names:match("%.part"), names)

T.finish()
