// SPDX-License-Identifier: MIT
// libFuzzer target: raw2png's engine as the tools call it, tesmo.rawdecode
// and tesmo.rawconvert from a state set up as the runner sets it up, on a
// random layout, random bytes (from a file or read from an open stream),
// random band sizes and worker counts. Every pixel of what it gives (the
// image, or each PNG read back by libpng) must equal what the independent
// model of the layouts (tests/support/rawmodel.h) reads from the same bytes;
// a refused layout must be refused with the field's one message, and no
// output opened. A difference aborts.
//
// The layout is drawn from kFields, one row a field in the order the engine
// reads them: adding a field to the layouts is adding a row here.

#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <im/imlua.h>
#include "png_reader.h"
#include "rawmodel.h"
#include "tool_session.h"

namespace {

// A value a script may give a field, and what the engine's reads make of it.
struct Value {
    enum Kind { kAbsent, kNumber, kString, kBoolean, kTable } kind = kAbsent;
    double number = 0;
    std::string text;
    bool boolean = false;
    // lua_tonumber: numbers, and strings that read as one; anything else 0.
    double as_number() const { return kind == kNumber || kind == kString ? number : 0; }
    bool truthy() const { return kind != kAbsent && !(kind == kBoolean && !boolean); }
};

Value number(double v) {
    Value out;
    out.kind = Value::kNumber;
    out.number = v;
    return out;
}

// The layout drawn so far: what the model reads, and what only the PNG's form depends on.
struct Drawn {
    rawmodel::Layout model;
    bool rgb = false;
    std::string refused;  // the first field's message, empty while every field is accepted
};

std::string whole_message(const char* key, uint64_t low, uint64_t high) {
    return std::string("layout.") + key + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// A field of whole numbers from low to high, drawn mostly from usual; absent
// gives fallback, and a field with no fallback is refused when absent.
struct Whole {
    uint64_t low, high;
    bool required;
    double (*usual)(FuzzedDataProvider&, const Drawn&);
};

// Each field: its key, how it is drawn and read, what it sets.
struct Field {
    const char* key;
    enum Kind { kWhole, kFlag, kWord } kind;
    Whole whole;
    // Sets the field's reading into the layout, or its refusal; v is the value given.
    void (*set)(const Value& v, double whole, Drawn& d);
};

const uint64_t kIntMax = 2147483647, kFar = UINT64_C(1) << 52;

// Mostly small pictures, which check quickly; now and then one of many bands and workers.
double small_width(FuzzedDataProvider& in, const Drawn&) {
    return in.ConsumeIntegralInRange(0, 15) == 15 ? in.ConsumeIntegralInRange(1, 256) : in.ConsumeIntegralInRange(1, 24);
}
double small_height(FuzzedDataProvider& in, const Drawn&) {
    return in.ConsumeIntegralInRange(0, 15) == 15 ? in.ConsumeIntegralInRange(1, 128) : in.ConsumeIntegralInRange(1, 12);
}
double a_depth(FuzzedDataProvider& in, const Drawn&) {
    const int depths[] = {1, 2, 4, 8, 16, 24, 32};
    return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(1, 32) : in.PickValueInArray(depths);
}
// A row's bytes and a little more, now and then one short.
double padded_stride(FuzzedDataProvider& in, const Drawn& d) {
    return static_cast<double>(rawmodel::row_bytes(d.model)) + in.ConsumeIntegralInRange(-1, 9);
}
double small_offset(FuzzedDataProvider& in, const Drawn&) { return in.ConsumeIntegralInRange(0, 70); }

bool is_depth(long bpp) { return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32; }

const Field kFields[] = {
    {"width", Field::kWhole, {1, kIntMax, true, small_width}, [](const Value&, double n, Drawn& d) { d.model.width = static_cast<long>(n); }},
    {"height", Field::kWhole, {1, kIntMax, true, small_height}, [](const Value&, double n, Drawn& d) { d.model.height = static_cast<long>(n); }},
    {"bpp", Field::kWhole, {1, 32, false, a_depth},
     [](const Value&, double n, Drawn& d) {
         d.model.bpp = static_cast<long>(n);
         if (!is_depth(d.model.bpp)) d.refused = "layout.bpp must be 1, 2, 4, 8, 16, 24 or 32";
     }},
    {"stride", Field::kWhole, {1, kFar, false, padded_stride},
     [](const Value&, double n, Drawn& d) {
         d.model.stride = static_cast<long>(n);
         if (d.model.stride && d.model.stride < rawmodel::row_bytes(d.model)) d.refused = "layout.stride is shorter than a row";
     }},
    {"offset", Field::kWhole, {0, kFar, false, small_offset}, [](const Value&, double n, Drawn& d) { d.model.offset = static_cast<long>(n); }},
    {"flipx", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.flipx = v.truthy(); }},
    {"flipy", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.flipy = v.truthy(); }},
    {"msb_first", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.msb_first = v.truthy(); }},
    {"bgr", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.bgr = v.truthy(); }},
    {"alpha", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.alpha = v.truthy(); }},
    {"rgb", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.rgb = v.truthy(); }},
    {"invert", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.invert = v.truthy(); }},
    {"big_endian", Field::kFlag, {}, [](const Value& v, double, Drawn& d) { d.model.big_endian = v.truthy(); }},
    {"form", Field::kWord, {},
     [](const Value& v, double, Drawn& d) {
         // lua_tostring: a number reads as its text, other values as none.
         if (v.kind != Value::kString && v.kind != Value::kNumber) return;
         const std::string word = v.kind == Value::kString ? v.text : "5";
         if (word == "rgb555") d.model.form = rawmodel::kRgb555;
         else if (word == "grey16") d.model.form = rawmodel::kGrey16;
         else if (word != "rgb565") d.refused = "layout.form must be rgb565, rgb555 or grey16, not " + word;
     }},
};

// A value for a whole-number field: mostly a usual one, as a number or as
// text; else one at or past an end of its range, a fraction, or no number.
Value draw_whole(FuzzedDataProvider& in, const Field& f, const Drawn& d) {
    const int kind = in.ConsumeIntegralInRange(0, 31);
    if (kind < 26) {
        const double usual = f.whole.usual(in, d);
        if (kind != 0) return number(usual);
        Value v = number(usual);
        v.kind = Value::kString;
        v.text = std::to_string(static_cast<long long>(usual));
        return v;
    }
    switch (kind) {
    case 26: return number(static_cast<double>(f.whole.low) - 1);
    case 27: return number(static_cast<double>(f.whole.high) + (in.ConsumeBool() ? 1 : 0.5));
    case 28: return number(f.whole.usual(in, d) + 0.5);
    case 29: return number(in.ConsumeBool() ? NAN : -INFINITY);
    case 30: {
        Value v;
        v.kind = in.ConsumeBool() ? Value::kTable : Value::kString;
        v.text = "wide";
        return v;
    }
    default: return Value();
    }
}

Value draw_flag(FuzzedDataProvider& in) {
    Value v;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return v;
    case 1: v.kind = Value::kBoolean; return v;
    case 2: return number(0);  // true to Lua
    default: v.kind = Value::kBoolean; v.boolean = true; return v;
    }
}

Value draw_word(FuzzedDataProvider& in) {
    const char* const words[] = {"rgb565", "rgb555", "grey16", "grey", ""};
    Value v;
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: case 1: case 2: return v;
    case 3: return number(5);
    case 4: v.kind = Value::kBoolean; v.boolean = true; return v;
    default: v.kind = Value::kString; v.text = in.PickValueInArray(words); return v;
    }
}

// Draws every field into d, and the values given into values (by row).
void draw_layout(FuzzedDataProvider& in, Drawn& d, std::vector<Value>& values) {
    for (const Field& f : kFields) {
        const Value v = f.kind == Field::kWhole ? draw_whole(in, f, d) : f.kind == Field::kFlag ? draw_flag(in) : draw_word(in);
        values.push_back(v);
        if (!d.refused.empty()) continue;
        double n = 0;
        if (f.kind == Field::kWhole) {
            n = v.as_number();
            const bool in_range = n >= static_cast<double>(f.whole.low) && n <= static_cast<double>(f.whole.high) && n == floor(n);
            if (v.kind == Value::kAbsent) n = 0;
            if ((v.kind == Value::kAbsent && f.whole.required) || (v.kind != Value::kAbsent && !in_range)) {
                d.refused = whole_message(f.key, f.whole.low, f.whole.high);
                continue;
            }
        }
        f.set(v, n, d);
    }
    // 16-bit grey is written as it is.
    if (rawmodel::grey16(d.model)) d.rgb = false;
}

void push_value(lua_State* L, const Value& v) {
    switch (v.kind) {
    case Value::kAbsent: lua_pushnil(L); break;
    case Value::kNumber: lua_pushnumber(L, v.number); break;
    case Value::kString: lua_pushlstring(L, v.text.data(), v.text.size()); break;
    case Value::kBoolean: lua_pushboolean(L, v.boolean); break;
    case Value::kTable: lua_newtable(L); break;
    }
}

void push_layout(lua_State* L, const std::vector<Value>& values) {
    lua_newtable(L);
    for (size_t i = 0; i < values.size(); i++) {
        push_value(L, values[i]);
        lua_setfield(L, -2, kFields[i].key);
    }
}

tesmo::PluginSession* session;
std::string source_path;

[[noreturn]] void differs(const std::string& what) {
    fprintf(stderr, "the engine differs from the layouts' model: %s\n", what.c_str());
    abort();
}

std::string describe(const rawmodel::Layout& l) {
    char text[200];
    snprintf(text, sizeof text, "%ldx%ld at %ld bpp, stride %ld, offset %ld%s%s%s%s%s%s%s, form %d", l.width, l.height,
             l.bpp, l.stride, l.offset, l.flipx ? " flipx" : "", l.flipy ? " flipy" : "", l.msb_first ? " msb_first" : "",
             l.bgr ? " bgr" : "", l.alpha ? " alpha" : "", l.invert ? " invert" : "", l.big_endian ? " big_endian" : "",
             static_cast<int>(l.form));
    return text;
}

bool has_alpha(const rawmodel::Layout& l) { return l.alpha && (l.bpp == 32 || (l.bpp == 16 && l.form == rawmodel::kRgb555)); }

void expect_pixel(const rawmodel::Layout& l, long k, long x, long y, const rawmodel::Pixel& want, const rawmodel::Pixel& got) {
    if (want.r == got.r && want.g == got.g && want.b == got.b && want.a == got.a) return;
    char text[160];
    snprintf(text, sizeof text, "picture %ld pixel (%ld, %ld) is %d %d %d %d, expected %d %d %d %d", k, x, y, got.r, got.g,
             got.b, got.a, want.r, want.g, want.b, want.a);
    differs(describe(l) + ": " + text);
}

void check_refused(const std::string& message, const std::string& got, const char* call) {
    if (got != message) differs(std::string(call) + " refused with \"" + got + "\", expected \"" + message + "\"");
}

// tesmo.rawdecode on the bytes as they are (its picture starts at the first).
void run_decode(lua_State* L, Drawn d, const std::vector<Value>& values, const rawmodel::Bytes& bytes) {
    const rawmodel::Layout& l = d.model;
    if (d.refused.empty() && static_cast<double>(l.width) * static_cast<double>(l.height) * 4 > static_cast<double>(kIntMax))
        d.refused = "a picture of that size does not fit in an image";
    lua_getglobal(L, "tesmo");
    lua_getfield(L, -1, "rawdecode");
    lua_remove(L, -2);
    push_layout(L, values);
    lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const int status = lua_pcall(L, 2, 1, 0);
    if (!d.refused.empty()) {
        if (status == 0) differs("rawdecode took a layout to refuse with \"" + d.refused + "\"");
        check_refused(d.refused, error_text(L, -1), "rawdecode");
        lua_pop(L, 1);
        return;
    }
    if (status != 0) differs("rawdecode of " + describe(l) + " failed: " + error_text(L, -1));
    imImage* image = imlua_checkimage(L, -1);
    if (!image || image->width != l.width || image->height != l.height) differs("rawdecode gave no image of " + describe(l));
    rawmodel::Layout at_start = l;
    at_start.offset = 0;
    const bool grey16 = rawmodel::grey16(l), alpha = has_alpha(l);
    for (long y = 0; y < l.height; y++)
        for (long x = 0; x < l.width; x++) {
            // im images keep their bottom row first.
            const size_t at = static_cast<size_t>((l.height - 1 - y) * l.width + x);
            rawmodel::Pixel got;
            if (grey16) {
                const int g = static_cast<const uint16_t*>(image->data[0])[at];
                got = {g, g, g, 65535};
            } else {
                auto plane = [&](int p) { return static_cast<const unsigned char*>(image->data[p])[at]; };
                got = {plane(0), plane(1), plane(2), alpha ? plane(3) : 255};
            }
            expect_pixel(l, 0, x, y, rawmodel::read_pixel(bytes, at_start, 0, x, y), got);
        }
    lua_pop(L, 1);
}

// How a conversion runs: its source, pictures, workers and bands.
struct Conversion {
    bool stream;
    int count, band_rows;
    double threads;
};

Conversion draw_conversion(FuzzedDataProvider& in, const rawmodel::Layout& l) {
    Conversion c;
    c.stream = in.ConsumeBool();
    c.count = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(-1, 0) : in.ConsumeIntegralInRange(1, 3);
    // Worker counts past any machine's, or no number, are the default.
    const double odd_threads[] = {1e10, -1e10, NAN, 100};
    c.threads = in.ConsumeIntegralInRange(0, 15) == 0 ? in.PickValueInArray(odd_threads) : in.ConsumeIntegralInRange(0, 6);
    const long rows = std::max<long>(1, std::min<long>(l.height + 2, 1000));
    c.band_rows = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, static_cast<int>(rows));
    return c;
}

// tesmo.rawconvert from the file of the bytes, or read from it as a stream.
void run_convert(lua_State* L, Drawn d, const std::vector<Value>& values, const rawmodel::Bytes& bytes,
                 const Conversion& c) {
    const rawmodel::Layout& l = d.model;
    const int count = c.count;
    if (d.refused.empty() && count < 1) d.refused = "pictures.count must be a whole number from 1";

    const Converted out = rawconvert(L, [&](lua_State* S) { push_layout(S, values); }, source_path, c.stream, count,
                                     c.threads, c.band_rows);
    if (!d.refused.empty()) {
        if (out.ok) differs("rawconvert took a layout to refuse with \"" + d.refused + "\"");
        check_refused(d.refused, out.error, "rawconvert");
        if (out.opened != 0) differs("rawconvert opened an output for a layout it refused");
        return;
    }
    if (!out.ok) differs("rawconvert of " + describe(l) + " failed: " + out.error);
    for (int k = 0; k < count; k++) {
        if (out.pngs[k].empty()) differs("rawconvert left picture " + std::to_string(k) + " of " + describe(l) + " unfinished");
        DecodedPng decoded;
        std::string why;
        if (!read_png(out.pngs[k], decoded, why)) differs("picture " + std::to_string(k) + " is no PNG: " + why);
        if (decoded.width != static_cast<uint32_t>(l.width) || decoded.height != static_cast<uint32_t>(l.height))
            differs("picture " + std::to_string(k) + " of " + describe(l) + " has another size");
        if (d.rgb && decoded.colour_type != 2 && decoded.colour_type != 6) differs("an rgb layout gave no RGB or RGBA PNG");
        const bool grey16 = rawmodel::grey16(l);
        if (grey16 != (decoded.bit_depth == 16)) differs("16-bit grey and 16-bit PNG samples do not go together");
        for (long y = 0; y < l.height; y++)
            for (long x = 0; x < l.width; x++) {
                auto s = [&](int ch) { return static_cast<int>(decoded.sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), ch)); };
                const rawmodel::Pixel got = {s(0), s(1), s(2), grey16 ? 65535 : s(3)};
                expect_pixel(l, k, x, y, rawmodel::read_pixel(bytes, l, k, x, y), got);
            }
    }
}

// The bytes: the input's, repeated to some length about what the pictures need.
rawmodel::Bytes source_bytes(FuzzedDataProvider& in, const Drawn& d) {
    const rawmodel::Layout& l = d.model;
    const int length = in.ConsumeIntegralInRange(0, 3);
    const int shorter = in.ConsumeIntegralInRange(0, 9);
    rawmodel::Bytes given = in.ConsumeRemainingBytes<uint8_t>();
    if (length == 0 || given.empty() || !d.refused.empty()) return given;
    const long want = std::max<long>(0, l.offset + 3 * rawmodel::picture_span(l) - (length == 1 ? shorter : 0));
    rawmodel::Bytes bytes(static_cast<size_t>(std::min<long>(want, 1 << 22)));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = given[i % given.size()];
    return bytes;
}

void write_source(const rawmodel::Bytes& bytes) {
    FILE* f = fopen(source_path.c_str(), "wb");
    if (!f || (bytes.size() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) || fclose(f) != 0) abort();
}

void remove_source() { unlink(source_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    session = start_tool_session();
    source_path = "/tmp/tesmo-engine-fuzz-" + std::to_string(getpid()) + ".raw";
    atexit(remove_source);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // A conversion costs three decodes, and shares their unpacking: one input in six.
    const bool convert = in.ConsumeIntegralInRange(0, 5) == 5;
    Drawn d;
    std::vector<Value> values;
    draw_layout(in, d, values);
    const rawmodel::Layout& l = d.model;
    // Accepted layouts too large to check quickly are left out.
    if (d.refused.empty() && (static_cast<double>(l.width) * l.height > (1 << 15) ||
                              static_cast<double>(rawmodel::picture_span(l)) > (1 << 20)))
        return -1;
    const Conversion c = draw_conversion(in, l);
    const rawmodel::Bytes bytes = source_bytes(in, d);
    lua_State* L = session->state();
    if (convert) {
        write_source(bytes);
        run_convert(L, d, values, bytes, c);
    } else {
        run_decode(L, d, values, bytes);
    }
    // Two cycles free everything the input made (a host object outlives its
    // script table by one), so that the leak check sees every allocation freed.
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
