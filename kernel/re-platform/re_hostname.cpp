// Internal host name of this routing engine: the kernel's own host-name
// operation first, then the name formed from the chassis and slot by
// product family ("re0", "fpc2", "member1-re0", "lcc0-re1", ...).
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "re_host.h"
#include "product_ids.h"

extern "C" {

// Each (low, high) pair is an inclusive range, so n counts shorts, not pairs, and must be even.
// For example, 87 matches the pair {87, 87} and 113 matches {112, 117}. The loop returns 1 at the
// first range that holds v and 0 when none does.
static int in_list(int v, const short *list, size_t n) {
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
// RE types, not products, in (low, high) pairs. A match makes the chassis-0 name "fpc" and lets
// slots above 1 through.
static const short fpc_engines[] = {43, 45, 75, 75, 84, 85, 91, 100, 106, 107, 111, 112, 159, 159};
// Products whose chassis-0 name is "fpc" even when the RE type is outside fpc_engines.
static const short fpc_products[] = {80, 83, 134, 135, 162, 164, 176, 176};

int qhost_sys_hostname_form(char *buf, size_t size, int chassis, int slot) {
  if (buf == NULL || size == 0) {
    return EINVAL;
  }
  // The kernel's own operation answers first. Only EINVAL from it falls through to the forms
  // below; success or any other error is returned as it is.
  if (qkern_hostname_op != NULL) {
    int error = qkern_hostname_op(buf, size, chassis, slot);
    if (error != EINVAL) {
      return error;
    }
  }
  int product = qvt_product_type, engine = qvt_re_type;
  int slot_product = in_list(product, slot_products, nitems(slot_products));
  int fpc_engine = in_list(engine, fpc_engines, nitems(fpc_engines));
  // Slots 0 and 1 always pass this test. Slot 2 gives EINVAL on a product outside slot_products
  // whose RE type is also outside fpc_engines.
  if (slot > 1 && !slot_product && !fpc_engine) {
    return EINVAL;
  }
  int n;
  if (chassis == 0) {
    int fpc =
        fpc_engine || in_list(product, fpc_products, nitems(fpc_products)) ||
        (slot_product && product != tavix::pinfo::kModelGilva1040 && !dc_zev_is_modular_platform());
    if (fpc) {
      n = snprintf(buf, size, "%s%d", "fpc", slot);
    } else {
      // kModelGilva1040 keeps only the low bit of the slot, so slot 3 becomes "re1".
      n = snprintf(buf, size, "%s%d", "re",
                   product == tavix::pinfo::kModelGilva1040 ? (slot & 1) : slot);
    }
  } else if (chassis == 16 && product == tavix::pinfo::kModelMelbryScc) {
    n = snprintf(buf, size, "%s-%s%d", "scc", "re", slot);
  } else if (chassis >= 34 && chassis <= 38 && product == tavix::pinfo::kModelQuintorScc) {
    // Chassis 34 to 38 index this table, so chassis 36 with slot 0 forms "sfc2-re0".
    static const char *const sfc[] = {"sfc0", "sfc1", "sfc2", "sfc3", "sfc4"};
    n = snprintf(buf, size, "%s-%s%d", sfc[chassis - 34], "re", slot);
  } else if (chassis == 62) {
    // The guest-domain id must lie in 1..10; id 3 with slot 1 forms "gnf3-re1".
    if (sctl_sd_psd_id < 1 || sctl_sd_psd_id > 10) {
      return EINVAL;
    }
    n = snprintf(buf, size, "%s%d-%s%d", "gnf", sctl_sd_psd_id, "re", slot);
  } else if (qvt_chassis_is_vc) {
    n = snprintf(buf, size, "%s%d-%s%d", "member", qvt_vc_member_id(chassis), "re", slot);
  } else if (product == tavix::pinfo::kModelPelka820 && chassis >= 1 && chassis <= qvt_lcc_slots) {
    // Chassis 1 is lcc0, so chassis 2 with slot 1 forms "lcc1-re1". A chassis above qvt_lcc_slots
    // falls to EINVAL.
    n = snprintf(buf, size, "%s%d-%s%d", "lcc", chassis - 1, "re", slot);
  } else {
    return EINVAL;
  }
  // n counts characters without the terminator, so n equal to size means the text was cut. "fpc12"
  // in a 5-byte buffer gives n 5 and ENOMEM, with the buffer holding "fpc1".
  if (n < 0 || (size_t)n >= size) {
    return ENOMEM;
  }
  return 0;
}

int qvt_sethostname(int chassis, int slot) {
  // The name is formed in a local buffer and copied only on success, so an error or a cut name
  // leaves hostname unchanged.
  char name[sizeof(hostname)];
  int error = qhost_sys_hostname_form(name, sizeof(name), chassis, slot);
  if (error == 0) {
    strlcpy(hostname, name, sizeof(hostname));
  }
  return error;
}

} // extern "C"
