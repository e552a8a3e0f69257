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

unsigned char Tesmo::GetNextByte(Handle* h) {
    // Position first, then size: the two calls are made in this order for every byte.
    const off_t position = h->tell();
    const int32_t size = h->GetSize();
    if (position == size) return 0;
    return h->readU8();
}

namespace {

struct Planes {
    unsigned char* r;
    unsigned char* g;
    unsigned char* b;

    void store(int idx, unsigned char red, unsigned char green, unsigned char blue) const {
        r[idx] = red;
        g[idx] = green;
        b[idx] = blue;
    }
};

// Packed grey: 8 / BPP slots a byte, slot idx % (8 / BPP) in the bits from
// (slot * BPP) up, least significant slot first. A byte is fetched when the
// destination index starts a slot group, so the byte fetched last serves every
// pixel visited until the next group starts, whatever the visiting order.
template <int BPP> class UnpackPacked {
  public:
    void operator()(const Planes& p, int idx, Handle* h) {
        const int slot = idx % kSlots;
        if (slot == 0) bits_ = Tesmo::GetNextByte(h);
        const unsigned char v = static_cast<unsigned char>(((bits_ >> (slot * BPP)) & kMax) * kScale);
        p.store(idx, v, v, v);
    }

  private:
    static constexpr int kSlots = 8 / BPP;
    static constexpr int kMax = (1 << BPP) - 1;
    static constexpr int kScale = 255 / kMax;  // the largest slot value maps to 255
    unsigned char bits_ = 0;
};

using Unpack1 = UnpackPacked<1>;  // 8 pixels a byte, bit 0 first, 0 or 255
using Unpack2 = UnpackPacked<2>;  // 4 pixels a byte, bits 0-1 first, steps of 85
using Unpack4 = UnpackPacked<4>;  // 2 pixels a byte, low half first, steps of 17

// 8 bits: one grey byte a pixel.
struct Unpack8 {
    void operator()(const Planes& p, int idx, Handle* h) const {
        const unsigned char v = Tesmo::GetNextByte(h);
        p.store(idx, v, v, v);
    }
};

// 24 bits: red, green, blue bytes in that order.
struct Unpack24 {
    void operator()(const Planes& p, int idx, Handle* h) const {
        const unsigned char r = Tesmo::GetNextByte(h);
        const unsigned char g = Tesmo::GetNextByte(h);
        const unsigned char b = Tesmo::GetNextByte(h);
        p.store(idx, r, g, b);
    }
};

// 32 bits: red, green, blue, then a fourth byte that is read and dropped.
struct Unpack32 {
    void operator()(const Planes& p, int idx, Handle* h) const {
        const unsigned char r = Tesmo::GetNextByte(h);
        const unsigned char g = Tesmo::GetNextByte(h);
        const unsigned char b = Tesmo::GetNextByte(h);
        Tesmo::GetNextByte(h);
        p.store(idx, r, g, b);
    }
};

// Visits every pixel row by row. The first row of the stream goes to the last
// plane row unless flipy is set; flipx fills each row from its last column.
template <class Unpack>
void unpack_image(Unpack unpack, const Planes& p, Handle* h, int width, int height, bool flipx,
                  bool flipy) {
    for (int y = 0; y < height; y++) {
        const int row = (flipy ? y : height - 1 - y) * width;
        if (flipx) {
            for (int px = width - 1; px >= 0; px--) unpack(p, row + px, h);
        } else {
            for (int px = 0; px < width; px++) unpack(p, row + px, h);
        }
    }
}

// Fills the first three planes of im; the decoder is chosen once, here.
void fill_image(imImage* im, Handle* h, int width, int height, int bpp, int flipx, int flipy) {
    const Planes p = {static_cast<unsigned char*>(im->data[0]), static_cast<unsigned char*>(im->data[1]),
                      static_cast<unsigned char*>(im->data[2])};
    const bool fx = flipx != 0, fy = flipy != 0;
    switch (bpp) {
    case 1: unpack_image(Unpack1(), p, h, width, height, fx, fy); break;
    case 2: unpack_image(Unpack2(), p, h, width, height, fx, fy); break;
    case 4: unpack_image(Unpack4(), p, h, width, height, fx, fy); break;
    case 8: unpack_image(Unpack8(), p, h, width, height, fx, fy); break;
    case 24: unpack_image(Unpack24(), p, h, width, height, fx, fy); break;
    case 32: unpack_image(Unpack32(), p, h, width, height, fx, fy); break;
    default:
        // An unknown depth reads nothing and leaves every pixel black.
        if (width > 0 && height > 0) {
            const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
            memset(p.r, 0, count);
            memset(p.g, 0, count);
            memset(p.b, 0, count);
        }
        break;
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
