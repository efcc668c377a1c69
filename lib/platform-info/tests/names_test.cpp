// Host names, name lists and group checks, one table per platform fixture:
// every form, list and check gives the expected text on the platform it is
// meant for, edge cases and bad input included.
#include <cerrno>
#include <cstring>
#include <string>

#include "names_test.h"

namespace {

using tavix::pinfo_test::form;
using tavix::pinfo_test::NameCase;
using tavix::pinfo_test::names;
using tavix::pinfo_test::run_cases;
using tavix::pinfo_test::yes;

// b: the buffer, n: its length word; l: the list.
#define FORM(...) [] { return form([](char *b, size_t *n) { return (__VA_ARGS__); }); }
// LIST wraps a call that fills a name list. Its expected texts are the names joined with commas,
// empty when nothing is listed, or an errno name such as "EOPNOTSUPP".
#define LIST(...) [] { return names([](mchassis_re_name_t *l) { return (__VA_ARGS__); }); }
// YES wraps a plain value, whose expected texts are numbers such as "0" and "1".
#define YES(...) [] { return yes(__VA_ARGS__); }

// The parsed name as "field=value" pairs of the fields that differ from
// their initial values, or the errno name of a failure.
std::string parse(const char *name, int allow_single) {
  qvt_hostname_tokens_t t;
  // errno is cleared first so that the returned errno name reflects this call alone.
  errno = 0;
  if (qvt_hostname_tokenize(name, &t, allow_single) != 0)
    return tavix::pinfo_test::errno_name(errno);
  std::string s;
  // Fields are listed in a fixed order, and only when they differ from their initial values. For
  // example, "re0" gives "single=1 cid=0 re0=1 re_slot=0": cid 0 differs from 63, and re_slot 0
  // differs from -1.
  auto add = [&](const char *f, int v, int initial) {
    if (v != initial)
      s += std::string(s.empty() ? "" : " ") + f + "=" + std::to_string(v);
  };
  add("single", t.ht_single, 0);
  add("multi", t.ht_multi, 0);
  add("scc", t.ht_scc, 0);
  add("sfc", t.ht_sfc, 0);
  add("sfc_slot", t.ht_sfc_slot, 0);
  add("lcc", t.ht_lcc, 0);
  add("lcc_slot", t.ht_lcc_slot, -1);
  add("bsys", t.ht_bsys, 0);
  add("gnf", t.ht_gnf, 0);
  // The initial values are 255 for the gnf id and 63 for the chassis id, -1 for every slot and the
  // member id, and 0 for each flag.
  add("gnf_id", t.ht_gnf_id, 255);
  add("cid", t.ht_chassis_id, 63);
  add("master", t.ht_master, 0);
  add("backup", t.ht_backup, 0);
  add("re0", t.ht_re0, 0);
  add("re1", t.ht_re1, 0);
  add("re_slot", t.ht_re_slot, -1);
  add("fpc", t.ht_fpc, 0);
  add("fpc_slot", t.ht_fpc_slot, -1);
  add("member", t.ht_member, 0);
  add("member_id", t.ht_member_id, -1);
  return s;
}

// A return of 0 is shown as "0" and anything else as the written buffer, so "0" marks a name with
// no match. For example, "master" gives "0" while "re0" gives "re0".
std::string tnp_name(const char *name) {
  char buf[MCHASSIS_RE_NAME_SIZE] = "";
  int r = mchassis_ui_file_get_tnp_name(name, buf, sizeof buf);
  return r == 0 ? "0" : buf;
}

// The buffer starts as "?", so "0:?" shows that a failed check wrote nothing, and "1:" shows a
// match that emptied the buffer.
std::string is_chassis(const char *chassis, const char *re_name, int re) {
  char buf[MCHASSIS_RE_NAME_SIZE] = "?";
  int r = mchassis_is_chassis(chassis, re_name, re, buf, sizeof buf);
  return std::to_string(r) + ":" + buf;
}

// This fixture loads no platform; each test loads the fixture it names.
class Names : public tavix::pinfo_test::PlatformTest {};

TEST_F(Names, StandaloneTwoRes) {
  load("standalone_two_re");
  // This engine is named "re1" through "kern.tavix_hostname". So the own, master and re1 answers
  // are re1, and the other-engine, peer and backup answers are re0.
  set_text("kern.tavix_hostname", "re1");
  // Each row holds a label, a call that yields text, and the expected text.
  run_cases({
      // Chassis forms.
      {"chassis 0 slot 1 form 1", FORM(_qvt_hostname(b, n, 0, 1, 1)), "re0"},
      {"slot 2 form 0", FORM(_qvt_hostname(b, n, 0, 2, 0)), "EINVAL"},
      {"slot 2 form 2", FORM(_qvt_hostname(b, n, 0, 2, 2)), "master"},
      {"slot -1", FORM(_qvt_hostname(b, n, 0, -1, 0)), "EINVAL"},
      {"slot 255", FORM(_qvt_hostname(b, n, 0, 255, 1)), "EINVAL"},
      {"form 3", FORM(_qvt_hostname(b, n, 0, 0, 3)), "EINVAL"},
      {"re0", FORM(qvt_hostname_form_re0(b, n)), "re0"},
      {"ore of 1", FORM(qvt_hostname_form_ore(b, n, 1)), "re0"},
      {"master", FORM(qvt_hostname_form_master(b, n)), "master"},
      {"single ore", FORM(qvt_hostname_form_single_ore(b, n, 0)), "re1"},
      {"scc master", FORM(qvt_hostname_form_scc_master(b, n)), "scc-master"},
      {"scc ore", FORM(qvt_hostname_form_scc_ore(b, n, 0)), "scc-re1"},
      {"sfc 36", FORM(qvt_hostname_form_chassis_re(b, n, 36, 0)), "sfc2-re0"},
      {"sfc 38", FORM(qvt_hostname_form_chassis_master(b, n, 38)), "sfc4-master"},
      {"vc master", FORM(qvt_hostname_form_vc_master(b, n)), "sc-master"},
      {"vc peer, blank mode", FORM(qvt_hostname_form_vc_peer_re(b, n)), "sc-re1"},
      {"62 without a guest id", FORM(qvt_hostname_form_chassis_re0(b, n, 62)), "EINVAL"},
      {"no LCC here", FORM(qvt_hostname_form_chassis_re(b, n, 3, 0)), "EINVAL"},
      // Virtual-chassis forms of the generic models.
      {"member 2 form 3", FORM(_qvt_hostname_virtual_chassis(b, n, 0, 2, 3)), "member2-backup"},
      {"member 2 form 6", FORM(_qvt_hostname_virtual_chassis(b, n, 1, 2, 6)), "member2-re1"},
      {"member 2 form 9", FORM(_qvt_hostname_virtual_chassis(b, n, 0, 2, 9)), "EINVAL"},
      {"member 2 form 4", FORM(_qvt_hostname_virtual_chassis(b, n, 1, 2, 4)), "member2-fpc1"},
      {"member 2", FORM(qvt_hostname_form_virtual_chassis_member(b, n, 2)), "member2"},
      {"member 2 master", FORM(qvt_hostname_form_virtual_chassis_member_master(b, n, 2)),
       "member2"},
      {"member 2 ore", FORM(qvt_hostname_form_virtual_chassis_ore(b, n, 1, 2)), "member0"},
      {"member -1", FORM(qvt_hostname_form_virtual_chassis_member(b, n, -1)), "EINVAL"},
      // Capability-record forms.
      {"lcc1-re1", FORM(_nqvt_hostname(b, n, 0, 1, 3, 2, 1)), "lcc1-re1"},
      {"cluster ore", FORM(_nqvt_hostname(b, n, 0, 1, 0, 3, 1)), "unknown"},
      {"cluster node", FORM(nqvt_hostname_form_chassis_re(b, n, 1, 1, 0, 3)), "node1"},
      {"bsys master", FORM(nqvt_hostname_form_chassis_master(b, n, 0, 6, 4)), "bsys"},
      {"gnf 3 ore", FORM(nqvt_hostname_form_chassis_ore(b, n, 0, 3, 4, 4)), "gnf3-re1"},
      {"gnf 11", FORM(nqvt_hostname_form_chassis_re(b, n, 0, 11, 4, 4)), "EINVAL"},
      {"plain master", FORM(nqvt_hostname_form_chassis_master(b, n, 0, 0, 7)), ""},
      {"group 0 type 0 as 7", FORM(nqvt_hostname_form_chassis_re(b, n, 1, 0, 0, 0)), "re1"},
      {"fpc-hosted RE", FORM(nqvt_hostname_form_chassis_re(b, n, 1, 0, 5, 0)), "fpc1"},
      {"fpc-hosted other RE", FORM(nqvt_hostname_form_chassis_ore(b, n, 1, 0, 5, 0)), "fpc0"},
      {"scc", FORM(nqvt_hostname_form_chassis_re(b, n, 0, 0, 1, 1)), "scc-re0"},
      {"sfc master", FORM(nqvt_hostname_form_chassis_master(b, n, 2, 2, 6)), "sfc2"},
      {"group 8", FORM(nqvt_hostname_form_chassis_re(b, n, 0, 1, 3, 8)), "EINVAL"},
      {"group 1 type 2", FORM(nqvt_hostname_form_chassis_re(b, n, 0, 1, 2, 1)), "EINVAL"},
      {"4-digit lcc", FORM(nqvt_hostname_form_chassis_re(b, n, 0, 1000, 3, 2)), "ENOMEM"},
      {"negative lcc", FORM(nqvt_hostname_form_chassis_re(b, n, 0, -1, 3, 2)), "EINVAL"},
      {"nqvt slot 2", FORM(nqvt_hostname_form_chassis_re(b, n, 2, 1, 3, 2)), "EINVAL"},
      // FPC names.
      {"fpc 12", FORM(qvt_hostname_form_fpc(b, n, 12)), "fpc12"},
      {"fpc -1 unsigned", FORM(qvt_hostname_form_fpc(b, n, -1)), "fpc4294967295"},
      // This RE and the other.
      {"own", FORM(qvt_hostname_get(b, n)), "re1"},
      {"other", FORM(qvt_hostname_get_ore(b, n)), "re0"},
      {"peer", FORM(qvt_hostname_get_peer_re(b, n)), "re0"},
      {"re0", FORM(qvt_hostname_get_re0(b, n)), "re0"},
      {"re1", FORM(qvt_hostname_get_re1(b, n)), "re1"},
      {"slot 2 refused", FORM(qvt_hostname_get_re(b, n, 2)), "result 22"},
      {"master", FORM(qvt_hostname_get_master(b, n)), "re1"},
      {"backup", FORM(qvt_hostname_get_backup(b, n)), "re0"},
      // Lists of this chassis.
      {"local all", LIST(mchassis_get_local_chassis_re(l, 3)), "re0,re1"},
      {"local master", LIST(mchassis_get_local_chassis_re(l, 1)), "re1"},
      {"local backup", LIST(mchassis_get_local_chassis_re(l, 2)), "re0"},
      {"local re1", LIST(mchassis_get_local_chassis_re(l, 5)), "re1"},
      {"local 6", LIST(mchassis_get_local_chassis_re(l, 6)), ""},
      {"local -1", LIST(mchassis_get_local_chassis_re(l, -1)), ""},
      {"no LCCs", LIST(mchassis_get_lcc_re(l, 3)), ""},
      {"all", LIST(mchassis_get_all_re(l, 3)), "re0,re1"},
      {"NULL list", YES(mchassis_get_all_re(nullptr, 3)), "0"},
      {"no record", LIST(nmchassis_ui_get_local_chassis_re_name(l, 3)), "EOPNOTSUPP"},
      // Group checks with RE number 1.
      {"re1 applies", YES(mchassis_match_chassis("re1", 0, 1)), "1"},
      {"re0 does not", YES(mchassis_match_chassis("re0", 0, 1)), "0"},
      {"lcc0-re1 does not", YES(mchassis_match_chassis("lcc0-re1", 0, 1)), "0"},
      {"member1 does not", YES(mchassis_match_chassis("member1", 0, 1)), "0"},
      {"member1-re1 does not", YES(mchassis_match_chassis("member1-re1", 0, 1)), "0"},
      {"other names apply", YES(mchassis_match_chassis("common", 0, 1)), "1"},
      {"any RE", YES(mchassis_re_group_name_check("re0", -1)), "1"},
      {"RE group", YES(mchassis_is_valid_re_group_name("RE0")), "0"},
      // Parsing on a standalone system.
      {"re0 alone", [] { return parse("re0", 0); }, "single=1 cid=0 re0=1 re_slot=0"},
      {"LCC name here", [] { return parse("LCC1-RE0", 1); }, "EOPNOTSUPP"},
      {"fpc7", [] { return parse("fpc7", 0); }, "single=1 cid=0 fpc=1 fpc_slot=7"},
      {"tnp re0", [] { return tnp_name("re0"); }, "re0"},
      {"tnp master", [] { return tnp_name("master"); }, "0"},
      {"tnp lcc1 standalone", [] { return tnp_name("lcc1"); }, "0"},
  });
  // The other RE leaves: EHOSTDOWN.
  set_int("hw.ore.present", 0);
  // With "hw.ore.present" 0, the other-engine and backup names fail with EHOSTDOWN, while the
  // master name, this engine's own, still answers.
  EXPECT_EQ(form(qvt_hostname_get_ore), "EHOSTDOWN");
  EXPECT_EQ(form(qvt_hostname_get_backup), "EHOSTDOWN");
  EXPECT_EQ(form(qvt_hostname_get_master), "re1");
}

TEST_F(Names, StandaloneSlotZeroAlone) {
  load("standalone_two_re");
  // In slot 0 with no other engine only re0 exists, so asking for re1 (selector 5) or for the
  // backup (selector 2) lists nothing.
  set_int("hw.re.slotid", 0);
  set_int("hw.ore.present", 0);
  run_cases({
      {"all", LIST(mchassis_get_local_chassis_re(l, 3)), "re0"},
      {"re1", LIST(mchassis_get_local_chassis_re(l, 5)), ""},
      {"backup", LIST(mchassis_get_local_chassis_re(l, 2)), ""},
  });
}

TEST_F(Names, EventsCarryTheirFields) {
  load("standalone_two_re");
  // The invalid slot 2 leaves exactly one event, with its tag, priority 3, two field names and a
  // message that names the calling function.
  EXPECT_EQ(form([](char *b, size_t *n) { return _qvt_hostname(b, n, 0, 2, 0); }), "EINVAL");
  auto ev = capture_.with_tag("LIBQVT_INVALID_RE_SLOT_ID");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].priority, 3);
  EXPECT_EQ(ev[0].fields, (std::vector<std::string>{"function-name", "routing-engine-slot"}));
  EXPECT_EQ(ev[0].message,
            "LIBQVT_INVALID_RE_SLOT_ID: _qvt_hostname: invalid Routing Engine slot ID 2");
  clear_logs();
  // qvt_hostname_get_re names itself and keeps errno.
  errno = 1234;
  char buf[16];
  size_t len = sizeof buf;
  EXPECT_EQ(qvt_hostname_get_re(buf, &len, 7), EINVAL);
  EXPECT_EQ(errno, 1234);
  ev = capture_.with_tag("LIBQVT_INVALID_RE_SLOT_ID");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message,
            "LIBQVT_INVALID_RE_SLOT_ID: qvt_hostname_get_re: invalid Routing Engine slot ID 7");
  clear_logs();
  // Chassis id 5 on a standalone router is refused with the chassis-id event and its own field
  // list.
  EXPECT_EQ(form([](char *b, size_t *n) { return _qvt_hostname(b, n, 5, 0, 0); }), "EINVAL");
  ev = capture_.with_tag("LIBQVT_INVALID_CHASSIS_ID");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fields, (std::vector<std::string>{"function-name", "chassis-id"}));
  EXPECT_EQ(ev[0].message, "LIBQVT_INVALID_CHASSIS_ID: _qvt_hostname: invalid chassis ID 5");
  // The exported table names the same tags, fields and texts.
  EXPECT_STREQ(errmsg_tavix_hostname_tags[0].et_tag, "LIBQVT_INVALID_RE_SLOT_ID");
  EXPECT_STREQ(errmsg_tavix_hostname_tags[1].et_fields[1], "chassis-id");
  EXPECT_STREQ(errmsg_tavix_hostname_tags[1].et_format,
               "LIBQVT_INVALID_CHASSIS_ID: %s: invalid chassis ID %d");
  EXPECT_EQ(errmsg_tavix_hostname_tags[2].et_tag, nullptr);
}

TEST_F(Names, LineCardChassis) {
  load("lcc"); // chassis id 2 (LCC slot 1) of four; LCC 0 both REs, LCC 1 re0 master
  // The LCC lists follow the fixture. Masters give lcc1-re0 alone, and the backup request gives
  // both engines of LCC 0. When parsing, gnf3 and bsys names get chassis id 62, scc gets 16 and sc
  // gets 33.
  run_cases({
      {"lcc2-re0", FORM(_qvt_hostname(b, n, 3, 0, 0)), "lcc2-re0"},
      {"own re0", FORM(qvt_hostname_form_re0(b, n)), "lcc1-re0"},
      {"own master", FORM(qvt_hostname_form_master(b, n)), "lcc1-master"},
      {"chassis 5", FORM(qvt_hostname_form_chassis_re(b, n, 5, 0)), "EINVAL"},
      {"chassis -1", FORM(qvt_hostname_form_chassis_re(b, n, -1, 0)), "EINVAL"},
      // Lists.
      {"LCC default", LIST(mchassis_get_lcc_re(l, 0)), "lcc0-re0,lcc0-re1,lcc1-re0"},
      {"LCC masters", LIST(mchassis_get_lcc_re_masters(l)), "lcc1-re0"},
      {"LCC backups", LIST(mchassis_get_all_lcc_res(l, 0)), "lcc0-re0,lcc0-re1"},
      {"LCC re1", LIST(mchassis_get_lcc_re(l, 5)), "lcc0-re1"},
      {"LCC 7", LIST(mchassis_get_lcc_re(l, 7)), ""},
      {"by state all", LIST(mchassis_get_lcc_re_by_state(l, 0, 3)), "lcc0-re0,lcc0-re1"},
      {"by state master", LIST(mchassis_get_lcc_re_by_state(l, 1, 0)), "lcc1-re0"},
      {"by state backup", LIST(mchassis_get_lcc_re_by_state(l, 0, 2)), "lcc0-re0,lcc0-re1"},
      {"by state re1", LIST(mchassis_get_lcc_re_by_state(l, 1, 5)), ""},
      {"by state no LCC", LIST(mchassis_get_lcc_re_by_state(l, 7, 3)), ""},
      {"by state -1", LIST(mchassis_get_lcc_re_by_state(l, -1, 3)), ""},
      {"local on an LCC", LIST(mchassis_get_local_chassis_re(l, 3)), "lcc1-re0"},
      {"all on an LCC", LIST(mchassis_get_all_re(l, 3)), ""},
      {"other LCC RE offline", YES(mchassis_other_lcc_re_is_offline()), "1"},
      // Parsing on a multichassis system.
      {"LCC1-RE0", [] { return parse("LCC1-RE0", 0); },
       "multi=1 lcc=1 lcc_slot=1 cid=2 re0=1 re_slot=0"},
      {"re2", [] { return parse("re2", 1); }, "EFTYPE"},
      {"re0 not allowed", [] { return parse("re0", 0); }, "EOPNOTSUPP"},
      {"re0 allowed", [] { return parse("re0", 1); }, "single=1 cid=0 re0=1 re_slot=0"},
      {"fpc7", [] { return parse("fpc7", 1); }, "single=1 cid=0 fpc=1 fpc_slot=7"},
      {"fpc7-re0", [] { return parse("fpc7-re0", 1); }, "EFTYPE"},
      {"gnf3-re1", [] { return parse("gnf3-re1", 0); },
       "multi=1 gnf=1 gnf_id=3 cid=62 re1=1 re_slot=1"},
      {"gnf11", [] { return parse("gnf11-re0", 0); }, "EFTYPE"},
      {"bsys-master", [] { return parse("Bsys-Master", 0); }, "multi=1 bsys=1 cid=62 master=1"},
      {"scc-backup", [] { return parse("scc-backup", 0); }, "multi=1 scc=1 cid=16 backup=1"},
      {"sc-master", [] { return parse("sc-master", 0); }, "multi=1 cid=33 master=1 member=1"},
      {"lcc9", [] { return parse("lcc9-re0", 0); }, "EFTYPE"},
      {"overlong number", [] { return parse("lcc99999999999-re0", 0); }, "EFTYPE"},
      {"signed member", [] { return parse("member-1", 1); }, "EFTYPE"},
      {"member outside a VC", [] { return parse("member1-re0", 1); }, "EFTYPE"},
      {"empty", [] { return parse("", 1); }, "EFTYPE"},
      {"NULL", [] { return parse(nullptr, 1); }, "EINVAL"},
      {"256 characters", [] { return parse(std::string(256, 'r').c_str(), 1); }, "EINVAL"},
      // Host names from a file.
      {"tnp lcc1", [] { return tnp_name("lcc1"); }, "lcc1-master"},
      {"tnp re0", [] { return tnp_name("re0"); }, "re0"},
      {"tnp master", [] { return tnp_name("master"); }, "0"},
      {"tnp gnf3", [] { return tnp_name("gnf3"); }, "gnf3-master"},
      {"tnp scc", [] { return tnp_name("scc"); }, "scc-master"},
      {"tnp lcc9", [] { return tnp_name("lcc9"); }, "0"},
      {"tnp lcc0-re1", [] { return tnp_name("lcc0-re1"); }, "lcc0-re1"},
      // Groups on LCC 3 (chassis id 3) with RE number 0.
      {"lcc2-re0", YES(mchassis_match_chassis("lcc2-re0", 3, 0)), "1"},
      {"LCC2-re0", YES(mchassis_match_chassis("LCC2-re0", 3, 0)), "1"},
      {"lcc2-re1", YES(mchassis_match_chassis("lcc2-re1", 3, 0)), "0"},
      {"lcc1-re0", YES(mchassis_match_chassis("lcc1-re0", 3, 0)), "0"},
      {"lcc2-RE0", YES(mchassis_match_chassis("lcc2-RE0", 3, 0)), "1"},
      {"re0 on an LCC", YES(mchassis_match_chassis("re0", 3, 0)), "0"},
      {"valid LCC group", YES(mchassis_is_valid_lcc_group_name("lcc3-re1")), "1"},
      {"LCC 4 is none", YES(mchassis_is_valid_lcc_group_name("lcc4-re1")), "0"},
      {"NULL prefix",
       YES(mchassis_group_name_check("lcc1-re0", -1, -1, nullptr, mchassis_lcc_slot_num_is_valid)),
       "0"},
      {"member2-re1 to re1",
       [] {
         // The buffer starts as "?". The call returns 1 and writes "re1", the engine part of
         // "member2-re1".
         char buf[8] = "?";
         int r =
             vchassis_get_re_group_name_from_vc_member_group_name("member2-re1", buf, sizeof buf);
         return std::to_string(r) + buf;
       },
       "1re1"},
      {"member2 has no RE",
       YES(vchassis_get_re_group_name_from_vc_member_group_name("member2", nullptr, 8)), "0"},
      {"member9-re0 out of range", YES(vchassis_is_valid_mc_vc_member_group_name("member9-re0")),
       "0"},
      // Conditions.
      {"is chassis lcc1", [] { return is_chassis("lcc1", nullptr, 0); }, "1:lcc1-re0"},
      {"is chassis lcc1 re1", [] { return is_chassis("lcc1", "re1", 0); }, "1:lcc1-re1"},
      {"is chassis scc", [] { return is_chassis("scc", nullptr, 0); }, "0:?"},
      {"is member mc", YES(mchassis_is_member("member2-re1", 3, 1)), "1"},
      {"is member other RE", YES(mchassis_is_member("member2-re1", 3, 0)), "0"},
      {"is member empty", YES(mchassis_is_member("", 3, 0)), "1"},
      {"is member member2", YES(mchassis_is_member("member2", 3, 2)), "0"},
  });
  // A bitmap of the wrong width is no bitmap: nothing is listed.
  const uint32_t wide[2] = {0x20006, 0};
  // Two words, 8 bytes, are stored where one is read. The bitmap is rejected and the LCC list is
  // empty even for selector 3.
  set_bytes("net.tnp.re_presence_bitmap", wide, sizeof wide);
  EXPECT_EQ(names([](mchassis_re_name_t *l) { return mchassis_get_lcc_re(l, 3); }), "");
}

TEST_F(Names, SwitchCardChassis) {
  load("scc"); // chassis id 16; LCC ids 1 and 2 both REs present, only re0 of id 1 master
  // On the switch-card chassis only lcc0-re0 is an LCC master, so the backup lists name the other
  // three LCC engines.
  run_cases({
      {"own re0", FORM(qvt_hostname_form_re0(b, n)), "scc-re0"},
      {"LCC masters", LIST(mchassis_get_lcc_re(l, 1)), "lcc0-re0"},
      {"LCC backups", LIST(mchassis_get_lcc_re(l, 2)), "lcc0-re1,lcc1-re0,lcc1-re1"},
      {"LCC default", LIST(mchassis_get_lcc_re(l, 0)), "lcc0-re0,lcc1-re0,lcc1-re1"},
      {"LCC all", LIST(mchassis_get_lcc_re(l, 3)), "lcc0-re0,lcc0-re1,lcc1-re0,lcc1-re1"},
      {"LCC backups call", LIST(mchassis_get_lcc_re_backups(l)), "lcc0-re1,lcc1-re0,lcc1-re1"},
      {"all LCC masters", LIST(mchassis_get_all_lcc_res(l, 1)), "lcc0-re0"},
      {"local all", LIST(mchassis_get_local_chassis_re(l, 3)), "scc-re0,scc-re1"},
      {"local backup", LIST(mchassis_get_local_chassis_re(l, 2)), "scc-re1"},
      {"all masters", LIST(mchassis_get_all_re(l, 1)), "scc-re0,lcc0-re0"},
      {"args 1", LIST([&] {
         // The args {1, 0, 1} list the switch chassis master and the LCC master, the same two that
         // mchassis_get_all_re gives for selector 1.
         mchassis_re_args_t a = {1, 0, 1};
         return mchassis_get_re_names_from_args(l, &a);
       }()),
       "scc-re0,lcc0-re0"},
      {"args 3", LIST([&] {
         // The args {3, 1, 3} list both engines of lcc1.
         mchassis_re_args_t a = {3, 1, 3};
         return mchassis_get_re_names_from_args(l, &a);
       }()),
       "lcc1-re0,lcc1-re1"},
      {"args 4", LIST([&] {
         // The args {4, 0, 0} list only this chassis's re0.
         mchassis_re_args_t a = {4, 0, 0};
         return mchassis_get_re_names_from_args(l, &a);
       }()),
       "scc-re0"},
      {"args 9", LIST([&] {
         // Group 9 lists nothing, and a call with null list and args returns 0.
         mchassis_re_args_t a = {9, 0, 0};
         return mchassis_get_re_names_from_args(l, &a);
       }()),
       ""},
      {"args NULL", YES(mchassis_get_re_names_from_args(nullptr, nullptr)), "0"},
      {"LCC name master",
       [] {
         // s starts as "old". For LCC 0 with the second value 0, the name written is lcc0-re0.
         char s[MCHASSIS_RE_NAME_SIZE] = "old";
         const char *r = mchassis_get_lcc_name(s, 0, 0);
         return std::string(r == nullptr ? "NULL:" : "") + s;
       },
       "lcc0-re0"},
      {"LCC name backup re1 first",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE] = "old";
         // LCC 1 with the values 1, 1 names lcc1-re1.
         const char *r = mchassis_get_lcc_name(s, 1, 1);
         return std::string(r == nullptr ? "NULL:" : "") + s;
       },
       "lcc1-re1"},
      {"LCC name none",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE] = "old";
         // For LCC 2, which has no engines here, the call returns null and s is emptied. The case
         // reads "NULL:" with nothing after it, so the old contents are not kept.
         const char *r = mchassis_get_lcc_name(s, 2, 0);
         return std::string(r == nullptr ? "NULL:" : "") + s;
       },
       "NULL:"},
      {"LCC name re0 wanted",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE] = "old";
         // With the longer call, LCC 1's re0 is named lcc1-re0, where the shorter call above named
         // re1.
         const char *r = mchassis_get_lcc_name_re(s, 1, 0, 1, 0);
         return std::string(r == nullptr ? "NULL:" : "") + s;
       },
       "lcc1-re0"},
      {"is chassis scc", [] { return is_chassis("scc", nullptr, 0); }, "1:"},
      {"is chassis lcc0", [] { return is_chassis("lcc0", nullptr, 0); }, "0:?"},
      {"re0 on a switch chassis", YES(mchassis_match_chassis("re0", 16, 0)), "1"},
      {"tnp scc-re1", [] { return tnp_name("scc-re1"); }, "scc-re1"},
  });
  // The ERANGE convention: "scc-re0" in 4 bytes.
  char buf[4];
  // "scc-re0" needs 8 bytes with its terminator. With 4, the call fails with -1 and ERANGE, writes
  // "scc" cut to fit and terminated, and reports 8 in len.
  size_t len = sizeof buf;
  EXPECT_EQ(qvt_hostname_form_scc_re0(buf, &len), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(len, 8u);
  EXPECT_STREQ(buf, "scc");
}

TEST_F(Names, SwitchFabricChassis) {
  // The form calls turn chassis id 36 into sfc2, just as 38 gave sfc4 on the standalone fixture.
  // The lists and the parser, however, name this group's fabric chassis sfc0, and "sfc2-re0" does
  // not parse.
  load("sfc"); // chassis id 36 of a quintor group
  run_cases({
      {"own re0", FORM(qvt_hostname_form_re0(b, n)), "sfc2-re0"},
      {"sfc2-re0", FORM(_qvt_hostname(b, n, 36, 0, 0)), "sfc2-re0"},
      {"sfc all", LIST(nmchassis_ui_get_sfc_re_names(l, 3)), "sfc0-re0,sfc0-re1"},
      {"sfc master", LIST(nmchassis_ui_get_all_sfc_re_name(l, 1)), "sfc0-re0"},
      {"sfc backup", LIST(nmchassis_ui_get_sfc_re_names(l, 2)), "sfc0-re1"},
      {"sfc re1", LIST(nmchassis_ui_get_sfc_re_names(l, 5)), "sfc0-re1"},
      {"NULL list", YES(nmchassis_ui_get_sfc_re_names(nullptr, 3) == -1 && errno == EOPNOTSUPP),
       "1"},
      {"primary",
       [] {
         // The primary list call returns 0, and its first entry is sfc0-re0.
         mchassis_re_name_t l[MCHASSIS_RE_LIST_MAX];
         int r = nmchassis_ui_get_primary_chassis_re_name(l, 3);
         return std::to_string(r) + ":" + l[0];
       },
       "0:sfc0-re0"},
      {"quintor 1", LIST([&] {
         // Group 1 lists the fabric chassis engines followed by both LCCs' engines. Group 9 with
         // third value 1 lists sfc0-re0 alone.
         mchassis_re_args_t a = {1, 0, 3};
         return nmchassis_ui_get_quintor_re_names_from_args(l, &a);
       }()),
       "sfc0-re0,sfc0-re1,lcc0-re0,lcc0-re1,lcc1-re0,lcc1-re1"},
      {"quintor 9", LIST([&] {
         mchassis_re_args_t a = {9, 0, 1};
         return nmchassis_ui_get_quintor_re_names_from_args(l, &a);
       }()),
       "sfc0-re0"},
      {"by group", LIST([&] {
         // By group type 0, {3, 1, 3} lists both engines of lcc1, the same answer
         // mchassis_get_re_names_from_args gives on the switch-card chassis.
         mchassis_re_args_t a = {3, 1, 3};
         return nmchassis_ui_get_re_names_from_args_by_group_type(l, 0, &a);
       }()),
       "lcc1-re0,lcc1-re1"},
      {"LCC via UI", LIST(nmchassis_ui_get_all_lcc_re_name(l, 1)), "lcc0-re0,lcc1-re0"},
      {"is chassis sfc0", [] { return is_chassis("sfc0", nullptr, 0); }, "1:"},
      {"is chassis sfc1", [] { return is_chassis("sfc1", nullptr, 0); }, "0:sfc0"},
      {"parse sfc0-re1", [] { return parse("sfc0-re1", 0); }, "multi=1 sfc=1 re1=1 re_slot=1"},
      {"parse sfc2-re0", [] { return parse("sfc2-re0", 0); }, "EFTYPE"},
  });
}

TEST_F(Names, GuestDomain) {
  load("gnf3");
  // In guest domain 3, re0 is master and re1 is backup. Its root domain has bsys-re0 and bsys-re1.
  run_cases({
      {"gnf3-re1", FORM(_qvt_hostname(b, n, 62, 1, 0)), "gnf3-re1"},
      {"gnf3 master", FORM(qvt_hostname_form_chassis_master(b, n, 62)), "gnf3-master"},
      {"psd form master",
       [] {
         // A slot of -1 asks for the master form, which returns 0 and "gnf3-master".
         char b[16];
         return std::to_string(mchassis_psd_hostname_form_re(b, sizeof b, 3, -1)) + b;
       },
       "0gnf3-master"},
      {"psd ore",
       [] {
         char b[16];
         // The other engine of slot 0 is re1, giving gnf3-re1. Slot 2 is refused with -1.
         return std::to_string(mchassis_psd_hostname_form_ore(b, sizeof b, 3, 0)) + b;
       },
       "0gnf3-re1"},
      {"psd ore slot 2", YES(mchassis_psd_hostname_form_ore(nullptr, 0, 3, 2) == -1), "1"},
      {"psd form short",
       [] {
         // Six bytes hold "gnf3-" and its terminator. The call returns -1, but the cut text is
         // still written.
         char b[6];
         return std::to_string(mchassis_psd_hostname_form_re(b, sizeof b, 3, 0)) + b;
       },
       "-1gnf3-"},
      {"local all", LIST(mchassis_get_local_chassis_re(l, 3)), "gnf3-re0,gnf3-re1"},
      {"local master", LIST(mchassis_get_local_chassis_re(l, 1)), "gnf3-re0"},
      {"local backup", LIST(mchassis_get_local_chassis_re(l, 2)), "gnf3-re1"},
      {"root domain REs", LIST(mchassis_get_rsd_re(l, 3)), "bsys-re0,bsys-re1"},
      {"root domain master", LIST(mchassis_get_rsd_re(l, 0)), "bsys-re0"},
      {"guest REs", LIST(mchassis_get_psd_re(l, 3)), "gnf3-re0,gnf3-re1"},
      {"all", LIST(mchassis_get_all_re(l, 3)), "gnf3-re0,gnf3-re1,bsys-re0,bsys-re1"},
      {"UI local", LIST(nmchassis_ui_get_local_chassis_re_name(l, 3)), "gnf3-re0,gnf3-re1"},
      {"UI root domain", LIST(nmchassis_ui_get_rsd_re(l, 1)), "bsys-re0"},
      {"args 8", LIST([&] {
         // Group 8 with third value 1 lists the master of this guest and then the master of the
         // root domain.
         mchassis_re_args_t a = {8, 0, 1};
         return mchassis_get_system_domain_re_names_from_args(l, &a);
       }()),
       "gnf3-re0,bsys-re0"},
      {"UI args 8", LIST([&] {
         mchassis_re_args_t a = {8, 0, 1};
         return nmchassis_ui_get_system_domain_re_names_from_args(l, &a);
       }()),
       "gnf3-re0,bsys-re0"},
      {"secondary", YES(nmchassis_ui_get_all_secondary_chassis_re_names(nullptr, 3) == -1), "1"},
  });
  // A guest domain whose own id is not configured lists no root-domain REs.
  set_int("hw.re.gnf_config_mask", 0);
  EXPECT_EQ(names([](mchassis_re_name_t *l) { return mchassis_get_rsd_re(l, 3); }), "");
}

TEST_F(Names, RootDomain) {
  load("bsys");
  // Seen from the root domain, guest 3 is configured and guest 5 is not.
  run_cases({
      {"local all", LIST(mchassis_get_local_chassis_re(l, 3)), "bsys-re0,bsys-re1"},
      {"local master", LIST(mchassis_get_local_chassis_re(l, 0)), "bsys-re0"},
      {"gnf3-master",
       [] {
         // The root domain can form a guest's name: id 3 with slot -1 gives gnf3-master.
         char b[16];
         return std::to_string(mchassis_psd_hostname_form_re(b, sizeof b, 3, -1)) + b;
       },
       "0gnf3-master"},
      {"rsd form",
       [] {
         char b[16];
         // The other engine of slot 1 is bsys-re0, and the UI form with -1 names the root-domain
         // master.
         return std::to_string(mchassis_rsd_hostname_form_ore(b, sizeof b, 1)) + b;
       },
       "0bsys-re0"},
      {"rsd master",
       [] {
         char b[16];
         return std::to_string(nmchassis_ui_rsd_hostname_form_re(b, sizeof b, -1)) + b;
       },
       "0bsys-master"},
      {"guest 3", LIST(mchassis_get_psd_name_request(l, 3, 3)), "gnf3-re0,gnf3-re1"},
      {"guest 3 default", LIST(mchassis_get_psd_name_request(l, 3, 0)), "gnf3-re0"},
      {"guest 5 not configured", LIST(mchassis_get_psd_name_request(l, 5, 3)), ""},
      {"guest 0", LIST(mchassis_get_psd_name_request(l, 0, 3)), ""},
      {"guests", LIST(mchassis_get_psd_re(l, 3)), "gnf3-re0,gnf3-re1"},
      {"root domain", LIST(mchassis_get_rsd_re(l, 3)), "bsys-re0,bsys-re1"},
      {"all", LIST(mchassis_get_all_re(l, 1)), "bsys-re0,gnf3-re0"},
      {"args 7", LIST([&] {
         // The args {7, 3, 2} list the backup of guest 3 alone.
         mchassis_re_args_t a = {7, 3, 2};
         return mchassis_get_system_domain_re_names_from_args(l, &a);
       }()),
       "gnf3-re1"},
      {"UI local", LIST(nmchassis_ui_get_local_chassis_re_name(l, 3)), "bsys-re0,bsys-re1"},
      {"UI guests", LIST(nmchassis_ui_get_psd_re(l, 1)), "gnf3-re0"},
      {"UI secondary", LIST(nmchassis_ui_get_all_secondary_chassis_re_names(l, 3)),
       "gnf3-re0,gnf3-re1"},
      {"UI guest 3", LIST(nmchassis_ui_get_psd_name_request(l, 3, 5)), "gnf3-re1"},
      {"primary one",
       [] {
         mchassis_re_name_t l[MCHASSIS_RE_LIST_MAX];
         // Selector 1 returns 0 with bsys-re0 first.
         int r = nmchassis_ui_get_primary_chassis_re_name(l, 1);
         return std::to_string(r) + ":" + l[0];
       },
       "0:bsys-re0"},
      {"primary two",
       [] {
         mchassis_re_name_t l[MCHASSIS_RE_LIST_MAX];
         // Selector 3 would name two engines, and the primary call refuses it with -1.
         return std::to_string(nmchassis_ui_get_primary_chassis_re_name(l, 3));
       },
       "-1"},
      {"by group 8", LIST([&] {
         mchassis_re_args_t a = {8, 0, 3};
         // Group 8 lists the root domain's engines followed by the guest's.
         return nmchassis_ui_get_re_names_from_args_by_group_type(l, 0, &a);
       }()),
       "bsys-re0,bsys-re1,gnf3-re0,gnf3-re1"},
  });
  // Guest bitmaps of one word instead of two: no guest REs.
  set_int("net.tnp.psd_re_presence_bitmap", 0x28);
  EXPECT_EQ(names([](mchassis_re_name_t *l) { return mchassis_get_psd_re(l, 3); }), "");
}

TEST_F(Names, Cluster) {
  load("cluster"); // node 1 of two
  // This is node 1 of two, and every form call answers "node1".
  run_cases({
      {"node1", FORM(qvt_hostname_form_re0(b, n)), "node1"},
      {"node1 every form", FORM(qvt_hostname_form_single_master(b, n)), "node1"},
      {"node name",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE];
         // The return value 5 is the length of the written "node1".
         int r = mchassis_cluster_node_name(s);
         return std::to_string(r) + s;
       },
       "5node1"},
      {"others", LIST(mchassis_cluster_re_names(l, 64, 1)), "node0"},
      {"all", LIST(mchassis_cluster_re_names(l, 64, 0)), "node0,node1"},
      {"max 1", LIST(mchassis_cluster_re_names(l, 1, 0)), "node0"},
      {"is node1", YES(mchassis_is_cluster("node1", nullptr, 0)), "1"},
      {"is node0", YES(mchassis_is_cluster("node0", nullptr, 0)), "0"},
      {"no condition", YES(mchassis_is_cluster("", nullptr, 0)), "1"},
      {"model", YES(mchassis_is_model("qtam440")), "1"},
      {"other model", YES(mchassis_is_model("qtr260")), "0"},
  });
  // Without the context the node count is 1: only node 0 can be listed.
  sysctl_store_remove("hw.re.mcluster_context");
  EXPECT_EQ(names([](mchassis_re_name_t *l) { return mchassis_cluster_re_names(l, 64, 0); }), "");
}

TEST_F(Names, QoraMultichassisVirtualChassis) {
  load("mcvc_qora"); // member 3 (chassis id 4), protocol master
  // On this member the other engine is named plain re1, and the peer is sc-backup.
  run_cases({
      {"member3-re0", FORM(_qvt_hostname(b, n, 4, 0, 0)), "member3-re0"},
      {"other RE", FORM(_qvt_hostname(b, n, 4, 0, 1)), "re1"},
      {"peer", FORM(qvt_hostname_get_peer_re(b, n)), "sc-backup"},
      {"caps member", FORM(nqvt_hostname_form_chassis_re(b, n, 0, 4, 0, 5)), "member3-re0"},
      {"caps other RE", FORM(nqvt_hostname_form_chassis_ore(b, n, 0, 4, 0, 5)), "re1"},
      {"UI local name",
       [] {
         // The UI local name call returns 0 and writes this member's engine name.
         char s[MCHASSIS_RE_NAME_SIZE];
         return std::to_string(nmchassis_ui_get_local_chassis_name(s)) + s;
       },
       "0member3-re0"},
      {"members", LIST(mchassis_get_all_vc_members(l, 1)), "member0,member1,member2,member3"},
      {"member REs", LIST(mchassis_get_all_vc_members(l, 3)),
       "member0-re0,member0-re1,member1-re0,member1-re1,member2-re0,member2-re1,member3-re0,"
       "member3-re1"},
      {"remote", LIST(mchassis_get_all_remote_vc_members(l, 1)), "member0,member1,member2"},
      {"UI remote", LIST(nmchassis_ui_get_all_remote_vc_members(l, 0)), "member0,member1,member2"},
      {"UI remote backups", LIST(nmchassis_ui_get_all_remote_vc_backup_member_res(l)),
       "member0-backup,member1-backup,member2-backup"},
      {"one member", LIST(mchassis_get_vc_member_names(l, 2, 4)), "member2-re0"},
      {"absent member", LIST(mchassis_get_vc_member_names(l, 5, 3)), ""},
      {"UI member name",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE];
         // The call returns the filled name for member 2.
         const char *r = nmchassis_ui_get_vc_member_name(s, 2);
         return r == nullptr ? std::string("NULL") : r;
       },
       "member2"},
      {"UI member RE",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE];
         const char *r = nmchassis_get_vc_member_name_re(s, 2, 0, 1);
         return r == nullptr ? std::string("NULL") : r;
       },
       "member2-re1"},
      {"UI args 2", LIST([&] {
         // The args {2, 1, 0} list member1 alone.
         mchassis_re_args_t a = {2, 1, 0};
         return nmchassis_ui_get_vc_member_names_from_args(l, 0, &a);
       }()),
       "member1"},
      {"UI args 4", LIST([&] {
         mchassis_re_args_t a = {4, 0, 3};
         return nmchassis_ui_get_re_names_from_args(l, &a);
       }()),
       "member3-re0,member3-re1"},
      {"by group", LIST([&] {
         // By group type 0, {2, 7, 3} lists all four members.
         mchassis_re_args_t a = {2, 7, 3};
         return nmchassis_ui_get_re_names_from_args_by_group_type(l, 0, &a);
       }()),
       "member0,member1,member2,member3"},
      {"parse member3-re1", [] { return parse("member3-re1", 0); },
       "multi=1 re1=1 re_slot=1 member=1 member_id=3"},
      {"parse member3", [] { return parse("MEMBER3", 0); }, "multi=1 member=1 member_id=3"},
      {"parse member7", [] { return parse("member7-re0", 0); }, "EFTYPE"},
      {"group member3-re0", YES(mchassis_match_chassis("member3-re0", 4, 0)), "1"},
      {"group member2-re0", YES(mchassis_match_chassis("member2-re0", 4, 0)), "0"},
      {"tnp member1", [] { return tnp_name("member1"); }, "member1"},
  });
}

TEST_F(Names, VirtualChassis) {
  load("vc3"); // members 0..2 named like FPCs; this is member 1
  // The engine presence bitmap is set to 0x1 before the cases run.
  set_int("net.tnp.re_presence_bitmap", 0x1);
  // Members carry FPC-style names. member07 is not a valid group name, yet mchassis_match_chassis
  // treats it as member 7, and member64 is not valid either.
  run_cases({
      {"member form", FORM(qvt_hostname_form_virtual_chassis_member(b, n, 2)), "fpc2"},
      {"members", LIST(mchassis_get_all_vc_members(l, 3)), "fpc0,fpc1,fpc2"},
      {"remote", LIST(mchassis_get_all_remote_vc_members(l, 3)), "fpc0,fpc2"},
      {"masters", LIST(mchassis_get_all_vc_lcc_members(l, 1)), "fpc0,fpc1,fpc2"},
      {"present 2", YES(mchassis_vc_member_is_present(2)), "1"},
      {"present 3", YES(mchassis_vc_member_is_present(3)), "0"},
      {"present -1", YES(mchassis_vc_member_is_present(-1)), "0"},
      {"UI present 1", YES(nmchassis_ui_vc_member_is_present(1)), "1"},
      {"vc member name",
       [] {
         char s[MCHASSIS_RE_NAME_SIZE];
         // Member 0 is named fpc0.
         return std::string(mchassis_get_vc_member_name(s, 0));
       },
       "fpc0"},
      {"member7", YES(mchassis_match_chassis("member7", 0, 7)), "1"},
      {"member8", YES(mchassis_match_chassis("member8", 0, 7)), "0"},
      {"member07", YES(vchassis_is_valid_member_group_name("member07")), "0"},
      {"member07 applies", YES(mchassis_match_chassis("member07", 0, 7)), "1"},
      {"member64", YES(vchassis_is_valid_member_group_name("member64")), "0"},
      {"re0 in a VC", YES(mchassis_match_chassis("re0", 0, 0)), "0"},
      {"is member", YES(mchassis_is_member("member1", 0, 1)), "1"},
      {"is member other", YES(mchassis_is_member("member2", 0, 1)), "0"},
      {"UI without record", LIST(nmchassis_ui_get_all_vc_members(l)), "EOPNOTSUPP"},
  });
  // The VM mode cannot be read: its syslog line, and "re" names keep vm_mode 1.
  EXPECT_TRUE(logged("hostname_utils_private/"));
  EXPECT_TRUE(logged("Error reading sysctl hw.re.vm_mode errno: 2"));
}

TEST_F(Names, LargeVirtualChassis) {
  load("vc32"); // 32 members, every RE bit set; this is member 5
  // The expected member list is member0 to member31, joined with commas.
  std::string all;
  for (int m = 0; m < 32; m++)
    all += (m ? ",member" : "member") + std::to_string(m);
  std::string res;
  // Members 0 to 15 have both engines and 16 to 31 have only re0, and the expected engine list
  // follows this.
  for (int m = 0; m < 32; m++) {
    res += (m ? ",member" : "member") + std::to_string(m) + "-re0";
    if (m < 16)
      res += ",member" + std::to_string(m) + "-re1";
  }
  std::string remote = all;
  // ",member5," is found and its first 8 characters, ",member5", are erased, which keeps the comma
  // before member6.
  remote.erase(remote.find(",member5,"), 8);
  // Every fourth member, 0 to 28, is a line-card member, and only those below 16 bring a re1.
  run_cases({
      {"members", LIST(mchassis_get_all_vc_members(l, 1)), all},
      {"member REs", LIST(mchassis_get_all_vc_members(l, 3)), res},
      {"remote", LIST(mchassis_get_all_remote_vc_members(l, 1)), remote},
      {"linecard members", LIST(mchassis_get_all_vc_linecard_members(l, 0)),
       "member0,member4,member8,member12,member16,member20,member24,member28"},
      {"linecard REs", LIST(mchassis_get_all_vc_linecard_members(l, 3)),
       "member0-re0,member0-re1,member4-re0,member4-re1,member8-re0,member8-re1,member12-re0,"
       "member12-re1,member16-re0,member20-re0,member24-re0,member28-re0"},
      {"present 31", YES(mchassis_vc_member_is_present(31)), "1"},
      {"present 32", YES(mchassis_vc_member_is_present(32)), "0"},
  });
}

TEST_F(Names, NodeVirtualisation) {
  load("nodevirt");
  // The attribute file marks node virtualisation and the interface file gives server=1. So this
  // node is server1, its peer is server0, and "servers", which is no server name, matches like any
  // other group.
  root_.write_file(NMCHASSIS_PLATFORM_ATTR_FILE, "platform_type=NODE_VIRTUALIZATION\n");
  root_.write_file(NMCHASSIS_PLATFORM_IF_FILE, "server=1\n");
  run_cases({
      {"server1", YES(mchassis_match_chassis("server1", 0, 0)), "1"},
      {"server0", YES(mchassis_match_chassis("server0", 0, 0)), "0"},
      {"other", YES(mchassis_match_chassis("servers", 0, 0)), "1"},
      {"local", [] { return std::string(nmchassis_ui_get_local_node_virt_name()); }, "server1"},
      {"peer", [] { return std::string(nmchassis_ui_get_peer_node_virt_name()); }, "server0"},
  });
}

TEST_F(Names, RedirectVariableOnModel169) {
  load("model169", true);
  // Not in the database: logged at priority 7, default 1, and this RE's own
  // slot reads as "localre" (the VM mode cannot be read and stands as 1).
  EXPECT_EQ(
      form([](char *b, size_t *n) { return qvt_hostname_form_virtual_chassis_re(b, n, 0, 0); }),
      "localre");
  EXPECT_TRUE(logged("PVIDB: Attribute 'platform.re_cmd_redirect_to_fpc' not present in Db"));
  // With the redirect still at its default of 1, slot 2 is named fpc2.
  EXPECT_EQ(
      form([](char *b, size_t *n) { return qvt_hostname_form_virtual_chassis_re(b, n, 0, 2); }),
      "fpc2");
  // Once the attribute is stored as 0, slot 2 is named re2 instead.
  uint8_t off = 0;
  ASSERT_EQ(pvidb_set_value("platform.re_cmd_redirect_to_fpc", SYSCTL_KIND_OPAQUE, &off, 1), 0);
  EXPECT_EQ(
      form([](char *b, size_t *n) { return qvt_hostname_form_virtual_chassis_re(b, n, 0, 2); }),
      "re2");
}

} // namespace
