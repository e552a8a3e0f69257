// SPDX-License-Identifier: MIT
// Rows of raw2png's engine: raw bytes of a layout (layout.h), through the
// plug-in's fill or unpacked here, to rows of samples, and those rows to the
// PNG's lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <lua.hpp>

#include <im/im_image.h>

#include "layout.h"
#include "png_encoder.h"

namespace tesmo {

typedef std::vector<unsigned char> Bytes;

class BandHandle;

// An index at or past the palette's end: the first such pixel of a run of
// rows, in the picture's order (top row first).
struct IndexFailure {
    uint64_t x, png_row;
    unsigned index;
    int entries;
    std::string why() const;
};

// Calls imageFromHandle in a state: the function, a configuration table
// holding a BandHandle, and an RGB image reshaped to each call's size, all
// kept in the state's registry.
class Filler {
  public:
    // The function at the top of L's stack is taken as imageFromHandle.
    explicit Filler(lua_State* L);
    ~Filler();
    // Fills width x rows pixels at bpp from the n bytes; the planes, stream
    // row r at plane row r, stay valid until the next fill. The plug-in's
    // refusal of the bytes is thrown as a LayoutError.
    const imImage* fill(const unsigned char* bytes, size_t n, uint64_t width, uint64_t rows, int bpp);

  private:
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;
    void shape(int width, int rows);

    lua_State* L_;
    BandHandle* handle_;  // owned by its script object in the state
    int entry_ = LUA_NOREF, config_ = LUA_NOREF, image_ = LUA_NOREF;
    imImage* image_record_ = nullptr;
    int64_t capacity_ = 0;
};

// One row of samples in picture order, left to right.
struct SampleRow {
    uint64_t png_row;  // 0 the top
    const unsigned char *red, *green, *blue, *alpha;  // alpha null without
    const uint16_t* grey16;                           // the 16-bit grey layout only
};

// Takes the rows of a band as they are decoded.
class RowSink {
  public:
    virtual ~RowSink() {}
    virtual void row(const SampleRow& r) = 0;
};

// Reads the bytes of a picture from its first byte: position relative to it.
typedef std::function<void(uint64_t position, unsigned char* buffer, size_t n)> ReadBytes;

// Decodes stream rows [first, end) of a picture into samples for sink;
// first and end start a band (Layout::row_unit). Rows go through the plug-in
// a few at a time (about 64 K pixels), each group's bytes read and put in
// rows as the plug-in reads them: padding cut, bit order turned, tiles and
// columns laid out in rows. Bit planes and 16-bit words are unpacked here.
// Throws IndexFailure once every row is decoded where a pixel's index is
// past the palette.
class RowDecoder {
  public:
    RowDecoder(const Layout& l, Filler* filler);
    void decode(uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink);

  private:
    void group(uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink);
    void plain_rows(uint64_t first, uint64_t end, const ReadBytes& read);
    void fetch(uint64_t first, uint64_t end, const ReadBytes& read);
    void lay_out(uint64_t fetched_first, uint64_t first, uint64_t end);
    void turn_bits(Bytes& bytes) const;
    SampleRow samples(const imImage* planes, uint64_t j, const unsigned char* raw, uint64_t r);
    void unpack16(const unsigned char* raw);
    void apply_palette(uint64_t png_row);

    const Layout& l_;
    Filler* filler_;
    uint64_t group_rows_;      // rows read at once
    uint64_t fill_rows_;       // rows laid out and filled at once
    bool gathered_;            // rows laid out from tiles, columns or planes
    size_t plain_row_ = 0;     // bytes of a gathered row: packed, or an index a pixel for planes
    Bytes raw_, prepared_, spread_;
    std::vector<uint64_t> at_;  // where each plane or column starts in raw_
    uint64_t raw_begin_ = 0;
    Bytes red_, green_, blue_, alpha_, index_;
    std::vector<uint16_t> grey16_;
    bool bad_index_ = false;
    IndexFailure first_bad_{0, 0, 0, 0};
};

// Packs rows into lines of a form at their place in a band, and gathers
// what the samples hold.
class LineSink : public RowSink {
  public:
    LineSink(const png::Form& form, uint64_t width, uint64_t first_png_row, unsigned char* lines, bool gather);
    void row(const SampleRow& r) override;
    png::Samples samples;

  private:
    png::Form form_;
    size_t width_;
    uint64_t first_;
    unsigned char* lines_;
    bool gather_;
    size_t line_;
};

// Collects decoded rows in an image: RGB (with alpha), or 16-bit grey.
class ImageSink : public RowSink {
  public:
    explicit ImageSink(imImage* image) : image_(image) {}
    void row(const SampleRow& r) override;

  private:
    imImage* image_;
};

// Lines of one form repacked in place into a smaller form.
void repack(Bytes& lines, size_t rows, uint64_t width, const png::Form& from, const png::Form& to);

}  // namespace tesmo
