// SPDX-License-Identifier: MIT
// The state the fuzz targets drive the host in, set up as the runner sets it up.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include <vormet/Base.h>

#include "engine.h"
#include "session.h"

// The plug-in: TESMO_PLUGIN, else the one built beside the target.
inline std::string fuzz_plugin_path() {
    if (const char* path = getenv("TESMO_PLUGIN")) return path;
    return tesmo::executable_folder() + "tesmocpp.so";
}

// A state with the plug-in started, quiet as the tools run it, and the
// engine's functions in the table tesmo; its workers start the same plug-in.
// Ends the process when the plug-in cannot start.
inline tesmo::PluginSession* start_tool_session() {
    tesmo::PluginSession* session = nullptr;
    try {
        Base::setverbosity(-1);
        session = new tesmo::PluginSession(fuzz_plugin_path());
        tesmo::remember_plugin(fuzz_plugin_path(), "init_plugin");
    } catch (const std::exception& e) {
        fprintf(stderr, "fuzz: %s\n", e.what());
        exit(1);
    }
    lua_State* L = session->state();
    lua_newtable(L);
    tesmo::register_engine(L);
    lua_setglobal(L, "tesmo");
    return session;
}

// What a call of tesmo.rawconvert gave: the error raised (its text, or the
// failure table's stage and reason), each picture's PNG (empty where none
// was finished) and how many outputs it opened.
struct Converted {
    bool ok = false;
    std::string error;
    std::vector<std::string> pngs;
    int opened = 0;
};

// The text of the error value at index.
inline std::string error_text(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING) return lua_tostring(L, index);
    if (!lua_istable(L, index)) return std::string("a ") + lua_typename(L, lua_type(L, index));
    lua_getfield(L, index, "stage");
    lua_getfield(L, index, "reason");
    const std::string text = std::string("a failure table (") + (lua_isstring(L, -2) ? lua_tostring(L, -2) : "?") + ": " +
                             (lua_isstring(L, -1) ? lua_tostring(L, -1) : "?") + ")";
    lua_pop(L, 2);
    return text;
}

// tesmo.rawconvert as rawlayout.convert calls it: the layout push_layout
// pushes, the file at path as the source (or read from it as an open
// stream), each picture written to a temporary file and read back; level
// the deflate's ("fast", "best", or null for the default).
inline Converted rawconvert(lua_State* L, const std::function<void(lua_State*)>& push_layout, const std::string& path,
                            bool stream, int count, double threads, int band_rows, const char* level = nullptr) {
    static const char* const script = R"(
local layout, path, stream, count, threads, band_rows, level = ...
local outputs, opened = {}, 0
local source = stream and { file = assert(io.open(path, "rb")) } or { path = path }
local ok, failure = pcall(tesmo.rawconvert, layout, source, {
  count = count, threads = threads, band_rows = band_rows, level = level,
  open = function(k) opened = opened + 1; local f = io.tmpfile(); outputs[k + 1] = f; return f end,
  done = function(k, f) f:seek("set"); outputs[k + 1] = f:read("*a"); f:close() end,
})
if source.file then source.file:close() end
return ok, failure, outputs, opened
)";
    static int chunk = LUA_NOREF;
    if (chunk == LUA_NOREF) {
        if (luaL_loadstring(L, script) != 0) abort();
        chunk = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    const int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
    push_layout(L);
    lua_pushstring(L, path.c_str());
    lua_pushboolean(L, stream);
    lua_pushinteger(L, count);
    lua_pushnumber(L, threads);
    lua_pushinteger(L, band_rows);
    if (level) lua_pushstring(L, level);
    else lua_pushnil(L);
    Converted c;
    if (lua_pcall(L, 7, 4, 0) != 0) {
        fprintf(stderr, "fuzz: the conversion's script failed: %s\n", lua_tostring(L, -1));
        abort();
    }
    c.ok = lua_toboolean(L, top + 1) != 0;
    if (!c.ok) c.error = error_text(L, top + 2);
    c.opened = static_cast<int>(lua_tointeger(L, top + 4));
    for (int k = 0; k < count; k++) {
        lua_rawgeti(L, top + 3, k + 1);
        size_t size = 0;
        const char* png = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
        c.pngs.emplace_back(png ? std::string(png, size) : std::string());
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    return c;
}
