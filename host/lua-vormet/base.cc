// SPDX-License-Identifier: MIT
// Base, String and the exception classes of the host framework.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <vormet/Base.h>
#include <vormet/GeneralException.h>
#include <vormet/String.h>

namespace {
// Supplies the log switch, the text type and the exception that the rest of the host builds on. A
// String owns one malloc'd buffer of its length plus a closing zero, and copying one duplicates
// that buffer, so no two share it. GeneralException carries its message as a String, and the
// verbosity is one value for the whole process.
int verbosity = 0;

char* copy_text(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) throw std::bad_alloc();
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}
}  // namespace

Base::~Base() {}

void Base::printm(int level, const char* format, ...) {
    if (level > verbosity) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

void Base::setverbosity(int level) { verbosity = level; }
int Base::getverbosity() { return verbosity; }

// A negative length means that text ends at its first zero; a given length is copied as it stands,
// zeros inside included.
String::String(const char* text, int length) {
    if (!text) text = "";
    length_ = length < 0 ? ::strlen(text) : static_cast<size_t>(length);
    text_ = copy_text(text, length_);
}

String::String(int number) {
    char buffer[16];
    length_ = static_cast<size_t>(snprintf(buffer, sizeof buffer, "%d", number));
    text_ = copy_text(buffer, length_);
}

String::String(const String& other) : Base(other), text_(copy_text(other.text_, other.length_)), length_(other.length_) {}

String::String(char* owned, size_t length, int) : text_(owned), length_(length) {}

String& String::operator=(const String& other) {
    if (this != &other) {
        // Copied before the old buffer is freed, so a failed allocation leaves this string as it
        // was.
        char* copy = copy_text(other.text_, other.length_);
        free(text_);
        text_ = copy;
        length_ = other.length_;
    }
    return *this;
}

String::~String() { free(text_); }

String String::operator+(const String& other) const {
    char* joined = static_cast<char*>(malloc(length_ + other.length_ + 1));
    if (!joined) throw std::bad_alloc();
    memcpy(joined, text_, length_);
    // The extra byte is other's closing zero, which ends the joined text too.
    memcpy(joined + length_, other.text_, other.length_ + 1);
    return String(joined, length_ + other.length_, 0);
}

String operator+(const char* left, const String& right) { return String(left) + right; }

GeneralException::GeneralException(const String& message) : message_(message) {}
GeneralException::GeneralException(const GeneralException& other)
    : Base(other), std::exception(other), message_(other.message_) {}
GeneralException::~GeneralException() {}
const char* GeneralException::what() const noexcept { return message_.to_charp(); }
