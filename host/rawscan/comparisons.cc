// SPDX-License-Identifier: MIT
// Byte comparisons and the passes over every lag for the layout finder
// (tools/rawscan.lua), called through LuaJIT's FFI: the finder compares runs
// of a dump with the bytes a candidate row stride further on, thousands of
// strides at a time, which plain Lua cannot do at the speed of a disk.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "luaqin.h"

extern "C" {
#include "../../tools/rawscan_native.h"
}

// On x86 the comparisons use SSE2 or AVX2 where the processor has them
// (a 32-bit build may not assume either), chosen once per call.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#  include <immintrin.h>
#  define RAWSCAN_X86 1
#  define SSE2_CODE __attribute__((target("sse2")))
#  define AVX2_CODE __attribute__((target("avx2")))
#endif

namespace {

// Sum of |a[i] - b[i]| over len bytes.
uint32_t difference_plain(const uint8_t* a, const uint8_t* b, int len) {
    uint32_t sum = 0;
    for (int i = 0; i < len; i++) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return sum;
}

// Adds, for the run of `run` bytes at a and every lag k from `from` to reach, the
// difference to the run k bytes later to sums[k] and run to counts[k].
void run_lags_plain(const uint8_t* a, int run, int from, int reach, double* sums, double* counts) {
    for (int k = from; k <= reach; k++) {
        sums[k] += difference_plain(a, a + k, run);
        counts[k] += run;
    }
}

#if defined(RAWSCAN_X86)
SSE2_CODE uint32_t difference_sse2(const uint8_t* a, const uint8_t* b, int len) {
    __m128i total = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        total = _mm_add_epi64(total, _mm_sad_epu8(x, y));
    }
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(total)) +
                   static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
    for (; i < len; i++) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return sum;
}

// The usual runs of 32 or 64 bytes stay in registers across the lags.
SSE2_CODE void run_lags_sse2(const uint8_t* a, int run, int from, int reach, double* sums, double* counts) {
    if (run != 64 && run != 32) {
        for (int k = from; k <= reach; k++) {
            sums[k] += difference_sse2(a, a + k, run);
            counts[k] += run;
        }
        return;
    }
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
    const __m128i a2 = run == 64 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32)) : a0;
    const __m128i a3 = run == 64 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 48)) : a1;
    for (int k = from; k <= reach; k++) {
        const uint8_t* b = a + k;
        __m128i total = _mm_add_epi64(_mm_sad_epu8(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
                                      _mm_sad_epu8(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16))));
        if (run == 64)
            total = _mm_add_epi64(
                total, _mm_add_epi64(_mm_sad_epu8(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32))),
                                     _mm_sad_epu8(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48)))));
        sums[k] += _mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_srli_si128(total, 8));
        counts[k] += run;
    }
}

// Summed differences of the 64 bytes held in a0, a1 and the 64 at b, in
// four lanes.
AVX2_CODE inline __m256i sad64_avx2(__m256i a0, __m256i a1, const uint8_t* b) {
    return _mm256_add_epi64(_mm256_sad_epu8(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))),
                            _mm256_sad_epu8(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32))));
}

// The four lanes of summed differences added up.
AVX2_CODE inline uint32_t lanes_sum_avx2(__m256i total) {
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(half)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(half, 8)));
}

// A 64-byte run in two registers: half the instructions of the 16-byte
// comparisons.
AVX2_CODE void run_lags_avx2(const uint8_t* a, int run, int from, int reach, double* sums, double* counts) {
    if (run != 64) return run_lags_sse2(a, run, from, reach, sums, counts);
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
    for (int k = from; k <= reach; k++) {
        sums[k] += lanes_sum_avx2(sad64_avx2(a0, a1, a + k));
        counts[k] += 64;
    }
}

// Four 64-byte runs held in eight registers: the summed difference of the
// four and the runs k bytes after each, reduced once.
struct FourRunsAvx2 {
    const uint8_t* const* a;
    __m256i lo[4], hi[4];
    AVX2_CODE explicit FourRunsAvx2(const uint8_t* const* runs) : a(runs) {
        for (int r = 0; r < 4; r++) {
            lo[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[r]));
            hi[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[r] + 32));
        }
    }
    AVX2_CODE __m256i lanes(int k) const {
        return _mm256_add_epi64(
            _mm256_add_epi64(sad64_avx2(lo[0], hi[0], a[0] + k), sad64_avx2(lo[1], hi[1], a[1] + k)),
            _mm256_add_epi64(sad64_avx2(lo[2], hi[2], a[2] + k), sad64_avx2(lo[3], hi[3], a[3] + k)));
    }
    AVX2_CODE uint32_t difference(int k) const { return lanes_sum_avx2(lanes(k)); }
    // The differences at lags k to k + 3, reduced together and added to
    // sums[k..k+3] (each under 2^17, so exact as 32-bit integers).
    AVX2_CODE void add_four_lags(int k, double* sums) const {
        const __m256i t0 = lanes(k), t1 = lanes(k + 1), t2 = lanes(k + 2), t3 = lanes(k + 3);
        const __m256i s01 = _mm256_add_epi64(_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1));
        const __m256i s23 = _mm256_add_epi64(_mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3));
        const __m256i four = _mm256_add_epi64(_mm256_permute2x128_si256(s01, s23, 0x20),
                                              _mm256_permute2x128_si256(s01, s23, 0x31));
        const __m128i low32 = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(four, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        _mm256_storeu_pd(sums + k, _mm256_add_pd(_mm256_loadu_pd(sums + k), _mm256_cvtepi32_pd(low32)));
    }
};

// Four 64-byte runs in eight registers for lags 1 to reach: the four sums of
// a lag are added up before one reduction and one store, which costs more
// than the comparisons themselves when done per run.
AVX2_CODE void four_runs_avx2(const uint8_t* const* a, int from, int reach, double* sums, double* counts) {
    const FourRunsAvx2 runs(a);
    const __m256d four_runs_compared = _mm256_set1_pd(4 * 64);
    int k = from;
    for (; k + 3 <= reach; k += 4) {
        runs.add_four_lags(k, sums);
        _mm256_storeu_pd(counts + k, _mm256_add_pd(_mm256_loadu_pd(counts + k), four_runs_compared));
    }
    for (; k <= reach; k++) {
        sums[k] += runs.difference(k);
        counts[k] += 4 * 64;
    }
}

// The listed lags of four 64-byte runs, each lag reaching at most `room`
// bytes after the last run (the caller leaves longer ones to list_lags_avx2).
AVX2_CODE void four_runs_listed_avx2(const uint8_t* const* a, int room, const int* lags, int nlags, double* sums,
                                     double* counts) {
    const FourRunsAvx2 runs(a);
    for (int i = 0; i < nlags; i++) {
        const int k = lags[i];
        if (k < 1 || k > room) continue;
        sums[i] += runs.difference(k);
        counts[i] += 4 * 64;
    }
}

// The listed lags of one 64-byte run held in two registers; lags reaching
// past `room` bytes after the run are left out.
AVX2_CODE void list_lags_avx2(const uint8_t* a, int room, const int* lags, int nlags, double* sums,
                              double* counts) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
    for (int i = 0; i < nlags; i++) {
        if (lags[i] < 1 || lags[i] > room) continue;
        sums[i] += lanes_sum_avx2(sad64_avx2(a0, a1, a + lags[i]));
        counts[i] += 64;
    }
}
#endif

// Neighbours this close count as predicting a byte (a step of a smooth
// picture, not the jump between unrelated bytes).
constexpr int PREDICTED = 8;

bool alike(int a, int b) { return std::abs(a - b) <= PREDICTED; }

bool predicted(const uint8_t* b, int row_lag) {
    const int v = *b;
    if (alike(v, b[-1]) || alike(v, b[-2]) || alike(v, b[-3]) || alike(v, b[-4])) return true;
    return row_lag > 0 && alike(v, b[-row_lag]);
}


// Sixteen bytes from b predicted or not, a bit each (lowest first).
uint32_t predicted_plain(const uint8_t* b, int row_lag) {
    uint32_t mask = 0;
    for (int j = 0; j < 16; j++) mask |= static_cast<uint32_t>(predicted(b + j, row_lag)) << j;
    return mask;
}

#if defined(RAWSCAN_X86)
// The bytes of v within PREDICTED of the 16 bytes at q: 0xFF each.
SSE2_CODE inline __m128i alike_sse2(__m128i v, const uint8_t* q) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i distance = _mm_or_si128(_mm_subs_epu8(v, w), _mm_subs_epu8(w, v));
    return _mm_cmpeq_epi8(_mm_subs_epu8(distance, _mm_set1_epi8(PREDICTED)), _mm_setzero_si128());
}

SSE2_CODE uint32_t predicted_sse2(const uint8_t* b, int row_lag) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    __m128i any = _mm_or_si128(_mm_or_si128(alike_sse2(v, b - 1), alike_sse2(v, b - 2)),
                               _mm_or_si128(alike_sse2(v, b - 3), alike_sse2(v, b - 4)));
    if (row_lag > 0) any = _mm_or_si128(any, alike_sse2(v, b - row_lag));
    return static_cast<uint32_t>(_mm_movemask_epi8(any));
}
#endif

using Difference = uint32_t (*)(const uint8_t*, const uint8_t*, int);
using PredictedMask = uint32_t (*)(const uint8_t*, int);
using RunLags = void (*)(const uint8_t*, int, int, int, double*, double*);
using FourRuns = void (*)(const uint8_t* const*, int, int, double*, double*);
using ListLags = void (*)(const uint8_t*, int, const int*, int, double*, double*);
using FourRunsListed = void (*)(const uint8_t* const*, int, const int*, int, double*, double*);

// The comparisons this processor runs best, found once.
struct Comparisons {
    Difference difference = difference_plain;
    RunLags run_lags = run_lags_plain;
    FourRuns four_runs = nullptr;  // 64-byte runs only
    ListLags list_lags = nullptr;  // 64-byte runs only
    FourRunsListed four_runs_listed = nullptr;  // 64-byte runs only
    PredictedMask predicted_mask = predicted_plain;
};

// Whether the comma-separated list in RAWSCAN_DISABLE_CPU_FEATURES names
// the feature: each comparison path can be tested on any processor. A word
// it does not know ends the process with the ones it knows, as a usage error:
// a mistyped switch would otherwise test the path it meant to avoid.
bool disabled(const char* feature) {
    const char* list = std::getenv("RAWSCAN_DISABLE_CPU_FEATURES");
    if (!list) return false;
    const std::string names = list;
    bool named = false;
    for (size_t from = 0; from <= names.size();) {
        const size_t end = std::min(names.find(',', from), names.size());
        const std::string name = names.substr(from, end - from);
        if (!name.empty() && name != "sse2" && name != "avx2") {
            std::fprintf(stderr, "rawscan: RAWSCAN_DISABLE_CPU_FEATURES names \"%s\": the features it knows are "
                         "sse2 and avx2\n", name.c_str());
            std::exit(2);
        }
        named = named || name == feature;
        from = end + 1;
    }
    return named;
}

// The comparisons this processor runs best, found once. The AVX2 path falls
// back on the SSE2 one for odd run lengths, so turning SSE2 off turns both off.
struct Chosen {
    Comparisons comparisons;
    const char* path = "plain";
};

const Chosen& chosen_path() {
    static const Chosen chosen = [] {
        Chosen c;
#if defined(RAWSCAN_X86)
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("sse2") || disabled("sse2")) return c;
        c.comparisons.difference = difference_sse2, c.comparisons.run_lags = run_lags_sse2, c.path = "sse2";
        c.comparisons.predicted_mask = predicted_sse2;
        if (!__builtin_cpu_supports("avx2") || disabled("avx2")) return c;
        c.comparisons.run_lags = run_lags_avx2, c.comparisons.four_runs = four_runs_avx2;
        c.comparisons.list_lags = list_lags_avx2, c.comparisons.four_runs_listed = four_runs_listed_avx2;
        c.path = "avx2";
#endif
        return c;
    }();
    return chosen;
}

const Comparisons& comparisons() { return chosen_path().comparisons; }

// D(k), the mean difference at lag k, or -1 where nothing was compared.
double mean_at(const double* sums, const double* counts, int k) {
    return counts[k] > 0 ? sums[k] / counts[k] : -1;
}

// Lags from `from` to `to` of the runs at the starts given, four at a time
// where the processor allows.
void profile_lags(const uint8_t* bytes, int n, const std::vector<int>& starts, int run, int from, int to,
                  double* sums, double* counts) {
    const Comparisons& chosen = comparisons();
    auto reach_of = [&](int start) { return std::min(n - start - run, to); };
    size_t j = 0;
    if (chosen.four_runs && run == 64) {
        for (; j + 4 <= starts.size(); j += 4) {
            const uint8_t* group[4];
            int common = to;
            for (int r = 0; r < 4; r++) {
                group[r] = bytes + starts[j + r];
                common = std::min(common, reach_of(starts[j + r]));
            }
            chosen.four_runs(group, from, common, sums, counts);
            // Runs near the end reach fewer lags; the others go on alone.
            for (int r = 0; r < 4; r++) {
                const int reach = reach_of(starts[j + r]);
                if (reach > common) chosen.run_lags(group[r], run, std::max(from, common + 1), reach, sums, counts);
            }
        }
    }
    for (; j < starts.size(); j++) chosen.run_lags(bytes + starts[j], run, from, reach_of(starts[j]), sums, counts);
}

// D(k) for every lag up to kmax, each worked out once for the scans below.
std::vector<double> means_of(const double* sums, const double* counts, int kmax) {
    std::vector<double> means(static_cast<size_t>(kmax) + 1);
    for (int k = 0; k <= kmax; k++) means[k] = mean_at(sums, counts, k);
    return means;
}


// What a predicted byte and a missed one weigh for a picture against
// unrelated bytes (predicted by one of `lags` neighbours by chance), and the
// evidence that enters a stretch (some 17 bytes predicted in a row) and
// leaves it (some 60 unrelated bytes with the left neighbours alone, where
// a busy part of a picture is not its end; some 30 with the row above too,
// which predicts more of a picture's bytes).
struct StretchEvidence {
    double predicted, missed, to_enter, to_leave;
};
StretchEvidence stretch_evidence(bool row_above) {
    const double chance = 1 - std::pow(1 - (2.0 * PREDICTED + 1) / 256, row_above ? 5 : 4);
    const double picture = row_above ? 0.6 : 0.5;
    return { std::log(picture / chance), std::log((1 - picture) / (1 - chance)), 12, 25 };
}

// The same for a byte against `lags` bytes, one of them a row away: most
// of a picture's bytes are alike to one of them.
struct RowEvidence {
    double predicts, misses;
};
RowEvidence row_evidence(int lags) {
    const double chance = 1 - std::pow(1 - (2.0 * PREDICTED + 1) / 256, lags), rows = 0.8;
    return { std::log(rows / chance), std::log((1 - rows) / (1 - chance)) };
}

}  // namespace

extern "C" {

// The comparisons in use: "avx2", "sse2" or "plain".
LUAQIN_API const char* rawscan_comparison_path(void) { return chosen_path().path; }

// For every lag k from 1 to kmax: the summed absolute difference between each
// run of `run` bytes at starts[j] and the run k bytes later, added to sums[k],
// and the number of bytes compared added to counts[k]: windows of one region
// add up in place. Runs that would reach past n bytes are left out of that lag.
LUAQIN_API void rawscan_lag_profile(const uint8_t* bytes, int n, const int* starts, int nstarts, int run,
                                    int kmax, double* sums, double* counts) {
    std::vector<int> valid;
    for (int j = 0; j < nstarts; j++)
        if (starts[j] >= 0 && starts[j] + run <= n) valid.push_back(starts[j]);
    profile_lags(bytes, n, valid, run, 1, kmax, sums, counts);
}

// The same for the nlags lags listed: adds to sums[i] and counts[i] for lags[i].
LUAQIN_API void rawscan_lag_list(const uint8_t* bytes, int n, const int* starts, int nstarts, int run,
                                 const int* lags, int nlags, double* sums, double* counts) {
    const Comparisons& chosen = comparisons();
    std::vector<int> valid;
    for (int j = 0; j < nstarts; j++)
        if (starts[j] >= 0 && starts[j] + run <= n) valid.push_back(starts[j]);
    size_t j = 0;
    if (chosen.four_runs_listed && run == 64) {
        // Four runs whose longest lag fits after each of them; the rest alone.
        int longest = 0;
        for (int i = 0; i < nlags; i++) longest = std::max(longest, lags[i]);
        for (; j + 4 <= valid.size(); j += 4) {
            const int room = n - run - *std::max_element(valid.begin() + j, valid.begin() + j + 4);
            if (room < longest) break;
            const uint8_t* group[4] = { bytes + valid[j], bytes + valid[j + 1], bytes + valid[j + 2],
                                        bytes + valid[j + 3] };
            chosen.four_runs_listed(group, room, lags, nlags, sums, counts);
        }
    }
    for (; j < valid.size(); j++) {
        const int start = valid[j];
        const uint8_t* a = bytes + start;
        if (chosen.list_lags && run == 64) {
            chosen.list_lags(a, n - start - run, lags, nlags, sums, counts);
            continue;
        }
        for (int i = 0; i < nlags; i++) {
            if (lags[i] < 1 || start + run + lags[i] > n) continue;
            sums[i] += chosen.difference(a, a + lags[i], run);
            counts[i] += run;
        }
    }
}

// Stretches of a dump whose bytes their neighbours predict: a byte is
// predicted when it lies within PREDICTED of one of the four bytes before it
// (the same channel of the previous pixel at every depth, or the pixel
// itself) or, once a picture's row is known, of the byte a row above.
// Unrelated bytes (noise, compressed data) are predicted by chance alone;
// a picture's, flat or busy, mostly are. A cumulative sum of each byte's
// log-likelihood ratio (picture against chance) finds where that changes
// to the byte.
LUAQIN_API int rawscan_stretch(const uint8_t* p, int from, int len, int row_lag, double base, double* state) {
    const StretchEvidence e = stretch_evidence(row_lag > 0);
    const PredictedMask predicted_16 = comparisons().predicted_mask;
    bool inside = state[0] != 0;
    double evidence = state[1], start = state[2], end = state[3];
    // One byte of evidence; true when the stretch ends with it.
    auto weigh = [&](int i, bool is_predicted) {
        const double ratio = is_predicted ? e.predicted : e.missed;
        if (!inside) {
            if (evidence == 0) start = base + i;
            evidence = std::max(0.0, evidence + ratio);
            if (evidence > e.to_enter) inside = true, evidence = 0, end = base + i + 1;
            return false;
        }
        evidence = std::max(0.0, evidence - ratio);
        if (evidence == 0) end = base + i + 1;
        return evidence > e.to_leave;
    };
    int i = from;
    while (i < len) {
        if (i + 16 > len) {
            if (weigh(i, predicted(p + i, row_lag))) break;
            i++;
            continue;
        }
        // Sixteen at a time; a block that changes nothing (noise with no
        // evidence, a picture's bytes all predicted) is passed whole.
        const uint32_t mask = predicted_16(p + i, row_lag);
        if (!inside && evidence == 0 && mask == 0) {
            i += 16;
            continue;
        }
        if (inside && evidence == 0 && mask == 0xFFFF) {
            i += 16;
            end = base + i;
            continue;
        }
        bool left = false;
        for (int j = 0; j < 16 && !left; j++, i++) left = weigh(i, (mask >> j) & 1);
        if (left) {
            i--;
            break;
        }
    }
    if (i < len) {
        state[0] = 0, state[1] = 0, state[2] = start, state[3] = end;
        return i + 1;
    }
    state[0] = inside, state[1] = evidence, state[2] = start, state[3] = inside ? end : start;
    return len;
}

// Where a picture's rows start: of the points c in [lo, hi], the one after
// which the bytes best predict the bytes a row (L) further on or their
// right neighbours (a first row of an outline differs from the next), and
// before which they least do. The caller gives bytes up to hi + L (L >= 4).
LUAQIN_API int rawscan_rows_start(const uint8_t* p, int lo, int hi, int L) {
    const RowEvidence e = row_evidence(5);
    double sum = 0, best = 0;
    int at = hi;
    for (int i = hi - 1; i >= lo; i--) {
        const int v = p[i];
        const bool predicts = alike(v, p[i + L]) || alike(v, p[i + 1]) || alike(v, p[i + 2]) || alike(v, p[i + 3]) ||
                              alike(v, p[i + 4]);
        sum += predicts ? e.predicts : e.misses;
        if (sum > best) best = sum, at = i;
    }
    return at;
}

// Where they end: of the points c in [lo, hi], the one before which the
// bytes are most alike to the bytes a row back and after which they are
// least. The caller gives bytes from lo - L.
LUAQIN_API int rawscan_rows_end(const uint8_t* p, int lo, int hi, int L) {
    const RowEvidence e = row_evidence(1);
    double sum = 0, best = 0;
    int at = lo;
    for (int i = lo; i < hi; i++) {
        sum += alike(p[i], p[i - L]) ? e.predicts : e.misses;
        if (sum > best) best = sum, at = i + 1;
    }
    return at;
}

// How many of the len bytes at p hold the value of the first (from_end 0)
// or of the last, counted from that end.
LUAQIN_API int rawscan_run_length(const uint8_t* p, int len, int from_end) {
    if (len <= 0) return 0;
    int n = 1;
    if (from_end) {
        while (n < len && p[len - 1 - n] == p[len - 1]) n++;
    } else {
        while (n < len && p[n] == p[0]) n++;
    }
    return n;
}

// Which of the four phases of the len bytes at p holds the bytes 0 or 255
// most often (the alpha or filler byte of 32-bit pixels): 0 to 3, the last
// one while it ties, else the first.
LUAQIN_API int rawscan_extreme_phase(const uint8_t* p, int len) {
    int extreme[4] = { 0, 0, 0, 0 };
    for (int i = 0; i < len; i++) extreme[i & 3] += p[i] == 0 || p[i] == 255;
    int best = 3;
    for (int phase = 0; phase < 4; phase++)
        if (extreme[phase] > extreme[best]) best = phase;
    return best;
}

// Summed absolute difference of the len bytes at a and at b.
LUAQIN_API double rawscan_difference(const uint8_t* a, const uint8_t* b, int len) {
    return comparisons().difference(a, b, len);
}

// The lags of the profile (sums and counts up to kmax) worth measuring again
// closely: of the lags from `first` seen by at least `enough` bytes whose
// D(k) is no higher than one pixel (B bytes) either side, the `limit` with
// the lowest D, in lag order. Gives how many were written to lags.
LUAQIN_API int rawscan_deepest_dips(const double* sums, const double* counts, int kmax, int first, int B,
                                    double enough, int limit, int* lags) {
    const std::vector<double> means = means_of(sums, counts, kmax);
    std::vector<std::pair<double, int>> dips;
    for (int k = first; k <= kmax - B; k++) {
        const double d = counts[k] >= enough ? means[k] : -1;
        if (d < 0) continue;
        const double before = means[k - B], after = means[k + B];
        if ((before < 0 || d <= before) && (after < 0 || d <= after)) dips.emplace_back(d, k);
    }
    double cut = dips.empty() ? 0 : std::max_element(dips.begin(), dips.end())->first;
    if (static_cast<int>(dips.size()) > limit && limit > 0) {
        std::vector<double> depths(dips.size());
        for (size_t i = 0; i < dips.size(); i++) depths[i] = dips[i].first;
        std::nth_element(depths.begin(), depths.begin() + (limit - 1), depths.end());
        cut = depths[limit - 1];
    }
    int taken = 0;
    for (const auto& dip : dips) {
        if (taken >= limit) break;
        if (dip.first <= cut) lags[taken++] = dip.second;
    }
    return taken;
}

// The best strides of the profile for pixels of B bytes, at most `limit`,
// best first: each stride from `first` to kmax - B seen by at least `enough`
// bytes gets a row score, 1 when rows repeat exactly, 0 when they are as
// unrelated as bytes far apart (the level), weighed by how sharply D dips
// below the strides one pixel either side; those scoring below `threshold`
// are dropped. A stride's multiples dip too, some (pictures with a grid of
// their own) deeper than the rows: a stride 2 to 8 times one that scores at
// least three quarters as well keeps 0.7 of its score. Gives how many went
// to strides and scores.
LUAQIN_API int rawscan_row_scores(const double* sums, const double* counts, int kmax, int first, int B,
                                  double enough, double level, double threshold, int limit, int* strides,
                                  double* scores) {
    const std::vector<double> means = means_of(sums, counts, kmax);
    std::vector<double> raw(static_cast<size_t>(kmax) + 1, -1);
    std::vector<std::pair<double, int>> kept;
    for (int S = first; S <= kmax - B; S++) {
        if (!(counts[S] >= enough)) continue;
        const double here = means[S], before = means[S - B], after = means[S + B];
        if (here < 0 || before < 0 || after < 0 || here >= before || here > after) continue;
        const double rows = 1 - here / level;
        const double sharp = 1 - here / ((before + after) / 2);
        const double score = rows * (0.3 + 0.7 * sharp);
        if (score >= threshold) raw[S] = score;
    }
    for (int S = first; S <= kmax - B; S++) {
        if (raw[S] < 0) continue;
        double score = raw[S];
        for (int d = 2; d <= 8 && d * 2 * first <= S; d++) {
            if (S % d == 0 && raw[S / d] >= 0.75 * raw[S]) {
                score *= 0.7;
                break;
            }
        }
        kept.emplace_back(-score, S);
    }
    const size_t n = std::min(kept.size(), static_cast<size_t>(limit < 0 ? 0 : limit));
    std::partial_sort(kept.begin(), kept.begin() + n, kept.end());
    for (size_t i = 0; i < n; i++) {
        strides[i] = kept[i].second;
        scores[i] = -kept[i].first;
    }
    return static_cast<int>(n);
}

// Byte statistics of the len bytes at p, phase bytes after the region's
// start, added in place: how often each value occurs (histogram, all bytes
// but the last); for packed fields of 1, 2 and 4 bits the mean difference of
// neighbouring fields within a byte (fields[0..2]) and of the top fields of
// a byte and the next (fields[3..5]); and the difference of each byte and
// the next summed by phase of 3 and of 4 (steps3, steps4).
LUAQIN_API void rawscan_byte_statistics(const uint8_t* p, int len, int phase, double* histogram, double* fields,
                                        double* steps3, double* steps4) {
    double w1 = fields[0], w2 = fields[1], w4 = fields[2], a1 = fields[3], a2 = fields[4], a4 = fields[5];
    phase = (phase % 12 + 12) % 12;
    // What the fields within a byte add, per byte value, worked out once.
    struct Within {
        double bits, pairs, nibbles;
    };
    static const auto within = [] {
        std::array<Within, 256> table{};
        for (int b = 0; b < 256; b++) {
            int flips = 0;
            for (int bit = 0; bit < 7; bit++) flips += ((b >> bit) ^ (b >> (bit + 1))) & 1;
            const int f0 = b & 3, f1 = (b >> 2) & 3, f2 = (b >> 4) & 3, f3 = b >> 6;
            table[b] = { flips / 7.0, (std::abs(f0 - f1) + std::abs(f1 - f2) + std::abs(f2 - f3)) / 3.0,
                         static_cast<double>(std::abs((b & 15) - (b >> 4))) };
        }
        return table;
    }();
    int phase3 = phase % 3, phase4 = phase % 4;
    for (int i = 0; i + 1 < len; i++) {
        const int b = p[i], c = p[i + 1];
        histogram[b] += 1;
        const Within& fields_of_b = within[b];
        w4 += fields_of_b.nibbles;
        a4 += std::abs((b >> 4) - (c >> 4));
        w2 += fields_of_b.pairs;
        a2 += std::abs((b >> 6) - (c >> 6));
        w1 += fields_of_b.bits;
        a1 += (b >> 7) == (c >> 7) ? 0 : 1;
        const int d = std::abs(b - c);
        steps3[phase3] += d;
        steps4[phase4] += d;
        phase3 = phase3 == 2 ? 0 : phase3 + 1;
        phase4 = (phase4 + 1) & 3;
    }
    fields[0] = w1, fields[1] = w2, fields[2] = w4, fields[3] = a1, fields[4] = a2, fields[5] = a4;
}

// The fields of bpp bits (1, 2 or 4) of the nbytes at p, in pixel order
// (from the lowest bits of each byte, or the highest with msb_first), each
// scaled to 0..255 into out (nbytes * 8 / bpp bytes).
LUAQIN_API void rawscan_unpack(const uint8_t* p, int nbytes, int bpp, int msb_first, uint8_t* out) {
    const int per_byte = 8 / bpp, mask = (1 << bpp) - 1, scale = 255 / mask;
    for (int i = 0; i < nbytes; i++) {
        const int b = p[i];
        for (int k = 0; k < per_byte; k++) {
            const int shift = msb_first ? 8 - bpp * (k + 1) : bpp * k;
            *out++ = static_cast<uint8_t>(((b >> shift) & mask) * scale);
        }
    }
}

// How fields of bpp bits relate by their place in a byte, over the len bytes
// at p: for the field at place k (pixel order as in rawscan_unpack), the
// summed difference to the next field (near[k]) and to the one after it
// (next[k]), which may lie in the following byte, and how often each field
// value occurs (histogram, 2^bpp counts). At the true depth and bit order
// every place is alike and neighbours are alike; fields smaller than a
// pixel are unrelated bits of one value.
LUAQIN_API void rawscan_field_pairs(const uint8_t* p, int len, int bpp, int msb_first, double* near, double* next,
                                    double* histogram) {
    const int per_byte = 8 / bpp, mask = (1 << bpp) - 1;
    uint8_t field[256][8];
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < per_byte; k++) field[b][k] = (b >> (msb_first ? 8 - bpp * (k + 1) : bpp * k)) & mask;
    // A pair of fields within one byte depends on that byte alone: counted
    // by byte value; only the pairs across a byte's end look at the next.
    int64_t count[256] = {};
    int64_t near_last = 0, next_second_last = 0, next_last = 0;
    const int last = per_byte - 1;
    for (int i = 0; i + 1 < len; i++) {
        const uint8_t* here = field[p[i]];
        const uint8_t* after = field[p[i + 1]];
        count[p[i]]++;
        near_last += std::abs(here[last] - after[0]);
        next_second_last += std::abs(here[last - 1] - after[0]);
        next_last += std::abs(here[last] - after[1 % per_byte]);
    }
    for (int b = 0; b < 256; b++) {
        const int64_t c = count[b];
        if (c == 0) continue;
        const uint8_t* f = field[b];
        for (int k = 0; k < per_byte; k++) {
            histogram[f[k]] += static_cast<double>(c);
            if (k + 1 < per_byte) near[k] += static_cast<double>(c * std::abs(f[k] - f[k + 1]));
            if (k + 2 < per_byte) next[k] += static_cast<double>(c * std::abs(f[k] - f[k + 2]));
        }
    }
    near[last] += static_cast<double>(near_last);
    next[last - 1] += static_cast<double>(next_second_last);
    next[last] += static_cast<double>(next_last);
}

// Marks in varies[0..S) the columns of the `rows` rows of S bytes at p whose
// byte is not the same in every row (a row's padding is the same in all).
LUAQIN_API void rawscan_constant_columns(const uint8_t* p, int S, int rows, uint8_t* varies) {
    for (int r = 1; r < rows; r++) {
        const uint8_t* row = p + static_cast<size_t>(r) * S;
        for (int c = 0; c < S; c++) varies[c] |= row[c] != p[c];
    }
}

// What rows of each of the nstrides strides cost to code, added to costs:
// each of the n bytes at p predicted from the byte B before it (the same
// channel of the pixel to its left), the byte S before it (the row above)
// and the byte S + B before it by LOCO-I's median predictor, each residual
// costing log2(1 + |residual|). The bytes up to the largest S + B before p
// are read.
LUAQIN_API void rawscan_coded_bits(const uint8_t* p, int n, const int* strides, int nstrides, int B,
                                   double* costs) {
    static const auto bits = [] {
        std::array<double, 256> table{};
        for (int d = 0; d < 256; d++) table[d] = std::log2(1.0 + d);
        return table;
    }();
    for (int k = 0; k < nstrides; k++) {
        const int S = strides[k];
        double total = 0;
        for (int i = 0; i < n; i++) {
            const int a = p[i - B], b = p[i - S], c = p[i - S - B];
            const int low = std::min(a, b), high = std::max(a, b);
            const int guess = c >= high ? low : c <= low ? high : a + b - c;
            total += bits[std::abs(p[i] - guess)];
        }
        costs[k] += total;
    }
}

}  // extern "C"
