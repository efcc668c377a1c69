// Reference counts of process-local views and the freeing of groups views.
// A counted view (groups 11-13, dynamic 15-18, merge 22-24) carries its
// holders in do_refcount and goes with its last reference; a count that
// reached 65535 stays there and the view is never freed, as stored objects
// saturate. Views are private to the process and changed by one thread, so
// the counts are plain fields.
#include <stddef.h>

#include "ddl_groups.h"
#include "groups_internal.h"
#include "model_traits.h"
#include "node_helpers.h"
#include "ppool.h"
#include "schema_client.h"
#include "upcalls.h"

static_assert(sizeof(ddl_groups_view_t) == 96);
static_assert(offsetof(ddl_groups_view_t, dg_aidmap) == 48);
static_assert(offsetof(ddl_groups_view_t, dg_db) == 56);
static_assert(offsetof(ddl_groups_view_t, dg_node) == 60);
static_assert(offsetof(ddl_groups_view_t, dg_dop) == 64);
static_assert(offsetof(ddl_groups_view_t, dg_gop) == 68);
static_assert(offsetof(ddl_groups_view_t, dg_flags) == 72);
static_assert(offsetof(ddl_groups_view_t, dg_parent) == 76);
static_assert(offsetof(ddl_groups_view_t, dg_traverse) == 80);
static_assert(offsetof(ddl_groups_view_t, dg_groups) == 84);
static_assert(offsetof(ddl_groups_view_t, dg_groups_size) == 88);
static_assert(offsetof(ddl_groups_view_t, dg_ngroups) == 92);

namespace {

using namespace tavix::varnel;

constexpr uint16_t kSaturated = 0xFFFF;

// Process-wide state of the groups library (single-threaded use).
int g_read_only;
long g_views_live;
long g_arena_allocations; // views and group lists made, for the benchmark

// A model outside 1..25 is reported before it is used. The range is checked
// here, so that the reference calls of every walk step make no call for the
// stored objects they leave alone.
bool counted(int m) {
  if (m <= 0 || m > MODEL_MAX)
    dom_invalid_model(m);
  return model_is_counted_view(m);
}

ddl_object_t *hdr(void *o) {
  return static_cast<ddl_object_t *>(o);
}

const char *node_name(const ddl_groups_view_t *v) {
  const ddl_node_t *n = static_cast<const ddl_node_t *>(dg_ptr(v->dg_node));
  return n ? ddl_node_name(n) : "";
}

void free_view(void *o) {
  int m = hdr(o)->do_model;
  if (model_is_groups_view(m))
    ddl_groups_free(o);
  else if (model_is_dynamic(m))
    ddl_dyn_free(o);
  else
    ddl_mview_free(o);
}

} // namespace

extern "C" int ddl_groups_read_only(int value) {
  g_read_only = value;
  return value;
}

extern "C" int ddl_groups_get_is_read_only(void) {
  return g_read_only;
}

extern "C" void ddl_groups_view_made(void) {
  g_views_live++;
  g_arena_allocations++;
}

extern "C" void ddl_groups_arena_allocated(void) {
  g_arena_allocations++;
}

extern "C" long ddl_groups_arena_allocations(void) {
  return g_arena_allocations;
}

extern "C" long ddl_groups_view_count(void) {
  return g_views_live;
}

extern "C" void *ddl_make_ref(void *o) {
  if (!o || !counted(hdr(o)->do_model))
    return o;
  ddl_object_t *h = hdr(o);
  uint16_t old = h->do_refcount;
  if (old != kSaturated)
    h->do_refcount = uint16_t(old + 1);
  if (ddl_debug & kDebugGroups)
    tavs_dbgout("ddl_make_ref: %x %s %d->%d", unsigned(uintptr_t(o)), dnp_name(o), old,
                h->do_refcount);
  return o;
}

extern "C" void ddl_clear_ref(void *o) {
  if (!o)
    return;
  if (!counted(hdr(o)->do_model))
    return;
  ddl_object_t *h = hdr(o);
  uint16_t old = h->do_refcount;
  if (ddl_debug & kDebugGroups)
    tavs_dbgout("ddl_clear_ref: %x %s %d->%d", unsigned(uintptr_t(o)), dnp_name(o), old, old - 1);
  if (old == kSaturated)
    return; // saturated: the true count is unknown, the view stays
  if (old > 1) {
    h->do_refcount = uint16_t(old - 1);
    return;
  }
  h->do_refcount = 0;
  free_view(o);
}

extern "C" void ddl_free_if_groups(void *o) {
  if (!o)
    return;
  int m = dom_invalid_model(hdr(o)->do_model);
  if (model_is_groups_view(m))
    ddl_groups_free(o);
  else if (model_is_merge(m))
    ddl_mview_free(o);
}

extern "C" void ddl_groups_free(void *o) {
  auto *v = static_cast<ddl_groups_view_t *>(o);
  if (ddl_debug & kDebugGroups)
    tavs_dbgout("ddl_groups_free::: %x (%x/%x) %s", unsigned(uintptr_t(o)), v->dg_dop, v->dg_gop,
                node_name(v));
  if (v->dg_flags & DGF_FREED)
    return;
  v->dg_flags |= DGF_FREED;
  void *db = dg_ptr(v->dg_db);
  if (void *d = dg_ptr(v->dg_dop)) {
    v->dg_dop = 0;
    groups::release(db, d);
  }
  if (void *g = dg_ptr(v->dg_gop)) {
    v->dg_gop = 0;
    groups::release(db, g);
  }
  groups::release_list(v);
  if (void *p = dg_ptr(v->dg_parent)) {
    v->dg_parent = 0;
    groups::release(db, p);
  }
  g_views_live--;
  ddl_free(nullptr, o);
}

extern "C" int ddl_groups_destroy(void *db, void *o) {
  if (ddl_debug & kDebugGroups)
    tavs_dbgout("ddl_groups_destroy: %x %x", unsigned(uintptr_t(db)), unsigned(uintptr_t(o)));
  if (!o || !model_is_groups_view(hdr(o)->do_model))
    return 0;
  if (ddl_debug & kDebugGroups)
    tavs_dbgout("ddl_groups_kill: %x", unsigned(uintptr_t(o)));
  ppool_release_object(o);
  db_clear_ref(db, o, 1);
  return 0;
}
