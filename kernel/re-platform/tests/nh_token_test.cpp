// The tokens of next hops and bridge domains over the kernel's next-hop
// fakes: which interface takes a local or a global token, next-hop token
// lists, the deferred release of the old list, L2 and bridge-domain tokens.
#include "token_suite.h"

namespace {

using namespace tavix::halvor_test;

// ---- next-hop and bridge-domain tokens ----

constexpr uint32_t kPeSpan = 40960; // hardware indexes per PE

struct IflSpec {
  int devtype = 0;
  int aggregate = 0, ep = 0;
  uint32_t hw_index = 0;
};

// Unit 0 of a named interface, its device record set to spec.
struct ifl *ifl_of(const char *name, const IflSpec &spec) {
  struct ifd_pfe *ifd = tavix::halvor_test::make_ifd(name);
  ifd->ifd_devtype = spec.devtype;
  ifd->ifd_aggregate = spec.aggregate;
  ifd->ifd_is_ep = spec.ep;
  ifd->ifd_hw_index = spec.hw_index;
  return tavix::halvor_test::make_unit(name, 0);
}

uint32_t list_word(const rnh_tok_list *l, int i) {
  const uint8_t *p = l->tl_data + 4 * i;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void set_int(const char *name, int v) {
  NetUnheld unheld;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
}

// Runs up to n queued completions (-1: all) as the state machine does,
// which takes the network lock itself.
int complete(int n) {
  NetUnheld unheld;
  return qkern_rts_ifstate_complete(n);
}

bool logged(const std::string &needle) {
  return std::string(kern_log_text()).find(needle) != std::string::npos;
}

class HalvorNextHopTokens : public HalvorTokens {
protected:
  void TearDown() override {
    net_release();
    qkern_rts_ifstate_complete(-1);
    qkern_set_current_rtcb(nullptr);
    kern_malloc_fail_after(-1);
    HalvorTokens::TearDown();
  }
  // A next hop of type 2 on ifl with a route.
  static rnh nh_on(uint32_t id, struct ifl *ifl, int type = 2) {
    rnh nh{};
    nh.nh_id = id;
    nh.nh_type = (uint8_t)type;
    nh.nh_family = 2;
    nh.nh_ifl = ifl;
    nh.nh_rt = &route_;
    return nh;
  }
  static int route_;
};
int HalvorNextHopTokens::route_;

TEST_F(HalvorNextHopTokens, InterfaceRuleChoosesLocalOrGlobal) {
  start(2, 2);
  const struct {
    const char *name;
    IflSpec spec;
    int irb_local;
    int global, pe;
  } cases[] = {
      {"nhr0", {0, 0, 0, 3}, 0, 0, 0},
      {"nhr1", {0, 0, 0, kPeSpan + 9}, 0, 0, 1},
      {"nhr2", {0, 0, 0, 0x5000000u | (3 * kPeSpan)}, 0, 0, 3}, // high byte ignored
      {"nhr3", {0, 1, 0, kPeSpan}, 0, 1, 4},                    // aggregate
      {"nhr4", {7, 0, 0, kPeSpan}, 0, 1, 4},
      {"nhr5", {8, 0, 0, kPeSpan}, 0, 1, 4},
      {"nhr6", {9, 0, 0, kPeSpan}, 0, 1, 4},
      {"nhr7", {37, 0, 0, kPeSpan}, 0, 1, 4},
      {"nhr8", {67, 0, 0, kPeSpan}, 0, 1, 4},
      {"nhr9", {80, 0, 0, kPeSpan}, 0, 1, 4},     // IRB, IRB-local off
      {"nhr9", {80, 0, 0, kPeSpan}, 1, 0, 1},     // IRB, IRB-local on
      {"nhr10", {0, 0, 1, 2 * kPeSpan}, 0, 1, 4}, // endpoint
      {"nhr11", {0, 1, 1, 2 * kPeSpan}, 0, 1, 4}, // endpoint aggregate
      {"nhr12", {64, 0, 0, 2 * kPeSpan}, 0, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    set_int("net.lrvn_irb_local", c.irb_local);
    int pe = -1;
    EXPECT_EQ(lrvn_ifl_token_global(ifl_of(c.name, c.spec), &pe), c.global) << c.name;
    EXPECT_EQ(pe, c.pe) << c.name;
  }
  set_int("net.lrvn_irb_local", 0);
}

TEST_F(HalvorNextHopTokens, NextHopTokenInit) {
  start(2, 2, Tunables{.l3 = 64});
  const std::string before = sysctl_text("net.lrvn_token_cnts");
  const long records = kern_malloc_inuse("rnh_token");
  struct ifl *pe1 = ifl_of("nhi0", {0, 0, 0, kPeSpan + 4});
  // Types 2 and 6 take a token; the list is 12 bytes with the token second,
  // in network order.
  for (int type : {2, 6}) {
    rnh nh = nh_on(100 + type, pe1, type);
    ASSERT_EQ(lrvn_qpf_nh_token_init(&nh, 0, nullptr), 0);
    ASSERT_NE(nh.nh_tokens, nullptr);
    ASSERT_EQ(nh.nh_tokens->tl_len, 12u);
    EXPECT_EQ(list_word(nh.nh_tokens, 0), 0u);
    EXPECT_EQ(list_word(nh.nh_tokens, 1), 1u << 20 | 1u) << "PE 1, first free L3 index";
    EXPECT_EQ(list_word(nh.nh_tokens, 2), 0u);
    EXPECT_EQ(lrvn_qpf_nh_token_destroy(&nh.nh_tokens, nh.nh_id, type), 0);
  }
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);
  // Next hops that take none.
  rnh other = nh_on(7, pe1, 3);
  rnh l2fam = nh_on(8, pe1);
  l2fam.nh_family = 63;
  rnh priv = nh_on(9, pe1);
  priv.nh_flags = RNH_F_PRIVATE;
  for (rnh *nh : {&other, &l2fam, &priv}) {
    EXPECT_EQ(lrvn_qpf_nh_token_init(nh, 0, nullptr), 0);
    EXPECT_EQ(nh->nh_tokens, nullptr);
  }
  EXPECT_TRUE(logged("lrvn_qpf_nh_token_init: RNH (id=7) of type 3 doesn't need token\n"));
  EXPECT_TRUE(logged("lrvn_qpf_nh_token_init: RNH (id=8) with family 63 doesn't need token\n"));
  EXPECT_TRUE(logged("lrvn_qpf_nh_token_init: RNH (id=9) is a private nexthop; no token needed\n"));
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);

  // IRB next hops: the underlying L2 interface places the token when
  // IRB-local tokens are on; without one, on gives none and off global.
  struct ifl *irb = ifl_of("nhirb", {80, 0, 0, 0});
  struct ifl *l2 = ifl_of("nhl2", {0, 0, 0, 2 * kPeSpan});
  const struct {
    int irb_local;
    bool has_l2;
    int want; // -1 none, 4 global, else the PE
  } irb_cases[] = {{0, true, 4}, {1, true, 2}, {0, false, 4}, {1, false, -1}};
  for (const auto &c : irb_cases) {
    set_int("net.lrvn_irb_local", c.irb_local);
    kern_capture_clear();
    rnh nh = nh_on(20, irb);
    nh.nh_l2_ifl_idx = c.has_l2 ? l2->ifl_index : 0;
    ASSERT_EQ(lrvn_qpf_nh_token_init(&nh, 0, nullptr), 0);
    EXPECT_EQ(logged("IRB ifl nhirb.0 has no l2 ifl, rnh (id=20) type=2\n"), !c.has_l2);
    if (c.want < 0) {
      EXPECT_EQ(nh.nh_tokens, nullptr);
      continue;
    }
    ASSERT_NE(nh.nh_tokens, nullptr) << c.irb_local << c.has_l2;
    uint32_t v = list_word(nh.nh_tokens, 1);
    if (c.want == 4) {
      EXPECT_EQ(v, 0x80000000u | 63u) << "global index 0 of 64";
    } else {
      EXPECT_EQ(v, (uint32_t)c.want << 20 | 1u);
    }
    lrvn_qpf_nh_token_destroy(&nh.nh_tokens, 20, 2);
  }
  set_int("net.lrvn_irb_local", 0);
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);

  // Replica mode: the master's list gives the index; a missing or short
  // one is refused.
  rnh nh = nh_on(30, pe1);
  EXPECT_EQ(lrvn_qpf_nh_token_init(&nh, 1, nullptr), kEINVAL);
  EXPECT_TRUE(logged("lrvn_qpf_nh_token_init: Backup token (1) NULL, rnh index 30\n"));
  rnh_tok_list *master = lrvn_tok_list_make(1u << 20 | 7u, 30);
  master->tl_len = 8;
  EXPECT_EQ(lrvn_qpf_nh_token_init(&nh, 1, master), kEINVAL);
  master->tl_len = 12;
  ASSERT_EQ(lrvn_qpf_nh_token_init(&nh, 1, master), 0);
  EXPECT_EQ(list_word(nh.nh_tokens, 1), 1u << 20 | 7u);
  EXPECT_EQ(lrvn_qpf_nh_token_init(&other, 1, master), 0) << "type 3 needs no master";
  rnh twin = nh_on(31, pe1);
  EXPECT_EQ(lrvn_qpf_nh_token_init(&twin, 1, master), kENOMEM) << "index 7 is held";
  EXPECT_EQ(twin.nh_tokens, nullptr);
  lrvn_qpf_nh_token_destroy(&nh.nh_tokens, 30, 2);
  lrvn_qpf_nh_token_destroy(&master, 30, 2); // index 7 is free again: nothing held

  // A refused allocation (PE 9 of 4) and lists without memory leave no token.
  rnh far = nh_on(40, ifl_of("nhfar", {0, 0, 0, 9 * kPeSpan}));
  EXPECT_EQ(lrvn_qpf_nh_token_init(&far, 0, nullptr), kEINVAL);
  EXPECT_EQ(far.nh_tokens, nullptr);
  for (long after : {0L, 1L}) {
    kern_capture_clear();
    rnh nomem = nh_on(41, pe1);
    kern_malloc_fail_after(after);
    EXPECT_EQ(lrvn_qpf_nh_token_init(&nomem, 0, nullptr), kENOMEM);
    kern_malloc_fail_after(-1);
    EXPECT_EQ(nomem.nh_tokens, nullptr);
    EXPECT_TRUE(logged(after == 0 ? "No memory for nh 41\n" : "No memory for nh 41 token info\n"));
    EXPECT_TRUE(logged("Can not allocate token list memory (err=12) for rnh (id=41)\n"));
  }
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);
  EXPECT_EQ(kern_malloc_inuse("rnh_token"), records);
}

TEST_F(HalvorNextHopTokens, ChangeQueuesTheOldListUntilTheHardwareIsDone) {
  start(2, 2, Tunables{.l3 = 64});
  const std::string before = sysctl_text("net.lrvn_token_cnts");
  const long records = kern_malloc_inuse("rnh_token");
  struct ifl *irb = ifl_of("nhcirb", {80, 0, 0, 0});
  struct ifl *a = ifl_of("nhca", {0, 0, 0, kPeSpan});
  struct ifl *b = ifl_of("nhcb", {0, 0, 0, 3 * kPeSpan});
  set_int("net.lrvn_irb_local", 1);
  rnh nh = nh_on(50, irb);
  nh.nh_l2_ifl_idx = a->ifl_index;
  ASSERT_EQ(lrvn_qpf_nh_token_init(&nh, 0, nullptr), 0);
  ASSERT_EQ(list_word(nh.nh_tokens, 1), 1u << 20 | 1u);

  // The same interface changes nothing; another moves the token to its PE,
  // the old list waits for the state machine.
  ASSERT_EQ(lrvn_qpf_nh_token_change(&nh, a->ifl_index), 0);
  EXPECT_EQ(qkern_rts_ifstate_pending(), 0);
  ASSERT_EQ(lrvn_qpf_nh_token_change(&nh, b->ifl_index), 0);
  EXPECT_EQ(list_word(nh.nh_tokens, 1), 3u << 20 | 1u);
  EXPECT_EQ(nh.nh_l2_ifl_idx, b->ifl_index);
  EXPECT_EQ(qkern_rts_ifstate_pending(), 1);
  Counts held = parse_counts(sysctl_text("net.lrvn_token_cnts"), 4);
  EXPECT_EQ(held.type_pe[kL3][1], 2) << "PE 1 keeps the old token until completion";
  EXPECT_EQ(held.type_pe[kL3][3], 2);
  EXPECT_EQ(complete(-1), 1);
  Counts done = parse_counts(sysctl_text("net.lrvn_token_cnts"), 4);
  EXPECT_EQ(done.type_pe[kL3][1], 1);
  EXPECT_EQ(done.type_pe[kL3][3], 2);

  // Failures leave the next hop as it was.
  struct ifl *far = ifl_of("nhcfar", {0, 0, 0, 8 * kPeSpan});
  EXPECT_EQ(lrvn_qpf_nh_token_change(&nh, far->ifl_index), kEINVAL);
  EXPECT_TRUE(logged("lrvn_qpf_nh_token_change: Token change failed for rnh 50, err(22)\n"));
  EXPECT_EQ(lrvn_qpf_nh_token_change(&nh, 0xFFFF0), kEINVAL); // no such interface
  EXPECT_EQ(nh.nh_l2_ifl_idx, b->ifl_index);
  EXPECT_EQ(list_word(nh.nh_tokens, 1), 3u << 20 | 1u);
  rnh no_route = nh;
  no_route.nh_rt = nullptr;
  EXPECT_EQ(lrvn_qpf_nh_token_change(&no_route, a->ifl_index), kEINVAL);
  EXPECT_TRUE(logged("lrvn_qpf_nh_token_change: No route for nh (id=50)\n"));

  // Replica mode: the master's list is required and gives the index.
  qvt_chassis_replica = 1;
  EXPECT_EQ(lrvn_qpf_nh_token_change(&nh, a->ifl_index), kEINVAL);
  EXPECT_TRUE(
      logged("lrvn_qpf_nh_token_change: Backup does not have the tokn info for nh (idx=50)\n"));
  rnh_tok_list *master = lrvn_tok_list_make(1u << 20 | 9u, 50);
  rtcb rc{master};
  qkern_set_current_rtcb(&rc);
  ASSERT_EQ(lrvn_qpf_nh_token_change(&nh, a->ifl_index), 0);
  EXPECT_EQ(list_word(nh.nh_tokens, 1), 1u << 20 | 9u);
  qkern_set_current_rtcb(nullptr);
  qvt_chassis_replica = 0;
  lrvn_qpf_nh_l2_token_free(&master, 50); // a list only: its L2 value is not held

  // Only IRB next hops with IRB-local tokens on change.
  set_int("net.lrvn_irb_local", 0);
  EXPECT_EQ(lrvn_qpf_nh_token_change(&nh, b->ifl_index), 0);
  EXPECT_EQ(nh.nh_l2_ifl_idx, a->ifl_index);
  set_int("net.lrvn_irb_local", 1);
  rnh plain = nh_on(51, a);
  EXPECT_EQ(lrvn_qpf_nh_token_change(&plain, b->ifl_index), 0);
  EXPECT_EQ(plain.nh_tokens, nullptr);

  // Without memory for the request the old token goes back at once (the
  // new list's two allocations succeed, the request's fails).
  Counts on_a = parse_counts(sysctl_text("net.lrvn_token_cnts"), 4);
  kern_malloc_fail_after(2);
  ASSERT_EQ(lrvn_qpf_nh_token_change(&nh, b->ifl_index), 0);
  kern_malloc_fail_after(-1);
  EXPECT_EQ(qkern_rts_ifstate_pending(), 1);
  EXPECT_TRUE(logged("Cannot defer the token release of nh (id=50); released now\n"));
  Counts on_b = parse_counts(sysctl_text("net.lrvn_token_cnts"), 4);
  EXPECT_EQ(on_b.type_pe[kL3][1], on_a.type_pe[kL3][1] - 1);
  EXPECT_EQ(on_b.type_pe[kL3][3], on_a.type_pe[kL3][3] + 1);

  // Index 0 drops the token through the deferred release.
  ASSERT_EQ(lrvn_qpf_nh_token_change(&nh, 0), 0);
  EXPECT_EQ(nh.nh_tokens, nullptr);
  EXPECT_EQ(qkern_rts_ifstate_pending(), 2);
  EXPECT_NE(sysctl_text("net.lrvn_token_cnts"), before);
  EXPECT_EQ(complete(1), 1);
  EXPECT_EQ(complete(-1), 1);
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);
  EXPECT_EQ(kern_malloc_inuse("rnh_token"), records);
  set_int("net.lrvn_irb_local", 0);
}

TEST_F(HalvorNextHopTokens, L2NextHopAndBridgeDomainTokens) {
  start(2, 2, Tunables{.l2 = 64});
  const std::string before = sysctl_text("net.lrvn_token_cnts");
  const long records = kern_malloc_inuse("rnh_token");
  // L2 next hops: a global L2 token (global index 0 is reserved).
  rnh nh = nh_on(60, nullptr, 63);
  ASSERT_EQ(lrvn_qpf_nh_l2_token_alloc(&nh), 0);
  ASSERT_NE(nh.nh_tokens, nullptr);
  EXPECT_EQ(nh.nh_tokens->tl_len, 12u);
  EXPECT_EQ(list_word(nh.nh_tokens, 1), 0x80000000u | 62u);
  EXPECT_EQ(lrvn_qpf_nh_l2_token_free(&nh.nh_tokens, 60), 0);
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);
  // Replica: the master's list must be 12 bytes.
  qvt_chassis_replica = 1;
  EXPECT_EQ(lrvn_qpf_nh_l2_token_alloc(&nh), kEINVAL);
  EXPECT_TRUE(logged("lrvn_qpf_nh_l2_token_alloc: Invalid token (len=0, value=0) on backup RE "
                     "for nh 60\n"));
  rnh_tok_list *master = lrvn_tok_list_make(0x80000000u | 40u, 60);
  master->tl_len = 8;
  rtcb rc{master};
  qkern_set_current_rtcb(&rc);
  EXPECT_EQ(lrvn_qpf_nh_l2_token_alloc(&nh), kEINVAL);
  EXPECT_TRUE(logged("Invalid token (len=8, value=2147483688) on backup RE for nh 60\n"));
  master->tl_len = 12;
  ASSERT_EQ(lrvn_qpf_nh_l2_token_alloc(&nh), 0);
  EXPECT_EQ(list_word(nh.nh_tokens, 1), 0x80000000u | 40u);
  qkern_set_current_rtcb(nullptr);
  qvt_chassis_replica = 0;
  EXPECT_EQ(lrvn_qpf_nh_l2_token_free(&nh.nh_tokens, 60), 0);
  EXPECT_EQ(lrvn_qpf_nh_l2_token_free(&master, 60), 0); // released already: changes nothing
  kern_malloc_fail_after(0);
  EXPECT_EQ(lrvn_qpf_nh_l2_token_alloc(&nh), kENOMEM);
  kern_malloc_fail_after(-1);
  EXPECT_TRUE(logged("lrvn_qpf_nh_l2_token_alloc: No token list memory for nh 60\n"));
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);

  // Bridge domains: only interfaces the VPLS table asks for, endpoints and
  // endpoint aggregates take one; type 64 never does.
  struct ifl *plain = ifl_of("bd0", {0, 0, 0, kPeSpan});
  struct ifl *vpls = ifl_of("bd1", {0, 0, 0, 2 * kPeSpan});
  struct ifl *vpls64 = ifl_of("bd2", {64, 0, 0, 2 * kPeSpan});
  struct ifl *ep = ifl_of("bd3", {0, 0, 1, kPeSpan});
  struct ifl *ep_lag = ifl_of("bd4", {0, 1, 1, kPeSpan});
  qkern_vpls_aux_set(vpls->ifl_index, VPLS_AUX_F_NEED_TOKEN);
  qkern_vpls_aux_set(vpls64->ifl_index, VPLS_AUX_F_NEED_TOKEN);
  qkern_vpls_aux_set(plain->ifl_index, 0);
  const struct {
    struct ifl *ifl;
    uint32_t want;
  } cases[] = {
      {plain, 0},
      {vpls, 2u << 20 | 2u},
      {vpls64, 0},
      {ep, 0x80000000u | 62u},
      {ep_lag, 0x80000000u | 61u},
  };
  std::vector<uint32_t> taken;
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    uint32_t v = 12345;
    ASSERT_EQ(lrvn_qpf_ifbd_token_alloc(c.ifl, &v), 0);
    EXPECT_EQ(v, c.want) << c.ifl->ifl_ifd->if_xname;
    taken.push_back(v);
  }
  qvt_chassis_replica = 1;
  uint32_t v = 2u << 20 | 9u;
  ASSERT_EQ(lrvn_qpf_ifbd_token_alloc(vpls, &v), 0);
  EXPECT_EQ(v, 2u << 20 | 9u);
  taken.push_back(v);
  v = 2u << 20 | 9u; // held now
  EXPECT_EQ(lrvn_qpf_ifbd_token_alloc(vpls, &v), kENOMEM);
  EXPECT_EQ(v, 0u);
  qvt_chassis_replica = 0;
  for (uint32_t t : taken) {
    EXPECT_EQ(lrvn_qpf_ifbd_token_free(t), 0);
  }
  for (struct ifl *l : {plain, vpls, vpls64}) {
    qkern_vpls_aux_set(l->ifl_index, -1);
  }
  EXPECT_EQ(vpls_aux_lookup(vpls->ifl_index), nullptr);
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);
  EXPECT_EQ(kern_malloc_inuse("rnh_token"), records);
}

} // namespace
