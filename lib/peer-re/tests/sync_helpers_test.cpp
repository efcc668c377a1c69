// The commit-synchronisation helpers: the pending marker, the sync error in
// the kernel's store, the revision helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dovar_fixture.h"
#include "path_table.h"
#include "platform_hooks.h"
#include "sysctl_store.h"

namespace tavix::dovar_test {
namespace {

// marker() is the path of the pending-sync marker file from the path table.
class SyncHelpersTest : public PeerTest {
protected:
  std::string marker() const { return path_veltrin_sync_other_re(); }
};

// Trace: no marker gives 0; set(0) creates the file and the next check returns 1 once; the check
// clears it by setting its mtime to 0, not by removing it; set(0) then leaves it clear, while
// set(1) marks it pending again.
TEST_F(SyncHelpersTest, PendingMarker) {
  EXPECT_EQ(DV(check_for_pending_sync_other_re)(), 0); // no marker yet
  DV(set_pending_sync_other_re)(0);
  struct stat st {};
  ASSERT_EQ(stat(marker().c_str(), &st), 0) << marker();
  EXPECT_EQ(DV(check_for_pending_sync_other_re)(), 1); // created: pending
  EXPECT_EQ(DV(check_for_pending_sync_other_re)(), 0); // cleared by the check
  ASSERT_EQ(stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 0);
  DV(set_pending_sync_other_re)(0); // cleared and not marked: stays clear
  EXPECT_EQ(DV(check_for_pending_sync_other_re)(), 0);
  DV(set_pending_sync_other_re)(1);
  EXPECT_EQ(DV(check_for_pending_sync_other_re)(), 1);
}

// Answers for the platform: stores 7 as the result and reports the call handled.
int skip_hook(const char *, void *, const platform_hook_arg_t *, size_t, int *result) {
  *result = 7;
  return PLATFORM_HOOK_HANDLED;
}

// A forked child reads the value with sysctlbyname and exits with it (99 if the read fails), so
// the parent sees the 5 in the exit status; with the hook registered the call returns the hook's 7
// and the stored value stays 5.
TEST_F(SyncHelpersTest, SyncErrorIsPublished) {
  int32_t zero = 0;
  ASSERT_EQ(sysctl_store_set("hw.re.config_sync_error", SYSCTL_KIND_INT, &zero, sizeof zero, 0), 0);
  EXPECT_EQ(DV(re_update_commit_status)(5), 0) << messages();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int32_t v = -1;
    size_t len = sizeof v;
    _exit(sysctlbyname("hw.re.config_sync_error", &v, &len, nullptr, 0) == 0 ? v : 99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 5);
  // The hook answers for the platform: nothing is written.
  ASSERT_EQ(platform_hook_register("skip_this_api", skip_hook, nullptr), 0);
  EXPECT_EQ(DV(re_update_commit_status)(9), 7);
  platform_hook_unregister("skip_this_api");
  int32_t v = -1;
  size_t len = sizeof v;
  ASSERT_EQ(sysctlbyname("hw.re.config_sync_error", &v, &len, nullptr, 0), 0);
  EXPECT_EQ(v, 5);
}

// re_set_db_revision stores the revision on the host and sets bit 32 in flags while keeping bit 0;
// patch sync is allowed when the part before the colon equals the given revision, returning the
// part after it as the version.
TEST_F(SyncHelpersTest, Revisions) {
  uint64_t flags = 1;
  DV(re_set_db_revision)("re1-77", &flags);
  EXPECT_EQ(flags, 1u | (1ull << 32));
  EXPECT_STREQ(vosd_host_revision(), "re1-77");
  char *version = nullptr;
  EXPECT_EQ(DV(re_can_use_ephemeral_patch_sync)("eph-42:3", "eph-42", &version), 1);
  EXPECT_STREQ(version, "3");
  std::free(version);
  EXPECT_EQ(DV(re_can_use_ephemeral_patch_sync)("eph-41:3", "eph-42", nullptr), 0);
  EXPECT_EQ(DV(re_can_use_ephemeral_patch_sync)(":0", "", nullptr), 0);
}

} // namespace
} // namespace tavix::dovar_test
