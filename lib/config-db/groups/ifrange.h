// Interface ranges inside the configuration library: the list record that
// holds a range's expanded member names, the iterator over one position of a
// member pattern, the deletion-record entry as this code reads it, and the
// calls the range code of the groups layer makes into itself and that its
// tests drive. Everything here is single-threaded, like the rest of the
// library.
#ifndef TAVIX_LIB_CONFIG_DB_GROUPS_IFRANGE_H
#define TAVIX_LIB_CONFIG_DB_GROUPS_IFRANGE_H

#include <stddef.h>
#include <stdint.h>

#include "ddl_store.h"
#include "name_tree.h"
#include "upcalls.h"

extern "C" {

// Names of member interfaces: "%s-%d/%d/%d" in at most 59 characters.
#define IFRANGE_NAME_SIZE 60
// Bracket texts of one position: at most 99 characters.
#define IFRANGE_LEVEL_TEXT 100

// Expanded members of one range (calloc'ed; freed with
// interface_ranges_list_free, which frees the chain too).
typedef struct interface_ranges_list {
  char irl_name[128];                     // the range, always terminated
  struct interface_ranges_list *irl_next; // next record of a chain
  name_tree_t irl_members;                // data 1: only changed statements made it
  name_tree_t irl_deleted;                // data 1: only deleted statements made it
} interface_ranges_list_t;

// The values of one position (FPC, PIC or port) of a member pattern.
typedef struct ifrange_level {
  char il_text[IFRANGE_LEVEL_TEXT]; // bracket contents, or the whole pattern
  char *il_list;                    // comma list: the text still to read; NULL otherwise
  uint32_t il_first;                // first value (wildcard: 0)
  uint32_t il_last;                 // last of a range, or a wildcard's exclusive limit
  int32_t il_kind;                  // 0 single, -3 wildcard, -4 bracket
  uint32_t il_value;                // the single value
  uint32_t il_started;              // 0 until a value was handed out
  char il_error[100];               // why the initialisation failed
  // Exclusive bound on bracket values (the limit a wildcard has at this
  // position): a range stops below it and list values at or above it are
  // passed over. UINT32_MAX: none.
  uint32_t il_limit;
} ifrange_level_t;

// A deletion-record entry in the database file, as far as range code reads
// and writes it (the object store owns the format).
typedef struct ifrange_ddop {
  dbm_patnode_t ide_node;     //  0 member of the parent entry's child tree
  dbm_patroot_t ide_children; // 12 child entries keyed by text
  db_offset_t ide_parent;     // 20 parent entry, -1 none
  uint32_t ide_text_len;      // 24 text length with its NUL
  uint32_t ide_key_len;       // 28 key bytes after the text
  db_offset_t ide_key;        // 32 based pointer to the key bytes, -1 none
  db_offset_t ide_next;       // 36
  uint32_t ide_flags;         // 40 bit 0 deleted itself, 0x40 an element below
  char ide_text[];            // 44 text, then key bytes
} ifrange_ddop_t;
static_assert(sizeof(ifrange_ddop_t) == 44);
static_assert(offsetof(ifrange_ddop_t, ide_children) == 12);
static_assert(offsetof(ifrange_ddop_t, ide_parent) == 20);
static_assert(offsetof(ifrange_ddop_t, ide_text_len) == 24);
static_assert(offsetof(ifrange_ddop_t, ide_key_len) == 28);
static_assert(offsetof(ifrange_ddop_t, ide_key) == 32);
static_assert(offsetof(ifrange_ddop_t, ide_flags) == 40);

// A stored path record of the interface-range path tree (header byte 1232).
typedef struct ifrange_path_record {
  dbm_patnode_t irp_node; //  0
  uint32_t irp_oid;       // 12 key: the object's do_oid
  char irp_text[];        // 16 path text with its NUL
} ifrange_path_record_t;
static_assert(sizeof(ifrange_path_record_t) == 16);
static_assert(offsetof(ifrange_path_record_t, irp_oid) == 12);

// ---- Expansion -------------------------------------------------------------

int db_generate_member_interfaces(const char *pattern, interface_ranges_list_t *list,
                                  uintptr_t data, int current);
int db_generate_member_range_interfaces(const char *start, const char *end,
                                        interface_ranges_list_t *list, uintptr_t data, int current);
int db_expand_member_interfaces(void *db, void *range, interface_ranges_list_t *list,
                                int report_empty);
interface_ranges_list_t *ifrange_populate_members_info(void *db, interface_ranges_list_t *list,
                                                       void *range, ifrange_ddop_t *deleted);
void interface_ranges_list_free(interface_ranges_list_t *list);

int ifrange_add_member_name(interface_ranges_list_t *list, const char *prefix, int fpc, int pic,
                            int port, uintptr_t data, int current);
int ifrange_level_init(ifrange_level_t *level, const char *text, uint32_t value, int kind);
int ifrange_level_next(ifrange_level_t *level, uint32_t *value);
int ifrange_member_matches(const char *name, const char *pattern);
int ifrange_in_member_range(const char *name, const char *start, const char *end);
int ifrange_bracket_match(const char *text, uint32_t n);

// ---- Membership and where ranges may stand -----------------------------------
// (is_interface_ifrange_member, is_ifrange_allowed_interface_container: the
// store calls them, upcalls.h.)

int dnp_container_supports_ifranges(ddl_node_t *node);
int db_ifrange_has_common_config(void *range, int all);
int is_default_ifl_unit_needed(ddl_node_t *node);

// ---- Path records --------------------------------------------------------------
// (db_intf_range_path, db_intf_range_path_init_tree: upcalls.h.)

int db_intf_range_path_add(void *db, void *object, const char *text);
int ddl_ifrange_get_name(void *db, void *object, char *buf, int size);

// ---- Change marks and deletion records ------------------------------------------------
// (ddl_ifranges_set_changed_by_object, ifrange_replicate_ddop_on_members:
// upcalls.h.)

// Marks below a range: its members, siblings and the interfaces of groups
// (chain: the changed object's ancestors from below the root, NULL-ended).
void ifrange_range_set_changed(void *db, void *range, void **chain);
// 1 when the chain is a change to a membership statement (itf marked when it
// covers the interface), else 0.
int ifrange_membership_change(void *itf, void **chain);
void ifrange_mark_changed_up(void *obj);
int db_ifranges_generate_ifddop_tree(void *db, interface_ranges_list_t *list, ddl_node_t *node,
                                     ddop_entry_t *parent, ddop_entry_t *range_entry, int deleted);
int db_copy_ddop_intf_range(void *db, ddop_entry_t *src, ddop_entry_t *parent, dbm_patroot_t *tree,
                            void *obj, const char *name);
// Merges src's child records into dst's; skip passes over "member" and
// "member-range" records.
void ddop_copy(void *db, ddop_entry_t *src, ddop_entry_t *dst, int skip);

// ---- Shared steps of the range code ----------------------------------------------

// The identifier text of an element (empty when it cannot be rendered in
// fewer than limit bytes); buf holds at least limit bytes.
void ifrange_element_name(void *element, char *buf, int limit);
// The value of an attribute object as text in buf (size bytes, terminated).
void ifrange_attribute_text(void *attribute, char *buf, int size);
// The child node of a node's (object-reference resolved) children by name.
ddl_node_t *ifrange_child_node(ddl_node_t *node, const char *name);
// The child object named name of obj (flags as dom_get_child), or NULL.
void *ifrange_child(void *obj, const char *name, int flags);
// The object's flags as of the traverse version.
uint64_t ifrange_flags(const void *obj);
}

namespace tavix::varnel::groups {

// Buffers the range code renders identifiers into: an interface name compared
// with a range, a "member-range" start (its name must be shorter than 61) and
// its "to" value.
inline constexpr int kNameLimit = 128;
inline constexpr int kStartSize = 61;
inline constexpr int kEndSize = 60;

} // namespace tavix::varnel::groups

#endif
