// SPDX-License-Identifier: MIT
// Camera and video layouts: ffmpeg's pixel-format names, YUV, Bayer mosaics
// and packed 10- and 12-bit samples. Their sizes here (camera.cc), their
// rows decoded in yuv.cc and bayer.cc, never through the plug-in.
#pragma once

#include <stdint.h>

#include <string>

#include "layout.h"
#include "rows.h"

namespace tesmo {

enum class CameraFamily { kYuv, kBayer, kGrey };
// How a YUV format's planes lie.
enum class YuvStorage { kPlanar, kSemiPlanar, kPacked };

struct CameraFormat {
    const char* name;
    CameraFamily family;
    int sample_bytes;  // 1, or 2 for 16-bit words
    int bits;          // significant bits of a sample
    int shift;         // of a 16-bit word's sample to its low bits (p010: 6)
    bool big_endian;
    // YUV
    YuvStorage storage;
    int x_shift, y_shift;    // chroma subsampling, as log2
    bool v_first;            // semi-planar: V before U
    int y0, u, y1, v;        // packed 4:2:2: each byte's place in a group of 4
    // Bayer: the colour (0 red, 1 green, 2 blue) of the 2 x 2 cell's pixels, row by row
    int cell[4];
    int nominal_bpp;  // bits a pixel takes on average, as the run's summary says it
};

// The choices of --pix-fmt, in order, as a field's words.
const char* pix_fmt_words();
// Sets l from its --pix-fmt (l.pix_fmt, an index into the words) and the
// camera options; throws LayoutError when they contradict the other fields.
void apply_pix_fmt(Layout& l, bool bpp_given, bool palette_given);
// What a camera layout refuses, or "".
std::string camera_refusal(const Layout& l, bool height_given);

// Where a planar or semi-planar YUV picture's chroma lies.
struct YuvPlanes {
    uint64_t chroma_width, chroma_height, chroma_pitch;
    uint64_t plane[2];  // where each chroma plane starts (a semi-planar picture's one: the first)
};
YuvPlanes yuv_planes(const Layout& l);

// Sizes (layout.h) of a camera layout.
uint64_t camera_need(const Layout& l);
uint64_t camera_rows_in(const Layout& l, uint64_t available);
uint64_t camera_row_bytes(const Layout& l);  // bytes of a stored row (the luma plane's for YUV)
bool camera_rows_together(const Layout& l);
png::Form camera_form(const Layout& l);
bool camera_may_shrink(const Layout& l);

// Samples of a row of 8-bit, 16-bit-word or packed 10/12-bit samples, as
// values of the format's bits.
void unpack_samples(const Layout& l, const unsigned char* in, uint64_t n, uint16_t* out);

// Decodes stream rows [first, end) of a camera layout into sink.
void decode_yuv(const Layout& l, uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink);
void decode_bayer(const Layout& l, uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink);

// The rows a camera decoder hands on: flips, negatives and 16-bit grey
// applied the same way for every family.
class CameraRows {
  public:
    CameraRows(const Layout& l, RowSink& sink);
    unsigned char *red, *green, *blue;  // fill these (or grey16) for a row, then emit it
    uint16_t* grey16;
    void emit(uint64_t r);

  private:
    const Layout& l_;
    RowSink& sink_;
    Bytes red_, green_, blue_;
    std::vector<uint16_t> grey16_;
};

// v of bits significant bits widened to 16 by repeating its top bits.
inline uint16_t widen16(unsigned v, int bits) {
    return static_cast<uint16_t>(bits >= 16 ? v : (v << (16 - bits)) | (v >> (2 * bits - 16)));
}

}  // namespace tesmo
