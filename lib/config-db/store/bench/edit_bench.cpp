// Edits of one element in each list kind: a plain list (vlans vlan), an
// ordered one (interfaces interface), a multi-identifier one (routing route,
// eight routes per prefix) and a long-identifier one (policy, keys past the
// short-key limit), each holding 1,000 elements with a value, in one
// writable database; the writer holds the database lock across the loop, as
// a commit does. Cases, range(0) the list kind:
//   BM_EditCreate  makes an element absent from the list (between two others);
//   BM_EditSet     replaces an element's value by another;
//   BM_EditDelete  deletes an element with a value;
//   BM_EditMove    moves an element next to another (db_insert, named by its
//                  identifiers; in a plain list the element goes back to its
//                  key's place);
//   BM_EditEmpty   deletes the only element of a list in a database of its
//                  own, so the list container goes and the container above
//                  it with it (the long-identifier list sits under the root,
//                  which stays).
// Creates and deletes run in batches of 256 keys: between two batches, with
// the timers stopped, each key is looked up (made or gone as the batch says)
// and put back as it was. Every other case checks its result the same way
// once the timed loop ends. The database is kept as the system keeps it
// (mode 0600); the temporary directory is removed at exit.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
node veltrin-config/interfaces type=object model=2 flags=config,remove-empty
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/description type=string flags=config value-size=256 model=1
node veltrin-config/vlans type=object model=2 flags=config,remove-empty
node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/vlans/vlan/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/vlans/vlan/label type=string flags=config value-size=64 model=1
node veltrin-config/routing type=object model=2 flags=config,remove-empty
node veltrin-config/routing/route type=object model=8 flags=config,setof,list nidents=2
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/metric type=uint flags=config,identmatch,identifier value-size=4 model=1
node veltrin-config/routing/route/next-hop type=string flags=config value-size=64 model=1
node veltrin-config/policy type=object model=10 flags=config,setof,list nidents=1
node veltrin-config/policy/name type=string flags=config,identmatch,identifier,nokeyword value-size=300 model=1
node veltrin-config/policy/action type=string flags=config value-size=64 model=1
)";

constexpr int kKinds = 4;
// The list's parent (nullptr: the root), the list and its value.
struct Kind {
  const char *parent, *list, *value;
};
const Kind kKind[kKinds] = {
    {"veltrin-config/vlans", "veltrin-config/vlans/vlan", "veltrin-config/vlans/vlan/label"},
    {"veltrin-config/interfaces", "veltrin-config/interfaces/interface",
     "veltrin-config/interfaces/interface/description"},
    {"veltrin-config/routing", "veltrin-config/routing/route",
     "veltrin-config/routing/route/next-hop"},
    {nullptr, "veltrin-config/policy", "veltrin-config/policy/action"},
};

constexpr int kElements = 1000; // keys 0, 2, 4...: the odd keys are free
constexpr int kBatch = 256;

// The identifiers of key k of list kind i, kept with their texts.
struct Key {
  std::string text[2];
  Key(int i, int k) {
    if (i == 0)
      text[0] = std::to_string(1 + k);
    else if (i == 1)
      text[0] = "ge-0/0/" + std::to_string(k);
    else if (i == 2) { // eight metrics per prefix
      text[0] = "10.0." + std::to_string(k / 8) + ".0/24";
      text[1] = std::to_string(1 + k % 8);
    } else
      text[0] = std::string(120, 'p') + std::to_string(k);
  }
  // The identifiers as the store takes them (pointing into this key).
  const char *const *texts() {
    t[0] = text[0].c_str();
    t[1] = text[1].empty() ? nullptr : text[1].c_str();
    return t;
  }

private:
  const char *t[16] = {};
};

tavix::testing::SchemaBuilder &schema() {
  static tavix::testing::SchemaBuilder *s = [] {
    auto *b = tavix::varnel_bench::load_bench_schema(kSchema, "edit");
    // The editor may delete anything.
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
    return b;
  }();
  return *s;
}

ddl_node_t *node(const char *path) {
  return schema().node(path);
}

// One database; with filled, each list holds kElements elements with a value.
struct Fixture {
  std::string dir, file;
  void *db = nullptr;
  std::array<std::vector<void *>, kKinds> elements; // by key / 2

  explicit Fixture(bool filled) {
    schema();
    char tmpl[] = "/tmp/cfgdb-edit-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir + "/veltrin.db";
    db = db_open2(file.c_str(), nullptr, nullptr, DBM_O_CREATE, 0);
    db_initialize(db);
    chmod(file.c_str(), 0600);
    if (!filled)
      return;
    db_lock(db);
    for (int i = 0; i < kKinds; i++)
      for (int k = 0; k < 2 * kElements; k += 2) {
        void *e = make(i, k);
        db_attr_set(db, e, node(kKind[i].value), "v0", nullptr, 0, 0);
        db_clear_ref(db, e, 1);
        elements[size_t(i)].push_back(e);
      }
    db_unlock(db);
  }
  ~Fixture() {
    db_close(db);
    std::filesystem::remove_all(dir);
  }
  // The list's parent, or nullptr; with create, made if absent, with the
  // caller's reference (an empty parent goes when its last reference does).
  void *parent(int i, bool create) {
    void *root = db_root_get(db);
    if (!kKind[i].parent)
      return create ? db_make_ref(db, root, 1) : root;
    uint32_t f = create ? 1 : 0;
    void *p = db_object_make(db, root, node(kKind[i].parent), nullptr, nullptr, nullptr, &f, 0);
    if (p && !create)
      db_clear_ref(db, p, 1);
    return p;
  }
  // Key k of list i, made if absent; with the caller's reference.
  void *make(int i, int k) {
    Key key(i, k);
    uint32_t f = 1;
    void *p = parent(i, true);
    void *e = db_object_make(db, p, node(kKind[i].list), key.texts(), nullptr, nullptr, &f, 0);
    db_clear_ref(db, p, 1);
    return e;
  }
  // Key k of list i found by its identifiers, or nullptr.
  void *lookup(int i, int k) {
    void *p = parent(i, false);
    if (!p)
      return nullptr;
    Key key(i, k);
    uint32_t f = 0;
    void *e = db_object_make(db, p, node(kKind[i].list), key.texts(), nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db, e, 1);
    return e;
  }
  // The list container of kind i, or nullptr.
  void *container(int i) {
    void *p = parent(i, false);
    return p ? dom_get_child(p, node(kKind[i].list), 0) : nullptr;
  }
  // The elements a walk of list i meets, bounded.
  int walk(int i) {
    void *ctn = container(i);
    if (!ctn)
      return 0;
    const dom_model_t *r = dom_row(ctn);
    int n = 0;
    for (void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0); e && n <= 4 * kElements;
         e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0))
      n++;
    return n;
  }
  // Every base element is found by its key, is the element made, and walks.
  bool sound() {
    for (int i = 0; i < kKinds; i++) {
      for (int k = 0; k < kElements; k++)
        if (lookup(i, 2 * k) != elements[size_t(i)][size_t(k)])
          return false;
      if (walk(i) != kElements)
        return false;
    }
    return true;
  }
  // The value of e in list i, or "".
  std::string value(int i, void *e) {
    ddl_node_t *n = node(kKind[i].value);
    void *a = dom_get_child(e, n, 0);
    int length = 0;
    auto *v = a ? static_cast<const char *>(dom_row(a)->dm_value(a, n, &length)) : nullptr;
    return v ? std::string(v, strnlen(v, size_t(length))) : std::string();
  }
};

// The filled database, shared by the cases: each leaves it as it found it.
Fixture &filled() {
  static std::unique_ptr<Fixture> f = std::make_unique<Fixture>(true);
  return *f;
}

// The free keys of a batch: odd keys spread over the list.
int batch_key(int j) {
  return 1 + 2 * (j * (kElements / kBatch) % kElements);
}

void BM_EditCreate(benchmark::State &state) {
  Fixture &f = filled();
  int i = int(state.range(0));
  ddl_node_t *list = node(kKind[i].list);
  void *parent = f.parent(i, false);
  std::vector<Key> keys;
  for (int j = 0; j < kBatch; j++)
    keys.emplace_back(i, batch_key(j));
  // The batch's first n keys are there: each is deleted.
  auto unmake = [&](int n) {
    bool made = true;
    for (int b = 0; b < n; b++) {
      void *e = f.lookup(i, batch_key(b));
      made = made && e != nullptr && db_object_delete(f.db, e, list, 1) == 0;
    }
    return made;
  };
  int j = 0;
  bool ok = true;
  db_lock(f.db);
  for (auto _ : state) {
    uint32_t fl = 1;
    void *e = db_object_make(f.db, parent, list, keys[size_t(j)].texts(), nullptr, nullptr, &fl, 0);
    ok = ok && e != nullptr;
    db_clear_ref(f.db, e, 1);
    if (++j == kBatch) {
      state.PauseTiming();
      ok = ok && unmake(j);
      j = 0;
      state.ResumeTiming();
    }
  }
  ok = ok && unmake(j); // the last batch, cut short
  db_unlock(f.db);
  if (!ok || !f.sound())
    state.SkipWithError("a create failed or the list lost an element");
}

void BM_EditSet(benchmark::State &state) {
  Fixture &f = filled();
  int i = int(state.range(0));
  ddl_node_t *value = node(kKind[i].value);
  const std::vector<void *> &elts = f.elements[size_t(i)];
  size_t k = 0;
  unsigned turn = 0;
  bool ok = true;
  db_lock(f.db);
  for (auto _ : state) {
    ok = ok && db_attr_set(f.db, elts[k], value, turn & 1 ? "v0" : "v1", nullptr, 0, 0) == 0;
    if (++k == elts.size()) {
      k = 0;
      turn++;
    }
  }
  // Back to "v0" everywhere, each value checked first.
  for (size_t b = 0; b < elts.size(); b++) {
    bool second = b < k ? !(turn & 1) : (turn & 1);
    ok = ok && f.value(i, elts[b]) == (second ? "v1" : "v0");
    db_attr_set(f.db, elts[b], value, "v0", nullptr, 0, 0);
  }
  db_unlock(f.db);
  if (!ok || !f.sound())
    state.SkipWithError("a value was not set");
}

void BM_EditDelete(benchmark::State &state) {
  Fixture &f = filled();
  int i = int(state.range(0));
  ddl_node_t *list = node(kKind[i].list);
  ddl_node_t *value = node(kKind[i].value);
  std::vector<void *> batch(kBatch);
  auto refill = [&] {
    for (int b = 0; b < kBatch; b++) {
      batch[size_t(b)] = f.make(i, batch_key(b));
      db_attr_set(f.db, batch[size_t(b)], value, "v9", nullptr, 0, 0);
      db_clear_ref(f.db, batch[size_t(b)], 1);
    }
  };
  int j = 0;
  bool ok = true;
  db_lock(f.db);
  refill();
  for (auto _ : state) {
    ok = ok && db_object_delete(f.db, batch[size_t(j)], list, 1) == 0;
    if (++j == kBatch) {
      state.PauseTiming();
      for (int b = 0; b < j; b++)
        ok = ok && f.lookup(i, batch_key(b)) == nullptr;
      j = 0;
      refill();
      state.ResumeTiming();
    }
  }
  // The last batch: the keys deleted are gone, the others are deleted now.
  for (int b = 0; b < kBatch; b++)
    ok = ok && (b < j ? f.lookup(i, batch_key(b)) == nullptr
                      : db_object_delete(f.db, batch[size_t(b)], list, 1) == 0);
  db_unlock(f.db);
  if (!ok || !f.sound())
    state.SkipWithError("a delete failed or the list lost an element");
}

void BM_EditMove(benchmark::State &state) {
  Fixture &f = filled();
  int i = int(state.range(0));
  ddl_node_t *list = node(kKind[i].list);
  void *parent = f.parent(i, false);
  const std::vector<void *> &elts = f.elements[size_t(i)];
  // Element k goes in front of element k + 500 (wrapping), then the next.
  std::vector<Key> refs;
  for (int k = 0; k < kElements; k++)
    refs.emplace_back(i, 2 * ((k + kElements / 2) % kElements));
  size_t k = 0;
  bool ok = true;
  db_lock(f.db);
  for (auto _ : state) {
    ok = ok && db_insert(f.db, parent, elts[k], list, refs[k].texts(), 1, 0) == 0;
    if (++k == elts.size())
      k = 0;
  }
  db_unlock(f.db);
  if (!ok || !f.sound())
    state.SkipWithError("a move failed or the list lost an element");
}

// A database per list kind in which the list holds one element or none.
Fixture &empty_db(int i) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  auto &f = all[i];
  if (!f)
    f = std::make_unique<Fixture>(false);
  return *f;
}

void BM_EditEmpty(benchmark::State &state) {
  int i = int(state.range(0));
  Fixture &f = empty_db(i);
  ddl_node_t *list = node(kKind[i].list);
  ddl_node_t *value = node(kKind[i].value);
  bool ok = true;
  db_lock(f.db);
  for (auto _ : state) {
    state.PauseTiming();
    ok = ok && f.container(i) == nullptr;
    void *e = f.make(i, 1);
    ok = ok && e && f.container(i) != nullptr;
    db_attr_set(f.db, e, value, "v1", nullptr, 0, 0);
    db_clear_ref(f.db, e, 1);
    state.ResumeTiming();
    ok = ok && db_object_delete(f.db, e, list, 1) == 0;
  }
  // The list went, and the container above it with it.
  ok = ok && f.container(i) == nullptr && (!kKind[i].parent || f.parent(i, false) == nullptr);
  db_unlock(f.db);
  if (!ok)
    state.SkipWithError("the list or its parent stayed, or a delete failed");
}

// range(0): 0 plain, 1 ordered, 2 multi-identifier, 3 long-identifier list.
BENCHMARK(BM_EditCreate)->DenseRange(0, kKinds - 1);
BENCHMARK(BM_EditSet)->DenseRange(0, kKinds - 1);
BENCHMARK(BM_EditDelete)->DenseRange(0, kKinds - 1);
BENCHMARK(BM_EditMove)->DenseRange(0, kKinds - 1);
BENCHMARK(BM_EditEmpty)->DenseRange(0, kKinds - 1);

} // namespace

BENCHMARK_MAIN();
