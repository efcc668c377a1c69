// The three receive paths: the bridging receive (kelvo_rx) and the relays
// of the vup platforms (kelvo_vup_rx) and of the virtualised RE
// (kelvo_zev_rx). Each consumes the frame on every path.
//
// Each path holds the read side of the handle's lock once per frame while
// it finds the input client, builds the frame context and chooses its
// outputs, and counts the deliveries it is about to make on this CPU's
// counter shares. It then holds a reference on each output client
// (kelvo.h), gives the read side back, rewrites the frame and calls the
// output callbacks, and gives the references back without a lock. A frame
// that fails to go out is taken back off the counters, again without a
// lock. A broadcast whose source MAC must be learnt is decided again under
// the exclusive side.
#include <kern/lock.h>
#include <kern/mbuf.h>
#include <kern/systm.h>

#include "kelvo.h"

template <typename Pred> static kelvo_client_t *first_held(kelvo_handle_t *h, Pred pred) {
  for (int i = 0; i < KELVO_MAX_CLIENTS; i++) {
    kelvo_client_t *c = h->kh_clients[i];
    if (c != NULL && pred(c)) {
      return c;
    }
  }
  return NULL;
}

static bool ifd_of(const kelvo_client_t *c, uint32_t subtype) {
  return c != NULL && c->kc_info.ci_type == KELVO_CLIENT_IFD &&
         c->kc_info.ci_u.ifd.ifd_subtype == subtype;
}

namespace {
// The side of the handle's lock a frame holds: the read side, or the
// exclusive side once it must learn.
struct rx_hold {
  kelvo_handle_t *rh_h;
  struct rm_priotracker rh_tracker;
  bool rh_excl;

  void lock() {
    if (rh_excl) {
      kelvo_lock(rh_h);
    } else {
      kelvo_rlock(rh_h, &rh_tracker);
    }
  }
  void unlock() {
    if (rh_excl) {
      kelvo_unlock(rh_h);
    } else {
      kelvo_runlock(rh_h, &rh_tracker);
    }
  }
};
} // namespace

extern "C" {

// Adds n (1, or -1 as a wrapping 64-bit value) to the frame's protocol
// classes on CPU cpu's share.
static void count_proto(kelvo_client_t *c, int cpu, const kelvo_pkt_ctx_t *ctx, int in,
                        uint64_t n) {
  int base = in ? KELVO_FC_RX_CLASS : KELVO_FC_TX_CLASS;
  int k = KELVO_PC_OTHER;
  switch (ctx->pc_ethertype) {
  case KELVO_ETHERTYPE_IP:
    k = KELVO_PC_IPV4;
    break;
  case KELVO_ETHERTYPE_TNP:
    k = KELVO_PC_TNP;
    break;
  case KELVO_ETHERTYPE_ARP:
    k = KELVO_PC_ARP;
    break;
  case KELVO_ETHERTYPE_MIM:
    k = KELVO_PC_MIM;
    break;
  case KELVO_ETHERTYPE_SVLAN:
    k = KELVO_PC_SVLAN;
    break;
  default:
    break;
  }
  kelvo_count_pcpu(c->kc_pcpu, cpu, base + k, n);
  if (ctx->pc_ttp) {
    kelvo_count_pcpu(c->kc_pcpu, cpu, base + KELVO_PC_TTP, n);
  } else if (ctx->pc_ethertype == KELVO_ETHERTYPE_IP && ctx->pc_l3_parsed &&
             ctx->pc_l3_proto == KELVO_IPPROTO_ICMP) {
    kelvo_count_pcpu(c->kc_pcpu, cpu, base + KELVO_PC_ICMP, n);
  }
}

void kelvo_count_proto(kelvo_client_t *c, const kelvo_pkt_ctx_t *ctx, int in) {
  count_proto(c, kern_curcpu(), ctx, in, 1);
}

// Counts a delivery to out (back: takes one off again) on this CPU's
// shares. No lock needed.
static void count_delivery(kelvo_handle_t *h, kelvo_client_t *out, const kelvo_pkt_ctx_t *ctx,
                           unsigned int len, bool back) {
  int cpu = kern_curcpu();
  uint64_t n = back ? ~(uint64_t)0 : 1, bytes = back ? 0 - (uint64_t)len : len;
  kelvo_count_pcpu(h->kh_pcpu, cpu, KELVO_FC_TX_FRAMES, n);
  kelvo_count_pcpu(h->kh_pcpu, cpu, KELVO_FC_TX_BYTES, bytes);
  kelvo_count_pcpu(out->kc_pcpu, cpu, KELVO_FC_TX_FRAMES, n);
  kelvo_count_pcpu(out->kc_pcpu, cpu, KELVO_FC_TX_BYTES, bytes);
  count_proto(out, cpu, ctx, 0, n);
}

// Holds out for a delivery of a frame of len bytes: the reference, and the
// delivery counted when the frame fits the client's MTU (the output step
// checks the MTU again and drops the frame without counting). Either side
// of the lock held, out not draining.
static void hold_output(kelvo_handle_t *h, kelvo_client_t *out, const kelvo_pkt_ctx_t *ctx,
                        unsigned int len) {
  KELVO_RLOCK_ASSERT(h);
  kelvo_client_hold(h, (int)out->kc_id);
  if (len <= out->kc_info.ci_mtu) {
    count_delivery(h, out, ctx, len, false);
  }
}

// Gives back the reference of a frame that did not go out, and its count.
// No lock held.
static void give_back(kelvo_handle_t *h, kelvo_client_t *out, const kelvo_pkt_ctx_t *ctx,
                      unsigned int len) {
  if (len <= out->kc_info.ci_mtu) {
    count_delivery(h, out, ctx, len, true);
  }
  kelvo_client_release_unlocked(h, out);
}

// The input client of slot cid, NULL when there is none (or it is going).
static kelvo_client_t *input_client(kelvo_handle_t *h, int cid) {
  KELVO_RLOCK_ASSERT(h);
  if (cid < 0 || cid >= KELVO_MAX_CLIENTS) {
    return NULL;
  }
  kelvo_client_t *in = h->kh_clients[cid];
  return in != NULL && !in->kc_draining ? in : NULL;
}

// The start every path shares: counts the frame, finds the input client
// and builds the context. Returns the input client with the read side held
// in lk, or NULL (lock given back, frame consumed) after counting the
// error.
static kelvo_client_t *rx_begin(kelvo_handle_t *h, struct mbuf **mp, int cid, kelvo_pkt_ctx_t *ctx,
                                unsigned int *len, bool quiet, rx_hold *lk) {
  static const char L[] = "RX";
  *len = (unsigned int)(*mp)->m_pkthdr.len;
  int cpu = kern_curcpu();
  kelvo_count_pcpu(h->kh_pcpu, cpu, KELVO_FC_RX_FRAMES, 1);
  kelvo_count_pcpu(h->kh_pcpu, cpu, KELVO_FC_RX_BYTES, *len);
  lk->rh_h = h;
  lk->rh_excl = false;
  lk->lock();
  kelvo_client_t *in = input_client(h, cid);
  if (in == NULL) {
    lk->unlock();
    if (!quiet) {
      kelvo_error("%s: (CID %d): Client ID INVALID\n", L, cid);
    }
    kelvo_count(&h->kh_in_errors, 1);
    m_freem(*mp);
    *mp = NULL;
    return NULL;
  }
  kelvo_count_pcpu(in->kc_pcpu, cpu, KELVO_FC_RX_FRAMES, 1);
  kelvo_count_pcpu(in->kc_pcpu, cpu, KELVO_FC_RX_BYTES, *len);
  if (kelvo_env_prepare_pkt_context(mp, ctx, in) != 0) {
    if (!quiet) {
      kelvo_error("%s: (CID %d): Packet parsing FAILED\n", L, cid);
    }
    kelvo_count(&h->kh_in_errors, 1);
    kelvo_count(&in->kc_in_errors, 1);
    lk->unlock();
    m_freem(*mp); // NULL when the helper lost it
    *mp = NULL;
    return NULL;
  }
  ctx->pc_in_cid = cid;
  if (ctx->pc_ttp) {
    __atomic_store_n(&in->kc_ttp_dir, ctx->pc_ttp_dir, __ATOMIC_RELAXED);
  }
  count_proto(in, cpu, ctx, 1, 1);
  if (ctx->pc_mim) {
    kelvo_count(&in->kc_mim_rx, 1);
    kelvo_count(&h->kh_mim_rx, 1);
  }
  return in;
}

// Drop after the input client was found: counts, records, frees. The lock
// held in lk on entry, given back on return.
static int rx_drop(rx_hold *lk, kelvo_client_t *in, struct mbuf *m, uint64_t kelvo_handle_t::*hc,
                   uint64_t kelvo_client_t::*cc, const kelvo_pkt_ctx_t *ctx, uint32_t reason,
                   int result) {
  kelvo_handle_t *h = lk->rh_h;
  KELVO_RLOCK_ASSERT(h);
  if (hc != nullptr) {
    kelvo_count(&(h->*hc), 1);
  }
  if (cc != nullptr && in != NULL) {
    kelvo_count(&(in->*cc), 1);
  }
  lk->unlock();
  if (reason != 0) {
    kelvo_debug_info_update(h, ctx, reason);
  }
  m_freem(m);
  return result;
}

// Delivers to one held output client after the MTU check; the reference is
// given back. Returns the callback's result, or -1 for the MTU.
static int deliver(kelvo_handle_t *h, kelvo_client_t *out, struct mbuf *m, void *arg,
                   const kelvo_pkt_ctx_t *ctx, unsigned int len, const char *mtu_fmt,
                   const char *cb_fmt, bool any_nonzero_fails) {
  int cid = ctx->pc_in_cid;
  if (len > out->kc_info.ci_mtu) {
    kelvo_error(mtu_fmt, "RX", cid, (int)out->kc_id, len, out->kc_info.ci_mtu);
    kelvo_count(&h->kh_mtu_drops, 1);
    kelvo_count(&out->kc_mtu_drops, 1);
    kelvo_debug_info_update(h, ctx, KELVO_DBG_MTU);
    m_freem(m);
    kelvo_client_release_unlocked(h, out); // not counted
    return -1;
  }
  int r = out->kc_info.ci_rcv_cb(out->kc_info.ci_ctx, m, arg);
  if (r < 0 || (any_nonzero_fails && r != 0)) {
    kelvo_error(cb_fmt, "RX", cid, (int)out->kc_id, r);
    kelvo_count(&h->kh_cb_fail, 1);
    kelvo_count(&out->kc_out_errors, 1);
    give_back(h, out, ctx, len);
  } else {
    kelvo_client_release_unlocked(h, out);
  }
  return r;
}

static int rx_flood(rx_hold *lk, kelvo_client_t *in, struct mbuf *m, void *arg,
                    const kelvo_nh_t *nh, const kelvo_pkt_ctx_t *ctx, unsigned int len) {
  static const char L[] = "RX";
  kelvo_handle_t *h = lk->rh_h;
  int cid = ctx->pc_in_cid;
  kelvo_client_t *outs[KELVO_NH_FLOOD_MEMBERS];
  int n = 0;
  for (int p = 0; p < KELVO_NH_FLOOD_MEMBERS; p++) {
    int mc = nh->nh_u.nh_members[p];
    if (mc < 0) {
      continue;
    }
    kelvo_client_t *c = mc < KELVO_MAX_CLIENTS ? h->kh_clients[mc] : NULL;
    if (c == NULL || c->kc_draining) {
      kelvo_error("%s: (CID %d): Flood NH Lookup (%d) FAILED\n", L, cid, mc);
      kelvo_count(&h->kh_flood_err, 1);
      continue;
    }
    if (c == in) {
      kelvo_error("%s: (CID %d): Flood NH (%d) LOOP\n", L, cid, mc);
      continue;
    }
    hold_output(h, c, ctx, len);
    outs[n++] = c;
  }
  lk->unlock();
  for (int i = 0; i < n; i++) {
    kelvo_client_t *c = outs[i];
    int oc = (int)c->kc_id;
    if (len > c->kc_info.ci_mtu) {
      kelvo_error("%s: (CID %d): Flood OCID %d MTU EXCEEDED : %u vs %u\n", L, cid, oc, len,
                  c->kc_info.ci_mtu);
      kelvo_count(&c->kc_mtu_drops, 1);
      kelvo_count(&h->kh_mtu_drops, 1);
      kelvo_client_release_unlocked(h, c); // not counted
      continue;
    }
    struct mbuf *copy = kelvo_env_pkt_clone(m);
    if (copy == NULL) {
      kelvo_error("%s: (CID %d): Flood OCID %d Clone FAILED\n", L, cid, oc);
      kelvo_count(&h->kh_flood_err, 1);
      kelvo_count(&c->kc_flood_err, 1);
    } else {
      int r = c->kc_info.ci_rcv_cb(c->kc_info.ci_ctx, copy, arg);
      if (r >= 0) {
        kelvo_client_release_unlocked(h, c);
        continue;
      }
      kelvo_error("%s: (CID %d): Flood OCID %d Callback FAILED %d\n", L, cid, oc, r);
      kelvo_count(&h->kh_cb_fail, 1);
      kelvo_count(&c->kc_out_errors, 1);
    }
    give_back(h, c, ctx, len);
  }
  m_freem(m);
  return 0;
}

int kelvo_rx(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg) {
  static const char L[] = "RX";
  for (;;) {
    if (m == NULL) {
      kelvo_error("%s: (CID %d): Packet NULL\n", L, cid);
      return -1;
    }
    if (h == NULL) {
      kelvo_error("%s: (CID %d): kelvo handle NULL\n", L, cid);
      m_freem(m);
      return -1;
    }
    kelvo_dbg_flag_proc(h);
    kelvo_pkt_ctx_t ctx;
    unsigned int len;
    rx_hold lk;
    kelvo_client_t *in = rx_begin(h, &m, cid, &ctx, &len, false, &lk);
    if (in == NULL) {
      return -1;
    }
    if (ctx.pc_mim) {
      if (ifd_of(in, KELVO_IFD_PHYS) || ifd_of(in, KELVO_IFD_VCP)) {
        lk.unlock();
        kelvo_env_strip_pkt(m, 0, KELVO_ETHER_HDR_LEN);
        continue; // the inner frame, same client and argument
      }
      kelvo_error("%s: (CID %d): MAC-in-MAC packet INVALID Client ID\n", L, cid);
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_in_errors, &kelvo_client_t::kc_in_errors, &ctx,
                     0, -1);
    }
    if (ctx.pc_dbl_tagged) {
      kelvo_error("%s: (CID %d): SVLAN packet DROPPED\n", L, cid);
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_in_errors, &kelvo_client_t::kc_in_errors, &ctx,
                     0, -1);
    }
    int active = kelvo_nh_active_bmn(h);
    if (kelvo_platform_drop_nonactive_tnp_hellos(&ctx) && active != -1 && active != cid) {
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_inactive_hellos,
                     &kelvo_client_t::kc_inactive_hellos, &ctx, 0, 0);
    }
    uint16_t vlan = ctx.pc_vlan;
    bool ivlan = vlan == KELVO_VLAN_INTERNAL_A || vlan == KELVO_VLAN_INTERNAL_B;
    if (!ctx.pc_svlan && vlan != KELVO_VLAN_NONE && !ivlan &&
        !kelvo_platform_is_global_vlan(vlan)) {
      kelvo_error("%s: (CID %d): VLAN tag %d NOT SUPPORTED\n", L, cid, vlan);
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_in_errors, &kelvo_client_t::kc_in_errors, &ctx,
                     0, -1);
    }
    ctx.pc_ivlan = ivlan;
    uint8_t to_me = 0;
    int nhi = kelvo_fdb_lookup(h, in, &to_me, &ctx);
    if (nhi == KELVO_FDB_LEARN) {
      // Learning changes the tables: decide again under the exclusive side,
      // from the input client on (it may have gone meanwhile).
      lk.unlock();
      lk.rh_excl = true;
      lk.lock();
      in = input_client(h, cid);
      if (in == NULL) {
        lk.unlock();
        kelvo_error("%s: (CID %d): Client ID INVALID\n", L, cid);
        kelvo_count(&h->kh_in_errors, 1);
        m_freem(m);
        return -1;
      }
      to_me = 0;
      nhi = kelvo_fdb_lookup(h, in, &to_me, &ctx);
    }
    if (to_me) {
      nhi = kelvo_rcv_nh_proc(h, &ctx);
    }
    if (nhi < 0) {
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_lookup_fail, &kelvo_client_t::kc_lookup_fail,
                     &ctx, KELVO_DBG_NO_NH, -1);
    }
    ctx.pc_nh_idx = nhi;
    kelvo_debug_trace_module_update(h, &ctx);
    kelvo_nh_t *nh = kelvo_get_nh(kelvo_nh_array(h), nhi);
    if (nh == NULL || !nh->nh_valid) {
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_lookup_fail, &kelvo_client_t::kc_lookup_fail,
                     &ctx, KELVO_DBG_NH_LOOKUP, -1);
    }
    switch (nh->nh_kind) {
    case KELVO_NH_DIRECT: {
      kelvo_client_t *out = kelvo_dir_nh_get_client(h, nhi);
      if (out == NULL || out->kc_draining) {
        kelvo_error("%s: (CID %d): NH Lookup (%d) FAILED\n", L, cid, nhi);
        return rx_drop(&lk, in, m, &kelvo_handle_t::kh_lookup_fail, &kelvo_client_t::kc_lookup_fail,
                       &ctx, KELVO_DBG_NH_LOOKUP, -1);
      }
      if (out == in) {
        kelvo_error("%s: (CID %d): NH (%d) LOOP\n", L, cid, nhi);
        return rx_drop(&lk, in, m, &kelvo_handle_t::kh_loops, &kelvo_client_t::kc_loops, &ctx,
                       KELVO_DBG_LOOP, -1);
      }
      const struct kelvo_ifd_info *oi = &out->kc_info.ci_u.ifd;
      bool mim = ctx.pc_global_mac && ifd_of(out, KELVO_IFD_VCP) && oi->ifd_mim_enabled;
      bool shost = ifd_of(in, KELVO_IFD_VIRTUAL_BME) && vlan == KELVO_VLAN_NONE &&
                   (ifd_of(out, KELVO_IFD_PHYS) || ifd_of(out, KELVO_IFD_VCP));
      bool arp = ifd_of(out, KELVO_IFD_PHYS) || ifd_of(out, KELVO_IFD_VCP);
      hold_output(h, out, &ctx, len);
      lk.unlock();
      int oc = (int)out->kc_id;
      if (mim) {
        if (kelvo_env_add_mim_header(&m, oi->ifd_mim_dmac, oi->ifd_mac) == NULL) {
          kelvo_error("%s: (CID %d): VCP OCID %d MAC-in-MAC FAILED\n", L, cid, oc);
          give_back(h, out, &ctx, len);
          return -1;
        }
      } else {
        if (shost) {
          kelvo_env_update_ether_shost(&m, oi->ifd_mac);
        }
        int r = arp ? kelvo_env_do_pkt_rewrite_if_required(ctx.pc_ethertype, &m, oi->ifd_mac) : 0;
        if (r != 0) {
          kelvo_error("%s: (CID %d): OCID %d Rewrite FAILED %d\n", L, cid, oc, r);
          kelvo_count(&h->kh_rewrite_fail, 1);
          kelvo_count(&out->kc_rewrite_fail, 1);
          kelvo_debug_info_update(h, &ctx, KELVO_DBG_REWRITE);
          m_freem(m);
          give_back(h, out, &ctx, len);
          return -1;
        }
      }
      int r = deliver(h, out, m, arg, &ctx, len, "%s: (CID %d): OCID %d MTU EXCEEDED : %u vs %u\n",
                      "%s: (CID %d): OCID %d Callback FAILED %d\n", false);
      return r < 0 ? -1 : 0;
    }
    case KELVO_NH_INDIRECT: {
      uint8_t dmac[KELVO_MAC_LEN] = {0, 0, 0, 0, 0, 0};
      static const uint8_t kNoMac[KELVO_MAC_LEN] = {0, 0, 0, 0, 0, 0};
      kelvo_client_t *out = kelvo_indir_nh_get_client(h, nhi, dmac);
      bool no_mac = memcmp(dmac, kNoMac, KELVO_MAC_LEN) == 0;
      if (out == NULL || out->kc_draining || no_mac) {
        kelvo_error("%s: (CID %d): Indir NH Lookup (%d) FAILED %s\n", L, cid, nhi,
                    out == NULL ? "Output Client" : "Rewrite MAC ");
        return rx_drop(&lk, in, m, &kelvo_handle_t::kh_lookup_fail, &kelvo_client_t::kc_lookup_fail,
                       &ctx, KELVO_DBG_NH_LOOKUP, -1);
      }
      if (out == in) {
        kelvo_error("%s: (CID %d): Indir NH (%d) LOOP\n", L, cid, nhi);
        return rx_drop(&lk, in, m, &kelvo_handle_t::kh_loops, &kelvo_client_t::kc_loops, &ctx,
                       KELVO_DBG_LOOP, -1);
      }
      hold_output(h, out, &ctx, len);
      lk.unlock();
      int oc = (int)out->kc_id;
      if (len > out->kc_info.ci_mtu) {
        return deliver(h, out, m, arg, &ctx, len,
                       "%s: (CID %d): Indir OCID %d MTU EXCEEDED : %u vs %u\n", "", true);
      }
      if (kelvo_env_add_mim_header(&m, dmac, out->kc_info.ci_u.ifd.ifd_mac) == NULL) {
        kelvo_error("%s: (CID %d): Indir OCID %d MAC-in-MAC FAILED\n", L, cid, oc);
        give_back(h, out, &ctx, len);
        return -1;
      }
      return deliver(h, out, m, arg, &ctx, len, "",
                     "%s: (CID %d): Indir OCID %d Callback FAILED %d\n", true);
    }
    case KELVO_NH_FLOOD:
      return rx_flood(&lk, in, m, arg, nh, &ctx, len);
    case KELVO_NH_DISCARD:
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_discards, &kelvo_client_t::kc_discards, &ctx,
                     KELVO_DBG_DISCARD, 0);
    default:
      kelvo_error("%s: (CID %d): Unsupported NH type (%d)\n", L, cid, nh->nh_kind);
      return rx_drop(&lk, in, m, &kelvo_handle_t::kh_lookup_fail, &kelvo_client_t::kc_lookup_fail,
                     &ctx, 0, 0);
    }
  }
}

static void relay_give_back(kelvo_handle_t *h, kelvo_client_t *out, const kelvo_pkt_ctx_t *ctx,
                            unsigned int len) {
  count_delivery(h, out, ctx, len, true);
  kelvo_client_release_unlocked(h, out);
}

// Output of a relay path; the lock held in lk on entry with out chosen (or
// NULL), given back on return.
static int relay_out(rx_hold *lk, kelvo_client_t *in, kelvo_client_t *out, struct mbuf *m,
                     void *arg, const kelvo_pkt_ctx_t *ctx, unsigned int len, bool encap) {
  kelvo_handle_t *h = lk->rh_h;
  KELVO_RLOCK_ASSERT(h);
  if (out != NULL && out == in) {
    lk->unlock();
    m_freem(m);
    return -1;
  }
  if (out == NULL || out->kc_draining) {
    lk->unlock();
    m_freem(m);
    kelvo_error("Client o/p callback failed \n");
    kelvo_count(&h->kh_cb_fail, 1);
    return -1;
  }
  // The relays check no MTU: the delivery is counted whatever the length.
  kelvo_client_hold(h, (int)out->kc_id);
  count_delivery(h, out, ctx, len, false);
  lk->unlock();
  if (encap && kelvo_zev_vc_encap_hdlr(&m, ctx, out) != 0) {
    relay_give_back(h, out, ctx, len); // the frame is gone
    return 0;
  }
  int r = out->kc_info.ci_rcv_cb(out->kc_info.ci_ctx, m, arg);
  if (r < 0) {
    kelvo_error("Client o/p callback failed \n");
    kelvo_count(&h->kh_cb_fail, 1);
    kelvo_count(&out->kc_out_errors, 1);
    relay_give_back(h, out, ctx, len);
    return -1;
  }
  kelvo_client_release_unlocked(h, out);
  return 0;
}

// The start of a relay path: no messages; NULL after consuming the frame.
static kelvo_client_t *relay_begin(kelvo_handle_t *h, struct mbuf **mp, int cid,
                                   kelvo_pkt_ctx_t *ctx, unsigned int *len, rx_hold *lk) {
  if (*mp == NULL) {
    return NULL;
  }
  if (h == NULL) {
    m_freem(*mp);
    return NULL;
  }
  return rx_begin(h, mp, cid, ctx, len, true, lk);
}

int kelvo_vup_rx(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg) {
  kelvo_pkt_ctx_t ctx;
  unsigned int len;
  rx_hold lk;
  kelvo_client_t *in = relay_begin(h, &m, cid, &ctx, &len, &lk);
  if (in == NULL) {
    return -1;
  }
  if (ctx.pc_mim || ctx.pc_dbl_tagged) {
    return rx_drop(&lk, in, m, &kelvo_handle_t::kh_in_errors, &kelvo_client_t::kc_in_errors, &ctx,
                   0, -1);
  }
  kelvo_client_t *vb =
      first_held(h, [](kelvo_client_t *c) { return ifd_of(c, KELVO_IFD_VIRTUAL_BME); });
  bool to_vb = vb != NULL && memcmp(ctx.pc_dmac, vb->kc_info.ci_u.ifd.ifd_mac, KELVO_MAC_LEN) == 0;
  kelvo_client_t *out;
  if (!to_vb) {
    if (ctx.pc_bcast && in != vb) {
      out = vb;
    } else {
      out = first_held(h, [](kelvo_client_t *c) { return ifd_of(c, KELVO_IFD_VCP); });
    }
  } else if (ctx.pc_ttp && ctx.pc_ttp_dir == 3) {
    out = first_held(h, [](kelvo_client_t *c) { return c->kc_info.ci_type == KELVO_CLIENT_PROTO; });
  } else {
    out = in == vb ? NULL : vb;
  }
  return relay_out(&lk, in, out, m, arg, &ctx, len, false);
}

int kelvo_zev_rx(struct mbuf *m, kelvo_handle_t *h, int cid, void *arg) {
  for (;;) {
    kelvo_pkt_ctx_t ctx;
    unsigned int len;
    rx_hold lk;
    kelvo_client_t *in = relay_begin(h, &m, cid, &ctx, &len, &lk);
    if (in == NULL) {
      return -1;
    }
    if (ctx.pc_mim) {
      lk.unlock();
      kelvo_env_strip_pkt(m, 0, KELVO_ETHER_HDR_LEN);
      continue;
    }
    kelvo_client_t *vb =
        first_held(h, [](kelvo_client_t *c) { return ifd_of(c, KELVO_IFD_VIRTUAL_BME); });
    if (in == vb) {
      kelvo_client_t *phys =
          first_held(h, [](kelvo_client_t *c) { return ifd_of(c, KELVO_IFD_PHYS); });
      return relay_out(&lk, in, phys, m, arg, &ctx, len, true);
    }
    return relay_out(&lk, in, vb, m, arg, &ctx, len, false);
  }
}

} // extern "C"
