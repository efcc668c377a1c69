// The chassis identity every fixture platform gives, as one table: the local
// chassis id, the standalone and line-card answers, the chassis id of a
// switch-fabric slot and the parse of guest-function and base-system host
// names. The answers are the documented ones, including three that surprise:
//  - a kernel chassis id of 62 (the guest-domain form) reads as 0, so a guest
//    function's RE counts as standalone and rejects names with a chassis
//    part ("gnf3-re1", "bsys-re0": EOPNOTSUPP) as any standalone chassis does;
//  - switch-fabric slot 0 has no chassis id (63): fabric chassis ids start at
//    35 for slot 1;
//  - the line-card test compares the chassis id with the LCC slot count only,
//    so the switch-card chassis (id 16) answers "line-card" once the count is
//    16 or more.
#include <cerrno>

#include "platform_fixture.h"

namespace tavix::pinfo_test {
namespace {

class IdentityTable : public PlatformTest {};

struct Parse {
  int rc;
  int err; // errno when rc is -1
};

Parse parse(const char *name, int allow_single) {
  qvt_hostname_tokens_t t{};
  errno = 0;
  int rc = qvt_hostname_tokenize(name, &t, allow_single);
  return {rc, rc == 0 ? 0 : errno};
}

TEST_F(IdentityTable, ChassisIdentityPerPlatform) {
  struct Case {
    const char *fixture;
    int lcc_slots; // overrides hw.product.router_max_lcc_slots when >= 0
    int cid;
    int single;
    int lcc;
    int scc;
    Parse gnf3_re1;
    Parse bsys_re0;
    Parse lcc1_re0;
  } cases[] = {
      // fixture, lcc slots, cid, single, lcc, scc, "gnf3-re1", "bsys-re0", "lcc1-re0"
      {"standalone_two_re", -1, 0, 1, 0, 0, {-1, EOPNOTSUPP}, {-1, EOPNOTSUPP}, {-1, EOPNOTSUPP}},
      {"gnf3", -1, 0, 1, 0, 0, {-1, EOPNOTSUPP}, {-1, EOPNOTSUPP}, {-1, EOPNOTSUPP}},
      {"bsys", -1, 0, 1, 0, 0, {-1, EOPNOTSUPP}, {-1, EOPNOTSUPP}, {-1, EOPNOTSUPP}},
      {"scc", -1, 16, 0, 0, 1, {0, 0}, {0, 0}, {0, 0}},
      {"scc", 16, 16, 0, 1, 1, {0, 0}, {0, 0}, {0, 0}},
      {"lcc", -1, 2, 0, 1, 0, {0, 0}, {0, 0}, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " lcc slots " + std::to_string(c.lcc_slots));
    clear_platform();
    load(c.fixture);
    if (c.lcc_slots >= 0)
      set_int("hw.product.router_max_lcc_slots", c.lcc_slots);
    EXPECT_EQ(tnp_get_cid(), c.cid);
    EXPECT_EQ(mchassis_is_single(), c.single);
    EXPECT_EQ(mchassis_is_lcc() != 0, c.lcc != 0);
    EXPECT_EQ(mchassis_is_scc() != 0, c.scc != 0);
    struct Name {
      const char *name;
      Parse want;
    } names[] = {{"gnf3-re1", c.gnf3_re1}, {"bsys-re0", c.bsys_re0}, {"lcc1-re0", c.lcc1_re0}};
    for (const Name &n : names) {
      SCOPED_TRACE(n.name);
      for (int allow_single : {0, 1}) {
        Parse got = parse(n.name, allow_single);
        EXPECT_EQ(got.rc, n.want.rc) << "allow single " << allow_single;
        EXPECT_EQ(got.err, n.want.err) << "allow single " << allow_single;
      }
    }
    // No platform read: the fabric slot arithmetic.
    EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 0), 63);
    EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(2, 1), 35);
    EXPECT_EQ(nmchassis_chassis_slot_number_to_chassis_id(1, 5), 63);
  }
}

} // namespace
} // namespace tavix::pinfo_test
