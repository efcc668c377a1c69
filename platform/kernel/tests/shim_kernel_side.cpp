// Module-style code for the shim tests: SYSINITs, a module with a
// dependency, callouts, sleeps, event handlers and sysctls, written against
// the kernel headers only.
#include <kern/callout.h>
#include <kern/eventhandler.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/module.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

#include "shim_side.h"

extern "C" {

// The malloc type whose in-use count and failure count the host tests read.
MALLOC_DEFINE(side_type, "side", "shim test allocations");
// Every trace call appends here. strlcat stops at 255 characters, and the host tests clear the
// buffer before each case.
char side_trace[256];

static void trace(const char *what) {
  strlcat(side_trace, what, sizeof(side_trace));
}

// Only the nowait path can fail. The tests show M_WAITOK succeeding under failure injection.
void *side_alloc(size_t size, int nowait, int zero) {
  return malloc(size, side_type, (nowait ? M_NOWAIT : M_WAITOK) | (zero ? M_ZERO : 0));
}
void side_free(void *p) {
  free(p, side_type);
}
long side_failures(void) {
  return side_type->ks_failures;
}

// Declared out of order on purpose: the boot sorts them.
static void si_late(void *arg) {
  trace(static_cast<const char *>(arg));
}
// All three SYSINITs share one function and differ only in the text they trace. SI_SUB_KMEM runs
// before SI_SUB_DRIVERS, and within drivers SI_ORDER_FIRST comes before SI_ORDER_SECOND. The
// module's SI_ORDER_MIDDLE comes later still, which gives "early mid late load:sidemod".
SYSINIT(side_late, SI_SUB_DRIVERS, SI_ORDER_SECOND, si_late, "late ");
SYSINIT(side_early, SI_SUB_KMEM, SI_ORDER_ANY, si_late, "early ");
SYSINIT(side_mid, SI_SUB_DRIVERS, SI_ORDER_FIRST, si_late, "mid ");

// Load traces the module's name. Unload succeeds, and any other event returns EOPNOTSUPP.
static int side_modevent(module_t mod, int event, void *arg) {
  (void)arg;
  if (event == MOD_LOAD) {
    trace("load:");
    trace(module_getname(mod));
    trace(" ");
    return 0;
  }
  return event == MOD_UNLOAD ? 0 : EOPNOTSUPP;
}
static moduledata_t side_mod = {"sidemod", side_modevent, NULL};
DECLARE_MODULE(sidemod, side_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
MODULE_VERSION(sidemod, 1);
// This needs version 2 through 3 of "needed". The tests provide 2 to load the module and 5 to
// refuse it with a console message.
MODULE_DEPEND(sidemod, needed, 2, 2, 3);

// ---- callouts ----
static struct callout side_co[4];
static const char *const co_names[4] = {"A", "B", "C", "D"};
static void co_fire(void *arg) {
  trace(static_cast<const char *>(arg));
}

// callout_init with 1 sets CALLOUT_MPSAFE, so only the first arm of a slot initialises it. Later
// arms keep its pending state, and callout_reset then returns 1 for a slot that was still pending.
int side_callout_arm(int i, int t) {
  if (!(side_co[i].c_flags & CALLOUT_MPSAFE)) {
    callout_init(&side_co[i], 1);
  }
  return callout_reset(&side_co[i], t, co_fire, const_cast<char *>(co_names[i]));
}
// Returns 1 if a pending callout was cancelled, and 0 if it had already fired or was stopped.
int side_callout_stop(int i) {
  return callout_stop(&side_co[i]);
}

// The raw callout pointer is handed back, and side_untimeout rebuilds the handle from it.
// untimeout also needs the same function and argument.
void *side_timeout(int t) {
  struct callout_handle h = timeout(co_fire, const_cast<char *>("T"), t);
  return h.callout;
}
void side_untimeout(void *handle) {
  struct callout_handle h;
  h.callout = static_cast<struct callout *>(handle);
  untimeout(co_fire, const_cast<char *>("T"), h);
}

// ---- sleeps ----
static struct mtx side_mtx;
// The channel is the address of side_chan. sleepers counts the threads that reached msleep's
// mutex, and side_mtx_ready marks the mutex as initialised.
static int side_chan;
static int sleepers;
static int side_mtx_ready;

int side_sleep(int timo) {
  // The exchange returns 0 only to the first caller, so only that caller runs mtx_init.
  if (!__atomic_exchange_n(&side_mtx_ready, 1, __ATOMIC_SEQ_CST)) {
    mtx_init(&side_mtx, "side", NULL, MTX_DEF);
  }
  mtx_lock(&side_mtx);
  // This is counted while holding side_mtx. Because msleep releases the mutex only once the thread
  // is queued, side_sleepers_queued can wait for that point by taking the lock.
  __atomic_fetch_add(&sleepers, 1, __ATOMIC_SEQ_CST);
  // A timo of 0 waits for a wakeup only. A positive timo returns EWOULDBLOCK after that many ticks
  // of the stepped clock.
  int error = msleep(&side_chan, &side_mtx, PWAIT, "side", timo);
  mtx_assert(&side_mtx, MA_OWNED);
  mtx_unlock(&side_mtx);
  return error;
}
void side_wakeup(void) {
  wakeup(&side_chan);
}
int side_sleepers_ready(void) {
  return __atomic_load_n(&sleepers, __ATOMIC_SEQ_CST);
}
void side_sleepers_queued(void) {
  // side_mtx is initialised by side_sleep, so at least one sleeper must have started before this
  // is called.
  mtx_lock(&side_mtx);
  mtx_unlock(&side_mtx);
}

// ---- event handlers ----
typedef void (*side_event_fn)(void *arg, int v);
EVENTHANDLER_DECLARE(side_event, side_event_fn);
static eventhandler_tag self_tag;

static void eh_one(void *arg, int v) {
  char b[16];
  snprintf(b, sizeof(b), "%s%d ", static_cast<const char *>(arg), v);
  trace(b);
}
// The handler removes itself while the list is being invoked, so only the first invocation traces
// S.
static void eh_self(void *arg, int v) {
  eh_one(arg, v);
  EVENTHANDLER_DEREGISTER(side_event, self_tag);
}

void side_eh_register(int self_removing) {
  if (self_removing) {
    // At the same priority, handlers run in registration order. This one is registered after
    // "any", which gives "any1 S1".
    self_tag =
        EVENTHANDLER_REGISTER(side_event, eh_self, const_cast<char *>("S"), EVENTHANDLER_PRI_ANY);
    return;
  }
  EVENTHANDLER_REGISTER(side_event, eh_one, const_cast<char *>("last"), EVENTHANDLER_PRI_LAST);
  EVENTHANDLER_REGISTER(side_event, eh_one, const_cast<char *>("first"), EVENTHANDLER_PRI_FIRST);
  EVENTHANDLER_REGISTER(side_event, eh_one, const_cast<char *>("any"), EVENTHANDLER_PRI_ANY);
}
void side_eh_invoke(int v) {
  EVENTHANDLER_INVOKE(side_event, v);
}

// ---- sysctls ----
static struct sysctl_ctx_list side_ctx;
// The tests check these starting values: 7, 9, 5 for the hidden int, and 42 for side_tun, whose 1
// is replaced by the boot environment value at registration through CTLFLAG_RWTUN.
static int side_int = 7, side_ro = 9, side_any, side_tun = 1, side_hidden = 5;
// Eight bytes hold at most 7 characters plus the terminator, so an 8-byte write gets EINVAL. "abc"
// reports a size of 4.
static char side_str[8] = "abc";
// A write must supply all 4 bytes; a 2-byte write gets EINVAL.
static unsigned char side_opaque[4] = {1, 2, 3, 4};

void side_sysctl_init(void) {
  sysctl_ctx_init(&side_ctx);
  struct sysctl_oid *n = SYSCTL_ADD_NODE(&side_ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO,
                                         "shimtest", CTLFLAG_RW, NULL, "shim test");
  struct sysctl_oid_list *l = SYSCTL_CHILDREN(n);
  SYSCTL_ADD_INT(&side_ctx, l, OID_AUTO, "int", CTLFLAG_RW, &side_int, 0, "an int");
  SYSCTL_ADD_INT(&side_ctx, l, OID_AUTO, "ro", CTLFLAG_RD, &side_ro, 0, "read-only");
  SYSCTL_ADD_INT(&side_ctx, l, OID_AUTO, "any", CTLFLAG_RW | CTLFLAG_ANYBODY, &side_any, 0,
                 "anybody");
  SYSCTL_ADD_INT(&side_ctx, l, OID_AUTO, "tun", CTLFLAG_RWTUN, &side_tun, 0, "tunable");
  SYSCTL_ADD_STRING(&side_ctx, l, OID_AUTO, "str", CTLFLAG_RW, side_str, sizeof(side_str),
                    "a string");
  SYSCTL_ADD_OPAQUE(&side_ctx, l, OID_AUTO, "opaque", CTLFLAG_RW, side_opaque, sizeof(side_opaque),
                    "C", "bytes");
  // Hidden from listings, reachable by name: a leaf, and a node whose
  // children are hidden with it.
  SYSCTL_ADD_INT(&side_ctx, l, OID_AUTO, "hidden", CTLFLAG_RW | CTLFLAG_SKIP, &side_hidden, 0,
                 "a hidden int");
  // Both hidden names point at side_hidden, so reads by name give 5.
  struct sysctl_oid *h = SYSCTL_ADD_NODE(&side_ctx, l, OID_AUTO, "hnode", CTLFLAG_RW | CTLFLAG_SKIP,
                                         NULL, "a hidden node");
  SYSCTL_ADD_INT(&side_ctx, SYSCTL_CHILDREN(h), OID_AUTO, "leaf", CTLFLAG_RW, &side_hidden, 0,
                 "under a hidden node");
}
// For example, 0 before and 1 after gives 1.
int side_reboot(void) {
  int before = rebooting;
  kern_reboot(RB_NOSYNC);
  return before * 10 + rebooting;
}

void side_sysctl_fini(void) {
  sysctl_ctx_free(&side_ctx);
}

int side_bv(unsigned int bit, int fail) {
  // A vector created at size 0 still accepts bit 32767 in the tests, which means a set can grow it
  // and therefore allocate.
  struct bitvector *bv = bv_create(0, 1);
  if (bv == NULL) {
    return -1;
  }
  // A limit of 0 makes the next allocation fail, so with fail set the growth returns ENOMEM and
  // the function returns -12. A limit of -1 removes the limit again before bv_destroy.
  kern_malloc_fail_after(fail ? 0 : -1);
  int error = bv_set_bit(bv, bit);
  kern_malloc_fail_after(-1);
  // A set bit with a clear neighbour gives 1*10 + 0 = 10.
  int r = error != 0 ? -error : bv_test_bit(bv, bit) * 10 + bv_test_bit(bv, bit + 1);
  bv_destroy(bv);
  return r;
}

} // extern "C"

// ---- kernel threads ----
#include <kern/kthread.h>

extern "C" {
// Read from host threads, so it is updated and read atomically.
static int side_steps;
static char side_kt_name[20];
static void side_kthread(void *arg) {
  (void)arg;
  // The process name comes from "sidek%d" with 1, which gives "sidek1".
  strlcpy(side_kt_name, curthread->td_proc->p_comm, sizeof(side_kt_name));
  for (int i = 0; i < 3; i++) {
    // Each pause lasts 10 ticks of the stepped clock, so the three steps need at least 30 ticks.
    pause("side", 10);
    __atomic_fetch_add(&side_steps, 1, __ATOMIC_SEQ_CST);
  }
  kthread_exit();
}
int side_kthread_start(void) {
  return kproc_create(side_kthread, NULL, NULL, 0, 0, "sidek%d", 1);
}
int side_kthread_steps(void) {
  return __atomic_load_n(&side_steps, __ATOMIC_SEQ_CST);
}
const char *side_kthread_name(void) {
  return side_kt_name;
}
}
