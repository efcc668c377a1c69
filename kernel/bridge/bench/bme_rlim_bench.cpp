// bme_rlim_process per frame over a mix of TTP over IPv4, TTP over TNP,
// other IPv4 and ARP, beside libpcap's pcap_offline_filter running a
// compiled filter over the same fields (ethertype, IPv4 protocol and
// fragment word, TTP queue byte). Both sides check their results: every
// frame of the limiter's side is accepted into the queue the mix expects
// (the tick counter moves a second each round, so no bucket fills) and the
// filter matches exactly the two TTP frames of each round. The limiter's
// side includes the mbuf each frame arrives in.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <array>
#include <cstring>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/timetc.h>

#include "bme.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kGHz = 1000000000ULL;

Bytes frame(uint16_t type, uint8_t proto, uint8_t queue) {
  uint8_t b[64] = {0x02, 0, 0, 0, 0, 0x0a, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  b[12] = (uint8_t)(type >> 8);
  b[13] = (uint8_t)type;
  if (type == 0x0800) {
    const uint8_t ip[20] = {0x45, 0, 0,   46, 0, 0, 0,   0, 64, proto,
                            0,    0, 128, 0,  0, 2, 128, 0, 0,  1};
    memcpy(b + 14, ip, sizeof(ip));
    b[14 + 20 + 3] = queue;
  } else if (type == 0x8850) {
    b[14] = (uint8_t)(0x10 | proto); // TNP version 1, 8-byte header
    b[14 + 8 + 3] = queue;
  }
  return Bytes(b, b + sizeof(b));
}

struct Item {
  Bytes bytes;
  int queue;
};

const std::array<Item, 4> &mix() {
  static const std::array<Item, 4> m = {Item{frame(0x0800, 84, 3), 3}, Item{frame(0x8850, 5, 2), 2},
                                        Item{frame(0x0800, 6, 0), 8}, Item{frame(0x0806, 0, 0), 8}};
  return m;
}

void BM_BmeRlimProcess(benchmark::State &state) {
  kern_cpu_ticks_set(1, kGHz);
  bme_lb_init(nullptr);
  long frames = 0, right = 0;
  for (auto _ : state) {
    kern_cpu_ticks_advance(kGHz);
    for (const Item &it : mix()) {
      struct mbuf *m = kern_mbuf_build(it.bytes.data(), it.bytes.size(), nullptr, 0, 0);
      int q = -1;
      right += bme_rlim_process(&m, nullptr, &q) == 0 && q == it.queue;
      m_freem(m);
      frames++;
    }
  }
  if (right != frames || kern_malloc_inuse("mbuf") != 0) {
    state.SkipWithError("wrong queues");
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_BmeRlimProcess);

void BM_PcapOfflineFilter(benchmark::State &state) {
  pcap_t *p = pcap_open_dead(DLT_EN10MB, 65535);
  struct bpf_program prog;
  // TTP whose queue byte names a queue: over IPv4 (not a later fragment)
  // or over TNP (protocol 5).
  const char *expr = "(ether proto 0x0800 and ip proto 84 and ip[6:2] & 0x1fff = 0 and "
                     "ether[37] < 9) or (ether proto 0x8850 and ether[14] & 0xf = 5 and "
                     "ether[25] < 9)";
  if (pcap_compile(p, &prog, expr, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    state.SkipWithError("compile");
    return;
  }
  struct pcap_pkthdr hdr = {};
  hdr.caplen = hdr.len = 64;
  long frames = 0, matched = 0;
  for (auto _ : state) {
    for (const Item &it : mix()) {
      matched += pcap_offline_filter(&prog, &hdr, it.bytes.data()) != 0;
      frames++;
    }
  }
  if (matched != 2 * (frames / 4)) {
    state.SkipWithError("wrong matches");
  }
  state.SetItemsProcessed(frames);
  pcap_freecode(&prog);
  pcap_close(p);
}
BENCHMARK(BM_PcapOfflineFilter);

} // namespace

BENCHMARK_MAIN();
