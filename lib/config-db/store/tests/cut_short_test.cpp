// Changes cut short at their exact steps. A child process makes one change
// of a plain, an ordered or a long-identifier list with a fault point that
// stops it with SIGKILL there; then the next writable open succeeds and the
// database agrees with itself: a walk of the list and lookups by key find the
// same elements, the value being swapped is the old one or the new one, every
// other element keeps its value, the allocator's check passes, and the list
// takes further edits.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "dbm.h"
#include "store_fixture.h"

namespace varnel_test {
namespace {

constexpr int kKeys = 4;

struct ListPaths {
  const char *parent; // nullptr: the root
  const char *list;
  const char *value;
};
constexpr ListPaths kPlain{"veltrin-config/vlans", "veltrin-config/vlans/vlan",
                           "veltrin-config/vlans/vlan/label"};
constexpr ListPaths kOrdered{"veltrin-config/interfaces", "veltrin-config/interfaces/interface",
                             "veltrin-config/interfaces/interface/description"};
constexpr ListPaths kLongId{nullptr, "veltrin-config/policy", "veltrin-config/policy/action"};

std::string key_text(const ListPaths &l, int k) {
  if (&l == &kPlain)
    return std::to_string(100 + k);
  if (&l == &kOrdered)
    return std::string("ge-0/0/").append(std::to_string(k));
  return std::string(120, 'p') + std::to_string(k);
}

enum class Op { kSwapValue, kDeleteElement, kDeleteValue, kCreate };

// The element the change is about: an existing one, or kKeys (new).
int target(Op op) {
  return op == Op::kCreate ? kKeys : 1;
}

const char *g_point = nullptr;
int g_hits_left = 0;
void stop_at(const char *point) {
  if (g_point && strcmp(point, g_point) == 0 && --g_hits_left == 0)
    raise(SIGKILL);
}

class CutShort : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  }
  void *parent(const ListPaths &l, bool create) {
    if (!l.parent)
      return root();
    void *p = dom_get_child(root(), node(l.parent), 0);
    if (p || !create)
      return p;
    p = make(root(), l.parent);
    db_clear_ref(db_, p, 1);
    return p;
  }
  // The element of key k found through the key (tree or ring), or nullptr.
  void *lookup(const ListPaths &l, int k) {
    void *p = parent(l, false);
    if (!p)
      return nullptr;
    std::string t = key_text(l, k);
    const char *texts[16] = {t.c_str()};
    uint32_t f = 0;
    void *e = db_object_make(db_, p, node(l.list), texts, nullptr, nullptr, &f, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  void *element_make(const ListPaths &l, int k, const char *value) {
    std::string t = key_text(l, k);
    void *e = make(parent(l, true), l.list, {t.c_str()});
    if (e && value)
      db_attr_set(db_, e, node(l.value), value, nullptr, 0, 0);
    if (e)
      db_clear_ref(db_, e, 1);
    return e;
  }
  // The text of key k's value ("" none).
  std::string value_of(const ListPaths &l, void *e) {
    void *a = dom_get_child(e, node(l.value), 0);
    if (!a)
      return "";
    for (const char *v : {"old", "new"})
      if (db_attr_same(db_, a, v))
        return v;
    return "?";
  }
  void change(const ListPaths &l, Op op) {
    void *e = op == Op::kCreate ? nullptr : lookup(l, target(op));
    switch (op) {
    case Op::kSwapValue:
      db_attr_set(db_, e, node(l.value), "new", nullptr, 0, 0);
      break;
    case Op::kDeleteElement:
      db_object_delete(db_, e, node(l.list), 1);
      break;
    case Op::kDeleteValue:
      db_attr_clear(db_, e, node(l.value), 0);
      break;
    case Op::kCreate:
      element_make(l, target(op), "new");
      break;
    }
  }
  // Walk and lookups agree; what the change may have left of its element.
  void check(const ListPaths &l, Op op, bool after_more_edits) {
    std::set<void *> walked, found;
    void *p = parent(l, false);
    ASSERT_NE(p, nullptr);
    if (void *ctn = dom_get_child(p, node(l.list), 0)) {
      const dom_model_t *r = dom_row(ctn);
      for (void *e = r->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0); e;
           e = r->dm_next_element(db_, ctn, e, nullptr, 0, nullptr, 0))
        ASSERT_TRUE(walked.insert(e).second) << "an element met twice";
    }
    for (int k = 0; k <= kKeys; k++) {
      SCOPED_TRACE(k);
      void *e = lookup(l, k);
      if (e)
        found.insert(e);
      if (after_more_edits || k != target(op)) {
        EXPECT_EQ(e != nullptr, k < kKeys);
        if (e) {
          EXPECT_EQ(value_of(l, e), "old");
        }
        continue;
      }
      std::string v = e ? value_of(l, e) : "";
      switch (op) {
      case Op::kSwapValue:
        EXPECT_TRUE(e && (v == "old" || v == "new")) << "value '" << v << "'";
        break;
      case Op::kDeleteElement: // gone, or still there with its value or
                               // without it (values go first, each its own
                               // step with its deletion record)
      case Op::kDeleteValue:
        EXPECT_TRUE(!e || v == "old" || v == "") << "value '" << v << "'";
        break;
      case Op::kCreate: // not made, made before its value, or made whole
        EXPECT_TRUE(!e || v == "" || v == "new") << "value '" << v << "'";
        break;
      }
    }
    EXPECT_EQ(walked, found) << "the walk and the lookups disagree";
  }
};

struct Case {
  const char *point;
  int hits; // stopped at the point's n-th step
  Op op;
  bool may_miss = false; // the allocator's merge step, met only beside a free block
};

TEST_F(CutShort, EveryListKindAgreesWithItselfAfterAStopAtEachStep) {
  const Case cases[] = {
      // The value swap, between the old value's removal and the new link,
      // and inside the allocator while the old value is given back.
      {"delete.unlinked", 1, Op::kSwapValue},
      {"value.cleared", 1, Op::kSwapValue},
      {"free.unlinked", 1, Op::kSwapValue, true},
      // A value cleared alone, after its unlink and inside its free.
      {"delete.unlinked", 1, Op::kDeleteValue},
      {"free.unlinked", 1, Op::kDeleteValue, true},
      // An element deleted: after its value went, after its own unlink,
      // inside the ring, between key tree and ring.
      {"delete.step", 1, Op::kDeleteElement},
      {"delete.unlinked", 2, Op::kDeleteElement},
      {"free.unlinked", 2, Op::kDeleteElement, true},
      {"ring.half", 1, Op::kDeleteElement},
      {"ordered.tree", 1, Op::kDeleteElement},
      // An element made: inside the ring, between key tree and ring.
      {"ring.half", 1, Op::kCreate},
      {"ordered.tree", 1, Op::kCreate},
  };
  for (const ListPaths *l : {&kPlain, &kOrdered, &kLongId})
    for (const Case &c : cases) {
      char trace[160];
      snprintf(trace, sizeof trace, "%s at %s #%d op %d", l->list, c.point, c.hits, int(c.op));
      SCOPED_TRACE(trace);
      unlink(root_.path("/var/run/db/veltrin.db").c_str());
      ASSERT_NE(open_db(), nullptr);
      for (int k = 0; k < kKeys; k++)
        ASSERT_NE(element_make(*l, k, "old"), nullptr);
      close_db();
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (!open_db())
          _exit(2);
        g_point = c.point;
        g_hits_left = c.hits;
        dbm_fault_hook = stop_at;
        change(*l, c.op);
        _exit(0); // the point is not on this list kind's path
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Ring steps are those of ordered and long-identifier lists; the step
      // between key tree and ring only the ordered list's.
      bool on_path = strcmp(c.point, "ordered.tree") == 0 ? l == &kOrdered
                     : strcmp(c.point, "ring.half") == 0  ? l != &kPlain
                                                          : true;
      if (!c.may_miss) {
        ASSERT_EQ(WIFSIGNALED(status), on_path) << "status " << status;
      }
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      ASSERT_NE(open_db(), nullptr) << dbm_last_error();
      ASSERT_NE(root(), nullptr);
      EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
      ASSERT_NO_FATAL_FAILURE(check(*l, c.op, false));
      // The list takes further edits: the change's element is put back as
      // it was, the new one removed.
      if (void *e = lookup(*l, kKeys))
        db_object_delete(db_, e, node(l->list), 1);
      if (void *e = lookup(*l, target(c.op)))
        db_object_delete(db_, e, node(l->list), 1);
      if (target(c.op) < kKeys) {
        ASSERT_NE(element_make(*l, target(c.op), "old"), nullptr);
      }
      ASSERT_NO_FATAL_FAILURE(check(*l, c.op, true));
      EXPECT_EQ(dbm_mal_verify(db_, 1), 0);
      close_db();
    }
}

} // namespace
} // namespace varnel_test
