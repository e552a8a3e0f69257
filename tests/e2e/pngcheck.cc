// pngcheck: compares a PNG picture, pixel for pixel, with the raw file it was
// decoded from.
//
//   pngcheck PICTURE.png RAW --width W --height H --bpp B [--flipx] [--flipy] [--offset N]
//
// The raw file holds the picture's rows top first (bottom first with --flipy),
// each left to right (right to left with --flipx). At 1, 2 and 4 bits per
// pixel the pixels run on as one string of bits, lowest bits first, and grey
// levels are scaled to 0..255; 8 bits are grey, 24 bits red, green, blue, and
// 32 bits the same plus a byte that is skipped. Bytes past the end of the file
// read as 0. Exit status: 0 equal, 1 different, 2 bad arguments.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// stb_image is included as a system header, so its own warnings stay quiet.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace {

struct Layout {
    int width = 0, height = 0, bpp = 0;
    bool flipx = false, flipy = false;
    long offset = 0;
};

struct Rgb {
    unsigned char r, g, b;
};

int usage(const char* why) {
    fprintf(stderr, "pngcheck: %s\n", why);
    return 2;
}

bool parse(int argc, char** argv, Layout& l) {
    for (int i = 3; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--flipx") l.flipx = true;
        else if (a == "--flipy") l.flipy = true;
        else if (a == "--width" && has_value) l.width = atoi(argv[++i]);
        else if (a == "--height" && has_value) l.height = atoi(argv[++i]);
        else if (a == "--bpp" && has_value) l.bpp = atoi(argv[++i]);
        else if (a == "--offset" && has_value) l.offset = atol(argv[++i]);
        else return false;
    }
    return l.width > 0 && l.height > 0 && l.offset >= 0;
}

std::vector<unsigned char> read_file(const char* path, bool& ok) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen(path, "rb");
    ok = f != nullptr;
    if (!f) return bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
    fclose(f);
    return bytes;
}

// The colour of the k-th pixel of the raw stream.
Rgb stream_pixel(const std::vector<unsigned char>& raw, const Layout& l, long k) {
    auto byte = [&](long i) -> unsigned char {
        const long at = l.offset + i;
        return at < static_cast<long>(raw.size()) ? raw[static_cast<size_t>(at)] : 0;
    };
    if (l.bpp == 24) return {byte(3 * k), byte(3 * k + 1), byte(3 * k + 2)};
    if (l.bpp == 32) return {byte(4 * k), byte(4 * k + 1), byte(4 * k + 2)};
    if (l.bpp == 8) return {byte(k), byte(k), byte(k)};
    const int per_byte = 8 / l.bpp, max = (1 << l.bpp) - 1;
    const int slot = static_cast<int>(k % per_byte);
    const int level = (byte(k / per_byte) >> (slot * l.bpp)) & max;
    const unsigned char v = static_cast<unsigned char>(level * 255 / max);
    return {v, v, v};
}

}  // namespace

int main(int argc, char** argv) {
    Layout l;
    if (argc < 3 || !parse(argc, argv, l))
        return usage("usage: pngcheck PICTURE.png RAW --width W --height H --bpp B [--flipx] [--flipy] [--offset N]");
    if (l.bpp != 1 && l.bpp != 2 && l.bpp != 4 && l.bpp != 8 && l.bpp != 24 && l.bpp != 32)
        return usage("--bpp must be 1, 2, 4, 8, 24 or 32");
    // Packed rows only line up with whole bytes in these layouts.
    if (l.bpp < 8 && (l.flipx || (!l.flipy && l.width % (8 / l.bpp) != 0)))
        return usage("no simple layout for packed pixels with these flips and width");

    bool ok;
    const std::vector<unsigned char> raw = read_file(argv[2], ok);
    if (!ok) return usage("can't read the raw file");
    int w, h, channels;
    unsigned char* png = stbi_load(argv[1], &w, &h, &channels, 0);
    if (!png) return usage("can't read the PNG picture");
    int status = 0;
    if (w != l.width || h != l.height || channels != 3) {
        printf("%s: %d x %d with %d channels, expected %d x %d RGB\n", argv[1], w, h, channels, l.width,
               l.height);
        status = 1;
    }
    for (long k = 0; status == 0 && k < static_cast<long>(w) * h; k++) {
        const long row = k / w, column = k % w;
        const long x = l.flipx ? w - 1 - column : column;
        const long y = l.flipy ? h - 1 - row : row;
        const unsigned char* got = png + 3 * (y * w + x);
        const Rgb want = stream_pixel(raw, l, k);
        if (got[0] != want.r || got[1] != want.g || got[2] != want.b) {
            printf("%s: pixel (%ld, %ld) is %d %d %d, expected %d %d %d\n", argv[1], x, y, got[0], got[1],
                   got[2], want.r, want.g, want.b);
            status = 1;
        }
    }
    stbi_image_free(png);
    if (status == 0) printf("%s: equal\n", argv[1]);
    return status;
}
