// Fakes of the platform kernel's services around the bridge module: the
// virtual-chassis module's registration calls into the bridge (through the
// three entry points the bridge hands it), the VM-mode queries and sysctls,
// and the upgrade state. Calls that act on the bridge really reach it.
#include <kern/mbuf.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

extern "C" {

// Null until qvt_vc_register_kelvo_lib_funcs stores them. Each wrapper below checks its pointer
// and takes a fallback path while it is unset.
qvt_kelvo_reg_fn qvt_kelvo_reg;
qvt_kelvo_dereg_fn qvt_kelvo_dereg;
qvt_kelvo_rx_fn qvt_kelvo_rx;
int qkern_pelvo, qkern_pelvo_ch_mac;
int qvt_lc_pelvo_hostio_ctl;
int qvt_lc_slotid;
char qvt_re_to_pfe_ifd_name[16];

void qvt_vc_register_kelvo_lib_funcs(qvt_kelvo_reg_fn reg, qvt_kelvo_dereg_fn dereg,
                                     qvt_kelvo_rx_fn rx) {
  qvt_kelvo_reg = reg;
  qvt_kelvo_dereg = dereg;
  qvt_kelvo_rx = rx;
  qkern_record("qvt_vc_register_kelvo_lib_funcs()");
}

// Shared by the physical and virtual registrations, which differ only in the subtype they pass. A
// missing registration function and a negative id both come back as 0xffff, so callers test for
// that one value. Ids of zero or more are returned unchanged.
static int register_ifd(int subtype, struct ifnet *ifp, const uint8_t *mac, int mtu,
                        int (*callback)(void *, struct mbuf *, void *), int flags) {
  if (qvt_kelvo_reg == NULL) {
    return 0xffff;
  }
  int cid = qvt_kelvo_reg(subtype, ifp, mac, mtu, callback, flags);
  return cid < 0 ? 0xffff : cid;
}

int qvt_vc_phys_ifd_register_with_kelvo(struct ifnet *ifp, const uint8_t *mac, int mtu,
                                        int (*callback)(void *, struct mbuf *, void *), int flags) {
  return register_ifd(3, ifp, mac, mtu, callback, flags);
}

int qvt_vc_virt_ifd_register_with_kelvo(struct ifnet *ifp, const uint8_t *mac, int mtu,
                                        int (*callback)(void *, struct mbuf *, void *), int flags) {
  return register_ifd(2, ifp, mac, mtu, callback, flags);
}

// Ownership of m passes to this call in both cases. With no receive function the mbuf is freed
// here and EOPNOTSUPP is returned; otherwise m goes to the registered function.
int qvt_vc_kelvo_rx_pkt(struct mbuf *m, int cid, void *arg) {
  if (qvt_kelvo_rx == NULL) {
    m_freem(m);
    return EOPNOTSUPP;
  }
  return qvt_kelvo_rx(m, cid, arg);
}

int qvt_vc_kelvo_dereg(int cid) {
  // Returns -1 while no deregistration function is registered.
  return qvt_kelvo_dereg != NULL ? qvt_kelvo_dereg(cid) : -1;
}

void qvt_bme_ifd_vc_input(struct ifnet *ifp, struct mbuf *m) {
  // The packet is counted before delivery, so it is counted even when delivery fails; the
  // connection id is the interface's if_bme_cid.
  ifp->if_ipackets++;
  qvt_vc_kelvo_rx_pkt(m, ifp->if_bme_cid, NULL);
}

int qvt_get_re_vm_mode(void) {
  return qvt_re_vm_mode();
}

static int hw_re_vm_mode, hw_re_vm_index;
static struct sysctl_ctx_list vm_ctx;

// The values are stored on every call, but the hw.re node and its two read-only integers are
// created only on the first call. Later calls just change the integers those sysctls already point
// at.
void qkern_re_vm_sysctls(int vm_mode, int vm_index) {
  hw_re_vm_mode = vm_mode;
  hw_re_vm_index = vm_index;
  static int added;
  if (added) {
    return;
  }
  added = 1;
  sysctl_ctx_init(&vm_ctx);
  struct sysctl_oid *re = SYSCTL_ADD_NODE(&vm_ctx, SYSCTL_STATIC_CHILDREN(_hw), OID_AUTO, "re",
                                          CTLFLAG_RW, NULL, "Routing engine");
  SYSCTL_ADD_INT(&vm_ctx, SYSCTL_CHILDREN(re), OID_AUTO, "vm_mode", CTLFLAG_RD, &hw_re_vm_mode, 0,
                 "RE runs as a virtual machine");
  SYSCTL_ADD_INT(&vm_ctx, SYSCTL_CHILDREN(re), OID_AUTO, "vm_index", CTLFLAG_RD, &hw_re_vm_index, 0,
                 "Index of this RE's virtual machine");
}

int qvt_sysctl_get_pelvo(void) {
  return qkern_pelvo;
}

int qvt_sysctl_get_pelvo_ch_mac(void) {
  return qkern_pelvo_ch_mac;
}

} // extern "C"
