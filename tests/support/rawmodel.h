// SPDX-License-Identifier: MIT
// The raw layouts of raw2png, pixel by pixel: where each pixel's bits lie
// and what colour they are, written from the layouts' description alone.
// rawmodel (tests/e2e) checks the tool's pictures with it, the engine's fuzz
// target every pixel the engine decodes.
//
// Rows are in the stream top first (--flipy: bottom first), each left to right
// (--flipx: right to left). Pixels of 1, 2 and 4 bits are grey levels packed
// lowest bits first (--msb-first: highest first) and run on across rows unless
// --stride sets where each row starts. 8 bits: grey; 24: red, green, blue
// (--bgr: blue, green, red); 32: the same and a fourth byte, the alpha with
// --alpha. 16 bits: one word a pixel (little-endian unless --big-endian):
// RGB565 (red in the top 5 bits; --bgr: blue), RGB555 (bit 15 ignored, or
// with --alpha the alpha, 1 opaque), fields widened by bit replication; or
// --grey16, one 16-bit grey sample, compared at 16 bits. --invert: every
// grey or colour sample v is 255 - v (65535 - v at 16 bits), alpha as it is.
// --tile: the picture in tiles of W x H left to right, top to bottom, each
// stored as a picture of its own (rows running on) from a byte; --gap bytes
// after each tile (with --tile) or each picture. --columns: the picture
// stored turned, each column top to bottom (--stride: from one column's start
// to the next). --planes: a pixel's bit k from plane k, each plane's row
// from a byte (--stride apart, or its bytes), the planes of a row, of a tile
// or of the picture one after another; the grey level of value v at N bits
// is v * 255 / (2^N - 1), rounded. --palette: the pixel's value is an index
// into the table in FILE, its colours exactly.
// Bytes past the end read as 0.

#pragma once

#include <string>
#include <vector>

namespace rawmodel {

typedef std::vector<unsigned char> Bytes;

enum Form16 { kRgb565, kRgb555, kGrey16 };

enum Planar { kNoPlanes, kPlaneRows, kPlaneTiles, kPlanePicture };

struct Layout {
    long width = 0, height = 0, bpp = 0, stride = 0, offset = 0;
    bool flipx = false, flipy = false, msb_first = false, bgr = false, alpha = false;
    bool invert = false, big_endian = false, columns = false;
    Form16 form = kRgb565;
    long tile_w = 0, tile_h = 0, gap = 0, planes = 0;
    Planar planar = kNoPlanes;
    // The colour table, read from its file: red, green, blue, alpha an entry.
    std::vector<int> palette;
    const char* palette_file = nullptr;
    long palette_offset = 0, palette_count = 0;
    std::string palette_format = "rgb";
};

struct Pixel {
    int r, g, b, a;
};

inline long row_bytes(const Layout& l) { return (l.width * l.bpp + 7) / 8; }
inline bool packed(const Layout& l) { return l.bpp < 8; }
inline bool grey16(const Layout& l) { return l.bpp == 16 && l.form == kGrey16; }
inline int widen(int v, int bits) { return bits == 5 ? (v << 3) | (v >> 2) : (v << 2) | (v >> 4); }
inline int max_level(const Layout& l) { return (1 << l.bpp) - 1; }

// A tile's bytes, or the whole picture's (without --tile): a packed
// picture of its own, or its planes.
inline long unit_w(const Layout& l) { return l.tile_w ? l.tile_w : l.width; }
inline long unit_h(const Layout& l) { return l.tile_w ? l.tile_h : l.height; }
inline long plane_row(const Layout& l) { return !l.tile_w && l.stride ? l.stride : (unit_w(l) + 7) / 8; }
inline long tile_bytes(const Layout& l) {
    if (l.planes) return l.planes * l.tile_h * plane_row(l);
    return (l.tile_w * l.tile_h * l.bpp + 7) / 8;
}

// Bytes from one picture's start to the next one's.
inline long picture_span(const Layout& l) {
    if (l.tile_w) return (l.width / l.tile_w) * (l.height / l.tile_h) * (tile_bytes(l) + l.gap);
    if (l.planes) return l.planes * l.height * plane_row(l) + l.gap;
    // Turned, a column is a row.
    const long lines = l.columns ? l.width : l.height, length = l.columns ? l.height : l.width;
    if (l.stride) return l.stride * lines + l.gap;
    return (length * lines * l.bpp + 7) / 8 + l.gap;
}

// Bytes a picture needs: its span but the last gap, the last row's padding and the last tile's gap.
inline long picture_need(const Layout& l) {
    if (l.tile_w) return picture_span(l) - l.gap;
    if (l.planes) return picture_span(l) - l.gap - plane_row(l) + (l.width + 7) / 8;
    const long length = l.columns ? l.height : l.width;
    if (l.stride) return picture_span(l) - l.gap - l.stride + (length * l.bpp + 7) / 8;
    return picture_span(l) - l.gap;
}

// The stored place of the pixel at column x, row y (row 0 the top) of
// picture k: where its tile (or picture) starts, in bytes from the start of
// the stream, and the pixel's place in it.
struct Place {
    long long start;
    long x, y;
};
inline Place place_of(const Layout& l, long k, long x, long y) {
    const long row = l.flipy ? l.height - 1 - y : y;
    const long column = l.flipx ? l.width - 1 - x : x;
    long long start = l.offset + static_cast<long long>(k) * picture_span(l);
    if (!l.tile_w) return {start, column, row};
    const long tile = row / l.tile_h * (l.width / l.tile_w) + column / l.tile_w;
    start += static_cast<long long>(tile) * (tile_bytes(l) + l.gap);
    return {start, column % l.tile_w, row % l.tile_h};
}

// The first bit of a pixel of a packed depth, counted from the start of the stream.
inline long long bit_of(const Layout& l, long k, long x, long y) {
    const Place p = place_of(l, k, x, y);
    const long long start = 8LL * p.start;
    if (l.columns && l.stride) return start + 8LL * p.x * l.stride + static_cast<long long>(p.y) * l.bpp;
    if (l.columns) return start + (static_cast<long long>(p.x) * l.height + p.y) * l.bpp;
    if (l.stride) return start + 8LL * p.y * l.stride + static_cast<long long>(p.x) * l.bpp;
    return start + (static_cast<long long>(p.y) * unit_w(l) + p.x) * l.bpp;
}

// The bit of plane `plane` of a pixel, counted from the start of the stream.
inline long long plane_bit_of(const Layout& l, long k, long x, long y, long plane) {
    const Place p = place_of(l, k, x, y);
    const long line = l.planar == kPlaneRows ? p.y * l.planes + plane : plane * unit_h(l) + p.y;
    return 8LL * (p.start + static_cast<long long>(line) * plane_row(l)) + p.x;
}

// Shift of a packed pixel's bits within its byte.
inline int shift_of(const Layout& l, long long bit) {
    const int within = static_cast<int>(bit % 8);
    return l.msb_first ? 8 - static_cast<int>(l.bpp) - within : within;
}

inline int byte_at(const Bytes& raw, long long i) { return i < static_cast<long long>(raw.size()) ? raw[i] : 0; }

inline int grey_of(int level, long bits) {
    const int top = (1 << bits) - 1;
    return (level * 255 + top / 2) / top;
}

// The pixel's value: its bits at a packed depth, or from its planes.
inline int value_of(const Bytes& raw, const Layout& l, long k, long x, long y) {
    if (!l.planes) {
        const long long bit = bit_of(l, k, x, y);
        if (l.bpp == 8) return byte_at(raw, bit / 8);
        return (byte_at(raw, bit / 8) >> shift_of(l, bit)) & max_level(l);
    }
    int v = 0;
    for (long p = 0; p < l.planes; p++) {
        const long long bit = plane_bit_of(l, k, x, y, p);
        const int within = static_cast<int>(bit % 8);
        v |= ((byte_at(raw, bit / 8) >> (l.msb_first ? 7 - within : within)) & 1) << p;
    }
    return v;
}

inline Pixel inverted(const Layout& l, Pixel p) {
    if (!l.invert) return p;
    const int top = grey16(l) ? 65535 : 255;
    return {top - p.r, top - p.g, top - p.b, p.a};
}

inline Pixel read_raw_pixel(const Bytes& raw, const Layout& l, long k, long x, long y);

inline Pixel read_pixel(const Bytes& raw, const Layout& l, long k, long x, long y) {
    return inverted(l, read_raw_pixel(raw, l, k, x, y));
}

inline Pixel read_raw_pixel(const Bytes& raw, const Layout& l, long k, long x, long y) {
    const long long bit = bit_of(l, k, x, y), at = bit / 8;
    if (l.bpp == 16) {
        const int lo = byte_at(raw, at + (l.big_endian ? 1 : 0)), hi = byte_at(raw, at + (l.big_endian ? 0 : 1));
        const int w = hi << 8 | lo;
        if (l.form == kGrey16) return {w, w, w, 65535};
        int top, mid, low, a = 255;
        if (l.form == kRgb565) {
            top = widen(w >> 11, 5), mid = widen((w >> 5) & 63, 6), low = widen(w & 31, 5);
        } else {
            top = widen((w >> 10) & 31, 5), mid = widen((w >> 5) & 31, 5), low = widen(w & 31, 5);
            if (l.alpha) a = w & 0x8000 ? 255 : 0;
        }
        return l.bgr ? Pixel{low, mid, top, a} : Pixel{top, mid, low, a};
    }
    if (l.bpp <= 8) {
        const int value = value_of(raw, l, k, x, y);
        if (!l.palette.empty()) {
            const int* c = &l.palette[static_cast<size_t>(4 * value)];
            return {c[0], c[1], c[2], c[3]};
        }
        const int v = grey_of(value, l.bpp);
        return {v, v, v, 255};
    }
    int c0 = byte_at(raw, at), g = byte_at(raw, at + 1), c2 = byte_at(raw, at + 2);
    const int a = l.bpp == 32 && l.alpha ? byte_at(raw, at + 3) : 255;
    return l.bgr ? Pixel{c2, g, c0, a} : Pixel{c0, g, c2, a};
}

// Bytes of one entry of a palette format.
inline long entry_bytes(const std::string& f) { return f == "rgb565" || f == "rgb555" ? 2 : f == "rgb" || f == "bgr" || f == "vga" ? 3 : 4; }

// The table of count entries at table as red, green, blue, alpha an entry,
// 256 entries (those past count opaque black).
inline std::vector<int> palette_colours(const unsigned char* table, long count, const std::string& f, bool big_endian) {
    std::vector<int> colours;
    for (long i = 0; i < 256; i++) {
        int r = 0, g = 0, b = 0, a = 255;
        if (i < count) {
            const unsigned char* e = table + i * entry_bytes(f);
            const int word = big_endian ? e[0] << 8 | e[1] : e[1] << 8 | e[0];
            if (f == "rgb" || f == "rgbx" || f == "rgba") r = e[0], g = e[1], b = e[2];
            if (f == "bgr" || f == "bgrx" || f == "bgra") r = e[2], g = e[1], b = e[0];
            if (f == "rgba" || f == "bgra") a = e[3];
            if (f == "vga") r = widen(e[0] & 63, 6), g = widen(e[1] & 63, 6), b = widen(e[2] & 63, 6);
            if (f == "rgb565") r = widen(word >> 11, 5), g = widen((word >> 5) & 63, 6), b = widen(word & 31, 5);
            if (f == "rgb555") r = widen((word >> 10) & 31, 5), g = widen((word >> 5) & 31, 5), b = widen(word & 31, 5);
        }
        colours.insert(colours.end(), {r, g, b, a});
    }
    return colours;
}

// The grey level of a colour at a packed or 8-bit depth.
inline int level_of(const Layout& l, const Pixel& p) {
    const int grey = (p.r * 77 + p.g * 150 + p.b * 29 + 128) >> 8;
    if (l.bpp == 8) return grey;
    return (grey * max_level(l) + 127) / 255;
}

}  // namespace rawmodel
