-- The layouts of a region in full: the ranking's strides and depths, put
-- right where a picture's rows are not whole bytes a pixel in a row, and
-- the raw2png options that decode each.

local ffi = require "ffi"
local native = require "rawscan_native"
local profiles = require "rawscan_profile"
local ranking = require "rawscan_rank"
local packed = require "rawscan_packed"
local depth = require "rawscan_depth"
local words = require "rawscan_words"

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
  -- Rows that do not change at all tell nothing; a smooth picture's rows
  -- change little, and its frames still repeat exactly.
  local row = apart(1)
  if not row or row <= 0 then return end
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

-- Pictures have columns: a border, a sprite's transparent sides, a window's
-- frame are at the same places in every row. Read at the true stride, the
-- mean of each byte column over rows spread down the region keeps them; at
-- a stride a pixel or two off, every row is shifted a little more and the
-- columns smear into one another. The spread of those means (their
-- variance) for the first span bytes of up to 32 rows, or nil.
local CONTRAST_ROWS = 32
local column_sums = ffi.new("double[?]", 4096)
local function column_contrast(reader, first, last, S, span, B)
  local rows_total = math.floor((last - first) / S)
  local R = math.min(CONTRAST_ROWS, rows_total)
  if R < 24 or span < 8 then return nil end
  ffi.fill(column_sums, 8 * span)
  local squares = 0
  for i = 0, R - 1 do
    local p, got = reader:window(first + math.floor(i * (rows_total - 1) / (R - 1)) * S, span)
    if got < span then return nil end
    for c = 0, span - 1 do
      local v = p[c]
      column_sums[c], squares = column_sums[c] + v, squares + v * v
    end
  end
  -- Each byte place of a pixel (a channel, a word's high or low byte) has
  -- a mean of its own, kept at any whole number of pixels aside.
  local phase_means, all = {}, 0
  for f = 0, B - 1 do
    local sum, n = 0, 0
    for c = f, span - 1, B do sum, n = sum + column_sums[c], n + 1 end
    phase_means[f], all = sum / n, all + sum
  end
  local spread = 0
  for c = 0, span - 1 do spread = spread + (column_sums[c] - phase_means[c % B]) ^ 2 end
  -- Means of R bytes drawn at random spread by the bytes' variance / R.
  local chance = (squares / (span * R) - (all / (span * R)) ^ 2) / R
  return spread / (span * R * R), chance
end

-- A picture whose edges run aslant (isometric sprites, diagonal lines)
-- repeats as well or better a pixel or two to the side at every row down;
-- its columns tell: of the strides within two pixels of the best layout's,
-- the one whose columns stand out clearly more takes its place.
local NEAR, CLEARER, CHANCE = 2, 1.5, 4
local function settle_by_columns(reader, first, last, layouts)
  local best = layouts[1]
  -- (A 16-bit word's low byte holds the low bits of one field and the high
  -- bits of another: its bytes' columns say little.)
  if not best or best.bpp < 8 or best.bpp == 16 or best.stride % 1 ~= 0 or best.frame_rows then return end
  local B = best.bpp / 8
  local span = math.min(best.stride - (NEAR + 1) * B, 4096)
  local own, chance = column_contrast(reader, first, last, best.stride, span, B)
  if not own then return end
  local contrast = { [0] = own }
  for j = -NEAR - 1, NEAR + 1 do
    local S = best.stride + j * B
    if j ~= 0 and S >= profiles.MIN_STRIDE then contrast[j] = column_contrast(reader, first, last, S, span, B) end
  end
  -- The columns must stand out at that stride alone: a smooth picture's
  -- gradient, shifted a little more every row, makes columns that grow
  -- the further aside the stride is.
  local chosen, most = best.stride, own
  for j = -NEAR, NEAR do
    local c = contrast[j]
    if j ~= 0 and c and c > CLEARER * own and c > most and c > CHANCE * chance and
       c > CLEARER * math.max(contrast[j - 1] or math.huge, contrast[j + 1] or math.huge) then
      chosen, most = best.stride + j * B, c
    end
  end
  if chosen ~= best.stride then ranking.put_first(layouts, chosen) end
end

-- Tiles and strips of icons: a row of n tiles of T bytes may repeat about
-- as well T bytes on (the next tile) as a row below, and the best stride is
-- the tile's. Rows further down differ more and more, so at a true row T
-- the differences at its multiples grow; at a tile's they dip at n T, the
-- row below, under the tile's own (not two rows down, where lines of text
-- and doubled rows dip too).
local TILE_DIP, TILES = 0.95, 64
local function tile_rows(profile, T)
  local reach = math.min(TILES, math.floor(profile.kmax / T) - 1)
  local d = {}
  for k = 1, reach + 1 do
    d[k] = profile:lag(k * T)
    if not d[k] then reach = k - 2; break end
  end
  for n = 3, reach do
    if d[n] <= TILE_DIP * d[1] and d[n] < d[n - 1] and d[n] < d[n + 1] then return n end
  end
end

local function settle_tiles(profile, layouts)
  local best = layouts[1]
  if not best or best.bpp < 8 or best.stride % 1 ~= 0 or best.frame_rows or best.padded then return end
  local n = tile_rows(profile, best.stride)
  if n then ranking.put_first(layouts, n * best.stride, profile:lag(n * best.stride)) end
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
  -- Of the constant end, the bytes of the last one's value (padding after
  -- a border of another value).
  local run = 0
  if reference and tail > 0 then
    local value = reference:byte(S)
    while run < tail and reference:byte(S - run) == value do run = run + 1 end
  end
  return lead, tail, run, reference and reference:byte(S)
end

local FAINT = 0.05               -- weakest row score listed for a region asked about by itself
local FAINT_BYTES = 1024         -- fewest bytes whose faint rows tell more than chance
-- Faint rows are listed for a region asked about by itself (not a segment's
-- stretch, which needs clear rows to be a segment at all) of enough bytes.
local function faint_allowed(options, first, last)
  return not options.strict and last - first >= FAINT_BYTES
end
local PITCH = 16
local PIXEL_LAGS = 16384        -- widest packed row looked for, in pixels
local function pad_rows(reader, first, last, layout)
  if layout.bpp < 8 or layout.frame_rows then return end
  local B = layout.bpp / 8
  local lead, tail, run, last_value = constant_ends(reader, first, last, layout.stride)
  if tail == 0 or tail >= layout.stride then return end
  -- A picture with a constant border on both sides: padding only where the
  -- end holds a value of its own after the border's.
  if lead >= B then
    if run >= tail then return end
    tail = run
  end
  -- Rows of whole wide pixels are padded only to a pitch (a framebuffer's)
  -- longer than a pixel or two: a picture's own empty last column looks
  -- the same.
  -- (BMP's 24-bit rows end on 4 bytes with zeros: a pixel's worth of
  -- them at most.)
  local bmp = B == 3 and layout.stride % 4 == 0 and tail <= 3 and run >= tail and last_value == 0
  if B > 1 and layout.stride % B == 0 and tail < PITCH and not bmp then return end
  local width = math.ceil((layout.stride - tail) / B)
  if width * B < layout.stride and width >= ranking.MIN_WIDTH then layout.width, layout.padded = width, true end
end

-- Pictures cohere down their columns: at the true stride a byte is more
-- often nearer the byte a row above than the same channel of the pixel to
-- its left. Of the layouts close to the best (whole bytes a row, whole
-- bytes a pixel), the one whose bytes side with the row above clearly more
-- often takes the first place. The share of bytes (of up to 32 rows spread
-- down the region) nearer the row above, among those the two neighbours
-- tell apart, or nil.
local COHERENCE_ROWS, COHERENCE_SPAN = 32, 2048
local function vertical_share(reader, first, last, layout)
  local S, B = layout.stride, layout.bpp / 8
  if S % 1 ~= 0 or layout.bpp < 8 then return nil end
  local rows_total = math.floor((last - first) / S)
  local R = math.min(COHERENCE_ROWS, rows_total - 1)
  if R < 8 then return nil end
  local span = math.min(S, COHERENCE_SPAN)
  local up, told = 0, 0
  for i = 0, R - 1 do
    local row = 1 + math.floor(i * (rows_total - 2) / math.max(R - 1, 1))
    local p, got = reader:window(first + (row - 1) * S, S + span)
    if got < S + span then return nil end
    for c = S + B, S + span - 1 do
      local v = p[c]
      local du, dl = math.abs(v - p[c - S]), math.abs(v - p[c - B])
      if du ~= dl then
        told = told + 1
        if du < dl then up = up + 1 end
      end
    end
  end
  return told >= 256 and up / told or nil
end

local CLOSE, COHERENT = 0.8, 0.2   -- near the best's score; share of bytes the row above must win by
local function settle_by_coherence(reader, first, last, layouts)
  local best = layouts[1]
  if not best or best.frame_rows then return end
  local own = vertical_share(reader, first, last, best)
  if not own then return end
  local chosen, most = nil, own + COHERENT
  for i = 2, math.min(3, #layouts) do
    local l = layouts[i]
    if l.score >= CLOSE * best.score then
      local share = vertical_share(reader, first, last, l)
      if share and share > most then chosen, most = i, share end
    end
  end
  if chosen then
    local l = table.remove(layouts, chosen)
    l.score = best.score
    table.insert(layouts, 1, l)
  end
end

-- Layouts of a packed depth from the rows of its unpacked pixels.
local function packed_layouts(reader, first, last, bpp, msb_first, likely, options)
  local pixels = packed.unpacked(reader, first, last, bpp, msb_first)
  -- As many bytes compared as for a byte profile: 8 / bpp times the pixels.
  local per_byte = 8 / bpp
  local profile = profiles.region(pixels, 0, pixels.last, { scratch = options.scratch, span = 8192 * per_byte,
                                                            nstarts = math.min(256, 64 * per_byte),
                                                            max_stride = PIXEL_LAGS })
  local list = {}
  if not profile then return list end
  -- Few-level pixels' rows score lower than bytes' (a small icon's often
  -- below the row score): they are scored from the faint level, so that a
  -- multiple of a faint row (two rows of an icon) ranks below it as the
  -- multiples of a listed row do. Faint ones are listed where the bytes
  -- are read as packed too (where the first lags say one byte a pixel,
  -- they are rows of the bytes' high bits), and not for a segment's stretch.
  local rows = ranking.rank(profile, { [8] = true }, FAINT, 8)
  local faint = not options.strict and likely < 8
  -- Slanted edges repeat as well a pixel or two aside in the pixels too:
  -- their columns tell, as bytes' do.
  settle_by_columns(pixels, 0, pixels.last, rows)
  for _, l in ipairs(rows) do
    if l.width >= ranking.MIN_WIDTH and (l.score >= ranking.THRESHOLD or faint) then
      list[#list + 1] = { bpp = bpp, width = l.width, stride = l.width * bpp / 8, msb_first = msb_first or nil,
                          score = l.score }
    end
  end
  return list
end

-- The layouts of the bytes [first, last), best first (options: the
-- profile's, see rawscan_profile.lua).
local BYTE_LEVEL_PACKED = 0.6   -- packed layouts of whole-byte rows, beside those of the pixels
local CLEARLY_PACKED = 0.35     -- packed fields alike enough to outweigh dips every 4 bytes
local WHOLE_BYTES = 2           -- nibbles within a byte against across bytes: one byte a pixel, not packed
local UNSUPPORTED = 0.5         -- packed rows whose bytes do not repeat where they line up
function L.of_region(reader, first, last, allowed, options)
  options = options or {}
  local profile = profiles.region(reader, first, last, options)
  if not profile then return {} end
  local likely, evidence = depth.likely(profile)
  -- Packed fields that are equal in whole groups are wider pixels of few levels.
  local bpp, msb_first
  if likely <= 8 or evidence.faint or likely == 32 then
    local alike
    bpp, msb_first, alike = packed.choose(packed.evidence(reader, first, last))
    -- Sprites and tiles that repeat every 32 pixels dip every 4 bytes as
    -- 32-bit pixels do: packed fields that are clearly neighbours win.
    if likely == 32 and not (alike and alike < CLEARLY_PACKED) then bpp = nil end
    -- Nibbles far less alike within a byte than across bytes are the high
    -- and low halves of one byte a pixel, however alike its bits (a sprite
    -- of mostly one value with some grey).
    if likely == 8 and evidence[4] > WHOLE_BYTES then bpp = nil end
    -- Colour told only by a faint step between pixels, or by such dips,
    -- gives way to packed fields: the bytes are read at the packed depth
    -- (one byte a pixel as another depth of the same pixel size).
    if likely > 8 and bpp then likely = bpp end
    local narrow = bpp or (likely < 8 and likely)
    if narrow then
      local wide = packed.uniform_depth(reader, first, last, narrow)
      if wide == 8 then bpp, likely = nil, 8
      elseif bpp then bpp = wide
      else likely = wide end
    end
  end
  local layouts = ranking.rank(profile, allowed, nil, likely)
  -- Faint rows: sparse line art, grainy pictures whose rows repeat little
  -- better than their neighbours.
  if #layouts == 0 and faint_allowed(options, first, last) then layouts = ranking.rank(profile, allowed, FAINT, likely) end
  demote_multiples(layouts, last - first)
  table.sort(layouts, by_score)
  settle_by_columns(reader, first, last, layouts)
  settle_tiles(profile, layouts)
  for i = 1, math.min(3, #layouts) do
    if i == 1 then frames_of(reader, first, last, layouts[i]) end
    pad_rows(reader, first, last, layouts[i])
  end
  if likely == 16 then
    local word = words.choose(reader, first, last)
    for _, l in ipairs(layouts) do
      if l.bpp == 16 then l.format, l.big_endian = word.format, word.big_endian end
    end
  end
  if not (bpp and allowed[bpp]) then
    settle_by_coherence(reader, first, last, layouts)
    return layouts
  end
  local found = packed_layouts(reader, first, last, bpp, msb_first, likely, options)
  -- Rows of pixels line up with bytes every 1, 2, 4 or 8 rows: the bytes
  -- repeat at that lag too, unless the pixels' dip is chance (a sparse
  -- picture's few bright pixels). Rows shorter than the bytes' profile
  -- looks at (a 32-pixel icon's 4 bytes at 1 bpp) are asked of a few rows.
  local at_stride = {}
  for _, l in ipairs(layouts) do
    if l.bpp == bpp then at_stride[l.stride] = l end
    if l.bpp ~= bpp then l.score = l.score * BYTE_LEVEL_PACKED end
  end
  for _, l in ipairs(found) do
    local rows = 1
    while (l.stride * rows) % 1 ~= 0 or l.stride * rows < profiles.MIN_STRIDE do rows = rows * 2 end
    local whole = at_stride[l.stride * rows]
    if not whole and l.stride * rows <= profile.kmax then l.score = UNSUPPORTED * l.score end
  end
  -- At the packed depth the pixels' rows are the measure (whole bytes a
  -- row may be a pixel or two off); the bytes' rows give the other depths.
  for _, l in ipairs(layouts) do
    if l.bpp ~= bpp then found[#found + 1] = l end
  end
  table.sort(found, by_score)
  settle_by_coherence(reader, first, last, found)
  return found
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
