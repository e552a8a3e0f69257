// SPDX-License-Identifier: MIT
// Which ways of deflating win on which pictures: each raw RGB picture named
// on the command line cut into segments as raw2png cuts it, each segment
// deflated every way of the default level (primed with the segment above in
// the same way), and per segment the ways the default tries, the bytes and
// time of each, the smallest, and the time the choice of ways took. One tab-separated line per segment and way.
//   [PNG_WAYS_LEVEL=fast|best] png-ways WIDTH HEIGHT PICTURE.raw...

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "png_encoder.h"

// Bytes of the first quarter of a segment's rows deflated alone as candidate.
static size_t probe(const png::Lines& lines, int candidate) {
    png::Lines first = lines;
    first.rows = std::max<size_t>(1, lines.rows / 4);
    first.above = nullptr;
    png::Deflated d;
    std::string why;
    png::deflate_segment(first, candidate, nullptr, candidate, true, 24, d, why);
    return d.bytes.size();
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: png-ways WIDTH HEIGHT PICTURE.raw...\n");
        return 2;
    }
    const size_t width = strtoul(argv[1], nullptr, 10), height = strtoul(argv[2], nullptr, 10);
    // PNG_WAYS_LEVEL=fast or best: the ways that level tries.
    const char* level_name = getenv("PNG_WAYS_LEVEL");
    const std::string named = level_name ? level_name : "";
    const png::Level level = named == "fast" ? png::Level::kFast : named == "best" ? png::Level::kBest : png::Level::kDefault;
    const png::Form form = png::colour_form(false);
    const size_t line = png::row_size(width, form) + 1;
    const uint64_t rows = png::segment_rows(line, height);
    const size_t segments = png::segment_count(rows, height);
    printf("picture\tsegment\tway\ttried\tbytes\tms\twinner\tsample_ms\tprobe\n");
    for (int a = 3; a < argc; a++) {
        FILE* f = fopen(argv[a], "rb");
        if (!f) return 1;
        std::vector<unsigned char> rgb(width * height * 3), lines(line * height, 0);
        // A file of several pictures, one after another: each in turn.
        for (int k = 0; fread(rgb.data(), 1, rgb.size(), f) == rgb.size(); k++) {
        const std::string name = std::string(argv[a]) + "#" + std::to_string(k);
        for (size_t y = 0; y < height; y++)
            for (size_t x = 0; x < width * 3; x++) lines[y * line + 1 + x] = rgb[(y * width) * 3 + x];
        std::vector<png::Lines> views(segments);
        for (size_t s = 0; s < segments; s++) {
            views[s].data = lines.data() + s * rows * line;
            views[s].line = line;
            views[s].rows = s + 1 == segments ? height - s * rows : rows;
            views[s].above = s ? views[s].data - line + 1 : nullptr;
        }
        png::DeflateState state;
        for (size_t s = 0; s < segments; s++) {
            png::Lines alone = views[s];
            alone.above = nullptr;
            const auto w0 = std::chrono::steady_clock::now();
            const unsigned ways = png::ways_to_try(alone, 24, line * height, &state, level);
            const double sample_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
            size_t sizes[png::kCandidates] = {};
            double ms[png::kCandidates] = {};
            int best = -1;
            for (int c = 0; c < png::kCandidates; c++) {
                png::Deflated d;
                std::string why;
                const auto t0 = std::chrono::steady_clock::now();
                png::deflate_segment(views[s], c, s ? &views[s - 1] : nullptr, c, s + 1 == segments, 24, d, why, &state);
                ms[c] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                sizes[c] = d.bytes.size();
                if ((ways & (1u << c)) && (best < 0 || sizes[c] < sizes[best])) best = c;
            }
            for (int c = 0; c < png::kCandidates; c++)
                printf("%s\t%zu\t%d\t%d\t%zu\t%.2f\t%d\t%.2f\t%zu\n", name.c_str(), s, c, (ways >> c) & 1, sizes[c], ms[c],
                       best, sample_ms, probe(views[s], c));
        }
        }
        fclose(f);
    }
    return 0;
}
