// Forwarding tables: the next-hop table's layout and exhaustion, client
// entries and special next hops, forwarding through kelvo_rx (unicast,
// to-me, flood, discard, indirect, global MACs, MTU), learning, slot lists,
// mac-to-me, the neighbour and device-route handlers and the range checks
// on member ids and slots. Each test runs in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kern_child.h"

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/kalmet.h>
#include <qkern/qevents.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_fdb.h"
#include "kelvo_test_util.h"

namespace {

using namespace tavix::kelvo_test;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac kVbMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const Mac kPhysA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const Mac kPhysB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
const Mac kVcpMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x03};
const Mac kUserVcp = {0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9};
// Learnable source MACs on every platform.
const Mac kHostX = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x07};
const Mac kHostY = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x08};

long mbufs_in_use() {
  return kern_malloc_inuse("mbuf");
}

void expect_ok(const std::function<std::string()> &fn) {
  Child c = in_child(fn);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

Bytes frame(const Mac &dst, const Mac &src, size_t len = 60, uint16_t type = 0x0800) {
  Bytes f = eth(dst, src, type);
  return pad(f, len);
}

Bytes tagged(const Mac &dst, const Mac &src, uint16_t tag, size_t len = 64) {
  Bytes f = eth(dst, src, 0x8100);
  vlan(f, tag, 0x0800);
  return pad(f, len);
}

// A TTP frame (IPv4 protocol 84).
Bytes ttp_frame(const Mac &dst, const Mac &src) {
  Bytes f = eth(dst, src, 0x0800);
  ipv4(f, 84, 0x0a000002, 0x0a000001);
  return pad(f, 60);
}

// bme0 (receive next hops 1 and 2, S-VLAN A, internal VLAN B), two
// physical ports, a VC port and the EIO-like PROTO client (receive next hop
// 3, S-VLAN B).
struct Bridge {
  kelvo_handle_t *h;
  Sink vb, a, b, vcp, proto;
  int vb_id, a_id, b_id, vcp_id, proto_id;
  explicit Bridge(const Mac &vb_mac = kVbMac) {
    h = kelvo_lib_init();
    vb_id = add_ifd(h, "bme0", KELVO_IFD_VIRTUAL_BME, vb_mac, 1514, &vb, 0x4b);
    a_id = add_ifd(h, "em1", KELVO_IFD_PHYS, kPhysA, 1514, &a);
    b_id = add_ifd(h, "em2", KELVO_IFD_PHYS, kPhysB, 1514, &b);
    vcp_id = add_ifd(h, "vcp-0", KELVO_IFD_VCP, kVcpMac, 1514, &vcp);
    kelvo_client_info_t ci = proto_info("eio", 1, &proto, 10240);
    ci.ci_flags = 0x14;
    proto_id = kelvo_register(h, &ci);
  }
  kelvo_nh_table_t *nht() const { return h->kh_nht; }
  int dir_nh(int cid) const { return locked_find_dir_nh(h, cid); }
  // Teaches the bridge that mac sits behind client cid (a broadcast from it).
  void learn(int cid, const Mac &mac) { kelvo_rx(chain(frame(kBcast, mac)), h, cid, nullptr); }
};

// Every cut of the frame into two pieces, and none: the frame delivered
// each time to `to` and nowhere else, byte for byte.
std::string rx_every_cut(Bridge &br, const Bytes &f, int from, Sink *to,
                         std::vector<Sink *> others) {
  for (size_t cut = 0; cut <= f.size(); cut++) {
    size_t before = to->frames.size();
    std::vector<size_t> cuts;
    if (cut > 0 && cut < f.size()) {
      cuts.push_back(cut);
    }
    int r = kelvo_rx(chain(f, cuts), br.h, from, nullptr);
    if (r != 0 || to->frames.size() != before + 1 || to->frames.back() != f) {
      return "cut " + std::to_string(cut) + " result " + std::to_string(r);
    }
    for (Sink *o : others) {
      if (!o->frames.empty()) {
        return "other sink at cut " + std::to_string(cut);
      }
    }
  }
  return "";
}

// ---- next-hop table ----

TEST(KelvoFdb, NextHopLayoutAndExhaustion) {
  expect_ok([] {
    Checks want;
    kelvo_handle_t *h = kelvo_lib_init();
    kelvo_nh_table_t *t = h->kh_nht;
    want(t->nt_nh[0].nh_valid && t->nt_nh[0].nh_kind == KELVO_NH_DISCARD, "discard 0");
    want(t->nt_nh[1].nh_valid && t->nt_nh[1].nh_kind == KELVO_NH_FLOOD && t->nt_nh[1].nh_state == 0,
         "flood 1");
    for (int p = 0; p < KELVO_NH_FLOOD_MEMBERS; p++) {
      want(t->nt_nh[1].nh_u.nh_members[p] == -1, "flood member free");
    }
    for (int s = 0; s < 36; s++) {
      const kelvo_nh_t &nh = t->nt_nh[2 + s];
      want(nh.nh_valid && nh.nh_kind == KELVO_NH_INDIRECT && nh.nh_u.nh_slot == s &&
               nh.nh_state == 1 && t->nt_slot_nh[s] == 2 + s && t->nt_slots[s].is_count == 0 &&
               t->nt_slots[s].is_members[3].im_cid == -1,
           "indirect " + std::to_string(s));
    }
    want(!t->nt_nh[38].nh_valid && t->nt_in_use == 38 && t->nt_active_bmn == -1 &&
             t->nt_slots_in_use == 0 && t->nt_rcv_nh[0] == 0 && t->nt_discard_nh == 0 &&
             t->nt_flood_nh == 1,
         "rest");
    want(kelvo_get_nh(t->nt_nh, 64) == nullptr && recorded("Wrong index 64 asked!!\n"), "index 64");
    want(kelvo_get_nh(t->nt_nh, 38) == nullptr && kelvo_get_nh(t->nt_nh, 37) != nullptr, "get");
    // 26 clients take the 26 direct next hops, lowest first.
    Sink s;
    for (int i = 0; i < 26; i++) {
      std::string name = std::string("em").append(std::to_string(i));
      Mac mac = {0x00, 0x11, 0x22, 0x33, 0x55, (uint8_t)i};
      int cid = add_ifd(h, name.c_str(), KELVO_IFD_PHYS, mac, 1514, &s);
      want(cid == i && locked_find_dir_nh(h, cid) == 38 + i, "client " + name);
    }
    long kelvo_mem = kern_malloc_inuse("kelvo");
    uint32_t entries = kelvo_fdb_count(h->kh_fdb->fd_untagged);
    want(entries == 26 && t->nt_in_use == 64 && t->nt_nh[1].nh_state == 26, "full");
    Mac mac = {0x00, 0x11, 0x22, 0x33, 0x55, 0x77};
    int r = add_ifd(h, "em99", KELVO_IFD_PHYS, mac, 1514, &s);
    want(r == -1 && recorded("We are running out of nh space") &&
             recorded("REGISTER: Client em99 CID 26 FDB Regular Update FAILED\n"),
         "refused");
    want(h->kh_clients[26] == nullptr && kern_malloc_inuse("kelvo") == kelvo_mem &&
             kelvo_fdb_count(h->kh_fdb->fd_untagged) == 26 && t->nt_nh[1].nh_state == 26 &&
             h->kh_nclients == 26,
         "nothing left");
    // A client without an entry of its own still registers.
    want(add_ifd(h, "em98", KELVO_IFD_PHYS, mac, 1514, &s, KELVO_CF_NO_OWN_FDB) == 26 &&
             recorded("kelvo_set_dir_nh failed for cid 26\n"),
         "no own entry");
    // Leaving frees the next hop for the next client.
    want(kelvo_deregister(h, 3) == 0 && t->nt_in_use == 63 && !t->nt_nh[41].nh_valid &&
             t->nt_nh[1].nh_state == 26,
         "freed");
    Mac mac2 = {0x00, 0x11, 0x22, 0x33, 0x55, 0x78};
    int again = add_ifd(h, "em97", KELVO_IFD_PHYS, mac2, 1514, &s);
    want(again == 3 && locked_find_dir_nh(h, again) == 41, "reused");
    return want.result();
  });
}

TEST(KelvoFdb, ClientEntriesSpecialNextHopsAndRemoval) {
  expect_ok([] {
    Checks want;
    Bridge br;
    kelvo_fdb_t *fdb = br.h->kh_fdb;
    kelvo_nh_table_t *t = br.nht();
    want(br.vb_id == 0 && br.a_id == 1 && br.b_id == 2 && br.vcp_id == 3 && br.proto_id == 4,
         "ids");
    kelvo_fdb_entry_t *e = kelvo_fdb_find(fdb->fd_untagged, kPhysA.data());
    want(e != nullptr && e->fe_to_me == 1 && e->fe_vlan == 0xffff &&
             e->fe_nh_idx == (uint32_t)br.dir_nh(br.a_id) && e->fe_owner == br.h->kh_clients[1],
         "ifd entry");
    e = kelvo_fdb_find(fdb->fd_untagged, kUserVcp.data());
    want(e != nullptr && e->fe_to_me == 0 && e->fe_nh_idx == (uint32_t)br.dir_nh(br.proto_id),
         "proto entry");
    // The virtual client's device-route entry has the key of its own entry
    // here (untagged device-route VLAN): refused, recorded, registered.
    want(recorded("KELVO FDB UNTAGGED VIRTUAL IFD UPDATE FAILED - 2:0:0:0:0:10 NH IDX 38\n"),
         "vifd refusal");
    // Flags: 0x80 forwards the own MAC, 0x100 makes no entry.
    Sink s;
    Mac m1 = {0x00, 0x11, 0x22, 0x33, 0x66, 0x01}, m2 = {0x00, 0x11, 0x22, 0x33, 0x66, 0x02};
    int f80 = add_ifd(br.h, "em80", KELVO_IFD_VCP, m1, 1514, &s, 0x80);
    int f100 = add_ifd(br.h, "em100", KELVO_IFD_VCP, m2, 1514, &s, 0x100);
    e = kelvo_fdb_find(fdb->fd_untagged, m1.data());
    want(f80 == 5 && e != nullptr && e->fe_to_me == 0, "0x80");
    want(f100 == 6 && kelvo_fdb_find(fdb->fd_untagged, m2.data()) == nullptr, "0x100");
    // Special next hops by flag; flood holds the physical clients only.
    int vbn = br.dir_nh(br.vb_id), pn = br.dir_nh(br.proto_id);
    want(t->nt_rcv_nh[0] == vbn && t->nt_rcv_nh[1] == vbn && t->nt_rcv_nh[2] == pn &&
             t->nt_svlan_a == vbn && t->nt_svlan_b == pn && t->nt_ivlan_a == 0 &&
             t->nt_ivlan_b == vbn,
         "special");
    const kelvo_nh_t &fl = t->nt_nh[1];
    want(fl.nh_state == 2 && fl.nh_u.nh_members[0] == br.a_id && fl.nh_u.nh_members[1] == br.b_id &&
             fl.nh_u.nh_members[2] == -1,
         "flood");
    // A second PROTO client has the same key.
    Sink s2;
    kelvo_client_info_t p2 = proto_info("eio2", 2, &s2);
    want(kelvo_register(br.h, &p2) == -1 && recorded("KELVO FDB UNTAGGED : ") &&
             recorded("VLAN TAG 65535, L2 PROTO 0, L3 ADDR 0x0") &&
             recorded("MAC 00:ca:fe:00:05:c9 CID 7") && recorded(" EEXISTS\n") &&
             recorded("REGISTER: Client eio2 CID 7 FDB Regular Update FAILED\n"),
         "second proto");
    // Removal: entries, direct next hop, flood place and receive next hops.
    uint32_t in_use = t->nt_in_use;
    want(kelvo_deregister(br.h, br.a_id) == 0 &&
             kelvo_fdb_find(fdb->fd_untagged, kPhysA.data()) == nullptr &&
             t->nt_in_use == in_use - 1 && fl.nh_state == 1 && fl.nh_u.nh_members[0] == -1 &&
             fl.nh_u.nh_members[1] == br.b_id,
         "phys removed");
    want(kelvo_deregister(br.h, br.vb_id) == 0 && t->nt_rcv_nh[0] == 0 && t->nt_rcv_nh[1] == 0 &&
             t->nt_svlan_a == 0 && t->nt_ivlan_b == 0 && t->nt_rcv_nh[2] == pn &&
             kelvo_fdb_find(fdb->fd_untagged, kVbMac.data()) == nullptr,
         "vb removed");
    want(kelvo_deregister(br.h, br.proto_id) == 0 &&
             kelvo_fdb_find(fdb->fd_untagged, kUserVcp.data()) == nullptr && t->nt_rcv_nh[2] == 0,
         "proto removed");
    return want.result();
  });
}

// ---- forwarding ----

TEST(KelvoFdb, UnicastToMeFloodAndDiscardThroughRx) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 84; // TTP directions of environment 3
    tnp_master_re = 1;
    Bridge br;
    // Unicast: a learnt MAC behind B, from A, cut at every offset.
    br.learn(br.b_id, kHostX);
    br.b.frames.clear();
    br.vb.frames.clear();
    want(rx_every_cut(br, frame(kHostX, kPhysA), br.a_id, &br.b, {&br.vb, &br.proto, &br.vcp})
             .empty(),
         "unicast");
    kelvo_client_t *bc = br.h->kh_clients[br.b_id];
    want(kelvo_client_count(bc, KELVO_FC_TX_FRAMES) == 61 &&
             kelvo_fdb_find(br.h->kh_fdb->fd_untagged, kHostX.data())->fe_hits == 61,
         "unicast counters");
    // To the PROTO client's MAC (not to-me): forwarded to it.
    br.b.frames.clear();
    want(rx_every_cut(br, frame(kUserVcp, kPhysA), br.a_id, &br.proto, {&br.b, &br.vb}).empty(),
         "to proto");
    br.proto.frames.clear();
    // To-me: plain frames to receive next hop 1 (bme0), TTP by direction:
    // 2 from a physical port (bme0 again), 3 from bme0 (the PROTO client).
    want(rx_every_cut(br, frame(kPhysB, kPhysA), br.a_id, &br.vb, {&br.b, &br.proto}).empty(),
         "to me 1");
    br.vb.frames.clear();
    want(rx_every_cut(br, ttp_frame(kPhysB, kPhysA), br.a_id, &br.vb, {&br.b, &br.proto}).empty(),
         "to me 2");
    br.vb.frames.clear();
    want(rx_every_cut(br, ttp_frame(kVbMac, kHostY), br.vb_id, &br.proto, {&br.b, &br.a}).empty(),
         "to me 3");
    // From the VC port, TTP has direction 1: no receive next hop.
    uint64_t fails = br.h->kh_lookup_fail;
    want(kelvo_rx(chain(ttp_frame(kPhysB, kHostY)), br.h, br.vcp_id, nullptr) == -1 &&
             br.h->kh_lookup_fail == fails + 1 &&
             br.h->kh_debug.dr_entries[0].de_reason == KELVO_DBG_NO_NH,
         "direction 1");
    // Broadcast from bme0: the discard next hop.
    uint64_t disc = br.h->kh_discards;
    want(kelvo_rx(chain(frame(kBcast, kVbMac)), br.h, br.vb_id, nullptr) == 0 &&
             br.h->kh_discards == disc + 1 && br.h->kh_clients[br.vb_id]->kc_discards == 1,
         "vb broadcast");
    // Flood: every physical client but the input one.
    Sink c;
    Mac mc = {0x00, 0x11, 0x22, 0x33, 0x44, 0x0c};
    int c_id = add_ifd(br.h, "em3", KELVO_IFD_PHYS, mc, 1514, &c);
    const Mac flood_mac = {0x00, 0x0b, 0xca, 0xfe, 0x01, 0x01};
    kelvo_fdb_entry_add(br.h->kh_fdb, br.h->kh_fdb->fd_untagged, flood_mac.data(), 0xffff, 1,
                        nullptr, 0);
    br.a.frames.clear();
    br.b.frames.clear();
    Bytes ff = frame(flood_mac, kPhysA);
    want(kelvo_rx(chain(ff, {5}), br.h, br.a_id, nullptr) == 0 && br.a.frames.empty() &&
             br.b.frames.size() == 1 && c.frames.size() == 1 && br.b.frames[0] == ff &&
             c.frames[0] == ff && recorded("RX: (CID 1): Flood NH (1) LOOP\n"),
         "flood");
    // Per copy: an MTU too small for one, a failing callback for another.
    br.h->kh_clients[c_id]->kc_info.ci_mtu = 59;
    br.b.result = -1;
    uint64_t mtu = br.h->kh_mtu_drops, cbf = br.h->kh_cb_fail;
    want(kelvo_rx(chain(ff), br.h, br.a_id, nullptr) == 0 && br.h->kh_mtu_drops == mtu + 1 &&
             br.h->kh_cb_fail == cbf + 1 &&
             recorded("RX: (CID 1): Flood OCID 5 MTU EXCEEDED : 60 vs 59\n") &&
             recorded("RX: (CID 1): Flood OCID 2 Callback FAILED -1\n"),
         "flood failures");
    want(mbufs_in_use() == 0, "mbufs");
    return want.result();
  });
}

TEST(KelvoFdb, FrameAsLongAsTheMtu) {
  expect_ok([] {
    Checks want;
    Bridge br;
    br.learn(br.b_id, kHostX);
    br.h->kh_clients[br.b_id]->kc_info.ci_mtu = 100;
    br.b.frames.clear();
    want(kelvo_rx(chain(frame(kHostX, kPhysA, 100)), br.h, br.a_id, nullptr) == 0 &&
             br.b.frames.size() == 1,
         "at mtu");
    want(kelvo_rx(chain(frame(kHostX, kPhysA, 101)), br.h, br.a_id, nullptr) == -1 &&
             br.b.frames.size() == 1 && br.h->kh_mtu_drops == 1 &&
             br.h->kh_clients[br.b_id]->kc_mtu_drops == 1 &&
             recorded("RX: (CID 1): OCID 2 MTU EXCEEDED : 101 vs 100\n") &&
             br.h->kh_debug.dr_entries[0].de_reason == KELVO_DBG_MTU,
         "one byte longer");
    want(mbufs_in_use() == 0, "mbufs");
    return want.result();
  });
}

// ---- learning ----

TEST(KelvoFdb, LearningAndMacMoves) {
  expect_ok([] {
    Checks want;
    Bridge br;
    kelvo_fdb_t *fdb = br.h->kh_fdb;
    // A broadcast from a physical port is received locally and learnt.
    want(kelvo_rx(chain(frame(kBcast, kHostX)), br.h, br.a_id, nullptr) == 0 &&
             br.vb.frames.size() == 1,
         "to me");
    kelvo_fdb_entry_t *e = kelvo_fdb_find(fdb->fd_untagged, kHostX.data());
    want(e != nullptr && e->fe_owner == br.h->kh_clients[br.a_id] &&
             e->fe_nh_idx == (uint32_t)br.dir_nh(br.a_id),
         "learnt");
    // Not learnable on this platform: nothing entered.
    const Mac other = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    br.learn(br.a_id, other);
    want(kelvo_fdb_find(fdb->fd_untagged, other.data()) == nullptr, "not learnable");
    // Tagged frames learn into the tagged tree.
    kelvo_rx(chain(tagged(kBcast, kHostY, 4094)), br.h, br.a_id, nullptr);
    want(kelvo_fdb_find(fdb->fd_tagged, kHostY.data()) == nullptr, "vlan 4094 unsupported here");
    // A move from another client that is not the active BMN, last byte 7:
    // refused.
    br.learn(br.vcp_id, kHostX);
    want(e->fe_owner == br.h->kh_clients[br.a_id], "refused move");
    // Last byte 4 or 5 moves (reason 3); the active BMN moves (reason 1).
    const Mac m4 = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x04};
    br.learn(br.a_id, m4);
    br.learn(br.b_id, m4);
    kelvo_fdb_entry_t *e4 = kelvo_fdb_find(fdb->fd_untagged, m4.data());
    want(e4->fe_owner == br.h->kh_clients[br.b_id] && e4->fe_nh_idx == (uint32_t)br.dir_nh(2),
         "reason 3");
    kelvo_nh_set_active_bmn(br.h, br.b_id);
    br.learn(br.b_id, kHostX);
    want(e->fe_owner == br.h->kh_clients[br.b_id], "reason 1");
    // The learnt entries go with their client.
    want(kelvo_deregister(br.h, br.b_id) == 0 &&
             kelvo_fdb_find(fdb->fd_untagged, kHostX.data()) == nullptr &&
             kelvo_fdb_find(fdb->fd_untagged, m4.data()) == nullptr,
         "purged");
    return want.result();
  });
}

// ---- slot lists, neighbours, indirect delivery ----

TEST(KelvoFdb, SlotListsHoldFourClients) {
  expect_ok([] {
    Checks want;
    kelvo_handle_t *h = kelvo_lib_init();
    kelvo_nh_table_t *t = h->kh_nht;
    kelvo_client_t cs[5];
    memset(cs, 0, sizeof(cs));
    for (int i = 0; i < 5; i++) {
      cs[i].kc_id = (uint32_t)(10 + i);
      Mac m = {0x00, 0x0b, 0xca, 0xfe, 0x02, (uint8_t)i};
      kelvo_indir_nh_list_update(t, 7, &cs[i], 1, m.data());
    }
    const kelvo_indir_slot_t &s = t->nt_slots[7];
    want(s.is_count == 4 && s.is_in_use == 1 && t->nt_slots_in_use == 1 &&
             s.is_members[3].im_cid == 13,
         "four");
    kelvo_indir_nh_list_update(t, 7, &cs[1], 0, nullptr);
    want(s.is_count == 3 && s.is_members[1].im_cid == -1, "removed");
    Mac m = {0x00, 0x0b, 0xca, 0xfe, 0x02, 0x44};
    kelvo_indir_nh_list_update(t, 7, &cs[4], 1, m.data());
    want(s.is_members[1].im_cid == 14 && s.is_count == 4, "lowest free");
    // The same client again: its MAC is replaced, not entered twice.
    Mac m2 = {0x00, 0x0b, 0xca, 0xfe, 0x02, 0x45};
    kelvo_indir_nh_list_update(t, 7, &cs[3], 1, m2.data());
    want(s.is_count == 4 && memcmp(s.is_members[3].im_mac, m2.data(), 6) == 0 &&
             recorded("KELVO INDIR NH UPDATE : Slot 7 : Client ID 13 : MAC 0:b:ca:fe:2:3 -> "
                      "0:b:ca:fe:2:45\n"),
         "mac change");
    for (int i : {0, 2, 3, 4}) {
      kelvo_indir_nh_list_update(t, 7, &cs[i], 0, nullptr);
    }
    want(s.is_count == 0 && s.is_in_use == 0 && t->nt_slots_in_use == 0, "empty");
    want(kelvo_indir_nh_list_update(t, 36, &cs[0], 1, m.data()) == -1 &&
             recorded("kelvo_indir_nh_list_update: slot id out of range = 36 ") &&
             kelvo_indir_nh_list_update(t, -3, &cs[0], 1, m.data()) == -1,
         "range");
    return want.result();
  });
}

// Group F (RE 84, line-card slot 0: own slot 2, device-route VLAN 4094).
TEST(KelvoFdb, NeighboursIndirectDeliveryAndGlobalMacs) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 84;
    qvt_lc_slotid = 0;
    qvt_chassis_max_fpc_slots = 8;                           // 10 slots per member
    const Mac vb_mac = {0x02, 0x44, 0x01, 0x00, 0x00, 0x10}; // member 0
    Bridge br(vb_mac);
    kelvo_fdb_t *fdb = br.h->kh_fdb;
    want(br.h->kh_slot_id == 2 && kelvo_fdb_kalmet_tree(fdb) == fdb->fd_tagged, "platform");
    // The device-route entry of bme0 goes to the tagged tree here.
    kelvo_fdb_entry_t *ve = kelvo_fdb_find(fdb->fd_tagged, vb_mac.data());
    want(ve != nullptr && ve->fe_vlan == 4094 && ve->fe_to_me == 1, "vifd entry");
    // A neighbour behind physical port A in slot 5 (TNP address 0x13).
    const Mac nbr = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x33};
    br.learn(br.a_id, nbr);
    uint32_t a_idx = br.h->kh_clients[br.a_id]->kc_info.ci_u.ifd.ifd_idx;
    EVENTHANDLER_INVOKE(tnp_nbr_tbl_change, 1, nbr.data(), 0x13u, a_idx);
    const kelvo_indir_slot_t &s5 = br.nht()->nt_slots[5];
    want(s5.is_count == 1 && s5.is_members[0].im_cid == br.a_id, "slot list");
    const Mac self = {0x02, 0x44, 0x80, 0x00, 0x00, 0x13};
    kelvo_fdb_entry_t *se = kelvo_fdb_find(fdb->fd_tagged, self.data());
    want(se != nullptr && se->fe_nh_idx == 7 && se->fe_vlan == 4094, "self entry");
    // Indirect delivery: to this member's slot 5 (02:44:01:..:..:13 has
    // member 0, slot 19 - 14 = 5), wrapped in MAC-in-MAC towards the member.
    const Mac dst = {0x02, 0x44, 0x01, 0x00, 0x00, 0x13};
    Bytes f = tagged(dst, vb_mac, 4094);
    br.a.frames.clear();
    int r = kelvo_rx(chain(f, {3}), br.h, br.vb_id, nullptr);
    Bytes want_out = eth(nbr, kPhysA, 0x8852);
    want_out.insert(want_out.end(), f.begin(), f.end());
    want(r == 0 && br.a.frames.size() == 1 && br.a.frames[0] == want_out,
         "indirect " + std::to_string(r) + " " + std::to_string(br.a.frames.size()));
    // A slot beyond the FPCs per member, and a negative one, give nothing.
    const Mac far = {0x02, 0x44, 0x01, 0x00, 0x00, 0x3f}; // slot 49
    const Mac neg = {0x02, 0x44, 0x01, 0x00, 0x00, 0x02}; // slot -12
    uint64_t fails = br.h->kh_lookup_fail;
    want(kelvo_rx(chain(tagged(far, vb_mac, 4094)), br.h, br.vb_id, nullptr) == -1 &&
             kelvo_rx(chain(tagged(neg, vb_mac, 4094)), br.h, br.vb_id, nullptr) == -1 &&
             br.h->kh_lookup_fail == fails + 2,
         "slot range");
    // Another member (02:44:03:... is member 2) through the remote member
    // table, filled by a device-route entry: slot 1 (device 255, port 1)
    // is an indirect next hop, slot 5 the self VC client (the PROTO client).
    kalmet_vc_port_t port = {255, 1, a_idx, 0};
    kalmet_entry_t *ke = kalmet_test_entry_add(1, 2, 3, 2, &port, 1, 0);
    int32_t *row2 = &fdb->fd_remote[2 * 24];
    char op_line[96];
    snprintf(op_line, sizeof(op_line), "KALMET OP:ADD for L:1, R:2, G:3, M:2 for M:0 S:1 IFD %#x",
             a_idx);
    want(row2[0] == 3 && row2[23] == 3 && recorded(op_line), "remote row add");
    kalmet_vc_port_t port5 = {4, 0, a_idx, 0}; // device 4: slot 3
    kalmet_test_entry_change(ke, &port5, 1);
    int pn = br.dir_nh(br.proto_id);
    want(row2[0] == pn && row2[17] == pn, "remote row change");
    const Mac m2 = {0x02, 0x44, 0x03, 0x00, 0x00, 0x11}; // member 2, slot 3
    br.proto.frames.clear();
    Bytes g = tagged(m2, kPhysA, 4094);
    want(kelvo_rx(chain(g), br.h, br.a_id, nullptr) == 0 && br.proto.frames.size() == 1 &&
             br.proto.frames[0] == g,
         "global mac");
    kalmet_test_entry_delete(ke);
    want(row2[0] == -1 && row2[23] == -1, "remote row delete");
    want(kelvo_rx(chain(g), br.h, br.a_id, nullptr) == -1, "after delete");
    // Neighbour delete frees the slot-list place.
    EVENTHANDLER_INVOKE(tnp_nbr_tbl_change, 0, nbr.data(), 0x13u, a_idx);
    want(s5.is_count == 0, "neighbour delete");
    want(mbufs_in_use() == 0, "mbufs");
    return want.result();
  });
}

TEST(KelvoFdb, NeighbourMacFormsAndBadInput) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 84;
    Bridge br;
    uint32_t a_idx = br.h->kh_clients[br.a_id]->kc_info.ci_u.ifd.ifd_idx;
    long mem = kern_malloc_inuse("kelvo");
    struct Case {
      Mac mac;
      uint32_t l3;
      int result;
    } cases[] = {
        {{0x02, 0x00, 0x00, 0x00, 0x01, 0x00}, 0x13, 0}, // ignored forms
        {{0x02, 0x00, 0x01, 0x00, 0x01, 0x00}, 0x13, 0},
        {{0x02, 0x00, 0x10, 0x00, 0x01, 0x00}, 0x13, 0},
        {{0x02, 0x00, 0x11, 0x00, 0x01, 0x00}, 0x13, 0},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x30}, 0x13, 0},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x31}, 0x13, 0},
        {{0x02, 0x44, 0x00, 0x00, 0x00, 0x01}, 0x13, -1}, // member -1
        {{0x02, 0x44, 0x05, 0x00, 0x00, 0x01}, 0x13, 0},  // another member
        {{0x00, 0x0b, 0xca, 0xfe, 0x00, 0x09}, 0x1, -1},  // no slot for 1
        {{0x00, 0x0b, 0xca, 0xfe, 0x00, 0x09}, 0x10, 0},  // own slot 2
    };
    for (const Case &k : cases) {
      int r = with_lock(
          br.h, [&] { return kelvo_l3_nbr_table_update(br.h, k.mac.data(), k.l3, 1, a_idx); });
      want(r == k.result, "case " + std::to_string(&k - cases));
    }
    want(recorded("kelvo_platform_get_membid 2:44:0:0:0:1 FAILED -1\n") &&
             recorded("l3addr->slot_id FAILED for l3addr 0x1\n"),
         "messages");
    want(kelvo_l3_nbr_table_update(nullptr, kHostX.data(), 0x13, 1, a_idx) == -1 &&
             recorded("NULL kelvo handle passed.\n") &&
             with_lock(br.h,
                       [&] { return kelvo_l3_nbr_table_update(br.h, nullptr, 0x13, 1, a_idx); }) ==
                 -1 &&
             recorded("NULL mac passed.\n"),
         "null");
    // A neighbour on a client that is not a physical port.
    uint32_t vcp_idx = br.h->kh_clients[br.vcp_id]->kc_info.ci_u.ifd.ifd_idx;
    want(with_lock(br.h,
                   [&] {
                     return kelvo_l3_nbr_table_update(br.h, kHostX.data(), 0x13, 1, vcp_idx);
                   }) == -1 &&
             recorded("kelvo_nh_indir_update Failed\n"),
         "not physical");
    want(kern_malloc_inuse("kelvo") == mem && br.nht()->nt_slots_in_use == 0, "nothing changed");
    return want.result();
  });
}

// ---- mac-to-me ----

TEST(KelvoFdb, MacToMe) {
  expect_ok([] {
    Checks want;
    kelvo_handle_t *h = kelvo_lib_init();
    want(kelvo_fdb_mac_op(1, 0x0a010203, nullptr, h) == -1 &&
             recorded("Client not found for bme0\n"),
         "no bme0");
    Sink vb;
    int vb_id = add_ifd(h, "bme0", KELVO_IFD_VIRTUAL_BME, kVbMac, 1514, &vb, 0x1);
    long mem = kern_malloc_inuse("kelvo");
    want(kelvo_fdb_mac_op(1, 0x80000005, nullptr, h) == 0 && kern_malloc_inuse("kelvo") == mem,
         "128.0.0.5 ignored");
    const uint8_t mac[6] = {0x02, 0x44, 0x0a, 0x01, 0x02, 0x03};
    want(kelvo_fdb_mac_op(1, 0x0a010203, nullptr, h) == 0 &&
             recorded("MAC - 2:44:a:1:2:3 added to FDB for client bme0\n"),
         "added");
    kelvo_fdb_entry_t *e = kelvo_fdb_find(h->kh_fdb->fd_untagged, mac);
    want(e != nullptr && e->fe_to_me == 1 && e->fe_vlan == 0 &&
             e->fe_nh_idx == (uint32_t)locked_find_dir_nh(h, vb_id),
         "entry");
    want(kelvo_fdb_mac_op(1, 0x0a010203, nullptr, h) == -1 &&
             recorded("Patricia add failed for additional MAC : 2:44:a:1:2"),
         "twice");
    // A frame to it is received locally.
    Sink a;
    int a_id = add_ifd(h, "em1", KELVO_IFD_PHYS, kPhysA, 1514, &a);
    // Its member (9, from byte 2) and slot (0) are this node's.
    h->kh_member_id = 9;
    h->kh_slot_id = 0;
    Mac m = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
    want(kelvo_rx(chain(frame(m, kPhysA)), h, a_id, nullptr) == 0 && vb.frames.size() == 1,
         "to me");
    want(kelvo_fdb_mac_op(2, 0x0a010203, nullptr, h) == 0 &&
             kelvo_fdb_find(h->kh_fdb->fd_untagged, mac) != nullptr,
         "op 2 nothing");
    want(kelvo_fdb_mac_op(3, 0x0a010203, nullptr, h) == 0 &&
             recorded("MAC - 2:44:a:1:2:3 deleted from for client bme0\n") &&
             kelvo_fdb_find(h->kh_fdb->fd_untagged, mac) == nullptr,
         "deleted");
    // The MAC of bme0 itself is ignored.
    memcpy(virtual_bme_mac_addr, mac, 6);
    want(kelvo_fdb_mac_op(1, 0x0a010203, nullptr, h) == 0 &&
             kelvo_fdb_find(h->kh_fdb->fd_untagged, mac) == nullptr,
         "own mac");
    return want.result();
  });
}

// ---- device-route entries ----

TEST(KelvoFdb, LoadBalancedPortsAndDeviceRouteChecks) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 84;
    qvt_lc_slotid = 0;
    qvt_chassis_max_fpc_slots = 8;
    Bridge br;
    int32_t *row = br.h->kh_fdb->fd_remote;
    // Three ports in slots 0, 1 and 3 (the last the self VC client's next
    // hop), a duplicate slot skipped.
    kalmet_vc_port_t ports[4] = {{255, 0, 1, 0}, {255, 1, 2, 0}, {255, 1, 3, 0}, {4, 0, 4, 0}};
    kalmet_entry_t *ke = kalmet_test_entry_add(1, 3, 3, 3, ports, 0, 0);
    kalmet_test_entry_change(ke, ports, 4);
    with_lock(br.h, [&] { kelvo_kalmet_entry_change_load_balance(KALMET_OP_ADD, ke, br.h); });
    int pn = br.dir_nh(br.proto_id);
    int32_t *r3 = &row[3 * 24];
    std::string got;
    for (int p = 0; p < 24; p++) {
      got += std::to_string(r3[p]) + ",";
    }
    std::string expect;
    for (int p = 0; p < 24; p++) {
      expect += std::to_string(p % 3 == 0 ? 2 : p % 3 == 1 ? 3 : pn) + ",";
    }
    want(got == expect, "0,1,2,0,1,2: " + got);
    // Member 4 with a negative slot (byte 5 of 2 gives 2 - 14): no next
    // hop, never row 3's positions before row 4.
    const Mac neg = {0x02, 0x44, 0x05, 0x00, 0x00, 0x02};
    kelvo_pkt_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    memcpy(ctx.pc_dmac, neg.data(), 6);
    ctx.pc_vlan = 4094;
    uint8_t to_me = 0;
    kelvo_lock(br.h);
    int idx = kelvo_fdb_lookup(br.h, br.h->kh_clients[br.a_id], &to_me, &ctx);
    kelvo_unlock(br.h);
    want(idx == -1 && ctx.pc_global_mac == 1, "negative slot of another member");
    want(recorded("kelvo_kalmet_get_vcp_list: duplicate slot vcp dev_num:255 port_num:1 ifd_idx:3 "
                  "ifl_idx:0\n"),
         "duplicate");
    // Entries that change nothing.
    long mem = kern_malloc_inuse("kelvo");
    std::vector<int32_t> before(row, row + 10 * 24);
    kalmet_vc_port_t bad_slot = {255, 40, 1, 0};
    kalmet_entry_t *e1 = kalmet_test_entry_add(1, 4, 0, 10, ports, 1, 0); // member 10
    kalmet_entry_t *e2 = kalmet_test_entry_add(1, 5, 0, 1, &bad_slot, 1, 0);
    kalmet_entry_t *e3 = kalmet_test_entry_add(1, 6, 0, 1, ports, 0, 0); // no port
    kalmet_entry_t *e4 = kalmet_test_entry_add(1, 7, 0, 1, ports, 1, 1); // self route
    kalmet_test_announce(9, e4);
    kalmet_entry_t *e5 = kalmet_test_entry_add(1, 12, 0, 1, ports, 1, 0); // row 12 of 10
    want(std::vector<int32_t>(row, row + 10 * 24) == before && kern_malloc_inuse("kelvo") == mem,
         "unchanged");
    want(recorded("kelvo_kalmet_entry_change Member id 10 INVALID <1, 4>\n") &&
             recorded("kelvo_kalmet_entry_change VCP slot id 40 INVALID <1, 5> 1\n") &&
             recorded("kelvo_kalmet_entry_change kalmet_entry_vc_port <1, 6> 0 FAILED 2\n") &&
             recorded("KALMET: Ignoring self route") &&
             recorded("kelvo_fdb_kalmet_update Member id 12 INVALID <12, 10>\n"),
         "messages");
    for (kalmet_entry_t *e : {e1, e2, e3, e4, e5}) {
      kalmet_test_entry_delete(e);
    }
    want(with_lock(br.h,
                   [&] { return kelvo_fdb_kalmet_update(br.h, 3, nullptr, nullptr, 7, 0); }) == -1,
         "other op");
    return want.result();
  });
}

// Group S: remote ids divisible by 3 name member id / 3.
TEST(KelvoFdb, GroupSRemoteIds) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 32;
    qvt_re_slotid = 0;
    Bridge br({0x02, 0x00, 0x00, 0x00, 0x00, 0x00}); // member 0, slot 0
    int32_t *row = br.h->kh_fdb->fd_remote;
    // Group S: the VC-port slot is the own slot, so the self VC client.
    kalmet_vc_port_t port = {0, 0, 1, 0};
    kalmet_test_entry_add(1, 7, 0, 1, &port, 1, 0);
    kalmet_test_entry_add(1, 9, 0, 1, &port, 1, 0);
    int pn = br.dir_nh(br.proto_id);
    want(row[2 * 24] == -1 && row[3 * 24] == pn && row[3 * 24 + 23] == pn, "rows");
    return want.result();
  });
}

TEST(KelvoFdb, LargeVirtualChassisAndMemberRangeChecks) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 151; // group T: member from byte 5 - 10
    qvt_vc_enabled_large = 1;
    Bridge br;
    want(br.h->kh_fdb->fd_remote_rows == 32 && br.h->kh_remote_member_size == 32 * 24, "32 x 24");
    kalmet_vc_port_t port = {0, 0, 1, 0};
    kalmet_test_entry_add(1, 31, 0, 31, &port, 1, 0);
    want(br.h->kh_fdb->fd_remote[31 * 24] == br.dir_nh(br.proto_id), "row 31");
    // A MAC whose last byte is below 10 gives a negative member and slot:
    // no member, the MAC lookup decides.
    const Mac low = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x03};
    br.learn(br.b_id, low);
    br.b.frames.clear();
    want(kelvo_rx(chain(frame(low, kPhysA)), br.h, br.a_id, nullptr) == 0 &&
             br.b.frames.size() == 1,
         "negative member");
    // The member count shrinks after the table was made: rows are checked
    // against the table.
    qvt_vc_enabled_large = 0;
    kelvo_handle_t *small = kelvo_lib_init();
    qvt_vc_enabled_large = 1;
    Sink s;
    int in = add_ifd(small, "em7", KELVO_IFD_PHYS, {0x00, 0x11, 0x22, 0x33, 0x44, 0x77}, 1514, &s);
    const Mac m25 = {0x00, 0x0b, 0xca, 0xfe, 0x00, 35}; // member 25
    want(kelvo_rx(chain(frame(m25, kPhysA)), small, in, nullptr) == -1 &&
             recorded("kelvo_platform_get_membid returned INVALID member id 25\n"),
         "row past the table");
    want(mbufs_in_use() == 0, "mbufs");
    return want.result();
  });
}

// The user-space virtual-chassis MAC on untagged frames. Untagged is the
// global VLAN outside group F and RE type 80, so the destination's member
// id is asked first: on group S it is the MAC's last byte (0xc9 = 201, no
// member) and on group T that byte - 10 (191): the frame is refused with
// "INVALID member id" before the FDB is read. Elsewhere the MAC yields no
// member and the PROTO client's registration entry delivers it.
TEST(KelvoFdb, UserVcpMacByReType) {
  const struct {
    int re_type;
    int result;
    const char *message;
  } cases[] = {
      {32, -1, "kelvo_platform_get_membid returned INVALID member id 201\n"},
      {151, -1, "kelvo_platform_get_membid returned INVALID member id 191\n"},
      {41, 0, nullptr},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(::testing::Message() << "RE type " << k.re_type);
    expect_ok([&k] {
      Checks want;
      qvt_re_type = k.re_type;
      Bridge br;
      int r = kelvo_rx(chain(frame(kUserVcp, kPhysA)), br.h, br.a_id, nullptr);
      want(r == k.result, "result " + std::to_string(r));
      want(br.proto.frames.size() == (k.result == 0 ? 1u : 0u), "delivered to the PROTO client");
      want(k.message == nullptr || recorded(k.message), "message");
      want(mbufs_in_use() == 0 || k.result == 0, "mbufs");
      return want.result();
    });
  }
}

// ---- the MAC trees' index ----

// The trees as walked in key order, MAC -> owner client id (-1 none).
using TreeKeys = std::map<Mac, int>;

TreeKeys walk(const patricia_root_t *tree) {
  TreeKeys keys;
  for (patricia_node_t *n = kpatricia_next(tree, nullptr); n != nullptr;
       n = kpatricia_next(tree, n)) {
    auto *e = reinterpret_cast<kelvo_fdb_entry_t *>(n);
    Mac m;
    memcpy(m.data(), e->fe_mac, 6);
    keys[m] = e->fe_owner != nullptr ? (int)e->fe_owner->kc_id : -1;
  }
  return keys;
}

// Both trees against the model, walking the tree and the index; "" when
// they agree. absent: a MAC the model does not hold, which no lookup finds.
std::string compare_trees(kelvo_fdb_t *fdb, const TreeKeys model[2], const Mac &absent) {
  patricia_root_t *trees[2] = {fdb->fd_untagged, fdb->fd_tagged};
  for (int t = 0; t < 2; t++) {
    int rc = kelvo_fdb_index_check(trees[t]);
    if (rc != 0) {
      return "tree " + std::to_string(t) + " index check " + std::to_string(rc);
    }
    if (walk(trees[t]) != model[t]) {
      return "tree " + std::to_string(t) + " differs from the model";
    }
    for (const auto &[mac, owner] : model[t]) {
      kelvo_fdb_entry_t *e = kelvo_fdb_find(trees[t], mac.data());
      if (e == nullptr || memcmp(e->fe_mac, mac.data(), 6) != 0) {
        return "tree " + std::to_string(t) + " lookup";
      }
    }
    if (!model[t].count(absent) && kelvo_fdb_find(trees[t], absent.data()) != nullptr) {
      return "tree " + std::to_string(t) + " finds an absent MAC";
    }
  }
  return "";
}

// A random sequence of adds, deletes, learning broadcasts and port
// deregistrations (each purging hundreds of entries) drives both trees
// through several index sizes up and down; after every change the trees,
// their indexes and a model of the keys agree.
TEST(KelvoFdb, IndexFollowsTheTreesThroughRandomChanges) {
  expect_ok([] {
    Bridge br;
    kelvo_fdb_t *fdb = br.h->kh_fdb;
    std::mt19937 rng(20261215);
    auto pick = [&rng](size_t n) { return (size_t)(rng() % n); };
    // Random MACs, MACs that differ in one byte only, and learnable MACs
    // (never ending in 4 or 5, which would move between ports).
    std::vector<Mac> pool;
    for (int i = 0; i < 1200; i++) {
      Mac m;
      for (uint8_t &b : m) {
        b = (uint8_t)rng();
      }
      m[0] &= 0xfc;
      pool.push_back(m);
    }
    for (int i = 0; i < 256; i++) {
      pool.push_back(Mac{0x00, 0x50, 0x56, 0x00, 0x00, (uint8_t)i});
    }
    std::vector<Mac> learnable;
    for (int i = 0; i < 600; i++) {
      Mac m = {0x00, 0x0b, 0xca, 0xfe, (uint8_t)(i >> 8), (uint8_t)i};
      if (m[5] == 4 || m[5] == 5) {
        m[5] |= 0x40;
      }
      learnable.push_back(m);
    }
    int ports[2] = {br.a_id, br.b_id};
    const char *names[2] = {"em1", "em2"};
    const Mac port_macs[2] = {kPhysA, kPhysB};
    TreeKeys model[2] = {walk(fdb->fd_untagged), walk(fdb->fd_tagged)};
    std::string err = compare_trees(fdb, model, pool[0]);
    // Phases of 1500 operations alternately fill the trees and empty them.
    size_t most = 0, least_after_most = SIZE_MAX;
    for (int op = 0; op < 6000 && err.empty(); op++) {
      bool filling = op / 1500 % 2 == 0;
      size_t kind = pick(1000);
      if (kind < (filling ? 600u : 50u)) { // add to either tree
        int t = (int)pick(2), p = (int)pick(2);
        const Mac &m = pool[pick(pool.size())];
        patricia_root_t *tree = t == 0 ? fdb->fd_untagged : fdb->fd_tagged;
        kelvo_client_t *c = br.h->kh_clients[ports[p]];
        int nh = br.dir_nh(ports[p]);
        kelvo_fdb_entry_t *e = with_lock(br.h, [&] {
          return kelvo_fdb_entry_add(fdb, tree, m.data(), t == 0 ? 0xffff : 7, nh, c, 0);
        });
        if ((e != nullptr) == (model[t].count(m) != 0)) {
          err = "op " + std::to_string(op) + ": add";
        }
        model[t].emplace(m, ports[p]);
      } else if (kind < (filling ? 750u : 950u)) { // delete from either tree, present or not
        int t = (int)pick(2);
        Mac m = pool[pick(pool.size())];
        if (!filling && !model[t].empty() && pick(4) != 0) {
          m = std::next(model[t].begin(), (long)pick(model[t].size()))->first;
        }
        patricia_root_t *tree = t == 0 ? fdb->fd_untagged : fdb->fd_tagged;
        int r = with_lock(br.h, [&] { return kelvo_fdb_delete(fdb, tree, m.data(), nullptr); });
        if ((r == 0) != (model[t].erase(m) != 0)) {
          err = "op " + std::to_string(op) + ": delete";
        }
      } else if (kind < 997) { // learning broadcast from a port
        int p = (int)pick(2);
        const Mac &m = learnable[pick(learnable.size())];
        br.learn(ports[p], m);
        model[0].emplace(m, ports[p]);
      } else { // the port leaves with its entries and comes back
        int p = (int)pick(2);
        int gone = ports[p];
        if (kelvo_deregister(br.h, gone) != 0) {
          err = "op " + std::to_string(op) + ": deregister";
          break;
        }
        for (TreeKeys &k : model) {
          std::erase_if(k, [gone](const auto &kv) { return kv.second == gone; });
        }
        err = compare_trees(fdb, model, pool[pick(pool.size())]);
        kelvo_client_info_t ci =
            ifd_info(names[p], (uint16_t)ifunit(names[p])->if_index, KELVO_IFD_PHYS, port_macs[p],
                     1514, p == 0 ? &br.a : &br.b);
        ports[p] = kelvo_register(br.h, &ci);
        if (ports[p] < 0) {
          err = "op " + std::to_string(op) + ": register";
          break;
        }
        model[0].emplace(port_macs[p], ports[p]);
      }
      if (err.empty()) {
        err = compare_trees(fdb, model, pool[pick(pool.size())]);
        if (!err.empty()) {
          err = "op " + std::to_string(op) + ": " + err;
        }
      }
      size_t n = model[0].size() + model[1].size();
      most = std::max(most, n);
      if (most > 600) {
        least_after_most = std::min(least_after_most, n);
      }
    }
    if (err.empty() && (most <= 600 || least_after_most >= 64)) {
      // The indexes went through several sizes up and down.
      err = "sizes " + std::to_string(most) + " " + std::to_string(least_after_most);
    }
    return err.empty() ? std::string("ok") : err;
  });
}

// An add that finds no memory for the index's next size is refused whole:
// the tree, the index and the allocator are as before, and the same add
// succeeds once memory is back.
TEST(KelvoFdb, IndexGrowthWithoutMemoryRefusesTheAdd) {
  expect_ok([] {
    Checks want;
    Bridge br;
    kelvo_fdb_t *fdb = br.h->kh_fdb;
    kelvo_client_t *c = br.h->kh_clients[br.a_id];
    long empty = kern_malloc_inuse("kelvo");
    auto add = [&](uint8_t i) {
      const Mac m = {0x00, 0x50, 0x56, 0x01, 0x00, i};
      return with_lock(
          br.h, [&] { return kelvo_fdb_entry_add(fdb, fdb->fd_tagged, m.data(), 7, 2, c, 0); });
    };
    // The first 32 entries fit the first table (64 slots, half full); the
    // 33rd needs the next one.
    for (uint8_t i = 0; i < 32; i++) {
      want(add(i) != nullptr, "add " + std::to_string(i));
    }
    long before = kern_malloc_inuse("kelvo");
    kern_malloc_fail_after(1); // the entry, not the larger index
    want(add(32) == nullptr, "refused");
    kern_malloc_fail_after(-1);
    want(kern_malloc_inuse("kelvo") == before && kelvo_fdb_count(fdb->fd_tagged) == 32 &&
             kelvo_fdb_index_check(fdb->fd_tagged) == 0,
         "unchanged");
    want(add(32) != nullptr && kelvo_fdb_count(fdb->fd_tagged) == 33 &&
             kelvo_fdb_index_check(fdb->fd_tagged) == 0,
         "added later");
    // Emptied, the tree gives its index back.
    for (uint8_t i = 0; i <= 32; i++) {
      const Mac m = {0x00, 0x50, 0x56, 0x01, 0x00, i};
      want(with_lock(br.h, [&] { return kelvo_fdb_delete(fdb, fdb->fd_tagged, m.data(), c); }) == 0,
           "delete " + std::to_string(i));
    }
    want(kern_malloc_inuse("kelvo") == empty && kelvo_fdb_index_check(fdb->fd_tagged) == 0 &&
             kelvo_fdb_find(fdb->fd_tagged, kHostX.data()) == nullptr,
         "emptied");
    return want.result();
  });
}

} // namespace
