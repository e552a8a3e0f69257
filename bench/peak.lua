-- SPDX-License-Identifier: MIT
-- One fill of a SIZE x SIZE image from a memory stream, for measuring the
-- runner's peak memory:  tesmo bench/peak.lua SIZE BPP [fill|setup]
-- "setup" builds the stream and the image but does not fill.
local size, bpp, mode = tonumber(arg[1]), tonumber(arg[2]), arg[3] or "fill"
assert(size and bpp, "usage: tesmo bench/peak.lua SIZE BPP [fill|setup]")

local pixels = size * size
local bytes = string.rep("\171", bpp < 8 and math.ceil(pixels * bpp / 8) or pixels * bpp / 8)
local h = MemoryHandle(bytes)
bytes = nil  -- the stream holds its own copy
collectgarbage()
collectgarbage()

local img = im.ImageCreate(size, size, im.RGB, im.BYTE)
if mode == "fill" then
  tesmop.cppmodule.imageFromHandle({h = h, width = size, height = size, bpp = bpp}, img)
end
print(string.format("%s %dx%d at %d bpp: stream at %d of %d", mode, size, size, bpp, h:tell(), h:size()))
