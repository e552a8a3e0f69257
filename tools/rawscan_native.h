// SPDX-License-Identifier: MIT
/* The finder's native entry points: the records and C functions its scripts
   reach through LuaJIT's FFI. rawscan_native.lua hands this file, as it is,
   to ffi.cdef, and the native code and its tests compile against it, so the
   two cannot drift: a definition whose types differ from its line here does
   not compile.

   ffi.cdef reads plain C declarations, comments and #pragma only: no
   #include, #define or #if. C++ includes the file after <stdint.h>, inside
   extern "C" { }. What each function does is said at its definition.
   A new entry point is one line in the group of the file that defines it. */
#pragma once

/* host/rawscan/code_lengths.cc: the code lengths of candidate layouts. */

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

void rawscan_code_lengths(const struct rawscan_window* windows, int nwindows,
                          const struct rawscan_candidate* candidates, int ncandidates, double* bits, double* bytes);
double rawscan_order0_bits(const struct rawscan_window* windows, int nwindows);
void rawscan_autocorrelation(const uint8_t* samples, int n, int kmax, double* sums, double* counts);

/* host/rawscan/segment_costs.cc: the segments' costs, along the dump and row by row. */

int rawscan_cost_stretch(const uint8_t* p, int from, int len, int final, double margin, double run_saving,
                         double enter, double leave, double base, double* state);
void rawscan_row_counts(const uint8_t* p, int from, int to, int B, int S, double* order0, double* residual);
void rawscan_symbol_costs(const double* counts, double* bits);
int rawscan_row_stretch(const uint8_t* p, int from, int to, int after, int B, int S, const double* order0,
                        const double* residual, double margin, double enter, double leave, double base, double* state);
int rawscan_rows_back(const uint8_t* p, int lo, int s, int B, int S, const double* order0, const double* residual,
                      double margin, double leave);

/* host/rawscan/comparisons.cc: the comparisons over every lag or every byte of a region. */

const char* rawscan_comparison_path(void);
void rawscan_lag_profile(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, int kmax,
                         double* sums, double* counts);
void rawscan_lag_list(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, const int* lags,
                      int nlags, double* sums, double* counts);
double rawscan_difference(const uint8_t* a, const uint8_t* b, int len);
int rawscan_stretch(const uint8_t* p, int from, int len, int row_lag, double base, double* state);
int rawscan_rows_start(const uint8_t* p, int lo, int hi, int L);
int rawscan_rows_end(const uint8_t* p, int lo, int hi, int L);
int rawscan_run_length(const uint8_t* p, int len, int from_end);
int rawscan_extreme_phase(const uint8_t* p, int len);
int rawscan_deepest_dips(const double* sums, const double* counts, int kmax, int first, int B, double enough,
                         int limit, int* lags);
int rawscan_row_scores(const double* sums, const double* counts, int kmax, int first, int B, double enough,
                       double level, double threshold, int limit, int* strides, double* scores);
void rawscan_byte_statistics(const uint8_t* p, int len, int phase, double* histogram, double* fields,
                             double* steps3, double* steps4);
void rawscan_unpack(const uint8_t* p, int nbytes, int bpp, int msb_first, uint8_t* out);
void rawscan_field_pairs(const uint8_t* p, int len, int bpp, int msb_first, double* near, double* next,
                         double* histogram);
void rawscan_constant_columns(const uint8_t* p, int S, int rows, uint8_t* varies);
void rawscan_coded_bits(const uint8_t* p, int n, const int* strides, int nstrides, int B, double* costs);
