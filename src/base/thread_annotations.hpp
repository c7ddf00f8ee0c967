// Locking that the compiler checks. Clang's thread-safety analysis (-Wthread-safety) reads these
// attributes: a field marked GUARDED_BY(mu) may only be touched with `mu` held, a function marked
// REQUIRES(mu) only called with it held, one marked EXCLUDES(mu) only without it. Other compilers
// see nothing.
//
// libstdc++'s std::mutex and std::lock_guard carry no such attributes, so every mutex is a
// base::Mutex, held through base::MutexLock, and a wait for a change under it is a base::CondVar.
// A contract of the kind "reader thread only" is a base::ThreadRole, which the analysis checks the
// same way and a debug build checks at run time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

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

class CondVar;

// A std::mutex the analysis knows as a capability. Code holds it through MutexLock, whose holding
// the analysis sees, and waits under it with CondVar.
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
  friend class CondVar;
  std::mutex m_;
};

// MutexLock(mu, adoptLock): the caller took `mu` already (a try_lock that succeeded).
struct AdoptLock {};
inline constexpr AdoptLock adoptLock{};

// Holds a Mutex for the rest of the scope; unlock() and lock() drop and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  MutexLock(Mutex& m, AdoptLock) REQUIRES(m) : m_(m) {}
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

// A condition variable for a Mutex. Each wait names the mutex, which the caller holds (the
// analysis checks that); the wait drops it while it sleeps and holds it again when it returns. A
// predicate reads guarded fields, so it is written `[&]() REQUIRES(mu) { ... }`, and runs with
// the mutex held. The waits that take a time return false when it passed (with the predicate
// still false).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(mu);
  }

  template <class C, class D>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<C, D>& at) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
    const bool woke = cv_.wait_until(lk, at) == std::cv_status::no_timeout;
    lk.release();
    return woke;
  }
  template <class C, class D, class Pred>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<C, D>& at, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred())
      if (!waitUntil(mu, at)) return pred();
    return true;
  }

  template <class R, class P>
  bool waitFor(Mutex& mu, const std::chrono::duration<R, P>& d) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  template <class R, class P, class Pred>
  bool waitFor(Mutex& mu, const std::chrono::duration<R, P>& d, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return waitUntil(mu, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

// Ends the process: a function of `role` was called from a thread that does not play it.
[[noreturn]] inline void roleViolation(const char* role) {
  std::fprintf(stderr, "%s only: called from another thread\n", role);
  std::fflush(stderr);
  std::abort();
}

// A role that one thread at a time plays: "the UI thread", "the session's reader". The analysis
// knows it as a capability like a mutex: a field marked GUARDED_BY(role) is touched, and a
// function marked REQUIRES(role) called, only where the role is held. A thread takes the role with
// claim() (or a ThreadRoleScope), or, at a way in that runs on the role's thread (a message
// handler, a hook), with assertHeld(). In a debug build both check that the calling thread is the
// one playing the role, and a call from another thread ends the process with the role's name:
// the contract is kept at run time too, not only in the comment. Release builds check nothing.
class CAPABILITY("role") ThreadRole {
 public:
  explicit ThreadRole(const char* name) : name_(name) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  // The calling thread takes the role, unless another thread plays it (checked in debug builds).
  void claim() ACQUIRE() { check(true); }
  // The calling thread lets the role go: the next claim may come from another thread.
  void release() RELEASE() {
#ifndef NDEBUG
    check(false);
    owner_.store(std::thread::id{}, std::memory_order_release);
#endif
  }
  // The caller plays the role: the first thread to call it takes the role when nobody plays it;
  // a call from any other thread while it is played fails (debug builds).
  void assertHeld() const ASSERT_CAPABILITY(this) { check(true); }

  // Whether the calling thread plays the role (always true in a release build).
  bool heldHere() const {
#ifndef NDEBUG
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
#else
    return true;
#endif
  }
  const char* name() const { return name_; }

 private:
  void check(bool take) const {
#ifndef NDEBUG
    const auto me = std::this_thread::get_id();
    auto owner = owner_.load(std::memory_order_acquire);
    if (owner == me) return;
    if (take && owner == std::thread::id{} && owner_.compare_exchange_strong(owner, me)) return;
    roleViolation(name_);
#else
    (void)take;
#endif
  }

  const char* name_;
  mutable std::atomic<std::thread::id> owner_{};
};

// Plays a role for the rest of the scope.
class SCOPED_CAPABILITY ThreadRoleScope {
 public:
  explicit ThreadRoleScope(ThreadRole& role) ACQUIRE(role) : role_(role) { role_.claim(); }
  ~ThreadRoleScope() RELEASE() { role_.release(); }
  ThreadRoleScope(const ThreadRoleScope&) = delete;
  ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

 private:
  ThreadRole& role_;
};

}  // namespace tarnlink::base
