// Attribute set and clear: a value is converted into the stored form of its
// node's type, compared with the current one (the same value changes
// nothing), and replaces the current child object; schema actions run around
// the assignment; change marks, the choice rule, validity and the editing
// client's difference maps are kept. Every failure leaves the old value.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ddl_store.h"
#include "ddl_types.h"
#include "logging.h"
#include "model_methods.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

constexpr uint32_t kQuiet = 0x1000;

bool diff_recording() {
  return tavs_client_data.tcd_diff_tracking != 0;
}

bool keeps_presence(const void *o) {
  int m = obj(o)->do_model;
  return !dom_is_container_model(m) && m != MODEL_ATTRIB && m != MODEL_DYNATT;
}

void presence(void *o, unsigned aid, bool set) {
  if (aid >= 64 || !keeps_presence(o))
    return;
  auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + 48);
  if (set)
    map[aid / 32] |= 1u << (aid % 32);
  else
    map[aid / 32] &= ~(1u << (aid % 32));
}

// Gives back an object that was made but never linked: its id, its flag
// history and its storage.
void discard(void *db, void *o) {
  dop_delete_flags_version(o);
  db_free_oid(db, o);
  ddl_free(db, o);
}

void fill_call(ddl_action_call_t &c, uint32_t code, void *db, uintptr_t arg, void *o, void *parent,
               ddl_node_t *node) {
  memset(&c, 0, sizeof c);
  c.ac_code = code;
  c.ac_w3[0] = reinterpret_cast<uintptr_t>(db);
  c.ac_w3[1] = arg;
  c.ac_object = o;
  c.ac_w8[0] = reinterpret_cast<uintptr_t>(parent);
  c.ac_w8[1] = parent ? reinterpret_cast<uintptr_t>(eff(node_of(parent))) : 0;
  c.ac_node = node;
}

// Where a stored object lies in the writable file of db: its offset for an
// intent record; 0 for none or an object elsewhere.
uint32_t file_offset(void *db, void *o) {
  if (db == nullptr || o == nullptr || dbm_page_word(o) != reinterpret_cast<uintptr_t>(db))
    return 0;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o) - reinterpret_cast<uintptr_t>(db));
}

void groups_changed_upward(void *o) {
  for (void *p = o; p; p = dom_get_parent(p)) {
    if (ddl_object_flags(p) & DOF_GROUPS_CHANGED)
      break;
    ddl_object_flags_set(p, DOF_GROUPS_CHANGED);
  }
}

} // namespace

extern "C" int db_attr_same(void *, void *o, const char *text) {
  if (!o || !text)
    return 0;
  ddl_node_t *n = node_of(o);
  if (!node_has(n, DNF_CONFIG))
    return 0;
  std::string cur;
  return value_text_string(o, n, 0, &cur) && cur == text;
}

extern "C" void ddl_object_changed(void *db, void *o) {
  if (db)
    db_handle_bookkeeping(db);
  if (!o)
    return;
  varnel_mark_upward(o);
  if (ddl_object_flags(o) & DOF_INGROUPS)
    groups_changed_upward(o);
}

extern "C" void *db_is_anyparent_protected(void *o) {
  for (void *p = o; p; p = dom_get_parent(p))
    if (ddl_object_flags(p) & DOF_PROTECTED) {
      if (diff_recording() && ddl_oidmap_test(&ddl_diff_unprotected, obj(p)->do_oid))
        continue;
      return p;
    }
  return nullptr;
}

extern "C" void db_emit_protect_warn(void *db, void *prot, void *o, ddl_node_t *node,
                                     const char *const *idents, const char *value,
                                     const char *verb) {
  if (o && (ddl_object_flags(o) & DOF_DEFAULT) && !(ddl_object_flags(o) & DOF_BIT34))
    return;
  char first[1024] = "NULL", second[1024] = "NULL";
  if (!prot && o)
    prot = db_is_anyparent_protected(o);
  if (prot)
    db_protect_warn_text(db, prot, node_of(prot), nullptr, first);
  if (o) {
    if (node) {
      db_protect_warn_text(db, o, node_of(o), nullptr, second);
      const char *stmt = ddl_node_name(node);
      std::string s = stmt;
      if (idents)
        for (int i = 0; i < kMaxIdents; i++)
          if (idents[i]) {
            s += " ";
            s += idents[i];
            if (node_has(node, DNF_ONESET) && dom_is_container_model(obj(o)->do_model))
              break;
          }
      if (value && !node_has(node, DNF_SECRET)) {
        s += " ";
        s += value;
      }
      size_t l = strlen(second);
      snprintf(second + l, sizeof second - l, "%s%s", l ? " " : "", s.c_str());
    } else {
      db_protect_warn_text(db, o, node_of(o), value, second);
    }
  }
  tavs_warning("[%s] is protected, '%s' cannot be %s", first, second, verb);
}

extern "C" void dof_set_active_child(void *db, void *o) {
  // Bounded: a parent chain of a damaged file may go round.
  size_t depth = 0;
  for (void *p = o; p && depth++ < kMaxDepth; p = dom_get_parent(p)) {
    uint64_t f = ddl_object_flags(p);
    if (!(f & DOF_ACTIVE_CHILD))
      db_check_constraint_add_id(db, obj(p)->do_id);
    ddl_object_flags_set(p, DOF_ACTIVE_CHILD);
    if (f & DOF_INACTIVE)
      break;
  }
}

extern "C" int ddl_set_valid(void *db, void *o, int flags) {
  if (!o)
    return 0;
  if (db && dbm_is_readonly(db) == 1)
    return 1;
  if (flags & 1) {
    ddl_node_t *n = node_of(o);
    bool valid = dnp_has_product_support(n) != 0;
    if (valid && db && !dnp_permitted_to_exist_in_db(db, n))
      valid = false;
    if (valid)
      if (ddl_node_t *en = ddl_find_enum_node(o, n))
        valid = dnp_has_product_support(en) && (!db || dnp_permitted_to_exist_in_db(db, en));
    if (!valid) {
      ddl_object_flags_set(o, DOF_INVALID);
      return 0;
    }
  }
  ddl_object_flags_clear(o, DOF_INVALID);
  return 1;
}

extern "C" int db_attr_clear(void *db, void *o, ddl_node_t *node, uintptr_t arg) {
  if (!o || !node)
    return 1;
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_attr_clear: dbmp %p dop %p %p/%s", db, o, static_cast<void *>(node),
                ddl_node_name(node));
  if (node->dn_value_size == 0)
    return 0;
  DbLock lock(db);
  void *child = dom_get_child(o, node, 0);
  if (!child)
    return 1;
  if ((ddl_object_flags(child) & DOF_PROTECTED) || db_is_anyparent_protected(child)) {
    db_emit_protect_warn(db, nullptr, child, nullptr, nullptr, nullptr, "deleted");
    return 0;
  }
  if (ddl_object_flags(child) & DOF_REMOVING) {
    db_clear_ref(db, child, 1);
    return 0;
  }
  ddl_action_call_t call;
  if (node->dn_action_mask & ACT_PRE_DELETE) {
    fill_call(call, ACT_PRE_DELETE, db, arg, child, o, node);
    if (ddl_invoke_all_actions(ACT_PRE_DELETE, &call) != 0)
      return 0;
  }
  db_set_deleted(db, child);
  ddl_groups_set_changed_by_object(db, child);
  // The value's deletion record goes before the value leaves o's tree: a
  // process killed between leaves the value beside its record (read as
  // cleared and set again), never the value gone without one. So do the
  // records of the group an apply-groups value names, which its delete
  // action (run after the removal) writes again.
  bool recorded = ddop_record_all(db, child);
  if (strcmp(ddl_node_name(node), "apply-groups") == 0 && ddop_record_group(db, child))
    recorded = true;
  if (recorded && dbm_fault_hook)
    dbm_fault_hook("delete.recorded");
  if (dom_row(o)->dm_remove_element(db, o, child, node, 1) != 0) {
    // Still in o's tree: the value stays, nothing of it is freed; its record
    // stays too, as harmless as after a kill before the removal.
    tavs_error("could not remove the value of '%s'", ddl_node_name(node));
    return -1;
  }
  if (dbm_fault_hook)
    dbm_fault_hook("delete.unlinked");
  presence(o, obj(child)->do_aid, false);
  db_update_active_child(db, o, nullptr);
  if (db) {
    db_comment_delete(db, child);
    db_object_info_delete(db, child);
    db_handle_bookkeeping(db);
  }
  if (node->dn_action_mask & ACT_DELETE) {
    fill_call(call, ACT_DELETE, db, arg, child, o, node);
    ddl_invoke_all_actions(ACT_DELETE, &call);
  }
  if (!(ddl_object_flags(child) & DOF_VERSION_DELETED))
    obj(child)->do_parent = DB_OFFSET_NULL;
  db_clear_ref(db, child, 0);
  if (ddl_debug & kDebugGram)
    db_sanity_check(db);
  return 0;
}

extern "C" void db_attr_clear_choice(void *db, void *o, ddl_node_t *node, uintptr_t arg) {
  if ((node->dn_choice & 0x8000) || node_has(node, DNF_POSITIONAL))
    return;
  uint8_t group = node->dn_choice & 0xff, kase = node->dn_choice >> 8;
  auto same_group = [&](const ddl_node_t *n) {
    return n->dn_id != 0xFFFFFFFFu && n->dn_name && !(n->dn_choice & 0x8000) &&
           (n->dn_choice & 0xff) == group;
  };
  ddl_node_t *kids = ddl_node_children(eff(node_of(o)));
  if (!kids)
    return;
  ddl_node_t *lo = node, *hi = node;
  while (lo > kids && same_group(lo - 1))
    lo--;
  while (same_group(hi + 1))
    hi++;
  if (diff_recording()) {
    if (!node_has(node, DNF_LIST) && hi > lo)
      ddl_oidmap_set(&ddl_diff_haschoice, obj(o)->do_oid);
    return;
  }
  for (ddl_node_t *n = lo; n <= hi; n++)
    if (n != node && (n->dn_choice >> 8) != kase) {
      if (dom_is_container_model(n->dn_model) || n->dn_value_size == 0) {
        // A statement of another case goes with everything below it.
        if (void *c = dom_get_child(o, n, 0)) {
          db_object_delete_leaf(db, c, n, 0);
        }
      } else {
        db_attr_clear(db, o, n, arg);
      }
    }
}

extern "C" int db_attr_set(void *db, void *o, ddl_node_t *node, const char *text,
                           const char *comment, uint32_t flags, uintptr_t arg) {
  if (!o || !node || !text)
    return 1;
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_attr_set: dbmp %p dop %p %s", db, o, text);
  if (db && !dnp_permitted_to_exist_in_db(db, node)) {
    tavs_error("statement creation failed: %s", ddl_node_name(node));
    return 1;
  }
  if (node->dn_value_size == 0)
    return 0;
  int length = 0;
  if (ddl_type_from_length(node, text, &flags, &length) != 0) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_attr_set: type_from_length failed for '%s'", text);
    return 1;
  }
  size_t max = 0xffff - dom_model_table[node->dn_model <= MODEL_MAX ? node->dn_model : 0].dm_size;
  if (size_t(length) > max) {
    tavs_error("could not create statement: value of '%s' is too big (%zu bytes), maximum "
               "allowed is %zu bytes",
               ddl_node_name(node), size_t(length), max);
    return 1;
  }
  DbLock lock(db);
  bool config = node_has(node, DNF_CONFIG);
  void *cur = config ? dom_get_child(o, node, 0) : nullptr;
  std::string old_text;
  bool have_old = false, cur_inactive = false, cur_protected = false;
  if (cur) {
    have_old = value_text_string(cur, node, 0, &old_text);
    if (have_old && old_text == text) {
      ddl_oidmap_set(&ddl_diff_referenced, obj(cur)->do_oid);
      if ((comment || diff_recording()) && db)
        db_comment_add(db, o, cur, comment);
      return 0;
    }
    cur_inactive = ddl_object_flags(cur) & DOF_INACTIVE;
    cur_protected = ddl_object_flags(cur) & DOF_PROTECTED;
  }
  if (config && (cur_protected || (flags & 0x8000))) {
    const char *verb = cur ? "changed" : "created";
    if (cur_protected) {
      ddl_oidmap_set(&ddl_diff_referenced, obj(cur)->do_oid);
      db_emit_protect_warn(db, nullptr, cur, nullptr, nullptr, nullptr, verb);
    } else {
      db_emit_protect_warn(db, nullptr, o, node, nullptr, text, verb);
    }
    return 0;
  }
  void *n = dom_make_object(db, node, nullptr, length, 0, int(flags));
  if (!n) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_attr_set: dom_make_object fails");
    return 1;
  }
  if (ddl_object_flags(o) & DOF_BIT34)
    ddl_object_flags_set(n, DOF_BIT34);
  db_check_constraint_add_id(db, obj(n)->do_id);
  db_changed_object_add(n);
  int vlen = 0;
  void *v = dom_row(n)->dm_value(n, node, &vlen);
  if (!v) {
    discard(db, n);
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_attr_set: dom_value returned NULL");
    return 1;
  }
  char err[1024] = "";
  if (ddl_type_from_string_flags(node, v, length, &flags, text, err, sizeof err) != 0) {
    explicit_bzero(v, size_t(vlen));
    discard(db, n);
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_attr_set: failed for %s: %s", node_has(node, DNF_SECRET) ? "<secret>" : text,
                  err);
    tavs_error("%s", err[0] ? err : "could not create statement");
    return 1;
  }
  if (cur_inactive)
    ddl_object_flags_set(n, DOF_INACTIVE);
  ddl_action_call_t call;
  if (node->dn_action_mask & ACT_PRE_ASSIGN) {
    fill_call(call, ACT_PRE_ASSIGN, db, arg, n, o, node);
    if (ddl_invoke_all_actions(ACT_PRE_ASSIGN, &call) != 0) {
      discard(db, n);
      return 1;
    }
  }
  if (tavs_client_data.tcd_eval_request == 1 && (node->dn_action_mask & ACT_TAMBLE_EVAL)) {
    fill_call(call, ACT_TAMBLE_EVAL, db, arg, n, o, node);
    ddl_invoke_tamble_eval_action(&call);
  }
  // The swap: the current value leaves the child tree (and is freed), then
  // the new one, complete by now, is linked. No reader sees the gap (the lock
  // is held), but a process killed in it would leave neither value: the
  // intent record names the swap, and the next writable open links the new
  // value when the old one is gone.
  IntentScope swap(db, kIntentValueSwap, o, n, file_offset(db, cur));
  if (db_attr_clear(db, o, node, arg) < 0) {
    // The current value stays (reported): the new one is given back.
    swap.end();
    discard(db, n);
    return 1;
  }
  if (dbm_fault_hook)
    dbm_fault_hook("value.cleared");
  // The current value has just left the child tree and tree inserts
  // allocate nothing, so this link cannot fail; a failure would lose the
  // value while reporting 1, and is an internal fault.
  int linked = dom_row(o)->dm_add_child(db, o, n);
  INSIST(linked == 0);
  if (linked != 0) {
    swap.end();
    discard(db, n);
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_attr_set: dom_add_child failed");
    return 1;
  }
  presence(o, obj(n)->do_aid, true);
  db_update_active_child(db, o, n);
  bp_set(obj(n)->do_parent, o);
  dom_new_identifier(db, o, n, node);
  swap.end();
  if (db && config) {
    if (!(flags & kQuiet))
      db_mark_changed(db, n);
    dof_set_active_child(db, n);
    if (comment || diff_recording())
      db_comment_add(db, o, n, comment);
    db_attr_clear_choice(db, o, node, arg);
    db_handle_bookkeeping(db);
    if (flags & DTF_GROUPS) {
      ddl_object_flags_set(n, DOF_INGROUPS);
      if (!(flags & kQuiet)) {
        groups_changed_upward(n);
        db_groups_conditionally_mark_changed(db, n);
      }
    }
    if (flags & DTF_VARIABLE)
      ddl_object_flags_set(n, DOF_TEXT_VALUE);
    if (flags & DTF_IFRANGE_NAME)
      ddl_object_flags_set(n, DOF_IFRANGE);
    if (cur && diff_recording()) {
      ddl_oidmap_set(&ddl_diff_referenced, obj(n)->do_oid);
      if (node_has(node_of(o), DNF_ONELINER | DNF_ONELINER_PLUS))
        ddl_oidmap_set(&ddl_diff_created, obj(o)->do_oid);
      if (db_object_info_t *info = db_object_info(db, n, 1)) {
        if (void *prev = bp(info->oi_old_value)) {
          explicit_bzero(prev, strlen(static_cast<char *>(prev)));
          dbm_free(db, prev);
        }
        info->oi_old_value = DB_OFFSET_NULL;
        if (have_old)
          if (char *copy = static_cast<char *>(dbm_calloc(db, 1, old_text.size() + 1))) {
            memcpy(copy, old_text.c_str(), old_text.size() + 1);
            bp_set(info->oi_old_value, copy);
          }
      }
    }
  } else if (flags & DTF_GROUPS) {
    ddl_object_flags_set(n, DOF_INGROUPS);
  }
  if (!old_text.empty())
    explicit_bzero(old_text.data(), old_text.size());
  if (node->dn_action_mask & ACT_ASSIGN) {
    fill_call(call, ACT_ASSIGN, db, arg, n, o, node);
    ddl_invoke_all_actions(ACT_ASSIGN, &call);
  }
  if (void *child = dom_get_child(o, node, 0)) {
    ddl_set_valid(db, child, 1);
    uint64_t of = ddl_object_flags(o);
    if ((of & DOF_DEFAULT) && !(of & DOF_BIT34))
      ddl_object_flags_set(child, DOF_DEFAULT);
    if (dsf_find_field(node, DSF_YANG_LEAFREF) || dsf_find_field(node, DSF_YANG_MUST) ||
        dsf_find_field(node, DSF_YANG_WHEN)) {
      if (!(ddl_object_flags(child) & 0x40000000ULL)) {
        if (node_has(node, DNF_IDENTMATCH))
          ddl_object_flags_set(child, 0x40000000ULL);
        else
          for (void *p = child; p && !(ddl_object_flags(p) & 0x40000000ULL); p = dom_get_parent(p))
            ddl_object_flags_set(p, 0x40000000ULL);
      }
    }
    if (node->dn_type == TYPE_UNREADABLE) {
      int cl = 0;
      const void *cv = dom_row(child)->dm_value(child, node, &cl);
      db_weak_secret_check(db, o, node, cv, cl);
    }
    if (ddl_object_flags(child) & 0x200000000ULL)
      db_attr_clear(db, o, node, arg);
  }
  return 0;
}

extern "C" int db_attr_set_simple(void *db, void *o, unsigned aid, uint32_t flags, uintptr_t arg,
                                  const char *fmt, ...) {
  if (!o)
    return 1;
  ddl_node_t *n = eff(node_of(o));
  ddl_node_t *kids = n ? ddl_node_children(n) : nullptr;
  if (!kids || aid >= n->dn_nchildren)
    return 1;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  int rc = db_attr_set(db, o, &kids[aid], buf, nullptr, flags, arg);
  explicit_bzero(buf, sizeof buf);
  return rc;
}

// The value swap of a writer killed inside db_attr_set: when the new value is
// not in the child tree and the old one has left it (or is kept only as
// deleted for older versions), the new value is linked as db_attr_set would
// have linked it; otherwise the old value stands and the new object, never
// reached, stays unused in the file. The record is the file's like
// everything else: both objects are checked before anything is followed.
extern "C" int db_finish_value_swap(void *db, const uint32_t w[3]) {
  size_t size = dbm_size(db);
  auto *base = static_cast<uint8_t *>(db);
  auto inside = [&](uint64_t off, uint64_t n) {
    return off != 0 && off % 8 == 0 && off + n <= size;
  };
  if (!inside(w[0], sizeof(ddl_object_t) + 16) || !inside(w[1], sizeof(ddl_object_t)) ||
      (w[2] != 0 && !inside(w[2], sizeof(ddl_object_t))))
    return -1;
  void *o = base + w[0], *n = base + w[1];
  void *old = w[2] ? base + w[2] : nullptr;
  if (obj(o)->do_model > MODEL_MAX || dom_row(o)->dm_add_child != dom_add_child_simple ||
      !inside(w[0], obj(o)->do_size) || obj(n)->do_model != MODEL_ATTRIB ||
      obj(n)->do_size < sizeof(ddl_object_t) || !inside(w[1], obj(n)->do_size))
    return -1;
  if (!dbm_patricia_member(troot(o), n)) {
    if (old && dbm_patricia_member(troot(o), old) && !(ddl_object_flags(old) & DOF_VERSION_DELETED))
      return 1; // the swap had not begun: the old value stands
    if (!dbm_patricia_add(troot(o), n))
      return -1;
  }
  presence(o, obj(n)->do_aid, true);
  bp_set(obj(n)->do_parent, o);
  // A long-identifier element finds its key through a link to its
  // identifier's value bytes.
  ddl_node_t *nn = node_of(n);
  if (obj(o)->do_model == MODEL_LNGELT && nn && node_has(nn, DNF_IDENTMATCH))
    dom_new_identifier(db, o, n, nn);
  return 1;
}
