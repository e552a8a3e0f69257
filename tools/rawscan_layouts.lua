-- The layouts of a region in full: the ranking's strides and depths, put
-- right where a picture's rows are not whole bytes a pixel in a row, and
-- the raw2png options that decode each.

local ffi = require "ffi"
local native = require "rawscan_native"
local profiles = require "rawscan_profile"
local ranking = require "rawscan_rank"
local packed = require "rawscan_packed"
local words = require "rawscan_words"
local cost = require "rawscan_cost"

local THRESHOLD = 0.97           -- what rows must save against the bytes coded without them
local NOISE = 7.5                -- bits a byte above which bytes without rows are no picture

local L = {}

L.ALL_DEPTHS = { [1] = true, [2] = true, [4] = true, [8] = true, [16] = true, [24] = true, [32] = true }

local function by_score(a, b)
  if a.score ~= b.score then return a.score > b.score end
  return a.stride < b.stride
end

-- A stride that is a whole multiple of another candidate's at the same
-- depth, whose rows repeat about as well, is that row taken several times:
-- it ranks below it. Where the multiple repeats exactly and the row does
-- not, the multiple is a run of equal pictures of that many rows.
local MULTIPLE, EXACT = 1.2, 0.02
local function demote_multiples(layouts, length)
  for i = 1, math.min(#layouts, 8) do
    local t = layouts[i]
    for j = 1, #layouts do
      local s = layouts[j]
      if s.bpp == t.bpp and s.stride < t.stride and t.stride % s.stride == 0 and s.difference and t.difference
         and not s.frame_rows then
        if t.difference <= EXACT * s.difference then
          s.frame_rows, s.score = t.stride / s.stride, math.max(s.score, t.score)
          s.frames = math.floor(math.floor(length / s.stride) / s.frame_rows)
          t.score = 0.5 * t.score
          break
        elseif s.difference <= MULTIPLE * t.difference and s.score >= 0.5 * t.score then
          t.score = math.min(t.score, 0.9 * s.score)
          break
        end
      end
    end
  end
end

-- Pictures too tall to repeat within the profile's lags: the rows h apart
-- for h from 2 up to half the region's rows, compared at a few places; the
-- first h at which they repeat exactly (the row itself does not) is the
-- height of a run of equal pictures.
local function frames_of(reader, first, last, layout)
  local S = layout.stride
  if S % 1 ~= 0 or layout.frame_rows then return end
  local rows = math.floor((last - first) / S)
  local len = math.min(S, 1024)
  local samples, places = {}, {}
  for i = 0, 15 do
    local at = first + math.floor(i * (rows - 1) / 32) * S
    local p, got = reader:window(at, len)
    if got == len then places[#places + 1], samples[#samples + 1] = at, ffi.string(p, len) end
  end
  -- The difference h rows on at the sampled places (or the first alone).
  local function apart(h, only_first)
    local sum, compared = 0, 0
    for i, at in ipairs(places) do
      if i > 1 and only_first then break end
      if at + h * S + len <= last then
        local p, got = reader:window(at + h * S, len)
        if got == len then
          sum, compared = sum + native.rawscan_difference(ffi.cast("const uint8_t*", samples[i]), p, len),
                          compared + len
        end
      end
    end
    return compared > 0 and sum / compared or nil
  end
  -- Places where the rows themselves hardly change tell nothing.
  local row = apart(1)
  if not row or row < 0.5 then return end
  -- The first place goes down the region in order (the reader's buffers
  -- follow); the others confirm what it finds.
  for h = 2, math.floor(rows / 2) do
    local d = apart(h, true)
    if not d then return end
    if d <= EXACT * row and apart(h) <= EXACT * row then
      layout.frame_rows, layout.frames = h, math.floor(rows / h)
      return
    end
  end
end

-- Rows padded at their end: the bytes after a row's pixels are the same in
-- every row while its first pixel's are not. Looks at up to 64 rows at 8
-- places; gives the columns that are the same in all of them at the end of
-- the row and at its start.
local function constant_ends(reader, first, last, S)
  if S > 32768 then return 0, 0 end
  local rows_total = math.floor((last - first) / S)
  local rows = math.min(64, rows_total)
  if rows < 4 then return 0, 0 end
  local varies = ffi.new("uint8_t[?]", S)
  local reference
  for i = 0, 7 do
    local at = first + math.floor(i * (rows_total - rows) / 7) * S
    local p, got = reader:window(at, rows * S)
    if got == rows * S then
      native.rawscan_constant_columns(p, S, rows, varies)
      -- The same bytes at every place too.
      if not reference then reference = ffi.string(p, S) else
        for c = 0, S - 1 do if p[c] ~= reference:byte(c + 1) then varies[c] = 1 end end
      end
    end
  end
  local lead, tail = 0, 0
  while lead < S and varies[lead] == 0 do lead = lead + 1 end
  while tail < S and varies[S - 1 - tail] == 0 do tail = tail + 1 end
  return lead, tail
end

local PITCH = 16
local PIXEL_LAGS = 16384        -- widest packed row looked for, in pixels
local function pad_rows(reader, first, last, layout)
  if layout.bpp < 8 or layout.frame_rows then return end
  local B = layout.bpp / 8
  local lead, tail = constant_ends(reader, first, last, layout.stride)
  if tail == 0 or tail >= layout.stride or lead >= B then return end
  -- Rows of whole wide pixels are padded only to a pitch (a framebuffer's)
  -- longer than a pixel or two: a picture's own empty last column looks
  -- the same.
  if B > 1 and layout.stride % B == 0 and tail < PITCH then return end
  local width = math.ceil((layout.stride - tail) / B)
  if width * B < layout.stride and width >= ranking.MIN_WIDTH then layout.width, layout.padded = width, true end
end

-- The strides (in bits) at which the rows of packed pixels in one bit
-- order line up: the dips of the lag profile of their bits, one byte a bit.
-- Rows of any packed depth line up at their width times the depth.
local BIT_LAGS = 32768          -- widest packed row looked for, in bits
local function packed_strides(reader, first, last, msb_first, options)
  local bits = packed.unpacked(reader, first, last, 1, msb_first)
  local light = options.light and 4 or 1
  local profile = profiles.region(bits, 0, bits.last, { scratch = options.scratch, span = 8192 * 8 / light,
                                                        nstarts = 256 / light, max_stride = BIT_LAGS })
  if not profile then return {} end
  return (ranking.strides(profile, 1, options.light and 6 or 16, 0))
end

-- The candidate layouts of the region: at each stride its rows repeat at,
-- every depth whose pixels fit it.
local BYTE_STRIDES, NEIGHBOURS = 16, 4
local function candidates(reader, first, last, allowed, profile, options)
  local list, seen = {}, {}
  local function add(l)
    if not allowed[l.bpp] or l.width < ranking.MIN_WIDTH then return end
    local key = string.format("%d %d %s %s", l.bpp, l.width, tostring(l.stride), tostring(l.msb_first))
    if seen[key] then return end
    seen[key] = true
    list[#list + 1] = l
  end
  -- Dips below the lags a byte aside, and a pixel aside for each pixel
  -- size: a smooth colour picture's rows dip most against the next pixel.
  local strides, known = {}, {}
  for _, B in ipairs({ 1, 3, 4, 2 }) do
    for rank, s in ipairs(ranking.strides(profile, B, options.light and 6 or BYTE_STRIDES, 0)) do
      if not known[s.stride] then
        known[s.stride] = true
        strides[#strides + 1] = { stride = s.stride, rank = rank }
      end
    end
  end
  for _, s in ipairs(strides) do
    local i = s.rank
    local S = s.stride
    for _, bpp in ipairs({ 8, 16, 24, 32 }) do
      local B = bpp / 8
      if S % B == 0 then
        add({ bpp = bpp, width = S / B, stride = S })
        -- A smooth picture's rows may repeat almost as well a pixel aside.
        if i <= NEIGHBOURS and B > 1 then
          for _, j in ipairs({ -1, 1 }) do add({ bpp = bpp, width = S / B + j, stride = S + j * B }) end
        end
      elseif bpp >= 24 then
        -- Rows padded to a whole number of bytes that is no whole number of pixels (BMP's).
        add({ bpp = bpp, width = math.floor(S / B), stride = S, padded = true })
      end
    end
    if i <= NEIGHBOURS then
      add({ bpp = 8, width = S - 1, stride = S - 1 })
      add({ bpp = 8, width = S + 1, stride = S + 1 })
    end
    for _, bpp in ipairs(S * 8 <= BIT_LAGS and packed.DEPTHS or {}) do
      add({ bpp = bpp, width = S * 8 / bpp, stride = S })
      add({ bpp = bpp, width = S * 8 / bpp, stride = S, msb_first = true })
    end
  end
  if allowed[1] or allowed[2] or allowed[4] then
    for _, msb_first in ipairs({ false, true }) do
      for _, s in ipairs(packed_strides(reader, first, last, msb_first, options)) do
        for _, bpp in ipairs(packed.DEPTHS) do
          if s.stride % bpp == 0 then
            add({ bpp = bpp, width = s.stride / bpp, stride = s.stride / 8, msb_first = msb_first or nil })
          end
        end
      end
    end
  end
  return list
end

-- Narrow pixels that split a wider pixel's value code about as well when
-- the value has few levels or its channels are alike (a grey picture at
-- 24 bpp reads as 8 bpp pixels in threes, a grey16 one as byte pairs): of
-- layouts that cost about the same, the wider pixel.
local NARROW = { [1] = 1, [2] = 1, [4] = 1, [8] = 1, [16] = 0.95, [24] = 0.95, [32] = 0.95 }

-- Costs the layouts over a sample of the region, cheapest first.
local function costed(reader, sample, list)
  local kept = {}
  for _, l in ipairs(list) do
    l.bits = cost.bits_per_byte(reader, sample, l)
    if l.bits then
      l.rank = l.bits * NARROW[l.bpp]
      kept[#kept + 1] = l
    end
  end
  table.sort(kept, function(a, b)
    if a.rank ~= b.rank then return a.rank < b.rank end
    return a.stride < b.stride
  end)
  return kept
end

-- The 16-bit word: the one whose reading of the best 16-bit rows codes
-- cheapest, for every 16-bit layout.
local function choose_word(reader, sample, list)
  local best
  for _, l in ipairs(list) do
    if l.bpp == 16 and (not best or l.rank < best.rank) then best = l end
  end
  if not best then return end
  local word, least = nil, best.bits
  for _, w in ipairs(words.LAYOUTS) do
    local bits = cost.bits_per_byte(reader, sample, { bpp = 16, width = best.width, stride = best.stride,
                                                      format = w.format, big_endian = w.big_endian })
    if bits and bits < least then word, least = w, bits end
  end
  if not word then return end
  for _, l in ipairs(list) do
    if l.bpp == 16 then l.format, l.big_endian = word.format, word.big_endian end
  end
end

-- A row taken several times over codes almost as well as the row itself
-- in a smooth picture: a stride that is a whole multiple of a candidate's
-- at the same depth and order, costing about as much, gives way to it.
local MULTIPLE_SLACK = 1.03
local function same_kind(a, b)
  return a.bpp == b.bpp and (a.msb_first or false) == (b.msb_first or false) and a.format == b.format and
         (a.big_endian or false) == (b.big_endian or false)
end
local function settle_multiples(layouts)
  local best = layouts[1]
  for i = 2, #layouts do
    local l = layouts[i]
    if same_kind(l, best) and l.stride < best.stride and (best.stride / l.stride) % 1 == 0 and
       l.bits <= MULTIPLE_SLACK * best.bits then
      table.remove(layouts, i)
      table.insert(layouts, 1, l)
      return settle_multiples(layouts)
    end
  end
end

-- The layouts of the bytes [first, last), best first (options: the
-- profile's, see rawscan_profile.lua). Every candidate is coded over a
-- small sample, the best again over a larger one.
-- A segment's layout (options.light) is looked for among fewer candidates
-- on smaller samples: the segment search ranks every picture it finds.
local FIRST_PASS, SECOND_PASS, KEPT = { 2, 4096 }, { 4, 16384 }, 24
local LIGHT_FIRST_PASS, LIGHT_SECOND_PASS, LIGHT_KEPT = { 1, 2048 }, { 2, 8192 }, 8
function L.of_region(reader, first, last, allowed, options)
  options = options or {}
  local profile = profiles.region(reader, first, last, options)
  if not profile or profile:unrelated() < 0.02 then return {} end
  local list = candidates(reader, first, last, allowed, profile, options)
  local widest = 0
  for _, l in ipairs(list) do
    if l.bpp == 16 then l.format = "rgb565" end
    widest = math.max(widest, math.ceil(l.stride))
  end
  local pass1, pass2 = FIRST_PASS, SECOND_PASS
  if options.light then pass1, pass2 = LIGHT_FIRST_PASS, LIGHT_SECOND_PASS end
  local sample = cost.sample(reader, first, last, widest, pass1[1], pass1[2])
  local layouts = costed(reader, sample, list)
  while #layouts > (options.light and LIGHT_KEPT or KEPT) do table.remove(layouts) end
  widest = 0
  for _, l in ipairs(layouts) do widest = math.max(widest, math.ceil(l.stride)) end
  sample = cost.sample(reader, first, last, widest, pass2[1], pass2[2])
  choose_word(reader, sample, layouts)
  layouts = costed(reader, sample, layouts)
  local best = layouts[1]
  if not best then return {} end
  -- Bytes that cost nearly 8 bits whatever the layout, rows or no rows, are
  -- no picture (noise, compressed data).
  local plain = cost.bits_per_byte(reader, sample, best, true)
  if best.bits > NOISE and (not plain or best.bits > THRESHOLD * plain) then return {} end
  settle_multiples(layouts)
  -- A smooth picture's rows may code as well a pixel aside; rows further
  -- down tell (rawscan_rank.lua).
  local lead = layouts[1]
  ranking.settle_near_misses(profile, layouts, lead.bpp >= 8 and lead.bpp / 8 or 1)
  for _, l in ipairs(layouts) do
    l.bits = l.bits or lead.bits
    l.score = math.max(0, math.min(1, 1 - l.bits / 8))
    if l.bpp == 16 and not l.format then l.format, l.big_endian = lead.format, lead.big_endian end
  end
  for i = 1, math.min(3, #layouts) do
    if i == 1 then frames_of(reader, first, last, layouts[i]) end
    pad_rows(reader, first, last, layouts[i])
  end
  return layouts
end

-- raw2png's options for a layout of `height` rows.
function L.options(layout, height)
  local words = { "--width", layout.width, "--height", layout.frame_rows or height, "--bpp", layout.bpp }
  if layout.padded then words[#words + 1] = "--stride"; words[#words + 1] = layout.stride end
  if layout.msb_first then words[#words + 1] = "--msb-first" end
  if layout.format then words[#words + 1] = "--" .. layout.format end
  if layout.big_endian then words[#words + 1] = "--big-endian" end
  if layout.frame_rows then words[#words + 1] = "--count"; words[#words + 1] = layout.frames end
  for i, w in ipairs(words) do words[i] = tostring(w) end
  return table.concat(words, " ")
end

return L
