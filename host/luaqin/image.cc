// SPDX-License-Identifier: MIT
// Image records: creation, alpha plane, destruction.

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "luaqin.h"

namespace {
// Room for the most colour planes (CMYK) plus alpha.
const int kMaxPlanes = 5;

// Bytes per sample; 0 marks an unknown type, which imImageCreate turns into a null result.
int sample_size(int data_type) {
    switch (data_type) {
    case IM_BYTE: return 1;
    case IM_USHORT: return 2;
    case IM_INT: return 4;
    case IM_FLOAT: return 4;
    case IM_CFLOAT: return 8;
    }
    return 0;
}

// Alpha is left out of the count: the largest, 4 for IM_CMYK, plus one alpha plane fills the
// kMaxPlanes slots.
int colour_planes(int color_space) {
    switch (color_space) {
    case IM_RGB: case IM_YCBCR: case IM_LAB: case IM_LUV: case IM_XYZ: return 3;
    case IM_CMYK: return 4;
    case IM_MAP: case IM_GRAY: case IM_BINARY: return 1;
    }
    return 0;
}
}  // namespace

imImage* imImageCreate(int width, int height, int color_space, int data_type) {
    const int sample = sample_size(data_type), planes = colour_planes(color_space);
    if (width <= 0 || height <= 0 || !sample || !planes) return nullptr;
    const int64_t plane_size = static_cast<int64_t>(width) * height * sample;
    if (plane_size * planes > INT_MAX) return nullptr;

    imImage* image = static_cast<imImage*>(calloc(1, sizeof(imImage)));
    if (!image) return nullptr;
    // The zeroed array has a slot for alpha from the start, and lets imImageDestroy run on an
    // image whose planes are only partly allocated.
    image->data = static_cast<void**>(calloc(kMaxPlanes, sizeof(void*)));
    if (!image->data) {
        free(image);
        return nullptr;
    }
    image->width = width;
    image->height = height;
    image->color_space = color_space;
    image->data_type = data_type;
    image->depth = planes;
    image->line_size = width * sample;
    image->plane_size = static_cast<int>(plane_size);
    // For a 3 x 2 IM_RGB image of IM_USHORT: line_size 6, plane_size 12, size 36 and count 6.
    image->size = static_cast<int>(plane_size * planes);
    image->count = width * height;
    for (int i = 0; i < planes; i++) {
        image->data[i] = calloc(1, static_cast<size_t>(plane_size));
        if (!image->data[i]) {
            imImageDestroy(image);
            return nullptr;
        }
    }
    return image;
}

// Returns 1 without touching the plane when alpha is already there. The allocation comes before
// any field changes, so a failure leaves the image as it was.
int imImageAddAlpha(imImage* image) {
    if (image->has_alpha) return 1;
    void* plane = calloc(1, static_cast<size_t>(image->plane_size));
    if (!plane) return 0;
    // Until now depth counts colour planes only, so it is also the index of the free slot: in RGB,
    // alpha goes to data[3] and depth becomes 4.
    image->data[image->depth] = plane;
    image->depth += 1;
    image->has_alpha = 1;
    return 1;
}

void imImageDestroy(imImage* image) {
    if (!image) return;
    // Goes over every slot, not just depth of them; free ignores the null ones.
    for (int i = 0; i < kMaxPlanes; i++) free(image->data[i]);
    free(image->data);
    free(image);
}
