// Watchdog of the routing engine: the reset function the watchdog framework
// calls (period in seconds; -1 re-arm, -2 arm once, 0 stop), the software
// count-down used before a board driver installs its own, the start-up step
// and the handlers of machdep.watchdog and debug.induce_watchdog_timeout.
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "re_host.h"

extern "C" {

static int lastdogtime = 180;
static int watchdog_stime = 180;
static int wdog_period_valid = 1; // cleared by a one-shot arm (-2)
static int wdog_countdown;
void (*dogreset)(int t) = no_dogreset;
static int induce_watchdog_timeout;

static void wdog_arm(int period) {
  wdog_kern_pat(flsll((long long)period * 1000000000LL));
  wdog_countdown = period * stathz;
}

// Reset function of the watchdog framework (t in seconds).
static void qvt_wdog_fw_dogreset(int t) {
  if (t == -2) {
    if (wdog_period_valid && lastdogtime > 0) {
      wdog_arm(lastdogtime);
      wdog_period_valid = 0;
    }
  } else if (t == -1) {
    if (wdog_period_valid && lastdogtime > 0) {
      wdog_arm(lastdogtime);
    }
  } else if (t == 0) {
    wdog_countdown = 0;
    wdog_kern_pat(0);
  } else if (t > 0) {
    lastdogtime = t;
    wdog_period_valid = 1;
    wdog_arm(t);
  }
}

void qvt_wdog_fw_drvinit(void) {
  dogreset = qvt_wdog_fw_dogreset;
}

void soft_dogreset(int t) {
  if (t == 0) {
    wdog_countdown = 0;
    return;
  }
  if (t > 0) {
    lastdogtime = t;
  }
  wdog_countdown = lastdogtime * stathz;
}

void no_dogreset(int t) {
  printf("dog: ERROR - reset of uninitialized watchdog\n");
  soft_dogreset(t);
}

void qvt_dog_drvinit(void *arg) {
  (void)arg;
  if (this_re == NULL) {
    panic("this_re is NULL\n");
  }
  if (this_re->dog_drvinit != NULL) {
    this_re->dog_drvinit();
  }
  dogreset((boothowto & RB_SINGLE) ? 0 : -1);
}
SYSINIT(qvt_dog, SI_SUB_CLOCKS, SI_ORDER_FIRST, qvt_dog_drvinit, NULL);

int sysctl_machdep_watchdog(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int v = watchdog_stime;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  if (dogreset == NULL || dogreset == no_dogreset) {
    return ENXIO;
  }
  dogreset(v);
  watchdog_stime = (v == -1 || v == -2) ? lastdogtime : v;
  return 0;
}

int sysctl_induce_watchdog_timeout(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int v = induce_watchdog_timeout;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  induce_watchdog_timeout = v;
  if (v != 0) {
    wdog_arm(15);
    qkern_cpu_hang(); // interrupts masked, spinning until the hardware fires
  }
  return 0;
}

void panic_on_watchdog_timeout(void) {
  if (this_re == NULL || this_re->panic_on_wdog_timeout == NULL ||
      !this_re->panic_on_wdog_timeout()) {
    return;
  }
  if (induce_watchdog_timeout == 2) {
    qkern_cpu_hang();
  }
  panic("Hardware watchdog timeout");
}

} // extern "C"
