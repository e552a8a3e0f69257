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
// engine's own data passes between threads only through the job queue's
// mutex. tests/e2e/test_engine.lua runs under ThreadSanitizer to keep it so.

#include "engine.h"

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
    const char* stage;  // "read", "write" or "memory"
    uint64_t picture;
    std::string reason;
};

struct LayoutError {
    std::string why;
};

// A fallback that says the field must be given: a missing one is refused as 0 is.
const uint64_t kRequired = UINT64_MAX;

uint64_t field_number(lua_State* L, int table, const char* key, uint64_t fallback, uint64_t low, uint64_t high) {
    lua_getfield(L, table, key);
    if (lua_isnil(L, -1) && fallback != kRequired) {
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
    l.width = field_number(L, table, "width", kRequired, 1, kIntMax);
    l.height = field_number(L, table, "height", kRequired, 1, kIntMax);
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

// A fill failure: the plug-in's message.
struct FillFailure {
    std::string why;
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
            FillFailure f{message ? message : "the fill failed"};
            lua_pop(L_, 1);
            throw f;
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

// Rows of a picture decoded, deflated and written together: one segment
// of the PNG's zlib stream.
struct Band {
    Picture* picture = nullptr;
    size_t index = 0;                // in the picture's PNG order
    uint64_t first = 0, end = 0;     // stream rows
    uint64_t png_first = 0;          // the PNG row of its top line
    Bytes raw;                       // its bytes, for an input read in order
    uint64_t raw_begin = 0;          // where raw starts in the picture
    // Filled: lines of the band's form (filter byte 0), what they hold.
    png::Form form{0, 0, 0};
    Bytes lines;
    size_t line = 0;
    Bytes above;  // the unfiltered row above its top line, when it has one
    png::Samples samples;
    bool filled = false;
    // Deflated: each way worth trying, primed with the way the band before
    // is likely to keep, then the chosen one final.
    unsigned ways = 0;
    int primed[png::kCandidates] = {};
    png::Deflated tried[png::kCandidates];
    int pending = 0;      // candidate jobs still running
    int chosen = -1;      // -1 until chosen
    bool deflating = false;
    bool whole = false;   // filled and deflated every way in its fill job
    int uses = 0;         // jobs running on it, or on the band after it
    bool final = false;   // its chosen piece holds the right dictionary
    bool written = false;
    png::Lines view() const {
        png::Lines v;
        v.data = lines.data();
        v.line = line;
        v.rows = static_cast<size_t>(end - first);
        v.above = above.empty() ? nullptr : above.data();
        return v;
    }
};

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
    size_t written = 0;           // bands written
    uint32_t adler = 1;
    int out_ref = LUA_NOREF;      // the io file from open(k)
    FILE* out = nullptr;
    bool done = false;
};

enum JobKind { kFill, kAnalyse, kDeflate };

struct Job {
    JobKind kind;
    Band* band;
    const Band* previous = nullptr;  // the band above, for deflating
    int candidate = 0, dictionary_candidate = 0;
    bool redo = false;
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

class Engine {
  public:
    Engine(const Layout& l, Input* input, uint64_t count, int threads, uint64_t band_rows)
        : layout(l), input(input), count(count), threads_(threads), band_rows_(band_rows) {}
    ~Engine() { stop_workers(); }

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
            throw Failure{"read", 0, std::string("can't start the plug-in for a worker: ") + e.what()};
        }
        Base::setverbosity(verbosity);
        for (int i = 0; i < n; i++) {
            WorkerState* w = states_[static_cast<size_t>(i)].get();
            threads_list_.emplace_back(new host_threads::Thread([this, w] { work(w); }));
            if (!threads_list_.back()->start()) {
                threads_list_.pop_back();
                break;
            }
        }
        if (threads_list_.empty()) throw Failure{"memory", 0, "can't start a worker thread"};
    }

    void stop_workers() {
        {
            host_threads::Lock held(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        threads_list_.clear();
    }

    void post(Job* job) {
        {
            host_threads::Lock held(mutex_);
            queue_.push_back(job);
            running_++;
        }
        work_ready_.notify_one();
    }

    // The next finished job (waits for one); null when none is running.
    Job* finished() {
        host_threads::Lock held(mutex_);
        while (done_.empty() && running_ > 0) job_done_.wait(mutex_);
        if (done_.empty()) return nullptr;
        Job* job = done_.front();
        done_.pop_front();
        running_--;
        return job;
    }

    const Layout layout;
    Input* input;
    const uint64_t count;
    int threads() const { return threads_; }
    uint64_t band_rows() const { return band_rows_; }

  private:
    void work(WorkerState* w) {
        for (;;) {
            Job* job;
            {
                host_threads::Lock held(mutex_);
                while (queue_.empty() && !stopping_) work_ready_.wait(mutex_);
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            run_job(*this, *job, w);
            {
                host_threads::Lock held(mutex_);
                done_.push_back(job);
            }
            job_done_.notify_one();
        }
    }

    int threads_;
    uint64_t band_rows_;
    std::vector<std::unique_ptr<WorkerState> > states_;
    std::vector<std::unique_ptr<host_threads::Thread> > threads_list_;
    host_threads::Mutex mutex_;
    host_threads::Condition work_ready_, job_done_;
    std::deque<Job*> queue_, done_;
    int running_ = 0;
    bool stopping_ = false;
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
    band.ways = png::ways_to_try(band.view(), band.form.bit_depth * band.form.channels,
                                 static_cast<uint64_t>(band.line) * l.height, &w->deflate);
}

// The only band of a picture deflated every way worth trying, the smallest kept.
void deflate_whole(Band& band, WorkerState* w) {
    const png::Lines lines = band.view();
    const int bits_per_pixel = band.form.bit_depth * band.form.channels;
    for (int c = 0; c < png::kCandidates; c++) {
        if (!(band.ways & (1u << c))) continue;
        std::string why;
        png::Deflated result;
        if (!png::deflate_segment(lines, c, nullptr, c, true, bits_per_pixel, result, why, &w->deflate))
            throw Failure{"memory", band.picture->k, why};
        if (band.chosen < 0 || result.bytes.size() < band.tried[band.chosen].bytes.size()) {
            if (band.chosen >= 0) png::Deflated().bytes.swap(band.tried[band.chosen].bytes);
            band.tried[c] = std::move(result);
            band.chosen = c;
        }
    }
}

void run_job(Engine& e, Job& job, WorkerState* w) {
    Band& band = *job.band;
    const uint64_t k = band.picture->k;
    try {
        if (job.kind == kFill || job.kind == kAnalyse) {
            fill_band(e, band, w, job.kind == kAnalyse);
            if (band.whole) deflate_whole(band, w);
            return;
        }
        const png::Lines lines = band.view();
        png::Lines before;
        if (job.previous) before = job.previous->view();
        std::string why;
        png::Deflated result;
        const png::Form& form = band.form;
        if (!png::deflate_segment(lines, job.candidate, job.previous ? &before : nullptr, job.dictionary_candidate,
                                  band.index + 1 == band.picture->bands, form.bit_depth * form.channels, result, why,
                                  &w->deflate))
            throw Failure{"memory", k, why};
        band.tried[job.candidate] = std::move(result);
    } catch (const ReadFailure& f) {
        job.failed = true, job.failure = Failure{"read", k, f.why};
    } catch (const FillFailure& f) {
        job.failed = true, job.failure = Failure{"read", k, f.why};
    } catch (const Failure& f) {
        job.failed = true, job.failure = f;
    } catch (const std::bad_alloc&) {
        job.failed = true, job.failure = Failure{"memory", k, strerror(ENOMEM)};
    }
}

// ---------------------------------------------------------------------------
// A conversion, run on the caller's thread: starts bands as memory allows,
// follows each band through its jobs, and writes the pieces in order.

const size_t kMinSegment = 128 * 1024, kMaxSegment = 1024 * 1024;
const size_t kLinesInFlight = 12 * 1024 * 1024;
// The workers a picture's bands are cut for (the speed goals were met with 6).
const int kCutWorkers = 6;

// The raised error of a callback, kept in the registry until the work has stopped.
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
        const size_t line = png::row_size(l.width, l.natural_form()) + 1;
        const double total = static_cast<double>(line) * static_cast<double>(l.height);
        // Two bands a worker; a picture that tries every way in each band
        // (png::kSmallPicture) has jobs enough in one band for every two
        // workers, and each band fewer is a segment's block and flush less.
        // Cut as for kCutWorkers whatever the machine: the same picture gives
        // the same file on every machine.
        const double bands = total <= static_cast<double>(png::kSmallPicture) ? kCutWorkers / 2 : 2 * kCutWorkers;
        segment_ = static_cast<size_t>(std::min<double>(kMaxSegment, std::max<double>(kMinSegment, total / bands)));
        window_ = std::max<size_t>(2, std::min<size_t>(static_cast<size_t>(4 * e.threads()), kLinesInFlight / segment_));
        total_bytes_ = l.span() * (e.count - 1) + l.need();
    }

    ~Conversion() {
        for (auto& p : active_) luaL_unref(L_, LUA_REGISTRYINDEX, p->out_ref);
        luaL_unref(L_, LUA_REGISTRYINDEX, error_ref_);
    }

    // Converts every picture; throws Failure, or CallbackError with the
    // callback's error value at the top of the stack.
    void run() {
        try {
            if (!e_.input->seekable()) skip(e_.layout.offset);
            while (!failed_) {
                start_work();
                Job* job = e_.finished();
                if (!job) {
                    if (next_picture_ == e_.count && active_.empty()) break;
                    throw Failure{"read", next_picture_, "the conversion stalled"};
                }
                std::unique_ptr<Job> held(job);
                handle(*job);
                if (!failed_) write_ready();
            }
        } catch (const Failure& f) {
            fail(f);
        } catch (const ReadFailure& f) {
            fail(Failure{"read", next_picture_ ? next_picture_ - 1 : 0, f.why});
        } catch (const std::bad_alloc&) {
            fail(Failure{"memory", next_picture_ ? next_picture_ - 1 : 0, strerror(ENOMEM)});
        } catch (const CallbackError&) {
            callback_failed_ = true;
        }
        // Whatever failed, the jobs still running end before anything they use goes.
        while (Job* job = e_.finished()) delete job;
        if (callback_failed_) {
            lua_rawgeti(L_, LUA_REGISTRYINDEX, error_ref_);
            throw CallbackError{};
        }
        if (failed_) throw failure_;
        report_progress(true);
    }

  private:
    void fail(const Failure& f) {
        if (!failed_) failure_ = f;
        failed_ = true;
    }

    // Calls the callback pictures[name] with n arguments (pushed after the
    // function) and r results; a raised error stops the conversion.
    void call(const char* name, int n, int r) {
        lua_getfield(L_, pictures_, name);
        lua_insert(L_, -1 - n);
        if (lua_pcall(L_, n, r, 0) != 0) {
            if (!callback_failed_) {
                luaL_unref(L_, LUA_REGISTRYINDEX, error_ref_);
                error_ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
            } else {
                lua_pop(L_, 1);
            }
            callback_failed_ = true;
            throw CallbackError{};
        }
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
        const size_t line = png::row_size(l.width, l.natural_form()) + 1;
        const uint64_t unit = l.row_unit();
        uint64_t rows = e_.band_rows() ? e_.band_rows() : (segment_ + line - 1) / line;
        rows = std::min(l.height, std::max<uint64_t>(unit, (rows + unit - 1) / unit * unit));
        p->band_rows = rows;
        p->bands = static_cast<size_t>((l.height + rows - 1) / rows);
        // A last band of under an eighth of a band's rows joins the one
        // before: each segment costs a block of its own and a flush, which on
        // a sparse picture outweighs a few rows (GNOME's symbolic wallpaper
        // at 1024 x 1024, 1 bpp: 1,017 rows and 7 in two segments, 232 bytes
        // against Pillow's 207).
        const uint64_t rest = l.height % rows;
        if (!e_.band_rows() && p->bands > 1 && rest != 0 && rest < rows / 8) p->bands--;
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

    void post(JobKind kind, Band* band, const Band* previous = nullptr, int candidate = 0, int dictionary = 0,
              bool redo = false) {
        std::unique_ptr<Job> job(new Job());
        job->kind = kind;
        job->band = band;
        job->previous = previous;
        job->candidate = candidate;
        job->dictionary_candidate = dictionary;
        job->redo = redo;
        band->uses++;
        if (previous) const_cast<Band*>(previous)->uses++;
        e_.post(job.release());
    }

    void start_work() {
        while (!failed_ && in_flight_ < window_) {
            Picture* p = active_.empty() ? nullptr : active_.back().get();
            if (!p || (!p->analysing && p->next_band == p->bands)) {
                if (next_picture_ == e_.count) return;
                open_picture();
                continue;
            }
            if (p->analysing) {
                if (p->analysis_next == p->bands) return;
                Band* b = make_band(*p, p->analysis_next++);
                p->analysis_running++;
                analysed_.emplace_back(b);
                post(kAnalyse, b);
            } else {
                Band* b = make_band(*p, p->next_band++);
                p->live.emplace_back(b);
                // A picture of one band in a run of more pictures than
                // workers: its ways one after another in its fill job, the
                // pictures keeping the workers busy, and one job a picture
                // for this thread to follow instead of one and one a way.
                b->whole = p->single && e_.count > static_cast<uint64_t>(e_.threads());
                post(kFill, b);
            }
            in_flight_++;
        }
    }

    Band* neighbour(Band& b, int step) {
        Picture& p = *b.picture;
        if (p.live.empty()) return nullptr;
        const long long at = static_cast<long long>(b.index) - static_cast<long long>(p.live.front()->index) + step;
        if (at < 0 || at >= static_cast<long long>(p.live.size())) return nullptr;
        return p.live[static_cast<size_t>(at)].get();
    }

    void handle(Job& job) {
        Band& b = *job.band;
        Picture& p = *b.picture;
        b.uses--;
        if (job.previous) const_cast<Band*>(job.previous)->uses--;
        if (job.failed) {
            fail(job.failure);
            return;
        }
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
            b.filled = true;
            if (p.single) p.form = b.form, p.form_known = true;
            if (b.whole) {
                b.deflating = true;
                make_final(b);
                return;
            }
            start_deflate(b);
            return;
        case kDeflate:
            if (job.redo) {
                make_final(b);
                return;
            }
            if (--b.pending == 0) choose(b);
            return;
        }
    }

    // Deflating a band reads the band above too (its last rows prime the
    // dictionary, and its own row above when it is short), so a band starts
    // only after the one above it has started and its row above is set.
    void start_deflate(Band& b) {
        Band* previous = neighbour(b, -1);
        if (!b.filled || b.deflating || (b.index > 0 && !(previous && previous->deflating))) return;
        b.deflating = true;
        if (previous) {
            const size_t row = previous->line - 1;
            b.above.assign(previous->lines.end() - static_cast<long>(row), previous->lines.end());
        }
        b.pending = 0;
        for (int c = 0; c < png::kCandidates; c++) b.pending += (b.ways >> c) & 1;
        for (int c = 0; c < png::kCandidates; c++) {
            if (!(b.ways & (1u << c))) continue;
            // The guess, even where the band above has chosen already: a choice
            // that depended on which thread came first would change the file.
            b.primed[c] = !previous ? c : png::likely_way(previous->ways, c);
            post(kDeflate, &b, previous, c, b.primed[c]);
        }
        if (Band* next = neighbour(b, 1)) start_deflate(*next);
    }

    // Every way tried: the smallest, deflated again against the piece that
    // really comes before it where that one chose another way.
    void choose(Band& b) {
        if (!b.deflating || b.pending != 0 || b.chosen >= 0) return;
        Band* previous = neighbour(b, -1);
        if (b.index > 0 && !(previous && previous->final)) return;
        int best = -1;
        for (int c = 0; c < png::kCandidates; c++)
            if ((b.ways & (1u << c)) && (best < 0 || b.tried[c].bytes.size() < b.tried[best].bytes.size())) best = c;
        b.chosen = best;
        for (int c = 0; c < png::kCandidates; c++)
            if (c != best) png::Deflated().bytes.swap(b.tried[c].bytes);
        if (previous && previous->chosen != b.primed[best]) {
            post(kDeflate, &b, previous, best, previous->chosen, true);
            return;
        }
        make_final(b);
    }

    void make_final(Band& b) {
        b.final = true;
        if (Band* next = neighbour(b, 1)) choose(*next);
    }

    void write(Picture& p, const Bytes& bytes) {
        if (fwrite(bytes.data(), 1, bytes.size(), p.out) != bytes.size())
            throw Failure{"write", p.k, strerror(errno ? errno : EIO)};
    }

    void write_ready() {
        for (size_t i = 0; i < active_.size();) {
            Picture& p = *active_[i];
            while (!p.live.empty()) {
                Band* b = neighbour(*p.live.front(), static_cast<int>(p.written - p.live.front()->index));
                if (!b || !b->final || b->written) break;
                write_band(p, *b);
            }
            // A band goes once written and the band after it holds its final piece.
            while (!p.live.empty() && p.live.front()->written && p.live.front()->uses == 0) {
                Band* next = p.live.size() > 1 ? p.live[1].get() : nullptr;
                const bool last = p.live.front()->index + 1 == p.bands;
                if (!last && !(next && next->final)) break;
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

    void write_band(Picture& p, Band& b) {
        const png::Deflated& piece = b.tried[b.chosen];
        const bool first = b.index == 0, last = b.index + 1 == p.bands;
        if (first) {
            lua_pushnumber(L_, static_cast<lua_Number>(p.k));
            call("open", 1, 1);
            FILE** slot = io_file(L_, -1);
            if (!slot || !*slot) {
                lua_pop(L_, 1);
                throw Failure{"write", p.k, "open gave no open file"};
            }
            p.out = *slot;
            p.out_ref = luaL_ref(L_, LUA_REGISTRYINDEX);
        }
        Bytes out;
        if (first) png::start_png(out, static_cast<uint32_t>(e_.layout.width), static_cast<uint32_t>(e_.layout.height), p.form);
        p.adler = png::combine_adler(p.adler, piece.adler, piece.length);
        png::add_idat(out, piece.bytes, first, last, p.adler);
        if (last) png::end_png(out);
        write(p, out);
        b.written = true;
        p.written++;
        const Layout& l = e_.layout;
        done_bytes_ += (b.end < l.height ? l.row_start(b.end) : l.need()) - b.raw_begin;
        if (!last) return;
        if (fflush(p.out) != 0) throw Failure{"write", p.k, strerror(errno ? errno : EIO)};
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
    size_t in_flight_ = 0, window_ = 2, segment_ = kMinSegment;
    bool failed_ = false, callback_failed_ = false;
    Failure failure_{"read", 0, ""};
    int error_ref_ = LUA_NOREF;
    uint64_t done_bytes_ = 0, total_bytes_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
};

// ---------------------------------------------------------------------------
// The script functions

void push_failure(lua_State* L, const Failure& f) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, f.stage);
    lua_setfield(L, -2, "stage");
    lua_pushnumber(L, static_cast<lua_Number>(f.picture));
    lua_setfield(L, -2, "picture");
    lua_pushstring(L, f.reason.c_str());
    lua_setfield(L, -2, "reason");
}

int whole_field(lua_State* L, int table, const char* key, int fallback) {
    lua_getfield(L, table, key);
    const lua_Number n = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : fallback;
    // Past an int, or NaN: 0, which each caller refuses or takes as its default.
    const lua_Number most = static_cast<lua_Number>(kIntMax);
    const int v = n >= -most && n <= most ? static_cast<int>(n) : 0;
    lua_pop(L, 1);
    return v;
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
        } catch (const std::bad_alloc&) {
            push_failure(L, Failure{"memory", 0, strerror(ENOMEM)});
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
        if (!remembered_plugin(plugin, entry)) throw Failure{"read", 0, "no plug-in was loaded to decode with"};
        std::unique_ptr<Input> input;
        lua_getfield(L, 2, "path");
        const char* path = lua_tostring(L, -1);
        lua_pop(L, 1);
        try {
            if (path) {
                input.reset(open_file_input(path));
            } else {
                lua_getfield(L, 2, "file");
                FILE** slot = io_file(L, -1);
                lua_pop(L, 1);
                if (!slot) throw LayoutError{"source needs a path or an open io file"};
                if (!*slot) throw ReadFailure{"the source file is closed"};
                input.reset(stream_input(*slot));
            }
        } catch (const ReadFailure& f) {
            throw Failure{"read", 0, f.why};
        }
        const int n = threads > 0 ? std::min(threads, 64) : std::min(host_threads::cores(), 32);
        Engine e(l, input.get(), static_cast<uint64_t>(count), n, static_cast<uint64_t>(std::max(0, band_rows)));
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
        try {
            decoder.decode(0, l.height,
                           [&](uint64_t position, unsigned char* buffer, size_t n) {
                               const size_t got = position < size ? std::min<size_t>(n, size - static_cast<size_t>(position)) : 0;
                               if (got) memcpy(buffer, bytes + position, got);
                               memset(buffer + got, 0, n - got);
                           },
                           sink);
        } catch (const FillFailure& f) {
            throw LayoutError{f.why};
        }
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
