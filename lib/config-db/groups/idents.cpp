// Identifiers of group content: an object's identifier values rendered as
// text, a group element matched against them (literally, or through a
// "<pattern>" in either direction), whether an element of a group container
// is new for a merged container view, and the value-type entry a value is
// rendered with. Every buffer is bounded: identifier texts share one
// caller's buffer, a value rendered for matching takes at most 1024 bytes,
// and a cut copy always keeps its terminator.
#include <string.h>

#include "groups_internal.h"
#include "schema_client.h"

using namespace tavix::varnel;
using namespace tavix::varnel::groups;

namespace {

// Conversion flags every groups caller passes to the type functions.
constexpr uint32_t kConvFlags = 72;
constexpr int kMaxKeyBuffer = 256;

uint32_t render_flags(const void *o) {
  return (has(o, DOF_INGROUPS) ? DTF_GROUPS : 0) | (has(o, DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
}

const void *value_of(void *o, ddl_node_t *node, int *length) {
  *length = 0;
  const dom_model_t *row = dom_row(o);
  return row->dm_value ? row->dm_value(o, node, length) : nullptr;
}

// The child node of obj standing for k (a node of another copy of the
// schema tree, as group content uses): k itself under obj's own node, else
// obj's child of the same name.
ddl_node_t *own_child(void *obj, ddl_node_t *k) {
  ddl_node_t *on = key_node(obj);
  ddl_node_t *kids = on ? ddl_node_children(on) : nullptr;
  if (kids && k->dn_aid < on->dn_nchildren && &kids[k->dn_aid] == k)
    return k;
  ddl_node_t *l = on ? ddl_groups_lookup_node(on, k) : nullptr;
  return l ? l : k;
}

// Copies at most size - 1 bytes of text and terminates inside the buffer.
void bounded_copy(char *buf, int size, const char *text, size_t length) {
  size_t n = length < size_t(size) - 1 ? length : size_t(size) - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
}

// The key of list element texts under the list node kn, into key; its
// length, or 0 with the traces of dg_is_new.
int build_key(ddl_node_t *kn, const char **idents, uint32_t kflags, uint8_t *key,
              const char *what) {
  int size = dom_key_size(kn, idents, &kflags);
  if (size <= 0 || size > kMaxKeyBuffer) {
    trace("dg_is_new: dom_make_key size fails for '%s'", what);
    return 0;
  }
  if (dom_make_key(kn, idents, &kflags, key, &size, nullptr, 0) != 0) {
    trace("dg_is_new: dom_make_key content fails for '%s'", what);
    return 0;
  }
  return size;
}

// obj (a non-container standing for a container, or a container) holds key.
bool holds_key(void *db, void *obj, const void *key, int length, int flags) {
  if (!is_container(obj)) {
    if ((flags & 1) && has(obj, DOF_INACTIVE))
      return false;
    return dom_match(obj, key, length) == 0;
  }
  const dom_model_t *row = dom_row(obj);
  return row->dm_first_element &&
         row->dm_first_element(db, obj, key, length, nullptr, flags) != nullptr;
}

} // namespace

extern "C" const ddl_type_info_t *dg_type_info(ddl_node_t *node, uint32_t flags) {
  return node ? ddl_type_entry_for(node, flags) : nullptr;
}

extern "C" int dg_value_to_string(void *o, ddl_node_t *node, char *buf, int size) {
  if (!buf || size <= 0 || !node)
    return 1;
  if (!o) {
    const char *d = static_cast<const char *>(ddl_sptr(&node->dn_default));
    if (!d)
      return 1;
    bounded_copy(buf, size, d, strlen(d));
    return 0;
  }
  int length = 0;
  const void *value = value_of(o, node, &length);
  if (!value)
    return 1;
  if (ddl_object_is_variable(o)) {
    // A stored variable text need not end inside its length.
    const char *t = static_cast<const char *>(value);
    bounded_copy(buf, size, t, strnlen(t, size_t(length > 0 ? length : 0)));
    return 0;
  }
  const ddl_type_info_t *t = dg_type_info(node, render_flags(o));
  if (!t || !t->ti_to_string)
    return 1;
  return t->ti_to_string(node, value, buf, size, kConvFlags);
}

extern "C" int ddl_groups_extract_idents(void *, void *o, ddl_node_t *node, const char **idents,
                                         char *buf, int size) {
  if (!idents)
    return 1;
  for (int i = 0; i < kMaxIdents; i++)
    idents[i] = nullptr;
  ddl_node_t *n = eff(node);
  if (!n || !has_children(n))
    return 0;
  if (!o || !buf || size <= 0)
    return 1;
  char *p = buf;
  int left = size;
  for (ddl_node_t *k = ddl_node_children(n); k && k->dn_name; k++) {
    if (!node_has(k, DNF_IDENTMATCH))
      continue;
    void *c = dom_get_child(o, own_child(o, k), kValidOnly);
    if (!c)
      continue;
    const ddl_type_info_t *t = dg_type_info(k, render_flags(c));
    int length = 0;
    int vl = 0;
    const void *value = value_of(c, k, &vl);
    if (!t || !t->ti_to_length || t->ti_to_length(k, value, &length, kConvFlags) != 0) {
      trace("dg_extract_idents: length failed: %s", ddl_node_name(k));
      return 1;
    }
    if (left < length || length <= 0) {
      trace("dg_extract_idents: not enough room for %s (%d)", ddl_node_name(k), length);
      return 1;
    }
    if (dg_value_to_string(c, k, p, length) != 0) {
      trace("dg_extract_idents: to string failed for %s (%d)", ddl_node_name(k), length);
      return 1;
    }
    if (k->dn_aid >= kMaxIdents) {
      trace("dg_extract_idents: child AID %d is greater than max %d", k->dn_aid, kMaxIdents);
      return 1;
    }
    idents[k->dn_aid] = p;
    if (n->dn_nidents < 2)
      return 0;
    p += length;
    left -= length;
  }
  return 0;
}

extern "C" int dg_match_idents(void *x, ddl_node_t *node, void *o, const char **idents, int *wild) {
  bool wildmode = o && has(o, DOF_WILDCARD);
  int local = 0;
  int *w = wild ? wild : &local;
  *w = 0;
  ddl_node_t *n = eff(node);
  if (!n || n->dn_nidents == 0)
    return 1;
  if (!x || !idents)
    return 0;
  int i = 0;
  for (ddl_node_t *k = ddl_node_children(n); k && k->dn_name && i < kMaxIdents; k++, i++) {
    if (!node_has(k, DNF_IDENTMATCH) || !idents[i])
      continue;
    const char *ident = idents[i];
    char bare[kMatchText + 1];
    size_t il = strlen(ident);
    if (wildmode && ddl_groups_is_wildcard(ident)) {
      bounded_copy(bare, sizeof bare, ident + 1, il - 2);
      ident = bare;
    }
    void *c = dom_get_child(x, own_child(x, k), kValidOnly);
    if (!c)
      return 0;
    const ddl_type_info_t *t = dg_type_info(k, render_flags(c));
    int length = 0, vl = 0;
    const void *value = value_of(c, k, &vl);
    int ww = 0;
    char text[kMatchText + 1];
    if (!t || !t->ti_to_length || t->ti_to_length(k, value, &length, kConvFlags) != 0) {
      trace("length failed for %s", ddl_node_name(k));
    } else if (length > kMatchText) {
      trace("not enough room for %s (%d)", ddl_node_name(k), length);
    } else if (dg_value_to_string(c, k, text, sizeof text) != 0) {
      trace("to string failed for %s (%d)", ddl_node_name(k), length);
    } else if (!ddl_groups_match_string(text, ident, &ww)) {
      if (!wildmode)
        return 0;
      char inner[kMatchText + 1];
      const char *other = text;
      size_t tl = strlen(text);
      if (ww && tl >= 2) {
        bounded_copy(inner, sizeof inner, text + 1, tl - 2);
        other = inner;
      }
      if (!ddl_groups_match_string(idents[i], other, nullptr))
        return 0;
    }
    if (*w == 0)
      *w = ww;
    if (n->dn_nidents < 2)
      return 1;
  }
  return 1;
}

extern "C" int dg_is_new(void *db, ddl_groups_view_t *cv, int cursor, void *e, int flags) {
  GroupList gl(cv);
  if (cursor < 0 || uint32_t(cursor) >= gl.size())
    return 1;
  void *d = dop(cv);
  if (e == d || has(e, kGrafted))
    return 0;
  if (d) {
    char buf[kIdentBuffer];
    const char *ids[kMaxIdents];
    if (ddl_groups_extract_idents(db, e, key_node(e), ids, buf, sizeof buf) == 0) {
      uint32_t kf =
          (has(d, kGrafted) ? DTF_GROUPS : 0) | (has(d, DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
      uint8_t key[kMaxKeyBuffer];
      const char *what = dnp_name(e);
      if (int kl = build_key(key_node(d), ids, kf, key, what)) {
        if (holds_key(db, d, key, kl, flags)) {
          trace("dg_is_new: %s found in main object %x/%x", what, X(d), X(e));
          return 0;
        }
      }
    }
  }
  int vl = 0;
  const void *value = value_of(e, node_of(e), &vl);
  if (!value)
    return 1;
  for (int i = 0; i < cursor; i++) {
    void *g = gl.at(uint32_t(i));
    if (holds_key(db, g, value, vl, flags)) {
      trace("dg_is_new: %s found in group %x", dnp_name(e), X(g));
      return 0;
    }
  }
  return 1;
}
