// tesmo.stat(path)            { kind = "file"|"directory"|"device"|"fifo"|"other", id = text }
//                             or nil, reason; equal ids name the same file
// tesmo.replace(from, to)     renames from over to, in one step where the system can;
//                             true, or nil, reason
// tesmo.isatty(name)          whether "stdin", "stdout" or "stderr" is a terminal

#include "files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

int push_failure(lua_State* L, const char* reason) {
    lua_pushnil(L);
    lua_pushstring(L, reason);
    return 2;
}

// What tesmo.stat returns: { kind = kind, id = id }, without id when it is null.
int push_entry(lua_State* L, const char* kind, const char* id) {
    lua_createtable(L, 0, 2);
    lua_pushstring(L, kind);
    lua_setfield(L, -2, "kind");
    if (id) {
        lua_pushstring(L, id);
        lua_setfield(L, -2, "id");
    }
    return 1;
}

#if defined(_WIN32)
// The system's text for an error code, without its line break.
const char* windows_reason(DWORD code, char (&buffer)[256]) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer, sizeof buffer, nullptr);
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == '.')) n--;
    buffer[n] = 0;
    return buffer;
}

int file_stat(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    char why[256];
    // Backup semantics let folders open too; no access right is asked for.
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return push_failure(L, windows_reason(GetLastError(), why));
    const DWORD type = GetFileType(file);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    const char* kind = "other";
    if (type == FILE_TYPE_CHAR) kind = "device";
    else if (type == FILE_TYPE_PIPE) kind = "fifo";
    else if (known) kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "file";
    if (!known) return push_entry(L, kind, nullptr);
    char id[64];
    snprintf(id, sizeof id, "%lx:%lx:%lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
             static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    return push_entry(L, kind, id);
}

int file_replace(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    char why[256];
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return push_failure(L, windows_reason(GetLastError(), why));
    lua_pushboolean(L, 1);
    return 1;
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }
#else
int file_stat(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat info;
    if (stat(path, &info) != 0) return push_failure(L, strerror(errno));
    const char* kind = "other";
    if (S_ISREG(info.st_mode)) kind = "file";
    else if (S_ISDIR(info.st_mode)) kind = "directory";
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) kind = "device";
    else if (S_ISFIFO(info.st_mode)) kind = "fifo";
    char id[64];
    snprintf(id, sizeof id, "%llx:%llx", static_cast<unsigned long long>(info.st_dev),
             static_cast<unsigned long long>(info.st_ino));
    return push_entry(L, kind, id);
}

int file_replace(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    if (rename(from, to) != 0) return push_failure(L, strerror(errno));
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

const luaL_Reg file_functions[] = {
    {"stat", file_stat}, {"replace", file_replace}, {"isatty", stream_isatty}, {nullptr, nullptr}};

}  // namespace

void tesmo_register_files(lua_State* L) {
    luaL_register(L, "tesmo", file_functions);
    lua_pop(L, 1);
}
