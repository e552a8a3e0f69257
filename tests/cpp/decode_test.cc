// SPDX-License-Identifier: MIT
// Decoding of the byte stream into the planes: every depth, the flips, the
// fetch points of the packed depths, short and long streams, and what a
// failing stream leaves behind.

#include "harness.h"

#include <ostream>
#include <tuple>

#include <vormet/GeneralException.h>

namespace {

const uint8_t M = 0xAA;  // the marker every plane holds before a fill

// A case built field by field, by name:
//   DecodeCase("name").size(2, 2).depth(1).flips(0, 1).bytes({0x06}).grey({0, 255, 255, 0}).reads(1)
struct DecodeCase {
    explicit DecodeCase(const char* case_name) : name(case_name) {}

    DecodeCase& size(int w, int h) { width = w; height = h; return *this; }
    DecodeCase& depth(int bits) { bpp = bits; return *this; }
    DecodeCase& flips(int x, int y) { flipx = x; flipy = y; return *this; }
    DecodeCase& bytes(Bytes b) { stream = std::move(b); return *this; }
    // The same plane in red, green and blue.
    DecodeCase& grey(const Bytes& p) { return rgb(p, p, p); }
    DecodeCase& rgb(Bytes r, Bytes g, Bytes b) {
        red = std::move(r);
        green = std::move(g);
        blue = std::move(b);
        return *this;
    }
    DecodeCase& reads(int n) { consumed = n; return *this; }
    // An image of its own size, when it differs from the configured one.
    DecodeCase& image(int w, int h) { image_width = w; image_height = h; return *this; }
    DecodeCase& from(int position) { start = position; return *this; }

    const char* name;
    int width = 0, height = 0, bpp = 0, flipx = 0, flipy = 0;
    Bytes stream;
    Bytes red, green, blue;
    int consumed = 0;  // bytes the call takes from the stream
    int image_width = 0, image_height = 0;  // 0: the configured size
    int start = 0;  // stream position before the call
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

Bytes sequence(uint8_t first, uint8_t last) {
    Bytes bytes;
    for (int b = first; b <= last; b++) bytes.push_back(static_cast<uint8_t>(b));
    return bytes;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const DecodeCase kDecodeCases[] = {
    // Packed depths: slot idx % N of the byte fetched last, fetched where idx % N == 0.
    DecodeCase("bpp1_flipy").size(2, 2).depth(1).flips(0, 1).bytes({0x06}).grey({0, 255, 255, 0}).reads(1),
    DecodeCase("bpp1_last_row_first").size(2, 2).depth(1).bytes({0x06}).grey({0, 255, 0, 0}).reads(1),
    DecodeCase("bpp1_both_flips").size(2, 2).depth(1).flips(1, 1).bytes({0x06}).grey({0, 0, 255, 0}).reads(1),
    DecodeCase("bpp1_rows_not_byte_aligned").size(3, 2).depth(1).bytes({0xFF, 0xFF})
        .grey({255, 255, 255, 0, 0, 0}).reads(1),
    DecodeCase("bpp1_row_shows_earlier_byte").size(8, 2).depth(1).flips(1, 1).bytes({0xFE, 0x00})
        .grey(concat(repeat(9, 0), repeat(7, 255))).reads(2),
    DecodeCase("bpp1_surplus_left_unread").size(16, 1).depth(1).bytes({0x01, 0x80, 0xFF})
        .grey(concat(concat({255}, repeat(14, 0)), {255})).reads(2),
    DecodeCase("bpp2").size(4, 1).depth(2).bytes({0xE4}).grey({0, 85, 170, 255}).reads(1),
    DecodeCase("bpp2_flipx_fetch_comes_last").size(4, 1).depth(2).flips(1, 0).bytes({0xE4})
        .grey({0, 0, 0, 0}).reads(1),
    DecodeCase("bpp2_both_flips").size(4, 2).depth(2).flips(1, 1).bytes({0xE4, 0x1B})
        .grey({0, 0, 0, 0, 255, 85, 170, 255}).reads(2),
    DecodeCase("bpp2_stream_ends").size(5, 1).depth(2).bytes({0xFF}).grey({255, 255, 255, 255, 0}).reads(1),
    DecodeCase("bpp4_low_half_first").size(2, 1).depth(4).bytes({0xF8}).grey({136, 255}).reads(1),
    DecodeCase("bpp4_flipx").size(2, 1).depth(4).flips(1, 0).bytes({0xF8}).grey({136, 0}).reads(1),
    DecodeCase("bpp4_last_row_first").size(2, 2).depth(4).bytes({0x21, 0x43}).grey({51, 68, 17, 34}).reads(2),

    // Byte depths: pixels in visiting order.
    DecodeCase("bpp8_flipy").size(2, 2).depth(8).flips(0, 1).bytes({10, 20, 30, 40})
        .grey({10, 20, 30, 40}).reads(4),
    DecodeCase("bpp8_no_flip").size(2, 2).depth(8).bytes({10, 20, 30, 40}).grey({30, 40, 10, 20}).reads(4),
    DecodeCase("bpp8_flipx").size(2, 2).depth(8).flips(1, 0).bytes({10, 20, 30, 40})
        .grey({40, 30, 20, 10}).reads(4),
    DecodeCase("bpp8_both_flips").size(2, 2).depth(8).flips(1, 1).bytes({10, 20, 30, 40})
        .grey({20, 10, 40, 30}).reads(4),
    DecodeCase("bpp8_flipx_minus_one").size(2, 2).depth(8).flips(-1, 0).bytes({10, 20, 30, 40})
        .grey({40, 30, 20, 10}).reads(4),
    DecodeCase("bpp8_flipy_minus_one").size(2, 2).depth(8).flips(0, -1).bytes({10, 20, 30, 40})
        .grey({10, 20, 30, 40}).reads(4),
    DecodeCase("bpp8_surplus_left_unread").size(2, 1).depth(8).bytes({1, 2, 3}).grey({1, 2}).reads(2),
    DecodeCase("bpp8_starts_where_stream_is").size(2, 1).depth(8).bytes({1, 2, 3, 4, 5})
        .grey({3, 4}).reads(2).from(2),
    DecodeCase("bpp8_stream_already_at_end").size(2, 1).depth(8).bytes({1, 2, 3})
        .grey({0, 0}).reads(0).from(3),
    DecodeCase("bpp8_configured_stride").size(2, 8).depth(8).bytes(sequence(0, 15))
        .grey({14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1}).reads(16).image(4, 4),
    DecodeCase("bpp24_stream_ends_in_pixel").size(2, 1).depth(24).bytes({1, 2, 3, 4})
        .rgb({1, 4}, {2, 0}, {3, 0}).reads(4),
    DecodeCase("bpp24_both_flips").size(2, 2).depth(24).flips(1, 1).bytes(sequence(1, 12))
        .rgb({4, 1, 10, 7}, {5, 2, 11, 8}, {6, 3, 12, 9}).reads(12),
    DecodeCase("bpp32_fourth_byte_dropped").size(2, 1).depth(32).bytes(sequence(1, 8))
        .rgb({1, 5}, {2, 6}, {3, 7}).reads(8),
    DecodeCase("bpp32_last_row_first").size(1, 2).depth(32).bytes(sequence(1, 8))
        .rgb({5, 1}, {6, 2}, {7, 3}).reads(8),
    DecodeCase("bpp32_stream_ends_in_pixel").size(1, 1).depth(32).bytes({9, 8}).rgb({9}, {8}, {0}).reads(2),

    // Unknown depths read nothing and paint every pixel black.
    DecodeCase("bpp16").size(3, 3).depth(16).bytes(sequence(1, 9)).grey(repeat(9, 0)).reads(0),
    DecodeCase("bpp0").size(2, 2).depth(0).bytes(sequence(1, 4)).grey(repeat(4, 0)).reads(0),
    DecodeCase("bpp3").size(2, 2).depth(3).bytes(sequence(1, 4)).grey(repeat(4, 0)).reads(0),
    DecodeCase("bpp_minus8").size(2, 2).depth(-8).bytes(sequence(1, 4)).grey(repeat(4, 0)).reads(0),
    DecodeCase("bpp33").size(2, 2).depth(33).flips(1, 1).bytes(sequence(1, 4)).grey(repeat(4, 0)).reads(0),

    // Negative sizes whose product matches the plane size visit no pixel.
    DecodeCase("negative_width_and_height").size(-4, -4).depth(8).bytes(sequence(1, 16))
        .grey(repeat(16, M)).reads(0).image(4, 4),
    DecodeCase("negative_sizes_unknown_depth").size(-2, -8).depth(16).bytes(sequence(1, 16))
        .grey(repeat(16, M)).reads(0).image(4, 4),
};

// Each case on every kind of stream.
class Decode : public PluginState,
               public ::testing::WithParamInterface<std::tuple<DecodeCase, StreamKind>> {};

TEST_P(Decode, FillsPlanesAndAdvancesStream) {
    const DecodeCase& c = std::get<0>(GetParam());
    imImage* im = push_image(c.image_width ? c.image_width : c.width,
                             c.image_height ? c.image_height : c.height, M);
    Handle* h = make_stream(std::get<1>(GetParam()), c.stream, c.start);
    push_config(h, {{"width", c.width}, {"height", c.height}, {"bpp", c.bpp}, {"flipx", c.flipx},
                    {"flipy", c.flipy}});

    const CallResult result = fill(2, 1);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(plane(im, 0), c.red);
    EXPECT_EQ(plane(im, 1), c.green);
    EXPECT_EQ(plane(im, 2), c.blue);
    EXPECT_EQ(h->tell(), c.start + c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Rows, Decode,
                         ::testing::Combine(::testing::ValuesIn(kDecodeCases), ::testing::ValuesIn(kStreamKinds)),
                         [](const ::testing::TestParamInfo<std::tuple<DecodeCase, StreamKind>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    stream_kind_name(std::get<1>(info.param));
                         });

// Exact calls made on the stream: tell, then GetSize, then a read, for every
// byte; at the end of the stream tell and GetSize only.
struct CallOrderCase {
    const char* name;
    int width, height, bpp;
    Bytes stream;
    std::string log;
};

void PrintTo(const CallOrderCase& c, std::ostream* os) { *os << c.name; }

std::string times(int count, const std::string& calls) {
    std::string log;
    for (int i = 0; i < count; i++) log += calls;
    return log;
}

const CallOrderCase kCallOrderCases[] = {
    {"bpp8_each_pixel", 2, 1, 8, {1, 2}, "TSRTSR"},
    {"bpp8_end_reached", 2, 1, 8, {1}, "TSRTS"},
    {"bpp24_three_per_pixel", 1, 1, 24, {1, 2, 3}, times(3, "TSR")},
    {"bpp32_dropped_byte_read_too", 1, 1, 32, {1, 2, 3, 4}, times(4, "TSR")},
    {"bpp32_end_inside_pixel", 1, 1, 32, {1, 2}, "TSRTSRTSTS"},
    {"bpp1_one_per_eight", 16, 1, 1, {1, 2, 3}, "TSRTSR"},
    {"bpp2_partial_group_fetches", 5, 1, 2, {0xFF}, "TSRTS"},
    {"bpp4_odd_count", 3, 3, 4, {1, 2, 3, 4, 5, 6}, times(5, "TSR")},
    {"bpp16_no_call", 3, 3, 16, {1, 2}, ""},
};

class CallOrder : public PluginState, public ::testing::WithParamInterface<CallOrderCase> {};

TEST_P(CallOrder, TellThenSizeThenRead) {
    const CallOrderCase& c = GetParam();
    push_image(c.width, c.height);
    CountingHandle* h = new CountingHandle(c.stream);
    push_config(h, {{"width", c.width}, {"height", c.height}, {"bpp", c.bpp}});

    const CallResult result = fill(2, 1);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(h->log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Rows, CallOrder, ::testing::ValuesIn(kCallOrderCases), RowName());

// A stream at its end yields zeros at every depth without a single read.
TEST_F(PluginState, StreamAtEndPaintsBlackWithoutReading) {
    for (int bpp : {1, 2, 4, 8, 24, 32}) {
        SCOPED_TRACE("bpp " + std::to_string(bpp));
        imImage* im = push_image(3, 3, M);
        CountingHandle* h = new CountingHandle({1, 2}, 2);
        push_config(h, {{"width", 3}, {"height", 3}, {"bpp", bpp}, {"flipx", 1}});

        const CallResult result = fill(2, 1);
        ASSERT_TRUE(result.ok) << result.message;
        for (int i = 0; i < 3; i++) EXPECT_EQ(plane(im, i), repeat(9, 0));
        EXPECT_FALSE(h->log().empty());
        EXPECT_EQ(h->log().find('R'), std::string::npos) << h->log();
        lua_settop(lua.L, 0);
    }
}

// Only equality with the size ends the stream: past it, the read is made and
// the stream's own failure ends the call.
TEST_F(PluginState, PositionPastSizeIsNotTheEnd) {
    push_image(1, 1);
    CountingHandle* h = new CountingHandle({1, 2}, 5);
    push_config(h, {{"width", 1}, {"height", 1}, {"bpp", 8}});

    const CallResult result = fill(2, 1);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Short read on counting stream");
    EXPECT_EQ(h->log(), "TSR");
}

// A stream that throws ends the call with the exception's text; pixels stored
// before it keep their new values, the others keep the marker.
struct BrokenStreamCase {
    const char* name;
    int width, height, bpp, flipy;
    Bytes stream;
    int fail_after;
    Bytes red, green, blue;  // green and blue empty: the same as red
};

void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

const BrokenStreamCase kBrokenStreamCases[] = {
    {"bpp8_third_byte", 2, 2, 8, 1, {10, 20, 30, 40}, 2, {10, 20, M, M}, {}, {}},
    {"bpp8_first_byte", 2, 2, 8, 1, {10, 20, 30, 40}, 0, repeat(4, M), {}, {}},
    {"bpp24_inside_second_pixel", 2, 1, 24, 0, sequence(1, 6), 4, {1, M}, {2, M}, {3, M}},
    {"bpp32_dropped_byte", 1, 1, 32, 0, sequence(1, 4), 3, {M}, {}, {}},
    {"bpp1_second_byte", 16, 1, 1, 0, {0xFF, 0xFF}, 1, concat(repeat(8, 255), repeat(8, M)), {}, {}},
};

class BrokenStream : public PluginState, public ::testing::WithParamInterface<BrokenStreamCase> {};

TEST_P(BrokenStream, FailsWithExceptionTextAndKeepsStoredPixels) {
    const BrokenStreamCase& c = GetParam();
    imImage* im = push_image(c.width, c.height, M);
    push_config(new CountingHandle(c.stream, 0, c.fail_after),
                {{"width", c.width}, {"height", c.height}, {"bpp", c.bpp}, {"flipy", c.flipy}});

    const CallResult result = fill(2, 1);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, CountingHandle::failure_message(c.fail_after));
    EXPECT_EQ(plane(im, 0), c.red);
    EXPECT_EQ(plane(im, 1), c.green.empty() ? c.red : c.green);
    EXPECT_EQ(plane(im, 2), c.blue.empty() ? c.red : c.blue);
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenStream, ::testing::ValuesIn(kBrokenStreamCases), RowName());

// The fourth plane of an image with alpha is never written.
TEST_F(PluginState, AlphaPlaneUntouched) {
    imImage* im = push_image(2, 2, M);
    ASSERT_EQ(imImageAddAlpha(im), 1);
    uint8_t* alpha = static_cast<uint8_t*>(im->data[3]);
    const Bytes pattern = {7, 77, 177, 255};
    std::copy(pattern.begin(), pattern.end(), alpha);
    push_config(new MemoryHandle(sequence(1, 16).data(), 16),
                {{"width", 2}, {"height", 2}, {"bpp", 32}, {"flipy", 1}});

    const CallResult result = fill(2, 1);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(plane(im, 0), (Bytes{1, 5, 9, 13}));
    EXPECT_EQ(plane(im, 3), pattern);
}

}  // namespace
