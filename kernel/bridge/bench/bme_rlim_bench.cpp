// bme_rlim_process per frame over a mix of TTP over IPv4, TTP over TNP,
// other IPv4 and ARP, beside a plain user-space limiter doing the same work
// on the same frames: parse the Ethernet header and any VLAN tag, classify
// (ethertype, IPv4 protocol and fragment word, TNP protocol, TTP queue
// byte), check and fill the queue's leaky bucket (the same arithmetic, in
// 128 bits), copy the frame into a freshly allocated buffer and hand it to
// the queue, whose consumer takes and frees it (host malloc and free, in
// parentheses past the shim's malloc(9) macros). The limiter's side gets each
// frame as an mbuf built from the bytes (allocation and copy) and frees it.
// Both sides check their results: every frame is accepted into the queue the
// mix expects (the tick counter moves a second each round, so no bucket
// fills).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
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

// ---- the plain limiter ----

constexpr int kQueues = 9, kControl = 8;
constexpr uint64_t kScale = 1000;

struct Bucket {
  uint64_t b_rate;  // packets per second, scaled
  uint64_t b_burst; // scaled
  uint64_t b_level = 0;
  uint64_t b_last = 0;

  bool admit(uint64_t now, uint64_t freq) {
    uint64_t level = b_level;
    if (now > b_last) {
      uint64_t leaked = (uint64_t)((unsigned __int128)(now - b_last) * b_rate / freq);
      level = leaked >= level ? 0 : level - leaked;
    }
    if ((unsigned __int128)level + kScale > b_burst) {
      return false;
    }
    b_last = now;
    b_level = level + kScale;
    return true;
  }
};

struct Ring {
  static constexpr unsigned kSize = 64;
  std::array<uint8_t *, kSize> r_slots;
  unsigned r_head = 0, r_tail = 0;

  bool push(uint8_t *p) {
    if (r_tail - r_head == kSize) {
      return false;
    }
    r_slots[r_tail++ % kSize] = p;
    return true;
  }
  uint8_t *pop() { return r_head == r_tail ? nullptr : r_slots[r_head++ % kSize]; }
};

uint16_t be16(const uint8_t *p) {
  return (uint16_t)(p[0] << 8 | p[1]);
}

// The queue of a frame: the TTP queue byte, or the control queue; -1 for a
// frame too short to classify.
int classify(const uint8_t *f, size_t len) {
  if (len < 14) {
    return -1;
  }
  size_t off = 14;
  uint16_t type = be16(f + 12);
  if (type == 0x8100) {
    if (len < 18) {
      return -1;
    }
    off = 18;
    type = be16(f + 16);
  }
  size_t ttp;
  if (type == 0x0800) {
    if (len < off + 20 || f[off + 9] != 84) {
      return len < off + 20 ? -1 : kControl;
    }
    uint16_t frag = be16(f + off + 6) & (uint16_t)~0x4000;
    if (frag != 0 && frag != 0x2000) {
      return kControl; // later fragments: no fragment table here
    }
    ttp = off + 20;
  } else if (type == 0x8850) {
    if (len < off + 16 || (f[off] & 0xf) != 5) {
      return len < off + 16 ? -1 : kControl;
    }
    ttp = off + ((f[off] & 0x20) ? 16 : 8);
  } else {
    return kControl;
  }
  return ttp + 4 <= len ? f[ttp + 3] : -1;
}

void BM_PlainLimiter(benchmark::State &state) {
  const uint64_t rates[kQueues] = {16000, 8000, 8000, 4000, 12000, 48000, 8000, 32000, 200000};
  std::array<Bucket, kQueues> buckets;
  for (int i = 0; i < kQueues; i++) {
    buckets[i].b_rate = rates[i] * kScale;
    buckets[i].b_burst = rates[i] * kScale;
  }
  std::array<Ring, kQueues> rings;
  uint64_t now = 1;
  long frames = 0, right = 0;
  for (auto _ : state) {
    now += kGHz;
    for (const Item &it : mix()) {
      const uint8_t *f = it.bytes.data();
      size_t len = it.bytes.size();
      int q = classify(f, len);
      bool queued = false;
      if (q >= 0 && q < kQueues && buckets[q].admit(now, kGHz)) {
        auto *copy = static_cast<uint8_t *>((std::malloc)(len));
        if (copy != nullptr) {
          memcpy(copy, f, len);
          queued = rings[q].push(copy);
          if (!queued) {
            (std::free)(copy);
          }
        }
      }
      if (queued) {
        (std::free)(rings[q].pop()); // the queue's consumer
      }
      right += queued && q == it.queue;
      frames++;
    }
  }
  if (right != frames) {
    state.SkipWithError("wrong queues");
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlainLimiter);

} // namespace

BENCHMARK_MAIN();
