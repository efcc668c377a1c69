// Mutexes the thread-safety analysis understands: the standard mutexes
// wrapped as capabilities, a scoped guard that acquires and releases one, and
// a condition variable waited on with one held, so a field marked
// TAVIX_GUARDED_BY(mu) is checked at every use. Same behaviour as std::mutex,
// std::recursive_mutex, std::lock_guard and std::condition_variable.
#ifndef TAVIX_BASE_ANNOTATED_MUTEX_H
#define TAVIX_BASE_ANNOTATED_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tavix/base/thread_annotations.h"

namespace tavix::base {

class TAVIX_CAPABILITY("mutex") Mutex {
public:
  void lock() TAVIX_ACQUIRE() { mu_.lock(); }
  // Takes the mutex only when it is free: true when it was taken.
  bool try_lock() TAVIX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() TAVIX_RELEASE() { mu_.unlock(); }

private:
  friend class CondVar;
  std::mutex mu_;
};

// May be locked again by the thread that holds it; each lock needs its unlock.
class TAVIX_CAPABILITY("mutex") RecursiveMutex {
public:
  void lock() TAVIX_ACQUIRE() { mu_.lock(); }
  void unlock() TAVIX_RELEASE() { mu_.unlock(); }

private:
  std::recursive_mutex mu_;
};

// Holds a mutex for the scope.
template <class M> class TAVIX_SCOPED_CAPABILITY LockGuard {
public:
  explicit LockGuard(M &mu) TAVIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() TAVIX_RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

private:
  M &mu_;
};

// The common case spelled short: holds a Mutex for the scope.
using MutexLock = LockGuard<Mutex>;

// A condition variable whose waits name the Mutex the caller holds. A wait
// releases the mutex while it sleeps and holds it again when it returns, so
// to the analysis the caller holds it throughout. Wake-ups may be spurious:
// wait in a loop that tests the condition (a predicate lambda would hide its
// guarded reads from the analysis, so none is taken).
class CondVar {
public:
  void wait(Mutex &mu) TAVIX_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // false when the deadline passed first.
  template <class Clock, class Duration>
  bool wait_until(Mutex &mu, const std::chrono::time_point<Clock, Duration> &deadline)
      TAVIX_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  // false when the time ran out first.
  template <class Rep, class Period>
  bool wait_for(Mutex &mu, const std::chrono::duration<Rep, Period> &d) TAVIX_REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + d);
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

private:
  std::condition_variable cv_;
};

} // namespace tavix::base

#endif
