/*
 * kelvo, the internal management bridge: the records and functions its
 * files share and the names other kernel modules reach. The registration
 * record, the published function pointers and the receive functions are an
 * interface between separately built modules and have C linkage.
 *
 * Kernel code: no exceptions, RTTI, static constructors or hidden
 * allocation; memory through malloc(9) type M_KELVO; FreeBSD error numbers.
 *
 * Concurrency (the bridge handle's lock object, kh_lock: the "KELVO lock"
 * mutex and beside it a read-mostly lock, kl_rm):
 *  - The exclusive side is the mutex and the read-mostly lock's write side,
 *    taken in that order by kelvo_lock and given back by kelvo_unlock. The
 *    client table, the client records' registration copies and the
 *    forwarding tables change only under it (KELVO_LOCK_ASSERT).
 *  - A receive path holds the read side once per frame (kelvo_rlock):
 *    while it finds its input client, builds the frame context, looks the
 *    destination up and chooses its outputs (KELVO_RLOCK_ASSERT, which the
 *    exclusive side satisfies too). Frames on different threads do not
 *    wait for each other. A frame whose source MAC must be learnt gives the
 *    read side back, takes the exclusive side and decides again from its
 *    input client on; learning changes the tables under it.
 *  - Under the read side a receive path writes only what readers may write
 *    together: counters (below), an entry's hit count and the client's last
 *    TTP direction (relaxed atomics), and references.
 *  - It takes a reference on each client it will use (kc_pcpu[cpu].kp_refs,
 *    one per CPU so no line is shared by every thread) and gives the read
 *    side back before it rewrites the frame or calls an output callback.
 *    A reference is given back without any lock, on the CPU that took it.
 *    Registration update and deregistration mark the client draining
 *    (kc_draining: no new references), raise kh_drain_waiters, and sleep on
 *    it (giving both sides of the lock back) until the client's references
 *    add up to 0; only then they change or free the record. A receive path
 *    whose decrement may end the count wakes them under the mutex; it never
 *    looks at the record after the decrement. A receive path treats a
 *    draining client as absent.
 *  - The counters every frame bumps (frames and bytes in and out, protocol
 *    classes) are per-CPU shares (kh_pcpu, kc_pcpu), each written by its
 *    CPU's thread alone (kern_cpu_add); kelvo_handle_count and kelvo_client_count add the shares to
 *    the record's own field, which only the exclusive side writes (a
 *    caller's direct total). The other counters (errors) are relaxed atomic
 *    adds on the record's fields wherever they happen. A delivered frame is
 *    counted once its outputs are chosen and it fits their MTU; a frame
 *    that then fails to go out is taken back off. A reader may see a frame
 *    still on its way as delivered; totals are exact.
 *  - The message rings (shared by every handle) and each handle's debug
 *    record have a lock of their own, taken for the few stores of one entry.
 */
#ifndef TAVIX_KERNEL_BRIDGE_KELVO_H
#define TAVIX_KERNEL_BRIDGE_KELVO_H

#include <stdarg.h>

#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mbuf;
struct ifnet;

MALLOC_DECLARE(M_KELVO);

/* ---- sizes ---- */
#define KELVO_MAX_CLIENTS 32
#define KELVO_NAME_LEN 32
#define KELVO_MAC_LEN 6
#define KELVO_DEBUG_ENTRIES 20
#define KELVO_LOG_ENTRIES 1024
/* Formatted text of one ring entry, terminator included. */
#define KELVO_LOG_TEXT 128
#define KELVO_PROTO_CLASSES 8

/* ---- client types, subtypes, flags ---- */
#define KELVO_CLIENT_IFD 1
#define KELVO_CLIENT_PROTO 2
#define KELVO_IFD_VIRTUAL_BME 2
#define KELVO_IFD_PHYS 3
#define KELVO_IFD_VCP 4
/* Protocol id of the user-space virtual-chassis endpoint (the EIO family). */
#define KELVO_PROTO_ID_VCP 1

/* Registration flags: which special next hops the client fills. */
#define KELVO_CF_RCV_NH1 0x1
#define KELVO_CF_RCV_NH2 0x2
#define KELVO_CF_RCV_NH3 0x4
#define KELVO_CF_SVLAN_A 0x8
#define KELVO_CF_SVLAN_B 0x10
#define KELVO_CF_IVLAN_A 0x20
#define KELVO_CF_IVLAN_B 0x40
#define KELVO_CF_OWN_MAC_FWD 0x80
#define KELVO_CF_NO_OWN_FDB 0x100

/* ---- ethertypes and frame sizes ---- */
#define KELVO_ETHERTYPE_IP 0x0800
#define KELVO_ETHERTYPE_ARP 0x0806
#define KELVO_ETHERTYPE_VLAN 0x8100
#define KELVO_ETHERTYPE_TNP 0x8850
#define KELVO_ETHERTYPE_MIM 0x8852
#define KELVO_ETHERTYPE_SVLAN 0x88a8
#define KELVO_ETHER_HDR_LEN 14
#define KELVO_VLAN_HDR_LEN 18
#define KELVO_SVLAN_HDR_LEN 22
#define KELVO_VLAN_NONE 0xffff
#define KELVO_VLAN_INTERNAL_A 4092
#define KELVO_VLAN_INTERNAL_B 4093
/* IPv4 protocol numbers and TNP protocols the bridge looks at. */
#define KELVO_IPPROTO_ICMP 1
#define KELVO_IPPROTO_TCP 6
#define KELVO_IPPROTO_GRE 47
#define KELVO_IPPROTO_TTP 84
#define KELVO_TNP_HELLO 1
#define KELVO_TNP_TTP 5
/* Byte 0 of a TNP header: protocol in the low nibble; bit 5 set on the
 * versions whose header is 16 bytes long (8 otherwise). */
#define KELVO_TNP_LONG_HDR 0x20
/* Length of the virtual-chassis GRE header: Ethernet 14, IPv4 20, GRE 4. */
#define KELVO_GRE_HDR_LEN 38

/* Protocol classes of the per-client counters. */
enum kelvo_proto_class {
  KELVO_PC_OTHER = 0,
  KELVO_PC_IPV4 = 1,
  KELVO_PC_TNP = 2,
  KELVO_PC_ARP = 3,
  KELVO_PC_ICMP = 4,
  KELVO_PC_TTP = 5,
  KELVO_PC_MIM = 6,
  KELVO_PC_SVLAN = 7,
};

/* Debug-record reasons. */
enum kelvo_debug_reason {
  KELVO_DBG_NO_NH = 1,
  KELVO_DBG_NH_LOOKUP = 2,
  KELVO_DBG_LOOP = 3,
  KELVO_DBG_MTU = 4,
  KELVO_DBG_REWRITE = 5,
  KELVO_DBG_DISCARD = 6,
};

/* ---- the registration record ---- */

typedef struct kelvo_client_info kelvo_client_info_t;
typedef int (*kelvo_rcv_cb_t)(void *ctx, struct mbuf *m, void *arg);
typedef void (*kelvo_notify_cb_t)(kelvo_client_info_t *ci, void *notify_ctx, int event);

/* The variant tail of an interface client (offsets relative to the tail). */
struct kelvo_ifd_info {
  uint16_t ifd_idx;                    /* 0: interface index */
  uint16_t ifd_pad0;                   /* 2 */
  uint32_t ifd_subtype;                /* 4: KELVO_IFD_* */
  uint8_t ifd_mim_enabled;             /* 8: MAC-in-MAC on output */
  uint8_t ifd_mim_dmac[KELVO_MAC_LEN]; /* 9: MAC-in-MAC destination */
  uint8_t ifd_pad1;                    /* 15 */
  uint8_t ifd_mac[KELVO_MAC_LEN];      /* 16: interface MAC */
  uint16_t ifd_l2_type;                /* 22: shown by the dump only */
  uint32_t ifd_pad2;                   /* 24 */
  uint32_t ifd_l3_addr;                /* 28: dump only */
};
/* The variant tail of a protocol client. */
struct kelvo_proto_info {
  uint8_t proto_mac[KELVO_MAC_LEN]; /* 0: client MAC */
  uint16_t proto_l2_type;           /* 6 */
  uint32_t proto_pad0;              /* 8 */
  uint32_t proto_l3_addr;           /* 12 */
  uint32_t proto_id;                /* 16: KELVO_PROTO_ID_* */
  uint32_t proto_pad1[2];           /* 20 */
  uint32_t proto_dup_key;           /* 28: duplicate key */
};

/* Registration record, passed by client modules built apart from kelvo, so
 * its field order is fixed: seven 4-byte words, the name and a 32-byte tail,
 * 92 bytes in a 32-bit build. Here the pointers take their natural width and
 * move what follows them; the tail's own layout is the same in every build
 * (pinned below). */
struct kelvo_client_info {
  uint32_t ci_type;         /* KELVO_CLIENT_IFD or KELVO_CLIENT_PROTO */
  kelvo_rcv_cb_t ci_rcv_cb; /* receive callback */
  void *ci_ctx;             /* its context (an IFD client: the interface) */
  kelvo_notify_cb_t ci_notify_cb;
  void *ci_notify_ctx;
  uint32_t ci_flags;            /* KELVO_CF_* */
  uint32_t ci_mtu;              /* longer frames are not delivered */
  char ci_name[KELVO_NAME_LEN]; /* not necessarily terminated */
  union {
    struct kelvo_ifd_info ifd;
    struct kelvo_proto_info proto;
  } ci_u;
};

#ifdef __cplusplus
/* Each tail is 32 bytes with its fields at fixed offsets from its own start
 * (byte 60 of a 32-bit record), so a module reads a tail alike whatever the
 * width of the pointers before it; the tail follows the name directly. */
static_assert(sizeof(struct kelvo_ifd_info) == 32);
static_assert(offsetof(struct kelvo_ifd_info, ifd_subtype) == 4);
static_assert(offsetof(struct kelvo_ifd_info, ifd_mim_enabled) == 8);
static_assert(offsetof(struct kelvo_ifd_info, ifd_mim_dmac) == 9);
static_assert(offsetof(struct kelvo_ifd_info, ifd_mac) == 16);
static_assert(offsetof(struct kelvo_ifd_info, ifd_l2_type) == 22);
static_assert(offsetof(struct kelvo_ifd_info, ifd_l3_addr) == 28);
static_assert(sizeof(struct kelvo_proto_info) == 32);
static_assert(offsetof(struct kelvo_proto_info, proto_l2_type) == 6);
static_assert(offsetof(struct kelvo_proto_info, proto_l3_addr) == 12);
static_assert(offsetof(struct kelvo_proto_info, proto_id) == 16);
static_assert(offsetof(struct kelvo_proto_info, proto_dup_key) == 28);
static_assert(offsetof(struct kelvo_client_info, ci_name) + KELVO_NAME_LEN ==
              offsetof(struct kelvo_client_info, ci_u));
#endif

/* ---- frame context ---- */

/* Built for every received frame; also the unit of the debug record. */
typedef struct kelvo_pkt_ctx {
  uint8_t pc_dmac[KELVO_MAC_LEN]; /* 0 */
  uint8_t pc_smac[KELVO_MAC_LEN]; /* 6 */
  uint8_t pc_bcast;               /* 12: destination ff:ff:ff:ff:ff:ff */
  uint8_t pc_mim;                 /* 13: ethertype 0x8852 */
  uint8_t pc_dbl_tagged;          /* 14: two 0x8100 tags */
  uint8_t pc_l3_parsed;           /* 15 */
  uint32_t pc_ip_dst;             /* 16: network order, encapsulation only */
  uint32_t pc_ip_src;             /* 20 */
  uint8_t pc_svlan;               /* 24: ethertype 0x88a8 */
  uint8_t pc_ivlan;               /* 25: VLAN 4092/4093, set by the receive path */
  uint16_t pc_ethertype;          /* 26: after any VLAN tags */
  uint16_t pc_vlan;               /* 28: KELVO_VLAN_NONE when untagged */
  uint16_t pc_l3_proto;           /* 30: IPv4 protocol or TNP protocol nibble */
  uint8_t pc_ttp;                 /* 32 */
  uint8_t pc_ttp_dir;             /* 33: 1 undetermined, 2, 3 */
  uint16_t pc_pad0;               /* 34 */
  int32_t pc_in_cid;              /* 36: input client */
  uint8_t pc_global_mac;          /* 40: set by the forwarding decision */
  uint8_t pc_pad1[3];             /* 41 */
  int32_t pc_nh_idx;              /* 44: -1 until looked up */
} kelvo_pkt_ctx_t;
#ifdef __cplusplus
static_assert(sizeof(kelvo_pkt_ctx_t) == 48);
static_assert(offsetof(kelvo_pkt_ctx_t, pc_ip_dst) == 16);
static_assert(offsetof(kelvo_pkt_ctx_t, pc_ethertype) == 26);
static_assert(offsetof(kelvo_pkt_ctx_t, pc_in_cid) == 36);
static_assert(offsetof(kelvo_pkt_ctx_t, pc_nh_idx) == 44);
#endif

/* ---- trace options (written through debug.kelvo_trace) ---- */
#define KELVO_TRACE_SMAC 0x1
#define KELVO_TRACE_DMAC 0x2
#define KELVO_TRACE_CLIENT 0x4
#define KELVO_DBG_ACT_RESET_REC 0x1
#define KELVO_DBG_ACT_RESET_TRACE 0x2

typedef struct kelvo_trace_options {
  uint32_t to_flags;              /* 0: KELVO_TRACE_* */
  uint8_t to_smac[KELVO_MAC_LEN]; /* 4 */
  uint8_t to_dmac[KELVO_MAC_LEN]; /* 10 */
  uint32_t to_cid;                /* 16 */
  uint32_t to_actions;            /* 20: KELVO_DBG_ACT_* */
} kelvo_trace_options_t;
#ifdef __cplusplus
/* Written whole through debug.kelvo_trace. */
static_assert(sizeof(kelvo_trace_options_t) == 24);
static_assert(offsetof(kelvo_trace_options_t, to_smac) == 4);
static_assert(offsetof(kelvo_trace_options_t, to_dmac) == 10);
static_assert(offsetof(kelvo_trace_options_t, to_cid) == 16);
static_assert(offsetof(kelvo_trace_options_t, to_actions) == 20);
#endif

/* ---- message rings ---- */
typedef struct kelvo_log_entry {
  int64_t le_sec; /* uptime of the last write */
  int64_t le_usec;
  uint32_t le_count; /* repeats folded into this entry */
  uint32_t le_len;   /* text length */
  char le_text[KELVO_LOG_TEXT + 8];
} kelvo_log_entry_t;
#ifdef __cplusplus
static_assert(sizeof(kelvo_log_entry_t) == 160);
#endif

typedef struct kelvo_log_ring {
  uint32_t lr_next; /* write position */
  uint32_t lr_size; /* KELVO_LOG_ENTRIES */
  uint32_t lr_wrapped;
  kelvo_log_entry_t *lr_entries;
} kelvo_log_ring_t;

extern kelvo_log_ring_t *kelvo_err_mod;
extern kelvo_log_ring_t *kelvo_trace_mod;

/* ---- debug record ---- */
typedef struct kelvo_debug_entry {
  kelvo_pkt_ctx_t de_ctx;
  uint32_t de_count;
  uint32_t de_reason; /* enum kelvo_debug_reason */
} kelvo_debug_entry_t;

typedef struct kelvo_debug_record {
  kelvo_debug_entry_t dr_entries[KELVO_DEBUG_ENTRIES];
  uint16_t dr_used;
  uint8_t dr_rearm;
} kelvo_debug_record_t;

/* ---- next hops (their tables are the forwarding tables' own) ---- */
#define KELVO_NH_MAX 64
#define KELVO_NH_FLOOD_MEMBERS 30
#define KELVO_NH_DIRECT 1
#define KELVO_NH_INDIRECT 2
#define KELVO_NH_FLOOD 3
#define KELVO_NH_DISCARD 4

typedef struct kelvo_nh {
  uint8_t nh_valid; /* 1 in use */
  uint8_t nh_kind;  /* KELVO_NH_* */
  uint8_t nh_idx;
  uint8_t nh_state; /* direct, indirect: 1 bound; flood: member count */
  union {
    int32_t nh_cid;                             /* direct */
    int32_t nh_slot;                            /* indirect */
    int16_t nh_members[KELVO_NH_FLOOD_MEMBERS]; /* flood, -1 free */
  } nh_u;
} kelvo_nh_t;

struct kelvo_fdb;
struct kelvo_nh_table;

/* ---- client and handle ---- */

/* The counters every frame bumps, as kelvo_handle_count and
 * kelvo_client_count name them (the handle has the first four). */
enum kelvo_frame_counter {
  KELVO_FC_RX_FRAMES = 0,
  KELVO_FC_TX_FRAMES = 1,
  KELVO_FC_RX_BYTES = 2,
  KELVO_FC_TX_BYTES = 3,
  KELVO_FC_RX_CLASS = 4,                                       /* + protocol class */
  KELVO_FC_TX_CLASS = KELVO_FC_RX_CLASS + KELVO_PROTO_CLASSES, /* + protocol class */
  KELVO_FC_COUNT = KELVO_FC_TX_CLASS + KELVO_PROTO_CLASSES,
};

/* One CPU's share of a handle's or a client's frame counters, and of a
 * client's references. The padding keeps a cache line between one CPU's
 * share and the next, and between the first share and the record's fields
 * that every CPU reads, whatever the record's alignment. */
struct kelvo_pcpu {
  uint64_t kp_lead[8];
  uint64_t kp_count[KELVO_FC_COUNT];
  uint32_t kp_refs;
  uint32_t kp_pad0;
  uint64_t kp_pad[3];
};
#ifdef __cplusplus
static_assert(sizeof(struct kelvo_pcpu) - offsetof(struct kelvo_pcpu, kp_pad0) +
                  offsetof(struct kelvo_pcpu, kp_count) >=
              64 + 4);
#endif

typedef struct kelvo_client {
  uint32_t kc_id;
  kelvo_client_info_t kc_info;
  uint32_t kc_ttp_dir; /* TTP direction last seen on input */
  uint64_t kc_rx_frames, kc_tx_frames, kc_rx_bytes, kc_tx_bytes;
  uint64_t kc_in_errors, kc_out_errors, kc_mim_rx, kc_lookup_fail, kc_flood_err, kc_loops,
      kc_mtu_drops, kc_rewrite_fail, kc_discards, kc_inactive_hellos;
  uint32_t kc_pullups;
  uint32_t kc_gre_encaps;
  uint64_t kc_rx_class[KELVO_PROTO_CLASSES];
  uint64_t kc_tx_class[KELVO_PROTO_CLASSES];
  /* A writer waits for the references to add up to 0; no new references
   * meanwhile. Written under the exclusive side. */
  uint8_t kc_draining;
  /* Per-CPU counter shares and references. */
  struct kelvo_pcpu kc_pcpu[KERN_MAXCPU];
} kelvo_client_t;

/* The lock object of a handle. */
typedef struct kelvo_lock {
  struct mtx kl_mtx;   /* "KELVO lock" */
  struct rmlock kl_rm; /* the read side of the receive paths */
} kelvo_lock_t;

typedef struct kelvo_handle {
  kelvo_client_t *kh_clients[KELVO_MAX_CLIENTS]; /* index = client id; guarded by kh_lock */
  kelvo_lock_t *kh_lock;                         /* "KELVO lock" */
  uint32_t kh_update_vector;                     /* only returned */
  int32_t kh_slot_id, kh_alt_slot_id;
  int32_t kh_kalmet_cid; /* device-route client id */
  int32_t kh_member_id;  /* this node's member id in the virtual chassis */
  struct kelvo_fdb *kh_fdb;
  struct kelvo_nh_table *kh_nht;
  uint8_t kh_vbcast_discard; /* broadcasts from the virtual bme client: discard */
  uint16_t kh_fpc_per_member;
  uint16_t kh_remote_member_size;
  uint32_t kh_nclients;
  uint64_t kh_rx_frames, kh_tx_frames, kh_rx_bytes, kh_tx_bytes, kh_in_errors, kh_cb_fail,
      kh_mim_rx, kh_lookup_fail, kh_flood_err, kh_loops, kh_mtu_drops, kh_rewrite_fail, kh_discards,
      kh_inactive_hellos;
  kelvo_debug_record_t kh_debug; /* guarded by kh_debug_mtx */
  kelvo_log_ring_t *kh_err_ring, *kh_trace_ring;
  kelvo_trace_options_t kh_trace; /* first 20 bytes and the action word */
  struct mtx kh_debug_mtx;
  struct kelvo_pcpu kh_pcpu[KERN_MAXCPU]; /* per-CPU shares of the frame counters */
  uint32_t kh_drain_waiters;              /* writers waiting for references to end */
} kelvo_handle_t;

/* ---- published names ---- */
extern kelvo_handle_t *kernel_kelvo_h;
extern uint8_t virtual_bme_mac_addr[KELVO_MAC_LEN];
extern int vm_index;
extern int enable_vc_encap;
extern int kelvo_platform_debug; /* debug.kelvo */
typedef int (*kelvo_rx_fn_t)(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg);
extern int (*kelvo_register_fptr)(kelvo_handle_t *h, kelvo_client_info_t *ci);
extern int (*kelvo_deregister_fptr)(kelvo_handle_t *h, int cid);
extern int (*kelvo_cinfo_update_fptr)(kelvo_handle_t *h, int cid, kelvo_client_info_t *ci);
extern int (*kelvo_vcp_mim_update_fptr)(kelvo_handle_t *h, int cid, int op, const uint8_t *mac);
extern void (*kelvo_cinfo_dump_fptr)(kelvo_client_info_t *ci, int cid);
extern kelvo_rx_fn_t kelvo_rx_fptr;

/* ---- core and registry ---- */
kelvo_handle_t *kelvo_lib_init(void);
int kelvo_lib_fini(kelvo_handle_t *h);
int kelvo_register(kelvo_handle_t *h, kelvo_client_info_t *ci);
int kelvo_deregister(kelvo_handle_t *h, int cid);
int kelvo_cinfo_update(kelvo_handle_t *h, int cid, kelvo_client_info_t *ci);
#define KELVO_VCP_MIM_ADD 1000
#define KELVO_VCP_MIM_DEL 1001
#define KELVO_VCP_MIM_CHANGE 1002
int kelvo_vcp_mim_update(kelvo_handle_t *h, int cid, int op, const uint8_t *mac);
void kelvo_debug_cinfo_dump(kelvo_client_info_t *ci, int cid);
int kelvo_client_info_check(kelvo_client_info_t *ci);
kelvo_client_t *kelvo_get_client(kelvo_handle_t *h, int cid);
kelvo_client_t *kelvo_client_lookup_by_ifd_idx(kelvo_handle_t *h, uint32_t ifd_idx);
kelvo_client_t *kelvo_proto_client_lookup(kelvo_handle_t *h, uint32_t proto_id);
kelvo_client_t *kelvo_get_virtual_bme_client(kelvo_handle_t *h);
kelvo_client_t *kelvo_get_phys_bme_client(kelvo_handle_t *h);
int kelvo_set_update_handle(int type, kelvo_handle_t *h, const uint32_t *pair);
uint32_t kelvo_get_update_vector(kelvo_handle_t *h);
int kelvo_active_bmn_change(kelvo_handle_t *h, uint32_t ifd_idx);
int kelvo_set_active_bmn(kelvo_handle_t *h);
int kelvo_set_lock_data(kelvo_handle_t *h, kelvo_lock_t *lock);
kelvo_lock_t *kelvo_get_lock_data(kelvo_handle_t *h);
void kelvo_error(const char *fmt, ...) __printflike(1, 2);
void kelvo_trace(const char *fmt, ...) __printflike(1, 2);
void kelvo_log(kelvo_log_ring_t *ring, const char *fmt, va_list ap) __printflike(2, 0);
void kelvo_debug_info_update(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx, uint32_t reason);
void kelvo_debug_trace_module_update(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx);
void kelvo_set_trace_options(kelvo_handle_t *h, const kelvo_trace_options_t *opts);
/* Runs and clears the pending debug actions of the trace options. */
void kelvo_dbg_flag_proc(kelvo_handle_t *h);
/* Adds n to a counter: relaxed, exact totals without ordering. */
static inline void kelvo_count(uint64_t *counter, uint64_t n) {
  __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}
/* Adds n (or takes it off, as a wrapping value) to CPU cpu's share
 * (kern_curcpu) of a frame counter of pcpu (a handle's or a client's). */
static inline void kelvo_count_pcpu(struct kelvo_pcpu *pcpu, int cpu, int k, uint64_t n) {
  kern_cpu_add(&pcpu[cpu].kp_count[k], cpu, n);
}
/* The totals of a frame counter (enum kelvo_frame_counter): the record's
 * field and every CPU's share. */
uint64_t kelvo_handle_count(const kelvo_handle_t *h, int k);
uint64_t kelvo_client_count(const kelvo_client_t *c, int k);
/* Counts a frame in its protocol classes (in: received, else sent). */
void kelvo_count_proto(kelvo_client_t *c, const kelvo_pkt_ctx_t *ctx, int in);

/* References of the receive paths (see the essay above). Hold runs with
 * either side of the lock held; release with the exclusive side held,
 * release_unlocked with no side held (it takes the mutex only to wake a
 * waiting writer). Both run on the thread that took the reference. */
kelvo_client_t *kelvo_client_hold(kelvo_handle_t *h, int cid);
void kelvo_client_release(kelvo_handle_t *h, kelvo_client_t *c);
void kelvo_client_release_unlocked(kelvo_handle_t *h, kelvo_client_t *c);
/* The references on c, all CPUs together. */
uint32_t kelvo_client_refs(const kelvo_client_t *c);

/* ---- receive paths ---- */
int kelvo_rx(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg);
int kelvo_vup_rx(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg);
int kelvo_zev_rx(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg);

/* ---- environment and platform rules (kelvo_platform_zelo.cpp) ---- */
void *kelvo_malloc(size_t size);
void kelvo_free(void *p);
void kelvo_bzero(void *p, size_t len);
void kelvo_memcpy(void *dst, const void *src, size_t len);
int kelvo_memcmp(const void *a, const void *b, size_t len);
int kelvo_lock_init(kelvo_handle_t *h);
/* The exclusive side: the mutex, then the read-mostly lock's write side. */
int kelvo_lock(kelvo_handle_t *h);
int kelvo_unlock(kelvo_handle_t *h);
/* The read side of the receive paths. */
int kelvo_rlock(kelvo_handle_t *h, struct rm_priotracker *tracker);
int kelvo_runlock(kelvo_handle_t *h, struct rm_priotracker *tracker);
/* Checks that the calling thread holds the handle's mutex, at the top of
 * every function whose comment says it runs with the mutex held: a panic
 * ("mutex KELVO lock not owned") when it does not. On in the builds that
 * hunt bugs (TAVIX_LOCK_ASSERTS), nothing in the others. */
/* KELVO_RLOCK_ASSERT checks the same for functions that run with either
 * side held (the read side, or the exclusive side): a panic ("rmlock KELVO
 * lock not locked") when neither is. */
#if defined(TAVIX_LOCK_ASSERTS)
#define KELVO_LOCK_ASSERT(h) mtx_assert(&(h)->kh_lock->kl_mtx, MA_OWNED)
#define KELVO_RLOCK_ASSERT(h) rm_assert(&(h)->kh_lock->kl_rm, RA_LOCKED)
#else
#define KELVO_LOCK_ASSERT(h) ((void)(h))
#define KELVO_RLOCK_ASSERT(h) ((void)(h))
#endif
int kelvo_is_ifd(uint32_t ifd_idx);
void kelvo_panic(const char *text);
void kelvo_dump(const char *fmt, ...) __printflike(1, 2);
void _kelvo_error(const char *fmt, ...) __printflike(1, 2);
void kelvo_mem_dump(const uint8_t *bytes, int len, const char *title);
void kelvo_debug(int unused, int flag);

int kelvo_platform_member_per_vc_num(void);
int kelvo_platform_bmn_max_num(void);
int kelvo_platform_ep_per_member_num(void);
int kelvo_platform_fpc_per_member_num(void);
int kelvo_platform_get_my_slot_id(void);
int kelvo_platform_get_my_alt_slot_id(void);
int kelvo_platform_kalmet_vlan(void);
int kelvo_platform_is_global_vlan(int vlan);
int kelvo_platform_is_global_mac(const uint8_t *mac);
int kelvo_platform_get_membid(const uint8_t *mac);
int kelvo_platform_get_slot_id_global_mac(const uint8_t *mac, int own_slot);
int kelvo_platform_get_slot_id_local_mac(const uint8_t *mac);
int kelvo_platform_get_vcp_slot_id(uint32_t dev_num, uint32_t port_num, int own_slot, int unused);
int kelvo_platform_get_slotid_from_l3addr(int32_t addr);
kelvo_client_t *kelvo_platform_get_self_vcp_client(kelvo_handle_t *h, uint32_t ifd_idx);
int kelvo_platform_get_env_type(const kelvo_pkt_ctx_t *ctx);
int kelvo_platform_valid_src_mac_learning(const uint8_t *mac);
int kelvo_platform_kalmet_is_self_route(uint32_t a, uint32_t b);
int kelvo_platform_client_mac_duplicate_action(void);
int kelvo_platform_mac_can_ageout(void);
int kelvo_platform_drop_nonactive_tnp_hellos(const kelvo_pkt_ctx_t *ctx);
int kelvo_platform_dp_ipc_valid(int a, int b);
void kelvo_platform_fill_slot_mac(uint8_t *mac, uint32_t addr);
void kelvo_platform_fill_member_bme_mac(uint8_t *mac, uint32_t member);
void kelvo_platform_ip_addr2mac_addr(uint32_t addr, uint8_t *mac);
int kelvo_platform_register(kelvo_handle_t *h);
void kelvo_l3_tab_handler(void *h, int add, const uint8_t *mac, uint32_t l3_addr, uint32_t ifd_idx);
void kelvo_mchange_handler(void *h, int mastership);
void kelvo_platform_check_active_bmn(kelvo_handle_t *h);
void kelvo_platform_self_member_change(kelvo_handle_t *h, int member);
void kelvo_platform_kalmet_entry_change(int op, void *entry, void *h);
int kelvo_platform_fdb_kalmet_update(kelvo_handle_t *h, uint32_t remote_id, const int *slots,
                                     const uint32_t *ifd_idx, int op, int per_pos);
void kelvo_platform_rewrite_master_or_backup_mac_addr(int a, uint8_t *mac);

/* ---- frame helpers (kelvo_env.cpp) ---- */
int kelvo_env_prepare_pkt_context(struct mbuf **mp, kelvo_pkt_ctx_t *ctx, kelvo_client_t *in);
int kelvo_env_strip_pkt(struct mbuf *m, int unused, int len);
struct mbuf *kelvo_env_add_mim_header(struct mbuf **mp, const uint8_t *dmac, const uint8_t *smac);
void kelvo_env_update_ether_shost(struct mbuf **mp, const uint8_t *mac);
void kelvo_env_update_ether_dhost(struct mbuf **mp, const uint8_t *mac);
int kelvo_env_do_pkt_rewrite_if_required(uint16_t ethertype, struct mbuf **mp, const uint8_t *mac);
int kelvo_zev_vc_encap_hdlr(struct mbuf **mp, const kelvo_pkt_ctx_t *ctx, kelvo_client_t *phys);
int kelvo_env_match_dst_ip_tcp_port(struct mbuf **mp, uint32_t ip_addr, uint16_t port);
unsigned int kelvo_env_pkt_len(struct mbuf *m);
struct mbuf *kelvo_env_pkt_clone(struct mbuf *m);
void kelvo_env_pkt_drop(struct mbuf *m);
int kelvo_env_ether_hdr_len(void);
int kelvo_env_ether_svlan_hdr_len(void);
int kelvo_env_ethertype_macinmac(uint16_t ethertype);
int kelvo_env_pkt_svlan_tagged(struct mbuf *m);
uint16_t kelvo_env_get_pkt_vlan_tag(struct mbuf *m);
void kelvo_env_usr_space_vcp_mac_fill(uint8_t *mac);
void kelvo_env_ts(int64_t *sec, int64_t *usec);

/* ---- module glue (kelvo_glue.cpp) ---- */
void kelvo_qkernel_init(void);
int kelvo_kernel_register_ifd(int subtype, struct ifnet *ifp, const uint8_t *mac, int mtu,
                              kelvo_rcv_cb_t callback, int flags);
int kelvo_kernel_deregister(int cid);
int kelvo_kernel_rx_pkt(struct mbuf *m, int cid, void *arg);
int kelvo_ifd_register(struct ifnet *ifp, int unit);
int bme_ifd_vc_callback(void *ifp, struct mbuf *m, void *arg);
void bme_ifd_vc_input(struct ifnet *ifp, struct mbuf *m);
struct module;
int kelvo_kernel_modevent(struct module *mod, int event, void *arg);

/* ---- placeholders (pending.cpp): each answers its caller's neutral value ---- */
int kelvo_fdb_init(kelvo_handle_t *h);
void kelvo_fdb_fini(kelvo_handle_t *h);
int kelvo_nh_init(kelvo_handle_t *h);
void kelvo_nh_fini(kelvo_handle_t *h);
int kelvo_registration_fdb_update(kelvo_handle_t *h, kelvo_client_t *c, int op);
int kelvo_spl_nh_update(kelvo_handle_t *h, kelvo_client_t *c);
void kelvo_fdb_client_deinit(kelvo_handle_t *h, kelvo_client_t *c);
void kelvo_nh_client_deinit(kelvo_handle_t *h, kelvo_client_t *c);
/* Runs with either side of the lock held. A broadcast whose source MAC
 * must be learnt needs the exclusive side: with only the read side held the
 * result is KELVO_FDB_LEARN and nothing changed; the caller takes the
 * exclusive side and asks again. */
#define KELVO_FDB_LEARN (-2)
int kelvo_fdb_lookup(kelvo_handle_t *h, kelvo_client_t *in, uint8_t *to_me, kelvo_pkt_ctx_t *ctx);
int kelvo_rcv_nh_proc(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx);
kelvo_nh_t *kelvo_get_nh(kelvo_nh_t *nhs, int idx);
/* The next-hop array of the handle's table, NULL without one. */
kelvo_nh_t *kelvo_nh_array(kelvo_handle_t *h);
kelvo_client_t *kelvo_dir_nh_get_client(kelvo_handle_t *h, int idx);
kelvo_client_t *kelvo_indir_nh_get_client(kelvo_handle_t *h, int idx, uint8_t *dmac);
int kelvo_kalmet_init(kelvo_handle_t *h);
int kelvo_l3_nbr_table_update(kelvo_handle_t *h, const uint8_t *mac, uint32_t l3_addr, int add,
                              uint32_t ifd_idx);
void kelvo_kalmet_entry_change(int op, void *entry, void *h);
int kelvo_fdb_kalmet_update(kelvo_handle_t *h, uint32_t remote_id, const int *slots,
                            const uint32_t *ifd_idx, int op, int per_pos);
/* The active BMN of the next-hop table: a client id, -1 none. */
int kelvo_nh_active_bmn(kelvo_handle_t *h);
void kelvo_nh_set_active_bmn(kelvo_handle_t *h, int cid);

#ifdef __cplusplus
}
#endif

#endif
