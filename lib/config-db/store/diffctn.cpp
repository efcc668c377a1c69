// Diff containers: process-local stand-ins for real objects holding an
// ordered set of chosen children, found by the real object's oid, so code
// that walks containers can walk the children that take part in a
// difference. They never reach the database file.
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Process memory below 4 GiB: links are plain 32-bit addresses.
struct Ref {
  dbm_patnode_t node; // key: the child's address at offset 12
  uint32_t child;
  uint32_t next;
  uint32_t prev;
};
// The size check pins the layout the patricia key relies on: the 12-byte node comes first, so the
// 4-byte child field sits right after it.
static_assert(sizeof(Ref) == 24);

// Begins with a copy of the real object's header, so it carries that object's oid and is keyed by
// it in g_tree; head is the first Ref of a circular doubly linked ring (0 when empty), and cursor
// remembers the last Ref a walk returned.
struct Diff {
  ddl_object_t hdr;
  uint32_t unused[2]; // 48
  uint32_t head;      // 56
  uint32_t cursor;    // 60
  dbm_patroot_t refs; // 64
};
static_assert(sizeof(Diff) == 72);

template <typename T = void> T *P(uint32_t a) {
  return reinterpret_cast<T *>(uintptr_t(a));
}
// A keeps only the low 32 bits, so a link is valid only because every allocation lies below 4 GiB.
uint32_t A(const void *p) {
  return uint32_t(uintptr_t(p));
}

// Null until the first db_diff_container_clean call allocates it; find and make give nullptr while
// it is null.
dbm_patroot_t *g_tree; // process-wide diff-container tree (in the arena)

// An empty tree gives nullptr without a search; otherwise the 4-byte oid is the key.
Diff *find(const void *o) {
  if (!o || !g_tree || g_tree->pr_top == DB_OFFSET_NULL)
    return nullptr;
  uint32_t oid = obj(o)->do_oid;
  return static_cast<Diff *>(dbm_patricia_get(g_tree, 4, &oid));
}

// The key is the child's address, the same value add stores in Ref::child.
Ref *ref_of(Diff *d, const void *child) {
  if (d->refs.pr_top == DB_OFFSET_NULL)
    return nullptr;
  uint32_t key = A(child);
  return static_cast<Ref *>(dbm_patricia_get(&d->refs, 4, &key));
}

// Copies the parent's header so oid and version match, resets its tree node, points do_parent at
// the grandparent and keeps only the inactive flag; if g_tree refuses it, the memory is freed.
Diff *make(void *parent) {
  if (!g_tree)
    return nullptr;
  auto *d = static_cast<Diff *>(ddl_calloc(nullptr, 1, sizeof(Diff)));
  if (!d)
    return nullptr;
  memcpy(&d->hdr, parent, sizeof(ddl_object_t));
  dbm_patricia_node_init_length(&d->hdr.do_node, 0);
  void *gp = dom_get_parent(parent);
  d->hdr.do_parent = gp ? A(gp) : DB_OFFSET_NULL;
  d->hdr.do_model = MODEL_DIFFCTN;
  uint64_t inactive = ddl_object_flags(parent) & DOF_INACTIVE;
  d->hdr.do_flags = inactive;
  d->head = d->cursor = 0;
  if (!dbm_patricia_add(g_tree, d)) {
    ddl_free(nullptr, d);
    return nullptr;
  }
  dbm_patricia_root_init(&d->refs, 0, 4, 0);
  return d;
}

} // namespace

// Creates the container on first use; returns 1 on failure and 0 on success, and also 0 for a
// duplicate child, which leaves the ring unchanged.
int dom_add_element_diff(void *, void *parent, void *child, ddl_node_t *, void *, int) {
  Diff *d = find(parent);
  if (!d && !(d = make(parent)))
    return 1;
  if (ref_of(d, child)) {
    tavs_dbgout("Duplicate child %p in container %p", child, static_cast<void *>(d));
    return 0;
  }
  auto *r = static_cast<Ref *>(ddl_calloc(nullptr, 1, sizeof(Ref)));
  if (!r)
    return 1;
  r->child = A(child);
  // The tree takes the reference first: one it refuses joins no ring either
  // and is given back, so every reference a walk meets is found by its key.
  dbm_patricia_node_init_length(&r->node, 4);
  if (!dbm_patricia_add(&d->refs, r)) {
    ddl_free(nullptr, r);
    ddl_node_t *cn = node_of(child);
    tavs_error("could not add '%s' to its diff container", cn ? ddl_node_name(cn) : "");
    return 1;
  }
  // A new Ref goes before head, at the ring's tail, so walks see children in insertion order:
  // after adding a, b and c the ring is a→b→c→a and head->prev is c.
  if (!d->head) {
    d->head = r->next = r->prev = A(r);
  } else {
    Ref *h = P<Ref>(d->head);
    Ref *last = P<Ref>(h->prev);
    r->next = A(h);
    r->prev = A(last);
    last->next = A(r);
    h->prev = A(r);
  }
  return 0;
}

// Returns 1 when either the container or the child is missing.
int dom_remove_element_diff(void *, void *parent, void *child, ddl_node_t *, int) {
  Diff *d = find(parent);
  Ref *r = d ? ref_of(d, child) : nullptr;
  if (!r)
    return 1;
  if (!dbm_patricia_delete(&d->refs, r)) {
    tavs_error("could not delete object from patricia tree");
    return 1; // still found by the tree: kept, in the ring too
  }
  // A Ref whose next is itself is the only member, so removing it empties the ring.
  if (r->next == A(r)) {
    d->head = 0;
  } else {
    P<Ref>(r->prev)->next = r->next;
    P<Ref>(r->next)->prev = r->prev;
    if (d->head == A(r))
      d->head = r->next;
  }
  // A cursor on the freed Ref is cleared, so the next step falls back to a lookup in the tree.
  if (d->cursor == A(r))
    d->cursor = 0;
  ddl_free(nullptr, r);
  return 0;
}

void *dom_first_element_diff(void *, void *ctn, const void *, int, void *, int) {
  Diff *d = find(ctn);
  if (!d || !d->head)
    return nullptr;
  // The cursor is parked on head so that the following next call can skip the lookup.
  d->cursor = d->head;
  return P(P<Ref>(d->head)->child);
}

void *dom_next_element_diff(void *, void *ctn, void *prev, const void *, int, void *, int) {
  Diff *d = find(ctn);
  if (!d || !prev)
    return nullptr;
  // If the cursor still holds prev, its Ref is used directly; otherwise prev is found by address,
  // so walks keep working after the cursor is cleared.
  Ref *r = d->cursor && P<Ref>(d->cursor)->child == A(prev) ? P<Ref>(d->cursor) : ref_of(d, prev);
  // Coming back to head means the ring has wrapped: with a→b→c, the next of c is a, so the result
  // is nullptr.
  if (!r || r->next == d->head)
    return nullptr;
  d->cursor = r->next;
  return P(P<Ref>(r->next)->child);
}

void *dom_prev_element_diff(void *, void *ctn, void *e, int) {
  Diff *d = find(ctn);
  Ref *r = d && e ? ref_of(d, e) : nullptr;
  // Head has no predecessor in a walk, even though its prev link points at the tail.
  if (!r || A(r) == d->head)
    return nullptr;
  d->cursor = r->prev;
  return P(P<Ref>(r->prev)->child);
}

int dom_empty_diff(void *, void *ctn, void *) {
  Diff *d = find(ctn);
  // Having no container also counts as empty.
  return !d || !d->head;
}

void dom_dump_diff(void *, void *, int, int) {}
int dom_count_values_diff(void *, void *, int) {
  return 0;
}

extern "C" void *db_diff_container(void *o, int changed_only) {
  Diff *d = find(o);
  // With changed_only set, a container without DOF_CHANGED is treated as absent.
  if (d && changed_only && !(ddl_object_flags(d) & DOF_CHANGED))
    return nullptr;
  return d;
}

extern "C" int db_diff_container_add(void *db, void *child, ddl_node_t *x) {
  void *parent = dom_get_parent(child);
  // A child without a parent has no container to join, so the result is 1.
  return parent ? dom_add_element_diff(db, parent, child, x, nullptr, 0) : 1;
}

extern "C" void db_diff_container_delete(void *db, void *child, ddl_node_t *x) {
  void *parent = dom_get_parent(child);
  if (parent)
    dom_remove_element_diff(db, parent, child, x, 0);
}

// Flags the container and its ancestors DOF_CHANGED; a versioned container also puts every
// ancestor up to the root on the changed-object list, while an unversioned one stops at the first
// ancestor already flagged.
extern "C" void db_diff_container_needed(void *o) {
  Diff *d = find(o);
  if (!d)
    return;
  bool versioned = d->hdr.do_version != 0;
  for (void *p = d; p; p = dom_get_parent(p)) {
    if (versioned) {
      db_changed_object_add(p);
    } else if (p != d && (ddl_object_flags(p) & DOF_CHANGED)) {
      break;
    }
    ddl_object_flags_set(p, DOF_CHANGED);
  }
}

// Re-keys the Ref to the new address, while its place in the ring, and so the walk order, stays
// the same.
extern "C" void db_diff_container_replace(void *child, void *nchild) {
  Diff *d = find(dom_get_parent(child));
  Ref *r = d ? ref_of(d, child) : nullptr;
  if (!r)
    return;
  if (!dbm_patricia_delete(&d->refs, r)) {
    tavs_error("could not delete object from patricia tree");
    return; // re-keyed in place, it would be found by neither key
  }
  r->child = A(nchild);
  dbm_patricia_node_init_length(&r->node, 4);
  dbm_patricia_add(&d->refs, r);
}

// The first call only creates the empty global tree; later calls take out each container, free its
// Refs by following the ring once from head, and then free the container.
extern "C" void db_diff_container_clean(void) {
  if (!g_tree) {
    g_tree = static_cast<dbm_patroot_t *>(ddl_calloc(nullptr, 1, sizeof(dbm_patroot_t)));
    if (g_tree)
      dbm_patricia_root_init(g_tree, 0, 4, 0);
    return;
  }
  while (g_tree->pr_top != DB_OFFSET_NULL) {
    auto *d = static_cast<Diff *>(dbm_patricia_find_next(g_tree, nullptr));
    // If a container cannot be taken out, the loop stops and leaves the rest in place.
    if (!d || !dbm_patricia_delete(g_tree, d))
      break;
    if (uint32_t h = d->head) {
      uint32_t r = h;
      do {
        uint32_t next = P<Ref>(r)->next;
        ddl_free(nullptr, P(r));
        r = next;
      } while (r != h);
    }
    ddl_free(nullptr, d);
  }
}
