-- The layout finder's analysis: how well the bytes of a dump repeat one row
-- stride further on, which pixel depth the bytes look like, and where the
-- row structure of a picture starts and ends.
--
-- A picture's rows resemble the rows below them: the mean absolute difference
-- between a byte and the byte one stride S later is small at the true stride
-- and large at unrelated distances. D(k), that mean at lag k, is the "lag
-- profile"; its sharp dips are the candidate strides.

local ffi = require "ffi"

ffi.cdef [[
void rawscan_lag_profile(const uint8_t* bytes, int n, const int* starts, int nstarts, int run,
                         int kmax, double* sums, double* counts);
double rawscan_difference(const uint8_t* a, const uint8_t* b, int len);
]]

-- The comparisons live in the imaging library the runner links; on Windows
-- FFI's default namespace does not reach it, so it is named.
local native = ffi.os == "Windows" and ffi.load("luaqin.dll") or ffi.C

local A = {}

A.DEPTHS = { 32, 24, 8, 4, 2, 1 }
A.MAX_STRIDE = 32768       -- widest row looked for: 8192 pixels at 32 bpp
A.MIN_STRIDE = 8           -- narrower rows are indistinguishable from pixel neighbours
A.MIN_WIDTH = 4
A.MIN_ROWS = 4             -- a segment needs a few rows to count as a picture
A.THRESHOLD = 0.3          -- weakest row score reported as structure

local function bytes_per_pixel(bpp) return bpp >= 8 and bpp / 8 or 1 end
A.bytes_per_pixel = bytes_per_pixel

-- The width at bpp of rows stride bytes long, or nil when rows of that depth
-- cannot be that long in the natural layout.
local function width_of(stride, bpp)
  if bpp < 8 then return stride * 8 / bpp end
  local B = bpp / 8
  if stride % B ~= 0 then return nil end
  return stride / B
end
A.width_of = width_of

-- Reader ------------------------------------------------------------------

-- Bytes of a stream through one buffer of bounded size: window(pos, len)
-- gives a pointer to the bytes from pos and how many of the len are there.
local Reader = {}
Reader.__index = Reader

A.BUFFER = 4 * 1024 * 1024

function A.reader(h, last)
  return setmetatable({ h = h, last = last, first = 0, size = 0, text = "" }, Reader)
end

function Reader:window(pos, len)
  if pos >= self.last then return nil, 0 end
  local want = math.min(len, self.last - pos)
  if pos < self.first or pos + want > self.first + self.size then
    self.h:seek(pos)
    self.text = self.h:read(math.max(want, math.min(A.BUFFER, self.last - pos)))
    self.first, self.size = pos, #self.text
  end
  local got = math.min(want, self.first + self.size - pos)
  return ffi.cast("const uint8_t*", self.text) + (pos - self.first), got
end

-- Lag profile ------------------------------------------------------------

local Profile = {}
Profile.__index = Profile

function A.profile(kmax)
  return setmetatable({
    kmax = kmax,
    sums = ffi.new("double[?]", kmax + 1), counts = ffi.new("double[?]", kmax + 1),
    part_sums = ffi.new("double[?]", kmax + 1), part_counts = ffi.new("double[?]", kmax + 1),
    -- byte statistics for the depth: per phase of 3 and 4 (from the region's
    -- first byte) the summed |b[i] - b[i+1]|, the sums of values and squares
    step3 = { 0, 0, 0 }, step4 = { 0, 0, 0, 0 }, n3 = { 0, 0, 0 }, n4 = { 0, 0, 0, 0 },
    value4 = { 0, 0, 0, 0 }, square4 = { 0, 0, 0, 0 },
    bits1 = 0, bits2 = 0, bits4 = 0, busy = 0, histogram = ffi.new("double[256]"), seen = 0,
    -- where in a byte its bits change: at any place for 1 bpp, between 2-bit
    -- fields only for two-level 2 bpp, between the halves only for 4 bpp
    turns = { 0, 0, 0, 0, 0, 0, 0 },
  }, Profile)
end

-- Statistics of the len bytes at p, which lie phase bytes after the origin.
function Profile:count_bytes(p, len, phase)
  local step3, step4, n3, n4 = self.step3, self.step4, self.n3, self.n4
  local value4, square4, histogram = self.value4, self.square4, self.histogram
  local bits1, bits2, bits4, busy, turns = self.bits1, self.bits2, self.bits4, self.busy, self.turns
  for i = 0, len - 2 do
    local b, c = p[i], p[i + 1]
    local d = b > c and b - c or c - b
    local f3, f4 = (phase + i) % 3 + 1, (phase + i) % 4 + 1
    step3[f3] = step3[f3] + d; n3[f3] = n3[f3] + 1
    step4[f4] = step4[f4] + d; n4[f4] = n4[f4] + 1
    value4[f4] = value4[f4] + b; square4[f4] = square4[f4] + b * b
    histogram[b] = histogram[b] + 1
    -- Packed pictures: neighbouring bits, 2-bit fields and half-bytes of one
    -- byte agree far more often than those of a byte of grey.
    if b ~= 0 and b ~= 255 then
      busy = busy + 1
      local flips = bit.band(bit.bxor(b, bit.rshift(b, 1)), 0x7f)
      local ones = 0
      for place = 1, 7 do
        if bit.band(flips, 1) == 1 then ones = ones + 1; turns[place] = turns[place] + 1 end
        flips = bit.rshift(flips, 1)
      end
      bits1 = bits1 + (7 - ones) / 7
      local f0, f1, f2, f3b = b % 4, bit.rshift(b, 2) % 4, bit.rshift(b, 4) % 4, bit.rshift(b, 6)
      bits2 = bits2 + ((f0 == f1 and 1 or 0) + (f1 == f2 and 1 or 0) + (f2 == f3b and 1 or 0)) / 3
      local lo, hi = b % 16, bit.rshift(b, 4)
      bits4 = bits4 + ((lo - hi <= 1 and hi - lo <= 1) and 1 or 0)
    end
  end
  self.bits1, self.bits2, self.bits4, self.busy = bits1, bits2, bits4, busy
  self.seen = self.seen + math.max(len - 1, 0)
end

-- Adds the runs of one window: nstarts runs of run bytes spread over span
-- bytes from pos (pos - origin bytes into the region), compared with the
-- bytes up to kmax further on.
local starts_buffer = ffi.new("int[1024]")
function Profile:add_window(reader, pos, span, nstarts, run, origin)
  local p, got = reader:window(pos, span + run + self.kmax)
  if got < run + 1 then return end
  span = math.min(span, got - run)
  nstarts = math.max(1, math.min(nstarts, 1024, math.floor(span / run)))
  local gap = nstarts > 1 and (span - run) / (nstarts - 1) or 0
  for j = 0, nstarts - 1 do starts_buffer[j] = math.floor(j * gap) end
  native.rawscan_lag_profile(p, got, starts_buffer, nstarts, run, self.kmax, self.part_sums, self.part_counts)
  local sums, counts, part_sums, part_counts = self.sums, self.counts, self.part_sums, self.part_counts
  for k = 1, self.kmax do
    sums[k] = sums[k] + part_sums[k]
    counts[k] = counts[k] + part_counts[k]
  end
  self:count_bytes(p, math.min(got, span + run), pos - origin)
end

-- D(k): the mean absolute difference at lag k, nil where nothing was compared.
function Profile:lag(k)
  local n = self.counts[k]
  return n > 0 and self.sums[k] / n or nil
end

-- Depth -------------------------------------------------------------------

-- How much lower D(k) is than at its two neighbours, 0 when it is not lower.
local function dip(profile, k)
  local here, before, after = profile:lag(k), profile:lag(k - 1), profile:lag(k + 1)
  if not (here and before and after) then return 0 end
  return math.max(0, 1 - here / (math.min(before, after) + 0.5))
end

-- The expected |x - y| of two unrelated bytes with the bytes' own histogram.
local function unrelated_difference(histogram, total)
  if total == 0 then return 0 end
  local sum, below, below_weighted = 0, 0, 0
  for v = 0, 255 do
    local n = histogram[v]
    sum = sum + n * (v * below - below_weighted)
    below, below_weighted = below + n, below_weighted + n * v
  end
  return 2 * sum / (total * total)
end

-- Of the mean |b[i] - b[i+1]| at each phase of a period, how far the
-- smallest falls below the largest: near 1 when some neighbouring channels
-- are equal (grey pictures stored as colour), near 0 for one byte a pixel.
local function quiet_phase(steps, counts)
  local low, high = math.huge, 0
  for f = 1, #steps do
    if counts[f] == 0 then return 0 end
    local m = steps[f] / counts[f]
    low, high = math.min(low, m), math.max(high, m)
  end
  if high < 1 then return 0 end
  local quiet = 1 - low / high
  return quiet > 0.8 and quiet or 0
end

-- Evidence for each pixel size: bytes per pixel 4, 3 or 1, and within 1 the
-- packed depths. Gives the depth the bytes look most like and the evidence.
function Profile:depth()
  local e = {}
  -- The same channel of the next pixel is closer than the other channels.
  e[32] = math.max(dip(self, 4), quiet_phase(self.step4, self.n4))
  e[24] = math.max(dip(self, 3), quiet_phase(self.step3, self.n3))
  local busy = self.busy
  e[1] = busy > 0 and self.bits1 / busy or 0
  e[2] = busy > 0 and self.bits2 / busy or 0
  e[4] = busy > 0 and self.bits4 / busy or 0
  local t, turned = self.turns, 0
  for place = 1, 7 do turned = turned + t[place] end
  local halves = turned > 0 and t[4] / turned or 0
  local fields = turned > 0 and (t[2] + t[4] + t[6]) / turned or 0
  local likely
  if e[32] > 0.25 and e[32] >= e[24] then likely = 32
  elseif e[24] > 0.25 then likely = 24
  elseif e[1] > 0.8 then
    -- Two-level pictures at 4 or 2 bpp change only between whole pixels.
    likely = halves > 0.9 and 4 or fields > 0.9 and 2 or 1
  elseif e[2] > 0.7 then likely = 2
  elseif e[4] > 0.6 then likely = 4
  else likely = 8 end
  return likely, e
end

-- Bytes that hardly resemble their neighbours at any pixel size are not
-- pixels: the cheap test that lets data between pictures pass quickly.
function Profile:looks_like_pixels()
  local unrelated = unrelated_difference(self.histogram, self.seen)
  if unrelated < 0.5 then return false end
  local nearest = math.huge
  for k = 1, math.min(4, self.kmax) do nearest = math.min(nearest, self:lag(k) or math.huge) end
  return nearest < 0.8 * unrelated
end

-- Ranking -----------------------------------------------------------------

local function median(values)
  if #values == 0 then return 0 end
  table.sort(values)
  return values[math.floor((#values + 1) / 2)]
end

-- The unrelated level: the median of D over every lag measured.
function Profile:unrelated()
  local values = {}
  local step = math.max(1, math.floor(self.kmax / 4096))
  for k = A.MIN_STRIDE, self.kmax, step do
    local d = self:lag(k)
    if d then values[#values + 1] = d end
  end
  return median(values)
end

-- Row score of stride S for pixels of B bytes: 1 when rows repeat exactly,
-- 0 when they are as unrelated as bytes far apart; weighed by how sharply
-- the dip stands out from the strides one pixel either side.
local function row_score(profile, S, B, level)
  local here, before, after = profile:lag(S), profile:lag(S - B), profile:lag(S + B)
  if not (here and before and after) or here >= before or here > after then return nil end
  local rows = 1 - here / level
  local sharp = 1 - here / ((before + after) / 2)
  return rows * (0.6 + 0.4 * sharp)
end

-- Candidate layouts, best first: { bpp, width, stride, score }. allowed maps
-- the depths to consider; threshold is the weakest score kept.
function Profile:rank(allowed, threshold)
  local level = self:unrelated()
  if level < 0.5 then return {}, level end
  local likely, evidence = self:depth()
  local pixel = bytes_per_pixel(likely)
  local strides = {}
  for S = A.MIN_STRIDE, self.kmax - pixel do
    local score = row_score(self, S, pixel, level)
    if score and score >= (threshold or A.THRESHOLD) then strides[#strides + 1] = { S, score } end
  end
  table.sort(strides, function(a, b) return a[2] > b[2] end)
  -- A stride's multiples dip too; the rows are the shortest of them.
  local kept = {}
  for _, s in ipairs(strides) do
    local score = s[2]
    for _, k in ipairs(kept) do
      if s[1] % k[1] == 0 then score = score * 0.7; break end
    end
    kept[#kept + 1] = { s[1], score }
    if #kept >= 64 then break end
  end
  local layouts = {}
  for _, s in ipairs(kept) do
    for _, bpp in ipairs(A.DEPTHS) do
      local width = allowed[bpp] and width_of(s[1], bpp)
      if width and width >= A.MIN_WIDTH then
        local fit = bpp == likely and 1 or (bytes_per_pixel(bpp) == pixel and 0.6 or 0.4)
        layouts[#layouts + 1] = { bpp = bpp, width = width, stride = s[1], score = s[2] * fit }
      end
    end
  end
  table.sort(layouts, function(a, b)
    if a.score ~= b.score then return a.score > b.score end
    return a.stride < b.stride
  end)
  return layouts, level, likely, evidence
end

-- A profile of the region [first, last): up to `windows` windows spread over
-- it, each of span bytes sampled by nstarts runs.
function A.region_profile(reader, first, last, options)
  local length = last - first
  local kmax = math.min(options.max_stride or A.MAX_STRIDE, math.floor(length / 2))
  if kmax < A.MIN_STRIDE + 4 then return nil end
  local profile = A.profile(kmax)
  local run = options.run or 64
  local span = options.span or 8192
  local windows = options.windows or 16
  local room = length - kmax - run
  if room <= span * windows then
    -- A small region is compared byte for byte.
    local whole = math.max(run, length - run)
    profile:add_window(reader, first, whole, math.floor(whole / run), run, first)
  else
    local gap = (room - span) / (windows - 1)
    for w = 0, windows - 1 do
      profile:add_window(reader, first + math.floor(w * gap), span, options.nstarts or 64, run, first)
    end
  end
  return profile
end

-- Segments -----------------------------------------------------------------

-- Mean absolute difference of the len bytes from x and from x + S.
local function row_difference(reader, x, S, len)
  local p, got = reader:window(x, len + S)
  if got < len + S then return math.huge end
  return native.rawscan_difference(p, p + S, len) / len
end

-- The byte where the bytes start (falling) or stop (rising) repeating at
-- lag S, searched in [low, high]: a point where the mean difference
-- between the S bytes before it and the S bytes after it changes most.
-- Content inside a picture changes that mean too, so of the large changes
-- the one nearest the outside (the first falling, the last rising) is taken.
local function change_point(reader, low, high, S, rising)
  local from = low - S
  local len = high - low + 2 * S
  local p, got = reader:window(from, len + S)
  if got < len + S then return nil end
  local prefix = ffi.new("double[?]", len + 1)
  for i = 0, len - 1 do
    local a, b = p[i], p[i + S]
    prefix[i + 1] = prefix[i] + (a > b and a - b or b - a)
  end
  local change = ffi.new("double[?]", len + 1)
  local best = 0
  for c = S, len - S do
    local before, after = prefix[c] - prefix[c - S], prefix[c + S] - prefix[c]
    change[c] = rising and after - before or before - after
    best = math.max(best, change[c])
  end
  if best <= 0 then return nil end
  local c, stop, step = S, len - S, 1
  if rising then c, stop, step = len - S, S, -1 end
  while change[c] < 0.5 * best do c = c + step end
  while c ~= stop and change[c + step] > change[c] do c = c + step end
  return from + c
end

-- Whether the rows from x repeat at S: they differ from the next row far
-- less than from the bytes about a third of a row further on (a whole
-- number of pixels at every depth), which measures the picture's own
-- contrast there. Flat rows give FLAT; rows between the two, nil.
local FLAT = 0
local function repeats(reader, x, S)
  local d = row_difference(reader, x, S, S)
  local other = row_difference(reader, x, S + 12 * math.max(1, math.floor(S / 36 + 0.5)), S)
  if other < 1 then return FLAT end
  if d < 0.6 * other then return true end
  if d > 0.85 * other then return false end
end

-- Walks from the rows at x by step (S or -S) while rows repeat. Up to
-- TOLERATED rows that do not (a hard edge across the picture) are passed
-- when two repeating rows follow them; flat rows and rows that tell nothing
-- are passed too. Flat rows count as reached (a transparent border), rows
-- that tell nothing only while no row has failed. Gives the last repeating rows and the last rows reached: where the
-- picture ends between them is for the caller to find.
local TOLERATED = 2
local function walk(reader, x, S, step, floor, ceiling)
  local found, reach, misses, streak, y = x, x, 0, 0, x
  while true do
    y = y + step
    if y < floor or y + 3 * S > ceiling then break end
    local r = repeats(reader, y, S)
    if r == FLAT or (r == nil and misses == 0) then
      reach = y
    elseif r then
      streak = streak + 1
      if misses == 0 or streak >= 2 then found, reach, misses = y, y, 0 end
    elseif r == false then
      misses, streak = misses + 1, 0
      if misses > TOLERATED then break end
    end
  end
  return found, reach
end

-- The segment of stride S holding the position x: its first and last byte
-- within [floor, ceiling). Flat rows at either end (a transparent border)
-- belong to it. The walk ends a row or less from each edge; there the edge
-- is where the bytes stop repeating at S.
local function extent(reader, x, S, floor, ceiling)
  local top, flat_top = walk(reader, x, S, -S, floor, ceiling)
  local bottom, flat_bottom = walk(reader, x, S, S, floor, ceiling)
  local first = flat_top
  if flat_top - S >= floor then
    first = change_point(reader, math.max(floor + S, flat_top - 2 * S), x + S, S, false) or flat_top
  end
  local last = math.min(ceiling, flat_bottom + 2 * S)
  if flat_bottom + 3 * S <= ceiling then
    local rise = change_point(reader, bottom, math.min(flat_bottom + 3 * S, ceiling - 2 * S), S, true)
    if rise then last = math.min(ceiling, rise + S) end
  end
  return math.max(floor, first), last, bottom - top
end

-- The first position in [from, to) where two rows in a row repeat at stride S.
local function first_rows(reader, from, to, S)
  local step = math.max(1, math.floor(S / 2))
  for x = from, to - 1, step do
    if repeats(reader, x, S) and repeats(reader, x + S, S) then return x end
  end
end

-- Of the candidate strides, the one whose rows repeat over the most bytes:
-- a stride found by chance stops after a few rows, the picture's holds to
-- its end (its multiples hold as far, but rank below it).
local function widest(reader, candidates, from, to, floor, ceiling)
  local best
  for _, c in ipairs(candidates) do
    local x = first_rows(reader, from, to, c.stride)
    if x then
      local a, z, sure = extent(reader, x, c.stride, floor, ceiling)
      if sure >= A.MIN_ROWS * c.stride and (not best or sure > 1.1 * best.sure) then
        best = { first = a, last = z, stride = c.stride, sure = sure }
      end
    end
  end
  return best
end

-- The layouts of the bytes [a, z), best first, looking at strides up to
-- a little over twice S.
local function layouts_of(reader, a, z, S, allowed)
  local profile = A.region_profile(reader, a, z, { max_stride = math.min(A.MAX_STRIDE, 2 * S + 8) })
  return profile and profile:rank(allowed) or {}
end

-- Walks the region [first, last) and calls found(segment) for each stretch
-- of row structure: { first, last, layout = the best layout, layouts }.
function A.segments(reader, first, last, allowed, found)
  local probe_span = 16384
  local recent = {}  -- strides of the latest segments, tried first
  local pos, floor = first, first
  local function probe(kmax, span)
    local profile = A.profile(kmax)
    profile:add_window(reader, pos, span, 64, 64, first)
    return profile
  end
  -- The strides of a probe's best layouts.
  -- A probe may straddle a picture's edge, so weaker dips are tried too:
  -- the walk along the rows confirms them or not.
  local function candidates_of(profile)
    local layouts = profile:rank(allowed, A.THRESHOLD / 2)
    local list, seen = {}, {}
    for _, l in ipairs(layouts) do
      if not seen[l.stride] then
        seen[l.stride] = true
        list[#list + 1] = { stride = l.stride }
        if #list >= 6 then break end
      end
    end
    return list
  end
  while last - pos >= 2 * A.MIN_STRIDE * A.MIN_ROWS do
    local span = math.min(probe_span, last - pos)
    -- The layouts just seen often go on: a series of pictures of one size.
    local segment = widest(reader, recent, pos, pos + span, floor, last)
    if not segment then
      local room = math.floor((last - pos) / 2)
      local profile = probe(math.min(2048, room), span)
      if profile:looks_like_pixels() then
        segment = widest(reader, candidates_of(profile), pos, pos + span, floor, last)
        if not segment and room > 2048 then
          segment = widest(reader, candidates_of(probe(math.min(A.MAX_STRIDE, room), span)), pos, pos + span,
                           floor, last)
        end
      end
    end
    local layouts = segment and layouts_of(reader, segment.first, segment.last, segment.stride, allowed)
    if layouts and layouts[1] then
      -- The whole segment tells the stride better than the probe did.
      local S = layouts[1].stride
      if S ~= segment.stride then
        local x = first_rows(reader, segment.first, segment.last, S)
        if x then
          local a, z, sure = extent(reader, x, S, floor, last)
          if sure >= 0.9 * segment.sure then segment.first, segment.last = a, z end
        end
      end
      segment.stride, segment.layout, segment.layouts = S, layouts[1], layouts
      found(segment)
      for i = #recent, 1, -1 do if recent[i].stride == S then table.remove(recent, i) end end
      table.insert(recent, 1, { stride = S })
      if #recent > 4 then table.remove(recent) end
    end
    if segment then
      pos = math.max(segment.last, pos + 1)
      floor = pos
    else
      pos = pos + math.max(1, span - 2 * A.MIN_STRIDE * A.MIN_ROWS)
    end
  end
end

return A
