-- Segments: where the row structure of each picture of a dump starts and
-- ends, walked row by row from the strides a probe of the bytes suggests.

local native = require "rawscan_native"
local depth = require "rawscan_depth"
local profiles = require "rawscan_profile"
local ranking = require "rawscan_rank"
local layouts = require "rawscan_layouts"

local S = {}

local MIN_STRIDE, MAX_STRIDE = profiles.MIN_STRIDE, profiles.MAX_STRIDE
local MIN_ROWS = 8             -- a segment needs a few rows to count as a picture
S.MIN_ROWS = MIN_ROWS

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
      if sure >= MIN_ROWS * c.stride then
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
  return layouts.of_region(reader, a, z, allowed, { scratch = scratch })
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
function S.find(reader, first, last, allowed, found)
  local probe_span = 8192
  local recent = {}  -- strides of the latest segments, tried first
  local pos, floor = first, first
  -- Every profile below is done with before the next is made.
  local scratch = {}
  local function probe(at, kmax, span)
    local profile = profiles.new(kmax, scratch)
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
    local layouts, level = ranking.rank(profile, allowed, ranking.THRESHOLD / 2)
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
  while last - pos >= 2 * MIN_STRIDE * MIN_ROWS do
    local span = math.min(probe_span, last - pos)
    -- The layouts just seen often go on: a series of pictures of one size.
    local segment = widest(reader, recent, pos, pos + span, floor, last)
    if not segment then
      local room = math.floor((last - pos) / 2)
      local profile = probe(pos, math.min(2048, room), span)
      if depth.looks_like_pixels(profile) then
        segment = widest(reader, candidates_of(profile), pos, pos + span, floor, last)
        -- Rows wider than the first probe looks, or short rows found by
        -- chance at a picture's top: a probe of every stride from the rows
        -- found decides. A segment longer than the probe is put right, if
        -- need be, by the ranking of its extent below, which costs less.
        if room > 2048 and (not segment or segment.last - segment.first < span) then
          local at = segment and segment.x or pos
          local wide = widest(reader, candidates_of(probe(at, math.min(MAX_STRIDE, math.floor((last - at) / 2)),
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
    -- (The walk goes by whole bytes: packed rows that end inside a byte are
    -- walked at the stride of the rows the bytes line up at.)
    if layouts and layouts[1] and layouts[1].stride ~= segment.stride and layouts[1].stride % 1 == 0 then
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
        if l.stride == segment.stride or segment.stride % l.stride == 0 and l.stride % 1 ~= 0 then
          layout = l
          break
        end
      end
      segment.layout, segment.layouts = layout, layouts
      segment.first = continued_start(reader, segment.first, segment.stride, segment.level, floor)
      if layout.bpp == 32 then segment.first = align_pixels(reader, segment.first, segment.last) end
      -- A probe sees the strongest picture of its window; a smaller one
      -- before it gets a search of its own.
      if segment.first - pos >= BEFORE then S.find(reader, pos, segment.first, allowed, found) end
      found(segment)
      for i = #recent, 1, -1 do if recent[i].stride == segment.stride then table.remove(recent, i) end end
      table.insert(recent, 1, { stride = segment.stride, level = segment.level })
      if #recent > 4 then table.remove(recent) end
    end
    if segment then
      pos = math.max(segment.last, pos + 1)
      floor = pos
    else
      pos = pos + math.max(1, span - 2 * MIN_STRIDE * MIN_ROWS)
    end
  end
end

return S
