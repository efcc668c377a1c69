// Host-table lines from the fuzzer: the input is written as the table under a
// private system root, then looked up by address and by name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tnp_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string root = [] {
    char tmpl[] = "/tmp/tnphosts-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::string etc = dir + "/etc";
    mkdir(etc.c_str(), 0755);
    setenv("TAVIX_ROOT", dir.c_str(), 1);
    return dir;
  }();
  std::string path = root + "/etc/tnp.hosts";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return 0;
  if (size > 0)
    std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (uint32_t a : {0u, 4u, 5u, 0x3e000304u, 255u})
    tnp_get_node_name(a);
  for (const char *n : {"re0", "master", "gnf3-re0", "bsys-re0", "node1.fpc2", "fpc3"})
    tnp_gethostbyname(n);
  return 0;
}
