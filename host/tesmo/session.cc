// SPDX-License-Identifier: MIT
#include "session.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <limits.h>
#  include <unistd.h>
#endif
#if defined(__APPLE__)
#  include <mach-o/dyld.h>
#endif

#include <vormet/GeneralException.h>

#include "luaqin.h"
#include "streams.h"

namespace tesmo {

// Sets up a Lua state, starts a plug-in in it and keeps hold of the function the plug-in declares.
// PluginSession runs the steps in order on one state: open_host makes tesmop.cppmodule, the entry
// point from find_plugin_entry fills it, then imageFromHandle is taken out into the registry. The
// table has to exist before the entry point runs. The remembered plug-in is separate process-wide
// state, which PluginSession neither reads nor sets.
void open_host(Lua& lua) {
    lua_State* L = lua.L;
    const int top = lua_gettop(L);
    luaopen_handles(&lua);
    luaopen_im(L);
    lua_newtable(L);
    lua_newtable(L);
    lua_setfield(L, -2, "cppmodule");
    lua_setglobal(L, "tesmop");
    // Drops whatever the two luaopen calls left on the stack.
    lua_settop(L, top);
}

PluginEntry find_plugin_entry(const char* path, const char* entry) {
    std::string why;
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(path);
    if (!library) {
        why = "can't load plug-in " + std::string(path) + " (error " + std::to_string(GetLastError()) + ")";
        throw GeneralException(String(why.c_str()));
    }
    void* symbol = reinterpret_cast<void*>(GetProcAddress(library, entry));
#else
    // RTLD_NOW resolves every symbol here, so a missing one fails with dlerror's text and not at a
    // later call.
    void* library = dlopen(path, RTLD_NOW);
    if (!library) {
        why = "can't load plug-in " + std::string(path) + ": " + dlerror();
        throw GeneralException(String(why.c_str()));
    }
    void* symbol = dlsym(library, entry);
#endif
    if (!symbol) {
        why = "plug-in " + std::string(path) + " has no entry point " + entry;
        throw GeneralException(String(why.c_str()));
    }
    return reinterpret_cast<PluginEntry>(symbol);
}

namespace {
// Plain globals with no lock: set them before other threads read them.
std::string started_plugin, started_entry;
}

void remember_plugin(const std::string& path, const std::string& entry) {
    started_plugin = path;
    started_entry = entry;
}

bool remembered_plugin(std::string& path, std::string& entry) {
    // An empty path counts as none, and both arguments stay untouched.
    if (started_plugin.empty()) return false;
    path = started_plugin;
    entry = started_entry;
    return true;
}

std::string executable_folder() {
    std::string path;
#if defined(_WIN32)
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    path.assign(buffer, n);
    const size_t cut = path.find_last_of("\\/");
#else
#  if defined(__APPLE__)
    char buffer[PATH_MAX];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) path = buffer;
#  else
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminating null, so the length comes from n; on failure path stays empty.
    if (n > 0) path.assign(buffer, static_cast<size_t>(n));
#  endif
    const size_t cut = path.rfind('/');
#endif
    // The cut keeps the separator: "/opt/x/tool" has its last slash at 6, giving the 7 characters
    // "/opt/x/".
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

PluginSession::PluginSession(const std::string& plugin, const char* entry) {
    open_host(lua_);
    try {
        find_plugin_entry(plugin.c_str(), entry)(&lua_);
    } catch (const GeneralException& e) {
        throw std::runtime_error(e.what());
    }

    lua_State* L = lua_.L;
    lua_getglobal(L, "tesmop");
    lua_getfield(L, -1, "cppmodule");
    lua_getfield(L, -1, "imageFromHandle");
    if (!lua_isfunction(L, -1)) throw std::runtime_error("imageFromHandle was not declared");
    // luaL_ref pops the function, leaving cppmodule and tesmop for the pop below.
    entry_ = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pop(L, 2);
}

PluginSession::~PluginSession() { luaL_unref(lua_.L, LUA_REGISTRYINDEX, entry_); }

// The reference is a key in lua_'s registry, so L must be that state or a coroutine of it.
void PluginSession::push_entry(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, entry_); }

}  // namespace tesmo
