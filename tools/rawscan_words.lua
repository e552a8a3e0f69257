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

-- What the bytes of the words tell before any field is decoded, counted
-- over the sampled windows: words whose two bytes are equal (a grey sample
-- widened from 8 bits) and how many values they take; for each byte order
-- (1 little-endian, 2 big-endian) the words whose top bit is set (never in
-- RGB555) or whose next bit is; and the change of each byte place from a
-- word to the next (the high byte, the fields' top bits, changes less).
local function byte_counts(samples)
  local c = { words = 0, equal = 0, values = 0, top = { 0, 0 }, next = { 0, 0 }, steps = { 0, 0 } }
  local seen = {}
  for _, sample in ipairs(samples) do
    local p, words = sample[1], sample[2]
    c.words = c.words + words
    for i = 0, words - 1 do
      local a, b = p[2 * i], p[2 * i + 1]
      if a == b then
        c.equal = c.equal + 1
        if not seen[a] then seen[a], c.values = true, c.values + 1 end
      end
      if b >= 128 then c.top[1] = c.top[1] + 1 elseif b >= 64 then c.next[1] = c.next[1] + 1 end
      if a >= 128 then c.top[2] = c.top[2] + 1 elseif a >= 64 then c.next[2] = c.next[2] + 1 end
      if i + 1 < words then
        c.steps[1], c.steps[2] = c.steps[1] + math.abs(a - p[2 * i + 2]), c.steps[2] + math.abs(b - p[2 * i + 3])
      end
    end
  end
  return c
end

local GREY_EQUAL, GREY_VALUES = 0.98, 16   -- widened grey: nearly every word's bytes equal, many levels
local ORDER = 1.15                          -- the low byte's change against the high byte's that tells the order
local TOP_SET, NEXT_SET = 0.001, 0.01       -- RGB555's top bit is never set, the next one is

-- The word layout of the 16-bit pixels of [first, last): a grey sample
-- widened from 8 bits where the words' bytes are equal; else the byte order
-- whose high byte changes less, RGB555 where its top bit is never set; and
-- where the bytes do not tell, the layout whose fields are smoothest.
function W.choose(reader, first, last)
  local length = last - first
  local count = math.max(1, math.min(8, math.floor(length / 2048)))
  local samples = {}
  for w = 0, count - 1 do
    local at = first + 2 * math.floor(w * (length - 2048) / math.max(1, count - 1) / 2)
    local p, got = reader:window(math.max(first, at), 2048)
    local words = math.floor(got / 2)
    -- The copy (kept with its pointer) outlives the reader's buffer.
    if words > 64 then
      local copy = ffi.string(p, 2 * words)
      samples[#samples + 1] = { ffi.cast("const uint8_t*", copy), words, copy }
    end
  end
  local c = byte_counts(samples)
  local candidates = W.LAYOUTS
  if c.words > 0 then
    if c.equal >= GREY_EQUAL * c.words and c.values >= GREY_VALUES then return W.LAYOUTS[5] end
    local order
    if c.steps[1] > ORDER * c.steps[2] then order = 1 elseif c.steps[2] > ORDER * c.steps[1] then order = 2 end
    if order then
      if c.top[order] > TOP_SET * c.words then return W.LAYOUTS[order] end
      if c.next[order] >= NEXT_SET * c.words then return W.LAYOUTS[2 + order] end
      -- Neither of the top two bits set: RGB565 without bright red or RGB555
      -- without bright red either; the fields tell.
      candidates = { W.LAYOUTS[order], W.LAYOUTS[2 + order] }
    end
  end
  local best, best_rough
  for _, layout in ipairs(candidates) do
    local rough, n = 0, 0
    for _, sample in ipairs(samples) do
      rough, n = rough + roughness(sample[1], sample[2], layout, 37), n + 1
    end
    rough = n > 0 and rough / n or math.huge
    if not best_rough or rough < best_rough then best, best_rough = layout, rough end
  end
  return best
end

return W
