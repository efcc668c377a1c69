/*
 * Builds the groups tests' schema description as text, once per process, and implements the
 * GroupsWriter helpers on top of Committer. content() emits one copy of the configuration tree
 * below a prefix; build_schema() calls it twice, first below "groups/" for group content and then
 * at the root, so the group's children line up with the root's children position for position. The
 * group helpers pass group paths and a flag word to the Committer. apply_as derives an owner's
 * schema path by walking its parents up to the configuration root, then creates the owner's holder
 * and one list element per group name. GroupsTest writes this schema at set-up and clears the
 * groups read-only flag.
 */
#include "groups_fixture.h"

#include <string.h>

#include <stdexcept>

#include "ddl_groups.h"
#include "ddl_types.h"
#include "schema_client.h"

namespace tavix::testing {

namespace {

// Statements of one copy of the configuration tree (below prefix).
void content(std::string &s, const std::string &p) {
  s += "node " + p + "system type=object model=2 flags=config\n";
  s += "node " + p + "system/host-name type=string flags=config value-size=256 model=1\n";
  s += "node " + p + "system/location type=string flags=config value-size=256 model=1\n";
  s += "node " + p + "system/timeout type=uint flags=config value-size=4 model=1\n";
  // A choice: the anchor at position 3, two alternatives behind it.
  s += "node " + p + "system/address type=string flags=config value-size=64 model=1\n";
  s += "node " + p + "system/dhcp type=string flags=config value-size=64 model=1 choice=3\n";
  s += "node " + p +
       "system/static-address type=string flags=config value-size=64 model=1 choice=259\n";
  std::string nest = p + "system";
  // Each pass adds one more "/nest" segment, so with kNestLevels at 70 the leaf sits 71 levels
  // below system.
  for (int i = 0; i < kNestLevels; i++) {
    nest += "/nest";
    s += "node " + nest + " type=object model=2 flags=config\n";
  }
  s += "node " + nest + "/leaf type=string flags=config value-size=64 model=1\n";
  s += "node " + p + "interfaces type=object model=2 flags=config\n";
  std::string i = p + "interfaces/interface";
  // The interface list is keyed by one identifier, the "name" child flagged identifier and
  // nokeyword; units repeat the same shape one level down.
  s += "node " + i + " type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node " + i +
       "/name type=string flags=config,identmatch,identifier,nokeyword "
       "value-size=256 model=1\n";
  s += "node " + i + "/mtu type=uint flags=config value-size=4 model=1\n";
  s += "node " + i + "/description type=string flags=config value-size=256 model=1\n";
  s += "node " + i + "/unit type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node " + i +
       "/unit/name type=string flags=config,identmatch,identifier,nokeyword "
       "value-size=64 model=1\n";
  s += "node " + i + "/unit/family type=string flags=config value-size=64 model=1\n";
  // The per-interface placeholder carries that interface's apply-groups lists; apply_as creates it
  // under "<owner path>/holder".
  s += "node " + i + "/holder type=object model=2 flags=config,placeholder\n";
  s += "node " + i + "/holder/apply-groups type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node " + i +
       "/holder/apply-groups/name type=string "
       "flags=config,identmatch,identifier,nokeyword value-size=256 model=1\n";
  s += "node " + i +
       "/holder/apply-groups-except type=object model=6 "
       "flags=config,setof,list nidents=1\n";
  s += "node " + i +
       "/holder/apply-groups-except/name type=string "
       "flags=config,identmatch,identifier,nokeyword value-size=256 model=1\n";
}

// Adds both lists, each keyed by name, below p; p must end in '/' because the list name is
// appended directly.
void apply_lists(std::string &s, const std::string &p) {
  for (const char *l : {"apply-groups", "apply-groups-except"}) {
    s += "node " + p + l + " type=object model=6 flags=config,setof,list nidents=1\n";
    s += "node " + p + l +
         "/name type=string flags=config,identmatch,identifier,nokeyword value-size=256 model=1\n";
  }
}

// Statement order sets sibling positions: "groups" is the root's first child (position 0), and
// "name" is the first child under groups, matching it.
std::string build_schema() {
  std::string s = "package qkernel 0xb85c0935\n"
                  "daemon portiqd\n"
                  "daemon orben\n"
                  "root veltrin-config type=object model=2 flags=config\n"
                  "root veltrin-config-command\n"
                  "root veltrin-command\n";
  // Position 0: groups, keyed by name; its children mirror the root.
  s += "node veltrin-config/groups type=object model=6 flags=config,setof,list nidents=1\n";
  s += "node veltrin-config/groups/name type=string flags=config,identmatch,identifier,nokeyword "
       "value-size=256 model=1\n";
  // The group's content comes before its holder and lists; the root's own content and lists
  // follow, giving the root the order groups, system, interfaces, apply-groups,
  // apply-groups-except.
  content(s, "veltrin-config/groups/");
  s += "node veltrin-config/groups/holder type=object model=2 flags=config,placeholder\n";
  apply_lists(s, "veltrin-config/groups/holder/");
  content(s, "veltrin-config/");
  apply_lists(s, "veltrin-config/");
  return s;
}

} // namespace

const char *groups_schema() {
  // Built on the first call only; the returned pointer stays valid for the rest of the process.
  static const std::string s = build_schema();
  return s.c_str();
}

// Finds or makes the "groups" element whose identifier is name, directly below the root.
void *GroupsWriter::group(const char *name) {
  return c_.make(c_.root(), "groups", {name});
}

void *GroupsWriter::gmake(void *parent, const char *path, std::vector<const char *> idents) {
  return c_.make(parent, path, std::move(idents), 0x3);
}

void GroupsWriter::gset(void *obj, const char *path, const char *text) {
  c_.set(obj, path, text, DTF_GROUPS);
}

void GroupsWriter::apply_as(void *owner, const std::vector<const char *> &names, bool except,
                            bool in_group) {
  const char *list = except ? "apply-groups-except" : "apply-groups";
  ddl_node_t *on = ddl_node_by_id(static_cast<ddl_object_t *>(owner)->do_id);
  std::string base;
  void *holder = owner;
  // At the configuration root the lists are direct children, so the root itself is the holder and
  // the path is just the list name.
  if (on == dnp_find_root_config()) {
    base = list;
  } else {
    // The owner's placeholder child holds its lists.
    // A list's container and elements share one node: each node once.
    std::string owner_path;
    ddl_node_t *last = nullptr;
    // A list's container and its elements map to one node, so a repeated node is skipped. Example:
    // for an interface element, the walk meets the element, then its container (both "interface"),
    // then "interfaces", giving "interfaces/interface".
    for (void *p = owner; p; p = dom_get_parent(p)) {
      ddl_node_t *n = ddl_node_by_id(static_cast<ddl_object_t *>(p)->do_id);
      if (n == dnp_find_root_config())
        break;
      if (n == last)
        continue;
      last = n;
      std::string name = ddl_node_name(n);
      owner_path = owner_path.empty() ? name : name + "/" + owner_path;
    }
    // In group content the holder and elements get the same flag word gmake passes; otherwise they
    // get 0x1.
    holder = c_.make(owner, (owner_path + "/holder").c_str(), {}, in_group ? 0x3 : 0x1);
    base = owner_path + "/holder/" + list;
  }
  // One element per name, in the order given.
  for (const char *n : names)
    c_.make(holder, base.c_str(), {n}, in_group ? 0x3 : 0x1);
}

void GroupsWriter::apply(void *owner, const std::vector<const char *> &names, bool except) {
  apply_as(owner, names, except, false);
}

void GroupsWriter::gapply(void *owner, const std::vector<const char *> &names, bool except) {
  apply_as(owner, names, except, true);
}

// Group G with system location "lab" is made first and applied at the root; only then is the
// configuration's own system made with host-name "own".
GroupsWriter::LocatedGroup GroupsWriter::located_group() {
  void *g = group("G");
  void *gs = gmake(g, "groups/system");
  gset(gs, "groups/system/location", "lab");
  apply(root(), {"G"});
  void *sys = make(root(), "system");
  set(sys, "system/host-name", "own");
  return {g, gs, sys};
}

// The schema is written after ConfigTest's set-up has prepared the root; clearing the read-only
// flag lets writer tests change group views.
void GroupsTest::SetUp() {
  ConfigTest::SetUp();
  write_schema(root_, groups_schema());
  ddl_groups_read_only(0);
}

void GroupsTest::TearDown() {
  ConfigTest::TearDown();
}

} // namespace tavix::testing
