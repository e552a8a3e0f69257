-- SPDX-License-Identifier: MIT
-- output: how the tools write their files, so that nothing the user had is
-- lost and nothing half-written is left, whatever stops the run.
--
--   local output = require "output"
--   output.tool = "raw2png"                      -- heads the lines it writes
--   local target, why = output.target(name, inputs)
--   output.begin(count, name_of, noun)           -- the run: all it will write
--   local f, why = output.open(target, i)
--   local ok, why = output.finish(target, f)
--   local ok, why = output.write(target, bytes)  -- open, write, finish
--   local words = output.summary()
--   local why = output.format_refusal(name)
--   local path, why = output.scratch(suffix)
--   output.discard(path)
--   output.cleanup()
--
-- A tool that writes one file of bytes in hand (rawscan's contact sheet):
--   output.tool = "rawscan"
--   local target, why = output.target(sheet, { { name = dump, id = tesmo.stat(dump).id } })
--   if not target then fail(2, why) end
--   output.begin(1, function() return sheet end, "sheets")
--   local ok, why = output.write(target, image:EncodePNG())
--   if not ok then fail(1, "can't write " .. target.name .. ": " .. why) end
--
-- target(name, inputs) checks an output before any work and gives a target
-- (below), or nil and a message saying why it can't be written (nothing is
-- touched: the caller ends with a usage error).
--   "-"            standard output; refused when it is a terminal
--   a name ending in .jpg, .jpeg, .gif, .bmp, .tif, .tiff or .webp: refused,
--                  the tools write PNG (format_refusal(name) says so for a
--                  name a tool makes others from)
--   a symbolic link: written through (the file it names gets the output, the
--                  link stays); /dev/stdout, /dev/stderr, /dev/fd/N are open
--                  descriptors, written in place
--   a folder or a terminal: refused
--   a device or a FIFO: written in place
--   a regular file: replaced, through a temporary file beside it that is
--                  renamed over it once complete and given its owner (where
--                  the system allows) and permission bits; one the user may
--                  not write is refused, as a shell's redirection would be
--   a new file:    needs a folder that exists and takes new files (tried by
--                  making and removing an empty temporary file there)
-- inputs is a list of { name = N, id = ID } with ids as tesmo.stat gives
-- them: an output that is any of them, under any name or link, is refused.
-- A target has name (as given, for messages), path (what is written), kind
-- ("stdout" | "in place" | "replace"), like (the tesmo.stat entry of the
-- file it replaces, or nil) and stdout (true when it is standard output, as
-- "-" or under another name: the tool's own lines then go elsewhere).
--
-- begin(count, name_of, noun) names the run: count outputs, output i named
-- name_of(i) as target takes it, noun what they are ("pictures"). From then
-- on an interruption (Ctrl-C, kill, a hangup, a closed pipe, a file size
-- limit) removes every temporary file, writes one line saying which outputs
-- are left as they were and which are complete and stay, and ends the tool
-- with status 128 + the signal's number. The host does that natively,
-- whatever thread the signal comes on (tesmo.oninterrupt).
--
-- open(target, i) gives the io file, open for binary writing, that takes the
-- bytes of the run's output i (default 1): for "replace" a fresh temporary
-- file; or nil and the system's reason. finish(target, f) closes f (flushes
-- standard output) and puts the output in place, or gives nil and the
-- system's reason, with the temporary file removed. Outputs may be opened
-- and finished in any order, on the main thread. write(target, bytes) does
-- all three for bytes in hand. summary() gives "A to B are complete and
-- stay" for the outputs of a run of several already finished, or nil.
--
-- scratch(suffix) makes a new, empty temporary file in TMPDIR (or /tmp) that
-- an interruption removes too, and gives its path (or nil and the system's
-- reason); discard(path) removes it. cleanup() removes every scratch file
-- and the temporary file of every output opened and not finished: call it
-- before ending, on a failure too.

local ffi = require "ffi"

local output = { tool = "tool" }

local WINDOWS = ffi.os == "Windows"

-- Extensions of the picture formats people might expect instead of PNG.
local OTHER_FORMATS = {
  jpg = "JPEG", jpeg = "JPEG", gif = "GIF", bmp = "BMP", tif = "TIFF", tiff = "TIFF", webp = "WebP",
}

math.randomseed(os.time() + math.floor(os.clock() * 1e6) + (tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1e6))

-- The folder part of a path, with its separator ("" for the current folder), and the rest.
local function split(path)
  return path:match("^(.-)([^/\\]*)$")
end

-- A path named by a link's text, relative to the link's own folder.
local function beside(link, text)
  if text:sub(1, 1) == "/" then return text end
  return (split(link)) .. text
end

-- An open descriptor seen through /proc: its link text is no path to follow.
local function descriptor(path)
  return path:match("^/proc/[^/]+/fd/%d+$") or path:match("^/dev/fd/%d+$")
end

-- The path a symbolic link leads to, as the system follows it (at most 40 links),
-- stopping at an open descriptor, which is written in place.
local follow = function(path) return path end
if not WINDOWS then
  ffi.cdef [[ long readlink(const char *path, char *buffer, size_t size); ]]
  local buffer = ffi.new("char[4096]")
  function follow(path)
    for _ = 1, 40 do
      if descriptor(path) then return path, true end
      local length = ffi.C.readlink(path, buffer, 4096)
      if length < 0 then return path end
      path = beside(path, ffi.string(buffer, length))
    end
    return path
  end
end

-- The temporary file beside an output: its name with a random tail, the name
-- cut so that one near the systems' limit of 255 bytes still takes the tail.
local function temporary_name(path)
  local folder, base = split(path)
  local tail = string.format(".%08x.part", math.random(0, 0x7fffffff))
  return folder .. base:sub(1, 255 - #tail) .. tail
end

-- Makes a new, empty temporary file named by make_name() (tried anew while
-- the names made are taken); its path, or nil, the system's reason and what
-- it was ("missing": no folder there).
local function fresh(make_name)
  local why, kind
  for _ = 1, 100 do
    local path = make_name()
    local made
    made, why, kind = tesmo.tempfile(path)
    if made then return path end
    if kind ~= "exists" then break end
  end
  return nil, why, kind
end

-- Whether a folder takes new files (true, or the reason and what it was): tried once per folder.
local tried_folders = {}
local function takes_files(folder)
  if not tried_folders[folder] then
    local path, why, kind = fresh(function() return temporary_name(folder .. "." .. output.tool) end)
    if path then tesmo.discard(path) end
    tried_folders[folder] = { path ~= nil or why, kind }
  end
  return unpack(tried_folders[folder])
end

-- Why a path in folder can't be made, in the words of the call that failed.
local function new_file_refusal(name, folder)
  local shown = folder == "" and "." or folder:match("^(.-)[/\\]$") or folder
  if shown == "" then shown = folder end
  local info, why = tesmo.stat(shown)
  if not info then return "can't write " .. name .. ": " .. why end
  if info.kind ~= "directory" then return "can't write " .. name .. ": " .. shown .. " is not a folder" end
  local takes, kind = takes_files(folder)
  if takes == true then return nil end
  -- A folder of the system's own (as /proc) says a new name is missing.
  if kind == "missing" then
    return "can't write " .. name .. ": " .. shown .. " takes no new files (" .. takes .. ")"
  end
  return "can't write " .. name .. ": " .. takes
end

local function is_input(info, inputs)
  if not info.id then return nil end
  for _, input in ipairs(inputs or {}) do
    if input.id == info.id then return input end
  end
end

-- Why a name can't be an output of the tools, which write PNG: the message, or nil.
function output.format_refusal(name)
  local extension = name:match("%.(%w+)$")
  local format = extension and OTHER_FORMATS[extension:lower()]
  return format and output.tool .. " writes PNG files, and " .. name .. " names a " .. format .. " file" or nil
end

function output.target(name, inputs)
  if name == "-" then
    if tesmo.isatty("stdout") then
      return nil, "won't write a PNG to a terminal: redirect standard output to a file, or name an OUTPUT.png"
    end
    return { name = "standard output", path = "-", kind = "stdout", stdout = true }
  end
  local refusal = output.format_refusal(name)
  if refusal then return nil, refusal end
  if name == "" then return nil, "an output needs a name" end
  local path, open_descriptor = follow(name)
  local info, why, missing = tesmo.stat(path)
  local target = { name = name, path = path, kind = "replace" }
  if info then
    if info.terminal then
      return nil, "won't write a PNG to the terminal " .. name .. ": name a file, or redirect standard output"
    end
    local input = is_input(info, inputs)
    if input then
      return nil, "the output " .. name .. " is the input" .. (input.name ~= name and " " .. input.name or "")
    end
    if info.kind == "directory" then return nil, "can't write " .. name .. ": it is a folder" end
    local writable, refusal = tesmo.writable(path)
    if not writable then return nil, "can't write " .. name .. ": " .. refusal end
    if info.kind ~= "file" or open_descriptor then
      target.kind = "in place"
      -- Standard output under another name: what the tool says goes elsewhere.
      local stdout = not WINDOWS and tesmo.stat("/dev/stdout")
      target.stdout = stdout and stdout.id == info.id or nil
      return target
    end
    target.like = info
  elseif missing ~= "missing" then
    return nil, "can't write " .. name .. ": " .. why
  end
  refusal = new_file_refusal(name, (split(path)))
  if refusal then return nil, refusal end
  return target
end

-- The run ------------------------------------------------------------------

local run = { count = 0, noun = "outputs", finished = 0, prefix = 0, done = {} }

local function shown(name)
  return name == "-" and "standard output" or name
end

-- What happens to the run's outputs if it ends now, as the line that says so.
local function interrupt_line()
  local total, done = run.count, run.finished
  if done == total then return nil end
  local head = output.tool .. ": interrupted: "
  local first = shown(run.name(1))
  if total == 1 then
    if run.partial then return head .. first .. " got only part of its bytes\n" end
    return head .. first .. " left as it was\n"
  end
  local last = shown(run.name(total))
  if done == 0 then return head .. first .. " to " .. last .. " left as they were\n" end
  return head .. (total - done) .. " of the " .. total .. " " .. run.noun ..
         (total - done == 1 and " left as it was; " or " left as they were; ") ..
         output.summary() .. "\n"
end

-- The interrupt line names at most this many ranges of complete outputs.
local NAMED_STRAGGLERS = 8

local function range_text(i, j)
  return i == j and shown(run.name(i)) or shown(run.name(i)) .. " to " .. shown(run.name(j))
end

-- The complete outputs in order, as ranges of consecutive ones; the first
-- run is known whole from the prefix, the rest are the few finished early.
local function complete_ranges()
  local ranges, covered, i = {}, 0, 1
  while covered < run.finished and #ranges <= NAMED_STRAGGLERS do
    if run.done[i] then
      local j = math.max(i, run.prefix)
      while run.done[j + 1] do j = j + 1 end
      ranges[#ranges + 1] = range_text(i, j)
      covered, i = covered + j - i + 1, j + 1
    else
      i = i + 1
    end
  end
  return ranges
end

function output.summary()
  local done = run.finished
  if run.count < 2 or done == 0 then return nil end
  -- Outputs may finish in any order: each complete one is named, consecutive ones as a range.
  local ranges = complete_ranges()
  local named = #ranges > NAMED_STRAGGLERS and table.concat(ranges, ", ", 1, NAMED_STRAGGLERS) .. " and others"
                or #ranges == 1 and ranges[1]
                or table.concat(ranges, ", ", 1, #ranges - 1) .. " and " .. ranges[#ranges]
  local one = done == 1
  return named .. (one and " is complete and stays" or " are complete and stay") ..
         (#ranges > NAMED_STRAGGLERS and " (" .. done .. " in all)" or "")
end

function output.begin(count, name_of, noun)
  run = { count = count, name = name_of, noun = noun or "outputs", finished = 0, prefix = 0, done = {} }
  tesmo.oninterrupt(interrupt_line())
end

-- The run's output i finished (or, undone, not after all): counted, for the line.
local function count_finished(i, undone)
  if not i or run.count == 0 then return end
  if undone then
    run.done[i], run.finished, run.prefix = nil, run.finished - 1, math.min(run.prefix, i - 1)
    return
  end
  run.done[i], run.finished = true, run.finished + 1
  while run.done[run.prefix + 1] do run.prefix = run.prefix + 1 end
end

-- Files to remove if the run ends on a failure.
local scratch_files, open_targets = {}, {}

function output.open(t, index)
  t.index = index or t.index or 1
  if t.kind == "stdout" then
    run.partial = true
    tesmo.oninterrupt(interrupt_line())
    return io.stdout
  end
  local path = t.path
  if t.kind == "replace" then
    local why
    path, why = fresh(function() return temporary_name(t.path) end)
    if not path then return nil, why end
    t.temporary = path
  end
  local f, why = io.open(path, "wb")
  if not f then
    if t.temporary then output.discard(t.temporary) end
    t.temporary = nil
    return nil, (tostring(why):gsub("^" .. path:gsub("%p", "%%%0") .. ": ", ""))
  end
  open_targets[t] = true
  if t.kind == "in place" then
    run.partial = true
    tesmo.oninterrupt(interrupt_line())
  end
  return f
end

function output.finish(t, f)
  local ok, why
  if t.kind == "stdout" then
    ok, why = f:flush()
  else
    ok, why = f:close()
  end
  open_targets[t] = nil
  if ok and t.temporary then
    -- Counted first, so that the line set with the rename says it is complete.
    count_finished(t.index)
    ok, why = tesmo.settle(t.temporary, t.path, t.like, interrupt_line())
    if not ok then count_finished(t.index, true) end
  elseif ok then
    count_finished(t.index)
    tesmo.oninterrupt(interrupt_line())
  end
  if t.temporary and not ok then output.discard(t.temporary) end
  t.temporary = nil
  if not ok then return nil, tostring(why) end
  return true
end

function output.write(t, bytes)
  local f, why = output.open(t)
  if not f then return nil, why end
  local written, write_why = f:write(bytes)
  if not written then
    if t.kind ~= "stdout" then f:close() end
    open_targets[t] = nil
    if t.temporary then output.discard(t.temporary) end
    t.temporary = nil
    return nil, tostring(write_why)
  end
  return output.finish(t, f)
end

function output.scratch(suffix)
  local folder = os.getenv(WINDOWS and "TEMP" or "TMPDIR") or (WINDOWS and "." or "/tmp")
  folder = folder:gsub("[/\\]$", "")
  local path, why = fresh(function()
    return string.format("%s/%s-%08x.%s", folder, output.tool, math.random(0, 0x7fffffff), suffix)
  end)
  if path then scratch_files[path] = true end
  return path, why
end

function output.discard(path)
  scratch_files[path] = nil
  return tesmo.discard(path)
end

function output.cleanup()
  for t in pairs(open_targets) do
    if t.temporary then tesmo.discard(t.temporary) end
    t.temporary = nil
  end
  open_targets = {}
  for path in pairs(scratch_files) do tesmo.discard(path) end
  scratch_files = {}
end

return output
