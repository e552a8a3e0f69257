// SPDX-License-Identifier: MIT
// A plain model of imageFromHandle's fill, pixel by pixel, for checking the
// plug-in's output: which bytes of the stream it takes, which plane index each
// pixel goes to and what colour it gets. Written from the byte layouts alone
// and slow on purpose; nothing here is shared with the plug-in.
#pragma once

#include <stddef.h>

namespace reference {

// The configuration entries that take part in a fill; a flip is set when nonzero.
struct Fill {
    int width, height, bpp, flipx, flipy;
};

struct Outcome {
    size_t position;  // the stream's position after the fill
    bool threw;       // the stream threw "Short read on <name>" at a fetch
    size_t stored;    // pixels stored into the planes before the fill ended
};

// Fills the red, green and blue planes (width * height bytes each, indexed
// column + row * width) from bytes[0, size), starting at `position`, as the
// plug-in does. A position past the end makes the first fetch throw: the
// pixels stored before it keep their colour, the others are left as they are.
Outcome decode(const Fill& fill, const unsigned char* bytes, size_t size, size_t position, unsigned char* r,
               unsigned char* g, unsigned char* b);

}  // namespace reference
