// SPDX-License-Identifier: MIT
/* The imaging library's image record: planes of samples, origin at the bottom-left. */
#pragma once

#include <stddef.h>

#include "im.h"

#if defined(_WIN32)
#  if defined(LUAQIN_BUILDING)
#    define LUAQIN_API __declspec(dllexport)
#  else
#    define LUAQIN_API __declspec(dllimport)
#  endif
#else
#  define LUAQIN_API __attribute__((visibility("default")))
#endif

typedef struct _imImage {
    int width;
    int height;
    int color_space;   /* an imColorSpace */
    int data_type;     /* an imDataType */
    int has_alpha;
    int depth;         /* planes: colour planes plus alpha */
    int line_size;     /* bytes in one row of one plane */
    int plane_size;    /* bytes in one plane */
    int size;          /* bytes in all colour planes */
    int count;         /* samples in one plane */
    void** data;       /* one pointer per plane */
    long* palette;
    int palette_count;
    void* attrib_table;
} imImage;
