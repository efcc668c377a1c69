// The configuration database file: its 1452-byte user header and the handle
// words this library keeps in the engine header, open and create, the sanity
// check, login and logout of edit sessions, sync and close, and the queries
// for pending installs, commits and reboots.
// Invariant: a database handed out by an open has passed the sanity check and
// has every tree root of its header initialised.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <dlfcn.h>

#include "ddl_store.h"
#include "ddl_util.h"
#include "logging.h"
#include "store_internal.h"
#include "sysroot.h"

using namespace varnel;

extern "C" void db_groups_apply_init_tree(void *db);

static_assert(sizeof(db_header_t) == DB_HEADER_SIZE);
static_assert(offsetof(db_header_t, dh_last_oid) == 4);
static_assert(offsetof(db_header_t, dh_root) == 8);
static_assert(offsetof(db_header_t, dh_annotations) == 16);
static_assert(offsetof(db_header_t, dh_sessions) == 24);
static_assert(offsetof(db_header_t, dh_object_info) == 32);
static_assert(offsetof(db_header_t, dh_lr_info) == 40);
static_assert(offsetof(db_header_t, dh_apply_groups) == 48);
static_assert(offsetof(db_header_t, dh_oidmap) == 56);
static_assert(offsetof(db_header_t, dh_graft_paths) == 64);
static_assert(offsetof(db_header_t, dh_locker) == 72);
static_assert(offsetof(db_header_t, dh_private_edit) == 76);
static_assert(offsetof(db_header_t, dh_notify) == 80);
static_assert(offsetof(db_header_t, dh_not_configured) == 116);
static_assert(offsetof(db_header_t, dh_daemons2) == 152);
static_assert(offsetof(db_header_t, dh_daemon_seq) == 188);
static_assert(offsetof(db_header_t, dh_deletions) == 1212);
static_assert(offsetof(db_header_t, dh_reserved1220) == 1220);
static_assert(offsetof(db_header_t, dh_ifrange_paths) == 1232);
static_assert(offsetof(db_header_t, dh_constraints) == 1240);
static_assert(offsetof(db_header_t, dh_groups_info) == 1264);
static_assert(offsetof(db_header_t, dh_pgroups) == 1268);
static_assert(offsetof(db_header_t, dh_version) == 1272);
static_assert(offsetof(db_header_t, dh_version_tree) == 1276);
static_assert(offsetof(db_header_t, dh_version_deletions) == 1284);
static_assert(offsetof(db_header_t, dh_master_password) == 1292);
static_assert(offsetof(db_header_t, dh_reserved1296) == 1296);
static_assert(offsetof(db_header_t, dh_reserved1300) == 1300);
static_assert(offsetof(dbm_engine_header_t, eh_pkg_seq) == 16);
static_assert(offsetof(dbm_engine_header_t, eh_db_flags) == 1296);
static_assert(offsetof(dbm_engine_header_t, eh_ctime_sec) == 1300);
static_assert(offsetof(dbm_engine_header_t, eh_ctime_usec) == 1304);

namespace {

dbm_engine_header_t *engine(void *db) {
  return static_cast<dbm_engine_header_t *>(db);
}

unsigned long g_sanity_calls; // process-wide sanity-check counter (unguarded)

// Path-table getters are bound by name: libmoxet is not a load-time
// dependency of this library.
std::string path_entry(const char *getter, const char *fallback) {
  using fn = const char *(*)(void);
  auto g = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, getter));
  if (const char *p = g ? g() : nullptr)
    return p;
  return tavix::sysroot_path(fallback);
}

int cluster_enabled() {
  using fn = int (*)(void);
  auto f = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, "nmchassis_cluster_is_enabled"));
  return f ? f() : 0;
}

// Fills the header of a database the engine has just created.
void init_created(void *db, int kind) {
  db_header_t *h = db_header(db);
  memset(h, 0, sizeof *h);
  h->dh_root = DB_OFFSET_NULL;
  h->dh_locker = DB_OFFSET_NULL;
  h->dh_private_edit = DB_OFFSET_NULL;
  h->dh_reserved1220 = 0xFFFFFFFFu;
  h->dh_groups_info = DB_OFFSET_NULL;
  h->dh_pgroups = DB_OFFSET_NULL;
  h->dh_master_password = DB_OFFSET_NULL;
  h->dh_reserved1296 = 0xFFFFFFFFu;
  h->dh_kind = static_cast<uint32_t>(kind);
  if (kind & DB_KIND_VERSIONED) {
    h->dh_version = 1;
    db_version_info_init_tree(db);
  } else {
    h->dh_version = 0;
  }
  // The version tree's root is empty in an unversioned database as well, so
  // that every tree root of a new header reads as empty.
  if (!(kind & DB_KIND_VERSIONED))
    dbm_patricia_root_init(&h->dh_version_tree, 0, 4, 0);
  tavs_client_data.tcd_versioned_db = (kind & DB_KIND_VERSIONED) ? 1 : 0;
  db_comment_init_tree(db);
  db_user_info_init_tree(db);
  db_object_info_init_tree(db);
  db_lr_info_init_tree(db);
  db_groups_apply_init_tree(db);
  // Graft paths and interface-range paths: trees of texts held by pointer.
  dbm_patricia_root_init(&h->dh_graft_paths, 1, 1024, 0);
  dbm_patricia_root_init(&h->dh_ifrange_paths, 1, 1024, 0);
  ddop_proot_init(db);
  db_check_constraint_init_tree(db);

  ddl_oidmap_set_size(0);
  uint32_t size = ddl_oidmap_get_size();
  h->dh_oidmap.om_length = size;
  h->dh_oidmap.om_map = DB_OFFSET_NULL;
  if (void *map = dbm_calloc(db, 1, size))
    bp_set(h->dh_oidmap.om_map, map);

  uint32_t n = dbs_daemon_count();
  if (n > 256)
    n = 256;
  uint32_t up = static_cast<uint32_t>(time(nullptr) - system_boottime());
  for (uint32_t i = 0; i < n; i++)
    h->dh_daemon_seq[i] = up;
  db_flags_clear(db, DBF_NO_ROOT);
}

// The header words an existing file is read by at once: the object-id map
// and the root must lie inside the file, or the file is refused like one
// whose allocator is unsound (a damaged file must not be read out of bounds).
bool header_sound(void *db) {
  db_header_t *h = db_header(db);
  uintptr_t lo = reinterpret_cast<uintptr_t>(db), hi = lo + dbm_size(db);
  auto inside = [&](const void *p, size_t n) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo && a <= hi && n <= hi - a;
  };
  if (h->dh_oidmap.om_length > 0x200000)
    return false;
  if (h->dh_oidmap.om_map != DB_OFFSET_NULL &&
      !inside(dbm_based_get(&h->dh_oidmap.om_map, DB_OFFSET_NULL), h->dh_oidmap.om_length))
    return false;
  if (h->dh_root != DB_OFFSET_NULL) {
    auto *r = static_cast<const ddl_object_t *>(dbm_based_get(&h->dh_root, DB_OFFSET_NULL));
    if (!inside(r, sizeof(ddl_object_t)) || r->do_size < sizeof(ddl_object_t) ||
        !inside(r, r->do_size))
      return false;
  }
  return true;
}

void *open_worker(const char *path, int *flags, int kind) {
  std::string def;
  if (!path) {
    def = path_entry("path_veltrin_db", "/var/run/db/veltrin.db");
    path = def.c_str();
  }
  void *db = dbm_open(path, dbm_compat_address(path), DB_HEADER_SIZE, DB_INITIAL_SIZE, flags);
  if (!db)
    return nullptr;
  db_lock(db);
  if (db_sanity_check(db) != 0 || (!(*flags & DBM_OUT_CREATED) && !header_sound(db))) {
    static const char *const fields[] = {"filename", nullptr};
    logging_event(LOG_ERR, "UI_DBASE_INSANE_OPEN", fields,
                  "UI_DBASE_INSANE_OPEN: database sanity check failed for file '%s'", path);
    db_unlock(db);
    dbm_close(db);
    return nullptr;
  }
  if (*flags & DBM_OUT_CREATED) {
    init_created(db, kind);
  } else {
    db_header_t *h = db_header(db);
    tavs_client_data.tcd_versioned_db = (h->dh_kind & DB_KIND_VERSIONED) ? 1 : 0;
    ddl_oidmap_set_size(h->dh_oidmap.om_length);
  }
  db_unlock(db);
  return db;
}

} // namespace

extern "C" void db_lock(void *db) {
  if (!db)
    return;
  if (ddl_debug & kDebugAnnoying)
    tavs_dbgout("flocking database");
  dbm_lock(db);
}

extern "C" void db_unlock(void *db) {
  if (!db)
    return;
  if (ddl_debug & kDebugAnnoying)
    tavs_dbgout("funlocking database");
  dbm_unlock(db);
}

extern "C" void *db_open2(const char *path, int *created, int *sessions_reset, int open_flags,
                          int kind) {
  if (created)
    *created = 0;
  if (sessions_reset)
    *sessions_reset = 0;
  std::string def;
  if (!path) {
    if (kind == 16 && tavs_client_data.tcd_lsys_name && cluster_enabled() == 0)
      def = path_entry("path_veltrin_lr_db", "/var/run/db/lr-veltrin.db");
    else
      def = path_entry("path_veltrin_db", "/var/run/db/veltrin.db");
    path = def.c_str();
  }
  int flags = open_flags | 0x0C;
  void *db = open_worker(path, &flags, kind);
  if (!db)
    return nullptr;
  if ((flags & DBM_OUT_CREATED) && created)
    *created = 1;
  if (flags & DBM_OUT_RESELECT) {
    if (sessions_reset)
      *sessions_reset = 1;
    db_user_info_ref_set(db, dbm_fd(db));
  }
  return db;
}

extern "C" void *db_open(const char *path, int *sessions_reset, int switch1, int switch2,
                         int kind) {
  int flags = (switch1 ? 0x10 : 0) | (switch2 ? 0x20 : 0);
  return db_open2(path, nullptr, sessions_reset, flags, kind);
}

extern "C" int db_initialize(void *db) {
  void *root =
      db_object_create(db, nullptr, dnp_find_root_config(), nullptr, nullptr, 0, nullptr, 0, 0, 0);
  db_root_set(db, root);
  // The create's own reference: the root word now holds one of its own.
  db_clear_ref(db, root, 0);
  db_flags_clear(db, DBF_CHANGED | DBF_ALL_CHANGED);
  db_update_ctime(db);
  return 0;
}

extern "C" int db_login(void *db, const char *user, int pid, int *session) {
  if (!db)
    return 1;
  DbLock lock(db);
  return db_user_info_create(db, user, pid, session) ? 0 : 1;
}

extern "C" int db_logout(void *db, int session) {
  DbLock lock(db);
  return db_user_info_drop(db, session > 31 ? -1 : session);
}

extern "C" int db_sync(void *db) {
  int rc = dbm_sync(db);
  sync();
  return rc;
}

extern "C" int db_close(void *db) {
  if (!db)
    return -1;
  int fd = dbm_fd(db);
  dbm_sync(db);
  int rc = dbm_close(db);
  db_user_info_ref_set(nullptr, fd);
  return rc;
}

extern "C" db_header_t *db_header(void *db) {
  return db ? static_cast<db_header_t *>(dbm_header(db)) : nullptr;
}

extern "C" void *sdb_header(void *db) {
  return db ? dbm_header(db) : nullptr;
}

extern "C" void db_update_ctime(void *db) {
  if (!db)
    return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  engine(db)->eh_ctime_sec = static_cast<uint32_t>(tv.tv_sec);
  engine(db)->eh_ctime_usec = static_cast<uint32_t>(tv.tv_usec);
}

extern "C" void db_flags_set(void *db, uint32_t bits) {
  if (db)
    engine(db)->eh_db_flags |= bits;
}
extern "C" void db_flags_clear(void *db, uint32_t bits) {
  if (db)
    engine(db)->eh_db_flags &= ~bits;
}
extern "C" int db_flags_isset(void *db, uint32_t bits) {
  return db ? (engine(db)->eh_db_flags & bits) != 0 : 0;
}
extern "C" long db_get_ctime(void *db) {
  return db ? static_cast<long>(static_cast<int32_t>(engine(db)->eh_ctime_sec)) : 0;
}

extern "C" int db_sanity_check(void *db) {
  if (!db)
    return dbm_mal_verify(nullptr, 1) == 0 ? 0 : 1;
  size_t size = dbm_size(db);
  if (size >= 0x20000 && !(ddl_debug & kDebugInsane)) {
    g_sanity_calls++;
    if (g_sanity_calls % (size / 0x10000) != 0)
      return 0;
  }
  DbLock lock(db);
  return dbm_mal_verify(db, 1) == 0 ? 0 : 1;
}

namespace {
bool readable(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}
} // namespace

extern "C" int install_is_pending(void) {
  return readable(tavix::sysroot_path("/var/run/pkg-reboot-pending"));
}
extern "C" int db_commit_is_pending(void) {
  return readable(tavix::sysroot_path("/var/run/commit_at"));
}
extern "C" int db_commit_activation_is_pending(void) {
  return readable(
      path_entry("path_veltrin_commit_activation_ipcfile", "/var/run/db/commit_activate"));
}
extern "C" int reboot_is_pending(void) {
  std::string p = tavix::sysroot_path("/var/run/shutdown.pid");
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  // A process that holds the lock on the pid file is shutting the system down.
  int busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return busy;
}
extern "C" int schema_merge_is_pending(int fd) {
  if (fd < 0)
    return 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    tavs_error("flock returned error: %d: %s", e, strerror(e));
    close(fd);
    return 1;
  }
  return 0;
}
extern "C" int qenu_schema_operation_cleanup(int fd) {
  if (fd >= 0) {
    flock(fd, LOCK_UN);
    close(fd);
  }
  return 0;
}
