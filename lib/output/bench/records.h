// The five-field records both sides of the output benchmark write, shared by
// the benchmark and the program that times the RapidJSON loop alone.
#ifndef TAVIX_VYO_BENCH_RECORDS_H
#define TAVIX_VYO_BENCH_RECORDS_H

namespace vyo_bench {

struct Record {
  const char *name;
  int mtu;
  unsigned speed;
  const char *state;
  unsigned long long errors;
};

inline constexpr Record kRecords[4] = {
    {"ge-0/0/0", 1500, 1000, "up", 0},
    {"ge-0/0/1", 9192, 10000, "down", 12},
    {"xe-1/0/0", 1514, 10000, "up", 123456789},
    {"et-2/0/0", 9000, 100000, "up", 42},
};

} // namespace vyo_bench

#endif
