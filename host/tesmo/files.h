// File facts the tools need and Lua lacks: what a path is, which file it is,
// replacing a file in one step, whether a standard stream is a terminal.
#pragma once

#include <lua.hpp>

// Adds stat, replace and isatty to the global table "tesmo".
void tesmo_register_files(lua_State* L);
