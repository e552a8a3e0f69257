// SPDX-License-Identifier: MIT
// The script module "im": images as userdata, with the binding's names.

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <im/imlua.h>

#include "luaqin.h"

namespace {
// Wraps image records in Lua userdata and gives scripts methods to create, read, change and save
// them. luaopen_im has to run before an image is pushed, since it builds the metatable that
// imlua_pushimage attaches and image_box compares against. Most methods reach the image through
// check_live, which raises an error once Destroy has been called; Destroy, __gc and __tostring go
// through image_box and accept a destroyed image. Failures are raised as Lua errors, which leave
// the C function at once, so nothing after a failed check runs.
const char kImageMeta[] = "imImage";

// An image userdata. Destroy takes the image away from scripts at once but
// frees it only with the userdata: native code that holds the image of a
// userdata on its stack (a fill whose configuration's metamethods call
// Destroy) must not see it freed under it.
struct ImageBox {
    imImage* image;    // null once destroyed
    imImage* retired;  // what Destroy took away, freed by __gc
};

// Recognises an image by its metatable being the very one registered under kImageMeta, and returns
// null for anything else. The type test is needed because lua_touserdata also gives a pointer for
// light userdata, which has no ImageBox behind it.
ImageBox* image_box(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    if (!p || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
    luaL_getmetatable(L, kImageMeta);
    const bool ours = lua_rawequal(L, -1, -2) != 0;
    // Drops both metatables, so the stack is as the caller left it.
    lua_pop(L, 2);
    return ours ? static_cast<ImageBox*>(p) : nullptr;
}

// Neither luaL_typerror nor luaL_error returns, so box is not null at the second test and the
// result is never null.
imImage* check_live(lua_State* L) {
    ImageBox* box = image_box(L, 1);
    if (!box) luaL_typerror(L, 1, "imImage");
    if (!box->image) luaL_error(L, "image was destroyed");
    return box->image;
}

int image_create(lua_State* L) {
    const lua_Number w = luaL_checknumber(L, 1), h = luaL_checknumber(L, 2);
    const lua_Number space = luaL_checknumber(L, 3), type = luaL_checknumber(L, 4);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. A
    // fraction is cut off by the cast further down: 2.7 becomes 2.
    if (!(w >= 1 && w <= INT_MAX && h >= 1 && h <= INT_MAX))
        return luaL_error(L, "image size must be positive, not %f x %f", w, h);
    // The range is tested first because converting a double that int cannot hold is undefined; the
    // comparison after it refuses fractions.
    if (!(space >= IM_RGB && space <= IM_XYZ) || space != static_cast<int>(space))
        return luaL_error(L, "unknown colour space %f", space);
    if (!(type >= IM_BYTE && type <= IM_CFLOAT) || type != static_cast<int>(type))
        return luaL_error(L, "unknown data type %f", type);
    imImage* image = imImageCreate(static_cast<int>(w), static_cast<int>(h), static_cast<int>(space),
                                   static_cast<int>(type));
    if (!image) return luaL_error(L, "image of %d x %d does not fit in memory", static_cast<int>(w),
                                  static_cast<int>(h));
    imlua_pushimage(L, image);
    return 1;
}

int image_width(lua_State* L) { lua_pushinteger(L, check_live(L)->width); return 1; }
int image_height(lua_State* L) { lua_pushinteger(L, check_live(L)->height); return 1; }
int image_color_space(lua_State* L) { lua_pushinteger(L, check_live(L)->color_space); return 1; }
int image_data_type(lua_State* L) { lua_pushinteger(L, check_live(L)->data_type); return 1; }
int image_depth(lua_State* L) { lua_pushinteger(L, check_live(L)->depth); return 1; }
int image_has_alpha(lua_State* L) { lua_pushboolean(L, check_live(L)->has_alpha); return 1; }

int image_add_alpha(lua_State* L) {
    if (!imImageAddAlpha(check_live(L))) return luaL_error(L, "no memory for an alpha plane");
    return 0;
}

// A second Destroy does nothing: image is already null, so retired keeps the pointer that __gc has
// to free.
int image_destroy(lua_State* L) {
    ImageBox* box = image_box(L, 1);
    if (!box) return luaL_typerror(L, 1, "imImage");
    if (box->image) {
        box->retired = box->image;
        box->image = nullptr;
    }
    return 0;
}

// Planes count from 0, with alpha last. In an image of 3 planes, 2 is accepted, 3 fails the range,
// and 1.5 passes it but differs from its cast value 1.
int check_plane(lua_State* L, const imImage* image) {
    const lua_Number i = luaL_checknumber(L, 2);
    if (!(i >= 0 && i < image->depth) || i != static_cast<int>(i))
        return luaL_error(L, "no plane %f in an image of %d planes", i, image->depth);
    return static_cast<int>(i);
}

int image_get_plane(lua_State* L) {
    imImage* image = check_live(L);
    const int i = check_plane(L, image);
    // lua_pushlstring copies the bytes, zeros included, so the script's string does not change
    // with later SetPlane calls.
    lua_pushlstring(L, static_cast<const char*>(image->data[i]), static_cast<size_t>(image->plane_size));
    return 1;
}

int image_set_plane(lua_State* L) {
    imImage* image = check_live(L);
    const int i = check_plane(L, image);
    size_t size;
    const char* bytes = luaL_checklstring(L, 3, &size);
    // The length has to match exactly, because the copy below writes as many bytes as the string
    // holds.
    if (size != static_cast<size_t>(image->plane_size))
        return luaL_error(L, "plane of %d bytes given %d bytes", image->plane_size, static_cast<int>(size));
    memcpy(image->data[i], bytes, size);
    return 0;
}

// Pushes the bytes of the buffer in upvalue 1, as many as argument 1 says.
int push_bytes(lua_State* L) {
    lua_pushlstring(L, static_cast<const char*>(lua_touserdata(L, lua_upvalueindex(1))),
                    static_cast<size_t>(lua_tointeger(L, 1)));
    return 1;
}

// The options table at index: { rgb = true } writes colour even for a grey picture.
int png_flags(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return 0;
    luaL_checktype(L, index, LUA_TTABLE);
    lua_getfield(L, index, "rgb");
    // Lua truth applies: every value except nil and false turns the flag on, so rgb = 0 does as
    // well.
    const int flags = lua_toboolean(L, -1) ? IM_PNG_RGB : 0;
    lua_pop(L, 1);
    return flags;
}

// Raises an error for what the PNG writer does not take. A byte image may have alpha, while a
// 16-bit GRAY one passes only without it.
imImage* check_png_image(lua_State* L) {
    imImage* image = check_live(L);
    const bool bytes = image->data_type == IM_BYTE &&
                       (image->color_space == IM_RGB || image->color_space == IM_GRAY || image->color_space == IM_MAP);
    const bool grey16 = image->data_type == IM_USHORT && image->color_space == IM_GRAY && !image->has_alpha;
    if (!bytes && !grey16) luaL_error(L, "only byte images in RGB, GRAY or MAP, or 16-bit GRAY, can be saved as PNG");
    return image;
}

int image_save(lua_State* L) {
    imImage* image = check_png_image(L);
    const char* path = luaL_checkstring(L, 2);
    const char* format = luaL_optstring(L, 3, "PNG");
    if (strcmp(format, "PNG") != 0) return luaL_error(L, "unknown image format %s", format);
    // Reading the options can run an __index metamethod that calls Destroy on this image; the
    // pointer stays valid because Destroy only moves it to retired.
    const int error = imImageSavePNG(image, path, png_flags(L, 4));
    // IM_PNG_ENCODER_FAILED is no errno value, so its text comes from imImagePNGFailure; other
    // codes go to strerror.
    if (error) return luaL_error(L, "can't write image to %s: %s", path,
                                 error == IM_PNG_ENCODER_FAILED ? imImagePNGFailure() : strerror(error));
    return 0;
}

int image_encode_png(lua_State* L) {
    imImage* image = check_png_image(L);
    size_t size = 0;
    unsigned char* png = imImageEncodePNG(image, png_flags(L, 2), &size);
    if (!png) return luaL_error(L, "can't encode a PNG of %d x %d: %s", image->width, image->height, imImagePNGFailure());
    // Copied into Lua's heap first: a memory error there must not leak the buffer.
    lua_pushlightuserdata(L, png);
    lua_pushcclosure(L, push_bytes, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(size));
    // The protected call comes back here whether or not the copy succeeds, so png is freed either
    // way. It leaves one value on top: the string, or the error message that lua_error raises
    // again.
    const int status = lua_pcall(L, 1, 1, 0);
    free(png);
    if (status != 0) return lua_error(L);
    return 1;
}

// At most one of the two pointers is set, and imImageDestroy accepts null for the other. Clearing
// both makes a repeated call harmless.
int image_gc(lua_State* L) {
    ImageBox* box = image_box(L, 1);
    if (box) {
        imImageDestroy(box->image);
        imImageDestroy(box->retired);
        box->image = box->retired = nullptr;
    }
    return 0;
}

// Raises no error for a destroyed image, so printing one still works.
int image_tostring(lua_State* L) {
    ImageBox* box = image_box(L, 1);
    if (box && box->image)
        lua_pushfstring(L, "imImage(%d x %d)", box->image->width, box->image->height);
    else
        lua_pushliteral(L, "imImage(destroyed)");
    return 1;
}

const luaL_Reg image_methods[] = {
    {"Width", image_width},       {"Height", image_height},       {"ColorSpace", image_color_space},
    {"DataType", image_data_type}, {"Depth", image_depth},         {"HasAlpha", image_has_alpha},
    {"AddAlpha", image_add_alpha}, {"Destroy", image_destroy},     {"GetPlane", image_get_plane},
    {"SetPlane", image_set_plane}, {"Save", image_save},           {"EncodePNG", image_encode_png},
    {nullptr, nullptr}};

const luaL_Reg module_functions[] = {{"ImageCreate", image_create}, {nullptr, nullptr}};

struct Constant {
    const char* name;
    int value;
};

const Constant constants[] = {
    {"BYTE", IM_BYTE},   {"USHORT", IM_USHORT}, {"INT", IM_INT},     {"FLOAT", IM_FLOAT},
    {"CFLOAT", IM_CFLOAT}, {"RGB", IM_RGB},     {"MAP", IM_MAP},     {"GRAY", IM_GRAY},
    {"BINARY", IM_BINARY}, {"CMYK", IM_CMYK},   {"YCBCR", IM_YCBCR}, {"LAB", IM_LAB},
    {"LUV", IM_LUV},     {"XYZ", IM_XYZ}};
}  // namespace

// Null means either that the value is not an image or that it was destroyed; unlike check_live,
// this raises no error.
imImage* imlua_checkimage(lua_State* L, int index) {
    ImageBox* box = image_box(L, index);
    return box ? box->image : nullptr;
}

void imlua_pushimage(lua_State* L, imImage* image) {
    ImageBox* box = static_cast<ImageBox*>(lua_newuserdata(L, sizeof(ImageBox)));
    // Both fields are set before the metatable is attached, because lua_newuserdata does not clear
    // its memory and __gc would free whatever they held.
    box->image = image;
    box->retired = nullptr;
    luaL_getmetatable(L, kImageMeta);
    lua_setmetatable(L, -2);
}

int luaopen_im(lua_State* L) {
    // True only when the metatable is new, so opening the module again does not rebuild it. The
    // metatable is on the stack in both cases, hence the pop after the block.
    if (luaL_newmetatable(L, kImageMeta)) {
        lua_newtable(L);
        // With a null name, luaL_register fills the table on top of the stack, which then becomes
        // __index so that img:Width() finds its method.
        luaL_register(L, nullptr, image_methods);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, image_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, image_tostring);
        lua_setfield(L, -2, "__tostring");
    }
    lua_pop(L, 1);
    // Leaves the module table on the stack; the loop adds the constants to it, and it is the one
    // value returned.
    luaL_register(L, "im", module_functions);
    for (const Constant& c : constants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, -2, c.name);
    }
    return 1;
}
