// Object lookup for daemons: the root (a groups view cached per process),
// paths of names and identifiers, attribute ids, container walks, logical
// parents and the release of what was handed out. Every object handed out
// carries a view reference and a pool hold; reads of mapped objects run
// inside access brackets.
#include <string.h>

#include <unordered_map>

#include <tavix/base/annotated_mutex.h>

#include "access_internal.h"
#include "model_traits.h"
#include "ppool.h"

using namespace tavix::varnel::access;
using tavix::varnel::model_is_attribute;
using tavix::varnel::model_is_container;
using tavix::varnel::model_is_element;
using tavix::varnel::model_is_groups_view;
using tavix::varnel::model_is_object;
using tavix::varnel::model_is_pgroups;

namespace {

constexpr uint64_t kGraftedOwn = 0x2000; // group content moved into the configuration

void set_msg(char *msg, int size, const char *text) {
  if (msg && size > 0)
    snprintf(msg, size_t(size), "%s", text);
}

bool nothing_open() {
  return !das.das_dbmp && !ddax_has_context();
}

// The group parent of group content, when the map records one.
void *group_parent(void *o) {
  uint64_t f = flags_of(o);
  if ((f & DOF_INGROUPS) && !(f & kGraftedOwn))
    return groups_gp_get_parent(o);
  return nullptr;
}

// Plain attributes (model 1) come back with both holds from some calls (a
// lookup by path or by attribute id, varnel_reference) and without any from
// others (the typed object getters), so the model cannot tell a release
// whether there is a hold to give back. The holds handed out on model-1
// objects are counted here per object, and a release of a model-1 object
// gives back only a hold it was counted; objects of other models always
// carry theirs. Daemons may read from several threads: the table is guarded.
class AttributeHolds {
public:
  void add(const void *o) {
    tavix::base::LockGuard<tavix::base::Mutex> guard(mu_);
    held_[o]++;
  }
  // True (one hold taken off the count) when o was counted a hold.
  bool take(const void *o) {
    tavix::base::LockGuard<tavix::base::Mutex> guard(mu_);
    auto it = held_.find(o);
    if (it == held_.end())
      return false;
    if (--it->second == 0)
      held_.erase(it);
    return true;
  }

private:
  tavix::base::Mutex mu_;
  std::unordered_map<const void *, unsigned long> held_ TAVIX_GUARDED_BY(mu_);
};

AttributeHolds &attribute_holds() {
  static AttributeHolds *table = new AttributeHolds; // lives as long as the process
  return *table;
}

bool plain_attribute(const void *o) {
  return hdr(o)->do_model == MODEL_ATTRIB;
}

// False for a plain attribute that carries no counted hold: nothing to give
// back.
bool has_hold(const void *o) {
  return !plain_attribute(o) || attribute_holds().take(o);
}

// Only counted views keep a reference count (ddl_make_ref, ddl_clear_ref),
// and a model outside the table is reported there: a stored object, what a
// lookup hands out most, needs no call.
bool uncounted(const void *o) {
  int m = hdr(o)->do_model;
  return m > 0 && m <= MODEL_MAX && !tavix::varnel::model_is_counted_view(m);
}
void make_ref(void *o) {
  if (!uncounted(o))
    ddl_make_ref(o);
}
void clear_ref(void *o) {
  if (!uncounted(o))
    ddl_clear_ref(o);
}

} // namespace

namespace tavix::varnel::access {

void note_held(const void *o) {
  if (o && plain_attribute(o))
    attribute_holds().add(o);
}

void *hold(void *o) {
  if (o) {
    ppool_retain_object(o);
    make_ref(o);
    note_held(o);
  }
  return o;
}

void unhold(void *o) {
  // The view reference reads the object: it goes before the pool hold, whose
  // release may unmap a mapping closed while the object was held.
  if (o && has_hold(o)) {
    clear_ref(o);
    ppool_release_object(o);
  }
}

ddl_node_t *node_of(const void *o) {
  return o ? ddl_node_by_id(hdr(o)->do_id) : nullptr;
}

ddl_node_t *node_deref(const void *o) {
  ddl_node_t *n = node_of(o);
  return n && n->dn_type == TYPE_OBJREF ? ddl_node_ref(n) : n;
}

uint64_t flags_of(const void *o) {
  return hdr(o)->do_version ? dop_get_flags_version(o) : hdr(o)->do_flags;
}

} // namespace tavix::varnel::access

// ---- Root -----------------------------------------------------------------------

extern "C" void *varnel_get_root(void) {
  if (das.das_dbmp && dasthread.dast_root_gop && das.das_root_gop_dont_free)
    return ddl_make_ref(dasthread.dast_root_gop);
  if (das.das_dbmp && das.das_merge_view) {
    if (!dasthread.dast_root_gop)
      dasthread.dast_root_gop = get_mview_root(das.das_dbmp, 0);
    return ddl_make_ref(dasthread.dast_root_gop);
  }
  Access bracket;
  // Every lookup from the root comes here: the trace's arguments are made
  // only while tracing is on.
  void *result;
  if (das.das_dbmp) {
    void *root = db_root_get(das.das_dbmp);
    if (das.das_trace)
      trace(DAX_TRACE_ROOT, "database root object is %p", root);
    if (!root)
      return nullptr;
    void *view = dasthread.dast_root_gop;
    if (view)
      ddl_make_ref(view); // the caller's reference on the cached view
    else
      view = ddl_groups_create(das.das_dbmp, root, DG_CREATE_OPT_OUT | DG_CREATE_DEFAULTS);
    bool vosd = das.das_name && strcmp(das.das_name, "vosd") == 0;
    if (vosd || db_flags_isset(das.das_dbmp, DBF_GROUP_PARENT_MAP)) {
      dasthread.dast_root_gop = nullptr; // a fresh view each time; the caller holds it
    } else if (!dasthread.dast_root_gop) {
      dasthread.dast_root_gop = view;
      ddl_make_ref(view); // the cache's own reference
    }
    if (das.das_trace)
      trace(DAX_TRACE_ROOT, "database groups root object is %p", view);
    result = ddl_dyn_create(das.das_dbmp, view);
    if (result != view)
      ddl_clear_ref(view);
    if (das.das_trace)
      trace(DAX_TRACE_ROOT, "database dynamic root object is %p", result);
  } else {
    result = ddl_make_ref(ddax_root_get());
  }
  ppool_retain_object(result);
  return result;
}

extern "C" void varnel_clear_root(void) {
  ddl_clear_ref(dasthread.dast_root_gop);
  dasthread.dast_root_gop = nullptr;
}

extern "C" void *varnel_get_lr(const char *name) {
  void *root = varnel_get_root();
  if (!root || !name) {
    varnel_release(root);
    return nullptr;
  }
  void *e = nullptr;
  for (ddl_node_t *c = ddl_node_children(node_deref(root)); c && c->dn_name; c++) {
    if (strcmp(ddl_node_name(c), "logical-systems") != 0)
      continue;
    if (void *ctn = dom_get_child(root, c, 1))
      e = db_find_by_ident(das.das_dbmp, ctn, name, 1);
    break;
  }
  varnel_release(root);
  if (!e)
    return nullptr;
  if (flags_of(e) & DOF_INACTIVE) {
    ddl_clear_ref(e);
    return nullptr;
  }
  ppool_retain_object(e);
  return e;
}

// ---- Find ---------------------------------------------------------------------

namespace {

// The root a lookup from the root starts at, lent without holds: a daemon's
// cached root view, when it is what varnel_get_root would hand out (no
// merged view, no per-call root for the management daemon or a group-parent
// map, no dynamic context to wrap it, the database still has its root, no
// trace to write). The cache keeps the view alive for the lookup, and taking
// and giving back a reference and a pool hold on it would change nothing.
// nullptr: the caller takes the root from varnel_get_root.
void *lent_root() {
  void *view = dasthread.dast_root_gop;
  if (!view || !das.das_dbmp || das.das_merge_view || das.das_root_gop_dont_free || das.das_trace)
    return nullptr;
  if ((das.das_name && strcmp(das.das_name, "vosd") == 0) ||
      db_flags_isset(das.das_dbmp, DBF_GROUP_PARENT_MAP) || ddax_has_context())
    return nullptr;
  return db_root_get(das.das_dbmp) ? view : nullptr;
}

} // namespace

namespace tavix::varnel::access {

void *find_by_name(void *start, const char *const *path, uint32_t flags, char *msg, int size) {
  if (das.das_trace)
    trace(DAX_TRACE_CALLS, "%s: dop %p", "varnel_object_find", start);
  if (nothing_open()) {
    set_msg(msg, size, "Database is not open");
    return nullptr;
  }
  Access bracket;
  void *held_root = nullptr;
  void *lent = start ? nullptr : lent_root();
  void *from = start ? start : lent;
  if (!from) {
    from = held_root = varnel_get_root();
    if (!from) {
      if (msg && size > 0)
        snprintf(msg, size_t(size), "Object parameter is not an object (%p)", nullptr);
      return nullptr;
    }
  }
  const char *const *rest = dop_climb_relative(&from, path);
  if (!rest) {
    unhold(held_root);
    return nullptr;
  }
  bool relative = rest[0] && rest[0][0] == '.';
  int m = hdr(from)->do_model;
  void *view = from;
  if (!das.das_merge_view && relative && !model_is_groups_view(m) && !model_is_pgroups(m))
    view = ddl_groups_create(das.das_dbmp, from, DG_CREATE_OPT_OUT | DG_CREATE_DEFAULTS);
  // The view (or stored object) made for the lookup comes with its own
  // reference; the start itself, given back when no groups apply, does not.
  // A lent root carries none and takes none unless it is the answer.
  const bool unheld = view == from && from == lent;
  if (view == from && from != held_root && !unheld)
    hold(from);
  from = view;
  if (from == held_root)
    held_root = nullptr; // its holds now belong to the start

  void *r = db_find_by_name(das.das_dbmp, from, rest, flags, msg, size);
  if (r != from) {
    if (!unheld)
      unhold(from); // also destroys a temporary groups view
    ppool_retain_object(r);
    note_held(r); // the lookup's reference and the pool hold
  } else if (unheld) {
    hold(r); // the root itself is the answer: the caller's holds, as varnel_get_root gives
  }
  unhold(held_root);
  return r;
}

} // namespace tavix::varnel::access

extern "C" void *varnel_object_find_by_name(void *start, const char *const *path, uint32_t flags,
                                            char *msg, int size) {
  void *r = find_by_name(start, path, flags, msg, size);
  if (r)
    g_count.found_by_name++;
  return r;
}

extern "C" void *varnel_object_find_by_aid(void *o, unsigned aid, uint32_t flags, char *msg,
                                           int size) {
  trace(DAX_TRACE_CALLS, "%s: dop %p aid %d", __func__, o, int(aid));
  if (nothing_open()) {
    set_msg(msg, size, "Database is not open");
    return nullptr;
  }
  Access bracket;
  void *root = o ? nullptr : varnel_get_root();
  void *from = o ? o : root;
  void *c = nullptr;
  ddl_node_t *n = from ? node_deref(from) : nullptr;
  if (!n || aid >= n->dn_nchildren) {
    set_msg(msg, size, "Attribute identifier is too large");
  } else if ((c = dom_get_child(from, dnp_find_by_aid(n, aid), ddf_no_inactive(flags)))) {
    g_count.found_by_aid++;
    hold(c);
  } else {
    set_msg(msg, size, "");
  }
  varnel_release(root);
  return c;
}

extern "C" unsigned varnel_object_get_aid(void *o, const char *name) {
  trace(DAX_TRACE_CALLS, "%s: dop %p name %s", __func__, o, name ? name : "");
  if (!o || !name || nothing_open())
    return 0;
  for (ddl_node_t *c = ddl_node_children(node_deref(o)); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c->dn_aid;
  return 0;
}

// ---- Parents and walks ---------------------------------------------------------

extern "C" void *varnel_get_parent(void *o) {
  if (!o)
    return nullptr;
  Access bracket;
  void *p = group_parent(o);
  if (!p) {
    p = dom_get_parent(o);
    if (p && model_is_container(hdr(p)->do_model)) {
      void *gp = group_parent(p);
      p = gp ? gp : dom_get_parent(p);
    }
  }
  return hold(p);
}

extern "C" void *dax_get_parent(void *o) {
  return varnel_get_parent(o);
}

extern "C" void *varnel_object_get_parent(void *o) {
  void *p = varnel_get_parent(o);
  if (p)
    g_count.parents++;
  return p;
}

extern "C" int varnel_elements_count(void *ctn) {
  return ctn ? dom_count_values(das.das_dbmp, ctn, 0, 1, 0) : 0;
}

// ---- Texts ----------------------------------------------------------------------

extern "C" char *varnel_object_get_path(void *o, char *buf, int size) {
  if (!buf)
    return nullptr;
  if (!o) {
    set_msg(buf, size, "Object parameter is NULL");
    return nullptr;
  }
  return db_get_path2(das.das_dbmp, o, nullptr, nullptr, buf, size, 0);
}

extern "C" char *dax_get_object_path(void *o, char *buf, int size) {
  return varnel_object_get_path(o, buf, size);
}

extern "C" char *varnel_object_get_statement(void *o, char *buf, int size) {
  if (!o) {
    set_msg(buf, size, "Object parameter is NULL");
    return nullptr;
  }
  return db_get_statement(o, nullptr, buf, size, 0);
}

// ---- Holds ----------------------------------------------------------------------

extern "C" void *varnel_reference(void *o) {
  g_count.refs++;
  return hold(o);
}

extern "C" void varnel_release(void *o) {
  if (o)
    g_count.releases++;
  else
    g_count.null_releases++;
  unhold(o);
}

extern "C" int dax_get_object_by_path(void *start, const char *const *path, void **out,
                                      int changed_only) {
  if (!out) {
    insist_failed(__FILE__, __LINE__, "r_dop");
    return 0;
  }
  // Not counted: dax_release_object, which gives it back, counts nothing
  // either, so a balanced pair leaves the leak accounting even.
  *out = find_by_name(start, path, 0, nullptr, 0);
  if (*out && changed_only && !varnel_object_changed(*out)) {
    dax_release_object(out);
    return 0;
  }
  return *out != nullptr;
}

extern "C" int dax_release_object(void **objp) {
  if (!objp || !*objp)
    return 0;
  void *o = *objp;
  if (has_hold(o)) {
    clear_ref(o);
    ppool_release_object(o);
  }
  *objp = nullptr;
  return 0;
}

extern "C" void *dax_make_ref(void *o) {
  return ddl_make_ref(o);
}

extern "C" int dax_is_attribute(void *o) {
  return o && model_is_attribute(hdr(o)->do_model);
}
extern "C" int dax_is_object(void *o) {
  return o && model_is_object(hdr(o)->do_model);
}
extern "C" int dax_is_element(void *o) {
  return o && model_is_element(hdr(o)->do_model);
}
extern "C" int dax_is_container(void *o) {
  return o && model_is_container(hdr(o)->do_model);
}

extern "C" int dax_get_name(void *o, const char **name) {
  if (!o || !name)
    return 0;
  ddl_node_t *n = node_of(o);
  *name = n && n->dn_name ? ddl_node_name(n) : nullptr;
  return 1;
}
