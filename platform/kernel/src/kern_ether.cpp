// Ethernet device services of the shim (net/if_ether.h): attach, the
// management-Ethernet step, BPF tap counts, the 802 filter list kept in the
// interface's device record, and the change reports.
#include <pthread.h>

#include <map>

#include <kern/mbuf.h>
#include <kern/systm.h>
#include <net/if_ether.h>
#include <net/if_pfe.h>
#include <qkern/qvt.h>

MALLOC_DEFINE(M_IFD, "ifd", "interface device records");

namespace {

// This is the f_type value stored in every filter that i802_filter_add enters.
constexpr int kFilterType = 1;

// Each interface has a listener count and tap counts indexed by direction. Only BPF_D_IN and
// BPF_D_OUT are ever counted.
struct bpf_state {
  int listeners = 0;
  long taps[3] = {0, 0, 0};
};

// ether_lock guards the bpf map, the management answer, its call count and the pending removal
// failures. Filter lists use each record's own ifd_filter_lock instead.
pthread_mutex_t ether_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<const struct ifnet *, bpf_state> *bpf;
int me_answer;
long me_calls;
int remove_fail;

// Call with ether_lock held. The map and the interface's entry are created on first mention with
// zero listeners, so even a query adds the interface.
bpf_state &bpf_of(const struct ifnet *ifp) {
  if (bpf == nullptr) {
    bpf = new std::map<const struct ifnet *, bpf_state>();
  }
  return (*bpf)[ifp];
}

void mac_text(const uint8_t *m, char *buf, size_t size) {
  snprintf(buf, size, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

int attach(struct ifnet *ifp, const uint8_t *mac) {
  memcpy(ifp->if_lladdr, mac, ETHER_ADDR_LEN);
  ifp->if_addrlen = ETHER_ADDR_LEN;
  // When if_attach fails, the interface is neither entered in iftable nor given a device record.
  // Otherwise it is indexed by if_index, its record is made, and its own MAC becomes a filter;
  // that add's result is ignored.
  if (if_attach(ifp) < 0) {
    return -1;
  }
  itable32_set(iftable, ifp->if_index, ifp);
  ifd_attach(ifp);
  i802_filter_add(ifp, mac);
  return 0;
}

} // namespace

extern "C" {

int ether_ifattach_tavix(struct ifnet *ifp, const uint8_t *mac) {
  qkern_record("ether_ifattach_tavix(%s)", ifp->if_xname);
  return attach(ifp, mac);
}

int me_ifattach(struct ifnet *ifp, const uint8_t *mac, int product) {
  qkern_record("me_ifattach(%s, %d)", ifp->if_xname, product);
  return attach(ifp, mac);
}

// It returns the answer last set by kern_me_if_process_answer, which is 0 until set, and counts
// each call. The mbuf is neither read nor freed.
int me_if_process(struct ifnet *ifp, struct mbuf *m) {
  (void)ifp;
  (void)m;
  pthread_mutex_lock(&ether_lock);
  me_calls++;
  int a = me_answer;
  pthread_mutex_unlock(&ether_lock);
  return a;
}

void kern_me_if_process_answer(int answer) {
  pthread_mutex_lock(&ether_lock);
  me_answer = answer;
  pthread_mutex_unlock(&ether_lock);
}

long kern_me_if_process_calls(void) {
  pthread_mutex_lock(&ether_lock);
  long n = me_calls;
  pthread_mutex_unlock(&ether_lock);
  return n;
}

int bpf_peers_present(struct ifnet *ifp) {
  pthread_mutex_lock(&ether_lock);
  int n = bpf_of(ifp).listeners;
  pthread_mutex_unlock(&ether_lock);
  return n > 0;
}

void bpf_ifdmtap(struct ifnet *ifp, struct mbuf *m, int dir) {
  (void)m;
  pthread_mutex_lock(&ether_lock);
  bpf_state &b = bpf_of(ifp);
  // A frame is counted only while at least one listener is registered and the direction is in or
  // out. Other calls change nothing.
  if (b.listeners > 0 && (dir == BPF_D_IN || dir == BPF_D_OUT)) {
    b.taps[dir]++;
  }
  pthread_mutex_unlock(&ether_lock);
}

void kern_bpf_listen(struct ifnet *ifp, int on) {
  pthread_mutex_lock(&ether_lock);
  bpf_state &b = bpf_of(ifp);
  // Turning a listener off never takes the count below zero, so extra offs are harmless.
  b.listeners += on ? 1 : (b.listeners > 0 ? -1 : 0);
  pthread_mutex_unlock(&ether_lock);
}

long kern_bpf_taps(struct ifnet *ifp, int dir) {
  pthread_mutex_lock(&ether_lock);
  long n = dir == BPF_D_IN || dir == BPF_D_OUT ? bpf_of(ifp).taps[dir] : 0;
  pthread_mutex_unlock(&ether_lock);
  return n;
}

int i802_filter_add(struct ifnet *ifp, const uint8_t *mac) {
  char t[18];
  mac_text(mac, t, sizeof(t));
  // The call is recorded before any check, so refused adds appear in the record too. The add gets
  // or creates the device record, refuses a duplicate key with EEXIST and a full list with ENOSPC,
  // and otherwise appends with f_index -1.
  qkern_record("i802_filter_add(%s, %s)", ifp->if_xname, t);
  struct ifd_pfe *ifd = ifd_attach(ifp);
  mtx_lock(&ifd->ifd_filter_lock);
  int err = 0;
  for (int i = 0; i < ifd->ifd_nfilters && err == 0; i++) {
    if (memcmp(ifd->ifd_filters[i].f_key, mac, ETHER_ADDR_LEN) == 0) {
      err = EEXIST;
    }
  }
  if (err == 0 && ifd->ifd_nfilters >= IFD_MAX_FILTERS) {
    err = ENOSPC;
  }
  if (err == 0) {
    struct i802_filter *f = &ifd->ifd_filters[ifd->ifd_nfilters++];
    f->f_type = kFilterType;
    memcpy(f->f_key, mac, ETHER_ADDR_LEN);
    f->f_index = -1;
  }
  mtx_unlock(&ifd->ifd_filter_lock);
  return err;
}

int i802_filter_remove(struct ifnet *ifp, const uint8_t *mac) {
  char t[18];
  mac_text(mac, t, sizeof(t));
  qkern_record("i802_filter_remove(%s, %s)", ifp->if_xname, t);
  pthread_mutex_lock(&ether_lock);
  // Each call uses up one pending injected failure before the record is looked up. An injected
  // failure returns ENOENT like a missing filter, and the list is left as it was.
  bool fail = remove_fail > 0;
  if (fail) {
    remove_fail--;
  }
  pthread_mutex_unlock(&ether_lock);
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  if (fail || ifd == NULL) {
    return ENOENT;
  }
  mtx_lock(&ifd->ifd_filter_lock);
  int err = ENOENT;
  for (int i = 0; i < ifd->ifd_nfilters; i++) {
    if (memcmp(ifd->ifd_filters[i].f_key, mac, ETHER_ADDR_LEN) == 0) {
      // The last entry moves into the hole, so list order is not kept. Removing A from A,B,C
      // leaves C,B.
      ifd->ifd_filters[i] = ifd->ifd_filters[--ifd->ifd_nfilters];
      err = 0;
      break;
    }
  }
  mtx_unlock(&ifd->ifd_filter_lock);
  return err;
}

void kern_i802_filter_remove_fail(int n) {
  pthread_mutex_lock(&ether_lock);
  remove_fail = n;
  pthread_mutex_unlock(&ether_lock);
}

int i802_filter_present(struct ifnet *ifp, const uint8_t *mac) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  // An interface without a device record reports no filter.
  if (ifd == NULL) {
    return 0;
  }
  mtx_lock(&ifd->ifd_filter_lock);
  int found = 0;
  for (int i = 0; i < ifd->ifd_nfilters && !found; i++) {
    found = memcmp(ifd->ifd_filters[i].f_key, mac, ETHER_ADDR_LEN) == 0;
  }
  mtx_unlock(&ifd->ifd_filter_lock);
  return found;
}

void ether_ifchange(struct ifnet *ifp) {
  // An address change is only recorded; no filter is updated.
  qkern_record("ether_ifchange(%s)", ifp->if_xname);
}

} // extern "C"
