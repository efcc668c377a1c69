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
#include "groups_config.h"
#include "groups_fixture.h"
#include "sysctl_store.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

// One shared fixture for every benchmark: a temporary root with the groups schema, the
// configuration with groups, the same configuration stored expanded, and an LMDB database holding
// one key per expanded leaf.
struct Data {
  std::unique_ptr<TempRoot> root{new TempRoot};
  MDB_env *env = nullptr;
  MDB_dbi dbi{};
  Data() {
    // 512u << 20 is 536,870,912, set as hw.physmem before the schema and databases are written.
    uint32_t mem = 512u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    write_schema(*root, groups_schema());
    ddl_groups_read_only(1);
    build(*root, "/var/run/db/groups.data", false);
    build(*root, "/var/run/db/expanded.data", true);
    std::string dir = root->path("/lmdb");
    root->mkdirs("/lmdb");
    mdb_env_create(&env);
    // The map size is 1 << 30 bytes; the puts below write 43,400 keys: 4,000 interfaces × (name,
    // description, 4 × 2 unit leaves) plus 3,400 mtu keys.
    mdb_env_set_mapsize(env, size_t(1) << 30);
    mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644);
    MDB_txn *t;
    mdb_txn_begin(env, nullptr, 0, &t);
    mdb_dbi_open(t, nullptr, 0, &dbi);
    auto put = [&](const std::string &k, const std::string &v) {
      MDB_val kv{k.size(), const_cast<char *>(k.data())};
      // Each value is stored with its terminating NUL, so the cursor walk subtracts one byte per
      // value to sum the same text bytes as the model walks.
      MDB_val vv{v.size() + 1, const_cast<char *>(v.c_str())};
      mdb_put(t, dbi, &kv, &vv, 0);
    };
    // Keys are only the interface name plus a path, e.g. "ge-7/unit/2/family" holding "inet";
    // written in this loop's order, they are read back in LMDB's byte order.
    for (int i = 0; i < kInterfaces; i++) {
      std::string n = ifname(i);
      put(n + "/name", n);
      put(n + "/description", "G0");
      // Mirrors the expanded build: interfaces with i % 20 < 3 (ge-0, ge-1, ge-2, ge-20, …) get no
      // mtu, so 17 of each 20 do.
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

// Built on first call and shared by all benchmarks in the process.
Data &data() {
  static Data d;
  return d;
}

struct Open : Reader {
  // Calling data() in the initializer builds the fixture before the file is opened.
  explicit Open(const char *file) : Reader(*data().root, file) {}
};

void BM_InheritedWalkThroughViews(benchmark::State &state) {
  Open o("/var/run/db/groups.data");
  long objects = 0, allocations = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The arena counter is read around one create, walk and destroy; only the last round's
    // difference is reported.
    long before = ddl_groups_arena_allocations();
    void *v = ddl_groups_create(o.db, db_root_get(o.db), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
    // Reset each round so the counters describe a single walk, not a sum over rounds.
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
    // A read-only transaction per round, so its begin and abort are inside the timing.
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
  // Matches a child by name in the schema node's children array, which ends at an entry with a
  // null dn_name; returns nullptr when none matches.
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
  // Entries below a container are found by identifier, not by schema name.
  void *e = db_find_by_ident(o.db, ctn, "ge-7", 0);
  void *units = child(e, "unit");
  void *u = db_find_by_ident(o.db, units, "2", 0);
  // The path is resolved once; only the view's creation and destruction are timed.
  for (auto _ : state) {
    void *v = ddl_groups_create(o.db, u, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
    benchmark::DoNotOptimize(v);
    ddl_groups_destroy(o.db, v);
  }
  // Releases the two objects found by identifier.
  db_clear_ref(o.db, u, 1);
  db_clear_ref(o.db, e, 1);
}
BENCHMARK(BM_CreateViewOfADepthSixObject)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
