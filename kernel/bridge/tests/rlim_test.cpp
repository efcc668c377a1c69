// Tests of the TTP rate limiter, each in a child process of its own, with
// the tick counter frozen where the test puts it: classification of every
// frame kind, the fragment table, the leaky bucket's burst, leak and
// long-idle drain, the total-rate thread's throttling, the net.bme sysctls
// and the statistics text against a golden copy.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../platform/sysctl/sysctl_store.h"
#include "kern_child.h"
#include "temp_root.h"

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <kern/timetc.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "bme.h"
#include "kelvo.h"
#include "kelvo_test_util.h"

#ifndef RLIM_GOLDEN_DIR
#error "RLIM_GOLDEN_DIR names the folder of the golden texts"
#endif

namespace {

using namespace tavix::kelvo_test;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

constexpr int kDropped = 69, kENOENT = 2;
constexpr uint64_t kGHz = 1000000000ULL;
constexpr uint64_t kStart = 1000;

const Mac kDst = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const Mac kSrc = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const Mac kCtlA = {0x00, 0x01, 0x01, 0x01, 0x01, 0x02};
const Mac kStp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

class KelvoRlim : public tavix::testing::RootedTest {};

void expect_ok(const std::function<std::string()> &fn) {
  Child c = in_child(fn);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

// The limiter as the boot leaves it, at tick kStart of a 1 GHz counter.
void start(uint64_t freq = kGHz) {
  kern_cpu_ticks_set(kStart, freq);
  bme_platf_set(nullptr);
  bme_lb_init(nullptr);
}

Bytes ttp_hdr(uint8_t queue) {
  Bytes t(20, 0);
  t[3] = queue;
  return t;
}

// An Ethernet frame (after optional tags) carrying IPv4 with protocol proto.
Bytes ip_ttp(uint8_t queue, uint32_t src = 0x80000011u, uint16_t frag = 0, uint8_t proto = 84,
             const Mac &dst = kDst, std::vector<uint16_t> tags = {}) {
  Bytes f = eth(dst, kSrc, tags.empty() ? 0x0800 : tags[0]);
  for (size_t i = 0; i < tags.size(); i++) {
    put16(f, 7);
    put16(f, i + 1 < tags.size() ? tags[i + 1] : 0x0800);
  }
  size_t ip = f.size();
  ipv4(f, proto, src, 0x80000001u, 40);
  f[ip + 6] = (uint8_t)(frag >> 8);
  f[ip + 7] = (uint8_t)frag;
  Bytes t = ttp_hdr(queue);
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

Bytes plain(uint16_t type) {
  Bytes f = eth(kDst, kSrc, type);
  f.resize(60, 0);
  return f;
}

// A TNP frame of protocol proto (5: TTP) from a short (node byte) or long
// (32-bit address) header, with its fragment byte.
Bytes tnp_ttp(uint8_t queue, bool long_hdr, uint32_t key, uint8_t frag = 0, uint8_t proto = 5,
              const Mac &dst = kDst) {
  Bytes f = eth(dst, kSrc, 0x8850);
  Bytes h(long_hdr ? 16 : 8, 0);
  h[0] = (uint8_t)((long_hdr ? 0x20 : 0x10) | proto);
  h[1] = frag;
  if (long_hdr) {
    h[12] = (uint8_t)(key >> 24);
    h[13] = (uint8_t)(key >> 16);
    h[14] = (uint8_t)(key >> 8);
    h[15] = (uint8_t)key;
  } else {
    h[7] = (uint8_t)key;
  }
  f.insert(f.end(), h.begin(), h.end());
  Bytes t = ttp_hdr(queue);
  f.insert(f.end(), t.begin(), t.end());
  return pad(f, 64);
}

// The frame inside a MAC-in-MAC header whose inner frame starts with
// inner (destination, source, then the inner type and tags).
Bytes mim(const Bytes &inner_after_macs) {
  Bytes f = eth(kDst, kSrc, 0x8852);
  Bytes in = eth(kDst, kSrc, 0);
  in.resize(12);
  f.insert(f.end(), in.begin(), in.end());
  f.insert(f.end(), inner_after_macs.begin(), inner_after_macs.end());
  return pad(f, 80);
}

struct Result {
  int r;
  int queue;
};

Result classify(const Bytes &f, std::vector<size_t> cuts = {}) {
  struct mbuf *m = chain(f, std::move(cuts));
  int q = -1;
  int r = bme_rlim_process(&m, nullptr, &q);
  m_freem(m);
  return {r, q};
}

std::string sysctl_text(const char *name) {
  char buf[16384];
  size_t len = sizeof(buf);
  if (sysctlbyname(name, buf, &len, nullptr, 0) != 0) {
    return "error";
  }
  return std::string(buf, len > 0 ? len - 1 : 0);
}

unsigned int read_uint(const char *name) {
  unsigned int v = 0;
  size_t len = sizeof(v);
  return sysctlbyname(name, &v, &len, nullptr, 0) == 0 ? v : 0xdeadu;
}

int write_uint(const char *name, unsigned int v) {
  return sysctlbyname(name, nullptr, nullptr, &v, sizeof(v)) == 0 ? 0 : errno;
}

// ---- classification ----

TEST_F(KelvoRlim, Classification) {
  struct Case {
    const char *name;
    Bytes frame;
    int queue;
    int result;
  } cases[] = {
      {"ipv4 ttp", ip_ttp(3), 3, 0},
      {"ipv4 other protocol", ip_ttp(3, 1, 0, 6), 8, 0},
      {"ipv4 ttp queue past 8", ip_ttp(9), 9, kDropped},
      {"ipv4 ttp to the control MAC", ip_ttp(3, 1, 0, 84, kCtlA), 8, 0},
      {"ipv4 ttp to the STP MAC", ip_ttp(3, 1, 0, 84, kStp), 8, 0},
      {"ipv4 ttp after a VLAN tag", ip_ttp(6, 1, 0, 84, kDst, {0x8100}), 6, 0},
      {"arp", plain(0x0806), 8, 0},
      {"tnp ttp short", tnp_ttp(2, false, 7), 2, 0},
      {"tnp ttp long", tnp_ttp(4, true, 0x80000011u), 4, 0},
      {"tnp hello", tnp_ttp(4, false, 7, 0, 1), 8, 0},
      {"tnp ttp to the STP MAC", tnp_ttp(4, false, 7, 0, 5, kStp), 8, 0},
      {"other ethertype", plain(0x86dd), 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Child c = in_child([&] {
      start();
      Result a = classify(k.frame);
      // The same frame cut into a chain of short buffers classifies alike.
      Result b = classify(k.frame, {1, 13, 20, 30});
      return std::to_string(a.r) + " " + std::to_string(a.queue) + " " + std::to_string(b.r) + " " +
             std::to_string(b.queue) + " " + std::to_string(kern_malloc_inuse("mbuf"));
    });
    std::string r = std::to_string(k.result) + " " + std::to_string(k.queue);
    EXPECT_EQ(c.out, r + " " + r + " 0");
  }
}

TEST_F(KelvoRlim, MacInMacAndEthertype8851) {
  expect_ok([] {
    start();
    Checks want;
    // Inner IPv4: the TTP header after the inner 14 bytes.
    Bytes ip = ip_ttp(5);
    Bytes inner_ip(ip.begin() + 12, ip.end());
    want(classify(mim(inner_ip)).queue == 5, "inner ipv4");
    Bytes tnp = tnp_ttp(6, false, 3);
    Bytes inner_tnp(tnp.begin() + 12, tnp.end());
    want(classify(mim(inner_tnp)).queue == 6, "inner tnp");
    // One inner tag, then two: the type after the tags.
    Bytes one = {0x81, 0x00, 0, 7};
    one.insert(one.end(), inner_ip.begin(), inner_ip.end());
    want(classify(mim(one)).queue == 5, "one inner tag");
    Bytes two = {0x81, 0x00, 0, 7, 0x81, 0x00, 0, 8};
    two.insert(two.end(), inner_ip.begin(), inner_ip.end());
    want(classify(mim(two)).queue == 5, "two inner tags");
    Bytes arp = {0x08, 0x06};
    want(classify(mim(arp)).queue == 8, "inner arp");
    Bytes other = {0x12, 0x34};
    want(classify(mim(other)).queue == 0, "inner other");
    want(classify(plain(0x8851)).queue == 8, "0x8851");
    // Shorter than the header it needs: lost, and the pointer cleared.
    Bytes tiny = {1, 2, 3};
    struct mbuf *m = chain(tiny);
    want(bme_rlim_process(&m, nullptr, nullptr) == 55 && m == nullptr, "short frame lost");
    want(kern_malloc_inuse("mbuf") == 0, "freed once");
    return want.result();
  });
}

TEST_F(KelvoRlim, FragmentTable) {
  expect_ok([] {
    start();
    Checks want;
    uint32_t a = 0x80000021u, b = 0x80000022u;
    // A later fragment whose first fragment was never seen: queue 255.
    Result r = classify(ip_ttp(5, a, 0x00b9));
    want(r.r == kDropped && r.queue == 255, "unseen first");
    want(classify(ip_ttp(5, a, 0x2000)).queue == 5, "first fragment");
    // The later fragment's own bytes are no TTP header: its queue is the
    // first's.
    r = classify(ip_ttp(1, a, 0x00b9));
    want(r.r == 0 && r.queue == 5, "later follows the first");
    // The key ignores the address's top bit.
    want(classify(ip_ttp(1, a & 0x7fffffffu, 0x20b9)).queue == 5, "top bit cleared");
    want(classify(ip_ttp(1, b, 0x00b9)).queue == 255, "another source");
    // Don't-fragment alone marks no fragment.
    want(classify(ip_ttp(4, b, 0x4000)).queue == 4, "DF only");
    // TNP: first 0x80, later any other value, by node byte or address.
    want(classify(tnp_ttp(2, false, 9, 0x80)).queue == 2, "tnp first");
    want(classify(tnp_ttp(0, false, 9, 0x01)).queue == 2, "tnp later");
    want(classify(tnp_ttp(0, true, 0x80000044u, 0x01)).queue == 255, "tnp unseen");
    // bme_lb_init empties it.
    bme_lb_init(nullptr);
    want(classify(ip_ttp(1, a, 0x00b9)).queue == 255, "emptied");
    // 160 entries: when all are taken a new first fragment is not kept.
    for (uint32_t i = 0; i < BME_RLIM_FRAG_ENTRIES; i++) {
      classify(ip_ttp(7, 0x1000 + i, 0x2000));
    }
    want(classify(ip_ttp(7, 0x1000 + BME_RLIM_FRAG_ENTRIES - 1, 0x00b9)).queue == 7, "last kept");
    classify(ip_ttp(7, 0x9000, 0x2000));
    want(classify(ip_ttp(7, 0x9000, 0x00b9)).queue == 255, "table full");
    return want.result();
  });
}

// ---- the leaky bucket ----

TEST_F(KelvoRlim, BurstOfOneInstantLosesOne) {
  expect_ok([] {
    start();
    Checks want;
    Bytes f = ip_ttp(3);
    int accepted = 0, dropped = 0;
    for (int i = 0; i < 1025; i++) {
      int r = classify(f).r;
      accepted += r == 0;
      dropped += r == kDropped;
    }
    want(accepted == 1024 && dropped == 1, "1024 in, 1 out");
    want(bme_re_rate_limits[3].lb_discards == 1 && bme_re_rate_limits[3].lb_pkts == 1024,
         "counted");
    // 1 ms at 4000 pps leaks 4 packets.
    kern_cpu_ticks_advance(kGHz / 1000);
    for (int i = 0; i < 4; i++) {
      want(classify(f).r == 0, "leaked room");
    }
    want(classify(f).r == kDropped, "full again");
    return want.result();
  });
}

TEST_F(KelvoRlim, LongIdleQueueDrainsFully) {
  expect_ok([] {
    start();
    Checks want;
    Bytes f = ip_ttp(3, 1, 0, 6); // queue 8
    for (int i = 0; i < 16384; i++) {
      classify(f);
    }
    want(classify(f).r == kDropped, "full");
    // 100 s idle at 1 GHz: elapsed x effective rate is 2 x 10^19, past 64
    // bits; the bucket still drains to empty.
    kern_cpu_ticks_advance(100 * kGHz);
    int accepted = 0;
    for (int i = 0; i < 16384; i++) {
      accepted += classify(f).r == 0;
    }
    want(accepted == 16384, "full burst again: " + std::to_string(accepted));
    return want.result();
  });
}

TEST_F(KelvoRlim, RateCalculation) {
  expect_ok([] {
    start();
    Checks want;
    bme_leaky_bucket_t *q = &bme_re_rate_limits[4];
    for (int i = 0; i < 50; i++) {
      classify(ip_ttp(4));
    }
    leaky_bucket_lrate_calc(q);
    uint64_t rate = q->lb_lrate, ts = q->lb_lrate_ts;
    want(ts == kStart && q->lb_checks == 0, "first calculation");
    // No tick since: rate, count and time stay.
    classify(ip_ttp(4));
    leaky_bucket_lrate_calc(q);
    want(q->lb_lrate == rate && q->lb_checks == 1 && q->lb_lrate_ts == ts, "kept");
    kern_cpu_ticks_advance(kGHz / 10);
    for (int i = 0; i < 99; i++) {
      classify(ip_ttp(4));
    }
    leaky_bucket_lrate_calc(q);
    want(q->lb_lrate == 1000 && q->lb_lrate_ts == kStart + kGHz / 10, "100 in 0.1 s");
    return want.result();
  });
}

// ---- the total-rate thread ----

TEST_F(KelvoRlim, ThreadThrottlesAndRestores) {
  expect_ok([] {
    kern_cpu_ticks_set(kStart, kGHz);
    qvt_re_type = 83;
    kern_setenv("qvre.name", "_QEL_default___NW-INE-0_RE1_");
    qvt_product_type = 32;
    struct qpf_rec *p = qpf_props();
    qpf_or32(p, QPF_P_FLAGS1, 0x400);
    QPF_HOOK(
        p, QPF_P_EXTRACT_MAC, +[](uint8_t *mac) {
          memset(mac, 2, 6);
          return 0;
        });
    kelvo_qkernel_init();
    bme_platf_set(nullptr);
    // The queues start before the thread does, so its first pass (at
    // kStart) is the start of its first measurement.
    bme_lb_init(nullptr);
    bme_attach(nullptr);
    kern_kthreads_settle();
    Checks want;
    want(qvre_role == 32 && kern_kthreads_alive() == 1, "thread started");
    auto step = [] {
      kern_cpu_ticks_advance(kGHz);
      kern_ticks_advance(100);
      kern_kthreads_settle();
    };
    // 4001 packets in one second on queue 8.
    Bytes ctl = ip_ttp(0, 1, 0, 6);
    for (int i = 0; i < 4001; i++) {
      classify(ctl);
    }
    step();
    want(read_uint("net.bme.bme_lb_all_qs_rate") == 4001, "total measured");
    want(read_uint("net.bme.bme_pkt_discard_en") == 1 &&
             read_uint("net.bme.bme_pkt_discard_cnt") == 1,
         "throttling on, counted");
    bool throttled = true;
    for (int i = 0; i < 8; i++) {
      throttled = throttled && bme_re_rate_limits[i].lb_rate == 10 &&
                  bme_re_rate_limits[i].lb_eff_rate == 10000 &&
                  bme_re_rate_limits[i].lb_eff_burst == 1024000;
    }
    want(throttled && bme_re_rate_limits[8].lb_rate == 200000, "queues 0-7 at 10 pps");
    // Still above on the next pass: no second count.
    for (int i = 0; i < 5000; i++) {
      classify(ctl);
    }
    step();
    want(read_uint("net.bme.bme_pkt_discard_cnt") == 1, "counted once");
    // Exactly the limit is not above it: restored.
    for (int i = 0; i < 4000; i++) {
      classify(ctl);
    }
    step();
    bool restored = true;
    for (int i = 0; i < 8; i++) {
      restored = restored && bme_re_rate_limits[i].lb_rate == bme_default_lb_rate[i] &&
                 bme_re_rate_limits[i].lb_eff_rate == bme_default_lb_rate[i] * 1000;
    }
    want(restored && read_uint("net.bme.bme_pkt_discard_en") == 0, "restored");
    return want.result();
  });
}

TEST_F(KelvoRlim, NoThreadWithoutTheFabricName) {
  Child c = in_child([] {
    qvt_re_type = 83;
    kern_setenv("qvre.name", "_QEL_default___NW-INE-0_RE2_");
    qvt_product_type = 32;
    qpf_or32(qpf_props(), QPF_P_FLAGS1, 0x400);
    QPF_HOOK(
        qpf_props(), QPF_P_EXTRACT_MAC, +[](uint8_t *mac) {
          memset(mac, 2, 6);
          return 0;
        });
    bme_attach(nullptr);
    return std::to_string(qvre_role) + " " + std::to_string(kern_kthreads_alive());
  });
  EXPECT_EQ(c.out, "0 0");
}

// ---- sysctls ----

TEST_F(KelvoRlim, RateAndBurstSysctls) {
  expect_ok([] {
    start();
    Checks want;
    want(read_uint("net.bme.rlim_q5_set_pps") == 48000, "q5 default");
    want(write_uint("net.bme.rlim_q5_set_pps", 300000) == 0 &&
             bme_re_rate_limits[5].lb_rate == 48000,
         "300000 ignored");
    want(write_uint("net.bme.rlim_q5_set_pps", 256000) == 0 &&
             bme_re_rate_limits[5].lb_eff_rate == 256000000,
         "256000 taken");
    want(write_uint("net.bme.rlim_q5_set_pps", 0) == 0 && bme_re_rate_limits[5].lb_rate == 0 &&
             bme_re_rate_limits[5].lb_eff_rate == 256000000,
         "0 stored alone");
    want(write_uint("net.bme.rlim_q2_set_mbs", 10) == 0 && bme_re_rate_limits[2].lb_burst == 10 &&
             bme_re_rate_limits[2].lb_eff_burst == 10000,
         "burst re-initialises");
    want(read_uint("net.bme.rlim_q2_set_mbs") == 10 &&
             read_uint("net.bme.rlim_q8_set_mbs") == 16384,
         "burst reads");
    int accepted = 0;
    for (int i = 0; i < 11; i++) {
      accepted += classify(ip_ttp(2)).r == 0;
    }
    want(accepted == 10, "burst of 10");
    // Past queue 8 there is nothing to write.
    want(write_uint("net.bme.rlim_q9_set_pps", 5) == kENOENT &&
             write_uint("net.bme.rlim_q9_set_mbs", 5) == kENOENT &&
             write_uint("net.bme.rlim_q9_clear", 1) == kENOENT,
         "no queue 9");
    // Descriptions as the kernel shows them.
    const char *d0 = sysctl_find_oid_by_name("net.bme.rlim_q0_set_mbs")->oid_descr;
    const char *d1 = sysctl_find_oid_by_name("net.bme.rlim_q1_set_mbs")->oid_descr;
    const char *p7 = sysctl_find_oid_by_name("net.bme.rlim_q7_set_pps")->oid_descr;
    const char *c3 = sysctl_find_oid_by_name("net.bme.rlim_q3_clear")->oid_descr;
    const char *st = sysctl_find_oid_by_name("net.bme.rlim_stats")->oid_descr;
    const char *sc = sysctl_find_oid_by_name("net.bme.rlim_stats_clear")->oid_descr;
    want(std::string(d0) == "bme rlim  q0 mbs" && std::string(d1) == "bme rlim q1 mbs" &&
             std::string(p7) == "bme rlim q7 pps" && std::string(c3) == "clear bme rlim q3 stats" &&
             std::string(st) == "RLIM Queue Stats" && std::string(sc) == "CLear RLIM Queue Stats",
         "descriptions");
    return want.result();
  });
}

std::string golden(const char *name) {
  std::ifstream in(std::string(RLIM_GOLDEN_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(KelvoRlim, StatisticsTextAndClears) {
  Child c = in_child([] {
    start();
    // Queue 3: 1025 packets in one instant, then 1 ms later 4 more;
    // queue 8: 2 control frames.
    for (int i = 0; i < 1025; i++) {
      classify(ip_ttp(3));
    }
    kern_cpu_ticks_advance(kGHz / 1000);
    for (int i = 0; i < 4; i++) {
      classify(ip_ttp(3));
    }
    classify(ip_ttp(0, 1, 0, 6));
    classify(ip_ttp(0, 1, 0, 6));
    leaky_bucket_lrate_calc(&bme_re_rate_limits[3]);
    kern_cpu_ticks_advance(500);
    std::string out = sysctl_text("net.bme.rlim_stats");
    int one = 1;
    sysctlbyname("net.bme.rlim_q8_clear", nullptr, nullptr, &one, sizeof(one));
    std::string after_q8 = sysctl_text("net.bme.rlim_stats");
    sysctlbyname("net.bme.rlim_stats_clear", nullptr, nullptr, &one, sizeof(one));
    std::string after_all = sysctl_text("net.bme.rlim_stats");
    return out + "\n=== q8 cleared ===" + after_q8 + "\n=== all cleared ===" + after_all + "\n";
  });
  ASSERT_EQ(c.status, 0) << c.out;
  // KELVO_UPDATE_GOLDEN=1 rewrites the golden copy from this run.
  if (getenv("KELVO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(RLIM_GOLDEN_DIR) + "/rlim_stats.txt") << c.out;
  }
  EXPECT_EQ(c.out, golden("rlim_stats.txt"));
}

} // namespace
