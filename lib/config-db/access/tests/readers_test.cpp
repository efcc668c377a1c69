// Configuration readers: user and authentication records (secrets decoded,
// wiped), command records with their second object, PPP compliance numbers
// and the network slices' guest-network-function ids of the committed file.
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "config_fixture.h"
#include "ddl_access.h"
#include "log_capture.h"
#include "schema_client.h"
// The stored-secret encoders, as libvarnel carries them.
#include "unrd.h"

#if defined(TAVIX_TEST_ASAN)
// Exercises configuration readers against kReadersSchema, whose committed file the Readers fixture
// writes. The file holds a user with full authentication, a user with nothing set, two PPP
// compliance numbers (one inactive), two command records and, optionally, a number of guest
// network functions. Tests open as portiqd, read users and authentication, read command values
// across a pair of objects, look up compliance numbers, and read gnf ids through an opener of
// their own. In the sanitizer build, free hooks check that decoded password text is gone before
// its memory is freed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
#endif

using namespace tavix::testing;

namespace {

// Covers only the nodes these tests touch. cmd/count has a 0x10 default and cmd/word a text
// default, which the DDL_VALUE_DEFAULT checks read.
const char *const kReadersSchema = R"(
package qkernel 0xb85c0935
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/login type=object model=2 flags=config
node veltrin-config/system/login/user type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/login/user/user-name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system/login/user/full-name type=string flags=config value-size=64 model=1
node veltrin-config/system/login/user/uid type=uint flags=config value-size=4 model=1
node veltrin-config/system/login/user/class type=string flags=config value-size=64 model=1
node veltrin-config/system/login/user/authentication type=object model=2 flags=config
node veltrin-config/system/login/user/authentication/plain-text-password type=toggle flags=config value-size=1 model=1
node veltrin-config/system/login/user/authentication/plain-text-password-value type=unreadable flags=config,secret value-size=512 model=1
node veltrin-config/system/login/user/authentication/encrypted-password type=unreadable flags=config,secret value-size=512 model=1
node veltrin-config/system/login/user/authentication/no-public-keys type=toggle flags=config value-size=1 model=1
node veltrin-config/system/login/user/authentication/ssh-rsa type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/login/user/authentication/ssh-rsa/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/system/login/user/authentication/load-key-file type=string flags=config value-size=64 model=1
node veltrin-config/system/login/user/shell type=sint flags=config value-size=4 model=1
node veltrin-config/access type=object model=2 flags=config
node veltrin-config/access/ppp-options type=object model=2 flags=config
node veltrin-config/access/ppp-options/compliance type=object model=2 flags=config
node veltrin-config/access/ppp-options/compliance/rfc type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/access/ppp-options/compliance/rfc/number type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/chassis type=object model=2 flags=config
node veltrin-config/chassis/network-slices type=object model=2 flags=config
node veltrin-config/chassis/network-slices/guest-network-functions type=object model=2 flags=config
node veltrin-config/chassis/network-slices/guest-network-functions/gnf type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/chassis/network-slices/guest-network-functions/gnf/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/cmd type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/cmd/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/cmd/all-chassis type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/lcc type=uint flags=config value-size=4 model=1
node veltrin-config/cmd/sfc type=uint flags=config value-size=4 model=1
node veltrin-config/cmd/scc-dont-forward type=toggle flags=config value-size=1 model=1
node veltrin-config/cmd/count type=uint flags=config value-size=4 model=1 default=0x10
node veltrin-config/cmd/small type=ubyte flags=config value-size=1 model=1
node veltrin-config/cmd/word type=string flags=config value-size=64 model=1 default=abcdefgh
)";

// Known texts, so the decoded fields can be compared with them and freed or shared memory searched
// for them.
constexpr char kPlain[] = "Plain-Secret-42";
constexpr char kCrypted[] = "Crypted-Secret-77";

class Readers : public ConfigTest {
protected:
  // Writes the committed file; gnfs: how many network slices to configure
  // (-1: none of the statements).
  void commit(int gnfs) {
    write_schema(root_, kReadersSchema);
    Committer c(root_);
    c.package_sequence("qkernel", kPackageSequence);
    void *sys = c.make(c.root(), "system");
    void *login = c.make(sys, "system/login");
    void *full = c.make(login, "system/login/user", {"alice"});
    c.set(full, "system/login/user/full-name", "Alice A");
    c.set(full, "system/login/user/uid", "2001");
    c.set(full, "system/login/user/class", "super-user");
    c.set(full, "system/login/user/shell", "-1");
    void *auth = c.make(full, "system/login/user/authentication");
    char nine[512], eight[512];
    // The secrets are stored in encoded form, so the authentication reader has to decode them to
    // give back kPlain and kCrypted.
    unrd_encode_obfuscated(kPlain, nine, sizeof nine);
    unrd_encode_password(nullptr, kCrypted, eight, sizeof eight);
    c.set(auth, "system/login/user/authentication/plain-text-password", "");
    c.set(auth, "system/login/user/authentication/plain-text-password-value", nine);
    c.set(auth, "system/login/user/authentication/encrypted-password", eight);
    c.set(auth, "system/login/user/authentication/load-key-file", "/tmp/keys");
    c.make(auth, "system/login/user/authentication/ssh-rsa", {"ssh-rsa AAAA"});
    // bob has only his name, which drives the empty-field checks.
    c.make(login, "system/login/user", {"bob"}); // nothing configured
    void *acc = c.make(c.root(), "access");
    void *ppp = c.make(acc, "access/ppp-options");
    void *comp = c.make(ppp, "access/ppp-options/compliance");
    c.make(comp, "access/ppp-options/compliance/rfc", {"1661"});
    void *off = c.make(comp, "access/ppp-options/compliance/rfc", {"1662"});
    // 1662 is present but inactive, and the compliance lookup must ignore it.
    ddl_object_flags_set(off, DOF_INACTIVE);
    void *first = c.make(c.root(), "cmd", {"first"});
    c.set(first, "cmd/lcc", "3");
    c.set(first, "cmd/small", "7");
    void *second = c.make(c.root(), "cmd", {"second"});
    c.set(second, "cmd/all-chassis", "");
    c.set(second, "cmd/sfc", "2");
    c.set(second, "cmd/scc-dont-forward", "");
    c.set(second, "cmd/lcc", "9");
    // The toggle is inactive on the second object only, so the length check and the toggle check
    // can disagree.
    ddl_object_flags_set(dom_get_child_by_name(second, "scc-dont-forward", 0), DOF_INACTIVE);
    if (gnfs >= 0) {
      void *ch = c.make(c.root(), "chassis");
      void *ns = c.make(ch, "chassis/network-slices");
      void *g = c.make(ns, "chassis/network-slices/guest-network-functions");
      for (int i = 1; i <= gnfs; i++)
        c.make(g, "chassis/network-slices/guest-network-functions/gnf",
               {std::to_string(i).c_str()});
    }
    c.commit();
  }
  void open() {
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  }
  // The caller owns the returned object and must release it.
  void *find(std::vector<const char *> path) {
    path.push_back(nullptr);
    void *o = nullptr;
    dax_get_object_by_path(nullptr, path.data(), &o, 0);
    return o;
  }
};

#if defined(TAVIX_TEST_ASAN)
// Set when a block that still holds a password text is freed.
bool g_freed_in_clear;
void ignore_malloc(const volatile void *, size_t) {}
// Compares the start of each freed block with both secrets, terminator included. A freed null is
// ignored.
void check_free(const volatile void *p) {
  if (!p)
    return;
  auto *c = const_cast<const char *>(static_cast<const volatile char *>(p));
  if (strncmp(c, kPlain, sizeof kPlain) == 0 || strncmp(c, kCrypted, sizeof kCrypted) == 0)
    g_freed_in_clear = true;
}
#endif

TEST_F(Readers, UsersAndTheirAuthentication) {
  commit(-1);
  open();
  void *alice = find({"system", "login", "user", "alice"});
  ASSERT_NE(alice, nullptr);
  ddl_user_t u;
  // Filling with 0xff shows that ddl_get_user writes every field that is checked below.
  memset(&u, 0xff, sizeof u);
  ddl_get_user(alice, &u);
  EXPECT_STREQ(u.du_user_name, "alice");
  EXPECT_STREQ(u.du_full_name, "Alice A");
  EXPECT_STREQ(u.du_class, "super-user");
  EXPECT_EQ(u.du_uid, 2001u);
  EXPECT_EQ(u.du_shell, -1);
  ASSERT_NE(u.du_authentication, nullptr);

  // The shared text buffer of the string getter, to see it wiped.
  const char *shared = nullptr;
  // Picks up the getter's shared text pointer, so the next checks can see that reading
  // authentication left no secret in it.
  ASSERT_TRUE(dax_get_string_by_name(alice, "class", &shared));
  ddl_user_auth_t a;
  ddl_get_user_auth(u.du_authentication, &a);
  EXPECT_EQ(a.dua_plain_text_password, 1u);
  EXPECT_STREQ(a.dua_plain_text_password_value, kPlain); // "$9$" decoded
  EXPECT_STREQ(a.dua_encrypted_password, kCrypted);      // "$8$" decoded
  EXPECT_EQ(a.dua_no_public_keys, 0u);
  EXPECT_NE(a.dua_ssh_rsa, nullptr);
  EXPECT_EQ(a.dua_ssh_dsa, nullptr);
  EXPECT_STREQ(a.dua_load_key_file, "/tmp/keys");
  EXPECT_EQ(strstr(shared, kCrypted), nullptr);
  EXPECT_EQ(strstr(shared, kPlain), nullptr);
#if defined(TAVIX_TEST_ASAN)
  g_freed_in_clear = false;
  // The hooks cover only the free of the authentication record, so other allocations do not count.
  __sanitizer_install_malloc_and_free_hooks(ignore_malloc, check_free);
  ddl_free_user_auth(&a);
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  EXPECT_FALSE(g_freed_in_clear);
#else
  ddl_free_user_auth(&a);
#endif
  ddl_user_auth_t zero;
  memset(&zero, 0, sizeof zero);
  // After a free, the record is entirely zero, and so is the user record after ddl_free_user.
  EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
  ddl_free_user(&u);
  ddl_user_t uzero;
  memset(&uzero, 0, sizeof uzero);
  EXPECT_EQ(memcmp(&u, &uzero, sizeof u), 0);

  // A user without authentication; NULL arguments do nothing.
  void *bob = find({"system", "login", "user", "bob"});
  // u is reused after its free. Fields bob lacks come back null or 0.
  ddl_get_user(bob, &u);
  EXPECT_STREQ(u.du_user_name, "bob");
  EXPECT_EQ(u.du_full_name, nullptr);
  EXPECT_EQ(u.du_authentication, nullptr);
  EXPECT_EQ(u.du_uid, 0u);
  ddl_free_user(&u);
  // Each null argument is a no-op and does not crash.
  ddl_get_user(nullptr, &u);
  ddl_get_user(bob, nullptr);
  ddl_free_user(nullptr);
  ddl_free_user_auth(nullptr);
  dax_release_object(&alice);
  dax_release_object(&bob);
}

TEST_F(Readers, CommandRecordsFallBackToTheSecondObject) {
  commit(-1);
  open();
  void *first = find({"cmd", "first"});
  void *second = find({"cmd", "second"});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The command record pairs the two objects with the node of the first object's id.
  ddl_node_t *node = ddl_node_by_id(static_cast<ddl_object_t *>(first)->do_id);
  ddl_command_t cmd{first, second, node};
  char buf[32];
  // The other engine's targeting arguments.
  EXPECT_GT(ddl_get_value_length(&cmd, "all-chassis", 0), 0); // from the second object
  // A statement the schema lacks gives length 0.
  EXPECT_EQ(ddl_get_value_length(&cmd, "both-routing-engines", 0), 0);
  ASSERT_NE(ddl_get_value_string(&cmd, "lcc", 0, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "3"); // the first object wins
  ASSERT_NE(ddl_get_value_string(&cmd, "sfc", 0, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "2");
  EXPECT_GT(ddl_get_value_length(&cmd, "scc-dont-forward", 0), 0); // inactive counts
  EXPECT_EQ(ddl_get_toggle(&cmd, "scc-dont-forward"), 0);          // the first object only
  EXPECT_EQ(ddl_get_toggle_from_dop(second, "scc-dont-forward"), 1);
  EXPECT_EQ(ddl_get_toggle_from_dop(second, "no-such-statement"), 0);
  // Without a second object, sfc, which only the second object holds, is absent.
  ddl_command_t alone{first, nullptr, node};
  EXPECT_EQ(ddl_get_value_length(&alone, "sfc", 0), 0);
  EXPECT_EQ(ddl_get_value_string(&alone, "sfc", 0, buf, sizeof buf), nullptr);

  // Values: the stored word, the default with 0x10, never more than stored.
  EXPECT_EQ(ddl_get_value(&cmd, "lcc", 0), 3u);
  EXPECT_EQ(ddl_get_value(&cmd, "count", DDL_VALUE_DEFAULT), 16u);
  // Without DDL_VALUE_DEFAULT, an unset count reads as 0 rather than 16.
  EXPECT_EQ(ddl_get_value(&cmd, "count", 0), 0u);
  EXPECT_EQ(ddl_get_value(&cmd, "small", 0), 7u);
  EXPECT_EQ(ddl_get_value(&cmd, "nothing", DDL_VALUE_DEFAULT), 0u);
  EXPECT_EQ(ddl_get_value_length(&cmd, "count", DDL_VALUE_DEFAULT), 5);
  // A default text as long as the buffer is cut and terminated inside it.
  memset(buf, 'x', sizeof buf);
  ASSERT_NE(ddl_get_value_string(&cmd, "word", DDL_VALUE_DEFAULT, buf, 8), nullptr);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(buf[8], 'x');
  // Without the default flag, an unset word gives null.
  EXPECT_EQ(ddl_get_value_string(&cmd, "word", 0, buf, sizeof buf), nullptr);
  EXPECT_EQ(ddl_value_text(nullptr, node, buf, 0, 0), 1);
  dax_release_object(&first);
  dax_release_object(&second);
}

TEST_F(Readers, PppComplianceNumbers) {
  commit(-1);
  open();
  void *db = dax_get_dbmp();
  EXPECT_EQ(ddl_ppp_is_rfc_compliance_configured(db, 1661), 1);
  EXPECT_EQ(ddl_ppp_is_rfc_compliance_configured(db, 1662), 0); // inactive
  EXPECT_EQ(ddl_ppp_is_rfc_compliance_configured(db, 9), 0);
  // A null database gives 0 for any number.
  EXPECT_EQ(ddl_ppp_is_rfc_compliance_configured(nullptr, 1661), 0);
}

// The file read whole, so its bytes can be compared before and after a reader runs.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Readers, NetworkSliceIdsOfTheCommittedFile) {
  struct Case {
    int configured;
    int want;
  } cases[] = {{-1, 0}, {0, 0}, {3, 3}, {12, 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.configured);
    commit(c.configured);
    ASSERT_EQ(ddax_open_db("qkernel", kPackageSequence), 1); // the caller's schema
    std::string data = root_.path("/var/run/db/veltrin.data");
    std::string before = file_bytes(data);
    uint32_t ids[16];
    // 0xdead marks every slot, so a write past the returned count would show.
    for (uint32_t &i : ids)
      i = 0xdead;
    ASSERT_EQ(get_network_slices_gnf_ids(ids, 0), c.want);
    for (int i = 0; i < c.want; i++)
      EXPECT_EQ(ids[i], uint32_t(i + 1));
    EXPECT_EQ(ids[c.want], 0xdeadu); // nothing past the ids
    EXPECT_EQ(is_configured_gnf(2), c.want >= 2 ? 1 : 0);
    // Id 11 is not reported even with twelve configured, which matches the cap of ten.
    EXPECT_EQ(is_configured_gnf(11), 0);
    EXPECT_EQ(file_bytes(data), before); // the reader wrote nothing
    ddax_close_db();
  }
  // The committed file cannot be opened.
  unlink(root_.path("/var/run/db/veltrin.data").c_str());
  LogCapture log;
  tavs_capture_begin();
  uint32_t ids[10];
  EXPECT_EQ(get_network_slices_gnf_ids(ids, 10), 0);
  std::string said = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(said.find("Could not open '"), std::string::npos) << said;
  auto ev = log.with_tag("UI_DBASE_OPEN_FAILED");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].message.find("UI_DBASE_OPEN_FAILED: Database open failed for file '"),
            std::string::npos);
  ASSERT_EQ(ev[0].fields.size(), 2u);
  EXPECT_EQ(ev[0].fields[0], "filename");
  EXPECT_EQ(ev[0].fields[1], "reason");
}

TEST_F(Readers, PropagationFilesRemoved) {
  // Both propagation files are removed and 0 is returned. A second call with nothing left to
  // remove also returns 0.
  root_.write_file("/var/run/db/veltrin-prop.data", "x");
  root_.write_file("/config/veltrin-prop.conf", "y");
  EXPECT_EQ(update_propagation_db_enabled(), 0);
  EXPECT_NE(access(root_.path("/var/run/db/veltrin-prop.data").c_str(), F_OK), 0);
  EXPECT_NE(access(root_.path("/config/veltrin-prop.conf").c_str(), F_OK), 0);
  EXPECT_EQ(update_propagation_db_enabled(), 0); // nothing left: still 0
}

} // namespace
