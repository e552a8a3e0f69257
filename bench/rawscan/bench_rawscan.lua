-- The finder's benchmark: a dump of real pictures at every depth with
-- headers and noise between them. Reports how often the true layout ranks
-- first and within the top 3, how many segment starts lie within one row of
-- the truth, and the throughput and peak memory of --segments on the dump
-- repeated to several sizes.
--   tesmo bench/rawscan/bench_rawscan.lua TESMO RAWDUMP OUT [REPEATS]

local TESMO, RAWDUMP, OUT = arg[1], arg[2], arg[3]
local REPEATS = tonumber(arg[4] or 64)
assert(TESMO and RAWDUMP and OUT, "usage: tesmo bench_rawscan.lua TESMO RAWDUMP OUT [REPEATS]")
local here = arg[0]:match("^(.*)[/\\]") or "."
local root = here .. "/../.."
package.path = root .. "/tools/?.lua;" .. root .. "/tests/rawscan/?.lua;" .. package.path
local analysis = require "rawscan_analysis"
local dumps = require "dumps"
local pictures = require "pictures"

local ALL = { [1] = true, [2] = true, [4] = true, [8] = true, [24] = true, [32] = true }

os.execute("mkdir -p " .. string.format("%q", OUT))
local dump = OUT .. "/bench.raw"
local truths = dumps.compose(RAWDUMP, dump, pictures.benchmark(), OUT .. "/scratch.raw")

-- Ranking: each picture's own bytes.
local h = FileHandle(dump)
local first, top3, failures = 0, 0, {}
for _, t in ipairs(truths) do
  local reader = analysis.reader(h, t.offset + t.bytes)
  local profile = analysis.region_profile(reader, t.offset, t.offset + t.bytes, {})
  local layouts, level, likely, e = {}, 0, nil, {}
  if profile then layouts, level, likely, e = analysis.rank(profile, ALL) end
  local rank
  for i = 1, #layouts do
    if layouts[i].bpp == t.bpp and layouts[i].width == t.width then rank = i; break end
  end
  if rank == 1 then first = first + 1 end
  if rank and rank <= 3 then top3 = top3 + 1 end
  if rank ~= 1 then
    local best = layouts[1]
    failures[#failures + 1] = string.format("  %s at %d bpp %dx%d: rank %s (first: %s; looks like %s bpp)",
      t.png:match("[^/]+$"), t.bpp, t.width, t.height, tostring(rank),
      best and string.format("%d bpp %d wide", best.bpp, best.width) or "none", tostring(likely))
    if os.getenv("RAWSCAN_EVIDENCE") and e then
      print(t.png, t.bpp, string.format("level %.2f e32 %.2f e24 %.2f e1 %.2f e2 %.2f e4 %.2f D1-5 %.1f %.1f %.1f %.1f %.1f",
        level, e[32] or 0, e[24] or 0, e[1] or 0, e[2] or 0, e[4] or 0, profile:lag(1), profile:lag(2), profile:lag(3),
        profile:lag(4), profile:lag(5)))
    end
  end
end
print(string.format("ranking: %d pictures, true layout first for %d (%.1f%%), within the top 3 for %d",
                    #truths, first, 100 * first / #truths, top3))
for _, f in ipairs(failures) do print(f) end

-- Segments: a start within one row of each truth, with its layout.
local found = {}
local clock = os.clock()
analysis.segments(analysis.reader(h, h:size()), 0, h:size(), ALL, function(s) found[#found + 1] = s end)
local seconds = os.clock() - clock
local near, same_layout, misses = 0, 0, {}
for _, t in ipairs(truths) do
  local hit
  for _, s in ipairs(found) do
    if math.abs(s.first - t.offset) <= t.stride then hit = s; break end
  end
  if hit then
    near = near + 1
    if hit.layout.bpp == t.bpp and hit.layout.width == t.width then same_layout = same_layout + 1 end
  else
    misses[#misses + 1] = string.format("  %s at %d bpp %dx%d from %d", t.png:match("[^/]+$"), t.bpp, t.width,
                                        t.height, t.offset)
  end
end
if os.getenv("RAWSCAN_EVIDENCE") then
  for _, t in ipairs(truths) do print("truth", t.offset, t.offset + t.bytes, t.bpp, t.width, t.stride) end
  for _, s in ipairs(found) do print("found", s.first, s.last, s.layout.bpp, s.layout.width, s.layout.stride) end
end
print(string.format("segments: %d found for %d pictures; %d starts within one row, %d of them with the true layout",
                    #found, #truths, near, same_layout))
for _, m in ipairs(misses) do print(m) end
print(string.format("segments in process: %.1f MB in %.3f s", h:size() / 1e6, seconds))

-- Throughput and memory of the command on the dump repeated.
local function run(path)
  local command = string.format("/usr/bin/time -f '%%e %%M' %q %q/tools/rawscan.lua %q --segments 2>&1 >/dev/null | tail -1",
                                TESMO, root, path)
  local pipe = assert(io.popen(command))
  local said = pipe:read("*a")
  pipe:close()
  local wall, kb = said:match("([%d.]+) (%d+)")
  return tonumber(wall), tonumber(kb)
end
for _, times in ipairs(REPEATS > 0 and { 1, 8, REPEATS } or {}) do
  local big = OUT .. "/bench-" .. times .. ".raw"
  os.execute(string.format("for i in $(seq %d); do cat %q; done > %q", times, dump, big))
  local f = assert(io.open(big, "rb"))
  local size = f:seek("end")
  f:close()
  local wall, kb = run(big)
  print(string.format("rawscan --segments: %8.1f MB in %6.2f s: %6.1f MB/s, peak memory %d KB", size / 1e6, wall,
                      size / 1e6 / wall, kb))
  os.remove(big)
end
