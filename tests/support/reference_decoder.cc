// SPDX-License-Identifier: MIT
#include "reference_decoder.h"

namespace reference {

namespace {

// The stream as the fill sees it: zeros once the position equals the size,
// and a throw when asked for a byte past the end.
struct Stream {
    const unsigned char* bytes;
    size_t size;
    size_t position;
};

struct ShortRead {};

unsigned char next_byte(Stream& s) {
    if (s.position == s.size) return 0;
    if (s.position > s.size) throw ShortRead();
    return s.bytes[s.position++];
}

// Bits [shift, shift + count) of a byte, scaled so that all ones give 255.
unsigned char level(unsigned char byte, int shift, int count) {
    const int max = (1 << count) - 1;
    return static_cast<unsigned char>(((byte >> shift) & max) * 255 / max);
}

bool known_depth(int bpp) { return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32; }

}  // namespace

Outcome decode(const Fill& fill, const unsigned char* bytes, size_t size, size_t position, unsigned char* r,
               unsigned char* g, unsigned char* b) {
    Stream s = {bytes, size, position};
    Outcome out = {position, false, 0};
    if (fill.width <= 0 || fill.height <= 0) return out;

    if (!known_depth(fill.bpp)) {
        const size_t count = static_cast<size_t>(fill.width) * static_cast<size_t>(fill.height);
        for (size_t i = 0; i < count; i++) r[i] = g[i] = b[i] = 0;
        out.stored = count;
        return out;
    }

    // Kept from one pixel to the next, 0 at the start.
    unsigned char red = 0, green = 0, blue = 0, bits = 0;
    try {
        for (int y = 0; y < fill.height; y++) {
            for (int x = 0; x < fill.width; x++) {
                const int px = fill.flipx ? fill.width - 1 - x : x;
                const int py = fill.flipy ? y : fill.height - 1 - y;
                const size_t idx = static_cast<size_t>(px) + static_cast<size_t>(py) * static_cast<size_t>(fill.width);
                if (fill.bpp < 8) {
                    // A byte holds 8 / bpp slots; the destination index picks
                    // the slot, and a byte is fetched where a group starts.
                    const int slots = 8 / fill.bpp;
                    const int slot = static_cast<int>(idx % static_cast<size_t>(slots));
                    if (slot == 0) bits = next_byte(s);
                    red = green = blue = level(bits, slot * fill.bpp, fill.bpp);
                } else if (fill.bpp == 8) {
                    red = green = blue = next_byte(s);
                } else {
                    red = next_byte(s);
                    green = next_byte(s);
                    blue = next_byte(s);
                    if (fill.bpp == 32) next_byte(s);  // read and dropped
                }
                r[idx] = red;
                g[idx] = green;
                b[idx] = blue;
                out.stored++;
            }
        }
    } catch (const ShortRead&) {
        out.threw = true;
    }
    out.position = s.position;
    return out;
}

}  // namespace reference
