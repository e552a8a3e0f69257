// A host session for programs that drive the plug-in from C++: a Lua state
// set up the way the runner sets it up (byte streams, the im module, the
// tesmop.cppmodule table), with the plug-in loaded from a shared library.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include <im/imlua.h>
#include <vormet/GeneralException.h>
#include <vormet/Handle.h>
#include <vormet/Lua.h>
#include <vormet/String.h>

// Script tests need a host object that is not a stream: HostString(text)
// wraps a String, which derives from Base like every host object.
inline int push_host_string(lua_State* L) {
    const char* text = luaL_optstring(L, 1, "");
    return Lua::protect(L, [&] {
        LuaObject::pushme(Lua::find(L), new String(text));
        return 1;
    });
}

class PluginSession {
  public:
    // Throws std::runtime_error when the plug-in cannot be loaded or refuses to start.
    explicit PluginSession(const std::string& plugin) {
        lua_State* L = lua_.L;
        luaopen_handles(&lua_);
        luaopen_im(L);
        lua_pop(L, 1);
        lua_newtable(L);
        lua_newtable(L);
        lua_setfield(L, -2, "cppmodule");
        lua_setglobal(L, "tesmop");
        lua_register(L, "HostString", push_host_string);

        // Never closed: the functions the plug-in declares live in it.
        void* library = dlopen(plugin.c_str(), RTLD_NOW);
        if (!library) throw std::runtime_error(dlerror());
        typedef void (*entry_t)(Lua*);
        entry_t start = reinterpret_cast<entry_t>(dlsym(library, "init_plugin"));
        if (!start) throw std::runtime_error(plugin + " has no init_plugin");
        try {
            start(&lua_);
        } catch (const GeneralException& e) {
            throw std::runtime_error(e.GetMsg());
        }

        lua_getglobal(L, "tesmop");
        lua_getfield(L, -1, "cppmodule");
        lua_getfield(L, -1, "imageFromHandle");
        if (!lua_isfunction(L, -1)) throw std::runtime_error("imageFromHandle was not declared");
        entry_ = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_pop(L, 2);
    }

    lua_State* state() { return lua_.L; }
    Lua* lua() { return &lua_; }

    // Pushes tesmop.cppmodule.imageFromHandle as it was declared at start-up.
    void push_entry(lua_State* L) { lua_rawgeti(L, LUA_REGISTRYINDEX, entry_); }

  private:
    Lua lua_;
    int entry_ = LUA_NOREF;
};
