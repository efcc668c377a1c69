// A daemon's reads against LMDB on the same keys: one element of a list of
// 10,000 or 100,000 found by key through varnel_object_find_by_name and
// released each time, beside mdb_get; a whole dax_visit_container walk
// beside an MDB_NEXT cursor walk; and dax_open_db + dax_close_db through the
// plain and the pooled opener. Lookups on a read-only handle take no lock of
// the storage engine; the pool's holds and access brackets take the pool's
// process mutex, which makes no system call while uncontended.
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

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

  explicit Data(int count) : root(new TempRoot), n(count) {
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
  void use() const { setenv("TAVIX_ROOT", root->dir().c_str(), 1); }
};

Data &data(int n) {
  static std::map<int, Data *> all;
  Data *&d = all[n];
  if (!d)
    d = new Data(n);
  d->use();
  return *d;
}

void open_config() {
  if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0))
    abort();
}

void BM_FindByName(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  open_config();
  int i = 0, found = 0;
  for (auto _ : state) {
    std::string k = key(i++ % d.n);
    const char *path[] = {"vlans", "vlan", k.c_str(), nullptr};
    void *o = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
    found += o != nullptr;
    dax_release_object(&o);
  }
  if (found != int(state.iterations()))
    state.SkipWithError("a key was not found");
  dax_close_db();
}

void BM_LmdbGet(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  int i = 0, found = 0;
  for (auto _ : state) {
    std::string k = key(i++ % d.n);
    MDB_val kv{k.size(), k.data()}, vv;
    found += mdb_get(txn, d.dbi, &kv, &vv) == 0;
  }
  mdb_txn_abort(txn);
  if (found != int(state.iterations()))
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

BENCHMARK(BM_FindByName)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LmdbGet)->Arg(10000)->Arg(100000);
BENCHMARK(BM_VisitContainer)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LmdbWalk)->Arg(10000)->Arg(100000);
BENCHMARK(BM_OpenClose)->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1});

} // namespace

BENCHMARK_MAIN();
