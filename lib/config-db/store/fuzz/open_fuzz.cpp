// Fuzz target of the configuration database open path. A sound database is
// made once; each input is a list of byte edits (4-byte little-endian
// offset, 1-byte value) applied to a copy of it. The copy must be refused or
// opened as a database whose root and object-id map can be read and whose
// every object can be walked to, read and looked up again; never a crash or
// a walk that does not end (the open checks only the headers; everything
// else is checked where it is read). The sound database
// holds a small configuration of every stored list model and the deletion
// records of two deleted elements (a tree entry and a list member). Offsets with bit 31
// clear fall in the first 8 KiB (engine and user headers), others anywhere in
// the file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ddl_store.h"
#include "schema_builder.h"
#include "schema_client.h"
#include "sysctl_store.h"

namespace {

const char kSchema[] = R"(
package qkernel 7
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/host-name type=string flags=config value-size=256 model=1
node veltrin-config/system/port type=uint flags=config value-size=4 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/mtu type=uint flags=config value-size=4 model=1
node veltrin-config/vlans type=object model=2 flags=config
node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/vlans/vlan/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/routing type=object model=2 flags=config
node veltrin-config/routing/route type=object model=8 flags=config,setof,list nidents=2
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/metric type=uint flags=config,identmatch,identifier value-size=4 model=1
node veltrin-config/policy type=object model=10 flags=config,setof,list nidents=1
node veltrin-config/policy/name type=string flags=config,identmatch,identifier,nokeyword value-size=300 model=1
)";

tavix::testing::SchemaBuilder *g_schema;

void *make(void *db, void *parent, const char *path, const char *ident = nullptr,
           const char *ident2 = nullptr) {
  const char *texts[3] = {ident, ident2, nullptr};
  uint32_t f = 0x1;
  void *o = db_object_make(db, parent, g_schema->node(path), ident ? texts : nullptr, nullptr,
                           nullptr, &f, 0);
  if (!o)
    abort();
  return o;
}

void fill(void *db) {
  db_initialize(db);
  void *root = db_root_get(db);
  void *sys = make(db, root, "veltrin-config/system");
  db_attr_set(db, sys, g_schema->node("veltrin-config/system/host-name"), "edge-1", nullptr, 0, 0);
  db_attr_set(db, sys, g_schema->node("veltrin-config/system/port"), "22", nullptr, 0, 0);
  void *ifs = make(db, root, "veltrin-config/interfaces");
  void *vls = make(db, root, "veltrin-config/vlans");
  void *rts = make(db, root, "veltrin-config/routing");
  const char *names[] = {"ge-0/0/0", "ge-0/0/1", "xe-1/0/0"};
  const char *ids[] = {"10", "20", "30"};
  for (int i = 0; i < 3; i++) {
    void *e = make(db, ifs, "veltrin-config/interfaces/interface", names[i]);
    db_attr_set(db, e, g_schema->node("veltrin-config/interfaces/interface/mtu"), "1500", nullptr,
                0, 0);
    db_clear_ref(db, e, 0);
    void *vlan = make(db, vls, "veltrin-config/vlans/vlan", ids[i]);
    void *policy = make(db, root, "veltrin-config/policy", names[i]);
    db_clear_ref(db, make(db, rts, "veltrin-config/routing/route", names[i], ids[i]), 0);
    // The last ones are deleted once committed: deletion records of a tree
    // entry and of a long-identifier list member, which the walk reads back.
    if (i == 2) {
      db_set_object_auth_method(
          [](uint32_t, uint32_t, void *, int op, const char **) { return op == 2 ? 1 : 0; });
      for (void *o : {vlan, policy}) {
        static_cast<ddl_object_t *>(o)->do_flags |= DOF_COMMITTED;
        db_object_delete(db, o, ddl_node_by_id(static_cast<ddl_object_t *>(o)->do_id), 1);
      }
      db_set_object_auth_method(nullptr);
    }
    db_clear_ref(db, vlan, 0);
    db_clear_ref(db, policy, 0);
  }
  for (void *o : {sys, ifs, vls, rts})
    db_clear_ref(db, o, 0);
}

// Looks an element of a keyed list up again by the key it sits under in the
// list's element tree.
void lookup_again(void *db, void *ctn, void *elt) {
  auto *c = static_cast<const ddl_object_t *>(ctn);
  if (c->do_model != MODEL_BASCTN && c->do_model != MODEL_ORDCTN && c->do_model != MODEL_MULCTN)
    return;
  auto *root = reinterpret_cast<const dbm_patroot_t *>(static_cast<const uint8_t *>(ctn) + 56);
  if (root->pr_flags & DBM_PAT_KEY_BY_POINTER)
    return;
  auto *node = static_cast<const dbm_patnode_t *>(elt);
  int len = node->pn_length ? node->pn_length : root->pr_key_bytes;
  const uint8_t *key =
      static_cast<const uint8_t *>(elt) + sizeof(dbm_patnode_t) + root->pr_key_offset;
  (void)db_first_element(db, ctn, key, len, DOV_DELETED);
}

// Reads what a reader reads of an object: its value, its parent chain and
// its path text (which climbs to the root).
void read_object(void *db, void *obj) {
  const dom_model_t *r = dom_row(obj);
  ddl_node_t *node = ddl_node_by_id(static_cast<const ddl_object_t *>(obj)->do_id);
  int len = 0;
  if (r->dm_value && node)
    (void)r->dm_value(obj, node, &len);
  for (void *p = dom_get_parent(obj); p; p = dom_get_parent(p)) {
  }
  char text[512];
  (void)db_get_path2(db, obj, nullptr, nullptr, text, sizeof text, 1);
  // The deletion records below it, each text read whole.
  (void)ddop_walk(
      db, obj,
      [](void *, ddop_entry_t *, const char *t, int length, void *) {
        // A reader copies the whole text it is given.
        std::string copy(t, size_t(length > 0 ? length : 0));
        volatile char last = copy.empty() ? 0 : copy.back();
        (void)last;
        return 0;
      },
      nullptr, 0);
}

// Walks the subtree of obj through the model table, reads every object and
// looks each element up again by its key. No budget: every walk must end on
// its own, however the file is damaged (a hang is a finding).
void walk(void *db, void *obj, int depth) {
  if (!obj || depth > 64)
    return;
  read_object(db, obj);
  const dom_model_t *r = dom_row(obj);
  if (!r || !r->dm_first_element)
    return;
  for (void *c = r->dm_first_element(db, obj, nullptr, 0, nullptr, DOV_DELETED); c;
       c = r->dm_next_element(db, obj, c, nullptr, 0, nullptr, DOV_DELETED)) {
    lookup_again(db, obj, c);
    walk(db, c, depth + 1);
  }
}

void search(void *db, void *root) {
  static const char *const tops[] = {"system", "interfaces", "vlans", "routing", "policy"};
  for (const char *t : tops)
    if (void *c = db_get_child_by_name_active(db, root, t))
      (void)db_first_element(db, c, nullptr, 0, DOV_DELETED);
  if (void *ifs = db_get_child(db, root, g_schema->node("veltrin-config/interfaces"))) {
    static const char key[] = "ge-0/0/1";
    (void)db_first_element(db, ifs, key, int(sizeof key), DOV_DELETED);
  }
}

struct Base {
  std::string dir, path, scratch;
  std::vector<uint8_t> bytes;
};

Base &base() {
  static Base b = [] {
    Base x;
    char tmpl[] = "/tmp/cfgdb-fuzz-XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    x.dir = tmpl;
    setenv("TAVIX_ROOT", tmpl, 1);
    uint32_t mem = 128u << 20; // a small object-id map
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    x.path = x.dir + "/base.db";
    x.scratch = x.dir + "/fuzz.db";
    g_schema = new tavix::testing::SchemaBuilder(kSchema);
    g_schema->load_in_memory();
    void *db = db_open2(x.path.c_str(), nullptr, nullptr, DBM_O_CREATE, 0);
    if (!db)
      abort();
    fill(db);
    db_close(db);
    int fd = open(x.path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
      abort();
    x.bytes.resize(size_t(st.st_size));
    if (read(fd, x.bytes.data(), x.bytes.size()) != ssize_t(x.bytes.size()))
      abort();
    close(fd);
    return x;
  }();
  return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Base &b = base();
  std::vector<uint8_t> file = b.bytes;
  for (size_t i = 0; i + 5 <= size && i < 5 * 64; i += 5) {
    uint32_t off;
    memcpy(&off, data + i, 4);
    size_t at = (off & 0x80000000u) ? (off & 0x7fffffffu) % file.size() : off % 8192;
    file[at] = data[i + 4];
  }
  int fd = open(b.scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return 0;
  bool ok = write(fd, file.data(), file.size()) == ssize_t(file.size());
  close(fd);
  if (!ok)
    return 0;
  ddl_debug |= 0x20000; // verify the allocator on every open
  void *db = db_open2(b.scratch.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  if (db) {
    void *root = db_root_get(db);
    (void)db_oid_count(db);
    walk(db, root, 0);
    if (root)
      search(db, root);
    db_close(db);
  }
  return 0;
}
