// SPDX-License-Identifier: MIT
// raw2png's scheduler: converts the pictures of a run in bands on worker
// threads, each running the plug-in in a Lua state of its own, and writes
// each picture's PNG through the callbacks the script gave.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include <lua.hpp>

#include "engine_input.h"
#include "layout.h"
#include "png_encoder.h"

namespace tesmo {

// A failure of a conversion: what failed, for which picture, and why.
struct Failure {
    // Reading the input (or the plug-in refusing its bytes), writing an
    // output, making a picture (memory, the compressor), or a pixel whose
    // index is past the palette.
    enum class Stage { kRead, kWrite, kMake, kDecode };
    Stage stage;
    uint64_t picture;
    std::string reason;
    uint64_t pixel = UINT64_MAX;  // kDecode: the pixel's place in the picture, row by row
    // The failure the pictures' order meets first, whichever worker came
    // first; within a picture only an index past the palette gives way, to
    // one nearer the top.
    bool before(const Failure& o) const {
        return picture < o.picture || (picture == o.picture && o.pixel != UINT64_MAX && pixel < o.pixel);
    }
};

// The raised error of a callback: its value is at the top of the stack.
struct CallbackError {};

// How a run is worked: its pictures, the workers and the plug-in they load.
struct Run {
    uint64_t count = 1;
    int threads = 1;          // the most workers
    uint64_t band_rows = 0;   // 0: bands cut by the scheduler
    png::Level level = png::Level::kDefault;
    std::string plugin, entry;
};

// Converts run.count pictures of layout l from input, calling open, done and
// progress of the table at index pictures on this thread; throws Failure, or
// CallbackError with the callback's error value at the top of the stack.
void convert(lua_State* L, int pictures, const Layout& l, Input* input, const Run& run);

// The FILE* slot of the io library's file at index, or null for any other value.
FILE** io_file(lua_State* L, int index);

}  // namespace tesmo
