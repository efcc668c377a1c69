// Bridge tests: the frame context over frames cut into chains every way,
// short frames, and the TTP direction by environment and client.
#include "kelvo_suite.h"

namespace {

using namespace tavix::kelvo_test;

// ---- frame context ----

Bytes tnp_frame(int version, int proto, const Mac &dst = kPeer) {
  // Builds a 60-byte frame with ethertype 0x8850. The first payload byte packs the version into
  // its high nibble and the protocol into its low nibble, so tnp_frame(2, 5) puts 0x25 at offset
  // 14. A zero byte follows, then padding.
  Bytes f = eth(dst, kOther, 0x8850);
  f.push_back((uint8_t)((version << 4) | proto));
  f.push_back(0);
  pad(f, 60);
  return f;
}

// Expected context for one case. Each uint8_t is a 0/1 flag. In the table, untagged frames expect
// vlan 0xffff and frames with no parsed L3 expect l3_proto 0.
struct CtxWant {
  uint16_t ethertype, vlan, l3_proto;
  uint8_t bcast, mim, dbl, l3, svlan, ttp;
};

// Prints every context field, including direction and next-hop index, so a failure shows the whole
// parse. snprintf truncates the text at 159 characters.
std::string ctx_text(const kelvo_pkt_ctx_t &c) {
  char b[160];
  snprintf(b, sizeof(b),
           "et %#x vlan %#x l3p %u bc %u mim %u dbl %u l3 %u sv %u ttp %u dir %u nh %d",
           c.pc_ethertype, c.pc_vlan, c.pc_l3_proto, c.pc_bcast, c.pc_mim, c.pc_dbl_tagged,
           c.pc_l3_parsed, c.pc_svlan, c.pc_ttp, c.pc_ttp_dir, c.pc_nh_idx);
  return b;
}

// Each frame is parsed once from an unsplit chain, and that result is checked against the case's
// CtxWant. The same frame is then re-parsed from chains split at every one and two cut points, and
// each result must match the first parse exactly.
TEST_F(Kelvo, FrameContextOverEveryCut) {
  Bytes tagged = eth(kPeer, kOther, 0x8100);
  vlan(tagged, 0x0064, 0x0806);
  pad(tagged, 60);
  Bytes dbl = eth(kPeer, kOther, 0x8100);
  vlan(dbl, 0x0ffc, 0x8100);
  vlan(dbl, 0x0005, 0x0800);
  ipv4(dbl, 84, 1, 2);
  pad(dbl, 64);
  Bytes sv = eth(kPeer, kOther, 0x88a8);
  pad(sv, 60);
  Bytes mim = eth(kPeer, kOther, 0x8852);
  Bytes inner = ip_frame(1);
  mim.insert(mim.end(), inner.begin(), inner.end());
  Bytes bc = eth(kBcast, kOther, 0x0806);
  pad(bc, 60);
  Bytes ip_tagged_ttp = eth(kPeer, kOther, 0x8100);
  vlan(ip_tagged_ttp, 0x0ffc, 0x0800);
  ipv4(ip_tagged_ttp, 84, 1, 2);
  pad(ip_tagged_ttp, 64);
  Bytes ipv6ish = ip_frame(6);
  ipv6ish[14] = 0x65; // version 6: not parsed
  // The frames are built above and copied into the table. ip_frame(1) and ip_frame(84) differ only
  // in the IPv4 protocol byte.
  struct Case {
    const char *name;
    Bytes frame;
    CtxWant want;
  } cases[] = {
      {"untagged arp", bc, {0x0806, 0xffff, 0, 1, 0, 0, 0, 0, 0}},
      {"802.1Q arp", tagged, {0x0806, 100, 0, 0, 0, 0, 0, 0, 0}},
      {"double-tagged ttp", dbl, {0x0800, 4092, 84, 0, 0, 1, 1, 0, 1}},
      {"s-vlan", sv, {0x88a8, 0xffff, 0, 0, 0, 0, 0, 1, 0}},
      {"mac-in-mac", mim, {0x8852, 0xffff, 0, 0, 1, 0, 0, 0, 0}},
      {"ipv4 icmp", ip_frame(1), {0x0800, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
      {"ipv4 ttp", ip_frame(84), {0x0800, 0xffff, 84, 0, 0, 0, 1, 0, 1}},
      {"tagged ipv4 ttp", ip_tagged_ttp, {0x0800, 4092, 84, 0, 0, 0, 1, 0, 1}},
      {"ipv4 version 6", ipv6ish, {0x0800, 0xffff, 0, 0, 0, 0, 0, 0, 0}},
      {"tnp v1 hello", tnp_frame(1, 1), {0x8850, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
      {"tnp v2 ttp", tnp_frame(2, 5), {0x8850, 0xffff, 5, 0, 0, 0, 1, 0, 1}},
      {"tnp v3 hello", tnp_frame(3, 1), {0x8850, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
      {"tnp v4 ttp", tnp_frame(4, 5), {0x8850, 0xffff, 5, 0, 0, 0, 1, 0, 1}},
      {"tnp v4 hello", tnp_frame(4, 1), {0x8850, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      qvt_re_type = 32; // environment 3
      kelvo_client_t in;
      memset(&in, 0, sizeof(in));
      // A virtual BME client in environment 3. For this client the check below expects direction 3
      // for TTP frames and 1 for everything else.
      in.kc_info.ci_type = KELVO_CLIENT_IFD;
      in.kc_info.ci_u.ifd.ifd_subtype = KELVO_IFD_VIRTUAL_BME;
      kelvo_pkt_ctx_t base;
      struct mbuf *m = chain(k.frame);
      // The call takes &m because it may replace the chain while pulling headers up. The result is
      // freed through the updated pointer.
      if (kelvo_env_prepare_pkt_context(&m, &base, &in) != 0) {
        return std::string("failed");
      }
      m_freem(m);
      const CtxWant &w = k.want;
      // Besides the table fields, every case must leave nh_idx at -1. The destination and source
      // MACs must be copied from frame bytes 0-5 and 6-11.
      bool ok = base.pc_ethertype == w.ethertype && base.pc_vlan == w.vlan &&
                base.pc_l3_proto == w.l3_proto && base.pc_bcast == w.bcast &&
                base.pc_mim == w.mim && base.pc_dbl_tagged == w.dbl && base.pc_l3_parsed == w.l3 &&
                base.pc_svlan == w.svlan && base.pc_ttp == w.ttp && base.pc_nh_idx == -1 &&
                base.pc_ttp_dir == (w.ttp ? 3 : 1) &&
                memcmp(base.pc_dmac, k.frame.data(), 6) == 0 &&
                memcmp(base.pc_smac, k.frame.data() + 6, 6) == 0;
      if (!ok) {
        return "context " + ctx_text(base);
      }
      size_t n = k.frame.size();
      // Both a and b run to n inclusive, so cuts at the very start and end are included, which
      // yields empty mbufs. When a == b there is a single cut. For a 60-byte frame this gives
      // 61*62/2 = 1891 chains.
      for (size_t a = 0; a <= n; a++) {
        for (size_t b = a; b <= n; b++) {
          std::vector<size_t> cuts = a == b ? std::vector<size_t>{a} : std::vector<size_t>{a, b};
          kelvo_pkt_ctx_t c;
          m = chain(k.frame, cuts);
          // The whole context struct must equal the base one. bytes_of(m) must reproduce the
          // frame, so pull-ups may regroup mbufs but must not change the data.
          if (kelvo_env_prepare_pkt_context(&m, &c, &in) != 0 ||
              memcmp(&c, &base, sizeof(c)) != 0 || bytes_of(m) != k.frame) {
            return "cut " + std::to_string(a) + "," + std::to_string(b) + ": " + ctx_text(c);
          }
          m_freem(m);
        }
      }
      // Every chain has been freed by this point, so any mbuf still counted is a leak.
      if (mbufs_in_use() != 0) {
        return std::string("leak");
      }
      // rfind with position 0 is a prefix test. Only the three "tnp v4" cases must produce the
      // version log line, and the others must not.
      bool tnp4 = std::string(k.name).rfind("tnp v4", 0) == 0;
      if (tnp4 != logged("<3>KELVO: TNP Version (4) NOT PARSED\n")) {
        return std::string("version log");
      }
      return std::string("ok");
    });
  }
}

// Every prefix shorter than 22 bytes, split at every point, must make the call return -1 and set m
// to null, which means the chain was consumed.
TEST_F(Kelvo, ShortFramesAreLostWithTheLogLine) {
  expect_ok([] {
    kelvo_client_t in;
    memset(&in, 0, sizeof(in));
    Bytes f = ip_frame(1);
    for (size_t len = 0; len < 22; len++) {
      Bytes part(f.begin(), f.begin() + (long)len);
      for (size_t cut = 0; cut <= len; cut++) {
        struct mbuf *m = chain(part, {cut});
        kelvo_pkt_ctx_t c;
        if (kelvo_env_prepare_pkt_context(&m, &c, &in) != -1 || m != nullptr) {
          return "len " + std::to_string(len);
        }
      }
    }
    // A truncated IPv4 or TNP header is lost at its own pull-up.
    Bytes ip(f.begin(), f.begin() + 30), tnp = tnp_frame(1, 5);
    // Each truncated frame passes the 22-byte Ethernet pull-up but falls short of its own header.
    // IPv4 is cut to 30 bytes against a 34-byte pull-up, and TNP to 25 against 30.
    tnp.resize(25);
    for (const Bytes *b : {&ip, &tnp}) {
      // Cutting at byte 3 puts the header across two mbufs, so the pull-up has to gather it.
      struct mbuf *m = chain(*b, {3});
      kelvo_pkt_ctx_t c;
      if (kelvo_env_prepare_pkt_context(&m, &c, &in) != -1 || m != nullptr) {
        return std::string("l3");
      }
    }
    bool logs = logged("<3>KELVO: ETH m_pullup (len 22) FAILED\n") &&
                logged("<3>KELVO: IP m_pullup (len 34) FAILED\n") &&
                logged("<3>KELVO: TNP m_pullup (len 30) FAILED\n");
    if (!logs) {
      return std::string("log lines");
    }
    // kc_pullups must have grown on the client passed in, and no mbuf may remain.
    return mbufs_in_use() == 0 && in.kc_pullups > 0 ? std::string("ok") : std::string("leak");
  });
}

// For each platform setting, one TTP IPv4 frame is parsed for four client kinds. The four
// pc_ttp_dir digits are joined into a string, so {2, 1, 3, 3} must come out as "2133".
TEST_F(Kelvo, TtpDirectionByEnvironmentAndClient) {
  // Columns: PROTO, VC port, physical, virtual bme; two rows for master or not.
  struct Case {
    int re_type, re_slot, master;
    Mac dst;
    int want[4];
  } cases[] = {
      {80, 0, 1, kPeer, {1, 2, 1, 3}},                       // environment 1
      {41, 0, 1, kPeer, {2, 2, 2, 3}},                       // environment 2
      {41, 0, 0, kPeer, {2, 2, 3, 3}},                       //
      {32, 0, 1, kPeer, {2, 1, 2, 3}},                       // environment 3 (group S)
      {175, 0, 0, kPeer, {2, 1, 3, 3}},                      // environment 3 (group T)
      {84, 0, 1, kPeer, {2, 1, 2, 3}},                       // environment 3 (fabric)
      {90, 1, 1, {0x02, 0x44, 0, 0, 0, 0x21}, {2, 1, 2, 3}}, // RE 90, slot 1: environment 3
      {90, 0, 1, {0x02, 0x44, 0, 0, 0, 0x21}, {2, 2, 2, 3}}, // slot 0: environment 2
      {90, 0, 0, {0x02, 0x44, 0, 0, 0, 0x20}, {2, 1, 3, 3}}, // slot 0, ...20: environment 3
      {200, 0, 1, kPeer, {1, 1, 1, 1}},                      // no environment
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.re_type) + "/" + std::to_string(k.re_slot) + "/" +
                 std::to_string(k.master));
    // Each case runs in a child, so the platform globals set here do not carry over into later
    // cases.
    Child c = in_child([&] {
      qvt_re_type = k.re_type;
      qvt_re_slotid = k.re_slot;
      tnp_master_re = k.master;
      std::string out;
      for (int col = 0; col < 4; col++) {
        kelvo_client_t in;
        memset(&in, 0, sizeof(in));
        in.kc_id = 7;
        if (col == 0) {
          in.kc_info.ci_type = KELVO_CLIENT_PROTO;
        } else {
          in.kc_info.ci_type = KELVO_CLIENT_IFD;
          // Columns 1 to 3 use subtypes 4, 3 and 2, in the order the heading lists them.
          in.kc_info.ci_u.ifd.ifd_subtype = (uint32_t)(5 - col);
        }
        struct mbuf *m = chain(ip_frame(84, k.dst));
        kelvo_pkt_ctx_t ctx;
        // The return value is ignored. Only pc_ttp_dir is read.
        kelvo_env_prepare_pkt_context(&m, &ctx, &in);
        m_freem(m);
        out += std::to_string(ctx.pc_ttp_dir);
      }
      // An unknown direction for the PROTO column must come with the log line naming client 7.
      if (k.want[0] == 1 && !logged("<3>KELVO: TTP Direction Unknown : Input Client 7 Env ")) {
        out += " no log";
      }
      return out;
    });
    std::string want;
    for (int d : k.want) {
      want += std::to_string(d);
    }
    EXPECT_EQ(c.out, want);
  }
}

} // namespace
