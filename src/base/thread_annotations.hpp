// Locking that the compiler checks. Clang's thread-safety analysis (-Wthread-safety) reads these
// attributes: a field marked GUARDED_BY(mu) may only be touched with `mu` held, a function marked
// REQUIRES(mu) only called with it held, one marked EXCLUDES(mu) only without it. Other compilers
// see nothing.
//
// libstdc++'s std::mutex and std::lock_guard carry no such attributes, so a mutex the analysis must
// follow is a base::Mutex, held through base::MutexLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) TL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TL_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) TL_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tarnlink::base {

// A std::mutex the analysis knows as a capability. It is Lockable, so std::unique_lock and
// std::condition_variable_any work with it; code that holds it for guarded fields uses MutexLock,
// whose holding the analysis sees.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // Tells the analysis that the caller holds this mutex, where it cannot see that itself (a
  // callback run under the lock by code that took it). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_;
};

// Holds a Mutex for the rest of the scope; unlock() and lock() drop and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace tarnlink::base
