// The forwarding-token allocator: reservations and the counter text, the
// exclusion of the two ends of a space, bad values, thresholds, and a long
// random run checked against a model built on plain sets.
#include "token_suite.h"

namespace {

using namespace tavix::halvor_test;

TEST_F(HalvorTokens, ReservationsLimitsAndCounterText) {
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), "<error>"); // no records yet
  uint32_t idx = 7;
  {
    // start() has not taken the network lock yet, but the entry points assert it. The guard holds
    // the write side for this block only.
    tavix::kern::NetQlockWriteGuard net;
    // Before lrvn_tok_init, both calls return 1 rather than an errno.
    EXPECT_EQ(lrvn_token_alloc(0, 0, kL2, &idx), 1);
    EXPECT_EQ(lrvn_token_dealloc(0x5, kL2), 1);
  }
  // One slot times two PEs per slot gives PEs 0 and 1. Passing PE 2, one past the last, asks for a
  // global token.
  start(1, 2, Tunables{.l2 = 1000});
  EXPECT_EQ(sysctl_int("net.lrvn_max_l2_token_space"), 1000);
  EXPECT_EQ(sysctl_int("net.lrvn_max_l3_token_space"), 106496);
  EXPECT_EQ(sysctl_int("net.lrvn_combined_max_per_pe_token_words_space"), 311296);
  // In the reservation text below, each PE holds 3 local tokens. Its words count is 2 L2 × 2 words
  // + 1 L3 × 3 words = 7. The two global reservations add no words.
  EXPECT_EQ(sysctl_int("net.ptok_log"), 0);
  // Reserved: L2 global 1 and local 2 per PE, L3 local 1 per PE, BUM global 1.
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), "\nCombined global token count: 2\n"
                                                "Combined global token words count: 0\n"
                                                "\nCombined local token count:\n"
                                                "PE id 0, count 3\n"
                                                "PE id 1, count 3\n"
                                                "Combined local token words count:\n"
                                                "PE id 0, count 7\n"
                                                "PE id 1, count 7\n"
                                                "\nGlobal token count: Token type L2, count 1\n"
                                                "Local token count: Token type L2\n"
                                                "PE id 0, count 2\n"
                                                "PE id 1, count 2\n"
                                                "\nGlobal token count: Token type L3, count 0\n"
                                                "Local token count: Token type L3\n"
                                                "PE id 0, count 1\n"
                                                "PE id 1, count 1\n"
                                                "\nGlobal token count: Token type BUM, count 1\n");
  // First free indexes and the values they make.
  ASSERT_EQ(lrvn_token_alloc(1, 0, kL2, &idx), 0);
  // Local L2 indexes 0 and 1 are reserved, so the first free index is 2. The value is PE 1 << 20 |
  // 2 = 0x100002.
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(lrvn_tok_value(1, 0, kL2, idx), 0x100002u);
  ASSERT_EQ(lrvn_token_alloc(2, 1, kL2, &idx), 0);
  EXPECT_EQ(idx, 1u);
  // Global L2 index 0 is reserved, so the search gives 1. The value sets the top bit over the
  // mirrored index: 1000 - 1 - 1 = 998.
  EXPECT_EQ(lrvn_tok_value(2, 1, kL2, idx), 0x80000000u | 998u);
  ASSERT_EQ(lrvn_token_alloc(2, 1, kBUM, &idx), 0);
  // A BUM value is its bare index, 1, with no PE bits and no top bit.
  EXPECT_EQ(lrvn_tok_value(2, 1, kBUM, idx), 1u);
  ASSERT_EQ(lrvn_token_dealloc(0x80000000u | 998u, kL2), 0);
  ASSERT_EQ(lrvn_token_dealloc(0x100002u, kL2), 0);
  ASSERT_EQ(lrvn_token_dealloc(1u, kBUM), 0);
  // With all three released, only the two reservations remain global.
  EXPECT_NE(sysctl_text("net.lrvn_token_cnts").find("Combined global token count: 2\n"),
            std::string::npos);
}

// A local token carries its PE id above bit 20: a space of more than 2^20
// indexes is refused with a message, and the default stays; 2^20 is taken.
TEST_F(HalvorTokens, SpaceAboveTwoToTheTwentyIsRefused) {
  // Two slots times one PE gives 2 PEs. Only the L2 tunable exceeds 2^20.
  start(2, 1, Tunables{.l2 = (1 << 20) + 1, .l3 = 1 << 20});
  EXPECT_EQ(sysctl_int("net.lrvn_max_l2_token_space"), 106496);
  EXPECT_EQ(sysctl_int("net.lrvn_max_l3_token_space"), 1 << 20);
  EXPECT_NE(init_console_.find(
                "lrvn_tok_init: net.lrvn_max_l2_token 1048577 refused: a token space holds "
                "at most 1048576 indexes (the PE id takes the bits above); keeping 106496\n"),
            std::string::npos)
      << init_console_;
  // The accepted L3 space of exactly 2^20 prints nothing.
  EXPECT_EQ(init_console_.find("net.lrvn_max_l3_token"), std::string::npos);
  // The last index of PE 0's space stays below PE 1's first token.
  uint32_t idx = (1u << 20) - 1;
  qvt_chassis_replica = 1;
  ASSERT_EQ(lrvn_token_alloc(0, 0, kL3, &idx), 0);
  EXPECT_LT(lrvn_tok_value(0, 0, kL3, idx), lrvn_tok_value(1, 0, kL3, 0));
}

TEST_F(HalvorTokens, LocalAndGlobalEndsExcludeEachOther) {
  // Four PEs (0 to 3), so PE 4 means global. The L3 space is 64 indexes.
  start(2, 2, Tunables{.l3 = 64});
  const uint32_t space = 64;
  // Hold local L3 index 5 on PE 2: the global search skips space - 6.
  qvt_chassis_replica = 1;
  uint32_t idx = 5;
  ASSERT_EQ(lrvn_token_alloc(2, 0, kL3, &idx), 0);
  qvt_chassis_replica = 0;
  // The global search hands out 0 to 57 in order.
  for (uint32_t want = 0; want < space - 6; want++) {
    ASSERT_EQ(lrvn_token_alloc(4, 1, kL3, &idx), 0);
    ASSERT_EQ(idx, want);
  }
  ASSERT_EQ(lrvn_token_alloc(4, 1, kL3, &idx), 0);
  EXPECT_EQ(idx, space - 5) << "global index space - 6 collides with local 5";
  // A local search skips the indexes the global end holds: with global 62
  // held, PE 0's first free index 1 is taken from the other end.
  qvt_chassis_replica = 1;
  idx = 62;
  ASSERT_EQ(lrvn_token_alloc(4, 1, kL3, &idx), 0);
  qvt_chassis_replica = 0;
  ASSERT_EQ(lrvn_token_alloc(0, 0, kL3, &idx), 0);
  EXPECT_EQ(idx, 2u);
  // PE 1 also has index 0 reserved and index 1 mirrored by global 62, so it gets 2 as well.
  ASSERT_EQ(lrvn_token_alloc(1, 0, kL3, &idx), 0);
  EXPECT_EQ(idx, 2u);
  // Replica mode takes the master's index and gives up at a collision.
  qvt_chassis_replica = 1;
  // Local index 60 on PE 1 mirrors global 64 - 1 - 60 = 3, which the search above took.
  idx = space - 1 - 3; // global 3 is held
  kern_capture_clear();
  EXPECT_EQ(lrvn_token_alloc(1, 0, kL3, &idx), kENOMEM);
  // On a refusal, the index comes back as 0.
  EXPECT_EQ(idx, 0u);
  EXPECT_NE(std::string(kern_log_text())
                .find("Token 60 in use for global allocation. Allocation failed for type "
                      "L3 on PE (id=1)."),
            std::string::npos)
      << kern_log_text();
  // Global 58 mirrors PE 2's local index 5, so it is refused and the log names that PE.
  idx = space - 6; // PE 2 holds local 5
  EXPECT_EQ(lrvn_token_alloc(4, 1, kL3, &idx), kENOMEM);
  EXPECT_NE(std::string(kern_log_text()).find("in use by PE (id=2)"), std::string::npos);
  idx = 2; // held already
  EXPECT_EQ(lrvn_token_alloc(4, 1, kL3, &idx), kENOMEM);
  EXPECT_NE(std::string(kern_log_text()).find("Global token allocation failed for type L3"),
            std::string::npos);
}

TEST_F(HalvorTokens, BadValuesAndDoubleReleasesChangeNothing) {
  // Four PEs, with L2, L3 and BUM each 64 indexes. One local and one global L3 token are then
  // taken and released, so the junk below hits no held token.
  start(2, 2, Tunables{.l2 = 64, .l3 = 64, .bum = 64});
  uint32_t idx;
  ASSERT_EQ(lrvn_token_alloc(3, 0, kL3, &idx), 0);
  uint32_t local = lrvn_tok_value(3, 0, kL3, idx);
  ASSERT_EQ(lrvn_token_alloc(4, 1, kL3, &idx), 0);
  uint32_t global = lrvn_tok_value(4, 1, kL3, idx);
  const std::string before = sysctl_text("net.lrvn_token_cnts");
  ASSERT_EQ(lrvn_token_dealloc(local, kL3), 0);
  ASSERT_EQ(lrvn_token_dealloc(global, kL3), 0);
  const std::string released = sysctl_text("net.lrvn_token_cnts");
  EXPECT_NE(released, before);
  // Every release returns 0 and changes no counter. The list includes value 0, repeat releases of
  // the two tokens, PE fields 4, 7 and 2047 beyond the four PEs, indexes at or past 64 (also for
  // BUM), an unheld PE 1 index 63, and types outside 0 to 2.
  const struct {
    uint32_t value;
    int type;
  } junk[] = {
      {0, kL3},
      {0, kBUM},
      {local, kL3},
      {global, kL3},
      {4u << 20, kL3},
      {7u << 20 | 3, kL2},
      {0x7ff00001u, kL2},
      {64, kL3},
      {63 | 1u << 20, kL3},
      {0x80000000u | 64, kL3},
      {0x800fffffu, kL2},
      {64, kBUM},
      {0x80000001u, kBUM},
      {1, 3},
      {1, -1},
  };
  for (const auto &j : junk) {
    EXPECT_EQ(lrvn_token_dealloc(j.value, j.type), 0);
    EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), released)
        << std::hex << j.value << " type " << j.type;
  }
  // Requests the per-PE arrays cannot hold, and types outside 0..2.
  const struct {
    // Local requests need a PE from 0 to 3. BUM is only global. Types must lie in 0 to 2.
    int pe, global, type;
  } bad[] = {{4, 0, kL2}, {99, 0, kL3}, {-1, 0, kL2}, {0, 0, kBUM}, {0, 0, 3}, {4, 1, -1}};
  for (const auto &b : bad) {
    // Presetting 9 shows that a refused request clears the index to 0.
    idx = 9;
    EXPECT_EQ(lrvn_token_alloc(b.pe, b.global, b.type, &idx), kEINVAL) << b.pe << " " << b.type;
    EXPECT_EQ(idx, 0u);
  }
  EXPECT_NE(std::string(kern_log_text()).find("lrvn_get_tok_limit: Wrong type 3"),
            std::string::npos);
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), released);
}

TEST_F(HalvorTokens, ThresholdCheck) {
  // One PE, so PE 1 is global. The global words limit is raised so that filling never hits it.
  start(1, 1, Tunables{.glb_words = 400000});
  qvt_chassis_replica = 1; // take indexes as given: no search
  uint32_t held = 0;
  // Allocation count carries over between cases, since held persists. The cases are therefore
  // listed in ascending order of used.
  auto fill_to = [&held](uint32_t n) {
    for (; held < n; held++) {
      uint32_t idx = held;
      ASSERT_EQ(lrvn_token_alloc(1, 1, kL3, &idx), 0) << held;
    }
  };
  const struct {
    uint32_t used;
    int nh_type, low, high, want;
  } cases[] = {
      {63897, 2, 0, 0, 0},     {63898, 2, 0, 0, 1},    {63898, 0, 0, 0, 0},
      {63898, 63, 0, 0, 0},    {106476, 6, 0, 0, 1},   {106477, 6, 0, 0, 2},
      {106477, 6, 50, 100, 1}, {106477, 6, 50, 90, 2}, {106477, 6, 100, 100, 0},
  };
  // Types 0 and 63 give 0 at a fill where type 2 gives 1. With both thresholds at 0, the result
  // moves from 0 to 1 at 63898 and from 1 to 2 at 106477. The nonzero threshold pairs give the
  // other results shown.
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    fill_to(c.used);
    for (const auto &[name, v] : {std::pair{"net.lrvn_token_low_threshold_check", c.low},
                                  std::pair{"net.lrvn_token_high_threshold_check", c.high}}) {
      // Sysctl writes take the network lock themselves, so the held write lock is dropped for each
      // write and taken again at the end of the scope.
      NetUnheld unheld;
      ASSERT_EQ(kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
    }
    EXPECT_EQ(lrvn_qpf_token_lim_check(c.nh_type), c.want) << c.used << " " << c.low;
  }
}

jmp_buf panic_jump;
std::string panic_text;
// A panic inside the allocator jumps back to the setjmp in the test instead of ending the process.
// The message is kept for the check afterwards.
void panic_to_test(const char *msg) {
  panic_text = msg;
  longjmp(panic_jump, 1);
}

TEST_F(HalvorTokens, DerivedTokensOfCompositeNextHops) {
  // Two PEs, an L3 space of 64, and a BUM space of 6.
  start(1, 2, Tunables{.l3 = 64, .bum = 6});
  const struct {
    int func, subtype;
    uint32_t flags;
    const char *varloc;
    int type; // -1: none needed
    uint32_t count;
    int need_change;
  } cases[] = {
      {19, 0, 0, nullptr, kL3, 1, 1},
      {14, 0, 0, "x", kL3, 2, 0},
      {1, 0, 0, "vpls-a", kBUM, 2, 0},
      {9, 2, 0, nullptr, kBUM, 2, 1},
      {9, 3, 0, nullptr, -1, 0, 1},
      {7, 0, 0, nullptr, -1, 0, 1},
      {1, 0, 0, "grp/__all_ces__", -1, 0, 0},
      {1, 0, 0, "x__ves__", -1, 0, 0},
      {14, 0, RNH_COMP_F_MESH, "__all_ces__", -1, 0, 0},
  };
  const std::string before = sysctl_text("net.lrvn_token_cnts");
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - std::begin(cases)));
    // Function, subtype, flags and the varloc name together decide whether a token is needed, its
    // type, its count, and the need-change flag.
    rnh_comp comp{42, c.func, c.subtype, c.flags, c.varloc};
    int flag = -1;
    EXPECT_EQ(lrvn_derived_token_need_change(&comp, &flag), 0);
    EXPECT_EQ(flag, c.need_change) << c.func;
    lrvn_derived_tok *rec = nullptr;
    // When no token is needed, the call still returns 0 and leaves the record null.
    ASSERT_EQ(lrvn_derived_token_alloc(&comp, nullptr, &rec), 0) << c.func;
    if (c.type < 0) {
      EXPECT_EQ(rec, nullptr) << c.func;
      continue;
    }
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->dt_count, c.count);
    for (uint32_t i = 0; i < rec->dt_count; i++) {
      // L3 derived values carry the global top bit, so they are negative as int32. BUM values are
      // not negative.
      EXPECT_EQ(rec->dt_values[i] < 0, c.type == kL3) << c.func;
    }
    EXPECT_NE(sysctl_text("net.lrvn_token_cnts"), before);
    EXPECT_EQ(lrvn_derived_token_release(rec, 42), 0);
    EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before) << c.func;
  }
  // BUM space 6: index 0 reserved, 1..5 free. Two records take four; the
  // third finds one left and hands it back.
  rnh_comp bum{7, 1, 0, 0, nullptr};
  lrvn_derived_tok *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(lrvn_derived_token_alloc(&bum, nullptr, &a), 0);
  ASSERT_EQ(lrvn_derived_token_alloc(&bum, nullptr, &b), 0);
  const std::string full = sysctl_text("net.lrvn_token_cnts");
  EXPECT_EQ(lrvn_derived_token_alloc(&bum, nullptr, &c), kENOMEM);
  EXPECT_EQ(c, nullptr);
  // The failed third allocation hands back what it took, leaving the counters at the full state.
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), full);
  EXPECT_NE(std::string(kern_log_text()).find("Token couldn't be allocated for rnh 7"),
            std::string::npos);
  lrvn_derived_token_free(a, 7);
  // Replica mode takes the master's values.
  qvt_chassis_replica = 1;
  rnh_comp l3{8, 14, 0, 0, nullptr};
  // PE 2 is global with two PEs, so both master values are global L3 values, at indexes 9 and 4.
  int32_t vals[2] = {(int32_t)lrvn_tok_value(2, 1, kL3, 9), (int32_t)lrvn_tok_value(2, 1, kL3, 4)};
  lrvn_derived_tok master{vals, 2};
  lrvn_derived_tok *r = nullptr;
  // In replica mode, a request with no master record is refused.
  EXPECT_EQ(lrvn_derived_token_alloc(&l3, nullptr, &r), kEINVAL);
  ASSERT_EQ(lrvn_derived_token_alloc(&l3, &master, &r), 0);
  EXPECT_EQ(r->dt_values[0], vals[0]);
  EXPECT_EQ(r->dt_values[1], vals[1]);
  lrvn_derived_tok no_values{nullptr, 2};
  lrvn_derived_tok *r2 = nullptr;
  EXPECT_EQ(lrvn_derived_token_alloc(&l3, &no_values, &r2), kEINVAL);
  // Function 14 needs two tokens. A master holding one is a panic, not an error return.
  lrvn_derived_tok wrong{vals, 1};
  kern_set_panic_hook(panic_to_test);
  if (setjmp(panic_jump) == 0) {
    lrvn_derived_token_alloc(&l3, &wrong, &r2);
    ADD_FAILURE() << "no panic";
  }
  kern_set_panic_hook(nullptr);
  EXPECT_NE(panic_text.find("Wrong number of tokens 1 passed for rnh 8 from master"),
            std::string::npos);
  lrvn_derived_token_release(r, 8);
  lrvn_derived_token_release(b, 7);
}

TEST_F(HalvorTokens, NextHopTokenListsAreReleased) {
  start(1, 2, Tunables{.l2 = 64, .l3 = 64});
  const std::string before = sysctl_text("net.lrvn_token_cnts");
  const long records = kern_malloc_inuse("rnh_token");
  uint32_t idx;
  ASSERT_EQ(lrvn_token_alloc(1, 0, kL3, &idx), 0);
  uint32_t l3 = lrvn_tok_value(1, 0, kL3, idx);
  // The list is 12 bytes: a zero word, the value in network order, and a zero word. The want array
  // below spells out that layout.
  rnh_tok_list *list = lrvn_tok_list_make(l3, 17);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->tl_len, 12u);
  const uint8_t want[12] = {
      0, 0, 0, 0, (uint8_t)(l3 >> 24), (uint8_t)(l3 >> 16), (uint8_t)(l3 >> 8), (uint8_t)l3,
      0, 0, 0, 0};
  EXPECT_EQ(memcmp(list->tl_data, want, 12), 0);
  // Destroy releases the token and clears the caller's pointer. A second destroy on the null
  // pointer returns kEINVAL and logs.
  EXPECT_EQ(lrvn_qpf_nh_token_destroy(&list, 17, 2), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(lrvn_qpf_nh_token_destroy(&list, 17, 2), kEINVAL);
  EXPECT_NE(std::string(kern_log_text()).find("Invalid token list for nh 17 to free"),
            std::string::npos);
  // L2 lists (type 63) go through the L2 release.
  ASSERT_EQ(lrvn_token_alloc(2, 1, kL2, &idx), 0);
  list = lrvn_tok_list_make(lrvn_tok_value(2, 1, kL2, idx), 18);
  // Type 63 is released as L2.
  EXPECT_EQ(lrvn_qpf_nh_token_destroy(&list, 18, 63), 0);
  EXPECT_EQ(list, nullptr);
  // Unlike destroy, the L2 free of a null list returns 0 and only logs.
  EXPECT_EQ(lrvn_qpf_nh_l2_token_free(&list, 18), 0);
  EXPECT_NE(std::string(kern_log_text()).find("No token list for nh id 18 \n"), std::string::npos);
  // 0x80000001 is a global L2 value with mirrored index 1, so global index 64 - 1 - 1 = 62.
  list = lrvn_tok_list_make(0x80000001u, 19);
  list->tl_len = 8;
  // A list of 8 bytes is refused with 0 and a log, and it is kept, because the test reuses it
  // below.
  EXPECT_EQ(lrvn_qpf_nh_l2_token_free(&list, 19), 0);
  EXPECT_NE(std::string(kern_log_text()).find("Invalid token len 8 for nh id 19 \n"),
            std::string::npos);
  list->tl_len = 12;
  ASSERT_EQ(lrvn_token_alloc(0, 0, kL2, &idx), 0);
  EXPECT_EQ(lrvn_qpf_ifbd_token_free(lrvn_tok_value(0, 0, kL2, idx)), 0);
  EXPECT_EQ(lrvn_qpf_nh_l2_token_free(&list, 19), 0); // global L2 index 62: not held
  EXPECT_EQ(sysctl_text("net.lrvn_token_cnts"), before);
  // No rnh_token records remain after the frees, including the one for the list.
  EXPECT_EQ(kern_malloc_inuse("rnh_token"), records);
}

// The model: what is held, and the counters the allocator must report.
struct Model {
  int pes;
  // The space size for each type, indexed kL2, kL3, kBUM.
  uint32_t space[3];
  Tunables lim;
  std::set<uint32_t> glb[3];
  // Local holdings exist only for L2 and L3, one set per PE. BUM is only global.
  std::vector<std::set<uint32_t>> loc[2];
  Counts c;

  // Matches the reservation text: an L3 token counts 3 words, L2 and BUM count 2.
  static int words(int t) { return t == kL3 ? 3 : 2; }
  // Clamps at zero, so a release can never drive a counter negative.
  static void lower(int &v, int n) { v = v > n ? v - n : 0; }

  // The index a search finds, or -1.
  long local_pick(int pe, int t) const {
    for (uint32_t i = 0; i < space[t]; i++) {
      if (!loc[t][pe].count(i) && !glb[t].count(space[t] - 1 - i)) {
        return i;
      }
    }
    return -1;
  }
  // A global g collides with local index space - 1 - g on any PE, except for BUM, which has no
  // local side.
  bool local_collides(int t, uint32_t g) const {
    if (t == kBUM) {
      return false;
    }
    for (int pe = 0; pe < pes; pe++) {
      if (loc[t][pe].count(space[t] - 1 - g)) {
        return true;
      }
    }
    return false;
  }
  long global_pick(int t) const {
    for (uint32_t g = 0; g < space[t]; g++) {
      if (!glb[t].count(g) && !local_collides(t, g)) {
        return g;
      }
    }
    return -1;
  }
  // The check is made before adding. For example, with limit 170, a count of 169 passes and an L3
  // token makes it 172, so the words can exceed the limit by 2.
  bool global_room() const { return c.glb < lim.glb && c.glb_words < lim.glb_words; }
  bool pe_room(int pe) const { return c.pe[pe] < lim.pe && c.pe_words[pe] < lim.pe_words; }
  bool all_pe_room() const {
    for (int pe = 0; pe < pes; pe++) {
      if (!pe_room(pe)) {
        return false;
      }
    }
    return true;
  }
  // Expected index of an allocation (replica: the given one), or -1.
  long expect(int pe, bool global, int t, bool replica, uint32_t given) const {
    if (!global) {
      if (!pe_room(pe) || !global_room()) {
        return -1;
      }
      if (!replica) {
        return local_pick(pe, t);
      }
      bool ok = given < space[t] && !loc[t][pe].count(given) && !glb[t].count(space[t] - 1 - given);
      return ok ? (long)given : -1;
    }
    if (!global_room() || (t != kBUM && !all_pe_room())) {
      return -1;
    }
    if (!replica) {
      return global_pick(t);
    }
    bool ok = given < space[t] && !glb[t].count(given) && !local_collides(t, given);
    return ok ? (long)given : -1;
  }
  void take(int pe, bool global, int t, uint32_t i) {
    if (global) {
      glb[t].insert(i);
      c.glb++;
      c.glb_words += words(t);
      c.type_glb[t]++;
    } else {
      loc[t][pe].insert(i);
      c.pe[pe]++;
      c.pe_words[pe] += words(t);
      c.type_pe[t][pe]++;
    }
  }
  // Decodes values the way the allocator does. 0 is ignored. A BUM value, or any value with the
  // top bit set, is global: BUM values are the index itself, while L2 and L3 carry the mirrored
  // index in the low 20 bits. Otherwise bits 20 and up are the PE. Counters fall only when a held
  // index is actually erased, so double releases change nothing.
  void release(uint32_t v, int t) {
    if (v == 0) {
      return;
    }
    if (t == kBUM || (v & 0x80000000u)) {
      uint32_t low = t == kBUM ? v : (v & 0xFFFFF);
      if (low >= space[t] || (t == kBUM && v != low)) {
        return;
      }
      uint32_t g = t == kBUM ? low : space[t] - 1 - low;
      if (glb[t].erase(g) == 1) {
        lower(c.glb, 1);
        lower(c.glb_words, words(t));
        lower(c.type_glb[t], 1);
      }
      return;
    }
    int pe = (int)(v >> 20);
    uint32_t i = v & 0xFFFFF;
    if (pe < pes && i < space[t] && loc[t][pe].erase(i) == 1) {
      lower(c.pe[pe], 1);
      lower(c.pe_words[pe], words(t));
      lower(c.type_pe[t][pe], 1);
    }
  }
};

TEST_F(HalvorTokens, RandomRunAgreesWithSetModel) {
  // The limits are small, so refusals happen often.
  const Tunables lim{
      .l2 = 40, .l3 = 48, .bum = 24, .glb = 70, .pe = 30, .glb_words = 170, .pe_words = 80};
  const int pes = 4;
  start(2, 2, lim);
  Model m{pes, {40, 48, 24}, lim, {}, {}, {}};
  for (int t = 0; t < 2; t++) {
    m.loc[t].resize(pes);
    m.c.type_pe[t].assign(pes, 0);
  }
  m.c.pe.assign(pes, 0);
  m.c.pe_words.assign(pes, 0);
  // The reservations.
  m.glb[kL2].insert(0), m.glb[kBUM].insert(0);
  // The global reservations bypass take, because they add no global words.
  m.c.glb = 2, m.c.type_glb[kL2] = 1, m.c.type_glb[kBUM] = 1;
  // Each PE's reservations go through take, giving 3 tokens and 7 words per PE.
  for (int pe = 0; pe < pes; pe++) {
    m.take(pe, false, kL2, 0), m.take(pe, false, kL2, 1), m.take(pe, false, kL3, 0);
  }
  ASSERT_EQ(parse_counts(sysctl_text("net.lrvn_token_cnts"), pes), m.c);

  // A fixed seed keeps any failing step reproducible.
  std::mt19937 rng(20261214);
  std::vector<std::pair<uint32_t, int>> held; // values the run took
  // Every refusal log must start with "<3>lrvn_token_alloc: " and contain one of these texts.
  const char *const refusals[] = {
      "has exceeded the limit", "has exceeded the limt",        "No free token for PE",
      "space is full",          "in use for global allocation", "in use by PE",
      "allocation failed"};
  int ok = 0, refused = 0;
  // About half the steps allocate and about 40 percent release a held value. The remaining steps,
  // plus release steps when nothing is held, release junk.
  for (int step = 0; step < 100000; step++) {
    int op = (int)(rng() % 100);
    // Replica mode switches on and off every 5000 steps.
    bool replica = (step / 5000) % 2 == 1;
    qvt_chassis_replica = replica;
    if (op < 50) {
      int t = (int)(rng() % 3);
      bool global = t == kBUM || rng() % 2 == 0;
      // Global requests use PE index pes, one past the last PE.
      int pe = global ? pes : (int)(rng() % pes);
      // The given index can go up to space + 2, so replica requests beyond the space are exercised
      // too.
      uint32_t given = rng() % (m.space[t] + 3);
      long want = m.expect(pe, global, t, replica, given);
      uint32_t idx = given;
      kern_capture_clear();
      int r = lrvn_token_alloc(pe, global, t, &idx);
      if (want < 0) {
        ASSERT_TRUE(r == kENOMEM || r == kEINVAL) << step << " r=" << r;
        ASSERT_EQ(idx, 0u);
        std::string log = kern_log_text();
        bool known = log.rfind("<3>lrvn_token_alloc: ", 0) == 0;
        bool matched = false;
        for (const char *s : refusals) {
          matched |= log.find(s) != std::string::npos;
        }
        ASSERT_TRUE(known && matched) << step << " " << log;
        refused++;
      } else {
        ASSERT_EQ(r, 0) << step << " " << kern_log_text() << " given " << given << " want " << want
                        << " global " << global << " t " << t << " pe1 "
                        << ::testing::PrintToString(m.loc[0][1]) << " g "
                        << ::testing::PrintToString(m.glb[0]);
        ASSERT_EQ(idx, (uint32_t)want) << step << " t=" << t << " global=" << global;
        m.take(pe, global, t, idx);
        held.emplace_back(lrvn_tok_value(pe, global, t, idx), t);
        ok++;
      }
    } else if (op < 90 && !held.empty()) {
      size_t k = rng() % held.size();
      auto [v, t] = held[k];
      // Swap-and-pop removes the entry without shifting the rest.
      held[k] = held.back();
      held.pop_back();
      ASSERT_EQ(lrvn_token_dealloc(v, t), 0);
      m.release(v, t);
    } else {
      // Junk and repeated releases (a junk value may hit a held token: its
      // later release is then a double release, which must change nothing).
      int t = (int)(rng() % 3);
      // Half the values are random 32-bit words. The other half use PE fields 0 to 7, against 4
      // PEs, and indexes 0 to 63, beyond some spaces.
      uint32_t v = rng() % 2 ? (uint32_t)rng() : (uint32_t)(rng() % 8) << 20 | rng() % 64;
      ASSERT_EQ(lrvn_token_dealloc(v, t), 0);
      m.release(v, t);
    }
    ASSERT_LE(m.c.glb, lim.glb);
    ASSERT_LE(m.c.glb_words, lim.glb_words + 2);
    if (step % 500 == 0) {
      // Both sides are rendered into text, so a mismatch shows up as a readable diff. Numbers
      // missing from the allocator's text parse as -1.
      ASSERT_EQ(render(parse_counts(sysctl_text("net.lrvn_token_cnts"), pes)), render(m.c)) << step;
    }
  }
  ASSERT_EQ(render(parse_counts(sysctl_text("net.lrvn_token_cnts"), pes)), render(m.c));
  for (int pe = 0; pe < pes; pe++) {
    EXPECT_LE(m.c.pe[pe], lim.pe);
    EXPECT_LE(m.c.pe_words[pe], lim.pe_words + 2);
  }
  // Requires both outcomes to occur often, so the comparison covers allocations as well as
  // refusals.
  EXPECT_GT(ok, 10000);
  EXPECT_GT(refused, 1000);
}

} // namespace
