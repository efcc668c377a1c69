// Conversions per second of the value converters next to the C library's
// own parsers: an unsigned value with units, an IPv6 address, an interface
// name and a time.
#include <arpa/inet.h>
#include <stdlib.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "test_support.h"

namespace {

// Runs one schema node's own parse converter on the same text in every iteration. The node is
// looked up by name through the test support code, and buf must be large enough for that node's
// stored value.
void convert(benchmark::State &state, const char *node, const char *text) {
  ddl_node_t *n = tavix::varnel_test::node(node);
  unsigned char buf[256];
  char err[128];
  for (auto _ : state) {
    // The flags are reset in each iteration because the converter may set bits in them, and a set
    // bit would change how the next call parses.
    uint32_t fl = 0;
    int rc = ddl_type_from_string_flags(n, buf, sizeof buf, &fl, text, err, sizeof err);
    // The result code and the buffer both go through DoNotOptimize, so the compiler cannot drop
    // the parse as dead work.
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(buf);
  }
  // The item count equals the iteration count, so the report reads as conversions per second and
  // can be set beside the C library baselines below.
  state.SetItemsProcessed(state.iterations());
}

void BM_UnsignedWithUnits(benchmark::State &s) {
  convert(s, "kilo", "640k");
}
// This is the C library baseline for the unit-suffixed parse above, on a plain decimal text.
void BM_Strtoull(benchmark::State &s) {
  for (auto _ : s) {
    char *end;
    benchmark::DoNotOptimize(strtoull("655360", &end, 0));
  }
  s.SetItemsProcessed(s.iterations());
}
void BM_Ipv6Address(benchmark::State &s) {
  convert(s, "ipv6addr", "2001:db8::1:2");
}
// This is the baseline for the IPv6 converter, on the same address text.
void BM_InetPton(benchmark::State &s) {
  unsigned char a[16];
  for (auto _ : s)
    benchmark::DoNotOptimize(inet_pton(AF_INET6, "2001:db8::1:2", a));
  s.SetItemsProcessed(s.iterations());
}
void BM_InterfaceName(benchmark::State &s) {
  convert(s, "interface-name", "ge-1/2/3.100");
}
void BM_Time(benchmark::State &s) {
  convert(s, "time", "2024-1-5.12:30:45 +0530");
}
// This is the baseline for the time converter; strptime gets the same instant written in its own
// zero-padded format.
void BM_Strptime(benchmark::State &s) {
  for (auto _ : s) {
    struct tm tm = {};
    benchmark::DoNotOptimize(strptime("2024-01-05 12:30:45 +0530", "%Y-%m-%d %H:%M:%S %z", &tm));
  }
  s.SetItemsProcessed(s.iterations());
}

BENCHMARK(BM_UnsignedWithUnits);
BENCHMARK(BM_Strtoull);
BENCHMARK(BM_Ipv6Address);
BENCHMARK(BM_InetPton);
BENCHMARK(BM_InterfaceName);
BENCHMARK(BM_Time);
BENCHMARK(BM_Strptime);

} // namespace

BENCHMARK_MAIN();
