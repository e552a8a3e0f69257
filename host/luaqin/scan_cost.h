// SPDX-License-Identifier: MIT
/* The records the layout finder hands to its code lengths
   (scan_cost.cc, rawscan_code_lengths): plain C, as LuaJIT's FFI and the
   tests read them. */
#ifndef LUAQIN_SCAN_COST_H
#define LUAQIN_SCAN_COST_H

#include <stdint.h>

/* A candidate layout: pixels of bpp bits (1, 2 and 4 packed, lowest bits
   first unless msb_first; 16 as a word of `word` 0 RGB565, 1 RGB555, 2 grey,
   little-endian unless big_endian), `width` a row, rows stride_bits apart;
   frame_bytes, where not 0, the length of one of a run of equal pictures. */
struct rawscan_candidate {
    int bpp, msb_first, word, big_endian;
    int width, stride_bits, frame_bytes;
};

/* A window of the region: len bytes at `bytes`, the first of them `pos`
   bytes into the region; `before` bytes before it and `after` after it may be
   read as context. echo, where not null, is the window frame_bytes earlier. */
struct rawscan_window {
    const uint8_t* bytes;
    const uint8_t* echo;
    int pos, len, before, after;
};

#endif
