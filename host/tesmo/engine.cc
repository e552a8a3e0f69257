// raw2png's engine (engine.h): layouts, bands, workers, and the PNG files.
//
// Why several Lua states may run the plug-in at once without any change to
// it: the plug-in keeps no state of its own between calls (its tables of
// levels are constants, its descriptor table is only read), works on the
// stream and image it is given, and runs on its caller's thread. Each worker
// has its own lua_State with the host set up and the plug-in started in it
// exactly as the runner does at start-up (open_host, then the entry point),
// its own stream object and its own image: no Lua value, stream or image is
// shared between threads. What the host shares is read-only while workers
// run (the log's verbosity, the plug-in's code) or locked (stdio). The
// engine's own data passes between threads only through the pool's mutex,
// with each job; a picture's encoder, which the workers' deflates share,
// lets a task touch only its own segment's result (png_encoder.h).
// tests/e2e/test_engine.lua runs under ThreadSanitizer to keep it so.

#include "engine.h"

#include <assert.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <im/imlua.h>
#include <vormet/Base.h>
#include <vormet/Handle.h>
#include <vormet/Lua.h>

#include "engine_input.h"
#include "luaqin.h"
#include "png_encoder.h"
#include "session.h"
#include "streams.h"
#include "threads.h"

namespace tesmo {

namespace {

typedef std::vector<unsigned char> Bytes;

// ---------------------------------------------------------------------------
// Layouts

enum Sixteen { kRgb565, kRgb555, kGrey16 };

struct Layout {
    uint64_t width = 0, height = 0, stride = 0, offset = 0;
    int bpp = 0;
    bool flipx = false, flipy = false, msb_first = false, bgr = false, alpha = false, rgb = false;
    bool invert = false, big_endian = false;
    Sixteen form = kRgb565;

    bool packed() const { return bpp < 8; }
    bool sixteen() const { return bpp == 16; }
    bool has_alpha() const { return alpha && (bpp == 32 || (bpp == 16 && form == kRgb555)); }
    uint64_t row_bytes() const { return (width * static_cast<uint64_t>(bpp) + 7) / 8; }
    // Bytes the picture needs, and from its start to the next picture's.
    uint64_t need() const { return stride ? stride * (height - 1) + row_bytes() : span(); }
    uint64_t span() const { return stride ? stride * height : (width * height * static_cast<uint64_t>(bpp) + 7) / 8; }
    // Where stream row r starts, in bytes from the picture's start (rows of
    // a packed band start on a byte, so the division is exact there).
    uint64_t row_start(uint64_t r) const { return stride ? r * stride : r * width * static_cast<uint64_t>(bpp) / 8; }
    // Pixels a row is filled with: a padded packed row to its last byte.
    uint64_t fill_width() const { return packed() && stride ? row_bytes() * 8 / static_cast<uint64_t>(bpp) : width; }
    // Rows of a band's start: packed rows that run on across bytes start a
    // band only where a row starts on a byte.
    uint64_t row_unit() const {
        if (!packed() || stride) return 1;
        const unsigned bits = static_cast<unsigned>((width * static_cast<uint64_t>(bpp)) % 8);
        return bits == 0 ? 1 : bits % 4 == 0 ? 2 : bits % 2 == 0 ? 4 : 8;
    }
    // The form a picture takes without looking at its samples.
    png::Form natural_form() const {
        if (sixteen() && form == kGrey16) return png::grey_form(16);
        if (rgb || bpp >= 16) return png::colour_form(has_alpha());
        return png::grey_form(packed() ? bpp : 8);
    }
    // Whether its samples can make the form smaller.
    bool may_shrink() const {
        return !(sixteen() && form == kGrey16) && !rgb && bpp != 1 && natural_form() != png::grey_form(1);
    }
};

// A failure of a conversion: what failed, for which picture, and why.
struct Failure {
    // Reading the input (or the plug-in refusing its bytes), writing an
    // output, or making a picture (memory, the compressor).
    enum class Stage { kRead, kWrite, kMake };
    Stage stage;
    uint64_t picture;
    std::string reason;
    // The failure the pictures' order meets first, whichever worker came first.
    bool before(const Failure& o) const { return picture < o.picture; }
};

// A call refused, said as a message: its arguments, or the plug-in's refusal of a fill.
struct LayoutError {
    std::string why;
};

uint64_t field_number(lua_State* L, int table, const char* key, uint64_t fallback, uint64_t low, uint64_t high) {
    lua_getfield(L, table, key);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return fallback;
    }
    const lua_Number n = lua_tonumber(L, -1);
    lua_pop(L, 1);
    if (!(n >= static_cast<lua_Number>(low) && n <= static_cast<lua_Number>(high)) || n != static_cast<uint64_t>(n))
        throw LayoutError{std::string("layout.") + key + " must be a whole number from " + std::to_string(low) +
                          " to " + std::to_string(high)};
    return static_cast<uint64_t>(n);
}

bool field_flag(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    const bool on = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return on;
}

const uint64_t kIntMax = 2147483647;

Layout read_layout(lua_State* L, int table) {
    luaL_checktype(L, table, LUA_TTABLE);
    Layout l;
    l.width = field_number(L, table, "width", 0, 1, kIntMax);
    l.height = field_number(L, table, "height", 0, 1, kIntMax);
    l.bpp = static_cast<int>(field_number(L, table, "bpp", 0, 1, 32));
    if (l.bpp != 1 && l.bpp != 2 && l.bpp != 4 && l.bpp != 8 && l.bpp != 16 && l.bpp != 24 && l.bpp != 32)
        throw LayoutError{"layout.bpp must be 1, 2, 4, 8, 16, 24 or 32"};
    l.stride = field_number(L, table, "stride", 0, 1, UINT64_C(1) << 52);
    if (l.stride && l.stride < l.row_bytes()) throw LayoutError{"layout.stride is shorter than a row"};
    l.offset = field_number(L, table, "offset", 0, 0, UINT64_C(1) << 52);
    l.flipx = field_flag(L, table, "flipx");
    l.flipy = field_flag(L, table, "flipy");
    l.msb_first = field_flag(L, table, "msb_first") && l.packed();
    l.bgr = field_flag(L, table, "bgr") && l.bpp >= 16;
    l.alpha = field_flag(L, table, "alpha");
    l.rgb = field_flag(L, table, "rgb");
    l.invert = field_flag(L, table, "invert");
    l.big_endian = field_flag(L, table, "big_endian");
    lua_getfield(L, table, "form");
    const char* form = lua_tostring(L, -1);
    if (form && !strcmp(form, "rgb555")) l.form = kRgb555;
    else if (form && !strcmp(form, "grey16")) l.form = kGrey16;
    else if (form && strcmp(form, "rgb565") != 0)
        throw LayoutError{std::string("layout.form must be rgb565, rgb555 or grey16, not ") + form};
    lua_pop(L, 1);
    if (l.sixteen() && l.form == kGrey16 && l.rgb) l.rgb = false;  // 16-bit grey is written as it is
    return l;
}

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

// Calls imageFromHandle in a state: the function, a configuration table
// holding a BandHandle, and an RGB image reshaped to each call's size, all
// kept in the state's registry.
class Filler {
  public:
    // The function at the top of L's stack is taken as imageFromHandle.
    explicit Filler(lua_State* L) : L_(L) {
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
    ~Filler() {
        luaL_unref(L_, LUA_REGISTRYINDEX, entry_);
        luaL_unref(L_, LUA_REGISTRYINDEX, config_);
        luaL_unref(L_, LUA_REGISTRYINDEX, image_);
    }

    // Fills width x rows pixels at bpp from the n bytes; the planes, stream
    // row r at plane row r, stay valid until the next fill.
    const imImage* fill(const unsigned char* bytes, size_t n, uint64_t width, uint64_t rows, int bpp) {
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

  private:
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    // The image's size set to width x rows: its planes are reused while they
    // hold it, and replaced by larger ones when not.
    void shape(int width, int rows) {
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

    lua_State* L_;
    BandHandle* handle_;  // owned by its script object in the state
    int entry_ = LUA_NOREF, config_ = LUA_NOREF, image_ = LUA_NOREF;
    imImage* image_record_ = nullptr;
    int64_t capacity_ = 0;
};

// ---------------------------------------------------------------------------
// Rows: raw bytes, through the plug-in or the 16-bit unpacker, to samples

// Byte values with the order of their packed slots turned (highest first to lowest first).
struct SlotTurn {
    unsigned char of[3][256];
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

inline unsigned char widen5(unsigned v) { return static_cast<unsigned char>((v << 3) | (v >> 2)); }
inline unsigned char widen6(unsigned v) { return static_cast<unsigned char>((v << 2) | (v >> 4)); }

// Decodes stream rows [first, end) of a picture into samples for sink;
// first and end start on a byte (Layout::row_unit). Rows go through the
// plug-in a few at a time (about 64 K pixels), each group's bytes read,
// padding cut and bit order turned as the plug-in needs them.
class RowDecoder {
  public:
    RowDecoder(const Layout& l, Filler* filler) : l_(l), filler_(filler) {
        const size_t w = static_cast<size_t>(l.width);
        red_.resize(w);
        green_.resize(w);
        blue_.resize(w);
        if (l.has_alpha()) alpha_.resize(w);
        if (l.sixteen() && l.form == kGrey16) grey16_.resize(w);
        const uint64_t unit = l.row_unit();
        group_rows_ = std::max<uint64_t>(unit, (65536 / std::max<uint64_t>(1, l.fill_width())) / unit * unit);
    }

    void decode(uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink) {
        for (uint64_t r = first; r < end;) {
            const uint64_t stop = std::min(end, r + group_rows_);
            group(r, stop, read, sink);
            r = stop;
        }
    }

  private:
    void group(uint64_t first, uint64_t end, const ReadBytes& read, RowSink& sink) {
        const uint64_t begin = l_.row_start(first);
        const uint64_t stop = end < l_.height ? l_.row_start(end) : l_.need();
        raw_.resize(static_cast<size_t>(stop - begin));
        read(begin, raw_.data(), raw_.size());
        const imImage* planes = nullptr;
        if (!l_.sixteen()) {
            const unsigned char* bytes = raw_.data();
            size_t n = raw_.size();
            if (l_.stride || l_.msb_first) {
                const size_t row = static_cast<size_t>(l_.row_bytes());
                prepared_.resize(static_cast<size_t>(end - first) * row);
                for (uint64_t r = first; r < end; r++)
                    memcpy(&prepared_[static_cast<size_t>(r - first) * row], &raw_[static_cast<size_t>(l_.row_start(r) - begin)],
                           row);
                if (!l_.stride) prepared_.assign(raw_.begin(), raw_.end());
                if (l_.msb_first) {
                    const unsigned char* turn = kSlotTurn.of[l_.bpp == 1 ? 0 : l_.bpp == 2 ? 1 : 2];
                    for (unsigned char& b : prepared_) b = turn[b];
                }
                bytes = prepared_.data();
                n = prepared_.size();
            }
            planes = filler_->fill(bytes, n, l_.fill_width(), end - first, l_.bpp);
        }
        for (uint64_t r = first; r < end; r++) sink.row(samples(planes, r - first, l_.row_start(r) - begin, r));
    }

    // Stream row r, the j-th of its group, whose bytes start at raw_[at].
    SampleRow samples(const imImage* planes, uint64_t j, uint64_t at, uint64_t r) {
        const size_t w = static_cast<size_t>(l_.width);
        const unsigned char* raw = raw_.data() + at;
        if (l_.sixteen()) {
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
            if (l_.has_alpha())
                for (size_t x = 0; x < w; x++) alpha_[x] = raw[4 * (l_.flipx ? w - 1 - x : x) + 3];
        }
        if (l_.invert) {
            for (size_t x = 0; x < w; x++) {
                red_[x] = static_cast<unsigned char>(255 - red_[x]);
                green_[x] = static_cast<unsigned char>(255 - green_[x]);
                blue_[x] = static_cast<unsigned char>(255 - blue_[x]);
            }
            for (uint16_t& v : grey16_) v = static_cast<uint16_t>(65535 - v);
        }
        SampleRow row;
        row.png_row = l_.flipy ? l_.height - 1 - r : r;
        row.red = red_.data();
        row.green = green_.data();
        row.blue = blue_.data();
        row.alpha = l_.has_alpha() ? alpha_.data() : nullptr;
        row.grey16 = grey16_.empty() ? nullptr : grey16_.data();
        return row;
    }

    // 16-bit words: RGB565, RGB555 (bit 15 ignored, or a 1-bit alpha, 1
    // opaque) with 5 and 6-bit fields widened by bit replication, or grey.
    void unpack16(const unsigned char* raw) {
        const size_t w = static_cast<size_t>(l_.width);
        for (size_t x = 0; x < w; x++) {
            const unsigned char* p = raw + 2 * (l_.flipx ? w - 1 - x : x);
            const unsigned v = l_.big_endian ? (unsigned(p[0]) << 8 | p[1]) : (unsigned(p[1]) << 8 | p[0]);
            if (l_.form == kGrey16) {
                grey16_[x] = static_cast<uint16_t>(v);
                red_[x] = green_[x] = blue_[x] = static_cast<unsigned char>(v >> 8);
                continue;
            }
            unsigned char high, mid, low;
            if (l_.form == kRgb565) {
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

    const Layout& l_;
    Filler* filler_;
    uint64_t group_rows_;
    Bytes raw_, prepared_;
    Bytes red_, green_, blue_, alpha_;
    std::vector<uint16_t> grey16_;
};

// Packs rows into lines of a form at their place in a band, and gathers
// what the samples hold.
class LineSink : public RowSink {
  public:
    LineSink(const png::Form& form, uint64_t width, uint64_t first_png_row, unsigned char* lines, bool gather)
        : form_(form), width_(static_cast<size_t>(width)), first_(first_png_row), lines_(lines), gather_(gather),
          line_(png::row_size(width, form) + 1) {}
    void row(const SampleRow& r) override {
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
    png::Samples samples;

  private:
    png::Form form_;
    size_t width_;
    uint64_t first_;
    unsigned char* lines_;
    bool gather_;
    size_t line_;
};

// Lines of one form repacked in place into a smaller form.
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

// ---------------------------------------------------------------------------
// Pictures, bands and jobs

struct Picture;

// Rows of a picture decoded together: one segment of its PNG's encoder, or
// rows looked at to find the picture's form.
struct Band {
    // A band's life, in this order: its fill job out (or its analysis, which
    // ends it), its lines with the encoder, its piece written.
    enum class Stage { kFilling, kAnalysing, kFilled, kWritten };
    Stage stage = Stage::kFilling;
    Picture* picture = nullptr;
    size_t index = 0;                // in the picture's PNG order
    uint64_t first = 0, end = 0;     // stream rows
    uint64_t png_first = 0;          // the PNG row of its top line
    Bytes raw;                       // its bytes, for an input read in order
    uint64_t raw_begin = 0;          // where raw starts in the picture
    // Filled: lines of the band's form (filter byte 0), what they hold, the
    // ways worth deflating them.
    png::Form form{0, 0, 0};
    Bytes lines;
    size_t line = 0;
    png::Samples samples;
    unsigned ways = 0;
    png::Lines view() const {
        png::Lines v;
        v.data = lines.data();
        v.line = line;
        v.rows = static_cast<size_t>(end - first);
        return v;
    }
};

// Each step of a band's life, checked: a step out of order is a fault of the scheduler.
void advance(Band& b, Band::Stage to) {
    const Band::Stage from = b.stage;
    const bool allowed = (from == Band::Stage::kFilling && (to == Band::Stage::kFilled || to == Band::Stage::kAnalysing)) ||
                         (from == Band::Stage::kFilled && to == Band::Stage::kWritten);
    assert(allowed && "a band's stages go in order");
    (void)allowed;
    b.stage = to;
}

struct Picture {
    uint64_t k = 0;
    uint64_t start = 0;  // its first byte in the input (seekable inputs)
    std::unique_ptr<Spool> spool;
    bool sequential = false;      // its bands come from the input in order, read by the main thread
    png::Form form{0, 0, 0};
    bool form_known = false;
    bool single = false;          // one band: its form found from its own samples
    bool analysing = false;
    png::Samples analysed;
    size_t analysis_next = 0, analysis_running = 0;
    size_t bands = 0;             // how many
    uint64_t band_rows = 0;
    size_t next_band = 0;         // the next to start
    std::deque<std::unique_ptr<Band> > live;  // started and not yet released, in order
    std::unique_ptr<png::SegmentEncoder> encoder;  // once its form is known
    size_t written = 0;           // bands written
    int out_ref = LUA_NOREF;      // the io file from open(k)
    FILE* out = nullptr;
    bool done = false;
};

enum JobKind { kFill, kAnalyse, kDeflate };

struct Job {
    JobKind kind;
    Band* band;
    png::SegmentEncoder::Task task;  // kDeflate
    // A picture of one band: its encoder, made once the fill has found its
    // form; with alone, every way deflated in the fill job.
    bool alone = false;
    std::unique_ptr<png::SegmentEncoder> encoder;
    // Results
    bool failed = false;
    Failure failure;
};

// ---------------------------------------------------------------------------
// Workers

// The plug-in loaded into a fresh state as the runner loads it at start-up.
struct WorkerState {
    PluginSession session;
    std::unique_ptr<Filler> filler;
    png::DeflateState deflate;  // the worker's zlib stream, kept from job to job
    WorkerState(const std::string& plugin, const std::string& entry) : session(plugin, entry.c_str()) {
        session.push_entry(session.state());
        filler.reset(new Filler(session.state()));
    }
};

class Engine;

// The work of one job, on a worker's thread.
void run_job(Engine& e, Job& job, WorkerState* w);

// The workers, each with the plug-in in a state of its own, and the one pool
// that runs every job of a conversion: fills, analyses and deflates, of every
// picture of a run.
class Engine {
  public:
    Engine(const Layout& l, Input* input, uint64_t count, int threads, uint64_t band_rows, png::Level level)
        : layout(l), input(input), count(count), level(level), threads_(threads), band_rows_(band_rows),
          pool_([this](Job& job, int worker) { run_job(*this, job, states_[static_cast<size_t>(worker)].get()); }) {}

    // Starts n workers; throws Failure when one can't be started.
    void start_workers(int n, const std::string& plugin, const std::string& entry) {
        // The plug-in greets each state it starts in at the log's level 0;
        // the runner's own start has greeted already, so the workers' are
        // quiet. Set before any worker runs: nothing reads it meanwhile.
        const int verbosity = Base::getverbosity();
        Base::setverbosity(std::min(verbosity, -1));
        try {
            for (int i = 0; i < n; i++) states_.emplace_back(new WorkerState(plugin, entry));
        } catch (const std::runtime_error& e) {
            Base::setverbosity(verbosity);
            throw Failure{Failure::Stage::kRead, 0, std::string("can't start the plug-in for a worker: ") + e.what()};
        }
        Base::setverbosity(verbosity);
        if (pool_.start(n) == 0) throw Failure{Failure::Stage::kMake, 0, "can't start a worker thread"};
    }

    void post(Job* job) { pool_.post(job); }
    // The next finished job (waits for one); null when none is running.
    Job* finished() { return pool_.finished(); }

    const Layout layout;
    Input* input;
    const uint64_t count;
    const png::Level level;
    int threads() const { return threads_; }
    uint64_t band_rows() const { return band_rows_; }

  private:
    int threads_;
    uint64_t band_rows_;
    std::vector<std::unique_ptr<WorkerState> > states_;
    host_threads::Pool<Job> pool_;  // after states_: its workers stop before the states go
};

// The picture's bytes read into buffer from position (relative to its
// start); what the input lacks reads as 0.
void read_picture(Engine& e, const Band& band, uint64_t position, unsigned char* buffer, size_t n) {
    const Picture& p = *band.picture;
    size_t got;
    if (p.sequential) {
        const uint64_t from = position - band.raw_begin;
        got = static_cast<size_t>(std::min<uint64_t>(n, band.raw.size() - std::min<uint64_t>(from, band.raw.size())));
        if (got) memcpy(buffer, band.raw.data() + from, got);
    } else if (p.spool) {
        got = p.spool->read_at(position, buffer, n);
    } else {
        got = e.input->read_at(p.start + position, buffer, n);
    }
    if (got < n) memset(buffer + got, 0, n - got);
}

// Decodes a band into lines of the picture's form; a picture of one band
// whose form is not known yet takes the smallest its samples allow.
void fill_band(Engine& e, Band& band, WorkerState* w, bool analyse) {
    const Layout& l = e.layout;
    const Picture& p = *band.picture;
    const bool find_form = !p.form_known;
    band.form = find_form ? l.natural_form() : p.form;
    band.line = png::row_size(l.width, band.form) + 1;
    const size_t rows = static_cast<size_t>(band.end - band.first);
    if (!analyse) band.lines.resize(band.line * rows);
    LineSink sink(band.form, l.width, band.png_first, analyse ? nullptr : band.lines.data(), analyse || find_form);
    RowDecoder decoder(l, w->filler.get());
    decoder.decode(band.first, band.end,
                   [&](uint64_t position, unsigned char* buffer, size_t n) { read_picture(e, band, position, buffer, n); },
                   sink);
    band.samples = sink.samples;
    Bytes().swap(band.raw);
    if (analyse) return;
    const png::Form smallest = png::smallest_form(band.samples, l.has_alpha(), l.rgb);
    if (find_form && smallest != band.form) {
        repack(band.lines, rows, l.width, band.form, smallest);
        band.form = smallest;
        band.line = png::row_size(l.width, smallest) + 1;
    }
}

// A fill: the band's lines and the ways worth deflating them; a picture of
// one band gets its encoder here, and alone deflates it here too.
void fill_job(Engine& e, Job& job, WorkerState* w) {
    Band& band = *job.band;
    fill_band(e, band, w, job.kind == kAnalyse);
    if (job.kind == kAnalyse) return;
    png::SegmentEncoder* encoder = band.picture->encoder.get();
    if (!encoder) {
        job.encoder.reset(new png::SegmentEncoder(static_cast<uint32_t>(e.layout.width),
                                                  static_cast<uint32_t>(e.layout.height), band.form, 1, e.level));
        encoder = job.encoder.get();
    }
    band.ways = encoder->ways(band.view(), &w->deflate);
    if (job.alone) encoder->encode_alone(band.view(), band.ways, &w->deflate);
}

// Every failure a job can meet, as the failure of its picture: the one place
// a worker catches, since nothing may leave its thread.
void run_job(Engine& e, Job& job, WorkerState* w) {
    const uint64_t k = job.band->picture->k;
    try {
        if (job.kind == kDeflate) job.band->picture->encoder->run(job.task, &w->deflate);
        else fill_job(e, job, w);
    } catch (const ReadFailure& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kRead, k, f.why};
    } catch (const LayoutError& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kRead, k, f.why};
    } catch (const png::EncodeFailure& f) {
        job.failed = true, job.failure = Failure{Failure::Stage::kMake, k, f.why};
    } catch (const std::bad_alloc&) {
        job.failed = true, job.failure = Failure{Failure::Stage::kMake, k, strerror(ENOMEM)};
    }
}

// ---------------------------------------------------------------------------
// A conversion, run on the caller's thread as a pipeline: allocate (bands
// started in order, as memory allows), work (fills and deflates on any
// worker), write (each picture's pieces in order, top to bottom).

const size_t kLinesInFlight = 12 * 1024 * 1024;

// The raised error of a callback: its value is at the top of the stack.
struct CallbackError {};

// The FILE* slot of the io library's file at index, or null for any other value.
FILE** io_file(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    if (!p || !lua_getmetatable(L, index)) return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
    const bool file = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return file ? static_cast<FILE**>(p) : nullptr;
}

class Conversion {
  public:
    Conversion(lua_State* L, int pictures, Engine& e) : L_(L), pictures_(pictures), e_(e) {
        const Layout& l = e.layout;
        line_ = png::row_size(l.width, l.natural_form()) + 1;
        const uint64_t rows = png::segment_rows(line_, l.height);
        const size_t segment = static_cast<size_t>(std::min<uint64_t>(1 << 20, std::max<uint64_t>(1, rows * line_)));
        window_ = std::max<size_t>(2, std::min<size_t>(static_cast<size_t>(4 * e.threads()), kLinesInFlight / segment));
        total_bytes_ = l.span() * (e.count - 1) + l.need();
    }

    // Whatever stops the run, the jobs still out end before anything they use goes.
    ~Conversion() {
        while (Job* job = e_.finished()) delete job;
        for (auto& p : active_) luaL_unref(L_, LUA_REGISTRYINDEX, p->out_ref);
    }

    // Converts every picture; throws Failure, or CallbackError with the
    // callback's error value at the top of the stack.
    void run() {
        try {
            if (!e_.input->seekable()) skip(e_.layout.offset);
            for (;;) {
                start_work();
                Job* job = e_.finished();
                if (!job) {
                    if (next_picture_ == e_.count && active_.empty()) break;
                    throw Failure{Failure::Stage::kRead, next_picture_, "the conversion stalled"};
                }
                std::unique_ptr<Job> held(job);
                handle(*job);
                write_ready();
            }
        } catch (const ReadFailure& f) {
            throw Failure{Failure::Stage::kRead, next_picture_ ? next_picture_ - 1 : 0, f.why};
        } catch (const std::bad_alloc&) {
            throw Failure{Failure::Stage::kMake, next_picture_ ? next_picture_ - 1 : 0, strerror(ENOMEM)};
        }
        report_progress(true);
    }

  private:
    // Calls the callback pictures[name] with n arguments (pushed after the
    // function) and r results; a raised error stops the conversion.
    void call(const char* name, int n, int r) {
        lua_getfield(L_, pictures_, name);
        lua_insert(L_, -1 - n);
        if (lua_pcall(L_, n, r, 0) != 0) throw CallbackError{};
    }

    void report_progress(bool last) {
        lua_getfield(L_, pictures_, "progress");
        const bool given = !lua_isnil(L_, -1);
        lua_pop(L_, 1);
        const auto now = std::chrono::steady_clock::now();
        if (!given || (!last && now - last_progress_ < std::chrono::milliseconds(100))) return;
        last_progress_ = now;
        lua_pushnumber(L_, static_cast<lua_Number>(last ? total_bytes_ : done_bytes_));
        lua_pushnumber(L_, static_cast<lua_Number>(total_bytes_));
        call("progress", 2, 0);
    }

    // Reads and drops n bytes of an input read in order.
    void skip(uint64_t n) {
        Bytes buffer(static_cast<size_t>(std::min<uint64_t>(n, 1 << 20)));
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buffer.size()));
            if (e_.input->read_next(buffer.data(), want) < want) return;
            n -= want;
        }
    }

    void open_picture() {
        const Layout& l = e_.layout;
        std::unique_ptr<Picture> p(new Picture());
        p->k = next_picture_++;
        p->start = l.offset + p->k * l.span();
        const uint64_t unit = l.row_unit();
        uint64_t rows = e_.band_rows() ? std::min(l.height, std::max<uint64_t>(unit, (e_.band_rows() + unit - 1) / unit * unit))
                                       : png::segment_rows(line_, l.height, unit);
        p->band_rows = rows;
        p->bands = png::segment_count(rows, l.height, !e_.band_rows());
        p->single = p->bands == 1;
        const bool more = p->k + 1 < e_.count;
        if (!e_.input->seekable()) {
            if (l.flipy && !p->single) {
                // Rows bottom first from a stream: the picture is held in a
                // temporary file, and its bands read from there, top first.
                p->spool.reset(new Spool());
                Bytes buffer(1 << 20);
                for (uint64_t left = l.need(); left > 0;) {
                    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
                    const size_t got = e_.input->read_next(buffer.data(), want);
                    p->spool->append(buffer.data(), got);
                    left -= want;
                    if (got < want) break;
                }
                if (more) skip(l.span() - l.need());
            } else {
                p->sequential = true;
            }
        }
        if (!l.may_shrink()) {
            p->form = l.natural_form();
            p->form_known = true;
        } else if (!p->single) {
            // A picture of several bands is looked at first where it can be
            // read again; one read in order is written in its layout's form.
            p->analysing = !p->sequential;
            p->form = l.natural_form();
            p->form_known = p->sequential;
        }
        active_.push_back(std::move(p));
    }

    // The band of picture p at PNG position j.
    Band* make_band(Picture& p, size_t j) {
        const Layout& l = e_.layout;
        std::unique_ptr<Band> b(new Band());
        b->picture = &p;
        b->index = j;
        const uint64_t i = l.flipy ? p.bands - 1 - j : j;
        b->first = i * p.band_rows;
        b->end = i + 1 == p.bands ? l.height : b->first + p.band_rows;
        b->png_first = l.flipy ? l.height - b->end : b->first;
        b->raw_begin = l.row_start(b->first);
        if (p.sequential) {
            const uint64_t end = b->end < l.height ? l.row_start(b->end) : l.need();
            b->raw.resize(static_cast<size_t>(end - b->raw_begin));
            const size_t got = e_.input->read_next(b->raw.data(), b->raw.size());
            if (got < b->raw.size()) memset(b->raw.data() + got, 0, b->raw.size() - got);
            if (b->end == l.height && p.k + 1 < e_.count) skip(l.span() - l.need());
        }
        return b.release();
    }

    void post(JobKind kind, Band* band, const png::SegmentEncoder::Task& task = png::SegmentEncoder::Task()) {
        std::unique_ptr<Job> job(new Job());
        job->kind = kind;
        job->band = band;
        job->task = task;
        // A picture of one band in a run of more pictures than workers: its
        // ways one after another in its fill job, the pictures keeping the
        // workers busy, and one job a picture for this thread to follow
        // instead of one and one a way.
        job->alone = kind == kFill && band->picture->single && e_.count > static_cast<uint64_t>(e_.threads());
        e_.post(job.release());
    }

    // Allocate: bands started in order, pictures opened as the bands run out,
    // while the lines in flight stay within the window.
    void start_work() {
        while (in_flight_ < window_) {
            Picture* p = active_.empty() ? nullptr : active_.back().get();
            if (!p || (!p->analysing && p->next_band == p->bands)) {
                if (next_picture_ == e_.count) return;
                open_picture();
                continue;
            }
            if (p->analysing) {
                if (p->analysis_next == p->bands) return;
                Band* b = make_band(*p, p->analysis_next++);
                advance(*b, Band::Stage::kAnalysing);
                p->analysis_running++;
                analysed_.emplace_back(b);
                post(kAnalyse, b);
            } else {
                if (!p->single && !p->encoder)
                    p->encoder.reset(new png::SegmentEncoder(static_cast<uint32_t>(e_.layout.width),
                                                             static_cast<uint32_t>(e_.layout.height), p->form, p->bands,
                                                             e_.level));
                Band* b = make_band(*p, p->next_band++);
                p->live.emplace_back(b);
                post(kFill, b);
            }
            in_flight_++;
        }
    }

    // The deflates the picture's encoder can start now, on any worker.
    void post_tasks(Picture& p) {
        png::SegmentEncoder::Task t;
        while (p.encoder->next_task(t)) post(kDeflate, p.live[t.segment - p.live.front()->index].get(), t);
    }

    void handle(Job& job) {
        Band& b = *job.band;
        Picture& p = *b.picture;
        if (job.failed) fail(job.failure);
        switch (job.kind) {
        case kAnalyse: {
            p.analysed.merge(b.samples);
            p.analysis_running--;
            in_flight_--;
            for (auto it = analysed_.begin(); it != analysed_.end(); ++it)
                if (it->get() == &b) {
                    analysed_.erase(it);
                    break;
                }
            const png::Form smallest = png::smallest_form(p.analysed, e_.layout.has_alpha(), e_.layout.rgb);
            // The layout's own form can't shrink further: no need to look on.
            if (smallest == e_.layout.natural_form()) p.analysis_next = p.bands;
            if (p.analysis_next == p.bands && p.analysis_running == 0) {
                p.form = smallest;
                p.form_known = true;
                p.analysing = false;
            }
            return;
        }
        case kFill:
            advance(b, Band::Stage::kFilled);
            if (job.encoder) {
                p.form = b.form, p.form_known = true;
                p.encoder = std::move(job.encoder);
            }
            if (!job.alone) p.encoder->add(b.index, b.view(), b.ways);
            post_tasks(p);
            return;
        case kDeflate:
            p.encoder->finish(job.task);
            post_tasks(p);
            return;
        }
    }

    // Stops the run on a job's failure: the jobs still out end, and of
    // the failures among them the one the pictures' order meets first is raised.
    void fail(Failure first) {
        while (Job* job = e_.finished()) {
            std::unique_ptr<Job> held(job);
            if (job->failed && job->failure.before(first)) first = job->failure;
        }
        throw first;
    }

    void write(Picture& p, const Bytes& bytes) {
        if (fwrite(bytes.data(), 1, bytes.size(), p.out) != bytes.size())
            throw Failure{Failure::Stage::kWrite, p.k, strerror(errno ? errno : EIO)};
    }

    // Write: each picture's pieces as they are ready, in order; a band goes
    // once written and the encoder no longer reads its lines.
    void write_ready() {
        for (size_t i = 0; i < active_.size();) {
            Picture& p = *active_[i];
            Bytes piece;
            while (p.encoder && p.encoder->take_piece(piece)) {
                write_band(p, *p.live[p.written - p.live.front()->index], piece);
                piece.clear();
            }
            while (!p.live.empty() && p.live.front()->stage == Band::Stage::kWritten &&
                   !p.encoder->holds(p.live.front()->index)) {
                p.live.pop_front();
                in_flight_--;
            }
            if (p.done && p.live.empty()) {
                luaL_unref(L_, LUA_REGISTRYINDEX, p.out_ref);
                active_.erase(active_.begin() + static_cast<long>(i));
                continue;
            }
            i++;
        }
        report_progress(false);
    }

    void write_band(Picture& p, Band& b, const Bytes& piece) {
        const bool first = b.index == 0, last = b.index + 1 == p.bands;
        if (first) {
            lua_pushnumber(L_, static_cast<lua_Number>(p.k));
            call("open", 1, 1);
            FILE** slot = io_file(L_, -1);
            if (!slot || !*slot) {
                lua_pop(L_, 1);
                throw Failure{Failure::Stage::kWrite, p.k, "open gave no open file"};
            }
            p.out = *slot;
            p.out_ref = luaL_ref(L_, LUA_REGISTRYINDEX);
        }
        write(p, piece);
        advance(b, Band::Stage::kWritten);
        p.written++;
        const Layout& l = e_.layout;
        done_bytes_ += (b.end < l.height ? l.row_start(b.end) : l.need()) - b.raw_begin;
        if (!last) return;
        if (fflush(p.out) != 0) throw Failure{Failure::Stage::kWrite, p.k, strerror(errno ? errno : EIO)};
        p.done = true;
        lua_pushnumber(L_, static_cast<lua_Number>(p.k));
        lua_rawgeti(L_, LUA_REGISTRYINDEX, p.out_ref);
        call("done", 2, 0);
    }

    lua_State* L_;
    int pictures_;
    Engine& e_;
    std::deque<std::unique_ptr<Picture> > active_;
    std::vector<std::unique_ptr<Band> > analysed_;
    uint64_t next_picture_ = 0;
    size_t line_ = 0, in_flight_ = 0, window_ = 2;
    uint64_t done_bytes_ = 0, total_bytes_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
};

// ---------------------------------------------------------------------------
// The script functions

// A failure as the script sees it: { stage = "read" | "write" | "memory", picture = k, reason = TEXT }.
void push_failure(lua_State* L, const Failure& f) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, f.stage == Failure::Stage::kRead ? "read" : f.stage == Failure::Stage::kWrite ? "write" : "memory");
    lua_setfield(L, -2, "stage");
    lua_pushnumber(L, static_cast<lua_Number>(f.picture));
    lua_setfield(L, -2, "picture");
    lua_pushstring(L, f.reason.c_str());
    lua_setfield(L, -2, "reason");
}

int whole_field(lua_State* L, int table, const char* key, int fallback) {
    lua_getfield(L, table, key);
    const int v = lua_isnumber(L, -1) ? static_cast<int>(lua_tonumber(L, -1)) : fallback;
    lua_pop(L, 1);
    return v;
}

// pictures.level: "fast", "best", or nil for the default.
png::Level read_level(lua_State* L, int table) {
    lua_getfield(L, table, "level");
    const char* level = lua_tostring(L, -1);
    const std::string name = level ? level : "default";
    lua_pop(L, 1);
    if (name == "fast") return png::Level::kFast;
    if (name == "best") return png::Level::kBest;
    if (name == "default") return png::Level::kDefault;
    throw LayoutError{"pictures.level must be \"fast\", \"best\" or \"default\", not " + name};
}

// Runs body; a C++ failure becomes a Lua error raised after every C++ object
// of the call has gone (see include/vormet/Lua.h).
template <class Body> int guarded(lua_State* L, Body&& body) {
    int results = 0;
    enum { kNone, kFailure, kMessage, kValue } raised = kNone;
    {
        std::string message;
        try {
            results = body();
        } catch (const Failure& f) {
            push_failure(L, f);
            raised = kFailure;
        } catch (const LayoutError& e) {
            message = e.why;
            raised = kMessage;
        } catch (const CallbackError&) {
            raised = kValue;
        } catch (const ReadFailure& f) {
            push_failure(L, Failure{Failure::Stage::kRead, 0, f.why});
            raised = kFailure;
        } catch (const std::bad_alloc&) {
            push_failure(L, Failure{Failure::Stage::kMake, 0, strerror(ENOMEM)});
            raised = kFailure;
        }
        if (raised == kMessage) lua_pushstring(L, message.c_str());
    }
    if (raised != kNone) return lua_error(L);
    return results;
}

// tesmo.rawconvert(layout, source, pictures)
int rawconvert(lua_State* L) {
    luaL_checktype(L, 2, LUA_TTABLE);
    luaL_checktype(L, 3, LUA_TTABLE);
    return guarded(L, [L]() -> int {
        const Layout l = read_layout(L, 1);
        const int count = whole_field(L, 3, "count", 1);
        const int threads = whole_field(L, 3, "threads", 0);
        const int band_rows = whole_field(L, 3, "band_rows", 0);
        if (count < 1) throw LayoutError{"pictures.count must be a whole number from 1"};
        std::string plugin, entry;
        const png::Level level = read_level(L, 3);
        if (!remembered_plugin(plugin, entry))
            throw Failure{Failure::Stage::kRead, 0, "no plug-in was loaded to decode with"};
        std::unique_ptr<Input> input;
        lua_getfield(L, 2, "path");
        const char* path = lua_tostring(L, -1);
        lua_pop(L, 1);
        if (path) {
            input.reset(open_file_input(path));
        } else {
            lua_getfield(L, 2, "file");
            FILE** slot = io_file(L, -1);
            lua_pop(L, 1);
            if (!slot) throw LayoutError{"source needs a path or an open io file"};
            if (!*slot) throw Failure{Failure::Stage::kRead, 0, "the source file is closed"};
            input.reset(stream_input(*slot));
        }
        const int n = threads > 0 ? std::min(threads, 64) : std::min(host_threads::cores(), 32);
        Engine e(l, input.get(), static_cast<uint64_t>(count), n, static_cast<uint64_t>(std::max(0, band_rows)), level);
        // Small runs need fewer workers than the machine has cores.
        const uint64_t pixels = l.width * l.height * static_cast<uint64_t>(count);
        const int workers = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(n), std::max<uint64_t>(1, pixels / 16384)));
        e.start_workers(workers, plugin, entry);
        Conversion c(L, 3, e);
        c.run();
        return 0;
    });
}

// Collects decoded rows in an image: RGB (with alpha), or 16-bit grey.
class ImageSink : public RowSink {
  public:
    ImageSink(imImage* image) : image_(image) {}
    void row(const SampleRow& r) override {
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

  private:
    imImage* image_;
};

// tesmo.rawdecode(layout, bytes): the picture whose first byte is the first
// of bytes, as an im image; bytes missing at the end read as 0.
int rawdecode(lua_State* L) {
    size_t size;
    const char* bytes = luaL_checklstring(L, 2, &size);
    lua_getglobal(L, "tesmop");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "cppmodule");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "imageFromHandle");
    if (!lua_isfunction(L, -1)) return luaL_error(L, "tesmop.cppmodule.imageFromHandle is missing: no plug-in loaded");
    lua_replace(L, 3);
    lua_settop(L, 3);
    return guarded(L, [&]() -> int {
        const Layout l = read_layout(L, 1);
        if (static_cast<double>(l.width) * static_cast<double>(l.height) * 4 > static_cast<double>(kIntMax))
            throw LayoutError{"a picture of that size does not fit in an image"};
        const bool grey16 = l.sixteen() && l.form == kGrey16;
        imImage* image = imImageCreate(static_cast<int>(l.width), static_cast<int>(l.height), grey16 ? IM_GRAY : IM_RGB,
                                       grey16 ? IM_USHORT : IM_BYTE);
        if (!image) throw std::bad_alloc();
        imlua_pushimage(L, image);  // owned by the script value from here
        if (l.has_alpha() && !imImageAddAlpha(image)) throw std::bad_alloc();
        lua_pushvalue(L, 3);
        Filler filler(L);
        ImageSink sink(image);
        RowDecoder decoder(l, &filler);
        decoder.decode(0, l.height,
                       [&](uint64_t position, unsigned char* buffer, size_t n) {
                           const size_t got = position < size ? std::min<size_t>(n, size - static_cast<size_t>(position)) : 0;
                           if (got) memcpy(buffer, bytes + position, got);
                           memset(buffer + got, 0, n - got);
                       },
                       sink);
        return 1;
    });
}

const luaL_Reg kFunctions[] = {{"rawconvert", rawconvert}, {"rawdecode", rawdecode}, {nullptr, nullptr}};

}  // namespace

void register_engine(lua_State* L) {
    for (const luaL_Reg* f = kFunctions; f->name; f++) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
}

}  // namespace tesmo
