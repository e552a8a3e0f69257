-- SPDX-License-Identifier: MIT
-- The finder's native passes (host/rawscan/comparisons.cc, code_lengths.cc), reached
-- through LuaJIT's FFI: everything that goes over every lag or every byte of a
-- region.

local ffi = require "ffi"

-- The declarations are the C header beside this file, the one the native
-- code compiles against.
local here = debug.getinfo(1, "S").source:match("^@(.*)[/\\]") or "."
local header, why = io.open(here .. "/rawscan_native.h", "rb")
if not header then error("the finder's native declarations are missing: " .. why, 0) end
ffi.cdef(header:read("*a"))
header:close()

-- The comparisons live in the imaging library the runner links; on Windows
-- FFI's default namespace does not reach it, so it is named.
return ffi.os == "Windows" and ffi.load("luaqin.dll") or ffi.C
