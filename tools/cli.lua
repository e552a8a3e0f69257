-- Command lines of the tools: "--name value" and "--name=value", flags, whole
-- numbers in decimal or 0x hexadecimal, and a usage error for every misuse,
-- naming the option and what it expected.
local cli = {}

cli.INT_MAX = 2147483647

-- A whole number written in decimal or 0x hexadecimal, or nil.
function cli.whole(text)
  return text and (text:match("^%d+$") or text:match("^0[xX]%x+$")) and tonumber(text) or nil
end

-- Reads args against options, a table from an option's name (without its
-- dashes) to { flag = KEY }, which sets o[KEY] to true, or { value =
-- read(text, name) }, which sets o[KEY or name] to what read gives; read gets
-- nil for a missing value. --help and -h print help, --version the tool's
-- name and the runner's version (tesmo.version), and end the run. Calls
-- usage(message), which does not return, for an unknown option or a flag
-- given a value. Returns o and the words that are not options, in order.
function cli.parse(args, options, usage, help)
  local o, words, i = {}, {}, 1
  while i <= #args do
    local a = args[i]
    local name, value = a:match("^%-%-([%w-]+)=(.*)$")
    name = name or a:match("^%-%-([%w-]+)$")
    local option = name and options[name]
    if a == "--help" or a == "-h" then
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
      usage("unknown option " .. a)
    else
      words[#words + 1] = a
    end
    i = i + 1
  end
  return o, words
end

return cli
