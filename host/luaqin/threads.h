// SPDX-License-Identifier: MIT
// Threads, a mutex and a condition for the host's own code: the C++ library
// of the Windows build (mingw-w64, win32 threads) has no std::thread, mutex
// or condition_variable, so there they are Win32's own.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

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
    // The caller must hold m exactly once. It is released while asleep and held again on return.
    // Wake-ups can be spurious, so callers recheck their condition in a loop.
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
    // Joining first keeps body_ alive until the running thread has finished with it.
    ~Thread() { join(); }
    bool start() {
        // The new thread gets this object's address, so the object must stay in place until join;
        // copying is deleted below.
        handle_ = CreateThread(nullptr, 0, &Thread::run, this, 0, nullptr);
        return handle_ != nullptr;
    }
    void join() {
        if (!handle_) return;
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        // Cleared so that a second join, such as the destructor's after an explicit one, returns
        // at once.
        handle_ = nullptr;
    }

  private:
    // CreateThread takes a plain function, so this is static and gets its object back through
    // self.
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
        // The caller has already locked m, so the unique_lock adopts it; locking again here would
        // deadlock.
        std::unique_lock<std::mutex> held(m.native(), std::adopt_lock);
        condition_.wait(held);
        // Gives up ownership without unlocking: m stays held for the caller, whose own Lock
        // unlocks it later.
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
            // The thread runs its own copy of body_. A refused thread throws, which becomes false
            // to match the Win32 start.
            thread_ = std::thread(body_);
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void join() {
        // Not joinable when start failed, was not called, or join already ran.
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
    // A reference, so the mutex must outlive the Lock.
    Mutex& m_;
};

// Workers that run the jobs one thread posts, each handed back to that
// thread as it ends: run(job, worker) on worker 0 .. n - 1, never throwing.
// Without a worker, a job runs on the posting thread as it is posted.
template <class Job> class Pool {
  public:
    typedef std::function<void(Job&, int worker)> Run;
    explicit Pool(Run run) : run_(std::move(run)) {}
    ~Pool() { stop(); }

    // Starts up to n workers; gives how many started.
    int start(int n) {
        for (int i = 0; i < n; i++) {
            threads_.emplace_back(new Thread([this, i] { work(i); }));
            if (!threads_.back()->start()) {
                threads_.pop_back();
                break;
            }
        }
        return static_cast<int>(threads_.size());
    }

    void post(Job* job) {
        if (threads_.empty()) {
            run_(*job, 0);
            done_.push_back(job);
            out_++;
            return;
        }
        {
            Lock held(mutex_);
            queue_.push_back(job);
            out_++;
        }
        work_ready_.notify_one();
    }

    // The next job that has ended (waits for one); null when none is out.
    Job* finished() {
        Lock held(mutex_);
        while (done_.empty() && out_ > 0) job_done_.wait(mutex_);
        if (done_.empty()) return nullptr;
        Job* job = done_.front();
        done_.pop_front();
        out_--;
        return job;
    }

    void stop() {
        {
            Lock held(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        threads_.clear();
    }

  private:
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void work(int worker) {
        for (;;) {
            Job* job;
            {
                Lock held(mutex_);
                while (queue_.empty() && !stopping_) work_ready_.wait(mutex_);
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            run_(*job, worker);
            {
                Lock held(mutex_);
                done_.push_back(job);
            }
            job_done_.notify_one();
        }
    }

    Run run_;
    std::vector<std::unique_ptr<Thread> > threads_;
    Mutex mutex_;
    Condition work_ready_, job_done_;
    std::deque<Job*> queue_, done_;
    int out_ = 0;
    bool stopping_ = false;
};

}  // namespace host_threads
