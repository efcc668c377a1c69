// The bridge as a client of the device-route module: registration, the
// member-id change and the entry changes that fill the remote member table
// (one port for all 24 positions, or the load-balanced ports in turn).
#include <kern/systm.h>
#include <qkern/kalmet.h>

#include "kelvo.h"
#include "kelvo_fdb.h"

namespace {

// Reads the ids of an entry and checks its member id; false after the
// message when the member is out of range.
struct EntryIds {
  uint32_t local, remote, global, member;
};

// The member id must lie in 0 to members-per-VC minus 1. The caller passes the format because the
// two callers print the member with different conversions.
bool entry_ids(const kalmet_entry_t *e, const char *label, const char *fmt, EntryIds *ids) {
  ids->local = kalmet_entry_local_id(e);
  ids->remote = kalmet_entry_remote_id(e);
  ids->global = kalmet_entry_global_id(e);
  ids->member = kalmet_entry_member_id(e);
  if (ids->member >= (uint32_t)kelvo_platform_member_per_vc_num()) {
    kelvo_error(fmt, label, ids->member, (int)ids->local, (int)ids->remote);
    return false;
  }
  return true;
}

// The slot of a port, or -1 after the message when it is not a slot of a
// member (negative slots included).
int port_slot(kelvo_handle_t *h, const kalmet_vc_port_t &p, const char *label,
              const EntryIds &ids) {
  // The slot comes from the port's device and port numbers, the handle's own slot id and the
  // port's interface index.
  int slot = kelvo_platform_get_vcp_slot_id(p.kvp_dev_num, p.kvp_port_num, h->kh_slot_id,
                                            (int)p.kvp_ifd_idx);
  // The range check lets in 0 up to kh_fpc_per_member itself: with a value of 4, slot 4 passes and
  // slot 5 is rejected.
  if (slot < 0 || slot > (int)h->kh_fpc_per_member) {
    kelvo_error("%s VCP slot id %d INVALID <%d, %d> %d\n", label, slot, (int)ids.local,
                (int)ids.remote, (int)p.kvp_ifd_idx);
    return -1;
  }
  return slot;
}

// Ops 1, 2, 3 of the device-route module as the table update's ops; 0 for
// others after the message.
int table_op(int op) {
  // None of the table constants is 0, so callers take a return of 0 as meaning no update.
  switch (op) {
  case KALMET_OP_ADD:
    return KELVO_KALMET_ADD;
  case KALMET_OP_DELETE:
    return KELVO_KALMET_DELETE;
  case KALMET_OP_CHANGE:
    return KELVO_KALMET_CHANGE;
  default:
    kelvo_error("Unsupported KALMET op %d.", op);
    return 0;
  }
}

// A route counts as a self route when the device-route module marks it so, or when the platform's
// test on the remote id and the handle's member id says so.
bool self_route(kelvo_handle_t *h, const kalmet_entry_t *e, const EntryIds &ids) {
  return kalmet_entry_is_self_route(e) ||
         kelvo_platform_kalmet_is_self_route(ids.remote, (uint32_t)h->kh_member_id);
}

} // namespace

extern "C" {

// The device-route module calls this with the handle registered in kelvo_kalmet_init. The mutex
// covers both the store and the platform's update, so the update sees the new member id.
void kelvo_kalmet_self_member_change(void *arg, int member) {
  auto *h = static_cast<kelvo_handle_t *>(arg);
  kelvo_lock(h);
  kelvo_trace("KALMET - Member Id change old %d, new %d", h->kh_member_id, member);
  h->kh_member_id = member;
  kelvo_platform_self_member_change(h, member);
  kelvo_unlock(h);
}

int kelvo_kalmet_init(kelvo_handle_t *h) {
  int id = -1;
  // The client id is set to -1 before allocation, so it reads -1 whenever allocation fails.
  h->kh_kalmet_cid = -1;
  int err = kalmet_client_id_alloc(&id);
  if (err != 0) {
    kelvo_error("Kalmet_client_id_alloc FAILED[%d]\n", err);
    return -1;
  }
  h->kh_kalmet_cid = id;
  int member = 0;
  err = kalmet_self_member_id(&member);
  // A failed member-id read is only logged, and kh_member_id keeps its earlier value.
  if (err != 0) {
    kelvo_error("kalmet_self_member_id failed with err %d", err);
  } else {
    h->kh_member_id = member;
  }
  // Member-change registration is tried only after entry-change registration succeeds. Either
  // failure returns -1, and the allocated client id stays in kh_kalmet_cid.
  err = kalmet_table_change_register(id, kelvo_platform_kalmet_entry_change, h);
  if (err == 0) {
    err = kalmet_self_member_change_register(id, kelvo_kalmet_self_member_change, h);
  }
  if (err != 0) {
    kelvo_error("kalmet entry info register FAILED[%d]\n", err);
    return -1;
  }
  return 0;
}

// The single-port path reads port 0 of the entry, checks the member, the slot and the self route,
// then sets all 24 remote positions to that one slot and interface. The last argument 0 marks the
// update as not load-balanced.
void kelvo_kalmet_entry_change(int op, void *entry, void *arg) {
  static const char L[] = "kelvo_kalmet_entry_change";
  auto *h = static_cast<kelvo_handle_t *>(arg);
  auto *e = static_cast<const kalmet_entry_t *>(entry);
  if (h == NULL || e == NULL) {
    return;
  }
  EntryIds ids;
  if (!entry_ids(e, L, "%s Member id %u INVALID <%d, %d>\n", &ids)) {
    return;
  }
  kalmet_vc_port_t port;
  int err = kalmet_entry_vc_port(e, 0, 0, &port);
  if (err != 0) {
    kelvo_error("%s kalmet_entry_vc_port <%d, %d> %d FAILED %d\n", L, (int)ids.local,
                (int)ids.remote, 0, err);
    return;
  }
  int slot = port_slot(h, port, L, ids);
  if (slot < 0) {
    return;
  }
  kelvo_trace("KALMET OP:%s for L:%u, R:%u, G:%u, M:%u for M:%u S:%d IFD %#x", kalmet_op2str(op),
              ids.local, ids.remote, ids.global, ids.member, (unsigned)h->kh_member_id, slot,
              port.kvp_ifd_idx);
  // The self-route test comes after the port and slot checks, so a bad port is logged even for a
  // self route.
  if (self_route(h, e, ids)) {
    kelvo_trace("KALMET: Ignoring self route");
    return;
  }
  int top = table_op(op);
  if (top == 0) {
    return;
  }
  int slots[KELVO_REMOTE_POSITIONS];
  uint32_t ifds[KELVO_REMOTE_POSITIONS];
  for (int p = 0; p < KELVO_REMOTE_POSITIONS; p++) {
    slots[p] = slot;
    ifds[p] = port.kvp_ifd_idx;
  }
  kelvo_platform_fdb_kalmet_update(h, ids.remote, slots, ifds, top, 0);
}

// The load-balanced path reads ports 0 to 23 until the accessor fails, keeps the first port for
// each distinct slot and repeats the kept ports across the 24 positions. A failed accessor only
// ends the list, but any port with an invalid slot abandons the whole update.
void kelvo_kalmet_entry_change_load_balance(int op, void *entry, void *arg) {
  static const char L[] = "kelvo_kalmet_entry_change_load_balance";
  static const char G[] = "kelvo_kalmet_get_vcp_list";
  auto *h = static_cast<kelvo_handle_t *>(arg);
  auto *e = static_cast<const kalmet_entry_t *>(entry);
  if (h == NULL || e == NULL) {
    return;
  }
  EntryIds ids;
  if (!entry_ids(e, L, "%s Member id %d INVALID <%d, %d>\n", &ids)) {
    return;
  }
  if (self_route(h, e, ids)) {
    kelvo_trace("KALMET: Ignoring self route");
    return;
  }
  int slots[KELVO_REMOTE_POSITIONS];
  uint32_t ifds[KELVO_REMOTE_POSITIONS];
  int n = 0;
  for (int i = 0; i < KELVO_REMOTE_POSITIONS; i++) {
    kalmet_vc_port_t port;
    int err = kalmet_entry_vc_port(e, 0, i, &port);
    if (err != 0) {
      kelvo_error("%s kalmet_entry_vc_port <%d, %d> %d [%u]FAILED\n", G, (int)ids.local,
                  (int)ids.remote, i, (unsigned)err);
      break;
    }
    int slot = port_slot(h, port, L, ids);
    if (slot < 0) {
      return;
    }
    bool dup = false;
    // Only slots are compared, so a second port on a slot that is already listed is dropped even
    // when its interface differs.
    for (int k = 0; k < n && !dup; k++) {
      dup = slots[k] == slot;
    }
    if (dup) {
      kelvo_error("%s: duplicate slot vcp dev_num:%d port_num:%d ifd_idx:%d ifl_idx:%d\n", G,
                  (int)port.kvp_dev_num, (int)port.kvp_port_num, (int)port.kvp_ifd_idx,
                  (int)port.kvp_ifl_idx);
      continue;
    }
    slots[n] = slot;
    ifds[n] = port.kvp_ifd_idx;
    n++;
  }
  // With no usable port the remote member table is left unchanged.
  if (n == 0) {
    return;
  }
  // Position p repeats entry p mod n: with n = 3 kept ports A, B, C, positions 3, 4, 5 get A, B, C
  // again and position 7 gets B.
  for (int p = n; p < KELVO_REMOTE_POSITIONS; p++) {
    slots[p] = slots[p % n];
    ifds[p] = ifds[p % n];
  }
  // The op is mapped only after the ports are read; an unsupported op is logged by table_op and
  // nothing is updated.
  int top = table_op(op);
  if (top != 0) {
    kelvo_platform_fdb_kalmet_update(h, ids.remote, slots, ifds, top, 1);
  }
}

} // extern "C"
