// A daemon's walks and queries through the merge view of ephemeral
// instances, beside the same configuration stored in the committed database
// and read without a merge view. The configuration is a list of 10,000,
// 100,000 or 200,000 interfaces (200,000 ordered elements pass the 32 MiB
// of one file: that stored anchor reports itself short); in the merged setting the committed
// database holds the even ones and one ephemeral instance the odd ones, so
// every step of the walk merges two members. Walks (dax_visit_container
// over the list) run in key order and count what they meet; queries (an
// interface found by name through varnel_object_find_by_name and released)
// run in key order (arg 1 = 0) and in one fixed random order both sides
// share (arg 1 = 1) and check every key was found.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "ddl_access.h"
#include "mview_fixture.h"
#include "sysctl_store.h"

using namespace tavix::testing;

namespace {

std::string key(int i) {
  char b[16];
  snprintf(b, sizeof b, "ge-%07d", i);
  return b;
}

// One configuration database at sys_path under root: the package and daemon
// sequences as the committer leaves them, and the interfaces i of [0, n)
// with i % step == first.
void write_interfaces(const TempRoot &root, const char *sys_path, uint32_t kind, int commits, int n,
                      int first, int step) {
  write_db(root.path("/var/run/db/schema.db"), root.path(sys_path), kind, commits, [&](Writer &w) {
    if (kind == 0)
      w.sequences(5);
    void *ifs = w.make(w.root(), "interfaces");
    for (int i = first; i < n; i += step)
      w.make(ifs, "interface", {key(i).c_str()});
    w.release_all();
  });
}

struct Setting {
  std::unique_ptr<TempRoot> root{new TempRoot};
  Setting() {
    write_schema(*root, kMviewSchema);
    root->mkdirs("/var/run/db/eph");
    root->mkdirs("/var/etc");
  }
  void open() const {
    setenv("TAVIX_ROOT", root->dir().c_str(), 1);
    if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0))
      abort();
  }
};

struct Data {
  int n;
  Setting merged, stored;
  std::vector<std::string> in_order, shuffled;

  explicit Data(int count) : n(count) {
    uint32_t mem = 512u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    merged.root->write_file("/var/etc/ephinst.conf", "m0\n");
    merged.root->write_file("/var/etc/disable_def_eph", "1");
    write_interfaces(*merged.root, "/var/run/db/veltrin.data", 0, 0, n, 0, 2);
    write_interfaces(*merged.root, "/var/run/db/veltrin.eph_m0.data", DB_KIND_VERSIONED, 1, n, 1,
                     2);
    write_interfaces(*stored.root, "/var/run/db/veltrin.data", 0, 0, n, 0, 1);
    for (int i = 0; i < n; i++)
      in_order.push_back(key(i));
    shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));
  }
  const Setting &setting(int64_t merge) const { return merge ? merged : stored; }
};

Data &data(int n) {
  // Destroyed at exit, which removes the temporary roots.
  static std::map<int, std::unique_ptr<Data>> all;
  std::unique_ptr<Data> &d = all[n];
  if (!d)
    d = std::make_unique<Data>(n);
  return *d;
}

// Arg 0: interfaces; arg 1 (walk) or 2 (query): 1 through the merge view,
// 0 the stored configuration alone.
void walk(benchmark::State &state, bool merge) {
  Data &d = data(int(state.range(0)));
  d.setting(merge).open();
  const char *path[] = {"interfaces", "interface", nullptr};
  void *list = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  int n = 0;
  for (auto _ : state) {
    n = 0;
    void *e = nullptr;
    while (dax_visit_container(list, &e))
      n++;
  }
  dax_release_object(&list);
  dax_close_db();
  // A list of 200,000 ordered elements passes the 32 MiB a database file
  // may hold: the stored setting then holds fewer than asked, and says so.
  if (n != d.n)
    state.SkipWithError("the walk met another number of interfaces (a file holds at most 32 MiB)");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_MergeViewWalk(benchmark::State &state) {
  walk(state, true);
}
void BM_StoredWalk(benchmark::State &state) {
  walk(state, false);
}

void query(benchmark::State &state, bool merge) {
  Data &d = data(int(state.range(0)));
  const std::vector<std::string> &keys = state.range(1) ? d.shuffled : d.in_order;
  d.setting(merge).open();
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const std::string &k = keys[i];
    i = i + 1 == keys.size() ? 0 : i + 1;
    const char *path[] = {"interfaces", "interface", k.c_str(), nullptr};
    void *o = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
    found += o != nullptr;
    dax_release_object(&o);
  }
  dax_close_db();
  if (found != int64_t(state.iterations()))
    state.SkipWithError("a key was not found (a file holds at most 32 MiB)");
}
void BM_MergeViewQuery(benchmark::State &state) {
  query(state, true);
}
void BM_StoredQuery(benchmark::State &state) {
  query(state, false);
}

// Each merged run right beside its stored anchor on the same size.
void register_all() {
  for (int n : {10000, 100000, 200000}) {
    benchmark::RegisterBenchmark("BM_MergeViewWalk", BM_MergeViewWalk)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_StoredWalk", BM_StoredWalk)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    for (int random : {0, 1}) {
      benchmark::RegisterBenchmark("BM_MergeViewQuery", BM_MergeViewQuery)->Args({n, random});
      benchmark::RegisterBenchmark("BM_StoredQuery", BM_StoredQuery)->Args({n, random});
    }
  }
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
