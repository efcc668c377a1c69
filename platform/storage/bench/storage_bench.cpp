// Exact get and ordered next on 100,000 keys in the engine's trees, and the
// same operations in LMDB on the same keys, in one run; the reporter prints the
// engine/LMDB time ratio of each pair. Also the cost of a nested lock and of an
// uncontended lock and unlock pair, neither of which may make a system call
// (the "syscalls" counter).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "dbm.h"
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

constexpr int kKeys = 100000;

struct Rec {
  dbm_patnode_t node;
  uint8_t key[8];
  uint32_t value;
};

struct Data {
  std::string dir;
  std::vector<std::array<uint8_t, 8>> keys; // in insertion (random) order
  std::vector<uint32_t> probe;              // random probe order
  dbm_t db = nullptr;
  void *root = nullptr;
#ifdef HAVE_LMDB
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
#endif

  Data() {
    char tmpl[] = "/tmp/dbm-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::mt19937_64 rng(42);
    std::map<uint64_t, bool> seen;
    while (keys.size() < kKeys) {
      uint64_t v = rng();
      if (!seen.emplace(v, true).second)
        continue;
      std::array<uint8_t, 8> k;
      for (int i = 0; i < 8; i++)
        k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
      keys.push_back(k);
    }
    for (int i = 0; i < kKeys; i++)
      probe.push_back(static_cast<uint32_t>(rng() % kKeys));

    int flags = 0x0C | DBM_O_CREATE;
    db = dbm_open((dir + "/bench.db").c_str(), nullptr, 64, 4u << 20, &flags);
    if (db == nullptr) {
      fprintf(stderr, "dbm_open: %s\n", dbm_last_error());
      exit(1);
    }
    root = dbm_header(db);
    dbm_patricia_root_init(root, 0, 8, 0);
    dbm_lock(db);
    for (int i = 0; i < kKeys; i++) {
      auto *r = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
      dbm_patricia_node_init_length(r, 0);
      memcpy(r->key, keys[i].data(), 8);
      r->value = i;
      dbm_patricia_add(root, r);
    }
    dbm_unlock(db);
    // Kept as the system keeps its databases: readable only by their writers.
    dbm_close(db);
    std::string file = dir + "/bench.db";
    chmod(file.c_str(), 0600);
    flags = 0x0C;
    db = dbm_open(file.c_str(), nullptr, 64, 4u << 20, &flags);
    if (db == nullptr) {
      fprintf(stderr, "dbm_open: %s\n", dbm_last_error());
      exit(1);
    }
    root = dbm_header(db);
#ifdef HAVE_LMDB
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 256u << 20);
    if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644) != 0) {
      fprintf(stderr, "mdb_env_open failed\n");
      exit(1);
    }
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (int i = 0; i < kKeys; i++) {
      uint32_t value = i;
      MDB_val k{8, keys[i].data()}, v{sizeof(value), &value};
      mdb_put(txn, dbi, &k, &v, 0);
    }
    mdb_txn_commit(txn);
#endif
  }
  ~Data() {
#ifdef HAVE_LMDB
    mdb_env_close(env);
    unlink((dir + "/data.mdb").c_str());
    unlink((dir + "/lock.mdb").c_str());
#endif
    dbm_close(db);
    unlink((dir + "/bench.db").c_str());
    rmdir(dir.c_str());
  }
};

Data &data() {
  static Data d;
  return d;
}

void BM_EngineGet(benchmark::State &state) {
  Data &d = data();
  size_t i = 0;
  long missed = 0;
  dbm_lock(d.db);
  for (auto _ : state) {
    uint32_t k = d.probe[i];
    auto *n = static_cast<Rec *>(dbm_patricia_get(d.root, 8, d.keys[k].data()));
    missed += n == nullptr || n->value != k;
    if (++i == d.probe.size())
      i = 0;
  }
  dbm_unlock(d.db);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}
BENCHMARK(BM_EngineGet);

// Ordered next through all keys, starting again at the end.
void BM_EngineNext(benchmark::State &state) {
  Data &d = data();
  void *n = nullptr;
  long seen = 0;
  dbm_lock(d.db);
  for (auto _ : state) {
    n = dbm_patricia_find_next(d.root, n);
    seen += n != nullptr;
    benchmark::DoNotOptimize(n);
  }
  dbm_unlock(d.db);
  if (state.iterations() > kKeys + 1 && seen < state.iterations() - state.iterations() / kKeys - 1)
    state.SkipWithError("the walk lost keys");
}
BENCHMARK(BM_EngineNext);

// One lock and unlock, nobody else wanting the lock.
void BM_EngineLockPair(benchmark::State &state) {
  Data &d = data();
  dbm_lock(d.db);
  dbm_unlock(d.db);
  unsigned long before = dbm_lock_syscalls();
  for (auto _ : state) {
    dbm_lock(d.db);
    dbm_unlock(d.db);
  }
  state.counters["syscalls"] = static_cast<double>(dbm_lock_syscalls() - before);
}
BENCHMARK(BM_EngineLockPair);

void BM_EngineNestedLock(benchmark::State &state) {
  Data &d = data();
  dbm_lock(d.db);
  for (auto _ : state) {
    dbm_lock(d.db);
    dbm_unlock(d.db);
  }
  dbm_unlock(d.db);
}
BENCHMARK(BM_EngineNestedLock);

#ifdef HAVE_LMDB
void BM_LmdbGet(benchmark::State &state) {
  Data &d = data();
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  size_t i = 0;
  long missed = 0;
  for (auto _ : state) {
    uint32_t want = d.probe[i];
    MDB_val k{8, d.keys[want].data()}, v;
    missed += mdb_get(txn, d.dbi, &k, &v) != 0 || memcmp(v.mv_data, &want, 4) != 0;
    if (++i == d.probe.size())
      i = 0;
  }
  mdb_txn_abort(txn);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}
BENCHMARK(BM_LmdbGet);

// LMDB's counterpart of a lock and unlock pair: renewing and resetting a
// read transaction.
void BM_LmdbLockPair(benchmark::State &state) {
  Data &d = data();
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  mdb_txn_reset(txn);
  for (auto _ : state) {
    mdb_txn_renew(txn);
    mdb_txn_reset(txn);
  }
  mdb_txn_abort(txn);
}
BENCHMARK(BM_LmdbLockPair);

void BM_LmdbNext(benchmark::State &state) {
  Data &d = data();
  MDB_txn *txn;
  MDB_cursor *cur;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  mdb_cursor_open(txn, d.dbi, &cur);
  MDB_val k, v;
  for (auto _ : state) {
    if (mdb_cursor_get(cur, &k, &v, MDB_NEXT) != 0)
      mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    benchmark::DoNotOptimize(k.mv_data);
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
}
BENCHMARK(BM_LmdbNext);
#endif

// Prints the results, then the engine/LMDB ratio of each pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char *op : {"Get", "Next", "LockPair"}) {
      auto e = times_.find(std::string("BM_Engine") + op);
      auto l = times_.find(std::string("BM_Lmdb") + op);
      if (e != times_.end() && l != times_.end() && l->second > 0)
        printf("ratio engine/LMDB %-4s: %.2f\n", op, e->second / l->second);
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
