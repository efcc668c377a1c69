// Typed reads as a daemon makes them: ten unsigned attributes and one text
// of each of 10,000 list elements, read by name, by attribute id and by
// cursor. LMDB holds the same elements as one record each (ten numbers, then
// the text), and both sides use the same access pattern:
//   - held: the element is already in hand (ours: a referenced element;
//     LMDB: the record's MDB_val, taken once in the read transaction) and
//     its eleven values are read from it;
//   - by key: each pass finds each element by its key first (ours: a lookup
//     by path and its release; LMDB: one mdb_get of the record), then reads
//     the eleven values.
// The old pairing (LMDB looks up every value under a composite key
// "<element>/<attribute>" while ours reads held elements) stays as
// BM_LmdbGetEachValue for comparison with earlier figures. Each side checks
// what it read (the sum of the numbers and the texts' lengths). Items are
// values, so the per-item times compare directly. Every run also counts heap
// blocks and blocks of the library's arena allocators taken while reading;
// a scalar read takes none.
#include <lmdb.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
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
node veltrin-config/elems type=object model=2 flags=config
node veltrin-config/elems/elem type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/elems/elem/name type=string flags=config,identmatch,identifier,nokeyword value-size=32 model=1
node veltrin-config/elems/elem/a0 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a1 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a2 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a3 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a4 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a5 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a6 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a7 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a8 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/a9 type=uint flags=config value-size=4 model=1
node veltrin-config/elems/elem/s type=string flags=config value-size=64 model=1
)";

constexpr int kElements = 10000;
constexpr int kScalars = 10;
constexpr int kValuesPerElement = kScalars + 1;
const char *const kNames[kScalars] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
// Attribute ids: the identifier is child 0.
constexpr int kFirstAid = 1;
constexpr int kTextAid = kFirstAid + kScalars;

std::string key(int i) {
  char b[16];
  snprintf(b, sizeof b, "e%06d", i);
  return b;
}
uint32_t value(int element, int attr) {
  return uint32_t(element * 16 + attr);
}
std::string text(int element) {
  return "text-of-" + key(element);
}

// The checks both sides make over one pass of every element.
struct Expected {
  uint64_t sum = 0, text_bytes = 0;
  Expected() {
    for (int e = 0; e < kElements; e++) {
      for (int a = 0; a < kScalars; a++)
        sum += value(e, a);
      text_bytes += text(e).size();
    }
  }
};
const Expected &expected() {
  static Expected x;
  return x;
}

// LMDB's record of one element: the ten numbers, then the text with its NUL.
struct Record {
  uint32_t numbers[kScalars];
  char text[1];
};
constexpr size_t kRecordHead = offsetof(Record, text);

struct Data {
  TempRoot root;
  MDB_env *env = nullptr;
  MDB_dbi dbi{};     // one key per value, "<element>/<attribute>"
  MDB_dbi records{}; // one record per element, keyed by the element's key
  std::vector<void *> elements;

  Data() {
    uint32_t mem = 256u << 20;
    sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
    write_schema(root, kSchema);
    {
      Committer c(root);
      c.package_sequence("qkernel", kPackageSequence);
      void *list = c.make(c.root(), "elems");
      for (int e = 0; e < kElements; e++) {
        void *o = c.make(list, "elems/elem", {key(e).c_str()});
        for (int a = 0; a < kScalars; a++)
          c.set(o, (std::string("elems/elem/") + kNames[a]).c_str(),
                std::to_string(value(e, a)).c_str());
        c.set(o, "elems/elem/s", text(e).c_str());
      }
      c.commit();
    }
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    mdb_env_set_maxdbs(env, 2);
    mdb_env_open(env, root.dir().c_str(), MDB_NOSYNC, 0644);
    MDB_txn *txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_dbi_open(txn, "records", MDB_CREATE, &records);
    for (int e = 0; e < kElements; e++) {
      std::string k = key(e), t = text(e);
      std::vector<char> r(kRecordHead + t.size() + 1);
      for (int a = 0; a < kScalars; a++) {
        uint32_t v = value(e, a);
        memcpy(r.data() + a * sizeof v, &v, sizeof v);
      }
      memcpy(r.data() + kRecordHead, t.c_str(), t.size() + 1);
      MDB_val kv{k.size(), k.data()}, vv{r.size(), r.data()};
      mdb_put(txn, records, &kv, &vv, 0);
    }
    for (int e = 0; e < kElements; e++) {
      for (int a = 0; a <= kScalars; a++) {
        std::string k = key(e).append("/").append(a < kScalars ? kNames[a] : "s");
        uint32_t v = value(e, a);
        std::string t = text(e);
        MDB_val kv{k.size(), k.data()};
        MDB_val vv = a < kScalars ? MDB_val{sizeof v, &v} : MDB_val{t.size() + 1, t.data()};
        mdb_put(txn, dbi, &kv, &vv, 0);
      }
    }
    mdb_txn_commit(txn);
    setenv("TAVIX_ROOT", root.dir().c_str(), 1);
    if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0))
      abort();
    // A daemon holds the elements it reads: walk the list once.
    const char *path[] = {"elems", "elem", nullptr};
    void *list = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
    void *e = nullptr;
    while (dax_visit_container(list, &e))
      elements.push_back(varnel_reference(e));
    dax_release_object(&list);
    if (elements.size() != size_t(kElements))
      abort();
  }
};

Data &data() {
  static Data *d = new Data;
  return *d;
}

// Runs the reads, checks them against the expected sums and reports values
// per second with the allocations per value.
template <class Pass> void run(benchmark::State &state, Pass pass) {
  data();
  uint64_t sum = 0, bytes = 0;
  alloc_count_start();
  for (auto _ : state) {
    sum = bytes = 0;
    if (!pass(&sum, &bytes)) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  AllocCount n = alloc_count_stop();
  if (sum != expected().sum || bytes != expected().text_bytes)
    state.SkipWithError("values read differ from the values written");
  double values = double(state.iterations()) * kElements * kValuesPerElement;
  state.SetItemsProcessed(int64_t(values));
  state.counters["heap_per_value"] = double(n.heap) / values;
  state.counters["arena_per_value"] = double(n.arena) / values;
}

void BM_ByName(benchmark::State &state) {
  run(state, [](uint64_t *sum, uint64_t *bytes) {
    char buf[64];
    for (void *e : data().elements) {
      for (const char *name : kNames) {
        uint32_t v;
        if (!dax_get_uint_by_name(e, name, &v))
          return false;
        *sum += v;
      }
      if (!dax_get_stringr_by_name(e, "s", buf, sizeof buf))
        return false;
      *bytes += strlen(buf);
    }
    return true;
  });
}

void BM_ByAid(benchmark::State &state) {
  run(state, [](uint64_t *sum, uint64_t *bytes) {
    char buf[64];
    for (void *e : data().elements) {
      for (int a = 0; a < kScalars; a++) {
        uint32_t v;
        if (!dax_get_uint_by_aid(e, kFirstAid + a, &v))
          return false;
        *sum += v;
      }
      if (!dax_get_stringr_by_aid(e, kTextAid, buf, sizeof buf))
        return false;
      *bytes += strlen(buf);
    }
    return true;
  });
}

void BM_ByCursor(benchmark::State &state) {
  run(state, [](uint64_t *sum, uint64_t *bytes) {
    char buf[64];
    dap_t dap;
    for (void *e : data().elements) {
      dax_init_dap(&dap);
      while (dax_visit_object_by_dap(e, &dap)) {
        if (dap.dap_aid == kTextAid) {
          if (!dax_get_stringr_by_dap(&dap, buf, sizeof buf))
            return false;
          *bytes += strlen(buf);
        } else if (dap.dap_aid >= kFirstAid) {
          uint32_t v;
          if (!dax_get_uint_by_dap(&dap, &v))
            return false;
          *sum += v;
        }
      }
    }
    return true;
  });
}

// One element's eleven values from its LMDB record.
void read_record(const MDB_val &r, uint64_t *sum, uint64_t *bytes) {
  const char *p = static_cast<const char *>(r.mv_data);
  for (int a = 0; a < kScalars; a++) {
    uint32_t v;
    memcpy(&v, p + a * sizeof v, sizeof v);
    *sum += v;
  }
  *bytes += strlen(p + kRecordHead);
}

// Held: the records are taken once in the read transaction, as ours holds
// its elements; each pass reads the values from the held records.
void BM_LmdbHeld(benchmark::State &state) {
  Data &d = data();
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  std::vector<MDB_val> held(kElements);
  for (int e = 0; e < kElements; e++) {
    std::string k = key(e);
    MDB_val kv{k.size(), k.data()};
    if (mdb_get(txn, d.records, &kv, &held[size_t(e)]) != 0 ||
        held[size_t(e)].mv_size < kRecordHead + 1)
      abort();
  }
  run(state, [&](uint64_t *sum, uint64_t *bytes) {
    for (const MDB_val &r : held)
      read_record(r, sum, bytes);
    return true;
  });
  mdb_txn_abort(txn);
}

// By key: each element is found by its key on every pass.
void BM_LmdbByKey(benchmark::State &state) {
  Data &d = data();
  std::vector<std::string> keys;
  for (int e = 0; e < kElements; e++)
    keys.push_back(key(e));
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  run(state, [&](uint64_t *sum, uint64_t *bytes) {
    for (std::string &k : keys) {
      MDB_val kv{k.size(), k.data()}, vv;
      if (mdb_get(txn, d.records, &kv, &vv) != 0 || vv.mv_size < kRecordHead + 1)
        return false;
      read_record(vv, sum, bytes);
    }
    return true;
  });
  mdb_txn_abort(txn);
}

void BM_ByAidByKey(benchmark::State &state) {
  std::vector<std::string> keys;
  for (int e = 0; e < kElements; e++)
    keys.push_back(key(e));
  run(state, [&](uint64_t *sum, uint64_t *bytes) {
    char buf[64];
    for (const std::string &k : keys) {
      const char *path[] = {"elems", "elem", k.c_str(), nullptr};
      void *e = nullptr;
      if (!dax_get_object_by_path(nullptr, path, &e, 0))
        return false;
      bool ok = true;
      for (int a = 0; a < kScalars && ok; a++) {
        uint32_t v = 0;
        ok = dax_get_uint_by_aid(e, kFirstAid + a, &v) == 1;
        *sum += v;
      }
      ok = ok && dax_get_stringr_by_aid(e, kTextAid, buf, sizeof buf);
      dax_release_object(&e);
      if (!ok)
        return false;
      *bytes += strlen(buf);
    }
    return true;
  });
}

// The old pairing: every value looked up under its own composite key.
void BM_LmdbGetEachValue(benchmark::State &state) {
  Data &d = data();
  std::vector<std::string> keys;
  for (int e = 0; e < kElements; e++)
    for (int a = 0; a <= kScalars; a++)
      keys.push_back(key(e).append("/").append(a < kScalars ? kNames[a] : "s"));
  MDB_txn *txn;
  mdb_txn_begin(d.env, nullptr, MDB_RDONLY, &txn);
  run(state, [&](uint64_t *sum, uint64_t *bytes) {
    size_t i = 0;
    for (int e = 0; e < kElements; e++) {
      for (int a = 0; a <= kScalars; a++, i++) {
        MDB_val kv{keys[i].size(), keys[i].data()}, vv;
        if (mdb_get(txn, d.dbi, &kv, &vv) != 0)
          return false;
        if (a < kScalars) {
          uint32_t v;
          memcpy(&v, vv.mv_data, sizeof v);
          *sum += v;
        } else {
          *bytes += strlen(static_cast<const char *>(vv.mv_data));
        }
      }
    }
    return true;
  });
  mdb_txn_abort(txn);
}

// Held elements on both sides.
BENCHMARK(BM_LmdbHeld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByAid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByCursor)->Unit(benchmark::kMillisecond);
// Each element found by key first on both sides.
BENCHMARK(BM_LmdbByKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByAidByKey)->Unit(benchmark::kMillisecond);
// The earlier pairing, kept for comparison.
BENCHMARK(BM_LmdbGetEachValue)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
