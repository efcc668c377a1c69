// Schema-node helpers: resolving based pointers, walking node arrays, sparse
// fields, name and toggle matching, hidden levels, namespaces and the
// command-forwarding map. Pure functions over the mapped schema; the only
// state is the process-wide schema globals and the name-resolution flag.
#include <string.h>

#include "ddl_schema.h"
#include "node_inline.h"
#include "upcalls.h"

extern "C" {
void *db_schema_memory;
dbs_header_t *db_schema;
ddl_node_t *ddc_root;
ddl_offset_t *ddc_node;
// When nonzero, every based pointer resolves as this base plus the stored offset. When zero, sptr
// derives the base from the storage engine's page word for the field's own address.
uintptr_t schema_base_address;
// 256 entries, which is the size ddl_sequence_number_match compares.
uint32_t sequence_number[256];
}

// The structs are laid directly over the mapped schema bytes, so these sizes and offsets must
// match the file's layout; the 80-byte node size is also the stride node arrays are walked with.
static_assert(sizeof(ddl_node_t) == 80);
static_assert(offsetof(ddl_node_t, dn_aid) == 4);
static_assert(offsetof(ddl_node_t, dn_model) == 5);
static_assert(offsetof(ddl_node_t, dn_nidents) == 6);
static_assert(offsetof(ddl_node_t, dn_name) == 8);
static_assert(offsetof(ddl_node_t, dn_children) == 12);
static_assert(offsetof(ddl_node_t, dn_flags) == 16);
static_assert(offsetof(ddl_node_t, dn_type) == 32);
static_assert(offsetof(ddl_node_t, dn_nchildren) == 34);
static_assert(offsetof(ddl_node_t, dn_ref) == 36);
static_assert(offsetof(ddl_node_t, dn_default) == 40);
static_assert(offsetof(ddl_node_t, dn_value) == 44);
static_assert(offsetof(ddl_node_t, dn_help) == 48);
static_assert(offsetof(ddl_node_t, dn_action_mask) == 52);
static_assert(offsetof(ddl_node_t, dn_actions) == 56);
static_assert(offsetof(ddl_node_t, dn_choice) == 60);
static_assert(offsetof(ddl_node_t, dn_value_size) == 62);
static_assert(offsetof(ddl_node_t, dn_struct_size) == 64);
static_assert(offsetof(ddl_node_t, dn_struct_offset) == 66);
static_assert(offsetof(ddl_node_t, dn_sparse_map) == 68);
static_assert(offsetof(ddl_node_t, dn_sparse) == 76);
static_assert(sizeof(dbs_header_t) == DBS_HEADER_SIZE);
static_assert(offsetof(dbs_header_t, dh_roots) == 4);
static_assert(offsetof(dbs_header_t, dh_slot_cursor) == 16);
static_assert(offsetof(dbs_header_t, dh_constraints) == 28);
static_assert(offsetof(dbs_header_t, dh_packages) == 1732);
static_assert(offsetof(dbs_header_t, dh_ndaemons) == 2756);
static_assert(offsetof(dbs_header_t, dh_daemons) == 2760);
static_assert(offsetof(dbs_header_t, dh_nodes) == 3788);
static_assert(sizeof(dsf_entry_t) == 12);
static_assert(offsetof(dsf_entry_t, dsf_value) == 4);
static_assert(offsetof(dsf_entry_t, dsf_value2) == 8);
static_assert(sizeof(ddl_action_entry_t) == 20);
static_assert(offsetof(ddl_action_entry_t, da_library) == 8);
static_assert(offsetof(ddl_action_entry_t, da_function) == 12);
static_assert(offsetof(ddl_action_entry_t, da_index) == 16);
static_assert(sizeof(ddl_range_t) == 24);

// The bytes of the process schema's file (node_inline.h).
uintptr_t tavix::varnel::schema_internal::map_begin, tavix::varnel::schema_internal::map_end;
uint32_t tavix::varnel::schema_internal::node_count = UINT32_MAX;

// The exported helpers are thin wrappers over the inline forms, and the
// helpers below call each other through them.
using namespace tavix::varnel::schema_internal;

// Out-of-line form of map_has: with no schema file mapped (map_end 0), any range counts as inside.
bool tavix::varnel::schema_internal::in_map(uintptr_t a, uint64_t len) {
  return map_has(a, len);
}

extern "C" void *ddl_sptr(const ddl_offset_t *field) {
  return sptr(field);
}

extern "C" ddl_node_t *ddl_node_by_id(uint32_t id) {
  return node_by_id(id);
}

extern "C" const char *ddl_node_name(const ddl_node_t *node) {
  return node_name(node);
}

extern "C" ddl_node_t *ddl_node_ref(const ddl_node_t *node) {
  return node_ref(node);
}

// Only a TYPE_OBJREF node is followed, and only one step, so a reference to another reference
// returns that second reference.
extern "C" ddl_node_t *ddl_node_deref(ddl_node_t *node) {
  return node_deref(node);
}

// The node's own flags are checked first, then those of the node its dn_ref names, one level deep.
extern "C" int ddl_node_flag(const ddl_node_t *node, uint64_t flags) {
  return node_flag(node, flags) ? 1 : 0;
}

extern "C" ddl_node_t *ddl_node_children(ddl_node_t *node) {
  return node_children(node);
}

// The end mark of a node array; an array that runs to the end of the
// process schema's file without one ends there.
static inline bool node_end(const ddl_node_t *n) {
  // A node with dn_name 0 ends the array. A node that would cross the end of the mapped file also
  // ends it, so a damaged array cannot lead the walk out of the file.
  return !map_has(reinterpret_cast<uintptr_t>(n), sizeof *n) || n->dn_name == 0;
}

// Only ids 0 to 47 exist, one bit each in dn_sparse_map; for id 10 the bit is byte 1, bit 2. A
// clear bit skips the search. Otherwise entries are read in order until the id matches, an entry
// marked dsf_last is passed, or the mapping ends.
extern "C" dsf_entry_t *dsf_find_field(const ddl_node_t *node, int id) {
  if (!node || id < 0 || id >= 48)
    return nullptr;
  if (!(node->dn_sparse_map[id / 8] & (1u << (id % 8))))
    return nullptr;
  auto *e = static_cast<dsf_entry_t *>(sptr(&node->dn_sparse));
  if (!e)
    return nullptr;
  for (; map_has(reinterpret_cast<uintptr_t>(e), sizeof *e); e++) {
    if (e->dsf_id == id)
      return e;
    if (e->dsf_last)
      return nullptr;
  }
  return nullptr;
}

extern "C" const char *dsf_text(const ddl_node_t *node, int id) {
  dsf_entry_t *e = dsf_find_field(node, id);
  // The field's value is itself an offset, resolved relative to the entry's own dsf_value field.
  return e ? static_cast<const char *>(sptr(&e->dsf_value)) : nullptr;
}

extern "C" uint64_t dsf_ext_flags(const ddl_node_t *node) {
  dsf_entry_t *e = dsf_find_field(node, DSF_EXT_FLAGS);
  // dsf_value2 supplies the high word and dsf_value the low word: value2 1 with value 4 gives
  // 0x100000004.
  return e ? (uint64_t(e->dsf_value2) << 32) | e->dsf_value : 0;
}

// out is zeroed first, so a node without a stored range yields all zeros. The node's range actions
// can still adjust out even when nothing was stored. The return value reports only whether a
// stored range was found.
extern "C" int ddl_node_range(ddl_node_t *node, ddl_range_t *out) {
  memset(out, 0, sizeof *out);
  dsf_entry_t *e = dsf_find_field(node, DSF_RANGE);
  const ddl_range_t *r = e ? static_cast<const ddl_range_t *>(sptr(&e->dsf_value)) : nullptr;
  if (r && !map_has(reinterpret_cast<uintptr_t>(r), sizeof *r))
    r = nullptr;
  if (r)
    memcpy(out, r, sizeof *out);
  if (node && (node->dn_action_mask & ACT_RANGE))
    ddl_action_range_trim(node, out);
  return r != nullptr;
}

// Several DSF_EAID entries may exist. The low 16 bits of an entry's value are its key and bits 16
// to 23 the answer, so 0x00050012 matches key 0x12 and writes 5.
extern "C" int dsf_find_eaid(const ddl_node_t *node, uint16_t key, uint8_t *out) {
  if (!node || !out || !(node->dn_sparse_map[DSF_EAID / 8] & (1u << (DSF_EAID % 8))))
    return 0;
  auto *e = static_cast<dsf_entry_t *>(sptr(&node->dn_sparse));
  if (!e)
    return 0;
  for (; map_has(reinterpret_cast<uintptr_t>(e), sizeof *e); e++) {
    if (e->dsf_id == DSF_EAID && (e->dsf_value & 0xffff) == key) {
      *out = uint8_t(e->dsf_value >> 16);
      return 1;
    }
    if (e->dsf_last)
      return 0;
  }
  return 0;
}

// Only each child's own flags are tested, not those of a node it refers to, unlike ddl_node_flag.
extern "C" ddl_node_t *dnp_child_flags(ddl_node_t *node, uint64_t mask) {
  for (ddl_node_t *c = node_children(node); c && !node_end(c); c++)
    if (c->dn_flags & mask)
      return c;
  return nullptr;
}

// The scan starts at the given node and runs to its array's end mark, so entries before it are
// never seen. Aliases and XML names are not compared here.
extern "C" ddl_node_t *dnp_find_sibling(ddl_node_t *node, const char *name) {
  if (!name)
    return nullptr;
  for (ddl_node_t *c = node; c && !node_end(c); c++)
    if (strcmp(node_name(c), name) == 0)
      return c;
  return nullptr;
}

extern "C" ddl_node_t *dnp_find_root(const char *name) {
  return dnp_find_sibling(ddc_root, name);
}
extern "C" ddl_node_t *dnp_find_root_config(void) {
  return dnp_find_root("veltrin-config");
}
extern "C" ddl_node_t *dnp_find_root_config_command(void) {
  return dnp_find_root("veltrin-config-command");
}
extern "C" ddl_node_t *dnp_find_root_command(void) {
  return dnp_find_root("veltrin-command");
}

// aid is an index into the dereferenced node's children, bounded by dn_nchildren instead of the
// end mark; the chosen child must still lie inside the mapped file.
extern "C" ddl_node_t *dnp_find_by_aid(ddl_node_t *node, unsigned aid) {
  node = node_deref(node);
  if (!node || aid >= node->dn_nchildren)
    return nullptr;
  ddl_node_t *c = node_children(node);
  if (!c || !map_has(reinterpret_cast<uintptr_t>(c + aid), sizeof *c))
    return nullptr;
  return c + aid;
}

// Exact match against the name, then the alias, then the XML name.
extern "C" int dnp_streq(const ddl_node_t *node, const char *text) {
  if (!node || !text)
    return 0;
  if (strcmp(node_name(node), text) == 0)
    return 1;
  const char *a = dsf_text(node, DSF_ALIAS);
  if (a && strcmp(a, text) == 0)
    return 1;
  const char *x = dsf_text(node, DSF_XML_NAME);
  return x && strcmp(x, text) == 0;
}

// Prefix match: true when text starts any of the three names, so "int" matches "interfaces"; empty
// text never matches.
extern "C" int dnp_strlcmp(const ddl_node_t *node, const char *text) {
  if (!node || !text || !*text)
    return 0;
  size_t n = strlen(text);
  const char *cands[3] = {node_name(node), dsf_text(node, DSF_ALIAS), dsf_text(node, DSF_XML_NAME)};
  for (const char *c : cands)
    if (c && strncmp(c, text, n) == 0)
      return 1;
  return 0;
}

// The two fallback strings tell a null object apart from an object whose node id resolves to no
// node.
extern "C" const char *dnp_name(const void *object) {
  if (!object)
    return "(null object)";
  ddl_node_t *n = ddl_node_by_id(ddl_object_node_id(object));
  return n ? node_name(n) : "(null node)";
}

extern "C" const char *dnp_xml_name(const ddl_node_t *node) {
  if (!node)
    return "(null)";
  const char *x = dsf_text(node, DSF_XML_NAME);
  return x ? x : node_name(node);
}

// With DNF_ALLOW_NO on the node or on the node it refers to, "no-verbose" matches a toggle named
// "verbose". A toggle whose own name starts with "no-" never matches the negated form.
extern "C" int dnp_toggle_match(const ddl_node_t *node, const char *word) {
  if (!node || !word || node->dn_name == 0 || node->dn_type != TYPE_TOGGLE)
    return 0;
  const char *name = node_name(node);
  if (strcmp(word, name) == 0)
    return 1;
  if (ddl_node_flag(node, DNF_ALLOW_NO) && strncmp(word, "no-", 3) == 0 &&
      strncmp(name, "no-", 3) != 0 && strcmp(word + 3, name) == 0)
    return 1;
  return 0;
}

static int hidden_value(const ddl_node_t *node, uint32_t *v) {
  dsf_entry_t *e = dsf_find_field(node, DSF_HIDDEN);
  if (!e)
    return 0;
  *v = e->dsf_value;
  return 1;
}

// Each check clears the bits that do not hide from its own view, so a value holding any other bit
// counts as hidden from all three views.
extern "C" int dnp_hidden_from_cli(const ddl_node_t *node) {
  uint32_t v;
  return hidden_value(node, &v) && (v & ~uint32_t(HID_FROM_XML)) != 0;
}
extern "C" int dnp_hidden_from_xml(const ddl_node_t *node) {
  uint32_t v;
  return hidden_value(node, &v) && (v & ~uint32_t(HID_FROM_CLI | HID_FROM_GUI)) != 0;
}
extern "C" int dnp_hidden_from_gui(const ddl_node_t *node) {
  uint32_t v;
  return hidden_value(node, &v) && (v & ~uint32_t(HID_FROM_CLI)) != 0;
}

// 0xffff in dn_choice marks a node that is not a choice.
extern "C" int dnp_is_choice(const ddl_node_t *node) {
  return node && node->dn_choice != 0xffff;
}

extern "C" ddl_node_t *dnp_find_text_choice(ddl_node_t *node) {
  for (ddl_node_t *c = node_children(node); c && !node_end(c); c++)
    if (ddl_node_flag(c, DNF_TEXT_CHOICE))
      return c;
  return nullptr;
}

// Only nodes whose extended flags carry DNF_FOREIGN_SCHEMA can match. The namespace record's first
// offset is its text and its third is its name. The name must match exactly, while origin need
// only be a prefix of the namespace text, so an empty origin matches any namespace. Without an
// origin or a namespace field, the node's plain name decides.
extern "C" int dnp_check_match_with_origin(const ddl_node_t *node, const char *origin,
                                           const char *name) {
  if (!node || !name)
    return 0;
  dsf_entry_t *ns = dsf_find_field(node, DSF_NAMESPACE);
  if (!(dsf_ext_flags(node) & DNF_FOREIGN_SCHEMA))
    return 0;
  if (origin && ns) {
    auto *rec = static_cast<ddl_offset_t *>(sptr(&ns->dsf_value));
    if (!rec)
      return 0;
    const char *nstext = static_cast<const char *>(sptr(&rec[0]));
    const char *nsname = static_cast<const char *>(sptr(&rec[2]));
    return nsname && nstext && strcmp(name, nsname) == 0 &&
           strncmp(origin, nstext, strlen(origin)) == 0;
  }
  return strcmp(name, node_name(node)) == 0;
}

// A null origin or "veltrin" selects plain name matching; any other origin lets only
// foreign-schema children match.
extern "C" ddl_node_t *dnp_find_by_name_with_origin(ddl_node_t *node, const char *name,
                                                    const char *origin) {
  if (!name)
    return nullptr;
  bool plain = !origin || strcmp(origin, "veltrin") == 0;
  for (ddl_node_t *c = node_children(node); c && !node_end(c); c++) {
    if (plain ? strcmp(node_name(c), name) == 0 : dnp_check_match_with_origin(c, origin, name))
      return c;
  }
  return nullptr;
}

static int g_nores;
extern "C" int ddl_set_nores(int value) {
  return g_nores = value;
}
extern "C" int ddl_nores_is_set(void) {
  return g_nores;
}

// Flag bits start at byte 16 of the record and are numbered from the low bit of each byte, so bit
// 21 is byte 18, bit 5.
static int fwd_bit(const void *record, unsigned bit) {
  if (!record)
    return 0;
  const uint8_t *m = static_cast<const uint8_t *>(record) + 16;
  return (m[bit / 8] >> (bit % 8)) & 1;
}

// Each use defines one exported predicate for a fixed bit; bits 4, 5, 7 and 31 have none.
#define DCFF(name, bit)                                                                            \
  extern "C" int name(const void *record) {                                                        \
    return fwd_bit(record, bit);                                                                   \
  }
DCFF(dcff_is_chassis_selector_enabled, 0)
DCFF(dcff_is_re_selector_enabled, 1)
DCFF(dcff_is_lr_selector_enabled, 2)
DCFF(dcff_is_vc_selector_enabled, 3)
DCFF(dcff_is_scc_excluded, 6)
DCFF(dcff_is_chassis_selector_excluded, 8)
DCFF(dcff_is_cluster_excluded, 9)
DCFF(dcff_is_melbry_excluded, 10)
DCFF(dcff_is_rsd_excluded, 11)
DCFF(dcff_is_system_domain_excluded, 12)
DCFF(dcff_is_psd_excluded, 13)
DCFF(dcff_is_all_members_excluded, 14)
DCFF(dcff_is_sfc_excluded, 15)
DCFF(dcff_is_quintor_excluded, 16)
DCFF(dcff_is_zelovc_members_excluded, 17)
DCFF(dcff_is_exclude_vc_members_fpcs, 18)
DCFF(dcff_is_forward_to_only_linecards, 19)
DCFF(dcff_is_daemon_processed, 20)
DCFF(dcff_is_async, 21)
DCFF(dcff_is_primary_last, 22)
DCFF(dcff_is_hidden, 23)
DCFF(dcff_is_forward_to_rsd, 24)
DCFF(dcff_is_allow_from_rsd, 25)
DCFF(dcff_is_allow_from_psd, 26)
DCFF(dcff_is_include_rsd_on_psd, 27)
DCFF(dcff_is_disallowed_on_global_master, 28)
DCFF(dcff_is_forward_to_all_re, 29)
DCFF(dcff_is_psd_local_only, 30)
DCFF(dcff_is_qoravc_members_excluded, 32)
DCFF(dcff_is_tesh_excluded, 33)
DCFF(dcff_is_exclude_vc_members_ng, 34)
DCFF(dcff_is_run_as_user, 35)
DCFF(dcff_is_allow_from_other_vosd, 36)

// The storage-engine handle of the database whose mapping holds addr, or
// NULL for memory outside any database.
extern "C" void *ddl_db_of_address(const void *addr) {
  // The two-level walk matches sptr's. For address 0x00C03000, bits 22 to 31 give 3 and select the
  // second-level table, and bits 12 to 21 give 3 and select the word, whose low bit is masked off.
  // Addresses above 32 bits, or a process without the engine's table, yield null.
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (!&dbm_vmbase_map || !dbm_vmbase_map || (a >> 32) != 0)
    return nullptr;
  uintptr_t *l2 = dbm_vmbase_map[(a >> 22) & 0x3ff];
  uintptr_t w = l2 ? l2[(a >> 12) & 0x3ff] : 0;
  return reinterpret_cast<void *>(w & ~uintptr_t(1));
}
