-- SPDX-License-Identifier: MIT
-- Tables of cases for the script tests. A test script is run by the runner as
--   tesmo SCRIPT TESMO PLUGIN [more...]
-- with the paths of the runner and of the plug-in as its first arguments.
--
-- A row of a table is { name, fn, args, expected }: fn is called with the
-- args (a table; n = count keeps trailing nils), and expected is either the
-- list of its results or err(message) for the exact error it must raise.

local T = { tesmo = arg[1], plugin = arg[2], failed = 0, passed = 0 }

-- The one table of refused calls and their texts, beside this file.
local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./"
local refusals = dofile(here .. "refusals.lua")
T.text = refusals.text
T.INVALID = T.text.invalid_arguments
T.fill = tesmop and tesmop.cppmodule and tesmop.cppmodule.imageFromHandle

local ERROR = {}
function T.err(message) return { [ERROR] = message } end

-- Text of a value for messages: strings quoted, tables in braces.
local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) ~= "table" then return tostring(v) end
  local parts = {}
  for i = 1, #v do parts[i] = show(v[i]) end
  return "{" .. table.concat(parts, ", ") .. "}"
end
T.show = show

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  if #a ~= #b then return false end
  for i = 1, #a do if not same(a[i], b[i]) then return false end end
  return true
end

function T.expect(name, ok, detail)
  if ok then
    T.passed = T.passed + 1
  else
    T.failed = T.failed + 1
    io.write("FAIL ", name, ": ", detail or "", "\n")
  end
end

function T.run(title, rows)
  for _, row in ipairs(rows) do
    local name, fn, args, want = title .. ": " .. row[1], row[2], row[3] or {}, row[4]
    local got = { pcall(fn, unpack(args, 1, args.n or #args)) }
    local ok = table.remove(got, 1)
    if want[ERROR] then
      T.expect(name, not ok and got[1] == want[ERROR],
               (ok and "no error" or "error " .. show(got[1])) .. ", expected error " .. show(want[ERROR]))
    else
      T.expect(name, ok and same(got, want),
               (ok and "got " .. show(got) or "error " .. show(got[1])) .. ", expected " .. show(want))
    end
  end
end

-- Ends a test script; failures make the runner exit with status 1. The
-- script returns normally otherwise, so the state is closed and freed.
function T.finish()
  io.write(T.passed, " passed, ", T.failed, " failed\n")
  if T.failed > 0 then error(T.failed .. " cases failed", 0) end
end

-- Images and streams ------------------------------------------------------

function T.rgb(w, h) return im.ImageCreate(w, h, im.RGB, im.BYTE) end

-- The bytes of plane i of an image, as a list of numbers.
function T.plane(image, i)
  return { string.byte(image:GetPlane(i), 1, -1) }
end

-- The three colour planes one after the other.
function T.planes(image)
  return { T.plane(image, 0), T.plane(image, 1), T.plane(image, 2) }
end

-- Every plane of an image set to one byte value, so that any write shows.
function T.paint(image, byte)
  for i = 0, image:Depth() - 1 do
    image:SetPlane(i, string.rep(string.char(byte), #image:GetPlane(i)))
  end
  return image
end

-- Fills a w x h RGB image from the bytes with extra configuration entries;
-- returns the red plane and the stream position after the call.
function T.decode(w, h, bytes, config)
  local image, stream = T.rgb(w, h), MemoryHandle(bytes)
  local c = { h = stream, width = w, height = h, bpp = 8 }
  for k, v in pairs(config or {}) do c[k] = v end
  T.fill(c, image)
  return T.plane(image, 0), stream:tell()
end

-- The host keeps the wrapper of the main thread in the registry as a light
-- userdata: the one light userdata a script can reach.
function T.light_userdata()
  for _, v in pairs(debug.getregistry()["vormet.wrappers"]) do
    if type(v) == "userdata" and getmetatable(v) == nil then return v end
  end
  error("no light userdata found in the registry")
end

-- Every row of the table of refusals that a script can build: each call
-- fails with its message, reads no byte and writes no pixel.
function T.run_refusals(title)
  for _, row in ipairs(refusals.cases) do
    if not row.host_object then
      local h = MemoryHandle(string.rep("\1", 16))
      local past = MemoryHandle("abc")
      past:seek(10)
      local gone = T.rgb(4, 4)
      gone:Destroy()
      local env = {
        h = h, cfg = { h = h, width = 4, height = 4, bpp = 8 }, img = T.paint(T.rgb(4, 4), 0xAA),
        wide = T.rgb(256, 256), gone = gone, light = T.light_userdata(), full = newproxy(), past = past,
        im = im, print = print,
      }
      local make_args = assert(loadstring("return " .. row.args, row.name))
      setfenv(make_args, env)
      local args = { n = select("#", make_args()), make_args() }
      local ok, e = pcall(T.fill, unpack(args, 1, args.n))
      local name = title .. ": " .. row.name
      T.expect(name, not ok and e == row.message,
               (ok and "no error" or "error " .. show(e)) .. ", expected error " .. show(row.message))
      T.expect(name .. " reads nothing", h:tell() == 0, "stream at " .. h:tell())
      T.expect(name .. " writes nothing", same(T.planes(env.img), T.planes(T.paint(T.rgb(4, 4), 0xAA))),
               "the image was written")
    end
  end
end

-- Processes -----------------------------------------------------------------

-- Commands run through sh on POSIX systems and through cmd.exe on Windows.
local WINDOWS = package.config:sub(1, 1) == "\\"

local function quote(word)
  if WINDOWS then return '"' .. tostring(word) .. '"' end
  return "'" .. tostring(word):gsub("'", "'\\''") .. "'"
end

-- A word as a POSIX shell reads it back, as the tools quote the paths in the
-- commands they print.
function T.shell_word(word)
  word = tostring(word)
  if word:match("^[%w%./_%-+=:,@]+$") then return word end
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- The words of a command line as a POSIX shell splits them: blanks apart,
-- '...' kept whole, a backslash keeping the next character (not on Windows,
-- whose paths hold backslashes).
function T.words(text)
  local list, word, i, quoted = {}, nil, 1, false
  while i <= #text do
    local c = text:sub(i, i)
    if quoted then
      if c == "'" then quoted = false else word = word .. c end
    elseif c == "'" then quoted, word = true, word or ""
    elseif c == "\\" and not WINDOWS and i < #text then i, word = i + 1, (word or "") .. text:sub(i + 1, i + 1)
    elseif c:match("%s") then
      if word then list[#list + 1], word = word, nil end
    else word = (word or "") .. c end
    i = i + 1
  end
  if quoted then error("unclosed quote in: " .. text, 2) end
  if word then list[#list + 1] = word end
  return list
end

-- msvcrt's tmpnam names a file in the root of the current drive.
local function tmpname()
  local name = os.tmpname()
  if WINDOWS then name = (os.getenv("TEMP") or ".") .. name end
  return name
end

-- Reads and deletes a temporary file.
local function take(path)
  local text = T.read(path)
  os.remove(path)
  return text
end

-- Runs a command given as a list of words, its standard input from the file
-- stdin when given; returns its exit status, its standard output and its
-- standard error.
function T.exec(words, stdin)
  local quoted = {}
  for i, w in ipairs(words) do quoted[i] = quote(w) end
  local out, err = tmpname(), tmpname()
  local command = table.concat(quoted, " ") .. (stdin and " <" .. quote(stdin) or "") .. " >" .. quote(out) ..
                  " 2>" .. quote(err)
  -- cmd.exe /c drops the outermost pair of quotes of a command.
  if WINDOWS then command = '"' .. command .. '"' end
  local raw = os.execute(command)
  -- os.execute gives the wait status on POSIX systems (the exit code sits in
  -- the second byte) and the exit code itself on Windows.
  return WINDOWS and raw or math.floor(raw / 256), take(out), take(err)
end

function T.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

function T.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

function T.write(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

T.BANNER = "Tesmo CPP acceleration module starting...\n"

return T
