// SPDX-License-Identifier: MIT
// The Lua state wrapper and script objects of the host framework.

#include <new>

#include <vormet/Handle.h>
#include <vormet/Lua.h>

namespace {
// Registry keys: the table of wrappers by thread (weak keys), and the
// metatable that marks the userdata of a script object.
const char kWrappers[] = "vormet.wrappers";
const char kObjectMeta[] = "vormet.object";
// Weak-keyed: each script object's table holds its userdata alive, so native
// code that keeps the table on its stack keeps the object too, whatever a
// script does to the table's __obj meanwhile.
const char kAnchors[] = "vormet.anchors";

// The index i counted from the bottom of the stack, so that it stays valid
// as values are pushed; pseudo-indices (globals, registry) are left as they are.
int absolute_index(lua_State* L, int i) { return i < 0 && i > LUA_REGISTRYINDEX ? lua_gettop(L) + 1 + i : i; }

int wrapper_gc(lua_State* L) {
    static_cast<Lua*>(lua_touserdata(L, 1))->~Lua();
    return 0;
}

int object_gc(lua_State* L) {
    Base** slot = static_cast<Base**>(lua_touserdata(L, 1));
    delete *slot;
    *slot = nullptr;
    return 0;
}

// Pushes the registry table under key, creating it with the given weak mode.
void push_registry_table(lua_State* L, const char* key, const char* mode) {
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_newtable(L);
    if (mode) {
        lua_newtable(L);
        lua_pushstring(L, mode);
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
}

// Records wrapper as the Lua of the running thread of L.
void register_wrapper(lua_State* L, Lua* wrapper, bool collectable) {
    push_registry_table(L, kWrappers, "k");
    lua_pushthread(L);
    if (collectable) {
        lua_pushvalue(L, -3);  // the userdata holding the wrapper
    } else {
        lua_pushlightuserdata(L, wrapper);
    }
    lua_rawset(L, -3);
    lua_pop(L, 1);
}
}  // namespace

Lua::Lua() : L(luaL_newstate()), owned_(true) {
    if (!L) throw GeneralException(String("Cannot create a Lua state: out of memory"));
    luaL_openlibs(L);
    register_wrapper(L, this, false);
}

Lua::Lua(lua_State* state) : L(state), owned_(false) {}

Lua::~Lua() {
    if (owned_) lua_close(L);
}

Lua* Lua::find(lua_State* state) {
    lua_getfield(state, LUA_REGISTRYINDEX, kWrappers);
    if (lua_istable(state, -1)) {
        lua_pushthread(state);
        lua_rawget(state, -2);
        void* found = lua_touserdata(state, -1);
        lua_pop(state, 2);
        if (found) return static_cast<Lua*>(found);
    } else {
        lua_pop(state, 1);
    }
    // A coroutine, or a state the host did not create: a wrapper that lives as
    // long as the thread does.
    void* memory = lua_newuserdata(state, sizeof(Lua));
    Lua* wrapper = new (memory) Lua(state);
    lua_newtable(state);
    lua_pushcfunction(state, wrapper_gc);
    lua_setfield(state, -2, "__gc");
    lua_setmetatable(state, -2);
    register_wrapper(state, wrapper, true);
    lua_pop(state, 1);
    return wrapper;
}

void Lua::push(const char* text, int length) {
    if (length < 0) {
        lua_pushstring(L, text);
    } else {
        lua_pushlstring(L, text, static_cast<size_t>(length));
    }
}

void Lua::gettable(int i, bool raw) {
    if (raw) {
        lua_rawget(L, i);
    } else {
        lua_gettable(L, i);
    }
}

void Lua::declarefunc(const String& name, lua_CFunction function, int i) {
    i = absolute_index(L, i);
    lua_pushstring(L, name.to_charp());
    lua_pushcfunction(L, function);
    lua_rawset(L, i);
}

void Lua::error(const String& message) { throw GeneralException(message); }

Base* LuaObject::getme(Lua* L, int i) {
    lua_State* state = L->L;
    if (lua_type(state, i) != LUA_TTABLE) return nullptr;
    const int table = absolute_index(state, i);
    lua_pushstring(state, "__obj");
    lua_rawget(state, table);
    Base* obj = nullptr;
    if (lua_type(state, -1) == LUA_TUSERDATA && lua_getmetatable(state, -1)) {
        luaL_getmetatable(state, kObjectMeta);
        if (lua_rawequal(state, -1, -2)) obj = *static_cast<Base**>(lua_touserdata(state, -3));
        lua_pop(state, 2);
    }
    lua_pop(state, 1);
    return obj;
}

void LuaObject::pushme(Lua* L, Base* obj) {
    lua_State* state = L->L;
    lua_newtable(state);
    Base** slot = static_cast<Base**>(lua_newuserdata(state, sizeof(Base*)));
    *slot = obj;
    if (luaL_newmetatable(state, kObjectMeta)) {
        lua_pushcfunction(state, object_gc);
        lua_setfield(state, -2, "__gc");
        lua_pushboolean(state, 0);
        lua_setfield(state, -2, "__metatable");
    }
    lua_setmetatable(state, -2);
    push_registry_table(state, kAnchors, "k");
    lua_pushvalue(state, -3);
    lua_pushvalue(state, -3);
    lua_rawset(state, -3);
    lua_pop(state, 1);
    lua_setfield(state, -2, "__obj");
    // Streams share a method table (h:tell(), h:read(n), ...); no other host
    // object has script methods.
    if (dynamic_cast<Handle*>(obj)) {
        luaL_getmetatable(state, "vormet.Handle");
        lua_setmetatable(state, -2);
    }
}
