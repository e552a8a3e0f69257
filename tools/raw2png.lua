-- raw2png: turns raw pixel data in a file into PNG pictures.
-- Run by the runner: tesmo tools/raw2png.lua INPUT OUTPUT.png --width W --height H --bpp B ...

local USAGE = [[
usage: tesmo tools/raw2png.lua INPUT OUTPUT.png --width W --height H --bpp B
             [--flipx] [--flipy] [--offset N] [--count K]

Decodes a W x H picture of B bits per pixel (1, 2, 4, 8, 24 or 32) from byte N
of INPUT (default 0) and writes it to OUTPUT.png. Rows are read top first and
left to right; --flipy reads them bottom first, --flipx right to left.
With --count K, decodes K pictures in a row from the same stream, each starting
where the previous one stopped, into OUTPUT-0.png, OUTPUT-1.png, ...
Prints one line per picture written.

Exit status: 0 done, 1 decoding or writing failed, 2 bad arguments or input.]]

local EXIT_FAILED, EXIT_USAGE = 1, 2
local DEPTHS = { [1] = true, [2] = true, [4] = true, [8] = true, [24] = true, [32] = true }
local INT_MAX = 2147483647

-- Ends the run; closing the state first frees the stream and the images.
local function fail(status, message)
  io.stderr:write("raw2png: ", message, "\n")
  os.exit(status, true)
end

local function usage_error(message)
  fail(EXIT_USAGE, message .. " (see --help)")
end

-- A decimal integer in [low, INT_MAX], or a usage error naming the option.
local function integer(option, text, low)
  local value = text and text:match("^%d+$") and tonumber(text)
  if not value or value < low or value > INT_MAX then
    usage_error(option .. " needs a whole number from " .. low .. ", not " .. tostring(text))
  end
  return value
end

local function parse(args)
  local o = { flipx = 0, flipy = 0, offset = 0 }
  local files = {}
  local valued = { ["--width"] = 1, ["--height"] = 1, ["--bpp"] = 1, ["--offset"] = 0, ["--count"] = 1 }
  local i = 1
  while i <= #args do
    local a = args[i]
    if a == "--help" or a == "-h" then
      print(USAGE)
      os.exit(0, true)
    elseif a == "--flipx" or a == "--flipy" then
      o[a:sub(3)] = 1
    elseif valued[a] then
      o[a:sub(3)] = integer(a, args[i + 1], valued[a])
      i = i + 1
    elseif a:sub(1, 1) == "-" and #a > 1 then
      usage_error("unknown option " .. a)
    else
      files[#files + 1] = a
    end
    i = i + 1
  end
  if #files ~= 2 then usage_error("needs an INPUT and an OUTPUT.png") end
  o.input, o.output = files[1], files[2]
  for _, name in ipairs({ "width", "height", "bpp" }) do
    if not o[name] then usage_error("--" .. name .. " is missing") end
  end
  -- An RGB image keeps its three planes within the imaging library's int sizes.
  if o.width * o.height * 3 > INT_MAX then
    usage_error("a picture of " .. o.width .. " x " .. o.height .. " is too large")
  end
  if not DEPTHS[o.bpp] then usage_error("--bpp must be 1, 2, 4, 8, 24 or 32, not " .. o.bpp) end
  return o
end

-- The names of the pictures to write: OUTPUT itself, or OUTPUT-0.png ... with --count.
local function output_names(o)
  if not o.count then return { o.output } end
  local stem = o.output:gsub("%.[Pp][Nn][Gg]$", "")
  local names = {}
  for k = 0, o.count - 1 do names[#names + 1] = stem .. "-" .. k .. ".png" end
  return names
end

local function open_input(o)
  local ok, h = pcall(FileHandle, o.input)
  if not ok then fail(EXIT_USAGE, tostring(h)) end
  if o.offset > h:size() then
    fail(EXIT_USAGE, "offset " .. o.offset .. " is past the end of " .. o.input .. " (" .. h:size() .. " bytes)")
  end
  h:seek(o.offset)
  return h
end

-- Decodes the next picture of the stream and saves it; returns the bytes consumed.
local function convert(o, h, name)
  local image = im.ImageCreate(o.width, o.height, im.RGB, im.BYTE)
  local start = h:tell()
  tesmop.cppmodule.imageFromHandle({
    h = h, width = o.width, height = o.height, bpp = o.bpp, flipx = o.flipx, flipy = o.flipy,
  }, image)
  image:Save(name, "PNG")
  image:Destroy()
  return h:tell() - start
end

local function main(args)
  local o = parse(args)
  local h = open_input(o)
  for _, name in ipairs(output_names(o)) do
    local ok, consumed = pcall(convert, o, h, name)
    -- Errors of the image module carry this script's position; the text is enough.
    if not ok then fail(EXIT_FAILED, (tostring(consumed):gsub("^.-%.lua:%d+: ", ""))) end
    print(string.format("%s: %d x %d at %d bpp, %d bytes consumed, stream at %d",
                        name, o.width, o.height, o.bpp, consumed, h:tell()))
  end
end

main({ ... })
