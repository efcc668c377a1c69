// Tests of the user-space kernel shim: allocation accounting and failure
// injection, SYSINIT order and module dependencies, callouts and timeouts on
// the stepped clock, sleeps, event handlers, the sysctl tree with its
// handlers, permissions and tunables, publishing into the shared store, the
// boot-loader environment file and bit vectors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include "kern_child.h"
#include "temp_root.h"

#include <kern/lock.h>
#include <kern/malloc.h> // M_NOWAIT; its malloc and free macros come after every host header
#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <qkern/qvt.h>

#include "../../sysctl/sysctl_store.h"
#include "shim_side.h"

namespace {

constexpr int kENOMEM = 12, kEPERM = 1, kENOENT = 2, kEINVAL = 22, kEWOULDBLOCK = 35;

// Runs fn in a child (a fresh kernel) and returns its text. The child starts
// with an empty side trace and empty console and log captures: a fork keeps
// what cases run earlier in this process wrote there (callouts, event
// handlers), and the cases here compare the whole text.
std::string in_child(std::string (*fn)()) {
  tavix::kernel_testing::Child c = tavix::kernel_testing::in_child([fn] {
    side_trace[0] = '\0';
    kern_capture_clear();
    return fn();
  });
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.out;
  return c.out;
}

TEST(KernMalloc, AccountsAndInjectsFailures) {
  long base = kern_malloc_inuse("side");
  void *a = side_alloc(32, 1, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<unsigned char *>(a)[31], 0);
  EXPECT_EQ(kern_malloc_inuse("side"), base + 1);

  kern_malloc_fail_after(1); // one more success, then failures
  void *b = side_alloc(8, 1, 0);
  void *c = side_alloc(8, 1, 0);
  void *d = side_alloc(8, 0, 0); // M_WAITOK never fails
  kern_malloc_fail_after(-1);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);

  kern_malloc_fail_type(side_type);
  EXPECT_EQ(side_alloc(8, 1, 0), nullptr);
  kern_malloc_fail_type(nullptr);
  EXPECT_GE(side_failures(), 2);

  side_free(a);
  side_free(b);
  side_free(d);
  EXPECT_EQ(kern_malloc_inuse("side"), base);
}

// Blocks come from a cache per thread and each thread counts its own
// share: the totals must still be exact whichever thread allocates, frees
// or ends; a recycled block asked for with M_ZERO must be zero; a warm cache
// must not get past failure injection.
TEST(KernMalloc, ThreadsShareBlocksAndCounts) {
  std::string out = in_child([]() -> std::string {
    long base = kern_malloc_inuse("side");
    // Sizes in several classes, one past the largest class.
    const size_t sizes[] = {1, 40, 200, 300, 1000, 2100, 4000, 9000};
    constexpr int kEach = 50;
    std::vector<void *> blocks;
    std::thread a([&] {
      for (size_t sz : sizes) {
        for (int i = 0; i < kEach; i++) {
          auto *p = static_cast<unsigned char *>(side_alloc(sz, 1, 0));
          if (p == nullptr) {
            return;
          }
          memset(p, 0xaa, sz);
          blocks.push_back(p);
        }
      }
    });
    a.join();
    long n = (long)blocks.size();
    if (n != kEach * (long)(sizeof(sizes) / sizeof(sizes[0])) ||
        kern_malloc_inuse("side") != base + n) {
      return "allocated " + std::to_string(n) + " counted " +
             std::to_string(kern_malloc_inuse("side") - base);
    }
    // Another thread frees them, then allocates with M_ZERO from its cache
    // while it is alive and counted.
    std::atomic<int> stage{0};
    std::string bad;
    std::thread b([&] {
      for (void *p : blocks) {
        side_free(p);
      }
      for (size_t sz : sizes) {
        auto *p = static_cast<unsigned char *>(side_alloc(sz, 1, 1));
        for (size_t i = 0; p != nullptr && i < sz; i++) {
          if (p[i] != 0) {
            bad = "not zeroed at size " + std::to_string(sz);
            break;
          }
        }
        side_free(p);
      }
      stage = 1;
      while (stage.load() != 2) {
        std::this_thread::yield();
      }
      // Injection reaches a thread whose cache holds blocks of the size.
      void *refused = side_alloc(40, 1, 0);
      void *waited = side_alloc(40, 0, 0);
      if (refused != nullptr || waited == nullptr) {
        bad = "injection";
      }
      side_free(refused);
      side_free(waited);
      stage = 3;
      while (stage.load() != 4) {
        std::this_thread::yield();
      }
      blocks.assign(1, side_alloc(64, 1, 0)); // outlives the thread
    });
    while (stage.load() != 1) {
      std::this_thread::yield();
    }
    if (kern_malloc_inuse("side") != base) {
      b.detach();
      return "after free by another thread " + std::to_string(kern_malloc_inuse("side") - base);
    }
    long failures = side_failures();
    kern_malloc_fail_type(side_type);
    stage = 2;
    while (stage.load() != 3) {
      std::this_thread::yield();
    }
    kern_malloc_fail_type(nullptr);
    stage = 4;
    b.join();
    if (!bad.empty()) {
      return bad;
    }
    if (side_failures() != failures + 1) {
      return std::string("failure count");
    }
    // The ended thread's share stays counted until the block is freed here.
    if (blocks.size() != 1 || blocks[0] == nullptr || kern_malloc_inuse("side") != base + 1) {
      return std::string("ended thread");
    }
    side_free(blocks[0]);
    return kern_malloc_inuse("side") == base ? "ok" : "final count";
  });
  EXPECT_EQ(out, "ok");
}

// m_dup: a full copy of any chain (bytes, length, leading room, flags and
// tags), whether it fits one buffer or needs a chain of its own.
TEST(KernMbuf, DupCopiesEveryShape) {
  struct Case {
    const char *name;
    size_t len;
    std::vector<size_t> cuts;
    size_t leading;
    bool tag;
  } cases[] = {
      {"one buffer", 60, {}, 0, false},
      {"chain with leading room and a tag", 300, {14, 100, 101, 250}, 16, true},
      {"empty pieces", 64, {0, 0, 30, 30}, 0, false},
      {"cluster", 1500, {700}, 2, true},
      {"past a cluster", 5000, {1000, 3000}, 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> bytes(k.len);
    for (size_t i = 0; i < k.len; i++) {
      bytes[i] = (uint8_t)(i * 7 + 1);
    }
    long base = kern_malloc_inuse("mbuf");
    struct mbuf *m = kern_mbuf_build(bytes.data(), k.len, k.cuts.data(), k.cuts.size(), k.leading);
    ASSERT_NE(m, nullptr);
    m->m_flags |= M_BCAST;
    if (k.tag) {
      struct m_tag *t = m_tag_get(7, 4, M_NOWAIT);
      ASSERT_NE(t, nullptr);
      memcpy(t + 1, "abcd", 4);
      m_tag_prepend(m, t);
    }
    struct mbuf *d = m_dup(m, M_NOWAIT);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> got(k.len + 1);
    EXPECT_EQ(kern_mbuf_read(d, got.data(), got.size()), k.len);
    got.resize(k.len);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(d->m_pkthdr.len, (int)k.len);
    EXPECT_EQ(m_length(d, nullptr), (unsigned int)k.len);
    EXPECT_TRUE(d->m_flags & M_PKTHDR);
    EXPECT_TRUE(d->m_flags & M_BCAST);
    if (k.leading + k.len <= (size_t)d->m_size) {
      EXPECT_EQ(M_LEADINGSPACE(d), (int)k.leading);
    }
    struct m_tag *t = m_tag_find(d, 7, nullptr);
    EXPECT_EQ(t != nullptr, k.tag);
    if (t != nullptr) {
      EXPECT_EQ(memcmp(t + 1, "abcd", 4), 0);
    }
    m_freem(m);
    m_freem(d);
    EXPECT_EQ(kern_malloc_inuse("mbuf"), base);
  }
}

TEST(KernBoot, SysinitsRunInStageOrderAndModulesNeedTheirDependencies) {
  std::string ok = in_child([] {
    kern_module_provide("needed", 2);
    kern_boot();
    return std::string(side_trace) + "| " + std::to_string(kern_module_loaded("sidemod"));
  });
  EXPECT_EQ(ok, "early mid late load:sidemod | 1");
  std::string old = in_child([] {
    kern_module_provide("needed", 5);
    kern_boot();
    return std::string(side_trace) + "| " + std::to_string(kern_module_loaded("sidemod")) + " " +
           kern_console_text();
  });
  EXPECT_EQ(old, "early mid late | 0 KLD sidemod: depends on needed - not available or version "
                 "mismatch\n");
}

TEST(KernCallout, RunInTimeOrderOnTheSteppedClock) {
  side_trace[0] = '\0';
  side_callout_arm(0, 10);
  side_callout_arm(1, 5);
  side_callout_arm(2, 5);
  EXPECT_EQ(side_callout_arm(3, 3), 0);
  EXPECT_EQ(side_callout_arm(3, 7), 1); // re-armed while pending
  kern_ticks_advance(4);
  EXPECT_STREQ(side_trace, "");
  kern_ticks_advance(1);
  EXPECT_STREQ(side_trace, "BC");
  EXPECT_EQ(side_callout_stop(0), 1);
  EXPECT_EQ(side_callout_stop(0), 0);
  kern_ticks_advance(10);
  EXPECT_STREQ(side_trace, "BCD");

  void *h = side_timeout(2);
  void *g = side_timeout(3);
  side_untimeout(g);
  kern_ticks_advance(5);
  EXPECT_STREQ(side_trace, "BCDT");
  (void)h;
}

TEST(KernSleep, TimesOutOnTicksOrWakes) {
  std::atomic<int> result{-1};
  std::thread t([&] { result = side_sleep(10); });
  while (side_sleepers_ready() < 1) {
    std::this_thread::yield();
  }
  // Its deadline counts from the tick it queued at: the clock moves only
  // once it is queued.
  side_sleepers_queued();
  for (int i = 0; i < 1000 && result == -1; i++) {
    kern_ticks_advance(1);
    std::this_thread::yield();
  }
  t.join();
  EXPECT_EQ(result, kEWOULDBLOCK);

  std::atomic<int> woken{-1};
  std::thread u([&] { woken = side_sleep(0); });
  while (side_sleepers_ready() < 2) {
    std::this_thread::yield();
  }
  while (woken == -1) { // a wakeup before the sleep is queued is lost, as in the kernel
    side_wakeup();
    std::this_thread::yield();
  }
  u.join();
  EXPECT_EQ(woken, 0);
}

TEST(KernThread, StepsWithTheClock) {
  ASSERT_EQ(side_kthread_start(), 0);
  kern_kthreads_settle();
  EXPECT_EQ(side_kthread_steps(), 0);
  EXPECT_STREQ(side_kthread_name(), "sidek1");
  kern_ticks_advance(9);
  kern_kthreads_settle();
  EXPECT_EQ(side_kthread_steps(), 0);
  kern_ticks_advance(1);
  kern_kthreads_settle();
  EXPECT_EQ(side_kthread_steps(), 1);
  kern_ticks_advance(20);
  kern_kthreads_settle();
  EXPECT_EQ(side_kthread_steps(), 2); // one step per advance: the next sleep starts now
  kern_ticks_advance(10);
  kern_kthreads_settle();
  EXPECT_EQ(side_kthread_steps(), 3);
  EXPECT_EQ(kern_kthreads_alive(), 0);
}

TEST(KernEventHandler, PriorityOrderAndDeregistrationWhileRunning) {
  side_trace[0] = '\0';
  side_eh_register(0);
  side_eh_register(1);
  side_eh_invoke(1);
  side_eh_invoke(2);
  EXPECT_STREQ(side_trace, "first1 any1 S1 last1 first2 any2 last2 ");
}

// Reads an int through the shared store as this process.
int store_read_int(const char *name, int *err) {
  int v = -1;
  size_t len = sizeof(v);
  *err = sysctlbyname(name, &v, &len, nullptr, 0) == 0 ? 0 : errno;
  return v;
}

class KernSysctl : public tavix::testing::RootedTest {};

TEST_F(KernSysctl, HandlersPermissionsAndTunables) {
  kern_setenv("debug.shimtest.tun", "42");
  side_sysctl_init();
  int err;
  EXPECT_EQ(store_read_int("debug.shimtest.int", &err), 7);
  EXPECT_EQ(store_read_int("debug.shimtest.tun", &err), 42);

  // Strings: size query, short buffer, too long a write.
  size_t len = 0;
  ASSERT_EQ(
      kernel_sysctlbyname(nullptr, "debug.shimtest.str", nullptr, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 4u);
  char small[2];
  len = sizeof(small);
  size_t got = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.shimtest.str", small, &len, nullptr, 0, &got, 0),
            kENOMEM);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.shimtest.str", nullptr, nullptr, "12345678", 8,
                                nullptr, 0),
            kEINVAL);
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.shimtest.str", nullptr, nullptr, "1234567", 7,
                                nullptr, 0),
            0);
  char sbuf[16];
  len = sizeof(sbuf);
  ASSERT_EQ(sysctlbyname("debug.shimtest.str", sbuf, &len, nullptr, 0), 0);
  EXPECT_STREQ(sbuf, "1234567");

  // Opaque values need their full size.
  unsigned char two[2] = {9, 9};
  EXPECT_EQ(
      kernel_sysctlbyname(nullptr, "debug.shimtest.opaque", nullptr, nullptr, two, 2, nullptr, 0),
      kEINVAL);

  // Permissions: read-only names, root-only writes, writes open to anybody.
  int one = 1;
  EXPECT_NE(sysctlbyname("debug.shimtest.ro", nullptr, nullptr, &one, sizeof(one)), 0);
  EXPECT_EQ(errno, kEPERM);
  kern_set_thread_identity("user", 1000);
  EXPECT_NE(sysctlbyname("debug.shimtest.int", nullptr, nullptr, &one, sizeof(one)), 0);
  EXPECT_EQ(errno, kEPERM);
  EXPECT_EQ(sysctlbyname("debug.shimtest.any", nullptr, nullptr, &one, sizeof(one)), 0);
  kern_set_thread_identity("root", 0);
  EXPECT_EQ(sysctlbyname("debug.shimtest.int", nullptr, nullptr, &one, sizeof(one)), 0);
  EXPECT_EQ(store_read_int("debug.shimtest.int", &err), 1);

  // Removed with its context: gone from the tree and from the store.
  side_sysctl_fini();
  EXPECT_EQ(
      kernel_sysctlbyname(nullptr, "debug.shimtest.int", nullptr, &len, nullptr, 0, nullptr, 0),
      kENOENT);
  store_read_int("debug.shimtest.int", &err);
  EXPECT_EQ(err, kENOENT);
  kern_unsetenv("debug.shimtest.tun");
}

TEST_F(KernSysctl, PublishedValuesOutliveTheProcess) {
  in_child([] {
    side_sysctl_init();
    kernel_sysctlbyname(nullptr, "debug.shimtest.str", nullptr, nullptr, "xyz", 3, nullptr, 0);
    return std::to_string(kern_sysctl_publish());
  });
  int err;
  EXPECT_EQ(store_read_int("debug.shimtest.ro", &err), 9);
  EXPECT_EQ(err, 0);
  int one = 1;
  EXPECT_NE(sysctlbyname("debug.shimtest.ro", nullptr, nullptr, &one, sizeof(one)), 0);
  EXPECT_EQ(errno, kEPERM);
  char sbuf[16];
  size_t len = sizeof(sbuf);
  ASSERT_EQ(sysctlbyname("debug.shimtest.str", sbuf, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_STREQ(sbuf, "xyz");
}

// A listing leaves out hidden leaves and everything under a hidden node, as
// the kernel's name iteration does; each stays reachable by name, here and
// (published) from another process.
TEST_F(KernSysctl, ListingsLeaveHiddenNamesOut) {
  std::string listed = in_child([] {
    side_sysctl_init();
    std::string names;
    kern_sysctl_walk(
        [](void *ctx, const char *name, unsigned int, const void *, size_t, int) {
          if (strncmp(name, "debug.shimtest.", 15) == 0) {
            *static_cast<std::string *>(ctx) += std::string(name + 15) + " ";
          }
        },
        &names);
    int v = 0;
    size_t len = sizeof(v);
    kernel_sysctlbyname(nullptr, "debug.shimtest.hnode.leaf", &v, &len, nullptr, 0, nullptr, 0);
    names += "| leaf " + std::to_string(v);
    kern_sysctl_publish();
    return names;
  });
  EXPECT_EQ(listed, "any int opaque ro str tun | leaf 5");
  int err;
  EXPECT_EQ(store_read_int("debug.shimtest.hidden", &err), 5);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(store_read_int("debug.shimtest.hnode.leaf", &err), 5);
  EXPECT_EQ(err, 0);
}

TEST_F(KernSysctl, BootLoaderEnvironmentFile) {
  root_.write_file("/boot/env", "# loader\nhw.board.name=\"zelo7240-48t\"\n  a.b=0x10\n\n");
  char err[128] = "";
  EXPECT_EQ(kern_kenv_load_file(root_.path("/boot/env").c_str(), err, sizeof(err)), 2) << err;
  std::string got = in_child([] { return std::string(); });
  root_.write_file("/boot/bad", "ok=1\nnot a pair\n");
  EXPECT_EQ(kern_kenv_load_file(root_.path("/boot/bad").c_str(), err, sizeof(err)), -1);
  EXPECT_NE(std::string(err).find(":2: expected name=value"), std::string::npos) << err;
  kern_unsetenv("hw.board.name");
  kern_unsetenv("a.b");
  kern_unsetenv("ok");
}

// A reboot request sets rebooting before anything else, as the kernel does:
// what a module reads afterwards says the system is going down.
TEST(KernReboot, SetsRebooting) {
  std::string got = in_child([] {
    int before_after = side_reboot();
    return std::to_string(before_after) + " " + kern_console_text();
  });
  EXPECT_EQ(got, "1 kern_reboot(0x4)\n");
}

// CPU slots: live threads hold distinct slots until the private ones run
// out, the rest share KERN_CPU_SHARED; ended threads give theirs back. A
// per-CPU count added from every thread (a plain store on a private slot,
// an atomic add on the shared one) loses nothing, wave after wave.
TEST(KernCpu, SlotsAreOwnedAloneAndSharedBeyondTheLimit) {
  static uint64_t counts[KERN_MAXCPU];
  constexpr int kThreads = KERN_MAXCPU + 4, kWaves = 3, kAdds = 2000;
  for (int w = 0; w < kWaves; w++) {
    SCOPED_TRACE(w);
    std::atomic<int> claimed{0};
    std::vector<int> cpus(kThreads, -1);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        int cpu = kern_curcpu();
        cpus[t] = cpu;
        claimed++;
        while (claimed < kThreads) { // every thread alive at once
          std::this_thread::yield();
        }
        for (int i = 0; i < kAdds; i++) {
          kern_cpu_add(&counts[cpu], cpu, 1);
        }
      });
    }
    for (auto &t : ts) {
      t.join();
    }
    std::vector<int> owners(KERN_MAXCPU, 0);
    for (int cpu : cpus) {
      ASSERT_GE(cpu, 0);
      ASSERT_LT(cpu, KERN_MAXCPU);
      owners[cpu]++;
    }
    for (int cpu = 0; cpu < KERN_CPU_SHARED; cpu++) {
      EXPECT_LE(owners[cpu], 1) << "slot " << cpu;
    }
    EXPECT_GE(owners[KERN_CPU_SHARED], kThreads - KERN_CPU_SHARED);
    uint64_t sum = 0;
    for (uint64_t &n : counts) {
      sum += __atomic_load_n(&n, __ATOMIC_RELAXED);
    }
    EXPECT_EQ(sum, (uint64_t)(w + 1) * kThreads * kAdds);
  }
}

// Read-mostly locks: readers on several threads share the lock and may
// recurse; a writer shuts them out while it changes a pair they check
// (ThreadSanitizer sees any overlap), and every write is seen.
TEST(KernRmLock, ReadersShareAndWritersExclude) {
  static struct rmlock rm;
  static long pair[2];
  rm_init(&rm, "test rm");
  pair[0] = pair[1] = 0;
  constexpr int kReaders = 4, kReads = 20000, kWrites = 2000;
  std::atomic<long> torn{0}, unheld{0}, ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kReaders; t++) {
    ts.emplace_back([&, t] {
      ready++;
      for (int i = 0; i < kReads; i++) {
        struct rm_priotracker a, b;
        rm_rlock(&rm, &a);
        bool nest = (i + t) % 7 == 0;
        if (nest) {
          rm_rlock(&rm, &b); // a recursing reader does not wait for the writer
        }
        torn += pair[0] != pair[1];
        unheld += rm_rowned(&rm) != (nest ? 2 : 1) || rm_wowned(&rm);
        if (nest) {
          rm_runlock(&rm, &b);
        }
        rm_runlock(&rm, &a);
      }
      unheld += rm_rowned(&rm) != 0;
    });
  }
  while (ready < kReaders) {
    std::this_thread::yield();
  }
  for (int i = 0; i < kWrites; i++) {
    rm_wlock(&rm);
    pair[0]++;
    pair[1]++;
    unheld += !rm_wowned(&rm);
    rm_wunlock(&rm);
  }
  for (auto &t : ts) {
    t.join();
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(unheld.load(), 0);
  EXPECT_EQ(pair[0], kWrites);
  rm_destroy(&rm);
}

// The asserts, and the deadlock a reader asking for the write side would
// make, panic with the lock's name.
TEST(KernRmLock, AssertsAndMisusePanic) {
  struct Case {
    const char *name;
    int read;          // read holds before the action
    int write;         // 1: write-held before the action
    int action;        // 0 assert locked, 1 assert read, 2 assert write, 3 assert unlocked, 4 wlock
    const char *panic; // nullptr: no panic
  } cases[] = {
      {"locked, none", 0, 0, 0, "PANIC: rmlock t not locked\n"},
      {"locked, read", 1, 0, 0, nullptr},
      {"locked, write", 0, 1, 0, nullptr},
      {"read, write held", 0, 1, 1, "PANIC: rmlock t not read-locked\n"},
      {"read, nested", 2, 0, 1, nullptr},
      {"write, read held", 1, 0, 2, "PANIC: rmlock t not write-locked\n"},
      {"unlocked, read held", 1, 0, 3, "PANIC: rmlock t locked\n"},
      {"unlocked, none", 0, 0, 3, nullptr},
      {"wlock under read", 1, 0, 4, "PANIC: rm_wlock: t is read-held by this thread\n"},
      {"wlock twice", 0, 1, 4, "PANIC: rm_wlock: recursing on t\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    tavix::kernel_testing::Child c = tavix::kernel_testing::in_child([&] {
      static struct rmlock rm;
      rm_init(&rm, "t");
      struct rm_priotracker tr[2];
      for (int i = 0; i < k.read; i++) {
        rm_rlock(&rm, &tr[i]);
      }
      if (k.write) {
        rm_wlock(&rm);
      }
      static const int what[] = {RA_LOCKED, RA_RLOCKED, RA_WLOCKED, RA_UNLOCKED};
      if (k.action == 4) {
        rm_wlock(&rm);
      } else {
        rm_assert(&rm, what[k.action]);
      }
      return std::string("held");
    });
    if (k.panic == nullptr) {
      EXPECT_EQ(c.status, 0) << c.out;
      EXPECT_EQ(c.out, "held");
    } else {
      ASSERT_TRUE(WIFEXITED(c.status)) << c.out;
      EXPECT_EQ(WEXITSTATUS(c.status), 3) << c.out;
      EXPECT_EQ(c.out.rfind(k.panic, 0), 0u) << c.out;
    }
  }
}

TEST(KernBitVector, GrowsAndReportsFailure) {
  EXPECT_EQ(side_bv(32767, 0), 10);
  EXPECT_EQ(side_bv(5, 0), 10);
  EXPECT_EQ(side_bv(32767, 1), -kENOMEM);
}

// The free-bit searches against a plain scan, on vectors mostly set (long
// runs the word skip passes) and sparse ones, over random ranges whose
// ends fall inside and across words.
TEST(KernBitVector, SearchesAgreeWithAPlainScan) {
  std::mt19937 rng(7);
  for (unsigned int size : {1u, 63u, 64u, 65u, 200u, 1000u}) {
    for (int density : {50, 97, 100}) {
      struct bitvector *bv = bv_create(size, 0);
      ASSERT_NE(bv, nullptr);
      std::vector<bool> ref(size);
      for (unsigned int i = 0; i < size; i++) {
        if ((int)(rng() % 100) < density) {
          ref[i] = true;
          ASSERT_EQ(bv_set_bit(bv, i), 0);
        }
      }
      auto scan = [&](unsigned int lo, unsigned int hi) {
        for (unsigned int i = lo; i <= hi; i++) {
          if (!ref[i]) {
            return i;
          }
        }
        return hi + 1;
      };
      unsigned int first = scan(0, size - 1);
      EXPECT_EQ(bv_ffr(bv), first > size - 1 ? size : first) << size << "/" << density;
      for (int k = 0; k < 200; k++) {
        unsigned int lo = rng() % size, hi = lo + rng() % (size - lo);
        unsigned int out = 12345, want = scan(lo, hi);
        int err = bv_ffr_within_range(bv, lo, hi, &out);
        if (want > hi) {
          EXPECT_EQ(err, kENOENT) << lo << ".." << hi;
        } else {
          EXPECT_EQ(err, 0);
          EXPECT_EQ(out, want) << size << "/" << density << " " << lo << ".." << hi;
        }
      }
      unsigned int out;
      EXPECT_EQ(bv_ffr_within_range(bv, 0, size, &out), kEINVAL);
      bv_destroy(bv);
    }
  }
}

} // namespace
