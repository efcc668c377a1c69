// The schema database file: opening it through the storage engine at the
// fixed schema address, the process schema and its globals, package and
// daemon lookups, node ids by path and by object, and the placeholder child.
// The schema is read-only here except for the initialisation of a new file.
#include <dlfcn.h>
#include <string.h>
#include <syslog.h>

#include <mutex>
#include <string>

#include "compat.h"
#include "dbm.h"
#include "ddl_schema.h"
#include "node_inline.h"
#include "schema_client.h"
#include "sysroot.h"
#include "upcalls.h"

namespace {

// The path-table entry of the schema file, bound by name in the process.
std::string default_path() {
  using getter = const char *(*)(void);
  auto g = reinterpret_cast<getter>(dlsym(RTLD_DEFAULT, "path_veltrin_dbase_schema"));
  if (const char *p = g ? g() : nullptr)
    return p;
  return tavix::sysroot_path("/var/run/db/schema.db");
}

struct EngineWords {
  uint32_t w0;
  uint32_t alloc_mark; // handle word 4: allocation mark
  uint32_t slots;      // handle word 8
};

// A new file: zeroed header, the first node slot one 80-byte step past the
// header's end, and the slot count up to the allocation mark.
void init_created(void *h) {
  auto *hdr = static_cast<dbs_header_t *>(dbm_header(h));
  memset(hdr, 0, sizeof *hdr);
  uint32_t end = DBM_USER_HEADER_OFFSET + DBS_HEADER_SIZE;
  uint32_t first = (end / DDL_NODE_SIZE + 1) * DDL_NODE_SIZE;
  hdr->dh_first_slot = first;
  hdr->dh_slot_cursor = first;
  auto *words = static_cast<EngineWords *>(h);
  uint32_t slots = words->alloc_mark > first ? (words->alloc_mark - first) / DDL_NODE_SIZE : 0;
  auto *slot = reinterpret_cast<ddl_node_t *>(static_cast<char *>(h) + first);
  slot->dn_nchildren = uint16_t(slots);
  words->slots = slots;
}

void *open_schema(const char *path, int in_flags, void *addr) {
  std::string p = path ? std::string(path) : default_path();
  int flags = in_flags;
  void *h = dbm_open(p.c_str(), addr, DBS_HEADER_SIZE, DBS_INITIAL_SIZE, &flags);
  if (!h) {
    tavs_error("could not open database schema: %s", p.c_str());
    return nullptr;
  }
  if (flags & DBM_OUT_CREATED)
    init_created(h);
  return h;
}

// A based pointer of the header that must land inside the file with len bytes.
bool field_ok(const ddl_offset_t *field, uint64_t len) {
  if (!*field)
    return true;
  void *p = ddl_sptr(field);
  return p && tavix::varnel::schema_internal::in_map(reinterpret_cast<uintptr_t>(p), len);
}

// A name-table entry: NUL-terminated text inside the file.
bool text_ok(const ddl_offset_t *field) {
  using namespace tavix::varnel::schema_internal;
  auto *p = static_cast<const char *>(ddl_sptr(field));
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return p && a >= map_begin && a < map_end && memchr(p, 0, map_end - a);
}

// The file was written by another program: the header's tables and the
// name texts must lie inside it before anything walks them.
bool header_ok(const dbs_header_t *h) {
  if (!field_ok(&h->dh_nodes, sizeof(ddl_offset_t)) || !field_ok(&h->dh_roots, sizeof(ddl_node_t)))
    return false;
  for (int i = 0; i < 256 && h->dh_packages[i]; i++)
    if (!text_ok(&h->dh_packages[i]))
      return false;
  for (int i = 0; i < 256 && h->dh_daemons[i]; i++)
    if (!text_ok(&h->dh_daemons[i]))
      return false;
  return true;
}

// A node of an array lies whole inside the process schema's file.
bool in_schema(const ddl_node_t *n) {
  return tavix::varnel::schema_internal::map_has(reinterpret_cast<uintptr_t>(n), sizeof *n);
}

void clear_globals() {
  tavix::varnel::schema_internal::map_begin = tavix::varnel::schema_internal::map_end = 0;
  tavix::varnel::schema_internal::node_count = UINT32_MAX;
  db_schema_memory = nullptr;
  db_schema = nullptr;
  ddc_node = nullptr;
  ddc_root = nullptr;
}

} // namespace

extern "C" void *dbs_open(const char *path, int writable) {
  void *addr = dbm_schema_address();
  void *h = open_schema(path, writable ? 0x1b0 : 0x80, addr);
  if (h)
    schema_base_address = writable ? 0 : reinterpret_cast<uintptr_t>(addr);
  return h;
}

extern "C" void *qenu_schema_merge_dbs_open(const char *path, int writable, int at_fixed_address) {
  void *addr = at_fixed_address ? dbm_schema_address() : nullptr;
  void *h = open_schema(path, writable ? 0x41b0 : 0x4080, addr);
  if (h)
    schema_base_address = at_fixed_address && !writable ? reinterpret_cast<uintptr_t>(addr) : 0;
  return h;
}

extern "C" void dbs_close(void *handle) {
  schema_base_address = 0;
  if (!handle)
    return;
  if (handle == db_schema_memory) {
    clear_globals();
    ddl_actions_reset();
  }
  dbm_close(handle);
}

extern "C" dbs_header_t *dbs_header(void *handle) {
  return handle ? static_cast<dbs_header_t *>(dbm_header(handle)) : nullptr;
}

extern "C" uint32_t dbs_daemon_count(void) {
  return db_schema ? db_schema->dh_ndaemons : 0;
}

extern "C" int ddl_schema_open(const char *path, const char *package, uint32_t sequence) {
  if (db_schema_memory)
    dbs_close(db_schema_memory);
  db_schema_memory = dbs_open(path, 0);
  if (!db_schema_memory) {
    tavs_error("could not open database schema");
    return -1;
  }
  db_schema = dbs_header(db_schema_memory);
  tavix::varnel::schema_internal::map_begin = reinterpret_cast<uintptr_t>(db_schema_memory);
  tavix::varnel::schema_internal::map_end =
      tavix::varnel::schema_internal::map_begin + dbm_size(db_schema_memory);
  if (!db_schema || !header_ok(db_schema)) {
    tavs_error("database schema is corrupted: %s", dbm_filename(db_schema_memory));
    dbs_close(db_schema_memory);
    return -1;
  }
  const auto *engine = static_cast<const dbm_engine_header_t *>(db_schema_memory);
  if (package && db_schema) {
    for (int id = 0; id < 256 && db_schema->dh_packages[id]; id++) {
      const char *name = static_cast<const char *>(ddl_sptr(&db_schema->dh_packages[id]));
      if (!name || strcmp(name, package) != 0)
        continue;
      if (sequence && sequence != engine->eh_pkg_seq[id]) {
        varnel_log_event(LOG_LOCAL7 | LOG_ALERT, "UI_SCHEMA_SEQUENCE_ERROR", 8,
                         "UI_SCHEMA_SEQUENCE_ERROR: Schema sequence number mismatch");
        dbs_close(db_schema_memory);
        return -1;
      }
      break;
    }
  }
  memcpy(sequence_number, engine->eh_pkg_seq, sizeof sequence_number);
  ddc_root = db_schema ? static_cast<ddl_node_t *>(ddl_sptr(&db_schema->dh_roots)) : nullptr;
  auto *nodes = db_schema ? static_cast<ddl_offset_t *>(ddl_sptr(&db_schema->dh_nodes)) : nullptr;
  // The file stores no length for the node-id table: its entries that lie
  // inside the file (header_ok put the table's start there) bound the ids a
  // node is looked up by, so a lookup costs one compare for its entry.
  uint64_t entries =
      nodes ? (tavix::varnel::schema_internal::map_end - reinterpret_cast<uintptr_t>(nodes)) /
                  sizeof(ddl_offset_t)
            : 0;
  tavix::varnel::schema_internal::node_count =
      uint32_t(entries < UINT32_MAX ? entries : UINT32_MAX);
  ddc_node = nodes;
  return 0;
}

extern "C" void ddl_schema_close(void) {
  dbs_close(db_schema_memory);
}

extern "C" int package_name_to_index(const char *name) {
  if (!name || !db_schema)
    return -1;
  for (int id = 0; id < 256 && db_schema->dh_packages[id]; id++) {
    const char *p = static_cast<const char *>(ddl_sptr(&db_schema->dh_packages[id]));
    if (p && strcmp(p, name) == 0)
      return id;
  }
  return -1;
}

extern "C" const char *package_find_name(const char *name) {
  int id = package_name_to_index(name);
  return id < 0 ? nullptr : static_cast<const char *>(ddl_sptr(&db_schema->dh_packages[id]));
}

extern "C" const char *package_find(int id) {
  if (id < 0 || id > 255 || !db_schema)
    return nullptr;
  return static_cast<const char *>(ddl_sptr(&db_schema->dh_packages[id]));
}

extern "C" const char *const *packages_with_defaults(void) {
  static const char *const list[] = {"tavix-appaccel", nullptr};
  return list;
}

extern "C" uint8_t dbs_daemon_name_to_index(const char *name) {
  bool opened = false;
  if (!db_schema) {
    opened = ddl_schema_open(nullptr, nullptr, 0) == 0;
    if (!db_schema) {
      tavs_error("dbs_daemon_name_to_index db_schema is not initiailzed");
      return 0;
    }
  }
  unsigned id = 0;
  for (; id < 256 && db_schema->dh_daemons[id]; id++) {
    const char *d = static_cast<const char *>(ddl_sptr(&db_schema->dh_daemons[id]));
    if (name && d && strcmp(d, name) == 0)
      break;
  }
  if (opened)
    ddl_schema_close();
  // Indexes are one byte (and the database's daemon bit maps hold 256 bits):
  // a name missing from a full table has no index, and is refused rather
  // than given 0 by wrapping.
  if (id > UINT8_MAX) {
    tavs_error("dbs_daemon_name_to_index: %s: not among the %u daemon names, no index left",
               name ? name : "(null)", id);
    return 0;
  }
  return uint8_t(id);
}

// Asked at every step a groups view takes: the node helpers are the inline forms.
extern "C" void *ddl_get_placeholder(void *object, ddl_node_t *node, int flags) {
  using namespace tavix::varnel::schema_internal;
  ddl_node_t *n = node_deref(node);
  if (!n || !n->dn_nchildren)
    return nullptr;
  for (ddl_node_t *c = node_children(n); c && in_schema(c) && c->dn_name; c++)
    if (node_flag(c, DNF_PLACEHOLDER))
      return dom_get_child(object, c, flags);
  return nullptr;
}

extern "C" int das_get_dnid_by_path(const char *path) {
  if (!db_schema) {
    tavs_error("Failed to open schema");
    return -1;
  }
  char buf[1024];
  strlcpy(buf, path ? path : "", sizeof buf);
  ddl_node_t *cur = dnp_find_root_config();
  bool matched = false, wildcard = false;
  char *save = nullptr;
  for (char *tok = strtok_r(buf, " ", &save); tok && cur; tok = strtok_r(nullptr, " ", &save)) {
    if (strcmp(tok, "<*>") == 0) {
      if (!ddl_node_flag(cur, DNF_SETOF))
        return -1;
      wildcard = true;
      continue;
    }
    if (ddl_node_flag(cur, DNF_SETOF) && !wildcard)
      return -1;
    ddl_node_t *parent = ddl_node_deref(cur);
    cur = nullptr;
    matched = false;
    for (ddl_node_t *c = ddl_node_children(parent); c && in_schema(c) && c->dn_name; c++)
      if (strcmp(ddl_node_name(c), tok) == 0) {
        cur = c;
        matched = true;
        break;
      }
  }
  return matched && cur ? int(cur->dn_id) : -1;
}

extern "C" int das_get_dnid_by_object(const void *object) {
  static std::once_flag once;
  static uint32_t a, b, c;
  if (!object)
    return -1;
  std::call_once(once, [] {
    ddl_node_t *root = ddl_node_deref(dnp_find_root_config());
    ddl_node_t *kids = ddl_node_children(root);
    ddl_node_t *groups = ddl_node_deref(dnp_find_sibling(kids, "groups"));
    ddl_node_t *gk = ddl_node_children(groups);
    a = kids ? kids->dn_id : 0;
    b = gk ? gk->dn_id : 0;
    c = groups ? b + groups->dn_nchildren : 0;
  });
  uint32_t i = ddl_object_node_id(object);
  if (b < i && i < c)
    i = i - b + a;
  ddl_node_t *n = ddl_node_by_id(i);
  return n ? int(n->dn_id) : -1;
}
