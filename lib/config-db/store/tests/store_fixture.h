// A test database: a schema with every stored model, loaded in memory, and a
// configuration database file under the test's own system root. After every
// test the fixture checks that every object in the tree is held only by its
// parent's link and that no pool hold is left.
#ifndef TAVIX_LIB_CONFIG_DB_STORE_TESTS_STORE_FIXTURE_H
#define TAVIX_LIB_CONFIG_DB_STORE_TESTS_STORE_FIXTURE_H

#include <string>
#include <vector>

#include "ddl_store.h"
#include "schema_builder.h"
#include "temp_root.h"

namespace tavix::varnel_test {

extern const char *const kStoreSchema;

class StoreTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // Opens (creating) the database file; kind DB_KIND_VERSIONED for a
  // versioned one.
  void *open_db(int kind = 0, const char *name = "/var/run/db/veltrin.db");
  void close_db();

  ddl_node_t *node(const char *path) const { return schema_->node(path); }
  void *root() const { return db_root_get(db_); }

  // db_object_make with create; the returned object carries the caller's
  // reference.
  void *make(void *parent, const char *path, std::vector<const char *> idents = {},
             uint32_t flags = 0x1);
  // db_attr_set of the value at path (a schema path) below o: 0 when set.
  int set_value(void *o, const char *path, const char *value) {
    return db_attr_set(db_, o, node(path), value, nullptr, 0, 0);
  }
  // Every object of the subtree with its reference count.
  void collect(void *obj, std::vector<void *> *out) const;

  tavix::testing::SchemaBuilder *schema_ = nullptr;
  void *db_ = nullptr;
  long holds_at_start_ = 0;
};

// The stored object behind a handle the store's interface passes as void *.
inline ddl_object_t *O(void *p) {
  return static_cast<ddl_object_t *>(p);
}

// text followed by more, appended: g++ 12 at -O3 misreads a literal joined in
// front of a temporary string ("d" + std::to_string(k)) as a copy of
// negative length and fails the build.
inline std::string joined(const char *text, const std::string &more) {
  std::string s = text;
  s += more;
  return s;
}

// Marks the subtree of o committed, as the committing process does: deletes
// then leave deletion records.
void commit_all(void *o);

// The kill tests stop a change at every n-th of its points (fault points or
// stores), n from TAVIX_KILL_STRIDE (default 1: every point). Each stop forks
// processes, which under the sanitizers cost several times what they cost in
// Release: CI's sanitizer tree runs them at a stride, its Release tree at
// every point.
int kill_stride();

// The configuration below o as readers of the traverse version see it: node
// names, values in their text form, children in braces.
std::string dump_config(void *db, void *o);

} // namespace tavix::varnel_test

#endif
