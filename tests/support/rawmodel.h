// The raw layouts of raw2png, pixel by pixel: where each pixel's bits lie
// and what colour they are, written from the layouts' description alone.
// rawmodel (tests/e2e) checks the tool's pictures with it, the engine's fuzz
// target every pixel the engine decodes.
//
// Rows are in the stream top first (flipy: bottom first), each left to right
// (flipx: right to left). Pixels of 1, 2 and 4 bits are grey levels packed
// lowest bits first (msb_first: highest first) and run on across rows unless
// stride sets where each row starts. 8 bits: grey; 24: red, green, blue
// (bgr: blue, green, red); 32: the same and a fourth byte, the alpha with
// alpha. 16 bits: one word a pixel (little-endian unless big_endian): RGB565
// (red in the top 5 bits; bgr: blue), RGB555 (bit 15 ignored, or with alpha
// the alpha, 1 opaque), fields widened by bit replication; or grey16, one
// 16-bit grey sample. invert: every grey or colour sample v is 255 - v
// (65535 - v at 16 bits), alpha as it is. Bytes past the end read as 0.
#pragma once

#include <vector>

namespace rawmodel {

typedef std::vector<unsigned char> Bytes;

enum Form16 { kRgb565, kRgb555, kGrey16 };

struct Layout {
    long width = 0, height = 0, bpp = 0, stride = 0, offset = 0;
    bool flipx = false, flipy = false, msb_first = false, bgr = false, alpha = false;
    bool invert = false, big_endian = false;
    Form16 form = kRgb565;
};

struct Pixel {
    int r, g, b, a;
};

inline bool packed(const Layout& l) { return l.bpp < 8; }
inline bool grey16(const Layout& l) { return l.bpp == 16 && l.form == kGrey16; }
inline int widen(int v, int bits) { return bits == 5 ? (v << 3) | (v >> 2) : (v << 2) | (v >> 4); }
inline int max_level(const Layout& l) { return (1 << l.bpp) - 1; }
inline long row_bytes(const Layout& l) { return (l.width * l.bpp + 7) / 8; }

// Bytes from one picture's start to the next one's.
inline long picture_span(const Layout& l) {
    if (l.stride) return l.stride * l.height;
    return (l.width * l.height * l.bpp + 7) / 8;
}

// The first bit of the pixel at column x, row y (row 0 the top) of picture k,
// counted from the start of the stream.
inline long long bit_of(const Layout& l, long k, long x, long y) {
    const long row = l.flipy ? l.height - 1 - y : y;
    const long column = l.flipx ? l.width - 1 - x : x;
    const long long start = 8LL * (l.offset + k * picture_span(l));
    if (l.stride) return start + 8LL * row * l.stride + static_cast<long long>(column) * l.bpp;
    return start + (static_cast<long long>(row) * l.width + column) * l.bpp;
}

// Shift of a packed pixel's bits within its byte.
inline int shift_of(const Layout& l, long long bit) {
    const int within = static_cast<int>(bit % 8);
    return l.msb_first ? 8 - static_cast<int>(l.bpp) - within : within;
}

inline int byte_at(const Bytes& raw, long long i) { return i < static_cast<long long>(raw.size()) ? raw[i] : 0; }

inline Pixel inverted(const Layout& l, Pixel p) {
    if (!l.invert) return p;
    const int top = grey16(l) ? 65535 : 255;
    return {top - p.r, top - p.g, top - p.b, p.a};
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
    if (packed(l)) {
        const int level = (byte_at(raw, at) >> shift_of(l, bit)) & max_level(l);
        const int v = level * 255 / max_level(l);
        return {v, v, v, 255};
    }
    if (l.bpp == 8) return {byte_at(raw, at), byte_at(raw, at), byte_at(raw, at), 255};
    int c0 = byte_at(raw, at), g = byte_at(raw, at + 1), c2 = byte_at(raw, at + 2);
    const int a = l.bpp == 32 && l.alpha ? byte_at(raw, at + 3) : 255;
    return l.bgr ? Pixel{c2, g, c0, a} : Pixel{c0, g, c2, a};
}

inline Pixel read_pixel(const Bytes& raw, const Layout& l, long k, long x, long y) {
    return inverted(l, read_raw_pixel(raw, l, k, x, y));
}

}  // namespace rawmodel
