-- SPDX-License-Identifier: MIT
-- The contact sheet: pictures decoded through the plug-in at candidate
-- layouts, scaled to tiles side by side, each with its layout written under
-- it, saved as one PNG.

local ffi = require "ffi"
local font = require "rawscan_font"
local rawlayout = require "rawlayout"

local S = {}

local TILE = 200          -- longest side of a tile's picture
local MAX_PIXELS = 4 * 1024 * 1024  -- most pixels decoded for one tile
local PER_ROW = 5         -- tiles in a row of the sheet
local GAP, SCALE = 8, 2   -- space around tiles, font cells per glyph cell
local BACKGROUND, INK = 48, 255

-- Decodes rows x width pixels of the natural layout at offset, through the
-- plug-in by the decoder of the natural layouts raw2png uses.
function S.decode(h, offset, layout, rows)
  local picture = { width = layout.width, height = rows, bpp = layout.bpp, msb_first = layout.msb_first,
                    stride = layout.padded and layout.stride or nil, form = layout.format,
                    big_endian = layout.big_endian }
  local need = rawlayout.sizes(picture)
  h:seek(offset)
  return rawlayout.decode(picture, h:read(need))
end

-- A tile: the picture scaled so its longer side is about TILE pixels, its
-- rows top first; only the scaled pixels are kept.
local function tile(h, entry)
  local layout = entry.layout
  local rows = math.max(1, math.min(layout.frame_rows or entry.height, math.floor(MAX_PIXELS / layout.width)))
  local image = S.decode(h, entry.offset, layout, rows)
  -- A grey16 picture is one plane of 16-bit samples: its high bytes are shown.
  local grey, wide = image:ColorSpace() == im.GRAY, image:DataType() == im.USHORT
  local planes = grey and { image:GetPlane(0) } or { image:GetPlane(0), image:GetPlane(1), image:GetPlane(2) }
  image:Destroy()
  local sample = wide and "const uint16_t*" or "const uint8_t*"
  local shift = wide and 8 or 0
  local longest = math.max(layout.width, rows)
  local scale = longest >= TILE and TILE / longest or math.min(4, math.floor(TILE / longest))
  local w, hgt = math.max(1, math.floor(layout.width * scale)), math.max(1, math.floor(rows * scale))
  local thumb = {}
  for p = 1, #planes do
    local source, out = ffi.cast(sample, planes[p]), ffi.new("uint8_t[?]", w * hgt)
    for y = 0, hgt - 1 do
      -- The decoded image's top row is its last plane row.
      local row = (rows - 1 - math.floor(y * rows / hgt)) * layout.width
      for x = 0, w - 1 do out[y * w + x] = bit.rshift(source[row + math.floor(x * layout.width / w)], shift) end
    end
    thumb[p] = out
  end
  for p = #planes + 1, 3 do thumb[p] = thumb[1] end
  return { pixels = thumb, w = w, h = hgt, labels = entry.labels }
end

local function text_width(lines)
  local widest = 0
  for _, line in ipairs(lines) do widest = math.max(widest, font.width(line) * SCALE) end
  return widest
end

-- The entries ({ offset, layout, height, labels }) as a sheet, the first
-- MAX_TILES of them: the bytes of its PNG file.
S.MAX_TILES = 100
function S.encode(h, entries)
  local tiles = {}
  for i = 1, math.min(#entries, S.MAX_TILES) do tiles[i] = tile(h, entries[i]) end
  local label_height = 2 * (font.HEIGHT + 3) * SCALE
  -- Columns and rows of the grid, each as wide and high as its largest tile.
  local column_width, row_height = {}, {}
  for i, t in ipairs(tiles) do
    local c, r = (i - 1) % PER_ROW + 1, math.floor((i - 1) / PER_ROW) + 1
    column_width[c] = math.max(column_width[c] or 0, t.w, text_width(t.labels))
    row_height[r] = math.max(row_height[r] or 0, t.h + label_height)
  end
  local width, height = GAP, GAP
  for _, w in ipairs(column_width) do width = width + w + GAP end
  for _, hgt in ipairs(row_height) do height = height + hgt + GAP end
  local canvas = {}
  for p = 1, 3 do
    canvas[p] = ffi.new("uint8_t[?]", width * height)
    ffi.fill(canvas[p], width * height, BACKGROUND)
  end
  -- Sheet rows are kept top first; the image's plane row 0 is its bottom.
  local function put(x, y, r, g, b)
    local at = (height - 1 - y) * width + x
    canvas[1][at], canvas[2][at], canvas[3][at] = r, g, b
  end
  local y0 = GAP
  for r = 1, #row_height do
    local x0 = GAP
    for c = 1, #column_width do
      local t = tiles[(r - 1) * PER_ROW + c]
      if t and not t.blank then
        local red, green, blue = t.pixels[1], t.pixels[2], t.pixels[3]
        for y = 0, t.h - 1 do
          for x = 0, t.w - 1 do
            local at = y * t.w + x
            put(x0 + x, y0 + y, red[at], green[at], blue[at])
          end
        end
      end
      if t then
        for l, line in ipairs(t.labels) do
          local ty = y0 + t.h + 3 * SCALE + (l - 1) * (font.HEIGHT + 3) * SCALE
          for ci = 1, #line do
            local ch = line:sub(ci, ci)
            for cy = 0, font.HEIGHT - 1 do
              for cx = 0, font.WIDTH - 1 do
                if font.lit(ch, cx, cy) then
                  for dy = 0, SCALE - 1 do
                    for dx = 0, SCALE - 1 do
                      put(x0 + ((ci - 1) * font.ADVANCE + cx) * SCALE + dx, ty + cy * SCALE + dy, INK, INK, INK)
                    end
                  end
                end
              end
            end
          end
        end
      end
      x0 = x0 + column_width[c] + GAP
    end
    y0 = y0 + row_height[r] + GAP
  end
  local sheet = im.ImageCreate(width, height, im.RGB, im.BYTE)
  for p = 1, 3 do sheet:SetPlane(p - 1, ffi.string(canvas[p], width * height)) end
  local png = sheet:EncodePNG()
  sheet:Destroy()
  return png
end

return S
