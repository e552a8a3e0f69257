// SPDX-License-Identifier: MIT
// The stand-in host's byte streams: over bytes in memory and over a file.
// Both keep the bytes they hold in the buffer that Handle::readU8 takes from,
// so a byte costs one call and no copy.
#pragma once

#if !defined(VORMET_HOST_MEMBERS)
#  error "the host's streams build on the host's own members of Handle"
#endif

#include <vormet/Handle.h>
#include <vormet/String.h>

// A stream over its own copy of some bytes.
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

// A read-only stream over a file, read through a buffer of its own.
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
