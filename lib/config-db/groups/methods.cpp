// Model methods of the groups views (rows 11 to 13 of the model table). Each
// answers for a view by reading its foreground object first and then its
// group-side objects in list order (the precedence order), hides the
// statements that only carry groups bookkeeping ("groups" at the root,
// "apply-groups*" and "apply-lock" everywhere), lets a choice, a wildcard or
// an earlier source settle what group content may appear, and wraps every
// non-attribute result in a new view, so a reader stays inside the inherited
// configuration as it descends. A new view starts at no reference: the
// dispatcher that called the method takes the caller's only one. Views are
// read-only: every slot that would change content is the table's default.
#include <string.h>

#include "checked_reads.h"
#include "groups_internal.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

constexpr uint16_t kNoChoice = 0xffff;
constexpr uint32_t kEndNode = 0xffffffffu;

bool hidden_at(const ddl_groups_view_t *v, const ddl_node_t *n) {
  return !v->dg_parent && strcmp(ddl_node_name(n), "groups") == 0;
}
// hidden_at, or a name hidden everywhere ("apply-groups*", "apply-lock*"):
// asked at every step a view takes, it reads the name once, and the first
// letter settles every name that is none of the three without a compare.
bool hidden(const ddl_groups_view_t *v, const ddl_node_t *n) {
  const char *name = ddl_node_name(n);
  if (name[0] == 'a')
    return strncmp(name, "apply-groups", 12) == 0 || strncmp(name, "apply-lock", 10) == 0;
  return name[0] == 'g' && !v->dg_parent && strcmp(name, "groups") == 0;
}

bool in_choice(const ddl_node_t *n) {
  return n->dn_choice != kNoChoice && !(n->dn_choice & 0x8000) && !node_has(n, DNF_POSITIONAL);
}

// The child of node p (p's children: kids) that stands for n: n itself, or
// the child of the same name (n is from another copy of the tree); NULL when
// none.
ddl_node_t *child_for(const ddl_node_t *p, ddl_node_t *kids, ddl_node_t *n) {
  if (!kids || !kids->dn_name)
    return nullptr;
  // One past the last child is not a child: the range ends before it.
  if (n->dn_id >= kids[0].dn_id && n->dn_id < kids[0].dn_id + p->dn_nchildren)
    return n;
  const char *name = ddl_node_name(n);
  for (ddl_node_t *c = kids; c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c;
  return nullptr;
}

// The child node of obj's own node that stands for n (n itself, or the node
// of the same name in another copy of the tree), or NULL when obj's node has
// no such child; *own, when asked, is set to obj's own node when the node
// is the one obj's id word names (NULL otherwise). The steps of
// ddl_groups_lookup_node (on, n) are taken here with the children of on read
// once.
ddl_node_t *own_node(void *obj, ddl_node_t *n, ddl_node_t **own = nullptr) {
  uint32_t id = ddl_object_node_id(obj);
  ddl_node_t *on = eff(ddl_node_by_id(id)); // key_node (obj)
  if (own)
    *own = on && id == hdr(obj)->do_id ? on : nullptr;
  if (!on)
    return nullptr;
  ddl_node_t *kids = ddl_node_children(on);
  ddl_node_t *p = eff(on);
  if (!kids || !p || !n || !p->dn_nchildren)
    return nullptr;
  // The children of on are those of the node it refers to: the same array
  // when on refers to none.
  ddl_node_t *l = child_for(p, p == on ? kids : ddl_node_children(p), n);
  if (!l || l->dn_aid >= on->dn_nchildren || &kids[l->dn_aid] != l)
    return nullptr;
  return l;
}

void *child_of(void *obj, ddl_node_t *n, int flags) {
  ddl_node_t *on = nullptr;
  ddl_node_t *l = obj ? own_node(obj, n, &on) : nullptr;
  if (!l)
    return nullptr;
  // own_node made the node checks dom_get_child starts with, on the node
  // dom_get_child reads (the one the object's id names, which refers to no
  // other): the store's presence map and model answer directly.
  if (on && on->dn_type != TYPE_OBJREF)
    return dom_get_child_found(obj, l, flags);
  return dom_get_child(obj, l, flags);
}

bool has_child_of(void *obj, ddl_node_t *n, int flags) {
  ddl_node_t *l = obj ? own_node(obj, n) : nullptr;
  return l && dom_has_child(obj, l, flags);
}

// True when the stored child c of v needs no view: v brings no group to
// this level, c is the configuration's own, and neither c nor anything below
// it applies groups (no has-apply mark, and no "apply-groups" in c's own
// placeholder, where a view of c would look first). A view built for such a
// child finds no group and the finish step gives c back and frees the view;
// telling it beforehand saves that at every step of a path. Containers take
// no groups of their own (their elements do).
bool needs_no_view(ddl_groups_view_t *v, void *c) {
  if (GroupList(v).size() != 0)
    return false;
  uint64_t f = flags_of(c); // c is a child the lookup found: not null
  if (((f & DOF_INGROUPS) && !(f & kGraftedOwn)) || (f & DOF_HASAPPLY))
    return false;
  if (is_container(c))
    return true;
  ddl_node_t *own = node_of(c);
  void *h = ddl_get_placeholder(c, own, kValidOnly);
  ddl_node_t *an = h ? child_named(node_of(h), "apply-groups") : nullptr;
  return !an || !dom_get_child(h, an, kValidOnly);
}

// A new view over c, a child of v for node n (no reference yet), or c itself
// when no view is needed.
void *wrap(ddl_groups_view_t *v, void *c, ddl_node_t *n) {
  if (needs_no_view(v, c))
    return c;
  int model = ddl_groups_model(model_of(c));
  return ddl_groups_finish(ddl_groups_make(dbp(v), v, c, n, model, 0));
}
void *element_view(void *db, ddl_groups_view_t *v, void *e) {
  return ddl_groups_finish(ddl_groups_make(db, v, e, node_of(e), MODEL_GRPELT, 0));
}

// dg_traverse holds the address of a slot of dg_groups (0: none).
int traverse_index(const ddl_groups_view_t *v) {
  if (!v->dg_traverse || !v->dg_groups)
    return -1;
  return int((v->dg_traverse - v->dg_groups) / sizeof(uint32_t));
}
void set_traverse(ddl_groups_view_t *v, int i) {
  v->dg_traverse = i < 0 || !v->dg_groups ? 0 : v->dg_groups + uint32_t(i) * sizeof(uint32_t);
}

// The key of an identifier array for the group-side containers of v.
bool group_key(ddl_groups_view_t *v, const void *ids, uint32_t kflags, uint8_t *key, int *kl,
               const char *who) {
  auto *texts = static_cast<const char *const *>(ids);
  ddl_node_t *n = eff(vnode(v));
  int size = dom_key_size(n, texts, &kflags);
  if (size <= 0 || size > kMaxKey || dom_make_key(n, texts, &kflags, key, &size, nullptr, 0) != 0) {
    trace_class(kDebugDbase, "%s: dom_make_key failed again", who);
    return false;
  }
  *kl = size;
  return true;
}

// The first element of the list from entry start on (continuing after
// cursor in that entry) that the view lets appear.
void *scan_groups(void *db, ddl_groups_view_t *v, int start, void *cursor, const void *key, int kl,
                  void *ids, int flags) {
  GroupList gl(v);
  for (uint32_t i = uint32_t(start < 0 ? 0 : start); i < gl.size(); i++) {
    void *g = gl.at(i);
    bool continuing = cursor && int(i) == start;
    if (is_container(g)) {
      void *e = continuing ? next_element(db, g, cursor, key, kl, ids, flags)
                           : first_element(db, g, key, kl, ids, flags);
      for (; e; e = next_element(db, g, e, key, kl, ids, flags))
        if (ddl_groups_force(db, v, int(i), e, flags, 0)) {
          set_traverse(v, int(i));
          return element_view(db, v, e);
        }
      continue;
    }
    if (continuing || ((flags & 1) && has(g, DOF_INACTIVE)) || (key && dom_match(g, key, kl) != 0))
      continue;
    if (ddl_groups_force(db, v, int(i), g, flags, 0)) {
      set_traverse(v, int(i));
      return element_view(db, v, g);
    }
  }
  set_traverse(v, -1);
  return nullptr;
}

} // namespace

extern "C" ddl_node_t *ddl_groups_lookup_node(ddl_node_t *parent, ddl_node_t *n) {
  ddl_node_t *p = eff(parent);
  if (!p || !n || !p->dn_nchildren)
    return nullptr;
  return child_for(p, ddl_node_children(p), n);
}

extern "C" ddl_node_t *ddl_dop_has_choice(void *o, ddl_node_t *n, int flags) {
  if (!o || !n || n->dn_choice == kNoChoice)
    return nullptr;
  ddl_node_t *base = n - n->dn_aid;
  unsigned anchor = n->dn_choice & 0xff;
  for (unsigned i = 0; i < anchor; i++)
    if (base[i].dn_id == kEndNode)
      return nullptr;
  for (ddl_node_t *m = base + anchor + 1; m->dn_id != kEndNode && m->dn_choice == n->dn_choice; m++)
    if (child_of(o, m, flags))
      return m;
  return nullptr;
}

extern "C" int ddl_groups_force(void *db, ddl_groups_view_t *v, int position, void *o, int flags,
                                int keep) {
  trace("ddl_groups_force: %x %x %x %x %x", X(db), X(v), unsigned(position), X(o), unsigned(flags));
  ddl_node_t *s = key_node(o);
  if (!s)
    return 0;
  if (in_choice(s)) {
    trace("ddl_groups_force: found choice '%s'", ddl_node_name(s));
    GroupList gl(v);
    auto conflicts = [&](ddl_node_t *q) {
      trace("ddl_groups_force: before sibling %s", ddl_node_name(q));
      if (has_child_of(dop(v), q, flags))
        return true;
      for (int i = 0; i < position && uint32_t(i) < gl.size(); i++)
        if (has_child_of(gl.at(uint32_t(i)), q, flags))
          return true;
      return !v->dg_groups && has_child_of(gop(v), q, flags);
    };
    auto same_choice = [&](const ddl_node_t *q) {
      return q->dn_id != kEndNode && (q->dn_choice & 0xff) == (s->dn_choice & 0xff);
    };
    for (ddl_node_t *q = s - 1; q >= s - s->dn_aid && same_choice(q); q--)
      if (q->dn_choice != s->dn_choice && conflicts(q))
        return 0;
    for (ddl_node_t *q = s + 1; same_choice(q); q++)
      if (q->dn_choice != s->dn_choice && conflicts(q))
        return 0;
  }
  if (!is_container(o) && !model_is_container(s->dn_model))
    return 1;
  if (has(o, DOF_WILDCARD) && !has(o, DOF_PLAIN_ELEMENT))
    return 0;
  return keep ? 1 : dg_is_new(db, v, position, o, flags);
}

// ---- Simple and element views ---------------------------------------------------

extern "C" void *dom_get_child_grpsmp(void *o, ddl_node_t *n, int flags) {
  ddl_groups_view_t *v = view(o);
  if (!v || !n || hidden(v, n))
    return nullptr;
  void *d = dop(v);
  if (d) {
    if (void *c = child_of(d, n, flags))
      return is_attribute(c) ? c : wrap(v, c, n);
    if (in_choice(n)) {
      if (ddl_node_t *m = ddl_dop_has_choice(d, n, flags)) {
        trace("dom_get_child_grpsmp: choice '%s' set in dop %s", ddl_node_name(m),
              ddl_node_name(n));
        return nullptr;
      }
    }
  }
  bool ident = node_has(n, DNF_IDENTMATCH);
  void *g = gop(v);
  if (g && ident) {
    if (void *c = child_of(g, n, flags))
      return is_attribute(c) ? c : wrap(v, c, n);
    trace("dom_get_child_grpsmp: group object missing id: %s (%x/%x)", ddl_node_name(n), X(v),
          X(g));
    return nullptr;
  }
  GroupList gl(v);
  for (uint32_t i = 0; i < gl.size(); i++) {
    void *e = gl.at(i);
    if (ident && e == g)
      continue;
    void *c = child_of(e, n, flags);
    if (!c || !ddl_groups_force(dbp(v), v, int(i), c, flags, 1))
      continue;
    if (is_attribute(c)) {
      if (v->dg_groups)
        db_groups_graft(v, c, 0);
      return c;
    }
    return wrap(v, c, n);
  }
  return nullptr;
}

extern "C" void *dom_get_parent_grp(void *o) {
  return o ? dg_ptr(view(o)->dg_parent) : nullptr;
}

extern "C" void *dom_first_element_grpsmp(void *, void *o, const void *key, int kl, void *,
                                          int flags) {
  ddl_groups_view_t *v = view(o);
  ddl_node_t *n = eff(vnode(v));
  if (!n)
    return nullptr;
  if (kl) {
    ddl_node_t *c = key ? dnp_find_by_aid(n, *static_cast<const uint8_t *>(key)) : nullptr;
    return c ? dom_get_child_grpsmp(o, c, flags) : nullptr;
  }
  bool root = !v->dg_parent;
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++) {
    if (!ddl_aidmap_isset(o, c->dn_aid) || (root && node_has(c, DNF_PLACEHOLDER)))
      continue;
    if (void *r = dom_get_child_grpsmp(o, c, flags))
      return r;
  }
  return nullptr;
}

extern "C" void *dom_next_element_grpsmp(void *, void *o, void *cur, const void *, int kl, void *,
                                         int flags) {
  ddl_groups_view_t *v = view(o);
  ddl_node_t *n = eff(vnode(v));
  if (kl || !cur || !n)
    return nullptr;
  uint32_t id = hdr(cur)->do_id;
  // Group content uses the copy of the configuration tree below "groups":
  // its top-level ids stand for the root's children at the same offset. The
  // ids are taken from the schema open now (a reopened schema may differ).
  ddl_node_t *root = dnp_find_root_config();
  ddl_node_t *gn = eff(groups_node());
  ddl_node_t *gkids = gn ? ddl_node_children(gn) : nullptr;
  ddl_node_t *rkids = root ? ddl_node_children(root) : nullptr;
  if (gkids && rkids && gkids->dn_name && id > gkids->dn_id && id < gkids->dn_id + gn->dn_nchildren)
    id = rkids->dn_id + (id - gkids->dn_id);
  ddl_node_t *cn = ddl_node_by_id(id);
  if (!cn)
    return nullptr;
  ddl_node_t *kids = ddl_node_children(n);
  for (unsigned aid = unsigned(cn->dn_aid) + 1; kids && aid < n->dn_nchildren; aid++) {
    if (!ddl_aidmap_isset(o, aid))
      continue;
    if (void *r = dom_get_child_grpsmp(o, &kids[aid], flags))
      return r;
  }
  return nullptr;
}

extern "C" void *dom_value_grpsmp(void *o, ddl_node_t *, int *length) {
  if (length)
    *length = 1;
  return &hdr(o)->do_aid;
}

extern "C" void *dom_value_grpelt(void *o, ddl_node_t *, int *length) {
  ddl_groups_view_t *v = view(o);
  void *r = dop(v) ? dop(v) : gop(v);
  if (length)
    *length = 0;
  if (!r || !dom_row(r)->dm_value)
    return nullptr;
  return dom_row(r)->dm_value(r, vnode(v), length);
}

extern "C" int dom_match_grpelt(void *o, const void *key, int length) {
  ddl_groups_view_t *v = view(o);
  void *r = dop(v) ? dop(v) : gop(v);
  return r ? dom_match(r, key, length) : 1;
}

extern "C" int dom_empty_grpsmp(void *, void *, void *) {
  return 0;
}

extern "C" int dom_count_values_grpsmp(void *db, void *o, int limit) {
  ddl_groups_view_t *v = view(o);
  ddl_node_t *n = eff(vnode(v));
  const int flags = kValidOnly; // the store's counts pass only valid objects
  int count = 0;
  GroupList gl(v);
  for (ddl_node_t *c = n ? ddl_node_children(n) : nullptr; c && c->dn_name; c++) {
    if (hidden_at(v, c) || strncmp(ddl_node_name(c), "apply-groups", 12) == 0)
      continue;
    if (child_of(dop(v), c, flags)) {
      count++;
      continue;
    }
    for (uint32_t i = 0; i < gl.size(); i++) {
      void *g = gl.at(i);
      if (void *k = child_of(g, c, flags)) {
        if (!is_container(k)) {
          count++;
        } else {
          for (void *e = first_element(db, k, nullptr, 0, nullptr, flags); e;
               e = next_element(db, k, e, nullptr, 0, nullptr, flags))
            if (!has(e, DOF_WILDCARD))
              count++;
        }
      }
      if (limit && count >= limit)
        return count;
    }
  }
  return count;
}

extern "C" int dom_has_child_groups(void *o, ddl_node_t *n, int flags) {
  ddl_groups_view_t *v = view(o);
  if (!v || !n || hidden_at(v, n) || strncmp(ddl_node_name(n), "apply-groups", 12) == 0)
    return 0;
  if (child_of(dop(v), n, flags))
    return 1;
  GroupList gl(v);
  for (uint32_t i = 0; i < gl.size(); i++) {
    void *c = child_of(gl.at(i), n, flags);
    if (c && ddl_groups_force(dbp(v), v, int(i), c, flags, 1))
      return 1;
  }
  return 0;
}

// ---- Container views ------------------------------------------------------------

extern "C" void *dom_first_element_grpctn(void *db, void *o, const void *key, int kl, void *ids,
                                          int flags) {
  ddl_groups_view_t *v = view(o);
  set_traverse(v, -1);
  void *d = dop(v);
  if (d && is_container(d)) {
    if (void *e = first_element(db, d, key, kl, ids, flags))
      return element_view(db, v, e);
  } else if (d && !((flags & 1) && has(d, DOF_INACTIVE)) && (!key || dom_match(d, key, kl) == 0)) {
    return element_view(db, v, d);
  }
  uint8_t own[kMaxKey + 1];
  if (ids) {
    uint32_t kflags = DTF_GROUPS;
    if (has(v, DOF_TEXT_VALUE) && d && !is_container(d))
      kflags |= DTF_VARIABLE;
    if (!group_key(v, ids, kflags, own, &kl, "dom_first_element_grpctn"))
      return nullptr;
    key = own;
  }
  return scan_groups(db, v, 0, nullptr, key, kl, ids, flags);
}

extern "C" void *dom_next_element_grpctn(void *db, void *o, void *x, const void *key, int kl,
                                         void *ids, int flags) {
  ddl_groups_view_t *v = view(o);
  if (!x)
    return nullptr;
  void *u = is_view(x) ? (dop(view(x)) ? dop(view(x)) : gop(view(x))) : x;
  if (!u)
    return nullptr;
  void *d = dop(v);
  void *up = dom_get_parent(u);
  if (d && is_container(d) && up == d) {
    if (void *e = next_element(db, d, u, key, kl, ids, flags))
      return element_view(db, v, e);
    set_traverse(v, -1);
    return scan_groups(db, v, 0, nullptr, key, kl, ids, flags);
  }
  GroupList gl(v);
  int at = traverse_index(v);
  if (at < 0 || uint32_t(at) >= gl.size() || gl.at(uint32_t(at)) != up) {
    int found = -1;
    for (uint32_t i = 0; i < gl.size(); i++)
      if (gl.at(i) == up) {
        found = int(i);
        break;
      }
    if (found >= 0) {
      at = found;
      set_traverse(v, at);
    }
  }
  uint8_t own[kMaxKey + 1];
  if (ids) {
    if (!group_key(v, ids, DTF_GROUPS, own, &kl, "dom_next_element_grpctn"))
      return nullptr;
    key = own;
  }
  bool located = at >= 0 && uint32_t(at) < gl.size() && gl.at(uint32_t(at)) == up;
  if (!located) // u came from the foreground or from no entry: the list from its start
    return scan_groups(db, v, at < 0 ? 0 : at, nullptr, key, kl, ids, flags);
  if (is_view(x) || has(x, DOF_INGROUPS))
    return scan_groups(db, v, at, u, key, kl, ids, flags);
  if (void *e = next_element(db, up, u, key, kl, ids, flags))
    return e;
  return scan_groups(db, v, at + 1, nullptr, key, kl, ids, flags);
}

extern "C" int dom_empty_grpctn(void *, void *o, void *) {
  ddl_groups_view_t *v = view(o);
  return !v->dg_dop && (!v->dg_groups || v->dg_ngroups == 0) ? 1 : 0;
}

extern "C" int dom_count_values_grpctn(void *db, void *o, int limit) {
  ddl_groups_view_t *v = view(o);
  const int flags = kValidOnly;
  int count = 0;
  void *d = dop(v);
  if (d && !is_container(d)) {
    count = ((flags & 1) && has(d, DOF_INACTIVE)) ? 0 : 1;
  } else if (d) {
    for (void *e = first_element(db, d, nullptr, 0, nullptr, flags); e;
         e = next_element(db, d, e, nullptr, 0, nullptr, flags))
      if (++count == limit)
        break;
  }
  if (limit && count >= limit)
    return count;
  GroupList gl(v);
  for (uint32_t i = 0; i < gl.size(); i++) {
    void *g = gl.at(i);
    if (!is_container(g)) {
      if (!((flags & 1) && has(g, DOF_INACTIVE)) && ddl_groups_force(db, v, int(i), g, flags, 0))
        count++;
    } else {
      for (void *e = first_element(db, g, nullptr, 0, nullptr, flags); e;
           e = next_element(db, g, e, nullptr, 0, nullptr, flags)) {
        if (ddl_groups_force(db, v, int(i), e, flags, 0))
          count++;
        if (limit && count >= limit)
          return count;
      }
    }
    if (limit && count >= limit)
      return count;
  }
  return count;
}
