// The persisted groups view: a reader process that finds handle flag
// 0x10000 reads, through the persisted records, exactly what the computed
// views showed the writer on seeded random configurations (the computed
// views are held to the reference model by the differential test); builds
// proportional to change move unchanged records instead of rebuilding them
// and keep the file's allocator steady; the record layout byte for byte;
// the configured check; the readers' descent.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "groups_fixture.h"
#include "schema_client.h"
#include "view_walk.h"

using namespace tavix::testing;
using namespace tavix::varnel_test;

namespace {

// Handle flag: readers take groups views from the persisted records.
constexpr uint32_t kPGroupsInUse = 0x10000;

bool shown_as_view(const void *o) {
  int m = o ? model(o) : 0;
  return (m >= MODEL_GRPSMP && m <= MODEL_GRPCTN) || (m >= MODEL_PGRPSMP && m <= MODEL_PGRPCTN);
}
bool element_model(int m) {
  return m == MODEL_GRPELT || m == MODEL_PGRPELT || m == MODEL_ORDELT || m == MODEL_BASELT;
}

// What a reader sees below o: every child and element with its value, and
// for views (computed or persisted) their counts and child-presence answers.
void render(void *db, void *o, std::string &out, int depth = 0) {
  std::string pad(size_t(depth) * 2, ' ');
  if (shown_as_view(o)) {
    int count = dom_count_values(db, o, 0);
    std::string has;
    if (model(o) != MODEL_GRPCTN && model(o) != MODEL_PGRPCTN)
      for (ddl_node_t *c = ddl_node_children(deref(node_of(o))); c && c->dn_name; c++)
        has += dom_has_child(o, c, 1) ? '1' : '0';
    out += pad + "{count=" + std::to_string(count) + " has=" + has + "}\n";
  }
  for (Obj &c : list(db, o)) {
    void *p = c.get();
    std::string name = ddl_node_name(node_of(p));
    if (name == "holder" || name.rfind("apply-groups", 0) == 0 || name == "groups")
      continue;
    if (model(p) == MODEL_ATTRIB) {
      out += pad + name + "=" + text(p) + "\n";
      continue;
    }
    out += pad + name +
           (element_model(model(p)) ? std::string("[") + text(p) + "]" : std::string()) +
           (shown_as_view(p) ? "(v)" : "(r)") + "\n";
    render(db, p, out, depth + 1);
  }
}

// A random configuration with groups: system statements (with the choice),
// interfaces with wildcard group elements, nested and per-interface
// "apply-groups", inactive group statements.
struct Random {
  explicit Random(unsigned seed) : r(seed) {}
  std::mt19937 r;
  int pick(int n) { return int(r() % unsigned(n)); }
  std::vector<std::string> groups;
  std::string name() { return pick(8) == 0 ? "G9" : groups[size_t(pick(int(groups.size())))]; }

  void attrs(GroupsWriter &w, void *o, const std::string &base, bool group,
             std::vector<const char *> names) {
    bool choice = false;
    for (const char *n : names) {
      if (pick(2))
        continue;
      bool is_choice = !strcmp(n, "dhcp") || !strcmp(n, "static-address");
      if (is_choice && choice)
        continue;
      choice = choice || is_choice;
      std::string v = !strcmp(n, "timeout") || !strcmp(n, "mtu")
                          ? std::to_string(100 + pick(900))
                          : std::string(n).substr(0, 2).append(std::to_string(pick(100)));
      std::string path = base + "/" + n;
      group ? w.gset(o, path.c_str(), v.c_str()) : w.set(o, path.c_str(), v.c_str());
      if (group && pick(10) == 0)
        ddl_object_flags_set(dom_get_child(o, child_node(o, n), 0), DOF_INACTIVE);
    }
  }
  void content(GroupsWriter &w, void *owner, const std::string &prefix, bool group) {
    if (pick(3)) {
      std::string p = prefix + "system";
      void *s = group ? w.gmake(owner, p.c_str()) : w.make(owner, p.c_str());
      attrs(w, s, p, group, {"host-name", "location", "timeout", "dhcp", "static-address"});
    }
    if (pick(3)) {
      std::string p = prefix + "interfaces";
      void *ifs = group ? w.gmake(owner, p.c_str()) : w.make(owner, p.c_str());
      std::string ip = p + "/interface";
      std::vector<std::string> names = {"ge-0", "ge-1", "xe-0"};
      if (group) {
        names.push_back("<ge-*>");
        names.push_back("<*>");
      }
      for (auto &n : names) {
        if (pick(2))
          continue;
        void *e =
            group ? w.gmake(ifs, ip.c_str(), {n.c_str()}) : w.make(ifs, ip.c_str(), {n.c_str()});
        attrs(w, e, ip, group, {"mtu", "description"});
        if (pick(5) == 0) {
          std::string g = name();
          group ? w.gapply(e, {g.c_str()}) : w.apply(e, {g.c_str()});
        }
        if (group && pick(10) == 0)
          ddl_object_flags_set(e, DOF_INACTIVE);
      }
    }
  }
  int write(GroupsWriter &w) {
    int n = 1 + pick(4);
    for (int i = 0; i < n; i++)
      groups.push_back(std::string("G") + std::to_string(i));
    if (pick(3) == 0)
      groups.push_back("tavix-defaults");
    for (auto &g : groups) {
      void *ge = w.group(g.c_str());
      content(w, ge, "groups/", true);
      if (pick(5) == 0) {
        std::string nested = name();
        w.gapply(ge, {nested.c_str()});
      }
    }
    content(w, w.root(), "", false);
    std::vector<std::string> apply;
    for (int k = pick(4); k > 0; k--)
      apply.push_back(name());
    std::vector<const char *> ap;
    for (auto &a : apply)
      ap.push_back(a.c_str());
    if (!ap.empty())
      w.apply(w.root(), ap);
    return pick(2) ? DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT : DG_CREATE_YANG | DG_CREATE_OPT_OUT;
  }
};

std::string computed(void *db, int flags) {
  std::string out;
  void *v = ddl_groups_create(db, db_root_get(db), flags);
  render(db, v, out);
  ddl_groups_destroy(db, v);
  return out;
}

// The records of the stored tree by their path of linked object ids.
void records(void *p, const std::string &path, std::map<std::string, void *> &out) {
  out[path] = p;
  auto *pr = static_cast<ddl_pgroups_t *>(p);
  for (void *c = dbm_patricia_find_next(&pr->pg_children, nullptr); c;
       c = dbm_patricia_find_next(&pr->pg_children, c))
    records(c, path + "/" + std::to_string(static_cast<ddl_object_t *>(c)->do_oid), out);
}

// Clears the change marks of every stored object below o (what a commit
// leaves), so that the next build sees only the changes made after it.
void clear_marks(void *db, void *o) {
  ddl_object_flags_clear(o, DOF_CHANGED | DOF_MARK_CHANGED | DOF_GROUPS_CHANGED);
  const dom_model_t *row = dom_row(o);
  if (model(o) == MODEL_ATTRIB || !row->dm_first_element)
    return;
  for (void *c = row->dm_first_element(db, o, nullptr, 0, nullptr, 0); c;
       c = row->dm_next_element(db, o, c, nullptr, 0, nullptr, 0))
    clear_marks(db, c);
}

// A change inside a group as the writer marks it: the object and its
// ancestors changed and passing their change to the views that use them.
void mark_group_change(void *o) {
  for (void *p = o; p; p = dom_get_parent(p))
    ddl_object_flags_set(p, DOF_CHANGED | DOF_GROUPS_CHANGED);
}

class PGroups : public GroupsTest {};

TEST_F(PGroups, AReaderProcessReadsWhatTheViewsShowed) {
  int failures = 0;
  for (unsigned seed = 1; seed <= 50 && failures < 3; seed++) {
    std::string want;
    int flags;
    {
      GroupsWriter w(root_);
      w.committer().package_sequence("qkernel", kPackageSequence);
      Random gen(seed);
      flags = gen.write(w);
      // The build expands groups as a commit does (marking the objects
      // that apply groups): the views are read after it.
      ASSERT_EQ(db_pgroups_build(w.db(), flags, PGB_FULL), 0);
      want = computed(w.db(), flags);
      ASSERT_NE(db_pgroups_root_get(w.db()), nullptr);
      db_flags_set(w.db(), kPGroupsInUse);
      w.commit();
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      alarm(60);
      ddl_groups_read_only(1);
      if (dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0) != nullptr)
        _exit(2);
      void *db = varnel_get_dbmp();
      void *v = ddl_groups_create(db, db_root_get(db), flags);
      std::string got = model(v) == MODEL_PGRPSMP ? "" : "<not persisted>\n";
      render(db, v, got);
      ddl_groups_destroy(db, v);
      dax_close_db();
      size_t off = 0;
      while (off < got.size()) {
        ssize_t n = ::write(fds[1], got.data() + off, got.size() - off);
        if (n <= 0)
          _exit(3);
        off += size_t(n);
      }
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seed " << seed;
    if (got != want) {
      failures++;
      ADD_FAILURE() << "seed " << seed << "\ncomputed:\n" << want << "\npersisted:\n" << got;
    }
    std::remove(root_.path("/var/run/db/veltrin.data").c_str());
  }
}

class Build : public GroupsTest {
protected:
  // Two groups on the root; G0 gives system and interfaces, G1 interfaces.
  void write(GroupsWriter &w) {
    void *g0 = w.group("G0");
    void *gs = w.gmake(g0, "groups/system");
    w.gset(gs, "groups/system/host-name", "h0");
    void *gi = w.gmake(g0, "groups/interfaces");
    w.gset(w.gmake(gi, "groups/interfaces/interface", {"<ge-*>"}),
           "groups/interfaces/interface/mtu", "9000");
    void *g1 = w.group("G1");
    void *g1i = w.gmake(g1, "groups/interfaces");
    w.gset(w.gmake(g1i, "groups/interfaces/interface", {"xe-0"}),
           "groups/interfaces/interface/description", "from G1");
    w.apply(w.root(), {"G0", "G1"});
    void *sys = w.make(w.root(), "system");
    w.set(sys, "system/timeout", "30");
    void *ifs = w.make(w.root(), "interfaces");
    w.make(ifs, "interfaces/interface", {"ge-0"});
    w.make(ifs, "interfaces/interface", {"xe-0"});
  }
};

TEST_F(Build, ProportionalBuildsMoveUnchangedRecords) {
  GroupsWriter w(root_);
  write(w);
  void *db = w.db();
  // As a commit does: groups without "when" are in effect (bit 22), so that
  // applying them during a build marks nothing changed.
  cond_groups_set_in_effect_bit(db);
  ASSERT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_FULL), 0);
  std::string first = computed(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT);
  clear_marks(db, db_root_get(db));
  db_pgroups_clear(db);

  // A root view without a change under flag 2: nothing is touched.
  void *root_before = db_pgroups_root_get(db);
  std::map<std::string, void *> before;
  records(root_before, "", before);
  ASSERT_GT(before.size(), 4u);
  EXPECT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_CHANGED), 0);
  EXPECT_EQ(db_pgroups_root_get(db), root_before);
  std::map<std::string, void *> same;
  records(db_pgroups_root_get(db), "", same);
  EXPECT_EQ(same, before);

  // A change in G1's interface element: the interfaces record and the xe-0
  // element are rebuilt; system and ge-0 move over at their offsets.
  const char *path[] = {"groups", "G1", "interfaces", "interface", "xe-0", nullptr};
  void *xe = db_find_by_name(db, db_root_get(db), path, 0, nullptr, 0);
  ASSERT_NE(xe, nullptr);
  w.gset(xe, "groups/interfaces/interface/description", "changed");
  mark_group_change(xe);
  ddl_clear_ref(xe);
  tavs_capture_begin();
  ddl_debug |= 0x80000000u;
  EXPECT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_CHANGED), 0);
  ddl_debug &= ~0x80000000u;
  std::string trace = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(trace.find("pgroups: Proportional to change build"), std::string::npos);
  EXPECT_NE(trace.find("moving object from old hier to new hier"), std::string::npos);
  std::map<std::string, void *> after;
  records(db_pgroups_root_get(db), "", after);
  EXPECT_EQ(after.size(), before.size());
  size_t kept = 0;
  for (auto &[k, p] : after)
    kept += before.count(k) && before[k] == p;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, after.size() - 1);
  db_flags_set(db, kPGroupsInUse);
  std::string want =
      computed(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT); // read through the records now
  db_flags_clear(db, kPGroupsInUse);
  EXPECT_EQ(want, computed(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT));
  EXPECT_NE(want, first);

  // A full build reuses nothing and says so.
  tavs_capture_begin();
  ddl_debug |= 0x80000000u;
  EXPECT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_FULL), 0);
  ddl_debug &= ~0x80000000u;
  trace = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(trace.find("pgroups: non propotional, delete the tree"), std::string::npos);
  EXPECT_EQ(trace.find("moving object"), std::string::npos);

  // The allocator holds steady over change-and-build cycles.
  size_t size = 0;
  for (int i = 0; i < 100; i++) {
    char msg[256] = "";
    void *x = db_find_by_name(db, db_root_get(db), path, 0, msg, sizeof msg);
    ASSERT_NE(x, nullptr) << i << " " << msg;
    w.gset(x, "groups/interfaces/interface/description", i % 2 ? "a" : "b");
    ddl_clear_ref(x);
    clear_marks(db, db_root_get(db));
    mark_group_change(x);
    ASSERT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_CHANGED), 0);
    db_pgroups_clear(db);
    if (i == 10)
      size = dbm_size(db);
  }
  EXPECT_EQ(dbm_size(db), size);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  db_pgroups_tree_delete(db);
  EXPECT_EQ(db_pgroups_root_get(db), nullptr);
  EXPECT_EQ(db_header(db)->dh_pgroups, DB_OFFSET_NULL);
  EXPECT_EQ(dbm_mal_verify(db, 1), 0);
  w.commit();
}

TEST_F(Build, NoRootOrNoViewLeavesTheTreeAlone) {
  GroupsWriter w(root_);
  void *sys = w.make(w.root(), "system");
  w.set(sys, "system/timeout", "30");
  // No group applies: the root has no groups view.
  EXPECT_EQ(db_pgroups_build(w.db(), DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_FULL), 1);
  EXPECT_EQ(db_pgroups_root_get(w.db()), nullptr);
  EXPECT_FALSE(db_flags_isset(w.db(), DBF_GROUPS_VIEW));
  w.commit();
}

TEST_F(Build, RecordBytesForNoneAndThreeLinks) {
  GroupsWriter w(root_);
  write(w);
  void *db = w.db();
  void *root = db_root_get(db);
  ddl_node_t *rn = node_of(root);
  // A view of the root linking three group objects.
  auto *v = static_cast<ddl_groups_view_t *>(
      ddl_groups_make_object(db, nullptr, root, rn, MODEL_GRPSMP, 0));
  ASSERT_NE(v, nullptr);
  std::vector<void *> links;
  for (const char *g : {"G0", "G1"})
    links.push_back(ddl_groups_find_group(db, g, 0));
  links.push_back(nullptr);
  auto *list = static_cast<uint32_t *>(ddl_calloc(nullptr, 4, sizeof(uint32_t)));
  for (size_t i = 0; i < links.size(); i++)
    list[i] = dg_word(links[i]);
  v->dg_dop = dg_word(root);
  v->dg_groups = dg_word(list);
  v->dg_ngroups = 3;
  v->dg_groups_size = 4;
  v->dg_obj.do_flags = DOF_CHANGED | 0x1000;
  auto *p3 = static_cast<ddl_pgroups_t *>(db_pgroups_make_object(db, v, MODEL_PGRPSMP, nullptr));
  ASSERT_NE(p3, nullptr);
  auto based = [&](const void *field, void *target) {
    return dbm_based_value(field, target, DB_OFFSET_NULL);
  };
  const auto *b = reinterpret_cast<const uint8_t *>(p3);
  EXPECT_EQ(p3->pg_obj.do_size, 76);
  EXPECT_EQ(p3->pg_obj.do_model, MODEL_PGRPSMP);
  EXPECT_EQ(p3->pg_obj.do_oid, static_cast<ddl_object_t *>(root)->do_oid);
  EXPECT_EQ(p3->pg_obj.do_parent, DB_OFFSET_NULL);
  EXPECT_EQ(p3->pg_obj.do_flags, DOF_CHANGED | 0x1000);
  EXPECT_EQ(p3->pg_obj.do_id, rn->dn_id);
  uint32_t words[4];
  memcpy(words, b + 48, 4);
  EXPECT_EQ(words[0], based(b + 48, root));
  dbm_patroot_t empty;
  dbm_patricia_root_init(&empty, 0, 4, 0);
  EXPECT_EQ(memcmp(b + 52, &empty, 8), 0);
  memcpy(words, b + 60, 16);
  EXPECT_EQ(words[0], based(b + 60, links[0]));
  EXPECT_EQ(words[1], based(b + 64, links[1]));
  EXPECT_EQ(words[2], DB_OFFSET_NULL);
  EXPECT_EQ(words[3], DB_OFFSET_NULL);
  // Without links: 60 bytes, no end word, added under its parent.
  v->dg_groups = 0;
  v->dg_ngroups = 0;
  auto *p0 = static_cast<ddl_pgroups_t *>(db_pgroups_make_object(db, v, MODEL_PGRPSMP, p3));
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(p0->pg_obj.do_size, 60);
  EXPECT_EQ(p0->pg_obj.do_parent, based(&p0->pg_obj.do_parent, p3));
  EXPECT_EQ(dbm_patricia_get(&p3->pg_children, 4, &p0->pg_obj.do_oid), p0);
  EXPECT_TRUE(ddl_object_flags(root) & DOF_PGROUPS_VIEW);
  // A view that stands for no object is not persisted.
  v->dg_dop = 0;
  EXPECT_EQ(db_pgroups_make_object(db, v, MODEL_PGRPSMP, nullptr), nullptr);
  dbm_patricia_delete(&p3->pg_children, p0);
  dbm_free(db, p0);
  dbm_free(db, p3);
  ddl_free(nullptr, list);
  v->dg_dop = 0;
  ddl_groups_free(v);
  w.commit();
}

TEST_F(Build, TheDescentAndGroupParents) {
  GroupsWriter w(root_);
  write(w);
  void *db = w.db();
  ASSERT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_FULL), 0);
  void *pr = db_pgroups_root_get(db);
  ASSERT_NE(pr, nullptr);
  const char *sp[] = {"system", nullptr};
  void *sys = db_find_by_name(db, db_root_get(db), sp, 0, nullptr, 0);
  ASSERT_NE(sys, nullptr);
  void *ps = db_pgroups_dop(sys, pr);
  EXPECT_EQ(model(ps), MODEL_PGRPSMP);
  EXPECT_EQ(db_pgroups_is_parent(ps, sys), 1);
  const char *gp[] = {"groups", "G0", "system", nullptr};
  void *gsys = db_find_by_name(db, db_root_get(db), gp, 0, nullptr, 0);
  EXPECT_EQ(db_pgroups_is_parent(ps, gsys), 1);
  EXPECT_EQ(db_pgroups_is_parent(ps, db_root_get(db)), 0);
  // Group content standing for itself records its group parent.
  groups_gp_init();
  EXPECT_EQ(db_pgroups_dop(gsys, ps), gsys);
  EXPECT_EQ(groups_gp_get_parent(gsys), ps);
  // A linked object persisted elsewhere stands for itself here.
  EXPECT_EQ(db_pgroups_dop(sys, ps), sys);
  EXPECT_EQ(db_pgroups_dop(nullptr, ps), nullptr);
  groups_gp_clear();
  ddl_clear_ref(gsys);
  ddl_clear_ref(sys);
  w.commit();
}

class Configured : public GroupsTest {
protected:
  void SetUp() override {
    GroupsTest::SetUp();
    std::string s = groups_schema();
    s += "node veltrin-config/system/commit type=object model=2 flags=config\n"
         "node veltrin-config/system/commit/persist-groups-inheritance type=toggle "
         "flags=config value-size=1 model=1\n"
         "node veltrin-config/system/commit/no-delta-build-persist-groups type=toggle "
         "flags=config value-size=1 model=1\n";
    write_schema(root_, s.c_str());
  }
};

TEST_F(Configured, TheTwoCommitStatements) {
  GroupsWriter w(root_);
  void *db = w.db();
  uint8_t no_delta = 7;
  EXPECT_EQ(db_pgroups_configured(db, &no_delta), 0);
  EXPECT_EQ(no_delta, 0);
  void *commit = w.make(w.make(w.root(), "system"), "system/commit");
  w.set(commit, "system/commit/no-delta-build-persist-groups", "no-delta-build-persist-groups");
  no_delta = 7;
  EXPECT_EQ(db_pgroups_configured(db, &no_delta), 0);
  EXPECT_EQ(no_delta, 0); // not read while the first is unset
  w.set(commit, "system/commit/persist-groups-inheritance", "persist-groups-inheritance");
  EXPECT_EQ(db_pgroups_configured(db, &no_delta), 1);
  EXPECT_EQ(no_delta, 1);
  EXPECT_EQ(db_pgroups_configured(db, nullptr), 1);
  w.commit();
}

} // namespace

namespace {

// A damaged root record fails the open; a damaged child record fails the
// read that meets it (the object stands for itself, the damage is logged
// once); neither crashes a reader.
TEST_F(Build, DamagedRecordsAreRefusedAtOpenOrAtUse) {
  std::vector<std::pair<const char *, std::pair<size_t, uint32_t>>> cases;
  size_t child_at = 0, root_at = 0;
  {
    GroupsWriter w(root_);
    write(w);
    void *db = w.db();
    ASSERT_EQ(db_pgroups_build(db, DG_CREATE_DEFAULTS | DG_CREATE_OPT_OUT, PGB_FULL), 0);
    auto *pr = static_cast<ddl_pgroups_t *>(db_pgroups_root_get(db));
    ASSERT_NE(pr, nullptr);
    void *child = dbm_patricia_find_next(&pr->pg_children, nullptr);
    ASSERT_NE(child, nullptr);
    uintptr_t base = reinterpret_cast<uintptr_t>(db);
    auto at = [&](const void *o, size_t field) {
      return size_t(reinterpret_cast<uintptr_t>(o) - base + field);
    };
    child_at = at(child, 0);
    root_at = at(pr, 0);
    uint16_t size = pr->pg_obj.do_size;
    cases = {
        {"record size between the forms", {at(pr, 44), 61u}},
        {"model of no persisted record", {at(pr, 32), 0x00020001u}},
        {"linked object outside the file", {at(pr, 48), 0x7ffffff0u}},
        {"child tree top outside the file", {at(pr, 52), 0x7ffffff0u}},
        {"child's parent link elsewhere", {at(child, 24), uint32_t(at(child, 0))}},
        {"header word outside the file", {at(db_header(db), 1268), 0x7ffffff0u}},
    };
    if (size > 60)
      cases.push_back({"end word missing", {at(pr, size_t(size) - 4), 0}});
    w.commit();
  }
  std::string path = root_.path("/var/run/db/veltrin.data");
  std::string good = root_.read_file("/var/run/db/veltrin.data");
  void *db = db_open2(path.c_str(), nullptr, nullptr, 0, 0);
  ASSERT_NE(db, nullptr);
  db_close(db);
  for (auto &[what, c] : cases) {
    SCOPED_TRACE(what);
    std::string bad = good;
    ASSERT_LE(c.first + 4, bad.size());
    if (strcmp(what, "record size between the forms") == 0)
      memcpy(&bad[c.first], &c.second, 2);
    else
      memcpy(&bad[c.first], &c.second, 4);
    root_.write_file("/var/run/db/veltrin.data", bad);
    db = db_open2(path.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
    bool at_use = strcmp(what, "child's parent link elsewhere") == 0;
    if (!at_use) {
      EXPECT_EQ(db, nullptr);
      if (db)
        db_close(db);
      continue;
    }
    ASSERT_NE(db, nullptr);
    auto *base = static_cast<uint8_t *>(db);
    auto *child = reinterpret_cast<ddl_pgroups_t *>(base + child_at);
    void *x = dbm_based_get(&child->pg_dop, DB_OFFSET_NULL);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(db_pgroups_dop(x, base + root_at), x);
    EXPECT_EQ(dbm_damage_count(db), 1u);
    db_close(db);
  }
  root_.write_file("/var/run/db/veltrin.data", good);
}

} // namespace
