// Test fixture of the platform-identity tests: a private system root, the
// library's caches forgotten before and after each test, platform fixtures
// loaded into the sysctl store and the platform-variable database, and the
// library's log lines collected.
#ifndef TAVIX_LIB_PLATFORM_INFO_TESTS_PLATFORM_FIXTURE_H
#define TAVIX_LIB_PLATFORM_INFO_TESTS_PLATFORM_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pi_internal.h"
#include "platform_info.h"
#include "pvidb.h"
#include "sysctl_store.h"
#include "log_capture.h"
#include "temp_root.h"

namespace tavix::pinfo_test {

class PlatformTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override { platform_info_reset_for_test(); }
  void TearDown() override { platform_info_reset_for_test(); }

  // Loads tests/fixtures/<name>.sysctl (and <name>.pvidb when asked).
  void load(const std::string &name, bool pvidb = false) {
    char err[256] = "";
    std::string path = std::string(PI_FIXTURES) + "/" + name + ".sysctl";
    ASSERT_GE(sysctl_fixture_load(path.c_str(), err, sizeof err), 0) << err;
    if (pvidb) {
      path = std::string(PI_FIXTURES) + "/" + name + ".pvidb";
      ASSERT_GE(pvidb_fixture_load(path.c_str(), err, sizeof err), 0) << err;
    }
  }

  // Forgets the platform: the store, the configuration files and the caches.
  void clear_platform() {
    platform_info_reset_for_test();
    std::filesystem::remove_all(root_.path("/var/run/sysctl"));
    std::filesystem::remove(root_.path("/etc/product.conf"));
    std::filesystem::remove(root_.path("/var/db/platform"));
  }

  static void set_int(const char *name, int32_t v) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0) << name;
  }
  static void set_text(const char *name, const char *v) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_STRING, v, strlen(v) + 1, 0), 0) << name;
  }
  static void set_bytes(const char *name, const void *v, size_t len) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_OPAQUE, v, len, 0), 0) << name;
  }
  static int32_t get_int(const char *name) {
    int32_t v = -12345;
    size_t len = sizeof v;
    EXPECT_EQ(sysctlbyname(name, &v, &len, nullptr, 0), 0) << name;
    return v;
  }

  std::vector<tavix::testing::LogRecord> logs() const { return capture_.records(); }
  bool logged(const std::string &needle) const { return capture_.contains(needle); }
  void clear_logs() { capture_.clear(); }

  tavix::testing::LogCapture capture_;
};

} // namespace tavix::pinfo_test

#endif
