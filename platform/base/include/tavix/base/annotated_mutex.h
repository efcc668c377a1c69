// Mutexes the thread-safety analysis understands: the standard mutexes
// wrapped as capabilities, and a scoped guard that acquires and releases one,
// so a field marked TAVIX_GUARDED_BY(mu) is checked at every use. Same
// behaviour as std::mutex, std::recursive_mutex and std::lock_guard.
#ifndef TAVIX_BASE_ANNOTATED_MUTEX_H
#define TAVIX_BASE_ANNOTATED_MUTEX_H

#include <mutex>

#include "tavix/base/thread_annotations.h"

namespace tavix::base {

class TAVIX_CAPABILITY("mutex") Mutex {
public:
  void lock() TAVIX_ACQUIRE() { mu_.lock(); }
  void unlock() TAVIX_RELEASE() { mu_.unlock(); }

private:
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

} // namespace tavix::base

#endif
