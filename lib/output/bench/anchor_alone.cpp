// The benchmark's RapidJSON loop as a program of its own: the same records,
// written through the same compiled anchor as vyo_bench's BM_RapidJsonWriter,
// timed with the thread's CPU clock and the wall clock around a plain loop.
// Run it beside the benchmark on one core, in turns, to check that the
// benchmark's anchor measures RapidJSON and nothing of its harness:
//   taskset -c 3 vyo_anchor_alone [records]
//   taskset -c 3 vyo_bench --benchmark_filter=RapidJson
// Prints the nanoseconds per record by each clock.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "rapidjson_anchor.h"

namespace {

double now_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

} // namespace

int main(int argc, char **argv) {
  char *end = nullptr;
  unsigned long long records = argc > 1 ? strtoull(argv[1], &end, 10) : 20000000;
  if (argc > 2 || (argc > 1 && (*end != '\0' || records == 0))) {
    fprintf(stderr, "usage: %s [records]\n", argv[0]);
    return 2;
  }
  vyo_bench::RapidJsonAnchor anchor;
  // A first pass grows the buffer to its working size, as the benchmark's
  // first runs do before the one it reports.
  for (unsigned long long i = 0; i < records / 10; ++i)
    anchor.write(vyo_bench::kRecords[i & 3]);
  double cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID), wall0 = now_ns(CLOCK_MONOTONIC);
  for (unsigned long long i = 0; i < records; ++i)
    anchor.write(vyo_bench::kRecords[i & 3]);
  double cpu = now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0, wall = now_ns(CLOCK_MONOTONIC) - wall0;
  printf("RapidJSON writer alone: %.1f ns/record CPU, %.1f ns/record wall, %llu records, %zu "
         "bytes\n",
         cpu / double(records), wall / double(records), records, anchor.bytes());
  return 0;
}
