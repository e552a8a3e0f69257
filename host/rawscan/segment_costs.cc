// SPDX-License-Identifier: MIT
// Where the pictures of a dump lie, by what their bytes cost to code
// (tools/rawscan_segments.lua). A picture's bytes cost less coded from their
// neighbours than by their own frequencies; headers, text, noise and
// compressed data do not. Two passes use that: along the dump, in windows of
// a few KB, each byte's cost from its neighbours at the pixel sizes and at
// the lag the window's bytes repeat at (its rows), by the window's own model,
// against the window's order-0 cost; and, once a stretch has a ranked
// layout, each byte's cost from its row neighbours under that layout against
// the stretch's order-0 cost. A cumulative sum of the savings finds where
// they start and stop, to the byte. The lags are found by the comparisons'
// lag profile (comparisons.cc, with its vector paths and their switch); the rest is
// histograms and table look-ups, with no vector path of its own.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "luaqin.h"

extern "C" {
#include "../../tools/rawscan_native.h"
}

namespace {

constexpr int WINDOW = 4096;   // bytes a window of the first pass
constexpr int MAX_PIXEL = 4;   // pixel sizes in bytes tried in a window
constexpr int ROW_LAGS = 2048; // the longest row a window looks for (4096 pixels at 4 bpp)
constexpr double PRIOR = 0.5;  // the estimator's pseudo-count (Krichevsky-Trofimov)
// A byte's own cost is never counted above its 8 bits stored: a byte that no
// model codes well (noise, a byte of another kind of data) saves nothing.
constexpr double STORED = 8;

using Histogram = std::array<uint32_t, 256>;

// A byte inside a run of one value is a picture's flat part or padding
// alike: it is left out of the models, and its saving is fixed.
inline bool in_run(const uint8_t* p, int i) {
    const uint8_t v = p[i];
    return p[i - 1] == v && p[i - 2] == v && p[i - 3] == v && p[i - 4] == v;
}

// Bits each symbol costs under the counts, smoothed, and mixed with a
// uniform code: a symbol the counts never saw costs at most some 12 bits,
// so that unrelated bytes weigh alike under any model.
constexpr double UNIFORM = 1.0 / 16;
template <class Count>
void costs_of(const Count* counts, double* bits) {
    double n = 0;
    for (int s = 0; s < 256; s++) n += counts[s];
    const double total = n + 256 * PRIOR;
    for (int s = 0; s < 256; s++)
        bits[s] = -std::log2((1 - UNIFORM) * (counts[s] + PRIOR) / total + UNIFORM / 256);
}

// c log2 c for the counts a window can hold, made once.
const std::array<float, WINDOW + 1>& count_bits() {
    static const std::array<float, WINDOW + 1> table = [] {
        std::array<float, WINDOW + 1> t{};
        for (int c = 1; c <= WINDOW; c++) t[c] = static_cast<float>(c * std::log2(double(c)));
        return t;
    }();
    return table;
}

// The empirical code length of a window's counts: which of its pixel sizes codes it cheapest.
double length_of(const Histogram& counts) {
    const auto& bits = count_bits();
    uint32_t n = 0;
    double sum = 0;
    for (const uint32_t c : counts) n += c, sum += bits[c];
    return n > 0 ? bits[n] - sum : 0;
}

int median_edge(int a, int b, int c) {
    const int low = std::min(a, b), high = std::max(a, b);
    return c >= high ? low : c <= low ? high : a + b - c;
}

// The running sum of the savings, kept in state[] between calls: [0] inside
// a stretch, [1] the sum since the last zero (outside) or its fall from the
// best (inside), [2] the start, [3] the end, both in absolute bytes.
class Evidence {
public:
    Evidence(double* state, double enter, double leave) : state_(state), enter_(enter), leave_(leave) {
        inside_ = state[0] != 0, sum_ = state[1], start_ = state[2], end_ = state[3];
    }

    // One byte's saving in bits at absolute position at; true when the stretch ends with it.
    bool add(double saving, double at) {
        if (!inside_) {
            if (sum_ == 0) start_ = at;
            sum_ = std::max(0.0, sum_ + saving);
            if (sum_ > enter_) inside_ = true, sum_ = 0, end_ = at + 1;
            return false;
        }
        sum_ = std::min(0.0, sum_ + saving);
        if (sum_ == 0) end_ = at + 1;
        return sum_ < -leave_;
    }

    // Outside a stretch, forgets the evidence so far: a stretch starts after at.
    void forget(double at) {
        if (!inside_) sum_ = 0, start_ = at + 1;
    }

    // Stores the state; ended means a stretch is complete and the next starts afresh.
    void keep(bool ended) {
        if (ended) {
            state_[0] = 0, state_[1] = 0, state_[2] = start_, state_[3] = end_;
            return;
        }
        state_[0] = inside_, state_[1] = sum_, state_[2] = start_, state_[3] = inside_ ? end_ : start_;
    }

private:
    double* state_;
    double enter_, leave_;
    bool inside_;
    double sum_, start_, end_;
};

// One window's models: the order-0 costs of its bytes, and the costs of
// each byte less the byte a pixel before, for the cheapest pixel size.
struct WindowModel {
    float gain[256], residual[256];  // a byte's own cost (at most STORED) less the margin; a residual's cost
    int lag = 1, row = 0;            // the cheapest pixel size; the lag the window's bytes repeat at, or 0

    // Learned from every other byte: as good a model at half the counting.
    void learn(const uint8_t* p, int from, int to, double margin) {
        row = row_lag(p + from, to - from);
        Histogram bytes{}, deltas[MAX_PIXEL + 1]{};
        for (int i = from; i < to; i += 2) {
            if (in_run(p, i)) continue;
            const uint8_t v = p[i];
            bytes[v]++;
            for (int k = 0; k < MAX_PIXEL; k++) deltas[k][uint8_t(v - p[i - 1 - k])]++;
            if (row && i >= row) deltas[MAX_PIXEL][uint8_t(v - p[i - row])]++;
        }
        double best = length_of(deltas[0]);
        int chosen = 0;
        for (int k = 1; k <= (row ? MAX_PIXEL : MAX_PIXEL - 1); k++) {
            const double length = length_of(deltas[k]);
            if (length < best) best = length, chosen = k;
        }
        lag = chosen < MAX_PIXEL ? chosen + 1 : row;
        double own[256], coded[256];
        costs_of(bytes.data(), own);
        costs_of(deltas[chosen].data(), coded);
        for (int v = 0; v < 256; v++) {
            gain[v] = static_cast<float>(std::min(STORED, own[v]) - margin);
            residual[v] = static_cast<float>(coded[v]);
        }
    }

    // A byte's saving from the cheapest of its neighbours at the pixel sizes
    // and a row back: a picture's busy parts are predicted by some,
    // unrelated bytes by none.
    float saving(const uint8_t* p, int i) const {
        const uint8_t v = p[i];
        const float a = std::min(residual[uint8_t(v - p[i - 1])], residual[uint8_t(v - p[i - 2])]);
        float b = std::min(residual[uint8_t(v - p[i - 3])], residual[uint8_t(v - p[i - 4])]);
        if (row && i >= row) b = std::min(b, residual[uint8_t(v - p[i - row])]);
        return gain[v] - std::min(a, b);
    }

private:
    // The lag of the window's rows: where four runs at its start differ
    // least from the bytes a lag further on, if clearly less than elsewhere
    // (packed pixels, whose bytes only their rows predict).
    static int row_lag(const uint8_t* w, int n) {
        constexpr int RUN = 64, RUNS = 4, LEAST = MAX_PIXEL + 1;
        const int kmax = std::min(ROW_LAGS, n - RUN * RUNS);
        if (kmax <= 2 * LEAST) return 0;
        const int starts[RUNS] = { 0, RUN, 2 * RUN, 3 * RUN };
        std::array<double, ROW_LAGS + 1> sums{}, counts{};
        rawscan_lag_profile(w, n, starts, RUNS, RUN, kmax, sums.data(), counts.data());
        double total = 0, least = -1;
        int at = 0, seen = 0;
        for (int k = LEAST; k <= kmax; k++) {
            if (counts[k] <= 0) continue;
            const double d = sums[k] / counts[k];
            total += d, seen++;
            if (least < 0 || d < least) least = d, at = k;
        }
        return seen > 0 && least < 0.5 * total / seen ? at : 0;
    }
};

// Whether a stretch search's figures are sound.
bool sound(const double* state, double enter, double leave) {
    return state && enter > 0 && leave > 0 && std::isfinite(enter) && std::isfinite(leave);
}

// The row predictor of a byte: LOCO-I's median of the same byte of the pixel
// before and of the rows above (forward) or below (backward).
int predicted(const uint8_t* p, int i, int B, int S, bool below) {
    return below ? median_edge(p[i - B], p[i + S], p[i + S - B]) : median_edge(p[i - B], p[i - S], p[i - S - B]);
}

// A byte's cost from its row neighbours: the cheapest of the predictors
// from above, from below (a picture's first row is predicted by the one
// under it), and of the pixel before, above and below alone, as a
// picture's edges are predicted by some; bytes of other data by none.
double row_cost(const uint8_t* p, int i, int B, int S, bool has_below, const double* residual) {
    const uint8_t v = p[i];
    double cost = std::min(residual[uint8_t(v - predicted(p, i, B, S, false))], residual[uint8_t(v - p[i - B])]);
    cost = std::min(cost, residual[uint8_t(v - p[i - S])]);
    if (has_below) {
        cost = std::min(cost, residual[uint8_t(v - predicted(p, i, B, S, true))]);
        cost = std::min(cost, residual[uint8_t(v - p[i + S])]);
    }
    return cost;
}

}  // namespace

extern "C" {

// The first pass over the bytes [from, len) of p (p[from - 4] on readable):
// windows of WINDOW bytes from `from`, each learning its own models, and the
// trailing part of a window only where `final`. Each byte saves its order-0
// cost less its cost from its neighbours, less `margin` bits (a byte in a
// run of one value saves run_saving: sparse line art is mostly runs); the sum
// enters a stretch past `enter` bits and leaves it once `leave` bits below
// its best. base is p[0]'s position in the dump. Returns the index after the
// last byte weighed; where a stretch ended there, state[0] is 0 and
// state[2], state[3] hold it.
LUAQIN_API int rawscan_cost_stretch(const uint8_t* p, int from, int len, int final, double margin, double run_saving,
                                    double enter, double leave, double base, double* state) {
    if (!p || from < 4 || len <= from || !sound(state, enter, leave)) return from;
    Evidence evidence(state, enter, leave);
    WindowModel model;
    int i = from;
    while (i < len) {
        const int to = std::min(len, i + WINDOW);
        if (to - i < WINDOW && !final) break;
        model.learn(p, i, to, margin);
        for (; i < to; i++) {
            if (in_run(p, i)) {
                if (evidence.add(run_saving, base + i)) {
                    evidence.keep(true);
                    return i + 1;
                }
                continue;
            }
            if (evidence.add(model.saving(p, i), base + i)) {
                evidence.keep(true);
                return i + 1;
            }
        }
    }
    evidence.keep(false);
    return i;
}

// Counts for the second pass over [from, to) of p, for pixels of B bytes in
// rows S bytes apart (the caller gives bytes from from - S - B): the bytes'
// own counts into order0[256], the residuals from the row predictor into
// residual[256]. Bytes in runs of one value are left out, as the pass does.
LUAQIN_API void rawscan_row_counts(const uint8_t* p, int from, int to, int B, int S, double* order0,
                                   double* residual) {
    if (!p || B < 1 || S < B || from < std::max(4, S + B) || !order0 || !residual) return;
    for (int i = from; i < to; i++) {
        if (in_run(p, i)) continue;
        order0[p[i]] += 1;
        residual[uint8_t(p[i] - predicted(p, i, B, S, false))] += 1;
    }
}

// Bits each symbol costs under counts[256], smoothed, into bits[256].
LUAQIN_API void rawscan_symbol_costs(const double* counts, double* bits) {
    if (counts && bits) costs_of(counts, bits);
}

// The second pass over [from, to) of p, as the first but each byte coded
// from its row neighbours (the cheaper of the rows above and below: a
// picture's first row is predicted by the one under it), with the costs of
// rawscan_row_counts' counts. The caller gives bytes from from - S - B and
// `after` bytes past to; past that the rows below are not asked.
LUAQIN_API int rawscan_row_stretch(const uint8_t* p, int from, int to, int after, int B, int S,
                                   const double* order0, const double* residual, double margin, double enter,
                                   double leave, double base, double* state) {
    if (!p || B < 1 || S < B || from < std::max(4, S + B) || to <= from || !order0 || !residual || !sound(state, enter, leave))
        return from;
    Evidence evidence(state, enter, leave);
    const int below_to = to + std::max(0, after) - S;
    int run = 0;
    for (int i = from; i < to; i++) {
        run = in_run(p, i) ? run + 1 : 0;
        const double saving =
            run ? 0 : std::min(STORED, order0[p[i]]) - row_cost(p, i, B, S, i < below_to, residual) - margin;
        // A run of a row or more before a picture is padding or the picture's
        // flat top: its start is found back from the first row that varies.
        if (run >= S) evidence.forget(base + i);
        if (evidence.add(saving, base + i)) {
            evidence.keep(true);
            return i + 1;
        }
    }
    evidence.keep(false);
    return to;
}

// Where a picture's rows begin, back from s (not before lo): a picture's
// first bytes that its neighbours do not tell (a flat top, a sprite's empty
// first rows) are still like the rows under them. Each byte from s - 1 down
// saves as the second pass's do, coded from the byte a row below alone (the
// pixel before may be padding that predicts padding); a byte
// equal to the one a row below saves a bit (a flat top's rows are whole). Returns the start after which
// the savings are greatest, once they fall `leave` bits below that. The
// caller gives bytes from lo - 4 (and lo - B) to s + S + 4.
LUAQIN_API int rawscan_rows_back(const uint8_t* p, int lo, int s, int B, int S, const double* order0,
                                 const double* residual, double margin, double leave) {
    if (!p || B < 1 || S < B || lo < std::max(4, B) || s <= lo || !order0 || !residual || !(leave > 0)) return s;
    double sum = 0, best = 0;
    int at = s;
    for (int i = s - 1; i >= lo; i--) {
        const uint8_t v = p[i];
        double saving = 0;
        if (in_run(p, i) || (p[i + 1] == v && p[i + 2] == v && p[i + 3] == v && p[i + 4] == v)) {
            // (padding and a flat top alike, to their first byte: the runs' edges tell them apart)
        } else if (v == p[i + S]) {
            saving = 1;
        } else {
            const double cost =
                std::min(residual[uint8_t(v - p[i + S])], residual[uint8_t(v - predicted(p, i, B, S, true))]);
            saving = std::min(STORED, order0[v]) - cost - margin;
        }
        sum += saving;
        if (sum > best) best = sum, at = i;
        if (sum < best - leave) break;
    }
    return at;
}

}  // extern "C"
