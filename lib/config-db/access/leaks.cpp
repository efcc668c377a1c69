// Leak accounting of the read API: the counters of objects and C structures
// handed out and given back (kept by the access calls themselves, zeroed at
// every open), and the debug variants of the object-returning calls, which
// record per object every place that took or gave it back, so that a leak is
// reported with the call site that took the object.
//
// Debug records live in a process-memory patricia tree (ddroot) keyed by the
// object's address; a record holds the number of holds recorded and its call
// sites, newest first. Process-wide and unlocked like the rest of the access
// state; varnel_open_db empties the tree at every open.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "access_internal.h"

using namespace tavix::varnel::access;

namespace {

// One recorded take or give-back, in a singly linked list. Its three strings are heap copies owned
// by the node and are freed only in free_record.
struct CallSite {
  CallSite *next;
  char *ar_file;
  char *ar_function;
  char *ar_method;
  int ar_line;
};

// The embedded node comes first, so a patricia_node_t pointer from the tree can be cast straight
// back to its record, as flush, emit_leaks and free_record do.
struct DebugRecord {
  patricia_node_t dadr_node;
  void *dadr_object; // the key
  // Holds recorded minus give-backs seen. varnel_release_dbg drops the whole record once this
  // would fall below 1.
  uint32_t dadr_holds;
  CallSite *dadr_sites; // newest first
  uint32_t dadr_zero;
};
// The tree is keyed by sizeof(void *) bytes, and patricia_get is given the address of obj, so the
// stored key must be the pointer value itself, placed directly after the node.
static_assert(offsetof(DebugRecord, dadr_object) == sizeof(patricia_node_t));

// Built lazily by ready(). Every path into the tree (find, flush, emit_leaks) calls it first.
patricia_root_t ddroot;
bool ddroot_ready;

// The size of one leak message. A longer function name is cut short by snprintf.
constexpr size_t kLeakMessage = 1024;

void ready() {
  if (!ddroot_ready) {
    patricia_root_init(&ddroot, 0, sizeof(void *), 0);
    ddroot_ready = true;
  }
}

// The key is the object's address, not its contents. Returns nullptr when the address has no
// record.
DebugRecord *find(void *obj) {
  ready();
  return reinterpret_cast<DebugRecord *>(patricia_get(&ddroot, sizeof obj, &obj));
}

// The caller must already have removed r from the tree. Sites are freed by walking next, saved
// before each free.
void free_record(DebugRecord *r) {
  for (CallSite *s = r->dadr_sites; s;) {
    CallSite *next = s->next;
    free(s->ar_file);
    free(s->ar_function);
    free(s->ar_method);
    free(s);
    s = next;
  }
  free(r);
}

// A null text becomes an empty string, so a site's fields are null only when strdup fails.
char *copy(const char *text) {
  return strdup(text ? text : "");
}

// On a calloc failure nothing is recorded. On a failed strdup the failure is reported but the site
// is still linked.
void push_site(DebugRecord *r, const char *file, const char *fn, const char *method, int line) {
  auto *s = static_cast<CallSite *>(calloc(1, sizeof(CallSite)));
  if (!s) {
    insist_failed(__FILE__, __LINE__, "t");
    return;
  }
  s->ar_file = copy(file);
  s->ar_function = copy(fn);
  s->ar_method = copy(method);
  s->ar_line = line;
  if (!s->ar_file)
    insist_failed(__FILE__, __LINE__, "t->ar_file");
  if (!s->ar_function)
    insist_failed(__FILE__, __LINE__, "t->ar_function");
  if (!s->ar_method)
    insist_failed(__FILE__, __LINE__, "t->ar_method");
  // Pushing at the head keeps sites newest first. emit_leaks names only the head site.
  s->next = r->dadr_sites;
  r->dadr_sites = s;
}

// Records one hold of obj taken at the call site by method.
void record(const char *file, const char *fn, int line, const char *method, void *obj) {
  // A failed lookup returns null, so it leaves no record.
  if (!obj)
    return;
  // A missing file or function, or a zero line, is reported but the hold is still recorded.
  if (!file)
    insist_failed(__FILE__, __LINE__, "file");
  if (!fn)
    insist_failed(__FILE__, __LINE__, "fn");
  if (!line)
    insist_failed(__FILE__, __LINE__, "line");
  DebugRecord *r = find(obj);
  // The first hold on an address creates the record with 0 holds, which the increment below makes
  // 1.
  if (!r) {
    r = static_cast<DebugRecord *>(calloc(1, sizeof(DebugRecord)));
    if (!r) {
      insist_failed(__FILE__, __LINE__, "rec");
      return;
    }
    r->dadr_object = obj;
    patricia_node_init_length(&r->dadr_node, 0);
    // If the add fails, the record is freed and this hold goes unrecorded.
    if (!patricia_add(&ddroot, &r->dadr_node)) {
      insist_failed(__FILE__, __LINE__, "patricia_add(&ddroot, &rec->dadr_node)");
      free(r);
      return;
    }
  }
  push_site(r, file, fn, method, line);
  // For example, two varnel_reference_dbg calls on one object leave 2 holds and two sites.
  r->dadr_holds++;
}

} // namespace

// ---- Accounting -------------------------------------------------------------------

extern "C" int varnel_resource_had_mismatch(int report, int *structs, int *objects) {
  const Counters &c = g_count;
  int s = int(c.structs_built) - int(c.structs_freed);
  // o is every counted hand-out minus releases. refs 3, found_by_name 2 and releases 4 give o = 1,
  // reported as "Detected 1 leaked objects". null_releases is not counted.
  int o = int(c.refs) + int(c.found_by_name) + int(c.found_by_aid) + int(c.attr_objects) +
          int(c.parents) - int(c.releases);
  if (structs)
    *structs = s;
  if (objects)
    *objects = o;
  if (report) {
    // Whenever report is set, the per-object records are written as errors before the totals.
    varnel_debug_emit_leaks(1, 0);
    if (o > 0)
      varnel_config_error(nullptr, "Detected %d leaked objects", o);
    else if (o < 0)
      varnel_config_error(nullptr, "Detected %d extra object frees", -o);
  }
  // Zero when structs and objects both balance, but also when they cancel, as with s = -1 and o =
  // 1.
  return s + o;
}

extern "C" int varnel_debug_flush(void) {
  ready();
  int n = 0;
  // Each pass restarts from nullptr, so the walk never steps on from a node it has just freed.
  // Returns the number of records freed.
  while (patricia_node_t *node = patricia_find_next(&ddroot, nullptr)) {
    patricia_delete(&ddroot, node);
    free_record(reinterpret_cast<DebugRecord *>(node));
    n++;
  }
  return n;
}

// The second argument is ignored, and every record still in the tree gets one message.
extern "C" int varnel_debug_emit_leaks(int as_error, int) {
  ready();
  for (patricia_node_t *node = patricia_find_next(&ddroot, nullptr); node;
       node = patricia_find_next(&ddroot, node)) {
    auto *r = reinterpret_cast<DebugRecord *>(node);
    const CallSite *s = r->dadr_sites;
    char msg[kLeakMessage];
    snprintf(msg, sizeof msg, "Object allocated by %s line %d not released",
             s && s->ar_function ? s->ar_function : "", s ? s->ar_line : 0);
    if (as_error)
      varnel_config_error(r->dadr_object, "%s", msg);
    else
      varnel_config_warning(r->dadr_object, "%s", msg);
  }
  return 0;
}

// ---- Debug variants ------------------------------------------------------------------

extern "C" void *varnel_reference_dbg(const char *file, const char *fn, int line, void *obj) {
  void *r = varnel_reference(obj);
  record(file, fn, line, __func__, r);
  return r;
}

extern "C" void varnel_release_dbg(const char *file, const char *fn, int line, void *obj) {
  if (obj) {
    // With more than one hold, this decrements the count and records the releasing site, so the
    // newest site may be a release. On the last hold the record is removed entirely.
    if (DebugRecord *r = find(obj)) {
      if (r->dadr_holds > 1) {
        r->dadr_holds--;
        push_site(r, file, fn, __func__, line);
      } else {
        patricia_delete(&ddroot, &r->dadr_node);
        free_record(r);
      }
    } else {
      // Covers objects taken by a non-debug call or already fully released.
      varnel_config_warning(obj, "Object %p without references released by %s at %s:%d", obj,
                            __func__, fn ? fn : "", line);
    }
  }
  // varnel_release runs in every case, null and unrecorded objects included, so the non-debug
  // counters stay the same either way.
  varnel_release(obj);
}

extern "C" void *varnel_object_get_parent_dbg(const char *file, const char *fn, int line,
                                              void *obj) {
  void *r = varnel_object_get_parent(obj);
  record(file, fn, line, __func__, r);
  return r;
}

extern "C" void *varnel_attribute_object_dbg(const char *file, const char *fn, int line,
                                             dap_t *dap) {
  void *r = varnel_attribute_object(dap);
  record(file, fn, line, __func__, r);
  return r;
}

extern "C" void *varnel_object_find_by_name_dbg(const char *file, const char *fn, int line,
                                                void *start, const char *const *path,
                                                uint32_t flags, char *msg, int size) {
  void *r = varnel_object_find_by_name(start, path, flags, msg, size);
  record(file, fn, line, __func__, r);
  return r;
}

extern "C" void *varnel_object_find_by_aid_dbg(const char *file, const char *fn, int line,
                                               void *obj, unsigned aid, uint32_t flags, char *msg,
                                               int size) {
  void *r = varnel_object_find_by_aid(obj, aid, flags, msg, size);
  record(file, fn, line, __func__, r);
  return r;
}

// The ddl_attr..._object variants record whatever object the getter stored,
// also when it returned 0.
extern "C" int ddl_attr_object_dbg(const char *file, const char *fn, int line, void **out,
                                   dap_t *dap, void *obj) {
  // o starts null, so a getter that stores nothing leaves nothing recorded.
  void *o = nullptr;
  int r = ddl_attr_object(&o, dap, obj);
  record(file, fn, line, __func__, o);
  if (out)
    *out = o;
  return r;
}

extern "C" int ddl_attrname_object_dbg(const char *file, const char *fn, int line, void **out,
                                       void *obj, const char *name, uint32_t flags) {
  void *o = nullptr;
  int r = ddl_attrname_object(obj, name, &o, flags);
  record(file, fn, line, __func__, o);
  if (out)
    *out = o;
  return r;
}

extern "C" int ddl_attrpath_object_dbg(const char *file, const char *fn, int line, void **out,
                                       void *start, const char *const *path, const char *name,
                                       uint32_t flags) {
  void *o = nullptr;
  int r = ddl_attrpath_object(start, path, name, &o, flags);
  record(file, fn, line, __func__, o);
  if (out)
    *out = o;
  return r;
}

extern "C" int ddl_attr_vargs_path_object_dbg(const char *file, const char *fn, int line,
                                              void **out, void *start, const char *name,
                                              uint32_t flags, const char *first, va_list ap) {
  void *o = nullptr;
  int r = ddl_attr_vargs_path_object(start, name, &o, flags, first, ap);
  record(file, fn, line, __func__, o);
  if (out)
    *out = o;
  return r;
}

extern "C" int ddl_attrvp_object_dbg(const char *file, const char *fn, int line, void **out,
                                     void *start, const char *name, uint32_t flags, int count,
                                     ...) {
  void *o = nullptr;
  int r;
  // When count is 0 there are no path components, and the lookup falls back to the attribute-name
  // form. Otherwise the first variadic argument becomes the first path element, and the rest of ap
  // is passed on before va_end.
  if (count) {
    va_list ap;
    va_start(ap, count);
    const char *first = va_arg(ap, const char *);
    r = ddl_attr_vargs_path_object(start, name, &o, flags, first, ap);
    va_end(ap);
  } else {
    r = ddl_attrname_object(start, name, &o, flags);
  }
  record(file, fn, line, __func__, o);
  if (out)
    *out = o;
  return r;
}
