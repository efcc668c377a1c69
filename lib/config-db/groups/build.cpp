// Building groups views. For one object the chain of views from the root
// down is made, each level inheriting from its parent view's group list at
// its own position and from the groups its own "apply-groups" name, in
// precedence order: the object's own groups (each followed by its nested
// groups), then the parent's at this position, then at the root the built-in
// groups. A view is kept only where it is needed (the finish step).
//
// A writer builds under the database's recursive storage lock; a reader
// (read-only mode) takes no lock and changes no count stored in the mapped
// file: only views are counted. Views and their group lists come from the
// process arena, since 32-bit fields point at them.
#include <string.h>

#include "groups_internal.h"
#include "logging.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

constexpr uint64_t kCreateDefaults = DG_CREATE_DEFAULTS;
constexpr uint64_t kCreateYang = DG_CREATE_YANG;

bool in_list(void **list, void *o) {
  for (void **p = list; p && *p; p++)
    if (*p == o)
      return true;
  return false;
}

// G or one of its ancestors is excepted.
bool excepted(void **except, void *g) {
  if (!except)
    return false;
  for (void *p = g; p; p = dom_get_parent(p))
    if (in_list(except, p))
      return true;
  return false;
}

// The groups named by the object's "apply-groups-except" values, as a
// NULL-terminated arena list; NULL when none was found.
void **make_except(void *db, void *o, ddl_node_t *node) {
  void *holder = ddl_get_placeholder(o, node, kValidOnly);
  if (!holder && node == dnp_find_root_config())
    holder = o;
  ddl_node_t *xn = holder ? child_named(node_of(holder), "apply-groups-except") : nullptr;
  if (!xn) {
    trace("'%s' has no apply-groups-except node", name_of(node));
    return nullptr;
  }
  void *c = dom_get_child(holder, xn, kValidOnly);
  if (!c)
    return nullptr;
  int n = db_elements_count(db, c, 0, kValidOnly);
  if (n <= 0)
    return nullptr;
  auto **list = static_cast<void **>(ddl_calloc(nullptr, size_t(n) + 1, sizeof(void *)));
  if (!list) {
    trace("ddl_groups_del_one_group: no memory");
    return nullptr;
  }
  ddl_groups_arena_allocated();
  int found = 0;
  for (void *e = first_element(db, c, nullptr, 0, nullptr, kValidOnly); e && found < n;
       e = next_element(db, c, e, nullptr, 0, nullptr, kValidOnly)) {
    ddl_node_t *in = dnp_child_flags(key_node(e), DNF_IDENTIFIER);
    void *id = in ? dom_get_child(e, in, 0) : nullptr;
    char name[kMatchText + 1] = "";
    const ddl_type_info_t *t =
        id ? dg_type_info(in, (has(id, DOF_INGROUPS) ? DTF_GROUPS : 0) |
                                  (has(id, DOF_TEXT_VALUE) ? DTF_VARIABLE : 0))
           : nullptr;
    int vl = 0, length = 0;
    const void *value = id && dom_row(id)->dm_value ? dom_row(id)->dm_value(id, in, &vl) : nullptr;
    if (t && t->ti_to_length && t->ti_to_length(in, value, &length, 72) == 0 &&
        length <= kMatchText && dg_value_to_string(id, in, name, sizeof name) != 0)
      name[0] = '\0';
    ddl_free_if_groups(id);
    if (void *g = ddl_groups_find_group(db, name, 1))
      list[found++] = g;
  }
  if (!found) {
    ddl_free(nullptr, list);
    return nullptr;
  }
  return list;
}

void append(ddl_groups_view_t *v, void *o) {
  auto *list = static_cast<uint32_t *>(dg_ptr(v->dg_groups));
  list[v->dg_ngroups++] = dg_word(o);
  list[v->dg_ngroups] = 0;
}

// The ident step of inheriting from the parent view: elements of the
// group-side container g whose identifiers match the object's.
struct Matcher {
  Matcher(void *db_, ddl_groups_view_t *v_, void *o_, ddl_node_t *n_, void **except_)
      : db(db_), v(v_), o(o_), n(n_), except(except_) {}
  void *db;
  ddl_groups_view_t *v;
  void *o;
  ddl_node_t *n;
  void **except;
  bool extracted = false;
  const char *ids[kMaxIdents] = {};
  char buf[kIdentBuffer];
  bool keyed = false;
  int key_length = 0;
  uint8_t key[kMaxKey + 1];

  void add(void *g) {
    trace("ddl_groups_make: ident: %s", name_of(n));
    trace("ddl_groups_add_matches: %x %x (%s) %x %x", X(v), X(o), name_of(n), X(g), X(except));
    if (!model_is_container(n->dn_model)) {
      trace("ddl_groups_add_matches: not a container: %x/%s", X(g), name_of(n));
      return;
    }
    if (!make_room(v) || !is_container(g))
      return;
    if (!extracted) {
      if (ddl_groups_extract_idents(db, o, n, ids, buf, sizeof buf) != 0)
        return;
      extracted = true;
    }
    if (!has(g, DOF_WILDCARD)) {
      if (!keyed) {
        uint32_t kflags = has(o, DOF_TEXT_VALUE) ? 0x500 : DTF_GROUPS;
        int size = dom_key_size(n, ids, &kflags);
        if (size > 0 && size <= kMaxKey &&
            dom_make_key(n, ids, &kflags, key, &size, nullptr, 0) == 0)
          key_length = size;
        keyed = true;
      }
      if (key_length) {
        if (void *e = first_element(db, g, key, key_length, nullptr, kValidOnly))
          ddl_groups_add_group_object(db, v, e, except);
        return;
      }
    }
    bool all = has(g, DOF_WILDCARD);
    for (void *e = first_element(db, g, nullptr, 0, nullptr, kValidOnly); e;
         e = next_element(db, g, e, nullptr, 0, nullptr, kValidOnly)) {
      int wild = 0;
      if (e != gop(v) && !dg_match_idents(e, key_node(e), o, ids, &wild))
        continue;
      if (wild)
        v->dg_flags |= DGF_WILDCARD;
      if (!make_room(v))
        return;
      ddl_groups_add_group_object(db, v, e, except);
      if (!all)
        return;
    }
  }
};

// Gives back a view's background object (finish step: "give back"): it
// leaves the view, the view is freed, and the object goes to the caller
// like every object a model method returns, without a reference of its own
// (the dispatcher that called the method takes the caller's reference).
void *give_back(ddl_groups_view_t *v) {
  void *db = dbp(v);
  void *g = gop(v);
  v->dg_gop = 0;
  ddl_groups_free(v);
  release(db, g);
  return g;
}

// Drops the whole list of a view that keeps only its background object.
void *drop_list(ddl_groups_view_t *v) {
  release_list(v);
  v->dg_groups_size = 0;
  v->dg_ngroups = 0;
  return v;
}

void *give_back_or_drop(ddl_groups_view_t *v) {
  return has(gop(v), kGraftedOwn) ? give_back(v) : drop_list(v);
}

bool wildcard_in_chain(ddl_groups_view_t *v) {
  for (ddl_groups_view_t *p = v; p; p = parent_view(p))
    if (p->dg_flags & DGF_WILDCARD)
      return true;
  return false;
}

} // namespace

extern "C" int ddl_groups_model(int model) {
  if (model_is_attribute(model))
    insist_failed("ddl_groups_model", __LINE__, "!dom_is_attrib(model)");
  if (model_is_container(model))
    return MODEL_GRPCTN;
  if (model_is_element(model))
    return MODEL_GRPELT;
  return MODEL_GRPSMP;
}

extern "C" uint32_t ddl_groups_add_group_object(void *db, ddl_groups_view_t *v, void *n,
                                                void **except) {
  GroupList gl(v);
  for (uint32_t i = 0; i < gl.size(); i++)
    if (gl.at(i) == n)
      return v->dg_ngroups;
  if (!v->dg_groups && !make_room(v))
    return v->dg_ngroups;
  if (v->dg_ngroups + 2 > v->dg_groups_size && !make_room(v))
    return v->dg_ngroups;
  hold(db, n);
  auto *list = static_cast<uint32_t *>(dg_ptr(v->dg_groups));
  void *last = v->dg_ngroups ? dg_ptr(list[v->dg_ngroups - 1]) : nullptr;
  if (last && has(last, DOF_DEFAULT)) {
    list[v->dg_ngroups - 1] = dg_word(n);
    if (has(last, kWeakEntry)) {
      release(db, last);
      return v->dg_ngroups;
    }
    if (has(n, kWeakEntry)) {
      list[v->dg_ngroups - 1] = dg_word(last);
      release(db, n);
      return v->dg_ngroups;
    }
    append(v, last);
  } else if (has(n, kWeakEntry)) {
    if (v->dg_ngroups == 0 && !v->dg_dop && (!v->dg_gop || gop(v) == n)) {
      append(v, n);
    } else {
      release(db, n);
      return v->dg_ngroups;
    }
  } else if (last && has(last, kWeakEntry)) {
    list[v->dg_ngroups - 1] = dg_word(n);
    release(db, last);
    return v->dg_ngroups;
  } else {
    append(v, n);
  }
  uint64_t fn = flags_of(n);
  bool passes = (fn & DOF_GROUPS_CHANGED) || has(v, DOF_CHANGED);
  if ((fn & DOF_MARK_CHANGED) && passes) {
    set_flags(v, DOF_MARK_CHANGED);
    mark_changed(v);
  } else if ((fn & DOF_CHANGED) && passes) {
    mark_changed(v);
  }
  if (fn & kTransient)
    set_up(v, kTransient);
  uint64_t map;
  if (v->dg_parent && read_presence_map(n, &map))
    v->dg_aidmap |= map;
  return ddl_groups_add_inherit_groups(db, v, n, node_of(n), v->dg_ngroups, except);
}

extern "C" ddl_groups_view_t *ddl_groups_make(void *db, ddl_groups_view_t *pv, void *o,
                                              ddl_node_t *node, int model, int flags) {
  trace("ddl_groups_make: %x %x %x (%s)", X(pv), X(o), X(node), name_of(node));
  if (is_attribute(o)) {
    trace("ddl_groups_make sees attribute, ignores: '%s'/%x", name_of(node), X(o));
    return nullptr;
  }
  int counted = !ddl_groups_get_is_read_only() || pv;
  auto *v =
      static_cast<ddl_groups_view_t *>(ddl_groups_make_object(db, pv, o, node, model, counted));
  if (!v)
    return nullptr;
  bool from_group = has(o, DOF_INGROUPS) && !has(o, kGraftedOwn);
  hold(db, o);
  if (from_group)
    v->dg_gop = dg_word(o);
  else
    v->dg_dop = dg_word(o);
  void **except = nullptr;
  uint32_t position = 0;
  if (!from_group && model != MODEL_GRPCTN) {
    trace("ddl_groups_make: %x retrieving except[] groups", X(v));
    trace("ddl_groups_make_except_groups: %x %x %x(%s)", X(v), X(o), X(node), name_of(node));
    except = make_except(db, o, node);
    trace("ddl_groups_make: %x adding inherit[] groups", X(v));
    position = ddl_groups_add_inherit_groups(db, v, o, node, position, except);
  }
  if (pv) {
    GroupList parents(pv);
    if (parents.size()) {
      ddl_node_t *n = eff(node);
      Matcher matcher(db, v, o, n, except);
      // The group-side node is looked up under each entry's own node: a list
      // whose entries come from different schema nodes (group content and
      // configuration) finds each one's child under the node it really has.
      ddl_node_t *last_parent = nullptr;
      ddl_node_t *l = node;
      for (uint32_t i = 0; i < parents.size(); i++) {
        void *g = parents.at(i);
        if (excepted(except, g))
          continue;
        if (n->dn_nidents == 0 || model == MODEL_GRPCTN) {
          if (!make_room(v))
            break;
          if (ddl_node_t *gn = node_of(g); gn != last_parent) {
            last_parent = gn;
            l = ddl_groups_lookup_node(gn, node);
            if (!l)
              l = node;
          }
          void *c = dom_get_child(g, l, kValidOnly);
          trace("ddl_groups_make: non-ident: %x (%s) flags %x", X(c), name_of(l),
                c ? unsigned(flags_of(c)) : 0u);
          if (c)
            position = ddl_groups_add_group_object(db, v, c, except);
        } else {
          matcher.add(g);
        }
      }
    }
  } else if (flags & (kCreateDefaults | kCreateYang)) {
    position = ddl_grousp_add_one_group(db, v, "tavix-yang", position, except, nullptr);
    if (flags & kCreateDefaults)
      position = ddl_grousp_add_one_group(db, v, "tavix-defaults", position, except, nullptr);
    set_up(v, DOF_HASAPPLY);
  }
  (void)position;
  v->dg_obj.do_refcount = 0;
  trace("ddl_groups_make::: %x (%x/%x) %s", X(v), v->dg_dop, v->dg_gop, name_of(node));
  ddl_free(nullptr, except);
  return v;
}

extern "C" void *ddl_groups_finish(ddl_groups_view_t *v) {
  if (!v)
    return nullptr;
  void *db = dbp(v);
  GroupList gl(v);
  uint32_t entries = v->dg_groups ? gl.size() : 0;
  void *d = dop(v);
  if (d && !v->dg_gop && entries == 0 && !has(d, DOF_HASAPPLY) && !has(v, DOF_HASAPPLY)) {
    ddl_groups_free(v);
    return d;
  }
  if (!d && entries < 2) {
    if (!v->dg_gop && entries == 1) {
      void *only = gl.at(0);
      hold(db, only);
      v->dg_gop = dg_word(only);
      return give_back_or_drop(v);
    }
    void *g = gop(v);
    if (g && has(g, DOF_WILDCARD | DOF_WILD_BELOW | DOF_HASAPPLY))
      return give_back_or_drop(v);
    if (wildcard_in_chain(v))
      return give_back_or_drop(v);
    ddl_groups_view_t *pv = parent_view(v);
    uint32_t pflags = pv ? pv->dg_flags : 0;
    db_groups_graft(v, g, 0);
    if (!(pflags & DGF_CONTAINER)) {
      if (g)
        return give_back(v);
      ddl_groups_free(v);
      return nullptr;
    }
    return give_back_or_drop(v);
  }
  uint32_t dbflags =
      db ? uint32_t(db_flags_isset(db, DBF_GROUPS_EXPANDING) ? DBF_GROUPS_EXPANDING : 0) |
               uint32_t(db_flags_isset(db, DBF_GROUPS_VIEW) ? DBF_GROUPS_VIEW : 0)
         : 0;
  if (d && dbflags && !is_attribute(d) && !has(d, DOF_CHANGED)) {
    for (uint32_t i = 0; i < gl.size(); i++) {
      void *g = gl.at(i);
      if (has(g, DOF_MARK_CHANGED | DOF_CHANGED) && has(g, DOF_GROUPS_CHANGED)) {
        mark_changed(d);
        break;
      }
    }
  }
  if (model_of(v) == MODEL_GRPCTN)
    v->dg_flags |= DGF_CONTAINER;
  if (entries == 0)
    return v;
  if (!d) {
    db_groups_graft(v, gop(v), 1);
    return v;
  }
  if (!(dbflags & DBF_GROUPS_EXPANDING))
    return v;
  if (ddl_is_valid(nullptr, d, 1))
    return v;
  if (!v->dg_gop) {
    void *first = gl.at(0);
    hold(db, first);
    v->dg_gop = dg_word(first);
  }
  db_groups_graft(v, gop(v), v->dg_ngroups != 1);
  return v;
}

extern "C" void *ddl_groups_create(void *db, void *o, int flags) {
  if (!o)
    return o;
  int m = model_of(o);
  if (model_is_groups_view(m) || model_is_pgroups(m) || has(o, DOF_INGROUPS) ||
      model_is_attribute(m))
    return o;
  bool lock = db && !ddl_groups_get_is_read_only();
  if (lock)
    db_lock(db);
  void *chain[kMaxChain];
  int n = 0;
  void *p = o;
  for (; p && n < kMaxChain; p = dom_get_parent(p))
    chain[n++] = p;
  void *result = nullptr;
  ddl_node_t *rn = dnp_find_root_config();
  ddl_node_t *gn = groups_node();
  if (p) {
    trace("ddl_groups_init: ancestor chain over %d levels", kMaxChain);
  } else if (!rn || hdr(chain[n - 1])->do_id != rn->dn_id) {
    trace("ddl_groups_init: parentage does not go all the way up");
  } else if ((flags & DG_CREATE_OPT_OUT) && gn && !dom_get_child(chain[n - 1], gn, kValidOnly)) {
    trace("ddl_groups: opting out (no groups defined)");
  } else if (db && db_flags_isset(db, DBF_GROUP_PARENT_MAP)) {
    void *pg = db_pgroups_root_get(db);
    for (int i = n - 2; i >= 0; i--) {
      pg = db_pgroups_dop(chain[i], pg);
      if (pg == chain[i])
        break;
    }
    result = pg;
  } else {
    ddl_groups_view_t *v = nullptr;
    for (int i = n - 1; i >= 0; i--) {
      ddl_groups_view_t *nv = ddl_groups_make(db, v, chain[i], node_of(chain[i]),
                                              ddl_groups_model(model_of(chain[i])), flags);
      if (!nv) {
        if (v) {
          trace("ddl_groups_kill: %x", X(v));
          release(db, v);
        }
        v = nullptr;
        break;
      }
      v = nv;
    }
    result = v ? ddl_groups_finish(v) : nullptr;
  }
  if (lock)
    db_unlock(db);
  if (!result || result == o)
    return o;
  // Only a view built here starts at one reference: a stored object keeps
  // its own count (and a reader's is in its read-only mapping).
  if (is_view(result))
    hdr(result)->do_refcount = 1;
  return result;
}
