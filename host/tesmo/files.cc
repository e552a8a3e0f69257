// SPDX-License-Identifier: MIT
// tesmo.stat(path)            { kind = "file"|"directory"|"device"|"fifo"|"other", id = text,
//                             size, mode, uid, gid, terminal } or nil, reason ("missing" as a
//                             third value when nothing is there); equal ids name the same file; size in bytes (files past 4 GiB too, on every
//                             build); mode the permission bits; terminal true for a terminal
// tesmo.writable(path)        whether the user may write path (as the system's access check
//                             says): true, or nil, reason
// tesmo.replace(from, to)     renames from over to, in one step where the system can;
//                             true, or nil, reason
// tesmo.isatty(name)          whether "stdin", "stdout" or "stderr" is a terminal

// Sizes and file facts past 2 GiB on the 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

int tesmo_push_failure(lua_State* L, const char* reason, const char* kind) {
    lua_pushnil(L);
    lua_pushstring(L, reason);
    if (!kind) return 2;
    lua_pushstring(L, kind);
    return 3;
}

#if defined(_WIN32)
const char* tesmo_failure_kind(unsigned long code) {
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return "exists";
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return "missing";
    return nullptr;
}

const char* tesmo_windows_reason(unsigned long code, char (&buffer)[256]) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof buffer, nullptr);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == '.')) n--;
    buffer[n] = 0;
    return buffer;
}
#else
const char* tesmo_failure_kind(int code) {
    if (code == EEXIST) return "exists";
    if (code == ENOENT) return "missing";
    return nullptr;
}
#endif

namespace {

// What tesmo.stat returns: { kind = kind, id = id }, without id when it is null; the caller adds the rest.
void push_entry(lua_State* L, const char* kind, const char* id) {
    lua_createtable(L, 0, 7);
    lua_pushstring(L, kind);
    lua_setfield(L, -2, "kind");
    if (id) {
        lua_pushstring(L, id);
        lua_setfield(L, -2, "id");
    }
}

void set_number(lua_State* L, const char* name, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
}

#if defined(_WIN32)

int file_stat(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    char why[256];
    // Backup semantics let folders open too; no access right is asked for.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return tesmo_push_failure(L, tesmo_windows_reason(code, why), tesmo_failure_kind(code));
    }
    const DWORD type = GetFileType(file);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    DWORD console_mode;
    const bool terminal = type == FILE_TYPE_CHAR && GetConsoleMode(file, &console_mode);
    CloseHandle(file);
    const char* kind = "other";
    if (type == FILE_TYPE_CHAR) kind = "device";
    else if (type == FILE_TYPE_PIPE) kind = "fifo";
    else if (known) kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "file";
    if (known) {
        char id[64];
        snprintf(id, sizeof id, "%lx:%lx:%lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                 static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
        push_entry(L, kind, id);
        set_number(L, "size", static_cast<double>(info.nFileSizeHigh) * 4294967296.0 + info.nFileSizeLow);
    } else {
        push_entry(L, kind, nullptr);
    }
    lua_pushboolean(L, terminal);
    lua_setfield(L, -2, "terminal");
    return 1;
}

int file_writable(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    if (_access(path, 2) != 0) return tesmo_push_failure(L, strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int file_replace(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    char why[256];
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        return tesmo_push_failure(L, tesmo_windows_reason(GetLastError(), why));
    }
    lua_pushboolean(L, 1);
    return 1;
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }
#else
// A terminal is known by its descriptor only: opened without becoming the
// controlling terminal and without waiting on a line.
bool is_terminal_device(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

int file_stat(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat info;
    if (stat(path, &info) != 0) return tesmo_push_failure(L, strerror(errno), tesmo_failure_kind(errno));
    const char* kind = "other";
    if (S_ISREG(info.st_mode)) kind = "file";
    else if (S_ISDIR(info.st_mode)) kind = "directory";
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) kind = "device";
    else if (S_ISFIFO(info.st_mode)) kind = "fifo";
    char id[64];
    snprintf(id, sizeof id, "%llx:%llx", static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    push_entry(L, kind, id);
    set_number(L, "size", static_cast<double>(info.st_size));
    set_number(L, "mode", info.st_mode & 07777);
    set_number(L, "uid", info.st_uid);
    set_number(L, "gid", info.st_gid);
    lua_pushboolean(L, S_ISCHR(info.st_mode) && is_terminal_device(path));
    lua_setfield(L, -2, "terminal");
    return 1;
}

int file_writable(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    if (access(path, W_OK) != 0) return tesmo_push_failure(L, strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int file_replace(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    if (rename(from, to) != 0) return tesmo_push_failure(L, strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

bool is_terminal(int fd) { return isatty(fd) != 0; }
#endif

int stream_isatty(lua_State* L) {
    // In the order of their descriptors, 0, 1 and 2, on every system.
    static const char* const names[] = {"stdin", "stdout", "stderr", nullptr};
    lua_pushboolean(L, is_terminal(luaL_checkoption(L, 1, nullptr, names)));
    return 1;
}

const luaL_Reg file_functions[] = {{"stat", file_stat},
                                   {"writable", file_writable},
                                   {"replace", file_replace},
                                   {"isatty", stream_isatty},
                                   {nullptr, nullptr}};

}  // namespace

void tesmo_register_files(lua_State* L) {
    luaL_register(L, "tesmo", file_functions);
    lua_pop(L, 1);
    tesmo_register_temporary(L);
}
