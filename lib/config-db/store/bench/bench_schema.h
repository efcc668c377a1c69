// The schema of a store benchmark, loaded in memory once for every database
// of the run, under a system root of its own (removed at exit), with 128 MiB
// of memory (the object-id map's size follows it).
#ifndef TAVIX_LIB_CONFIG_DB_STORE_BENCH_BENCH_SCHEMA_H
#define TAVIX_LIB_CONFIG_DB_STORE_BENCH_BENCH_SCHEMA_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "schema_builder.h"
#include "sysctl_store.h"

namespace tavix::varnel_bench {

// text: the schema; name: a word for the root's folder name.
inline tavix::testing::SchemaBuilder *load_bench_schema(const char *text, const std::string &name) {
  static std::string root;
  std::string tmpl = "/tmp/cfgdb-" + name + "-XXXXXX";
  root = mkdtemp(tmpl.data());
  setenv("TAVIX_ROOT", root.c_str(), 1);
  uint32_t mem = 128u << 20;
  sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
  auto *b = new tavix::testing::SchemaBuilder(text);
  b->load_in_memory();
  atexit([] { std::filesystem::remove_all(root); });
  return b;
}

} // namespace tavix::varnel_bench

#endif
