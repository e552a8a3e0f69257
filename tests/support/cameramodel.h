// SPDX-License-Identifier: MIT
// The model of raw2png's camera and video formats, pixel by pixel: the
// program tests/e2e/cameramodel.cc and the engine's fuzz target read through it.
//
// Layout: --pix-fmt NAME, the size, stride and flips, and the camera options.
// YUV: Y' = (Y - 16) / 219 and Cb, Cr = (C - 128) / 224 (at 10 bits four
// times those), or over the whole range with --range full; R'G'B' from
// Kr and Kb of the matrix; the cw chroma samples of a subsampled direction
// cut the picture's W luma samples into cw equal cells of r = W / cw (2, or a
// little less at an odd size, as ffmpeg reads them), sample i in the middle
// of its cell, at luma position (i + 1/2) r - 1/2 (left: horizontally, and
// topleft: both ways, half a luma sample into it, at i r); read between
// samples by straight lines, the edge sample held beyond them.
// Bayer: a colour a pixel lacks is the mean of its nearest neighbours of
// that colour (the cross of four for green; two, or four on the diagonals,
// for red and blue), the picture mirrored past its edges (row -1 is row 1).
// Levels of more than 8 bits are v * 255 / (2^bits - 1) in RGB, rounded;
// grey of more than 8 bits is 16-bit, v's bits at the top, repeated below.
// Exit status: 0 equal (or written), 1 different, 2 bad arguments.
#pragma once

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cameramodel {

typedef std::vector<unsigned char> Bytes;

struct Layout {
    std::string name;
    long width = 0, height = 0, stride = 0;
    bool flipx = false, flipy = false, luma = false, raw_mosaic = false;
    std::string matrix = "bt601", range = "limited", chroma_loc = "center";
    int bits = 0, packed = 0;
};

inline bool starts(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }
inline bool ends(const std::string& s, const char* p) {
    return s.size() >= strlen(p) && s.compare(s.size() - strlen(p), strlen(p), p) == 0;
}

// ---------------------------------------------------------------------------
// Samples: Bayer and grey

struct Samples {
    int bits = 8;
    int bytes_each = 1;  // 0: packed
    bool big = false;
};

inline Samples samples_of(const Layout& l) {
    Samples s;
    if (l.packed) s.bits = l.packed, s.bytes_each = 0;
    else if (ends(l.name, "16le") || ends(l.name, "16be")) s.bits = l.bits ? l.bits : 16, s.bytes_each = 2, s.big = ends(l.name, "be");
    return s;
}

inline long row_bytes(const Layout& l, const Samples& s) {
    if (s.bytes_each) return l.width * s.bytes_each;
    const long per = s.bits == 10 ? 4 : 2, group = s.bits == 10 ? 5 : 3;
    return (l.width + per - 1) / per * group;
}

// Sample x of row y, bit by bit as the packing says.
inline unsigned sample_at(const Bytes& raw, const Layout& l, const Samples& s, long x, long y) {
    const long pitch = l.stride ? l.stride : row_bytes(l, s);
    const size_t row = static_cast<size_t>(y * pitch);
    const auto byte = [&](size_t i) -> unsigned { return row + i < raw.size() ? raw[row + i] : 0; };
    if (s.bytes_each == 1) return byte(static_cast<size_t>(x));
    if (s.bytes_each == 2) {
        const unsigned a = byte(static_cast<size_t>(2 * x)), b = byte(static_cast<size_t>(2 * x + 1));
        return std::min((s.big ? a << 8 | b : b << 8 | a), (1u << s.bits) - 1);
    }
    if (s.bits == 10) {
        const size_t g = static_cast<size_t>(x / 4 * 5);
        const unsigned low = (byte(g + 4) >> (2 * (x % 4))) & 3;
        return byte(g + static_cast<size_t>(x % 4)) * 4 + low;
    }
    const size_t g = static_cast<size_t>(x / 2 * 3);
    return byte(g + static_cast<size_t>(x % 2)) * 16 + ((byte(g + 2) >> (4 * (x % 2))) & 15);
}

// The colour (0 red, 1 green, 2 blue) of mosaic pixel (x, y).
inline int colour_at(const Layout& l, long x, long y) {
    const std::string p = l.name.substr(6, 4);  // "rggb" ...
    const char c = p[static_cast<size_t>((y % 2) * 2 + (x % 2))];
    return c == 'r' ? 0 : c == 'g' ? 1 : 2;
}

inline long reflect(long i, long n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; }

// ---------------------------------------------------------------------------
// YUV

struct Yuv {
    int bits = 8, bytes_each = 1, shift = 0;
    int sx = 1, sy = 1;  // chroma subsampling factors
    enum { kPlanar, kSemi, kPacked } kind = kPlanar;
    bool vu = false;
    const char* order = nullptr;  // packed: the four bytes' letters
};

inline bool yuv_of(const std::string& n, Yuv& y) {
    if (n == "nv12" || n == "nv21") y.sx = y.sy = 2, y.kind = Yuv::kSemi, y.vu = n == "nv21";
    else if (n == "yuv420p") y.sx = y.sy = 2;
    else if (n == "yuv422p") y.sx = 2;
    else if (n == "yuv444p") {}
    else if (n == "yuyv422") y.sx = 2, y.kind = Yuv::kPacked, y.order = "YUYV";
    else if (n == "uyvy422") y.sx = 2, y.kind = Yuv::kPacked, y.order = "UYVY";
    else if (n == "yvyu422") y.sx = 2, y.kind = Yuv::kPacked, y.order = "YVYU";
    else if (n == "p010le") y.sx = y.sy = 2, y.kind = Yuv::kSemi, y.bits = 10, y.bytes_each = 2, y.shift = 6;
    else if (n == "yuv420p10le") y.sx = y.sy = 2, y.bits = 10, y.bytes_each = 2;
    else return false;
    return true;
}

// The Y, U and V samples of a YUV picture in full arrays.
struct Planes {
    long cw, ch;
    std::vector<double> y, u, v;
};

inline Planes yuv_planes(const Bytes& raw, const Layout& l, const Yuv& f) {
    Planes p;
    p.cw = (l.width + f.sx - 1) / f.sx, p.ch = (l.height + f.sy - 1) / f.sy;
    const auto word = [&](size_t at) -> double {
        if (f.bytes_each == 1) return at < raw.size() ? raw[at] : 0;
        const unsigned w = (at + 1 < raw.size() ? raw[at + 1] : 0) * 256u + (at < raw.size() ? raw[at] : 0);
        return (w >> f.shift) & ((1u << f.bits) - 1);
    };
    p.y.resize(static_cast<size_t>(l.width * l.height));
    p.u.resize(static_cast<size_t>(p.cw * p.ch));
    p.v.resize(p.u.size());
    const long b = f.bytes_each;
    if (f.kind == Yuv::kPacked) {
        const long pitch = l.stride ? l.stride : (l.width + 1) / 2 * 4;
        for (long y = 0; y < l.height; y++)
            for (long g = 0; g < p.cw; g++)
                for (int k = 0; k < 4; k++) {
                    const double s = word(static_cast<size_t>(y * pitch + 4 * g + k));
                    const char c = f.order[k];
                    const long x = 2 * g + (k >= 2 && c == 'Y' ? 1 : 0);
                    if (c == 'Y' && x < l.width) p.y[static_cast<size_t>(y * l.width + x)] = s;
                    if (c == 'U') p.u[static_cast<size_t>(y * p.cw + g)] = s;
                    if (c == 'V') p.v[static_cast<size_t>(y * p.cw + g)] = s;
                }
        return p;
    }
    const long pitch = l.stride ? l.stride : l.width * b;
    for (long y = 0; y < l.height; y++)
        for (long x = 0; x < l.width; x++) p.y[static_cast<size_t>(y * l.width + x)] = word(static_cast<size_t>(y * pitch + x * b));
    const size_t chroma = static_cast<size_t>(pitch * l.height);
    if (f.kind == Yuv::kSemi) {
        const long cpitch = l.stride ? l.stride : 2 * p.cw * b;
        for (long y = 0; y < p.ch; y++)
            for (long x = 0; x < p.cw; x++) {
                const double first = word(chroma + static_cast<size_t>(y * cpitch + 2 * x * b));
                const double second = word(chroma + static_cast<size_t>(y * cpitch + (2 * x + 1) * b));
                p.u[static_cast<size_t>(y * p.cw + x)] = f.vu ? second : first;
                p.v[static_cast<size_t>(y * p.cw + x)] = f.vu ? first : second;
            }
        return p;
    }
    const long cpitch = l.stride ? l.stride / f.sx : p.cw * b;
    for (long y = 0; y < p.ch; y++)
        for (long x = 0; x < p.cw; x++) {
            p.u[static_cast<size_t>(y * p.cw + x)] = word(chroma + static_cast<size_t>(y * cpitch + x * b));
            p.v[static_cast<size_t>(y * p.cw + x)] = word(chroma + static_cast<size_t>(cpitch * p.ch + y * cpitch + x * b));
        }
    return p;
}

// A chroma plane read at luma position (x, y).
inline double chroma_at(const std::vector<double>& c, const Planes& p, const Layout& l, long x, long y) {
    // A luma position's place among the chroma samples of one direction: n
    // luma samples, m chroma samples, sited in the middle of their cells or not.
    const auto place = [](long at, long n, long m, bool middle) {
        const double r = static_cast<double>(n) / static_cast<double>(m);
        return middle ? (at + 0.5) / r - 0.5 : at / r;
    };
    const double cx = place(x, l.width, p.cw, l.chroma_loc == "center");
    const double cy = place(y, l.height, p.ch, l.chroma_loc != "topleft");
    const auto get = [&](double i, double j) {
        const long a = std::clamp(static_cast<long>(i), 0L, p.cw - 1), b = std::clamp(static_cast<long>(j), 0L, p.ch - 1);
        return c[static_cast<size_t>(b * p.cw + a)];
    };
    const double x0 = floor(cx), y0 = floor(cy), fx = cx - x0, fy = cy - y0;
    const double top = get(x0, y0) * (1 - fx) + get(x0 + 1, y0) * fx;
    const double bottom = get(x0, y0 + 1) * (1 - fx) + get(x0 + 1, y0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

inline int clamp_level(double v) { return static_cast<int>(floor(std::clamp(v, 0.0, 255.0) + 0.5)); }

// The model's pixel of the PNG at (x, y): RGB, or one grey value.
struct Model {
    const Layout& l;
    const Bytes& raw;
    Yuv yuv;
    bool is_yuv;
    Samples s;
    Planes planes;
    Model(const Layout& layout, const Bytes& r) : l(layout), raw(r) {
        is_yuv = yuv_of(l.name, yuv);
        s = samples_of(l);
        if (is_yuv) planes = yuv_planes(raw, l, yuv);
    }
    bool grey() const { return is_yuv ? l.luma : (!starts(l.name, "bayer_") || l.raw_mosaic); }
    int depth() const { return is_yuv ? yuv.bits : s.bits; }

    // Stored (x, y) of PNG pixel (px, py).
    void stored(long px, long py, long& x, long& y) const {
        x = l.flipx ? l.width - 1 - px : px;
        y = l.flipy ? l.height - 1 - py : py;
    }

    void pixel(long px, long py, double out[3]) const {
        long x, y;
        stored(px, py, x, y);
        if (is_yuv) {
            const double Y = planes.y[static_cast<size_t>(y * l.width + x)];
            if (l.luma) {
                out[0] = out[1] = out[2] = Y;
                return;
            }
            const double scale = yuv.bits == 10 ? 4 : 1, top = (1 << yuv.bits) - 1;
            const bool full = l.range == "full";
            const double yn = (Y - (full ? 0 : 16 * scale)) / (full ? top : 219 * scale);
            const double pb = (chroma_at(planes.u, planes, l, x, y) - 128 * scale) / (full ? top : 224 * scale);
            const double pr = (chroma_at(planes.v, planes, l, x, y) - 128 * scale) / (full ? top : 224 * scale);
            const double kr = l.matrix == "bt709" ? 0.2126 : l.matrix == "bt2020" ? 0.2627 : 0.299;
            const double kb = l.matrix == "bt709" ? 0.0722 : l.matrix == "bt2020" ? 0.0593 : 0.114;
            const double r = yn + 2 * (1 - kr) * pr, b = yn + 2 * (1 - kb) * pb;
            const double g = (yn - kr * r - kb * b) / (1 - kr - kb);
            out[0] = 255 * r, out[1] = 255 * g, out[2] = 255 * b;
            return;
        }
        if (grey()) {
            out[0] = out[1] = out[2] = sample_at(raw, l, s, x, y);
            return;
        }
        // Mean of the nearest pixels of each colour, mirrored past the edges.
        for (int c = 0; c < 3; c++) {
            double sum = 0;
            int n = 0;
            const int reach = colour_at(l, x, y) == c ? 0 : 1;
            int best = 99;
            for (long dy = -reach; dy <= reach; dy++)
                for (long dx = -reach; dx <= reach; dx++) {
                    const long xx = reflect(x + dx, l.width), yy = reflect(y + dy, l.height);
                    if (colour_at(l, xx, yy) != c) continue;
                    const int d = static_cast<int>(labs(dx) + labs(dy));
                    if (d < best) best = d, sum = 0, n = 0;
                    if (d == best) sum += sample_at(raw, l, s, xx, yy), n++;
                }
            // sum / n at 255 / (2^bits - 1), rounded half up, in whole numbers.
            const double top = (1 << s.bits) - 1;
            out[c] = floor((510 * sum + n * top) / (2 * n * top));
        }
    }
};

// The PNG's sample c of pixel (x, y) as the model has it: a level of 8
// bits, or, where the picture is written as 16-bit grey (wide), 16 bits.
inline int expected_sample(const Model& m, long x, long y, int c, bool wide) {
    double p[3];
    m.pixel(x, y, p);
    if (!wide) return clamp_level(p[c]);
    const unsigned v = static_cast<unsigned>(p[0]);
    return static_cast<int>(v << (16 - m.depth()) | v >> (2 * m.depth() - 16));
}

// Whether the PNG is 16-bit grey, and how far a sample may be from the model's:
// a level for YUV through the float conversion, else none.
inline bool wide_grey(const Model& m) { return m.grey() && m.depth() > 8; }
inline int tolerance(const Model& m) { return m.is_yuv && !m.l.luma ? 1 : 0; }

}  // namespace cameramodel
