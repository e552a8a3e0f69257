// The framework's one exception class; thrown by value, caught by reference.
#pragma once

#include "Base.h"
#include "String.h"

class VORMET_API GeneralException : public Base {
  public:
    explicit GeneralException(const String& message);
    GeneralException(const GeneralException& other);
    ~GeneralException() override;

    const char* GetMsg() const { return message_.to_charp(); }

  private:
    GeneralException& operator=(const GeneralException&) = delete;
    String message_;
};
