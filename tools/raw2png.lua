-- SPDX-License-Identifier: MIT
-- raw2png: turns raw pixel data into PNG pictures.
-- Run by the runner (tesmo tools/raw2png.lua ...) or as the raw2png command.

local here = (arg and arg[0] or ""):match("^(.*)[/\\]") or "."
package.path = here .. "/?.lua;" .. package.path
local rawlayout = require "rawlayout"
local cli = require "cli"
local output = require "output"
local ffi = require "ffi"

output.tool = "raw2png"

local USAGE_TEXT = [[
Usage: raw2png INPUT OUTPUT.png --width W [--height H] --bpp B [options]
  or:  raw2png INPUT OUTPUT.png --width W [--height H] --pix-fmt NAME [options]
  or:  tesmo tools/raw2png.lua INPUT OUTPUT.png ...

Decodes a W x H picture of B bits per pixel (1, 2, 4, 8, 16, 24 or 32) from
INPUT and writes it to OUTPUT.png. "-" as INPUT reads standard input, as
OUTPUT writes standard output (one picture).

Layout of the bytes: rows follow each other, top row first, each left to right.
  1, 2, 4 bpp  grey levels packed lowest bits first, running on across rows
               (1 bpp: 0 black, 1 white)
  8 bpp        one grey byte a pixel
  16 bpp       one little-endian word a pixel: RGB565 (red in the high bits)
  24 bpp       red, green, blue
  32 bpp       red, green, blue and a fourth byte, dropped

%sNumbers are decimal or 0x hexadecimal; "--option value" or "--option=value".

Fewer bytes than the pictures need is refused unless --allow-short.
Exit status: 0 done; 1 reading, decoding or writing failed (nothing
half-written is left, an existing OUTPUT is unchanged); 2 bad arguments,
input or output, nothing written; 128 + N ended by signal N (Ctrl-C: 130),
nothing half-written left.

The layouts in full: docs/raw2png.md in share/doc/tesmocpp where tesmocpp is
installed, or in its sources.

Examples:
  raw2png screen.raw screen.png --width 640 --height 480 --bpp 24
      a picture of 640 x 480 pixels, 3 bytes each: red, green, blue
  raw2png font.raw font.png --width 8 --bpp 1 --msb-first --invert
      a column of 8-pixel glyphs, a byte a row, 1 for black
  rawscan screen.raw
      the likely layouts of bytes whose layout is not known]]

local EXIT_FAILED, EXIT_USAGE = 1, 2
local INT_MAX = cli.INT_MAX
local WINDOWS = ffi.os == "Windows"

-- Progress -------------------------------------------------------------------

-- Shown on a terminal only, once a run has taken more than a second (two
-- ticks of the wall clock's seconds), at most ten times a second of work.
local progress = { tty = tesmo.isatty("stderr"), width = 0, last = -1, start = os.time(), quiet = false }
-- Lines on the same terminal clear it first.
progress.shares_terminal = progress.tty and tesmo.isatty("stdout")
function progress.show(text)
  local now = os.clock()
  if progress.quiet or not progress.tty or os.difftime(os.time(), progress.start) < 2 or now - progress.last < 0.1 then
    return
  end
  progress.last = now
  local line = "raw2png: " .. text
  io.stderr:write("\r", line, string.rep(" ", progress.width - #line))
  progress.width = #line
end
-- How far: the share done and the bytes.
function progress.share(done, all)
  return string.format("%d%%, %s of %s", math.floor(done * 100 / all), cli.bytes(done), cli.bytes(all))
end
function progress.clear()
  if progress.width > 0 then io.stderr:write("\r", string.rep(" ", progress.width), "\r") end
  progress.width = 0
end

-- Ends the run; what was begun and not finished is removed, and closing the
-- state frees the streams and the images.
local function fail(status, message)
  progress.clear()
  output.cleanup()
  io.stderr:write("raw2png: ", message, "\n")
  os.exit(status, true)
end

local function usage_error(message)
  fail(EXIT_USAGE, message .. " (see --help)")
end

local function warn(o, message)
  if o.quiet then return end
  progress.clear()
  io.stderr:write("raw2png: warning: ", message, "\n")
end

-- Options ------------------------------------------------------------------

-- Options of the run, beside the layout's (rawlayout.fields).
local RUN_OPTIONS = {
  { option = "count", value = "K", help = "K pictures in a row, written as OUTPUT-0.png ... OUTPUT-<K-1>.png, numbered " ..
    "as wide as the last (needs --height)" },
  { option = "allow-short", help = "decode an input shorter than the pictures (the rest black)" },
  { option = "fast", help = "compress one quick way: about 0.6 of the time, files a few percent larger" },
  { option = "best", help = "compress with the longest search: smaller files, about 2.5 times the time" },
  { option = "quiet", help = "say nothing but errors" },
  { option = "help", help = "this help" },
  { option = "version", help = "the version of the tools and the runner" },
  { option = "", help = "what follows is INPUT and OUTPUT.png, even if it starts with \"-\"" },
}

local USAGE = USAGE_TEXT:gsub("%%s", function() return "Options:\n" .. rawlayout.help(RUN_OPTIONS) end)

local whole = cli.whole_option(1, INT_MAX, usage_error)
local OPTIONS = {
  count = { value = whole }, ["allow-short"] = { flag = "allow_short" }, quiet = { flag = "quiet" },
  fast = { flag = "fast" }, best = { flag = "best" },
}

-- A reader of one of a field's words (numbers: the depth's, 0x hexadecimal too).
local function choice(field, numbers)
  local list = table.concat(field.choices, ", "):gsub(", ([^,]*)$", " or %1")
  return function(text, name)
    if text == nil then usage_error("--" .. name .. " needs a value: " .. list) end
    for _, word in ipairs(field.choices) do
      if numbers and cli.whole(text) == tonumber(word) then return tonumber(word) end
      if text == word and not numbers then return word end
    end
    usage_error("--" .. name .. " needs " .. list .. ", not \"" .. text .. "\"")
  end
end

-- A reader of W x H.
local function size(field)
  local expects = "W x H, whole numbers from " .. field.low .. " to " .. string.format("%.0f", field.high)
  return function(text, name)
    local w, h = (text or ""):match("^(%w+)[xX](%w+)$")
    w, h = cli.whole(w), cli.whole(h)
    if not (w and h and w >= field.low and h >= field.low and w <= field.high and h <= field.high) then
      usage_error("--" .. name .. " needs " .. expects .. (text and ", not \"" .. text .. "\"" or ""))
    end
    return { w, h }
  end
end

local function file_name(text, name)
  if text == nil or text == "" then usage_error("--" .. name .. " needs a FILE") end
  if text == "-" then usage_error("--" .. name .. " needs a file, not standard input") end
  return text
end

-- The 16-bit forms, each its own option: the field's words.
local FORMS = {}
for _, field in ipairs(rawlayout.fields) do
  local kind, option = field.kind, field.option
  if kind == "whole" then
    OPTIONS[option] = { key = field.key, value = cli.whole_option(field.low, field.high, usage_error) }
  elseif kind == "flag" then
    OPTIONS[option] = { flag = field.key }
  elseif kind == "depth" then
    OPTIONS[option] = { key = field.key, value = choice(field, true) }
  elseif kind == "choice" then
    OPTIONS[option] = { key = field.key, value = choice(field) }
  elseif kind == "flags" then
    for _, word in ipairs(field.choices) do
      OPTIONS[word] = { flag = word }
      FORMS[#FORMS + 1] = word
    end
  elseif kind == "size" then
    OPTIONS[option] = { key = field.key, value = size(field) }
  elseif kind == "bytes" then
    OPTIONS[option] = { key = field.key, value = file_name }
  end
end

-- The 16-bit form the options choose: one of them at most.
local function form_of(o)
  local given = {}
  for _, form in ipairs(FORMS) do
    if o[form] then given[#given + 1] = "--" .. form end
  end
  if #given > 1 then
    usage_error("give one of " .. table.concat(FORMS, ", "):gsub("(%w+)", "--%1"):gsub(", (%S+)$", " and %1") ..
                ", not " .. table.concat(given, " and "))
  end
  return given[1] and given[1]:sub(3)
end

-- The layout the options give, as the engine takes it; palette is a stand-in
-- of the table's size until the table is read.
local function layout_of(o)
  local layout = {}
  for _, field in ipairs(rawlayout.fields) do
    if field.kind == "size" and o[field.key] then
      layout[field.key .. "_width"], layout[field.key .. "_height"] = o[field.key][1], o[field.key][2]
    elseif field.kind == "flags" then
      layout[field.key] = form_of(o)
    elseif field.kind == "bytes" and o[field.key] then
      local bpp = o.planes or o.bpp or 8
      o.table_entries = o.palette_count or (bpp <= 8 and 2 ^ bpp or 256)
      layout[field.key] = string.rep("\0", o.table_entries * rawlayout.entry_bytes(o.palette_format))
    else
      layout[field.key] = o[field.key]
    end
  end
  return layout
end

-- The colour table, read before any work: a table past the end of its file is refused.
local function read_palette(o, layout)
  local path, at = o.palette, o.palette_offset or 0
  local count, entry = o.table_entries, rawlayout.entry_bytes(o.palette_format)
  local info = tesmo.stat(path)
  if info and info.kind == "directory" then fail(EXIT_USAGE, "can't read --palette " .. path .. ": it is a folder") end
  local f, why = io.open(path, "rb")
  if not f then fail(EXIT_USAGE, "can't read --palette " .. path .. ": " .. cli.clean(why):gsub("^.-: ", "")) end
  local size = f:seek("end")
  f:seek("set", math.min(at, size))
  local bytes = at < size and f:read(count * entry) or ""
  f:close()
  if #bytes < count * entry then
    fail(EXIT_USAGE, "--palette " .. path .. " has " .. string.format("%.0f", math.max(0, size - at)) ..
         " bytes from byte " .. string.format("%.0f", at) .. ", a table of " .. count .. " " ..
         (o.palette_format or "rgb") .. " entries needs " .. count * entry)
  end
  layout.palette = bytes
end

local function parse(args)
  local o, files = cli.parse(args, OPTIONS, usage_error, USAGE)
  o.offset = o.offset or 0
  progress.quiet = o.quiet
  if #files ~= 2 then
    usage_error(#files < 2 and "needs an INPUT and an OUTPUT.png" or
                "takes one INPUT and one OUTPUT.png, not also " .. files[3])
  end
  o.input, o.output = files[1], files[2]
  if not o.width then usage_error("--width is missing") end
  if not (o.bpp or o.planes or o.pix_fmt or o.packed10 or o.packed12) then usage_error("--bpp is missing") end
  local layout = layout_of(o)
  local refused = tesmo.rawcheck(layout, o.count or 1)
  if refused then usage_error(refused) end
  o.bpp = o.bpp or o.planes
  if o.pix_fmt or o.packed10 or o.packed12 then o.bpp, o.png_bytes = tesmo.rawpixel(layout) end
  if o.output == "-" and (o.count or 1) > 1 then
    usage_error("standard output takes one picture, not --count " .. o.count)
  end
  if o.count and not o.height then usage_error("--count needs --height") end
  if o.fast and o.best then usage_error("give one of --fast and --best, not both") end
  if o.palette then read_palette(o, layout) end
  o.layout, o.form = layout, layout.form
  return o
end

-- Sizes ----------------------------------------------------------------------

-- The most bytes a pixel takes in the PNG, and what such pixels are called.
local function png_pixel(o)
  if o.png_bytes then return o.png_bytes, o.png_bytes == 3 and "RGB" or o.png_bytes == 2 and "16-bit grey" or "grey" end
  if o.form == "grey16" then return 2, "16-bit grey" end
  local palette_alpha = o.palette and (o.palette_format == "rgba" or o.palette_format == "bgra")
  if o.alpha or (o.rgb and palette_alpha) then return 4, "RGBA" end
  if o.bpp >= 16 or o.rgb then return 3, "RGB" end
  return 1, o.palette and "palette" or "grey"
end

-- The engine holds a picture in bands of rows, never whole: a picture is as
-- large as its rows may be, a PNG row (a filter byte and the pixels) within
-- INT_MAX bytes. That depends on the options alone, so that every input is
-- refused the same way, before any of it is read.
local function check_size(o)
  local bytes, kind = png_pixel(o)
  local widest = math.floor((INT_MAX - 1) / bytes)
  if o.width > widest then
    fail(EXIT_USAGE, "--width " .. o.width .. " is too wide: a PNG row holds at most " .. widest .. " " .. kind ..
         " pixels")
  end
end

-- Bytes a run of pictures takes from its first picture's start to the end of its last one.
local function run_bytes(o, count)
  local need, span = rawlayout.sizes(o.layout)
  return span * (count - 1) + need
end

-- The bytes a row takes (a row of tiles, with --tile).
local function row_span(o)
  local layout = {}
  for k, v in pairs(o.layout) do layout[k] = v end
  layout.height, layout.gap = o.layout.tile_height or 1, nil
  local _, span = rawlayout.sizes(layout)
  return span + (o.layout.tile_width and (o.gap or 0) * o.width / o.layout.tile_width or 0)
end

-- Input ----------------------------------------------------------------------

-- The reason in an io library message "PATH: reason".
local function reason(message, path)
  message = tostring(message)
  if message:sub(1, #path + 2) == path .. ": " then return message:sub(#path + 3) end
  return message
end

-- The input, before a byte of it is read: a regular file is read in place
-- (path, its bytes from `at`, size of them); anything else is a stream, to be
-- spooled. An error ends the run.
local function open_input(o)
  if o.input == "-" then
    local info = not WINDOWS and tesmo.stat("/dev/stdin")
    -- A file redirected to standard input is read in place, from where it stands.
    local at = info and info.kind == "file" and io.stdin:seek("cur")
    if at then return { name = "standard input", id = info.id, path = "/dev/stdin", at = at, size = info.size - at } end
    return { name = "standard input", id = info and info.id, stream = io.stdin }
  end
  local info, why_not = tesmo.stat(o.input)
  if info and info.kind == "directory" then fail(EXIT_USAGE, "can't read " .. o.input .. ": it is a folder") end
  local f, why = io.open(o.input, "rb")
  if not f then fail(EXIT_USAGE, "can't read " .. o.input .. ": " .. reason(why, o.input)) end
  if not info then fail(EXIT_USAGE, "can't read " .. o.input .. ": " .. tostring(why_not)) end
  if info.kind ~= "file" then
    if info.kind == "device" and not o.height then
      fail(EXIT_USAGE, o.input .. " is a device, which may never end: --height says how much of it to read")
    end
    return { name = o.input, id = info.id, stream = f }
  end
  -- A file of the system's own (in /proc, /sys) may hold fewer bytes than its
  -- size says, or say 0: such a file is read as a stream, so that it is measured.
  local last = math.min(info.size, o.height and o.offset + run_bytes(o, o.count or 1) or info.size) - 1
  local placed = last >= 0 and f:seek("set", last)
  if last < 0 or (placed and not f:read(1)) then
    f:seek("set", 0)
    return { name = o.input, id = info.id, stream = f }
  end
  f:close()
  return { name = o.input, id = info.id, path = o.input, at = 0, size = info.size }
end

-- A stream (standard input, a pipe, a device) read into a scratch file before
-- any work, from the offset on and no further than `wanted` bytes of it (nil:
-- to its end), so that it is measured as a file is: a pipe's rows are counted,
-- and one that ends early is refused as short. Memory stays bounded.
local function spool(input, o, wanted)
  -- Pieces small enough that a slow pipe's progress shows as it comes.
  local stream, PIECE, seen = input.stream, 65536, 0
  local function read(n)
    local piece, why = stream:read(n)
    if not piece and why then fail(EXIT_FAILED, "can't read " .. input.name .. ": " .. reason(why, input.name)) end
    return piece
  end
  while seen < o.offset do
    local piece = read(math.min(PIECE, o.offset - seen))
    if not piece then break end
    seen = seen + #piece
  end
  local path, why = output.scratch("input")
  if not path then fail(EXIT_FAILED, "can't keep " .. input.name .. " in a temporary file: " .. why) end
  local to, open_why = io.open(path, "wb")
  if not to then fail(EXIT_FAILED, "can't keep " .. input.name .. " in " .. path .. ": " .. reason(open_why, path)) end
  local kept = 0
  while seen == o.offset and (not wanted or kept < wanted) do
    local piece = read(wanted and math.min(PIECE, wanted - kept) or PIECE)
    if not piece then break end
    local written, write_why = to:write(piece)
    if not written then fail(EXIT_FAILED, "can't keep " .. input.name .. " in " .. path .. ": " .. tostring(write_why)) end
    kept = kept + #piece
    progress.show("reading " .. input.name .. ": " .. (wanted and progress.share(kept, wanted) or cli.bytes(kept)))
  end
  local closed, close_why = to:close()
  if not closed then fail(EXIT_FAILED, "can't keep " .. input.name .. " in " .. path .. ": " .. tostring(close_why)) end
  if stream ~= io.stdin then stream:close() end
  input.path, input.at, input.size, input.stream = path, -o.offset, seen + kept, nil
end

-- Output ---------------------------------------------------------------------

-- The name of picture i (from 1) of those to write: OUTPUT itself, or
-- OUTPUT-0.png ... with --count, the numbers zero-padded as wide as the last,
-- so that they sort.
local function namer(o)
  if not o.count then return function() return o.output end end
  local stem = o.output:gsub("%.[Pp][Nn][Gg]$", "")
  local form = "%s-%0" .. #tostring(o.count - 1) .. "d.png"
  return function(i) return string.format(form, stem, i - 1) end
end

-- Every output is checked before any work; each is checked again as it is
-- opened, so that a run of many keeps none of them in memory.
local function check_outputs(o, input, name_of)
  local inputs = { { name = input.name, id = input.id } }
  local refusal = o.output ~= "-" and output.format_refusal(o.output)
  if refusal then fail(EXIT_USAGE, refusal) end
  local first
  for i = 1, o.count or 1 do
    local target, why = output.target(name_of(i), inputs)
    if not target then fail(EXIT_USAGE, why) end
    first = first or target
  end
  return inputs, first
end

-- The run --------------------------------------------------------------------

local function picture_words(o, count)
  return (count > 1 and count .. " pictures of " or "a picture of ") .. o.width .. " x " .. o.height ..
         " at " .. o.bpp .. " bpp" .. (count > 1 and " need " or " needs ")
end

-- Bytes after the last whole row, for a picture whose rows were counted.
local function left_over(o, available)
  local need, span = rawlayout.sizes(o.layout)
  return available - math.min(available, o.layout.tile_width and need or span)
end

-- What a failure of the conversion says: its stage, the picture and the system's reason.
local function conversion_failure(failure, input, name_of)
  local message
  if type(failure) ~= "table" then
    message = "can't convert " .. input.name .. ": " .. cli.clean(failure)
  else
    local name = name_of((failure.picture or 0) + 1)
    name = name == "-" and "standard output" or name
    local why = cli.clean(failure.reason)
    if failure.stage == "read" then
      message = "can't read " .. input.name .. ": " .. why
    elseif failure.stage == "write" then
      message = "can't write " .. name .. ": " .. why
    else
      message = "can't make " .. name .. ": " .. why
    end
  end
  local kept = output.summary()
  return message .. (kept and "; " .. kept or "")
end

-- A count of bytes in full, however large.
local function whole(n)
  return string.format("%.0f", n)
end

-- The rawscan command that finds the layout of the input from the offset on.
local function rawscan_command(o)
  -- A name that starts with "-" would be read as an option.
  local name = cli.shell_word((o.input:sub(1, 1) == "-" and o.input ~= "-" and "./" or "") .. o.input)
  return "rawscan " .. name .. (o.offset > 0 and " --offset " .. whole(o.offset) or "")
end

-- The input's size against the pictures: the rows counted when --height is
-- left out, and a refusal where the input lacks bytes the pictures need.
-- Gives the warnings to give once the outputs are known to be right.
local function measure(o, input, count)
  local warnings = {}
  local size = input.size
  if o.offset > size then
    fail(EXIT_USAGE, "--offset " .. whole(o.offset) .. " is past the end of " .. input.name .. " (" .. whole(size) ..
         " bytes)")
  end
  local available = size - o.offset
  if not o.height then
    local row = (o.tile and "row of tiles of " or "row of ") .. o.width .. " pixels at " .. o.bpp .. " bpp"
    o.height = tesmo.rawrows(o.layout, available)
    if o.height == 0 then
      fail(EXIT_USAGE, input.name .. " holds no whole " .. row .. " from byte " .. whole(o.offset) .. " (" ..
           whole(available) .. " bytes there)")
    end
    o.layout.height = o.height
    -- Rows counted from a width that may be wrong: what they suggest, and where to look.
    local doubts = {}
    local extra = left_over(o, available)
    if extra > 0 then
      doubts[#doubts + 1] = input.name .. " has " .. whole(extra) .. (extra == 1 and " byte" or " bytes") ..
                            " after its last whole row (a " .. row .. " takes " .. whole(row_span(o)) ..
                            "): they are left out"
    end
    if o.height > 8 * o.width then
      doubts[#doubts + 1] = "the picture is " .. o.width .. " x " .. o.height .. ", more than 8 times taller than " ..
                            "wide, so --width " .. o.width .. " may be wrong"
    end
    if doubts[1] then
      doubts[#doubts] = doubts[#doubts] .. "; to find the layout: " .. rawscan_command(o)
      for _, doubt in ipairs(doubts) do warnings[#warnings + 1] = doubt end
    end
  end
  local total = run_bytes(o, count)
  -- What the input lacks comes first: it is what a mistyped size needs to hear.
  local lacking = total > available and input.name .. " has " .. whole(available) .. " bytes from byte " ..
                  whole(o.offset) .. ", " .. picture_words(o, count) .. whole(total)
  if lacking and not o.allow_short then
    fail(EXIT_USAGE, lacking .. " (--allow-short decodes " .. (count > 1 and "them" or "it") .. ", the rest black)")
  end
  if lacking then warnings[#warnings + 1] = lacking .. "; the rest is black" end
  return warnings
end

local function main(args)
  local o = parse(args)
  local count, name_of = o.count or 1, namer(o)
  -- From here an interruption says what it left.
  output.begin(count, name_of, "pictures")
  check_size(o)
  local input = open_input(o)
  -- A file is measured at once: a mistyped size is refused before the outputs are looked at.
  local warnings = not input.stream and measure(o, input, count)
  local inputs, first = check_outputs(o, input, name_of)
  if input.stream then
    spool(input, o, o.height and run_bytes(o, count))
    warnings = measure(o, input, count)
  end
  for _, warning in ipairs(warnings) do warn(o, warning) end

  local layout = o.layout
  layout.offset = input.at + o.offset
  local need, span = rawlayout.sizes(layout)
  local report = first.stdout and io.stderr or io.stdout
  local failure, opened = nil, {}
  local function fail_picture(k, why)
    failure = { stage = "write", picture = k, reason = why }
    error(failure, 0)
  end
  local function report_picture(k, target)
    if o.quiet then return end
    local start = o.offset + k * span
    local have = math.max(0, math.min(need, input.size - start))
    local bytes = have == 0 and "no input bytes (past the end of " .. input.name .. ": black)" or
                  string.format("input bytes %.0f to %.0f", start, start + have - 1) ..
                  (have < need and " (short: the rest black)" or "")
    if progress.shares_terminal or report == io.stderr then progress.clear() end
    report:write(string.format("%s: %d x %d, %d bpp, %s\n", target.name, o.width, o.height, o.bpp, bytes))
    -- A line as each picture is done, also to a pipe.
    report:flush()
  end
  local pictures = {
    count = count, level = o.fast and "fast" or o.best and "best" or nil,
    open = function(k)
      local target, why = output.target(name_of(k + 1), inputs)
      if not target then fail_picture(k, why) end
      local f
      f, why = output.open(target, k + 1)
      if not f then fail_picture(k, why) end
      opened[k] = target
      return f
    end,
    done = function(k, f)
      local target = opened[k]
      opened[k] = nil
      local ok, why = output.finish(target, f)
      if not ok then fail_picture(k, why) end
      report_picture(k, target)
    end,
    progress = function(done, all)
      progress.show(progress.share(done, all))
    end,
  }
  local ok, why = pcall(rawlayout.convert, layout, { path = input.path }, pictures)
  if not ok then fail(EXIT_FAILED, conversion_failure(failure or why, input, name_of)) end
  output.cleanup()
end

-- No input and no size ends in a traceback: what is not foreseen is said in a line.
local ok, why = xpcall(main, function(message) return message end, { ... })
if not ok then fail(EXIT_FAILED, "failed: " .. cli.clean(why)) end
progress.clear()
