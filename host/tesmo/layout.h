// SPDX-License-Identifier: MIT
// The raw layouts raw2png reads: one table of their fields, the checks made
// against it, and where each picture's bytes lie.
//
// The table lives here, in the engine, because the engine must check every
// layout it is given and every script runs in the host that registers it:
// tesmo.layout_fields hands the same table to raw2png's options, its usage
// text and tools/rawlayout.lua, and tesmo.rawcheck runs the same checks.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "png_encoder.h"

namespace tesmo {

struct CameraFormat;

enum class Sixteen { kRgb565, kRgb555, kGrey16 };
enum class Planar { kNone, kRow, kTile, kPicture };
enum class PaletteFormat { kRgb, kBgr, kRgbx, kBgrx, kRgba, kBgra, kRgb565, kRgb555, kVga };

// How a picture's rows are found in its bytes.
enum class Arrangement {
    kRows,          // rows one after another (padded with a stride)
    kTiles,         // tiles one after another, each as its planar or packed rows say
    kColumns,       // columns one after another, each top to bottom
    kPlaneRows,     // each row's bit planes one after another
    kPlanePicture,  // whole bit planes
};

struct Layout {
    uint64_t width = 0, height = 0, stride = 0, offset = 0, gap = 0;
    uint64_t tile_width = 0, tile_height = 0;
    int bpp = 0, planes = 0;
    bool flipx = false, flipy = false, msb_first = false, bgr = false, alpha = false, rgb = false;
    bool invert = false, big_endian = false, columns = false;
    Sixteen form = Sixteen::kRgb565;
    Planar planar = Planar::kNone;
    PaletteFormat palette_format = PaletteFormat::kRgb;
    // The colour table as colour words, 256 of them (past its end 0);
    // palette_count entries are the table's.
    std::vector<uint32_t> palette;
    int palette_count = 0;
    bool palette_alpha = false;  // some entry is not opaque
    std::shared_ptr<const png::Palette> png_palette;
    // Camera and video formats (camera.h): decoded by the engine, not the plug-in.
    int pix_fmt = -1;                      // index into --pix-fmt's words
    const CameraFormat* camera = nullptr;  // a YUV, Bayer or packed-sample format
    int matrix = 0, range = -1, chroma_loc = 0;  // YUV: bt601 bt709 bt2020; -1 the format's, 0 limited, 1 full
    int bits = 0, packing = 0, sample_bits = 0;  // --bits; 10 or 12 packed; a sample's bits
    bool luma = false, raw_mosaic = false;
    bool wide_grey = false;      // written as 16-bit grey
    uint64_t camera_pitch = 0;   // bytes from a stored row's start to the next

    Arrangement arrangement() const;
    bool packed() const { return bpp < 8; }
    bool sixteen() const { return bpp == 16; }
    bool grey16() const { return (sixteen() && form == Sixteen::kGrey16) || wide_grey; }
    bool has_palette() const { return palette_count > 0; }
    bool has_alpha() const {
        return has_palette() ? palette_alpha : alpha && (bpp == 32 || (bpp == 16 && form == Sixteen::kRgb555));
    }
    // Bytes of one row in the plain layout: each row on a byte, no padding.
    uint64_t row_bytes() const { return (width * static_cast<uint64_t>(bpp) + 7) / 8; }
    // Bytes the picture needs, and from its start to the next picture's.
    uint64_t need() const;
    uint64_t span() const;
    // Where stream row r starts, for rows one after another (rows of a
    // packed band start on a byte, so the division is exact there).
    uint64_t row_start(uint64_t r) const {
        return stride ? r * stride : camera ? r * camera_pitch : r * width * static_cast<uint64_t>(bpp) / 8;
    }
    // Where the bytes of stream rows [first, end) start and end, in bytes
    // from the picture's start, when they lie together; all of the picture
    // otherwise.
    uint64_t rows_begin(uint64_t first) const;
    uint64_t rows_end(uint64_t end) const;
    bool rows_together() const;
    // The input's bytes rows [first, end) stand for, for progress: where they
    // don't lie together, their share of the picture's.
    uint64_t bytes_of_rows(uint64_t first, uint64_t end) const {
        if (rows_together()) return rows_end(end) - rows_begin(first);
        return static_cast<uint64_t>(static_cast<double>(need()) * static_cast<double>(end - first) / static_cast<double>(height));
    }
    // Pixels a row is filled with through the plug-in.
    uint64_t fill_width() const;
    // Rows of a band's start.
    uint64_t row_unit() const;
    // Rows of this width the bytes hold whole (height not looked at).
    uint64_t rows_in(uint64_t available) const;
    // The form a picture takes without looking at its samples.
    png::Form natural_form() const;
    // Whether its samples can make the form smaller.
    bool may_shrink() const;

    // Bytes of a tile, of a plane's row, of a column.
    uint64_t tile_bytes() const;
    uint64_t plane_row_bytes() const;  // a row of one plane, from its start to the next
    uint64_t column_bytes() const { return (height * static_cast<uint64_t>(bpp) + 7) / 8; }
    uint64_t unit_width() const { return tile_width ? tile_width : width; }
};

// A call refused, said as a message: a layout the table refuses (what is
// wrong, in the options' words), a call's other arguments, or the plug-in's
// refusal of a fill.
struct LayoutError {
    std::string why;
};

// The layout in the table at index, checked against the field table;
// throws LayoutError. A count of pictures and a missing height are checked
// as the command line checks them.
Layout read_layout(lua_State* L, int table, uint64_t count = 1, bool height_needed = true);

// Installs layout_fields, rawcheck, rawsizes and rawrows into the table at the top of the stack.
void register_layouts(lua_State* L);

}  // namespace tesmo
