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
void rawscan_lag_list(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, const int* lags,
                      int nlags, double* sums, double* counts);
double rawscan_difference(const uint8_t* a, const uint8_t* b, int len);
int rawscan_change_point(const uint8_t* p, int len, int S, int rising);
int rawscan_extreme_phase(const uint8_t* p, int len);
int rawscan_deepest_dips(const double* sums, const double* counts, int kmax, int first, int B, double enough,
                         int limit, int* lags);
void rawscan_byte_statistics(const uint8_t* p, int len, int phase, double* histogram, double* fields,
                             double* steps3, double* steps4);
int rawscan_row_scores(const double* sums, const double* counts, int kmax, int first, int B, double enough,
                       double level, double threshold, int limit, int* strides, double* scores);
]]

-- The comparisons live in the imaging library the runner links; on Windows
-- FFI's default namespace does not reach it, so it is named.
local native = ffi.os == "Windows" and ffi.load("luaqin.dll") or ffi.C

local A = {}
A.native = native  -- for the tests of the comparisons

A.DEPTHS = { 32, 24, 8, 4, 2, 1 }
A.MAX_STRIDE = 32768       -- widest row looked for: 8192 pixels at 32 bpp
A.MIN_STRIDE = 8           -- narrower rows are indistinguishable from pixel neighbours
A.MIN_WIDTH = 4
A.MIN_ROWS = 8             -- a segment needs a few rows to count as a picture
A.THRESHOLD = 0.2          -- weakest row score reported as structure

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

-- Bytes of a stream through two buffers of bounded size: window(pos, len)
-- gives a pointer to the bytes from pos and how many of the len are there.
-- Two, because the search goes back over bytes it passed (a small picture
-- before a large one) while the walk is far ahead: one buffer would be read
-- again and again.
local Reader = {}
Reader.__index = Reader

A.BUFFER = 4 * 1024 * 1024

function A.reader(h, last)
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
      b.text = self.h:read(math.max(want + pos - from, math.min(A.BUFFER, self.last - from)))
      b.first, b.size = from, #b.text
    end
    buffers[1], buffers[2] = b, buffers[1]
  end
  local got = math.min(want, b.first + b.size - pos)
  return ffi.cast("const uint8_t*", b.text) + (pos - b.first), got
end

-- Lag profile ------------------------------------------------------------

local Profile = {}
Profile.__index = Profile

-- A profile of lags up to kmax. A search that makes profile after profile,
-- each done with before the next, passes the same scratch table: its sums
-- and counts are then cleared and reused rather than allocated afresh
-- (large arrays are mapped from the system and faulted in every time).
local function cleared_arrays(kmax, scratch)
  if not scratch then return ffi.new("double[?]", kmax + 1), ffi.new("double[?]", kmax + 1) end
  if (scratch.size or 0) < kmax + 1 then
    scratch.sums, scratch.counts, scratch.size = ffi.new("double[?]", kmax + 1), ffi.new("double[?]", kmax + 1), kmax + 1
  else
    ffi.fill(scratch.sums, 8 * (kmax + 1))
    ffi.fill(scratch.counts, 8 * (kmax + 1))
  end
  return scratch.sums, scratch.counts
end

function A.profile(kmax, scratch)
  local sums, counts = cleared_arrays(kmax, scratch)
  return setmetatable({
    kmax = kmax,
    sums = sums, counts = counts,
    -- byte statistics for the depth, phases counted from the region's first byte
    histogram = ffi.new("double[256]"), seen = 0,
    -- packed depths: for fields of 4, 2 and 1 bits, the mean difference of
    -- neighbouring fields within a byte, and of the top field of a byte and
    -- of the next byte
    within = { [1] = 0, [2] = 0, [4] = 0 }, across = { [1] = 0, [2] = 0, [4] = 0 },
    -- grey pictures stored as colour: per phase of 3 and 4, the summed
    -- difference of a byte and the next
    steps3 = { 0, 0, 0 }, steps4 = { 0, 0, 0, 0 },
  }, Profile)
end

-- Statistics of the len bytes at p, which lie phase bytes after the origin
-- (native: a pass over every byte).
local statistics = { fields = ffi.new("double[6]"), steps3 = ffi.new("double[3]"), steps4 = ffi.new("double[4]") }
function Profile:count_bytes(p, len, phase)
  local within, across, steps3, steps4 = self.within, self.across, self.steps3, self.steps4
  local fields, s3, s4 = statistics.fields, statistics.steps3, statistics.steps4
  fields[0], fields[1], fields[2], fields[3], fields[4], fields[5] =
    within[1], within[2], within[4], across[1], across[2], across[4]
  for f = 0, 2 do s3[f] = steps3[f + 1] end
  for f = 0, 3 do s4[f] = steps4[f + 1] end
  native.rawscan_byte_statistics(p, len, phase % 12, self.histogram, fields, s3, s4)
  within[1], within[2], within[4], across[1], across[2], across[4] =
    fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]
  for f = 0, 2 do steps3[f + 1] = s3[f] end
  for f = 0, 3 do steps4[f + 1] = s4[f] end
  self.seen = self.seen + math.max(len - 1, 0)
end

-- The starts of nstarts runs of run bytes spread over span bytes from p.
local starts_buffer = ffi.new("int[1024]")
local function spread(span, nstarts, run)
  nstarts = math.max(1, math.min(nstarts, 1024, math.floor(span / run)))
  local gap = nstarts > 1 and (span - run) / (nstarts - 1) or 0
  for j = 0, nstarts - 1 do starts_buffer[j] = math.floor(j * gap) end
  return nstarts
end

-- Adds the runs of one window: nstarts runs of run bytes spread over span
-- bytes from pos (pos - origin bytes into the region), compared with the
-- bytes up to kmax further on.
function Profile:add_window(reader, pos, span, nstarts, run, origin)
  local p, got = reader:window(pos, span + run + self.kmax)
  if got < run + 1 then return end
  span = math.min(span, got - run)
  nstarts = spread(span, nstarts, run)
  native.rawscan_lag_profile(p, got, starts_buffer, nstarts, run, self.kmax, self.sums, self.counts)
  self:count_bytes(p, math.min(got, span + run), pos - origin)
end

-- Measures the listed lags again from a window with more runs: the
-- refined values replace the first measure of those lags.
function Profile:refine_window(reader, pos, span, nstarts, run, lags, n, refined)
  local p, got = reader:window(pos, span + run + self.kmax)
  if got < run + 1 then return end
  span = math.min(span, got - run)
  nstarts = spread(span, nstarts, run)
  native.rawscan_lag_list(p, got, starts_buffer, nstarts, run, lags, n, refined.sums, refined.counts)
end

-- Strides and scores found by the native scans, at most one a lag.
local found_strides = ffi.new("int[?]", A.MAX_STRIDE + 1)
local found_scores = ffi.new("double[?]", A.MAX_STRIDE + 1)

-- The lags worth measuring closely: the first few (pixel neighbours) and
-- the deepest dips with the lags around them.
local CLOSE = 128
function Profile:close_lags()
  local enough = 0.25 * self.counts[A.MIN_STRIDE]
  -- Dips between pixels, not between the channels of one.
  local B = bytes_per_pixel((self:depth()))
  local dips = native.rawscan_deepest_dips(self.sums, self.counts, self.kmax, A.MIN_STRIDE, B, enough, CLOSE,
                                           found_strides)
  local list, n = {}, 0
  for k = 1, math.min(40, self.kmax) do n = n + 1; list[n] = k end
  -- The dips come in lag order: each adds the lags around it not yet listed.
  for i = 0, dips - 1 do
    for k = math.max(n > 0 and list[n] + 1 or 1, found_strides[i] - 4), math.min(self.kmax, found_strides[i] + 4) do
      n = n + 1; list[n] = k
    end
  end
  return list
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
  if not (here and before and after) or here >= math.min(before, after) then return 0 end
  return 1 - here / (math.min(before, after) + 0.5)
end

-- The mean dip of D at the first multiples of a pixel size: bytes one,
-- two, ... pixels apart are the same channel.
local function periodic_dip(profile, period)
  local total, n = 0, 0
  for m = 1, 8 do
    if period * m + 1 <= profile.kmax then total, n = total + dip(profile, period * m), n + 1 end
  end
  return n > 0 and total / n or 0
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

-- A grey (or nearly grey) picture stored as colour changes little from red
-- to green and green to blue, and most between pixels: two neighbouring
-- phases of the period nearly still. One byte a pixel changes at every
-- phase alike.
local function grey_pixels(steps)
  local total, period = 0, #steps
  for f = 1, period do total = total + steps[f] end
  if total < 200 then return 0 end
  local quiet = math.huge
  for f = 1, period do quiet = math.min(quiet, steps[f] + steps[f % period + 1]) end
  local evidence = 1 - (quiet / total) / (2 / period)
  return evidence > 0.6 and evidence or 0
end

-- Evidence for each pixel size: bytes per pixel 4, 3 or 1, and within 1 the
-- packed depths. Gives the depth the bytes look most like and the evidence.
function Profile:depth()
  local e = {}
  -- The same channel of the next pixels is closer than the other channels.
  e[32] = math.max(dip(self, 4), periodic_dip(self, 4), grey_pixels(self.steps4))
  e[24] = math.max(dip(self, 3), periodic_dip(self, 3), grey_pixels(self.steps3))
  -- Packed depths: fields of the true size are pixels, and neighbouring
  -- pixels within a byte are at least as alike as pixels a byte apart;
  -- fields smaller than a pixel are unrelated bits of one value.
  for _, b in ipairs({ 4, 2, 1 }) do
    e[b] = self.across[b] > 0 and self.within[b] / self.across[b] or math.huge
  end
  local likely
  if e[32] > 0.15 and e[32] >= e[24] then likely = 32
  elseif e[24] > 0.15 then likely = 24
  elseif e[4] > 1.5 then likely = 8
  elseif e[2] > 1.5 then likely = 4
  elseif e[1] > 1.5 then likely = 2
  else likely = 1 end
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

-- The unrelated level: the mean difference of two bytes drawn apart from
-- the bytes seen. Sparse pictures (mostly one value) have a low one.
function Profile:unrelated()
  return unrelated_difference(self.histogram, self.seen)
end

-- Candidate layouts, best first: { bpp, width, stride, score }, from the
-- KEPT best strides. allowed maps the depths to consider; threshold is the
-- weakest score kept.
local KEPT = 64
function Profile:rank(allowed, threshold)
  local level = self:unrelated()
  if level < 0.02 then return {}, level end
  local likely, evidence = self:depth()
  local pixel = bytes_per_pixel(likely)
  -- Lags seen by few runs (near the end of a region) are too uncertain.
  -- The native scan also ranks a stride's multiples below it.
  local enough = 0.25 * self.counts[A.MIN_STRIDE]
  local n = native.rawscan_row_scores(self.sums, self.counts, self.kmax, A.MIN_STRIDE, pixel, enough, level,
                                      threshold or A.THRESHOLD, KEPT, found_strides, found_scores)
  local kept = {}
  for i = 0, n - 1 do kept[i + 1] = { found_strides[i], found_scores[i] } end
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

-- Measures the places ({ pos, span, nstarts }) with runs of run bytes, the
-- region starting at origin: every lag on an eighth of the runs, then the
-- first lags and the deepest dips on all of them.
local COARSE = 4
function Profile:measure(reader, places, run, origin)
  for _, place in ipairs(places) do
    self:add_window(reader, place[1], place[2], math.max(2, math.floor(place[3] / COARSE)), run, origin)
  end
  local lags = self:close_lags()
  local n = #lags
  local list = ffi.new("int[?]", n)
  for i = 1, n do list[i - 1] = lags[i] end
  local refined = { sums = ffi.new("double[?]", n), counts = ffi.new("double[?]", n) }
  for _, place in ipairs(places) do
    self:refine_window(reader, place[1], place[2], place[3], run, list, n, refined)
  end
  for i = 0, n - 1 do
    if refined.counts[i] > 0 then self.sums[list[i]], self.counts[list[i]] = refined.sums[i], refined.counts[i] end
  end
  return self
end

-- A profile of the region [first, last): up to `windows` windows spread over
-- it, each of span bytes sampled by nstarts runs.
-- Up to `windows` windows of span bytes spread over [first, last), each
-- sampled by nstarts runs: { pos, span, nstarts } each; a small region is
-- one window compared byte for byte.
local function places_of(first, last, kmax, run, span, windows, nstarts)
  local length = last - first
  local room = length - kmax - run
  if room <= span * windows then
    local whole = math.max(run, length - run)
    return { { first, whole, math.floor(whole / run) } }
  end
  local places = {}
  local gap = (room - span) / (windows - 1)
  for w = 0, windows - 1 do places[#places + 1] = { first + math.floor(w * gap), span, nstarts } end
  return places
end

function A.region_profile(reader, first, last, options)
  local kmax = math.min(options.max_stride or A.MAX_STRIDE, math.floor((last - first) / 2))
  if kmax < A.MIN_STRIDE + 4 then return nil end
  local profile = A.profile(kmax, options.scratch)
  local run = options.run or 64
  local places = places_of(first, last, kmax, run, options.span or 8192, options.windows or 16, options.nstarts or 64)
  profile:measure(reader, places, run, first)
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
-- Content inside a picture changes that mean too, so for a start, of the
-- large changes the first is taken; for an end, the largest, as what
-- follows may be another picture.
local function change_point(reader, low, high, S, rising)
  local from = low - S
  local len = high - low + 2 * S
  local p, got = reader:window(from, len + S)
  if got < len + S then return nil end
  -- Native: a pass over every byte of a few rows.
  local peak = native.rawscan_change_point(p, len, S, rising and 1 or 0)
  if peak < 0 then return nil end
  return from + peak
end

-- Whether the rows from x repeat at S: they differ from the next row far
-- less than from the bytes about a third of a row further on (a whole
-- number of pixels at every depth), which measures the picture's own
-- contrast there. Bytes as different as unrelated ones (level) do not
-- repeat; rows too smooth to tell, or between the two, give nil.
local SMOOTH = 4
local function repeats(reader, x, S, level)
  local d = row_difference(reader, x, S, S)
  if d > 0.5 * level then return false end
  local other = row_difference(reader, x, S + 12 * math.max(1, math.floor(S / 36 + 0.5)), S)
  if other < SMOOTH then return nil end
  if d < 0.6 * other then return true end
  -- A few stars on a dark sky differ from row to row, but not like noise.
  if d > 0.85 * other and d > 0.2 * level then return false end
end

-- Walks from the rows at x by step (S or -S) while rows repeat. Up to
-- TOLERATED rows that do not (a hard edge across the picture) are passed
-- when three repeating rows follow them; rows that tell nothing are passed
-- too, and count as reached (a smooth or transparent border) while no row
-- has failed. Gives the last repeating rows and the last rows reached.
local TOLERATED = 2
local function walk(reader, x, S, level, step, floor, ceiling)
  local found, reach, misses, streak, y = x, x, 0, 0, x
  while true do
    y = y + step
    if y < floor or y + 3 * S > ceiling then break end
    local r = repeats(reader, y, S, level)
    if r == nil then
      if misses == 0 then reach = y end
    elseif r then
      streak = streak + 1
      if misses == 0 or streak >= 3 then found, reach, misses = y, y, 0 end
    else
      misses, streak = misses + 1, 0
      if misses > TOLERATED then break end
    end
  end
  return found, reach
end

-- The segment of stride S holding the position x: its first and last byte
-- within [floor, ceiling), and how many bytes of rows surely repeat. The
-- walk ends a row or less from each edge; there the edge is where the bytes
-- stop repeating at S.
local function extent(reader, x, S, level, floor, ceiling)
  local top, reach_top = walk(reader, x, S, level, -S, floor, ceiling)
  local bottom, reach_bottom = walk(reader, x, S, level, S, floor, ceiling)
  local first = reach_top
  if reach_top - S >= floor then
    -- Rows of a picture's outline may fail just under a transparent border.
    first = change_point(reader, math.max(floor + S, reach_top - (TOLERATED + 3) * S), x + S, S, false) or reach_top
  end
  local last = math.min(ceiling, reach_bottom + 2 * S)
  if reach_bottom + 3 * S <= ceiling then
    local rise = change_point(reader, bottom, math.min(reach_bottom + 3 * S, ceiling - 2 * S), S, true)
    if rise then last = math.min(ceiling, rise + S) end
  end
  return math.max(floor, first), last, bottom - top + S
end

-- The first position in [from, to) where two rows in a row repeat at stride S.
local function first_rows(reader, from, to, S, level)
  local step = math.max(1, math.floor(S / 2))
  for x = from, to - 1, step do
    if repeats(reader, x, S, level) and repeats(reader, x + S, S, level) then return x end
  end
end

-- Of the candidate strides, the one whose rows repeat over the most bytes
-- in the first picture they find: a stride found by chance stops after a
-- few rows, the picture's holds to its end (its multiples hold as far, but
-- rank below it). Pictures further on wait for the next search.
local function widest(reader, candidates, from, to, floor, ceiling)
  local found = {}
  for _, c in ipairs(candidates) do
    local x = first_rows(reader, from, to, c.stride, c.level)
    if x then
      local a, z, sure = extent(reader, x, c.stride, c.level, floor, ceiling)
      if sure >= A.MIN_ROWS * c.stride then
        found[#found + 1] = { first = a, last = z, stride = c.stride, level = c.level, sure = sure, x = x }
      end
    end
  end
  local earliest
  for _, f in ipairs(found) do
    if not earliest or f.last < earliest.first or (f.first < earliest.first and f.last <= earliest.last) then
      earliest = f
    end
  end
  local best
  for _, f in ipairs(found) do
    if f.first < earliest.last and f.last > earliest.first and (not best or f.sure > 1.1 * best.sure) then best = f end
  end
  return best
end

-- The layouts of the bytes [a, z), best first.
local function layouts_of(reader, a, z, allowed, scratch)
  local profile = A.region_profile(reader, a, z, { scratch = scratch })
  return profile and profile:rank(allowed) or {}
end

-- Where a picture of 32 bpp starts, rows alone tell to a few bytes: the
-- fourth byte (alpha, or filler) is the one most often 0 or 255, so the
-- start moves to put it last. Gives the start moved forward by 0 to 3.
local function align_pixels(reader, first, last)
  local p, got = reader:window(first, math.min(last - first, 65536))
  return first + (native.rawscan_extreme_phase(p, got) + 1) % 4
end

-- The walk starts where rows surely repeat; rows above it that still
-- continue into the next one (flat or transparent top rows) belong to the
-- picture too, also across up to TOLERATED rows of a hard edge (a flat top
-- row over an icon's outline). A row continues when it differs from the
-- next less than unrelated bytes do, as in the walk. Gives the start moved
-- up by whole rows, never above floor.
local function continued_start(reader, first, S, level, floor)
  local up = 1
  while up <= TOLERATED + 1 and first - up * S >= floor do
    if row_difference(reader, first - up * S, S, S) <= 0.5 * level then
      first, up = first - up * S, 1
    else
      up = up + 1
    end
  end
  return first
end

local BEFORE = 1024

-- Walks the region [first, last) and calls found(segment) for each stretch
-- of row structure: { first, last, layout = the best layout, layouts }.
function A.segments(reader, first, last, allowed, found)
  local probe_span = 8192
  local recent = {}  -- strides of the latest segments, tried first
  local pos, floor = first, first
  -- Every profile below is done with before the next is made.
  local scratch = {}
  local function probe(at, kmax, span)
    local profile = A.profile(kmax, scratch)
    if kmax <= 2048 then
      profile:add_window(reader, at, span, 64, 64, first)
      return profile
    end
    return profile:measure(reader, { { at, span, 64 } }, 64, first)
  end
  -- The strides of a probe's best layouts. A probe may straddle a picture's
  -- edge, so weaker dips are tried too: the walk along the rows confirms
  -- them or not.
  local function candidates_of(profile)
    local layouts, level = profile:rank(allowed, A.THRESHOLD / 2)
    local list, seen = {}, {}
    for _, l in ipairs(layouts) do
      if not seen[l.stride] then
        seen[l.stride] = true
        list[#list + 1] = { stride = l.stride, level = level }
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
      local profile = probe(pos, math.min(2048, room), span)
      if profile:looks_like_pixels() then
        segment = widest(reader, candidates_of(profile), pos, pos + span, floor, last)
        -- Rows wider than the first probe looks, or short rows found by
        -- chance at a picture's top: a probe of every stride from the rows
        -- found decides. A segment longer than the probe is put right, if
        -- need be, by the ranking of its extent below, which costs less.
        if room > 2048 and (not segment or segment.last - segment.first < span) then
          local at = segment and segment.x or pos
          local wide = widest(reader, candidates_of(probe(at, math.min(A.MAX_STRIDE, math.floor((last - at) / 2)),
                                                          math.min(span, last - at))),
                              at, at + span, floor, last)
          -- The same picture seen better, not a later one.
          if wide and (not segment or (wide.sure > 1.1 * segment.sure and wide.first < segment.last
                                       and wide.last > segment.first)) then
            segment = wide
          end
        end
      end
    end
    local layouts = segment and layouts_of(reader, segment.first, segment.last, allowed, scratch)
    if layouts and layouts[1] and layouts[1].stride ~= segment.stride then
      -- In a smooth picture rows repeat at many strides near its top; the
      -- whole segment, edges and all, tells the true one.
      local S = layouts[1].stride
      local x = first_rows(reader, segment.first, segment.last, S, segment.level)
      if x then
        local a, z, sure = extent(reader, x, S, segment.level, floor, last)
        if sure >= 0.5 * segment.sure then segment.first, segment.last, segment.stride = a, z, S end
      end
    end
    if layouts and layouts[1] then
      -- The layout is the best one at the stride the rows were walked at:
      -- a sample of rows may rank a stride the walk did not confirm first.
      local layout = layouts[1]
      for _, l in ipairs(layouts) do
        if l.stride == segment.stride then layout = l; break end
      end
      segment.layout, segment.layouts = layout, layouts
      segment.first = continued_start(reader, segment.first, segment.stride, segment.level, floor)
      if layout.bpp == 32 then segment.first = align_pixels(reader, segment.first, segment.last) end
      -- A probe sees the strongest picture of its window; a smaller one
      -- before it gets a search of its own.
      if segment.first - pos >= BEFORE then A.segments(reader, pos, segment.first, allowed, found) end
      found(segment)
      for i = #recent, 1, -1 do if recent[i].stride == segment.stride then table.remove(recent, i) end end
      table.insert(recent, 1, { stride = segment.stride, level = segment.level })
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
