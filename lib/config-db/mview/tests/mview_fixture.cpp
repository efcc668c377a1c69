/*
 * Builds the merge-view test fixture. kMviewSchema is the schema text every test loads. Writer
 * wraps the store calls used to create objects, set attributes, delete objects and stamp daemon
 * sequences. write_db forks a child that opens the schema and the database file, runs a caller's
 * body against a Writer, releases the Writer's references, advances the header version once per
 * commit and syncs; the parent waits and fails the test if the child exits nonzero. MviewTest
 * writes the schema and the instance directories before each test, and after each test checks that
 * the merge-view object count is back where it started.
 */
#include "mview_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <gtest/gtest.h>

#include "ddl_access.h"
#include "ddl_mview.h"

namespace tavix::testing {

// Several nodes serve particular tests. "holder" carries the placeholder flag. dhcp and
// static-address form the system choice. interface is a delta-list with a nested plain unit list,
// and route is a plain list. The deep chain of n objects ends in v. In "wide", alt comes after
// name and f1 to f15.
const char *const kMviewSchema = R"(
package qkernel 0xb85c0935
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/holder type=object model=2 flags=config,placeholder
node veltrin-config/holder/note type=string flags=config value-size=64 model=1
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/host-name type=string flags=config value-size=64 model=1
node veltrin-config/system/location type=string flags=config value-size=64 model=1
node veltrin-config/system/timeout type=uint flags=config value-size=4 model=1
node veltrin-config/system/address type=string flags=config value-size=64 model=1
node veltrin-config/system/dhcp type=string flags=config value-size=64 model=1 choice=3
node veltrin-config/system/static-address type=string flags=config value-size=64 model=1 choice=259
node veltrin-config/system/apply-lock type=string flags=config value-size=64 model=1
node veltrin-config/system/tracing type=toggle flags=config,allow-no value-size=1 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list,delta-list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/mtu type=uint flags=config value-size=4 model=1
node veltrin-config/interfaces/interface/description type=string flags=config value-size=64 model=1
node veltrin-config/interfaces/interface/unit type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/unit/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/unit/family type=string flags=config value-size=64 model=1
node veltrin-config/wide type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/wide/name type=string flags=config,identmatch,identifier value-size=64 model=1
node veltrin-config/wide/f1 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f2 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f3 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f4 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f5 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f6 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f7 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f8 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f9 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f10 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f11 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f12 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f13 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f14 type=string flags=config value-size=16 model=1
node veltrin-config/wide/f15 type=string flags=config value-size=16 model=1
node veltrin-config/wide/alt type=string flags=config,identmatch,nokeyword value-size=64 model=1
node veltrin-config/deep type=object model=2 flags=config
node veltrin-config/deep/n type=object model=2 flags=config
node veltrin-config/deep/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n type=object model=2 flags=config
node veltrin-config/deep/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/v type=string flags=config value-size=16 model=1
node veltrin-config/routing type=object model=2 flags=config
node veltrin-config/routing/route type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/next-hop type=string flags=config value-size=64 model=1
)";

// With a null parent the search starts at the configuration root. A parent whose dn_type is 20 is
// first replaced by ddl_node_ref of itself. The children array is scanned linearly by name and
// ends at the first entry whose dn_name is null. The function returns null when no child matches.
ddl_node_t *child_node(ddl_node_t *parent, const char *name) {
  ddl_node_t *p = parent ? parent : dnp_find_root_config();
  if (p && p->dn_type == 20)
    p = ddl_node_ref(p);
  for (ddl_node_t *c = ddl_node_children(p); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), name) == 0)
      return c;
  return nullptr;
}

namespace {
ddl_node_t *node_of(void *o) {
  return ddl_node_by_id(static_cast<ddl_object_t *>(o)->do_id);
}
} // namespace

// Throws if the schema has no such child or if the store cannot make the object. Each object
// returned is also kept in held_ so that release_all can drop it after the body has run.
void *Writer::make(void *parent, const char *name, std::vector<const char *> idents) {
  ddl_node_t *n = child_node(node_of(parent), name);
  if (!n)
    throw std::runtime_error(std::string("no node ") + name);
  // The array is zero-filled, so a null follows the last identifier given. An empty idents passes
  // null in place of the array.
  const char *texts[16] = {};
  for (size_t i = 0; i < idents.size(); i++)
    texts[i] = idents[i];
  uint32_t flags = 0x1;
  void *o =
      db_object_make(db_, parent, n, idents.empty() ? nullptr : texts, nullptr, nullptr, &flags, 0);
  if (!o)
    throw std::runtime_error(std::string("could not make ") + name);
  held_.push_back(o);
  return o;
}

// Throws if the node is unknown or db_attr_set returns nonzero; it takes no reference, so nothing
// is added to held_.
void Writer::set(void *o, const char *name, const char *text) {
  ddl_node_t *n = child_node(node_of(o), name);
  if (!n || db_attr_set(db_, o, n, text, nullptr, 0, 0) != 0)
    throw std::runtime_error(std::string("could not set ") + name);
}

namespace {
// The writer's user may delete anything.
int allow_all(uint32_t, uint32_t, void *, int, const char **) {
  return 1;
}
} // namespace

// Installs allow_all as the store's object authorization method before deleting. o is then taken
// out of held_, because this function drops o's reference itself right after the delete, and it
// does so whether or not the delete succeeded.
bool Writer::remove(void *o) {
  db_set_object_auth_method(allow_all);
  for (auto it = held_.begin(); it != held_.end(); ++it)
    if (*it == o) {
      held_.erase(it);
      break;
    }
  bool ok = db_object_delete(db_, o, node_of(o), 1) == 0;
  db_clear_ref(db_, o, 1);
  return ok;
}

// The qkernel sequence is set only if the package name resolves to an index. For each daemon,
// index i sets bit i%8 of byte i/8 in dh_notify; for example, index 10 sets bit 2 of byte 1.
void Writer::sequences(uint32_t seq) {
  int id = package_name_to_index("qkernel");
  if (id >= 0)
    static_cast<dbm_engine_header_t *>(db_)->eh_pkg_seq[id] = kPackageSequence;
  db_header_t *h = db_header(db_);
  for (const char *d : {"portiqd", "orben"}) {
    uint8_t i = dbs_daemon_name_to_index(d);
    h->dh_daemon_seq[i] = seq;
    h->dh_notify[i / 8] |= uint8_t(1u << (i % 8));
  }
}

// Releases in reverse creation order, so an object made under an earlier one is released before
// it; the list is then emptied so a second call does nothing.
void Writer::release_all() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it)
    db_clear_ref(db_, *it, 1);
  held_.clear();
}

// Exit status 2 means the schema failed to open, 3 means the database failed to open, and 1 means
// the body or the Writer threw.
void write_db(const std::string &schema, const std::string &path, uint32_t kind, int commits,
              const std::function<void(Writer &)> &body) {
  // Flushes stdio buffers before forking, so text buffered in the parent is not written a second
  // time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  // A failed fork makes this ASSERT return from write_db only; the caller then goes on running.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 1;
    try {
      if (ddl_schema_open(schema.c_str(), nullptr, 0) != 0)
        _exit(2);
      int created = 0;
      void *db = db_open2(path.c_str(), &created, nullptr, DBM_O_CREATE, int(kind));
      if (!db)
        _exit(3);
      // Only a newly created file is initialized; an existing file keeps its contents and header.
      if (created)
        db_initialize(db);
      // The writer works at the file's current version.
      db_set_traverse_version(db_header(db)->dh_version);
      Writer w(db);
      body(w);
      // All references made by the body are dropped before the commit steps, the sync and the
      // close.
      w.release_all();
      // Each pass closes the deletion set and advances dh_version by one. commits=1 advances the
      // version once, and commits=0, as the static file uses, leaves it untouched.
      for (int i = 0; i < commits; i++) {
        ddop_clear(db);
        db_header(db)->dh_version++;
      }
      db_sync(db);
      db_close(db);
      rc = 0;
    } catch (const std::exception &e) {
      fprintf(stderr, "writer: %s\n", e.what());
    }
    // _exit ends the child without running atexit handlers or the test framework's own shutdown in
    // the copied process.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails this check too, because WIFEXITED is then false.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << path << ": writer status " << status;
}

void MviewTest::SetUp() {
  ConfigTest::SetUp();
  write_schema(root_, kMviewSchema);
  root_.mkdirs("/var/run/db/eph");
  root_.mkdirs("/var/etc");
  // Records the live merge-view object count once the schema is in place; TearDown compares
  // against this number.
  mviews_at_start_ = ddl_mview_count();
}

// The base class is torn down first, so merge-view objects still open at that point are counted as
// left alive.
void MviewTest::TearDown() {
  ConfigTest::TearDown();
  EXPECT_EQ(ddl_mview_count(), mviews_at_start_) << "merge-view objects left alive";
}

std::string MviewTest::listed(const char *name) const {
  // For example, listed("m0") gives the root-relative /var/run/db/veltrin.eph_m0.data.
  return root_.path("/var/run/db/veltrin.eph_") + name + ".data";
}

std::string MviewTest::in_dir(const char *name) const {
  return root_.path("/var/run/db/eph/") + name;
}

void MviewTest::live(const std::string &path, const char *host) {
  // One commit, so the file is versioned with its version advanced once.
  write_db(schema(), path, DB_KIND_VERSIONED, 1, [&](Writer &w) {
    void *sys = w.make(w.root(), "system");
    w.set(sys, "host-name", host);
  });
}

std::string value_of(void *attr) {
  if (!attr)
    return "<none>";
  int length = 0;
  const char *v = static_cast<const char *>(dom_row(attr)->dm_value(
      attr, ddl_node_by_id(static_cast<ddl_object_t *>(attr)->do_id), &length));
  // The length reported by dm_value bounds the copy, and strnlen stops at an earlier NUL. A value
  // "abc" followed by padding in a 64-byte field therefore becomes "abc".
  return v ? std::string(v, strnlen(v, size_t(length))) : "<null>";
}

} // namespace tavix::testing
