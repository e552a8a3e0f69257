// SPDX-License-Identifier: MIT
// Immutable text of the host framework; every message is built from these.
#pragma once

#include <stddef.h>

#include "Base.h"

class VORMET_API String : public Base {
  public:
    // A length of -1 takes the text up to its terminating zero.
    String(const char* text = "", int length = -1);
    String(int number);
    String(const String& other);
    String& operator=(const String& other);
    ~String() override;

    String operator+(const String& other) const;
    VORMET_API friend String operator+(const char* left, const String& right);

    VORMET_STRING_HOST_MEMBERS

  private:
    // Declared for the object's size alone: a caller builds Strings on its own stack.
    char* text_;
    size_t length_;
};

VORMET_API String operator+(const char* left, const String& right);
