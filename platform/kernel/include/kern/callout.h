/*
 * callout(9) and timeout(9) on the shim's clock. A callout falls due when
 * ticks reach its time; kern_ticks_advance() runs due callouts in the
 * advancing thread, in time order and, for equal times, in the order they
 * were armed, holding the callout's mutex when it has one.
 */
#ifndef TAVIX_KERN_CALLOUT_H
#define TAVIX_KERN_CALLOUT_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct callout {
  struct callout *c_next; /* on the shim's armed list while pending */
  int c_time;             /* ticks value at which it falls due */
  uint64_t c_seq;         /* arming order, breaks ties */
  void (*c_func)(void *);
  void *c_arg;
  struct mtx *c_lock;
  int c_flags;
};
#define CALLOUT_ACTIVE 0x0002
#define CALLOUT_PENDING 0x0004
#define CALLOUT_MPSAFE 0x0008
#define CALLOUT_RETURNUNLOCKED 0x0010

void callout_init(struct callout *c, int mpsafe);
void callout_init_mtx(struct callout *c, struct mtx *m, int flags);
/* Arms (or re-arms) c to run func(arg) after to_ticks ticks (at least 1).
 * Returns 1 when it was pending before, else 0. */
int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg);
/* Disarms; returns 1 when it was pending. */
int callout_stop(struct callout *c);
int callout_drain(struct callout *c);
#define callout_pending(c) ((c)->c_flags & CALLOUT_PENDING)
#define callout_active(c) ((c)->c_flags & CALLOUT_ACTIVE)
#define callout_deactivate(c) ((c)->c_flags &= ~CALLOUT_ACTIVE)

/* The old timeout(9) interface. */
struct callout_handle {
  struct callout *callout;
};
struct callout_handle timeout(void (*func)(void *), void *arg, int to_ticks);
void untimeout(void (*func)(void *), void *arg, struct callout_handle handle);
void callout_handle_init(struct callout_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
