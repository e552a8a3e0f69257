-- SPDX-License-Identifier: MIT
-- Loading the plug-in: where it declares imageFromHandle, and how it refuses
-- a tool that did not prepare tesmop.cppmodule.
local T = require "harness"

-- Child mode, run by the rows at the end: reports what the start left behind.
--   tesmo [options] test_registration.lua --child [PLUGIN ENTRY]
if arg[1] == "--child" then
  if arg[2] then tesmo.loadplugin(arg[2], arg[3]) end
  local f = tesmop.cppmodule.imageFromHandle
  io.write(type(f), f and " " .. debug.getinfo(f, "S").what or "")
  return
end

local err, PLUGIN = T.err, T.plugin
local NO_TESMOP = "Module tesmocpp not loaded within tesmo, bailing out (no tesmop global)."
local NO_CPPMODULE = "Module tesmocpp not loaded within tesmo, bailing out (no cppmodule table into tesmop)"

-- Loads the plug-in with the global tesmop set to the given value, and gives
-- the names then declared in the table `into` (the cppmodule a row watches),
-- each with whether it is a native function.
local function load_with(tesmop_value, entry, into)
  local saved = tesmop
  tesmop = tesmop_value
  local ok, e = pcall(tesmo.loadplugin, PLUGIN, entry)
  tesmop = saved
  if not ok then error(e, 0) end
  local declared = {}
  for name, f in pairs(into or {}) do
    declared[#declared + 1] = name .. (type(f) == "function" and " " .. debug.getinfo(f, "S").what or "")
  end
  table.sort(declared)
  return declared
end

local function fresh(entry)
  local cpp = {}
  return { cppmodule = cpp }, entry, cpp
end

local function behind_index(kind)
  local cpp = {}
  local index = kind == "table" and { cppmodule = cpp } or function(_, k) if k == "cppmodule" then return cpp end end
  return setmetatable({}, { __index = index }), "init_plugin", cpp
end

T.run("registration", {
  { "no tesmop", load_with, { nil, n = 1 }, err(NO_TESMOP) },
  { "tesmop a string", load_with, { "tesmop" }, err(NO_TESMOP) },
  { "tesmop a number", load_with, { 42 }, err(NO_TESMOP) },
  { "tesmop a function", load_with, { print }, err(NO_TESMOP) },
  { "no cppmodule", load_with, { {} }, err(NO_CPPMODULE) },
  { "cppmodule a string", load_with, { { cppmodule = "cppmodule" } }, err(NO_CPPMODULE) },
  { "cppmodule a number", load_with, { { cppmodule = 1 } }, err(NO_CPPMODULE) },
  { "luakor_init fails alike", load_with, { {}, "luakor_init" }, err(NO_CPPMODULE) },
  { "init_plugin", load_with, { fresh("init_plugin") }, { { "imageFromHandle C" } } },
  { "luakor_init", load_with, { fresh("luakor_init") }, { { "imageFromHandle C" } } },
  { "cppmodule from an __index table", load_with, { behind_index("table") }, { { "imageFromHandle C" } } },
  { "cppmodule from an __index function", load_with, { behind_index("function") }, { { "imageFromHandle C" } } },
})

-- Declared functions live on in their table after further starts, and work.
do
  local first, _, cpp = fresh()
  load_with(first, "init_plugin", cpp)
  load_with(first, "luakor_init", cpp)
  T.run("registered twice", {
    { "same table, one name", function() return load_with(first, "init_plugin", cpp) end, {},
      { { "imageFromHandle C" } } },
    { "the table's own function fills", function()
        local image = T.rgb(1, 1)
        cpp.imageFromHandle({ h = MemoryHandle("\9"), width = 1, height = 1, bpp = 8 }, image)
        return T.plane(image, 0)
      end, {}, { { 9 } } },
  })
end

-- Libraries and entry points that cannot be found are Lua errors naming them.
T.run("loadplugin failures", {
  { "no such entry", function()
      local ok, e = pcall(tesmo.loadplugin, PLUGIN, "no_such_entry")
      return ok, e:find("no_such_entry", 1, true) ~= nil
    end, {}, { false, true } },
  { "no such library", function()
      local ok, e = pcall(tesmo.loadplugin, "/nonexistent/tesmocpp.so")
      return ok, e:find("/nonexistent/tesmocpp.so", 1, true) ~= nil
    end, {}, { false, true } },
})

-- The runner's own start, seen from outside: what it declares, what it logs,
-- and status 3 when the plug-in cannot start.
local SELF, TESMO, BANNER = arg[0], T.tesmo, T.BANNER
local folder = PLUGIN:match("^(.*)/") or "."
-- A host library beside the plug-in: loadable, but without an entry point.
local host_library = folder .. "/lua-vormet" .. PLUGIN:match("%.%w+$")
local function runner_says(words, text)
  local status, out, e = T.exec(words)
  return status, out, e:find(text, 1, true) ~= nil
end
T.run("runner", {
  { "default entry", T.exec, { { TESMO, SELF, "--child" } }, { 0, "function C", BANNER } },
  { "--entry luakor_init", T.exec, { { TESMO, "--entry", "luakor_init", SELF, "--child" } },
    { 0, "function C", BANNER } },
  { "--no-plugin", T.exec, { { TESMO, "--no-plugin", SELF, "--child" } }, { 0, "nil", "" } },
  { "--no-plugin, then loadplugin", T.exec, { { TESMO, "--no-plugin", SELF, "--child", PLUGIN, "luakor_init" } },
    { 0, "function C", BANNER } },
  { "both entries, two banners", T.exec, { { TESMO, SELF, "--child", PLUGIN, "luakor_init" } },
    { 0, "function C", BANNER .. BANNER } },
  { "a library without the entry", T.exec, { { TESMO, "--plugin", host_library, SELF, "--child" } },
    { 3, "", "plug-in " .. host_library .. " has no entry point init_plugin\n" } },
  { "no library", runner_says, { { TESMO, "--plugin", "/nonexistent/tesmocpp.so", SELF, "--child" },
    "/nonexistent/tesmocpp.so" }, { 3, "", true } },
})

T.finish()
