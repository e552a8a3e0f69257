// SPDX-License-Identifier: MIT
// Compares PNG encoders on real pictures: bytes written and encoding time
// (the best of three), one tab-separated line per picture and encoder.
//   bench/png-study/candidates.sh    (builds this and prints the table)
// Pictures: each PNG named on the command line, as RGB, as grey (luma) and
// as 1-bit grey (threshold at the middle), plus each tiled to 4096 x 4096.
// With DUMP_DIR set, each is also written there as NAME-WxH-BPP.raw, one byte
// a sample (1-bit grey as 0 and 255), for the encoders measured elsewhere.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

// stb_image_write with a compressor chosen at run time.
static unsigned char* chosen_compress(unsigned char* data, int len, int* out_len, int quality);
// Has to come before the implementation is included: stb_image_write then calls this function in
// place of its own compressor, and releases the block it returns with free().
#define STBIW_ZLIB_COMPRESS chosen_compress
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// Set by measure before each encoder runs. The stb hook has no parameter for them, so they are
// globals; g_deflate matters to chosen_compress alone, g_level to every encoder.
bool g_deflate = false;
int g_level = 6;

// Returns a malloc block that the caller frees, holding a whole zlib stream as PNG's IDAT needs.
// The last argument, stb's own quality, is ignored in favour of g_level.
static unsigned char* chosen_compress(unsigned char* data, int len, int* out_len, int) {
    if (g_deflate) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(g_level);
        // The worst-case size, so that the compressor can't run out of room, which it would report
        // as length 0.
        size_t bound = libdeflate_zlib_compress_bound(c, len);
        unsigned char* out = static_cast<unsigned char*>(malloc(bound));
        *out_len = static_cast<int>(libdeflate_zlib_compress(c, data, len, out, bound));
        libdeflate_free_compressor(c);
        return out;
    }
    uLongf bound = compressBound(len);
    unsigned char* out = static_cast<unsigned char*>(malloc(bound));
    // bound goes in as the room in out and comes back as the bytes written.
    compress2(out, &bound, data, len, g_level);
    *out_len = static_cast<int>(bound);
    return out;
}

namespace {

struct Picture {
    std::string name;
    int width, height, channels, bits;  // bits < 8: grey packed most significant first
    std::vector<unsigned char> rows;    // top row first
    // Rows are padded to whole bytes: 13 pixels of 1-bit grey take (13 + 7) / 8 = 2 bytes, 13 of
    // 8-bit RGB take 39.
    size_t row_bytes() const { return (static_cast<size_t>(width) * channels * bits + 7) / 8; }
};


// libpng calls this for each piece of output; the pointer given to png_set_write_fn is the vector
// it grows.
void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

size_t encode_libpng(const Picture& p) {
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng prints its message and jumps back here, so an encoding
    // error ends the run instead of giving a false size.
    if (setjmp(png_jmpbuf(png))) abort();
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_compression_level(png, g_level);
    const int type = p.channels == 3 ? PNG_COLOR_TYPE_RGB : p.channels == 4 ? PNG_COLOR_TYPE_RGBA
                     : p.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png, info, p.width, p.height, p.bits, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < p.height; y++) png_write_row(png, p.rows.data() + y * p.row_bytes());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

// SPNG_FMT_PNG says the rows already have the header's depth and colour type, so packed 1-bit rows
// go in as they are.
size_t encode_spng(const Picture& p) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, g_level);
    spng_ihdr ihdr = {};
    ihdr.width = p.width;
    ihdr.height = p.height;
    ihdr.bit_depth = static_cast<uint8_t>(p.bits);
    ihdr.color_type = p.channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR : p.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                      : p.channels == 2 ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA : SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx, &ihdr);
    if (spng_encode_image(ctx, p.rows.data(), p.rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) abort();
    size_t len = 0;
    int err = 0;
    // The buffer passes to the caller here, so it must be freed apart from the context.
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    free(buf);
    spng_ctx_free(ctx);
    return len;
}

size_t encode_stb(const Picture& p) {
    // stb writes 8-bit samples only; the 0 makes measure print no line for this picture.
    if (p.bits != 8) return 0;
    int len = 0;
    unsigned char* out = stbi_write_png_to_mem(p.rows.data(), static_cast<int>(p.row_bytes()), p.width, p.height,
                                               p.channels, &len);
    free(out);
    return static_cast<size_t>(len);
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Reads 3 bytes a pixel, so rgb must be 8-bit RGB. The name is kept; only the depth tells the
// results apart.
Picture grey_of(const Picture& rgb, int bits) {
    Picture g{rgb.name, rgb.width, rgb.height, 1, bits, {}};
    // Zeroed because the samples below are ORed into their bytes.
    g.rows.assign(g.row_bytes() * g.height, 0);
    const int levels = (1 << bits) - 1;
    for (int y = 0; y < rgb.height; y++)
        for (int x = 0; x < rgb.width; x++) {
            const unsigned char* s = &rgb.rows[(static_cast<size_t>(y) * rgb.width + x) * 3];
            const int luma = (299 * s[0] + 587 * s[1] + 114 * s[2]) / 1000;
            // Rounds to the nearest level: at 1 bit, luma 127 gives 254 / 255 = 0 and 128 gives 1;
            // at 8 bits luma is unchanged.
            const int v = (luma * levels + 127) / 255;
            const size_t bit = static_cast<size_t>(x) * bits;
            // At 1 bit, x = 10 lands in byte 1, shifted left by 8 - 1 - 2 = 5. bits must divide 8,
            // or a sample would straddle two bytes.
            g.rows[y * g.row_bytes() + bit / 8] |= static_cast<unsigned char>(v << (8 - bits - bit % 8));
        }
    return g;
}

// Repeats p from the top left corner, cropping it where it is larger than size; with a width of
// 1000, column 2500 copies column 500. p must be 8-bit RGB, as 3 bytes a pixel are copied.
Picture tiled(const Picture& p, int size) {
    Picture t{p.name + "@" + std::to_string(size), size, size, p.channels, 8, {}};
    t.rows.resize(t.row_bytes() * size);
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++)
            memcpy(&t.rows[(static_cast<size_t>(y) * size + x) * 3],
                   &p.rows[(static_cast<size_t>(y % p.height) * p.width + x % p.width) * 3], 3);
    return t;
}

void dump(const Picture& p, const char* dir) {
    if (!dir) return;
    const std::string path = std::string(dir) + "/" + p.name + "-" + std::to_string(p.width) + "x" +
                             std::to_string(p.height) + "-" + std::to_string(p.channels * p.bits) + ".raw";
    FILE* f = fopen(path.c_str(), "wb");
    if (p.bits == 8) {
        fwrite(p.rows.data(), 1, p.rows.size(), f);
    } else {
        std::vector<unsigned char> row(p.width);
        for (int y = 0; y < p.height; y++) {
            // Undoes grey_of's 1-bit packing: x = 10 reads bit 5 of byte 1. Other depths below 8
            // would come out wrong.
            for (int x = 0; x < p.width; x++) row[x] = (p.rows[y * p.row_bytes() + x / 8] >> (7 - x % 8) & 1) * 255;
            fwrite(row.data(), 1, row.size(), f);
        }
    }
    fclose(f);
}

void measure(const Picture& p) {
    struct Candidate { const char* name; bool deflate; int level; size_t (*encode)(const Picture&); };
    const Candidate candidates[] = {
        {"libpng+zlib-6", false, 6, encode_libpng},       {"libpng+zlib-9", false, 9, encode_libpng},
        {"libspng+zlib-6", false, 6, encode_spng},        {"stb+zlib-6", false, 6, encode_stb},
        {"stb+libdeflate-6", true, 6, encode_stb},        {"stb+libdeflate-9", true, 9, encode_stb},
    };
    for (const Candidate& c : candidates) {
        // Both must be set before encode is called, since the encoders read them as globals.
        g_deflate = c.deflate;
        g_level = c.level;
        double best = 1e9;
        size_t bytes = 0;
        for (int run = 0; run < 3; run++) {
            const double t0 = now();
            bytes = c.encode(p);
            // The time includes each encoder's setup, allocation and freeing; the fastest run is
            // the one least disturbed by other work.
            best = std::min(best, now() - t0);
        }
        if (bytes)
            printf("%s\t%dx%d\t%d\t%s\t%zu\t%.4f\n", p.name.c_str(), p.width, p.height, p.channels * p.bits, c.name,
                   bytes, best);
    }
    // Keeps the finished lines if a later picture aborts, which would not flush them.
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dump_dir = getenv("DUMP_DIR");
    for (int i = 1; i < argc; i++) {
        int w, h, n;
        // Asks for 3 channels whatever the file has, so alpha is dropped; n, the file's own count,
        // goes unused.
        unsigned char* px = stbi_load(argv[i], &w, &h, &n, 3);
        if (!px) continue;
        std::string name = argv[i];
        const size_t cut = name.find("-theme");
        // Takes what stands between the last slash before "-theme" and it:
        // "shots/dark-theme/1.png" gives "dark". Without "-theme" the file name is kept whole, and
        // without a slash npos + 1 wraps to 0, so the name starts at the first character.
        name = name.substr(name.rfind('/', cut) + 1, cut - name.rfind('/', cut) - 1);
        Picture rgb{name, w, h, 3, 8, std::vector<unsigned char>(px, px + static_cast<size_t>(w) * h * 3)};
        stbi_image_free(px);
        // Tiling comes before the grey conversion because both tiled and grey_of need RGB input.
        // Each file thus gives six pictures.
        for (const Picture& p : {rgb, tiled(rgb, 4096)}) {
            for (const Picture& q : {p, grey_of(p, 8), grey_of(p, 1)}) {
                dump(q, dump_dir);
                measure(q);
            }
        }
    }
}
