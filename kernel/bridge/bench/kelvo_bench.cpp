// Frame context plus kelvo_vup_rx delivery per frame, over a mix of frames,
// beside libpcap's pcap_offline_filter running a compiled filter over the
// same header fields (destination MAC, broadcast, ethertype, IPv4
// protocol). Both sides check their results: the bridge's deliveries per
// output client and the filter's matches must equal the mix's expectation.
// The bridge side includes what a receive path costs in the kernel: the
// frame arrives as an mbuf (built here from the bytes) and is freed by the
// output client.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <array>
#include <cstring>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kVb[6] = {0x02, 0, 0, 0, 0, 0x10}, kPeer[6] = {0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes frame(const uint8_t *dst, uint16_t type, uint8_t proto) {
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
  static const std::array<Bytes, 4> m = {frame(kPeer, 0x0800, 1), frame(kBcast, 0x0806, 0),
                                         frame(kVb, 0x0800, 84), frame(kVb, 0x0806, 0)};
  return m;
}

long deliveries[2];

int to_vcp(void *, struct mbuf *m, void *) {
  deliveries[0]++;
  m_freem(m);
  return 0;
}

int to_proto(void *, struct mbuf *m, void *) {
  deliveries[1]++;
  m_freem(m);
  return 0;
}

kelvo_handle_t *bridge(int *vb_id) {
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
  vcp.ci_u.ifd.ifd_idx = (uint16_t)kern_ifnet_add("vcp-0", kPeer, 1514);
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
  static kelvo_handle_t *h = bridge(&vb_id);
  deliveries[0] = deliveries[1] = 0;
  long frames = 0, ok = 0;
  for (auto _ : state) {
    for (const Bytes &f : mix()) {
      struct mbuf *m = kern_mbuf_build(f.data(), f.size(), nullptr, 0, 0);
      ok += kelvo_vup_rx(m, h, vb_id, nullptr) == 0;
      frames++;
    }
  }
  long rounds = frames / 4;
  if (deliveries[0] != 2 * rounds || deliveries[1] != rounds || ok != 3 * rounds ||
      kern_malloc_inuse("mbuf") != 0) {
    state.SkipWithError("wrong deliveries");
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_KelvoContextAndVupDelivery);

void BM_PcapOfflineFilter(benchmark::State &state) {
  pcap_t *p = pcap_open_dead(DLT_EN10MB, 65535);
  struct bpf_program prog;
  // The fields the relay decides on: to the virtual MAC, broadcast, TTP.
  if (pcap_compile(p, &prog, "ether dst 02:00:00:00:00:10 or ether broadcast or ip proto 84", 1,
                   PCAP_NETMASK_UNKNOWN) != 0) {
    state.SkipWithError("compile");
    return;
  }
  struct pcap_pkthdr hdr = {};
  hdr.caplen = hdr.len = 60;
  long frames = 0, matched = 0;
  for (auto _ : state) {
    for (const Bytes &f : mix()) {
      matched += pcap_offline_filter(&prog, &hdr, f.data()) != 0;
      frames++;
    }
  }
  if (matched != 3 * (frames / 4)) {
    state.SkipWithError("wrong matches");
  }
  state.SetItemsProcessed(frames);
  pcap_freecode(&prog);
  pcap_close(p);
}
BENCHMARK(BM_PcapOfflineFilter);

} // namespace

BENCHMARK_MAIN();
