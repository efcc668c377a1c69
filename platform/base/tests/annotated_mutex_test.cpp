// The annotated mutex, its guard and the condition variable: mutual exclusion
// holds, a wait releases the mutex while it sleeps and holds it on return.
#include "tavix/base/annotated_mutex.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavix::base::CondVar;
using tavix::base::Mutex;
using tavix::base::MutexLock;

struct Counter {
  Mutex mu;
  long n TAVIX_GUARDED_BY(mu) = 0;
};

TEST(AnnotatedMutex, GuardExcludesOtherThreads) {
  Counter c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&c] {
      for (int i = 0; i < 10000; i++) {
        MutexLock g(c.mu);
        long v = c.n;
        c.n = v + 1;
      }
    });
  for (auto &t : ts)
    t.join();
  MutexLock g(c.mu);
  EXPECT_EQ(c.n, 40000);
}

TEST(AnnotatedMutex, TryLockTakesOnlyAFreeMutex) {
  Counter c;
  // Another thread's try: true when it took the mutex (and counted).
  auto try_in_thread = [&c] {
    bool took = false;
    std::thread([&c, &took] {
      if (c.mu.try_lock()) {
        c.n++;
        took = true;
        c.mu.unlock();
      }
    }).join();
    return took;
  };
  c.mu.lock();
  EXPECT_FALSE(try_in_thread());
  c.mu.unlock();
  EXPECT_TRUE(try_in_thread());
  MutexLock g(c.mu);
  EXPECT_EQ(c.n, 1);
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set TAVIX_GUARDED_BY(mu) = false;
};

TEST(AnnotatedMutex, WaitReleasesTheMutexUntilNotified) {
  Flag f;
  std::thread setter([&f] {
    // Takes the mutex the waiter holds: only possible while the waiter sleeps.
    MutexLock g(f.mu);
    f.set = true;
    f.cv.notify_all();
  });
  {
    MutexLock g(f.mu);
    while (!f.set)
      f.cv.wait(f.mu);
    EXPECT_TRUE(f.set);
  }
  setter.join();
}

TEST(AnnotatedMutex, TimedWaitReportsTheTimeOut) {
  Flag f;
  MutexLock g(f.mu);
  EXPECT_FALSE(f.cv.wait_for(f.mu, std::chrono::milliseconds(20)));
  // The mutex is held again after the time-out: this thread can still use it.
  f.set = true;
  EXPECT_TRUE(f.set);
}

} // namespace
