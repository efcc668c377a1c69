// Applying named groups to a view: an "apply-groups" value (or a built-in
// group at the root) is taken to its group element, checked (except list,
// chassis and routing engine, "when" clause), and the group's content is
// walked down the view's configuration path to the object that stands at the
// view's position. "apply-groups" met inside that content apply too, so
// groups nest; an object already in the view's list is not added again, so
// a group reached twice (or applying itself) stops there, and the depth of
// nested applications is bounded besides.
#include <string.h>

#include "groups_internal.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

// Scans a NULL-terminated array of group objects; a NULL array matches nothing, so no group is
// excepted.
bool in_except(void **except, void *g) {
  for (void **p = except; p && *p; p++)
    if (*p == g)
      return true;
  return false;
}

// R of a path level: the view's foreground, else its background object.
void *real_of(ddl_groups_view_t *v) {
  // The object standing at this path level: the view's foreground object when there is one,
  // otherwise its background object.
  void *d = dop(v);
  return d ? d : gop(v);
}

} // namespace

// Applies the "apply-groups" found at o, one value at a time, passing the running position through
// each application and returning it; any missing piece (object, node, placeholder, attribute or
// value) returns the position unchanged.
extern "C" uint32_t ddl_groups_add_inherit_groups(void *db, ddl_groups_view_t *v, void *o,
                                                  ddl_node_t *node, uint32_t position,
                                                  void **except) {
  trace("ddl_groups_add_inherit_groups: %x %x %x %x(%s)", X(v), X(o), X(node), position,
        name_of(node));
  if (!o || !node)
    return position;
  // The placeholder is looked up below the object's own node: group content
  // sits under the copy of the configuration tree below "groups".
  ddl_node_t *root = dnp_find_root_config();
  ddl_node_t *own = node_of(o);
  // At the root configuration node the object itself carries "apply-groups"; elsewhere its valid
  // placeholder is used.
  void *h = node == root || own == root ? o : ddl_get_placeholder(o, own, kValidOnly);
  if (!h)
    return position;
  ddl_node_t *an = child_named(node_of(h), "apply-groups");
  if (!an) {
    trace("ddl_groups_add_inherit: %s has no apply-groups attribute", name_of(node));
    return position;
  }
  void *a = dom_get_child(h, an, kValidOnly);
  if (!a)
    return position;
  // A single value is one group; a container holds several values, applied in element order so
  // each group's objects follow those of the previous one.
  if (!is_container(a))
    return ddl_groups_add_one_group(db, v, o, node, a, position, except);
  for (void *e = first_element(db, a, nullptr, 0, nullptr, kValidOnly); e;
       e = next_element(db, a, e, nullptr, 0, nullptr, kValidOnly))
    position = ddl_groups_add_one_group(db, v, o, node, e, position, except);
  return position;
}

// Turns a group-name value into a group, checks that it applies to this chassis and routing
// engine, and hands it to ddl_grousp_add_one_group; every refusal returns the position unchanged.
extern "C" uint32_t ddl_groups_add_one_group(void *db, ddl_groups_view_t *v, void *o,
                                             ddl_node_t *node, void *value, uint32_t position,
                                             void **except) {
  trace("ddl_groups_add_one_group: %x %x %x %x(%s) %x %x %x", X(db), X(v), X(o), X(node),
        name_of(node), X(value), position, X(except));
  char text[kNameSize + 1];
  char name[kNameSize + 1];
  int length = 0;
  const char *v_text =
      value && dom_row(value)->dm_value
          ? static_cast<const char *>(dom_row(value)->dm_value(value, node_of(value), &length))
          : nullptr;
  if (!v_text || length <= 0)
    return position;
  // strnlen stops at the reported length, so the value need not be NUL-terminated within it; a
  // name of kNameSize or more characters would not fit text with its terminator and is refused.
  size_t n = strnlen(v_text, size_t(length));
  if (n >= size_t(kNameSize)) {
    trace("ddl_groups_add_one_group: group name too long: %.32s...", v_text);
    return position;
  }
  memcpy(text, v_text, n);
  text[n] = '\0';
  if (!ddl_groups_expand_group_name(text, name, kNameSize))
    return position;
  int re = ddl_get_routing_engine_number();
  bool applies;
  // An entry in the database's groups info decides the match by itself; only without one is the
  // group matched against chassis id and routing engine number.
  if (void *info = db_groups_info_get(db, name)) {
    trace("groups_match_chassis: found in groups info - %s", name);
    applies = db_groups_info_match(info) != 0;
  } else {
    trace("groups_match_chassis: not found in groups info - %s", name);
    applies = groups_match_chassis(db, name, ddl_get_chassis_id(), re, 1) != 0;
  }
  if (!applies) {
    trace("ddl_groups_add_one_group: group '%s' not re%d", name, re);
    return position;
  }
  return ddl_grousp_add_one_group(db, v, name, position, except, value);
}

extern "C" uint32_t ddl_grousp_add_one_group(void *db, ddl_groups_view_t *v, const char *name,
                                             uint32_t position, void **except, void *value) {
  // NestGuard bounds the depth of nested applications, since group content can reach this function
  // again through ddl_groups_add_inherit_groups.
  NestGuard nest;
  if (!nest.ok()) {
    trace("ddl_groups: groups nested too deep, skipping '%s'", name);
    return position;
  }
  void *g = ddl_groups_find_group(db, name, 0);
  if (!g) {
    trace("ddl_groups_add_one_group: group '%s' not found", name);
    return position;
  }
  // A group already excepted is not applied, which stops a group that applies itself or is reached
  // twice.
  if (in_except(except, g)) {
    trace("ddl_grousp_add_one_group: group '%s' excepted", name);
    return position;
  }
  cond_when_values_t when;
  bool expanding = db && db_flags_isset(db, DBF_GROUPS_EXPANDING | DBF_GROUPS_VIEW);
  // With "when" values the group applies only if they match; without them, while the database is
  // expanding groups, the applying value gets the group's constraints and is flagged DOF_HASAPPLY.
  if (cond_groups_get_when_values(db, g, &when)) {
    char *display = cond_groups_get_disp_inheritance() ? cond_groups_get_display_buf() : nullptr;
    if (!cond_groups_match_when_values(db, &when, display, g, value))
      return position;
  } else if (expanding && value && !has(g, kNoConstraints)) {
    ConstraintScope::apply_group(db, value);
    set_up(value, DOF_HASAPPLY);
    cond_groups_ddl_change_apply(db, value, 0);
  }
  if (expanding)
    set_flags(g, kGroupUsed);
  // The view chain is copied root first, so path[0] is the outermost level; e.g. v with parent p
  // and grandparent q gives {q, p, v, NULL}, and refusing depth above kPathSlots - 1 keeps that
  // NULL terminator in the array.
  ddl_groups_view_t *path[kPathSlots] = {};
  int depth = 0;
  for (ddl_groups_view_t *p = v; p; p = parent_view(p))
    depth++;
  if (depth > kPathSlots - 1)
    return position;
  int i = depth;
  for (ddl_groups_view_t *p = v; p; p = parent_view(p))
    path[--i] = p;
  return ddl_groups_add_recursively(db, v, g, 0, path, position, except);
}

// Walks group content x down the path one level per call; path[0] is the current level and the
// walk ends where path[1] is NULL, adding x to the view when its identifiers match the view's own
// object.
extern "C" uint32_t ddl_groups_add_recursively(void *db, ddl_groups_view_t *v, void *x,
                                               int descended, ddl_groups_view_t **path,
                                               uint32_t position, void **except) {
  trace("ddl_groups_add_recursively: %x %x %x %x", X(v), X(x), descended, position);
  ddl_groups_view_t *here = path[0];
  ddl_node_t *hn = vnode(here);
  if (!path[1]) {
    trace("ddl_groups_add_recursively: top of groups: %x", X(x));
    char buf[kIdentBuffer];
    const char *ids[kMaxIdents];
    void *r = real_of(here);
    if (ddl_groups_extract_idents(db, r, hn, ids, buf, sizeof buf) != 0)
      return position;
    int wild = 0;
    if (!dg_match_idents(x, hn, r, ids, &wild)) {
      trace("ddl_groups_add_recursively: no match: %x", X(x));
      return position;
    }
    if (wild)
      v->dg_flags |= DGF_WILDCARD;
    // Inactive content is skipped, as is any object make_room cannot find space for.
    if (has(x, DOF_INACTIVE) || !make_room(v))
      return position;
    return ddl_groups_add_group_object(db, v, x, except);
  }
  int model = model_of(here);
  if (model == MODEL_GRPCTN) {
    trace("ddl_groups_add_recursively: got container for %s", name_of(vnode(path[1])));
    // A non-container at a group-container level is passed to the next level without being
    // consumed.
    if (!is_container(x))
      return ddl_groups_add_recursively(db, v, x, 0, path + 1, position, except);
    // Only an element whose identifiers match the next level's object goes
    // further down: without patterns on either side that is the element
    // with its key, found without a scan.
    void *r = real_of(path[1]);
    if (r && !has(x, DOF_WILDCARD) && !has(r, DOF_WILDCARD)) {
      char buf[kIdentBuffer];
      const char *ids[kMaxIdents];
      ddl_node_t *kn = eff(vnode(path[1]));
      uint8_t key[kMaxKey + 1];
      uint32_t kflags = DTF_GROUPS;
      int size = 0;
      if (ddl_groups_extract_idents(db, r, kn, ids, buf, sizeof buf) == 0 &&
          (size = dom_key_size(kn, ids, &kflags)) > 0 && size <= kMaxKey &&
          dom_make_key(kn, ids, &kflags, key, &size, nullptr, 0) == 0) {
        void *e = first_element(db, x, key, size, nullptr, kValidOnly);
        return e ? ddl_groups_add_recursively(db, v, e, 1, path, position, except) : position;
      }
    }
    // With a wildcard on either side, or no key to build, every element is tried and the position
    // is threaded through each.
    for (void *e = first_element(db, x, nullptr, 0, nullptr, kValidOnly); e;
         e = next_element(db, x, e, nullptr, 0, nullptr, kValidOnly))
      position = ddl_groups_add_recursively(db, v, e, 1, path, position, except);
    return position;
  }
  // An element level reached without a key lookup matches identifiers here; descended is set to 1
  // afterwards so the same level is not matched twice.
  if (model == MODEL_GRPELT && !descended) {
    trace("ddl_groups_add_recursively: got element for %s", name_of(hn));
    char buf[kIdentBuffer];
    const char *ids[kMaxIdents];
    void *r = real_of(here);
    if (ddl_groups_extract_idents(db, r, hn, ids, buf, sizeof buf) != 0)
      return position;
    if (is_container(x)) {
      for (void *e = first_element(db, x, nullptr, 0, nullptr, kValidOnly); e;
           e = next_element(db, x, e, nullptr, 0, nullptr, kValidOnly)) {
        int wild = 0;
        if (!dg_match_idents(e, hn, r, ids, &wild))
          continue;
        if (wild)
          v->dg_flags |= DGF_WILDCARD;
        uint32_t q = ddl_groups_add_recursively(db, v, e, 1, path, position, except);
        // Each matched element's own "apply-groups" is applied after its content, at the position
        // that content left.
        position = ddl_groups_add_inherit_groups(db, v, e, hn, q, except);
      }
      return position;
    }
    int wild = 0;
    if (!dg_match_idents(x, hn, r, ids, &wild))
      return position;
    if (wild)
      v->dg_flags |= DGF_WILDCARD;
    uint32_t q = ddl_groups_add_recursively(db, v, x, 1, path, position, except);
    // An unchanged position means nothing was added below, so the element's own groups are not
    // applied either.
    if (q == position)
      return q;
    return ddl_groups_add_inherit_groups(db, v, x, hn, q, except);
  }
  // The next level's node is looked up in the group's copy of the tree; when it is absent, the
  // view's node itself is used.
  ddl_node_t *m = vnode(path[1]);
  ddl_node_t *l = ddl_groups_lookup_node(node_of(x), m);
  if (!l)
    l = m;
  trace("ddl_groups_add_recursively: got simple for %s", name_of(m));
  void *c = dom_get_child(x, l, kValidOnly);
  if (!c) {
    trace("ddl_groups_add_recursively: null '%s'/%s", name_of(m), name_of(l));
    return position;
  }
  uint32_t q = ddl_groups_add_recursively(db, v, c, 0, path + 1, position, except);
  if (q == position)
    return q;
  return ddl_groups_add_inherit_groups(db, v, c, l, q, except);
}
