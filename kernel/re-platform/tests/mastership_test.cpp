// The mastership handshake against a fake register block: set-up per
// product type, becoming master with a block that grants and one that
// never does (one second of ticks), the alive interval, refresh, the
// other-engine poll and its keepalive, and the operations without any
// register accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <kern/kthread.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <qkern/qmaster.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

#include "halvor.h"

namespace {

// Register offsets used as keys into Block::regs. The tests set the configuration register by
// hand: bit 0 requests mastership and bit 4 marks it granted.
constexpr uint32_t kConfig = 60, kAlive = 64, kAliveCnt = 68;

// The shared register block. Writing bit 0 of the configuration register
// sets bit 4 (granted) when the block grants.
struct Block {
  // Offsets that were never written read as 0, because map::operator[] inserts a zero entry.
  std::map<uint32_t, uint32_t> regs;
  // Each write in call order, with the value as the caller passed it, before fake_write adds or
  // clears the granted bit.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  bool grants = true;
  // Returned by fake_present. SetUpByProductType sets it to 0 to reach the "OTHER RE IS NOT
  // PRESENT" path.
  int present = 1;
  // Counts reads and writes together. The tests expect kern_delay_total to grow by 10 for each
  // access.
  int accesses = 0;
  std::vector<int> signals;
};
// A global because the fake accessors are plain functions with no context argument. SetUp points
// it at the fixture's block and TearDown clears it.
Block *block;

uint32_t fake_read(uint32_t off) {
  block->accesses++;
  return block->regs[off];
}
void fake_write(uint32_t off, uint32_t v) {
  block->accesses++;
  block->writes.emplace_back(off, v);
  // Writing 0x1 while the block grants stores 0x11, which is the configuration value
  // BecomeMasterWhenGrantedCancelsThePoll expects.
  if (off == kConfig && block->grants && (v & 1)) {
    v |= 0x10;
  }
  // Clearing bit 0 also drops the granted bit, even when the block grants, so no stale grant is
  // left behind.
  if (off == kConfig && !(v & 1)) {
    v &= ~0x10u;
  }
  block->regs[off] = v;
}
int fake_present(void) {
  return block->present;
}
void fake_signal(int sig) {
  block->signals.push_back(sig);
}

// Only zpi_modular is set; every other product-info field stays zero.
void set_modular(int on) {
  qel_zev_prod_info info{};
  info.zpi_modular = (uint8_t)on;
  qel_zev_set_prod_info(&info);
}

class HalvorMastership : public ::testing::Test {
protected:
  // Installs the fake accessors and sets this engine to slot 1. It also empties the log and
  // call-record captures, so each test searches only its own output.
  void SetUp() override {
    block = &b_;
    bus_read = fake_read;
    bus_write = fake_write;
    other_re_present = fake_present;
    signal_procs = fake_signal;
    qvt_mastership_debug = 1;
    qvt_re_slotid = 1;
    tnp_master_re = 0;
    refresh_timeout = 7;
    master_debug_alive = 0;
    kern_capture_clear();
    qkern_record_clear();
  }
  // Restores the globals the tests change so the next test starts with no accessors, no debug
  // flag, no product type and non-modular product info.
  void TearDown() override {
    mastership_keepalive = 3;
    qel_mastership_ore_poll_timeout(); // cancels any queued poll
    mastership_keepalive = 2;
    bus_read = nullptr;
    bus_write = nullptr;
    other_re_present = nullptr;
    signal_procs = nullptr;
    qvt_mastership_debug = 0;
    set_modular(0);
    qvt_product_type = 0;
    block = nullptr;
  }
  static std::string log() { return kern_log_text(); }
  static std::string record() { return qkern_record_text(); }
  Block b_;
};

// Runs fn in a kernel thread and advances ticks one at a time until it
// ends; returns the ticks it slept, and fn's answer through *result.
template <class Fn> int ticks_until_done(Fn fn, int *result) {
  // Kept static because kproc_create needs a captureless lambda that converts to a function
  // pointer. Each instantiation therefore shares one set, and calls must not overlap.
  static Fn *f;
  static int *out;
  static std::atomic<bool> done;
  f = &fn;
  out = result;
  done = false;
  struct proc *p = nullptr;
  EXPECT_EQ(kproc_create(
                [](void *) {
                  *out = (*f)();
                  done = true;
                  kproc_exit(0);
                },
                nullptr, &p, 0, 0, "mastership"),
            0);
  // Lets the thread run until it first sleeps. A function that never sleeps is done here and costs
  // 0 ticks.
  kern_kthreads_settle();
  int n = 0;
  // The 5000-tick cap stops a wait that never ends. The one-second timeouts need 1000 ticks.
  while (!done && n < 5000) {
    kern_ticks_advance(1);
    kern_kthreads_settle();
    n++;
  }
  return n;
}

TEST_F(HalvorMastership, SetUpByProductType) {
  // Product 172 takes the register path. Init clears bit 0 of 0x41, leaving 0x40, and present = 0
  // clears ore_present.
  b_.regs[kConfig] = 0x41;
  b_.present = 0;
  ore_present = 1;
  qel_platform_mastership_init(172);
  EXPECT_EQ(b_.regs[kConfig], 0x40u);
  EXPECT_EQ(ore_present, 0);
  EXPECT_NE(log().find("cb_mastership_init: product type = 172"), std::string::npos);
  EXPECT_NE(log().find("OTHER RE IS NOT PRESENT"), std::string::npos);

  // Each row gives the product, the modular flag, the pelvo backup sysctl and the prior master,
  // then the expected call record, master and need_cfg_tnp_server. For example, product 50 with a
  // prior master of -1 ends at 2, while a prior master of 1 stays 1 and sets need_cfg_tnp_server.
  const struct {
    int product, modular, pelvo, master_before;
    const char *want_record;
    int want_master, want_cfg;
  } cases[] = {
      {84, 0, 0, 0, "tnp_set_master_re(2)", 2, 0},
      {204, 0, 1, 0, "tnp_set_master_re(0)", 0, 0},
      {169, 0, 0, 0, "tnp_set_master_re(2)", 2, 0},
      {50, 0, 0, -1, "", 2, 0},
      {50, 0, 0, 1, "", 1, 1},
  };
  for (const auto &c : cases) {
    // The row index comes from pointer difference, so a failure names its case.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    qkern_record_clear();
    set_modular(c.modular);
    qvt_sysctl_pelvo_backup = c.pelvo;
    tnp_master_re = c.master_before;
    need_cfg_tnp_server = 0;
    qel_platform_mastership_init(c.product);
    EXPECT_NE(record().find(c.want_record), std::string::npos) << c.product << " " << record();
    EXPECT_EQ(tnp_master_re, c.want_master) << c.product;
    EXPECT_EQ(need_cfg_tnp_server, c.want_cfg) << c.product;
  }
  qvt_sysctl_pelvo_backup = 0;
  // 169 when modular takes the register path.
  set_modular(1);
  // With modular set, product 169 clears bit 0 like 172. Because present is 1, ore_present becomes
  // 1.
  b_.regs[kConfig] = 0x1;
  b_.present = 1;
  qel_platform_mastership_init(169);
  EXPECT_EQ(b_.regs[kConfig], 0u);
  EXPECT_EQ(ore_present, 1);
}

TEST_F(HalvorMastership, BecomeMasterWhenGrantedCancelsThePoll) {
  set_modular(1);
  qvt_product_type = 172;
  // Queues the poll first so the test can check that becoming master cancels it.
  qel_mastership_ore_poll_timeout();
  ASSERT_TRUE(qel_mastership_ore_poll_queued());
  uint64_t delay0 = kern_delay_total();
  EXPECT_EQ(qel_platform_become_master(172), 0);
  EXPECT_EQ(b_.regs[kAliveCnt], 0x107u);
  EXPECT_EQ(b_.regs[kAlive], 1u);
  // 0x11 is the requested bit plus the granted bit that fake_write added.
  EXPECT_EQ(b_.regs[kConfig], 0x11u);
  EXPECT_NE(log().find("<5>mastership: routing engine 1 became master\n"), std::string::npos);
  EXPECT_FALSE(qel_mastership_ore_poll_queued());
  EXPECT_EQ(kern_delay_total() - delay0, 10u * (uint64_t)b_.accesses);
  // Products without the register block do nothing.
  b_.accesses = 0;
  // The block is left untouched, so the access count stays 0.
  EXPECT_EQ(qel_platform_become_master(84), 0);
  EXPECT_EQ(b_.accesses, 0);
}

TEST_F(HalvorMastership, BecomeMasterTimesOutAfterOneSecond) {
  // Bit 4 is never set, so the request waits until it times out.
  b_.grants = false;
  tnp_master_re = 2;
  tnp_addr_chassis_server = 0x05000001; // node 1
  uint64_t delay0 = kern_delay_total();
  int result = 0;
  // Each tick is one poll of the wait, so the 1000 ticks are the one second. On timeout the
  // request bit, tnp_master_re and the chassis server address are all cleared.
  int ticks = ticks_until_done([] { return qel_platform_become_master(173); }, &result);
  EXPECT_EQ(ticks, 1000);
  EXPECT_EQ(result, EBUSY);
  EXPECT_EQ(b_.regs[kConfig] & 1, 0u);
  EXPECT_EQ(tnp_master_re, 0);
  EXPECT_EQ(tnp_addr_chassis_server, 0u);
  EXPECT_NE(log().find("<4>mastership: timed out becoming master mstr_conf=1\n"),
            std::string::npos);
  EXPECT_EQ(kern_delay_total() - delay0, 10u * (uint64_t)b_.accesses);
}

TEST_F(HalvorMastership, AliveIntervalAndRefresh) {
  // The last alive-count write is 0x100 plus the interval: 22 gives 0x116 and 21 gives 0x115,
  // while 300 is written as 0x1FF. Interval 21 expects a one-second sleep, four writes and
  // master_debug_alive cleared. Intervals 22 and 300 expect one write, no sleep and
  // master_debug_alive set.
  const struct {
    int interval;
    bool refresh_first;
    uint32_t last;
    int debug_alive;
  } cases[] = {{300, false, 0x1FF, 1}, {22, false, 0x116, 1}, {21, true, 0x115, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    b_.writes.clear();
    int result = -1;
    int ticks = ticks_until_done(
        [&c] { return qel_platform_master_alive_interval(174, c.interval); }, &result);
    EXPECT_EQ(result, 0);
    // 0 ticks means the call returned without sleeping.
    EXPECT_EQ(ticks, c.refresh_first ? 1000 : 0) << c.interval;
    ASSERT_FALSE(b_.writes.empty());
    EXPECT_EQ(b_.writes.back(), std::make_pair(kAliveCnt, c.last)) << c.interval;
    EXPECT_EQ(b_.writes.size(), c.refresh_first ? 4u : 1u) << c.interval;
    EXPECT_EQ(master_debug_alive, c.debug_alive) << c.interval;
  }
  // Refresh while granted re-marks alive; lost mastership relinquishes
  // unless a long alive interval is set.
  b_.regs[kConfig] = 0x11;
  b_.regs[kAlive] = 0;
  qel_platform_mastership_refresh_work(172, nullptr, 100, 90);
  EXPECT_EQ(b_.regs[kAlive], 1u);
  // Requested but not granted counts as lost mastership. The logged time since the last refresh is
  // 100 - 90 = 10.
  b_.regs[kConfig] = 0x01;
  for (int debug_alive : {0, 1}) {
    qkern_record_clear();
    kern_capture_clear();
    master_debug_alive = debug_alive;
    qel_platform_mastership_refresh_work(172, nullptr, 100, 90);
    EXPECT_NE(log().find("<5>mastership: Lost mastership, time since last refresh: 10\n"),
              std::string::npos);
    // The relinquish call appears in the record only when master_debug_alive is 0.
    EXPECT_EQ(record().find("mastership_relinquish(1, 0)") != std::string::npos, !debug_alive);
  }
  qel_platform_relinquish_master(172);
  EXPECT_EQ(b_.regs[kConfig] & 1, 0u);
  EXPECT_NE(log().find("Relinquishing mastership!!"), std::string::npos);
}

TEST_F(HalvorMastership, KeepaliveDrivesTheOtherEnginePoll) {
  set_modular(1);
  qvt_product_type = 172;
  tnp_master_re = 0; // backup
  // Writes the new value through the sysctl name, which runs mastership_keepalive_change.
  auto set_keepalive = [](int v) {
    return kernel_sysctlbyname(nullptr, "hw.re.mastership_keepalive", nullptr, nullptr, &v,
                               sizeof(v), nullptr, 0);
  };
  struct sysctl_ctx_list ctx;
  sysctl_ctx_init(&ctx);
  // Adds the node only when it is absent, so repeated runs do not register it twice. The context
  // is freed at the end of the test.
  if (sysctl_find_oid_by_name("hw.re.mastership_keepalive") == nullptr) {
    struct sysctl_oid *re = SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "re",
                                            CTLFLAG_RW, NULL, "Routing engine");
    SYSCTL_ADD_PROC(&ctx, SYSCTL_CHILDREN(re), OID_AUTO, "mastership_keepalive",
                    CTLTYPE_INT | CTLFLAG_RW, NULL, 0, mastership_keepalive_change, "I",
                    "Mastership keepalive interval");
  }
  ASSERT_EQ(set_keepalive(2), 0);
  EXPECT_TRUE(qel_mastership_ore_poll_queued());
  // On the backup, a keepalive of 5 cancels the poll and logs the new interval. Setting 2 again
  // re-queues it.
  ASSERT_EQ(set_keepalive(5), 0);
  EXPECT_FALSE(qel_mastership_ore_poll_queued());
  ASSERT_EQ(set_keepalive(2), 0);
  EXPECT_TRUE(qel_mastership_ore_poll_queued());
  EXPECT_NE(log().find("mastership: keepalive 5 secs"), std::string::npos);
  // The poll re-arms while the other engine is master, then signals.
  b_.regs[kConfig] = 0x40;
  kern_ticks_advance(50);
  EXPECT_TRUE(qel_mastership_ore_poll_queued());
  EXPECT_TRUE(b_.signals.empty());
  b_.regs[kConfig] = 0;
  kern_ticks_advance(50);
  EXPECT_FALSE(qel_mastership_ore_poll_queued());
  EXPECT_EQ(b_.signals, std::vector<int>{-1});
  EXPECT_NE(log().find("other RE is not master. Signaled interested processes to initiate "
                       "mastership acquire on this RE (RE 1)"),
            std::string::npos);
  // On the master a write cancels the poll.
  ASSERT_EQ(set_keepalive(2), 0);
  tnp_master_re = 1;
  // Once this engine is master, a keepalive write cancels the poll instead of queueing it.
  ASSERT_EQ(set_keepalive(1), 0);
  EXPECT_FALSE(qel_mastership_ore_poll_queued());
  sysctl_ctx_free(&ctx);
}

TEST_F(HalvorMastership, WithoutAccessorsEveryOperationCompletes) {
  // With every accessor null, each operation still returns and logs one <3> line naming the
  // missing accessor. become_master still waits its full second and returns EBUSY.
  bus_read = nullptr;
  bus_write = nullptr;
  other_re_present = nullptr;
  signal_procs = nullptr;
  set_modular(1);
  qvt_product_type = 172;
  uint64_t delay0 = kern_delay_total();
  qel_platform_mastership_init(172);
  EXPECT_EQ(qel_platform_master_alive_interval(172, 300), 0);
  EXPECT_EQ(qel_platform_mastership_refresh_work(172, nullptr, 5, 1), 0);
  EXPECT_EQ(qel_platform_relinquish_master(172), 0);
  EXPECT_EQ(qel_platform_boot_mastership_relinquish(), 0);
  qel_mastership_ore_poll_timeout();
  kern_ticks_advance(50);
  int result = 0;
  int ticks = ticks_until_done([] { return qel_platform_become_master(172); }, &result);
  EXPECT_EQ(ticks, 1000);
  EXPECT_EQ(result, EBUSY);
  for (const char *line :
       {"<3>qel_platform_mastership_init : bus_read function not initialised\n",
        "<3>qel_platform_mastership_init : bus_write function not initialised\n",
        "<3>qel_platform_mastership_init : other_re_present function not initialised\n",
        "<3>qel_platform_master_alive_interval : bus_write function not initialised\n",
        "<3>qel_platform_mastership_refresh_work : other_re_present function not initialised\n",
        "<3>qel_platform_relinquish_master : bus_read function not initialised\n",
        "<3>qel_mastership_ore_poll : signal_procs function not initialised\n",
        "<3>qel_platform_become_master : bus_read function not initialised\n"}) {
    EXPECT_NE(log().find(line), std::string::npos) << line;
  }
  // No register is ever touched, so no access delay accrues.
  EXPECT_EQ(kern_delay_total(), delay0);
}

} // namespace
