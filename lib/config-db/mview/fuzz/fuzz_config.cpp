/*
 * Builds, once per process, a temporary system root for the merge-view fuzz targets: it creates
 * the directories, writes and opens a schema from a text description, then writes one static
 * configuration file and two versioned instance files through the store's calls. The make and set
 * helpers find schema nodes through the shared builder, so fixed_root creates the builder before
 * any write runs. Later calls return the cached root without touching the files.
 */
#include "fuzz_config.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "ddl_access.h"
#include "ddl_store.h"
#include "dbm.h"
#include "schema_builder.h"
#include "schema_client.h"
#include "sysctl_store.h"

namespace tavix::varnel_test {

namespace {

const char kSchema[] = R"(
package qkernel 0xb85c0935
daemon portiqd
root veltrin-config type=object model=2 flags=config
root veltrin-config-command
root veltrin-command
node veltrin-config/groups type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/groups/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/system type=object model=2 flags=config
node veltrin-config/system/host-name type=string flags=config value-size=64 model=1 alias=name
node veltrin-config/system/tracing type=toggle flags=config,allow-no value-size=1 model=1
node veltrin-config/interfaces type=object model=2 flags=config
node veltrin-config/interfaces/interface type=object model=6 flags=config,setof,list,delta-list nidents=1
node veltrin-config/interfaces/interface/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/mtu type=uint flags=config value-size=4 model=1
node veltrin-config/interfaces/interface/unit type=object model=6 flags=config,setof,list nidents=1
node veltrin-config/interfaces/interface/unit/name type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/interfaces/interface/unit/family type=string flags=config value-size=64 model=1
node veltrin-config/routing type=object model=2 flags=config
node veltrin-config/routing/route type=object model=8 flags=config,setof,list nidents=2
node veltrin-config/routing/route/prefix type=string flags=config,identmatch,identifier,nokeyword value-size=64 model=1
node veltrin-config/routing/route/metric type=uint flags=config,identmatch,identifier value-size=4 model=1
)";

tavix::testing::SchemaBuilder *g_schema;

void *make(void *db, void *parent, const char *path, const char *a = nullptr,
           const char *b = nullptr) {
  // The identifier list ends at the first null: a alone gives one identifier (interfaces, units),
  // a and b give two (the route, whose nidents is 2).
  const char *texts[3] = {a, b, nullptr};
  uint32_t f = 0x1;
  void *o = db_object_make(db, parent, g_schema->node(path), a ? texts : nullptr, nullptr, nullptr,
                           &f, 0);
  // A failed create aborts, so no fuzz input ever runs against a fixture that was only partly
  // written.
  if (!o)
    abort();
  return o;
}

void set(void *db, void *o, const char *path, const char *text) {
  db_attr_set(db, o, g_schema->node(path), text, nullptr, 0, 0);
}

// A configuration file: the static one with sequences, an instance
// committed once (version counter 2).
void write(const std::string &path, bool instance, const char *tag) {
  int created = 0;
  void *db =
      db_open2(path.c_str(), &created, nullptr, DBM_O_CREATE, instance ? DB_KIND_VERSIONED : 0);
  if (!db)
    abort();
  db_initialize(db);
  // Objects written below are stamped with the file's current header version.
  db_set_traverse_version(db_header(db)->dh_version);
  void *root = db_root_get(db);
  void *sys = make(db, root, "veltrin-config/system");
  set(db, sys, "veltrin-config/system/host-name", tag);
  set(db, sys, "veltrin-config/system/tracing", "tracing");
  void *ifs = make(db, root, "veltrin-config/interfaces");
  for (const char *k : {"ge-0", "ge-1"}) {
    void *e = make(db, ifs, "veltrin-config/interfaces/interface", k);
    set(db, e, "veltrin-config/interfaces/interface/mtu", instance ? "9000" : "1500");
    // Each reference make returns is released once its object is built, children before their
    // parents.
    db_clear_ref(db, make(db, e, "veltrin-config/interfaces/interface/unit", "0"), 0);
    db_clear_ref(db, e, 0);
  }
  void *rts = make(db, root, "veltrin-config/routing");
  db_clear_ref(db, make(db, rts, "veltrin-config/routing/route", "10.0.0.0/8", "5"), 0);
  // The containers are released last, after everything made under them.
  for (void *o : {rts, ifs, sys})
    db_clear_ref(db, o, 0);
  auto *eh = static_cast<dbm_engine_header_t *>(db);
  // An instance has its deletion records cleared and its version counter raised once, which the
  // live-instance test (version above 1) needs; the static file instead records the qkernel
  // package sequence in its engine header.
  if (instance) {
    ddop_clear(db);
    db_header(db)->dh_version++;
  } else {
    eh->eh_pkg_seq[package_name_to_index("qkernel")] = DDL_PACKAGE_QKERNEL_SEQUENCE;
  }
  db_sync(db);
  db_close(db);
}

} // namespace

const std::string &fixed_root() {
  static std::string root;
  // Set only after a complete build, so a later call returns at once.
  if (!root.empty())
    return root;
  char tmpl[] = "/tmp/mview-fuzz-XXXXXX";
  if (!mkdtemp(tmpl))
    abort();
  root = tmpl;
  // The root goes with the process (the store's files are closed by then).
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  // TAVIX_ROOT is set before any path is built, so every store path below resolves under the new
  // root.
  setenv("TAVIX_ROOT", root.c_str(), 1);
  for (const char *d : {"/var", "/var/run", "/var/run/db", "/var/run/db/eph", "/var/etc"})
    mkdir((root + d).c_str(), 0755);
  uint32_t mem = 200u << 20;
  sysctl_store_set("hw.physmem", SYSCTL_KIND_UINT, &mem, 4, 0);
  g_schema = new tavix::testing::SchemaBuilder(kSchema);
  std::string err;
  std::string schema = root + "/var/run/db/schema.db";
  // The schema is open only while the files are written and is closed at the end, so each fuzz
  // target opens it again itself.
  if (g_schema->write_file(schema, &err) != 0 || ddl_schema_open(schema.c_str(), nullptr, 0) != 0)
    abort();
  write(root + "/var/run/db/veltrin.data", false, "static");
  // One instance sits beside the static file under the instance stem, the other in the instance
  // directory.
  write(root + "/var/run/db/veltrin.eph_a.data", true, "a");
  write(root + "/var/run/db/eph/b", true, "b");
  ddl_schema_close();
  return root;
}

} // namespace tavix::varnel_test
