// Mutexes, rwlocks, read-mostly locks, Giant, the network lock and sleep/wakeup of the shim.
// Sleepers wait on one host condition variable under the sleep-queue lock;
// wakeup marks matching sleepers and broadcasts, and a time-out is checked
// against ticks whenever the clock moves (tavix::kernel::sleepq_tick).
#include <kern/lock.h>
#include <kern/shim.h>
#include <kern/systm.h>

#include "shim_internal.h"

#include <sched.h>

extern "C" {

struct mtx Giant = MTX_INITIALIZER("Giant");
struct rwlock net_qlock = {PTHREAD_RWLOCK_INITIALIZER, "net_qlock", 0, 0, 0, 1};

// The owner field is read by any thread (mtx_owned, recursion checks) while
// the owner writes it, so it is only ever read and written atomically.
static pthread_t owner_of(const pthread_t *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
static void set_owner(pthread_t *p, pthread_t v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

void mtx_init(struct mtx *m, const char *name, const char *type, int opts) {
  (void)type;
  // Adaptive, as the kernel's default mutexes are: a contender spins a
  // while before it sleeps.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m->mtx_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  m->mtx_name = name;
  set_owner(&m->mtx_owner, 0);
  m->mtx_recurse = 0;
  m->mtx_flags = opts;
  m->mtx_inited = 1;
}

void mtx_destroy(struct mtx *m) {
  if (mtx_owned(m)) {
    panic("mtx_destroy: %s is held", m->mtx_name);
  }
  pthread_mutex_destroy(&m->mtx_lock);
  m->mtx_inited = 0;
}

int mtx_owned(struct mtx *m) {
  pthread_t o = owner_of(&m->mtx_owner);
  return o != 0 && pthread_equal(o, pthread_self());
}

void mtx_lock(struct mtx *m) {
  if (mtx_owned(m)) {
    if (!(m->mtx_flags & MTX_RECURSE)) {
      panic("mtx_lock: recursing on non-recursive mutex %s", m->mtx_name);
    }
    m->mtx_recurse++;
    return;
  }
  pthread_mutex_lock(&m->mtx_lock);
  set_owner(&m->mtx_owner, pthread_self());
}

int mtx_trylock(struct mtx *m) {
  if (mtx_owned(m)) {
    if (!(m->mtx_flags & MTX_RECURSE)) {
      return 0;
    }
    m->mtx_recurse++;
    return 1;
  }
  if (pthread_mutex_trylock(&m->mtx_lock) != 0) {
    return 0;
  }
  set_owner(&m->mtx_owner, pthread_self());
  return 1;
}

void mtx_unlock(struct mtx *m) {
  if (!mtx_owned(m)) {
    panic("mtx_unlock: %s not owned", m->mtx_name);
  }
  if (m->mtx_recurse > 0) {
    m->mtx_recurse--;
    return;
  }
  set_owner(&m->mtx_owner, 0);
  pthread_mutex_unlock(&m->mtx_lock);
}

void mtx_assert(struct mtx *m, int what) {
  bool owned = mtx_owned(m);
  if ((what & MA_OWNED) && !owned) {
    panic("mutex %s not owned", m->mtx_name);
  }
  if (!(what & MA_OWNED) && owned) {
    panic("mutex %s owned", m->mtx_name);
  }
  if ((what & MA_RECURSED) && m->mtx_recurse == 0) {
    panic("mutex %s not recursed", m->mtx_name);
  }
  if ((what & MA_NOTRECURSED) && m->mtx_recurse != 0) {
    panic("mutex %s recursed", m->mtx_name);
  }
}

void rw_init(struct rwlock *rw, const char *name) {
  pthread_rwlock_init(&rw->rw_lock, nullptr);
  rw->rw_name = name;
  set_owner(&rw->rw_owner, 0);
  rw->rw_wlocked = 0;
  rw->rw_readers = 0;
  rw->rw_inited = 1;
}

void rw_destroy(struct rwlock *rw) {
  pthread_rwlock_destroy(&rw->rw_lock);
  rw->rw_inited = 0;
}

void rw_rlock(struct rwlock *rw) {
  pthread_rwlock_rdlock(&rw->rw_lock);
  __atomic_fetch_add(&rw->rw_readers, 1, __ATOMIC_RELAXED);
}

void rw_runlock(struct rwlock *rw) {
  __atomic_fetch_sub(&rw->rw_readers, 1, __ATOMIC_RELAXED);
  pthread_rwlock_unlock(&rw->rw_lock);
}

int rw_wowned(struct rwlock *rw) {
  pthread_t o = owner_of(&rw->rw_owner);
  return o != 0 && pthread_equal(o, pthread_self());
}

void rw_wlock(struct rwlock *rw) {
  if (rw_wowned(rw)) {
    panic("rw_wlock: recursing on %s", rw->rw_name);
  }
  pthread_rwlock_wrlock(&rw->rw_lock);
  set_owner(&rw->rw_owner, pthread_self());
  rw->rw_wlocked = 1;
}

void rw_wunlock(struct rwlock *rw) {
  if (!rw_wowned(rw)) {
    panic("rw_wunlock: %s not write-owned", rw->rw_name);
  }
  rw->rw_wlocked = 0;
  set_owner(&rw->rw_owner, 0);
  pthread_rwlock_unlock(&rw->rw_lock);
}

void rw_assert(struct rwlock *rw, int what) {
  if ((what & RA_WLOCKED) && !rw_wowned(rw)) {
    panic("rwlock %s not write-locked", rw->rw_name);
  }
  if ((what & RA_RLOCKED) && __atomic_load_n(&rw->rw_readers, __ATOMIC_RELAXED) == 0) {
    panic("rwlock %s not read-locked", rw->rw_name);
  }
  if (what == RA_UNLOCKED && rw_wowned(rw)) {
    panic("rwlock %s locked", rw->rw_name);
  }
}

// ---- CPUs and read-mostly locks ----

namespace {
// Slots held by live threads (bit i: slot i); the shared slot is never held.
unsigned long cpus_held;
thread_local int this_cpu = -1;

// Gives the thread's slot back when it ends: the release pairs with the
// next owner's acquire, so that owner sees every store of this one.
struct cpu_owner {
  int co_cpu = -1;
  ~cpu_owner() {
    if (co_cpu >= 0) {
      __atomic_fetch_and(&cpus_held, ~(1ul << co_cpu), __ATOMIC_RELEASE);
    }
  }
};
thread_local cpu_owner this_cpu_owner;

int cpu_claim() {
  unsigned long held = __atomic_load_n(&cpus_held, __ATOMIC_RELAXED);
  for (;;) {
    int free_cpu = -1;
    for (int i = 0; i < KERN_CPU_SHARED; i++) {
      if (!(held & (1ul << i))) {
        free_cpu = i;
        break;
      }
    }
    if (free_cpu < 0) {
      return KERN_CPU_SHARED;
    }
    if (__atomic_compare_exchange_n(&cpus_held, &held, held | (1ul << free_cpu), false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      this_cpu_owner.co_cpu = free_cpu;
      return free_cpu;
    }
  }
}

// The read holds of this thread: few locks are read-held at once.
constexpr int kHeldMax = 8;
struct rm_held {
  struct rmlock *h_lock;
  int h_depth;
};
thread_local rm_held held[kHeldMax];

rm_held *held_of(struct rmlock *rm) {
  for (rm_held &e : held) {
    if (e.h_lock == rm) {
      return &e;
    }
  }
  return nullptr;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
} // namespace

int kern_curcpu(void) {
  if (this_cpu < 0) {
    this_cpu = cpu_claim();
  }
  return this_cpu;
}

void rm_init(struct rmlock *rm, const char *name) {
  for (struct rm_slot &s : rm->rm_slots) {
    s.rs_readers = 0;
  }
  pthread_mutex_init(&rm->rm_wmtx, nullptr);
  rm->rm_name = name;
  set_owner(&rm->rm_owner, 0);
  rm->rm_writer = 0;
  rm->rm_inited = 1;
}

void rm_destroy(struct rmlock *rm) {
  if (rm_wowned(rm)) {
    panic("rm_destroy: %s is held", rm->rm_name);
  }
  pthread_mutex_destroy(&rm->rm_wmtx);
  rm->rm_inited = 0;
}

// The reader's count and the writer's flag are both sequentially
// consistent: a reader that counted itself and then saw no writer is seen
// by any writer that raised its flag afterwards, which waits for it.
void rm_rlock(struct rmlock *rm, struct rm_priotracker *tracker) {
  int cpu = kern_curcpu();
  tracker->rmp_cpu = cpu;
  unsigned long *slot = &rm->rm_slots[cpu].rs_readers;
  rm_held *e = held_of(rm);
  if (e != nullptr && e->h_depth > 0) {
    // Already a reader: a waiting writer waits for this thread too.
    __atomic_fetch_add(slot, 1, __ATOMIC_RELAXED);
    e->h_depth++;
    return;
  }
  for (;;) {
    __atomic_fetch_add(slot, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&rm->rm_writer, __ATOMIC_SEQ_CST) == 0) {
      break;
    }
    // A writer holds or wants the lock: step back and queue behind it.
    __atomic_fetch_sub(slot, 1, __ATOMIC_RELEASE);
    pthread_mutex_lock(&rm->rm_wmtx);
    pthread_mutex_unlock(&rm->rm_wmtx);
  }
  if (e == nullptr) {
    e = held_of(nullptr);
    if (e == nullptr) {
      panic("rm_rlock: %s: too many read-mostly locks held", rm->rm_name);
    }
    e->h_lock = rm;
  }
  e->h_depth = 1;
}

void rm_runlock(struct rmlock *rm, struct rm_priotracker *tracker) {
  rm_held *e = held_of(rm);
  if (e == nullptr || e->h_depth == 0) {
    panic("rm_runlock: %s not read-held", rm->rm_name);
  }
  if (--e->h_depth == 0) {
    e->h_lock = nullptr;
  }
  unsigned long *slot = &rm->rm_slots[tracker->rmp_cpu].rs_readers;
  if (tracker->rmp_cpu == KERN_CPU_SHARED) {
    __atomic_fetch_sub(slot, 1, __ATOMIC_RELEASE);
  } else {
    // This thread is the slot's only writer.
    __atomic_store_n(slot, __atomic_load_n(slot, __ATOMIC_RELAXED) - 1, __ATOMIC_RELEASE);
  }
}

int rm_wowned(struct rmlock *rm) {
  pthread_t o = owner_of(&rm->rm_owner);
  return o != 0 && pthread_equal(o, pthread_self());
}

int rm_rowned(struct rmlock *rm) {
  rm_held *e = held_of(rm);
  return e != nullptr ? e->h_depth : 0;
}

void rm_wlock(struct rmlock *rm) {
  if (rm_wowned(rm)) {
    panic("rm_wlock: recursing on %s", rm->rm_name);
  }
  if (rm_rowned(rm) != 0) {
    panic("rm_wlock: %s is read-held by this thread", rm->rm_name);
  }
  pthread_mutex_lock(&rm->rm_wmtx);
  __atomic_store_n(&rm->rm_writer, 1, __ATOMIC_SEQ_CST);
  for (struct rm_slot &s : rm->rm_slots) {
    // Readers hold the lock for a few lookups: spin, then give way.
    for (int spins = 0; __atomic_load_n(&s.rs_readers, __ATOMIC_SEQ_CST) != 0; spins++) {
      if (spins < 128) {
        cpu_relax();
      } else {
        sched_yield();
      }
    }
  }
  set_owner(&rm->rm_owner, pthread_self());
}

void rm_wunlock(struct rmlock *rm) {
  if (!rm_wowned(rm)) {
    panic("rm_wunlock: %s not write-owned", rm->rm_name);
  }
  set_owner(&rm->rm_owner, 0);
  __atomic_store_n(&rm->rm_writer, 0, __ATOMIC_SEQ_CST);
  pthread_mutex_unlock(&rm->rm_wmtx);
}

void rm_assert(struct rmlock *rm, int what) {
  bool w = rm_wowned(rm) != 0, r = rm_rowned(rm) != 0;
  if ((what & RA_WLOCKED) && !w) {
    panic("rmlock %s not write-locked", rm->rm_name);
  }
  if ((what & RA_RLOCKED) && !r) {
    panic("rmlock %s not read-locked", rm->rm_name);
  }
  if ((what & RA_LOCKED) && !w && !r) {
    panic("rmlock %s not locked", rm->rm_name);
  }
  if (what == RA_UNLOCKED && (w || r)) {
    panic("rmlock %s locked", rm->rm_name);
  }
}

void net_qlock_rw_wlock(void) {
  rw_wlock(&net_qlock);
}
void net_qlock_rw_wunlock(void) {
  rw_wunlock(&net_qlock);
}
void net_qlock_rw_rlock(void) {
  rw_rlock(&net_qlock);
}
void net_qlock_rw_runlock(void) {
  rw_runlock(&net_qlock);
}

} // extern "C"

// ---- sleep queue ----
namespace {

struct sleeper {
  sleeper *next;
  void *chan;
  int deadline; // ticks; meaningful when timed
  bool timed;
  bool woken;
  bool timed_out;
  bool kthread;
};

pthread_mutex_t sq_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sq_cv = PTHREAD_COND_INITIALIZER;
sleeper *sleepers;
int runnable_kthreads; // kernel threads neither asleep nor ended; under sq_lock
int alive_kthreads;
bool clock_advancing; // a kern_ticks_advance is running; under sq_lock
thread_local bool this_is_kthread;

// A kernel thread that was asleep becomes runnable.
void mark_runnable_locked(sleeper *s) {
  if (s->kthread) {
    runnable_kthreads++;
  }
}

void sq_remove(sleeper *s) {
  for (sleeper **pp = &sleepers; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp == s) {
      *pp = s->next;
      return;
    }
  }
}

void do_wakeup(void *chan, bool one) {
  pthread_mutex_lock(&sq_lock);
  for (sleeper *s = sleepers; s != nullptr; s = s->next) {
    if (s->chan == chan && !s->woken && !s->timed_out) {
      s->woken = true;
      mark_runnable_locked(s);
      if (one) {
        break;
      }
    }
  }
  pthread_cond_broadcast(&sq_cv);
  pthread_mutex_unlock(&sq_lock);
}

} // namespace

bool tavix::kernel::in_kthread() {
  return this_is_kthread;
}

void tavix::kernel::kthread_started() {
  pthread_mutex_lock(&sq_lock);
  runnable_kthreads++;
  alive_kthreads++;
  pthread_mutex_unlock(&sq_lock);
}

void tavix::kernel::kthread_ended() {
  pthread_mutex_lock(&sq_lock);
  runnable_kthreads--;
  alive_kthreads--;
  pthread_cond_broadcast(&sq_cv);
  pthread_mutex_unlock(&sq_lock);
}

void tavix::kernel::mark_kthread() {
  this_is_kthread = true;
}

extern "C" void kern_kthreads_settle(void) {
  pthread_mutex_lock(&sq_lock);
  while (runnable_kthreads > 0) {
    pthread_cond_wait(&sq_cv, &sq_lock);
  }
  pthread_mutex_unlock(&sq_lock);
}

extern "C" int kern_kthreads_alive(void) {
  pthread_mutex_lock(&sq_lock);
  int n = alive_kthreads;
  pthread_mutex_unlock(&sq_lock);
  return n;
}

void tavix::kernel::clock_advance_begin() {
  pthread_mutex_lock(&sq_lock);
  clock_advancing = true;
  pthread_mutex_unlock(&sq_lock);
}

void tavix::kernel::clock_advance_end() {
  pthread_mutex_lock(&sq_lock);
  clock_advancing = false;
  pthread_cond_broadcast(&sq_cv);
  pthread_mutex_unlock(&sq_lock);
}

int tavix::kernel::clock_tick() {
  pthread_mutex_lock(&sq_lock);
  int now = ticks + 1;
  ticks = now;
  pthread_mutex_unlock(&sq_lock);
  return now;
}

void tavix::kernel::sleepq_tick() {
  pthread_mutex_lock(&sq_lock);
  int now = ticks;
  for (sleeper *s = sleepers; s != nullptr; s = s->next) {
    if (s->timed && !s->woken && !s->timed_out && now - s->deadline >= 0) {
      s->timed_out = true;
      mark_runnable_locked(s);
    }
  }
  pthread_cond_broadcast(&sq_cv);
  pthread_mutex_unlock(&sq_lock);
}

extern "C" {

int msleep(void *chan, struct mtx *interlock, int pri, const char *wmesg, int timo) {
  (void)pri;
  (void)wmesg;
  sleeper s{};
  s.chan = chan;
  s.timed = timo > 0;
  s.kthread = this_is_kthread;
  pthread_mutex_lock(&sq_lock);
  if (s.kthread) {
    runnable_kthreads--;
    pthread_cond_broadcast(&sq_cv);
  }
  s.deadline = ticks + timo;
  s.next = sleepers;
  sleepers = &s;
  // The interlock is dropped only once we are on the queue, so a wakeup
  // issued right after cannot be lost.
  if (interlock != nullptr) {
    mtx_unlock(interlock);
  }
  // A kernel thread woken while the test clock moves waits for the move to
  // end, so the deadline of its next sleep counts from the final tick.
  while ((!s.woken && !s.timed_out) || (s.kthread && clock_advancing)) {
    pthread_cond_wait(&sq_cv, &sq_lock);
  }
  sq_remove(&s);
  pthread_mutex_unlock(&sq_lock);
  if (interlock != nullptr) {
    mtx_lock(interlock);
  }
  return s.woken ? 0 : EWOULDBLOCK;
}

int tsleep(void *chan, int pri, const char *wmesg, int timo) {
  return msleep(chan, nullptr, pri, wmesg, timo);
}

int kern_pause(const char *wmesg, int timo) {
  static char pause_chan;
  return msleep(&pause_chan, nullptr, 0, wmesg, timo < 1 ? 1 : timo);
}

void wakeup(void *chan) {
  do_wakeup(chan, false);
}
void wakeup_one(void *chan) {
  do_wakeup(chan, true);
}

} // extern "C"
