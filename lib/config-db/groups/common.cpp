// Shared steps of the groups layer: the reference rule by which a view keeps
// the objects it reads through, change marks up a view chain, the group
// list's room, schema lookups by name, the "groups" debug lines and the
// bound on nested group application. Process-wide state here is unlocked:
// one thread per process builds and reads views.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "groups_internal.h"
#include "ppool.h"
#include "schema_client.h"

namespace tavix::varnel::groups {

namespace {
// Nested applications of named groups in progress; a group that (through
// its content) applies itself again is cut off at this depth.
constexpr int kMaxNesting = 64;
int g_nesting;
} // namespace

bool debug_groups() {
  return (ddl_debug & kDebugGroups) != 0;
}

namespace {
void vtrace(const char *fmt, va_list ap) {
  char line[2048];
  vsnprintf(line, sizeof line, fmt, ap);
  tavs_dbgout("%s", line);
}
} // namespace

void trace(const char *fmt, ...) {
  if (!debug_groups())
    return;
  va_list ap;
  va_start(ap, fmt);
  vtrace(fmt, ap);
  va_end(ap);
}

void trace_class(uint32_t cat, const char *fmt, ...) {
  if (!(ddl_debug & cat))
    return;
  va_list ap;
  va_start(ap, fmt);
  vtrace(fmt, ap);
  va_end(ap);
}

void hold(void *db, void *o) {
  if (!o)
    return;
  ppool_retain_object(o);
  if (!(ddl_groups_get_is_read_only() && !is_view(o)))
    db_make_ref(db, o, 1);
}

void release(void *db, void *o) {
  if (!o)
    return;
  ppool_release_object(o);
  if (!(ddl_groups_get_is_read_only() && !is_view(o)))
    db_clear_ref(db, o, 1);
}

void release_list(ddl_groups_view_t *v) {
  auto *list = static_cast<uint32_t *>(dg_ptr(v->dg_groups));
  if (!list)
    return;
  for (uint32_t i = 0; i < v->dg_ngroups && list[i]; i++) {
    void *g = dg_ptr(list[i]);
    list[i] = 0;
    release(dbp(v), g);
  }
  ddl_free(nullptr, list);
  v->dg_groups = 0;
}

void mark_changed(void *o) {
  bool versioned = hdr(o)->do_version != 0;
  for (void *p = o; p; p = dom_get_parent(p)) {
    if (versioned)
      db_changed_object_add(p);
    else if (p != o && has(p, DOF_CHANGED))
      break;
    set_flags(p, DOF_CHANGED);
  }
}

void set_up(void *o, uint64_t bits) {
  for (void *p = o; p; p = dom_get_parent(p)) {
    if ((flags_of(p) & bits) == bits)
      break;
    set_flags(p, bits);
  }
}

ddl_node_t *child_named(ddl_node_t *node, const char *name) {
  ddl_node_t *n = eff(node);
  if (!n)
    return nullptr;
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c;
  return nullptr;
}

ddl_node_t *groups_node() {
  return child_named(dnp_find_root_config(), "groups");
}

bool make_room(ddl_groups_view_t *v) {
  auto *list = static_cast<uint32_t *>(dg_ptr(v->dg_groups));
  if (!list) {
    list = static_cast<uint32_t *>(ddl_calloc(nullptr, kGroupsStep, sizeof(uint32_t)));
    if (!list) {
      trace("ddl_groups: cannot allocate array, bailing");
      return false;
    }
    ddl_groups_arena_allocated();
    v->dg_groups = dg_word(list);
    v->dg_groups_size = kGroupsStep;
    v->dg_ngroups = 0;
    return true;
  }
  if (v->dg_ngroups + 2 < v->dg_groups_size)
    return true;
  uint32_t size = v->dg_groups_size + kGroupsStep;
  auto *grown = static_cast<uint32_t *>(ddl_calloc(nullptr, size, sizeof(uint32_t)));
  if (!grown) {
    trace("ddl_groups: cannot grow array, bailing");
    return false;
  }
  ddl_groups_arena_allocated();
  memcpy(grown, list, size_t(v->dg_groups_size) * sizeof(uint32_t));
  ddl_free(nullptr, list);
  v->dg_groups = dg_word(grown);
  v->dg_groups_size = size;
  return true;
}

NestGuard::NestGuard() {
  g_nesting++;
}
NestGuard::~NestGuard() {
  g_nesting--;
}
bool NestGuard::ok() const {
  return g_nesting <= kMaxNesting;
}

} // namespace tavix::varnel::groups
