// SPDX-License-Identifier: MIT
// pngsame: whether two PNG files hold the same picture, sample for sample.
//
//   pngsame A.png B.png
//
// Both are read as 16-bit RGBA (8-bit samples v as v * 257, grey as equal
// red, green and blue, no alpha as opaque), so that a grey PNG equals the RGB
// one of the same pixels and a 16-bit grey PNG is compared in full. Prints
// "equal", or the size or first sample that differs and how many do.
// Exit status: 0 equal, 1 different, 2 a file can't be read.

#include <stdio.h>

// stb_image is included as a system header, so its own warnings stay quiet.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace {

struct Picture {
    int width = 0, height = 0;
    stbi_us* samples = nullptr;
    ~Picture() { stbi_image_free(samples); }
};

bool load(const char* path, Picture& p) {
    int channels;
    p.samples = stbi_load_16(path, &p.width, &p.height, &channels, 4);
    if (!p.samples) fprintf(stderr, "pngsame: can't read %s: %s\n", path, stbi_failure_reason());
    return p.samples != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pngsame A.png B.png\n");
        return 2;
    }
    Picture a, b;
    if (!load(argv[1], a) || !load(argv[2], b)) return 2;
    if (a.width != b.width || a.height != b.height) {
        printf("sizes differ: %d x %d and %d x %d\n", a.width, a.height, b.width, b.height);
        return 1;
    }
    static const char* const kSample = "RGBA";
    const long total = 4L * a.width * a.height;
    long differing = 0, first = -1;
    for (long i = 0; i < total; i++) {
        if (a.samples[i] == b.samples[i]) continue;
        if (first < 0) first = i;
        differing++;
    }
    if (first < 0) {
        printf("equal\n");
        return 0;
    }
    const long pixel = first / 4;
    printf("%ld samples differ; the first: %c at %ld, %ld: %u and %u\n", differing, kSample[first % 4],
           pixel % a.width, pixel / a.width, a.samples[first], b.samples[first]);
    return 1;
}
