// Receive paths against registry changes: four threads receive through
// kelvo_vup_rx and kelvo_rx while two threads register, update and
// deregister the clients those frames go to. Every frame must be delivered
// or dropped exactly once, and no record may be used after it was freed
// (AddressSanitizer) or without the lock (ThreadSanitizer build).
#include <gtest/gtest.h>
#include <sched.h>

#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kern_child.h"

#include <kern/shim.h>
#include <qkern/kalmet.h>
#include <qkern/qevents.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_fdb.h"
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
    if ((long)kelvo_handle_count(h, KELVO_FC_TX_FRAMES) != d ||
        kelvo_handle_count(h, KELVO_FC_RX_FRAMES) < (uint64_t)sent.load()) {
      return std::string("handle counters");
    }
    return std::string(kern_malloc_inuse("mbuf") == 0 ? "ok" : "leak");
  });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

// Learning and forwarding against table changes: three threads receive
// broadcasts (which learn and move MACs) and unicasts (to learnt, global
// and slot MACs) while one thread registers and deregisters a physical
// port and another fires neighbour events, device-route changes and
// mac-to-me operations. Fabric RE type 84: every table is in use.
TEST(KelvoConcurrency, LearningWhileTablesChange) {
  auto c = tavix::kernel_testing::in_child([] {
    qvt_re_type = 84;
    qvt_chassis_max_fpc_slots = 8;
    kelvo_handle_t *h = kelvo_lib_init();
    const Mac vb_mac = {0x02, 0x44, 0x01, 0, 0, 0x10};
    const Mac ems[3] = {{0, 0x11, 0x22, 0x33, 0x44, 1},
                        {0, 0x11, 0x22, 0x33, 0x44, 2},
                        {0, 0x11, 0x22, 0x33, 0x44, 3}};
    int vb_idx = kern_ifnet_add("bme0", vb_mac.data(), 1514);
    kelvo_client_info_t vb =
        ifd_info("bme0", (uint16_t)vb_idx, KELVO_IFD_VIRTUAL_BME, vb_mac, 1514, nullptr, 0x4b);
    vb.ci_rcv_cb = counting_cb;
    if (kelvo_register(h, &vb) != 0) {
      return std::string("setup");
    }
    int idx[3];
    for (int i = 0; i < 3; i++) {
      std::string name = std::string("em").append(std::to_string(i + 1));
      idx[i] = kern_ifnet_add(name.c_str(), ems[i].data(), 1514);
      if (i < 2) {
        kelvo_client_info_t ci =
            ifd_info(name.c_str(), (uint16_t)idx[i], KELVO_IFD_PHYS, ems[i], 1514, nullptr);
        ci.ci_rcv_cb = counting_cb;
        if (kelvo_register(h, &ci) != i + 1) {
          return std::string("setup port");
        }
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, ok{0}, dropped{0};
    auto receiver = [&](int which) {
      for (int i = 0; i < 3000; i++) {
        Mac host = {0x00, 0x0b, 0xca, 0xfe, (uint8_t)(i % 6), (uint8_t)(3 + (i + which) % 4)};
        Bytes f;
        int cid = 1 + (i + which) % 3;
        if (i % 2 == 0) {
          f = eth({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, host, 0x0800);
        } else if (i % 4 == 1) {
          f = eth(host, vb_mac, 0x0800);
          cid = 0;
        } else {
          Mac g = {0x02, 0x44, (uint8_t)(1 + i % 3), 0, 0, (uint8_t)(0x10 + i % 8)};
          f = eth(g, vb_mac, 0x8100);
          vlan(f, 4094, 0x0800);
          cid = 0;
        }
        pad(f, 64);
        sent++;
        int r = kelvo_rx(chain(f, {(size_t)(i % 20)}), h, cid, nullptr);
        (r == 0 ? ok : dropped)++;
      }
    };
    auto churn = [&] {
      long rounds = 0;
      while (!stop) {
        kelvo_client_info_t ci =
            ifd_info("em3", (uint16_t)idx[2], KELVO_IFD_PHYS, ems[2], 1514, nullptr);
        ci.ci_rcv_cb = counting_cb;
        int id = kelvo_register(h, &ci);
        if (id >= 0) {
          sched_yield();
          kelvo_deregister(h, id);
        }
        rounds++;
      }
      return rounds;
    };
    auto events = [&] {
      long rounds = 0;
      kalmet_entry_t *e = nullptr;
      while (!stop) {
        int i = (int)(rounds % 16);
        Mac host = {0x00, 0x0b, 0xca, 0xfe, (uint8_t)(i % 6), (uint8_t)(3 + i % 4)};
        EVENTHANDLER_INVOKE(tnp_nbr_tbl_change, (int)(rounds % 3 != 0), host.data(),
                            (uint32_t)(0x13 + i % 4), (uint32_t)idx[i % 3]);
        kalmet_vc_port_t port = {255, (uint32_t)(i % 2), 1, 0};
        if (e == nullptr) {
          e = kalmet_test_entry_add(1, (uint32_t)(1 + i % 3), 0, 1, &port, 1, 0);
        } else if (i % 3 == 0) {
          kalmet_test_entry_delete(e);
          e = nullptr;
        } else {
          kalmet_test_entry_change(e, &port, 1);
        }
        kelvo_fdb_mac_op(1 + 2 * (i % 2), 0x0a010200u + (uint32_t)i, nullptr, h);
        EVENTHANDLER_INVOKE(mastership_change, (int)(rounds % 2));
        rounds++;
      }
      if (e != nullptr) {
        kalmet_test_entry_delete(e);
      }
      return rounds;
    };
    long churned = 0, fired = 0;
    std::thread w1([&] { churned = churn(); }), w2([&] { fired = events(); });
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) {
      ts.emplace_back(receiver, t);
    }
    for (auto &t : ts) {
      t.join();
    }
    stop = true;
    w1.join();
    w2.join();
    if (sent != ok + dropped || ok == 0 || churned == 0 || fired == 0) {
      return "sent " + std::to_string(sent) + " ok " + std::to_string(ok);
    }
    return std::string(kern_malloc_inuse("mbuf") == 0 ? "ok" : "leak");
  });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

// A function that runs with the handle's mutex held checks it: called
// without the mutex it panics in the builds with lock assertions; with the
// mutex it answers.
TEST(KelvoConcurrency, LockAssertFiresWithoutTheMutex) {
#if !defined(TAVIX_LOCK_ASSERTS)
  GTEST_SKIP() << "lock assertions are compiled only into the sanitizer and debug builds";
#else
  const Mac mac = {0, 0x11, 0x22, 0x33, 0x44, 5};
  auto setup = [mac] {
    static Sink sink;
    kelvo_handle_t *h = kelvo_lib_init();
    return std::make_pair(h, add_ifd(h, "em5", KELVO_IFD_PHYS, mac, 1514, &sink));
  };
  auto held = tavix::kernel_testing::in_child([&] {
    auto [h, cid] = setup();
    kelvo_lock(h);
    int nh = kelvo_find_dir_nh(h, cid);
    kelvo_unlock(h);
    return std::to_string(nh);
  });
  EXPECT_EQ(held.status, 0) << held.out;
  EXPECT_EQ(held.out, "38");
  auto bare = tavix::kernel_testing::in_child([&] {
    auto [h, cid] = setup();
    return std::to_string(kelvo_find_dir_nh(h, cid));
  });
  ASSERT_TRUE(WIFEXITED(bare.status)) << bare.out;
  EXPECT_EQ(WEXITSTATUS(bare.status), 3) << bare.out;
  EXPECT_EQ(bare.out.rfind("PANIC: mutex KELVO lock not owned\n", 0), 0u) << bare.out;
#endif
}

// The forwarding decision runs under the read side of the lock; a broadcast
// whose source MAC must be learnt changes nothing there and asks for the
// exclusive side, under which the same question learns the MAC. A learnt
// MAC is then looked up under the read side, its hit counted.
TEST(KelvoConcurrency, LearningWaitsForTheExclusiveSide) {
  auto c = tavix::kernel_testing::in_child([] {
    static Sink sink;
    kelvo_handle_t *h = kelvo_lib_init();
    int cid = add_ifd(h, "em5", KELVO_IFD_PHYS, {0, 0x11, 0x22, 0x33, 0x44, 5}, 1514, &sink);
    kelvo_client_t *em5 = h->kh_clients[cid];
    const Mac host = {0x00, 0x0b, 0xca, 0xfe, 0x01, 0x07};
    kelvo_pkt_ctx_t bc;
    memset(&bc, 0, sizeof(bc));
    memset(bc.pc_dmac, 0xff, 6);
    memcpy(bc.pc_smac, host.data(), 6);
    bc.pc_bcast = 1;
    bc.pc_vlan = KELVO_VLAN_NONE;
    bc.pc_ethertype = 0x0806;
    std::string out;
    struct rm_priotracker tr;
    uint8_t to_me = 0;
    kelvo_rlock(h, &tr);
    int r = kelvo_fdb_lookup(h, em5, &to_me, &bc);
    bool absent = kelvo_fdb_find(h->kh_fdb->fd_untagged, host.data()) == nullptr;
    kelvo_runlock(h, &tr);
    out += "read " + std::to_string(r) + " me " + std::to_string(to_me) +
           (absent ? " absent" : " present") + "; ";
    to_me = 0;
    kelvo_lock(h);
    r = kelvo_fdb_lookup(h, em5, &to_me, &bc);
    absent = kelvo_fdb_find(h->kh_fdb->fd_untagged, host.data()) == nullptr;
    int nh = kelvo_find_dir_nh(h, cid);
    kelvo_unlock(h);
    out += "exclusive " + std::to_string(r) + " me " + std::to_string(to_me) +
           (absent ? " absent" : " present") + "; ";
    kelvo_pkt_ctx_t uc;
    memset(&uc, 0, sizeof(uc));
    memcpy(uc.pc_dmac, host.data(), 6);
    uc.pc_vlan = KELVO_VLAN_NONE;
    to_me = 0;
    kelvo_rlock(h, &tr);
    r = kelvo_fdb_lookup(h, em5, &to_me, &uc);
    uint32_t hits = kelvo_fdb_find(h->kh_fdb->fd_untagged, host.data())->fe_hits;
    kelvo_runlock(h, &tr);
    out += "unicast " + std::string(r == nh ? "direct" : std::to_string(r)) + " hits " +
           std::to_string(hits);
    return out;
  });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "read -2 me 0 absent; exclusive -1 me 1 present; unicast direct hits 1");
}

// The forwarding decision runs with either side of the lock held: without
// a lock it panics in the builds with lock assertions; a function that
// changes the tables still wants the exclusive side and panics under the
// read side alone.
TEST(KelvoConcurrency, ReadSideAssertFiresWithoutTheLock) {
#if !defined(TAVIX_LOCK_ASSERTS)
  GTEST_SKIP() << "lock assertions are compiled only into the sanitizer and debug builds";
#else
  struct Case {
    const char *name;
    int hold;          // 0 none, 1 read side, 2 exclusive side
    bool lookup;       // kelvo_fdb_lookup, else kelvo_find_dir_nh
    const char *panic; // nullptr: answers
  } cases[] = {
      {"lookup, no lock", 0, true, "PANIC: rmlock KELVO lock not locked\n"},
      {"lookup, read side", 1, true, nullptr},
      {"lookup, exclusive side", 2, true, nullptr},
      {"table function, read side", 1, false, "PANIC: mutex KELVO lock not owned\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    auto c = tavix::kernel_testing::in_child([&] {
      static Sink sink;
      kelvo_handle_t *h = kelvo_lib_init();
      int cid = add_ifd(h, "em5", KELVO_IFD_PHYS, {0, 0x11, 0x22, 0x33, 0x44, 5}, 1514, &sink);
      kelvo_pkt_ctx_t ctx;
      memset(&ctx, 0, sizeof(ctx));
      const uint8_t em5_mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 5};
      memcpy(ctx.pc_dmac, em5_mac, 6);
      ctx.pc_vlan = KELVO_VLAN_NONE;
      struct rm_priotracker tr;
      if (k.hold == 1) {
        kelvo_rlock(h, &tr);
      } else if (k.hold == 2) {
        kelvo_lock(h);
      }
      uint8_t to_me = 0;
      int r = k.lookup ? kelvo_fdb_lookup(h, h->kh_clients[cid], &to_me, &ctx)
                       : kelvo_find_dir_nh(h, cid);
      if (k.hold == 1) {
        kelvo_runlock(h, &tr);
      } else if (k.hold == 2) {
        kelvo_unlock(h);
      }
      // em5's own MAC is received locally.
      return std::to_string(r) + " " + std::to_string(to_me);
    });
    if (k.panic == nullptr) {
      EXPECT_EQ(c.status, 0) << c.out;
      EXPECT_EQ(c.out, "-1 1");
    } else {
      ASSERT_TRUE(WIFEXITED(c.status)) << c.out;
      EXPECT_EQ(WEXITSTATUS(c.status), 3) << c.out;
      EXPECT_EQ(c.out.rfind(k.panic, 0), 0u) << c.out;
    }
  }
#endif
}

} // namespace
