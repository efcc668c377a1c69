// Schema actions: finding a node's action entries, resolving their functions
// from the registered function tables, the process's own symbols or the
// per-package action libraries, and calling them with an action-call record.
// The registries are process-wide and filled by the loading process.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compat.h"
#include "ddl_schema.h"
#include "node_helpers.h"
#include "schema_client.h"
#include "upcalls.h"

extern "C" {
// Each slot holds one registered function table, and its count sits in ddl_action_functions_count
// at the same index. ddl_invoke_action scans all 257 slots and skips any slot whose count is 0 or
// whose table is null. Rows 0 to count - 2 hold functions, and row 0's af_package names the
// package searched by the fallback lookup.
ddl_action_func_row_t *ddl_action_functions[257];
// After ddl_actions_reset every count is -1, so a slot counts as empty here only through its null
// table pointer.
int ddl_action_functions_count[257];
// ddl_find_sym reads rows from index 0 and stops at the first row whose dl_path is null.
// ddl_actions_reset frees and zeroes only the first ddl_lib_count rows.
ddl_lib_row_t ddl_lib[256];
int ddl_lib_count;
// Distinct action-library names, each held as a heap copy made by ddl_add_action_lib_name, at most
// 256 of them.
char *ddl_action_lib[256];
int ddl_action_lib_count;
}

namespace {
// Peer placed into an action call whose ac_peer is null when ddl_invoke_action runs; the value
// then stays in the caller's record.
void *g_default_peer;

bool dbg(uint32_t cat) {
  return (ddl_debug & cat) != 0;
}

// Both conditions must hold: the word is nonzero and the mode is 1 or 2. When lenient, a function
// that cannot be found yields 0 instead of -1, and the per-package library fallback is also tried.
bool lenient() {
  return tavs_client_data.tcd_lenient_word &&
         (tavs_client_data.tcd_lenient_mode == 1 || tavs_client_data.tcd_lenient_mode == 2);
}

const char *text_at(const ddl_offset_t *f) {
  return static_cast<const char *>(ddl_sptr(f));
}
} // namespace

extern "C" void *ddl_set_default_action_peer(void *peer) {
  void *old = g_default_peer;
  g_default_peer = peer;
  return old;
}

// A node's action entries form an array that ends with an entry whose da_code is 0. The first call
// passes the node; later calls pass the entry last returned, and the search resumes just after it.
// Passing the terminating entry as previous yields null, so no read goes past the array.
extern "C" ddl_action_entry_t *ddl_action(uint32_t code, ddl_node_t *node,
                                          ddl_action_entry_t *previous) {
  ddl_action_entry_t *e;
  if (previous) {
    if (previous->da_code == 0)
      return nullptr;
    e = previous + 1;
  } else {
    if (!node)
      return nullptr;
    e = static_cast<ddl_action_entry_t *>(ddl_sptr(&node->dn_actions));
    if (!e)
      return nullptr;
  }
  for (; e->da_code; e++)
    if (e->da_code == code)
      return e;
  return nullptr;
}

// The name is copied into a 1024-byte buffer, so a longer name is looked up truncated. With a
// package such as "foo", only rows whose path ends in "libfoo-actions-impl.so" and whose dl_second
// is unset are considered, and only their dl_handle_b is searched. The first row whose file name
// matches decides the result. Without a package, the process's own symbols are searched first,
// then each row's handle b, or handle a when b is null.
extern "C" void *ddl_find_sym(const char *function, const char *package) {
  if (!function)
    return nullptr;
  char fname[1024];
  strlcpy(fname, function, sizeof fname);
  if (package) {
    char want[80];
    snprintf(want, sizeof want, "%s%s%s", "lib", package, "-actions-impl.so");
    for (int i = 0; i < 256 && ddl_lib[i].dl_path; i++) {
      if (ddl_lib[i].dl_second)
        continue;
      const char *slash = strrchr(ddl_lib[i].dl_path, '/');
      const char *base = slash ? slash + 1 : ddl_lib[i].dl_path;
      if (strcmp(base, want) == 0)
        return ddl_lib[i].dl_handle_b ? dlsym(ddl_lib[i].dl_handle_b, fname) : nullptr;
    }
    return nullptr;
  }
  if (void *f = dlsym(RTLD_DEFAULT, fname))
    return f;
  for (int i = 0; i < 256 && ddl_lib[i].dl_path; i++) {
    void *h = ddl_lib[i].dl_handle_b ? ddl_lib[i].dl_handle_b : ddl_lib[i].dl_handle_a;
    if (h)
      if (void *f = dlsym(h, fname))
        return f;
  }
  return nullptr;
}

// Resolution follows this order. An entry whose library is "__so_lookup__" is searched by name in
// every loaded library. Otherwise the first table whose row at da_index has the same name decides,
// and a null function there is a hard -1. Each table scanned before a match can also trigger the
// package fallback.
extern "C" int ddl_invoke_action(ddl_action_entry_t *entry, uint32_t code,
                                 ddl_action_call_t *call) {
  const char *fname = text_at(&entry->da_function);
  const char *lib = text_at(&entry->da_library);
  if (!call->ac_peer)
    call->ac_peer = g_default_peer;
  call->ac_code = code;
  ddl_action_func_t fn = nullptr;
  const char *name = fname ? fname : "";
  if (lib && strcmp(lib, "__so_lookup__") == 0)
    fn = reinterpret_cast<ddl_action_func_t>(ddl_find_sym(name, nullptr));
  if (!fn) {
    int index = entry->da_index;
    // An unset index is reported but does not stop the call: a negative index matches no row, so
    // only the package fallback can still find the function.
    if (index == -1)
      tavs_error("schema: action: function index is not set %s", name);
    bool row_found = false;
    for (int t = 0; t < 257 && !fn && !row_found; t++) {
      int c = ddl_action_functions_count[t];
      ddl_action_func_row_t *tab = ddl_action_functions[t];
      if (c == 0 || !tab)
        continue;
      // Rows 0 .. c - 2 hold functions; a negative index reads no row.
      if (index >= 0 && index < c - 1 && tab[index].af_name &&
          strcmp(tab[index].af_name, name) == 0) {
        fn = tab[index].af_func;
        row_found = true;
        if (!fn) {
          if (dbg(tavix::varnel::kDebugAction))
            tavs_dbgout("invoke: %s[%x](%x, %lx, %lx) (%lx, %lx, %lx, %lx, %lx, %lx)", name, 0u,
                        code, (unsigned long)(uintptr_t)call, (unsigned long)call->ac_w13,
                        (unsigned long)(uintptr_t)call->ac_peer,
                        (unsigned long)(uintptr_t)call->ac_object, (unsigned long)call->ac_w8[0],
                        (unsigned long)call->ac_w8[1], (unsigned long)call->ac_w8[2],
                        (unsigned long)(uintptr_t)call->ac_node);
          tavs_error("schema: action: unresolved function '%s'", name);
          return -1;
        }
        break;
      }
      // This runs for every table whose row at the index does not match, so the search moves table
      // by table through the packages until some library supplies the symbol.
      if (tavs_client_data.tcd_lib_fallback || lenient())
        fn = reinterpret_cast<ddl_action_func_t>(ddl_find_sym(name, tab[0].af_package));
    }
    if (!fn) {
      if (lenient())
        return 0;
      if (dbg(tavix::varnel::kDebugAction))
        tavs_dbgout("invoke: %s/%d: not found", name, int(code));
      return -1;
    }
  }
  if (dbg(tavix::varnel::kDebugAction))
    tavs_dbgout("invoke: %s[%lx](%x, %lx, %lx) (%lx, %lx, %lx, %lx, %lx, %lx)", name,
                (unsigned long)(uintptr_t)fn, code, (unsigned long)(uintptr_t)call,
                (unsigned long)call->ac_w13, (unsigned long)(uintptr_t)call->ac_peer,
                (unsigned long)(uintptr_t)call->ac_object, (unsigned long)call->ac_w8[0],
                (unsigned long)call->ac_w8[1], (unsigned long)call->ac_w8[2],
                (unsigned long)(uintptr_t)call->ac_node);
  // The action's return code is passed back unchanged. ddl_invoke_all_actions treats any nonzero
  // value as a failure, while the evaluation path reacts only to 2.
  int rc = fn(call);
  if (dbg(tavix::varnel::kDebugAction))
    tavs_dbgout("invoke: %s returns %d", name, rc);
  return rc;
}

// Every matching entry runs even after one fails. The result is 1 if any entry returned nonzero,
// and 0 when none did or when the node has no entries for the code.
extern "C" int ddl_invoke_all_actions(uint32_t code, ddl_action_call_t *call) {
  call->ac_code = code;
  int any = 0;
  for (ddl_action_entry_t *e = ddl_action(code, call->ac_node, nullptr); e;
       e = ddl_action(code, nullptr, e)) {
    if (dbg(tavix::varnel::kDebugDbase))
      tavs_dbgout("invoke all: code %#x entry %p function %s", code, static_cast<void *>(e),
                  text_at(&e->da_function) ? text_at(&e->da_function) : "");
    if (ddl_invoke_action(e, code, call))
      any = 1;
  }
  return any;
}

// The call record is zeroed and then carries only the value and the node, so the range actions see
// no peer except the default one. Their return codes are ignored, and 1 comes back whenever both
// arguments are given, even if the node has no range entries.
extern "C" int ddl_action_range_trim(ddl_node_t *node, void *value) {
  if (!node || !value)
    return 0;
  ddl_action_call_t call;
  memset(&call, 0, sizeof call);
  call.ac_value = value;
  call.ac_node = node;
  for (ddl_action_entry_t *e = ddl_action(ACT_RANGE, node, nullptr); e;
       e = ddl_action(ACT_RANGE, nullptr, e))
    ddl_invoke_action(e, ACT_RANGE, &call);
  return 1;
}

// Nothing runs, and ac_code stays as it was, unless the node has at least one evaluation entry and
// the client's evaluation request is exactly 1. Each entry that returns 2 marks the call's object,
// if there is one.
extern "C" void ddl_invoke_tamble_eval_action(ddl_action_call_t *call) {
  ddl_action_entry_t *e = ddl_action(ACT_TAMBLE_EVAL, call->ac_node, nullptr);
  if (!e || tavs_client_data.tcd_eval_request != 1)
    return;
  call->ac_code = ACT_TAMBLE_EVAL;
  for (; e; e = ddl_action(ACT_TAMBLE_EVAL, nullptr, e)) {
    if (dbg(tavix::varnel::kDebugDbase))
      tavs_dbgout("invoke all: code %#x entry %p function %s", ACT_TAMBLE_EVAL,
                  static_cast<void *>(e), text_at(&e->da_function) ? text_at(&e->da_function) : "");
    if (ddl_invoke_action(e, ACT_TAMBLE_EVAL, call) == 2 && call->ac_object)
      ddl_object_set_eval_flag(call->ac_object);
  }
}

// A name already present counts as success and is not copied again. A full table or a failed copy
// returns 0.
extern "C" int ddl_add_action_lib_name(const char *name) {
  if (!name)
    return 0;
  for (int i = 0; i < ddl_action_lib_count; i++)
    if (strcmp(ddl_action_lib[i], name) == 0)
      return 1;
  if (ddl_action_lib_count >= 256)
    return 0;
  char *copy = strdup(name);
  if (!copy)
    return 0;
  ddl_action_lib[ddl_action_lib_count++] = copy;
  return 1;
}

// 1024 bytes are 256 uint32_t entries, so both arrays must hold 256 entries, as sequence_number
// does. On a mismatch, each differing pair is logged before 0 is returned.
extern "C" int ddl_sequence_number_match(const uint32_t *a, const uint32_t *b) {
  if (memcmp(a, b, 1024) == 0)
    return 1;
  tavs_warning("ddl_sequence_number_match: sequence numbers don't match");
  for (int i = 0; i < 256; i++)
    if (a[i] != b[i])
      tavs_warning("\t%u  %u", a[i], b[i]);
  return 0;
}

// Run at schema close; safe to run twice and with rows whose handles are NULL.
extern "C" void ddl_actions_reset(void) {
  for (int t = 0; t < 257; t++) {
    ddl_action_functions[t] = nullptr;
    ddl_action_functions_count[t] = -1;
  }
  for (int i = 0; i < ddl_lib_count && i < 256; i++) {
    ddl_lib_row_t &r = ddl_lib[i];
    free(r.dl_path);
    free(r.dl_second);
    if (r.dl_handle_a)
      dlclose(r.dl_handle_a);
    if (r.dl_handle_b)
      dlclose(r.dl_handle_b);
    // Zeroing the row clears dl_path as well, so once row 0 has been reset, ddl_find_sym's scan
    // finds no library.
    memset(&r, 0, sizeof r);
  }
}
