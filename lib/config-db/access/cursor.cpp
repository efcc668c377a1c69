// The daemon attribute cursor (ids seen through a package's external-id map
// where the schema gives one), values in text and internal form, identifier
// and prefix extraction, and whole C structures handed out and recorded so
// that a close finds the ones never given back. While dap_aid is 0 or more
// the cursor holds a pool hold of its own on the attribute's object and on a
// different next object, on top of the storage cursor's.
#include <string.h>

#include <vector>

#include "access_internal.h"
#include "addr.h"
#include "compat.h"
#include "ddl_util.h"
#include "model_traits.h"
#include "ppool.h"

using namespace tavix::varnel::access;
using tavix::varnel::model_is_attribute;
using tavix::varnel::model_is_container;

namespace {

// Values whose text form is longer than this are rendered into a heap vector instead, which is
// freed when varnel_extract_value returns.
constexpr int kScratch = 1024; // stack text buffer of a scalar read

// Whether the node maps attribute ids for the caller's package.
bool external_ids(const ddl_node_t *node) {
  // Packages 0 to 63 each have one bit across the two 32-bit words of the DSF_EAID_MAP field: ids
  // 0 to 31 in dsf_value, 32 to 63 in dsf_value2. For example, package 40 tests bit 8 of
  // dsf_value2. Any other package id, or a node without the field, means the node's own ids are
  // used.
  int p = das.das_package_id;
  if (!node || p < 0 || p >= 64)
    return false;
  dsf_entry_t *e = dsf_find_field(node, DSF_EAID_MAP);
  if (!e)
    return false;
  uint32_t word = p < 32 ? e->dsf_value : e->dsf_value2;
  return (word >> (p % 32)) & 1;
}

// When the next object is the attribute's own object, only one hold is taken, so that drop_extra,
// which makes the same comparison, releases exactly what was taken.
void take_extra(dap_t *d) {
  ppool_retain_object(d->dap_attr.da_object);
  if (d->dap_attr.da_next != d->dap_attr.da_object)
    ppool_retain_object(d->dap_attr.da_next);
}

void drop_extra(dap_t *d) {
  // A negative dap_aid marks a cursor holding no extra holds, so fresh or invalidated cursors
  // release nothing here.
  if (d->dap_aid < 0)
    return;
  ppool_release_object(d->dap_attr.da_object);
  if (d->dap_attr.da_next != d->dap_attr.da_object)
    ppool_release_object(d->dap_attr.da_next);
}

// Positions the cursor's ids on the storage cursor's node.
int positioned(dap_t *d, int aid) {
  // dap_aid is set before the holds are taken so that the next drop_extra sees the cursor as
  // holding them. The value returned is 1, which callers pass on as success.
  d->dap_aid = aid;
  d->dap_type = d->dap_attr.da_node->dn_type;
  take_extra(d);
  return 1;
}

} // namespace

// ---- Cursor ---------------------------------------------------------------------

extern "C" dap_t *dax_init_dap(dap_t *d) {
  if (!d)
    return nullptr;
  memset(d, 0, sizeof *d);
  d->dap_aid = -1;
  d->dap_aid_mode = -1;
  return d;
}

extern "C" int varnel_attribute_next(void *o, dap_t *d) {
  if (!o || !d)
    return 0;
  ddl_node_t *node = node_deref(o);
  // The holds of the previous position are dropped before the storage cursor moves, because
  // da_object and da_next change under it.
  drop_extra(d);
  // An unpositioned cursor has its node cleared, so no node left from an earlier use reaches
  // db_attribute_next.
  if (d->dap_aid < 0)
    d->dap_attr.da_node = nullptr;
  // Mapping is chosen once per call. It applies only while dap_aid_mode is still -1, as
  // dax_init_dap leaves it.
  bool external = d->dap_aid_mode == -1 && external_ids(node);
  for (;;) {
    if (!db_attribute_next(das.das_dbmp, o, node, 1, &d->dap_attr)) {
      // At the end of the attributes the cursor is invalidated and dap_aid is set to -1, so a
      // further drop_extra releases nothing.
      db_attribute_invalidate(&d->dap_attr);
      d->dap_aid = -1;
      return 0;
    }
    ddl_node_t *attr = d->dap_attr.da_node;
    if (!external)
      return positioned(d, attr->dn_aid);
    // In external mode, attributes with no external id for this package are skipped, and the loop
    // fetches the next one. The cursor then reports the external id, not the node's own id.
    uint8_t eaid;
    if (dsf_find_eaid(attr, uint16_t(das.das_package_id), &eaid))
      return positioned(d, eaid);
  }
}

extern "C" int dax_visit_object_by_dap(void *o, dap_t *d) {
  return varnel_attribute_next(o, d);
}

extern "C" int varnel_attribute_visit_container(void *ctn, dap_t *d) {
  if (!ctn || !d)
    return 0;
  drop_extra(d);
  if (d->dap_aid < 0)
    d->dap_attr.da_node = nullptr;
  // Same pattern as varnel_attribute_next, but no external-id mapping is done for containers.
  if (!db_attribute_visit_container(das.das_dbmp, ctn, node_deref(ctn), 1, &d->dap_attr)) {
    db_attribute_invalidate(&d->dap_attr);
    d->dap_aid = -1;
    return 0;
  }
  return positioned(d, d->dap_attr.da_node->dn_aid);
}

extern "C" int dax_visit_container_by_dap(void *ctn, dap_t *d) {
  return varnel_attribute_visit_container(ctn, d);
}

extern "C" int varnel_attribute_by_aid_ex(void *o, unsigned aid, dap_t *d, uint32_t flags) {
  if (!d)
    return 0;
  // Invalidating first means a failed lookup leaves the cursor unpositioned, with no holds.
  varnel_attribute_invalidate(d);
  if (!o)
    return 0;
  // Access bracket is scoped to this call and covers the id translation and the storage lookup.
  Access bracket;
  ddl_node_t *node = node_deref(o);
  // With external ids, the caller's aid is taken as the package's external id and turned into the
  // child's own aid. If no child matches, the aid is passed on unchanged.
  if (external_ids(node)) {
    for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name; c++) {
      uint8_t eaid;
      if (dsf_find_eaid(c, uint16_t(das.das_package_id), &eaid) && eaid == uint8_t(aid)) {
        aid = c->dn_aid;
        break;
      }
    }
  }
  if (!db_attribute_by_aid(o, aid, int(flags), &d->dap_attr))
    return 0;
  return positioned(d, d->dap_attr.da_node->dn_aid);
}

extern "C" int varnel_attribute_by_aid(void *o, unsigned aid, dap_t *d) {
  // Uses flags of 1, the same value the _ex forms are given by these wrappers.
  return varnel_attribute_by_aid_ex(o, aid, d, 1);
}

extern "C" int varnel_attribute_by_name_ex(void *o, const char *name, dap_t *d, uint32_t flags) {
  if (!d)
    return 0;
  varnel_attribute_invalidate(d);
  if (!o || !name)
    return 0;
  if (!db_attribute_by_name(o, name, int(flags), &d->dap_attr))
    return 0;
  return positioned(d, d->dap_attr.da_node->dn_aid);
}

extern "C" int varnel_attribute_by_name(void *o, const char *name, dap_t *d) {
  return varnel_attribute_by_name_ex(o, name, d, 1);
}

extern "C" int varnel_attribute_invalidate(dap_t *d) {
  if (!d)
    return 0;
  // Only a positioned cursor owns holds and a live storage cursor. Both are released before the
  // fields are reset.
  if (d->dap_aid >= 0) {
    drop_extra(d);
    db_attribute_invalidate(&d->dap_attr);
  }
  d->dap_aid = -1;
  d->dap_attr.da_node = nullptr;
  return 0;
}

extern "C" int dax_release_dap(dap_t *d) {
  return varnel_attribute_invalidate(d);
}

extern "C" int varnel_attribute_string(char *buf, int size, dap_t *d) {
  if (!d)
    return -1;
  int r = db_attribute_string(buf, size, &d->dap_attr);
  // On success only, interface-type values are rewritten in place from their alias form, and only
  // when the alias file is open. The length returned is still the store's.
  if (r != -1 && is_type_interface(int(d->dap_type)) && das.das_if_alias_fp)
    ifalias_to_ifl(buf, buf, size, das.das_check_only, das.das_if_alias_fp);
  return r;
}

extern "C" void *varnel_attribute_object(dap_t *d) {
  if (!d)
    return nullptr;
  // The returned object gets its own pool hold and is recorded by note_held, apart from the
  // cursor's holds, so it outlives the cursor.
  g_count.attr_objects++;
  void *o = db_attribute_object(&d->dap_attr);
  ppool_retain_object(o);
  note_held(o);
  return o;
}

extern "C" const char *varnel_attribute_name(dap_t *d) {
  return d ? db_attribute_name(&d->dap_attr) : nullptr;
}
extern "C" const char *varnel_attribute_xml_name(dap_t *d) {
  return d ? db_attribute_xml_name(&d->dap_attr) : nullptr;
}
extern "C" int varnel_attribute_isdefault(dap_t *d) {
  return d ? db_attribute_isdefault(&d->dap_attr) : 0;
}
extern "C" int varnel_attribute_ischanged(dap_t *d) {
  // The whole-daemon flags from the sequence check override the per-attribute answer. -1 comes
  // back only for a null cursor when neither flag is set.
  if (das.das_all_changed)
    return 1;
  if (das.das_all_unchanged)
    return 0;
  return d ? db_attribute_ischanged(&d->dap_attr) : -1;
}

// ---- Values -------------------------------------------------------------------

extern "C" const ddl_type_info_t *varnel_type_ops(void *o, ddl_node_t *node, uint32_t) {
  // Object flags choose the type entry: DOF_INGROUPS selects the groups form and DOF_TEXT_VALUE
  // the variable form. With no object, sel is 0. The third parameter is ignored.
  uint32_t sel = 0;
  if (o) {
    uint64_t f = flags_of(o);
    if (f & DOF_INGROUPS)
      sel |= DTF_GROUPS;
    if (f & DOF_TEXT_VALUE)
      sel |= DTF_VARIABLE;
  }
  return ddl_type_entry_for(node, sel);
}

extern "C" const ddl_type_info_t *dax_type_ops(void *o, ddl_node_t *node, uint32_t flags) {
  return varnel_type_ops(o, node, flags);
}

// The store's renderer: a variable is copied as text and the default text
// is copied, each cut to length - 1 characters with its terminator kept.
extern "C" int varnel_value_text(void *o, ddl_node_t *node, char *buf, int length, uint32_t flags) {
  return db_attr_value_string(o, node, buf, length, flags);
}

extern "C" int dax_value_text(void *o, ddl_node_t *node, char *buf, int length, uint32_t flags) {
  return varnel_value_text(o, node, buf, length, flags);
}

extern "C" int varnel_extract_value(void *o, void *buf, int size) {
  if (!o || !buf || size <= 0)
    return 1;
  ddl_node_t *node = node_of(o);
  int vlen = 0;
  const void *v = dom_row(o)->dm_value(o, node, &vlen);
  if (!v)
    return 1;
  if (!ddl_need_string_convert(o)) {
    // Raw copy, cut to the buffer. For example, vlen 12 and size 8 copies 8 bytes, and if the type
    // has TF_RAW_COPY, byte 7 becomes the terminator. A negative length copies nothing.
    size_t n = size_t(vlen > 0 ? vlen : 0);
    if (n > size_t(size))
      n = size_t(size);
    memcpy(buf, v, n);
    // A cut text-form value keeps a terminator in the last byte: readers take
    // the buffer as text.
    const ddl_type_info_t *t = varnel_type_ops(o, node, 0);
    if (vlen > size && t && (t->ti_flags & TF_RAW_COPY))
      static_cast<char *>(buf)[size - 1] = '\0';
    return 0;
  }
  // Conversion path: the type gives the read-form text length, the value is rendered to text, and
  // the text is parsed into the caller's buffer. The parser's result is returned.
  const ddl_type_info_t *t = varnel_type_ops(o, node, 0);
  int tl = 0;
  if (!t || !t->ti_to_length || t->ti_to_length(node, v, &tl, DTF_READ_FORM) != 0 || tl <= 0)
    return 1;
  char stack[kScratch];
  std::vector<char> heap;
  char *text = stack;
  if (tl > kScratch) {
    heap.resize(size_t(tl));
    text = heap.data();
  }
  if (varnel_value_text(o, node, text, tl, DTF_READ_FORM) != 0)
    return 1;
  uint32_t pflags = 0;
  return ddl_type_from_string_flags(node, buf, size, &pflags, text, nullptr, 0);
}

extern "C" char *varnel_extract_id(void *o, char *buf, int size) {
  if (!buf || size <= 0)
    return buf;
  buf[0] = '\0';
  if (!o)
    return buf;
  Access bracket;
  // Finds the child node flagged as identifier. With none, or no such child object, buf stays
  // empty.
  ddl_node_t *idn = dnp_child_flags(node_deref(o), DNF_IDENTIFIER);
  void *c = idn ? dom_get_child(o, idn, 0) : nullptr;
  if (!c)
    return buf;
  int vlen = 0;
  const void *v = dom_row(c)->dm_value(c, idn, &vlen);
  const ddl_type_info_t *t = varnel_type_ops(c, idn, 0);
  int tl = 0;
  // The text is written only when the whole read form fits, size >= tl; otherwise buf stays an
  // empty string.
  if (v && t && t->ti_to_length && t->ti_to_string &&
      t->ti_to_length(idn, v, &tl, DTF_READ_FORM) == 0 && size >= tl)
    t->ti_to_string(idn, v, buf, size, DTF_READ_FORM);
  ddl_free_if_groups(c);
  return buf;
}

extern "C" int varnel_extract_ip2ipprefix(void *o, char *buf, int size) {
  trace(DAX_TRACE_CALLS, "%s: dop %p", __func__, o);
  if (!das.das_dbmp && !ddax_has_context()) {
    // Only the two early failures write a message. Later failures return 0 and leave buf as the
    // renderer left it, or untouched.
    if (buf && size > 0)
      snprintf(buf, size_t(size), "Database is not open");
    return 0;
  }
  if (!o) {
    if (buf && size > 0)
      snprintf(buf, size_t(size), "Object parameter is not an object (%p)", nullptr);
    return 0;
  }
  ddl_node_t *n = node_deref(o);
  // The type index is checked against TYPE_COUNT before type_info is read. Only address types are
  // converted.
  if (!n || n->dn_type >= TYPE_COUNT || !(type_info[n->dn_type].ti_flags & TF_ADDRESS))
    return 0;
  if (varnel_value_text(o, n, buf, size, 0) != 0)
    return 0;
  // Rewrites the rendered address text in place, in buf, into prefix form.
  ddl_ip2ipprefix(n->dn_type, buf, size);
  return 1;
}

// ---- C structures -----------------------------------------------------------------

namespace {
void set_msg(char *msg, int size, const char *text) {
  if (msg && size > 0)
    snprintf(msg, size_t(size), "%s", text);
}
} // namespace

extern "C" void *varnel_object_get_struct(void *o, uint32_t flags, char *msg, int size) {
  trace(DAX_TRACE_CALLS, "%s: dop %p", __func__, o);
  if (!das.das_dbmp) {
    set_msg(msg, size, "Database is not open");
    return nullptr;
  }
  if (!o) {
    trace(DAX_TRACE_CALLS, "%s: %s", __func__, "Object parameter is NULL");
    set_msg(msg, size, "Object parameter is NULL");
    return nullptr;
  }
  if (trace_on(DAX_TRACE_CALLS)) {
    char path[1024];
    trace(DAX_TRACE_CALLS, "%s: %s", __func__,
          varnel_object_get_path(o, path, sizeof path) ? path : "");
  }
  int model = hdr(o)->do_model;
  ddl_node_t *node = node_of(o);
  if (model_is_container(model)) {
    set_msg(msg, size, "Object parameter is a container");
    return nullptr;
  }
  if (model_is_attribute(model)) {
    set_msg(msg, size, "Object parameter is an attribute");
    return nullptr;
  }
  if (!node_has(node, DNF_ALLOW_STRUCT)) {
    set_msg(msg, size, "Can't build a structure from this object");
    return nullptr;
  }
  // A negative body size counts as 0. One allocation holds a StructRecord header followed by the
  // body, and the caller gets the address just past the header.
  int body = db_struct_size(das.das_dbmp, o, node, 1);
  size_t total = sizeof(StructRecord) + size_t(body > 0 ? body : 0);
  auto *r = static_cast<StructRecord *>(db_struct_allocator(total));
  if (!r) {
    trace(DAX_TRACE_ROOT, "%s: alloc %lu bytes failed", __func__,
          static_cast<unsigned long>(total));
    set_msg(msg, size, "Out of memory");
    return nullptr;
  }
  trace(DAX_TRACE_ROOT, "%s: alloc %p size %lu", __func__, static_cast<void *>(r),
        static_cast<unsigned long>(total));
  memset(r, 0, total);
  r->sr_object = o;
  // Ids come from a per-thread counter and are the key by which varnel_object_free_struct finds
  // the record again in the thread's tree.
  r->sr_id = dasthread.dast_next_struct_id++;
  r->sr_magic = DAX_STRUCT_MAGIC;
  void *b = r + 1;
  trace(DAX_TRACE_STRUCTS, "building \"%s\" id %d structp %p size %lu",
        node ? ddl_node_name(node) : "", int(r->sr_id), b, static_cast<unsigned long>(total));
  db_struct_get(das.das_dbmp, o, b, body, ddf_no_inactive(flags));
  patricia_node_init_length(&r->sr_node, 0);
  // Recording in dast_structs is what lets a later close find structures that were never freed.
  patricia_add(&dasthread.dast_structs, &r->sr_node);
  g_count.structs_built++;
  return b;
}

extern "C" void varnel_object_free_struct(void *b) {
  trace(DAX_TRACE_CALLS, "%s: mem %p", __func__, b);
  if (!b) {
    trace(DAX_TRACE_ROOT, "%s: NULL struct passed", __func__);
    return;
  }
  // With the database closed, nothing is looked up or freed.
  if (!das.das_dbmp)
    return;
  // The header sits directly before the body, so stepping back one StructRecord finds it. The
  // magic check and then an id lookup that must return this same node guard against pointers not
  // made by varnel_object_get_struct.
  auto *r = static_cast<StructRecord *>(b) - 1;
  if (r->sr_magic != DAX_STRUCT_MAGIC) {
    trace(DAX_TRACE_DAMAGED, "%s: bad magic for struct %p", __func__, b);
    return;
  }
  patricia_node_t *found = patricia_get(&dasthread.dast_structs, sizeof r->sr_id, &r->sr_id);
  if (found != &r->sr_node) {
    trace(DAX_TRACE_DAMAGED, "%s: can't find struct %p id %d", __func__, b, int(r->sr_id));
    return;
  }
  patricia_delete(&dasthread.dast_structs, &r->sr_node);
  trace(DAX_TRACE_ROOT, "%s: free %p", __func__, static_cast<void *>(r));
  // The body's contents are cleared through the store before the whole record, header included, is
  // deallocated.
  db_struct_clear(das.das_dbmp, r->sr_object, b);
  db_struct_deallocator(r);
  g_count.structs_freed++;
}
