// SPDX-License-Identifier: MIT
// PNG output: every file is read back by an independent decoder (stb_image)
// and compared pixel by pixel; its chunks' CRCs and its zlib stream (adler32,
// length) are checked too, which stb_image does not do.

#include "harness.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <zlib.h>

#include "png_encoder.h"

#if !defined(_WIN32)
#  include <sys/resource.h>
#endif
#if defined(__GLIBC__)
#  include <malloc.h>
#  if __GLIBC_PREREQ(2, 33)
#    define TESMO_HEAP_IN_USE 1  // mallinfo2
#  endif
#endif

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#if defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#  pragma GCC diagnostic ignored "-Wunused-function"
#  pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif

namespace {

enum { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

// Samples a pixel of each colour type holds in the file's rows.
int samples_per_pixel(int colour_type) {
    return colour_type == kRgb ? 3 : colour_type == kGreyAlpha ? 2 : colour_type == kRgba ? 4 : 1;
}

struct DecodedPng {
    int width = 0, height = 0, bit_depth = 0, colour_type = -1;
    int channels = 0;     // as stb_image gives them: 1 to 4
    Bytes pixels;         // top row first, samples scaled to 0..255
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Decodes a PNG file's bytes; a fault in its structure fails the test.
DecodedPng decode(const Bytes& png) {
    DecodedPng d;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(png.size() > 8 && memcmp(png.data(), signature, 8) == 0) << "no PNG signature";
    Bytes zlib_stream;
    size_t at = 8;
    bool ended = false;
    while (at + 12 <= png.size() && !ended) {
        const uint32_t length = be32(&png[at]);
        if (at + 12 + length > png.size()) break;
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        const uLong crc = crc32(0, &png[at + 4], length + 4);
        EXPECT_EQ(crc, be32(&png[at + 8 + length])) << "CRC of chunk " << type << " at " << at;
        if (type == "IHDR") {
            d.bit_depth = png[at + 16];
            d.colour_type = png[at + 17];
        }
        if (type == "IDAT") zlib_stream.insert(zlib_stream.end(), &png[at + 8], &png[at + 8 + length]);
        ended = type == "IEND";
        at += 12 + length;
    }
    EXPECT_TRUE(ended && at == png.size()) << "chunks end at " << at << " of " << png.size();

    unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &d.width, &d.height,
                                                  &d.channels, 0);
    EXPECT_NE(pixels, nullptr) << stbi_failure_reason();
    if (!pixels) return d;
    d.pixels.assign(pixels, pixels + static_cast<size_t>(d.width) * d.height * d.channels);
    stbi_image_free(pixels);

    // zlib checks the stream's adler32; every row is a filter byte and its samples.
    const size_t row_bytes =
        (static_cast<size_t>(d.width) * samples_per_pixel(d.colour_type) * d.bit_depth + 7) / 8;
    uLongf inflated = static_cast<uLongf>((row_bytes + 1) * d.height);
    Bytes rows(inflated + 1);
    EXPECT_EQ(uncompress(rows.data(), &inflated, zlib_stream.data(), static_cast<uLong>(zlib_stream.size())), Z_OK);
    EXPECT_EQ(inflated, (row_bytes + 1) * d.height);
    return d;
}

Bytes encode(const imImage* image, int flags) {
    size_t size = 0;
    unsigned char* png = imImageEncodePNG(image, flags, &size);
    EXPECT_NE(png, nullptr);
    if (!png) return Bytes();
    Bytes bytes(png, png + size);
    free(png);
    return bytes;
}

// The sample at picture row y (0 the top) of plane p.
uint8_t sample(const imImage* image, int p, int x, int y) {
    return static_cast<const uint8_t*>(image->data[p])[static_cast<size_t>(image->height - 1 - y) * image->width + x];
}

// Compares every pixel of the decoded file with the image: the colour planes
// (one of them for a grey file), then alpha, the image's last plane.
void expect_pixels(const imImage* image, const DecodedPng& d) {
    ASSERT_EQ(d.width, image->width);
    ASSERT_EQ(d.height, image->height);
    const int alpha = d.channels == 2 || d.channels == 4 ? 1 : 0;
    ASSERT_EQ(alpha, image->has_alpha);
    int mismatches = 0;
    for (int y = 0; y < d.height && mismatches < 5; y++)
        for (int x = 0; x < d.width; x++)
            for (int c = 0; c < d.channels; c++) {
                // A GRAY or MAP image's one colour plane is all of a colour file's channels.
                const int colour = image->color_space == IM_RGB ? c : 0;
                const int p = alpha && c == d.channels - 1 ? image->depth - 1 : colour;
                const uint8_t got = d.pixels[(static_cast<size_t>(y) * d.width + x) * d.channels + c];
                if (got != sample(image, p, x, y) && mismatches++ < 5)
                    ADD_FAILURE() << "row " << y << " column " << x << " channel " << c << ": file "
                                  << int(got) << ", image " << int(sample(image, p, x, y));
            }
}

// Samples of a picture: plane p (alpha is p == 3), column x, row y of the plane.
typedef std::function<uint8_t(int p, int x, int y)> SampleFn;

imImage* make_image(int width, int height, int color_space, bool alpha, const SampleFn& fn) {
    imImage* image = imImageCreate(width, height, color_space, IM_BYTE);
    if (alpha) imImageAddAlpha(image);
    for (int p = 0; p < image->depth; p++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                static_cast<uint8_t*>(image->data[p])[static_cast<size_t>(y) * width + x] =
                    fn(alpha && p == image->depth - 1 ? 3 : p, x, y);
    return image;
}

// A level of step (255 / (2^bits - 1)) that changes along the row, so that a
// level packed into the wrong bits of a byte shows.
uint8_t level(int step, int x, int y) { return static_cast<uint8_t>(step * ((x * 7 + y * 3 + x / 3) % (255 / step + 1))); }
uint8_t any_byte(int x, int y) { return static_cast<uint8_t>(x * 37 + y * 101 + (x ^ y)); }
uint8_t alpha_of(int x, int y) { return static_cast<uint8_t>(255 - x * 11 - y * 29); }

struct FormCase {
    const char* name;
    int color_space;
    bool alpha;
    int flags;
    SampleFn fn;
    int colour_type, bit_depth;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

const FormCase kForms[] = {
    {"black_and_white", IM_RGB, false, 0, [](int, int x, int y) { return level(255, x, y); }, kGrey, 1},
    {"grey_2_bits", IM_RGB, false, 0, [](int, int x, int y) { return level(85, x, y); }, kGrey, 2},
    {"grey_4_bits", IM_RGB, false, 0, [](int, int x, int y) { return level(17, x, y); }, kGrey, 4},
    {"grey_8_bits", IM_RGB, false, 0, [](int, int x, int y) { return any_byte(x, y); }, kGrey, 8},
    // One sample off the 4-bit levels takes the whole picture to 8 bits.
    {"grey_4_bits_but_one", IM_RGB, false, 0,
     [](int, int x, int y) { return x == 0 && y == 0 ? uint8_t(16) : level(17, x, y); }, kGrey, 8},
    {"all_black", IM_RGB, false, 0, [](int, int, int) { return uint8_t(0); }, kGrey, 1},
    {"all_white", IM_RGB, false, 0, [](int, int, int) { return uint8_t(255); }, kGrey, 1},
    {"colour", IM_RGB, false, 0, [](int p, int x, int y) { return any_byte(x + 5 * p, y); }, kRgb, 8},
    // Grey but for the blue of the last pixel of the plane.
    {"grey_but_one_blue", IM_RGB, false, 0,
     [](int p, int x, int y) { return uint8_t(level(85, x, y) + (p == 2 && x == 0 && y == 0)); }, kRgb, 8},
    {"colour_alpha", IM_RGB, true, 0,
     [](int p, int x, int y) { return p == 3 ? alpha_of(x, y) : any_byte(x + 5 * p, y); }, kRgba, 8},
    {"grey_alpha", IM_RGB, true, 0,
     [](int p, int x, int y) { return p == 3 ? alpha_of(x, y) : level(255, x, y); }, kGreyAlpha, 8},
    {"gray_space_4_bits", IM_GRAY, false, 0, [](int, int x, int y) { return level(17, x, y); }, kGrey, 4},
    {"map_space_8_bits", IM_MAP, false, 0, [](int, int x, int y) { return any_byte(x, y); }, kGrey, 8},
    {"gray_space_alpha", IM_GRAY, true, 0,
     [](int p, int x, int y) { return p == 3 ? alpha_of(x, y) : any_byte(x, y); }, kGreyAlpha, 8},
    {"rgb_option_on_grey", IM_RGB, false, IM_PNG_RGB, [](int, int x, int y) { return level(255, x, y); }, kRgb, 8},
    {"rgb_option_on_grey_alpha", IM_RGB, true, IM_PNG_RGB,
     [](int p, int x, int y) { return p == 3 ? alpha_of(x, y) : any_byte(x, y); }, kRgba, 8},
    {"rgb_option_on_gray_space", IM_GRAY, false, IM_PNG_RGB, [](int, int x, int y) { return any_byte(x, y); }, kRgb, 8},
    {"rgb_option_on_map_space_alpha", IM_MAP, true, IM_PNG_RGB,
     [](int p, int x, int y) { return p == 3 ? alpha_of(x, y) : level(17, x, y); }, kRgba, 8},
};

// A picture of up to 256 colours (colour and alpha together) is written with
// a palette, unless IM_PNG_RGB asks for colour or a grey picture is as small
// in grey: its indices take 1, 2, 4 or 8 bits as the count of colours needs.
void palette_form(const imImage* image, int flags, int& colour_type, int& bit_depth) {
    if (flags & IM_PNG_RGB) return;
    std::vector<uint32_t> colours;
    const int green = image->color_space == IM_RGB ? 1 : 0, blue = image->color_space == IM_RGB ? 2 : 0;
    for (int y = 0; y < image->height; y++)
        for (int x = 0; x < image->width; x++) {
            const uint32_t c = sample(image, 0, x, y) | sample(image, green, x, y) << 8 |
                               sample(image, blue, x, y) << 16 |
                               (image->has_alpha ? sample(image, image->depth - 1, x, y) : 255u) << 24;
            if (std::find(colours.begin(), colours.end(), c) == colours.end()) colours.push_back(c);
        }
    const size_t n = colours.size();
    const int bits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    if (n > 256 || (colour_type == kGrey && bits >= bit_depth)) return;
    colour_type = kPalette;
    bit_depth = bits;
}

class PngForms : public ::testing::TestWithParam<std::tuple<FormCase, int>> {};

// Widths 1, 3, 7 and 9 end rows inside a byte at 1, 2 and 4 bits.
TEST_P(PngForms, SmallestExactFormReadsBack) {
    const FormCase& c = std::get<0>(GetParam());
    const int width = std::get<1>(GetParam()), height = 5;
    imImage* image = make_image(width, height, c.color_space, c.alpha, c.fn);
    const DecodedPng d = decode(encode(image, c.flags));
    int colour_type = c.colour_type, bit_depth = c.bit_depth;
    palette_form(image, c.flags, colour_type, bit_depth);
    EXPECT_EQ(d.colour_type, colour_type);
    EXPECT_EQ(d.bit_depth, bit_depth);
    expect_pixels(image, d);
    imImageDestroy(image);
}

INSTANTIATE_TEST_SUITE_P(Rows, PngForms, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::Values(1, 3, 7, 9, 64)),
                         [](const ::testing::TestParamInfo<std::tuple<FormCase, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_wide";
                         });

TEST(PngForms, RefusesWhatPngCannotHold) {
    const std::string path = unique_temp_path("save-refused.png");
    remove(path.c_str());
    for (auto space_type : {std::make_pair(IM_RGB, IM_USHORT), std::make_pair(IM_CMYK, IM_BYTE)}) {
        imImage* im = imImageCreate(2, 2, space_type.first, space_type.second);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(imImageSavePNG(im, path.c_str(), 0), EINVAL);
        size_t size = 0;
        EXPECT_EQ(imImageEncodePNG(im, 0, &size), nullptr);
        imImageDestroy(im);
    }
    EXPECT_EQ(fopen(path.c_str(), "rb"), nullptr);
}

// Real pictures: Debian's artwork (1920 x 1080, several deflate segments, so
// the seams between the threads' pieces are crossed) and Tango icons with alpha.
struct PictureCase {
    const char* name;
    const char* path;
    const char* package;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

const PictureCase kPictures[] = {
    {"homeworld", "/usr/share/desktop-base/homeworld-theme/grub/grub-16x9.png", "desktop-base"},
    {"softwaves", "/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png", "desktop-base"},
    {"spacefun", "/usr/share/desktop-base/spacefun-theme/grub/grub-4x3.png", "desktop-base"},
    {"tango_calculator", "/usr/share/icons/Tango/32x32/apps/accessories-calculator.png", "tango-icon-theme"},
    {"tango_folder", "/usr/share/icons/Tango/22x22/places/folder.png", "tango-icon-theme"},
};

// How a real picture is turned into an image of each form.
struct Variant {
    const char* name;
    int colour_type, bit_depth;  // what the file must be
    uint8_t (*grey)(int luma);   // null: the picture's own colours
};

const Variant kVariants[] = {
    {"colour", -1, 8, nullptr},
    {"grey", kGrey, 8, [](int luma) { return uint8_t(luma); }},
    {"grey_4_bits", kGrey, 4, [](int luma) { return uint8_t((luma + 8) / 17 * 17); }},
    {"black_and_white", kGrey, 1, [](int luma) { return uint8_t(luma < 128 ? 0 : 255); }},
};

class PngPictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PngPictures, EveryFormReadsBack) {
    const PictureCase& c = GetParam();
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(c.path, &w, &h, &n, 0);
    ASSERT_NE(px, nullptr) << c.path << " (Debian package " << c.package << ")";
    const bool alpha = n == 2 || n == 4;
    const int colours = n >= 3 ? 3 : 1;
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        // Plane row y is picture row h - 1 - y.
        imImage* image = make_image(w, h, IM_RGB, alpha, [&](int p, int x, int y) {
            const unsigned char* s = px + (static_cast<size_t>(h - 1 - y) * w + x) * n;
            if (p == 3) return s[n - 1];
            if (!v.grey) return s[colours == 3 ? p : 0];
            const int luma = colours == 3 ? (299 * s[0] + 587 * s[1] + 114 * s[2]) / 1000 : s[0];
            return v.grey(luma);
        });
        const DecodedPng d = decode(encode(image, 0));
        if (v.grey) {
            int colour_type = alpha ? kGreyAlpha : kGrey, bit_depth = alpha ? 8 : v.bit_depth;
            palette_form(image, 0, colour_type, bit_depth);
            EXPECT_EQ(d.colour_type, colour_type);
            EXPECT_EQ(d.bit_depth, bit_depth);
        }
        expect_pixels(image, d);
        imImageDestroy(image);
    }
    stbi_image_free(px);
}

INSTANTIATE_TEST_SUITE_P(Debian, PngPictures, ::testing::ValuesIn(kPictures), RowName());

// The script surface: Save and EncodePNG write the same file; failures name
// the path and the system's reason and leave no file behind.
class PngScript : public HostState {
  protected:
    // Runs chunk and returns the global "result" as a string.
    std::string result_of(const std::string& chunk) {
        run(chunk);
        lua_getglobal(lua.L, "result");
        size_t size = 0;
        const char* s = lua_tolstring(lua.L, -1, &size);
        std::string text = s ? std::string(s, size) : "(not a string)";
        lua_pop(lua.L, 1);
        return text;
    }

    // A 9 x 2 black-and-white picture in an RGB image, as a script sees it.
    std::string make_picture() {
        return "local img = im.ImageCreate(9, 2, im.RGB, im.BYTE)\n"
               "local plane = string.rep('\\0\\255\\255', 6)\n"
               "for p = 0, 2 do img:SetPlane(p, plane) end\n";
    }
};

TEST_F(PngScript, SaveWritesWhatEncodePngReturns) {
    const std::string path = unique_temp_path("script-save.png");
    const std::string saved = result_of(make_picture() + "img:Save([[" + path + "]], 'PNG', { rgb = true })\n"
                                        "local f = assert(io.open([[" + path + "]], 'rb'))\n"
                                        "local bytes = f:read('*a') f:close()\n"
                                        "assert(bytes == img:EncodePNG({ rgb = true }), 'Save and EncodePNG differ')\n"
                                        "assert(bytes ~= img:EncodePNG(), 'the rgb option changed nothing')\n"
                                        "result = bytes\n");
    const DecodedPng d = decode(Bytes(saved.begin(), saved.end()));
    EXPECT_EQ(d.colour_type, kRgb);
    const std::string plain = result_of(make_picture() + "img:Save([[" + path + "]]) result = img:EncodePNG()\n");
    const DecodedPng grey = decode(Bytes(plain.begin(), plain.end()));
    EXPECT_EQ(grey.colour_type, kGrey);
    EXPECT_EQ(grey.bit_depth, 1);
    ASSERT_EQ(grey.pixels.size(), 18u);
    EXPECT_EQ(grey.pixels[0], 0);
    EXPECT_EQ(grey.pixels[1], 255);
    remove(path.c_str());
}

struct WriteFailure {
    const char* name;
    std::string path;
    const char* reason;  // strerror's text for the failing call
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

std::vector<WriteFailure> write_failures() {
    std::vector<WriteFailure> cases = {
        {"missing_folder", unique_temp_path("no-such-folder") + "/x.png", strerror(ENOENT)},
#if defined(_WIN32)
        {"folder", ::testing::TempDir().substr(0, ::testing::TempDir().size() - 1), strerror(EACCES)},
#else
        {"folder", ::testing::TempDir().substr(0, ::testing::TempDir().size() - 1), strerror(EISDIR)},
        {"full_device", "/dev/full", strerror(ENOSPC)},
#endif
    };
    return cases;
}

class PngWriteFailures : public PngScript, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(PngWriteFailures, NameThePathAndTheReason) {
    const WriteFailure& c = GetParam();
    const std::string message = result_of(make_picture() + "local ok, message = pcall(img.Save, img, [[" + c.path +
                                          "]])\nassert(not ok, 'Save succeeded')\nresult = message\n");
    EXPECT_EQ(message, "can't write image to " + c.path + ": " + c.reason);
    if (c.name == std::string("missing_folder")) {
        EXPECT_EQ(fopen(c.path.c_str(), "rb"), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PngWriteFailures, ::testing::ValuesIn(write_failures()), RowName());

#if !defined(_WIN32)
// A write that fails part way (here: past the file size limit) leaves no
// half-written file behind.
TEST_F(PngScript, HalfWrittenFileIsRemoved) {
    const std::string path = unique_temp_path("half-written.png");
    remove(path.c_str());
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Noise, so that the file is far larger than the limit.
    const std::string message = result_of(
        "local img = im.ImageCreate(64, 64, im.RGB, im.BYTE)\n"
        "local seed, bytes = 1, {}\n"
        "for i = 1, 64 * 64 do seed = (seed * 1103515245 + 12345) % 2147483648 bytes[i] = string.char(seed % 251) end\n"
        "local plane = table.concat(bytes)\n"
        "img:SetPlane(0, plane) img:SetPlane(1, plane:reverse()) img:SetPlane(2, plane:sub(2) .. 'x')\n"
        "local ok, message = pcall(img.Save, img, [[" + path + "]])\n"
        "result = ok and 'saved' or message\n");
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message, "can't write image to " + path + ": " + strerror(EFBIG));
    EXPECT_EQ(fopen(path.c_str(), "rb"), nullptr) << path << " was left behind";
}
#endif

TEST_F(PngScript, OptionsMustBeATable) {
    const std::string message =
        result_of(make_picture() + "local ok, message = pcall(img.EncodePNG, img, 'rgb')\nresult = message\n");
    EXPECT_NE(message.find("table expected"), std::string::npos) << message;
}

// A worker's kept zlib stream must deflate every way exactly as a fresh
// stream does, whatever way (level, strategy, flush) it served before: the
// ways are compared by their sizes, and a stream left in another way's
// settings would change the bytes and the choice.
TEST(PngSegments, KeptStreamDeflatesAsAFreshOne) {
    const size_t width = 300, rows = 200, line = 3 * width + 1;  // 180 KB: sampled, three segments
    Bytes lines(line * rows, 0);
    uint32_t noise = 12345;
    for (size_t y = 0; y < rows; y++)
        for (size_t x = 0; x < 3 * width; x++) {
            noise = noise * 1103515245u + 12345u;
            // Flat stripes, a gradient and some noise: each way finds something.
            lines[y * line + 1 + x] = static_cast<uint8_t>(y / 40 % 2 ? x / 3 + y : (noise >> 24) % 8 + 100);
        }
    auto segment = [&](size_t s) {
        png::Lines l;
        l.line = line;
        l.rows = s < 2 ? 80 : rows - 160;
        l.data = lines.data() + s * 80 * line;
        l.above = s > 0 ? l.data - line + 1 : nullptr;
        return l;
    };
    png::DeflateState kept;
    png::Lines whole;
    whole.data = lines.data(), whole.line = line, whole.rows = rows;
    // The sample deflates (Z_FINISH) go through the kept stream first.
    EXPECT_EQ(png::ways_to_try(whole, 24, line * rows), png::ways_to_try(whole, 24, line * rows, &kept));
    for (size_t s = 0; s < 3; s++) {
        const png::Lines l = segment(s), before = s > 0 ? segment(s - 1) : png::Lines();
        for (int c : {1, 0, 3, 2, 4, 1}) {
            png::Deflated fresh, reused;
            std::string why;
            ASSERT_TRUE(png::deflate_segment(l, c, s > 0 ? &before : nullptr, (c + 1) % png::kCandidates, s == 2, 24,
                                             fresh, why)) << why;
            ASSERT_TRUE(png::deflate_segment(l, c, s > 0 ? &before : nullptr, (c + 1) % png::kCandidates, s == 2, 24,
                                             reused, why, &kept)) << why;
            EXPECT_EQ(fresh.bytes, reused.bytes) << png::candidate_name(c) << ", segment " << s;
            EXPECT_EQ(fresh.adler, reused.adler);
        }
    }
}


// A picture of many segments, fed to the encoder and taken back one segment
// at a time as the engine does: the file reads back, and the encoder keeps
// nothing per segment once the segments after it no longer need it (the
// heap in use after the last segment as after the tenth), so that memory is
// bounded however tall the picture.
TEST(PngSegments, MemoryStaysBoundedOverManySegments) {
#if !defined(TESMO_HEAP_IN_USE)
    GTEST_SKIP() << "needs glibc's mallinfo2";
#else
    const uint32_t width = 4096, rows = 12, segments = 60, height = rows * segments;
    const png::Form form = png::colour_form(false);
    const size_t line = png::row_size(width, form) + 1;
    Bytes lines(line * height, 0);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < 3 * width; x++) lines[y * line + 1 + x] = static_cast<uint8_t>(x / 3 + y + x % 3 * 80);
    auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    Bytes file;
    file.reserve(4 << 20);  // no growth of its own while the heap is compared
    png::DeflateState state;
    png::SegmentEncoder encoder(width, height, form, segments, png::Level::kDefault);
    size_t after_tenth = 0;
    for (uint32_t s = 0; s < segments; s++) {
        png::Lines l;
        l.data = lines.data() + s * rows * line, l.line = line, l.rows = rows;
        encoder.add(s, l, encoder.ways(l, &state));
        png::SegmentEncoder::Task task;
        while (encoder.next_task(task)) {
            encoder.run(task, &state);
            encoder.finish(task);
        }
        Bytes piece;
        while (encoder.take_piece(piece)) {
            file.insert(file.end(), piece.begin(), piece.end());
            piece.clear();
        }
        if (s == 9) after_tenth = in_use();
    }
    ASSERT_TRUE(encoder.done());
    ASSERT_LT(file.size(), file.capacity());
    EXPECT_LT(in_use(), after_tenth + 4 * line) << "heap in use grows by segment: " << after_tenth << " after the tenth";
    const DecodedPng d = decode(file);
    ASSERT_EQ(d.width, static_cast<int>(width));
    ASSERT_EQ(d.height, static_cast<int>(height));
    for (uint32_t y = 0; y < height; y++)
        ASSERT_EQ(memcmp(&d.pixels[y * 3 * width], &lines[y * line + 1], 3 * width), 0) << "row " << y;
#endif
}

}  // namespace
