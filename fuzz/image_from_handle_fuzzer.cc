// SPDX-License-Identifier: MIT
// libFuzzer target: tesmop.cppmodule.imageFromHandle called as a script calls
// it, under pcall (or in a coroutine), with arguments, a configuration table,
// an image and a stream (over memory, over a file or of the harness's own)
// all derived from the input. Every call is checked against the reference
// decoder of the fill and a model of each way the call can fail: the error
// message, the planes of the image and the stream position must be exactly
// what they say, or the process aborts.

#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <im/imlua.h>

#include "luaqin.h"
#include "reference_decoder.h"
#include "refusals.h"
#include "session.h"
#include "streams.h"
#include "tool_session.h"
#include "scratch_file.h"

// The reference and the fixtures run per pixel; they are left out of the
// coverage that guides the fuzzer, which should follow the plug-in.
#define NOT_COVERED __attribute__((no_sanitize("coverage")))

namespace {

const char* const kNumericKeys[] = {"width", "height", "bpp",  "ppdir", "flipx", "flipy",
                                    "zoom",  "x",      "y",    "fw",    "fh"};
enum { kWidth, kHeight, kBpp, kPpdir, kFlipx, kFlipy, kKeys = 11 };

// A script value, and what lua_tonumber makes of it.
struct Value {
    enum Kind { kNil, kNumber, kString, kBoolean, kTable } kind = kNil;
    double number = 0;  // kNumber: the number; kString: what the text reads as, 0 when it is no number
    std::string text;
    bool boolean = false;
};

// Where a key of the configuration is found: in the table itself, in the
// table behind its metatable's __index, or refused with an error by __index.
enum class Place { kTable, kFallback, kRefused };

struct Entry {
    Value value;
    Place place = Place::kTable;
};

// What the configuration's "h" holds: one of the three kinds of stream the
// plug-in may read (the host's streams over memory and over a file, and one
// it knows only as a Handle), or a value that is no stream.
enum class Stream { kMemory, kFile, kGeneric, kValue, kHostString, kFakeObject };

struct ImageShape {
    int width, height, color_space, data_type;
    bool alpha, destroyed;
    uint8_t pattern;
};

// Kinds of argument passed to imageFromHandle.
enum class Arg { kConfig, kImage, kLight, kOtherUserdata, kNil, kNumber, kString, kEmptyTable, kBoolean };

struct Input {
    std::vector<Arg> args;
    ImageShape image;
    Entry h;
    Stream stream;
    Entry numbers[kKeys];
    std::vector<uint8_t> bytes;
    int64_t start;
    bool coroutine;
    int calls;
};

// ---------------------------------------------------------------------------
// Reading the input

double truncating_fraction(double v) { return v < 0 ? v - 0.75 : v + 0.75; }

Value number_value(double v) {
    Value out;
    out.kind = Value::kNumber;
    out.number = v;
    return out;
}

Value string_value(const std::string& text, double reads_as) {
    Value out;
    out.kind = Value::kString;
    out.text = text;
    out.number = reads_as;
    return out;
}

Value numeric_text(FuzzedDataProvider& in, double v) {
    char text[64];
    const bool hex = v >= 0 && v < 9007199254740992.0 && v == floor(v);
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: snprintf(text, sizeof text, "%.17g", v); break;
    case 1: snprintf(text, sizeof text, " %.17g\t", v); break;
    case 2:
        if (hex) {
            snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
            break;
        }
        [[fallthrough]];
    default: snprintf(text, sizeof text, "%.17g\n", v); break;
    }
    return string_value(text, v);
}

Value special_number(FuzzedDataProvider& in, double preferred) {
    const double specials[] = {NAN,          INFINITY,      -INFINITY,     1e10,  -1e10, 2147483647.0,
                               -2147483648.0, 2147483648.0, -2147483649.0, 2147483647.5,
                               -2147483648.5, 1e300,        -0.0,          0.5,   -0.5,
                               4294967296.0 + preferred};
    return number_value(in.PickValueInArray(specials));
}

Value special_text(FuzzedDataProvider& in) {
    struct Text {
        const char* text;
        double reads_as;
    };
    const Text texts[] = {{"inf", INFINITY},         {"-inf", -INFINITY},          {"nan", NAN},
                          {"1e400", INFINITY},       {"2147483648", 2147483648.0}, {"-2147483649", -2147483649.0},
                          {"0x7fffffff", 2147483647.0}, {"1e10", 1e10},            {"-0x10", -16},
                          {".5", 0.5},               {"12.", 12}};
    const Text t = in.PickValueInArray(texts);
    return string_value(t.text, t.reads_as);
}

Value other_value(FuzzedDataProvider& in) {
    const char* const words[] = {"", "abc", "1x", "0x", "--1", "1 2", "width", "8 bits"};
    Value out;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return out;  // nil
    case 1: out.kind = Value::kBoolean; out.boolean = in.ConsumeBool(); return out;
    case 2: out.kind = Value::kTable; return out;
    default: return string_value(in.PickValueInArray(words), 0);
    }
}

// A script value for an entry the input would like to be `preferred`.
Value read_value(FuzzedDataProvider& in, double preferred) {
    switch (in.ConsumeIntegralInRange(0, 13)) {
    case 7: return number_value(truncating_fraction(preferred));
    case 8: return numeric_text(in, preferred);
    case 9: return other_value(in);
    case 10: return special_number(in, preferred);
    case 11: return special_text(in);
    case 12: return number_value(in.ConsumeIntegral<int32_t>());
    default: return number_value(preferred);
    }
}

Place read_place(FuzzedDataProvider& in) {
    const int p = in.ConsumeIntegralInRange(0, 15);
    return p < 13 ? Place::kTable : p < 15 ? Place::kFallback : Place::kRefused;
}

bool is_power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Width and height: mostly pairs whose product is the image's plane count.
void read_size(FuzzedDataProvider& in, const ImageShape& im, double& w, double& h) {
    const int count = im.width * im.height;
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 2: w = im.height; h = im.width; break;
    case 3: {
        int d = in.ConsumeIntegralInRange(1, count);
        while (count % d) d--;
        w = d;
        h = count / d;
        break;
    }
    case 4: w = -im.width; h = -im.height; break;  // same product, no row visited
    case 5:
        w = in.ConsumeIntegralInRange(-3, 70);
        h = in.ConsumeIntegralInRange(-3, 70);
        break;
    case 6:
        // A product that equals the plane count in its low 32 bits only.
        if (is_power_of_two(im.width) && im.width >= 4) {
            w = im.width;
            h = im.height + 4294967296.0 / im.width;
        } else {
            w = 65537;
            h = 65536;
        }
        break;
    case 7:
        w = in.ConsumeIntegral<int32_t>();
        h = in.ConsumeIntegral<int32_t>();
        break;
    default: w = im.width; h = im.height; break;
    }
}

double read_bpp(FuzzedDataProvider& in) {
    const int depths[] = {1, 2, 4, 8, 24, 32};
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegralInRange(-40, 70);
    return in.PickValueInArray(depths);
}

std::vector<Arg> read_args(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange(0, 11) != 0) return {Arg::kConfig, Arg::kImage};
    const Arg kinds[] = {Arg::kConfig, Arg::kImage,  Arg::kLight,      Arg::kOtherUserdata, Arg::kNil,
                         Arg::kNumber, Arg::kString, Arg::kEmptyTable, Arg::kBoolean};
    std::vector<Arg> args(in.ConsumeIntegralInRange(0, 3));
    for (Arg& a : args) a = in.PickValueInArray(kinds);
    return args;
}

Input read_input(FuzzedDataProvider& in) {
    Input o;
    o.args = read_args(in);
    o.coroutine = in.ConsumeIntegralInRange(0, 7) == 0;
    o.calls = in.ConsumeIntegralInRange(0, 7) == 0 ? 2 : 1;

    ImageShape& im = o.image;
    im.width = in.ConsumeIntegralInRange(1, 64);
    im.height = in.ConsumeIntegralInRange(1, 64);
    const bool rgb_byte = in.ConsumeIntegralInRange(0, 5) != 0;
    im.color_space = rgb_byte ? 0 : in.ConsumeIntegralInRange(0, 8);
    im.data_type = rgb_byte ? 0 : in.ConsumeIntegralInRange(0, 4);
    im.alpha = in.ConsumeIntegralInRange(0, 3) == 0;
    im.destroyed = in.ConsumeIntegralInRange(0, 31) == 0;
    im.pattern = in.ConsumeIntegral<uint8_t>();

    const int stream = in.ConsumeIntegralInRange(0, 31);
    const Stream not_streams[] = {Stream::kValue, Stream::kHostString, Stream::kFakeObject};
    o.stream = stream < 18   ? Stream::kMemory
               : stream < 23 ? Stream::kFile
               : stream < 29 ? Stream::kGeneric
                             : in.PickValueInArray(not_streams);
    o.h.place = read_place(in);
    if (o.stream == Stream::kValue) o.h.value = in.ConsumeBool() ? other_value(in) : read_value(in, 1);

    double w, h;
    read_size(in, im, w, h);
    const double preferred[kKeys] = {w, h, read_bpp(in), 0, 0, 0, 1, 0, 0, 0, 0};
    for (int k = 0; k < kKeys; k++) {
        double p = preferred[k];
        if (k == kFlipx || k == kFlipy) {
            const double flips[] = {0, 0, 1, -1, 2};
            p = in.PickValueInArray(flips);
        } else if (k > kFlipy || k == kPpdir) {
            p = in.ConsumeIntegralInRange(-1000, 1000);
        }
        o.numbers[k].value = read_value(in, p);
        o.numbers[k].place = read_place(in);
    }

    const int start_kind = in.ConsumeIntegralInRange(0, 7);
    const int offset = in.ConsumeIntegralInRange(0, 1 << 14);
    o.bytes = in.ConsumeRemainingBytes<uint8_t>();
    const int64_t size = static_cast<int64_t>(o.bytes.size());
    switch (start_kind) {
    case 5: o.start = size ? offset % (size + 1) : 0; break;
    case 6: o.start = size; break;
    case 7: o.start = size + 1 + offset % 4; break;  // past the end: every read throws
    default: o.start = 0; break;
    }
    return o;
}

// ---------------------------------------------------------------------------
// The reference

struct Outcome {
    bool failed = false;
    std::string message;
};

Outcome failure(const std::string& message) { return {true, message}; }

// The stream the call is given, for the reference to read.
struct StreamModel {
    std::vector<uint8_t> bytes;
    int64_t position;
    std::string name;
};

typedef std::vector<std::vector<uint8_t>> Planes;

double reads_as_number(const Value& v) {
    return v.kind == Value::kNumber || v.kind == Value::kString ? v.number : 0;
}

int to_int32(double v) {
    if (isnan(v)) return INT_MIN;
    const double t = trunc(v);
    if (t < -2147483648.0 || t > 2147483647.0) return INT_MIN;
    return static_cast<int>(t);
}

// What the call must do: its error, and the planes and stream it leaves.
Outcome expect(const Input& in, Planes& planes, StreamModel* stream) {
    const std::vector<Arg>& a = in.args;
    const bool table_first = a.size() == 2 && (a[0] == Arg::kConfig || a[0] == Arg::kEmptyTable);
    const bool userdata_second =
        a.size() == 2 && (a[1] == Arg::kImage || a[1] == Arg::kLight || a[1] == Arg::kOtherUserdata);
    if (!table_first || !userdata_second) return failure(refusals::text("invalid_arguments"));
    if (a[1] != Arg::kImage || in.image.destroyed) return failure(refusals::text("no_image"));

    // An empty table as configuration finds nothing, not even the stream.
    const bool config = a[0] == Arg::kConfig;
    if (config && in.h.place == Place::kRefused) return failure("refused h");
    const Stream h = config ? in.stream : Stream::kValue;
    if (h == Stream::kHostString) return failure(refusals::text("not_a_stream", {"6String"}));
    if (h != Stream::kMemory && h != Stream::kFile && h != Stream::kGeneric)
        return failure(refusals::text("no_object"));

    int n[kKeys];
    for (int k = 0; k < kKeys; k++) {
        const Entry& e = in.numbers[k];
        if (e.place == Place::kRefused) return failure(std::string("refused ") + kNumericKeys[k]);
        n[k] = to_int32(reads_as_number(e.value));
    }

    const ImageShape& im = in.image;
    const int sample[] = {1, 2, 4, 4, 8};
    const int colour_planes[] = {3, 1, 1, 1, 4, 3, 3, 3, 3};
    const int depth = colour_planes[im.color_space] + (im.alpha ? 1 : 0);
    const int64_t plane_size = static_cast<int64_t>(im.width) * im.height * sample[im.data_type];
    const int64_t product = static_cast<int64_t>(n[kWidth]) * n[kHeight];
    if (im.data_type != 0) return failure(refusals::text("image_type", {std::to_string(im.data_type)}));
    if (depth < 3) return failure(refusals::text("image_depth", {std::to_string(depth)}));
    if (im.color_space != 0) return failure(refusals::text("image_colorspace", {std::to_string(im.color_space)}));
    if (plane_size != product)
        return failure(refusals::text("image_planesize", {std::to_string(plane_size), std::to_string(n[kWidth]),
                                                          std::to_string(n[kHeight]), std::to_string(product)}));

    const reference::Fill fill = {n[kWidth], n[kHeight], n[kBpp], n[kFlipx], n[kFlipy]};
    const reference::Outcome done =
        reference::decode(fill, stream->bytes.data(), stream->bytes.size(), static_cast<size_t>(stream->position),
                          planes[0].data(), planes[1].data(), planes[2].data());
    stream->position = static_cast<int64_t>(done.position);
    if (done.threw) return failure(refusals::text("short_read", {stream->name}));
    return Outcome();
}

// ---------------------------------------------------------------------------
// Building the call

// A stream the plug-in knows only through Handle's virtual members: every
// byte it takes goes through read.
class GenericHandle : public Handle {
  public:
    GenericHandle(const std::vector<uint8_t>& bytes, int64_t position)
        : bytes_(bytes), position_(static_cast<off_t>(position)) {}
    size_t read(void* buffer, size_t count) override {
        size_t got = 0;
        while (got < count && static_cast<size_t>(position_) < bytes_.size())
            static_cast<uint8_t*>(buffer)[got++] = bytes_[static_cast<size_t>(position_++)];
        return got;
    }
    off_t tell() const override { return position_; }
    String GetName() const override { return String("generic stream"); }
    int32_t GetSize() const override { return static_cast<int32_t>(bytes_.size()); }

  private:
    std::vector<uint8_t> bytes_;
    off_t position_;
};

tesmo::PluginSession* session;
int index_function = LUA_NOREF;  // __index that refuses the keys in getmetatable(t).refuse
std::string file_path;
char light_target;

void push_value(lua_State* L, const Value& v) {
    switch (v.kind) {
    case Value::kNil: lua_pushnil(L); break;
    case Value::kNumber: lua_pushnumber(L, v.number); break;
    case Value::kString: lua_pushlstring(L, v.text.data(), v.text.size()); break;
    case Value::kBoolean: lua_pushboolean(L, v.boolean); break;
    case Value::kTable: lua_newtable(L); break;
    }
}

// Pushes the value of "h"; returns the stream when it is one.
Handle* push_stream(lua_State* L, const Input& in, StreamModel& model) {
    Handle* handle = nullptr;
    switch (in.stream) {
    case Stream::kValue: push_value(L, in.h.value); return nullptr;
    case Stream::kMemory:
        handle = new MemoryHandle(in.bytes.data(), in.bytes.size());
        model.name = "memory stream";
        break;
    case Stream::kFile: {
        FILE* f = fopen(file_path.c_str(), "wb");
        const size_t size = in.bytes.size();
        const bool written = f && (size == 0 || fwrite(in.bytes.data(), 1, size, f) == size);
        if (!f || fclose(f) != 0 || !written) abort();
        handle = new FileHandle(String(file_path.c_str()));
        model.name = file_path;
        break;
    }
    case Stream::kGeneric:
        handle = new GenericHandle(in.bytes, in.start);
        model.name = "generic stream";
        break;
    case Stream::kHostString: LuaObject::pushme(session->lua(), new String("not a stream")); return nullptr;
    case Stream::kFakeObject:
        lua_newtable(L);
        lua_newuserdata(L, sizeof(void*));
        lua_setfield(L, -2, "__obj");
        return nullptr;
    }
    LuaObject::pushme(session->lua(), handle);
    if (in.stream != Stream::kGeneric) handle->seek(static_cast<off_t>(in.start), SEEK_SET);
    model.bytes = in.bytes;
    model.position = in.start;
    return handle;
}

// Stores the value on top in the configuration at `config` or in its fallback tables.
void place_value(lua_State* L, const Entry& e, const char* key, int config, int fallback, int refuse) {
    if (e.place == Place::kRefused) {
        // Kept in the refuse table, so that a stream stays referenced.
        if (!lua_toboolean(L, -1)) {
            lua_pop(L, 1);
            lua_pushboolean(L, 1);
        }
        lua_setfield(L, refuse, key);
        return;
    }
    lua_setfield(L, e.place == Place::kTable ? config : fallback, key);
}

// Pushes the configuration table; returns the stream it holds, if any.
Handle* push_config(lua_State* L, const Input& in, StreamModel& model) {
    lua_newtable(L);
    const int config = lua_gettop(L);
    lua_newtable(L);
    const int fallback = config + 1;
    lua_newtable(L);
    const int refuse = config + 2;

    Handle* handle = push_stream(L, in, model);
    place_value(L, in.h, "h", config, fallback, refuse);
    bool refused = in.h.place == Place::kRefused, indirect = in.h.place != Place::kTable;
    for (int k = 0; k < kKeys; k++) {
        push_value(L, in.numbers[k].value);
        place_value(L, in.numbers[k], kNumericKeys[k], config, fallback, refuse);
        refused = refused || in.numbers[k].place == Place::kRefused;
        indirect = indirect || in.numbers[k].place != Place::kTable;
    }

    if (indirect) {
        lua_newtable(L);
        if (refused) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, index_function);
            lua_setfield(L, -2, "__index");
            lua_pushvalue(L, refuse);
            lua_setfield(L, -2, "refuse");
            lua_pushvalue(L, fallback);
            lua_setfield(L, -2, "fallback");
        } else {
            lua_pushvalue(L, fallback);
            lua_setfield(L, -2, "__index");
        }
        lua_setmetatable(L, config);
    }
    lua_settop(L, config);
    return handle;
}

// Pushes the image userdata, its planes filled with a pattern; null once destroyed.
NOT_COVERED imImage* push_image(lua_State* L, const ImageShape& shape) {
    imImage* im = imImageCreate(shape.width, shape.height, shape.color_space, shape.data_type);
    if (!im || (shape.alpha && !imImageAddAlpha(im))) abort();
    for (int p = 0; p < im->depth; p++) {
        uint8_t* plane = static_cast<uint8_t*>(im->data[p]);
        for (int i = 0; i < im->plane_size; i++) plane[i] = static_cast<uint8_t>(shape.pattern + 13 * i + 101 * p);
    }
    imlua_pushimage(L, im);
    if (!shape.destroyed) return im;
    lua_getfield(L, -1, "Destroy");
    lua_pushvalue(L, -2);
    lua_call(L, 1, 0);
    return nullptr;
}

void push_arg(lua_State* L, Arg a, int config, int image) {
    switch (a) {
    case Arg::kConfig: lua_pushvalue(L, config); break;
    case Arg::kImage: lua_pushvalue(L, image); break;
    case Arg::kLight: lua_pushlightuserdata(L, &light_target); break;
    case Arg::kOtherUserdata: lua_newuserdata(L, 1); break;
    case Arg::kNil: lua_pushnil(L); break;
    case Arg::kNumber: lua_pushnumber(L, 3); break;
    case Arg::kString: lua_pushstring(L, "config"); break;
    case Arg::kEmptyTable: lua_newtable(L); break;
    case Arg::kBoolean: lua_pushboolean(L, 1); break;
    }
}

NOT_COVERED Planes snapshot(const imImage* im) {
    Planes planes;
    if (!im) return planes;
    for (int p = 0; p < im->depth; p++) {
        const uint8_t* plane = static_cast<const uint8_t*>(im->data[p]);
        planes.emplace_back(plane, plane + im->plane_size);
    }
    return planes;
}

[[noreturn]] void mismatch(const char* what, const std::string& expected, const std::string& got) {
    fprintf(stderr, "imageFromHandle: %s differs from the reference\n  expected: %s\n  got:      %s\n", what,
            expected.c_str(), got.c_str());
    abort();
}

// Calls imageFromHandle once; returns its outcome as the script sees it.
Outcome call(lua_State* L, const Input& in, int config, int image) {
    const int base = lua_gettop(L);
    const int nargs = static_cast<int>(in.args.size());
    lua_State* T = in.coroutine ? lua_newthread(L) : L;
    session->push_entry(T);
    for (Arg a : in.args) push_arg(L, a, config, image);
    if (in.coroutine) lua_xmove(L, T, nargs);

    Outcome got;
    const int status = in.coroutine ? lua_resume(T, nargs) : lua_pcall(L, nargs, LUA_MULTRET, 0);
    if (status != 0) {
        size_t length = 0;
        const char* text = lua_tolstring(T, -1, &length);
        got = failure(text ? std::string(text, length) : "(error value is not a string)");
    }
    // The script receives no values, and a failed call only its message.
    const int left = lua_gettop(T) - (in.coroutine ? 0 : base);
    if (!in.coroutine || status == 0)
        if (left != (status != 0 ? 1 : 0))
            mismatch("the stack height", std::to_string(status != 0 ? 1 : 0) + " values", std::to_string(left) + " values");
    lua_settop(L, base);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    try {
        session = new tesmo::PluginSession(fuzz_plugin_path());
        refusals::cases();  // reads the table now, so that a missing one stops the run here
    } catch (const std::exception& e) {
        fprintf(stderr, "fuzz: %s\n", e.what());
        exit(1);
    }
    lua_State* L = session->state();
    const char* index =
        "return function(t, k)\n"
        "  local m = getmetatable(t)\n"
        "  if m.refuse[k] then error('refused ' .. k, 0) end\n"
        "  return m.fallback[k]\n"
        "end";
    if (luaL_dostring(L, index) != 0) abort();
    index_function = luaL_ref(L, LUA_REGISTRYINDEX);
    file_path = scratch_file("tesmo-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const Input in = read_input(provider);
    lua_State* L = session->state();

    StreamModel stream;
    Handle* handle = push_config(L, in, stream);
    const int config = lua_gettop(L);
    imImage* im = push_image(L, in.image);
    const int image = lua_gettop(L);

    Planes expected = snapshot(im);
    for (int c = 0; c < in.calls; c++) {
        const Outcome want = expect(in, expected, &stream);
        const Outcome got = call(L, in, config, image);
        if (want.failed != got.failed || want.message != got.message)
            mismatch("the outcome", want.failed ? "error \"" + want.message + "\"" : "success",
                     got.failed ? "error \"" + got.message + "\"" : "success");
        if (snapshot(im) != expected) mismatch("the image", "the reference planes", "other planes");
        if (handle && handle->tell() != stream.position)
            mismatch("the stream position", std::to_string(stream.position), std::to_string(handle->tell()));
    }

    // Everything this input made is freed here, so that the leak check of
    // each run sees as many frees as allocations. Two cycles: a host object
    // outlives its script table by one, as the value of a weak-keyed anchor.
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
