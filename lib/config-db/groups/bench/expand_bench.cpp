// Group expansion and conditional groups beside the same configuration
// stored expanded, on 1,250, 12,500 and 25,000 interfaces with one unit
// each (about 10,000, 100,000 and 200,000 objects in the expanded walk; a
// file holds at most 32 MiB, which 100,000 interfaces of this shape pass),
// 20 groups, 3 with wildcard elements, applied at the root and per
// interface:
//   - BM_ExpandGroups: a writer's db_expand_groups of the configuration with
//     groups (each round on a fresh copy of the file), beside
//     BM_ExpandedWalk, the store's walk of the configuration stored expanded
//     (what the expansion must at least visit);
//   - BM_InheritedWalk: a reader's walk through groups views of the same
//     configuration with unconditional groups;
//   - BM_ConditionalWalk: the same walk where every group carries a "when"
//     time window that holds now, so each application matches its clause.
// Walks are in key order (a walk has no other); every side checks what it
// met: the walks sum the value bytes and count objects, the views' walks
// must meet the bytes the expanded walk meets, and the expansion must leave
// a file whose walk through views meets them too.
#include <string.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ddl_groups.h"
#include "groups_config.h"
#include "groups_fixture.h"
#include "sysctl_store.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

constexpr int kUnitsHere = 1;

// The groups schema with a "when" clause under each group; it is the last
// child of "groups", so the group-side copy of the configuration keeps its
// positions.
std::string cond_schema() {
  std::string s = groups_schema();
  const std::string g = "node veltrin-config/groups/when";
  s += g + " type=object model=2 flags=config\n";
  s += g + "/time type=object model=2 flags=config\n";
  s += g + "/time/start-time type=string flags=config value-size=256 model=1\n";
  s += g + "/time/to type=object model=2 flags=config\n";
  s += g + "/time/to/end-time type=string flags=config value-size=256 model=1\n";
  return s;
}

std::string dated(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d.%H:%M", &tm);
  return buf;
}

struct Sizes {
  long objects = 0;
  size_t bytes = 0;
};

Sizes walk_view(void *db) {
  Sizes s;
  void *v = ddl_groups_create(db, db_root_get(db), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  walk(db, v, s.bytes, s.objects);
  ddl_groups_destroy(db, v);
  return s;
}
Sizes walk_store(void *db) {
  Sizes s;
  walk(db, db_root_get(db), s.bytes, s.objects);
  return s;
}

struct Data {
  std::unique_ptr<TempRoot> root{new TempRoot};
  int n;
  std::string groups, expanded, cond;
  Sizes want; // the expanded walk's

  explicit Data(int interfaces) : n(interfaces) {
    uint32_t mem = 2048u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    write_schema(*root, cond_schema().c_str());
    ddl_groups_read_only(0);
    std::string tag = std::to_string(n);
    groups = "/var/run/db/groups-" + tag + ".data";
    expanded = "/var/run/db/expanded-" + tag + ".data";
    cond = "/var/run/db/cond-" + tag + ".data";
    build(*root, groups.c_str(), false, n, kUnitsHere);
    build(*root, expanded.c_str(), true, n, kUnitsHere);
    time_t now = time(nullptr);
    std::string start = dated(now - 86400), end = dated(now + 86400);
    build(*root, cond.c_str(), false, n, kUnitsHere, When{start.c_str(), end.c_str()});
    ddl_groups_read_only(1);
    Reader r(*root, expanded.c_str());
    want = walk_store(r.db);
  }
};

Data &data(int n) {
  // Destroyed at exit, which removes the temporary roots.
  static std::map<int, std::unique_ptr<Data>> all;
  std::unique_ptr<Data> &d = all[n];
  if (!d)
    d = std::make_unique<Data>(n);
  return *d;
}

void report(benchmark::State &state, const Sizes &s) {
  state.counters["objects"] = double(s.objects);
  state.counters["bytes"] = double(s.bytes);
}

void BM_ExpandedWalk(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  Reader r(*d.root, d.expanded.c_str());
  Sizes s;
  for (auto _ : state) {
    s = walk_store(r.db);
    benchmark::DoNotOptimize(s.bytes);
  }
  if (s.bytes != d.want.bytes || s.objects != d.want.objects)
    state.SkipWithError("the expanded walk met other values");
  report(state, s);
}

// A reader's walk through groups views of file.
void views_walk(benchmark::State &state, const std::string &file) {
  Data &d = data(int(state.range(0)));
  Reader r(*d.root, file.c_str());
  Sizes s;
  for (auto _ : state) {
    s = walk_view(r.db);
    benchmark::DoNotOptimize(s.bytes);
  }
  if (s.bytes != d.want.bytes) {
    std::string why = "the walk through views met " + std::to_string(s.bytes) +
                      " value bytes, the expanded walk " + std::to_string(d.want.bytes);
    state.SkipWithError(why.c_str());
  }
  report(state, s);
}

void BM_InheritedWalk(benchmark::State &state) {
  views_walk(state, data(int(state.range(0))).groups);
}

void BM_ConditionalWalk(benchmark::State &state) {
  views_walk(state, data(int(state.range(0))).cond);
}

void BM_ExpandGroups(benchmark::State &state) {
  Data &d = data(int(state.range(0)));
  const char *work = "/var/run/db/expand-work.data";
  int recorded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(d.root->path(d.groups.c_str()), d.root->path(work),
                               std::filesystem::copy_options::overwrite_existing);
    ddl_groups_read_only(0);
    auto w = std::make_unique<Committer>(*d.root, work);
    state.ResumeTiming();
    recorded = db_expand_groups(w->db());
    state.PauseTiming();
    w.reset(); // synced and closed
    ddl_groups_read_only(1);
    state.ResumeTiming();
  }
  // The expanded file reads as the configuration stored expanded.
  Reader r(*d.root, work);
  Sizes s = walk_view(r.db);
  if (s.bytes != d.want.bytes)
    state.SkipWithError("the expanded file reads other values");
  report(state, s);
  state.counters["graft_paths"] = recorded;
}

// Each of ours right beside its anchor on the same size.
void register_all() {
  for (int n : {1250, 12500, 25000}) {
    benchmark::RegisterBenchmark("BM_ExpandedWalk", BM_ExpandedWalk)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_InheritedWalk", BM_InheritedWalk)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ConditionalWalk", BM_ConditionalWalk)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ExpandGroups", BM_ExpandGroups)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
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
