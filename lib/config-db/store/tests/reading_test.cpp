// Reading back: lookups by path with identifiers, "<*>" and "..", the
// attribute cursor with schema defaults, value text, agreement with an
// in-memory model of a random tree, a reader in another process, and the
// child lookup for a caller that has checked the child's node itself.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "checked_reads.h"
#include "ddl_types.h"
#include "dbm.h"
#include "schema_client.h"
#include "store_fixture.h"

using namespace tavix::varnel_test;

namespace {

class Reading : public StoreTest {
protected:
  void build() {
    ASSERT_NE(open_db(), nullptr);
    void *sys = make(root(), "veltrin-config/system");
    ASSERT_EQ(
        db_attr_set(db_, sys, node("veltrin-config/system/host-name"), "edge-1", nullptr, 0, 0), 0);
    ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/port"), "8080", nullptr, 0, 0), 0);
    db_clear_ref(db_, sys, 1);
    void *ifs = make(root(), "veltrin-config/interfaces");
    for (const char *n : {"ge-0", "ge-1"}) {
      void *e = make(ifs, "veltrin-config/interfaces/interface", {n});
      ASSERT_EQ(db_attr_set(db_, e, node("veltrin-config/interfaces/interface/mtu"),
                            strcmp(n, "ge-0") ? "9000" : "1500", nullptr, 0, 0),
                0);
      db_clear_ref(db_, e, 1);
    }
    db_clear_ref(db_, ifs, 1);
  }
  void *find(std::vector<const char *> path, char *err = nullptr, int size = 0) {
    path.push_back(nullptr);
    return db_find_by_name(db_, root(), path.data(), 0, err, size);
  }
};

TEST_F(Reading, PathsResolve) {
  build();
  char err[256] = "x";
  struct Case {
    std::vector<const char *> path;
    const char *node; // nullptr: not found
  } cases[] = {
      {{"system", "host-name"}, "veltrin-config/system/host-name"},
      {{"interfaces", "interface", "ge-1", "mtu"}, "veltrin-config/interfaces/interface/mtu"},
      {{"interfaces", "interface", "ge-0"}, "veltrin-config/interfaces/interface"},
      {{"interfaces", "interface", "<*>"}, "veltrin-config/interfaces/interface"},
      {{"interfaces", "interface", "xe-7"}, nullptr},
      {{"system", "nonesuch"}, nullptr},
      {{"vlans"}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path[0]);
    void *o = find(c.path, err, sizeof err);
    if (!c.node) {
      EXPECT_EQ(o, nullptr);
      EXPECT_STREQ(err, "");
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ddl_node_by_id(O(o)->do_id), node(c.node));
    EXPECT_STREQ(err, "");
  }
  // The element found by its key has the right identifier.
  void *ge1 = find({"interfaces", "interface", "ge-1", "mtu"});
  uint32_t mtu = 0;
  memcpy(&mtu, dom_row(ge1)->dm_value(ge1, nullptr, nullptr), 4);
  EXPECT_EQ(mtu, 9000u);
  // "<*>" names the list's container.
  EXPECT_TRUE(dom_is_container_model(O(find({"interfaces", "interface", "<*>"}))->do_model));
  // A list whose identifiers are not all given.
  void *rt = make(root(), "veltrin-config/routing");
  db_clear_ref(db_, make(rt, "veltrin-config/routing/route", {"10.0.0.0/8", "5"}), 1);
  db_clear_ref(db_, rt, 1);
  EXPECT_EQ(find({"routing", "route", "10.0.0.0/8"}, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "'route' requires identifier(s)");
  EXPECT_NE(find({"routing", "route", "10.0.0.0/8", "metric", "5"}, err, sizeof err), nullptr);
  // ".." climbs out of an element to the list's owner in one step.
  void *o = find({"interfaces", "interface", "ge-0", "mtu"});
  void *e = dom_get_parent(o);
  const char *up[] = {"..", "..", nullptr};
  void *at = e;
  const char *const *rest = dop_climb_relative(&at, up + 1);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest[0], nullptr);
  EXPECT_EQ(at, find({"interfaces"}));
  EXPECT_EQ(dop_climb_relative(&at, up), nullptr); // leaves the tree
  // By identifier.
  void *ctn = find({"interfaces", "interface", "<*>"});
  void *byid = db_find_by_ident(db_, ctn, "ge-1", 0);
  EXPECT_EQ(byid, dom_get_parent(find({"interfaces", "interface", "ge-1", "mtu"})));
  db_clear_ref(db_, byid, 0);
  uint32_t port = 0;
  EXPECT_EQ(db_extract_child_value(find({"system"}), "port", &port, 4), 0);
  EXPECT_EQ(port, 8080u);
  EXPECT_EQ(db_extract_child_value(find({"system"}), "level", &port, 4), 1);
}

TEST_F(Reading, CursorYieldsValuesAndDefaultsInAidOrder) {
  build();
  void *sys = find({"system"});
  db_attribute_t c{};
  std::vector<std::string> seen;
  while (db_attribute_next(db_, sys, nullptr, 0, &c)) {
    char buf[64];
    int n = db_attribute_string(buf, sizeof buf, &c);
    ASSERT_GT(n, 0);
    seen.push_back(std::string(db_attribute_name(&c)) + "=" + buf +
                   (db_attribute_isdefault(&c) ? " (default)" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"host-name=edge-1", "port=8080", "timeout=30 (default)",
                                            "motd=hello (default)"}));
  // Positioned by aid, the walk continues after it; a short buffer gets the
  // needed length and stays empty.
  ASSERT_EQ(db_attribute_by_aid(sys, node("veltrin-config/system/port")->dn_aid, 0, &c), 1);
  char small[3] = "zz";
  EXPECT_EQ(db_attribute_string(small, sizeof small, &c), 5);
  EXPECT_STREQ(small, "");
  ASSERT_EQ(db_attribute_next(db_, sys, nullptr, 0, &c), 1);
  EXPECT_STREQ(db_attribute_name(&c), "timeout");
  db_attribute_invalidate(&c);
  EXPECT_EQ(db_attribute_by_name(sys, "level", 0, &c), 0);
  ASSERT_EQ(db_attribute_by_name(sys, "motd", 0, &c), 1);
  EXPECT_EQ(db_attribute_isdefault(&c), 1);
  db_attribute_invalidate(&c);
}

TEST_F(Reading, TypedGettersReadNativeDefaultAndRefuseOddWidths) {
  build();
  void *sys = find({"system"});
  ASSERT_EQ(db_attr_set(db_, sys, node("veltrin-config/system/big"), "12345678901", nullptr, 0, 0),
            0);
  db_attribute_t c{};
  uint32_t u = 0;
  int32_t s = 0;
  uint64_t u64 = 0;
  ASSERT_EQ(db_attribute_by_name(sys, "port", 0, &c), 1);
  EXPECT_EQ(db_attribute_uint(&u, &c), 1);
  EXPECT_EQ(u, 8080u);
  EXPECT_EQ(db_attribute_sint(&s, &c), 0); // wrong type
  ASSERT_EQ(db_attribute_by_name(sys, "timeout", 0, &c), 1);
  EXPECT_EQ(db_attribute_uint(&u, &c), 1); // the schema default
  EXPECT_EQ(u, 30u);
  ASSERT_EQ(db_attribute_by_name(sys, "big", 0, &c), 1);
  EXPECT_EQ(db_attribute_uint64(&u64, &c), 1);
  EXPECT_EQ(u64, 12345678901ull);
  db_attribute_invalidate(&c);
  EXPECT_EQ(db_attribute_by_name(sys, "level", 0, &c), 0); // no value, no default
  // A stored value narrower than the type is refused, not over-read.
  uint16_t two = 7;
  void *odd = dom_make_object(nullptr, node("veltrin-config/system/port"), &two, 2, 0, 0);
  ASSERT_NE(odd, nullptr);
  db_attribute_t oc{node("veltrin-config/system/port"), odd, nullptr};
  EXPECT_EQ(db_attribute_uint(&u, &oc), 0);
  EXPECT_EQ(ddl_need_string_convert(odd), 0);
  db_clear_ref(nullptr, odd, 0);
}

// A random tree of vlans with labels, mirrored in a map; walks and lookups
// must agree with the map after random inserts and deletes.
TEST_F(Reading, WalksAndLookupsAgreeWithAReferenceModel) {
  ASSERT_NE(open_db(), nullptr);
  db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  void *vl = make(root(), "veltrin-config/vlans");
  std::map<uint32_t, std::string> model;
  std::mt19937 rng(1234);
  for (int i = 0; i < 400; i++) {
    uint32_t id = rng() % 200 + 1;
    std::string ids = std::to_string(id);
    if (rng() % 3 == 0 && model.count(id)) {
      const char *path[] = {"vlans", "vlan", ids.c_str(), nullptr};
      void *e = db_find_by_name(db_, root(), path, 0, nullptr, 0);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(db_object_delete(db_, e, node("veltrin-config/vlans/vlan"), 1), 0);
      model.erase(id);
      continue;
    }
    std::string label = "l" + std::to_string(rng() % 1000);
    void *e = make(vl, "veltrin-config/vlans/vlan", {ids.c_str()});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(
        db_attr_set(db_, e, node("veltrin-config/vlans/vlan/label"), label.c_str(), nullptr, 0, 0),
        0);
    db_clear_ref(db_, e, 1);
    model[id] = label;
  }
  void *ctn = dom_get_child(vl, node("veltrin-config/vlans/vlan"), 0);
  std::map<uint32_t, std::string> walked;
  for (void *e = db_get_next_traverse(db_, ctn, nullptr, 0); e;
       e = db_get_next_traverse(db_, ctn, e, 0)) {
    void *id = dom_get_child(e, node("veltrin-config/vlans/vlan/id"), 0);
    void *lab = dom_get_child(e, node("veltrin-config/vlans/vlan/label"), 0);
    ASSERT_TRUE(id && lab);
    uint32_t v;
    memcpy(&v, dom_row(id)->dm_value(id, nullptr, nullptr), 4);
    walked[v] = static_cast<const char *>(dom_row(lab)->dm_value(lab, nullptr, nullptr));
  }
  EXPECT_EQ(walked, model);
  for (uint32_t id = 1; id <= 200; id++) {
    std::string ids = std::to_string(id);
    const char *path[] = {"vlans", "vlan", ids.c_str(), "label", nullptr};
    void *lab = db_find_by_name(db_, root(), path, 0, nullptr, 0);
    if (!model.count(id)) {
      EXPECT_EQ(lab, nullptr) << id;
      continue;
    }
    ASSERT_NE(lab, nullptr) << id;
    EXPECT_EQ(std::string(static_cast<const char *>(dom_row(lab)->dm_value(lab, nullptr, nullptr))),
              model[id]);
  }
  db_set_object_auth_method(nullptr);
  db_clear_ref(db_, vl, 1);
}

TEST_F(Reading, AnotherProcessReadsWhatWasWritten) {
  build();
  db_sync(db_);
  std::string path = root_.path("/var/run/db/veltrin.db");
  pid_t pid = fork();
  if (pid == 0) {
    void *ro = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    if (!ro)
      _exit(2);
    const char *p[] = {"interfaces", "interface", "ge-1", "mtu", nullptr};
    void *o = db_find_by_name(ro, db_root_get(ro), p, 0, nullptr, 0);
    uint32_t mtu = 0;
    if (o)
      memcpy(&mtu, dom_row(o)->dm_value(o, nullptr, nullptr), 4);
    db_close(ro);
    _exit(mtu == 9000 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// dom_get_child_found as the groups views call it: only after finding the
// child at its position among the children of the object's own node (which
// refers to no other); elsewhere the views ask dom_get_child.
void *found_where_checked(void *o, ddl_node_t *child, int options) {
  ddl_node_t *on = o ? ddl_node_by_id(O(o)->do_id) : nullptr;
  ddl_node_t *kids = on && on->dn_type != TYPE_OBJREF ? ddl_node_children(on) : nullptr;
  if (!kids || !child || child->dn_aid >= on->dn_nchildren || &kids[child->dn_aid] != child)
    return dom_get_child(o, child, options);
  return dom_get_child_found(o, child, options);
}

// dom_get_child_found takes a shorter member check where the member names
// the node the caller found; wherever it gives the general check the word,
// and wherever it does not, it answers as dom_get_child: the same child or
// none, with damage reported.
TEST_F(Reading, ALookupOfACheckedChildNodeAgreesWithTheGeneralLookup) {
  const char *kVlan = "veltrin-config/vlans/vlan";
  struct Case {
    const char *name;
    int kind; // 0 or DB_KIND_VERSIONED
    // What the case does to the child (vlans, below the root) or the
    // element; the undo puts it back.
    std::function<std::function<void()>(void *vlans, void *element)> change;
    bool found0, found1; // with options 0 and 1 (active only)
    bool damage;
  };
  auto poke = [](void *o, size_t at, uint32_t value) {
    uint32_t *w = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(o) + at);
    uint32_t old = *w;
    *w = value;
    return std::function<void()>([w, old] { *w = old; });
  };
  const Case cases[] = {
      {"stored child", 0, nullptr, true, true, false},
      {"versioned child", DB_KIND_VERSIONED, nullptr, true, true, false},
      {"inactive child", 0,
       [](void *v, void *) {
         ddl_object_flags_set(v, DOF_INACTIVE);
         return std::function<void()>([v] { ddl_object_flags_clear(v, DOF_INACTIVE); });
       },
       true, false, false},
      {"child of a node its parent's node does not hold", 0,
       [&](void *v, void *) { return poke(v, 28, node(kVlan)->dn_id); }, false, false, true},
      {"child whose parent link points elsewhere", 0,
       [&](void *v, void *e) {
         return poke(v, 24,
                     uint32_t(reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(db_)));
       },
       false, false, true},
      {"child grafted from elsewhere in the schema", 0,
       [&](void *v, void *) {
         auto undo_id = poke(v, 28, node(kVlan)->dn_id);
         ddl_object_flags_set(v, DOF_INGROUPS);
         return std::function<void()>([v, undo_id] {
           ddl_object_flags_clear(v, DOF_INGROUPS);
           undo_id();
         });
       },
       true, true, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "/var/run/db/found" + std::to_string(n++) + ".db";
    ASSERT_NE(open_db(c.kind, file.c_str()), nullptr);
    void *vlans = make(root(), "veltrin-config/vlans");
    void *e = make(vlans, kVlan, {"20"});
    ASSERT_EQ(db_attr_set(db_, e, node("veltrin-config/vlans/vlan/label"), "office", nullptr, 0, 0),
              0);
    void *list = dom_get_child(vlans, node(kVlan), 0);
    ASSERT_NE(list, nullptr);
    std::function<void()> undo = c.change ? c.change(vlans, e) : nullptr;
    ddl_node_t *vn = node("veltrin-config/vlans");
    for (int options : {0, 1}) {
      SCOPED_TRACE(options);
      void *general = dom_get_child(root(), vn, options);
      EXPECT_EQ(found_where_checked(root(), vn, options), general);
      EXPECT_EQ(general != nullptr, options ? c.found1 : c.found0);
    }
    EXPECT_EQ(dbm_damage_count(db_) != 0, c.damage);
    // A child the presence map does not show, an element's attribute set
    // and not set, its identifier, the list below a container, and a child
    // asked of the list (whose model keeps no child tree) answer alike too.
    const std::pair<void *, const char *> others[] = {
        {root(), "veltrin-config/system"},         {e, "veltrin-config/vlans/vlan/label"},
        {e, "veltrin-config/vlans/vlan/id"},       {vlans, kVlan},
        {list, "veltrin-config/vlans/vlan/label"},
    };
    for (const auto &[owner, path] : others) {
      SCOPED_TRACE(path);
      for (int options : {0, 1})
        EXPECT_EQ(found_where_checked(owner, node(path), options),
                  dom_get_child(owner, node(path), options));
    }
    EXPECT_EQ(dom_get_child_found(nullptr, vn, 0), nullptr);
    EXPECT_EQ(dom_get_child_found(root(), nullptr, 0), nullptr);
    if (undo)
      undo();
    EXPECT_EQ(dom_get_child_found(root(), vn, 1), dom_get_child(root(), vn, 1));
    EXPECT_NE(dom_get_child(root(), vn, 1), nullptr);
    db_clear_ref(db_, e, 1);
    db_clear_ref(db_, vlans, 1);
    close_db();
  }
}

} // namespace
