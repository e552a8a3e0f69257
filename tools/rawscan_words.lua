-- SPDX-License-Identifier: MIT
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

-- Calls fn(pointer, bytes) for up to `count` windows of `size` bytes spread
-- evenly over [first, last), each starting on a word.
local function each_window(reader, first, last, count, size, fn)
  local length = last - first
  count = math.max(1, math.min(count, math.floor(length / size)))
  for w = 0, count - 1 do
    local at = first + 2 * math.floor(w * (length - size) / math.max(1, count - 1) / 2)
    fn(reader:window(math.max(first, at), size))
  end
end

-- What the bytes of the words tell before any field is decoded, counted
-- over the sampled windows: words whose two bytes are equal (a grey sample
-- widened from 8 bits) and how many values they take; for each byte order
-- (1 little-endian, 2 big-endian) the words whose top bit is set (never in
-- RGB555), the change of each byte place from a word to the next (the high
-- byte, the fields' top bits, changes less) and how often bits 10 and 5
-- change from a word to the next.
local function byte_counts(samples)
  local c = { words = 0, equal = 0, values = 0, top = { 0, 0 }, steps = { 0, 0 },
              flips10 = { 0, 0 }, flips5 = { 0, 0 } }
  local seen = {}
  local band, bxor = bit.band, bit.bxor
  for _, sample in ipairs(samples) do
    local p, words = sample[1], sample[2]
    c.words = c.words + words
    for i = 0, words - 1 do
      local a, b = p[2 * i], p[2 * i + 1]
      if a == b then
        c.equal = c.equal + 1
        if not seen[a] then seen[a], c.values = true, c.values + 1 end
      end
      if b >= 128 then c.top[1] = c.top[1] + 1 end
      if a >= 128 then c.top[2] = c.top[2] + 1 end
      if i + 1 < words then
        local na, nb = p[2 * i + 2], p[2 * i + 3]
        c.steps[1], c.steps[2] = c.steps[1] + math.abs(a - na), c.steps[2] + math.abs(b - nb)
        local da, db = bxor(a, na), bxor(b, nb)
        -- Bit 10 (bit 2 of the high byte) and bit 5 (of the low byte).
        c.flips10[1], c.flips5[1] = c.flips10[1] + band(db, 4), c.flips5[1] + band(da, 32)
        c.flips10[2], c.flips5[2] = c.flips10[2] + band(da, 4), c.flips5[2] + band(db, 32)
      end
    end
  end
  for o = 1, 2 do c.flips10[o], c.flips5[o] = c.flips10[o] / 4, c.flips5[o] / 32 end
  return c
end

local GREY_EQUAL, GREY_VALUES = 0.98, 16   -- widened grey: nearly every word's bytes equal, many levels
local ORDER = 1.15                          -- the low byte's change against the high byte's that tells the order
local TOP_SET = 0.001                       -- RGB555's top bit is never set
local FLIPS, TOP_FLIPS = 8, 0.5             -- bit 5's changes that tell, bit 10's share of them for RGB555
-- Windows spread over the region, many and small: a picture mostly of one
-- value (a black backdrop) shows its other values in some of them.
local WINDOWS, WINDOW = 64, 256

-- The word layout of the 16-bit pixels of [first, last): a grey sample
-- widened from 8 bits where the words' bytes are equal; else the byte order
-- whose high byte changes less, RGB565 where its top bit is set, and where it
-- is not, RGB555 if bit 10 changes as a low bit does; and where the bytes do
-- not tell, the layout whose fields are smoothest.
function W.choose(reader, first, last)
  local samples = {}
  each_window(reader, first, last, WINDOWS, WINDOW, function(p, got)
    local words = math.floor(got / 2)
    -- The copy (kept with its pointer) outlives the reader's buffer.
    if words > 64 then
      local copy = ffi.string(p, 2 * words)
      samples[#samples + 1] = { ffi.cast("const uint8_t*", copy), words, copy }
    end
  end)
  local c = byte_counts(samples)
  local candidates = W.LAYOUTS
  if c.words > 0 then
    if c.equal >= GREY_EQUAL * c.words and c.values >= GREY_VALUES then return W.LAYOUTS[5] end
    local order
    if c.steps[1] > ORDER * c.steps[2] then order = 1 elseif c.steps[2] > ORDER * c.steps[1] then order = 2 end
    if order then
      if c.top[order] > TOP_SET * c.words then return W.LAYOUTS[order] end
      -- Top bit never set: RGB555, or RGB565 without bright red. Bit 10 is
      -- RGB565's green top bit, which changes far less often from a pixel
      -- to the next than bit 5, a low bit in both; in RGB555 it is red's
      -- low bit, as restless as bit 5.
      if c.flips5[order] >= FLIPS then
        return W.LAYOUTS[c.flips10[order] >= TOP_FLIPS * c.flips5[order] and 2 + order or order]
      end
      -- Too few changes to tell: the fields do.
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

-- A 16-bit word's two bytes are one pixel, so far fewer pairs of bytes
-- occur within words than across them, where neighbouring pixels meet (one
-- byte a pixel, or three, pair alike at either phase): whether the distinct
-- pairs at one phase are at most 0.6 of those at the other, with enough of
-- them to tell (black and white alone pair as few either way).
local PAIR_WINDOWS, PAIR_WINDOW = 16, 2048
local FEWER, PAIRS = 0.6, 32
local pair_seen = ffi.new("uint16_t[131072]")   -- the pairs met, marked with the call's number
local pair_mark = 0
function W.paired(reader, first, last)
  pair_mark = pair_mark + 1
  if pair_mark == 65536 then ffi.fill(pair_seen, ffi.sizeof(pair_seen)); pair_mark = 1 end
  local mark, seen, even, odd = pair_mark, pair_seen, 0, 0
  each_window(reader, first, last, PAIR_WINDOWS, PAIR_WINDOW, function(p, got)
    for i = 0, got - 3, 2 do
      local k0, k1 = 2 * (p[i] * 256 + p[i + 1]), 2 * (p[i + 1] * 256 + p[i + 2]) + 1
      if seen[k0] ~= mark then seen[k0], even = mark, even + 1 end
      if seen[k1] ~= mark then seen[k1], odd = mark, odd + 1 end
    end
  end)
  local few, many = math.min(even, odd), math.max(even, odd)
  return many >= PAIRS and few <= FEWER * many
end

-- The high bytes of the words of [first, last) (the fields' top bits), one
-- a pixel, read as a reader reads bytes.
function W.high_bytes(reader, first, last, big_endian)
  local high = { last = math.floor((last - first) / 2), size = 0 }
  local phase = big_endian and 0 or 1
  function high.window(self, pos, len)
    if pos >= self.last then return nil, 0 end
    len = math.min(len, self.last - pos)
    local p, got = reader:window(first + 2 * pos, 2 * len)
    local n = math.floor((got or 0) / 2)
    if n <= 0 then return nil, 0 end
    if self.size < n then self.size, self.buffer = n, ffi.new("uint8_t[?]", n) end
    local buffer = self.buffer
    for i = 0, n - 1 do buffer[i] = p[2 * i + phase] end
    return buffer, n
  end
  return high
end

return W
