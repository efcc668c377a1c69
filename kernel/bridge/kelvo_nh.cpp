// The next-hop table: discard (0), flood (1), one indirect next hop per
// remote slot (2-37) and the clients' direct next hops, 64 in all; the
// slot lists behind the indirect next hops and the special next hops.
#include <initializer_list>

#include <kern/systm.h>

#include "kelvo.h"
#include "kelvo_fdb.h"

namespace {

// Only physical interface clients join the flood list and can be returned for an indirect next
// hop.
bool phys_client(const kelvo_client_t *c) {
  return c != NULL && c->kc_info.ci_type == KELVO_CLIENT_IFD &&
         c->kc_info.ci_u.ifd.ifd_subtype == KELVO_IFD_PHYS;
}

// The lowest free index, marked valid with its kind, or -1.
int nh_alloc(kelvo_nh_table_t *nht, uint8_t kind) {
  // nt_in_use counts valid entries, so a full table is refused without a scan; the scan's own
  // failure covers a count that disagrees with the flags.
  if (nht->nt_in_use >= KELVO_NH_MAX) {
    kelvo_error("We are running out of nh space");
    return -1;
  }
  // The lowest free index is taken. On a table with no valid entries, kelvo_nh_init's calls
  // therefore get 0 for discard, 1 for flood and 2 to 37 for slots 0 to 35, matching the header's
  // indexes.
  for (int i = 0; i < KELVO_NH_MAX; i++) {
    kelvo_nh_t *nh = &nht->nt_nh[i];
    if (!nh->nh_valid) {
      memset(nh, 0, sizeof(*nh));
      nh->nh_valid = 1;
      nh->nh_kind = kind;
      nh->nh_idx = (uint8_t)i;
      nht->nt_in_use++;
      return i;
    }
  }
  kelvo_error("We are running out of nh space");
  return -1;
}

} // namespace

extern "C" {

// Checks the platform limits, refuses a second init, then builds the discard, flood and 36 slot
// next hops. Any failure frees the table and leaves kh_nht unset, so the other functions return -1
// or NULL.
int kelvo_nh_init(kelvo_handle_t *h) {
  if (kelvo_platform_bmn_max_num() >= 5 || kelvo_platform_ep_per_member_num() >= 37) {
    kelvo_error("BMN expectation is more in this platform");
    return -1;
  }
  if (h->kh_nht != NULL) {
    kelvo_error("NHT is already initialized. \n");
    return -1;
  }
  auto *nht = static_cast<kelvo_nh_table_t *>(kelvo_malloc(sizeof(kelvo_nh_table_t)));
  if (nht == NULL) {
    kelvo_error("kelvo_malloc failed for bp_nh\n");
    return -1;
  }
  // -1 means no active BMN; kelvo_indir_nh_get_client compares member ids against this value.
  nht->nt_active_bmn = -1;
  int d = nh_alloc(nht, KELVO_NH_DISCARD);
  if (d < 0) {
    kelvo_error("kelvo_dead_nh_init failed.\n");
    kelvo_free(nht);
    return -1;
  }
  // nh_state 1 marks a next hop as usable for discard, indirect and direct hops; the flood next
  // hop instead uses nh_state as its member count.
  nht->nt_nh[d].nh_state = 1;
  nht->nt_discard_nh = d;
  int f = nh_alloc(nht, KELVO_NH_FLOOD);
  if (f < 0) {
    kelvo_error("kelvo_flood_nh_init failed.\n");
    kelvo_free(nht);
    return -1;
  }
  // -1 marks a free flood member position, which kelvo_spl_nh_update and kelvo_nh_client_deinit
  // look for.
  for (int p = 0; p < KELVO_NH_FLOOD_MEMBERS; p++) {
    nht->nt_nh[f].nh_u.nh_members[p] = -1;
  }
  nht->nt_flood_nh = f;
  for (int s = 0; s < KELVO_SLOTS; s++) {
    int i = nh_alloc(nht, KELVO_NH_INDIRECT);
    if (i < 0) {
      kelvo_error("kelvo_indir_nh_init failed\n");
      kelvo_free(nht);
      return -1;
    }
    nht->nt_nh[i].nh_state = 1;
    nht->nt_nh[i].nh_u.nh_slot = s;
    nht->nt_slot_nh[s] = i;
    for (int p = 0; p < KELVO_SLOT_MEMBERS; p++) {
      nht->nt_slots[s].is_members[p].im_cid = -1;
    }
  }
  nht->nt_slots_in_use = 0;
  h->kh_fpc_per_member = (uint16_t)kelvo_platform_fpc_per_member_num();
  // Each member has 24 remote positions: with 4 members per VC the size is 96.
  h->kh_remote_member_size = (uint16_t)(kelvo_platform_member_per_vc_num() * 24);
  h->kh_nht = nht;
  return 0;
}

void kelvo_nh_fini(kelvo_handle_t *h) {
  if (h != NULL) {
    // Clearing the pointer after freeing makes later lookups see no table.
    kelvo_free(h->kh_nht);
    h->kh_nht = NULL;
  }
}

kelvo_nh_t *kelvo_nh_array(kelvo_handle_t *h) {
  return h != NULL && h->kh_nht != NULL ? h->kh_nht->nt_nh : NULL;
}

// An index at or above the maximum is logged. A negative index, a missing array or an invalid
// entry returns NULL without a message.
kelvo_nh_t *kelvo_get_nh(kelvo_nh_t *nhs, int idx) {
  if (idx >= KELVO_NH_MAX) {
    kelvo_error("Wrong index %d asked!!\n", idx);
    return NULL;
  }
  if (nhs == NULL || idx < 0 || !nhs[idx].nh_valid) {
    return NULL;
  }
  return &nhs[idx];
}

int kelvo_find_dir_nh(kelvo_handle_t *h, int cid) {
  KELVO_LOCK_ASSERT(h);
  kelvo_nh_table_t *nht = h->kh_nht;
  if (nht == NULL) {
    return -1;
  }
  // The first valid direct next hop in state 1 bound to cid is returned, and kelvo_set_dir_nh
  // relies on it to avoid making a second one.
  for (int i = 0; i < KELVO_NH_MAX; i++) {
    const kelvo_nh_t *nh = &nht->nt_nh[i];
    if (nh->nh_valid && nh->nh_kind == KELVO_NH_DIRECT && nh->nh_state == 1 &&
        nh->nh_u.nh_cid == cid) {
      return i;
    }
  }
  return -1;
}

int kelvo_set_dir_nh(kelvo_handle_t *h, int cid) {
  KELVO_LOCK_ASSERT(h);
  int i = kelvo_find_dir_nh(h, cid);
  // An existing next hop is reused, so repeated calls for one client take a single entry; -1 comes
  // back when there is no table or it is full.
  if (i >= 0 || h->kh_nht == NULL) {
    return i;
  }
  i = nh_alloc(h->kh_nht, KELVO_NH_DIRECT);
  if (i >= 0) {
    h->kh_nht->nt_nh[i].nh_state = 1;
    h->kh_nht->nt_nh[i].nh_u.nh_cid = cid;
  }
  return i;
}

// A physical client joins the flood list once, at the first free position, and is skipped when the
// list is full. Each flag set in the client's flags then points that special next hop at its
// direct next hop, so a later client with the same flag replaces it. Flood membership stays even
// when the direct next hop cannot be made.
int kelvo_spl_nh_update(kelvo_handle_t *h, kelvo_client_t *c) {
  kelvo_nh_table_t *nht = h->kh_nht;
  if (nht == NULL) {
    return -1;
  }
  int cid = (int)c->kc_id;
  if (phys_client(c)) {
    kelvo_nh_t *f = &nht->nt_nh[nht->nt_flood_nh];
    int free_pos = -1;
    bool present = false;
    for (int p = 0; p < KELVO_NH_FLOOD_MEMBERS; p++) {
      if (f->nh_u.nh_members[p] == cid) {
        present = true;
      } else if (f->nh_u.nh_members[p] == -1 && free_pos < 0) {
        free_pos = p;
      }
    }
    if (!present && free_pos >= 0) {
      f->nh_u.nh_members[free_pos] = (int16_t)cid;
      // The flood next hop's state counts its members; kelvo_nh_client_deinit decrements it.
      f->nh_state++;
    }
  }
  int i = kelvo_set_dir_nh(h, cid);
  if (i < 0) {
    kelvo_error("kelvo_set_dir_nh failed for cid %u\n", (unsigned)cid);
    return -1;
  }
  uint32_t fl = c->kc_info.ci_flags;
  const struct {
    uint32_t flag;
    int32_t *slot;
  } spl[] = {
      {KELVO_CF_RCV_NH1, &nht->nt_rcv_nh[0]}, {KELVO_CF_RCV_NH2, &nht->nt_rcv_nh[1]},
      {KELVO_CF_RCV_NH3, &nht->nt_rcv_nh[2]}, {KELVO_CF_SVLAN_A, &nht->nt_svlan_a},
      {KELVO_CF_SVLAN_B, &nht->nt_svlan_b},   {KELVO_CF_IVLAN_A, &nht->nt_ivlan_a},
      {KELVO_CF_IVLAN_B, &nht->nt_ivlan_b},
  };
  for (const auto &s : spl) {
    if (fl & s.flag) {
      *s.slot = i;
    }
  }
  return 0;
}

// Undoes kelvo_spl_nh_update and the slot-list entries for a client, so that its id and its
// next-hop index can be handed out again.
void kelvo_nh_client_deinit(kelvo_handle_t *h, kelvo_client_t *c) {
  kelvo_nh_table_t *nht = h->kh_nht;
  if (nht == NULL || c == NULL) {
    return;
  }
  int cid = (int)c->kc_id;
  int i = kelvo_find_dir_nh(h, cid);
  // Index 0 is the discard next hop, so a test of greater than 0 excludes both the not-found case
  // and discard.
  if (i > 0) {
    memset(&nht->nt_nh[i], 0, sizeof(nht->nt_nh[i]));
    nht->nt_in_use--;
    // Every special next hop that still names the freed index goes back to
    // 0 (discard): a later client may take the index.
    for (int32_t *s : {&nht->nt_rcv_nh[0], &nht->nt_rcv_nh[1], &nht->nt_rcv_nh[2], &nht->nt_svlan_a,
                       &nht->nt_svlan_b, &nht->nt_ivlan_a, &nht->nt_ivlan_b}) {
      if (*s == i) {
        *s = 0;
      }
    }
    // So do the remote member table's positions (none).
    kelvo_fdb_t *fdb = h->kh_fdb;
    if (fdb != NULL) {
      for (uint32_t p = 0; p < fdb->fd_remote_rows * KELVO_REMOTE_POSITIONS; p++) {
        if (fdb->fd_remote[p] == i) {
          fdb->fd_remote[p] = -1;
        }
      }
    }
  }
  // Flood removal does not depend on a direct next hop having been found; it clears the client's
  // first flood position.
  if (phys_client(c)) {
    kelvo_nh_t *f = &nht->nt_nh[nht->nt_flood_nh];
    for (int p = 0; p < KELVO_NH_FLOOD_MEMBERS; p++) {
      if (f->nh_u.nh_members[p] == cid) {
        f->nh_u.nh_members[p] = -1;
        f->nh_state--;
        break;
      }
    }
  }
  // The client's places in the slot lists: the id may be given to another
  // client next.
  for (int s = 0; s < KELVO_SLOTS; s++) {
    for (int p = 0; p < KELVO_SLOT_MEMBERS; p++) {
      if (nht->nt_slots[s].is_members[p].im_cid == cid) {
        // After the removal the position is free, and a slot whose list became empty also loses
        // its self entries in the FDB.
        kelvo_indir_nh_list_update(nht, s, c, 0, nht->nt_slots[s].is_members[p].im_mac);
        if (nht->nt_slots[s].is_count == 0) {
          kelvo_fdb_slot_entries_remove(h, s);
        }
      }
    }
  }
}

// Gives the client bound to a valid direct next hop in state 1, or NULL when the id is out of
// range or no client is registered there.
kelvo_client_t *kelvo_dir_nh_get_client(kelvo_handle_t *h, int idx) {
  kelvo_nh_t *nh = kelvo_get_nh(kelvo_nh_array(h), idx);
  if (nh == NULL || nh->nh_kind != KELVO_NH_DIRECT || nh->nh_state != 1) {
    return NULL;
  }
  int cid = nh->nh_u.nh_cid;
  return cid >= 0 && cid < KELVO_MAX_CLIENTS ? h->kh_clients[cid] : NULL;
}

kelvo_client_t *kelvo_indir_nh_get_client(kelvo_handle_t *h, int idx, uint8_t *dmac) {
  kelvo_nh_t *nh = kelvo_get_nh(kelvo_nh_array(h), idx);
  if (nh == NULL || nh->nh_kind != KELVO_NH_INDIRECT || nh->nh_state != 1 || h->kh_fdb == NULL) {
    return NULL;
  }
  int slot = nh->nh_u.nh_slot;
  if (slot < 0 || slot >= KELVO_SLOTS) {
    kelvo_error("%s: slot id out of range = %d ", "kelvo_indir_nh_get_client", slot);
    return NULL;
  }
  const kelvo_indir_slot_t *sl = &h->kh_nht->nt_slots[slot];
  const kelvo_indir_member_t *chosen = NULL;
  // A member counts only when its client exists and owns the untagged FDB entry for the member's
  // MAC. The last such member is chosen unless the active BMN is met first, which stops the scan.
  // With usable members at positions 0 and 2 and the active BMN at 0, position 0 is chosen; with
  // no active BMN among them, position 2 is chosen.
  for (int p = 0; p < KELVO_SLOT_MEMBERS; p++) {
    const kelvo_indir_member_t *m = &sl->is_members[p];
    if (m->im_cid < 0 || m->im_cid >= KELVO_MAX_CLIENTS) {
      continue;
    }
    kelvo_client_t *c = h->kh_clients[m->im_cid];
    kelvo_fdb_entry_t *e = kelvo_fdb_find(h->kh_fdb->fd_untagged, m->im_mac);
    if (c == NULL || e == NULL || e->fe_owner != c) {
      continue;
    }
    chosen = m;
    if (m->im_cid == h->kh_nht->nt_active_bmn) {
      break;
    }
  }
  if (chosen == NULL) {
    return NULL;
  }
  // dmac is written before the physical-client test, so it is filled even when NULL is returned.
  memcpy(dmac, chosen->im_mac, KELVO_MAC_LEN);
  kelvo_client_t *c = h->kh_clients[chosen->im_cid];
  return phys_client(c) ? c : NULL;
}

// Adds the client to a slot's list, or updates its MAC, or removes it. The count moving between 0
// and 1 sets or clears the slot's in-use flag and nt_slots_in_use. 0 is returned for each valid
// slot, even when the list is full; -1 only for a slot out of range.
int kelvo_indir_nh_list_update(kelvo_nh_table_t *nht, int slot, kelvo_client_t *c, int add,
                               const uint8_t *mac) {
  if (slot < 0 || slot >= KELVO_SLOTS) {
    kelvo_error("%s: slot id out of range = %d ", "kelvo_indir_nh_list_update", slot);
    return -1;
  }
  kelvo_indir_slot_t *sl = &nht->nt_slots[slot];
  int cid = (int)c->kc_id;
  // The client's own position wherever it stands, else the first free one
  // (stopping at the first free position could enter the client twice and
  // leave its later position unremovable).
  int pos = -1;
  for (int p = 0; p < KELVO_SLOT_MEMBERS; p++) {
    if (sl->is_members[p].im_cid == cid) {
      pos = p;
      break;
    }
    if (sl->is_members[p].im_cid == -1 && pos < 0) {
      pos = p;
    }
  }
  if (pos < 0) {
    return 0; // four other members
  }
  kelvo_indir_member_t *m = &sl->is_members[pos];
  if (add) {
    if (m->im_cid == -1) {
      m->im_cid = (int16_t)cid;
      memcpy(m->im_mac, mac, KELVO_MAC_LEN);
      if (sl->is_count++ == 0) {
        sl->is_in_use = 1;
        nht->nt_slots_in_use++;
      }
    } else if (memcmp(m->im_mac, mac, KELVO_MAC_LEN) != 0) {
      const uint8_t *o = m->im_mac;
      kelvo_trace("KELVO INDIR NH UPDATE : Slot %d : Client ID %d : MAC %x:%x:%x:%x:%x:%x -> "
                  "%x:%x:%x:%x:%x:%x\n",
                  slot, cid, o[0], o[1], o[2], o[3], o[4], o[5], mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
      memcpy(m->im_mac, mac, KELVO_MAC_LEN);
    }
    return 0;
  }
  // When the search stopped at a free position, the client is not listed, and a removal changes
  // nothing.
  if (m->im_cid == cid) {
    m->im_cid = -1;
    memset(m->im_mac, 0, KELVO_MAC_LEN);
    if (--sl->is_count == 0) {
      sl->is_in_use = 0;
      nht->nt_slots_in_use--;
    }
  }
  return 0;
}

// The owner of the untagged entry for the MAC is used, with the client of ifd_idx as the fallback.
// It needs h->kh_fdb to be set, and a client that is not physical gives -1.
int kelvo_nh_indir_update(kelvo_handle_t *h, const uint8_t *mac, int slot, int add,
                          uint32_t ifd_idx) {
  KELVO_LOCK_ASSERT(h);
  kelvo_fdb_entry_t *e = kelvo_fdb_find(h->kh_fdb->fd_untagged, mac);
  kelvo_client_t *c = e != NULL ? e->fe_owner : NULL;
  if (c == NULL) {
    c = kelvo_client_lookup_by_ifd_idx(h, ifd_idx);
  }
  if (!phys_client(c)) {
    return -1;
  }
  return kelvo_indir_nh_list_update(h->kh_nht, slot, c, add, mac);
}

// -1 when there is no handle or no table, the same value as no active BMN.
int kelvo_nh_active_bmn(kelvo_handle_t *h) {
  return h != NULL && h->kh_nht != NULL ? h->kh_nht->nt_active_bmn : -1;
}

void kelvo_nh_set_active_bmn(kelvo_handle_t *h, int cid) {
  if (h != NULL && h->kh_nht != NULL) {
    h->kh_nht->nt_active_bmn = cid;
  }
}

} // extern "C"
