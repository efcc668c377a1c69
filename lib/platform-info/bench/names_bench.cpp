// Host names and name lists beside the work they stand for: forming a chassis
// name beside snprintf producing the same text, parsing one beside sscanf
// reading the same text (goal: within 2x), and the four-LCC RE list beside
// the two bitmap reads it makes (goal: within 1.3x; forming the list costs
// little beside its reads). Every benchmark checks its last result.
//
// The platform is the line-card chassis fixture, loaded into the sysctl store
// of a private system root that lives as long as the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform_info.h"
#include "sysctl_store.h"

namespace {

// Loads the fixture once; false (with the reason printed) when it cannot.
bool platform_ready() {
  static const bool ready = [] {
    char dir[] = "/tmp/pi-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || setenv("TAVIX_ROOT", dir, 1) != 0)
      return false;
    char err[256] = "";
    if (sysctl_fixture_load(PI_BENCH_FIXTURES "/lcc.sysctl", err, sizeof err) < 0) {
      std::fprintf(stderr, "names_bench: %s\n", err);
      return false;
    }
    // Four LCCs, every RE present: eight names per list.
    int32_t all = 0x1e001e;
    sysctl_store_set("net.tnp.re_presence_bitmap", SYSCTL_KIND_INT, &all, sizeof all, 0);
    product_info_data();
    return true;
  }();
  return ready;
}

void BM_FormChassisRe(benchmark::State &state) {
  if (!platform_ready())
    return state.SkipWithError("no platform");
  char buf[MCHASSIS_RE_NAME_SIZE];
  for (auto _ : state) {
    size_t len = sizeof buf;
    benchmark::DoNotOptimize(qvt_hostname_form_chassis_re(buf, &len, 3, 1));
    benchmark::ClobberMemory();
  }
  if (std::strcmp(buf, "lcc2-re1") != 0)
    state.SkipWithError(buf);
}
BENCHMARK(BM_FormChassisRe);

void BM_SnprintfChassisRe(benchmark::State &state) {
  char buf[MCHASSIS_RE_NAME_SIZE];
  int lcc = 2, re = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lcc);
    benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%s%d-%s%d", "lcc", lcc, "re", re));
    benchmark::ClobberMemory();
  }
  if (std::strcmp(buf, "lcc2-re1") != 0)
    state.SkipWithError(buf);
}
BENCHMARK(BM_SnprintfChassisRe);

void BM_Tokenize(benchmark::State &state) {
  if (!platform_ready())
    return state.SkipWithError("no platform");
  qvt_hostname_tokens_t t;
  int r = -1;
  for (auto _ : state) {
    r = qvt_hostname_tokenize("lcc2-re1", &t, 0);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (r != 0 || t.ht_lcc_slot != 2 || t.ht_re_slot != 1)
    state.SkipWithError("wrong parse");
}
BENCHMARK(BM_Tokenize);

void BM_SscanfName(benchmark::State &state) {
  int lcc = -1, re = -1, r = 0;
  for (auto _ : state) {
    r = sscanf("lcc2-re1", "lcc%d-re%d", &lcc, &re);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (r != 2 || lcc != 2 || re != 1)
    state.SkipWithError("wrong parse");
}
BENCHMARK(BM_SscanfName);

void BM_LccReFourLccs(benchmark::State &state) {
  if (!platform_ready())
    return state.SkipWithError("no platform");
  mchassis_re_name_t list[MCHASSIS_RE_LIST_MAX];
  int n = 0;
  for (auto _ : state) {
    n = mchassis_get_lcc_re(list, MCHASSIS_RE_SEL_ALL);
    benchmark::DoNotOptimize(n);
  }
  if (n != 8 || std::strcmp(list[7], "lcc3-re1") != 0)
    state.SkipWithError("wrong list");
}
BENCHMARK(BM_LccReFourLccs);

void BM_LccBitmapReads(benchmark::State &state) {
  if (!platform_ready())
    return state.SkipWithError("no platform");
  int32_t master = 0, present = 0;
  for (auto _ : state) {
    size_t len = sizeof master;
    benchmark::DoNotOptimize(sysctlbyname("net.tnp.re_master_bitmap", &master, &len, nullptr, 0));
    len = sizeof present;
    benchmark::DoNotOptimize(
        sysctlbyname("net.tnp.re_presence_bitmap", &present, &len, nullptr, 0));
  }
  if (present != 0x1e001e)
    state.SkipWithError("wrong bitmap");
}
BENCHMARK(BM_LccBitmapReads);

} // namespace

BENCHMARK_MAIN();
