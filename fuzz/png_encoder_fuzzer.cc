// SPDX-License-Identifier: MIT
// libFuzzer target: the host's PNG encoder through the two ways tools reach
// it, an image's EncodePNG (imImageEncodePNG) and raw2png's engine
// (tesmo.rawconvert), on random images of few or many colours, grey levels
// and alphas, aimed at every form (grey at 1, 2, 4, 8 and 16 bits, palette,
// grey and alpha, RGB, RGBA), cut into random bands. Each PNG is read back by
// libpng and must hold the image's pixels, in the form the encoder's rule
// gives them (modelled below from what it promises: the smallest exact
// form); the engine must write the same bytes for the same pictures on one
// worker and on many. A difference aborts.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "input_draw.h"
#include "luaqin.h"
#include "png_reader.h"
#include "tool_session.h"
#include "scratch_file.h"

namespace {

// An image as its pixels: red, green, blue, alpha (0-255; 0-65535 at 16 bits).
struct Picture {
    int width = 0, height = 0;
    bool colour_space = false;  // RGB planes; else one grey plane
    bool alpha = false;         // an alpha plane
    bool grey16 = false;
    std::vector<uint32_t> rgba;  // a word a pixel: red in the low byte, alpha in the high
    std::vector<uint16_t> grey;  // the 16-bit samples
};

uint32_t word(unsigned r, unsigned g, unsigned b, unsigned a) { return r | g << 8 | b << 16 | static_cast<uint32_t>(a) << 24; }

// The colours a picture draws from, aimed at one form or another: grey
// levels on a grid of 1, 2 or 4 bits or anywhere, colours, transparent or
// not, few or more than a palette holds.
std::vector<uint32_t> colours_of(FuzzedDataProvider& in, bool colour, bool alpha) {
    const int kinds = in.ConsumeIntegralInRange(0, 5);
    const int count = kinds == 5 ? in.ConsumeIntegralInRange(250, 400) : in.ConsumeIntegralInRange(1, kinds == 4 ? 40 : 20);
    const int grid_bits = in.PickValueInArray({1, 2, 4, 8});
    const int step = 255 / ((1 << grid_bits) - 1);
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();
    const int alphas = in.ConsumeIntegralInRange(0, 2);  // opaque, two levels, any
    std::vector<uint32_t> colours;
    for (int i = 0; i < count; i++) {
        const uint32_t h = (seed + static_cast<uint32_t>(i)) * 2654435761u;
        const unsigned grey = grid_bits < 8 ? (h >> 8) % ((1u << grid_bits)) * step : (h >> 8) & 255;
        const unsigned a = !alpha || alphas == 0 ? 255 : alphas == 1 ? ((h >> 20) & 1) * 255 : (h >> 24) & 255;
        if (colour && kinds != 0) colours.push_back(word(h & 255, (h >> 8) & 255, (h >> 16) & 255, a));
        else colours.push_back(word(grey, grey, grey, a));
    }
    return colours;
}

Picture draw_picture(FuzzedDataProvider& in, bool large) {
    Picture p;
    p.width = large ? in.ConsumeIntegralInRange(128, 160) : in.ConsumeIntegralInRange(1, 40);
    p.height = large ? in.ConsumeIntegralInRange(64, 80) : in.ConsumeIntegralInRange(1, 16);
    const int kind = in.ConsumeIntegralInRange(0, 7);
    p.grey16 = kind == 0;
    p.colour_space = kind >= 4;
    p.alpha = !p.grey16 && in.ConsumeBool();
    const std::vector<uint32_t> colours = colours_of(in, p.colour_space, p.alpha);
    const size_t pixels = static_cast<size_t>(p.width) * p.height;
    // Pixels pick colours by the input's bytes, repeated; runs now and then.
    const std::vector<uint8_t> picks = in.ConsumeRemainingBytes<uint8_t>();
    p.rgba.resize(pixels);
    p.grey.resize(p.grey16 ? pixels : 0);
    for (size_t i = 0; i < pixels; i++) {
        const size_t pick = picks.empty() ? i : picks[i % picks.size()] + (picks[(i / 7) % picks.size()] << 8);
        p.rgba[i] = colours[pick % colours.size()];
        if (p.grey16) p.grey[i] = static_cast<uint16_t>(pick * 40503u);
    }
    return p;
}

// The form the encoder promises: 16-bit grey as it is; RGB (RGBA) when
// asked for colour; grey without alpha at the fewest bits whose levels
// (k * 255 / (2^bits - 1)) hold every level; else up to 256 colours a
// palette of the fewest bits (grey of 8 bits rather than an 8-bit palette);
// else RGB, RGBA, grey and alpha or grey, by what the pixels hold.
struct Form {
    int colour_type, bit_depth;
};
Form expected_form(const Picture& p, bool always_colour) {
    if (p.grey16) return {0, 16};
    if (always_colour) return {p.alpha ? 6 : 2, 8};
    bool colour = false;
    std::set<uint32_t> distinct;
    for (uint32_t c : p.rgba) {
        const unsigned r = c & 255, g = (c >> 8) & 255, b = (c >> 16) & 255;
        colour = colour || r != g || g != b;
        distinct.insert(p.alpha ? c : c | 0xff000000u);
    }
    if (!colour && !p.alpha)
        for (int bits : {1, 2, 4}) {
            const unsigned step = 255 / ((1u << bits) - 1);
            if (std::all_of(distinct.begin(), distinct.end(), [&](uint32_t c) { return (c & 255) % step == 0; })) return {0, bits};
        }
    if (distinct.size() > 256) return {colour ? (p.alpha ? 6 : 2) : p.alpha ? 4 : 0, 8};
    const int bits = distinct.size() <= 2 ? 1 : distinct.size() <= 4 ? 2 : distinct.size() <= 16 ? 4 : 8;
    if (!colour && !p.alpha && bits == 8) return {0, 8};
    return {3, bits};
}

[[noreturn]] void differs(const char* way, const Picture& p, const std::string& what) {
    fprintf(stderr, "the PNG encoder differs from the model (%s, %dx%d%s%s%s): %s\n", way, p.width, p.height,
            p.grey16 ? " 16-bit grey" : p.colour_space ? " RGB" : " grey", p.alpha ? " with alpha" : "", "", what.c_str());
    abort();
}

// The PNG read back: the picture's size, pixels and form.
void check_png(const char* way, const Picture& p, const std::string& png, bool always_colour) {
    DecodedPng d;
    std::string why;
    if (!read_png(png, d, why)) differs(way, p, "libpng can't read it: " + why);
    if (d.width != static_cast<uint32_t>(p.width) || d.height != static_cast<uint32_t>(p.height))
        differs(way, p, "a PNG of " + std::to_string(d.width) + "x" + std::to_string(d.height));
    const Form want = expected_form(p, always_colour);
    if (d.colour_type != want.colour_type || d.bit_depth != want.bit_depth)
        differs(way, p, "colour type " + std::to_string(d.colour_type) + " at " + std::to_string(d.bit_depth) + " bits, expected " +
                            std::to_string(want.colour_type) + " at " + std::to_string(want.bit_depth));
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const size_t i = static_cast<size_t>(y) * p.width + x;
            const uint32_t c = p.rgba[i];
            const unsigned want_pixel[4] = {p.grey16 ? p.grey[i] : c & 255u, p.grey16 ? p.grey[i] : (c >> 8) & 255u,
                                            p.grey16 ? p.grey[i] : (c >> 16) & 255u, p.grey16 ? 65535u : p.alpha ? c >> 24 : 255u};
            for (int ch = 0; ch < 4; ch++)
                if (d.sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), ch) != want_pixel[ch])
                    differs(way, p, "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(ch) +
                                        " is " + std::to_string(d.sample(static_cast<uint32_t>(x), static_cast<uint32_t>(y), ch)) +
                                        ", expected " + std::to_string(want_pixel[ch]));
        }
}

// The deflate's levels, which change how a picture is deflated, not its
// pixels or form: mostly the fastest.
struct Level {
    int flag;           // of imImageEncodePNG
    const char* name;   // pictures.level of the engine
};
const Level kLevels[] = {{IM_PNG_FAST, "fast"}, {IM_PNG_FAST, "fast"}, {IM_PNG_FAST, "fast"}, {IM_PNG_FAST, "fast"},
                         {IM_PNG_FAST, "fast"}, {0, nullptr}, {0, nullptr}, {IM_PNG_BEST, "best"}};

// The picture as an image (planes bottom row first) through imImageEncodePNG.
std::string encode_image(const Picture& p, bool always_colour, const Level& level) {
    imImage* image = imImageCreate(p.width, p.height, p.colour_space ? IM_RGB : IM_GRAY, p.grey16 ? IM_USHORT : IM_BYTE);
    if (!image || (p.alpha && !imImageAddAlpha(image))) abort();
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const size_t i = static_cast<size_t>(y) * p.width + x, at = static_cast<size_t>(p.height - 1 - y) * p.width + x;
            if (p.grey16) {
                static_cast<uint16_t*>(image->data[0])[at] = p.grey[i];
                continue;
            }
            const int planes = p.colour_space ? 3 : 1;
            for (int c = 0; c < planes; c++) static_cast<unsigned char*>(image->data[c])[at] = static_cast<unsigned char>(p.rgba[i] >> (8 * c));
            if (p.alpha) static_cast<unsigned char*>(image->data[image->depth - 1])[at] = static_cast<unsigned char>(p.rgba[i] >> 24);
        }
    size_t size = 0;
    unsigned char* png = imImageEncodePNG(image, (always_colour ? IM_PNG_RGB : 0) | level.flag, &size);
    imImageDestroy(image);
    if (!png) differs("EncodePNG", p, std::string("it failed: ") + imImagePNGFailure());
    std::string bytes(reinterpret_cast<char*>(png), size);
    free(png);
    return bytes;
}

tesmo::PluginSession* session;
std::string raw_path;

// The picture as raw pixels raw2png reads back to the same samples: 8-bit
// grey, 16-bit grey (big-endian words), RGB, or RGB and alpha; `copies`
// pictures in a row.
void write_raw(const Picture& p, int copies) {
    std::vector<unsigned char> raw;
    for (size_t i = 0; i < p.rgba.size(); i++) {
        const uint32_t c = p.rgba[i];
        if (p.grey16) raw.insert(raw.end(), {static_cast<unsigned char>(p.grey[i] >> 8), static_cast<unsigned char>(p.grey[i])});
        else if (!p.colour_space && !p.alpha) raw.push_back(static_cast<unsigned char>(c));
        else raw.insert(raw.end(), {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c >> 16)});
        if (p.alpha) raw.push_back(static_cast<unsigned char>(c >> 24));
    }
    FILE* f = fopen(raw_path.c_str(), "wb");
    for (int k = 0; f && k < copies; k++)
        if (fwrite(raw.data(), 1, raw.size(), f) != raw.size()) abort();
    if (!f || fclose(f) != 0) abort();
}

void push_layout(lua_State* L, const Picture& p, bool always_colour) {
    lua_newtable(L);
    lua_pushinteger(L, p.width);
    lua_setfield(L, -2, "width");
    lua_pushinteger(L, p.height);
    lua_setfield(L, -2, "height");
    lua_pushinteger(L, p.grey16 ? 16 : !p.colour_space && !p.alpha ? 8 : p.alpha ? 32 : 24);
    lua_setfield(L, -2, "bpp");
    lua_pushboolean(L, p.alpha);
    lua_setfield(L, -2, "alpha");
    // 16-bit grey is written as it is: the layouts refuse it with rgb.
    lua_pushboolean(L, always_colour && !p.grey16);
    lua_setfield(L, -2, "rgb");
    if (!p.grey16) return;
    lua_pushstring(L, "grey16");
    lua_setfield(L, -2, "form");
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "big_endian");
}

// The pictures through the engine on one worker and on many, in the same bands.
void check_engine(const Picture& p, bool always_colour, int copies, int band_rows, int workers, const Level& level) {
    write_raw(p, copies);
    lua_State* L = session->state();
    auto layout = [&](lua_State* S) { push_layout(S, p, always_colour); };
    const Converted one = rawconvert(L, layout, raw_path, false, copies, 1, band_rows, level.name);
    if (!one.ok) differs("the engine", p, "it failed: " + one.error);
    check_png("the engine", p, one.pngs[0], always_colour);
    for (int k = 1; k < copies; k++)
        if (one.pngs[k] != one.pngs[0]) differs("the engine", p, "picture " + std::to_string(k) + " of the same pixels has other bytes");
    // The engine starts a worker for every 16384 pixels of a run, up to the count asked for.
    if (static_cast<int64_t>(p.width) * p.height * copies < 2 * 16384) return;
    const Converted many = rawconvert(L, layout, raw_path, false, copies, workers, band_rows, level.name);
    if (!many.ok) differs("the engine", p, "it failed on " + std::to_string(workers) + " workers: " + many.error);
    for (int k = 0; k < copies; k++)
        if (many.pngs[k] != one.pngs[0])
            differs("the engine", p, "picture " + std::to_string(k) + " on " + std::to_string(workers) + " workers has other bytes than on one");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    session = start_tool_session();
    raw_path = scratch_file("tesmo-png-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool always_colour = in.ConsumeIntegralInRange(0, 7) == 0;
    // The engine costs a few times what EncodePNG does: one input in eight,
    // drawn from the whole input so that the corpus keeps that share.
    const bool through_engine = one_in_n_inputs(data, size, 8, 1);
    const int band_rows = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, 40);
    const int workers = in.ConsumeIntegralInRange(2, 8);
    const Level level = in.PickValueInArray(kLevels);
    // One input in 400 of over 8192 pixels, which the engine takes in a run
    // of several pictures on several workers: each costs about 40 small ones.
    const bool large = one_in_n_inputs(data, size, 400);
    const Picture p = draw_picture(in, large);
    // A large picture comes in a run of several, enough for several workers.
    const int pixels = p.width * p.height;
    const int copies = pixels >= 8192 ? (2 * 16384 + pixels - 1) / pixels : 1;
    check_png("EncodePNG", p, encode_image(p, always_colour, level), always_colour);
    if (through_engine) check_engine(p, always_colour, copies, band_rows, workers, level);
    lua_State* L = session->state();
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
