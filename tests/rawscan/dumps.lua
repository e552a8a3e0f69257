-- SPDX-License-Identifier: MIT
-- Dumps made of real pictures for the finder's tests and benchmark: each
-- picture written in a natural layout by the rawdump helper, with headers
-- and other data between them, and the truth about where each one lies.

local D = {}

-- Bytes that look like no picture: a fixed pseudo-random sequence (the
-- minimal standard generator, exact in a double).
function D.noise(n, seed)
  local x = (seed or 12345) % 2147483646 + 1
  local out = {}
  for i = 1, n do
    x = (x * 16807) % 2147483647
    out[i] = string.char(math.floor(x / 8388608) % 256)
  end
  return table.concat(out)
end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

-- A bitmap console font (PSF 1 or 2, gzipped or not) as a picture: its first
-- 256 glyphs, 32 a row, white on black, written as a PGM file at out; gives
-- out, or nil for a file of another kind.
function D.font_picture(path, out)
  local data = read(path)
  if data:sub(1, 2) == "\31\139" then
    local pipe = assert(io.popen(string.format("gzip -dc %q", path), "r"))
    data = pipe:read("*a")
    pipe:close()
  end
  local height, width, glyphs, at
  if data:byte(1) == 0x36 and data:byte(2) == 0x04 then
    height, width, glyphs, at = data:byte(4), 8, 256, 4
  elseif data:sub(1, 4) == "\114\181\74\134" then
    local function word(i) return data:byte(i) + 256 * data:byte(i + 1) + 65536 * data:byte(i + 2) end
    at, glyphs, height, width = word(9), word(17), word(25), word(29)
  else
    return nil
  end
  local row_bytes = math.ceil(width / 8)
  local bytes_per_glyph = row_bytes * height
  local W, H = 32 * width, 8 * height
  local pixels = {}
  for y = 0, H - 1 do
    local g_row, gy = math.floor(y / height), y % height
    for x = 0, W - 1 do
      local g = g_row * 32 + math.floor(x / width)
      local gx = x % width
      local byte = g < glyphs and data:byte(at + g * bytes_per_glyph + gy * row_bytes + math.floor(gx / 8) + 1) or 0
      pixels[#pixels + 1] = bit.band(byte, bit.rshift(128, gx % 8)) ~= 0 and "\255" or "\0"
    end
  end
  local f = assert(io.open(out, "wb"))
  f:write(string.format("P5\n%d %d\n255\n", W, H), table.concat(pixels))
  f:close()
  return out
end

-- The standard output of the rawdump helper run with these words; through
-- cmd.exe on Windows, whose /c drops the outermost pair of quotes.
function D.rawdump(rawdump, ...)
  local words = { string.format("%q", rawdump) }
  for _, w in ipairs({ ... }) do words[#words + 1] = string.format("%q", tostring(w)) end
  local command = table.concat(words, " ")
  if package.config:sub(1, 1) == "\\" then command = '"' .. command .. '"' end
  local pipe = assert(io.popen(command))
  local said = pipe:read("*a")
  pipe:close()
  return said
end

-- A picture in a layout: { png, bpp, width = the most columns kept, options
-- = rawdump's options (padded rows, bit order, frames, 16-bit words) };
-- gives its bytes and its truth { bpp, width, height, stride, bytes,
-- padded }: stride the bytes from a row's start to the next one's (a
-- fraction for packed rows that run on), padded when rows are padded.
function D.picture(rawdump, item, scratch)
  local said = D.rawdump(rawdump, item.png, item.bpp, item.width or 100000, scratch, unpack(item.options or {}))
  local w, h, n, padded = said:match("^(%d+) (%d+) (%d+) (%d+)")
  assert(w, "rawdump failed on " .. item.png .. ": " .. said)
  w, h, n, padded = tonumber(w), tonumber(h), tonumber(n), tonumber(padded)
  local stride = padded > 0 and padded or w * item.bpp / 8
  return read(scratch), { png = item.png, bpp = item.bpp, width = w, height = h, stride = stride, bytes = n,
                          padded = padded > 0 or nil }
end

-- Writes a dump of the items at path, each after a header of its own and
-- data between (gap bytes, or the item's own gap); gives the truths with
-- their offsets.
function D.compose(rawdump, path, items, scratch)
  local out = assert(io.open(path, "wb"))
  local at, truths = 0, {}
  for i, item in ipairs(items) do
    local bytes, truth = D.picture(rawdump, item, scratch)
    local header = string.format("PICT%04d %dx%d\0", i, truth.width, truth.height)
    local between = header .. D.noise(item.gap or 1000, i) ..
                    (item.pad and string.rep(item.fill or "\0", item.pad) or "")
    out:write(between)
    at = at + #between
    truth.offset = at
    out:write(bytes)
    at = at + #bytes
    truths[#truths + 1] = truth
  end
  out:write(D.noise(777, 99))
  out:close()
  return truths
end

return D
