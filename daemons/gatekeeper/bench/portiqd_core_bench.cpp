// Speed of the hot paths of portiqd's members: index-table lookups against
// std::map, and encoding and decoding the login and ic_info frames.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "idr_codec.h"
#include "itable.h"

namespace {

std::vector<uint32_t> sample_indices(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint32_t> v(n);
  for (auto &i : v)
    i = (rng() % 64) << 16 | (rng() & 0xFFFF);
  return v;
}

void BM_Itable32Lookup(benchmark::State &state) {
  itable32_t *t = itable32_create();
  auto idx = sample_indices(size_t(state.range(0)));
  for (auto &i : idx)
    itable32_insert(t, &i, &i);
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(itable32_lookup(t, &idx[k]));
    if (++k == idx.size())
      k = 0;
  }
  itable32_destroy(t);
}
BENCHMARK(BM_Itable32Lookup)->Arg(1 << 10)->Arg(1 << 16);

void BM_StdMapLookup(benchmark::State &state) {
  std::map<uint32_t, void *> m;
  auto idx = sample_indices(size_t(state.range(0)));
  for (auto &i : idx)
    m[i] = &i;
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(idx[k]));
    if (++k == idx.size())
      k = 0;
  }
}
BENCHMARK(BM_StdMapLookup)->Arg(1 << 10)->Arg(1 << 16);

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
