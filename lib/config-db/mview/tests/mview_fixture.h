// Ephemeral instances as a writer leaves them, for the merge-view tests: a
// schema with a choice, a placeholder at the root, "groups", "apply-*"
// statements, a delta list and a plain list; and a writer that builds or
// changes a configuration database file in a child process through the
// store's own calls, committing a versioned instance the way the writer does
// (deletion set closed, header version counter advanced).
#ifndef TAVIX_LIB_CONFIG_DB_MVIEW_TESTS_MVIEW_FIXTURE_H
#define TAVIX_LIB_CONFIG_DB_MVIEW_TESTS_MVIEW_FIXTURE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "ddl_store.h"

namespace tavix::testing {

extern const char *const kMviewSchema;

// Store calls available inside a writer's body.
class Writer {
public:
  explicit Writer(void *db) : db_(db) {}
  void *db() const { return db_; }
  void *root() const { return db_root_get(db_); }
  // Finds or creates the child named name (with identifiers for a list
  // element) below parent.
  void *make(void *parent, const char *name, std::vector<const char *> idents = {});
  void set(void *obj, const char *name, const char *text);
  // Deletes obj (recording the deletion); true when deleted.
  bool remove(void *obj);
  void release_all();
  // Records the package sequence and a commit that notified every daemon, as
  // the committer leaves the static database.
  void sequences(uint32_t daemon_sequence);

private:
  void *db_;
  std::vector<void *> held_;
};

// The schema node named name below parent (the configuration root for NULL).
ddl_node_t *child_node(ddl_node_t *parent, const char *name);

// Runs body in a child process on the database at path (created when
// missing, with the header kind given); commits is the number of times the
// version counter advances afterwards (versioned files). Fails the test when
// the child fails.
void write_db(const std::string &schema, const std::string &path, uint32_t kind, int commits,
              const std::function<void(Writer &)> &body);

// A test with the merge-view schema written and the merge-view objects
// counted back to their starting number.
class MviewTest : public ConfigTest {
protected:
  void SetUp() override;
  void TearDown() override;
  std::string schema() const { return root_.path("/var/run/db/schema.db"); }
  // Instance file paths under the root.
  std::string listed(const char *name) const;
  std::string in_dir(const char *name) const;
  std::string default_instance() const { return root_.path("/var/run/db/veltrin.eph.data"); }
  std::string committed() const { return root_.path("/var/run/db/veltrin.data"); }
  // A live versioned instance holding system/host-name = host.
  void live(const std::string &path, const char *host);
  long mviews_at_start_ = 0;
};

// The text value of an attribute object.
std::string value_of(void *attr);

} // namespace tavix::testing

#endif
