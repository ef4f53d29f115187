// Lock rules the compiler checks: Clang's thread-safety attributes (-Wthread-safety) as
// macros that other compilers read as nothing, a mutex that carries them and is still a
// std::mutex (so code holding a std::mutex& keeps working), and scoped guards for it.
// Mark a field GUARDED_BY(lock) and a function REQUIRES(lock) or EXCLUDES(lock).
#pragma once

#include <mutex>

#if defined(__clang__)
#define IVX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define IVX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) IVX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY IVX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) IVX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) IVX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) IVX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) IVX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) IVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) IVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) IVX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) IVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) IVX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) IVX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS IVX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ivx {

// A std::mutex whose lock and unlock the analysis sees. It is a std::mutex, so a
// std::lock_guard<std::mutex> or a std::mutex& of older code still takes it (unchecked).
class CAPABILITY("mutex") Mutex : public std::mutex {
public:
    void lock() ACQUIRE() { std::mutex::lock(); }
    void unlock() RELEASE() { std::mutex::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
    // For code that must hold the lock but cannot show it (a callback the C library calls
    // with it held): tells the analysis it is held.
    void assert_held() const ASSERT_CAPABILITY(this) {}
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
    ~MutexLock() RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// Holds a Mutex for its scope, may let it go and take it again, and lends a
// std::unique_lock to a std::condition_variable (whose wait gives the lock back held).
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& m) ACQUIRE(m) : m_lock(m) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;
    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }
    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace ivx
