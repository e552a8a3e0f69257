-- SPDX-License-Identifier: MIT
-- The layouts of a region, ranked by one measure: what its bytes cost to
-- code under each candidate layout (host/rawscan/code_lengths.cc). The cheapest
-- is first; a layout's score is its saving against the bytes' own order-0
-- code. The candidates come from where each depth's samples repeat (the dips
-- of their lag profiles), with their neighbours, multiples and fractions,
-- padded rows and runs of equal frames; no rule reorders them.

local ffi = require "ffi"
local native = require "rawscan_native"

local M = {}

M.MAX_STRIDE = 32768      -- widest row looked for, in bytes: 8192 pixels at 32 bpp
local CONTEXT = M.MAX_STRIDE + 64
local WINDOWS = 16        -- sample windows spread over the region
local WIDE = 16384        -- bytes a window, where the candidates are weighed
local NARROW = 2048       -- bytes a window, where every candidate is first weighed
local FINALISTS = 80      -- candidates weighed on the wide windows
local REFINED = 24        -- cheapest candidates whose near misses are weighed too
local DIPS = 20           -- dips taken from each lag profile
local AUTOCORRELATED = 32768 -- samples a window whose autocorrelation is taken
local PEAKS = 12          -- autocorrelation peaks taken by height and by sharpness
local RUN = 64            -- bytes a run of the lag profiles
local PACKED_SPAN = 8192  -- bytes of a window unpacked for the packed depths' profiles
local LEAST_SAVING = 0.02 -- a layout saving less than this is no structure
-- Bits a padded row pays for its padding: a picture's own flat last columns
-- code as cheaply as padding as they do as pixels, and the layout without
-- the padding is the simpler one.
local PADDING_BITS = 2
-- Bits a byte each byte of a pixel after its first pays: wider pixels have
-- more models to choose from, and read the same bytes as narrower ones can.
local WIDER_PIXEL_BITS = 0.002

-- The depth hypotheses: bytes a pixel for the lag profiles, and the fields of a candidate.
local WORDS = { rgb565 = 0, rgb555 = 1, grey16 = 2 }
local HYPOTHESES = {}
for _, bpp in ipairs({ 1, 2, 4 }) do
  HYPOTHESES[#HYPOTHESES + 1] = { bpp = bpp }
  HYPOTHESES[#HYPOTHESES + 1] = { bpp = bpp, msb_first = true }
end
HYPOTHESES[#HYPOTHESES + 1] = { bpp = 8 }
for _, format in ipairs({ "rgb565", "rgb555", "grey16" }) do
  HYPOTHESES[#HYPOTHESES + 1] = { bpp = 16, format = format }
  HYPOTHESES[#HYPOTHESES + 1] = { bpp = 16, format = format, big_endian = true }
end
HYPOTHESES[#HYPOTHESES + 1] = { bpp = 24 }
HYPOTHESES[#HYPOTHESES + 1] = { bpp = 32 }

-- The sample: windows spread over the region at whole bytes, each copied
-- with the bytes around it that its pixels' neighbours need.
local function spread(n, count, len)
  if n <= count * len then return { { 0, n } } end
  local places = {}
  for j = 0, count - 1 do places[#places + 1] = { math.floor(j * (n - len) / (count - 1)), len } end
  return places
end

local function read_windows(reader, first, last, places, context)
  local n = last - first
  local total = 0
  for _, w in ipairs(places) do
    w.before = math.min(w[1], context)
    w.after = math.min(n - w[1] - w[2], context)
    total = total + w.before + w[2] + w.after
  end
  local store = ffi.new("uint8_t[?]", math.max(total, 1))
  local windows = ffi.new("struct rawscan_window[?]", #places)
  local at = 0
  for i, w in ipairs(places) do
    local from, size = first + w[1] - w.before, w.before + w[2] + w.after
    local got = 0
    while got < size do
      local p, have = reader:window(from + got, size - got)
      if not p or have == 0 then break end
      ffi.copy(store + at + got, p, have)
      got = got + have
    end
    local win = windows[i - 1]
    win.bytes, win.echo = store + at + w.before, nil
    -- (a short read codes the bytes there are)
    win.pos, win.len = w[1], math.max(0, math.min(w[2], got - w.before))
    win.before, win.after = math.min(w.before, got), math.max(0, got - w.before - w[2])
    w.data, w.got = store + at, got
    at = at + size
  end
  local length = 0
  for i = 0, #places - 1 do length = length + windows[i].len end
  local per_byte = length > 0 and native.rawscan_order0_bits(windows, #places) / length or 0
  return { windows = windows, count = #places, places = places, store = store, length = length, per_byte = per_byte }
end

-- Lag profiles: the mean difference of a sample and the one k further on.
local function profile(data, got, kmax)
  if got < 2 * RUN then return nil end
  kmax = math.min(kmax, got - RUN - 1)
  if kmax < 2 then return nil end
  local sums, counts = ffi.new("double[?]", kmax + 1), ffi.new("double[?]", kmax + 1)
  local starts = ffi.new("int[64]")
  local span = got - RUN - 1
  local nstarts = math.min(64, math.floor(span / RUN) + 1)
  for j = 0, nstarts - 1 do starts[j] = math.floor(j * (span - RUN) / math.max(1, nstarts - 1)) end
  native.rawscan_lag_profile(data, got, starts, nstarts, RUN, kmax, sums, counts)
  return sums, counts, kmax
end

-- A window's samples from its start on: its bytes, or a packed depth's
-- pixels unpacked one a byte.
local function samples_of(w, unpack_bpp, msb_first)
  local data, got = w.data + w.before, w.got - w.before
  if not unpack_bpp then return data, got end
  local bytes = math.min(got, PACKED_SPAN)
  local pixels = ffi.new("uint8_t[?]", bytes * 8 / unpack_bpp)
  native.rawscan_unpack(data, bytes, unpack_bpp, msb_first and 1 or 0, pixels)
  return pixels, bytes * 8 / unpack_bpp
end

-- The dips of the profiles of every window added up, for pixels of B samples.
local function dips_of(sample, kmax, B, unpack_bpp, msb_first)
  local total_sums, total_counts, top
  for _, w in ipairs(sample.places) do
    local data, got = samples_of(w, unpack_bpp, msb_first)
    local sums, counts, k = profile(data, got, kmax)
    if sums then
      if not total_sums then
        top = k
        total_sums, total_counts = ffi.new("double[?]", kmax + 1), ffi.new("double[?]", kmax + 1)
      end
      top = math.max(top, k)
      for i = 1, k do
        total_sums[i] = total_sums[i] + sums[i]
        total_counts[i] = total_counts[i] + counts[i]
      end
    end
  end
  if not total_sums then return {} end
  local lags, scores = ffi.new("int[?]", DIPS), ffi.new("double[?]", DIPS)
  local level = 0
  for k = math.max(1, math.floor(top / 2)), top do level = math.max(level, total_counts[k] > 0 and total_sums[k] / total_counts[k] or 0) end
  if level <= 0 then return {} end
  local found = native.rawscan_row_scores(total_sums, total_counts, top, math.max(2, B), B, total_counts[1] / 8,
                                          level, 0, DIPS, lags, scores)
  local list = {}
  for i = 0, found - 1 do list[#list + 1] = lags[i] end
  return list
end

-- The lags where the windows' samples repeat: the local maxima of their
-- autocorrelation, the highest and the sharpest against the lags a pixel
-- (B samples) to either side. Packed samples are unpacked, one a pixel, in
-- every `every`-th window.
local function peaks_of(sample, kmax, B, unpack_bpp, msb_first, every)
  local sums, counts = ffi.new("double[?]", kmax + 2), ffi.new("double[?]", kmax + 2)
  local top = 0
  for i, w in ipairs(sample.places) do
    if (i - 1) % (every or 1) == 0 then
      local data, got = samples_of(w, unpack_bpp, msb_first)
      got = math.min(got, AUTOCORRELATED)
      local k = math.min(kmax, math.floor(got / 2))
      if k >= 4 then
        native.rawscan_autocorrelation(data, got, k, sums, counts)
        top = math.max(top, k)
      end
    end
  end
  if top < 4 or sums[0] <= 0 then return {} end
  local r = {}
  for k = 0, top do r[k] = counts[k] > 0 and sums[k] / counts[k] or 0 end
  local maxima = {}
  for k = 2, top - 1 do
    if r[k] > r[k - 1] and r[k] >= r[k + 1] then
      local side = (r[math.max(0, k - B)] + r[math.min(top, k + B)]) / 2
      maxima[#maxima + 1] = { k = k, high = r[k], sharp = r[k] - side }
    end
  end
  local out, seen = {}, {}
  for _, by in ipairs({ "high", "sharp" }) do
    table.sort(maxima, function(a, b) return a[by] > b[by] end)
    for j = 1, math.min(PEAKS, #maxima) do
      local k = maxima[j].k
      if not seen[k] then seen[k] = true; out[#out + 1] = k end
    end
  end
  return out
end

local function key_of(c)
  return string.format("%d/%s/%s/%s/%d/%d/%d", c.bpp, tostring(c.msb_first), c.format or "", tostring(c.big_endian),
                       c.width, c.stride_bits, c.frame_bytes or 0)
end

-- A candidate of hypothesis h: width pixels a row, rows stride_bits apart.
local function add(list, seen, h, width, stride_bits, n)
  if width < 4 or width * h.bpp < 8 or stride_bits < width * h.bpp or stride_bits > M.MAX_STRIDE * 8 then return end
  -- Rows of whole wide pixels under 2 pixels, or a single row, tell nothing.
  if stride_bits * 2 > n * 8 then return end
  local c = { bpp = h.bpp, msb_first = h.msb_first, format = h.format, big_endian = h.big_endian,
              width = width, stride_bits = stride_bits }
  local key = key_of(c)
  if seen[key] then return end
  seen[key] = true
  list[#list + 1] = c
end

-- A width's rows as stored: run on across bytes, or padded to 1, 2 or 4
-- bytes, or to a pitch of 8 to 64 pixels.
local function add_width(list, seen, h, width, n)
  local bits = width * h.bpp
  add(list, seen, h, width, bits, n)
  for _, to in ipairs({ 8, 16, 32 }) do add(list, seen, h, width, math.ceil(bits / to) * to, n) end
  for _, pixels in ipairs({ 8, 16, 32, 64 }) do
    local pitch = math.ceil(width / pixels) * pixels * h.bpp
    if pitch % 8 == 0 then add(list, seen, h, width, pitch, n) end
  end
end

-- The candidates of a hypothesis from its lags: each width, its multiples
-- and its fractions down to a quarter, rows run on across bytes; a lag
-- between whole pixels is a padded row of the pixels it holds.
local function candidates_of(h, lags, pixel_lags, n, list, seen)
  local B = h.bpp / 8
  local widths = {}
  for _, k in ipairs(pixel_lags or {}) do widths[#widths + 1] = k end
  for _, k in ipairs(lags) do
    local w = math.floor(k / B)
    if w * B == k then widths[#widths + 1] = w
    elseif h.bpp >= 8 then add(list, seen, h, w, k * 8, n) end
  end
  for _, w in ipairs(widths) do
    for m = 1, 4 do add(list, seen, h, w * m, w * m * h.bpp, n) end
    for q = 2, 4 do
      if w % q == 0 then add(list, seen, h, w / q, w / q * h.bpp, n) end
    end
  end
end

-- The near misses of the cheapest candidates: widths up to 2 pixels aside,
-- each run on or padded.
local function near_misses(cheapest, n, seen)
  local list = {}
  for _, l in ipairs(cheapest) do
    local h = { bpp = l.bpp, msb_first = l.msb_first, format = l.format, big_endian = l.big_endian }
    for d = -2, 2 do add_width(list, seen, h, l.width + d, n) end
  end
  return list
end

-- Native records of candidates.
local function records(list)
  local c = ffi.new("struct rawscan_candidate[?]", math.max(#list, 1))
  for i, l in ipairs(list) do
    local r = c[i - 1]
    r.bpp, r.msb_first, r.word, r.big_endian = l.bpp, l.msb_first and 1 or 0, WORDS[l.format] or 0, l.big_endian and 1 or 0
    r.width, r.stride_bits, r.frame_bytes = l.width, l.stride_bits, l.frame_bytes or 0
  end
  return c
end

-- Each candidate's cost in bits a byte over the sample's windows: the same
-- bytes for every candidate, those it cannot predict (its first row) at
-- the bytes' own order-0 cost.
local function weigh(list, sample)
  if #list == 0 then return end
  local bits, bytes = ffi.new("double[?]", #list), ffi.new("double[?]", #list)
  native.rawscan_code_lengths(sample.windows, sample.count, records(list), #list, bits, bytes)
  for i, l in ipairs(list) do
    local unpredicted = math.max(0, sample.length - bytes[i - 1])
    local padding = l.stride_bits ~= l.width * l.bpp and PADDING_BITS * bytes[i - 1] * 8 / l.stride_bits or 0
    l.cost = (bits[i - 1] >= 0 and bytes[i - 1] > 0)
             and (bits[i - 1] + padding + unpredicted * sample.per_byte) / math.max(sample.length, bytes[i - 1])
                 + WIDER_PIXEL_BITS * (math.ceil(l.bpp / 8) - 1)
             or math.huge
  end
end

local function cheapest_first(list)
  for i, l in ipairs(list) do l.order = l.order or i end
  table.sort(list, function(a, b)
    if a.cost ~= b.cost then return a.cost < b.cost end
    return a.order < b.order
  end)
end

-- The length of one of K equal frames the region may be (its bytes a K-th
-- of its length apart equal at spread places, not all one value), the most
-- K up to 16; nil where there are none.
local function frame_length(reader, first, n)
  for K = 16, 2, -1 do
    local F = n / K
    if F == math.floor(F) and F >= 64 then
      local equal, varied = 0, false
      local places = spread(n - F, WINDOWS, 64)
      for _, pl in ipairs(places) do
        local a, ga = reader:window(first + pl[1], 64)
        local at = ffi.string(a, ga)
        local b, gb = reader:window(first + pl[1] + F, 64)
        local there = ffi.string(b, gb)
        if at == there then equal = equal + 1 end
        if at ~= at:sub(1, 1):rep(#at) then varied = true end
      end
      if equal == #places and varied then return F end
    end
  end
end

-- Each candidate whose rows divide a frame of F bytes, as a run of frames.
local function as_frames(list, F)
  local frames = {}
  for _, l in ipairs(list) do
    if (F * 8) % l.stride_bits == 0 and F * 8 > l.stride_bits then
      local f = {}
      for k, v in pairs(l) do f[k] = v end
      f.frame_bytes, f.order, f.cost = F, nil, nil
      frames[#frames + 1] = f
    end
  end
  return frames
end

-- Gives each window of the sample the bytes a frame of F before it.
local function echo(reader, first, sample, F)
  sample.echoes = {}
  for i = 0, sample.count - 1 do
    local w = sample.windows[i]
    if w.pos >= F then
      local p, got = reader:window(first + w.pos - F, w.len + w.after)
      local copy = ffi.new("uint8_t[?]", got)
      ffi.copy(copy, p, got)
      sample.echoes[#sample.echoes + 1] = copy  -- (kept as long as the windows are read)
      w.echo = copy
    end
  end
end

local function options_of(l)
  local stride = l.stride_bits / 8
  return {
    bpp = l.bpp, width = l.width, stride = stride, padded = l.stride_bits ~= l.width * l.bpp or nil,
    msb_first = l.msb_first, format = l.format, big_endian = l.big_endian,
    frame_rows = l.frame_bytes and l.frame_bytes * 8 / l.stride_bits or nil,
    frames = l.frame_bytes and nil,
  }
end

-- The layouts of the bytes [first, last), cheapest first: { bpp, width,
-- stride (bytes, a fraction for packed rows), score, padded, msb_first,
-- format, big_endian, frame_rows, frames }.
function M.of_region(reader, first, last, allowed)
  local n = last - first
  if n < 16 then return {} end
  local wide = read_windows(reader, first, last, spread(n, WINDOWS, WIDE), CONTEXT)
  local list, seen = {}, {}
  local byte_dips = {}
  for _, h in ipairs(HYPOTHESES) do
    if allowed[h.bpp] then
      local B = math.max(1, h.bpp / 8)
      local pixel_lags
      if h.bpp < 8 then
        pixel_lags = dips_of(wide, M.MAX_STRIDE, 1, h.bpp, h.msb_first)
        for _, k in ipairs(peaks_of(wide, M.MAX_STRIDE, 1, h.bpp, h.msb_first, 4)) do pixel_lags[#pixel_lags + 1] = k end
      end
      if not byte_dips[B] then
        byte_dips[B] = dips_of(wide, M.MAX_STRIDE, B)
        for _, k in ipairs(peaks_of(wide, M.MAX_STRIDE, B)) do byte_dips[B][#byte_dips[B] + 1] = k end
      end
      candidates_of(h, h.bpp < 8 and {} or byte_dips[B], pixel_lags, n, list, seen)
    end
  end
  if #list == 0 then return {} end
  local narrow = read_windows(reader, first, last, spread(n, WINDOWS, NARROW), CONTEXT)
  local F = frame_length(reader, first, n)
  if F then
    for _, f in ipairs(as_frames(list, F)) do list[#list + 1] = f end
    echo(reader, first, narrow, F)
    echo(reader, first, wide, F)
  end
  weigh(list, narrow)
  cheapest_first(list)
  local cheapest = {}
  for i = 1, math.min(REFINED, #list) do cheapest[i] = list[i] end
  local near = near_misses(cheapest, n, seen)
  if F then
    for _, f in ipairs(as_frames(near, F)) do near[#near + 1] = f end
  end
  weigh(near, narrow)
  for _, l in ipairs(near) do list[#list + 1] = l end
  cheapest_first(list)
  local finalists = {}
  for i = 1, math.min(FINALISTS, #list) do finalists[i] = list[i] end
  weigh(finalists, wide)
  cheapest_first(finalists)
  local per_byte = wide.per_byte
  local out = {}
  for _, l in ipairs(finalists) do
    local score = per_byte > 0 and 1 - l.cost / per_byte or 0
    if score >= LEAST_SAVING then
      local o = options_of(l)
      o.score, o.cost = score, l.cost
      if l.frame_bytes then o.frames = math.floor(n / l.frame_bytes) end
      out[#out + 1] = o
    end
  end
  return out
end

return M
