// SPDX-License-Identifier: MIT
/* The imaging library's own API in the stand-in host: creating and freeing
   images, PNG output, and the script module "im". */
#pragma once

#include <lua.hpp>

#include <im/im_image.h>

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
   flags: 0, or IM_PNG_RGB to write colour always; IM_PNG_FAST to deflate one
   quick way, IM_PNG_BEST to try every way. */
#define IM_PNG_RGB 1
#define IM_PNG_FAST 2
#define IM_PNG_BEST 4
/* Writes the PNG file; returns 0, the errno value of what failed (EINVAL for
   an image PNG cannot hold), or IM_PNG_ENCODER_FAILED when the compressor
   failed (imImagePNGFailure says how). A regular file left half-written is
   removed. A GRAY image of IM_USHORT is written as 16-bit grey. */
#define IM_PNG_ENCODER_FAILED (-1)
LUAQIN_API int imImageSavePNG(const imImage* image, const char* path, int flags);
/* The PNG file's bytes in a buffer for free(), and their number in *size;
   null when the image can't be written, memory is short or the compressor
   failed: imImagePNGFailure says which. */
LUAQIN_API unsigned char* imImageEncodePNG(const imImage* image, int flags, size_t* size);
/* Why the calling thread's last PNG encoding failed. */
LUAQIN_API const char* imImagePNGFailure(void);

/* Pushes a new image userdata that owns image. */
LUAQIN_API void imlua_pushimage(lua_State* L, imImage* image);
/* Opens the module "im" as a global table; leaves it on the stack. */
LUAQIN_API int luaopen_im(lua_State* L);

#ifdef __cplusplus
}
#endif
