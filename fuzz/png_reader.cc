// SPDX-License-Identifier: MIT
#include "png_reader.h"

#include <png.h>
#include <string.h>

namespace {

// Decodes a PNG held in memory with libpng into four 16-bit samples a pixel. read_png hands libpng
// a Source as its io pointer; read_bytes advances through the bytes with it, and on_error finds
// there the string for the reason. An error leaves libpng by a long jump to the latest setjmp in
// read_png, which frees what exists by then and returns false.
struct Source {
    const std::string* bytes;
    size_t at;
    std::string* why;
};

void read_bytes(png_structp png, png_bytep data, png_size_t n) {
    Source* s = static_cast<Source*>(png_get_io_ptr(png));
    // The position never passes the size, so this subtraction can't wrap, as adding n to the
    // position could. png_error doesn't return, so the copy runs only when all n bytes are there.
    if (n > s->bytes->size() - s->at) png_error(png, "the PNG ends early");
    memcpy(data, s->bytes->data() + s->at, n);
    s->at += n;
}

void on_error(png_structp png, png_const_charp message) {
    *static_cast<Source*>(png_get_io_ptr(png))->why = message;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

bool read_png(const std::string& bytes, DecodedPng& out, std::string& why) {
    Source source{&bytes, 0, &why};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        why = "libpng has no memory";
        return false;
    }
    // Only memory that outlives a jump back here is touched below: out,
    // source and libpng's own.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Sets the io pointer that on_error reads too, so it comes before the first read that can
    // fail.
    png_set_read_fn(png, &source, read_bytes);
    png_set_error_fn(png, &source, on_error, on_warning);
    png_read_info(png, info);
    // Taken before the expansion, so a 4-bit palette stays type 3 at 4 bits here, while the depth
    // read after the update is 8.
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.colour_type = png_get_color_type(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info), depth = png_get_bit_depth(png, info);
    const size_t row = png_get_rowbytes(png, info);
    out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    std::vector<png_byte>* rows = new std::vector<png_byte>(row * out.height);
    std::vector<png_bytep>* pointers = new std::vector<png_bytep>(out.height);
    for (uint32_t y = 0; y < out.height; y++) (*pointers)[y] = rows->data() + y * row;
    // Freed on the way out either way.
    struct Owned {
        std::vector<png_byte>* rows;
        std::vector<png_bytep>* pointers;
    } owned{rows, pointers};
    // Replaces the earlier jump target: from here an error must free the two vectors as well.
    if (setjmp(png_jmpbuf(png))) {
        delete owned.rows;
        delete owned.pointers;
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_read_image(png, pointers->data());
    // Reads on to the closing chunk, so a PNG cut off after its pixels still fails.
    png_read_end(png, nullptr);
    const uint16_t top = depth == 16 ? 65535 : 255;
    for (uint32_t y = 0; y < out.height; y++)
        for (uint32_t x = 0; x < out.width; x++) {
            uint16_t s[4];
            for (int c = 0; c < channels; c++) {
                const png_byte* p = (*rows).data() + y * row + (static_cast<size_t>(x) * channels + c) * (depth / 8);
                s[c] = depth == 16 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0];
            }
            uint16_t* o = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
            const bool colour = channels >= 3;
            o[0] = s[0], o[1] = colour ? s[1] : s[0], o[2] = colour ? s[2] : s[0];
            // With two channels the second is alpha, not green.
            o[3] = channels == 2 ? s[1] : channels == 4 ? s[3] : top;
        }
    delete owned.rows;
    delete owned.pointers;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}
