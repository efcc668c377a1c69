// Frame classification and rewrites: the frame context every received
// frame gets, the MAC-in-MAC and virtual-chassis GRE encapsulations, the
// ARP and MAC rewrites, and the small frame helpers.
//
// Frames are mbuf chains of any shape. A helper that needs bytes in a row
// pulls them up first; one whose pull-up or prepend fails has lost the
// frame: it sets the caller's pointer to NULL and says so, and the caller
// frees nothing. Everything else reads through m_copydata.
#include <kern/mbuf.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "kelvo.h"

extern "C" {

// Reads a big-endian (network-order) 16-bit value. put16 and put32 write the same order.
static uint16_t get16(const uint8_t *p) {
  return (uint16_t)((p[0] << 8) | p[1]);
}

static void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static void put32(uint8_t *p, uint32_t v) {
  put16(p, (uint16_t)(v >> 16));
  put16(p + 2, (uint16_t)v);
}

// Copies len bytes into the chain at off; false when the chain is shorter.
static bool chain_write(struct mbuf *m, int off, const void *src, int len) {
  // Whole mbufs before the offset are skipped, and the write then spans mbufs. For example, with
  // m_len 10 then 20, off 6 and len 6 puts 4 bytes in the first mbuf and 2 in the second. On a
  // short chain the bytes already copied stay written.
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (; m != NULL && len > 0; m = m->m_next) {
    if (off >= m->m_len) {
      off -= m->m_len;
      continue;
    }
    int n = m->m_len - off < len ? m->m_len - off : len;
    memcpy(m->m_data + off, s, (size_t)n);
    s += n;
    len -= n;
    off = 0;
  }
  return len == 0;
}

// Reads len bytes at off; false when the chain is shorter.
static bool chain_read(struct mbuf *m, int off, void *dst, int len) {
  // The bounds check runs first so m_copydata never reads past the chain. It returns false on
  // negative arguments.
  if (off < 0 || len < 0 || m_length(m, NULL) < (unsigned int)(off + len)) {
    return false;
  }
  m_copydata(m, off, len, dst);
  return true;
}

// Makes len bytes contiguous; counts the pull-up in the input client. NULL
// when the frame was lost.
static struct mbuf *pullup(struct mbuf *m, int len, kelvo_client_t *in) {
  // The fast path neither copies nor counts. On failure m_pullup frees the chain, so the caller
  // must treat NULL as a lost frame.
  if (m->m_len >= len) {
    return m;
  }
  if (in != NULL) {
    __atomic_fetch_add(&in->kc_pullups, 1, __ATOMIC_RELAXED);
  }
  return m_pullup(m, len);
}

static const uint8_t kBroadcast[KELVO_MAC_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// TTP direction of a frame by environment and input client (1: unknown).
static int ttp_direction(int env, const kelvo_client_t *in, const uint8_t *eth) {
  // Results: 1 unknown, 2 or 3 by case. For VCP input in environment 4, only frames tagged with
  // VLAN 3 depend on whether this RE is the TNP master.
  bool master = tnp_master_re == 1;
  if (in == NULL || env < 1 || env > 4) {
    return 1;
  }
  if (in->kc_info.ci_type == KELVO_CLIENT_PROTO) {
    return env == 1 ? 1 : 2;
  }
  switch (in->kc_info.ci_u.ifd.ifd_subtype) {
  case KELVO_IFD_VCP:
    if (env == 4) {
      bool vlan3 = get16(eth + 12) == KELVO_ETHERTYPE_VLAN && (get16(eth + 14) & 0xfff) == 3;
      return vlan3 ? (master ? 2 : 3) : 2;
    }
    return env == 3 ? 1 : 2;
  case KELVO_IFD_PHYS:
    return (env == 2 || env == 3) ? (master ? 2 : 3) : 1;
  case KELVO_IFD_VIRTUAL_BME:
    return 3;
  default:
    return 1;
  }
}

int kelvo_env_prepare_pkt_context(struct mbuf **mp, kelvo_pkt_ctx_t *ctx, kelvo_client_t *in) {
  // The context is zeroed first, so every flag that is not set below reads 0. Frames shorter than
  // the SVLAN header fail the pull-up and are lost.
  memset(ctx, 0, sizeof(*ctx));
  struct mbuf *m = pullup(*mp, KELVO_SVLAN_HDR_LEN, in);
  *mp = m;
  if (m == NULL) {
    log(LOG_ERR, "KELVO: ETH m_pullup (len %d) FAILED\n", KELVO_SVLAN_HDR_LEN);
    return -1;
  }
  const uint8_t *eth = mtod(m, const uint8_t *);
  ctx->pc_vlan = KELVO_VLAN_NONE;
  ctx->pc_nh_idx = -1;
  ctx->pc_ttp_dir = 1;
  memcpy(ctx->pc_dmac, eth, KELVO_MAC_LEN);
  memcpy(ctx->pc_smac, eth + 6, KELVO_MAC_LEN);
  ctx->pc_bcast = memcmp(eth, kBroadcast, KELVO_MAC_LEN) == 0;
  uint16_t type = get16(eth + 12);
  // SVLAN and MAC-in-MAC frames return with only the MACs and ethertype filled. They get no L3
  // parsing and keep TTP direction 1.
  if (type == KELVO_ETHERTYPE_SVLAN) {
    ctx->pc_svlan = 1;
    ctx->pc_ethertype = type;
    return 0;
  }
  if (type == KELVO_ETHERTYPE_MIM) {
    ctx->pc_mim = 1;
    ctx->pc_ethertype = type;
    return 0;
  }
  int hlen = KELVO_ETHER_HDR_LEN;
  if (type == KELVO_ETHERTYPE_VLAN) {
    ctx->pc_vlan = get16(eth + 14) & 0xfff;
    if (get16(eth + 16) == KELVO_ETHERTYPE_VLAN) {
      ctx->pc_dbl_tagged = 1;
      hlen = KELVO_SVLAN_HDR_LEN;
    } else {
      hlen = KELVO_VLAN_HDR_LEN;
    }
    // The inner ethertype is the last two bytes of the tagged header, whether it has one tag or
    // two.
    type = get16(eth + hlen - 2);
  }
  ctx->pc_ethertype = type;
  if (type == KELVO_ETHERTYPE_IP) {
    // This covers a minimal 20-byte IPv4 header. Because the pull-up can replace the head mbuf,
    // the header pointer is taken again from the new chain.
    m = pullup(m, hlen + 20, in);
    *mp = m;
    if (m == NULL) {
      log(LOG_ERR, "KELVO: IP m_pullup (len %d) FAILED\n", hlen + 20);
      return -1;
    }
    const uint8_t *ip = mtod(m, const uint8_t *) + hlen;
    if ((ip[0] >> 4) == 4) {
      ctx->pc_l3_parsed = 1;
      ctx->pc_l3_proto = ip[9];
      // Addresses are copied only under the same condition that makes kelvo_zev_vc_encap_hdlr read
      // pc_ip_dst.
      if (enable_vc_encap && qvt_sysctl_get_pelvo() == 0) {
        memcpy(&ctx->pc_ip_dst, ip + 16, 4);
        memcpy(&ctx->pc_ip_src, ip + 12, 4);
      }
      if (ip[9] == KELVO_IPPROTO_TTP) {
        ctx->pc_ttp = 1;
      }
    }
    if (!ctx->pc_ttp) {
      return 0;
    }
  } else if (type == KELVO_ETHERTYPE_TNP) {
    m = pullup(m, hlen + 16, in);
    *mp = m;
    if (m == NULL) {
      log(LOG_ERR, "KELVO: TNP m_pullup (len %d) FAILED\n", hlen + 16);
      return -1;
    }
    const uint8_t *tnp = mtod(m, const uint8_t *) + hlen;
    ctx->pc_l3_parsed = 1;
    // The low nibble is the protocol and the high nibble the version. A version outside 1..3 is
    // only logged, and parsing continues.
    ctx->pc_l3_proto = tnp[0] & 0xf;
    int version = tnp[0] >> 4;
    if (version < 1 || version > 3) {
      log(LOG_ERR, "KELVO: TNP Version (%d) NOT PARSED\n", version);
    }
    if (ctx->pc_l3_proto != KELVO_TNP_TTP) {
      return 0;
    }
    ctx->pc_ttp = 1;
  } else {
    return 0;
  }
  // Only TTP frames over IPv4 or TNP reach this step.
  int env = kelvo_platform_get_env_type(ctx);
  ctx->pc_ttp_dir = (uint8_t)ttp_direction(env, in, mtod(m, const uint8_t *));
  if (ctx->pc_ttp_dir == 1) {
    log(LOG_ERR, "KELVO: TTP Direction Unknown : Input Client %d Env %d\n",
        in != NULL ? (int)in->kc_id : -1, env);
  }
  return 0;
}

int kelvo_env_strip_pkt(struct mbuf *m, int unused, int len) {
  if (unused != 0) {
    return -1;
  }
  // m_adj trims from the front for a positive len and from the tail for a negative one.
  m_adj(m, len);
  return 0;
}

struct mbuf *kelvo_env_add_mim_header(struct mbuf **mp, const uint8_t *dmac, const uint8_t *smac) {
  static const char fn[] = "kelvo_env_add_mim_header";
  struct mbuf *m = *mp;
  // On failure M_PREPEND frees the chain, so the caller's pointer is cleared before returning.
  M_PREPEND(m, KELVO_ETHER_HDR_LEN, M_NOWAIT);
  if (m == NULL) {
    log(LOG_ERR, "%s: PREPEND failed\n", fn);
    *mp = NULL;
    return NULL;
  }
  m = m_pullup(m, KELVO_ETHER_HDR_LEN);
  *mp = m;
  if (m == NULL) {
    log(LOG_ERR, "%s: m_pullup failed\n", fn);
    return NULL;
  }
  uint8_t *eth = mtod(m, uint8_t *);
  memcpy(eth, dmac, KELVO_MAC_LEN);
  memcpy(eth + 6, smac, KELVO_MAC_LEN);
  put16(eth + 12, KELVO_ETHERTYPE_MIM);
  return m;
}

// Product types whose frames leave with the output client's source MAC.
static bool shost_rewrite_product(int p) {
  // A linear scan of the product types listed here.
  static const short list[] = {21,  33,  48,  88,  89,  120, 121, 122, 123, 128,
                               137, 138, 152, 161, 170, 215, 216, 217, 218};
  for (short v : list) {
    if (v == p) {
      return true;
    }
  }
  return false;
}

void kelvo_env_update_ether_shost(struct mbuf **mp, const uint8_t *mac) {
  if (*mp != NULL && shost_rewrite_product(qvt_product_type)) {
    chain_write(*mp, 6, mac, KELVO_MAC_LEN);
  }
}

void kelvo_env_update_ether_dhost(struct mbuf **mp, const uint8_t *mac) {
  if (*mp != NULL) {
    chain_write(*mp, 0, mac, KELVO_MAC_LEN);
  }
}

// Only ARP frames are touched. Others return 0 with the chain unchanged. A failed pull-up returns
// ENOMEM with *mp set to NULL.
int kelvo_env_do_pkt_rewrite_if_required(uint16_t ethertype, struct mbuf **mp, const uint8_t *mac) {
  static const char fn[] = "kelvo_env_do_pkt_rewrite_if_required";
  // Ethernet 14 + ARP for IPv4 over Ethernet 28.
  static const int kArpFrameLen = 42;
  if (ethertype != KELVO_ETHERTYPE_ARP) {
    return 0;
  }
  struct mbuf *m = m_pullup(*mp, kArpFrameLen);
  *mp = m;
  if (m == NULL) {
    log(LOG_ERR, "%s: m_pullup failed\n", fn);
    return ENOMEM;
  }
  uint8_t *eth = mtod(m, uint8_t *);
  int arp = KELVO_ETHER_HDR_LEN, vlan = 0;
  uint16_t inner = get16(eth + 12);
  if (inner == KELVO_ETHERTYPE_VLAN) {
    arp = KELVO_VLAN_HDR_LEN;
    vlan = get16(eth + 14) & 0xfff;
    inner = get16(eth + 16);
  }
  if (inner != KELVO_ETHERTYPE_ARP) {
    log(LOG_ERR, "%s: ether type mismatch pkt %x ctx %x\n", fn, inner, ethertype);
    return EINVAL;
  }
  // The tagged header plus the sender address reach byte 32, inside 42.
  uint16_t op = get16(eth + arp + 6);
  // Opcode 2 is an ARP reply. Replies, and any ARP on KELVO_VLAN_INTERNAL_A, get both the Ethernet
  // source and the ARP sender hardware address replaced by mac.
  if (vlan == KELVO_VLAN_INTERNAL_A || op == 2) {
    memcpy(eth + 6, mac, KELVO_MAC_LEN);
    memcpy(eth + arp + 8, mac, KELVO_MAC_LEN);
  }
  return 0;
}

// RFC 1071 checksum of an IPv4 header.
static uint16_t ip_cksum(const uint8_t *p, int len) {
  // Ones-complement sum of 16-bit words, with carries folded back in. For example, a sum of
  // 0x1fffe folds to 0xffff and yields 0. A trailing odd byte is not summed; the only caller
  // passes 20.
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) {
    sum += get16(p + i);
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return (uint16_t)~sum;
}

// 128.0.0.(16 + RE slot): this RE's internal address, host order.
static uint32_t own_internal_addr(void) {
  // For example, slot 1 gives 0x80000011.
  return 0x80000000u | (uint32_t)(16 + qvt_re_slotid);
}

static bool ctx_dst_is(const kelvo_pkt_ctx_t *ctx, uint32_t addr) {
  // pc_ip_dst holds bytes copied straight from the header, so the host-order address is serialised
  // big-endian before comparing.
  uint8_t want[4];
  put32(want, addr);
  return memcmp(&ctx->pc_ip_dst, want, 4) == 0;
}

// In encapsulation mode, IPv4 frames not addressed to this RE and all SVLAN frames get an outer
// Ethernet, IPv4 and GRE header. In the other mode, only the destination MAC may be rewritten,
// toward the peer VM.
int kelvo_zev_vc_encap_hdlr(struct mbuf **mp, const kelvo_pkt_ctx_t *ctx, kelvo_client_t *phys) {
  uint32_t own = own_internal_addr();
  if (enable_vc_encap && qvt_sysctl_get_pelvo() == 0) {
    bool ip_away =
        ctx->pc_l3_parsed && ctx->pc_ethertype == KELVO_ETHERTYPE_IP && !ctx_dst_is(ctx, own);
    if (!ip_away && !ctx->pc_svlan) {
      return 0;
    }
    struct mbuf *m = *mp;
    M_PREPEND(m, KELVO_GRE_HDR_LEN, M_NOWAIT);
    *mp = m;
    if (m == NULL) {
      if (phys != NULL) {
        __atomic_fetch_add(&phys->kc_out_errors, 1, __ATOMIC_RELAXED);
      }
      return ENOBUFS;
    }
    uint8_t *h = mtod(m, uint8_t *);
    const uint8_t dst[KELVO_MAC_LEN] = {0xfe, 0, 0, 0, (uint8_t)vm_index, 0x80};
    const uint8_t src[KELVO_MAC_LEN] = {0x02, 0, 0, 0, 0, (uint8_t)(0x10 + qvt_re_slotid)};
    memcpy(h, dst, KELVO_MAC_LEN);
    memcpy(h + 6, src, KELVO_MAC_LEN);
    put16(h + 12, KELVO_ETHERTYPE_IP);
    uint8_t *ip = h + KELVO_ETHER_HDR_LEN;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    // The IP total length excludes the outer Ethernet header. For example, a 1000-byte chain after
    // the prepend gives 986 if that header is 14 bytes.
    put16(ip + 2, (uint16_t)(m->m_pkthdr.len - KELVO_ETHER_HDR_LEN));
    ip[8] = 32;
    ip[9] = KELVO_IPPROTO_GRE;
    put32(ip + 12, 0x8000003fu);
    put32(ip + 16, own);
    // The header was zeroed above, so the checksum field is 0 while the sum is computed, as the
    // algorithm requires.
    put16(ip + 10, ip_cksum(ip, 20));
    uint8_t *gre = ip + 20;
    put16(gre, 0x0000);
    put16(gre + 2, 0x6558);
    if (phys != NULL) {
      __atomic_fetch_add(&phys->kc_gre_encaps, 1, __ATOMIC_RELAXED);
    }
    return 0;
  }
  if (!ctx->pc_l3_parsed || qvt_sysctl_get_pelvo_ch_mac() == 0) {
    return 0;
  }
  if (qvt_lc_pelvo_hostio_ctl == 3 || kelvo_env_match_dst_ip_tcp_port(mp, own, 7000) ||
      kelvo_env_match_dst_ip_tcp_port(mp, own, 6157)) {
    // vm_index ^ 1 flips the low bit, so VM 0 targets VM 1 and VM 1 targets VM 0.
    const uint8_t peer[KELVO_MAC_LEN] = {0xfe, 0, 0, 0, (uint8_t)(vm_index ^ 1), 0x80};
    kelvo_env_update_ether_dhost(mp, peer);
  }
  return 0;
}

int kelvo_env_match_dst_ip_tcp_port(struct mbuf **mp, uint32_t ip_addr, uint16_t port) {
  // Reads only through copies, so the chain is never reshaped or lost, and any short or
  // non-matching frame gives 0. One VLAN tag is recognised.
  struct mbuf *m = *mp;
  uint8_t eth[KELVO_VLAN_HDR_LEN];
  if (m == NULL || !chain_read(m, 0, eth, KELVO_ETHER_HDR_LEN)) {
    return 0;
  }
  int hlen = KELVO_ETHER_HDR_LEN;
  if (get16(eth + 12) == KELVO_ETHERTYPE_VLAN) {
    if (!chain_read(m, 0, eth, KELVO_VLAN_HDR_LEN)) {
      return 0;
    }
    hlen = KELVO_VLAN_HDR_LEN;
  }
  if (get16(eth + hlen - 2) != KELVO_ETHERTYPE_IP) {
    return 0;
  }
  uint8_t ip[20];
  if (!chain_read(m, hlen, ip, sizeof(ip)) || (ip[0] >> 4) != 4 || ip[9] != KELVO_IPPROTO_TCP) {
    return 0;
  }
  uint8_t want[4];
  put32(want, ip_addr);
  if (memcmp(ip + 16, want, 4) != 0) {
    return 0;
  }
  uint8_t tcp[2];
  // The IHL field gives the TCP offset: IHL 5 places the TCP header 20 bytes after the IP header.
  // The first two TCP bytes are compared with port.
  if (!chain_read(m, hlen + (ip[0] & 0xf) * 4, tcp, sizeof(tcp))) {
    return 0;
  }
  return get16(tcp) == port;
}

unsigned int kelvo_env_pkt_len(struct mbuf *m) {
  // Relies on the head mbuf carrying a packet header.
  return (unsigned int)m->m_pkthdr.len;
}

struct mbuf *kelvo_env_pkt_clone(struct mbuf *m) {
  // A deep copy. It can return NULL because it does not wait for memory.
  return m_dup(m, M_NOWAIT);
}

void kelvo_env_pkt_drop(struct mbuf *m) {
  m_freem(m);
}

int kelvo_env_ether_hdr_len(void) {
  return KELVO_ETHER_HDR_LEN;
}

int kelvo_env_ether_svlan_hdr_len(void) {
  return KELVO_SVLAN_HDR_LEN;
}

int kelvo_env_ethertype_macinmac(uint16_t ethertype) {
  return ethertype == KELVO_ETHERTYPE_MIM;
}

int kelvo_env_pkt_svlan_tagged(struct mbuf *m) {
  // True only for two stacked KELVO_ETHERTYPE_VLAN tags. This is not the same test as pc_svlan,
  // which checks for the SVLAN ethertype.
  uint8_t eth[KELVO_SVLAN_HDR_LEN];
  return chain_read(m, 0, eth, sizeof(eth)) && get16(eth + 12) == KELVO_ETHERTYPE_VLAN &&
         get16(eth + 16) == KELVO_ETHERTYPE_VLAN;
}

uint16_t kelvo_env_get_pkt_vlan_tag(struct mbuf *m) {
  uint8_t eth[KELVO_VLAN_HDR_LEN];
  // Untagged frames and frames too short to hold a tag both give KELVO_VLAN_NONE.
  if (!chain_read(m, 0, eth, sizeof(eth)) || get16(eth + 12) != KELVO_ETHERTYPE_VLAN) {
    return KELVO_VLAN_NONE;
  }
  return get16(eth + 14) & 0xfff;
}

void kelvo_env_usr_space_vcp_mac_fill(uint8_t *mac) {
  static const uint8_t vcp[KELVO_MAC_LEN] = {0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9};
  memcpy(mac, vcp, KELVO_MAC_LEN);
}

void kelvo_env_ts(int64_t *sec, int64_t *usec) {
  // ticks is widened to 64 bits before the multiply so it cannot overflow. For example, at hz
  // 1000, 2500 ticks give 2 s and 500000 µs.
  int64_t us = (int64_t)ticks * 1000000 / hz;
  *sec = us / 1000000;
  *usec = us % 1000000;
}

} // extern "C"
