// The buffer convention of every host-name producer on a guarded buffer, this
// RE's cached name (published by a booted kernel in another process), the
// model-id tables against their lists, the FPC-name parse and the 64-slot
// limit of every list.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "model_sets.h"
#include "name_list.h"
#include "names_test.h"

namespace {

using tavix::pinfo_test::form;
using tavix::pinfo_test::names;

// Adds nothing to PlatformTest; load, set_text, set_int, get_int, clear_logs and logged used below
// all come from that base.
class Hostname : public tavix::pinfo_test::PlatformTest {};

// ---- The buffer convention ----

struct Producer {
  // Label passed to SCOPED_TRACE, so a failure names the producer that broke the convention.
  const char *what;
  // One shared signature of buffer plus in/out length; producers that take more arguments are
  // wrapped in captureless lambdas, which convert to this pointer type.
  int (*call)(char *, size_t *);
};

// Every kind of producer, on the standalone two-RE platform.
const Producer kProducers[] = {
    {"own", qvt_hostname_get},
    {"other", qvt_hostname_get_ore},
    {"peer", qvt_hostname_get_peer_re},
    {"re0", qvt_hostname_get_re0},
    {"master", qvt_hostname_get_master},
    {"form re1", qvt_hostname_form_re1},
    {"form master", qvt_hostname_form_master},
    {"single ore", [](char *b, size_t *n) { return qvt_hostname_form_single_ore(b, n, 1); }},
    {"scc master", qvt_hostname_form_scc_master},
    {"vc peer", qvt_hostname_form_vc_peer_re},
    {"sfc", [](char *b, size_t *n) { return qvt_hostname_form_chassis_re(b, n, 37, 1); }},
    {"vc member re",
     [](char *b, size_t *n) { return qvt_hostname_form_virtual_chassis_member_re(b, n, 1, 42); }},
    {"vc backup",
     [](char *b, size_t *n) { return qvt_hostname_form_virtual_chassis_member_backup(b, n, 7); }},
    {"caps lcc",
     [](char *b, size_t *n) { return nqvt_hostname_form_chassis_ore(b, n, 0, 12, 3, 6); }},
    {"caps cluster", [](char *b, size_t *n) { return _nqvt_hostname(b, n, 0, 1, 0, 3, 1); }},
    {"fpc", [](char *b, size_t *n) { return qvt_hostname_form_fpc(b, n, 123456); }},
};

// Each producer is first called with a full buffer to learn its name, then again at every size
// from 0 up to the name length plus one, on a buffer followed by canary bytes. The length must
// always come back as the size needed including the terminator, whether the call succeeds or not.
TEST_F(Hostname, ProducersNeverWritePastTheSize) {
  load("standalone_two_re");
  // A long own name gives the own-name producer many truncated sizes to try.
  set_text("kern.tavix_hostname", "a-rather-longer-host-name-of-this-re");
  constexpr size_t kGuard = 16;
  constexpr char kCanary = 0x5a;
  for (const Producer &p : kProducers) {
    SCOPED_TRACE(p.what);
    char full[QVT_HOSTNAME_MAX];
    size_t full_len = sizeof full;
    // A QVT_HOSTNAME_MAX buffer must succeed, and full_len must be the string length plus the
    // terminator.
    ASSERT_EQ(p.call(full, &full_len), 0);
    std::string name = full;
    ASSERT_EQ(full_len, name.size() + 1);
    // For a name "re0" this tries sizes 0 to 4: size 0 gives EINVAL, sizes 1 to 3 give ERANGE with
    // "", "r" and "re", and size 4 succeeds.
    for (size_t size = 0; size <= name.size() + 1; size++) {
      SCOPED_TRACE(size);
      std::vector<char> guarded(size + kGuard, kCanary);
      size_t len = size;
      // Cleared so that an errno left by an earlier call cannot satisfy the checks below.
      errno = 0;
      int r = p.call(guarded.data(), &len);
      EXPECT_EQ(len, name.size() + 1);
      // Checking starts at size, so every byte past the declared size, the guard bytes included,
      // must keep the canary.
      for (size_t i = size; i < guarded.size(); i++)
        ASSERT_EQ(guarded[i], kCanary) << "byte " << i << " written";
      if (size == 0) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EINVAL);
      } else if (size <= name.size()) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, ERANGE);
        // A truncated result is still terminated: it holds size - 1 characters of the name, and
        // nothing at all for size 1.
        EXPECT_EQ(std::string(guarded.data()), name.substr(0, size - 1));
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::string(guarded.data()), name);
      }
    }
  }
}

// A null buffer or a null length pointer fails with EINVAL and touches neither the length nor the
// buffer; with a null buffer the length is not rewritten to the needed size.
TEST_F(Hostname, NullBufferOrLength) {
  load("standalone_two_re");
  for (const Producer &p : kProducers) {
    SCOPED_TRACE(p.what);
    char buf[8] = "keep";
    size_t len = sizeof buf;
    errno = 0;
    EXPECT_EQ(p.call(nullptr, &len), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(len, sizeof buf);
    errno = 0;
    EXPECT_EQ(p.call(buf, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, "keep");
  }
}

// ---- This RE's name ----

// Runs the boot program as its own process under this test's system root.
int boot_arm_board() {
  // The child sends its stdout to /dev/null and execs the boot program; it exits with 127 only if
  // execl returns.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(PI_TAVIX_BOOT, "tavix-boot", "-e", PI_ARM_BOARD_ENV, static_cast<char *>(nullptr));
    _exit(127);
  }
  // The raw wait status is returned, so 0 means a normal exit with code 0; status stays -1 if
  // waitpid fails.
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// The failed read before boot caches nothing, because the read after boot succeeds. Once a name
// has been read it stays in force for the rest of the process.
TEST_F(Hostname, NameOfTheBootedKernelIsCached) {
  char buf[QVT_HOSTNAME_MAX];
  size_t len = sizeof buf;
  // No kernel yet: the read's errno, and nothing cached.
  EXPECT_EQ(qvt_hostname_get(buf, &len), -1);
  // errno is not cleared before the call, so this check depends on the failing read setting it.
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(boot_arm_board(), 0);
  EXPECT_EQ(form(qvt_hostname_get), "fpc0");
  // Read-only for user space, and kept for the life of the process.
  const char other[] = "re9";
  // Writing the name through sysctlbyname from user space is refused with EPERM.
  EXPECT_EQ(sysctlbyname("kern.tavix_hostname", nullptr, nullptr, other, sizeof other), -1);
  EXPECT_EQ(errno, EPERM);
  // Even after the stored value changes through the test helper, the name read earlier is still
  // returned.
  set_text("kern.tavix_hostname", "re9");
  EXPECT_EQ(form(qvt_hostname_get), "fpc0");
}

// The booted sample board is a standalone chassis: its kernel publishes chassis
// id 0, and reading it is quiet (a failed read would log "tnp_get_cid: error").
TEST_F(Hostname, BootedBoardHasAChassisId) {
  ASSERT_EQ(boot_arm_board(), 0);
  // Logs are cleared after boot, so only messages from the reads below are checked.
  clear_logs();
  EXPECT_EQ(get_int("net.tnp.tnp_chassis_id"), 0);
  EXPECT_EQ(tnp_get_cid(), 0);
  EXPECT_EQ(mchassis_is_single(), 1);
  EXPECT_FALSE(logged("tnp_get_cid: error"));
}

// Each case stores a raw value and kind directly. From the cases, 255 characters plus a terminator
// is accepted, while 256 unterminated bytes fail with ENOMEM. A lone terminator counts as no name
// (ENOENT), and a short unterminated opaque value is read as a string.
TEST_F(Hostname, UnusableKernelNames) {
  struct Case {
    const char *what;
    std::string value;
    int kind;
    std::string want;
  } cases[] = {
      {"too long", std::string(300, 'a') + '\0', SYSCTL_KIND_STRING, "ENOMEM"},
      {"256 bytes, no terminator", std::string(256, 'a'), SYSCTL_KIND_OPAQUE, "ENOMEM"},
      {"empty", std::string(1, '\0'), SYSCTL_KIND_STRING, "ENOENT"},
      {"no terminator", "re0", SYSCTL_KIND_OPAQUE, "re0"},
      {"longest", std::string(255, 'b') + '\0', SYSCTL_KIND_STRING, std::string(255, 'b')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cache is reset on each pass; otherwise the name read for one case would answer the next.
    platform_info_reset_for_test();
    ASSERT_EQ(sysctl_store_set("kern.tavix_hostname", c.kind, c.value.data(), c.value.size(), 0),
              0);
    // Sized past QVT_HOSTNAME_MAX, so the outcome is decided by the stored value and not by ERANGE
    // from this buffer.
    char buf[QVT_HOSTNAME_MAX + 8];
    size_t len = sizeof buf;
    errno = 0;
    int r = qvt_hostname_get(buf, &len);
    // One comparison covers both outcomes: a success yields the name read and a failure yields the
    // errno's name, so want holds one or the other.
    EXPECT_EQ(r == 0 ? std::string(buf) : tavix::pinfo_test::errno_name(errno), c.want);
  }
}

TEST_F(Hostname, OtherReOfTheTwoReChassis) {
  load("standalone_two_re");
  EXPECT_EQ(form(qvt_hostname_get_ore), "re0");
  set_int("hw.ore.present", 0);
  EXPECT_EQ(form(qvt_hostname_get_ore), "EHOSTDOWN");
  EXPECT_EQ(form(qvt_hostname_get_peer_re), "EHOSTDOWN");
}

// ---- Parsing ----

TEST_F(Hostname, FpcSlotIds) {
  // Only lowercase "fpc" followed by decimal digits alone, with a value that fits in an int,
  // parses. A sign, a leading space, trailing letters, a missing number, NULL or an overflow all
  // give -1, while INT_MAX (2147483647) is accepted.
  struct Case {
    const char *name;
    int want;
  } cases[] = {
      {"fpc12", 12},
      {"fpc0", 0},
      {"fpc12a", -1},
      {"fpc", -1},
      {"FPC1", -1},
      {nullptr, -1},
      {"fpc-1", -1},
      {"fpc99999999999", -1},
      {"fpc+1", -1},
      {" fpc1", -1},
      {"fpc2147483647", 2147483647},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "NULL" : c.name);
    EXPECT_EQ(qvt_hostname_fpc_to_slotid(c.name), c.want);
  }
}

TEST_F(Hostname, AccessorsOfParsedNames) {
  load("lcc");
  qvt_hostname_tokens_t t;
  // Upper case "RE" is accepted; lcc slot 3 maps to chassis id 4.
  ASSERT_EQ(qvt_hostname_tokenize("lcc3-RE1", &t, 0), 0);
  EXPECT_EQ(qvt_hostname_is_lcc(&t), 1);
  EXPECT_EQ(qvt_hostname_is_multi_chassis(&t), 1);
  EXPECT_EQ(qvt_hostname_is_re1(&t), 1);
  EXPECT_EQ(qvt_hostname_to_re_slotid(&t), 1);
  EXPECT_EQ(qvt_hostname_to_lcc_slot_num(&t), 3);
  EXPECT_EQ(qvt_hostname_to_chassis_id(&t), 4);
  // A failed parse leaves the initial values.
  EXPECT_EQ(_qvt_hostname_tokens("lcc3-re2", &t, 0), -1);
  EXPECT_EQ(errno, EFTYPE);
  EXPECT_EQ(qvt_hostname_to_lcc_slot_num(&t), -1);
  EXPECT_EQ(qvt_hostname_to_chassis_id(&t), 63);
  struct Case {
    const char *what;
    int (*get)(const qvt_hostname_tokens_t *);
    int initial;
  } cases[] = {
      {"single", qvt_hostname_is_single_chassis, 0},
      {"multi", qvt_hostname_is_multi_chassis, 0},
      {"scc", qvt_hostname_is_scc, 0},
      {"lcc", qvt_hostname_is_lcc, 0},
      {"master", qvt_hostname_is_master, 0},
      {"re0", qvt_hostname_is_re0, 0},
      {"re1", qvt_hostname_is_re1, 0},
      {"chassis", qvt_hostname_to_chassis_id, 63},
      {"slot", qvt_hostname_to_re_slotid, -1},
      {"lcc slot", qvt_hostname_to_lcc_slot_num, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    // Each accessor given a null token pointer returns the value a failed parse leaves and sets
    // EINVAL.
    EXPECT_EQ(c.get(nullptr), c.initial);
    EXPECT_EQ(errno, EINVAL);
  }
}

// ---- Model-id tables ----

// "36-44, 75-78, 84" as a set of ids.
std::set<int> ids(const char *list) {
  std::set<int> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    int lo, hi;
    // An item such as " 84" matches one conversion, so the item is taken as the single id lo to
    // lo; %d skips the space after each comma.
    if (std::sscanf(item.c_str(), "%d-%d", &lo, &hi) != 2)
      hi = lo;
    for (int m = lo; m <= hi; m++)
      out.insert(m);
  }
  return out;
}

TEST(ModelSets, EachTableHoldsItsList) {
  using namespace tavix::pinfo;
  struct Case {
    const char *role;
    std::span<const Range> table;
    const char *list;
  } cases[] = {
      {"role-named", kRoleNamedModels, "81, 83, 93, 94, 134, 135, 162, 163, 164, 176"},
      {"virtual-chassis set", kVirtualChassisSet,
       "81, 83, 84, 93, 94, 96, 134, 135, 136, 157, 158, 160, 162, 163, 164, 165, 166, 168, "
       "169, 175, 176, 178, 203, 204"},
      {"cluster-named", kClusterNamedModels, "34, 47, 50, 51, 86, 97, 167"},
      {"FPC members", kFpcMemberModels,
       "36-44, 75-78, 84, 87, 96, 100, 101, 107, 109, 112-117, 119, 125, 126, 136, 142-148, "
       "157-160, 165, 166, 168, 169, 172-175, 177, 178, 203, 204"},
      {"PFE AMP", kPfeAmpModels, "142-148, 159"},
      {"FPC-named", kFpcNamedModels,
       "35-46, 75-78, 84, 87, 91, 96, 100, 101, 107, 109, 111-117, 119, 125, 126, 136, 142-148, "
       "157-160, 165, 166, 168, 169, 175, 178, 203, 204"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.role);
    std::set<int> want = ids(c.list);
    // Every id from 0 to 255 is checked both ways, so a table range that misses an id or adds one
    // fails.
    for (int m = 0; m < 256; m++)
      EXPECT_EQ(in_models(m, c.table), want.count(m) == 1) << "model " << m;
  }
  // The member-named models of the remote-member list: FPC-named and role-named.
  std::set<int> member = ids("35-46, 75-78, 81, 83, 84, 87, 91, 93, 94, 96, 100, 101, 107, 109, "
                             "111-117, 119, 125, 126, 134-136, 142-148, 157-160, 162-166, 168, "
                             "169, 175, 176, 178, 203, 204");
  // The member list is the union of the FPC-named and role-named lists above.
  for (int m = 0; m < 256; m++)
    EXPECT_EQ(member_named_model(m), member.count(m) == 1) << "model " << m;
}

// ---- The 64-slot limit ----

TEST_F(Hostname, ListsStopAtSixtyFourSlots) {
  load("lcc");
  // A hundred LCCs with every RE bit set.
  set_int("hw.product.router_max_lcc_slots", 100);
  // -1 sets every bit of the presence bitmap, and a zero master bitmap marks no RE as master.
  set_int("net.tnp.re_presence_bitmap", -1);
  set_int("net.tnp.re_master_bitmap", 0);
  constexpr size_t kGuardSlots = 4;
  // Room for the list maximum plus four more names, all filled with the canary; only the bytes
  // past the maximum are checked.
  std::vector<char> guarded((MCHASSIS_RE_LIST_MAX + kGuardSlots) * MCHASSIS_RE_NAME_SIZE, 0x5a);
  auto *list = reinterpret_cast<mchassis_re_name_t *>(guarded.data());
  int n = mchassis_get_lcc_re(list, 3);
  EXPECT_GT(n, 2);
  EXPECT_LE(n, MCHASSIS_RE_LIST_MAX);
  for (size_t i = MCHASSIS_RE_LIST_MAX * MCHASSIS_RE_NAME_SIZE; i < guarded.size(); i++)
    ASSERT_EQ(guarded[i], 0x5a) << "byte " << i;
  // A list already near its end is cut at the capacity, whatever the range.
  mchassis_re_name_t small[MCHASSIS_RE_LIST_MAX];
  // Brace-initialized with the array and 3; l.n ends at 3 after both calls, and the third entry
  // holds "lcc1-re0".
  tavix::pinfo::NameList l{small, 3};
  tavix::pinfo::lcc_re(l, 3);
  EXPECT_EQ(l.n, 3);
  tavix::pinfo::local_chassis_re(l, 3);
  EXPECT_EQ(l.n, 3);
  EXPECT_STREQ(small[2], "lcc1-re0");
}

} // namespace
