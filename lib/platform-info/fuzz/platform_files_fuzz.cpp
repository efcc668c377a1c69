// Fuzz target over the files other programs write and this library reads: the
// product configuration file, a platform attribute file, the host table and
// the SNMP engine file. Every input is written under a private system root and
// read back through the library; nothing may crash or overrun.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "logging.h"
#include "path_table.h"
#include "platform_info.h"

namespace {

std::string g_root;

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size)
    std::abort();
  std::fclose(f);
}

void setup() {
  char tmpl[] = "/tmp/pi-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    std::abort();
  g_root = tmpl;
  setenv("TAVIX_ROOT", tmpl, 1);
  path_set_prefix(tmpl);
  for (const char *d : {"/etc", "/var", "/var/db", "/var/tmp"})
    mkdir((g_root + d).c_str(), 0755);
  logging_set_mode(0); // the inputs' log lines go nowhere
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_root.empty())
    setup();
  write_file(g_root + "/etc/product.conf", data, size);
  platform_info_reset_for_test();
  const product_info_t *p = product_info_data();
  if (p == nullptr || p->pi_name == nullptr)
    std::abort();
  (void)get_product_name();
  (void)router_is_qseries();

  std::string attr = g_root + "/var/tmp/attrs.conf";
  write_file(attr, data, size);
  char value[16];
  (void)nmchassis_get_platform_attr(attr.c_str(), "platform_type", value, sizeof value);
  (void)nmchassis_get_hosts_address(attr.c_str(), "server1", value, sizeof value);
  (void)nmchassis_write_platform_attr(attr.c_str(), "key", "value");

  write_file(g_root + "/var/db/snmp_engine.db", data, size);
  char oid[SNMP_SYS_OID_SIZE];
  snmp_sys_oid_read(oid);
  return 0;
}
