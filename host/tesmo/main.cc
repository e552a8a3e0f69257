// SPDX-License-Identifier: MIT
// tesmo: runs a script the way the tool does, with the plug-in loaded.
//
//   tesmo [--plugin PATH] [--entry init_plugin|luakor_init] [--no-plugin] [-v LEVEL] SCRIPT [ARG...]
//   tesmo --version
//
// Exit status: 0 success, 1 script error, 2 usage error, 3 the plug-in could
// not be loaded or its entry point failed.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

#include <vormet/Lua.h>

#include "engine.h"
#include "files.h"
#include "session.h"

#ifndef TESMO_PLUGIN_FILE
#  define TESMO_PLUGIN_FILE "tesmocpp.so"
#endif
// Where the installed runner finds its files, from its own folder (the
// install rules set both); in a build folder they are beside it.
#ifndef TESMO_INSTALLED_PLUGIN_DIR
#  define TESMO_INSTALLED_PLUGIN_DIR "../lib/tesmocpp/"
#endif
#ifndef TESMO_INSTALLED_TOOL_DIR
#  define TESMO_INSTALLED_TOOL_DIR "../share/tesmocpp/tools/"
#endif
#ifndef TESMO_VERSION
#  define TESMO_VERSION "unknown"
#endif

namespace {

enum { EXIT_SCRIPT = 1, EXIT_USAGE = 2, EXIT_PLUGIN = 3 };

const char kUsage[] =
    "Usage: tesmo [options] SCRIPT [ARG...]\n"
    "  or:  tesmo --help | --version\n";

const char kHelp[] =
    "\n"
    "Runs the Lua script SCRIPT with ARG... in arg, as the lua interpreter does, in\n"
    "a LuaJIT state with the standard libraries, the byte streams MemoryHandle and\n"
    "FileHandle, the imaging module im and the table tesmo, after loading the\n"
    "tesmocpp plug-in and calling its entry point.\n"
    "\n"
    "Options:\n"
    "  --plugin PATH    load the plug-in from PATH (default: the one installed or\n"
    "                   built beside tesmo)\n"
    "  --entry init_plugin|luakor_init\n"
    "                   the plug-in's entry point to call (default init_plugin)\n"
    "  --no-plugin      run the script without the plug-in\n"
    "  -v LEVEL         log verbosity: -1 quiet, 0 the start-up banner (default),\n"
    "                   higher for more\n"
    "  --help           this help\n"
    "  --version        the version of the runner and the tools\n"
    "  --               what follows is SCRIPT, even starting with \"-\"\n"
    "\n"
    "Exit status: 0 success, 1 script error, 2 usage error, 3 the plug-in could not\n"
    "be loaded or its entry point failed.\n"
    "\n"
    "More: README.md and docs/ in share/doc/tesmocpp where tesmocpp is installed,\n"
    "or in its sources.\n"
    "\n"
    "Examples:\n"
    "  tesmo script.lua input.raw\n"
    "      runs script.lua with arg[1] = \"input.raw\"\n"
    "  tesmo -v -1 --plugin ./tesmocpp.so script.lua\n"
    "      runs script.lua with the plug-in ./tesmocpp.so, without the banner\n"
    "  tesmo --no-plugin script.lua\n"
    "      runs script.lua without the plug-in\n";

// tesmo.loadplugin(path [, entry]): loads a plug-in and runs its entry point.
// No C++ object is alive while the entry point runs: a Lua error raised
// inside it may skip destructors on some builds.
int loadplugin(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const char* entry = luaL_optstring(L, 2, "init_plugin");
    return Lua::protect(L, [&] {
        tesmo::find_plugin_entry(path, entry)(Lua::find(L));
        tesmo::remember_plugin(path, entry);
        return 0;
    });
}

// tesmo.loglevel([n]): the verbosity, set first when n is given.
int loglevel(lua_State* L) {
    if (!lua_isnoneornil(L, 1)) Base::setverbosity(static_cast<int>(luaL_checkinteger(L, 1)));
    lua_pushinteger(L, Base::getverbosity());
    return 1;
}

const luaL_Reg tesmo_functions[] = {{"loadplugin", loadplugin}, {"loglevel", loglevel}, {nullptr, nullptr}};

bool readable(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

bool is_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A file the runner brings along: beside the executable in a build folder,
// or at its installed place relative to the executable. When neither is
// there, the installed place if its folder is (an install that lacks the
// file), else the build's, so that the error names where the file belongs.
std::string own_file(const std::string& beside, const std::string& installed) {
    const std::string folder = tesmo::executable_folder();
    if (readable(folder + beside)) return folder + beside;
    const std::string place = folder + installed;
    if (readable(place) || is_folder(place.substr(0, place.find_last_of("/\\") + 1))) return place;
    return folder + beside;
}

// Error handler of the script: the message and a traceback.
int traceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (!message) message = luaL_typename(L, 1);
    luaL_traceback(L, L, message, 1);
    return 1;
}

struct Options {
    const char* plugin = nullptr;
    const char* entry = "init_plugin";
    bool load_plugin = true;
    bool version = false;
    bool help = false;
    int verbosity = 0;
    int script = 0;  // index of SCRIPT in argv
};

bool parse_level(const char* text, int& level) {
    char* end;
    const long value = strtol(text, &end, 10);
    if (!*text || *end || value < -1000000 || value > 1000000) return false;
    level = static_cast<int>(value);
    return true;
}

// What an option given wrong is told: the value it lacks, or, for one the
// runner does not know, the long options it begins ("-p" is --plugin).
std::string misused_option(const std::string& word) {
    static const char* const kLong[] = {"plugin", "entry", "no-plugin", "help", "version"};
    static const char* const kWithValue[] = {"--plugin", "--entry", "-v"};
    for (const char* option : kWithValue)
        if (word == option) return word + " needs a value";
    const size_t name = word.find_first_not_of('-');
    const std::string typed = name == std::string::npos ? "" : word.substr(name);
    std::vector<std::string> meant;
    for (const char* option : kLong)
        if (!typed.empty() && std::string(option).compare(0, typed.size(), typed) == 0)
            meant.push_back(std::string("--") + option);
    std::string message = "unknown option " + word;
    if (meant.empty()) return message + (word[1] != '-' ? " (\"--\" before a script that starts with \"-\")" : "");
    message += ": did you mean ";
    for (size_t k = 0; k < meant.size(); k++) message += (k == 0 ? "" : k + 1 == meant.size() ? " or " : ", ") + meant[k];
    return message + "?";
}

// Returns false with a message for a usage error.
bool parse(int argc, char** argv, Options& o, std::string& why) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        if (!strcmp(a, "--plugin") && has_value) {
            o.plugin = argv[++i];
        } else if (!strcmp(a, "--entry") && has_value) {
            o.entry = argv[++i];
            if (strcmp(o.entry, "init_plugin") && strcmp(o.entry, "luakor_init")) {
                why = "tesmo: --entry must be init_plugin or luakor_init";
                return false;
            }
        } else if (!strcmp(a, "--version")) {
            o.version = true;
            return true;
        } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            o.help = true;
            return true;
        } else if (!strcmp(a, "--no-plugin")) {
            o.load_plugin = false;
        } else if (!strcmp(a, "-v") && has_value) {
            if (!parse_level(argv[++i], o.verbosity)) {
                why = std::string("tesmo: -v needs a number, not ") + argv[i];
                return false;
            }
        } else if (!strcmp(a, "--")) {
            i++;
            break;
        } else {
            why = "tesmo: " + misused_option(a);
            return false;
        }
    }
    if (i >= argc) {
        why = "tesmo: no script given";
        return false;
    }
    o.script = i;
    return true;
}

void set_arg(lua_State* L, int argc, char** argv, int script) {
    lua_createtable(L, argc - script - 1, script + 1);
    for (int i = 0; i < argc; i++) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - script);
    }
    lua_setglobal(L, "arg");
}

void install(lua_State* L, Lua& lua) {
    tesmo::open_host(lua);
    luaL_register(L, "tesmo", tesmo_functions);
    tesmo::register_engine(L);
    lua_pushstring(L, TESMO_VERSION);
    lua_setfield(L, -2, "version");
    lua_pop(L, 1);
    tesmo_register_files(L);
}

int run(int argc, char** argv) {
    Options o;
    std::string why;
    if (!parse(argc, argv, o, why)) {
        fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
        return EXIT_USAGE;
    }
    if (o.help) {
        printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (o.version) {
        printf("tesmo %s\n", TESMO_VERSION);
        return 0;
    }
    Base::setverbosity(o.verbosity);

    Lua lua;
    lua_State* L = lua.L;
    install(L, lua);
    set_arg(L, argc, argv, o.script);

    if (o.load_plugin) {
        const std::string plugin =
            o.plugin ? o.plugin : own_file(TESMO_PLUGIN_FILE, TESMO_INSTALLED_PLUGIN_DIR TESMO_PLUGIN_FILE);
        lua_pushcfunction(L, loadplugin);
        lua_pushstring(L, plugin.c_str());
        lua_pushstring(L, o.entry);
        if (lua_pcall(L, 2, 0, 0) != 0) {
            fprintf(stderr, "%s\n", lua_tostring(L, -1));
            return EXIT_PLUGIN;
        }
    }

    const char* script = argv[o.script];
    FILE* probe = fopen(script, "rb");
    if (!probe) {
        fprintf(stderr, "tesmo: can't open script %s\n", script);
        return EXIT_USAGE;
    }
    fclose(probe);

    lua_pushcfunction(L, traceback);
    if (luaL_loadfile(L, script) != 0) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return EXIT_SCRIPT;
    }
    const int nargs = argc - o.script - 1;
    for (int i = o.script + 1; i < argc; i++) lua_pushstring(L, argv[i]);
    if (lua_pcall(L, nargs, 0, 1) != 0) {
        fprintf(stderr, "%s\n", lua_tostring(L, -1));
        return EXIT_SCRIPT;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Output leaves as written, "\n" without an added "\r", as on the other builds.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
#if defined(TESMO_TOOL_SCRIPT)
    // A tool's command: its script in tools/ beside the executable, or where it
    // is installed, run without the start-up banner.
    const std::string script = own_file("tools/" TESMO_TOOL_SCRIPT, TESMO_INSTALLED_TOOL_DIR TESMO_TOOL_SCRIPT);
    std::vector<char*> words = {argv[0], const_cast<char*>("-v"), const_cast<char*>("-1"),
                                const_cast<char*>("--"), const_cast<char*>(script.c_str())};
    words.insert(words.end(), argv + 1, argv + argc);
    argc = static_cast<int>(words.size());
    argv = words.data();
#endif
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "tesmo: %s\n", e.what());
    }
    return EXIT_SCRIPT;
}
