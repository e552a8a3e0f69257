// SPDX-License-Identifier: MIT
// Holds a decoded picture in memory until it is killed, so that a core dump
// of it holds the picture's pixels: prints the pixels' address, the width,
// the height and the channels, then waits.
//
//   picture_holder PICTURE CHANNELS

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: picture_holder PICTURE CHANNELS\n");
        return 2;
    }
    const int channels = atoi(argv[2]);
    int width, height, found;
    unsigned char* pixels = stbi_load(argv[1], &width, &height, &found, channels);
    if (!pixels) {
        fprintf(stderr, "picture_holder: can't read %s: %s\n", argv[1], stbi_failure_reason());
        return 2;
    }
    printf("%llu %d %d %d\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pixels)), width, height,
           channels);
    fflush(stdout);
    // Where only a process's ancestors may trace it (Yama), gcore, a sibling, may too.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    for (;;) pause();
}
