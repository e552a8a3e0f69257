// SPDX-License-Identifier: MIT
// The buffered file stream: every mix of seek, read, readU8 and tell gives
// what a plain model over the same bytes gives, across the buffer's edges;
// and a fill from a host stream gives what the byte-by-byte calls give.

#include "harness.h"

#include <ostream>
#include <string>

#include <vormet/GeneralException.h>

namespace {

// Bytes that differ from their neighbours, so a byte from the wrong place shows.
Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// What the stream must do: a position anywhere at or past zero, reads that
// stop at the end, readU8 failing past it.
struct Model {
    Bytes bytes;
    size_t position = 0;

    size_t read(uint8_t* out, size_t count) {
        size_t got = 0;
        while (got < count && position < bytes.size()) out[got++] = bytes[position++];
        return got;
    }
};

const size_t kBuffer = 64 * 1024;  // the stream's buffer, for placing the cases at its edges

// One step: 'r' read(n), 'u' readU8, 's' seek(n).
struct Step {
    char op;
    size_t n;
};

struct SequenceCase {
    const char* name;
    size_t size;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

const SequenceCase kSequenceCases[] = {
    {"empty_file", 0, {{'u', 0}, {'r', 10}, {'s', 5}, {'r', 1}, {'u', 0}}},
    {"bytes_across_refill", kBuffer + 10, {{'r', kBuffer - 2}, {'u', 0}, {'u', 0}, {'u', 0}, {'r', 20}}},
    {"read_larger_than_buffer", 3 * kBuffer, {{'u', 0}, {'r', 2 * kBuffer + 5}, {'u', 0}, {'r', kBuffer}}},
    {"seek_back_inside_buffer", 2 * kBuffer, {{'r', 1000}, {'s', 10}, {'u', 0}, {'r', 5}, {'s', 999}, {'u', 0}}},
    {"seek_to_buffer_end", 2 * kBuffer, {{'u', 0}, {'s', kBuffer}, {'u', 0}, {'s', kBuffer + 1}, {'u', 0}}},
    {"seek_back_past_buffer", 3 * kBuffer, {{'r', 2 * kBuffer + 7}, {'s', 3}, {'u', 0}, {'r', kBuffer}}},
    {"seek_forward_past_buffer", 3 * kBuffer, {{'u', 0}, {'s', 2 * kBuffer + 1}, {'u', 0}, {'r', 100}}},
    {"reads_past_end", 100, {{'r', 90}, {'r', 20}, {'r', 5}, {'u', 0}, {'s', 99}, {'u', 0}, {'u', 0}}},
    {"seek_past_end", 100, {{'s', 150}, {'u', 0}, {'r', 4}, {'s', 100}, {'u', 0}, {'s', 0}, {'u', 0}}},
    {"large_read_after_seek_past_buffer", 4 * kBuffer, {{'s', kBuffer * 3 / 2}, {'r', 2 * kBuffer}, {'u', 0}}},
};

class FileStreamSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(FileStreamSequence, MatchesModel) {
    const SequenceCase& c = GetParam();
    const Bytes bytes = pattern(c.size);
    TempFiles files;  // outlives the stream over its file
    const std::string path = files.write(bytes);
    FileHandle h(String(path.c_str()));
    Model model{bytes};
    ASSERT_EQ(h.GetSize(), static_cast<int32_t>(c.size));
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " '" + step.op + "' " + std::to_string(step.n));
        if (step.op == 's') {
            h.seek(static_cast<off_t>(step.n));
            model.position = step.n;
        } else if (step.op == 'r') {
            Bytes got(step.n), expected(step.n);
            got.resize(h.read(got.data(), step.n));
            expected.resize(model.read(expected.data(), step.n));
            EXPECT_EQ(got, expected);
        } else if (model.position < bytes.size()) {
            EXPECT_EQ(h.readU8(), bytes[model.position++]);
        } else {
            try {
                h.readU8();
                ADD_FAILURE() << "readU8 past the end returned";
            } catch (const GeneralException& e) {
                EXPECT_EQ(std::string(e.what()), "Short read on " + path);
            }
        }
        EXPECT_EQ(h.tell(), static_cast<off_t>(model.position));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileStreamSequence, ::testing::ValuesIn(kSequenceCases), RowName());

// A long walk of every operation with sizes chosen to land near the
// buffer's edges, step for step against the model.
TEST(FileStream, LongWalkMatchesModel) {
    const Bytes bytes = pattern(5 * kBuffer / 2 + 3);
    TempFiles files;
    const std::string path = files.write(bytes);
    FileHandle h(String(path.c_str()));
    Model model{bytes};
    uint32_t x = 12345;
    auto random = [&x](uint32_t below) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % below;
    };
    const size_t lengths[] = {0, 1, 2, 3, 4095, kBuffer - 1, kBuffer, kBuffer + 1};
    for (int i = 0; i < 4000 && !HasFailure(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        switch (random(4)) {
        case 0: {
            const size_t target = random(static_cast<uint32_t>(bytes.size() + 10));
            h.seek(static_cast<off_t>(target));
            model.position = target;
            break;
        }
        case 1: {
            const size_t n = lengths[random(8)] + random(3);
            Bytes got(n), expected(n);
            got.resize(h.read(got.data(), n));
            expected.resize(model.read(expected.data(), n));
            ASSERT_EQ(got, expected);
            break;
        }
        default:
            if (model.position < bytes.size()) {
                ASSERT_EQ(h.readU8(), bytes[model.position++]);
            } else {
                EXPECT_THROW(h.readU8(), GeneralException);
            }
        }
        ASSERT_EQ(h.tell(), static_cast<off_t>(model.position));
    }
}

// A stream that hands every call to another: the plug-in knows nothing of
// it, so a fill reads it byte by byte through tell, GetSize and readU8.
class Forwarding : public Handle {
  public:
    explicit Forwarding(Handle* inner) : inner_(inner) {}
    ~Forwarding() override { delete inner_; }
    size_t read(void* buffer, size_t count) override { return inner_->read(buffer, count); }
    void seek(off_t offset, int whence) override { inner_->seek(offset, whence); }
    off_t tell() const override { return inner_->tell(); }
    String GetName() const override { return inner_->GetName(); }
    int32_t GetSize() const override { return inner_->GetSize(); }

  private:
    Handle* const inner_;
};

// A fill over the host's streams takes bytes in bulk; the same fill over
// the same stream behind Forwarding takes them one call at a time. Both must
// leave the same planes, position and error, here where pixels straddle the
// file buffer's edges, streams start late or past the end, and files shrink
// or grow after they were opened (a read fails mid-fill; the size read at
// opening still ends the stream).
struct BulkCase {
    const char* name;
    int width, height, bpp;
    size_t size;         // bytes in the stream
    size_t start;        // position before the fill
    size_t rewritten = 0;  // nonzero: the file holds this many bytes once the streams have opened it
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

const BulkCase kBulkCases[] = {
    {"rgb24_pixels_straddle_buffer", 160, 300, 24, 160 * 300 * 3, 0},
    {"rgb32_starts_late", 130, 200, 32, 130 * 200 * 4, 3},
    {"grey8_short_stream", 300, 300, 8, 70000, 1},
    {"packed1_across_buffer", 1031, 600, 1, 1031 * 600 / 8 + 1, 0},
    {"packed2_starts_late", 333, 900, 2, 333 * 900 / 4 + 9, 5},
    {"packed4_short_stream", 517, 300, 4, 60000, 0},
    {"start_at_end", 40, 40, 24, 1000, 1000},
    {"start_past_end", 40, 40, 8, 1000, 1003},
    {"rgb24_file_shrinks", 200, 200, 24, 120000, 0, 70001},
    {"grey8_file_shrinks_at_buffer_edge", 300, 300, 8, 90000, 0, kBuffer},
    {"packed1_file_shrinks", 900, 700, 1, 900 * 700 / 8, 0, 65537},
    {"rgb32_file_shrinks_before_start", 50, 50, 32, 10000, 100, 50},
    {"rgb24_file_grows", 100, 100, 24, 1000, 0, 200000},
    {"packed2_file_grows", 700, 300, 2, 1000, 10, 100000},
};

struct FillResult {
    CallResult call;
    Bytes planes[3];
    off_t position;
};

class BulkFill : public PluginState, public ::testing::WithParamInterface<BulkCase> {
  protected:
    FillResult run_fill(Handle* h, size_t start) {
        imImage* im = push_image(GetParam().width, GetParam().height, 0xAA);
        h->seek(static_cast<off_t>(start));
        push_config(h, {{"width", GetParam().width}, {"height", GetParam().height}, {"bpp", GetParam().bpp},
                        {"flipx", flips_ & 1}, {"flipy", flips_ >> 1}});
        FillResult result;
        const int config = lua_gettop(lua.L);
        result.call = fill(config, config - 1);
        for (int i = 0; i < 3; i++) result.planes[i] = plane(im, i);
        result.position = h->tell();
        lua_settop(lua.L, 0);
        return result;
    }
    int flips_ = 0;
};

void expect_same(const FillResult& bulk, const FillResult& called) {
    EXPECT_EQ(bulk.call.ok, called.call.ok);
    EXPECT_EQ(bulk.call.message, called.call.message);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(bulk.planes[i] == called.planes[i]) << "plane " << i;
    EXPECT_EQ(bulk.position, called.position);
}

TEST_P(BulkFill, GivesWhatByteByByteCallsGive) {
    const BulkCase& c = GetParam();
    const Bytes bytes = pattern(c.size);
    for (flips_ = 0; flips_ < 4; flips_++) {
        SCOPED_TRACE("flipx " + std::to_string(flips_ & 1) + " flipy " + std::to_string(flips_ >> 1));
        const std::string path = files.write(bytes);
        FileHandle* bulk_file = new FileHandle(String(path.c_str()));
        FileHandle* called_file = new FileHandle(String(path.c_str()));
        if (c.rewritten) files.rewrite(path, pattern(c.rewritten));
        const FillResult from_file = run_fill(bulk_file, c.start);
        expect_same(from_file, run_fill(new Forwarding(called_file), c.start));
        if (c.rewritten > c.size) {
            EXPECT_TRUE(from_file.call.ok) << from_file.call.message;
            EXPECT_EQ(from_file.position, static_cast<off_t>(c.size));
        } else if (c.rewritten) {
            EXPECT_FALSE(from_file.call.ok);
            EXPECT_EQ(from_file.call.message, "Short read on " + path);
        } else {
            EXPECT_EQ(from_file.call.ok, c.start <= c.size) << from_file.call.message;
            expect_same(run_fill(new MemoryHandle(bytes.data(), bytes.size()), c.start),
                        run_fill(new Forwarding(new MemoryHandle(bytes.data(), bytes.size())), c.start));
        }
        // Closes the files before they are removed (Windows keeps an open file);
        // a host object outlives its script table by one cycle.
        lua_gc(lua.L, LUA_GCCOLLECT, 0);
        lua_gc(lua.L, LUA_GCCOLLECT, 0);
        files.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BulkFill, ::testing::ValuesIn(kBulkCases), RowName());

}  // namespace
