// List walks, queries and object walks over a merge view after a scripted
// commit into an ephemeral instance by another process; the getters by walk
// variable and the walk helpers inside the callbacks; the daemon maps; bad
// query texts.
#include <dirent.h>

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "ddl_mview.h"
#include "mview_fixture.h"

using namespace tavix::testing;

namespace {

// kind is the value the walk passes to the callback. In these tests, 3 marks a deleted element, 1
// an unchanged one, 2 a changed one, 4 a whole or empty report, and 5 and 6 entering and leaving.
struct Call {
  int kind;
  std::string what; // key or name of the object, "<null>"
  std::string extra;
};

// An element gives its key text via value_of, any other object gives its schema node name, and
// null gives "<null>".
std::string key_of(void *o) {
  if (!o)
    return "<null>";
  auto *h = static_cast<ddl_object_t *>(o);
  if (dax_is_element(o))
    return value_of(o);
  return ddl_node_name(ddl_node_by_id(h->do_id));
}

struct Recorder {
  std::vector<Call> calls;
  // Reads made inside the callback.
  std::function<std::string(dwd_t *, void *, int)> inside;
  // For kind 3 the key is read from the walk's identifier rather than from the object, and it
  // replaces what. The callback always returns 0.
  static int cb(dwd_t *d, void *o, int kind, void *arg) {
    auto *r = static_cast<Recorder *>(arg);
    Call c{kind, key_of(o), ""};
    if (kind == 3) {
      char buf[64] = {};
      c.what = dax_get_stringr_by_dwd_ident(d, nullptr, 0, buf, sizeof buf) ? buf : "<no key>";
    }
    if (r->inside)
      c.extra = r->inside(d, o, kind);
    r->calls.push_back(c);
    return 0;
  }
};

class Walks : public MviewTest {
protected:
  // The daemon reads m0 at its first version through an open and close, then a second commit lands
  // in m0 and the test opens again. Walks therefore see changes made since the version the daemon
  // read.
  void SetUp() override {
    MviewTest::SetUp();
    root_.write_file("/var/etc/ephinst.conf", "m0\n");
    root_.write_file("/var/etc/disable_def_eph", "1");
    write_db(schema(), committed(), 0, 0, [](Writer &w) {
      w.sequences(5);
      w.set(w.make(w.root(), "system"), "host-name", "static");
    });
    write_db(schema(), listed("m0"), DB_KIND_VERSIONED, 1, [](Writer &w) {
      void *sys = w.make(w.root(), "system");
      w.set(sys, "tracing", "tracing");
      void *ifs = w.make(w.root(), "interfaces");
      for (const char *k : {"ge-0", "ge-1", "ge-2"}) {
        void *e = w.make(ifs, "interface", {k});
        w.set(e, "mtu", "1500");
        w.set(e, "description", (std::string("port ") + k).c_str());
        void *u = w.make(e, "unit", {"0"});
        w.set(u, "family", (std::string("inet-") + k).c_str());
      }
      void *rt = w.make(w.root(), "routing");
      w.make(rt, "route", {"10.0.0.0/8"});
      // A chain of objects deeper than a walk's stack.
      void *o = w.make(w.root(), "deep");
      // The chain is 32 n objects deep, then v is set on the last one.
      for (int i = 0; i < 32; i++)
        o = w.make(o, "n");
      w.set(o, "v", "bottom");
      // A list with a keyword-less identifier at attribute id 16.
      w.make(w.root(), "wide", {"n1"});
    });
    open();
    close(); // the daemon has read version 1
    // The scripted commit: ge-1 deleted, ge-2 changed, ge-3 and a route added.
    write_db(schema(), listed("m0"), DB_KIND_VERSIONED, 1, [](Writer &w) {
      void *ifs = w.make(w.root(), "interfaces");
      if (!w.remove(w.make(ifs, "interface", {"ge-1"})))
        throw std::runtime_error("delete failed");
      w.set(w.make(ifs, "interface", {"ge-2"}), "mtu", "9000");
      w.make(ifs, "interface", {"ge-3"});
      w.make(w.make(w.root(), "routing"), "route", {"192.168.0.0/16"});
    });
    // Left open for the test; TearDown closes it.
    open();
  }
  void TearDown() override {
    close();
    MviewTest::TearDown();
  }
  void open() {
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  }
  void close() {
    // Some tests close the database themselves, so closing happens only while one is open.
    if (varnel_get_dbmp())
      dax_close_db();
  }
  // The object at a path of names below the root, held (release it).
  void *at(std::vector<const char *> path) {
    // The path array is null-terminated for dax_get_object_by_path, and the object comes back
    // held.
    path.push_back(nullptr);
    void *o = nullptr;
    EXPECT_EQ(dax_get_object_by_path(nullptr, path.data(), &o, 0), 1);
    return o;
  }
};

TEST_F(Walks, DeltaListReportsDeletionsThenElements) {
  void *list = at({"interfaces", "interface"});
  ASSERT_NE(list, nullptr);
  Recorder r;
  EXPECT_EQ(dax_walk_list(list, 7, Recorder::cb, &r), 0);
  std::vector<std::pair<int, std::string>> got;
  for (const Call &c : r.calls)
    got.push_back({c.kind, c.what});
  std::vector<std::pair<int, std::string>> want = {
      {3, "ge-1"}, {1, "ge-0"}, {2, "ge-2"}, {2, "ge-3"}};
  EXPECT_EQ(got, want);
  // Only the changed ones.
  Recorder changed;
  // With flag 2 only ge-2 and ge-3 are reported.
  EXPECT_EQ(dax_walk_list(list, 2, Recorder::cb, &changed), 0);
  EXPECT_EQ(changed.calls.size(), 2u);
  dax_release_object(&list);
}

TEST_F(Walks, CheckModeWithEverythingChangedTakesSixAsThree) {
  close();
  // A veltrin.data+ file sits beside the static file, and the open below passes 1 as its last
  // argument; ddl_all_changed must then report 1.
  write_db(schema(), root_.path("/var/run/db/veltrin.data+"), 0, 0, [](Writer &w) {
    w.sequences(5);
    w.set(w.make(w.root(), "system"), "host-name", "pending");
  });
  ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 1), nullptr);
  ASSERT_EQ(ddl_all_changed(), 1);
  void *list = at({"interfaces", "interface"});
  ASSERT_NE(list, nullptr);
  Recorder r;
  EXPECT_EQ(dax_walk_list(list, 6, Recorder::cb, &r), 0);
  std::vector<std::pair<int, std::string>> got;
  for (const Call &c : r.calls)
    got.push_back({c.kind, c.what});
  // Every current element is reported as kind 2, and the deleted ge-1 does not appear.
  std::vector<std::pair<int, std::string>> want = {{2, "ge-0"}, {2, "ge-2"}, {2, "ge-3"}};
  EXPECT_EQ(got, want);
  dax_release_object(&list);
}

TEST_F(Walks, PlainListIsReportedWholeOnce) {
  void *list = at({"routing", "route"});
  ASSERT_NE(list, nullptr);
  Recorder r;
  EXPECT_EQ(dax_walk_list(list, 6, Recorder::cb, &r), 0);
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls[0].kind, 4);
  int wholes = 0;
  for (const Call &c : r.calls)
    wholes += c.kind == 4;
  EXPECT_EQ(wholes, 1);
  dax_release_object(&list);
  // A NULL list: reported as nothing with flag 4, else -2.
  Recorder none;
  EXPECT_EQ(dax_walk_list(nullptr, 4, Recorder::cb, &none), 0);
  ASSERT_EQ(none.calls.size(), 1u);
  EXPECT_EQ(none.calls[0].kind, 4);
  EXPECT_EQ(dax_walk_list(nullptr, 2, Recorder::cb, &none), -2);
}

TEST_F(Walks, QueryBindsTwoVariables) {
  Recorder r;
  r.inside = [](dwd_t *d, void *, int) {
    char unit[64] = {}, port[64] = {};
    dax_get_stringr_by_dwd(d, "$u", "family", unit, sizeof unit);
    dax_get_stringr_by_dwd(d, "$if", "description", port, sizeof port);
    void *bound = nullptr;
    EXPECT_EQ(dax_get_object_by_dwd_var(d, "$if", &bound, 0), 1);
    ddl_clear_ref(bound);
    return std::string(port).append("/").append(unit);
  };
  // Only ge-0 and ge-2 have a unit, because ge-1 was deleted and ge-3 was made without one. That
  // gives two calls, in key order.
  EXPECT_EQ(dax_query(nullptr, "interfaces interface $if unit $u", 3, Recorder::cb, &r), 0);
  std::vector<std::string> got;
  for (const Call &c : r.calls)
    got.push_back(c.extra);
  std::vector<std::string> want = {"port ge-0/inet-ge-0", "port ge-2/inet-ge-2"};
  EXPECT_EQ(got, want);
}

TEST_F(Walks, QueryWordsAndToggles) {
  Recorder r;
  // "no-tracing" still matches the toggle, and the call names the node "tracing".
  EXPECT_EQ(dax_query(nullptr, "system no-tracing", 3, Recorder::cb, &r), 0);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].what, "tracing");
  // A key given as a list key.
  Recorder k;
  EXPECT_EQ(dax_query(nullptr, "interfaces interface ge-2 mtu", 3, Recorder::cb, &k), 0);
  ASSERT_EQ(k.calls.size(), 1u);
  EXPECT_EQ(k.calls[0].kind, 2);
  // Reaching no list with flag 4: one call with nothing.
  Recorder n;
  EXPECT_EQ(dax_query(nullptr, "system host-name", 4, Recorder::cb, &n), 0);
  ASSERT_EQ(n.calls.size(), 1u);
  EXPECT_EQ(n.calls[0].kind, 4);
  EXPECT_EQ(n.calls[0].what, "<null>");

  struct Case {
    const char *query;
    int result;
    size_t calls;
  } cases[] = {
      {"a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d", -1, 0}, // 30 words
      {"$", -1, 0},
      {"<", 0, 0},
      {"system   host-name", 0, 0},
      {"interfaces interface ge-0 extra words", 0, 0},
      {"interfaces interface ge-9", 0, 0},
      {"", 0, 1},       // no words: the start itself (the root) is reported
      {"wide x", 0, 0}, // the key array holds attribute ids 0 to 15 only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    Recorder b;
    EXPECT_EQ(dax_query(nullptr, c.query, 3, Recorder::cb, &b), c.result);
    EXPECT_EQ(b.calls.size(), c.calls);
  }
  const char *words[4];
  char text[] = "  one  two";
  // The text is split in place, and each extra space yields an empty word. "  one  two" gives one,
  // "", two and a null terminator, and the call returns 1.
  EXPECT_EQ(dax_query_to_path(text, words, 4), 1);
  EXPECT_STREQ(words[0], "one");
  EXPECT_STREQ(words[1], "");
  EXPECT_STREQ(words[2], "two");
  EXPECT_EQ(words[3], nullptr);
  char longer[] = "a b c d";
  // Four words do not fit in three slots, so the call returns 0.
  EXPECT_EQ(dax_query_to_path(longer, words, 3), 0);
}

TEST_F(Walks, ObjectWalkKeepsTheListsOwner) {
  void *list = at({"interfaces", "interface"});
  ASSERT_NE(list, nullptr);
  Recorder r;
  // Records the walk's parent for elements reported as kind 1 or 2, and nothing for any other
  // call.
  r.inside = [](dwd_t *d, void *o, int kind) -> std::string {
    if (kind > 2 || !dax_is_element(o))
      return "";
    void *p = nullptr;
    if (!dax_get_parent_by_dwd(d, o, &p))
      return "<none>";
    std::string name = key_of(p);
    ddl_clear_ref(p);
    return name;
  };
  // The three elements are ge-0, ge-2 and ge-3, and each one's parent through the walk is
  // interfaces, not the list object.
  EXPECT_EQ(dax_walk_object(list, 0, Recorder::cb, &r), 0);
  ASSERT_EQ(r.calls.size(), 3u);
  for (const Call &c : r.calls)
    EXPECT_EQ(c.extra, "interfaces") << c.what;
  // Descending reports enter and leave around every element.
  Recorder deep;
  EXPECT_EQ(dax_walk_object(list, 8, Recorder::cb, &deep), 0);
  int enters = 0, leaves = 0;
  for (const Call &c : deep.calls) {
    enters += c.kind == 5;
    leaves += c.kind == 6;
  }
  EXPECT_EQ(enters, leaves);
  EXPECT_GE(enters, 3);
  dax_release_object(&list);
  // A path resolved step by step gives back the intermediate objects.
  const char *path[] = {"interfaces", "interface", "ge-0", "mtu", nullptr};
  // Resolves the four words one at a time down to the mtu attribute of ge-0.
  void *mtu = dax_walk_oc_path(nullptr, path);
  ASSERT_NE(mtu, nullptr);
  EXPECT_EQ(key_of(mtu), "mtu");
  dax_release_object(&mtu);
}

TEST_F(Walks, ObjectWalkDeeperThanItsStack) {
  void *deep = at({"deep"});
  ASSERT_NE(deep, nullptr);
  struct Count {
    int enters = 0, leaves = 0, reports = 0;
    uint32_t max_depth = 0;
    static int cb(dwd_t *d, void *, int kind, void *arg) {
      auto *c = static_cast<Count *>(arg);
      c->enters += kind == 5;
      c->leaves += kind == 6;
      // Only kinds 1 and 2 are counted as reports.
      c->reports += kind == 1 || kind == 2;
      if (d->dwd_depth > c->max_depth)
        c->max_depth = d->dwd_depth;
      return 0;
    }
  } c;
  EXPECT_EQ(dax_walk_object(deep, 8, Count::cb, &c), 0);
  EXPECT_EQ(c.enters, c.leaves);
  // Depth never goes past DWD_MAX_DEPTH, even though the chain is 32 objects deep.
  EXPECT_LE(c.max_depth, uint32_t(DWD_MAX_DEPTH));
  // Objects below the stack are reported without being entered.
  EXPECT_EQ(c.reports, c.enters + 1);
  dax_release_object(&deep);
}

// The count includes the . and .. entries and the directory's own descriptor, so it is only ever
// compared with another call.
int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d))
    n++;
  if (d)
    closedir(d);
  return n;
}

TEST_F(Walks, DaemonMaps) {
  // The entry with a null name ends the table. Index 2 appears twice, and index 0 is named "none".
  dmap_entry_t table[] = {{0, 1, "none", 0},  {2, 1, "portiqd", 0}, {3, 1, "orben", 0},
                          {200, 1, "far", 0}, {2, 1, "again", 0},   {0, 0, nullptr, 0}};
  EXPECT_EQ(dmap_find_dae(table, "orben"), 3);
  EXPECT_EQ(dmap_find_dae(table, "nobody"), -1);
  uint8_t map[32] = {};
  // Bits 0, 2 and 3 are set, and the formatted result names only indices 2 and 3.
  map[0] = 0x0d; // 0, 2, 3
  char buf[64];
  EXPECT_STREQ(dmap_format_names(table, map, buf, sizeof buf), "portiqd | orben");
  char small[10];
  // "portiqd |" is nine characters, so with its NUL it fills the ten-byte buffer.
  EXPECT_STREQ(dmap_format_names(table, map, small, sizeof small), "portiqd |");
  // Byte 25, bit 0, is index 25*8 = 200.
  map[25] = 0x01; // 200
  EXPECT_STREQ(dmap_format_names(table, map, buf, sizeof buf), "portiqd | orben | far");

  close();
  // Both calls return 0, and the descriptor count must be unchanged afterwards.
  int before = open_descriptors();
  EXPECT_EQ(dax_daemon_not_configured("portiqd"), 0);
  EXPECT_EQ(dax_daemon_not_configured("no-such-daemon"), 0);
  EXPECT_EQ(open_descriptors(), before);
  uint32_t null_field = 0xFFFFFFFFu;
  EXPECT_EQ(gdb_to_addr(&null_field), nullptr);
}

} // namespace
