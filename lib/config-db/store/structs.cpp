// C structures laid out by the schema: a node's structure size and each
// attribute child's field offset give one block holding the fixed part and,
// after it, the texts of text-typed fields. Structures are allocated through
// replaceable hooks, one allocation per structure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "addr.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "logging.h"
#include "ppool.h"
#include "store_internal.h"

using namespace tavix::varnel;

extern "C" {

// Allocation hook with a malloc-like signature: db_struct, db_struct_replace and db_struct_next
// allocate each structure through db_struct_allocator, while db_struct_free and db_struct_next
// release through db_struct_deallocator, so the two hooks must be a matching pair.
typedef void *(*db_struct_alloc_t)(size_t size);
typedef void (*db_struct_dealloc_t)(void *p);
db_struct_alloc_t db_struct_allocator = malloc;
db_struct_dealloc_t db_struct_deallocator = free;
}

namespace {

// A dn_type outside type_info yields 0. The node then counts as neither value, object nor text, so
// fill, db_struct_size and db_struct_clear all skip it.
uint32_t tflags(const ddl_node_t *n) {
  return n->dn_type < TYPE_COUNT ? type_info[n->dn_type].ti_flags : 0;
}

// Length of an attribute's text with its NUL; 0 when there is none.
int text_length(void *v, ddl_node_t *n) {
  // With no object, the schema default's text is measured with its NUL: a default of "1500" gives
  // 5.
  if (!v) {
    const char *d = static_cast<const char *>(ddl_sptr(&n->dn_default));
    return d ? int(strlen(d)) + 1 : 0;
  }
  int length = 0;
  // Otherwise the length comes from ti_to_length in read form, for the type text_type picks. A
  // missing value, an out-of-range type, no converter or a failing conversion each give 0, which
  // callers treat as no text.
  const void *val = dom_row(v)->dm_value(v, n, &length);
  int t = text_type(v, n);
  int tl = 0;
  if (!val || t < 0 || t >= TYPE_COUNT || !type_info[t].ti_to_length ||
      type_info[t].ti_to_length(n, val, &tl, DTF_READ_FORM) != 0)
    return 0;
  return tl;
}

// Zeroes the fixed part, then walks the attributes. Each child is written into its field at
// dn_struct_offset, and text values are appended after the fixed part, with s advancing. A field
// whose end would pass dn_struct_size is skipped rather than written, and storage bounds the whole
// block.
void fill(void *db, void *o, ddl_node_t *en, uint8_t *data, size_t storage, int flags) {
  memset(data, 0, en->dn_struct_size);
  uint8_t *s = data + en->dn_struct_size;
  // The token from ppool_access_start is handed to ppool_access_stop only after the cursor is
  // invalidated, bracketing every pool call in the walk.
  int token = ppool_access_start();
  db_attribute_t c{};
  while (db_attribute_next(db, o, nullptr, flags, &c)) {
    ddl_node_t *n = c.da_node;
    void *v = c.da_object;
    uint8_t *field = data + n->dn_struct_offset;
    uint32_t tf = tflags(n);
    if (!(tf & TF_VALUE)) {
      // A present object child whose pointer fits gets a retained reference in its field.
      // db_struct_clear must clear and release it before the block is freed.
      if ((tf & TF_OBJECT) && v && n->dn_struct_offset + sizeof(void *) <= en->dn_struct_size) {
        ppool_retain_object(v);
        void *held = ddl_make_ref(v);
        memcpy(field, &held, sizeof held);
      }
      continue;
    }
    // Non-text values are decoded into the field itself, at most dn_value_size bytes.
    if (!(tf & TF_TEXT)) {
      if (n->dn_struct_offset + n->dn_value_size > en->dn_struct_size)
        continue;
      char msg[1024] = "";
      // A default that fails to parse is only logged, leaving the field zero.
      if (!v) {
        const char *d = static_cast<const char *>(ddl_sptr(&n->dn_default));
        uint32_t cf = 0;
        if (d &&
            ddl_type_from_string_flags(n, field, n->dn_value_size, &cf, d, msg, sizeof msg) != 0)
          tavs_dbgout("db_struct_fill: %s: %s", ddl_node_name(n), msg);
      } else if (!ddl_need_string_convert(v)) {
        // Binary values are copied as stored and truncated to the field: a length of 8 into a
        // 4-byte field copies 4.
        int length = 0;
        const void *val = dom_row(v)->dm_value(v, n, &length);
        if (val)
          memcpy(field, val, size_t(length < n->dn_value_size ? length : n->dn_value_size));
      } else {
        // Text-stored values are rendered and parsed back. A variable text value (DOF_TEXT_VALUE)
        // is rendered and parsed with DTF_NO_RANGE.
        bool var = ddl_object_flags(v) & DOF_TEXT_VALUE;
        int tl = text_length(v, n);
        // The buffer is tl+1 bytes and never less than 2, so a zero length still gives a writable
        // NUL-terminated string.
        std::string text(size_t(tl > 0 ? tl : 1) + 1, '\0');
        uint32_t cf = var ? DTF_NO_RANGE : 0;
        if (tl <= 0 ||
            db_attr_value_string(v, n, text.data(), int(text.size()), DTF_READ_FORM | cf) != 0 ||
            ddl_type_from_string_flags(n, field, n->dn_value_size, &cf, text.c_str(), msg,
                                       sizeof msg) != 0)
          tavs_dbgout("db_struct_fill: %s: %s", ddl_node_name(n), msg);
      }
      continue;
    }
    // No text, or a pointer field past the fixed part, leaves the field null.
    int size = text_length(v, n);
    if (size <= 0 || n->dn_struct_offset + sizeof(char *) > en->dn_struct_size)
      continue;
    // A text that would pass storage is reported through insist_failed and dropped, with its field
    // left null and s unmoved.
    if (size_t(s - data) + size_t(size) > storage) {
      insist_failed(__FILE__, __LINE__, "(s - data) + size <= storage_size");
      continue;
    }
    // With no object the default is copied with its NUL, since size counts it. A failed read
    // leaves the field null.
    int rc = v ? db_attr_value_string(v, n, reinterpret_cast<char *>(s), size, DTF_READ_FORM)
               : (memcpy(s, ddl_sptr(&n->dn_default), size_t(size)), 0);
    if (rc != 0)
      continue;
    // When an alias map is open and the alias translates, the interface name replaces the text in
    // place and size becomes its length plus NUL. db_struct_size reserves at least 60 bytes for
    // each such text, and the check below guards longer names.
    if (is_type_interface(n->dn_type))
      if (void *map = varnel_get_if_alias_fp()) {
        char ifl[128];
        if (ifalias_to_ifl(reinterpret_cast<char *>(s), ifl, sizeof ifl, ddl_check_only(),
                           static_cast<FILE *>(map))) {
          if (size_t(s - data) + strlen(ifl) + 1 > storage) {
            insist_failed(__FILE__, __LINE__, "(s - data) + strlen(ifl) <= storage_size");
            continue;
          }
          strcpy(reinterpret_cast<char *>(s), ifl);
          size = int(strlen(ifl)) + 1;
        }
      }
    // The field points into the same block, so the structure is valid only while that one
    // allocation lives.
    char *p = reinterpret_cast<char *>(s);
    memcpy(field, &p, sizeof p);
    s += size;
  }
  db_attribute_invalidate(&c);
  ppool_access_stop(token);
}

} // namespace

// A null hook restores malloc or free, so passing nullptr for both resets the pair.
extern "C" void db_struct_set_allocator(db_struct_alloc_t a, db_struct_dealloc_t d) {
  db_struct_allocator = a ? a : malloc;
  db_struct_deallocator = d ? d : free;
}

// Returns the fixed dn_struct_size plus each text's length with its NUL. For example, 32 fixed
// bytes, a 5-byte text and a 3-byte interface alias give 32+5+60=97. A given node overrides the
// object's own node, and no effective node gives 0.
extern "C" int db_struct_size(void *db, void *o, ddl_node_t *node, int flags) {
  ddl_node_t *en = eff(node ? node : node_of(o));
  if (!en)
    return 0;
  int size = en->dn_struct_size;
  db_attribute_t c{};
  while (db_attribute_next(db, o, nullptr, flags, &c)) {
    ddl_node_t *n = c.da_node;
    if ((tflags(n) & (TF_VALUE | TF_TEXT)) != (TF_VALUE | TF_TEXT))
      continue;
    int l = text_length(c.da_object, n);
    if (l > 0 && is_type_interface(n->dn_type) && l < 60)
      l = 60; // room for an alias translated to its interface name
    size += l > 0 ? l : 0;
  }
  db_attribute_invalidate(&c);
  return size;
}

// A null block or object, an unknown node, or a size below the fixed part returns st untouched.
extern "C" void *db_struct_get(void *db, void *o, void *st, int size, int flags) {
  if (!st || !o)
    return st;
  ddl_node_t *en = eff(node_of(o));
  if (!en || size < en->dn_struct_size)
    return st;
  fill(db, o, en, static_cast<uint8_t *>(st), size_t(size), flags);
  return st;
}

// Bit 0 of flags makes an inactive object yield nullptr. The block is sized, allocated (at least 1
// byte), zeroed and filled; release it with db_struct_free for the same object.
extern "C" void *db_struct(void *db, void *o, int flags) {
  if (!o || ((flags & 1) && (ddl_object_flags(o) & DOF_INACTIVE)))
    return nullptr;
  int size = db_struct_size(db, o, nullptr, flags);
  void *st = db_struct_allocator(size_t(size > 0 ? size : 1));
  if (!st)
    return nullptr;
  memset(st, 0, size_t(size));
  fill(db, o, eff(node_of(o)), static_cast<uint8_t *>(st), size_t(size), flags);
  return st;
}

// Each retained pointer is cleared, released and zeroed, so a second call does nothing. Children
// named device-list are skipped, and the first argument is unused.
extern "C" void db_struct_clear(void *, void *o, void *st) {
  if (!o || !st)
    return;
  ddl_node_t *en = eff(node_of(o));
  // The children array ends at an entry whose dn_name is null.
  for (ddl_node_t *n = ddl_node_children(en); n && n->dn_name; n++) {
    if (!(tflags(n) & TF_OBJECT) || (tflags(n) & TF_VALUE) ||
        strcmp(ddl_node_name(n), "device-list") == 0)
      continue;
    if (n->dn_struct_offset + sizeof(void *) > en->dn_struct_size)
      continue;
    void *held;
    memcpy(&held, static_cast<uint8_t *>(st) + n->dn_struct_offset, sizeof held);
    if (held) {
      ddl_clear_ref(held);
      ppool_release_object(held);
      memset(static_cast<uint8_t *>(st) + n->dn_struct_offset, 0, sizeof held);
    }
  }
}

// References are released before the memory they were recorded in.
extern "C" void db_struct_free(void *db, void *o, void *st) {
  db_struct_clear(db, o, st);
  if (st)
    db_struct_deallocator(st);
}

// The size is taken before old is freed. The result is always a new block, and on allocation
// failure old is already gone.
extern "C" void *db_struct_replace(void *db, void *o, void *old, int flags) {
  int size = db_struct_size(db, o, nullptr, flags);
  if (old)
    db_struct_free(db, o, old);
  void *st = db_struct_allocator(size_t(size > 0 ? size : 1));
  if (!st)
    return nullptr;
  memset(st, 0, size_t(size));
  fill(db, o, eff(node_of(o)), static_cast<uint8_t *>(st), size_t(size), flags);
  return st;
}

// Returns one structure per call. *cursor holds the current element (null to start), and prev, the
// previous result, is cleared and freed here, so callers hand each result back instead of freeing
// it. A non-container ctn is its own single element, and the next call ends. Every structure uses
// the container's effective node.
extern "C" void *db_struct_next(void *db, void *ctn, void **cursor, void *prev, int flags) {
  if (!ctn || ((flags & 1) && (ddl_object_flags(ctn) & DOF_INACTIVE))) {
    *cursor = nullptr;
    return nullptr;
  }
  if (prev) {
    db_struct_clear(db, *cursor, prev);
    db_struct_deallocator(prev);
  }
  void *e;
  if (!*cursor) {
    e = dom_is_container_model(obj(ctn)->do_model)
            ? ddl_make_ref(dom_row(ctn)->dm_first_element(db, ctn, nullptr, 0, nullptr, flags))
            : ctn;
  } else if (*cursor == ctn) {
    *cursor = nullptr;
    return nullptr;
  } else {
    e = ddl_make_ref(dom_row(ctn)->dm_next_element(db, ctn, *cursor, nullptr, 0, nullptr, flags));
    // The old element's reference is dropped only once its successor is held.
    ddl_clear_ref(*cursor);
  }
  *cursor = e;
  if (!e)
    return nullptr;
  ddl_node_t *en = eff(node_of(ctn));
  int size = db_struct_size(db, e, en, flags);
  void *st = db_struct_allocator(size_t(size > 0 ? size : 1));
  if (!st) {
    *cursor = nullptr;
    return nullptr;
  }
  memset(st, 0, size_t(size));
  fill(db, e, en, static_cast<uint8_t *>(st), size_t(size), flags);
  return st;
}

// Runs under the db lock. With no object it returns the default's length with its NUL; otherwise
// text_length for node or the object's own node.
extern "C" int db_data_size(void *db, void *o, ddl_node_t *node) {
  DbLock lock(db);
  if (!o) {
    const char *d = node ? static_cast<const char *>(ddl_sptr(&node->dn_default)) : nullptr;
    return d ? int(strlen(d)) + 1 : 0;
  }
  return text_length(o, node ? node : node_of(o));
}

// Writes the read form into buf of size bytes and returns db_attr_value_string's status.
extern "C" int db_data_get(void *db, void *o, ddl_node_t *node, char *buf, int size) {
  DbLock lock(db);
  return db_attr_value_string(o, node ? node : (o ? node_of(o) : nullptr), buf, size,
                              DTF_READ_FORM);
}
