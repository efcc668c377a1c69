// Differential test of the forwarding tables: 10^5 random operations
// (clients of every kind coming and going, neighbour adds and deletes,
// device-route adds, changes and deletes, learning broadcasts and
// mac-to-me operations) applied to the bridge and to a small model of the
// FDB, the slot lists and the remote member table written from the rules.
// After each, the forwarding decision for a sample of MACs (untagged and
// on the global VLAN) must agree; every 1000 operations the slot lists and
// the remote member table are compared whole, and after each operation
// both trees are walked against their lookup indexes. With every client
// gone the bridge's memory is back at its baseline.
//
// Platform: RE type 84 (fabric group: own slot 2, 10 slots and 10 members,
// device-route VLAN 4094 in the tagged tree).
#include <gtest/gtest.h>

#include <array>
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

// A next hop as the model sees it.
struct Res {
  // Kinds 0 (none) and 3 (discard) compare equal whatever v holds. For kinds 1 and 2, v must also
  // match: a client id for kind 1, a slot for kind 2.
  int kind = 0; // 0 none, 1 client, 2 slot, 3 discard
  int v = 0;
  bool operator==(const Res &o) const {
    return kind == o.kind && (kind == 0 || kind == 3 || v == o.v);
  }
};
Res client_nh(int cid) {
  return {1, cid};
}
Res slot_nh(int s) {
  return {2, s};
}

// An owner of -1 marks an entry that no client owns, such as a slot's self entry. Those are
// removed only by drop_slot_entries, never by purge. When to_me is set, lookup reports to-me and
// no next hop.
struct MEntry {
  int owner; // -1 none
  bool to_me;
  Res nh;
};

// Up to four members per slot. A cid of -1 marks a free position, and count holds the number of
// used positions.
struct MSlot {
  int cid[4] = {-1, -1, -1, -1};
  Mac mac[4] = {};
  int count = 0;
};

// ifidx is filled in only for IFD clients, when they are added as interfaces before any operation
// runs.
struct PoolClient {
  std::string name;
  uint32_t type, subtype, flags;
  Mac mac;
  int ifidx;
};

struct Model {
  std::map<Mac, MEntry> untagged, tagged;
  // remote[member][slot] is the model's copy of fd_remote. It is compared at index member*24 +
  // slot.
  Res remote[10][24];
  MSlot slots[36];
  std::map<int, int> clients; // cid -> pool index
  int proto_cid = -1;

  // The position used is the one already holding cid; otherwise it is the first free position. For
  // example, with cids {3, -1, 5, -1}, adding 5 reuses position 2 and only replaces the MAC, while
  // adding 7 takes position 1. A full slot ignores new clients, and a delete for a client that is
  // absent changes nothing.
  void slot_update(int slot, int cid, bool add, const Mac &mac) {
    // Learning uses src[4] as the slot, so the learn pool's byte 40 falls outside the table and is
    // ignored here.
    if (slot < 0 || slot >= 36) {
      return;
    }
    MSlot &s = slots[slot];
    int pos = -1;
    for (int p = 0; p < 4; p++) {
      if (s.cid[p] == cid) {
        pos = p;
        break;
      }
      if (s.cid[p] == -1 && pos < 0) {
        pos = p;
      }
    }
    if (pos < 0) {
      return;
    }
    if (add) {
      if (s.cid[pos] == -1) {
        s.cid[pos] = cid;
        s.count++;
      }
      s.mac[pos] = mac;
    } else if (s.cid[pos] == cid) {
      s.cid[pos] = -1;
      s.mac[pos] = Mac{};
      s.count--;
    }
  }
  // Removes the ownerless tagged entries that point at this slot, which are the self entries added
  // by neighbour operations.
  void drop_slot_entries(int slot) {
    for (auto it = tagged.begin(); it != tagged.end();) {
      if (it->second.owner == -1 && it->second.nh == slot_nh(slot)) {
        it = tagged.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Models deregistration. It drops the client's own entries in both trees, clears remote cells
  // pointing at it, and takes it out of every slot. A slot that becomes empty loses its slot
  // entries.
  void purge(int cid) {
    for (auto *t : {&untagged, &tagged}) {
      for (auto it = t->begin(); it != t->end();) {
        it = it->second.owner == cid ? t->erase(it) : std::next(it);
      }
    }
    for (auto &row : remote) {
      for (Res &r : row) {
        if (r == client_nh(cid)) {
          r = Res{};
        }
      }
    }
    for (int s = 0; s < 36; s++) {
      for (int p = 0; p < 4; p++) {
        if (slots[s].cid[p] == cid) {
          slot_update(s, cid, false, slots[s].mac[p]);
          if (slots[s].count == 0) {
            drop_slot_entries(s);
          }
        }
      }
    }
  }
  // The forwarding decision for a unicast frame from bme0.
  std::pair<Res, bool> lookup(const Mac &d, bool global_vlan) const {
    // For a 02:44 destination on the global VLAN, the member is the low six bits of byte 2, minus
    // 1. The slot comes from byte 5. For example, 02:44:03:00:00:11 gives member 2 and slot 0x11 -
    // 14 = 3, so the result is remote[2][3]. Byte 5 0x3f gives slot 49, and 49 % 24 = 1. Member 0
    // with slot 2, and all non-02:44 MACs, fall through to the tree lookup.
    if (global_vlan) {
      int member = (d[0] == 2 && d[1] == 0x44) ? (d[2] & 0x3f) - 1 : -1;
      if (member >= 10) {
        return {Res{}, false};
      }
      if (member >= 0) {
        int b = d[5] & 0x3f;
        int slot = b == 1 ? 0 : b == 4 ? 0 : b == 5 ? 1 : b == 6 ? 0 : b - 14;
        if (member != 0) {
          return {slot < 0 ? Res{} : remote[member][slot % 24], false};
        }
        if (slot != 2) {
          if (slot < 0 || slot >= 10) {
            return {Res{}, false};
          }
          return {slot_nh(slot), false};
        }
      }
    }
    const auto &t = global_vlan ? tagged : untagged;
    auto it = t.find(d);
    if (it == t.end()) {
      return {Res{}, false};
    }
    if (it->second.to_me) {
      return {Res{}, true};
    }
    return {it->second.nh, false};
  }
};

// A negative index means no next hop. An index with no next-hop record, or a kind other than
// direct or indirect, maps to kind 3, which equals the model's discard whatever v is.
Res real_res(kelvo_handle_t *h, int idx) {
  if (idx < 0) {
    return Res{};
  }
  kelvo_nh_t *nh = kelvo_get_nh(kelvo_nh_array(h), idx);
  if (nh == nullptr) {
    return Res{3, -100};
  }
  switch (nh->nh_kind) {
  case KELVO_NH_DIRECT:
    return client_nh(nh->nh_u.nh_cid);
  case KELVO_NH_INDIRECT:
    return slot_nh(nh->nh_u.nh_slot);
  default:
    return Res{3, nh->nh_kind};
  }
}

std::string mac_text(const Mac &m) {
  char b[32];
  snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// Keeps the entry handle returned by kalmet_test_entry_add, for later change and delete, along
// with the inputs the model needs.
struct RouteEntry {
  kalmet_entry_t *e;
  uint32_t remote, member;
  kalmet_vc_port_t port;
};

std::string run_differential(uint32_t seed, int ops) {
  qvt_re_type = 84;
  qvt_lc_slotid = 0;
  qvt_chassis_max_fpc_slots = 8;
  kelvo_handle_t *h = kelvo_lib_init();
  // Measured after library init, so the final check covers only memory taken by clients, routes
  // and table entries.
  long baseline = kern_malloc_inuse("kelvo");
  Sink sink;
  const Mac vb_mac = {0x02, 0x44, 0x01, 0x00, 0x00, 0x10};
  std::vector<PoolClient> pool;
  // bme0 is pool index 0. It is registered first and never chosen by the random operations.
  pool.push_back({"bme0", KELVO_CLIENT_IFD, KELVO_IFD_VIRTUAL_BME, 0x4b, vb_mac, 0});
  for (int i = 0; i < 6; i++) {
    pool.push_back({"em" + std::to_string(i), KELVO_CLIENT_IFD, KELVO_IFD_PHYS, i == 5 ? 0x80u : 0u,
                    Mac{0x00, 0x11, 0x22, 0x33, 0x44, (uint8_t)(0x20 + i)}, 0});
  }
  for (int i = 0; i < 2; i++) {
    pool.push_back({"vcp-" + std::to_string(i), KELVO_CLIENT_IFD, KELVO_IFD_VCP, 0,
                    Mac{0x00, 0x11, 0x22, 0x33, 0x44, (uint8_t)(0x40 + i)}, 0});
  }
  // The proto client is always the last pool entry. The neighbour and learning operations rely on
  // this when they choose their pool ranges.
  pool.push_back({"eio", KELVO_CLIENT_PROTO, 0, 0x14, Mac{0, 0xca, 0xfe, 0, 5, 0xc9}, 0});
  for (PoolClient &c : pool) {
    if (c.type == KELVO_CLIENT_IFD) {
      c.ifidx = kern_ifnet_add(c.name.c_str(), c.mac.data(), 1514);
    }
  }
  Model m;
  std::vector<int> cid_of(pool.size(), -1);
  // Registration must be refused with -1 when the client's MAC is already in the untagged table,
  // for example after it was learned from a broadcast. Otherwise the cid must be the lowest one
  // not in use: with cids 0, 1 and 3 taken, the next cid is 2.
  auto do_register = [&](size_t pi) -> std::string {
    const PoolClient &c = pool[pi];
    kelvo_client_info_t ci =
        c.type == KELVO_CLIENT_PROTO
            ? proto_info(c.name.c_str(), 0, &sink, 10240)
            : ifd_info(c.name.c_str(), (uint16_t)c.ifidx, c.subtype, c.mac, 1514, &sink, c.flags);
    ci.ci_flags = c.flags;
    int cid = kelvo_register(h, &ci);
    bool fits = m.untagged.find(c.mac) == m.untagged.end();
    if (!fits) {
      return cid == -1 ? "" : "registered over an entry " + c.name;
    }
    int lowest = 0;
    while (m.clients.count(lowest)) {
      lowest++;
    }
    if (cid != lowest) {
      return "cid " + std::to_string(cid) + " for " + c.name;
    }
    m.clients[cid] = (int)pi;
    cid_of[pi] = cid;
    // Only IFD clients without flag 0x80 get a to-me entry. In this pool that rules out em5 and
    // the eio client.
    bool to_me = c.type == KELVO_CLIENT_IFD && !(c.flags & 0x80);
    m.untagged[c.mac] = {cid, to_me, client_nh(cid)};
    // A virtual BME client also gets a to-me entry in the tagged tree, so its MAC is to-me on VLAN
    // 4094 too.
    if (c.subtype == KELVO_IFD_VIRTUAL_BME && c.type == KELVO_CLIENT_IFD) {
      m.tagged[c.mac] = {cid, true, client_nh(cid)};
    }
    if (c.type == KELVO_CLIENT_PROTO) {
      m.proto_cid = cid;
    }
    return "";
  };
  auto do_deregister = [&](size_t pi) -> std::string {
    int cid = cid_of[pi];
    if (kelvo_deregister(h, cid) != 0) {
      return "deregister " + pool[pi].name;
    }
    m.purge(cid);
    m.clients.erase(cid);
    cid_of[pi] = -1;
    if (pool[pi].type == KELVO_CLIENT_PROTO) {
      m.proto_cid = -1;
    }
    return "";
  };
  std::string err = do_register(0);
  if (!err.empty()) {
    return err;
  }

  std::mt19937 rng(seed);
  // Draws 0..n-1. The value of n must be at least 1.
  auto pick = [&](size_t n) { return (size_t)(rng() % n); };
  // MACs the operations draw from.
  std::vector<Mac> learn_pool;
  for (uint8_t s : {0, 1, 3, 40}) {
    for (uint8_t last : {4, 5, 7, 9}) {
      learn_pool.push_back({0x00, 0x0b, 0xca, 0xfe, s, last});
    }
  }
  const uint32_t m2m_addrs[] = {0x0a010203, 0x0a010204, 0x01000010, 0x80000005, 0x0b000001};
  const int32_t l3s[] = {0x10, 0x13, 0x17, 0x23, 0x04, 0x05, 0x1, 0x1f};
  std::vector<Mac> sample;
  for (const PoolClient &c : pool) {
    sample.push_back(c.mac);
  }
  sample.insert(sample.end(), learn_pool.begin(), learn_pool.end());
  for (uint32_t a : m2m_addrs) {
    sample.push_back(
        {0x02, 0x44, (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a});
  }
  for (int32_t l3 : l3s) {
    sample.push_back({0x02, 0x44, 0x80, 0x00, 0x00, (uint8_t)l3});
  }
  // Member bytes 10 and 11 give members 9 and 10, which tests both the last member and the first
  // one past the table.
  for (uint8_t mem : {1, 2, 3, 5, 10, 11}) {
    for (uint8_t b : {0x01, 0x04, 0x05, 0x10, 0x11, 0x13, 0x17, 0x19, 0x3f, 0x02}) {
      sample.push_back({0x02, 0x44, mem, 0x00, 0x00, b});
    }
  }
  std::vector<RouteEntry> routes;
  // A port with device number 255 maps to its port number. Any other port maps to device/4 + 2, so
  // device 8 gives slot 4.
  auto route_slot = [](const kalmet_vc_port_t &p) {
    return p.kvp_dev_num == 255 ? (int)p.kvp_port_num : (int)(p.kvp_dev_num / 4 + 2);
  };
  // The model's remote-table update for a device-route op (1, 2, 3).
  auto model_route = [&](int op, const RouteEntry &r) {
    if (r.member >= 10) {
      return;
    }
    int s = route_slot(r.port);
    if (s > 10 || r.remote >= 10) {
      return;
    }
    Res *row = m.remote[r.remote];
    if (op == KALMET_OP_DELETE) {
      for (int p = 0; p < 24; p++) {
        row[p] = Res{};
      }
      return;
    }
    Res v;
    if (s > 1) {
      if (m.proto_cid < 0) {
        return;
      }
      v = client_nh(m.proto_cid);
    } else {
      v = slot_nh(s);
    }
    for (int p = 0; p < 24; p++) {
      row[p] = v;
    }
  };
  auto random_port = [&]() {
    static const kalmet_vc_port_t ports[] = {
        {255, 0, 1, 0},  {255, 1, 1, 0}, {255, 3, 1, 0}, {255, 5, 1, 0},
        {255, 12, 1, 0}, {4, 0, 1, 0},   {8, 1, 1, 0},   {255, 2, 1, 0},
    };
    return ports[pick(nitems(ports))];
  };

  for (int op = 0; op < ops; op++) {
    std::string what;
    // Of ten draws, 0-1 add or remove a client, 2 is a neighbour change, 3 is a route change, 4-6
    // are learning broadcasts, and 7-9 are mac-to-me operations.
    switch (pick(10)) {
    case 0:
    case 1: { // a client comes or goes (bme0 stays)
      size_t pi = 1 + pick(pool.size() - 1);
      what = cid_of[pi] >= 0 ? do_deregister(pi) : do_register(pi);
      break;
    }
    case 2: { // neighbour add or delete
      const Mac &mac = learn_pool[pick(learn_pool.size())];
      int32_t l3 = l3s[pick(nitems(l3s))];
      // This range leaves out both bme0 and the proto client. Adds are twice as likely as deletes.
      size_t pi = 1 + pick(pool.size() - 2);
      bool add = pick(3) != 0;
      EVENTHANDLER_INVOKE(tnp_nbr_tbl_change, add ? 1 : 0, mac.data(), (uint32_t)l3,
                          (uint32_t)pool[pi].ifidx);
      // l3 values 1 and 6 have no slot, 4 maps to slot 0 and 5 to slot 1. Any other value uses its
      // low nibble plus 2, so 0x13 and 0x23 give slot 5, 0x1f gives 17, and 0x10 gives 2, which is
      // skipped below.
      int slot = (l3 == 1 || l3 == 6) ? -1 : l3 == 4 ? 0 : l3 == 5 ? 1 : (l3 & 0xf) + 2;
      if (slot < 0 || slot == 2) {
        break;
      }
      auto it = m.untagged.find(mac);
      // An existing untagged entry's owner takes precedence over the port the event names. Only
      // physical IFD owners update the model.
      int cid = it != m.untagged.end() ? it->second.owner : cid_of[pi];
      bool phys = cid >= 0 && m.clients.count(cid) &&
                  pool[(size_t)m.clients[cid]].subtype == KELVO_IFD_PHYS &&
                  pool[(size_t)m.clients[cid]].type == KELVO_CLIENT_IFD;
      if (!phys) {
        break;
      }
      m.slot_update(slot, cid, add, mac);
      // A delete that empties the slot removes its self entries. Any other case adds
      // 02:44:80:00:00:<l3> to the tagged tree once, pointing at the slot.
      if (!add && m.slots[slot].count == 0) {
        m.drop_slot_entries(slot);
        break;
      }
      Mac self = {0x02, 0x44, 0x80, 0x00, 0x00, (uint8_t)l3};
      if (!m.tagged.count(self)) {
        m.tagged[self] = {-1, false, slot_nh(slot)};
      }
      break;
    }
    case 3: { // device-route add, change or delete
      size_t k = pick(3);
      if (k == 0 || routes.empty()) {
        RouteEntry r;
        r.remote = (uint32_t)pick(12);
        r.member = (uint32_t)pick(11);
        r.port = random_port();
        r.e = kalmet_test_entry_add(1, r.remote, 0, r.member, &r.port, 1, 0);
        model_route(KALMET_OP_ADD, r);
        routes.push_back(r);
      } else if (k == 1) {
        RouteEntry &r = routes[pick(routes.size())];
        r.port = random_port();
        kalmet_test_entry_change(r.e, &r.port, 1);
        model_route(KALMET_OP_CHANGE, r);
      } else {
        size_t i = pick(routes.size());
        RouteEntry r = routes[i];
        routes.erase(routes.begin() + (long)i);
        kalmet_test_entry_delete(r.e);
        model_route(KALMET_OP_DELETE, r);
      }
      break;
    }
    case 4:
    case 5:
    case 6: { // a learning broadcast from a port
      // This range covers pool indexes 1-8, which are the em and vcp ports.
      size_t pi = 1 + pick(8);
      int cid = cid_of[pi];
      if (cid < 0) {
        break;
      }
      const Mac &src = learn_pool[pick(learn_pool.size())];
      Bytes f = eth(Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, src, 0x0800);
      pad(f, 60);
      kelvo_rx(chain(f), h, cid, nullptr);
      auto it = m.untagged.find(src);
      if (it != m.untagged.end()) {
        MEntry &e = it->second;
        // A known source moves to the receiving port only when its last byte is 4 or 5 and the
        // entry has an owner. Its slot memberships follow it.
        if (e.owner != cid && (src[5] == 4 || src[5] == 5) && e.owner != -1) {
          for (MSlot &s : m.slots) {
            for (int p = 0; p < 4; p++) {
              if (s.cid[p] == e.owner && s.mac[p] == src) {
                s.cid[p] = cid;
              }
            }
          }
          e.owner = cid;
          e.nh = client_nh(cid);
        }
      } else {
        // An unknown source is learned for this port and added to the slot given by its byte 4.
        m.untagged[src] = {cid, false, client_nh(cid)};
        m.slot_update(src[4], cid, true, src);
      }
      break;
    }
    default: { // mac-to-me
      uint32_t a = m2m_addrs[pick(nitems(m2m_addrs))];
      int mop = (int)pick(3) + 1;
      kelvo_fdb_mac_op(mop, a, nullptr, h);
      Mac mac = {0x02, 0x44, (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a};
      // Addresses whose top byte has zero low six bits are ignored, as is the address that forms
      // bme0's own MAC. For example, 0x80000005 and 0x01000010 leave the model unchanged.
      // Operation 1 adds a to-me entry owned by bme0 when none exists, operation 3 removes the
      // entry, and operation 2 changes nothing.
      if ((a & 0x3f000000u) == 0 || mac == vb_mac) {
        break;
      }
      if (mop == 1 && !m.tagged.count(mac)) {
        m.tagged[mac] = {cid_of[0], true, client_nh(cid_of[0])};
      } else if (mop == 3) {
        m.tagged.erase(mac);
      }
      break;
    }
    }
    if (!what.empty()) {
      return "op " + std::to_string(op) + ": " + what;
    }
    // Each tree's lookup index holds exactly the tree's entries.
    for (const patricia_root_t *tree : {h->kh_fdb->fd_untagged, h->kh_fdb->fd_tagged}) {
      int rc = kelvo_fdb_index_check(tree);
      if (rc != 0) {
        return "op " + std::to_string(op) + ": index check " + std::to_string(rc);
      }
    }
    kelvo_client_t *vb = h->kh_clients[cid_of[0]];
    for (int k = 0; k < 8; k++) {
      const Mac &d = sample[pick(sample.size())];
      // Eight destinations are checked per operation, alternating between untagged and VLAN 4094,
      // all with bme0 as the source.
      bool global = k % 2 == 1;
      kelvo_pkt_ctx_t ctx;
      memset(&ctx, 0, sizeof(ctx));
      memcpy(ctx.pc_dmac, d.data(), 6);
      memcpy(ctx.pc_smac, vb_mac.data(), 6);
      ctx.pc_vlan = global ? 4094 : KELVO_VLAN_NONE;
      ctx.pc_ethertype = 0x0800;
      uint8_t to_me = 0;
      // The next-hop record is read under the same lock as the lookup, so the index is resolved
      // against the tables the lookup used.
      kelvo_lock(h);
      int idx = kelvo_fdb_lookup(h, vb, &to_me, &ctx);
      Res got = real_res(h, idx);
      kelvo_unlock(h);
      auto [want, want_me] = m.lookup(d, global);
      if (!(got == want) || (to_me != 0) != want_me) {
        return "op " + std::to_string(op) + " lookup " + mac_text(d) + (global ? " 4094" : "") +
               ": got " + std::to_string(got.kind) + "/" + std::to_string(got.v) + " me " +
               std::to_string(to_me) + ", model " + std::to_string(want.kind) + "/" +
               std::to_string(want.v) + " me " + std::to_string(want_me);
      }
    }
    // After every thousand operations, every slot position's cid is compared, and its MAC too when
    // the position is occupied. All 240 remote cells are compared as well.
    if (op % 1000 == 999) {
      for (int s = 0; s < 36; s++) {
        const kelvo_indir_slot_t &rs = h->kh_nht->nt_slots[s];
        for (int p = 0; p < 4; p++) {
          if (rs.is_members[p].im_cid != m.slots[s].cid[p] ||
              (m.slots[s].cid[p] >= 0 &&
               memcmp(rs.is_members[p].im_mac, m.slots[s].mac[p].data(), 6) != 0)) {
            return "op " + std::to_string(op) + " slot " + std::to_string(s);
          }
        }
      }
      for (int r = 0; r < 10; r++) {
        for (int p = 0; p < 24; p++) {
          if (!(real_res(h, h->kh_fdb->fd_remote[r * 24 + p]) == m.remote[r][p])) {
            return "op " + std::to_string(op) + " remote " + std::to_string(r);
          }
        }
      }
    }
  }
  // Teardown deletes the remaining routes and deregisters every client. Both trees must then be
  // empty, with kelvo memory back at the baseline and no mbufs outstanding.
  for (const RouteEntry &r : routes) {
    kalmet_test_entry_delete(r.e);
  }
  for (size_t pi = 0; pi < pool.size(); pi++) {
    if (cid_of[pi] >= 0) {
      std::string e = do_deregister(pi);
      if (!e.empty()) {
        return e;
      }
    }
  }
  long left = kern_malloc_inuse("kelvo");
  if (left != baseline || kelvo_fdb_count(h->kh_fdb->fd_untagged) != 0 ||
      kelvo_fdb_count(h->kh_fdb->fd_tagged) != 0 || kern_malloc_inuse("mbuf") != 0) {
    return "memory " + std::to_string(left) + " vs " + std::to_string(baseline);
  }
  return "ok";
}

TEST(KelvoFdbModel, HundredThousandOperations) {
  // A fixed seed makes any failing operation number reproducible.
  auto c = tavix::kernel_testing::in_child([] { return run_differential(20261214, 100000); });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

} // namespace
