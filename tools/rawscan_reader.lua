-- SPDX-License-Identifier: MIT
-- Bytes of a stream through two buffers of bounded size: window(pos, len)
-- gives a pointer to the bytes from pos and how many of the len are there.
-- Two, because the segment search goes back over bytes it passed (a small
-- picture before a large one) while the walk is far ahead: one buffer would
-- be read again and again. Memory stays the same whatever the dump's size.

local ffi = require "ffi"

local R = {}
R.BUFFER = 4 * 1024 * 1024

local Reader = {}
Reader.__index = Reader

function R.new(h, last)
  local function empty() return { first = 0, size = 0, text = "" } end
  return setmetatable({ h = h, last = last, buffers = { empty(), empty() }, read_to = 0 }, Reader)
end

-- The scan goes on from where it read last: a new buffer there is large
-- and starts a little before the bytes asked for (the edges are looked at
-- again a few rows back). Anywhere else (the ranking's samples spread over a
-- picture) only the bytes asked for and a little more are read.
local BACK, NEAR = 256 * 1024, 64 * 1024
function Reader:window(pos, len)
  if pos >= self.last then return nil, 0 end
  local want = math.min(len, self.last - pos)
  local buffers = self.buffers
  local b = buffers[1]
  if pos < b.first or pos + want > b.first + b.size then
    b = buffers[2]
    if pos < b.first or pos + want > b.first + b.size then
      local ahead = pos >= self.read_to - BACK and pos <= self.read_to + BACK
      -- The older buffer is garbage now; collecting a large one keeps memory flat.
      local large = b.size > 4 * NEAR
      b.text = ""
      if large then collectgarbage() end
      local from = ahead and math.max(0, pos - BACK) or pos
      local size = math.max(want + pos - from, math.min(ahead and R.BUFFER or NEAR, self.last - from))
      self.h:seek(from)
      b.text = self.h:read(size)
      b.first, b.size = from, #b.text
      if ahead then self.read_to = from + b.size end
    end
    buffers[1], buffers[2] = b, buffers[1]
  end
  local got = math.min(want, b.first + b.size - pos)
  return ffi.cast("const uint8_t*", b.text) + (pos - b.first), got
end

return R
