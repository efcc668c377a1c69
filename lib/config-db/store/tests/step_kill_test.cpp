// Every change to each kind of list, stopped before each store it makes into
// the file (write_stepper.h): the file then holds exactly the stores before
// that one, as after a SIGKILL at that moment. After each stop the next
// writable open must leave a sound file: every walk ends and meets exactly
// the elements lookups find, each list is as it was before the change or as
// the change leaves it (or at a whole step between, such as an element
// whose value went before the element), the heap is sound, a read-only open
// then sees the same, and every element can still be deleted one by one.
// The four lists: plain (vlans vlan), ordered (interfaces interface), two
// identifiers (routing route) and long identifiers (policy); the change
// touches the first, a middle or the last element, or empties the list.
// TAVIX_KILL_STRIDE=n stops before every n-th store only (store_fixture.h).
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbm.h"
#include "store_fixture.h"
#include "write_stepper.h"

namespace tavix::varnel_test {
namespace {

enum List { kPlain, kOrdered, kMulti, kLong, kListCount };

struct ListDef {
  const char *name;
  const char *parent; // nullptr: under the root
  const char *path;
  const char *value; // the attribute the tests set
};
const ListDef kDefs[kListCount] = {
    {"plain", "veltrin-config/vlans", "veltrin-config/vlans/vlan",
     "veltrin-config/vlans/vlan/label"},
    {"ordered", "veltrin-config/interfaces", "veltrin-config/interfaces/interface",
     "veltrin-config/interfaces/interface/description"},
    {"multi", "veltrin-config/routing", "veltrin-config/routing/route",
     "veltrin-config/routing/route/next-hop"},
    {"long", nullptr, "veltrin-config/policy", "veltrin-config/policy/action"},
};

constexpr int kElements = 6; // keys 0-5 in every list at the start
constexpr int kNewKey = 9;   // a key the changes create or rename to

// A key's identifier texts (two for the route list).
std::vector<std::string> idents(List l, int k) {
  switch (l) {
  case kPlain:
    return {std::to_string(100 + k)};
  case kOrdered:
    return {"ge-0/0/" + std::to_string(k)};
  case kMulti:
    return {"10.0." + std::to_string(k) + ".0/24", std::to_string(k % 3)};
  case kLong:
    return {std::string(120, 'p') + std::to_string(k)};
  default:
    return {};
  }
}

// What a list holds, in the order a walk meets it: key, value, comment.
struct Entry {
  int key;
  std::string value, comment;
  bool operator==(const Entry &o) const {
    return key == o.key && value == o.value && comment == o.comment;
  }
};
using ListState = std::vector<Entry>;

std::string describe(const ListState &s) {
  std::string out;
  for (const Entry &e : s)
    out += " " + std::to_string(e.key) + "=" + e.value + (e.comment.empty() ? "" : "#" + e.comment);
  return out.empty() ? " (empty)" : out;
}

class StepKill : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
    file_ = root_.path("/var/run/db/veltrin.db");
    start_ = file_ + ".start";
    stores_ = static_cast<std::atomic<long> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stores_, MAP_FAILED);
  }
  void TearDown() override {
    munmap(stores_, 4096);
    StoreTest::TearDown();
  }

  void *parent(List l, bool create) {
    if (!kDefs[l].parent)
      return root();
    void *p = dom_get_child(root(), node(kDefs[l].parent), 0);
    if (p || !create)
      return p;
    p = make(root(), kDefs[l].parent);
    if (p)
      db_clear_ref(db_, p, 1);
    return p;
  }
  void *container(List l) {
    void *p = parent(l, false);
    return p ? dom_get_child(p, node(kDefs[l].path), 0) : nullptr;
  }
  // The element of key k found by its identifiers, or nullptr.
  void *lookup(List l, int k) {
    void *p = parent(l, false);
    if (!p)
      return nullptr;
    std::vector<std::string> t = idents(l, k);
    const char *texts[16] = {};
    for (size_t i = 0; i < t.size(); i++)
      texts[i] = t[i].c_str();
    uint32_t f = 0;
    void *e = db_object_make(db_, p, node(kDefs[l].path), texts, nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  void *create(List l, int k) {
    std::vector<std::string> t = idents(l, k);
    std::vector<const char *> texts;
    for (const std::string &s : t)
      texts.push_back(s.c_str());
    void *p = parent(l, true);
    void *e = p ? make(p, kDefs[l].path, texts) : nullptr;
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  int set_value(List l, void *e, const std::string &v) {
    return db_attr_set(db_, e, node(kDefs[l].value), v.c_str(), nullptr, 0, 0);
  }
  std::string value_of(List l, void *e) {
    ddl_node_t *n = node(kDefs[l].value);
    void *a = dom_get_child(e, n, 0);
    if (!a)
      return "";
    int length = 0;
    auto *v = static_cast<const char *>(dom_row(a)->dm_value(a, n, &length));
    return v && length > 0 ? std::string(v, strnlen(v, size_t(length))) : "?";
  }
  // The list as a walk meets it, checked against lookups of every key the
  // tests use; an empty string when sound, else what is wrong.
  std::string read_list(List l, ListState *out) {
    std::map<void *, int> by_lookup;
    for (int k = 0; k <= kNewKey; k++)
      if (void *e = lookup(l, k))
        by_lookup[e] = k;
    out->clear();
    std::set<void *> walked;
    if (void *ctn = container(l)) {
      const dom_model_t *r = dom_row(ctn);
      int steps = 0;
      for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
           e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0)) {
        if (++steps > 1000)
          return "the walk does not end";
        if (!walked.insert(e).second)
          return "the walk meets an element twice";
        auto found = by_lookup.find(e);
        if (found == by_lookup.end())
          return "the walk meets an element no lookup finds";
        const char *c = db_comment(db_, e);
        out->push_back({found->second, value_of(l, e), c ? c : ""});
      }
    }
    if (walked.size() != by_lookup.size()) {
      for (auto [e, k] : by_lookup)
        if (!walked.count(e))
          return "key " + std::to_string(k) + " found by lookup, not met by the walk";
    }
    return "";
  }
  std::string read_all(std::vector<ListState> *out) {
    out->assign(kListCount, {});
    if (!root())
      return "no root";
    for (int l = 0; l < kListCount; l++) {
      std::string why = read_list(List(l), &(*out)[l]);
      if (!why.empty())
        return std::string(kDefs[l].name) + ": " + why;
    }
    return "";
  }

  static void copy(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }

  // The starting file: every list holds keys 0-5 with value "v<k>"; key 2
  // of each list also has a comment.
  void make_start() {
    unlink(file_.c_str());
    ASSERT_NE(open_db(), nullptr);
    for (int l = 0; l < kListCount; l++)
      for (int k = 0; k < kElements; k++) {
        void *e = create(List(l), k);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(set_value(List(l), e, "v" + std::to_string(k)), 0);
        if (k == 2) {
          ASSERT_EQ(db_comment_add(db_, container(List(l)), e, "note"), 0);
        }
      }
    close_db();
    copy(file_, start_);
  }

  // Runs change in a child over the starting file with the stepper armed:
  // stopped before store stop_at (0: never); the child's wait status.
  int run(const std::function<void()> &change, long stop_at) {
    copy(start_, file_);
    pid_t pid = fork();
    if (pid < 0)
      return -1;
    if (pid == 0) {
      if (!open_db())
        _exit(2);
      write_stepper_arm(db_, dbm_config_db_size(db_), stop_at, stores_);
      change();
      write_stepper_disarm();
      close_db();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::vector<ListState> state_after(const std::function<void()> &change) {
    std::vector<ListState> s;
    copy(start_, file_);
    EXPECT_NE(open_db(), nullptr);
    change();
    EXPECT_EQ(read_all(&s), "");
    close_db();
    return s;
  }

  // After a stop: what is wrong with the file, or an empty string.
  std::string check(const std::vector<std::vector<ListState>> &allowed) {
    if (!open_db())
      return std::string("the writable open failed: ") + dbm_last_error();
    if (!root())
      db_initialize(db_);
    std::vector<ListState> now;
    std::string why = read_all(&now);
    if (why.empty() && dbm_mal_verify(db_, 1) != 0)
      why = "the heap is unsound";
    if (why.empty()) {
      bool ok = false;
      for (const auto &a : allowed)
        ok = ok || a == now;
      if (!ok) {
        for (int l = 0; l < kListCount; l++) {
          if (now[l] != allowed[0][l] && (allowed.size() < 2 || now[l] != allowed[1][l]))
            why = std::string(kDefs[l].name) + " holds" + describe(now[l]) +
                  "; before:" + describe(allowed[0][l]) +
                  (allowed.size() > 1 ? "; after:" + describe(allowed[1][l]) : "");
        }
      }
      if (!ok && why.empty())
        why = "the lists are in no state the change passes through";
    }
    close_db();
    if (!why.empty())
      return why;
    // A reader sees the same.
    void *ro = db_open2(file_.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    if (!ro)
      return "the read-only open failed";
    db_ = ro;
    std::vector<ListState> seen;
    why = read_all(&seen);
    if (why.empty() && seen != now)
      why = "a reader sees other lists";
    close_db();
    if (!why.empty())
      return "read-only: " + why;
    // Every element can still be deleted, one at a time.
    if (!open_db())
      return "the writable open failed again";
    for (int l = 0; l < kListCount && why.empty(); l++)
      for (const Entry &e : now[l]) {
        void *o = lookup(List(l), e.key);
        if (!o || db_object_delete(db_, o, node(kDefs[l].path), 1) != 0 || lookup(List(l), e.key)) {
          why = std::string(kDefs[l].name) + ": deleting key " + std::to_string(e.key) + " failed";
          break;
        }
      }
    std::vector<ListState> empty;
    if (why.empty())
      why = read_all(&empty);
    for (int l = 0; l < kListCount && why.empty(); l++)
      if (!empty[l].empty())
        why = std::string(kDefs[l].name) + " is not empty after deleting every element";
    if (why.empty() && dbm_mal_verify(db_, 1) != 0)
      why = "the heap is unsound after the deletes";
    close_db();
    return why.empty() ? "" : "later edits: " + why;
  }

  // The change stopped before each of its stores, over the starting file
  // (made afresh unless keep_start); extra: states the change may be left
  // in besides before and after.
  void step_through(const std::function<void()> &change,
                    std::vector<std::vector<ListState>> extra = {}, bool keep_start = false) {
    if (!keep_start) {
      ASSERT_NO_FATAL_FAILURE(make_start());
    }
    std::vector<std::vector<ListState>> allowed;
    allowed.push_back(state_after([] {}));
    allowed.push_back(state_after(change));
    for (auto &x : extra)
      allowed.push_back(std::move(x));
    int status = run(change, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    long total = stores_->load();
    ASSERT_GT(total, 0);
    // With a stride, every n-th store, from a place that shifts with the
    // change's number of stores.
    long stride = kill_stride();
    int failures = 0, stops = 0;
    for (long i = 1 + total % stride; i <= total; i += stride) {
      stops++;
      status = run(change, i);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "store " << i << " of " << total << ": status " << status;
      std::string why = check(allowed);
      if (!why.empty() && ++failures <= 5)
        ADD_FAILURE() << "stopped before store " << i << " of " << total << ": " << why;
    }
    RecordProperty("stores", int(total));
    printf("stopped before %d of %ld stores\n", stops, total);
    if (failures > 5)
      ADD_FAILURE() << failures << " stops failed in all";
  }

  std::string file_, start_;
  std::atomic<long> *stores_ = nullptr;
};

// The element of key k of list l with its value removed (a delete takes the
// value first, as a step of its own).
std::vector<ListState> without(std::vector<ListState> s, List l, int k, bool value, bool comment) {
  for (Entry &e : s[l])
    if (e.key == k) {
      if (value)
        e.value.clear();
      if (comment)
        e.comment.clear();
    }
  return s;
}

class StepKillList : public StepKill, public ::testing::WithParamInterface<List> {};

TEST_P(StepKillList, CreateWithAValue) {
  List l = GetParam();
  auto change = [&] {
    void *e = create(l, kNewKey);
    if (e)
      set_value(l, e, "new");
  };
  // Made, then given its value: two whole steps.
  ASSERT_NO_FATAL_FAILURE(make_start());
  ASSERT_NO_FATAL_FAILURE(
      step_through(change, {without(state_after(change), l, kNewKey, true, false)}));
}

TEST_P(StepKillList, ValueSetReplaceClear) {
  List l = GetParam();
  for (int k : {0, 3, kElements - 1}) {
    SCOPED_TRACE("replace key " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(step_through([&] {
      if (void *e = lookup(l, k))
        set_value(l, e, "changed");
    }));
  }
  SCOPED_TRACE("clear key 3");
  ASSERT_NO_FATAL_FAILURE(step_through([&] {
    if (void *e = lookup(l, 3))
      db_attr_clear(db_, e, node(kDefs[l].value), 0);
  }));
}

TEST_P(StepKillList, DeleteFirstMiddleLast) {
  List l = GetParam();
  for (int k : {0, 2, kElements - 1}) {
    SCOPED_TRACE("delete key " + std::to_string(k));
    ASSERT_NO_FATAL_FAILURE(make_start());
    std::vector<ListState> before = state_after([] {});
    ASSERT_NO_FATAL_FAILURE(step_through(
        [&] {
          if (void *e = lookup(l, k))
            db_object_delete(db_, e, node(kDefs[l].path), 1);
        },
        {without(before, l, k, true, false), without(before, l, k, false, true),
         without(before, l, k, true, true)}));
  }
}

TEST_P(StepKillList, TheListEmpties) {
  List l = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_start());
  // Down to one element first, outside the stepped change.
  ASSERT_NE(open_db(), nullptr);
  for (int k = 1; k < kElements; k++)
    ASSERT_EQ(db_object_delete(db_, lookup(l, k), node(kDefs[l].path), 1), 0);
  close_db();
  copy(file_, start_);
  std::vector<ListState> before = state_after([] {});
  auto change = [&] {
    if (void *e = lookup(l, 0))
      db_object_delete(db_, e, node(kDefs[l].path), 1);
  };
  ASSERT_NO_FATAL_FAILURE(step_through(change, {without(before, l, 0, true, false)}, true));
}

TEST_P(StepKillList, RenameKeepsValueAndComment) {
  List l = GetParam();
  std::vector<std::string> t = idents(l, kNewKey);
  ASSERT_NO_FATAL_FAILURE(step_through([&] {
    const char *texts[16] = {};
    for (size_t i = 0; i < t.size(); i++)
      texts[i] = t[i].c_str();
    if (void *e = lookup(l, 2))
      db_rename(db_, parent(l, false), e, node(kDefs[l].path), texts, 0);
  }));
}

TEST_P(StepKillList, CommentAddAndRemove) {
  List l = GetParam();
  ASSERT_NO_FATAL_FAILURE(step_through([&] {
    if (void *e = lookup(l, 4))
      db_comment_add(db_, container(l), e, "added");
  }));
  ASSERT_NO_FATAL_FAILURE(step_through([&] {
    if (void *e = lookup(l, 2))
      db_comment_delete(db_, e);
  }));
}

TEST_P(StepKillList, CopyAndDeactivate) {
  List l = GetParam();
  std::vector<std::string> t = idents(l, kNewKey);
  auto copy_change = [&] {
    const char *texts[16] = {};
    for (size_t i = 0; i < t.size(); i++)
      texts[i] = t[i].c_str();
    if (void *e = lookup(l, 3))
      db_copy(db_, parent(l, false), e, node(kDefs[l].path), texts, 0);
  };
  // A copy is made, then given each child of its source, one at a time.
  ASSERT_NO_FATAL_FAILURE(make_start());
  ASSERT_NO_FATAL_FAILURE(
      step_through(copy_change, {without(state_after(copy_change), l, kNewKey, true, false)}));
  ASSERT_NO_FATAL_FAILURE(step_through([&] {
    if (void *e = lookup(l, 3))
      db_set_active(db_, e, 0);
  }));
}

INSTANTIATE_TEST_SUITE_P(Lists, StepKillList, ::testing::Values(kPlain, kOrdered, kMulti, kLong),
                         [](const ::testing::TestParamInfo<List> &i) {
                           return std::string(kDefs[i.param].name);
                         });

// Moves in the lists kept in the user's order.
class StepKillOrder : public StepKill, public ::testing::WithParamInterface<List> {};

TEST_P(StepKillOrder, MoveToFrontMiddleAndEnd) {
  List l = GetParam();
  struct Move {
    int elt, ref, before;
  } const moves[] = {{4, 0, 1}, {0, 3, 0}, {1, kElements - 1, 0}};
  for (const Move &m : moves) {
    SCOPED_TRACE("move " + std::to_string(m.elt) + (m.before ? " before " : " after ") +
                 std::to_string(m.ref));
    ASSERT_NO_FATAL_FAILURE(step_through([&] {
      std::vector<std::string> t = idents(l, m.ref);
      const char *texts[16] = {};
      for (size_t i = 0; i < t.size(); i++)
        texts[i] = t[i].c_str();
      if (void *e = lookup(l, m.elt))
        db_insert(db_, parent(l, false), e, node(kDefs[l].path), texts, m.before, 0);
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, StepKillOrder, ::testing::Values(kOrdered, kMulti),
                         [](const ::testing::TestParamInfo<List> &i) {
                           return std::string(kDefs[i.param].name);
                         });

} // namespace
} // namespace tavix::varnel_test
