// SPDX-License-Identifier: MIT
// Camera and video layouts (camera.h): the names, the checks, the sizes.

#include "camera.h"

#include <string.h>

#include <algorithm>

namespace tesmo {

namespace {

// ffmpeg's names for layouts the older options already give.
struct Alias {
    const char* name;
    int bpp;
    // Copied only for entries of 16 bpp; in the others the kRgb565 merely fills the column.
    Sixteen form;
    bool bgr, alpha, big_endian, msb_first, invert, palette;
};

// Order matters: l.pix_fmt counts through this table first and then on through kFormats, so with
// 16 entries here index 15 is pal8 and 16 is nv12. pix_fmt_words lists the names in that same
// order.
const Alias kAliases[] = {
    {"gray", 8, Sixteen::kRgb565, false, false, false, false, false, false},
    {"gray16le", 16, Sixteen::kGrey16, false, false, false, false, false, false},
    {"gray16be", 16, Sixteen::kGrey16, false, false, true, false, false, false},
    {"rgb24", 24, Sixteen::kRgb565, false, false, false, false, false, false},
    {"bgr24", 24, Sixteen::kRgb565, true, false, false, false, false, false},
    {"rgba", 32, Sixteen::kRgb565, false, true, false, false, false, false},
    {"bgra", 32, Sixteen::kRgb565, true, true, false, false, false, false},
    {"rgb0", 32, Sixteen::kRgb565, false, false, false, false, false, false},
    {"bgr0", 32, Sixteen::kRgb565, true, false, false, false, false, false},
    {"rgb565le", 16, Sixteen::kRgb565, false, false, false, false, false, false},
    {"rgb565be", 16, Sixteen::kRgb565, false, false, true, false, false, false},
    {"rgb555le", 16, Sixteen::kRgb555, false, false, false, false, false, false},
    {"rgb555be", 16, Sixteen::kRgb555, false, false, true, false, false, false},
    {"monow", 1, Sixteen::kRgb565, false, false, false, true, true, false},  // 0 is white
    {"monob", 1, Sixteen::kRgb565, false, false, false, true, false, false},
    {"pal8", 8, Sixteen::kRgb565, false, false, false, false, false, true},
};
const size_t kAliasCount = sizeof kAliases / sizeof kAliases[0];

// The Bayer rows and kPackedGrey carry K too, but it has no effect there: the storage is asked
// about only once the family is known to be YUV.
const YuvStorage P = YuvStorage::kPlanar, S = YuvStorage::kSemiPlanar, K = YuvStorage::kPacked;
const CameraFamily Y = CameraFamily::kYuv, B = CameraFamily::kBayer;

// A sample is its stored word shifted right, then clipped to its bits: p010le keeps 10 bits at the
// top of 16 and so shifts by 6, while yuv420p10le keeps them at the bottom and shifts by 0. The
// four numbers in braces are the mosaic's 2 x 2 cell in row order, 0 red, 1 green, 2 blue; {1, 0,
// 2, 1} is green, red over blue, green.
const CameraFormat kFormats[] = {
    {"nv12", Y, 1, 8, 0, false, S, 1, 1, false, 0, 0, 0, 0, {0, 0, 0, 0}, 12},
    {"nv21", Y, 1, 8, 0, false, S, 1, 1, true, 0, 0, 0, 0, {0, 0, 0, 0}, 12},
    {"yuv420p", Y, 1, 8, 0, false, P, 1, 1, false, 0, 0, 0, 0, {0, 0, 0, 0}, 12},
    {"yuv422p", Y, 1, 8, 0, false, P, 1, 0, false, 0, 0, 0, 0, {0, 0, 0, 0}, 16},
    {"yuv444p", Y, 1, 8, 0, false, P, 0, 0, false, 0, 0, 0, 0, {0, 0, 0, 0}, 24},
    {"yuyv422", Y, 1, 8, 0, false, K, 1, 0, false, 0, 1, 2, 3, {0, 0, 0, 0}, 16},
    {"uyvy422", Y, 1, 8, 0, false, K, 1, 0, false, 1, 0, 3, 2, {0, 0, 0, 0}, 16},
    {"yvyu422", Y, 1, 8, 0, false, K, 1, 0, false, 0, 3, 2, 1, {0, 0, 0, 0}, 16},
    {"p010le", Y, 2, 10, 6, false, S, 1, 1, false, 0, 0, 0, 0, {0, 0, 0, 0}, 24},
    {"yuv420p10le", Y, 2, 10, 0, false, P, 1, 1, false, 0, 0, 0, 0, {0, 0, 0, 0}, 24},
    {"bayer_rggb8", B, 1, 8, 0, false, K, 0, 0, false, 0, 0, 0, 0, {0, 1, 1, 2}, 8},
    {"bayer_bggr8", B, 1, 8, 0, false, K, 0, 0, false, 0, 0, 0, 0, {2, 1, 1, 0}, 8},
    {"bayer_grbg8", B, 1, 8, 0, false, K, 0, 0, false, 0, 0, 0, 0, {1, 0, 2, 1}, 8},
    {"bayer_gbrg8", B, 1, 8, 0, false, K, 0, 0, false, 0, 0, 0, 0, {1, 2, 0, 1}, 8},
    {"bayer_rggb16le", B, 2, 16, 0, false, K, 0, 0, false, 0, 0, 0, 0, {0, 1, 1, 2}, 16},
    {"bayer_bggr16le", B, 2, 16, 0, false, K, 0, 0, false, 0, 0, 0, 0, {2, 1, 1, 0}, 16},
    {"bayer_grbg16le", B, 2, 16, 0, false, K, 0, 0, false, 0, 0, 0, 0, {1, 0, 2, 1}, 16},
    {"bayer_gbrg16le", B, 2, 16, 0, false, K, 0, 0, false, 0, 0, 0, 0, {1, 2, 0, 1}, 16},
    {"bayer_rggb16be", B, 2, 16, 0, true, K, 0, 0, false, 0, 0, 0, 0, {0, 1, 1, 2}, 16},
    {"bayer_bggr16be", B, 2, 16, 0, true, K, 0, 0, false, 0, 0, 0, 0, {2, 1, 1, 0}, 16},
    {"bayer_grbg16be", B, 2, 16, 0, true, K, 0, 0, false, 0, 0, 0, 0, {1, 0, 2, 1}, 16},
    {"bayer_gbrg16be", B, 2, 16, 0, true, K, 0, 0, false, 0, 0, 0, 0, {1, 2, 0, 1}, 16},
};
const size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

// Grey samples packed 10 or 12 to a few bytes, with no --pix-fmt or --pix-fmt gray.
const CameraFormat kPackedGrey = {"gray", CameraFamily::kGrey, 1, 8, 0, false, K, 0, 0, false, 0, 0, 0, 0, {0, 0, 0, 0}, 8};

bool yuv(const Layout& l) { return l.camera && l.camera->family == CameraFamily::kYuv; }
// True where chroma lies in planes after the luma. Bayer, grey and packed 4:2:2 rows hold all of a
// row's data, so their sizes need only the row pitch.
bool planes_apart(const Layout& l) { return yuv(l) && l.camera->storage != YuvStorage::kPacked; }

// Bytes of a stored row of n samples (for packed 4:2:2, of n pixels).
uint64_t sample_row_bytes(const Layout& l, uint64_t n) {
    const CameraFormat& f = *l.camera;
    // Packing is tested before the format's own sample size, which it overrides. A part group is
    // stored whole: 6 samples of 10 bits take 2 groups, 10 bytes; 5 samples of 12 bits take 3
    // groups, 9 bytes.
    if (l.packing == 10) return (n + 3) / 4 * 5;
    if (l.packing == 12) return (n + 1) / 2 * 3;
    // Two pixels share one pair of chroma samples in 4 bytes, so an odd width still stores a whole
    // pair: 5 pixels take 12 bytes.
    if (f.family == CameraFamily::kYuv && f.storage == YuvStorage::kPacked) return (n + 1) / 2 * 4;
    return n * static_cast<uint64_t>(f.sample_bytes);
}

// Rounded up, so the last odd column keeps a chroma sample: 5 pixels at a shift of 1 give (5 + 1)
// >> 1 = 3, and a shift of 0 gives the width itself.
uint64_t chroma_width(const Layout& l) { return (l.width + (1u << l.camera->x_shift) - 1) >> l.camera->x_shift; }
uint64_t chroma_height(const Layout& l, uint64_t height) {
    return (height + (1u << l.camera->y_shift) - 1) >> l.camera->y_shift;
}

// Bytes of a chroma plane's row, from one row's start to the next.
uint64_t chroma_pitch(const Layout& l) {
    const CameraFormat& f = *l.camera;
    const uint64_t two = f.storage == YuvStorage::kSemiPlanar ? 2 : 1;
    if (!l.stride) return two * chroma_width(l) * static_cast<uint64_t>(f.sample_bytes);
    // A given stride is the luma's. Interleaved chroma uses it unchanged; a separate plane's rows
    // use it shifted down, 640 becoming 320. An odd stride rounds down here, which is why
    // camera_refusal checks the chroma row as well as the luma row.
    return f.storage == YuvStorage::kSemiPlanar ? l.stride : l.stride >> f.x_shift;
}

uint64_t chroma_planes(const Layout& l) { return l.camera->storage == YuvStorage::kSemiPlanar ? 1 : 2; }

uint64_t pitch(const Layout& l) { return l.stride ? l.stride : camera_row_bytes(l); }

uint64_t need_for(const Layout& l, uint64_t height) {
    // The last row needs its pixels but not the padding up to the stride. The test for a height of
    // 0 keeps height - 1 from wrapping round.
    if (!planes_apart(l)) return height ? pitch(l) * (height - 1) + camera_row_bytes(l) : 0;
    // Here each plane counts whole pitches, since the next plane begins only after the padding of
    // the last row. A tight 4 x 4 nv12 picture needs 16 bytes of luma and 4 * 2 of chroma, 24 in
    // all.
    return pitch(l) * height + chroma_planes(l) * chroma_pitch(l) * chroma_height(l, height);
}

}  // namespace

const char* pix_fmt_words() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid.
    static const std::string words = [] {
        std::string w;
        for (size_t i = 0; i < kAliasCount; i++) w += std::string(w.empty() ? "" : " ") + kAliases[i].name;
        for (size_t i = 0; i < kFormatCount; i++) w += std::string(" ") + kFormats[i].name;
        return w;
    }();
    return words.c_str();
}

// Turns the chosen name or packing into layout fields, in one of two ways: an alias only sets the
// older options and returns without touching l.camera, while the rest point l.camera at a static
// table entry and fill in the fields the other camera functions read. Width, stride, bits, luma
// and raw_mosaic must be set before the call, as values are derived from them. Conflicting options
// throw LayoutError.
void apply_pix_fmt(Layout& l, bool bpp_given, bool palette_given) {
    const int packing = l.packing;
    if (l.pix_fmt < 0 && !packing) return;
    // With packing alone pix_fmt is negative; the index becomes 0 only to stay in range, and each
    // use of it tests pix_fmt again.
    const size_t i = static_cast<size_t>(std::max(l.pix_fmt, 0));
    if (l.pix_fmt >= 0 && i < kAliasCount) {
        const Alias& a = kAliases[i];
        // Packed gray passes this check, skips the alias settings below and ends up with
        // kPackedGrey.
        if (packing && strcmp(a.name, "gray"))
            throw LayoutError{"--packed" + std::to_string(packing) + " needs --pix-fmt gray or a bayer_ name, not " + a.name};
        if (!packing) {
            if (bpp_given && l.bpp != a.bpp)
                throw LayoutError{std::string("--pix-fmt ") + a.name + " is " + std::to_string(a.bpp) +
                                  " bpp, not --bpp " + std::to_string(l.bpp)};
            if (!a.palette && palette_given) throw LayoutError{std::string("--pix-fmt ") + a.name + " can't go with --palette: pal8 can"};
            if (a.palette && !palette_given) throw LayoutError{"--pix-fmt pal8 needs --palette"};
            l.bpp = a.bpp;
            if (a.bpp == 16) l.form = a.form;
            // The flags are merged, so a format can switch one on but not off: rgb24 with bgr
            // already set stays bgr.
            l.bgr |= a.bgr, l.alpha |= a.alpha, l.big_endian |= a.big_endian, l.msb_first |= a.msb_first;
            l.invert |= a.invert;
            // ffmpeg starts each row of 1-bit pixels on a byte.
            if (a.bpp == 1 && !l.stride) l.stride = (l.width + 7) / 8;
            return;
        }
    }
    if (bpp_given)
        throw LayoutError{std::string("--bpp can't go with ") +
                          (l.pix_fmt >= 0 && i >= kAliasCount ? std::string("--pix-fmt ") + kFormats[i - kAliasCount].name
                                                              : "--packed" + std::to_string(packing)) +
                          ": the format sets the depth"};
    l.camera = l.pix_fmt >= 0 && i >= kAliasCount ? &kFormats[i - kAliasCount] : &kPackedGrey;
    if (packing && l.camera->family == CameraFamily::kYuv)
        throw LayoutError{"--packed" + std::to_string(packing) + " needs --pix-fmt gray or a bayer_ name, not " +
                          l.camera->name};
    l.bpp = 8;  // the plug-in's depths don't apply: rows are decoded here
    // Packing fixes the depth first, then --bits, then the format's own: bayer_rggb16le with
    // --bits 12 has samples of 12 bits, with a top of 4095.
    l.sample_bits = packing ? packing : l.bits ? l.bits : l.camera->bits;
    const bool grey_out = l.camera->family == CameraFamily::kGrey || (l.camera->family == CameraFamily::kBayer && l.raw_mosaic) ||
                          (l.camera->family == CameraFamily::kYuv && l.luma);
    // Only samples written straight out as grey keep their depth; a demosaiced 12-bit mosaic is
    // brought down to levels of 255 and is not wide.
    l.wide_grey = grey_out && l.sample_bits > 8;
    // Must come after l.camera is set, because without a stride the pitch is worked out from the
    // format.
    l.camera_pitch = pitch(l);
}

// Returns the first reason to refuse the layout, or an empty string if it is accepted. It
// dereferences l.camera and reads wide_grey, so it belongs after apply_pix_fmt has chosen a camera
// format.
std::string camera_refusal(const Layout& l, bool height_given) {
    const CameraFormat& f = *l.camera;
    const std::string name = std::string("--pix-fmt ") + f.name;
    if (l.tile_width || l.columns || l.planes || l.has_palette())
        return name + " can't go with --tile, --columns, --planes or --palette";
    if (l.wide_grey && l.rgb) return "--rgb can't go with samples of more than 8 bits written as 16-bit grey";
    if (l.bits && l.bits != 10 && l.bits != 12 && l.bits != 14) return "--bits needs 10, 12 or 14";
    // Demosaicing mirrors row -1 to row 1 and column -1 to column 1, so both must exist. The
    // height is tested only if it was given.
    if (f.family == CameraFamily::kBayer && (l.width < 2 || (height_given && l.height < 2)))
        return name + " needs a picture of at least 2 x 2: the mosaic's cell";
    if (l.stride) {
        const uint64_t least = camera_row_bytes(l);
        if (l.stride < least)
            return "--stride needs at least the " + std::to_string(least) + " bytes of a row of " + std::to_string(l.width) +
                   " pixels of " + f.name + ", not " + std::to_string(l.stride);
        // A stride can hold the luma row and still fail here: nv12 at width 5 and stride 5 needs 2
        // * 3 = 6 bytes for its chroma.
        if (planes_apart(l) && chroma_pitch(l) < (f.storage == YuvStorage::kSemiPlanar ? 2 : 1) * chroma_width(l) * f.sample_bytes)
            return "--stride " + std::to_string(l.stride) + " leaves too few bytes for a chroma row of " + f.name;
    }
    return "";
}

// Offsets count from the picture's start: a tight 4 x 4 yuv420p has its chroma planes at 16 and
// 20. For interleaved chroma plane[1] is just the end of plane[0]'s data.
YuvPlanes yuv_planes(const Layout& l) {
    YuvPlanes p;
    p.chroma_width = chroma_width(l);
    p.chroma_height = chroma_height(l, l.height);
    p.chroma_pitch = l.camera->storage == YuvStorage::kPacked ? pitch(l) : chroma_pitch(l);
    p.plane[0] = pitch(l) * l.height;
    p.plane[1] = p.plane[0] + p.chroma_pitch * p.chroma_height;
    return p;
}

uint64_t camera_row_bytes(const Layout& l) { return sample_row_bytes(l, l.width); }
uint64_t camera_need(const Layout& l) { return need_for(l, l.height); }

uint64_t camera_rows_in(const Layout& l, uint64_t available) {
    // The last row may lack its padding: with rows of 10 bytes, a pitch of 16 and 42 bytes
    // available, 1 + 32 / 16 = 3 rows fit.
    if (!planes_apart(l)) return available >= camera_row_bytes(l) ? 1 + (available - camera_row_bytes(l)) / pitch(l) : 0;
    // A first guess from the bytes a row takes on average, then the largest that fits.
    const double per_row = static_cast<double>(pitch(l)) + static_cast<double>(chroma_planes(l) * chroma_pitch(l)) /
                                                             static_cast<double>(1u << l.camera->y_shift);
    // The loop can only lower the guess, so it starts one row high. For tight nv12 of width 4 and
    // 24 bytes, a row averages 6, the guess is 5, need_for(5) is 32 and too much, and 4 rows need
    // exactly 24.
    uint64_t rows = static_cast<uint64_t>(static_cast<double>(available) / per_row) + 1;
    while (rows > 0 && need_for(l, rows) > available) rows--;
    return rows;
}

bool camera_rows_together(const Layout& l) {
    // Demosaicing reads the rows around a band's; chroma planes lie apart from the luma's.
    if (l.camera->family == CameraFamily::kBayer) return l.raw_mosaic;
    // Luma alone counts as together even where chroma planes follow it.
    return !planes_apart(l) || l.luma;
}

png::Form camera_form(const Layout& l) {
    if (l.wide_grey) return png::grey_form(16);
    const bool grey = l.camera->family == CameraFamily::kGrey || l.luma || l.raw_mosaic;
    // With --rgb a grey picture is still written in the colour form.
    return grey && !l.rgb ? png::grey_form(8) : png::colour_form(false);
}

bool camera_may_shrink(const Layout& l) { return !l.wide_grey && !l.rgb; }

// Writes n samples, each in the low bits of its uint16_t. The input must hold the whole last
// group, as sample_row_bytes counts it, because a part group's low bits still sit in the group's
// final byte.
void unpack_samples(const Layout& l, const unsigned char* in, uint64_t n, uint16_t* out) {
    const size_t count = static_cast<size_t>(n);
    const CameraFormat& f = *l.camera;
    if (l.packing == 10) {
        // MIPI RAW10: four samples' high 8 bits, then a byte of their low 2 bits, the first lowest.
        for (size_t i = 0; i < count; i++) {
            const unsigned char* group = in + i / 4 * 5;
            // Sample 5 is the second of the group at byte 5: its high bits come from byte 6 and
            // its low two from bits 2 and 3 of byte 9.
            out[i] = static_cast<uint16_t>(group[i % 4] << 2 | ((group[4] >> (2 * (i % 4))) & 3));
        }
    } else if (l.packing == 12) {
        // MIPI RAW12: two samples' high 8 bits, then a byte of their low 4 bits, the first lowest.
        for (size_t i = 0; i < count; i++) {
            const unsigned char* group = in + i / 2 * 3;
            // Sample 3 takes its high bits from byte 4 and its low four from the upper half of
            // byte 5.
            out[i] = static_cast<uint16_t>(group[i % 2] << 4 | ((group[2] >> (4 * (i % 2))) & 15));
        }
    } else if (f.sample_bytes == 1) {
        for (size_t i = 0; i < count; i++) out[i] = in[i];
    } else {
        const unsigned top = (1u << l.sample_bits) - 1;
        for (size_t i = 0; i < count; i++) {
            const unsigned char* p = in + 2 * i;
            const unsigned word = f.big_endian ? unsigned(p[0]) << 8 | p[1] : unsigned(p[1]) << 8 | p[0];
            // Clipped because later scaling takes top as full white: at 12 bits a stored 5000
            // becomes 4095, where an unclipped value would pass 255 and wrap in the cast to a
            // byte.
            out[i] = static_cast<uint16_t>(std::min(word >> f.shift, top));
        }
    }
}

// The public pointers aim into these vectors, so the vectors must not be resized afterwards. A
// null grey16 is what tells decoders and emit that the output is 8-bit.
CameraRows::CameraRows(const Layout& l, RowSink& sink) : l_(l), sink_(sink) {
    const size_t w = static_cast<size_t>(l.width);
    red_.resize(w), green_.resize(w), blue_.resize(w);
    red = red_.data(), green = green_.data(), blue = blue_.data();
    if (l.wide_grey) grey16_.resize(w);
    grey16 = grey16_.empty() ? nullptr : grey16_.data();
}

// Flips and inverts in place, so the decoder must refill the whole row before each call.
void CameraRows::emit(uint64_t r) {
    const size_t w = static_cast<size_t>(l_.width);
    if (grey16) {
        if (l_.flipx) std::reverse(grey16_.begin(), grey16_.end());
        if (l_.invert)
            for (uint16_t& v : grey16_) v = static_cast<uint16_t>(65535 - v);
        // Taken after the flip and inversion, so the 8-bit copy agrees with the 16-bit row; 0x1234
        // gives 0x12.
        for (size_t x = 0; x < w; x++) red[x] = green[x] = blue[x] = static_cast<unsigned char>(grey16[x] >> 8);
    } else {
        for (Bytes* plane : {&red_, &green_, &blue_}) {
            if (l_.flipx) std::reverse(plane->begin(), plane->end());
            if (l_.invert)
                for (unsigned char& v : *plane) v = static_cast<unsigned char>(255 - v);
        }
    }
    SampleRow row;
    // With flipy and a height of 100, decoded row 0 goes out as row 99.
    row.png_row = l_.flipy ? l_.height - 1 - r : r;
    row.red = red, row.green = green, row.blue = blue, row.alpha = nullptr;
    row.grey16 = grey16;
    // The row's pointers lead into this object's buffers, which the next decoded row overwrites.
    sink_.row(row);
}

}  // namespace tesmo
