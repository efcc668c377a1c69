// The persisted groups view and interface-range expansion:
// - a reader's full walk of the 4,000 x 4, 20-group configuration through
//   the persisted records beside the same walk through computed views (both
//   walks count the objects and value bytes they visit, and must agree);
// - a full build of the persisted view beside a build proportional to one
//   changed statement (both leave the same number of records);
// - expanding a member pattern into interface names beside formatting the
//   same names with snprintf and inserting them with tsearch (both produce
//   the same names, checked once before timing).
#include <search.h>
#include <stdio.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ddl_groups.h"
#include "groups_config.h"
#include "groups_fixture.h"
#include "ifrange.h"
#include "interface_info.h"
#include "sysctl_store.h"

extern "C" int mchassis_get_router_max_fpc_slots(void);

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

// Handle flag: readers take groups views from the persisted records.
constexpr uint32_t kPGroupsInUse = 0x10000;
constexpr int kViewFlags = DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT;

struct Data {
  std::unique_ptr<TempRoot> root{new TempRoot};
  Data() {
    uint32_t mem = 512u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    write_schema(*root, groups_schema());
    ddl_groups_read_only(0);
    build(*root, "/var/run/db/computed.data", false);
    Committer c(*root, "/var/run/db/persisted.data");
    write_config(c, false);
    cond_groups_set_in_effect_bit(c.db());
    if (db_pgroups_build(c.db(), kViewFlags, PGB_FULL) == 0)
      db_flags_set(c.db(), kPGroupsInUse);
    c.commit();
    ddl_groups_read_only(1);
  }
};

Data &data() {
  static Data d;
  return d;
}

struct Open : Reader {
  explicit Open(const char *file) : Reader(*data().root, file) {}
};

struct WalkResult {
  long objects = 0;
  size_t bytes = 0;
  int model = 0;
};

WalkResult walk_root(void *db) {
  WalkResult r;
  void *v = ddl_groups_create(db, db_root_get(db), kViewFlags);
  r.model = static_cast<ddl_object_t *>(v)->do_model;
  walk(db, v, r.bytes, r.objects);
  ddl_groups_destroy(db, v);
  return r;
}

// Both databases hold the same configuration: the persisted walk must show
// what the computed views show.
bool same_walks() {
  static int answer = -1;
  if (answer < 0) {
    WalkResult a, b;
    {
      Open o("/var/run/db/computed.data");
      a = walk_root(o.db);
    }
    {
      Open o("/var/run/db/persisted.data");
      b = walk_root(o.db);
    }
    answer = a.objects == b.objects && a.bytes == b.bytes && a.model == MODEL_GRPSMP &&
             b.model == MODEL_PGRPSMP && a.objects > 0;
  }
  return answer == 1;
}

void walk_bench(benchmark::State &state, const char *file) {
  data();
  if (!same_walks()) {
    state.SkipWithError("persisted and computed walks differ");
    return;
  }
  Open o(file);
  WalkResult r;
  for (auto _ : state) {
    r = walk_root(o.db);
    benchmark::DoNotOptimize(r.bytes);
  }
  state.counters["objects"] = double(r.objects);
  state.counters["bytes"] = double(r.bytes);
}

void BM_WalkThroughComputedViews(benchmark::State &state) {
  walk_bench(state, "/var/run/db/computed.data");
}
BENCHMARK(BM_WalkThroughComputedViews)->Unit(benchmark::kMillisecond);

void BM_WalkThroughPersistedView(benchmark::State &state) {
  walk_bench(state, "/var/run/db/persisted.data");
}
BENCHMARK(BM_WalkThroughPersistedView)->Unit(benchmark::kMillisecond);

// ---- Builds --------------------------------------------------------------------------

// The records of the persisted tree.
size_t records(void *p) {
  size_t n = 1;
  auto *pr = static_cast<ddl_pgroups_t *>(p);
  for (void *c = dbm_patricia_find_next(&pr->pg_children, nullptr); c;
       c = dbm_patricia_find_next(&pr->pg_children, c))
    n += records(c);
  return n;
}

void clear_marks(void *db, void *o) {
  ddl_object_flags_clear(o, DOF_CHANGED | DOF_MARK_CHANGED | DOF_GROUPS_CHANGED);
  const dom_model_t *row = dom_row(o);
  if (static_cast<ddl_object_t *>(o)->do_model == MODEL_ATTRIB || !row->dm_first_element)
    return;
  for (void *c = row->dm_first_element(db, o, nullptr, 0, nullptr, 0); c;
       c = row->dm_next_element(db, o, c, nullptr, 0, nullptr, 0))
    clear_marks(db, c);
}

// A writer's database with a full persisted view and no change marks.
struct Writer {
  Committer c;
  size_t full_records = 0;
  explicit Writer(const char *file) : c(*data().root, file) {
    ddl_groups_read_only(0);
    write_config(c, false);
    c.set(c.make(c.root(), "system"), "system/host-name", "edge");
    cond_groups_set_in_effect_bit(c.db());
    db_pgroups_build(c.db(), kViewFlags, PGB_FULL);
    clear_marks(c.db(), c.root());
    db_pgroups_clear(c.db());
    void *r = db_pgroups_root_get(c.db());
    full_records = r ? records(r) : 0;
  }
  ~Writer() {
    c.commit();
    ddl_groups_read_only(1);
  }
};

void BM_PersistedFullBuild(benchmark::State &state) {
  data();
  Writer w("/var/run/db/full.data");
  void *db = w.c.db();
  for (auto _ : state) {
    if (db_pgroups_build(db, kViewFlags, PGB_FULL) != 0) {
      state.SkipWithError("build failed");
      break;
    }
  }
  void *r = db_pgroups_root_get(db);
  if (!r || records(r) != w.full_records || w.full_records < size_t(kInterfaces))
    state.SkipWithError("full build lost records");
  state.counters["records"] = double(w.full_records);
}
BENCHMARK(BM_PersistedFullBuild)->Unit(benchmark::kMillisecond);

// One changed statement, then a build proportional to change. Arg 0: the
// system host name (nothing below "interfaces" changes, so that subtree is
// moved whole); arg 1: the mtu of one interface in a group applied at the
// root (the change reaches the wildcard interface elements of the groups
// applied there, which every interface inherits from: every interface's
// view counts as changed and is rebuilt).
void BM_PersistedBuildAfterOneChange(benchmark::State &state) {
  data();
  Writer w("/var/run/db/delta.data");
  void *db = w.c.db();
  bool in_group = state.range(0) == 1;
  const char *group_path[] = {"groups", "G7", "interfaces", "interface", "ge-7", nullptr};
  const char *system_path[] = {"system", nullptr};
  const char *const *path = in_group ? group_path : system_path;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    void *x = db_find_by_name(db, db_root_get(db), path, 0, nullptr, 0);
    if (!x) {
      state.SkipWithError("nothing to change");
      break;
    }
    const char *value = i++ % 2 ? "9000" : "1500";
    if (in_group)
      w.c.set(x, "groups/interfaces/interface/mtu", value, DTF_GROUPS);
    else
      w.c.set(x, "system/host-name", value);
    // As a commit marks it: the path changed and passing its change on.
    for (void *p = x; p; p = dom_get_parent(p))
      ddl_object_flags_set(p, DOF_CHANGED | (in_group ? DOF_GROUPS_CHANGED : 0));
    ddl_clear_ref(x);
    state.ResumeTiming();
    int rc = db_pgroups_build(db, kViewFlags, PGB_CHANGED);
    state.PauseTiming();
    if (rc != 0) {
      state.SkipWithError("build failed");
      break;
    }
    // What a commit leaves: no change marks.
    clear_marks(db, db_root_get(db));
    db_pgroups_clear(db);
    state.ResumeTiming();
  }
  void *r = db_pgroups_root_get(db);
  if (!r || records(r) != w.full_records)
    state.SkipWithError("proportional build changed the record count");
  state.counters["records"] = double(w.full_records);
}
BENCHMARK(BM_PersistedBuildAfterOneChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Member expansion ----------------------------------------------------------------

// Every port of every PIC of every FPC of the type: the same names both ways.
constexpr const char *kPattern = "ge-*/*/*";

struct Limits {
  int fpcs = 0, pics = 0, ports = 0;
};
Limits limits() {
  Limits l;
  l.fpcs = mchassis_get_router_max_fpc_slots();
  if (const interface_info_t *row = interface_info_byname("ge", 2)) {
    l.pics = int(row->ii_max);
    l.ports = int(row->ii_ports);
  }
  return l;
}

interface_ranges_list_t *new_list() {
  auto *l = static_cast<interface_ranges_list_t *>(calloc(1, sizeof(interface_ranges_list_t)));
  name_tree_init(&l->irl_members);
  name_tree_init(&l->irl_deleted);
  return l;
}

int compare(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The names snprintf and tsearch give, freed by the caller with tdestroy.
size_t format_names(const Limits &l, void **tree) {
  size_t n = 0;
  char name[IFRANGE_NAME_SIZE];
  for (int f = 0; f < l.fpcs; f++)
    for (int p = 0; p < l.pics; p++)
      for (int q = 0; q < l.ports; q++) {
        snprintf(name, sizeof name, "ge-%d/%d/%d", f, p, q);
        char *copy = strdup(name);
        auto **slot = static_cast<char **>(tsearch(copy, tree, compare));
        if (*slot != copy)
          free(copy);
        else
          n++;
      }
  return n;
}

std::set<std::string> g_seen;
void collect(const void *node, VISIT v, int) {
  if (v == postorder || v == leaf)
    g_seen.insert(*static_cast<char *const *>(node));
}

// Expands the pattern; the number of names (and the names, into out).
size_t expand(std::set<std::string> *out) {
  interface_ranges_list_t *list = new_list();
  db_generate_member_interfaces(kPattern, list, 1, 1);
  size_t n = 0;
  for (name_tree_node_t *m = name_tree_next_node(&list->irl_members, nullptr); m;
       m = name_tree_next_node(&list->irl_members, m), n++)
    if (out)
      out->insert(m->nn_name);
  interface_ranges_list_free(list);
  return n;
}

bool same_names(const Limits &l) {
  std::set<std::string> expanded;
  expand(&expanded);
  void *tree = nullptr;
  format_names(l, &tree);
  g_seen.clear();
  twalk(tree, collect);
  tdestroy(tree, free);
  return !expanded.empty() && expanded == g_seen;
}

void BM_MemberExpansion(benchmark::State &state) {
  Limits l = limits();
  if (!same_names(l)) {
    state.SkipWithError("expansion and formatting differ");
    return;
  }
  size_t names = 0;
  for (auto _ : state)
    names = expand(nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(names));
  state.counters["names"] = double(names);
}
BENCHMARK(BM_MemberExpansion)->Unit(benchmark::kMicrosecond);

void BM_SnprintfAndTsearch(benchmark::State &state) {
  Limits l = limits();
  if (!same_names(l)) {
    state.SkipWithError("expansion and formatting differ");
    return;
  }
  size_t names = 0;
  for (auto _ : state) {
    void *tree = nullptr;
    names = format_names(l, &tree);
    tdestroy(tree, free);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(names));
  state.counters["names"] = double(names);
}
BENCHMARK(BM_SnprintfAndTsearch)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
