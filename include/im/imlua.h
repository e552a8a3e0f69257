// SPDX-License-Identifier: MIT
/* Lua binding of the imaging library: the image behind a script value. */
#pragma once

#include <lua.hpp>

#include "im_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The image of a live image userdata at index, or null for any other value there. */
LUAQIN_API imImage* imlua_checkimage(lua_State* L, int index);

#ifdef __cplusplus
}
#endif
