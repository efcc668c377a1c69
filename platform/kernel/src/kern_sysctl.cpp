// The kernel sysctl tree of the shim: static roots (hw, net, machdep, debug,
// kern), oids added at run time through contexts, the standard handlers and
// in-kernel access by name. The tree's shape is guarded by tree_lock;
// handlers run without it, as in the kernel (they guard their own values).
// Every leaf is registered with the shared store as it is added, unless a
// test turned registration off.
#include <algorithm>
#include <pthread.h>
#include <string_view>
#include <vector>

#include <kern/malloc.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <kern/systm.h>

#include "shim_internal.h"

// Context entry, linked newest first through next, naming one oid added under the context.
struct sysctl_ctx_entry {
  struct sysctl_oid *entry;
  struct sysctl_ctx_entry *next;
};

extern "C" {
// Head of the top level; the five lists below hold the static roots' children.
struct sysctl_oid_list sysctl__children;
struct sysctl_oid_list sysctl__hw_children;
struct sysctl_oid_list sysctl__net_children;
struct sysctl_oid_list sysctl__machdep_children;
struct sysctl_oid_list sysctl__debug_children;
struct sysctl_oid_list sysctl__kern_children;
}

namespace {

// Guards the tree's shape and next_auto, which rises once for each OID_AUTO oid.
pthread_mutex_t tree_lock = PTHREAD_MUTEX_INITIALIZER;
bool roots_ready;
int register_with_store = 1;
int next_auto = 0x100; // OID_AUTO numbers start here, as in the kernel

struct root_def {
  const char *name;
  int number;
  struct sysctl_oid_list *kids;
};
// Top-level nodes with fixed numbers, in the same order as root_oids.
const root_def root_defs[] = {
    {"kern", 1, &sysctl__kern_children},       {"net", 4, &sysctl__net_children},
    {"debug", 5, &sysctl__debug_children},     {"hw", 6, &sysctl__hw_children},
    {"machdep", 7, &sysctl__machdep_children},
};
struct sysctl_oid root_oids[nitems(root_defs)];

// Runs lazily under tree_lock, linking the roots into the top list in table order. The tree walks
// and sysctl_add_oid call it first.
void roots_init_locked() {
  if (roots_ready) {
    return;
  }
  struct sysctl_oid **tail = &sysctl__children.slh_first;
  for (size_t i = 0; i < nitems(root_defs); i++) {
    struct sysctl_oid *o = &root_oids[i];
    o->oid_parent = &sysctl__children;
    o->oid_number = root_defs[i].number;
    o->oid_kind = CTLTYPE_NODE | CTLFLAG_RW;
    o->oid_arg1 = root_defs[i].kids;
    o->oid_name = root_defs[i].name;
    o->oid_fmt = "N";
    o->oid_refcnt = 1;
    strlcpy(o->oid_path, root_defs[i].name, sizeof(o->oid_path));
    *tail = o;
    tail = &o->oid_next;
  }
  roots_ready = true;
}

// The children of a node: static roots keep theirs in the named lists.
struct sysctl_oid_list *kids_of(struct sysctl_oid *o) {
  // A static root's oid_children stays unused, because its children live in the named list from
  // root_defs.
  for (size_t i = 0; i < nitems(root_oids); i++) {
    if (o == &root_oids[i]) {
      return root_defs[i].kids;
    }
  }
  return &o->oid_children;
}

// The dotted name of the node that owns a children list ("" for the top).
const char *path_of_list(struct sysctl_oid_list *list) {
  // For other lists it recovers the owning oid by subtracting the offset of oid_children. This
  // holds only for lists embedded in an oid, as kids_of returns them.
  if (list == &sysctl__children) {
    return "";
  }
  for (size_t i = 0; i < nitems(root_defs); i++) {
    if (list == root_defs[i].kids) {
      return root_defs[i].name;
    }
  }
  auto *owner = reinterpret_cast<struct sysctl_oid *>(reinterpret_cast<char *>(list) -
                                                      offsetof(struct sysctl_oid, oid_children));
  return owner->oid_path;
}

// Exact name match; the first one wins.
struct sysctl_oid *find_child_locked(struct sysctl_oid_list *list, std::string_view name) {
  for (struct sysctl_oid *o = list->slh_first; o != nullptr; o = o->oid_next) {
    if (name == o->oid_name) {
      return o;
    }
  }
  return nullptr;
}

// Walks the dotted name one part at a time. "kern.foo" finds kern at the top, then foo in kern's
// list. A part after a leaf fails because the list becomes null. An empty name returns nullptr,
// and a trailing dot as in "net." returns the net node.
struct sysctl_oid *find_locked(const char *name) {
  roots_init_locked();
  struct sysctl_oid_list *list = &sysctl__children;
  struct sysctl_oid *o = nullptr;
  std::string_view rest(name);
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (list == nullptr) {
      return nullptr;
    }
    o = find_child_locked(list, part);
    if (o == nullptr) {
      return nullptr;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    rest = rest.substr(dot + 1);
    list = ((o->oid_kind & CTLTYPE) == CTLTYPE_NODE) ? kids_of(o) : nullptr;
  }
  return o;
}

// Unlinks through the link pointer; does nothing when o is not in its parent's list.
void unlink_locked(struct sysctl_oid *o) {
  for (struct sysctl_oid **pp = &o->oid_parent->slh_first; *pp != nullptr; pp = &(*pp)->oid_next) {
    if (*pp == o) {
      *pp = o->oid_next;
      return;
    }
  }
}

// Initial value of a tunable leaf from the kernel environment.
void fetch_tunable(struct sysctl_oid *o) {
  // Reads the environment variable named by the full dotted path into arg1. Strings need a
  // positive arg2 as their capacity, and other types are left alone.
  if (o->oid_arg1 == nullptr) {
    return;
  }
  switch (o->oid_kind & CTLTYPE) {
  case CTLTYPE_INT:
    getenv_int(o->oid_path, static_cast<int *>(o->oid_arg1));
    break;
  case CTLTYPE_UINT:
    getenv_uint(o->oid_path, static_cast<unsigned int *>(o->oid_arg1));
    break;
  case CTLTYPE_LONG:
    getenv_long(o->oid_path, static_cast<long *>(o->oid_arg1));
    break;
  case CTLTYPE_ULONG:
    getenv_ulong(o->oid_path, static_cast<unsigned long *>(o->oid_arg1));
    break;
  case CTLTYPE_STRING:
    if (o->oid_arg2 > 0) {
      getenv_string(o->oid_path, static_cast<char *>(o->oid_arg1), (int)o->oid_arg2);
    }
    break;
  default:
    break;
  }
}

// Zeroed thread for the kernel's own requests.
struct thread kernel_td; // the kernel's own requests: no credentials, so root

// A node without a handler gives EISDIR. A write needs CTLFLAG_WR, and priv_check too unless
// CTLFLAG_ANYBODY is set; all checks come before the handler runs. Reads skip permission checks.
int run_request(struct sysctl_oid *o, struct sysctl_req *req) {
  if ((o->oid_kind & CTLTYPE) == CTLTYPE_NODE && o->oid_handler == nullptr) {
    return EISDIR;
  }
  if (req->newptr != nullptr) {
    if (!(o->oid_kind & CTLFLAG_WR)) {
      return EPERM;
    }
    if (!(o->oid_kind & CTLFLAG_ANYBODY)) {
      int error = priv_check(req->td, PRIV_SYSCTL_WRITE);
      if (error != 0) {
        return error;
      }
    }
  }
  if (o->oid_handler == nullptr) {
    return EINVAL;
  }
  return o->oid_handler(o, o->oid_arg1, o->oid_arg2, req);
}

} // namespace

// oldlen counts only when both the buffer and its length are given. *oldlenp receives oldidx, the
// full size the handler tried to write, which can exceed the buffer.
int tavix::kernel::sysctl_leaf_request(struct sysctl_oid *oidp, void *oldp, size_t *oldlenp,
                                       const void *newp, size_t newlen) {
  struct sysctl_req req {};
  req.td = curthread;
  req.oldptr = oldp;
  req.oldlen = (oldp != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
  req.newptr = newp;
  req.newlen = newp != nullptr ? newlen : 0;
  int error = run_request(oidp, &req);
  if (oldlenp != nullptr) {
    *oldlenp = req.oldidx;
  }
  return error;
}

// Collects leaves under the lock with an explicit stack. CTLFLAG_SKIP entries are skipped, whole
// subtrees for nodes, unless with_hidden is set. It then sorts by path and calls fn outside the
// lock, so fn may run handlers or add oids.
void tavix::kernel::sysctl_for_each_leaf(void (*fn)(void *ctx, struct sysctl_oid *oidp), void *ctx,
                                         bool with_hidden) {
  std::vector<struct sysctl_oid *> leaves;
  pthread_mutex_lock(&tree_lock);
  roots_init_locked();
  std::vector<struct sysctl_oid_list *> todo{&sysctl__children};
  while (!todo.empty()) {
    struct sysctl_oid_list *l = todo.back();
    todo.pop_back();
    for (struct sysctl_oid *o = l->slh_first; o != nullptr; o = o->oid_next) {
      if (!with_hidden && (o->oid_kind & CTLFLAG_SKIP) != 0) {
        continue;
      }
      if ((o->oid_kind & CTLTYPE) == CTLTYPE_NODE) {
        todo.push_back(kids_of(o));
      } else {
        leaves.push_back(o);
      }
    }
  }
  pthread_mutex_unlock(&tree_lock);
  std::sort(leaves.begin(), leaves.end(), [](struct sysctl_oid *a, struct sysctl_oid *b) {
    return strcmp(a->oid_path, b->oid_path) < 0;
  });
  for (struct sysctl_oid *o : leaves) {
    fn(ctx, o);
  }
}

extern "C" {

// Copies what fits but always advances oldidx by l, so a size probe with no buffer learns the
// total. oldlen 4 and l 8 copy 4, leave oldidx 8 and give ENOMEM.
int sysctl_req_out(struct sysctl_req *req, const void *p, size_t l) {
  size_t i = 0;
  if (req->oldptr != nullptr && req->oldidx < req->oldlen) {
    i = std::min(l, req->oldlen - req->oldidx);
    memcpy(static_cast<char *>(req->oldptr) + req->oldidx, p, i);
  }
  req->oldidx += l;
  if (req->oldptr != nullptr && i != l) {
    return ENOMEM;
  }
  return 0;
}

// No new value is a no-op. Fewer than l bytes left gives EINVAL without copying.
int sysctl_req_in(struct sysctl_req *req, void *p, size_t l) {
  if (req->newptr == nullptr) {
    return 0;
  }
  if (req->newlen - req->newidx < l) {
    return EINVAL;
  }
  memcpy(p, static_cast<const char *>(req->newptr) + req->newidx, l);
  req->newidx += l;
  return 0;
}

// A null arg1 makes arg2 a read-only constant, refused on write with EPERM. The old value goes out
// before any new one is read in; the long and 64-bit handlers do the same.
int sysctl_handle_int(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int tmpout = arg1 != nullptr ? *static_cast<int *>(arg1) : (int)arg2;
  int error = SYSCTL_OUT(req, &tmpout, sizeof(int));
  if (error != 0 || req->newptr == nullptr) {
    return error;
  }
  if (arg1 == nullptr) {
    return EPERM;
  }
  return SYSCTL_IN(req, arg1, sizeof(int));
}

int sysctl_handle_long(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  long tmpout = arg1 != nullptr ? *static_cast<long *>(arg1) : (long)arg2;
  int error = SYSCTL_OUT(req, &tmpout, sizeof(long));
  if (error != 0 || req->newptr == nullptr) {
    return error;
  }
  if (arg1 == nullptr) {
    return EPERM;
  }
  return SYSCTL_IN(req, arg1, sizeof(long));
}

int sysctl_handle_64(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int64_t tmpout = arg1 != nullptr ? *static_cast<int64_t *>(arg1) : (int64_t)arg2;
  int error = SYSCTL_OUT(req, &tmpout, sizeof(int64_t));
  if (error != 0 || req->newptr == nullptr) {
    return error;
  }
  if (arg1 == nullptr) {
    return EPERM;
  }
  return SYSCTL_IN(req, arg1, sizeof(int64_t));
}

// An arg2 of zero means a read-only string sized by its length. Otherwise arg2 is the capacity:
// arg2 16 with "abc" sends 4 bytes, and a new value of 16 bytes is refused because the NUL must
// fit.
int sysctl_handle_string(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  char *s = static_cast<char *>(arg1);
  bool ro_string = false;
  if (arg2 == 0) {
    arg2 = (intmax_t)strlen(s) + 1;
    ro_string = true;
  }
  size_t outlen = strnlen(s, (size_t)arg2 - 1) + 1;
  int error;
  if (req->oldptr != nullptr && !ro_string) {
    // Copy first so a concurrent writer cannot tear what is sent.
    char *tmp = static_cast<char *>(malloc(outlen, M_SYSCTLOID, M_WAITOK));
    memcpy(tmp, s, outlen - 1);
    tmp[outlen - 1] = '\0';
    error = SYSCTL_OUT(req, tmp, outlen);
    free(tmp, M_SYSCTLOID);
  } else {
    error = SYSCTL_OUT(req, s, outlen);
  }
  if (error != 0 || req->newptr == nullptr) {
    return error;
  }
  if (ro_string) {
    return EPERM;
  }
  size_t inlen = req->newlen - req->newidx;
  if (inlen >= (size_t)arg2) {
    return EINVAL;
  }
  error = SYSCTL_IN(req, s, inlen);
  s[inlen] = '\0';
  return error;
}

// The same arg2 bytes go out and come in, with no size check on the new value.
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int error = SYSCTL_OUT(req, arg1, (size_t)arg2);
  if (error != 0 || req->newptr == nullptr) {
    return error;
  }
  return SYSCTL_IN(req, arg1, (size_t)arg2);
}

int sysctl_ctx_init(struct sysctl_ctx_list *clist) {
  if (clist == nullptr) {
    return EINVAL;
  }
  clist->tqh_first = nullptr;
  return 0;
}

// Each call drops one reference, and the oid stays linked while others remain. A node with
// children is refused with ENOTEMPTY and its count restored. Store unregistering happens outside
// the lock, and del frees the heap name and oid.
int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse) {
  (void)recurse;
  if (oidp == nullptr) {
    return EINVAL;
  }
  pthread_mutex_lock(&tree_lock);
  if (--oidp->oid_refcnt > 0) {
    pthread_mutex_unlock(&tree_lock);
    return 0;
  }
  if ((oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE && oidp->oid_children.slh_first != nullptr) {
    oidp->oid_refcnt++;
    pthread_mutex_unlock(&tree_lock);
    return ENOTEMPTY;
  }
  unlink_locked(oidp);
  pthread_mutex_unlock(&tree_lock);
  if (oidp->oid_published) {
    tavix::kernel::store_unregister(oidp);
  }
  if (del) {
    free(const_cast<char *>(oidp->oid_name), M_SYSCTLOID);
    free(oidp, M_SYSCTLOID);
  }
  return 0;
}

int sysctl_ctx_free(struct sysctl_ctx_list *clist) {
  if (clist == nullptr) {
    return EINVAL;
  }
  // Newest first, so children go before the nodes they hang from.
  std::vector<struct sysctl_ctx_entry *> entries;
  for (struct sysctl_ctx_entry *e = clist->tqh_first; e != nullptr; e = e->next) {
    entries.push_back(e);
  }
  // Entries are gathered first because each is freed in the loop. Removal errors are ignored, and
  // a node shared with another context survives through its count.
  for (struct sysctl_ctx_entry *e : entries) {
    sysctl_remove_oid(e->entry, 1, 0);
    free(e, M_SYSCTLOID);
  }
  clist->tqh_first = nullptr;
  return 0;
}

// The name must be non-empty and contain no dot. An existing node of the same name is shared and
// returned unchanged, ignoring the new args; a clash with a leaf gives nullptr.
struct sysctl_oid *sysctl_add_oid(struct sysctl_ctx_list *clist, struct sysctl_oid_list *parent,
                                  int nbr, const char *name, unsigned int kind, void *arg1,
                                  intmax_t arg2, sysctl_handler_t handler, const char *fmt,
                                  const char *descr) {
  if (parent == nullptr || name == nullptr || *name == '\0' || strchr(name, '.') != nullptr) {
    return nullptr;
  }
  pthread_mutex_lock(&tree_lock);
  roots_init_locked();
  struct sysctl_oid *o = find_child_locked(parent, name);
  if (o != nullptr) {
    if ((o->oid_kind & CTLTYPE) == CTLTYPE_NODE && (kind & CTLTYPE) == CTLTYPE_NODE) {
      o->oid_refcnt++;
    } else {
      pthread_mutex_unlock(&tree_lock);
      printf("can't re-use a leaf (%s)!\n", name);
      return nullptr;
    }
  } else {
    const char *ppath = path_of_list(parent);
    size_t plen = strlen(ppath), nlen = strlen(name);
    // The dot byte is counted even at the top level, where none is written.
    if (plen + 1 + nlen >= sizeof(o->oid_path)) {
      pthread_mutex_unlock(&tree_lock);
      printf("sysctl: name %s.%s too long\n", ppath, name);
      return nullptr;
    }
    o = static_cast<struct sysctl_oid *>(malloc(sizeof(*o), M_SYSCTLOID, M_WAITOK | M_ZERO));
    size_t nl = strlen(name) + 1;
    char *copy = static_cast<char *>(malloc(nl, M_SYSCTLOID, M_WAITOK));
    memcpy(copy, name, nl);
    o->oid_parent = parent;
    // OID_AUTO numbers rise from 0x100: 0x100, then 0x101.
    o->oid_number = nbr == OID_AUTO ? next_auto++ : nbr;
    o->oid_kind = kind | CTLFLAG_DYN;
    o->oid_arg1 = arg1;
    o->oid_arg2 = arg2;
    o->oid_name = copy;
    o->oid_handler = handler;
    o->oid_fmt = fmt;
    o->oid_descr = descr;
    o->oid_refcnt = 1;
    memcpy(o->oid_path, ppath, plen);
    size_t at = plen;
    if (plen > 0) {
      o->oid_path[at++] = '.';
    }
    memcpy(o->oid_path + at, name, nlen + 1);
    // Appended at the tail, so listings before sorting follow insertion order.
    struct sysctl_oid **tail = &parent->slh_first;
    while (*tail != nullptr) {
      tail = &(*tail)->oid_next;
    }
    *tail = o;
    // Tunable leaves take their environment value before they are registered.
    if ((kind & CTLTYPE) != CTLTYPE_NODE && (kind & CTLFLAG_TUN)) {
      fetch_tunable(o);
    }
  }
  pthread_mutex_unlock(&tree_lock);
  // The context entry is pushed at the head, also for a shared node.
  if (clist != nullptr) {
    auto *e = static_cast<struct sysctl_ctx_entry *>(
        malloc(sizeof(struct sysctl_ctx_entry), M_SYSCTLOID, M_WAITOK));
    e->entry = o;
    e->next = clist->tqh_first;
    clist->tqh_first = e;
  }
  // Leaves are registered outside the lock, once, unless registration is off.
  if ((kind & CTLTYPE) != CTLTYPE_NODE && register_with_store && !o->oid_published) {
    tavix::kernel::store_register(o);
  }
  return o;
}

struct sysctl_oid *sysctl_find_oid_by_name(const char *name) {
  pthread_mutex_lock(&tree_lock);
  struct sysctl_oid *o = find_locked(name);
  pthread_mutex_unlock(&tree_lock);
  return o;
}

// A null td uses kernel_td. retval gets the bytes stored, capped at oldlen when a buffer is given.
// *oldlenp is updated only for size probes, with the needed size.
int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
                        const void *newp, size_t newlen, size_t *retval, int flags) {
  struct sysctl_oid *o = sysctl_find_oid_by_name(name);
  if (o == nullptr) {
    return ENOENT;
  }
  struct sysctl_req req {};
  req.td = td != nullptr ? td : &kernel_td;
  req.oldptr = old;
  req.oldlen = (old != nullptr && oldlenp != nullptr) ? *oldlenp : 0;
  req.newptr = newp;
  req.newlen = newp != nullptr ? newlen : 0;
  req.flags = flags;
  int error = run_request(o, &req);
  size_t produced = req.oldidx;
  if (old != nullptr && produced > req.oldlen) {
    produced = req.oldlen;
  }
  if (retval != nullptr) {
    *retval = produced;
  }
  if (oldlenp != nullptr && old == nullptr) {
    *oldlenp = req.oldidx;
  }
  return error;
}

// Affects only oids added afterwards.
void kern_sysctl_set_register(int on) {
  register_with_store = on;
}

namespace {
struct walk_ctx {
  kern_sysctl_walk_fn fn;
  void *ctx;
};
// Reads each leaf as kernel_td into a zeroed 256-byte buffer. On ENOMEM with more needed it
// retries at exactly oldidx: a 300-byte leaf gets a second try with 300. Errors report length 0.
void walk_one(void *p, struct sysctl_oid *o) {
  auto *w = static_cast<walk_ctx *>(p);
  size_t cap = 256;
  for (;;) {
    char *buf = static_cast<char *>(malloc(cap, M_TEMP, M_WAITOK | M_ZERO));
    struct sysctl_req req {};
    req.td = &kernel_td;
    req.oldptr = buf;
    req.oldlen = cap;
    int error = run_request(o, &req);
    if (error == ENOMEM && req.oldidx > cap) {
      cap = req.oldidx;
      free(buf, M_TEMP);
      continue;
    }
    w->fn(w->ctx, o->oid_path, o->oid_kind, buf, error == 0 ? req.oldidx : 0, error);
    free(buf, M_TEMP);
    return;
  }
}
} // namespace

// A listing, as the kernel's name iteration gives it: hidden leaves and
// nodes are left out, though each stays reachable by its name.
void kern_sysctl_walk(kern_sysctl_walk_fn fn, void *ctx) {
  walk_ctx w{fn, ctx};
  tavix::kernel::sysctl_for_each_leaf(walk_one, &w, false);
}

} // extern "C"

// Like kern_sysctl_walk but with hidden leaves and subtrees included.
void tavix::kernel::sysctl_walk_all(kern_sysctl_walk_fn fn, void *ctx) {
  walk_ctx w{fn, ctx};
  tavix::kernel::sysctl_for_each_leaf(walk_one, &w, true);
}
