-- SPDX-License-Identifier: MIT
-- rawlayout.convert from the command line, for the benchmark: what raw2png
-- runs to convert, without the command line's checks.
--   tesmo -v -1 bench/whole-tool/convert.lua IN OUT.png W H BPP [name=value...]
-- IN "-" reads standard input; count=K writes OUT-k.png for each picture.
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/../../tools/?.lua;" .. package.path
local rawlayout = require "rawlayout"
local input, output = arg[1], arg[2]
local layout = { width = tonumber(arg[3]), height = tonumber(arg[4]), bpp = tonumber(arg[5]) }
local pictures = { count = 1 }
for i = 6, #arg do
  local k, v = arg[i]:match("^([%w_]+)=(.*)$")
  v = tonumber(v) or (v == "true" and true) or v
  if k == "count" or k == "threads" or k == "band_rows" then pictures[k] = v else layout[k] = v end
end
local stem = output:gsub("%.png$", "")
function pictures.open(k)
  return assert(io.open(pictures.count > 1 and string.format("%s-%04d.png", stem, k) or output, "wb"))
end
function pictures.done(_, f) f:close() end
local ok, err = pcall(rawlayout.convert, layout, input == "-" and { file = io.stdin } or { path = input }, pictures)
if not ok then
  io.stderr:write("convert: ", type(err) == "table" and (err.stage .. ": " .. err.reason) or tostring(err), "\n")
  os.exit(1)
end
