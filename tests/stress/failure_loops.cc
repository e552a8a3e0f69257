// SPDX-License-Identifier: MIT
// Repeats one kind of failing imageFromHandle call many times and checks that
// every call fails with its message, leaves the caller's stack as it was, and
// that the process's memory stays flat.
//
//   failure_loops [--plugin PATH] [--iterations N] [--warmup N] [--no-resident] CASE...|all
//   failure_loops --list
//
// --no-resident drops the bound on the resident size, for runs under a tool
// (valgrind) whose own memory is counted there.
//
// Exit status: 0 all cases held, 1 a case failed, 2 usage or set-up error.

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "streams.h"
#include <vormet/String.h>

#include "refusals.h"
#include "session.h"

#if defined(__SANITIZE_ADDRESS__)
#  define TESMO_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TESMO_ASAN 1
#  endif
#endif

#if defined(TESMO_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Freed blocks wait in ASan's quarantine, so the resident size grows by
// design there; the allocated bytes and LeakSanitizer still count.
const bool kCheckResident = false;
#else
const bool kCheckResident = true;
#endif

namespace {

// The cases need a host object that is not a stream: HostString(text) wraps
// a String, which derives from Base like every host object.
int push_host_string(lua_State* L) {
    const char* text = luaL_optstring(L, 1, "");
    return Lua::protect(L, [&] {
        LuaObject::pushme(Lua::find(L), new String(text));
        return 1;
    });
}

// A loop: every row of one kind in the table of refusals, called in turn,
// each failing with its own message; or a case of its own: Lua code that
// returns the function to call (nil: imageFromHandle itself) and a list of
// argument lists used in turn, with the message every call must fail with
// (empty: every call must succeed and return nothing).
struct Case {
    std::string name;
    std::string kind;  // the rows of this kind in the table; empty for a case of its own
    const char* setup;
    std::string message;
};

// One loop per kind of refusal, in the table's order, then the cases of their own.
std::vector<Case> all_cases() {
    // Cases beyond the refused calls: errors raised by the configuration's own
    // metamethods, a failure inside a coroutine, and calls that succeed, so that
    // a growth seen in a failing case can be told apart from one of every call.
    const Case own_cases[] = {
        {"config_index_error", "",
         "local refuse = {__index = function(t, k) error('no entry ' .. k, 0) end}\n"
         "local c = setmetatable({h = MemoryHandle('x'), width = 4}, refuse)\n"
         "return nil, {{n = 2, c, img}}",
         "no entry height"},
        {"coroutine", "",
         "local c = {h = past, width = 4, height = 4, bpp = 8}\n"
         "local function in_coroutine(...)\n"
         "  local ok, message = coroutine.resume(coroutine.create(F), ...)\n"
         "  if not ok then error(message, 0) end\n"
         "end\n"
         "return in_coroutine, {{n = 2, c, img}}",
         refusals::text("short_read", {"memory stream"})},
        {"success", "",
         "local h = MemoryHandle('')\n"
         "return nil, {{n = 2, {h = h, width = 4, height = 4, bpp = 24, flipx = 1}, img}}",
         ""},
    };
    std::vector<Case> cases;
    for (const refusals::Case& row : refusals::cases()) {
        bool seen = false;
        for (const Case& c : cases) seen = seen || c.kind == row.kind;
        if (!seen) cases.push_back({row.kind, row.kind, nullptr, ""});
    }
    for (const Case& c : own_cases) cases.push_back(c);
    return cases;
}

// The names the rows of the table use (see its head), as globals.
const char kFixtures[] =
    "h = MemoryHandle(string.rep('\\1', 16))\n"
    "cfg = {h = h, width = 4, height = 4, bpp = 8}\n"
    "img = im.ImageCreate(4, 4, im.RGB, im.BYTE)\n"
    "wide = im.ImageCreate(256, 256, im.RGB, im.BYTE)\n"
    "gone = im.ImageCreate(4, 4, im.RGB, im.BYTE) gone:Destroy()\n"
    "full = newproxy()\n"
    "other = HostString('not a stream')\n"
    "past = MemoryHandle('abc') past:seek(10)\n";

struct Options {
    std::string plugin = "./tesmocpp.so";
    long iterations = 100000;
    long warmup = 2000;
    bool check_resident = kCheckResident;
    std::vector<const Case*> cases;
};

struct Memory {
    long lua;   // bytes in the Lua heap
    long heap;  // bytes allocated with malloc and new
    long rss;   // resident bytes of the process
};

long resident_bytes() {
    long pages = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

long heap_bytes() {
#if defined(TESMO_ASAN)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long>(mallinfo2().uordblks);
#endif
}

Memory measure(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);  // the second pass frees what the finalisers of the first let go
    return {lua_gc(L, LUA_GCCOUNT, 0) * 1024L + lua_gc(L, LUA_GCCOUNTB, 0), heap_bytes(), resident_bytes()};
}

// Pushes the argument lists of the table's rows of kind: {n = count,
// message = the row's message, the arguments...} each.
bool push_rows(lua_State* L, const std::string& kind) {
    lua_newtable(L);
    int lists = 0;
    for (const refusals::Case& row : refusals::cases()) {
        if (row.kind != kind) continue;
        const int base = lua_gettop(L);
        if (luaL_loadstring(L, ("return " + row.args).c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            fprintf(stderr, "%s: the arguments of %s failed: %s\n", kind.c_str(), row.name.c_str(),
                    lua_tostring(L, -1));
            return false;
        }
        const int n = lua_gettop(L) - base;
        lua_createtable(L, n, 2);
        lua_insert(L, base + 1);
        for (int a = n; a >= 1; a--) lua_rawseti(L, base + 1, a);
        lua_pushinteger(L, n);
        lua_setfield(L, -2, "n");
        lua_pushstring(L, row.message.c_str());
        lua_setfield(L, -2, "message");
        lua_rawseti(L, base, ++lists);
    }
    return true;
}

// Makes the fixtures and leaves the function to call and the list of
// argument lists on the stack.
bool set_up(tesmo::PluginSession& session, const Case& c) {
    lua_State* L = session.state();
    lua_register(L, "HostString", push_host_string);
    lua_pushlightuserdata(L, &session);
    lua_setglobal(L, "light");
    session.push_entry(L);
    lua_setglobal(L, "F");
    if (luaL_dostring(L, kFixtures) != 0) {
        fprintf(stderr, "%s: set-up failed: %s\n", c.name.c_str(), lua_tostring(L, -1));
        return false;
    }
    if (c.setup == nullptr) {
        session.push_entry(L);
        return push_rows(L, c.kind);
    }
    if (luaL_loadstring(L, c.setup) != 0 || lua_pcall(L, 0, 2, 0) != 0) {
        fprintf(stderr, "%s: set-up failed: %s\n", c.name.c_str(), lua_tostring(L, -1));
        return false;
    }
    if (lua_isnil(L, -2)) {
        session.push_entry(L);
        lua_replace(L, -3);
    }
    return true;
}

// One call of the case; returns false, saying why, when it went otherwise.
bool call_once(lua_State* L, const Case& c, int function, int lists, long i) {
    const int calls = static_cast<int>(lua_objlen(L, lists));
    const int base = lua_gettop(L);
    lua_rawgeti(L, lists, static_cast<int>(i % calls) + 1);
    const int list = lua_gettop(L);
    lua_getfield(L, list, "n");
    const int n = static_cast<int>(lua_tointeger(L, -1));
    lua_getfield(L, list, "message");
    const std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : c.message;
    lua_pop(L, 2);
    lua_pushvalue(L, function);
    for (int a = 1; a <= n; a++) lua_rawgeti(L, list, a);
    const int status = lua_pcall(L, n, LUA_MULTRET, 0);

    const char* name = c.name.c_str();
    bool held = true;
    if (!message.empty()) {
        const char* got = status != 0 ? lua_tostring(L, -1) : nullptr;
        if (status == 0 || !got || message != got) {
            fprintf(stderr, "%s: call %ld: expected the error \"%s\", got %s \"%s\"\n", name, i, message.c_str(),
                    status == 0 ? "success" : "the error", got ? got : "(not a string)");
            held = false;
        } else if (lua_gettop(L) != list + 1) {
            fprintf(stderr, "%s: call %ld: stack height %d after the failed call, expected %d\n", name, i,
                    lua_gettop(L), list + 1);
            held = false;
        }
    } else if (status != 0) {
        fprintf(stderr, "%s: call %ld failed: %s\n", name, i, lua_tostring(L, -1));
        held = false;
    } else if (lua_gettop(L) != list) {
        fprintf(stderr, "%s: call %ld left %d values on the stack\n", name, i, lua_gettop(L) - list);
        held = false;
    }
    lua_settop(L, base);
    return held;
}

bool run_case(const Options& o, const Case& c) {
    const char* name = c.name.c_str();
    tesmo::PluginSession session(o.plugin);
    lua_State* L = session.state();
    if (!set_up(session, c)) return false;
    const int function = lua_gettop(L) - 1, lists = lua_gettop(L);
    if (!lua_istable(L, lists) || lua_objlen(L, lists) == 0) {
        fprintf(stderr, "%s: set-up gave no argument lists\n", name);
        return false;
    }

    for (long i = 0; i < o.warmup; i++)
        if (!call_once(L, c, function, lists, i)) return false;
    const Memory before = measure(L);
    for (long i = 0; i < o.iterations; i++)
        if (!call_once(L, c, function, lists, i)) return false;
    const Memory after = measure(L);

    if (lua_gettop(L) != lists) {
        fprintf(stderr, "%s: the stack went from %d to %d values\n", name, lists, lua_gettop(L));
        return false;
    }

    // A leak of one small block a call shows as 16 bytes times the number of
    // calls at least; these bounds sit far below that and far above noise.
    const long lua_growth = after.lua - before.lua, heap_growth = after.heap - before.heap;
    const long rss_growth = after.rss - before.rss;
    const long lua_limit = 64 * 1024, heap_limit = 64 * 1024, rss_limit = 4 * 1024 * 1024;
    printf("%-20s %ld calls: lua %+ld B, heap %+ld B, resident %+ld B\n", name, o.iterations, lua_growth,
           heap_growth, rss_growth);
    bool held = true;
    if (lua_growth > lua_limit) {
        fprintf(stderr, "%s: the Lua heap grew by %ld bytes\n", name, lua_growth);
        held = false;
    }
    if (heap_growth > heap_limit) {
        fprintf(stderr, "%s: the C heap grew by %ld bytes\n", name, heap_growth);
        held = false;
    }
    if (o.check_resident && rss_growth > rss_limit) {
        fprintf(stderr, "%s: the resident size grew by %ld bytes\n", name, rss_growth);
        held = false;
    }
    return held;
}

const Case* find_case(const std::vector<Case>& cases, const char* name) {
    for (const Case& c : cases)
        if (c.name == name) return &c;
    return nullptr;
}

bool parse_count(const char* text, long& value) {
    char* end;
    value = strtol(text, &end, 10);
    return *text && !*end && value >= 0;
}

bool parse(int argc, char** argv, const std::vector<Case>& cases, Options& o) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        if (!strcmp(a, "--list")) {
            for (const Case& c : cases) printf("%s\n", c.name.c_str());
            exit(0);
        } else if (!strcmp(a, "--plugin") && has_value) {
            o.plugin = argv[++i];
        } else if (!strcmp(a, "--iterations") && has_value) {
            if (!parse_count(argv[++i], o.iterations)) return false;
        } else if (!strcmp(a, "--warmup") && has_value) {
            if (!parse_count(argv[++i], o.warmup)) return false;
        } else if (!strcmp(a, "--no-resident")) {
            o.check_resident = false;
        } else if (!strcmp(a, "all")) {
            for (const Case& c : cases) o.cases.push_back(&c);
        } else if (const Case* c = find_case(cases, a)) {
            o.cases.push_back(c);
        } else {
            fprintf(stderr, "failure_loops: unknown case or option %s\n", a);
            return false;
        }
    }
    return !o.cases.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<Case> cases;
    try {
        cases = all_cases();
    } catch (const std::exception& e) {
        fprintf(stderr, "failure_loops: %s\n", e.what());
        return 2;
    }
    if (!parse(argc, argv, cases, o)) {
        fprintf(stderr, "usage: failure_loops [--plugin PATH] [--iterations N] [--warmup N] [--no-resident] CASE...|all\n"
                        "       failure_loops --list\n");
        return 2;
    }
    bool held = true;
    for (const Case* c : o.cases) {
        try {
            if (!run_case(o, *c)) held = false;
        } catch (const std::exception& e) {
            fprintf(stderr, "%s: %s\n", c->name.c_str(), e.what());
            return 2;
        }
    }
    return held ? 0 : 1;
}
