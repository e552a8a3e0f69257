// SPDX-License-Identifier: MIT
// The engine's rows (rows.h).

#include "rows.h"

#include <string.h>

#include <algorithm>
#include <new>

#include <im/imlua.h>
#include <vormet/Base.h>
#include <vormet/Handle.h>
#include <vormet/Lua.h>

#include "camera.h"
#include "luaqin.h"

namespace tesmo {

// ---------------------------------------------------------------------------
// The plug-in's fill, from a stream over bytes in memory

// A stream over bytes that another owns: position and size within them, every
// byte through Handle::readU8's buffer.
class BandHandle final : public Handle {
  public:
    void reset(const unsigned char* bytes, size_t n) {
        begin_ = bytes;
        next_byte_ = bytes;
        end_byte_ = bytes + n;
        size_ = static_cast<int32_t>(n);
    }
    size_t read(void* buffer, size_t count) override {
        const size_t left = static_cast<size_t>(end_byte_ - next_byte_);
        if (count > left) count = left;
        memcpy(buffer, next_byte_, count);
        next_byte_ += count;
        return count;
    }
    off_t tell() const override { return static_cast<off_t>(next_byte_ - begin_); }
    String GetName() const override { return String("band stream"); }
    int32_t GetSize() const override { return size_; }

  private:
    const unsigned char* begin_ = nullptr;
    int32_t size_ = 0;
};

Filler::Filler(lua_State* L) : L_(L) {
    entry_ = luaL_ref(L, LUA_REGISTRYINDEX);
    handle_ = new BandHandle();
    lua_newtable(L);
    LuaObject::pushme(Lua::find(L), handle_);
    lua_setfield(L, -2, "h");
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "flipx");
    lua_pushinteger(L, 1);  // stream rows go to the planes from index 0 up
    lua_setfield(L, -2, "flipy");
    config_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

Filler::~Filler() {
    luaL_unref(L_, LUA_REGISTRYINDEX, entry_);
    luaL_unref(L_, LUA_REGISTRYINDEX, config_);
    luaL_unref(L_, LUA_REGISTRYINDEX, image_);
}

const imImage* Filler::fill(const unsigned char* bytes, size_t n, uint64_t width, uint64_t rows, int bpp) {
    shape(static_cast<int>(width), static_cast<int>(rows));
    handle_->reset(bytes, n);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, entry_);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, config_);
    lua_pushinteger(L_, static_cast<lua_Integer>(width));
    lua_setfield(L_, -2, "width");
    lua_pushinteger(L_, static_cast<lua_Integer>(rows));
    lua_setfield(L_, -2, "height");
    lua_pushinteger(L_, bpp);
    lua_setfield(L_, -2, "bpp");
    lua_rawgeti(L_, LUA_REGISTRYINDEX, image_);
    if (lua_pcall(L_, 2, 0, 0) != 0) {
        const char* message = lua_tostring(L_, -1);
        LayoutError refused{message ? message : "the fill failed"};
        lua_pop(L_, 1);
        throw refused;
    }
    return image_record_;
}

// The image's size set to width x rows: its planes are reused while they
// hold it, and replaced by larger ones when not.
void Filler::shape(int width, int rows) {
    const int64_t pixels = static_cast<int64_t>(width) * rows;
    if (pixels > capacity_) {
        imImage* image = imImageCreate(width, rows, IM_RGB, IM_BYTE);
        if (!image) throw std::bad_alloc();
        imlua_pushimage(L_, image);
        luaL_unref(L_, LUA_REGISTRYINDEX, image_);
        image_ = luaL_ref(L_, LUA_REGISTRYINDEX);
        image_record_ = image;
        capacity_ = pixels;
    }
    imImage* i = image_record_;
    i->width = width;
    i->height = rows;
    i->line_size = width;
    i->plane_size = static_cast<int>(pixels);
    i->size = 3 * i->plane_size;
    i->count = i->plane_size;
}

// ---------------------------------------------------------------------------
// Rows: raw bytes, through the plug-in or unpacked here, to samples

namespace {

// Byte values with the order of their packed slots turned (highest first to lowest first).
struct SlotTurn {
    unsigned char of[4][256];
    SlotTurn() {
        for (int depth = 0; depth < 3; depth++) {
            const int bits = 1 << depth, slots = 8 / bits, mask = (1 << bits) - 1;
            for (int v = 0; v < 256; v++) {
                int turned = 0;
                for (int s = 0; s < slots; s++) turned |= ((v >> (bits * (slots - 1 - s))) & mask) << (bits * s);
                of[depth][v] = static_cast<unsigned char>(turned);
            }
        }
    }
};
const SlotTurn kSlotTurn;

// Each byte's 8 bits spread over 8 bytes, lowest bit first, as one word:
// a plane's byte adds one bit to 8 pixels' indices at once. Each byte of the
// word holds 0 or 1, so shifting the word by a plane's number (under 8)
// moves no bit into another byte, whatever the byte order.
struct Spread {
    uint64_t of[256];
    Spread() {
        for (int v = 0; v < 256; v++) {
            unsigned char bits[8];
            for (int k = 0; k < 8; k++) bits[k] = static_cast<unsigned char>((v >> k) & 1);
            memcpy(&of[v], bits, 8);
        }
    }
};
const Spread kSpread;

inline unsigned char widen5(unsigned v) { return static_cast<unsigned char>((v << 3) | (v >> 2)); }
inline unsigned char widen6(unsigned v) { return static_cast<unsigned char>((v << 2) | (v >> 4)); }

// n pixels of bpp bits from bit `from` of in to bit `to` of out (zeroed
// there), lowest bits first.
void copy_pixels(const unsigned char* in, uint64_t from, unsigned char* out, uint64_t to, uint64_t n, int bpp) {
    const uint64_t bits = n * static_cast<uint64_t>(bpp);
    if (from % 8 == 0 && to % 8 == 0 && bits % 8 == 0) {
        memcpy(out + to / 8, in + from / 8, static_cast<size_t>(bits / 8));
        return;
    }
    const unsigned mask = (1u << bpp) - 1;
    for (uint64_t i = 0; i < n; i++, from += static_cast<uint64_t>(bpp), to += static_cast<uint64_t>(bpp)) {
        const unsigned v = (in[from / 8] >> (from % 8)) & mask;
        out[to / 8] = static_cast<unsigned char>(out[to / 8] | v << (to % 8));
    }
}

}  // namespace

std::string IndexFailure::why() const {
    return "pixel (" + std::to_string(x) + ", " + std::to_string(png_row) + ") has index " + std::to_string(index) +
           ", past the palette's " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
}

RowDecoder::RowDecoder(const Layout& l, Filler* filler) : l_(l), filler_(filler) {
    const size_t w = static_cast<size_t>(l.width);
    red_.resize(w);
    green_.resize(w);
    blue_.resize(w);
    if (l.has_alpha()) alpha_.resize(w);
    if (l.grey16()) grey16_.resize(w);
    if (l.has_palette() || l.planes) index_.resize(w);
    gathered_ = l.arrangement() != Arrangement::kRows;
    plain_row_ = l.planes ? w : static_cast<size_t>(l.row_bytes());
    spread_.resize((static_cast<size_t>(l.unit_width()) + 7) / 8 * 8);
    const uint64_t unit = l.row_unit();
    fill_rows_ = std::max<uint64_t>(unit, (65536 / std::max<uint64_t>(1, l.fill_width())) / unit * unit);
    // A group of columns costs a read a column: many rows read at once.
    group_rows_ = l.arrangement() == Arrangement::kColumns ? std::max<uint64_t>(1, (1 << 20) / l.width) : fill_rows_;
}

void RowDecoder::decode(uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink) {
    if (l_.camera) {
        (l_.camera->family == CameraFamily::kYuv ? decode_yuv : decode_bayer)(l_, first, end, read, sink);
        return;
    }
    bad_index_ = false;
    for (uint64_t r = first; r < end;) {
        const uint64_t stop = std::min(end, r + group_rows_);
        group(r, stop, read, sink);
        r = stop;
    }
    if (bad_index_) throw first_bad_;
}

void RowDecoder::group(uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink) {
    if (gathered_) fetch(first, end, read);
    else plain_rows(first, end, read);
    const bool prepared = gathered_ || l_.stride || l_.msb_first;
    // Rows laid out and filled a few at a time, whatever was read at once.
    for (uint64_t part = first; part < end;) {
        const uint64_t stop = gathered_ ? std::min(end, part + fill_rows_) : end;
        if (gathered_) lay_out(first, part, stop);
        const imImage* planes = nullptr;
        if (!l_.sixteen() && !l_.planes) {
            const Bytes& in = prepared ? prepared_ : raw_;
            planes = filler_->fill(in.data(), in.size(), l_.fill_width(), stop - part, l_.bpp);
        }
        for (uint64_t r = part; r < stop; r++) {
            const unsigned char* row = gathered_ ? &prepared_[static_cast<size_t>(r - part) * plain_row_]
                                                 : &raw_[static_cast<size_t>(l_.row_start(r) - raw_begin_)];
            sink.row(samples(planes, r - part, row, r));
        }
        part = stop;
    }
}

// Rows one after another: their bytes read at once, padding cut and bit order turned for the plug-in.
void RowDecoder::plain_rows(uint64_t first, uint64_t end, const ReadBytes& read) {
    raw_begin_ = l_.row_start(first);
    raw_.resize(static_cast<size_t>(l_.rows_end(end) - raw_begin_));
    read(raw_begin_, raw_.data(), raw_.size());
    if (l_.sixteen() || !(l_.stride || l_.msb_first)) return;
    if (l_.stride) {
        const size_t row = static_cast<size_t>(l_.row_bytes());
        prepared_.resize(static_cast<size_t>(end - first) * row);
        for (uint64_t r = first; r < end; r++)
            memcpy(&prepared_[static_cast<size_t>(r - first) * row], &raw_[static_cast<size_t>(l_.row_start(r) - raw_begin_)],
                   row);
    } else {
        prepared_.assign(raw_.begin(), raw_.end());
    }
    if (l_.msb_first) turn_bits(prepared_);
}

void RowDecoder::turn_bits(Bytes& bytes) const {
    const int bits = l_.planes ? 1 : l_.bpp;
    const unsigned char* turn = kSlotTurn.of[bits == 1 ? 0 : bits == 2 ? 1 : 2];
    for (unsigned char& b : bytes) b = turn[b];
}

// Tiles, columns and planes: the bytes of rows [first, end) read into raw_.
void RowDecoder::fetch(uint64_t first, uint64_t end, const ReadBytes& read) {
    const Arrangement a = l_.arrangement();
    const uint64_t rows = end - first, width = l_.width, bpp = static_cast<uint64_t>(l_.bpp);
    const uint64_t planes = static_cast<uint64_t>(l_.planes), between = l_.plane_row_bytes();
    raw_begin_ = 0;
    if (a == Arrangement::kPlanePicture) {
        // Rows [first, end) of each plane.
        const uint64_t length = (rows - 1) * between + (width + 7) / 8;
        raw_.resize(static_cast<size_t>(planes * length));
        at_.resize(static_cast<size_t>(planes));
        for (uint64_t p = 0; p < planes; p++) {
            at_[static_cast<size_t>(p)] = p * length;
            read((p * l_.height + first) * between, &raw_[static_cast<size_t>(p * length)], static_cast<size_t>(length));
        }
    } else if (a == Arrangement::kColumns) {
        // The bits of pixels [first, end) of each column; at_ their first bit in raw_.
        at_.resize(static_cast<size_t>(width));
        uint64_t size = 0;
        for (uint64_t c = 0; c < width; c++) {
            const uint64_t start = l_.stride ? 8 * c * l_.stride : c * l_.height * bpp;
            const uint64_t from = start + first * bpp, to = start + end * bpp;
            at_[static_cast<size_t>(c)] = 8 * size + from % 8;
            size += (to + 7) / 8 - from / 8;
        }
        raw_.resize(static_cast<size_t>(size));
        for (uint64_t c = 0; c < width; c++) {
            const uint64_t start = l_.stride ? 8 * c * l_.stride : c * l_.height * bpp;
            const uint64_t from = (start + first * bpp) / 8, to = (start + end * bpp + 7) / 8;
            read(from, &raw_[static_cast<size_t>(at_[static_cast<size_t>(c)] / 8)], static_cast<size_t>(to - from));
        }
    } else {
        raw_begin_ = l_.rows_begin(first);
        raw_.resize(static_cast<size_t>(l_.rows_end(end) - raw_begin_));
        read(raw_begin_, raw_.data(), raw_.size());
    }
    if (l_.msb_first) turn_bits(raw_);
}

// Rows [first, end) of those fetched from fetched_first on, laid out in
// prepared_ as rows of the depth's own layout (each on a byte, lowest bits
// first), or for planes as one index a pixel.
void RowDecoder::lay_out(uint64_t fetched_first, uint64_t first, uint64_t end) {
    const Arrangement a = l_.arrangement();
    const uint64_t rows = end - first, width = l_.width, bpp = static_cast<uint64_t>(l_.bpp);
    const uint64_t planes = static_cast<uint64_t>(l_.planes), between = l_.plane_row_bytes();
    prepared_.assign(static_cast<size_t>(rows) * plain_row_, 0);

    // One row of a unit's planes spread into indices: plane p's bytes at plane_row(p).
    const auto spread = [&](auto plane_row, uint64_t pixels, unsigned char* out) {
        const size_t bytes = static_cast<size_t>((pixels + 7) / 8);
        for (size_t i = 0; i < bytes; i++) {
            uint64_t indices = 0;
            for (uint64_t p = 0; p < planes; p++) indices |= kSpread.of[plane_row(p)[i]] << p;
            memcpy(&spread_[8 * i], &indices, 8);
        }
        memcpy(out, spread_.data(), static_cast<size_t>(pixels));
    };
    for (uint64_t j = 0; j < rows; j++) {
        const uint64_t r = first + j, fetched = r - fetched_first;
        unsigned char* out = &prepared_[static_cast<size_t>(j) * plain_row_];
        switch (a) {
        case Arrangement::kTiles: {
            const uint64_t tw = l_.tile_width, th = l_.tile_height, across = width / tw;
            const uint64_t y = r % th, step = l_.tile_bytes() + l_.gap;
            const unsigned char* first_tile = &raw_[static_cast<size_t>(r / th * across * step - raw_begin_)];
            const size_t row_bytes = static_cast<size_t>(tw * bpp / 8);
            if (!planes && (tw * bpp) % 8 == 0) {
                // Whole bytes a tile's row, as glyphs and flats have: copied byte by byte, no call a tile.
                const unsigned char* in = first_tile + y * row_bytes;
                for (uint64_t tx = 0; tx < across; tx++, in += step, out += row_bytes)
                    for (size_t i = 0; i < row_bytes; i++) out[i] = in[i];
                break;
            }
            for (uint64_t tx = 0; tx < across; tx++) {
                const unsigned char* tile = first_tile + tx * step;
                if (!planes) {
                    copy_pixels(tile, y * tw * bpp, out, tx * tw * bpp, tw, l_.bpp);
                } else {
                    // A tile's planes: each row's one after another, or each whole.
                    const bool by_row = l_.planar == Planar::kRow;
                    const uint64_t row_at = by_row ? y * planes * between : y * between, step = by_row ? between : th * between;
                    spread([&](uint64_t p) { return tile + row_at + p * step; }, tw, out + tx * tw);
                }
            }
            break;
        }
        case Arrangement::kPlaneRows: {
            const unsigned char* row = &raw_[static_cast<size_t>(r * planes * between - raw_begin_)];
            spread([&](uint64_t p) { return row + p * between; }, width, out);
            break;
        }
        case Arrangement::kPlanePicture:
            spread([&](uint64_t p) { return &raw_[static_cast<size_t>(at_[static_cast<size_t>(p)] + fetched * between)]; }, width,
                   out);
            break;
        case Arrangement::kColumns:
            for (uint64_t c = 0; c < width; c++)
                copy_pixels(raw_.data(), at_[static_cast<size_t>(c)] + fetched * bpp, out, c * bpp, 1, l_.bpp);
            break;
        case Arrangement::kRows: break;
        }
    }
}

// Stream row r, the j-th of its group, whose bytes (as the plug-in read them) start at raw.
SampleRow RowDecoder::samples(const imImage* planes, uint64_t j, const unsigned char* raw, uint64_t r) {
    const size_t w = static_cast<size_t>(l_.width);
    const uint64_t png_row = l_.flipy ? l_.height - 1 - r : r;
    if (l_.planes) {
        for (size_t x = 0; x < w; x++) index_[x] = raw[l_.flipx ? w - 1 - x : x];
        if (!l_.has_palette()) {
            const unsigned top = (1u << l_.planes) - 1;
            for (size_t x = 0; x < w; x++)
                red_[x] = green_[x] = blue_[x] = static_cast<unsigned char>((index_[x] * 255u + top / 2) / top);
        }
    } else if (l_.sixteen()) {
        unpack16(raw);
    } else {
        const size_t from = static_cast<size_t>(j * l_.fill_width());
        const unsigned char* p0 = static_cast<const unsigned char*>(planes->data[0]) + from;
        const unsigned char* p1 = static_cast<const unsigned char*>(planes->data[1]) + from;
        const unsigned char* p2 = static_cast<const unsigned char*>(planes->data[2]) + from;
        if (l_.bgr) std::swap(p0, p2);
        for (size_t x = 0; x < w; x++) {
            const size_t s = l_.flipx ? w - 1 - x : x;
            red_[x] = p0[s];
            green_[x] = p1[s];
            blue_[x] = p2[s];
        }
        if (l_.has_alpha() && !l_.has_palette())
            for (size_t x = 0; x < w; x++) alpha_[x] = raw[4 * (l_.flipx ? w - 1 - x : x) + 3];
        if (l_.has_palette()) {
            // The plug-in's levels back to the indices they came from.
            const unsigned step = l_.bpp == 8 ? 1 : 255u / ((1u << l_.bpp) - 1);
            for (size_t x = 0; x < w; x++) index_[x] = static_cast<unsigned char>(red_[x] / step);
        }
    }
    if (l_.has_palette()) apply_palette(png_row);
    if (l_.invert) {
        for (size_t x = 0; x < w; x++) {
            red_[x] = static_cast<unsigned char>(255 - red_[x]);
            green_[x] = static_cast<unsigned char>(255 - green_[x]);
            blue_[x] = static_cast<unsigned char>(255 - blue_[x]);
        }
        for (uint16_t& v : grey16_) v = static_cast<uint16_t>(65535 - v);
    }
    SampleRow row;
    row.png_row = png_row;
    row.red = red_.data();
    row.green = green_.data();
    row.blue = blue_.data();
    row.alpha = l_.has_alpha() ? alpha_.data() : nullptr;
    row.grey16 = grey16_.empty() ? nullptr : grey16_.data();
    return row;
}

// Indices to the table's colours; the first index past it in the picture's order is kept.
void RowDecoder::apply_palette(uint64_t png_row) {
    const size_t w = static_cast<size_t>(l_.width);
    const unsigned entries = static_cast<unsigned>(l_.palette_count);
    const uint32_t* colours = l_.palette.data();
    for (size_t x = 0; x < w; x++) {
        const unsigned i = index_[x];
        if (i >= entries && (!bad_index_ || png_row < first_bad_.png_row)) {
            bad_index_ = true;
            first_bad_ = IndexFailure{x, png_row, i, l_.palette_count};
        }
        const uint32_t c = colours[i];
        red_[x] = static_cast<unsigned char>(c);
        green_[x] = static_cast<unsigned char>(c >> 8);
        blue_[x] = static_cast<unsigned char>(c >> 16);
    }
    if (l_.palette_alpha)
        for (size_t x = 0; x < w; x++) alpha_[x] = static_cast<unsigned char>(colours[index_[x]] >> 24);
}

// 16-bit words: RGB565, RGB555 (bit 15 ignored, or a 1-bit alpha, 1
// opaque) with 5 and 6-bit fields widened by bit replication, or grey.
void RowDecoder::unpack16(const unsigned char* raw) {
    const size_t w = static_cast<size_t>(l_.width);
    for (size_t x = 0; x < w; x++) {
        const unsigned char* p = raw + 2 * (l_.flipx ? w - 1 - x : x);
        const unsigned v = l_.big_endian ? (unsigned(p[0]) << 8 | p[1]) : (unsigned(p[1]) << 8 | p[0]);
        if (l_.form == Sixteen::kGrey16) {
            grey16_[x] = static_cast<uint16_t>(v);
            red_[x] = green_[x] = blue_[x] = static_cast<unsigned char>(v >> 8);
            continue;
        }
        unsigned char high, mid, low;
        if (l_.form == Sixteen::kRgb565) {
            high = widen5(v >> 11), mid = widen6((v >> 5) & 63), low = widen5(v & 31);
        } else {
            high = widen5((v >> 10) & 31), mid = widen5((v >> 5) & 31), low = widen5(v & 31);
            if (l_.has_alpha()) alpha_[x] = v & 0x8000 ? 255 : 0;
        }
        red_[x] = l_.bgr ? low : high;
        green_[x] = mid;
        blue_[x] = l_.bgr ? high : low;
    }
}

// ---------------------------------------------------------------------------
// Rows to lines and images

LineSink::LineSink(const png::Form& form, uint64_t width, uint64_t first_png_row, unsigned char* lines, bool gather)
    : form_(form), width_(static_cast<size_t>(width)), first_(first_png_row), lines_(lines), gather_(gather),
      line_(png::row_size(width, form) + 1) {}

void LineSink::row(const SampleRow& r) {
    if (gather_) png::gather(samples, width_, r.red, r.green, r.blue, r.alpha);
    if (!lines_) return;
    unsigned char* out = lines_ + static_cast<size_t>(r.png_row - first_) * line_;
    *out++ = 0;
    if (r.grey16) {
        for (size_t x = 0; x < width_; x++)
            *out++ = static_cast<unsigned char>(r.grey16[x] >> 8), *out++ = static_cast<unsigned char>(r.grey16[x]);
        return;
    }
    png::pack_row(form_, width_, r.red, r.green, r.blue, r.alpha, out);
}

void ImageSink::row(const SampleRow& r) {
    const size_t w = static_cast<size_t>(image_->width);
    const size_t at = static_cast<size_t>(image_->height - 1 - static_cast<int64_t>(r.png_row)) * w;
    if (image_->data_type == IM_USHORT) {
        memcpy(static_cast<uint16_t*>(image_->data[0]) + at, r.grey16, 2 * w);
        return;
    }
    memcpy(static_cast<unsigned char*>(image_->data[0]) + at, r.red, w);
    memcpy(static_cast<unsigned char*>(image_->data[1]) + at, r.green, w);
    memcpy(static_cast<unsigned char*>(image_->data[2]) + at, r.blue, w);
    if (r.alpha) memcpy(static_cast<unsigned char*>(image_->data[3]) + at, r.alpha, w);
}

void repack(Bytes& lines, size_t rows, uint64_t width, const png::Form& from, const png::Form& to) {
    const size_t w = static_cast<size_t>(width);
    const size_t old_line = png::row_size(width, from) + 1, new_line = png::row_size(width, to) + 1;
    Bytes red(w), green(w), blue(w), alpha(w);
    unsigned char* with_alpha = from.channels == 2 || from.channels == 4 ? alpha.data() : nullptr;
    for (size_t y = 0; y < rows; y++) {
        png::unpack_row(from, w, &lines[y * old_line + 1], red.data(), green.data(), blue.data(), with_alpha);
        lines[y * new_line] = 0;
        png::pack_row(to, w, red.data(), green.data(), blue.data(), with_alpha, &lines[y * new_line + 1]);
    }
    lines.resize(rows * new_line);
}

}  // namespace tesmo
