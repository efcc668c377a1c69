// Host start-up steps of the routing engine: the model (board
// identification and its optional switches), product information and the
// miscellaneous properties. Product-information and miscellaneous set-up
// hold the network lock (write) while the board operations run.
#include <kern/lock.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "re_host.h"

extern "C" {

// Copy of the board model made in qvt_set_re_model, cut to 63 characters.
char re_model[64];
static int re_disk_no_standby;

// Reads always answer. A write is refused with EPERM on boards whose misc_flags bit 0x1 is set,
// and on those boards qvt_set_re_model also starts the value at 1.
int sysctl_disk_no_standby(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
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

// arg2 chooses the pair of board operations: RE_FLAG_TCC selects the thermal pair, anything else
// the memory-test pair. A read reports the getter's low byte, or 0 when there is no getter. A
// write calls the setter only when the value differs, so writing 1 over a current 1 does nothing.
static int sysctl_board_switch(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  int (*get)(void) = NULL;
  void (*set)(int) = NULL;
  if (this_re != NULL) {
    get = arg2 == RE_FLAG_TCC ? this_re->tcc_get : this_re->mem_test_get;
    set = arg2 == RE_FLAG_TCC ? this_re->tcc_set : this_re->mem_test_set;
  }
  int cur = get != NULL ? (get() & 0xff) : 0;
  int v = cur;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  if (v != cur && set != NULL) {
    set(v);
  }
  return 0;
}

struct sysctl_ctx_list re_host_ctx;

void qvt_set_re_model(void *arg) {
  (void)arg;
  // Identifies the board first so that this_re exists. A board that cannot be identified stops
  // boot with a panic.
  platform_early_bootinit();
  if (this_re == NULL) {
    panic("qvt_re_type unknown: %d", qvt_re_type);
  }
  if (this_re->set_reboot_reason != NULL) {
    this_re->set_reboot_reason(this_re);
  }
  if (this_re->model == NULL) {
    panic("qvt_re_type unknown: %d", qvt_re_type);
  }
  strlcpy(re_model, this_re->model, sizeof(re_model));
  re_disk_no_standby = this_re->misc_flags & 0x1;
  struct sysctl_oid *re = SYSCTL_ADD_NODE(&re_host_ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "re",
                                          CTLFLAG_RW, NULL, "Routing engine");
  // Each switch is registered only when the board's flags carry its bit.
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
  // The write lock is held across the board operation, the default capabilities and the platform
  // properties, so the three run as one step under the network lock.
  net_qlock_rw_wlock();
  if (this_re != NULL && this_re->set_prodinfo != NULL) {
    this_re->set_prodinfo();
  }
  qhost_default_capabilities_setup();
  platf_prop_init();
  net_qlock_rw_wunlock();
}
// SI_SUB_CONFIGURE runs after the SI_SUB_CPU steps, so this_re is already set when this step runs.
SYSINIT(qvt_prodinfo, SI_SUB_CONFIGURE, SI_ORDER_FIRST, qvt_set_prodinfo, NULL);

void qvt_set_re_misc_properties(void *arg) {
  (void)arg;
  net_qlock_rw_wlock();
  // Runs after qvt_set_prodinfo because of SI_ORDER_SECOND. A missing operation panics while the
  // lock is still held.
  if (this_re == NULL || this_re->set_re_misc_properties == NULL) {
    panic("%s: platform_set_re_misc_properties is not defined", __func__);
  }
  this_re->set_re_misc_properties();
  net_qlock_rw_wunlock();
}
SYSINIT(qvt_re_misc, SI_SUB_CONFIGURE, SI_ORDER_SECOND, qvt_set_re_misc_properties, NULL);

} // extern "C"
