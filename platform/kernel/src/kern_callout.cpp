// callout(9) and timeout(9) over the shim's controllable clock. Armed
// callouts sit on one list under the callout lock; kern_ticks_advance moves
// ticks one at a time and runs what fell due with the lock dropped (a
// callout may re-arm itself or others).
#include <kern/callout.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/shim.h>
#include <kern/systm.h>

#include "shim_internal.h"

namespace {

pthread_mutex_t co_lock = PTHREAD_MUTEX_INITIALIZER;
// Armed callouts as an unsorted singly linked list, newest at the head; it is read and changed
// only under co_lock.
struct callout *armed;
// Increases with each arming, so callouts due at the same tick run in the order they were armed.
uint64_t arm_seq;

// Does nothing when c is not on the list.
void unlink_locked(struct callout *c) {
  for (struct callout **pp = &armed; *pp != nullptr; pp = &(*pp)->c_next) {
    if (*pp == c) {
      *pp = c->c_next;
      c->c_next = nullptr;
      return;
    }
  }
}

// The due callout with the earliest time (then arming order), or NULL.
struct callout *take_due_locked(int now) {
  struct callout *best = nullptr;
  for (struct callout *c = armed; c != nullptr; c = c->c_next) {
    // Comparing by signed difference keeps ordering correct across tick wrap-around. With now 5
    // and c_time 7, 5 - 7 is negative, so the callout is not yet due.
    if (now - c->c_time < 0) {
      continue;
    }
    if (best == nullptr || c->c_time - best->c_time < 0 ||
        (c->c_time == best->c_time && c->c_seq < best->c_seq)) {
      best = c;
    }
  }
  if (best != nullptr) {
    unlink_locked(best);
    // PENDING is cleared before the callout runs, but ACTIVE stays set.
    best->c_flags &= ~CALLOUT_PENDING;
  }
  return best;
}

} // namespace

extern "C" {

void callout_init(struct callout *c, int mpsafe) {
  memset(c, 0, sizeof(*c));
  if (mpsafe) {
    c->c_flags |= CALLOUT_MPSAFE;
  }
}

void callout_init_mtx(struct callout *c, struct mtx *m, int flags) {
  memset(c, 0, sizeof(*c));
  c->c_lock = m;
  // From flags only CALLOUT_RETURNUNLOCKED is kept.
  c->c_flags = flags & CALLOUT_RETURNUNLOCKED;
}

int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg) {
  pthread_mutex_lock(&co_lock);
  int was = (c->c_flags & CALLOUT_PENDING) != 0;
  if (was) {
    unlink_locked(c);
  }
  // A callout is always due at least one tick ahead: with ticks at 100, a to_ticks of 0 or 1 gives
  // c_time 101.
  c->c_time = ticks + (to_ticks < 1 ? 1 : to_ticks);
  c->c_seq = ++arm_seq;
  c->c_func = func;
  c->c_arg = arg;
  c->c_flags |= CALLOUT_PENDING | CALLOUT_ACTIVE;
  c->c_next = armed;
  armed = c;
  pthread_mutex_unlock(&co_lock);
  return was;
}

int callout_stop(struct callout *c) {
  pthread_mutex_lock(&co_lock);
  int was = (c->c_flags & CALLOUT_PENDING) != 0;
  if (was) {
    unlink_locked(c);
  }
  // ACTIVE is cleared even for a callout that had already run or was never armed.
  c->c_flags &= ~(CALLOUT_PENDING | CALLOUT_ACTIVE);
  pthread_mutex_unlock(&co_lock);
  return was;
}

// Callouts run in the advancing thread, so once stopped none is running.
int callout_drain(struct callout *c) {
  return callout_stop(c);
}

void callout_handle_init(struct callout_handle *handle) {
  handle->callout = nullptr;
}

// timeout(9): a callout of its own, freed when it has run or is cancelled.
namespace {
struct timeout_rec {
  struct callout tr_co;
  void (*tr_func)(void *);
  void *tr_arg;
};
// The record is freed before func runs, so func may arm a new timeout without touching this one.
void timeout_run(void *p) {
  auto *tr = static_cast<timeout_rec *>(p);
  void (*fn)(void *) = tr->tr_func;
  void *arg = tr->tr_arg;
  free(tr, M_DEVBUF);
  fn(arg);
}
} // namespace

struct callout_handle timeout(void (*func)(void *), void *arg, int to_ticks) {
  auto *tr = static_cast<timeout_rec *>(malloc(sizeof(timeout_rec), M_DEVBUF, M_WAITOK | M_ZERO));
  callout_init(&tr->tr_co, 1);
  tr->tr_func = func;
  tr->tr_arg = arg;
  callout_reset(&tr->tr_co, to_ticks, timeout_run, tr);
  struct callout_handle h;
  h.callout = &tr->tr_co;
  return h;
}

void untimeout(void (*func)(void *), void *arg, struct callout_handle handle) {
  struct callout *c = handle.callout;
  if (c == nullptr) {
    return;
  }
  pthread_mutex_lock(&co_lock);
  bool found = false;
  // The record is freed only while it is still armed with the same function and argument; a handle
  // whose timeout already ran frees nothing.
  for (struct callout *p = armed; p != nullptr; p = p->c_next) {
    found = found || p == c;
  }
  auto *tr = reinterpret_cast<timeout_rec *>(c);
  if (found && tr->tr_func == func && tr->tr_arg == arg) {
    unlink_locked(c);
  } else {
    found = false;
  }
  pthread_mutex_unlock(&co_lock);
  if (found) {
    free(tr, M_DEVBUF);
  }
}

void kern_ticks_advance(int n) {
  tavix::kernel::clock_advance_begin();
  for (int i = 0; i < n; i++) {
    pthread_mutex_lock(&co_lock);
    int now = tavix::kernel::clock_tick();
    // Every hz ticks, time_uptime and time_second each gain one second.
    if (now % hz == 0) {
      time_uptime = time_uptime + 1;
      time_second = time_second + 1;
    }
    pthread_mutex_unlock(&co_lock);
    // Runs due callouts one at a time until none is due at now; a callout re-armed from inside
    // becomes due at a later tick.
    for (;;) {
      pthread_mutex_lock(&co_lock);
      struct callout *c = take_due_locked(now);
      pthread_mutex_unlock(&co_lock);
      if (c == nullptr) {
        break;
      }
      struct mtx *m = c->c_lock;
      bool unlocked_by_fn = (c->c_flags & CALLOUT_RETURNUNLOCKED) != 0;
      void (*fn)(void *) = c->c_func;
      void *arg = c->c_arg;
      // A callout with a mutex runs with it held, and the mutex is released afterwards unless
      // CALLOUT_RETURNUNLOCKED says the function releases it.
      if (m != nullptr) {
        mtx_lock(m);
      }
      fn(arg);
      if (m != nullptr && !unlocked_by_fn) {
        mtx_unlock(m);
      }
    }
    // Sleep queues see each tick only after that tick's callouts have run.
    tavix::kernel::sleepq_tick();
  }
  tavix::kernel::clock_advance_end();
}

} // extern "C"
