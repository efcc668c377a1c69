// Forwarding-table speed: kelvo_rx frames per second for a unicast to a
// learnt MAC and for a flood to 1..8 clients; kelvo_fdb_lookup over 1,000,
// 10,000 and 100,000 random MACs in random order, and the learning of
// 10,000 MACs, beside absl::flat_hash_map finding and inserting the same
// MACs in the same order. Both sides check their results (deliveries,
// next hops of the entries found, entries made).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_fdb.h"

namespace {

constexpr int kMacs = 10000;
long g_delivered;

int count_cb(void *, struct mbuf *m, void *) {
  g_delivered++;
  m_freem(m);
  return 0;
}

struct Mac6 {
  uint8_t b[6];
};

Mac6 host(int i) {
  return Mac6{{0x00, 0x0b, 0xca, 0xfe, (uint8_t)(i >> 8), (uint8_t)i}};
}

uint64_t key(const Mac6 &m) {
  uint64_t k = 0;
  memcpy(&k, m.b, 6);
  return k;
}

int add_port(kelvo_handle_t *h, const char *name, uint8_t last) {
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
  int idx = kern_ifnet_add(name, mac, 1514);
  if (idx < 0) {
    idx = ifunit(name)->if_index;
  }
  kelvo_client_info_t ci;
  memset(&ci, 0, sizeof(ci));
  ci.ci_type = KELVO_CLIENT_IFD;
  ci.ci_rcv_cb = count_cb;
  ci.ci_mtu = 1514;
  memcpy(ci.ci_name, name, strnlen(name, sizeof(ci.ci_name)));
  ci.ci_u.ifd.ifd_idx = (uint16_t)idx;
  ci.ci_u.ifd.ifd_subtype = KELVO_IFD_PHYS;
  memcpy(ci.ci_u.ifd.ifd_mac, mac, 6);
  return kelvo_register(h, &ci);
}

struct mbuf *frame_mbuf(const uint8_t *dst, const uint8_t *src) {
  uint8_t b[60] = {};
  memcpy(b, dst, 6);
  memcpy(b + 6, src, 6);
  b[12] = 0x08;
  return kern_mbuf_build(b, sizeof(b), nullptr, 0, 0);
}

void learn(kelvo_handle_t *h, kelvo_client_t *in, int i) {
  kelvo_pkt_ctx_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  memset(ctx.pc_dmac, 0xff, 6);
  Mac6 s = host(i);
  memcpy(ctx.pc_smac, s.b, 6);
  ctx.pc_bcast = 1;
  ctx.pc_vlan = KELVO_VLAN_NONE;
  uint8_t to_me = 0;
  kelvo_lock(h);
  kelvo_fdb_lookup(h, in, &to_me, &ctx);
  kelvo_unlock(h);
}

void BM_RxUnicast(benchmark::State &state) {
  kelvo_handle_t *h = kelvo_lib_init();
  int a = add_port(h, "em1", 1), b = add_port(h, "em2", 2);
  learn(h, h->kh_clients[b], 7);
  Mac6 dst = host(7);
  const uint8_t src[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 1};
  g_delivered = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvo_rx(frame_mbuf(dst.b, src), h, a, nullptr));
  }
  if (g_delivered != (long)state.iterations()) {
    state.SkipWithError("deliveries");
  }
  state.SetItemsProcessed(state.iterations());
  kelvo_lib_fini(h);
}
BENCHMARK(BM_RxUnicast);

void BM_RxFlood(benchmark::State &state) {
  kelvo_handle_t *h = kelvo_lib_init();
  int in = add_port(h, "em0", 0x30);
  int n = (int)state.range(0);
  for (int i = 0; i < n; i++) {
    char name[16];
    snprintf(name, sizeof(name), "em%d", i + 1);
    add_port(h, name, (uint8_t)(0x31 + i));
  }
  Mac6 dst = host(9999);
  kelvo_fdb_entry_add(h->kh_fdb, h->kh_fdb->fd_untagged, dst.b, KELVO_VLAN_NONE, 1, nullptr, 0);
  const uint8_t src[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x30};
  g_delivered = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvo_rx(frame_mbuf(dst.b, src), h, in, nullptr));
  }
  if (g_delivered != (long)state.iterations() * n) {
    state.SkipWithError("deliveries");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["copies"] = benchmark::Counter((double)g_delivered, benchmark::Counter::kIsRate);
  kelvo_lib_fini(h);
}
BENCHMARK(BM_RxFlood)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

// n distinct random unicast MACs (never 02:44:..., which the forwarding
// decision reads as another member's address), the same for every run.
std::vector<Mac6> random_macs(size_t n) {
  std::mt19937_64 rng(20261215);
  std::unordered_set<uint64_t> seen;
  std::vector<Mac6> macs;
  while (macs.size() < n) {
    uint64_t r = rng();
    Mac6 m;
    memcpy(m.b, &r, 6);
    m.b[0] &= 0xfc; // individual, globally administered
    if (seen.insert(key(m)).second) {
      macs.push_back(m);
    }
  }
  return macs;
}

// The lookup order: every MAC once, shuffled.
std::vector<Mac6> shuffled(std::vector<Mac6> macs) {
  std::mt19937_64 rng(7);
  std::shuffle(macs.begin(), macs.end(), rng);
  return macs;
}

// kelvo_fdb_lookup of a unicast to each of n MACs in random order, each
// entered for a port as a learnt MAC would be.
void BM_FdbLookup(benchmark::State &state) {
  size_t n = (size_t)state.range(0);
  std::vector<Mac6> macs = random_macs(n);
  kelvo_handle_t *h = kelvo_lib_init();
  int a = add_port(h, "em1", 1);
  kelvo_client_t *in = h->kh_clients[a];
  kelvo_lock(h);
  int nh = kelvo_find_dir_nh(h, a);
  bool filled = nh >= 0;
  for (const Mac6 &m : macs) {
    filled = filled && kelvo_fdb_entry_add(h->kh_fdb, h->kh_fdb->fd_untagged, m.b, KELVO_VLAN_NONE,
                                           nh, in, 0) != nullptr;
  }
  kelvo_unlock(h);
  std::vector<Mac6> order = shuffled(macs);
  kelvo_pkt_ctx_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  ctx.pc_vlan = KELVO_VLAN_NONE;
  long found = 0;
  kelvo_lock(h); // the lookup runs under the handle's mutex
  for (auto _ : state) {
    for (const Mac6 &d : order) {
      memcpy(ctx.pc_dmac, d.b, 6);
      uint8_t to_me = 0;
      found += kelvo_fdb_lookup(h, in, &to_me, &ctx) == nh;
    }
  }
  kelvo_unlock(h);
  if (!filled || found != (long)(state.iterations() * n)) {
    state.SkipWithError("lookups");
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * n));
  kelvo_lib_fini(h);
}
BENCHMARK(BM_FdbLookup)->Arg(1000)->Arg(10000)->Arg(100000);

struct AbslEntry {
  int nh;
  int owner;
  uint32_t hits;
};

// The same MACs, order and check with absl::flat_hash_map keyed by the
// 48-bit MAC: find, count the hit, check the next hop.
void BM_AbslLookup(benchmark::State &state) {
  size_t n = (size_t)state.range(0);
  std::vector<Mac6> macs = random_macs(n);
  absl::flat_hash_map<uint64_t, AbslEntry> map;
  for (const Mac6 &m : macs) {
    map[key(m)] = AbslEntry{40, 1, 0};
  }
  std::vector<Mac6> order = shuffled(macs);
  long found = 0;
  for (auto _ : state) {
    for (const Mac6 &d : order) {
      auto it = map.find(key(d));
      if (it != map.end()) {
        it->second.hits++;
        found += it->second.nh == 40;
      }
    }
  }
  if (found != (long)(state.iterations() * n)) {
    state.SkipWithError("lookups");
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * n));
}
BENCHMARK(BM_AbslLookup)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_FdbLearn(benchmark::State &state) {
  kelvo_handle_t *h = kelvo_lib_init();
  int a = -1;
  for (auto _ : state) {
    state.PauseTiming();
    a = add_port(h, "em1", 1);
    kelvo_client_t *in = h->kh_clients[a];
    state.ResumeTiming();
    for (int i = 0; i < kMacs; i++) {
      learn(h, in, i);
    }
    state.PauseTiming();
    if (kelvo_fdb_count(h->kh_fdb->fd_untagged) != kMacs + 1) {
      state.SkipWithError("entries");
    }
    kelvo_deregister(h, a); // the learnt entries go with the port
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMacs);
  kelvo_lib_fini(h);
}
BENCHMARK(BM_FdbLearn);

// A table filled from empty each time, sized first as a user who knows the
// count would (without the reserve most of the time went to rehashing).
void BM_AbslInsert(benchmark::State &state) {
  for (auto _ : state) {
    absl::flat_hash_map<uint64_t, AbslEntry> map;
    map.reserve(kMacs);
    for (int i = 0; i < kMacs; i++) {
      map.try_emplace(key(host(i)), AbslEntry{40, 1, 0});
    }
    if (map.size() != (size_t)kMacs) {
      state.SkipWithError("entries");
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kMacs);
}
BENCHMARK(BM_AbslInsert);

} // namespace

BENCHMARK_MAIN();
