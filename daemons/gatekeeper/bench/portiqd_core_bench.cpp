// Speed of the hot paths of portiqd's members: index-table lookups against
// std::map, std::unordered_map and (when installed) absl::flat_hash_map on
// the same keys in the same order, and encoding and decoding the login and
// ic_info frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "idr_codec.h"
#include "itable.h"

#ifdef TAVIX_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

std::vector<uint32_t> sample_indices(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint32_t> v(n);
  for (auto &i : v)
    i = (rng() % 64) << 16 | (rng() & 0xFFFF);
  return v;
}

// Every side stores, for each key of the sample, a pointer to that key in the
// sample (a repeated key keeps its last), then looks the keys up in sample
// order; each lookup checks that it found a pointer to its own key.
template <class Find>
void lookups(benchmark::State &state, const std::vector<uint32_t> &idx, Find find) {
  size_t k = 0, wrong = 0;
  for (auto _ : state) {
    const void *p = find(idx[k]);
    benchmark::DoNotOptimize(p);
    wrong += p == nullptr || *static_cast<const uint32_t *>(p) != idx[k];
    if (++k == idx.size())
      k = 0;
  }
  if (wrong != 0)
    state.SkipWithError("a lookup missed its key");
}

void BM_Itable32Lookup(benchmark::State &state) {
  itable32_t *t = itable32_create();
  auto idx = sample_indices(size_t(state.range(0)));
  for (auto &i : idx)
    itable32_insert(t, &i, &i);
  lookups(state, idx, [t](uint32_t key) { return itable32_lookup(t, &key); });
  itable32_destroy(t);
}
BENCHMARK(BM_Itable32Lookup)->Arg(1 << 10)->Arg(1 << 16);

// An ordered tree, the anchor the table was first measured against.
void BM_StdMapLookup(benchmark::State &state) {
  std::map<uint32_t, void *> m;
  auto idx = sample_indices(size_t(state.range(0)));
  for (auto &i : idx)
    m[i] = &i;
  lookups(state, idx, [&m](uint32_t key) -> const void * {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
}
BENCHMARK(BM_StdMapLookup)->Arg(1 << 10)->Arg(1 << 16);

// The hash tables a user would pick for an index-to-pointer map.
void BM_StdUnorderedMapLookup(benchmark::State &state) {
  std::unordered_map<uint32_t, void *> m;
  auto idx = sample_indices(size_t(state.range(0)));
  for (auto &i : idx)
    m[i] = &i;
  lookups(state, idx, [&m](uint32_t key) -> const void * {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
}
BENCHMARK(BM_StdUnorderedMapLookup)->Arg(1 << 10)->Arg(1 << 16);

#ifdef TAVIX_HAVE_ABSL
void BM_AbslFlatHashMapLookup(benchmark::State &state) {
  absl::flat_hash_map<uint32_t, void *> m;
  auto idx = sample_indices(size_t(state.range(0)));
  for (auto &i : idx)
    m[i] = &i;
  lookups(state, idx, [&m](uint32_t key) -> const void * {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
}
BENCHMARK(BM_AbslFlatHashMapLookup)->Arg(1 << 10)->Arg(1 << 16);
#endif

void *bench_alloc(size_t n, void *) {
  return std::malloc(n);
}
void bench_release(void *p, void *) {
  std::free(p);
}

void BM_EncodeDecodeIcInfo(benchmark::State &state) {
  idr_dot1x_msg_ic_info_t rec{};
  rec.ipv4_addr = 0x0a000001;
  idr_msg_t msg{IDR_DOT1X_IC_INFO, &rec};
  uint8_t frame[512];
  for (auto _ : state) {
    uint32_t n = idr_encode_dot1x_msg(&msg, frame, sizeof frame);
    idr_msg_t out{};
    benchmark::DoNotOptimize(idr_decode_dot1x_msg(&out, frame, n, bench_alloc, nullptr));
    idr_free_dot1x_msg(&out, bench_release, nullptr);
  }
}
BENCHMARK(BM_EncodeDecodeIcInfo);

} // namespace

BENCHMARK_MAIN();
