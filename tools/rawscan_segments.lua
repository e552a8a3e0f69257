-- SPDX-License-Identifier: MIT
-- Segments: the byte ranges of a dump that hold pictures. A picture's bytes
-- are predicted by their neighbours (the previous pixel, the row above);
-- headers, noise and other data are not. A native pass over every byte
-- finds those stretches, each is ranked once, and its edges are then put
-- on the picture's first and last rows with the stride the ranking found.

local ffi = require "ffi"
local native = require "rawscan_native"
local layouts = require "rawscan_layouts"

local S = {}

S.MIN_BYTES = 24        -- shorter stretches are chance runs in other data
local CHUNK = 1024 * 1024
local LEFT = 4           -- the neighbours before a byte that may predict it
local PAD = 256          -- a run of one value this long before a picture is padding
local EDGE = 64          -- how far the stretch scan's edges may be from the rows'
local WIDEST_ROW = 65536 -- rows up to this many bytes predict the next

local state = ffi.new("double[4]")

-- The next stretch of predicted bytes in [pos, last) of the region from
-- first: its first and last byte, or nil. With row_lag, the byte a row
-- above predicts too; inside_from starts the scan inside a stretch that
-- begins there.
local function next_stretch(reader, pos, first, last, row_lag, inside_from)
  local context = math.max(LEFT, row_lag)
  state[0], state[1], state[2], state[3] = inside_from and 1 or 0, 0, inside_from or pos, inside_from or pos
  local at = math.max(pos, first + context)
  while at < last do
    local from = at - context
    local p, got = reader:window(from, math.min(CHUNK, last - from))
    if got <= context then break end
    local stop = native.rawscan_stretch(p, context, got, row_lag, from, state)
    if stop < got then return state[2], state[3] end
    at = from + got
  end
  if state[0] ~= 0 then return state[2], last end
end

-- How many bytes of [a, z) hold the value of the first (or, from_end, of
-- the last), read a piece at a time: a run may be a whole flat picture.
local PIECE = 65536
local function run_length(reader, a, z, from_end)
  local n, value = 0, nil
  while n < z - a do
    local len = math.min(PIECE, z - a - n)
    local p, got = reader:window(from_end and z - n - len or a + n, len)
    if got < len then break end
    -- A piece goes on the run only with the run's own value.
    local edge = from_end and p[len - 1] or p[0]
    if value and edge ~= value then break end
    value = edge
    local piece = native.rawscan_run_length(p, len, from_end and 1 or 0)
    n = n + piece
    if piece < len then break end
  end
  return n
end

-- The run of one value that starts (or, from_end, ends) within a few bytes
-- of the edge of [a, z) and is at least PAD long: where it starts and ends.
local function edge_run(reader, a, z, from_end)
  if z - a < PAD then return end
  for skip = 0, math.min(32, z - a - PAD) do
    if from_end then
      local n = run_length(reader, a, z - skip, true)
      if n >= PAD then return z - skip - n, z - skip end
    else
      local n = run_length(reader, a + skip, z, false)
      if n >= PAD then return a + skip, a + skip + n end
    end
  end
end

-- The bytes from a row's start to the one under it that line up with it:
-- packed rows that end inside a byte line up every 2, 4 or 8 rows.
local function row_lag(stride)
  local rows = 1
  while (stride * rows) % 1 ~= 0 and rows < 8 do rows = rows * 2 end
  return math.floor(stride * rows + 0.5)
end

-- Whether n bytes are a whole number of rows of the stride, to a byte.
local function whole_rows(n, stride)
  local rows = math.floor(n / stride + 0.5)
  return rows >= 1 and math.abs(n - rows * stride) <= 1
end

-- Where the rows at lag L start, near a (never before floor), and end, near z.
local function rows_start(reader, a, floor, L)
  local lo = math.max(floor, a - EDGE)
  L = math.max(L, LEFT)
  local p, got = reader:window(lo, a + EDGE - lo + L)
  local hi = math.min(a + EDGE, lo + got - L)
  if hi <= lo then return a end
  return lo + native.rawscan_rows_start(p, 0, hi - lo, L)
end
local function rows_end(reader, z, ceiling, L)
  local lo = z - EDGE - L
  local p, got = reader:window(lo, math.min(ceiling, z + EDGE) - lo)
  if got <= L then return z end
  return lo + native.rawscan_rows_end(p, L, got, L)
end

-- Where a picture of 32 bpp starts, rows alone tell to a few bytes: the
-- fourth byte (alpha, or filler) is the one most often 0 or 255, so the
-- start moves to put it last. Gives the start moved forward by 0 to 3.
local function align_pixels(reader, first, last)
  local p, got = reader:window(first, math.min(last - first, 65536))
  return first + (native.rawscan_extreme_phase(p, got) + 1) % 4
end

-- The picture in the stretch [a, z) of the region [first, last), or nil
-- when its bytes hold no rows: { first, last, stride, layout, layouts }.
local function picture_of(reader, a, z, first, last, allowed, scratch)
  -- Padding before or after the picture: a long run of one value, left out
  -- unless a picture's own flat rows fill it (then it is whole rows long
  -- from the picture's other end).
  local lead_start, lead_end = edge_run(reader, a, z, false)
  local tail_start, tail_end = edge_run(reader, lead_end or a, z, true)
  local x, y = lead_end or a, tail_start or z
  if y - x < S.MIN_BYTES then return end
  local found = layouts.of_region(reader, x, y, allowed, { windows = 8, scratch = scratch, strict = true })
  local layout = found[1]
  if not layout then return end
  local L = row_lag(layout.stride)
  if L > WIDEST_ROW then L = 0 end
  -- A busy part of the picture may look unrelated to its left neighbours
  -- alone; the row above tells it goes on.
  if L > 0 and not tail_start then
    local _, further = next_stretch(reader, y, first, last, L, y)
    if further and further > y then
      y = further
      tail_start, tail_end = edge_run(reader, x, y, true)
      y = tail_start or y
    end
  end
  if L > 0 then
    if not tail_start then y = rows_end(reader, y, last, L) end
    if not lead_start then x = rows_start(reader, x, first, L) end
  end
  -- The rows' edges are searched further than a short stretch reaches: they
  -- may cross (a few instructions of machine code that repeat, in a library).
  if y - x < S.MIN_BYTES then return end
  -- A run is the picture's own flat rows when it is whole rows from the
  -- picture's other end. Padding comes in powers of two, as may rows: with
  -- such a row a run longer than the rest of the picture is taken for
  -- padding (a flat border is rarely most of a picture, and an icon is
  -- often smaller than the padding before it).
  local stride = layout.stride
  local power_of_two = stride % 1 == 0 and bit.band(stride, stride - 1) == 0
  local function flat_rows(run, from, to)
    return (run <= y - x or not power_of_two) and whole_rows(to - from, stride)
  end
  if lead_start and tail_start and lead_end - lead_start <= y - x and flat_rows(tail_end - tail_start, lead_start, tail_end) then
    x, y = lead_start, tail_end
  elseif lead_start and flat_rows(lead_end - lead_start, lead_start, y) then
    x = lead_start
  elseif tail_start and flat_rows(tail_end - tail_start, x, tail_end) then
    y = tail_end
  elseif lead_start then
    -- The picture's first row holds its first bytes that are not padding.
    x = math.floor(math.max(lead_start, y - math.ceil((y - x) / stride - 0.001) * stride))
  end
  if layout.bpp == 32 then x = align_pixels(reader, x, y) end
  return { first = x, last = y, stride = stride, layout = layout, layouts = found }
end

-- YUV planes. A luma plane followed by chroma planes of a quarter (4:2:0) or
-- half (4:2:2) its size reads on as rows of the luma's width: the finder
-- gives one segment for all of them. Where the segment's bytes are W H
-- (1.5 or 2) for a width W among its listed rows (or a few bytes aside),
-- the same sample of its bytes is coded under each such form (the luma's
-- bytes as rows of W, the chroma's as planes of W / 2 a row, or as W / 2
-- pairs of bytes for the semi-planar form) and under the segment's own
-- layout. The cheapest form whose chroma codes clearly cheaper so than as
-- the luma's rows going on is the picture, where it is clearly cheaper than
-- the segment's layout and so is its luma plane alone. Where 4:2:0 at H rows
-- and 4:2:2 at 3/4 H fill the same bytes, the sample decides, and may not.
-- NV12 and NV21 (and I420 and YV12) differ in the order of U and V alone,
-- which costs the same.
local PLANES = {
  { pix_fmt = "nv12", factor = 1.5, semi = true },
  { pix_fmt = "yuv420p", factor = 1.5 },
  { pix_fmt = "yuv422p", factor = 2 },
}
local PLANES_SAVING = 0.95  -- a form's cost at most this share of the segment's layout's
local CHROMA_SAVING = 0.9   -- the chroma's cost as chroma at most this share of its cost as the luma's rows
local PLANES_SLACK = 8     -- bytes the segment's edges may be off the planes' (its edges are found to a few)
local PLANES_LEAST = 4096   -- luma bytes a YUV picture has at least: a few rows of a small icon tell nothing
local PLANE_WINDOWS, PLANE_WINDOW = 8, 4096
local PLANES_NEAR = 6       -- bytes either side of a listed row looked at as the luma's width
local PLANES_LISTED = 4     -- the segment's first layouts whose rows are looked at

-- Bits and bytes of the pieces { from, to } of the plane that starts at
-- `base`, coded under each of the candidates { bpp, word, width, stride };
-- each piece is read with two rows of `row` bytes before it in the plane.
local function plane_bits(reader, base, pieces, row, list)
  local bits, bytes = ffi.new("double[?]", #list), ffi.new("double[?]", #list)
  if #pieces == 0 then return bits, bytes end
  local windows = ffi.new("struct rawscan_window[?]", #pieces)
  for j, piece in ipairs(pieces) do
    local pos, len = piece[1] - base, piece[2] - piece[1]
    local before = math.min(pos, 2 * row + 8)
    local copy = reader.copies and reader.copies[piece[1] - before .. ":" .. before + len]
    if not copy then
      -- (the pieces are read again for every form: a copy, not the reader's buffers far back)
      local p, got = reader:window(base + pos - before, before + len)
      if got < before + len then return end
      copy = ffi.new("uint8_t[?]", before + len)
      ffi.copy(copy, p, before + len)
      if reader.copies then reader.copies[piece[1] - before .. ":" .. before + len] = copy end
    end
    local w = windows[j - 1]
    w.bytes, w.echo, w.pos, w.len, w.before, w.after = copy + before, nil, pos, len, before, 0
  end
  local records = ffi.new("struct rawscan_candidate[?]", #list)
  for i, c in ipairs(list) do
    local r = records[i - 1]
    r.bpp, r.msb_first, r.word, r.big_endian = c.bpp, 0, c.word or 0, c.big_endian and 1 or 0
    r.width, r.stride_bits, r.frame_bytes = c.width, c.stride * 8, 0
  end
  native.rawscan_code_lengths(windows, #pieces, records, #list, bits, bytes)
  for i = 0, #list - 1 do if bits[i] < 0 then return end end
  return bits, bytes
end

-- The sample's pieces that lie in [from, to).
local function pieces_in(places, from, to)
  local list = {}
  for _, p in ipairs(places) do
    local a, b = math.max(from, p[1]), math.min(to, p[2])
    if b > a then list[#list + 1] = { a, b } end
  end
  return list
end

-- Bits a byte of the sample under a form: its planes, each a candidate from
-- `from`; or, for one plane and a list of candidates, under each of them.
local function form_cost(reader, places, planes)
  local bits, bytes = 0, 0
  for _, plane in ipairs(planes) do
    local b, n = plane_bits(reader, plane.from, pieces_in(places, plane.from, plane.to), plane.row, { plane.as })
    if not b then return math.huge end
    bits, bytes = bits + b[0], bytes + n[0]
  end
  return bytes > 0 and bits / bytes or math.huge
end

local function plane_costs(reader, places, plane, list)
  local b, n = plane_bits(reader, plane.from, pieces_in(places, plane.from, plane.to), plane.row, list)
  local costs = {}
  for i = 1, #list do costs[i] = b and n[i - 1] > 0 and b[i - 1] / n[i - 1] or math.huge end
  return costs
end

-- The segment's layout as a candidate, where it is a plain one.
local function as_candidate(l)
  if l.frame_rows or l.stride % 1 ~= 0 or l.bpp < 8 then return end
  local words = { rgb565 = 0, rgb555 = 1, grey16 = 2 }
  return { bpp = l.bpp, word = words[l.format] or 0, width = l.width, stride = l.stride, big_endian = l.big_endian }
end

-- The YUV picture the segment is, or nil: { first, last, layout }.
local function planes_of(reader, segment)
  local own = as_candidate(segment.layout)
  if not own then return end
  local a, n = segment.first, segment.last - segment.first
  local source = reader
  reader = { copies = {}, window = function(_, ...) return source:window(...) end }
  local places = {}
  for j = 0, PLANE_WINDOWS - 1 do
    local at = a + math.floor(j * math.max(0, n - PLANE_WINDOW) / (PLANE_WINDOWS - 1))
    places[#places + 1] = { at, math.min(segment.last, at + PLANE_WINDOW) }
  end
  local seen, widths = {}, {}
  for i = 1, math.min(PLANES_LISTED, #(segment.layouts or {})) do
    local l = segment.layouts[i]
    -- (and its near misses: the planes' rows of other lengths blur the rows' dips)
    for d = -PLANES_NEAR, PLANES_NEAR do
      local W = l.stride + d
      if W >= 16 and W % 2 == 0 and not seen[W] then seen[W] = true; widths[#widths + 1] = W end
    end
  end
  local best
  for _, W in ipairs(widths) do
    for _, form in ipairs(PLANES) do
      local H = math.floor(n / (form.factor * W) + 0.5)
      if form.factor == 1.5 and H % 2 == 1 then H = H - 1 end
      local total = form.factor * W * H
      if H >= 16 and W * H >= PLANES_LEAST and math.abs(n - total) <= PLANES_SLACK then
        local luma_end, z = a + W * H, a + total
        local chroma = form.semi and { bpp = 16, word = 2, width = W / 2, stride = W }
                                 or { bpp = 8, width = W / 2, stride = W / 2 }
        local on = { bpp = 8, width = W, stride = W }
        local luma = { from = a, to = luma_end, row = W, as = on }
        local planes = { from = luma_end, to = z, row = W, as = chroma }
        -- The chroma clearly cheaper as chroma than as the luma's rows going on.
        local c = plane_costs(reader, places, planes, { chroma, on })
        if c[1] < CHROMA_SAVING * c[2] then
          local cost = form_cost(reader, places, { luma, planes })
          if not best or cost < best.cost then
            best = { cost = cost, last = z, W = W, H = H, pix_fmt = form.pix_fmt, luma = luma }
          end
        end
      end
    end
  end
  if not best then return end
  -- Cheaper than the segment's layout, and so is its luma plane alone.
  local mine = form_cost(reader, places, { { from = a, to = segment.last, row = own.stride, as = own } })
  if best.cost > PLANES_SAVING * mine then return end
  local luma = best.luma
  local luma_own = { from = luma.from, to = luma.to, row = math.max(own.stride, luma.row), as = own }
  if form_cost(reader, places, { luma }) > form_cost(reader, places, { luma_own }) then return end
  return { first = a, last = best.last, stride = best.W, layouts = segment.layouts,
           layout = { pix_fmt = best.pix_fmt, bpp = 8, width = best.W, stride = best.W, rows = best.H,
                      score = segment.layout.score } }
end

-- found, given each segment as the YUV picture it is where it is one (its
-- luma is 8-bit: only where 8 bpp is asked for).
local function with_planes(reader, allowed, found)
  if not allowed[8] then return found end
  return function(segment) found(planes_of(reader, segment) or segment) end
end

-- Walks the region [first, last): each stretch next_of gives, from the
-- walk's position on, that picture_of makes a segment is given to found;
-- resume(pos, z, segment) is where the walk goes on.
local function walk(reader, first, last, allowed, found, next_of, picture_of, resume)
  local pos, scratch = first, {}
  found = with_planes(reader, allowed, found)
  while pos < last do
    local a, z = next_of(reader, pos, first, last)
    if not a then return end
    local segment = z - a >= S.MIN_BYTES and picture_of(reader, a, z, first, pos, last, allowed, scratch) or nil
    if segment then found(segment) end
    pos = resume(pos, z, segment)
  end
end

-- Walks the region [first, last) and calls found(segment) for each picture
-- in it: { first, last, layout = the best layout, layouts }.
function S.find(reader, first, last, allowed, found)
  walk(reader, first, last, allowed, found,
       function(r, pos, a, z) return next_stretch(r, pos, a, z, 0) end,
       function(r, a, z, from, _, to, kinds, scratch) return picture_of(r, a, z, from, to, kinds, scratch) end,
       function(pos, z, segment)
         pos = math.max(z, pos + 1)
         return segment and math.max(pos, segment.last) or pos
       end)
end

-- Segments by what the bytes cost to code. Along the region, in windows of
-- a few KB, each byte's cost from the pixel before (at the window's cheapest
-- pixel size) is weighed against the window's order-0 cost: a picture is a
-- stretch one layout codes clearly cheaper. The stretch is ranked, and its
-- edges go to the rows by each byte's cost from its row neighbours under the
-- ranked layout against the stretch's order-0 cost; that scan goes on past
-- the stretch while the rows hold, and stops at the first bytes that are not
-- the picture (another picture, text, noise, a header).
local COST = {
  margin = 0.35,     -- bits a byte a picture saves at least, over its order-0 cost
  run = 0.05,        -- bits a byte in a run of one value counts for a picture (sparse line art)
  enter = 96,        -- bits of saving that make a stretch
  leave = 192,       -- bits lost from the best that end it
  row_margin = 0.25, -- the same, coded from the rows
  row_enter = 48,
  row_leave = 128,
  learn = 131072,    -- bytes of a stretch its row model learns from, spread over it
}
S.COST = COST

local cost_state = ffi.new("double[4]")

-- The next stretch in [pos, last) that the pixel before codes clearly cheaper.
local function next_cost_stretch(reader, pos, first, last)
  cost_state[0], cost_state[1], cost_state[2], cost_state[3] = 0, 0, pos, pos
  local at = math.max(pos, first + LEFT)
  while at < last do
    local from = at - LEFT
    local p, got = reader:window(from, math.min(CHUNK, last - from))
    if got <= LEFT then break end
    local final = from + got >= last and 1 or 0
    local stop = native.rawscan_cost_stretch(p, LEFT, got, final, COST.margin, COST.run, COST.enter, COST.leave, from,
                                            cost_state)
    if cost_state[0] == 0 and stop < got and cost_state[3] > cost_state[2] then return cost_state[2], cost_state[3] end
    if stop <= LEFT then break end
    at = from + stop
  end
  if cost_state[0] ~= 0 then return cost_state[2], math.min(last, at) end
end

-- Pixel bytes of a layout for the row predictor: the same byte of the pixel before.
local function pixel_bytes(layout)
  return layout.bpp >= 8 and layout.bpp / 8 or 1
end

-- The costs of the stretch [a, z)'s bytes, own and from the rows, learned
-- on up to COST.learn bytes of it in pieces spread over it.
local function row_model(reader, a, z, B, L, floor)
  local order0, residual = ffi.new("double[256]"), ffi.new("double[256]")
  local lo = math.max(a, floor + L + B + LEFT)
  local n = z - lo
  if n <= 0 then return end
  local pieces = math.max(1, math.min(16, math.ceil(n / (COST.learn / 16))))
  local piece = math.min(n, math.floor(COST.learn / 16), math.ceil(n / pieces))
  for j = 0, pieces - 1 do
    local at = lo + (pieces > 1 and math.floor(j * (n - piece) / (pieces - 1)) or 0)
    local context = L + B
    local p, got = reader:window(at - context, piece + context)
    if got > context then native.rawscan_row_counts(p, context, got, B, L, order0, residual) end
  end
  local own, coded = ffi.new("double[256]"), ffi.new("double[256]")
  native.rawscan_symbol_costs(order0, own)
  native.rawscan_symbol_costs(residual, coded)
  return own, coded
end

-- The bytes whose rows hold, from near a on, under the costs: their first
-- and last, or nil. Stretches that end before a lie in the bytes before
-- the picture (a header may have rows of its own). Only the stretch's edges
-- are scanned: its inside the first pass has weighed already.
local row_state = ffi.new("double[4]")
local function rows_of_cost(reader, a, z, first, floor, last, B, L, own, coded)
  local context = L + B + LEFT
  local at = math.max(floor, first + context, a - EDGE)
  local edge = math.max(16384, 32 * L)
  local skip_from, skip_to = a + edge, z - edge
  row_state[0], row_state[1], row_state[2], row_state[3] = 0, 0, at, at
  while at < last do
    local len = math.min(CHUNK, last - at)
    if at < skip_from and skip_from < skip_to then len = math.min(len, skip_from - at) end
    local p, got = reader:window(at - context, len + context + L)
    if got <= context then break end
    local to = math.min(got, len + context)
    local stop = native.rawscan_row_stretch(p, context, to, got - to, B, L, own, coded, COST.row_margin,
                                            COST.row_enter, COST.row_leave, at - context, row_state)
    if row_state[0] == 0 and stop < to then
      if row_state[3] > a then return row_state[2], row_state[3] end
      at = at - context + stop
      row_state[0], row_state[1], row_state[2], row_state[3] = 0, 0, at, at
    else
      at = at - context + to
      -- Inside the picture past its first rows: on to its last.
      if at == skip_from and row_state[0] ~= 0 and skip_from < skip_to then
        at, row_state[1], row_state[3] = skip_to, 0, skip_to
      end
    end
  end
  if row_state[0] ~= 0 then return row_state[2], math.min(last, at) end
end

-- Where the rows that end with the picture's begin, back from s.
local BACK_ROWS = 256
local function rows_back(reader, s, floor, B, L, own, coded)
  local lo = math.max(floor + math.max(B, LEFT), s - BACK_ROWS * L)
  if lo >= s then return s end
  local context = math.max(B, LEFT)
  local p, got = reader:window(lo - context, s - lo + context + L + LEFT)
  if got < s - lo + context + L + LEFT then return s end
  return lo - context + native.rawscan_rows_back(p, context, s - lo + context, B, L, own, coded, COST.row_margin,
                                                 COST.row_leave)
end

-- The run of one value that ends at a (or, forward, starts at z): its length.
local function run_before(reader, first, a)
  if a <= first then return 0 end
  return run_length(reader, math.max(first, a - 16 * PIECE), a, true)
end

-- The row lag and pixel bytes of a layout, or nil where its rows are too long to follow.
local function rows_of_layout(layout)
  local L, B = row_lag(layout.stride), pixel_bytes(layout)
  if L <= WIDEST_ROW and L >= B then return L, B end
end

local function ranked(reader, x, y, allowed, scratch)
  return layouts.of_region(reader, x, y, allowed, { windows = 8, scratch = scratch, strict = true })
end

-- Whether [x, y) holds other bytes than [a, z), a quarter of them or more.
local function other_bytes(x, y, a, z)
  local common = math.max(0, math.min(y, z) - math.max(x, a))
  return math.max(y - x, z - a) - common > 0.25 * (z - a)
end

-- The picture the stretch [a, z) starts, or nil: { first, last, stride, layout, layouts }.
-- Its layout is the ranking's first for its bytes: where the rows' edges
-- hold other bytes than those ranked, they are ranked again, and the edges
-- found again under that layout (at most twice).
local RANKINGS = 3
local function picture_by_cost(reader, a, z, first, floor, last, allowed, scratch)
  local ra, rz, x, y = a, z, a, z
  local found, layout, L, B, own, coded
  for round = 1, RANKINGS do
    found = ranked(reader, ra, rz, allowed, scratch)
    layout = found[1]
    if not layout then return end
    L, B = rows_of_layout(layout)
    own, coded = nil, nil
    if L then own, coded = row_model(reader, ra, rz, B, L, first) end
    local s, e
    if own then s, e = rows_of_cost(reader, ra, rz, first, floor, last, B, L, own, coded) end
    if s and e > s and s < rz then
      x, y = rows_back(reader, s, math.max(floor, first), B, L, own, coded), e
    end
    if not other_bytes(x, y, ra, rz) or round == RANKINGS then break end
    ra, rz = x, y
  end
  if y - x < S.MIN_BYTES then return end
  -- A run of one value next to the picture is its own flat rows when the
  -- picture with it is whole rows.
  local stride = layout.stride
  local power_of_two = stride % 1 == 0 and bit.band(stride, stride - 1) == 0
  local lead = run_before(reader, floor, x)
  if lead >= LEFT and (lead <= y - x or not power_of_two) and whole_rows(y - x + lead, stride) then x = x - lead end
  local tail = y < last and run_length(reader, y, math.min(last, y + 16 * PIECE), false) or 0
  if tail >= LEFT and (tail <= y - x or not power_of_two) and whole_rows(y - x + tail, stride) then y = y + tail end
  if layout.bpp == 32 then x = align_pixels(reader, x, y) end
  return { first = x, last = y, stride = stride, layout = layout, layouts = found }
end

-- As S.find, by what the bytes cost to code.
function S.find_by_cost(reader, first, last, allowed, found)
  walk(reader, first, last, allowed, found, next_cost_stretch, picture_by_cost, function(pos, z, segment)
    return segment and math.max(segment.last, pos + 1) or math.max(z, pos + 1)
  end)
end

return S
