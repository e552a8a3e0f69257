-- SPDX-License-Identifier: MIT
-- Command lines of the tools: "--name value" and "--name=value", flags, "--"
-- before words that look like options, whole numbers in decimal or 0x
-- hexadecimal, a usage error for every misuse naming the option and what it
-- expected (for an unknown one, the long options it probably meant), and
-- messages cleaned of the script positions Lua puts in them.
--
--   local cli = require "cli"
--   local o, words = cli.parse(args, options, usage, help)
--   options.width = { value = cli.whole_option(1, cli.INT_MAX, usage) }
--   local text = cli.clean(message)
--   local word = cli.shell_word(path)
--   local text = cli.bytes(n)
local cli = {}

cli.INT_MAX = 2147483647
-- The largest whole number a Lua number holds exactly.
cli.EXACT_MAX = 9007199254740991

-- A whole number written in decimal or 0x hexadecimal, or nil.
function cli.whole(text)
  return text and (text:match("^%d+$") or text:match("^0[xX]%x+$")) and tonumber(text) or nil
end

-- A reader of a whole-number option in [low, high] for cli.parse: the
-- number, or usage(message) naming the option, the range and what was given.
function cli.whole_option(low, high, usage)
  local expects = "a whole number from " .. low .. " to " .. string.format("%.0f", high)
  return function(text, name)
    if text == nil then usage("--" .. name .. " needs a value: " .. expects) end
    local value = cli.whole(text)
    if not value or value < low or value > high then
      usage("--" .. name .. " needs " .. expects .. ", not \"" .. text .. "\"")
    end
    return value
  end
end

-- A message without the "file.lua:123: " that Lua puts before an error raised in a script.
function cli.clean(message)
  return (tostring(message):gsub("^[^\n]-%.lua:%d+: ", ""))
end

-- A word as the shell reads it back: plain words as they are, others quoted.
function cli.shell_word(word)
  if word:match("^[%w%./_%-+=:,@]+$") then return word end
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- A count of bytes for people: "950 bytes", "12.3 KB", "921.6 MB", "4.29 GB".
function cli.bytes(n)
  if n < 1000 then return string.format("%d bytes", n) end
  for _, unit in ipairs({ { 1e3, "KB" }, { 1e6, "MB" }, { 1e9, "GB" } }) do
    if n < unit[1] * 1000 then return string.format(n < unit[1] * 100 and "%.1f %s" or "%.0f %s", n / unit[1], unit[2]) end
  end
  return string.format("%.1f TB", n / 1e12)
end

-- Edits (insertions, deletions, substitutions, swaps of two neighbours) that turn a into b.
local function edit_distance(a, b)
  local rows = {}
  for i = 0, #a do
    rows[i] = { [0] = i }
    for j = 1, #b do
      if i == 0 then
        rows[i][j] = j
      else
        local same = a:byte(i) == b:byte(j) and 0 or 1
        local d = math.min(rows[i - 1][j] + 1, rows[i][j - 1] + 1, rows[i - 1][j - 1] + same)
        if i > 1 and j > 1 and a:byte(i) == b:byte(j - 1) and a:byte(i - 1) == b:byte(j) then
          d = math.min(d, rows[i - 2][j - 2] + 1)
        end
        rows[i][j] = d
      end
    end
  end
  return rows[#a][#b]
end

-- The long options a mistyped one probably meant, sorted: those it begins
-- (a short option, an abbreviation), else the nearest within an edit for
-- every three letters typed, two at most.
local function meant_options(word, options)
  local typed = word:match("^%-+([^=]*)") or ""
  local names = { "help", "version" }
  for name in pairs(options) do names[#names + 1] = name end
  table.sort(names)
  local begun, nearest, best = {}, {}, math.min(2, math.floor(#typed / 3))
  for _, name in ipairs(names) do
    if typed ~= "" and name:sub(1, #typed) == typed then begun[#begun + 1] = "--" .. name end
    local distance = edit_distance(typed, name)
    if distance < best then nearest, best = {}, distance end
    if distance == best then nearest[#nearest + 1] = "--" .. name end
  end
  return begun[1] and begun or nearest
end

-- What an unknown option is told: the long options it probably meant, or,
-- for a word like a file name, how to give a name that starts with "-".
local function unknown_option(word, options)
  local meant = meant_options(word, options)
  if meant[1] then
    local last = table.remove(meant)
    return "unknown option " .. word .. ": did you mean " .. (meant[1] and table.concat(meant, ", ") .. " or " or "") ..
           last .. "?"
  end
  local dashed_name = word:sub(2, 2) ~= "-" and " (\"--\" before a file name that starts with \"-\")" or ""
  return "unknown option " .. word .. dashed_name
end

-- Reads args against options, a table from an option's name (without its
-- dashes) to { flag = KEY }, which sets o[KEY] to true, or { value =
-- read(text, name) }, which sets o[KEY or name] to what read gives; read gets
-- nil for a missing value. --help and -h print help, --version the tool's
-- name and the runner's version (tesmo.version), and end the run. Every word
-- after "--" is a word, not an option. Calls usage(message), which does not
-- return, for an unknown option or a flag given a value. Returns o and the
-- words that are not options, in order.
function cli.parse(args, options, usage, help)
  local o, words, i = {}, {}, 1
  while i <= #args do
    local a = args[i]
    local name, value = a:match("^%-%-([%w-]+)=(.*)$")
    name = name or a:match("^%-%-([%w-]+)$")
    local option = name and options[name]
    if a == "--" then
      for j = i + 1, #args do words[#words + 1] = args[j] end
      break
    elseif a == "--help" or a == "-h" then
      print(help)
      os.exit(0, true)
    elseif a == "--version" then
      -- The tool is named by its script: raw2png.lua is raw2png.
      local script = arg and arg[0] or ""
      print((script:match("([^/\\]+)%.lua$") or script) .. " " .. tostring(tesmo and tesmo.version))
      os.exit(0, true)
    elseif option and option.flag then
      if value then usage("--" .. name .. " takes no value") end
      o[option.flag] = true
    elseif option then
      if not value then
        -- A following option is not this one's value.
        value = args[i + 1]
        if value and value:match("^%-%-") then value = nil end
        i = i + 1
      end
      o[option.key or name] = option.value(value, name)
    elseif a:sub(1, 1) == "-" and #a > 1 then
      usage(unknown_option(a, options))
    else
      words[#words + 1] = a
    end
    i = i + 1
  end
  return o, words
end

return cli
