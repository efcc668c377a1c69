/*
 * Locks and sleeps: mutex(9), rwlock(9), rmlock(9), Giant, the network lock, and
 * msleep/tsleep/wakeup with time-outs in ticks. Mutexes are adaptive host mutexes that
 * remember their owner, so mtx_assert and mtx_owned work; MTX_RECURSE
 * mutexes may be taken again by their owner. A sleep with a time-out ends
 * when the shim's ticks pass its deadline (kern_ticks_advance) or on wakeup.
 * Not modelled: priorities, spin-lock interrupt masking, witness.
 */
#ifndef TAVIX_KERN_LOCK_H
#define TAVIX_KERN_LOCK_H

#include <kern/types.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mtx {
  pthread_mutex_t mtx_lock;
  const char *mtx_name;
  pthread_t mtx_owner;
  int mtx_recurse;
  int mtx_flags;
  int mtx_inited;
};

#define MTX_DEF 0x0000
#define MTX_SPIN 0x0001
#define MTX_RECURSE 0x0004
#define MTX_NOWITNESS 0x0008
#define MTX_DUPOK 0x0020

#define MA_OWNED 0x01
#define MA_NOTOWNED 0x00
#define MA_RECURSED 0x04
#define MA_NOTRECURSED 0x08

/* A file-scope MTX_DEF mutex ready before any start-up code runs (FreeBSD
 * would use MTX_SYSINIT; a constant initializer needs no start-up step). */
#define MTX_INITIALIZER(name)                                                                      \
  { PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP, (name), 0, 0, MTX_DEF, 1 }

void mtx_init(struct mtx *m, const char *name, const char *type, int opts);
void mtx_destroy(struct mtx *m);
void mtx_lock(struct mtx *m);
void mtx_unlock(struct mtx *m);
int mtx_trylock(struct mtx *m);
int mtx_owned(struct mtx *m);
/* Panics when the lock is not in the stated state. */
void mtx_assert(struct mtx *m, int what);
#define mtx_lock_spin mtx_lock
#define mtx_unlock_spin mtx_unlock
#define mtx_initialized(m) ((m)->mtx_inited)

/* The big kernel lock. */
extern struct mtx Giant;

struct rwlock {
  pthread_rwlock_t rw_lock;
  const char *rw_name;
  pthread_t rw_owner; /* writer, when write-locked */
  int rw_wlocked;
  int rw_readers;
  int rw_inited;
};
#define RA_LOCKED 0x01
#define RA_RLOCKED 0x02
#define RA_WLOCKED 0x04
#define RA_UNLOCKED 0x00

void rw_init(struct rwlock *rw, const char *name);
void rw_destroy(struct rwlock *rw);
void rw_rlock(struct rwlock *rw);
void rw_runlock(struct rwlock *rw);
void rw_wlock(struct rwlock *rw);
void rw_wunlock(struct rwlock *rw);
int rw_wowned(struct rwlock *rw);
void rw_assert(struct rwlock *rw, int what);

/* The shim's CPUs: a thread is given a slot of its own when it first asks
 * and keeps it until it ends; once KERN_MAXCPU - 1 threads hold one, the
 * others share KERN_CPU_SHARED. Per-CPU data of any other slot has one
 * writer at a time (a plain relaxed load and store updates it; a thread
 * that takes over a slot sees what its last owner wrote), data of the
 * shared slot needs atomic read-modify-writes (kern_cpu_add does both). */
#define KERN_MAXCPU 16
#define KERN_CPU_SHARED (KERN_MAXCPU - 1)
int kern_curcpu(void);
/* Adds n to a per-CPU counter of CPU cpu, from that CPU's thread. */
static inline void kern_cpu_add(uint64_t *counter, int cpu, uint64_t n) {
  if (cpu == KERN_CPU_SHARED) {
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
  }
}

/* Read-mostly locks (rmlock(9)). A reader counts itself in its CPU's slot
 * and touches no line the other CPUs write; a writer raises its flag, then
 * waits for every slot to empty, so the write side is dear and the read
 * side cheap. Readers may recurse (a recursing reader never waits for a
 * writer); the write side is not recursive, and a thread that holds the
 * read side must not ask for the write side (a panic). */
struct rm_slot {
  unsigned long rs_readers;
  char rs_pad[64 - sizeof(unsigned long)]; /* a cache line's worth each */
};
struct rmlock {
  struct rm_slot rm_slots[KERN_MAXCPU];
  pthread_mutex_t rm_wmtx; /* serialises writers; readers wait on it */
  const char *rm_name;
  pthread_t rm_owner; /* writer */
  int rm_writer;      /* a writer holds or wants the lock */
  int rm_inited;
};
/* The reader's record of one hold, as the kernel's interface has it. */
struct rm_priotracker {
  int rmp_cpu;
};
void rm_init(struct rmlock *rm, const char *name);
void rm_destroy(struct rmlock *rm);
void rm_rlock(struct rmlock *rm, struct rm_priotracker *tracker);
void rm_runlock(struct rmlock *rm, struct rm_priotracker *tracker);
void rm_wlock(struct rmlock *rm);
void rm_wunlock(struct rmlock *rm);
int rm_wowned(struct rmlock *rm);
/* This thread's read holds of rm (0 when none). */
int rm_rowned(struct rmlock *rm);
/* Panics unless rm is held as stated (RA_LOCKED: read or write side). */
void rm_assert(struct rmlock *rm, int what);

/* The network lock of the platform kernel (write side used by set-up code). */
extern struct rwlock net_qlock;
void net_qlock_rw_wlock(void);
void net_qlock_rw_wunlock(void);
void net_qlock_rw_rlock(void);
void net_qlock_rw_runlock(void);
#define NET_QLOCK_WASSERT() rw_assert(&net_qlock, RA_WLOCKED)
/* The same check where the code runs in the builds that hunt bugs
 * (TAVIX_LOCK_ASSERTS, as the kernel's INVARIANTS); nothing in the others. */
#if defined(TAVIX_LOCK_ASSERTS)
#define NET_QLOCK_LOCK_ASSERT() NET_QLOCK_WASSERT()
#else
#define NET_QLOCK_LOCK_ASSERT() ((void)0)
#endif

/* Sleep on chan, dropping the interlock while asleep (NULL: none). timo is in
 * ticks, 0 for no time-out. Returns 0 when woken, EWOULDBLOCK on time-out. */
int msleep(void *chan, struct mtx *interlock, int pri, const char *wmesg, int timo);
int tsleep(void *chan, int pri, const char *wmesg, int timo);
/* pause(9): a sleep that only times out (a macro: libc has its own pause). */
int kern_pause(const char *wmesg, int timo);
#define pause(wmesg, timo) kern_pause((wmesg), (timo))
void wakeup(void *chan);
void wakeup_one(void *chan);
#define PRIBIO 16
#define PWAIT 32
#define PCATCH 0x100

#ifdef __cplusplus
}

namespace tavix::kern {
// The network lock's write side held for one scope (a user request, an
// interface change): taken at construction, given back on every path out.
class NetQlockWriteGuard {
public:
  NetQlockWriteGuard() { net_qlock_rw_wlock(); }
  ~NetQlockWriteGuard() { net_qlock_rw_wunlock(); }
  NetQlockWriteGuard(const NetQlockWriteGuard &) = delete;
  NetQlockWriteGuard &operator=(const NetQlockWriteGuard &) = delete;
};
} // namespace tavix::kern
#endif

#endif
