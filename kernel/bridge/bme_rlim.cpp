// The TTP rate limiter: nine leaky-bucket queues, the classifier that maps
// a frame to a queue, the total-rate thread that throttles queues 0-7 while
// the measured total is above bme_max_pkts_rate, and the net.bme sysctls.
//
// Every queue, the fragment table and the throttling state are guarded by
// bme_rlim_mtx: the classifier holds it from the queue lookup to the add,
// the thread for a whole pass, each sysctl handler for its read or change.
// Fill levels are scaled by 1000 so a fraction of a packet can leak out.
#include <kern/errno.h>
#include <kern/kthread.h>
#include <kern/lock.h>
#include <kern/mbuf.h>
#include <kern/sbuf.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <kern/timetc.h>
#include <qkern/qpf.h>

#include "bme.h"
#include "kelvo.h"

namespace {

// Result of a frame the limiter refuses.
constexpr int kDropped = 69;

constexpr uint16_t kTypeTnpCtl = 0x8851;
constexpr int kIpHdr = 20;
constexpr int kTtpHdrPull = 26;
constexpr int kTnpShortHdr = 8;
constexpr int kTnpLongHdr = 16;
// IPv4 fragment word: more fragments, offset 0 (a first fragment).
constexpr uint16_t kIpFirstFrag = 0x2000;
// Don't-fragment: not part of fragment state.
constexpr uint16_t kIpDontFrag = 0x4000;
constexpr uint8_t kTnpFirstFrag = 0x80;
// Byte 3 of the TTP header holds the queue.
constexpr int kTtpQueueByte = 3;

const uint8_t kCtlMacA[6] = {0x00, 0x01, 0x01, 0x01, 0x01, 0x02};
const uint8_t kCtlMacB[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

int rlim_setup_done;
int lb_inited; // bme_lb_init ran (guarded by bme_rlim_mtx)
struct sysctl_ctx_list bme_sysctl_ctx;
int bme_pkt_rate_chan;

struct RlimLock {
  RlimLock() { mtx_lock(&bme_rlim_mtx); }
  ~RlimLock() { mtx_unlock(&bme_rlim_mtx); }
  RlimLock(const RlimLock &) = delete;
  RlimLock &operator=(const RlimLock &) = delete;
};

uint16_t rd16(const uint8_t *p) {
  return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// a * b / c without overflow of the product; saturates at UINT64_MAX.
uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 v = (unsigned __int128)a * b / c;
  return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v;
}

// Restarts a queue from its configured rate and burst: effective values,
// frequency, times, level and the statistics up to the largest request.
void queue_reinit(bme_leaky_bucket_t *q, uint64_t now) {
  q->lb_eff_rate = q->lb_rate * q->lb_scale;
  q->lb_eff_burst = q->lb_burst * q->lb_scale;
  q->lb_freq = tc_getfrequency();
  q->lb_last_check = now;
  q->lb_level = 0;
  q->lb_checks = 0;
  q->lb_lrate_ts = 0;
  q->lb_lrate = 0;
  q->lb_discards = 0;
  q->lb_bytes = 0;
  q->lb_pkts = 0;
  q->lb_max_level = 0;
  q->lb_min_level = 0;
  q->lb_max_req = 0;
  q->lb_win_start = now;
}

void queue_stats_clear(bme_leaky_bucket_t *q, uint64_t now) {
  q->lb_discards = 0;
  q->lb_bytes = 0;
  q->lb_pkts = 0;
  q->lb_max_level = 0;
  q->lb_min_level = 0;
  q->lb_max_req = 0;
  q->lb_max_rate = 0;
  q->lb_min_rate = 0;
  q->lb_win_ticks = 0;
  q->lb_win_start = now;
}

void lb_init_locked() {
  BME_RLIM_LOCK_ASSERT();
  uint64_t now = cpu_ticks();
  for (bme_leaky_bucket_t &q : bme_re_rate_limits) {
    if (q.lb_rate != 0) {
      queue_reinit(&q, now);
    }
  }
  memset(bme_rlim_frag_data, 0, sizeof(bme_rlim_frag_data));
  lb_inited = 1;
}

// The fragment table: remember / recall the queue of a source's first
// fragment. O(160) scans; the table is one cache-friendly array.
void frag_store(uint32_t key, uint8_t queue) {
  bme_rlim_frag_t *free_slot = NULL;
  for (bme_rlim_frag_t &e : bme_rlim_frag_data) {
    if (e.rf_key == key) {
      e.rf_queue = queue;
      return;
    }
    if (e.rf_key == 0 && free_slot == NULL) {
      free_slot = &e;
    }
  }
  if (free_slot != NULL) {
    free_slot->rf_key = key;
    free_slot->rf_queue = queue;
  }
}

uint8_t frag_lookup(uint32_t key) {
  for (const bme_rlim_frag_t &e : bme_rlim_frag_data) {
    if (e.rf_key == key && key != 0) {
      return e.rf_queue;
    }
  }
  return BME_RLIM_Q_NONE;
}

// The queue named by the TTP header at ttp_off behind the network header at
// off (bme_get_ttp_pkt_qid): -1 when the frame is lost.
int ttp_queue(struct mbuf **mp, int off, int ttp_off) {
  int need = off + kTtpHdrPull;
  if (ttp_off + kTtpQueueByte + 1 > need) {
    need = ttp_off + kTtpQueueByte + 1;
  }
  if ((*mp)->m_len < need && (*mp = m_pullup(*mp, need)) == NULL) {
    return -1;
  }
  const uint8_t *p = mtod(*mp, const uint8_t *);
  if (memcmp(p, kCtlMacA, sizeof(kCtlMacA)) == 0 || memcmp(p, kCtlMacB, sizeof(kCtlMacB)) == 0) {
    return BME_RLIM_Q_CONTROL;
  }
  return p[ttp_off + kTtpQueueByte];
}

bool pull(struct mbuf **mp, int len) {
  return (*mp)->m_len >= len || (*mp = m_pullup(*mp, len)) != NULL;
}

// Classifies the frame: its queue, or -1 when the frame was lost (*mp is
// then NULL). The fragment table is read and written: bme_rlim_mtx held.
int classify(struct mbuf **mp) {
  BME_RLIM_LOCK_ASSERT();
  if (!pull(mp, KELVO_ETHER_HDR_LEN)) {
    return -1;
  }
  const uint8_t *p = mtod(*mp, const uint8_t *);
  int l2 = KELVO_ETHER_HDR_LEN;
  uint16_t type = rd16(p + 12);
  if (type == KELVO_ETHERTYPE_VLAN) {
    if (!pull(mp, KELVO_VLAN_HDR_LEN)) {
      return -1;
    }
    p = mtod(*mp, const uint8_t *);
    l2 = KELVO_VLAN_HDR_LEN;
    type = rd16(p + 16);
  }
  int off = l2;
  if (type == KELVO_ETHERTYPE_MIM) {
    if (!pull(mp, l2 + 22)) {
      return -1;
    }
    p = mtod(*mp, const uint8_t *);
    uint16_t inner = rd16(p + l2 + 12);
    if (inner == KELVO_ETHERTYPE_TNP || inner == KELVO_ETHERTYPE_IP) {
      off = l2 + 14;
      type = inner;
    } else if (inner == KELVO_ETHERTYPE_VLAN && rd16(p + l2 + 16) == KELVO_ETHERTYPE_VLAN) {
      off = l2 + 22;
      type = rd16(p + l2 + 20);
    } else if (inner == KELVO_ETHERTYPE_VLAN) {
      off = l2 + 18;
      type = rd16(p + l2 + 16);
    } else {
      off = l2 + 14;
      type = inner;
    }
  }
  if (type == kTypeTnpCtl || type == KELVO_ETHERTYPE_ARP) {
    return BME_RLIM_Q_CONTROL;
  }
  if (type == KELVO_ETHERTYPE_IP) {
    if (!pull(mp, off + kIpHdr)) {
      return -1;
    }
    p = mtod(*mp, const uint8_t *);
    if (p[off + 9] != KELVO_IPPROTO_TTP) {
      return BME_RLIM_Q_CONTROL;
    }
    uint32_t key = rd32(p + off + 12) & 0x7fffffffu;
    uint16_t frag = rd16(p + off + 6) & (uint16_t)~kIpDontFrag;
    if (frag == kIpFirstFrag || frag == 0) {
      int q = ttp_queue(mp, off, off + kIpHdr);
      if (q >= 0 && frag == kIpFirstFrag) {
        frag_store(key, (uint8_t)q);
      }
      return q;
    }
    return frag_lookup(key);
  }
  if (type == KELVO_ETHERTYPE_TNP) {
    if (!pull(mp, off + kTnpLongHdr)) {
      return -1;
    }
    p = mtod(*mp, const uint8_t *);
    bool long_hdr = (p[off] & KELVO_TNP_LONG_HDR) != 0;
    uint32_t key = long_hdr ? rd32(p + off + 12) : p[off + 7];
    if ((p[off] & 0xf) != KELVO_TNP_TTP) {
      return BME_RLIM_Q_CONTROL;
    }
    uint8_t frag = p[off + 1];
    if (frag == kTnpFirstFrag || frag == 0) {
      int q = ttp_queue(mp, off, off + (long_hdr ? kTnpLongHdr : kTnpShortHdr));
      if (q >= 0 && frag == kTnpFirstFrag) {
        frag_store(key, (uint8_t)q);
      }
      return q;
    }
    return frag_lookup(key);
  }
  return 0;
}

// ---- sysctls ----

const char *const kPpsDescr[BME_RLIM_QUEUES] = {
    "bme rlim q0 pps", "bme rlim q1 pps", "bme rlim q2 pps", "bme rlim q3 pps", "bme rlim q4 pps",
    "bme rlim q5 pps", "bme rlim q6 pps", "bme rlim q7 pps", "bme rlim q8 pps"};
const char *const kMbsDescr[BME_RLIM_QUEUES] = {
    "bme rlim  q0 mbs", "bme rlim q1 mbs", "bme rlim q2 mbs", "bme rlim q3 mbs", "bme rlim q4 mbs",
    "bme rlim q5 mbs",  "bme rlim q6 mbs", "bme rlim q7 mbs", "bme rlim q8 mbs"};
const char *const kClearDescr[BME_RLIM_QUEUES] = {
    "clear bme rlim q0 stats", "clear bme rlim q1 stats", "clear bme rlim q2 stats",
    "clear bme rlim q3 stats", "clear bme rlim q4 stats", "clear bme rlim q5 stats",
    "clear bme rlim q6 stats", "clear bme rlim q7 stats", "clear bme rlim q8 stats"};

// Reads an unsigned value and, on a write, the new one (*has_new).
int uint_request(struct sysctl_req *req, unsigned int cur, unsigned int *nv, bool *has_new) {
  *has_new = false;
  int err = SYSCTL_OUT(req, &cur, sizeof(cur));
  if (err != 0 || req->newptr == NULL) {
    return err;
  }
  err = SYSCTL_IN(req, nv, sizeof(*nv));
  *has_new = err == 0;
  return err;
}

// The rate (pps) or burst (mbs) sysctl of a queue: arg2 is the queue, plus
// kBurstParam for the burst. A rate above 256000 is ignored and a rate of 0
// is stored alone; any other write re-initialises a queue that has a rate.
constexpr intmax_t kBurstParam = 0x100;

int sysctl_rlim_param(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  bool burst = (arg2 & kBurstParam) != 0;
  intmax_t n = arg2 & ~kBurstParam;
  if (n < 0 || n >= BME_RLIM_QUEUES) {
    return EINVAL;
  }
  bme_leaky_bucket_t *q = &bme_re_rate_limits[n];
  unsigned int cur, nv = 0;
  {
    RlimLock l;
    cur = (unsigned int)(burst ? q->lb_burst : q->lb_rate);
  }
  bool has_new;
  int err = uint_request(req, cur, &nv, &has_new);
  if (err != 0 || !has_new || (!burst && nv > BME_RLIM_MAX_PPS)) {
    return err;
  }
  RlimLock l;
  if (burst) {
    q->lb_burst = nv;
  } else {
    q->lb_rate = nv;
  }
  if (q->lb_rate != 0 && (burst || nv != 0)) {
    queue_reinit(q, cpu_ticks());
  }
  return 0;
}

int sysctl_rlim_clear(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  int v = 0;
  int err = SYSCTL_OUT(req, &v, sizeof(v));
  if (err != 0 || req->newptr == NULL) {
    return err;
  }
  if ((err = SYSCTL_IN(req, &v, sizeof(v))) != 0) {
    return err;
  }
  if (arg2 >= BME_RLIM_QUEUES) {
    return EINVAL;
  }
  if (v == 0) {
    return 0;
  }
  RlimLock l;
  uint64_t now = cpu_ticks();
  if (arg2 >= 0) {
    queue_stats_clear(&bme_re_rate_limits[arg2], now);
  } else {
    for (bme_leaky_bucket_t &q : bme_re_rate_limits) {
      queue_stats_clear(&q, now);
    }
  }
  return 0;
}

// An integer global of the limiter, read and written under its mutex.
int sysctl_rlim_int(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg2;
  auto *var = static_cast<int *>(arg1);
  int v;
  {
    RlimLock l;
    v = *var;
  }
  int err = SYSCTL_OUT(req, &v, sizeof(v));
  if (err != 0 || req->newptr == NULL) {
    return err;
  }
  if ((err = SYSCTL_IN(req, &v, sizeof(v))) != 0) {
    return err;
  }
  RlimLock l;
  *var = v;
  return 0;
}

typedef unsigned long long ull;
typedef long long sll;

void stats_text(struct sbuf *sb) {
  uint64_t now = cpu_ticks();
  uint64_t total = 0;
  for (const bme_leaky_bucket_t &q : bme_re_rate_limits) {
    total += q.lb_scale != 0 ? q.lb_level / q.lb_scale : 0;
  }
  sbuf_printf(sb, "\n Current Resource Count From All Queues: %d", (int)total);
  for (int i = 0; i < BME_RLIM_QUEUES; i++) {
    const bme_leaky_bucket_t &q = bme_re_rate_limits[i];
    uint64_t scale = q.lb_scale != 0 ? q.lb_scale : 1;
    uint64_t cum =
        q.lb_pkts != 0 && q.lb_win_ticks != 0 ? muldiv(q.lb_pkts, q.lb_freq, q.lb_win_ticks) : 0;
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:last rate seen: %llu", i, (ull)q.lb_lrate);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:last rate ts: %llu", i, (ull)q.lb_lrate_ts);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:last rate pkts: %llu", i, (ull)q.lb_checks);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:Initial Rate: %lld", i, (sll)q.lb_rate);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:Effective Rate: %lld", i, (sll)q.lb_eff_rate);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:Initial Resource lim: %lld", i, (sll)q.lb_burst);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:Effective Resource lim: %lld", i, (sll)q.lb_eff_burst);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:Resource Count: %lld", i, (sll)(q.lb_level / scale));
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:pkt_discard count: %llu", i, (ull)q.lb_discards);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:bytes count: %llu", i, (ull)q.lb_bytes);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:pkts count: %llu", i, (ull)q.lb_pkts);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:max fill-level seen: %llu", i, (ull)(q.lb_max_level / scale));
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:min fill-level seen: %llu", i, (ull)(q.lb_min_level / scale));
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:max rate seen: %llu", i, (ull)q.lb_max_rate);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:min rate seen: %llu", i, (ull)q.lb_min_rate);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:max res seen: %llu", i, (ull)q.lb_max_req);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:cum rate last seen: %llu", i, (ull)cum);
    sbuf_printf(sb, "\n BME_RLIM_Q:%d:delta since last clear: %llu", i,
                (ull)(now - q.lb_win_start));
  }
}

int sysctl_rlim_stats(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  struct sbuf *sb = sbuf_new_for_sysctl(NULL, NULL, 4096, req);
  if (sb == NULL) {
    return ENOMEM;
  }
  {
    RlimLock l;
    stats_text(sb);
  }
  int err = sbuf_finish(sb);
  sbuf_delete(sb);
  return err;
}

} // namespace

extern "C" {

struct mtx bme_rlim_mtx;
bme_leaky_bucket_t bme_re_rate_limits[BME_RLIM_QUEUES];
const int64_t bme_default_lb_rate[BME_RLIM_QUEUES] = {16000, 8000, 8000,  4000,  12000,
                                                      48000, 8000, 32000, 200000};
bme_rlim_frag_t bme_rlim_frag_data[BME_RLIM_FRAG_ENTRIES];
int bme_lb_all_qs_rate;
int bme_max_pkts_rate = 4000;
int bme_pkt_rate_kthread_freq = 100;
int bme_pkt_discard_en;
int bme_pkt_discard_cnt;

void bme_rlim_setup(void) {
  // Start-up runs on one thread (SYSINITs, or a test before it starts any
  // other); every later entry point finds the mutex ready.
  if (__atomic_load_n(&rlim_setup_done, __ATOMIC_ACQUIRE)) {
    return;
  }
  mtx_init(&bme_rlim_mtx, "bme rlim", NULL, MTX_DEF);
  static const int64_t bursts[BME_RLIM_QUEUES] = {1024, 1024, 1024, 1024, 1024,
                                                  1024, 1024, 1024, 16384};
  for (int i = 0; i < BME_RLIM_QUEUES; i++) {
    bme_leaky_bucket_t &q = bme_re_rate_limits[i];
    q.lb_rate = bme_default_lb_rate[i];
    q.lb_burst = bursts[i];
    q.lb_scale = BME_RLIM_SCALE;
    q.lb_check = leaky_bucket_check;
    q.lb_add = leaky_bucket_add;
    q.lb_lrate_calc = leaky_bucket_lrate_calc;
  }
  __atomic_store_n(&rlim_setup_done, 1, __ATOMIC_RELEASE);
}

int leaky_bucket_check(bme_leaky_bucket_t *q, uint32_t n) {
  if (q->lb_eff_rate == 0) {
    return 1;
  }
  uint64_t now = cpu_ticks();
  if (q->lb_level > q->lb_max_level) {
    q->lb_max_level = q->lb_level;
  }
  if (q->lb_level != 0 && (q->lb_min_level == 0 || q->lb_level < q->lb_min_level)) {
    q->lb_min_level = q->lb_level;
  }
  q->lb_checks++;
  // Without a tick elapsed nothing leaks and the level stays: a burst in
  // one instant fills the bucket. The leak is computed in 128 bits, so a
  // long-idle queue drains to 0 instead of wrapping.
  uint64_t level = q->lb_level;
  if (now > q->lb_last_check && q->lb_freq != 0) {
    uint64_t leaked = muldiv(now - q->lb_last_check, (uint64_t)q->lb_eff_rate, q->lb_freq);
    level = leaked >= level ? 0 : level - leaked;
  }
  if (n > q->lb_max_req) {
    q->lb_max_req = n;
  }
  if ((unsigned __int128)level + (uint64_t)n * q->lb_scale > (uint64_t)q->lb_eff_burst) {
    return 0;
  }
  if (now > q->lb_win_start) {
    uint64_t win = now - q->lb_win_start;
    uint64_t rate = muldiv(q->lb_pkts + n, q->lb_freq, win);
    if (rate > q->lb_max_rate) {
      q->lb_max_rate = rate;
    }
    if (q->lb_min_rate == 0 || rate < q->lb_min_rate) {
      q->lb_min_rate = rate;
    }
    q->lb_win_ticks = win;
  }
  q->lb_last_check = now;
  q->lb_level = level;
  return 1;
}

void leaky_bucket_add(bme_leaky_bucket_t *q, uint32_t n, int count_bytes) {
  q->lb_level += (uint64_t)n * q->lb_scale;
  if (count_bytes) {
    q->lb_bytes += n;
  }
  q->lb_pkts += 1;
}

void leaky_bucket_lrate_calc(bme_leaky_bucket_t *q) {
  uint64_t now = cpu_ticks();
  // No tick since the last calculation: the last rate, the check count and
  // the time all stay.
  if (now <= q->lb_lrate_ts) {
    return;
  }
  q->lb_lrate = muldiv(q->lb_checks, q->lb_freq, now - q->lb_lrate_ts);
  q->lb_checks = 0;
  q->lb_lrate_ts = now;
}

void bme_lb_init(void *arg) {
  (void)arg;
  bme_rlim_setup();
  RlimLock l;
  lb_init_locked();
}

int bme_rlim_process(struct mbuf **mp, void *unused, int *queue) {
  (void)unused;
  bme_rlim_setup();
  RlimLock l;
  if (!lb_inited) {
    lb_init_locked();
  }
  int q = classify(mp);
  if (q < 0) {
    *mp = NULL;
    return ENOBUFS;
  }
  if (queue != NULL) {
    *queue = q;
  }
  if (q >= BME_RLIM_QUEUES) {
    return kDropped;
  }
  bme_leaky_bucket_t *b = &bme_re_rate_limits[q];
  if (!b->lb_check(b, 1)) {
    b->lb_discards++;
    return kDropped;
  }
  b->lb_add(b, 1, 0);
  return 0;
}

void bme_platf_set(void *arg) {
  (void)arg;
  bme_rlim_setup();
  bme_sysctls_init();
  QPF_HOOK(qpf_props(), QPF_P_RATE_LIMIT, bme_rlim_process);
}

void bme_pkt_rate_pass(void) {
  RlimLock l;
  uint32_t total = 0;
  for (bme_leaky_bucket_t &q : bme_re_rate_limits) {
    q.lb_lrate_calc(&q);
    total += (uint32_t)q.lb_lrate;
  }
  bme_lb_all_qs_rate = (int)total;
  uint64_t now = cpu_ticks();
  if ((int64_t)total > bme_max_pkts_rate && !bme_pkt_discard_en) {
    for (int i = 0; i < BME_RLIM_Q_CONTROL; i++) {
      bme_re_rate_limits[i].lb_rate = BME_RLIM_THROTTLE_PPS;
      queue_reinit(&bme_re_rate_limits[i], now);
    }
    bme_pkt_discard_en = 1;
    bme_pkt_discard_cnt++;
  } else if ((int64_t)total <= bme_max_pkts_rate && bme_pkt_discard_en) {
    for (int i = 0; i < BME_RLIM_Q_CONTROL; i++) {
      bme_re_rate_limits[i].lb_rate = bme_default_lb_rate[i];
      queue_reinit(&bme_re_rate_limits[i], now);
    }
    bme_pkt_discard_en = 0;
  }
}

void bme_pkt_rate_kthread(void *arg) {
  (void)arg;
  for (;;) {
    bme_pkt_rate_pass();
    mtx_lock(&bme_rlim_mtx);
    int period = bme_pkt_rate_kthread_freq;
    mtx_unlock(&bme_rlim_mtx);
    tsleep(&bme_pkt_rate_chan, 0, "bme pkt rate sleep", period > 0 ? period : 1);
  }
}

void bme_sysctls_init(void) {
  static int added;
  if (added) {
    return;
  }
  added = 1;
  sysctl_ctx_init(&bme_sysctl_ctx);
  struct sysctl_oid *node = SYSCTL_ADD_NODE(&bme_sysctl_ctx, SYSCTL_STATIC_CHILDREN(_net), OID_AUTO,
                                            "bme", CTLFLAG_RW, NULL, "bme");
  if (node == NULL) {
    return;
  }
  struct sysctl_oid_list *c = SYSCTL_CHILDREN(node);
  static const struct {
    const char *name;
    unsigned int access;
    int *var;
    const char *descr;
  } globals[] = {
      {"bme_lb_all_qs_rate", CTLFLAG_RD, &bme_lb_all_qs_rate, "total packet rate of all queues"},
      {"bme_max_pkts_rate", CTLFLAG_RW, &bme_max_pkts_rate, "max packet rate before throttling"},
      {"bme_pkt_rate_kthread_freq", CTLFLAG_RW, &bme_pkt_rate_kthread_freq,
       "packet rate thread period in ticks"},
      {"bme_pkt_discard_en", CTLFLAG_RD, &bme_pkt_discard_en, "queues throttled"},
      {"bme_pkt_discard_cnt", CTLFLAG_RD, &bme_pkt_discard_cnt, "times throttling began"},
  };
  for (const auto &g : globals) {
    SYSCTL_ADD_PROC(&bme_sysctl_ctx, c, OID_AUTO, g.name, CTLTYPE_INT | g.access, g.var, 0,
                    sysctl_rlim_int, "I", g.descr);
  }
  char name[32];
  for (int i = 0; i < BME_RLIM_QUEUES; i++) {
    snprintf(name, sizeof(name), "rlim_q%d_set_pps", i);
    SYSCTL_ADD_PROC(&bme_sysctl_ctx, c, OID_AUTO, name, CTLTYPE_UINT | CTLFLAG_RW, NULL, i,
                    sysctl_rlim_param, "IU", kPpsDescr[i]);
  }
  for (int i = 0; i < BME_RLIM_QUEUES; i++) {
    snprintf(name, sizeof(name), "rlim_q%d_set_mbs", i);
    SYSCTL_ADD_PROC(&bme_sysctl_ctx, c, OID_AUTO, name, CTLTYPE_UINT | CTLFLAG_RW, NULL,
                    i | kBurstParam, sysctl_rlim_param, "IU", kMbsDescr[i]);
  }
  SYSCTL_ADD_PROC(&bme_sysctl_ctx, c, OID_AUTO, "rlim_stats", CTLTYPE_STRING | CTLFLAG_RD, NULL, 0,
                  sysctl_rlim_stats, "A", "RLIM Queue Stats");
  SYSCTL_ADD_PROC(&bme_sysctl_ctx, c, OID_AUTO, "rlim_stats_clear", CTLTYPE_INT | CTLFLAG_RW, NULL,
                  -1, sysctl_rlim_clear, "I", "CLear RLIM Queue Stats");
  for (int i = 0; i < BME_RLIM_QUEUES; i++) {
    snprintf(name, sizeof(name), "rlim_q%d_clear", i);
    SYSCTL_ADD_PROC(&bme_sysctl_ctx, c, OID_AUTO, name, CTLTYPE_INT | CTLFLAG_RW, NULL, i,
                    sysctl_rlim_clear, "I", kClearDescr[i]);
  }
}

} // extern "C"
