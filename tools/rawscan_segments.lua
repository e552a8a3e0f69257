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

-- Walks the region [first, last) and calls found(segment) for each picture
-- in it: { first, last, layout = the best layout, layouts }.
function S.find(reader, first, last, allowed, found)
  local pos, scratch = first, {}
  while pos < last do
    local a, z = next_stretch(reader, pos, first, last, 0)
    if not a then return end
    pos = math.max(z, pos + 1)
    if z - a >= S.MIN_BYTES then
      local segment = picture_of(reader, a, z, first, last, allowed, scratch)
      if segment then
        found(segment)
        pos = math.max(pos, segment.last)
      end
    end
  end
end

return S
