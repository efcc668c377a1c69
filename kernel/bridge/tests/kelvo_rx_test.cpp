// Bridge tests: the three receive paths, the debug record and the rings.
#include "kelvo_suite.h"

namespace {

using namespace tavix::kelvo_test;

// ---- receive paths ----

struct Bridge {
  // Each Sink is handed to its client at registration and collects what the bridge passes to that
  // client's output; later tests read its frames, args and result.
  kelvo_handle_t *h;
  Sink vb, phys, vcp, proto;
  // These are the client ids the handle returned at registration, used to index kh_clients.
  int vb_id, phys_id, vcp_id, proto_id;
  // Every test builds a fresh handle with four clients: bme0 virtual, em3 physical, vcp-0, and the
  // protocol client eio.
  Bridge() {
    h = kelvo_lib_init();
    vb_id = add_ifd(h, "bme0", KELVO_IFD_VIRTUAL_BME, kVbMac, 1514, &vb, 0x4b);
    phys_id = add_ifd(h, "em3", KELVO_IFD_PHYS, kPhysMac, 1514, &phys, 0x107);
    vcp_id = add_ifd(h, "vcp-0", KELVO_IFD_VCP, kVcpMac, 1514, &vcp);
    kelvo_client_info_t ci = proto_info("eio", 1, &proto);
    proto_id = kelvo_register(h, &ci);
  }
};

// Each drop case names the input client, the expected message and result, the handle counter that
// must reach 1, and the debug reason, if any.
TEST_F(Kelvo, BridgingReceiveDrops) {
  struct Case {
    const char *name;
    std::function<Bytes()> frame;
    int from; // 0 vb, 1 phys, 2 vcp, 3 proto
    std::string message;
    int result;
    // This points to the handle counter that must read 1. The matching client counter is chosen
    // from it further down.
    uint64_t kelvo_handle_t::*counter;
    // A reason of 0 means the drop must leave the debug record empty.
    uint32_t reason;
  } cases[] = {
      {"short", [] { return Bytes(10, 1); }, 1, "RX: (CID 1): Packet parsing FAILED\n", -1,
       &kelvo_handle_t::kh_in_errors, 0},
      {"mim from proto",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8852);
         return pad(f, 60);
       },
       3, "RX: (CID 3): MAC-in-MAC packet INVALID Client ID\n", -1, &kelvo_handle_t::kh_in_errors,
       0},
      {"double tagged",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8100);
         vlan(f, 4092, 0x8100);
         vlan(f, 7, 0x0800);
         return pad(f, 64);
       },
       1, "RX: (CID 1): SVLAN packet DROPPED\n", -1, &kelvo_handle_t::kh_in_errors, 0},
      {"vlan 100",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8100);
         vlan(f, 100, 0x0800);
         return pad(f, 64);
       },
       1, "RX: (CID 1): VLAN tag 100 NOT SUPPORTED\n", -1, &kelvo_handle_t::kh_in_errors, 0},
      {"no next hop", [] { return ip_frame(1); }, 2, "", -1, &kelvo_handle_t::kh_lookup_fail,
       KELVO_DBG_NO_NH},
      // bme0 carries flag 0x40: internal-VLAN next hop A, never set, is
      // the discard next hop 0.
      {"vlan 4092 discarded",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8100);
         vlan(f, 4092, 0x0800);
         return pad(f, 64);
       },
       0, "", 0, &kelvo_handle_t::kh_discards, KELVO_DBG_DISCARD},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      Bridge b;
      // from indexes this array, so the table does not depend on which ids the handle hands out.
      int ids[] = {b.vb_id, b.phys_id, b.vcp_id, b.proto_id};
      kelvo_client_t *in = b.h->kh_clients[ids[k.from]];
      // The {7} split puts the Ethernet header across two mbufs. Every drop must still free the
      // whole chain.
      int r = kelvo_rx(chain(k.frame(), {7}), b.h, ids[k.from], nullptr);
      if (r != k.result || (!k.message.empty() && !recorded(k.message))) {
        return "result " + std::to_string(r);
      }
      // Even a dropped frame counts once as received, on the handle and on its input client.
      if (b.h->*k.counter != 1 || kelvo_handle_count(b.h, KELVO_FC_RX_FRAMES) != 1 ||
          kelvo_client_count(in, KELVO_FC_RX_FRAMES) != 1) {
        return std::string("counters");
      }
      // Handle in-errors pair with client in-errors and handle discards with client discards. Any
      // other counter, here lookup failures, pairs with kc_lookup_fail.
      bool client_counted = k.counter == &kelvo_handle_t::kh_in_errors  ? in->kc_in_errors == 1
                            : k.counter == &kelvo_handle_t::kh_discards ? in->kc_discards == 1
                                                                        : in->kc_lookup_fail == 1;
      if (!client_counted) {
        return std::string("client counter");
      }
      // Reason 0 requires an empty record. Otherwise there must be exactly one entry, with that
      // reason.
      uint16_t used = b.h->kh_debug.dr_used;
      if ((k.reason == 0 && used != 0) ||
          (k.reason != 0 && (used != 1 || b.h->kh_debug.dr_entries[0].de_reason != k.reason))) {
        return std::string("debug record");
      }
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
  expect_ok([] {
    Bridge b;
    // Even with a null handle the chain must be freed, as the final mbufs_in_use check shows.
    if (kelvo_rx(nullptr, b.h, 3, nullptr) != -1 || !recorded("RX: (CID 3): Packet NULL\n") ||
        kelvo_rx(chain(ip_frame(1)), nullptr, 3, nullptr) != -1 ||
        !recorded("RX: (CID 3): kelvo handle NULL\n") || mbufs_in_use() != 0) {
      return std::string("null");
    }
    return std::string("ok");
  });
}

// An outer 0x8852 header addressed to em3's MAC is removed, and the inner frame to bme0 is
// received again on em3. As a result, one arrival counts as two received frames and one MAC-in-MAC
// receive.
TEST_F(Kelvo, MacInMacFromPhysicalIsReceivedAgain) {
  expect_ok([] {
    Bridge b;
    Bytes inner = ip_frame(1, kVbMac);
    Bytes f = eth(kPhysMac, kPeer, 0x8852);
    f.insert(f.end(), inner.begin(), inner.end());
    kelvo_rx(chain(f, {3, 16}), b.h, b.phys_id, nullptr);
    kelvo_client_t *in = b.h->kh_clients[b.phys_id];
    // The single debug entry describes the inner frame: destination kVbMac, input client em3.
    const kelvo_debug_entry_t &e = b.h->kh_debug.dr_entries[0];
    bool ok = kelvo_handle_count(b.h, KELVO_FC_RX_FRAMES) == 2 &&
              kelvo_client_count(in, KELVO_FC_RX_FRAMES) == 2 && in->kc_mim_rx == 1 &&
              b.h->kh_mim_rx == 1 &&
              kelvo_client_count(in, KELVO_FC_RX_CLASS + (int)KELVO_PC_MIM) == 1 &&
              kelvo_client_count(in, KELVO_FC_RX_CLASS + (int)KELVO_PC_IPV4) == 1 &&
              kelvo_client_count(in, KELVO_FC_RX_CLASS + (int)KELVO_PC_ICMP) == 1 &&
              b.h->kh_debug.dr_used == 1 && memcmp(e.de_ctx.pc_dmac, kVbMac.data(), 6) == 0 &&
              e.de_ctx.pc_in_cid == b.phys_id && mbufs_in_use() == 0;
    return std::string(ok ? "ok" : "not received again");
  });
}

TEST_F(Kelvo, DebugRecordFoldsRepeatsAndStopsWhenFull) {
  expect_ok([] {
    Bridge b;
    // 1000 identical frames with no next hop fold into one entry whose count reaches 1000.
    for (int i = 0; i < 1000; i++) {
      kelvo_rx(chain(ip_frame(1)), b.h, b.vcp_id, nullptr);
    }
    kelvo_debug_record_t &d = b.h->kh_debug;
    if (d.dr_used != 1 || d.dr_entries[0].de_count != 1000 ||
        d.dr_entries[0].de_reason != KELVO_DBG_NO_NH) {
      return "fold " + std::to_string(d.dr_entries[0].de_count);
    }
    // Each of the 30 destinations differs from kPeer's last byte 0xee, so none folds into the
    // existing entry. The record stops at 20 entries (1 old + 19 new) and sets dr_rearm.
    for (int i = 0; i < 30; i++) {
      Mac dst = kPeer;
      dst[5] = (uint8_t)i;
      kelvo_rx(chain(ip_frame(1, dst)), b.h, b.vcp_id, nullptr);
    }
    if (d.dr_used != 20 || !d.dr_rearm) {
      return "full " + std::to_string(d.dr_used);
    }
    kelvo_trace_options_t o;
    memset(&o, 0, sizeof(o));
    // Actions run on the next received frame. That frame then starts the emptied record with count
    // 1, and to_actions is cleared afterwards.
    o.to_actions = KELVO_DBG_ACT_RESET_REC;
    kelvo_set_trace_options(b.h, &o);
    kelvo_rx(chain(ip_frame(1)), b.h, b.vcp_id, nullptr);
    if (d.dr_used != 1 || d.dr_entries[0].de_count != 1 || b.h->kh_trace.to_actions != 0 ||
        !recorded("kelvo_dbg_flag_proc RESET PKT REC done.")) {
      return std::string("reset");
    }
    // Action 2 empties the trace ring: only its own message is left.
    o.to_actions = KELVO_DBG_ACT_RESET_TRACE;
    kelvo_set_trace_options(b.h, &o);
    kelvo_rx(chain(ip_frame(1)), b.h, b.vcp_id, nullptr);
    std::vector<std::string> t = ring_texts(kelvo_trace_mod);
    if (t.size() != 1 || t[0] != "kelvo_dbg_flag_proc RESET trace done.") {
      return std::string("trace reset");
    }
    return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
  });
}

TEST_F(Kelvo, TraceLineAndTraceSysctl) {
  // The kernel is booted in a child, so the test uses the kernel's own handle and its sysctl.
  Child c = in_child([] {
    provide_kernel();
    arm_env();
    kern_boot();
    kelvo_handle_t *h = kernel_kelvo_h;
    kelvo_pkt_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    memcpy(ctx.pc_dmac, kPeer.data(), 6);
    memcpy(ctx.pc_smac, kOther.data(), 6);
    ctx.pc_ethertype = 0x0800;
    // A VLAN of 0xffff is printed as Vtag 0xffff in the trace line checked at the end.
    ctx.pc_vlan = 0xffff;
    ctx.pc_nh_idx = 5;
    ctx.pc_in_cid = 2;
    std::string out;
    struct Opt {
      uint32_t flags;
      Mac smac, dmac;
      uint32_t cid;
    } opts[] = {
        {0, kOther, kPeer, 2},  // off
        {2, kOther, kPeer, 0},  // destination matches
        {2, kOther, kOther, 0}, // destination differs
        {1, kOther, kOther, 0}, // source matches
        {4, kPeer, kPeer, 2},   // client matches
        {4, kPeer, kPeer, 3},   // client differs
    };
    // Flag 1 filters on the source, 2 on the destination and 4 on the client, and only the
    // selected field decides. For example, the source-match row traces although its destination
    // differs. The digits collected are 010110.
    for (const Opt &op : opts) {
      kelvo_trace_options_t o;
      memset(&o, 0, sizeof(o));
      o.to_flags = op.flags;
      memcpy(o.to_smac, op.smac.data(), 6);
      memcpy(o.to_dmac, op.dmac.data(), 6);
      o.to_cid = op.cid;
      // Written as user space would, through the write-only sysctl.
      if (sysctlbyname("debug.kelvo_trace", nullptr, nullptr, &o, sizeof(o)) != 0) {
        return std::string("sysctl");
      }
      // ring_count includes folded repeats, so the difference counts lines written even when a
      // line repeats the previous one.
      uint64_t before = ring_count(kelvo_trace_mod);
      kelvo_debug_trace_module_update(h, &ctx);
      out += std::to_string(ring_count(kelvo_trace_mod) - before);
    }
    int v = 0;
    size_t len = sizeof(v);
    // Reading the write-only sysctl fails with -1. The last ring line shows the trace format built
    // from ctx.
    out += " read " + std::to_string(sysctlbyname("debug.kelvo_trace", &v, &len, nullptr, 0));
    out += " " + ring_texts(kelvo_trace_mod).back();
    return out;
  });
  EXPECT_EQ(c.out,
            "010110 read -1 00:aa:bb:cc:dd:ee-00:01:02:03:04:05-Eth 0x800 - Vtag 0xffff, NH 5 "
            "Client 2");
}

TEST_F(Kelvo, RingWrapsAt1024AndFoldsRepeats) {
  expect_ok([] {
    // The call is needed only to set up the rings; the returned handle is unused.
    kelvo_lib_init();
    kelvo_log_ring_t *r = kelvo_err_mod;
    kelvo_error("first %d", 1);
    kelvo_error("first %d", 1);
    // The repeat folds into entry 0, so next stays at 1 and the count rises to 2.
    if (r->lr_next != 1 || r->lr_entries[0].le_count != 2) {
      return std::string("fold");
    }
    // 1023 more distinct messages fill entries 1 to 1023, so next returns to 0 and the wrapped
    // flag is set.
    for (int i = 1; i < 1024; i++) {
      kelvo_error("msg %d", i);
    }
    if (r->lr_next != 0 || !r->lr_wrapped || r->lr_entries[1023].le_count != 1) {
      return std::string("wrap");
    }
    // At position 0 after a wrap the newest entry is the last one.
    kelvo_error("msg %d", 1023);
    if (r->lr_next != 0 || r->lr_entries[1023].le_count != 2) {
      return std::string("fold after wrap");
    }
    // This overwrites entry 0, which held "first 1", so reading from next yields msg 1 to msg 1023
    // and then next: 1024 texts.
    kelvo_error("next");
    std::vector<std::string> t = ring_texts(r);
    if (r->lr_next != 1 || t.size() != 1024 || t.front() != "msg 1" || t.back() != "next") {
      return std::string("order");
    }
    std::string longtext(300, 'x');
    // Since next is 1, the 300-byte text lands in entry 1, cut to 127 bytes.
    kelvo_error("%s", longtext.c_str());
    return r->lr_entries[1].le_len == 127 ? std::string("ok") : std::string("long");
  });
}

// The relay chooses at most one output and passes the frame on unchanged with the caller's
// argument. When no output is chosen the frame is refused with -1.
TEST_F(Kelvo, VupRelayChoosesItsOutput) {
  // IP protocol 84 to bme0's MAC from bme0 goes to the protocol client (sink 3), not back to bme0.
  Bytes ttp_to_vb = ip_frame(84, kVbMac);
  struct Case {
    const char *name;
    Bytes frame;
    int from; // 0 vb, 1 phys, 2 vcp, 3 proto
    int to;   // sink index, -1 none
    int result;
  } cases[] = {
      {"unicast from vb", ip_frame(1, kPeer), 0, 2, 0},
      {"broadcast from vcp", ip_frame(1, kBcast), 2, 0, 0},
      {"broadcast from vb", ip_frame(1, kBcast), 0, 2, 0},
      {"unicast from vcp to other", ip_frame(1, kPeer), 2, -1, -1},
      {"ttp direction 3 to vb", ttp_to_vb, 0, 3, 0},
      {"to vb from vcp", ip_frame(1, kVbMac), 2, 0, 0},
      {"to vb from vb", ip_frame(1, kVbMac), 0, -1, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      // The RE type is set in the child before the bridge is built; the table's choices hold for
      // type 32.
      qvt_re_type = 32;
      Bridge b;
      Sink *sinks[] = {&b.vb, &b.phys, &b.vcp, &b.proto};
      int ids[] = {b.vb_id, b.phys_id, b.vcp_id, b.proto_id};
      char prio = 1;
      int r = kelvo_vup_rx(chain(k.frame, {13}), b.h, ids[k.from], &prio);
      if (r != k.result) {
        return "result " + std::to_string(r);
      }
      for (int i = 0; i < 4; i++) {
        size_t want = i == k.to ? 1 : 0;
        // Only the chosen sink holds one frame, equal to the input and passed &prio; every other
        // sink stays empty.
        if (sinks[i]->frames.size() != want ||
            (want && (sinks[i]->frames[0] != k.frame || sinks[i]->args[0] != &prio))) {
          return "sink " + std::to_string(i);
        }
      }
      // A relayed frame counts as sent on the handle and on the chosen client. A refused one
      // counts as sent nowhere.
      bool counted =
          k.to >= 0 ? kelvo_handle_count(b.h, KELVO_FC_TX_FRAMES) == 1 &&
                          kelvo_client_count(b.h->kh_clients[ids[k.to]], KELVO_FC_TX_FRAMES) == 1
                    : kelvo_handle_count(b.h, KELVO_FC_TX_FRAMES) == 0;
      return std::string(counted && mbufs_in_use() == 0 ? "ok" : "counters");
    });
  }
  expect_ok([] {
    Bridge b;
    // When vcp-0's callback returns -5, the relay returns -1, counts a callback failure on the
    // handle and counts an output error on vcp-0.
    b.vcp.result = -5;
    Bytes mim = eth(kPeer, kOther, 0x8852);
    pad(mim, 60);
    bool ok = kelvo_vup_rx(chain(ip_frame(1, kPeer)), b.h, b.vb_id, nullptr) == -1 &&
              recorded("Client o/p callback failed \n") && b.h->kh_cb_fail == 1 &&
              b.h->kh_clients[b.vcp_id]->kc_out_errors == 1 &&
              kelvo_vup_rx(chain(mim), b.h, b.vcp_id, nullptr) == -1 && b.h->kh_in_errors == 1 &&
              mbufs_in_use() == 0;
    return std::string(ok ? "ok" : "failures");
  });
}

// A delivery is counted when the receive path chooses its outputs; a frame
// that then does not go out (MTU, failing callback) must leave every
// delivery counter (handle and client, frames, bytes, protocol classes) as
// it found it, whatever path it took.
TEST_F(Kelvo, OnlyFramesThatGoOutCountAsDelivered) {
  const Mac host = {0x00, 0x0b, 0xca, 0xfe, 0x01, 0x07};
  const Mac flood_mac = {0x00, 0x0b, 0xca, 0xfe, 0x01, 0x01};
  struct Case {
    const char *name;
    int path;       // 0 kelvo_rx unicast to a host behind em3, 1 flood, 2 vup relay to vcp-0
    int out_result; // the output client's callback result
    uint32_t out_mtu;
    int result;
    uint64_t delivered; // frames counted as sent
  } cases[] = {
      {"unicast delivered", 0, 0, 1514, 0, 1}, {"unicast callback fails", 0, -1, 1514, -1, 0},
      {"unicast too long", 0, 0, 59, -1, 0},   {"flood: one of three goes out", 1, 0, 1514, 0, 1},
      {"relay delivered", 2, 0, 1514, 0, 1},   {"relay callback fails", 2, -1, 1514, -1, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      // Type 32 is set only for the relay path; the other paths keep the current value.
      qvt_re_type = k.path == 2 ? 32 : qvt_re_type;
      Bridge b;
      Sink em4, em5;
      int r;
      Bytes f;
      if (k.path == 0) {
        // The host is learnt behind em3 from a broadcast it sends there.
        Bytes learn = eth(kBcast, host, 0x0806);
        kelvo_rx(chain(pad(learn, 60)), b.h, b.phys_id, nullptr);
        b.phys.result = k.out_result;
        // MTU 59 is one byte short of the 60-byte frame, so that case is refused after em3 was
        // chosen.
        b.h->kh_clients[b.phys_id]->kc_info.ci_mtu = k.out_mtu;
        uint64_t before = kelvo_handle_count(b.h, KELVO_FC_TX_FRAMES);
        f = ip_frame(1, host);
        r = kelvo_rx(chain(f), b.h, b.vcp_id, nullptr);
        // The learning broadcast must not have counted as sent, or every total below would be off
        // by one.
        if (before != 0) {
          return std::string("learning delivered");
        }
      } else if (k.path == 1) {
        // Members em3, em4 (MTU too small) and em5 (callback fails).
        add_ifd(b.h, "em4", KELVO_IFD_PHYS, {0, 0x11, 0x22, 0x33, 0x44, 4}, 59, &em4);
        add_ifd(b.h, "em5", KELVO_IFD_PHYS, {0, 0x11, 0x22, 0x33, 0x44, 5}, 1514, &em5);
        em5.result = -1;
        kelvo_lock(b.h);
        // A forwarding entry for flood_mac is added under the handle lock. The frame to it then
        // goes to the members, where em4's MTU and em5's failing callback stop two of them,
        // leaving one delivery and result 0.
        kelvo_fdb_entry_add(b.h->kh_fdb, b.h->kh_fdb->fd_untagged, flood_mac.data(), 0xffff, 1,
                            nullptr, 0);
        kelvo_unlock(b.h);
        f = ip_frame(1, flood_mac);
        r = kelvo_rx(chain(f), b.h, b.vcp_id, nullptr);
      } else {
        f = ip_frame(1, kPeer); // from bme0 to the VC port
        b.vcp.result = k.out_result;
        r = kelvo_vup_rx(chain(f), b.h, b.vb_id, nullptr);
      }
      if (r != k.result) {
        return "result " + std::to_string(r);
      }
      uint64_t frames = 0, bytes = 0, classes = 0;
      // The sent counters are summed over every registered client, so a count left behind on any
      // client shows up.
      for (kelvo_client_t *c : b.h->kh_clients) {
        if (c != NULL) {
          frames += kelvo_client_count(c, KELVO_FC_TX_FRAMES);
          bytes += kelvo_client_count(c, KELVO_FC_TX_BYTES);
          for (int pc = 0; pc < KELVO_PROTO_CLASSES; pc++) {
            classes += kelvo_client_count(c, KELVO_FC_TX_CLASS + pc);
          }
        }
      }
      uint64_t len = f.size();
      // An ICMP frame counts in two classes: IPv4 and ICMP.
      uint64_t tx_frames = kelvo_handle_count(b.h, KELVO_FC_TX_FRAMES);
      uint64_t tx_bytes = kelvo_handle_count(b.h, KELVO_FC_TX_BYTES);
      // Worked: one delivered 60-byte ICMP frame gives 1 frame, 60 bytes and 2 classes, both on
      // the handle and summed over the clients. A frame that was refused leaves all of them at 0.
      if (tx_frames != k.delivered || tx_bytes != k.delivered * len || frames != k.delivered ||
          bytes != k.delivered * len || classes != 2 * k.delivered) {
        return "counted " + std::to_string(tx_frames) + " " + std::to_string(tx_bytes) + " " +
               std::to_string(frames) + " " + std::to_string(bytes) + " " + std::to_string(classes);
      }
      // No client may keep a reference that was taken while outputs were chosen.
      for (kelvo_client_t *c : b.h->kh_clients) {
        if (c != NULL && kelvo_client_refs(c) != 0) {
          return std::string("reference kept");
        }
      }
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
}

TEST_F(Kelvo, ZevRelayEncapsulatesTowardsThePhysicalPort) {
  expect_ok([] {
    // These globals fix the zev context: with slot 0 and vm 1, python_gre(out, 1, 0) gives the
    // expected encapsulation.
    qvt_re_type = 180;
    qvt_re_slotid = 0;
    vm_index = 1;
    Bridge b;
    Bytes out = ip_frame(17, kPeer, 0x0a000009);
    // 98 bytes = 60 + 14 + 20 + 4, the frame wrapped in Ethernet, IPv4 and GRE on its way to em3.
    if (kelvo_zev_rx(chain(out), b.h, b.vb_id, nullptr) != 0 || b.phys.frames.size() != 1 ||
        b.phys.frames[0].size() != 98 || b.phys.frames[0] != python_gre(out, 1, 0)) {
      return std::string("encapsulated");
    }
    Bytes in = ip_frame(17, kVbMac);
    Bytes mim = eth(kPhysMac, kPeer, 0x8852);
    mim.insert(mim.end(), in.begin(), in.end());
    // Both a plain frame to bme0 and the same frame wrapped in an 0x8852 header from em3 reach
    // bme0 as the original 60 bytes.
    if (kelvo_zev_rx(chain(in), b.h, b.phys_id, nullptr) != 0 ||
        kelvo_zev_rx(chain(mim, {20}), b.h, b.phys_id, nullptr) != 0 || b.vb.frames.size() != 2 ||
        b.vb.frames[0] != in || b.vb.frames[1] != in) {
      return std::string("to vb");
    }
    // An 8-byte frame cannot yield a context, so the call returns -1 and em3 counts one input
    // error.
    if (kelvo_zev_rx(chain(Bytes(8, 0)), b.h, b.phys_id, nullptr) != -1 ||
        b.h->kh_clients[b.phys_id]->kc_in_errors != 1) {
      return std::string("context");
    }
    return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
  });
}

} // namespace
