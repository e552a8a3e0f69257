-- rawlayout: decodes raw pictures in their natural layouts into RGB images.
--
--   local rawlayout = require "rawlayout"
--   local need, span = rawlayout.sizes(layout)
--   local image = rawlayout.decode(layout, bytes)
--   local image = rawlayout.decode_picture(layout, h, k [, read])
--   rawlayout.convert(layout, source, pictures)
--
-- A layout is a table:
--   width, height   the picture's size in pixels (whole numbers from 1)
--   bpp             1, 2, 4, 8, 24 or 32
--   flipx, flipy    true: rows run right to left / the bottom row comes first
--   stride          nil: rows follow each other with no gap (packed pixels run
--                   on across rows); a number: each row starts that many bytes
--                   after the previous one's start (at least rawlayout.row_bytes)
--   msb_first       1, 2 and 4 bpp: the first pixel of a byte is in its highest bits
--   bgr             24 and 32 bpp: blue, green, red
--   alpha           32 bpp: the fourth byte becomes the image's alpha plane
--
-- sizes(layout) gives the bytes the picture needs (`need`) and the bytes from
-- its start to where the next picture of a run starts (`span`: a strided
-- picture owns its last row's padding, which the input may leave out).
-- decode(layout, bytes) decodes the picture whose first byte is the first of
-- `bytes` and returns an im image (RGB, with an alpha plane for `alpha`);
-- bytes missing at the end read as 0 (black). decode_picture(layout, h, k)
-- decodes picture k (from 0) of a run that starts at byte layout.offset
-- (default 0) of the stream h (a MemoryHandle or FileHandle), which the
-- plug-in reads directly where the layout allows; where the bytes are needed
-- in hand, read(start, count) gives them if given (h:read otherwise). A
-- stream that ends before its size is an error. Every picture is filled by
-- tesmop.cppmodule.imageFromHandle; this module chooses how to call it and
-- turns the result the right way.
--
-- convert(layout, source, pictures) decodes a run of pictures and writes each
-- as a PNG file, in its smallest exact form (layout.rgb: always RGB or RGBA).
-- layout.offset (default 0) is where the first picture starts in the source.
--   source     { path = P }: a regular file, read where the pictures lie; or
--              { file = F }: an open io file (standard input, a pipe, a
--              device), read from where it stands, in order, no further than
--              the pictures need. Bytes missing at the end read as 0.
--   pictures   count     how many pictures (default 1), each starting `span`
--                        bytes after the one before
--              open(k)   gives the io file, open for binary writing, that takes
--                        picture k (from 0); called before its first byte
--              done(k, f) called once the whole of picture k is written and
--                        flushed to f; the caller closes f
--              progress(done, total)  optional: input bytes worked through so
--                        far of all the pictures', called now and then
-- Pictures may be written side by side and finish in any order. A failure
-- raises an error value { stage = "read" | "write" | "memory", picture = k,
-- reason = TEXT }: what failed, for which picture, in the system's words;
-- what open gave stays the caller's to remove.

local ffi = require "ffi"

local rawlayout = {}

local DEPTHS = { [1] = true, [2] = true, [4] = true, [8] = true, [24] = true, [32] = true }
rawlayout.DEPTHS = DEPTHS

function rawlayout.row_bytes(layout)
  return math.ceil(layout.width * layout.bpp / 8)
end

function rawlayout.sizes(layout)
  local w, h, bpp, stride = layout.width, layout.height, layout.bpp, layout.stride
  if stride then return stride * (h - 1) + rawlayout.row_bytes(layout), stride * h end
  local bytes = math.ceil(w * h * bpp / 8)
  return bytes, bytes
end

-- The width the plug-in fills: a padded packed row is decoded whole, up to
-- its last byte, and cut to the picture's width afterwards.
local function decoded_width(layout)
  if layout.stride and layout.bpp < 8 then -- An error value of convert.
local function failure(stage, k, reason)
  reason = tostring(reason):gsub("^.-%.lua:%d+: ", "")
  error({ stage = stage, picture = k, reason = reason }, 0)
end

function rawlayout.convert(layout, source, pictures)
  check(layout)
  local count, _, span = pictures.count or 1, rawlayout.sizes(layout)
  local offset = layout.offset or 0
  local decode_k
  if source.path then
    local ok, h = pcall(FileHandle, source.path)
    if not ok then failure("read", 0, h) end
    local f, why = io.open(source.path, "rb")
    if not f then failure("read", 0, why) end
    local function read(start, n)
      f:seek("set", start)
      return f:read(n) or ""
    end
    decode_k = function(k) return rawlayout.decode_picture(layout, h, k, read) end
  else
    local skipped = 0
    while skipped < offset do
      local piece = source.file:read(math.min(offset - skipped, 1048576))
      if not piece then break end
      skipped = skipped + #piece
    end
    decode_k = function() return rawlayout.decode(layout, source.file:read(span) or "") end
  end
  local encoding = { rgb = layout.rgb or nil }
  for k = 0, count - 1 do
    local ok, image = pcall(decode_k, k)
    if not ok then failure("read", k, image) end
    local png
    ok, png = pcall(function() return image:EncodePNG(encoding) end)
    image:Destroy()
    if not ok then failure("memory", k, png) end
    local f = pictures.open(k)
    local written, why = f:write(png)
    if written then written, why = f:flush() end
    if not written then failure("write", k, why) end
    pictures.done(k, f)
    if pictures.progress then pictures.progress((k + 1) * span, count * span) end
  end
end

return rawlayout.row_bytes(layout) * 8 / layout.bpp end
  return layout.width
end

-- Padded rows cut to the bytes they use, so that they follow each other.
local function cut_rows(bytes, layout)
  local stride, used = layout.stride, rawlayout.row_bytes(layout)
  if stride == used then return bytes end
  local src, dst = ffi.cast("const uint8_t*", bytes), ffi.new("uint8_t[?]", used * layout.height)
  local length = 0
  for r = 0, layout.height - 1 do
    local start = r * stride
    if start >= #bytes then break end
    local n = math.min(used, #bytes - start)
    ffi.copy(dst + length, src + start, n)
    length = length + n
  end
  return ffi.string(dst, length)
end

-- Byte tables turning the first pixel's slot from the highest bits to the lowest.
local msb_tables = {}
local function msb_table(bpp)
  if msb_tables[bpp] then return msb_tables[bpp] end
  local t, slots, mask = ffi.new("uint8_t[256]"), 8 / bpp, 2 ^ bpp
  for byte = 0, 255 do
    local turned = 0
    for slot = 0, slots - 1 do
      local value = math.floor(byte / mask ^ (slots - 1 - slot)) % mask
      turned = turned + value * mask ^ slot
    end
    t[byte] = turned
  end
  msb_tables[bpp] = t
  return t
end

local function translate(bytes, table_)
  local n = #bytes
  local src, dst = ffi.cast("const uint8_t*", bytes), ffi.new("uint8_t[?]", n)
  for i = 0, n - 1 do dst[i] = table_[src[i]] end
  return ffi.string(dst, n)
end

-- Every fourth byte of 32-bit pixels, for `count` pixels (0 past the end).
local function fourth_bytes(bytes, count)
  local src, dst = ffi.cast("const uint8_t*", bytes), ffi.new("uint8_t[?]", count)
  local whole = math.min(count, math.floor(#bytes / 4))
  for i = 0, whole - 1 do dst[i] = src[4 * i + 3] end
  return ffi.string(dst, count)
end

-- A plane whose rows are in stream order (first stream row at index 0, each
-- row `from_width` wide, left to right as in the stream) put in image order:
-- plane row 0 is the picture's bottom, rows cut to `width`.
local function place(plane, from_width, layout)
  local w, h, flipx, flipy = layout.width, layout.height, layout.flipx, layout.flipy
  local src, dst = ffi.cast("const uint8_t*", plane), ffi.new("uint8_t[?]", w * h)
  for r = 0, h - 1 do
    local from, to = src + r * from_width, dst + (flipy and r or h - 1 - r) * w
    if flipx then
      for x = 0, w - 1 do to[x] = from[w - 1 - x] end
    else
      ffi.copy(to, from, w)
    end
  end
  return ffi.string(dst, w * h)
end

-- Fills an image from the stream h, which stands at the picture's first byte.
local function fill(h, width, height, bpp, flipx, flipy)
  local image = im.ImageCreate(width, height, im.RGB, im.BYTE)
  tesmop.cppmodule.imageFromHandle({
    h = h, width = width, height = height, bpp = bpp, flipx = flipx and 1 or 0, flipy = flipy and 1 or 0,
  }, image)
  return image
end

-- Packed pixels: the plug-in fetches a byte where the destination index
-- starts a group, so a stream only reads straight through when rows go to
-- the planes from index 0 upwards, unflipped. Whole-byte rows unflipped read
-- straight in either row order.
local function decode_packed(layout, h)
  local wd, per_byte = decoded_width(layout), 8 / layout.bpp
  if wd == layout.width and not layout.flipx and wd % per_byte == 0 then
    return fill(h, wd, layout.height, layout.bpp, false, layout.flipy)
  end
  local filled = fill(h, wd, layout.height, layout.bpp, false, true)
  local grey = place(filled:GetPlane(0), wd, layout)
  local image = filled
  if wd ~= layout.width then
    filled:Destroy()
    image = im.ImageCreate(layout.width, layout.height, im.RGB, im.BYTE)
  end
  for i = 0, 2 do image:SetPlane(i, grey) end
  return image
end

-- Decodes the picture at the position of the stream h, whose bytes the
-- plug-in reads as they stand; `bytes`, the same bytes, give the alpha.
local function decode_stream(layout, h, bytes)
  local bpp = layout.bpp
  local image
  if bpp < 8 then
    image = decode_packed(layout, h)
  else
    -- Whole-byte pixels: the plug-in's own flips are the natural ones.
    image = fill(h, layout.width, layout.height, bpp, layout.flipx, layout.flipy)
  end
  if layout.bgr and bpp >= 24 then
    local red, blue = image:GetPlane(0), image:GetPlane(2)
    image:SetPlane(0, blue)
    image:SetPlane(2, red)
  end
  if layout.alpha and bpp == 32 then
    local w = layout.width
    image:AddAlpha()
    image:SetPlane(3, place(fourth_bytes(bytes, w * layout.height), w, layout))
  end
  return image
end

local function check(layout)
  assert(DEPTHS[layout.bpp], "rawlayout: bpp must be 1, 2, 4, 8, 24 or 32")
  assert(not layout.stride or layout.stride >= rawlayout.row_bytes(layout), "rawlayout: stride shorter than a row")
end

function rawlayout.decode(layout, bytes)
  check(layout)
  if layout.stride then bytes = cut_rows(bytes, layout) end
  if layout.msb_first and layout.bpp < 8 then bytes = translate(bytes, msb_table(layout.bpp)) end
  return decode_stream(layout, MemoryHandle(bytes), bytes)
end

-- Padded rows, the bit order and the alpha need the bytes in hand; any other
-- layout the plug-in reads straight from the stream.
local function reads_straight(layout)
  return not (layout.stride or layout.msb_first or layout.alpha)
end

function rawlayout.decode_picture(layout, h, k, read)
  check(layout)
  local _, span = rawlayout.sizes(layout)
  -- A picture past the end starts at the end: the stream is at its end only there.
  local size = h:size()
  local start = math.min((layout.offset or 0) + (k or 0) * span, size)
  h:seek(start)
  if reads_straight(layout) then return decode_stream(layout, h) end
  local bytes = read and read(start, span) or h:read(span)
  if #bytes < math.min(span, size - start) then
    error(string.format("the stream ended after %d of its %d bytes", start + #bytes, size), 0)
  end
  -- An error value of convert.
local function failure(stage, k, reason)
  reason = tostring(reason):gsub("^.-%.lua:%d+: ", "")
  error({ stage = stage, picture = k, reason = reason }, 0)
end

function rawlayout.convert(layout, source, pictures)
  check(layout)
  local count, _, span = pictures.count or 1, rawlayout.sizes(layout)
  local offset = layout.offset or 0
  local decode_k
  if source.path then
    local ok, h = pcall(FileHandle, source.path)
    if not ok then failure("read", 0, h) end
    local f, why = io.open(source.path, "rb")
    if not f then failure("read", 0, why) end
    local function read(start, n)
      f:seek("set", start)
      return f:read(n) or ""
    end
    decode_k = function(k) return rawlayout.decode_picture(layout, h, k, read) end
  else
    local skipped = 0
    while skipped < offset do
      local piece = source.file:read(math.min(offset - skipped, 1048576))
      if not piece then break end
      skipped = skipped + #piece
    end
    decode_k = function() return rawlayout.decode(layout, source.file:read(span) or "") end
  end
  local encoding = { rgb = layout.rgb or nil }
  for k = 0, count - 1 do
    local ok, image = pcall(decode_k, k)
    if not ok then failure("read", k, image) end
    local png
    ok, png = pcall(function() return image:EncodePNG(encoding) end)
    image:Destroy()
    if not ok then failure("memory", k, png) end
    local f = pictures.open(k)
    local written, why = f:write(png)
    if written then written, why = f:flush() end
    if not written then failure("write", k, why) end
    pictures.done(k, f)
    if pictures.progress then pictures.progress((k + 1) * span, count * span) end
  end
end

return rawlayout.decode(layout, bytes)
end

-- An error value of convert.
local function failure(stage, k, reason)
  reason = tostring(reason):gsub("^.-%.lua:%d+: ", "")
  error({ stage = stage, picture = k, reason = reason }, 0)
end

function rawlayout.convert(layout, source, pictures)
  check(layout)
  local count, _, span = pictures.count or 1, rawlayout.sizes(layout)
  local offset = layout.offset or 0
  local decode_k
  if source.path then
    local ok, h = pcall(FileHandle, source.path)
    if not ok then failure("read", 0, h) end
    local f, why = io.open(source.path, "rb")
    if not f then failure("read", 0, why) end
    local function read(start, n)
      f:seek("set", start)
      return f:read(n) or ""
    end
    decode_k = function(k) return rawlayout.decode_picture(layout, h, k, read) end
  else
    local skipped = 0
    while skipped < offset do
      local piece = source.file:read(math.min(offset - skipped, 1048576))
      if not piece then break end
      skipped = skipped + #piece
    end
    decode_k = function() return rawlayout.decode(layout, source.file:read(span) or "") end
  end
  local encoding = { rgb = layout.rgb or nil }
  for k = 0, count - 1 do
    local ok, image = pcall(decode_k, k)
    if not ok then failure("read", k, image) end
    local png
    ok, png = pcall(function() return image:EncodePNG(encoding) end)
    image:Destroy()
    if not ok then failure("memory", k, png) end
    local f = pictures.open(k)
    local written, why = f:write(png)
    if written then written, why = f:flush() end
    if not written then failure("write", k, why) end
    pictures.done(k, f)
    if pictures.progress then pictures.progress((k + 1) * span, count * span) end
  end
end

return rawlayout
