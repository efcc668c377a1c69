// Dynamic objects: process-local objects through which configuration that a
// registered backend produces on demand is read with the ordinary object
// operations. Every get_child, first_element and next_element asks the
// backend and wraps its answer in a new dynamic object listed under its
// parent; value asks the backend and keeps a private copy.
#include <stdlib.h>
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "logging.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Bytes 48 to 87 of a dynamic object; pointers are plain addresses (the
// objects live in the process arena below 4 GiB).
struct Dyn {
  ddl_object_t hdr;
  // Two 32-bit words form a 64-bit presence map: bit aid%32 of word aid/32 marks child attribute
  // id aid, so only ids below 64 are tracked.
  uint32_t presence[2]; // 48
  uint32_t handle;      // 56
  // Head of this object's children, linked through next and kept in ascending do_aid order; 0 ends
  // the list.
  uint32_t first_child; // 60
  uint32_t next;        // 64
  uint32_t data;        // 68
  // Private heap copy of the last value dom_value_dyn read, with its size; it is replaced on each
  // read and freed by ddl_dyn_free.
  uint32_t copy;        // 72
  uint32_t copy_size;   // 76
  uint32_t pad[2];      // 80
};
static_assert(sizeof(Dyn) == 88);

Dyn *D(void *o) {
  return static_cast<Dyn *>(o);
}
template <typename T = void> T *P(uint32_t a) {
  return reinterpret_cast<T *>(uintptr_t(a));
}
// Truncates to 32 bits, which is why ddl_dyn_new_object rejects any allocation at or above 4 GiB.
uint32_t A(const void *p) {
  return uint32_t(uintptr_t(p));
}

void *g_root; // the cached dynamic root (process-wide, unguarded)

bool dynamic(const void *o) {
  return o && model_is_dynamic(obj(o)->do_model);
}

// An explicit dynamic model wins, then a child of a dynamic container becomes an element.
// Otherwise the node's model decides: simple-like models map to MODEL_DYNSMP, containers to
// MODEL_DYNCTN and the rest to MODEL_DYNATT.
int choose_model(int requested, void *parent, const ddl_node_t *node) {
  if (requested >= MODEL_DYNSMP && requested <= MODEL_DYNATT)
    return requested;
  if (parent && obj(parent)->do_model == MODEL_DYNCTN)
    return MODEL_DYNELT;
  int m = node->dn_model;
  if (m == MODEL_SIMPLE || m == MODEL_GRPSMP || m == MODEL_DYNSMP || m == MODEL_PGRPSMP ||
      m == MODEL_MERSMP)
    return MODEL_DYNSMP;
  return dom_is_container_model(m) ? MODEL_DYNCTN : MODEL_DYNATT;
}

} // namespace

extern "C" void *ddl_dyn_new_object(void *handle, int model, void *parent, ddl_node_t *node,
                                    uint32_t lo, uint32_t hi, uintptr_t data) {
  void *o = ddl_calloc(nullptr, 1, sizeof(Dyn));
  // An address that does not fit in 32 bits could not be stored in the link words, so it is
  // reported, freed and refused.
  if (!o || uintptr_t(o) >> 32) {
    insist_failed(__FILE__, __LINE__, "dynp");
    if (o)
      ddl_free(nullptr, o);
    return nullptr;
  }
  model = choose_model(model, parent, node);
  dom_object_init(handle, o, node, model, 0);
  Dyn *d = D(o);
  // The object gets oid 0 and the full 88-byte size once dom_object_init has run.
  d->hdr.do_oid = 0;
  d->hdr.do_size = sizeof(Dyn);
  d->presence[0] = lo;
  d->presence[1] = hi;
  d->handle = A(handle);
  d->data = uint32_t(data);
  d->first_child = d->next = 0;
  ddl_object_flags_set(o, DOF_CHANGED | DOF_TEXT_VALUE);
  if (parent) {
    d->hdr.do_parent = A(parent);
    uint32_t *link = &D(parent)->first_child;
    // Because the comparison is <=, a child goes after every sibling with an equal aid: with
    // siblings of aids 2, 5 and 7, a new aid 5 lands between 5 and 7.
    while (*link && P<Dyn>(*link)->hdr.do_aid <= d->hdr.do_aid)
      link = &P<Dyn>(*link)->next;
    d->next = *link;
    *link = A(o);
  }
  return o;
}

extern "C" void *ddl_dyn_create(void *db, void *o) {
  // Null, already dynamic, or no ddax context: the object is handed back unchanged, as it is when
  // its node is not found.
  if (!o || !ddax_has_context() || dynamic(o))
    return o;
  ddl_node_t *n = ddl_node_by_id(obj(o)->do_id);
  return n ? ddl_dyn_new_object(db, 0, nullptr, n, 0, 0, 0) : o;
}

extern "C" void ddl_dyn_free(void *o) {
  if (!dynamic(o))
    return;
  Dyn *d = D(o);
  ddl_free(nullptr, P(d->copy));
  d->copy = 0;
  // Children are only detached: their next and parent words are cleared and a reference is
  // dropped, rather than being freed here.
  for (uint32_t c = d->first_child; c;) {
    Dyn *ch = P<Dyn>(c);
    c = ch->next;
    ch->next = 0;
    ch->hdr.do_parent = DB_OFFSET_NULL;
    ddl_clear_ref(ch);
  }
  // Clearing the cache makes the next ddax_root_get build a fresh root.
  if (o == g_root)
    g_root = nullptr;
  ddl_free(nullptr, o);
}

extern "C" void *ddax_root_get(void) {
  // Built lazily; with no root config node the result stays null and the lookup is retried on the
  // next call.
  if (!g_root)
    if (ddl_node_t *n = dnp_find_root_config())
      g_root = ddl_dyn_new_object(nullptr, 0, nullptr, n, 0, 0, 0);
  return g_root;
}

extern "C" uintptr_t dyn_get_obj_data(const void *o) {
  return dynamic(o) ? D(const_cast<void *>(o))->data : 0;
}

void *dom_get_child_dyn(void *parent, ddl_node_t *child, int) {
  uint32_t presence[2] = {0, 0};
  uintptr_t data = 0;
  if (!ddax_call_get_child(parent, child, presence, &data))
    return nullptr;
  return ddl_dyn_new_object(P(D(parent)->handle), child->dn_model, parent, child, presence[0],
                            presence[1], data);
}

void *dom_first_element_dyn(void *handle, void *ctn, const void *key, int key_length, void *, int) {
  ddl_node_t *n = nullptr;
  uintptr_t data = 0;
  if (!ddax_call_first_element(P(D(ctn)->handle), ctn, key, key_length, &n, &data) || !n)
    return nullptr;
  return ddl_dyn_new_object(handle, n->dn_model, ctn, n, 0, 0, data);
}

void *dom_next_element_dyn(void *handle, void *ctn, void *prev, const void *key, int key_length,
                           void *, int) {
  // A null prev ends the walk without asking the backend.
  if (!prev)
    return nullptr;
  ddl_node_t *n = nullptr;
  uintptr_t data = 0;
  if (!ddax_call_next_element(P(D(ctn)->handle), ctn, prev, key, key_length, &n, &data) || !n)
    return nullptr;
  return ddl_dyn_new_object(handle, n->dn_model, ctn, n, 0, 0, data);
}

void *dom_value_dyn(void *o, ddl_node_t *node, int *length) {
  Dyn *d = D(o);
  // The previous copy goes first, so a failed read leaves no copy and a length of 0.
  ddl_free(nullptr, P(d->copy));
  d->copy = 0;
  d->copy_size = 0;
  const void *v = nullptr;
  int size = 0;
  if (!ddax_call_value(P(d->handle), o, node, &v, &size) || !v) {
    if (length)
      *length = 0;
    return nullptr;
  }
  // At least one byte is allocated, so a zero-size value still gets a copy. If allocation fails,
  // the backend's pointer is still returned, with no copy kept.
  void *copy = ddl_calloc(nullptr, 1, size_t(size > 0 ? size : 1));
  if (copy) {
    memcpy(copy, v, size_t(size));
    d->copy = A(copy);
    d->copy_size = uint32_t(size);
  }
  if (length)
    *length = size;
  return const_cast<void *>(v);
}
