// A configuration as a reader finds it: a schema database file and a
// committed data file written through the object store the way the
// committer leaves them (package sequence words in the engine header,
// per-daemon sequence numbers and notification bits in the user header), and
// a fixture that checks, after every test, that every pool hold taken was
// given back and that no groups view is left alive (the process arena is not
// watched by the address sanitizer, so views are counted where made and
// freed).
#ifndef TAVIX_TESTING_CONFIGDB_CONFIG_FIXTURE_H
#define TAVIX_TESTING_CONFIGDB_CONFIG_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ddl_access.h"
#include "ddl_store.h"
#include "schema_builder.h"
#include "temp_root.h"

namespace tavix::testing {

// Daemons none, vosd, portiqd, orben; package "qkernel" with kPackageSequence;
// a few nodes of each kind under veltrin-config.
extern const char *const kAccessSchema;
inline constexpr uint32_t kPackageSequence = DDL_PACKAGE_QKERNEL_SEQUENCE;

// Writes a configuration database file with the process schema loaded from
// the schema file; what it writes is committed (synced, closed) by commit().
class Committer {
public:
  // sys_path resolves under the current system root; the file is created
  // when missing. The schema file must exist.
  explicit Committer(const TempRoot &root, const char *sys_path = "/var/run/db/veltrin.data");
  ~Committer();
  Committer(const Committer &) = delete;
  Committer &operator=(const Committer &) = delete;

  void *db() const { return db_; }
  void *root() const;
  // Finds or creates the object of node_path (a schema path below
  // veltrin-config) under parent; the returned object is released by the
  // committer itself. flags: the store's construction flags (0x2: group
  // content).
  void *make(void *parent, const char *node_path, std::vector<const char *> idents = {},
             uint32_t flags = 0x1);
  // Sets an attribute of obj from its text (set_flags: DTF_GROUPS for group
  // content).
  void set(void *obj, const char *node_path, const char *text, uint32_t set_flags = 0);
  void package_sequence(const char *package, uint32_t sequence);
  // Records a commit for a daemon: its sequence word and notification bit.
  void daemon_sequence(const char *daemon, uint32_t sequence, bool notified);
  // Syncs and closes the file and the schema.
  void commit();

private:
  void *db_ = nullptr;
  std::vector<void *> held_;
};

// Writes the schema file at its default path under the root.
void write_schema(const TempRoot &root, const char *description = kAccessSchema,
                  uint32_t package_sequence = kPackageSequence);

// A test with its own system root and the hold and view checks at the end.
class ConfigTest : public RootedTest {
protected:
  void SetUp() override;
  void TearDown() override;

  long holds_at_start_ = 0;
  long views_at_start_ = 0;
};

} // namespace tavix::testing

#endif
