-- SPDX-License-Identifier: MIT
-- imageFromHandle takes exactly a table and a full or light userdata.
local T = require "harness"

local fill, INVALID, err = T.fill, T.INVALID, T.err
local image = T.rgb(2, 1)
local config = { h = MemoryHandle("\1\2"), width = 2, height = 1, bpp = 8 }

-- Every refused call of the one table, with its message.
T.run_refusals("refused calls")

T.run("argument count and kinds", {
  { "no arguments", fill, {}, err(INVALID) },
  { "config only", fill, { config }, err(INVALID) },
  { "three arguments", fill, { config, image, image }, err(INVALID) },
  { "trailing nil counts", fill, { config, image, nil, n = 3 }, err(INVALID) },
  { "nil config", fill, { nil, image, n = 2 }, err(INVALID) },
  { "table as image", fill, { config, {} }, err(INVALID) },
  { "userdata as config", fill, { image, image }, err(INVALID) },
  { "string as config", fill, { "config", image }, err(INVALID) },
  { "number as image", fill, { config, 7 }, err(INVALID) },
  { "host object as image", fill, { config, MemoryHandle("") }, err(INVALID) },
  { "function as image", fill, { config, print }, err(INVALID) },
  -- Kinds that pass the count and type check reach the image lookup.
  { "light userdata as image", fill, { config, T.light_userdata() }, err(T.text.no_image) },
  { "other full userdata as image", fill, { config, io.stdout }, err(T.text.no_image) },
})

-- No rejected call may have reached the stream or the image.
T.run("a fitting call after rejected ones", {
  { "stream untouched", function() return config.h:tell(), T.plane(image, 0) end, {}, { 0, { 0, 0 } } },
  { "returns nothing", fill, { config, image }, {} },
  { "image filled", function() return config.h:tell(), T.plane(image, 0) end, {}, { 2, { 1, 2 } } },
})

T.finish()
