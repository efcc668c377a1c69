// Child lookup under the database lock and reference counting. Every object
// handed out carries one reference its receiver gives back with db_clear_ref.
// Stored objects are counted in the file, under the lock, only in a database
// opened for writing; process-local view and dynamic objects are counted in
// every process, by the groups library's ddl_make_ref / ddl_clear_ref. A
// count never passes 0xFFFF: it saturates there, and a saturated object is
// never freed (its true count is unknown).
#include <string.h>

#include "ddl_store.h"
#include "ddl_types.h"
#include "logging.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

constexpr uint16_t kSaturated = 0xFFFF;

// Open UncountedWalk scopes of this thread. Every count asks it, so it lives
// in the initial TLS block: one load, where a thread_local object of a shared
// library costs a call per access.
__thread int t_uncounted_walks __attribute__((tls_model("initial-exec"))) = 0;

bool stored_uncounted(void *db, int model) {
  if (model_is_local(model))
    return false;
  return t_uncounted_walks > 0 || (db && dbm_is_readonly(db) == 1) || ddl_get_das_is_merge_view();
}

const char *who(int user) {
  return user ? "user" : "system";
}

void trace_lookup(const char *what, void *o, ddl_node_t *n, void *r) {
  if (!(ddl_debug & kDebugDbase))
    return;
  tavs_dbgout("%s: dop %x (%d/%d) dnp %x (%d/%d) -> %x (%d/%d)", what, unsigned(uintptr_t(o)),
              int(obj(o)->do_id), int(obj(o)->do_oid), unsigned(uintptr_t(n)),
              n ? int(n->dn_id) : 0, n ? int(n->dn_aid) : 0, unsigned(uintptr_t(r)),
              r ? int(obj(r)->do_id) : 0, r ? int(obj(r)->do_oid) : 0);
}

bool is_secret(ddl_node_t *n) {
  return n && (n->dn_type == TYPE_UNREADABLE || node_has(n, DNF_SECRET));
}

// Takes the object apart: children released, records dropped, storage given
// back. Runs under the database lock.
void object_free(void *db, void *o) {
  ddl_object_t *h = obj(o);
  ddl_node_t *node = node_of(o);
  if (ddl_debug & kDebugDbase)
    tavs_dbgout("db_clear_ref: %p id %d oid %x %s", o, int(h->do_id), h->do_oid,
                node ? ddl_node_name(node) : "");
  uint64_t flags = ddl_object_flags(o);
  if (flags & DOF_PROTECTED) {
    db_make_ref(db, o, 1);
    db_emit_protect_warn(db, nullptr, o, nullptr, nullptr, nullptr, "deleted");
    return;
  }
  bool removing = (flags & DOF_REMOVING) != 0;
  if (removing)
    db_make_ref(db, o, 1);
  if (node)
    db_check_constraint_add_id(db, node->dn_id);
  // An object that cannot be taken apart stays with the count its parent's
  // link (or, out of its parent, nobody) holds: never 0, the count of an
  // object being freed.
  auto keep = [&] {
    if (h->do_refcount == 0)
      db_make_ref(db, o, 1);
  };
  if (db_object_unlink(db, o) != 0) {
    keep(); // still linked (reported)
    return;
  }

  const dom_model_t *row = dom_row(o);
  bool container = dom_is_container_model(h->do_model);
  bool kept = false; // a child o's tree did not give up
  void *child = row->dm_first_element(db, o, nullptr, 0, nullptr, 0);
  while (child) {
    void *next = row->dm_next_element(db, o, child, nullptr, 0, nullptr, 0);
    if (next == child) {
      insist_failed("dbase", 2512, "next != child");
      next = nullptr;
    }
    if (ddl_debug & kDebugGram)
      tavs_dbgout("db_object_free: parent %x, child %x, next %x", unsigned(uintptr_t(o)),
                  unsigned(uintptr_t(child)), unsigned(uintptr_t(next)));
    ddl_node_t *cn = node_of(child);
    if (!(removing && node_has(cn, DNF_IDENTMATCH))) {
      if (!(ddl_object_flags(child) & DOF_REMOVING)) {
        db_set_deleted(db, child);
        // The child's deletion record goes before the child leaves o's
        // tree, as in every removal (o out of the tree gets none here: its
        // own records were written when it left).
        bool keeps = !container && h->do_model != MODEL_ATTRIB && h->do_model != MODEL_DYNATT;
        if (keeps && ddop_record(db, o, child) && dbm_fault_hook)
          dbm_fault_hook("delete.recorded");
        if (row->dm_remove_element(db, o, child, cn, 0) != 0) {
          // Still in o's tree (reported): neither is freed. o, out of its
          // own parent by now, keeps it and is lost storage, not a link to
          // a freed block.
          kept = true;
          child = next;
          continue;
        }
        if (keeps) {
          uint8_t aid = obj(child)->do_aid;
          if (aid < 64) {
            auto *map = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + 48);
            map[aid / 32] &= ~(1u << (aid % 32));
          }
        }
        db_update_active_child(db, o, nullptr);
        if (!(ddl_object_flags(child) & DOF_VERSION_DELETED))
          obj(child)->do_parent = DB_OFFSET_NULL;
      }
      db_clear_ref(db, child, 1);
    }
    child = next;
  }

  if (removing)
    return;
  if (kept) {
    tavs_error("could not free '%s': a child stays in its tree", node ? ddl_node_name(node) : "");
    keep();
    return;
  }
  // The records keyed by o's id go before the id: one its tree does not give
  // up keeps the id and the object (lost storage, reported), so no later
  // object takes an id that still names another's comment, information or
  // flag history.
  const char *stays = nullptr;
  if (db && db_comment_delete(db, o) != 0)
    stays = "comment";
  if (db && db_object_info_delete(db, o) != 0)
    stays = stays ? stays : "information";
  // Secret values are wiped whatever the FIPS level: a freed block of a
  // mapped file stays on disk until it is reused.
  if (is_secret(node)) {
    int length = 0;
    if (void *v = row->dm_value(o, node, &length))
      if (length > 0)
        explicit_bzero(v, size_t(length));
  }
  if (ddl_object_flags(o) & DOF_VERSION_DELETED)
    return;
  if (dop_delete_flags_version(o) != 0)
    stays = stays ? stays : "version";
  if (stays) {
    tavs_error("could not free '%s': its %s record stays", node ? ddl_node_name(node) : "", stays);
    keep();
    return;
  }
  const char *d = ddl_daemon_name_current();
  db_header_t *hd = db_header(db);
  if (d && strcmp(d, "vosd") == 0 && hd && (hd->dh_kind & DB_KIND_DYNAMIC) && !container && node &&
      (node->dn_action_mask & ACT_NOTIFY))
    ddl_action_notify(db, 0, node, o, nullptr, 0, 0, 0, 3);
  db_free_oid(db, o);
  ddl_free(db, o);
}

} // namespace

namespace {

// db_make_ref for a caller that already holds the database lock (the lookups
// below): the same count, without a nested lock and unlock per lookup.
void *make_ref_held(void *db, void *o, int user) {
  if (!o)
    return nullptr;
  ddl_object_t *h = obj(o);
  int m = h->do_model;
  if (model_is_pgroups(m) || stored_uncounted(db, m))
    return o;
  if (model_is_local(m))
    return ddl_make_ref(o); // views keep their own count
  uint16_t old = h->do_refcount;
  if (old == kSaturated)
    insist_failed("dbase", 2762, "dop->do_refcount != 0");
  else
    h->do_refcount = uint16_t(old + 1);
  if (ddl_debug & kDebugDbase) {
    ddl_node_t *n = node_of(o);
    tavs_dbgout("db_make_ref: %p id %d oid %x %s (%s) %d->%d", o, int(h->do_id), h->do_oid,
                n ? ddl_node_name(n) : "", who(user), old, h->do_refcount);
  }
  return o;
}

} // namespace

tavix::varnel::UncountedWalk::UncountedWalk(void *db) : lock_(db) {
  t_uncounted_walks++;
}
tavix::varnel::UncountedWalk::~UncountedWalk() {
  t_uncounted_walks--;
}

extern "C" void *db_make_ref(void *db, void *o, int user) {
  if (!o)
    return nullptr;
  int m = obj(o)->do_model;
  if (model_is_pgroups(m) || model_is_local(m) || stored_uncounted(db, m))
    return make_ref_held(db, o, user); // no count in the file changes: no lock
  DbLock lock(db);
  return make_ref_held(db, o, user);
}

extern "C" void db_clear_ref(void *db, void *o, int user) {
  if (!o)
    return;
  ddl_object_t *h = obj(o);
  int m = h->do_model;
  if (model_is_pgroups(m))
    return;
  if (model_is_local(m)) {
    ddl_clear_ref(o); // views keep their own count
    return;
  }
  // The object's node is looked up only where it is used (the debug lines
  // and the last counts): most releases, and every one through a read-only
  // handle, need none.
  uint64_t flags = ddl_object_flags(o);
  if ((flags & DOF_DEFAULT) && !(flags & DOF_BIT34) && h->do_refcount == 1) {
    if (ddl_debug & kDebugDbase) {
      ddl_node_t *n = node_of(o);
      tavs_dbgout("db_clear_ref: %p id %d oid %x %s reached refcount 1", o, int(h->do_id),
                  h->do_oid, n ? ddl_node_name(n) : "");
    }
    return;
  }
  if (stored_uncounted(db, m))
    return;
  if (h->do_refcount == kSaturated)
    return; // saturated: the true count is unknown, the object stays
  if (ddl_debug & kDebugDbase) {
    ddl_node_t *n = node_of(o);
    tavs_dbgout("db_clear_ref: %p id %d oid %x %s (%s) %d->%d", o, int(h->do_id), h->do_oid,
                n ? ddl_node_name(n) : "", who(user), h->do_refcount,
                h->do_refcount ? h->do_refcount - 1 : 0);
  }
  DbLock lock(db);
  if (h->do_refcount == 0)
    return; // already being freed
  uint16_t now = --h->do_refcount;
  if (now >= 2)
    return;
  if (now == 1) {
    ddl_node_t *n = node_of(o), *dn = n;
    if (dn && dn->dn_type == TYPE_OBJREF)
      dn = ddl_node_ref(dn);
    if (!node_has(n, DNF_REMOVE_EMPTY) || h->do_parent == DB_OFFSET_NULL)
      return;
    bool empty = dom_is_container_model(m) ? dom_empty(db, o, dn) : db_object_empty(o, dn);
    if (!empty)
      return;
  }
  object_free(db, o);
}

namespace {
void *lookup_child(void *db, void *o, ddl_node_t *n, int options, const char *what) {
  DbLock lock(db);
  void *r = dom_get_child(o, n, options);
  trace_lookup(what, o, n, r);
  return make_ref_held(db, r, 1);
}
} // namespace

extern "C" void *db_get_child(void *db, void *o, ddl_node_t *n) {
  if (!o || !n)
    return nullptr;
  return lookup_child(db, o, n, 0, "db_get_child");
}

extern "C" void *db_get_child_active(void *db, void *o, ddl_node_t *n) {
  if (!o || !n)
    return nullptr;
  return lookup_child(db, o, n, 1, "db_get_active_child");
}

extern "C" void *db_get_child_aid(void *db, void *o, unsigned aid) {
  if (!o)
    return nullptr;
  ddl_node_t *c = dnp_find_by_aid(dop_node_deref(o), aid);
  return c ? db_get_child(db, o, c) : nullptr;
}

extern "C" void *db_get_child_by_name_active(void *db, void *o, const char *name) {
  if (!o || !name)
    return nullptr;
  for (ddl_node_t *c = ddl_node_children(dop_node_deref(o)); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return db_get_child_active(db, o, c);
  return nullptr;
}

extern "C" void *db_first_element(void *db, void *ctn, const void *key, int key_length,
                                  int options) {
  if (!ctn)
    return nullptr;
  DbLock lock(db);
  void *e = dom_row(ctn)->dm_first_element(db, ctn, key, key_length, nullptr, options);
  return make_ref_held(db, e, 1);
}

extern "C" void *db_next_element(void *db, void *ctn, void *prev, const void *key, int key_length,
                                 int options) {
  if (!ctn)
    return nullptr;
  DbLock lock(db);
  void *e = dom_row(ctn)->dm_next_element(db, ctn, prev, key, key_length, nullptr, options);
  return make_ref_held(db, e, 1);
}

extern "C" void *db_get_next_traverse(void *db, void *ctn, void *prev, int) {
  if (!ctn)
    return nullptr;
  DbLock lock(db);
  const dom_model_t *r = dom_row(ctn);
  void *e = prev ? r->dm_next_element(db, ctn, prev, nullptr, 0, nullptr, 0)
                 : r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0);
  make_ref_held(db, e, 1);
  if (prev)
    db_clear_ref(db, prev, 1);
  return e;
}

extern "C" int db_check_idents(ddl_node_t *node, const char **out, const char *const *texts,
                               char *scratch, int scratch_size, uint32_t flags) {
  for (int i = 0; i < kMaxIdents; i++)
    out[i] = nullptr;
  if (!node || !texts)
    return 0;
  int count = 0;
  int i = 0;
  for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name && i < kMaxIdents; c++, i++) {
    const char *t = texts[i];
    if (!t)
      continue;
    if (count == node->dn_nidents)
      return 0;
    count++;
    out[i] = t;
    bool wildcard = (flags & DTF_GROUPS) && ddl_groups_is_wildcard(t);
    if (!wildcard && c->dn_type < TYPE_COUNT && (type_info[c->dn_type].ti_flags & TF_CANON_KEY)) {
      if (!scratch || scratch_size <= 0)
        return 0;
      if (ddl_type_canonicalize(c, t, scratch, scratch_size) != 0)
        return 0;
      int used = int(strlen(scratch)) + 1;
      out[i] = scratch;
      scratch += used;
      scratch_size -= used;
    }
  }
  return count == node->dn_nidents;
}
