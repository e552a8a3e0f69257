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

#ifdef __cplusplus
extern "C" {
#endif

/* A new image with every sample 0, or null when the arguments or memory do not allow one. */
LUAQIN_API imImage* imImageCreate(int width, int height, int color_space, int data_type);
/* Adds a zeroed alpha plane; returns 0 when memory is short. */
LUAQIN_API int imImageAddAlpha(imImage* image);
LUAQIN_API void imImageDestroy(imImage* image);
/* PNG output of a byte image of RGB, GRAY or MAP (as grey), with or without
   alpha, top row first, in the smallest exact form: grey at 1, 2, 4 or 8 bits
   when its colour planes are equal (grey + alpha with alpha), else RGB or RGBA.
   flags: 0, or IM_PNG_RGB to write colour always. */
#define IM_PNG_RGB 1
/* Writes the PNG file; returns 0, or the errno value of what failed (EINVAL for
   an image PNG cannot hold). A regular file left half-written is removed. */
LUAQIN_API int imImageSavePNG(const imImage* image, const char* path, int flags);
/* The PNG file's bytes in a buffer for free(), and their number in *size;
   null for an image PNG cannot hold or when memory is short. */
LUAQIN_API unsigned char* imImageEncodePNG(const imImage* image, int flags, size_t* size);

#ifdef __cplusplus
}
#endif
