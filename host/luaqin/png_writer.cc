// SPDX-License-Identifier: MIT
// PNG output: each picture in its smallest exact form, deflated in segments
// of rows on several threads, each segment in more than one way, the
// smallest kept (png_encoder.h). Whole images (img:Save, img:EncodePNG) are
// written here; raw2png's engine writes its bands with the same pieces.

#include <assert.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "luaqin.h"
#include "png_encoder.h"
#include "threads.h"

namespace png {

namespace {

const size_t kWindow = 32768;  // deflate's reach back
// How much smaller a sample must deflate unfiltered than filtered for
// filtered rows to be left out.
const double kSampleMargin = 1.2;
// How much smaller filtered than unfiltered for unfiltered rows to be left
// out: 1.05 rather than 1.2 left them out of 30 more of the 49 segments of
// GNOME's symbolic wallpaper at 4096 x 4096 RGB (2.0 s of level 9 to 0.5; they
// won none), and the tuning half's files grew by 51 bytes in 128 MB.
const double kUnfilteredMargin = 1.05;
// How much larger libpng's rule may deflate a sample than Pillow's and still
// be tried (in pictures of over 1 MiB of lines, which don't try every way): on
// GNOME's grid wallpaper (4096 x 4096 RGB) the rules differed in 48 of 49
// segments of 1 MiB and libpng's never won; sampled, it was tried in 16 (0.80
// s of deflating instead of 2.24), and the tuning half's files grew by 530
// bytes in 128 MB.
const double kRuleMargin = 1.0;
// Bytes of lines in each of the two runs of a sample.
const size_t kSampleRun = 32768;
// Pictures of at most this many try fewer ways (ways_to_try).
const uint64_t kTinyPicture = 2 * kSampleRun;

// zlib's level 7 searching longer after a match (lazy 64, nice 258 instead of
// 32 and 128), with the strategy for filtered data: on Debian's artwork it
// writes smaller files than Pillow's level 6 everywhere, at level 7's speed.
// Rows are filtered by one of two rules: Pillow's (average never tried) and
// libpng's (average tried too; what ImageMagick writes), which deflate
// smaller on different pictures (GNOME's grid wallpaper by 2.7 % the first,
// scikit-image's Hubble field by 3.2 % the second). Unfiltered rows suit flat
// artwork (libvips and ffmpeg write them): they are deflated at level 9 with
// the default strategy, whose longest search finds the long matches of flat
// pictures and palettes (up to 13 % smaller than level 7 on the tuning half of
// the benchmark's set, for 5 % more time over the half). Its chains are cut
// to 1,024 from level 9's 4,096: on the half's middle MiB of each picture
// that deflated 42 % faster for 0.1 % more bytes (the best way kept), and
// GNOME's symbolic wallpaper at 4096 x 4096 went from 1.37 s to 0.61 s for
// 0.3 % more (still under every peer's file). Small pictures,
// where a process's start costs more than its deflate, also try the settings
// of Pillow (level 6) and ImageMagick (level 7, libpng's rule) as they are: a
// longer search is not always smaller (scikit-image's microaneurysms: 4 276
// bytes at level 7 or 9, 4 270 at level 6).
struct Settings {
    int level, strategy, good, lazy, nice, chain;
    bool filtered, average;
};
const Settings kSettings[kCandidates] = {
    {7, Z_FILTERED, 8, 64, 258, 256, true, false},
    {9, Z_DEFAULT_STRATEGY, 32, 258, 258, 1024, false, false},
    {7, Z_FILTERED, 8, 64, 258, 256, true, true},
    {6, Z_FILTERED, 8, 16, 128, 128, true, false},
    {7, Z_FILTERED, 8, 32, 128, 256, true, true},
    // --fast: level 6's lazy search on chains of 32, and level 9's on chains of
    // 256 for unfiltered rows. On the tuning half's large flat artwork zlib's
    // level 4 (nice 16) wrote 1.9 times the default's bytes where runs are long
    // (Plymouth's spacefun background); these 1.15 at most, median 1.03, in 41 %
    // of its CPU; on its 1024² photos about half the default's CPU, 3 % larger.
    {6, Z_FILTERED, 8, 16, 258, 32, true, false},
    {9, Z_DEFAULT_STRATEGY, 32, 258, 258, 256, false, false},
    // --best: level 9's full search on filtered rows, both rules.
    {9, Z_FILTERED, 32, 258, 258, 4096, true, false},
    {9, Z_FILTERED, 32, 258, 258, 4096, true, true},
};

// Paeth's predictor, written without branches so that the loops vectorize.
inline int paeth(int a, int b, int c) {
    const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline unsigned magnitude(int filtered) { return static_cast<unsigned>(abs(static_cast<signed char>(filtered))); }

enum Filter { kNone, kSub, kUp, kAverage, kPaeth };

// The filter for a row: the one whose bytes, read as signed, sum smallest in
// magnitude, of none, sub, up and Paeth (Pillow's rule), or of all five when
// with_average (libpng's). Sums wrap only on rows of over 33 MB, which then
// merely get a poorer filter.
Filter choose_filter(const unsigned char* row, const unsigned char* above, size_t n, size_t bpp, bool with_average) {
    unsigned none = 0, sub = 0, up = 0, avg = 0, pae = 0;
    for (size_t i = 0; i < n; i++) {
        none += magnitude(row[i]);
        up += magnitude(row[i] - above[i]);
    }
    for (size_t i = 0; i < bpp; i++) {
        sub += magnitude(row[i]);
        pae += magnitude(row[i] - above[i]);
    }
    for (size_t i = bpp; i < n; i++) {
        sub += magnitude(row[i] - row[i - bpp]);
        pae += magnitude(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
    }
    if (with_average) {
        for (size_t i = 0; i < bpp; i++) avg += magnitude(row[i] - (above[i] >> 1));
        for (size_t i = bpp; i < n; i++) avg += magnitude(row[i] - ((row[i - bpp] + above[i]) >> 1));
    }
    Filter best = kNone;
    unsigned best_sum = none;
    if (sub < best_sum) best = kSub, best_sum = sub;
    if (up < best_sum) best = kUp, best_sum = up;
    if (with_average && avg < best_sum) best = kAverage, best_sum = avg;
    if (pae < best_sum) best = kPaeth;
    return best;
}

void apply_filter(Filter f, const unsigned char* row, const unsigned char* above, size_t n, size_t bpp,
                  unsigned char* out) {
    switch (f) {
    case kUp:
        for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(row[i] - above[i]);
        return;
    case kSub:
        memcpy(out, row, bpp);
        for (size_t i = bpp; i < n; i++) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
        return;
    case kAverage:
        for (size_t i = 0; i < bpp; i++) out[i] = static_cast<unsigned char>(row[i] - (above[i] >> 1));
        for (size_t i = bpp; i < n; i++) out[i] = static_cast<unsigned char>(row[i] - ((row[i - bpp] + above[i]) >> 1));
        return;
    case kPaeth:
        for (size_t i = 0; i < bpp; i++) out[i] = static_cast<unsigned char>(row[i] - above[i]);
        for (size_t i = bpp; i < n; i++)
            out[i] = static_cast<unsigned char>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
        return;
    default: memcpy(out, row, n); return;
    }
}

// Lines i .. end - 1 of a run filtered into out (whole lines, filter byte
// first). Rows of 1, 2 and 4 bits go unfiltered, as in libpng: the filters
// work on bytes, not on the pixels packed in them, and on Debian's artwork
// such rows deflated up to 18 % smaller unfiltered, and never larger.
void filter_lines(const Lines& lines, size_t i, size_t end, int bits_per_pixel, bool with_average,
                  const unsigned char* zeros, unsigned char* out) {
    const size_t n = lines.line - 1;
    const size_t bpp = static_cast<size_t>(std::max(1, bits_per_pixel / 8));
    for (; i < end; i++, out += lines.line) {
        const unsigned char* row = lines.data + i * lines.line + 1;
        if (bits_per_pixel < 8) {
            out[0] = kNone;
            memcpy(out + 1, row, n);
            continue;
        }
        const unsigned char* above = i > 0 ? row - lines.line : lines.above ? lines.above : zeros;
        const Filter f = choose_filter(row, above, n, bpp, with_average);
        out[0] = static_cast<unsigned char>(f);
        apply_filter(f, row, above, n, bpp, out + 1);
    }
}

// zlib's reason for a failed call.
std::string zlib_reason(const z_stream& z, int status) {
    std::string why = "zlib: ";
    why += z.msg ? z.msg : status == Z_MEM_ERROR ? "out of memory" : status == Z_BUF_ERROR ? "no progress possible"
                                                     : status == Z_STREAM_ERROR ? "invalid stream state"
                                                                                : "deflate failed";
    return why;
}

// Runs a deflate call until it has taken all its input and, for a flush,
// given all its output; the output grows as it needs.
int run_deflate(z_stream& z, Bytes& out, size_t& used, int flush) {
    for (;;) {
        if (z.avail_out == 0) {
            out.resize(out.size() + std::max<size_t>(out.size() / 2, 4096));
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(out.size() - used);
        }
        const int status = deflate(&z, flush);
        used = out.size() - z.avail_out;
        if (status == Z_STREAM_END) return status;
        if (status != Z_OK && status != Z_BUF_ERROR) return status;
        // Done once the input is taken and, for a flush, room was left over.
        if (z.avail_in == 0 && (flush == Z_NO_FLUSH || z.avail_out != 0)) return Z_OK;
        if (status == Z_BUF_ERROR && z.avail_out != 0) return status;
    }
}

// Frees a deflate stream whatever leaves the scope.
struct Deflater {
    z_stream z;
    bool open = false;
    ~Deflater() {
        if (open) deflateEnd(&z);
    }
};

}  // namespace

struct DeflateState::Stream : Deflater {};

DeflateState::DeflateState() {}
DeflateState::~DeflateState() {}

namespace {

// A raw deflate stream ready for input in the way's settings: state's, reset,
// or a fresh one in own when state is null or has none yet. deflateReset and
// deflateParams on a stream that has taken no input leave it as deflateInit2
// makes it, so the bytes are the same either way. Returns zlib's status.
int open_stream(const Settings& s, DeflateState* state, Deflater& own, z_stream*& z) {
    if (state && state->stream && state->stream->open) {
        z = &state->stream->z;
        int status = deflateReset(z);
        if (status == Z_OK) status = deflateParams(z, s.level, s.strategy);
        if (status == Z_OK) deflateTune(z, s.good, s.lazy, s.nice, s.chain);
        return status;
    }
    Deflater* d = &own;
    if (state) {
        if (!state->stream) state->stream.reset(new DeflateState::Stream());
        d = state->stream.get();
    }
    z = &d->z;
    memset(z, 0, sizeof *z);
    const int status = deflateInit2(z, s.level, Z_DEFLATED, -15, 9, s.strategy);
    if (status != Z_OK) return status;
    d->open = true;
    deflateTune(z, s.good, s.lazy, s.nice, s.chain);
    return status;
}

}  // namespace

Form grey_form(int bit_depth) { return Form{kGrey, bit_depth, 1}; }
Form colour_form(bool alpha) { return alpha ? Form{kRgba, 8, 4} : Form{kRgb, 8, 3}; }
Form grey_alpha_form() { return Form{kGreyAlpha, 8, 2}; }

namespace {

inline size_t colour_slot(uint32_t colour, size_t slots) { return (colour * 2654435761u >> 7) & (slots - 1); }

int bits_for(size_t entries) { return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8; }

}  // namespace

Palette::Palette(std::vector<uint32_t> colours) : colours_(std::move(colours)) {
    for (size_t i = 0; i < colours_.size(); i++) {
        if (colours_[i] >> 24 != 255) transparent_ = i + 1;
        size_t slot = colour_slot(colours_[i], 1024);
        while (slot_used_[slot]) slot = (slot + 1) & 1023;
        slot_used_[slot] = true;
        slot_colour_[slot] = colours_[i];
        slot_index_[slot] = static_cast<unsigned char>(i);
    }
}

unsigned char Palette::index_of(uint32_t colour) const {
    size_t slot = colour_slot(colour, 1024);
    while (slot_used_[slot] && slot_colour_[slot] != colour) slot = (slot + 1) & 1023;
    return slot_used_[slot] ? slot_index_[slot] : 0;
}

void Samples::add_colour(uint32_t c, uint64_t pixels) {
    if (many_colours) return;
    size_t slot = colour_slot(c, 512);
    while (slot_used[slot]) {
        if (slot_colour[slot] == c) {
            slot_pixels[slot] += pixels;
            return;
        }
        slot = (slot + 1) & 511;
    }
    if (colour_count == 256) {
        many_colours = true;
        return;
    }
    slot_used[slot] = true;
    slot_colour[slot] = c;
    slot_pixels[slot] = pixels;
    colour_count++;
}

void Samples::merge(const Samples& o) {
    colour = colour || o.colour;
    for (int v = 0; v < 256; v++) seen[v] = seen[v] || o.seen[v], seen_pixels[v] += o.seen_pixels[v];
    many_colours = many_colours || o.many_colours;
    for (size_t i = 0; i < 512 && !many_colours; i++)
        if (o.slot_used[i]) add_colour(o.slot_colour[i], o.slot_pixels[i]);
}

Form smallest_form(const Samples& s, bool alpha, bool always_colour) {
    if (always_colour) return colour_form(alpha);
    Form grey = grey_form(8);
    if (!s.colour && !alpha) {
        for (int bits : {1, 2, 4}) {
            const int step = 255 / ((1 << bits) - 1);
            bool fits = true;
            for (int v = 0; v < 256 && fits; v++) fits = !s.seen[v] || v % step == 0;
            if (fits) return grey_form(bits);
        }
    }
    if (s.many_colours) return s.colour ? colour_form(alpha) : alpha ? grey_alpha_form() : grey;
    // The colours met and the grey levels of the rows without colour or alpha.
    Samples all = s;
    for (int v = 0; v < 256 && !all.many_colours; v++)
        if (s.seen[v]) all.add_colour(colour_word(v, v, v, 255), s.seen_pixels[v]);
    if (all.many_colours) return s.colour ? colour_form(alpha) : alpha ? grey_alpha_form() : grey;
    // Transparent colours first (tRNS then holds only them), each group the
    // most frequent first: packed indices deflate smaller so (Plymouth's
    // moonlight background at 4 bits: 2 711 bytes against 3 854 in the
    // colours' own order).
    std::vector<std::pair<uint64_t, uint32_t> > counted;
    for (size_t i = 0; i < 512; i++)
        if (all.slot_used[i]) counted.emplace_back(all.slot_pixels[i], all.slot_colour[i]);
    std::sort(counted.begin(), counted.end(), [](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
        const bool ta = a.second >> 24 != 255, tb = b.second >> 24 != 255;
        if (ta != tb) return ta;
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<uint32_t> colours;
    for (const auto& c : counted) colours.push_back(c.second);
    const int bits = bits_for(colours.size());
    if (!s.colour && !alpha && bits >= 8) return grey;
    Form f{kPalette, bits, 1};
    f.palette = std::make_shared<const Palette>(std::move(colours));
    return f;
}

size_t row_size(uint64_t width, const Form& form) {
    const size_t samples = static_cast<size_t>(width);
    if (form.bit_depth >= 8) return samples * static_cast<size_t>(form.channels * form.bit_depth / 8);
    const size_t per_byte = static_cast<size_t>(8 / form.bit_depth);
    return samples / per_byte + (samples % per_byte != 0 ? 1 : 0);
}

void gather(Samples& s, size_t width, const unsigned char* red, const unsigned char* green, const unsigned char* blue,
            const unsigned char* alpha) {
    const bool grey = memcmp(red, green, width) == 0 && memcmp(red, blue, width) == 0;
    if (!grey) s.colour = true;
    if (grey && !alpha) {
        for (size_t x = 0; x < width; x++) s.seen[red[x]] = true, s.seen_pixels[red[x]]++;
        return;
    }
    // Runs of one colour are added at once.
    for (size_t x = 0; x < width && !s.many_colours;) {
        const uint32_t c = colour_word(red[x], green[x], blue[x], alpha ? alpha[x] : 255);
        size_t end = x + 1;
        while (end < width && colour_word(red[end], green[end], blue[end], alpha ? alpha[end] : 255) == c) end++;
        s.add_colour(c, end - x);
        x = end;
    }
}

void pack_row(const Form& form, size_t width, const unsigned char* red, const unsigned char* green,
              const unsigned char* blue, const unsigned char* alpha, unsigned char* out) {
    if (form.colour_type == kPalette) {
        const Palette& palette = *form.palette;
        const int bits = form.bit_depth;
        const size_t per_byte = static_cast<size_t>(8 / bits);
        uint32_t last = 0;
        unsigned index = 0;
        for (size_t x = 0; x < width; x += per_byte) {
            unsigned byte = 0;
            for (size_t k = 0; k < per_byte && x + k < width; k++) {
                const size_t i = x + k;
                const uint32_t c = colour_word(red[i], green[i], blue[i], alpha ? alpha[i] : 255);
                if (i == 0 || c != last) last = c, index = palette.index_of(c);
                byte |= index << (8 - bits * static_cast<int>(k + 1));
            }
            *out++ = static_cast<unsigned char>(byte);
        }
        return;
    }
    if (form.bit_depth < 8) {
        // Level k of a depth is k * 255 / (2^bits - 1), which shifted right by 8 - bits gives k back.
        const int bits = form.bit_depth;
        const size_t per_byte = static_cast<size_t>(8 / bits);
        for (size_t x = 0; x < width; x += per_byte) {
            unsigned byte = 0;
            for (size_t k = 0; k < per_byte; k++) {
                const unsigned level = x + k < width ? red[x + k] >> (8 - bits) : 0;
                byte |= level << (8 - bits * static_cast<int>(k + 1));
            }
            *out++ = static_cast<unsigned char>(byte);
        }
        return;
    }
    switch (form.colour_type) {
    case kGrey: memcpy(out, red, width); return;
    case kGreyAlpha:
        for (size_t x = 0; x < width; x++) *out++ = red[x], *out++ = alpha[x];
        return;
    case kRgb:
        for (size_t x = 0; x < width; x++) *out++ = red[x], *out++ = green[x], *out++ = blue[x];
        return;
    default:
        for (size_t x = 0; x < width; x++) *out++ = red[x], *out++ = green[x], *out++ = blue[x], *out++ = alpha[x];
    }
}

void unpack_row(const Form& form, size_t width, const unsigned char* in, unsigned char* red, unsigned char* green,
                unsigned char* blue, unsigned char* alpha) {
    if (form.bit_depth < 8) {
        const int bits = form.bit_depth, max = (1 << bits) - 1;
        const size_t per_byte = static_cast<size_t>(8 / bits);
        for (size_t x = 0; x < width; x++) {
            const int shift = 8 - bits * static_cast<int>(x % per_byte + 1);
            red[x] = static_cast<unsigned char>(((in[x / per_byte] >> shift) & max) * (255 / max));
        }
    } else if (form.colour_type == kGrey || form.colour_type == kGreyAlpha) {
        const size_t step = static_cast<size_t>(form.channels);
        for (size_t x = 0; x < width; x++) {
            red[x] = in[x * step];
            if (alpha && step == 2) alpha[x] = in[x * step + 1];
        }
    } else {
        const size_t step = static_cast<size_t>(form.channels);
        for (size_t x = 0; x < width; x++) {
            red[x] = in[x * step];
            green[x] = in[x * step + 1];
            blue[x] = in[x * step + 2];
            if (alpha && step == 4) alpha[x] = in[x * step + 3];
        }
        return;
    }
    memcpy(green, red, width);
    memcpy(blue, red, width);
}

const char* candidate_name(int candidate) {
    static const char* const names[kCandidates] = {
        "rows filtered (Pillow's rule), zlib 7 tuned, Z_FILTERED",
        "rows unfiltered, zlib 9",
        "rows filtered (libpng's rule), zlib 7 tuned, Z_FILTERED",
        "rows filtered (Pillow's rule), zlib 6, Z_FILTERED",
        "rows filtered (libpng's rule), zlib 7, Z_FILTERED",
        "rows filtered (Pillow's rule), zlib 6 on short chains, Z_FILTERED",
        "rows unfiltered, zlib 9 on short chains",
        "rows filtered (Pillow's rule), zlib 9, Z_FILTERED",
        "rows filtered (libpng's rule), zlib 9, Z_FILTERED",
    };
    return candidate >= 0 && candidate < kCandidates ? names[candidate] : "no such way";
}

bool deflate_segment(const Lines& lines, int candidate, const Lines* dictionary, int dictionary_candidate,
                     bool last, int bits_per_pixel, Deflated& out, std::string& why, DeflateState* state) {
    const Settings& s = kSettings[candidate];
    const size_t total = lines.line * lines.rows;
    // Room first: nothing may throw while the stream holds zlib's memory.
    Bytes zeros(lines.line, 0);
    const size_t chunk_rows = std::max<size_t>(1, 65536 / lines.line);
    Bytes scratch(s.filtered ? chunk_rows * lines.line : 0);
    Bytes dictionary_bytes;
    const unsigned char* dict = nullptr;
    size_t dict_size = 0;
    if (dictionary && dictionary->rows > 0) {
        const size_t have = dictionary->line * dictionary->rows;
        dict_size = std::min(have, kWindow);
        if (kSettings[dictionary_candidate].filtered) {
            const size_t rows = std::min(dictionary->rows, (dict_size + dictionary->line - 1) / dictionary->line);
            dictionary_bytes.resize(rows * dictionary->line);
            filter_lines(*dictionary, dictionary->rows - rows, dictionary->rows, bits_per_pixel,
                         kSettings[dictionary_candidate].average, zeros.data(), dictionary_bytes.data());
            dict = dictionary_bytes.data() + dictionary_bytes.size() - dict_size;
        } else {
            dict = dictionary->data + have - dict_size;
        }
    }
    out.bytes.resize(std::max<size_t>(total / 4, 4096));
    out.length = total;
    uLong adler = adler32(0, nullptr, 0);

    Deflater own;
    z_stream* stream = nullptr;
    int status = open_stream(s, state, own, stream);
    z_stream& z = *stream;
    if (status != Z_OK) {
        why = zlib_reason(z, status);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        return false;
    }
    if (dict_size) deflateSetDictionary(&z, dict, static_cast<uInt>(dict_size));
    size_t used = 0;
    z.next_out = out.bytes.data();
    z.avail_out = static_cast<uInt>(out.bytes.size());
    // Input in pieces that a 32-bit uInt holds, filtered a few rows at a time.
    for (size_t row = 0; row < lines.rows && status == Z_OK;) {
        const size_t end = std::min(lines.rows, row + chunk_rows);
        const unsigned char* input = lines.data + row * lines.line;
        if (s.filtered) {
            filter_lines(lines, row, end, bits_per_pixel, s.average, zeros.data(), scratch.data());
            input = scratch.data();
        }
        const size_t n = (end - row) * lines.line;
        adler = adler32(adler, input, static_cast<uInt>(n));
        z.next_in = const_cast<Bytef*>(input);
        z.avail_in = static_cast<uInt>(n);
        status = run_deflate(z, out.bytes, used, Z_NO_FLUSH);
        row = end;
    }
    if (status == Z_OK) status = run_deflate(z, out.bytes, used, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (status != (last ? Z_STREAM_END : Z_OK)) {
        why = zlib_reason(z, status);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        return false;
    }
    out.bytes.resize(used);
    out.adler = static_cast<uint32_t>(adler);
    return true;
}

namespace {

// Bytes of a sample of the lines, two runs of run_bytes (32 KiB unless
// given) at a quarter and three quarters of them (one, from their top, where
// they hold fewer), each primed with the 32 KiB before it, deflated as
// candidate would deflate them. zlib's fastest level, or runs without their
// past, judge flat artwork badly: on Tux Paint's gold frame they found
// filtered rows 1.4 times smaller, where they deflate 1.4 times larger.
size_t sample_size(const Lines& lines, int candidate, int bits_per_pixel, const unsigned char* zeros,
                   DeflateState* state, size_t run_bytes = kSampleRun) {
    const Settings& s = kSettings[candidate];
    const size_t run_rows = std::max<size_t>(1, run_bytes / lines.line);
    const size_t past_rows = std::max<size_t>(1, kWindow / lines.line);
    const size_t runs = std::min<size_t>(2, std::max<size_t>(1, lines.rows / run_rows));
    Bytes in((past_rows + run_rows) * lines.line), out(compressBound(static_cast<uLong>(in.size())) + 64);
    size_t total = 0;
    for (size_t k = 0; k < runs; k++) {
        const size_t first = runs == 1 ? 0 : lines.rows * (2 * k + 1) / 4, end = std::min(lines.rows, first + run_rows);
        const size_t from = first > past_rows ? first - past_rows : 0;
        const unsigned char* bytes = lines.data + from * lines.line;
        if (s.filtered) {
            filter_lines(lines, from, end, bits_per_pixel, s.average, zeros, in.data());
            bytes = in.data();
        }
        const size_t past = (first - from) * lines.line;
        Deflater own;
        z_stream* z = nullptr;
        if (open_stream(s, state, own, z) != Z_OK) throw std::bad_alloc();
        const size_t dictionary = std::min(past, kWindow);
        if (dictionary) deflateSetDictionary(z, bytes + past - dictionary, static_cast<uInt>(dictionary));
        z->next_in = const_cast<Bytef*>(bytes + past);
        z->avail_in = static_cast<uInt>((end - first) * lines.line);
        z->next_out = out.data();
        z->avail_out = static_cast<uInt>(out.size());
        deflate(z, Z_FINISH);
        total += out.size() - z->avail_out;
    }
    return total;
}

}  // namespace

int likely_way(unsigned ways, int candidate) {
    for (int c = 0; c < kCandidates; c++)
        if (ways == 1u << c) return c;
    return ways & (1u << candidate) ? candidate : kAdaptive;
}

namespace {

// --fast: the quick filtered way, or the quick unfiltered one where a sample
// deflates smaller so; packed rows are the same bytes either way.
unsigned quick_way(const Lines& lines, int bits_per_pixel, const unsigned char* zeros, DeflateState* state) {
    if (bits_per_pixel < 8) return 1u << kQuickUnfiltered;
    if (lines.line * lines.rows <= 2 * kSampleRun) return 1u << kQuickFiltered | 1u << kQuickUnfiltered;
    // Runs of half the length in a segment of under 512 KiB: on a 1024²
    // photo (segments of 256 KiB) the sample was a third of the CPU. One run
    // of 32 KiB in the middle instead chose filtered rows in parts of
    // freeciv's hex2t overlays, 1.21 times larger; short runs in segments of
    // 1 MiB chose unfiltered rows in parts of GNOME's symbolic wallpaper at
    // 4096², 2 % larger in RGB and 6 % in grey, and slower.
    const size_t run_bytes = lines.line * lines.rows < 16 * kSampleRun ? kSampleRun / 2 : kSampleRun;
    const size_t filtered = sample_size(lines, kQuickFiltered, bits_per_pixel, zeros, state, run_bytes);
    const size_t unfiltered = sample_size(lines, kQuickUnfiltered, bits_per_pixel, zeros, state, run_bytes);
    return unfiltered < filtered ? 1u << kQuickUnfiltered : 1u << kQuickFiltered;
}

// --best: the default's choice of ways, each filtered way at level 9's
// longest search: on the tuning half's photos that deflated 2.1 % smaller
// than the tuned level 7 and won 33 of 36 segments, in 3 times its time; with
// Pillow's rule alone it lost to ImageMagick's bytes on three of the report
// half's photos, which libpng's rule filters better. Small pictures, where
// time is the process's, try every way.
unsigned best_ways(unsigned default_ways, int bits_per_pixel, uint64_t picture_bytes) {
    // Packed rows go unfiltered: the search is one way, whichever rule, as its default's ways
    // (GNOME's truchet wallpaper at 4096², 1 bpp: 96 036 bytes against 113 622).
    if (bits_per_pixel < 8) return default_ways | 1u << kDeepFiltered;
    unsigned all = 0;
    for (int c = 0; c < kCandidates; c++)
        if (c != kQuickFiltered && c != kQuickUnfiltered) all |= 1u << c;
    if (picture_bytes <= kSmallPicture) return all;
    unsigned ways = default_ways & 1u << kUnfiltered;
    if (default_ways & (1u << kAdaptive | 1u << kPillowLevel)) ways |= 1u << kDeepFiltered;
    if (default_ways & (1u << kLibpngRule | 1u << kMagickLevel)) ways |= 1u << kDeepLibpngRule;
    return ways;
}

unsigned default_ways(const Lines& lines, int bits_per_pixel, uint64_t picture_bytes, DeflateState* state) {
    const size_t n = lines.line - 1, bpp = static_cast<size_t>(std::max(1, bits_per_pixel / 8));
    Bytes zeros(lines.line, 0);
    bool rules_differ = false;
    if (bits_per_pixel >= 8) {
        for (size_t i = 0; i < lines.rows && !rules_differ; i++) {
            const unsigned char* row = lines.data + i * lines.line + 1;
            const unsigned char* above = i > 0 ? row - lines.line : lines.above ? lines.above : zeros.data();
            rules_differ = choose_filter(row, above, n, bpp, false) != choose_filter(row, above, n, bpp, true);
        }
    }
    // A picture no larger than a sample is deflated whole in Pillow's way,
    // unfiltered, and in ImageMagick's way where libpng's rule filters some
    // row otherwise. The tuned search finds next to nothing more in so few
    // bytes, nor does ImageMagick's level 7 over Pillow's 6 on the same rows
    // (on 1,000 photo tiles of 64 x 64, 78 bytes in 7.6 MB; on 171 tiles of
    // the tuning half's pictures at most 51 bytes a tile, under the 195 bytes
    // of chunks ImageMagick adds), and such pictures come many at a time
    // (--count), where every way tried is time.
    if (picture_bytes <= kTinyPicture)
        return 1u << kPillowLevel | 1u << kUnfiltered | (rules_differ ? 1u << kMagickLevel : 0);
    // Rows of 1, 2 and 4 bits are the same bytes in every way (they go
    // unfiltered): nothing to sample, and the ways differ only in zlib's
    // settings. At 1 and 2 bits level 9's long chains cost three to four
    // times level 7's and found no smaller stream (the middle 1024 x 1024 of
    // the tuning half's largest photo at 1 bpp: 67 ms and 74 804 bytes
    // against 15 ms and 74 074; at 2 bpp 173 ms and 104 633 against 50 ms
    // and 103 272), so those take level 7, tuned and as ImageMagick sets it,
    // and Pillow's level 6; at 4 bits level 9 was 4 to 11 % smaller (that
    // photo and GNOME's symbolic wallpaper) and is tried too.
    if (bits_per_pixel < 8)
        return 1u << kAdaptive | 1u << kPillowLevel | 1u << kMagickLevel | (bits_per_pixel == 4 ? 1u << kUnfiltered : 0);
    unsigned ways = (1u << kAdaptive) | (1u << kUnfiltered) | (rules_differ ? 1u << kLibpngRule : 0);
    if (picture_bytes <= kSmallPicture) ways |= 1u << kPillowLevel | 1u << kMagickLevel;
    // A segment no larger than its sample is deflated every way instead.
    if (lines.line * lines.rows <= 2 * kSampleRun) return ways;
    const double filtered = static_cast<double>(sample_size(lines, kAdaptive, bits_per_pixel, zeros.data(), state));
    const double unfiltered = static_cast<double>(sample_size(lines, kUnfiltered, bits_per_pixel, zeros.data(), state));
    if (rules_differ && picture_bytes > kSmallPicture &&
        static_cast<double>(sample_size(lines, kLibpngRule, bits_per_pixel, zeros.data(), state)) > kRuleMargin * filtered)
        ways &= ~(1u << kLibpngRule);
    if (unfiltered > kUnfilteredMargin * filtered) ways &= ~(1u << kUnfiltered);
    if (filtered > kSampleMargin * unfiltered) ways = 1u << kUnfiltered;  // no filtered way
    return ways;
}

}  // namespace

unsigned ways_to_try(const Lines& lines, int bits_per_pixel, uint64_t picture_bytes, DeflateState* state, Level level) {
    if (level == Level::kFast) {
        Bytes zeros(lines.line, 0);
        return quick_way(lines, bits_per_pixel, zeros.data(), state);
    }
    const unsigned ways = default_ways(lines, bits_per_pixel, picture_bytes, state);
    return level == Level::kBest ? best_ways(ways, bits_per_pixel, picture_bytes) : ways;
}

namespace {

void put_u32(Bytes& out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.insert(out.end(), b, b + 4);
}

// A chunk whose data the caller has appended after the 8 bytes of length and type.
void close_chunk(Bytes& out, size_t start) {
    const size_t length = out.size() - start - 8;
    for (int i = 0; i < 4; i++) out[start + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    put_u32(out, static_cast<uint32_t>(crc32(0, out.data() + start + 4, static_cast<uInt>(length + 4))));
}

size_t open_chunk(Bytes& out, const char type[5]) {
    const size_t start = out.size();
    put_u32(out, 0);
    out.insert(out.end(), type, type + 4);
    return start;
}

}  // namespace

void start_png(Bytes& out, uint32_t width, uint32_t height, const Form& form) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.insert(out.end(), signature, signature + 8);
    const size_t chunk = open_chunk(out, "IHDR");
    put_u32(out, width);
    put_u32(out, height);
    const unsigned char rest[5] = {static_cast<unsigned char>(form.bit_depth),
                                   static_cast<unsigned char>(form.colour_type), 0, 0, 0};
    out.insert(out.end(), rest, rest + 5);
    close_chunk(out, chunk);
    if (form.colour_type != kPalette) return;
    const std::vector<uint32_t>& colours = form.palette->colours();
    const size_t plte = open_chunk(out, "PLTE");
    for (uint32_t c : colours) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                                      static_cast<unsigned char>(c >> 16)};
        out.insert(out.end(), rgb, rgb + 3);
    }
    close_chunk(out, plte);
    if (form.palette->transparent() == 0) return;
    const size_t trns = open_chunk(out, "tRNS");
    for (size_t i = 0; i < form.palette->transparent(); i++) out.push_back(static_cast<unsigned char>(colours[i] >> 24));
    close_chunk(out, trns);
}

void add_idat(Bytes& out, const Bytes& piece, bool first, bool last, uint32_t total_adler) {
    const size_t chunk = open_chunk(out, "IDAT");
    if (first) {
        out.push_back(0x78);  // deflate, 32 KiB window
        out.push_back(0x9c);  // default level; header check bits
    }
    out.insert(out.end(), piece.begin(), piece.end());
    if (last) put_u32(out, total_adler);
    close_chunk(out, chunk);
}

void end_png(Bytes& out) { close_chunk(out, open_chunk(out, "IEND")); }

uint32_t combine_adler(uint32_t adler, uint32_t next, size_t next_length) {
    return static_cast<uint32_t>(adler32_combine(adler, next, static_cast<z_off_t>(next_length)));
}

namespace {

const size_t kMinSegment = 128 * 1024, kMaxSegment = 1024 * 1024;
// The workers a picture's segments are cut for (the speed goals were met with 6).
const int kCutWorkers = 6;

}  // namespace

uint64_t segment_rows(size_t line, uint64_t height, uint64_t unit) {
    const double total = static_cast<double>(line) * static_cast<double>(height);
    // Two segments a worker; a picture that tries every way in each segment
    // (kSmallPicture) has tasks enough in one for every two workers, and each
    // segment fewer is a block and a flush less.
    const double cuts = total <= static_cast<double>(kSmallPicture) ? kCutWorkers / 2 : 2 * kCutWorkers;
    const size_t segment = static_cast<size_t>(std::min<double>(kMaxSegment, std::max<double>(kMinSegment, total / cuts)));
    const uint64_t rows = (segment + line - 1) / line;
    return std::min(height, std::max<uint64_t>(unit, (rows + unit - 1) / unit * unit));
}

size_t segment_count(uint64_t rows, uint64_t height, bool join) {
    size_t count = static_cast<size_t>((height + rows - 1) / rows);
    // GNOME's symbolic wallpaper at 1024 x 1024, 1 bpp: 1,017 rows and 7 in
    // two segments, 232 bytes against Pillow's 207.
    const uint64_t rest = height % rows;
    if (join && count > 1 && rest != 0 && rest < rows / 8) count--;
    return count;
}

SegmentEncoder::SegmentEncoder(uint32_t width, uint32_t height, const Form& form, size_t segments, Level level)
    : width_(width), height_(height), form_(form), level_(level), bits_per_pixel_(form.bit_depth * form.channels),
      picture_bytes_(static_cast<uint64_t>(row_size(width, form) + 1) * height), segments_(segments) {}

unsigned SegmentEncoder::ways(const Lines& lines, DeflateState* state) const {
    Lines alone = lines;
    alone.above = nullptr;
    return ways_to_try(alone, bits_per_pixel_, picture_bytes_, state, level_);
}

// Each step of a segment's life, checked: a step out of order is a fault of the driver.
void SegmentEncoder::advance(Segment& s, Stage to) {
    const Stage from = s.stage;
    const bool allowed = (from == Stage::kWaiting && to == Stage::kReady) ||
                         (from == Stage::kReady && (to == Stage::kTrying || to == Stage::kFinal)) ||
                         (from == Stage::kTrying && (to == Stage::kChosen || to == Stage::kFinal)) ||
                         (from == Stage::kChosen && to == Stage::kFinal) || (from == Stage::kFinal && to == Stage::kTaken);
    assert(allowed && "a segment's stages go in order");
    (void)allowed;
    s.stage = to;
}

Lines SegmentEncoder::view(size_t s) const {
    Lines v = segments_[s].lines;
    v.above = segments_[s].above.empty() ? nullptr : segments_[s].above.data();
    return v;
}

void SegmentEncoder::add(size_t s, const Lines& lines, unsigned ways) {
    Segment& seg = segments_[s];
    seg.lines = lines;
    seg.ways = ways;
    advance(seg, Stage::kReady);
    start_trying(s);
}

void SegmentEncoder::encode_alone(const Lines& lines, unsigned ways, DeflateState* state) {
    assert(segments_.size() == 1);
    Segment& seg = segments_[0];
    seg.lines = lines;
    seg.ways = ways;
    advance(seg, Stage::kReady);
    for (int c = 0; c < kCandidates; c++) {
        if (!(ways & (1u << c))) continue;
        Deflated result;
        std::string why;
        if (!deflate_segment(lines, c, nullptr, c, true, bits_per_pixel_, result, why, state)) throw EncodeFailure{why};
        if (seg.chosen < 0 || result.bytes.size() < seg.tried[seg.chosen].bytes.size()) {
            if (seg.chosen >= 0) Deflated().bytes.swap(seg.tried[seg.chosen].bytes);
            seg.tried[c] = std::move(result);
            seg.chosen = c;
        }
    }
    advance(seg, Stage::kFinal);
}

// A segment starts trying once the one above has (its row above and the
// dictionary's rows are then in place).
void SegmentEncoder::start_trying(size_t s) {
    for (; s < segments_.size(); s++) {
        Segment& seg = segments_[s];
        if (seg.stage != Stage::kReady || (s > 0 && segments_[s - 1].stage < Stage::kTrying)) return;
        if (s > 0) {
            const Lines above = segments_[s - 1].lines;
            const unsigned char* last = above.data + (above.rows - 1) * above.line + 1;
            seg.above.assign(last, last + above.line - 1);
        }
        advance(seg, Stage::kTrying);
        for (int c = 0; c < kCandidates; c++) {
            if (!(seg.ways & (1u << c))) continue;
            // The guess, even where the segment above has chosen already: a
            // choice that depended on which task ended first would change the file.
            seg.primed[c] = s == 0 ? c : likely_way(segments_[s - 1].ways, c);
            Task t;
            t.segment = s;
            t.candidate = c;
            t.dictionary = seg.primed[c];
            tasks_.push_back(t);
            seg.pending++;
        }
    }
}

bool SegmentEncoder::next_task(Task& task) {
    if (tasks_.empty()) return false;
    task = tasks_.front();
    tasks_.erase(tasks_.begin());
    return true;
}

void SegmentEncoder::run(const Task& task, DeflateState* state) {
    const size_t s = task.segment;
    const Lines lines = view(s);
    Lines before;
    if (s > 0) before = view(s - 1);
    std::string why;
    Deflated result;
    if (!deflate_segment(lines, task.candidate, s > 0 ? &before : nullptr, task.dictionary, s + 1 == segments_.size(),
                         bits_per_pixel_, result, why, state))
        throw EncodeFailure{why};
    segments_[s].tried[task.candidate] = std::move(result);
}

void SegmentEncoder::finish(const Task& task) {
    Segment& seg = segments_[task.segment];
    seg.pending--;
    if (task.redo) {
        make_final(task.segment);
        return;
    }
    if (seg.pending == 0) choose(task.segment);
}

// Every way tried: the smallest, deflated again against the piece that
// really comes before it where that one kept another way.
void SegmentEncoder::choose(size_t s) {
    Segment& seg = segments_[s];
    if (seg.stage != Stage::kTrying || seg.pending != 0) return;
    if (s > 0 && segments_[s - 1].stage < Stage::kFinal) return;
    int best = -1;
    for (int c = 0; c < kCandidates; c++)
        if ((seg.ways & (1u << c)) && (best < 0 || seg.tried[c].bytes.size() < seg.tried[best].bytes.size())) best = c;
    seg.chosen = best;
    for (int c = 0; c < kCandidates; c++)
        if (c != best) Deflated().bytes.swap(seg.tried[c].bytes);
    if (s > 0 && segments_[s - 1].chosen != seg.primed[best]) {
        advance(seg, Stage::kChosen);
        Task t;
        t.segment = s;
        t.candidate = best;
        t.dictionary = segments_[s - 1].chosen;
        t.redo = true;
        tasks_.push_back(t);
        seg.pending++;
        return;
    }
    make_final(s);
}

void SegmentEncoder::make_final(size_t s) {
    advance(segments_[s], Stage::kFinal);
    // Nothing reads the segment above any more (holds): its copy of the row
    // above it goes, else a picture keeps one row per segment to its end (36
    // MB at 16384 x 16384 in RGB).
    if (s > 0) Bytes().swap(segments_[s - 1].above);
    if (s + 1 < segments_.size()) choose(s + 1);
}

bool SegmentEncoder::take_piece(Bytes& out) {
    if (done() || segments_[taken_].stage != Stage::kFinal) return false;
    Segment& seg = segments_[taken_];
    const bool first = taken_ == 0, last = taken_ + 1 == segments_.size();
    Deflated& piece = seg.tried[seg.chosen];
    if (first) start_png(out, width_, height_, form_);
    adler_ = combine_adler(adler_, piece.adler, piece.length);
    add_idat(out, piece.bytes, first, last, adler_);
    if (last) end_png(out);
    Deflated().bytes.swap(piece.bytes);
    advance(seg, Stage::kTaken);
    taken_++;
    return true;
}

bool SegmentEncoder::holds(size_t s) const {
    const bool own = segments_[s].stage < Stage::kFinal;
    const bool below = s + 1 < segments_.size() && segments_[s + 1].stage < Stage::kFinal;
    return own || below;
}

}  // namespace png

// The whole-image writer ------------------------------------------------------

namespace {

using png::Bytes;
using png::Form;

const int kMaxThreads = 16;

const unsigned char* plane(const imImage* image, int i) { return static_cast<const unsigned char*>(image->data[i]); }

bool grey16(const imImage* image) { return image->data_type == IM_USHORT; }

Form choose_form(const imImage* image, bool force_rgb) {
    if (grey16(image)) return png::grey_form(16);
    const bool alpha = image->has_alpha != 0;
    png::Samples s;
    if (image->color_space == IM_RGB || alpha) {
        const size_t w = static_cast<size_t>(image->width);
        const int green = image->color_space == IM_RGB ? 1 : 0, blue = image->color_space == IM_RGB ? 2 : 0;
        for (int y = 0; y < image->height && !(s.colour && s.many_colours); y++) {
            const size_t at = w * static_cast<size_t>(y);
            png::gather(s, w, plane(image, 0) + at, plane(image, green) + at, plane(image, blue) + at,
                        alpha ? plane(image, image->depth - 1) + at : nullptr);
        }
    } else {
        for (const unsigned char *p = plane(image, 0), *end = p + image->plane_size; p != end; ++p) s.seen[*p] = true, s.seen_pixels[*p]++;
    }
    return png::smallest_form(s, alpha, force_rgb);
}

// Picture row y (0 the top) as a line: plane row height - 1 - y.
void build_line(const imImage* image, const Form& form, int y, unsigned char* out) {
    const size_t w = static_cast<size_t>(image->width);
    const size_t start = static_cast<size_t>(image->height - 1 - y) * w;
    *out++ = 0;
    if (form.bit_depth == 16) {
        const uint16_t* grey = static_cast<const uint16_t*>(image->data[0]) + start;
        for (size_t x = 0; x < w; x++) *out++ = static_cast<unsigned char>(grey[x] >> 8), *out++ = grey[x] & 0xff;
        return;
    }
    const int colour_planes = image->color_space == IM_RGB ? 3 : 1;
    const unsigned char* red = plane(image, 0) + start;
    const unsigned char* green = plane(image, colour_planes == 3 ? 1 : 0) + start;
    const unsigned char* blue = plane(image, colour_planes == 3 ? 2 : 0) + start;
    const unsigned char* alpha = image->has_alpha ? plane(image, image->depth - 1) + start : nullptr;
    png::pack_row(form, w, red, green, blue, alpha, out);
}

// A job of the whole-image writer: a segment's lines built and its ways
// found, or one of the encoder's tasks; what failed, by kind.
struct WriterJob {
    bool lines = false;
    png::SegmentEncoder::Task task;
    unsigned ways = 0;
    enum class Outcome { kDone, kNoMemory, kEncoderFailed } outcome = Outcome::kDone;
    std::string why;
};

// The PNG of a whole image; throws png::EncodeFailure or std::bad_alloc.
void encode(const imImage* image, bool force_rgb, png::Level level, Bytes& out) {
    const Form form = choose_form(image, force_rgb);
    const size_t line = png::row_size(static_cast<uint64_t>(image->width), form) + 1;
    const size_t height = static_cast<size_t>(image->height);
    if (line > SIZE_MAX / height) throw std::bad_alloc();  // more than memory holds
    // Cut as raw2png's engine cuts a picture of this form, so both write the same file.
    const size_t rows = static_cast<size_t>(png::segment_rows(line, height));
    const size_t segments = png::segment_count(rows, height);
    std::unique_ptr<unsigned char[]> lines(new unsigned char[line * height]);
    auto segment = [&](size_t s) {
        png::Lines l;
        l.line = line;
        l.data = lines.get() + s * rows * line;
        l.rows = s + 1 == segments ? height - s * rows : rows;
        return l;
    };
    png::SegmentEncoder encoder(static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height), form,
                                segments, level);
    const int workers = std::min<int>({static_cast<int>(std::min<size_t>(segments * 2, kMaxThreads)),
                                       host_threads::cores(), kMaxThreads});
    std::vector<std::unique_ptr<png::DeflateState> > states;
    for (int i = 0; i < std::max(1, workers); i++) states.emplace_back(new png::DeflateState());
    host_threads::Pool<WriterJob> pool([&](WriterJob& job, int worker) {
        try {
            if (job.lines) {
                const png::Lines l = segment(job.task.segment);
                for (size_t y = 0; y < l.rows; y++)
                    build_line(image, form, static_cast<int>(job.task.segment * rows + y),
                               const_cast<unsigned char*>(l.data) + y * line);
                job.ways = encoder.ways(l, states[static_cast<size_t>(worker)].get());
            } else {
                encoder.run(job.task, states[static_cast<size_t>(worker)].get());
            }
        } catch (const png::EncodeFailure& f) {
            job.outcome = WriterJob::Outcome::kEncoderFailed, job.why = f.why;
        } catch (const std::bad_alloc&) {
            job.outcome = WriterJob::Outcome::kNoMemory;
        }
    });
    if (workers > 1) pool.start(workers);
    // Whatever leaves this scope, the jobs still out end first and go.
    struct Drain {
        host_threads::Pool<WriterJob>& pool;
        ~Drain() {
            while (WriterJob* job = pool.finished()) delete job;
        }
    } drain{pool};
    WriterJob failed;
    auto post_tasks = [&] {
        png::SegmentEncoder::Task t;
        while (failed.outcome == WriterJob::Outcome::kDone && encoder.next_task(t)) {
            std::unique_ptr<WriterJob> job(new WriterJob());
            job->task = t;
            pool.post(job.release());
        }
    };
    for (size_t s = 0; s < segments; s++) {
        std::unique_ptr<WriterJob> job(new WriterJob());
        job->lines = true;
        job->task.segment = s;
        pool.post(job.release());
    }
    while (WriterJob* ended = pool.finished()) {
        std::unique_ptr<WriterJob> job(ended);
        if (job->outcome != WriterJob::Outcome::kDone) {
            if (failed.outcome == WriterJob::Outcome::kDone) failed = *job;
            continue;
        }
        if (failed.outcome != WriterJob::Outcome::kDone) continue;
        if (job->lines) encoder.add(job->task.segment, segment(job->task.segment), job->ways);
        else encoder.finish(job->task);
        post_tasks();
        // One IDAT chunk per segment keeps every chunk well under PNG's 2^31 limit.
        while (encoder.take_piece(out)) {
        }
    }
    if (failed.outcome == WriterJob::Outcome::kNoMemory) throw std::bad_alloc();
    if (failed.outcome == WriterJob::Outcome::kEncoderFailed) throw png::EncodeFailure{failed.why};
}

bool writable(const imImage* image) {
    const bool grey = image->color_space == IM_GRAY || image->color_space == IM_MAP;
    return (image->data_type == IM_BYTE && (grey || image->color_space == IM_RGB)) ||
           (image->data_type == IM_USHORT && image->color_space == IM_GRAY && !image->has_alpha);
}

int write_file(const char* path, const Bytes& png) {
    FILE* f = fopen(path, "wb");
    if (!f) return errno ? errno : EIO;
    struct stat st;
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    int error = 0;
    if (fwrite(png.data(), 1, png.size(), f) != png.size() || fflush(f) != 0) error = errno ? errno : EIO;
    if (fclose(f) != 0 && !error) error = errno ? errno : EIO;
    // A half-written file is worse than none; a device or pipe is not ours to remove.
    if (error && regular) remove(path);
    return error;
}

// What the last encoder failure of this thread was.
thread_local std::string last_failure;

// Encodes into png; 0, ENOMEM, or IM_PNG_ENCODER_FAILED with last_failure set.
int encode_status(const imImage* image, int flags, Bytes& png) {
    try {
        const png::Level level = flags & IM_PNG_FAST ? png::Level::kFast : flags & IM_PNG_BEST ? png::Level::kBest
                                                                                                : png::Level::kDefault;
        encode(image, (flags & IM_PNG_RGB) != 0, level, png);
        return 0;
    } catch (const std::bad_alloc&) {
        last_failure = strerror(ENOMEM);
        return ENOMEM;
    } catch (const png::EncodeFailure& f) {
        last_failure = f.why;
        return IM_PNG_ENCODER_FAILED;
    }
}

}  // namespace

unsigned char* imImageEncodePNG(const imImage* image, int flags, size_t* size) {
    if (!writable(image)) {
        last_failure = "only byte images in RGB, GRAY or MAP, or 16-bit GRAY, can be saved as PNG";
        return nullptr;
    }
    Bytes png;
    if (encode_status(image, flags, png) != 0) return nullptr;
    unsigned char* out = static_cast<unsigned char*>(malloc(png.size()));
    if (!out) {
        last_failure = strerror(ENOMEM);
        return nullptr;
    }
    memcpy(out, png.data(), png.size());
    *size = png.size();
    return out;
}

int imImageSavePNG(const imImage* image, const char* path, int flags) {
    if (!writable(image)) return EINVAL;
    Bytes png;
    const int status = encode_status(image, flags, png);
    if (status) return status;
    errno = 0;
    return write_file(path, png);
}

const char* imImagePNGFailure() { return last_failure.c_str(); }
