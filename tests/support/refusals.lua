-- SPDX-License-Identifier: MIT
-- The calls imageFromHandle refuses and the exact text of each refusal,
-- written once: the C++ refusal tests, the script tests, the failure loops
-- and the fuzz target all take their texts and rows from here.
--
-- text: each message by name; %s marks where a value goes (string.format).
-- cases: rows { name, kind, args [, values = {...}] [, host_object = true] }.
-- kind names the message in text, values fill in its %s; args is Lua code
-- giving the argument list, run where these names are defined:
--   h      a stream over 16 bytes, at its start
--   cfg    { h = h, width = 4, height = 4, bpp = 8 }
--   img    a 4 x 4 RGB byte image;  wide  a 256 x 256 one
--   gone   a destroyed image
--   light  a light userdata;  full  a full userdata that is no image
--   past   a stream over "abc" whose position is 10, past its end
--   other  a host object of class String (host_object rows only: a script
--          cannot make one)
-- A refused call reads no byte of h and writes no pixel of img.

local text = {
  invalid_arguments = "Invalid arguments to function `5Tesmo imageFromHandle'",
  no_image = "No image being passed on into imageFromHandle",
  no_object = "Base object required; got null.",
  not_a_stream = "Object not compatible; expecting P6Handle but got *%s instead.",
  image_type = "Image is of type %s",
  image_depth = "Image has a depth of %s",
  image_colorspace = "Image has a colorspace of %s",
  image_planesize = "Image has a planesize of %s instead of the expected %s * %s = %s",
  short_read = "Short read on %s",
}

local cases = {
  { "no_arguments", "invalid_arguments", "" },
  { "config_only", "invalid_arguments", "cfg" },
  { "three_arguments", "invalid_arguments", "cfg, img, img" },
  { "trailing_nil_counts", "invalid_arguments", "cfg, img, nil" },
  { "nil_config", "invalid_arguments", "nil, img" },
  { "string_config", "invalid_arguments", "'cfg', img" },
  { "image_as_config", "invalid_arguments", "img, img" },
  { "table_as_image", "invalid_arguments", "cfg, cfg" },
  { "number_as_image", "invalid_arguments", "cfg, 7" },
  { "function_as_image", "invalid_arguments", "cfg, print" },
  { "stream_as_image", "invalid_arguments", "cfg, h" },
  { "light_userdata_as_image", "no_image", "cfg, light" },
  { "other_userdata_as_image", "no_image", "cfg, full" },
  { "destroyed_image", "no_image", "cfg, gone" },
  { "no_stream", "no_object", "{ width = 4, height = 4, bpp = 8 }, img" },
  { "number_as_stream", "no_object", "{ h = 12, width = 4, height = 4, bpp = 8 }, img" },
  { "table_as_stream", "no_object", "{ h = {}, width = 4, height = 4, bpp = 8 }, img" },
  { "host_object_as_stream", "not_a_stream", "{ h = other, width = 4, height = 4, bpp = 8 }, img",
    host_object = true, values = { "6String" } },
  { "16_bit_image", "image_type", "cfg, im.ImageCreate(4, 4, im.RGB, im.USHORT)", values = { 1 } },
  { "16_bit_grey_type_first", "image_type", "cfg, im.ImageCreate(4, 4, im.GRAY, im.USHORT)", values = { 1 } },
  { "grey_image", "image_depth", "cfg, im.ImageCreate(4, 4, im.GRAY, im.BYTE)", values = { 1 } },
  { "cmyk_image", "image_colorspace", "cfg, im.ImageCreate(4, 4, im.CMYK, im.BYTE)", values = { 4 } },
  { "no_width", "image_planesize", "{ h = h, height = 4, bpp = 8 }, img", values = { 16, 0, 4, 0 } },
  { "wrong_size", "image_planesize", "{ h = h, width = 8, height = 16, bpp = 8 }, img",
    values = { 16, 8, 16, 128 } },
  -- The low 32 bits of 65537 * 65536 equal the plane size of wide.
  { "product_beyond_32_bits", "image_planesize", "{ h = h, width = 65537, height = 65536, bpp = 8 }, wide",
    values = { 65536, 65537, 65536, "4295032832" } },
  -- Only a position equal to the size ends a stream: past it, the read fails.
  { "stream_past_its_end", "short_read", "{ h = past, width = 4, height = 4, bpp = 24 }, img",
    values = { "memory stream" } },
}

for _, row in ipairs(cases) do
  row.name, row.kind, row.args = row[1], row[2], row[3]
  row.message = string.format(text[row.kind], unpack(row.values or {}))
end

return { text = text, cases = cases }
