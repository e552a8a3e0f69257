-- SPDX-License-Identifier: MIT
-- What imageFromHandle asks of its configuration and image, how it reads the
-- configuration's numbers, and what a failing call leaves behind.
local T = require "harness"

local fill, err, decode = T.fill, T.err, T.decode
local NO_IMAGE, NO_OBJECT, text = T.text.no_image, T.text.no_object, T.text

-- Calls fill with a fresh stream of four bytes under "h" unless the config
-- names its own; the image defaults to a 2 x 2 RGB one.
local function call(config, image)
  if config.h == nil then config.h = MemoryHandle("\1\2\3\4") end
  return fill(config, image or T.rgb(2, 2))
end

local destroyed = T.rgb(2, 2)
destroyed:Destroy()

local plain_object = setmetatable({ __obj = newproxy() }, {})

local function planesize(plane, w, h, product)
  return err(string.format(text.image_planesize, plane, w, h, product))
end

T.run("the stream under h", {
  { "missing", fill, { { width = 2, height = 2 }, T.rgb(2, 2) }, err(NO_OBJECT) },
  { "false", call, { { h = false } }, err(NO_OBJECT) },
  { "a number", call, { { h = 5 } }, err(NO_OBJECT) },
  { "a plain table", call, { { h = {} } }, err(NO_OBJECT) },
  { "a table with a stray __obj", call, { { h = plain_object } }, err(NO_OBJECT) },
  { "a stream", call, { { width = 2, height = 2, bpp = 8 } }, {} },
})

T.run("the image", {
  { "destroyed", call, { {}, destroyed }, err(NO_IMAGE) },
  { "checked before the stream", fill, { {}, destroyed }, err(NO_IMAGE) },
  { "16-bit RGB", call, { {}, im.ImageCreate(2, 2, im.RGB, im.USHORT) }, err(text.image_type:format(1)) },
  { "16-bit grey: type before depth", call, { {}, im.ImageCreate(2, 2, im.GRAY, im.USHORT) },
    err(text.image_type:format(1)) },
  { "float RGB", call, { {}, im.ImageCreate(2, 2, im.RGB, im.FLOAT) }, err(text.image_type:format(3)) },
  { "8-bit grey", call, { {}, im.ImageCreate(2, 2, im.GRAY, im.BYTE) }, err(text.image_depth:format(1)) },
  { "8-bit CMYK", call, { {}, im.ImageCreate(2, 2, im.CMYK, im.BYTE) }, err(text.image_colorspace:format(4)) },
  { "8-bit YCbCr", call, { {}, im.ImageCreate(2, 2, im.YCBCR, im.BYTE) }, err(text.image_colorspace:format(5)) },
  { "no width and height", call, { {} }, planesize(4, 0, 0, 0) },
  { "wrong size", call, { { width = 8, height = 16 }, T.rgb(10, 10) }, planesize(100, 8, 16, 128) },
  { "same count, other shape", call, { { width = 6, height = 4, bpp = 8 }, T.rgb(4, 6) }, {} },
  -- The low 32 bits of 65537 * 65536 equal the plane size of a 256 x 256 image.
  { "product beyond 32 bits", call, { { width = 65537, height = 65536 }, T.rgb(256, 256) },
    planesize(65536, 65537, 65536, 4295032832) },
  { "negative by negative", call, { { width = -2147483648, height = -2147483648 } },
    planesize(4, -2147483648, -2147483648, "4611686018427387904") },
  -- -2 * -2 matches a plane of 4, but no row is visited.
  { "negative by negative, matching", function()
      local image, stream = T.paint(T.rgb(2, 2), 77), MemoryHandle("\1\2\3\4")
      fill({ h = stream, width = -2, height = -2, bpp = 8 }, image)
      return stream:tell(), T.plane(image, 0)
    end, {}, { 0, { 77, 77, 77, 77 } } },
})

-- Numbers reach the plug-in as 32-bit ints: truncated toward zero, and
-- -2147483648 for NaN and everything out of range. The plane-size message shows them.
local MIN = -2147483648
local function width_as(value, shown)
  return { tostring(value), call, { { width = value, height = 1 } }, planesize(4, shown, 1, shown) }
end
T.run("width as read", {
  width_as("640", 640),
  width_as(" 12 ", 12),
  width_as("1x", 0),
  width_as(2.9, 2),
  width_as(-2.9, -2),
  width_as(2147483647.9, 2147483647),
  width_as(2147483648, MIN),
  width_as(-2147483648.9, MIN),
  width_as(-2147483649, MIN),
  width_as(1e10, MIN),
  width_as(-1e10, MIN),
  width_as(0 / 0, MIN),
  width_as(math.huge, MIN),
  width_as(-math.huge, MIN),
  width_as(true, 0),
  width_as(false, 0),
  width_as({}, 0),
  width_as(print, 0),
})

-- Flags and sizes seen through the pixels: stream 10 20 into a 2 x 1 image.
T.run("flags as read", {
  { "no flip", decode, { 2, 1, "\10\20" }, { { 10, 20 }, 2 } },
  { "flipx 1", decode, { 2, 1, "\10\20", { flipx = 1 } }, { { 20, 10 }, 2 } },
  { "flipx \"1\"", decode, { 2, 1, "\10\20", { flipx = "1" } }, { { 20, 10 }, 2 } },
  { "flipx -1", decode, { 2, 1, "\10\20", { flipx = -1 } }, { { 20, 10 }, 2 } },
  { "flipx true reads as 0", decode, { 2, 1, "\10\20", { flipx = true } }, { { 10, 20 }, 2 } },
  { "flipx 0.5 reads as 0", decode, { 2, 1, "\10\20", { flipx = 0.5 } }, { { 10, 20 }, 2 } },
  { "flipy \"1\" on a column", decode, { 1, 2, "\10\20", { flipy = "1" } }, { { 10, 20 }, 2 } },
  { "flipy clear on a column", decode, { 1, 2, "\10\20" }, { { 20, 10 }, 2 } },
  { "width 2.9 and bpp \"8\"", decode, { 2, 1, "\10\20", { width = 2.9, bpp = "8" } }, { { 10, 20 }, 2 } },
  { "bpp missing reads as 0", decode, { 2, 1, "\10\20", { bpp = false } }, { { 0, 0 }, 0 } },
  { "logged-only entries", decode,
    { 2, 1, "\10\20", { ppdir = 1, zoom = 3, x = 5, y = 7, fw = 9, fh = 11 } }, { { 10, 20 }, 2 } },
})

-- A failing call reads no byte and writes no pixel: gives whether the call
-- succeeded, the stream position after it and whether the paint is intact.
local function after_failure(config, image)
  local stream = MemoryHandle("\1\2\3\4")
  config.h = stream
  T.paint(image, 77)
  local ok = pcall(fill, config, image)
  local painted = true
  for i = 0, image:Depth() - 1 do
    for _, v in ipairs(T.plane(image, i)) do painted = painted and v == 77 end
  end
  return ok, stream:tell(), painted
end
local square = { width = 2, height = 2, bpp = 8 }
T.run("a failed call leaves", {
  { "wrong type", after_failure, { square, im.ImageCreate(2, 2, im.RGB, im.USHORT) }, { false, 0, true } },
  { "wrong depth", after_failure, { square, im.ImageCreate(2, 2, im.GRAY, im.BYTE) }, { false, 0, true } },
  { "wrong colour space", after_failure, { square, im.ImageCreate(2, 2, im.CMYK, im.BYTE) }, { false, 0, true } },
  { "wrong size", after_failure, { { width = 3, height = 2, bpp = 8 }, T.rgb(2, 2) }, { false, 0, true } },
  { "but a fitting call writes", after_failure, { square, T.rgb(2, 2) }, { true, 4, false } },
})

-- The alpha plane of an RGB image is accepted and never written.
do
  local image = T.rgb(2, 1)
  image:AddAlpha()
  T.paint(image, 77)
  T.run("alpha plane", {
    { "accepted", fill, { { h = MemoryHandle("\1\2"), width = 2, height = 1, bpp = 8 }, image }, {} },
    { "untouched", T.plane, { image, 3 }, { { 77, 77 } } },
    { "colours written", T.plane, { image, 2 }, { { 1, 2 } } },
  })
end

-- Errors raised while reading the configuration reach the script as they are.
local function raising(on_key, value)
  return setmetatable({}, { __index = function(_, key)
    if key == on_key then error(value, 0) end
  end })
end
local function with_stream(config)
  rawset(config, "h", MemoryHandle("\1\2\3\4"))
  return config
end
local token = {}
T.run("errors from the configuration", {
  { "__index on h", fill, { raising("h", "boom"), T.rgb(2, 2) }, err("boom") },
  { "__index on bpp", fill, { with_stream(raising("bpp", "boom")), T.rgb(2, 2) }, err("boom") },
  { "__index on fh", fill, { with_stream(raising("fh", "boom")), T.rgb(2, 2) }, err("boom") },
  { "error value kept", function()
      local _, e = pcall(fill, with_stream(raising("width", token)), T.rgb(2, 2))
      return rawequal(e, token)
    end, {}, { true } },
  { "located message kept", function()
      local config = setmetatable({}, { __index = function() error("boom") end })
      local _, e = pcall(fill, config, T.rgb(2, 2))
      return e:match(":%d+: boom$") ~= nil
    end, {}, { true } },
  -- The fill has taken the image before reading the numbers: destroying it
  -- meanwhile must not free the planes under the fill.
  { "__index destroys the image", function()
      local image = T.rgb(2, 1)
      local config = setmetatable({ h = MemoryHandle("\10\20") }, { __index = function(_, key)
        if key == "bpp" then image:Destroy() return 8 end
        return ({ width = 2, height = 1 })[key]
      end })
      return pcall(fill, config, image), tostring(image)
    end, {}, { true, "imImage(destroyed)" } },
  -- Likewise the stream: the fill keeps the script object of "h", and the
  -- stream lives as long as that object, even without its __obj.
  { "__index drops the stream's __obj", function()
      local image, stream = T.rgb(2, 1), MemoryHandle("\10\20")
      local config = setmetatable({ h = stream }, { __index = function(_, key)
        if key == "width" then rawset(stream, "__obj", nil) collectgarbage() collectgarbage() end
        return ({ width = 2, height = 1, bpp = 8 })[key]
      end })
      fill(config, image)
      return T.plane(image, 0)
    end, {}, { { 10, 20 } } },
  { "metatable supplies entries", function()
      local image, stream = T.rgb(2, 1), MemoryHandle("\10\20")
      fill(setmetatable({ h = stream }, { __index = { width = 2, height = 1, bpp = 8, flipx = 1 } }), image)
      return T.plane(image, 0)
    end, {}, { { 20, 10 } } },
})

-- A stream whose position is past its end never counts as ended, so the
-- first read fails; that failure is a script error like any other.
T.run("stream failures", {
  { "read past the end", function()
      local stream = MemoryHandle("abc")
      stream:seek(10)
      local ok, e = pcall(fill, { h = stream, width = 2, height = 2, bpp = 8 }, T.rgb(2, 2))
      return ok, e, stream:tell()
    end, {}, { false, text.short_read:format("memory stream"), 10 } },
  { "the next call works", decode, { 2, 1, "\10\20" }, { { 10, 20 }, 2 } },
})

T.finish()
