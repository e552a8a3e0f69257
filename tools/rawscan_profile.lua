-- SPDX-License-Identifier: MIT
-- The lag profile of a region: how well its bytes repeat k bytes further on.
--
-- A picture's rows resemble the rows below them: the mean absolute difference
-- between a byte and the byte one stride S later is small at the true stride
-- and large at unrelated distances. D(k), that mean at lag k, is the "lag
-- profile"; its sharp dips are the candidate strides. A profile also keeps
-- the byte statistics the depth is told from (rawscan_depth.lua).

local ffi = require "ffi"
local native = require "rawscan_native"
local depth = require "rawscan_depth"

local P = {}

P.MAX_STRIDE = 32768       -- widest row looked for: 8192 pixels at 32 bpp
P.MIN_STRIDE = 8           -- narrower rows are indistinguishable from pixel neighbours

local Profile = {}
Profile.__index = Profile

-- A search that makes profile after profile, each done with before the
-- next, passes the same scratch table: its sums and counts are then cleared
-- and reused rather than allocated afresh (large arrays are mapped from the
-- system and faulted in every time).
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

-- An empty profile of lags up to kmax.
function P.new(kmax, scratch)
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
    -- the windows measured, for the passes that look at the bytes again
    places = {}, origin = 0,
  }, Profile)
end

-- D(k): the mean absolute difference at lag k, nil where nothing was compared.
function Profile:lag(k)
  local n = self.counts[k]
  return n > 0 and self.sums[k] / n or nil
end

-- The unrelated level: the mean difference of two bytes drawn apart from
-- the bytes seen. Sparse pictures (mostly one value) have a low one.
function Profile:unrelated()
  return depth.unrelated_difference(self.histogram, self.seen)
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
  self.places[#self.places + 1] = { pos, math.min(got, span + run) }
  self.reader, self.origin = reader, origin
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

-- Strides found by the native scans, at most one a lag.
local found_strides = ffi.new("int[?]", P.MAX_STRIDE + 1)

-- The lags worth measuring closely: the first few (pixel neighbours) and
-- the deepest dips with the lags around them.
local CLOSE = 128
function Profile:close_lags()
  local enough = 0.25 * self.counts[P.MIN_STRIDE]
  -- Dips between pixels, not between the channels of one.
  local B = depth.bytes_per_pixel((depth.likely(self)))
  local dips = native.rawscan_deepest_dips(self.sums, self.counts, self.kmax, P.MIN_STRIDE, B, enough, CLOSE,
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

-- Measures the given lags again on every run of the places.
function Profile:remeasure(places, run, lags)
  local n = #lags
  if n == 0 then return end
  local list = ffi.new("int[?]", n)
  for i = 1, n do list[i - 1] = lags[i] end
  local refined = { sums = ffi.new("double[?]", n), counts = ffi.new("double[?]", n) }
  for _, place in ipairs(places) do
    self:refine_window(self.reader, place[1], place[2], place[3], run, list, n, refined)
  end
  for i = 0, n - 1 do
    if refined.counts[i] > 0 then self.sums[list[i]], self.counts[list[i]] = refined.sums[i], refined.counts[i] end
  end
end

-- Measures the places ({ pos, span, nstarts }) with runs of run bytes, the
-- region starting at origin: every lag on a quarter of the runs, then the
-- first lags and the deepest dips on all of them.
local COARSE = 4
function Profile:measure(reader, places, run, origin)
  self.reader, self.origin = reader, origin
  for _, place in ipairs(places) do
    self:add_window(reader, place[1], place[2], math.max(2, math.floor(place[3] / COARSE)), run, origin)
  end
  self.run, self.sampled = run, places
  self:remeasure(places, run, self:close_lags())
  return self
end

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

-- A profile of the region [first, last): up to 16 windows of 8 KB spread
-- over it, each sampled by 64 runs of 64 bytes (options: windows, span,
-- nstarts, run, max_stride, scratch).
function P.region(reader, first, last, options)
  local kmax = math.min(options.max_stride or P.MAX_STRIDE, math.floor((last - first) / 2))
  if kmax < P.MIN_STRIDE + 4 then return nil end
  local profile = P.new(kmax, options.scratch)
  local run = options.run or 64
  local places = places_of(first, last, kmax, run, options.span or 8192, options.windows or 16, options.nstarts or 64)
  profile:measure(reader, places, run, first)
  profile.first, profile.last = first, last
  return profile
end

return P
