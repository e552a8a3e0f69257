// SPDX-License-Identifier: MIT
// Root of the host framework's class tree, and its logger.
#pragma once

#include "Export.h"

class VORMET_API Base {
  public:
    virtual ~Base();

    // printf-style log line, shown when level is within the host's verbosity.
    static void printm(int level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    VORMET_BASE_HOST_MEMBERS
};
