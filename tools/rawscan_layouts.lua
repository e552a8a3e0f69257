-- SPDX-License-Identifier: MIT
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
-- not, the multiple is a run of equal pictures of that many rows. Exactly
-- is in bytes too: a smooth photo's rows ten apart may differ by a fiftieth
-- of what a tenth of a row's do, and a dark one's rows by a twentieth of a
-- level, and still differ.
local MULTIPLE, EXACT, SAME = 1.2, 0.02, 0.01
local function demote_multiples(layouts, length)
  for i = 1, math.min(#layouts, 8) do
    local t = layouts[i]
    for j = 1, #layouts do
      local s = layouts[j]
      if s.bpp == t.bpp and s.stride < t.stride and t.stride % s.stride == 0 and s.difference and t.difference
         and not s.frame_rows then
        if t.difference <= EXACT * s.difference and t.difference <= SAME then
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

-- A run of equal pictures whose rows are listed nowhere: its frame repeats
-- exactly, every byte, and comes first, with the frame as one row (a
-- smooth wallpaper's padded rows may repeat to within a hundredth of a
-- level, and are no frames). The frame holds whole
-- rows, so of the strides that divide it (two rows a frame or more), the one
-- that dips most as a row does (below what bytes drawn apart differ by and
-- below the strides a pixel aside) is the row; a font sheet's rows dip
-- faintly.
local DIPS = 0.05
local function row_of_frame(profile, layouts, length)
  local best = layouts[1]
  if not best or best.frame_rows or best.bpp < 8 or best.stride % 1 ~= 0 or best.difference ~= 0 then return end
  local S, B = best.stride, best.bpp / 8
  local U = profile:unrelated()
  local row, most
  for s = math.max(profiles.MIN_STRIDE, ranking.MIN_WIDTH * B), S / 2 do
    if S % s == 0 and s % B == 0 and s + B <= profile.kmax then
      local d, left, right = profile:lag(s), profile:lag(s - B), profile:lag(s + B)
      if d and left and right and d > SAME then
        local score = (1 - d / U) * (0.3 + 0.7 * (1 - 2 * d / (left + right)))
        if score >= (most or DIPS) then row, most = s, score end
      end
    end
  end
  if not row then return end
  table.insert(layouts, 1, { bpp = best.bpp, width = row / B, stride = row, score = best.score,
                             difference = profile:lag(row), frame_rows = S / row, frames = math.floor(length / S) })
  best.score = 0.5 * best.score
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
  -- The difference h rows on at place i, or nil past the region's end.
  local function apart(i, h)
    if places[i] + h * S + len > last then return nil end
    local p, got = reader:window(places[i] + h * S, len)
    return got == len and native.rawscan_difference(ffi.cast("const uint8_t*", samples[i]), p, len) / len or nil
  end
  -- Rows that do not change at all tell nothing; a smooth picture's rows
  -- change little, and its frames still repeat exactly.
  local sum, compared, lead, most = 0, 0, nil, 0
  for i = 1, #places do
    local d = apart(i, 1)
    if d then
      sum, compared = sum + d, compared + 1
      if d > most then lead, most = i, d end
    end
  end
  if not lead then return end
  local bound = EXACT * sum / compared
  -- The place whose rows change most goes down the region in order (the
  -- reader's buffers follow; a flat sky repeats at every h); every other
  -- place must repeat too, each asked only while all before it did.
  local function repeats(h)
    for i = 1, #places do
      local d = i ~= lead and apart(i, h)
      if d and d > bound then return false end
    end
    return true
  end
  for h = 2, math.floor(rows / 2) do
    local d = apart(lead, h)
    if not d then return end
    if d <= bound and repeats(h) then
      layout.frame_rows, layout.frames = h, math.floor(rows / h)
      return
    end
  end
end

-- Equal frames repeat exactly only at a whole number of their rows. Where
-- the best layout's rows hold none, the region may still be K equal frames
-- (its bytes F = length / K apart equal at 16 places, the most K up to 16
-- that holds): a layout close behind whose stride divides F (a line
-- drawing's faint rows, chance strides scoring about as well) is the
-- picture's.
local MOST_FRAMES, TELLING = 16, 4
local function equal_frames(reader, first, last, profile)
  local length = last - first
  for K = MOST_FRAMES, 2, -1 do
    local F = length / K
    -- (Frames within the profile's lags show there first.)
    if F % 1 == 0 and F >= 64 and (F > profile.kmax or profile:lag(F) == 0) then
      local len, equal, telling = math.min(F, 1024), true, 0
      for i = 0, 15 do
        local at = first + math.floor(i * (length - F - len) / 15)
        local a, got_a = reader:window(at, len)
        local here = got_a == len and ffi.string(a, len)
        local b, got_b = reader:window(at + F, len)
        if not here or got_b ~= len or ffi.string(b, len) ~= here then equal = false; break end
        if here ~= here:sub(1, 1):rep(len) then telling = telling + 1 end
      end
      -- Bytes of one value are equal anywhere: a dark wallpaper with a
      -- small logo may hold them at every place.
      if equal and telling >= TELLING then return F, K end
    end
  end
end

local function frames_first(reader, first, last, layouts, profile)
  local best = layouts[1]
  if not best then return end
  frames_of(reader, first, last, best)
  if best.frame_rows then return end
  local F, K = equal_frames(reader, first, last, profile)
  if not F then return end
  for i, l in ipairs(layouts) do
    if l.stride % 1 == 0 and F % l.stride == 0 and F / l.stride >= 2 then
      l.frame_rows, l.frames = F / l.stride, K
      ranking.promote(layouts, i)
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

-- A strip of tiles whose row is no whole number of tiles (ten 97-pixel
-- icons and a pixel more): the row below lies a pixel or two aside of a
-- multiple of the tile, where the differences dip clearly below those a
-- tile either way and a pixel either way. At a true row the rows below lie
-- straight below, and a slant drifts aside slowly, row by row.
local ASIDE_DIP = 0.9
local function tile_row_aside(profile, T, B)
  local reach = math.min(TILES, math.floor((profile.kmax - (NEAR + 1) * B) / T) - 1)
  -- (Lags seen by few runs, near the region's end, are too uncertain.)
  local enough = 0.25 * profile.counts[profiles.MIN_STRIDE]
  local function d(n, j)
    local k = n * T + j * B
    return k <= profile.kmax and profile.counts[k] >= enough and profile:lag(k)
  end
  -- Whether the differences n tiles and j pixels on dip clearly.
  local function dips(n, j)
    local here = d(n, j)
    if not here then return false end
    local around = math.min(d(n - 1, j) or 0, d(n + 1, j) or 0, d(n, j - 1) or 0, d(n, j + 1) or 0)
    return here < ASIDE_DIP * around
  end
  -- The row two below dips as well, twice as far aside.
  for n = 2, reach do
    for j = -NEAR, NEAR do
      if j ~= 0 and dips(n, j) and dips(2 * n, 2 * j) then
        return n * T + j * B
      end
    end
  end
end

local function settle_tiles(profile, layouts, aside_only)
  local best = layouts[1]
  if not best or best.stride % 1 ~= 0 or best.frame_rows or best.padded then return end
  -- (Packed tiles of whole bytes, a glyph sheet's, are told as bytes' are;
  -- their rows a pixel aside only in the pixels.)
  local n = not aside_only and tile_rows(profile, best.stride)
  local row = n and n * best.stride or best.bpp >= 8 and tile_row_aside(profile, best.stride, best.bpp / 8)
  if not row then return end
  ranking.put_first(layouts, row, profile:lag(row))
  -- (Its tiles are the row's whole fractions: they are no near misses of it.)
  if layouts[1].stride == row then layouts[1].from_tiles = true end
end

-- Rows padded at their end: the bytes after a row's pixels are the same in
-- every row while its first pixel's are not. Looks at up to 64 rows at 8
-- places; gives the columns that are the same in all of them at the end of
-- the row and at its start, the bytes of the last one's value at the end,
-- that value, the first row's bytes and, for packed_fields, the bits that
-- vary in the last byte that varies (its last fields may be padding too).
local function constant_ends(reader, first, last, S, packed_fields)
  if S > 32768 then return 0, 0 end
  local rows_total = math.floor((last - first) / S)
  local rows = math.min(64, rows_total)
  if rows < 4 then return 0, 0 end
  local varies = ffi.new("uint8_t[?]", S)
  local reference
  local function place(i) return first + math.floor(i * (rows_total - rows) / 7) * S end
  for i = 0, 7 do
    local at = place(i)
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
  local mixed = 0
  if packed_fields and reference and tail < S then
    local c, want = S - 1 - tail, reference:byte(S - tail)
    for i = 0, 7 do
      local p, got = reader:window(place(i), rows * S)
      if got == rows * S then
        for r = 0, rows - 1 do mixed = bit.bor(mixed, bit.bxor(p[r * S + c], want)) end
      end
    end
  end
  return lead, tail, run, reference and reference:byte(S), reference, mixed
end

-- Packed rows padded to whole bytes (29 pixels of 4 bits in 16 bytes): the
-- fields after the row's last pixel are zeros, the same in every row (the
-- padding rawdump, BMP and XBM write), after a constant border of another
-- value; less than 4 bytes of them, or a picture's own empty columns are
-- likelier.
local function pad_packed(reader, first, last, layout)
  local S, bpp = layout.stride, layout.bpp
  if S % 1 ~= 0 or layout.frame_rows then return end
  local lead, tail, _, _, reference, mixed = constant_ends(reader, first, last, S, true)
  if not reference or tail >= S then return end
  local per, mask = 8 / bpp, bit.lshift(1, bpp) - 1
  -- The field k places from the row's end (0 the last), its bits and
  -- whether it is constant.
  local function field(k)
    local c = S - 1 - math.floor(k / per)
    local i = per - 1 - k % per
    local shift = layout.msb_first and 8 - (i + 1) * bpp or i * bpp
    local constant = c > S - 1 - tail or bit.band(bit.rshift(mixed, shift), mask) == 0
    return bit.band(bit.rshift(reference:byte(c + 1), shift), mask), constant
  end
  local zeros, fields = 0, S * per
  while zeros < fields do
    local v, constant = field(zeros)
    if v ~= 0 or not constant then break end
    zeros = zeros + 1
  end
  if zeros == 0 or zeros >= fields or zeros * bpp >= 32 then return end
  -- Only a zero run that closes a constant border of another value is
  -- padding: a sprite's or a glyph sheet's own empty columns are zeros too.
  local v, constant = field(zeros)
  if lead == 0 or not constant or v == 0 then return end
  local width = fields - zeros
  if width >= ranking.MIN_WIDTH then layout.width, layout.padded, layout.zero_end = width, true, true end
end

local FAINT = 0.05               -- weakest row score listed for a region asked about by itself
local FAINT_BYTES = 1024         -- fewest bytes whose faint rows tell more than chance
-- Faint rows are listed for a region asked about by itself (not a segment's
-- stretch, which needs clear rows to be a segment at all) of enough bytes.
local function faint_allowed(options, first, last)
  return not options.strict and last - first >= FAINT_BYTES
end
local PITCH = 16
-- Rows padded to 4 bytes by 1 to 3 zeros whose bytes are whole 24-bit
-- pixels are listed at 8 bpp where the first lags say grey (their stride
-- is no whole number of 24-bit pixels): where each byte codes clearly
-- cheaper from the byte 3 back (the same channel of the pixel to its left)
-- than from the one before it, they are 24-bit pixels, BMP's rows.
local CHANNELS = 0.8
local function bmp_pixels(reader, first, last, layout, tail)
  local S = layout.stride
  local width = math.ceil((S - tail) / 3)
  if S % 4 ~= 0 or S - 3 * width < 1 or S - 3 * width > 3 or width < ranking.MIN_WIDTH then return end
  local bytes, pixels = ranking.costs(reader, first, last, { S }, 1), ranking.costs(reader, first, last, { S }, 3)
  if bytes and pixels and pixels[1] < CHANNELS * bytes[1] then layout.bpp, layout.width = 24, width end
end
local PIXEL_LAGS = 16384        -- widest packed row looked for, in pixels
local function pad_rows(reader, first, last, layout)
  if layout.bpp < 8 then return pad_packed(reader, first, last, layout) end
  if layout.frame_rows then return end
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
  -- (A framebuffer's pitch is a multiple of 256 bytes: zeros that bring a
  -- row whose first pixel varies to it are padding, also after a constant
  -- alpha byte; an icon's rows are shorter.)
  local pitch = layout.stride % 256 == 0 and lead == 0 and last_value == 0 and run >= B - 1
  if B > 1 and layout.stride % B == 0 and tail < PITCH and not bmp and not pitch then return end
  if pitch and tail < PITCH then tail = run end
  local width = math.ceil((layout.stride - tail) / B)
  if width * B < layout.stride and width >= ranking.MIN_WIDTH then
    layout.width, layout.padded, layout.zero_end = width, true, last_value == 0
    if B == 1 then bmp_pixels(reader, first, last, layout, tail) end
  end
end

-- Padding lines up down every row only at the true stride (a pixel aside
-- it drifts off the row's end row by row): of the best layout and those a
-- pixel or two aside of it, one whose rows end in zeros, as padding does,
-- goes first (a picture's own wide white border lines up a pixel aside
-- too). So does a padded row whose pixels are a strip of the best's tiles
-- (to a pixel or two): the tiles repeat along the row, the padding only
-- at its end. (At a whole multiple of the best's stride the rows are
-- taken several times, and their end is the picture's own last column.)
local function settle_by_padding(layouts)
  local best = layouts[1]
  if not best or best.zero_end then return end
  local function aside(l)
    if math.abs(l.stride - best.stride) <= NEAR * math.max(1, l.bpp / 8) then return true end
    local n = math.floor(l.width / best.width + 0.5)
    return l.padded and n >= 2 and math.abs(l.width - n * best.width) <= NEAR and l.stride % best.stride ~= 0
  end
  for i = 2, math.min(3, #layouts) do
    local l = layouts[i]
    if l.zero_end and l.bpp == best.bpp and aside(l) then
      ranking.promote(layouts, i)
      return
    end
  end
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
  if chosen then ranking.promote(layouts, chosen) end
end

local function settle_by_cost(reader, first, last, layouts, profile)
  -- (A row of tiles a pixel off a whole number of them is near a fraction
  -- of itself: the tiles' rule has told it already.)
  if layouts[1] and not layouts[1].from_tiles then ranking.settle_fractions(reader, first, last, layouts, profile) end
  ranking.settle_tile_rows(reader, first, last, layouts)
  if ranking.settle_depth(reader, first, last, layouts) and layouts[1].bpp == 16 and not layouts[1].format then
    local word = words.choose(reader, first, last)
    layouts[1].format, layouts[1].big_endian = word.format, word.big_endian
  end
  ranking.settle_by_drift(reader, first, last, layouts)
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
  local ranked = ranking.rank(profile, { [8] = true }, FAINT, 8)
  local faint = not options.strict and likely < 8
  -- Slanted edges repeat as well a pixel or two aside in the pixels too:
  -- their columns tell, as bytes' do.
  settle_by_columns(pixels, 0, pixels.last, ranked)
  -- The pixels' rows are told from a strip's tiles a pixel aside of a
  -- multiple as bytes' rows are (at whole multiples, a near miss's
  -- multiples dip too).
  local tile = ranked[1]
  settle_tiles(profile, ranked, true)
  -- A font sheet's row of glyphs codes far cheaper than a glyph's, in the
  -- pixels as in bytes.
  if ranked[1] == tile then ranking.settle_tile_rows(pixels, 0, pixels.last, ranked) end
  for _, l in ipairs(ranked) do
    if l.width >= ranking.MIN_WIDTH and (l.score >= ranking.THRESHOLD or faint) then
      list[#list + 1] = { bpp = bpp, width = l.width, stride = l.width * bpp / 8, msb_first = msb_first or nil,
                          score = l.score, tiles_row = l ~= tile and l == ranked[1] or nil }
    end
  end
  return list
end

-- 16-bit rows from the words' high bytes alone: a word's low byte holds the
-- low, changing bits of its fields (a grainy photo's noise), which blur the
-- bytes' rows. A 16-bit layout of the bytes scores at least what its rows
-- score in the high bytes; where the bytes list no 16-bit rows at all (small
-- icons), the high bytes' rows are listed.
local function high_rows(reader, first, last, word, layouts, options)
  local high = words.high_bytes(reader, first, last, word.big_endian)
  local profile = profiles.region(high, 0, high.last, { scratch = options.scratch, max_stride = PIXEL_LAGS,
                                                        span = 4096, nstarts = 64 })
  if not profile then return end
  local at, any = {}, false
  for _, l in ipairs(layouts) do if l.bpp == 16 and not l.padded then at[l.width], any = l, true end end
  for _, h in ipairs((ranking.rank(profile, { [8] = true }, nil, 8))) do
    local l = at[h.width]
    if l then l.score = math.max(l.score, h.score)
    elseif not any and h.width >= ranking.MIN_WIDTH then
      layouts[#layouts + 1] = { bpp = 16, width = h.width, stride = 2 * h.width, score = h.score,
                                difference = profile:lag(h.width) }
    end
  end
  table.sort(layouts, by_score)
end

-- The layouts of the bytes [first, last), best first (options: the
-- profile's, see rawscan_profile.lua).
local BYTE_LEVEL_PACKED = 0.6   -- packed layouts of whole-byte rows, beside those of the pixels
local CLEARLY_PACKED = 0.35     -- packed fields alike enough to outweigh dips every 4 bytes
local WHOLE_BYTES = 2           -- nibbles within a byte against across bytes: one byte a pixel, not packed
local UNSUPPORTED = 0.5         -- packed rows whose bytes do not repeat where they line up
local SUPPORTING = 0.15         -- a clear dip of the bytes where packed rows line up (as a depth's)
local UNDIPPED = 0.5            -- evidence of 32-bit pixels below which pairs of bytes may be words
-- The layouts of the depths allowed alone: the passes that look at other
-- depths' evidence (16-bit words' high bytes, packed fields) must not list them.
local function of_depths(found, allowed)
  local kept = {}
  for _, l in ipairs(found) do
    if allowed[l.bpp] then kept[#kept + 1] = l end
  end
  return kept
end

local of_region
function L.of_region(reader, first, last, allowed, options)
  return of_depths(of_region(reader, first, last, allowed, options), allowed)
end

function of_region(reader, first, last, allowed, options)
  options = options or {}
  local profile = profiles.region(reader, first, last, options)
  if not profile then return {} end
  local likely, evidence = depth.likely(profile)
  -- 16-bit words the first lags miss (line art, fonts, grainy textures):
  -- far fewer pairs of bytes within words than across them. 32-bit pixels
  -- pair so too, and dip every 4 bytes.
  if likely ~= 16 and evidence[32] < UNDIPPED and words.paired(reader, first, last) then likely = 16 end
  -- Packed fields that are equal in whole groups are wider pixels of few levels.
  local bpp, msb_first
  -- (24 bpp told by dips every 6 bytes alone are packed rows of 6 bytes;
  -- rows of 3 bytes dip every 3 as 24-bit pixels do.)
  local six = likely == 24 and packed.rows_of_six(profile)
  if likely <= 8 or evidence.faint or likely >= 24 then
    local alike
    local fields = packed.evidence(reader, first, last)
    bpp, msb_first, alike = packed.choose(fields)
    -- Sprites and tiles that repeat every 32 pixels dip every 4 bytes as
    -- 32-bit pixels do, packed rows of 6 bytes every 6 as 24-bit pixels two
    -- apart: packed fields that are clearly neighbours win.
    -- (So do fields whose pair across a byte's end is neighbours in one
    -- bit order alone: a stream of bits, not wider pixels' bytes.)
    local clearly, ordered = alike and alike < CLEARLY_PACKED, alike and packed.ordered(fields, bpp)
    if (likely == 32 or six and not evidence.faint) and not (clearly or ordered) then bpp = nil end
    -- Where every multiple of 3 dips, both: rows of 3 bytes, not pixels.
    if likely == 24 and not six and not evidence.faint and not (clearly and ordered) then bpp = nil end
    -- Bytes made of equal groups of 2 or 4 bits throughout (not whole bytes
    -- of 0 and 255) are pixels of few levels at that depth, not 24- or
    -- 32-bit channels, however their rows dip (a font sheet's glyphs every
    -- 3 or 4 bytes).
    if likely >= 24 and not bpp then
      local wide = packed.uniform_depth(reader, first, last, 1)
      if wide == 2 or wide == 4 then bpp, msb_first = wide, packed.msb_first(fields, wide) end
    end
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
  local word = likely == 16 and words.choose(reader, first, last)
  if word and allowed[16] then high_rows(reader, first, last, word, layouts, options) end
  demote_multiples(layouts, last - first)
  table.sort(layouts, by_score)
  row_of_frame(profile, layouts, last - first)
  settle_by_columns(reader, first, last, layouts)
  settle_tiles(profile, layouts)
  frames_first(reader, first, last, layouts, profile)
  for i = 1, math.min(3, #layouts) do pad_rows(reader, first, last, layouts[i]) end
  settle_by_padding(layouts)
  if word then
    for _, l in ipairs(layouts) do
      if l.bpp == 16 then l.format, l.big_endian = word.format, word.big_endian end
    end
  end
  if not (bpp and allowed[bpp]) then
    settle_by_coherence(reader, first, last, layouts)
    settle_by_cost(reader, first, last, layouts, profile)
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
    -- (Or the bytes dip clearly where the rows first line up with them,
    -- also under the profile's 8 bytes: a 48-pixel icon's 6 bytes.)
    local aligned = 1
    while (l.stride * aligned) % 1 ~= 0 do aligned = aligned * 2 end
    local whole = at_stride[l.stride * rows] or
                  (l.stride * aligned + 1 <= profile.kmax and depth.dip(profile, l.stride * aligned) >= SUPPORTING)
    if not whole and not l.tiles_row and l.stride * rows <= profile.kmax then l.score = UNSUPPORTED * l.score end
  end
  -- At the packed depth the pixels' rows are the measure (whole bytes a
  -- row may be a pixel or two off); the bytes' rows give the other depths.
  for _, l in ipairs(layouts) do
    if l.bpp ~= bpp then found[#found + 1] = l end
  end
  table.sort(found, by_score)
  -- (A strip's row settled from its tiles keeps its place before them.)
  for i = 2, #found do
    if found[i].tiles_row and found[i].score == found[1].score then table.insert(found, 1, table.remove(found, i)) end
  end
  for i = 1, math.min(3, #found) do
    if found[i].bpp == bpp then pad_rows(reader, first, last, found[i]) end
  end
  settle_by_padding(found)
  settle_by_coherence(reader, first, last, found)
  settle_by_cost(reader, first, last, found, profile)
  return found
end

-- raw2png's options for a layout of `height` rows.
function L.options(layout, height)
  -- (YUV planes by ffmpeg's name: their luma's width and height)
  if layout.pix_fmt then return string.format("--width %d --height %d --pix-fmt %s", layout.width, height, layout.pix_fmt) end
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
