-- SPDX-License-Identifier: MIT
-- The configuration line logged at level 4. Each case runs in a child
--   tesmo -v LEVEL test_log.lua --case NAME
-- whose standard error must match exactly; the child prints the call's
-- outcome ("ok" or the error message) on standard output.
local T = require "harness"

local function stream() return MemoryHandle("\1\2\3\4") end

-- The configuration line for the eleven values, in logged order.
local function logline(v)
  return "Filling an image with the following configuration entries:\n" .. string.format(
    "width  = %d\nheight = %d\nbpp    = %d\nppdir  = %d\nflipx  = %d\nflipy  = %d\n" ..
    "zoom   = %d\nposx   = %d\nposy   = %d\nfw     = %d\nfh     = %d\n", unpack(v))
end

local BANNER, MIN = T.BANNER, -2147483648

local CASES = {
  { "every entry in order",
    function()
      T.fill({ h = stream(), width = 2, height = 2, bpp = 8, ppdir = 4, flipx = 5, flipy = 6,
               zoom = 7, x = 8, y = 9, fw = 10, fh = 11 }, T.rgb(2, 2))
    end,
    BANNER .. "Filling an image with the following configuration entries:\n" ..
    "width  = 2\nheight = 2\nbpp    = 8\nppdir  = 4\nflipx  = 5\nflipy  = 6\n" ..
    "zoom   = 7\nposx   = 8\nposy   = 9\nfw     = 10\nfh     = 11\n", "ok" },
  { "missing entries read 0",
    function() T.fill({ h = stream(), width = 2, height = 2 }, T.rgb(2, 2)) end,
    BANNER .. logline { 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, "ok" },
  { "conversions",
    function()
      T.fill({ h = stream(), width = "2", height = 2.9, bpp = -8.7, ppdir = 1e10, flipx = true,
               flipy = "1", zoom = 0 / 0, x = math.huge, y = -math.huge, fw = " 3 ", fh = {} }, T.rgb(2, 2))
    end,
    BANNER .. logline { 2, 2, -8, MIN, 0, 1, MIN, MIN, MIN, 3, 0 }, "ok" },
  { "a failing image check still logs",
    function() T.fill({ h = stream(), width = 3, height = 2, bpp = 8 }, T.rgb(2, 2)) end,
    BANNER .. logline { 3, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0 },
    "Image has a planesize of 4 instead of the expected 3 * 2 = 6" },
  { "a wrong image type still logs",
    function() T.fill({ h = stream(), width = 2, height = 2, bpp = 8 }, im.ImageCreate(2, 2, im.GRAY, im.BYTE)) end,
    BANNER .. logline { 2, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0 }, "Image has a depth of 1" },
  { "a failing recast logs nothing",
    function() T.fill({ h = {}, width = 2, height = 2, bpp = 8 }, T.rgb(2, 2)) end,
    BANNER, "Base object required; got null." },
  { "a missing image logs nothing",
    function() T.fill({ h = stream(), width = 2, height = 2, bpp = 8 }, io.stdout) end,
    BANNER, "No image being passed on into imageFromHandle" },
  { "invalid arguments log nothing",
    function() T.fill({ h = stream(), width = 2, height = 2, bpp = 8 }) end,
    BANNER, T.INVALID },
  { "the line needs level 4",
    function() T.fill({ h = stream(), width = 2, height = 2, bpp = 8 }, T.rgb(2, 2)) end,
    BANNER, "ok", level = 3 },
  { "one line a call",
    function()
      T.fill({ h = stream(), width = 1, height = 1, bpp = 8 }, T.rgb(1, 1))
      T.fill({ h = stream(), width = 1, height = 1, bpp = 24, x = -1 }, T.rgb(1, 1))
    end,
    BANNER .. logline { 1, 1, 8, 0, 0, 0, 0, 0, 0, 0, 0 } .. logline { 1, 1, 24, 0, 0, 0, 0, -1, 0, 0, 0 },
    "ok" },
}

if arg[1] == "--case" then
  for _, case in ipairs(CASES) do
    if case[1] == arg[2] then
      local ok, e = pcall(case[2])
      io.write(ok and "ok" or tostring(e))
    end
  end
  return
end

local rows = {}
for _, case in ipairs(CASES) do
  rows[#rows + 1] = { case[1], T.exec,
    { { T.tesmo, "-v", case.level or 4, arg[0], "--case", case[1] } }, { 0, case[4], case[3] } }
end
T.run("log", rows)
T.finish()
