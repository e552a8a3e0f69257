// SPDX-License-Identifier: MIT
// Benchmarks of the fill, every path on the same stream and image in one run:
//   plugin  imageFromHandle called from Lua on the real host state, memory stream;
//   floor   only the stream protocol: tell, GetSize, readU8 per byte consumed,
//           the calls the plug-in must make, with nothing stored;
//   lua     the same decoding in plain Lua (h:read, string.byte, tables, SetPlane);
//   raw     plain C++ decoding from a byte array, no stream.
// Before any timing it checks that every path gives the plug-in's planes and
// that a fill allocates nothing.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <im/imlua.h>

#include "luaqin.h"
#include "streams.h"
#include <vormet/Lua.h>

#include "reference_decoder.h"
#include "session.h"

#ifndef BENCH_SCRIPT_PATHS
#  define BENCH_SCRIPT_PATHS "script_paths.lua"
#endif
#ifndef BENCH_PLUGIN
#  define BENCH_PLUGIN "tesmocpp.so"
#endif

// Every malloc of the process is counted while counting is on; operator new
// comes through here too. LuaJIT's own heap is measured apart (lua_gc).
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void note_allocation() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" void* malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    note_allocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    note_allocation();
    return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }

namespace {

const int kDepths[] = {1, 2, 4, 8, 24, 32};
const int kSizes[] = {256, 1024, 4096};

[[noreturn]] void die(const char* what, const char* why) {
    fprintf(stderr, "tesmo-bench: %s: %s\n", what, why);
    exit(1);
}

// The Lua state as the runner builds it, with the plug-in loaded and started
// and the script paths in the registry.
class Host {
  public:
    Host() : session_(BENCH_PLUGIN) {
        lua_State* L = session_.state();
        if (luaL_dofile(L, BENCH_SCRIPT_PATHS) != 0 || !lua_istable(L, -1))
            die(BENCH_SCRIPT_PATHS, lua_tostring(L, -1));
        paths_ = luaL_ref(L, LUA_REGISTRYINDEX);
    }

    Lua* lua() { return session_.lua(); }
    lua_State* state() { return session_.state(); }

    // Pushes the function name of the script paths.
    void push_path(const char* name) {
        lua_State* L = session_.state();
        lua_rawgeti(L, LUA_REGISTRYINDEX, paths_);
        lua_getfield(L, -1, name);
        lua_remove(L, -2);
    }

    // Pushes the plug-in's script function itself.
    void push_plugin_function() { session_.push_entry(session_.state()); }

  private:
    tesmo::PluginSession session_;
    int paths_;
};

Host& host() {
    static Host* h = [] {
        try {
            return new Host();  // lives to the end: objects in it outlive the benchmarks
        } catch (const std::exception& e) {
            die(BENCH_PLUGIN, e.what());
        }
    }();
    return *h;
}

struct Shape {
    int width, height, bpp;
    bool flipx, flipy;

    size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }

    // Bytes one fill consumes from a long enough stream.
    size_t stream_bytes() const {
        switch (bpp) {
        case 1: case 2: case 4: return (pixels() * bpp + 7) / 8;
        case 8: case 24: case 32: return pixels() * (bpp / 8);
        }
        return 0;
    }

    bool operator==(const Shape& o) const {
        return width == o.width && height == o.height && bpp == o.bpp && flipx == o.flipx &&
               flipy == o.flipy;
    }
};

// Deterministic noise, so that every run decodes the same pictures.
std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// One image and a configuration table with a memory stream in the Lua state,
// with the C++ side of them.
struct Case {
    Shape shape{};
    std::string bytes;
    int cfg_ref = LUA_NOREF, img_ref = LUA_NOREF;
    Handle* handle = nullptr;
    imImage* image = nullptr;

    void load(const Shape& s, std::string stream) {
        lua_State* L = host().state();
        shape = s;
        bytes = std::move(stream);
        host().push_path("make_case");
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_pushinteger(L, s.width);
        lua_pushinteger(L, s.height);
        lua_pushinteger(L, s.bpp);
        lua_pushinteger(L, s.flipx);
        lua_pushinteger(L, s.flipy);
        if (lua_pcall(L, 6, 2, 0) != 0) die("make_case", lua_tostring(L, -1));
        image = imlua_checkimage(L, -1);
        img_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getfield(L, -1, "h");
        handle = dynamic_cast<Handle*>(LuaObject::getme(host().lua(), lua_gettop(L)));
        lua_pop(L, 1);
        cfg_ref = luaL_ref(L, LUA_REGISTRYINDEX);
        if (!image || !handle) die("make_case", "no image or no stream");
    }

    void release() {
        lua_State* L = host().state();
        luaL_unref(L, LUA_REGISTRYINDEX, cfg_ref);
        luaL_unref(L, LUA_REGISTRYINDEX, img_ref);
        cfg_ref = img_ref = LUA_NOREF;
        handle = nullptr;
        image = nullptr;
        std::string().swap(bytes);
        lua_gc(L, LUA_GCCOLLECT, 0);
    }

    Handle* stream() const { return handle; }

    void push_arguments() const {
        lua_State* L = host().state();
        lua_rawgeti(L, LUA_REGISTRYINDEX, cfg_ref);
        lua_rawgeti(L, LUA_REGISTRYINDEX, img_ref);
    }

    // Runs the script path name on this case; returns the error, or null.
    const char* run(const char* name) const {
        lua_State* L = host().state();
        host().push_path(name);
        push_arguments();
        if (lua_pcall(L, 2, 0, 0) == 0) return nullptr;
        const char* why = lua_tostring(L, -1);
        lua_pop(L, 1);
        return why ? why : "error";
    }

    unsigned char* plane(int i) const { return static_cast<unsigned char*>(image->data[i]); }
};

// The case the benchmarks are on; the next shape replaces it, so that only
// one large stream and image live at a time.
Case& current_case(const Shape& s) {
    static Case c;
    if (c.image && c.shape == s) return c;
    if (c.image) c.release();
    c.load(s, noise(s.stream_bytes(), static_cast<uint32_t>(s.width * 131 + s.bpp)));
    return c;
}

// Plain C++ decoding of the same layouts: bytes from an array, 0 past its end.
template <int BPP>
void raw_fill(const unsigned char* src, size_t size, unsigned char* rp, unsigned char* gp,
              unsigned char* bp, int width, int height, bool flipx, bool flipy) {
    size_t pos = 0;
    auto next = [&]() -> unsigned char { return pos < size ? src[pos++] : 0; };
    unsigned char bits = 0;
    for (int y = 0; y < height; y++) {
        const int row = (flipy ? y : height - 1 - y) * width;
        for (int x = 0; x < width; x++) {
            const int idx = row + (flipx ? width - 1 - x : x);
            if constexpr (BPP < 8) {
                constexpr int slots = 8 / BPP, mask = (1 << BPP) - 1;
                const int slot = idx % slots;
                if (slot == 0) bits = next();
                const unsigned char v = static_cast<unsigned char>(((bits >> (slot * BPP)) & mask) * (255 / mask));
                rp[idx] = gp[idx] = bp[idx] = v;
            } else if constexpr (BPP == 8) {
                rp[idx] = gp[idx] = bp[idx] = next();
            } else {
                const unsigned char r = next(), g = next(), b = next();
                if constexpr (BPP == 32) next();
                rp[idx] = r;
                gp[idx] = g;
                bp[idx] = b;
            }
        }
    }
}

void raw_fill(const Case& c) {
    const Shape& s = c.shape;
    const auto* src = reinterpret_cast<const unsigned char*>(c.bytes.data());
    unsigned char *r = c.plane(0), *g = c.plane(1), *b = c.plane(2);
    switch (s.bpp) {
    case 1: raw_fill<1>(src, c.bytes.size(), r, g, b, s.width, s.height, s.flipx, s.flipy); break;
    case 2: raw_fill<2>(src, c.bytes.size(), r, g, b, s.width, s.height, s.flipx, s.flipy); break;
    case 4: raw_fill<4>(src, c.bytes.size(), r, g, b, s.width, s.height, s.flipx, s.flipy); break;
    case 8: raw_fill<8>(src, c.bytes.size(), r, g, b, s.width, s.height, s.flipx, s.flipy); break;
    case 24: raw_fill<24>(src, c.bytes.size(), r, g, b, s.width, s.height, s.flipx, s.flipy); break;
    case 32: raw_fill<32>(src, c.bytes.size(), r, g, b, s.width, s.height, s.flipx, s.flipy); break;
    }
}

// The stream protocol alone: the end test and the read, for every byte.
unsigned protocol_floor(Handle* h, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; i++)
        if (h->tell() != h->GetSize()) sum += h->readU8();
    return sum;
}

void finish(benchmark::State& state, const Shape& s) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.pixels()));
    state.counters["pixels"] = static_cast<double>(s.pixels());
}

void bench_plugin(benchmark::State& state, Shape s) {
    Case& c = current_case(s);
    lua_State* L = host().state();
    allocations = 0;
    counting = true;
    for (auto _ : state) {
        host().push_path("plugin");
        c.push_arguments();
        if (lua_pcall(L, 2, 0, 0) != 0) {
            counting = false;
            state.SkipWithError(lua_tostring(L, -1));
            lua_pop(L, 1);
            return;
        }
    }
    counting = false;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load()),
                                                  benchmark::Counter::kAvgIterations);
    finish(state, s);
}

void bench_floor(benchmark::State& state, Shape s) {
    Case& c = current_case(s);
    for (auto _ : state) {
        c.stream()->seek(0);
        benchmark::DoNotOptimize(protocol_floor(c.stream(), s.stream_bytes()));
    }
    finish(state, s);
}

void bench_raw(benchmark::State& state, Shape s) {
    Case& c = current_case(s);
    for (auto _ : state) {
        raw_fill(c);
        benchmark::ClobberMemory();
    }
    finish(state, s);
}

void bench_script(benchmark::State& state, Shape s, const char* path) {
    Case& c = current_case(s);
    for (auto _ : state) {
        if (const char* why = c.run(path)) {
            state.SkipWithError(why);
            return;
        }
    }
    finish(state, s);
}

// Every path must give the reference decoder's planes and stream position,
// on odd sizes, every flip and depth, and streams that run out early.
bool paths_agree() {
    const int sizes[][2] = {{13, 7}, {8, 3}, {64, 48}};
    // Script paths, and null for the plain C++ decode.
    const char* const paths[] = {"plugin", "plain", nullptr};
    int failures = 0;
    for (const auto& size : sizes)
        for (int bpp : kDepths)
            for (int flips = 0; flips < 4; flips++)
                for (int shortened = 0; shortened < 2; shortened++) {
                    const Shape s{size[0], size[1], bpp, (flips & 1) != 0, (flips & 2) != 0};
                    const size_t full = s.stream_bytes();
                    const std::string bytes = noise(shortened ? full * 2 / 3 : full + 5, bpp + flips);
                    std::vector<unsigned char> expected(3 * s.pixels(), 0);
                    const reference::Outcome outcome =
                        reference::decode({s.width, s.height, s.bpp, s.flipx, s.flipy},
                                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0,
                                          &expected[0], &expected[s.pixels()], &expected[2 * s.pixels()]);
                    for (const char* path : paths) {
                        Case c;
                        c.load(s, bytes);
                        if (!path) {
                            raw_fill(c);
                        } else if (const char* why = c.run(path)) {
                            die(path, why);
                        }
                        bool same = true;
                        for (int p = 0; p < 3; p++)
                            same = same && memcmp(&expected[p * s.pixels()], c.plane(p), s.pixels()) == 0;
                        if (path) same = same && static_cast<size_t>(c.stream()->tell()) == outcome.position;
                        if (!same) {
                            fprintf(stderr, "%s differs from the reference: %dx%d bpp %d flipx %d flipy %d%s\n",
                                    path ? path : "raw", s.width, s.height, bpp, s.flipx, s.flipy,
                                    shortened ? " short stream" : "");
                            failures++;
                        }
                        c.release();
                    }
                }
    return failures == 0;
}

// A fill through the script function, with the collector stopped: neither
// malloc nor the Lua heap may grow.
bool fill_allocates_nothing() {
    lua_State* L = host().state();
    bool clean = true;
    for (int bpp : kDepths) {
        Case& c = current_case(Shape{256, 256, bpp, true, false});
        c.stream()->seek(0);
        lua_gc(L, LUA_GCSTOP, 0);
        host().push_plugin_function();
        c.push_arguments();
        const long lua_before = lua_gc(L, LUA_GCCOUNT, 0) * 1024L + lua_gc(L, LUA_GCCOUNTB, 0);
        allocations = 0;
        counting = true;
        const int status = lua_pcall(L, 2, 0, 0);
        counting = false;
        const long lua_grown = lua_gc(L, LUA_GCCOUNT, 0) * 1024L + lua_gc(L, LUA_GCCOUNTB, 0) - lua_before;
        lua_gc(L, LUA_GCRESTART, 0);
        if (status != 0) die("plug-in fill", lua_tostring(L, -1));
        printf("fill of 256x256 at %2d bpp: %ld mallocs, %ld bytes of Lua heap\n", bpp, allocations.load(),
               lua_grown);
        clean = clean && allocations.load() == 0 && lua_grown == 0;
    }
    return clean;
}

void register_benchmarks() {
    for (int size : kSizes)
        for (int bpp : kDepths)
            for (bool flip : {false, true}) {
                const Shape s{size, size, bpp, flip, flip};
                const std::string tail =
                    "/" + std::to_string(size) + "/" + std::to_string(bpp) + (flip ? "/on" : "/off");
                // Script paths at 4096x4096 take seconds per fill: a few fills are enough.
                const bool huge = size >= 4096;
                benchmark::RegisterBenchmark(("plugin" + tail).c_str(), bench_plugin, s)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("floor" + tail).c_str(), bench_floor, s)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("raw" + tail).c_str(), bench_raw, s)->Unit(benchmark::kMillisecond);
                auto* lua = benchmark::RegisterBenchmark(("lua" + tail).c_str(), bench_script, s, "plain");
                lua->Unit(benchmark::kMillisecond);
                if (huge) lua->Iterations(2);
            }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!paths_agree()) return 1;
    printf("every path gives the reference decoder's planes\n");
    if (!fill_allocates_nothing()) {
        fprintf(stderr, "a fill allocated memory\n");
        return 1;
    }
    fflush(stdout);
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
