// SPDX-License-Identifier: MIT
#include "harness.h"

#include <stdio.h>
#include <string.h>

#include <stdexcept>

#if defined(_WIN32)
#  include <process.h>
// Windows spells the call _getpid; the macro lets unique_temp_path use one name on both platforms.
#  define getpid _getpid
#else
#  include <unistd.h>
#endif

#include <vormet/GeneralException.h>

#include "session.h"

CountingHandle::CountingHandle(Bytes bytes, off_t position, int fail_after)
    : bytes_(std::move(bytes)), position_(position), fail_after_(fail_after) {}

// The call is logged before it can throw, so a failing read shows in the log too. The limit counts
// bytes, not calls, and is tested only on entry: with fail_after 3, two reads of 2 bytes both
// succeed, and the third throws with 4 in its message.
size_t CountingHandle::read(void* buffer, size_t count) {
    log_ += 'R';
    if (fail_after_ >= 0 && reads_ >= fail_after_)
        throw GeneralException(String(failure_message(reads_).c_str()));
    size_t got = 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // A position below zero or at the end gives a count of 0, not an error.
    while (got < count && position_ >= 0 && static_cast<size_t>(position_) < bytes_.size())
        out[got++] = bytes_[static_cast<size_t>(position_++)];
    reads_ += static_cast<int>(got);
    return got;
}

off_t CountingHandle::tell() const {
    log_ += 'T';
    return position_;
}

String CountingHandle::GetName() const { return String("counting stream"); }

int32_t CountingHandle::GetSize() const {
    log_ += 'S';
    return static_cast<int32_t>(bytes_.size());
}

std::string CountingHandle::failure_message(int bytes_read) {
    return "counting stream broke after " + std::to_string(bytes_read) + " bytes";
}

const char* stream_kind_name(StreamKind kind) {
    switch (kind) {
    case StreamKind::kMemory: return "memory";
    case StreamKind::kFile: return "file";
    case StreamKind::kGeneric: return "generic";
    }
    return "unknown";
}

void PrintTo(StreamKind kind, std::ostream* os) { *os << stream_kind_name(kind) << " stream"; }

TempFiles::~TempFiles() { clear(); }

// Emptying the list keeps the destructor from removing the same paths again.
void TempFiles::clear() {
    for (const std::string& path : paths_) remove(path.c_str());
    paths_.clear();
}

// The process id separates test programs running side by side; the counter separates calls within
// one, even with the same name.
std::string unique_temp_path(const std::string& name) {
    static int made = 0;
    return ::testing::TempDir() + "tesmo-" + std::to_string(getpid()) + "-" + std::to_string(made++) + "-" + name;
}

std::string TempFiles::write(const Bytes& bytes) {
    const std::string path = unique_temp_path("stream.raw");
    // Recorded before the write, so that a file left by a failed write is still removed.
    paths_.push_back(path);
    rewrite(path, bytes);
    return path;
}

void TempFiles::rewrite(const std::string& path, const Bytes& bytes) {
    // Mode "wb" truncates the existing file, so on POSIX a stream that already has it open sees
    // the new bytes.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("can't write " + path);
    const bool written = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so that the file is closed even after a short fwrite;
    // buffered bytes may also fail only here.
    if (fclose(f) != 0 || !written) throw std::runtime_error("can't write " + path);
}

void HostState::SetUp() { tesmo::open_host(lua); }

void HostState::run(const std::string& chunk) {
    if (luaL_dostring(lua.L, chunk.c_str()) != 0) {
        ADD_FAILURE() << "Lua error in " << chunk << ": " << lua_tostring(lua.L, -1);
        lua_pop(lua.L, 1);
    }
}

CallResult HostState::pcall(int nargs, int nresults) {
    if (lua_pcall(lua.L, nargs, nresults, 0) == 0) return {true, ""};
    // Null when the error value is neither a string nor a number. The text is copied into result
    // before the pop, after which Lua may free it.
    const char* text = lua_tostring(lua.L, -1);
    CallResult result = {false, text ? text : "(no message)"};
    lua_pop(lua.L, 1);
    return result;
}

imImage* HostState::push_image(int width, int height, uint8_t marker) {
    imImage* image = imImageCreate(width, height, IM_RGB, IM_BYTE);
    if (!image) throw std::runtime_error("imImageCreate failed");
    for (int i = 0; i < image->depth; i++) memset(image->data[i], marker, static_cast<size_t>(image->plane_size));
    imlua_pushimage(lua.L, image);
    return image;
}

void HostState::push_config(Handle* h, std::initializer_list<std::pair<const char*, double>> numbers) {
    lua_newtable(lua.L);
    if (h) {
        LuaObject::pushme(&lua, h);
        lua_setfield(lua.L, -2, "h");
    }
    // The table stays on top after each entry, and a repeated name keeps its last value.
    for (const auto& entry : numbers) {
        lua_pushnumber(lua.L, entry.second);
        lua_setfield(lua.L, -2, entry.first);
    }
}

void HostState::set_global(const char* name) { lua_setglobal(lua.L, name); }

Handle* HostState::make_stream(StreamKind kind, const Bytes& bytes, off_t position) {
    Handle* h = nullptr;
    switch (kind) {
    case StreamKind::kMemory: h = new MemoryHandle(bytes.data(), bytes.size()); break;
    case StreamKind::kFile: h = new FileHandle(String(files.write(bytes).c_str())); break;
    // Returns early because CountingHandle takes its position in the constructor and doesn't
    // override seek.
    case StreamKind::kGeneric: return new CountingHandle(bytes, position);
    }
    h->seek(position);
    return h;
}

void PluginState::SetUp() {
    HostState::SetUp();
    init_plugin(&lua);
}

CallResult PluginState::fill(int config_index, int image_index) {
    lua_getglobal(lua.L, "tesmop");
    lua_getfield(lua.L, -1, "cppmodule");
    lua_getfield(lua.L, -1, "imageFromHandle");
    // Moves the function into the slot of tesmop; the pop then drops cppmodule, leaving just the
    // function below the two arguments.
    lua_replace(lua.L, -3);
    lua_pop(lua.L, 1);
    lua_pushvalue(lua.L, config_index);
    lua_pushvalue(lua.L, image_index);
    return pcall(2);
}

// Copies the bytes, so the result outlives the image. plane_size counts bytes, not samples.
Bytes plane(const imImage* image, int index) {
    const uint8_t* bytes = static_cast<const uint8_t*>(image->data[index]);
    return Bytes(bytes, bytes + image->plane_size);
}

Bytes repeat(size_t count, uint8_t value) { return Bytes(count, value); }
