// SPDX-License-Identifier: MIT
// The finder's native comparisons (host/rawscan/comparisons.cc) on buffers of exactly
// the size they are given, from malloc, against a plain model: under ASan a
// read one byte past the end fails here, where LuaJIT's own allocator would
// hide it. Run once with each comparison path (RAWSCAN_DISABLE_CPU_FEATURES).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "../../tools/rawscan_native.h"
}
#include "scan_model.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// n bytes from malloc holding a smooth picture-like ramp with noise: sums of
// differences then vary from lag to lag.
std::unique_ptr<uint8_t, FreeDeleter> bytes_of(int n) {
    std::unique_ptr<uint8_t, FreeDeleter> p(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n))));
    uint32_t x = 12345;
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        p.get()[i] = static_cast<uint8_t>((i % 97) * 2 + ((x >> 16) & 15));
    }
    return p;
}

template <typename T>
std::unique_ptr<T, FreeDeleter> zeros_of(int count) {
    return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T))));
}

TEST(ScanBounds, PathFollowsTheSwitch) {
    const char* off = std::getenv("RAWSCAN_DISABLE_CPU_FEATURES");
    const std::string path = rawscan_comparison_path();
    const std::string switched_off = off ? off : "";
    if (switched_off.find("sse2") != std::string::npos) {
        EXPECT_EQ(path, "plain");
    }
    if (switched_off.find("avx2") != std::string::npos) {
        EXPECT_NE(path, "avx2");
    }
}

// Runs that end on the buffer's last byte, runs of 64 and of other lengths,
// lags that reach exactly to the end.
TEST(ScanBounds, EveryLagMatchesTheModel) {
    for (int n : { 200, 257, 1000, 4099 }) {
        const auto bytes = bytes_of(n);
        for (int run : { 64, 32, 17 }) {
            const int kmax = n - run;
            const std::vector<int> starts = { 0, 1, n / 3, n / 2, n - run - 1, n - run, n - 2 * run, 5, 9, n - run - 3 };
            auto sums = zeros_of<double>(kmax + 1), counts = zeros_of<double>(kmax + 1);
            rawscan_lag_profile(bytes.get(), n, starts.data(), static_cast<int>(starts.size()), run, kmax, sums.get(),
                                counts.get());
            for (int k = 1; k <= kmax; k++) {
                const scan_model::LagSum want = scan_model::lag_sum(bytes.get(), n, starts, run, k);
                ASSERT_EQ(sums.get()[k], want.sum) << "n " << n << " run " << run << " lag " << k;
                ASSERT_EQ(counts.get()[k], want.compared) << "n " << n << " run " << run << " lag " << k;
            }
        }
    }
}

TEST(ScanBounds, ListedLagsMatchTheModel) {
    for (int n : { 300, 1031 }) {
        const auto bytes = bytes_of(n);
        for (int run : { 64, 24 }) {
            const std::vector<int> starts = { 0, 64, 128, 192, n - run, n - run - 1, 3, n / 2 };
            const std::vector<int> lags = { 1, 2, 40, n - run - 1, n - run, n, 0, n / 2 };
            auto sums = zeros_of<double>(static_cast<int>(lags.size()));
            auto counts = zeros_of<double>(static_cast<int>(lags.size()));
            rawscan_lag_list(bytes.get(), n, starts.data(), static_cast<int>(starts.size()), run, lags.data(),
                             static_cast<int>(lags.size()), sums.get(), counts.get());
            for (size_t i = 0; i < lags.size(); i++) {
                const scan_model::LagSum want = scan_model::lag_sum(bytes.get(), n, starts, run, lags[i]);
                ASSERT_EQ(sums.get()[i], want.sum) << "n " << n << " run " << run << " lag " << lags[i];
                ASSERT_EQ(counts.get()[i], want.compared);
            }
        }
    }
}

TEST(ScanBounds, DifferenceUpToTheLastByte) {
    for (int len : { 1, 15, 16, 17, 63, 64, 65, 100 }) {
        const auto a = bytes_of(len), b = bytes_of(len + 7);
        EXPECT_EQ(rawscan_difference(a.get(), b.get() + 7, len), scan_model::difference(a.get(), b.get() + 7, len));
    }
}

TEST(ScanBounds, BytePassesStayInside) {
    for (int len : { 1, 2, 13, 64 }) {
        const auto p = bytes_of(len);
        double histogram[256] = {}, fields[6] = {}, steps3[3] = {}, steps4[4] = {};
        rawscan_byte_statistics(p.get(), len, 5, histogram, fields, steps3, steps4);
        double total = 0;
        for (double h : histogram) total += h;
        EXPECT_EQ(total, len - 1);
        EXPECT_GE(rawscan_extreme_phase(p.get(), len), 0);
    }
}

TEST(ScanBounds, FieldPairsMatchTheModel) {
    for (int len : { 1, 2, 3, 13, 4099 })
        for (int bpp : { 1, 2, 4 })
            for (int msb_first : { 0, 1 }) {
                const auto p = bytes_of(len);
                double got[3][16] = {}, want[3][16] = {};
                rawscan_field_pairs(p.get(), len, bpp, msb_first, got[0], got[1], got[2]);
                scan_model::field_pairs(p.get(), len, bpp, msb_first, want[0], want[1], want[2]);
                for (int a = 0; a < 3; a++)
                    for (int k = 0; k < 16; k++)
                        EXPECT_EQ(got[a][k], want[a][k]) << len << " bytes, " << bpp << " bpp, msb " << msb_first;
            }
}

// Noise, then rows of a smooth picture (each row a ramp a little brighter
// than the one above), then noise: the bytes of a dump around a picture.
struct Dump {
    std::unique_ptr<uint8_t, FreeDeleter> bytes;
    int size, first, last, row;
};
Dump dump_of(int before, int row, int rows, int after) {
    const int size = before + row * rows + after;
    Dump d{ std::unique_ptr<uint8_t, FreeDeleter>(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)))),
            size, before, before + row * rows, row };
    uint32_t x = 99;
    for (int i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        const int in_picture = i - before;
        d.bytes.get()[i] = in_picture >= 0 && i < d.last
                               ? static_cast<uint8_t>(40 + in_picture % row + 2 * (in_picture / row))
                               : static_cast<uint8_t>(x >> 24);
    }
    return d;
}

// The stretch scan finds the picture's bytes to within a few, whether the
// dump comes in one piece or two (the state carries over), and reads no byte
// outside the buffer it is given.
TEST(ScanBounds, StretchOfAPictureBetweenNoise) {
    const Dump d = dump_of(3000, 90, 40, 2000);
    for (int split : { d.size, 4000, d.first + 10 }) {
        double state[4] = { 0, 0, 4, 4 };
        int stop = rawscan_stretch(d.bytes.get(), 4, split, 0, 0, state);
        if (stop == split && split < d.size) {
            // The rest, its four bytes of context before it.
            stop = split - 4 + rawscan_stretch(d.bytes.get() + split - 4, 4, d.size - split + 4, 0, split - 4, state);
        }
        ASSERT_LT(stop, d.size) << "split at " << split;
        EXPECT_NEAR(state[2], d.first, 8) << "split at " << split;
        EXPECT_NEAR(state[3], d.last, 8) << "split at " << split;
    }
    // With the row above as a neighbour too.
    const double start = d.first;
    double state[4] = { 1, 0, start, start };
    rawscan_stretch(d.bytes.get(), d.first, d.size, d.row, 0, state);
    EXPECT_NEAR(state[3], d.last, 8);
}

// The segment passes by code length read only the bytes their callers give
// (the context before and after stated in segment_costs.cc), at the smallest
// sizes and past a window's end, and answer within them.
TEST(ScanBounds, CostPassesWithinTheBytesGiven) {
    for (int len : { 5, 300, 4100, 9000 }) {
        const auto p = bytes_of(len);
        for (int final : { 0, 1 }) {
            double state[4] = { 0, 0, 4, 4 };
            const int stop = rawscan_cost_stretch(p.get(), 4, len, final, 0.35, 0.05, 96, 192, 0, state);
            EXPECT_GE(stop, 4);
            EXPECT_LE(stop, len);
        }
    }
    for (const auto& [B, S] : { std::pair{ 1, 1 }, std::pair{ 3, 96 }, std::pair{ 4, 640 } }) {
        const int from = std::max(4, S + B), to = from + 700, after = S;
        const auto p = bytes_of(to + after);
        double order0[256] = {}, residual[256] = {};
        rawscan_row_counts(p.get(), from, to, B, S, order0, residual);
        double counted = 0;
        for (double c : order0) counted += c;
        EXPECT_LE(counted, to - from);
        double own[256], coded[256];
        rawscan_symbol_costs(order0, own);
        rawscan_symbol_costs(residual, coded);
        for (int v = 0; v < 256; v++) EXPECT_TRUE(own[v] > 0 && own[v] <= 13 && coded[v] > 0 && coded[v] <= 13) << v;
        double state[4] = { 0, 0, double(from), double(from) };
        const int stop = rawscan_row_stretch(p.get(), from, to, after, B, S, own, coded, 0.25, 48, 128, 0, state);
        EXPECT_GE(stop, from);
        EXPECT_LE(stop, to);
        // Back from the end of the bytes before the last row and four more.
        const auto q = bytes_of(to + S + 4);
        const int at = rawscan_rows_back(q.get(), from, to, B, S, own, coded, 0.25, 128);
        EXPECT_GE(at, from);
        EXPECT_LE(at, to);
    }
}

// The rows' edges found to a few bytes from an edge further off, the
// bytes read only within what the caller gives.
TEST(ScanBounds, RowEdgesWithinTheBytesGiven) {
    const Dump d = dump_of(200, 64, 20, 200);
    const int L = d.row;
    // Start: bytes [lo, hi + L) given exactly.
    const int lo = d.first - 50, hi = d.first + 50;
    std::unique_ptr<uint8_t, FreeDeleter> window(static_cast<uint8_t*>(std::malloc(hi + L - lo)));
    std::memcpy(window.get(), d.bytes.get() + lo, hi + L - lo);
    // (A noise byte or two may predict the picture's first bytes by chance.)
    EXPECT_NEAR(lo + rawscan_rows_start(window.get(), 0, hi - lo, L), d.first, 4);
    // End: bytes [lo2 - L, hi2) given exactly.
    const int lo2 = d.last - 50, hi2 = d.last + 50;
    std::unique_ptr<uint8_t, FreeDeleter> tail(static_cast<uint8_t*>(std::malloc(hi2 - (lo2 - L))));
    std::memcpy(tail.get(), d.bytes.get() + lo2 - L, hi2 - (lo2 - L));
    EXPECT_EQ(lo2 - L + rawscan_rows_end(tail.get(), L, hi2 - (lo2 - L), L), d.last);
}

TEST(ScanBounds, RunLengthUpToTheEdges) {
    for (int len : { 1, 2, 7 }) {
        std::unique_ptr<uint8_t, FreeDeleter> p(static_cast<uint8_t*>(std::malloc(len)));
        std::memset(p.get(), 0, len);
        EXPECT_EQ(rawscan_run_length(p.get(), len, 0), len);
        EXPECT_EQ(rawscan_run_length(p.get(), len, 1), len);
        p.get()[0] = 1;
        EXPECT_EQ(rawscan_run_length(p.get(), len, 0), 1);
        EXPECT_EQ(rawscan_run_length(p.get(), len, 1), len - 1 > 0 ? len - 1 : 1);
    }
    EXPECT_EQ(rawscan_run_length(nullptr, 0, 0), 0);
}

// Code lengths of a region given exactly, its last window ending with it:
// every depth, rows ending inside a byte, padded rows longer than the region
// (whose padding loops must stay within the window), and frames, read no
// byte outside it; a window that claims bytes before the region's start is
// left out, as is a candidate that is no layout.
TEST(ScanBounds, CodeLengthsWithinTheRegion) {
    const int n = 5000;
    std::unique_ptr<uint8_t, FreeDeleter> region = bytes_of(n);
    rawscan_window windows[2] = { { region.get() + 1000, nullptr, 1000, 1500, 1000, n - 2500 },
                                  { region.get() + 4000, nullptr, 4000, 1000, 4000, 0 } };
    const std::vector<rawscan_candidate> candidates = {
        { 1, 0, 0, 0, 97, 97, 0 },        { 2, 1, 0, 0, 61, 122, 0 },      { 4, 0, 0, 0, 43, 192, 0 },
        { 8, 0, 0, 0, 97, 776, 0 },       { 16, 0, 0, 1, 50, 800, 0 },     { 16, 0, 1, 0, 50, 1024, 0 },
        { 16, 0, 2, 0, 48, 768, 0 },      { 24, 0, 0, 0, 33, 808, 0 },     { 32, 0, 0, 0, 25, 800, 1000 },
        { 1, 0, 0, 0, 3, 1 << 30, 0 },    { 24, 0, 0, 0, 1, 2000000000, 0 },
        { 12, 0, 0, 0, 10, 120, 0 },      { 8, 0, 0, 0, 10, 40, 0 },  // no layouts
    };
    const int count = static_cast<int>(candidates.size());
    std::vector<double> bits(count), covered(count);
    rawscan_code_lengths(windows, 2, candidates.data(), count, bits.data(), covered.data());
    for (int i = 0; i < count - 2; i++) {
        EXPECT_GE(bits[i], 0) << "candidate " << i;
        EXPECT_LE(covered[i], 2500) << "candidate " << i;
    }
    EXPECT_EQ(bits[count - 2], -1);
    EXPECT_EQ(bits[count - 1], -1);
    // Rows as long as the region have no row above in it: nothing coded.
    EXPECT_EQ(covered[count - 3], 0);
    rawscan_window before_the_start = { region.get() + 10, nullptr, 10, 100, 20, 0 };
    rawscan_code_lengths(&before_the_start, 1, candidates.data(), 1, bits.data(), covered.data());
    EXPECT_EQ(covered[0], 0);
    EXPECT_GT(rawscan_order0_bits(windows, 2), 0);
}

// The autocorrelation of samples given exactly, with lags asked past their
// end: no sample outside them is read, and the lags past the end are left
// as they were.
TEST(ScanBounds, AutocorrelationWithinTheSamples) {
    const int n = 777, kmax = 1000;
    std::unique_ptr<uint8_t, FreeDeleter> samples = bytes_of(n);
    std::vector<double> sums(kmax + 1, 0), counts(kmax + 1, 0);
    rawscan_autocorrelation(samples.get(), n, kmax, sums.data(), counts.data());
    EXPECT_GT(sums[0], 0);
    EXPECT_EQ(counts[0], n);
    EXPECT_EQ(counts[n - 1], 1);
    EXPECT_EQ(counts[n], 0);
    EXPECT_EQ(sums[kmax], 0);
}

}  // namespace
