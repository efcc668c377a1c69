// Lookup of one element by key in lists of 10,000 and 100,000 elements and a
// full walk, in the configuration database and in LMDB on the same keys;
// and the cost of nested locking (no system call below the outermost lock).
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ddl_store.h"
#include "schema_builder.h"
#include "sysctl_store.h"

namespace {

const char *const kSchema = R"(
package qkernel 7
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/vlans type=object model=2 flags=config
node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/vlans/vlan/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
)";

struct Fixture {
  std::string dir;
  std::unique_ptr<tavix::testing::SchemaBuilder> schema;
  void *db = nullptr;
  void *ctn = nullptr;
  MDB_env *env = nullptr;
  MDB_dbi dbi{};
  int n = 0;

  explicit Fixture(int count) : n(count) {
    char tmpl[] = "/tmp/cfgdb-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("TAVIX_ROOT", dir.c_str(), 1);
    uint32_t mem = 128u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    schema = std::make_unique<tavix::testing::SchemaBuilder>(kSchema);
    schema->load_in_memory();
    db = db_open2((dir + "/veltrin.db").c_str(), nullptr, nullptr, DBM_O_CREATE, 0);
    db_initialize(db);
    uint32_t f = 1;
    void *vl = db_object_make(db, db_root_get(db), schema->node("veltrin-config/vlans"), nullptr,
                              nullptr, nullptr, &f, 0);
    ddl_node_t *vn = schema->node("veltrin-config/vlans/vlan");
    for (int i = 0; i < n; i++) {
      std::string id = std::to_string(i * 7 + 1);
      const char *texts[16] = {id.c_str()};
      f = 1 | 0x100; // quiet: no change marks
      db_clear_ref(db, db_object_make(db, vl, vn, texts, nullptr, nullptr, &f, 0), 1);
    }
    ctn = dom_get_child(vl, vn, 0);
    db_clear_ref(db, vl, 1);
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644);
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (int i = 0; i < n; i++) {
      uint32_t k = htonl_(uint32_t(i * 7 + 1));
      MDB_val key{4, &k}, val{4, &k};
      mdb_put(txn, dbi, &key, &val, 0);
    }
    mdb_txn_commit(txn);
  }
  static uint32_t htonl_(uint32_t v) { return __builtin_bswap32(v); }
  ~Fixture() {
    mdb_env_close(env);
    db_close(db);
    schema->unload();
  }
};

Fixture &fixture(int n) {
  static Fixture *small = nullptr, *large = nullptr;
  Fixture *&f = n <= 10000 ? small : large;
  if (!f)
    f = new Fixture(n);
  return *f;
}

void BM_StoreLookup(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  uint32_t i = 0;
  for (auto _ : state) {
    uint32_t k = Fixture::htonl_(uint32_t((i++ % uint32_t(f.n)) * 7 + 1));
    void *e = db_first_element(f.db, f.ctn, &k, 4, 0);
    benchmark::DoNotOptimize(e);
    db_clear_ref(f.db, e, 1);
  }
}

// The same lookups by a reader that holds the database lock across them (the
// per-lookup cost without the outermost flock).
void BM_StoreLookupLocked(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  uint32_t i = 0;
  db_lock(f.db);
  for (auto _ : state) {
    uint32_t k = Fixture::htonl_(uint32_t((i++ % uint32_t(f.n)) * 7 + 1));
    void *e = db_first_element(f.db, f.ctn, &k, 4, 0);
    benchmark::DoNotOptimize(e);
    db_clear_ref(f.db, e, 1);
  }
  db_unlock(f.db);
}

void BM_LmdbLookup(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  uint32_t i = 0;
  MDB_txn *txn;
  mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    uint32_t k = Fixture::htonl_(uint32_t((i++ % uint32_t(f.n)) * 7 + 1));
    MDB_val key{4, &k}, val;
    benchmark::DoNotOptimize(mdb_get(txn, f.dbi, &key, &val));
  }
  mdb_txn_abort(txn);
}

void BM_StoreWalk(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  const dom_model_t *r = dom_row(f.ctn);
  for (auto _ : state) {
    int n = 0;
    for (void *e = r->dm_first_element(f.db, f.ctn, nullptr, 0, nullptr, 0); e;
         e = r->dm_next_element(f.db, f.ctn, e, nullptr, 0, nullptr, 0))
      n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LmdbWalk(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  for (auto _ : state) {
    MDB_txn *txn;
    MDB_cursor *cur;
    mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn);
    mdb_cursor_open(txn, f.dbi, &cur);
    MDB_val k, v;
    int n = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      n++;
    benchmark::DoNotOptimize(n);
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// With the lock held, nested lock and unlock make no system call.
void BM_NestedLock(benchmark::State &state) {
  Fixture &f = fixture(10000);
  db_lock(f.db);
  for (auto _ : state) {
    db_lock(f.db);
    db_unlock(f.db);
  }
  db_unlock(f.db);
}

BENCHMARK(BM_StoreLookup)->Arg(10000)->Arg(100000);
BENCHMARK(BM_StoreLookupLocked)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LmdbLookup)->Arg(10000)->Arg(100000);
BENCHMARK(BM_StoreWalk)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LmdbWalk)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NestedLock);

} // namespace

BENCHMARK_MAIN();
