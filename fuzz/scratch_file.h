// SPDX-License-Identifier: MIT
// The file of this process's own, removed at exit, for the targets that read
// their input from a file: in $TMPDIR (the fuzzing script gives each run a
// folder it clears, as a run killed at its time limit leaves it behind),
// else /tmp.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string scratch_file(const char* name) {
    static std::string path;
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder && *folder ? folder : "/tmp") + "/" + name + "-" + std::to_string(getpid()) + ".raw";
    static const bool removed_at_exit = std::atexit([] { unlink(path.c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}
