// The group-parent map: object id -> the persisted-view object a reader came
// through, so that the logical parent of group content is the view it was
// reached by. One map per process, started at the open of a database that
// uses the persisted groups view and emptied at close; each record holds a
// reference and a pool hold on its parent object. Single-threaded, unlocked.
#include <stdint.h>

#include "ddl_groups.h"
#include "patricia.h"
#include "ppool.h"
#include "schema_client.h"

namespace {

struct GroupParent {
  patricia_node_t gp_node; // keyed by gp_oid (the tree's 4-byte key)
  uint32_t gp_oid;
  void *gp_parent;
};
static_assert(offsetof(GroupParent, gp_oid) == sizeof(patricia_node_t));

patricia_root_t g_map;
bool g_started;

void hold(void *o) {
  ddl_make_ref(o);
  ppool_retain_object(o);
}

void unhold(void *o) {
  ddl_clear_ref(o);
  ppool_release_object(o);
}

GroupParent *find(uint32_t oid) {
  return reinterpret_cast<GroupParent *>(patricia_get(&g_map, sizeof oid, &oid));
}

} // namespace

extern "C" void groups_gp_init(void) {
  g_map = patricia_root_t{};
  patricia_root_init(&g_map, 0, sizeof(uint32_t), 0);
  g_started = true;
}

extern "C" void groups_gp_add(void *o, void *parent) {
  if (!g_started || !o)
    return;
  uint32_t oid = static_cast<ddl_object_t *>(o)->do_oid;
  if (GroupParent *r = find(oid)) {
    if (r->gp_parent)
      unhold(r->gp_parent);
    r->gp_parent = parent;
  } else {
    auto *n = static_cast<GroupParent *>(ddl_calloc(nullptr, 1, sizeof(GroupParent)));
    if (!n)
      return;
    patricia_node_init_length(&n->gp_node, 0);
    n->gp_oid = oid;
    n->gp_parent = parent;
    if (!patricia_add(&g_map, &n->gp_node)) {
      tavs_error("Add failure (gop-parent)");
      ddl_free(nullptr, n);
      return;
    }
  }
  if (parent)
    hold(parent);
}

extern "C" void *groups_gp_get_parent(void *o) {
  if (!g_started || !o)
    return nullptr;
  GroupParent *r = find(static_cast<ddl_object_t *>(o)->do_oid);
  return r ? r->gp_parent : nullptr;
}

extern "C" void groups_gp_clear(void) {
  if (!g_started)
    return;
  patricia_node_t *n = patricia_find_next(&g_map, nullptr);
  while (n) {
    patricia_node_t *next = patricia_find_next(&g_map, n);
    patricia_delete(&g_map, n);
    auto *r = reinterpret_cast<GroupParent *>(n);
    if (r->gp_parent)
      unhold(r->gp_parent);
    ddl_free(nullptr, r);
    n = next;
  }
  g_started = false;
}
