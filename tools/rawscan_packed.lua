-- SPDX-License-Identifier: MIT
-- Packed depths (1, 2 and 4 bits a pixel): which depth and bit order the
-- bytes hold, and the widths of their rows in pixels. Rows that run on
-- across bytes end inside a byte for most widths, so their stride is no
-- whole number of bytes: the rows are found in the unpacked pixels instead,
-- one byte a pixel, with the same lag profile as bytes.

local ffi = require "ffi"
local native = require "rawscan_native"
local depth = require "rawscan_depth"

local P = {}

P.DEPTHS = { 1, 2, 4 }

-- Windows of the region for the statistics: up to `count` of `span` bytes
-- spread over [first, last).
local function windows(first, last, span, count)
  local length = last - first
  if length <= span * count then return { { first, length } } end
  local list, gap = {}, (length - span) / (count - 1)
  for w = 0, count - 1 do list[#list + 1] = { first + math.floor(w * gap), span } end
  return list
end

-- For each packed depth and bit order, how alike neighbouring fields are
-- against fields drawn apart (the field histogram's own mean difference):
-- low at the true depth and order, near 1 for fields smaller than a pixel,
-- whose neighbours are unrelated bits of one value (alike); and how much
-- more the pair across a byte's end differs than the pairs within it
-- (across). evidence[bpp][msb and 2 or 1].
function P.evidence(reader, first, last)
  local evidence = {}
  local near, next, histogram = ffi.new("double[8]"), ffi.new("double[8]"), ffi.new("double[16]")
  for _, bpp in ipairs(P.DEPTHS) do
    evidence[bpp] = {}
    for order = 1, 2 do
      ffi.fill(near, 64); ffi.fill(next, 64); ffi.fill(histogram, 128)
      for _, w in ipairs(windows(first, last, 8192, 16)) do
        local p, got = reader:window(w[1], w[2])
        if got > 1 then native.rawscan_field_pairs(p, got, bpp, order - 1, near, next, histogram) end
      end
      local total, sum, below, weighted = 0, 0, 0, 0
      for v = 0, 2 ^ bpp - 1 do
        local n = histogram[v]
        total, sum = total + n, sum + n * (v * below - weighted)
        below, weighted = below + n, weighted + n * v
      end
      local unrelated = total > 0 and 2 * sum / (total * total) or 0
      local neighbours, places = 0, 8 / bpp
      for k = 0, places - 1 do neighbours = neighbours + near[k] end
      -- The pair across a byte's end is neighbours only in the true order.
      local within = (neighbours - near[places - 1]) / (places - 1)
      -- Fields in pairs (0 and 1, 2 and 3) against fields across pairs (1
      -- and 2): alike at the true depth, where every neighbour is a pixel's;
      -- apart where each pair is the halves of one wider pixel.
      local even, odd = 0, 0
      for k = 0, places - 2 do
        if k % 2 == 0 then even = even + near[k] else odd = odd + near[k] end
      end
      even, odd = even / math.ceil((places - 1) / 2), odd / math.max(math.floor((places - 1) / 2), 1)
      evidence[bpp][order] = { alike = unrelated > 1e-6 and neighbours / total / unrelated or math.huge,
                               across = near[places - 1] / math.max(within, 1e-9),
                               paired = places > 2 and math.max(even, odd) > 0 and
                                        math.min(even, odd) / math.max(even, odd) or 1 }
    end
  end
  return evidence
end

-- The packed depth and bit order the evidence tells, and how alike its
-- neighbours are, or nil for one byte a pixel or more: the smallest depth whose fields are alike as neighbours
-- while the fields of half its size are not (the low and high bits of one
-- value). Pixels of a wider packed depth whose own fields are far more
-- alike (below half) than those of the smallest are that depth: mostly one
-- value, their low bits are alike too.
local ALIKE, APART, NEIGHBOURS, GROUPED, WIDER, PAIRED = 0.62, 1.5, 2.5, 1.05, 0.5, 0.8
-- The bit order at a depth: the one whose pair across a byte's end is
-- clearly the more alike (LSB-first where neither is).
function P.msb_first(evidence, bpp)
  return evidence[bpp][2].across < 0.9 * evidence[bpp][1].across
end
function P.choose(evidence)
  local function best(bpp)
    local lsb, msb = evidence[bpp][1], evidence[bpp][2]
    if P.msb_first(evidence, bpp) then return msb.alike, true, msb.across, msb.paired end
    return lsb.alike, false, lsb.across, lsb.paired
  end
  for i, bpp in ipairs(P.DEPTHS) do
    local here, msb, across = best(bpp)
    local half = i > 1 and (best(P.DEPTHS[i - 1])) or math.huge
    -- Fields of half the size are the bits of one value: unrelated, or
    -- pairing up as the halves of each pixel however alike.
    local apart = half > APART * here or (i > 1 and select(4, best(P.DEPTHS[i - 1])) < PAIRED)
    -- Pixels in pairs or fours are less alike than single ones; the bits of
    -- a wider pixel grow more alike in groups (they are one value).
    local double = i < #P.DEPTHS and (best(P.DEPTHS[i + 1])) or math.huge
    -- Fields that are always alike within a byte but not across its end
    -- are the bits of wider pixels of few levels (line art, two-level icons).
    if here < ALIKE and apart and across < NEIGHBOURS and here <= GROUPED * double then
      -- Pixels of a wider depth, mostly of one value, have alike low bits
      -- too; their own fields are far more alike than those bits.
      local chosen, alike, order = bpp, here, msb
      for j = i + 1, #P.DEPTHS do
        local wider, wider_msb = best(P.DEPTHS[j])
        if wider < WIDER * alike then chosen, alike, order = P.DEPTHS[j], wider, wider_msb end
      end
      return chosen, order, alike
    end
  end
end

-- Only a stream of packed pixels has a byte's last field and the next
-- byte's first as neighbours, and in one bit order alone: the bits of wider
-- pixels' bytes are unrelated across a byte's end in either order. Whether
-- in one order the pair across is as alike as the pairs within a byte, and
-- differs under ORDERED of what it does in the other.
local ORDERED = 0.5
function P.ordered(evidence, bpp)
  local lsb, msb = evidence[bpp][1].across, evidence[bpp][2].across
  return math.min(lsb, msb) < 1 and math.min(lsb, msb) < ORDERED * math.max(lsb, msb)
end

-- Fields of bpp bits read from wider pixels of two or a few levels (line
-- art at 8 bpp: bytes 0 and 255) are equal in whole groups: every group of
-- a wider pixel's fields is one value repeated, while a picture of that
-- depth has mixed groups wherever an edge falls inside one. Gives the
-- widest depth (up to 8) whose groups of fields are all uniform, or bpp.
local UNIFORM_CHANGES, MIXED, OTHER = 32, 0.02, 0.25
local uniform_tables = {}
local function uniform_table(bpp, wide)
  local key = bpp * 16 + wide
  if uniform_tables[key] then return uniform_tables[key] end
  -- Per byte value: its groups of `wide` bits that are not one field repeated,
  -- and the neighbouring groups within it that differ.
  local mixed, changes = ffi.new("uint8_t[256]"), ffi.new("uint8_t[256]")
  local unit, groups = (2 ^ wide - 1) / (2 ^ bpp - 1), 8 / wide
  for b = 0, 255 do
    local previous
    for g = 0, groups - 1 do
      local v = bit.band(bit.rshift(b, g * wide), 2 ^ wide - 1)
      if v % unit ~= 0 then mixed[b] = mixed[b] + 1 end
      if previous and v ~= previous then changes[b] = changes[b] + 1 end
      previous = v
    end
  end
  uniform_tables[key] = { mixed, changes }
  return uniform_tables[key]
end

function P.uniform_depth(reader, first, last, bpp)
  local chosen = bpp
  for wide = 2 * bpp, 8, bpp do
    if wide % bpp == 0 and 8 % wide == 0 then
      local t = uniform_table(bpp, wide)
      -- A window mostly of other data (the region may end in some) is left
      -- out, as long as most windows are not.
      local mixed, changes = t[1], t[2]
      local total_mixed, total_changes, windows_seen, left_out = 0, 0, 0, 0
      for _, w in ipairs(windows(first, last, 4096, 8)) do
        local p, got = reader:window(w[1], w[2])
        local nmixed, nchanges = 0, 0
        for i = 0, got - 1 do
          local b = p[i]
          nmixed, nchanges = nmixed + mixed[b], nchanges + changes[b] + ((i > 0 and b ~= p[i - 1]) and 1 or 0)
        end
        windows_seen = windows_seen + 1
        if nmixed > OTHER * nchanges then left_out = left_out + 1
        else total_mixed, total_changes = total_mixed + nmixed, total_changes + nchanges end
      end
      if left_out <= 0.25 * windows_seen and total_changes >= UNIFORM_CHANGES and
         total_mixed <= MIXED * total_changes then
        chosen = wide
      end
    end
  end
  return chosen
end

-- Packed rows of 6 bytes (48 pixels at 1 bpp, 24 at 2 bpp) dip every 6
-- bytes, and so at even multiples of 3 alone: a 24 bpp picture's next pixel,
-- 3 bytes on, dips as clearly as the one after it. Whether the dips at odd
-- multiples of 3 are under half those at even ones.
local ODD_DIPS = 0.5
function P.rows_of_six(profile)
  local odd, even = 0, 0
  for m = 1, 7, 2 do
    if 3 * m + 4 > profile.kmax then break end
    odd, even = odd + depth.dip(profile, 3 * m), even + depth.dip(profile, 3 * m + 3)
  end
  return even > 0 and odd < ODD_DIPS * even
end

-- The pixels of a packed region as a reader of one byte a pixel: window(pos,
-- len) unpacks the bytes holding pixels pos to pos + len - 1.
function P.unpacked(reader, first, last, bpp, msb_first)
  local per_byte = 8 / bpp
  local unpacked = { last = (last - first) * per_byte, size = 0 }
  function unpacked.window(self, pos, len)
    if pos >= self.last then return nil, 0 end
    len = math.min(len, self.last - pos)
    local byte, skip = first + math.floor(pos / per_byte), pos % per_byte
    local p, got = reader:window(byte, math.ceil((skip + len) / per_byte))
    if got <= 0 then return nil, 0 end
    if self.size < got * per_byte then
      self.size = got * per_byte
      self.buffer = ffi.new("uint8_t[?]", self.size)
    end
    native.rawscan_unpack(p, got, bpp, msb_first and 1 or 0, self.buffer)
    return self.buffer + skip, math.min(len, got * per_byte - skip)
  end
  return unpacked
end

return P
