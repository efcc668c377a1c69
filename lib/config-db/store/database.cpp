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
#include <vector>

#include <dlfcn.h>

#include "ddl_groups.h"
#include "ddl_store.h"
#include "ddl_util.h"
#include "logging.h"
#include "store_internal.h"
#include "sysroot.h"

using namespace varnel;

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
  // Graft paths and interface-range paths: records keyed by the 4-byte
  // object id.
  db_graft_path_init_tree(db);
  db_intf_range_path_init_tree(db);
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

// A set of addresses inside the mapping, one bit per 4 bytes: the checks
// below mark every node and object they meet in it rather than in hash sets
// (which cost most of an open's time on a large file).
class AddressSet {
public:
  AddressSet(uintptr_t lo, uintptr_t hi) : lo_(lo), bits_(((hi - lo) / 4 + 64) / 64) {}
  // False when a was already in the set.
  bool insert(const void *p) {
    size_t i = index(p);
    uint64_t m = uint64_t{1} << (i % 64);
    if (bits_[i / 64] & m)
      return false;
    bits_[i / 64] |= m;
    added_.push_back(i);
    return true;
  }
  bool count(const void *p) const {
    size_t i = index(p);
    return bits_[i / 64] >> (i % 64) & 1;
  }
  // Empties the set (in the time of what was added).
  void clear() {
    for (size_t i : added_)
      bits_[i / 64] &= ~(uint64_t{1} << (i % 64));
    added_.clear();
  }

private:
  // Callers pass addresses checked to lie inside the mapping.
  size_t index(const void *p) const { return (reinterpret_cast<uintptr_t>(p) - lo_) / 4; }
  uintptr_t lo_;
  std::vector<uint64_t> bits_;
  std::vector<size_t> added_;
};

// The object tree of a file another program wrote, checked once at open so
// that walks and lookups never follow a damaged link: every object and tree
// node reached from the root lies inside the mapping, is aligned, is large
// enough for its model's fixed part and its key, is reached once, names a
// schema node its parent's node can hold, and links back to its parent.
class TreeCheck {
public:
  explicit TreeCheck(void *db)
      : lo_(reinterpret_cast<uintptr_t>(db)), hi_(lo_ + dbm_size(db)),
        base_(dbm_page_word(db) & ~uintptr_t{1}), seen_(lo_, hi_), scratch_(lo_, hi_) {}

  bool object(void *o, void *parent, int depth) {
    auto *h = static_cast<ddl_object_t *>(o);
    if (depth > 512 || !inside(o, sizeof(ddl_object_t), 8) || !seen_.insert(o))
      return false;
    if (h->do_size < sizeof(ddl_object_t) || !inside(o, h->do_size, 8) || h->do_model < 1 ||
        h->do_model > MODEL_LNGCTN || size_t(h->do_size) < min_size(h->do_model))
      return false;
    void *up = dbm_based_get(&h->do_parent, DB_OFFSET_NULL);
    if (up != parent || !node_fits(h, parent))
      return false;
    std::vector<void *> kids;
    switch (h->do_model) {
    case MODEL_ATTRIB:
      return true;
    case MODEL_SIMPLE:
    case MODEL_BASELT:
    case MODEL_ORDELT:
    case MODEL_MULELT:
    case MODEL_LNGELT:
    case MODEL_BASCTN:
    case MODEL_ORDCTN:
    case MODEL_MULCTN:
      if (!tree(at_offset<dbm_patroot_t>(o, 56), &kids))
        return false;
      break;
    case MODEL_LNGCTN:
      if (!ring(o, 56, 68, 72, &kids))
        return false;
      break;
    }
    if ((h->do_model == MODEL_ORDCTN || h->do_model == MODEL_MULCTN) && !links(o, kids, 64, 64, 68))
      return false;
    for (void *k : kids)
      if (!object(k, o, depth + 1))
        return false;
    if (h->do_model == MODEL_LNGELT) {
      // The key link designates the value of one of the element's children.
      db_offset_t &key = *at_offset<db_offset_t>(o, 64);
      if (key != DB_OFFSET_NULL) {
        void *v = dbm_based_get(&key, DB_OFFSET_NULL);
        bool found = false;
        for (void *k : kids)
          found = found || (static_cast<ddl_object_t *>(k)->do_model == MODEL_ATTRIB &&
                            v == static_cast<uint8_t *>(k) + 48);
        if (!found)
          return false;
      }
    }
    return true;
  }

  // The persisted groups tree (header word 1268): every record lies inside
  // the mapping, is reached once, is of a persisted model, is 60 bytes or
  // 64 + 4n with its -1 end word, links back to its parent, and the objects
  // it links lie inside the mapping.
  bool pgroups(void *p, void *parent, int depth) {
    auto *r = static_cast<ddl_pgroups_t *>(p);
    auto *h = static_cast<ddl_object_t *>(p);
    if (depth > 512 || !inside(p, sizeof(ddl_pgroups_t), 8) || !seen_.insert(p))
      return false;
    size_t size = h->do_size;
    if (!model_is_pgroups(h->do_model) || !inside(p, size, 8) ||
        (size != sizeof(ddl_pgroups_t) &&
         (size < sizeof(ddl_pgroups_t) + 8 || (size - sizeof(ddl_pgroups_t)) % 4 != 0)))
      return false;
    if (dbm_based_get(&h->do_parent, DB_OFFSET_NULL) != parent)
      return false;
    auto linked = [&](const db_offset_t &w) {
      return w == DB_OFFSET_NULL ||
             inside(dbm_based_get(&w, DB_OFFSET_NULL), sizeof(ddl_object_t), 8);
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
    std::vector<void *> kids;
    if (r->pg_children.pr_key_bytes != sizeof(uint32_t) || !tree(&r->pg_children, &kids))
      return false;
    for (void *k : kids)
      if (!pgroups(k, p, depth + 1))
        return false;
    return true;
  }

  // A tree of records (not objects) kept in the header: every node and its
  // key (or the key its pointer designates) lies inside the mapping.
  bool records(dbm_patroot_t *root) {
    std::vector<void *> nodes;
    return tree(root, &nodes, false);
  }

private:
  template <class T> static T *at_offset(void *o, size_t off) {
    return reinterpret_cast<T *>(static_cast<uint8_t *>(o) + off);
  }

  bool inside(const void *p, size_t n, uintptr_t align) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo_ && a <= hi_ && n <= hi_ - a && a % align == 0;
  }

  static size_t min_size(int model) {
    switch (model) {
    case MODEL_SIMPLE:
    case MODEL_BASCTN:
      return 64;
    case MODEL_BASELT:
      return 68;
    case MODEL_ORDCTN:
    case MODEL_MULCTN:
      return 68;
    case MODEL_ORDELT:
    case MODEL_MULELT:
    case MODEL_LNGELT:
      return 76;
    case MODEL_LNGCTN:
      return 60;
    default:
      return sizeof(ddl_object_t);
    }
  }

  // The object's schema node is one its parent's node holds (an element has
  // the node of its list); checked only while a schema is loaded.
  static bool node_fits(const ddl_object_t *h, void *parent) {
    if (!ddc_root)
      return true;
    auto has = [&](const ddl_node_t *kids) {
      for (const ddl_node_t *c = kids; c && c->dn_name; c++)
        if (c->dn_id == h->do_id)
          return true;
      return false;
    };
    if (!parent)
      return has(ddc_root);
    auto *p = static_cast<const ddl_object_t *>(parent);
    if (p->do_id == h->do_id)
      return true;
    ddl_node_t *n = ddl_node_by_id(p->do_id);
    if (!n)
      return false;
    if (has(static_cast<ddl_node_t *>(ddl_sptr(&n->dn_children))))
      return true;
    ddl_node_t *d = dop_node_deref(parent);
    return d && d != n && has(static_cast<ddl_node_t *>(ddl_sptr(&d->dn_children)));
  }

  // A patricia tree whose nodes are objects: collects them in *out. Downward
  // links test strictly greater bits, so the walk ends; every node is reached
  // by one downward link and every upward link designates a node of the tree.
  bool tree(dbm_patroot_t *root, std::vector<void *> *out, bool objects = true) {
    bool by_pointer = root->pr_flags & DBM_PAT_KEY_BY_POINTER;
    if (root->pr_key_bytes > DBM_PAT_MAX_KEY || (objects && by_pointer))
      return false;
    if (root->pr_top == DB_OFFSET_NULL || root->pr_top == 0)
      return true;
    auto *top = node_at(root->pr_top);
    if (!top)
      return false;
    if (top->pn_left == DB_OFFSET_NULL || top->pn_left == 0 || top->pn_right == DB_OFFSET_NULL ||
        top->pn_right == 0)
      return true;
    if (top->pn_bit != 0xffff)
      return false;
    // Nodes of this tree, in the scratch set (emptied again on the way out).
    struct Members {
      AddressSet &set;
      std::vector<void *> list;
      ~Members() { set.clear(); }
      bool insert(void *n) {
        if (!set.insert(n))
          return false;
        list.push_back(n);
        return true;
      }
    } members{scratch_, {}};
    members.insert(top);
    std::vector<void *> up;
    std::vector<std::pair<dbm_patnode_t *, uint32_t>> todo{{top, top->pn_left},
                                                           {top, top->pn_right}};
    auto eb = [](const dbm_patnode_t *n) { return n->pn_bit == 0xffff ? -1 : int(n->pn_bit); };
    while (!todo.empty()) {
      auto [p, v] = todo.back();
      todo.pop_back();
      auto *x = node_at(v);
      if (!x)
        return false;
      if (eb(x) > eb(p)) {
        if (!members.insert(x))
          return false;
        todo.push_back({x, x->pn_left});
        todo.push_back({x, x->pn_right});
      } else {
        up.push_back(x);
      }
    }
    for (void *u : up)
      if (!members.set.count(u))
        return false;
    for (void *m : members.list) {
      auto *n = static_cast<dbm_patnode_t *>(m);
      size_t len = n->pn_length ? n->pn_length : root->pr_key_bytes;
      if (!objects) {
        size_t field = sizeof(dbm_patnode_t) + root->pr_key_offset;
        if (len > DBM_PAT_MAX_KEY || !inside(m, field + (by_pointer ? 4 : len), 4))
          return false;
        if (by_pointer) {
          uint32_t v;
          memcpy(&v, static_cast<uint8_t *>(m) + field, 4);
          if (!inside(reinterpret_cast<void *>(base_ + v), len, 1))
            return false;
        }
        out->push_back(m);
        continue;
      }
      size_t end = sizeof(dbm_patnode_t) + root->pr_key_offset + len;
      if (!inside(m, sizeof(ddl_object_t), 8) || end > static_cast<ddl_object_t *>(m)->do_size ||
          !inside(m, end, 1))
        return false;
      out->push_back(m);
    }
    return true;
  }

  dbm_patnode_t *node_at(uint32_t v) const {
    if (v == DB_OFFSET_NULL || v == 0)
      return nullptr;
    auto *n = reinterpret_cast<dbm_patnode_t *>(base_ + v);
    return inside(n, sizeof(dbm_patnode_t), 4) ? n : nullptr;
  }

  // A list of elements linked from the container's first-element word:
  // collects them until the list ends or returns to its first element.
  bool ring(void *ctn, size_t first_at, size_t next_at, size_t prev_at, std::vector<void *> *out) {
    void *first = dbm_based_get(at_offset<db_offset_t>(ctn, first_at), DB_OFFSET_NULL);
    {
      AddressSet &got = scratch_;
      struct Clear {
        AddressSet &s;
        ~Clear() { s.clear(); }
      } clear{got};
      for (void *e = first; e;) {
        if (!inside(e, 76, 8) || !got.insert(e))
          return false;
        out->push_back(e);
        e = dbm_based_get(at_offset<db_offset_t>(e, next_at), DB_OFFSET_NULL);
        if (e == first)
          break;
      }
    }
    return links(ctn, *out, first_at, next_at, prev_at);
  }

  // The order links of a container's elements: the first-element word and
  // every next link designate an element (or nothing), and a next link's
  // target links back, so a walk from the first element ends or returns.
  bool links(void *ctn, const std::vector<void *> &elts, size_t first_at, size_t next_at,
             size_t prev_at) {
    AddressSet &set = scratch_;
    struct Clear {
      AddressSet &s;
      ~Clear() { s.clear(); }
    } clear{set};
    for (void *e : elts)
      if (!inside(e, prev_at + 4, 8))
        return false;
      else
        set.insert(e);
    auto in_set = [&](void *p) { return inside(p, 4, 8) && set.count(p); };
    void *first = dbm_based_get(at_offset<db_offset_t>(ctn, first_at), DB_OFFSET_NULL);
    if (first && !in_set(first))
      return false;
    for (void *e : elts) {
      void *n = dbm_based_get(at_offset<db_offset_t>(e, next_at), DB_OFFSET_NULL);
      void *p = dbm_based_get(at_offset<db_offset_t>(e, prev_at), DB_OFFSET_NULL);
      if ((n && !in_set(n)) || (p && !in_set(p)))
        return false;
      if (n && dbm_based_get(at_offset<db_offset_t>(n, prev_at), DB_OFFSET_NULL) != e)
        return false;
    }
    return true;
  }

  uintptr_t lo_, hi_, base_;
  AddressSet seen_;    // objects met so far
  AddressSet scratch_; // the nodes of one tree or the elements of one list
};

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
  TreeCheck trees(db);
  for (dbm_patroot_t *t : {&h->dh_annotations, &h->dh_sessions, &h->dh_object_info, &h->dh_lr_info,
                           &h->dh_apply_groups, &h->dh_graft_paths, &h->dh_deletions,
                           &h->dh_ifrange_paths, &h->dh_constraints, &h->dh_version_tree})
    if (!trees.records(t))
      return false;
  // The groups-info tree: an 8-byte root the header word refers to.
  if (h->dh_groups_info != DB_OFFSET_NULL) {
    auto *gi = static_cast<dbm_patroot_t *>(dbm_based_get(&h->dh_groups_info, DB_OFFSET_NULL));
    if (reinterpret_cast<uintptr_t>(gi) % 4 != 0 || !inside(gi, sizeof *gi) || !trees.records(gi))
      return false;
  }
  if (h->dh_root != DB_OFFSET_NULL) {
    auto *r = static_cast<const ddl_object_t *>(dbm_based_get(&h->dh_root, DB_OFFSET_NULL));
    if (reinterpret_cast<uintptr_t>(r) % 8 != 0 || !inside(r, sizeof(ddl_object_t)) ||
        r->do_size < sizeof(ddl_object_t) || !inside(r, r->do_size))
      return false;
    if (!trees.object(const_cast<ddl_object_t *>(r), nullptr, 0))
      return false;
  }
  if (h->dh_pgroups != DB_OFFSET_NULL) {
    void *p = dbm_based_get(&h->dh_pgroups, DB_OFFSET_NULL);
    if (!p || !trees.pgroups(p, nullptr, 0))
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
  // Configuration databases hold the master password: owner-only files.
  *flags |= DBM_O_PRIVATE;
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
  // Before the header's checks, which would find the list half made.
  if (!dbm_is_readonly(db) && !init) {
    if (int r = db_finish_interrupted_change(db))
      fprintf(stderr, "%s: %s an ordered-list change an interrupted writer left\n", path,
              r > 0 ? "finished" : "dropped the record of");
  }
  if (db_open_check(db, path, init) != 0) {
    db_unlock(db);
    dbm_close(db);
    return nullptr;
  }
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

// Path-table getters are bound by name: libmoxet is not a load-time
// dependency of this library.
std::string varnel::path_entry(const char *getter, const char *fallback) {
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
  if (db_sanity_check(db) != 0 || (!created && !header_sound(db))) {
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
