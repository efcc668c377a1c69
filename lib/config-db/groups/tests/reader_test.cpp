// Groups views in a reader: the access layer over real views (the cached
// root of a daemon, a fresh root for the management daemon, paths through
// inherited content) and a reader process that builds and frees views while
// the writer holds the storage lock: a reader takes no lock and writes
// nothing into its mapping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbm.h"
#include "ddl_access.h"
#include "ddl_groups.h"
#include "groups_fixture.h"
#include "ppool.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

class Reader : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    GroupsWriter w(root_);
    w.committer().package_sequence("qkernel", kPackageSequence);
    void *g = w.group("G");
    void *gs = w.gmake(g, "groups/system");
    w.gset(gs, "groups/system/host-name", "from-g");
    w.gset(gs, "groups/system/location", "lab");
    void *gifs = w.gmake(g, "groups/interfaces");
    w.gset(w.gmake(gifs, "groups/interfaces/interface", {"<ge-*>"}),
           "groups/interfaces/interface/mtu", "9000");
    w.apply(w.root(), {"G"});
    void *sys = w.make(w.root(), "system");
    w.set(sys, "system/timeout", "30");
    void *ifs = w.make(w.root(), "interfaces");
    w.make(ifs, "interfaces/interface", {"ge-0"});
    w.make(ifs, "interfaces/interface", {"xe-0"});
    w.commit();
    // A reader process: its first open set the read-only flag for good (the
    // writer tests of this program cleared it).
    ddl_groups_read_only(1);
    views_ = ddl_groups_view_count();
  }
  // The file's content, without the lock words every locker writes.
  std::string file_bytes() {
    std::ifstream in(root_.path("/var/run/db/veltrin.data"), std::ios::binary);
    std::string s(std::istreambuf_iterator<char>(in), {});
    if (s.size() >= sizeof(dbm_engine_header_t))
      std::fill(s.begin() + DBM_LOCK_WORDS_OFFSET, s.begin() + sizeof(dbm_engine_header_t), '\0');
    return s;
  }
  static void *find(void *start, std::vector<const char *> path) {
    path.push_back(nullptr);
    char msg[256];
    return varnel_object_find_by_name(start, path.data(), 0, msg, sizeof msg);
  }
  static std::string value(void *o) { return o ? text(o) : "<none>"; }
  long views_ = 0;
};

TEST_F(Reader, TheAccessLayerOverRealViews) {
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  EXPECT_EQ(ddl_groups_get_is_read_only(), 1);
  // A daemon's cached root view gains one reference per call.
  void *a = varnel_get_root();
  ASSERT_TRUE(is_view(a));
  unsigned n = static_cast<ddl_object_t *>(a)->do_refcount;
  void *b = varnel_get_root();
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<ddl_object_t *>(a)->do_refcount, n + 1);
  // Inherited and own values through the views.
  void *host = find(nullptr, {"system", "host-name"});
  EXPECT_EQ(value(host), "from-g");
  void *timeout = find(nullptr, {"system", "timeout"});
  EXPECT_EQ(value(timeout), "30");
  void *mtu = find(nullptr, {"interfaces", "interface", "ge-0", "mtu"});
  EXPECT_EQ(value(mtu), "9000");
  EXPECT_EQ(find(nullptr, {"interfaces", "interface", "xe-0", "mtu"}), nullptr);
  for (void *o : {host, timeout, mtu})
    varnel_release(o);
  // A ".." path past the root finds nothing and leaves no view.
  long before = ddl_groups_view_count();
  EXPECT_EQ(find(a, {"..", "..", "system"}), nullptr);
  EXPECT_EQ(ddl_groups_view_count(), before);
  varnel_release(a);
  varnel_release(b);
  dax_close_db();
  EXPECT_EQ(ddl_groups_view_count(), views_);
}

// Lookups by name whose steps go through views (a group applies to the step)
// and past them (a step no group reaches hands out the stored object): each
// answers as the views do, and its release leaves no hold and no view.
TEST_F(Reader, PathStepsWithAndWithoutGroupsGiveBackWhatTheyTook) {
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  void *root = varnel_get_root(); // the cached root view exists
  ASSERT_TRUE(is_view(root));
  const unsigned root_refs = static_cast<ddl_object_t *>(root)->do_refcount;
  struct Case {
    std::vector<const char *> path;
    const char *value; // nullptr: not found; "": found, a value is not asked
    int view;          // 1: a view, 0: a stored object, -1: either
  } cases[] = {
      {{"system"}, "", 1},
      {{"system", "host-name"}, "from-g", -1},
      {{"system", "location"}, "lab", -1},
      {{"system", "timeout"}, "30", -1},
      {{"system", "nothing"}, nullptr, -1},
      {{"interfaces", "interface", "ge-0"}, "", 1},
      {{"interfaces", "interface", "ge-0", "mtu"}, "9000", -1},
      {{"interfaces", "interface", "xe-0"}, "", -1},
      {{"interfaces", "interface", "xe-0", "mtu"}, nullptr, -1},
      {{"interfaces", "interface", "xe-9"}, nullptr, -1},
      {{"nothing"}, nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path[0]) + " ... " + c.path.back());
    const long holds = ppool_holds(nullptr), views = ddl_groups_view_count();
    void *o = find(nullptr, c.path);
    if (!c.value) {
      EXPECT_EQ(o, nullptr);
    } else {
      ASSERT_NE(o, nullptr);
      if (*c.value) {
        EXPECT_EQ(value(o), c.value);
      }
      if (c.view >= 0) {
        EXPECT_EQ(is_view(o), c.view == 1);
      }
    }
    dax_release_object(&o);
    EXPECT_EQ(ppool_holds(nullptr), holds);
    EXPECT_EQ(ddl_groups_view_count(), views);
    EXPECT_EQ(static_cast<ddl_object_t *>(root)->do_refcount, root_refs);
  }
  // An empty path answers the root view itself with a reference of its own.
  void *self = find(nullptr, {});
  EXPECT_EQ(self, root);
  EXPECT_EQ(static_cast<ddl_object_t *>(root)->do_refcount, root_refs + 1);
  varnel_release(self);
  EXPECT_EQ(static_cast<ddl_object_t *>(root)->do_refcount, root_refs);
  varnel_release(root);
  dax_close_db();
  EXPECT_EQ(ddl_groups_view_count(), views_);
}

TEST_F(Reader, TheManagementDaemonGetsAFreshRootEachTime) {
  // The management daemon reads through the schema it has open itself.
  ASSERT_EQ(ddl_schema_open(root_.path("/var/run/db/schema.db").c_str(), nullptr, 0), 0);
  ASSERT_EQ(dax_open_db(nullptr, "vosd", "qkernel", kPackageSequence, 0), nullptr);
  void *a = varnel_get_root();
  void *b = varnel_get_root();
  ASSERT_TRUE(is_view(a));
  ASSERT_TRUE(is_view(b));
  EXPECT_NE(a, b);
  EXPECT_EQ(static_cast<ddl_object_t *>(a)->do_refcount, 1);
  varnel_release(a);
  varnel_release(b);
  EXPECT_EQ(ddl_groups_view_count(), views_);
  dax_close_db();
  ddl_schema_close();
}

// Waits up to ms for one byte on fd.
bool wait_byte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

TEST_F(Reader, AForkedReaderNeverBlocksOnTheWritersLock) {
  std::string bytes = file_bytes();
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    int rc = 0;
    if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0) != nullptr)
      _exit(2);
    long start = ddl_groups_view_count();
    (void)!write(to_parent[1], "o", 1);
    if (!wait_byte(to_child[0], 30000))
      _exit(3);
    for (int round = 0; round < 20; round++) {
      void *root = varnel_get_root();
      std::string tree;
      render(varnel_get_dbmp(), root, tree);
      if (tree.find("host-name from-g") == std::string::npos ||
          tree.find("mtu 9000") == std::string::npos)
        rc = 4;
      void *host = find(nullptr, {"system", "host-name"});
      if (value(host) != "from-g")
        rc = 5;
      varnel_release(host);
      varnel_release(root);
    }
    dax_close_db();
    if (ddl_groups_view_count() != start)
      rc = 6;
    (void)!write(to_parent[1], "d", 1);
    _exit(rc);
  }
  ASSERT_TRUE(wait_byte(to_parent[0], 30000)) << "reader did not open";
  {
    GroupsWriter w(root_);
    ASSERT_EQ(dbm_lock(w.db()), 0);
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    bool done = wait_byte(to_parent[0], 30000);
    int status = 0;
    if (!done)
      kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(done) << "the reader blocked";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_bytes(), bytes);
    // The writer builds under its (recursive) lock and says so.
    ddl_groups_read_only(0);
    uint32_t saved = ddl_debug;
    ddl_debug |= 0x80000;
    tavs_capture_begin();
    void *v = ddl_groups_create(w.db(), w.root(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
    std::string traces = tavs_capture_text();
    tavs_capture_end();
    ddl_debug = saved;
    EXPECT_NE(traces.find("flocking database\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find("funlocking database\n"), std::string::npos) << traces;
    EXPECT_EQ(dbm_lock_depth(w.db()), 1);
    ddl_groups_destroy(w.db(), v);
    dbm_unlock(w.db());
  }
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
    close(fd);
  EXPECT_EQ(dbm_mal_verify(nullptr, 1), 0);
}

} // namespace
