// SPDX-License-Identifier: MIT
#include "refusals.h"

#include <map>
#include <stdexcept>

#include <lua.hpp>

#ifndef TESMO_REFUSALS_FILE
// Without a definition from the build, the bare name is looked up in the directory the process
// runs in.
#  define TESMO_REFUSALS_FILE "refusals.lua"
#endif

namespace refusals {

namespace {

struct Table {
    std::map<std::string, std::string> texts;
    std::vector<Case> cases;
};

// The text is copied before the pop, since Lua may free a string once it leaves the stack. A
// missing field gives "".
std::string field(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    const char* value = lua_tostring(L, -1);
    std::string out = value ? value : "";
    lua_pop(L, 1);
    return out;
}

Table read_table() {
    lua_State* L = luaL_newstate();
    if (!L) throw std::runtime_error("no memory for a Lua state");
    luaL_openlibs(L);
    if (luaL_dofile(L, TESMO_REFUSALS_FILE) != 0 || !lua_istable(L, -1)) {
        // Copied before lua_close, which frees the message along with the state.
        const std::string why = lua_isstring(L, -1) ? lua_tostring(L, -1) : "it gives no table";
        lua_close(L);
        throw std::runtime_error("can't read " + std::string(TESMO_REFUSALS_FILE) + ": " + why);
    }
    Table t;
    lua_getfield(L, -1, "text");
    // lua_next takes the key and pushes the next key and value, so each round pops the value
    // alone. Keys must be strings: lua_tostring would convert a number key in place and upset the
    // walk.
    for (lua_pushnil(L); lua_next(L, -2); lua_pop(L, 1)) t.texts[lua_tostring(L, -2)] = lua_tostring(L, -1);
    lua_pop(L, 1);
    lua_getfield(L, -1, "cases");
    const int count = static_cast<int>(lua_objlen(L, -1));
    for (int i = 1; i <= count; i++) {
        lua_rawgeti(L, -1, i);
        const int row = lua_gettop(L);
        lua_getfield(L, row, "host_object");
        const bool host_object = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        // Filled by position, so this order must follow Case's members.
        t.cases.push_back({field(L, row, "name"), field(L, row, "kind"), field(L, row, "args"),
                           field(L, row, "message"), host_object});
        lua_pop(L, 1);
    }
    lua_close(L);
    return t;
}

const Table& table() {
    // Read at the first call; if that throws, the next call tries again.
    static const Table t = read_table();
    return t;
}

}  // namespace

const char* path() { return TESMO_REFUSALS_FILE; }

const std::vector<Case>& cases() { return table().cases; }

// One pass over the pattern, so a %s inside an inserted value stays as it is. Spare values are
// ignored and a %s without a value is kept: "a %s b %s" with {"x"} gives "a x b %s".
std::string text(const std::string& kind, std::initializer_list<std::string> values) {
    const auto found = table().texts.find(kind);
    if (found == table().texts.end()) throw std::runtime_error("no refusal text " + kind);
    std::string out;
    const std::string& pattern = found->second;
    auto value = values.begin();
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern.compare(i, 2, "%s") == 0 && value != values.end()) {
            out += *value++;
            i++;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace refusals
