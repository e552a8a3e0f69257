// SPDX-License-Identifier: MIT
// File facts the tools need and Lua lacks: what a path is, which file it is,
// whether it may be written, replacing a file in one step, whether a standard
// stream is a terminal; and the temporary files beside an output that an
// interruption removes (temporary.cc).
#pragma once

#include <lua.hpp>

// Adds stat, writable, replace, isatty and the temporary files' functions to
// the global table "tesmo".
void tesmo_register_files(lua_State* L);

// Adds tempfile, settle, discard and oninterrupt to the global table "tesmo".
void tesmo_register_temporary(lua_State* L);

// Pushes nil, reason and, when kind is not null, kind; gives the number pushed.
int tesmo_push_failure(lua_State* L, const char* reason, const char* kind = nullptr);

// What a failure was, in a word scripts can test whatever the system's
// language: "exists" (the path was taken), "missing" (nothing there), or null.
#if defined(_WIN32)
const char* tesmo_failure_kind(unsigned long code);
// The system's text for an error code, without its line break.
const char* tesmo_windows_reason(unsigned long code, char (&buffer)[256]);
#else
const char* tesmo_failure_kind(int code);
#endif
