// SPDX-License-Identifier: MIT
// Byte streams of the host framework: a position, a size, bytes one at a time.
// A plug-in calls these operations and relies on nothing else of a stream:
// the host's streams, their classes and their state are its own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "Base.h"
#include "String.h"

class VORMET_API Handle : public Base {
  public:
    ~Handle() override;

    // The virtual table in the host's order: tell follows seek, GetSize follows GetName.
    virtual size_t read(void* buffer, size_t count) = 0;  // up to count bytes; how many were read
    virtual bool CanRead() const;
    virtual bool CanSeek() const;
    virtual void seek(off_t offset, int whence = SEEK_SET);
    virtual off_t tell() const = 0;
    virtual String GetName() const = 0;
    virtual int32_t GetSize() const = 0;

    // The next byte; the position advances by one.
    uint8_t readU8();

    VORMET_HANDLE_HOST_MEMBERS
};
