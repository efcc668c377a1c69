// Container walks, queries, list walks and object walks. A daemon steps
// through a list's elements one call at a time (varnel_visit_container). A
// daemon re-reading after a commit is called back for the elements of a list
// that changed, stayed or were deleted (the deletion records of the database,
// and of every ephemeral instance under a merge view), for the objects a
// query of keywords, list keys, variables and wildcards matches, or for every
// object below a node. Paths in the command syntax (keywords, aliases,
// keyword-less values, list keys, toggles) resolve one step at a time.
//
// Holds: every object handed to a callback is held by the walk while the
// callback runs (the walk's own cursor or an explicit hold) and given back
// after it. A callback's non-zero result stops the walk and is its result;
// inside a deletion walk a stop makes the result -2.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "access_internal.h"
#include "ddl_views.h"
#include "list_walk.h"
#include "model_traits.h"

using namespace tavix::varnel;
using namespace tavix::varnel::access;

namespace {

// Words of a query: at most 29 and the terminating NULL.
constexpr int kQueryWords = 30;
// Identifier texts of a key, indexed by attribute id.
constexpr int kKeyTexts = 16;
// Kinds of a callback.
enum Kind { kUnchanged = 1, kChanged = 2, kDeleted = 3, kWhole = 4, kEnter = 5, kLeave = 6 };
// Walk flags.
constexpr uint32_t kReportUnchanged = 0x1, kReportChanged = 0x2, kListLevel = 0x4, kDescend = 0x8;

std::string g_origin; // namespace origin of path words; empty: plain names
bool g_origin_set;

// One step of a container walk (varnel_visit_container): the element after
// *cursor, or the first for NULL, with the current element's view reference
// and pool hold moved to it. Every walk of this file and every daemon's walk
// comes here once per element, so the step calls the store's traversal step
// directly and makes the trace's arguments only while tracing is on.
inline int visit_step(void *ctn, void **cursor, uint32_t flags) {
  const char *const fn = "varnel_visit_container";
  const bool tracing = das.das_trace != nullptr;
  if (tracing)
    trace(DAX_TRACE_CALLS, "%s: dop %p *last %p flags %x", fn, ctn, cursor ? *cursor : nullptr,
          flags);
  if (!ctn || !cursor)
    return 0;
  Access bracket;
  void *cur = *cursor;
  void *next = traverse_step(das.das_dbmp, ctn, cur, skip_inactive(flags));
  // The pool hold goes from the current element to the next: within one
  // mapping it stays where it is, so a closed mapping outlives the step.
  ppool_move_hold(cur, next);
  *cursor = next;
  if (tracing) {
    if (next)
      trace(DAX_TRACE_VISIT, "%s: return obj %p, do_id %d", fn, next, int(hdr(next)->do_id));
    else
      trace(DAX_TRACE_VISIT, "%s: return NULL", fn);
  }
  return next != nullptr;
}

int model_of(const void *o) {
  return o ? hdr(o)->do_model : 0;
}
bool is_list(const void *o) {
  return o && model_is_container(model_of(o));
}
bool is_delta(void *list) {
  ddl_node_t *n = node_of(list);
  return n && node_has(n, DNF_DELTA_LIST);
}

// Flags 6 (changed and list level) read as 3 when everything counts as
// changed in a commit check.
uint32_t adjust(uint32_t flags) {
  return flags == (kReportChanged | kListLevel) && das.das_all_changed && das.das_check_only
             ? kReportUnchanged | kReportChanged
             : flags;
}

int call(dwd_t *d, void *o, int kind) {
  return d->dwd_callback ? d->dwd_callback(d, o, kind, d->dwd_arg) : 0;
}

int deletion_cb(void *o, ddop_entry_t *e, const char *text, int length, void *user) {
  auto *d = static_cast<dwd_t *>(user);
  d->dwd_key = text;
  d->dwd_key_len = uint32_t(length);
  d->dwd_deleted = e;
  d->dwd_change = kDeleted;
  return call(d, o, kDeleted) ? -2 : 0;
}

uint32_t *mv_words(uint32_t w) {
  return reinterpret_cast<uint32_t *>(uintptr_t(w));
}
void *mv_ptr(uint32_t w) {
  return reinterpret_cast<void *>(uintptr_t(w));
}
int mv_count(void *o) {
  uint32_t *objs = mv_words(static_cast<ddl_mview_t *>(o)->mv_objects);
  int n = 0;
  while (objs && n < MVIEW_MEMBERS && objs[n])
    n++;
  return n;
}

// Runs one deletion walk of a merge-view list in db with the traverse version
// at the current version of the list's first member.
template <class Walk> int merged_walk(void *list, Walk walk) {
  auto *m = static_cast<ddl_mview_t *>(list);
  void *first_db = mv_ptr(mv_words(m->mv_dbs)[0]);
  mview_build_ddop_idents(first_db, list, mv_ptr(mv_words(m->mv_objects)[0]));
  uint32_t saved = db_get_traverse_version();
  if (db_header_t *h = db_header(first_db))
    db_set_traverse_version(h->dh_version);
  int rc = walk();
  db_set_traverse_version(saved);
  return rc;
}

// Deleted elements of a merge-view list: first in the instances that lack
// the list, then in each member.
int merged_deletions(dwd_t *d, void *list) {
  if (!mv_count(list))
    return 0;
  auto *m = static_cast<ddl_mview_t *>(list);
  uint32_t *ldbs = mv_words(m->mv_dbs);
  int n = mv_count(list);
  void *root = varnel_get_root();
  int rc = 0;
  if (root && model_is_merge(model_of(root))) {
    uint32_t *rdbs = mv_words(static_cast<ddl_mview_t *>(root)->mv_dbs);
    int k = 0;
    for (int i = 0; i < mv_count(root) && rc == 0; i++) {
      if (k < n && ldbs[k] == rdbs[i]) {
        k++;
        continue;
      }
      void *db = mv_ptr(rdbs[i]);
      db_header_t *h = db_header(db);
      if (!h)
        continue;
      uint32_t committed = mview_get_committed_vesion(db);
      uint32_t last = varnel_last_read_version_by_sequence(i);
      if (h->dh_kind & DB_KIND_VERSIONED) {
        if (last < committed)
          rc = merged_walk(
              list, [&] { return ddop_version_walk(db, list, last, committed, deletion_cb, d); });
      } else if (!ddl_all_unchanged()) {
        rc = merged_walk(list, [&] { return ddop_walk(db, list, deletion_cb, d, 1); });
      }
    }
  }
  varnel_release(root);
  for (int j = 0; j < n && rc == 0; j++) {
    void *member = mv_ptr(mv_words(m->mv_objects)[j]);
    void *db = mv_ptr(ldbs[j]);
    if (hdr(member)->do_version) {
      uint32_t last = varnel_last_read_version(member);
      uint32_t committed = mview_get_committed_vesion(db);
      if (last < committed)
        rc = merged_walk(
            list, [&] { return ddop_version_walk(db, list, last, committed, deletion_cb, d); });
    } else if (!ddl_all_unchanged()) {
      rc = merged_walk(list, [&] { return ddop_walk(db, list, deletion_cb, d, 1); });
    }
  }
  return rc;
}

// The list as a whole when it changed: once with kind 4, or its deleted
// elements for a delta list while not everything counts as changed.
int list_changes(dwd_t *d, void *list, uint32_t flags) {
  if (!(flags & kListLevel) || !varnel_object_changed(list))
    return 0;
  if (!is_delta(list) || das.das_all_changed) {
    d->dwd_change = kChanged;
    return call(d, list, kWhole);
  }
  if (model_is_merge(model_of(list)))
    return merged_deletions(d, list);
  return ddop_walk(das.das_dbmp, list, deletion_cb, d, 1);
}

int element_kind(void *e, uint32_t flags, bool delta) {
  if (varnel_object_changed(e))
    return (flags & kReportChanged) ? kChanged : 0;
  bool report = (flags & kReportUnchanged) || (flags == (kReportChanged | kListLevel) && !delta);
  return report ? kUnchanged : 0;
}

// ---- Path steps --------------------------------------------------------------

bool has_origin() {
  return g_origin_set && g_origin != "veltrin";
}

bool value_or_object(const ddl_node_t *n) {
  ddl_node_t *e = eff(const_cast<ddl_node_t *>(n));
  return e && e->dn_type < TYPE_COUNT && (type_info[e->dn_type].ti_flags & (TF_VALUE | TF_OBJECT));
}

// Key match: the words taken as the list's identifiers, in schema order; the
// element of that key with both holds, and the number of words taken (0: no
// match).
int key_match(void *list, const char *const *w, void **out) {
  *out = nullptr;
  ddl_node_t *ln = node_deref(list);
  if (!ln)
    return 0;
  int need = ln->dn_nidents;
  const char *texts[kKeyTexts] = {};
  int taken = 0;
  for (ddl_node_t *c = ddl_node_children(ln); c && c->dn_name && w[taken] && taken < need; c++) {
    if (!node_has(c, DNF_IDENTMATCH))
      continue;
    if (node_has(c, DNF_NOKEYWORD)) {
      if (eff(c)->dn_type == TYPE_CHOICE)
        continue;
    } else if (strcmp(w[taken], ddl_node_name(c)) != 0) {
      continue;
    }
    // The key array holds 16 identifiers; an identifier at a higher
    // attribute id cannot be keyed (identifier extraction refuses it too).
    if (c->dn_aid >= kKeyTexts)
      return 0;
    texts[c->dn_aid] = w[taken];
    taken++;
  }
  if (taken == 0 || taken != need)
    return 0;
  uint64_t lf = flags_of(list);
  uint32_t kflags =
      ((lf & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((lf & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
  int size = dom_key_size(ln, texts, &kflags);
  if (size <= 0)
    return 0;
  auto *key = static_cast<uint8_t *>(malloc(size_t(size)));
  if (!key)
    return 0;
  void *e = nullptr;
  if (dom_make_key(ln, texts, &kflags, key, &size, nullptr, 0) == 0)
    e = dom_row(list)->dm_first_element(das.das_dbmp, list, key, size, texts, 1);
  free(key);
  if (!e)
    return 0;
  *out = hold(e);
  return taken;
}

// One path step from o (NULL: the root): the number of words consumed and
// the matched object with both holds in *out; 0 when nothing matches.
int path_step(void *o, const char *const *w, void **out) {
  *out = nullptr;
  if (!w[0])
    return 0;
  void *start = o ? hold(o) : varnel_get_root();
  if (!start)
    return 0;
  struct Drop {
    void *p;
    ~Drop() { unhold(p); }
  } drop{start};
  if (is_list(start))
    return key_match(start, w, out);
  ddl_node_t *fallback = nullptr;
  for (ddl_node_t *c = ddl_node_children(node_deref(start)); c && c->dn_name; c++) {
    if (!value_or_object(c))
      continue;
    bool keywordless = node_has(c, DNF_NOKEYWORD);
    bool toggle = eff(c)->dn_type == TYPE_TOGGLE;
    if (keywordless && !toggle) {
      fallback = c;
      continue;
    }
    bool match = false;
    if (has_origin()) {
      match = dnp_check_match_with_origin(c, g_origin.c_str(), w[0]) != 0;
    } else if (!keywordless) {
      const char *alias = field_text(c, DSF_ALIAS);
      match = strcmp(ddl_node_name(c), w[0]) == 0 || (alias && strcmp(alias, w[0]) == 0);
    }
    match = match || dnp_toggle_match(c, w[0]);
    if (!match)
      continue;
    void *child = dom_get_child(start, c, 1);
    if (!child)
      return 0;
    *out = hold(child);
    return 1;
  }
  if (!fallback)
    return 0;
  void *fo = dom_get_child(start, fallback, 1);
  if (!fo)
    return 0;
  int consumed = strcmp(w[0], ddl_node_name(fallback)) == 0 ? 1 : 0;
  const char *const *rest = w + consumed;
  if (is_list(fo)) {
    if (!rest[0]) {
      *out = hold(fo);
      return consumed;
    }
    int n = key_match(fo, rest, out);
    return n ? consumed + n : 0;
  }
  if (model_is_attribute(model_of(fo))) {
    char text[1024];
    if (!rest[0] || dax_value_text(fo, fallback, text, sizeof text, DTF_READ_FORM) != 0)
      return 0;
    if (strcmp(text, rest[0]) != 0)
      return 0;
    *out = hold(fo);
    return consumed + 1;
  }
  // A keyword-less object without a value: only its name could be consumed,
  // and a step that yields no object is no match.
  return 0;
}

// ---- Queries -------------------------------------------------------------------

bool is_variable(const char *w) {
  return w[0] == '$' || ddl_groups_is_wildcard(w);
}

int path_deleted_cb(void *o, ddop_entry_t *e, const char *text, int, void *user) {
  auto *d = static_cast<dwd_t *>(user);
  d->dwd_name = text;
  d->dwd_deleted = e;
  return call(d, o, kWhole) ? -2 : 0;
}

int match(dwd_t *d, void *o, const char *const *w, uint32_t flags);

// The first child list of o: a keyword-less child node whose objects are
// containers, with both holds; NULL when none.
void *first_child_list(void *o) {
  for (ddl_node_t *c = ddl_node_children(node_deref(o)); c && c->dn_name; c++) {
    if (!node_has(c, DNF_NOKEYWORD) || !model_is_container(eff(c)->dn_model))
      continue;
    void *l = dom_get_child(o, c, 1);
    return l ? hold(l) : nullptr;
  }
  return nullptr;
}

int match_variable(dwd_t *d, void *o, const char *const *w, uint32_t flags) {
  if (!o)
    return -1;
  void *list = is_list(o) ? hold(o) : first_child_list(o);
  if (!list)
    return is_list(o) || model_is_attribute(model_of(o)) ? -1 : 0;
  struct Drop {
    void *p;
    ~Drop() { unhold(p); }
  } drop{list};
  if (!is_list(list))
    return -1;
  d->dwd_list = list;
  const char *saved = d->dwd_name;
  d->dwd_name = w[0];
  int rc = list_changes(d, list, flags);
  d->dwd_name = saved;
  if (rc)
    return rc;
  bool bind = strcmp(w[0], "<*>") != 0;
  uint32_t sub = flags | (is_delta(list) ? 0 : kReportUnchanged);
  void *cur = nullptr;
  while (visit_step(list, &cur, 0)) {
    bool bound = bind && d->dwd_var_count < DWD_MAX_VARS;
    if (bound)
      d->dwd_vars[d->dwd_var_count++] = {w[0], cur};
    rc = match(d, cur, w + 1, sub);
    if (bound)
      d->dwd_vars[--d->dwd_var_count] = {nullptr, nullptr};
    if (rc) {
      varnel_release(cur);
      return rc;
    }
  }
  return 0;
}

int match(dwd_t *d, void *o, const char *const *w, uint32_t flags) {
  if (o && d->dwd_list && !(flags & kReportUnchanged) && !varnel_object_changed(o))
    return 0;
  if (!w[0]) {
    bool changed = varnel_object_changed(o) != 0;
    if (changed && (flags & kReportChanged)) {
      d->dwd_change = kChanged;
      return call(d, o, kChanged);
    }
    if (!changed && (flags & kReportUnchanged)) {
      d->dwd_change = kUnchanged;
      return call(d, o, kUnchanged);
    }
    return 0;
  }
  if (is_variable(w[0]))
    return match_variable(d, o, w, flags);
  void *m = nullptr;
  int n = path_step(o, w, &m);
  if (n == 0 || !m) {
    unhold(m);
    // Deletion records along the rest of the path (not kept in a merge
    // view's environment, whose instances keep their own).
    if ((flags & kListLevel) && das.das_dbmp && !das.das_merge_view) {
      void *at = o && hdr(o)->do_parent != DB_OFFSET_NULL ? o : db_root_get(das.das_dbmp);
      ddop_walk_path(das.das_dbmp, at, w, path_deleted_cb, d);
    }
    return 0;
  }
  int rc = match(d, m, w + n, flags);
  unhold(m);
  return rc;
}

// ---- Object walks ---------------------------------------------------------------

struct Stack {
  dwd_t *d;
  bool push(void *o) {
    if (d->dwd_depth >= DWD_MAX_DEPTH)
      return false;
    d->dwd_stack[d->dwd_depth++] = ddl_make_ref(o);
    return true;
  }
  void pop() { ddl_clear_ref(d->dwd_stack[--d->dwd_depth]); }
};

int walk_object(dwd_t *d, void *o, int depth, uint32_t flags) {
  Stack st{d};
  void *parent = nullptr;
  bool parent_pushed = false;
  if (depth == 0 && is_list(o)) {
    parent = varnel_get_parent(o);
    if (parent)
      parent_pushed = st.push(parent);
  }
  bool pushed = st.push(o);
  auto finish = [&](int rc) {
    if (pushed)
      st.pop();
    if (parent_pushed)
      st.pop();
    varnel_release(parent);
    return rc;
  };
  bool attribute = model_is_attribute(model_of(o));
  if (attribute || depth > 0) {
    int kind = varnel_object_changed(o) ? kChanged : kUnchanged;
    d->dwd_change = uint32_t(kind);
    if (int rc = call(d, o, kind))
      return finish(rc);
  }
  // Below the stack's depth an object is reported, never entered, so that
  // every pop has its push.
  if (attribute || !pushed || (depth > 0 && !(flags & kDescend)))
    return finish(0);
  if (depth > 0)
    if (int rc = call(d, o, kEnter))
      return finish(rc);
  int rc = 0;
  if (is_list(o)) {
    void *cur = nullptr;
    while (visit_step(o, &cur, 0)) {
      if ((rc = walk_object(d, cur, depth + 1, flags)) != 0) {
        varnel_release(cur);
        break;
      }
    }
  } else {
    dap_t dap;
    dax_init_dap(&dap);
    dap.dap_aid_mode = -1;
    while (varnel_attribute_next(o, &dap)) {
      void *a = dap.dap_attr.da_object;
      if (!a)
        continue;
      hold(a);
      rc = walk_object(d, a, depth + 1, flags);
      unhold(a);
      if (rc)
        break;
    }
    varnel_attribute_invalidate(&dap);
  }
  if (rc == 0 && depth > 0)
    rc = call(d, o, kLeave);
  return finish(rc);
}

} // namespace

// ---- Exported ------------------------------------------------------------------------

extern "C" int varnel_visit_container(void *ctn, void **cursor, uint32_t flags) {
  return visit_step(ctn, cursor, flags);
}

extern "C" int dax_visit_container(void *ctn, void **cursor) {
  return visit_step(ctn, cursor, 0);
}

extern "C" int dax_walk_list(void *list, uint32_t flags, dwd_callback_t cb, void *arg) {
  trace(DAX_TRACE_CALLS, "%s: list %p flags %x", __func__, list, flags);
  flags = adjust(flags);
  dwd_t d{};
  d.dwd_walk = 1;
  d.dwd_callback = cb;
  d.dwd_arg = arg;
  d.dwd_list = list;
  if (!list) {
    if (!(flags & kListLevel))
      return -2;
    call(&d, nullptr, kWhole);
    return 0;
  }
  Access bracket;
  if (int rc = list_changes(&d, list, flags))
    return rc;
  bool delta = is_delta(list);
  void *cur = nullptr;
  while (visit_step(list, &cur, 0)) {
    int kind = element_kind(cur, flags, delta);
    if (!kind)
      continue;
    d.dwd_element = cur;
    d.dwd_change = uint32_t(kind);
    if (int rc = call(&d, cur, kind)) {
      varnel_release(cur);
      return rc;
    }
  }
  return 0;
}

extern "C" int dax_query_to_path(char *text, const char **words, int size) {
  if (!text || !words || size < 1)
    return 0;
  char *p = text;
  while (*p == ' ' || *p == '\t')
    p++;
  int n = 0;
  while (*p && n < size - 1) {
    words[n++] = p;
    while (*p && *p != ' ' && *p != '\t')
      p++;
    if (*p)
      *p++ = '\0';
  }
  words[n] = nullptr;
  return *p == '\0' ? 1 : 0;
}

extern "C" int dax_query_by_path(void *start, const char *const *words, uint32_t flags,
                                 dwd_callback_t cb, void *arg) {
  if (!words)
    return -1;
  int count = 0;
  while (words[count])
    if (++count >= kQueryWords)
      return -1;
  dwd_t d{};
  d.dwd_walk = 2;
  d.dwd_callback = cb;
  d.dwd_arg = arg;
  flags = adjust(flags);
  Access bracket;
  int rc = match(&d, start, words, flags);
  if (rc == 0 && (flags & kListLevel) && !d.dwd_list)
    rc = call(&d, nullptr, kWhole);
  return rc;
}

extern "C" int dax_query(void *start, const char *query, uint32_t flags, dwd_callback_t cb,
                         void *arg) {
  trace(DAX_TRACE_CALLS, "%s: dop %p query '%s' flags %x", __func__, start, query ? query : "",
        flags);
  if (!query)
    return -1;
  std::string copy(query);
  const char *words[kQueryWords];
  if (!dax_query_to_path(copy.data(), words, kQueryWords))
    return -1;
  return dax_query_by_path(start, words, flags, cb, arg);
}

extern "C" int dax_walk_object(void *o, uint32_t flags, dwd_callback_t cb, void *arg) {
  if (!o)
    return 0;
  dwd_t d{};
  d.dwd_walk = 3;
  d.dwd_callback = cb;
  d.dwd_arg = arg;
  Access bracket;
  return walk_object(&d, o, 0, flags);
}

extern "C" void *dax_walk_oc_path(void *o, const char *const *path) {
  void *cur = o;
  bool held = false;
  while (path && path[0]) {
    void *m = nullptr;
    int n = path_step(cur, path, &m);
    if (n == 0 || !m) {
      unhold(m);
      break;
    }
    // The objects of intermediate steps are given back; the last one is the
    // caller's, with both holds.
    if (held)
      unhold(cur);
    cur = m;
    held = true;
    path += n;
  }
  return cur;
}

extern "C" void dax_set_origin_namespace(const char *origin) {
  g_origin_set = origin != nullptr;
  g_origin = origin ? origin : "";
}
