// An editing scenario through the public operations: statements and list
// elements made, values set, changed and cleared, deletions under an
// authorisation callback, change marks, deletion records; the fixture checks
// reference counts and pool holds afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ddl_types.h"
#include "schema_client.h"
#include "store_fixture.h"
#include "unrd.h"

using namespace tavix::varnel_test;

namespace {

// Paths, as words joined by single spaces, for which auth refuses permission; TearDown clears it
// so no refusal carries into the next test.
std::set<std::string> g_refused;
// Every path auth was asked about, in call order, so a test can check that a path was asked for or
// that none was asked at all.
std::vector<std::string> g_asked;

// Authorisation callback: joins the null-terminated path array with single spaces, records the
// result and permits only when op is 2 and the path is not refused; any other op gets 0. For
// example {"interfaces", "interface", "ge-1", "mtu", "9000"} becomes "interfaces interface ge-1
// mtu 9000".
int auth(uint32_t, uint32_t, void *, int op, const char **path) {
  std::string p;
  for (int i = 0; path[i]; i++) {
    // The space goes only between words, so the joined path has no leading space.
    if (i)
      p += ' ';
    p += path[i];
  }
  g_asked.push_back(p);
  // A return of 1 permits the operation and 0 refuses it.
  return op == 2 && !g_refused.count(p);
}

// ddop_walk visitor: copies each record's length bytes of text into the vector passed as user and
// turns every NUL into '|' so terminators show. Key "ge-0" with its NUL (length 5) gives "ge-0|".
// Returning 0 lets the walk go on.
int collect_deleted(void *, ddop_entry_t *, const char *text, int length, void *user) {
  auto *out = static_cast<std::vector<std::string> *>(user);
  std::string s(text, size_t(length));
  for (char &c : s)
    if (c == '\0')
      c = '|';
  out->push_back(s);
  return 0;
}

class Editing : public StoreTest {
protected:
  // Drops the global callback and the shared vectors before the base teardown runs its own checks,
  // so a later test starts with no callback installed.
  void TearDown() override {
    db_set_object_auth_method(nullptr);
    g_refused.clear();
    g_asked.clear();
    StoreTest::TearDown();
  }
};

TEST_F(Editing, SetChangeAndClearValues) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  ASSERT_NE(sys, nullptr);
  // Making a statement marks the root changed and gives the new statement its own change mark.
  EXPECT_TRUE(O(root())->do_flags & DOF_CHANGED);
  EXPECT_TRUE(O(sys)->do_flags & DOF_MARK_CHANGED);
  ddl_node_t *host = node("veltrin-config/system/host-name");
  ASSERT_EQ(db_attr_set(db_, sys, host, "edge-1", nullptr, 0, 0), 0);
  void *h = dom_get_child(sys, host, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(static_cast<const char *>(dom_row(h)->dm_value(h, host, nullptr)), "edge-1");
  // db_attr_same answers 1 when the stored value matches the given text.
  EXPECT_EQ(db_attr_same(db_, h, "edge-1"), 1);
  // The oid lets the next steps tell a kept object (same pointer) from a replaced one (new oid).
  uint32_t oid = O(h)->do_oid;
  // The same value again changes nothing.
  ASSERT_EQ(db_attr_set(db_, sys, host, "edge-1", nullptr, 0, 0), 0);
  EXPECT_EQ(dom_get_child(sys, host, 0), h);
  // A new value replaces the object.
  ASSERT_EQ(db_attr_set(db_, sys, host, "edge-2", nullptr, 0, 0), 0);
  void *h2 = dom_get_child(sys, host, 0);
  ASSERT_NE(h2, nullptr);
  EXPECT_STREQ(static_cast<const char *>(dom_row(h2)->dm_value(h2, host, nullptr)), "edge-2");
  EXPECT_NE(O(h2)->do_oid, oid);
  // A value that does not convert leaves the old one.
  ddl_node_t *port = node("veltrin-config/system/port");
  ASSERT_EQ(db_attr_set(db_, sys, port, "80", nullptr, 0, 0), 0);
  // Captures the error text that the failed conversion produces.
  tavs_capture_begin();
  // A value that fails to convert makes db_attr_set return 1.
  EXPECT_EQ(db_attr_set(db_, sys, port, "eighty", nullptr, 0, 0), 1);
  tavs_capture_end();
  void *p = dom_get_child(sys, port, 0);
  ASSERT_NE(p, nullptr);
  uint32_t v;
  // The port is held as four raw bytes; memcpy reads them without assuming alignment.
  memcpy(&v, dom_row(p)->dm_value(p, port, nullptr), 4);
  EXPECT_EQ(v, 80u);
  // Clearing answers 0 when it removed a value and 1 when there was nothing to remove.
  EXPECT_EQ(db_attr_clear(db_, sys, port, 0), 0);
  EXPECT_EQ(dom_get_child(sys, port, 0), nullptr);
  EXPECT_EQ(db_attr_clear(db_, sys, port, 0), 1);
  // Clearing also drops the port's bit from the parent's presence map.
  EXPECT_EQ(ddl_aidmap_isset(sys, port->dn_aid), 0);
  // Releases the reference that make returned.
  db_clear_ref(db_, sys, 1);
}

TEST_F(Editing, DeleteAsksPermissionBottomUpAndRecordsDeletions) {
  ASSERT_NE(open_db(), nullptr);
  void *ifs = make(root(), "veltrin-config/interfaces");
  void *a = make(ifs, "veltrin-config/interfaces/interface", {"ge-0"});
  void *b = make(ifs, "veltrin-config/interfaces/interface", {"ge-1"});
  ASSERT_EQ(
      db_attr_set(db_, a, node("veltrin-config/interfaces/interface/mtu"), "1500", nullptr, 0, 0),
      0);
  ASSERT_EQ(
      db_attr_set(db_, b, node("veltrin-config/interfaces/interface/mtu"), "9000", nullptr, 0, 0),
      0);
  // Drops the references from make; ifs is still held and released at the end.
  db_clear_ref(db_, a, 1);
  db_clear_ref(db_, b, 1);
  // Committing first means the later deletions remove committed objects, which is what leaves
  // deletion records; the last test in this group shows that uncommitted objects leave none.
  commit_all(root());
  // Without a callback nothing is deleted.
  EXPECT_EQ(db_object_delete(db_, ifs, node("veltrin-config/interfaces"), 1), 1);
  db_set_object_auth_method(auth);
  // Refusing only ge-1's mtu leaf keeps that leaf, so ge-1 and its container must stay.
  g_refused.insert("interfaces interface ge-1 mtu 9000");
  // A return of 1 means the subtree was not removed whole.
  EXPECT_EQ(db_object_delete(db_, ifs, node("veltrin-config/interfaces"), 1), 1);
  // ge-0 went whole; ge-1 kept its mtu, and so itself and the container.
  void *ctn = dom_get_child(ifs, node("veltrin-config/interfaces/interface"), 0);
  ASSERT_NE(ctn, nullptr);
  // Only ge-1 is left in the list.
  EXPECT_EQ(dom_count_values(db_, ctn, 0), 1);
  EXPECT_NE(std::find(g_asked.begin(), g_asked.end(), "interfaces interface ge-0 mtu 1500"),
            g_asked.end());
  EXPECT_NE(std::find(g_asked.begin(), g_asked.end(), "interfaces interface ge-0"), g_asked.end());
  std::vector<std::string> deleted;
  // Only ge-0 is recorded, by its key with its NUL.
  ddop_walk(db_, ctn, collect_deleted, &deleted, 0);
  EXPECT_EQ(deleted, (std::vector<std::string>{"ge-0|"}));
  EXPECT_EQ(ddop_is_deleted(db_, ctn), 1);
  // Everything permitted now.
  g_refused.clear();
  // A return of 0 means the whole subtree went.
  EXPECT_EQ(db_object_delete(db_, ifs, node("veltrin-config/interfaces"), 1), 0);
  EXPECT_EQ(dom_get_child(root(), node("veltrin-config/interfaces"), 0), nullptr);
  deleted.clear();
  ddop_walk(db_, root(), collect_deleted, &deleted, 0);
  // With the whole statement gone, the root holds one record, for interfaces, instead of records
  // for its elements.
  EXPECT_EQ(deleted, (std::vector<std::string>{std::string("interfaces") + '|'}));
  // The pointer from make still holds a reference after deletion, so it is released here.
  db_clear_ref(db_, ifs, 1);
}

// Deletion records read from the file are bounded by the used size: an entry
// whose text length runs past it, or whose text lacks its NUL, is reported
// as damage and ends the walk; an append to a list that loops back on itself
// gives up within the file's size instead of spinning. Entry layout: text
// length at 24, next link at 36, text from 44.
TEST_F(Editing, DamagedDeletionRecordsAreReportedNotFollowed) {
  constexpr size_t kTextLen = 24, kNext = 36, kText = 44;
  // Each case damages the first two records in place; append makes a third deletion that must go
  // through the damaged list.
  struct Case {
    const char *name;
    void (*damage)(uint8_t *first, uint8_t *second);
    bool append; // append a third record after the damage
  } cases[] = {
      {"text length past the file",
       [](uint8_t *first, uint8_t *) {
         // A text length far past any used size of the file.
         uint32_t huge = 0x7ffffff0;
         memcpy(first + kTextLen, &huge, sizeof huge);
       },
       false},
      {"text without its NUL",
       [](uint8_t *first, uint8_t *) {
         uint32_t len;
         memcpy(&len, first + kTextLen, sizeof len);
         // The length counts the NUL, so kText + len - 1 is the terminator. For "p1" the length is
         // 3 and byte 46 becomes 'x'.
         first[kText + len - 1] = 'x';
       },
       false},
      {"list looping back",
       [](uint8_t *first, uint8_t *second) { memcpy(second + kNext, first + kNext, 4); }, true},
  };
  // A separate file per case keeps one case's damage out of the next.
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // File names run ddop-0.db, ddop-1.db and ddop-2.db, one per case.
    std::string file = "/var/run/db/ddop-" + std::to_string(i++) + ".db";
    ASSERT_NE(open_db(0, file.c_str()), nullptr);
    void *p1 = make(root(), "veltrin-config/policy", {"p1"});
    void *p2 = make(root(), "veltrin-config/policy", {"p2"});
    void *p3 = make(root(), "veltrin-config/policy", {"p3"});
    ASSERT_TRUE(p1 && p2 && p3);
    // Deletion records for list elements are kept on the container, which is the element's parent.
    void *ctn = dom_get_parent(p1);
    ASSERT_NE(ctn, nullptr);
    commit_all(root());
    db_set_object_auth_method(auth);
    // Two committed deletions leave two records, which the walk below collects.
    ASSERT_EQ(db_object_delete(db_, p1, node("veltrin-config/policy"), 1), 0);
    ASSERT_EQ(db_object_delete(db_, p2, node("veltrin-config/policy"), 1), 0);
    // Raw entry pointers into the file, so the damage lambdas can write into the records
    // themselves.
    std::vector<ddop_entry_t *> entries;
    ddop_walk(
        db_, ctn,
        [](void *, ddop_entry_t *e, const char *, int, void *user) {
          static_cast<std::vector<ddop_entry_t *> *>(user)->push_back(e);
          return 0;
        },
        &entries, 0);
    ASSERT_EQ(entries.size(), 2u);
    // In the looping case the second entry takes the first's next link, so the chain leads back to
    // itself.
    c.damage(reinterpret_cast<uint8_t *>(entries[0]), reinterpret_cast<uint8_t *>(entries[1]));
    // The damage counter must rise past this baseline for each case to pass.
    unsigned long before = dbm_damage_count(db_);
    if (c.append) {
      // In a child with a deadline: a list walk that does not end is the fault.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // SIGALRM's default action ends the child, so WIFEXITED is false and the parent's check
        // fails.
        alarm(20);
        db_object_delete(db_, p3, node("veltrin-config/policy"), 1);
        // _exit leaves the child without running exit handlers; status 0 only if the damage was
        // counted.
        _exit(dbm_damage_count(db_) > before ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      std::vector<std::string> deleted;
      ddop_walk(db_, ctn, collect_deleted, &deleted, 0);
      // The damaged first entry ends the walk before anything is visited.
      EXPECT_TRUE(deleted.empty());
      EXPECT_GT(dbm_damage_count(db_), before);
    }
    // Deleted objects still hold the references from make.
    for (void *o : {p1, p2, p3})
      db_clear_ref(db_, o, 1);
    // Closing here lets the next case open its own file.
    close_db();
  }
}

TEST_F(Editing, ObjectsMadeSinceTheCommitLeaveNoRecord) {
  ASSERT_NE(open_db(), nullptr);
  void *vl = make(root(), "veltrin-config/vlans");
  void *e = make(vl, "veltrin-config/vlans/vlan", {"5"});
  db_set_object_auth_method(auth);
  // No commit has happened since vlan 5 was made, so this deletion writes no record.
  EXPECT_EQ(db_object_delete(db_, e, node("veltrin-config/vlans/vlan"), 1), 0);
  db_clear_ref(db_, e, 1);
  std::vector<std::string> deleted;
  ddop_walk(db_, root(), collect_deleted, &deleted, 0);
  EXPECT_TRUE(deleted.empty());
  db_clear_ref(db_, vl, 1);
}

} // namespace

namespace {

// Walks a container's elements in list order through its row's first and next calls and returns
// each element's value as text.
std::vector<std::string> names(void *db, void *ctn) {
  std::vector<std::string> out;
  const dom_model_t *r = dom_row(ctn);
  for (void *e = r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0); e;
       e = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0))
    out.push_back(
        static_cast<const char *>(r->dm_value ? dom_row(e)->dm_value(e, nullptr, nullptr) : ""));
  return out;
}

TEST_F(Editing, InsertRenameCopyAndDeactivate) {
  ASSERT_NE(open_db(), nullptr);
  ddl_node_t *ifn = node("veltrin-config/interfaces/interface");
  ddl_node_t *mtu = node("veltrin-config/interfaces/interface/mtu");
  void *ifs = make(root(), "veltrin-config/interfaces");
  void *a = make(ifs, "veltrin-config/interfaces/interface", {"a"});
  void *b = make(ifs, "veltrin-config/interfaces/interface", {"b"});
  void *c = make(ifs, "veltrin-config/interfaces/interface", {"c"});
  ASSERT_EQ(db_attr_set(db_, a, mtu, "1500", nullptr, 0, 0), 0);
  // The comment lets the rename step check that it moves with the element.
  ASSERT_EQ(db_comment_add(db_, nullptr, a, "/* uplink */"), 0);
  db_clear_ref(db_, a, 1);
  db_clear_ref(db_, b, 1);
  db_clear_ref(db_, c, 1);
  void *ctn = dom_get_child(ifs, ifn, 0);
  // Key arrays with only the first slot set; the others are null.
  const char *at_a[16] = {"a"};
  const char *at_c[16] = {"c"};
  // c before a, then b after c.
  ASSERT_EQ(db_insert(db_, ifs, c, ifn, at_a, 1, 0), 0);
  EXPECT_EQ(names(db_, ctn), (std::vector<std::string>{"c", "a", "b"}));
  // A flag of 0 places b after c, giving c, b, a.
  ASSERT_EQ(db_insert(db_, ifs, b, ifn, at_c, 0, 0), 0);
  EXPECT_EQ(names(db_, ctn), (std::vector<std::string>{"c", "b", "a"}));
  tavs_capture_begin();
  // Inserting c before itself writes the message below and still returns 0.
  EXPECT_EQ(db_insert(db_, ifs, c, ifn, at_c, 1, 0), 0);
  EXPECT_NE(std::string(tavs_capture_text()).find("cannot insert statement before itself"),
            std::string::npos);
  tavs_capture_end();
  // A null neighbour moves c to the end of the list.
  ASSERT_EQ(db_insert_next_to(db_, ifs, c, nullptr, ifn, 0), 0); // to the end
  EXPECT_EQ(names(db_, ctn), (std::vector<std::string>{"b", "a", "c"}));
  // Rename a to x: same place, children and comment move along.
  const char *to_x[16] = {"x"};
  const char *to_b[16] = {"b"};
  tavs_capture_begin();
  // Renaming onto an existing key returns null and writes the message checked below.
  EXPECT_EQ(db_rename(db_, ifs, a, ifn, to_b, 0), nullptr);
  EXPECT_NE(std::string(tavs_capture_text()).find("target statement 'b' already exists"),
            std::string::npos);
  tavs_capture_end();
  // The renamed element is a new object returned in a's place; a is not used again.
  void *x = db_rename(db_, ifs, a, ifn, to_x, 0);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(names(db_, ctn), (std::vector<std::string>{"b", "x", "c"}));
  ASSERT_NE(dom_get_child(x, mtu, 0), nullptr);
  ASSERT_NE(db_comment(db_, x), nullptr);
  EXPECT_STREQ(db_comment(db_, x), "/* uplink */");
  // Copy x to y: a new element with its own copy of the children.
  const char *to_y[16] = {"y"};
  // The copy goes to the end of the list with its own mtu object.
  void *y = db_copy(db_, ifs, x, ifn, to_y, 0);
  ASSERT_NE(y, nullptr);
  void *ymtu = dom_get_child(y, mtu, 0);
  ASSERT_NE(ymtu, nullptr);
  EXPECT_NE(ymtu, dom_get_child(x, mtu, 0));
  EXPECT_EQ(names(db_, ctn), (std::vector<std::string>{"b", "x", "c", "y"}));
  db_clear_ref(db_, y, 1);
  // Deactivate and activate again.
  ASSERT_EQ(db_set_active(db_, x, 0), 0);
  EXPECT_TRUE(static_cast<ddl_object_t *>(x)->do_flags & DOF_INACTIVE);
  EXPECT_EQ(ddl_is_valid(db_, x, 1), 0);
  ASSERT_EQ(db_set_active(db_, x, 0), 0); // no change
  ASSERT_EQ(db_set_active(db_, x, 1), 0);
  EXPECT_FALSE(static_cast<ddl_object_t *>(x)->do_flags & DOF_INACTIVE);
  // Reactivating clears DOF_INACTIVE and leaves a change mark on x.
  EXPECT_TRUE(static_cast<ddl_object_t *>(x)->do_flags & DOF_MARK_CHANGED);
  db_clear_ref(db_, ifs, 1);
}

} // namespace

namespace {

TEST_F(Editing, VersionedDeletionsAreRecordedPerVersion) {
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  // The header lets the test set the file's version by hand.
  db_header_t *h = db_header(db_);
  void *vl = make(root(), "veltrin-config/vlans");
  void *e = make(vl, "veltrin-config/vlans/vlan", {"7"});
  db_clear_ref(db_, e, 1);
  // The commit of version 1 is consumed: version 2 starts its own set.
  ddop_clear(db_);
  h->dh_version = 2;
  db_set_traverse_version(2);
  ddop_clear(db_); // the newest set is empty: only renumbered
  h->dh_version = 2;
  void *ctn = dom_get_child(vl, node("veltrin-config/vlans/vlan"), 0);
  // At version 2 the first element is vlan 7, made under version 1.
  void *el = db_first_element(db_, ctn, nullptr, 0, 0);
  ASSERT_NE(el, nullptr);
  // A callback that permits every operation, so the deletion goes through.
  db_set_object_auth_method([](uint32_t, uint32_t, void *, int, const char **) { return 1; });
  ASSERT_EQ(db_object_delete(db_, el, node("veltrin-config/vlans/vlan"), 1), 0);
  db_set_object_auth_method(nullptr);
  std::vector<std::string> seen;
  // A walk over versions 1 to 3 finds the record of the deletion made at version 2; the walk over
  // 3 to 9 below finds none.
  ddop_version_walk(db_, ctn, 1, 3, collect_deleted, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("7") + '|'}));
  seen.clear();
  ddop_version_walk(db_, ctn, 3, 9, collect_deleted, &seen);
  EXPECT_TRUE(seen.empty());
  // Readers of version 1 still see the element.
  db_set_traverse_version(1);
  // Readers at version 1 still see vlan 7, and readers at version 2 see an empty list.
  EXPECT_NE(dom_row(ctn)->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0), nullptr);
  db_set_traverse_version(2);
  EXPECT_EQ(dom_row(ctn)->dm_first_element(db_, ctn, nullptr, 0, nullptr, 0), nullptr);
  db_clear_ref(db_, el, 1);
  db_clear_ref(db_, vl, 1);
}

} // namespace

namespace {

// Moving an element of an earlier version in a file that cannot grow fails
// and leaves the list as it was: the element is not lost.
TEST_F(Editing, InsertInAFullFileKeepsTheElement) {
  ASSERT_NE(open_db(DB_KIND_VERSIONED), nullptr);
  db_header_t *h = db_header(db_);
  ddl_node_t *ifn = node("veltrin-config/interfaces/interface");
  void *ifs = make(root(), "veltrin-config/interfaces");
  for (const char *n : {"a", "b", "c"})
    db_clear_ref(db_, make(ifs, "veltrin-config/interfaces/interface", {n}), 1);
  void *ctn = dom_get_child(ifs, ifn, 0);
  h->dh_version = 2;
  db_set_traverse_version(2);
  // Steps to the third element, c, releasing a and b on the way.
  void *c = db_first_element(db_, ctn, nullptr, 0, 0);
  for (int i = 0; i < 2 && c; i++) {
    void *n = db_next_element(db_, ctn, c, nullptr, 0, 0);
    db_clear_ref(db_, c, 1);
    c = n;
  }
  ASSERT_NE(c, nullptr);
  std::vector<void *> filler;
  // Fills the file: from 1 MiB down to 16 bytes, halving, takes blocks of each size until none is
  // left, so no later allocation can succeed.
  for (size_t size = 1u << 20; size >= 16; size /= 2)
    while (void *p = dbm_malloc(db_, size))
      filler.push_back(p);
  const char *at_a[16] = {"a"};
  // A nonzero return means the move failed.
  EXPECT_NE(db_insert(db_, ifs, c, ifn, at_a, 1, 0), 0);
  EXPECT_EQ(names(db_, ctn), (std::vector<std::string>{"a", "b", "c"}));
  // The failed move leaves c without the version-deleted flag, so it is still in the list.
  EXPECT_EQ(ddl_object_flags(c) & DOF_VERSION_DELETED, 0u);
  // Returns the filler blocks so the fixture's pool checks pass.
  for (void *p : filler)
    dbm_free(db_, p);
  db_clear_ref(db_, c, 1);
  db_clear_ref(db_, ifs, 1);
}

} // namespace

namespace {

TEST_F(Editing, FreedSecretsAreWipedInTheFile) {
  ASSERT_NE(open_db(), nullptr);
  void *sys = make(root(), "veltrin-config/system");
  ddl_node_t *secret = node("veltrin-config/system/secret");
  char enc[256];
  // The encoded value is written into enc, and null on return means it did not fit.
  ASSERT_NE(unrd_encode_obfuscated("plainly-stored-token-value-0123456789", enc, sizeof enc),
            nullptr);
  ASSERT_EQ(db_attr_set(db_, sys, secret, enc, nullptr, 0, 0), 0);
  void *s = dom_get_child(sys, secret, 0);
  ASSERT_NE(s, nullptr);
  int len = 0;
  // The pointer into the file is kept past the clear so the freed bytes can be read.
  auto *bytes = static_cast<uint8_t *>(dom_row(s)->dm_value(s, secret, &len));
  // More than 24 bytes leaves bytes past the first 16 to check.
  ASSERT_GT(len, 24);
  ASSERT_EQ(db_attr_clear(db_, sys, secret, 0), 0);
  // The block went back to the file's allocator; past its free-list words
  // the value's bytes are zero.
  for (int i = 16; i < len; i++)
    EXPECT_EQ(bytes[i], 0) << i;
  db_clear_ref(db_, sys, 1);
}

TEST_F(Editing, DeleteRefusesAPathThatDoesNotFit) {
  ASSERT_NE(open_db(), nullptr);
  // A 1100-character key makes the object's path too long to build.
  std::string huge(1100, 'q');
  void *e = make(root(), "veltrin-config/policy", {huge.c_str()});
  ASSERT_NE(e, nullptr);
  db_set_object_auth_method(auth);
  // The deletion is refused with 1 before auth is ever called.
  EXPECT_EQ(db_object_delete(db_, e, node("veltrin-config/policy"), 1), 1);
  EXPECT_TRUE(g_asked.empty()); // permission never asked for a cut path
  void *ctn = dom_get_child(root(), node("veltrin-config/policy"), 0);
  EXPECT_EQ(dom_count_values(db_, ctn, 0), 1);
  db_clear_ref(db_, e, 1);
}

} // namespace

// Schema actions of the test schema land here (looked up by symbol), and
// reach a test that acts inside one through g_store_action_hook.
std::vector<std::string> g_actions;
// Null unless a test installs it; when set, each action call is passed on to it.
void (*g_store_action_hook)(ddl_action_call_t *call);
// C linkage and default visibility keep the symbol findable by name when the schema looks its
// action up.
extern "C" __attribute__((visibility("default"))) int store_test_action(ddl_action_call_t *call) {
  // Labels the four action codes the test expects; any other code is recorded as "other".
  const char *what = call->ac_code == ACT_PRE_ASSIGN   ? "pre-assign"
                     : call->ac_code == ACT_ASSIGN     ? "assign"
                     : call->ac_code == ACT_PRE_DELETE ? "pre-delete"
                     : call->ac_code == ACT_DELETE     ? "delete"
                                                       : "other";
  g_actions.push_back(std::string(what) + " " + ddl_node_name(call->ac_node));
  if (g_store_action_hook)
    g_store_action_hook(call);
  // Always returns 0.
  return 0;
}

namespace {

TEST_F(Editing, SchemaActionsRunInOrder) {
  ASSERT_NE(open_db(), nullptr);
  g_actions.clear();
  void *svc = make(root(), "veltrin-config/services");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(db_attr_set(db_, svc, node("veltrin-config/services/ssh"), "22", nullptr, 0, 0), 0);
  ASSERT_EQ(db_attr_set(db_, svc, node("veltrin-config/services/ssh"), "2222", nullptr, 0, 0), 0);
  ASSERT_EQ(db_attr_clear(db_, svc, node("veltrin-config/services/ssh"), 0), 0);
  // Making services gives one pre-assign. The first ssh value gives pre-assign and assign. The
  // change gives pre-assign, then pre-delete and delete of the old value, then assign of the new.
  // The clear gives pre-delete and delete.
  EXPECT_EQ(g_actions,
            (std::vector<std::string>{"pre-assign services", "pre-assign ssh", "assign ssh",
                                      "pre-assign ssh", "pre-delete ssh", "delete ssh",
                                      "assign ssh", "pre-delete ssh", "delete ssh"}));
  db_clear_ref(db_, svc, 1);
}

} // namespace
