-- SPDX-License-Identifier: MIT
-- A picture larger than the address space the run may take converts: run by
-- the runner under `ulimit -v` (tests/e2e/CMakeLists.txt), it writes a sparse
-- input of SIZE x SIZE pixels of 32 bits, larger than the limit, and converts
-- it on two workers (each thread's stack and heap arena count against the limit).
--   tesmo test_large.lua TOOLS OUT SIZE
local T = require "harness"
package.path = arg[1] .. "/?.lua;" .. package.path
local rawlayout = require "rawlayout"
local OUT, SIZE = arg[2], tonumber(arg[3])

local raw = OUT .. "/large.raw"
local f = assert(io.open(raw, "wb"))
assert(f:seek("set", SIZE * SIZE * 4 - 4))
f:write("\200\100\50\0")
f:close()
local ok, err = pcall(rawlayout.convert, { width = SIZE, height = SIZE, bpp = 32, rgb = true }, { path = raw }, {
  threads = 2,
  open = function() return assert(io.open(OUT .. "/large.png", "wb")) end,
  done = function(_, out) out:close() end,
})
os.remove(raw)
T.expect("converts", ok, type(err) == "table" and err.stage .. ": " .. err.reason or tostring(err))
local png = T.read(OUT .. "/large.png") or ""
local function u32(at) local a, b, c, d = png:byte(at, at + 3); return ((a * 256 + b) * 256 + c) * 256 + d end
T.expect("its size", #png > 33 and u32(17) == SIZE and u32(21) == SIZE, "header " .. #png .. " bytes")
T.expect("its form", png:byte(25) == 8 and png:byte(26) == 2, "depth " .. tostring(png:byte(25)))
os.remove(OUT .. "/large.png")
T.finish()
