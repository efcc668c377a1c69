// Disk failure: on the kernel's disk-error event the routing engine asks
// once for a mastership switchover (under the network lock and Giant) and,
// when hw.re.reboot_on_diskfail says so, reboots (1) or halts (2) a second
// later from a one-shot timer.
#include <kern/eventhandler.h>
#include <kern/lock.h>
#include <kern/module.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "re_host.h"

extern "C" {

// 0 does nothing on disk failure. 1 reboots and any other nonzero value halts, both without
// syncing.
int reboot_on_diskfail;
static struct qtimer diskfail_timer;
static int diskfail_handled;
static int switchover_requested_once;
static int switchover_on_failure;
static char diskfail_name[32];
static int diskfail_unit;

void request_switchover_on_diskfail(void) {
  // Runs at most once, and only when both switchover settings are on. The flag is set before the
  // relinquish, so a later caller returns at once.
  if (switchover_requested_once || !qvt_chassis_switchover_on_diskfail ||
      !qvt_failover_on_disk_failure) {
    return;
  }
  switchover_requested_once = 1;
  printf("Requesting switchover due to disk failure\n");
  if (qvt_mastership_debug == 2 || qvt_mastership_debug == 3) {
    log(LOG_INFO, "%s: mastership relinquish started in diskfail\n", __func__);
  }
  // Network lock first, then Giant, released in reverse order.
  net_qlock_rw_wlock();
  mtx_lock(&Giant);
  mastership_relinquish_work(0, 1);
  mtx_unlock(&Giant);
  net_qlock_rw_wunlock();
  switchover_on_failure = 1;
  printf("Switchover requested due to disk failure\n");
}

static void diskfail_timer_fire(void *arg) {
  (void)arg;
  printf("Requesting %s due to disk failure on %s%d\n", reboot_on_diskfail == 1 ? "Reboot" : "Halt",
         diskfail_name, diskfail_unit);
  kern_reboot(reboot_on_diskfail == 1 ? RB_NOSYNC : (RB_HALT | RB_NOSYNC));
}

typedef void (*disk_error_notify_fn)(void *arg, const char *name, int unit);
EVENTHANDLER_DECLARE(disk_error_notify, disk_error_notify_fn);

static void disk_error_notify_handler(void *arg, const char *name, int unit) {
  (void)arg;
  // Only the first disk-error event is acted on; later ones, even for another disk, return here.
  if (diskfail_handled) {
    return;
  }
  diskfail_handled = 1;
  request_switchover_on_diskfail();
  if (reboot_on_diskfail != 0) {
    // The timer is set up on first use and started only if not already pending, so the name and
    // unit it prints belong to this event.
    if (!qtimer_initialized(&diskfail_timer)) {
      qtimer_init(&diskfail_timer, diskfail_timer_fire, NULL);
    }
    if (!qtimer_is_active(&diskfail_timer)) {
      // A NULL name prints as an empty string, and longer names are cut to 31 characters.
      strlcpy(diskfail_name, name != NULL ? name : "", sizeof(diskfail_name));
      diskfail_unit = unit;
      qtimer_start(&diskfail_timer, 1000);
    }
  }
}

void disk_error_notify_evh_init(void *arg) {
  (void)arg;
  EVENTHANDLER_REGISTER(disk_error_notify, disk_error_notify_handler, NULL, EVENTHANDLER_PRI_ANY);
}
SYSINIT(disk_error_notify, SI_SUB_CONFIGURE, SI_ORDER_ANY, disk_error_notify_evh_init, NULL);

} // extern "C"
