// The well-known path table: every entry's exported getter and setter, its default,
// and which entries the two bulk operations move. The expected table below is written
// out independently of the library's list, so a wrong default, a swapped slot or a
// wrong bulk mark shows up here.
#include "path_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// One row per path: its getter, its setter, the expected default, and the marks telling which bulk
// operations move it.
struct Entry {
  const char *name;
  const char *(*get)(void);
  char *(*set)(const char *);
  const char *dflt;
  bool prefixed; // moved by path_set_prefix
  bool dbfile;   // re-pointed by path_set_db_files
};

// clang-format off
const Entry kTable[] = {
    {"cli", path_veltrin_cli, path_set_veltrin_cli, "/usr/sbin/cli", true, false},
    {"conf", path_veltrin_conf, path_set_veltrin_conf, "/config/veltrin.conf", true, false},
    {"prop_conf", path_veltrin_prop_conf, path_set_veltrin_prop_conf, "/config/veltrin-prop.conf", false, false},
    {"conf_lcc", path_veltrin_conf_lcc, path_set_veltrin_conf_lcc, "/config/veltrin.conf.lcc", true, false},
    {"conf_lcc_new", path_veltrin_conf_lcc_new, path_set_veltrin_conf_lcc_new, "/config/veltrin.conf.lcc+", true, false},
    {"conf_new", path_veltrin_conf_new, path_set_veltrin_conf_new, "/config/veltrin.conf+", true, false},
    {"kivoproc", path_veltrin_kivoproc, path_set_veltrin_kivoproc, "/usr/libexec/ui/kivoproc", true, false},
    {"tamscript", path_veltrin_tamscript, path_set_veltrin_tamscript, "/usr/libexec/ui/tamscript", true, false},
    {"tamscript_dir", path_veltrin_tamscript_dir, path_set_veltrin_tamscript_dir, "/var/run/scripts/commit/", true, false},
    {"op_script_dir", path_veltrin_op_script_dir, path_set_veltrin_op_script_dir, "/var/run/scripts/op/", true, false},
    {"event_script_dir", path_veltrin_event_script_dir, path_set_veltrin_event_script_dir, "/var/run/scripts/event/", false, false},
    {"snmp_script_dir", path_veltrin_snmp_script_dir, path_set_veltrin_snmp_script_dir, "/var/db/scripts/snmp/", false, false},
    {"skiv_script_dir", path_veltrin_skiv_script_dir, path_set_veltrin_skiv_script_dir, "/var/db/scripts/skiv/", true, false},
    {"tamscript_out_dir", path_veltrin_tamscript_out_dir, path_set_veltrin_tamscript_out_dir, "/var/run/", true, false},
    {"data", path_veltrin_data, path_set_veltrin_data, "/var/run/db/veltrin.data", true, true},
    {"data_new", path_veltrin_data_new, path_set_veltrin_data_new, "/var/run/db/veltrin.data+", true, true},
    {"prop_data", path_veltrin_prop_data, path_set_veltrin_prop_data, "/var/run/db/veltrin-prop.data", false, false},
    {"save", path_veltrin_save, path_set_veltrin_save, "/var/run/db/veltrin.save", true, true},
    {"save_new", path_veltrin_save_new, path_set_veltrin_save_new, "/var/run/db/veltrin.save+", true, true},
    {"db", path_veltrin_db, path_set_veltrin_db, "/var/run/db/veltrin.db", true, true},
    {"bindo_db", path_veltrin_bindo_db, path_set_veltrin_bindo_db, "/var/run/db/bindo.db", true, false},
    {"bindo_db_new", path_veltrin_bindo_db_new, path_set_veltrin_bindo_db_new, "/var/run/db/bindo.db+", true, false},
    {"db_test", path_veltrin_db_test, path_set_veltrin_db_test, "/var/run/db/test.db", true, false},
    {"lr_db", path_veltrin_lr_db, path_set_veltrin_lr_db, "/var/run/db/lr-veltrin.db", true, false},
    {"db_lock", path_veltrin_db_lock, path_set_veltrin_db_lock, "/var/run/db/.db_lock", true, false},
    {"schema_db_lock", path_veltrin_schema_db_lock, path_set_veltrin_schema_db_lock, "/var/run/db/.schema_db_lock", true, false},
    {"new_schema_db", path_veltrin_new_schema_db, path_set_veltrin_new_schema_db, "/var/etc/new_schema_db", true, false},
    {"dyn", path_veltrin_dyn, path_set_veltrin_dyn, "/var/run/db/veltrin.dyn", true, true},
    {"eph", path_veltrin_eph, path_set_veltrin_eph, "/var/run/db/veltrin.eph", true, true},
    {"ephconf", path_veltrin_ephconf, path_set_veltrin_ephconf, "/var/etc/ephinst.conf", true, false},
    {"must_log", path_veltrin_must_log, path_set_veltrin_must_log, "/var/run/must.log", true, false},
    {"dbase_schema", path_veltrin_dbase_schema, path_set_veltrin_dbase_schema, "/var/run/db/schema.db", true, true},
    {"dbase_schema_cache", path_veltrin_dbase_schema_cache, path_set_veltrin_dbase_schema_cache, "/var/run/db/schema.db.cache", true, true},
    {"dbase_alarm", path_veltrin_dbase_alarm, path_set_veltrin_dbase_alarm, "/var/db/alarm.db", true, false},
    {"dir", path_veltrin_dir, path_set_veltrin_dir, "/config/", true, false},
    {"dbdir", path_veltrin_dbdir, path_set_veltrin_dbdir, "/var/db/", true, false},
    {"run_db", path_veltrin_run_db, path_set_veltrin_run_db, "/var/run/db/", true, false},
    {"old_dir", path_veltrin_old_dir, path_set_veltrin_old_dir, "/var/db/config/", true, false},
    {"old_conf", path_veltrin_old_conf, path_set_veltrin_old_conf, "/var/db/config/veltrin.conf", true, false},
    {"new_schema_db_dir_prefix", path_veltrin_new_schema_db_dir_prefix, path_set_veltrin_new_schema_db_dir_prefix, "", false, true},
    {"prefix", path_veltrin_prefix, path_set_veltrin_prefix, "/", true, false},
    {"usr_lib", path_veltrin_usr_lib, path_set_veltrin_usr_lib, "/usr/lib/", true, false},
    {"tavix_defaults_dir", path_veltrin_tavix_defaults_dir, path_set_veltrin_tavix_defaults_dir, "/etc/config/", true, false},
    {"private_dbdir", path_veltrin_private_dbdir, path_set_veltrin_private_dbdir, "/var/run/db/private/", true, false},
    {"product_conf", path_veltrin_product_conf, path_set_veltrin_product_conf, "/etc/product.conf", true, false},
    {"pkg_dir", path_veltrin_pkg_dir, path_set_veltrin_pkg_dir, "/etc/db/pkg", true, false},
    {"log_commits", path_veltrin_log_commits, path_set_veltrin_log_commits, "/var/db/commits", true, false},
    {"log_commits_new", path_veltrin_log_commits_new, path_set_veltrin_log_commits_new, "/var/db/commits+", true, false},
    {"cond_grp_commit", path_veltrin_cond_grp_commit, path_set_veltrin_cond_grp_commit, "/var/run/cond_grp_commit", true, false},
    {"stamd", path_veltrin_stamd, path_set_veltrin_stamd, "/usr/sbin/stamd", true, false},
    {"bindo", path_veltrin_bindo, path_set_veltrin_bindo, "/usr/sbin/bindo", true, false},
    {"tesdiff", path_veltrin_tesdiff, path_set_veltrin_tesdiff, "/usr/sbin/tesdiff", true, false},
    {"commit_queue", path_veltrin_commit_queue, path_set_veltrin_commit_queue, "/var/db/commit-queue", true, false},
    {"log_dir", path_veltrin_log_dir, path_set_veltrin_log_dir, "/var/log/", true, false},
    {"cdg_db", path_veltrin_cdg_db, path_set_veltrin_cdg_db, "/var/run/db/cdg.db", true, true},
    {"cdg_db_new", path_veltrin_cdg_db_new, path_set_veltrin_cdg_db_new, "/var/run/db/cdg.db+", true, true},
    {"zaimd", path_veltrin_zaimd, path_set_veltrin_zaimd, "/usr/sbin/zaimd", true, false},
    {"eph_dir", path_veltrin_eph_dir, path_set_veltrin_eph_dir, "/var/run/db/eph/", true, false},
    {"disable_def_eph", path_veltrin_disable_def_eph, path_set_veltrin_disable_def_eph, "/var/etc/disable_def_eph", false, false},
    {"enable_process_data", path_veltrin_enable_process_data, path_set_veltrin_enable_process_data, "/var/run/db/enable-process.data", true, true},
    {"enable_process_data_new", path_veltrin_enable_process_data_new, path_set_veltrin_enable_process_data_new, "/var/run/db/enable-process.data+", true, true},
    {"daemon_notification_map", path_veltrin_daemon_notification_map, path_set_veltrin_daemon_notification_map, "/var/run/db/daemon_notification_map.data", true, true},
    {"dbase_render", path_veltrin_dbase_render, path_set_veltrin_dbase_render, "/var/run/db/render.db", true, false},
    {"edflags_map", path_veltrin_edflags_map, path_set_veltrin_edflags_map, "/var/run/db/edflags_map.data", true, true},
    {"zic", path_veltrin_zic, path_set_veltrin_zic, "/usr/sbin/zic", true, false},
    {"db_resize", path_veltrin_db_resize, path_set_veltrin_db_resize, "/var/run/db/veltrin.db.resize", true, false},
    {"sync_other_re", path_veltrin_sync_other_re, path_set_veltrin_sync_other_re, "/var/run/sync_other_re", true, false},
    {"qdm_platform_conf", path_veltrin_qdm_platform_conf, path_set_veltrin_qdm_platform_conf, "/var/third-party/cfg/qdm/platform_attributes.conf", true, false},
    {"qdm_interface_check", path_veltrin_qdm_interface_check, path_set_veltrin_qdm_interface_check, "/var/third-party/cfg/qdm/platform_interface.conf", true, false},
    {"qenu_controller_file", path_veltrin_qenu_controller_file, path_set_veltrin_qenu_controller_file, "/var/db/qenu-controller", true, false},
    {"qenu_satellite_file", path_veltrin_qenu_satellite_file, path_set_veltrin_qenu_satellite_file, "/var/db/qenu-satellite", true, false},
    {"tamble_dir", path_veltrin_tamble_dir, path_set_veltrin_tamble_dir, "/var/db/tamble/", true, false},
    {"tamble_qdm", path_veltrin_tamble_qdm, path_set_veltrin_tamble_qdm, "/var/db/tamble/qdm/", true, false},
    {"tamble_qcp_file", path_veltrin_tamble_qcp_file, path_set_veltrin_tamble_qcp_file, "/var/db/tamble/mode-qcp", true, false},
    {"tamble_qdm_file", path_veltrin_tamble_qdm_file, path_set_veltrin_tamble_qdm_file, "/var/db/tamble/mode-qdm", true, false},
    {"tamble_opt_qdm", path_veltrin_tamble_opt_qdm, path_set_veltrin_tamble_opt_qdm, "/opt/lib/qdm/", true, false},
    {"qdm_render_in_qcp", path_veltrin_qdm_render_in_qcp, path_set_veltrin_qdm_render_in_qcp, "/opt/lib/qdm/render/", true, false},
    {"qdm_tlv_in_qcp", path_veltrin_qdm_tlv_in_qcp, path_set_veltrin_qdm_tlv_in_qcp, "/opt/lib/qdm/dd/", true, false},
    {"tamble_qdm_conf", path_veltrin_tamble_qdm_conf, path_set_veltrin_tamble_qdm_conf, "/var/db/tamble/qdm/qdm.conf", true, false},
    {"tamble_qdm_conf_new", path_veltrin_tamble_qdm_conf_new, path_set_veltrin_tamble_qdm_conf_new, "/var/db/tamble/qdm/qdm.conf+", true, false},
    {"extra_config_qdm", path_veltrin_extra_config_qdm, path_set_veltrin_extra_config_qdm, "/config/upgrade-config/qdm.text", true, false},
    {"extra_config_qenu", path_veltrin_extra_config_qenu, path_set_veltrin_extra_config_qenu, "/config/upgrade-config/qenu.text", true, false},
    {"qdm_init_conf", path_veltrin_qdm_init_conf, path_set_veltrin_qdm_init_conf, "/var/db/tamble/qdm/init.conf", true, false},
    {"yangs_dir", path_veltrin_yangs_dir, path_set_veltrin_yangs_dir, "/var/run/db/yangs", true, false},
    {"family_yangs_dir", path_veltrin_family_yangs_dir, path_set_veltrin_family_yangs_dir, "/usr/libdata/yangs/no-ext", true, false},
    {"family_yangs_ext_dir", path_veltrin_family_yangs_ext_dir, path_set_veltrin_family_yangs_ext_dir, "/usr/libdata/yangs/ext", true, false},
    {"config_yang_list", path_veltrin_config_yang_list, path_set_veltrin_config_yang_list, "/usr/libdata/yangs/config-yang-list.xml", true, false},
    {"pending_device_yang", path_veltrin_pending_device_yang, path_set_veltrin_pending_device_yang, "/var/run/db/.pending_device_yang", true, false},
    {"yang_pkg_dir", path_veltrin_yang_pkg_dir, path_set_veltrin_yang_pkg_dir, "/opt/yang-pkg/", true, false},
    {"disabled_daemons", path_veltrin_disabled_daemons, path_set_veltrin_disabled_daemons, "/var/run/db/disabled-daemons", false, false},
    {"disabled_daemons_new", path_veltrin_disabled_daemons_new, path_set_veltrin_disabled_daemons_new, "/var/run/db/disabled-daemons+", false, false},
    {"qdm_hosts", path_veltrin_qdm_hosts, path_set_veltrin_qdm_hosts, "/etc/hosts", true, false},
    {"commit_activation_ipcfile", path_veltrin_commit_activation_ipcfile, path_set_veltrin_commit_activation_ipcfile, "/var/run/db/commit_activate", true, true},
    {"opt_lib_render", path_veltrin_opt_lib_render, path_set_veltrin_opt_lib_render, "/opt/lib/render/", true, false},
    {"enable_compact_json", path_veltrin_enable_compact_json, path_set_veltrin_enable_compact_json, "/var/etc/enable_compact_json", false, true},
    {"recover_mode", path_veltrin_recover_mode, path_set_veltrin_recover_mode, "/config/recovery-mode", false, false},
    {"test_conf", path_veltrin_test_conf, path_set_veltrin_test_conf, "/var/run/db/test-conf", false, false},
};
// clang-format on

// Expected value of every entry, given what the last bulk operation or set did.
using Expect = std::string (*)(const Entry &);

// Compares every entry's current value with f(e); f is a captureless lambda converted to the
// Expect pointer type, and each mismatch is traced with the entry name.
void expect_all(Expect f) {
  for (const Entry &e : kTable) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(std::string(e.get()), f(e));
  }
}

// The table is process state: every test leaves it at the defaults again.
class PathTableTest : public ::testing::Test {
protected:
  // Every setter runs with its default, including the prefix entry itself, so changes by a bulk
  // operation are undone too and no test sees another's values.
  void TearDown() override {
    for (const Entry &e : kTable)
      e.set(e.dflt);
  }
};

// Counts check the hand-written table: 97 distinct names, 86 rows moved by the prefix and 18 by
// the database operation, before every getter is compared with its default.
TEST_F(PathTableTest, DefaultsOfAll97Entries) {
  ASSERT_EQ(std::size(kTable), 97u);
  std::set<std::string> names;
  int prefixed = 0, dbfile = 0;
  for (const Entry &e : kTable) {
    names.insert(e.name);
    prefixed += e.prefixed;
    dbfile += e.dbfile;
  }
  EXPECT_EQ(names.size(), 97u);
  EXPECT_EQ(prefixed, 86);
  EXPECT_EQ(dbfile, 18);
  expect_all([](const Entry &e) { return std::string(e.dflt); });
}

// Each setter is tried alone: it returns its own copy rather than the caller's pointer, the getter
// then returns that copy, the pointer read before still holds the default, and every other entry
// keeps its default.
TEST_F(PathTableTest, EachSetterChangesOnlyItsOwnEntry) {
  for (const Entry &e : kTable) {
    SCOPED_TRACE(e.name);
    const char *before = e.get();
    std::string value = std::string("/set/") + e.name;
    char *copy = e.set(value.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, value.c_str());
    EXPECT_EQ(e.get(), copy);
    EXPECT_STREQ(before, e.dflt); // an earlier result stays readable
    for (const Entry &o : kTable) {
      if (&o != &e) {
        EXPECT_STREQ(o.get(), o.dflt) << o.name;
      }
    }
    // Restored at once so the next iteration's check that the others are unchanged starts from
    // defaults.
    e.set(e.dflt);
  }
}

// A 2000-character path is cut to 1024 characters; null is refused with nullptr and the getter
// still returns the earlier copy.
TEST_F(PathTableTest, SetterCopiesAtMost1024AndRejectsNull) {
  std::string longpath(2000, 'a');
  char *copy = path_set_veltrin_conf(longpath.c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::strlen(copy), 1024u);
  EXPECT_EQ(path_set_veltrin_conf(nullptr), nullptr);
  EXPECT_EQ(path_veltrin_conf(), copy);
}

// The second prefix is applied to the defaults, not to "/tmp/first" paths: "/tmp/x" plus the
// prefix entry's default "/" gives "/tmp/x/", plus "/var/run/db/veltrin.db" gives the db path;
// unmarked rows such as test_conf keep their defaults.
TEST_F(PathTableTest, PrefixMovesMarkedEntriesFromTheirDefaults) {
  EXPECT_STREQ(path_veltrin_prefix(), "/");
  path_set_prefix("/tmp/first");
  char *last = path_set_prefix("/tmp/x");
  EXPECT_STREQ(path_veltrin_prefix(), "/tmp/x/");
  EXPECT_STREQ(path_veltrin_db(), "/tmp/x/var/run/db/veltrin.db");
  EXPECT_STREQ(path_veltrin_test_conf(), "/var/run/db/test-conf");
  // The returned pointer is the copy made for the last marked row in table order, opt_lib_render,
  // since the three rows after it are unmarked.
  EXPECT_EQ(last, path_veltrin_opt_lib_render());
  expect_all([](const Entry &e) {
    return e.prefixed ? std::string("/tmp/x") + e.dflt : std::string(e.dflt);
  });
}

// "/", empty and null each return nullptr and change nothing; after "/r", a later "/" does not
// undo it, so the prefix entry stays "/r/".
TEST_F(PathTableTest, PrefixSlashOrEmptyChangesNothing) {
  for (const char *p : {"/", "", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(p ? p : "NULL");
    EXPECT_EQ(path_set_prefix(p), nullptr);
    expect_all([](const Entry &e) { return std::string(e.dflt); });
  }
  path_set_prefix("/r");
  EXPECT_EQ(path_set_prefix("/"), nullptr);
  EXPECT_STREQ(path_veltrin_prefix(), "/r/");
}

// Each moved path is cut to 1023 characters: the 1010-character prefix plus the 22-character
// "/var/run/db/veltrin.db" makes 1032, so its last 9 are dropped.
TEST_F(PathTableTest, PrefixCutsEachPathTo1023) {
  std::string prefix(1010, 'p');
  prefix[0] = '/';
  path_set_prefix(prefix.c_str());
  expect_all([](const Entry &e) {
    if (!e.prefixed)
      return std::string(e.dflt);
    std::string p(1010, 'p');
    p[0] = '/';
    return (p + e.dflt).substr(0, 1023);
  });
}

// With "/pfx" already set, "/data" is put in front of the defaults of the 18 marked rows, ignoring
// the prefix: the directory row has an empty default and becomes "/data" itself, the other 17
// become "/data" plus their default.
TEST_F(PathTableTest, DbFilesRepointsTheDirectoryAnd17Files) {
  path_set_prefix("/pfx");
  char *last = path_set_db_files("/data");
  // enable_compact_json is the last marked row in table order, so its copy is returned.
  EXPECT_EQ(last, path_veltrin_enable_compact_json());
  EXPECT_STREQ(path_veltrin_new_schema_db_dir_prefix(), "/data");
  EXPECT_STREQ(path_veltrin_data_new(), "/data/var/run/db/veltrin.data+");
  EXPECT_STREQ(path_veltrin_cdg_db(), "/data/var/run/db/cdg.db");
  EXPECT_STREQ(path_veltrin_cdg_db_new(), "/data/var/run/db/cdg.db+");
  EXPECT_STREQ(path_veltrin_conf(), "/pfx/config/veltrin.conf");
  // The files are placed under the directory from their defaults, not the prefixed paths.
  expect_all([](const Entry &e) {
    if (e.dbfile)
      return std::string("/data") + e.dflt;
    return e.prefixed ? std::string("/pfx") + e.dflt : std::string(e.dflt);
  });

  // "/" and null are refused with nullptr and leave the "/data" paths in place.
  EXPECT_EQ(path_set_db_files("/"), nullptr);
  EXPECT_EQ(path_set_db_files(nullptr), nullptr);
  EXPECT_STREQ(path_veltrin_cdg_db(), "/data/var/run/db/cdg.db");

  // An empty directory restores the defaults of the database entries.
  EXPECT_NE(path_set_db_files(""), nullptr);
  EXPECT_STREQ(path_veltrin_new_schema_db_dir_prefix(), "");
  for (const Entry &e : kTable) {
    if (e.dbfile) {
      EXPECT_STREQ(e.get(), e.dflt) << e.name;
    }
  }
}

// Each formatter joins the current directory value, "lr/", the given name and a file name; like
// snprintf it returns the full length even when the buffer is smaller.
TEST_F(PathTableTest, LogicalRouterFormatters) {
  using Fmt = int (*)(const char *, char *, size_t);
  struct Case {
    Fmt fn;
    const char *want;
  } cases[] = {
      {path_lr_veltrin_conf, "/config/lr/lr1/veltrin.conf"},
      {path_lr_veltrin_conf_new, "/config/lr/lr1/veltrin.conf+"},
      {path_lr_veltrin_old_conf, "/var/db/config/lr/lr1/veltrin.conf"},
      {path_lr_log_commit, "/var/db/lr/lr1/commits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    char buf[64];
    EXPECT_EQ(c.fn("lr1", buf, sizeof buf), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(buf, c.want);
    char small[10];
    // A 10-byte buffer holds the first 9 characters and the terminator, while the length returned
    // is still the full one.
    EXPECT_EQ(c.fn("lr1", small, sizeof small), static_cast<int>(std::strlen(c.want)));
    EXPECT_EQ(std::string(small), std::string(c.want, 9));
    std::memset(buf, 'z', sizeof buf);
    // A null name returns 0 and leaves the buffer untouched, shown by the 'z' fill surviving.
    EXPECT_EQ(c.fn(nullptr, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 'z');
  }
  // The current values are used, not the defaults.
  path_set_veltrin_dir("/c/");
  path_set_veltrin_old_dir("/o/");
  path_set_veltrin_dbdir("/d/");
  char buf[64];
  path_lr_veltrin_conf("a", buf, sizeof buf);
  EXPECT_STREQ(buf, "/c/lr/a/veltrin.conf");
  path_lr_veltrin_old_conf("a", buf, sizeof buf);
  EXPECT_STREQ(buf, "/o/lr/a/veltrin.conf");
  path_lr_log_commit("a", buf, sizeof buf);
  EXPECT_STREQ(buf, "/d/lr/a/commits");
}

} // namespace
