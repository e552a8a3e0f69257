// SPDX-License-Identifier: MIT
// cameramodel: raw2png's camera and video formats, pixel by pixel, for its tests.
//
//   cameramodel check OUT.png RAW LAYOUT
//       compares OUT.png with what RAW holds in LAYOUT: YUV through a float
//       model of the conversion (at most 1 level apart), Bayer through the
//       bilinear demosaic and grey samples exactly.
//   cameramodel against OUT.png REF.png (--max N | --mean M --p999 P)
//       compares OUT.png with another program's decoding of the same bytes:
//       the largest difference, or the mean and the 99.9th percentile.
//   cameramodel mosaic PICTURE.png RAW LAYOUT [--crop W H]
//       writes PICTURE's top-left W x H as a Bayer mosaic (each pixel keeps
//       the colour its cell names) or, with no bayer_ format, as grey, in
//       LAYOUT's samples: 8 bits, 16-bit words, or packed 10 or 12 bits.
//
// LAYOUT: --pix-fmt NAME --width W --height H [--stride BYTES] [--flipx] [--flipy]
//         [--matrix bt601|bt709|bt2020] [--range limited|full] [--chroma-loc center|left|topleft]
//         [--luma] [--raw-mosaic] [--bits N] [--packed10 | --packed12]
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

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace {

typedef std::vector<unsigned char> Bytes;

struct Layout {
    std::string name;
    long width = 0, height = 0, stride = 0;
    bool flipx = false, flipy = false, luma = false, raw_mosaic = false;
    std::string matrix = "bt601", range = "limited", chroma_loc = "center";
    int bits = 0, packed = 0;
};

[[noreturn]] void usage(const char* why) {
    fprintf(stderr, "cameramodel: %s\n", why);
    exit(2);
}

Bytes read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) usage((std::string("can't read ") + path).c_str());
    Bytes b;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) b.insert(b.end(), buffer, buffer + n);
    fclose(f);
    return b;
}

// A PNG's samples: 8-bit RGB, or 16-bit grey.
struct Picture {
    int width = 0, height = 0, channels = 0;
    bool sixteen = false;
    std::vector<int> v;  // channels a pixel
    int at(long x, long y, int c) const { return v[static_cast<size_t>((y * width + x) * channels + c)]; }
};

Picture read_png(const char* path, bool keep_grey16) {
    Picture p;
    int n = 0;
    FILE* f = fopen(path, "rb");
    if (!f) usage((std::string("can't read ") + path).c_str());
    const bool is16 = stbi_is_16_bit_from_file(f) != 0;
    fclose(f);
    if (is16 && keep_grey16) {
        stbi_us* d = stbi_load_16(path, &p.width, &p.height, &n, 1);
        if (!d) usage("not a PNG");
        p.channels = 1, p.sixteen = true;
        p.v.assign(d, d + static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
        stbi_image_free(d);
        return p;
    }
    stbi_uc* d = stbi_load(path, &p.width, &p.height, &n, 3);
    if (!d) usage("not a PNG");
    p.channels = 3;
    p.v.assign(d, d + static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3);
    stbi_image_free(d);
    return p;
}

int parse(int argc, char** argv, int i, Layout& l, long* crop = nullptr) {
    for (; i < argc; i++) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(("no value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--pix-fmt") l.name = value();
        else if (a == "--width") l.width = atol(value());
        else if (a == "--height") l.height = atol(value());
        else if (a == "--stride") l.stride = atol(value());
        else if (a == "--flipx") l.flipx = true;
        else if (a == "--flipy") l.flipy = true;
        else if (a == "--matrix") l.matrix = value();
        else if (a == "--range") l.range = value();
        else if (a == "--chroma-loc") l.chroma_loc = value();
        else if (a == "--luma") l.luma = true;
        else if (a == "--raw-mosaic") l.raw_mosaic = true;
        else if (a == "--bits") l.bits = atoi(value());
        else if (a == "--packed10") l.packed = 10;
        else if (a == "--packed12") l.packed = 12;
        else if (a == "--crop" && crop) crop[0] = atol(value()), crop[1] = atol(value());
        else usage(("unknown option " + a).c_str());
    }
    if (l.name.empty()) l.name = "gray";
    if (l.width < 1 || l.height < 1) usage("needs --width and --height");
    return i;
}

bool starts(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }
bool ends(const std::string& s, const char* p) {
    return s.size() >= strlen(p) && s.compare(s.size() - strlen(p), strlen(p), p) == 0;
}

// ---------------------------------------------------------------------------
// Samples: Bayer and grey

struct Samples {
    int bits = 8;
    int bytes_each = 1;  // 0: packed
    bool big = false;
};

Samples samples_of(const Layout& l) {
    Samples s;
    if (l.packed) s.bits = l.packed, s.bytes_each = 0;
    else if (ends(l.name, "16le") || ends(l.name, "16be")) s.bits = l.bits ? l.bits : 16, s.bytes_each = 2, s.big = ends(l.name, "be");
    return s;
}

long row_bytes(const Layout& l, const Samples& s) {
    if (s.bytes_each) return l.width * s.bytes_each;
    const long per = s.bits == 10 ? 4 : 2, group = s.bits == 10 ? 5 : 3;
    return (l.width + per - 1) / per * group;
}

// Sample x of row y, bit by bit as the packing says.
unsigned sample_at(const Bytes& raw, const Layout& l, const Samples& s, long x, long y) {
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
int colour_at(const Layout& l, long x, long y) {
    const std::string p = l.name.substr(6, 4);  // "rggb" ...
    const char c = p[static_cast<size_t>((y % 2) * 2 + (x % 2))];
    return c == 'r' ? 0 : c == 'g' ? 1 : 2;
}

long reflect(long i, long n) { return i < 0 ? -i : i >= n ? 2 * n - 2 - i : i; }

// ---------------------------------------------------------------------------
// YUV

struct Yuv {
    int bits = 8, bytes_each = 1, shift = 0;
    int sx = 1, sy = 1;  // chroma subsampling factors
    enum { kPlanar, kSemi, kPacked } kind = kPlanar;
    bool vu = false;
    const char* order = nullptr;  // packed: the four bytes' letters
};

bool yuv_of(const std::string& n, Yuv& y) {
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

Planes yuv_planes(const Bytes& raw, const Layout& l, const Yuv& f) {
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
double chroma_at(const std::vector<double>& c, const Planes& p, const Layout& l, long x, long y) {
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

int clamp_level(double v) { return static_cast<int>(floor(std::clamp(v, 0.0, 255.0) + 0.5)); }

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

int check(int argc, char** argv) {
    if (argc < 4) usage("check OUT.png RAW LAYOUT");
    Layout l;
    parse(argc, argv, 4, l);
    const Bytes raw = read_file(argv[3]);
    const Model m(l, raw);
    const bool wide = m.grey() && m.depth() > 8;
    const Picture out = read_png(argv[2], wide);
    if (out.width != l.width || out.height != l.height || out.sixteen != wide) {
        fprintf(stderr, "%s: %d x %d%s, not %ld x %ld%s\n", argv[2], out.width, out.height, out.sixteen ? " 16-bit" : "",
                l.width, l.height, wide ? " 16-bit" : "");
        return 1;
    }
    const int allowed = m.is_yuv && !l.luma ? 1 : 0;
    int worst = 0;
    long wx = 0, wy = 0;
    for (long y = 0; y < l.height; y++)
        for (long x = 0; x < l.width; x++) {
            double p[3];
            m.pixel(x, y, p);
            for (int c = 0; c < out.channels; c++) {
                int want;
                if (wide) {
                    const unsigned v = static_cast<unsigned>(p[0]);
                    want = static_cast<int>(v << (16 - m.depth()) | v >> (2 * m.depth() - 16));
                } else {
                    want = clamp_level(p[c]);
                }
                const int d = abs(out.at(x, y, c) - want);
                if (d > worst) worst = d, wx = x, wy = y;
            }
        }
    printf("%s: max difference %d from the model (at %ld, %ld)\n", argv[2], worst, wx, wy);
    return worst > allowed ? 1 : 0;
}

int against(int argc, char** argv) {
    if (argc < 6) usage("against OUT.png REF.png (--max N | --mean M --p999 P)");
    const Picture a = read_png(argv[2], false), b = read_png(argv[3], false);
    if (a.width != b.width || a.height != b.height) usage("the pictures' sizes differ");
    std::vector<int> d(a.v.size());
    double sum = 0;
    for (size_t i = 0; i < d.size(); i++) d[i] = abs(a.v[i] - b.v[i]), sum += d[i];
    std::sort(d.begin(), d.end());
    const double mean = sum / static_cast<double>(d.size());
    const int p999 = d[std::min(d.size() - 1, static_cast<size_t>(ceil(0.999 * static_cast<double>(d.size()))) - 1)];
    printf("%s: against %s mean %.3f, 99.9th percentile %d, max %d\n", argv[2], argv[3], mean, p999, d.back());
    double max_mean = 1e9, max_p999 = 1e9, max_all = 1e9;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        const double v = atof(argv[i + 1]);
        if (o == "--max") max_all = v;
        else if (o == "--mean") max_mean = v;
        else if (o == "--p999") max_p999 = v;
        else usage(("unknown option " + o).c_str());
    }
    return mean <= max_mean && p999 <= max_p999 && d.back() <= max_all ? 0 : 1;
}

int mosaic(int argc, char** argv) {
    if (argc < 4) usage("mosaic PICTURE.png RAW LAYOUT");
    Layout l;
    long crop[2] = {0, 0};
    parse(argc, argv, 4, l, crop);
    int w, h, n;
    stbi_uc* d = stbi_load(argv[2], &w, &h, &n, 3);
    if (!d) usage("can't read the picture");
    if (l.width > w || l.height > h) usage("the picture is smaller than the layout");
    const Samples s = samples_of(l);
    const bool bayer = starts(l.name, "bayer_");
    const long pitch = l.stride ? l.stride : row_bytes(l, s);
    Bytes raw(static_cast<size_t>(pitch * l.height), 0x5a);
    for (long y = 0; y < l.height; y++) {
        unsigned char* row = &raw[static_cast<size_t>(y * pitch)];
        if (!s.bytes_each) memset(row, 0, static_cast<size_t>(row_bytes(l, s)));
        for (long x = 0; x < l.width; x++) {
            const stbi_uc* px = d + (y * w + x) * 3;
            const unsigned eight = bayer ? px[colour_at(l, x, y)] : (px[0] * 2u + px[1] * 5u + px[2]) / 8;
            // Low bits that differ from the high ones, so that a lost bit shows.
            const unsigned v = s.bits == 8 ? eight : (eight << (s.bits - 8)) | ((x * 7 + y * 3) & ((1u << (s.bits - 8)) - 1));
            if (s.bytes_each == 1) {
                row[x] = static_cast<unsigned char>(v);
            } else if (s.bytes_each == 2) {
                const unsigned char hi = static_cast<unsigned char>(v >> 8), lo = static_cast<unsigned char>(v);
                row[2 * x] = s.big ? hi : lo, row[2 * x + 1] = s.big ? lo : hi;
            } else if (s.bits == 10) {
                unsigned char* g = row + x / 4 * 5;
                g[x % 4] = static_cast<unsigned char>(v >> 2);
                g[4] = static_cast<unsigned char>(g[4] | (v & 3) << (2 * (x % 4)));
            } else {
                unsigned char* g = row + x / 2 * 3;
                g[x % 2] = static_cast<unsigned char>(v >> 4);
                g[2] = static_cast<unsigned char>(g[2] | (v & 15) << (4 * (x % 2)));
            }
        }
    }
    stbi_image_free(d);
    FILE* f = fopen(argv[3], "wb");
    if (!f || fwrite(raw.data(), 1, raw.size(), f) != raw.size() || fclose(f) != 0) usage("can't write the raw file");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("check, against or mosaic");
    const std::string what = argv[1];
    if (what == "check") return check(argc, argv);
    if (what == "against") return against(argc, argv);
    if (what == "mosaic") return mosaic(argc, argv);
    usage("check, against or mosaic");
}
