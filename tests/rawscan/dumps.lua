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

-- A picture in a layout: { png, bpp, width = the most columns kept }; gives
-- its bytes and its truth { bpp, width, height, stride }.
function D.picture(rawdump, item, scratch)
  local said = D.rawdump(rawdump, item.png, item.bpp, item.width or 100000, scratch)
  local w, h, n = said:match("^(%d+) (%d+) (%d+)")
  assert(w, "rawdump failed on " .. item.png .. ": " .. said)
  w, h, n = tonumber(w), tonumber(h), tonumber(n)
  local stride = item.bpp >= 8 and w * item.bpp / 8 or w * item.bpp / 8
  return read(scratch), { png = item.png, bpp = item.bpp, width = w, height = h, stride = stride, bytes = n }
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
    local between = header .. D.noise(item.gap or 1000, i) .. (item.pad and string.rep("\0", item.pad) or "")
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
