// The plain routing-engine values user space reads and writes (hw.re,
// hw.re.bfd, hw.re.dualroot, hw.ore, machdep) and the one start-up step that
// adds them with the handlers of the other host files. Handlers run in the
// caller's thread without further locking.
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "re_host.h"

extern "C" {

// Non-static so other code can set it; published here read-only as the zev_mode row under the "re"
// parent.
int zev_mode;

// Plain values for user space.
static int bfd_pps = 5000, bfd_batch = 1000;
// Static storage starts at zero, so only disk_inactivity_timer (10) and the values given
// initialisers below begin non-zero.
static int disk_standby_periodic, disk_standby_interval, disk_inactivity_timer = 10;
static int disk_periodic_power_check, disk_smart_status, disk_smart_check;
static int disk_write_threshold_rate = 4, disk_write_threshold_duration = 1000;
static int dualroot_enabled;
// Each buffer is 64 bytes; RE_STR hands that size to the sysctl, which bounds what user space may
// write into it.
static char dualroot_booted_from[64], dualroot_active_root[64], dualroot_backup_root[64],
    dualroot_current_root[64], dualroot_alt_root[64];
static int dualroot_ar_save_required, dualroot_ar_data_recovered, dualroot_ar_failed,
    dualroot_backup_sane, dualroot_auto_snapshot, dualroot_auto_snapshot_cfg;
// ore_shadow_creg starts at 31 and ore_slotid at zero until something writes them.
static int ore_shadow_creg = 31, ore_slotid;
int ore_present; // the other engine's presence, refreshed by the mastership code
// Holds the other engine's fxp0 address as text, at most 24 bytes including the terminator.
static char ore_fxp0_hw_addr[24];
int ore_alive; // the kernel's other-engine liveness, published here
static int re_booted_up;

// One row per integer sysctl; re_host_sysctl_init turns every row into one node.
struct re_int_sysctl {
  // Despite the examples above, the code matches this by strcmp against the short keys in
  // parents[], such as "bfd" or "dualroot", not a dotted path.
  const char *parent; // "hw.re", "hw.re.bfd", "hw.re.dualroot", "hw.ore"
  const char *name;
  // The sysctl reads and writes through this pointer directly, so it must point at storage that
  // lives as long as the node.
  int *var;
  // CTLFLAG_RW or CTLFLAG_RD; with CTLFLAG_RD, user-space writes are refused while kernel code may
  // still change the value.
  unsigned int access;
  const char *descr;
};

// Adding a row here adds a sysctl with no other change, provided its parent key is one of the six
// in parents[].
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

// Same shape as re_int_sysctl, plus the buffer size the string sysctl needs.
struct re_str_sysctl {
  const char *parent;
  const char *name;
  char *var;
  // Filled by RE_STR with sizeof(var), so each var given to RE_STR must be an array in scope;
  // sizeof of a pointer would give the pointer's size.
  size_t size;
  unsigned int access;
  const char *descr;
};

// A string row takes the size of its buffer from the buffer itself.
#define RE_STR(parent, name, var, access, descr)                                                   \
  { (parent), (name), (var), sizeof(var), (access), (descr) }

static const struct re_str_sysctl re_strs[] = {
    RE_STR("dualroot", "booted_from", dualroot_booted_from, CTLFLAG_RW, "Booted-from root"),
    RE_STR("dualroot", "active_root", dualroot_active_root, CTLFLAG_RW, "Active root partition"),
    RE_STR("dualroot", "backup_root", dualroot_backup_root, CTLFLAG_RW, "Backup root partition"),
    RE_STR("dualroot", "current_root", dualroot_current_root, CTLFLAG_RW, "Current root partition"),
    RE_STR("dualroot", "alt_root", dualroot_alt_root, CTLFLAG_RW, "Alternate root partition"),
    RE_STR("ore", "fxp0_hw_addr", ore_fxp0_hw_addr, CTLFLAG_RW, "Other RE's fxp0 hardware address"),
    RE_STR("re", "model", re_model, CTLFLAG_RD, "Routing engine model"),
    RE_STR("product", "model", product_model, CTLFLAG_RD, "Product model"),
    RE_STR("re", "reboot_reason_string", reboot_reason_string, CTLFLAG_RD, "Reboot reason"),
    RE_STR("machdep", "currbootdev", currbootdev, CTLFLAG_RD, "Current boot device"),
};

// Builds the node tree first, then the rows, then the handler-backed nodes, because every row
// needs its parent's child list.
static void re_host_sysctl_init(void *arg) {
  (void)arg;
  struct sysctl_ctx_list *ctx = &re_host_ctx;
  // The context must be initialised before any SYSCTL_ADD_* call, since each added oid is recorded
  // in it.
  sysctl_ctx_init(ctx);
  struct sysctl_oid_list *hw = SYSCTL_STATIC_CHILDREN(_hw);
  struct sysctl_oid *re =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "re", CTLFLAG_RW, NULL, "Routing engine");
  // bfd and dualroot hang under re, giving names such as hw.re.bfd.pps and hw.re.dualroot.enabled.
  struct sysctl_oid *bfd =
      SYSCTL_ADD_NODE(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "bfd", CTLFLAG_RW, NULL, "BFD pacing");
  struct sysctl_oid *dual = SYSCTL_ADD_NODE(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "dualroot",
                                            CTLFLAG_RW, NULL, "Dual root partitions");
  // ore and product hang directly under hw, giving hw.ore.present and hw.product.model.
  struct sysctl_oid *ore =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "ore", CTLFLAG_RW, NULL, "Other routing engine");
  struct sysctl_oid *product =
      SYSCTL_ADD_NODE(ctx, hw, OID_AUTO, "product", CTLFLAG_RW, NULL, "Product");
  // Maps each row's parent key to a child list; "machdep" maps to the static machdep tree, so
  // currbootdev becomes machdep.currbootdev.
  struct {
    const char *name;
    struct sysctl_oid_list *list;
  } parents[] = {
      {"re", SYSCTL_CHILDREN(re)},           {"bfd", SYSCTL_CHILDREN(bfd)},
      {"dualroot", SYSCTL_CHILDREN(dual)},   {"ore", SYSCTL_CHILDREN(ore)},
      {"product", SYSCTL_CHILDREN(product)}, {"machdep", SYSCTL_STATIC_CHILDREN(_machdep)},
  };
  // Linear search over the six keys; for example, "dualroot" matches the third entry. A key not
  // listed yields NULL.
  auto parent_of = [&](const char *name) -> struct sysctl_oid_list * {
    for (auto &p : parents) {
      if (strcmp(p.name, name) == 0) {
        return p.list;
      }
    }
    return NULL;
  };
  // arg2 is 0 because the integer value lives behind s.var.
  for (const auto &s : re_ints) {
    SYSCTL_ADD_INT(ctx, parent_of(s.parent), OID_AUTO, s.name, s.access, s.var, 0, s.descr);
  }
  for (const auto &s : re_strs) {
    // The macro takes the length as intmax_t, so the size_t is cast explicitly.
    SYSCTL_ADD_STRING(ctx, parent_of(s.parent), OID_AUTO, s.name, s.access, s.var, (intmax_t)s.size,
                      s.descr);
  }
  // A read-only unsigned view of qvt_reboot_reason as hw.re.reboot_reason.
  SYSCTL_ADD_UINT(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "reboot_reason", CTLFLAG_RD,
                  &qvt_reboot_reason, 0, "Reboot reason bits");
  // Handler nodes pass NULL and 0 as arguments, so each handler finds its own state; "I" marks an
  // integer value and "A" a string.
  SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "mastership_keepalive",
                  CTLTYPE_INT | CTLFLAG_RW, NULL, 0, mastership_keepalive_change, "I",
                  "Mastership keepalive interval");
  SYSCTL_ADD_PROC(ctx, SYSCTL_CHILDREN(re), OID_AUTO, "disk_no_standby", CTLTYPE_INT | CTLFLAG_RW,
                  NULL, 0, sysctl_disk_no_standby, "I", "Disk standby disabled");
  struct sysctl_oid_list *md = SYSCTL_STATIC_CHILDREN(_machdep);
  // These four land in the static machdep tree beside currbootdev, not under hw.re.
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "watchdog", CTLTYPE_INT | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_watchdog, "I", "Watchdog period");
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "bootdevs", CTLTYPE_STRING | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_bootdevs, "A", "Boot devices");
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "nextbootdev", CTLTYPE_STRING | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_nextbootdev, "A", "Next boot device");
  SYSCTL_ADD_PROC(ctx, md, OID_AUTO, "bootsuccess", CTLTYPE_INT | CTLFLAG_RW, NULL, 0,
                  sysctl_machdep_bootsuccess, "I", "Boot success");
  // Placed under debug and named for simulating a kernel hang that ends in a hardware watchdog
  // timeout.
  SYSCTL_ADD_PROC(ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "induce_watchdog_timeout",
                  CTLTYPE_INT | CTLFLAG_RW, NULL, 0, sysctl_induce_watchdog_timeout, "I",
                  "Simulate a kernel hang for generating h/w watchdog timeout");
}
// Runs once during boot at the SI_SUB_KMEM stage; SI_ORDER_ANY leaves its place within that stage
// unspecified.
SYSINIT(re_host_sysctl, SI_SUB_KMEM, SI_ORDER_ANY, re_host_sysctl_init, NULL);

} // extern "C"
