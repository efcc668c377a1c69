// The master password and the weak-secret warning from real passwdqc.
#include <stdio.h>

#include <string>

#include "platform_hooks.h"
#include "schema_client.h"
#include "store_fixture.h"
#include "upcalls.h"
#include "unrd.h"

using namespace tavix::varnel_test;

namespace {

class Secrets : public StoreTest {
protected:
  std::string drain(FILE *f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      s.append(buf, n);
    rewind(f);
    ftruncate(fileno(f), 0);
    return s;
  }
};

TEST_F(Secrets, WeakSecretDrawsAWarningWithoutShowingIt) {
  ASSERT_NE(open_db(), nullptr);
  ASSERT_STREQ(db_master_password_set(db_, "m4ster-key"), "m4ster-key");
  void *sys = make(root(), "veltrin-config/system");
  FILE *f = tmpfile();
  varnel_config_error_set_text_file(f);
  struct Case {
    const char *plain;
    bool weak;
  } cases[] = {{"abc", true}, {"password1", true}, {"Tr1cky-Quartz-Wolves-Run!", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plain);
    char enc[512];
    ASSERT_NE(unrd_encode_password("m4ster-key", c.plain, enc, sizeof enc), nullptr);
    ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/secret"), enc, nullptr, 0, 0), 0);
    std::string out = drain(f);
    if (c.weak)
      EXPECT_NE(out.find("warning: Weak: "), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("Weak"), std::string::npos) << out;
    EXPECT_EQ(out.find(c.plain), std::string::npos);
  }
  varnel_config_error_set_text_file(nullptr);
  fclose(f);
  db_master_password_clear(db_);
  EXPECT_EQ(db_master_password_get(db_), nullptr);
  db_clear_ref(db_, sys, 1);
}

int decode_hook(const char *, void *, const platform_hook_arg_t *args, size_t nargs, int *result) {
  auto *in = static_cast<const char *>(platform_hook_arg(args, nargs, "enc_str"));
  auto *out = static_cast<char *>(platform_hook_arg(args, nargs, "dec_str"));
  auto *len = static_cast<int *>(platform_hook_arg(args, nargs, "dec_str_len"));
  // The sealed form of this test: "$8$" followed by the plain line.
  snprintf(out, size_t(*len), "%s", in + 3);
  *result = 1;
  return PLATFORM_HOOK_HANDLED;
}

TEST_F(Secrets, MasterPasswordFileLoadsPendingFirst) {
  ASSERT_NE(open_db(), nullptr);
  // Without the configured statement both copies are cleared.
  db_master_password_set(db_, "old");
  EXPECT_EQ(db_master_password_init(db_), 0);
  EXPECT_EQ(db_master_password_get(db_), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  void *mp = make(sys, "veltrin-config/system/master-password");
  db_clear_ref(db_, make(mp, "veltrin-config/system/master-password/password-configured"), 1);
  root_.write_file("/config/unrd-master-password.txt", "key=committed\n");
  db_master_password_init(db_);
  EXPECT_STREQ(db_master_password_get(db_), "committed");
  // Known already and no pending file: nothing is re-read.
  root_.write_file("/config/unrd-master-password.txt", "key=changed\n");
  db_master_password_init(db_);
  EXPECT_STREQ(db_master_password_get(db_), "committed");
  // A pending file wins; a sealed line goes through the platform hook.
  platform_hook_register("phook_tpm_decode_data_with_mek", decode_hook, nullptr);
  root_.write_file("/config/unrd-master-password.txt+", "$8$key=pending\n");
  db_master_password_init(db_);
  EXPECT_STREQ(db_master_password_get(db_), "pending");
  platform_hook_unregister("phook_tpm_decode_data_with_mek");
  // A line without "=" changes nothing.
  root_.write_file("/config/unrd-master-password.txt+", "nothing here\n");
  db_master_password_init(db_);
  EXPECT_STREQ(db_master_password_get(db_), "pending");
  db_master_password_clear(db_);
  db_clear_ref(db_, mp, 1);
  db_clear_ref(db_, sys, 1);
}

// While changes are recorded, a changed value keeps its previous text for
// the diff; when that record is dropped the text is wiped, so a replaced
// secret leaves no copy in the freed blocks of the file.
TEST_F(Secrets, ReplacedSecretsLeaveNoCopyInTheFile) {
  ASSERT_NE(open_db(), nullptr);
  ASSERT_STREQ(db_master_password_set(db_, "m4ster-key"), "m4ster-key");
  void *sys = make(root(), "veltrin-config/system");
  // The first is much longer, so that its freed block is not simply reused.
  const char *plains[] = {"First-Quartz-Wolves-Run-Over-The-Long-Frozen-Lake-At-Dawn-77!",
                          "Second-Amber-Owls-Fly?", "Third-Jade-Foxes-Dig#"};
  std::string enc[3];
  uint16_t tracking = tavs_client_data.tcd_diff_tracking;
  tavs_client_data.tcd_diff_tracking = 1;
  for (int i = 0; i < 3; i++) {
    char buf[512];
    ASSERT_NE(unrd_encode_password("m4ster-key", plains[i], buf, sizeof buf), nullptr);
    enc[i] = buf;
    ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/secret"), buf, nullptr, 0, 0), 0);
  }
  tavs_client_data.tcd_diff_tracking = tracking;
  db_sync(db_);
  std::string file = root_.read_file("/var/run/db/veltrin.db");
  // The middle of the text: a freed block begins and ends with the
  // allocator's own words.
  EXPECT_EQ(file.find(enc[0].substr(16, 32)), std::string::npos) << "A";
  EXPECT_NE(file.find(enc[2]), std::string::npos); // the current value
  EXPECT_NE(file.find(enc[1]), std::string::npos) << "B";
  db_master_password_clear(db_);
  db_clear_ref(db_, sys, 1);
}

} // namespace
