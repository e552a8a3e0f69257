// SPDX-License-Identifier: MIT
// Host pieces a user relies on: file streams, image creation.

#include "harness.h"

#include <stdio.h>
#include <string.h>

#include <ostream>

#include <vormet/GeneralException.h>

namespace {

TEST(FileHandle, MissingFileNamesIt) {
    // The folder is never created, so the open must fail.
    const std::string path = unique_temp_path("no-such-dir") + "/missing.raw";
    try {
        FileHandle h{String(path.c_str())};
        FAIL() << "opened " << path;
    } catch (const GeneralException& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(FileHandle, ReadsFileFromItsStart) {
    const std::string path = unique_temp_path("filehandle.raw");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite("\x01\x02\x03", 1, 3, f);
    // Closing flushes the three bytes to the file before FileHandle opens it.
    fclose(f);

    FileHandle h{String(path.c_str())};
    EXPECT_EQ(h.GetSize(), 3);
    // Skips the first byte, so the two reads give 2 and 3 and leave the position at 3, the file's
    // size.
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

// plane_size is in bytes: 4 x 3 samples of 2 bytes make 24. The last two rows overflow an int:
// 65536 squared is 2^32, which wraps to 0 in 32 bits, and 46341 squared is 2147488281, just above
// 2147483647.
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
        // Destroying null must be harmless; if creation succeeded against expectation, this frees
        // the image.
        imImageDestroy(im);
        return;
    }
    // Stops the test here on null, since the lines below read through the pointer.
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->depth, c.depth);
    EXPECT_EQ(im->plane_size, c.plane_size);
    for (int i = 0; i < im->depth; i++) EXPECT_EQ(plane(im, i), repeat(c.plane_size, 0)) << "plane " << i;
    imImageDestroy(im);
}

// The rows have no name field, so RowName can't serve and gtest numbers them.
INSTANTIATE_TEST_SUITE_P(Rows, ImageCreate, ::testing::ValuesIn(kCreateCases));

}  // namespace
