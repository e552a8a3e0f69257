// Byte streams of the host framework: a position, a size, bytes one at a time.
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

    // Reads up to count bytes; returns how many were read.
    virtual size_t read(void* buffer, size_t count) = 0;
    virtual bool CanRead() const;
    virtual bool CanSeek() const;
    virtual void seek(off_t offset, int whence = SEEK_SET);
    virtual off_t tell() const = 0;
    virtual String GetName() const = 0;
    virtual int32_t GetSize() const = 0;

    // The next byte; a stream with no byte left throws GeneralException.
    // Inline, so that a stream over memory costs no call per byte.
    uint8_t readU8() { return next_byte_ != end_byte_ ? *next_byte_++ : read_one(); }

  protected:
    // Bytes that readU8 takes without a call to read: a stream over memory
    // points these at what is left of its bytes. Empty for other streams.
    const unsigned char* next_byte_ = nullptr;
    const unsigned char* end_byte_ = nullptr;

  private:
    uint8_t read_one();  // readU8 through read
};

// A stream over its own copy of some bytes.
class VORMET_API MemoryHandle : public Handle {
  public:
    MemoryHandle(const void* bytes, size_t size);
    ~MemoryHandle() override;

    size_t read(void* buffer, size_t count) override;
    bool CanSeek() const override;
    void seek(off_t offset, int whence = SEEK_SET) override;
    off_t tell() const override;
    String GetName() const override;
    int32_t GetSize() const override;

  private:
    MemoryHandle(const MemoryHandle&) = delete;
    MemoryHandle& operator=(const MemoryHandle&) = delete;
    // The position is next_byte_ - bytes_, or beyond_ when past the end.
    void set_position(off_t position);
    unsigned char* bytes_;
    size_t size_;
    off_t beyond_;
};

// A read-only stream over a file; a file that cannot be opened throws GeneralException.
class VORMET_API FileHandle : public Handle {
  public:
    explicit FileHandle(const String& path);
    ~FileHandle() override;

    size_t read(void* buffer, size_t count) override;
    bool CanSeek() const override;
    void seek(off_t offset, int whence = SEEK_SET) override;
    off_t tell() const override;
    String GetName() const override;
    int32_t GetSize() const override;

  private:
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FILE* file_;
    String path_;
    int32_t size_;
    off_t position_;
};

class Lua;
// Installs the script constructors MemoryHandle(bytes) and FileHandle(path).
VORMET_API void luaopen_handles(Lua* L);
