// tesmocpp: fills an RGB image with raw pixels read byte by byte from a host
// stream, at 1, 2, 4, 8, 24 or 32 bits per pixel, with optional flips.
// Scripts call it as tesmop.cppmodule.imageFromHandle(config, image).

#include <stdint.h>
#include <string.h>

#if defined(__i386__) || defined(__x86_64__)
#  define TESMO_SHUFFLES 1
#  include <tmmintrin.h>
#endif

#include <im/im.h>
#include <im/im_image.h>
#include <im/imlua.h>
#include <vormet/GeneralException.h>
#include <vormet/Handle.h>
#include <vormet/Lua.h>
#include <vormet/String.h>

#if defined(_WIN32)
#  define PLUGIN_EXPORT __declspec(dllexport)
#  define PLUGIN_WEAK
#else
#  define PLUGIN_EXPORT __attribute__((visibility("default")))
#  define PLUGIN_WEAK __attribute__((weak))
#endif

// The bound class: no data, one byte source.
class Tesmo : public Base {
  public:
    // The next byte of h, or 0 without reading once h is at its end.
    static unsigned char GetNextByte(Handle* h);
};

// Registers the script functions into tesmop.cppmodule.
class LuaTesmo : public Base {
  public:
    static void pushstatics(Lua* L);
};

// Native entries and the static dispatcher.
class sLua_Tesmo {
  public:
    static int function_TESMO_IMAGEFROMHANDLE(lua_State* __L);
    static int Tesmo_proceed_statics(Lua* L, int n, int caller);
};

enum Tesmo_functions_t {
    TESMO_IMAGEFROMHANDLE = 0,
};

extern "C" {
PLUGIN_EXPORT extern lua_functypes_t Tesmo_functions[];
lua_functypes_t Tesmo_functions[] = {
    {TESMO_IMAGEFROMHANDLE, "imageFromHandle", 2, 2, {BLUA_TABLE, BLUA_USERDATA}},
    {-1, nullptr, 0, 0, {0}},
};
}

// Inline for the pixel loop, yet emitted and exported like the other members.
#if defined(__GNUC__)
__attribute__((used))
#endif
inline unsigned char Tesmo::GetNextByte(Handle* h) {
    // Position first, then size: the two calls are made in this order for every byte.
    const off_t position = h->tell();
    const int32_t size = h->GetSize();
    if (position == size) return 0;
    return h->readU8();
}

namespace {

// ---------------------------------------------------------------------------
// Where the bytes come from. A source gives one byte at a time (next) and,
// where it can, a run of bytes in memory to take in bulk (ready, data,
// advance); taking them in bulk leaves exactly what as many next calls would.

// Any stream: every byte through Tesmo::GetNextByte, so each costs tell,
// GetSize and readU8, in this order. Nothing is ever ready in bulk.
class CalledBytes {
  public:
    explicit CalledBytes(Handle* h) : h_(h) {}
    unsigned char next() { return Tesmo::GetNextByte(h_); }
    size_t ready() const { return 0; }
    const unsigned char* data() const { return nullptr; }
    void advance(size_t) {}

  private:
    Handle* const h_;
};

// The host's own streams (final classes): their position moves by one for
// each readU8 and their size never changes, so the end test of every byte
// is a count kept here, and the bytes they hold in memory can be taken in
// bulk. When none are held, readU8 itself reads on (or throws) as it would.
template <class Stream> class HeldBytes {
  public:
    explicit HeldBytes(Stream* h) : h_(h) {
        const int64_t position = h->tell(), size = h->GetSize();
        // Past its size a stream never meets the end test: it reads until readU8 fails.
        left_ = position <= size ? static_cast<uint64_t>(size - position) : UINT64_MAX;
    }
    unsigned char next() {
        if (left_ == 0) return 0;
        left_--;
        return h_->readU8();
    }
    size_t ready() const {
        const size_t held = h_->buffered_count();
        return left_ < held ? static_cast<size_t>(left_) : held;
    }
    const unsigned char* data() const { return h_->buffered_bytes(); }
    void advance(size_t count) {
        h_->skip_buffered(count);
        left_ -= count;
    }

  private:
    Stream* const h_;
    uint64_t left_;  // bytes before tell() equals GetSize()
};

// ---------------------------------------------------------------------------
// Unpackers: count pixels (packed depths: count bytes) from in, into the
// planes from r, g, b on, one pixel after another in the direction kStep
// (+1 up the plane, -1 down it).

struct Planes {
    unsigned char* r;
    unsigned char* g;
    unsigned char* b;

    Planes at(int idx) const { return {r + idx, g + idx, b + idx}; }
};

// Four neighbouring bytes as one word, the first in its lowest byte: one
// word store costs what one byte store does. Every build is for x86.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#  error "the unpackers take words as little-endian"
#endif
uint32_t load_word(const unsigned char* in) {
    uint32_t word;
    memcpy(&word, in, sizeof word);
    return word;
}

// The four bytes of word, four pixels in stream order, at out and up the
// plane, or at out and down it.
template <int kStep> void store_word(unsigned char* out, uint32_t word) {
    if constexpr (kStep < 0) {
        word = (word >> 24) | ((word >> 8) & 0xff00u) | ((word << 8) & 0xff0000u) | (word << 24);
        out -= 3;
    }
    memcpy(out, &word, sizeof word);
}

// 8 bits: one grey byte a pixel.
template <int kStep> void unpack_grey(const unsigned char* in, size_t count, const Planes& out) {
    if constexpr (kStep > 0) {
        memcpy(out.r, in, count);
        memcpy(out.g, in, count);
        memcpy(out.b, in, count);
    } else {
        size_t i = 0;
        for (; i + 4 <= count; i += 4) store_word<-1>(out.r - i, load_word(in + i));
        for (; i < count; i++) out.r[-static_cast<ptrdiff_t>(i)] = in[i];
        memcpy(out.g - (count - 1), out.r - (count - 1), count);
        memcpy(out.b - (count - 1), out.r - (count - 1), count);
    }
}

#if defined(TESMO_SHUFFLES)
// Sixteen RGB pixels at a time with SSSE3 byte shuffles, on processors that
// have them: each quarter of four pixels is shuffled into one lane of red,
// one of green and one of blue, and the four quarters are then transposed.
#  define TESMO_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

// Shuffle of a quarter into r r r r g g g g b b b b (and one dropped lane),
// pixels first to last (kStep +1) or last to first (-1), from pixels kBytes
// apart starting at byte kSkip. A table, so that no mask is built on the stack.
template <int kBytes, int kStep, int kSkip> struct QuarterMask {
    signed char at[16];

    constexpr QuarterMask() : at() {
        for (int lane = 0; lane < 4; lane++)
            for (int k = 0; k < 4; k++) {
                const int pixel = kStep > 0 ? k : 3 - k;
                at[4 * lane + k] = lane < 3 ? static_cast<signed char>(kSkip + pixel * kBytes + lane) : -1;
            }
    }
};

template <int kBytes, int kStep, int kSkip> constexpr QuarterMask<kBytes, kStep, kSkip> kQuarterMask{};

// The shuffle as a vector.
template <int kBytes, int kStep, int kSkip> TESMO_SSSE3 __m128i quarter_mask() {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kQuarterMask<kBytes, kStep, kSkip>.at));
}

// Quarters q0..q3 in plane order (a row filled from its last column gives its last first), each
// r r r r g g g g b b b b x x x x: 16 bytes of each plane.
TESMO_SSSE3 void store_quarters(__m128i q0, __m128i q1, __m128i q2, __m128i q3, const Planes& out) {
    const __m128i rg01 = _mm_unpacklo_epi32(q0, q1), rg23 = _mm_unpacklo_epi32(q2, q3);
    const __m128i bx01 = _mm_unpackhi_epi32(q0, q1), bx23 = _mm_unpackhi_epi32(q2, q3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.r), _mm_unpacklo_epi64(rg01, rg23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.g), _mm_unpackhi_epi64(rg01, rg23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.b), _mm_unpacklo_epi64(bx01, bx23));
}

// 24 bits, r g b r g b ...: quarters at bytes 0, 12, 24 and 36, the last loaded
// from 32 so that no load reaches past the 48 bytes. Returns the pixels unpacked.
template <int kStep>
__attribute__((target("ssse3"))) size_t unpack_rgb24_shuffled(const unsigned char* in, size_t count,
                                                              const Planes& out) {
    const __m128i mask = quarter_mask<3, kStep, 0>(), last_mask = quarter_mask<3, kStep, 4>();
    size_t i = 0;
    for (; i + 16 <= count; i += 16, in += 48) {
        const __m128i q0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), mask);
        const __m128i q1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), mask);
        const __m128i q2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 24)), mask);
        const __m128i q3 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), last_mask);
        if constexpr (kStep > 0) {
            store_quarters(q0, q1, q2, q3, out.at(static_cast<int>(i)));
        } else {
            store_quarters(q3, q2, q1, q0, out.at(-static_cast<int>(i) - 15));
        }
    }
    return i;
}

// 32 bits, r g b x r g b x ...: one quarter in each 16 bytes. Returns the pixels unpacked.
template <int kStep>
__attribute__((target("ssse3"))) size_t unpack_rgb32_shuffled(const unsigned char* in, size_t count,
                                                              const Planes& out) {
    const __m128i mask = quarter_mask<4, kStep, 0>();
    size_t i = 0;
    for (; i + 16 <= count; i += 16, in += 64) {
        const __m128i q0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), mask);
        const __m128i q1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), mask);
        const __m128i q2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), mask);
        const __m128i q3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), mask);
        if constexpr (kStep > 0) {
            store_quarters(q0, q1, q2, q3, out.at(static_cast<int>(i)));
        } else {
            store_quarters(q3, q2, q1, q0, out.at(-static_cast<int>(i) - 15));
        }
    }
    return i;
}
#endif

// Whether this processor runs the shuffled RGB unpackers.
bool rgb_shuffles_supported() {
#if defined(TESMO_SHUFFLES)
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

// 24 and 32 bits: red, green, blue, then kBytes - 3 bytes that are dropped.
// Sixteen pixels at a time are shuffled where shuffles is set; then four at a
// time become one word of each plane.
template <int kBytes, int kStep>
void unpack_rgb(const unsigned char* in, size_t count, const Planes& out, bool shuffles) {
    static_assert(kBytes == 3 || kBytes == 4, "RGB pixels take 3 or 4 bytes");
    size_t i = 0;
#if defined(TESMO_SHUFFLES)
    if (shuffles && count >= 16) {
        if constexpr (kBytes == 3) {
            i = unpack_rgb24_shuffled<kStep>(in, count, out);
        } else {
            i = unpack_rgb32_shuffled<kStep>(in, count, out);
        }
        in += i * kBytes;
    }
#else
    (void)shuffles;
#endif
    for (; i + 4 <= count; i += 4, in += 4 * kBytes) {
        const uint32_t w0 = load_word(in), w1 = load_word(in + 4), w2 = load_word(in + 8);
        uint32_t red, green, blue;
        if constexpr (kBytes == 3) {  // r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3
            red = (w0 & 0xffu) | ((w0 >> 16) & 0xff00u) | (w1 & 0xff0000u) | ((w2 << 16) & 0xff000000u);
            green = ((w0 >> 8) & 0xffu) | ((w1 & 0xffu) << 8) | ((w1 >> 8) & 0xff0000u) | ((w2 << 8) & 0xff000000u);
            blue = ((w0 >> 16) & 0xffu) | (w1 & 0xff00u) | ((w2 & 0xffu) << 16) | (w2 & 0xff000000u);
        } else {  // r0 g0 b0 x0 | r1 g1 b1 x1 | r2 g2 b2 x2 | r3 g3 b3 x3
            const uint32_t w3 = load_word(in + 12);
            red = (w0 & 0xffu) | ((w1 & 0xffu) << 8) | ((w2 & 0xffu) << 16) | (w3 << 24);
            green = ((w0 >> 8) & 0xffu) | (w1 & 0xff00u) | ((w2 << 8) & 0xff0000u) | ((w3 << 16) & 0xff000000u);
            blue = ((w0 >> 16) & 0xffu) | ((w1 >> 8) & 0xff00u) | (w2 & 0xff0000u) | ((w3 << 8) & 0xff000000u);
        }
        const ptrdiff_t at = kStep * static_cast<ptrdiff_t>(i);
        store_word<kStep>(out.r + at, red);
        store_word<kStep>(out.g + at, green);
        store_word<kStep>(out.b + at, blue);
    }
    for (; i < count; i++, in += kBytes) {
        const ptrdiff_t at = kStep * static_cast<ptrdiff_t>(i);
        out.r[at] = in[0];
        out.g[at] = in[1];
        out.b[at] = in[2];
    }
}

// The grey levels of every byte value at a packed depth: slot s of byte v,
// the bits from s * BPP up, scaled so that the largest slot value is 255.
template <int BPP> struct PackedLevels {
    static constexpr int kSlots = 8 / BPP;
    unsigned char of[256][kSlots];
    // Slots 1 to kSlots - 1, then slot 0: the order in which a byte fills the
    // plane when rows are filled from their last column.
    unsigned char downward[256][kSlots];

    constexpr PackedLevels() : of(), downward() {
        const int max = (1 << BPP) - 1;
        for (int v = 0; v < 256; v++)
            for (int s = 0; s < kSlots; s++)
                of[v][s] = static_cast<unsigned char>(((v >> (s * BPP)) & max) * (255 / max));
        for (int v = 0; v < 256; v++)
            for (int s = 0; s < kSlots; s++) downward[v][s] = of[v][(s + 1) % kSlots];
    }
};

template <int BPP> constexpr PackedLevels<BPP> kPackedLevels{};

// 1, 2 and 4 bits: 8 / BPP grey slots a byte, least significant bits first.
// Each byte gives kSlots levels from its table row (of, or downward when the
// row is filled from its last column) to kSlots neighbouring plane indices.
template <int BPP, int kStep>
void unpack_packed(const unsigned char* in, size_t count, const Planes& out,
                   const unsigned char (*levels)[PackedLevels<BPP>::kSlots]) {
    constexpr int kSlots = PackedLevels<BPP>::kSlots;
    for (size_t i = 0; i < count; i++) {
        const ptrdiff_t at = kStep * kSlots * static_cast<ptrdiff_t>(i);
        const unsigned char* level = levels[in[i]];
        memcpy(out.r + at, level, kSlots);
        memcpy(out.g + at, level, kSlots);
        memcpy(out.b + at, level, kSlots);
    }
}

// ---------------------------------------------------------------------------
// Rows. Each visits the plane indices of one row, first to end - 1 upwards
// (forward) or end - 1 down to first (backward), fetching bytes in visiting
// order, and takes bulk runs from the source wherever it offers them.

// Packed grey. A byte is fetched when the destination index starts a slot
// group, so the byte fetched last serves every pixel visited until the next
// group starts, whatever the visiting order.
template <int BPP, class Source> class PackedRows {
  public:
    PackedRows(const Planes& planes, Source source) : p_(planes), src_(source) {}

    // Each group fetches, then shows its slots.
    void forward(int first, int end) {
        int idx = first;
        const int head = (kSlots - first % kSlots) % kSlots;  // indices before the row's first group
        for (const int stop = end - idx < head ? end : idx + head; idx < stop; idx++) pixel(idx);
        while (end - idx >= kSlots) {
            const size_t groups = static_cast<size_t>((end - idx) / kSlots);
            const size_t bulk = src_.ready() < groups ? src_.ready() : groups;
            if (bulk > 0) {
                unpack_packed<BPP, 1>(src_.data(), bulk, p_.at(idx), kPackedLevels<BPP>.of);
                bits_ = src_.data()[bulk - 1];
                src_.advance(bulk);
                idx += static_cast<int>(bulk) * kSlots;
            } else {
                bits_ = src_.next();
                unpack_packed<BPP, 1>(&bits_, 1, p_.at(idx), kPackedLevels<BPP>.of);
                idx += kSlots;
            }
        }
        if (idx < end) {
            bits_ = src_.next();
            for (; idx < end; idx++) pixel(idx);
        }
    }

    // A group's fetch comes at its first index, after the rest of the group
    // has shown the byte fetched before; so each byte serves its own slot 0
    // and then the upper slots of the group below, which lie next to each
    // other in the plane (the downward table row).
    void backward(int first, int end) {
        int idx = end - 1;
        int base = idx - idx % kSlots;  // the highest group start in the row, if any
        for (; idx > base && idx >= first; idx--) pixel(idx);
        while (base - kSlots >= first) {
            const size_t groups = static_cast<size_t>((base - first) / kSlots);
            const size_t bulk = src_.ready() < groups ? src_.ready() : groups;
            if (bulk > 0) {
                unpack_packed<BPP, -1>(src_.data(), bulk, p_.at(base - kSlots + 1), kPackedLevels<BPP>.downward);
                bits_ = src_.data()[bulk - 1];
                src_.advance(bulk);
                base -= static_cast<int>(bulk) * kSlots;
            } else {
                bits_ = src_.next();
                unpack_packed<BPP, -1>(&bits_, 1, p_.at(base - kSlots + 1), kPackedLevels<BPP>.downward);
                base -= kSlots;
            }
        }
        if (base < first) return;
        bits_ = src_.next();
        for (idx = base; idx >= first; idx--) pixel(idx);
    }

  private:
    static constexpr int kSlots = PackedLevels<BPP>::kSlots;

    void pixel(int idx) {
        const unsigned char v = kPackedLevels<BPP>.of[bits_][idx % kSlots];
        p_.r[idx] = v;
        p_.g[idx] = v;
        p_.b[idx] = v;
    }

    const Planes p_;
    Source src_;
    unsigned char bits_ = 0;
};

// Grey (kBytes 1) or RGB (3, 4): whole pixels in bulk where the source holds
// them, otherwise one pixel's bytes through next, each unpacked alike.
template <int kBytes, class Source> class ByteRows {
  public:
    // The RGB unpacker is chosen here, once per fill.
    ByteRows(const Planes& planes, Source source)
        : p_(planes), src_(source), shuffles_(kBytes > 1 && rgb_shuffles_supported()) {}
    void forward(int first, int end) { row<1>(first, end - first); }
    void backward(int first, int end) { row<-1>(end - 1, end - first); }

  private:
    template <int kStep> void unpack(const unsigned char* in, size_t count, const Planes& out) const {
        if constexpr (kBytes == 1) {
            unpack_grey<kStep>(in, count, out);
        } else {
            unpack_rgb<kBytes, kStep>(in, count, out, shuffles_);
        }
    }

    // count pixels from plane index start on, in the direction kStep.
    template <int kStep> void row(int start, int count) {
        int idx = start;
        while (count > 0) {
            const size_t whole = src_.ready() / kBytes;
            const size_t bulk = whole < static_cast<size_t>(count) ? whole : static_cast<size_t>(count);
            if (bulk > 0) {
                unpack<kStep>(src_.data(), bulk, p_.at(idx));
                src_.advance(bulk * kBytes);
                idx += kStep * static_cast<int>(bulk);
                count -= static_cast<int>(bulk);
            } else {
                // Every byte is fetched before the pixel is stored, so a stream
                // that fails inside a pixel leaves that pixel as it was.
                unsigned char pixel[kBytes];
                for (int i = 0; i < kBytes; i++) pixel[i] = src_.next();
                unpack<kStep>(pixel, 1, p_.at(idx));
                idx += kStep;
                count--;
            }
        }
    }

    const Planes p_;
    Source src_;
    const bool shuffles_;  // the processor runs the shuffled RGB unpackers
};

// Visits the rows in stream order. The first row of the stream goes to the
// last plane row unless flipy is set; flipx fills each row from its last column.
template <class Rows> void fill_rows(Rows rows, int width, int height, bool flipx, bool flipy) {
    for (int y = 0; y < height; y++) {
        const int first = (flipy ? y : height - 1 - y) * width;
        if (flipx) {
            rows.backward(first, first + width);
        } else {
            rows.forward(first, first + width);
        }
    }
}

// The decoder of one depth, over one source.
template <class Source>
void fill_from(Source source, const Planes& p, int width, int height, int bpp, bool flipx, bool flipy) {
    switch (bpp) {
    case 1: fill_rows(PackedRows<1, Source>(p, source), width, height, flipx, flipy); break;
    case 2: fill_rows(PackedRows<2, Source>(p, source), width, height, flipx, flipy); break;
    case 4: fill_rows(PackedRows<4, Source>(p, source), width, height, flipx, flipy); break;
    case 8: fill_rows(ByteRows<1, Source>(p, source), width, height, flipx, flipy); break;
    case 24: fill_rows(ByteRows<3, Source>(p, source), width, height, flipx, flipy); break;
    case 32: fill_rows(ByteRows<4, Source>(p, source), width, height, flipx, flipy); break;
    }
}

bool known_depth(int bpp) {
    return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32;
}

// Fills the first three planes of im; the source and the decoder are chosen
// once, here: the host's own streams are read in bulk, any other through
// Tesmo::GetNextByte.
void fill_image(imImage* im, Handle* h, int width, int height, int bpp, int flipx, int flipy) {
    if (width <= 0 || height <= 0) return;
    const Planes p = {static_cast<unsigned char*>(im->data[0]), static_cast<unsigned char*>(im->data[1]),
                      static_cast<unsigned char*>(im->data[2])};
    if (!known_depth(bpp)) {
        // An unknown depth reads nothing and leaves every pixel black.
        const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
        memset(p.r, 0, count);
        memset(p.g, 0, count);
        memset(p.b, 0, count);
        return;
    }
    const bool fx = flipx != 0, fy = flipy != 0;
    if (MemoryHandle* memory = dynamic_cast<MemoryHandle*>(h)) {
        fill_from(HeldBytes<MemoryHandle>(memory), p, width, height, bpp, fx, fy);
    } else if (FileHandle* file = dynamic_cast<FileHandle*>(h)) {
        fill_from(HeldBytes<FileHandle>(file), p, width, height, bpp, fx, fy);
    } else {
        fill_from(CalledBytes(h), p, width, height, bpp, fx, fy);
    }
}

// A script number as a 32-bit int, truncated toward zero; NaN and values out
// of range give INT32_MIN.
int to_int32(lua_Number v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int>(v);
}

// The configuration entry key of the table at index 1, as an int; missing reads 0.
int config_int(Lua* L, const char* key) {
    L->push(key);
    L->gettable(1, false);
    const int value = to_int32(L->tonumber(-1));
    L->pop(1);
    return value;
}

}  // namespace

int sLua_Tesmo::Tesmo_proceed_statics(Lua* L, int n, int caller) {
    (void)n;
    if (caller != TESMO_IMAGEFROMHANDLE) return 0;

    imImage* im = imlua_checkimage(L->getstate(), 2);
    if (!im) L->error(String("No image being passed on into imageFromHandle"));

    // The stream stays at stack index 3 until the call returns.
    L->push("h");
    L->gettable(1, false);
    Handle* h = L->recast<Handle>(3);

    const int width = config_int(L, "width");
    const int height = config_int(L, "height");
    const int bpp = config_int(L, "bpp");
    const int ppdir = config_int(L, "ppdir");
    const int flipx = config_int(L, "flipx");
    const int flipy = config_int(L, "flipy");
    const int zoom = config_int(L, "zoom");
    const int posx = config_int(L, "x");
    const int posy = config_int(L, "y");
    const int fw = config_int(L, "fw");
    const int fh = config_int(L, "fh");

    Base::printm(4,
                 "Filling an image with the following configuration entries:\n"
                 "width  = %i\nheight = %i\nbpp    = %i\nppdir  = %i\nflipx  = %i\nflipy  = %i\n"
                 "zoom   = %i\nposx   = %i\nposy   = %i\nfw     = %i\nfh     = %i\n",
                 width, height, bpp, ppdir, flipx, flipy, zoom, posx, posy, fw, fh);

    if (im->data_type != IM_BYTE) L->error("Image is of type " + String(im->data_type));
    if (im->depth < 3) L->error("Image has a depth of " + String(im->depth));
    if (im->color_space != IM_RGB) L->error("Image has a colorspace of " + String(im->color_space));
    const int64_t expected = static_cast<int64_t>(width) * height;
    if (im->plane_size != expected)
        L->error("Image has a planesize of " + String(im->plane_size) +
                 String(" instead of the expected ") + String(width) + String(" * ") +
                 String(height) + String(" = ") + String(expected));

    fill_image(im, h, width, height, bpp, flipx, flipy);
    return 0;
}

int sLua_Tesmo::function_TESMO_IMAGEFROMHANDLE(lua_State* __L) {
    return LuaHelpers<Tesmo>::method_multiplex(TESMO_IMAGEFROMHANDLE, __L, nullptr,
                                               sLua_Tesmo::Tesmo_proceed_statics, Tesmo_functions,
                                               false);
}

void LuaTesmo::pushstatics(Lua* L) {
    Base::printm(0, "Tesmo CPP acceleration module starting...\n");

    for (int i = 0; Tesmo_functions[i].number != -1; i++)
        if (Tesmo_functions[i].number != i)
            throw GeneralException(String("Data of Tesmo_functions inconsistants!"));

    L->push("tesmop");
    L->gettable(LUA_GLOBALSINDEX, false);
    if (!L->istable(-1))
        throw GeneralException(
            String("Module tesmocpp not loaded within tesmo, bailing out (no tesmop global)."));

    L->push("cppmodule");
    L->gettable(-2, false);
    if (!L->istable(-1))
        throw GeneralException(String(
            "Module tesmocpp not loaded within tesmo, bailing out (no cppmodule table into tesmop)"));

    const int tpos = L->gettop();
    L->declarefunc(String(Tesmo_functions[TESMO_IMAGEFROMHANDLE].name),
                   sLua_Tesmo::function_TESMO_IMAGEFROMHANDLE, tpos);

    L->pop(1);
    L->pop(1);
}

static void _init_plugin(Lua* L) {
    LuaTesmo::pushstatics(L);
}

extern "C" PLUGIN_EXPORT PLUGIN_WEAK void init_plugin(Lua* L) {
    _init_plugin(L);
}

extern "C" PLUGIN_EXPORT void luakor_init(Lua* L) {
    _init_plugin(L);
}
