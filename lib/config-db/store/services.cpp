// Small object-store services: the validity test with its pluggable check,
// variable-value tests, enumeration choices selected by an object's value,
// node ids and flags of objects for the value-type layer, lock save and
// restore, and object depth.
#include <string.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

// Answers small questions about stored objects for the layers above. It tells whether an object
// counts as valid: flag tests first, then an optional process-wide check function set through
// ddl_set_valid_func. It tells whether a text value holds a variable, which enumeration child an
// object's value picks, and how deep an object sits. It also saves and restores the lock depth,
// resolves data and ephemeral file paths through path_entry, and sends notify actions along a
// chain of object references.
typedef int (*ddl_valid_func_t)(void *db, ddl_node_t *node, void *obj);

// Process-wide, unguarded; the walks of lists read it inline.
ddl_valid_func_t tavix::varnel::g_valid_func;

namespace {
// Reads the value through the object's row function with its schema node; length starts at zero,
// so a call that writes nothing leaves an empty value.
const void *object_value(const void *o, int *length) {
  *length = 0;
  return dom_row(o)->dm_value(const_cast<void *>(o), node_of(o), length);
}
} // namespace

// Bit 1 of flags asks for the object's own flag tests; without it only the pluggable check
// decides. Null is never valid, and with no check function set, any object passing the flag tests
// is valid (1).
extern "C" int ddl_is_valid(void *db, void *o, int flags) {
  if (!o)
    return 0;
  if (flags & 1) {
    uint64_t f = ddl_object_flags(o);
    if (f & (DOF_INVALID | DOF_INACTIVE))
      return 0;
    // An object with an active child passes whatever its model and node:
    // the node is looked up only for one without (a walk's elements have one).
    if (!(f & DOF_ACTIVE_CHILD)) {
      // Without an active child, a container-model object is invalid, as is one whose node is
      // marked to be removed when empty.
      if (dom_is_container_model(obj(o)->do_model))
        return 0;
      ddl_node_t *n = node_of(o);
      if (n && ddl_node_flag(n, DNF_REMOVE_EMPTY))
        return 0;
    }
  }
  if (g_valid_func)
    return g_valid_func(db, node_of(o), o) ? 1 : 0;
  return 1;
}

// Passing null turns the check off, so ddl_is_valid returns 1 after the flag tests and
// object_valid may answer from flags alone.
extern "C" void ddl_set_valid_func(ddl_valid_func_t f) {
  g_valid_func = f;
}
extern "C" ddl_valid_func_t ddl_get_valid_func(void) {
  return g_valid_func;
}

// Only attribute or dynamic-attribute objects with a text value qualify; the value need not be
// terminated, hence memchr over exactly length bytes for a '$'.
extern "C" int ddl_object_is_variable(const void *o) {
  if (!o)
    return 0;
  int m = obj(o)->do_model;
  if ((m != MODEL_ATTRIB && m != MODEL_DYNATT) || !(ddl_object_flags(o) & DOF_TEXT_VALUE))
    return 0;
  int length = 0;
  const void *v = object_value(o, &length);
  return v && length > 0 && memchr(v, '$', size_t(length)) != nullptr;
}

extern "C" int ddl_dyn_value_is_variable(const char *text) {
  return text && strchr(text, '$');
}

// A null object yields 0xffffffff.
extern "C" uint32_t ddl_object_node_id(const void *o) {
  return o ? obj(o)->do_id : 0xffffffffu;
}

extern "C" void ddl_object_set_eval_flag(void *o) {
  if (o)
    ddl_object_flags_set(o, 0x800000000ULL);
}

// Maps the object's raw value to the node's child for that enumeration value; null when either
// argument is null or the object has no value.
extern "C" ddl_node_t *ddl_node_from_enum_choice(void *o, ddl_node_t *node) {
  if (!o || !node)
    return nullptr;
  int length = 0;
  const void *v = object_value(o, &length);
  return v ? ddl_node_from_enum_value(node, v) : nullptr;
}

// Finds the enumeration child whose name equals the object's value as text. The node must have
// children, a type below TYPE_COUNT and one of the tested type-info bits. The type entry is chosen
// with group and variable flags taken from the object's flags, so a variable is matched as
// written.
extern "C" ddl_node_t *ddl_find_enum_node(void *o, ddl_node_t *node) {
  if (!o || !node || !ddl_node_children(node) || node->dn_type >= TYPE_COUNT)
    return nullptr;
  if ((type_info[node->dn_type].ti_flags & 0x310) == 0)
    return nullptr;
  uint64_t f = ddl_object_flags(o);
  uint32_t flags =
      ((f & DOF_INGROUPS) ? DTF_GROUPS : 0) | ((f & DOF_TEXT_VALUE) ? DTF_VARIABLE : 0);
  const ddl_type_info_t *t = ddl_type_entry_for(node, flags);
  int length = 0;
  const void *v = object_value(o, &length);
  if (!v || !t)
    return nullptr;
  // A variable value is copied and cut to fit: length 2000 copies 1023 bytes and terminates at
  // text[1023]. Any other value is rendered by the type's converters and refused when its length
  // reaches 1024 or a converter is missing or fails.
  char text[1024];
  if (ddl_object_is_variable(o)) {
    size_t n = size_t(length) < sizeof text ? size_t(length) : sizeof text - 1;
    memcpy(text, v, n);
    text[n] = '\0';
  } else {
    int tl = 0;
    if (!t->ti_to_length || !t->ti_to_string || t->ti_to_length(node, v, &tl, flags) != 0 ||
        tl >= int(sizeof text) || t->ti_to_string(node, v, text, sizeof text, flags) != 0)
      return nullptr;
  }
  return ddl_type_enum_child(node, text);
}

extern "C" void *db_parent(void *o) {
  return o ? dom_get_parent(o) : nullptr;
}

// Counts the parents above o, so a root object has depth 0; with max above 0 the climb stops at
// max (max 3 over a chain of 5 parents gives 3). Null gives -1.
extern "C" int ddl_object_depth(void *o, int max) {
  if (!o)
    return -1;
  int n = 0;
  for (void *p = dom_get_parent(o); p; p = dom_get_parent(p)) {
    n++;
    if (max > 0 && n >= max)
      break;
  }
  return n;
}

// Releases every level of the lock and returns how many there were, so db_relock can take the same
// number back later; -1 for a null handle.
extern "C" int db_unlock_all(void *db) {
  if (!db)
    return -1;
  int depth = dbm_lock_depth(db);
  if (ddl_debug & kDebugAnnoying)
    tavs_dbgout("funlocking database all the way");
  for (int i = 0; i < depth; i++)
    dbm_unlock(db);
  return depth;
}

// Takes the lock depth times, as counted by db_unlock_all; a depth below 1 does nothing.
extern "C" void db_relock(void *db, int depth) {
  if (!db || depth < 1)
    return;
  if (ddl_debug & kDebugAnnoying)
    tavs_dbgout("locking database to depth");
  for (int i = 0; i < depth; i++)
    dbm_lock(db);
}

// ---- Database probes, paths and notify actions ------------------------------

#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>

#include "sysctl_store.h"
#include "sysroot.h"

// Opens the file (the path table's default when path is null), reads its changed flag and closes
// it; def keeps the default's text alive through the open. A file that cannot be opened counts as
// unchanged (0).
extern "C" int db_file_is_changed(const char *path) {
  std::string def;
  if (!path) {
    def = path_entry("path_veltrin_db", "/var/run/db/veltrin.db");
    path = def.c_str();
  }
  void *db = db_open2(path, nullptr, nullptr, 0x48, 0);
  if (!db)
    return 0;
  int changed = db_flags_isset(db, DBF_CHANGED);
  db_close(db);
  return changed;
}

// A path starting with "..." is relative to the nearest enclosing object named by the next
// component: {"...", "interfaces", "x", NULL} becomes {"interfaces", "x", NULL}. o and its
// ancestors are searched, skipping identifier nodes and references to them, and the parent of the
// first match is returned. Any other path, or an object in groups, resolves from the root.
extern "C" void *db_local_root_get(void *db, void *o, const char **path) {
  if (!path || !path[0] || strcmp(path[0], "...") != 0 ||
      (o && (ddl_object_flags(o) & DOF_INGROUPS)))
    return db_root_get(db);
  // The shift copies the terminating NULL too and changes the caller's array even when o is null
  // and nullptr is returned.
  for (int i = 0; path[i]; i++)
    path[i] = path[i + 1];
  if (!o)
    return nullptr;
  for (void *p = o; p; p = dom_get_parent(p)) {
    ddl_node_t *n = node_of(p);
    const ddl_node_t *r = n ? ddl_node_ref(n) : nullptr;
    if (n && ((n->dn_flags & DNF_IDENTIFIER) || (r && (r->dn_flags & DNF_IDENTIFIER))))
      continue;
    if (n && path[0] && strcmp(ddl_node_name(n), path[0]) == 0)
      return dom_get_parent(p);
  }
  return nullptr;
}

// Looks up the child node of o's node by attribute id and asks whether that child is present; an
// unknown id gives 0.
extern "C" int db_child_is_set(void *db, void *o, unsigned aid) {
  ddl_node_t *c = dnp_find_by_aid(dop_node_deref(o), aid);
  return c ? db_child_present(db, o, c, 0) : 0;
}

// A non-empty save file takes precedence over the data file. The result lives in a static string,
// so the pointer stays valid only until the next call.
extern "C" const char *db_path_veltrin_data(void) {
  static std::string path;
  std::string save = path_entry("path_veltrin_data_save", "/var/run/db/veltrin.data.save");
  struct stat st;
  if (stat(save.c_str(), &st) == 0 && st.st_size > 0)
    path = save;
  else
    path = path_entry("path_veltrin_data", "/var/run/db/veltrin.data");
  return path.c_str();
}

// With the tested client flag, the path is the ephemeral directory followed by the instance name.
// Otherwise it is the plain ephemeral path, suffixed with "_" and the instance when one is set.
// Text written into buf is cut to size bytes.
extern "C" const char *db_path_eph_db(char *buf, int size) {
  static std::string plain;
  const char *inst = tavs_client_data.tcd_eph_instance;
  if (tavs_client_data.tcd_eph_flags & 0x8) {
    snprintf(buf, size_t(size), "%s%s",
             path_entry("path_veltrin_eph_dir", "/var/run/db/ephemeral/").c_str(),
             inst ? inst : "");
    return buf;
  }
  plain = path_entry("path_veltrin_eph", "/var/run/db/veltrin.eph");
  if (!inst)
    return plain.c_str();
  snprintf(buf, size_t(size), "%s_%s", plain.c_str(), inst);
  return buf;
}

// A check function for ddl_set_valid_func: everything is valid unless the tested das flag is set
// or the named daemon is running. Otherwise nodes flagged DNF_QDM_ONLY are invalid, as are objects
// carrying the flag ddl_object_set_eval_flag sets.
extern "C" int qcp_valid_ddl_check_func(void *, ddl_node_t *node, void *o) {
  if (!das_is_flag_set(0x2))
    return 1;
  const char *d = ddl_daemon_name_current();
  if (d && strncmp(d, "vosd", 1024) == 0)
    return 1;
  if (node && (dsf_ext_flags(node) & DNF_QDM_ONLY))
    return 0;
  if (o && (ddl_object_flags(o) & 0x800000000ULL))
    return 0;
  return 1;
}

// Starts from one of two sizes chosen by large. When the sysctl succeeds with a 4-byte answer
// below the bound, it uses half the reported user memory instead.
extern "C" void cs_set_default_datasize(uint64_t *size, int large) {
  *size = large ? 0x10000000u : 0x8000000u;
  int mib[2] = {6, 9}; // CTL_HW, HW_USERMEM
  uint32_t mem = 0;
  size_t len = sizeof mem;
  if (sysctl(mib, 2, &mem, &len, nullptr, 0) == 0 && len == 4 && mem < 0x10000002u)
    *size = mem / 2;
}

// Runs the notify actions of node, and then of each node an object reference leads to, with op,
// db, the object, the parent node, a and b. The walk stops at a non-reference node, a null
// reference or a node referring to itself. Nodes without product support, or not permitted in db,
// get nothing; always returns 0.
extern "C" int ddl_action_notify(void *db, uintptr_t trace, ddl_node_t *node, void *o,
                                 ddl_node_t *parent_node, uintptr_t, uintptr_t a, uintptr_t b,
                                 uint32_t op) {
  if (ddl_debug & kDebugGram)
    tavs_dbgout("ddl_action_notify: gdp %x dnp %x pop %x/%s", unsigned(trace),
                unsigned(uintptr_t(node)), unsigned(uintptr_t(o)),
                parent_node ? ddl_node_name(parent_node) : "");
  if (!node || !dnp_has_product_support(node) || (db && !dnp_permitted_to_exist_in_db(db, node)))
    return 0;
  for (ddl_node_t *n = node; n;) {
    if (n->dn_action_mask & ACT_NOTIFY) {
      ddl_action_call_t call;
      memset(&call, 0, sizeof call);
      call.ac_code = ACT_NOTIFY;
      call.ac_w1 = op;
      call.ac_w3[0] = reinterpret_cast<uintptr_t>(db);
      call.ac_object = o;
      call.ac_w8[0] = reinterpret_cast<uintptr_t>(parent_node);
      call.ac_node = n;
      call.ac_w8[2] = a;
      call.ac_w8[3] = b;
      // Passing the previous entry yields the next one, so every registered notify entry of this
      // node runs in turn.
      for (ddl_action_entry_t *e = ddl_action(ACT_NOTIFY, n, nullptr); e;
           e = ddl_action(ACT_NOTIFY, n, e))
        ddl_invoke_action(e, ACT_NOTIFY, &call);
    }
    if (n->dn_type != TYPE_OBJREF)
      break;
    ddl_node_t *r = ddl_node_ref(n);
    if (!r || r == n)
      break;
    n = r;
  }
  return 0;
}

// ---- Small services of groups and merged views built here ------------------

#include <fnmatch.h>

// A wildcard is text of at least two characters wrapped in angle brackets, such as "<ge-*>".
extern "C" int ddl_groups_is_wildcard(const char *t) {
  size_t l = t ? strlen(t) : 0;
  return l >= 2 && t[0] == '<' && t[l - 1] == '>';
}

// A plain pattern must equal name; a wildcard has its brackets stripped and goes to fnmatch, and
// *wild is set to 1 only then.
extern "C" int ddl_groups_match_string(const char *pattern, const char *name, int *wild) {
  if (!pattern || !name)
    return 0;
  if (!ddl_groups_is_wildcard(pattern))
    return strcmp(pattern, name) == 0;
  if (wild)
    *wild = 1;
  std::string inner(pattern + 1, strlen(pattern) - 2);
  return fnmatch(inner.c_str(), name, 0) != FNM_NOMATCH;
}

// Header version minus one; 0 when there is no header or the version is 0, so the subtraction
// never wraps.
extern "C" uint32_t mview_get_committed_vesion(void *db) {
  db_header_t *h = db_header(db);
  return h && h->dh_version ? h->dh_version - 1 : 0;
}
