-- raw2png: turns raw pixel data into PNG pictures.
-- Run by the runner (tesmo tools/raw2png.lua ...) or as the raw2png command.

local here = (arg and arg[0] or ""):match("^(.*)[/\\]") or "."
package.path = here .. "/?.lua;" .. package.path
local rawlayout = require "rawlayout"
local cli = require "cli"
local output = require "output"
local ffi = require "ffi"

output.tool = "raw2png"

local USAGE = [[
usage: raw2png INPUT OUTPUT.png --width W [--height H] --bpp B [options]
       tesmo tools/raw2png.lua INPUT OUTPUT.png ...

Decodes a W x H picture of B bits per pixel (1, 2, 4, 8, 16, 24 or 32) from
INPUT and writes it to OUTPUT.png. "-" as INPUT reads standard input, as
OUTPUT writes standard output (one picture).

Layout of the bytes:
  rows follow each other, top row first, each left to right
  1, 2, 4 bpp  grey levels packed lowest bits first, running on across rows
               (1 bpp: 0 black, 1 white)
  8 bpp        one grey byte a pixel
  16 bpp       one little-endian word a pixel: RGB565 (red in the high bits)
  24 bpp       red, green, blue
  32 bpp       red, green, blue and a fourth byte, dropped

Options:
  --width W        pixels per row
  --height H       rows; left out: as many whole rows as INPUT holds
  --bpp B          bits per pixel: 1, 2, 4, 8, 16, 24 or 32
  --offset N       start at byte N of INPUT (default 0)
  --count K        K pictures in a row, written as OUTPUT-0.png ... OUTPUT-<K-1>.png,
                   numbered as wide as the last (needs --height)
  --stride BYTES   each row starts BYTES after the previous row's start (rows
                   padded; each row then starts on a byte)
  --flipy          the bottom row comes first
  --flipx          rows run right to left
  --msb-first      1, 2, 4 bpp: the first pixel in the highest bits
  --bgr            24, 32 bpp: blue, green, red; 16 bpp: blue in the high bits
  --alpha          32 bpp: keep the fourth byte as alpha; 16 bpp --rgb555: bit
                   15 is alpha (1 opaque)
  --invert         every grey or colour sample v becomes its negative, 255 - v
                   (alpha as it is): for sources where 1 or 0 is black
  --rgb565         16 bpp: red in bits 15-11, green 10-5, blue 4-0 (the default)
  --rgb555         16 bpp: red in bits 14-10, green 9-5, blue 4-0, bit 15 unused
  --grey16         16 bpp: one 16-bit grey sample, written as a 16-bit grey PNG
  --big-endian     16 bpp: words with their high byte first
  --allow-short    decode an input shorter than the pictures (the rest black)
  --rgb            always write an RGB PNG, even for a grey picture
  --fast           compress one quick way: about half the time, files a few
                   percent larger
  --best           compress with the longest search: smaller files, about
                   three times the time
  --quiet          say nothing but errors
  --version        the version of the tools and the runner
  --               what follows is INPUT and OUTPUT.png, even if it starts with "-"
Numbers are decimal or 0x hexadecimal; "--option value" or "--option=value".

Fewer bytes than the pictures need is refused unless --allow-short.
Exit status: 0 done; 1 reading, decoding or writing failed (nothing
half-written is left, an existing OUTPUT is unchanged); 2 bad arguments,
input or output, nothing written; 128 + N ended by signal N (Ctrl-C: 130),
nothing half-written left. The layouts in full: docs/raw2png.md.]]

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

-- The plug-in's depths, and the 16-bit layouts the engine unpacks itself.
local DEPTH_LIST = "1, 2, 4, 8, 16, 24 or 32"

local function depth(text, name)
  if text == nil then usage_error("--bpp needs a value: " .. DEPTH_LIST) end
  local value = cli.whole(text)
  if not value or not (rawlayout.DEPTHS[value] or value == 16) then
    usage_error("--" .. name .. " needs " .. DEPTH_LIST .. ", not \"" .. text .. "\"")
  end
  return value
end

local whole = cli.whole_option(1, INT_MAX, usage_error)
local OPTIONS = {
  width = { value = whole }, height = { value = whole }, count = { value = whole }, stride = { value = whole },
  bpp = { value = depth },
  -- Files past 2 GiB are read in place.
  offset = { value = cli.whole_option(0, cli.EXACT_MAX, usage_error) },
  flipx = { flag = "flipx" }, flipy = { flag = "flipy" }, ["msb-first"] = { flag = "msb_first" },
  bgr = { flag = "bgr" }, alpha = { flag = "alpha" }, ["allow-short"] = { flag = "allow_short" },
  rgb = { flag = "rgb" }, quiet = { flag = "quiet" }, invert = { flag = "invert" },
  rgb565 = { flag = "rgb565" }, rgb555 = { flag = "rgb555" }, grey16 = { flag = "grey16" },
  ["big-endian"] = { flag = "big_endian" },
  fast = { flag = "fast" }, best = { flag = "best" },
}

local FORMS = { "rgb565", "rgb555", "grey16" }

-- The 16-bit form the options choose; every misuse of them is a usage error.
local function form_of(o)
  local given = {}
  for _, form in ipairs(FORMS) do
    if o[form] then given[#given + 1] = "--" .. form end
  end
  if #given > 1 then usage_error("give one of --rgb565, --rgb555 and --grey16, not " .. table.concat(given, " and ")) end
  if o.bpp ~= 16 then
    if given[1] then usage_error(given[1] .. " needs --bpp 16") end
    if o.big_endian then usage_error("--big-endian needs --bpp 16") end
    return nil
  end
  return (given[1] or "--rgb565"):sub(3)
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
  if not o.bpp then usage_error("--bpp is missing") end
  o.form = form_of(o)
  if o.msb_first and o.bpp >= 8 then usage_error("--msb-first needs --bpp 1, 2 or 4") end
  if o.form == "grey16" then
    if o.bgr then usage_error("--bgr can't go with --grey16: a grey sample has no blue") end
    if o.rgb then usage_error("--rgb can't go with --grey16, which is written as 16-bit grey") end
  end
  if o.bgr and o.bpp < 16 then
    usage_error("--bgr needs --bpp 24 or 32, or --bpp 16")
  end
  if o.alpha and o.bpp ~= 32 and o.form ~= "rgb555" then
    usage_error("--alpha needs --bpp 32, or --bpp 16 with --rgb555")
  end
  local row = rawlayout.row_bytes(o)
  if o.stride and o.stride < row then
    usage_error("--stride needs at least the " .. row .. " bytes of a row of " .. o.width .. " pixels at " ..
                o.bpp .. " bpp, not " .. o.stride)
  end
  if o.output == "-" and (o.count or 1) > 1 then
    usage_error("standard output takes one picture, not --count " .. o.count)
  end
  if o.count and not o.height then usage_error("--count needs --height") end
  if o.fast and o.best then usage_error("give one of --fast and --best, not both") end
  return o
end

-- Sizes ----------------------------------------------------------------------

-- The most bytes a pixel takes in the PNG, and what such pixels are called.
local function png_pixel(o)
  if o.form == "grey16" then return 2, "16-bit grey" end
  if o.alpha then return 4, "RGBA" end
  if o.bpp >= 16 or o.rgb then return 3, "RGB" end
  return 1, "grey"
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
  local need, span = rawlayout.sizes(o)
  return span * (count - 1) + need
end

-- Rows the input holds from the offset, for a picture without --height.
local function whole_rows(o, available)
  local row = rawlayout.row_bytes(o)
  if o.stride then return available >= row and 1 + math.floor((available - row) / o.stride) or 0 end
  return math.floor(available * 8 / (o.width * o.bpp))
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
  if o.stride then return available - math.min(available, o.stride * o.height) end
  return available - math.ceil(o.width * o.height * o.bpp / 8)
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
    o.height = whole_rows(o, available)
    if o.height == 0 then
      fail(EXIT_USAGE, input.name .. " holds no whole row of " .. o.width .. " pixels at " .. o.bpp ..
           " bpp from byte " .. whole(o.offset) .. " (" .. whole(available) .. " bytes there)")
    end
    local extra = left_over(o, available)
    if extra > 0 then
      warnings[#warnings + 1] = input.name .. " has " .. whole(extra) .. (extra == 1 and " byte" or " bytes") ..
                                " after its last whole row (a row of " .. o.width .. " pixels at " .. o.bpp ..
                                " bpp takes " .. (o.stride or rawlayout.row_bytes(o)) .. "): they are left out"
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

  local need, span = rawlayout.sizes(o)
  local layout = {
    width = o.width, height = o.height, bpp = o.bpp, stride = o.stride, offset = input.at + o.offset,
    flipx = o.flipx, flipy = o.flipy, msb_first = o.msb_first, bgr = o.bgr, alpha = o.alpha, rgb = o.rgb,
    invert = o.invert, form = o.form, big_endian = o.big_endian,
  }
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
