// The attribute cursor: one step gives the next child statement of an object
// that exists or has a schema default (in aid order), or the next element of
// a container; each object the cursor holds carries one reference. And the
// value of any attribute as text through the value-type table.
#include <string.h>
#include <syslog.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "logging.h"
#include "ppool.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

// Objects a cursor holds are referenced (view objects) and held in the pool.
void *take(void *o) {
  // Each object the cursor holds gets a reference and a pool retain here. drop undoes both, in
  // reverse order; null passes through both unchanged.
  if (o) {
    ddl_make_ref(o);
    ppool_retain_object(o);
  }
  return o;
}
void drop(void *o) {
  if (o) {
    ppool_release_object(o);
    ddl_clear_ref(o);
  }
}

// Gives the first element when prev is null, or else the one after prev. With options bit 1 set,
// placeholder children are skipped, and each is passed to ddl_free_if_groups only after its
// successor has been fetched.
void *child_after(void *db, void *parent, void *prev, int options) {
  const dom_model_t *r = dom_row(parent);
  void *c = prev ? r->dm_next_element(db, parent, prev, nullptr, 0, nullptr, options)
                 : r->dm_first_element(db, parent, nullptr, 0, nullptr, options);
  while (c && (options & 1) && node_has(node_of(c), DNF_PLACEHOLDER)) {
    void *n = r->dm_next_element(db, parent, c, nullptr, 0, nullptr, options);
    ddl_free_if_groups(c);
    c = n;
  }
  return c;
}

} // namespace

// Returns 0 on success and 1 on failure. With no object, the schema default is copied and
// truncated to size - 1; for example, size 4 and default "abcdef" give "abc".
extern "C" int db_attr_value_string(void *o, ddl_node_t *n, char *buf, int size, uint32_t flags) {
  if (!n || !buf || size <= 0)
    return 1;
  if (!o) {
    const char *d = static_cast<const char *>(ddl_sptr(&n->dn_default));
    if (!d)
      return 1;
    strncpy(buf, d, size_t(size));
    buf[size - 1] = '\0';
    return 0;
  }
  int length = 0;
  const void *v = dom_row(o)->dm_value(o, n, &length);
  if (!v)
    return 1;
  int m = obj(o)->do_model;
  // A text-valued attribute whose stored value contains '$' is copied raw, up to its first NUL,
  // without the type's converter, and truncated to size - 1.
  if ((ddl_object_flags(o) & DOF_TEXT_VALUE) && (m == MODEL_ATTRIB || m == MODEL_DYNATT) &&
      memchr(v, '$', size_t(length))) {
    size_t n2 = strnlen(static_cast<const char *>(v), size_t(length));
    if (n2 >= size_t(size))
      n2 = size_t(size) - 1;
    memcpy(buf, v, n2);
    buf[n2] = '\0';
    return 0;
  }
  int t = text_type(o, n);
  // A type outside the table, or one without a to-string converter, fails.
  if (t < 0 || t >= TYPE_COUNT || !type_info[t].ti_to_string)
    return 1;
  return type_info[t].ti_to_string(n, v, buf, size, flags);
}

// The value as text (sized by the type's to-length converter).
bool tavix::varnel::value_text_string(void *o, ddl_node_t *n, uint32_t flags, std::string *out) {
  if (!o || !n)
    return false;
  int length = 0;
  const void *v = dom_row(o)->dm_value(o, n, &length);
  if (!v)
    return false;
  int t = text_type(o, n);
  int need = length + 1;
  if (t >= 0 && t < TYPE_COUNT && type_info[t].ti_to_length) {
    int tl = -1;
    if (type_info[t].ti_to_length(n, v, &tl, flags) == 0 && tl > need)
      need = tl;
  }
  if (need < 64)
    need = 64;
  std::string buf(size_t(need) + 1, '\0');
  if (db_attr_value_string(o, n, buf.data(), int(buf.size()), flags) != 0)
    return false;
  buf.resize(strlen(buf.c_str()));
  *out = std::move(buf);
  return true;
}

// A cursor without a node is left untouched. When da_object and da_next are the same object, it is
// dropped once, matching the single reference that position takes.
extern "C" void *db_attribute_invalidate(db_attribute_t *c) {
  if (!c || !c->da_node)
    return nullptr;
  if (c->da_object)
    drop(c->da_object);
  if (c->da_next && c->da_next != c->da_object)
    drop(c->da_next);
  c->da_node = nullptr;
  c->da_object = c->da_next = nullptr;
  return nullptr;
}

// Returns 1 when positioned and 0 at the end, where da_node is null. da_next is the next existing
// child, held one step ahead. Between the last aid reported (from) and the aid of da_next (e), a
// non-container object reports the first schema child that has a default, with da_object null.
// Otherwise da_next becomes current and its successor is fetched.
extern "C" int db_attribute_next(void *db, void *o, ddl_node_t *n, int options, db_attribute_t *c) {
  if (!c || !o)
    return 0;
  int token = ppool_access_start();
  int result = 0;
  ddl_node_t *pn = eff(n ? n : node_of(o));
  if (pn && pn->dn_nchildren) {
    int from;
    if (!c->da_node) {
      c->da_next = take(child_after(db, o, nullptr, options));
      from = -1;
    } else if (!c->da_object) {
      from = c->da_node->dn_aid;
    } else if (c->da_object == c->da_next) {
      c->da_next = take(child_after(db, o, c->da_object, options));
      drop(c->da_object);
      from = c->da_node->dn_aid;
    } else {
      drop(c->da_object);
      from = c->da_node->dn_aid;
    }
    c->da_object = nullptr;
    ddl_node_t *nn = c->da_next ? node_of(c->da_next) : nullptr;
    // Without a next child, e covers all remaining aids. For example, from 2 and a next child at
    // aid 5 check aids 3 and 4 for defaults.
    int e = nn ? nn->dn_aid : (pn->dn_nchildren & 0xff);
    bool done = false;
    if (!dom_is_container_model(obj(o)->do_model)) {
      // A next child whose aid lies beyond the parent's child count is logged as schema
      // corruption, and the cursor ends.
      if (pn->dn_nchildren < e) {
        static const char *const fields[] = {"child-node-name", "aid", "node-name", "count",
                                             nullptr};
        logging_event(
            LOG_ERR, "UI_SCHEMA_CORRUPTED", fields,
            "UI_SCHEMA_CORRUPTED: schema sanity check fails '%s' aid %d > '%s' numchild %d",
            nn ? ddl_node_name(nn) : "", e, ddl_node_name(pn), pn->dn_nchildren);
        drop(c->da_next);
        c->da_next = nullptr;
        c->da_node = nullptr;
        done = true;
      } else {
        ddl_node_t *kids = ddl_node_children(pn);
        // On the first call from is -1, so the scan starts at aid 0.
        for (int aid = (from + 1) & 0xff; kids && aid < e; aid++)
          if (kids[aid].dn_default) {
            c->da_node = &kids[aid];
            result = 1;
            done = true;
            break;
          }
      }
    }
    if (!done) {
      if (!c->da_next) {
        c->da_node = nullptr;
      } else {
        c->da_object = c->da_next;
        c->da_node = node_of(c->da_object);
        c->da_next = take(child_after(db, o, c->da_object, options));
        result = 1;
      }
    }
  }
  // Every path through the body ends inside the pool access bracket opened at the start.
  ppool_access_stop(token);
  return result;
}

extern "C" int db_attribute_visit_container(void *db, void *o, ddl_node_t *n, int options,
                                            db_attribute_t *c) {
  return o && dom_is_container_model(obj(o)->do_model) ? db_attribute_next(db, o, n, options, c)
                                                       : 0;
}

namespace {
// A child that neither exists nor has a default gives 0. Nonzero options also require
// DNF_CURRENT_PRODUCT_SUPPORT. A hit holds the one referenced object as both current and next,
// which db_attribute_next's equal case then steps past.
int position(void *o, ddl_node_t *child, int options, db_attribute_t *c) {
  void *co = dom_get_child(o, child, options);
  if (!co && !child->dn_default)
    return 0;
  if (options && !node_has(child, DNF_CURRENT_PRODUCT_SUPPORT))
    return 0;
  c->da_object = c->da_next = take(co);
  c->da_node = child;
  return 1;
}
} // namespace

extern "C" int db_attribute_by_aid(void *o, unsigned aid, int options, db_attribute_t *c) {
  if (!o || !c)
    return 0;
  ddl_node_t *n = eff(node_of(o));
  // The cursor is invalidated first, so any failure below leaves it empty.
  db_attribute_invalidate(c);
  if (!n || aid >= n->dn_nchildren)
    return 0;
  return position(o, &ddl_node_children(n)[aid], options, c);
}

extern "C" int db_attribute_by_name(void *o, const char *name, int options, db_attribute_t *c) {
  if (!o || !c || !name)
    return 0;
  ddl_node_t *n = eff(node_of(o));
  db_attribute_invalidate(c);
  for (ddl_node_t *k = ddl_node_children(n); k && k->dn_name; k++)
    if (strcmp(ddl_node_name(k), name) == 0)
      return position(o, k, options, c);
  // A name not among the object's own children is sought in its placeholder, and a match there
  // positions the cursor on the placeholder object.
  void *ph = ddl_get_placeholder(o, n, 0);
  if (!ph)
    return 0;
  ddl_node_t *pn = eff(node_of(ph));
  for (ddl_node_t *k = ddl_node_children(pn); k && k->dn_name; k++)
    if (strcmp(ddl_node_name(k), name) == 0)
      return position(ph, k, options, c);
  return 0;
}

extern "C" void *db_attribute_object(db_attribute_t *c) {
  if (!c || !c->da_node || !c->da_object)
    return nullptr;
  if (c->da_node->dn_type != TYPE_OBJREF && c->da_node->dn_type != TYPE_OBJECT)
    return nullptr;
  // Only object-typed attributes give an object, and it comes with an extra reference for the
  // caller.
  return ddl_make_ref(c->da_object);
}

// Returns the length needed, including the NUL, or -1. buf is filled only when size is at least
// that length. For example, the default "on" returns 3, and a 2-byte buf is left as "". When the
// converter fails, the length it left is returned.
extern "C" int db_attribute_string(char *buf, int size, db_attribute_t *c) {
  if (!c || !c->da_node)
    return -1;
  if (buf && size > 0)
    buf[0] = '\0';
  int length = -1;
  ddl_node_t *n = c->da_node;
  if (c->da_object) {
    int vl = 0;
    const void *v = dom_row(c->da_object)->dm_value(c->da_object, n, &vl);
    int t = text_type(c->da_object, n);
    if (!v || t < 0 || t >= TYPE_COUNT || !type_info[t].ti_to_length ||
        type_info[t].ti_to_length(n, v, &length, DTF_READ_FORM) != 0)
      return length;
  } else {
    const char *d = static_cast<const char *>(ddl_sptr(&n->dn_default));
    if (!d)
      return -1;
    length = int(strlen(d)) + 1;
  }
  if (buf && size >= length)
    if (db_attr_value_string(c->da_object, n, buf, size, DTF_READ_FORM) != 0)
      return -1;
  return length;
}

extern "C" const char *db_attribute_name(db_attribute_t *c) {
  if (!c || !c->da_node || !c->da_node->dn_name)
    return nullptr;
  return ddl_node_name(c->da_node);
}
extern "C" const char *db_attribute_xml_name(db_attribute_t *c) {
  if (!c || !c->da_node)
    return nullptr;
  // Without an XML name field, the schema name is returned.
  if (const char *x = dsf_text(c->da_node, DSF_XML_NAME))
    return x;
  return db_attribute_name(c);
}
extern "C" int db_attribute_type(db_attribute_t *c) {
  return c && c->da_node ? c->da_node->dn_type : -1;
}
extern "C" int db_attribute_isdefault(db_attribute_t *c) {
  if (!c || !c->da_node)
    return 0;
  // A position with no object (default only) always counts as default.
  if (!c->da_object)
    return 1;
  return (ddl_object_flags(c->da_object) & DOF_DEFAULT) ? 1 : 0;
}
extern "C" int db_attribute_ischanged(db_attribute_t *c) {
  // -1 when there is no object, since a schema default has no change state.
  if (!c || !c->da_node || !c->da_object)
    return -1;
  return varnel_object_changed(c->da_object);
}
