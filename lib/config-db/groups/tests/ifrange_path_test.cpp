// Interface ranges: member patterns and member-ranges expanded against the
// platform's interface-type table (the program exports the platform-identity
// library, as the daemons that load the configuration library do), the
// matching rules checked against the expansion on random patterns, and the
// range statements, membership tests and path records of a real database.
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "ddl_groups.h"
#include "ifrange.h"
#include "ifrange_schema.h"
#include "interface_info.h"
#include "mchassis.h"
#include "schema_client.h"

using namespace tavix::testing;

namespace {

// A list record freed at the end of the scope.
struct List {
  // The record this List owns; the destructor hands it to interface_ranges_list_free whether it
  // came from the default constructor or from the explicit one.
  interface_ranges_list_t *l;
  // calloc zeroes the record, and both name trees are then initialised, so a fresh List is an
  // empty list that expansion calls can insert into directly.
  List() : l(static_cast<interface_ranges_list_t *>(calloc(1, sizeof *l))) {
    name_tree_init(&l->irl_members);
    name_tree_init(&l->irl_deleted);
  }
  // Takes ownership of a record built elsewhere, so it is freed the same way at the end of the
  // scope.
  explicit List(interface_ranges_list_t *x) : l(x) {}
  // List declares no copy rule, so each record is kept in exactly one List for its whole lifetime.
  ~List() { interface_ranges_list_free(l); }
  // Walks the tree in name_tree_next_node order, starting from nullptr and stopping when it
  // returns null. The names come back in that order, and when data is given the data words are
  // appended in step, so data[i] belongs to out[i].
  static std::vector<std::string> names(const name_tree_t *t, std::vector<uintptr_t> *data) {
    std::vector<std::string> out;
    for (name_tree_node_t *n = name_tree_next_node(t, nullptr); n; n = name_tree_next_node(t, n)) {
      out.push_back(n->nn_name);
      if (data)
        data->push_back(n->nn_data);
    }
    return out;
  }
  // Returns a set so that comparisons with expected names ignore the tree's walk order and any
  // duplicates.
  std::set<std::string> members() const {
    auto v = names(&l->irl_members, nullptr);
    return {v.begin(), v.end()};
  }
  // Returns the data word stored for a member name, or 99 when the name is absent. No test expects
  // 99, so a missing member fails an expectation of 0 or 1 instead of passing by accident.
  uintptr_t word(const char *name) const {
    name_tree_node_t *n = name_tree_lookup(&l->irl_members, name);
    return n ? n->nn_data : 99;
  }
};

// Builds "type-f/p/q" for each triple, so each triple needs three entries. For example, ("ge",
// {{0,0,1},{0,2,5}}) gives {"ge-0/0/1", "ge-0/2/5"}.
std::set<std::string> names(const char *type, std::vector<std::vector<int>> triples) {
  std::set<std::string> out;
  for (auto &t : triples)
    out.insert(std::string(type) + "-" + std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" +
               std::to_string(t[2]));
  return out;
}

// Clamps a zero or negative slot count to 0, so the loops over FPC numbers simply run no times.
uint32_t fpcs() {
  int n = mchassis_get_router_max_fpc_slots();
  return n > 0 ? uint32_t(n) : 0;
}
// Looks a type up by name with an explicit length. Callers dereference the result unchecked, so it
// is used only with types the table holds.
const interface_info_t *row(const char *type) {
  return interface_info_byname(type, strlen(type));
}

class Expansion : public ::testing::Test {
protected:
  // Capture is open for the whole test; errors() returns whatever has been written since the last
  // tavs_capture_begin.
  void SetUp() override { tavs_capture_begin(); }
  void TearDown() override { tavs_capture_end(); }
  static std::string errors() { return tavs_capture_text(); }
};

// Expected sets for wildcard positions come from the table's limits. For example, all_pics is
// ge-0/p/7 for every PIC p below ii_max, and all_ports is ge-0/0/q for every port below ii_ports.
TEST_F(Expansion, PatternsAndTheirFailureTexts) {
  uint32_t pics = row("ge")->ii_max, ports = row("ge")->ii_ports;
  std::set<std::string> all_pics, all_ports, all_fpcs;
  for (uint32_t p = 0; p < pics; p++)
    all_pics.insert(std::string("ge-0/") + std::to_string(p) + "/7");
  for (uint32_t q = 0; q < ports; q++)
    all_ports.insert(std::string("ge-0/0/") + std::to_string(q));
  for (uint32_t f = 0; f < fpcs(); f++)
    all_fpcs.insert(std::string("ge-") + std::to_string(f) + "/0/0");
  // rc is the expected return value, want the exact member set (checked only when rc is nonzero),
  // and error the exact captured text. For example, "ge-0/0/[1,2,x]" returns 1 with the two valid
  // values and no text, while "ge-0/0/[5]" returns 0 with a separator error.
  struct Case {
    const char *pattern;
    int rc;
    std::set<std::string> want;
    const char *error;
  } cases[] = {
      {"ge-0/0/[1-3]", 1, names("ge", {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}}), ""},
      {"ge-0/[0,2]/5", 1, names("ge", {{0, 0, 5}, {0, 2, 5}}), ""},
      {"ge-[0-1]/0/[2,1]", 1, names("ge", {{0, 0, 2}, {0, 0, 1}, {1, 0, 2}, {1, 0, 1}}), ""},
      {"ge-0/*/7", 1, all_pics, ""},
      {"ge-*/0/0", 1, all_fpcs, ""},
      {"ge-0/0/[ 3 - 4 ]", 1, names("ge", {{0, 0, 3}, {0, 0, 4}}), ""},
      {"ge-0/0/[5]", 0, {}, "error: Failed init Invalid separator\n"},
      {"ge-0/0/[x-3]", 0, {}, "error: Failed init Invalid range\n"},
      {"ge-0/0/[1,2,x]", 1, names("ge", {{0, 0, 1}, {0, 0, 2}}), ""},
      {"node0:ge-0/0/[1,2]", 1, {"node0:ge-0/0/1", "node0:ge-0/0/2"}, ""},
      // A bracket stops where a wildcard at its position would.
      {"ge-0/0/[0-4000000000]", 1, all_ports, ""},
      {"ge-0/0/[62,63,64,4000000000]", 1, names("ge", {{0, 0, 62}, {0, 0, 63}}), ""},
      // An unknown type: no limit for a wildcard or a bracket range there.
      {"zz-1/2/3", 1, names("zz", {{1, 2, 3}}), ""},
      {"zz-1/2/*", 1, {}, ""},
      {"zz-1/2/[1-3]", 1, {}, ""},
      {"zz-1/2/[1,3]", 1, names("zz", {{1, 2, 1}, {1, 2, 3}}), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    // Ending and restarting capture for each case makes errors() hold this case's text only, not
    // text left over from earlier patterns.
    tavs_capture_end();
    tavs_capture_begin();
    // A new list per case, so each expectation covers one pattern's expansion alone.
    List l;
    EXPECT_EQ(db_generate_member_interfaces(c.pattern, l.l, 1, 1), c.rc);
    if (c.rc) {
      EXPECT_EQ(l.members(), c.want);
    }
    EXPECT_EQ(errors(), c.error);
  }
}

TEST_F(Expansion, BadPatternTexts) {
  // "ge-0/0/[" followed by 99 spaces and "1]": a bracket body of 101 characters. It is expected to
  // be refused like the unclosed bracket, the slash inside a bracket and the bare type.
  std::string long_bracket = std::string("ge-0/0/[").append(99, ' ').append("1]");
  for (const std::string &p :
       {long_bracket, std::string("ge-0/0/[1-3"), std::string("ge-0/[0/1]/2"), std::string("ge")}) {
    SCOPED_TRACE(p);
    List l;
    EXPECT_EQ(db_generate_member_interfaces(p.c_str(), l.l, 1, 1), 0);
    EXPECT_TRUE(l.members().empty());
  }
  // A name longer than 59 characters would stand for another interface.
  List l;
  // "ge" followed by 60 'e' is 62 characters, past the 59-character limit the comment above gives,
  // so the addition returns 0, writes its error and leaves the tree empty.
  std::string prefix = std::string("ge").append(60, 'e');
  EXPECT_EQ(ifrange_add_member_name(l.l, prefix.c_str(), 0, 0, 0, 1, 1), 0);
  EXPECT_NE(errors().find("interface name addition to tree failed"), std::string::npos);
  EXPECT_TRUE(l.members().empty());
}

TEST_F(Expansion, LevelsHandOutValuesInWrittenOrder) {
  // kind is the fourth argument of ifrange_level_init. In these cases -4 reads the text as a comma
  // list or a dash range, -3 counts from 0 up to value (exclusive), and 0 yields value once.
  struct Case {
    const char *text;
    int kind;
    uint32_t value;
    std::vector<uint32_t> want;
    const char *error;
  } cases[] = {
      {"2,1", -4, 0, {2, 1}, ""},
      {" 4 , 4,1 ", -4, 0, {4, 4, 1}, ""},
      {"1,2,x", -4, 0, {1, 2}, "Invalid separator"},
      {"1,2 3", -4, 0, {1}, "Invalid range"},
      {"3-5", -4, 0, {3, 4, 5}, ""},
      {"5-3", -4, 0, {}, ""},
      {"", -3, 3, {0, 1, 2}, ""},
      {"", -3, 0, {}, ""},
      {"", 0, 9, {9}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ifrange_level_t l;
    ASSERT_EQ(ifrange_level_init(&l, c.text, c.value, c.kind), 1);
    std::vector<uint32_t> got;
    uint32_t v = 0;
    // The cap of 10 values stops a level that never reports its end; such a level then fails the
    // comparison instead of hanging the test.
    while (ifrange_level_next(&l, &v) && got.size() < 10)
      got.push_back(v);
    EXPECT_EQ(got, c.want);
    // il_error keeps the text of the first parse failure met while iterating. For example, "1,2 3"
    // yields 1 and then stops with "Invalid range"; the values already handed out stay valid.
    EXPECT_STREQ(l.il_error, c.error);
  }
  ifrange_level_t l;
  ifrange_level_init(&l, "7-9000", 0, -4);
  // Setting il_limit after init bounds the range at iteration time, and the limit is exclusive:
  // "7-9000" with limit 9 yields only 7 and 8.
  l.il_limit = 9;
  std::vector<uint32_t> got;
  for (uint32_t v = 0; ifrange_level_next(&l, &v);)
    got.push_back(v);
  EXPECT_EQ(got, (std::vector<uint32_t>{7, 8}));
}

TEST_F(Expansion, MemberRangesAndDataWords) {
  uint32_t ports = row("ge")->ii_ports;
  List l;
  // The range crosses a PIC boundary. It runs through ports 46 up to ii_ports - 1 on PIC 0, then
  // ports 0 and 1 on PIC 1.
  ASSERT_EQ(db_generate_member_range_interfaces("ge-0/0/46", "ge-0/1/1", l.l, 1, 1), 1);
  std::set<std::string> want;
  for (uint32_t q = 46; q < ports; q++)
    want.insert(std::string("ge-0/0/") + std::to_string(q));
  want.insert("ge-0/1/0");
  want.insert("ge-0/1/1");
  EXPECT_EQ(l.members(), want);
  List empty;
  // A start that comes after the end is a success that adds nothing.
  EXPECT_EQ(db_generate_member_range_interfaces("ge-2/0/0", "ge-1/0/0", empty.l, 1, 1), 1);
  EXPECT_TRUE(empty.members().empty());
  EXPECT_EQ(db_generate_member_range_interfaces("ge-0/x", "ge-1/0/0", empty.l, 1, 1), 0);
  EXPECT_EQ(db_generate_member_range_interfaces("ge-0/0/0", "ge", empty.l, 1, 1), 0);
  // Each malformed endpoint returns 0 and writes one line naming that endpoint, in call order.
  EXPECT_EQ(errors(), "error: invalid start interface in member-range ge-0/x\n"
                      "error: invalid end interface in member-range ge\n");
  // Unknown type: inside one (FPC, PIC) pair only.
  List zz;
  EXPECT_EQ(db_generate_member_range_interfaces("zz-0/0/1", "zz-0/0/3", zz.l, 1, 1), 1);
  EXPECT_EQ(zz.members(), names("zz", {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}}));
  // The end lies in another PIC, and for an unknown type that adds no names, so the list still
  // holds only the three from the previous call.
  EXPECT_EQ(db_generate_member_range_interfaces("zz-0/0/1", "zz-0/1/3", zz.l, 1, 1), 1);
  EXPECT_EQ(zz.members().size(), 3u);

  // Data words: 0 once an unchanged statement (or a deleted one) made it.
  List d;
  // Traced through the expectations: a word of 0 is never raised back to 1. Here 1 and 2 get 0,
  // the range then leaves 2 at 0 and gives 3 and 4 the word 1, and 5 gets 1.
  ASSERT_EQ(db_generate_member_interfaces("ge-0/0/[1-2]", d.l, 0, 1), 1);
  ASSERT_EQ(db_generate_member_range_interfaces("ge-0/0/2", "ge-0/0/4", d.l, 1, 1), 1);
  ASSERT_EQ(db_generate_member_interfaces("ge-0/0/5", d.l, 1, 1), 1);
  // With the last argument 0, a name already among the members has its word set to 0 (4), while a
  // name not yet present goes to the deleted tree with word 1 (9).
  ASSERT_EQ(db_generate_member_interfaces("ge-0/0/[4,9]", d.l, 0, 0), 1);
  EXPECT_EQ(d.word("ge-0/0/1"), 0u);
  EXPECT_EQ(d.word("ge-0/0/2"), 0u);
  EXPECT_EQ(d.word("ge-0/0/3"), 1u);
  EXPECT_EQ(d.word("ge-0/0/4"), 0u); // also from a deleted statement
  EXPECT_EQ(d.word("ge-0/0/5"), 1u);
  std::vector<uintptr_t> words;
  EXPECT_EQ(List::names(&d.l->irl_deleted, &words), std::vector<std::string>{"ge-0/0/9"});
  EXPECT_EQ(words, std::vector<uintptr_t>{1});
}

TEST_F(Expansion, MatchingRules) {
  struct Case {
    const char *name, *pattern;
    int want;
  } cases[] = {
      {"xe-0/0/5", "ge-0/0/[1-8]", 1}, // types are not compared
      {"ge-0/0/7", "ge-0/0/[7]", 1},   {"ge-0/0/6", "ge-0/0/[7]", 0},
      {"ge-0/0/2", "ge-0/0/[1,2]", 1}, {"ge-0/0/3", "ge-0/0/[1,2]", 0},
      {"ge-3/1/2", "ge-*/1/2", 1},     {"ge-3/1/2", "ge-3/2/2", 0},
      {"ge-0/0/1.0", "ge-0/0/1", 1},   {"node0:ge-0/0/1", "ge-0/0/[0-3]", 1},
      {"bogus", "ge-0/0/1", 0},
  };
  // Among these cases: a ".0" unit suffix still matches its port, a "node0:" prefix is ignored,
  // and a name that does not parse never matches.
  for (const Case &c : cases)
    EXPECT_EQ(ifrange_member_matches(c.name, c.pattern), c.want) << c.name << " " << c.pattern;
  // Membership in a member-range follows the FPC/PIC/port order across PIC boundaries and, like
  // member patterns, does not compare types.
  EXPECT_EQ(ifrange_in_member_range("ge-0/1/0", "ge-0/0/46", "ge-0/1/1"), 1);
  EXPECT_EQ(ifrange_in_member_range("ge-0/1/2", "ge-0/0/46", "ge-0/1/1"), 0);
  EXPECT_EQ(ifrange_in_member_range("xe-0/0/46", "ge-0/0/46", "ge-0/1/1"), 1);
  // ifrange_bracket_match takes the body of a bracket without the brackets, and allows spaces
  // around numbers, dashes and commas.
  EXPECT_EQ(ifrange_bracket_match(" 1 - 4", 4), 1);
  EXPECT_EQ(ifrange_bracket_match("1,3, 5", 5), 1);
  EXPECT_EQ(ifrange_bracket_match("1,3,5", 4), 0);
}

// Every expanded name matches its pattern, and every name within the
// type's limits that matches is expanded.
TEST_F(Expansion, ExpansionAgreesWithMatchingOnRandomPatterns) {
  // A fixed seed makes every generated pattern reproducible from a failing SCOPED_TRACE.
  std::mt19937 r(7);
  // pick(0) returns 0 instead of taking a modulus by zero, which matters when fpcs() is 0.
  auto pick = [&](uint32_t n) { return n ? uint32_t(r() % n) : 0u; };
  const char *types[] = {"ge", "xe", "et"};
  for (int round = 0; round < 60; round++) {
    const char *type = types[pick(3)];
    uint32_t limits[3] = {fpcs(), row(type)->ii_max, row(type)->ii_ports};
    // Each position is a number, "*", a dash range or a comma list. Values run up to limit + 1 so
    // that some fall outside the type's limits, and since b is a plus a non-negative amount,
    // ranges are never reversed.
    auto position = [&](uint32_t limit) -> std::string {
      switch (pick(4)) {
      case 0:
        return std::to_string(pick(limit + 2));
      case 1:
        return "*";
      case 2: {
        uint32_t a = pick(limit + 2), b = a + pick(limit + 3);
        return std::string("[") + std::to_string(a) + "-" + std::to_string(b) + "]";
      }
      default: {
        std::string s = std::string("[") + std::to_string(pick(limit + 2));
        for (uint32_t k = 1 + pick(4); k > 0; k--)
          s += std::string(",") + std::to_string(pick(limit + 2));
        return s + "]";
      }
      }
    };
    std::string pattern = std::string(type) + "-" + position(limits[0]) + "/" +
                          position(limits[1]) + "/" + position(limits[2]);
    SCOPED_TRACE(pattern);
    List l;
    ASSERT_EQ(db_generate_member_interfaces(pattern.c_str(), l.l, 1, 1), 1);
    std::set<std::string> got = l.members();
    // Soundness: every expanded name must match the pattern it came from.
    for (const std::string &n : got)
      EXPECT_EQ(ifrange_member_matches(n.c_str(), pattern.c_str()), 1) << n;
    // Completeness: every name inside the type's limits that matches must have been expanded.
    // Names past the limits are not required.
    for (uint32_t f = 0; f < limits[0]; f++)
      for (uint32_t p = 0; p < limits[1]; p++)
        for (uint32_t q = 0; q < limits[2]; q++) {
          std::string n = std::string(type) + "-" + std::to_string(f) + "/" + std::to_string(p) +
                          "/" + std::to_string(q);
          if (ifrange_member_matches(n.c_str(), pattern.c_str())) {
            ASSERT_TRUE(got.count(n)) << n;
          }
        }
    // A member-range from two random names.
    uint32_t a[3], b[3];
    // The endpoints are inside the limits but in no set order, so when b comes before a the range
    // is empty and both checks below expect nothing.
    for (int i = 0; i < 3; i++) {
      a[i] = pick(limits[i]);
      b[i] = pick(limits[i]);
    }
    auto text = [&](uint32_t *t) {
      return std::string(type) + "-" + std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" +
             std::to_string(t[2]);
    };
    List m;
    ASSERT_EQ(db_generate_member_range_interfaces(text(a).c_str(), text(b).c_str(), m.l, 1, 1), 1);
    size_t inside = 0;
    std::set<std::string> ranged = m.members();
    for (uint32_t f = 0; f < limits[0]; f++)
      for (uint32_t p = 0; p < limits[1]; p++)
        for (uint32_t q = 0; q < limits[2]; q++) {
          uint32_t t[3] = {f, p, q};
          bool in = ifrange_in_member_range(text(t).c_str(), text(a).c_str(), text(b).c_str());
          inside += in;
          EXPECT_EQ(ranged.count(text(t)) == 1, in) << text(t);
        }
    // Equal counts also mean the range produced nothing outside the limits, because every name
    // inside them has already been checked one by one.
    EXPECT_EQ(ranged.size(), inside);
  }
}

// ---- On a database ----------------------------------------------------------------

class Ranges : public ConfigTest {
protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The schema goes into the fixture root after the base SetUp, before any Committer of a test
    // opens the database.
    write_schema(root_, schema_.c_str());
    ddl_groups_read_only(0);
  }
  // An element of the range list with its membership statements.
  void *range(Committer &c, const char *name, std::vector<const char *> members,
              std::vector<std::pair<const char *, const char *>> ranges = {}) {
    void *ifs = c.make(c.root(), "interfaces");
    void *r = c.make(ifs, "interfaces/interface-range", {name});
    ddl_object_flags_set(r, 0x40000);
    for (const char *m : members)
      c.make(r, "interfaces/interface-range/member", {m});
    for (auto &mr : ranges) {
      void *e = c.make(r, "interfaces/interface-range/member-range", {mr.first});
      // A null second leaves the element without a "to" statement, which is the missing end-range
      // case that expansion reports.
      if (mr.second)
        c.set(e, "interfaces/interface-range/member-range/to", mr.second);
    }
    return r;
  }
  std::string schema_ = tavix::varnel_test::schema();
};

TEST_F(Ranges, ExpandsRangeStatementsAndTestsMembership) {
  Committer c(root_);
  void *r1 = range(c, "R1", {"ge-0/0/[1-2]"}, {{"ge-0/1/0", "ge-0/1/1"}});
  void *r2 = range(c, "range-b", {}, {{"ge-0/2/0", nullptr}});
  void *r3 = c.make(c.make(c.root(), "interfaces"), "interfaces/interface-range", {"R3"});
  void *ifs = c.make(c.root(), "interfaces");
  void *ge1 = c.make(ifs, "interfaces/interface", {"ge-0/0/1"});
  void *ge5 = c.make(ifs, "interfaces/interface", {"ge-0/1/1"});
  void *xe9 = c.make(ifs, "interfaces/interface", {"xe-0/0/9"});

  List l;
  // Expansion combines member patterns with member-ranges and records the range's name in
  // irl_name.
  ASSERT_EQ(db_expand_member_interfaces(c.db(), r1, l.l, 1), 1);
  EXPECT_STREQ(l.l->irl_name, "R1");
  EXPECT_EQ(l.members(), names("ge", {{0, 0, 1}, {0, 0, 2}, {0, 1, 0}, {0, 1, 1}}));
  tavs_capture_begin();
  List l2, l3;
  EXPECT_EQ(db_expand_member_interfaces(c.db(), r2, l2.l, 1), 0);
  EXPECT_EQ(db_expand_member_interfaces(c.db(), r3, l3.l, 1), 0);
  // The capture holds exactly two lines, so calling again with last argument 0 adds no text of its
  // own.
  EXPECT_EQ(db_expand_member_interfaces(c.db(), r3, l3.l, 0), 0);
  EXPECT_EQ(std::string(tavs_capture_text()),
            "error: interface-range 'range-b' has missing end-range for member-range ge-0/2/0\n"
            "error: interface-range 'R3' has no member/member-range statements\n");
  tavs_capture_end();

  // The range and the interface may be given in either order. Per these expectations, two ranges
  // give 1 and two plain interfaces give 0.
  EXPECT_EQ(is_interface_ifrange_member(c.db(), r1, ge1), 1);
  EXPECT_EQ(is_interface_ifrange_member(c.db(), ge5, r1), 1);
  EXPECT_EQ(is_interface_ifrange_member(c.db(), r1, xe9), 0);
  EXPECT_EQ(is_interface_ifrange_member(c.db(), r1, r2), 1);
  EXPECT_EQ(is_interface_ifrange_member(c.db(), ge1, ge5), 0);

  // Common configuration of a range, and where ranges may stand.
  EXPECT_EQ(db_ifrange_has_common_config(r1, 1), 0);
  c.set(r1, "interfaces/interface-range/mtu", "9000");
  c.set(r1, "interfaces/interface-range/description", "uplinks");
  // With mtu and description set, the second argument 1 gives 2 and 0 gives 1; before any common
  // statement both give 0.
  EXPECT_EQ(db_ifrange_has_common_config(r1, 1), 2);
  EXPECT_EQ(db_ifrange_has_common_config(r1, 0), 1);
  void *list = dom_get_parent(ge1);
  // Only the interface list that holds ge1 accepts a range in place of an interface. The
  // interface-range list and a single interface element do not.
  EXPECT_EQ(is_ifrange_allowed_interface_container(list), 1);
  EXPECT_EQ(is_ifrange_allowed_interface_container(dom_get_parent(r1)), 0);
  EXPECT_EQ(is_ifrange_allowed_interface_container(ge1), 0);
  EXPECT_EQ(is_default_ifl_unit_needed(ddl_node_by_id(static_cast<ddl_object_t *>(ge1)->do_id)), 1);
  ddl_node_t *ifs_node = ddl_node_by_id(static_cast<ddl_object_t *>(ifs)->do_id);
  // Per the schema, the "interfaces" container gives 0 and its interface list gives 1, while
  // "wide" gives 0 even though its seventeenth child, "late", allows ranges.
  EXPECT_EQ(dnp_container_supports_ifranges(ifs_node), 0);
  EXPECT_EQ(
      dnp_container_supports_ifranges(ddl_node_by_id(static_cast<ddl_object_t *>(list)->do_id)), 1);
  void *wide = c.make(c.root(), "wide");
  EXPECT_EQ(
      dnp_container_supports_ifranges(ddl_node_by_id(static_cast<ddl_object_t *>(wide)->do_id)), 0);
  c.commit();
}

TEST_F(Ranges, PathRecordsGiveTheRangeName) {
  Committer c(root_);
  void *r1 = range(c, "R1", {"ge-0/0/1"});
  c.set(r1, "interfaces/interface-range/mtu", "1500");
  void *mtu = ifrange_child(r1, "mtu", 0);
  ASSERT_NE(mtu, nullptr);
  void *lldp = c.make(c.make(c.root(), "protocols"), "protocols/lldp");
  void *r2 = c.make(lldp, "protocols/lldp/interface", {"range-b"});
  void *ge = c.make(lldp, "protocols/lldp/interface", {"ge-0/0/1"});

  // A null path is accepted with 1 but stores nothing, so the lookup returns nullptr and no range
  // name can be derived.
  EXPECT_EQ(db_intf_range_path_add(c.db(), mtu, nullptr), 1);
  EXPECT_EQ(db_intf_range_path(c.db(), mtu), nullptr);
  char buf[64] = "";
  EXPECT_EQ(ddl_ifrange_get_name(c.db(), mtu, buf, sizeof buf), 0);
  // The name is the word that follows the list keyword in the stored path: R1 after
  // "interface-range" here, and range-b after "interface" under lldp below.
  ASSERT_EQ(db_intf_range_path_add(c.db(), mtu, "interfaces interface-range R1 unit 0"), 1);
  EXPECT_STREQ(db_intf_range_path(c.db(), mtu), "interfaces interface-range R1 unit 0");
  EXPECT_EQ(ddl_ifrange_get_name(c.db(), mtu, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "R1");
  ASSERT_EQ(db_intf_range_path_add(c.db(), r2, "protocols lldp interface range-b"), 1);
  EXPECT_EQ(ddl_ifrange_get_name(c.db(), r2, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "range-b");
  // More words than the object has levels, a mismatching statement, and a
  // text that ends at a container keyword: no name.
  ASSERT_EQ(db_intf_range_path_add(c.db(), lldp, "protocols lldp interface range-b disable x y"),
            1);
  EXPECT_EQ(ddl_ifrange_get_name(c.db(), lldp, buf, sizeof buf), 0);
  ASSERT_EQ(db_intf_range_path_add(c.db(), ge, "protocols"), 1);
  EXPECT_EQ(ddl_ifrange_get_name(c.db(), ge, buf, sizeof buf), 0);
  // A second record for the same object is refused, the first kept.
  tavs_capture_begin();
  // A second record for the same object returns 0 with an error line, and the first record stays
  // readable.
  EXPECT_EQ(db_intf_range_path_add(c.db(), mtu, "other"), 0);
  EXPECT_NE(std::string(tavs_capture_text()).find("could not add interface-range path"),
            std::string::npos);
  tavs_capture_end();
  EXPECT_STREQ(db_intf_range_path(c.db(), mtu), "interfaces interface-range R1 unit 0");
  // Records are keyed by the 4-byte object id in the header's tree.
  EXPECT_EQ(db_header(c.db())->dh_ifrange_paths.pr_key_bytes, 4);
  c.commit();
}

} // namespace
