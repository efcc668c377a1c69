// Lookup for daemons: the cached root, paths, attribute ids, logical
// parents, container walks, and values through cursors and descriptors.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "config_fixture.h"
#include "ddl_access.h"
#include "ddl_groups.h"
#include "ppool.h"

#if defined(TAVIX_TEST_ASAN)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
#endif

using namespace tavix::testing;

namespace {

// Resolves the schema node for a stored object from its do_id, so that varnel_value_text can be
// given the object together with its node.
ddl_node_t *node_of_object(void *o) {
  return ddl_node_by_id(static_cast<ddl_object_t *>(o)->do_id);
}

// Every test starts from one committed configuration. "system" holds five attributes. "interfaces"
// holds three elements, and ge-1 of these is inactive. "routing" holds one route with two keys. A
// database is then opened as portiqd for the qkernel package.
class Lookup : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_);
    Committer c(root_);
    c.package_sequence("qkernel", kPackageSequence);
    void *sys = c.make(c.root(), "system");
    c.set(sys, "system/host-name", "sw1");
    c.set(sys, "system/port", "8080");
    c.set(sys, "system/mgmt", "ae0.1");
    // Five thousand characters is far past the 1024-byte shared text buffer, so reading motd later
    // forces that buffer to grow.
    c.set(sys, "system/motd", std::string(5000, 'm').c_str());
    c.set(sys, "system/choice", "abc");
    void *ifs = c.make(c.root(), "interfaces");
    for (const char *n : {"ge-0", "ge-1", "ge-2"}) {
      void *e = c.make(ifs, "interfaces/interface", {n});
      c.set(e, "interfaces/interface/mtu", "1500");
      c.set(e, "interfaces/interface/description", (std::string("d-") + n).c_str());
      // Marking ge-1 inactive makes lookups and walks skip it unless they pass flag 1, which the
      // cases below rely on.
      if (strcmp(n, "ge-1") == 0)
        ddl_object_flags_set(e, DOF_INACTIVE);
    }
    void *routing = c.make(c.root(), "routing");
    // The route is keyed by two values, a prefix and a metric, which the multi-key identifier test
    // reads back by index.
    void *r = c.make(routing, "routing/route", {"10.0.0.0/8", "5"});
    c.set(r, "routing/route/next-hop", "10.1.1.1");
    c.commit();
    // The alias map is written after the commit and maps the mgmt value ae0.1 to em0.0, which
    // later reads expect to get back.
    root_.write_file("/var/etc/if_alias_map", "ae0.1 em0.0\n");
    // dax_open_db answers nullptr on success, so any other value fails setup before a test runs.
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  }
  // Lookups take null-terminated path arrays, so the terminator is appended here. The vector is
  // taken by value, so the caller's list stays unchanged. A null start means the search begins at
  // the root.
  void *find(std::vector<const char *> path, uint32_t flags = 0) {
    path.push_back(nullptr);
    return varnel_object_find_by_name(nullptr, path.data(), flags, msg_, sizeof msg_);
  }
  // Receives the message a lookup writes. The tests compare it as text after each call.
  char msg_[256] = "";
};

// Both calls answer the same cached pointer, and each answer is released once. Clearing the root
// drops the cache, so the das root then reads null.
TEST_F(Lookup, RootIsCachedForADaemon) {
  void *a = varnel_get_root();
  void *b = varnel_get_root();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ddl_get_das_root_gop(), a);
  varnel_release(a);
  varnel_release(b);
  varnel_clear_root();
  EXPECT_EQ(ddl_get_das_root_gop(), nullptr);
}

TEST_F(Lookup, PathsAidsAndParents) {
  void *sys = find({"system"});
  ASSERT_NE(sys, nullptr);
  void *host = find({"system", "host-name"});
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(dax_is_attribute(host));
  EXPECT_TRUE(dax_is_object(sys));
  const char *name = nullptr;
  EXPECT_EQ(dax_get_name(host, &name), 1);
  EXPECT_STREQ(name, "host-name");
  EXPECT_EQ(dax_get_name(nullptr, &name), 0);
  // Climbing past the root gives nothing and leaves nothing held.
  EXPECT_EQ(find({"..", "system"}), nullptr);
  const char *up[] = {"..", "port", nullptr};
  // The climb ".." from host-name reaches system, then port is found there. A null message buffer
  // of size 0 is passed, so nothing is written on failure.
  void *port = varnel_object_find_by_name(host, up, 0, nullptr, 0);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(varnel_object_get_parent(port), sys);
  varnel_release(sys);
  varnel_release(port);
  // By attribute id.
  unsigned aid = varnel_object_get_aid(sys, "port");
  void *by_aid = varnel_object_find_by_aid(sys, aid, 0, msg_, sizeof msg_);
  EXPECT_EQ(by_aid, port);
  varnel_release(by_aid);
  // An id of 200 is out of range for system, so the lookup fails with a message instead of an
  // object.
  EXPECT_EQ(varnel_object_find_by_aid(sys, 200, 0, msg_, sizeof msg_), nullptr);
  EXPECT_STREQ(msg_, "Attribute identifier is too large");
  // An element's logical parent is its list's owner.
  void *ge0 = find({"interfaces", "interface", "ge-0"});
  ASSERT_NE(ge0, nullptr);
  EXPECT_TRUE(dax_is_element(ge0));
  void *ifs = find({"interfaces"});
  // For an element, dax_get_parent skips the list container and answers its owner, interfaces. The
  // caller releases that parent.
  void *p = dax_get_parent(ge0);
  EXPECT_EQ(p, ifs);
  varnel_release(p);
  varnel_release(ifs);
  char path[256];
  ASSERT_NE(dax_get_object_path(ge0, path, sizeof path), nullptr);
  EXPECT_NE(std::string(path).find("ge-0"), std::string::npos) << path;
  // With a null object the path buffer receives the error text in place of a path.
  EXPECT_EQ(varnel_object_get_path(nullptr, path, sizeof path), nullptr);
  EXPECT_STREQ(path, "Object parameter is NULL");
  varnel_release(ge0);
  varnel_release(host);
  varnel_release(sys);
}

// A path that stays relative after its climb is looked up through a
// temporary groups view; with no groups configured the start object itself
// serves, and its holds are exactly what they were.
TEST_F(Lookup, RelativePathKeepsTheStartsHolds) {
  void *sys = find({"system"});
  ASSERT_NE(sys, nullptr);
  // Takes a snapshot of the total pool holds, and each relative lookup must return to it.
  const long holds = ppool_holds(nullptr);
  for (std::vector<const char *> path :
       {std::vector<const char *>{".", "port"}, {".", "nothing"}, {"..", ".", "system"}}) {
    path.push_back(nullptr);
    void *r = varnel_object_find_by_name(sys, path.data(), 0, msg_, sizeof msg_);
    // The result may be sys itself. In that case it is not released here, since sys's own hold is
    // released once after the loop.
    if (r && r != sys)
      varnel_release(r);
    EXPECT_EQ(ppool_holds(nullptr), holds) << path[0] << " " << path[1];
  }
  varnel_release(sys);
}

// Each lookup by name against what it must answer: found or not, of which
// kind, with which message; and once released, the pool holds and the live
// views are what they were (the stored object found needs no reference
// call, the cached root view given back keeps its count).
TEST_F(Lookup, EveryLookupByNameAnswersAndGivesBackWhatItTook) {
  // Taking the root first keeps the cached view alive, so its refcount can be compared after every
  // case.
  void *root = varnel_get_root(); // the cached root exists
  ASSERT_NE(root, nullptr);
  const unsigned root_refs = static_cast<ddl_object_t *>(root)->do_refcount;
  enum Kind { kNone, kRefused, kObject, kContainer, kElement, kAttribute };
  // A key of 300 characters is longer than any key, so the lookup must miss without failing in
  // another way.
  const std::string too_long(300, 'x');
  struct Case {
    std::vector<const char *> path;
    uint32_t flags;
    // kRefused expects null together with a message that the call actually wrote. kNone expects
    // null with the message cleared to "".
    Kind kind; // kRefused: nothing, with a message
  } cases[] = {
      {{"system"}, 0, kObject},
      {{"system", "host-name"}, 0, kAttribute},
      {{"system", "host-name", "more"}, 0, kNone}, // a step below an attribute
      {{"system", "nothing"}, 0, kNone},
      {{"nothing"}, 0, kNone},
      {{"interfaces", "interface"}, 0, kContainer},
      {{"interfaces", "interface", "ge-0"}, 0, kElement},
      {{"interfaces", "interface", "ge-0", "mtu"}, 0, kAttribute},
      {{"interfaces", "interface", "ge-1"}, 0, kNone}, // inactive
      {{"interfaces", "interface", "ge-1"}, 1, kElement},
      {{"interfaces", "interface", "ge-1", "mtu"}, 0, kNone},
      {{"interfaces", "interface", "ge-1", "mtu"}, 1, kAttribute},
      {{"interfaces", "interface", "ge-9"}, 0, kNone},
      {{"interfaces", "interface", too_long.c_str()}, 0, kNone}, // longer than any key
      {{"routing", "route", "10.0.0.0/8", "metric", "5", "next-hop"}, 0, kAttribute},
      {{"routing", "route", "10.0.0.0/8", "metric", "6"}, 0, kNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path[0]) + " ... " + c.path.back() + " flags " +
                 std::to_string(c.flags));
    // Holds and live groups views are snapshotted per case. msg_ is set to "untouched" so that a
    // lookup which never writes it can be told apart from one that clears it.
    const long holds = ppool_holds(nullptr), views = ddl_groups_view_count();
    strcpy(msg_, "untouched");
    void *o = find(c.path, c.flags);
    switch (c.kind) {
    case kNone:
      EXPECT_EQ(o, nullptr);
      EXPECT_STREQ(msg_, "");
      break;
    case kRefused:
      EXPECT_EQ(o, nullptr);
      EXPECT_STRNE(msg_, "");
      EXPECT_STRNE(msg_, "untouched");
      break;
    case kObject:
      EXPECT_TRUE(dax_is_object(o));
      break;
    case kContainer:
      EXPECT_TRUE(dax_is_container(o));
      break;
    case kElement:
      EXPECT_TRUE(dax_is_element(o));
      break;
    case kAttribute:
      EXPECT_TRUE(dax_is_attribute(o));
      break;
    }
    if (o) {
      const char *name = nullptr;
      ASSERT_EQ(dax_get_name(o, &name), 1);
      // An element reports its list's name, "interface", rather than its key. Every other kind
      // reports the last path step.
      EXPECT_STREQ(name, c.kind == kElement ? "interface" : c.path.back());
      EXPECT_STREQ(msg_, "");
    }
    // This also runs with a null pointer in the not-found cases, and it must leave the pointer
    // null whether or not it released anything.
    dax_release_object(&o);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(ppool_holds(nullptr), holds);
    EXPECT_EQ(ddl_groups_view_count(), views);
    EXPECT_EQ(static_cast<ddl_object_t *>(root)->do_refcount, root_refs);
  }
  // An empty path answers the root itself, with the holds varnel_get_root
  // gives; a path climbing past it answers nothing and takes nothing.
  const long holds = ppool_holds(nullptr);
  // An empty path holds only the terminator and answers the root itself, with the same hold that
  // varnel_get_root gives.
  void *self = find({});
  EXPECT_EQ(self, root);
  varnel_release(self);
  EXPECT_EQ(find({"..", "system"}), nullptr);
  EXPECT_EQ(static_cast<ddl_object_t *>(root)->do_refcount, root_refs);
  EXPECT_EQ(ppool_holds(nullptr), holds);
  varnel_release(root);
}

TEST_F(Lookup, GroupParentMapComesFirst) {
  void *sys = find({"system"});
  // Group content: an object in groups with an id the map knows.
  ddl_object_t member{};
  // A stack object stands in for group content: it is flagged DOF_INGROUPS and has an id that the
  // map will know. Its own do_parent is not used to find sys.
  member.do_oid = 4242;
  member.do_flags = DOF_INGROUPS;
  member.do_parent = 0xFFFFFFFFu;
  member.do_model = MODEL_SIMPLE;
  // The map is initialised before anything is added. After groups_gp_clear the same object has no
  // parent at all.
  groups_gp_init();
  groups_gp_add(&member, sys);
  void *p = varnel_get_parent(&member);
  EXPECT_EQ(p, sys);
  varnel_release(p);
  groups_gp_clear();
  EXPECT_EQ(varnel_get_parent(&member), nullptr);
  varnel_release(sys);
}

TEST_F(Lookup, ContainerWalksAndChangedOnlyLookups) {
  void *list = find({"interfaces", "interface"});
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(dax_is_container(list));
  struct Case {
    uint32_t flags;
    std::vector<std::string> want;
  } cases[] = {{0, {"ge-0", "ge-2"}}, {1, {"ge-0", "ge-1", "ge-2"}}};
  for (const Case &c : cases) {
    std::vector<std::string> seen;
    void *e = nullptr;
    // The cursor starts null and each call advances it. The walk ends by returning false and
    // leaving the cursor null.
    while (varnel_visit_container(list, &e, c.flags)) {
      char id[64];
      seen.push_back(varnel_extract_id(e, id, sizeof id));
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(seen, c.want);
  }
  varnel_release(list);

  const char *path[] = {"system", "host-name", nullptr};
  // The out pointer is seeded with a non-null value to prove that a miss writes nullptr into it.
  void *o = reinterpret_cast<void *>(1);
  // With the last argument set to 1, only changed objects are found. When everything is marked
  // unchanged the lookup answers 0 and nullptr; once everything is marked changed it finds
  // host-name.
  ddl_set_all_changed(0);
  ddl_set_all_unchanged(1);
  EXPECT_EQ(dax_get_object_by_path(nullptr, path, &o, 1), 0);
  EXPECT_EQ(o, nullptr);
  ddl_set_all_unchanged(0);
  ddl_set_all_changed(1);
  EXPECT_EQ(dax_get_object_by_path(nullptr, path, &o, 1), 1);
  dax_release_object(&o);
  EXPECT_EQ(o, nullptr);
  // With no out pointer and flag 0, the call answers 0 and writes nothing.
  EXPECT_EQ(dax_get_object_by_path(nullptr, path, nullptr, 0), 0); // no out: nothing written
}

TEST_F(Lookup, ExternalIdsAliasesAndTexts) {
  void *ge0 = find({"interfaces", "interface", "ge-0"});
  ASSERT_NE(ge0, nullptr);
  // qkernel (package 0) sees the interface's attributes under external ids.
  std::vector<int> ids;
  dap_t dap;
  // The dap is initialised before visiting. Each visit fills dap_aid with the package's external
  // id, here 3 and then 5 for description and mtu.
  dax_init_dap(&dap);
  while (dax_visit_object_by_dap(ge0, &dap))
    ids.push_back(dap.dap_aid);
  EXPECT_EQ(ids, (std::vector<int>{3, 5}));
  EXPECT_EQ(varnel_attribute_by_aid(ge0, 5, &dap), 1);
  EXPECT_STREQ(varnel_attribute_name(&dap), "mtu");
  EXPECT_EQ(varnel_attribute_by_aid(ge0, 42, &dap), 0); // unmapped: used as is
  dax_release_dap(&dap);

  // An interface value comes back through the alias map.
  void *sys = find({"system"});
  char text[64];
  ASSERT_EQ(varnel_attribute_by_name(sys, "mgmt", &dap), 1);
  // A positive return is the length of the text written. The alias map turns ae0.1 into em0.0.
  EXPECT_GT(varnel_attribute_string(text, sizeof text, &dap), 0);
  EXPECT_STREQ(text, "em0.0");
  dax_release_dap(&dap);
  dfd_t d;
  dfd_init(&d);
  d.dfd_object = sys;
  d.dfd_name = "mgmt";
  // The descriptor resolves its object and name on the first get. To reuse it for another name,
  // the cursor is reset and its dap invalidated so the next get starts afresh.
  ASSERT_TRUE(dfd_get_type(&d, text, sizeof text, TYPE_STRING));
  EXPECT_STREQ(text, "em0.0");
  uint32_t port = 0;
  d.dfd_cursor = nullptr;
  varnel_attribute_invalidate(&d.dfd_dap);
  d.dfd_name = "port";
  ASSERT_TRUE(dfd_get_type(&d, &port, sizeof port, TYPE_UINT));
  EXPECT_EQ(port, 8080u);
  d.dfd_cursor = nullptr;
  varnel_attribute_invalidate(&d.dfd_dap);
  // port is unsigned, so asking for a signed integer fails.
  EXPECT_FALSE(dfd_get_type(&d, &port, sizeof port, TYPE_SINT)); // wrong type
  dfd_invalidate(&d);                                            // gives back sys

  // A text value cut to the buffer keeps its terminator.
  void *host = find({"system", "host-name"});
  char cut[3];
  // A three-byte buffer takes two characters and the terminator.
  EXPECT_EQ(varnel_extract_value(host, cut, sizeof cut), 0);
  EXPECT_STREQ(cut, "sw");
  char value[16];
  EXPECT_EQ(varnel_value_text(host, node_of_object(host), value, sizeof value, 0x48), 0);
  EXPECT_STREQ(value, "sw1");
  varnel_release(host);

  // Defaults, raw values and the shared text buffer.
  sys = find({"system"});
  const char *s = nullptr;
  // timeout is never set in SetUp, so its default from the schema comes back.
  ASSERT_TRUE(dax_get_option_by_name(sys, "timeout", &s));
  EXPECT_STREQ(s, "30");
  // Reading motd grows the shared buffer to at least its 5000 characters plus the terminator. The
  // next short read, host-name, brings it back to 1024.
  ASSERT_TRUE(dax_get_option_by_name(sys, "motd", &s));
  EXPECT_EQ(strlen(s), 5000u);
  EXPECT_GE(dfd_string_capacity(), 5001);
  ASSERT_TRUE(dax_get_option_by_name(sys, "host-name", &s));
  EXPECT_STREQ(s, "sw1");
  EXPECT_EQ(dfd_string_capacity(), 1024);
  ASSERT_EQ(varnel_attribute_by_name(sys, "choice", &dap), 1);
  char raw[64];
  int len = sizeof raw;
  // len gives the buffer size going in. A fitting value answers 1 and is copied whole.
  EXPECT_EQ(dax_get_raw_val(dap.dap_attr.da_node, dap.dap_attr.da_object, raw, &len), 1);
  EXPECT_STREQ(raw, "abc");
  len = 2; // shorter than the value: nothing is copied past the buffer
  EXPECT_EQ(dax_get_raw_val(dap.dap_attr.da_node, dap.dap_attr.da_object, raw, &len), 0);
  dax_release_dap(&dap);
  varnel_release(sys);
  varnel_release(ge0);
}

TEST_F(Lookup, MultiKeyIdentifiersAndStructures) {
  // The path is tried with the key name "metric" first, then with the bare key values.
  void *r = find({"routing", "route", "10.0.0.0/8", "metric", "5"});
  if (!r)
    r = find({"routing", "route", "10.0.0.0/8", "5"});
  ASSERT_NE(r, nullptr) << msg_;
  char buf[64], name[32];
  // Identifier index 0 is the prefix and index 1 is the metric, reported with its key name. Index
  // 2 is past the two keys and answers 0.
  EXPECT_EQ(dax_get_stringr_by_ident(r, 0, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "10.0.0.0/8");
  EXPECT_EQ(dax_get_stringr_by_ident_detail(r, 1, buf, sizeof buf, name, sizeof name), 1);
  EXPECT_STREQ(buf, "5");
  EXPECT_STREQ(name, "metric");
  EXPECT_EQ(dax_get_stringr_by_ident(r, 2, buf, sizeof buf), 0);
  varnel_release(r);

  void *sys = find({"system"});
  void *body = varnel_object_get_struct(sys, 0, msg_, sizeof msg_);
  ASSERT_NE(body, nullptr) << msg_;
  uint32_t tag;
  // The four bytes just before the structure body hold DAX_STRUCT_MAGIC. varnel_object_free_struct
  // takes the body pointer, not the tagged start.
  memcpy(&tag, static_cast<char *>(body) - 4, 4);
  EXPECT_EQ(tag, DAX_STRUCT_MAGIC);
  varnel_object_free_struct(body);
  void *ifs = find({"interfaces"});
  // interfaces holds only a list and cannot be built into a structure. The list itself is refused
  // as a container.
  EXPECT_EQ(varnel_object_get_struct(ifs, 0, msg_, sizeof msg_), nullptr);
  EXPECT_STREQ(msg_, "Can't build a structure from this object");
  void *list = find({"interfaces", "interface"});
  EXPECT_EQ(varnel_object_get_struct(list, 0, msg_, sizeof msg_), nullptr);
  EXPECT_STREQ(msg_, "Object parameter is a container");
  varnel_release(list);
  varnel_release(ifs);
  // A close with a structure still handed out reports it and still closes.
  body = varnel_object_get_struct(sys, 0, msg_, sizeof msg_);
  varnel_release(sys);
  char out[128];
  EXPECT_STREQ(varnel_close_db(out, sizeof out), "close called with structures still allocated");
  EXPECT_EQ(varnel_get_dbmp(), nullptr);
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  varnel_object_free_struct(body);
}

#if defined(TAVIX_TEST_ASAN)
// The hooks count every allocation and ignore frees, so only new allocations show up in g_mallocs.
int g_mallocs;
void count_malloc(const volatile void *, size_t) {
  g_mallocs++;
}
void ignore_free(const volatile void *) {}

TEST_F(Lookup, AScalarReadAllocatesNothing) {
  // The root is taken once first, so that building the cached view happens before counting starts.
  void *root = varnel_get_root(); // the cached root exists
  varnel_release(root);
  uint32_t port = 0;
  dfd_t d;
  dfd_init(&d);
  d.dfd_name = "port";
  void *sys = find({"system"});
  d.dfd_object = sys;
  long views = ddl_groups_view_count();
  // The counter is reset only after the hooks are in place, and the hooks are removed before any
  // expectation so gtest's own allocations are never counted.
  __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
  g_mallocs = 0;
  int ok = dfd_get_type(&d, &port, sizeof port, TYPE_UINT);
  int seen = g_mallocs;
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, 0);
  // A scalar read through a descriptor must also leave no temporary groups view behind.
  EXPECT_EQ(ddl_groups_view_count(), views);
  dfd_invalidate(&d);
}

// A lookup by name builds its key in place: finding an element, and not
// finding one, allocate nothing once the root view is cached.
TEST_F(Lookup, ALookupByNameAllocatesNothing) {
  void *root = varnel_get_root();
  varnel_release(root);
  // A found key and a missing key both build their lookup key in place, so the lookup, including
  // the release, must allocate nothing.
  for (const char *key : {"ge-0", "ge-7"}) {
    SCOPED_TRACE(key);
    const char *path[] = {"interfaces", "interface", key, nullptr};
    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
    g_mallocs = 0;
    void *o = varnel_object_find_by_name(nullptr, path, 0, msg_, sizeof msg_);
    dax_release_object(&o);
    int seen = g_mallocs;
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    EXPECT_EQ(seen, 0);
  }
}
#endif

} // namespace
