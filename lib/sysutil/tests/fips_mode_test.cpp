// FIPS level and crypto mode through the call gate, whose state the tests set
// in the shared sysctl store as the kernel would hold it.
#include "fips_mode.h"

#include "sysctl_store.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class FipsTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override { setMyFipsLevel(-1); } // back to "not asked yet"
  void gate_present() {
    int number = 210;
    ASSERT_EQ(
        sysctl_store_set("kern.modgate.sys.qvtrsys", SYSCTL_KIND_INT, &number, sizeof number, 0),
        0);
  }
  void kernel_level(int level) {
    ASSERT_EQ(sysctl_store_set("kern.fips_level", SYSCTL_KIND_INT, &level, sizeof level, 0), 0);
  }
};

TEST_F(FipsTest, LevelAndModeFollowTheKernel) {
  struct Case {
    bool present;
    int level;
    int fips;
    int mode;
  } cases[] = {{true, 1, 1, 2}, {true, 0, 0, 3}, {true, 2, 2, 2}, {false, 1, -3, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "present=" << c.present << " level=" << c.level);
    setMyFipsLevel(-1);
    sysctl_store_remove("kern.modgate.sys.qvtrsys");
    if (c.present)
      gate_present();
    kernel_level(c.level);
    EXPECT_EQ(fips_level(), c.fips);
    EXPECT_EQ(qeks_support_is(), c.mode);
    EXPECT_EQ(__qeks_support_is(), c.mode);
    EXPECT_EQ(qeks_crypto_mode(), c.mode);
    EXPECT_EQ(sys_fips_level(), c.fips);
  }
}

TEST_F(FipsTest, CacheHoldsUntilSetAndFailuresAreCached) {
  // Absent module: -3 is cached, so a later module load is not seen by the
  // cached reader, only by the uncached one.
  EXPECT_EQ(fips_level(), -3);
  gate_present();
  kernel_level(1);
  EXPECT_EQ(fips_level(), -3);
  EXPECT_EQ(sys_fips_level(), 1);

  // A level the kernel accepts becomes the cache; a negative one resets it.
  EXPECT_EQ(sys_fips_level_set(2), 0);
  EXPECT_EQ(fips_level(), 2);
  EXPECT_EQ(sys_fips_level(), 2);
  EXPECT_EQ(fips_level_set(-5), 0);
  kernel_level(0);
  EXPECT_EQ(fips_level(), 0); // asked again
  setMyFipsLevel(7);          // the kernel is not told
  EXPECT_EQ(fips_level(), 7);
  EXPECT_EQ(sys_fips_level(), 0);
}

TEST_F(FipsTest, SetWithoutTheModuleFailsAndKeepsTheCache) {
  setMyFipsLevel(1);
  EXPECT_EQ(sys_fips_level_set(0), -1);
  EXPECT_EQ(fips_level(), 1);
}

TEST_F(FipsTest, FipsErrorReportsAtMost255CharactersThenAborts) {
  gate_present();
  std::string msg(600, 'm');
  EXPECT_DEATH(fips_error(9, "%s", msg.c_str()), "");
  unsigned char rec[8 + 255];
  size_t len = sizeof rec;
  ASSERT_EQ(sysctlbyname("kern.modgate.fips_error", rec, &len, nullptr, 0), 0);
  uint32_t code, length;
  std::memcpy(&code, rec, 4);
  std::memcpy(&length, rec + 4, 4);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(length, 255u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec) + 8, len - 8), std::string(255, 'm'));
}

TEST_F(FipsTest, FipsErrorAbortsWithoutTheModule) {
  EXPECT_DEATH(fips_error(2, "self-test %d failed", 3), "");
}

TEST_F(FipsTest, MarkerFilesAreCheckedOnce) {
  // The first answer is cached for the process: removing the file later
  // changes nothing.
  root_.write_file("/etc/rc.fips", "");
  EXPECT_EQ(is_fips_lc_fips(), 1);
  unlink(root_.path("/etc/rc.fips").c_str());
  EXPECT_EQ(is_fips_lc_fips(), 1);
  EXPECT_EQ(is_fips_optest(), 0);
  root_.write_file("/opt/etc/rc.fips-optest", "");
  EXPECT_EQ(is_fips_optest(), 0);
}

TEST_F(FipsTest, Cpusets) {
  int id = 0;
  EXPECT_EQ(cpuset_add(nullptr), -1);
  EXPECT_EQ(cpuset_add(&id), 0);
  EXPECT_EQ(id, -1); // no gate
  EXPECT_EQ(cpuset_delete(0), EINVAL);
  gate_present();
  EXPECT_EQ(cpuset_add(&id), 0);
  EXPECT_GT(id, 0);
  EXPECT_EQ(cpuset_delete(id), 0);
  EXPECT_NE(cpuset_delete(id + 100), 0);
}

TEST_F(FipsTest, ProcessSnapshotIsSortedAndHoldsThisProcess) {
  int count = -1;
  void *recs = tavix_kinfo_getallproc(&count);
  ASSERT_NE(recs, nullptr);
  ASSERT_GT(count, 0);
  bool self = false;
  int32_t prev = -1;
  for (int i = 0; i < count; i++) {
    const char *r = static_cast<const char *>(recs) + i * TAVIX_KINFO_PROC_SIZE;
    uint32_t size;
    int32_t pid;
    std::memcpy(&size, r, 4);
    std::memcpy(&pid, r + TAVIX_KINFO_PROC_PID_OFFSET, 4);
    EXPECT_EQ(size, static_cast<uint32_t>(TAVIX_KINFO_PROC_SIZE));
    EXPECT_GT(pid, prev);
    prev = pid;
    self |= pid == getpid();
  }
  EXPECT_TRUE(self);
  free(recs);
}

TEST_F(FipsTest, ProcessSnapshotOfAWrongSizeIsRefused) {
  std::vector<unsigned char> odd(1000, 0);
  ASSERT_EQ(sysctl_store_set("vendor.kern.proc.all", SYSCTL_KIND_OPAQUE, odd.data(), odd.size(), 0),
            0);
  int count = 5;
  EXPECT_EQ(tavix_kinfo_getallproc(&count), nullptr);
  EXPECT_EQ(count, 5); // the size query failed the check: count untouched

  std::vector<unsigned char> bad(2 * TAVIX_KINFO_PROC_SIZE, 0); // first size word 0
  ASSERT_EQ(sysctl_store_set("vendor.kern.proc.all", SYSCTL_KIND_OPAQUE, bad.data(), bad.size(), 0),
            0);
  EXPECT_EQ(tavix_kinfo_getallproc(&count), nullptr);
  EXPECT_EQ(count, 0);
}

} // namespace
