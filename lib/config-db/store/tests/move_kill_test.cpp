// A move and a rename in a list of 40 elements of each kind (ordered,
// plain, two identifiers, long identifiers), each killed with SIGKILL at
// every fault point it passes (the points are found by running the change
// once and recording them, so a point added later is covered too), and the
// next writable open killed in turn at every point of its finishing. After
// each kill the next writable open and then a read-only open must see all 40
// elements, each with its value, met once by a walk that ends, the same ones
// the lookups find, and (ordered lists) in the order before or after the
// change; the renamed element under exactly one of its names with its value
// and comment. TAVIX_KILL_STRIDE=n kills at every n-th point only
// (store_fixture.h).
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbm.h"
#include "schema_client.h"
#include "store_fixture.h"
#include "store_internal.h"
#include "sysctl_store.h"

namespace tavix::varnel_test {
namespace {

constexpr int kCount = 40;
const char *const kComment = "/* seven */";
constexpr int kMoved = 5, kRenamed = 7, kNewName = 77; // ge-0/0/7 becomes ge-0/0/77

std::string if_name(int k) {
  return "ge-0/0/" + std::to_string(k);
}

// A list kind of the store schema: where its list lies, a value below each
// element, and the identifier texts of key k (by attribute id).
struct ListKind {
  const char *label;
  const char *list;
  const char *parent; // nullptr: the list lies under the root
  const char *value;
  bool ordered;
  std::vector<std::string> (*idents)(int k);
};
const ListKind kKinds[] = {
    {"ordered", "veltrin-config/interfaces/interface", "veltrin-config/interfaces",
     "veltrin-config/interfaces/interface/description", true,
     [](int k) { return std::vector<std::string>{if_name(k)}; }},
    {"plain", "veltrin-config/vlans/vlan", "veltrin-config/vlans",
     "veltrin-config/vlans/vlan/label", false,
     [](int k) { return std::vector<std::string>{std::to_string(100 + k)}; }},
    {"two identifiers", "veltrin-config/routing/route", "veltrin-config/routing",
     "veltrin-config/routing/route/next-hop", true,
     [](int k) {
       return std::vector<std::string>{"10.0." + std::to_string(k) + ".0/24", std::to_string(k)};
     }},
    {"long identifiers", "veltrin-config/policy", nullptr, "veltrin-config/policy/action", true,
     [](int k) { return std::vector<std::string>{std::string(120, 'p') + std::to_string(k)}; }},
};

// The fault points one run passed, shared with the child that runs it.
struct Points {
  std::atomic<int> hits;
  char name[512][40];
};
Points *g_points = nullptr;
int g_kill_at = 0; // the hit that raises SIGKILL; 0 records only

void on_point(const char *point) {
  int i = g_points->hits.fetch_add(1);
  if (i < 512)
    snprintf(g_points->name[i], sizeof g_points->name[i], "%s", point);
  if (i + 1 == g_kill_at)
    raise(SIGKILL);
}

// What a check of one open expects: the walk meets the keys in one of these
// orders (as a set, for a plain list), each element with value "d<key>"; the
// commented element is key 7 under either name.
struct Expect {
  std::vector<std::vector<int>> orders;
};

class MoveKill : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_points = static_cast<Points *>(
        mmap(nullptr, sizeof(Points), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(g_points, MAP_FAILED);
  }
  void TearDown() override {
    munmap(g_points, sizeof(Points));
    StoreTest::TearDown();
  }
  std::string file(const char *name) const {
    return root_.path(std::string("/var/run/db/") + name);
  }
  void copy(const char *from, const char *to) {
    std::filesystem::copy_file(file(from), file(to),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void *parent() { return kind_->parent ? dom_get_child(root(), node(kind_->parent), 0) : root(); }
  // The identifier texts of key k, by attribute id (texts must outlive the
  // call that reads them).
  void texts_of(int k, std::vector<std::string> *keep, const char *texts[16]) {
    *keep = kind_->idents(k);
    for (int i = 0; i < 16; i++)
      texts[i] = i < int(keep->size()) ? (*keep)[size_t(i)].c_str() : nullptr;
  }
  void *lookup(int k) {
    std::vector<std::string> keep;
    const char *texts[16];
    texts_of(k, &keep, texts);
    uint32_t f = 0;
    void *e = db_object_make(db_, parent(), node(kind_->list), texts, nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  // 40 elements in order, each with a value, key 7 with a comment: the file
  // every run starts from (base.db).
  void build() {
    unlink(file("veltrin.db").c_str());
    ASSERT_NE(open_db(), nullptr);
    void *p = kind_->parent ? make(root(), kind_->parent) : root();
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < kCount; k++) {
      std::vector<std::string> keep;
      const char *texts[16];
      texts_of(k, &keep, texts);
      uint32_t f = 0x1;
      void *e = db_object_make(db_, p, node(kind_->list), texts, nullptr, nullptr, &f, 0);
      ASSERT_NE(e, nullptr);
      std::string d = joined("d", std::to_string(k));
      ASSERT_EQ(db_attr_set(db_, e, node(kind_->value), d.c_str(), nullptr, 0, 0), 0);
      if (k == kRenamed) {
        ASSERT_EQ(db_comment_add(db_, nullptr, e, kComment), 0);
      }
      db_clear_ref(db_, e, 1);
    }
    if (kind_->parent)
      db_clear_ref(db_, p, 1);
    close_db();
    copy("veltrin.db", "base.db");
  }
  // Runs the change in a child that opens the file, then passes its fault
  // points (SIGKILL at the kill_at-th; none with 0); with no change, the
  // open's own points. Answers the points.
  std::vector<std::string> run(const std::function<void()> &change, int kill_at, bool *killed) {
    g_points->hits = 0;
    pid_t pid = fork();
    if (pid == 0) {
      g_kill_at = kill_at;
      if (!change) {
        dbm_fault_hook = on_point;
        _exit(open_db() ? 0 : 3);
      }
      if (!open_db())
        _exit(3);
      dbm_fault_hook = on_point;
      change();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(*killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    std::vector<std::string> out;
    for (int i = 0; i < g_points->hits.load() && i < 512; i++)
      out.push_back(g_points->name[i]);
    return out;
  }
  // The checks of one open of the file (writable or read-only).
  void check_open(const Expect &x, bool writable) {
    std::string path = file("veltrin.db");
    db_ = writable ? db_open2(path.c_str(), nullptr, nullptr, DBM_O_CREATE, 0)
                   : db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    ASSERT_NE(db_, nullptr) << dbm_last_error();
    ASSERT_NE(root(), nullptr);
    uint32_t w[3];
    EXPECT_EQ(dbm_intent_get(db_, w), 0u) << "a change left pending";
    EXPECT_EQ(db_sanity_check(db_), 0);
    ASSERT_NE(parent(), nullptr);
    void *ctn = dom_get_child(parent(), node(kind_->list), 0);
    ASSERT_NE(ctn, nullptr);
    // Lookups first: which element is which key (the renamed one under its
    // new key counts as its old one), each with its value and comment.
    std::map<void *, int> key_of;
    ddl_node_t *vn = node(kind_->value);
    for (int k = 0; k < kCount; k++)
      for (int name : {k, k == kRenamed ? kNewName : -1}) {
        void *e = name >= 0 ? lookup(name) : nullptr;
        if (!e)
          continue;
        EXPECT_TRUE(key_of.emplace(e, k).second) << "one element under two keys";
        void *d = dom_get_child(e, vn, 0);
        ASSERT_NE(d, nullptr) << "key " << name << " lost its value";
        int length = 0;
        auto *v = static_cast<const char *>(dom_row(d)->dm_value(d, vn, &length));
        EXPECT_EQ(std::string(v, strnlen(v, size_t(length))), joined("d", std::to_string(k)))
            << name;
        const char *c = db_comment(db_, e);
        EXPECT_EQ(c ? std::string(c) : std::string("<none>"),
                  k == kRenamed ? std::string(kComment) : std::string("<none>"))
            << name;
      }
    const dom_model_t *r = dom_row(ctn);
    std::vector<int> walked;
    std::set<void *> met;
    for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
         e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0)) {
      ASSERT_LT(met.size(), size_t(2 * kCount)) << "the walk does not end";
      EXPECT_TRUE(met.insert(e).second) << "an element met twice";
      auto it = key_of.find(e);
      EXPECT_NE(it, key_of.end()) << "the walk met an element no lookup finds";
      walked.push_back(it == key_of.end() ? -1 : it->second);
    }
    EXPECT_EQ(key_of.size(), size_t(kCount)) << "an element lost";
    if (!kind_->ordered)
      std::sort(walked.begin(), walked.end());
    std::string seen;
    for (int k : walked)
      seen += std::to_string(k) + " ";
    EXPECT_TRUE(std::find(x.orders.begin(), x.orders.end(), walked) != x.orders.end())
        << "the walk met " << walked.size() << ": " << seen;
    close_db();
  }
  // A writable open checked, then a read-only one.
  void both_opens(const std::function<void(bool writable)> &check_one) {
    {
      SCOPED_TRACE("writable open");
      ASSERT_NO_FATAL_FAILURE(check_one(true));
    }
    SCOPED_TRACE("then read-only open");
    ASSERT_NO_FATAL_FAILURE(check_one(false));
  }
  void check(const Expect &x) {
    both_opens([&](bool writable) { check_open(x, writable); });
  }
  // The change killed at each of its points; after each (or only after the
  // kill at point open_kills_at, when given), the next writable open killed
  // at each of its own points, and opened again; and the open after the
  // kill left alone. Each time, verify checks the file. Answers the kills
  // made; met, when given, gets every point the change and the opens passed.
  int kill_everywhere(const std::function<void()> &change, const std::function<void()> &verify,
                      const char *open_kills_at = nullptr, std::set<std::string> *met = nullptr) {
    bool killed = false;
    copy("base.db", "veltrin.db");
    std::vector<std::string> points = run(change, 0, &killed);
    EXPECT_FALSE(killed);
    EXPECT_FALSE(points.empty()) << "the change passes no fault point";
    if (met)
      met->insert(points.begin(), points.end());
    verify(); // uninterrupted
    int kills = 0;
    // With a stride, every n-th point, from a place that shifts from list
    // kind to list kind (and from kill to kill for the open's points), and
    // always the point whose opens are killed too.
    const size_t stride = size_t(kill_stride());
    const size_t start = 1 + size_t(kind_ ? kind_ - kKinds : 0) % stride;
    for (size_t i = 1; i <= points.size() && !HasFailure(); i++) {
      bool opens_killed = !open_kills_at || points[i - 1] == open_kills_at;
      if ((i < start || (i - start) % stride != 0) && !(open_kills_at && opens_killed))
        continue;
      SCOPED_TRACE("killed at #" + std::to_string(i) + " " + points[i - 1]);
      copy("base.db", "veltrin.db");
      run(change, int(i), &killed);
      EXPECT_TRUE(killed);
      kills++;
      copy("veltrin.db", "killed.db");
      std::vector<std::string> opens;
      if (opens_killed)
        opens = run(nullptr, 0, &killed);
      if (met)
        met->insert(opens.begin(), opens.end());
      for (size_t j = 1 + size_t(kills) % stride; j <= opens.size() && !HasFailure(); j += stride) {
        SCOPED_TRACE("then the open killed at #" + std::to_string(j) + " " + opens[j - 1]);
        copy("killed.db", "veltrin.db");
        run(nullptr, int(j), &killed);
        EXPECT_TRUE(killed);
        kills++;
        verify();
      }
      copy("killed.db", "veltrin.db");
      verify();
    }
    return kills;
  }
  const ListKind *kind_ = nullptr;
};

std::vector<int> in_order() {
  std::vector<int> v;
  for (int k = 0; k < kCount; k++)
    v.push_back(k);
  return v;
}

// One test per list kind, so that the kinds run side by side.
class MoveKillOf : public MoveKill, public ::testing::WithParamInterface<int> {};

// db_insert moving key 5 in front of key 0: at every kill the element is at
// its old place or its new one, with its value, and the walk meets all 40.
TEST_P(MoveKillOf, AMoveKilledAtEachStepKeepsItsElement) {
  kind_ = &kKinds[GetParam()];
  ASSERT_NO_FATAL_FAILURE(build());
  std::vector<int> moved = in_order();
  moved.erase(moved.begin() + kMoved);
  moved.insert(moved.begin(), kMoved);
  int kills = kill_everywhere(
      [this] {
        void *e = lookup(kMoved);
        std::vector<std::string> keep;
        const char *at[16];
        texts_of(0, &keep, at);
        if (!e || db_insert(db_, parent(), e, node(kind_->list), at, 1, 0) != 0)
          _exit(4);
      },
      [&] {
        check(Expect{{in_order(), moved}});
      });
  RecordProperty("kills", kills);
}

// db_rename of key 7 (a value and a comment) to key 77: at every kill the
// element is there under one of its names, at its place, with both.
TEST_P(MoveKillOf, ARenameKilledAtEachStepKeepsItsElement) {
  kind_ = &kKinds[GetParam()];
  ASSERT_NO_FATAL_FAILURE(build());
  int kills = kill_everywhere(
      [this] {
        void *e = lookup(kRenamed);
        std::vector<std::string> keep;
        const char *to[16];
        texts_of(kNewName, &keep, to);
        if (!e || !db_rename(db_, parent(), e, node(kind_->list), to, 0))
          _exit(4);
      },
      [&] { check(Expect{{in_order()}}); });
  RecordProperty("kills", kills);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MoveKillOf, ::testing::Range(0, int(std::size(kKinds))),
                         [](const ::testing::TestParamInfo<int> &i) {
                           std::string name = kKinds[i.param].label;
                           for (char &ch : name)
                             if (ch == ' ')
                               ch = '_';
                           return name;
                         });

// db_rename in a versioned file of an interface made in version 1 (its mtu
// from version 1, its description set again in version 2; versioned objects
// carry no comments), killed at each of its points; after the kill right
// after the new element is linked, the open that finishes the rename is
// killed at each of its own points too. Every writable open, and a read-only one after it, then
// finds the interface in version 2 under one of its names, at its place, with all its
// configuration, and version 1 as it was; the key trees are sound.
TEST_F(MoveKill, AVersionedRenameKilledAtEachStepKeepsEveryChild) {
  const char *const list = "veltrin-config/interfaces/interface";
  const std::string v1 = "veltrin-config{interfaces{interface{"
                         "interface{name=a mtu=1500 description=first} "
                         "interface{name=m mtu=1500 description=first} "
                         "interface{name=z mtu=1500 description=first}}}}";
  auto version2 = [](const char *name) {
    return std::string("veltrin-config{interfaces{interface{"
                       "interface{name=a mtu=1500 description=first} "
                       "interface{name=") +
           name +
           " mtu=1500 description=second} "
           "interface{name=z mtu=1500 description=first}}}}";
  };
  unlink(file("veltrin.db").c_str());
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  void *ifs = make(root(), "veltrin-config/interfaces");
  for (const char *name : {"a", "m", "z"}) {
    void *e = make(ifs, list, {name});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(set_value(e, "veltrin-config/interfaces/interface/mtu", "1500"), 0);
    ASSERT_EQ(set_value(e, "veltrin-config/interfaces/interface/description", "first"), 0);
    db_clear_ref(db_, e, 1);
  }
  commit_all(root());
  ddop_clear(db_);
  db_header(db_)->dh_version = 2;
  db_set_traverse_version(2);
  auto find = [this, list](const char *name) {
    const char *texts[16] = {name};
    uint32_t f = 0;
    void *e = db_object_make(db_, dom_get_child(root(), node("veltrin-config/interfaces"), 0),
                             node(list), texts, nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  };
  ASSERT_EQ(set_value(find("m"), "veltrin-config/interfaces/interface/description", "second"), 0);
  db_clear_ref(db_, ifs, 1);
  close_db();
  copy("veltrin.db", "base.db");

  auto check_open = [&](bool writable) {
    std::string path = file("veltrin.db");
    db_ = db_open2(path.c_str(), nullptr, nullptr, writable ? DBM_O_CREATE : DBM_O_RDONLY, 0);
    ASSERT_NE(db_, nullptr) << dbm_last_error();
    uint32_t w[3];
    EXPECT_EQ(dbm_intent_get(db_, w), 0u) << "a change left pending";
    std::string report;
    if (writable) {
      EXPECT_EQ(tavix::varnel::check_key_trees(db_, &report), 0) << report;
    }
    db_set_traverse_version(1);
    EXPECT_EQ(dump_config(db_, root()), v1);
    db_set_traverse_version(2);
    std::string now = dump_config(db_, root());
    EXPECT_TRUE(now == version2("n") || now == version2("m")) << now;
    close_db();
  };
  auto verify = [&] { both_opens(check_open); };
  auto change = [this, list, &find] {
    db_set_traverse_version(db_header(db_)->dh_version);
    void *e = find("m");
    const char *to[16] = {"n"};
    if (!e || !db_rename(db_, dom_get_child(root(), node("veltrin-config/interfaces"), 0), e,
                         node(list), to, 0))
      _exit(4);
  };
  std::set<std::string> met;
  int kills = kill_everywhere(change, verify, "rename.linked", &met);
  EXPECT_TRUE(met.count("rename.child.kept")) << "no child of version 1 kept";
  EXPECT_TRUE(met.count("finish.child.kept")) << "no open finished a kept child";
  RecordProperty("kills", kills);
}

} // namespace
} // namespace tavix::varnel_test
