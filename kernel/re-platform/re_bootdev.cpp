// Boot devices of the routing engine: the board's boot-device table, the
// device it booted from (currbootdev), the boot mask and the next boot
// device, and the handlers of machdep.bootdevs, machdep.nextbootdev and
// machdep.bootsuccess. Every name lookup walks the table to its NULL row.
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "re_host.h"

extern "C" {

// Table of boot devices, ended by a row whose bd_name is NULL. A NULL pointer counts as an empty
// table in every lookup below.
const struct qhost_bootdev *qhost_bootdevs;
char currbootdev[64];
// Row of qhost_bootdevs picked by qhost_determine_currbootdev, or -1 when none was picked. Readers
// check it against the live row count before using it.
static int currbootdev_idx = -1;
// Status bits from the board's boot-mask check. qhost_is_in_bootmask ORs them in only when a
// device lies outside the mask, and nothing here clears them.
int re_bdevstatus;
// Last value the board hook returned for machdep.bootsuccess, or the written value when there is
// no hook.
static int re_bootsuccess;
static int re_marked_booted; // set by a write of machdep.bootsuccess
// Partition suffix added after the disk name when qhost_set_rootdev_to_bootdev builds the root
// path.
static char rootdev_part[8] = "s1a";

// Counts the rows before the NULL-name terminator, so a NULL table gives 0.
static int bootdev_count(const struct qhost_bootdev *t) {
  int n = 0;
  while (t != NULL && t[n].bd_name != NULL) {
    n++;
  }
  return n;
}

static void trim_trailing_blanks(char *s) {
  size_t n = strlen(s);
  // Only trailing spaces, tabs and newlines are removed. Leading blanks stay, so " disk" never
  // matches a table name.
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n')) {
    s[--n] = '\0';
  }
}

void qvt_set_bootdevs(uint8_t mask) {
  // A zero mask on an engine type of 227 or less is replaced by the board's default mask. On other
  // types zero stays zero, the warning below is logged and nothing is written.
  if (mask == 0 && qvt_re_type <= 227 && this_re != NULL) {
    mask = this_re->default_bootdev_mask;
  }
  if (mask == 0) {
    log(LOG_WARNING, "%s: bootdevs mask is 0, CMOS boot device mask not updated",
        "qvt_set_bootdevs");
    return;
  }
  // The board hook is optional. Without it a nonzero mask is accepted and dropped.
  if (this_re != NULL && this_re->set_bootdevs != NULL) {
    this_re->set_bootdevs(mask);
  }
}

int sysctl_machdep_bootdevs(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char buf[128];
  buf[0] = '\0';
  // unsupported_get_bootdevs is treated the same as a missing hook.
  int supported = this_re != NULL && this_re->get_bootdevs != NULL &&
                  this_re->get_bootdevs != unsupported_get_bootdevs;
  if (supported) {
    uint8_t mask = this_re->get_bootdevs();
    // Read side: the names of every row whose bd_mask shares a bit with the board's mask,
    // comma-joined in table order. strlcat cuts the list at 127 characters.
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
  // On a write the caller's text replaces buf here, so the parse below sees only the new string.
  int error = sysctl_handle_string(oidp, buf, sizeof(buf), req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  uint8_t mask = 0;
  char *save = NULL;
  // Each comma-separated name ORs in the mask of every row with exactly that name, and unknown
  // names add nothing. Example: "a,b" with rows a=0x1 and b=0x4 gives 0x5; a string of only
  // unknown names gives 0.
  for (char *name = strtok_r(buf, ",", &save); name != NULL; name = strtok_r(NULL, ",", &save)) {
    trim_trailing_blanks(name);
    for (int i = 0; qhost_bootdevs != NULL && qhost_bootdevs[i].bd_name != NULL; i++) {
      if (strcmp(qhost_bootdevs[i].bd_name, name) == 0) {
        mask |= (uint8_t)qhost_bootdevs[i].bd_mask;
      }
    }
  }
  // Returns 0 even when the mask came out 0 and qvt_set_bootdevs only logged a warning.
  qvt_set_bootdevs(mask);
  return 0;
}

// Sets the next boot device by name: "disk" means "disk1" on a board with
// more than one disk; an unknown name falls back to "compact-flash", then 2.
static void nextboot_by_name(const char *name) {
  char want[64];
  strlcpy(want, name, sizeof(want));
  trim_trailing_blanks(want);
  if (this_re != NULL && this_re->num_disks > 1 && strcmp(want, "disk") == 0) {
    strlcpy(want, "disk1", sizeof(want));
  }
  // code comes from the first row with the wanted name, cf from the first row named
  // "compact-flash"; -1 means no such row.
  int code = -1, cf = -1;
  for (int i = 0; qhost_bootdevs != NULL && qhost_bootdevs[i].bd_name != NULL; i++) {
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

int sysctl_machdep_nextbootdev(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  char buf[64];
  buf[0] = '\0';
  // 255 means no readable code, either from a missing hook or from the hook itself.
  uint8_t code = (this_re != NULL && this_re->get_nextboot != NULL) ? this_re->get_nextboot() : 255;
  // With no readable code a read returns nothing, while a write still proceeds.
  if (code == 255 && req->newptr == NULL) {
    return 0;
  }
  if (code != 255) {
    // A code with no table row reads as "unknown". Writing that back sets the compact-flash
    // fallback in nextboot_by_name.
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
  // The index is checked again because qhost_determine_currbootdev may have swapped qhost_bootdevs
  // for the alternate table.
  if (currbootdev_idx < 0 || currbootdev_idx >= bootdev_count(qhost_bootdevs)) {
    return;
  }
  nextboot_by_name(qhost_bootdevs[currbootdev_idx].bd_name);
}

int sysctl_machdep_bootsuccess(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int v = re_bootsuccess;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == NULL) {
    return error;
  }
  // Any successful write marks the engine as booted, whatever the value.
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
  // Bytes 4 and 5 form a big-endian value: 0x05 and 0x02 give 0x0502.
  return (cookie[4] << 8) | cookie[5];
}

void qhost_determine_currbootdev(void) {
  if (this_re == NULL || this_re->determine_currbootdev == NULL) {
    return;
  }
  uint8_t usable = 0;
  // The board returns the boot code and fills usable with a device mask. A code of 255 leaves
  // currbootdev and its index unchanged.
  uint8_t code = this_re->determine_currbootdev(&usable);
  if (code == 255) {
    return;
  }
  // The alternate table replaces the default only for model 0x0502, and a cookie failure (-1)
  // keeps the default. The swap comes before the lookup so the stored index refers to the table in
  // use.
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
  // Example: rows 0..2 with masks 0x1, 0x2, 0x4, a code found in row 2 and usable 0x2. This pass
  // picks row 1. With usable 0x4 neither pass matches, so row 2 itself is used. When the code is
  // in no row, this pass covers every row.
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
  // When no row has the code and no row is usable, chosen equals n. currbootdev then reads e.g.
  // "invalid-dev-9" for code 9, and the index becomes -1.
  currbootdev_idx = chosen < n ? chosen : -1;
  if (chosen < n) {
    strlcpy(currbootdev, qhost_bootdevs[chosen].bd_name, sizeof(currbootdev));
  } else {
    snprintf(currbootdev, sizeof(currbootdev), "invalid-dev-%d", code);
  }
}

// Indexed by a row's bd_disk. Entry 0 is NULL, so 0 means no disk.
static const char *const disk_names[] = {NULL, "ad0", "ad1", "ad2", "ad3", "da0", "da1"};

int qhost_set_rootdev_to_bootdev(char *buf, size_t size) {
  if (this_re == NULL || !(this_re->flags & RE_FLAG_BOOTDEV_ALIAS) || currbootdev_idx < 0 ||
      currbootdev_idx >= bootdev_count(qhost_bootdevs)) {
    return 0;
  }
  // A bd_disk outside 1..6 returns 0 and leaves buf untouched.
  uint32_t di = qhost_bootdevs[currbootdev_idx].bd_disk;
  if (di == 0 || di >= nitems(disk_names)) {
    return 0;
  }
  const char *disk = disk_names[di];
  // Example: bd_disk 1 gives "ufs:/dev/ad0s1a".
  snprintf(buf, size, "ufs:/dev/%s%s", disk, rootdev_part);
  if (bootverbose) {
    printf("Trying to create bootdev, rootpartition %s\n", buf);
  }
  // For each slice 1..4 and partition a..h that exists, e.g. "ad0s2e", an alias "bo0s2e" is made.
  // The call returns 1 once buf is set, even if no alias was made.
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
  // With no board, or no boot-mask support, every device counts as in the mask.
  if (this_re == NULL || this_re->get_bootdevs == unsupported_get_bootdevs) {
    return 1;
  }
  if (this_re->is_in_bootmask == NULL) {
    panic("%s: platform_is_in_bootmask is no defined", __func__);
  }
  // A zero mask, a missing getter or a failing board check (nonzero return) also answers 1.
  uint8_t bm = this_re->get_bootdevs != NULL ? this_re->get_bootdevs() : 0;
  if (bm == 0) {
    return 1;
  }
  uint8_t devs = 0;
  uint32_t status = 0;
  if (this_re->is_in_bootmask(mask, &devs, &status) != 0) {
    return 1;
  }
  // The result is the overlap of the board's mask with the devices the check reported. Only when
  // that overlap is empty is the check's status kept in re_bdevstatus.
  int result = bm & devs;
  if (result == 0) {
    re_bdevstatus |= (int)status;
  }
  return result;
}

void qhost_remove_from_bootmask(uint8_t mask) {
  (void)mask;
}

} // extern "C"
