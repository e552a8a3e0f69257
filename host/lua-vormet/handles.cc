// SPDX-License-Identifier: MIT
// Byte streams: the Handle base, streams over memory and over files, and
// their script constructors MemoryHandle(bytes) and FileHandle(path).

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include <vormet/GeneralException.h>
#include <vormet/Lua.h>

#include "streams.h"

#if defined(_WIN32)
// Gives native code and scripts one way to read bytes, from a copy in memory or from a regular
// file. A stream points next_byte_ and end_byte_ at bytes it already holds; readU8 takes from them
// directly and turns to read once they meet. In both streams read, seek and tell work from the
// same pointers, so the ways of reading can be mixed. Scripts get a stream from MemoryHandle or
// FileHandle, and its methods find it again through self_handle.
#  define fseek64 fseeko64
#else
#  define fseek64 fseeko
#endif

Handle::~Handle() {}
bool Handle::CanRead() const { return true; }
bool Handle::CanSeek() const { return false; }

void Handle::seek(off_t, int) {
    throw GeneralException("Handle " + GetName() + String(" can't seek"));
}

uint8_t Handle::readU8() { return next_byte_ != end_byte_ ? *next_byte_++ : read_one(); }

uint8_t Handle::read_one() {
    uint8_t byte;
    if (read(&byte, 1) != 1) throw GeneralException("Short read on " + GetName());
    return byte;
}

// New position for a seek, or a GeneralException naming the stream.
static off_t seek_target(const Handle& h, off_t base, off_t offset) {
    const off_t target = base + offset;
    if (target < 0) throw GeneralException("Can't seek " + h.GetName() + String(" before its start"));
    return target;
}

static off_t seek_base(const Handle& h, int whence, off_t position) {
    switch (whence) {
    case SEEK_SET: return 0;
    case SEEK_CUR: return position;
    case SEEK_END: return h.GetSize();
    }
    throw GeneralException("Invalid seek mode on " + h.GetName());
}

// An empty stream still gets one byte, as malloc(0) may return null, which the check below would
// take for lack of memory.
MemoryHandle::MemoryHandle(const void* bytes, size_t size)
    : bytes_(static_cast<unsigned char*>(malloc(size ? size : 1))), size_(size), beyond_(-1) {
    if (!bytes_) throw std::bad_alloc();
    if (size) memcpy(bytes_, bytes, size);
    set_position(0);
}

MemoryHandle::~MemoryHandle() { free(bytes_); }

// A position past the end can't be held in the pointers, so beyond_ keeps it and is -1 otherwise.
// With 10 bytes, position 12 gives two equal pointers and beyond_ 12, which tell returns; position
// 10 fits the pointers and leaves beyond_ at -1.
void MemoryHandle::set_position(off_t position) {
    end_byte_ = bytes_ + size_;
    if (static_cast<size_t>(position) <= size_) {
        next_byte_ = bytes_ + position;
        beyond_ = -1;
    } else {
        next_byte_ = end_byte_;
        beyond_ = position;
    }
}

size_t MemoryHandle::read(void* buffer, size_t count) {
    const off_t position = tell();
    if (static_cast<size_t>(position) >= size_) return 0;
    const size_t left = size_ - static_cast<size_t>(position);
    if (count > left) count = left;
    memcpy(buffer, bytes_ + position, count);
    set_position(position + static_cast<off_t>(count));
    return count;
}

bool MemoryHandle::CanSeek() const { return true; }

void MemoryHandle::seek(off_t offset, int whence) {
    set_position(seek_target(*this, seek_base(*this, whence, tell()), offset));
}

off_t MemoryHandle::tell() const { return beyond_ >= 0 ? beyond_ : next_byte_ - bytes_; }
String MemoryHandle::GetName() const { return String("memory stream"); }
int32_t MemoryHandle::GetSize() const {
    return size_ > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size_);
}

// Large enough that a refill costs little beside the bytes it copies, small
// enough to stay in the cache that the reader takes them from.
static const size_t kFileBufferSize = 64 * 1024;

FileHandle::FileHandle(const String& path)
    : file_(fopen(path.to_charp(), "rb")), path_(path), size_(0), buffer_(nullptr), capacity_(0),
      buffer_position_(0) {
    // Some C libraries refuse to open a folder with a less helpful reason.
    struct stat entry;
    if (!file_ && stat(path.to_charp(), &entry) == 0 && !S_ISREG(entry.st_mode))
        throw GeneralException("Can't open file " + path + String(": not a regular file"));
    if (!file_) throw GeneralException("Can't open file " + path + String(": ") + String(strerror(errno)));
    struct stat info;
    if (fstat(fileno(file_), &info) != 0) {
        // Kept first, as fclose may change errno. The destructor doesn't run when a constructor
        // throws, so each failure from here on closes the file itself.
        const int why = errno;
        fclose(file_);
        throw GeneralException("Can't open file " + path + String(": ") + String(strerror(why)));
    }
    if (!S_ISREG(info.st_mode)) {
        fclose(file_);
        throw GeneralException("Can't open file " + path + String(": not a regular file"));
    }
    size_ = info.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(info.st_size);
    // A small file needs no more buffer than its size; one that grows later still reads right.
    capacity_ = static_cast<size_t>(size_) < kFileBufferSize ? static_cast<size_t>(size_) + 1 : kFileBufferSize;
    buffer_ = static_cast<unsigned char*>(malloc(capacity_));
    if (!buffer_) {
        fclose(file_);
        throw std::bad_alloc();
    }
    // The buffer here is the only one: the C library's would copy every byte twice.
    setvbuf(file_, nullptr, _IONBF, 0);
    restart_at(0);
}

FileHandle::~FileHandle() {
    fclose(file_);
    free(buffer_);
}

off_t FileHandle::file_position() const { return buffer_position_ + (end_byte_ - buffer_); }

void FileHandle::restart_at(off_t position) {
    buffer_position_ = position;
    next_byte_ = end_byte_ = buffer_;
}

size_t FileHandle::refill() {
    // Taken while end_byte_ still marks the old buffer's end; once the pointers move, the sum
    // would count the new bytes. Bytes not yet taken would be lost, so read calls this only with
    // the buffer used up.
    buffer_position_ = file_position();
    const size_t got = fread(buffer_, 1, capacity_, file_);
    next_byte_ = buffer_;
    end_byte_ = buffer_ + got;
    return got;
}

// With 1000 bytes buffered and a capacity of 65536, a request for 100000 copies the 1000, then
// reads the other 99000 straight into out. A request for 5000 copies the 1000, refills and takes
// 4000 from the new buffer. A result below count means that the file gave no more.
size_t FileHandle::read(void* buffer, size_t count) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const size_t ready = static_cast<size_t>(end_byte_ - next_byte_);
        if (ready > 0) {
            const size_t n = count - done < ready ? count - done : ready;
            memcpy(out + done, next_byte_, n);
            next_byte_ += n;
            done += n;
        } else if (count - done >= capacity_) {
            // What would fill the buffer whole goes straight to the caller.
            const size_t got = fread(out + done, 1, count - done, file_);
            restart_at(file_position() + static_cast<off_t>(got));
            return done + got;
        } else if (refill() == 0) {
            break;
        }
    }
    return done;
}

bool FileHandle::CanSeek() const { return true; }

void FileHandle::seek(off_t offset, int whence) {
    const off_t target = seek_target(*this, seek_base(*this, whence, tell()), offset);
    // Within the buffer (its end included) the file itself need not move.
    if (target >= buffer_position_ && target <= file_position()) {
        // With the buffer covering 65536 to 131072, target 70000 lands 4464 bytes in. A target at
        // its end leaves no bytes ready, and the next read refills.
        next_byte_ = buffer_ + (target - buffer_position_);
        return;
    }
    if (fseek64(file_, target, SEEK_SET) != 0)
        throw GeneralException("Can't seek " + path_ + String(": ") + String(strerror(errno)));
    restart_at(target);
}

off_t FileHandle::tell() const { return buffer_position_ + (next_byte_ - buffer_); }
String FileHandle::GetName() const { return path_; }
int32_t FileHandle::GetSize() const { return size_; }

// Script side: h:tell(), h:seek(pos), h:size(), h:read(n).
namespace {

Handle* self_handle(lua_State* L) {
    Lua* lua = Lua::find(L);
    Handle* h = dynamic_cast<Handle*>(LuaObject::getme(lua, 1));
    // getme gives null for a value that isn't a script object, and the cast does for an object
    // that isn't a stream. error throws, so the callers get a real handle.
    if (!h) lua->error(String("Handle method called without a handle"));
    return h;
}

int handle_tell(lua_State* L) {
    return Lua::protect(L, [L] {
        lua_pushnumber(L, static_cast<lua_Number>(self_handle(L)->tell()));
        return 1;
    });
}

int handle_size(lua_State* L) {
    return Lua::protect(L, [L] {
        lua_pushnumber(L, self_handle(L)->GetSize());
        return 1;
    });
}

int handle_seek(lua_State* L) {
    return Lua::protect(L, [L] {
        Handle* h = self_handle(L);
        const lua_Number position = luaL_checknumber(L, 2);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(position >= 0 && position <= INT32_MAX))
            Lua::find(L)->error(String("Can't seek to that position"));
        h->seek(static_cast<off_t>(position), SEEK_SET);
        return 0;
    });
}

int handle_read(lua_State* L) {
    return Lua::protect(L, [L] {
        Handle* h = self_handle(L);
        const lua_Number wanted = luaL_checknumber(L, 2);
        // Zero, negative numbers and NaN ask for nothing and yield an empty string. The cap comes
        // before the cast, as a double too large for size_t has no defined conversion.
        size_t count = wanted > 0 ? static_cast<size_t>(wanted < INT32_MAX ? wanted : INT32_MAX) : 0;
        luaL_Buffer buffer;
        luaL_buffinit(L, &buffer);
        while (count > 0) {
            // luaL_prepbuffer offers room for LUAL_BUFFERSIZE bytes, so longer requests go in
            // pieces; a short piece ends the loop and the script gets what was read.
            const size_t chunk = count < LUAL_BUFFERSIZE ? count : LUAL_BUFFERSIZE;
            const size_t got = h->read(luaL_prepbuffer(&buffer), chunk);
            luaL_addsize(&buffer, got);
            if (got < chunk) break;
            count -= got;
        }
        luaL_pushresult(&buffer);
        return 1;
    });
}

int new_memory_handle(lua_State* L) {
    size_t size;
    const char* bytes = luaL_checklstring(L, 1, &size);
    return Lua::protect(L, [&] {
        // The stream copies the bytes, so it doesn't depend on the Lua string staying alive. The
        // script object owns it from here and deletes it when collected.
        LuaObject::pushme(Lua::find(L), new MemoryHandle(bytes, size));
        return 1;
    });
}

int new_file_handle(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    return Lua::protect(L, [&] {
        LuaObject::pushme(Lua::find(L), new FileHandle(String(path)));
        return 1;
    });
}

const luaL_Reg handle_methods[] = {
    {"tell", handle_tell}, {"size", handle_size}, {"seek", handle_seek}, {"read", handle_read}, {nullptr, nullptr}};

}  // namespace

void luaopen_handles(Lua* lua) {
    lua_State* L = lua->L;
    // pushme looks this table up by the same name for streams, so it has to exist before one is
    // pushed; otherwise the object would lack its methods.
    luaL_newmetatable(L, "vormet.Handle");
    lua_newtable(L);
    luaL_register(L, nullptr, handle_methods);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    lua_register(L, "MemoryHandle", new_memory_handle);
    lua_register(L, "FileHandle", new_file_handle);
}
