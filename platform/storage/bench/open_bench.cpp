// Opening a database, against LMDB on the same records in one run: a writable
// open of a 1, 8 and 30 MB file (open, take the writer's lock, look a key up,
// let go, close; and the same without the lookup, checked by a count the
// header gives), and a read-only open with its first lookup and close. Each
// side checks what it found. The engine's files are closed cleanly
// (synced by their only writer), as the system leaves them; the "walked"
// variant clears the clean mark before each open, which is what every
// writable open cost before the mark (and what an open after a crash costs).
// The reporter prints the engine/LMDB time ratio of each pair.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dbm.h"
#ifdef HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

constexpr size_t kValue = 100; // bytes of value per record
constexpr off_t kCleanMarkAt = 1672;

struct Rec {
  dbm_patnode_t node;
  uint8_t key[8];
  uint32_t value;
  uint8_t pad[kValue - 4];
};

// One size: the same records in a file of the engine and in an LMDB
// environment, and a random probe order.
struct Files {
  std::string dir, db_path;
  std::vector<std::array<uint8_t, 8>> keys;
  std::vector<uint32_t> probe;
  size_t used = 0; // the engine file's used bytes once built

  explicit Files(size_t megabytes) {
    char tmpl[] = "/tmp/dbm-open-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db_path = dir + "/open.db";
    size_t n = megabytes * (1u << 20) / 128; // 120-byte records, 8-byte headers
    std::mt19937_64 rng(7 + megabytes);
    std::map<uint64_t, bool> seen;
    while (keys.size() < n) {
      uint64_t v = rng();
      if (!seen.emplace(v, true).second)
        continue;
      std::array<uint8_t, 8> k;
      for (int i = 0; i < 8; i++)
        k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
      keys.push_back(k);
    }
    for (int i = 0; i < 4096; i++)
      probe.push_back(static_cast<uint32_t>(rng() % n));

    int flags = 0x0C | DBM_O_CREATE | DBM_O_PRIVATE;
    dbm_t db = dbm_open(db_path.c_str(), nullptr, 64, 4u << 20, &flags);
    if (db == nullptr) {
      fprintf(stderr, "dbm_open: %s\n", dbm_last_error());
      exit(1);
    }
    void *root = dbm_header(db);
    dbm_patricia_root_init(root, 0, 8, 0);
    dbm_lock(db);
    for (size_t i = 0; i < n; i++) {
      auto *r = static_cast<Rec *>(dbm_malloc(db, sizeof(Rec)));
      if (r == nullptr) {
        fprintf(stderr, "dbm_malloc: %s\n", dbm_last_error());
        exit(1);
      }
      dbm_patricia_node_init_length(r, 0);
      memcpy(r->key, keys[i].data(), 8);
      r->value = static_cast<uint32_t>(i);
      memset(r->pad, 0x11, sizeof r->pad);
      dbm_patricia_add(root, r);
    }
    dbm_unlock(db);
    used = dbm_used_bytes(db);
    dbm_sync(db); // closed cleanly
    dbm_close(db);
#ifdef HAVE_LMDB
    MDB_env *env;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 256u << 20);
    if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0600) != 0) {
      fprintf(stderr, "mdb_env_open failed\n");
      exit(1);
    }
    MDB_txn *txn;
    MDB_dbi dbi;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    std::vector<uint8_t> value(kValue, 0x11);
    for (size_t i = 0; i < n; i++) {
      uint32_t v32 = static_cast<uint32_t>(i);
      memcpy(value.data(), &v32, 4);
      MDB_val k{8, keys[i].data()}, v{kValue, value.data()};
      mdb_put(txn, dbi, &k, &v, 0);
    }
    mdb_txn_commit(txn);
    mdb_env_sync(env, 1);
    mdb_env_close(env);
#endif
  }
  ~Files() {
    unlink(db_path.c_str());
    unlink((dir + "/data.mdb").c_str());
    unlink((dir + "/lock.mdb").c_str());
    rmdir(dir.c_str());
  }
};

std::map<size_t, Files *> &made() {
  static std::map<size_t, Files *> m;
  return m;
}

Files &files(size_t megabytes) {
  Files *&f = made()[megabytes];
  if (f == nullptr)
    f = new Files(megabytes);
  return *f;
}

// Removes the files of every size once the run is over.
void remove_files() {
  for (auto &[mb, f] : made())
    delete f;
  made().clear();
}

void report_file_size(benchmark::State &state, const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    state.counters["file_MB"] = static_cast<double>(st.st_size) / (1 << 20);
}

// Open, lock, one lookup by key, unlock, close; false when the value found
// is not the record's.
bool engine_open_get(const Files &f, int flags0, uint32_t i) {
  int flags = flags0;
  dbm_t db = dbm_open(f.db_path.c_str(), nullptr, 64, 0, &flags);
  if (db == nullptr)
    return false;
  dbm_lock(db);
  auto *r = static_cast<Rec *>(dbm_patricia_get(dbm_header(db), 8, f.keys[i].data()));
  bool ok = r != nullptr && r->value == i;
  dbm_unlock(db);
  dbm_close(db);
  return ok;
}

// Open, take the writer's lock and let go, close, without a lookup (whose
// page faults in a fresh mapping grow with the tree's depth): checked by the
// used bytes the header gives.
bool engine_open_only(const Files &f) {
  int flags = 0x0C;
  dbm_t db = dbm_open(f.db_path.c_str(), nullptr, 64, 0, &flags);
  if (db == nullptr)
    return false;
  dbm_lock(db);
  bool ok = dbm_used_bytes(db) == f.used;
  dbm_unlock(db);
  dbm_close(db);
  return ok;
}

void BM_EngineWritableOpenOnly(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  long missed = 0;
  for (auto _ : state)
    missed += !engine_open_only(f);
  state.counters["missed"] = static_cast<double>(missed);
}

void clear_clean_mark(const Files &f) {
  int fd = open(f.db_path.c_str(), O_WRONLY);
  uint32_t zero = 0;
  if (fd < 0 || pwrite(fd, &zero, 4, kCleanMarkAt) != 4)
    abort();
  close(fd);
}

void BM_EngineWritableOpen(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  long missed = 0;
  for (auto _ : state)
    missed += !engine_open_get(f, 0x0C, f.probe[i++ % f.probe.size()]);
  state.counters["missed"] = static_cast<double>(missed);
  report_file_size(state, f.db_path);
}

// The same after an unclean close: the open walks every block.
void BM_EngineWritableOpenWalked(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  long missed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_clean_mark(f);
    state.ResumeTiming();
    missed += !engine_open_get(f, 0x0C, f.probe[i++ % f.probe.size()]);
  }
  state.counters["missed"] = static_cast<double>(missed);
}

void BM_EngineReadOnlyOpen(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  long missed = 0;
  for (auto _ : state)
    missed += !engine_open_get(f, 0x8C, f.probe[i++ % f.probe.size()]);
  state.counters["missed"] = static_cast<double>(missed);
}

#ifdef HAVE_LMDB
// LMDB's writable open: the environment read-write, a write transaction (its
// writer's lock), one get, abort, close.
bool lmdb_open_get(const Files &f, bool writable, uint32_t i) {
  MDB_env *env;
  if (mdb_env_create(&env) != 0)
    return false;
  mdb_env_set_mapsize(env, 256u << 20);
  bool ok = false;
  MDB_txn *txn;
  MDB_dbi dbi;
  if (mdb_env_open(env, f.dir.c_str(), writable ? 0 : MDB_RDONLY, 0600) == 0 &&
      mdb_txn_begin(env, nullptr, writable ? 0 : MDB_RDONLY, &txn) == 0) {
    MDB_val k{8, const_cast<uint8_t *>(f.keys[i].data())}, v;
    uint32_t got = ~0u;
    if (mdb_dbi_open(txn, nullptr, 0, &dbi) == 0 && mdb_get(txn, dbi, &k, &v) == 0 &&
        v.mv_size == kValue)
      memcpy(&got, v.mv_data, 4);
    ok = got == i;
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return ok;
}

// LMDB's side: the environment read-write, a write transaction, its entry
// count, abort, close.
bool lmdb_open_only(const Files &f) {
  MDB_env *env;
  if (mdb_env_create(&env) != 0)
    return false;
  mdb_env_set_mapsize(env, 256u << 20);
  bool ok = false;
  MDB_txn *txn;
  MDB_dbi dbi;
  MDB_stat st;
  if (mdb_env_open(env, f.dir.c_str(), 0, 0600) == 0 && mdb_txn_begin(env, nullptr, 0, &txn) == 0) {
    ok = mdb_dbi_open(txn, nullptr, 0, &dbi) == 0 && mdb_stat(txn, dbi, &st) == 0 &&
         st.ms_entries == f.keys.size();
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return ok;
}

void BM_LmdbWritableOpenOnly(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  long missed = 0;
  for (auto _ : state)
    missed += !lmdb_open_only(f);
  state.counters["missed"] = static_cast<double>(missed);
}

void BM_LmdbWritableOpen(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  long missed = 0;
  for (auto _ : state)
    missed += !lmdb_open_get(f, true, f.probe[i++ % f.probe.size()]);
  state.counters["missed"] = static_cast<double>(missed);
  report_file_size(state, f.dir + "/data.mdb");
}

void BM_LmdbReadOnlyOpen(benchmark::State &state) {
  Files &f = files(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  long missed = 0;
  for (auto _ : state)
    missed += !lmdb_open_get(f, false, f.probe[i++ % f.probe.size()]);
  state.counters["missed"] = static_cast<double>(missed);
}
#endif

// Each engine benchmark is followed at once by its LMDB pair, so that the two
// sides of a ratio run under the same load.
void register_pairs() {
  for (int mb : {1, 8, 30}) {
    benchmark::RegisterBenchmark("BM_EngineWritableOpen", BM_EngineWritableOpen)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
#ifdef HAVE_LMDB
    benchmark::RegisterBenchmark("BM_LmdbWritableOpen", BM_LmdbWritableOpen)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
#endif
    benchmark::RegisterBenchmark("BM_EngineWritableOpenOnly", BM_EngineWritableOpenOnly)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
#ifdef HAVE_LMDB
    benchmark::RegisterBenchmark("BM_LmdbWritableOpenOnly", BM_LmdbWritableOpenOnly)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
#endif
    benchmark::RegisterBenchmark("BM_EngineWritableOpenWalked", BM_EngineWritableOpenWalked)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int mb : {1, 8, 30}) {
    benchmark::RegisterBenchmark("BM_EngineReadOnlyOpen", BM_EngineReadOnlyOpen)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
#ifdef HAVE_LMDB
    benchmark::RegisterBenchmark("BM_LmdbReadOnlyOpen", BM_LmdbReadOnlyOpen)
        ->Arg(mb)
        ->Unit(benchmark::kMicrosecond);
#endif
  }
}

// Prints the results, then the engine/LMDB ratio of each pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto &[name, t] : times_) {
      std::string n = name;
      std::string::size_type at = n.find("BM_Engine");
      if (at != 0)
        continue;
      std::string op = n.substr(9);
      std::string base = op;
      std::string::size_type w = base.find("Walked");
      if (w != std::string::npos)
        base.erase(w, 6);
      auto l = times_.find("BM_Lmdb" + base);
      if (l != times_.end() && l->second > 0)
        printf("ratio engine/LMDB %-26s: %.2f\n", op.c_str(), t / l->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  register_pairs();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  remove_files();
  benchmark::Shutdown();
  return 0;
}
