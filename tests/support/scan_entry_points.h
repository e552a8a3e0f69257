// SPDX-License-Identifier: MIT
// The finder's native comparisons (host/luaqin/scan.cc) as C++ sees them:
// the C entry points its scripts reach through LuaJIT's FFI
// (tools/rawscan_native.lua declares the same), for their test and fuzz target.
#pragma once

#include <stdint.h>

#include "../../host/luaqin/scan_cost.h"

extern "C" {
// C linkage leaves parameter types out of the symbol, so a signature that differs from the
// definition or from the Lua declaration still links and only goes wrong when called. Change all
// of them together.
void rawscan_lag_profile(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, int kmax,
                         double* sums, double* counts);
// Takes its lags as an array with a count, where rawscan_lag_profile takes the single bound kmax.
void rawscan_lag_list(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, const int* lags,
                      int nlags, double* sums, double* counts);
double rawscan_difference(const uint8_t* a, const uint8_t* b, int len);
// state is not const: the caller owns it and must expect the call to change it.
int rawscan_stretch(const uint8_t* p, int from, int len, int row_lag, double base, double* state);
int rawscan_rows_start(const uint8_t* p, int lo, int hi, int L);
int rawscan_rows_end(const uint8_t* p, int lo, int hi, int L);
int rawscan_run_length(const uint8_t* p, int len, int from_end);
int rawscan_extreme_phase(const uint8_t* p, int len);
// lags is memory the caller provides; no size travels with it except through limit.
int rawscan_deepest_dips(const double* sums, const double* counts, int kmax, int first, int B, double enough,
                         int limit, int* lags);
void rawscan_byte_statistics(const uint8_t* p, int len, int phase, double* histogram, double* fields,
                             double* steps3, double* steps4);
// Two writable arrays, strides and scores, share the one limit, so both have to be sized for it.
int rawscan_row_scores(const double* sums, const double* counts, int kmax, int first, int B, double enough,
                       double level, double threshold, int limit, int* strides, double* scores);
const char* rawscan_comparison_path(void);
// The length of out is not passed, so the caller has to work it out from nbytes and bpp before the
// call.
void rawscan_unpack(const uint8_t* p, int nbytes, int bpp, int msb_first, uint8_t* out);
void rawscan_field_pairs(const uint8_t* p, int len, int bpp, int msb_first, double* near, double* next,
                         double* histogram);
void rawscan_constant_columns(const uint8_t* p, int S, int rows, uint8_t* varies);
void rawscan_coded_bits(const uint8_t* p, int n, const int* strides, int nstrides, int B, double* costs);
// The two structs come from scan_cost.h; a change to their layout there must reach the Lua
// declaration too, as FFI reads memory by its own copy.
void rawscan_code_lengths(const rawscan_window* windows, int nwindows, const rawscan_candidate* candidates,
                          int ncandidates, double* bits, double* bytes);
double rawscan_order0_bits(const rawscan_window* windows, int nwindows);
void rawscan_autocorrelation(const uint8_t* samples, int n, int kmax, double* sums, double* counts);
}
