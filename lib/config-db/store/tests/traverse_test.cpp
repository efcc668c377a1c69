// The traversal of a list, step by step: the inline step a stored basic list
// takes gives what the model's own first- and next-element operations give,
// and every list or member it does not cover (inactive, invalid, without an
// active child, rejected by a validity function, versioned, deleted, below
// the lower version bound, in an ordered list) comes out as the model says.
#include <arpa/inet.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ddl_groups.h"
#include "ddl_store.h"
#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

// An element's key as text: a vlan's number, an interface's name.
std::string key_text(void *e) {
  int len = 0;
  const void *v = dom_row(e)->dm_value(e, nullptr, &len);
  if (len == 4 && O(e)->do_model == MODEL_BASELT) {
    uint32_t k;
    memcpy(&k, v, 4);
    return std::to_string(ntohl(k));
  }
  return std::string(static_cast<const char *>(v),
                     strnlen(static_cast<const char *>(v), size_t(len)));
}

// The key a validity function rejects (empty: none).
std::string g_rejected;
int reject_one(void *, ddl_node_t *, void *o) {
  return key_text(o) != g_rejected;
}

class Traverse : public StoreTest {
protected:
  // The walk as the model's operations give it: the list's inactivity,
  // then its first and next elements, each referenced and the previous one
  // released.
  std::vector<std::string> model_walk(void *list, int flags) {
    std::vector<std::string> seen;
    if ((flags & 1) && (ddl_object_flags(list) & DOF_INACTIVE))
      return seen;
    const dom_model_t *r = dom_row(list);
    void *e = ddl_make_ref(r->dm_first_element(db_, list, nullptr, 0, nullptr, flags));
    while (e) {
      seen.push_back(key_text(e));
      void *next = ddl_make_ref(r->dm_next_element(db_, list, e, nullptr, 0, nullptr, flags));
      ddl_clear_ref(e);
      e = next;
    }
    return seen;
  }
  // The walk through db_traverse_container, with and without the
  // identifier object.
  std::vector<std::string> traverse(void *list, int flags, bool idents) {
    std::vector<std::string> seen;
    void *ident = nullptr;
    for (void *e = db_traverse_container(db_, list, nullptr, idents ? &ident : nullptr, flags); e;
         e = db_traverse_container(db_, list, e, idents ? &ident : nullptr, flags)) {
      seen.push_back(key_text(e));
      if (idents) {
        EXPECT_NE(ident, nullptr) << seen.back();
      }
    }
    EXPECT_EQ(ident, nullptr);
    return seen;
  }
};

// What a case does to its list before the walk, by element key; it may
// leave an undo for after the walk.
struct Change {
  ddl_node_t *node; // the list's
  void *db;
  void *list;
  std::map<std::string, void *> elements;
  std::function<void()> undo;
};

// Version 2 of a versioned file deletes the element: it stays, flagged
// deleted, with one more reference for readers of version 1, which the undo
// gives back.
void delete_in_version_2(Change &s, const char *key) {
  db_header(s.db)->dh_version = 2;
  db_set_traverse_version(2);
  void *e = s.elements.at(key);
  db_make_ref(s.db, e, 1);
  ASSERT_EQ(db_object_delete_leaf(s.db, e, s.node, 1), 0);
  s.undo = [db = s.db, e] {
    db_set_traverse_version(2);
    db_clear_ref(db, e, 1);
  };
}

TEST_F(Traverse, TheInlineStepAgreesWithTheModel) {
  const char *kVlan = "veltrin-config/vlans/vlan";
  const char *kIfd = "veltrin-config/interfaces/interface";
  auto flag = [](uint64_t bits, const char *key) {
    return [=](Change &s) { ddl_object_flags_set(s.elements.at(key), bits); };
  };
  struct Case {
    const char *name;
    int kind;         // 0 or DB_KIND_VERSIONED
    const char *list; // the list's node
    int flags;        // traversal flags
    std::function<void(Change &)> change;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"7", "20", "300", "1000", "5000"};
  const Case cases[] = {
      {"stored elements", 0, kVlan, 1, nullptr, all},
      {"inactive member skipped",
       0,
       kVlan,
       1,
       flag(DOF_INACTIVE, "20"),
       {"7", "300", "1000", "5000"}},
      {"inactive member kept without bit 0", 0, kVlan, 0, flag(DOF_INACTIVE, "20"), all},
      {"invalid member", 0, kVlan, 1, flag(DOF_INVALID, "300"), {"7", "20", "1000", "5000"}},
      {"invalid last member", 0, kVlan, 1, flag(DOF_INVALID, "5000"), {"7", "20", "300", "1000"}},
      {"member without an active child",
       0,
       kVlan,
       1,
       [](Change &s) {
         ddl_object_flags_clear(s.elements.at("1000"), DOF_ACTIVE_CHILD);
         // Its node removes empty elements: the full check drops it.
         ddl_node_t *n = s.node;
         n->dn_flags |= DNF_REMOVE_EMPTY;
         s.undo = [n] { n->dn_flags &= ~DNF_REMOVE_EMPTY; };
       },
       {"7", "20", "300", "5000"}},
      {"validity function",
       0,
       kVlan,
       1,
       [](Change &s) {
         g_rejected = "7";
         ddl_set_valid_func(reject_one);
         s.undo = [] {
           ddl_set_valid_func(nullptr);
           g_rejected.clear();
         };
       },
       {"20", "300", "1000", "5000"}},
      {"lower version bound",
       0,
       kVlan,
       1,
       [](Change &s) {
         db_set_start_version(1);
         s.undo = [] { db_set_start_version(0); };
       },
       {}},
      {"versioned members", DB_KIND_VERSIONED, kVlan, 1, nullptr, all},
      {"member deleted in this version",
       DB_KIND_VERSIONED,
       kVlan,
       1,
       [](Change &s) { delete_in_version_2(s, "300"); },
       {"7", "20", "1000", "5000"}},
      {"deleted member read at the older version", DB_KIND_VERSIONED, kVlan, 1,
       [](Change &s) {
         delete_in_version_2(s, "300");
         db_set_traverse_version(1);
       },
       all},
      {"ordered list", 0, kIfd, 1, nullptr, {"ge-2", "ge-0", "xe-1"}},
      {"inactive list",
       0,
       kVlan,
       1,
       [](Change &s) { ddl_object_flags_set(s.list, DOF_INACTIVE); },
       {}},
      {"inactive list without bit 0", 0, kVlan, 0,
       [](Change &s) { ddl_object_flags_set(s.list, DOF_INACTIVE); }, all},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "/var/run/db/traverse" + std::to_string(n++) + ".db";
    ASSERT_NE(open_db(c.kind, file.c_str()), nullptr);
    bool vlans = c.list == kVlan;
    void *owner = make(root(), vlans ? "veltrin-config/vlans" : "veltrin-config/interfaces");
    Change s{node(c.list), db_, nullptr, {}, nullptr};
    for (const char *k : vlans ? std::vector<const char *>{"300", "20", "1000", "7", "5000"}
                               : std::vector<const char *>{"ge-2", "ge-0", "xe-1"}) {
      void *e = make(owner, c.list, {k});
      ASSERT_NE(e, nullptr);
      s.elements[k] = e;
      db_clear_ref(db_, e, 1);
    }
    s.list = dom_get_child(owner, node(c.list), 0);
    ASSERT_NE(s.list, nullptr);
    EXPECT_EQ(O(s.list)->do_model, vlans ? MODEL_BASCTN : MODEL_ORDCTN);
    // The members as made are the inline step's common case.
    for (auto &[k, e] : s.elements) {
      EXPECT_TRUE(ddl_object_flags(e) & DOF_ACTIVE_CHILD) << k;
      EXPECT_EQ(O(e)->do_version != 0, c.kind == DB_KIND_VERSIONED) << k;
    }
    if (c.change)
      c.change(s);
    EXPECT_EQ(model_walk(s.list, c.flags), c.want);
    EXPECT_EQ(traverse(s.list, c.flags, false), c.want);
    EXPECT_EQ(traverse(s.list, c.flags, true), c.want);
    // A walk over stored elements leaves every count as it was.
    for (auto &[k, e] : s.elements)
      EXPECT_EQ(O(e)->do_refcount, k == "300" && c.kind == DB_KIND_VERSIONED && c.change ? 2 : 1)
          << k;
    if (s.undo)
      s.undo();
    db_clear_ref(db_, owner, 1);
    close_db();
  }
}

} // namespace
