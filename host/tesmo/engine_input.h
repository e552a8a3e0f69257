// SPDX-License-Identifier: MIT
// Where raw2png's engine reads its bytes: a regular file read in place at
// any position (past 2 GiB on the 32-bit builds too), an open stream read in
// order, and a temporary spool for a stream that must be read out of order.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace tesmo {

// A failed read: the system's reason.
struct ReadFailure {
    std::string why;
};

class Input {
  public:
    virtual ~Input() {}
    virtual bool seekable() const = 0;
    // Seekable inputs: up to n bytes from position; fewer only at the end.
    // Safe to call from several threads at once.
    virtual size_t read_at(uint64_t position, unsigned char* buffer, size_t n) = 0;
    // Inputs read in order: the next n bytes; fewer only at the end.
    virtual size_t read_next(unsigned char* buffer, size_t n) = 0;
};

// A regular file, opened by name; throws ReadFailure.
Input* open_file_input(const char* path);
// An open stream, read from where it stands; the caller keeps it open.
Input* stream_input(FILE* f);

// A temporary file, removed when closed, taking bytes at its end and giving
// them back at any position; throws ReadFailure.
class Spool : public Input {
  public:
    Spool();
    ~Spool() override;
    bool seekable() const override { return true; }
    size_t read_at(uint64_t position, unsigned char* buffer, size_t n) override;
    size_t read_next(unsigned char*, size_t) override { return 0; }
    void append(const unsigned char* bytes, size_t n);

  private:
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    void* file_;  // the platform's handle
};

}  // namespace tesmo
