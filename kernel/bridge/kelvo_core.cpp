// Bridge core and client registry: the handle, registration, update and
// deregistration of clients, client lookups, the debug record, the two
// message rings and the trace line, and the debug sysctls.
//
// Locking is described once in kelvo.h. Here: the registry functions hold
// the handle's mutex for every change of the client table and wait for the
// receive paths' references to drain before they change or free a record.
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/kalmet.h>
#include <qkern/qvt.h>

#include "kelvo.h"

template <typename Pred> static kelvo_client_t *first_client(kelvo_handle_t *h, Pred pred) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return NULL;
  }
  for (int i = 0; i < KELVO_MAX_CLIENTS; i++) {
    kelvo_client_t *c = h->kh_clients[i];
    if (c != NULL && pred(c)) {
      return c;
    }
  }
  return NULL;
}

static bool is_ifd(const kelvo_client_t *c, uint32_t subtype) {
  return c->kc_info.ci_type == KELVO_CLIENT_IFD && c->kc_info.ci_u.ifd.ifd_subtype == subtype;
}

extern "C" {

MALLOC_DEFINE(M_KELVO, "kelvo", "kelvo bridge");

kelvo_handle_t *kernel_kelvo_h;
uint8_t virtual_bme_mac_addr[KELVO_MAC_LEN];
kelvo_log_ring_t *kelvo_err_mod;
kelvo_log_ring_t *kelvo_trace_mod;

// The rings are shared by every handle; their lock makes one entry's
// stores atomic against concurrent receive paths.
static struct mtx kelvo_log_mtx;
static int kelvo_log_mtx_inited;

// ---- message rings ----

static kelvo_log_ring_t *ring_create(void) {
  auto *r = static_cast<kelvo_log_ring_t *>(kelvo_malloc(sizeof(kelvo_log_ring_t)));
  if (r == NULL) {
    return NULL;
  }
  r->lr_entries =
      static_cast<kelvo_log_entry_t *>(kelvo_malloc(sizeof(kelvo_log_entry_t) * KELVO_LOG_ENTRIES));
  if (r->lr_entries == NULL) {
    kelvo_free(r);
    return NULL;
  }
  r->lr_size = KELVO_LOG_ENTRIES;
  return r;
}

static void ring_destroy(kelvo_log_ring_t *r) {
  if (r != NULL) {
    kelvo_free(r->lr_entries);
    kelvo_free(r);
  }
}

// Makes both rings once; 0, or -1 with neither made.
static int kelvo_debug_mod_init(void) {
  if (!kelvo_log_mtx_inited) {
    mtx_init(&kelvo_log_mtx, "KELVO log", NULL, MTX_DEF);
    kelvo_log_mtx_inited = 1;
  }
  if (kelvo_err_mod != NULL && kelvo_trace_mod != NULL) {
    return 0;
  }
  kelvo_log_ring_t *err = ring_create();
  kelvo_log_ring_t *trace = err != NULL ? ring_create() : NULL;
  if (trace == NULL) {
    ring_destroy(err);
    _kelvo_error("Failed to bl_elem_arr\n");
    return -1;
  }
  mtx_lock(&kelvo_log_mtx);
  kelvo_err_mod = err;
  kelvo_trace_mod = trace;
  mtx_unlock(&kelvo_log_mtx);
  return 0;
}

void kelvo_log(kelvo_log_ring_t *ring, const char *fmt, va_list ap) {
  if (ring == NULL || ring->lr_entries == NULL) {
    return;
  }
  char text[KELVO_LOG_TEXT];
  int n = vsnprintf(text, sizeof(text), fmt, ap);
  if (n < 0) {
    return;
  }
  uint32_t len = (uint32_t)n < sizeof(text) ? (uint32_t)n : (uint32_t)sizeof(text) - 1;
  int64_t sec, usec;
  kelvo_env_ts(&sec, &usec);
  mtx_lock(&kelvo_log_mtx);
  // The entry written last: before the write position, or the ring's last
  // entry when the position has wrapped back to 0.
  kelvo_log_entry_t *prev = NULL;
  if (ring->lr_next > 0) {
    prev = &ring->lr_entries[ring->lr_next - 1];
  } else if (ring->lr_wrapped) {
    prev = &ring->lr_entries[ring->lr_size - 1];
  }
  if (prev != NULL && prev->le_len == len && memcmp(prev->le_text, text, len) == 0) {
    prev->le_count++;
    prev->le_sec = sec;
    prev->le_usec = usec;
  } else {
    kelvo_log_entry_t *e = &ring->lr_entries[ring->lr_next];
    memcpy(e->le_text, text, len);
    e->le_text[len] = '\0';
    e->le_len = len;
    e->le_count = 1;
    e->le_sec = sec;
    e->le_usec = usec;
    ring->lr_next = (ring->lr_next + 1) % ring->lr_size;
    if (ring->lr_next == 0) {
      ring->lr_wrapped = 1;
    }
  }
  mtx_unlock(&kelvo_log_mtx);
}

void kelvo_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kelvo_log(kelvo_err_mod, fmt, ap);
  va_end(ap);
}

void kelvo_trace(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kelvo_log(kelvo_trace_mod, fmt, ap);
  va_end(ap);
}

static void ring_reset(kelvo_log_ring_t *ring) {
  if (ring == NULL) {
    return;
  }
  mtx_lock(&kelvo_log_mtx);
  ring->lr_next = 0;
  ring->lr_wrapped = 0;
  kelvo_bzero(ring->lr_entries, sizeof(kelvo_log_entry_t) * ring->lr_size);
  mtx_unlock(&kelvo_log_mtx);
}

// ---- debug record and trace line ----

void kelvo_debug_info_update(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx, uint32_t reason) {
  kelvo_debug_record_t *d = &h->kh_debug;
  mtx_lock(&h->kh_debug_mtx);
  if (d->dr_used > 0) {
    kelvo_debug_entry_t *last = &d->dr_entries[d->dr_used - 1];
    if (last->de_reason == reason && memcmp(&last->de_ctx, ctx, sizeof(*ctx)) == 0) {
      last->de_count++;
      mtx_unlock(&h->kh_debug_mtx);
      return;
    }
  }
  if (d->dr_used < KELVO_DEBUG_ENTRIES) {
    kelvo_debug_entry_t *e = &d->dr_entries[d->dr_used++];
    e->de_ctx = *ctx;
    e->de_count = 1;
    e->de_reason = reason;
  } else {
    d->dr_rearm = 1; // full: nothing more until debug action 1 empties it
  }
  mtx_unlock(&h->kh_debug_mtx);
}

// The action word is read on every frame without the debug lock, so it is
// only ever read and written atomically.
void kelvo_dbg_flag_proc(kelvo_handle_t *h) {
  if (__atomic_load_n(&h->kh_trace.to_actions, __ATOMIC_RELAXED) == 0) {
    return;
  }
  uint32_t act = __atomic_exchange_n(&h->kh_trace.to_actions, 0, __ATOMIC_RELAXED);
  if (act & KELVO_DBG_ACT_RESET_REC) {
    mtx_lock(&h->kh_debug_mtx);
    kelvo_bzero(&h->kh_debug, sizeof(h->kh_debug));
    mtx_unlock(&h->kh_debug_mtx);
  }
  if (act & KELVO_DBG_ACT_RESET_REC) {
    kelvo_trace("kelvo_dbg_flag_proc RESET PKT REC done.");
  }
  if (act & KELVO_DBG_ACT_RESET_TRACE) {
    ring_reset(kelvo_trace_mod);
    kelvo_trace("kelvo_dbg_flag_proc RESET trace done.");
  }
}

void kelvo_debug_trace_module_update(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx) {
  // Every frame passes here: without a filter set it returns before the
  // debug lock (the flags word is written last, atomically, by
  // kelvo_set_trace_options).
  if (__atomic_load_n(&h->kh_trace.to_flags, __ATOMIC_ACQUIRE) == 0) {
    return;
  }
  mtx_lock(&h->kh_debug_mtx);
  kelvo_trace_options_t o;
  o.to_flags = __atomic_load_n(&h->kh_trace.to_flags, __ATOMIC_RELAXED);
  memcpy(o.to_smac, h->kh_trace.to_smac,
         offsetof(kelvo_trace_options_t, to_actions) - offsetof(kelvo_trace_options_t, to_smac));
  mtx_unlock(&h->kh_debug_mtx);
  if (o.to_flags == 0) {
    return;
  }
  bool match = ((o.to_flags & KELVO_TRACE_DMAC) && memcmp(ctx->pc_dmac, o.to_dmac, 6) == 0) ||
               ((o.to_flags & KELVO_TRACE_SMAC) && memcmp(ctx->pc_smac, o.to_smac, 6) == 0) ||
               ((o.to_flags & KELVO_TRACE_CLIENT) && (uint32_t)ctx->pc_in_cid == o.to_cid);
  if (!match) {
    return;
  }
  const uint8_t *d = ctx->pc_dmac, *s = ctx->pc_smac;
  kelvo_trace("%02x:%02x:%02x:%02x:%02x:%02x-%02x:%02x:%02x:%02x:%02x:%02x-Eth %#x - Vtag %#x, NH "
              "%d Client %d",
              d[0], d[1], d[2], d[3], d[4], d[5], s[0], s[1], s[2], s[3], s[4], s[5],
              ctx->pc_ethertype, ctx->pc_vlan, ctx->pc_nh_idx, ctx->pc_in_cid);
}

void kelvo_set_trace_options(kelvo_handle_t *h, const kelvo_trace_options_t *opts) {
  if (h == NULL) {
    return;
  }
  mtx_lock(&h->kh_debug_mtx);
  // The filter (first 20 bytes: the flags word last, which the receive
  // paths read without the lock) and the action word.
  memcpy(h->kh_trace.to_smac, opts->to_smac,
         offsetof(kelvo_trace_options_t, to_actions) - offsetof(kelvo_trace_options_t, to_smac));
  __atomic_store_n(&h->kh_trace.to_flags, opts->to_flags, __ATOMIC_RELEASE);
  __atomic_store_n(&h->kh_trace.to_actions, opts->to_actions, __ATOMIC_RELAXED);
  mtx_unlock(&h->kh_debug_mtx);
}

// ---- handle ----

static void lock_fini(kelvo_handle_t *h) {
  if (h->kh_lock != NULL) {
    rm_destroy(&h->kh_lock->kl_rm);
    mtx_destroy(&h->kh_lock->kl_mtx);
    kelvo_free(h->kh_lock);
    h->kh_lock = NULL;
  }
}

kelvo_handle_t *kelvo_lib_init(void) {
  auto *h = static_cast<kelvo_handle_t *>(kelvo_malloc(sizeof(kelvo_handle_t)));
  if (h == NULL) {
    kelvo_error("kelvo_init failed for kelvo_malloc");
    return NULL;
  }
  if (kelvo_debug_mod_init() != 0) {
    kelvo_error("kelvo_debug_mod_init failed.\n");
  }
  mtx_init(&h->kh_debug_mtx, "KELVO debug", NULL, MTX_DEF);
  h->kh_err_ring = kelvo_err_mod;
  h->kh_trace_ring = kelvo_trace_mod;
  const char *fail = NULL;
  bool fdb = false, nh = false;
  if (kelvo_lock_init(h) != 0) {
    fail = "kelvo_lock_init failed";
  } else if (kelvo_fdb_init(h) != 0) {
    fail = "kelvo_fdb_init failed";
  } else if ((fdb = true, kelvo_nh_init(h) != 0)) {
    fail = "kelvo_nh_init failed";
  } else {
    nh = true;
    h->kh_slot_id = kelvo_platform_get_my_slot_id();
    h->kh_alt_slot_id = kelvo_platform_get_my_alt_slot_id();
    h->kh_vbcast_discard = 1;
    h->kh_fpc_per_member = (uint16_t)kelvo_platform_fpc_per_member_num();
    h->kh_remote_member_size = (uint16_t)(kelvo_platform_member_per_vc_num() * 24);
    kelvo_kalmet_init(h); // failures there are only recorded
    if (kelvo_platform_register(h) != 0) {
      fail = "kelvo_platform_register failed";
    }
  }
  if (fail == NULL) {
    return h;
  }
  kelvo_error("%s", fail);
  if (nh && h->kh_kalmet_cid >= 0) {
    kalmet_client_id_free(h->kh_kalmet_cid);
  }
  if (nh) {
    kelvo_nh_fini(h);
  }
  if (fdb) {
    kelvo_fdb_fini(h);
  }
  lock_fini(h);
  mtx_destroy(&h->kh_debug_mtx);
  kelvo_free(h);
  return NULL;
}

int kelvo_lib_fini(kelvo_handle_t *h) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return -1;
  }
  if (h->kh_kalmet_cid >= 0) {
    kalmet_client_id_free(h->kh_kalmet_cid);
  }
  kelvo_fdb_fini(h);
  kelvo_nh_fini(h);
  for (int i = 0; i < KELVO_MAX_CLIENTS; i++) {
    kelvo_free(h->kh_clients[i]);
  }
  lock_fini(h);
  mtx_destroy(&h->kh_debug_mtx);
  kelvo_free(h);
  return 0;
}

// ---- per-CPU shares ----

static uint64_t pcpu_sum(const uint64_t *own, const struct kelvo_pcpu *pcpu, int k) {
  uint64_t n = __atomic_load_n(own, __ATOMIC_RELAXED);
  for (int i = 0; i < KERN_MAXCPU; i++) {
    n += __atomic_load_n(&pcpu[i].kp_count[k], __ATOMIC_RELAXED);
  }
  return n;
}

uint64_t kelvo_handle_count(const kelvo_handle_t *h, int k) {
  switch (k) {
  case KELVO_FC_RX_FRAMES:
    return pcpu_sum(&h->kh_rx_frames, h->kh_pcpu, k);
  case KELVO_FC_TX_FRAMES:
    return pcpu_sum(&h->kh_tx_frames, h->kh_pcpu, k);
  case KELVO_FC_RX_BYTES:
    return pcpu_sum(&h->kh_rx_bytes, h->kh_pcpu, k);
  case KELVO_FC_TX_BYTES:
    return pcpu_sum(&h->kh_tx_bytes, h->kh_pcpu, k);
  default:
    return 0; // the handle counts no classes
  }
}

uint64_t kelvo_client_count(const kelvo_client_t *c, int k) {
  if (k >= KELVO_FC_TX_CLASS && k < KELVO_FC_COUNT) {
    return pcpu_sum(&c->kc_tx_class[k - KELVO_FC_TX_CLASS], c->kc_pcpu, k);
  }
  if (k >= KELVO_FC_RX_CLASS && k < KELVO_FC_TX_CLASS) {
    return pcpu_sum(&c->kc_rx_class[k - KELVO_FC_RX_CLASS], c->kc_pcpu, k);
  }
  switch (k) {
  case KELVO_FC_RX_FRAMES:
    return pcpu_sum(&c->kc_rx_frames, c->kc_pcpu, k);
  case KELVO_FC_TX_FRAMES:
    return pcpu_sum(&c->kc_tx_frames, c->kc_pcpu, k);
  case KELVO_FC_RX_BYTES:
    return pcpu_sum(&c->kc_rx_bytes, c->kc_pcpu, k);
  case KELVO_FC_TX_BYTES:
    return pcpu_sum(&c->kc_tx_bytes, c->kc_pcpu, k);
  default:
    return 0;
  }
}

// ---- references of the receive paths ----

kelvo_client_t *kelvo_client_hold(kelvo_handle_t *h, int cid) {
  KELVO_RLOCK_ASSERT(h);
  if (cid < 0 || cid >= KELVO_MAX_CLIENTS) {
    return NULL;
  }
  kelvo_client_t *c = h->kh_clients[cid];
  if (c == NULL || c->kc_draining) {
    return NULL;
  }
  int cpu = kern_curcpu();
  uint32_t *refs = &c->kc_pcpu[cpu].kp_refs;
  if (cpu == KERN_CPU_SHARED) {
    __atomic_fetch_add(refs, 1, __ATOMIC_RELAXED);
  } else {
    // This thread is the share's only writer; a writer that drains the
    // client holds the write side, so it sees this after the read side.
    __atomic_store_n(refs, __atomic_load_n(refs, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  }
  return c;
}

uint32_t kelvo_client_refs(const kelvo_client_t *c) {
  uint32_t n = 0;
  for (int i = 0; i < KERN_MAXCPU; i++) {
    n += __atomic_load_n(&c->kc_pcpu[i].kp_refs, __ATOMIC_ACQUIRE);
  }
  return n;
}

// Gives a reference back on this CPU's share and tells whether a writer
// waits for references to end. The decrement and the writer's raising of
// kh_drain_waiters are sequentially consistent: either the writer's sum
// sees the decrement, or this sees the waiter and wakes it. The record may
// be freed as soon as the decrement is made: it is not looked at again.
static bool refs_drop(kelvo_handle_t *h, kelvo_client_t *c) {
  __atomic_fetch_sub(&c->kc_pcpu[kern_curcpu()].kp_refs, 1, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&h->kh_drain_waiters, __ATOMIC_SEQ_CST) != 0;
}

void kelvo_client_release(kelvo_handle_t *h, kelvo_client_t *c) {
  KELVO_LOCK_ASSERT(h);
  if (c != NULL && refs_drop(h, c)) {
    wakeup(&h->kh_drain_waiters);
  }
}

void kelvo_client_release_unlocked(kelvo_handle_t *h, kelvo_client_t *c) {
  // A waiting writer holds the mutex from its look at the references until
  // it sleeps, so the wakeup is sent under it (the mutex alone: the writer
  // gives the read-mostly lock back while it sleeps).
  if (c != NULL && refs_drop(h, c)) {
    mtx_lock(&h->kh_lock->kl_mtx);
    wakeup(&h->kh_drain_waiters);
    mtx_unlock(&h->kh_lock->kl_mtx);
  }
}

// Sleeps on chan with the exclusive side held: gives the read-mostly lock's
// write side back for the sleep (receive paths go on meanwhile, and a
// thread that holds a reference may take the exclusive side to give it
// back) and takes it again after the mutex.
static void exclusive_sleep(kelvo_handle_t *h, void *chan, const char *wmesg) {
  rm_wunlock(&h->kh_lock->kl_rm);
  msleep(chan, &h->kh_lock->kl_mtx, 0, wmesg, 0);
  rm_wlock(&h->kh_lock->kl_rm);
}

// Takes the client of slot cid for a writer: waits for another writer of
// the same client and for every reference to end. Called and returns with
// the exclusive side held; NULL when the slot is (or became) empty.
static kelvo_client_t *client_drain(kelvo_handle_t *h, int cid) {
  KELVO_LOCK_ASSERT(h);
  for (;;) {
    kelvo_client_t *c = h->kh_clients[cid];
    if (c == NULL) {
      return NULL;
    }
    if (c->kc_draining) {
      exclusive_sleep(h, c, "kelvowr");
      continue;
    }
    c->kc_draining = 1;
    // From here a reference given back sees the waiter and wakes us.
    __atomic_fetch_add(&h->kh_drain_waiters, 1, __ATOMIC_SEQ_CST);
    while (kelvo_client_refs(c) != 0) {
      exclusive_sleep(h, &h->kh_drain_waiters, "kelvodrn");
    }
    __atomic_fetch_sub(&h->kh_drain_waiters, 1, __ATOMIC_RELAXED);
    return c;
  }
}

static void client_undrain(kelvo_client_t *c) {
  c->kc_draining = 0;
  wakeup(c);
}

// ---- registry ----

int kelvo_client_info_check(kelvo_client_info_t *ci) {
  static const char label[] = "CINFO CHECK";
  int nl = (int)strnlen(ci->ci_name, KELVO_NAME_LEN);
  if (ci->ci_type != KELVO_CLIENT_IFD && ci->ci_type != KELVO_CLIENT_PROTO) {
    kelvo_error("%s: Client Type (%d) INVALID\n", label, (int)ci->ci_type);
    return -1;
  }
  if (ci->ci_type == KELVO_CLIENT_IFD && !kelvo_is_ifd(ci->ci_u.ifd.ifd_idx)) {
    kelvo_error("%s (%.*s): IFD (%d) Not PRESENT\n", label, nl, ci->ci_name,
                (int)ci->ci_u.ifd.ifd_idx);
    return -1;
  }
  if (ci->ci_rcv_cb == NULL) {
    kelvo_error("%s (%.*s): Callback NULL\n", label, nl, ci->ci_name);
    return -1;
  }
  if (ci->ci_mtu == 0) {
    kelvo_error("%s (%.*s): Zero MTU\n", label, nl, ci->ci_name);
    return -1;
  }
  if (ci->ci_ctx == NULL) {
    kelvo_trace("%s (%.*s): Client Context NULL\n", label, nl, ci->ci_name);
  }
  return 0;
}

// Frees the record of slot cid ("DELETE" checks). Mutex held.
static void client_delete(kelvo_handle_t *h, kelvo_client_t *c, int cid) {
  KELVO_LOCK_ASSERT(h);
  static const char label[] = "DELETE";
  if (cid < 0 || cid >= KELVO_MAX_CLIENTS) {
    kelvo_error("%s: CID %d INVALID\n", label, cid);
    return;
  }
  if (h->kh_clients[cid] != c) {
    kelvo_error("%s: CID %d Client Mismatch (%p vs %p)\n", label, cid, (void *)h->kh_clients[cid],
                (void *)c);
    return;
  }
  h->kh_clients[cid] = NULL;
  wakeup(c); // writers waiting for this record find the slot empty
  kelvo_free(c);
}

// Builds the client's FDB entry, direct next hop and special next hops.
// Mutex held. 0, or -1 after removing the client (as the platform's
// duplicate-MAC action decides).
static int client_tables_build(kelvo_handle_t *h, kelvo_client_t *c, const char *label) {
  KELVO_LOCK_ASSERT(h);
  int cid = (int)c->kc_id;
  int nl = (int)strnlen(c->kc_info.ci_name, KELVO_NAME_LEN);
  if (kelvo_registration_fdb_update(h, c, 0) != 0 &&
      kelvo_platform_client_mac_duplicate_action() != 0) {
    kelvo_error("%s: Client %.*s CID %d FDB Regular Update FAILED\n", label, nl, c->kc_info.ci_name,
                cid);
    kelvo_fdb_client_deinit(h, c);
    kelvo_nh_client_deinit(h, c);
    client_delete(h, c, cid);
    return -1;
  }
  return 0;
}

int kelvo_register(kelvo_handle_t *h, kelvo_client_info_t *ci) {
  static const char label[] = "REGISTER";
  if (h == NULL) {
    kelvo_error("%s: Handle NULL\n", label);
    return -1;
  }
  if (ci == NULL) {
    kelvo_error("%s: Client info NULL\n", label);
    return -1;
  }
  if (kelvo_client_info_check(ci) != 0) {
    kelvo_error("%s: Client Info Sanity FAILED\n", label);
    return -1;
  }
  int nl = (int)strnlen(ci->ci_name, KELVO_NAME_LEN);
  kelvo_lock(h);
  bool dup = false;
  for (int i = 0; i < KELVO_MAX_CLIENTS && !dup; i++) {
    kelvo_client_t *o = h->kh_clients[i];
    if (o == NULL || o->kc_info.ci_type != ci->ci_type) {
      continue;
    }
    if (ci->ci_type == KELVO_CLIENT_PROTO &&
        o->kc_info.ci_u.proto.proto_dup_key == ci->ci_u.proto.proto_dup_key) {
      kelvo_error("%s: Client PROTO (%d) EXISTS\n", "DUP CHECK", (int)ci->ci_u.proto.proto_dup_key);
      dup = true;
    } else if (ci->ci_type == KELVO_CLIENT_IFD &&
               o->kc_info.ci_u.ifd.ifd_idx == ci->ci_u.ifd.ifd_idx) {
      kelvo_error("%s: Client IFD %.*s EXISTS\n", "DUP CHECK", nl, ci->ci_name);
      dup = true;
    }
  }
  if (dup) {
    kelvo_unlock(h);
    kelvo_error("%s: Client %.*s EEXISTS\n", label, nl, ci->ci_name);
    return -1;
  }
  int cid = -1;
  for (int i = 0; i < KELVO_MAX_CLIENTS; i++) {
    if (h->kh_clients[i] == NULL) {
      cid = i;
      break;
    }
  }
  if (cid < 0) {
    kelvo_unlock(h);
    kelvo_error("%s: Client %.*s Create FAILED\n", label, nl, ci->ci_name);
    return -1;
  }
  auto *c = static_cast<kelvo_client_t *>(kelvo_malloc(sizeof(kelvo_client_t)));
  if (c == NULL) {
    kelvo_unlock(h);
    kelvo_error("%s: Client %.*s Alloc FAILED\n", "CREATE", nl, ci->ci_name);
    return -1;
  }
  h->kh_clients[cid] = c;
  c->kc_id = (uint32_t)cid;
  c->kc_info = *ci;
  if (client_tables_build(h, c, label) != 0) {
    kelvo_unlock(h);
    return -1;
  }
  if (ci->ci_type == KELVO_CLIENT_IFD && ci->ci_u.ifd.ifd_subtype == KELVO_IFD_VIRTUAL_BME) {
    int member = kelvo_platform_get_membid(ci->ci_u.ifd.ifd_mac);
    if (member != h->kh_member_id) {
      kelvo_trace("%s: Client %.*s Member ID %d->%d\n", label, nl, ci->ci_name, h->kh_member_id,
                  member);
      h->kh_member_id = member;
      kelvo_platform_self_member_change(h, member);
    }
    memcpy(virtual_bme_mac_addr, ci->ci_u.ifd.ifd_mac, KELVO_MAC_LEN);
  }
  kelvo_spl_nh_update(h, c);
  h->kh_nclients++;
  kelvo_unlock(h);
  kelvo_trace("%s: Client %.*s [CID %d] SUCCESS\n", label, nl, ci->ci_name, cid);
  return cid;
}

int kelvo_deregister(kelvo_handle_t *h, int cid) {
  static const char label[] = "DEREGISTER";
  if (h == NULL) {
    kelvo_error("%s: Handle NULL\n", label);
    return -1;
  }
  // Negative ids are as invalid as ids past the table.
  if (cid < 0 || cid >= KELVO_MAX_CLIENTS) {
    kelvo_error("KELVO CLIENT: Client Id (%d) INVALID\n", cid);
    kelvo_error("%s: CID %d INVALID\n", label, cid);
    return -1;
  }
  kelvo_lock(h);
  kelvo_client_t *c = client_drain(h, cid);
  if (c == NULL) {
    kelvo_unlock(h);
    kelvo_error("%s: CID %d INVALID\n", label, cid);
    return -1;
  }
  char name[KELVO_NAME_LEN];
  memcpy(name, c->kc_info.ci_name, sizeof(name));
  kelvo_fdb_client_deinit(h, c);
  kelvo_nh_client_deinit(h, c);
  client_delete(h, c, cid);
  h->kh_nclients--;
  if (kelvo_nh_active_bmn(h) == cid) {
    kelvo_trace("%s: CID %d : Resetting the active BMN to %d\n", label, cid, -1);
    kelvo_nh_set_active_bmn(h, -1);
  }
  kelvo_unlock(h);
  kelvo_trace("%s: Client %.*s [CID %d] SUCCESS\n", label, (int)strnlen(name, sizeof(name)), name,
              cid);
  return 0;
}

int kelvo_cinfo_update(kelvo_handle_t *h, int cid, kelvo_client_info_t *ci) {
  static const char label[] = "CINFO UPDATE";
  if (h == NULL) {
    kelvo_error("%s: Handle NULL\n", label);
    return -1;
  }
  if (ci == NULL || kelvo_client_info_check(ci) != 0) {
    kelvo_error("%s: Client Info Sanity FAILED\n", label);
    return -1;
  }
  if (cid < 0 || cid >= KELVO_MAX_CLIENTS) {
    kelvo_error("%s: CID %d INVALID\n", label, cid);
    return -1;
  }
  kelvo_lock(h);
  kelvo_client_t *c = client_drain(h, cid);
  if (c == NULL) {
    kelvo_unlock(h);
    kelvo_error("%s: CID %d INVALID\n", label, cid);
    return -1;
  }
  c->kc_info = *ci;
  kelvo_fdb_client_deinit(h, c);
  kelvo_nh_client_deinit(h, c);
  if (client_tables_build(h, c, label) != 0) {
    h->kh_nclients--;
    kelvo_unlock(h);
    return -1;
  }
  kelvo_spl_nh_update(h, c);
  client_undrain(c);
  kelvo_unlock(h);
  kelvo_trace("%s: Client %.*s SUCCESS\n", label, (int)strnlen(ci->ci_name, KELVO_NAME_LEN),
              ci->ci_name);
  return cid;
}

int kelvo_vcp_mim_update(kelvo_handle_t *h, int cid, int op, const uint8_t *mac) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return -1;
  }
  kelvo_lock(h);
  kelvo_client_t *c = (cid >= 0 && cid < KELVO_MAX_CLIENTS) ? client_drain(h, cid) : NULL;
  if (c == NULL) {
    kelvo_unlock(h);
    kelvo_error("Invalid clientid passed.\n");
    return -1;
  }
  int rc = 0;
  struct kelvo_ifd_info *ifd = &c->kc_info.ci_u.ifd;
  if (c->kc_info.ci_type != KELVO_CLIENT_IFD || ifd->ifd_subtype != KELVO_IFD_VCP) {
    kelvo_error("Non-VCP client for kelvo_vcp_mim_update_fptr");
    rc = -1;
  } else if (op == KELVO_VCP_MIM_ADD || op == KELVO_VCP_MIM_CHANGE) {
    memcpy(ifd->ifd_mim_dmac, mac, KELVO_MAC_LEN);
    ifd->ifd_mim_enabled = 1;
  } else if (op == KELVO_VCP_MIM_DEL) {
    ifd->ifd_mim_enabled = 0;
  }
  client_undrain(c);
  kelvo_unlock(h);
  return rc;
}

void kelvo_debug_cinfo_dump(kelvo_client_info_t *ci, int cid) {
  if (ci == NULL) {
    return;
  }
  kelvo_trace("Id :%d  Type :%d  Name :%.*s\n", cid, (int)ci->ci_type,
              (int)strnlen(ci->ci_name, KELVO_NAME_LEN), ci->ci_name);
  const uint8_t *mac;
  int l2;
  uint32_t l3;
  if (ci->ci_type == KELVO_CLIENT_IFD) {
    mac = ci->ci_u.ifd.ifd_mac;
    l2 = ci->ci_u.ifd.ifd_l2_type;
    l3 = ci->ci_u.ifd.ifd_l3_addr;
  } else if (ci->ci_type == KELVO_CLIENT_PROTO) {
    mac = ci->ci_u.proto.proto_mac;
    l2 = ci->ci_u.proto.proto_l2_type;
    l3 = ci->ci_u.proto.proto_l3_addr;
  } else {
    kelvo_trace("Client type %d\n", (int)ci->ci_type);
    return;
  }
  kelvo_trace("Proto L2-type %d l3-addr %u MAC %02x:%02x:%02x:%02x:%02x:%02x\n", l2, l3, mac[0],
              mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// ---- lookups (ascending client id, first match) ----

kelvo_client_t *kelvo_get_client(kelvo_handle_t *h, int cid) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return NULL;
  }
  if (cid < 0 || cid >= KELVO_MAX_CLIENTS) {
    kelvo_error("KELVO CLIENT: Client Id (%d) INVALID\n", cid);
    return NULL;
  }
  return h->kh_clients[cid];
}

kelvo_client_t *kelvo_client_lookup_by_ifd_idx(kelvo_handle_t *h, uint32_t ifd_idx) {
  return first_client(h, [&](kelvo_client_t *c) {
    return c->kc_info.ci_type == KELVO_CLIENT_IFD && c->kc_info.ci_u.ifd.ifd_idx == ifd_idx;
  });
}

kelvo_client_t *kelvo_proto_client_lookup(kelvo_handle_t *h, uint32_t proto_id) {
  return first_client(h, [&](kelvo_client_t *c) {
    return c->kc_info.ci_type == KELVO_CLIENT_PROTO && c->kc_info.ci_u.proto.proto_id == proto_id;
  });
}

kelvo_client_t *kelvo_get_virtual_bme_client(kelvo_handle_t *h) {
  return first_client(h, [](kelvo_client_t *c) { return is_ifd(c, KELVO_IFD_VIRTUAL_BME); });
}

kelvo_client_t *kelvo_get_phys_bme_client(kelvo_handle_t *h) {
  return first_client(h, [](kelvo_client_t *c) { return is_ifd(c, KELVO_IFD_PHYS); });
}

int kelvo_set_update_handle(int type, kelvo_handle_t *h, const uint32_t *pair) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return -1;
  }
  if (type != 0) {
    kelvo_error("kelvo_update type not handled.");
    return 0;
  }
  kelvo_lock(h);
  h->kh_kalmet_cid = (int32_t)pair[0];
  h->kh_member_id = (int32_t)pair[1];
  kelvo_unlock(h);
  return 0;
}

uint32_t kelvo_get_update_vector(kelvo_handle_t *h) {
  return h != NULL ? h->kh_update_vector : 0;
}

int kelvo_active_bmn_change(kelvo_handle_t *h, uint32_t ifd_idx) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return -1;
  }
  // The neighbour handler re-evaluates the active BMN with the mutex held.
  bool locked = mtx_owned(&h->kh_lock->kl_mtx);
  if (!locked) {
    kelvo_lock(h);
  }
  kelvo_client_t *c = kelvo_client_lookup_by_ifd_idx(h, ifd_idx);
  if (c != NULL) {
    kelvo_nh_set_active_bmn(h, (int)c->kc_id);
  }
  if (!locked) {
    kelvo_unlock(h);
  }
  if (c == NULL) {
    kelvo_error("Active BMN change failed, no IFD %u", ifd_idx);
    return -1;
  }
  return 0;
}

int kelvo_set_active_bmn(kelvo_handle_t *h) {
  kelvo_platform_check_active_bmn(h);
  return 0;
}

int kelvo_set_lock_data(kelvo_handle_t *h, kelvo_lock_t *lock) {
  if (h == NULL) {
    kelvo_error("NULL kelvo handle passed.\n");
    return -1;
  }
  h->kh_lock = lock;
  return 0;
}

kelvo_lock_t *kelvo_get_lock_data(kelvo_handle_t *h) {
  return h != NULL ? h->kh_lock : NULL;
}

// ---- sysctls ----

static kelvo_trace_options_t kelvo_trace_opts;
static struct sysctl_ctx_list kelvo_sysctl_ctx;

// debug.kelvo_trace: write-only; a written value replaces the module's trace
// options and is installed into the kernel handle.
static int sysctl_kelvo_trace(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  (void)oidp;
  if (req->newptr == NULL) {
    return EPERM;
  }
  kelvo_trace_options_t o;
  int error = SYSCTL_IN(req, &o, sizeof(o));
  if (error != 0) {
    return error;
  }
  kelvo_trace_opts = o;
  kelvo_set_trace_options(kernel_kelvo_h, &kelvo_trace_opts);
  return 0;
}

static void kelvo_sysctl_init(void *arg) {
  (void)arg;
  sysctl_ctx_init(&kelvo_sysctl_ctx);
  struct sysctl_oid_list *dbg = SYSCTL_STATIC_CHILDREN(_debug);
  SYSCTL_ADD_PROC(&kelvo_sysctl_ctx, dbg, OID_AUTO, "kelvo_trace", CTLTYPE_OPAQUE | CTLFLAG_WR,
                  &kelvo_trace_opts, sizeof(kelvo_trace_opts), sysctl_kelvo_trace,
                  "S,kelvo_trace_options", "kelvo trace options");
  SYSCTL_ADD_INT(&kelvo_sysctl_ctx, dbg, OID_AUTO, "kelvo", CTLFLAG_RW, &kelvo_platform_debug, 0,
                 "kelvo platform debug messages");
}
SYSINIT(kelvo_sysctl, SI_SUB_KMEM, SI_ORDER_ANY, kelvo_sysctl_init, NULL);

} // extern "C"
