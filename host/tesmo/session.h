// SPDX-License-Identifier: MIT
// The host set-up shared by the runner and by the programs that drive the
// plug-in from C++ (tests, failure loops, fuzz target, benchmarks), so that
// all of them see the plug-in in the state the tool gives it.
#pragma once

#include <stdexcept>
#include <string>

#include <vormet/Lua.h>

namespace tesmo {

typedef void (*PluginEntry)(Lua*);

// Readies a state for the plug-in as the tool does: the byte-stream
// constructors, the im module and the empty table tesmop.cppmodule that the
// plug-in registers into. The stack is left as it was.
void open_host(Lua& lua);

// Loads the plug-in library at path and finds its entry point (init_plugin or
// luakor_init); throws GeneralException saying why not. The library is never
// unloaded: the functions it declares live in it.
PluginEntry find_plugin_entry(const char* path, const char* entry);

// The plug-in library and entry point that the runner started, recorded so
// that the host's worker states start the same one.
void remember_plugin(const std::string& path, const std::string& entry);
// False when none was started.
bool remembered_plugin(std::string& path, std::string& entry);

// The folder of the running executable, with a trailing separator; empty when unknown.
std::string executable_folder();

// A state set up by open_host with a plug-in started in it.
class PluginSession {
  public:
    // Throws std::runtime_error when the plug-in cannot be loaded, refuses to
    // start (with its own message) or declares no imageFromHandle.
    explicit PluginSession(const std::string& plugin, const char* entry = "init_plugin");
    ~PluginSession();

    lua_State* state() { return lua_.L; }
    Lua* lua() { return &lua_; }

    // Pushes tesmop.cppmodule.imageFromHandle as it was declared at start-up.
    void push_entry(lua_State* L) const;

  private:
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;
    Lua lua_;
    int entry_ = LUA_NOREF;
};

}  // namespace tesmo
