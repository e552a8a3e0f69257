// SPDX-License-Identifier: MIT
// A file of this process's own for the targets that read their input from a
// file: in $TMPDIR (the fuzzing script gives each run a folder it clears, as
// a run killed at its time limit leaves it behind), else /tmp.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string scratch_file(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/" + name + "-" + std::to_string(getpid()) + ".raw";
}
