// The instance table as lookups see it: found entries, kinds that differ,
// missing tables and malformed lines; generic-configuration records as
// another process reads them, refused requests and scripted errors; the LED
// message's encoding.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "led_state_tlv.h"
#include "rtslib.h"
#include "temp_root.h"

namespace {

// Each test opens a session for client 77 and closes it afterwards. root_ comes from the base
// fixture and places files under the system root.
class RtslibTest : public tavix::testing::RootedTest {
protected:
  // h_ may be NULL; tests that rely on it assert it first.
  void SetUp() override { h_ = rtslib_open(77, 0); }
  void TearDown() override { rtslib_close(h_); }
  rtslib_handle_t *h_ = nullptr;
};

TEST_F(RtslibTest, LooksUpByNameAndKind) {
  ASSERT_NE(h_, nullptr);
  // The table mixes a comment, a blank line and the same name under kinds 1 and 2. The kind-2
  // lookup must skip the kind-1 line and return id 12.
  root_.write_file(RTSLIB_INSTANCE_TABLE, "# name kind id\n\nmaster 2 0\n__veltrin_services__ 1 "
                                          "9\n__veltrin_services__ 2 12\n");
  rtslib_rtbm_reply_t *r = nullptr;
  ASSERT_EQ(rtslib_rtbm_get_by_name(h_, "__veltrin_services__", 2, &r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->rr_name, "__veltrin_services__");
  EXPECT_EQ(r->rr_table_id, 12);
  rtslib_rtbm_free(r);

  // A miss still clears *out before failing, so r reads NULL even after the earlier success.
  EXPECT_EQ(rtslib_rtbm_get_by_name(h_, "other", 2, &r), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(r, nullptr);
}

TEST_F(RtslibTest, RefusesBadInput) {
  rtslib_rtbm_reply_t *r = nullptr;
  EXPECT_EQ(rtslib_rtbm_get_by_name(h_, "x", 2, &r), -1); // no table
  EXPECT_EQ(errno, ENOENT);
  // 70000 does not fit the 16-bit table id, so the line counts as malformed (EIO), not as a miss.
  root_.write_file(RTSLIB_INSTANCE_TABLE, "x 2 70000\n");
  EXPECT_EQ(rtslib_rtbm_get_by_name(h_, "x", 2, &r), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(rtslib_rtbm_get_by_name(nullptr, "x", 2, &r), -1);
  EXPECT_EQ(errno, EINVAL);
  // Any flags value other than 0 is refused.
  EXPECT_EQ(rtslib_open(77, 1), nullptr);
}

// A request for key with blob, as a producer fills it.
rtslib_gencfg_req_t request(const char *key, const std::string &blob) {
  // Zero-initialising leaves every reserved gr_zero field at 0, which the library requires.
  rtslib_gencfg_req_t r{};
  r.gr_user = 94;
  r.gr_blob_len = static_cast<uint32_t>(blob.size());
  // The key length counts the terminator: "k" gives 2.
  r.gr_key_len = static_cast<uint16_t>(std::strlen(key) + 1);
  // The request only borrows the string's bytes, so blob must outlive every call that uses r.
  r.gr_blob = blob.data();
  r.gr_key = key;
  r.gr_class = 10;
  return r;
}

// The blob of key as a separate process reads it ("" when it has none).
std::string read_elsewhere(const char *key) {
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  // The record is read in a forked child, so it is checked the way another process sees the store.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char buf[RTSLIB_GENCFG_BLOB_MAX];
    uint16_t user = 0;
    uint32_t cls = 0;
    // The buffer holds the largest allowed blob, so n (the full length) never exceeds what was
    // copied.
    long n = rtslib_gencfg_read(key, buf, sizeof buf, &user, &cls);
    std::string out;
    if (n >= 0)
      out = std::to_string(user) + "/" + std::to_string(cls) + ":" +
            std::string(buf, static_cast<size_t>(n));
    // When the read fails, out stays empty and nothing is written, so the parent returns "".
    if (write(fds[1], out.data(), out.size()) < 0)
      _exit(1);
    // _exit ends the child without running the parent's test teardown or exit handlers.
    _exit(0);
  }
  // The parent must close its write end, or read would never see end-of-file after the child
  // exits.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(RtslibTest, GencfgRecordsAddChangeDelete) {
  ASSERT_NE(h_, nullptr);
  // two carries an embedded NUL in its six bytes, so the check proves blobs travel as bytes, not C
  // strings.
  std::string one = "first", two = std::string("sec\0nd", 6);
  rtslib_gencfg_req_t r = request("orbend-led-state", one);
  // Change on a missing key fails with ENOENT before any add.
  EXPECT_EQ(rtslib_gencfg_change(h_, &r), ENOENT);
  EXPECT_EQ(rtslib_gencfg_add(h_, &r), 0);
  EXPECT_EQ(read_elsewhere("orbend-led-state"), "94/10:first");
  EXPECT_EQ(rtslib_gencfg_add(h_, &r), EEXIST);
  r = request("orbend-led-state", two);
  EXPECT_EQ(rtslib_gencfg_change(h_, &r), 0);
  EXPECT_EQ(read_elsewhere("orbend-led-state"), "94/10:" + two);
  // After the change, no "+" temporary is left beside the record.
  EXPECT_NE(access(root_.path(std::string(RTSLIB_GENCFG_DIR) + "orbend-led-state+").c_str(), F_OK),
            0);
  EXPECT_EQ(rtslib_gencfg_delete(h_, &r), 0);
  // After delete, the reader fails, so read_elsewhere yields "".
  EXPECT_EQ(read_elsewhere("orbend-led-state"), "");
  EXPECT_EQ(rtslib_gencfg_delete(h_, &r), ENOENT);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RtslibTest, GencfgRefusesBadRequests) {
  std::string blob = "b";
  // 64 characters plus the terminator is 65, one more than RTSLIB_GENCFG_KEY_MAX allows.
  const std::string long_key(RTSLIB_GENCFG_KEY_MAX, 'k');
  struct Case {
    const char *what;
    rtslib_gencfg_req_t req;
    int err;
  } cases[] = {
      {"key with a slash", request("../x", blob), EINVAL},
      {"hidden key", request(".x", blob), EINVAL},
      {"empty key", request("", blob), EINVAL},
      {"long key", request(long_key.c_str(), blob), EINVAL},
      {"key length off",
       [&] {
         auto r = request("k", blob);
         // "k" needs a key length of 2, so 5 is refused.
         r.gr_key_len = 5;
         return r;
       }(),
       EINVAL},
      {"reserved field set",
       [&] {
         auto r = request("k", blob);
         r.gr_zero3 = 1;
         return r;
       }(),
       EINVAL},
      {"blob too long",
       [&] {
         auto r = request("k", blob);
         // One byte past the largest blob gives EMSGSIZE rather than EINVAL.
         r.gr_blob_len = RTSLIB_GENCFG_BLOB_MAX + 1;
         return r;
       }(),
       EMSGSIZE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rtslib_gencfg_add(h_, &c.req), c.err);
  }
  EXPECT_EQ(rtslib_gencfg_add(h_, nullptr), EINVAL);
  auto r = request("k", blob);
  EXPECT_EQ(rtslib_gencfg_add(nullptr, &r), EINVAL);
  // The reader refuses the key by itself, before any record is looked up.
  EXPECT_EQ(rtslib_gencfg_read("../k", nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A damaged record is refused by the reader.
  root_.write_file(std::string(RTSLIB_GENCFG_DIR) + "k", "GCFGjunk");
  char buf[8];
  EXPECT_EQ(rtslib_gencfg_read("k", buf, sizeof buf, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EIO);
}

struct Reported {
  int level;
  std::string text;
};
std::vector<Reported> g_reported;
// The opaque words are always NULL in this library, so the report checks them.
void report(void *a, void *b, int level, const char *text) {
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  g_reported.push_back({level, text});
}

TEST_F(RtslibTest, ScriptedErrorsReachTheCallback) {
  g_reported.clear();
  // The comment line is skipped because "op" is not a number, and "open 13" has no level, so the
  // failed open reports nothing.
  root_.write_file(RTSLIB_ERROR_SCRIPT, "# op errno level text\nchange 5 3 socket write failed\n"
                                        "delete 0 1 just so you know\nopen 13\n");
  EXPECT_EQ(rtslib_open_set_liberr(143, 0, report), nullptr);
  EXPECT_EQ(errno, 13);
  EXPECT_TRUE(g_reported.empty());
  // With no "open" line the session opens. With no "add" line the add is unaffected.
  root_.write_file(RTSLIB_ERROR_SCRIPT, "change 5 3 socket write failed\n"
                                        "delete 0 1 just so you know\n");
  rtslib_handle_t *h = rtslib_open_set_liberr(143, 0, report);
  ASSERT_NE(h, nullptr);
  std::string blob = "x";
  auto r = request("rec", blob);
  EXPECT_EQ(rtslib_gencfg_add(h, &r), 0);
  r = request("rec", "y");
  // The "change" line reports level 3 first and then fails with 5, leaving the stored record
  // untouched.
  EXPECT_EQ(rtslib_gencfg_change(h, &r), 5);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(read_elsewhere("rec"), "94/10:x"); // kept as it was
  EXPECT_EQ(rtslib_gencfg_delete(h, &r), 0);   // level 1 reported, then done
  // Exactly two reports: the change's and the delete's; the add and the open produce none.
  ASSERT_EQ(g_reported.size(), 2u);
  EXPECT_EQ(g_reported[0].level, 3);
  EXPECT_EQ(g_reported[0].text, "socket write failed");
  EXPECT_EQ(g_reported[1].level, 1);
  EXPECT_EQ(g_reported[1].text, "just so you know");
  rtslib_close(h);
}

TEST(LedStateTlv, EncodesAndDecodes) {
  orbend_msg_led_state m{};
  m.led_state = 0x01020304;
  // A NULL buffer asks only for the encoded size.
  EXPECT_EQ(tlv_encode_orbend_msg_led_state_0(&m, 0, nullptr, 0), 8);
  uint8_t buf[16];
  ASSERT_EQ(tlv_encode_orbend_msg_led_state_0(&m, 0, buf, sizeof buf), 8);
  // The expected bytes agree with the decode cases below: a two-byte type, a two-byte length, then
  // the value most significant byte first.
  const uint8_t want[] = {0, 1, 0, 4, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
  // One byte short of the 8 needed fails with EMSGSIZE.
  EXPECT_EQ(tlv_encode_orbend_msg_led_state_0(&m, 0, buf, 7), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(tlv_encode_orbend_msg_led_state_0(&m, 1, buf, sizeof buf), -1);

  orbend_msg_led_state back{};
  ASSERT_EQ(tlv_decode_orbend_msg_led_state_0(buf, 8, &back), 0);
  EXPECT_EQ(back.led_state, m.led_state);
  // An unknown TLV before the state is skipped; cut or odd input is refused.
  const uint8_t with_extra[] = {0, 9, 0, 1, 0xff, 0, 1, 0, 4, 0, 0, 0, 5};
  ASSERT_EQ(tlv_decode_orbend_msg_led_state_0(with_extra, sizeof with_extra, &back), 0);
  EXPECT_EQ(back.led_state, 5u);
  const uint8_t wrong_len[] = {0, 1, 0, 2, 0, 5};
  struct Bad {
    const uint8_t *data;
    size_t len;
  } bad[] = {{buf, 7}, {buf, 3}, {with_extra, 5}, {wrong_len, sizeof wrong_len}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.len);
    EXPECT_EQ(tlv_decode_orbend_msg_led_state_0(b.data, b.len, &back), -1);
  }
}

} // namespace
