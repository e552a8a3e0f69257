// The finder's native comparisons (host/luaqin/scan.cc) on buffers of exactly
// the size they are given, from malloc, against a plain model: under ASan a
// read one byte past the end fails here, where LuaJIT's own allocator would
// hide it. Run once with each comparison path (RAWSCAN_DISABLE_CPU_FEATURES).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
void rawscan_lag_profile(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, int kmax,
                         double* sums, double* counts);
void rawscan_lag_list(const uint8_t* bytes, int n, const int* starts, int nstarts, int run, const int* lags,
                      int nlags, double* sums, double* counts);
double rawscan_difference(const uint8_t* a, const uint8_t* b, int len);
int rawscan_change_point(const uint8_t* p, int len, int S, int rising);
int rawscan_extreme_phase(const uint8_t* p, int len);
void rawscan_byte_statistics(const uint8_t* p, int len, int phase, double* histogram, double* fields,
                             double* steps3, double* steps4);
const char* rawscan_comparison_path(void);
}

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

double model_difference(const uint8_t* a, const uint8_t* b, int len) {
    double sum = 0;
    for (int i = 0; i < len; i++) sum += std::abs(a[i] - b[i]);
    return sum;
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
                double want = 0, compared = 0;
                for (int s : starts)
                    if (s + run + k <= n) want += model_difference(bytes.get() + s, bytes.get() + s + k, run),
                                          compared += run;
                ASSERT_EQ(sums.get()[k], want) << "n " << n << " run " << run << " lag " << k;
                ASSERT_EQ(counts.get()[k], compared) << "n " << n << " run " << run << " lag " << k;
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
                double want = 0, compared = 0;
                for (int s : starts)
                    if (lags[i] >= 1 && s + run + lags[i] <= n)
                        want += model_difference(bytes.get() + s, bytes.get() + s + lags[i], run), compared += run;
                ASSERT_EQ(sums.get()[i], want) << "n " << n << " run " << run << " lag " << lags[i];
                ASSERT_EQ(counts.get()[i], compared);
            }
        }
    }
}

TEST(ScanBounds, DifferenceUpToTheLastByte) {
    for (int len : { 1, 15, 16, 17, 63, 64, 65, 100 }) {
        const auto a = bytes_of(len), b = bytes_of(len + 7);
        EXPECT_EQ(rawscan_difference(a.get(), b.get() + 7, len), model_difference(a.get(), b.get() + 7, len));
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
    // The caller gives len + S bytes.
    const int len = 600, S = 50;
    const auto p = bytes_of(len + S);
    EXPECT_GE(rawscan_change_point(p.get(), len, S, 1), -1);
    EXPECT_GE(rawscan_change_point(p.get(), len, S, 0), -1);
}

}  // namespace
