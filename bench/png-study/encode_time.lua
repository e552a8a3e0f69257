-- SPDX-License-Identifier: MIT
-- Times img:EncodePNG on raw dumps (NAME-WxH-BPP.raw, one byte a sample; BPP
-- 24, 8, or 1 for 0/255 grey), best of three, as the candidate table's lines:
--   tesmo bench/png-study/encode_time.lua LABEL RAW...
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long sec; long nsec; } bench_timespec;
  int clock_gettime(int clock, bench_timespec* t);
]]
local function now()
  local t = ffi.new("bench_timespec")
  ffi.C.clock_gettime(1, t)  -- CLOCK_MONOTONIC
  return tonumber(t.sec) + tonumber(t.nsec) * 1e-9
end

local label = arg[1]
for i = 2, #arg do
  local path = arg[i]
  local name, w, h, bpp = path:match("([^/]+)%-(%d+)x(%d+)%-(%d+)%.raw$")
  w, h, bpp = tonumber(w), tonumber(h), tonumber(bpp)
  local f = assert(io.open(path, "rb"))
  local stream = MemoryHandle(f:read("*a"))
  f:close()
  local image = im.ImageCreate(w, h, im.RGB, im.BYTE)
  -- Top row first, as dumped; one byte a grey sample at 1 bpp too.
  tesmop.cppmodule.imageFromHandle({ h = stream, width = w, height = h, bpp = bpp == 24 and 24 or 8,
                                     flipx = 0, flipy = 0 }, image)
  local best, bytes = math.huge, 0
  for _ = 1, 3 do
    local t = now()
    bytes = #image:EncodePNG()
    best = math.min(best, now() - t)
  end
  image:Destroy()
  io.write(string.format("%s\t%dx%d\t%d\t%s\t%d\t%.4f\n", name, w, h, bpp, label, bytes, best))
end
