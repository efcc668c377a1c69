// Ephemeral instances and the merge view: finding the live instances (the
// list file's names, the instance directory newest first, the default
// instance), opening them as the members of a pool environment with at most
// one static database behind them, the merged root, the last-read versions
// recorded at every open, and whether the daemon has read every instance's
// latest commit.
//
// The list file and the instance directory are written by other programs:
// a line that does not fit the 1024-byte line buffer, an empty name or a name
// holding "/" is skipped, and every path must fit 1024 bytes. The directory
// is read in-process (no shell) and ordered as "ls -t" orders it: newer
// modification time first, to the nanosecond, equal times by name. At most
// MVIEW_MAX_INSTANCES paths are taken; further live instances are skipped
// with one warning per search.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compat.h"
#include "dbm.h"
#include "mview_internal.h"
#include "ppool.h"
#include "schema_client.h"
#include "upcalls.h"

namespace tavix::varnel {
std::string path_entry(const char *getter, const char *fallback);
}

using namespace tavix::varnel;
using namespace tavix::varnel::mview;

namespace {

// Every path and list line is formatted into a buffer of this size.
constexpr size_t kPathMax = 1024;
constexpr char kAnalytics[] = "tavix-analytics";

// Copy of the caller's path that the environment header's path word names
// (it must lie below 4 GiB, so it comes from the process arena).
char *g_header_path;

std::string eph_path() {
  return path_entry("path_veltrin_eph", "/var/run/db/veltrin.eph");
}
std::string data_path() {
  return path_entry("path_veltrin_data", "/var/run/db/veltrin.data");
}
std::string data_new_path() {
  return path_entry("path_veltrin_data_new", "/var/run/db/veltrin.data+");
}

// "vosd", "zaimd" and "gorp" name their instance files without ".data".
bool bare_names() {
  const char *d = ddl_daemon_name_current();
  return d && (strcmp(d, "vosd") == 0 || strcmp(d, "zaimd") == 0 || strcmp(d, "gorp") == 0);
}

bool is_vosd() {
  const char *d = ddl_daemon_name_current();
  return d && strcmp(d, "vosd") == 0;
}

// A candidate is live when it exists, is not empty, opens as a configuration
// database with a root and its version counter is above 1 (something was
// committed into it). The test handle is closed in every case. It is opened
// read-only: the file belongs to its writer, and a probe that wrote into it
// would change its modification time, and with it the directory's order.
bool live_instance(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size == 0)
    return false;
  void *db = db_open2(path, nullptr, nullptr, DBM_O_RDONLY, DB_KIND_VERSIONED);
  if (!db)
    return false;
  db_header_t *h = db_header(db);
  bool live = db_root_get_internal(db) && h && h->dh_version > 1;
  db_close(db);
  return live;
}

// Collects the live instance paths in instance order; with only_any, stops at
// the first one.
class Finder {
public:
  explicit Finder(bool only_any) : only_any_(only_any) {}

  // Adds path when it is live; false once the search is over.
  bool offer(const char *path) {
    if (!live_instance(path))
      return true;
    if (paths_.size() >= MVIEW_MAX_INSTANCES) {
      if (!warned_)
        tavs_warning("ephemeral instances beyond %d are ignored (%s)", MVIEW_MAX_INSTANCES, path);
      warned_ = true;
      return true;
    }
    paths_.emplace_back(path);
    return !only_any_;
  }
  std::vector<std::string> &paths() { return paths_; }

private:
  bool only_any_;
  bool warned_ = false;
  std::vector<std::string> paths_;
};

// Formats into a path buffer; false when the result does not fit.
template <typename... A> bool format(char (&buf)[kPathMax], const char *fmt, A... args) {
  int n = snprintf(buf, sizeof buf, fmt, args...);
  return n >= 0 && size_t(n) < sizeof buf;
}

bool list_file(Finder &f) {
  std::string conf = path_entry("path_veltrin_ephconf", "/var/etc/ephinst.conf");
  FILE *fp = fopen(conf.c_str(), "r");
  if (!fp)
    return true;
  std::string stem = eph_path();
  bool analytics = ddl_get_das_need_analytics_db() != 0;
  bool bare = bare_names();
  char line[kPathMax];
  bool go_on = true;
  bool overlong = false;
  while (go_on && fgets(line, sizeof line, fp)) {
    size_t len = strlen(line);
    bool ended = len > 0 && line[len - 1] == '\n';
    if (!ended && !feof(fp)) {
      overlong = true; // the rest of this line follows in the next reads
      continue;
    }
    if (overlong) {
      overlong = false; // the tail of a line that did not fit
      continue;
    }
    if (ended)
      line[--len] = '\0';
    if (len == 0 || strchr(line, '/'))
      continue;
    if (strcmp(line, kAnalytics) == 0 && !analytics)
      continue;
    char path[kPathMax];
    if (!format(path, bare ? "%s_%s" : "%s_%s.data", stem.c_str(), line))
      continue;
    go_on = f.offer(path);
  }
  fclose(fp);
  return go_on;
}

struct DirEntry {
  std::string name;
  struct timespec mtime;
};

bool directory(Finder &f) {
  std::string dir = path_entry("path_veltrin_eph_dir", "/var/run/db/eph/");
  DIR *d = opendir(dir.c_str());
  if (!d)
    return true;
  std::vector<DirEntry> entries;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (name[0] == '.' || strstr(name, "lck"))
      continue;
    char path[kPathMax];
    struct stat st;
    if (!format(path, "%s%s", dir.c_str(), name) || stat(path, &st) != 0)
      continue;
    entries.push_back({name, st.st_mtim});
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(), [](const DirEntry &a, const DirEntry &b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec)
      return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec)
      return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name < b.name;
  });
  for (const DirEntry &e : entries) {
    char path[kPathMax];
    if (format(path, "%s%s", dir.c_str(), e.name.c_str()) && !f.offer(path))
      return false;
  }
  return true;
}

void default_instance(Finder &f) {
  std::string off = path_entry("path_veltrin_disable_def_eph", "/var/etc/disable_def_eph");
  struct stat st;
  if (stat(off.c_str(), &st) == 0 && st.st_size != 0)
    return;
  char path[kPathMax];
  if (format(path, bare_names() ? "%s" : "%s.data", eph_path().c_str()))
    f.offer(path);
}

std::vector<std::string> instance_paths(bool only_any) {
  Finder f(only_any);
  if (list_file(f) && directory(f))
    default_instance(f);
  return std::move(f.paths());
}

// The static member chosen by the lowest set bit of the open flags, and what
// its open copies into the environment.
void add_static(void *env, int flags) {
  enum Kind { kNone, kData, kDataNew, kCandidate } kind = kNone;
  std::string path;
  if (flags & 1) {
    kind = kData;
    path = data_path();
  } else if (flags & 2) {
    kind = kDataNew;
    path = data_new_path();
  } else if (flags & 4) {
    kind = kCandidate;
    path = path_entry("path_veltrin_db", "/var/run/db/veltrin.db");
  } else {
    return;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0)
    return;
  void *m = ppool_open_in_env(path.c_str(), env, 0);
  if (!m)
    return;
  auto *eh = static_cast<dbm_engine_header_t *>(env);
  auto *mh = static_cast<dbm_engine_header_t *>(m);
  db_header_t *h = db_header(env);
  db_header_t *sh = db_header(m);
  eh->eh_db_flags = kind == kData ? (eh->eh_db_flags | mh->eh_db_flags) : mh->eh_db_flags;
  memcpy(eh->eh_pkg_seq, mh->eh_pkg_seq, sizeof eh->eh_pkg_seq);
  if (kind != kCandidate && h && sh)
    memcpy(h->dh_daemon_seq, sh->dh_daemon_seq, sizeof h->dh_daemon_seq);
  if (kind == kData && h && sh)
    memcpy(h->dh_notify, sh->dh_notify, sizeof h->dh_notify);
}

void *path_word_copy(const char *path) {
  size_t n = strnlen(path, kPathMax - 1);
  auto *p = static_cast<char *>(ddl_calloc(nullptr, 1, n + 1));
  if (p)
    memcpy(p, path, n);
  return p;
}

} // namespace

extern "C" int eph_is_configured(void) {
  return instance_paths(true).empty() ? 0 : 1;
}

extern "C" void *mview_get_dbmp(void *env, const char *path) {
  return ppool_get_dbmp_by_path(env, path);
}

extern "C" void *merge_view_open(int, const char *path, int flags) {
  std::vector<std::string> paths = instance_paths(false);
  void *addr = dbm_compat_address(nullptr);
  void *env = ppool_init_env(addr, dbm_config_db_size(addr), 0);
  if (!env)
    return nullptr;
  std::vector<eph_last_read_t> unplaced;
  for (size_t j = 0; j < paths.size(); j++) {
    const char *p = paths[j].c_str();
    void *m = ppool_open_in_env(p, env, 1);
    uint32_t v = m ? mview_get_committed_vesion(m) : 0;
    if (init_daemon_last_read_version(env, p, int(j), v) == 1 &&
        unplaced.size() < EPH_LAST_READ_SLOTS) {
      eph_last_read_t e{};
      e.elr_version = v;
      strlcpy(e.elr_path, p, sizeof e.elr_path);
      unplaced.push_back(e);
    }
  }
  if (!unplaced.empty()) {
    if (unplaced.size() < EPH_LAST_READ_SLOTS)
      unplaced.push_back(eph_last_read_t{}); // an empty path ends the list
    update_daemon_last_read_version(unplaced.data());
  }
  add_static(env, flags);
  db_header_t *h = db_header(env);
  if (h) {
    h->dh_kind = DB_KIND_MERGE_VIEW;
    if (path) {
      ddl_free(nullptr, g_header_path);
      g_header_path = static_cast<char *>(path_word_copy(path));
      h->dh_reserved1288 = word(g_header_path);
    }
  }
  ddl_set_das_is_merge_view(1);
  ddl_set_das_root_gop(get_mview_root(env, 0));
  if (is_vosd() && path) {
    std::string pending = data_new_path();
    std::string candidate = path_entry("path_veltrin_db", "/var/run/db/veltrin.db");
    if (strncmp(path, pending.c_str(), pending.size()) == 0 ||
        strncmp(path, candidate.c_str(), candidate.size()) == 0) {
      ddl_set_all_changed(db_flags_isset(env, DBF_ALL_CHANGED) ? 1 : 0);
      ddl_set_all_unchanged(0);
    } else {
      int older = db_flags_isset(env, DBF_EPH_OLDER) ? 1 : 0;
      ddl_set_all_changed(older);
      ddl_set_all_unchanged(!older);
    }
  }
  return env;
}

extern "C" void *get_mview_root(void *env, int groups_flag) {
  void *root = alloc(nullptr, dnp_find_root_config(), MODEL_MERSMP);
  if (!root)
    return nullptr;
  dbm_t members[MVIEW_MEMBERS] = {};
  int n = ppool_get_dbmps(env, members, MVIEW_MEMBERS - 1);
  std::string data = data_path(), data_new = data_new_path();
  int i = 0;
  for (int k = 0; k < n && members[k]; k++) {
    void *m = members[k];
    void *r = db_root_get_internal(m);
    db_header_t *h = db_header(m);
    if (!r || !h || uintptr_t(m) > UINT32_MAX)
      continue;
    if ((h->dh_kind & DB_KIND_VERSIONED) && h->dh_version < 2)
      continue;
    dbs(root)[i] = word(m);
    db_set_traverse_version(mview_get_committed_vesion(m));
    const char *fn = dbm_filename(m);
    if (fn && (data == fn || data_new == fn))
      r = ddl_groups_create(
          m, r, groups_flag == 0 ? DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT : DG_CREATE_OPT_OUT);
    if (!r) {
      dbs(root)[i] = 0;
      continue;
    }
    objects(root)[i] = word(r);
    if (i == 0)
      hdr(root)->do_flags |= ddl_object_flags(r) & MVF_INHERITED;
    if (!((hdr(root)->do_flags & DOF_CHANGED) && i != 0) && member_changed(r))
      mark_changed(root);
    i++;
  }
  hdr(root)->do_refcount = 1;
  return root;
}

extern "C" void merge_view_close(void *env) {
  varnel_clear_root();
  if (is_vosd())
    varnel_set_dbmp(nullptr);
  clear_daemon_last_read_version();
  forget_stamps();
  ppool_close_env(env);
  ddl_set_das_is_merge_view(0);
  ddl_free(nullptr, g_header_path);
  g_header_path = nullptr;
}

extern "C" int eph_dbs_read_by_daemon(void) {
  void *db = varnel_get_dbmp();
  db_header_t *h = db_header(db);
  if (!h || !(h->dh_kind & DB_KIND_MERGE_VIEW))
    return 1;
  void *root = db_root_get(db);
  if (!root || !is_merge(root))
    return 1;
  for (int i = 0; i < member_count(root); i++) {
    void *m = member_db(root, i);
    db_header_t *mh = db_header(m);
    if (mh && (mh->dh_kind & DB_KIND_VERSIONED) &&
        mview_get_committed_vesion(m) != varnel_last_read_version_by_sequence(i))
      return 0;
  }
  return 1;
}
