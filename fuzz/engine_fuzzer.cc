// SPDX-License-Identifier: MIT
// libFuzzer target: raw2png's engine as the tools call it, tesmo.rawdecode
// and tesmo.rawconvert from a state set up as the runner sets it up, on a
// random layout, random bytes (from a file or read from an open stream),
// random band sizes and worker counts. Every pixel of what it gives (the
// image, or each PNG read back by libpng) must equal what the independent
// model of the layouts (tests/support/rawmodel.h) reads from the same bytes.
// Whether a layout is refused is decided twice: by a small model of the
// rules of docs/raw2png.md here, and by the engine's table of layout fields
// (tesmo.rawcheck); the two must agree, and a refused layout must be refused
// by the engine with the table's message, and no output opened. A
// difference aborts.
//
// The layout is drawn from kFields, one row a field: its key, kind and
// range, how its usual values are drawn, what it sets in the model and the
// layouts it applies to. Adding a field to the layouts is adding a row here.
// Camera layouts (a YUV, Bayer or packed-sample pix_fmt) are drawn apart,
// from the formats' own fields, converted and checked against the camera
// model (tests/support/cameramodel.h): YUV within a level, the rest exactly.

#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <im/imlua.h>
#include "cameramodel.h"
#include "input_draw.h"
#include "png_reader.h"
#include "rawmodel.h"
#include "tool_session.h"
#include "scratch_file.h"

namespace {

// A value a script may give a field, and what the engine's reads make of it.
struct Value {
    enum Kind { kAbsent, kNumber, kString, kBoolean, kTable } kind = kAbsent;
    double number = 0;
    bool numeric = false;  // lua_isnumber: a number, or text that reads as one
    std::string text;
    bool boolean = false;
    bool given() const { return kind != kAbsent && !(kind == kBoolean && !boolean); }
};

Value number(double v) {
    Value out;
    out.kind = Value::kNumber;
    out.number = v;
    out.numeric = true;
    return out;
}

Value text(const std::string& t) {
    Value out;
    out.kind = Value::kString;
    out.text = t;
    return out;
}

Value yes() {
    Value out;
    out.kind = Value::kBoolean;
    out.boolean = true;
    return out;
}

// The layout drawn so far: what the pixel model reads, and what only the
// rules and the PNG's form depend on.
struct Drawn {
    rawmodel::Layout model;
    bool rgb = false, bpp_given = false, height_given = false, tile_given = false, palette_given = false;
    long tile_keys = 0;      // of tile_width and tile_height, how many were given
    long palette_entries = 0, palette_count = 0;
    bool palette_alpha = false;
    bool camera_field = false;  // a field only a camera format takes
    long count = 1;             // the pictures the call reads the layout for
    bool roomy = false;         // sizes of many bands and workers may be drawn
    std::string invalid;        // why the rules refuse it, empty while they accept it
};

void refuse(Drawn& d, const std::string& why) {
    if (d.invalid.empty()) d.invalid = why;
}

// Each field: its key, kind and range, its usual values (absent where the
// field is mostly left out), what it sets and where it applies (null: everywhere).
struct Field {
    const char* key;
    enum Kind { kWhole, kDepth, kFlag, kWord, kBytes } kind;
    double low, high;
    const char* const* words;  // kWord: its choices, null-ended
    Value (*usual)(FuzzedDataProvider&, const Drawn&);
    void (*set)(const Value& v, Drawn& d);
    bool (*applies)(const Drawn&);
};

const double kIntMax = 2147483647, kExactMax = 9007199254740991.0;

bool one_in(FuzzedDataProvider& in, int n) { return in.ConsumeIntegralInRange(1, n) == 1; }
long ceil8(long bits) { return (bits + 7) / 8; }

// Small pictures, which check quickly and find the faults; a roomy input's
// now and then of many bands and workers.
Value a_width(FuzzedDataProvider& in, const Drawn& d) {
    const long unit = d.model.tile_w ? d.model.tile_w : 1;
    if (unit > 1) return number(static_cast<double>(unit * in.ConsumeIntegralInRange(1, 4) + (one_in(in, 16) ? 1 : 0)));
    if (!one_in(in, 16)) return number(in.ConsumeIntegralInRange(1, 24));
    return number(in.ConsumeIntegralInRange(1, d.roomy ? 256 : 64));
}
Value a_height(FuzzedDataProvider& in, const Drawn& d) {
    if (one_in(in, 64)) return Value();
    const long unit = d.model.tile_h ? d.model.tile_h : 1;
    if (unit > 1) return number(static_cast<double>(unit * in.ConsumeIntegralInRange(1, 4) + (one_in(in, 16) ? 1 : 0)));
    if (!one_in(in, 16)) return number(in.ConsumeIntegralInRange(1, 12));
    return number(in.ConsumeIntegralInRange(1, d.roomy ? 128 : 32));
}
Value a_depth(FuzzedDataProvider& in, const Drawn& d) {
    if (d.model.planes) return one_in(in, 4) ? number(static_cast<double>(d.model.planes)) : Value();
    const int depths[] = {1, 2, 4, 8, 16, 24, 32};
    return number(one_in(in, 16) ? in.ConsumeIntegralInRange(1, 32) : in.PickValueInArray(depths));
}
Value some_planes(FuzzedDataProvider& in, const Drawn&) { return one_in(in, 5) ? number(in.ConsumeIntegralInRange(1, 8)) : Value(); }
Value a_tile_width(FuzzedDataProvider& in, const Drawn&) { return one_in(in, 4) ? number(in.ConsumeIntegralInRange(1, 16)) : Value(); }
Value a_tile_height(FuzzedDataProvider& in, const Drawn& d) {
    if (!d.tile_keys && !one_in(in, 32)) return Value();
    return number(in.ConsumeIntegralInRange(1, 8));
}
// The least bytes from one row (or column, or plane's row) to the next.
long least_stride(const rawmodel::Layout& l) {
    if (l.columns) return ceil8(l.height * l.bpp);
    if (l.planes) return ceil8(l.width);
    return rawmodel::row_bytes(l);
}
// A row's bytes and a little more, now and then one short.
Value a_stride(FuzzedDataProvider& in, const Drawn& d) {
    if (!one_in(in, 3)) return Value();
    return number(static_cast<double>(least_stride(d.model) + in.ConsumeIntegralInRange(-1, 9)));
}
Value a_gap(FuzzedDataProvider& in, const Drawn&) { return one_in(in, 4) ? number(in.ConsumeIntegralInRange(0, 9)) : Value(); }
Value an_offset(FuzzedDataProvider& in, const Drawn&) { return in.ConsumeBool() ? number(in.ConsumeIntegralInRange(0, 70)) : Value(); }
Value a_flag(FuzzedDataProvider& in, const Drawn&) { return in.ConsumeBool() ? yes() : Value(); }
Value rarely(FuzzedDataProvider& in, const Drawn&) { return one_in(in, 8) ? yes() : Value(); }

const char* const kForms[] = {"rgb565", "rgb555", "grey16", nullptr};
const char* const kPlanar[] = {"row", "tile", "picture", nullptr};
const char* const kPaletteFormats[] = {"rgb", "bgr", "rgbx", "bgrx", "rgba", "bgra", "rgb565", "rgb555", "vga", nullptr};
const char* const kMatrices[] = {"bt601", "bt709", "bt2020", nullptr};
const char* const kRanges[] = {"limited", "full", nullptr};
const char* const kSitings[] = {"center", "left", "topleft", nullptr};

Value pick(FuzzedDataProvider& in, const char* const* words) {
    long n = 0;
    while (words[n]) n++;
    return text(words[in.ConsumeIntegralInRange<long>(0, n - 1)]);
}
Value a_form(FuzzedDataProvider& in, const Drawn& d) { return d.model.bpp == 16 && in.ConsumeBool() ? pick(in, kForms) : Value(); }
Value a_planar(FuzzedDataProvider& in, const Drawn& d) {
    if (!d.model.planes) return Value();
    if (one_in(in, 8)) return pick(in, kPlanar);
    return text(d.tile_keys ? (in.ConsumeBool() ? "tile" : "row") : (in.ConsumeBool() ? "picture" : "row"));
}
Value a_palette_format(FuzzedDataProvider& in, const Drawn& d) {
    return d.model.bpp <= 8 && in.ConsumeBool() ? pick(in, kPaletteFormats) : Value();
}
// A table of about 2^bpp entries of bytes from a seed, now and then fewer
// (indices past it), or bytes that make no whole entry.
Value a_palette(FuzzedDataProvider& in, const Drawn& d) {
    if (d.model.bpp > 8 || !one_in(in, 3)) return Value();
    const long full = 1L << std::min<long>(d.model.bpp, 8);
    long entries = one_in(in, 8) ? in.ConsumeIntegralInRange<long>(1, 256) : full;
    const long size = rawmodel::entry_bytes(d.model.palette_format) * entries - (one_in(in, 32) ? 1 : 0);
    uint32_t seed = in.ConsumeIntegral<uint32_t>();
    std::string bytes(static_cast<size_t>(size), '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
    return text(bytes);
}
Value a_palette_count(FuzzedDataProvider& in, const Drawn& d) {
    if (!d.palette_given || !one_in(in, 3)) return Value();
    return number(one_in(in, 4) ? in.ConsumeIntegralInRange(1, 256) : static_cast<double>(d.palette_entries));
}
Value a_palette_offset(FuzzedDataProvider& in, const Drawn& d) {
    return d.palette_given && one_in(in, 4) ? number(in.ConsumeIntegralInRange(0, 100)) : Value();
}
Value a_camera_word(FuzzedDataProvider& in, const char* const* words) { return one_in(in, 64) ? pick(in, words) : Value(); }
Value a_matrix(FuzzedDataProvider& in, const Drawn&) { return a_camera_word(in, kMatrices); }
Value a_range(FuzzedDataProvider& in, const Drawn&) { return a_camera_word(in, kRanges); }
Value a_siting(FuzzedDataProvider& in, const Drawn&) { return a_camera_word(in, kSitings); }
Value some_bits(FuzzedDataProvider& in, const Drawn&) { return one_in(in, 64) ? number(in.ConsumeIntegralInRange(10, 14)) : Value(); }
Value rare_camera_flag(FuzzedDataProvider& in, const Drawn&) { return one_in(in, 64) ? yes() : Value(); }

// Where fields apply, as docs/raw2png.md's options say.
bool packed_or_planes(const Drawn& d) { return d.model.bpp < 8 || d.model.planes; }
bool colour(const Drawn& d) { return d.model.bpp >= 16 && !rawmodel::grey16(d.model); }
bool alpha_depth(const Drawn& d) { return d.model.bpp == 32 || (d.model.bpp == 16 && d.model.form == rawmodel::kRgb555); }
bool sixteen(const Drawn& d) { return d.model.bpp == 16; }
bool words_of_16(const Drawn& d) {
    const std::string& f = d.model.palette_format;
    return d.model.bpp == 16 || (d.palette_given && (f == "rgb565" || f == "rgb555"));
}
bool palette_depth(const Drawn& d) { return d.model.bpp <= 8; }
bool with_palette(const Drawn& d) { return d.palette_given; }
bool with_planes(const Drawn& d) { return d.model.planes > 0; }
bool no_camera_format(const Drawn&) { return false; }
bool tiles_or_runs(const Drawn& d) { return d.tile_given || d.count > 1; }

long whole(const Value& v) { return static_cast<long>(v.number); }

const Field kFields[] = {
    {"planes", Field::kWhole, 1, 8, nullptr, some_planes,
     [](const Value& v, Drawn& d) { d.model.planes = d.model.bpp = whole(v); }, nullptr},
    {"bpp", Field::kDepth, 1, 32, nullptr, a_depth,
     [](const Value& v, Drawn& d) {
         d.bpp_given = true;
         if (d.model.planes && whole(v) != d.model.planes) refuse(d, "--bpp is not --planes' depth");
         d.model.bpp = whole(v);
     }, nullptr},
    {"tile_width", Field::kWhole, 1, kIntMax, nullptr, a_tile_width,
     [](const Value& v, Drawn& d) { d.model.tile_w = whole(v); }, nullptr},
    {"tile_height", Field::kWhole, 1, kIntMax, nullptr, a_tile_height,
     [](const Value& v, Drawn& d) { d.model.tile_h = whole(v); }, nullptr},
    {"width", Field::kWhole, 1, kIntMax, nullptr, a_width, [](const Value& v, Drawn& d) { d.model.width = whole(v); }, nullptr},
    {"height", Field::kWhole, 1, kIntMax, nullptr, a_height,
     [](const Value& v, Drawn& d) {
         d.model.height = whole(v);
         d.height_given = true;
     }, nullptr},
    {"columns", Field::kFlag, 0, 0, nullptr, rarely, [](const Value&, Drawn& d) { d.model.columns = true; }, nullptr},
    {"stride", Field::kWhole, 1, kIntMax, nullptr, a_stride, [](const Value& v, Drawn& d) { d.model.stride = whole(v); }, nullptr},
    {"gap", Field::kWhole, 0, kIntMax, nullptr, a_gap, [](const Value& v, Drawn& d) { d.model.gap = whole(v); }, tiles_or_runs},
    {"offset", Field::kWhole, 0, kExactMax, nullptr, an_offset, [](const Value& v, Drawn& d) { d.model.offset = whole(v); }, nullptr},
    {"flipx", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.flipx = true; }, nullptr},
    {"flipy", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.flipy = true; }, nullptr},
    {"form", Field::kWord, 0, 0, kForms, a_form,
     [](const Value& v, Drawn& d) { d.model.form = v.text == "rgb555" ? rawmodel::kRgb555 : v.text == "grey16" ? rawmodel::kGrey16 : rawmodel::kRgb565; },
     sixteen},
    {"msb_first", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.msb_first = true; }, packed_or_planes},
    {"bgr", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.bgr = true; }, colour},
    {"alpha", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.alpha = true; }, alpha_depth},
    {"invert", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.invert = true; }, nullptr},
    {"palette_format", Field::kWord, 0, 0, kPaletteFormats, a_palette_format,
     [](const Value& v, Drawn& d) { d.model.palette_format = v.text; }, with_palette},
    {"big_endian", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.model.big_endian = true; }, words_of_16},
    {"palette", Field::kBytes, 0, 0, nullptr, a_palette,
     [](const Value& v, Drawn& d) {
         d.palette_given = true;
         const long size = rawmodel::entry_bytes(d.model.palette_format), n = static_cast<long>(v.text.size());
         if (n == 0 || n % size || n / size > 256) return refuse(d, "--palette is no whole table");
         d.palette_entries = n / size;
         d.model.palette = rawmodel::palette_colours(reinterpret_cast<const unsigned char*>(v.text.data()), d.palette_entries,
                                                      d.model.palette_format, d.model.big_endian);
         for (long i = 0; i < d.palette_entries; i++)
             if (d.model.palette[static_cast<size_t>(4 * i + 3)] != 255) d.palette_alpha = true;
     },
     palette_depth},
    {"palette_offset", Field::kWhole, 0, kExactMax, nullptr, a_palette_offset, [](const Value&, Drawn&) {}, with_palette},
    {"palette_count", Field::kWhole, 1, 256, nullptr, a_palette_count,
     [](const Value& v, Drawn& d) { d.palette_count = whole(v); }, with_palette},
    {"rgb", Field::kFlag, 0, 0, nullptr, a_flag, [](const Value&, Drawn& d) { d.rgb = true; }, nullptr},
    {"planar", Field::kWord, 0, 0, kPlanar, a_planar,
     [](const Value& v, Drawn& d) {
         d.model.planar = v.text == "row" ? rawmodel::kPlaneRows : v.text == "tile" ? rawmodel::kPlaneTiles : rawmodel::kPlanePicture;
     },
     with_planes},
    // Fields of the camera formats, which no layout drawn here has.
    {"matrix", Field::kWord, 0, 0, kMatrices, a_matrix, [](const Value&, Drawn&) {}, no_camera_format},
    {"range", Field::kWord, 0, 0, kRanges, a_range, [](const Value&, Drawn&) {}, no_camera_format},
    {"chroma_loc", Field::kWord, 0, 0, kSitings, a_siting, [](const Value&, Drawn&) {}, no_camera_format},
    {"luma", Field::kFlag, 0, 0, nullptr, rare_camera_flag, [](const Value&, Drawn&) {}, no_camera_format},
    {"bits", Field::kWhole, 10, 14, nullptr, some_bits, [](const Value&, Drawn&) {}, no_camera_format},
    {"raw_mosaic", Field::kFlag, 0, 0, nullptr, rare_camera_flag, [](const Value&, Drawn&) {}, no_camera_format},
};
const size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// Whether v is a value of the field's kind and range, as the engine reads it.
bool acceptable(const Field& f, const Value& v) {
    switch (f.kind) {
    case Field::kWhole: return v.numeric && v.number >= f.low && v.number <= f.high && v.number == floor(v.number);
    case Field::kDepth: {
        const double n = v.number;
        return v.numeric && (n == 1 || n == 2 || n == 4 || n == 8 || n == 16 || n == 24 || n == 32);
    }
    case Field::kFlag: return true;
    case Field::kWord:
        if (v.kind != Value::kString) return false;
        for (const char* const* w = f.words; *w; w++)
            if (v.text == *w) return true;
        return false;
    case Field::kBytes: return v.kind == Value::kString;
    }
    return false;
}

// A value for a field: mostly a usual one (whole numbers now and then as
// text); else one at or past an end of its range, a fraction, NaN, text
// that is no number, a word of no choice, a table or false.
Value draw_value(FuzzedDataProvider& in, const Field& f, const Drawn& d) {
    const int kind = in.ConsumeIntegralInRange(0, 63);
    if (kind < 56) {
        Value v = f.usual(in, d);
        if (kind == 0 && v.kind == Value::kNumber) {
            v.kind = Value::kString;
            v.text = std::to_string(static_cast<long long>(v.number));
        }
        return v;
    }
    switch (kind) {
    case 56: return number(f.low - 1);
    case 57: return number(f.kind == Field::kWhole ? f.high + (in.ConsumeBool() ? 1 : 0.5) : 3);
    case 58: return number(in.ConsumeIntegralInRange(1, 8) + 0.5);
    case 59: return number(in.ConsumeBool() ? NAN : -INFINITY);
    case 60: return text("wide");
    case 61: {
        Value v;
        v.kind = Value::kTable;
        return v;
    }
    case 62: {
        Value v;
        v.kind = Value::kBoolean;  // false: absent to a flag, a wrong value to the rest
        return v;
    }
    default: return number(0);  // true to a flag
    }
}

// The rules of docs/raw2png.md that join fields. height_needed: the
// engine's reading, which needs a height; the table's check does not.
std::string joined_refusal(const Drawn& d, bool height_needed) {
    const rawmodel::Layout& l = d.model;
    if (!d.invalid.empty()) return d.invalid;
    if (!l.width) return "no width";
    if (!d.bpp_given && !l.planes) return "no depth";
    if (!d.height_given && (height_needed || l.columns)) return "no height";
    if (d.tile_keys == 1) return "a tile needs both sizes";
    if (d.palette_count && d.palette_count != d.palette_entries) return "--palette-count is not the table's";
    if (d.palette_given && l.invert) return "--invert with --palette";
    if (rawmodel::grey16(l) && d.rgb) return "--rgb with --grey16";
    if (l.planes && l.planar == rawmodel::kNoPlanes) return "--planes without --planar";
    if (l.planar == rawmodel::kPlaneTiles && !l.tile_w) return "--planar tile without --tile";
    if (l.planar == rawmodel::kPlanePicture && l.tile_w) return "--planar picture with --tile";
    if (l.columns && (l.tile_w || l.planes)) return "--columns with --tile or --planes";
    if (l.stride && l.tile_w) return "--stride with --tile";
    if (l.tile_w && (l.width % l.tile_w || (d.height_given && l.height % l.tile_h))) return "a size no multiple of the tile's";
    if (l.stride && l.stride < least_stride(l)) return "--stride shorter than a row";
    return "";
}

// Draws every field into d (for a call that reads it for count pictures),
// and the values given into values (by row).
void draw_layout(FuzzedDataProvider& in, Drawn& d, std::vector<Value>& values) {
    for (const Field& f : kFields) {
        const Value v = draw_value(in, f, d);
        values.push_back(v);
        if (f.kind == Field::kFlag ? !v.given() : v.kind == Value::kAbsent) continue;
        if (!strncmp(f.key, "tile_", 5)) {
            d.tile_keys++;
            d.tile_given = true;
        }
        if (!acceptable(f, v)) {
            refuse(d, std::string(f.key) + " is out of its kind or range");
            continue;
        }
        f.set(v, d);
    }
    // Where a field applies depends on the others, so it is judged once all are read.
    for (size_t i = 0; i < kFieldCount; i++) {
        const Field& f = kFields[i];
        const bool given = f.kind == Field::kFlag ? values[i].given() : values[i].kind != Value::kAbsent;
        if (given && f.applies && !f.applies(d)) refuse(d, std::string(f.key) + " does not apply");
    }
    if (d.tile_keys == 1) d.model.tile_w = d.model.tile_h = 0;
    if (d.palette_count) d.model.palette_count = d.palette_count;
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

// The layout as the fields given.
std::string describe(const std::vector<Value>& values) {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        const Value& v = values[i];
        if (v.kind == Value::kAbsent) continue;
        char number[40];
        snprintf(number, sizeof number, "%.17g", v.number);
        out += std::string(" ") + kFields[i].key + " = " +
               (v.kind == Value::kNumber    ? number
                : v.kind == Value::kString  ? (kFields[i].kind == Field::kBytes ? std::to_string(v.text.size()) + " bytes" : "\"" + v.text + "\"")
                : v.kind == Value::kBoolean ? (v.boolean ? "true" : "false")
                                            : "{}") +
               ",";
    }
    return out + " }";
}

tesmo::PluginSession* session;
std::string source_path;
std::string layout_text;  // the layout of the input being run, for the messages

[[noreturn]] void differs(const std::string& what) {
    fprintf(stderr, "the engine differs from the layouts' model on %s: %s\n", layout_text.c_str(), what.c_str());
    abort();
}

// The table's refusal of the layout read for count pictures, or "".
std::string table_refusal(lua_State* L, const std::function<void(lua_State*)>& push, long count) {
    lua_getglobal(L, "tesmo");
    lua_getfield(L, -1, "rawcheck");
    lua_remove(L, -2);
    push(L);
    lua_pushnumber(L, static_cast<double>(count));
    if (lua_pcall(L, 2, 1, 0) != 0) differs("rawcheck raised " + error_text(L, -1));
    const std::string why = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return why;
}

// The messages the engine may refuse the layout with; none where it must take it.
std::vector<std::string> expected_refusals(lua_State* L, const Drawn& d, const std::vector<Value>& values) {
    const std::string by_table = table_refusal(L, [&](lua_State* S) { push_layout(S, values); }, d.count);
    const std::string by_rules = joined_refusal(d, false);
    if (by_table.empty() && !by_rules.empty()) differs("the table takes it, the rules refuse it: " + by_rules);
    if (!by_table.empty() && by_rules.empty()) differs("the table refuses it (\"" + by_table + "\"), the rules take it");
    std::vector<std::string> refusals;
    if (!by_table.empty()) refusals.push_back(by_table);
    // The engine needs a height, the table's check does not; a field read before it may be refused first.
    if (!d.height_given && !joined_refusal(d, true).empty()) refusals.push_back("--height is missing");
    return refusals;
}

void check_refused(const std::vector<std::string>& refusals, const std::string& got, const char* call) {
    for (const std::string& r : refusals)
        if (got == r) return;
    differs(std::string(call) + " refused with \"" + got + "\", expected \"" + refusals[0] + "\"");
}

bool has_alpha(const Drawn& d) {
    const rawmodel::Layout& l = d.model;
    return d.palette_given ? d.palette_alpha : l.alpha && (l.bpp == 32 || (l.bpp == 16 && l.form == rawmodel::kRgb555));
}

void expect_pixel(long k, long x, long y, const rawmodel::Pixel& want, const rawmodel::Pixel& got) {
    if (want.r == got.r && want.g == got.g && want.b == got.b && want.a == got.a) return;
    char text[160];
    snprintf(text, sizeof text, "picture %ld pixel (%ld, %ld) is %d %d %d %d, expected %d %d %d %d", k, x, y, got.r, got.g,
             got.b, got.a, want.r, want.g, want.b, want.a);
    differs(text);
}

// The refusal of the first pixel of picture k (top row first, left to right)
// whose index is past the table, or "" when every index is in it.
std::string index_refusal(const rawmodel::Bytes& bytes, const Drawn& d, const rawmodel::Layout& l, long k) {
    if (!d.palette_given) return "";
    for (long y = 0; y < l.height; y++)
        for (long x = 0; x < l.width; x++) {
            const int index = rawmodel::value_of(bytes, l, k, x, y);
            if (index < d.palette_entries) continue;
            return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") has index " + std::to_string(index) +
                   ", past the palette's " + std::to_string(d.palette_entries) + (d.palette_entries == 1 ? " entry" : " entries");
        }
    return "";
}

// tesmo.rawdecode on the bytes as they are (its picture starts at the first).
void run_decode(lua_State* L, const Drawn& d, const std::vector<Value>& values, const rawmodel::Bytes& bytes,
                std::vector<std::string> refusals) {
    rawmodel::Layout l = d.model;
    l.offset = 0;
    if (refusals.empty() && static_cast<double>(l.width) * static_cast<double>(l.height) * 4 > kIntMax)
        refusals.push_back("a picture of that size does not fit in an image");
    if (refusals.empty()) {
        const std::string past = index_refusal(bytes, d, l, 0);
        if (!past.empty()) refusals.push_back(past);
    }
    lua_getglobal(L, "tesmo");
    lua_getfield(L, -1, "rawdecode");
    lua_remove(L, -2);
    push_layout(L, values);
    lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const int status = lua_pcall(L, 2, 1, 0);
    if (!refusals.empty()) {
        if (status == 0) differs("rawdecode took it, expected \"" + refusals[0] + "\"");
        check_refused(refusals, error_text(L, -1), "rawdecode");
        lua_pop(L, 1);
        return;
    }
    if (status != 0) differs("rawdecode failed: " + error_text(L, -1));
    imImage* image = imlua_checkimage(L, -1);
    if (!image || image->width != l.width || image->height != l.height) differs("rawdecode gave no image of its size");
    const bool grey16 = rawmodel::grey16(l), alpha = has_alpha(d);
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
            expect_pixel(0, x, y, rawmodel::read_pixel(bytes, l, 0, x, y), got);
        }
    lua_pop(L, 1);
}

// How a conversion runs: its source, pictures, workers, bands and deflate level.
struct Conversion {
    bool stream;
    int count, band_rows;
    double threads;
    const char* level;
};

int draw_count(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(-1, 0) : in.ConsumeIntegralInRange(1, 3);
}

Conversion draw_conversion(FuzzedDataProvider& in, const rawmodel::Layout& l, int count) {
    Conversion c;
    c.stream = in.ConsumeBool();
    c.count = count;
    // Worker counts past any machine's, or no number, are the default.
    const double odd_threads[] = {1e10, -1e10, NAN, 100};
    c.threads = in.ConsumeIntegralInRange(0, 15) == 0 ? in.PickValueInArray(odd_threads) : in.ConsumeIntegralInRange(0, 6);
    const long rows = std::max<long>(1, std::min<long>(l.height + 2, 1000));
    c.band_rows = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, static_cast<int>(rows));
    // The pixels do not depend on the level: mostly the fastest.
    const char* const levels[] = {"fast", "fast", "fast", "fast", "fast", "fast", nullptr, "best"};
    c.level = in.PickValueInArray(levels);
    return c;
}

// tesmo.rawconvert from the file of the bytes, or read from it as a stream.
void run_convert(lua_State* L, const Drawn& d, const std::vector<Value>& values, const rawmodel::Bytes& bytes,
                 const Conversion& c, std::vector<std::string> refusals) {
    const rawmodel::Layout& l = d.model;
    const int count = c.count;
    if (refusals.empty() && count < 1) refusals.push_back("pictures.count must be a whole number from 1");
    // A picture whose index is past the table fails the run, with the first such pixel's message.
    std::string past;
    for (int k = 0; refusals.empty() && past.empty() && k < count; k++) past = index_refusal(bytes, d, l, k);
    if (!past.empty()) refusals.push_back("a failure table (decode: " + past + ")");

    const Converted out = rawconvert(L, [&](lua_State* S) { push_layout(S, values); }, source_path, c.stream, count,
                                     c.threads, c.band_rows, c.level);
    if (!refusals.empty()) {
        if (out.ok) differs("rawconvert took it, expected \"" + refusals[0] + "\"");
        check_refused(refusals, out.error, "rawconvert");
        if (past.empty() && out.opened != 0) differs("rawconvert opened an output for a layout it refused");
        return;
    }
    if (!out.ok) differs("rawconvert failed: " + out.error);
    for (int k = 0; k < count; k++) {
        if (out.pngs[k].empty()) differs("rawconvert left picture " + std::to_string(k) + " unfinished");
        DecodedPng decoded;
        std::string why;
        if (!read_png(out.pngs[k], decoded, why)) differs("picture " + std::to_string(k) + " is no PNG: " + why);
        if (decoded.width != static_cast<uint32_t>(l.width) || decoded.height != static_cast<uint32_t>(l.height))
            differs("picture " + std::to_string(k) + " has another size");
        if (d.rgb && decoded.colour_type != 2 && decoded.colour_type != 6) differs("an rgb layout gave no RGB or RGBA PNG");
        if (d.palette_given && !d.rgb && decoded.colour_type != 3) differs("a layout with a palette gave no palette PNG");
        const bool grey16 = rawmodel::grey16(l);
        if (grey16 != (decoded.bit_depth == 16)) differs("16-bit grey and 16-bit PNG samples do not go together");
        for (long y = 0; y < l.height; y++)
            for (long x = 0; x < l.width; x++) {
                auto s = [&](int ch) { return static_cast<int>(decoded.sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), ch)); };
                const rawmodel::Pixel got = {s(0), s(1), s(2), grey16 ? 65535 : s(3)};
                expect_pixel(k, x, y, rawmodel::read_pixel(bytes, l, k, x, y), got);
            }
    }
}

// The bytes: the input's, repeated to some length about what the pictures need.
rawmodel::Bytes source_bytes(FuzzedDataProvider& in, const Drawn& d, bool refused) {
    const rawmodel::Layout& l = d.model;
    const int length = in.ConsumeIntegralInRange(0, 3);
    const int shorter = in.ConsumeIntegralInRange(0, 9);
    rawmodel::Bytes given = in.ConsumeRemainingBytes<uint8_t>();
    if (length == 0 || given.empty() || refused) return given;
    const long want = std::max<long>(0, l.offset + 3 * rawmodel::picture_span(l) - (length == 1 ? shorter : 0));
    rawmodel::Bytes bytes(static_cast<size_t>(std::min<long>(want, 1 << 22)));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = given[i % given.size()];
    return bytes;
}

void write_source(const rawmodel::Bytes& bytes) {
    FILE* f = fopen(source_path.c_str(), "wb");
    if (!f || (bytes.size() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) || fclose(f) != 0) abort();
}

// ---------------------------------------------------------------------------
// Camera layouts

const char* const kYuvFormats[] = {"nv12", "nv21", "yuv420p", "yuv422p", "yuv444p", "yuyv422",
                                   "uyvy422", "yvyu422", "p010le", "yuv420p10le"};
const char* const kMosaics[] = {"rggb", "bggr", "grbg", "gbrg"};
const char* const kMosaicSamples[] = {"8", "16le", "16be"};

// A camera layout the rules take: its model layout, and the fields as a script gives them.
struct CameraDrawn {
    cameramodel::Layout model;
    bool pix_fmt_given = true;
    std::string text;  // for the messages
};

// The least bytes from one stored row to the next, chroma rows included.
long camera_least_stride(const cameramodel::Layout& l) {
    cameramodel::Yuv y;
    if (!cameramodel::yuv_of(l.name, y)) return cameramodel::row_bytes(l, cameramodel::samples_of(l));
    const long cw = (l.width + y.sx - 1) / y.sx;
    if (y.kind == cameramodel::Yuv::kPacked) return cw * 4;
    const long luma = l.width * y.bytes_each;
    return std::max(luma, (y.kind == cameramodel::Yuv::kSemi ? 2 * cw : y.sx * cw) * y.bytes_each);
}

CameraDrawn draw_camera(FuzzedDataProvider& in) {
    CameraDrawn c;
    cameramodel::Layout& l = c.model;
    const int family = in.ConsumeIntegralInRange(0, 2);
    const bool bayer = family == 1;
    if (family == 0) {
        l.name = in.PickValueInArray(kYuvFormats);
    } else if (bayer) {
        l.name = std::string("bayer_") + in.PickValueInArray(kMosaics);
        l.packed = in.PickValueInArray({0, 0, 10, 12});
        l.name += l.packed ? "8" : in.PickValueInArray(kMosaicSamples);
    } else {
        l.name = "gray";
        l.packed = in.ConsumeBool() ? 10 : 12;
        c.pix_fmt_given = in.ConsumeBool();
    }
    l.width = in.ConsumeIntegralInRange(bayer ? 2 : 1, one_in(in, 8) ? 64 : 24);
    l.height = in.ConsumeIntegralInRange(bayer ? 2 : 1, one_in(in, 8) ? 32 : 12);
    if (one_in(in, 3)) l.stride = camera_least_stride(l) + in.ConsumeIntegralInRange(0, 9);
    l.flipx = in.ConsumeBool();
    l.flipy = in.ConsumeBool();
    cameramodel::Yuv yuv;
    if (cameramodel::yuv_of(l.name, yuv)) {
        l.matrix = in.PickValueInArray({"bt601", "bt709", "bt2020"});
        l.range = in.PickValueInArray({"limited", "full"});
        if (yuv.sx > 1) l.chroma_loc = in.PickValueInArray({"center", "left", "topleft"});
        l.luma = one_in(in, 4);
    } else if (bayer) {
        l.raw_mosaic = one_in(in, 4);
        const bool words = !l.packed && l.name.size() > 11;
        if (words && one_in(in, 3)) l.bits = in.PickValueInArray({10, 12, 14});
    }
    return c;
}

void push_camera_layout(lua_State* L, const CameraDrawn& c) {
    const cameramodel::Layout& l = c.model;
    lua_newtable(L);
    auto number_field = [&](const char* key, double v) {
        lua_pushnumber(L, v);
        lua_setfield(L, -2, key);
    };
    auto text_field = [&](const char* key, const std::string& v) {
        lua_pushstring(L, v.c_str());
        lua_setfield(L, -2, key);
    };
    auto flag = [&](const char* key, bool v) {
        if (!v) return;
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, key);
    };
    number_field("width", static_cast<double>(l.width));
    number_field("height", static_cast<double>(l.height));
    if (c.pix_fmt_given) text_field("pix_fmt", l.name);
    if (l.stride) number_field("stride", static_cast<double>(l.stride));
    flag("flipx", l.flipx);
    flag("flipy", l.flipy);
    cameramodel::Yuv yuv;
    if (cameramodel::yuv_of(l.name, yuv)) {
        text_field("matrix", l.matrix);
        text_field("range", l.range);
        if (yuv.sx > 1) text_field("chroma_loc", l.chroma_loc);
    }
    flag("luma", l.luma);
    flag("raw_mosaic", l.raw_mosaic);
    if (l.bits) number_field("bits", l.bits);
    flag("packed10", l.packed == 10);
    flag("packed12", l.packed == 12);
}

std::string describe_camera(const CameraDrawn& c) {
    const cameramodel::Layout& l = c.model;
    char text[400];
    snprintf(text, sizeof text, "{ pix_fmt = %s, width = %ld, height = %ld, stride = %ld,%s%s matrix = %s, range = %s, chroma_loc = %s,%s%s bits = %d, packed = %d }",
             c.pix_fmt_given ? l.name.c_str() : "(none)", l.width, l.height, l.stride, l.flipx ? " flipx," : "", l.flipy ? " flipy," : "",
             l.matrix.c_str(), l.range.c_str(), l.chroma_loc.c_str(), l.luma ? " luma," : "", l.raw_mosaic ? " raw_mosaic," : "", l.bits, l.packed);
    return text;
}

// Every sample of a camera picture against the model's; got(x, y, channel)
// reads the picture's.
template <class Got>
void expect_camera_samples(const cameramodel::Model& m, bool wide, const Got& got) {
    const int allowed = cameramodel::tolerance(m);
    for (long y = 0; y < m.l.height; y++)
        for (long x = 0; x < m.l.width; x++)
            for (int ch = 0; ch < 3; ch++) {
                const int want = cameramodel::expected_sample(m, x, y, wide ? 0 : ch, wide);
                const int sample = got(x, y, ch);
                if (abs(sample - want) <= allowed) continue;
                differs("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(ch) + " is " +
                        std::to_string(sample) + ", the model's " + std::to_string(want));
            }
}

// A camera picture decoded (its image) or converted (its PNG, read back) from the input's bytes, enough of
// them for the whole picture, against the model.
void run_camera(lua_State* L, FuzzedDataProvider& in) {
    const CameraDrawn c = draw_camera(in);
    layout_text = describe_camera(c);
    const cameramodel::Layout& l = c.model;
    // A conversion costs a few decodes: one in four.
    const bool convert = in.ConsumeIntegralInRange(0, 3) == 0;
    Conversion conversion;
    conversion.stream = in.ConsumeBool();
    conversion.count = 1;
    conversion.threads = in.ConsumeIntegralInRange(1, 4);
    conversion.band_rows = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, static_cast<int>(l.height) + 1);
    conversion.level = "fast";
    const rawmodel::Bytes given = in.ConsumeRemainingBytes<uint8_t>();
    // Every plane's rows, at most three times the luma's, and some to spare.
    const long pitch = l.stride ? l.stride : camera_least_stride(l);
    rawmodel::Bytes bytes(static_cast<size_t>(3 * pitch * l.height + 16));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = given.empty() ? static_cast<uint8_t>(i * 37) : given[i % given.size()];
    const auto push = [&](lua_State* S) { push_camera_layout(S, c); };
    const std::string why = table_refusal(L, push, 1);
    if (!why.empty()) differs("the table refuses a camera layout its rules take: \"" + why + "\"");
    const cameramodel::Model m(l, bytes);
    const bool wide = cameramodel::wide_grey(m);
    if (!convert) {
        lua_getglobal(L, "tesmo");
        lua_getfield(L, -1, "rawdecode");
        lua_remove(L, -2);
        push(L);
        lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (lua_pcall(L, 2, 1, 0) != 0) differs("rawdecode failed: " + error_text(L, -1));
        imImage* image = imlua_checkimage(L, -1);
        if (!image || image->width != l.width || image->height != l.height || (image->data_type == IM_USHORT) != wide)
            differs("rawdecode gave no image of its size and samples");
        // im images keep their bottom row first; 16-bit grey in one plane.
        expect_camera_samples(m, wide, [&](long x, long y, int ch) -> int {
            const size_t at = static_cast<size_t>((l.height - 1 - y) * l.width + x);
            if (wide) return static_cast<const uint16_t*>(image->data[0])[at];
            return static_cast<const unsigned char*>(image->data[ch])[at];
        });
        lua_pop(L, 1);
        return;
    }
    write_source(bytes);
    const Converted out = rawconvert(L, push, source_path, conversion.stream, 1, conversion.threads, conversion.band_rows,
                                     conversion.level);
    if (!out.ok) differs("rawconvert failed: " + out.error);
    DecodedPng decoded;
    std::string reason;
    if (!read_png(out.pngs[0], decoded, reason)) differs("the picture is no PNG: " + reason);
    if (decoded.width != static_cast<uint32_t>(l.width) || decoded.height != static_cast<uint32_t>(l.height))
        differs("the picture has another size");
    if (wide != (decoded.bit_depth == 16)) differs("16-bit grey and 16-bit PNG samples do not go together");
    expect_camera_samples(m, wide, [&](long x, long y, int ch) {
        return decoded.sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), ch);
    });
}

// A layout drawn from kFields, decoded or converted and checked against the
// layouts' model; -1 for one too large to check quickly.
int run_layout(lua_State* L, const uint8_t* data, size_t size, FuzzedDataProvider& in) {
    // A conversion costs a few decodes, and shares their unpacking: one input
    // in six, drawn from the whole input so that the corpus keeps that share.
    const bool convert = one_in_n_inputs(data, size, 6, 1);
    const int count = convert ? draw_count(in) : 1;
    Drawn d;
    // A single picture is read as one of a run, which lets a gap through.
    d.count = convert ? std::max(count, 1) : 2;
    // One input in 32 may be large.
    d.roomy = one_in_n_inputs(data, size, 32);
    std::vector<Value> values;
    draw_layout(in, d, values);
    layout_text = describe(values);
    const std::vector<std::string> refusals = expected_refusals(L, d, values);
    const rawmodel::Layout& l = d.model;
    // Accepted layouts too large to check quickly are left out.
    int result = 0;
    if (refusals.empty() && (static_cast<double>(l.width) * l.height > (1 << 15) ||
                             static_cast<double>(rawmodel::picture_span(l)) > (1 << 20))) {
        result = -1;
    } else {
        const Conversion c = draw_conversion(in, l, count);
        const rawmodel::Bytes bytes = source_bytes(in, d, !refusals.empty());
        if (convert) {
            write_source(bytes);
            run_convert(L, d, values, bytes, c, refusals);
        } else {
            run_decode(L, d, values, bytes, refusals);
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    session = start_tool_session();
    source_path = scratch_file("tesmo-engine-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    lua_State* L = session->state();
    // One input in eight, drawn from the whole input, is a camera layout's.
    const int result = one_in_n_inputs(data, size, 8, 2) ? (run_camera(L, in), 0) : run_layout(L, data, size, in);
    // Two cycles free everything the input made (a host object outlives its
    // script table by one), so that the leak check sees every allocation freed.
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return result;
}
