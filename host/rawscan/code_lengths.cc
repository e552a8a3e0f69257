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
#include <complex>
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

// The ways a channel's sample is predicted, each counted apart and the
// cheapest kept: its neighbours in the picture; that, less the previous
// channel's residual (colour channels move together); and its neighbours in
// the bytes, the previous channel of the same pixel read as the one to its
// left, as a reading of the same bytes at one channel a pixel would. With
// the last way, a layout of several channels codes every sample at least as
// cheaply as its bytes read one channel a pixel, three times as wide. And
// the sample's own value in its neighbours' context: pictures of few levels
// (line art, fonts) code cheaper so than by residuals, which take more values.
enum Way { IN_PICTURE, LESS_PREVIOUS, IN_BYTES, VALUE, WAYS };
// The ways of the first channel and of the others in one pooled model.
constexpr int POOLED_WAYS[][2] = {
    {IN_BYTES, IN_BYTES}, {IN_PICTURE, IN_BYTES}, {IN_PICTURE, IN_PICTURE}, {IN_PICTURE, LESS_PREVIOUS}, {VALUE, VALUE}};

// One channel's residuals: a histogram for each way and context.
struct ChannelModel {
    int bits = 8;
    int alphabet = 256;
    std::array<std::vector<double>, WAYS> counts;  // a histogram for each context, one after the other
};

// The adaptive code length of a sequence with these counts of `alphabet`
// symbols under the Krichevsky-Trofimov estimator: it does not depend on
// their order, so counting is enough.
double adaptive_bits(const double* counts, int size) {
    // lgamma(c + prior) - lgamma(prior) for the small counts most symbols have, computed once.
    constexpr int TABLED = 1 << 14;
    static const std::vector<double> symbol_nats = [] {
        std::vector<double> t(TABLED);
        for (int c = 0; c < TABLED; c++) t[size_t(c)] = std::lgamma(c + PRIOR) - std::lgamma(PRIOR);
        return t;
    }();
    const double alphabet = size;
    double n = 0, nats = 0;
    for (int s = 0; s < size; s++) {
        const double c = counts[s];
        if (c <= 0) continue;
        n += c;
        nats -= c < TABLED ? symbol_nats[size_t(c)] : std::lgamma(c + PRIOR) - std::lgamma(PRIOR);
    }
    if (n == 0) return 0;
    nats += std::lgamma(n + alphabet * PRIOR) - std::lgamma(alphabet * PRIOR);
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
            for (auto& counts : m.counts) counts.assign(size_t(m.alphabet) * CONTEXTS, 0);
        }
    }

    // Channel k's sample, predicted from the picture's neighbours in `context`,
    // and from the bytes' in `bytes_context` where bytes_prediction is not -1.
    void sample(int k, int value, int prediction, int context, int previous_residual, int bytes_prediction = -1,
                int bytes_context = 0) {
        ChannelModel& m = models_[k];
        const int residual = signed_of(value - prediction, m.bits);
        const size_t at = size_t(context) * m.alphabet;
        count(m, IN_PICTURE, at, residual);
        // A fourth byte (alpha, filler) does not move with the colour channels.
        if (k > 0 && k < 3) {
            const int shift = m.bits - models_[k - 1].bits;
            const int scaled = shift >= 0 ? previous_residual * (1 << shift) : previous_residual >> -shift;
            count(m, LESS_PREVIOUS, at, signed_of(residual - scaled, m.bits));
        } else {
            count(m, LESS_PREVIOUS, at, residual);
        }
        if (bytes_prediction >= 0)
            count(m, IN_BYTES, size_t(bytes_context) * m.alphabet, signed_of(value - bytes_prediction, m.bits));
        else
            count(m, IN_BYTES, at, residual);
        count(m, VALUE, at, value);
        residuals_[k] = residual;
    }

    int residual(int k) const { return residuals_[k]; }

    // The cheapest of: each channel its own model, in its cheapest way; or
    // the channels as wide as the first in one model, the first in one way
    // and the rest in another (all in the bytes' ways is how one channel a
    // pixel codes the same bytes). The choices cost their bits.
    double bits() const {
        double separate = 0;
        std::array<double, MAX_CHANNELS> own{};
        for (int k = 0; k < channels_; k++) {
            const ChannelModel& m = models_[k];
            own[k] = contexts_bits(m.counts[0].data(), m.alphabet);
            for (int w = 1; w < WAYS; w++) own[k] = std::min(own[k], contexts_bits(m.counts[w].data(), m.alphabet));
            separate += own[k];
        }
        double best = separate;
        const ChannelModel& first = models_[0];
        std::vector<double> pooled(first.counts[0].size());
        for (const auto& ways : POOLED_WAYS) {
            std::fill(pooled.begin(), pooled.end(), 0.0);
            double rest = 0;
            int members = 0;
            for (int k = 0; k < channels_; k++) {
                const ChannelModel& m = models_[k];
                if (m.bits != first.bits) {
                    rest += own[k];
                    continue;
                }
                members++;
                const std::vector<double>& counts = m.counts[k == 0 ? ways[0] : ways[1]];
                for (size_t i = 0; i < pooled.size(); i++) pooled[i] += counts[i];
            }
            if (members > 1) best = std::min(best, contexts_bits(pooled.data(), first.alphabet) + rest);
        }
        return best + 1 + channels_ * std::log2(double(WAYS));
    }

private:
    static double contexts_bits(const double* counts, int alphabet) {
        double total = 0;
        for (int c = 0; c < CONTEXTS; c++) total += adaptive_bits(counts + size_t(c) * alphabet, alphabet);
        return total;
    }

    static void count(ChannelModel& m, int way, size_t at, int residual) {
        m.counts[way][at + (residual & (m.alphabet - 1))] += 1;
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
                    coder.sample(k, here[k], up[k], ABOVE_ONLY_CONTEXT, k ? coder.residual(k - 1) : 0);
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
                    const int previous = k ? coder.residual(k - 1) : 0;
                    // In the bytes, the sample to the left is the previous channel (the
                    // left pixel's last for the first), where it is as wide.
                    int in_bytes = -1, bytes_context = 0;
                    const int last = channels - 1;
                    const bool before_k = k > 0 ? bits[k - 1] == bits[k] : channels > 1 && has_left && bits[last] == bits[0];
                    if (before_k) {
                        const int a = k > 0 ? here[k - 1] : left[last], cc = k > 0 ? up[k - 1] : up_left[last];
                        const int d = k < last ? (bits[k + 1] == bits[k] ? up[k + 1] : up[k])
                                               : (has_right && bits[0] == bits[k] ? up_right[0] : up[k]);
                        in_bytes = median_edge(a, up[k], cc);
                        bytes_context = context_of(a, up[k], cc, d, bits[k]);
                    }
                    if (!has_left) {
                        coder.sample(k, here[k], up[k], ABOVE_ONLY_CONTEXT, previous, in_bytes, bytes_context);
                        continue;
                    }
                    coder.sample(k, here[k], median_edge(left[k], up[k], up_left[k]),
                                 context_of(left[k], up[k], up_left[k], has_right ? up_right[k] : up[k], bits[k]),
                                 previous, in_bytes, bytes_context);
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
                coder.sample(k, here[k], up[k], ABOVE_ONLY_CONTEXT, k ? coder.residual(k - 1) : 0);
            covered += b / 8.0;
        }
        bit = whole_end;
        if (bit < first_bit) bit += (first_bit - bit + 7) / 8 * 8;
        for (; bit < row_end && bit < end_bit; bit += 8) {
            if (!readable(bit - R) || bit + 8 > high_bit) continue;
            coder.sample(static_cast<int>((bit - whole_end) / 8) % channels, base[bit >> 3], base[(bit - R) >> 3],
                         ABOVE_ONLY_CONTEXT, 0);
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

// An in-place radix-2 FFT of a power-of-two length; inverse without the 1/n.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    const double pi = std::acos(-1.0);
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * pi / double(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            double wr = 1, wi = 0;
            for (size_t j = 0; j < len / 2; j++) {
                // (the product written out: std::complex's guards against infinities cost more than the FFT)
                const std::complex<double> u = a[i + j], x = a[i + j + len / 2];
                const std::complex<double> v(x.real() * wr - x.imag() * wi, x.real() * wi + x.imag() * wr);
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
                const double t = wr * step.real() - wi * step.imag();
                wi = wr * step.imag() + wi * step.real();
                wr = t;
            }
        }
    }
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

// Adds to sums[k] the products of the samples k apart, less their mean
// (x[i] - m)(x[i + k] - m) over every i, and to counts[k] how many, for k
// from 0 to kmax: the autocorrelation where rows repeat, through an FFT.
LUAQIN_API void rawscan_autocorrelation(const uint8_t* samples, int n, int kmax, double* sums, double* counts) {
    if (!samples || n <= 0 || kmax < 0) return;
    kmax = std::min(kmax, n - 1);
    double mean = 0;
    for (int i = 0; i < n; i++) mean += samples[i];
    mean /= n;
    size_t size = 1;
    while (size < size_t(n) + size_t(kmax) + 1) size <<= 1;
    std::vector<std::complex<double>> a(size);
    for (int i = 0; i < n; i++) a[size_t(i)] = samples[i] - mean;
    fft(a, false);
    for (auto& v : a) v = std::norm(v);
    fft(a, true);
    for (int k = 0; k <= kmax; k++) {
        sums[k] += a[size_t(k)].real() / double(size);
        counts[k] += n - k;
    }
}

}  // extern "C"
