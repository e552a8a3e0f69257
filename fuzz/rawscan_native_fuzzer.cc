// SPDX-License-Identifier: MIT
// libFuzzer target: the finder's native comparisons, called through the C
// entry points its scripts reach by FFI, on random bytes in buffers of
// exactly the size each call may read (so ASan sees one byte too far) and
// random region bounds near their edges. Each result is checked against the
// plain models of tests/support/scan_model.h, or, for the passes that only
// rank what they are given, against what their contract promises. The
// comparison path (AVX2, SSE2, plain) is the process's: run it once with each
// RAWSCAN_DISABLE_CPU_FEATURES. A difference aborts with the call's name.
//
// One row of kChecks a comparison: adding one is a function and a row.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include "../../tools/rawscan_native.h"
}
#include "scan_model.h"


namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<double> Doubles;

[[noreturn]] void differs(const char* call, const std::string& what) {
    fprintf(stderr, "%s differs from the model on the %s path: %s\n", call, rawscan_comparison_path(), what.c_str());
    abort();
}

void expect_equal(const char* call, const char* what, double got, double want) {
    if (got != want) differs(call, std::string(what) + " " + std::to_string(got) + ", expected " + std::to_string(want));
}

void expect_equal(const char* call, const char* what, const Doubles& got, const Doubles& want) {
    for (size_t i = 0; i < got.size(); i++) expect_equal(call, (what + std::string("[") + std::to_string(i) + "]").c_str(), got[i], want[i]);
}

// n bytes of the input, repeated to fill; either as they are, or as the
// running sum of small steps (a smooth picture's rows, which the stretch
// and row passes treat otherwise than noise).
Bytes region(FuzzedDataProvider& in, int n) {
    const bool smooth = in.ConsumeBool();
    const int step_bits = in.ConsumeIntegralInRange(1, 5);
    const Bytes source = in.ConsumeRemainingBytes<uint8_t>();
    Bytes b(static_cast<size_t>(n));
    uint8_t level = 128;
    for (int i = 0; i < n; i++) {
        const uint8_t v = source.empty() ? static_cast<uint8_t>(i * 37) : source[static_cast<size_t>(i) % source.size()];
        level = static_cast<uint8_t>(level + (v & ((1 << step_bits) - 1)) - (1 << (step_bits - 1)));
        b[static_cast<size_t>(i)] = smooth ? level : v;
    }
    return b;
}

// A position from 0 to limit, often at or next to an end of it.
int near_edge(FuzzedDataProvider& in, int limit, int back = 0) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::max(0, limit - back - in.ConsumeIntegralInRange(0, 2));
    case 1: return std::min(limit, in.ConsumeIntegralInRange(0, 2));
    default: return in.ConsumeIntegralInRange(0, std::max(0, limit));
    }
}

int run_length_of(FuzzedDataProvider& in) {
    const int usual[] = {64, 64, 32};
    return in.ConsumeBool() ? in.PickValueInArray(usual) : in.ConsumeIntegralInRange(1, 80);
}

// Starts of runs, some past the end or before the start (left out by the call).
std::vector<int> starts_of(FuzzedDataProvider& in, int n, int run) {
    std::vector<int> starts(in.ConsumeIntegralInRange(0, 13));
    for (int& s : starts) s = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(-3, n + 3) : near_edge(in, n, run);
    return starts;
}

// Sums to add to, as a region's earlier windows leave them.
Doubles earlier(FuzzedDataProvider& in, size_t size) {
    Doubles d(size);
    const double base = in.ConsumeIntegralInRange(0, 3) * 1000.0;
    for (size_t i = 0; i < size; i++) d[i] = base + static_cast<double>(i % 7);
    return d;
}

void check_lag_profile(FuzzedDataProvider& in, int n) {
    const int run = run_length_of(in);
    const std::vector<int> starts = starts_of(in, n, run);
    const int kmax = near_edge(in, n + 2);
    Doubles sums = earlier(in, static_cast<size_t>(kmax) + 1), counts = earlier(in, sums.size());
    const Doubles sums_before = sums, counts_before = counts;
    const Bytes b = region(in, n);
    rawscan_lag_profile(b.data(), n, starts.data(), static_cast<int>(starts.size()), run, kmax, sums.data(), counts.data());
    for (int k = 1; k <= kmax; k++) {
        const scan_model::LagSum want = scan_model::lag_sum(b.data(), n, starts, run, k);
        expect_equal("rawscan_lag_profile", ("sum at lag " + std::to_string(k)).c_str(), sums[k], sums_before[k] + want.sum);
        expect_equal("rawscan_lag_profile", ("count at lag " + std::to_string(k)).c_str(), counts[k], counts_before[k] + want.compared);
    }
    expect_equal("rawscan_lag_profile", "sum at lag 0", sums[0], sums_before[0]);
}

void check_lag_list(FuzzedDataProvider& in, int n) {
    const int run = run_length_of(in);
    const std::vector<int> starts = starts_of(in, n, run);
    std::vector<int> lags(in.ConsumeIntegralInRange(0, 12));
    for (int& k : lags) k = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(-2, 2) : near_edge(in, n, run);
    Doubles sums = earlier(in, lags.size()), counts = earlier(in, lags.size());
    Doubles want_sums = sums, want_counts = counts;
    const Bytes b = region(in, n);
    rawscan_lag_list(b.data(), n, starts.data(), static_cast<int>(starts.size()), run, lags.data(),
                     static_cast<int>(lags.size()), sums.data(), counts.data());
    for (size_t i = 0; i < lags.size(); i++) {
        const scan_model::LagSum want = scan_model::lag_sum(b.data(), n, starts, run, lags[i]);
        want_sums[i] += want.sum, want_counts[i] += want.compared;
    }
    expect_equal("rawscan_lag_list", "sums", sums, want_sums);
    expect_equal("rawscan_lag_list", "counts", counts, want_counts);
}

void check_difference(FuzzedDataProvider& in, int n) {
    const int a = near_edge(in, n), b = near_edge(in, n);
    const int len = near_edge(in, n - std::max(a, b));
    const Bytes bytes = region(in, n);
    expect_equal("rawscan_difference", "sum", rawscan_difference(bytes.data() + a, bytes.data() + b, len),
                 scan_model::difference(bytes.data() + a, bytes.data() + b, len));
}

// A stretch scan from `from` (at least the four bytes and the row before it
// given), from a random state, in one piece.
void check_stretch(FuzzedDataProvider& in, int n) {
    const int row_lag = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, std::max(1, n));
    const int first = std::max(4, row_lag);
    if (n < first) return;
    const int from = first + near_edge(in, n - first);
    const double base = in.ConsumeIntegralInRange(-5, 1 << 20);
    const bool inside = in.ConsumeBool();
    double state[4] = {inside ? 1.0 : 0.0, in.ConsumeIntegralInRange(0, inside ? 100 : 48) / 4.0,
                       static_cast<double>(in.ConsumeIntegralInRange(0, 99)), static_cast<double>(in.ConsumeIntegralInRange(0, 99))};
    double want[4] = {state[0], state[1], state[2], state[3]};
    const Bytes b = region(in, n);
    const int stop = rawscan_stretch(b.data(), from, n, row_lag, base, state);
    const int want_stop = scan_model::stretch(b.data(), from, n, row_lag, base, want);
    expect_equal("rawscan_stretch", "stop", stop, want_stop);
    expect_equal("rawscan_stretch", "inside", state[0], want[0]);
    expect_equal("rawscan_stretch", "evidence", state[1], want[1]);
    // Outside a stretch with no evidence, where one would start is not yet known.
    if (want[0] != 0 || want[1] != 0 || want_stop < n) {
        expect_equal("rawscan_stretch", "start", state[2], want[2]);
        expect_equal("rawscan_stretch", "end", state[3], want[3]);
    }
}

void check_field_pairs(FuzzedDataProvider& in, int n) {
    const int depths[] = {1, 2, 4};
    const int bpp = in.PickValueInArray(depths), per_byte = 8 / bpp;
    const bool msb_first = in.ConsumeBool();
    const int len = near_edge(in, n);
    Doubles near(static_cast<size_t>(per_byte)), next(near.size()), histogram(static_cast<size_t>(1) << bpp);
    Doubles want_near = near, want_next = next, want_histogram = histogram;
    const Bytes b = region(in, n);
    rawscan_field_pairs(b.data(), len, bpp, msb_first, near.data(), next.data(), histogram.data());
    scan_model::field_pairs(b.data(), len, bpp, msb_first, want_near.data(), want_next.data(), want_histogram.data());
    expect_equal("rawscan_field_pairs", "near", near, want_near);
    expect_equal("rawscan_field_pairs", "next", next, want_next);
    expect_equal("rawscan_field_pairs", "histogram", histogram, want_histogram);
}

void check_byte_statistics(FuzzedDataProvider& in, int n) {
    const int phase = in.ConsumeIntegral<int>();
    const int len = near_edge(in, n);
    Doubles histogram(256), fields = earlier(in, 6), steps3(3), steps4(4);
    Doubles want_histogram = histogram, want_fields = fields, want_steps3 = steps3, want_steps4 = steps4;
    const Bytes b = region(in, n);
    rawscan_byte_statistics(b.data(), len, phase, histogram.data(), fields.data(), steps3.data(), steps4.data());
    scan_model::byte_statistics(b.data(), len, phase, want_histogram.data(), want_fields.data(), want_steps3.data(),
                                want_steps4.data());
    expect_equal("rawscan_byte_statistics", "histogram", histogram, want_histogram);
    expect_equal("rawscan_byte_statistics", "fields", fields, want_fields);
    expect_equal("rawscan_byte_statistics", "steps3", steps3, want_steps3);
    expect_equal("rawscan_byte_statistics", "steps4", steps4, want_steps4);
}

// The short passes whose model is a line: runs of one value at either end,
// the phase with most 0 and 255 bytes, unpacked fields, columns that vary.
void check_small_passes(FuzzedDataProvider& in, int n) {
    const int len = near_edge(in, n);
    const bool from_end = in.ConsumeBool();
    const int depths[] = {1, 2, 4};
    const int bpp = in.PickValueInArray(depths);
    const bool msb_first = in.ConsumeBool();
    const int S = in.ConsumeIntegralInRange(1, std::max(1, n)), rows = S > 0 ? n / S : 0;
    const Bytes b = region(in, n);

    int run = len > 0 ? 1 : 0;
    while (run < len && b[from_end ? len - 1 - run : run] == b[from_end ? len - 1 : 0]) run++;
    expect_equal("rawscan_run_length", "run", rawscan_run_length(b.data(), len, from_end), run);

    int extreme[4] = {0, 0, 0, 0};
    for (int i = 0; i < len; i++) extreme[i % 4] += b[i] == 0 || b[i] == 255;
    const int most = *std::max_element(extreme, extreme + 4);
    const int phase = extreme[3] == most ? 3 : static_cast<int>(std::find(extreme, extreme + 4, most) - extreme);
    expect_equal("rawscan_extreme_phase", "phase", rawscan_extreme_phase(b.data(), len), phase);

    Bytes out(static_cast<size_t>(len) * 8 / bpp);
    rawscan_unpack(b.data(), len, bpp, msb_first, out.data());
    for (size_t i = 0; i < out.size(); i++)
        expect_equal("rawscan_unpack", "field", out[i], scan_model::field(b.data(), bpp, msb_first, static_cast<int>(i)) * 255 / ((1 << bpp) - 1));

    Bytes varies(static_cast<size_t>(S));
    rawscan_constant_columns(b.data(), S, rows, varies.data());
    for (int c = 0; c < S; c++) {
        bool differs_somewhere = false;
        for (int r = 1; r < rows; r++) differs_somewhere = differs_somewhere || b[static_cast<size_t>(r) * S + c] != b[c];
        expect_equal("rawscan_constant_columns", "varies", varies[c] != 0, differs_somewhere);
    }
}

// Passes without a model here: each within the bytes its caller gives, and
// its answer within what it promises.
void check_bounded_passes(FuzzedDataProvider& in, int n) {
    const int L = in.ConsumeIntegralInRange(4, std::max(4, n));
    const int lo = near_edge(in, std::max(0, n - L)), hi = lo + near_edge(in, std::max(0, n - L - lo));
    const int lo2 = L + near_edge(in, std::max(0, n - L)), hi2 = lo2 + near_edge(in, std::max(0, n - lo2));
    const int B = in.ConsumeIntegralInRange(1, 4);
    std::vector<int> strides(in.ConsumeIntegralInRange(0, 4));
    for (int& s : strides) s = in.ConsumeIntegralInRange(1, std::max(1, n / 2));
    const int limit = in.ConsumeIntegralInRange(0, 8), first = in.ConsumeIntegralInRange(B, 2 * B + 8);
    const double enough = in.ConsumeIntegralInRange(0, 256), threshold = in.ConsumeIntegralInRange(0, 8) / 8.0;
    const Bytes b = region(in, n);
    if (n >= lo + L + (hi - lo) && hi >= lo) {
        const int at = rawscan_rows_start(b.data(), lo, hi, L);
        if (at < lo || at > hi) differs("rawscan_rows_start", "a point outside [lo, hi]");
    }
    if (hi2 >= lo2 && hi2 <= n) {
        const int at = rawscan_rows_end(b.data(), lo2, hi2, L);
        if (at < lo2 || at > hi2) differs("rawscan_rows_end", "a point outside [lo, hi]");
    }
    int reach = B;
    for (int s : strides) reach = std::max(reach, s + B);
    if (n > reach) {
        Doubles costs(strides.size());
        rawscan_coded_bits(b.data() + reach, n - reach, strides.data(), static_cast<int>(strides.size()), B, costs.data());
        for (double c : costs)
            if (!(c >= 0)) differs("rawscan_coded_bits", "a cost below 0");
    }
    // The dips and row scores of the bytes' own profile.
    const int kmax = n / 2;
    const std::vector<int> starts = {0, n / 4, n / 3};
    Doubles sums(static_cast<size_t>(kmax) + 1), counts(sums.size());
    rawscan_lag_profile(b.data(), n, starts.data(), 3, 16, kmax, sums.data(), counts.data());
    std::vector<int> lags(static_cast<size_t>(limit));
    const int dips = rawscan_deepest_dips(sums.data(), counts.data(), kmax, first, B, enough, limit, lags.data());
    if (dips < 0 || dips > limit) differs("rawscan_deepest_dips", "a count outside [0, limit]");
    for (int i = 0; i < dips; i++)
        if (lags[i] < first || lags[i] > kmax - B || (i > 0 && lags[i] <= lags[i - 1]))
            differs("rawscan_deepest_dips", "lags outside [first, kmax - B] or out of order");
    std::vector<int> best(static_cast<size_t>(limit));
    Doubles scores(best.size());
    const int kept = rawscan_row_scores(sums.data(), counts.data(), kmax, first, B, enough, 4.0, threshold, limit,
                                        best.data(), scores.data());
    if (kept < 0 || kept > limit) differs("rawscan_row_scores", "a count outside [0, limit]");
    for (int i = 0; i < kept; i++)
        if (best[i] < first || best[i] > kmax - B || (i > 0 && scores[i] > scores[i - 1]))
            differs("rawscan_row_scores", "strides outside [first, kmax - B] or scores out of order");
}

// The code lengths under candidate layouts, on windows anywhere in the region
// with their context within it: every cost a count of bits and bytes (or -1,
// no layout), and the same windows' order-0 code; ASan holds the reads to the
// windows' bounds.
void check_code_lengths(FuzzedDataProvider& in, int n) {
    std::vector<rawscan_window> windows(in.ConsumeIntegralInRange(0, 4));
    std::vector<rawscan_candidate> candidates(in.ConsumeIntegralInRange(0, 6));
    for (rawscan_window& w : windows) {
        const int start = near_edge(in, n), len = near_edge(in, n - start);
        w = {nullptr, nullptr, start, len, near_edge(in, start), near_edge(in, n - start - len)};
    }
    const int depths[] = {1, 2, 4, 8, 16, 24, 32, 3, 0};
    for (rawscan_candidate& c : candidates) {
        c.bpp = in.PickValueInArray(depths);
        c.msb_first = in.ConsumeBool();
        c.word = in.ConsumeIntegralInRange(0, 3);
        c.big_endian = in.ConsumeBool();
        c.width = in.ConsumeIntegralInRange(-1, std::max(1, 8 * n));
        const int pad = in.ConsumeIntegralInRange(-8, 64);
        c.stride_bits = c.width * std::max(0, c.bpp) + pad;
        c.frame_bytes = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(-1, n);
    }
    const Bytes b = region(in, n);
    for (rawscan_window& w : windows) w.bytes = b.data() + w.pos;
    Doubles bits(candidates.size()), bytes(candidates.size());
    rawscan_code_lengths(windows.data(), static_cast<int>(windows.size()), candidates.data(),
                         static_cast<int>(candidates.size()), bits.data(), bytes.data());
    for (size_t i = 0; i < candidates.size(); i++)
        if (!(bits[i] == -1 || (bits[i] >= 0 && bytes[i] >= 0)))
            differs("rawscan_code_lengths", "a cost neither -1 nor a count of bits and bytes");
    const double order0 = rawscan_order0_bits(windows.data(), static_cast<int>(windows.size()));
    if (!(order0 >= 0)) differs("rawscan_order0_bits", "a code length below 0");
}

struct Check {
    const char* name;
    void (*run)(FuzzedDataProvider&, int n);
};
const Check kChecks[] = {
    {"lag profile", check_lag_profile},   {"listed lags", check_lag_list},
    {"difference", check_difference},     {"stretch", check_stretch},
    {"field pairs", check_field_pairs},   {"byte statistics", check_byte_statistics},
    {"small passes", check_small_passes}, {"bounded passes", check_bounded_passes},
    {"code lengths", check_code_lengths},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fprintf(stderr, "rawscan_native_fuzzer: comparison path %s\n", rawscan_comparison_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Check& check = kChecks[in.ConsumeIntegralInRange<size_t>(0, sizeof kChecks / sizeof kChecks[0] - 1)];
    // Mostly a few windows of 64-byte runs; now and then a region of several KiB.
    const int n = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange(0, 6000) : in.ConsumeIntegralInRange(0, 700);
    check.run(in, n);
    return 0;
}
