// Fuzz target: frames of any bytes and length, cut into a chain at offsets
// taken from the input, through bme0's output routine and the rate
// limiter's classifier. Every frame must be freed exactly once or handed on
// (the stand-in bridge frees what it is handed): the mbufs in use return to
// zero after each input.
//
// Input: byte 0 picks the options (bit 0 the m_tag priority property, bit 1
// a bridge that answers "no buffers", bit 2 a tag 99 on the frame, bit 3 a
// management-Ethernet product, bits 4-5 the number of cuts); then one byte
// per cut (an offset modulo the frame length + 1); the rest is the frame.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "bme.h"
#include "kelvo.h"

namespace {

int bridge_answer;

int bridge_rx(struct mbuf *m, int, void *arg) {
  // The priority flag the output handed on is a byte the bridge may read.
  volatile uint8_t prio = *static_cast<uint8_t *>(arg);
  (void)prio;
  m_freem(m);
  return bridge_answer;
}

int fixed_mac(uint8_t *mac) {
  static const uint8_t m[6] = {0x02, 0, 0, 0, 0, 0x0a};
  memcpy(mac, m, sizeof(m));
  return 0;
}

void setup() {
  static bool done;
  if (done) {
    return;
  }
  done = true;
  struct qpf_rec *p = qpf_props();
  qpf_or32(p, QPF_P_FLAGS1, 0x400);
  QPF_HOOK(p, QPF_P_EXTRACT_MAC, fixed_mac);
  kelvo_qkernel_init();
  bme_platf_set(nullptr);
  bme_attach(nullptr);
  bme_lb_init(nullptr);
  qvt_kelvo_rx = bridge_rx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  setup();
  uint8_t opt = data[0];
  size_t ncuts = (opt >> 4) & 3;
  if (size < 1 + ncuts || bme_ifdp == nullptr) {
    return 0;
  }
  const uint8_t *frame = data + 1 + ncuts;
  size_t len = size - 1 - ncuts;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts; i++) {
    cuts.push_back(data[1 + i] % (len + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  struct qpf_rec *p = qpf_props();
  if (opt & 1) {
    qpf_or32(p, QPF_P_FLAGS1, 0x40000000);
  } else {
    qpf_clr32(p, QPF_P_FLAGS1, 0x40000000);
  }
  bridge_answer = (opt & 2) ? 55 : 0;
  qvt_product_type = (opt & 8) ? 169 : 32;

  struct mbuf *m = kern_mbuf_build(frame, len, cuts.data(), cuts.size(), 16);
  if (m == nullptr) {
    return 0;
  }
  if (opt & 4) {
    struct m_tag *t = m_tag_get(99, 4, M_NOWAIT);
    if (t != nullptr) {
      m_tag_prepend(m, t);
    }
  }
  bme_output(bme_ifdp, m);
  bme_ifdp->bme_if.if_flags &= ~BME_IFF_OUTPUT_BLOCKED;

  m = kern_mbuf_build(frame, len, cuts.data(), cuts.size(), 0);
  if (m == nullptr) {
    return 0;
  }
  int q = -1;
  bme_rlim_process(&m, nullptr, &q);
  m_freem(m); // the classifier never keeps the frame; NULL when it was lost
  if (kern_malloc_inuse("mbuf") != 0) {
    abort(); // a frame leaked or was freed twice (ASan)
  }
  return 0;
}
