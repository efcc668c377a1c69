// Costs of the hot lookups: the current row after its first computation (one
// pointer read), the exact interface-type lookup with its last-lookup cache,
// and the prefix match over one first-character chain.
#include <benchmark/benchmark.h>

#include "platform_info.h"

static void BM_ProductInfoData(benchmark::State &state) {
  product_info_data();
  for (auto _ : state)
    benchmark::DoNotOptimize(product_info_data());
}
BENCHMARK(BM_ProductInfoData);

static void BM_InterfaceByNameCached(benchmark::State &state) {
  interface_info_byname("ge", 0);
  for (auto _ : state)
    benchmark::DoNotOptimize(interface_info_byname("ge", 0));
}
BENCHMARK(BM_InterfaceByNameCached);

static void BM_InterfaceByNameAlternating(benchmark::State &state) {
  const char *names[] = {"ge", "fti"};
  unsigned i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(interface_info_byname(names[i++ & 1], 0));
}
BENCHMARK(BM_InterfaceByNameAlternating);

static void BM_InterfacePrefixMatch(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(interface_info_by_pfx_match("xe-0/0/12", 0));
}
BENCHMARK(BM_InterfacePrefixMatch);

BENCHMARK_MAIN();
