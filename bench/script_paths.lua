-- SPDX-License-Identifier: MIT
-- The fill written in Lua, as a script author would write it without the
-- plug-in: same configuration table, same bytes consumed, same planes.
-- Loaded by the benchmark; returns its functions in a table.

local bit = require("bit")

local band, rshift = bit.band, bit.rshift
local byte, char = string.byte, string.char
local concat, unpack = table.concat, unpack
local ceil = math.ceil

-- Bits per packed slot -> the scale that maps the largest slot value to 255.
local packed_scale = {[1] = 255, [2] = 85, [4] = 17}
local byte_depths = {[8] = 1, [24] = 3, [32] = 4}

local function settings(cfg)
  local w, ht, bpp = cfg.width, cfg.height, cfg.bpp
  local pixels = w * ht
  local need = 0
  if packed_scale[bpp] then
    need = ceil(pixels / (8 / bpp))
  elseif byte_depths[bpp] then
    need = pixels * byte_depths[bpp]
  end
  return w, ht, bpp, (cfg.flipx or 0) ~= 0, (cfg.flipy or 0) ~= 0, need
end

-- Plain Lua: string.byte over the bytes read, one table a row per plane,
-- rows turned into strings with string.char and joined with table.concat.
local function fill_plain(cfg, img)
  local w, ht, bpp, flipx, flipy, need = settings(cfg)
  local data = cfg.h:read(need)
  local grey = bpp < 8
  local mask, scale = bpp < 8 and 2 ^ bpp - 1 or 0, packed_scale[bpp] or 0
  local slots = bpp < 8 and 8 / bpp or 1
  local rrows, grows, brows = {}, {}, {}
  local rrow, grow, brow = {}, {}, {}
  local pos, bits, r, g, b = 1, 0, 0, 0, 0
  for y = 0, ht - 1 do
    local py = flipy and y or ht - 1 - y
    for x = 0, w - 1 do
      local px = flipx and w - 1 - x or x
      if bpp == 8 then
        r = byte(data, pos) or 0
        g, b = r, r
        pos = pos + 1
      elseif bpp == 24 or bpp == 32 then
        r = byte(data, pos) or 0
        g = byte(data, pos + 1) or 0
        b = byte(data, pos + 2) or 0
        pos = pos + (bpp == 24 and 3 or 4)
      elseif grey then
        local slot = (px + py * w) % slots
        if slot == 0 then
          bits = byte(data, pos) or 0
          pos = pos + 1
        end
        r = band(rshift(bits, slot * bpp), mask) * scale
        g, b = r, r
      end
      rrow[px + 1], grow[px + 1], brow[px + 1] = r, g, b
    end
    rrows[py + 1] = char(unpack(rrow, 1, w))
    grows[py + 1] = char(unpack(grow, 1, w))
    brows[py + 1] = char(unpack(brow, 1, w))
  end
  img:SetPlane(0, concat(rrows))
  img:SetPlane(1, concat(grows))
  img:SetPlane(2, concat(brows))
end

-- A stream of the given bytes, its configuration and a blank image for it.
-- The configuration holds every entry the tool sets, so that the plug-in's
-- lookups meet only keys that already exist as Lua strings.
local function make_case(bytes, w, ht, bpp, flipx, flipy)
  return {h = MemoryHandle(bytes), width = w, height = ht, bpp = bpp, ppdir = 0, flipx = flipx, flipy = flipy,
          zoom = 1, x = 0, y = 0, fw = w, fh = ht}, im.ImageCreate(w, ht, im.RGB, im.BYTE)
end

-- Each path starts from the beginning of the stream, as the benchmark repeats it.
local function rewound(fill)
  return function(cfg, img)
    cfg.h:seek(0)
    fill(cfg, img)
  end
end

local function fill_plugin(cfg, img)
  tesmop.cppmodule.imageFromHandle(cfg, img)
end

return {
  plugin = rewound(fill_plugin),
  plain = rewound(fill_plain),
  make_case = make_case,
}
