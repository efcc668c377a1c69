// Platform variables as their callers read them: found, not present in a
// known group, no such entry, width conversion, and a malformed store file.
#include "pvidb.h"
#include "sysctl_store.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Pvidb : public tavix::testing::RootedTest {};

TEST_F(Pvidb, ResultsAndWidths) {
  char err[256];
  // Four lines, one per type; a successful load returns 4, the number of keys stored.
  root_.write_file("/f/pvi", "httpd.upload_path string /var/tmp/up\n"
                             "httpd.need_alias_path_attrib uint 1\n"
                             "platform.issu_peer_tcp_keepcount int -3\n"
                             "platform.big uint64 0x100000000\n");
  ASSERT_EQ(pvidb_fixture_load(root_.path("/f/pvi").c_str(), err, sizeof err), 4) << err;

  // Known groups are "httpd" and "platform"; "global" has no stored key, "nodot" has no group, and
  // "bad..key" fails the name check.
  struct Case {
    const char *key;
    size_t size;
    int rc;
    int64_t value; // integer results, sign-extended from the buffer width
  } cases[] = {
      {"httpd.need_alias_path_attrib", 1, PVIDB_OK, 1},
      {"httpd.need_alias_path_attrib", 4, PVIDB_OK, 1},
      {"platform.issu_peer_tcp_keepcount", 4, PVIDB_OK, -3},
      {"platform.issu_peer_tcp_keepcount", 1, PVIDB_OK, -3},
      {"platform.big", 8, PVIDB_OK, int64_t{1} << 32},
      {"platform.big", 4, PVIDB_ERR_SIZE, 0},
      {"platform.issu_peer_tcp_keepcount", 3, PVIDB_ERR_SIZE, 0},
      {"httpd.need_appweb_restart_on_timezone_change", 1, PVIDB_NOT_PRESENT, 0},
      {"platform.re_identity", 4, PVIDB_NOT_PRESENT, 0},
      {"global.is_l2ng_product", 1, PVIDB_NO_ENTRY, 0},
      {"nodot", 1, PVIDB_NO_ENTRY, 0},
      {"bad..key", 1, PVIDB_ERR_INVAL, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.size));
    unsigned char buf[8];
    // Filling with 0x5a lets the loop see any byte written on a failed read.
    std::memset(buf, 0x5a, sizeof buf);
    ASSERT_EQ(pvidb_get_value(c.key, buf, c.size), c.rc);
    if (c.rc != PVIDB_OK) {
      for (unsigned char b : buf)
        EXPECT_EQ(b, 0x5a) << "buffer changed on failure";
      continue;
    }
    int64_t v = 0;
    // Reads the result back sign-extended from its width, so 0xFD in one byte gives -3.
    switch (c.size) {
    case 1:
      v = static_cast<int8_t>(buf[0]);
      break;
    case 4: {
      int32_t x;
      std::memcpy(&x, buf, 4);
      v = x;
      break;
    }
    case 8:
      std::memcpy(&v, buf, 8);
      break;
    }
    EXPECT_EQ(v, c.value);
  }
  char path[3072];
  ASSERT_EQ(pvidb_get_value("httpd.upload_path", path, sizeof path), PVIDB_OK);
  EXPECT_STREQ(path, "/var/tmp/up");
  char small[4] = "abc";
  // "/var/tmp/up" needs 12 bytes with its NUL, more than 4, so the read fails and small keeps
  // "abc".
  EXPECT_EQ(pvidb_get_value("httpd.upload_path", small, sizeof small), PVIDB_ERR_SIZE);
  EXPECT_STREQ(small, "abc");
  // The namespace is separate from the sysctl names.
  EXPECT_EQ(sysctlbyname("httpd.upload_path", nullptr, nullptr, nullptr, 0), -1);
}

TEST_F(Pvidb, SharedBetweenProcessesAndChecked) {
  // The child stores the value and the parent reads it, so the value must travel through the store
  // files rather than process memory.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t one = 1;
    _exit(pvidb_set_value("platform.re_cmd_redirect_to_fpc", SYSCTL_KIND_OPAQUE, &one, 1) == 0 ? 0
                                                                                               : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A zero status means the child exited normally with code 0, that is, the store write succeeded.
  ASSERT_EQ(status, 0);
  uint8_t v = 0;
  ASSERT_EQ(pvidb_get_value("platform.re_cmd_redirect_to_fpc", &v, 1), PVIDB_OK);
  EXPECT_EQ(v, 1);

  // Writing straight into the namespace directory leaves a record the store cannot parse.
  root_.write_file("/var/run/sysctl/@pvidb/platform.torn", "TSV1junk");
  EXPECT_EQ(pvidb_get_value("platform.torn", &v, 1), PVIDB_ERR_STORE);
  EXPECT_NE(std::string(sysctl_store_last_error()).find("platform.torn"), std::string::npos);
  ASSERT_EQ(pvidb_remove_value("platform.re_cmd_redirect_to_fpc"), 0);
  // The key is already gone, so a second remove fails.
  EXPECT_EQ(pvidb_remove_value("platform.re_cmd_redirect_to_fpc"), -1);
}

} // namespace
