// A daemon's reads against LMDB on the same keys: one element of a list of
// 10,000, 100,000 or 200,000 found by key through varnel_object_find_by_name
// and released each time, beside mdb_get, with the keys taken in key order
// (arg 1 = 0) or in one fixed random order (arg 1 = 1) that both sides share;
// a whole dax_visit_container walk beside an MDB_NEXT cursor walk; and
// dax_open_db + dax_close_db through the plain and the pooled opener. Both
// lookups check that each key was found; both walks count what they met. Lookups on a read-only
// handle take no lock of the storage engine; the pool's holds and access brackets take the pool's
// process mutex, which makes no system call while uncontended.
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "ddl_access.h"
#include "sysctl_store.h"

using namespace tavix::testing;

namespace {

const char *const kSchema = R"(
package qkernel 0xb85c0935
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/vlans type=object model=2 flags=config
node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/vlans/vlan/name type=string flags=config,identmatch,identifier,nokeyword value-size=32 model=1
)";

std::string key(int i) {
  char b[16];
  snprintf(b, sizeof b, "v%07d", i * 7 + 1);
  return b;
}

struct Data {
  std::unique_ptr<TempRoot> root;
  MDB_env *env = nullptr;
  MDB_dbi dbi{};
  int n = 0;
  std::vector<std::string> in_order, shuffled; // the keys both sides look up

  explicit Data(int count) : root(new TempRoot), n(count) {
    for (int i = 0; i < n; i++)
      in_order.push_back(key(i));
    shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));
    uint32_t mem = 256u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    write_schema(*root, kSchema);
    {
      Committer c(*root);
      c.package_sequence("qkernel", kPackageSequence);
      void *vl = c.make(c.root(), "vlans");
      for (int i = 0; i < n; i++)
        c.make(vl, "vlans/vlan", {key(i).c_str()});
      c.commit();
    }
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    mdb_env_open(env, root->dir().c_str(), MDB_NOSYNC, 0644);
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (int i = 0; i < n; i++) {
      std::string k = key(i);
      MDB_val kv{k.size(), k.data()}, vv{k.size(), k.data()};
      mdb_put(txn, dbi, &kv, &vv, 0);
    }
    mdb_txn_commit(txn);
  }
  ~Data() {
    if (env)
      mdb_env_close(env);
  }
  void use() const { setenv("TAVIX_ROOT", root->dir().c_str(), 1); }
  const std::vector<std::string> &keys(int64_t random) const {
    return random ? shuffled : in_order;
  }
};

Data &data(int n) {
  // Destroyed at exit, which removes the temporary roots.
  static std::map<int, std::unique_ptr<Data>> all;
  std::unique_ptr<Data> &d = all[n];
  if (!d)
    d = std::make_unique<Data>(n);
  d->use();
  return *d;
}

void open_config() {
  if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0))
    abort();
}

// Arg 0: elements; arg 1: 0 key order, 1 random order.
void BM_FindByName(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  const std::vector<std::string> &keys = d.keys(state.range(1));
  open_config();
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const std::string &k = keys[i];
    i = i + 1 == keys.size() ? 0 : i + 1;
    const char *path[] = {"vlans", "vlan", k.c_str(), nullptr};
    void *o = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
    found += o != nullptr;
    dax_release_object(&o);
  }
  if (found != int64_t(state.iterations()))
    state.SkipWithError("a key was not found");
  dax_close_db();
}

void BM_LmdbGet(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  const std::vector<std::string> &keys = d.keys(state.range(1));
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const std::string &k = keys[i];
    i = i + 1 == keys.size() ? 0 : i + 1;
    MDB_val kv{k.size(), const_cast<char *>(k.data())}, vv;
    found += mdb_get(txn, d.dbi, &kv, &vv) == 0 && vv.mv_size == k.size();
  }
  mdb_txn_abort(txn);
  if (found != int64_t(state.iterations()))
    state.SkipWithError("a key was not found");
}

void BM_VisitContainer(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  open_config();
  const char *path[] = {"vlans", "vlan", nullptr};
  void *list = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  for (auto _ : state) {
    int n = 0;
    void *e = nullptr;
    while (dax_visit_container(list, &e))
      n++;
    if (n != d.n)
      state.SkipWithError("walk count differs");
  }
  dax_release_object(&list);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  dax_close_db();
}

void BM_LmdbWalk(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  for (auto _ : state) {
    MDB_txn *txn;
    MDB_cursor *cur;
    mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
    mdb_cursor_open(txn, d.dbi, &cur);
    MDB_val k, v;
    int n = 0;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      n++;
    if (n != d.n)
      state.SkipWithError("walk count differs");
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Arg 1: 0 plain open, 1 pooled open (a vmm.conf line for the daemon).
void BM_OpenClose(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  if (state.range(1))
    d.root->write_file("/var/etc/vmm.conf", "portiqd 1048576 1048576 0\n");
  for (auto _ : state) {
    open_config();
    dax_close_db();
  }
  unlink(d.root->path("/var/etc/vmm.conf").c_str());
}

// Each of ours runs right beside its anchor on the same data, so a load that
// changes during the run touches both sides of a pair alike.
void register_all() {
  for (int n : {10000, 100000, 200000})
    for (int random : {0, 1}) {
      benchmark::RegisterBenchmark("BM_FindByName", BM_FindByName)->Args({n, random});
      benchmark::RegisterBenchmark("BM_LmdbGet", BM_LmdbGet)->Args({n, random});
    }
  for (int n : {10000, 100000, 200000}) {
    benchmark::RegisterBenchmark("BM_VisitContainer", BM_VisitContainer)->Arg(n);
    benchmark::RegisterBenchmark("BM_LmdbWalk", BM_LmdbWalk)->Arg(n);
  }
  for (int n : {10000, 100000})
    for (int pooled : {0, 1})
      benchmark::RegisterBenchmark("BM_OpenClose", BM_OpenClose)->Args({n, pooled});
}

} // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
