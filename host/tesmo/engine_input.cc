// SPDX-License-Identifier: MIT
// The engine's inputs. Positions are 64-bit everywhere: the 32-bit Linux
// build reads through pread64, and this file defines no Handle, whose off_t
// must stay the framework's own.

#include "engine_input.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace tesmo {

namespace {

// Supplies the engine's bytes from files, open streams and a temporary spool, throwing ReadFailure
// with the system's text when a call fails. Files and the spool share read_native, which passes an
// explicit offset with each request, so no read depends on a shared file position. Streams go
// through fread in order. The two styles exclude each other: seekable inputs return 0 from
// read_next and streams return 0 from read_at, so callers must go by seekable().
std::string system_reason(int error) { return strerror(error ? error : EIO); }

#if defined(_WIN32)
typedef HANDLE Native;

std::string windows_reason() {
    char text[256] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                   sizeof text - 1, nullptr);
    // Strips the line break and full stop that system messages end with, so the text can sit
    // inside a longer one. It stays empty when no message is found.
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = 0;
    return text;
}

size_t read_native(Native h, uint64_t position, unsigned char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        const uint64_t p = position + done;
        at.Offset = static_cast<DWORD>(p);
        // The offset travels as two 32-bit halves: 5 GiB (0x140000000) gives Offset 0x40000000 and
        // OffsetHigh 1.
        at.OffsetHigh = static_cast<DWORD>(p >> 32);
        // A DWORD can't hold every size_t, so requests are capped at 1 GiB and the loop fetches
        // the rest: 2.5 GiB takes at least three reads.
        const DWORD want = static_cast<DWORD>(n - done < (1u << 30) ? n - done : (1u << 30));
        DWORD got = 0;
        if (!ReadFile(h, buffer + done, want, &got, &at)) {
            // With an explicit offset, reading at the end can fail with this code instead of
            // giving 0 bytes; it ends the loop normally.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            throw ReadFailure{windows_reason()};
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}
#else
typedef int Native;

size_t read_native(Native fd, uint64_t position, unsigned char* buffer, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread64(fd, buffer + done, n - done, static_cast<off64_t>(position + done));
        if (got < 0) {
            // A signal interrupted the call before any byte arrived, so the same position is tried
            // again.
            if (errno == EINTR) continue;
            throw ReadFailure{system_reason(errno)};
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}
#endif

// Owns the handle it is given and closes it on destruction.
class FileInput : public Input {
  public:
    explicit FileInput(Native file) : file_(file) {}
    ~FileInput() override {
#if defined(_WIN32)
        CloseHandle(file_);
#else
        close(file_);
#endif
    }
    bool seekable() const override { return true; }
    size_t read_at(uint64_t position, unsigned char* buffer, size_t n) override {
        return read_native(file_, position, buffer, n);
    }
    size_t read_next(unsigned char*, size_t) override { return 0; }

  private:
    Native file_;
};

class StreamInput : public Input {
  public:
    explicit StreamInput(FILE* f) : f_(f) {}
    bool seekable() const override { return false; }
    size_t read_at(uint64_t, unsigned char*, size_t) override { return 0; }
    size_t read_next(unsigned char* buffer, size_t n) override {
        size_t done = 0;
        while (done < n) {
            const size_t got = fread(buffer + done, 1, n - done, f_);
            done += got;
            // Errors and the end are judged only when a call brings nothing, so bytes delivered
            // just before either are kept.
            if (got > 0) continue;
            if (ferror(f_)) {
                const int why = errno;
                if (why == EINTR) {
                    // The stream's error flag is sticky: left set, it would make a later normal
                    // end look like a failure.
                    clearerr(f_);
                    continue;
                }
                throw ReadFailure{system_reason(why)};
            }
            break;
        }
        return done;
    }

  private:
    FILE* f_;
};

}  // namespace

Input* open_file_input(const char* path) {
#if defined(_WIN32)
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw ReadFailure{windows_reason()};
    return new FileInput(h);
#else
    const int fd = open64(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ReadFailure{system_reason(errno)};
    return new FileInput(fd);
#endif
}

Input* stream_input(FILE* f) { return new StreamInput(f); }

Spool::Spool() : file_(nullptr) {
#if defined(_WIN32)
    char folder[MAX_PATH + 1], name[MAX_PATH + 1];
    // A unique number of 0 makes Windows pick an unused name and create the file, which is then
    // reopened unshared and deleted on close.
    if (!GetTempPathA(sizeof folder, folder) || !GetTempFileNameA(folder, "raw", 0, name))
        throw ReadFailure{"can't make a temporary file: " + windows_reason()};
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw ReadFailure{"can't make a temporary file: " + windows_reason()};
    file_ = h;
#else
    const char* folder = getenv("TMPDIR");
    std::string name = std::string(folder && *folder ? folder : "/tmp") + "/raw2png-spool-XXXXXX";
    // Replaces the X's in place, hence the writable string.
    const int fd = mkstemp64(&name[0]);
    if (fd < 0) throw ReadFailure{"can't make a temporary file in " + name.substr(0, name.rfind('/')) + ": " +
                                  system_reason(errno)};
    // The name goes at once, while the open descriptor keeps the data until it is closed, even by
    // a crash.
    unlink(name.c_str());
    // Stored plus one so that descriptor 0 doesn't become a null pointer; each use subtracts it
    // again.
    file_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
#endif
}

Spool::~Spool() {
#if defined(_WIN32)
    CloseHandle(static_cast<HANDLE>(file_));
#else
    close(static_cast<int>(reinterpret_cast<intptr_t>(file_) - 1));
#endif
}

size_t Spool::read_at(uint64_t position, unsigned char* buffer, size_t n) {
#if defined(_WIN32)
    return read_native(static_cast<HANDLE>(file_), position, buffer, n);
#else
    return read_native(static_cast<int>(reinterpret_cast<intptr_t>(file_) - 1), position, buffer, n);
#endif
}

void Spool::append(const unsigned char* bytes, size_t n) {
    while (n > 0) {
#if defined(_WIN32)
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(file_), bytes, static_cast<DWORD>(n < (1u << 30) ? n : (1u << 30)), &put,
                       nullptr))
            throw ReadFailure{"can't hold the picture in a temporary file: " + windows_reason()};
#else
        // Writes at the file's own position, which pread64 leaves alone, so reads in between don't
        // move the end being appended to.
        const ssize_t put = write(static_cast<int>(reinterpret_cast<intptr_t>(file_) - 1), bytes, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw ReadFailure{"can't hold the picture in a temporary file: " + system_reason(errno)};
#endif
        bytes += put;
        n -= static_cast<size_t>(put);
    }
}

}  // namespace tesmo
