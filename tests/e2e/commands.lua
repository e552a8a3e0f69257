-- SPDX-License-Identifier: MIT
-- Command lines for the end-to-end tests, as lists of words.
local T = require "harness"
local commands = {}

commands.words = T.words

-- The words of each part (a word or a list of words), in order.
function commands.join(...)
  local list = {}
  for _, part in ipairs({ ... }) do
    for _, w in ipairs(type(part) == "table" and part or { part }) do list[#list + 1] = w end
  end
  return list
end

local WINDOWS = package.config:sub(1, 1) == "\\"
commands.WINDOWS = WINDOWS

local function quote(word)
  if WINDOWS then return '"' .. word .. '"' end
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- A path as a POSIX shell reads it back, as the tools write it in the commands they suggest.
commands.shell_word = T.shell_word

-- Runs a command (a list of words) with its standard streams from and to
-- files; gives its exit status.
function commands.redirected(list, stdin, stdout, stderr)
  local quoted = {}
  for i, w in ipairs(list) do quoted[i] = quote(tostring(w)) end
  local command = table.concat(quoted, " ") .. " <" .. quote(stdin) .. " >" .. quote(stdout) .. " 2>" .. quote(stderr)
  -- cmd.exe /c drops the outermost pair of quotes of a command.
  if WINDOWS then command = '"' .. command .. '"' end
  local raw = os.execute(command)
  return WINDOWS and raw or math.floor(raw / 256)
end

return commands
