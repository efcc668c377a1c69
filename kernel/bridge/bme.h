/*
 * bme0, the routing engine's virtual management interface, and the TTP rate
 * limiter the kernel applies to internal traffic.
 *
 * bme0 is a bridge client (the virtual bme): frames it sends go into the
 * bridge, frames the bridge hands it go up the interface's input. The
 * limiter is nine leaky-bucket queues, a classifier that maps a frame to a
 * queue (remembering the queue of a first fragment per source in a
 * 160-entry table), a kernel thread that measures the total rate and
 * throttles queues 0-7 while it is too high, and the net.bme sysctls.
 *
 * Concurrency: the queues, the fragment table and the throttling state are
 * guarded by the limiter mutex bme_rlim_mtx ("bme rlim"); the classifier,
 * the thread and every sysctl handler take it. The published counters
 * (bme_lb_all_qs_rate, bme_pkt_discard_en, bme_pkt_discard_cnt) are written
 * under it and read by the sysctl layer as whole words. bme0's attach runs
 * under the network lock; its softc changes only there and in the
 * configuration routine, which the kernel also calls under that lock.
 */
#ifndef TAVIX_KERNEL_BRIDGE_BME_H
#define TAVIX_KERNEL_BRIDGE_BME_H

#include <kern/lock.h>
#include <kern/types.h>
#include <net/if_var.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifd_config_req;
struct ifl;

/* ---- bme0 ---- */
#define BME_MAC_LEN 6
/* Short frames are filled up to this length. */
#define BME_MIN_FRAME 64
/* Interface flag: the bridge refused a frame for lack of buffers; cleared
 * when an EIO reader empties its socket. */
#define BME_IFF_OUTPUT_BLOCKED 0x200
#define BME_IF_FLAGS 3

typedef struct bme_softc {
  struct ifnet bme_if;          /* the kernel interface record: listed by name */
  struct bme_softc *bme_self;   /* this record */
  uint8_t bme_mac[BME_MAC_LEN]; /* the interface MAC (second copy) */
  int32_t bme_cid;              /* bridge client id, -1: not registered */
  /* Media values last applied by the configuration routine. */
  uint64_t bme_speed;
  uint8_t bme_duplex, bme_loopback, bme_mode;
} bme_softc_t;

extern bme_softc_t *bme_ifdp;
extern uint8_t bme_frame_pad[BME_MIN_FRAME];

void bme_attach(void *arg);
void bme_kelvo_registration(bme_softc_t *sc, const uint8_t *mac);
int bme_kelvo_callback(void *ctx, struct mbuf *m, void *arg);
int bme_output(bme_softc_t *sc, struct mbuf *m);
int bme_ifdconfig(bme_softc_t *sc, int cmd, const struct ifd_config_req *req);
int bme_mfilter(bme_softc_t *sc);
int bme_localttp_ip_output(struct mbuf *m);

/* ---- the IPv4 procedure set of bme0 ---- */
struct rtentry;
struct iff_procs;
const struct iff_procs *bme_get_iff_procs(struct ifnet *ifp, int family, struct ifl *ifl,
                                          void *unused);
extern struct iff_procs in_vc_bme_global_procs;
int in_bme_rtrequest(int op, struct rtentry *rt, struct rtentry **ret);
int in_vc_bme_arp_ifarequest(int op, struct ifl *ifl, uint32_t addr);
int bme_arp_tnp_driver_nh(int op, struct rtentry *rt);

/* ---- the rate limiter ---- */
#define BME_RLIM_QUEUES 9
#define BME_RLIM_FRAG_ENTRIES 160
#define BME_RLIM_SCALE 1000
/* The queue every control frame and non-TTP frame goes to; never throttled. */
#define BME_RLIM_Q_CONTROL 8
/* No queue: a later fragment whose first fragment was not seen. */
#define BME_RLIM_Q_NONE 255
/* Highest rate a sysctl accepts (pps). */
#define BME_RLIM_MAX_PPS 256000
/* Rate of a throttled queue (pps). */
#define BME_RLIM_THROTTLE_PPS 10

typedef struct bme_leaky_bucket bme_leaky_bucket_t;
struct bme_leaky_bucket {
  int64_t lb_rate;        /* configured rate, packets per second */
  int64_t lb_eff_rate;    /* rate x scale */
  int64_t lb_burst;       /* configured maximum burst, packets */
  int64_t lb_eff_burst;   /* burst x scale */
  uint32_t lb_scale;      /* 1000 */
  uint64_t lb_last_check; /* tick counter at the last accepted check */
  uint64_t lb_freq;       /* tick frequency */
  int (*lb_check)(bme_leaky_bucket_t *q, uint32_t n);
  void (*lb_add)(bme_leaky_bucket_t *q, uint32_t n, int count_bytes);
  void (*lb_lrate_calc)(bme_leaky_bucket_t *q);
  uint64_t lb_level; /* fill level, scaled */
  uint64_t lb_discards;
  uint64_t lb_bytes;
  uint64_t lb_pkts;
  uint64_t lb_win_start; /* start of the measurement window */
  uint64_t lb_max_level, lb_min_level;
  uint64_t lb_max_req;
  uint64_t lb_max_rate, lb_min_rate;
  uint64_t lb_checks;    /* since the last rate calculation */
  uint64_t lb_lrate_ts;  /* time of the last rate calculation */
  uint64_t lb_lrate;     /* last calculated rate */
  uint64_t lb_win_ticks; /* ticks since the window start, at the last check */
};

typedef struct bme_rlim_frag {
  uint32_t rf_key; /* source key, 0: free */
  uint8_t rf_queue;
} bme_rlim_frag_t;

extern struct mtx bme_rlim_mtx;
/* Checks that the calling thread holds the limiter mutex (TAVIX_LOCK_ASSERTS
 * builds; nothing in the others). */
#if defined(TAVIX_LOCK_ASSERTS)
#define BME_RLIM_LOCK_ASSERT() mtx_assert(&bme_rlim_mtx, MA_OWNED)
#else
#define BME_RLIM_LOCK_ASSERT() ((void)0)
#endif
extern bme_leaky_bucket_t bme_re_rate_limits[BME_RLIM_QUEUES];
extern const int64_t bme_default_lb_rate[BME_RLIM_QUEUES];
extern bme_rlim_frag_t bme_rlim_frag_data[BME_RLIM_FRAG_ENTRIES];
extern int bme_lb_all_qs_rate;
extern int bme_max_pkts_rate;
extern int bme_pkt_rate_kthread_freq;
extern int bme_pkt_discard_en;
extern int bme_pkt_discard_cnt;
extern int qvre_role;

/* Result 0 accept, 69 drop (EDROPPED), 55 frame lost (*mp cleared). */
int bme_rlim_process(struct mbuf **mp, void *unused, int *queue);
void bme_lb_init(void *arg);
void bme_platf_set(void *arg);
int leaky_bucket_check(bme_leaky_bucket_t *q, uint32_t n);
void leaky_bucket_add(bme_leaky_bucket_t *q, uint32_t n, int count_bytes);
void leaky_bucket_lrate_calc(bme_leaky_bucket_t *q);
/* One pass of the total-rate thread (the thread runs it, then sleeps). */
void bme_pkt_rate_pass(void);
void bme_pkt_rate_kthread(void *arg);
/* Adds the net.bme sysctls (once). */
void bme_sysctls_init(void);
/* Sets up the limiter mutex (once; every entry point calls it). */
void bme_rlim_setup(void);

#ifdef __cplusplus
}
#endif

#endif
