// rawdump: writes a PNG picture as raw pixel bytes in one of raw2png's natural
// layouts, so the finder's tests and benchmark build dumps from real pictures.
//
//   rawdump PICTURE.png BPP MAXWIDTH OUT.raw
//
// BPP 32: red, green, blue, alpha; 24: red, green, blue; 8: grey; 4, 2, 1:
// grey levels packed least significant bits first, continuing across rows.
// The picture is cut to at most MAXWIDTH columns. Prints "WIDTH HEIGHT BYTES".

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace {

int fail(const std::string& why) {
    fprintf(stderr, "rawdump: %s\n", why.c_str());
    return 2;
}

// Grey levels of bpp bits, packed from the least significant bits up.
std::vector<unsigned char> pack(const unsigned char* grey, size_t count, int bpp) {
    std::vector<unsigned char> out((count * bpp + 7) / 8, 0);
    for (size_t i = 0; i < count; i++) {
        const size_t bit = i * bpp;
        out[bit / 8] |= static_cast<unsigned char>((grey[i] >> (8 - bpp)) << (bit % 8));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: rawdump PICTURE.png BPP MAXWIDTH OUT.raw");
    const int bpp = atoi(argv[2]), max_width = atoi(argv[3]);
    const int channels = bpp == 32 ? 4 : bpp == 24 ? 3 : 1;
    if ((bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) || max_width < 1)
        return fail("BPP must be 1, 2, 4, 8, 24 or 32 and MAXWIDTH positive");
    int width, height, found;
    unsigned char* pixels = stbi_load(argv[1], &width, &height, &found, channels);
    if (!pixels) return fail(std::string("can't read ") + argv[1] + ": " + stbi_failure_reason());
    const int cut = width < max_width ? width : max_width;
    std::vector<unsigned char> rows;
    for (int y = 0; y < height; y++) {
        const unsigned char* row = pixels + static_cast<size_t>(y) * width * channels;
        rows.insert(rows.end(), row, row + static_cast<size_t>(cut) * channels);
    }
    stbi_image_free(pixels);
    if (bpp < 8) rows = pack(rows.data(), rows.size(), bpp);
    FILE* out = fopen(argv[4], "wb");
    if (!out || fwrite(rows.data(), 1, rows.size(), out) != rows.size() || fclose(out) != 0)
        return fail(std::string("can't write ") + argv[4]);
    printf("%d %d %zu\n", cut, height, rows.size());
    return 0;
}
