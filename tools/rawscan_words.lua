-- 16-bit pixels: which word layout the bytes hold (RGB565, RGB555 or one
-- grey sample, little- or big-endian). Each is decoded from samples of the
-- region, and the one whose fields change least from a pixel to the next,
-- against fields drawn apart, is taken: a wrong one splits or mixes fields
-- and reads the low, changing bits of one as the high bits of another.

local ffi = require "ffi"

local W = {}

-- { format, big_endian, fields = { { shift, bits }, ... } }
W.LAYOUTS = {
  { format = "rgb565", fields = { { 11, 5 }, { 5, 6 }, { 0, 5 } } },
  { format = "rgb565", big_endian = true, fields = { { 11, 5 }, { 5, 6 }, { 0, 5 } } },
  { format = "rgb555", fields = { { 10, 5 }, { 5, 5 }, { 0, 5 } } },
  { format = "rgb555", big_endian = true, fields = { { 10, 5 }, { 5, 5 }, { 0, 5 } } },
  -- A grey sample's low byte is smooth, constant or the high byte again
  -- (a sample widened from 8 bits): its change counts too.
  { format = "grey16", fields = { { 0, 16 }, { 0, 8 } } },
  { format = "grey16", big_endian = true, fields = { { 0, 16 }, { 0, 8 } } },
}

-- Of the fields that change, the roughest: the mean change to the next
-- pixel against the mean change between pixels drawn apart (a pixel and the
-- one `far` on).
local function roughness(p, words, layout, far)
  local worst, counted = 0, 0
  local low, high = layout.big_endian and 1 or 0, layout.big_endian and 0 or 1
  local band, rshift = bit.band, bit.rshift
  for _, f in ipairs(layout.fields) do
    local shift, mask = f[1], 2 ^ f[2] - 1
    local near_sum, far_sum = 0, 0
    for i = 0, words - far - 1 do
      local v = band(rshift(p[2 * i + low] + 256 * p[2 * i + high], shift), mask)
      local n = band(rshift(p[2 * i + 2 + low] + 256 * p[2 * i + 2 + high], shift), mask)
      local w = band(rshift(p[2 * (i + far) + low] + 256 * p[2 * (i + far) + high], shift), mask)
      near_sum = near_sum + math.abs(v - n)
      far_sum = far_sum + math.abs(v - w)
    end
    if far_sum > 0 then worst, counted = math.max(worst, near_sum / far_sum), counted + 1 end
  end
  return counted > 0 and worst or math.huge
end

-- The word layout of the 16-bit pixels of [first, last): the one whose
-- fields are smoothest over up to 8 windows of 2 KB.
function W.choose(reader, first, last)
  local best, best_rough
  for _, layout in ipairs(W.LAYOUTS) do
    local rough, n = 0, 0
    local length = last - first
    local count = math.max(1, math.min(8, math.floor(length / 2048)))
    for w = 0, count - 1 do
      local at = first + 2 * math.floor(w * (length - 2048) / math.max(1, count - 1) / 2)
      local p, got = reader:window(math.max(first, at), 2048)
      local words = math.floor(got / 2)
      if words > 64 then
        rough, n = rough + roughness(ffi.cast("const uint8_t*", p), words, layout, 37), n + 1
      end
    end
    rough = n > 0 and rough / n or math.huge
    if not best_rough or rough < best_rough then best, best_rough = layout, rough end
  end
  return best
end

return W
