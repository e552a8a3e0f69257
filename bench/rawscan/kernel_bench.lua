-- SPDX-License-Identifier: MIT
-- The lag profile's inner loop two ways: the native comparison the finder
-- uses (host/rawscan/comparisons.cc through the FFI) and the same loop in LuaJIT
-- over FFI byte pointers. Gives lag comparisons of a 64-byte run a second.
--   tesmo bench/rawscan/kernel_bench.lua DUMP
local ffi = require "ffi"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/../../tools/?.lua;" .. package.path
local scan = require "rawscan_native"
local h = FileHandle(assert(arg[1], "usage: tesmo kernel_bench.lua DUMP"))
local text = h:read(math.min(h:size(), 1048576))
local p, n = ffi.cast("const uint8_t*", text), #text
local RUN, NSTARTS, KMAX = 64, 64, 8192
assert(n >= NSTARTS * RUN + KMAX + RUN, "the dump needs at least " .. (NSTARTS * RUN + KMAX + RUN) .. " bytes")
local starts = ffi.new("int[?]", NSTARTS)
for j = 0, NSTARTS - 1 do starts[j] = j * RUN end
local sums, counts = ffi.new("double[?]", KMAX + 1), ffi.new("double[?]", KMAX + 1)

local function native(times)
  for _ = 1, times do scan.rawscan_lag_profile(p, n, starts, NSTARTS, RUN, KMAX, sums, counts) end
end
local function lua(times)
  for _ = 1, times do
    for k = 0, KMAX do sums[k], counts[k] = 0, 0 end
    for j = 0, NSTARTS - 1 do
      local a = p + starts[j]
      for k = 1, KMAX do
        local b, s = a + k, 0
        for i = 0, RUN - 1 do
          local x, y = a[i], b[i]
          s = s + (x > y and x - y or y - x)
        end
        sums[k] = sums[k] + s
        counts[k] = counts[k] + RUN
      end
    end
  end
end
for _, way in ipairs({ { "native (AVX2 or SSE2, FFI)", native, 20 }, { "LuaJIT over FFI pointers", lua, 2 } }) do
  local clock = os.clock()
  way[2](way[3])
  local seconds = os.clock() - clock
  print(string.format("%-30s %8.1f million lag comparisons of %d bytes a second", way[1],
                      way[3] * NSTARTS * KMAX / seconds / 1e6, RUN))
end
