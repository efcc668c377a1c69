// The platform kernel's next-hop services (qkern/qnh.h): the logical
// interface table, the interface predicates over the device records, the
// VPLS auxiliary table, the master engine's replicated control block, and a
// queue standing for the routing-socket interface-state machine, whose
// requests complete only when a test says the hardware is done with them.
//
// One mutex guards the tables and the queue; the module's own state stays
// under the network lock, which completions take as the state machine does.
#include <pthread.h>

#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/systm.h>
#include <net/if_pfe.h>
#include <qkern/qnh.h>

MALLOC_DEFINE(M_QNH, "qnh", "next-hop service fakes");

namespace {

// 65536 logical interfaces: the unit counter of a test process stays far
// below; a larger index is refused rather than grown.
constexpr uint32_t kIflTableSize = 65536;

pthread_mutex_t nh_lock = PTHREAD_MUTEX_INITIALIZER;
struct itable32 ifl_table_rec;

// VPLS auxiliary entries: a short list, scanned (tests hold a handful).
constexpr int kVplsAuxMax = 64;
struct vpls_aux_entry vpls_aux[kVplsAuxMax];
int vpls_aux_count;

struct rtcb *current_rtcb;

// Queued requests, oldest first.
struct rts_ifstate_req *queue_head, **queue_tail = &queue_head;
int queue_len;

struct ifd_pfe *device_of(struct ifl *ifl) {
  return ifl != NULL ? ifd_pfe_of(ifl->ifl_ifd) : NULL;
}

} // namespace

extern "C" {

struct itable32 *ifl_itable = &ifl_table_rec;

int ifl_itable_add(struct ifl *ifl) {
  if (ifl == NULL || ifl->ifl_index >= kIflTableSize) {
    return EINVAL;
  }
  pthread_mutex_lock(&nh_lock);
  if (ifl_table_rec.it_entries == NULL) {
    ifl_table_rec.it_entries =
        static_cast<void **>(malloc(kIflTableSize * sizeof(void *), M_QNH, M_WAITOK | M_ZERO));
    ifl_table_rec.it_size = kIflTableSize;
  }
  ifl_table_rec.it_entries[ifl->ifl_index] = ifl;
  pthread_mutex_unlock(&nh_lock);
  return 0;
}

int is_aggregate_ifl(struct ifl *ifl) {
  struct ifd_pfe *ifd = device_of(ifl);
  return ifd != NULL && ifd->ifd_aggregate != 0;
}

int ifl_is_ep(struct ifl *ifl) {
  struct ifd_pfe *ifd = device_of(ifl);
  return ifd != NULL && ifd->ifd_is_ep != 0 && ifd->ifd_aggregate == 0;
}

int ifl_is_ep_lag(struct ifl *ifl) {
  struct ifd_pfe *ifd = device_of(ifl);
  return ifd != NULL && ifd->ifd_is_ep != 0 && ifd->ifd_aggregate != 0;
}

int ifl_type_code(struct ifl *ifl) {
  struct ifd_pfe *ifd = device_of(ifl);
  return ifd != NULL ? ifd->ifd_devtype : 0;
}

uint32_t ifl_hw_index(struct ifl *ifl) {
  struct ifd_pfe *ifd = device_of(ifl);
  return ifd != NULL ? ifd->ifd_hw_index : 0;
}

// ---- VPLS auxiliary table ----

const struct vpls_aux_entry *vpls_aux_lookup(uint32_t ifl_index) {
  const struct vpls_aux_entry *found = NULL;
  pthread_mutex_lock(&nh_lock);
  for (int i = 0; i < vpls_aux_count && found == NULL; i++) {
    if (vpls_aux[i].va_ifl_index == ifl_index) {
      found = &vpls_aux[i];
    }
  }
  pthread_mutex_unlock(&nh_lock);
  return found;
}

void qkern_vpls_aux_set(uint32_t ifl_index, long flags) {
  pthread_mutex_lock(&nh_lock);
  int i = 0;
  while (i < vpls_aux_count && vpls_aux[i].va_ifl_index != ifl_index) {
    i++;
  }
  if (flags < 0) {
    if (i < vpls_aux_count) {
      vpls_aux[i] = vpls_aux[--vpls_aux_count];
    }
  } else if (i < vpls_aux_count || vpls_aux_count < kVplsAuxMax) {
    if (i == vpls_aux_count) {
      vpls_aux_count++;
    }
    vpls_aux[i] = {ifl_index, (uint32_t)flags};
  }
  pthread_mutex_unlock(&nh_lock);
}

// ---- replicated state ----

struct rtcb *tavix_get_current_rtcb(void) {
  return __atomic_load_n(&current_rtcb, __ATOMIC_ACQUIRE);
}

void qkern_set_current_rtcb(struct rtcb *rc) {
  __atomic_store_n(&current_rtcb, rc, __ATOMIC_RELEASE);
}

// ---- deferred interface-state requests ----

struct rts_ifstate_req *rts_ifstate_substruct_request(int kind, size_t size) {
  auto *req = static_cast<struct rts_ifstate_req *>(
      malloc(sizeof(struct rts_ifstate_req) + size, M_QNH, M_NOWAIT | M_ZERO));
  if (req == NULL) {
    return NULL;
  }
  req->rq_kind = kind;
  req->rq_size = size;
  req->rq_data = req + 1;
  return req;
}

void rts_ifstate_req_free(struct rts_ifstate_req *req) {
  free(req, M_QNH);
}

int rts_rt_ifstate_change_for_type(void *rt, struct rts_ifstate_req *req, rts_ifstate_done_t done) {
  if (rt == NULL || req == NULL || done == NULL) {
    return EINVAL;
  }
  req->rq_rt = rt;
  req->rq_done = done;
  req->rq_next = NULL;
  pthread_mutex_lock(&nh_lock);
  *queue_tail = req;
  queue_tail = &req->rq_next;
  queue_len++;
  pthread_mutex_unlock(&nh_lock);
  return 0;
}

int qkern_rts_ifstate_pending(void) {
  pthread_mutex_lock(&nh_lock);
  int n = queue_len;
  pthread_mutex_unlock(&nh_lock);
  return n;
}

int qkern_rts_ifstate_complete(int n) {
  int done = 0;
  while (n < 0 || done < n) {
    pthread_mutex_lock(&nh_lock);
    struct rts_ifstate_req *req = queue_head;
    if (req != NULL) {
      queue_head = req->rq_next;
      if (queue_head == NULL) {
        queue_tail = &queue_head;
      }
      queue_len--;
    }
    pthread_mutex_unlock(&nh_lock);
    if (req == NULL) {
      break;
    }
    // The completion runs as the state machine would, under the network
    // lock and outside the queue's own lock (it may queue again).
    net_qlock_rw_wlock();
    req->rq_done(req);
    net_qlock_rw_wunlock();
    rts_ifstate_req_free(req);
    done++;
  }
  return done;
}

} // extern "C"
