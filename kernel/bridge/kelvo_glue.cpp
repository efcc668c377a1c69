// Module glue: the module record and start-up order, the load handler, the
// choice of receive path per platform, the kernel-side wrappers handed to
// the virtual-chassis module and the registration of physical internal
// interfaces on its behalf.
//
// Start-up order (after halvor's miscellaneous-properties step, so the
// board-form MAC extraction is installed when interfaces register): the
// rate-limit hook at the drivers stage, the load event at the configure
// stage, bme0's attach just after it, the rate-limit buckets at the clocks
// stage and the EIO domain at the protocol-domain stage.
#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/module.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "bme.h"
#include "halvor_exports.h"
#include "kelvo.h"
#include "kelvo_eio.h"

extern "C" {

int vm_index;
int enable_vc_encap = 1;

// These pointers are filled by kelvo_qkernel_init once the library handle exists. The kernel
// wrappers below check them for NULL, so calls made before a successful load are refused instead
// of reaching the library.
int (*kelvo_register_fptr)(kelvo_handle_t *h, kelvo_client_info_t *ci);
int (*kelvo_deregister_fptr)(kelvo_handle_t *h, int cid);
int (*kelvo_cinfo_update_fptr)(kelvo_handle_t *h, int cid, kelvo_client_info_t *ci);
int (*kelvo_vcp_mim_update_fptr)(kelvo_handle_t *h, int cid, int op, const uint8_t *mac);
void (*kelvo_cinfo_dump_fptr)(kelvo_client_info_t *ci, int cid);
kelvo_rx_fn_t kelvo_rx_fptr;

// RE types whose bridge relays between the virtual bme and the VC ports.
static bool vup_platform(int t) {
  // A linear search of this table; a match gives kelvo_vup_rx as the receive path in
  // kelvo_qkernel_init.
  static const short types[] = {73, 74, 76, 77, 82, 83, 131, 132, 176, 177, 178, 181};
  for (short v : types) {
    if (v == t) {
      return true;
    }
  }
  return false;
}

// Builds the library handle, publishes it in kernel_kelvo_h, fills the function pointers and
// chooses the receive path. When kelvo_lib_init fails it returns early with every pointer left as
// it was, so kelvo_kernel_rx_pkt answers ENXIO.
void kelvo_qkernel_init(void) {
  kelvo_handle_t *h = kelvo_lib_init();
  if (h == NULL) {
    printf("kelvo: kelvo_lib_init failed\n");
    log(LOG_ERR, "kelvo_lib_init failed for kelvo_qkernel_init\n");
    return;
  }
  kernel_kelvo_h = h;
  kelvo_register_fptr = kelvo_register;
  kelvo_deregister_fptr = kelvo_deregister;
  // RE type 180 chooses by the hw.re.vm_mode sysctl: in VM mode it uses kelvo_zev_rx and records
  // hw.re.vm_index; otherwise it installs the local TTP output hook and uses kelvo_rx.
  if (qvt_re_type == 180) {
    if (kernel_sysctl_int_or_zero("hw.re.vm_mode") != 0) {
      kelvo_rx_fptr = kelvo_zev_rx;
      vm_index = kernel_sysctl_int_or_zero("hw.re.vm_index");
    } else {
      QPF_HOOK(qpf_props(), QPF_P_LOCAL_TTP_OUTPUT, bme_localttp_ip_output);
      kelvo_rx_fptr = kelvo_rx;
    }
  } else if (vup_platform(qvt_re_type)) {
    kelvo_rx_fptr = kelvo_vup_rx;
  } else {
    kelvo_rx_fptr = kelvo_rx;
  }
  kelvo_cinfo_update_fptr = kelvo_cinfo_update;
  kelvo_vcp_mim_update_fptr = kelvo_vcp_mim_update;
  kelvo_cinfo_dump_fptr = kelvo_debug_cinfo_dump;
  // Hands the three kernel wrappers to the virtual-chassis module, which then reaches the library
  // through kernel_kelvo_h.
  qvt_vc_register_kelvo_lib_funcs(kelvo_kernel_register_ifd, kelvo_kernel_deregister,
                                  kelvo_kernel_rx_pkt);
  if (bootverbose) {
    printf("kelvo: kelvo_lib_init done %p, addr %p\n", (void *)h, (void *)&kernel_kelvo_h);
  }
}

int kelvo_kernel_register_ifd(int subtype, struct ifnet *ifp, const uint8_t *mac, int mtu,
                              kelvo_rcv_cb_t callback, int flags) {
  kelvo_client_info_t ci;
  // Zeroing first leaves each client-info field that is not set below at 0.
  memset(&ci, 0, sizeof(ci));
  ci.ci_type = KELVO_CLIENT_IFD;
  ci.ci_u.ifd.ifd_idx = ifp->if_index;
  ci.ci_u.ifd.ifd_subtype = (uint32_t)subtype;
  ci.ci_mtu = (uint32_t)mtu;
  memcpy(ci.ci_u.ifd.ifd_mac, mac, KELVO_MAC_LEN);
  memcpy(ci.ci_name, ifp->if_xname, strnlen(ifp->if_xname, sizeof(ifp->if_xname)));
  ci.ci_ctx = ifp;
  ci.ci_rcv_cb = callback;
  ci.ci_flags = (uint32_t)flags;
  // Returns -1 both when the library's registration fails and when no register function was
  // installed, because kelvo_qkernel_init failed or has not run; otherwise it returns the
  // library's client id.
  int cid = kelvo_register_fptr != NULL ? kelvo_register_fptr(kernel_kelvo_h, &ci) : -1;
  if (cid < 0) {
    printf("%s:unable to get KELVO handle\n", ifp->if_xname);
    return -1;
  }
  return cid;
}

// Returns 0 whether or not a deregister function is installed, so callers cannot tell the two
// cases apart.
int kelvo_kernel_deregister(int cid) {
  if (kelvo_deregister_fptr != NULL) {
    kelvo_deregister_fptr(kernel_kelvo_h, cid);
  }
  return 0;
}

int kelvo_kernel_rx_pkt(struct mbuf *m, int cid, void *arg) {
  // Every negative id is invalid, not only -1.
  if (cid < 0) {
    m_freem(m);
    return EINVAL;
  }
  if (kelvo_rx_fptr == NULL) {
    m_freem(m); // the load made no handle
    return ENXIO;
  }
  return kelvo_rx_fptr(m, kernel_kelvo_h, cid, arg);
}

// ctx is the ifnet given at registration in kelvo_ifd_register; the frame goes straight to that
// driver's if_output with no destination or route.
int bme_ifd_vc_callback(void *ctx, struct mbuf *m, void *arg) {
  (void)arg;
  auto *ifp = static_cast<struct ifnet *>(ctx);
  return ifp->if_output(ifp, m, NULL, NULL);
}

void bme_ifd_vc_input(struct ifnet *ifp, struct mbuf *m) {
  qvt_bme_ifd_vc_input(ifp, m);
}

// Re-registration drops any earlier client id first. The platform's REG_CHECK hook then decides:
// with no hook, or when it returns 0 for this unit, the interface stays unregistered and 0 is
// returned.
int kelvo_ifd_register(struct ifnet *ifp, int unit) {
  static const char fn[] = "kelvo_ifd_register";
  if (ifp->if_bme_cid != IF_BME_CID_NONE) {
    log(LOG_NOTICE, "%s deregistering from KELVO\n", fn);
    qvt_vc_kelvo_dereg(ifp->if_bme_cid);
    ifp->if_bme_cid = IF_BME_CID_NONE;
  }
  struct qpf_rec *p = qpf_props();
  auto check = reinterpret_cast<int (*)(int)>(qpf_hook_fn(p, QPF_P_REG_CHECK));
  if (check == NULL || check(unit) == 0) {
    return 0;
  }
  // The PFE and ORE interfaces count as yes without asking the hook again, and they pick the
  // registration flags: 0x127 for the PFE interface, 0x107 for any other.
  bool pfe = strcmp(ifp->if_xname, qvt_re_to_pfe_ifd_name) == 0;
  bool ore = strcmp(ifp->if_xname, qvt_re_to_ore_ifd_name) == 0;
  int yes = (pfe || ore) ? 1 : check(unit);
  int flags = pfe ? 0x127 : 0x107;
  int mtu = ifp->if_mtu;
  uint8_t mac[KELVO_MAC_LEN];
  memcpy(mac, ifp->if_lladdr, KELVO_MAC_LEN);
  if (yes) {
    auto get_mtu = reinterpret_cast<int (*)(int *)>(qpf_hook_fn(p, QPF_P_EXTRACT_MTU));
    if (get_mtu != NULL) {
      int v = 0;
      // The hook's return value becomes the MTU, and the interface's MTU is overwritten with it;
      // the value it writes into v is not read.
      mtu = get_mtu(&v);
      ifp->if_mtu = mtu;
    }
    auto get_mac = reinterpret_cast<int (*)(uint8_t *)>(qpf_hook_fn(p, QPF_P_EXTRACT_MAC));
    if (get_mac != NULL) {
      get_mac(mac);
      if (memcmp(mac, ifp->if_lladdr, KELVO_MAC_LEN) != 0) {
        // The link-level address is rewritten only when the extracted MAC differs from the current
        // one.
        if_setlladdr(ifp, mac, KELVO_MAC_LEN);
      }
    }
  }
  int cid = qvt_vc_phys_ifd_register_with_kelvo(ifp, mac, mtu, bme_ifd_vc_callback, flags);
  ifp->if_bme_cid = (uint16_t)cid;
  // The 16-bit store keeps the sign bit of a negative id as bit 0x8000, so this test catches a
  // failed registration.
  if (cid & 0x8000) {
    printf("%s:unable to get KELVO handle\n", ifp->if_xname);
    return -1;
  }
  // From here on, received frames are passed to the virtual-chassis input instead of the normal
  // path.
  ifp->if_input = bme_ifd_vc_input;
  printf("%s: Got %d as BME Client id for %s\n", fn, cid, ifp->if_xname);
  printf("%s: updating mtu size to %d\n", fn, mtu);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strlcpy(ifr.ifr_name, ifp->if_xname, sizeof(ifr.ifr_name));
  ifr.ifr_mtu = mtu;
  // Pushes the chosen MTU into the driver through its own ioctl, so the driver matches the value
  // given at registration.
  ifp->if_ioctl(ifp, SIOCSIFMTU, &ifr);
  log(LOG_NOTICE, "%s: %s KELVO Client id %d", fn, ifp->if_xname, cid);
  return 0;
}

// On load it builds the handle, registers em0 to em3 in VM mode and installs the TTP IP
// output-address hook. Unload does nothing and returns 0; any other event gets EOPNOTSUPP.
int kelvo_kernel_modevent(struct module *mod, int event, void *arg) {
  (void)mod;
  (void)arg;
  switch (event) {
  case MOD_LOAD:
    kelvo_qkernel_init();
    // The VM-mode test is part of the loop condition, so outside VM mode no em interface is
    // registered here; a unit that has no interface is logged and skipped.
    for (int unit = 0; unit < 4 && qvt_get_re_vm_mode(); unit++) {
      char name[IFNAMSIZ];
      snprintf(name, sizeof(name), "em%d", unit);
      struct ifnet *ifp = ifunit(name);
      if (ifp == NULL) {
        log(LOG_INFO, "%s : could not find %s", "kelvo_kernel_modevent", name);
        continue;
      }
      kelvo_ifd_register(ifp, unit);
    }
    QPF_HOOK(qpf_props(), QPF_P_TTP_IP_OUTPUT_ADDR, qel_get_ttp_ip_output_addr);
    return 0;
  case MOD_UNLOAD:
    return 0;
  default:
    return EOPNOTSUPP;
  }
}

// The EIO family is added (and started) at the protocol-domain stage.
static void kelvo_eio_domain_init(void *arg) {
  (void)arg;
  domain_add(&eiodomain);
}

static moduledata_t kelvo_mod = {"kelvo kernel", kelvo_kernel_modevent, NULL};
SYSINIT(bme_platf, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, bme_platf_set, NULL);
DECLARE_MODULE(kelvo, kelvo_mod, SI_SUB_CONFIGURE, SI_ORDER_THIRD);
SYSINIT(bme_attach, SI_SUB_CONFIGURE, SI_ORDER_FOURTH, bme_attach, NULL);
SYSINIT(bme_lb, SI_SUB_CLOCKS, SI_ORDER_MIDDLE, bme_lb_init, NULL);
SYSINIT(eio_domain, SI_SUB_PROTO_DOMAIN, SI_ORDER_MIDDLE, kelvo_eio_domain_init, NULL);
MODULE_VERSION(kelvo, 1);
MODULE_DEPEND(kelvo, kernel, 1100510, 1100510, 9999999);
MODULE_DEPEND(kelvo, kalmet, 1, 1, 1);
MODULE_DEPEND(kelvo, halvor, 1, 1, 1);
MODULE_DEPEND(kelvo, netstack, 1, 1, 1);

} // extern "C"
