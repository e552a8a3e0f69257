// Symbol visibility of the host framework library.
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
