// The allocator on a fragmented heap: a database file holding blocks of mixed
// sizes with every other one freed (free blocks of many sizes on many lists,
// each between blocks in use), then one step frees a random live block and
// allocates one of a random size in its place, so the heap stays as
// fragmented as it started. The writer's lock is held across the loop, as a
// commit holds it over its changes: the figure is the allocator's own (the
// first-fit search of the lists, unlinking, splitting and merging).
// Sizes: 70 % 16-256 bytes (the exact lists), 25 % 256-4096, 5 % 4-16 KiB;
// 1000 and 10000 blocks kept live (about 2 and 20 MB of the 32 MB a file may take).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dbm.h"

namespace {

size_t random_size(std::mt19937 &rng) {
  uint32_t r = rng() % 100;
  if (r < 70)
    return 16 + rng() % 241;
  if (r < 95)
    return 256 + rng() % 3841;
  return 4096 + rng() % 12289;
}

void BM_AllocFreeFragmented(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  char tmpl[] = "/tmp/dbm-alloc-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/alloc.db";
  int flags = 0x0C | DBM_O_CREATE | DBM_O_PRIVATE;
  dbm_t db = dbm_open(path.c_str(), nullptr, 64, 1u << 20, &flags);
  if (db == nullptr) {
    state.SkipWithError(dbm_last_error());
    return;
  }
  std::mt19937 rng(11);
  std::vector<void *> blocks;
  dbm_lock(db);
  for (size_t i = 0; i < 2 * live; i++)
    blocks.push_back(dbm_malloc(db, random_size(rng)));
  std::vector<void *> kept;
  for (size_t i = 0; i < blocks.size(); i++) {
    if (blocks[i] == nullptr) {
      state.SkipWithError(dbm_last_error());
      break;
    }
    if (i % 2 == 0)
      kept.push_back(blocks[i]);
    else
      dbm_free(db, blocks[i]);
  }
  long failed = 0;
  for (auto _ : state) {
    if (kept.size() * 2 != blocks.size())
      break; // the heap could not be built
    size_t i = rng() % kept.size();
    failed += dbm_free(db, kept[i]) != 0;
    kept[i] = dbm_malloc(db, random_size(rng));
    failed += kept[i] == nullptr;
    benchmark::DoNotOptimize(kept[i]);
  }
  if (failed != 0 || dbm_mal_verify(db, 1) != 0)
    state.SkipWithError("an allocation failed or the heap does not verify");
  state.counters["file_MB"] = static_cast<double>(dbm_size(db)) / (1 << 20);
  dbm_unlock(db);
  dbm_close(db);
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_AllocFreeFragmented)->Arg(1000)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
