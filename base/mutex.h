#pragma once
// The mutexes of the program, annotated for clang's thread-safety analysis (the standard ones are
// not): TMutex, TRecursiveMutex and TSharedMutex, each with its scoped lock. A scoped lock can
// wait on a condition variable, the mutex released while it waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace kelvoro {

class CAPABILITY("mutex") TMutex {
  public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class TMutexLock;
    std::mutex mutex_;
};

// Holds a TMutex from construction to destruction.
class SCOPED_CAPABILITY TMutexLock {
  public:
    explicit TMutexLock(TMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~TMutexLock() RELEASE() {}
    TMutexLock(const TMutexLock&) = delete;
    TMutexLock& operator=(const TMutexLock&) = delete;

    // Waits until notified (or a spurious wake-up): callers test their condition in a loop.
    void Wait(std::condition_variable& condition) { condition.wait(lock_); }
    // Waits until notified or timeout; false on the time-out.
    template <typename Rep, typename Period>
    bool WaitFor(std::condition_variable& condition,
                 const std::chrono::duration<Rep, Period>& timeout) {
        return condition.wait_for(lock_, timeout) == std::cv_status::no_timeout;
    }
    template <typename Clock, typename Duration>
    bool WaitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }
    // Waits until flag (a member this mutex guards) is true or timeout has passed; gives flag.
    template <typename Rep, typename Period>
    bool WaitFor(std::condition_variable& condition,
                 const std::chrono::duration<Rep, Period>& timeout, const bool& flag) {
        return condition.wait_for(lock_, timeout, [&flag] { return flag; });
    }
    // Lets the mutex go for a while (a call that must not run under it), then takes it back.
    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

  private:
    std::unique_lock<std::mutex> lock_;
};

// A mutex the holding thread may take again (a handler that calls back into its caller).
class CAPABILITY("mutex") TRecursiveMutex {
  public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    // Takes the mutex only when no other thread holds it; true when taken.
    bool TryLock() KELVORO_THREAD_ANNOTATION(try_acquire_capability(true)) {
        return mutex_.try_lock();
    }
    void Unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class TRecursiveLock;
    std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY TRecursiveLock {
  public:
    explicit TRecursiveLock(TRecursiveMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~TRecursiveLock() RELEASE() {}
    TRecursiveLock(const TRecursiveLock&) = delete;
    TRecursiveLock& operator=(const TRecursiveLock&) = delete;

  private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// Many readers or one writer.
class CAPABILITY("mutex") TSharedMutex {
  private:
    friend class TReaderLock;
    friend class TWriterLock;
    std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY TReaderLock {
  public:
    explicit TReaderLock(TSharedMutex& mutex) ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
    ~TReaderLock() RELEASE() {}
    TReaderLock(const TReaderLock&) = delete;
    TReaderLock& operator=(const TReaderLock&) = delete;

  private:
    std::shared_lock<std::shared_mutex> lock_;
};

class SCOPED_CAPABILITY TWriterLock {
  public:
    explicit TWriterLock(TSharedMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~TWriterLock() RELEASE() {}
    TWriterLock(const TWriterLock&) = delete;
    TWriterLock& operator=(const TWriterLock&) = delete;

  private:
    std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace kelvoro
