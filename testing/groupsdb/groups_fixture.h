// A configuration with groups: the schema of the groups tests and a writer of
// configuration and group content through the object store.
//
// The schema's root holds "groups" (a list keyed by the group name) at
// position 0, then "system", "interfaces", "apply-groups" and
// "apply-groups-except". Below "groups <name>" the children mirror the root
// position for position: the name at 0 (where the root has "groups"), copies
// of "system" and "interfaces", and a placeholder holding the group's own
// "apply-groups". Interfaces are an ordered list keyed by name with units
// (an ordered list too) and a placeholder for per-interface "apply-groups";
// "system" holds plain attributes, a choice of two alternatives and a chain
// of simple "nest" objects deep enough for the ancestor limits.
#ifndef TAVIX_TESTING_GROUPSDB_GROUPS_FIXTURE_H
#define TAVIX_TESTING_GROUPSDB_GROUPS_FIXTURE_H

#include <string>
#include <vector>

#include "config_fixture.h"

namespace tavix::testing {

// Levels of the "nest" chain below system (and below each group's system).
inline constexpr int kNestLevels = 70;

// The schema description (built once).
const char *groups_schema();

// Writes configuration and group content; commit() syncs and closes.
class GroupsWriter {
public:
  explicit GroupsWriter(const TempRoot &root) : c_(root) {}
  Committer &committer() { return c_; }
  void *db() const { return c_.db(); }
  void *root() const { return c_.root(); }

  // Configuration objects: path below the root ("interfaces/interface").
  void *make(void *parent, const char *path, std::vector<const char *> idents = {}) {
    return c_.make(parent, path, std::move(idents));
  }
  void set(void *obj, const char *path, const char *text) { c_.set(obj, path, text); }

  // The group element "groups <name>" (made when missing).
  void *group(const char *name);
  // Group content: path below "groups" ("groups/interfaces/interface").
  void *gmake(void *parent, const char *path, std::vector<const char *> idents = {});
  void gset(void *obj, const char *path, const char *text);

  // "apply-groups" values: at the root (holder = root), under an interface
  // or group element (their placeholder), in group content (group = true).
  void apply(void *owner, const std::vector<const char *> &names, bool except = false);
  void gapply(void *owner, const std::vector<const char *> &names, bool except = false);

  // Group G giving a system location, applied at the root, beside the
  // configuration's own system with a host name: G, its system, and the
  // configuration's system.
  struct LocatedGroup {
    void *group, *system, *own;
  };
  LocatedGroup located_group();

  void commit() { c_.commit(); }

private:
  void apply_as(void *owner, const std::vector<const char *> &names, bool except, bool group);
  Committer c_;
};

// A configuration test on the groups schema: the schema file is written at
// set-up; the groups views' read-only flag is cleared for a writer test.
class GroupsTest : public ConfigTest {
protected:
  void SetUp() override;
  void TearDown() override;
  // The stored reference count of a real object.
  static unsigned refs(const void *o) { return static_cast<const ddl_object_t *>(o)->do_refcount; }
};

} // namespace tavix::testing

#endif
