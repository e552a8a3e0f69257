-- SPDX-License-Identifier: MIT
-- raw2png interrupted: a signal (INT, TERM, HUP, QUIT, XFSZ, PIPE) at any
-- point before a picture's rename removes its temporary file, leaves the old
-- picture as it was, says so in one line and ends with 128 + the signal's
-- number; pictures of a run already renamed stay, and the line says which.
--   tesmo test_interrupts.lua TESMO PLUGIN RAW2PNG RAWMODEL OUT
local T = require "harness"
package.path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/?.lua;" .. package.path
local commands = require "commands"

local RAW2PNG, RAWMODEL, OUT = arg[3], arg[4], arg[5]
if commands.WINDOWS then
  io.write("skipped: signals are a POSIX matter; a console's Ctrl-C is handled apart\n")
  T.finish()
  return
end

local join = commands.join
local OLD = "the old picture"
local SIGNALS = { HUP = 1, INT = 2, QUIT = 3, PIPE = 13, TERM = 15 }
-- A shell starts a command in the background with INT and QUIT ignored; perl
-- gives them back their default, as a terminal's foreground job has them.
local DEFAULTS = { "perl", "-e", '$SIG{INT} = $SIG{QUIT} = "DEFAULT"; exec @ARGV or die', "--" }

-- Runs a shell script with arguments (words or lists of words), a minute at
-- most; gives its status and both streams.
local function sh(script, ...)
  return T.exec(join("timeout", "-s", "KILL", 60, "sh", "-c", script, "sh", join(...)))
end

local function listing(folder)
  local _, names = sh('ls -A "$1"', folder)
  return names
end

-- A picture whose bytes are noise, so that deflating it takes a while.
local function noise(path, bytes)
  sh('head -c "$1" /dev/urandom > "$2"', bytes, path)
end

-- An input that stalls: a FIFO written 1000 bytes and then held open (read
-- and write, so that opening it waits for no one), so that
-- raw2png waits in the middle of reading it into its scratch file. The
-- signal comes once that file exists; the writer lets go after it.
local function stalled(signal)
  local folder = OUT .. "/stalled-" .. signal
  sh('rm -rf "$1" && mkdir -p "$1/tmp" && mkfifo "$1/fifo"', folder)
  T.write(folder .. "/kept.png", OLD)
  local script = [[
    folder=$1; signal=$2; shift 2
    TMPDIR=$folder/tmp "$@" "$folder/fifo" "$folder/kept.png" --width 96 --height 64 --bpp 24 2>"$folder/err" &
    pid=$!
    exec 3<>"$folder/fifo"
    head -c 1000 /dev/zero >&3
    i=0
    while [ -z "$(ls -A "$folder/tmp")" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
    kill -s "$signal" $pid
    wait $pid
    status=$?
    exec 3>&-
    exit $status]]
  local status = sh(script, folder, signal, DEFAULTS, RAW2PNG)
  return status, T.read(folder .. "/err"), T.read(folder .. "/kept.png"), listing(folder .. "/tmp"),
         listing(folder):match("%.part") ~= nil
end
local stalled_rows = {}
for _, signal in ipairs({ "INT", "TERM", "HUP", "QUIT" }) do
  stalled_rows[#stalled_rows + 1] = { signal, stalled, { signal },
    { 128 + SIGNALS[signal], "raw2png: interrupted: " .. OUT .. "/stalled-" .. signal .. "/kept.png left as it was\n",
      OLD, "", false } }
end
T.run("a signal while the input is read", stalled_rows)

-- What a run left, against what its line says: every picture the line calls
-- complete is the new one, pixel for pixel; every other keeps its old bytes;
-- no temporary file is left. Gives "consistent" or what is wrong.
local function judge(names, raw, layout, status, err, signal)
  local complete = {}
  local finished = status == 0
  if not finished then
    if status ~= 128 + SIGNALS[signal] then return "status " .. status .. ": " .. err end
    local line = err:match("^raw2png: interrupted: (.*)\n$")
    if err == "" then
      -- After the last rename the run ends with every picture complete; at
      -- its very start, before the tool has read its options, nothing is
      -- touched yet.
      finished = T.read(names[#names]) ~= OLD
      if not finished then
        for _, name in ipairs(names) do
          if T.read(name) ~= OLD then return name .. " was changed, and nothing said" end
        end
        return "consistent"
      end
    elseif not line then
      return "line: " .. err
    elseif #names == 1 then
      if line ~= names[1] .. " left as it was" then return "line: " .. line end
    elseif not line:match(" left as they were") and not line:match("^1 of the %d+ pictures left as it was") then
      return "line: " .. line
    else
      -- "A to B, C and D are complete and stay": pictures may finish in any order.
      local said = line:match("; (.-) are complete and stay$") or line:match("; (.-) is complete and stays$")
      local index = {}
      for i, name in ipairs(names) do index[name] = i end
      for range in ((said or ""):gsub(" and ", ", ") .. (said and ", " or "")):gmatch("(.-), ") do
        local first, last = range:match("^(.-) to (.-)$")
        first, last = index[first or range], index[last or range]
        if not first or not last then return "line: " .. line end
        for j = first, last do complete[j] = true end
      end
    end
  end
  for i, name in ipairs(names) do
    local bytes = T.read(name)
    if finished or complete[i] then
      local checked = T.exec(join(RAWMODEL, "check", name, "--raw", raw, layout, "--frame", i - 1))
      if checked ~= 0 then return name .. " is not its picture (" .. err .. ")" end
    elseif bytes ~= OLD then
      return name .. " was changed, though the line says otherwise (" .. err .. ")"
    end
  end
  if listing(OUT .. "/sweep"):match("%.part") then return "a temporary file was left" end
  return "consistent"
end

-- Signals after a range of delays, so that they land while reading, while
-- encoding, while writing, around a rename and after it.
local function sweep(count, signal, delay)
  local folder, raw = OUT .. "/sweep", OUT .. "/sweep.raw"
  local layout = { "--width", 700, "--height", 700, "--bpp", 24 }
  sh('rm -rf "$1" && mkdir -p "$1"', folder)
  local names = {}
  for k = 1, count do
    names[k] = count == 1 and folder .. "/picture.png" or string.format("%s/picture-%d.png", folder, k - 1)
    T.write(names[k], OLD)
  end
  local options = join(layout, count > 1 and { "--count", count } or {})
  local status, _, err
  if signal == "PIPE" then
    -- The line of each picture goes to a reader that stops after one byte.
    local script = [[
      folder=$1; shift
      ("$@" 2>"$folder/err"; echo $? >"$folder/status") | head -c 1 >/dev/null
      cat "$folder/status"]]
    local _, said = sh(script, folder, RAW2PNG, raw, folder .. "/picture.png", options)
    status, err = tonumber(said), T.read(folder .. "/err")
  else
    local script = [[
      delay=$1; signal=$2; folder=$3; shift 3
      "$@" >/dev/null 2>"$folder/err" &
      pid=$!
      sleep "$delay"
      kill -s "$signal" $pid 2>/dev/null
      wait $pid]]
    status = sh(script, delay, signal, folder, DEFAULTS, RAW2PNG, raw, folder .. "/picture.png", options)
    -- A signal at once may end the shell's child before it opens the error file: nothing was said.
    err = T.read(folder .. "/err") or ""
  end
  return judge(names, raw, layout, status, err, signal)
end
noise(OUT .. "/sweep.raw", 700 * 700 * 3 * 6)
local sweep_rows = {}
for i, delay in ipairs({ 0, 0.02, 0.05, 0.08, 0.12, 0.16, 0.2, 0.25, 0.3, 0.4 }) do
  local signal = ({ "TERM", "INT", "HUP", "QUIT" })[i % 4 + 1]
  sweep_rows[#sweep_rows + 1] = { "one picture, " .. signal .. " after " .. delay .. " s", sweep, { 1, signal, delay },
                                  { "consistent" } }
  sweep_rows[#sweep_rows + 1] = { "six pictures, " .. signal .. " after " .. delay .. " s", sweep, { 6, signal, delay },
                                  { "consistent" } }
end
sweep_rows[#sweep_rows + 1] = { "six pictures, their lines to a closed pipe", sweep, { 6, "PIPE" }, { "consistent" } }
T.run("signals at any point", sweep_rows)

-- A signal ignored when the run began (nohup, a background job) stays ignored.
local function ignored()
  local folder, raw = OUT .. "/ignored", OUT .. "/ignored.raw"
  sh('rm -rf "$1" && mkdir -p "$1"', folder)
  T.write(raw, ("\7"):rep(64 * 64 * 3))
  local script = [[
    folder=$1; shift
    trap "" HUP
    "$@" 2>"$folder/err" &
    pid=$!
    kill -s HUP $pid
    wait $pid]]
  local status = sh(script, folder, RAW2PNG, raw, folder .. "/picture.png", "--width", 64, "--bpp", 24)
  local checked = T.exec({ RAWMODEL, "check", folder .. "/picture.png", "--raw", raw, "--width", 64, "--height", 64,
                           "--bpp", 24 })
  return status, T.read(folder .. "/err"), checked
end
T.run("an ignored signal", { { "HUP under nohup", ignored, {}, { 0, "", 0 } } })

T.finish()
