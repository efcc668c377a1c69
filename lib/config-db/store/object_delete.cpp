// Object deletion: db_object_delete removes an object with everything below
// it, bottom-up, each object first allowed by the editing client's
// authorisation callback and its schema delete actions run; db_object_unlink
// takes one object out of its parent keeping change marks, deletion records
// and, in a versioned database, the object itself for older readers.
#include <string.h>

#include <string>
#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "store_internal.h"

using namespace tavix::varnel;

typedef int (*db_object_auth_t)(uint32_t word1, uint32_t word2, void *obj, int operation,
                                const char **path);

namespace {

uint32_t g_perm1, g_perm2; // delete permission context (process-wide)
db_object_auth_t g_auth;
constexpr size_t kMaxTokens = 192;

bool protected_here(void *o) {
  return (ddl_object_flags(o) & DOF_PROTECTED) || db_is_anyparent_protected(o);
}

void presence_clear(void *o, unsigned aid) {
  int m = obj(o)->do_model;
  if (aid >= 64 || dom_is_container_model(m) || m == MODEL_ATTRIB || m == MODEL_DYNATT)
    return;
  auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + 48);
  map[aid / 32] &= ~(1u << (aid % 32));
}

// The words that name one object below its parent: keyword and identifier
// values of an element, keyword (and value) of anything else.
bool object_words(void *o, ddl_node_t *parent_node, std::vector<std::string> *out) {
  ddl_node_t *n = node_of(o);
  ddl_node_t *en = eff(n);
  int m = obj(o)->do_model;
  if (m == MODEL_BASELT || m == MODEL_ORDELT || m == MODEL_MULELT || m == MODEL_LNGELT) {
    std::vector<std::string> ids;
    int seen = 0;
    for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name && seen < en->dn_nidents; c++) {
      if (!node_has(c, DNF_IDENTMATCH))
        continue;
      seen++;
      void *a = dom_get_child(o, c, 0);
      std::string v;
      if (!a || !value_text_string(a, c, DTF_READ_FORM, &v))
        continue;
      if (!node_has(c, DNF_NOKEYWORD))
        ids.push_back(ddl_node_name(c));
      ids.push_back(v);
    }
    out->insert(out->end(), ids.begin(), ids.end());
    return true;
  }
  if (n != parent_node && !node_has(n, DNF_IDENTMATCH | DNF_NOKEYWORD))
    out->push_back(ddl_node_name(n));
  if (m == MODEL_ATTRIB) {
    std::string v;
    if (value_text_string(o, n, DTF_READ_FORM, &v))
      out->push_back(v);
  }
  return true;
}

int invoke_delete_actions(void *db, void *o) {
  ddl_node_t *n = node_of(o);
  ddl_node_t *en = eff(n);
  if (!node_has(n, DNF_NO_RECURSIVE_DELETE)) {
    const dom_model_t *r = dom_row(o);
    for (void *c = r->dm_first_element(db, o, nullptr, 0, nullptr, 0); c;
         c = r->dm_next_element(db, o, c, nullptr, 0, nullptr, 0))
      if (!(ddl_object_flags(c) & DOF_PROTECTED))
        invoke_delete_actions(db, c);
  }
  if (!en || !(en->dn_action_mask & (ACT_PRE_DELETE | ACT_DELETE)))
    return 0;
  ddl_action_call_t call;
  memset(&call, 0, sizeof call);
  void *parent = dom_get_parent(o);
  call.ac_object = o;
  call.ac_w8[0] = reinterpret_cast<uintptr_t>(parent);
  call.ac_w8[1] = parent ? reinterpret_cast<uintptr_t>(eff(node_of(parent))) : 0;
  call.ac_w3[0] = reinterpret_cast<uintptr_t>(db);
  call.ac_node = en;
  if (en->dn_action_mask & ACT_PRE_DELETE) {
    call.ac_code = ACT_PRE_DELETE;
    if (ddl_invoke_all_actions(ACT_PRE_DELETE, &call) != 0)
      return 1;
  }
  if (en->dn_action_mask & ACT_DELETE) {
    call.ac_code = ACT_DELETE;
    ddl_invoke_all_actions(ACT_DELETE, &call);
  }
  return 0;
}

} // namespace

extern "C" void db_set_user_perm_for_object_delete(uint32_t w1, uint32_t w2) {
  g_perm1 = w1;
  g_perm2 = w2;
}
extern "C" void db_set_object_auth_method(db_object_auth_t f) {
  g_auth = f;
}

extern "C" int db_object_empty(void *o, ddl_node_t *node) {
  if (dom_is_container_model(obj(o)->do_model))
    return dom_empty(nullptr, o, nullptr);
  ddl_node_t *en = eff(node ? node : node_of(o));
  if (!en)
    return 1;
  ddl_node_t *kids = ddl_node_children(en);
  for (int i = 0; kids && i < en->dn_nchildren && kids[i].dn_name; i++)
    if (!node_has(&kids[i], DNF_IDENTMATCH) && dom_get_child(o, &kids[i], 0))
      return 0;
  return 1;
}

extern "C" void dof_update_wild_flags(void *db, void *ctn) {
  if (!(ddl_object_flags(ctn) & DOF_INGROUPS))
    return;
  int wild = 0, plain = 0;
  const dom_model_t *r = dom_row(ctn);
  for (void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0); e && !(wild && plain);
       e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0))
    (ddl_object_flags(e) & DOF_WILDCARD) ? wild++ : plain++;
  if (wild) {
    ddl_object_flags_set(ctn, DOF_WILDCARD);
    for (void *p = ctn; p && !(ddl_object_flags(p) & DOF_WILD_BELOW); p = dom_get_parent(p))
      ddl_object_flags_set(p, DOF_WILD_BELOW);
  } else {
    ddl_object_flags_clear(ctn, DOF_WILDCARD);
    ddl_clear_dof_propagate(db, ctn, DOF_WILD_BELOW);
  }
  if (plain)
    ddl_object_flags_set(ctn, DOF_PLAIN_ELEMENT);
  else
    ddl_object_flags_clear(ctn, DOF_PLAIN_ELEMENT);
}

extern "C" void db_clear_empty_object(void *db, void *o) {
  if (!o)
    return;
  ddl_node_t *n = node_of(o);
  if (!dom_is_container_model(obj(o)->do_model)) {
    if (!node_has(n, DNF_REMOVE_EMPTY) && !node_has(eff(n), DNF_REMOVE_EMPTY))
      return;
    if (db_object_empty(o, n) && obj(o)->do_refcount == 1)
      db_clear_ref(db, o, 0);
    return;
  }
  if (dom_empty(db, o, nullptr) && obj(o)->do_refcount == 1) {
    db_clear_ref(db, o, 0);
  } else {
    dof_update_wild_flags(db, o);
  }
}

extern "C" int db_object_unlink(void *db, void *o) {
  void *parent = dom_get_parent(o);
  if (!parent || (ddl_object_flags(o) & DOF_REMOVING))
    return 0;
  ddl_node_t *node = node_of(o);
  int m = obj(o)->do_model;
  bool element = model_is_element(m);
  // The marks go first, then the deletion records of o and everything below
  // it: a mark or a record whose object is still there costs a reader a look
  // (a record beside its object reads as deleted and set again), an object
  // gone without them is a change no reader sees.
  db_set_deleted(db, o);
  ddl_groups_set_changed_by_object(db, o);
  if (ddop_record_all(db, o) && dbm_fault_hook)
    dbm_fault_hook("delete.recorded");
  if (dom_row(parent)->dm_remove_element(db, parent, o, node, 0) != 0) {
    // The parent's tree still links to o (a damaged tree, whose search no
    // longer ends at it): o stays whole where it is, and the caller frees
    // nothing. Only the marks and records above say more changed than did.
    tavs_error("could not remove '%s' from its parent", ddl_node_name(node));
    return 1;
  }
  // The diff containers live in process memory: taken after the removal, so
  // a failed one leaves them as they were.
  if (tavs_client_data.tcd_diff_tracking && element)
    db_diff_container_delete(db, o, node);
  presence_clear(parent, obj(o)->do_aid);
  db_update_active_child(db, parent, nullptr);
  if (ddl_object_flags(o) & 0x2000000ULL)
    ddl_clear_dof_propagate(db, o, 0x2000000ULL);
  if (!(ddl_object_flags(o) & DOF_VERSION_DELETED)) {
    obj(o)->do_parent = DB_OFFSET_NULL;
    db_clear_empty_object(db, parent);
  }
  return 0;
}

extern "C" int db_object_delete_leaf(void *db, void *o, ddl_node_t *node, int lock_arg) {
  (void)node;
  DbLock lock(db);
  if (protected_here(o)) {
    db_emit_protect_warn(db, nullptr, o, nullptr, nullptr, nullptr, "deleted");
    return 0;
  }
  if (invoke_delete_actions(db, o) != 0) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_object_delete_leaf: ddl_invoke_delete_actions failed");
    return 1;
  }
  // Unlinked first, freed after: a process killed in between leaves an object
  // no reader reaches (its storage unused), never a reachable one whose
  // parts were given back. An object its parent does not give up stays,
  // reference and all, and the delete fails.
  if (db_object_unlink(db, o) != 0)
    return 1;
  if (dbm_fault_hook)
    dbm_fault_hook("delete.unlinked");
  // The tree's reference; a versioned database keeps the object (it took one
  // more when it marked it deleted).
  db_clear_ref(db, o, lock_arg);
  if (db)
    db_handle_bookkeeping(db);
  return 0;
}

namespace {

int delete_tree(void *db, void *o, ddl_node_t *node, int lock_arg, std::vector<const char *> &tok,
                std::vector<std::string> &store) {
  if (protected_here(o)) {
    db_emit_protect_warn(db, nullptr, o, nullptr, nullptr, nullptr, "deleted");
    return 1;
  }
  int failed = 0;
  size_t count = tok.size();
  void *c = db_first_element(db, o, nullptr, 0, 0);
  while (c) {
    void *next = db_next_element(db, o, c, nullptr, 0, 0);
    std::vector<std::string> w;
    ddl_node_t *cn = node_of(c);
    object_words(c, node, &w);
    if (count + w.size() >= kMaxTokens) {
      db_clear_ref(db, c, 1);
      if (next)
        db_clear_ref(db, next, 1);
      return 1;
    }
    size_t mark = store.size();
    for (auto &s : w)
      store.push_back(s);
    tok.resize(count);
    for (size_t i = mark; i < store.size(); i++)
      tok.push_back(nullptr);
    for (size_t i = 0; i < w.size(); i++)
      tok[count + i] = store[mark + i].c_str();
    if (delete_tree(db, c, cn, lock_arg, tok, store) != 0)
      failed = 1;
    if (dbm_fault_hook)
      dbm_fault_hook("delete.step");
    tok.resize(count);
    store.resize(mark);
    db_clear_ref(db, c, 1);
    c = next;
  }
  std::vector<const char *> path(tok.begin(), tok.end());
  path.push_back(nullptr);
  if (debug_on(kDebugCmdAuth)) {
    tavs_dbgout("db_object_allowed path:");
    for (size_t i = 0; path[i]; i++)
      tavs_dbgout("path[%d] = %s", int(i), path[i]);
  }
  if (!g_auth || g_auth(g_perm1, g_perm2, o, 2, path.data()) == 0)
    return 1;
  if (node_has(node, DNF_IDENTMATCH))
    return failed;
  if (failed)
    return 1;
  return db_object_delete_leaf(db, o, node, lock_arg);
}

} // namespace

extern "C" int db_object_delete(void *db, void *o, ddl_node_t *node, int lock_arg) {
  return c_boundary<int>(1, [&]() -> int {
    if (!o)
      return 1;
    // One lock over the whole tree: no reader sees the objects below gone
    // while the object itself is still there.
    DbLock lock(db);
    bool set_skip = !get_db_skip_match();
    if (set_skip)
      set_db_skip_match();
    // The path from the root as the authorisation callback sees it. A path
    // that had to be shortened (too many levels, a statement that did not fit)
    // is refused: permission is never asked for a truncated path.
    char text[1024];
    int shortened = 0;
    db_get_path3(nullptr, o, dom_is_container_model(obj(o)->do_model) ? node : nullptr, "", text,
                 sizeof text, 0, &shortened);
    std::vector<std::string> words;
    for (char *save = nullptr, *t = strtok_r(text, " ", &save); t;
         t = strtok_r(nullptr, " ", &save))
      words.emplace_back(t);
    int rc = 1;
    if (!shortened && words.size() < kMaxTokens) {
      std::vector<std::string> store(words);
      store.reserve(4096);
      std::vector<const char *> tok;
      for (auto &s : store)
        tok.push_back(s.c_str());
      db_make_ref(db, o, 1);
      rc = delete_tree(db, o, node, lock_arg, tok, store);
      db_clear_ref(db, o, 1);
    }
    if (set_skip)
      clear_db_skip_match();
    return rc;
  });
}
