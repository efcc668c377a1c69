/*
 * Builds the shared fixture for the store tests: a schema text loaded in memory, a database file
 * opened under the test's own root, and helpers that make objects, walk a subtree, mark it
 * committed and print it as text. SetUp loads the schema and records the pool holds; tests then
 * call open_db, make objects and release their references; TearDown checks reference counts and
 * lock depth, closes the file and unloads the schema. The traverse and start versions are
 * process-wide settings, so TearDown puts both back to 0 for the next test.
 */
#include "store_fixture.h"

#include <sys/stat.h>

#include <cstdlib>

#include "ddl_types.h"
#include "ppool.h"
#include "schema_client.h"
#include "sysctl_store.h"

namespace tavix::varnel_test {

// The schema the tests read nodes from by path: three roots, plain values (two with defaults,
// timeout 30 and motd "hello"), lists keyed by one identifier, a route list keyed by two (prefix
// and metric), and services nodes that name store_test_action for their assign and delete actions.
const char *const kStoreSchema = R"(
package qkernel 7
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/host-name type=string flags=config value-size=256 model=1
node veltrin-config/system/port type=uint flags=config value-size=4 model=1
node veltrin-config/system/secret type=unreadable flags=config,secret value-size=256 model=1
node veltrin-config/system/level type=sint flags=config value-size=4 model=1
node veltrin-config/system/big type=uint64 flags=config value-size=8 model=1
node veltrin-config/system/timeout type=uint flags=config value-size=4 model=1 default=30
node veltrin-config/system/motd type=string flags=config value-size=256 model=1 default="hello"
node veltrin-config/system/master-password type=object model=2 flags=config
node veltrin-config/system/master-password/password-configured type=object model=2 flags=config
node veltrin-config/system/commit type=object model=2 flags=config
node veltrin-config/system/commit/peers type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/system/commit/peers/peer_name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system/commit/peers/user type=string flags=config value-size=64 model=1
node veltrin-config/system/commit/peers/authentication type=string flags=config value-size=256 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/mtu type=uint flags=config value-size=4 model=1
node veltrin-config/interfaces/interface/description type=string flags=config value-size=256 model=1
node veltrin-config/vlans type=object model=2 flags=config
node veltrin-config/vlans/vlan type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/vlans/vlan/id type=uint flags=config,identmatch,identifier,nokeyword value-size=4 model=1
node veltrin-config/vlans/vlan/label type=string flags=config value-size=64 model=1
node veltrin-config/routing type=object model=2 flags=config
node veltrin-config/routing/route type=object model=8 flags=config,setof,list nidents=2
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/metric type=uint flags=config,identmatch,identifier value-size=4 model=1
node veltrin-config/routing/route/next-hop type=string flags=config value-size=64 model=1
node veltrin-config/access type=object model=2 flags=config
node veltrin-config/access/key type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/access/key/value type=string flags=config,identmatch,identifier,nokeyword,secret value-size=64 model=1
node veltrin-config/access/key/scope type=string flags=config value-size=32 model=1
node veltrin-config/groups type=object model=2 flags=config
node veltrin-config/services type=object model=2 flags=config action=pre-assign:__so_lookup__:store_test_action:-1 action=assign:__so_lookup__:store_test_action:-1 action=pre-delete:__so_lookup__:store_test_action:-1 action=delete:__so_lookup__:store_test_action:-1
node veltrin-config/services/ssh type=uint flags=config value-size=4 model=1 action=pre-assign:__so_lookup__:store_test_action:-1 action=assign:__so_lookup__:store_test_action:-1 action=pre-delete:__so_lookup__:store_test_action:-1 action=delete:__so_lookup__:store_test_action:-1
node veltrin-config/policy type=object model=10 flags=config,setof,list nidents=1
node veltrin-config/policy/name type=string flags=config,identmatch,identifier,nokeyword value-size=300 model=1
node veltrin-config/policy/action type=string flags=config value-size=64 model=1
node veltrin-config/cgroups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/cgroups/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/cgroups/when type=object model=2 flags=config
node veltrin-config/cgroups/when/peers type=object model=4 flags=config,setof,list nidents=1
node veltrin-config/cgroups/when/peers/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
)";

void StoreTest::SetUp() {
  schema_ = new tavix::testing::SchemaBuilder(kStoreSchema);
  schema_->load_in_memory();
  // 200 MiB of memory: object-id maps of 0x40000 bytes.
  uint32_t mem = 200u << 20;
  // Set in SetUp, before any test can call open_db.
  sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
  // Taken after the schema load, so holds the loaded schema keeps are part of the baseline that
  // TearDown compares against before it unloads the schema.
  holds_at_start_ = ppool_holds(nullptr);
}

void StoreTest::TearDown() {
  // Skipped when the test already closed the database, since close_db sets db_ to nullptr.
  if (db_) {
    if (void *r = db_root_get(db_)) {
      std::vector<void *> all;
      // Done before close_db, while the root is still reachable through db_.
      collect(r, &all);
      for (void *o : all) {
        const ddl_object_t *h = static_cast<const ddl_object_t *>(o);
        // Held by its parent's link only (the root by the root word).
        EXPECT_EQ(h->do_refcount, 1)
            << "object of node " << ddl_node_name(ddl_node_by_id(h->do_id)) << " oid " << h->do_oid;
      }
    }
    // A nonzero depth means a test or store call left a lock taken.
    EXPECT_EQ(dbm_lock_depth(db_), 0);
    close_db();
  }
  EXPECT_EQ(ppool_holds(nullptr), holds_at_start_);
  // Tests may move both versions, and nothing else resets them between tests.
  db_set_traverse_version(0);
  db_set_start_version(0);
  schema_->unload();
  delete schema_;
}

void *StoreTest::open_db(int kind, const char *name) {
  // The name is mapped below the test's own root, so the default "/var/run/db/veltrin.db" never
  // touches the real system path.
  std::string path = root_.path(name);
  // The directory must exist before db_open2 can create a file in it.
  root_.mkdirs("/var/run/db");
  int created = 0;
  db_ = db_open2(path.c_str(), &created, nullptr, DBM_O_CREATE, kind);
  // Only a freshly created file is initialized; an existing file keeps its contents.
  if (db_ && created)
    db_initialize(db_);
  // A versioned file is read at the version in its header, so the tests see what they just wrote.
  if (db_ && (kind & DB_KIND_VERSIONED))
    db_set_traverse_version(db_header(db_)->dh_version);
  // nullptr when the open failed; tests check this with ASSERT_NE.
  return db_;
}

void StoreTest::close_db() {
  // Safe to call twice: the second call finds db_ null.
  if (db_)
    db_close(db_);
  db_ = nullptr;
}

void *StoreTest::make(void *parent, const char *path, std::vector<const char *> idents,
                      uint32_t flags) {
  // Zero-filled, so every entry after the last identifier is null.
  const char *texts[16] = {};
  // At most 16 identifiers are copied.
  for (size_t i = 0; i < idents.size() && i < 16; i++)
    texts[i] = idents[i];
  // Passed by address to db_object_make, so the caller's flags argument is never written.
  uint32_t f = flags;
  // An empty identifier list is passed as nullptr, as for non-list nodes such as
  // veltrin-config/system.
  return db_object_make(db_, parent, node(path), idents.empty() ? nullptr : texts, nullptr, nullptr,
                        &f, 0);
}

void StoreTest::collect(void *o, std::vector<void *> *out) const {
  // Pre-order: each object goes in before its children, the root first.
  out->push_back(o);
  const dom_model_t *r = dom_row(o);
  for (void *c = r->dm_first_element(db_, o, nullptr, 0, nullptr, DOV_DELETED); c;
       c = r->dm_next_element(db_, o, c, nullptr, 0, nullptr, DOV_DELETED))
    collect(c, out);
}

void commit_all(void *o) {
  auto *h = static_cast<ddl_object_t *>(o);
  // The object is flagged before its children, recursing depth first over every element the model
  // yields with no flags.
  h->do_flags |= DOF_COMMITTED;
  h->do_flags &= ~(DOF_CHANGED | DOF_MARK_CHANGED);
  const dom_model_t *r = dom_row(o);
  for (void *c = r->dm_first_element(nullptr, o, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(nullptr, o, c, nullptr, 0, nullptr, 0))
    commit_all(c);
}

int kill_stride() {
  const char *env = getenv("TAVIX_KILL_STRIDE");
  // Any unset, zero, negative or non-numeric value gives 1; for example "4" gives 4, "0" and "abc"
  // give 1.
  return env && atoi(env) > 0 ? atoi(env) : 1;
}

std::string dump_config(void *db, void *o) {
  auto *h = static_cast<ddl_object_t *>(o);
  ddl_node_t *n = ddl_node_by_id(h->do_id);
  std::string s = n ? ddl_node_name(n) : "?";
  const dom_model_t *r = dom_row(o);
  // A value prints as name=text; a text longer than the 256-byte buffer, or a type without a
  // to_string, leaves text cut or empty.
  if (h->do_model == MODEL_ATTRIB) {
    int length = 0;
    const void *v = r->dm_value(o, n, &length);
    char text[256] = "";
    if (n->dn_type < TYPE_COUNT && type_info[n->dn_type].ti_to_string)
      type_info[n->dn_type].ti_to_string(n, v, text, sizeof text, 0);
    return s + "=" + text;
  }
  std::string kids;
  // Children print space-separated in the model's element order, so a system object holding only
  // port 8080 prints as its name followed by {port=8080}, per the node name.
  for (void *c = r->dm_first_element(db, o, nullptr, 0, nullptr, 0); c;
       c = r->dm_next_element(db, o, c, nullptr, 0, nullptr, 0))
    kids += joined(kids.empty() ? "" : " ", dump_config(db, c));
  return s + "{" + kids + "}";
}

} // namespace tavix::varnel_test
