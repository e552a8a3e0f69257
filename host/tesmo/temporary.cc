// SPDX-License-Identifier: MIT
// Temporary files of the tools, and the signals that remove them.
//
// tesmo.tempfile(path)         creates path, which must not exist yet, as an empty file and
//                              lists it among the files an interruption removes; true, or
//                              nil, reason and "exists" (path was there) or "missing" (its
//                              folder is not) where that is why
// tesmo.settle(path, target [, like [, line]])
//                              gives path the owner (where the system allows) and permission
//                              bits of like (a tesmo.stat entry), renames it over target in
//                              one step and takes it off the list; line then becomes the
//                              interruption's line, in the same step; true, or nil, reason
//                              (path stays listed: discard it)
// tesmo.discard(path)          removes path and takes it off the list; true, or nil, reason
// tesmo.oninterrupt(line)      line (nil: none) is written to standard error when a signal
//                              ends the run
//
// From the first call of tempfile or oninterrupt on, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE
// and SIGXFSZ (those not ignored when the run began, as under nohup) remove every listed file,
// write the line and end the process with status 128 + the signal's number. The conversion may
// be deep in native threads when one comes: the handler is native, async-signal-safe, and acts
// on the main thread alone (a signal caught on another thread is passed on to it), while every
// change of the list is made on the main thread with those signals held there, so the handler
// never sees a change half made. On Windows a console Ctrl-C, Ctrl-Break or close does the same
// under a lock, with status 130.

#include "files.h"

#include <string.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <errno.h>
#  include <fcntl.h>
#  include <pthread.h>
#  include <signal.h>
#  include <stdlib.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

// Each system gives: ListLocked (held while the list or the line changes), install() (the
// handlers, once), main_only(L), make_new_file(path), last_failure_kind(),
// last_reason(buffer), move_over(L, like, path, target), remove_file(path), and the list:
// list_path(path), unlist(path), set_line(L, index).

#if defined(_WIN32)
// The console's handler runs on a thread of its own: the lock keeps it from a change half made.
CRITICAL_SECTION list_lock;
std::vector<std::string> listed;
std::string interrupt_line;
bool has_line = false;
bool installed = false;

class ListLocked {
  public:
    ListLocked() { EnterCriticalSection(&list_lock); }
    ~ListLocked() { LeaveCriticalSection(&list_lock); }
};

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    EnterCriticalSection(&list_lock);
    for (const std::string& path : listed) DeleteFileA(path.c_str());
    if (has_line) {
        DWORD written;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), interrupt_line.data(), static_cast<DWORD>(interrupt_line.size()),
                  &written, nullptr);
    }
    ExitProcess(128 + 2);
    return TRUE;
}

void install() {
    if (installed) return;
    installed = true;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void main_only(lua_State*) {}

bool make_new_file(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

const char* last_failure_kind() { return tesmo_failure_kind(GetLastError()); }

const char* last_reason(char (&buffer)[256]) { return tesmo_windows_reason(GetLastError(), buffer); }

// Windows keeps no owner or permission bits a user would miss here.
bool move_over(lua_State*, int, const char* path, const char* target) {
    return MoveFileExA(path, target, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool remove_file(const char* path) { return DeleteFileA(path) || GetLastError() == ERROR_FILE_NOT_FOUND; }

void list_path(const char* path) { listed.push_back(path); }

void unlist(const char* path) {
    for (size_t i = 0; i < listed.size(); i++) {
        if (listed[i] == path) {
            listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void set_line(lua_State* L, int index) {
    has_line = lua_isstring(L, index) != 0;
    interrupt_line = has_line ? lua_tostring(L, index) : "";
}

void prepare() { InitializeCriticalSection(&list_lock); }
#else
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGXFSZ};

// Read by the handler: plain C strings, allocated outside it.
std::vector<char*>* listed = nullptr;
char* interrupt_line = nullptr;
pthread_t main_thread;
bool installed = false;

void write_all(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) {
            text += n;
            left -= static_cast<size_t>(n);
        }
    }
}

void on_signal(int signal) {
    if (!pthread_equal(pthread_self(), main_thread)) {
        pthread_kill(main_thread, signal);
        return;
    }
    for (char* path : *listed) unlink(path);
    if (interrupt_line) write_all(2, interrupt_line);
    _exit(128 + signal);
}

void add_signals(sigset_t& set) {
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
}

// The signals wait on the main thread while the list or the line changes.
class ListLocked {
  public:
    ListLocked() {
        sigset_t set;
        add_signals(set);
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~ListLocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

  private:
    sigset_t before_;
};

void install() {
    if (installed) return;
    installed = true;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    add_signals(action.sa_mask);
    // Threads that pass a signal on carry on with what they were doing.
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) {
        struct sigaction before;
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

// The list belongs to the main thread, where the handler reads it.
void main_only(lua_State* L) {
    if (!pthread_equal(pthread_self(), main_thread)) luaL_error(L, "temporary files are listed on the main thread only");
}

// The owner, group and permission bits each temporary file was made with,
// so that settling it changes only those that differ from the file it replaces.
struct MadeWith {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
std::map<std::string, MadeWith>* made_with = nullptr;

bool make_new_file(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) == 0) (*made_with)[path] = MadeWith{st.st_uid, st.st_gid, st.st_mode & 07777};
    close(fd);
    return true;
}

const char* last_failure_kind() { return tesmo_failure_kind(errno); }

const char* last_reason(char (&)[256]) { return strerror(errno); }

// The owner and permission bits of a tesmo.stat entry go to path before it replaces target.
bool move_over(lua_State* L, int like, const char* path, const char* target) {
    if (lua_istable(L, like)) {
        lua_getfield(L, like, "uid");
        lua_getfield(L, like, "gid");
        lua_getfield(L, like, "mode");
        const bool owned = lua_isnumber(L, -3) && lua_isnumber(L, -2);
        const bool moded = lua_isnumber(L, -1);
        const uid_t uid = owned ? static_cast<uid_t>(lua_tonumber(L, -3)) : 0;
        const gid_t gid = owned ? static_cast<gid_t>(lua_tonumber(L, -2)) : 0;
        const mode_t mode = moded ? static_cast<mode_t>(lua_tonumber(L, -1)) : 0;
        lua_pop(L, 3);
        const auto made = made_with->find(path);
        const bool known = made != made_with->end();
        // A user who may not give the file away may still give it one of their own groups.
        if (owned && !(known && made->second.uid == uid && made->second.gid == gid) && chown(path, uid, gid) != 0 &&
            chown(path, static_cast<uid_t>(-1), gid) != 0) {
        }
        if (moded && !(known && made->second.mode == (mode & 07777)) && chmod(path, mode) != 0) return false;
    }
    made_with->erase(path);
    return rename(path, target) == 0;
}

bool remove_file(const char* path) {
    made_with->erase(path);
    return unlink(path) == 0 || errno == ENOENT;
}

void list_path(const char* path) { listed->push_back(strdup(path)); }

void unlist(const char* path) {
    for (size_t i = 0; i < listed->size(); i++) {
        if (!strcmp((*listed)[i], path)) {
            char* gone = (*listed)[i];
            listed->erase(listed->begin() + static_cast<std::ptrdiff_t>(i));
            free(gone);
            return;
        }
    }
}

void set_line(lua_State* L, int index) {
    const char* text = lua_isstring(L, index) ? lua_tostring(L, index) : nullptr;
    char* fresh = text ? strdup(text) : nullptr;
    free(interrupt_line);
    interrupt_line = fresh;
}

void prepare() {
    listed = new std::vector<char*>();
    made_with = new std::map<std::string, MadeWith>();
    main_thread = pthread_self();
}
#endif

// The kind is taken first: finding the reason may change the system's error code.
int push_last_failure(lua_State* L) {
    const char* kind = last_failure_kind();
    char why[256];
    return tesmo_push_failure(L, last_reason(why), kind);
}

int file_tempfile(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    main_only(L);
    install();
    // Listed in the same step as made: no signal comes between.
    ListLocked locked;
    if (!make_new_file(path)) return push_last_failure(L);
    list_path(path);
    lua_pushboolean(L, 1);
    return 1;
}

int file_settle(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const char* target = luaL_checkstring(L, 2);
    main_only(L);
    ListLocked locked;
    if (!move_over(L, 3, path, target)) return push_last_failure(L);
    unlist(path);
    if (lua_gettop(L) >= 4) set_line(L, 4);
    lua_pushboolean(L, 1);
    return 1;
}

int file_discard(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    main_only(L);
    ListLocked locked;
    if (!remove_file(path)) return push_last_failure(L);
    unlist(path);
    lua_pushboolean(L, 1);
    return 1;
}

int file_oninterrupt(lua_State* L) {
    main_only(L);
    install();
    ListLocked locked;
    set_line(L, 1);
    return 0;
}

const luaL_Reg temporary_functions[] = {{"tempfile", file_tempfile},
                                        {"settle", file_settle},
                                        {"discard", file_discard},
                                        {"oninterrupt", file_oninterrupt},
                                        {nullptr, nullptr}};

}  // namespace

void tesmo_register_temporary(lua_State* L) {
    // The first state set up is the runner's, on the main thread; the list serves it alone.
    static bool prepared = false;
    if (!prepared) {
        prepare();
        prepared = true;
    }
    luaL_register(L, "tesmo", temporary_functions);
    lua_pop(L, 1);
}
