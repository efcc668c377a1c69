// Lookup of one element by key in lists of 10,000, 100,000 and 200,000
// elements (keys in order and in random order; every key must be found), full
// walks of lists whose elements were created in key order and in random order
// (every element must be met, in key order), and a read-only or writable open
// followed by the first lookup in databases of about 1, 8 and 30 MB; each
// beside LMDB on the same keys: a read transaction per lookup (renew, get,
// reset) for the lookups that take the lock themselves, and mdb_get in one
// open transaction for those that run with the lock held (through a writable
// handle, which writes a reference count per lookup, and through a read-only
// one, which does not, as the daemons' handles). The reporter prints
// each ours/LMDB time ratio at the end. The databases are kept as the system
// keeps them (mode 0600); the temporary directories are removed at exit.
#include <lmdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench_schema.h"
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

uint32_t key_of(uint32_t i) {
  return __builtin_bswap32(i * 7 + 1);
}

// The schema, loaded once for every database of the run.
tavix::testing::SchemaBuilder &schema() {
  static tavix::testing::SchemaBuilder *s =
      tavix::varnel_bench::load_bench_schema(kSchema, "bench");
  return *s;
}

// The list container of an open database.
void *list_of(void *db) {
  void *vl = dom_get_child(db_root_get(db), schema().node("veltrin-config/vlans"), 0);
  return vl ? dom_get_child(vl, schema().node("veltrin-config/vlans/vlan"), 0) : nullptr;
}

struct Fixture {
  std::string dir, file;
  void *db = nullptr;
  void *ctn = nullptr;
  MDB_env *env = nullptr;
  MDB_dbi dbi{};
  int n = 0;
  std::vector<uint32_t> in_order, shuffled; // keys

  // count elements, or (count 0) as many as make the file at least min_mb;
  // created in key order or (shuffled) in random order.
  // With readonly, the database is opened read-only once made, as the daemons
  // open it: lookups then write no reference count.
  Fixture(int count, size_t min_mb, bool shuffle_create = false, bool readonly = false) : n(count) {
    schema();
    char tmpl[] = "/tmp/cfgdb-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/veltrin.db";
    db = db_open2(file.c_str(), nullptr, nullptr, DBM_O_CREATE, 0);
    db_initialize(db);
    uint32_t f = 1;
    void *vl = db_object_make(db, db_root_get(db), schema().node("veltrin-config/vlans"), nullptr,
                              nullptr, nullptr, &f, 0);
    ddl_node_t *vn = schema().node("veltrin-config/vlans/vlan");
    std::vector<int> create_order;
    for (int i = 0; i < count; i++)
      create_order.push_back(i);
    if (shuffle_create)
      std::shuffle(create_order.begin(), create_order.end(), std::mt19937(7));
    db_lock(db);
    for (int i = 0; count == 0 ? dbm_size(db) < (min_mb << 20) : i < count; i++) {
      std::string id = std::to_string((count == 0 ? i : create_order[size_t(i)]) * 7 + 1);
      const char *texts[16] = {id.c_str()};
      f = 1 | 0x100; // quiet: no change marks
      db_clear_ref(db, db_object_make(db, vl, vn, texts, nullptr, nullptr, &f, 0), 1);
      n = i + 1;
    }
    db_unlock(db);
    db_clear_ref(db, vl, 1);
    db_close(db);
    chmod(file.c_str(), 0600);
    db = db_open2(file.c_str(), nullptr, nullptr, readonly ? DBM_O_RDONLY : 0, 0);
    ctn = list_of(db);
    for (int i = 0; i < n; i++)
      in_order.push_back(key_of(uint32_t(i)));
    shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
    warm();
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0600);
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (int i = 0; i < n; i++) {
      uint32_t k = key_of(uint32_t(i));
      MDB_val key{4, &k}, val{4, &k};
      mdb_put(txn, dbi, &key, &val, 0);
    }
    mdb_txn_commit(txn);
  }
  const std::vector<uint32_t> &keys(int64_t random) const { return random ? shuffled : in_order; }
  // One pass over every key, untimed, before each run of lookups, on both
  // sides. A lookup in a database opened for writing writes the element's
  // reference count, and the first write to a page the kernel has written
  // back since (pages dirty for 30 s are) takes a page fault: runs that began
  // a minute after the fixture was made would measure the faults of the
  // whole file at once, where a reader meets them spread over its reads.
  void warm() {
    for (uint32_t k : in_order)
      db_clear_ref(db, db_first_element(db, ctn, &k, 4, 0), 1);
    if (env == nullptr)
      return;
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    for (uint32_t k : in_order) {
      MDB_val key{4, &k}, val;
      mdb_get(txn, dbi, &key, &val);
    }
    mdb_txn_abort(txn);
  }
  ~Fixture() {
    mdb_env_close(env);
    db_close(db);
    std::filesystem::remove_all(dir);
  }
};

// Fixtures live until exit, when they are destroyed (and their files removed).
Fixture &fixture(int n, size_t min_mb = 0, bool shuffle_create = false, bool readonly = false) {
  static std::map<std::tuple<int, size_t, bool, bool>, std::unique_ptr<Fixture>> all;
  auto &f = all[{n, min_mb, shuffle_create, readonly}];
  if (!f)
    f = std::make_unique<Fixture>(n, min_mb, shuffle_create, readonly);
  return *f;
}

// Looks every key of the fixture up in turn, in the order range(1) names;
// with hold, under one lock taken around them all; with readonly, through a
// read-only handle.
void lookups(benchmark::State &state, bool hold, bool readonly = false) {
  Fixture &f = fixture(int(state.range(0)), 0, false, readonly);
  const std::vector<uint32_t> &keys = f.keys(state.range(1));
  f.warm();
  size_t i = 0;
  long missed = 0;
  if (hold)
    db_lock(f.db);
  for (auto _ : state) {
    uint32_t k = keys[i];
    if (++i == keys.size())
      i = 0;
    void *e = db_first_element(f.db, f.ctn, &k, 4, 0);
    missed += e == nullptr;
    db_clear_ref(f.db, e, 1);
  }
  if (hold)
    db_unlock(f.db);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}

// Lookups that take the database lock themselves (as every reader's lookup
// does when it holds nothing).
void BM_StoreLookup(benchmark::State &state) {
  lookups(state, false);
}

// The same lookups by a reader that holds the database lock across them.
void BM_StoreLookupLocked(benchmark::State &state) {
  lookups(state, true);
}

// The same with the lock held, through a handle opened read-only, where the
// lookups write no reference count: beside BM_StoreLookupLocked it shows what
// the count written by every lookup of a writable handle costs.
void BM_StoreLookupReadOnly(benchmark::State &state) {
  lookups(state, true, true);
}

// A read transaction per lookup: LMDB's counterpart of BM_StoreLookup.
void BM_LmdbLookupTxn(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  const std::vector<uint32_t> &keys = f.keys(state.range(1));
  f.warm();
  size_t i = 0;
  long missed = 0;
  MDB_txn *txn;
  mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn);
  mdb_txn_reset(txn);
  for (auto _ : state) {
    uint32_t k = keys[i];
    if (++i == keys.size())
      i = 0;
    mdb_txn_renew(txn);
    MDB_val key{4, &k}, val;
    missed += mdb_get(txn, f.dbi, &key, &val) != 0 || memcmp(val.mv_data, &k, 4) != 0;
    mdb_txn_reset(txn);
  }
  mdb_txn_abort(txn);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}

// mdb_get in one open transaction: the counterpart of BM_StoreLookupLocked.
void BM_LmdbLookup(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)));
  const std::vector<uint32_t> &keys = f.keys(state.range(1));
  f.warm();
  size_t i = 0;
  long missed = 0;
  MDB_txn *txn;
  mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    uint32_t k = keys[i];
    if (++i == keys.size())
      i = 0;
    MDB_val key{4, &k}, val;
    missed += mdb_get(txn, f.dbi, &key, &val) != 0 || memcmp(val.mv_data, &k, 4) != 0;
  }
  mdb_txn_abort(txn);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}

// A full walk of the list of range(0) elements created in key order (/0) or
// in random order (/1); every element is met, in key order.
void BM_StoreWalk(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)), 0, state.range(1) != 0);
  const dom_model_t *r = dom_row(f.ctn);
  for (auto _ : state) {
    int n = 0;
    long wrong = 0;
    db_lock(f.db);
    for (void *e = r->dm_first_element(f.db, f.ctn, nullptr, 0, nullptr, 0); e;
         e = r->dm_next_element(f.db, f.ctn, e, nullptr, 0, nullptr, 0)) {
      // The element's key: at 64 in a basic element, 72 in the others.
      size_t at = static_cast<ddl_object_t *>(e)->do_model == MODEL_BASELT ? 64 : 72;
      uint32_t k;
      memcpy(&k, static_cast<uint8_t *>(e) + at, 4);
      wrong += n >= f.n || k != f.in_order[size_t(n)];
      n++;
    }
    db_unlock(f.db);
    if (n != f.n || wrong != 0)
      state.SkipWithError("the walk missed elements or left key order");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LmdbWalk(benchmark::State &state) {
  Fixture &f = fixture(int(state.range(0)), 0, state.range(1) != 0);
  for (auto _ : state) {
    MDB_txn *txn;
    MDB_cursor *cur;
    mdb_txn_begin(f.env, nullptr, MDB_RDONLY, &txn);
    mdb_cursor_open(txn, f.dbi, &cur);
    MDB_val k, v;
    int n = 0;
    long wrong = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      wrong += n >= f.n || memcmp(v.mv_data, &f.in_order[size_t(n)], 4) != 0;
      n++;
    }
    if (n != f.n || wrong != 0)
      state.SkipWithError("the walk missed elements or left key order");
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

// Open of an existing database of about range(0) MB (read-only, or writable
// with range(1)), the first lookup, and the close.
void BM_StoreOpen(benchmark::State &state) {
  Fixture &f = fixture(0, size_t(state.range(0)));
  uint32_t k = f.in_order[f.in_order.size() / 2];
  int flags = state.range(1) ? 0 : DBM_O_RDONLY;
  for (auto _ : state) {
    void *db = db_open2(f.file.c_str(), nullptr, nullptr, flags, 0);
    void *ctn = db ? list_of(db) : nullptr;
    void *e = ctn ? db_first_element(db, ctn, &k, 4, 0) : nullptr;
    if (e == nullptr) {
      state.SkipWithError("open or lookup failed");
      break;
    }
    db_clear_ref(db, e, 1);
    db_close(db);
  }
  state.counters["MB"] = double(dbm_size(f.db)) / (1 << 20);
}

// The LMDB environment of the same keys: open, the first read transaction
// and lookup, and the close.
void BM_LmdbOpen(benchmark::State &state) {
  Fixture &f = fixture(0, size_t(state.range(0)));
  uint32_t k = f.in_order[f.in_order.size() / 2];
  for (auto _ : state) {
    MDB_env *env;
    MDB_txn *txn;
    MDB_dbi dbi;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    MDB_val key{4, &k}, val;
    bool ok = mdb_env_open(env, f.dir.c_str(), MDB_RDONLY, 0600) == 0 &&
              mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0 &&
              mdb_dbi_open(txn, nullptr, 0, &dbi) == 0 && mdb_get(txn, dbi, &key, &val) == 0;
    if (!ok) {
      state.SkipWithError("LMDB open or lookup failed");
      mdb_env_close(env);
      break;
    }
    mdb_txn_abort(txn);
    mdb_env_close(env);
  }
}

// range(1): keys in random order.
BENCHMARK(BM_StoreLookup)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
BENCHMARK(BM_LmdbLookupTxn)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
BENCHMARK(BM_StoreLookupLocked)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
BENCHMARK(BM_StoreLookupReadOnly)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
BENCHMARK(BM_LmdbLookup)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
// range(1): elements created in random order.
BENCHMARK(BM_StoreWalk)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
BENCHMARK(BM_LmdbWalk)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
BENCHMARK(BM_NestedLock);
BENCHMARK(BM_StoreOpen)->ArgsProduct({{1, 8, 30}, {0, 1}});
BENCHMARK(BM_LmdbOpen)->Arg(1)->Arg(8)->Arg(30);

// Prints the results, then each ours/LMDB ratio of a pair run in this run:
// the lookups against a transaction per lookup or one transaction, walks
// against cursor walks, opens (read-only and writable) against LMDB's open.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {} // without colours: the lines go to files
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    static const std::pair<std::string, std::string> pairs[] = {
        {"BM_StoreLookup/", "BM_LmdbLookupTxn/"},
        {"BM_StoreLookupLocked/", "BM_LmdbLookup/"},
        {"BM_StoreLookupReadOnly/", "BM_LmdbLookup/"},
        {"BM_StoreWalk/", "BM_LmdbWalk/"},
    };
    for (auto &[name, t] : times_) {
      std::string anchor;
      for (auto &[ours, theirs] : pairs)
        if (name.rfind(ours, 0) == 0)
          anchor = theirs + name.substr(ours.size());
      if (name.rfind("BM_StoreOpen/", 0) == 0) // BM_StoreOpen/<MB>/<writable>
        anchor = "BM_LmdbOpen/" + name.substr(13, name.rfind('/') - 13);
      auto l = times_.find(anchor);
      if (!anchor.empty() && l != times_.end() && l->second > 0)
        printf("ratio ours/LMDB %-28s: %.2f\n", name.c_str(), t / l->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
