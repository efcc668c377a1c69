// Receive paths against registry changes: four threads receive through
// kelvo_vup_rx and kelvo_rx while two threads register, update and
// deregister the clients those frames go to. Every frame must be delivered
// or dropped exactly once, and no record may be used after it was freed
// (AddressSanitizer) or without the lock (ThreadSanitizer build).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kern_child.h"

#include <kern/shim.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_test_util.h"

namespace {

using namespace tavix::kelvo_test;

std::atomic<long> delivered{0};

int counting_cb(void *ctx, struct mbuf *m, void *arg) {
  (void)ctx;
  (void)arg;
  sched_yield(); // widen the window in which a writer waits for the reference
  delivered.fetch_add(1, std::memory_order_relaxed);
  m_freem(m);
  return 0;
}

TEST(KelvoConcurrency, ReceiveWhileClientsComeAndGo) {
  auto c = tavix::kernel_testing::in_child([] {
    qvt_re_type = 32; // TTP from the virtual bme client has direction 3
    kelvo_handle_t *h = kelvo_lib_init();
    const Mac vb_mac = {0x02, 0, 0, 0, 0, 0x10}, vcp_mac = {0, 0x11, 0x22, 0x33, 0x44, 2};
    const Mac em_mac = {0, 0x11, 0x22, 0x33, 0x44, 3}, peer = {0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    int vb_idx = kern_ifnet_add("bme0", vb_mac.data(), 1514);
    int vcp_idx = kern_ifnet_add("vcp-0", vcp_mac.data(), 1514);
    int em_idx = kern_ifnet_add("em3", em_mac.data(), 1514);
    kelvo_client_info_t vb =
        ifd_info("bme0", (uint16_t)vb_idx, KELVO_IFD_VIRTUAL_BME, vb_mac, 1514, nullptr);
    kelvo_client_info_t vcp =
        ifd_info("vcp-0", (uint16_t)vcp_idx, KELVO_IFD_VCP, vcp_mac, 1514, nullptr);
    vb.ci_rcv_cb = vcp.ci_rcv_cb = counting_cb;
    int vb_id = kelvo_register(h, &vb), vcp_id = kelvo_register(h, &vcp);
    if (vb_id != 0 || vcp_id != 1) {
      return std::string("setup");
    }
    // Frames: to a peer (vb -> vcp), TTP to the virtual MAC (vb -> the PROTO
    // client that comes and goes), broadcast from the churning em3 slot.
    Bytes unicast = eth(peer, vb_mac, 0x0800), ttp = eth(vb_mac, vb_mac, 0x0800);
    ipv4(unicast, 1, 1, 2);
    ipv4(ttp, 84, 1, 2);
    pad(unicast, 60);
    pad(ttp, 60);
    Bytes bcast = eth({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, em_mac, 0x0806);
    pad(bcast, 60);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, ok{0}, dropped{0};
    auto receiver = [&](int which) {
      for (int i = 0; i < 4000; i++) {
        const Bytes &f = (i % 3 == 0) ? unicast : (i % 3 == 1) ? ttp : bcast;
        int cid = (i % 3 == 2) ? 2 + (i / 3) % 2 : vb_id;
        sent++;
        int r = which < 2 ? kelvo_vup_rx(chain(f, {(size_t)(i % 30)}), h, cid, nullptr)
                          : kelvo_rx(chain(f), h, cid, nullptr);
        (r == 0 ? ok : dropped)++;
      }
    };
    auto churn = [&](bool proto) {
      long rounds = 0;
      while (!stop) {
        kelvo_client_info_t ci =
            proto ? proto_info("eio", 1, nullptr)
                  : ifd_info("em3", (uint16_t)em_idx, KELVO_IFD_PHYS, em_mac, 1514, nullptr);
        ci.ci_rcv_cb = counting_cb;
        int id = kelvo_register(h, &ci);
        if (id >= 0) {
          ci.ci_mtu = 1500;
          kelvo_cinfo_update(h, id, &ci);
          kelvo_deregister(h, id);
        }
        rounds++;
      }
      return rounds;
    };
    std::vector<std::thread> ts;
    long churned[2] = {0, 0};
    std::thread w1([&] { churned[0] = churn(true); }), w2([&] { churned[1] = churn(false); });
    for (int t = 0; t < 4; t++) {
      ts.emplace_back(receiver, t);
    }
    for (auto &t : ts) {
      t.join();
    }
    stop = true;
    w1.join();
    w2.join();
    long d = delivered.load();
    if (sent != ok + dropped || ok != d || d == 0 || churned[0] == 0 || churned[1] == 0) {
      return "sent " + std::to_string(sent) + " ok " + std::to_string(ok) + " delivered " +
             std::to_string(d) + " dropped " + std::to_string(dropped);
    }
    if ((long)h->kh_tx_frames != d || h->kh_rx_frames < (uint64_t)sent.load()) {
      return std::string("handle counters");
    }
    return std::string(kern_malloc_inuse("mbuf") == 0 ? "ok" : "leak");
  });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

} // namespace
