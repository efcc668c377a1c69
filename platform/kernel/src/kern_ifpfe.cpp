// The platform kernel's interface model (net/if_pfe.h): device records kept
// beside the shim's interface records, logical units with their families,
// IPv4 addresses and TNP neighbours, the 802 filter list, and the interface
// tables of a virtual chassis. Calls that change kernel state are recorded.
#include <pthread.h>

#include <kern/malloc.h>
#include <kern/systm.h>
#include <net/if_pfe.h>
#include <qkern/qnh.h>
#include <qkern/qnet.h>
#include <qkern/qvt.h>

// Malloc type charged for the device records, the growing records array and both interface-table
// arrays allocated below.
MALLOC_DEFINE(M_IFPFE, "ifpfe", "interface device records");

namespace {

// Guards the records array and its size, the logical-unit index counter and the neighbour failure
// count. It is released before a caller uses a returned record.
pthread_mutex_t pfe_lock = PTHREAD_MUTEX_INITIALIZER;
// Device records by interface index (indices only grow).
struct ifd_pfe **records;
// Slots in records, not the count of attached devices. A slot that was never attached holds NULL
// because the array is allocated zeroed.
size_t nrecords;
// Starts at 1 and only grows, so no logical unit is ever given index 0 and no index is reused.
uint32_t next_ifl_index = 1;
// nbr_fail counts the coming tnp_neighbor_add calls that are to fail with ENOSPC. While
// filter_init_fail is nonzero, i802_filter_init returns EINVAL.
int nbr_fail, filter_init_fail;

// Storage behind the exported iftable pointer. It starts zeroed, so its arrays are allocated on
// the first itable32_set or itable32_set_chassis_local.
struct itable32 iftable_rec;

// Prints the four bytes in memory order, so net is taken in network byte order. Sixteen bytes fit
// the longest form, fifteen characters, plus the NUL.
void ipv4_text(uint32_t net, char *buf, size_t size) {
  const auto *b = reinterpret_cast<const uint8_t *>(&net);
  snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

} // namespace

extern "C" {

struct itable32 *iftable = &iftable_rec;
struct ifd_table ifd_table;
int nhid_num_chassis_locals;

// Finds a device record by the interface's if_index. Returns NULL for a null ifp, an index past
// the array, or an interface never passed to ifd_attach.
struct ifd_pfe *ifd_pfe_of(struct ifnet *ifp) {
  if (ifp == NULL) {
    return NULL;
  }
  pthread_mutex_lock(&pfe_lock);
  struct ifd_pfe *r = ifp->if_index < nrecords ? records[ifp->if_index] : NULL;
  pthread_mutex_unlock(&pfe_lock);
  return r;
}

// Calling this twice for one index returns the same record. When the index is past the array, the
// array is regrown to index + 16 slots: for example, index 20 with no array yet gives 36 slots.
// Old pointers are copied over and new slots start NULL. M_WAITOK allocations are not checked for
// NULL.
struct ifd_pfe *ifd_attach(struct ifnet *ifp) {
  pthread_mutex_lock(&pfe_lock);
  if (ifp->if_index >= nrecords) {
    size_t n = (size_t)ifp->if_index + 16;
    auto **nr = static_cast<struct ifd_pfe **>(
        malloc(n * sizeof(struct ifd_pfe *), M_IFPFE, M_WAITOK | M_ZERO));
    if (records != NULL) {
      memcpy(nr, records, nrecords * sizeof(*nr));
      free(records, M_IFPFE);
    }
    records = nr;
    nrecords = n;
  }
  struct ifd_pfe *r = records[ifp->if_index];
  if (r == NULL) {
    r = static_cast<struct ifd_pfe *>(malloc(sizeof(*r), M_IFPFE, M_WAITOK | M_ZERO));
    r->ifd_ifp = ifp;
    // The slot number starts at 255, unlike the rest of the zeroed record.
    r->ifd_fpc_slot = 255;
    // ifd_i802_filter_list hands this lock out to callers together with the filter array.
    mtx_init(&r->ifd_filter_lock, "i802 filters", NULL, MTX_DEF);
    records[ifp->if_index] = r;
  }
  pthread_mutex_unlock(&pfe_lock);
  return r;
}

// Returns NULL when the fixed unit array is full or the unit number is already present. Only the
// global index counter is taken under pfe_lock. The new unit is then passed to ifl_itable_add.
struct ifl *ifl_add(struct ifd_pfe *ifd, uint32_t unit) {
  if (ifd->ifd_nunits >= IFD_MAX_UNITS || ifl_lookup(ifd, unit) != NULL) {
    return NULL;
  }
  struct ifl *l = &ifd->ifd_units[ifd->ifd_nunits++];
  // Clearing the slot leaves every family with iff_family 0, which ifl_family_add reads as a free
  // slot.
  memset(l, 0, sizeof(*l));
  // Holds the ifnet rather than the device record. if_pfe_change_ifl_bandwidth maps it back
  // through ifd_pfe_of.
  l->ifl_ifd = ifd->ifd_ifp;
  l->ifl_unit = unit;
  pthread_mutex_lock(&pfe_lock);
  l->ifl_index = next_ifl_index++;
  pthread_mutex_unlock(&pfe_lock);
  ifl_itable_add(l);
  return l;
}

struct ifl *ifl_lookup(struct ifd_pfe *ifd, uint32_t unit) {
  if (ifd == NULL) {
    return NULL;
  }
  for (int i = 0; i < ifd->ifd_nunits; i++) {
    if (ifd->ifd_units[i].ifl_unit == unit) {
      return &ifd->ifd_units[i];
    }
  }
  return NULL;
}

struct iffamily *ifl_family(struct ifl *ifl, int family) {
  if (ifl == NULL) {
    return NULL;
  }
  for (auto &f : ifl->ifl_families) {
    if (f.iff_family == family) {
      return &f;
    }
  }
  return NULL;
}

// If the family already exists it is returned unchanged, and param is ignored. Otherwise the first
// slot whose family is 0 is filled. Returns NULL when every slot is taken.
struct iffamily *ifl_family_add(struct ifl *ifl, int family, uint16_t param) {
  struct iffamily *f = ifl_family(ifl, family);
  if (f != NULL) {
    return f;
  }
  for (auto &slot : ifl->ifl_families) {
    if (slot.iff_family == 0) {
      memset(&slot, 0, sizeof(slot));
      slot.iff_family = family;
      slot.iff_param = param;
      return &slot;
    }
  }
  return NULL;
}

// The call is recorded before any check, so rejected calls appear in the record too. Only kinds 2
// and 8 are accepted.
int iri_ipv4_addr_op(struct ifl *ifl, int op, uint32_t addr, int kind) {
  char text[16];
  ipv4_text(addr, text, sizeof(text));
  qkern_record("iri_ipv4_addr_op(%s.%u, %d, %s, %d)", ifl->ifl_ifd->if_xname, ifl->ifl_unit, op,
               text, kind);
  if (kind != 2 && kind != 8) {
    return EINVAL;
  }
  struct iffamily *f = ifl_family(ifl, AF_INET_FAMILY);
  switch (op) {
  case IRI_ADDR_ADD:
    // An add creates the IPv4 family on demand. ENOSPC means no family slot was left.
    if (f == NULL && (f = ifl_family_add(ifl, AF_INET_FAMILY, 0)) == NULL) {
      return ENOSPC;
    }
    for (int i = 0; i < f->iff_naddrs; i++) {
      if (f->iff_addrs[i] == addr) {
        return EEXIST;
      }
    }
    if (f->iff_naddrs >= IFF_MAX_ADDRS) {
      return ENOSPC;
    }
    f->iff_addrs[f->iff_naddrs++] = addr;
    return 0;
  case IRI_ADDR_DELETE:
    if (f != NULL) {
      for (int i = 0; i < f->iff_naddrs; i++) {
        if (f->iff_addrs[i] == addr) {
          // The last address moves into the freed slot, so order is not kept: deleting A from
          // [A,B,C] leaves [C,B].
          f->iff_addrs[i] = f->iff_addrs[--f->iff_naddrs];
          return 0;
        }
      }
    }
    return EADDRNOTAVAIL;
  default:
    return EINVAL;
  }
}

int iri_ipv4_addr_present(struct ifl *ifl, uint32_t addr) {
  struct iffamily *f = ifl_family(ifl, AF_INET_FAMILY);
  if (f != NULL) {
    for (int i = 0; i < f->iff_naddrs; i++) {
      if (f->iff_addrs[i] == addr) {
        return 1;
      }
    }
  }
  return 0;
}

struct tnp_nbr *tnp_neighbor_lookup(struct iffamily *fam, uint32_t addr) {
  for (int i = 0; i < fam->iff_nnbrs; i++) {
    if (fam->iff_nbrs[i].tn_addr == addr) {
      return &fam->iff_nbrs[i];
    }
  }
  return NULL;
}

// Recorded before anything else. Each forced failure uses up one count under pfe_lock. No
// duplicate check is made, so a repeated address is stored twice and the lookup finds the first.
// mac must hold six bytes.
int tnp_neighbor_add(struct iffamily *fam, uint16_t param_net, uint32_t addr, const uint8_t *mac) {
  qkern_record("tnp_neighbor_add(0x%04x, 0x%x)", param_net, addr);
  pthread_mutex_lock(&pfe_lock);
  bool fail = nbr_fail > 0;
  if (fail) {
    nbr_fail--;
  }
  pthread_mutex_unlock(&pfe_lock);
  if (fail || fam->iff_nnbrs >= IFF_MAX_NBRS) {
    return ENOSPC;
  }
  struct tnp_nbr *n = &fam->iff_nbrs[fam->iff_nnbrs++];
  n->tn_addr = addr;
  n->tn_param = param_net;
  memcpy(n->tn_mac, mac, ETHER_ADDR_LEN);
  return 0;
}

void kern_tnp_neighbor_fail(int n) {
  pthread_mutex_lock(&pfe_lock);
  nbr_fail = n;
  pthread_mutex_unlock(&pfe_lock);
}

// ifl is ignored, so every unit of the device sees the same whole filter array, its count and the
// device's filter lock.
struct i802_filter *ifd_i802_filter_list(struct ifd_pfe *ifd, struct ifl *ifl, int *count,
                                         struct mtx **lock) {
  (void)ifl;
  *count = ifd->ifd_nfilters;
  *lock = &ifd->ifd_filter_lock;
  return ifd->ifd_filters;
}

// On a null base or while failure is switched on, returns EINVAL and leaves rec untouched.
// Otherwise it zeros size bytes and counts one init in base.
int i802_filter_init(void *rec, size_t size, struct i802_filter_base *base) {
  if (base == NULL || filter_init_fail) {
    return EINVAL;
  }
  memset(rec, 0, size);
  base->fb_inits++;
  return 0;
}

void kern_i802_filter_init_fail(int on) {
  filter_init_fail = on;
}

// key must hold six bytes for the record. Returns ENOENT for a null bitvector, a negative index or
// a bit already clear; otherwise returns the result of bv_clear_bit.
int filter_idx_dealloc(struct bitvector *bv, int type, const uint8_t *key, int index) {
  qkern_record("filter_idx_dealloc(%d, %02x:%02x:%02x:%02x:%02x:%02x, %d)", type, key[0], key[1],
               key[2], key[3], key[4], key[5], index);
  if (bv == NULL || index < 0 || !bv_test_bit(bv, (unsigned)index)) {
    return ENOENT;
  }
  return bv_clear_bit(bv, (unsigned)index);
}

void ifd_change(struct ifnet *ifp, int kind) {
  qkern_record("ifd_change(%s, %d)", ifp->if_xname, kind);
}

// Copies the device speed only when a device record exists. The call is recorded and 0 returned
// either way.
int if_pfe_change_ifl_bandwidth(struct ifl *ifl) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifl->ifl_ifd);
  if (ifd != NULL) {
    ifl->ifl_bandwidth = ifd->ifd_speed;
  }
  qkern_record("if_pfe_change_ifl_bandwidth(%s.%u)", ifl->ifl_ifd->if_xname, ifl->ifl_unit);
  return 0;
}

// ---- interface tables ----

void *itable32_lookup(struct itable32 *t, uint32_t idx) {
  // NULL before the table has arrays, or for an index at or past it_size.
  if (t == NULL || t->it_entries == NULL || idx >= t->it_size) {
    return NULL;
  }
  return t->it_entries[idx];
}

// The entries pointer is the only gate, so both arrays are allocated together, zeroed, on first
// use.
static void itable_ready(struct itable32 *t) {
  if (t->it_entries == NULL) {
    t->it_size = IFTABLE_SIZE;
    t->it_entries =
        static_cast<void **>(malloc(IFTABLE_SIZE * sizeof(void *), M_IFPFE, M_WAITOK | M_ZERO));
    t->it_chassis_local =
        static_cast<int *>(malloc(IFTABLE_SIZE * sizeof(int), M_IFPFE, M_WAITOK | M_ZERO));
  }
}

// An out-of-range index is ignored silently, though the arrays are still allocated.
void itable32_set(struct itable32 *t, uint32_t idx, void *entry) {
  itable_ready(t);
  if (idx < t->it_size) {
    t->it_entries[idx] = entry;
  }
}

void itable32_set_chassis_local(struct itable32 *t, uint32_t idx, int n) {
  itable_ready(t);
  if (idx < t->it_size) {
    t->it_chassis_local[idx] = n;
    qkern_record("itable32_set_chassis_local(%u, %d)", idx, n);
  }
}

// 0 before any setting or for an out-of-range index.
int itable32_chassis_local(struct itable32 *t, uint32_t idx) {
  return t->it_chassis_local != NULL && idx < t->it_size ? t->it_chassis_local[idx] : 0;
}

void ift_set_chassis_local(struct ifd_table *t, int n) {
  t->ift_chassis_local = n;
  qkern_record("ift_set_chassis_local(%d)", n);
}

void nhid_set_num_chassis_locals(int n) {
  nhid_num_chassis_locals = n;
  qkern_record("nhid_set_num_chassis_locals(%d)", n);
}

} // extern "C"

extern "C" {

int ifd_is_ep(struct ifnet *ifp) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  return ifd != NULL && ifd->ifd_is_ep;
}

// 0 when the interface has no device record.
int ifd_get_ep_anchor_id(struct ifnet *ifp) {
  struct ifd_pfe *ifd = ifd_pfe_of(ifp);
  return ifd != NULL ? ifd->ifd_ep_anchor : 0;
}

} // extern "C"
