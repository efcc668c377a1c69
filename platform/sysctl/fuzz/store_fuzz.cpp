// Feeds one input both as a fixture file and as a store file: neither may
// crash, and a store file that the reader accepts must read back consistently.
#include "sysctl_store.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {
std::string g_root;

void cleanup() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_root.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavix-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      return 0;
    g_root = tmpl;
    setenv("TAVIX_ROOT", g_root.c_str(), 1);
    std::atexit(cleanup);
  }
  std::filesystem::create_directories(g_root + "/var/run/sysctl");
  write_file(g_root + "/fixture", data, size);
  char err[256];
  sysctl_fixture_load((g_root + "/fixture").c_str(), err, sizeof err);

  write_file(g_root + "/var/run/sysctl/fz.value", data, size);
  size_t len = 0;
  if (sysctlbyname("fz.value", nullptr, &len, nullptr, 0) == 0) {
    std::string buf(len, '\0');
    size_t len2 = len;
    if (sysctlbyname("fz.value", buf.data(), &len2, nullptr, 0) != 0 || len2 != len)
      std::abort();
  }
  std::error_code ec;
  std::filesystem::remove_all(g_root + "/var/run/sysctl", ec);
  return 0;
}
