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
  return setmetatable({ h = h, last = last, buffers = { empty(), empty() } }, Reader)
end

-- Walks go back a few rows as often as forward, so a new buffer starts a
-- little before the bytes asked for.
local BACK = 256 * 1024
function Reader:window(pos, len)
  if pos >= self.last then return nil, 0 end
  local want = math.min(len, self.last - pos)
  local buffers = self.buffers
  local b = buffers[1]
  if pos < b.first or pos + want > b.first + b.size then
    b = buffers[2]
    if pos < b.first or pos + want > b.first + b.size then
      -- The older buffer is garbage now; collecting it keeps memory flat.
      b.text = ""
      collectgarbage()
      local from = math.max(0, pos - BACK)
      self.h:seek(from)
      b.text = self.h:read(math.max(want + pos - from, math.min(R.BUFFER, self.last - from)))
      b.first, b.size = from, #b.text
    end
    buffers[1], buffers[2] = b, buffers[1]
  end
  local got = math.min(want, b.first + b.size - pos)
  return ffi.cast("const uint8_t*", b.text) + (pos - b.first), got
end

return R
