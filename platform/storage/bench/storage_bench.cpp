// Exact get and ordered next in the engine's trees of 10,000, 100,000 and
// 200,000 keys, and the same operations in LMDB on the same keys, in one run;
// the reporter prints the engine/LMDB time ratio of each pair. Gets probe the
// keys in key order (/0) or in random order (/1); walks go through trees whose
// records were added in key order (/0: neighbours in key order are neighbours
// in the file) or in random order (/1). Both sides check every result. Also
// the cost of a nested lock and of an uncontended lock and unlock pair,
// neither of which may make a system call (the "syscalls" counter).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "dbm.h"
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

struct Rec {
  dbm_patnode_t node;
  uint8_t key[8];
  uint32_t value;
};

// n keys (random 64-bit values), added to both stores in random order or, with
// sorted, in key order.
struct Data {
  int n;
  std::string dir;
  std::vector<std::array<uint8_t, 8>> keys; // in insertion order
  std::vector<uint32_t> sorted;             // indexes of keys in key order
  std::vector<uint32_t> shuffled;           // indexes of keys in random order
  dbm_t db = nullptr;
  void *root = nullptr;
#ifdef HAVE_LMDB
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
#endif

  Data(int count, bool in_key_order) : n(count) {
    char tmpl[] = "/tmp/dbm-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::mt19937_64 rng(42);
    std::map<uint64_t, bool> seen;
    while (keys.size() < size_t(n)) {
      uint64_t v = rng();
      if (!seen.emplace(v, true).second)
        continue;
      std::array<uint8_t, 8> k;
      for (int i = 0; i < 8; i++)
        k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
      keys.push_back(k);
    }
    if (in_key_order)
      std::sort(keys.begin(), keys.end());
    for (int i = 0; i < n; i++)
      sorted.push_back(uint32_t(i));
    std::sort(sorted.begin(), sorted.end(),
              [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    shuffled = sorted;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));

    int flags = 0x0C | DBM_O_CREATE;
    db = dbm_open((dir + "/bench.db").c_str(), nullptr, 64, 4u << 20, &flags);
    if (db == nullptr) {
      fprintf(stderr, "dbm_open: %s\n", dbm_last_error());
      exit(1);
    }
    root = dbm_header(db);
    dbm_patricia_root_init(root, 0, 8, 0);
    dbm_lock(db);
    for (int i = 0; i < n; i++) {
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
    for (int i = 0; i < n; i++) {
      uint32_t value = i;
      MDB_val k{8, keys[i].data()}, v{sizeof(value), &value};
      mdb_put(txn, dbi, &k, &v, 0);
    }
    mdb_txn_commit(txn);
#endif
  }
  const std::vector<uint32_t> &probes(int64_t random) const {
    return random ? shuffled : sorted;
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

// Data sets live until exit, when they are destroyed (and their files removed).
Data &data(int n = 100000, bool in_key_order = false) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Data>> all;
  auto &d = all[{n, in_key_order}];
  if (!d)
    d = std::make_unique<Data>(n, in_key_order);
  return *d;
}

// range(0) keys, probed in the order range(1) names.
void BM_EngineGet(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  const std::vector<uint32_t> &probe = d.probes(state.range(1));
  size_t i = 0;
  long missed = 0;
  dbm_lock(d.db);
  for (auto _ : state) {
    uint32_t k = probe[i];
    auto *n = static_cast<Rec *>(dbm_patricia_get(d.root, 8, d.keys[k].data()));
    missed += n == nullptr || n->value != k;
    if (++i == probe.size())
      i = 0;
  }
  dbm_unlock(d.db);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}
BENCHMARK(BM_EngineGet)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});

// Ordered next through all range(0) keys, starting again at the end; each
// step checks that it went on in key order.
void BM_EngineNext(benchmark::State &state) {
  Data &d = data(int(state.range(0)), state.range(1) == 0);
  void *n = nullptr;
  size_t at = 0;
  long wrong = 0;
  dbm_lock(d.db);
  for (auto _ : state) {
    n = dbm_patricia_find_next(d.root, n);
    if (n == nullptr) {
      wrong += at != d.sorted.size();
      at = 0;
      continue;
    }
    wrong += at == d.sorted.size() || static_cast<Rec *>(n)->value != d.sorted[at];
    at++;
  }
  dbm_unlock(d.db);
  if (wrong != 0)
    state.SkipWithError("the walk lost keys or left key order");
}
BENCHMARK(BM_EngineNext)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});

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
  Data &d = data(int(state.range(0)));
  const std::vector<uint32_t> &probe = d.probes(state.range(1));
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  size_t i = 0;
  long missed = 0;
  for (auto _ : state) {
    uint32_t want = probe[i];
    MDB_val k{8, d.keys[want].data()}, v;
    missed += mdb_get(txn, d.dbi, &k, &v) != 0 || memcmp(v.mv_data, &want, 4) != 0;
    if (++i == probe.size())
      i = 0;
  }
  mdb_txn_abort(txn);
  if (missed != 0)
    state.SkipWithError("a key was not found");
}
BENCHMARK(BM_LmdbGet)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});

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
  Data &d = data(int(state.range(0)), state.range(1) == 0);
  MDB_txn *txn;
  MDB_cursor *cur;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  mdb_cursor_open(txn, d.dbi, &cur);
  MDB_val k, v;
  size_t at = 0;
  long wrong = 0;
  bool started = false;
  for (auto _ : state) {
    if (mdb_cursor_get(cur, &k, &v, started ? MDB_NEXT : MDB_FIRST) != 0) {
      wrong += at != d.sorted.size();
      at = 0;
      started = false;
      continue;
    }
    started = true;
    wrong += at == d.sorted.size() || memcmp(v.mv_data, &d.sorted[at], 4) != 0;
    at++;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  if (wrong != 0)
    state.SkipWithError("the walk lost keys or left key order");
}
BENCHMARK(BM_LmdbNext)->ArgsProduct({{10000, 100000, 200000}, {0, 1}});
#endif

// Prints the results, then the engine/LMDB ratio of each pair.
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
    for (auto &[name, t] : times_) {
      if (name.rfind("BM_Engine", 0) != 0)
        continue;
      auto l = times_.find("BM_Lmdb" + name.substr(9));
      if (l != times_.end() && l->second > 0)
        printf("ratio engine/LMDB %-20s: %.2f\n", name.substr(9).c_str(), t / l->second);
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
