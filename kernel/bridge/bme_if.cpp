// bme0: the routing engine's virtual management interface. Its frames go
// into the bridge as the virtual bme client; frames the bridge hands it go
// up its input routine. Attach, (re)registration with the bridge, receive,
// output, configuration, the IPv4 procedure set and local TTP output.
//
// The softc changes at attach (network lock held) and in the configuration
// routine (called by the kernel under the same lock). The output-blocked
// flag is the one exception: output sets it and an EIO reader clears it
// from any thread, so both sides use atomic bit operations on if_flags.
#include <kern/errno.h>
#include <kern/kthread.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/systm.h>
#include <net/if_ether.h>
#include <net/if_pfe.h>
#include <net/if_var.h>
#include <net/in_arp.h>
#include <net/ip_frag.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "bme.h"
#include "kelvo.h"
#include "kelvo_fdb.h"
#include "product_ids.h"

namespace {

// The name the interface is listed under; bme_kelvo_registration compares if_xname with it to
// choose the bridge flags.
constexpr char kBmeName[] = "bme0";
// Used as the MTU at attach and in valid_media when the platform has no MTU hook.
constexpr int kDefaultMtu = 1500;
// Frame bytes the priority check reads at once.
constexpr int kPrioPull = 30;
// Inner destination MAC of a TNP-carried TTP frame: Ethernet 14 + TNP 8
// (or 16) + TTP 20.
constexpr int kInnerDstShort = 42;
constexpr int kInnerDstLong = 50;
// Tag type that, when kPropTagPriority is set, marks an outgoing frame as priority 1;
// frame_priority deletes the tag once it has read it.
constexpr int kPrioTagType = 99;
// Bits of the platform's first property word: attach needs kPropVirtualBme, kPropNoIpv4Procs makes
// bme_get_iff_procs return NULL, and kPropTagPriority switches frame_priority to the tag test.
constexpr uint32_t kPropVirtualBme = 0x400;
constexpr uint32_t kPropNoIpv4Procs = 0x800;
constexpr uint32_t kPropTagPriority = 0x40000000;
constexpr uint8_t kPlatformGlobalIri = 0x4;
// Registration flags: kBridgeFlagsBme0 when the interface is named bme0, kBridgeFlagsOther for any
// other name.
constexpr int kBridgeFlagsBme0 = 0x4b;
constexpr int kBridgeFlagsOther = 0x0b;
// Code passed to the physical bme client's notify callback after bme0 drops its old registration.
constexpr int kNotifyReregistered = 3;
constexpr int kEm3Unit = 3;
// attach compares qvt_re_type with kReVirtualBridge before it reads qvre.name; bme_ifdconfig
// compares it with kReTypeEm3 before it reregisters em3 after an address change.
constexpr int kReVirtualBridge = 83;
constexpr int kReTypeEm3 = 180;
constexpr int kQvreNameLen = 40;
constexpr int kQvreRoleFabric = 32;
constexpr int kVlanBme0 = 4094, kVlanBme0Alt = 4090;

// Configuration request checks.
constexpr uint32_t kFlagMask = 0xe688af86u;
// Used instead of kFlagMask when bit 0 of the current flags is clear and caps word
// kCapsWordDownMask is nonzero.
constexpr uint32_t kFlagMaskDown = 0xe68baf8fu;
constexpr int kCapsWordDownMask = 9;
constexpr uint8_t kMaxDuplex = 2;
constexpr uint8_t kMaxLoopback = 1;
constexpr uint8_t kModeNone = 0, kModeAuto = 3;
// Smallest icr_addr_len accepted before the sockaddr_dl fields are read.
constexpr size_t kMinLinkAddr = 18;

const uint8_t kStpMac[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// Product types whose bme0 is a management-Ethernet device.
bool me_product(int t) {
  // Inclusive bounds: 113 falls in {112, 117} and is a match, 118 is in no range and is not.
  static const short ranges[][2] = {{40, 44},   {75, 78},   {84, 84},   {87, 87},   {91, 91},
                                    {96, 96},   {100, 101}, {107, 107}, {109, 109}, {112, 117},
                                    {119, 119}, {125, 126}, {136, 136}, {142, 148}, {157, 160},
                                    {165, 166}, {168, 169}, {175, 175}, {178, 178}, {203, 204}};
  for (const auto &r : ranges) {
    if (t >= r[0] && t <= r[1]) {
      return true;
    }
  }
  return false;
}

uint32_t props_word1() {
  return qpf_get32(qpf_props(), QPF_P_FLAGS1);
}

bool global_iri() {
  return (qpf_get8(qpf_props(), QPF_P_PLATFORM_BITS) & kPlatformGlobalIri) != 0;
}

// Returns the function stored at a property offset, cast to Fn; every caller checks for NULL,
// since a hook may be absent.
template <typename Fn> Fn props_hook(size_t off) {
  return reinterpret_cast<Fn>(qpf_hook_fn(qpf_props(), off));
}

// The if_output entry: destination and route are ignored and the softc comes from if_softc.
int bme_if_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *, struct route *) {
  return bme_output(static_cast<bme_softc_t *>(ifp->if_softc), m);
}

// Relaxed atomic increment; the interface counters change from any thread without a lock.
void count(uint64_t *c) {
  __atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

// Output step 3: the frame's priority, or -1 when the frame was lost.
int frame_priority(bme_softc_t *sc, struct mbuf **mp) {
  struct mbuf *m = *mp;
  // In tag mode the tag alone decides: present gives 1, absent gives 0, and the frame's contents
  // are not read.
  if (props_word1() & kPropTagPriority) {
    struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, kPrioTagType, NULL);
    if (t == NULL) {
      return 0;
    }
    m_tag_delete(m, t);
    return 1;
  }
  struct ifnet *rcv = m->m_pkthdr.rcvif;
  // A frame from another interface gives 1 when iftable still holds that interface at its index
  // and its pfe class starts with 'i' or has 'F' second.
  if (rcv != NULL && rcv != &sc->bme_if && itable32_lookup(iftable, rcv->if_index) == rcv) {
    struct ifd_pfe *ifd = ifd_pfe_of(rcv);
    if (ifd != NULL && (ifd->ifd_class[0] == 'i' || ifd->ifd_class[1] == 'F')) {
      return 1;
    }
  }
  // m_pullup frees the chain when it fails, so *mp is updated in both cases and -1 tells
  // bme_output the frame is gone.
  if (m->m_len < kPrioPull && (m = *mp = m_pullup(m, kPrioPull)) == NULL) {
    return -1;
  }
  const uint8_t *p = mtod(m, const uint8_t *);
  // A frame that is not TNP, or TNP without TTP, gets 1.
  if ((uint16_t)(p[12] << 8 | p[13]) != KELVO_ETHERTYPE_TNP ||
      (p[KELVO_ETHER_HDR_LEN] & 0xf) != KELVO_TNP_TTP) {
    return 1;
  }
  int at = (p[KELVO_ETHER_HDR_LEN] & KELVO_TNP_LONG_HDR) ? kInnerDstLong : kInnerDstShort;
  // The inner MAC lies past the 30 bytes made contiguous above (frames are
  // at least 64 bytes here, so it is there).
  int need = at + (int)sizeof(kStpMac);
  if (m->m_len < need && (m = *mp = m_pullup(m, need)) == NULL) {
    return -1;
  }
  p = mtod(m, const uint8_t *);
  // 0 when the inner destination differs from kStpMac, 1 when it matches.
  return memcmp(p + at, kStpMac, sizeof(kStpMac)) != 0 ? 0 : 1;
}

// Output callback for ip_flush; arg is the softc that bme_localttp_ip_output passes in.
int frag_out(void *arg, struct mbuf *m) {
  return bme_output(static_cast<bme_softc_t *>(arg), m);
}

// Speed must be 0 or UINT64_MAX, and the MTU 0 or exactly the platform MTU: with a hook that
// returns 9000, im_mtu 1500 is refused.
bool valid_media(const struct ifd_media_req *md) {
  int mtu = kDefaultMtu;
  auto get_mtu = props_hook<int (*)(int *)>(QPF_P_EXTRACT_MTU);
  if (get_mtu != NULL) {
    int v = 0;
    mtu = get_mtu(&v);
  }
  return (md->im_speed == 0 || md->im_speed == UINT64_MAX) &&
         (md->im_mtu == 0 || md->im_mtu == (uint32_t)mtu) && md->im_duplex <= kMaxDuplex &&
         md->im_loopback <= kMaxLoopback && (md->im_mode == kModeNone || md->im_mode == kModeAuto);
}

// The address of a valid address part, NULL for a bad one.
const uint8_t *link_address(const struct ifd_config_req *req) {
  const struct sockaddr_dl *sdl = req->icr_addr;
  // For sdl_nlen 4 the request must hold offsetof(sdl_data)+4+6 bytes, and 10 bytes must fit in
  // sdl_data; the MAC then starts 4 bytes into sdl_data.
  if (req->icr_addr_len < kMinLinkAddr || sdl->sdl_family != AF_LINK ||
      sdl->sdl_alen != ETHER_ADDR_LEN ||
      offsetof(struct sockaddr_dl, sdl_data) + sdl->sdl_nlen + ETHER_ADDR_LEN > req->icr_addr_len ||
      (size_t)sdl->sdl_nlen + ETHER_ADDR_LEN > sizeof(sdl->sdl_data)) {
    return NULL;
  }
  return reinterpret_cast<const uint8_t *>(sdl->sdl_data) + sdl->sdl_nlen;
}

} // namespace

extern "C" {

// Set only after a successful attach; while it is NULL, bme_localttp_ip_output drops its frames.
bme_softc_t *bme_ifdp;
// Zero bytes that bme_output appends to short frames.
uint8_t bme_frame_pad[BME_MIN_FRAME];
int qvre_role;
// A copy of in_ether_procs with three entries replaced, built at attach before the interface is
// listed.
struct iff_procs in_vc_bme_global_procs;

void bme_attach(void *arg) {
  (void)arg;
  struct qpf_rec *p = qpf_props();
  auto get_mac = props_hook<int (*)(uint8_t *)>(QPF_P_EXTRACT_MAC);
  // Without the virtual-bme property or the MAC hook nothing is allocated and bme0 does not exist.
  if (!(props_word1() & kPropVirtualBme) || get_mac == NULL) {
    return;
  }
  uint8_t mac[BME_MAC_LEN] = {0};
  if (get_mac(mac) != 0) {
    return;
  }
  auto vlan = props_hook<int (*)(const char *, int, int)>(QPF_P_IFD_VLAN);
  if (vlan != NULL) {
    vlan(kBmeName, kVlanBme0, kVlanBme0Alt);
  }
  if (bootverbose) {
    printf("bme0:Virtual BME driver initializing\n");
  }
  // M_NOWAIT can fail; attach then gives up and leaves bme_ifdp NULL.
  auto *sc = static_cast<bme_softc_t *>(malloc(sizeof(bme_softc_t), M_IFD, M_NOWAIT | M_ZERO));
  if (sc == NULL) {
    printf("bme:failed to allocate memory for bme softc(attach fails)\n");
    return;
  }
  struct ifnet *ifp = &sc->bme_if;
  strlcpy(ifp->if_xname, kBmeName, sizeof(ifp->if_xname));
  ifp->if_flags = BME_IF_FLAGS;
  ifp->if_mtu = kDefaultMtu;
  ifp->if_output = bme_if_output;
  ifp->if_softc = sc;
  ifp->if_bme_cid = IF_BME_CID_NONE;
  sc->bme_self = sc;
  memcpy(sc->bme_mac, mac, sizeof(mac));
  in_vc_bme_global_procs = in_ether_procs;
  in_vc_bme_global_procs.ip_rtrequest = in_bme_rtrequest;
  in_vc_bme_global_procs.ip_ifarequest = in_vc_bme_arp_ifarequest;
  in_vc_bme_global_procs.ip_driver_nh = bme_arp_tnp_driver_nh;
  {
    // The network write lock covers the listing, the hooks and the first registration, so they all
    // happen under one hold of the lock.
    tavix::kern::NetQlockWriteGuard nl;
    // The management-Ethernet attach is given the attribute-driven
    // platform's model id whichever of its products this is.
    int err = me_product(qvt_product_type) ? me_ifattach(ifp, mac, tavix::pinfo::kModelZev)
                                           : ether_ifattach_tavix(ifp, mac);
    if (err != 0) {
      // The name is taken: nothing was listed, so the record is ours.
      free(sc, M_IFD);
      return;
    }
    bme_ifdp = sc;
    QPF_HOOK(p, QPF_P_GET_IFF_PROCS, bme_get_iff_procs);
    QPF_HOOK(p, QPF_P_MAC_TO_ME, kelvo_kernel_fdb_mac_op);
    // The platform MTU replaces the default only after the attach routine has run.
    auto get_mtu = props_hook<int (*)(int *)>(QPF_P_EXTRACT_MTU);
    if (get_mtu != NULL) {
      int v = 0;
      ifp->if_mtu = get_mtu(&v);
    }
    // -1 makes bme_kelvo_registration register without first deregistering.
    sc->bme_cid = -1;
    bme_kelvo_registration(sc, sc->bme_mac);
  }
  // The total-rate kthread starts only for this RE type and one of the two listed qvre.name
  // values; a failure is only printed.
  if (qvt_re_type == kReVirtualBridge) {
    char name[kQvreNameLen] = "";
    if (getenv_string("qvre.name", name, sizeof(name)) &&
        (strcmp(name, "_QEL_default___NW-INE-0_RE0_") == 0 ||
         strcmp(name, "_QEL_default___NW-INE-0_RE1_") == 0)) {
      qvre_role = kQvreRoleFabric;
      if (kproc_create(bme_pkt_rate_kthread, NULL, NULL, 0, 0, "bme_pkt_rate_kthread") != 0) {
        printf("bme:failed to create pkt rate kthread\n");
      }
    }
  }
}

// Drops any old registration, tells the physical bme client when it asked to be told, then
// registers ifp again with the possibly hook-adjusted MTU.
void bme_kelvo_registration(bme_softc_t *sc, const uint8_t *mac) {
  struct ifnet *ifp = &sc->bme_if;
  int mtu = ifp->if_mtu;
  if (sc->bme_cid != -1) {
    qvt_vc_kelvo_dereg(sc->bme_cid);
    sc->bme_cid = -1;
    ifp->if_bme_cid = IF_BME_CID_NONE;
    // The physical bme client hears of the change when it asked to.
    kelvo_handle_t *h = kernel_kelvo_h;
    if (h != NULL) {
      kelvo_lock(h);
      kelvo_client_t *c = kelvo_get_phys_bme_client(h);
      kelvo_notify_cb_t cb = NULL;
      void *ctx = NULL;
      if (c != NULL && (c->kc_info.ci_flags & KELVO_CF_OWN_MAC_FWD) &&
          c->kc_info.ci_notify_cb != NULL) {
        // The hold keeps the client valid while its callback runs with the bridge lock released;
        // the release retakes the lock.
        c = kelvo_client_hold(h, (int)c->kc_id);
        if (c != NULL) {
          cb = c->kc_info.ci_notify_cb;
          ctx = c->kc_info.ci_notify_ctx;
        }
      } else {
        c = NULL;
      }
      kelvo_unlock(h);
      if (c != NULL) {
        cb(&c->kc_info, ctx, kNotifyReregistered);
        kelvo_lock(h);
        kelvo_client_release(h, c);
        kelvo_unlock(h);
      }
    }
  }
  auto virt_mtu = props_hook<int (*)(int *)>(QPF_P_VIRT_IFD_MTU);
  if (virt_mtu != NULL) {
    virt_mtu(&mtu);
  }
  int flags = strcmp(ifp->if_xname, kBmeName) == 0 ? kBridgeFlagsBme0 : kBridgeFlagsOther;
  int cid = qvt_vc_virt_ifd_register_with_kelvo(ifp, mac, mtu, bme_kelvo_callback, flags);
  // The virtual-chassis module answers a refusal as an id with bit 15 set.
  if (cid < 0 || (cid & 0x8000)) {
    printf("bme:unable to get bridge handle(attach fails)\n");
    return;
  }
  sc->bme_cid = cid;
  ifp->if_bme_cid = (uint16_t)cid;
}

// ctx is bme0's ifnet; the frame is tapped for BPF, marked as received on bme0 and passed to
// if_input.
int bme_kelvo_callback(void *ctx, struct mbuf *m, void *arg) {
  (void)arg;
  auto *ifp = static_cast<struct ifnet *>(ctx);
  if (bpf_peers_present(ifp)) {
    bpf_ifdmtap(ifp, m, BPF_D_IN);
  }
  m->m_pkthdr.rcvif = ifp;
  ifp->if_input(ifp, m);
  return 0;
}

int bme_output(bme_softc_t *sc, struct mbuf *m) {
  struct ifnet *ifp = &sc->bme_if;
  // len is taken before padding, so if_obytes counts the unpadded length: a 42-byte frame counts
  // 42 but leaves as 64 with 22 pad bytes.
  int len = m->m_pkthdr.len;
  if (len < BME_MIN_FRAME && !m_append(m, BME_MIN_FRAME - len, bme_frame_pad)) {
    printf("bme:unable to pad %p[len = %d] using m_append[drop]\n", (void *)m, len);
    count(&ifp->if_oerrors);
    m_freem(m);
    return 0;
  }
  // On management-Ethernet products a frame that me_if_process refuses is counted in if_odrops and
  // freed, and 0 is returned.
  if (me_product(qvt_product_type) && me_if_process(ifp, m) != 0) {
    count(&ifp->if_odrops);
    m_freem(m);
    return 0;
  }
  int prio = frame_priority(sc, &m);
  if (prio < 0) {
    // frame_priority's m_pullup has already freed the frame.
    return ENOBUFS;
  }
  uint8_t flag = (uint8_t)prio;
  // While an earlier ENOBUFS from the bridge keeps the flag set, every frame is counted as an
  // error and freed.
  if (__atomic_load_n(&ifp->if_flags, __ATOMIC_RELAXED) & BME_IFF_OUTPUT_BLOCKED) {
    count(&ifp->if_oerrors);
    m_freem(m);
    return ENOBUFS;
  }
  if (bpf_peers_present(ifp)) {
    bpf_ifdmtap(ifp, m, BPF_D_OUT);
  }
  // Counted before the bridge answers, so a refused frame appears in both if_opackets and
  // if_oerrors.
  count(&ifp->if_opackets);
  __atomic_fetch_add(&ifp->if_obytes, (uint64_t)len, __ATOMIC_RELAXED);
  int r = qvt_vc_kelvo_rx_pkt(m, sc->bme_cid, &flag);
  if (r != 0) {
    count(&ifp->if_oerrors);
    if (r == ENOBUFS) {
      // Set atomically; an EIO reader clears it from another thread.
      __atomic_fetch_or(&ifp->if_flags, BME_IFF_OUTPUT_BLOCKED, __ATOMIC_RELAXED);
    }
  }
  return r;
}

int bme_ifdconfig(bme_softc_t *sc, int cmd, const struct ifd_config_req *req) {
  if (cmd != IFD_CFG_SET) {
    return EOPNOTSUPP;
  }
  // A request that already carries an error is refused.
  if (req == NULL || req->icr_error != 0) {
    return ENOTTY;
  }
  struct ifnet *ifp = &sc->bme_if;
  // Every part is checked before anything changes.
  if (req->icr_media != NULL && !valid_media(req->icr_media)) {
    return EINVAL;
  }
  const uint8_t *addr = NULL;
  if (req->icr_addr != NULL && (addr = link_address(req)) == NULL) {
    return EINVAL;
  }
  bool addr_change = addr != NULL && memcmp(addr, ifp->if_lladdr, ETHER_ADDR_LEN) != 0;
  if (addr_change) {
    // The new address enters the filter before the old one leaves, so a failed add returns with
    // nothing changed; a failed removal panics.
    int err = i802_filter_add(ifp, addr);
    if (err != 0) {
      return err;
    }
    if (i802_filter_remove(ifp, ifp->if_lladdr) != 0) {
      panic("bme_ifdconfig address change");
    }
  }
  int changes = 0;
  if (req->icr_media != NULL) {
    sc->bme_speed = req->icr_media->im_speed;
    sc->bme_duplex = req->icr_media->im_duplex;
    sc->bme_loopback = req->icr_media->im_loopback;
    sc->bme_mode = req->icr_media->im_mode;
  }
  if (req->icr_flags != NULL) {
    int cur = __atomic_load_n(&ifp->if_flags, __ATOMIC_RELAXED);
    // Bit 0 of the current flags is read to choose the mask.
    uint32_t mask =
        ((cur & 0x1) == 0 && qvt_trace_caps[kCapsWordDownMask] != 0) ? kFlagMaskDown : kFlagMask;
    // Only the changeable bits move; output-blocked and the rest stay as
    // they are even if another thread flips output-blocked meanwhile.
    uint32_t want = *req->icr_flags & mask;
    // Clearing then setting only the masked bits leaves the bits outside the mask untouched.
    __atomic_fetch_and(&ifp->if_flags, (int)~mask, __ATOMIC_RELAXED);
    __atomic_fetch_or(&ifp->if_flags, (int)want, __ATOMIC_RELAXED);
    changes |= IFD_CHANGE_FLAGS;
  }
  // The new MAC goes to both copies before reregistration, so the bridge is given the new address.
  if (addr_change) {
    memcpy(ifp->if_lladdr, addr, ETHER_ADDR_LEN);
    memcpy(sc->bme_mac, addr, ETHER_ADDR_LEN);
    bme_kelvo_registration(sc, sc->bme_mac);
    changes |= IFD_CHANGE_ADDR;
  }
  // One ifd_change call carries every change together.
  if (changes != 0) {
    ifd_change(ifp, changes);
  }
  if (addr_change) {
    ether_ifchange(ifp);
    // On this RE type em3 is registered with the bridge again and reinitialised after the address
    // change.
    if (qvt_re_type == kReTypeEm3) {
      struct ifnet *em3 = ifunit("em3");
      if (em3 == NULL) {
        log(LOG_ERR, "%s : unable to retrieve %s ifd", "bme_ifdconfig", "em3");
        return -1;
      }
      kelvo_ifd_register(em3, kEm3Unit);
      em3->if_init(em3);
    }
  }
  return 0;
}

// Accepts any multicast filter change and does no work.
int bme_mfilter(bme_softc_t *sc) {
  (void)sc;
  return 0;
}

// ---- the IPv4 procedure set ----

const struct iff_procs *bme_get_iff_procs(struct ifnet *ifp, int family, struct ifl *ifl,
                                          void *unused) {
  (void)unused;
  if (family != AF_INET_FAMILY || (props_word1() & kPropNoIpv4Procs)) {
    return NULL;
  }
  if (ifl != NULL && (ifl->ifl_flags & IFL_F_GLOBAL)) {
    return &in_vc_bme_global_procs;
  }
  char name[IFNAMSIZ];
  int index = 0;
  // Also returns the procedure set when ifp matches, by name and index, the interface that
  // virtual-interface query 1 reports.
  if (ifp != NULL && qvt_vc_get_virtual_interface_info(1, name, sizeof(name), &index) == 0 &&
      strcmp(name, ifp->if_xname) == 0 && index == ifp->if_index) {
    return &in_vc_bme_global_procs;
  }
  return NULL;
}

// After an ARP route is added on a global-IRI platform, the route is also entered in the global
// IRI table; if that fails the ARP route is deleted again and *ret cleared, so the caller holds no
// deleted route.
int in_bme_rtrequest(int op, struct rtentry *rt, struct rtentry **ret) {
  struct rtentry *made = NULL;
  int err = arp_rtrequest(op, rt, NH_INDEX_NULL, &made);
  if (ret != NULL) {
    *ret = made;
  }
  if (err != 0 || op != RTM_ADD || made == NULL || !global_iri()) {
    return err;
  }
  err =
      tnp_global_iri_rt_update(RTM_ADD, made->rt_dst, made->rt_plen, rt_table_ifl(made->rt_table));
  if (err != 0) {
    log(LOG_ERR, "%s: tnp_global_iri_rt_update Failed for prefix=0x%08x/%d err=%d\n",
        "in_bme_rtrequest", made->rt_dst, made->rt_plen, err);
    arp_rtrequest(RTM_DELETE, made, NH_INDEX_NULL, NULL);
    if (ret != NULL) {
      *ret = NULL;
    }
  }
  return err;
}

int in_vc_bme_arp_ifarequest(int op, struct ifl *ifl, uint32_t addr) {
  int err = arp_ifarequest(op, ifl, addr);
  // A successful add or delete is passed to the MAC_TO_ME hook, which attach sets to
  // kelvo_kernel_fdb_mac_op.
  if (err == 0 && (op == RTM_ADD || op == RTM_DELETE)) {
    auto mac_to_me = props_hook<int (*)(int, uint32_t, void *)>(QPF_P_MAC_TO_ME);
    if (mac_to_me != NULL) {
      mac_to_me(op, addr, NULL);
    }
  }
  return err;
}

int bme_arp_tnp_driver_nh(int op, struct rtentry *rt) {
  // Only a deleted /32 route with an address is removed from the global IRI table; the result is
  // always 0.
  if (op == RTM_DELETE && global_iri() && rt != NULL && rt->rt_plen == 32 && rt->rt_ifa != 0) {
    tnp_global_iri_rt_update(RTM_DELETE, rt->rt_dst, rt->rt_plen, rt_table_ifl(rt->rt_table));
  }
  return 0;
}

// ---- local TTP output ----

int bme_localttp_ip_output(struct mbuf *m) {
  // Frames get source and destination set to bme0's own MAC and type IP. With an MTU of 1500
  // maxlen is 1486, so a 2000-byte packet is fragmented and each fragment is sent through
  // frag_out.
  bme_softc_t *sc = bme_ifdp;
  if (sc == NULL) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  struct ifnet *ifp = &sc->bme_if;
  uint8_t hdr[KELVO_ETHER_HDR_LEN];
  memcpy(hdr, ifp->if_lladdr, ETHER_ADDR_LEN);
  memcpy(hdr + ETHER_ADDR_LEN, ifp->if_lladdr, ETHER_ADDR_LEN);
  hdr[12] = (uint8_t)(KELVO_ETHERTYPE_IP >> 8);
  hdr[13] = (uint8_t)KELVO_ETHERTYPE_IP;
  int maxlen = ifp->if_mtu - KELVO_ETHER_HDR_LEN;
  if (m->m_pkthdr.len > maxlen) {
    struct mbuf *frags = NULL;
    int err = ip_fragment(m, maxlen, hdr, sizeof(hdr), &frags);
    if (err != 0) {
      return err;
    }
    return ip_flush(frags, frag_out, sc);
  }
  // M_PREPEND frees the chain when it cannot extend it, leaving m NULL.
  M_PREPEND(m, KELVO_ETHER_HDR_LEN, M_NOWAIT);
  if (m == NULL) {
    return ENOBUFS;
  }
  memcpy(mtod(m, uint8_t *), hdr, sizeof(hdr));
  return bme_output(sc, m);
}

} // extern "C"
