// Conditional groups on platforms loaded into the sysctl store and read
// through the platform-identity library this program exports: "when"
// clauses read from configurations written through the object store and
// matched on routing engines, chassis, models and cluster nodes, against the
// peer cache built from the configuration, inside time windows set relative
// to the real clock; cached answers, the in-effect event, the timer file and
// the change marking of a flipped group.
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "ddl_groups.h"
#include "logging.h"
#include "platform_info.h"
#include "product_info.h"
#include "schema_client.h"
#include "sysctl_store.h"

using namespace tavix::testing;

namespace {

// Schema written into the root at SetUp. Groups are keyed by name and hold system plus a when
// clause with time window, chassis, model, routing-engine, member, node and peers. At the top sit
// system, interfaces with units and inet addresses, and apply-groups.
const char *const kCondSchema = R"(package qkernel 0xb85c0935
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/groups/system type=object model=2 flags=config
node veltrin-config/groups/system/host-name type=string flags=config value-size=256 model=1
node veltrin-config/groups/when type=object model=2 flags=config
node veltrin-config/groups/when/time type=object model=2 flags=config
node veltrin-config/groups/when/time/start-time type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/time/to type=object model=2 flags=config
node veltrin-config/groups/when/time/to/end-time type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/chassis type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/model type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/routing-engine type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/member type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/node type=string flags=config value-size=256 model=1
node veltrin-config/groups/when/peers type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/when/peers/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/host-name type=string flags=config value-size=256 model=1
node veltrin-config/interfaces type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/unit type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/unit/name type=string flags=config,identmatch,identifier,nokeyword value-size=16 model=1
node veltrin-config/interfaces/unit/family type=object model=2 flags=config
node veltrin-config/interfaces/unit/family/inet type=object model=2 flags=config
node veltrin-config/interfaces/unit/family/inet/address type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/unit/family/inet/address/source type=ipv4prefix flags=config,identmatch,identifier,nokeyword value-size=8 model=1
node veltrin-config/apply-groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/apply-groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1
)";

// Object flag bits read on groups: in effect, a cached answer referred, and the cached answer
// itself, as TimeWindowsAndCachedAnswers checks.
constexpr uint64_t kInEffect = 0x400000;
constexpr uint64_t kReferred = 0x800000;
constexpr uint64_t kAnswer = 0x80000000;

// Reads the raw do_flags word so tests can mask it with the bits above.
uint64_t flags(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_flags;
}

// A clause's fields, each set when not empty.
struct Clause {
  const char *start = nullptr, *end = nullptr, *chassis = nullptr, *model = nullptr, *re = nullptr,
             *member = nullptr, *node = nullptr;
  std::vector<const char *> peers;
};

// Global so the plain callback capture can append to it; InEffectEventsAndTimerFile clears it
// before installing the callback.
std::vector<std::string> g_events;
// Keeps only UI_COND_GROUPS records. Each is stored as the priority masked to its low three bits,
// the fields space-joined, then the message; for instance priority 6 yields "6 message group-name
// reason ...".
void capture(void *, const logging_record_t *rec) {
  if (!rec->lr_tag || strcmp(rec->lr_tag, "UI_COND_GROUPS") != 0)
    return;
  std::string fields;
  for (const char *const *f = rec->lr_fields; f && *f; f++)
    fields += std::string(" ") + *f;
  g_events.push_back(std::to_string(rec->lr_priority & 7) + fields + " " + rec->lr_message);
}

class Cond : public ConfigTest {
protected:
  // The schema is written before the Committer is made over root_. Platform info, the cond_groups
  // clock and the inheritance display are reset so each test starts without another's cached
  // state; TearDown also puts the routing engine number back to 0.
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_, kCondSchema);
    ddl_groups_read_only(0);
    platform_info_reset_for_test();
    c_ = new Committer(root_);
    cond_groups_reset_time();
    cond_groups_set_disp_inheritance(0);
  }
  void TearDown() override {
    delete c_;
    platform_info_reset_for_test();
    ddl_set_routing_engine_number(0);
    cond_groups_reset_time();
    ConfigTest::TearDown();
  }
  // Loads GROUPS_PI_FIXTURES/<name>.sysctl into the sysctl store; a negative result fails the test
  // with the loader's message from err.
  void load(const char *name) {
    char err[256] = "";
    std::string path = std::string(GROUPS_PI_FIXTURES) + "/" + name + ".sysctl";
    ASSERT_GE(sysctl_fixture_load(path.c_str(), err, sizeof err), 0) << err;
  }
  void *db() { return c_->db(); }
  // Creates group name with a when node and sets every non-null Clause field with DTF_GROUPS. A
  // start or an end creates the time node, with end under its to child, and each peer becomes a
  // peers element keyed by its text.
  void *group(const char *name, const Clause &k) {
    void *g = c_->make(c_->root(), "groups", {name});
    void *w = c_->make(g, "groups/when", {}, 0x3);
    auto set = [&](void *o, const char *path, const char *v) {
      if (v)
        c_->set(o, path, v, DTF_GROUPS);
    };
    if (k.start || k.end) {
      void *t = c_->make(w, "groups/when/time", {}, 0x3);
      set(t, "groups/when/time/start-time", k.start);
      if (k.end)
        set(c_->make(t, "groups/when/time/to", {}, 0x3), "groups/when/time/to/end-time", k.end);
    }
    set(w, "groups/when/chassis", k.chassis);
    set(w, "groups/when/model", k.model);
    set(w, "groups/when/routing-engine", k.re);
    set(w, "groups/when/member", k.member);
    set(w, "groups/when/node", k.node);
    for (const char *p : k.peers)
      c_->make(w, "groups/when/peers", {p}, 0x3);
    return g;
  }
  // The clause of group g matched here and now (no caching without g).
  int match(void *g, bool cache = false) {
    cond_when_values_t w;
    if (!cond_groups_get_when_values(db(), g, &w))
      return -1;
    return cond_groups_match_when_values(db(), &w, nullptr, cache ? g : nullptr, nullptr);
  }
  // Path of the timer file; mtime reads its modification time as the scheduled moment, or -1 when
  // stat fails.
  std::string timer() { return root_.path("/var/run/cond_grp_commit"); }
  long mtime() {
    struct stat st;
    return stat(timer().c_str(), &st) == 0 ? long(st.st_mtime) : -1;
  }
  static std::string hhmm(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
  }
  // Formats a local time as YYYY-MM-DD.HH:MM, the form in which the start and end times are
  // written.
  static std::string dated(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d.%H:%M", &tm);
    return buf;
  }
  Committer *c_ = nullptr;
};

// With two routing engines and the number set to -1 this host counts as re1, and 0 makes it re0.
// The cluster fixture matches node1, not node0, and the scc fixture matches chassis scc, not lcc0.
// A when node with no condition gives -1.
TEST_F(Cond, RoutingEngineChassisModelNode) {
  load("standalone_two_re");
  ddl_set_routing_engine_number(-1); // slot 1
  Clause re0, re1, model, bad_model, node;
  re0.re = "re0";
  re1.re = "re1";
  const char *m = get_product_model_name();
  ASSERT_NE(m, nullptr);
  model.model = m;
  bad_model.model = "no-such-model";
  node.node = "node0";
  void *g0 = group("g0", re0), *g1 = group("g1", re1), *gm = group("gm", model),
       *gb = group("gb", bad_model), *gn = group("gn", node);
  EXPECT_EQ(match(g0), 0);
  EXPECT_EQ(match(g1), 1);
  EXPECT_EQ(match(gm), 1);
  EXPECT_EQ(match(gb), 0);
  EXPECT_EQ(match(gn), 0); // no cluster here
  ddl_set_routing_engine_number(0);
  EXPECT_EQ(match(g0), 1);
  EXPECT_EQ(match(g1), 0);

  platform_info_reset_for_test();
  load("cluster");
  Clause node1;
  node1.node = "node1";
  EXPECT_EQ(match(group("gn1", node1)), 1);
  EXPECT_EQ(match(gn), 0);

  platform_info_reset_for_test();
  load("scc");
  Clause scc, lcc;
  scc.chassis = "scc";
  lcc.chassis = "lcc0";
  EXPECT_EQ(match(group("gs", scc)), 1);
  EXPECT_EQ(match(group("gl", lcc)), 0);
  // A group without conditions: no clause.
  void *bare = c_->make(c_->root(), "groups", {"bare"});
  c_->make(bare, "groups/when", {}, 0x3);
  EXPECT_EQ(match(bare), -1);
}

// The peer cache takes the host name and interface addresses, matched as whole strings. The suffix
// re0 and the prefix 192.168.1. miss, and empty, null and 1100-byte names all give 0.
TEST_F(Cond, PeersAreWholeNames) {
  void *sys = c_->make(c_->root(), "system");
  c_->set(sys, "system/host-name", "gnf1-re0");
  void *addr_ctn = nullptr;
  void *unit = c_->make(c_->make(c_->root(), "interfaces", {"fxp0"}), "interfaces/unit", {"0"});
  void *inet = c_->make(c_->make(unit, "interfaces/unit/family"), "interfaces/unit/family/inet");
  c_->make(inet, "interfaces/unit/family/inet/address", {"110.0.0.1/24"});
  (void)addr_ctn;
  void *em = c_->make(c_->make(c_->root(), "interfaces", {"em0"}), "interfaces/unit", {"0"});
  void *einet = c_->make(c_->make(em, "interfaces/unit/family"), "interfaces/unit/family/inet");
  c_->make(einet, "interfaces/unit/family/inet/address", {"192.168.1.5/24"});
  // The cache must be built after the host name and addresses are written, since is_local_peer
  // reads only the cache.
  ASSERT_EQ(cond_groups_set_peers_cache(db()), 0);

  struct Case {
    const char *name;
    int want;
  } cases[] = {{"gnf1-re0", 1},    {"re0", 0},        {"110.0.0.1", 1}, {"10.0.0.1", 0},
               {"192.168.1.5", 1}, {"192.168.1.", 0}, {"", 0},          {nullptr, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name ? k.name : "(null)");
    EXPECT_EQ(cond_groups_is_local_peer(k.name), k.want);
  }
  std::string huge(1100, 'x');
  EXPECT_EQ(cond_groups_is_local_peer(huge.c_str()), 0);

  Clause here, elsewhere;
  here.peers = {"other", "gnf1-re0"};
  elsewhere.peers = {"re0", "10.0.0.1"};
  EXPECT_EQ(match(group("here", here)), 1);
  EXPECT_EQ(match(group("elsewhere", elsewhere)), 0);

  // Thousands of peers: the text grows, and every path frees it (ASan).
  Clause many;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++)
    names.push_back("peer-" + std::to_string(i));
  for (auto &n : names)
    many.peers.push_back(n.c_str());
  void *gm = group("many", many);
  cond_when_values_t w;
  ASSERT_EQ(cond_groups_get_when_values(db(), gm, &w), 1);
  // The bound is 3000 × 7 = 21000. Only peer-0 to peer-9 are shorter than seven characters, and
  // the names alone total 25890 bytes, so it holds.
  EXPECT_GT(strlen(static_cast<char *>(dg_ptr(w.cw_peers))), 3000u * 7);
  EXPECT_EQ(cond_groups_match_when_values(db(), &w, nullptr, nullptr, nullptr), 0);
  // Matching consumes the fetched values, so cw_peers reads 0 afterwards; each match below fetches
  // them again first.
  EXPECT_EQ(w.cw_peers, 0u);

  // Display context: with an empty peer the list is still freed.
  cond_display_t d = {};
  ASSERT_EQ(cond_groups_get_when_values(db(), gm, &w), 1);
  EXPECT_EQ(cond_groups_match_when_values(db(), &w, reinterpret_cast<char *>(&d), nullptr, nullptr),
            0);
  EXPECT_EQ(w.cw_peers, 0u);
  // A display peer naming a listed peer matches; peer-3000 is one past the last name, peer-2999,
  // and does not.
  strcpy(d.cd_peer, "peer-2999");
  ASSERT_EQ(cond_groups_get_when_values(db(), gm, &w), 1);
  EXPECT_EQ(cond_groups_match_when_values(db(), &w, reinterpret_cast<char *>(&d), nullptr, nullptr),
            1);
  strcpy(d.cd_peer, "peer-3000");
  ASSERT_EQ(cond_groups_get_when_values(db(), gm, &w), 1);
  EXPECT_EQ(cond_groups_match_when_values(db(), &w, reinterpret_cast<char *>(&d), nullptr, nullptr),
            0);
}

// Start times an hour ahead and an hour back, and a window from an hour ago to two hours ahead,
// all relative to time(); only the started ones match.
TEST_F(Cond, TimeWindowsAndCachedAnswers) {
  time_t now = time(nullptr);
  Clause later, earlier, bad, window;
  std::string in_hour = dated(now + 3600), hour_ago = dated(now - 3600);
  later.start = in_hour.c_str();
  earlier.start = hour_ago.c_str();
  bad.start = "tomorrow-ish";
  window.start = hour_ago.c_str();
  std::string end = dated(now + 7200);
  window.end = end.c_str();
  void *gl = group("later", later), *ge = group("earlier", earlier), *gb = group("bad", bad),
       *gw = group("window", window);
  // Takes the current time for the matches that follow; SetUp and TearDown reset it.
  cond_groups_set_time();
  EXPECT_EQ(match(gl, true), 0);
  EXPECT_EQ(match(ge, true), 1);
  EXPECT_EQ(match(gb, true), 0); // an unreadable start never opens the window
  EXPECT_EQ(match(gw, true), 1);
  // A cached match sets kReferred, and sets kAnswer only for a result of 1: later carries referred
  // alone, earlier carries both.
  EXPECT_EQ(flags(gl) & (kReferred | kAnswer), kReferred);
  EXPECT_EQ(flags(ge) & (kReferred | kAnswer), kReferred | kAnswer);
  // A cached answer holds until the referred bit is cleared.
  ddl_object_flags_clear(ge, kAnswer);
  EXPECT_EQ(match(ge, true), 0);
  // Resetting returns 0 here and clears kReferred, so the next match recomputes and gives 1 again.
  EXPECT_EQ(cond_groups_reset_referred_bit(db()), 0);
  EXPECT_EQ(flags(ge) & kReferred, 0u);
  EXPECT_EQ(match(ge, true), 1);

  // Values of 80 bytes or more are cut to the field, terminated.
  Clause longv;
  std::string v(200, 'c');
  longv.chassis = v.c_str();
  cond_when_values_t w;
  ASSERT_EQ(cond_groups_get_when_values(db(), group("long", longv), &w), 1);
  // A 200-byte chassis keeps 79 characters plus the terminator. The unset start time reads "-1",
  // and the cut chassis does not match.
  EXPECT_EQ(strlen(w.cw_chassis), 79u);
  EXPECT_STREQ(w.cw_start_time, "-1");
  EXPECT_EQ(cond_groups_match_when_values(db(), &w, nullptr, nullptr, nullptr), 0);

  // Dates of the reader: a time of day alone is today; the twelve-hour form.
  struct tm tm;
  localtime_r(&now, &tm);
  // tm_isdst -1 lets mktime decide daylight time for today's 23:59, the value both clock forms
  // must give.
  tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 0, tm.tm_isdst = -1;
  EXPECT_EQ(tavix_getdate("11:59pm", nullptr), mktime(&tm));
  EXPECT_EQ(tavix_getdate("23:59", nullptr), mktime(&tm));
  // 13:00pm is outside the twelve-hour form and is rejected with -1.
  EXPECT_EQ(tavix_getdate("13:00pm", nullptr), -1);
  EXPECT_EQ(tavix_getdate("soon", nullptr), -1);
}

// set_in_effect_bit marks a plain group, and marks a conditional one only while its clause
// matches. A log event appears only when g1 becomes effective, after the referred bits are cleared
// so the new routing engine is seen.
TEST_F(Cond, InEffectEventsAndTimerFile) {
  std::vector<std::string> &ev = g_events;
  ev.clear();
  logging_set_capture(capture, nullptr);
  load("standalone_two_re");
  ddl_set_routing_engine_number(0);
  Clause re1;
  re1.re = "re1";
  void *g1 = group("g1", re1);
  void *plain = c_->make(c_->root(), "groups", {"plain"});
  cond_groups_set_in_effect_bit(db());
  EXPECT_TRUE(flags(plain) & kInEffect);
  EXPECT_FALSE(flags(g1) & kInEffect);
  EXPECT_TRUE(ev.empty());
  ddl_set_routing_engine_number(1);
  cond_groups_reset_referred_bit(db());
  cond_groups_set_in_effect_bit(db());
  EXPECT_TRUE(flags(g1) & kInEffect);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], "6 message group-name reason UI_COND_GROUPS:  conditional group 'g1' is "
                   "getting effective");
  logging_set_capture(nullptr, nullptr);

  // Timer file: created at 0; a daily time already past is scheduled
  // tomorrow; a missing directory is reported and kept in memory.
  cond_groups_create_timer_file();
  EXPECT_EQ(mtime(), 0);
  time_t now = time(nullptr);
  cond_groups_set_time();
  // A time a minute past moves a day ahead: now − 60 + 86400.
  cond_groups_schedule_event(int64_t(now - 60));
  EXPECT_EQ(mtime(), long(now - 60 + 86400));
  cond_groups_schedule_event(int64_t(now + 30));
  EXPECT_EQ(mtime(), long(now + 30));
  // A later time leaves the earlier now + 30 mark in place.
  cond_groups_schedule_event(int64_t(now + 600)); // later: kept
  EXPECT_EQ(mtime(), long(now + 30));
  // reset(0) returns 0 and rewrites the mark to no earlier than now; once the file is unlinked,
  // reset(1) returns nonzero.
  EXPECT_EQ(cond_groups_reset(0), 0);
  EXPECT_GE(mtime(), long(now));
  unlink(timer().c_str());
  EXPECT_NE(cond_groups_reset(1), 0);
  // A timer file in a missing directory: reported, scheduling in memory.
  std::string run = root_.path("/var/run");
  std::string moved = run + ".away";
  // Moving var/run away makes create fail. Its message is captured, and the scheduling that
  // follows leaves no file, so mtime reads -1.
  ASSERT_EQ(rename(run.c_str(), moved.c_str()), 0);
  tavs_capture_begin();
  cond_groups_create_timer_file();
  std::string out = tavs_capture_text();
  cond_groups_schedule_event(int64_t(now + 10));
  ASSERT_EQ(rename(moved.c_str(), run.c_str()), 0);
  EXPECT_NE(out.find("can not open '" + timer() + "'"), std::string::npos) << out;
  EXPECT_EQ(mtime(), -1);
  tavs_capture_end();
}

// set_change_bits returns 1 only after reset_referred_bit drops the cached answer. It then marks
// the apply point ap with 0x8 and kInEffect without setting DBF_GROUPS_EXPORT, and on the way back
// it clears kInEffect.
TEST_F(Cond, AFlippedGroupMarksItsApplyPoint) {
  load("standalone_two_re");
  ddl_set_routing_engine_number(0);
  Clause re1;
  re1.re = "re1";
  void *g = group("g1", re1);
  void *gs = c_->make(g, "groups/system", {}, 0x3);
  c_->set(gs, "groups/system/host-name", "from-g1", DTF_GROUPS);
  void *ap = c_->make(c_->root(), "apply-groups", {"g1"});
  void *sys = c_->make(c_->root(), "system");
  c_->set(sys, "system/host-name", "own");
  cond_groups_set_in_effect_bit(db());
  EXPECT_EQ(cond_groups_set_change_bits(db(), c_->root(), 0), 0); // nothing flipped
  // The routing engine changes: the answer flips once the cache is cleared.
  ddl_set_routing_engine_number(1);
  EXPECT_EQ(cond_groups_set_change_bits(db(), c_->root(), 0), 0); // still cached
  cond_groups_reset_referred_bit(db());
  ddl_object_flags_clear(ap, 0x4 | 0x20);
  EXPECT_EQ(cond_groups_set_change_bits(db(), c_->root(), 0), 1);
  EXPECT_EQ(db_flags_isset(db(), DBF_GROUPS_EXPORT), 0);
  EXPECT_TRUE(flags(ap) & 0x8); // has apply-groups
  EXPECT_TRUE(flags(ap) & kInEffect);
  cond_groups_set_in_effect_bit(db()); // the writer records the new state
  EXPECT_TRUE(flags(g) & kInEffect);
  // Back: revoked at the apply point.
  ddl_set_routing_engine_number(0);
  cond_groups_reset_referred_bit(db());
  EXPECT_EQ(cond_groups_set_change_bits(db(), c_->root(), 0), 1);
  EXPECT_FALSE(flags(ap) & kInEffect);
  EXPECT_EQ(cond_groups_set_change_bits(db(), c_->root(), 1), 1);
  // Only the when node counts as conditional; the group itself and null give 0.
  EXPECT_EQ(cond_groups_is_conditional_node(c_->make(g, "groups/when", {}, 0x3)), 1);
  EXPECT_EQ(cond_groups_is_conditional_node(g), 0);
  EXPECT_EQ(cond_groups_is_conditional_node(nullptr), 0);
}

} // namespace
