// Routing-engine descriptor and early boot: the default ("unsupported")
// board operations, the ARM routing engine this module supports, board
// identification from the boot loader's environment, the identity sysctls
// (serial number, UUID, chassis values, role, standalone mode) and the
// helpers that name routing-engine MAC addresses.
//
// Identification runs once, at early boot, before the host start-up steps;
// this_re then stays for the life of the kernel. Texts taken from the
// boot-loader environment are copied with bounds and always terminated.
#include <kern/eventhandler.h>
#include <kern/malloc.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"

extern "C" {

// Points at re_arm_data once qel_platform_set_re_type has run and is NULL before that.
// qvt_get_re_info can therefore return NULL, and the other users in this file test for it.
qvt_re_info_t *this_re;
uint32_t hw_board_version;

// Filled from hw.board.serialno by strlcpy, so at most 29 characters are kept. While it is empty,
// hw.re.serialid reads as nothing.
char re_serialid[30];
// Gets the same loader text as re_serialid but keeps up to 39 characters.
char re_uuid[40];
static int re_i2c_id;
char chassis_serialid[40];
// The 16 opaque bytes behind hw.chassis.macaddrs. A read gives ENOENT while the first byte is 0,
// whatever the other bytes hold.
uint8_t chassis_macaddrs[16];
static int chassis_customerid;
static int chassis_oem_model;
static int chassis_minor_version;
static char chassis_ch_model[20];
// gilva_set_standalone_mode and the sysctl handler keep it in 0..2. The loader value
// "standalonemode" is read over it in qel_platform_early_bootinit.
static int standalonemode = 2; // 1 after early boot
static int re_role;            // 64 after early boot, 1 for the fabric root

// Handlers receive the new standalone mode and a routing-table id from standalone_mode_changed:
// 36736 for mode 0, otherwise 0.
typedef void (*clustership_change_fn)(void *arg, int mode, int rtb);
EVENTHANDLER_DECLARE(clustership_change, clustership_change_fn);

// ---- default board operations ----

void unsupported_init_re_serialid(void) {
  re_serialid[0] = '\0';
}
int unsupported_scb_restart(void) {
  return 0;
}
void unsupported_set_reboot_reason(qvt_re_info_t *re) {
  (void)re;
}
void unsupported_set_bootdevs(uint8_t mask) {
  (void)mask;
}
uint8_t unsupported_get_bootdevs(void) {
  return 0;
}
void unsupported_set_nextboot(uint8_t code) {
  (void)code;
}
uint8_t unsupported_get_nextboot(void) {
  return 255;
}
int unsupported_set_boot_success(int value) {
  return value;
}
// Reports no usable devices through *usable when a pointer is given, and names the current boot
// device "unknown". It returns 255, the same value unsupported_get_nextboot gives.
uint8_t unsupported_determine_currbootdev(uint8_t *usable) {
  if (usable != NULL) {
    *usable = 0;
  }
  strlcpy(currbootdev, "unknown", sizeof(currbootdev));
  return 255;
}
void unsupported_dog_drvinit(void) {}
int unsupported_panic_on_wdog_timeout(void) {
  return 0;
}
void unsupported_gpio_init(void) {}
// A board without its own mapping code drops a 512 KiB device mapping.
void unsupported_mmopen(void **mapping) {
  // Only a non-NULL pointer to a live mapping is dropped. Clearing *mapping makes a second call
  // with the same pointer do nothing.
  if (mapping != NULL && *mapping != NULL) {
    qkern_record("unmap(%p, 0x7ffff)", *mapping);
    *mapping = NULL;
  }
}
void unsupported_mmclose(void) {}
void unsupported_enable_fpga_int15(void) {}
void unsupported_write_cmos_reboot_reason(uint32_t reason) {
  (void)reason;
}
void unsupported_set_group(int a, int b, int c, int d) {
  (void)a;
  (void)b;
  (void)c;
  (void)d;
}
void unsupported_smb_error_recovery(void) {}
int unsupported_mem_test_get(void) {
  return 0;
}
void unsupported_mem_test_set(int value) {
  (void)value;
}
int unsupported_tcc_get(void) {
  return 0;
}
void unsupported_tcc_set(int value) {
  (void)value;
}

// ---- the ARM routing engine ----

// The serial number comes from the boot loader, so the board reads nothing.
void dc_re_arm_init_re_serialid(void) {}

// qel_platform_set_re_type installs this table as qhost_bootdevs. The entry with a NULL name ends
// the table.
const struct qhost_bootdev re_arm_bootdevs[] = {
    {"usb1", 0x2, 3, 0},
    {"usb2", 0x10, 4, 0},
    {"lan", 0x1, 5, 0},
    {NULL, 0, -1, 0},
};

// Initialized by position, so each entry must stay in the field order of qvt_re_info_t, and a NULL
// entry means the operation is absent. qvt_set_re_misc_properties panics if the
// miscellaneous-properties slot is still NULL when it runs. The other shown users test their slot
// before calling it.
static qvt_re_info_t re_arm_data = {
    0x04800000,                           // flags
    0,                                    // default boot-device mask
    0xffff,                               // board id
    "VELTRIN NETWORKS",                   // model
    dc_re_arm_init_re_serialid,           // init_re_serialid
    unsupported_scb_restart,              //
    unsupported_set_reboot_reason,        //
    unsupported_set_bootdevs,             //
    unsupported_get_bootdevs,             //
    unsupported_set_nextboot,             //
    unsupported_get_nextboot,             //
    unsupported_set_boot_success,         //
    NULL,                                 // determine_currbootdev: absent
    qvt_wdog_fw_drvinit,                  // dog_drvinit: the watchdog framework
    unsupported_panic_on_wdog_timeout,    //
    unsupported_gpio_init,                //
    unsupported_mmopen,                   //
    unsupported_mmclose,                  //
    NULL,                                 // further operation
    unsupported_enable_fpga_int15,        //
    unsupported_write_cmos_reboot_reason, //
    NULL,                                 // cookie reader: absent
    NULL,                                 // boot-mask test (installed at load)
    NULL,                                 // further operation
    NULL,                                 // product information (installed at load)
    NULL,                                 // miscellaneous properties (installed at load)
    NULL,                                 // device name (installed at load)
    NULL,                                 // platform group: absent on this board
    unsupported_smb_error_recovery,       //
    {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL}, // no MAC maps
    NULL,                                                   // alternate boot devices
    0,                                                      // disks
    unsupported_tcc_get,                                    //
    unsupported_tcc_set,                                    //
    unsupported_mem_test_get,                               //
    unsupported_mem_test_set,                               //
    dc_re_arm_interface_setup,                              // interface_setup
    0,                                                      // miscellaneous flags
};

// Returns NULL until qel_platform_set_re_type has run.
qvt_re_info_t *qvt_get_re_info(void) {
  return this_re;
}

// Indexed by MAC type, from 0 to QVT_MAC_TYPES - 1. The entry is the prefix used in error messages
// and in the name qvt_re_set_ifd_mac forms; type 2, for example, gives "em".
static const char *const mac_prefix[QVT_MAC_TYPES] = {"fxp",   "bcm", "em",   "bce",  "bge",
                                                      "ixgbe", "igb", "ixlv", "vtnet"};

// Reads a boot-loader value under its key, else under "uboot." + key.
// Copies at most size - 1 bytes and terminates; 1 when found.
static int re_getenv(const char *key, char *buf, int size) {
  // Holds "uboot." plus the key. snprintf cuts keys longer than 57 characters before the second
  // lookup.
  char alt[64];
  if (getenv_string(key, buf, size)) {
    return 1;
  }
  snprintf(alt, sizeof(alt), "uboot.%s", key);
  return getenv_string(alt, buf, size);
}

// Reset causes of the boot loader as reboot-reason bits.
static uint32_t re_reset_to_reason(unsigned long cause) {
  char board[32];
  int mp = 0;
  // A board whose name is missing uses the second mapping below.
  if (getenv_string("hw.board.name", board, sizeof(board))) {
    mp = strcmp(board, "zelo6120-24mp") == 0 || strcmp(board, "zelo6120-48mp") == 0;
  }
  // The two boards compared above number their causes differently: cause 16 gives 0x1 on them but
  // 0x40000 elsewhere. Any unlisted cause passes through as its own bits, so 3 stays 3.
  if (mp) {
    switch (cause) {
    case 16:
      return 0x1;
    case 2:
      return 0x20000;
    case 1:
      return 0x2;
    default:
      return (uint32_t)cause;
    }
  }
  switch (cause) {
  case 2:
    return 0x2;
  case 4:
    return 0x20000;
  case 8:
    return 0x1;
  case 16:
    return 0x40000;
  default:
    return (uint32_t)cause;
  }
}

// Each read below that fails prints a line and keeps the default set first. Boot then goes on with
// a zero MAC base, a zero count or the fallback model. The RE type, descriptor, role and mode set
// after the reads do not depend on the environment.
void qel_platform_set_re_type(void) {
  char buf[64];
  uint8_t macbase[6] = {0, 0, 0, 0, 0, 0};
  uint32_t maccount = 0;

  // These are cleared before anything is read, so a later failure leaves them at zero rather than
  // at earlier values.
  qvt_re_type = 0;
  qvt_re_slotid = 0;
  zev_mode = 1;
  qvt_set_re_vm_mode(0);
  qvt_vc_set_fabric_mode(0);
  qvt_vc_set_mixed_mode(0);

  if (!re_getenv("hw.board.macbase", buf, sizeof(buf))) {
    printf("RE: Cannot get system mac base!!\n");
  } else {
    unsigned int b[6];
    char tail;
    // The trailing %c turns any text after the sixth byte into a seventh match.
    // "00:11:22:33:44:55x" gives 7 and is refused; only exactly 6 matches pass.
    int ok =
        sscanf(buf, "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) == 6;
    // Each byte must fit in 8 bits. "100:0:0:0:0:0" is refused, and macbase then stays all zero.
    for (int i = 0; ok && i < 6; i++) {
      ok = b[i] <= 0xff;
    }
    if (!ok) {
      printf("RE: Invalid mac base address %s for system\n", buf);
    } else {
      for (int i = 0; i < 6; i++) {
        macbase[i] = (uint8_t)b[i];
      }
    }
  }
  if (!re_getenv("hw.board.maccount", buf, sizeof(buf))) {
    printf("RE: Cannot get mac count for the system!!\n");
  } else {
    // The count is read as hexadecimal: "40" gives 64, and text with no digits gives 0.
    maccount = (uint32_t)strtoul(buf, NULL, 16);
  }
  // Called even when both reads failed, with a zero base and a zero count.
  qel_set_system_mac_address(macbase, maccount);

  if (!re_getenv("hw.board.reset", buf, sizeof(buf))) {
    printf("RE: Cannot get last reboot reason!!\n");
  } else {
    // The cause is decimal: "8" maps to 0x1 on most boards. qvt_set_reboot_reason_string must come
    // after this line because it builds its text from qvt_reboot_reason.
    qvt_reboot_reason = re_reset_to_reason(strtoul(buf, NULL, 10));
    qvt_set_reboot_reason_string();
  }

  if (!re_getenv("hw.board.serialno", buf, sizeof(buf))) {
    printf("RE: Cannot get serial number!!\n");
  } else {
    strlcpy(re_serialid, buf, sizeof(re_serialid));
    strlcpy(re_uuid, buf, sizeof(re_uuid));
  }

  qvt_re_type = 180;
  qvt_set_re_name("RE-ZEV");
  // From here qvt_get_re_info no longer returns NULL, and the start-up steps can use the board
  // operations.
  this_re = &re_arm_data;
  re_role = 64;
  standalonemode = 1;
  qvt_product_subtype = 2;

  // A missing name is only reported, and pvi_model gets a fixed default.
  if (!re_getenv("hw.board.name", buf, sizeof(buf))) {
    printf("RE: Cannot get board name, using zelo7240-48t for now!!\n");
    strlcpy(pvi_model, "zelo7240-48t", sizeof(pvi_model));
  } else {
    strlcpy(pvi_model, buf, sizeof(pvi_model));
  }

  qel_set_product_category(3);
  qhost_bootdevs = re_arm_bootdevs;
  // Read without the "uboot." fallback. A value starting with "disk1", such as "disk1s2", means
  // "usb" and any other value means "nand-flash". A missing value leaves currbootdev untouched.
  if (!getenv_string("currdev", buf, sizeof(buf))) {
    printf("RE: Cannot get current boot dev !!\n");
  } else if (strncmp(buf, "disk1", 5) == 0) {
    strlcpy(currbootdev, "usb", sizeof(currbootdev));
  } else {
    strlcpy(currbootdev, "nand-flash", sizeof(currbootdev));
  }
  // Base 0 accepts both "0x1" and "1". When the value is unset, qvt_lc_issuboot keeps its value.
  if (getenv_string("uboot.hw.lc.issuboot", buf, sizeof(buf))) {
    qvt_lc_issuboot = (int)strtoul(buf, NULL, 0);
  }

  // The PFE-device-count property answers through get_pfe_device_count, which returns 3.
  QPF_HOOK(qpf_props(), QPF_P_PFE_DEVICE_COUNT, get_pfe_device_count);
  qpf_clr8(qpf_props(), QPF_P_PROP_FLAGS, 0x1);
  qpf_set8(qpf_props(), QPF_P_PROP_FLAGS_NEXT, 1);
}

int qel_platform_early_bootinit(void) {
  char role[21];

  // Must run first, because it sets qvt_re_type and this_re, which the switch and the watchdog
  // set-up below read.
  qel_platform_set_re_type();
  switch (qvt_re_type) {
  case 77:
  case 87:
  case 131:
  case 132:
  case 133:
  case 176:
  case 177:
  case 178:
  case 181:
    getenv_int("hw.lc.issuboot", &qvt_lc_issuboot);
    break;
  default:
    break;
  }
  if (this_re != NULL && this_re->dog_drvinit != NULL) {
    // For re_arm_data this is qvt_wdog_fw_drvinit, which makes the watchdog framework's reset
    // function the active dogreset.
    this_re->dog_drvinit();
  }
  // When the loader sets this value, it replaces the 1 written during identification.
  getenv_int("standalonemode", &standalonemode);
  // role holds at most 20 characters. "QEL-ROOT" sets role 1; any other non-empty value is only
  // printed and leaves role at 64.
  if (getenv_string("qvre.role", role, sizeof(role))) {
    if (strcmp(role, "QEL-ROOT") == 0) {
      printf("\nRole is QEL-ROOT!!\n");
      re_role = 1;
    } else if (role[0] != '\0') {
      printf("\nRole: %s (unknown)\n", role);
    }
  }
  getenv_int("is_all_intf_public", &is_all_intf_public);
  return 0;
}

// Start-up step: the board's serial-number operation.
static void init_re_serialid(void *arg) {
  (void)arg;
  // Runs at SI_SUB_CPU after qvt_set_re_model (SI_ORDER_FIRST), which identifies the board. On the
  // ARM board this operation is empty, so the loader's serial number stays.
  if (this_re != NULL && this_re->init_re_serialid != NULL) {
    this_re->init_re_serialid();
  }
}
SYSINIT(re_serialid, SI_SUB_CPU, SI_ORDER_SECOND, init_re_serialid, NULL);

int get_standalone_mode(void) {
  return standalonemode;
}

// Stores the mode and tells every "clustership_change" handler, with the
// routing table to use towards the fabric when the mode becomes 0.
static void standalone_mode_changed(int mode) {
  // The mode is stored before the handlers run, so a handler that calls get_standalone_mode sees
  // the new value.
  standalonemode = mode;
  EVENTHANDLER_INVOKE(clustership_change, mode, mode == 0 ? 36736 : 0);
}

int gilva_set_standalone_mode(int mode) {
  // The unsigned cast turns negative values into large ones, so only 0, 1 and 2 pass and -1 gives
  // EINVAL.
  if ((unsigned int)mode > 2) {
    return EINVAL;
  }
  standalone_mode_changed(mode);
  return 0;
}

void set_re_role(int role) {
  re_role = role;
}
int get_re_role(void) {
  return re_role;
}
uint32_t breloseries_get_hw_board_revid(void) {
  return hw_board_version;
}
int zeloseries_get_hw_t40_m2_type(void) {
  return 0;
}
int get_pfe_device_count(void) {
  return 3;
}

void qvt_re_mac_lun_incr(int loc, int type) {
  // loc must be 0..7 and type below QVT_MAC_TYPES; any other value panics.
  if (loc < 0 || loc > 7 || type < 0 || type >= QVT_MAC_TYPES) {
    panic("%s: invoked with invalid arguments loc=%d, type=%d\n", __func__, loc, type);
  }
  // re_arm_data has no MAC maps, so on this board every call prints the error and changes nothing.
  struct qvt_re_mac_row *row = this_re != NULL ? this_re->mac_maps[type] : NULL;
  if (row == NULL) {
    printf("Error: RE does not have MAC map for mac type %d (%s)\n", type, mac_prefix[type]);
    return;
  }
  for (; row->mr_loc != QVT_MAC_LOC_END; row++) {
    if ((int)row->mr_loc == loc) {
      // Only the low byte counts up, and it wraps within itself: mr_unit 0x1ff becomes 0x100 and
      // the upper bits stay. Every row with this loc is bumped, not just the first.
      row->mr_unit = (row->mr_unit & ~0xffu) | ((row->mr_unit + 1) & 0xffu);
    }
  }
}

void qvt_re_set_ifd_mac(int loc, int type, int cplane) {
  // cplane must also lie in 0..2; otherwise the call panics like a bad loc or type.
  if (loc < 0 || loc > 7 || type < 0 || type >= QVT_MAC_TYPES || cplane < 0 || cplane > 2) {
    panic("%s: invoked with invalid arguments loc=%d, type=%d, cplane=%d\n", __func__, loc, type,
          cplane);
  }
  struct qvt_re_mac_row *row = this_re != NULL ? this_re->mac_maps[type] : NULL;
  if (row == NULL) {
    printf("Error: RE does not have MAC map for mac type %d (%s), %p\n", type, mac_prefix[type],
           (void *)row);
    printf("Error: Could not set RE's IFD MAC for cplane %d \n", cplane);
    return;
  }
  for (; row->mr_loc != QVT_MAC_LOC_END; row++) {
    // Claims the first row with this loc whose low used byte is 0. Repeated calls for one loc
    // therefore take successive rows, and once every row is claimed the two messages below print.
    if ((int)row->mr_loc == loc && (row->mr_used & 0xff) == 0) {
      row->mr_used = (row->mr_used & ~0xffu) | 1;
      qvt_form_re_mac_name(mac_prefix[type], (int)(row->mr_unit & 0xff), cplane, loc);
      return;
    }
  }
  printf("Error: Could not find entry for MAC loc %d in %s map \n", loc, mac_prefix[type]);
  printf("Error: Could not set RE's IFD MAC for cplane %d \n", cplane);
}

int dc_re_arm_interface_setup(void) {
  // ENOENT is told apart only for its message. Both kinds of failure return 1 and leave the
  // management name unset.
  int error = if_change_name("gmac0", "me0");
  if (error == ENOENT) {
    printf("%s: Error:: gmac0 interface is not found!!\n", __func__);
    return 1;
  }
  if (error != 0) {
    printf("%s: Error:: Cannot change gmac0 to me0!!\n", __func__);
    return 1;
  }
  if (bootverbose) {
    printf("%s: 'gmac0' is changed to 'me0'\n", __func__);
  }
  // Recorded only after the rename has succeeded.
  qvt_re_set_mgmt_ifd_name("me", 0);
  return 0;
}

// Whether an embedded USB disk is present: /dev/da0 opened in the given
// thread is a character device. The thread gets the root directory when its
// file table has none; its return value is kept.
int qel_check_eusb_presence(struct thread *td) {
  // Static so that its address stays valid after return, since td_fdroot keeps pointing at it
  // afterwards.
  static char rootvnode_marker;
  // td_retval is saved here and restored below, so the lookup's result does not reach the caller's
  // return values.
  int saved[2] = {td->td_retval[0], td->td_retval[1]};
  if (td->td_fdroot == NULL) {
    td->td_fdroot = &rootvnode_marker;
  }
  // The fake device file system holds only character devices.
  int present = kern_devfs_exists("da0") ? 1 : 0;
  td->td_retval[0] = saved[0];
  td->td_retval[1] = saved[1];
  return present;
}

// ---- sysctls ----

// A read-only text that reads as nothing while empty.
static int sysctl_text_or_nothing(SYSCTL_HANDLER_ARGS) {
  // An empty text with no write returns 0 before the string handler copies anything. The reader
  // then gets no bytes at all rather than an empty string.
  if (static_cast<char *>(arg1)[0] == '\0' && req->newptr == NULL) {
    return 0;
  }
  return sysctl_handle_string(oidp, arg1, arg2, req);
}

// hw.chassis.serialid: written only by the chassis daemon; ENOENT while empty.
static int sysctl_chassis_serialid(SYSCTL_HANDLER_ARGS) {
  if (req->newptr != NULL) {
    struct proc *p = req->td != NULL ? req->td->td_proc : NULL;
    // A write needs a calling process whose command name starts with these five characters; any
    // other writer gets EPERM before anything is copied.
    if (p == NULL || strncmp(p->p_comm, "brakd", 5) != 0) {
      return EPERM;
    }
    return sysctl_handle_string(oidp, arg1, arg2, req);
  }
  // Reading an unset serial gives ENOENT, so readers can tell it apart from a set one.
  if (chassis_serialid[0] == '\0') {
    return ENOENT;
  }
  return sysctl_handle_string(oidp, arg1, arg2, req);
}

static int sysctl_chassis_macaddrs(SYSCTL_HANDLER_ARGS) {
  if (req->newptr == NULL && chassis_macaddrs[0] == 0) {
    return ENOENT;
  }
  return sysctl_handle_opaque(oidp, arg1, arg2, req);
}

static int sysctl_standalonemode(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // The handler works on a copy, so a refused value never reaches standalonemode. A valid write
  // then goes through standalone_mode_changed, exactly as gilva_set_standalone_mode does.
  int mode = standalonemode;
  int error = sysctl_handle_int(oidp, &mode, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  if ((unsigned int)mode > 2) {
    return EINVAL;
  }
  standalone_mode_changed(mode);
  return 0;
}

static struct sysctl_ctx_list re_info_ctx;

static void re_info_sysctl_init(void *arg) {
  (void)arg;
  struct sysctl_ctx_list *ctx = &re_info_ctx;
  sysctl_ctx_init(ctx);
  struct sysctl_oid *re = SYSCTL_ADD_NODE(ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "re",
                                          CTLFLAG_RW, NULL, "Routing engine");
  struct sysctl_oid_list *rel = SYSCTL_CHILDREN(re);
  SYSCTL_ADD_PROC(ctx, rel, OID_AUTO, "serialid", CTLTYPE_STRING | CTLFLAG_RD, re_serialid,
                  sizeof(re_serialid), sysctl_text_or_nothing, "A", "RE serial number");
  SYSCTL_ADD_PROC(ctx, rel, OID_AUTO, "uuid", CTLTYPE_STRING | CTLFLAG_RD, re_uuid, sizeof(re_uuid),
                  sysctl_text_or_nothing, "A", "RE UUID");
  SYSCTL_ADD_INT(ctx, rel, OID_AUTO, "i2c_id", CTLFLAG_RW, &re_i2c_id, 0, "RE board ideeprom");
  SYSCTL_ADD_PROC(ctx, rel, OID_AUTO, "standalonemode", CTLTYPE_INT | CTLFLAG_RW, NULL, 0,
                  sysctl_standalonemode, "I", "GILVA Series Standalone Mode");
  SYSCTL_ADD_INT(ctx, rel, OID_AUTO, "role", CTLFLAG_RW, &re_role, 0, "RE role");

  struct sysctl_oid *ch = SYSCTL_ADD_NODE(ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "chassis",
                                          CTLFLAG_RW, NULL, "Chassis");
  struct sysctl_oid_list *chl = SYSCTL_CHILDREN(ch);
  SYSCTL_ADD_PROC(ctx, chl, OID_AUTO, "serialid",
                  CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_WRITER_CHECKED, chassis_serialid,
                  sizeof(chassis_serialid), sysctl_chassis_serialid, "A", "Chassis serial number");
  SYSCTL_ADD_PROC(ctx, chl, OID_AUTO, "macaddrs", CTLTYPE_OPAQUE | CTLFLAG_RW, chassis_macaddrs,
                  sizeof(chassis_macaddrs), sysctl_chassis_macaddrs, "C", "chassis mac addresses");
  SYSCTL_ADD_INT(ctx, chl, OID_AUTO, "customerid", CTLFLAG_RW, &chassis_customerid, 0,
                 "Chassis customer id");
  SYSCTL_ADD_INT(ctx, chl, OID_AUTO, "oem_model", CTLFLAG_RW, &chassis_oem_model, 0,
                 "Chassis oem model");
  // CTLFLAG_SKIP keeps this entry and ch_model out of sysctl listings, while both stay reachable
  // by name.
  SYSCTL_ADD_INT(ctx, chl, OID_AUTO, "minor_version", CTLFLAG_RW | CTLFLAG_SKIP,
                 &chassis_minor_version, 0, "Chassis minor version");
  SYSCTL_ADD_STRING(ctx, chl, OID_AUTO, "ch_model", CTLFLAG_RW | CTLFLAG_SKIP, chassis_ch_model,
                    sizeof(chassis_ch_model), "Chassis Model");
}
SYSINIT(re_info_sysctl, SI_SUB_KMEM, SI_ORDER_ANY, re_info_sysctl_init, NULL);

} // extern "C"
