// SPDX-License-Identifier: MIT
// The framework's one exception class; thrown by value, caught by reference.
// Its message is what() of the standard exception it also is.
#pragma once

#include <exception>

#include "Base.h"
#include "String.h"

class VORMET_API GeneralException : public Base, public std::exception {
  public:
    explicit GeneralException(const String& message);
    GeneralException(const GeneralException& other);
    ~GeneralException() override;
    const char* what() const noexcept override;

  private:
    GeneralException& operator=(const GeneralException&) = delete;
    // Declared for the object's size alone: a thrower builds the exception object.
    String message_;
};
