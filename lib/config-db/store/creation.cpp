// Object creation: db_object_make finds or creates the object of a schema
// node under a parent (for a list node: the container, the key from the
// identifiers, then the element); db_object_create constructs one object
// and sets its identifiers and marks without linking it. Every failure path
// unlocks and leaves no half-linked object.
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

constexpr uint32_t kQuiet = 0x1000;

// True when the effective node, or the node that ddl_node_ref gives for it, carries DNF_LIST. A
// null effective node counts as no list. db_object_make takes its container-then-element path only
// on true.
bool is_list(ddl_node_t *n) {
  ddl_node_t *e = eff(n);
  if (!e)
    return false;
  if (e->dn_flags & DNF_LIST)
    return true;
  ddl_node_t *r = ddl_node_ref(e);
  return r && (r->dn_flags & DNF_LIST);
}

// True when the node has any of the must, leafref or when YANG fields. db_object_create uses it to
// decide whether bit 0x40000000 is propagated up from the new object.
bool has_yang(const ddl_node_t *n) {
  return dsf_find_field(n, DSF_YANG_MUST) || dsf_find_field(n, DSF_YANG_LEAFREF) ||
         dsf_find_field(n, DSF_YANG_WHEN);
}

// The parent's presence bit for aid (objects without a presence map: no
// bit, never set). set_presence returns whether it was set before, so that
// a make whose link fails puts it back as it found it.
bool set_presence(void *parent, unsigned aid, bool on = true) {
  int m = obj(parent)->do_model;
  if (aid >= 64 || dom_is_container_model(m) || m == MODEL_ATTRIB || m == MODEL_DYNATT)
    return false;
  // The map is two 32-bit words at byte 48 of the parent: aid goes to bit aid % 32 of word aid /
  // 32. For example, aid 37 is bit 5 of the second word.
  auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(parent) + 48);
  uint32_t bit = 1u << (aid % 32);
  bool was = (map[aid / 32] & bit) != 0;
  if (on)
    map[aid / 32] |= bit;
  else
    map[aid / 32] &= ~bit;
  return was;
}

// Sets f on o, then walks up the parents. The walk stops at the first ancestor that already has f,
// or at the top, so a chain that is already marked is not walked again.
void propagate(void *o, uint64_t f) {
  ddl_object_flags_set(o, f);
  for (void *p = dom_get_parent(o); p && !(ddl_object_flags(p) & f); p = dom_get_parent(p))
    ddl_object_flags_set(p, f);
}

// The choice members other than node under the container are cleared (or,
// while diffs are recorded, the container is marked as having a choice).
void choice_exclusion(void *db, void *parent, ddl_node_t *node) {
  if (!parent || node->dn_choice == 0xffff)
    return;
  // Under a parent of container model, the object above that container is the one marked.
  void *ctn = dom_is_container_model(obj(parent)->do_model) ? dom_get_parent(parent) : parent;
  if (!ctn)
    return;
  if (tavs_client_data.tcd_diff_tracking) {
    ddl_oidmap_set(&ddl_diff_haschoice, obj(ctn)->do_oid);
    return;
  }
  (void)db;
}

} // namespace

// Does nothing for a null db. Otherwise it clears DBF_FOREIGN_CHANGE, hands the client's lsys name
// to dmf_set_changed_lr, and stamps the change time unless DBF_KEEP_CTIME is set.
extern "C" void db_handle_bookkeeping(void *db) {
  if (!db)
    return;
  db_flags_clear(db, DBF_FOREIGN_CHANGE);
  dmf_set_changed_lr(db, tavs_client_data.tcd_lsys_name);
  if (!db_flags_isset(db, DBF_KEEP_CTIME))
    db_update_ctime(db);
}

extern "C" void *db_object_create(void *db, void *parent, ddl_node_t *node,
                                  const char *const *idents, const char *comment, uint32_t cflags,
                                  const void *key, int key_length, int element, int set_flags) {
  if (!node)
    return nullptr;
  // A node with identifiers needs idents. Both this check and the null-node check fail before any
  // lock is taken.
  ddl_node_t *en = eff(node);
  if (en && en->dn_nidents && !idents)
    return nullptr;
  // The lock is held until return, and every return below releases it.
  DbLock lock(db);
  void *o = dom_make_object(db, node, key, key_length, element, int(cflags));
  if (!o) {
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_object_create: dbm alloc fails for %p/%s %zu", static_cast<void *>(node),
                  ddl_node_name(node), size_t(key_length));
    return nullptr;
  }
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_object_create: ::dbm:: %p/%s gets %p", static_cast<void *>(node),
                ddl_node_name(node), o);
  db_changed_object_add(o);
  db_check_constraint_add_id(db, node->dn_id);
  bool yang = false;
  if (idents && en && en->dn_nidents) {
    int i = 0;
    // idents is indexed by child position, not by identifier count, so idents[i] belongs to the
    // i-th child. The walk stops at kMaxIdents, at dn_nchildren or at the null-named end, and
    // skips children without DNF_IDENTMATCH as well as null entries.
    for (ddl_node_t *c = ddl_node_children(en);
         c && c->dn_name && i < kMaxIdents && i < en->dn_nchildren; c++, i++) {
      if (!node_has(c, DNF_IDENTMATCH) || !idents[i])
        continue;
      if (db_attr_set(db, o, c, idents[i], nullptr, cflags, set_flags) != 0) {
        if (ddl_debug & kDebugDbase)
          tavs_dbgout("set of attribute failed: %s: %s", ddl_node_name(c), idents[i]);
        // The object was never linked, so dropping the create's own reference is all there is to
        // undo.
        db_clear_ref(db, o, 0);
        return nullptr;
      }
      yang = yang || has_yang(c);
      // A node with one identifier stops after the first identifier it sets.
      if (en->dn_nidents == 1)
        break;
    }
  }
  if (comment || tavs_client_data.tcd_diff_tracking)
    if (db)
      db_comment_add(db, parent, o, comment);
  choice_exclusion(db, parent, node);
  if (cflags & DTF_GROUPS)
    ddl_object_flags_set(o, DOF_INGROUPS);
  if (cflags & DTF_VARIABLE)
    ddl_object_flags_set(o, DOF_TEXT_VALUE);
  if (cflags & DTF_IFRANGE_NAME)
    ddl_object_flags_set(o, DOF_IFRANGE);
  // Only the child's parent word is written. The parent's tree is not touched; db_object_make
  // links the child afterwards.
  if (parent)
    bp_set(obj(o)->do_parent, parent);
  else
    obj(o)->do_parent = DB_OFFSET_NULL;
  // Quiet creations (construction bit kQuiet) skip the upward change marks and, further down, the
  // handle bookkeeping.
  if (!(cflags & kQuiet)) {
    varnel_mark_upward(o);
    if (cflags & DTF_GROUPS)
      db_groups_conditionally_mark_changed(db, o);
  }
  if (!node_has(node, DNF_REMOVE_EMPTY))
    dof_set_active_child(db, o);
  if (cflags & DTF_GROUPS) {
    ddl_object_flags_set(o, DOF_INGROUPS);
    propagate(o, DOF_GROUPS_CHANGED);
  }
  if (db && !(cflags & kQuiet) && ddl_is_dbm(db))
    db_handle_bookkeeping(db);
  // The bit is pushed up when an identifier child has YANG fields, or when the node has them and
  // the object does not carry the bit yet.
  if (yang || has_yang(node))
    if (!(ddl_object_flags(o) & 0x40000000ULL) || yang)
      propagate(o, 0x40000000ULL);
  return o;
}

namespace {
// Maps db_object_make's *flags bits to construction flags; for example, 0x102 gives DTF_GROUPS |
// kQuiet. Bits 0x1, 0x40, 0x400 and 0x800 are read by db_object_make itself, and 0x4 and 0x8 are
// written there as results.
uint32_t construction_flags(uint32_t f) {
  uint32_t c = 0;
  if (f & 0x2)
    c |= DTF_GROUPS;
  if (f & 0x10)
    c |= DTF_NO_RESOLVE;
  if (f & 0x20)
    c |= DTF_LENIENT;
  if (f & 0x80)
    c |= DTF_VARIABLE;
  if (f & 0x100)
    c |= kQuiet;
  if (f & 0x200)
    c |= DTF_IFRANGE_NAME;
  return c;
}

void drop_if_empty(void *db, void *ctn) {
  // A container is dropped only when it is empty and its reference count is exactly 1. A container
  // with elements or further references stays.
  if (ctn && dom_empty(db, ctn, nullptr) && obj(ctn)->do_refcount == 1)
    db_clear_ref(db, ctn, 0);
}

// A make whose link its parent's tree refused (reported), out of the make's
// own line so that every lookup through it keeps its short path. The new
// container is given back with the presence bit as it was (clear unless
// something of that aid was there before).
[[gnu::cold, gnu::noinline]] void *container_refused(void *db, void *parent, void *ctn,
                                                     ddl_node_t *node, bool had_bit) {
  // The bit is cleared again only if this make set it fresh.
  if (!had_bit)
    set_presence(parent, node->dn_aid, false);
  // The parent word is cleared before the release, so the object that is freed does not point back
  // into the parent.
  obj(ctn)->do_parent = DB_OFFSET_NULL;
  db_clear_ref(db, ctn, 0);
  tavs_error("statement creation failed: %s", ddl_node_name(node));
  return nullptr;
}

// The same for a new element: it is given back as an object of no parent,
// the bit goes back as it was, and a container this make linked for it
// (made_ctn) leaves with it.
[[gnu::cold, gnu::noinline]] void *element_refused(void *db, void *lookup, void *o,
                                                   ddl_node_t *node, bool had_bit, void *made_ctn) {
  if (!had_bit)
    set_presence(lookup, node->dn_aid, false);
  obj(o)->do_parent = DB_OFFSET_NULL;
  db_clear_ref(db, o, 0);
  db_clear_ref(db, o, 0);
  // The lookup object's active child is reset, because the refused element never became it.
  db_update_active_child(db, lookup, nullptr);
  if (made_ctn)
    drop_if_empty(db, made_ctn);
  tavs_error("statement creation failed: %s", ddl_node_name(node));
  return nullptr;
}

} // namespace

// Finds the object of node under parent, or creates it. *flags is both input and output. Bit 0x1
// permits creation. On return, 0x4 means a new object was created, 0x8 means old_comment was
// removed, and 0x400 means protection refused the creation (0x400 on input refuses it as well). A
// found object gets a reference from db_make_ref.
extern "C" void *db_object_make(void *db, void *parent, ddl_node_t *node, const char *const *idents,
                                const char *comment, const char *old_comment, uint32_t *flags,
                                int set_flags) {
  return c_boundary<void *>(nullptr, [&]() -> void * {
    if (!node || !flags)
      return nullptr;
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_object_make: %p, parent %p, node %s/%p, idents %p, flags %x", db, parent,
                  ddl_node_name(node), static_cast<void *>(node), static_cast<const void *>(idents),
                  *flags);
    if (db && !dnp_permitted_to_exist_in_db(db, node))
      return nullptr;
    if (parent) {
      ddl_node_t *pn = eff(ddl_node_by_id(obj(parent)->do_id));
      ddl_node_t *kids = pn ? static_cast<ddl_node_t *>(ddl_sptr(&pn->dn_children)) : nullptr;
      // node must be the parent schema node's child at index dn_aid; for example, aid 3 must be
      // &kids[3].
      if (!pn || node->dn_aid > pn->dn_nchildren || !kids || &kids[node->dn_aid] != node) {
        tavs_dbgout("invalid parentage in %s->%s", pn ? ddl_node_name(pn) : "??",
                    ddl_node_name(node));
        return nullptr;
      }
    }
    uint32_t cflags = construction_flags(*flags);
    // The default is for a non-list node: it is looked up under parent by a 1-byte key equal to
    // its aid, so aid 5 gives key {5} with length 1 and element 0.
    uint8_t aid_key = node->dn_aid;
    const void *key = &aid_key;
    int key_length = 1;
    int element = 0;
    void *lookup = parent;
    void *ctn = nullptr;
    bool made_ctn = false;
    std::vector<uint8_t> keybuf;
    const char *canon[kMaxIdents];
    char scratch[1024];
    if (is_list(node)) {
      if (!parent)
        return nullptr; // a list element needs its container's parent
      // Canonical identifiers are made before the lock is taken. canon entries may point into
      // scratch, which lives until return.
      if (!db_check_idents(eff(node), canon, idents, scratch, sizeof scratch, cflags))
        return nullptr;
      idents = canon;
    }
    DbLock lock(db);
    if (is_list(node)) {
      ctn = dom_get_child(parent, node, 0);
      if (!ctn) {
        // Without bit 0x1, a missing container means no object, and nothing is made.
        if (!(*flags & 0x1))
          return nullptr;
        // A protected parent refuses the creation. Setting 0x400 lets the caller and later calls
        // see the refusal.
        if ((ddl_object_flags(parent) & DOF_PROTECTED) || (*flags & 0x400)) {
          *flags |= 0x400;
          db_emit_protect_warn(db, nullptr, parent, node, idents, nullptr, "created");
          return nullptr;
        }
        ctn = dom_make_object(db, node, nullptr, 0, 0, int(cflags));
        if (!ctn) {
          if (ddl_debug & kDebugDbase)
            tavs_dbgout("db_object_make: could not make object: %s", ddl_node_name(node));
          return nullptr;
        }
        made_ctn = true;
        ddl_set_valid(db, ctn, 1);
        if (node->dn_choice != 0xffff && tavs_client_data.tcd_diff_tracking)
          ddl_oidmap_set(&ddl_diff_haschoice, obj(parent)->do_oid);
        db_changed_object_add(ctn);
        db_check_constraint_add_id(db, node->dn_id);
        bp_set(obj(ctn)->do_parent, parent);
        // The presence bit before the link: a bit without its child costs a
        // lookup a tree search, a linked child without its bit (a process
        // killed in between) is hidden from every lookup, and the next make
        // would link a second container beside it.
        bool had_bit = set_presence(parent, node->dn_aid);
        if (dom_row(parent)->dm_add_child(db, parent, ctn) != 0)
          return container_refused(db, parent, ctn, node, had_bit);
        if (dbm_fault_hook)
          dbm_fault_hook("child.linked");
        db_update_active_child(db, parent, ctn);
        if (*flags & 0x2)
          ddl_object_flags_set(ctn, DOF_INGROUPS);
        if (*flags & 0x80)
          ddl_object_flags_set(ctn, DOF_TEXT_VALUE);
        if (*flags & 0x200)
          ddl_object_flags_set(ctn, DOF_IFRANGE);
        // The new container inherits DOF_DEFAULT and DOF_BIT34 from its parent.
        uint64_t pf = ddl_object_flags(parent);
        if (pf & (DOF_DEFAULT | DOF_BIT34))
          ddl_object_flags_set(ctn, pf & (DOF_DEFAULT | DOF_BIT34));
      }
      // dom_key_size may add bits to cflags, such as DTF_IFRANGE_NAME, which is reported back as
      // 0x200.
      int size = dom_key_size(node, idents, &cflags);
      // An over-long key refuses the creation, except on MODEL_LNGCTN. A container made by this
      // call is dropped again if it is still empty.
      if (size > kMaxKey && node->dn_model != MODEL_LNGCTN) {
        if (made_ctn)
          drop_if_empty(db, ctn);
        tavs_error("key value is too long (%zu). Maximum supported length is (%u)", size_t(size),
                   unsigned(kMaxKey));
        return nullptr;
      }
      // The size is rounded up to 8 and 8 spare bytes are added. For example, size 13 gives
      // bufsize 16 and a zeroed 24-byte buffer.
      keybuf.assign(size_t((size + 7) & ~7) + 8, 0);
      char msg[1024] = "";
      int bufsize = (size + 7) & ~7;
      if (dom_make_key(node, idents, &cflags, keybuf.data(), &bufsize, msg, sizeof msg) != 0) {
        tavs_error("%s", msg[0] ? msg : "could not create statement");
        if (made_ctn)
          drop_if_empty(db, ctn);
        return nullptr;
      }
      if (cflags & DTF_IFRANGE_NAME)
        *flags |= 0x200;
      key = keybuf.data();
      key_length = size;
      if (!dom_is_container_model(obj(ctn)->do_model)) {
        // When dom_match returns nonzero, the make goes straight to creation with ctn as lookup
        // and element 1. That skips the find and the 0x1 and protection checks. Otherwise the find
        // runs under parent with the aid key.
        if (dom_match(ctn, key, key_length) != 0) {
          lookup = ctn;
          element = 1;
          goto create;
        }
        lookup = parent;
        key = &aid_key;
        key_length = 1;
      } else {
        // A list container, other than the parent itself, that was not created in this diff is
        // recorded as referenced.
        if (ctn != parent && !ddl_oidmap_test(&ddl_diff_created, obj(ctn)->do_oid))
          ddl_oidmap_set(&ddl_diff_referenced, obj(ctn)->do_oid);
        element = 1;
        lookup = ctn;
      }
    }
    {
      // This is the find. A hit returns the existing object with one more reference, and it is
      // marked referenced in the diff unless the diff created it.
      void *found = dom_row(lookup)->dm_first_element(db, lookup, key, key_length, nullptr, 0);
      if (found) {
        db_make_ref(db, found, 1);
        if (old_comment) {
          ddl_object_changed(db, found);
          // When db_comment_remove returns 0, that is reported as 0x8.
          if (db_comment_remove(db, found, old_comment) == 0)
            *flags |= 0x8;
        }
        if (comment || tavs_client_data.tcd_diff_tracking)
          if (db)
            db_comment_add(db, lookup, found, comment);
        if (!ddl_oidmap_test(&ddl_diff_created, obj(found)->do_oid))
          ddl_oidmap_set(&ddl_diff_referenced, obj(found)->do_oid);
        return found;
      }
    }
    // Nothing was found and creation is not permitted: a container made here is dropped if empty,
    // and null is returned.
    if (!(*flags & 0x1)) {
      if (made_ctn)
        drop_if_empty(db, ctn);
      return nullptr;
    }
    if ((*flags & 0x400) || (ddl_object_flags(lookup) & DOF_PROTECTED)) {
      *flags |= 0x400;
      db_emit_protect_warn(db, nullptr, lookup, node, idents, nullptr, "created");
      if (made_ctn)
        drop_if_empty(db, ctn);
      return nullptr;
    }
  create : {
    void *o = db_object_create(db, lookup, node, idents, comment, cflags, key, key_length, element,
                               set_flags);
    if (!o) {
      if (ddl_debug & kDebugDbase)
        tavs_dbgout("db_object_make: got %p; %p's aid %x (was %p/%p/%p)", o, lookup,
                    unsigned(node->dn_aid), parent, ctn, lookup);
      // Any container, including one that existed before, is handed to drop_if_empty, which keeps
      // it unless it is empty with a single reference.
      if (ctn)
        drop_if_empty(db, ctn);
      return nullptr;
    }
    if (ddl_debug & kDebugDbase)
      tavs_dbgout("db_object_make: made %p; %p's aid %x ", o, lookup, unsigned(node->dn_aid));
    *flags |= 0x4;
    // 0x40 marks the object DOF_DEFAULT only when lookup itself has a parent.
    if ((*flags & 0x40) && dom_get_parent(lookup))
      ddl_object_flags_set(o, DOF_DEFAULT);
    if (*flags & 0x800)
      ddl_object_flags_set(o, DOF_BIT34);
    int m = obj(o)->do_model;
    bool view_or_attr =
        m == MODEL_ATTRIB || m == MODEL_DYNATT || model_is_groups_view(m) || model_is_pgroups(m);
    // Attribute objects, group views and default objects are not marked changed, and neither is
    // anything made quietly.
    if (!view_or_attr && !(ddl_object_flags(o) & DOF_DEFAULT) && !(cflags & kQuiet)) {
      ddl_object_flags_set(o, DOF_MARK_CHANGED);
      varnel_mark_upward(o);
    }
    // Pre-assign actions run on the object before it is linked.
    if (node->dn_action_mask & ACT_PRE_ASSIGN) {
      ddl_action_call_t call;
      memset(&call, 0, sizeof call);
      call.ac_code = ACT_PRE_ASSIGN;
      call.ac_object = o;
      call.ac_node = node;
      ddl_invoke_all_actions(ACT_PRE_ASSIGN, &call);
    }
    // The reference is added before the link. element_refused releases it together with the
    // create's own reference.
    db_make_ref(db, o, 0);
    // Before the link, as for a list container above.
    bool had_bit = set_presence(lookup, node->dn_aid);
    if (dom_row(lookup)->dm_add_element(db, lookup, o, node, nullptr, 0) != 0)
      return element_refused(db, lookup, o, node, had_bit, made_ctn ? ctn : nullptr);
    if (dbm_fault_hook)
      dbm_fault_hook("child.linked");
    // The upward mark is repeated after the link, now that the object sits in lookup's tree.
    db_update_active_child(db, lookup, o);
    if (!(cflags & kQuiet))
      varnel_mark_upward(o);
    if (is_ifrange_allowed_interface_container(lookup) && (ddl_object_flags(o) & DOF_IFRANGE))
      propagate(o, 0x2000000);
    // With groups on, any wildcard identifier marks both o and lookup as DOF_WILDCARD and sets
    // DOF_WILD_BELOW on lookup and its ancestors. If no identifier is a wildcard and the node has
    // identifiers, lookup gets DOF_PLAIN_ELEMENT instead.
    if (*flags & 0x2) {
      ddl_node_t *en = eff(node);
      int i = 0;
      for (ddl_node_t *c = ddl_node_children(en); c && c->dn_name && i < kMaxIdents; c++, i++)
        if (node_has(c, DNF_IDENTMATCH) && idents && idents[i] &&
            ddl_groups_is_wildcard(idents[i])) {
          ddl_object_flags_set(o, DOF_WILDCARD);
          ddl_object_flags_set(lookup, DOF_WILDCARD);
          propagate(lookup, DOF_WILD_BELOW);
          break;
        }
      if (en && en->dn_nidents && !(ddl_object_flags(o) & DOF_WILDCARD))
        ddl_object_flags_set(lookup, DOF_PLAIN_ELEMENT);
      if (ddl_object_flags(o) & DOF_CHANGED)
        propagate(o, DOF_GROUPS_CHANGED);
    }
    return o;
  }
  });
}
