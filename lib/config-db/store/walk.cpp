// The configuration hierarchy walk: every object a path pattern names below
// a start object is handed to a callback, following list elements whose
// identifiers match patterns, keyword-less branches and attributes whose
// values match. Results: -2 invalid path or arguments, -1 nothing found on a
// branch, 0 callback called, 1 callback asked to stop.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

extern "C" {
// Only the low eight bits of a callback's result count: verdict turns any nonzero low byte into 1,
// which the walk passes up as a stop. Results of the extra calls made under flag 0x40 are ignored.
typedef int (*ddl_walk_cb)(void *arg, void *obj);
}

namespace {

// A schema node can be followed only when its type index lies inside type_info and that type is
// flagged as a value or an object. element and statement skip every other child.
bool walkable(const ddl_node_t *n) {
  return n->dn_type < TYPE_COUNT && (type_info[n->dn_type].ti_flags & (TF_VALUE | TF_OBJECT));
}
// An element written between angle brackets (at least the two brackets) is a pattern and goes to
// ddl_groups_match_string. Any other element must equal the value text exactly.
bool is_pattern(const char *t) {
  size_t l = strlen(t);
  return l >= 2 && t[0] == '<' && t[l - 1] == '>';
}
bool matches(const char *element, const std::string &text) {
  return is_pattern(element) ? ddl_groups_match_string(element, text.c_str(), nullptr) != 0
                             : text == element;
}
// Attributes are leaves: walk matches their value text against the last path element instead of
// looking for children.
bool is_attr(const void *o) {
  int m = obj(o)->do_model;
  return m == MODEL_ATTRIB || m == MODEL_DYNATT;
}
// The result is masked to its low byte, so a callback returning 0x100 counts as go on (0), while
// one returning 1 or -1 (low byte 0xff) counts as stop (1).
int verdict(ddl_walk_cb cb, void *arg, void *o) {
  return (cb(arg, o) & 0xff) ? 1 : 0;
}
// Writes only when a buffer with room is given; snprintf cuts a long message to size - 1
// characters plus the terminator.
void invalid(char *err, int size, const char *element) {
  if (err && size > 0)
    snprintf(err, size_t(size), "invalid path element '%s'", element);
}
// A container with no elements counts as nothing found (-1) in walk and found, unless flag 0x10
// lets empty lists be reported.
bool empty_list(void *db, void *o) {
  return dom_is_container_model(obj(o)->do_model) && db_elements_count(db, o, 1, 1) == 0;
}

// Holds the arguments of one ddl_walk_config_hierarchy call, so the mutually recursive walk, list,
// element and statement steps share them; nothing in it changes during a walk.
struct Walk {
  void *db;
  uint32_t flags;
  ddl_walk_cb cb;
  void *arg;
  char *err;
  int err_size;
  // Third argument to every child lookup and traversal here: 1 unless flag 0x1 is set. The same
  // flag also lets walk enter objects marked DOF_INACTIVE.
  int skip() const { return (flags & 1) ? 0 : 1; }

  // Finishes with a child that statement has already referenced. It descends while path elements
  // remain, reports the child when the path is used up (an empty list without flag 0x10 gives -1),
  // and drops the reference on every route.
  int found(void *child, const char *const *rest) {
    int r;
    if (*rest) {
      if (flags & 0x40)
        cb(arg, child);
      r = walk(child, rest);
    } else if (!(flags & 0x10) && empty_list(db, child)) {
      r = -1;
    } else {
      r = verdict(cb, arg, child);
    }
    ddl_clear_ref(child);
    return r;
  }

  // Dispatches on the object's kind. An empty path reports the object itself, an attribute takes
  // one final element by value, a container goes to list and anything else goes to statement. For
  // example, {"mtu", nullptr} on a plain object reaches statement, which finds the keyword child
  // "mtu" and reports it through found.
  int walk(void *o, const char *const *path) {
    if (!db || !o)
      return -2;
    ddl_node_t *kn = key_node(o);
    if (!(flags & 1) && (ddl_object_flags(o) & DOF_INACTIVE))
      return -1;
    if (!(flags & 0x10) && empty_list(db, o))
      return -1;
    if (!path[0])
      return verdict(cb, arg, o);
    // An attribute accepts exactly one remaining element, which is its value. More elements, or a
    // key node marked DNF_NOKEYWORD, make the path invalid (-2), and the element is written to
    // err.
    if (is_attr(o)) {
      if (node_has(kn, DNF_NOKEYWORD) || path[1]) {
        invalid(err, err_size, path[0]);
        return -2;
      }
      std::string t;
      if (!value_text_string(o, node_of(o), DTF_READ_FORM, &t) || !matches(path[0], t))
        return -1;
      return verdict(cb, arg, o);
    }
    if (dom_is_container_model(obj(o)->do_model))
      return list(o, kn, path);
    return statement(o, kn, path);
  }

  // A list whose key has one identifier and is addressed by a literal element is looked up
  // directly by key. Pattern elements and multi-identifier keys scan every element through
  // element().
  int list(void *o, ddl_node_t *kn, const char *const *path) {
    if (kn && kn->dn_nidents == 1 && !is_pattern(path[0])) {
      const char *idents[16];
      // The return value is used as the number of leading path elements that went into idents; 0
      // means the path names no element here.
      int consumed = db_find_path_idents(kn, idents, path);
      if (consumed == 0)
        return -1;
      uint32_t kf = (ddl_object_flags(o) & DOF_INGROUPS) ? DTF_GROUPS : 0;
      int size = 0;
      uint32_t f = kf;
      // The first call passes no buffer, only &size, and the size it leaves there sets the buffer
      // allocated below.
      if (dom_make_key(node_of(o), idents, &f, nullptr, &size, nullptr, 0) != 0) {
        if (ddl_debug & kDebugDbase)
          tavs_dbgout("%s: dom_make_key failed", "ddl_walk_config_hierarchy");
        return -1;
      }
      // The buffer is size rounded up to a multiple of 8 plus 8 spare bytes, e.g. size 13 gives 16
      // + 8 = 24. f is reset to kf so both calls start from the same flags.
      std::vector<uint8_t> key(size_t((size + 7) & ~7) + 8);
      int cap = int(key.size());
      f = kf;
      if (dom_make_key(node_of(o), idents, &f, key.data(), &cap, nullptr, 0) != 0) {
        if (ddl_debug & kDebugDbase)
          tavs_dbgout("%s: dom_make_key failed again", "ddl_walk_config_hierarchy");
        return -1;
      }
      void *e = dom_row(o)->dm_first_element(db, o, key.data(), size, idents, skip());
      if (!e)
        return -1;
      // Path elements remain after the identifiers: the element is referenced for the recursive
      // walk and released after it.
      if (path[consumed]) {
        ddl_make_ref(e);
        if (flags & 0x40)
          cb(arg, e);
        int r = walk(e, path + consumed);
        ddl_clear_ref(e);
        return r;
      }
      return verdict(cb, arg, e);
    }
    // Each step continues from the previous element. An early return calls
    // db_traverse_container_cleanup for the element in hand.
    for (void *e = db_traverse_container(db, o, nullptr, nullptr, skip()); e;
         e = db_traverse_container(db, o, e, nullptr, skip())) {
      int r = element(e, kn, path);
      // The scan stops on a callback stop (1) or an invalid path (-2). With flag 0x8 a branch with
      // nothing found (-1) also ends it, and 0 goes on.
      if (r == 1 || r == -2 || (r == -1 && (flags & 0x8))) {
        db_traverse_container_cleanup(db, o, e, nullptr);
        return r;
      }
    }
    // After a full scan, flag 0x8 yields 1; otherwise the result is -1 even if the callback was
    // called for some elements.
    return (flags & 0x8) ? 1 : -1;
  }

  // One element of a list walked element by element: 1 or -2 end the
  // walk, -1 may end it (flag 0x8), 0 goes on with the next element.
  int element(void *e, ddl_node_t *kn, const char *const *path) {
    // left counts identifier children still to match. Each one takes a keyword element (unless
    // DNF_NOKEYWORD) and then a value element.
    int left = kn ? kn->dn_nidents : 0;
    // The children form an array that ends at an entry with no name.
    for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name && left > 0; c++) {
      if (!walkable(c) || !node_has(c, DNF_IDENTMATCH))
        continue;
      void *id = dom_get_child(e, c, skip());
      // An element lacking this identifier is passed over (0), not treated as an error.
      if (!id)
        return 0;
      if (!node_has(c, DNF_NOKEYWORD)) {
        if (strcmp(path[0], ddl_node_name(c)) != 0) {
          invalid(err, err_size, path[0]);
          return -2;
        }
        path++;
        // The path ends at the keyword, so the identifier object itself is reported.
        if (!path[0])
          return verdict(cb, arg, id) ? 1 : 0;
      }
      std::string t;
      if (!value_text_string(id, c, DTF_READ_FORM, &t) || !matches(path[0], t))
        return 0;
      left--;
      path++;
      // With identifiers still to match, a path that ends here reports the identifier matched
      // last; otherwise the next identifier child is tried.
      if (left > 0) {
        if (!path[0])
          return verdict(cb, arg, id) ? 1 : 0;
        continue;
      }
      if (!path[0])
        return verdict(cb, arg, id) ? 1 : 0;
      // All identifiers matched and path elements remain, so the element itself is entered with
      // the rest of the path.
      if (flags & 0x40)
        cb(arg, e);
      int r = walk(e, path);
      return r == -1 ? -1 : (r == 0 ? 0 : r);
    }
    return 0;
  }

  // Searches the object's children that are neither identifiers nor positional. A keyword child is
  // chosen by name. Keyword-less children are tried in order: a non-attribute one is entered with
  // the path unchanged, and an attribute one must have value text matching the element.
  int statement(void *o, ddl_node_t *kn, const char *const *path) {
    bool candidate = false;
    for (ddl_node_t *c = ddl_node_children(kn); c && c->dn_name; c++) {
      if (!walkable(c) || node_has(c, DNF_IDENTMATCH) || node_has(c, DNF_POSITIONAL))
        continue;
      // The first keyword child with this name decides the result; a missing instance ends the
      // branch with -1.
      if (!node_has(c, DNF_NOKEYWORD)) {
        if (strcmp(ddl_node_name(c), path[0]) != 0)
          continue;
        void *child = dom_get_child(o, c, skip());
        if (!child)
          return -1;
        return found(ddl_make_ref(child), path + 1);
      }
      // A toggle is a candidate only when dnp_toggle_match accepts the element.
      if (c->dn_type == TYPE_TOGGLE && !dnp_toggle_match(c, path[0]))
        continue;
      // Records that some keyword-less child could apply, so a final failure means nothing found
      // (-1) rather than an invalid path (-2).
      candidate = true;
      void *child = dom_get_child(o, c, skip());
      if (!child)
        continue;
      // A keyword-less child that is not an attribute is entered with the whole path, and its
      // result is final; later children are not tried.
      if (!is_attr(child)) {
        ddl_make_ref(child);
        if (flags & 0x40)
          cb(arg, child);
        int r = walk(child, path);
        ddl_clear_ref(child);
        return r;
      }
      std::string t;
      // A toggle compares its text exactly, while other values go through matches, so patterns
      // apply to them.
      bool ok = value_text_string(child, c, DTF_READ_FORM, &t) &&
                (c->dn_type == TYPE_TOGGLE ? t == path[0] : matches(path[0], t));
      if (ok)
        return found(ddl_make_ref(child), path + 1);
    }
    // No child took the element: the result is -1 if a keyword-less candidate existed, else -2,
    // and the element is written to err only under flag 0x20.
    if (candidate)
      return -1;
    if ((flags & 0x20) && err)
      invalid(err, err_size, path[0]);
    return -2;
  }
};

} // namespace

// Clears err first, so the caller finds an empty message unless invalid writes one. A null db,
// start, path or cb gives -2 without walking.
extern "C" int ddl_walk_config_hierarchy(void *db, void *start, const char *const *path,
                                         uint32_t flags, ddl_walk_cb cb, void *arg, char *err,
                                         int err_size) {
  if (err && err_size > 0)
    err[0] = '\0';
  if (!db || !start || !path || !cb)
    return -2;
  Walk w{db, flags, cb, arg, err, err_size};
  return w.walk(start, path);
}
