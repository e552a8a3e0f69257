// SPDX-License-Identifier: MIT
// Symbol visibility of the host framework library, and where a host puts
// members of its own.
#pragma once

#if defined(_WIN32)
#  if defined(VORMET_BUILDING)
#    define VORMET_API __declspec(dllexport)
#  else
#    define VORMET_API __declspec(dllimport)
#  endif
#else
#  define VORMET_API __attribute__((visibility("default")))
#endif

// These headers declare what a plug-in may rely on and nothing else. A host
// builds its own members into the classes (state, constructors, accessors)
// through VORMET_HOST_MEMBERS, a header it names when it compiles: plug-ins
// never name one, so they see none of it, and a host may change all of it.
#if defined(VORMET_HOST_MEMBERS)
#  include VORMET_HOST_MEMBERS
#endif
#if !defined(VORMET_BASE_HOST_MEMBERS)
#  define VORMET_BASE_HOST_MEMBERS
#endif
#if !defined(VORMET_STRING_HOST_MEMBERS)
#  define VORMET_STRING_HOST_MEMBERS
#endif
#if !defined(VORMET_HANDLE_HOST_MEMBERS)
#  define VORMET_HANDLE_HOST_MEMBERS
#endif
#if !defined(VORMET_LUA_HOST_MEMBERS)
#  define VORMET_LUA_HOST_MEMBERS
#endif
#if !defined(VORMET_LUAOBJECT_HOST_MEMBERS)
#  define VORMET_LUAOBJECT_HOST_MEMBERS
#endif
