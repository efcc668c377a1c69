// The configuration database file: its 1452-byte user header and the handle
// words this library keeps in the engine header, open and create, the sanity
// check, login and logout of edit sessions, sync and close, and the queries
// for pending installs, commits and reboots.
// Invariant: a database handed out by an open has passed the sanity check and
// the header checks (in time that does not grow with the file); what lies
// below the header's roots is checked where it is read.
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

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include <dlfcn.h>

#include "ddl_views.h"
#include "ddl_store.h"
#include "ddl_util.h"
#include "logging.h"
#include "store_internal.h"
#include "sysroot.h"

using namespace tavix::varnel;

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

int cluster_enabled() {
  using fn = int (*)(void);
  auto f = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, "nmchassis_cluster_is_enabled"));
  return f ? f() : 0;
}

// Fills the header of a database the engine has just created.
void init_created(void *db, int kind) {
  db_header_t *h = db_header(db);
  // A creator killed after it linked the object-id map, before it marked the
  // header done, leaves that map in the file, where the open's reclaim keeps
  // it (the half-made header refers to it): laying the header again gives it
  // back first. A word that names no live block of the file is refused by
  // dbm_free and changes nothing; a new file's header is all zero.
  if (h->dh_oidmap.om_map != DB_OFFSET_NULL && h->dh_oidmap.om_map != 0)
    dbm_free(db, dbm_based_get(&h->dh_oidmap.om_map, DB_OFFSET_NULL));
  memset(h, 0, sizeof *h);
  // The map is the one block a new header refers to, made first, while
  // every other word of the header is still zero: the open after a creator
  // killed between making and linking it frees the blocks no word of the
  // file points into, and a header's empty-root markers and the map's length
  // could read as words inside the unlinked map.
  ddl_oidmap_set_size(0);
  uint32_t size = ddl_oidmap_get_size();
  void *map = dbm_calloc(db, 1, size);
  if (map && dbm_fault_hook)
    dbm_fault_hook("create.alloc");
  if (map)
    bp_set(h->dh_oidmap.om_map, map);
  else
    h->dh_oidmap.om_map = DB_OFFSET_NULL;
  if (dbm_fault_hook)
    dbm_fault_hook("create.map");
  h->dh_oidmap.om_length = size;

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
  // Graft paths and interface-range paths: records keyed by the 4-byte
  // object id.
  db_graft_path_init_tree(db);
  db_intf_range_path_init_tree(db);
  ddop_proot_init(db);
  db_check_constraint_init_tree(db);

  uint32_t n = dbs_daemon_count();
  if (n > 256)
    n = 256;
  uint32_t up = static_cast<uint32_t>(time(nullptr) - system_boottime());
  for (uint32_t i = 0; i < n; i++)
    h->dh_daemon_seq[i] = up;
  db_flags_clear(db, DBF_NO_ROOT);
}

// The checks an open makes of an existing file, in time that does not grow
// with it: the header words read at once (the object-id map), the roots of
// the header's trees, the root object, the groups-info root and the root
// record of the persisted groups view. Everything below them is checked
// where a reader meets it (checked.cpp, the engine's trees), so a damage
// there fails the read that meets it instead of the open.
class HeaderCheck {
public:
  explicit HeaderCheck(void *db)
      : db_(db), lo_(reinterpret_cast<uintptr_t>(db)), hi_(lo_ + dbm_size(db)),
        base_(dbm_page_word(db) & ~uintptr_t{1}) {}

  bool inside(const void *p, size_t n, uintptr_t align = 1) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo_ && a <= hi_ && n <= hi_ - a && a % align == 0;
  }

  // A tree root: a sane key layout and, unless empty, a top node inside the
  // file with its key.
  bool tree(const dbm_patroot_t *root) const {
    if (!inside(root, sizeof *root, 4) || root->pr_key_bytes > DBM_PAT_MAX_KEY)
      return false;
    if (root->pr_top == DB_OFFSET_NULL || root->pr_top == 0)
      return true;
    auto *top = reinterpret_cast<const dbm_patnode_t *>(base_ + root->pr_top);
    size_t key = sizeof(dbm_patnode_t) + root->pr_key_offset;
    return inside(top, sizeof *top, 4) && inside(top, key) && live(top, sizeof *top) &&
           (top->pn_bit == 0xffff || top->pn_left == DB_OFFSET_NULL ||
            top->pn_right == DB_OFFSET_NULL);
  }

  // A record of the file starts a block in use, as its header says (constant
  // time). A header an earlier state left inside a free block passes; the
  // open after an unclean close, which walks the heap, finds those
  // (header_trees_live).
  bool live(const void *p, size_t n) const {
    return dbm_page_word(db_) == 0 || dbm_block_live(db_, p, n) != 0;
  }

  // The root object: a live block of the heap holding a container of its
  // size, without a parent, with a sound child tree root. A file without
  // one is one whose writer was killed before it made or set its root: it
  // has handed out no object id past the root's own. A null root word in a
  // file that has would hide every object of it (and the next caller that
  // asks for the root would be given a new, empty one).
  bool root(const db_offset_t &w, uint32_t last_oid) const {
    if (w == DB_OFFSET_NULL)
      return last_oid <= 1;
    auto *r = static_cast<ddl_object_t *>(dbm_based_get(&w, DB_OFFSET_NULL));
    if (!inside(r, sizeof(ddl_object_t), 8) || r->do_model != MODEL_SIMPLE || r->do_size < 64 ||
        r->do_size < stored_min_size(MODEL_SIMPLE) || !inside(r, r->do_size) ||
        !live(r, r->do_size) || r->do_parent != DB_OFFSET_NULL || object_at(r) != r ||
        !root_fits(r))
      return false;
    return tree(reinterpret_cast<dbm_patroot_t *>(reinterpret_cast<uint8_t *>(r) + 56));
  }

  // The root record of the persisted groups view: a persisted model, 60
  // bytes or 64 + 4n with its -1 end word, no parent, its links inside the
  // file, a child tree keyed by 4-byte ids.
  bool pgroups(const db_offset_t &w) const {
    if (w == DB_OFFSET_NULL)
      return true;
    auto *r = static_cast<ddl_pgroups_t *>(dbm_based_get(&w, DB_OFFSET_NULL));
    if (!inside(r, sizeof(ddl_pgroups_t), 8))
      return false;
    size_t size = r->pg_obj.do_size;
    if (!model_is_pgroups(r->pg_obj.do_model) || !inside(r, size) ||
        r->pg_obj.do_parent != DB_OFFSET_NULL ||
        (size != sizeof(ddl_pgroups_t) &&
         (size < sizeof(ddl_pgroups_t) + 8 || (size - sizeof(ddl_pgroups_t)) % 4 != 0)))
      return false;
    auto linked = [&](const db_offset_t &l) {
      return l == DB_OFFSET_NULL ||
             inside(dbm_based_get(&l, DB_OFFSET_NULL), sizeof(ddl_object_t), 8);
    };
    if (!linked(r->pg_dop))
      return false;
    if (size > sizeof(ddl_pgroups_t)) {
      size_t n = (size - sizeof(ddl_pgroups_t)) / 4 - 1;
      for (size_t i = 0; i < n; i++)
        if (!linked(r->pg_groups[i]))
          return false;
      if (r->pg_groups[n] != DB_OFFSET_NULL)
        return false;
    }
    return r->pg_children.pr_key_bytes == sizeof(uint32_t) && tree(&r->pg_children);
  }

private:
  void *db_;
  uintptr_t lo_, hi_, base_;
};

// The header words an existing file is read by at once must lie inside the
// file, or the file is refused like one whose allocator is unsound.
bool header_sound(void *db, const char *path) {
  db_header_t *h = db_header(db);
  HeaderCheck c(db);
  const char *why = nullptr;
  if (h->dh_oidmap.om_length > 0x200000 ||
      (h->dh_oidmap.om_map != DB_OFFSET_NULL &&
       !c.inside(dbm_based_get(&h->dh_oidmap.om_map, DB_OFFSET_NULL), h->dh_oidmap.om_length)))
    why = "its object-id map lies outside the file";
  for (dbm_patroot_t *t : {&h->dh_annotations, &h->dh_sessions, &h->dh_object_info, &h->dh_lr_info,
                           &h->dh_apply_groups, &h->dh_graft_paths, &h->dh_deletions,
                           &h->dh_ifrange_paths, &h->dh_constraints, &h->dh_version_tree})
    if (why == nullptr && !c.tree(t))
      why = "a tree root of its header is damaged";
  // The groups-info tree: an 8-byte root the header word refers to.
  if (why == nullptr && h->dh_groups_info != DB_OFFSET_NULL &&
      !c.tree(static_cast<dbm_patroot_t *>(dbm_based_get(&h->dh_groups_info, DB_OFFSET_NULL))))
    why = "its groups-info tree root is damaged";
  if (why == nullptr && !c.root(h->dh_root, h->dh_last_oid))
    why = h->dh_root == DB_OFFSET_NULL ? "its root word is null, yet it has made objects"
                                       : "its root word names no root object";
  // The flag that hides the root (db_root_get answers nothing while it is
  // set) hides every object as a null root word would: a file that has made
  // objects is refused, not opened empty (and its next writer given a new,
  // empty root). Only the header's making clears it, before the root is
  // made; nothing in this library sets it in a file.
  if (why == nullptr && (engine(db)->eh_db_flags & DBF_NO_ROOT) && h->dh_last_oid > 1)
    why = "its flags hide the root, yet it has made objects";
  if (why == nullptr && !c.pgroups(h->dh_pgroups))
    why = "its persisted groups view's root record is damaged";
  // A merge view is a pool environment's header, made in the process that
  // reads through it; a database file never carries that kind, whose root
  // would be sought outside the file.
  if (why == nullptr && (h->dh_kind & DB_KIND_MERGE_VIEW))
    why = "its kind word names a merge view";
  if (why != nullptr)
    logging(LOG_ERR, "%s: refused: a damaged database header: %s", path ? path : "(database)", why);
  return why == nullptr;
}

// The header's records after an unclean close (the open walked the heap):
// every node each header tree links to, by any link, the groups-info root,
// the persisted groups view's root record and the object-id map lie in
// blocks in use. A header page from an earlier state of the file (a lost
// write) can name a block freed since, which the next allocation reuses;
// header_sound checks the tops only, in constant time, and is fooled by a
// header left inside a free block. Linear in the trees, with a mark per node.
// nullptr when they do, else what does not.
const char *header_trees_live(void *db) {
  db_header_t *h = db_header(db);
  LiveBlocks live(db);
  uintptr_t base = dbm_page_word(db) & ~uintptr_t{1};
  size_t bound = dbm_size(db) / sizeof(dbm_patnode_t) + 1;
  std::unordered_set<db_offset_t> seen;
  const char *why = nullptr;
  auto record = [&](const db_offset_t &w, size_t n) {
    return w == DB_OFFSET_NULL || live.starts(dbm_based_get(&w, DB_OFFSET_NULL), n);
  };
  // Every node reached by a link from the top, up or down, checked before it
  // is read; the header checks have put each top inside the file.
  auto nodes = [&](const dbm_patroot_t *root) {
    std::vector<db_offset_t> todo{root->pr_top};
    while (!todo.empty()) {
      db_offset_t o = todo.back();
      todo.pop_back();
      if (o == DB_OFFSET_NULL || o == 0 || !seen.insert(o).second)
        continue;
      auto *n = reinterpret_cast<const dbm_patnode_t *>(base + o);
      if (seen.size() > bound || !live.starts(n, sizeof *n))
        return false;
      todo.push_back(n->pn_left);
      todo.push_back(n->pn_right);
    }
    return true;
  };
  for (const dbm_patroot_t *t :
       {&h->dh_annotations, &h->dh_sessions, &h->dh_object_info, &h->dh_lr_info,
        &h->dh_apply_groups, &h->dh_graft_paths, &h->dh_deletions, &h->dh_ifrange_paths,
        &h->dh_constraints, &h->dh_version_tree})
    if (why == nullptr && !nodes(t))
      why = "a node of a tree of its header lies in no block in use";
  if (why == nullptr && h->dh_groups_info != DB_OFFSET_NULL &&
      (!record(h->dh_groups_info, sizeof(dbm_patroot_t)) ||
       !nodes(
           static_cast<const dbm_patroot_t *>(dbm_based_get(&h->dh_groups_info, DB_OFFSET_NULL)))))
    why = "its groups-info tree lies in no block in use";
  if (why == nullptr && h->dh_pgroups != DB_OFFSET_NULL) {
    auto *r = static_cast<const ddl_pgroups_t *>(dbm_based_get(&h->dh_pgroups, DB_OFFSET_NULL));
    if (!record(h->dh_pgroups, r->pg_obj.do_size) || !nodes(&r->pg_children))
      why = "its persisted groups view lies in no block in use";
  }
  if (why == nullptr && h->dh_oidmap.om_map != DB_OFFSET_NULL && h->dh_oidmap.om_length > 0 &&
      !record(h->dh_oidmap.om_map, h->dh_oidmap.om_length))
    why = "its object-id map lies in no block in use";
  return why;
}

// Damage a reader meets in a file (checked.cpp, the engine's trees) goes to
// the log, once per open.
void report_damage(const char *path, const char *what, unsigned long offset) {
  logging(LOG_ERR, "%s: damaged database: %s at offset %#lx; the read that met it fails", path,
          what, offset);
}

// A file the writable open refuses: logged with what was found, and the
// event raised; errno EILSEQ.
void refuse_open(const char *path, const char *what, const std::string &why) {
  logging(LOG_ERR, "%s: refused: %s: %s", path, what, why.c_str());
  static const char *const fields[] = {"filename", nullptr};
  logging_event(LOG_ERR, "UI_DBASE_INSANE_OPEN", fields,
                "UI_DBASE_INSANE_OPEN: database sanity check failed for file '%s'", path);
  errno = EILSEQ;
}

// The key trees checked and their repairs written, after the pending change
// is finished when finish, in a trial (dbm_trial_begin): nothing it writes
// reaches the file, a growth of the file included. What the checks before it
// leave out (damage below or beside the objects a record names, a tree whose
// rebuild fails part way) refuses the file here, before anything is written
// for real. 1 passed, -1 refused (logged), 0 decided nothing: the trial could
// not run (its private mapping, or the memory for a growth, could not be
// had); the open then goes on as without it, and the checks after the writes
// decide. That is said once per open (*untried_said), naming the file, so
// that an operator sees the repairs were written untried. A trial that
// leaves the handle without its mapping of the file refuses the open: the
// handle reaches nothing, and nothing may be written through it.
int trial(void *db, const char *path, bool finish, bool *untried_said) {
  auto lost = [&] {
    int e = errno;
    logging(LOG_ERR,
            "%s: refused: a trial of the open's repairs left the handle without its mapping of the "
            "file (%s); the open stops before it writes through it",
            path, dbm_last_error());
    errno = e;
    return -1;
  };
  auto untried = [&](const std::string &why) {
    if (!*untried_said)
      logging(LOG_WARNING, "%s: the open goes on without a trial of its repairs: %s", path,
              why.c_str());
    *untried_said = true;
    return 0;
  };
  int begun = dbm_trial_begin(db);
  if (begun == -2)
    return lost();
  if (begun != 0)
    return untried(dbm_last_error());
  std::string record;
  if (finish) {
    record = intent_record_text(db) + ": ";
    db_finish_interrupted_change(db);
  }
  std::string report;
  int checked = check_key_trees(db, &report);
  // The heap as the finishing and the repairs leave it: damage below an
  // object the record names (which the key-tree check passes over while
  // the record is pending), such as a block header an earlier state left
  // that spans the block of one of its children, shows as blocks freed twice
  // or counters that disagree with the blocks.
  bool heap = checked < 0 || dbm_mal_verify(db, 0) == 0;
  if (!heap)
    report = dbm_last_error();
  int end = dbm_trial_end(db);
  if (end < 0)
    return lost();
  if (end > 0)
    return untried("the file would have to grow, and the trial could not have the memory for it");
  if (checked >= 0 && heap)
    return 1;
  refuse_open(path,
              !heap    ? (finish ? "an unsound heap once an interrupted change is finished"
                                 : "an unsound heap once the key trees are repaired")
              : finish ? "an unsound key tree once an interrupted change is finished"
                       : "an unsound key tree",
              record + report);
  return -1;
}

// A writable open of a file checks before it writes. The change a killed
// writer left half made (its intent record) is checked against the file
// first, and a record that does not match it refuses the file. After an
// unclean close (the engine walked the heap), the key trees and order rings
// too: a writer killed by an older build may have left one unsound. They
// are checked before the record is finished (what the record names is left
// to its own checks), then the record is finished and they are checked in a
// trial that never reaches the file (trial), and once more after the
// record is finished for real, when their repairs (rebuilt where that is
// kill-safe) are written; an unsound one refuses the file and says which
// object and why. A clean open costs nothing here.
bool finish_and_check(void *db, const char *path) {
  bool unclean = dbm_open_unclean(db) == 1;
  if (const char *why = unclean ? header_trees_live(db) : nullptr) {
    refuse_open(path, "a damaged database header", why);
    return false;
  }
  std::string why;
  std::vector<void *> named;
  int pending = check_intent_record(db, &why, &named);
  if (pending < 0) {
    refuse_open(path, "an interrupted change", why);
    return false;
  }
  // What the record names, read through headers checked in constant time
  // (check_intent_record): a header an earlier state left inside a free
  // block, or inside a block a forged header swallowed, passes those, and the
  // finishing would free or relink what lies in no block of the heap. The
  // heap's walk decides (a move's reference word carries a flag in bit 0).
  if (pending > 0 && unclean) {
    LiveBlocks live(db);
    uint32_t w[3];
    dbm_intent_get(db, w);
    std::vector<void *> met(named);
    for (uint32_t word : w) {
      db_offset_t off = word & ~1u;
      void *p = word != DB_OFFSET_NULL ? dbm_based_get(&off, DB_OFFSET_NULL) : nullptr;
      if (p != nullptr && dbm_block_live(db, p, sizeof(ddl_object_t)) != 0)
        met.push_back(p);
    }
    for (void *o : met)
      if (o != nullptr && !live.starts(o, sizeof(ddl_object_t))) {
        refuse_open(
            path, "an interrupted change",
            intent_record_text(db) + ": the object at offset " +
                std::to_string(reinterpret_cast<uintptr_t>(o) - reinterpret_cast<uintptr_t>(db)) +
                " is no block of the heap in use");
        return false;
      }
  }
  std::string report;
  if (pending > 0 && unclean &&
      check_key_trees(db, &report, false, named.data(), named.size()) < 0) {
    refuse_open(path, "an unsound key tree", report);
    return false;
  }
  bool untried_said = false;
  int tried = pending > 0 && unclean ? trial(db, path, true, &untried_said) : 0;
  if (tried < 0)
    return false;
  if (pending > 0) {
    int r = db_finish_interrupted_change(db);
    fprintf(stderr, "%s: %s a change an interrupted writer left\n", path,
            r > 0 ? "finished" : "dropped the record of");
  }
  if (!unclean)
    return true;
  report.clear();
  // Without a trial that passed: a check that writes nothing first, and
  // the repairs it finds tried before they are written.
  if (tried == 0) {
    int found = check_key_trees(db, &report, false);
    if (found == 0)
      return true;
    if (found < 0 || trial(db, path, false, &untried_said) < 0) {
      if (found < 0)
        refuse_open(path, "an unsound key tree", report);
      return false;
    }
    report.clear();
  }
  int r = check_key_trees(db, &report);
  if (r > 0)
    fprintf(stderr, "%s: repaired after an interrupted change: %s\n", path, report.c_str());
  if (r >= 0)
    return true;
  refuse_open(path, "an unsound key tree", report);
  return false;
}

void *open_worker(const char *path, int *flags, int kind) {
  dbm_damage_hook = report_damage;
  std::string def;
  if (!path) {
    def = path_entry("path_veltrin_db", "/var/run/db/veltrin.db");
    path = def.c_str();
  }
  // Configuration databases hold the master password: owner-only files.
  // Every object is linked from the header or from another object, so a
  // writable open after a writer died frees what it left unlinked.
  *flags |= DBM_O_PRIVATE | DBM_O_RECLAIM | DBM_O_RECLAIM_LATER;
  void *db = dbm_open(path, dbm_compat_address(path), DB_HEADER_SIZE, DB_INITIAL_SIZE, flags);
  if (!db)
    return nullptr;
  db_lock(db);
  // A creator killed before its header was complete leaves the engine's
  // creation mark set: a writer that may create lays the header again (under
  // the lock, so two openers of a new file lay it once).
  bool created = (*flags & DBM_OUT_CREATED) != 0;
  bool pending = dbm_create_pending(db) == 1;
  bool init = pending && (created || ((*flags & DBM_O_CREATE) && !dbm_is_readonly(db)));
  if (db_open_check(db, path, init) != 0 ||
      (!init && !dbm_is_readonly(db) && !finish_and_check(db, path))) {
    db_unlock(db);
    dbm_close(db);
    return nullptr;
  }
  // What nothing refers to is freed once the checks have passed: a file
  // refused is left as it was found.
  if (!dbm_is_readonly(db))
    dbm_reclaim(db);
  if (init) {
    init_created(db, kind);
    dbm_create_done(db);
    *flags |= DBM_OUT_CREATED;
  } else {
    *flags &= ~DBM_OUT_CREATED; // another opener laid the header first
  }
  db_unlock(db);
  return db;
}

} // namespace

LiveBlocks::LiveBlocks(void *db) {
  auto add = [](void *arg, const void *block, size_t size) {
    auto *v = static_cast<std::vector<std::pair<uintptr_t, uintptr_t>> *>(arg);
    uintptr_t a = reinterpret_cast<uintptr_t>(block);
    v->emplace_back(a, a + size);
  };
  if (dbm_blocks_in_use(db, add, &blocks_) != 0)
    blocks_.clear();
}

bool LiveBlocks::starts(const void *p, size_t n) const {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), a,
                             [](const auto &b, uintptr_t x) { return b.first < x; });
  return it != blocks_.end() && it->first == a && n <= it->second - a;
}

// Path-table getters are bound by name: libmoxet is not a load-time
// dependency of this library.
std::string tavix::varnel::path_entry(const char *getter, const char *fallback) {
  using fn = const char *(*)(void);
  auto g = reinterpret_cast<fn>(dlsym(RTLD_DEFAULT, getter));
  if (const char *p = g ? g() : nullptr)
    return p;
  return tavix::sysroot_path(fallback);
}

extern "C" int db_open_check(void *db, const char *path, int created) {
  if (!db)
    return -1;
  DbLock lock(db);
  if (db_sanity_check(db) != 0 || (!created && !header_sound(db, path))) {
    static const char *const fields[] = {"filename", nullptr};
    logging_event(LOG_ERR, "UI_DBASE_INSANE_OPEN", fields,
                  "UI_DBASE_INSANE_OPEN: database sanity check failed for file '%s'", path);
    return -1;
  }
  if (!created) {
    db_header_t *h = db_header(db);
    tavs_client_data.tcd_versioned_db = (h->dh_kind & DB_KIND_VERSIONED) ? 1 : 0;
    ddl_oidmap_set_size(h->dh_oidmap.om_length);
  }
  return 0;
}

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
