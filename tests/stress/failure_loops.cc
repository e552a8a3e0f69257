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

#include <vormet/Handle.h>
#include <vormet/String.h>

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

const char kInvalidArguments[] = "Invalid arguments to function `5Tesmo imageFromHandle'";

// A case: Lua code that returns the function to call (nil: imageFromHandle
// itself) and a list of argument lists used in turn, and the message every
// call must fail with (null: every call must succeed and return nothing).
// The code sees F = imageFromHandle and RGB4 = a 4 x 4 byte RGB image.
struct Case {
    const char* name;
    const char* setup;
    const char* message;
};

const Case kCases[] = {
    {"argument_count",
     "local h = MemoryHandle('x')\n"
     "local c = {h = h, width = 4, height = 4, bpp = 8}\n"
     "return nil, {{n = 0}, {n = 1, c}, {n = 3, c, RGB4, nil}, {n = 3, c, RGB4, c}}",
     kInvalidArguments},
    {"argument_kind",
     "local c = {h = MemoryHandle('x'), width = 4, height = 4, bpp = 8}\n"
     "return nil, {{n = 2, 'config', RGB4}, {n = 2, c, c}, {n = 2, nil, RGB4}, {n = 2, c, 7}}",
     kInvalidArguments},
    {"no_image",
     "local gone = im.ImageCreate(4, 4, im.RGB, im.BYTE)\n"
     "gone:Destroy()\n"
     "local c = {h = MemoryHandle('x'), width = 4, height = 4, bpp = 8}\n"
     "return nil, {{n = 2, c, gone}, {n = 2, c, newproxy()}}",
     "No image being passed on into imageFromHandle"},
    {"recast_null",
     "return nil, {{n = 2, {width = 4, height = 4, bpp = 8}, RGB4},\n"
     "             {n = 2, {h = 5, width = 4, height = 4}, RGB4},\n"
     "             {n = 2, {h = {}, width = 4, height = 4}, RGB4}}",
     "Base object required; got null."},
    {"recast_other_class",
     "return nil, {{n = 2, {h = HostString('not a stream'), width = 4, height = 4, bpp = 8}, RGB4}}",
     "Object not compatible; expecting P6Handle but got *6String instead."},
    {"image_type",
     "local c = {h = MemoryHandle('x'), width = 4, height = 4, bpp = 8}\n"
     "return nil, {{n = 2, c, im.ImageCreate(4, 4, im.RGB, im.USHORT)}}",
     "Image is of type 1"},
    {"image_depth",
     "local c = {h = MemoryHandle('x'), width = 4, height = 4, bpp = 8}\n"
     "return nil, {{n = 2, c, im.ImageCreate(4, 4, im.GRAY, im.BYTE)}}",
     "Image has a depth of 1"},
    {"image_colorspace",
     "local c = {h = MemoryHandle('x'), width = 4, height = 4, bpp = 8}\n"
     "return nil, {{n = 2, c, im.ImageCreate(4, 4, im.CMYK, im.BYTE)}}",
     "Image has a colorspace of 4"},
    {"image_planesize",
     "return nil, {{n = 2, {h = MemoryHandle('x'), width = 8, height = 16, bpp = 8}, RGB4}}",
     "Image has a planesize of 16 instead of the expected 8 * 16 = 128"},
    {"stream_exception",
     "local h = MemoryHandle('abc')\n"
     "h:seek(10)\n"
     "return nil, {{n = 2, {h = h, width = 4, height = 4, bpp = 24}, RGB4}}",
     "Short read on memory stream"},
    {"config_index_error",
     "local refuse = {__index = function(t, k) error('no entry ' .. k, 0) end}\n"
     "local c = setmetatable({h = MemoryHandle('x'), width = 4}, refuse)\n"
     "return nil, {{n = 2, c, RGB4}}",
     "no entry height"},
    {"coroutine",
     "local h = MemoryHandle('abc')\n"
     "h:seek(10)\n"
     "local c = {h = h, width = 4, height = 4, bpp = 8}\n"
     "local function in_coroutine(...)\n"
     "  local ok, message = coroutine.resume(coroutine.create(F), ...)\n"
     "  if not ok then error(message, 0) end\n"
     "end\n"
     "return in_coroutine, {{n = 2, c, RGB4}}",
     "Short read on memory stream"},
    // The same loop on calls that succeed, so that a growth seen in a failing
    // case can be told apart from one of every call.
    {"success",
     "local h = MemoryHandle('')\n"
     "return nil, {{n = 2, {h = h, width = 4, height = 4, bpp = 24, flipx = 1}, RGB4}}",
     nullptr},
};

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

// Runs the case's set-up code; leaves the function to call and the list of
// argument lists on the stack.
bool set_up(tesmo::PluginSession& session, const Case& c) {
    lua_State* L = session.state();
    lua_register(L, "HostString", push_host_string);
    session.push_entry(L);
    lua_setglobal(L, "F");
    const char* image = "RGB4 = im.ImageCreate(4, 4, im.RGB, im.BYTE)";
    if (luaL_dostring(L, image) != 0 || luaL_loadstring(L, c.setup) != 0 || lua_pcall(L, 0, 2, 0) != 0) {
        fprintf(stderr, "%s: set-up failed: %s\n", c.name, lua_tostring(L, -1));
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
    lua_pop(L, 1);
    lua_pushvalue(L, function);
    for (int a = 1; a <= n; a++) lua_rawgeti(L, list, a);
    const int status = lua_pcall(L, n, LUA_MULTRET, 0);

    bool held = true;
    if (c.message) {
        const char* got = status != 0 ? lua_tostring(L, -1) : nullptr;
        if (status == 0 || !got || strcmp(got, c.message) != 0) {
            fprintf(stderr, "%s: call %ld: expected the error \"%s\", got %s \"%s\"\n", c.name, i, c.message,
                    status == 0 ? "success" : "the error", got ? got : "(not a string)");
            held = false;
        } else if (lua_gettop(L) != list + 1) {
            fprintf(stderr, "%s: call %ld: stack height %d after the failed call, expected %d\n", c.name, i,
                    lua_gettop(L), list + 1);
            held = false;
        }
    } else if (status != 0) {
        fprintf(stderr, "%s: call %ld failed: %s\n", c.name, i, lua_tostring(L, -1));
        held = false;
    } else if (lua_gettop(L) != list) {
        fprintf(stderr, "%s: call %ld left %d values on the stack\n", c.name, i, lua_gettop(L) - list);
        held = false;
    }
    lua_settop(L, base);
    return held;
}

bool run_case(const Options& o, const Case& c) {
    tesmo::PluginSession session(o.plugin);
    lua_State* L = session.state();
    if (!set_up(session, c)) return false;
    const int function = lua_gettop(L) - 1, lists = lua_gettop(L);
    if (!lua_istable(L, lists) || lua_objlen(L, lists) == 0) {
        fprintf(stderr, "%s: set-up gave no argument lists\n", c.name);
        return false;
    }

    for (long i = 0; i < o.warmup; i++)
        if (!call_once(L, c, function, lists, i)) return false;
    const Memory before = measure(L);
    for (long i = 0; i < o.iterations; i++)
        if (!call_once(L, c, function, lists, i)) return false;
    const Memory after = measure(L);

    if (lua_gettop(L) != lists) {
        fprintf(stderr, "%s: the stack went from %d to %d values\n", c.name, lists, lua_gettop(L));
        return false;
    }

    // A leak of one small block a call shows as 16 bytes times the number of
    // calls at least; these bounds sit far below that and far above noise.
    const long lua_growth = after.lua - before.lua, heap_growth = after.heap - before.heap;
    const long rss_growth = after.rss - before.rss;
    const long lua_limit = 64 * 1024, heap_limit = 64 * 1024, rss_limit = 4 * 1024 * 1024;
    printf("%-20s %ld calls: lua %+ld B, heap %+ld B, resident %+ld B\n", c.name, o.iterations, lua_growth,
           heap_growth, rss_growth);
    bool held = true;
    if (lua_growth > lua_limit) {
        fprintf(stderr, "%s: the Lua heap grew by %ld bytes\n", c.name, lua_growth);
        held = false;
    }
    if (heap_growth > heap_limit) {
        fprintf(stderr, "%s: the C heap grew by %ld bytes\n", c.name, heap_growth);
        held = false;
    }
    if (o.check_resident && rss_growth > rss_limit) {
        fprintf(stderr, "%s: the resident size grew by %ld bytes\n", c.name, rss_growth);
        held = false;
    }
    return held;
}

const Case* find_case(const char* name) {
    for (const Case& c : kCases)
        if (!strcmp(c.name, name)) return &c;
    return nullptr;
}

bool parse_count(const char* text, long& value) {
    char* end;
    value = strtol(text, &end, 10);
    return *text && !*end && value >= 0;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        if (!strcmp(a, "--list")) {
            for (const Case& c : kCases) printf("%s\n", c.name);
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
            for (const Case& c : kCases) o.cases.push_back(&c);
        } else if (const Case* c = find_case(a)) {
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
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: failure_loops [--plugin PATH] [--iterations N] [--warmup N] [--no-resident] CASE...|all\n"
                        "       failure_loops --list\n");
        return 2;
    }
    bool held = true;
    for (const Case* c : o.cases) {
        try {
            if (!run_case(o, *c)) held = false;
        } catch (const std::exception& e) {
            fprintf(stderr, "%s: %s\n", c->name, e.what());
            return 2;
        }
    }
    return held ? 0 : 1;
}
