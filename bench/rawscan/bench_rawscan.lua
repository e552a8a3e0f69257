-- SPDX-License-Identifier: MIT
-- The finder's benchmark on its evaluation set (eval_set.lua): real pictures
-- of many kinds from Debian packages, each dumped alone in every layout the
-- tool writes, and dumps of many pictures with headers, noise and padding
-- between them. Reports for one half of the set (the finder is tuned on
-- "tune" and judged on "report"): how often the true layout ranks first and
-- within the top 3, how many segments start within a row of a picture, how
-- many pictures are one segment each, segments outside the pictures, and the
-- throughput and peak memory of rawscan --segments beside gzip -1's over the
-- same dump in the same run; and for real files whose headers give their
-- layout (real_files.lua), how often the true layout of the exact pixel
-- region and of the whole file ranks first, and how often a segment of it
-- starts within a row of its pixels.
--   tesmo bench/rawscan/bench_rawscan.lua TESMO RAWDUMP OUT [HALF [MEGABYTES...]]
-- HALF is report (the default), tune or both; MEGABYTES the sizes of the
-- dumps timed (default 64 and 1024; 0 for none). RAWSCAN_MISSES=1 lists
-- every miss. Installs the packages of the set it lacks with apt-get.

local TESMO, RAWDUMP, OUT = arg[1], arg[2], arg[3]
local HALF = arg[4] or "report"
assert(TESMO and RAWDUMP and OUT, "usage: tesmo bench_rawscan.lua TESMO RAWDUMP OUT [HALF [MEGABYTES...]]")
local SIZES = {}
for i = 5, #arg do SIZES[#SIZES + 1] = tonumber(arg[i]) end
if #SIZES == 0 then SIZES = { 64, 1024 } end
local here = arg[0]:match("^(.*)[/\\]") or "."
local root = here .. "/../.."
package.path = root .. "/tools/?.lua;" .. root .. "/tests/rawscan/?.lua;" .. here .. "/?.lua;" .. package.path
local analysis = require "rawscan_analysis"
local layouts_module = require "rawscan_layouts"
local dumps = require "dumps"
local eval = require "eval_set"
local real_files = require "real_files"
local SHOW_MISSES = os.getenv("RAWSCAN_MISSES")
-- RAWSCAN_PART=ranking, segments or files measures that part alone.
local PART = os.getenv("RAWSCAN_PART")
local function measures(part) return PART == nil or PART == part end
-- RAWSCAN_SEGMENTS=cost finds segments by the code length (rawscan_segments.lua's find_by_cost).
local find_segments = os.getenv("RAWSCAN_SEGMENTS") == "cost" and require("rawscan_segments").find_by_cost
                      or analysis.segments

local sh = eval.sh

-- The set's packages, installed when missing (never the README's commands).
local missing, wanted = {}, {}
for _, package in ipairs(eval.PACKAGES) do wanted[#wanted + 1] = package end
if measures("files") then
  for _, package in ipairs(real_files.PACKAGES) do wanted[#wanted + 1] = package end
end
for _, package in ipairs(wanted) do
  if not sh("dpkg-query -W -f='${Status}' " .. package .. " 2>/dev/null"):match("install ok installed") then
    missing[#missing + 1] = package
  end
end
if #missing > 0 then
  local sudo = sh("id -u"):match("^0") and "" or "sudo "
  print("installing " .. table.concat(missing, " "))
  assert(os.execute(sudo .. "apt-get install -y --no-install-recommends " .. table.concat(missing, " ") ..
                    " >/dev/null") == 0, "apt-get install failed")
end
os.execute(string.format("mkdir -p %q", OUT))

-- The pictures of the half, as files rawdump reads.
local pictures = {}
for _, p in ipairs(PART ~= "files" and eval.pictures() or {}) do
  if HALF == "both" or p.half == HALF then
    if p.kind == "font" then
      p.file = dumps.font_picture(p.path, OUT .. "/font-" .. p.path:match("([^/]+)%.psf%.gz$") .. ".pgm")
    else p.file = p.path end
    if p.file then pictures[#pictures + 1] = p end
  end
end

-- Every layout a picture is dumped in: each depth in the natural layout,
-- and, chosen by the picture's hash, MSB-first bits at a packed depth, a
-- 16-bit word layout, padded rows and a run of equal frames.
local MAX_WIDTH, MAX_ROWS = 4096, 1200
local function layouts_of(p)
  local h = eval.hash(p.path)
  local list = {}
  for _, bpp in ipairs({ 1, 2, 4, 8, 24, 32 }) do list[#list + 1] = { bpp = bpp, name = bpp .. " bpp" } end
  list[#list + 1] = { bpp = 16, options = { "--rgb565" }, format = "rgb565", name = "16 bpp rgb565" }
  local packed = ({ 1, 2, 4 })[h % 3 + 1]
  list[#list + 1] = { bpp = packed, options = { "--msb-first" }, msb_first = true, name = packed .. " bpp msb-first" }
  local word = ({ { "--rgb555" }, { "--grey16" }, { "--rgb565", "--big-endian" } })[math.floor(h / 3) % 3 + 1]
  list[#list + 1] = { bpp = 16, options = word, format = word[1]:sub(3), big_endian = word[2] and true,
                      name = "16 bpp " .. table.concat(word, " ") }
  local pad = ({ { 24, 4 }, { 8, 8 }, { 32, 256 }, { 4, 4 } })[math.floor(h / 9) % 4 + 1]
  list[#list + 1] = { bpp = pad[1], options = { "--align", tostring(pad[2]) }, name = pad[1] .. " bpp rows to " .. pad[2] }
  local frame_bpp = ({ 8, 24, 32 })[math.floor(h / 36) % 3 + 1]
  list[#list + 1] = { bpp = frame_bpp, options = { "--frames", "4", "--max-rows", "120" }, frames = 4,
                      name = frame_bpp .. " bpp, 4 frames" }
  return list
end

-- Whether a layout the finder gives is the truth: depth, width, the row
-- stride where rows are padded, the bit order at packed depths, the 16-bit
-- word, and the frames' height for a run of frames.
local function is_true(l, t, want)
  if l.bpp ~= t.bpp or l.width ~= t.width then return false end
  if t.padded and l.stride ~= t.stride then return false end
  if not t.padded and l.padded then return false end
  if t.bpp < 8 and (l.msb_first or false) ~= (want.msb_first or false) then return false end
  if t.bpp == 16 and (l.format ~= want.format or (l.big_endian or false) ~= (want.big_endian or false)) then
    return false
  end
  if want.frames then return l.frame_rows == t.height end
  return not l.frame_rows
end

local function describe(l)
  if not l then return "none" end
  return string.format("%d bpp %d wide%s%s%s%s%s", l.bpp, l.width, l.padded and (" stride " .. l.stride) or "",
                       l.msb_first and " msb" or "", l.format and (" " .. l.format) or "",
                       l.big_endian and " be" or "", l.frame_rows and (" frames of " .. l.frame_rows) or "")
end

-- Bytes that are all one value (a picture held in its alpha channel alone,
-- dumped without it) have no layout to find: they are counted apart.
local function one_value(bytes, i, j)
  return #bytes > 0 and bytes:sub(i, j) == bytes:sub(i, i):rep(j - i + 1)
end

-- One line of counts by name, in name order.
local function counts_line(prefix, counts, format)
  local names = {}
  for name in pairs(counts) do names[#names + 1] = name end
  table.sort(names)
  io.write(prefix)
  for _, name in ipairs(names) do io.write(string.format("  %s " .. format .. ";", name, unpack(counts[name]))) end
  print()
end

-- Ranking: each picture's dump alone, ranked whole.
local ALL = layouts_module.ALL_DEPTHS
local scratch = OUT .. "/scratch.raw"
local one = OUT .. "/one.raw"
local dumped, first, top3, misses, by_layout, by_kind, flat = 0, 0, 0, {}, {}, {}, 0
local clock = os.clock()
-- RAWSCAN_RANKING=cost ranks by the code length alone (rawscan_measure.lua).
local rank_region = os.getenv("RAWSCAN_RANKING") == "cost" and require("rawscan_measure").of_region or analysis.layouts
-- RAWSCAN_SHARD=i/n ranks the pictures i, i + n, ... alone (runs in parallel add up).
local shard, shards = (os.getenv("RAWSCAN_SHARD") or "0/1"):match("(%d+)/(%d+)")
shard, shards = tonumber(shard), tonumber(shards)
for index, p in ipairs(measures("ranking") and pictures or {}) do
  if (index - 1) % shards ~= shard then goto skip end
  for _, want in ipairs(layouts_of(p)) do
    local bytes, truth = dumps.picture(RAWDUMP, { png = p.file, bpp = want.bpp, width = MAX_WIDTH,
                                                  options = { "--max-rows", tostring(MAX_ROWS),
                                                              unpack(want.options or {}) } }, scratch)
    -- Frames of equal pictures: the truth is one frame.
    if want.frames then truth.height = truth.height end
    if #bytes >= 64 and one_value(bytes, 1, #bytes) then flat = flat + 1
    elseif #bytes >= 64 then
      local f = assert(io.open(one, "wb"))
      f:write(bytes)
      f:close()
      local h = FileHandle(one)
      local found = rank_region(analysis.reader(h, #bytes), 0, #bytes, ALL)
      local rank
      for i = 1, #found do
        if is_true(found[i], truth, want) then rank = i; break end
      end
      dumped = dumped + 1
      local row = by_layout[want.name] or { 0, 0 }
      by_layout[want.name] = row
      row[2] = row[2] + 1
      local kind = by_kind[p.kind] or { 0, 0 }
      by_kind[p.kind] = kind
      kind[2] = kind[2] + 1
      if rank == 1 then first, row[1], kind[1] = first + 1, row[1] + 1, kind[1] + 1 end
      if rank and rank <= 3 then top3 = top3 + 1 end
      if rank ~= 1 then
        -- Where the truth is not listed: the first listed at its depth and
        -- width (other options wrong), and at its stride (another depth).
        local same_width, same_stride
        for i = #found, 1, -1 do
          if found[i].bpp == truth.bpp and found[i].width == truth.width then same_width = i end
          if math.abs(found[i].stride - truth.stride) < 0.01 then same_stride = i end
        end
        misses[#misses + 1] = string.format("  %s (%s, %dx%d) as %s: rank %s (width %s, stride %s), first %s",
                                            p.path:match("[^/]+$"), p.kind, truth.width, truth.height, want.name,
                                            tostring(rank), tostring(same_width), tostring(same_stride),
                                            describe(found[1]))
      end
    end
  end
  ::skip::
end
if measures("ranking") then
print(string.format("%s half: %d pictures, %d dumps ranked in %.1f s (%d more of one byte value left out)", HALF,
                    #pictures, dumped, os.clock() - clock, flat))
print(string.format("ranking: true layout first for %d of %d (%.1f%%), within the top 3 for %d (%.1f%%)", first, dumped,
                    100 * first / dumped, top3, 100 * top3 / dumped))
counts_line("", by_layout, "%d/%d")
counts_line("  by kind:", by_kind, "%d/%d")
if SHOW_MISSES then for _, m in ipairs(misses) do print(m) end end
end

-- The real files: each one's exact pixel region ranked, the whole file
-- ranked, and the whole file's segments, against the layout its header gives.
local function rank_of(found, truth, want)
  for i = 1, #found do
    if is_true(found[i], truth, want) then return i end
  end
end

local function score_files()
  local files, clock = {}, os.clock()
  for _, file in ipairs(real_files.files(here, RAWDUMP, OUT .. "/files")) do
    if HALF == "both" or file.half == HALF then files[#files + 1] = file end
  end
  local exact, whole, starts, by_kind, file_misses = 0, 0, 0, {}, {}
  for _, file in ipairs(files) do
    local t, want = file.truth, file.want
    local h = FileHandle(file.path)
    local size = h:size()
    local region = analysis.layouts(analysis.reader(h, size), file.offset, file.offset + file.length, ALL)
    local file_ranked = analysis.layouts(analysis.reader(h, size), 0, size, ALL)
    local row = math.max(1, math.ceil(t.stride))
    local start, nearest
    find_segments(analysis.reader(h, size), 0, size, ALL, function(s)
      if math.abs(s.first - file.offset) <= row and is_true(s.layout, t, want) then start = s end
      if not nearest or math.abs(s.first - file.offset) < math.abs(nearest.first - file.offset) then nearest = s end
    end)
    local in_region, in_file = rank_of(region, t, want), rank_of(file_ranked, t, want)
    local kind = by_kind[file.kind] or { 0, 0, 0, 0 }
    by_kind[file.kind] = kind
    kind[4] = kind[4] + 1
    if in_region == 1 then exact, kind[1] = exact + 1, kind[1] + 1 end
    if in_file == 1 then whole, kind[2] = whole + 1, kind[2] + 1 end
    if start then starts, kind[3] = starts + 1, kind[3] + 1 end
    if in_region ~= 1 or in_file ~= 1 or not start then
      file_misses[#file_misses + 1] = string.format(
        "  %s (%s, %s at %d, %d bytes of %d): region rank %s, first %s; file rank %s, first %s; nearest segment %s",
        file.name, file.kind, describe({ bpp = t.bpp, width = t.width, stride = t.stride, padded = t.padded,
                                             msb_first = want.msb_first, format = want.format,
                                             big_endian = want.big_endian }),
        file.offset, file.length, size, tostring(in_region), describe(region[1]), tostring(in_file),
        describe(file_ranked[1]),
        nearest and string.format("from %d, %s", nearest.first, describe(nearest.layout)) or "none")
    end
  end
  print(string.format("files: %d real files (%.1f s); exact region first %d (%.1f%%), whole file first %d (%.1f%%), " ..
                      "segment start within a row with its layout %d (%.1f%%)", #files, os.clock() - clock, exact,
                      100 * exact / #files, whole, 100 * whole / #files, starts, 100 * starts / #files))
  counts_line("", by_kind, "%d/%d/%d of %d")
  if SHOW_MISSES then for _, m in ipairs(file_misses) do print(m) end end
end
if PART == "files" then score_files() end
if not measures("segments") then os.exit(0) end

-- Segments: dumps of 12 pictures each, each picture at a depth and layout of
-- its own, after a header, noise and sometimes a run of zeros or 0xFF.
local segment_dumps, truths_of = {}, {}
local per_dump = 12
for d = 0, math.ceil(#pictures / per_dump) - 1 do
  local items = {}
  for i = d * per_dump + 1, math.min(#pictures, (d + 1) * per_dump) do
    local p = pictures[i]
    local choices = layouts_of(p)
    local want = choices[eval.hash(p.path .. "segment") % #choices + 1]
    local options = { "--max-rows", tostring(MAX_ROWS), unpack(want.options or {}) }
    items[#items + 1] = { png = p.file, bpp = want.bpp, width = MAX_WIDTH, options = options,
                          gap = 200 + eval.hash(p.path) % 3000, pad = i % 3 == 0 and 8192 or nil,
                          fill = i % 6 == 0 and "\255" or nil, want = want, name = p.path:match("[^/]+$") }
  end
  local path = OUT .. "/segments-" .. d .. ".raw"
  local truths = dumps.compose(RAWDUMP, path, items, scratch)
  for i, t in ipairs(truths) do t.want, t.name = items[i].want, items[i].name end
  segment_dumps[#segment_dumps + 1] = path
  truths_of[path] = truths
end
local near, single, pictures_seen, stray, found_total, seg_misses, flat_pictures = 0, 0, 0, 0, 0, {}, 0
local seg_clock = os.clock()
for _, path in ipairs(segment_dumps) do
  local h = FileHandle(path)
  local found = {}
  find_segments(analysis.reader(h, h:size()), 0, h:size(), ALL, function(s) found[#found + 1] = s end)
  found_total = found_total + #found
  local truths = truths_of[path]
  local f = assert(io.open(path, "rb"))
  local bytes = f:read("*a")
  f:close()
  for _, t in ipairs(truths) do
    if one_value(bytes, t.offset + 1, t.offset + t.bytes) then flat_pictures = flat_pictures + 1; goto next end
    pictures_seen = pictures_seen + 1
    local row = math.max(1, math.ceil(t.stride))
    local hit, overlapping = false, 0
    for _, s in ipairs(found) do
      if math.abs(s.first - t.offset) <= row then hit = true end
      if s.first < t.offset + t.bytes and s.last > t.offset then overlapping = overlapping + 1 end
    end
    if hit then near = near + 1 end
    if overlapping == 1 then single = single + 1 end
    if not hit or overlapping ~= 1 then
      seg_misses[#seg_misses + 1] = string.format("  %s as %s from %d: %s, %d segments over it", t.name, t.want.name,
                                                  t.offset, hit and "start found" or "no start", overlapping)
    end
    ::next::
  end
  -- A segment mostly outside every picture lies in data that is no picture.
  for _, s in ipairs(found) do
    local inside = 0
    for _, t in ipairs(truths) do
      inside = inside + math.max(0, math.min(s.last, t.offset + t.bytes) - math.max(s.first, t.offset))
    end
    if inside < 0.5 * (s.last - s.first) then
      stray = stray + 1
      seg_misses[#seg_misses + 1] = string.format("  stray segment %d to %d in %s", s.first, s.last,
                                                  path:match("[^/]+$"))
    end
  end
end
print(string.format("segments: %d pictures in %d dumps, %d segments (%.1f s); starts within one row %d (%.1f%%), " ..
                    "one segment a picture %d (%.1f%%), segments outside the pictures %d; %d pictures of one byte value " ..
                    "left out", pictures_seen, #segment_dumps, found_total, os.clock() - seg_clock, near,
                    100 * near / pictures_seen, single, 100 * single / pictures_seen, stray, flat_pictures))
if SHOW_MISSES then for _, m in ipairs(seg_misses) do print(m) end end
if PART == nil then score_files() end

-- Throughput and memory: the segment dumps repeated to each size, rawscan
-- --segments and gzip -1 over the same file, alternating, three runs each;
-- the medians.
local function timed(command)
  local said = sh("/usr/bin/time -f '%e %M' " .. command .. " 2>&1 >/dev/null | tail -1")
  local wall, kb = said:match("([%d.]+) (%d+)")
  return tonumber(wall), tonumber(kb)
end
local function median(list)
  table.sort(list)
  return list[math.floor((#list + 1) / 2)]
end
local all = OUT .. "/all.raw"
os.execute("cat " .. table.concat((function()
  local quoted = {}
  for i, p in ipairs(segment_dumps) do quoted[i] = string.format("%q", p) end
  return quoted
end)(), " ") .. " > " .. string.format("%q", all))
for _, megabytes in ipairs(SIZES) do
  if megabytes > 0 then
    local big = OUT .. "/timed.raw"
    os.execute(string.format("rm -f %q; while [ $(stat -c %%s %q 2>/dev/null || echo 0) -lt %d ]; do cat %q >> %q; done",
                             big, big, megabytes * 1000000, all, big))
    local size = tonumber(sh(string.format("stat -c %%s %q", big)))
    local scan_times, gzip_times, peak = {}, {}, 0
    for _ = 1, 3 do
      local wall, kb = timed(string.format("%q %q/tools/rawscan.lua %q --segments", TESMO, root, big))
      scan_times[#scan_times + 1], peak = wall, math.max(peak, kb)
      gzip_times[#gzip_times + 1] = timed(string.format("gzip -1 -c %q", big))
    end
    local scan, gzip = median(scan_times), median(gzip_times)
    print(string.format("throughput on %.0f MB: rawscan --segments %.1f MB/s, gzip -1 %.1f MB/s (%.2fx); " ..
                        "rawscan's peak memory %.1f MB", size / 1e6, size / 1e6 / scan, size / 1e6 / gzip,
                        gzip / scan, peak / 1024))
    os.remove(big)
  end
end
