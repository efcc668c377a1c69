// Edit sessions and the configuration locker. At most 32 sessions (ids 0 to
// 31) live in the session tree of the database header, shared by every
// process that maps the file and changed only under the database lock.
// Sessions of dead processes are reclaimed when room is needed. Each process
// keeps a small stack saying which of its sessions is current for which
// open database (by descriptor).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "ddl_store.h"
#include "store_internal.h"

using namespace tavix::varnel;

extern "C" {
// Keeps edit sessions as 176-byte records allocated in the shared file and held in the header's
// session tree, looked up by a 16-bit id under DbLock. Creation takes the lowest free id below 32,
// dropping sessions of dead processes when none is free. Dropping a session releases its
// configuration lock and frees it unless held. Deleting a session clears the header's locker and
// private-edit links when they name it. A per-process stack of up to seven (id, descriptor) pairs
// sets db_user_info_ref_uid, the current session that calls given no id act on.
typedef struct db_user_session {
  dbm_patnode_t us_node;
  // The session's logical-system record, or DB_OFFSET_NULL; db_config_unlock releases that
  // record's lock instead of the header's.
  db_offset_t us_lr;
  uint32_t us_login;
  // Seconds since the epoch of the last activity, refreshed by db_user_info_notidle.
  uint32_t us_activity;
  // Owning process; 0 makes db_user_info_drop_dead treat the session as dead.
  int32_t us_pid;
  uint16_t us_id;
  uint16_t us_flags;
  char us_user[65];
  char us_banner[70];
  char us_tty[8];
  uint8_t us_reserved;
} db_user_session_t;

// Id of the current session, 0xFFFF for none.
uint16_t db_user_info_ref_uid = 0xFFFF;
}
// The records live in the shared file, so every process must agree on this size and these offsets.
static_assert(sizeof(db_user_session_t) == 176);
static_assert(offsetof(db_user_session_t, us_id) == 28);
static_assert(offsetof(db_user_session_t, us_user) == 32);
static_assert(offsetof(db_user_session_t, us_banner) == 97);
static_assert(offsetof(db_user_session_t, us_tty) == 167);

#define US_HELD 0x1
#define US_DROPPED 0x2
#define US_PRIVATE 0x4
#define US_COMMIT_SYNC 0x20

namespace {

// A pushed session id with the descriptor of the database it was pushed for (-1 without one).
struct StackEntry {
  uint16_t id;
  int fd;
};
StackEntry g_stack[8];
int g_depth; // entries in use, at most 7

dbm_patroot_t *tree(void *db) {
  return &db_header(db)->dh_sessions;
}

// Makes current the most recently pushed session for this descriptor, or for any database when the
// descriptor is 0 or below. A handle's own descriptor overrides fd; with no match the current id
// becomes 0xFFFF.
void reselect(void *db, int fd = -1) {
  if (db)
    fd = dbm_fd(db);
  db_user_info_ref_uid = 0xFFFF;
  for (int i = g_depth - 1; i >= 0; i--)
    if (fd <= 0 || g_stack[i].fd == fd) {
      db_user_info_ref_uid = g_stack[i].id;
      return;
    }
}

} // namespace

// The session with that id, or null for an out-of-range id or an empty tree.
extern "C" db_user_session_t *db_user_info(void *db, int id) {
  if (!db || id < 0 || id > 0xFFFF)
    return nullptr;
  DbLock lock(db);
  if (tree(db)->pr_top == DB_OFFSET_NULL)
    return nullptr;
  uint16_t key = uint16_t(id);
  return static_cast<db_user_session_t *>(dbm_patricia_get(tree(db), 2, &key));
}

extern "C" int db_user_info_add(void *db, db_user_session_t *s) {
  DbLock lock(db);
  return dbm_patricia_add(tree(db), s) ? 0 : 1;
}

// Clears any header link naming the record before freeing it, so neither link is left pointing at
// freed space. Returns 1, with nothing changed, when the record is not in the tree.
extern "C" int db_user_info_delete(void *db, db_user_session_t *s) {
  DbLock lock(db);
  if (!dbm_patricia_delete(tree(db), s))
    return 1;
  db_header_t *h = db_header(db);
  if (bp(h->dh_locker) == s)
    h->dh_locker = DB_OFFSET_NULL;
  if (bp(h->dh_private_edit) == s)
    h->dh_private_edit = DB_OFFSET_NULL;
  dbm_free(db, s);
  return 0;
}

extern "C" int db_user_info_clear(void *db, int id) {
  db_user_session_t *s = db_user_info(db, id);
  return s ? db_user_info_delete(db, s) : 0;
}

// Deletes the first session until the tree is empty, stopping if a delete fails so the loop cannot
// spin on the same record.
extern "C" void db_user_info_clear_all(void *db) {
  if (!db)
    return;
  DbLock lock(db);
  while (void *s = dbm_patricia_find_next(tree(db), nullptr))
    if (db_user_info_delete(db, static_cast<db_user_session_t *>(s)) != 0)
      break;
  db_header(db)->dh_locker = DB_OFFSET_NULL;
  db_header(db)->dh_private_edit = DB_OFFSET_NULL;
}

// A null session pushes id 0xFFFF. Once seven entries are in use the push is not recorded, though
// the session still becomes current.
extern "C" db_user_session_t *db_user_info_push(void *db, db_user_session_t *s) {
  uint16_t id = s ? s->us_id : 0xFFFF;
  if (g_depth < 7)
    g_stack[g_depth++] = StackEntry{id, db ? dbm_fd(db) : -1};
  db_user_info_ref_uid = id;
  return s;
}

extern "C" void db_user_info_pop(void *db) {
  if (g_depth > 0)
    g_depth--;
  reselect(db);
}

extern "C" uint16_t *db_user_info_ref_set(void *db, int fd) {
  reselect(db, fd);
  return &db_user_info_ref_uid;
}

// Copies the current session id into the global db_user.
extern "C" uint16_t db_user_refresh(void) {
  return db_user = db_user_info_ref_uid;
}

extern "C" void db_user_info_notidle(void *db, db_user_session_t *s) {
  if (!s)
    s = db_user_info(db, db_user_info_ref_uid);
  if (s)
    s->us_activity = uint32_t(time(nullptr));
}

// An id of 0xFFFF means the current session; the banner is cut to 69 characters and the session
// marked active. Returns 0 either way.
extern "C" int db_user_info_banner(void *db, int id, const char *text) {
  db_user_session_t *s = db_user_info(db, id == 0xFFFF ? db_user_info_ref_uid : id);
  if (!s)
    return 0;
  snprintf(s->us_banner, sizeof s->us_banner, "%s", text ? text : "");
  db_user_info_notidle(db, s);
  return 0;
}

extern "C" void db_user_info_tty(void *db, const char *path) {
  db_user_session_t *s = db_user_info(db, db_user_info_ref_uid);
  if (!s || !path)
    return;
  // "/dev/ttyS0" is stored as "S0" and "/dev/pts/12" as "pts/12", cut to 7 characters.
  if (strncmp(path, "/dev/tty", 8) == 0)
    path += 8;
  else if (strncmp(path, "/dev/pts", 8) == 0)
    path += 5;
  snprintf(s->us_tty, sizeof s->us_tty, "%s", path);
}

// Points the header's private-edit link at the first session, in key order, marked private and not
// dropped; 0 with the link cleared when there is none.
extern "C" int db_private_edits(void *db) {
  DbLock lock(db);
  db_header_t *h = db_header(db);
  h->dh_private_edit = DB_OFFSET_NULL;
  for (void *m = dbm_patricia_find_next(tree(db), nullptr); m;
       m = dbm_patricia_find_next(tree(db), m)) {
    auto *s = static_cast<db_user_session_t *>(m);
    if ((s->us_flags & US_PRIVATE) && !(s->us_flags & US_DROPPED)) {
      bp_set(h->dh_private_edit, s);
      return 1;
    }
  }
  return 0;
}

// Returns 0xFFFF when there is no current session, else whether a private-edit session was found.
extern "C" int db_user_info_private(void *db) {
  db_user_session_t *s = db_user_info(db, db_user_info_ref_uid);
  if (!s)
    return 0xFFFF;
  s->us_flags |= US_PRIVATE;
  snprintf(s->us_banner, sizeof s->us_banner, "%s", "private [edit]");
  return db_private_edits(db);
}

// The next record is fetched before cb runs, so cb may delete the one it is given. The current
// session is skipped unless self, and a nonzero cb result stops the walk with 1.
extern "C" int db_user_info_traverse(void *db, db_user_info_cb cb, int self, void *arg) {
  if (!db || !cb)
    return 0;
  DbLock lock(db);
  for (void *m = dbm_patricia_find_next(tree(db), nullptr); m;) {
    void *next = dbm_patricia_find_next(tree(db), m);
    auto *s = static_cast<db_user_session_t *>(m);
    if ((self || s->us_id != db_user_info_ref_uid) && cb(db, s, arg))
      return 1;
    m = next;
  }
  return 0;
}

extern "C" int db_user_info_count(void *db, int self) {
  int n = 0;
  db_user_info_traverse(
      db,
      [](void *, db_user_session_t *, void *a) {
        ++*static_cast<int *>(a);
        return 0;
      },
      self, &n);
  return n;
}

// With a name, the locker of that logical system (null for an unknown name); without one, the
// database-wide locker.
extern "C" db_user_session_t *db_get_exlocker(void *db, const char *name) {
  if (!db)
    return nullptr;
  DbLock lock(db);
  if (name) {
    db_lr_info_t *r = db_lr_info_get(db, name);
    return r ? bp<db_user_session_t>(r->li_locker) : nullptr;
  }
  return bp<db_user_session_t>(db_header(db)->dh_locker);
}

// Writes the link db_get_exlocker reads; a null session clears it. 1 for a null handle or an
// unknown name.
extern "C" int db_set_exlocker(void *db, const char *name, db_user_session_t *s) {
  if (!db)
    return 1;
  DbLock lock(db);
  db_offset_t *w = &db_header(db)->dh_locker;
  if (name) {
    db_lr_info_t *r = db_lr_info_get(db, name);
    if (!r)
      return 1;
    w = &r->li_locker;
  }
  if (s)
    bp_set(*w, s);
  else
    *w = DB_OFFSET_NULL;
  return 0;
}

// A session tied to a logical system releases only that system's lock, and only when it holds it.
// Otherwise the header's lock is cleared when this session holds it.
extern "C" void db_config_unlock(void *db, db_user_session_t *s) {
  if (!db)
    return;
  DbLock lock(db);
  bool own = !s;
  if (!s)
    s = db_user_info(db, db_user_info_ref_uid);
  if (s) {
    if (auto *r = bp<db_lr_info_t>(s->us_lr)) {
      if (bp(r->li_locker) == s)
        r->li_locker = DB_OFFSET_NULL;
      return;
    }
  }
  db_header_t *h = db_header(db);
  if (s ? bp(h->dh_locker) == s : (own && h->dh_locker == DB_OFFSET_NULL))
    h->dh_locker = DB_OFFSET_NULL;
}

extern "C" int db_is_commit_sync(void *db) {
  DbLock lock(db);
  db_header_t *h = db_header(db);
  auto *s = h ? bp<db_user_session_t>(h->dh_locker) : nullptr;
  return s && (s->us_flags & US_COMMIT_SYNC) ? 1 : 0;
}

// A session is alive only when not dropped, has a pid, and kill with signal 0 succeeds or is
// refused with EPERM. Held sessions are spared unless include_held.
extern "C" int db_user_info_drop_dead(void *db, int include_held) {
  if (!db)
    return 0;
  DbLock lock(db);
  for (void *m = dbm_patricia_find_next(tree(db), nullptr); m;) {
    void *next = dbm_patricia_find_next(tree(db), m);
    auto *s = static_cast<db_user_session_t *>(m);
    if ((s->us_flags & US_HELD) && !include_held) {
      m = next;
      continue;
    }
    bool alive = false;
    if (!(s->us_flags & US_DROPPED) && s->us_pid != 0) {
      // EPERM: the process lives under another user; it is not dead.
      alive = kill(s->us_pid, 0) == 0 || errno == EPERM;
    }
    if (!alive)
      db_user_info_delete(db, s);
    m = next;
  }
  return 0;
}

// The free-id search runs up to three passes: none cleaned, then dead unheld sessions dropped,
// then dead held ones too. With ids 0 to 31 taken and id 5's process gone, pass 1 frees 5 and the
// scan picks it.
extern "C" db_user_session_t *db_user_info_create(void *db, const char *user, int pid, int *out) {
  if (!db)
    return nullptr;
  DbLock lock(db);
  int id = -1;
  for (int pass = 0; pass < 3 && id < 0; pass++) {
    if (pass > 0)
      db_user_info_drop_dead(db, pass - 1);
    for (int i = 0; i < 32; i++)
      if (!db_user_info(db, i)) {
        id = i;
        break;
      }
  }
  if (id < 0)
    return nullptr;
  // The zeroed allocation leaves flags, banner and tty empty.
  auto *s = static_cast<db_user_session_t *>(dbm_calloc(db, 1, sizeof(db_user_session_t)));
  if (!s)
    return nullptr;
  dbm_patricia_node_init_length(&s->us_node, 0);
  s->us_lr = DB_OFFSET_NULL;
  s->us_id = uint16_t(id);
  snprintf(s->us_user, sizeof s->us_user, "%s", user ? user : "");
  s->us_login = s->us_activity = uint32_t(time(nullptr));
  s->us_pid = pid;
  if (out)
    *out = id;
  // The new session becomes current before it is added; an add failure is only logged and the
  // record still returned.
  db_user_info_push(db, s);
  if (db_user_info_add(db, s) != 0 && debug_on(kDebugNetconf))
    tavs_dbgout("could not add login: %s", s->us_user);
  // When the client names a logical system, the session is linked to its record, creating the
  // record if needed.
  if (const char *lr = tavs_client_data.tcd_lsys_name) {
    void *r = db_lr_info_get(db, lr);
    if (!r)
      r = db_lr_info_create(db, lr);
    if (r)
      bp_set(s->us_lr, r);
    else if (debug_on(kDebugNetconf))
      tavs_dbgout("could not add LR info: %s", lr);
  }
  return s;
}

// A negative id means the current session; unless held, its configuration lock is released first.
// The current session is popped and db_user reset, then the record is looked up again by id and
// marked dropped. The private-edit link is re-elected, and the record is freed unless held.
extern "C" int db_user_info_drop(void *db, int id) {
  db_user_session_t *s = db_user_info(db, id < 0 ? db_user_info_ref_uid : id);
  if (!s)
    return 1;
  DbLock lock(db);
  if (!(s->us_flags & US_HELD))
    db_config_unlock(db, s);
  uint16_t sid = s->us_id;
  if (sid == db_user_info_ref_uid) {
    db_user = 0xFFFF;
    db_user_info_pop(db);
  }
  s = db_user_info(db, sid);
  if (!s)
    return 1;
  s->us_flags |= US_DROPPED;
  db_private_edits(db);
  if (s->us_flags & US_HELD)
    return 0;
  return db_user_info_delete(db, s);
}

// Sets up the header's empty session tree that every other call here searches.
extern "C" void db_user_info_init_tree(void *db) {
  dbm_patricia_root_init(&db_header(db)->dh_sessions, 0, 2, 16);
}
