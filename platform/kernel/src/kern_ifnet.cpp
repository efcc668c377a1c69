// The shim's interface list: records shaped like struct ifnet that tests add
// by name. Each gets default routines that really act: output and input
// keep a copy of every frame (tests read them back) and free it; the
// configuration routine sets the MTU and the link-level address. A module
// may replace any routine, as kernel code does. The list only grows; the
// index is the position + 1. A driver may also attach a record it owns
// (if_attach); it is listed and found the same way.
#include <pthread.h>

#include <vector>

#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

namespace {

struct iface {
  struct ifnet own;         // the record, unless a driver owns it
  struct ifnet *ifp = &own; // the listed record
  std::vector<std::vector<uint8_t>> sent, received;
};

pthread_mutex_t if_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<iface *> *ifaces;

// The list entry of a record; if_lock is held. O(n): lists stay short.
iface *owner(struct ifnet *ifp) {
  for (iface *i : *ifaces) {
    if (i->ifp == ifp) {
      return i;
    }
  }
  return nullptr;
}

std::vector<uint8_t> frame_bytes(struct mbuf *m) {
  std::vector<uint8_t> v(m_length(m, NULL));
  m_copydata(m, 0, (int)v.size(), v.data());
  return v;
}

int default_output(struct ifnet *ifp, struct mbuf *m, const struct sockaddr *, struct route *) {
  std::vector<uint8_t> v = frame_bytes(m);
  pthread_mutex_lock(&if_lock);
  if (iface *i = owner(ifp)) {
    i->sent.push_back(v);
  }
  ifp->if_opackets++;
  ifp->if_obytes += v.size();
  pthread_mutex_unlock(&if_lock);
  m_freem(m);
  return 0;
}

void default_input(struct ifnet *ifp, struct mbuf *m) {
  std::vector<uint8_t> v = frame_bytes(m);
  pthread_mutex_lock(&if_lock);
  if (iface *i = owner(ifp)) {
    i->received.push_back(v);
  }
  ifp->if_ipackets++;
  ifp->if_ibytes += v.size();
  pthread_mutex_unlock(&if_lock);
  m_freem(m);
}

int default_ioctl(struct ifnet *ifp, unsigned long cmd, void *data) {
  auto *ifr = static_cast<struct ifreq *>(data);
  switch (cmd) {
  case SIOCSIFMTU:
    if (ifr->ifr_mtu <= 0) {
      return EINVAL;
    }
    ifp->if_mtu = ifr->ifr_mtu;
    return 0;
  case SIOCSIFLLADDR:
    if (ifr->ifr_addr.sa_len != ETHER_ADDR_LEN) {
      return EINVAL;
    }
    memcpy(ifp->if_lladdr, ifr->ifr_addr.sa_data, ETHER_ADDR_LEN);
    ifp->if_addrlen = ETHER_ADDR_LEN;
    return 0;
  default:
    return EOPNOTSUPP;
  }
}

void default_init(struct ifnet *ifp) {
  ifp->if_flags |= IFF_RUNNING;
  qkern_record("if_init(%s)", ifp->if_xname);
}

iface *find(const char *name) {
  if (ifaces == nullptr) {
    return nullptr;
  }
  for (iface *i : *ifaces) {
    if (strcmp(i->ifp->if_xname, name) == 0) {
      return i;
    }
  }
  return nullptr;
}

const std::vector<std::vector<uint8_t>> *frames(const char *name, bool sent) {
  iface *i = find(name);
  if (i == nullptr) {
    return nullptr;
  }
  return sent ? &i->sent : &i->received;
}

} // namespace

extern "C" {

struct ifnet *ifunit(const char *name) {
  pthread_mutex_lock(&if_lock);
  iface *i = find(name);
  pthread_mutex_unlock(&if_lock);
  return i != nullptr ? i->ifp : NULL;
}

struct ifnet *ifnet_byindex(unsigned int idx) {
  pthread_mutex_lock(&if_lock);
  struct ifnet *ifp = NULL;
  if (ifaces != nullptr && idx >= 1 && idx <= ifaces->size()) {
    ifp = (*ifaces)[idx - 1]->ifp;
  }
  pthread_mutex_unlock(&if_lock);
  return ifp;
}

int if_setlladdr(struct ifnet *ifp, const uint8_t *lladdr, int len) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strlcpy(ifr.ifr_name, ifp->if_xname, sizeof(ifr.ifr_name));
  if (len != ETHER_ADDR_LEN) {
    return EINVAL;
  }
  ifr.ifr_addr.sa_len = (uint8_t)len;
  memcpy(ifr.ifr_addr.sa_data, lladdr, (size_t)len);
  return ifp->if_ioctl(ifp, SIOCSIFLLADDR, &ifr);
}

int kern_ifnet_add(const char *name, const uint8_t *mac, int mtu) {
  pthread_mutex_lock(&if_lock);
  if (ifaces == nullptr) {
    ifaces = new std::vector<iface *>();
  }
  if (find(name) != nullptr || ifaces->size() >= 0xfffe) {
    pthread_mutex_unlock(&if_lock);
    return -1;
  }
  auto *i = new iface();
  strlcpy(i->own.if_xname, name, sizeof(i->own.if_xname));
  i->own.if_index = (uint16_t)(ifaces->size() + 1);
  i->own.if_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
  i->own.if_mtu = mtu;
  i->own.if_addrlen = ETHER_ADDR_LEN;
  if (mac != NULL) {
    memcpy(i->own.if_lladdr, mac, ETHER_ADDR_LEN);
  }
  i->own.if_output = default_output;
  i->own.if_input = default_input;
  i->own.if_ioctl = default_ioctl;
  i->own.if_init = default_init;
  i->own.if_bme_cid = IF_BME_CID_NONE;
  ifaces->push_back(i);
  int idx = i->own.if_index;
  pthread_mutex_unlock(&if_lock);
  return idx;
}

int if_attach(struct ifnet *ifp) {
  pthread_mutex_lock(&if_lock);
  if (ifaces == nullptr) {
    ifaces = new std::vector<iface *>();
  }
  if (find(ifp->if_xname) != nullptr || ifaces->size() >= 0xfffe) {
    pthread_mutex_unlock(&if_lock);
    return -1;
  }
  auto *i = new iface();
  i->ifp = ifp;
  ifp->if_index = (uint16_t)(ifaces->size() + 1);
  if (ifp->if_output == NULL) {
    ifp->if_output = default_output;
  }
  if (ifp->if_input == NULL) {
    ifp->if_input = default_input;
  }
  if (ifp->if_ioctl == NULL) {
    ifp->if_ioctl = default_ioctl;
  }
  if (ifp->if_init == NULL) {
    ifp->if_init = default_init;
  }
  ifaces->push_back(i);
  int idx = ifp->if_index;
  pthread_mutex_unlock(&if_lock);
  return idx;
}

int kern_ifnet_frames(const char *name, int sent) {
  pthread_mutex_lock(&if_lock);
  const auto *f = frames(name, sent != 0);
  int n = f != nullptr ? (int)f->size() : -1;
  pthread_mutex_unlock(&if_lock);
  return n;
}

size_t kern_ifnet_frame(const char *name, int sent, int i, void *buf, size_t size) {
  pthread_mutex_lock(&if_lock);
  const auto *f = frames(name, sent != 0);
  size_t len = 0;
  if (f != nullptr && i >= 0 && (size_t)i < f->size()) {
    const auto &v = (*f)[(size_t)i];
    len = v.size();
    memcpy(buf, v.data(), len <= size ? len : size);
  }
  pthread_mutex_unlock(&if_lock);
  return len;
}

} // extern "C"
