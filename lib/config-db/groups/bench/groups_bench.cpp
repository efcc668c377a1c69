// A full walk of inherited configuration: 4,000 interfaces with 4 units
// each, 20 groups (3 with wildcard elements) applied at the root and per
// interface, read through groups views; beside the same configuration stored
// expanded and walked through the store's own methods, and an LMDB cursor
// over the same leaf keys. Both walks sum the value bytes they visit, and
// the views' walk reports its arena allocations per visited object. A
// second benchmark builds the groups view of a depth-6 object.
#include <lmdb.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ddl_groups.h"
#include "groups_fixture.h"
#include "sysctl_store.h"

using namespace tavix::testing;

namespace {

constexpr int kInterfaces = 4000;
constexpr int kUnits = 4;
constexpr int kGroups = 20;
constexpr int kWildGroups = 3;

std::string ifname(int i) {
  return std::string("ge-") + std::to_string(i);
}

// Builds one database: with groups (expanded = false) or with every
// inherited value stored on the interfaces themselves.
void build(const TempRoot &root, const char *file, bool expanded) {
  Committer c(root, file);
  auto make = [&](void *p, const char *path, std::vector<const char *> ids = {}, uint32_t f = 0x1) {
    return c.make(p, path, std::move(ids), f);
  };
  if (!expanded) {
    for (int g = 0; g < kGroups; g++) {
      std::string name = std::string("G") + std::to_string(g);
      void *ge = make(c.root(), "groups", {name.c_str()}, 0x3);
      void *ifs = make(ge, "groups/interfaces", {}, 0x3);
      if (g < kWildGroups) {
        void *e = make(ifs, "groups/interfaces/interface", {g == 0 ? "<ge-*>" : "<*>"}, 0x3);
        c.set(e, "groups/interfaces/interface/description", name.c_str(), DTF_GROUPS);
      } else {
        for (int i = g; i < kInterfaces; i += kGroups) {
          std::string n = ifname(i);
          void *e = make(ifs, "groups/interfaces/interface", {n.c_str()}, 0x3);
          c.set(e, "groups/interfaces/interface/mtu", "9000", DTF_GROUPS);
        }
      }
    }
    for (int g = 0; g < kGroups / 2; g++) {
      std::string name = std::string("G") + std::to_string(g);
      make(c.root(), "apply-groups", {name.c_str()});
    }
  }
  void *ifs = make(c.root(), "interfaces");
  for (int i = 0; i < kInterfaces; i++) {
    std::string n = ifname(i);
    void *e = make(ifs, "interfaces/interface", {n.c_str()});
    if (expanded) {
      c.set(e, "interfaces/interface/description", "G0");
      if (i % kGroups >= kWildGroups)
        c.set(e, "interfaces/interface/mtu", "9000");
    } else {
      void *h = make(e, "interfaces/interface/holder");
      std::string g = std::string("G") + std::to_string(kGroups / 2 + i % (kGroups / 2));
      make(h, "interfaces/interface/holder/apply-groups", {g.c_str()});
    }
    for (int u = 0; u < kUnits; u++) {
      std::string un = std::to_string(u);
      void *ue = make(e, "interfaces/interface/unit", {un.c_str()});
      c.set(ue, "interfaces/interface/unit/family", "inet");
    }
  }
  c.commit();
}

struct Data {
  std::unique_ptr<TempRoot> root{new TempRoot};
  MDB_env *env = nullptr;
  MDB_dbi dbi{};
  Data() {
    uint32_t mem = 512u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    write_schema(*root, groups_schema());
    ddl_groups_read_only(1);
    build(*root, "/var/run/db/groups.data", false);
    build(*root, "/var/run/db/expanded.data", true);
    std::string dir = root->path("/lmdb");
    root->mkdirs("/lmdb");
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644);
    MDB_txn *t;
    mdb_txn_begin(env, nullptr, 0, &t);
    mdb_dbi_open(t, nullptr, 0, &dbi);
    auto put = [&](const std::string &k, const std::string &v) {
      MDB_val kv{k.size(), const_cast<char *>(k.data())};
      MDB_val vv{v.size() + 1, const_cast<char *>(v.c_str())};
      mdb_put(t, dbi, &kv, &vv, 0);
    };
    for (int i = 0; i < kInterfaces; i++) {
      std::string n = ifname(i);
      put(n + "/name", n);
      put(n + "/description", "G0");
      if (i % kGroups >= kWildGroups)
        put(n + "/mtu", "9000");
      for (int u = 0; u < kUnits; u++) {
        put(n + "/unit/" + std::to_string(u) + "/name", std::to_string(u));
        put(n + "/unit/" + std::to_string(u) + "/family", "inet");
      }
    }
    mdb_txn_commit(t);
  }
};

Data &data() {
  static Data d;
  return d;
}

// Sums the value bytes below o through the model methods; counts objects.
void walk(void *db, void *o, size_t &bytes, long &objects) {
  const dom_model_t *row = dom_row(o);
  if (!row->dm_first_element)
    return;
  for (void *c = row->dm_first_element(db, o, nullptr, 0, nullptr, 1); c;) {
    ddl_make_ref(c);
    objects++;
    int m = static_cast<ddl_object_t *>(c)->do_model;
    if (m == MODEL_ATTRIB) {
      int length = 0;
      dom_row(c)->dm_value(c, ddl_node_by_id(static_cast<ddl_object_t *>(c)->do_id), &length);
      bytes += size_t(length);
    } else {
      walk(db, c, bytes, objects);
    }
    void *next = row->dm_next_element(db, o, c, nullptr, 0, nullptr, 1);
    ddl_clear_ref(c);
    c = next;
  }
}

struct Open {
  void *db;
  explicit Open(const char *file) {
    ddl_schema_open(data().root->path("/var/run/db/schema.db").c_str(), nullptr, 0);
    db = db_open2(data().root->path(file).c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  }
  ~Open() {
    db_close(db);
    ddl_schema_close();
  }
};

void BM_InheritedWalkThroughViews(benchmark::State &state) {
  Open o("/var/run/db/groups.data");
  long objects = 0, allocations = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    long before = ddl_groups_arena_allocations();
    void *v = ddl_groups_create(o.db, db_root_get(o.db), 272);
    objects = 0;
    bytes = 0;
    walk(o.db, v, bytes, objects);
    ddl_groups_destroy(o.db, v);
    allocations = ddl_groups_arena_allocations() - before;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["objects"] = double(objects);
  state.counters["bytes"] = double(bytes);
  state.counters["arena_allocs_per_object"] = double(allocations) / double(objects);
}
BENCHMARK(BM_InheritedWalkThroughViews)->Unit(benchmark::kMillisecond);

void BM_ExpandedWalkThroughTheStore(benchmark::State &state) {
  Open o("/var/run/db/expanded.data");
  long objects = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    objects = 0;
    bytes = 0;
    walk(o.db, db_root_get(o.db), bytes, objects);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["objects"] = double(objects);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ExpandedWalkThroughTheStore)->Unit(benchmark::kMillisecond);

void BM_LmdbCursorWalk(benchmark::State &state) {
  Data &d = data();
  size_t bytes = 0;
  long n = 0;
  for (auto _ : state) {
    MDB_txn *t;
    MDB_cursor *cur;
    mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &t);
    mdb_cursor_open(t, d.dbi, &cur);
    MDB_val k, v;
    bytes = 0;
    n = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      bytes += v.mv_size - 1;
      n++;
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(t);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["leaves"] = double(n);
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_LmdbCursorWalk)->Unit(benchmark::kMillisecond);

void BM_CreateViewOfADepthSixObject(benchmark::State &state) {
  Open o("/var/run/db/groups.data");
  // root > interfaces > interface container > ge-7 > unit container > unit 2
  void *root = db_root_get(o.db);
  ddl_node_t *rn = ddl_node_by_id(static_cast<ddl_object_t *>(root)->do_id);
  auto child = [](void *p, const char *name) -> void * {
    ddl_node_t *n = ddl_node_by_id(static_cast<ddl_object_t *>(p)->do_id);
    for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++)
      if (strcmp(ddl_node_name(c), name) == 0)
        return dom_get_child(p, c, 1);
    return nullptr;
  };
  (void)rn;
  void *ifs = child(root, "interfaces");
  void *ctn = child(ifs, "interface");
  void *e = db_find_by_ident(o.db, ctn, "ge-7", 0);
  void *units = child(e, "unit");
  void *u = db_find_by_ident(o.db, units, "2", 0);
  for (auto _ : state) {
    void *v = ddl_groups_create(o.db, u, 272);
    benchmark::DoNotOptimize(v);
    ddl_groups_destroy(o.db, v);
  }
  db_clear_ref(o.db, u, 1);
  db_clear_ref(o.db, e, 1);
}
BENCHMARK(BM_CreateViewOfADepthSixObject)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
