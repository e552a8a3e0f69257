/* Lua binding of the imaging library: the module "im" and access to its images. */
#pragma once

#include <lua.hpp>

#include "im_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The image of a live image userdata at index, or null for any other value there. */
LUAQIN_API imImage* imlua_checkimage(lua_State* L, int index);
/* Pushes a new image userdata that owns image. */
LUAQIN_API void imlua_pushimage(lua_State* L, imImage* image);
/* Opens the module "im" as a global table; leaves it on the stack. */
LUAQIN_API int luaopen_im(lua_State* L);

#ifdef __cplusplus
}
#endif
