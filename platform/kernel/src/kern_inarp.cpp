// Recorders of the kernel's ARP and internal-route services and its
// Ethernet IPv4 procedure set (net/in_arp.h).
#include <pthread.h>

#include <map>

#include <kern/errno.h>
#include <kern/systm.h>
#include <net/in_arp.h>
#include <qkern/qvt.h>

namespace {

// Guards the preset answers and both maps, so settings made by the test thread are seen by kernel
// threads.
pthread_mutex_t arp_lock = PTHREAD_MUTEX_INITIALIZER;
// rt_creates starts at 1, so an RTM_ADD hands back its route by default. The error answers start
// at 0, so calls succeed until told otherwise.
int rt_err, rt_creates = 1, ifa_err, iri_err;
// Created on the first kern_rt_table_ifl_set. While null, no table is mapped.
std::map<int, struct ifl *> *table_ifls;
struct vc_if {
  char name[16];
  int index;
};
std::map<int, vc_if> *vc_ifs;

int load(const int *v) {
  pthread_mutex_lock(&arp_lock);
  int r = *v;
  pthread_mutex_unlock(&arp_lock);
  return r;
}

void store(int *v, int x) {
  pthread_mutex_lock(&arp_lock);
  *v = x;
  pthread_mutex_unlock(&arp_lock);
}

} // namespace

extern "C" {

const struct iff_procs in_ether_procs = {arp_rtrequest_proc, arp_ifarequest, arp_driver_nh};

// Records the call, then returns the preset error. *ret gets rt only with no error, op RTM_ADD and
// creates nonzero; otherwise it gets NULL. For example, after answer(0, 0) an add returns 0 with
// *ret NULL.
int arp_rtrequest(int op, struct rtentry *rt, uint32_t nh_idx, struct rtentry **ret) {
  qkern_record("arp_rtrequest(%d, 0x%08x/%d, %u)", op, rt != NULL ? rt->rt_dst : 0,
               rt != NULL ? rt->rt_plen : 0, nh_idx);
  int err = load(&rt_err);
  if (ret != NULL) {
    *ret = err == 0 && op == RTM_ADD && load(&rt_creates) ? rt : NULL;
  }
  return err;
}

int arp_rtrequest_proc(int op, struct rtentry *rt, struct rtentry **ret) {
  return arp_rtrequest(op, rt, NH_INDEX_NULL, ret);
}

int arp_ifarequest(int op, struct ifl *ifl, uint32_t addr) {
  (void)ifl;
  qkern_record("arp_ifarequest(%d, 0x%08x)", op, addr);
  return load(&ifa_err);
}

int arp_driver_nh(int op, struct rtentry *rt) {
  (void)rt;
  qkern_record("arp_driver_nh(%d)", op);
  return 0;
}

int tnp_global_iri_rt_update(int op, uint32_t dst, int plen, struct ifl *ifl) {
  qkern_record("tnp_global_iri_rt_update(%d, 0x%08x/%d, %s)", op, dst, plen,
               ifl != NULL ? "ifl" : "none");
  return load(&iri_err);
}

// NULL for a table never mapped or while no map exists.
struct ifl *rt_table_ifl(int table) {
  pthread_mutex_lock(&arp_lock);
  struct ifl *r = NULL;
  if (table_ifls != nullptr) {
    auto it = table_ifls->find(table);
    r = it != table_ifls->end() ? it->second : NULL;
  }
  pthread_mutex_unlock(&arp_lock);
  return r;
}

void kern_arp_rtrequest_answer(int err, int creates) {
  store(&rt_err, err);
  store(&rt_creates, creates);
}

void kern_arp_ifarequest_answer(int err) {
  store(&ifa_err, err);
}

void kern_tnp_global_iri_answer(int err) {
  store(&iri_err, err);
}

void kern_rt_table_ifl_set(int table, struct ifl *ifl) {
  pthread_mutex_lock(&arp_lock);
  if (table_ifls == nullptr) {
    table_ifls = new std::map<int, struct ifl *>();
  }
  (*table_ifls)[table] = ifl;
  pthread_mutex_unlock(&arp_lock);
}

// ENOENT for a number never set or erased. The name is truncated to size.
int qvt_vc_get_virtual_interface_info(int n, char *name, size_t size, int *index) {
  pthread_mutex_lock(&arp_lock);
  int err = ENOENT;
  if (vc_ifs != nullptr) {
    auto it = vc_ifs->find(n);
    if (it != vc_ifs->end()) {
      strlcpy(name, it->second.name, size);
      *index = it->second.index;
      err = 0;
    }
  }
  pthread_mutex_unlock(&arp_lock);
  return err;
}

// A NULL name erases the entry. Otherwise the entry is created or overwritten, with the name cut
// to 15 characters.
void kern_vc_virtual_interface_set(int n, const char *name, int index) {
  pthread_mutex_lock(&arp_lock);
  if (vc_ifs == nullptr) {
    vc_ifs = new std::map<int, vc_if>();
  }
  if (name == NULL) {
    vc_ifs->erase(n);
  } else {
    vc_if &v = (*vc_ifs)[n];
    strlcpy(v.name, name, sizeof(v.name));
    v.index = index;
  }
  pthread_mutex_unlock(&arp_lock);
}

} // extern "C"
