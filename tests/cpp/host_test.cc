// Host pieces a user relies on: file streams, image creation, PNG output.

#include "harness.h"

#include <stdio.h>
#include <string.h>

#include <ostream>

#include <vormet/GeneralException.h>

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

TEST(FileHandle, MissingFileNamesIt) {
    const std::string path = ::testing::TempDir() + "no-such-dir/missing.raw";
    try {
        FileHandle h{String(path.c_str())};
        FAIL() << "opened " << path;
    } catch (const GeneralException& e) {
        EXPECT_NE(std::string(e.GetMsg()).find(path), std::string::npos) << e.GetMsg();
    }
}

TEST(FileHandle, ReadsFileFromItsStart) {
    const std::string path = ::testing::TempDir() + "tesmo-filehandle.raw";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite("\x01\x02\x03", 1, 3, f);
    fclose(f);

    FileHandle h{String(path.c_str())};
    EXPECT_EQ(h.GetSize(), 3);
    h.seek(1);
    EXPECT_EQ(h.readU8(), 2);
    EXPECT_EQ(h.readU8(), 3);
    EXPECT_EQ(h.tell(), h.GetSize());
    remove(path.c_str());
}

struct CreateCase {
    int width, height, color_space, data_type;
    int depth, plane_size;  // depth 0: creation refused
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " space " << c.color_space << " type " << c.data_type;
}

const CreateCase kCreateCases[] = {
    {4, 3, IM_RGB, IM_BYTE, 3, 12},
    {4, 3, IM_GRAY, IM_USHORT, 1, 24},
    {2, 3, IM_CMYK, IM_CFLOAT, 4, 48},
    {0, 3, IM_RGB, IM_BYTE, 0, 0},
    {4, -1, IM_RGB, IM_BYTE, 0, 0},
    {4, 3, IM_RGB, IM_CFLOAT + 1, 0, 0},
    {4, 3, IM_RGB, -1, 0, 0},
    {4, 3, IM_XYZ + 1, IM_BYTE, 0, 0},
    {4, 3, -1, IM_BYTE, 0, 0},
    {65536, 65536, IM_RGB, IM_BYTE, 0, 0},
    {46341, 46341, IM_GRAY, IM_BYTE, 0, 0},
};

class ImageCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(ImageCreate, ZeroedPlanesOrNull) {
    const CreateCase& c = GetParam();
    imImage* im = imImageCreate(c.width, c.height, c.color_space, c.data_type);
    if (c.depth == 0) {
        EXPECT_EQ(im, nullptr);
        imImageDestroy(im);
        return;
    }
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->depth, c.depth);
    EXPECT_EQ(im->plane_size, c.plane_size);
    for (int i = 0; i < im->depth; i++) EXPECT_EQ(plane(im, i), repeat(c.plane_size, 0)) << "plane " << i;
    imImageDestroy(im);
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageCreate, ::testing::ValuesIn(kCreateCases));

struct PngCase {
    const char* name;
    int color_space;
    bool alpha;
    int channels;
};

void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

const PngCase kPngCases[] = {
    {"rgb", IM_RGB, false, 3},
    {"rgb_alpha", IM_RGB, true, 4},
    {"gray", IM_GRAY, false, 1},
    {"gray_alpha", IM_GRAY, true, 2},
};

class SavePng : public ::testing::TestWithParam<PngCase> {};

// Every sample differs, so a swapped row, column or channel shows.
TEST_P(SavePng, ReadsBackBottomRowLast) {
    const PngCase& c = GetParam();
    const int width = 3, height = 2;
    imImage* im = imImageCreate(width, height, c.color_space, IM_BYTE);
    ASSERT_NE(im, nullptr);
    if (c.alpha) {
        ASSERT_EQ(imImageAddAlpha(im), 1);
    }
    for (int p = 0; p < im->depth; p++)
        for (int i = 0; i < im->plane_size; i++) static_cast<uint8_t*>(im->data[p])[i] = static_cast<uint8_t>(40 * p + 7 * i + 1);

    const std::string path = ::testing::TempDir() + "tesmo-save-" + c.name + ".png";
    ASSERT_EQ(imImageSavePNG(im, path.c_str(), 0), 0);
    int w = 0, h = 0, n = 0;
    unsigned char* png = stbi_load(path.c_str(), &w, &h, &n, 0);
    ASSERT_NE(png, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    ASSERT_EQ(n, c.channels);
    for (int row = 0; row < height; row++)
        for (int x = 0; x < width; x++)
            for (int ch = 0; ch < n; ch++) {
                const int idx = (height - 1 - row) * width + x;
                EXPECT_EQ(png[(row * width + x) * n + ch], static_cast<uint8_t*>(im->data[ch])[idx])
                    << "png row " << row << " column " << x << " channel " << ch;
            }
    stbi_image_free(png);
    imImageDestroy(im);
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, SavePng, ::testing::ValuesIn(kPngCases), RowName());

TEST(SavePng, RefusesWhatPngCannotHold) {
    const std::string path = ::testing::TempDir() + "tesmo-save-refused.png";
    for (auto space_type : {std::make_pair(IM_RGB, IM_USHORT), std::make_pair(IM_CMYK, IM_BYTE)}) {
        imImage* im = imImageCreate(2, 2, space_type.first, space_type.second);
        ASSERT_NE(im, nullptr);
        EXPECT_NE(imImageSavePNG(im, path.c_str(), 0), 0);
        imImageDestroy(im);
    }
    EXPECT_EQ(fopen(path.c_str(), "rb"), nullptr);
}

}  // namespace
