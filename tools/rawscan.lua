-- SPDX-License-Identifier: MIT
-- rawscan: finds the layout of raw pictures in a dump of unknown format.
-- Run as the rawscan command or by the runner: tesmo tools/rawscan.lua DUMP [options]

local USAGE = [==[
Usage: rawscan DUMP [options]
  or:  tesmo tools/rawscan.lua DUMP [options]

Ranks the likely layouts of the bytes of DUMP: depth, width and row stride,
best first, each with a score from 0 to 1 and the raw2png command that
decodes it. "-" as DUMP reads standard input (up to 2 GiB, kept in a
temporary file while the scan runs).

Options:
  --offset N         start at byte N of DUMP (default 0)
  --length L         scan L bytes from there (default: to the end)
  --bpp B[,B...]     look at these depths only: 1, 2, 4, 8, 16, 24, 32
  --top K            list K layouts (default 5)
  --segments         list the byte ranges that hold pictures, each with its
                     layout
  --sheet SHEET.png  write a contact sheet: the top K layouts (or every
                     segment) decoded side by side, each with its layout
  --help             this help
  --version          the version of the tools and the runner
Numbers are decimal or 0x hexadecimal; "--option value" or "--option=value".

Exit status: 0 done (also when no picture structure is found), 1 writing the
sheet failed, 2 bad arguments or input.

How it works: docs/rawscan.md in share/doc/tesmocpp where tesmocpp is
installed, or in its sources.

Examples:
  rawscan dump.raw
      the five likeliest layouts of the whole of dump.raw
  rawscan dump.raw --segments --sheet segments.png
      where each picture starts and ends, and a sheet of them all
  rawscan - --bpp 8,24 --top 3 < /dev/fb0
      the three likeliest 8 or 24-bit layouts of a frame buffer]==]

-- The tool's modules sit beside it.
local folder = (arg and arg[0] or ""):match("^(.*)[/\\]") or "."
package.path = folder .. "/?.lua;" .. package.path

local analysis = require "rawscan_analysis"
local layouts = require "rawscan_layouts"
local cli = require "cli"
local output = require "output"
output.tool = "rawscan"

local EXIT_FAILED, EXIT_USAGE = 1, 2
local INT_MAX = cli.INT_MAX
local NO_STRUCTURE = "no picture structure found"

local remove_temporary
local function fail(status, message)
  if remove_temporary then remove_temporary() end
  output.cleanup()
  io.stderr:write("rawscan: ", message, "\n")
  os.exit(status, true)
end

local function usage_error(message) fail(EXIT_USAGE, message .. " (see --help)") end

-- A whole number in [low, INT_MAX], decimal or 0x hexadecimal, for an option whose lowest value is low.
local function whole_from(low)
  return function(text, name)
    local expects = "a whole number from " .. low
    if text == nil then usage_error("--" .. name .. " needs a value: " .. expects) end
    local value = cli.whole(text)
    if not value or value < low or value > INT_MAX then
      usage_error("--" .. name .. " needs " .. expects .. ", not " .. text)
    end
    return value
  end
end

local function depth_list(text)
  if text == nil then usage_error("--bpp needs a value: depths among 1, 2, 4, 8, 16, 24 and 32") end
  local allowed, any = {}, false
  for word in text:gmatch("[^,]+") do
    local bpp = tonumber(word)
    if not layouts.ALL_DEPTHS[bpp] or not word:match("^%d+$") then
      usage_error("--bpp takes depths among 1, 2, 4, 8, 16, 24 and 32, not " .. text)
    end
    allowed[bpp], any = true, true
  end
  if not any then usage_error("--bpp needs at least one depth") end
  return allowed
end

local function file_name(text, name)
  if text == nil or text == "" then usage_error("--" .. name .. " needs a file name") end
  return text
end

local OPTIONS = {
  segments = { flag = "segments" },
  offset = { value = whole_from(0) },
  length = { value = whole_from(1) },
  top = { value = whole_from(1) },
  bpp = { value = depth_list, key = "allowed" },
  sheet = { value = file_name },
}

local function parse(args)
  local o, files = cli.parse(args, OPTIONS, usage_error, USAGE)
  o.offset, o.top = o.offset or 0, o.top or 5
  o.allowed = o.allowed or depth_list("1,2,4,8,16,24,32")
  if #files == 0 then usage_error("needs one DUMP") end
  if #files > 1 then
    usage_error("takes one DUMP and was given " .. #files .. ": " .. table.concat(files, ", ", 1, math.min(#files, 3)) ..
                (#files > 3 and ", ..." or ""))
  end
  -- An unknown RAWSCAN_DISABLE_CPU_FEATURES word ends the run here, before any file is made.
  require("rawscan_native").rawscan_comparison_path()
  o.dump = files[1]
  o.name = o.dump == "-" and "standard input" or o.dump
  return o
end

-- A word as the shell reads it back: plain words as they are, others quoted.
local function shell_word(word)
  if word:match("^[%w%./_%-+=:,@]+$") then return word end
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

local function raw2png_command(o, offset, layout, height)
  local stem = o.dump == "-" and "stdin" or (o.dump:match("([^/\\]+)$") or "picture"):gsub("%.[^.]*$", "")
  return string.format("raw2png %s %s --offset %d %s", shell_word(o.dump),
                       shell_word(string.format("%s-%d.png", stem, offset)), offset, layouts.options(layout, height))
end

-- Standard input copied to a temporary file, which the scan reads back and
-- goes back over; at most INT_MAX bytes, what a stream can address.
local temporary
function remove_temporary()
  if temporary then os.remove(temporary); temporary = nil end
end
local function stdin_copy()
  temporary = os.tmpname()
  -- The C library on Windows names a file in the root of the drive; the user's own folder for them takes it.
  if package.config:sub(1, 1) == "\\" then temporary = (os.getenv("TEMP") or ".") .. temporary end
  local out = io.open(temporary, "wb")
  if not out then fail(EXIT_FAILED, "can't make a temporary file for standard input") end
  local have = 0
  while true do
    local piece = io.stdin:read(1048576)
    if not piece then break end
    have = have + #piece
    if have > INT_MAX then
      out:close()
      fail(EXIT_USAGE, "standard input holds more than the " .. INT_MAX .. " bytes rawscan scans at once;" ..
           " give it a part (head -c N, or tail -c +N)")
    end
    if not out:write(piece) then out:close(); fail(EXIT_FAILED, "can't keep standard input in " .. temporary) end
  end
  if not out:close() then fail(EXIT_FAILED, "can't keep standard input in " .. temporary) end
  return temporary
end

-- Only a regular file (or standard input) is scanned: the scan reads its
-- bytes more than once and needs their number. A named pipe is refused
-- before it is opened (opening one with no writer waits for ever).
local function open_region(o)
  local path = o.dump
  if path == "-" then
    path = stdin_copy()
  else
    local info, why = tesmo.stat(path)
    if info and info.kind ~= "file" then
      local what = ({ directory = "a folder", fifo = "a named pipe", device = "a device" })[info.kind] or
                   "not a regular file"
      fail(EXIT_USAGE, "can't scan " .. path .. ": it is " .. what ..
           (info.kind == "directory" and "" or "; give its bytes on standard input instead (rawscan - < " ..
                                                 shell_word(path) .. ")"))
    end
    if not info then fail(EXIT_USAGE, "can't scan " .. path .. ": " .. tostring(why)) end
  end
  local ok, h = pcall(FileHandle, path)
  if not ok then fail(EXIT_USAGE, (tostring(h):gsub("^.-%.lua:%d+: ", ""))) end
  local size = h:size()
  if o.offset > size then
    fail(EXIT_USAGE, "offset " .. o.offset .. " is past the end of " .. o.name .. " (" .. size .. " bytes)")
  end
  local last = o.length and math.min(size, o.offset + o.length) or size
  return h, o.offset, last
end

-- The sheet is checked before any work (the shared writer refuses the dump
-- under any name or link, a folder, a name it can't take beside), and
-- written through a temporary file renamed over it once complete.
local function sheet_target(o)
  local info = o.dump == "-" and (package.config:sub(1, 1) ~= "\\" and tesmo.stat("/dev/stdin")) or
               tesmo.stat(o.dump)
  local target, why = output.target(o.sheet, { { name = o.name, id = info and info.id } })
  if not target then fail(EXIT_USAGE, why) end
  if target.stdout then fail(EXIT_USAGE, "the sheet can't go to standard output: rawscan lists the layouts there") end
  output.begin(1, function() return o.sheet end, "sheets")
  return target
end

local function write_sheet(o, h, entries, count)
  local sheet = require "rawscan_sheet"
  local made, png = pcall(sheet.encode, h, entries)
  local ok, why = made, png
  if made then ok, why = output.write(o.target, png) end
  if not ok then
    fail(EXIT_FAILED, "can't write the sheet " .. o.sheet .. ": " .. (tostring(why):gsub("^.-%.lua:%d+: ", "")))
  end
  local shown, total = math.min(#entries, sheet.MAX_TILES), count or #entries
  print("sheet: " .. o.sheet .. (shown < total and string.format(" (the first %d of %d)", shown, total) or ""))
end

-- A row stride in bytes: packed rows that run on may end inside a byte.
local function stride_text(stride)
  return stride % 1 == 0 and string.format("%d", stride) or string.format("%.3f", stride)
end

-- The rows a layout gives bytes, as raw2png's --height takes them: a run
-- of frames is its frames' height.
local function rows_of(layout, bytes)
  return layout.frame_rows or layout.rows or math.floor(bytes / layout.stride)
end

local function label(layout, height)
  return string.format("%d bpp %dx%d", layout.bpp, layout.width, height)
end

local function rank(o, h, first, last)
  local found = analysis.layouts(analysis.reader(h, last), first, last, o.allowed)
  if not found[1] then
    print(string.format("%s: %s in bytes %d to %d", o.name, NO_STRUCTURE, first, last))
    return
  end
  print(string.format("%s: bytes %d to %d (%d bytes)", o.name, first, last, last - first))
  print("rank  score  bpp  width  height  stride  command")
  local entries = {}
  for i = 1, math.min(o.top, #found) do
    local layout = found[i]
    local height = rows_of(layout, last - first)
    print(string.format("%4d  %5.3f  %3d  %5d  %6d  %6s  %s", i, layout.score, layout.bpp, layout.width, height,
                        stride_text(layout.stride), raw2png_command(o, first, layout, height)))
    entries[i] = { offset = first, layout = layout, height = height,
                   labels = { string.format("%d. %s", i, label(layout, height)),
                              string.format("score %.2f", layout.score) } }
  end
  if o.sheet then write_sheet(o, h, entries) end
end

local function segments(o, h, first, last)
  local reader = analysis.reader(h, last)
  local entries, count = {}, 0
  analysis.segments(reader, first, last, o.allowed, function(segment)
    local layout = segment.layout
    local height = rows_of(layout, segment.last - segment.first)
    if count == 0 then
      print(string.format("%s: bytes %d to %d (%d bytes)", o.name, first, last, last - first))
      print("start       end         bpp  width  height  stride  score  command")
    end
    print(string.format("%-10d  %-10d  %3d  %5d  %6d  %6s  %5.3f  %s", segment.first, segment.last, layout.bpp,
                        layout.width, height, stride_text(layout.stride), layout.score,
                        raw2png_command(o, segment.first, layout, height)))
    count = count + 1
    -- Only the segments a sheet shows are kept: memory stays flat.
    if o.sheet and #entries < 100 then
      entries[#entries + 1] = { offset = segment.first, layout = layout, height = height,
                                labels = { string.format("@%d", segment.first), label(layout, height) } }
    end
  end)
  if count == 0 then
    print(string.format("%s: %s in bytes %d to %d", o.name, NO_STRUCTURE, first, last))
    return
  end
  if o.sheet then write_sheet(o, h, entries, count) end
end

local function main(args)
  local o = parse(args)
  local h, first, last = open_region(o)
  if o.sheet then o.target = sheet_target(o) end
  if o.segments then segments(o, h, first, last) else rank(o, h, first, last) end
  -- The stream holds the temporary file open until it is collected.
  h = nil
  collectgarbage()
  remove_temporary()
  output.cleanup()
end

main({ ... })
