// SPDX-License-Identifier: MIT
// rawdump: writes a picture (PNG, JPEG, BMP, GIF, TGA, PNM) as raw pixel bytes
// in one of raw2png's layouts, so the finder's tests and benchmark build dumps
// from real pictures.
//
//   rawdump PICTURE BPP MAXWIDTH OUT.raw [--max-rows H] [--msb-first]
//           [--stride BYTES | --align N] [--frames K] [--rgb565 | --rgb555 | --grey16]
//           [--big-endian]
//
// BPP 32: red, green, blue, alpha; 24: red, green, blue; 16: --rgb565 (the
// default), --rgb555 or --grey16 words, little-endian unless --big-endian; 8:
// grey; 4, 2, 1: grey levels packed least significant bits first (most with
// --msb-first), continuing across rows unless rows are padded. The picture is
// cut to at most MAXWIDTH columns and H rows. --stride pads each row to BYTES,
// --align to a multiple of N bytes (each padded row then starts on a byte; the
// padding is zero). --frames writes the picture K times in a row.
// Prints "WIDTH HEIGHT BYTES STRIDE", STRIDE 0 for rows that are not padded.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

int fail(const std::string& why) {
    fprintf(stderr, "rawdump: %s\n", why.c_str());
    return 2;
}

struct Options {
    int max_rows = 1 << 30, stride = 0, align = 0, frames = 1;
    bool msb_first = false, big_endian = false;
    std::string format16 = "rgb565";
};

// Grey levels of bpp bits packed into out from bit `bit` on, from the least
// (or most) significant bits of each byte.
void pack(const unsigned char* grey, size_t count, int bpp, bool msb_first, std::vector<unsigned char>& out,
          size_t bit) {
    for (size_t i = 0; i < count; i++, bit += bpp) {
        const unsigned value = grey[i] >> (8 - bpp);
        const unsigned shift = msb_first ? 8 - bpp - bit % 8 : bit % 8;
        out[bit / 8] |= static_cast<unsigned char>(value << shift);
    }
}

// One 16-bit word of a pixel's red, green and blue.
unsigned word16(const unsigned char* rgb, const std::string& format) {
    if (format == "grey16") {
        const unsigned grey = (rgb[0] * 299u + rgb[1] * 587u + rgb[2] * 114u) / 1000u;
        return grey * 257u;
    }
    if (format == "rgb555") return (rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | rgb[2] >> 3;
    return (rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | rgb[2] >> 3;
}

// The bytes of one row of width pixels at bpp.
std::vector<unsigned char> row_bytes(const unsigned char* pixels, int width, int bpp, const Options& o) {
    if (bpp >= 24) return std::vector<unsigned char>(pixels, pixels + static_cast<size_t>(width) * bpp / 8);
    std::vector<unsigned char> out(static_cast<size_t>(width) * 2);
    for (int x = 0; x < width; x++) {
        const unsigned w = word16(pixels + 3 * x, o.format16);
        out[2 * x + (o.big_endian ? 1 : 0)] = static_cast<unsigned char>(w & 255);
        out[2 * x + (o.big_endian ? 0 : 1)] = static_cast<unsigned char>(w >> 8);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return fail("usage: rawdump PICTURE BPP MAXWIDTH OUT.raw [options]");
    const int bpp = atoi(argv[2]), max_width = atoi(argv[3]);
    Options o;
    for (int i = 5; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--msb-first") o.msb_first = true;
        else if (a == "--big-endian") o.big_endian = true;
        else if (a == "--rgb565" || a == "--rgb555" || a == "--grey16") o.format16 = a.substr(2);
        else if (a == "--max-rows" && has_value) o.max_rows = atoi(argv[++i]);
        else if (a == "--stride" && has_value) o.stride = atoi(argv[++i]);
        else if (a == "--align" && has_value) o.align = atoi(argv[++i]);
        else if (a == "--frames" && has_value) o.frames = atoi(argv[++i]);
        else return fail("unknown option " + a);
    }
    const int channels = bpp == 32 ? 4 : bpp == 24 || bpp == 16 ? 3 : 1;
    if ((bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) || max_width < 1 ||
        o.max_rows < 1 || o.frames < 1)
        return fail("BPP must be 1, 2, 4, 8, 16, 24 or 32, MAXWIDTH, H and K positive");
    int width, height, found;
    unsigned char* pixels = stbi_load(argv[1], &width, &height, &found, channels);
    if (!pixels) return fail(std::string("can't read ") + argv[1] + ": " + stbi_failure_reason());
    const int cut = width < max_width ? width : max_width;
    const int rows = height < o.max_rows ? height : o.max_rows;
    const size_t used = (static_cast<size_t>(cut) * bpp + 7) / 8;
    size_t stride = static_cast<size_t>(o.stride);
    if (o.align > 0) stride = (used + o.align - 1) / o.align * o.align;
    if (stride && stride < used) return fail("the stride is shorter than a row");
    std::vector<unsigned char> picture;
    if (bpp < 8 && !stride) {
        // Packed rows run on across bytes.
        std::vector<unsigned char> grey;
        for (int y = 0; y < rows; y++) grey.insert(grey.end(), pixels + static_cast<size_t>(y) * width,
                                                   pixels + static_cast<size_t>(y) * width + cut);
        picture.assign((grey.size() * bpp + 7) / 8, 0);
        pack(grey.data(), grey.size(), bpp, o.msb_first, picture, 0);
    } else {
        for (int y = 0; y < rows; y++) {
            const unsigned char* row = pixels + static_cast<size_t>(y) * width * channels;
            std::vector<unsigned char> bytes;
            if (bpp < 8) {
                bytes.assign(used, 0);
                pack(row, static_cast<size_t>(cut), bpp, o.msb_first, bytes, 0);
            } else if (bpp == 8) {
                bytes.assign(row, row + cut);
            } else {
                bytes = row_bytes(row, cut, bpp, o);
            }
            if (stride) bytes.resize(stride, 0);
            picture.insert(picture.end(), bytes.begin(), bytes.end());
        }
    }
    stbi_image_free(pixels);
    FILE* out = fopen(argv[4], "wb");
    bool written = out != nullptr;
    for (int k = 0; written && k < o.frames; k++)
        written = fwrite(picture.data(), 1, picture.size(), out) == picture.size();
    if (!out || !written || fclose(out) != 0) return fail(std::string("can't write ") + argv[4]);
    printf("%d %d %zu %zu\n", cut, rows, picture.size() * o.frames, stride);
    return 0;
}
