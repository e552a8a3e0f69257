// Root of the host framework's class tree, and its logger.
#pragma once

#include "Export.h"

class VORMET_API Base {
  public:
    virtual ~Base();

    // printf-style log line, written as formatted when level <= the verbosity.
    static void printm(int level, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // Host-side control of the logger; 0 shows only level-0 lines.
    static void setverbosity(int level);
    static int getverbosity();
};
