// SPDX-License-Identifier: MIT
// tesmocpp: fills an RGB image with raw pixels read byte by byte from a host
// stream, at 1, 2, 4, 8, 24 or 32 bits per pixel, with optional flips.
// Scripts call it as tesmop.cppmodule.imageFromHandle(config, image).

#include <stdint.h>
#include <string.h>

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
    static int function_TESMO_IMAGEFROMHANDLE(lua_State* state);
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

namespace {

// The byte source's body. Tesmo::GetNextByte is exported, and under -fPIC a
// call to an exported function may be interposed, so it is not inlined: the
// pixel loops call this helper, as the member does.
unsigned char next_byte(Handle* h) {
    // Position first, then size: the two calls are made in this order for every byte.
    const off_t position = h->tell();
    const int32_t size = h->GetSize();
    if (position == size) return 0;
    return h->readU8();
}

// ---------------------------------------------------------------------------
// Unpackers: one per depth, chosen once per fill. Each visits the plane
// indices of one row, first to end - 1 upwards (forward) or end - 1 down to
// first (backward), and takes every byte through the byte source as it
// goes: tell, GetSize and readU8 for each one, nothing buffered.

struct Planes {
    unsigned char* r;
    unsigned char* g;
    unsigned char* b;

    void put(int idx, unsigned char red, unsigned char green, unsigned char blue) const {
        r[idx] = red;
        g[idx] = green;
        b[idx] = blue;
    }
};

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
// A byte is fetched when the destination index starts a slot group, so the
// byte fetched last serves every pixel visited until the next group starts,
// whatever the visiting order. The rows work on copies of the planes and the
// byte, which the planes' byte stores cannot be taken to overwrite.
template <int BPP> class PackedRows {
  public:
    PackedRows(const Planes& planes, Handle* h) : p_(planes), h_(h) {}

    // The row's first group fetches at its start, then shows its slots.
    void forward(int first, int end) {
        const Planes p = p_;
        Handle* const h = h_;
        unsigned char bits = bits_;
        int idx = first;
        const int head = (kSlots - first % kSlots) % kSlots;  // indices before the row's first group
        for (const int stop = end - idx < head ? end : idx + head; idx < stop; idx++) pixel(p, idx, bits);
        for (; end - idx >= kSlots; idx += kSlots) {
            bits = next_byte(h);
            group(p, idx, kPackedLevels<BPP>.of[bits]);
        }
        if (idx < end) {
            bits = next_byte(h);
            for (; idx < end; idx++) pixel(p, idx, bits);
        }
        bits_ = bits;
    }

    // From the last column: a group's fetch comes at its first index, after
    // the rest of the group has shown the byte fetched before; so each byte
    // serves its own slot 0 and then the upper slots of the group below,
    // which lie next to each other in the plane (the downward table row).
    void backward(int first, int end) {
        const Planes p = p_;
        Handle* const h = h_;
        unsigned char bits = bits_;
        int idx = end - 1;
        int base = idx - idx % kSlots;  // the highest group start in the row, if any
        for (; idx > base && idx >= first; idx--) pixel(p, idx, bits);
        for (; base - kSlots >= first; base -= kSlots) {
            bits = next_byte(h);
            group(p, base - kSlots + 1, kPackedLevels<BPP>.downward[bits]);
        }
        if (base >= first) {
            bits = next_byte(h);
            for (idx = base; idx >= first; idx--) pixel(p, idx, bits);
        }
        bits_ = bits;
    }

  private:
    static constexpr int kSlots = PackedLevels<BPP>::kSlots;

    // kSlots neighbouring indices from idx up take the levels of one byte,
    // read once into a local and stored to each plane.
    static void group(const Planes& p, int idx, const unsigned char* level) {
        unsigned char levels[kSlots];
        memcpy(levels, level, kSlots);
        memcpy(p.r + idx, levels, kSlots);
        memcpy(p.g + idx, levels, kSlots);
        memcpy(p.b + idx, levels, kSlots);
    }

    static void pixel(const Planes& p, int idx, unsigned char bits) {
        const unsigned char v = kPackedLevels<BPP>.of[bits][idx % kSlots];
        p.put(idx, v, v, v);
    }

    const Planes p_;
    Handle* const h_;
    unsigned char bits_ = 0;
};

// 8 bits (kBytes 1): one grey byte a pixel. 24 and 32 bits (3, 4): red,
// green, blue, then a fourth byte that is consumed and dropped. Every byte
// of a pixel is fetched before it is stored, so a stream that throws inside
// a pixel leaves that pixel as it was.
template <int kBytes> class ByteRows {
  public:
    ByteRows(const Planes& planes, Handle* h) : p_(planes), h_(h) {}
    void forward(int first, int end) const {
        const Planes p = p_;
        Handle* const h = h_;
        for (int idx = first; idx < end; idx++) pixel(p, h, idx);
    }
    void backward(int first, int end) const {
        const Planes p = p_;
        Handle* const h = h_;
        for (int idx = end - 1; idx >= first; idx--) pixel(p, h, idx);
    }

  private:
    static void pixel(const Planes& p, Handle* h, int idx) {
        if constexpr (kBytes == 1) {
            const unsigned char v = next_byte(h);
            p.put(idx, v, v, v);
        } else {
            const unsigned char red = next_byte(h);
            const unsigned char green = next_byte(h);
            const unsigned char blue = next_byte(h);
            if constexpr (kBytes == 4) next_byte(h);
            p.put(idx, red, green, blue);
        }
    }

    const Planes p_;
    Handle* const h_;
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

// Fills the first three planes of im from h at the depth bpp. An unknown
// depth reads nothing and leaves every pixel black.
void fill_image(imImage* im, Handle* h, int width, int height, int bpp, int flipx, int flipy) {
    if (width <= 0 || height <= 0) return;
    const Planes p = {static_cast<unsigned char*>(im->data[0]), static_cast<unsigned char*>(im->data[1]),
                      static_cast<unsigned char*>(im->data[2])};
    const bool fx = flipx != 0, fy = flipy != 0;
    switch (bpp) {
    case 1: fill_rows(PackedRows<1>(p, h), width, height, fx, fy); break;
    case 2: fill_rows(PackedRows<2>(p, h), width, height, fx, fy); break;
    case 4: fill_rows(PackedRows<4>(p, h), width, height, fx, fy); break;
    case 8: fill_rows(ByteRows<1>(p, h), width, height, fx, fy); break;
    case 24: fill_rows(ByteRows<3>(p, h), width, height, fx, fy); break;
    case 32: fill_rows(ByteRows<4>(p, h), width, height, fx, fy); break;
    default: {
        // The plane size: the caller has checked that it is width * height.
        const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
        memset(p.r, 0, count);
        memset(p.g, 0, count);
        memset(p.b, 0, count);
    }
    }
}

// A product of two ints as decimal text, as String(int) writes an int: the
// plane-size message shows products beyond an int's range, and no formatting
// routine of the C library is among the names the plug-in may import.
String product_text(int64_t product) {
    char text[24];
    char* at = text + sizeof text;
    *--at = 0;
    uint64_t magnitude = product < 0 ? 0 - static_cast<uint64_t>(product) : static_cast<uint64_t>(product);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (product < 0) *--at = '-';
    return String(at, -1);
}

// A script number as a 32-bit int, truncated toward zero; NaN and values out
// of range give INT32_MIN.
int to_int32(lua_Number v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int>(v);
}

// The entry named key of the configuration table (stack index 1), as an
// int; a missing entry reads 0.
int config_int(Lua* L, const char* key) {
    L->push(key);
    L->gettable(1, false);
    const int value = to_int32(L->tonumber(-1));
    L->pop(1);
    return value;
}

}  // namespace

unsigned char Tesmo::GetNextByte(Handle* h) {
    return next_byte(h);
}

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
                 String(height) + String(" = ") + product_text(expected));

    fill_image(im, h, width, height, bpp, flipx, flipy);
    return 0;
}

int sLua_Tesmo::function_TESMO_IMAGEFROMHANDLE(lua_State* state) {
    return LuaHelpers<Tesmo>::method_multiplex(TESMO_IMAGEFROMHANDLE, state, nullptr,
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
