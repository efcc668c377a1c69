/*
 * Builds a test configuration from a schema description. write_schema turns the description into
 * the schema file under the test root. A Committer, made after that file exists, loads the schema,
 * opens or creates the data file, makes objects and sets attributes by schema path, and writes
 * package and daemon sequence words. commit() then drops its object references and syncs and
 * closes both. ConfigTest sets hw.physmem to 200 MiB in the sysctl store and, after each test,
 * compares pool holds and groups views with their counts at set-up.
 */
#include "config_fixture.h"

#include <string.h>

#include <stdexcept>

#include "ddl_access.h"
#include "ddl_groups.h"
#include "ppool.h"
#include "schema_client.h"
#include "sysctl_store.h"

namespace tavix::testing {

// One statement per line: packages, daemons and roots first, then each node by its full path with
// its type, model, flags and sizes. It is the default description write_schema hands to
// SchemaBuilder.
const char *const kAccessSchema = R"(
package qkernel 0xb85c0935
package tavix-appaccel 1
daemon portiqd
daemon orben
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/system type=object model=2 flags=config,allow-struct notify=2
node veltrin-config/system/host-name type=string flags=config value-size=256 model=1 eaid=0:7
node veltrin-config/system/port type=uint flags=config value-size=4 model=1 eaid=0:9
node veltrin-config/system/timeout type=uint flags=config value-size=4 model=1 default=30
node veltrin-config/system/motd type=string flags=config value-size=6000 model=1 default="hello"
node veltrin-config/system/mode type=string flags=config value-size=64 model=1 product-support=0
node veltrin-config/system/address type=ipv4prefix flags=config value-size=8 model=1
node veltrin-config/system/mgmt type=interface-name flags=config value-size=64 model=1
node veltrin-config/system/label type=string flags=config value-size=64 model=1
node veltrin-config/system/choice type=string flags=config,nokeyword value-size=64 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list nidents=1 eaid-map=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1 eaid=0:3
node veltrin-config/interfaces/interface/mtu type=uint flags=config value-size=4 model=1 eaid=0:5
node veltrin-config/interfaces/interface/description type=string flags=config value-size=256 model=1
node veltrin-config/routing type=object model=2 flags=config
node veltrin-config/routing/route type=object model=8 flags=config,setof,list nidents=2
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/metric type=uint flags=config,identmatch,identifier value-size=4 model=1
node veltrin-config/routing/route/next-hop type=string flags=config value-size=64 model=1
node veltrin-config/products type=object model=2 flags=config
node veltrin-config/products/only-7 type=string flags=config value-size=8 model=1 products=7
node veltrin-config/products/line-1 type=string flags=config value-size=8 model=1 products=271
node veltrin-config/products/not-7 type=string flags=config value-size=8 model=1 products-exclude=7
node veltrin-config/products/dyn-ok type=string flags=config,twig-dynamic-db-ok value-size=8 model=1
node veltrin-config/products/no-eph type=string flags=config,ephemeral-db-exclude value-size=8 model=1
node veltrin-config/groups type=object model=2 flags=config
)";

namespace {
// write_schema and every Committer build the path here, so a Committer finds the file that
// write_schema made under the same root.
std::string schema_path(const TempRoot &root) {
  return root.path("/var/run/db/schema.db");
}
} // namespace

// The directory is made before writing. A nonzero return from write_file becomes an exception that
// carries the builder's error text.
void write_schema(const TempRoot &root, const char *description, uint32_t) {
  root.mkdirs("/var/run/db");
  SchemaBuilder b(description);
  std::string err;
  if (b.write_file(schema_path(root), &err) != 0)
    throw std::runtime_error("schema file: " + err);
}

// The schema is opened before the data file because objects are made against its nodes.
// db_initialize runs only when db_open2 reports that it created the file, so an existing file is
// opened as it is.
Committer::Committer(const TempRoot &root, const char *sys_path) {
  if (ddl_schema_open(schema_path(root).c_str(), nullptr, 0) != 0)
    throw std::runtime_error("schema open failed");
  root.mkdirs("/var/run/db");
  int created = 0;
  db_ = db_open2(root.path(sys_path).c_str(), &created, nullptr, DBM_O_CREATE, 0);
  if (!db_)
    throw std::runtime_error("database open failed");
  if (created)
    db_initialize(db_);
}

// A committer that was never committed is committed here, so dropping it still leaves a synced,
// closed file. After commit() db_ is null and this does nothing.
Committer::~Committer() {
  if (db_)
    commit();
}

void *Committer::root() const {
  return db_root_get(db_);
}

// At most 16 identifiers are copied into the array given to the store, and further ones are
// ignored. An empty list passes no array at all.
void *Committer::make(void *parent, const char *node_path, std::vector<const char *> idents,
                      uint32_t make_flags) {
  const char *texts[16] = {};
  for (size_t i = 0; i < idents.size() && i < 16; i++)
    texts[i] = idents[i];
  // full is used only in the error messages.
  std::string full = std::string("veltrin-config/") + node_path;
  // Walk the schema by names from the configuration root.
  ddl_node_t *node = dnp_find_root_config();
  // Each slash-separated segment is looked up among the children of the node reached so far. For
  // example "interfaces/interface" matches "interfaces" under the root, then "interface" under it.
  // An unknown segment makes node null, which ends the walk and throws below.
  size_t from = 0;
  std::string rest = node_path;
  while (node && from <= rest.size()) {
    size_t slash = rest.find('/', from);
    std::string name =
        rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    ddl_node_t *next = nullptr;
    // Children form an array that ends at an entry with no name. There is no break, so a later
    // child of the same name replaces an earlier match.
    for (ddl_node_t *c = ddl_node_children(node); c && c->dn_name; c++)
      if (name == ddl_node_name(c))
        next = c;
    node = next;
    if (slash == std::string::npos)
      break;
    from = slash + 1;
  }
  if (!node)
    throw std::runtime_error("no node " + full);
  uint32_t flags = make_flags;
  void *o = db_object_make(db_, parent, node, idents.empty() ? nullptr : texts, nullptr, nullptr,
                           &flags, 0);
  if (!o)
    throw std::runtime_error("could not make " + full);
  // Held so that commit() can drop the reference; the caller does not release it.
  held_.push_back(o);
  return o;
}

void Committer::set(void *obj, const char *node_path, const char *text, uint32_t set_flags) {
  // Only the last segment of node_path is looked up, and only among the children of obj's own
  // schema node, found from the object's id. The earlier segments appear only in the error
  // message. For example "system/port" on the system object looks up "port".
  const char *leaf = strrchr(node_path, '/');
  leaf = leaf ? leaf + 1 : node_path;
  ddl_node_t *node = nullptr;
  ddl_node_t *on = ddl_node_by_id(static_cast<ddl_object_t *>(obj)->do_id);
  for (ddl_node_t *c = ddl_node_children(on); c && c->dn_name; c++)
    if (strcmp(ddl_node_name(c), leaf) == 0)
      node = c;
  // What the store reports during the set is captured and attached to the exception, and capture
  // ends before the throw. A missing leaf fails without calling db_attr_set.
  tavs_capture_begin();
  bool ok = node && db_attr_set(db_, obj, node, text, nullptr, set_flags, 0) == 0;
  std::string why = tavs_capture_text();
  tavs_capture_end();
  if (!ok)
    throw std::runtime_error(std::string("could not set ") + node_path + ": " + why);
}

void Committer::package_sequence(const char *package, uint32_t sequence) {
  int id = package_name_to_index(package);
  if (id < 0)
    throw std::runtime_error("no package");
  // The handle is read as the engine header, and its per-package sequence array is indexed by the
  // package's index. An unknown package throws before anything is written.
  static_cast<dbm_engine_header_t *>(db_)->eh_pkg_seq[id] = sequence;
}

// Daemon d owns bit d%8 of notify byte d/8. For orben, index 3, that is byte 0, mask 0x08. The
// sequence word is written either way; notified sets the bit and otherwise it is cleared.
void Committer::daemon_sequence(const char *daemon, uint32_t sequence, bool notified) {
  uint8_t d = dbs_daemon_name_to_index(daemon);
  db_header_t *h = db_header(db_);
  h->dh_daemon_seq[d] = sequence;
  if (notified)
    h->dh_notify[d / 8] |= uint8_t(1u << (d % 8));
  else
    h->dh_notify[d / 8] &= uint8_t(~(1u << (d % 8)));
}

void Committer::commit() {
  // References are released newest first, so objects made under a parent are let go before it. db_
  // is nulled so the destructor does not commit again, and the schema closes last, after the file
  // that used it.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it)
    db_clear_ref(db_, *it, 1);
  held_.clear();
  db_sync(db_);
  db_close(db_);
  db_ = nullptr;
  ddl_schema_close();
}

void ConfigTest::SetUp() {
  // 200u << 20 is 209715200 (200 MiB), stored as a 4-byte unsigned value. The baselines are read
  // after it, so TearDown compares against the state at test start.
  uint32_t mem = 200u << 20;
  sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
  holds_at_start_ = ppool_holds(nullptr);
  views_at_start_ = ddl_groups_view_count();
}

void ConfigTest::TearDown() {
  // A database left open through dax is closed and tracing is switched off before counting, so
  // what they hold is not counted as left over.
  if (varnel_get_dbmp())
    dax_close_db();
  varnel_trace(nullptr, 0);
  EXPECT_EQ(ppool_holds(nullptr), holds_at_start_) << "pool holds left";
  EXPECT_EQ(ddl_groups_view_count(), views_at_start_) << "groups views left alive";
}

} // namespace tavix::testing
