// The FDB: the untagged and tagged MAC trees, the remote member table, the
// client entries, mac-to-me, source learning and the forwarding decision.
//
// Entries belong to the client that made or learnt them. When a client
// leaves, every entry it owns goes with it (its next hop is freed with it,
// and an entry left behind would send frames to whoever takes that next
// hop or that record next).
//
// Each MAC tree carries a hash index of its entries. The tree is the
// record: it gives the key order that purges and counts walk. The index
// answers exact lookups (every frame's destination, every learnt source)
// with one probe run in a flat table instead of a descent of up to 49
// branch nodes, each in another record. Only the functions of this file add
// to or delete from the trees, always through tree_insert and tree_remove,
// which change both under the handle's mutex: at every return the index
// holds exactly the tree's entries (kelvo_fdb_index_check verifies it).
#include <stddef.h>

#include <kern/lock.h>
#include <kern/systm.h>

#include "kelvo.h"
#include "kelvo_fdb.h"

namespace {

const uint8_t kUserVcpMac[KELVO_MAC_LEN] = {0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9};
constexpr unsigned kKeyOffset = offsetof(kelvo_fdb_entry_t, fe_mac) -
                                offsetof(kelvo_fdb_entry_t, fe_node) - sizeof(patricia_node_t);

kelvo_fdb_entry_t *entry_of(patricia_node_t *n) {
  return n == NULL ? NULL
                   : reinterpret_cast<kelvo_fdb_entry_t *>(reinterpret_cast<char *>(n) -
                                                           offsetof(kelvo_fdb_entry_t, fe_node));
}

// ---- the MAC trees and their hash index ----

// One index slot: the MAC as a 48-bit number beside its entry, so a probe
// compares keys without touching the entry. NULL entry: the slot is free.
struct IndexSlot {
  uint64_t key;
  kelvo_fdb_entry_t *entry;
};

// A MAC tree with its index. fd_untagged and fd_tagged point at the root,
// the first member, so the FDB's interface keeps handing out tree roots.
// Open addressing with linear probing and backward-shift deletion (no
// tombstones): no free slot lies between an entry's home slot (its hash)
// and the slot it holds, so a lookup stops at the first free slot. The
// table is allocated with the first entry and freed with the last; it
// holds at most half its slots (a missed lookup then reads 2.5 slots on
// average), grows by doubling before an add and shrinks to a quarter when
// under an eighth full.
struct MacTree {
  patricia_root_t root;
  IndexSlot *slots; // NULL while the tree is empty
  uint32_t mask;    // table size - 1 (a power of two)
  uint32_t count;   // entries in the tree and in the index
  uint64_t seed;    // hash key of this tree
};
static_assert(offsetof(MacTree, root) == 0, "the FDB's tree pointers are the roots");

constexpr uint32_t kIndexMin = 64;       // slots of a new table: 1 KiB
constexpr uint32_t kIndexMax = 1u << 28; // 4 GiB: memory runs short long before

MacTree *tree_of(patricia_root_t *root) {
  return reinterpret_cast<MacTree *>(root);
}
const MacTree *tree_of(const patricia_root_t *root) {
  return reinterpret_cast<const MacTree *>(root);
}

inline uint64_t mac_key(const uint8_t *mac) {
  uint32_t hi;
  uint16_t lo;
  memcpy(&hi, mac, sizeof hi);
  memcpy(&lo, mac + 4, sizeof lo);
  return (uint64_t)hi << 16 | lo;
}

// A keyed mix of the MAC (two multiply-xorshift rounds): learnt source
// MACs come from the wire, and without a key a sender could choose MACs
// that share one probe run.
inline uint32_t mac_hash(const MacTree *t, uint64_t key) {
  uint64_t x = key ^ t->seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return (uint32_t)x;
}

// The shim has no random source: the key mixes the tree's address (laid
// out by the allocator, not the peer) and the clock at creation.
uint64_t tree_seed(const MacTree *t) {
  int64_t sec, usec;
  kelvo_env_ts(&sec, &usec);
  uint64_t x = (uint64_t)(uintptr_t)t ^ ((uint64_t)sec << 20) ^ (uint64_t)usec;
  x *= 0x9e3779b97f4a7c15ull;
  return x ^ (x >> 29);
}

kelvo_fdb_entry_t *index_get(const MacTree *t, const uint8_t *mac) {
  if (t->slots == NULL) {
    return NULL;
  }
  uint64_t key = mac_key(mac);
  for (uint32_t i = mac_hash(t, key) & t->mask;; i = (i + 1) & t->mask) {
    const IndexSlot &s = t->slots[i];
    if (s.entry == NULL) {
      return NULL;
    }
    if (s.key == key) {
      return s.entry;
    }
  }
}

// Places an entry whose key is absent; the table has a free slot.
void index_place(IndexSlot *slots, uint32_t mask, const MacTree *t, uint64_t key,
                 kelvo_fdb_entry_t *e) {
  uint32_t i = mac_hash(t, key) & mask;
  while (slots[i].entry != NULL) {
    i = (i + 1) & mask;
  }
  slots[i].key = key;
  slots[i].entry = e;
}

// Moves the index into a table of size slots (a power of two that holds
// count entries at most half full). False when memory is short: the old
// table stays as it was.
bool index_resize(MacTree *t, uint32_t size) {
  auto *slots = static_cast<IndexSlot *>(kelvo_malloc((size_t)size * sizeof(IndexSlot)));
  if (slots == NULL) {
    return false;
  }
  if (t->slots != NULL) {
    for (uint32_t i = 0; i <= t->mask; i++) {
      if (t->slots[i].entry != NULL) {
        index_place(slots, size - 1, t, t->slots[i].key, t->slots[i].entry);
      }
    }
    kelvo_free(t->slots);
  }
  t->slots = slots;
  t->mask = size - 1;
  return true;
}

// Room for one more entry, made before the tree takes it so that an add
// that cannot be indexed changes nothing.
bool index_reserve(MacTree *t) {
  if (t->slots == NULL) {
    return index_resize(t, kIndexMin);
  }
  uint32_t size = t->mask + 1;
  if ((uint64_t)(t->count + 1) * 2 <= size) {
    return true;
  }
  return size < kIndexMax && index_resize(t, size * 2);
}

// Removes the slot of e (present) and shifts back the entries after it
// that may move nearer their home slots, so every lookup run stays unbroken.
void index_remove(MacTree *t, const kelvo_fdb_entry_t *e) {
  uint64_t key = mac_key(e->fe_mac);
  uint32_t i = mac_hash(t, key) & t->mask;
  while (t->slots[i].entry != e) {
    i = (i + 1) & t->mask;
  }
  for (uint32_t j = (i + 1) & t->mask; t->slots[j].entry != NULL; j = (j + 1) & t->mask) {
    uint32_t home = mac_hash(t, t->slots[j].key) & t->mask;
    // j's entry may fill the hole at i unless its home lies cyclically in
    // (i, j]: moving it before its home would hide it from lookups.
    if (((j - home) & t->mask) >= ((j - i) & t->mask)) {
      t->slots[i] = t->slots[j];
      i = j;
    }
  }
  t->slots[i].entry = NULL;
  t->slots[i].key = 0;
}

// Adds e to the tree and its index: 1, or 0 when the key is present or
// memory for the index is short (nothing changed).
int tree_insert(patricia_root_t *root, kelvo_fdb_entry_t *e) {
  MacTree *t = tree_of(root);
  if (!index_reserve(t)) {
    return 0;
  }
  if (!kpatricia_add(root, &e->fe_node)) {
    if (t->count == 0) {
      kelvo_free(t->slots);
      t->slots = NULL;
      t->mask = 0;
    }
    return 0;
  }
  index_place(t->slots, t->mask, t, mac_key(e->fe_mac), e);
  t->count++;
  return 1;
}

// Unlinks e from the tree and its index: 1, or 0 when it is not in the tree.
int tree_remove(patricia_root_t *root, kelvo_fdb_entry_t *e) {
  if (!kpatricia_delete(root, &e->fe_node)) {
    return 0;
  }
  MacTree *t = tree_of(root);
  index_remove(t, e);
  if (--t->count == 0) {
    kelvo_free(t->slots);
    t->slots = NULL;
    t->mask = 0;
  } else if (t->mask + 1 > kIndexMin && (uint64_t)t->count * 8 < t->mask + 1) {
    // A failed shrink keeps the larger table, which is still correct.
    (void)index_resize(t, (t->mask + 1) / 4 < kIndexMin ? kIndexMin : (t->mask + 1) / 4);
  }
  return 1;
}

patricia_root_t *tree_new() {
  auto *t = static_cast<MacTree *>(kelvo_malloc(sizeof(MacTree)));
  if (t == NULL) {
    return NULL;
  }
  patricia_root_init(&t->root, 0, KELVO_MAC_LEN, kKeyOffset);
  t->seed = tree_seed(t);
  return &t->root;
}

// Frees an empty tree (its index went with its last entry).
void tree_free(patricia_root_t *root) {
  if (root != NULL) {
    kelvo_free(tree_of(root)->slots);
    kelvo_free(tree_of(root));
  }
}

bool ifd_sub(const kelvo_client_t *c, uint32_t subtype) {
  return c != NULL && c->kc_info.ci_type == KELVO_CLIENT_IFD &&
         c->kc_info.ci_u.ifd.ifd_subtype == subtype;
}

int name_len(const kelvo_client_t *c) {
  return (int)strnlen(c->kc_info.ci_name, KELVO_NAME_LEN);
}

void debug_add(kelvo_fdb_t *fdb, kelvo_fdb_entry_t *e) {
  for (uint32_t i = 0; i < fdb->fd_debug_count; i++) {
    if (fdb->fd_debug[i] == e) {
      kelvo_trace("FDB debug information already exists");
      return;
    }
  }
  if (fdb->fd_debug_count >= KELVO_FDB_DEBUG_MAX) {
    kelvo_trace("Could not store FDB debug data");
    return;
  }
  fdb->fd_debug[fdb->fd_debug_count++] = e;
}

void debug_remove(kelvo_fdb_t *fdb, kelvo_fdb_entry_t *e) {
  for (uint32_t i = 0; i < fdb->fd_debug_count; i++) {
    if (fdb->fd_debug[i] == e) {
      fdb->fd_debug[i] = fdb->fd_debug[--fdb->fd_debug_count];
      fdb->fd_debug[fdb->fd_debug_count] = NULL;
      return;
    }
  }
}

// Unlinks and frees every entry of a tree that the predicate selects.
template <typename Pred> void tree_purge_if(kelvo_fdb_t *fdb, patricia_root_t *tree, Pred pred) {
  patricia_node_t *n = kpatricia_next(tree, NULL);
  while (n != NULL) {
    patricia_node_t *next = kpatricia_next(tree, n);
    kelvo_fdb_entry_t *e = entry_of(n);
    if (pred(e)) {
      tree_remove(tree, e);
      debug_remove(fdb, e);
      kelvo_free(e);
    }
    n = next;
  }
}

// Every entry owned by c, or all when all is set.
void tree_purge(kelvo_fdb_t *fdb, patricia_root_t *tree, const kelvo_client_t *c, bool all) {
  tree_purge_if(fdb, tree,
                [c, all](const kelvo_fdb_entry_t *e) { return all || e->fe_owner == c; });
}

void stamp(kelvo_fdb_entry_t *e) {
  kelvo_env_ts(&e->fe_sec, &e->fe_usec);
}

// The MACs the neighbour update ignores: 02:00:{00,01,10,11}:xx:nonzero:xx
// and 02:00:00:00:00:30/31.
bool nbr_ignored_mac(const uint8_t *m) {
  if (m[0] != 0x02 || m[1] != 0x00) {
    return false;
  }
  if ((m[2] == 0 || m[2] == 1 || m[2] == 16 || m[2] == 17) && m[4] != 0) {
    return true;
  }
  return m[2] == 0 && m[3] == 0 && m[4] == 0 && (m[5] == 0x30 || m[5] == 0x31);
}

} // namespace

extern "C" {

// ---- trees ----

patricia_root_t *kelvo_fdb_kalmet_tree(kelvo_fdb_t *fdb) {
  return kelvo_platform_kalmet_vlan() == KELVO_VLAN_NONE ? fdb->fd_untagged : fdb->fd_tagged;
}

kelvo_fdb_entry_t *kelvo_fdb_find(patricia_root_t *tree, const uint8_t *mac) {
  return index_get(tree_of(tree), mac);
}

int kelvo_fdb_index_check(const patricia_root_t *tree) {
  const MacTree *t = tree_of(tree);
  uint32_t walked = 0;
  for (patricia_node_t *n = kpatricia_next(tree, NULL); n != NULL; n = kpatricia_next(tree, n)) {
    kelvo_fdb_entry_t *e = entry_of(n);
    if (index_get(t, e->fe_mac) != e) {
      return -1; // a tree entry the index does not give
    }
    walked++;
  }
  if (walked != t->count) {
    return -2;
  }
  if (t->slots == NULL) {
    return walked == 0 && t->mask == 0 ? 0 : -3;
  }
  uint32_t used = 0, size = t->mask + 1;
  for (uint32_t i = 0; i < size; i++) {
    const IndexSlot &s = t->slots[i];
    if (s.entry == NULL) {
      continue;
    }
    used++;
    if (s.key != mac_key(s.entry->fe_mac) ||
        entry_of(kpatricia_get(tree, KELVO_MAC_LEN, s.entry->fe_mac)) != s.entry) {
      return -4; // an index slot the tree does not hold
    }
  }
  if (used != walked || (uint64_t)used * 2 > size || (size & t->mask) != 0 || size < kIndexMin) {
    return -5;
  }
  return 0;
}

uint32_t kelvo_fdb_count(const patricia_root_t *tree) {
  uint32_t n = 0;
  for (patricia_node_t *p = kpatricia_next(tree, NULL); p != NULL; p = kpatricia_next(tree, p)) {
    n++;
  }
  return n;
}

kelvo_fdb_entry_t *kelvo_fdb_entry_add(kelvo_fdb_t *fdb, patricia_root_t *tree, const uint8_t *mac,
                                       uint16_t vlan, int nh_idx, kelvo_client_t *owner,
                                       int to_me) {
  (void)fdb;
  auto *e = static_cast<kelvo_fdb_entry_t *>(kelvo_malloc(sizeof(kelvo_fdb_entry_t)));
  if (e == NULL) {
    return NULL;
  }
  kpatricia_node_init(&e->fe_node, KELVO_MAC_LEN);
  memcpy(e->fe_mac, mac, KELVO_MAC_LEN);
  e->fe_vlan = vlan;
  e->fe_nh_idx = (uint32_t)nh_idx;
  e->fe_owner = owner;
  e->fe_to_me = (uint8_t)(to_me != 0);
  stamp(e);
  if (!tree_insert(tree, e)) {
    kelvo_free(e);
    return NULL;
  }
  return e;
}

int kelvo_fdb_init(kelvo_handle_t *h) {
  static const char L[] = "FDB Init";
  if (h == NULL) {
    kelvo_error("%s: NULL\n", L);
    return -1;
  }
  if (h->kh_fdb != NULL) {
    kelvo_error("%s: Already INITED\n", L);
    return -1;
  }
  auto *fdb = static_cast<kelvo_fdb_t *>(kelvo_malloc(sizeof(kelvo_fdb_t)));
  if (fdb == NULL) {
    kelvo_error("%s: Alloc FAILED\n", L);
    return -1;
  }
  const char *fail = NULL;
  fdb->fd_untagged = tree_new();
  if (fdb->fd_untagged == NULL) {
    fail = "%s: Untagged Root Alloc FAILED\n";
  } else if ((fdb->fd_tagged = tree_new()) == NULL) {
    fail = "%s: Tagged Root Alloc FAILED\n";
  } else {
    uint32_t rows = (uint32_t)kelvo_platform_member_per_vc_num();
    fdb->fd_remote = static_cast<int32_t *>(
        kelvo_malloc((size_t)rows * KELVO_REMOTE_POSITIONS * sizeof(int32_t)));
    if (fdb->fd_remote == NULL) {
      fail = "%s: Remote Member Table Alloc FAILED\n";
    } else {
      fdb->fd_remote_rows = rows;
      for (uint32_t i = 0; i < rows * KELVO_REMOTE_POSITIONS; i++) {
        fdb->fd_remote[i] = -1;
      }
    }
  }
  if (fail != NULL) {
    kelvo_error(fail, L);
    tree_free(fdb->fd_untagged);
    tree_free(fdb->fd_tagged);
    kelvo_free(fdb);
    return -1;
  }
  h->kh_fdb = fdb;
  return 0;
}

void kelvo_fdb_fini(kelvo_handle_t *h) {
  if (h == NULL || h->kh_fdb == NULL) {
    return;
  }
  kelvo_fdb_t *fdb = h->kh_fdb;
  tree_purge(fdb, fdb->fd_untagged, NULL, true);
  tree_purge(fdb, fdb->fd_tagged, NULL, true);
  tree_free(fdb->fd_untagged);
  tree_free(fdb->fd_tagged);
  kelvo_free(fdb->fd_remote);
  kelvo_free(fdb);
  h->kh_fdb = NULL;
}

// ---- client entries ----

int kelvo_virtual_ifd_fdb_entry_update(kelvo_handle_t *h, kelvo_client_t *c, int nh_idx, int op) {
  KELVO_LOCK_ASSERT(h);
  kelvo_fdb_t *fdb = h->kh_fdb;
  patricia_root_t *tree = kelvo_fdb_kalmet_tree(fdb);
  const char *tname = tree == fdb->fd_untagged ? "UNTAGGED" : "TAGGED";
  const uint8_t *m = c->kc_info.ci_u.ifd.ifd_mac;
  if (op == KELVO_VIFD_ADD) {
    auto *e = static_cast<kelvo_fdb_entry_t *>(kelvo_malloc(sizeof(kelvo_fdb_entry_t)));
    if (e == NULL) {
      kelvo_error("KELVO FDB VIRTUAL IFD UPDATE MALLOC FAILED\n");
      return -1;
    }
    kpatricia_node_init(&e->fe_node, KELVO_MAC_LEN);
    memcpy(e->fe_mac, m, KELVO_MAC_LEN);
    e->fe_vlan = (uint16_t)kelvo_platform_kalmet_vlan();
    e->fe_to_me = 1;
    e->fe_nh_idx = (uint32_t)nh_idx;
    e->fe_owner = c;
    stamp(e);
    if (!tree_insert(tree, e)) {
      kelvo_error("KELVO FDB %s VIRTUAL IFD UPDATE FAILED - %x:%x:%x:%x:%x:%x NH IDX %d\n", tname,
                  m[0], m[1], m[2], m[3], m[4], m[5], nh_idx);
      kelvo_free(e);
      return -1;
    }
    return 0;
  }
  if (op == KELVO_VIFD_DELETE) {
    return kelvo_fdb_delete(fdb, tree, m, c);
  }
  kelvo_error("FDB update for VIFD, change op not supported.");
  return -1;
}

int kelvo_registration_fdb_update(kelvo_handle_t *h, kelvo_client_t *c, int op) {
  (void)op;
  kelvo_fdb_t *fdb = h->kh_fdb;
  if (fdb == NULL || h->kh_nht == NULL) {
    kelvo_error("FDB or NH is not yet inited\n");
    return -1;
  }
  const kelvo_client_info_t *ci = &c->kc_info;
  if (ci->ci_type == KELVO_CLIENT_IFD && (ci->ci_flags & KELVO_CF_NO_OWN_FDB)) {
    return 0;
  }
  auto *e = static_cast<kelvo_fdb_entry_t *>(kelvo_malloc(sizeof(kelvo_fdb_entry_t)));
  if (e == NULL) {
    kelvo_error("kelvo_malloc failed for bfdb_p\n");
    return -1;
  }
  kpatricia_node_init(&e->fe_node, KELVO_MAC_LEN);
  e->fe_vlan = KELVO_VLAN_NONE;
  if (ci->ci_type == KELVO_CLIENT_PROTO) {
    e->fe_l2_type = ci->ci_u.proto.proto_l2_type;
    e->fe_l3_addr = ci->ci_u.proto.proto_l3_addr;
    memcpy(e->fe_mac, kUserVcpMac, KELVO_MAC_LEN);
  } else if (ci->ci_type == KELVO_CLIENT_IFD) {
    e->fe_to_me = !(ci->ci_flags & KELVO_CF_OWN_MAC_FWD);
    memcpy(e->fe_mac, ci->ci_u.ifd.ifd_mac, KELVO_MAC_LEN);
  } else {
    kelvo_error("Key formation failed due to wrong type.");
    kelvo_free(e);
    return -1;
  }
  e->fe_owner = c;
  int nh = kelvo_set_dir_nh(h, (int)c->kc_id);
  if (nh < 0) {
    kelvo_error("kelvo_malloc failed for bfdb_p\n");
    kelvo_free(e);
    return -1;
  }
  e->fe_nh_idx = (uint32_t)nh;
  stamp(e);
  if (!tree_insert(fdb->fd_untagged, e)) {
    const uint8_t *m = e->fe_mac;
    kelvo_error("KELVO FDB UNTAGGED : ");
    kelvo_error("VLAN TAG %u, L2 PROTO %u, L3 ADDR 0x%x", e->fe_vlan, e->fe_l2_type, e->fe_l3_addr);
    kelvo_error("MAC %02x:%02x:%02x:%02x:%02x:%02x CID %d", m[0], m[1], m[2], m[3], m[4], m[5],
                (int)c->kc_id);
    kelvo_error(" EEXISTS\n");
    kelvo_free(e);
    return -1;
  }
  debug_add(fdb, e);
  if (ifd_sub(c, KELVO_IFD_VIRTUAL_BME)) {
    // Where the device-route VLAN is untagged this entry has the same key
    // as the one just added: the refusal is recorded and the registration
    // stands.
    kelvo_virtual_ifd_fdb_entry_update(h, c, nh, KELVO_VIFD_ADD);
  }
  return 0;
}

int kelvo_fdb_delete(kelvo_fdb_t *fdb, patricia_root_t *tree, const uint8_t *mac,
                     kelvo_client_t *c) {
  kelvo_fdb_entry_t *e = kelvo_fdb_find(tree, mac);
  if (e == NULL || !tree_remove(tree, e)) {
    kelvo_error("KELVO FDB %s DELETE FAILED %x:%x:%x:%x:%x:%x\n",
                tree == fdb->fd_untagged ? "UNTAGGED" : "TAGGED", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
    return -1;
  }
  // An entry of another client is unreachable once unlinked: it is freed
  // too rather than lost.
  (void)c;
  debug_remove(fdb, e);
  kelvo_free(e);
  return 0;
}

void kelvo_fdb_client_deinit(kelvo_handle_t *h, kelvo_client_t *c) {
  kelvo_fdb_t *fdb = h->kh_fdb;
  if (fdb == NULL || c == NULL) {
    return;
  }
  const kelvo_client_info_t *ci = &c->kc_info;
  if (ci->ci_type == KELVO_CLIENT_PROTO) {
    kelvo_fdb_delete(fdb, fdb->fd_untagged, ci->ci_u.proto.proto_mac, c);
    if (ci->ci_u.proto.proto_id == KELVO_PROTO_ID_VCP) {
      kelvo_fdb_delete(fdb, fdb->fd_untagged, kUserVcpMac, c);
    }
  } else if (ci->ci_type == KELVO_CLIENT_IFD && !(ci->ci_flags & KELVO_CF_NO_OWN_FDB)) {
    kelvo_fdb_delete(fdb, fdb->fd_untagged, ci->ci_u.ifd.ifd_mac, c);
    if (ifd_sub(c, KELVO_IFD_VIRTUAL_BME)) {
      kelvo_fdb_delete(fdb, kelvo_fdb_kalmet_tree(fdb), ci->ci_u.ifd.ifd_mac, c);
    }
  }
  // Learnt, mac-to-me and device-route entries of the client.
  tree_purge(fdb, fdb->fd_untagged, c, false);
  tree_purge(fdb, fdb->fd_tagged, c, false);
}

// ---- mac-to-me ----

int kelvo_add_mac2me_mac(kelvo_handle_t *h, const uint8_t *mac, kelvo_client_t *c) {
  KELVO_LOCK_ASSERT(h);
  int nh = kelvo_find_dir_nh(h, (int)c->kc_id);
  kelvo_fdb_entry_t *e =
      kelvo_fdb_entry_add(h->kh_fdb, kelvo_fdb_kalmet_tree(h->kh_fdb), mac, 0, nh, c, 1);
  if (e == NULL) {
    kelvo_error("Patricia add failed for additional MAC : %x:%x:%x:%x:%x", mac[0], mac[1], mac[2],
                mac[3], mac[4]);
    return -1;
  }
  kelvo_trace("MAC - %x:%x:%x:%x:%x:%x added to FDB for client %.*s\n", mac[0], mac[1], mac[2],
              mac[3], mac[4], mac[5], name_len(c), c->kc_info.ci_name);
  return 0;
}

int kelvo_delete_mac2me_mac(kelvo_handle_t *h, const uint8_t *mac, kelvo_client_t *c) {
  KELVO_LOCK_ASSERT(h);
  if (kelvo_fdb_delete(h->kh_fdb, kelvo_fdb_kalmet_tree(h->kh_fdb), mac, c) != 0) {
    return -1;
  }
  kelvo_trace("MAC - %x:%x:%x:%x:%x:%x deleted from for client %.*s\n", mac[0], mac[1], mac[2],
              mac[3], mac[4], mac[5], name_len(c), c->kc_info.ci_name);
  return 0;
}

int kelvo_fdb_mac_op(int op, uint32_t addr, void *unused, kelvo_handle_t *h) {
  (void)unused;
  if ((addr & 0x3f000000u) == 0 || h == NULL) {
    return 0;
  }
  uint8_t mac[KELVO_MAC_LEN] = {0x02, 0x44, 0, 0, 0, 0};
  kelvo_platform_ip_addr2mac_addr(addr, mac);
  kelvo_lock(h);
  int r = 0;
  kelvo_client_t *vb = kelvo_get_virtual_bme_client(h);
  if (vb == NULL) {
    kelvo_error("Client not found for bme0\n");
    r = -1;
  } else if (h->kh_fdb == NULL || memcmp(mac, virtual_bme_mac_addr, KELVO_MAC_LEN) == 0) {
    r = 0;
  } else if (op == KELVO_FDB_MAC_ADD) {
    r = kelvo_add_mac2me_mac(h, mac, vb);
  } else if (op == KELVO_FDB_MAC_DELETE) {
    r = kelvo_delete_mac2me_mac(h, mac, vb);
  }
  kelvo_unlock(h);
  return r;
}

int kelvo_kernel_fdb_mac_op(int op, uint32_t addr, void *unused) {
  return kelvo_fdb_mac_op(op, addr, unused, kernel_kelvo_h);
}

// ---- neighbours and self entries ----

int kelvo_fdb_self_entry_update(kelvo_handle_t *h, int slot, uint32_t l3_addr) {
  KELVO_LOCK_ASSERT(h);
  uint8_t mac[KELVO_MAC_LEN];
  kelvo_platform_fill_slot_mac(mac, l3_addr);
  patricia_root_t *tree = kelvo_fdb_kalmet_tree(h->kh_fdb);
  if (kelvo_fdb_find(tree, mac) != NULL) {
    return 0;
  }
  if (slot < 0 || slot >= KELVO_SLOTS ||
      kelvo_fdb_entry_add(h->kh_fdb, tree, mac, (uint16_t)kelvo_platform_kalmet_vlan(),
                          h->kh_nht->nt_slot_nh[slot], NULL, 0) == NULL) {
    kelvo_error("KELVO FDB SELF ENTRY UPDATE FAILED - SLOT %d L3 ADDR 0x%x\n", slot, l3_addr);
    return -1;
  }
  return 0;
}

// A slot's self entries point at its indirect next hop and have no owner;
// once the slot has no member they lead nowhere and are dropped (so the
// FDB empties when every client is gone).
void kelvo_fdb_slot_entries_remove(kelvo_handle_t *h, int slot) {
  KELVO_LOCK_ASSERT(h);
  if (h->kh_fdb == NULL || h->kh_nht == NULL || slot < 0 || slot >= KELVO_SLOTS) {
    return;
  }
  uint32_t nh = (uint32_t)h->kh_nht->nt_slot_nh[slot];
  tree_purge_if(h->kh_fdb, kelvo_fdb_kalmet_tree(h->kh_fdb), [nh](const kelvo_fdb_entry_t *e) {
    return e->fe_owner == NULL && e->fe_nh_idx == nh;
  });
}

int kelvo_l3_nbr_table_update(kelvo_handle_t *h, const uint8_t *mac, uint32_t l3_addr, int add,
                              uint32_t ifd_idx) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return -1;
  }
  if (mac == NULL) {
    kelvo_error("NULL mac passed.\n");
    return -1;
  }
  if (h->kh_fdb == NULL || h->kh_nht == NULL) {
    kelvo_error("FDB or NH is not yet inited\n");
    return -1;
  }
  if (nbr_ignored_mac(mac)) {
    return 0;
  }
  if (kelvo_platform_is_global_mac(mac)) {
    int member = kelvo_platform_get_membid(mac);
    if (member < 0) {
      kelvo_error("kelvo_platform_get_membid %x:%x:%x:%x:%x:%x FAILED %d\n", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5], member);
      return -1;
    }
    if (member != h->kh_member_id) {
      return 0;
    }
  }
  int slot = kelvo_platform_get_slotid_from_l3addr((int32_t)l3_addr);
  if (slot < 0) {
    kelvo_error("l3addr->slot_id FAILED for l3addr %#x\n", l3_addr);
    return -1;
  }
  if (h->kh_slot_id == -1) {
    h->kh_slot_id = kelvo_platform_get_my_slot_id();
  }
  if (slot == h->kh_slot_id) {
    return 0;
  }
  if (kelvo_nh_indir_update(h, mac, slot, add, ifd_idx) != 0) {
    kelvo_error("kelvo_nh_indir_update Failed\n");
    return -1;
  }
  if (h->kh_nht->nt_active_bmn == -1) {
    kelvo_platform_check_active_bmn(h);
  }
  if (!add && h->kh_nht->nt_slots[slot].is_count == 0) {
    kelvo_fdb_slot_entries_remove(h, slot);
    return 0;
  }
  return kelvo_fdb_self_entry_update(h, slot, l3_addr);
}

// ---- remote member table ----

int kelvo_fdb_kalmet_update(kelvo_handle_t *h, uint32_t remote_id, const int *slots,
                            const uint32_t *ifd_idx, int op, int per_pos) {
  static const char L[] = "kelvo_fdb_kalmet_update";
  (void)per_pos;
  if (h == NULL || h->kh_fdb == NULL || h->kh_nht == NULL) {
    kelvo_error("FDB or NH is not yet inited\n");
    return -1;
  }
  if (op != KELVO_KALMET_ADD && op != KELVO_KALMET_DELETE && op != KELVO_KALMET_CHANGE) {
    return -1;
  }
  kelvo_fdb_t *fdb = h->kh_fdb;
  // Rows are checked against the table as allocated.
  if (remote_id >= fdb->fd_remote_rows) {
    kelvo_error("%s Member id %u INVALID <%d, %d>\n", L, remote_id, (int)remote_id,
                (int)fdb->fd_remote_rows);
    return -1;
  }
  int32_t *row = &fdb->fd_remote[remote_id * KELVO_REMOTE_POSITIONS];
  int own = h->kh_slot_id;
  for (int p = 0; p < KELVO_REMOTE_POSITIONS; p++) {
    if (op == KELVO_KALMET_DELETE) {
      if (row[p] == -1) {
        kelvo_trace("KALMET FDB del when add was not done");
      }
      row[p] = -1;
      continue;
    }
    if (op == KELVO_KALMET_ADD && row[p] != -1) {
      kelvo_trace("for KALMET FDB add, delete was not done");
    }
    int s = slots[p];
    if ((own > 1 && s > 1) || s == own) {
      kelvo_client_t *c = kelvo_platform_get_self_vcp_client(h, ifd_idx[p]);
      if (c == NULL) {
        kelvo_error("%s kelvo_platform_get_self_vcp_client %d failed\n", L, (int)ifd_idx[p]);
        return -1;
      }
      int nh = kelvo_find_dir_nh(h, (int)c->kc_id);
      if (nh < 0) {
        kelvo_error("%s DIR NH for client %.*s missing", L, name_len(c), c->kc_info.ci_name);
        return -1;
      }
      row[p] = nh;
    } else if (s < 0 || s >= KELVO_SLOTS) {
      kelvo_error("%s: slot id out of range = %d ", L, s);
      return -1;
    } else {
      row[p] = h->kh_nht->nt_slot_nh[s];
    }
  }
  return 0;
}

// ---- forwarding decision and learning ----

static void learn(kelvo_handle_t *h, kelvo_client_t *in, const kelvo_pkt_ctx_t *ctx) {
  KELVO_LOCK_ASSERT(h);
  kelvo_fdb_t *fdb = h->kh_fdb;
  kelvo_nh_table_t *nht = h->kh_nht;
  const uint8_t *s = ctx->pc_smac;
  patricia_root_t *tree = ctx->pc_vlan == KELVO_VLAN_NONE ? fdb->fd_untagged : fdb->fd_tagged;
  int cid = (int)in->kc_id;
  kelvo_fdb_entry_t *e = kelvo_fdb_find(tree, s);
  if (e != NULL) {
    if (e->fe_owner == in) {
      stamp(e);
      return;
    }
    int reason = cid == nht->nt_active_bmn ? 1 : (s[5] == 4 || s[5] == 5) ? 3 : 0;
    int nh = kelvo_find_dir_nh(h, cid);
    if (reason == 0 || nh < 0) {
      return;
    }
    int old = e->fe_owner != NULL ? (int)e->fe_owner->kc_id : -1;
    int active = nht->nt_active_bmn;
    if (old == -1 || cid == -1) {
      kelvo_error("%s: Failed to update MAC src %02x:%02x:%02x:%02x:%02x:%02x from client %d to "
                  "%d active=%d replace=%d\n",
                  "kelvo_src_mac_fdb_update", s[0], s[1], s[2], s[3], s[4], s[5], old, cid, active,
                  reason);
      return;
    }
    for (int slot = 0; slot < KELVO_SLOTS; slot++) {
      kelvo_indir_slot_t *sl = &nht->nt_slots[slot];
      for (int p = 0; p < KELVO_SLOT_MEMBERS; p++) {
        kelvo_indir_member_t *m = &sl->is_members[p];
        if (m->im_cid == old && memcmp(m->im_mac, s, KELVO_MAC_LEN) == 0) {
          kelvo_trace("%s: Updating client for indr slot %d mac %02x:%02x:%02x:%02x:%02x:%02x "
                      "client %d to %d",
                      "kelvo_indr_nh_replace_client", slot, s[0], s[1], s[2], s[3], s[4], s[5], old,
                      cid);
          m->im_cid = (int16_t)cid;
        }
      }
    }
    int64_t old_sec = e->fe_sec;
    e->fe_owner = in;
    e->fe_nh_idx = (uint32_t)nh;
    stamp(e);
    kelvo_trace("%s: Updated MAC src %02x:%02x:%02x:%02x:%02x:%02x client %d active=%d Reason "
                "%d.. Secs=%d old Secs=%d\n",
                "kelvo_src_mac_fdb_update", s[0], s[1], s[2], s[3], s[4], s[5], cid, active, reason,
                (int)e->fe_sec, (int)old_sec);
    debug_add(fdb, e);
    return;
  }
  int nh = kelvo_find_dir_nh(h, cid);
  if (nh < 0) {
    kelvo_error("Dir nexthop not available.");
    return;
  }
  e = kelvo_fdb_entry_add(fdb, tree, s, ctx->pc_vlan, nh, in, 0);
  if (e == NULL) {
    // The key was looked up absent under the mutex: memory ran short.
    kelvo_error("kelvo_malloc failed for bfdb_p\n");
    return;
  }
  int slot = kelvo_platform_get_slot_id_local_mac(s);
  if (slot < 0) {
    kelvo_error("mac->slot_id FAILED for mac %02x:%02x:%02x:%02x:%02x:%02x\n", s[0], s[1], s[2],
                s[3], s[4], s[5]);
  } else if (!nbr_ignored_mac(s)) {
    kelvo_indir_nh_list_update(nht, slot, in, 1, s);
  }
  debug_add(fdb, e);
}

int kelvo_fdb_lookup(kelvo_handle_t *h, kelvo_client_t *in, uint8_t *to_me, kelvo_pkt_ctx_t *ctx) {
  KELVO_RLOCK_ASSERT(h);
  kelvo_fdb_t *fdb = h != NULL ? h->kh_fdb : NULL;
  kelvo_nh_table_t *nht = h != NULL ? h->kh_nht : NULL;
  if (fdb == NULL || nht == NULL) {
    kelvo_error("FDB or NH is not yet inited\n");
    return -1;
  }
  uint32_t flags = in->kc_info.ci_flags;
  if (ctx->pc_svlan) {
    if (flags & KELVO_CF_SVLAN_B) {
      return nht->nt_svlan_b;
    }
    if (flags & KELVO_CF_SVLAN_A) {
      return nht->nt_svlan_a;
    }
    kelvo_error("Dropping mvlan packet : INVALID Input client %d\n", (int)in->kc_id);
    return -1;
  }
  if (ctx->pc_vlan == KELVO_VLAN_INTERNAL_A || ctx->pc_vlan == KELVO_VLAN_INTERNAL_B) {
    return (flags & KELVO_CF_IVLAN_B) ? nht->nt_ivlan_a : nht->nt_ivlan_b;
  }
  if (ctx->pc_bcast && in->kc_info.ci_type == KELVO_CLIENT_IFD) {
    if ((ifd_sub(in, KELVO_IFD_PHYS) || ifd_sub(in, KELVO_IFD_VCP)) &&
        kelvo_platform_valid_src_mac_learning(ctx->pc_smac)) {
      if (!mtx_owned(&h->kh_lock->kl_mtx)) {
        return KELVO_FDB_LEARN; // learning changes the trees: the caller retries
      }
      learn(h, in, ctx);
      *to_me = 1;
      return -1;
    }
    if (ifd_sub(in, KELVO_IFD_VIRTUAL_BME) && h->kh_vbcast_discard) {
      return nht->nt_discard_nh;
    }
  }
  const uint8_t *d = ctx->pc_dmac;
  if (kelvo_platform_is_global_vlan(ctx->pc_vlan)) {
    int member = kelvo_platform_get_membid(d);
    // A negative member id (from a MAC byte below the platform's base)
    // names no member: the frame goes to the MAC lookup.
    if (member >= 0) {
      if (member >= kelvo_platform_member_per_vc_num() || (uint32_t)member >= fdb->fd_remote_rows) {
        kelvo_error("kelvo_platform_get_membid returned INVALID member id %u\n", (unsigned)member);
        return -1;
      }
      ctx->pc_global_mac = 1;
      int slot = kelvo_platform_get_slot_id_global_mac(d, h->kh_slot_id);
      if (member != h->kh_member_id) {
        if (slot < 0) {
          return -1;
        }
        return fdb->fd_remote[member * KELVO_REMOTE_POSITIONS + slot % KELVO_REMOTE_POSITIONS];
      }
      if (slot != h->kh_slot_id && slot != h->kh_alt_slot_id) {
        if (slot < 0 || slot >= h->kh_fpc_per_member || slot >= KELVO_SLOTS) {
          return -1;
        }
        return nht->nt_slot_nh[slot];
      }
    }
  }
  patricia_root_t *tree = ctx->pc_vlan == KELVO_VLAN_NONE ? fdb->fd_untagged : fdb->fd_tagged;
  kelvo_fdb_entry_t *e = kelvo_fdb_find(tree, d);
  if (e == NULL) {
    return -1;
  }
  __atomic_fetch_add(&e->fe_hits, 1, __ATOMIC_RELAXED); // readers count side by side
  if (e->fe_to_me) {
    *to_me = 1;
    return -1;
  }
  return (int)e->fe_nh_idx;
}

int kelvo_rcv_nh_proc(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx) {
  if (h == NULL || h->kh_nht == NULL) {
    return -1;
  }
  if (ctx->pc_ttp) {
    if (ctx->pc_ttp_dir == 2) {
      return h->kh_nht->nt_rcv_nh[1];
    }
    if (ctx->pc_ttp_dir == 3) {
      return h->kh_nht->nt_rcv_nh[2];
    }
    return -1;
  }
  return h->kh_nht->nt_rcv_nh[0];
}

} // extern "C"
