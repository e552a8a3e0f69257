// SPDX-License-Identifier: MIT
// What the bytes of a region cost to code under a candidate layout, for the
// layout finder (tools/rawscan_measure.lua): a layout is right when it makes
// the bytes cheap to code. Each sample is predicted from its neighbours to
// the left, above and above-left (the median edge predictor of LOCO-I), the
// residuals are coded by an adaptive model of each channel in contexts of
// its neighbours (counts and a small pseudo-count), a colour channel less
// the previous one's residual where that is cheaper. The bytes coded are the
// same for every candidate: whole windows of the region, each pixel that
// begins in one.

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "luaqin.h"

extern "C" {
#include "../../tools/rawscan_native.h"
}

namespace {

constexpr int MAX_CHANNELS = 4;
// Residuals are coded in contexts of how busy the neighbourhood is (as
// LOCO-I's: the gradients of left, above, above-left and above-right, on an
// 8-bit scale whatever the depth, so that every depth is weighed by one
// model): flat parts of a picture cost next to nothing. One context more
// holds the samples predicted from above alone (padding, frames, a row's
// first pixel).
constexpr int BUSY_CONTEXTS = 8, CONTEXTS = BUSY_CONTEXTS + 1;
constexpr int ABOVE_ONLY_CONTEXT = CONTEXTS - 1;
// The estimator's pseudo-count: a twentieth rather than Krichevsky and
// Trofimov's half, so that a model of many channels or contexts pays little
// for the symbols it never sees (tune half: 341 of 711 first against 337).
constexpr double PRIOR = 0.05;

// One channel's residuals: its histogram, and where it is a colour channel
// after another, the histogram of its residual less the previous one's.
struct ChannelModel {
    int bits = 8;
    bool delta = false;
    int alphabet = 256;
    std::vector<double> direct, less_previous;  // a histogram for each context, one after the other
};

// The adaptive code length of a sequence with these counts of `alphabet`
// symbols under the Krichevsky-Trofimov estimator: it does not depend on
// their order, so counting is enough.
double adaptive_bits(const double* counts, int size) {
    const double alphabet = size;
    const double prior = PRIOR;
    const double start = std::lgamma(prior);
    double n = 0, nats = 0;
    for (int s = 0; s < size; s++) {
        const double c = counts[s];
        n += c;
        if (c > 0) nats -= std::lgamma(c + prior) - start;
    }
    if (n == 0) return 0;
    nats += std::lgamma(n + alphabet * prior) - std::lgamma(alphabet * prior);
    return nats / std::log(2.0);
}

// Pixels read from the bytes: each depth a type, chosen once per candidate.
struct Packed {
    int bpp, mask;
    bool msb_first;
    int channels() const { return 1; }
    void bits_of(int* bits) const { bits[0] = bpp; }
    void read(const uint8_t* base, int64_t bit, int* out) const {
        const int byte = base[bit >> 3], place = static_cast<int>(bit & 7);
        out[0] = (byte >> (msb_first ? 8 - bpp - place : place)) & mask;
    }
};

struct Bytes {
    int count;  // 1 grey, 3 RGB, 4 RGB and a fourth byte
    int channels() const { return count; }
    void bits_of(int* bits) const { std::fill(bits, bits + count, 8); }
    void read(const uint8_t* base, int64_t bit, int* out) const {
        const uint8_t* p = base + (bit >> 3);
        for (int c = 0; c < count; c++) out[c] = p[c];
    }
};

struct Word {
    int format;  // 0 RGB565, 1 RGB555, 2 grey
    bool big_endian;
    // Grey words are their high and low bytes: a sample widened from 8 bits
    // repeats its high byte in its low one, which the channels' delta codes free.
    // RGB555's top bit is a channel of its own: every bit of a word is coded.
    int channels() const { return format == 0 ? 3 : format == 1 ? 4 : 2; }
    void bits_of(int* bits) const {
        if (format == 2) bits[0] = bits[1] = 8;
        else bits[0] = 5, bits[1] = format == 0 ? 6 : 5, bits[2] = 5, bits[3] = 1;
    }
    void read(const uint8_t* base, int64_t bit, int* out) const {
        const uint8_t* p = base + (bit >> 3);
        const int w = big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0];
        if (format == 2) out[0] = w >> 8, out[1] = w & 255;
        else if (format == 0) out[0] = w >> 11, out[1] = (w >> 5) & 63, out[2] = w & 31;
        else out[0] = (w >> 10) & 31, out[1] = (w >> 5) & 31, out[2] = w & 31, out[3] = w >> 15;
    }
};

// The context of a sample from its neighbours a (left), b (above), c
// (above-left) and d (above-right), of `bits` bits.
int context_of(int a, int b, int c, int d, int bits) {
    int g = std::abs(d - b) + std::abs(b - c) + std::abs(c - a);
    g = bits >= 8 ? g >> (bits - 8) : g << (8 - bits);
    return g == 0 ? 0 : g <= 2 ? 1 : g <= 5 ? 2 : g <= 10 ? 3 : g <= 20 ? 4 : g <= 40 ? 5 : g <= 80 ? 6 : 7;
}

int median_edge(int a, int b, int c) {
    const int low = std::min(a, b), high = std::max(a, b);
    return c >= high ? low : c <= low ? high : a + b - c;
}

// A residual as a signed number of the channel's width.
int signed_of(int residual, int bits) {
    const int size = 1 << bits;
    residual &= size - 1;
    return residual >= size / 2 ? residual - size : residual;
}

class Coder {
public:
    Coder(int channels, const int* bits) : channels_(channels) {
        for (int k = 0; k < channels; k++) {
            ChannelModel& m = models_[k];
            m.bits = bits[k];
            m.alphabet = 1 << bits[k];
            m.direct.assign(size_t(m.alphabet) * CONTEXTS, 0);
            // Colour channels move together; a fourth byte (alpha, filler) does not.
            m.delta = k > 0 && k < 3;
            if (m.delta) m.less_previous.assign(m.direct.size(), 0);
        }
    }

    void sample(int k, int value, int prediction, int previous_residual, int context) {
        ChannelModel& m = models_[k];
        const int residual = signed_of(value - prediction, m.bits);
        const size_t at = size_t(context) * m.alphabet;
        count(m, m.direct, at, residual);
        if (m.delta && k > 0) {
            const int shift = m.bits - models_[k - 1].bits;
            const int scaled = shift >= 0 ? previous_residual * (1 << shift) : previous_residual >> -shift;
            count(m, m.less_previous, at, signed_of(residual - scaled, m.bits));
        }
        residuals_[k] = residual;
    }

    int residual(int k) const { return residuals_[k]; }

    double bits() const {
        double total = 0;
        for (int k = 0; k < channels_; k++) {
            const ChannelModel& m = models_[k];
            double own = contexts_bits(m, m.direct);
            // One bit says which of the two ways a channel is coded.
            if (m.delta) own = std::min(own, contexts_bits(m, m.less_previous)) + 1;
            total += own;
        }
        return total;
    }

private:
    static double contexts_bits(const ChannelModel& m, const std::vector<double>& counts) {
        double total = 0;
        for (int c = 0; c < CONTEXTS; c++)
            total += adaptive_bits(counts.data() + size_t(c) * m.alphabet, m.alphabet);
        return total;
    }

    static void count(const ChannelModel& m, std::vector<double>& all, size_t at, int residual) {
        all[at + (residual & (m.alphabet - 1))] += 1;
    }

    int channels_;
    std::array<ChannelModel, MAX_CHANNELS> models_;
    std::array<int, MAX_CHANNELS> residuals_{};
};

// A window's bytes and context lie within the region: nothing before its start.
bool sound(const rawscan_window& w) {
    return w.bytes && w.len >= 0 && w.before >= 0 && w.after >= 0 && w.before <= w.pos;
}

bool sound(const rawscan_candidate& c) {
    const bool depth = c.bpp == 1 || c.bpp == 2 || c.bpp == 4 || c.bpp == 8 || c.bpp == 16 || c.bpp == 24 ||
                       c.bpp == 32;
    // Rows start where a pixel may: on a pixel's bits in a byte when packed, on a byte when not.
    const int grain = c.bpp < 8 ? c.bpp : 8;
    return depth && c.width > 0 && c.stride_bits >= int64_t(c.width) * c.bpp && c.stride_bits % grain == 0 &&
           c.frame_bytes >= 0 &&
           (c.word >= 0 && c.word <= 2) && (c.frame_bytes == 0 || (int64_t(c.frame_bytes) * 8) % c.stride_bits == 0);
}

// Codes every pixel that begins in the window, and a padded row's bytes
// after its pixels; adds the bytes they cover to `covered`.
template <class Depth>
void code_window(const Depth& depth, const rawscan_candidate& c, const rawscan_window& w, Coder& coder,
                 double& covered) {
    const int channels = depth.channels();
    int bits[MAX_CHANNELS];
    depth.bits_of(bits);
    const int64_t R = c.stride_bits, b = c.bpp;
    const int64_t first_bit = int64_t(w.pos) * 8, end_bit = first_bit + int64_t(w.len) * 8;
    const int64_t low_bit = first_bit - int64_t(w.before) * 8, high_bit = end_bit + int64_t(w.after) * 8;
    // Bits of the region from the window's base.
    auto readable = [&](int64_t bit) { return bit >= low_bit && bit + b <= high_bit; };
    const uint8_t* base = w.bytes - w.pos;  // region bit 0, never read below low_bit
    const uint8_t* echo_base = w.echo ? w.echo - w.pos : nullptr;
    const int64_t frame_bits = int64_t(c.frame_bytes) * 8;
    const int64_t pixels_bits = int64_t(c.width) * b;
    int left[MAX_CHANNELS], up[MAX_CHANNELS], up_left[MAX_CHANNELS], up_right[MAX_CHANNELS], here[MAX_CHANNELS];
    for (int64_t row = first_bit / R; row * R < end_bit; row++) {
        const int64_t start = row * R;
        const bool above_row = start >= R;
        const bool echoed = frame_bits > 0 && start >= frame_bits;
        // Rows with no row above are left out for every candidate alike: coded
        // from the left alone they would favour rows as long as the region.
        if (!above_row && !echoed) continue;
        int64_t x = start >= first_bit ? 0 : (first_bit - start + b - 1) / b;
        for (; x < c.width; x++) {
            const int64_t bit = start + x * b;
            if (bit >= end_bit) break;
            if (!readable(bit)) break;
            if (!echoed && !readable(bit - R - (x > 0 ? b : 0))) continue;
            depth.read(base, bit, here);
            if (echoed) {
                // The same pixel a frame before: in the window's own bytes, or a copy of them.
                if (readable(bit - frame_bits)) depth.read(base, bit - frame_bits, up);
                else if (echo_base) depth.read(echo_base, bit, up);
                else continue;
                for (int k = 0; k < channels; k++)
                    coder.sample(k, here[k], up[k], k ? coder.residual(k - 1) : 0, ABOVE_ONLY_CONTEXT);
            } else {
                const bool has_left = x > 0 && readable(bit - b);
                depth.read(base, bit - R, up);
                if (has_left) {
                    depth.read(base, bit - b, left);
                    depth.read(base, bit - R - b, up_left);
                }
                const bool has_right = x + 1 < c.width && readable(bit - R + b);
                if (has_right) depth.read(base, bit - R + b, up_right);
                for (int k = 0; k < channels; k++) {
                    if (!has_left) {
                        coder.sample(k, here[k], up[k], k ? coder.residual(k - 1) : 0, ABOVE_ONLY_CONTEXT);
                        continue;
                    }
                    coder.sample(k, here[k], median_edge(left[k], up[k], up_left[k]), k ? coder.residual(k - 1) : 0,
                                 context_of(left[k], up[k], up_left[k], has_right ? up_right[k] : up[k], bits[k]));
                }
            }
            covered += b / 8.0;
        }
        // A padded row's bits after its pixels are coded too, from the row
        // above, as whole pixels where they fit and as bytes of the first
        // channels where not (BMP's rows of 24-bit pixels).
        const int64_t row_end = start + R, pad_start = start + pixels_bits;
        const int64_t whole_end = pad_start + (row_end - pad_start) / b * b;
        int64_t bit = pad_start;
        if (bit < first_bit) bit += (first_bit - bit + b - 1) / b * b;
        for (; bit + b <= row_end && bit < end_bit; bit += b) {
            if (!readable(bit - R) || !readable(bit)) continue;
            depth.read(base, bit, here);
            depth.read(base, bit - R, up);
            for (int k = 0; k < channels; k++)
                coder.sample(k, here[k], up[k], k ? coder.residual(k - 1) : 0, ABOVE_ONLY_CONTEXT);
            covered += b / 8.0;
        }
        bit = whole_end;
        if (bit < first_bit) bit += (first_bit - bit + 7) / 8 * 8;
        for (; bit < row_end && bit < end_bit; bit += 8) {
            if (!readable(bit - R) || bit + 8 > high_bit) continue;
            coder.sample(static_cast<int>((bit - whole_end) / 8) % channels, base[bit >> 3], base[(bit - R) >> 3], 0,
                         ABOVE_ONLY_CONTEXT);
            covered += 1;
        }
    }
}

template <class Depth>
double code_candidate(const Depth& depth, const rawscan_candidate& c, const rawscan_window* windows, int nwindows,
                      double& covered) {
    int bits[MAX_CHANNELS];
    depth.bits_of(bits);
    Coder coder(depth.channels(), bits);
    for (int i = 0; i < nwindows; i++)
        if (sound(windows[i])) code_window(depth, c, windows[i], coder, covered);
    return coder.bits();
}

}  // namespace

extern "C" {

// For each candidate, the bits its pixels (and padding) in the windows code
// to, into bits[i], and the bytes they cover, into bytes[i]. A candidate that
// is no layout (a depth not listed, a row shorter than its pixels) gets -1.
LUAQIN_API void rawscan_code_lengths(const rawscan_window* windows, int nwindows,
                                     const rawscan_candidate* candidates, int ncandidates, double* bits,
                                     double* bytes) {
    for (int i = 0; i < ncandidates; i++) {
        const rawscan_candidate& c = candidates[i];
        double covered = 0, total = -1;
        if (sound(c)) {
            if (c.bpp < 8) {
                total = code_candidate(Packed{c.bpp, (1 << c.bpp) - 1, c.msb_first != 0}, c, windows, nwindows,
                                       covered);
            } else if (c.bpp == 16) {
                total = code_candidate(Word{c.word, c.big_endian != 0}, c, windows, nwindows, covered);
            } else {
                total = code_candidate(Bytes{c.bpp / 8}, c, windows, nwindows, covered);
            }
        }
        bits[i] = total;
        bytes[i] = covered;
    }
}

// The adaptive order-0 code length of the windows' bytes themselves: what a
// layout's saving is measured against.
LUAQIN_API double rawscan_order0_bits(const rawscan_window* windows, int nwindows) {
    std::vector<double> counts(256, 0);
    for (int i = 0; i < nwindows; i++)
        if (sound(windows[i]))
            for (int j = 0; j < windows[i].len; j++) counts[windows[i].bytes[j]] += 1;
    return adaptive_bits(counts.data(), 256);
}

}  // extern "C"
