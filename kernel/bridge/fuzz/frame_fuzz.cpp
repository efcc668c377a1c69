// Fuzz target: a frame cut into a chain at offsets taken from the input,
// through the frame context and the three receive paths of a bridge with
// one client of each kind. Every frame must be freed exactly once: the
// mbufs in use return to zero after each input.
//
// Input: byte 0 picks the input client (low 3 bits: virtual bme, physical,
// VC port, protocol, or the invalid ids -2, 32 and an empty slot) and the
// receive path (bits 3-4); byte 1 the number of cuts (0-3); then one byte
// per cut (an offset modulo the frame length + 1); the rest is the frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"

namespace {

int sink(void *, struct mbuf *m, void *) {
  m_freem(m);
  return 0;
}

kelvo_handle_t *bridge() {
  static kelvo_handle_t *h;
  if (h != nullptr) {
    return h;
  }
  qvt_re_type = 32;
  h = kelvo_lib_init();
  struct Ifd {
    const char *name;
    uint32_t subtype;
    uint8_t last;
  } ifds[] = {{"bme0", KELVO_IFD_VIRTUAL_BME, 0x10},
              {"em3", KELVO_IFD_PHYS, 1},
              {"vcp-0", KELVO_IFD_VCP, 2}};
  for (const Ifd &d : ifds) {
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, d.last};
    kelvo_client_info_t ci = {};
    ci.ci_type = KELVO_CLIENT_IFD;
    ci.ci_rcv_cb = sink;
    ci.ci_ctx = h;
    ci.ci_mtu = 1514;
    ci.ci_u.ifd.ifd_idx = (uint16_t)kern_ifnet_add(d.name, mac, 1514);
    ci.ci_u.ifd.ifd_subtype = d.subtype;
    ci.ci_u.ifd.ifd_mim_enabled = 1;
    memcpy(ci.ci_u.ifd.ifd_mac, mac, 6);
    kelvo_register(h, &ci);
  }
  kelvo_client_info_t p = {};
  p.ci_type = KELVO_CLIENT_PROTO;
  p.ci_rcv_cb = sink;
  p.ci_ctx = h;
  p.ci_mtu = 1514;
  p.ci_u.proto.proto_id = KELVO_PROTO_ID_VCP;
  kelvo_register(h, &p);
  return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  kelvo_handle_t *h = bridge();
  static const int kIds[8] = {0, 1, 2, 3, -2, 32, 17, 2};
  int cid = kIds[data[0] & 7];
  int path = (data[0] >> 3) & 3;
  size_t ncuts = data[1] & 3;
  if (size < 2 + ncuts) {
    return 0;
  }
  const uint8_t *frame = data + 2 + ncuts;
  size_t len = size - 2 - ncuts;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; i++) {
    cuts.push_back(data[2 + i] % (len + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  struct mbuf *m = kern_mbuf_build(frame, len, cuts.data(), cuts.size(), data[0] & 0x20 ? 16 : 0);
  if (m == nullptr) {
    return 0;
  }
  kelvo_pkt_ctx_t ctx;
  kelvo_client_t *in = cid >= 0 && cid < KELVO_MAX_CLIENTS ? h->kh_clients[cid] : nullptr;
  kelvo_env_prepare_pkt_context(&m, &ctx, in);
  m_freem(m);
  m = kern_mbuf_build(frame, len, cuts.data(), cuts.size(), 0);
  switch (path) {
  case 0:
    kelvo_rx(m, h, cid, nullptr);
    break;
  case 1:
    kelvo_vup_rx(m, h, cid, nullptr);
    break;
  default:
    kelvo_zev_rx(m, h, cid, nullptr);
    break;
  }
  if (kern_malloc_inuse("mbuf") != 0) {
    abort(); // a frame leaked or was kept
  }
  return 0;
}
