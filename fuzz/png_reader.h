// SPDX-License-Identifier: MIT
// A second PNG decoder for the fuzz targets: libpng, linked into them alone,
// reads what the host's encoder wrote back to samples.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct DecodedPng {
    uint32_t width = 0, height = 0;
    int colour_type = 0, bit_depth = 0;  // as the header says
    bool has_trns = false;
    // Every pixel as red, green, blue, alpha (grey: the grey three times;
    // none: alpha at its top), at the file's depth: 0-255, or 0-65535 at 16 bits.
    std::vector<uint16_t> rgba;
    uint16_t sample(uint32_t x, uint32_t y, int channel) const { return rgba[(static_cast<size_t>(y) * width + x) * 4 + channel]; }
};

// False with libpng's reason when the bytes are no PNG it can read.
bool read_png(const std::string& bytes, DecodedPng& out, std::string& why);
