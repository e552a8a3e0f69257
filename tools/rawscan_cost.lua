-- What a candidate layout costs to code: its rows decoded at its depth,
-- each pixel predicted from its neighbours to the left and above, and the
-- residuals' adaptive code length in bits per byte of the region. The true
-- layout predicts its own pixels best; a wrong depth splits or mixes
-- pixels, a wrong width puts unrelated pixels above each other. One measure
-- for every depth, so depth and width are decided together.

local ffi = require "ffi"
local native = require "rawscan_native"

local C = {}

local MSB_FIRST, BIG_ENDIAN, RGB555, GREY, LEFT_ONLY = 1, 2, 16, 32, 64

-- The native pass's flags for a layout { bpp, msb_first, format, big_endian }.
function C.flags(layout)
  local flags = 0
  if layout.msb_first then flags = flags + MSB_FIRST end
  if layout.big_endian then flags = flags + BIG_ENDIAN end
  if layout.format == "rgb555" then flags = flags + RGB555 end
  if layout.format == "grey16" then flags = flags + GREY end
  return flags
end

-- The row stride of a layout in bits: its padded stride, or its width's
-- pixels (packed rows run on across bytes).
local function stride_bits(layout)
  return math.floor(layout.stride * 8 + 0.5)
end

-- The bytes every candidate of a region is coded over: `count` windows of
-- `span` bytes spread over [first + context, last), context the room left
-- for the rows above (two rows of the widest candidate), at most a third
-- of the region.
-- Of places spread evenly, the windows whose bytes change most from one to
-- the next: a sparse picture (a few sprites on a blank sheet) is coded where
-- it has pixels.
local PLACES = 16
function C.sample(reader, first, last, widest, count, span)
  local length = last - first
  local context = math.min(2 * widest + 8, math.floor(length / 3))
  local room = length - context
  local windows = {}
  if room <= count * span then
    windows[1] = { first + context, room }
  else
    local places = {}
    for i = 0, PLACES - 1 do
      local at = first + context + math.floor(i * (room - span) / (PLACES - 1))
      local p, got = reader:window(at, span)
      places[#places + 1] = { at = at, order = i,
                              change = got > 1 and native.rawscan_difference(p, p + 1, got - 1) or 0 }
    end
    table.sort(places, function(a, b)
      if a.change ~= b.change then return a.change > b.change end
      return a.order < b.order
    end)
    for i = 1, count do windows[i] = { places[i].at, span } end
    table.sort(windows, function(a, b) return a[1] < b[1] end)
  end
  return { first = first, context = context, windows = windows, bytes = math.min(room, count * span) }
end

-- Whether a layout's rows fit the sample's room for context.
function C.fits(sample, layout)
  return 2 * math.ceil(layout.stride) + 8 <= sample.context
end

local hist = ffi.new("double[1280]")

-- Bits a byte that the layout's rows cost over the sample (nil when its
-- rows do not fit); left_only codes them without rows, the measure of what
-- rows add.
function C.bits_per_byte(reader, sample, layout, left_only)
  if not C.fits(sample, layout) or layout.width * layout.bpp > stride_bits(layout) then return nil end
  local bits = stride_bits(layout)
  local flags = C.flags(layout) + (left_only and LEFT_ONLY or 0)
  local context = 2 * math.ceil(layout.stride) + 8
  ffi.fill(hist, ffi.sizeof(hist))
  for _, w in ipairs(sample.windows) do
    local from = w[1] - context
    local p, got = reader:window(from, context + w[2])
    if got > context then
      local phase = ((from - sample.first) * 8) % bits
      native.rawscan_residuals(p, got, context, layout.bpp, flags, layout.width, bits, phase, hist)
    end
  end
  return native.rawscan_code_length(hist, layout.bpp, flags) / sample.bytes
end

return C
