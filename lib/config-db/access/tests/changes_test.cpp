// Change detection: the sequence check against the header a committer left,
// a writer committing between two reads, last-read versions of ephemeral
// instances, notification and disabled-daemon maps, product support and the
// databases a node's objects may live in.
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "ddl_access.h"
#include "interface_info.h"
#include "ppool.h"

using namespace tavix::testing;

// The product table and line names of the loading program, bound by name:
// model 7 and 8 on line 1, model 9 on line 0, model 10 left out of family
// checks; rows up to the table's 236.
extern "C" {
// Five rows fill the table positionally in this layout. The other rows are value-initialized: zero
// numbers and null strings.
struct product_row {
  uint16_t pi_model, pi_base_model, pi_series, pi_reserved;
  uint32_t pi_product_line, pi_flags;
  const char *pi_ident, *pi_name, *pi_alias, *pi_description;
  int32_t pi_counts[10];
  const char *pi_floppy;
};
product_row product_info_table[236] = {
    {0, 0, 1, 0, 0, 1, "m0", "m0", nullptr, nullptr, {}, nullptr},
    {7, 7, 1, 0, 1, 0, "m7", "m7", nullptr, nullptr, {}, nullptr},
    {8, 8, 1, 0, 1, 0, "m8", "m8", nullptr, nullptr, {}, nullptr},
    {9, 9, 1, 0, 0, 0, "m9", "m9", nullptr, nullptr, {}, nullptr},
    {10, 10, 1, 0, 1, 1, "m10", "m10", nullptr, nullptr, {}, nullptr},
};
// Code 1 maps to "tavix-one" and every other code maps to "tavix". With the table above, models 7,
// 8 and 10 belong to the "tavix-one" family.
const char *product_get_os_pline(unsigned code) {
  return code == 1 ? "tavix-one" : "tavix";
}
// The interface-type table: aggregated interfaces only.
interface_info_t *interface_info_byname(const char *name, size_t len) {
  // The record is static, so the pointer returned stays valid after the call and is the same on
  // every match.
  static interface_info_t ae = {"ae", nullptr, 128, 0, 9192, 0x1, 0, {}, 0, 0, 0, 0, 0, nullptr};
  // A zero len means the name is NUL-terminated and is measured. For example, ("ae0", 2) matches,
  // but ("ae0", 0) measures 3 and gets nullptr.
  size_t n = len ? len : strlen(name);
  return n == 2 && strncmp(name, "ae", 2) == 0 ? &ae : nullptr;
}
}

namespace {

constexpr int kPortiqd = 2; // none, vosd, portiqd, orben

// SetUp writes the default schema under root_. Each test then calls commit() before open(), so the
// reader attaches to a database that already holds a header.
class Changes : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_);
  }
  // Every call builds a new Committer on root_. It records the qkernel package sequence and
  // portiqd's daemon sequence with its notified flag, and gives system a host-name of sw1.
  void commit(uint32_t daemon_seq, bool notified) {
    Committer c(root_);
    c.package_sequence("qkernel", kPackageSequence);
    c.daemon_sequence("portiqd", daemon_seq, notified);
    void *sys = c.make(c.root(), "system");
    c.set(sys, "system/host-name", "sw1");
    c.commit();
  }
  // The reader opens as daemon portiqd of package qkernel. Any non-null result is an error and
  // stops the test.
  void open() {
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
  }
  // Scans the child array until an entry with a null dn_name ends it. A null under means the
  // configuration root. The result is nullptr when no child matches, so callers that chain
  // ->dn_aid depend on the name existing.
  ddl_node_t *node(const char *name, ddl_node_t *under = nullptr) {
    for (ddl_node_t *c = ddl_node_children(under ? under : dnp_find_root_config()); c && c->dn_name;
         c++)
      if (strcmp(ddl_node_name(c), name) == 0)
        return c;
    return nullptr;
  }
};

TEST_F(Changes, SequenceCheckAgainstTheHeader) {
  // stored is the daemon sequence committed into the header, and seq is the one given to the
  // check. merge sets the merge-view flag, and all_changed and result are the expected flag and
  // return. Example: stored 10 and seq 9 with notified set count as in step, so the flag stays 0.
  // Without notified, the same pair sets it.
  struct Case {
    const char *what;
    uint32_t stored;
    bool notified;
    uint32_t seq;
    bool merge;
    int all_changed;
    uint32_t result;
  } cases[] = {
      {"zero: everything changed", 10, true, 0, false, 1, 10},
      {"one behind, notified", 10, true, 9, false, 0, 10},
      {"one behind, not notified", 10, false, 9, false, 1, 10},
      {"two behind", 10, true, 8, false, 1, 10},
      {"0xffffffff is in step with 1", 1, true, 0xffffffffu, false, 0, 1},
      {"merged, same, instances read", 10, true, 10, true, 1, 10},
      {"merged, differs, in step", 10, true, 9, true, 0, 10},
      {"merged, differs, behind", 10, true, 7, true, 1, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Deleting the data file makes each case commit into a fresh database, so one case's header
    // never carries into the next.
    unlink(root_.path("/var/run/db/veltrin.data").c_str());
    commit(c.stored, c.notified);
    open();
    // Both flags start clear so that any value read afterwards comes from dax_check_sequence
    // alone.
    ddl_set_all_changed(0);
    ddl_set_all_unchanged(0);
    ddl_set_das_is_merge_view(c.merge);
    EXPECT_EQ(dax_check_sequence(c.seq), c.result);
    EXPECT_EQ(ddl_all_changed(), c.all_changed);
    // Merge view is reset before the version check, so that check and the next case run outside
    // it.
    ddl_set_das_is_merge_view(0);
    uint32_t stored = 0;
    // Asking with the stored value itself reports "not new" (0), and the header's value still
    // comes back through the out parameter.
    EXPECT_EQ(dax_check_db_version_is_new(c.stored, &stored), 0);
    EXPECT_EQ(stored, c.stored);
    // The reader is closed before the next case unlinks and recommits the file.
    ASSERT_EQ(dax_close_db(), nullptr);
  }
}

// The writer runs in a forked process while this process keeps its reader open. This shows that a
// commit from elsewhere is seen without reopening.
TEST_F(Changes, AWriterCommitsBetweenTwoReads) {
  commit(10, true);
  open();
  EXPECT_EQ(dax_check_sequence(10), 10u);
  pid_t child = fork();
  if (child == 0) {
    dax_close_db(); // this process's copy of the reader
    Committer c(root_);
    c.daemon_sequence("portiqd", 11, true);
    void *sys = c.make(c.root(), "system");
    c.set(sys, "system/host-name", "sw2");
    c.commit();
    // _exit ends the child without running the parent's test teardown or atexit handlers a second
    // time.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ddl_set_all_changed(0);
  uint32_t stored = 0;
  // The header now holds 11, so 10 counts as an old version (1 is returned) and the new value is
  // reported.
  EXPECT_EQ(dax_check_db_version_is_new(10, &stored), 1);
  EXPECT_EQ(stored, 11u);
  EXPECT_EQ(ddl_all_changed(), 0); // in step: judged object by object
  dfd_t d;
  dfd_init(&d);
  const char *path[] = {"system", nullptr};
  d.dfd_object = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  d.dfd_name = "host-name";
  const char *text = nullptr;
  // The same reader now reads "sw2", the value the child committed after the open.
  ASSERT_TRUE(dfd_get_string(&d, &text));
  EXPECT_STREQ(text, "sw2");
  dfd_invalidate(&d);
}

TEST_F(Changes, ObjectAnswersFollowTheFlags) {
  commit(10, true);
  open();
  // A null object stands for the root, which the test expects to be unchanged and active.
  EXPECT_EQ(varnel_object_changed(nullptr), 0);
  EXPECT_EQ(varnel_object_active(nullptr), 1);
  const char *path[] = {"system", nullptr};
  void *sys = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  ASSERT_NE(sys, nullptr);
  // all_changed forces a "changed" answer, and all_unchanged forces "unchanged". Each flag is
  // cleared again so later checks see the object's own state.
  ddl_set_all_changed(1);
  EXPECT_EQ(varnel_object_changed(sys), 1);
  ddl_set_all_changed(0);
  ddl_set_all_unchanged(1);
  EXPECT_EQ(varnel_object_changed(sys), 0);
  ddl_set_all_unchanged(0);
  EXPECT_EQ(varnel_object_active(sys), 1);
  EXPECT_EQ(varnel_object_configured(nullptr, "system", 0), 1);
  // interfaces is never committed, so it is not configured.
  EXPECT_EQ(varnel_object_configured(nullptr, "interfaces", 0), 0);
  EXPECT_EQ(varnel_object_configured(sys, "host-name", 0), 1);
  EXPECT_EQ(varnel_object_configured_aid(sys, node("host-name", node("system"))->dn_aid, 0), 1);
  // No child of system has attribute id 200.
  EXPECT_EQ(varnel_object_configured_aid(sys, 200, 0), 0);
  varnel_release(sys);
}

TEST_F(Changes, LastReadSlotsAndMarkers) {
  // The environment is closed at the end of the block, before the marker cases, which do not use
  // it.
  void *env = ppool_init_env(nullptr, 0, 0);
  ASSERT_NE(env, nullptr);
  clear_daemon_last_read_version();
  // The loop fills every slot. Sequences repeat modulo 18, and each instance is first seen at
  // version 5.
  for (int i = 0; i < EPH_LAST_READ_SLOTS; i++) {
    std::string p = "/eph/instance" + std::to_string(i);
    EXPECT_EQ(init_daemon_last_read_version(env, p.c_str(), i % 18, 5), 0);
  }
  // Slot 3 is poked to 77 to show what happens when an instance arrives after every slot is taken.
  varnel_last_read[3] = 77;
  // With the slots full, the new instance returns 1, and sequence 3's last-read version reads back
  // 0, not the 77 just stored.
  EXPECT_EQ(init_daemon_last_read_version(env, "/eph/twentieth", 3, 9), 1);
  EXPECT_EQ(varnel_last_read_version_by_sequence(3), 0u);
  // An instance seen again gets its last-read version back; one that went
  // back marks the environment.
  EXPECT_EQ(init_daemon_last_read_version(env, "/eph/instance4", 4, 6), 0);
  // Instance4 is seen again at 6 and gets its earlier version 5 back.
  EXPECT_EQ(varnel_last_read_version_by_sequence(4), 5u);
  EXPECT_FALSE(db_flags_isset(env, DBF_EPH_OLDER));
  // Going from 5 back to 2 is older than last read, so the environment gets DBF_EPH_OLDER.
  EXPECT_EQ(init_daemon_last_read_version(env, "/eph/instance4", 4, 2), 0);
  EXPECT_TRUE(db_flags_isset(env, DBF_EPH_OLDER));
  ppool_close_env(env);

  // text is the marker string, and first is the expected varnel_last_read[0]. "5,7,1" sets
  // all_changed, "3,0" sets all_unchanged, and "4,x,-2,9" clears both. The empty case expects 4
  // because it keeps slot 0 from the case before it, so the order of cases matters.
  struct Case {
    const char *text;
    int all_changed, all_unchanged;
    uint32_t first;
  } cases[] = {
      {"5,7,1", 1, 0, 5},
      {"3,0", 0, 1, 3},
      {"4,x,-2,9", 0, 0, 4},
      {"", 1, 1, 4}, // no marker: the flags stay
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ddl_set_all_changed(1);
    // For the empty marker both flags start at 1, so the case can show that neither one is
    // touched.
    ddl_set_all_unchanged(c.text[0] ? 0 : 1);
    varnel_set_last_read_seqnums(c.text);
    varnel_update_last_read_seqnums();
    EXPECT_EQ(ddl_all_changed(), c.all_changed);
    EXPECT_EQ(ddl_all_unchanged(), c.all_unchanged);
    EXPECT_EQ(varnel_last_read[0], c.first);
  }
  ddl_set_all_changed(0);
  ddl_set_all_unchanged(0);
}

TEST_F(Changes, DisabledDaemonAndNotifyMaps) {
  commit(10, true);
  open();
  uint32_t m1[8] = {}, m2[8] = {};
  // Each line holds a pair: m1 takes the first number and m2 the second. The "five six" line ends
  // the read, so "7 8" never lands.
  root_.write_file("/var/run/db/disabled-daemons", "1 2\n3 4\nfive six\n7 8\n");
  varnel_get_disabled_daemon_map(m1, m2);
  EXPECT_EQ(m1[0], 1u);
  EXPECT_EQ(m2[1], 4u);
  EXPECT_EQ(m1[2], 0u); // reading stopped at the garbage
  unlink(root_.path("/var/run/db/disabled-daemons").c_str());
  // m1 is zeroed so the second read shows what the header's map gives on its own. m2 keeps its
  // earlier values.
  memset(m1, 0, sizeof m1);
  varnel_get_disabled_daemon_map(m1, m2);
  EXPECT_EQ(m1[0], 0u); // the header's map is empty

  const char *path[] = {"system", nullptr};
  void *sys = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  // The daemon index is passed by pointer. portiqd was committed as notified, and index 3 was not.
  int d = kPortiqd, other = 3;
  EXPECT_EQ(dax_has_notify(sys, &d), 1);
  EXPECT_EQ(dax_has_notify(sys, &other), 0);
  // A null object or a null daemon pointer answers 0.
  EXPECT_EQ(dax_has_notify(nullptr, &d), 0);
  EXPECT_EQ(dax_has_notify(sys, nullptr), 0);
  uint8_t map[32] = {};
  dax_merge_notify(node("system")->dn_id, map);
  // portiqd's bit, value 4, is set in byte 0 of the map.
  EXPECT_EQ(map[0], 1u << kPortiqd);
  varnel_release(sys);
}

TEST_F(Changes, ProductSupportAndPermittedDatabases) {
  // Building a Committer loads the schema, so node() can find the products entries without a
  // commit.
  Committer c(root_); // loads the schema
  ddl_node_t *p = node("products");
  struct Case {
    const char *node;
    int model;
    int want;
  } cases[] = {
      {"only-7", 7, 1}, {"only-7", 8, 0}, {"only-7", 99, 1}, // no row: supported
      {"line-1", 8, 1}, {"line-1", 9, 0}, {"not-7", 7, 0},   {"not-7", 8, 1}, {"not-7", 9, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.node) + " " + std::to_string(k.model));
    EXPECT_EQ(dnp_has_product_support_model(node(k.node, p), k.model), k.want);
  }
  // only-7 matches "tavix-one" through model 7's line, and it does not match "tavix".
  EXPECT_EQ(dnp_has_product_support_family(node("only-7", p), "tavix-one"), 1);
  EXPECT_EQ(dnp_has_product_support_family(node("only-7", p), "tavix"), 0);
  EXPECT_EQ(dnp_has_product_support_family(node("not-7", p), "tavix-one"), 1); // model 8
  // A null node, and a node with no product rule, both count as supported under any family.
  EXPECT_EQ(dnp_has_product_support_family(nullptr, "x"), 1);
  EXPECT_EQ(dnp_has_product_support_family(node("system"), "x"), 1);
  EXPECT_EQ(dnp_has_product_support(node("system")), 1);
  EXPECT_EQ(dnp_has_product_support(node("mode", node("system"))), 0);

  // Each case pairs a database kind with a products node and the expected permission. A versioned
  // database refuses no-eph, and a dynamic one refuses only-7 unless the kind also carries 2.
  struct Kind {
    int kind;
    const char *node;
    int want;
  } kinds[] = {
      {0, "no-eph", 1},
      {DB_KIND_VERSIONED, "no-eph", 0},
      {DB_KIND_VERSIONED, "only-7", 1},
      {DB_KIND_DYNAMIC, "only-7", 0},
      {DB_KIND_DYNAMIC, "dyn-ok", 1},
      {DB_KIND_DYNAMIC | 2, "only-7", 1},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(std::to_string(k.kind) + " " + k.node);
    // The file is named after the kind, and DBM_O_CREATE creates it when missing. Cases that share
    // a kind open the same file.
    std::string path = root_.path("/var/run/db/kind" + std::to_string(k.kind));
    int created = 0;
    void *db = db_open2(path.c_str(), &created, nullptr, DBM_O_CREATE, k.kind);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dnp_permitted_to_exist_in_db(db, node(k.node, p)), k.want);
    db_close(db);
  }
  // With no database and no node, existence is permitted.
  EXPECT_EQ(dnp_permitted_to_exist_in_db(nullptr, nullptr), 1);
}

} // namespace
