// Change detection for a daemon: from the per-daemon sequence numbers and
// notification bits in the database header, and from the last-read versions
// of ephemeral instances, whether the daemon takes everything as changed,
// everything as unchanged, or judges object by object; the change, activity
// and presence answers for single objects; the table of last-read versions
// the merged view fills; and the schema-node predicates on product support
// and on which databases may hold a node's objects.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "access_internal.h"
#include "compat.h"
#include "ddl_util.h"
#include "model_traits.h"
#include "ppool.h"

using namespace tavix::varnel::access;
using tavix::varnel::model_is_merge;

extern "C" {
uint32_t varnel_last_read[EPH_LAST_READ_SLOTS];
}

namespace {

eph_last_read_t g_slots[EPH_LAST_READ_SLOTS]; // keep path and version when freed
size_t g_last_taken;                          // slot update_... took last

bool map_bit(const uint8_t *map, unsigned bit) {
  return (map[bit / 8] >> (bit % 8)) & 1;
}

bool versioned(const void *o) {
  return hdr(o)->do_version != 0;
}

// Steps of the object-changed answer for a versioned object.
int versioned_changed(void *o) {
  if (!das.das_merge_view)
    return hdr(o)->do_flags_version == db_get_traverse_version();
  int p = ppool_get_open_seq(o);
  if (p < 0 || p >= EPH_LAST_READ_SLOTS)
    return 0;
  // An attribute read under an element that another instance deleted carries
  // a stamp of this process, never written into the member's file.
  uint32_t stamped = 0;
  if (mview_stamped_flags_version(o, &stamped))
    return varnel_last_read[p] < stamped;
  return varnel_last_read[p] < hdr(o)->do_flags_version;
}

// ---- Product table of the loading program --------------------------------
// The platform-identity library lives in the program that loads this one and
// is bound by name; this is the row layout that program exports.
struct ProductRow {
  uint16_t pi_model;
  uint16_t pi_base_model;
  uint16_t pi_series;
  uint16_t pi_reserved;
  uint32_t pi_product_line;
  uint32_t pi_flags;
  const char *pi_ident;
  const char *pi_name;
  const char *pi_alias;
  const char *pi_description;
  int32_t pi_counts[10];
  const char *pi_floppy;
};
static_assert(offsetof(ProductRow, pi_product_line) == 8);
static_assert(offsetof(ProductRow, pi_ident) == 16);

constexpr int kProductRows = 236;
constexpr unsigned kProductBits = 272; // 34-byte maps: model bits, line bits from the top
constexpr uint32_t kRowNoFamilyCheck = 0x1;

const ProductRow *product_table() {
  return static_cast<const ProductRow *>(dlsym(RTLD_DEFAULT, "product_info_table"));
}

const ProductRow *product_row(const ProductRow *table, int model) {
  if (!table)
    return nullptr;
  for (int i = 0; i < kProductRows && table[i].pi_name; i++)
    if (table[i].pi_model == model)
      return &table[i];
  return nullptr;
}

const uint8_t *product_map(const ddl_node_t *node, int field) {
  if (!node)
    return nullptr;
  dsf_entry_t *e = dsf_find_field(node, field);
  return e ? static_cast<const uint8_t *>(ddl_sptr(&e->dsf_value)) : nullptr;
}

// A bit of a 34-byte product map; bits outside the map count as clear (the
// line bit of line 0 is 272, one past the end).
bool product_bit(const uint8_t *map, unsigned bit) {
  return bit < kProductBits && map_bit(map, bit);
}

bool model_or_line(const uint8_t *map, int model, const ProductRow *row) {
  return product_bit(map, unsigned(model)) || product_bit(map, kProductBits - row->pi_product_line);
}

} // namespace

// ---- Sequence check ------------------------------------------------------------

extern "C" uint32_t varnel_check_sequence(uint32_t seq) {
  db_header_t *h = db_header(das.das_dbmp);
  if (!h) {
    logging(LOG_EMERG, "%s:%d: insist '%s' failed: %s", "changes.cpp", __LINE__, "dbp != NULL",
            "no configuration database header");
    das.das_all_changed = 1; // nothing can be judged: everything counts as changed
    return seq;
  }
  if (h->dh_kind & DB_KIND_DYNAMIC)
    return seq;
  uint32_t stored = h->dh_daemon_seq[das.das_daemon];
  uint32_t next = seq == 0xffffffffu ? 1 : seq + 1;
  bool in_step = next == stored && map_bit(h->dh_notify, das.das_daemon);
  if (seq == 0) {
    das.das_all_changed = (das.das_check_only && (das.das_flags & 0x1)) ? 0 : 1;
    return stored;
  }
  if (!das.das_merge_view) {
    if (!in_step)
      das.das_all_changed = 1;
    return stored;
  }
  if (db_flags_isset(das.das_dbmp, DBF_EPH_OLDER)) {
    das.das_all_changed = 1;
    return stored;
  }
  if (seq == stored) {
    if (eph_dbs_read_by_daemon()) {
      das.das_all_changed = 1;
    } else {
      das.das_all_unchanged = 1;
      if (db_flags_isset(das.das_dbmp, DBF_ALL_CHANGED))
        das.das_all_changed = 0;
    }
    return seq;
  }
  if (!in_step)
    das.das_all_changed = 1;
  return stored;
}

extern "C" uint32_t dax_check_sequence(uint32_t seq) {
  return varnel_check_sequence(seq);
}

extern "C" int varnel_db_version_is_new(uint32_t seq, uint32_t *stored) {
  uint32_t r = varnel_check_sequence(seq);
  if (stored)
    *stored = r;
  if (das.das_merge_view)
    return !eph_dbs_read_by_daemon() || seq != r;
  return seq != r;
}

extern "C" int dax_check_db_version_is_new(uint32_t seq, uint32_t *stored) {
  return varnel_db_version_is_new(seq, stored);
}

// ---- Objects ---------------------------------------------------------------------

extern "C" int varnel_object_changed(void *o) {
  trace(DAX_TRACE_CALLS, "%s: dop %p", __func__, o);
  if (!o)
    return 0;
  bool merge = model_is_merge(hdr(o)->do_model);
  if (!merge && !versioned(o)) {
    if (das.das_all_changed)
      return 1;
    if (das.das_all_unchanged)
      return 0;
    return (hdr(o)->do_flags & DOF_CHANGED) != 0;
  }
  if (das.das_all_changed)
    return 1;
  if (merge) {
    uint64_t mask = DOF_CHANGED | DOF_MARK_CHANGED;
    if (versioned(o) ? dop_test_flags_version(o, mask) : (hdr(o)->do_flags & mask))
      return 1;
  }
  if (!versioned(o))
    return 0;
  return versioned_changed(o);
}

extern "C" int dax_is_changed(void *o) {
  return varnel_object_changed(o);
}

extern "C" int varnel_eph_object_changed(void *o) {
  return o && versioned(o) ? versioned_changed(o) : 0;
}

extern "C" int varnel_object_active(void *o) {
  trace(DAX_TRACE_CALLS, "%s: dop %p", __func__, o);
  if (!o)
    return 1;
  if (versioned(o))
    return !dop_test_flags_version(o, DOF_INACTIVE);
  return !(hdr(o)->do_flags & DOF_INACTIVE);
}

namespace {
// Whether obj (NULL: the root) has the child of node; the child's reference
// is taken and dropped at once.
int configured(void *o, ddl_node_t *(*pick)(ddl_node_t *, const void *), const void *key,
               uint32_t flags) {
  if (!das.das_dbmp && !ddax_has_context())
    return 0;
  void *root = o ? nullptr : varnel_get_root();
  void *from = o ? o : root;
  int found = 0;
  if (from) {
    if (ddl_node_t *child = pick(node_deref(from), key)) {
      void *c = dom_get_child(from, child, ddf_no_inactive(flags));
      if (c) {
        ddl_make_ref(c);
        ddl_clear_ref(c);
        found = 1;
      }
    }
  }
  if (root)
    varnel_release(root);
  return found;
}

ddl_node_t *child_by_name(ddl_node_t *n, const void *key) {
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), static_cast<const char *>(key)) == 0)
      return c;
  return nullptr;
}

ddl_node_t *child_by_aid(ddl_node_t *n, const void *key) {
  unsigned aid = *static_cast<const unsigned *>(key);
  return n && aid < n->dn_nchildren ? dnp_find_by_aid(n, aid) : nullptr;
}
} // namespace

extern "C" int varnel_object_configured(void *o, const char *name, uint32_t flags) {
  trace(DAX_TRACE_CALLS, "%s: dop %p name: %s flags: %x", __func__, o, name ? name : "", flags);
  return name ? configured(o, child_by_name, name, flags) : 0;
}

extern "C" int varnel_object_configured_aid(void *o, unsigned aid, uint32_t flags) {
  trace(DAX_TRACE_CALLS, "%s: dop %p aid: %d flags: %x", __func__, o, int(aid), flags);
  return configured(o, child_by_aid, &aid, flags);
}

// ---- Last-read versions -------------------------------------------------------------

extern "C" uint32_t varnel_last_read_version_by_sequence(int position) {
  return position >= 0 && position < EPH_LAST_READ_SLOTS ? varnel_last_read[position] : 0;
}

extern "C" uint32_t varnel_last_read_version(void *o) {
  return o ? varnel_last_read_version_by_sequence(ppool_get_open_seq(o)) : 0;
}

extern "C" int init_daemon_last_read_version(void *env, const char *path, int position,
                                             uint32_t version) {
  bool in_range = position >= 0 && position < EPH_LAST_READ_SLOTS;
  for (eph_last_read_t &s : g_slots) {
    if (s.elr_path[0] == '\0') {
      if (in_range)
        varnel_last_read[position] = 0;
      strlcpy(s.elr_path, path ? path : "", sizeof s.elr_path);
      s.elr_version = version;
      s.elr_used = 1;
      return 0;
    }
    if (path && strcmp(s.elr_path, path) == 0) {
      if (in_range)
        varnel_last_read[position] = s.elr_version;
      if (s.elr_version > version && env)
        db_flags_set(env, DBF_EPH_OLDER); // the instance went back
      s.elr_version = version;
      s.elr_used = 1;
      return 0;
    }
  }
  if (in_range)
    varnel_last_read[position] = 0;
  return 1;
}

extern "C" void clear_daemon_last_read_version(void) {
  for (eph_last_read_t &s : g_slots)
    s.elr_used = 0;
}

extern "C" void update_daemon_last_read_version(const eph_last_read_t *list) {
  if (!list)
    return;
  size_t at = g_last_taken;
  for (int i = 0; i < EPH_LAST_READ_SLOTS && list[i].elr_path[0]; i++) {
    size_t tried = 0;
    while (tried < EPH_LAST_READ_SLOTS && g_slots[at % EPH_LAST_READ_SLOTS].elr_used) {
      at++;
      tried++;
    }
    if (tried == EPH_LAST_READ_SLOTS)
      return; // no free slot left
    eph_last_read_t &s = g_slots[at % EPH_LAST_READ_SLOTS];
    strlcpy(s.elr_path, list[i].elr_path, sizeof s.elr_path);
    s.elr_version = list[i].elr_version;
    s.elr_used = 1;
    g_last_taken = at % EPH_LAST_READ_SLOTS;
  }
}

extern "C" void varnel_set_last_read_seqnums(const char *text) {
  strlcpy(das.das_last_read_seqnums, text ? text : "", 1025);
}

// Numbers that are not plain decimals are skipped. An empty list has no
// marker and leaves both flags as they are.
extern "C" void varnel_update_last_read_seqnums(void) {
  char copy[sizeof das.das_last_read_seqnums];
  strlcpy(copy, das.das_last_read_seqnums, sizeof copy);
  int stored = 0;
  bool have_marker = false;
  unsigned long marker = 0;
  char *save = nullptr;
  for (char *t = strtok_r(copy, ",", &save); t; t = strtok_r(nullptr, ",", &save)) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(t, &end, 10);
    if (end == t || *end != '\0' || errno == ERANGE || v > 0xffffffffu || t[0] == '-')
      continue;
    if (stored < EPH_LAST_READ_SLOTS)
      varnel_last_read[stored++] = uint32_t(v);
    have_marker = true;
    marker = v;
  }
  if (!have_marker)
    return;
  if (marker == 1) {
    das.das_all_changed = 1;
  } else if (marker == 0) {
    das.das_all_changed = 0;
    das.das_all_unchanged = 1;
  } else {
    das.das_all_changed = 0;
  }
}

extern "C" int ddl_all_changed(void) {
  return das.das_all_changed;
}
extern "C" int ddl_all_unchanged(void) {
  return das.das_all_unchanged;
}
extern "C" int ddl_set_all_changed(int v) {
  int old = das.das_all_changed;
  das.das_all_changed = uint8_t(v);
  return old;
}
extern "C" int ddl_set_all_unchanged(int v) {
  int old = das.das_all_unchanged;
  das.das_all_unchanged = uint8_t(v);
  return old;
}

// The file holds 8 pairs of numbers (one word of each map per pair); reading
// stops at the first text that is not a number.
extern "C" void varnel_get_disabled_daemon_map(uint32_t map1[8], uint32_t map2[8]) {
  std::string path =
      tavix::varnel::path_entry("path_veltrin_disabled_daemons", "/var/run/db/disabled-daemons");
  if (FILE *f = fopen(path.c_str(), "r")) {
    for (int i = 0; i < 8; i++) {
      int a, b;
      if (fscanf(f, "%d %d", &a, &b) != 2)
        break;
      map1[i] = uint32_t(a);
      map2[i] = uint32_t(b);
    }
    fclose(f);
    return;
  }
  db_header_t *h = db_header(das.das_dbmp);
  if (!h)
    return;
  for (unsigned bit = 0; bit < 256; bit++) {
    if (map_bit(h->dh_not_configured, bit))
      bitmap_set(map1, bit);
    if (map_bit(h->dh_daemons2, bit))
      bitmap_set(map2, bit);
  }
}

// ---- Notification maps ---------------------------------------------------------------

extern "C" int dax_has_notify(void *o, const int *daemon) {
  if (!o || !daemon || *daemon < 0 || *daemon > 255)
    return 0;
  ddl_node_t *n = node_of(o);
  if (!n || !bmapz_is_set(n->dn_sparse_map, sizeof n->dn_sparse_map, DSF_NOTIFY))
    return 0;
  dsf_entry_t *e = dsf_find_field(n, DSF_NOTIFY);
  if (!e)
    return 0;
  auto *map = static_cast<const uint8_t *>(ddl_sptr(&e->dsf_value));
  return map_bit(map ? map : dmap_empty_map_g, unsigned(*daemon));
}

extern "C" void dax_merge_notify(uint32_t node_id, uint8_t *bitmap) {
  if (bitmap)
    dnp_merge_notify(bitmap, ddl_node_by_id(node_id));
}

// ---- Product support and permitted databases -----------------------------------------

extern "C" int dnp_has_product_support(ddl_node_t *node) {
  return node && (node->dn_flags & DNF_CURRENT_PRODUCT_SUPPORT) != 0;
}

extern "C" int dnp_has_product_support_model(ddl_node_t *node, int model) {
  const ProductRow *row = product_row(product_table(), model);
  if (!row || !node)
    return 1;
  const uint8_t *yes = product_map(node, DSF_PRODUCTS);
  const uint8_t *no = product_map(node, DSF_PRODUCTS_EXCLUDE);
  if (yes && !model_or_line(yes, model, row))
    return 0;
  if (no && model_or_line(no, model, row))
    return 0;
  return 1;
}

extern "C" int dnp_has_product_support_family(ddl_node_t *node, const char *line) {
  if (!node)
    return 1;
  const uint8_t *yes = product_map(node, DSF_PRODUCTS);
  const uint8_t *no = product_map(node, DSF_PRODUCTS_EXCLUDE);
  if (!yes && !no)
    return 1;
  const ProductRow *table = product_table();
  using pline_fn = const char *(*)(unsigned);
  auto pline = reinterpret_cast<pline_fn>(dlsym(RTLD_DEFAULT, "product_get_os_pline"));
  if (!table || !pline || !line)
    return 1; // no product table in this program: nothing restricts the node
  for (int model = 0; model < kProductRows; model++) {
    const ProductRow *row = product_row(table, model);
    if (!row || (row->pi_flags & kRowNoFamilyCheck) || !row->pi_ident)
      continue;
    const char *text = pline(row->pi_product_line);
    if (!text || strcmp(text, line) != 0)
      continue;
    if ((yes && model_or_line(yes, model, row)) || (no && !model_or_line(no, model, row)))
      return 1;
  }
  return 0;
}

extern "C" int dnp_permitted_to_exist_in_db(void *db, ddl_node_t *node) {
  if (!node)
    return 1;
  bool dyn_ok = ddl_node_flag(node, DNF_TWIG_DYN_DB_OK);
  bool excluded = ddl_node_flag(node, DNF_EPH_DB_EXCLUDE);
  if (dyn_ok && !excluded)
    return 1;
  db_header_t *h = db_header(db);
  if (!h)
    return 1;
  if (h->dh_kind & DB_KIND_DYNAMIC)
    return dyn_ok || (h->dh_kind & 0x2) ? 1 : 0;
  if (h->dh_kind & DB_KIND_VERSIONED)
    return excluded ? 0 : 1;
  return 1;
}
