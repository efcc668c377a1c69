// Typed attribute reads, the reports of the read API, the dynamic-backend
// context and the leak accounting, on a committed configuration with an
// attribute of every scalar member's type.
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "alloc_counter.h"
#include "ddl_access.h"
#include "ddl_groups.h"
#include "log_capture.h"

using namespace tavix::testing;

namespace {

// Schema written by the fixture: package qkernel with daemons portiqd and orben, and the config
// root. Under the root, vals holds one attribute per scalar member type plus a defaulted, an
// inactive, a text, four address and a mandatory attribute. tree holds a label and an item list
// keyed by name, whose elements each hold a leaf object.
const char *const kReadsSchema = R"(
package qkernel 0xb85c0935
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/port type=uint flags=config value-size=4 model=1
node veltrin-config/host type=string flags=config value-size=64 model=1
node veltrin-config/vals type=object model=2 flags=config
node veltrin-config/vals/sb type=sbyte flags=config value-size=1 model=1
node veltrin-config/vals/ub type=ubyte flags=config value-size=1 model=1
node veltrin-config/vals/sh type=short flags=config value-size=2 model=1
node veltrin-config/vals/us type=ushort flags=config value-size=2 model=1
node veltrin-config/vals/si type=sint flags=config value-size=4 model=1
node veltrin-config/vals/ui type=uint flags=config value-size=4 model=1
node veltrin-config/vals/s64 type=int64 flags=config value-size=8 model=1
node veltrin-config/vals/u64 type=uint64 flags=config value-size=8 model=1
node veltrin-config/vals/tm type=time flags=config value-size=8 model=1
node veltrin-config/vals/ml type=mpls-label flags=config value-size=4 model=1
node veltrin-config/vals/tg type=toggle flags=config value-size=1 model=1
node veltrin-config/vals/dflt type=uint flags=config value-size=4 model=1 default=30
node veltrin-config/vals/off type=uint flags=config value-size=4 model=1
node veltrin-config/vals/text type=string flags=config value-size=64 model=1
node veltrin-config/vals/v4 type=ipv4prefix flags=config value-size=8 model=1
node veltrin-config/vals/v6 type=ipv6prefix flags=config value-size=64 model=1
node veltrin-config/vals/addr type=ipaddr flags=config value-size=64 model=1
node veltrin-config/vals/zero type=ipprefix flags=config value-size=64 model=1
node veltrin-config/vals/need type=uint flags=config,mandatory value-size=4 model=1
node veltrin-config/tree type=object model=2 flags=config
node veltrin-config/tree/label type=string flags=config value-size=64 model=1
node veltrin-config/tree/item type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/tree/item/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/tree/item/desc type=string flags=config value-size=64 model=1
node veltrin-config/tree/item/leaf type=object model=2 flags=config
node veltrin-config/tree/item/leaf/depth type=sint flags=config value-size=4 model=1
)";

constexpr uint32_t kLog = 0x4; // error sink: system log only

class AttrReads : public ConfigTest {
protected:
  // The Committer lives in a block of its own that ends before the database is opened for reading;
  // vals_ is then held for every test.
  void SetUp() override {
    ConfigTest::SetUp();
    write_schema(root_, kReadsSchema);
    {
      Committer c(root_);
      c.package_sequence("qkernel", kPackageSequence);
      void *v = c.make(c.root(), "vals");
      // Each value is text parsed by the attribute's schema type, so the want column of kMembers
      // must match these texts; tg is set with an empty text and kMembers expects it to read back
      // as 1.
      const char *values[][2] = {{"sb", "-5"},
                                 {"ub", "200"},
                                 {"sh", "-300"},
                                 {"us", "60000"},
                                 {"si", "-70000"},
                                 {"ui", "4000000000"},
                                 {"s64", "-5000000000"},
                                 {"u64", "9000000000"},
                                 {"tm", "2024-1-5.12:30:45 +0000"},
                                 {"ml", "1000"},
                                 {"tg", ""},
                                 {"text", "hello"},
                                 {"v4", "10.1.2.0/24"},
                                 {"v6", "2001:db8::/32"},
                                 {"addr", "192.0.2.7"},
                                 {"zero", "0.0.0.0/0"},
                                 {"off", "7"}};
      // c.set takes the path below the root, so each name is prefixed with vals/, giving e.g.
      // vals/sb.
      for (auto &kv : values) {
        std::string path = "vals/";
        c.set(v, path.append(kv[0]).c_str(), kv[1]);
      }
      // off is set first and only then marked inactive, so MissingAttributesFollowTheFlags can
      // show that an inactive attribute reads as missing.
      void *off = dom_get_child_by_name(v, "off", 0);
      ddl_object_flags_set(off, DOF_INACTIVE);
      void *t = c.make(c.root(), "tree");
      c.set(t, "tree/label", "top");
      // One list element identified by a; its leaf holds depth 3, which the path tests read back.
      void *e = c.make(t, "tree/item", {"a"});
      c.set(e, "tree/item/desc", "first");
      void *leaf = c.make(e, "tree/item/leaf");
      c.set(leaf, "tree/item/leaf/depth", "3");
      c.commit();
    }
    varnel_config_error_set_flags(kLog);
    // dax_open_db returns null on success; opening as portiqd is what puts Process: portiqd into
    // the reports checked below.
    ASSERT_EQ(dax_open_db(nullptr, "portiqd", "qkernel", kPackageSequence, 0), nullptr);
    vals_ = find({"vals"});
    ASSERT_NE(vals_, nullptr);
  }
  void TearDown() override {
    // Tests that take vals_ apart leave it held once, or null, before this runs.
    varnel_release(vals_);
    ConfigTest::TearDown();
  }
  // Takes the names by value and appends the null terminator the lookup needs, so callers can
  // write find({"tree", "item"}); the returned object is held and must be given back with
  // varnel_release.
  void *find(std::vector<const char *> path) {
    path.push_back(nullptr);
    return varnel_object_find_by_name(nullptr, path.data(), 0, nullptr, 0);
  }
  // Messages of the configuration errors (or warnings) captured so far.
  std::vector<std::string> reported(const char *tag = "UI_CONFIGURATION_ERROR") {
    std::vector<std::string> out;
    // Only records under the given tag are returned, so errors and warnings are counted apart.
    for (const LogRecord &r : log_.with_tag(tag))
      out.push_back(r.message);
    return out;
  }
  static bool ends_with(const std::string &s, const std::string &tail) {
    // The size check comes first: without it, s.size() - tail.size() would wrap around for a short
    // s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  LogCapture log_;
  void *vals_ = nullptr;
};

// One row per member: the attribute holding its value, the value as a 64-bit
// number, and the reads through every form.
struct Member {
  // Member name as text; value_of uses it to tell the signed row from the unsigned row of the same
  // width.
  const char *name;
  const char *attr;
  // Expected value, widened to 64 bits so one column fits every row.
  int64_t want;
  // Reads through a positioned cursor only.
  int (*cursor)(void *out, dap_t *);
  // Cursor read that also gets the object, which a failure report names.
  int (*report)(void *out, dap_t *, void *obj);
  // Reads a named attribute of an object; the last argument is the flags word explored in
  // MissingAttributesFollowTheFlags.
  int (*by_name)(void *obj, const char *, void *out, uint32_t);
  // Reads after following a null-terminated path from a start object, or from the root when the
  // start is null.
  int (*by_path)(void *, const char *const *, const char *, void *out, uint32_t);
  // Bytes the member's C type writes; value_of decodes by this width.
  size_t width;
  // Tail that every report of a failed read through this member ends with.
  const char *message;
};

// Copies sizeof(T) bytes out of the byte buffer with memcpy, which avoids an unaligned typed read,
// then widens by T's signedness: the byte stored for -5 reads as -5 through int8_t but as 251
// through uint8_t.
template <typename T> int64_t as64(const void *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return int64_t(v);
}

// Pastes the member name onto the four read families and wraps each in a captureless lambda that
// casts the untyped out pointer to ctype. Every typed read then fits the same function-pointer
// fields, so one loop can drive all of them.
#define ROW(member, ctype, attr, want, text)                                                       \
  Member {                                                                                         \
#member, attr, want,                                                                           \
        [](void *o, dap_t *d) { return varnel_attribute_##member(static_cast<ctype *>(o), d); },   \
        [](void *o, dap_t *d, void *obj) {                                                         \
          return ddl_attr_##member(static_cast<ctype *>(o), d, obj);                               \
        },                                                                                         \
        [](void *obj, const char *n, void *o, uint32_t f) {                                        \
          return ddl_attrname_##member(obj, n, static_cast<ctype *>(o), f);                        \
        },                                                                                         \
        [](void *s, const char *const *p, const char *n, void *o, uint32_t f) {                    \
          return ddl_attrpath_##member(s, p, n, static_cast<ctype *>(o), f);                       \
        },                                                                                         \
        sizeof(ctype), text   \
  }

// Eleven rows, one per scalar member; each want is what reading the text committed in SetUp should
// give.
const Member kMembers[] = {
    ROW(sbyte, int8_t, "sb", -5, "Could not access attribute as signed byte"),
    ROW(ubyte, uint8_t, "ub", 200, "Could not access attribute as unsigned byte"),
    ROW(short, int16_t, "sh", -300, "Could not access attribute as short integer"),
    ROW(ushort, uint16_t, "us", 60000, "Could not access attribute as unsigned short integer"),
    ROW(sint, int32_t, "si", -70000, "Could not access attribute as signed integer"),
    ROW(uint, uint32_t, "ui", 4000000000, "Could not access attribute as unsigned integer"),
    ROW(sint64, int64_t, "s64", -5000000000, "Could not access attribute as signed 64-bit integer"),
    ROW(uint64, uint64_t, "u64", 9000000000,
        "Could not access attribute as unsigned 64-bit integer"),
    ROW(time, int64_t, "tm", 1704457845, "Could not access attribute as time value"),
    ROW(mpls_label, uint32_t, "ml", 1000, "Could not access attribute as MPLS label"),
    ROW(toggle, uint8_t, "tg", 1, "Could not access attribute as boolean toggle"),
};
#undef ROW

// Decodes only width bytes of buf: widths 1, 2 and 4 pick signed or unsigned by name, and 8 is
// always int64. For example, the ui row (width 4, not sint) gives 4000000000 through uint32_t, and
// u64's 9000000000 fits int64 unchanged.
int64_t value_of(const Member &m, const void *buf) {
  switch (m.width) {
  case 1:
    return strcmp(m.name, "sbyte") == 0 ? as64<int8_t>(buf) : as64<uint8_t>(buf);
  case 2:
    return strcmp(m.name, "short") == 0 ? as64<int16_t>(buf) : as64<uint16_t>(buf);
  case 4:
    return strcmp(m.name, "sint") == 0 ? as64<int32_t>(buf) : as64<uint32_t>(buf);
  default:
    return as64<int64_t>(buf);
  }
}

TEST_F(AttrReads, EveryMemberInEveryFormWithItsMessage) {
  // Path to vals for the by-path form, which starts from the root when its start is null.
  const char *const vals_path[] = {"vals", nullptr};
  for (const Member &m : kMembers) {
    SCOPED_TRACE(m.name);
    // Eight bytes hold the widest member. The buffer is zeroed before each read so that a read
    // which stored nothing compares as 0, not as the value the previous form left.
    uint8_t buf[8];
    // By cursor and with a report.
    dap_t d;
    dax_init_dap(&d);
    // Positions d on the member's attribute; the cursor and report forms both read through it, and
    // d is invalidated before it is reused for text.
    ASSERT_TRUE(varnel_attribute_by_name(vals_, m.attr, &d));
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(m.cursor(buf, &d), 1);
    EXPECT_EQ(value_of(m, buf), m.want);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(m.report(buf, &d, vals_), 1);
    EXPECT_EQ(value_of(m, buf), m.want);
    varnel_attribute_invalidate(&d);
    // By name and by path.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(m.by_name(vals_, m.attr, buf, 0), 1);
    EXPECT_EQ(value_of(m, buf), m.want);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(m.by_path(nullptr, vals_path, m.attr, buf, 0), 1);
    EXPECT_EQ(value_of(m, buf), m.want);
    // A text attribute is no member's type: the member's message, out
    // untouched by the cursor form and 0 from the by-name form.
    log_.clear();
    // d now sits on the text attribute, which no scalar member can read.
    ASSERT_TRUE(varnel_attribute_by_name(vals_, "text", &d));
    // Filled with 0xab so the check below can tell an untouched buffer from one written with 0.
    memset(buf, 0xab, sizeof buf);
    EXPECT_EQ(m.report(buf, &d, vals_), 0);
    EXPECT_EQ(buf[0], 0xab);
    varnel_attribute_invalidate(&d);
    // Unlike the report form, the by-name form stores 0 on failure; the cursor form is not tried
    // here, so exactly two reports are expected.
    EXPECT_EQ(m.by_name(vals_, "text", buf, 0), 0);
    EXPECT_EQ(value_of(m, buf), 0);
    auto msgs = reported();
    ASSERT_EQ(msgs.size(), 2u);
    for (const std::string &s : msgs) {
      EXPECT_TRUE(ends_with(s, m.message)) << s;
      EXPECT_NE(s.find("Process: portiqd"), std::string::npos) << s;
      EXPECT_NE(s.find("text"), std::string::npos) << s; // the attribute is named
    }
  }
  // Each member adds two counted attribute errors, from the report and by-name failures, so 11
  // rows give 22.
  EXPECT_EQ(varnel_attribute_error_count(), 2u * (sizeof kMembers / sizeof kMembers[0]));
}

TEST_F(AttrReads, MissingAttributesFollowTheFlags) {
  struct Case {
    const char *attr;
    uint32_t flags;
    int result;
    uint32_t want;
    unsigned errors;
  } cases[] = {
      {"none", 0, 0, 0, 0},  // absent, no default: silent failure
      {"none", 1, 0, 0, 1},  // reported as a configuration error
      {"none", 2, 1, 0, 0},  // a success with 0
      {"none", 3, 0, 0, 1},  // bit 0 wins
      {"off", 2, 1, 0, 0},   // inactive counts as missing
      {"dflt", 1, 1, 30, 0}, // absent with a default reads the default
  };
  // Each case starts from v = 99, so want shows what the call stored even on failure: 0 when
  // absent, or 30 from dflt's schema default.
  for (const Case &c : cases) {
    std::string trace = c.attr;
    SCOPED_TRACE(trace.append(" flags ").append(std::to_string(c.flags)));
    log_.clear();
    // Counted errors are compared as a difference, so earlier cases in the loop don't affect later
    // ones.
    uint32_t before = varnel_config_error_count();
    uint32_t v = 99;
    EXPECT_EQ(ddl_attrname_uint(vals_, c.attr, &v, c.flags), c.result);
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(varnel_config_error_count() - before, c.errors);
    if (c.errors) {
      auto msgs = reported();
      ASSERT_EQ(msgs.size(), 1u);
      // For example, the none cases expect a report ending in Could not access attribute none.
      std::string want = "Could not access attribute ";
      EXPECT_TRUE(ends_with(msgs[0], want.append(c.attr)));
    }
  }
  // The default in the cursor form too.
  dap_t d;
  dax_init_dap(&d);
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "dflt", &d));
  uint32_t v = 0;
  // The cursor form reads dflt's schema default too, although that attribute was never set.
  EXPECT_EQ(ddl_attr_uint(&v, &d, vals_), 1);
  EXPECT_EQ(v, 30u);
  varnel_attribute_invalidate(&d);
  // A USHORT attribute is no uint: reported, 0 left in out.
  v = 5;
  // us holds 60000 as a ushort; reading it as uint fails and still stores 0 over the 5.
  EXPECT_EQ(ddl_attrname_uint(vals_, "us", &v, 0), 0);
  EXPECT_EQ(v, 0u);
}

TEST_F(AttrReads, PathsArgumentListsAndObjects) {
  // A path that cannot be followed.
  const char *const bad[] = {"tree", "item", "zz", nullptr};
  int32_t depth = 1;
  log_.clear();
  // Flags 1 reports the failed path and stores 0 over depth's 1; the report names the attribute
  // being read, not the missing zz.
  EXPECT_EQ(ddl_attrpath_sint(nullptr, bad, "depth", &depth, 1), 0);
  EXPECT_EQ(depth, 0);
  auto msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("Could not access object: depth: "), std::string::npos) << msgs[0];
  // Flags 2 turns the same failure into a success.
  EXPECT_EQ(ddl_attrpath_sint(nullptr, bad, "depth", &depth, 2), 1);
  // Variable-argument paths, from the root and from an object.
  depth = 0;
  // The variadic form takes names up to nullptr; a is the list element's identifier, so it stands
  // as a path step between item and leaf.
  EXPECT_EQ(ddl_attrvp_sint(nullptr, "depth", &depth, 0, "tree", "item", "a", "leaf", nullptr), 1);
  EXPECT_EQ(depth, 3);
  void *leaf = find({"tree", "item", "a", "leaf"});
  ASSERT_NE(leaf, nullptr);
  depth = 0;
  EXPECT_EQ(ddl_attrvp_sint(leaf, "depth", &depth, 0, nullptr), 1); // the object itself
  EXPECT_EQ(depth, 3);
  struct Vargs {
    // Packs its arguments into a va_list to drive the va_list form, passing the first name
    // separately as that form takes it; nullptr as the first name ends the path at once.
    static int read(void *start, int32_t *out, const char *first, ...) {
      va_list ap;
      va_start(ap, first);
      int r = ddl_attr_vargs_path_sint(start, "depth", out, 0, first, ap);
      va_end(ap);
      return r;
    }
  };
  depth = 0;
  EXPECT_EQ(Vargs::read(leaf, &depth, nullptr), 1); // an empty path
  EXPECT_EQ(depth, 3);
  // 65 names are more than a path holds: refused like a path that cannot be
  // followed, without writing past the path array.
  std::vector<const char *> many(65, "..");
  // Passes all 65 names one by one, plus the terminator, because a variadic call cannot be built
  // from a vector.
  auto sixty_five = [&](uint32_t flags) {
    return ddl_attrvp_sint(
        leaf, "depth", &depth, flags, many[0], many[1], many[2], many[3], many[4], many[5], many[6],
        many[7], many[8], many[9], many[10], many[11], many[12], many[13], many[14], many[15],
        many[16], many[17], many[18], many[19], many[20], many[21], many[22], many[23], many[24],
        many[25], many[26], many[27], many[28], many[29], many[30], many[31], many[32], many[33],
        many[34], many[35], many[36], many[37], many[38], many[39], many[40], many[41], many[42],
        many[43], many[44], many[45], many[46], many[47], many[48], many[49], many[50], many[51],
        many[52], many[53], many[54], many[55], many[56], many[57], many[58], many[59], many[60],
        many[61], many[62], many[63], many[64], nullptr);
  };
  // Flags 2: a path that cannot be followed is a success with 0.
  EXPECT_EQ(sixty_five(2), 1);
  EXPECT_EQ(depth, 0);
  log_.clear();
  // Flags 1 turns the same refusal into a failure with one report.
  EXPECT_EQ(sixty_five(1), 0);
  EXPECT_EQ(reported().size(), 1u);
  // Objects: held, given back; an attribute that is no object is reported.
  void *tree = nullptr;
  // With a null object, the by-name object getter fails instead of starting from the root, unlike
  // the path forms.
  EXPECT_EQ(ddl_attrname_object(nullptr, "tree", &tree, 0), 0); // an object is required
  void *root = varnel_get_root();
  // The stored object is held, and dax_release_object gives it back through its address.
  EXPECT_EQ(ddl_attrname_object(root, "tree", &tree, 0), 1);
  ASSERT_NE(tree, nullptr);
  dax_release_object(&tree);
  // From the root, the path tree item a leads to the element whose leaf object is read.
  EXPECT_EQ(ddl_attrvp_object(nullptr, "leaf", &tree, 0, "tree", "item", "a", nullptr), 1);
  dax_release_object(&tree);
  log_.clear();
  EXPECT_EQ(ddl_attrname_object(vals_, "text", &tree, 0), 0);
  EXPECT_EQ(tree, nullptr);
  msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(ends_with(msgs[0], "Could not access attribute as object"));
  // root and leaf came from plain takes, so they are given back plainly before the balance check.
  varnel_release(root);
  varnel_release(leaf);
  // Takes and gives back balance (the objects given back with
  // dax_release_object count as no release: their takes are the getters').
  int structs = -1, objects = -1;
  // Only the structs count is checked here.
  varnel_resource_had_mismatch(0, &structs, &objects);
  EXPECT_EQ(structs, 0);
}

TEST_F(AttrReads, StringsAncestorsAndAddresses) {
  char buf[64];
  EXPECT_EQ(ddl_attrname_string(vals_, "text", buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "hello");
  log_.clear();
  // hello needs 6 bytes with its terminator, so 5 fails, reports, and leaves buf an empty string.
  EXPECT_EQ(ddl_attrname_string(vals_, "text", buf, 5, 0), 0); // needs 6 bytes
  EXPECT_STREQ(buf, "");
  auto msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(ends_with(msgs[0], "Insufficient buffer space for string"));
  dap_t d;
  dax_init_dap(&d);
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "ui", &d));
  int len = -1;
  // Text form of a uint attribute; len counts the terminator, so 10 digits give 11.
  EXPECT_EQ(ddl_attr_str(buf, sizeof buf, &d, &len, nullptr), 1);
  EXPECT_STREQ(buf, "4000000000");
  EXPECT_EQ(len, 11);
  char path[256];
  // Path and statement of the positioned attribute, both written into the same buffer; the
  // statement holds the attribute name followed by its value text.
  ASSERT_NE(varnel_attribute_get_path(vals_, &d, path, sizeof path), nullptr);
  EXPECT_NE(std::string(path).find("vals"), std::string::npos) << path;
  ASSERT_NE(varnel_attribute_get_statement(vals_, &d, path, sizeof path), nullptr);
  EXPECT_NE(std::string(path).find("ui 4000000000"), std::string::npos) << path;
  varnel_attribute_invalidate(&d);
  EXPECT_EQ(varnel_attribute_get_path(vals_, &d, path, sizeof path), nullptr); // not positioned

  // Ancestors: from an identifier object, the identifier is skipped.
  void *elt = find({"tree", "item", "a"});
  ASSERT_NE(elt, nullptr);
  void *ident = dom_get_child_by_name(elt, "name", 0);
  void *leaf = find({"tree", "item", "a", "leaf"});
  ASSERT_NE(ident, nullptr);
  ASSERT_NE(leaf, nullptr);
  // Walks up from the identifier object to the nearest ancestor named item, which is the element,
  // and reads its desc.
  EXPECT_EQ(ddl_attr_ancestor_string(ident, "item", "desc", buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "first");
  // Climbs from leaf past the element to tree and reads label.
  EXPECT_EQ(ddl_attr_ancestor_string(leaf, "tree", "label", buf, sizeof buf, 0), 1);
  EXPECT_STREQ(buf, "top");
  // The identifier object is skipped as a start, so naming it as the ancestor finds nothing.
  EXPECT_EQ(ddl_attr_ancestor_string(ident, "name", "desc", buf, sizeof buf, 0), 0);
  EXPECT_EQ(ddl_attr_ancestor_string(leaf, "tree", "none", buf, sizeof buf, 2), 1);
  // Flags 2 covers a missing attribute, as on the line above, but not a missing ancestor.
  EXPECT_EQ(ddl_attr_ancestor_string(leaf, "nowhere", "label", buf, sizeof buf, 2), 0);
  varnel_release(elt);
  varnel_release(leaf);

  // Addresses.
  uint8_t a[16];
  uint32_t plen = 0, fam = 0;
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "v4", &d));
  // v4 read as an IPv4 prefix: four address bytes and prefix length 24.
  EXPECT_EQ(ddl_attr_ipv4prefix(a, &plen, &d, vals_), 1);
  EXPECT_EQ(memcmp(a, "\x0a\x01\x02\x00", 4), 0);
  EXPECT_EQ(plen, 24u);
  log_.clear();
  // The same cursor read as IPv6 fails with a report, unlike the text case below, which fails
  // silently.
  EXPECT_EQ(ddl_attr_ipv6prefix(a, &plen, &d, vals_), 0);
  msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(ends_with(msgs[0], "An IPv6 address is required"));
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "v6", &d));
  EXPECT_EQ(varnel_attribute_ipv6prefix(a, &plen, &d), 1);
  EXPECT_EQ(memcmp(a, "\x20\x01\x0d\xb8", 4), 0);
  EXPECT_EQ(plen, 32u);
  log_.clear();
  // An IPv6 prefix read as an IPv4 address is reported in the same way.
  EXPECT_EQ(ddl_attr_ipv4addr(a, &d, vals_), 0);
  msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(ends_with(msgs[0], "An IPv4 address is required"));
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "text", &d));
  log_.clear();
  EXPECT_EQ(ddl_attr_ipv4prefix(a, &plen, &d, vals_), 0); // not an address type: silent
  EXPECT_TRUE(reported().empty());
  // The IP-prefix form reports the same text attribute where the IPv4-prefix form stayed silent.
  EXPECT_EQ(ddl_attr_ipprefix(&fam, a, 4, &plen, &d, vals_), 0);
  msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(ends_with(msgs[0], "Could not access attribute as IP prefix"));
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "zero", &d));
  log_.clear();
  // zero carries a prefix length, so the address form refuses it even though every byte of the
  // value is zero.
  EXPECT_EQ(ddl_attr_ipaddr(&fam, a, 4, &d, vals_), 0);
  msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(ends_with(msgs[0], "IP address must be not have prefix"));
  varnel_attribute_invalidate(&d);
  // By name: at most 16 bytes are copied, whatever the caller's length;
  // a missing attribute writes family 0 and zeros.
  uint8_t big[32];
  memset(big, 0xee, sizeof big);
  // Asked for 32 bytes, the read stops at 16, so big[16] keeps its fill.
  EXPECT_EQ(ddl_attrname_ipaddr(vals_, "addr", &fam, big, 32, 0), 1);
  EXPECT_EQ(fam, 2u);
  EXPECT_EQ(memcmp(big, "\xc0\x00\x02\x07", 4), 0);
  // Past the four address bytes the area holds the parser's fill byte, '0'.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(big) + 4, 12), std::string(12, '0'));
  EXPECT_EQ(big[16], 0xee);
  memset(big, 0xee, sizeof big);
  fam = 9;
  // A missing attribute fails with flags 0, sets fam to 0 over the 9 and zeroes all 16 bytes.
  EXPECT_EQ(ddl_attrname_ipaddr(vals_, "none", &fam, big, 16, 0), 0);
  EXPECT_EQ(fam, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(big), 16), std::string(16, '\0'));
}

// Reads from a held object touch neither the heap nor the arena; reads by
// path start at the root, whose groups views come from the arena, but still
// never from the heap.
TEST_F(AttrReads, ScalarReadsAllocateNothing) {
  const char *const path[] = {"vals", nullptr};
  dap_t d;
  dax_init_dap(&d);
  // d is positioned before counting starts, so only the reads themselves are measured.
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "ui", &d));
  uint32_t v = 0;
  int ok = 0;
  alloc_count_start();
  ok += varnel_attribute_uint(&v, &d);
  ok += ddl_attr_uint(&v, &d, vals_);
  ok += ddl_attrname_uint(vals_, "ui", &v, 0);
  // Only the three reads from the held vals_ and d fall in this window.
  AllocCount held = alloc_count_stop();
  alloc_count_start();
  ok += ddl_attrpath_uint(nullptr, path, "ui", &v, 0);
  ok += ddl_attrvp_uint(nullptr, "ui", &v, 0, "vals", nullptr);
  AllocCount by_path = alloc_count_stop();
  varnel_attribute_invalidate(&d);
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(held.heap, 0);
  EXPECT_EQ(held.arena, 0);
  // by_path.arena is left unchecked, because starting from the root may take groups views from the
  // arena.
  EXPECT_EQ(by_path.heap, 0);
}

// Walk callback that counts visits in the int behind arg and returns 0 for every object.
int count_objects(void *arg, void *) {
  ++*static_cast<int *>(arg);
  return 0;
}

TEST_F(AttrReads, HierarchyWalkAndReportsUnderTheDaemonName) {
  int seen = 0;
  char msg[128] = "";
  const char *const path[] = {"tree", "item", nullptr};
  // For an existing path, the walk returns 0 and calls back at least once.
  EXPECT_EQ(varnel_walk_config_hierarchy(nullptr, path, count_objects, &seen, msg, sizeof msg), 0);
  EXPECT_GT(seen, 0);
  const char *const wrong[] = {"tree", "nothing", nullptr};
  seen = 0;
  // A path with a missing step returns 1 without calling back and leaves msg empty.
  EXPECT_EQ(varnel_walk_config_hierarchy(nullptr, wrong, count_objects, &seen, msg, sizeof msg), 1);
  EXPECT_EQ(seen, 0);
  EXPECT_STREQ(msg, "");

  // dax_ reports: uncounted; by name against the child when it exists.
  uint32_t errors = varnel_config_error_count();
  log_.clear();
  dax_error(vals_, "bad %s", "vals");
  dax_error_by_name(vals_, "text", "bad text");
  dax_error_by_name(vals_, "nothing", "bad nothing");
  dax_error_by_aid(vals_, 255, "bad aid");
  dax_warning(vals_, "still an error");
  dax_warning_by_name(vals_, "text", "a warning");
  EXPECT_EQ(varnel_config_error_count(), errors);
  auto msgs = reported();
  // Five reports under the error tag: the four dax_error forms, plus dax_warning, which is logged
  // as an error.
  ASSERT_EQ(msgs.size(), 5u);
  for (const std::string &s : msgs)
    EXPECT_NE(s.find("Process: portiqd"), std::string::npos) << s;
  // A by-name report for an existing child gives the path down to it; for a missing child
  // (msgs[2]) it gives the statement at vals instead.
  EXPECT_NE(msgs[1].find("path: [edit vals text]"), std::string::npos) << msgs[1];
  EXPECT_NE(msgs[2].find("path: [edit], statement: vals,"), std::string::npos) << msgs[2];
  EXPECT_TRUE(ends_with(msgs[4], "still an error"));
  auto warnings = reported("UI_CONFIGURATION_WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(ends_with(warnings[0], "a warning"));
  // Attribute warnings and configuration warnings are counted.
  dap_t d;
  dax_init_dap(&d);
  ASSERT_TRUE(varnel_attribute_by_name(vals_, "ui", &d));
  // d is positioned on ui, so this warning is counted.
  varnel_attribute_warning(vals_, &d, "odd value");
  varnel_attribute_invalidate(&d);
  varnel_attribute_warning(vals_, &d, "not positioned: not counted");
  varnel_config_warning(nullptr, "plain warning");
  EXPECT_EQ(varnel_attribute_warning_count(), 1u);
  EXPECT_EQ(varnel_config_warning_count(), 1u);
  // Three warnings have been logged since the clear above, one of them from dax_warning_by_name.
  EXPECT_EQ(reported("UI_CONFIGURATION_WARNING").size(), 3u);
}

TEST_F(AttrReads, LeakAccountingAndDebugRecords) {
  // The fixture's own object, taken again uncounted.
  varnel_release(vals_);
  const char *const vals_path[] = {"vals", nullptr};
  // The dax_ take is not recorded, so the fixture's object drops out of the balance; the reference
  // and release pair that follows cancels itself out.
  ASSERT_EQ(dax_get_object_by_path(nullptr, vals_path, &vals_, 0), 1);
  varnel_reference(vals_); // the fixture's release at the end
  varnel_release(vals_);
  // Balanced: a path lookup and its release, references and finds.
  void *o = nullptr;
  const char *const path[] = {"tree", nullptr};
  ASSERT_EQ(dax_get_object_by_path(nullptr, path, &o, 0), 1);
  dax_release_object(&o);
  // A plain find and a reference, against two releases: the takes and releases balance.
  void *t = varnel_object_find_by_name(nullptr, path, 0, nullptr, 0);
  varnel_release(varnel_reference(t));
  varnel_release(t);
  varnel_release(nullptr); // counted apart
  log_.clear();
  int structs = -1, objects = -1;
  // With 1 as its first argument the check logs what it finds; here the counts balance, so it
  // returns 0 with objects 0 and no log.
  EXPECT_EQ(varnel_resource_had_mismatch(1, &structs, &objects), 0);
  EXPECT_EQ(objects, 0);
  EXPECT_TRUE(reported().empty());

  // Two takes recorded, one release keeps the record, the second removes it.
  varnel_reference_dbg("f.c", "taker", 10, vals_);
  varnel_reference_dbg("f.c", "taker", 11, vals_);
  varnel_release_dbg("f.c", "giver", 12, vals_);
  log_.clear();
  EXPECT_EQ(varnel_resource_had_mismatch(1, nullptr, &objects), 1);
  EXPECT_EQ(objects, 1);
  auto msgs = reported();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(ends_with(msgs[0], "Object allocated by giver line 12 not released")) << msgs[0];
  EXPECT_TRUE(ends_with(msgs[1], "Detected 1 leaked objects"));
  // The second debug release drops the record, so emit_leaks then returns 0 and logs no warning.
  varnel_release_dbg("f.c", "giver", 13, vals_);
  log_.clear();
  EXPECT_EQ(varnel_debug_emit_leaks(0, 0), 0);
  EXPECT_TRUE(reported("UI_CONFIGURATION_WARNING").empty());

  // A release never recorded: a warning, and still a release.
  void *t2 = varnel_object_find_by_name_dbg("f.c", "finder", 20, nullptr, path, 0, nullptr, 0);
  ASSERT_NE(t2, nullptr);
  varnel_reference(t2); // taken without a record
  // Removes the find's record; t2 stays held by the unrecorded reference.
  varnel_release_dbg("f.c", "finder", 21, t2);
  log_.clear();
  // No record is left, so this debug release warns, naming the releasing site, and still releases:
  // the counts balance below.
  varnel_release_dbg("f.c", "stray", 22, t2);
  auto warnings = reported("UI_CONFIGURATION_WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("without references released by varnel_release_dbg at stray:22"),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(varnel_resource_had_mismatch(0, nullptr, &objects), 0);
  // An extra release.
  varnel_release(varnel_object_get_parent_dbg("f.c", "p", 30, vals_));
  // One reference and two releases of vals_ make one release too many, which the check returns as
  // -1.
  void *extra = varnel_reference(vals_);
  varnel_release(extra);
  varnel_release(vals_);
  log_.clear();
  EXPECT_EQ(varnel_resource_had_mismatch(1, nullptr, &objects), -1);
  msgs = reported();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(ends_with(msgs.back(), "Detected 1 extra object frees"));
  varnel_reference(vals_); // the fixture's own release follows
  // The object getters' debug forms record the object they stored.
  void *tree = nullptr;
  void *root = varnel_get_root();
  // The debug object getter records the object it stored in tree.
  EXPECT_EQ(ddl_attrname_object_dbg("f.c", "getter", 40, &tree, root, "tree", 0), 1);
  EXPECT_EQ(varnel_debug_flush(), 2); // tree, and the parent taken above
  dax_release_object(&tree);
  EXPECT_EQ(ddl_attrvp_object_dbg("f.c", "getter", 41, &tree, nullptr, "leaf", 0, 3, "tree", "item",
                                  "a", nullptr),
            1);
  dax_release_object(&tree);
  varnel_release(root);
  // Only the variadic getter's record is left, since the first flush cleared the two before it.
  EXPECT_EQ(varnel_debug_flush(), 1);
}

// The daemon name a dax_ open remembers goes with dax_close_db: after the
// close, reports name the daemon of the next open, not the closed one.
TEST_F(AttrReads, CloseForgetsTheDaemonName) {
  // The fixture's hold is given back and nulled first, so TearDown then releases null.
  varnel_release(vals_);
  vals_ = nullptr;
  // dax_close_db returns null on success, like the opens.
  ASSERT_EQ(dax_close_db(), nullptr);
  ASSERT_EQ(varnel_open_db(nullptr, "orben", "qkernel", kPackageSequence, 0), nullptr);
  log_.clear();
  // A report with a null object still carries the process name, which is now orben from the
  // varnel_ open.
  dax_error(nullptr, "after the close");
  auto msgs = reported();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("Process: orben"), std::string::npos) << msgs[0];
}

// A report before any open names no daemon. The check runs in a fresh
// process (this binary again, running only the test below), so that no
// earlier test's open is involved.
constexpr char kFreshProcess[] = "TAVIX_DAX_FRESH_PROCESS";

TEST(DaxReports, InAFreshProcess) {
  // Skipped in normal runs; only the child process started by the test below sets the variable.
  if (!getenv(kFreshProcess))
    GTEST_SKIP() << "run by BeforeAnyOpenNoDaemonName";
  LogCapture log;
  varnel_config_error_set_flags(kLog);
  dax_error(nullptr, "early %d", 1);
  auto ev = log.with_tag("UI_CONFIGURATION_ERROR");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].message.find("Process: <unknown>"), std::string::npos) << ev[0].message;
  EXPECT_NE(ev[0].message.find("early 1"), std::string::npos);
}

TEST(DaxReports, BeforeAnyOpenNoDaemonName) {
  // The child sets the variable and replaces itself with this binary, filtered to the test above.
  // The parent waits and requires exit status 0, which the test binary returns only if that test
  // passed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kFreshProcess, "1", 1);
    execl("/proc/self/exe", "attr_reads_test", "--gtest_filter=DaxReports.InAFreshProcess",
          static_cast<char *>(nullptr));
    // Reached only if execl fails; _exit leaves the forked copy without running the parent's exit
    // handlers.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Dynamic backend --------------------------------------------------------------

struct Served {
  // Incremented by serve_value, so the test can see that the backend was consulted.
  int value_calls = 0;
};

int serve_value(void *, void *, ddl_node_t *node, const void **value, int *size) {
  // The Served object comes from the data the test stored on the context before making it current.
  auto *s = reinterpret_cast<Served *>(ddax_get_data(nullptr));
  s->value_calls++;
  // Static arrays, so the pointers handed out stay valid after the return.
  static const char port[] = "8080";
  static const char host[] = "dyn-host";
  const char *name = ddl_node_name(node);
  // ui and port read 8080; every other node reads dyn-host.
  const char *v = strcmp(name, "ui") == 0 || strcmp(name, "port") == 0 ? port : host;
  *value = v;
  *size = int(strlen(v)) + 1;
  return 1;
}

// Reports every child as present and sets its data word to 1.
int serve_child(ddax_context_t *, void *, ddl_node_t *, uint32_t *, uintptr_t *data) {
  *data = 1;
  return 1;
}

// Descends one name per level from the config root. The child array ends at an entry with a null
// dn_name, the last match wins, and any missing name yields null.
ddl_node_t *node_at(std::vector<const char *> names) {
  ddl_node_t *n = dnp_find_root_config();
  for (const char *name : names) {
    ddl_node_t *next = nullptr;
    for (ddl_node_t *c = ddl_node_children(n); c && c->dn_name; c++)
      if (strcmp(ddl_node_name(c), name) == 0)
        next = c;
    n = next;
    if (!n)
      break;
  }
  return n;
}

TEST(BackendContext, ServesReadsWithNoDatabaseOpen) {
  TempRoot sys_root;
  write_schema(sys_root, kReadsSchema);
  // ddax_open_db returns 1 on success, and no context is current yet.
  ASSERT_EQ(ddax_open_db("qkernel", kPackageSequence), 1);
  EXPECT_EQ(ddax_has_context(), 0);
  ddax_context_t *ctx = ddax_create_context();
  ASSERT_NE(ctx, nullptr);
  // A new context starts with no callbacks and a zero reserved word.
  EXPECT_EQ(ctx->value_cb, nullptr);
  EXPECT_EQ(ctx->ddax_reserved, 0u);
  // No context, or a context without the callback: 0, out untouched.
  uintptr_t data = 77;
  uint32_t presence[2] = {};
  // With no context, the call returns 0 and data keeps 77.
  EXPECT_EQ(ddax_call_get_child(nullptr, nullptr, presence, &data), 0);
  EXPECT_EQ(data, 77u);
  EXPECT_EQ(ddax_get_data(nullptr), 0u);
  Served served;
  ddax_set_data(ctx, reinterpret_cast<uintptr_t>(&served));
  // Setting the first context returns null, the context it replaced.
  EXPECT_EQ(ddax_set_context(ctx), nullptr);
  // A current context without a child callback still returns 0 and leaves data alone.
  EXPECT_EQ(ddax_call_get_child(nullptr, nullptr, presence, &data), 0);
  EXPECT_EQ(data, 77u);
  ddax_set_value_cb(ctx, serve_value);
  ddax_set_get_child_cb(ctx, serve_child);
  ddax_set_value_cb(nullptr, serve_value); // nothing to store into

  // Reads through the ordinary calls, with no database open: the getters
  // from the root, and the typed reads below it.
  uint32_t top = 0;
  // port and host are top-level attributes read through the root getters, both answered by
  // serve_value.
  EXPECT_EQ(dax_get_uint_by_name(nullptr, "port", &top), 1);
  EXPECT_EQ(top, 8080u);
  char host[32] = "";
  EXPECT_EQ(dax_get_stringr_by_name(nullptr, "host", host, sizeof host), 1);
  EXPECT_STREQ(host, "dyn-host");
  void *root = varnel_get_root();
  ASSERT_NE(root, nullptr);
  void *vals = nullptr;
  ASSERT_EQ(ddl_attrname_object(root, "vals", &vals, 0), 1);
  uint32_t port = 0;
  // ui is answered by the backend rather than by any database, giving 8080.
  EXPECT_EQ(ddl_attrname_uint(vals, "ui", &port, 0), 1);
  EXPECT_EQ(port, 8080u);
  char text[32];
  // text gets the callback's answer for every other node, dyn-host.
  EXPECT_EQ(ddl_attrname_string(vals, "text", text, sizeof text, 0), 1);
  EXPECT_STREQ(text, "dyn-host");
  // At least two of the reads went through the value callback.
  EXPECT_GE(served.value_calls, 2);
  dax_release_object(&vals);
  varnel_release(root);
  ddl_clear_ref(ddax_root_get());

  // Clearing leaves the context allocated; setting returns the one replaced.
  ddax_clear_context();
  EXPECT_EQ(ddax_has_context(), 0);
  EXPECT_EQ(ctx->value_cb, serve_value);
  EXPECT_EQ(ddax_set_context(ctx), nullptr);
  ddax_context_t *other = ddax_create_context();
  EXPECT_EQ(ddax_set_context(other), ctx);
  ddax_free_context(other); // the current one: none is current afterwards
  EXPECT_EQ(ddax_has_context(), 0);
  ddax_free_context(ctx);
  // Freeing null is accepted.
  ddax_free_context(nullptr);

  // No database and no backend: nothing to walk.
  const char *const any[] = {"vals", nullptr};
  char msg[64] = "";
  // With no database open and no context current, the walk fails with this message.
  EXPECT_EQ(varnel_walk_config_hierarchy(nullptr, any, count_objects, nullptr, msg, sizeof msg), 1);
  EXPECT_STREQ(msg, "Database is not open");

  // Values and keys checked against the schema.
  uint32_t ui = node_at({"vals", "ui"})->dn_id, need = node_at({"vals", "need"})->dn_id;
  // A null text passes for ui but not for need, which is mandatory; an id that no node has is
  // refused.
  struct Case {
    uint32_t id;
    const char *text;
    int valid;
  } cases[] = {{ui, "12", 1},
               {ui, "twelve", 0},
               {ui, nullptr, 1},
               {need, nullptr, 0},
               {0xfffffff0u, "1", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    EXPECT_EQ(ddax_valid_node_value(c.id, c.text), c.valid);
  }
  ddl_node_t *item = node_at({"tree", "item"});
  uint8_t key[250];
  int size = sizeof key;
  uint32_t options = 0xc00;
  const char *idents[16] = {};
  idents[0] = "a";
  // Builds item's key for identifier a; 0 is success here.
  ASSERT_EQ(dom_make_key(item, idents, &options, key, &size, nullptr, 0), 0);
  // Only the exact identifier text matches the key; an extra word or an unknown node id fails.
  EXPECT_EQ(ddax_match_key(item->dn_id, "a", key, size), 1);
  EXPECT_EQ(ddax_match_key(item->dn_id, "b", key, size), 0);
  EXPECT_EQ(ddax_match_key(item->dn_id, "a extra", key, size), 0);
  EXPECT_EQ(ddax_match_key(0xfffffff0u, "a", key, size), 0);
  ddax_close_db();
}

} // namespace
