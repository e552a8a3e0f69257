-- raw2png: turns raw pixel data into PNG pictures.
-- Run by the runner (tesmo tools/raw2png.lua ...) or as the raw2png command.

local here = (arg and arg[0] or ""):match("^(.*)[/\\]") or "."
package.path = here .. "/?.lua;" .. package.path
local rawlayout = require "rawlayout"
local cli = require "cli"
local ffi = require "ffi"

local USAGE = [[
usage: raw2png INPUT OUTPUT.png --width W [--height H] --bpp B [options]
       tesmo tools/raw2png.lua INPUT OUTPUT.png ...

Decodes a W x H picture of B bits per pixel (1, 2, 4, 8, 24 or 32) from
INPUT and writes it to OUTPUT.png. "-" as INPUT reads standard input, as
OUTPUT writes standard output (one picture).

Layout of the bytes:
  rows follow each other, top row first, each left to right
  1, 2, 4 bpp  grey levels packed lowest bits first, running on across rows
               (1 bpp: 0 black, 1 white)
  8 bpp        one grey byte a pixel
  24 bpp       red, green, blue
  32 bpp       red, green, blue and a fourth byte, dropped

Options:
  --width W        pixels per row
  --height H       rows; left out: as many whole rows as INPUT holds
  --bpp B          bits per pixel: 1, 2, 4, 8, 24 or 32
  --offset N       start at byte N of INPUT (default 0)
  --count K        K pictures in a row, written as OUTPUT-0.png ... OUTPUT-<K-1>.png
                   (needs --height)
  --stride BYTES   each row starts BYTES after the previous row's start (rows
                   padded; each row then starts on a byte)
  --flipy          the bottom row comes first
  --flipx          rows run right to left
  --msb-first      1, 2, 4 bpp: the first pixel in the highest bits
  --bgr            24, 32 bpp: blue, green, red
  --alpha          32 bpp: keep the fourth byte as alpha
  --allow-short    decode an input shorter than the pictures (the rest black)
  --rgb            always write an RGB PNG, even for a grey picture
Numbers are decimal or 0x hexadecimal; "--option value" or "--option=value".

Fewer bytes than the pictures need is refused unless --allow-short.
Exit status: 0 done; 1 reading, decoding or writing failed (nothing
half-written is left, an existing OUTPUT is unchanged); 2 bad arguments or
input, nothing written. The layouts in full: docs/raw2png.md.]]

local EXIT_FAILED, EXIT_USAGE = 1, 2
local INT_MAX = cli.INT_MAX

-- Progress -------------------------------------------------------------------

-- Shown on a terminal only, once a run has taken more than a second (two
-- ticks of the wall clock's seconds), at most ten times a second of work.
local progress = { tty = tesmo.isatty("stderr"), width = 0, last = -1, start = os.time() }
-- Lines on the same terminal clear it first.
progress.shares_terminal = progress.tty and tesmo.isatty("stdout")
function progress.show(text)
  local now = os.clock()
  if not progress.tty or os.difftime(os.time(), progress.start) < 2 or now - progress.last < 0.1 then return end
  progress.last = now
  local line = "raw2png: " .. text
  io.stderr:write("\r", line, string.rep(" ", progress.width - #line))
  progress.width = #line
end
function progress.clear()
  if progress.width > 0 then io.stderr:write("\r", string.rep(" ", progress.width), "\r") end
  progress.width = 0
end

-- Ends the run; closing the state first frees the stream and the images.
local function fail(status, message)
  progress.clear()
  io.stderr:write("raw2png: ", message, "\n")
  os.exit(status, true)
end

local function usage_error(message)
  fail(EXIT_USAGE, message .. " (see --help)")
end

-- Options ------------------------------------------------------------------

local WHOLE = "a whole number from 1 to " .. INT_MAX
local VALUED = {
  width = { low = 1, expects = WHOLE },
  height = { low = 1, expects = WHOLE },
  bpp = { low = 1, expects = "1, 2, 4, 8, 24 or 32" },
  offset = { low = 0, expects = "a whole number from 0 to " .. INT_MAX },
  count = { low = 1, expects = WHOLE },
  stride = { low = 1, expects = WHOLE },
}

-- A decimal or 0x hexadecimal number in [low, INT_MAX], or a usage error naming the option.
local function number(text, name)
  local wanted = VALUED[name]
  if text == nil then usage_error("--" .. name .. " needs a value: " .. wanted.expects) end
  local value = cli.whole(text)
  if not value or value < wanted.low or value > INT_MAX then
    usage_error("--" .. name .. " needs " .. wanted.expects .. ", not \"" .. text .. "\"")
  end
  if name == "bpp" and not rawlayout.DEPTHS[value] then
    usage_error("--bpp needs " .. wanted.expects .. ", not \"" .. text .. "\"")
  end
  return value
end

local OPTIONS = {
  flipx = { flag = "flipx" }, flipy = { flag = "flipy" }, ["msb-first"] = { flag = "msb_first" },
  bgr = { flag = "bgr" }, alpha = { flag = "alpha" }, ["allow-short"] = { flag = "allow_short" },
  rgb = { flag = "rgb" },
}
for name in pairs(VALUED) do OPTIONS[name] = { value = number } end

local function parse(args)
  local o, files = cli.parse(args, OPTIONS, usage_error, USAGE)
  o.offset = o.offset or 0
  if #files ~= 2 then usage_error("needs an INPUT and an OUTPUT.png") end
  o.input, o.output = files[1], files[2]
  if not o.width then usage_error("--width is missing") end
  if not o.bpp then usage_error("--bpp is missing") end
  if o.msb_first and o.bpp >= 8 then usage_error("--msb-first needs --bpp 1, 2 or 4") end
  if o.bgr and o.bpp < 24 then usage_error("--bgr needs --bpp 24 or 32") end
  if o.alpha and o.bpp ~= 32 then usage_error("--alpha needs --bpp 32") end
  local row = rawlayout.row_bytes(o)
  if o.stride and o.stride < row then
    usage_error("--stride needs at least the " .. row .. " bytes of a row of " .. o.width .. " pixels at " ..
                o.bpp .. " bpp, not " .. o.stride)
  end
  if o.output == "-" and (o.count or 1) > 1 then
    usage_error("standard output takes one picture, not --count " .. o.count)
  end
  if o.count and not o.height then usage_error("--count needs --height") end
  return o
end

-- An RGB image keeps its planes within the imaging library's int sizes.
local function check_size(o)
  -- Padded packed rows are decoded up to their last byte.
  local widest = o.stride and o.bpp < 8 and rawlayout.row_bytes(o) * 8 / o.bpp or o.width
  local bytes_per_pixel = (o.alpha and 4 or 3) * widest / o.width
  if o.width * o.height * bytes_per_pixel > INT_MAX then
    usage_error("--width " .. o.width .. " times --height " .. o.height .. " is too large: a picture holds at most " ..
                math.floor(INT_MAX / bytes_per_pixel) .. " pixels")
  end
end

-- Files ----------------------------------------------------------------------

-- The reason in an io library message "PATH: reason".
local function reason(message, path)
  message = tostring(message)
  if message:sub(1, #path + 2) == path .. ": " then return message:sub(#path + 3) end
  return message
end

-- Bytes a run of pictures takes from its first picture's start to the end of its last one.
local function run_bytes(o, count)
  local need, span = rawlayout.sizes(o)
  return span * (count - 1) + need
end

-- A stream's bytes read up to `wanted` (nil: to its end): a device or pipe may
-- have no end, so no more is read than the pictures need.
local function read_stream(f, name, wanted)
  local pieces, have, PIECE = {}, 0, 1048576
  local ok, why = pcall(function()
    while not wanted or have < wanted do
      if have > INT_MAX then error("it holds more than the " .. INT_MAX .. " bytes a stream can", 0) end
      local piece = f:read(wanted and math.min(PIECE, wanted - have) or PIECE)
      if not piece then break end
      pieces[#pieces + 1] = piece
      have = have + #piece
    end
  end)
  if not ok then
    fail(EXIT_USAGE, "can't read " .. name .. " whole: " .. tostring(why):gsub("^.-%.lua:%d+: ", "") ..
         " (--height reads only the picture)")
  end
  return table.concat(pieces)
end

-- The input as a stream: a regular file read in place, anything else (standard
-- input, a pipe, a device) read into memory first, as far as the pictures need.
local function open_input(o)
  local wanted = o.height and o.offset + run_bytes(o, o.count or 1)
  if o.input == "-" then
    return { name = "standard input", stream = MemoryHandle(read_stream(io.stdin, "standard input", wanted)) }
  end
  local info, why_not = tesmo.stat(o.input)
  if info and info.kind == "directory" then fail(EXIT_USAGE, "can't read " .. o.input .. ": it is a folder") end
  local f, why = io.open(o.input, "rb")
  if not f then fail(EXIT_USAGE, "can't read " .. o.input .. ": " .. reason(why, o.input)) end
  -- A file the system can't describe (a 32-bit build's view of one past 2 GiB) is not read blind.
  if not info then fail(EXIT_USAGE, "can't read " .. o.input .. ": " .. tostring(why_not)) end
  if info.kind == "device" and not o.height then
    fail(EXIT_USAGE, o.input .. " is a device, which may never end: --height says how much of it to read")
  end
  local input = { name = o.input, id = info.id }
  if info.kind == "file" then
    input.stream = FileHandle(o.input)
    input.file_size = f:seek("end")
    -- The io library reads a picture's bytes in one go, the stream's read by pieces.
    function input.read(start, count)
      f:seek("set", start)
      return f:read(count) or ""
    end
  else
    input.stream = MemoryHandle(read_stream(f, o.input, wanted))
    f:close()
  end
  return input
end

-- The names of the pictures to write: OUTPUT itself, or OUTPUT-0.png ... with --count.
local function output_names(o)
  if not o.count then return { o.output } end
  local stem = o.output:gsub("%.[Pp][Nn][Gg]$", "")
  local names = {}
  for k = 0, o.count - 1 do names[#names + 1] = stem .. "-" .. k .. ".png" end
  return names
end

local function check_not_input(input, names)
  if not input.id then return end
  for _, name in ipairs(names) do
    local info = tesmo.stat(name)
    if info and info.id == input.id then fail(EXIT_USAGE, "the output " .. name .. " is the input file") end
  end
end

-- Signals that end a run are held while a temporary file exists, so that an
-- interruption (Ctrl-C, kill, a file size limit) takes effect only once the
-- file has been renamed or removed: it never leaves a half-written file.
local signals = { hold = function() end, release = function() end }
if ffi.os == "Linux" then
  ffi.cdef [[
    typedef struct { unsigned char bits[128]; } raw2png_sigset;
    int sigemptyset(raw2png_sigset *set);
    int sigaddset(raw2png_sigset *set, int signum);
    int sigprocmask(int how, const raw2png_sigset *set, raw2png_sigset *old);
  ]]
  local SIG_BLOCK, SIG_SETMASK = 0, 2
  local SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ = 1, 2, 3, 15, 25
  local held, before = ffi.new("raw2png_sigset"), ffi.new("raw2png_sigset")
  ffi.C.sigemptyset(held)
  for _, number in ipairs({ SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ }) do ffi.C.sigaddset(held, number) end
  function signals.hold() ffi.C.sigprocmask(SIG_BLOCK, held, before) end
  function signals.release() ffi.C.sigprocmask(SIG_SETMASK, before, nil) end
end

-- A symbolic link as the output is written through, as other tools do: the
-- picture replaces the file the link names (relative to the link's folder),
-- and the link stays.
local function link_target(name)
  return name
end
if ffi.os ~= "Windows" then
  ffi.cdef [[ long readlink(const char *path, char *buffer, size_t size); ]]
  local buffer = ffi.new("char[4096]")
  function link_target(name)
    -- As many links as the system itself follows.
    for _ = 1, 40 do
      local length = ffi.C.readlink(name, buffer, 4096)
      if length < 0 then return name end
      local target = ffi.string(buffer, length)
      name = target:sub(1, 1) == "/" and target or (name:match("^(.*/)") or "") .. target
    end
    return name
  end
end

math.randomseed(os.time() + math.floor(os.clock() * 1e6) + (tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1e6))

-- The temporary file beside an output: its name with a random tail, the name
-- cut so that one near the systems' limit of 255 bytes still takes the tail.
local function temporary_name(name)
  local folder, base = name:match("^(.-)([^/\\]*)$")
  local tail = string.format(".%08x.part", math.random(0, 0x7fffffff))
  return folder .. base:sub(1, 255 - #tail) .. tail
end

-- Writes a picture's PNG bytes: to standard output, in place to a device or
-- FIFO, or to a temporary file beside a regular file, renamed over it once
-- complete. Gives the name to show; a failure ends the run with the reason.
local function write_picture(name, bytes)
  local f, path, temporary, shown = io.stdout, nil, false, "standard output"
  if name ~= "-" then
    shown, name = name, link_target(name)
    local info = tesmo.stat(name)
    temporary = not info or info.kind == "file"
    path = temporary and temporary_name(name) or name
    if temporary then signals.hold() end
    local why
    f, why = io.open(path, "wb")
    if not f then fail(EXIT_FAILED, "can't write " .. shown .. ": " .. reason(why, path)) end
  end
  local ok, why = f:write(bytes)
  if f == io.stdout then
    if ok then ok, why = f:flush() end
  else
    -- Closing flushes: its failure is the write's.
    local closed, close_why = f:close()
    if ok then ok, why = closed, close_why end
    if ok and temporary then ok, why = tesmo.replace(path, name) end
  end
  if not ok then
    if temporary then os.remove(path) end
    fail(EXIT_FAILED, "can't write " .. shown .. ": " .. tostring(why))
  end
  if temporary then signals.release() end
  return shown
end

-- The run --------------------------------------------------------------------

-- Rows the input holds from the offset, for a picture without --height.
local function whole_rows(o, available)
  local row = rawlayout.row_bytes(o)
  if o.stride then return available >= row and 1 + math.floor((available - row) / o.stride) or 0 end
  return math.floor(available * 8 / (o.width * o.bpp))
end

local function picture_words(o, count)
  return (count > 1 and count .. " pictures of " or "a picture of ") .. o.width .. " x " .. o.height ..
         " at " .. o.bpp .. " bpp" .. (count > 1 and " need " or " needs ")
end

local function main(args)
  local o = parse(args)
  local input = open_input(o)
  local size = input.stream:size()
  if o.offset > size then
    fail(EXIT_USAGE, "--offset " .. o.offset .. " is past the end of " .. input.name .. " (" .. size .. " bytes)")
  end
  local available = size - o.offset
  -- A stream reaches the first INT_MAX bytes of a larger file.
  local beyond = input.file_size and input.file_size > size and
                 input.name .. " has " .. input.file_size .. " bytes, of which raw2png reads the first " .. size
  if beyond and not o.height then io.stderr:write("raw2png: warning: ", beyond, "\n") end
  if not o.height then
    o.height = whole_rows(o, available)
    if o.height == 0 then
      fail(EXIT_USAGE, input.name .. " holds no whole row of " .. o.width .. " pixels at " .. o.bpp ..
           " bpp from byte " .. o.offset .. " (" .. available .. " bytes there)")
    end
  end
  local names = output_names(o)
  local total, span = run_bytes(o, #names), select(2, rawlayout.sizes(o))
  -- What the input lacks comes first: it is what a mistyped size needs to hear.
  local lacking = total > available and input.name .. " has " .. available .. " bytes from byte " .. o.offset ..
                  ", " .. picture_words(o, #names) .. total
  if lacking and beyond then
    fail(EXIT_USAGE, beyond .. ": " .. picture_words(o, #names) .. total .. " from byte " .. o.offset)
  end
  if lacking and not o.allow_short then
    fail(EXIT_USAGE, lacking .. " (--allow-short decodes " .. (#names > 1 and "them" or "it") .. ", the rest black)")
  end
  check_size(o)
  if lacking then io.stderr:write("raw2png: warning: ", lacking, "; the rest is black\n") end
  check_not_input(input, names)

  local encoding = { rgb = o.rgb or nil }
  local report = o.output == "-" and io.stderr or io.stdout
  for k, name in ipairs(names) do
    local what = #names > 1 and string.format("picture %d of %d (%d%%): ", k, #names, (k - 1) * 100 / #names) or ""
    progress.show(what .. "decoding")
    local image, png
    local ok, why = pcall(function() image = rawlayout.decode_picture(o, input.stream, k - 1, input.read) end)
    -- Errors of the modules carry a script position; the text is enough.
    if not ok then fail(EXIT_FAILED, "can't read " .. input.name .. ": " .. tostring(why):gsub("^.-%.lua:%d+: ", "")) end
    progress.show(what .. "encoding")
    ok, why = pcall(function() png = image:EncodePNG(encoding) end)
    if not ok then fail(EXIT_FAILED, (tostring(why):gsub("^.-%.lua:%d+: ", ""))) end
    image:Destroy()
    progress.show(what .. "writing")
    local shown = write_picture(name, png)
    local start = math.min(o.offset + (k - 1) * span, size)
    local consumed = math.min(span, size - start)
    if progress.shares_terminal or report == io.stderr then progress.clear() end
    report:write(string.format("%s: %d x %d at %d bpp, %d bytes consumed, stream at %d\n",
                               shown, o.width, o.height, o.bpp, consumed, start + consumed))
  end
end

main({ ... })
progress.clear()
