// SPDX-License-Identifier: MIT
// raw2png's engine: raw pictures to PNG files in bands of rows, on worker
// threads that each run the plug-in in a Lua state of their own.
//
// A picture is never held whole. Its rows are cut into bands; each band's
// bytes are filled through tesmop.cppmodule.imageFromHandle into an image of
// a few rows at a time (a packed band starting on a byte), turned into the
// PNG's rows, and handed to the picture's encoder (png::SegmentEncoder),
// whose deflates run on the same workers while the next bands are read; the
// pieces are written out in order as they complete.
// The 16-bit layouts, which the plug-in lacks, are unpacked here.
//
// Script side (registered by the runner in the table tesmo):
//   tesmo.rawconvert(layout, source, pictures)   what rawlayout.convert does
//   tesmo.rawdecode(layout, bytes)                one picture as an im image
// Their arguments are described at the top of tools/rawlayout.lua.
#pragma once

#include <lua.hpp>

namespace tesmo {

// Installs rawconvert and rawdecode into the table at the top of the stack.
void register_engine(lua_State* L);

}  // namespace tesmo
