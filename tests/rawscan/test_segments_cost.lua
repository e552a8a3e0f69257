-- SPDX-License-Identifier: MIT
-- The segment search by code length (rawscan_segments.lua's find_by_cost)
-- on dumps of real pictures (Debian's artwork and the Tango icons) with
-- text, zeros, 0xFF, noise and headers between them: each picture is a
-- segment of its own that starts within a row, at its depth and width, the
-- ranking's first for the segment's bytes; nothing between them is one; a
-- header in front changes nothing; and the native first pass finds the
-- same edges in one piece or many.
--   tesmo test_segments_cost.lua TESMO PLUGIN TOOLS RAWDUMP OUT
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. arg[3] .. "/?.lua;" .. package.path
local ffi = require "ffi"
local dumps = require "dumps"
local analysis = require "rawscan_analysis"
local layouts = require "rawscan_layouts"
local segments = require "rawscan_segments"
local native = analysis.native

local RAWDUMP, OUT = arg[4], arg[5]
local BASE, ICONS = "/usr/share/desktop-base/", "/usr/share/icons/Tango/32x32/"
local SCRATCH = OUT .. "/cost-scratch.raw"
local TEXT = T.read("/usr/share/common-licenses/GPL-3")

-- A dump of parts: strings as they are, pictures { png, bpp, width, options }
-- as rawdump writes them. Gives its path and each picture's truth with its offset.
local function compose(name, parts)
  local path, at, truths, out = OUT .. "/" .. name .. ".raw", 0, {}, {}
  for _, part in ipairs(parts) do
    if type(part) == "string" then
      out[#out + 1] = part
      at = at + #part
    else
      local bytes, truth = dumps.picture(RAWDUMP, part, SCRATCH)
      truth.offset = at
      truths[#truths + 1] = truth
      out[#out + 1] = bytes
      at = at + #bytes
    end
  end
  local f = assert(io.open(path, "wb"))
  f:write(table.concat(out))
  f:close()
  return path, truths
end

local function found_in(path)
  local h = FileHandle(path)
  local list = {}
  segments.find_by_cost(analysis.reader(h, h:size()), 0, h:size(), layouts.ALL_DEPTHS,
                        function(s) list[#list + 1] = s end)
  return list, h
end

-- The segment that holds most of the truth's bytes, or nil.
local function over(list, t)
  local best, most = nil, 0
  for _, s in ipairs(list) do
    local inside = math.min(s.last, t.offset + t.bytes) - math.max(s.first, t.offset)
    if inside > most then best, most = s, inside end
  end
  return best
end

-- The segment that starts within a row of the truth, or nil.
local function near(list, t)
  for _, s in ipairs(list) do
    if math.abs(s.first - t.offset) <= math.max(1, math.ceil(t.stride)) then return s end
  end
end

local wallpaper = BASE .. "homeworld-theme/grub/grub-4x3.png"
local header = "PICT0001 640x480\0"
local parts = {
  header .. dumps.noise(700, 1),
  { png = wallpaper, bpp = 24, width = 432 },
  "\n" .. TEXT:sub(1, 3000),
  { png = BASE .. "emerald-theme/grub/grub-4x3.png", bpp = 8, width = 520 },
  dumps.noise(300, 2) .. string.rep("\255", 8192),
  { png = ICONS .. "places/folder.png", bpp = 32 },
  header .. dumps.noise(500, 3),
  { png = BASE .. "softwaves-theme/grub/grub-4x3.png", bpp = 16, width = 432, options = { "--rgb565" } },
  dumps.noise(400, 4) .. string.rep("\0", 4096),
  { png = BASE .. "lines-theme/grub/grub-4x3.png", bpp = 4, width = 504 },
  TEXT:sub(3001, 4500),
}
local mixed, truths = compose("cost-mixed", parts)
local list, mixed_handle = found_in(mixed)

-- Each picture: a segment near its start with its depth and width, and
-- the segment's layout the ranking's first for the segment's own bytes.
local rows = {}
for i, t in ipairs(truths) do
  rows[i] = { string.format("%s at %d bpp", t.png:match("[^/]+/[^/]+$"), t.bpp), function()
    local s = near(list, t)
    if not s then
      local starts = {}
      for _, other in ipairs(list) do starts[#starts + 1] = other.first .. "-" .. other.last end
      return "no segment near " .. t.offset .. " of " .. t.bytes .. " bytes; segments " .. table.concat(starts, " ")
    end
    local ranked = layouts.of_region(analysis.reader(mixed_handle, mixed_handle:size()), s.first, s.last,
                                     layouts.ALL_DEPTHS, { windows = 8, scratch = {}, strict = true })[1]
    return s.layout.bpp, s.layout.width, ranked and ranked.bpp == s.layout.bpp and ranked.width == s.layout.width
  end, {}, { t.bpp, t.width, true } }
end
T.run("pictures between text, zeros and noise", rows)

-- Nothing else: each segment lies mostly inside one picture.
local function strays()
  local count = 0
  for _, s in ipairs(list) do
    local inside = 0
    for _, t in ipairs(truths) do
      inside = math.max(inside, math.min(s.last, t.offset + t.bytes) - math.max(s.first, t.offset))
    end
    if inside < 0.9 * (s.last - s.first) then count = count + 1 end
  end
  return #list, count
end
T.run("between the pictures", { { "one segment a picture, none outside", strays, {}, { #truths, 0 } } })

-- A small file nearly all picture is one segment, and a header in front of
-- a picture changes neither its depth nor its width.
local icon = { png = ICONS .. "apps/accessories-calculator.png", bpp = 32 }
local function segments_of(name, file_parts)
  local path, file_truths = compose(name, file_parts)
  local got = found_in(path)
  local s = over(got, file_truths[1])
  return #got, s and s.layout.bpp, s and s.layout.width, s and s.layout.stride
end
local bitmap_header = "BM" .. string.char(54, 0, 0, 0) .. string.rep("\0", 4) .. string.char(54, 0, 0, 0, 40, 0, 0, 0) ..
                      string.rep("\0", 36)
T.run("a picture by itself", {
  { "an icon after a short header", segments_of, { "cost-icon", { "ICON\0\0\0\0", icon } }, { 1, 32, 32, 128 } },
  { "a wallpaper alone", segments_of, { "cost-alone", { { png = wallpaper, bpp = 8, width = 300 } } },
    { 1, 8, 300, 300 } },
  { "the wallpaper after a bitmap's header", segments_of,
    { "cost-headed", { bitmap_header, { png = wallpaper, bpp = 8, width = 300 } } }, { 1, 8, 300, 300 } },
})

-- Data that holds no picture gives no segment, whatever its size.
local function none_in(name, bytes)
  local path = compose(name, { bytes })
  return #found_in(path)
end
T.run("no picture", {
  { "noise", none_in, { "cost-noise", dumps.noise(200000, 5) }, { 0 } },
  { "text", none_in, { "cost-text", TEXT }, { 0 } },
  { "zeros", none_in, { "cost-zeros", string.rep("\0", 100000) }, { 0 } },
  { "a few bytes", none_in, { "cost-few", "abc" }, { 0 } },
})

-- The first pass over noise, a picture's bytes and text: its start to a
-- few bytes, its end within 64 (the text begins with a run of spaces, as
-- flat as a picture's last pixels), the same whether the bytes come in one call or in pieces that
-- carry the state over (each with the four bytes before it).
local picture_bytes = T.read(mixed):sub(truths[1].offset + 1, truths[1].offset + 60000)
local edged = dumps.noise(1500, 7) .. picture_bytes .. TEXT:sub(1, 1500)
local edged_bytes = ffi.cast("const uint8_t*", edged)
local COST = segments.COST
local function first_pass_edges(pieces)
  local state = ffi.new("double[4]", 0, 0, 4, 4)
  local at, piece = 4, math.ceil(#edged / pieces)
  while at < #edged do
    local from = at - 4
    local len = math.min(#edged - from, piece + 4)
    local stop = native.rawscan_cost_stretch(edged_bytes + from, 4, len, from + len >= #edged and 1 or 0, COST.margin,
                                             COST.run, COST.enter, COST.leave, from, state)
    if state[0] == 0 and stop < len and state[3] > state[2] then break end
    at = from + stop
  end
  return math.abs(state[2] - 1500) <= 16, math.abs(state[3] - (1500 + #picture_bytes)) <= 64
end
T.run("first pass", {
  { "in one piece", first_pass_edges, { 1 }, { true, true } },
  { "in pieces of a window and a half", first_pass_edges, { math.ceil(#edged / 6144) }, { true, true } },
})
-- YUV planes, written from a real picture's 24-bit pixels by BT.601's
-- limited-range formulas (chroma the mean of each 2 x 2 or 2 x 1 block):
-- rawscan --segments lists the picture by ffmpeg's name, its luma's width
-- and height, and raw2png decodes the command it prints. A grey picture and
-- an RGB565 one of the same sizes are not YUV.
local RAWSCAN, RAW2PNG = arg[3] .. "/rawscan.lua", arg[3] .. "/raw2png.lua"
-- A picture's 24-bit pixels, 320 wide and an even number of rows.
local function pixels_of(png)
  local bytes, truth = dumps.picture(RAWDUMP, { png = png, bpp = 24, width = 320 }, SCRATCH)
  return bytes, truth.width, truth.height - truth.height % 2
end
local function yuv_of(r, g, b)
  return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112 * b) / 255,
         128 + (112 * r - 93.786 * g - 18.214 * b) / 255
end
local function byte(v) return string.char(math.max(0, math.min(255, math.floor(v + 0.5)))) end
local function planes(pix_fmt, png)
  local rgb_bytes, W, H = pixels_of(png)
  local luma, u, v = {}, {}, {}
  for y = 0, H - 1 do
    for x = 0, W - 1 do
      local at = (y * W + x) * 3
      luma[#luma + 1] = byte((yuv_of(rgb_bytes:byte(at + 1, at + 3))))
    end
  end
  local tall = pix_fmt == "yuv422p" and 1 or 2
  for y = 0, H - 1, tall do
    for x = 0, W - 1, 2 do
      local su, sv = 0, 0
      for dy = 0, tall - 1 do
        for dx = 0, 1 do
          local at = ((y + dy) * W + x + dx) * 3
          local _, cu, cv = yuv_of(rgb_bytes:byte(at + 1, at + 3))
          su, sv = su + cu, sv + cv
        end
      end
      u[#u + 1], v[#v + 1] = byte(su / (2 * tall)), byte(sv / (2 * tall))
    end
  end
  if pix_fmt == "nv12" then
    local uv = {}
    for i = 1, #u do uv[#uv + 1] = u[i] .. v[i] end
    return table.concat(luma) .. table.concat(uv)
  end
  return table.concat(luma) .. table.concat(u) .. table.concat(v)
end
local function listed_as(name, bytes)
  local path = compose(name, { header .. dumps.noise(900, 9), bytes, dumps.noise(600, 10) })
  local status, out = T.exec({ T.tesmo, RAWSCAN, path, "--segments" })
  local command = out:match("(raw2png [^\n]*)")
  if status ~= 0 or not command then return "rawscan said " .. status .. ": " .. out end
  local pix_fmt = command:match("%-%-pix%-fmt (%S+)")
  local words = { T.tesmo, RAW2PNG }
  for word in command:gsub("^raw2png ", ""):gmatch("%S+") do words[#words + 1] = word end
  words[4] = OUT .. "/" .. name .. ".png"
  local decoded = T.exec(words)
  return pix_fmt or "not yuv", tonumber(command:match("%-%-offset (%d+)")), tonumber(command:match("%-%-width (%d+)")),
         tonumber(command:match("%-%-height (%d+)")), decoded
end
local start = #header + 900
local _, W, H = pixels_of(wallpaper)
local other = BASE .. "emerald-theme/grub/grub-4x3.png"
local _, W2, H2 = pixels_of(other)
local grey = planes("yuv420p", wallpaper):sub(1, W * H)
T.run("YUV planes", {
  { "NV12", listed_as, { "cost-nv12", planes("nv12", wallpaper) }, { "nv12", start, W, H, 0 } },
  { "I420", listed_as, { "cost-i420", planes("yuv420p", wallpaper) }, { "yuv420p", start, W, H, 0 } },
  { "4:2:2 planar", listed_as, { "cost-i422", planes("yuv422p", other) }, { "yuv422p", start, W2, H2, 0 } },
  { "a grey picture of as many bytes", listed_as, { "cost-grey", grey .. grey:sub(1, W * H / 2) },
    { "not yuv", start, W, H * 3 / 2, 0 } },
  -- (whose layout is the ranking's, a pixel aside at times)
  { "an RGB565 picture of as many bytes", function(...) return (listed_as(...)) end,
    { "cost-rgb565", (dumps.picture(RAWDUMP, { png = wallpaper, bpp = 16, width = 240, options = { "--rgb565" } },
                                    SCRATCH)) }, { "not yuv" } },
})
T.finish()
