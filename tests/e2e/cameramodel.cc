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

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cameramodel.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace {

using namespace cameramodel;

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


int check(int argc, char** argv) {
    if (argc < 4) usage("check OUT.png RAW LAYOUT");
    Layout l;
    parse(argc, argv, 4, l);
    const Bytes raw = read_file(argv[3]);
    const Model m(l, raw);
    const bool wide = wide_grey(m);
    const Picture out = read_png(argv[2], wide);
    if (out.width != l.width || out.height != l.height || out.sixteen != wide) {
        fprintf(stderr, "%s: %d x %d%s, not %ld x %ld%s\n", argv[2], out.width, out.height, out.sixteen ? " 16-bit" : "",
                l.width, l.height, wide ? " 16-bit" : "");
        return 1;
    }
    const int allowed = tolerance(m);
    int worst = 0;
    long wx = 0, wy = 0;
    for (long y = 0; y < l.height; y++)
        for (long x = 0; x < l.width; x++)
            for (int c = 0; c < out.channels; c++) {
                const int d = abs(out.at(x, y, c) - expected_sample(m, x, y, c, wide));
                if (d > worst) worst = d, wx = x, wy = y;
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
