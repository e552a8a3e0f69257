// Byte comparisons for the layout finder (tools/rawscan.lua), called through
// LuaJIT's FFI: the finder compares runs of a dump with the bytes a candidate
// row stride further on, thousands of strides at a time, which plain Lua
// cannot do at the speed of a disk.

#include <stddef.h>
#include <stdint.h>

#include <im/im_image.h>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace {

// Sum of |a[i] - b[i]| over len bytes.
uint32_t absolute_difference(const uint8_t* a, const uint8_t* b, int len) {
    uint32_t sum = 0;
    int i = 0;
#if defined(__SSE2__)
    __m128i total = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        total = _mm_add_epi64(total, _mm_sad_epu8(x, y));
    }
    sum = static_cast<uint32_t>(_mm_cvtsi128_si32(total)) +
          static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
#endif
    for (; i < len; i++) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return sum;
}

}  // namespace

extern "C" {

// For every lag k from 1 to kmax: the summed absolute difference between each
// run of `run` bytes at starts[j] and the run k bytes later, into sums[k], and
// the number of bytes compared into counts[k]. Runs that would reach past n
// bytes are left out of that lag.
LUAQIN_API void rawscan_lag_profile(const uint8_t* bytes, int n, const int* starts, int nstarts, int run,
                                    int kmax, double* sums, double* counts) {
    for (int k = 0; k <= kmax; k++) sums[k] = counts[k] = 0;
    for (int j = 0; j < nstarts; j++) {
        const int start = starts[j];
        if (start < 0 || start + run > n) continue;
        const uint8_t* a = bytes + start;
        const int reach = n - start - run < kmax ? n - start - run : kmax;
#if defined(__SSE2__)
        // The usual runs of 32 or 64 bytes stay in registers across the lags.
        if (run == 64 || run == 32) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
            const __m128i a2 = run == 64 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32)) : a0;
            const __m128i a3 = run == 64 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 48)) : a1;
            for (int k = 1; k <= reach; k++) {
                const uint8_t* b = a + k;
                __m128i total = _mm_add_epi64(
                    _mm_sad_epu8(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
                    _mm_sad_epu8(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16))));
                if (run == 64)
                    total = _mm_add_epi64(total, _mm_add_epi64(
                        _mm_sad_epu8(a2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32))),
                        _mm_sad_epu8(a3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 48)))));
                sums[k] += _mm_cvtsi128_si32(total) + _mm_cvtsi128_si32(_mm_srli_si128(total, 8));
                counts[k] += run;
            }
            continue;
        }
#endif
        for (int k = 1; k <= reach; k++) {
            sums[k] += absolute_difference(a, a + k, run);
            counts[k] += run;
        }
    }
}

// The same for the nlags lags listed, each at most kmax: sums[i] and
// counts[i] for lags[i].
LUAQIN_API void rawscan_lag_list(const uint8_t* bytes, int n, const int* starts, int nstarts, int run,
                                 const int* lags, int nlags, double* sums, double* counts) {
    for (int i = 0; i < nlags; i++) sums[i] = counts[i] = 0;
    for (int j = 0; j < nstarts; j++) {
        const int start = starts[j];
        if (start < 0 || start + run > n) continue;
        const uint8_t* a = bytes + start;
        for (int i = 0; i < nlags; i++) {
            if (lags[i] < 1 || start + run + lags[i] > n) continue;
            sums[i] += absolute_difference(a, a + lags[i], run);
            counts[i] += run;
        }
    }
}

// Summed absolute difference of the len bytes at a and at b.
LUAQIN_API double rawscan_difference(const uint8_t* a, const uint8_t* b, int len) {
    return absolute_difference(a, b, len);
}

}  // extern "C"
