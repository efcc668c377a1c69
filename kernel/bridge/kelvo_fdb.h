/*
 * The bridge's forwarding tables: the FDB (two MAC trees and the remote
 * member table) and the next-hop table with its slot lists and special
 * next hops. Every function here runs under the handle's mutex except
 * where its comment says it takes it.
 */
#ifndef TAVIX_KERNEL_BRIDGE_KELVO_FDB_H
#define TAVIX_KERNEL_BRIDGE_KELVO_FDB_H

#include <kern/kpatricia.h>

#include "kelvo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELVO_FDB_DEBUG_MAX 32
#define KELVO_REMOTE_POSITIONS 24
#define KELVO_SLOTS 36
#define KELVO_SLOT_MEMBERS 4
#define KELVO_NH_DISCARD_IDX 0
#define KELVO_NH_FLOOD_IDX 1
#define KELVO_NH_INDIR_FIRST 2
#define KELVO_FDB_MAC_ADD 1
#define KELVO_FDB_MAC_DELETE 3
#define KELVO_VIFD_ADD 1000
#define KELVO_VIFD_DELETE 1001
#define KELVO_KALMET_ADD 1000
#define KELVO_KALMET_DELETE 1001
#define KELVO_KALMET_CHANGE 1002

typedef struct kelvo_fdb_entry {
  patricia_node_t fe_node;
  uint8_t fe_mac[KELVO_MAC_LEN]; /* the key, right after the node */
  uint16_t fe_vlan;              /* KELVO_VLAN_NONE untagged */
  uint32_t fe_l3_addr;
  uint16_t fe_l2_type;
  uint8_t fe_to_me; /* frames to this MAC are received locally */
  uint32_t fe_nh_idx;
  kelvo_client_t *fe_owner;
  uint32_t fe_hits;
  int64_t fe_sec, fe_usec;
} kelvo_fdb_entry_t;

/* The two MAC trees are made by kelvo_fdb_init and changed only by the
 * functions below: each carries a hash index of its entries that
 * kelvo_fdb_find reads, kept equal to the tree under the handle's mutex. */
typedef struct kelvo_fdb {
  patricia_root_t *fd_untagged;
  patricia_root_t *fd_tagged;
  int32_t *fd_remote; /* fd_remote_rows x 24 next-hop indexes, -1 none */
  uint32_t fd_remote_rows;
  kelvo_fdb_entry_t *fd_debug[KELVO_FDB_DEBUG_MAX];
  uint32_t fd_debug_count;
} kelvo_fdb_t;

typedef struct kelvo_indir_member {
  uint8_t im_mac[KELVO_MAC_LEN];
  int16_t im_cid; /* -1 free */
} kelvo_indir_member_t;

typedef struct kelvo_indir_slot {
  uint16_t is_in_use;
  uint16_t is_count;
  kelvo_indir_member_t is_members[KELVO_SLOT_MEMBERS];
} kelvo_indir_slot_t;

typedef struct kelvo_nh_table {
  kelvo_indir_slot_t nt_slots[KELVO_SLOTS];
  int32_t nt_slot_nh[KELVO_SLOTS];
  uint32_t nt_slots_in_use;
  int32_t nt_rcv_nh[3]; /* receive next hops 1, 2, 3 */
  int32_t nt_flood_nh, nt_discard_nh;
  int32_t nt_svlan_a, nt_svlan_b;
  int32_t nt_ivlan_a, nt_ivlan_b;
  int32_t nt_active_bmn; /* client id, -1 none */
  kelvo_nh_t nt_nh[KELVO_NH_MAX];
  uint32_t nt_in_use;
} kelvo_nh_table_t;

/* The device-route tree (untagged when the device-route VLAN is). */
patricia_root_t *kelvo_fdb_kalmet_tree(kelvo_fdb_t *fdb);
/* The entry of mac in tree (fd_untagged or fd_tagged), or NULL. */
kelvo_fdb_entry_t *kelvo_fdb_find(patricia_root_t *tree, const uint8_t *mac);
/* Compares a tree with its index, walking both: 0 when the index gives
 * every entry of the tree and nothing else, its count matches and it is at
 * most half full; a negative number naming the first difference found. */
int kelvo_fdb_index_check(const patricia_root_t *tree);
int kelvo_fdb_delete(kelvo_fdb_t *fdb, patricia_root_t *tree, const uint8_t *mac,
                     kelvo_client_t *c);
int kelvo_add_mac2me_mac(kelvo_handle_t *h, const uint8_t *mac, kelvo_client_t *c);
int kelvo_delete_mac2me_mac(kelvo_handle_t *h, const uint8_t *mac, kelvo_client_t *c);
int kelvo_virtual_ifd_fdb_entry_update(kelvo_handle_t *h, kelvo_client_t *c, int nh_idx, int op);
int kelvo_fdb_self_entry_update(kelvo_handle_t *h, int slot, uint32_t l3_addr);
/* Removes the self entries of a slot whose list became empty. */
void kelvo_fdb_slot_entries_remove(kelvo_handle_t *h, int slot);
int kelvo_nh_indir_update(kelvo_handle_t *h, const uint8_t *mac, int slot, int add,
                          uint32_t ifd_idx);
int kelvo_indir_nh_list_update(kelvo_nh_table_t *nht, int slot, kelvo_client_t *c, int add,
                               const uint8_t *mac);
/* The client's direct next hop, made when missing: its index or -1. */
int kelvo_set_dir_nh(kelvo_handle_t *h, int cid);
/* The client's valid bound direct next hop, or -1. */
int kelvo_find_dir_nh(kelvo_handle_t *h, int cid);
/* The mac-to-me hook: takes the handle's mutex. */
int kelvo_fdb_mac_op(int op, uint32_t addr, void *unused, kelvo_handle_t *h);
int kelvo_kernel_fdb_mac_op(int op, uint32_t addr, void *unused);
void kelvo_kalmet_entry_change_load_balance(int op, void *entry, void *h);
void kelvo_kalmet_self_member_change(void *h, int member);
/* Adds an entry for mac with these fields to a tree: the entry, or NULL
 * when the key is present or memory is short (nothing is recorded). */
kelvo_fdb_entry_t *kelvo_fdb_entry_add(kelvo_fdb_t *fdb, patricia_root_t *tree, const uint8_t *mac,
                                       uint16_t vlan, int nh_idx, kelvo_client_t *owner, int to_me);
/* Number of entries of a tree. */
uint32_t kelvo_fdb_count(const patricia_root_t *tree);

#ifdef __cplusplus
}
#endif

#endif
