// Threads, a mutex and a condition for the host's own code: the C++ library
// of the Windows build (mingw-w64, win32 threads) has no std::thread, mutex
// or condition_variable, so there they are Win32's own.
#pragma once

#include <functional>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sched.h>

#  include <condition_variable>
#  include <mutex>
#  include <system_error>
#  include <thread>
#endif

namespace host_threads {

// Cores this process may run on (at least 1): on Linux those of its
// affinity mask, so that a run under taskset or in a container limited to
// some cores starts as many threads as it has cores, not the machine's count.
inline int cores() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const int n = static_cast<int>(info.dwNumberOfProcessors);
#else
    int n = 0;
#  if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#  endif
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
#endif
    return n > 0 ? n : 1;
}

#if defined(_WIN32)
class Mutex {
  public:
    Mutex() { InitializeCriticalSection(&section_); }
    ~Mutex() { DeleteCriticalSection(&section_); }
    void lock() { EnterCriticalSection(&section_); }
    void unlock() { LeaveCriticalSection(&section_); }
    CRITICAL_SECTION* native() { return &section_; }

  private:
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    CRITICAL_SECTION section_;
};

class Condition {
  public:
    Condition() { InitializeConditionVariable(&condition_); }
    void wait(Mutex& m) { SleepConditionVariableCS(&condition_, m.native(), INFINITE); }
    void notify_one() { WakeConditionVariable(&condition_); }
    void notify_all() { WakeAllConditionVariable(&condition_); }

  private:
    CONDITION_VARIABLE condition_;
};

// A thread running body; false from start when the system refuses one.
class Thread {
  public:
    explicit Thread(std::function<void()> body) : body_(std::move(body)) {}
    ~Thread() { join(); }
    bool start() {
        handle_ = CreateThread(nullptr, 0, &Thread::run, this, 0, nullptr);
        return handle_ != nullptr;
    }
    void join() {
        if (!handle_) return;
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    static DWORD WINAPI run(void* self) {
        static_cast<Thread*>(self)->body_();
        return 0;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
};
#else
class Mutex {
  public:
    Mutex() = default;
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    std::mutex& native() { return mutex_; }

  private:
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    std::mutex mutex_;
};

class Condition {
  public:
    void wait(Mutex& m) {
        std::unique_lock<std::mutex> held(m.native(), std::adopt_lock);
        condition_.wait(held);
        held.release();
    }
    void notify_one() { condition_.notify_one(); }
    void notify_all() { condition_.notify_all(); }

  private:
    std::condition_variable condition_;
};

class Thread {
  public:
    explicit Thread(std::function<void()> body) : body_(std::move(body)) {}
    ~Thread() { join(); }
    bool start() {
        try {
            thread_ = std::thread(body_);
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    std::function<void()> body_;
    std::thread thread_;
};
#endif

// Holds a Mutex for a scope.
class Lock {
  public:
    explicit Lock(Mutex& m) : m_(m) { m_.lock(); }
    ~Lock() { m_.unlock(); }

  private:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Mutex& m_;
};

}  // namespace host_threads
