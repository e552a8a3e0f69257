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

    // The bytes readU8 would take next without a call, for loops that read in
    // bulk; skip_buffered(count) takes count of them, as count readU8 calls would.
    const unsigned char* buffered_bytes() const { return next_byte_; }
    size_t buffered_count() const { return static_cast<size_t>(end_byte_ - next_byte_); }
    void skip_buffered(size_t count) { next_byte_ += count; }

  protected:
    // Bytes that readU8 takes without a call to read: a stream points these at
    // the bytes it holds from its position on (all that is left of a stream
    // over memory, a buffer of a file). Empty where it holds none.
    const unsigned char* next_byte_ = nullptr;
    const unsigned char* end_byte_ = nullptr;

  private:
    uint8_t read_one();  // readU8 through read
};

// A stream over its own copy of some bytes. Final, so that a caller that
// knows it has one can take its bytes in bulk and call it without the table.
class VORMET_API MemoryHandle final : public Handle {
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

// A read-only stream over a file, read through a buffer of its own that
// readU8 takes from as from a stream over memory. Final, as MemoryHandle.
// A file that cannot be opened throws GeneralException.
class VORMET_API FileHandle final : public Handle {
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
    // The file's bytes from the position on, into the emptied buffer; how many.
    size_t refill();
    // Empties the buffer at position, where the file stands.
    void restart_at(off_t position);
    // Where the file itself stands: just after the bytes in the buffer.
    off_t file_position() const;

    FILE* file_;
    String path_;
    int32_t size_;
    // The buffer holds the file's bytes from buffer_position_ up to end_byte_;
    // the position is buffer_position_ + (next_byte_ - buffer_).
    unsigned char* buffer_;
    size_t capacity_;
    off_t buffer_position_;
};

class Lua;
// Installs the script constructors MemoryHandle(bytes) and FileHandle(path).
VORMET_API void luaopen_handles(Lua* L);
