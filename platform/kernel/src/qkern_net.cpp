// Fakes of the platform kernel's internal-network services (qkern/qnet.h):
// TNP addresses, forwarding-engine peers, endpoint anchors, virtual-RE
// inputs, the upgrade state, IRI socket clean-up and the DDoS table
// registration. Inputs come from tests; acts are recorded.
#include <pthread.h>

#include <kern/systm.h>
#include <net/if_var.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

namespace {

// One recorded forwarding-engine peer. The queries match on type and vksid. A nonzero error is
// returned by pfe_peer_active_get_addr in place of the address.
struct peer {
  int type, vksid;
  uint32_t addr;
  int error;
};
// Once 16 peers are held, qkern_peer_set drops further calls without notice, and only
// qkern_peer_clear makes room again.
constexpr int kMaxPeers = 16;
peer peers[kMaxPeers];
int npeers;

struct anchor {
  int id;
  struct ifnet *cascaded;
};
constexpr int kMaxAnchors = 16;
anchor anchors[kMaxAnchors];
int nanchors;

// Guards the peer and anchor tables. The plain globals below are read and written without it.
pthread_mutex_t net_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

extern "C" {

uint32_t tnp_local_addr;
uint32_t tnp_addr_chassis_server;
int qkern_ifl_vksid;
int qkern_re_vbrelo_mode;
int qkern_vm_index;
int qvt_host_pfe_dma_size;
int qkern_issu_state;
int rebooting;
const void *qkern_ddos_table;
size_t qkern_ddos_table_size;
int qkern_ddos_table_count;

void qkern_peer_set(int type, int vksid, uint32_t active_addr, int error) {
  pthread_mutex_lock(&net_lock);
  if (npeers < kMaxPeers) {
    peers[npeers++] = {type, vksid, active_addr, error};
  }
  pthread_mutex_unlock(&net_lock);
}

void qkern_peer_clear(void) {
  pthread_mutex_lock(&net_lock);
  npeers = 0;
  pthread_mutex_unlock(&net_lock);
}

// Scans every peer and returns 1 if any has both the type and the vksid.
int peer_type_exists_vks(int type, int vksid) {
  pthread_mutex_lock(&net_lock);
  int found = 0;
  for (int i = 0; i < npeers; i++) {
    if (peers[i].type == type && peers[i].vksid == vksid) {
      found = 1;
    }
  }
  pthread_mutex_unlock(&net_lock);
  return found;
}

// The slot is only recorded. The first peer of the type decides the result: its error if nonzero,
// else 0 with its address byte-swapped into out. With no peer of that type, out is untouched and
// EADDRNOTAVAIL is returned.
int pfe_peer_active_get_addr(int type, int slot, uint32_t *out) {
  qkern_record("pfe_peer_active_get_addr(%d, %d)", type, slot);
  pthread_mutex_lock(&net_lock);
  int err = EADDRNOTAVAIL;
  for (int i = 0; i < npeers; i++) {
    if (peers[i].type == type) {
      err = peers[i].error;
      if (err == 0) {
        *out = __builtin_bswap32(peers[i].addr);
      }
      break;
    }
  }
  pthread_mutex_unlock(&net_lock);
  return err;
}

int ifl_get_vksid(struct ifl *ifl) {
  (void)ifl;
  return qkern_ifl_vksid;
}

void qkern_anchor_set(int anchor_id, struct ifnet *cascaded) {
  pthread_mutex_lock(&net_lock);
  if (nanchors < kMaxAnchors) {
    anchors[nanchors++] = {anchor_id, cascaded};
  }
  pthread_mutex_unlock(&net_lock);
}

// There is no early exit, so among duplicate ids the last one added wins. Entries are never
// removed, so the pointer stays valid.
void *rnh_comp_anchor_lookup(int anchor_id) {
  pthread_mutex_lock(&net_lock);
  void *a = nullptr;
  for (int i = 0; i < nanchors; i++) {
    if (anchors[i].id == anchor_id) {
      a = &anchors[i];
    }
  }
  pthread_mutex_unlock(&net_lock);
  return a;
}

struct ifnet *rnh_comp_anchor_select_cascaded_port(void *a) {
  return a != nullptr ? static_cast<anchor *>(a)->cascaded : nullptr;
}

int qvt_get_re_vbrelo_mode(void) {
  return qkern_re_vbrelo_mode;
}
int qvt_vm_index(void) {
  return qkern_vm_index;
}
int sysctl_issu_state(void) {
  return qkern_issu_state;
}

// The octets are printed in the memory order of addr, not as its numeric value.
void rt_cleanup_iri_sockets(int how, uint32_t addr) {
  const auto *b = reinterpret_cast<const uint8_t *>(&addr);
  qkern_record("rt_cleanup_iri_sockets(%d, %u.%u.%u.%u)", how, b[0], b[1], b[2], b[3]);
}

// Only the pointer is kept, so the caller's table must outlive any reader of qkern_ddos_table.
int ddos_set_platform_group_table(const void *table, size_t size, int count) {
  qkern_ddos_table = table;
  qkern_ddos_table_size = size;
  qkern_ddos_table_count = count;
  qkern_record("ddos_set_platform_group_table(%zu, %d)", size, count);
  return 0;
}

} // extern "C"
