-- Command lines for the end-to-end tests, as lists of words.
local commands = {}

function commands.words(text)
  local list = {}
  for w in text:gmatch("%S+") do list[#list + 1] = w end
  return list
end

-- The words of each part (a word or a list of words), in order.
function commands.join(...)
  local list = {}
  for _, part in ipairs({ ... }) do
    for _, w in ipairs(type(part) == "table" and part or { part }) do list[#list + 1] = w end
  end
  return list
end

return commands
