// Group names: the process-wide routing-engine number and chassis id that
// "${...}" references in group names expand to, the expansion, finding a
// group element by name, whether a group applies on this chassis, and three
// small queries on views (the view over a real object, a view's real object,
// the name of the group inherited content came from).
//
// Platform facts come from the platform-identity library of the program that
// loads this one, bound by name at run time; a program without it reads as a
// standalone product with one routing engine. The two numbers are plain
// process globals (single-threaded use), -1 until set.
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "groups_internal.h"
#include "schema_client.h"
#include "sysctl_store.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

// The platform library's product row type, by its own name (see product()).
struct product_info;

namespace {

int g_re_number = -1;
int g_chassis_id = -1;

// The leading fields of the platform library's product row that are read
// here (its layout is the platform library's; the offsets are pinned).
struct ProductFacts {
  uint16_t pf_model;
  uint16_t pf_reserved[3];
  uint32_t pf_words[2];
  const char *pf_texts[4];
  int32_t pf_counts[5];
  int32_t pf_re; // routing engines of the product
};
static_assert(offsetof(ProductFacts, pf_texts) == 16);
static_assert(offsetof(ProductFacts, pf_re) == 68);

// Models that can run as a cluster (77 model numbers).
constexpr uint16_t kClusterModels[] = {
    24,  25,  26,  27,  28,  31,  32,  34,  47,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  72,  73,  74,
    79,  86,  92,  97,  102, 103, 104, 105, 106, 110, 118, 124, 127, 139, 167, 180,
    181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 200, 201, 205, 206, 207,
    208, 209, 210, 211, 212, 213, 214, 221, 222, 223, 224, 225, 226};
static_assert(sizeof kClusterModels / sizeof kClusterModels[0] == 77);
// Models whose routing-engine number is reduced to its lowest bit.
constexpr uint16_t kReducedModels[] = {81, 83, 93, 94, 134, 135, 162, 163, 164, 176};
static_assert(sizeof kReducedModels / sizeof kReducedModels[0] == 10);

template <size_t N> constexpr bool listed(const uint16_t (&list)[N], int model) {
  for (uint16_t m : list)
    if (m == model)
      return true;
  return false;
}

template <typename F> F bound(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

const ProductFacts *product() {
  // Called through its own type (a pointer to the library's row type, named
  // and left incomplete here); only the row it returns is read as the mirror.
  auto f = bound<product_info *(*)(void)>("product_info_data");
  return f ? reinterpret_cast<const ProductFacts *>(f()) : nullptr;
}

int platform_flag(const char *name) {
  auto f = bound<int (*)(void)>(name);
  return f ? f() : 0;
}

// mchassis_match_chassis of the platform library; without it, a standalone
// one-RE product: "re0"/"re1" apply on that routing engine, anything else
// applies.
int match_chassis(const char *name, int chassis, int re) {
  if (auto f = bound<int (*)(const char *, int, int)>("mchassis_match_chassis"))
    return f(name, chassis, re);
  if ((strcmp(name, "re0") == 0 || strcmp(name, "re1") == 0))
    return name[2] - '0' == re;
  return 1;
}

bool starts(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

enum class Ref { kCopy, kExpand, kImpossible };

// What the reference at ref (the text after "${") becomes on this platform.
Ref expand_ref(const char *ref, char *sub, size_t size) {
  const ProductFacts *p = product();
  if (p && p->pf_re >= 2 && starts(ref, "re")) {
    snprintf(sub, size, "re%d", g_re_number);
    return Ref::kExpand;
  }
  if (platform_flag("nmchassis_is_sfc")) {
    if (starts(ref, "sfc")) {
      snprintf(sub, size, "sfc0");
      return Ref::kExpand;
    }
    return starts(ref, "lcc") ? Ref::kImpossible : Ref::kCopy;
  }
  if (platform_flag("mchassis_is_scc")) {
    if (starts(ref, "scc")) {
      snprintf(sub, size, "scc");
      return Ref::kExpand;
    }
    return starts(ref, "lcc") ? Ref::kImpossible : Ref::kCopy;
  }
  if (platform_flag("mchassis_is_lcc")) {
    if (starts(ref, "lcc")) {
      snprintf(sub, size, "%s%d", "lcc", g_chassis_id - 1);
      return Ref::kExpand;
    }
    return starts(ref, "sfc") ? Ref::kImpossible : Ref::kCopy;
  }
  if (p && listed(kClusterModels, p->pf_model) && starts(ref, "node")) {
    if (!platform_flag("nmchassis_cluster_is_enabled"))
      return Ref::kImpossible;
    snprintf(sub, size, "node%d", platform_flag("mchassis_cluster_node_id"));
    return Ref::kExpand;
  }
  return Ref::kCopy;
}

// The expansion with a whole result: false when the platform cannot have the
// name or the expanded name does not fit (a cut name is never looked up).
bool expand_whole(const char *name, char *buf, int size) {
  if (!ddl_groups_expand_group_name(name, buf, size))
    return false;
  if (!strchr(name, '$') && strlen(name) >= size_t(size)) {
    trace("ddl_groups: group name too long: %.32s...", name);
    return false;
  }
  return true;
}

} // namespace

// ---- Routing-engine number and chassis id -------------------------------------

extern "C" int ddl_set_routing_engine_number(int value) {
  if (value >= 0) {
    g_re_number = value;
    return value;
  }
  const ProductFacts *p = product();
  if (!p || p->pf_re < 2) {
    g_re_number = 0;
    return 0;
  }
  int32_t slot = -1;
  size_t length = sizeof slot;
  if (sysctlbyname("hw.re.slotid", &slot, &length, nullptr, 0) != 0 || slot < 0) {
    g_re_number = value;
    return value;
  }
  trace("routing engine number: %s: %d\n", "hw.re.slotid", slot);
  if (listed(kReducedModels, p->pf_model)) {
    slot &= 1;
    trace("routing engine number GILVA normalized: %d\n", slot);
  }
  g_re_number = slot;
  return slot;
}

extern "C" int ddl_get_routing_engine_number(void) {
  if (g_re_number >= 0)
    return g_re_number;
  return ddl_set_routing_engine_number(g_re_number);
}

extern "C" int ddl_set_chassis_id(int value) {
  int id = value;
  if (auto f = bound<int (*)(int *, size_t)>("mchassis_set_ui_chassis_id"))
    f(&id, sizeof id);
  g_chassis_id = id < 0 ? 0 : id;
  return g_chassis_id;
}

extern "C" int ddl_get_chassis_id(void) {
  if (g_chassis_id >= 0)
    return g_chassis_id;
  return ddl_set_chassis_id(-1);
}

// ---- Expansion ----------------------------------------------------------------

extern "C" int ddl_groups_expand_group_name(const char *name, char *buf, int size) {
  if (!name)
    name = "";
  if (!strchr(name, '$')) {
    if (buf && size > 0)
      strlcpy(buf, name, size_t(size));
    return 1;
  }
  if (!buf)
    return 1;
  if (!*name || size < 2) {
    if (size > 0)
      buf[0] = '\0';
    return 1;
  }
  int out = 0;
  const char *in = name;
  while (size - out >= 2 && *in) {
    const char *close = in[0] == '$' && in[1] == '{' ? strchr(in + 2, '}') : nullptr;
    if (!close) {
      buf[out++] = *in++;
      continue;
    }
    char sub[32];
    Ref r = expand_ref(in + 2, sub, sizeof sub);
    if (r == Ref::kImpossible)
      return 0;
    if (r == Ref::kCopy) {
      buf[out++] = *in++;
      continue;
    }
    size_t n = strlen(sub);
    if (n > size_t(size - 1 - out)) {
      // Does not fit: the output ends cut at the buffer's end.
      memcpy(buf + out, sub, size_t(size - 1 - out));
      buf[size - 1] = '\0';
      return 0;
    }
    memcpy(buf + out, sub, n);
    out += int(n);
    in = close + 1;
  }
  buf[out] = '\0';
  return 1;
}

// ---- Finding a group ----------------------------------------------------------

extern "C" void *db_groups_info_group(void *info) {
  auto *gi = static_cast<db_groups_info_t *>(info);
  return gi ? dbm_based_get(&gi->gi_group, DB_OFFSET_NULL) : nullptr;
}

extern "C" int db_groups_info_match(void *info) {
  return info ? int(static_cast<db_groups_info_t *>(info)->gi_match) : 0;
}

extern "C" void *ddl_groups_find_group(void *db, const char *name, int expand) {
  if (!name)
    return nullptr;
  trace("ddl_groups_find_group: %x -> %s", X(db), name);
  char expanded[kNameSize + 1];
  const char *lookup = name;
  if (expand) {
    if (!expand_whole(name, expanded, kNameSize))
      return nullptr;
    lookup = expanded;
  }
  if (void *info = db_groups_info_get(db, lookup)) {
    trace("ddl_groups_find_group: found in groups info - %s", lookup);
    return db_groups_info_group(info);
  }
  trace("ddl_groups_find_group: not found in groups info - %s", lookup);
  void *root = db_root_get(db);
  if (!root)
    return nullptr;
  ddl_node_t *gn = child_named(node_of(root), "groups");
  void *ctn = gn ? dom_get_child(root, gn, kValidOnly) : nullptr;
  if (!ctn) {
    trace("ddl_groups_find_group: unknown group: %s", name);
    return nullptr;
  }
  const char *ids[kMaxIdents] = {lookup};
  uint32_t kflags = 0;
  int size = dom_key_size(gn, ids, &kflags);
  if (size <= 0 || size > kMaxKey) {
    trace_class(kDebugDbase, "ddl_groups_find_group: dom_make_key failed");
    return nullptr;
  }
  uint8_t key[kMaxKey + 1];
  if (dom_make_key(gn, ids, &kflags, key, &size, nullptr, 0) != 0) {
    trace_class(kDebugDbase, "ddl_groups_find_group: dom_make_key failed again");
    return nullptr;
  }
  const dom_model_t *row = dom_row(ctn);
  return row->dm_first_element ? row->dm_first_element(db, ctn, key, size, nullptr, kValidOnly)
                               : nullptr;
}

extern "C" int groups_match_chassis(void *db, const char *name, int chassis, int re, int skip) {
  if (!name)
    return 0;
  if (!skip) {
    if (void *info = db_groups_info_get(db, name)) {
      trace("groups_match_chassis: found in groups info - %s", name);
      return db_groups_info_match(info);
    }
    trace("groups_match_chassis: not found in groups info - %s", name);
  }
  if (re < 0)
    return 1;
  return match_chassis(name, chassis < 0 ? 0 : chassis, re);
}

// ---- Views and their real objects ---------------------------------------------

extern "C" void *dom_groups_getreal(void *o) {
  if (!o)
    return nullptr;
  ddl_groups_view_t *v = view(o);
  if (void *d = dop(v))
    return d;
  GroupList gl(v);
  return gl.size() ? gl.at(0) : o;
}

extern "C" void *ddl_groups_find_virtual_object(void *v, void *real) {
  for (void *p = v; p && is_view(p); p = parent_view(view(p)))
    if (dom_groups_getreal(p) == real)
      return p;
  return nullptr;
}

extern "C" int ddl_groups_get_name(void *db, void *o, char *buf, int size, int lock) {
  if (buf && size > 0)
    buf[0] = '\0';
  if (!o || !dom_get_parent(o))
    return 1;
  void *s = nullptr;
  int m = model_of(o);
  if (model_is_groups_view(m)) {
    s = dop(view(o));
    if (!s) {
      GroupList gl(view(o));
      s = gl.size() ? gl.at(0) : nullptr;
    }
  } else if (model_is_pgroups(m)) {
    // A persisted-groups object keeps its first stored object at offset 48.
    s = dbm_based_get(reinterpret_cast<uint8_t *>(o) + 48, DB_OFFSET_NULL);
  } else {
    s = o;
  }
  if (!s || !has(s, DOF_INGROUPS))
    return 1;
  void *element = nullptr;
  for (void *p = s; p && dom_get_parent(p); p = dom_get_parent(p))
    if (!is_container(p))
      element = p;
  if (!element)
    return 1;
  ddl_node_t *en = key_node(element);
  ddl_node_t *name_node = nullptr;
  for (ddl_node_t *k = en ? ddl_node_children(en) : nullptr; k && k->dn_name; k++)
    if (node_has(k, DNF_IDENTMATCH)) {
      name_node = k;
      break;
    }
  if (!name_node)
    return 1;
  bool locked = lock && db;
  if (locked)
    db_lock(db);
  void *c = dom_get_child(element, name_node, 0);
  int rc = 1;
  if (c)
    rc = (!buf || size <= 0 || dg_value_to_string(c, name_node, buf, size) == 0) ? 0 : 1;
  if (locked)
    db_unlock(db);
  return rc;
}
