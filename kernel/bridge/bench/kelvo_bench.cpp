// Receive-path speed of the bridge beside a plain user-space forwarder doing
// the same work on the same frames: parse the Ethernet header and any VLAN
// tag, look the destination up in a hash map (absl::flat_hash_map), copy the
// frame into a freshly allocated buffer per output, hand it to that output's
// queue, where the consumer takes and frees it. Unicast and a flood to 8
// clients, on 1, 2, 4 and 8 threads (items_per_second is the total of all
// threads). Each thread receives on a port of its own, as a driver's receive
// thread does; the bridge's frame arrives as an mbuf built from the bytes
// (allocation and copy, the forwarder's copy) and is freed by the output
// client. Both sides check their results: every frame delivered to the
// output the destination names, the right number of copies for a flood, and
// the bridge's mbufs all freed.
//
// Also the frame context and kelvo_vup_rx delivery over a mix of frames,
// which the bme0 relay of the vup platforms runs.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_fdb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the frames ----

// Ports: kThreads input ports (virtual-chassis clients, not flood members)
// and kThreads physical output ports (the flood members).
constexpr int kThreads = 8;
constexpr int kFrameLen = 64;

std::array<uint8_t, 6> host(int i) {
  return {0x00, 0x0b, 0xca, 0xfe, 0x02, (uint8_t)i};
}
std::array<uint8_t, 6> port_mac(int i) {
  return {0x00, 0x11, 0x22, 0x33, 0x44, (uint8_t)(0x40 + i)};
}
const std::array<uint8_t, 6> kFloodMac = {0x00, 0x0b, 0xca, 0xfe, 0x03, 0x01};

// An IPv4 frame of 64 bytes from src to dst.
Bytes frame(const std::array<uint8_t, 6> &dst, const std::array<uint8_t, 6> &src) {
  Bytes b(kFrameLen, 0);
  memcpy(b.data(), dst.data(), 6);
  memcpy(b.data() + 6, src.data(), 6);
  b[12] = 0x08;
  const uint8_t ip[20] = {0x45, 0, 0, 50, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  memcpy(b.data() + 14, ip, sizeof(ip));
  return b;
}

// Thread t sends from input port t to host t, which sits behind output port
// t (unicast), or to the flood MAC (every output port).
Bytes unicast_frame(int t) {
  return frame(host(t), port_mac(t));
}
Bytes flood_frame(int t) {
  return frame(kFloodMac, port_mac(t));
}

// ---- the bridge ----

// What an output client's callback is handed as its context, and what a
// receiving thread passes as the frame's argument: the callback checks that
// the frame reached the port the thread expects and counts it.
struct Port {
  int p_index; // output port number
};
struct Sink {
  int s_want; // expected output port; -1: any (flood)
  long s_delivered;
  long s_wrong;
};

int port_cb(void *ctx, struct mbuf *m, void *arg) {
  auto *port = static_cast<Port *>(ctx);
  auto *sink = static_cast<Sink *>(arg);
  sink->s_delivered++;
  sink->s_wrong += sink->s_want >= 0 && port->p_index != sink->s_want;
  m_freem(m);
  return 0;
}

struct Bridge {
  kelvo_handle_t *b_h;
  int b_in[kThreads]; // client id of each input port
  Port b_out[kThreads];
};

int add_port(kelvo_handle_t *h, const char *name, int mac_index, uint32_t subtype, void *ctx) {
  std::array<uint8_t, 6> mac = port_mac(mac_index);
  int idx = kern_ifnet_add(name, mac.data(), 1514);
  kelvo_client_info_t ci;
  memset(&ci, 0, sizeof(ci));
  ci.ci_type = KELVO_CLIENT_IFD;
  ci.ci_rcv_cb = port_cb;
  ci.ci_ctx = ctx;
  ci.ci_mtu = 1514;
  memcpy(ci.ci_name, name, strnlen(name, sizeof(ci.ci_name)));
  ci.ci_u.ifd.ifd_idx = (uint16_t)idx;
  ci.ci_u.ifd.ifd_subtype = subtype;
  memcpy(ci.ci_u.ifd.ifd_mac, mac.data(), 6);
  return kelvo_register(h, &ci);
}

// Built once for every benchmark and thread count: host t is learnt on
// output port t from a broadcast it sends there, and the flood MAC is
// entered with the flood next hop.
Bridge *bridge() {
  static Bridge *b = [] {
    auto *br = new Bridge;
    br->b_h = kelvo_lib_init();
    char name[16];
    for (int t = 0; t < kThreads; t++) {
      snprintf(name, sizeof(name), "vcp-%d", t);
      br->b_in[t] = add_port(br->b_h, name, t, KELVO_IFD_VCP, nullptr);
    }
    for (int t = 0; t < kThreads; t++) {
      br->b_out[t].p_index = t;
      snprintf(name, sizeof(name), "em%d", t);
      int cid = add_port(br->b_h, name, kThreads + t, KELVO_IFD_PHYS, &br->b_out[t]);
      Bytes bc = frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, host(t));
      Sink none = {-1, 0, 0};
      kelvo_rx(kern_mbuf_build(bc.data(), bc.size(), nullptr, 0, 0), br->b_h, cid, &none);
    }
    kelvo_lock(br->b_h);
    kelvo_fdb_entry_add(br->b_h->kh_fdb, br->b_h->kh_fdb->fd_untagged, kFloodMac.data(),
                        KELVO_VLAN_NONE, 1, nullptr, 0);
    kelvo_unlock(br->b_h);
    return br;
  }();
  return b;
}

// The bridge's side: frames per second over all threads.
void bridge_rx(benchmark::State &state, bool flood) {
  Bridge *b = bridge();
  int t = state.thread_index();
  Bytes f = flood ? flood_frame(t) : unicast_frame(t);
  Sink sink = {flood ? -1 : t, 0, 0};
  long ok = 0;
  for (auto _ : state) {
    struct mbuf *m = kern_mbuf_build(f.data(), f.size(), nullptr, 0, 0);
    ok += kelvo_rx(m, b->b_h, b->b_in[t], &sink) == 0;
  }
  long want = (long)state.iterations() * (flood ? kThreads : 1);
  if (ok != (long)state.iterations() || sink.s_delivered != want || sink.s_wrong != 0) {
    state.SkipWithError("wrong deliveries");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the forwarder ----

// The output queue of one port as one thread sees it: a ring of buffers
// (each thread has its own transmit queues, as user-space forwarders give
// every worker its own).
struct Queue {
  static constexpr unsigned kSize = 64;
  std::array<uint8_t *, kSize> q_ring;
  unsigned q_head = 0, q_tail = 0;

  bool push(uint8_t *p) {
    if (q_tail - q_head == kSize) {
      return false;
    }
    q_ring[q_tail++ % kSize] = p;
    return true;
  }
  uint8_t *pop() { return q_head == q_tail ? nullptr : q_ring[q_head++ % kSize]; }
};

constexpr int kFloodPort = -1;
constexpr uint16_t kNoVlan = 0xffff;

struct Forwarder {
  absl::flat_hash_map<uint64_t, int> f_table; // MAC and VLAN -> port or kFloodPort

  static uint64_t key(const uint8_t *mac, uint16_t vlan) {
    uint64_t k = 0;
    memcpy(&k, mac, 6);
    return k | (uint64_t)vlan << 48;
  }
};

const Forwarder &forwarder() {
  static const Forwarder *f = [] {
    auto *fw = new Forwarder;
    for (int t = 0; t < kThreads; t++) {
      fw->f_table[Forwarder::key(host(t).data(), kNoVlan)] = t;
    }
    fw->f_table[Forwarder::key(kFloodMac.data(), kNoVlan)] = kFloodPort;
    return fw;
  }();
  return *f;
}

// One thread's state: its transmit queues, and the consumer's count.
struct Worker {
  Queue w_tx[kThreads];
  long w_delivered = 0, w_wrong = 0;
  int w_want;

  // Copies the frame into a fresh buffer and queues it on port p; the
  // port's consumer then takes it off and frees it.
  bool send(int p, const uint8_t *f, size_t len) {
    auto *copy = static_cast<uint8_t *>((std::malloc)(len));
    if (copy == nullptr) {
      return false;
    }
    memcpy(copy, f, len);
    if (!w_tx[p].push(copy)) {
      (std::free)(copy);
      return false;
    }
    uint8_t *got = w_tx[p].pop();
    w_delivered++;
    w_wrong += w_want >= 0 && p != w_want;
    (std::free)(got);
    return true;
  }
};

uint16_t be16(const uint8_t *p) {
  return (uint16_t)(p[0] << 8 | p[1]);
}

// Returns the number of copies queued.
int forward(const Forwarder &fw, Worker &w, const uint8_t *f, size_t len, int in_port) {
  if (len < 14) {
    return 0;
  }
  uint16_t type = be16(f + 12), vlan = kNoVlan;
  if (type == 0x8100) {
    if (len < 18) {
      return 0;
    }
    vlan = be16(f + 14) & 0xfff;
    type = be16(f + 16);
  }
  benchmark::DoNotOptimize(type);
  auto it = fw.f_table.find(Forwarder::key(f, vlan));
  if (it == fw.f_table.end()) {
    return 0;
  }
  if (it->second != kFloodPort) {
    return it->second != in_port && w.send(it->second, f, len) ? 1 : 0;
  }
  int n = 0;
  for (int p = 0; p < kThreads; p++) {
    n += p != in_port && w.send(p, f, len);
  }
  return n;
}

void forwarder_rx(benchmark::State &state, bool flood) {
  const Forwarder &fw = forwarder();
  int t = state.thread_index();
  Bytes f = flood ? flood_frame(t) : unicast_frame(t);
  auto w = std::make_unique<Worker>();
  w->w_want = flood ? -1 : t;
  long copies = 0;
  for (auto _ : state) {
    copies += forward(fw, *w, f.data(), f.size(), kThreads + t); // inputs are no outputs
  }
  long want = (long)state.iterations() * (flood ? kThreads : 1);
  if (copies != want || w->w_delivered != want || w->w_wrong != 0) {
    state.SkipWithError("wrong deliveries");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RxUnicast(benchmark::State &state) {
  bridge_rx(state, false);
}
void BM_ForwarderUnicast(benchmark::State &state) {
  forwarder_rx(state, false);
}
void BM_RxFlood8(benchmark::State &state) {
  bridge_rx(state, true);
}
void BM_ForwarderFlood8(benchmark::State &state) {
  forwarder_rx(state, true);
}
BENCHMARK(BM_RxUnicast)->ThreadRange(1, kThreads)->UseRealTime();
BENCHMARK(BM_ForwarderUnicast)->ThreadRange(1, kThreads)->UseRealTime();
BENCHMARK(BM_RxFlood8)->ThreadRange(1, kThreads)->UseRealTime();
BENCHMARK(BM_ForwarderFlood8)->ThreadRange(1, kThreads)->UseRealTime();

// ---- the bme0 relay of the vup platforms ----

const uint8_t kVb[6] = {0x02, 0, 0, 0, 0, 0x10}, kPeer[6] = {0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes vup_frame(const uint8_t *dst, uint16_t type, uint8_t proto) {
  uint8_t b[60] = {};
  memcpy(b, dst, 6);
  memcpy(b + 6, kVb, 6);
  b[12] = (uint8_t)(type >> 8);
  b[13] = (uint8_t)type;
  if (type == 0x0800) {
    const uint8_t ip[20] = {0x45, 0, 0, 46, 0, 0, 0, 0, 64, proto, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(b + 14, ip, sizeof(ip));
  }
  return Bytes(b, b + sizeof(b));
}

// The mix: to a peer (-> VC port), broadcast (-> VC port), TTP to the
// virtual MAC (-> protocol client), ARP to the virtual MAC (no output).
const std::array<Bytes, 4> &mix() {
  static const std::array<Bytes, 4> m = {vup_frame(kPeer, 0x0800, 1), vup_frame(kBcast, 0x0806, 0),
                                         vup_frame(kVb, 0x0800, 84), vup_frame(kVb, 0x0806, 0)};
  return m;
}

long vup_deliveries[2];

int to_vcp(void *, struct mbuf *m, void *) {
  vup_deliveries[0]++;
  m_freem(m);
  return 0;
}

int to_proto(void *, struct mbuf *m, void *) {
  vup_deliveries[1]++;
  m_freem(m);
  return 0;
}

kelvo_handle_t *vup_bridge(int *vb_id) {
  qvt_re_type = 32;
  kelvo_handle_t *h = kelvo_lib_init();
  kelvo_client_info_t vb = {}, vcp = {}, proto = {};
  vb.ci_type = vcp.ci_type = KELVO_CLIENT_IFD;
  vb.ci_rcv_cb = to_vcp; // never chosen from itself
  vcp.ci_rcv_cb = to_vcp;
  vb.ci_mtu = vcp.ci_mtu = proto.ci_mtu = 1514;
  vb.ci_ctx = vcp.ci_ctx = proto.ci_ctx = h;
  vb.ci_u.ifd.ifd_idx = (uint16_t)kern_ifnet_add("bme0", kVb, 1514);
  vb.ci_u.ifd.ifd_subtype = KELVO_IFD_VIRTUAL_BME;
  memcpy(vb.ci_u.ifd.ifd_mac, kVb, 6);
  vcp.ci_u.ifd.ifd_idx = (uint16_t)kern_ifnet_add("vcp-vup", kPeer, 1514);
  vcp.ci_u.ifd.ifd_subtype = KELVO_IFD_VCP;
  proto.ci_type = KELVO_CLIENT_PROTO;
  proto.ci_rcv_cb = to_proto;
  *vb_id = kelvo_register(h, &vb);
  kelvo_register(h, &vcp);
  kelvo_register(h, &proto);
  return h;
}

void BM_KelvoContextAndVupDelivery(benchmark::State &state) {
  static int vb_id;
  static kelvo_handle_t *h = vup_bridge(&vb_id);
  vup_deliveries[0] = vup_deliveries[1] = 0;
  long frames = 0, ok = 0;
  for (auto _ : state) {
    for (const Bytes &f : mix()) {
      struct mbuf *m = kern_mbuf_build(f.data(), f.size(), nullptr, 0, 0);
      ok += kelvo_vup_rx(m, h, vb_id, nullptr) == 0;
      frames++;
    }
  }
  long rounds = frames / 4;
  if (vup_deliveries[0] != 2 * rounds || vup_deliveries[1] != rounds || ok != 3 * rounds) {
    state.SkipWithError("wrong deliveries");
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_KelvoContextAndVupDelivery);

} // namespace

BENCHMARK_MAIN();
