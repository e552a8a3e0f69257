// SPDX-License-Identifier: MIT
// The stand-in host's own members of the framework's classes, built into them
// through VORMET_HOST_MEMBERS (include/vormet/Export.h) when the host and its
// own programs compile. Plug-ins never see them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VORMET_BASE_HOST_MEMBERS                                                      \
    /* The logger's verbosity: a line shows when its level is at most this. */       \
    static void setverbosity(int level);                                              \
    static int getverbosity();

#define VORMET_STRING_HOST_MEMBERS                                                    \
    const char* to_charp() const { return text_; }                                    \
                                                                                      \
  private:                                                                            \
    String(char* owned, size_t length, int); /* takes a malloc'd buffer */            \
                                                                                      \
  public:

// Bytes that readU8 takes without a call to read: a stream points these at the
// bytes it holds from its position on (all that is left of a stream over
// memory, a buffer of a file). Empty where it holds none: readU8 then reads one.
#define VORMET_HANDLE_BUFFER_MEMBERS                                                  \
  protected:                                                                          \
    const unsigned char* next_byte_ = nullptr;                                        \
    const unsigned char* end_byte_ = nullptr;                                         \
                                                                                      \
  private:                                                                            \
    uint8_t read_one(); /* readU8 through read */                                     \
                                                                                      \
  public:

#if !defined(VORMET_HANDLE_HOST_MEMBERS)
#  define VORMET_HANDLE_HOST_MEMBERS VORMET_HANDLE_BUFFER_MEMBERS
#endif

#define VORMET_LUA_HOST_MEMBERS                                                       \
    Lua();                          /* a new state with the standard libraries, owned */ \
    explicit Lua(lua_State* state); /* wraps a state owned elsewhere */               \
                                                                                      \
  private:                                                                            \
    Lua(const Lua&) = delete;                                                         \
    Lua& operator=(const Lua&) = delete;                                              \
    bool owned_;                                                                      \
                                                                                      \
  public:

#define VORMET_LUAOBJECT_HOST_MEMBERS                                                 \
    /* Pushes a new script object for obj; the script side deletes it when collected. */ \
    static void pushme(Lua* L, Base* obj);
