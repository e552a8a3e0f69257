// SPDX-License-Identifier: MIT
// The plug-in against the reference decoder on many small fills: every depth
// and flip pair, widths from one pixel to three groups and one, heights 1 to
// 4, streams shorter than, as long as and longer than the fill needs, read
// from several start positions, on every kind of stream; and on pictures
// whose streams outgrow a file stream's buffer.

#include "harness.h"

#include <sstream>

#include "reference_decoder.h"

namespace {

const uint8_t kMarker = 0xAA;  // every plane holds it before a fill

// Pixels of a packed depth that one byte holds; 1 at the byte depths.
int pixels_per_byte(int bpp) { return bpp == 1 || bpp == 2 || bpp == 4 ? 8 / bpp : 1; }

// The pixels a fill may take as one group: the slots of a byte at the packed
// depths, at 8 bits the four pixels a word of a plane holds, and at 24 and 32
// bits the sixteen pixels of one shuffle.
int pixels_per_group(int bpp) {
    switch (bpp) {
    case 1: case 2: case 4: return 8 / bpp;
    case 24: case 32: return 16;
    }
    return 4;
}

// Bytes a fill of count pixels takes.
size_t bytes_needed(int bpp, int count) {
    switch (bpp) {
    case 1: case 2: case 4: {
        const int per = pixels_per_byte(bpp);
        return static_cast<size_t>((count + per - 1) / per);
    }
    case 8: return static_cast<size_t>(count);
    case 24: return static_cast<size_t>(count) * 3;
    case 32: return static_cast<size_t>(count) * 4;
    }
    return 0;
}

// Bytes that tell positions apart and use every bit.
Bytes stream_bytes(size_t size) {
    Bytes bytes(size);
    uint32_t state = 0x2545F491u;
    for (uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 23);
    }
    return bytes;
}

std::string describe(const reference::Fill& f, size_t size, size_t start) {
    std::ostringstream s;
    s << f.width << "x" << f.height << " bpp " << f.bpp << " flipx " << f.flipx << " flipy " << f.flipy
      << ", stream of " << size << " bytes from " << start;
    return s.str();
}

class AgainstReference : public PluginState, public ::testing::WithParamInterface<StreamKind> {
  protected:
    // Fills an image through the plug-in and the same planes through the
    // reference; returns false, having said why, when they differ.
    bool same_fill(const reference::Fill& f, const Bytes& bytes, size_t start) {
        const int count = f.width * f.height;
        Bytes red(static_cast<size_t>(count), kMarker), green = red, blue = red;
        const reference::Outcome want =
            reference::decode(f, bytes.data(), bytes.size(), start, red.data(), green.data(), blue.data());

        lua_settop(lua.L, 0);
        imImage* im = push_image(f.width, f.height, kMarker);
        Handle* h = make_stream(GetParam(), bytes, static_cast<off_t>(start));
        push_config(h, {{"width", f.width}, {"height", f.height}, {"bpp", f.bpp}, {"flipx", f.flipx},
                        {"flipy", f.flipy}});
        const CallResult got = fill(2, 1);

        const std::string what = describe(f, bytes.size(), start);
        const std::string short_read = "Short read on " + std::string(h->GetName().to_charp());
        EXPECT_EQ(got.message, want.threw ? short_read : "") << what;
        EXPECT_EQ(plane(im, 0), red) << what << ": red";
        EXPECT_EQ(plane(im, 1), green) << what << ": green";
        EXPECT_EQ(plane(im, 2), blue) << what << ": blue";
        EXPECT_EQ(static_cast<size_t>(h->tell()), want.position) << what << ": position";

        // Closes the stream (a file stays open until then) and removes its
        // file; a host object outlives its script table by one collection.
        lua_settop(lua.L, 0);
        lua_gc(lua.L, LUA_GCCOLLECT, 0);
        lua_gc(lua.L, LUA_GCCOLLECT, 0);
        files.clear();
        return !::testing::Test::HasFailure();
    }
};

TEST_P(AgainstReference, EveryDepthFlipAndSmallShape) {
    // 16 and 0 stand for the depths that read nothing.
    for (int bpp : {1, 2, 4, 8, 24, 32, 16, 0}) {
        const int widest = 3 * pixels_per_group(bpp) + 1;
        for (int flips = 0; flips < 4; flips++)
            for (int width = 1; width <= widest; width++)
                for (int height = 1; height <= 4; height++) {
                    const reference::Fill f = {width, height, bpp, flips & 1, flips >> 1};
                    const size_t exact = bytes_needed(bpp, width * height);
                    for (size_t size : {exact / 2, exact, exact + 3})
                        for (size_t start : {0, 3}) {
                            // The stream holds `start` bytes before the fill's own.
                            if (!same_fill(f, stream_bytes(start + size), start)) return;
                        }
                }
    }
}

// A start past the end never reads as the end: the first fetch fails with the
// stream's own message, and only the pixels visited before it are written.
TEST_P(AgainstReference, StartPastTheEnd) {
    for (int bpp : {1, 2, 4, 8, 24, 32, 16})
        for (int flips = 0; flips < 4; flips++)
            for (const int width : {3, 9})
                if (!same_fill({width, 2, bpp, flips & 1, flips >> 1}, stream_bytes(4), 6)) return;
}

// Streams of about 85 KiB, more than a file stream buffers at once, in rows
// of an odd width: the buffer runs out inside a row, and a short stream ends
// in the second buffer load.
TEST_P(AgainstReference, StreamsBeyondOneBuffer) {
    const int width = 331;
    for (int bpp : {1, 2, 4, 8, 24, 32}) {
        const size_t bytes_per_row = bytes_needed(bpp, width);
        const int height = static_cast<int>(85 * 1024 / bytes_per_row) + 1;
        const size_t exact = bytes_needed(bpp, width * height);
        for (int flips = 0; flips < 4; flips++)
            for (size_t size : {exact, exact * 3 / 4})
                if (!same_fill({width, height, bpp, flips & 1, flips >> 1}, stream_bytes(7 + size), 7)) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, AgainstReference, ::testing::ValuesIn(kStreamKinds),
                         [](const ::testing::TestParamInfo<StreamKind>& info) {
                             return std::string(stream_kind_name(info.param));
                         });

}  // namespace
