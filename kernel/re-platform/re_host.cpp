// Routing-engine host support: the reboot reason and its text, the
// watchdog, boot devices, the disk-failure switchover, the host start-up
// steps (model, product information, miscellaneous properties), the plain
// routing-engine values user space reads and writes, and the internal host
// name of this routing engine.
//
// Board operations go through this_re (re_info.cpp); any may be absent or
// the unsupported default. Product-information and miscellaneous set-up and
// the switchover hold the network lock (write); the switchover also Giant.
// Sysctl handlers run in the caller's thread without further locking.
#include <kern/callout.h>
#include <kern/eventhandler.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"

extern "C" {

// Bit set of reboot reasons; bit n is named by reboot_reason_names[n].
uint32_t qvt_reboot_reason;
// Filled by qvt_set_reboot_reason_string, and left unchanged when the reason is 0.
char reboot_reason_string[100];
const struct qhost_bootdev *qhost_bootdevs;
char currbootdev[64];
static int currbootdev_idx = -1;
int zev_mode;

static char re_model[64];
// Period in seconds used when re-arming with -1 or -2; any positive reset replaces it.
static int lastdogtime = 180;
// What machdep.watchdog reads back.
static int watchdog_stime = 180;
static int wdog_period_valid = 1; // cleared by a one-shot arm (-2)
// Remaining software countdown in stathz ticks.
static int wdog_countdown;
// qvt_wdog_fw_drvinit replaces this. Until then a reset prints an error and runs only the software
// countdown.
void (*dogreset)(int t) = no_dogreset;
// 0 is normal and a nonzero write hangs the CPU. A value of 2 also makes panic_on_watchdog_timeout
// hang instead of panicking.
static int induce_watchdog_timeout;

static int reboot_on_diskfail;
static struct qtimer diskfail_timer;
static int diskfail_handled;
static int switchover_requested_once;
static int switchover_on_failure;
static char diskfail_name[32];
static int diskfail_unit;

static int re_booted_up;
static int re_bdevstatus;
// Set from bit 0 of the board's misc_flags by qvt_set_re_model.
static int re_disk_no_standby;
static int re_bootsuccess;
static int re_marked_booted; // set by a write of machdep.bootsuccess
static char rootdev_part[8] = "s1a";

// Plain values for user space.
static int bfd_pps = 5000, bfd_batch = 1000;
static int disk_standby_periodic, disk_standby_interval, disk_inactivity_timer = 10;
static int disk_periodic_power_check, disk_smart_status, disk_smart_check;
static int disk_write_threshold_rate = 4, disk_write_threshold_duration = 1000;
static int dualroot_enabled;
static char dualroot_booted_from[64], dualroot_active_root[64], dualroot_backup_root[64],
    dualroot_current_root[64], dualroot_alt_root[64];
static int dualroot_ar_save_required, dualroot_ar_data_recovered, dualroot_ar_failed,
    dualroot_backup_sane, dualroot_auto_snapshot, dualroot_auto_snapshot_cfg;
static int ore_shadow_creg = 31, ore_present, ore_slotid;
static char ore_fxp0_hw_addr[24];
int ore_alive; // the kernel's other-engine liveness, published here

// ---- reboot reason ----

static const char *const reboot_reason_names[23] = {
    "power cycle/failure",
    "watchdog",
    "reset-button reset",
    "power-button hard power off",
    "misc hardware reason",
    "power-button soft power off",
    "thermal shutdown",
    "hard disk failure",
    "reset from debugger",
    "normal shutdown",
    "bios auto recovery reset",
    "reboot due to exception",
    "reboot due to panic",
    "hypervisor reboot",
    "VTAVIX reboot",
    "ran out of resources",
    "VTAVIX watchdog from host",
    "Swizzle reboot",
    "Mac Reset",
    "CPU Reset",
    "Cold Reset",
    "CPLD watchdog",
    "could not be determined",
};

// The names of the set bits joined with " + ", built with bounds into the
// 100-byte text (a long set is cut, never overrun).
void qvt_set_reboot_reason_string(void) {
  // Example: qvt_reboot_reason 0x3 gives "0x3:power cycle/failure + watchdog". Only bits 0..21 are
  // named, so a reason with only higher bits set gives the "Unknown reboot_reason value" form.
  char names[100];
  int used = 0;
  names[0] = '\0';
  for (int bit = 0; bit < 22; bit++) {
    if (!(qvt_reboot_reason & (1u << bit))) {
      continue;
    }
    if (used > 0) {
      strlcat(names, " + ", sizeof(names));
    }
    strlcat(names, reboot_reason_names[bit], sizeof(names));
    used++;
  }
  if (used > 0) {
    snprintf(reboot_reason_string, sizeof(reboot_reason_string), "0x%x:%s", qvt_reboot_reason,
             names);
    log(LOG_DEBUG, "Set hw.re.reboot_reason_string to 0x%x:%s", qvt_reboot_reason, names);
  } else if (qvt_reboot_reason != 0) {
    snprintf(reboot_reason_string, sizeof(reboot_reason_string), "0x%x:Unknown reboot_reason value",
             qvt_reboot_reason);
  }
}

// ---- watchdog ----

static void wdog_arm(int period) {
  // flsll gives the 1-based position of the highest set bit of the period in nanoseconds, so 180 s
  // (1.8e11 ns) gives 38. The software countdown is set in stathz ticks alongside.
  wdog_kern_pat(flsll((long long)period * 1000000000LL));
  wdog_countdown = period * stathz;
}

// Reset function of the watchdog framework (t in seconds).
static void qvt_wdog_fw_dogreset(int t) {
  // t is -2 (re-arm once), -1 (re-arm), 0 (disarm) or a new period in seconds. Other negative
  // values do nothing.
  if (t == -2) {
    if (wdog_period_valid && lastdogtime > 0) {
      wdog_arm(lastdogtime);
      // After a -2 arm, further -1 or -2 calls do nothing until a positive period sets the flag
      // again.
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
  // Installs the framework reset, which qvt_dog_drvinit's first call then uses if this runs before
  // it.
  dogreset = qvt_wdog_fw_dogreset;
}

void soft_dogreset(int t) {
  // Software-only reset: 0 stops the countdown and a positive t becomes the new period. Any value
  // other than 0 restarts the countdown with the last period, e.g. 180 s at a stathz of 128 gives
  // 23040 ticks.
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
  // Runs at SI_SUB_CLOCKS and needs the board chosen by qvt_set_re_model. The board hook may
  // install a real reset function.
  if (this_re == NULL) {
    panic("this_re is NULL\n");
  }
  if (this_re->dog_drvinit != NULL) {
    this_re->dog_drvinit();
  }
  // Single-user boots disarm the watchdog; all others re-arm it with lastdogtime, which is 180 s
  // unless changed.
  dogreset((boothowto & RB_SINGLE) ? 0 : -1);
}
SYSINIT(qvt_dog, SI_SUB_CLOCKS, SI_ORDER_FIRST, qvt_dog_drvinit, NULL);

static int sysctl_machdep_watchdog(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int v = watchdog_stime;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  // Writes fail with ENXIO until a real reset function is installed, though reads always work.
  if (dogreset == NULL || dogreset == no_dogreset) {
    return ENXIO;
  }
  dogreset(v);
  // -1 and -2 re-arm with the old period, so the readback shows lastdogtime instead of the
  // negative value.
  watchdog_stime = (v == -1 || v == -2) ? lastdogtime : v;
  return 0;
}

static int sysctl_induce_watchdog_timeout(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int v = induce_watchdog_timeout;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  induce_watchdog_timeout = v;
  // Arms a 15 s watchdog and then hangs, so a nonzero write does not return.
  if (v != 0) {
    wdog_arm(15);
    qkern_cpu_hang(); // interrupts masked, spinning until the hardware fires
  }
  return 0;
}

void panic_on_watchdog_timeout(void) {
  // Acts only when the board reports a watchdog timeout. With induce_watchdog_timeout at 2 it
  // hangs and leaves the reset to the hardware.
  if (this_re == NULL || this_re->panic_on_wdog_timeout == NULL ||
      !this_re->panic_on_wdog_timeout()) {
    return;
  }
  if (induce_watchdog_timeout == 2) {
    qkern_cpu_hang();
  }
  panic("Hardware watchdog timeout");
}

// ---- boot devices ----

static int bootdev_count(const struct qhost_bootdev *t) {
  int n = 0;
  // Stops at the row whose bd_name is NULL; a NULL table counts as 0 rows.
  while (t != NULL && t[n].bd_name != NULL) {
    n++;
  }
  return n;
}

static void trim_trailing_blanks(char *s) {
  size_t n = strlen(s);
  // Trailing blanks only; leading blanks are kept.
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n')) {
    s[--n] = '\0';
  }
}

void qvt_set_bootdevs(uint8_t mask) {
  // The default-mask fallback applies only to engine types up to 227.
  if (mask == 0 && qvt_re_type <= 227 && this_re != NULL) {
    mask = this_re->default_bootdev_mask;
  }
  if (mask == 0) {
    log(LOG_WARNING, "%s: bootdevs mask is 0, CMOS boot device mask not updated",
        "qvt_set_bootdevs");
    return;
  }
  if (this_re != NULL && this_re->set_bootdevs != NULL) {
    this_re->set_bootdevs(mask);
  }
}

static int sysctl_machdep_bootdevs(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char buf[128];
  buf[0] = '\0';
  // Boards whose getter is missing or the unsupported default return nothing on read, but writes
  // are still parsed.
  int supported = this_re != NULL && this_re->get_bootdevs != NULL &&
                  this_re->get_bootdevs != unsupported_get_bootdevs;
  if (supported) {
    uint8_t mask = this_re->get_bootdevs();
    for (int i = 0; qhost_bootdevs != NULL && qhost_bootdevs[i].bd_name != NULL; i++) {
      if (qhost_bootdevs[i].bd_mask & mask) {
        if (buf[0] != '\0') {
          strlcat(buf, ",", sizeof(buf));
        }
        strlcat(buf, qhost_bootdevs[i].bd_name, sizeof(buf));
      }
    }
  } else if (req->newptr == NULL) {
    return 0;
  }
  int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  uint8_t mask = 0;
  char *save = NULL;
  // Names match exactly after the trailing trim. A repeated name just ORs in the same bits again.
  for (char *name = strtok_r(buf, ",", &save); name != NULL; name = strtok_r(NULL, ",", &save)) {
    trim_trailing_blanks(name);
    for (int i = 0; qhost_bootdevs != NULL && qhost_bootdevs[i].bd_name != NULL; i++) {
      if (strcmp(qhost_bootdevs[i].bd_name, name) == 0) {
        mask |= (uint8_t)qhost_bootdevs[i].bd_mask;
      }
    }
  }
  qvt_set_bootdevs(mask);
  return 0;
}

// Sets the next boot device by name: "disk" means "disk1" on a board with
// more than one disk; an unknown name falls back to "compact-flash", then 2.
static void nextboot_by_name(const char *name) {
  char want[64];
  strlcpy(want, name, sizeof(want));
  trim_trailing_blanks(want);
  // "disk" is rewritten to "disk1" only when the board has more than one disk.
  if (this_re != NULL && this_re->num_disks > 1 && strcmp(want, "disk") == 0) {
    strlcpy(want, "disk1", sizeof(want));
  }
  int code = -1, cf = -1;
  for (int i = 0; qhost_bootdevs != NULL && qhost_bootdevs[i].bd_name != NULL; i++) {
    // When names repeat, the first matching row supplies the code.
    if (strcmp(qhost_bootdevs[i].bd_name, want) == 0 && code < 0) {
      code = qhost_bootdevs[i].bd_code;
    }
    if (strcmp(qhost_bootdevs[i].bd_name, "compact-flash") == 0 && cf < 0) {
      cf = qhost_bootdevs[i].bd_code;
    }
  }
  if (code < 0) {
    code = cf >= 0 ? cf : 2;
  }
  if (this_re != NULL && this_re->set_nextboot != NULL) {
    this_re->set_nextboot((uint8_t)code);
  }
}

static int sysctl_machdep_nextbootdev(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char buf[64];
  buf[0] = '\0';
  // 255 stands for no readable next-boot code.
  uint8_t code = (this_re != NULL && this_re->get_nextboot != NULL) ? this_re->get_nextboot() : 255;
  if (code == 255 && req->newptr == NULL) {
    return 0;
  }
  if (code != 255) {
    strlcpy(buf, "unknown", sizeof(buf));
    for (int i = 0; qhost_bootdevs != NULL && qhost_bootdevs[i].bd_name != NULL; i++) {
      if (qhost_bootdevs[i].bd_code == code) {
        strlcpy(buf, qhost_bootdevs[i].bd_name, sizeof(buf));
        break;
      }
    }
  }
  int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  nextboot_by_name(buf);
  return 0;
}

void qhost_nextboot_current(void) {
  if (this_re == NULL || !(this_re->flags & RE_FLAG_NEXTBOOT_CURRENT)) {
    return;
  }
  // Checked against the live table, which the alternate-table swap may have changed.
  if (currbootdev_idx < 0 || currbootdev_idx >= bootdev_count(qhost_bootdevs)) {
    return;
  }
  nextboot_by_name(qhost_bootdevs[currbootdev_idx].bd_name);
}

static int sysctl_machdep_bootsuccess(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int v = re_bootsuccess;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  // re_marked_booted is set on every successful write; re_bootsuccess keeps the board hook's
  // answer.
  re_marked_booted = 1;
  re_bootsuccess =
      (this_re != NULL && this_re->set_boot_success != NULL) ? this_re->set_boot_success(v) : v;
  return 0;
}

int qhost_get_router_model(void) {
  uint8_t cookie[16];
  if (this_re == NULL || this_re->cookie_read == NULL ||
      this_re->cookie_read(87, 0, sizeof(cookie), cookie) != 0) {
    return -1;
  }
  // Big-endian from bytes 4 and 5: 0x05, 0x02 gives 0x0502.
  return (cookie[4] << 8) | cookie[5];
}

void qhost_determine_currbootdev(void) {
  if (this_re == NULL || this_re->determine_currbootdev == NULL) {
    return;
  }
  uint8_t usable = 0;
  uint8_t code = this_re->determine_currbootdev(&usable);
  if (code == 255) {
    return;
  }
  // The swap happens before the lookup so currbootdev_idx indexes the table in use.
  if (this_re->alt_bootdevs != NULL && qhost_get_router_model() == 0x0502) {
    qhost_bootdevs = this_re->alt_bootdevs;
  }
  int n = bootdev_count(qhost_bootdevs);
  int start = n; // the end row when no row has the code
  for (int i = 0; i < n; i++) {
    if (qhost_bootdevs[i].bd_code == code) {
      start = i;
      break;
    }
  }
  // Every other row at most once: backwards from the start, then backwards
  // from the last named row down to just after the start.
  int chosen = -1;
  // Neither pass looks at the start row itself. It is used only when no other row has a usable
  // bit.
  for (int i = start - 1; i >= 0 && chosen < 0; i--) {
    if (qhost_bootdevs[i].bd_mask & usable) {
      chosen = i;
    }
  }
  for (int i = n - 1; i > start && chosen < 0; i--) {
    if (qhost_bootdevs[i].bd_mask & usable) {
      chosen = i;
    }
  }
  if (chosen < 0) {
    chosen = start;
  }
  // An unmatched code with no usable row gives "invalid-dev-<code>" and index -1.
  currbootdev_idx = chosen < n ? chosen : -1;
  if (chosen < n) {
    strlcpy(currbootdev, qhost_bootdevs[chosen].bd_name, sizeof(currbootdev));
  } else {
    snprintf(currbootdev, sizeof(currbootdev), "invalid-dev-%d", code);
  }
}

static const char *const disk_names[] = {NULL, "ad0", "ad1", "ad2", "ad3", "da0", "da1"};

int qhost_set_rootdev_to_bootdev(char *buf, size_t size) {
  if (this_re == NULL || !(this_re->flags & RE_FLAG_BOOTDEV_ALIAS) || currbootdev_idx < 0 ||
      currbootdev_idx >= bootdev_count(qhost_bootdevs)) {
    return 0;
  }
  uint32_t di = qhost_bootdevs[currbootdev_idx].bd_disk;
  // A bd_disk of 0 or past the name table returns 0 without touching buf.
  if (di == 0 || di >= nitems(disk_names)) {
    return 0;
  }
  const char *disk = disk_names[di];
  snprintf(buf, size, "ufs:/dev/%s%s", disk, rootdev_part);
  if (bootverbose) {
    printf("Trying to create bootdev, rootpartition %s\n", buf);
  }
  // Up to 32 candidate partitions are checked; each that exists gets a "bo0" alias with the same
  // slice and partition.
  for (int slice = 1; slice <= 4; slice++) {
    for (char part = 'a'; part <= 'h'; part++) {
      char dev[32], alias[32];
      snprintf(dev, sizeof(dev), "%s%ss%d%c", "", disk, slice, part);
      snprintf(alias, sizeof(alias), "%ss%d%c", "bo0", slice, part);
      if (kern_devfs_exists(dev)) {
        make_dev_alias_name(dev, alias);
      }
    }
  }
  return 1;
}

int qhost_is_in_bootmask(uint8_t mask) {
  // Without a real mask getter every device counts as in the mask.
  if (this_re == NULL || this_re->get_bootdevs == unsupported_get_bootdevs) {
    return 1;
  }
  if (this_re->is_in_bootmask == NULL) {
    panic("%s: platform_is_in_bootmask is no defined", __func__);
  }
  uint8_t bm = this_re->get_bootdevs != NULL ? this_re->get_bootdevs() : 0;
  if (bm == 0) {
    return 1;
  }
  uint8_t devs = 0;
  uint32_t status = 0;
  if (this_re->is_in_bootmask(mask, &devs, &status) != 0) {
    return 1;
  }
  // Overlap of the board's mask with the reported devices. Status bits are kept only when the
  // overlap is empty.
  int result = bm & devs;
  if (result == 0) {
    re_bdevstatus |= (int)status;
  }
  return result;
}

void qhost_remove_from_bootmask(uint8_t mask) {
  (void)mask;
}

// ---- disk failure ----

void request_switchover_on_diskfail(void) {
  // One request at most, and only with both settings enabled.
  if (switchover_requested_once || !qvt_chassis_switchover_on_diskfail ||
      !qvt_failover_on_disk_failure) {
    return;
  }
  switchover_requested_once = 1;
  printf("Requesting switchover due to disk failure\n");
  if (qvt_mastership_debug == 2 || qvt_mastership_debug == 3) {
    log(LOG_INFO, "%s: mastership relinquish started in diskfail\n", __func__);
  }
  // Lock order: network write lock, then Giant.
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
  // Later disk-error events are ignored once the first has been handled.
  if (diskfail_handled) {
    return;
  }
  diskfail_handled = 1;
  request_switchover_on_diskfail();
  if (reboot_on_diskfail != 0) {
    // Lazy timer set-up. A pending timer keeps the name and unit it was started with.
    if (!qtimer_initialized(&diskfail_timer)) {
      qtimer_init(&diskfail_timer, diskfail_timer_fire, NULL);
    }
    if (!qtimer_is_active(&diskfail_timer)) {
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

// ---- switches with handlers ----

static int sysctl_disk_no_standby(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // Reads always report the current value. A write is refused with EPERM when bit 0 of misc_flags
  // is set, the same bit that set the starting value.
  int v = re_disk_no_standby;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  if (this_re != NULL && (this_re->misc_flags & 0x1)) {
    return EPERM; // standby is forced off on this board
  }
  re_disk_no_standby = v;
  return 0;
}

static int sysctl_board_switch(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  int (*get)(void) = NULL;
  void (*set)(int) = NULL;
  if (this_re != NULL) {
    // arg2 picks the hook pair: RE_FLAG_TCC selects the thermal-control pair, and any other value
    // selects the memory-test pair.
    get = arg2 == RE_FLAG_TCC ? this_re->tcc_get : this_re->mem_test_get;
    set = arg2 == RE_FLAG_TCC ? this_re->tcc_set : this_re->mem_test_set;
  }
  // Only the low 8 bits of the getter are shown, and a missing getter reads 0.
  int cur = get != NULL ? (get() & 0xff) : 0;
  int v = cur;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  // A write equal to the current value, or with no setter, returns 0 without calling the board.
  if (v != cur && set != NULL) {
    set(v);
  }
  return 0;
}

// ---- start-up steps ----

static struct sysctl_ctx_list re_host_ctx;

void qvt_set_re_model(void *arg) {
  (void)arg;
  // platform_early_bootinit must choose this_re; a missing board or model panics.
  platform_early_bootinit();
  if (this_re == NULL) {
    panic("qvt_re_type unknown: %d", qvt_re_type);
  }
  // The board's reboot-reason hook is optional and runs before the model is copied.
  if (this_re->set_reboot_reason != NULL) {
    this_re->set_reboot_reason(this_re);
  }
  if (this_re->model == NULL) {
    panic("qvt_re_type unknown: %d", qvt_re_type);
  }
  strlcpy(re_model, this_re->model, sizeof(re_model));
  re_disk_no_standby = this_re->misc_flags & 0x1;
  // Adds an "re" node under hw in re_host_ctx, which re_host_sysctl_init set up at the earlier
  // SI_SUB_KMEM stage. Each switch is added only when the board has its flag, and that flag
  // travels as arg2 to sysctl_board_switch.
  struct sysctl_oid *re = SYSCTL_ADD_NODE(&re_host_ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "re",
                                          CTLFLAG_RW, NULL, "Routing engine");
  if (this_re->flags & RE_FLAG_TCC) {
    SYSCTL_ADD_PROC(&re_host_ctx, SYSCTL_CHILDREN(re), OID_AUTO, "thermal_control_circuit",
                    CTLTYPE_INT | CTLFLAG_RW, NULL, RE_FLAG_TCC, sysctl_board_switch, "I",
                    "Thermal control circuit");
  }
  if (this_re->flags & RE_FLAG_EXT_MEMTEST) {
    SYSCTL_ADD_PROC(&re_host_ctx, SYSCTL_CHILDREN(re), OID_AUTO, "extended_mem_test",
                    CTLTYPE_INT | CTLFLAG_RW, NULL, RE_FLAG_EXT_MEMTEST, sysctl_board_switch, "I",
                    "Extended memory test");
  }
}
SYSINIT(qvt_re_model, SI_SUB_CPU, SI_ORDER_FIRST, qvt_set_re_model, NULL);

void qvt_set_prodinfo(void *arg) {
  (void)arg;
  // The whole sequence runs under the network write lock. The board hook is optional, but default
  // capabilities and platform properties always run.
  net_qlock_rw_wlock();
  if (this_re != NULL && this_re->set_prodinfo != NULL) {
    this_re->set_prodinfo();
  }
  qhost_default_capabilities_setup();
  platf_prop_init();
  net_qlock_rw_wunlock();
}
// SI_ORDER_FIRST within SI_SUB_CONFIGURE puts this before qvt_set_re_misc_properties.
SYSINIT(qvt_prodinfo, SI_SUB_CONFIGURE, SI_ORDER_FIRST, qvt_set_prodinfo, NULL);

void qvt_set_re_misc_properties(void *arg) {
  (void)arg;
  net_qlock_rw_wlock();
  // The misc-properties hook is required; without it the kernel panics.
  if (this_re == NULL || this_re->set_re_misc_properties == NULL) {
    panic("%s: platform_set_re_misc_properties is not defined", __func__);
  }
  this_re->set_re_misc_properties();
  net_qlock_rw_wunlock();
}
SYSINIT(qvt_re_misc, SI_SUB_CONFIGURE, SI_ORDER_SECOND, qvt_set_re_misc_properties, NULL);

// ---- internal host name ----

static int in_list(int v, const short *list, size_t n) {
  // list holds inclusive (low, high) pairs and n counts elements, hence the step of 2. Example:
  // 115 falls in the pair 112..117.
  for (size_t i = 0; i < n; i += 2) {
    if (v >= list[i] && v <= list[i + 1]) {
      return 1;
    }
  }
  return 0;
}

// Ranges as (low, high) pairs.
static const short slot_products[] = {40,  44,  75,  78,  80,  81,  83,  84,  87,  87,  91,
                                      91,  94,  94,  96,  96,  100, 101, 107, 107, 109, 109,
                                      112, 117, 119, 119, 125, 126, 134, 136, 142, 148, 157,
                                      160, 162, 166, 168, 169, 175, 176, 178, 178, 203, 204};
static const short fpc_engines[] = {43, 45, 75, 75, 84, 85, 91, 100, 106, 107, 111, 112, 159, 159};
static const short fpc_products[] = {80, 83, 134, 135, 162, 164, 176, 176};

int qhost_sys_hostname_form(char *buf, size_t size, int chassis, int slot) {
  if (buf == NULL || size == 0) {
    return EINVAL;
  }
  // An installed override decides the name unless it returns EINVAL, which falls through to the
  // rules below.
  if (qkern_hostname_op != NULL) {
    int error = qkern_hostname_op(buf, size, chassis, slot);
    if (error != EINVAL) {
      return error;
    }
  }
  int product = qvt_product_type, engine = qvt_re_type;
  int slot_product = in_list(product, slot_products, nitems(slot_products));
  int fpc_engine = in_list(engine, fpc_engines, nitems(fpc_engines));
  // Slots above 1 are accepted only for a listed product or a listed engine.
  if (slot > 1 && !slot_product && !fpc_engine) {
    return EINVAL;
  }
  int n;
  if (chassis == 0) {
    // The fpc form is used for a listed engine or an fpc product. It is also used for a slot
    // product other than 94 on a platform that is not modular.
    int fpc = fpc_engine || in_list(product, fpc_products, nitems(fpc_products)) ||
              (slot_product && product != 94 && !dc_zev_is_modular_platform());
    if (fpc) {
      n = snprintf(buf, size, "%s%d", "fpc", slot);
    } else {
      // Product 94 keeps only the low bit of the slot, so slot 3 gives "re1".
      n = snprintf(buf, size, "%s%d", "re", product == 94 ? (slot & 1) : slot);
    }
  } else if (chassis == 16 && product == 10) {
    // Example: chassis 16 on product 10 with slot 0 gives "scc-re0".
    n = snprintf(buf, size, "%s-%s%d", "scc", "re", slot);
  } else if (chassis >= 34 && chassis <= 38 && product == 49) {
    static const char *const sfc[] = {"sfc0", "sfc1", "sfc2", "sfc3", "sfc4"};
    // chassis - 34 indexes sfc, so chassis 36 with slot 1 gives "sfc2-re1".
    n = snprintf(buf, size, "%s-%s%d", sfc[chassis - 34], "re", slot);
  } else if (chassis == 62) {
    // The id must be 1..10. Id 4 with slot 0 gives "gnf4-re0".
    if (sctl_sd_psd_id < 1 || sctl_sd_psd_id > 10) {
      return EINVAL;
    }
    n = snprintf(buf, size, "%s%d-%s%d", "gnf", sctl_sd_psd_id, "re", slot);
  } else if (qvt_chassis_is_vc) {
    n = snprintf(buf, size, "%s%d-%s%d", "member", qvt_vc_member_id(chassis), "re", slot);
  } else if (product == 7 && chassis >= 1 && chassis <= qvt_lcc_slots) {
    n = snprintf(buf, size, "%s%d-%s%d", "lcc", chassis - 1, "re", slot);
  } else {
    return EINVAL;
  }
  // A cut name returns ENOMEM, although buf still holds the truncated text.
  if (n < 0 || (size_t)n >= size) {
    return ENOMEM;
  }
  return 0;
}

int qvt_sethostname(int chassis, int slot) {
  // Built in a local buffer so hostname is replaced only when the name was formed in full.
  char name[sizeof(hostname)];
  int error = qhost_sys_hostname_form(name, sizeof(name), chassis, slot);
  if (error == 0) {
    strlcpy(hostname, name, sizeof(hostname));
  }
  return error;
}

// ---- sysctls ----

struct re_int_sysctl {
  const char *parent; // "hw.re", "hw.re.bfd", "hw.re.dualroot", "hw.ore"
  const char *name;
  // Backing variable; the sysctl reads and writes it directly, with no handler.
  int *var;
  unsigned int access;
  const char *descr;
};

// Each row becomes one int sysctl under the node its parent key selects in re_host_sysctl_init.
// The key must be one of that function's six names.
static const struct re_int_sysctl re_ints[] = {
    {"bfd", "pps", &bfd_pps, CTLFLAG_RW, "BFD PPS"},
    {"bfd", "batch", &bfd_batch, CTLFLAG_RW, "BFD BATCH"},
    {"re", "disk_standby_periodic", &disk_standby_periodic, CTLFLAG_RW,
     "Issue periodic standby to disk"},
    {"re", "disk_standby_interval", &disk_standby_interval, CTLFLAG_RW,
     "Interval at which to issue periodic standby to disk"},
    {"re", "disk_inactivity_timer", &disk_inactivity_timer, CTLFLAG_RW,
     "Value for disk standby timer"},
    {"re", "disk_periodic_power_check", &disk_periodic_power_check, CTLFLAG_RW,
     "Enable periodic power check command to disk"},
    {"re", "disk_smart_status", &disk_smart_status, CTLFLAG_RW, "Report smart status of the disk"},
    {"re", "disk_smart_check", &disk_smart_check, CTLFLAG_RW, "Enable smart check to disk"},
    {"re", "disk_write_threshold_rate", &disk_write_threshold_rate, CTLFLAG_RW,
     "Enable write threshold rate to disk"},
    {"re", "disk_write_threshold_duration", &disk_write_threshold_duration, CTLFLAG_RW,
     "Enable write threshold rate duration to disk"},
    {"dualroot", "enabled", &dualroot_enabled, CTLFLAG_RW,
     "Whether boot media has dual root partitioning"},
    {"dualroot", "autorecovery_save_required", &dualroot_ar_save_required, CTLFLAG_RW,
     "Auto-recovery save required"},
    {"dualroot", "autorecovery_data_recovered", &dualroot_ar_data_recovered, CTLFLAG_RW,
     "Auto-recovery data recovered"},
    {"dualroot", "autorecovery_failed", &dualroot_ar_failed, CTLFLAG_RW, "Auto-recovery failed"},
    {"dualroot", "backup_sane", &dualroot_backup_sane, CTLFLAG_RW, "Backup root is sane"},
    {"dualroot", "auto_snapshot", &dualroot_auto_snapshot, CTLFLAG_RW, "Auto snapshot"},
    {"dualroot", "auto_snapshot_cfg", &dualroot_auto_snapshot_cfg, CTLFLAG_RW,
     "Auto snapshot configured"},
    {"re", "zev_mode", &zev_mode, CTLFLAG_RD, "Virtualised engine mode"},
    {"ore", "shadow_creg", &ore_shadow_creg, CTLFLAG_RW, "Control Register Shadow"},
    {"ore", "present", &ore_present, CTLFLAG_RW, "Other RE present"},
    {"ore", "alive", &ore_alive, CTLFLAG_RW, "Other RE alive"},
    {"ore", "slotid", &ore_slotid, CTLFLAG_RW, "Other RE slotid"},
    {"re", "booted_up", &re_booted_up, CTLFLAG_RW, "RE just booted up"},
    {"re", "bdevstatus", &re_bdevstatus, CTLFLAG_RD, "Boot device status"},
    {"re", "reboot_on_diskfail", &reboot_on_diskfail, CTLFLAG_RW,
     "Reboot (1) or halt (2) on disk failure"},
};

struct re_str_sysctl {
  const char *parent;
  const char *name;
  char *var;
  // Must be the real size of var, since the string sysctl bounds writes by it.
  size_t size;
  unsigned int access;
  const char *descr;
};

// Rows are added the same way as re_ints, as string sysctls of the given size.
static const struct re_str_sysctl re_strs[] = {
    {"dualroot", "booted_from", dualroot_booted_from, 64, CTLFLAG_RW, "Booted-from root"},
    {"dualroot", "active_root", dualroot_active_root, 64, CTLFLAG_RW, "Active root partition"},
    {"dualroot", "backup_root", dualroot_backup_root, 64, CTLFLAG_RW, "Backup root partition"},
    {"dualroot", "current_root", dualroot_current_root, 64, CTLFLAG_RW, "Current root partition"},
    {"dualroot", "alt_root", dualroot_alt_root, 64, CTLFLAG_RW, "Alternate root partition"},
    {"ore", "fxp0_hw_addr", ore_fxp0_hw_addr, 24, CTLFLAG_RW, "Other RE's fxp0 hardware address"},
    {"re", "model", re_model, 64, CTLFLAG_RD, "Routing engine model"},
    {"product", "model", product_model, 64, CTLFLAG_RD, "Product model"},
    {"re", "reboot_reason_string", reboot_reason_string, 100, CTLFLAG_RD, "Reboot reason"},
    {"machdep", "currbootdev", currbootdev, 64, CTLFLAG_RD, "Current boot device"},
};

static void re_host_sysctl_init(void *arg) {
  (void)arg;
  struct sysctl_ctx_list *ctx = &re_host_ctx;
  // Must run before any SYSCTL_ADD on re_host_ctx. At SI_SUB_KMEM it comes before qvt_set_re_model
  // at SI_SUB_CPU, which adds to the same context.
  sysctl_ctx_init(ctx);
  struct sysctl_oid_list *hw = SYSCTL_STATIC_CHILDREN(_hw);
  struct sysctl_oid *re =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "re", CTLFLAG_RW, NULL, "Routing engine");
  struct sysctl_oid *bfd =
      SYSCTL_ADD_NODE(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "bfd", CTLFLAG_RW, NULL, "BFD pacing");
  struct sysctl_oid *dual = SYSCTL_ADD_NODE(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "dualroot",
                                            CTLFLAG_RW, NULL, "Dual root partitions");
  struct sysctl_oid *ore =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "ore", CTLFLAG_RW, NULL, "Other routing engine");
  struct sysctl_oid *product =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "product", CTLFLAG_RW, NULL, "Product");
  struct {
    const char *name;
    struct sysctl_oid_list *list;
  } parents[] = {
      {"re", SYSCTL_CHILDREN(re)},           {"bfd", SYSCTL_CHILDREN(bfd)},
      {"dualroot", SYSCTL_CHILDREN(dual)},   {"ore", SYSCTL_CHILDREN(ore)},
      {"product", SYSCTL_CHILDREN(product)}, {"machdep", SYSCTL_STATIC_CHILDREN(_machdep)},
  };
  // Maps a row's parent key to that node's child list. An unknown key gives NULL.
  auto parent_of = [&](const char *name) -> struct sysctl_oid_list * {
    for (auto &p : parents) {
      if (strcmp(p.name, name) == 0) {
        return p.list;
      }
    }
    return NULL;
  };
  for (const auto &s : re_ints) {
    SYSCTL_ADD_INT(ctx, parent_of(s.parent), OID_AUTO, s.name, s.access, s.var, 0, s.descr);
  }
  for (const auto &s : re_strs) {
    SYSCTL_ADD_STRING(ctx, parent_of(s.parent), OID_AUTO, s.name, s.access, s.var, (intmax_t)s.size,
                      s.descr);
  }
  // The raw reason bits, shown next to their text form in reboot_reason_string.
  SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "reboot_reason", CTLFLAG_RD,
                  &qvt_reboot_reason, 0, "Reboot reason bits");
  SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "disk_no_standby", CTLTYPE_INT | CTLFLAG_RW,
                  NULL, 0, sysctl_disk_no_standby, "I", "Disk standby disabled");
  struct sysctl_oid_list *md = SYSCTL_STATIC_CHILDREN(_machdep);
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "watchdog", CTLTYPE_INT | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_watchdog, "I", "Watchdog period");
  // The boot-device handlers share currbootdev and its index with qhost_determine_currbootdev,
  // which has to run first for the current-device paths to work.
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "bootdevs", CTLTYPE_STRING | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_bootdevs, "A", "Boot devices");
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "nextbootdev", CTLTYPE_STRING | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_nextbootdev, "A", "Next boot device");
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "bootsuccess", CTLTYPE_INT | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_bootsuccess, "I", "Boot success");
  SYSCTL_ADD_PROC(ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "induce_watchdog_timeout",
                  CTLTYPE_INT | CTLFLAG_RW, NULL, 0, sysctl_induce_watchdog_timeout, "I",
                  "Simulate a kernel hang for generating h/w watchdog timeout");
}
SYSINIT(re_host_sysctl, SI_SUB_KMEM, SI_ORDER_ANY, re_host_sysctl_init, NULL);

} // extern "C"
