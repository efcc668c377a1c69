// Reading groups views in tests: a child by name, the elements or children
// in order, values as text and the whole inherited tree as text, each view
// given back as soon as it is read.
#ifndef TAVIX_LIB_CONFIG_DB_GROUPS_TESTS_VIEW_WALK_H
#define TAVIX_LIB_CONFIG_DB_GROUPS_TESTS_VIEW_WALK_H

#include <string.h>

#include <string>
#include <vector>

#include "ddl_groups.h"
#include "ddl_store.h"

namespace tavix::varnel_test {

inline ddl_node_t *node_of(const void *o) {
  return ddl_node_by_id(static_cast<const ddl_object_t *>(o)->do_id);
}
inline ddl_node_t *deref(ddl_node_t *n) {
  return n && n->dn_type == TYPE_OBJREF ? ddl_node_ref(n) : n;
}
inline int model(const void *o) {
  return static_cast<const ddl_object_t *>(o)->do_model;
}
inline bool is_view(const void *o) {
  return o && model(o) >= MODEL_GRPSMP && model(o) <= MODEL_GRPCTN;
}
inline ddl_node_t *child_node(void *o, const char *name) {
  for (ddl_node_t *c = ddl_node_children(deref(node_of(o))); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c;
  return nullptr;
}

// A child, element or object a method handed out; a view goes at the end.
class Obj {
public:
  Obj() = default;
  explicit Obj(void *o) : o_(o) { ddl_make_ref(o_); }
  Obj(Obj &&x) noexcept : o_(x.o_) { x.o_ = nullptr; }
  Obj &operator=(Obj &&x) noexcept {
    std::swap(o_, x.o_);
    return *this;
  }
  ~Obj() { ddl_clear_ref(o_); }
  void *get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

private:
  void *o_ = nullptr;
};

inline Obj child(void *o, const char *name, int flags = 1) {
  ddl_node_t *n = child_node(o, name);
  return Obj(n ? dom_get_child(o, n, flags) : nullptr);
}

// The value of an attribute (or the key of an element) as text.
inline std::string text(void *o) {
  if (!o)
    return "<none>";
  int length = 0;
  const dom_model_t *row = dom_row(o);
  const char *v =
      row->dm_value ? static_cast<const char *>(row->dm_value(o, node_of(o), &length)) : nullptr;
  if (!v)
    return "<null>";
  if (model(o) == MODEL_ATTRIB && deref(node_of(o))->dn_type == TYPE_UINT && length == 4) {
    uint32_t u;
    memcpy(&u, v, 4);
    return std::to_string(u);
  }
  return std::string(v, strnlen(v, size_t(length)));
}

// Children (or elements) in order.
inline std::vector<Obj> list(void *db, void *o, int flags = 1) {
  std::vector<Obj> out;
  const dom_model_t *row = dom_row(o);
  if (!row->dm_first_element)
    return out;
  for (void *c = row->dm_first_element(db, o, nullptr, 0, nullptr, flags); c;) {
    out.emplace_back(c);
    c = row->dm_next_element(db, o, c, nullptr, 0, nullptr, flags);
  }
  return out;
}

// The inherited tree below o as text: "name value" lines, elements by key,
// nested with two spaces. plain leaves out what the views hide (the root's
// "groups", the apply statements and their placeholder), so that a stored
// configuration reads like a view.
inline void render(void *db, void *o, std::string &out, int depth = 0, bool plain = false) {
  for (Obj &c : list(db, o)) {
    void *p = c.get();
    std::string n = ddl_node_name(node_of(p));
    if (plain && ((depth == 0 && n == "groups") || n == "holder" || n == "apply-groups" ||
                  n == "apply-groups-except"))
      continue;
    out.append(size_t(depth) * 2, ' ');
    out += n;
    int m = model(p);
    if (m == MODEL_ATTRIB) {
      out += std::string(" ") + text(p) + "\n";
      continue;
    }
    bool element = m == MODEL_GRPELT || m == MODEL_BASELT || m == MODEL_ORDELT ||
                   m == MODEL_MULELT || m == MODEL_LNGELT;
    if (element)
      out += std::string(" [") + text(p) + "]";
    out += "\n";
    render(db, p, out, depth + 1, plain);
  }
}

} // namespace tavix::varnel_test

#endif
