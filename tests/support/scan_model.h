// SPDX-License-Identifier: MIT
// Plain models of the finder's native comparisons (host/rawscan/comparisons.cc),
// written from what each promises, byte by byte, with no grouping, tables or
// vectors: the comparisons' test and their fuzz target check every path
// against them.
#pragma once

#include <stdint.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace scan_model {

// Sum of |a[i] - b[i]| over len bytes.
inline double difference(const uint8_t* a, const uint8_t* b, int len) {
    double sum = 0;
    for (int i = 0; i < len; i++) sum += std::abs(a[i] - b[i]);
    return sum;
}

// What the runs of `run` bytes at each of starts add at lag k: the summed
// difference to the run k bytes later and the bytes compared, for the runs
// that lie, with their partner, inside the n bytes.
struct LagSum {
    double sum = 0, compared = 0;
};
inline LagSum lag_sum(const uint8_t* bytes, int n, const std::vector<int>& starts, int run, int k) {
    LagSum s;
    if (k < 1) return s;
    for (int start : starts)
        if (start >= 0 && static_cast<int64_t>(start) + run + k <= n) {
            s.sum += difference(bytes + start, bytes + start + k, run);
            s.compared += run;
        }
    return s;
}

// The field of bpp bits at pixel n of the bytes at p.
inline int field(const uint8_t* p, int bpp, bool msb_first, int n) {
    const int per_byte = 8 / bpp, byte = n / per_byte, k = n % per_byte;
    const int shift = msb_first ? 8 - bpp * (k + 1) : bpp * k;
    return (p[byte] >> shift) & ((1 << bpp) - 1);
}

// Packed fields, pixel by pixel: each field's value, its difference to the
// next field and to the one after (which may lie in the next byte), over
// every byte but the last.
inline void field_pairs(const uint8_t* p, int len, int bpp, bool msb_first, double* near, double* next,
                        double* histogram) {
    const int per_byte = 8 / bpp;
    for (int n = 0; n < (len - 1) * per_byte; n++) {
        const int f = field(p, bpp, msb_first, n);
        histogram[f] += 1;
        near[n % per_byte] += std::abs(f - field(p, bpp, msb_first, n + 1));
        next[n % per_byte] += std::abs(f - field(p, bpp, msb_first, n + 2));
    }
}

// Byte statistics, byte by byte: the histogram of every byte but the last;
// for fields of 1, 2 and 4 bits the mean difference of neighbours within a
// byte (fields[0..2]) and of a byte's top field and the next byte's
// (fields[3..5]); each byte's difference to the next summed by its place
// (phase bytes after the region's start) modulo 3 and 4.
inline void byte_statistics(const uint8_t* p, int len, int phase, double* histogram, double* fields,
                            double* steps3, double* steps4) {
    const int within[3] = {8, 4, 2}, bits[3] = {1, 2, 4};
    for (int i = 0; i + 1 < len; i++) {
        histogram[p[i]] += 1;
        for (int f = 0; f < 3; f++) {
            double sum = 0;
            for (int k = 0; k + 1 < within[f]; k++) sum += std::abs(field(p + i, bits[f], false, k) - field(p + i, bits[f], false, k + 1));
            fields[f] += sum / (within[f] - 1);
            fields[3 + f] += std::abs((p[i] >> (8 - bits[f])) - (p[i + 1] >> (8 - bits[f])));
        }
        const int place = ((phase % 12 + 12) % 12 + i % 12) % 12;
        steps3[place % 3] += std::abs(p[i] - p[i + 1]);
        steps4[place % 4] += std::abs(p[i] - p[i + 1]);
    }
}

// The stretch scan, one byte at a time. A byte is predicted when it lies
// within 8 of one of the four before it or of the one row_lag before. The
// evidence weighs each byte by the log-likelihood ratio of a picture's bytes
// (half predicted, 0.6 with the row above) against unrelated ones (predicted
// by chance); 12 of it enters a stretch, 25 against leaves it. state:
// inside, evidence, start, end, as the finder keeps them between calls.
inline int stretch(const uint8_t* p, int from, int len, int row_lag, double base, double* state) {
    auto alike = [](int a, int b) { return std::abs(a - b) <= 8; };
    const double chance = 1 - std::pow(1 - 17.0 / 256, row_lag > 0 ? 5 : 4);
    const double picture = row_lag > 0 ? 0.6 : 0.5;
    const double if_predicted = std::log(picture / chance), if_missed = std::log((1 - picture) / (1 - chance));
    bool inside = state[0] != 0;
    double evidence = state[1], start = state[2], end = state[3];
    for (int i = from; i < len; i++) {
        bool predicted = row_lag > 0 && alike(p[i], p[i - row_lag]);
        for (int back = 1; back <= 4; back++) predicted = predicted || alike(p[i], p[i - back]);
        const double ratio = predicted ? if_predicted : if_missed;
        if (!inside) {
            if (evidence == 0) start = base + i;
            evidence = std::max(0.0, evidence + ratio);
            if (evidence > 12) inside = true, evidence = 0, end = base + i + 1;
            continue;
        }
        evidence = std::max(0.0, evidence - ratio);
        if (evidence == 0) end = base + i + 1;
        if (evidence > 25) {
            state[0] = 0, state[1] = 0, state[2] = start, state[3] = end;
            return i + 1;
        }
    }
    state[0] = inside, state[1] = evidence, state[2] = start, state[3] = inside ? end : start;
    return len;
}

}  // namespace scan_model
