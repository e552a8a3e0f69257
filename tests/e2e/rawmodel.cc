// SPDX-License-Identifier: MIT
// rawmodel: the raw layouts of raw2png, pixel by pixel, for its tests.
//
//   rawmodel dump PICTURE.png RAW LAYOUT [--crop W H] [--count K]
//       writes PICTURE (its top-left W x H) as raw bytes in LAYOUT: --offset
//       bytes of filler first, then K pictures, picture k turned k * 5 columns
//       to the left; every byte or bit the layout skips holds filler.
//   rawmodel check OUT.png... --raw RAW LAYOUT [--frame K] [--rgb]
//   rawmodel check OUT.png... --original PICTURE.png LAYOUT [--crop W H] [--frame K] [--rgb]
//       compares every pixel of each OUT.png with picture K, K + 1, ... of RAW
//       as LAYOUT reads it (bytes past the end read as 0), or with what a dump
//       of PICTURE in LAYOUT holds; --rgb: OUT.png must be a colour PNG.
//
// LAYOUT: --width W --height H --bpp B [--flipx] [--flipy] [--stride BYTES]
//         [--msb-first] [--bgr] [--alpha] [--offset N] [--invert]
//         [--rgb565 | --rgb555 | --grey16] [--big-endian]
//         [--tile WxH] [--gap BYTES] [--columns] [--planes N --planar row|tile|picture]
//         [--palette FILE [--palette-offset N] [--palette-format F] [--palette-count K]]
// How a layout reads its bytes: tests/support/rawmodel.h.
// Exit status: 0 equal (or written), 1 different, 2 bad arguments.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// stb_image is included as a system header, so its own warnings stay quiet.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>


#include "rawmodel.h"

namespace {

using namespace rawmodel;

struct Picture {
    long width = 0, height = 0;
    Bytes rgba;
    Pixel at(long x, long y) const {
        const unsigned char* p = &rgba[static_cast<size_t>(4 * (y * width + x))];
        return {p[0], p[1], p[2], p[3]};
    }
};


// The fourth byte of a 32-bit dump: the picture's own alpha where it has
// some, else a pattern, so that a lost or misplaced alpha shows.
int fourth_byte(const Picture& p, long x, long y) {
    const Pixel c = p.at(x, y);
    return c.a != 255 ? c.a : static_cast<int>((x * 7 + y * 13) & 255);
}

// Picture k of a dump: the picture turned k * 5 columns to the left.
long frame_x(const Picture& p, long k, long x) { return (x + 5 * k) % p.width; }

// What a dump of picture k holds at (x, y), as a decoder of the layout gives it.
Pixel dumped_pixel(const Picture& p, const Layout& l, long k, long x, long y) {
    const long sx = frame_x(p, k, x);
    const Pixel c = p.at(sx, y);
    if (l.bpp <= 8) {
        const int v = grey_of(level_of(l, c), l.bpp);
        return {v, v, v, 255};
    }
    return {c.r, c.g, c.b, l.bpp == 32 && l.alpha ? fourth_byte(p, sx, y) : 255};
}

// Filler for skipped bytes: the same every run, unlike any picture.
unsigned char filler(size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); }

void write_picture(Bytes& raw, const Picture& p, const Layout& l, long k) {
    for (long y = 0; y < l.height; y++) {
        for (long x = 0; x < l.width; x++) {
            const long long bit = bit_of(l, k, x, y), at = bit / 8;
            const long sx = frame_x(p, k, x);
            const Pixel c = p.at(sx, y);
            if (l.planes) {
                for (long plane = 0; plane < l.planes; plane++) {
                    const long long b = plane_bit_of(l, k, x, y, plane);
                    const int shift = l.msb_first ? 7 - static_cast<int>(b % 8) : static_cast<int>(b % 8);
                    raw[b / 8] = static_cast<unsigned char>((raw[b / 8] & ~(1 << shift)) | ((level_of(l, c) >> plane) & 1) << shift);
                }
            } else if (packed(l)) {
                const int shift = shift_of(l, bit), mask = max_level(l) << shift;
                raw[at] = static_cast<unsigned char>((raw[at] & ~mask) | (level_of(l, c) << shift));
            } else if (l.bpp == 8) {
                raw[at] = static_cast<unsigned char>(level_of(l, c));
            } else if (l.bpp == 16) {
                int w;
                const int top = l.bgr ? c.b : c.r, low = l.bgr ? c.r : c.b;
                if (l.form == kGrey16) w = level_of(l, c) ^ static_cast<int>((x * 31 + y) & 255);
                else if (l.form == kRgb565) w = (top >> 3) << 11 | (c.g >> 2) << 5 | low >> 3;
                else w = (l.alpha ? (c.a >= 128 ? 0x8000 : 0) : static_cast<int>(filler(static_cast<size_t>(at)) & 0x80) << 8) |
                         (top >> 3) << 10 | (c.g >> 3) << 5 | low >> 3;
                raw[at + (l.big_endian ? 1 : 0)] = static_cast<unsigned char>(w);
                raw[at + (l.big_endian ? 0 : 1)] = static_cast<unsigned char>(w >> 8);
            } else {
                raw[at] = static_cast<unsigned char>(l.bgr ? c.b : c.r);
                raw[at + 1] = static_cast<unsigned char>(c.g);
                raw[at + 2] = static_cast<unsigned char>(l.bgr ? c.r : c.b);
                if (l.bpp == 32) raw[at + 3] = static_cast<unsigned char>(fourth_byte(p, sx, y));
            }
        }
    }
}

int usage(const char* why) {
    fprintf(stderr, "rawmodel: %s\n", why);
    return 2;
}

struct Arguments {
    Layout layout;
    long count = 1, frame = 0, crop_w = 0, crop_h = 0;
    bool rgb = false;
    const char* raw = nullptr;
    const char* original = nullptr;
};

bool parse(int argc, char** argv, int first, Arguments& a) {
    Layout& l = a.layout;
    for (int i = first; i < argc; i++) {
        const std::string o = argv[i];
        const bool v = i + 1 < argc;
        if (o == "--flipx") l.flipx = true;
        else if (o == "--flipy") l.flipy = true;
        else if (o == "--msb-first") l.msb_first = true;
        else if (o == "--bgr") l.bgr = true;
        else if (o == "--alpha") l.alpha = true;
        else if (o == "--invert") l.invert = true;
        else if (o == "--big-endian") l.big_endian = true;
        else if (o == "--rgb565") l.form = kRgb565;
        else if (o == "--rgb555") l.form = kRgb555;
        else if (o == "--grey16") l.form = kGrey16;
        else if (o == "--rgb") a.rgb = true;
        else if (o == "--columns") l.columns = true;
        else if (o == "--tile" && v) {
            if (sscanf(argv[++i], "%ldx%ld", &l.tile_w, &l.tile_h) != 2) return false;
        } else if (o == "--gap" && v) l.gap = atol(argv[++i]);
        else if (o == "--planes" && v) l.planes = l.bpp = atol(argv[++i]);
        else if (o == "--planar" && v) {
            const std::string how = argv[++i];
            l.planar = how == "row" ? kPlaneRows : how == "tile" ? kPlaneTiles : kPlanePicture;
        } else if (o == "--palette" && v) l.palette_file = argv[++i];
        else if (o == "--palette-offset" && v) l.palette_offset = atol(argv[++i]);
        else if (o == "--palette-count" && v) l.palette_count = atol(argv[++i]);
        else if (o == "--palette-format" && v) l.palette_format = argv[++i];
        else if (o == "--width" && v) l.width = atol(argv[++i]);
        else if (o == "--height" && v) l.height = atol(argv[++i]);
        else if (o == "--bpp" && v) l.bpp = atol(argv[++i]);
        else if (o == "--stride" && v) l.stride = atol(argv[++i]);
        else if (o == "--offset" && v) l.offset = atol(argv[++i]);
        else if (o == "--count" && v) a.count = atol(argv[++i]);
        else if (o == "--frame" && v) a.frame = atol(argv[++i]);
        else if (o == "--raw" && v) a.raw = argv[++i];
        else if (o == "--original" && v) a.original = argv[++i];
        else if (o == "--crop" && i + 2 < argc) {
            a.crop_w = atol(argv[++i]);
            a.crop_h = atol(argv[++i]);
        } else return false;
    }
    // Tiles fill the picture whole: a tile that does not divide it has no place to go.
    if (l.tile_w || l.tile_h) {
        if (l.tile_w <= 0 || l.tile_h <= 0 || l.width % l.tile_w || l.height % l.tile_h) return false;
    }
    return true;
}

bool read_file(const char* path, Bytes& bytes) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return true;
}

// A PNG as RGBA; channels gives what the file itself holds.
bool load_png(const char* path, Picture& p, int& channels) {
    int w, h;
    unsigned char* data = stbi_load(path, &w, &h, &channels, 4);
    if (!data) return false;
    p.width = w;
    p.height = h;
    p.rgba.assign(data, data + 4 * static_cast<size_t>(w) * h);
    stbi_image_free(data);
    return true;
}

// The picture's top-left corner, w x h (0: whole).
void crop(Picture& p, long w, long h) {
    if (w <= 0 || w > p.width) w = p.width;
    if (h <= 0 || h > p.height) h = p.height;
    Picture c;
    c.width = w;
    c.height = h;
    for (long y = 0; y < h; y++)
        c.rgba.insert(c.rgba.end(), p.rgba.begin() + 4 * y * p.width, p.rgba.begin() + 4 * (y * p.width + w));
    p = c;
}

bool valid_depth(long bpp) {
    return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// The table's entries as red, green, blue and alpha; false when its file lacks them.
bool read_palette(Layout& l) {
    Bytes file;
    if (!read_file(l.palette_file, file)) return false;
    const long count = l.palette_count ? l.palette_count : 1L << l.bpp;
    if (l.palette_offset + count * entry_bytes(l.palette_format) > static_cast<long>(file.size())) return false;
    l.palette = palette_colours(&file[static_cast<size_t>(l.palette_offset)], count, l.palette_format, l.big_endian);
    return true;
}

// Whether the PNG of the layout has alpha: a table with a transparent entry.
bool wants_alpha(const Layout& l) {
    if (l.palette.empty()) return l.alpha;
    for (size_t i = 3; i < l.palette.size(); i += 4)
        if (l.palette[i] != 255) return true;
    return false;
}

int dump(int argc, char** argv) {
    Arguments a;
    if (argc < 4 || !parse(argc, argv, 4, a)) return usage("usage: rawmodel dump PICTURE.png RAW LAYOUT");
    Picture p;
    int channels;
    if (!load_png(argv[2], p, channels)) return usage("can't read the picture");
    crop(p, a.crop_w, a.crop_h);
    Layout& l = a.layout;
    l.width = p.width;
    l.height = p.height;
    if (!valid_depth(l.bpp) && !l.planes) return usage("--bpp must be 1, 2, 4, 8, 24 or 32");
    Bytes raw(static_cast<size_t>(l.offset + picture_span(l) * (a.count - 1) + picture_need(l)));
    for (size_t i = 0; i < raw.size(); i++) raw[i] = filler(i);
    for (long k = 0; k < a.count; k++) write_picture(raw, p, l, k);
    FILE* f = fopen(argv[3], "wb");
    if (!f || fwrite(raw.data(), 1, raw.size(), f) != raw.size() || fclose(f) != 0)
        return usage("can't write the raw file");
    printf("%ld %ld\n", l.width, l.height);
    return 0;
}

// A 16-bit grey picture compared at 16 bits with picture k of the raw bytes.
int check_grey16(const char* path, const Layout& l, const Bytes& raw, long k) {
    int w, h, channels;
    stbi_us* data = stbi_load_16(path, &w, &h, &channels, 1);
    if (!data || channels != 1 || !stbi_is_16_bit(path) || w != l.width || h != l.height) {
        printf("%s: not a %ld x %ld 16-bit grey PNG\n", path, l.width, l.height);
        if (data) stbi_image_free(data);
        return 1;
    }
    long wrong = 0;
    for (long y = 0; y < l.height; y++)
        for (long x = 0; x < l.width; x++) {
            const int want = read_pixel(raw, l, k, x, y).r, got = data[y * l.width + x];
            if (got != want && wrong++ == 0) printf("%s: pixel (%ld, %ld) is %d, expected %d\n", path, x, y, got, want);
        }
    stbi_image_free(data);
    if (wrong) printf("%s: %ld pixels differ\n", path, wrong);
    else printf("%s: equal\n", path);
    return wrong ? 1 : 0;
}

// Compares one written picture with picture k of the layout.
int check_picture(const char* path, const Arguments& a, const Bytes& raw, const Picture& original, long k) {
    const Layout& l = a.layout;
    if (grey16(l) && a.raw) return check_grey16(path, l, raw, k);
    Picture out;
    int channels;
    if (!load_png(path, out, channels)) {
        printf("%s: can't read it as a PNG picture\n", path);
        return 1;
    }
    const int wanted_alpha = wants_alpha(l) ? 1 : 0, has_alpha = channels == 2 || channels == 4 ? 1 : 0;
    if (out.width != l.width || out.height != l.height || has_alpha != wanted_alpha || (a.rgb && channels < 3)) {
        printf("%s: %ld x %ld with %d channels, expected %ld x %ld%s%s\n", path, out.width, out.height, channels,
               l.width, l.height, a.rgb ? " RGB" : "", wanted_alpha ? " with alpha" : "");
        return 1;
    }
    long wrong = 0;
    for (long y = 0; y < l.height; y++) {
        for (long x = 0; x < l.width; x++) {
            const Pixel want = a.raw ? read_pixel(raw, l, k, x, y) : dumped_pixel(original, l, k, x, y);
            const Pixel got = out.at(x, y);
            if (got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a) continue;
            if (wrong++ == 0)
                printf("%s: pixel (%ld, %ld) is %d %d %d %d, expected %d %d %d %d\n", path, x, y, got.r, got.g, got.b,
                       got.a, want.r, want.g, want.b, want.a);
        }
    }
    if (wrong) {
        printf("%s: %ld pixels differ\n", path, wrong);
        return 1;
    }
    printf("%s: equal\n", path);
    return 0;
}

int check(int argc, char** argv) {
    int first = 2;
    while (first < argc && argv[first][0] != '-') first++;
    Arguments a;
    if (first == 2 || !parse(argc, argv, first, a) || (!a.raw == !a.original))
        return usage("usage: rawmodel check OUT.png... (--raw RAW | --original PICTURE.png) LAYOUT");
    Layout& l = a.layout;
    Bytes raw;
    Picture original;
    if (a.raw && !read_file(a.raw, raw)) return usage("can't read the raw file");
    if (a.original) {
        int channels;
        if (!load_png(a.original, original, channels)) return usage("can't read the original picture");
        crop(original, a.crop_w, a.crop_h);
        l.width = original.width;
        l.height = original.height;
    }
    if ((!valid_depth(l.bpp) && !l.planes) || l.width <= 0 || l.height <= 0)
        return usage("a layout needs --width, --height, --bpp");
    if (l.palette_file && !read_palette(l)) return usage("can't read the palette's table");
    int status = 0;
    for (int i = 2; i < first; i++) status |= check_picture(argv[i], a, raw, original, a.frame + (i - 2));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !strcmp(argv[1], "dump")) return dump(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "check")) return check(argc, argv);
    return usage("usage: rawmodel dump|check ...");
}
