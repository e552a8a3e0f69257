// SPDX-License-Identifier: MIT
// raw2png's engine (engine.h): its script functions, which read their
// arguments, hand a run to the scheduler (scheduler.h) or decode one picture,
// and raise what failed as the script's error.

#include "engine.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "engine_input.h"
#include "layout.h"
#include "luaqin.h"
#include "png_encoder.h"
#include "rows.h"
#include "scheduler.h"
#include "session.h"
#include "threads.h"

namespace tesmo {

namespace {

const char* stage_name(Failure::Stage stage) {
    switch (stage) {
    case Failure::Stage::kRead: return "read";
    case Failure::Stage::kWrite: return "write";
    case Failure::Stage::kMake: return "memory";
    case Failure::Stage::kDecode: return "decode";
    }
    return "memory";
}

// A failure as the script sees it: { stage = "read" | "write" | "memory" | "decode", picture = k, reason = TEXT }.
void push_failure(lua_State* L, const Failure& f) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, stage_name(f.stage));
    lua_setfield(L, -2, "stage");
    lua_pushnumber(L, static_cast<lua_Number>(f.picture));
    lua_setfield(L, -2, "picture");
    lua_pushstring(L, f.reason.c_str());
    lua_setfield(L, -2, "reason");
}

int whole_field(lua_State* L, int table, const char* key, int fallback) {
    lua_getfield(L, table, key);
    const lua_Number n = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : fallback;
    // Past an int, or NaN: 0, which each caller refuses or takes as its default.
    const lua_Number most = 2147483647.0;
    const int v = n >= -most && n <= most ? static_cast<int>(n) : 0;
    lua_pop(L, 1);
    return v;
}

// pictures.level: "fast", "best", or nil for the default.
png::Level read_level(lua_State* L, int table) {
    lua_getfield(L, table, "level");
    const char* level = lua_tostring(L, -1);
    const std::string name = level ? level : "default";
    lua_pop(L, 1);
    if (name == "fast") return png::Level::kFast;
    if (name == "best") return png::Level::kBest;
    if (name == "default") return png::Level::kDefault;
    throw LayoutError{"pictures.level must be \"fast\", \"best\" or \"default\", not " + name};
}

// Runs body; a C++ failure becomes a Lua error raised after every C++ object
// of the call has gone (see include/vormet/Lua.h).
template <class Body> int guarded(lua_State* L, Body&& body) {
    int results = 0;
    enum { kNone, kFailure, kMessage, kValue } raised = kNone;
    {
        std::string message;
        try {
            results = body();
        } catch (const Failure& f) {
            push_failure(L, f);
            raised = kFailure;
        } catch (const LayoutError& e) {
            message = e.why;
            raised = kMessage;
        } catch (const CallbackError&) {
            raised = kValue;
        } catch (const ReadFailure& f) {
            push_failure(L, Failure{Failure::Stage::kRead, 0, f.why});
            raised = kFailure;
        } catch (const std::bad_alloc&) {
            push_failure(L, Failure{Failure::Stage::kMake, 0, strerror(ENOMEM)});
            raised = kFailure;
        }
        if (raised == kMessage) lua_pushstring(L, message.c_str());
    }
    if (raised != kNone) return lua_error(L);
    return results;
}

// tesmo.rawconvert(layout, source, pictures)
int rawconvert(lua_State* L) {
    luaL_checktype(L, 2, LUA_TTABLE);
    luaL_checktype(L, 3, LUA_TTABLE);
    return guarded(L, [L]() -> int {
        const int count = whole_field(L, 3, "count", 1);
        const Layout l = read_layout(L, 1, static_cast<uint64_t>(std::max(count, 1)));
        const int threads = whole_field(L, 3, "threads", 0);
        const int band_rows = whole_field(L, 3, "band_rows", 0);
        if (count < 1) throw LayoutError{"pictures.count must be a whole number from 1"};
        Run run;
        run.level = read_level(L, 3);
        if (!remembered_plugin(run.plugin, run.entry))
            throw Failure{Failure::Stage::kRead, 0, "no plug-in was loaded to decode with"};
        std::unique_ptr<Input> input;
        lua_getfield(L, 2, "path");
        const char* path = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (path) {
            input.reset(open_file_input(path));
        } else {
            lua_getfield(L, 2, "file");
            FILE** slot = io_file(L, -1);
            lua_pop(L, 1);
            if (!slot) throw LayoutError{"source needs a path or an open io file"};
            if (!*slot) throw Failure{Failure::Stage::kRead, 0, "the source file is closed"};
            input.reset(stream_input(*slot));
        }
        run.count = static_cast<uint64_t>(count);
        run.threads = threads > 0 ? std::min(threads, 64) : std::min(host_threads::cores(), 32);
        run.band_rows = static_cast<uint64_t>(std::max(0, band_rows));
        convert(L, 3, l, input.get(), run);
        return 0;
    });
}

// tesmo.rawdecode(layout, bytes): the picture whose first byte is the first
// of bytes, as an im image; bytes missing at the end read as 0.
int rawdecode(lua_State* L) {
    size_t size;
    const char* bytes = luaL_checklstring(L, 2, &size);
    lua_getglobal(L, "tesmop");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "cppmodule");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "imageFromHandle");
    if (!lua_isfunction(L, -1)) return luaL_error(L, "tesmop.cppmodule.imageFromHandle is missing: no plug-in loaded");
    lua_replace(L, 3);
    lua_settop(L, 3);
    return guarded(L, [&]() -> int {
        // A single picture: a gap, which only runs have, is let through.
        const Layout l = read_layout(L, 1, 2);
        if (static_cast<double>(l.width) * static_cast<double>(l.height) * 4 > 2147483647.0)
            throw LayoutError{"a picture of that size does not fit in an image"};
        const bool grey16 = l.grey16();
        imImage* image = imImageCreate(static_cast<int>(l.width), static_cast<int>(l.height), grey16 ? IM_GRAY : IM_RGB,
                                       grey16 ? IM_USHORT : IM_BYTE);
        if (!image) throw std::bad_alloc();
        imlua_pushimage(L, image);  // owned by the script value from here
        if (l.has_alpha() && !imImageAddAlpha(image)) throw std::bad_alloc();
        lua_pushvalue(L, 3);
        Filler filler(L);
        ImageSink sink(image);
        RowDecoder decoder(l, &filler);
        try {
            decoder.decode(0, l.height,
                           [&](uint64_t position, unsigned char* buffer, size_t n) {
                               const size_t got = position < size ? std::min<size_t>(n, size - static_cast<size_t>(position)) : 0;
                               if (got) memcpy(buffer, bytes + position, got);
                               memset(buffer + got, 0, n - got);
                           },
                           sink);
        } catch (const IndexFailure& f) {
            throw LayoutError{f.why()};
        }
        return 1;
    });
}

const luaL_Reg kFunctions[] = {{"rawconvert", rawconvert}, {"rawdecode", rawdecode}, {nullptr, nullptr}};

}  // namespace

void register_engine(lua_State* L) {
    register_layouts(L);
    for (const luaL_Reg* f = kFunctions; f->name; f++) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
}

}  // namespace tesmo
