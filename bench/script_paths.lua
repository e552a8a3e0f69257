-- The fill written in Lua, as a script author would write it without the
-- plug-in: same configuration table, same bytes consumed, same planes.
-- Loaded by the benchmark; returns its functions in a table.

local bit = require("bit")
local ffi = require("ffi")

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

-- LuaJIT's FFI: the bytes read seen through a pointer, planes in byte arrays
-- handed over with ffi.string.
local function fill_ffi(cfg, img)
  local w, ht, bpp, flipx, flipy, need = settings(cfg)
  local data = cfg.h:read(need)
  local len = #data
  local src = ffi.cast("const uint8_t*", data)
  local pixels = w * ht
  local rp = ffi.new("uint8_t[?]", pixels)
  local gp = ffi.new("uint8_t[?]", pixels)
  local bp = ffi.new("uint8_t[?]", pixels)
  local grey = bpp < 8
  local mask, scale = bpp < 8 and 2 ^ bpp - 1 or 0, packed_scale[bpp] or 0
  local slots = bpp < 8 and 8 / bpp or 1
  local pos, bits, r, g, b = 0, 0, 0, 0, 0
  for y = 0, ht - 1 do
    local row = (flipy and y or ht - 1 - y) * w
    for x = 0, w - 1 do
      local idx = row + (flipx and w - 1 - x or x)
      if bpp == 8 then
        r = pos < len and src[pos] or 0
        g, b = r, r
        pos = pos + 1
      elseif bpp == 24 or bpp == 32 then
        r = pos < len and src[pos] or 0
        g = pos + 1 < len and src[pos + 1] or 0
        b = pos + 2 < len and src[pos + 2] or 0
        pos = pos + (bpp == 24 and 3 or 4)
      elseif grey then
        local slot = idx % slots
        if slot == 0 then
          bits = pos < len and src[pos] or 0
          pos = pos + 1
        end
        r = band(rshift(bits, slot * bpp), mask) * scale
        g, b = r, r
      end
      rp[idx], gp[idx], bp[idx] = r, g, b
    end
  end
  img:SetPlane(0, ffi.string(rp, pixels))
  img:SetPlane(1, ffi.string(gp, pixels))
  img:SetPlane(2, ffi.string(bp, pixels))
end

-- LuaJIT's FFI as a skilled author writes it: one loop per depth, chosen once
-- per call, no branch on the depth inside it; the bytes copied once into a
-- zeroed FFI array as long as the fill needs, so that the loops need no end
-- test; planes in FFI arrays handed to SetPlane.
local function row_start(w, ht, y, flipx, flipy)
  local row = (flipy and y or ht - 1 - y) * w
  if flipx then return row + w - 1, -1 end
  return row, 1
end

-- Each depth's loop is compiled from its own source, with its constants
-- written in: closures of one prototype would share one trace, specialised to
-- the first closure's values, and the others would run interpreted.
local function compile_loop(source, constants)
  local text = source:gsub("%$(%w+)", function(name) return tostring(constants[name]) end)
  return assert(loadstring(text))(row_start, band, rshift)
end

local packed_source = [[
local row_start, band, rshift = ...
return function(src, rp, gp, bp, w, ht, flipx, flipy)
  local pos, bits = 0, 0
  for y = 0, ht - 1 do
    local idx, step = row_start(w, ht, y, flipx, flipy)
    for _ = 1, w do
      local slot = idx % $slots
      if slot == 0 then
        bits = src[pos]
        pos = pos + 1
      end
      local v = band(rshift(bits, slot * $bpp), $mask) * $scale
      rp[idx], gp[idx], bp[idx] = v, v, v
      idx = idx + step
    end
  end
end]]

-- Grey repeats its one byte in the three planes.
local byte_source = [[
local row_start = ...
return function(src, rp, gp, bp, w, ht, flipx, flipy)
  local pos = 0
  for y = 0, ht - 1 do
    local idx, step = row_start(w, ht, y, flipx, flipy)
    for _ = 1, w do
      rp[idx], gp[idx], bp[idx] = src[pos], src[pos + $g], src[pos + $b]
      pos, idx = pos + $bytes, idx + step
    end
  end
end]]

local depth_loops = {[8] = compile_loop(byte_source, {g = 0, b = 0, bytes = 1}),
                     [24] = compile_loop(byte_source, {g = 1, b = 2, bytes = 3}),
                     [32] = compile_loop(byte_source, {g = 1, b = 2, bytes = 4})}
for bpp, scale in pairs(packed_scale) do
  depth_loops[bpp] = compile_loop(packed_source, {slots = 8 / bpp, bpp = bpp, mask = 2 ^ bpp - 1, scale = scale})
end

-- Arrays kept from call to call, grown when a call needs more.
local arrays = {}
local function array(slot, size)
  local a = arrays[slot]
  if not a or a.size < size then
    a = {size = size, data = ffi.new("uint8_t[?]", size)}
    arrays[slot] = a
  end
  return a.data
end

local function fill_ffi_per_depth(cfg, img)
  local w, ht, bpp, flipx, flipy, need = settings(cfg)
  local pixels = w * ht
  local rp, gp, bp = array(1, pixels), array(2, pixels), array(3, pixels)
  local loop = depth_loops[bpp]
  if loop then
    local data = cfg.h:read(need)
    local src = array(4, need + 1)
    ffi.copy(src, data, #data)
    ffi.fill(src + #data, need + 1 - #data)  -- zeros where the stream ran out
    loop(src, rp, gp, bp, w, ht, flipx, flipy)
  else
    ffi.fill(rp, pixels)
    ffi.fill(gp, pixels)
    ffi.fill(bp, pixels)
  end
  img:SetPlane(0, ffi.string(rp, pixels))
  img:SetPlane(1, ffi.string(gp, pixels))
  img:SetPlane(2, ffi.string(bp, pixels))
end

-- A stream of the given bytes, its configuration and a blank image for it.
-- The configuration holds every entry the tool sets, so that the plug-in's
-- lookups meet only keys that already exist as Lua strings.
-- The same bytes are also written to the file at path, for a second
-- configuration that reads them from a file stream.
local function make_case(bytes, w, ht, bpp, flipx, flipy, path)
  local function config(h)
    return {h = h, width = w, height = ht, bpp = bpp, ppdir = 0, flipx = flipx, flipy = flipy,
            zoom = 1, x = 0, y = 0, fw = w, fh = ht}
  end
  local file = assert(io.open(path, "wb"))
  assert(file:write(bytes))
  file:close()
  return config(MemoryHandle(bytes)), im.ImageCreate(w, ht, im.RGB, im.BYTE), config(FileHandle(path))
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
  ffi = rewound(fill_ffi),
  ffi_per_depth = rewound(fill_ffi_per_depth),
  make_case = make_case,
}
