// Opening and closing the configuration for a daemon: the access state, the
// shared lock on the schema lock file held for the whole open, the schema
// open with the package sequence, the choice of opener (merged view, pooled
// open, plain open), binding the handle, the close, the access trace and the
// dax_ wrappers. A second open while one is open fails before anything of the
// first changes; the lock is released on every path out of the open.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlfcn.h>

#include "access_internal.h"
#include "compat.h"
#include "ddl_util.h"
#include "ppool.h"
#include "schema_client.h"
#include "sysctl_store.h"
#include "sysroot.h"

// The process-wide access state: a non-null das_dbmp marks an open database, and each open entry
// point in this file returns kAlreadyOpen while it is set.
das_t das;
// Holds the tree of structures handed out, the cached root object and dast_msg, the buffer that
// error returns from the opens point into.
dasthread_t dasthread;

namespace tavix::varnel::access {
// Zeroed by each varnel_open_db and read by the count functions at the end of this file.
Counters g_count;
}

using namespace tavix::varnel::access;
using tavix::varnel::path_entry;

namespace {

// Passed as the sequence, it also makes ddl_schema_open receive 0 instead of the sequence.
constexpr uint32_t kNoSequenceCheck = 0xfffffffeu; // -2: the package check is off
// Size and count handed to trace_file_open for the trace files.
constexpr size_t kTraceFileSize = 0x80000;
constexpr int kTraceFiles = 4;
// A trace path longer than this is cut to this many characters before it is copied into
// das_trace_path.
constexpr size_t kMaxTracePath = 1024;

// These are static texts: callers get the pointer itself and must not free it.
const char kAlreadyOpen[] = "Database is already open";
const char kNoName[] = "No daemon name was specified";

char *g_dax_name;           // daemon name of the dax_ layer's error reports
void *g_dax_lent;           // handle lent by the management daemon
char g_dax_close_msg[1024]; // dax_close_db's message

std::string data_path() {
  return path_entry("path_veltrin_data", "/var/run/db/veltrin.data");
}
std::string data_new_path() {
  return path_entry("path_veltrin_data_new", "/var/run/db/veltrin.data+");
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One-time setup guarded by dast_initialized: later calls return at once, and structure ids start
// at 1.
void first_use() {
  if (dasthread.dast_initialized)
    return;
  patricia_root_init(&dasthread.dast_structs, 0, sizeof(uint32_t), 0);
  dasthread.dast_initialized = 1;
  dasthread.dast_next_struct_id = 1;
  ddl_groups_read_only(1);
  ddl_set_routing_engine_number(-1);
  ddl_set_chassis_id(-1);
}

// The new-schema-directory file names a directory for every database path
// (first word, at most 64 characters, beginning with "/"); anything else in
// it is ignored. Returns true when the path table was pointed there.
bool use_new_schema_dir() {
  FILE *f = fopen(path_entry("path_veltrin_new_schema_db", "/var/etc/new_schema_db").c_str(), "r");
  if (!f)
    return false;
  // 65 bytes hold the 64 characters that %64s may store plus its terminator.
  char word[65] = "";
  bool used = false;
  if (fscanf(f, "%64s", word) == 1 && word[0] == '/') {
    using set_fn = int (*)(const char *, int);
    // path_set_db_files is looked up at run time; when the process lacks it, the file is ignored
    // and false is returned.
    if (auto set = reinterpret_cast<set_fn>(dlsym(RTLD_DEFAULT, "path_set_db_files"))) {
      set(word, 0);
      used = true;
    }
  }
  fclose(f);
  return used;
}

// The pooled open: a member of the pool, given the plain open's checks.
void *pooled_open(const char *path, uint32_t size1, uint32_t size2, int flag) {
  void *db = ppool_open(path, size1, size2, flag);
  if (!db)
    return nullptr;
  // A failed check takes the handle out of the pool before closing it, the same order
  // varnel_close_db_internal uses.
  if (db_open_check(db, path, 0) != 0) {
    ppool_close(db);
    db_close(db);
    return nullptr;
  }
  return db;
}

void close_alias_map() {
  if (das.das_if_alias_fp) {
    fclose(das.das_if_alias_fp);
    das.das_if_alias_fp = nullptr;
  }
}

// The interface-alias map of the open: kept when it exists and is not empty.
void open_alias_map() {
  close_alias_map(); // an earlier open's stream is not leaked
  // das_check_only is set by varnel_open_db just before it calls this, so a check open reads the
  // '+' map, matching its use of the '+' data file.
  std::string path =
      tavix::sysroot_path(das.das_check_only ? "/var/etc/if_alias_map+" : "/var/etc/if_alias_map");
  struct stat st;
  // A missing or empty map leaves das_if_alias_fp null, which varnel_get_if_alias_fp then returns.
  if (stat(path.c_str(), &st) != 0 || st.st_size <= 0)
    return;
  FILE *f;
  // Only EINTR is retried; any other failure leaves the stream null.
  do
    f = fopen(path.c_str(), "r");
  while (!f && errno == EINTR);
  das.das_if_alias_fp = f;
}

// Takes effect only when the sysctl reads 1 and the controller file exists; otherwise das_flags
// and the validity check are left as they are.
void controller_mode() {
  int mode = 0;
  size_t len = sizeof mode;
  if (sysctlbyname("hw.product.pvi.config.vosd.mode", &mode, &len, nullptr, 0) != 0 || mode != 1)
    return;
  if (!exists(path_entry("path_veltrin_qenu_controller_file", "/var/db/qenu-controller")))
    return;
  das.das_flags |= 0x2;
  ddl_set_valid_func(qcp_valid_ddl_check_func);
}

// Reads the stored sequence of the package from the engine header at the start of the handle; the
// index comes from package_name_to_index and is used only when not negative.
uint32_t stored_package_sequence(void *db, int package) {
  auto *eh = static_cast<dbm_engine_header_t *>(db);
  return eh->eh_pkg_seq[package];
}

} // namespace

namespace tavix::varnel::access {

// False whenever no trace file is open, so callers can skip building costly trace text.
bool trace_on(unsigned value) {
  return das.das_trace && trace_flag_is_set(das.das_trace, value);
}

void trace(unsigned value, const char *fmt, ...) {
  if (!das.das_trace)
    return;
  va_list ap;
  va_start(ap, fmt);
  vtrace(das.das_trace, value, fmt, ap);
  va_end(ap);
}

// Releases what the open built up, but leaves the close itself and the clearing of das_dbmp to
// varnel_close_db_internal, which callers run next.
void drop_cached_state() {
  if (dasthread.dast_root_gop) {
    ddl_clear_ref(dasthread.dast_root_gop);
    dasthread.dast_root_gop = nullptr;
  }
  // Merge-view handles are left to merge_view_close.
  if (das.das_dbmp && !das.das_merge_view) {
    if (db_flags_isset(das.das_dbmp, DBF_GROUP_PARENT_MAP))
      groups_gp_clear();
    ppool_close(das.das_dbmp);
  }
}

} // namespace tavix::varnel::access

// das.das_name owns a copy, and the previous one is freed; an index of 0 is reported unless the
// name is "none".
extern "C" void das_set_daemon_name(const char *name) {
  free(das.das_name);
  das.das_name = name ? strdup(name) : nullptr;
  das.das_daemon = dbs_daemon_name_to_index(name);
  if (das.das_daemon == 0 && name && strcmp(name, "none") != 0)
    tavs_error("Couldn't find daemon %s in daemon table", name);
}

extern "C" const char *varnel_open_dbmp(void *db, const char *name, const char *package,
                                        uint32_t sequence) {
  tzunset();
  trace(DAX_TRACE_CALLS, "%s: daemon %s sequence 0x%08x", __func__, name ? name : "<none>",
        sequence);
  first_use();
  if (das.das_dbmp)
    return kAlreadyOpen;
  // A nonzero sequence, kNoSequenceCheck included, needs a daemon name; only sequence 0 allows an
  // unnamed open.
  if (!name && sequence)
    return kNoName;
  if (name)
    das_set_daemon_name(name);
  das.das_dbmp = db;
  das.das_sequence = sequence;
  das.das_all_changed = db_flags_isset(db, DBF_ALL_CHANGED) ? 1 : 0;
  das.das_all_unchanged = 0;
  das.das_package_id = package_name_to_index(package);
  // The check is skipped when the package is unknown (negative index) or the sequence is
  // kNoSequenceCheck.
  if (das.das_package_id >= 0 && sequence != kNoSequenceCheck) {
    uint32_t stored = stored_package_sequence(db, das.das_package_id);
    if (stored != sequence) {
      snprintf(dasthread.dast_msg, sizeof dasthread.dast_msg,
               "Sequence mismatch: 0x%08x for %s vs 0x%08x for %s package", sequence,
               name ? name : "", stored, package ? package : "");
      trace(DAX_TRACE_OPEN, "%s: %s", __func__, dasthread.dast_msg);
      return dasthread.dast_msg;
    }
  }
  // Pairs with the groups_gp_clear in drop_cached_state, which tests the same flag.
  if (db_flags_isset(db, DBF_GROUP_PARENT_MAP))
    groups_gp_init();
  return nullptr;
}

extern "C" const char *varnel_open_db_schema(const char *path, const char *schema_path,
                                             const char *name, const char *package,
                                             uint32_t sequence, int check) {
  trace(DAX_TRACE_CALLS, "%s: filename %s, daemon %s sequence 0x%08x check %d", __func__,
        path ? path : "<none>", name ? name : "<none>", sequence, check);
  // A missing name is rejected before the lock is taken or the schema opened.
  if (!name && sequence)
    return kNoName;
  bool vosd = name && strcmp(name, "vosd") == 0;
  bool zaimd = name && strcmp(name, "zaimd") == 0;
  bool gorp = name && strcmp(name, "gorp") == 0;
  bool test_conf = exists(path_entry("path_veltrin_test_conf", "/var/run/db/test-conf"));
  // The new schema directory is consulted only for zaimd or check opens; once it is used,
  // instances is false and the merge view is not chosen.
  bool new_schema_dir = (zaimd || check) && use_new_schema_dir();
  first_use();
  if (das.das_dbmp)
    return kAlreadyOpen;

  // With a path, other_file is true when it names neither standard file; without one, a check open
  // uses the '+' file. For example, a check open without a path chooses data_new.
  std::string data = data_path(), data_new = data_new_path(), chosen;
  bool other_file = false;
  if (path) {
    chosen = path;
    other_file = chosen != data && chosen != data_new;
  } else {
    chosen = check ? data_new : data;
  }

  std::string lock_path = path_entry("path_veltrin_schema_db_lock", "/var/run/db/.schema_db_lock");
  // A failed lock returns before anything is opened.
  int lock = file_lock_sh(lock_path.c_str(), O_RDONLY | O_CREAT, 0640);
  if (lock < 0) {
    tavs_error("could not lock %s", lock_path.c_str());
    return "Could not lock .schema_db_lock";
  }
  // The shared lock is held from here to every return below.
  struct Unlock {
    int fd;
    // The destructor runs on every return below, the successful one included, so the lock covers
    // the open but not the life of the handle.
    ~Unlock() { file_unlock_sh(fd); }
  } unlock{lock};

  // vosd opens the schema only when given a schema path; elsewhere in this file vosd never closes
  // it.
  bool own_schema = !(vosd && !schema_path);
  if (own_schema &&
      ddl_schema_open(schema_path, package, sequence == kNoSequenceCheck ? 0 : sequence) != 0)
    return "Could not open database schema";

  // Cleared before the opener is chosen, so an earlier open's value does not carry over.
  das.das_merge_view = 0;
  bool instances = !new_schema_dir && eph_is_configured();
  // 1 for the data file, 2 for the '+' file, and 0 otherwise or when no instances are configured;
  // a check open without a path gives 2.
  int merge_mode = !instances ? 0 : chosen == data ? 1 : chosen == data_new ? 2 : 0;

  trace(DAX_TRACE_OPEN, "%s: opening %s", __func__, chosen.c_str());
  void *db = nullptr;
  uint32_t size1 = 0, size2 = 0;
  int pool_flag = 0;
  // The opener is tried in this order: the merge view when it applies, then the pool sizes from
  // subscriber management, then the vmm sizes with their flag, and last the plain read-only open.
  // Each sizes call returns 0 when it found sizes.
  if (!gorp && !zaimd && !test_conf && !other_file && instances) {
    db = merge_view_open(check, nullptr, merge_mode);
  } else if (varnel_subs_mgmt_sizes(&size1, &size2) == 0) {
    db = pooled_open(chosen.c_str(), size1, size2, 0);
  } else if (varnel_vmm_sizes(name, &size1, &size2, check, &pool_flag) == 0) {
    db = pooled_open(chosen.c_str(), size1, size2, pool_flag);
  } else {
    db = db_open2(chosen.c_str(), nullptr, nullptr, DBM_O_RDONLY, 0);
  }

  if (!db) {
    trace(DAX_TRACE_OPEN, "%s: open %s failed", __func__, chosen.c_str());
    if (!vosd)
      ddl_schema_close();
    return "Could not open configuration database";
  }
  // On success the handle stays bound and only the lock is released.
  const char *err = varnel_open_dbmp(db, name, package, sequence);
  if (!err)
    return nullptr;
  // The handle is bound again so that varnel_close_db_internal closes it and the schema whichever
  // check failed; das_dbmp is null afterwards.
  das.das_dbmp = db;
  varnel_close_db_internal();
  // Static texts are copied into dast_msg, so every failure after the open returns dast_msg; the
  // mismatch text is already there and is not copied onto itself.
  if (err != dasthread.dast_msg)
    snprintf(dasthread.dast_msg, sizeof dasthread.dast_msg, "%s", err);
  return dasthread.dast_msg;
}

// The already-open test comes before the counters are reset, so a second open changes nothing of
// the first. The flags, the alias map and controller mode are set even when the open fails.
extern "C" const char *varnel_open_db(const char *path, const char *name, const char *package,
                                      uint32_t sequence, int check) {
  ru_snapshot("varnel_open_db", "%s %s 0x%08x", name ? name : "", package ? package : "", sequence);
  // A second open leaves the first one exactly as it was.
  if (das.das_dbmp)
    return kAlreadyOpen;
  g_count = Counters{};
  varnel_debug_flush();
  varnel_config_error_set_flags_for_environment(check, 0);

  const char *result = varnel_open_db_schema(path, nullptr, name, package, sequence, check);
  // The change counter is refreshed only on success, and for check opens only when the merge view
  // is in use.
  if (!result && (!check || das.das_merge_view))
    das.das_change_counter = varnel_check_sequence(das.das_change_counter);
  das.das_check_only = check ? 1 : 0;
  if (!check && trace_on(DAX_TRACE_ROOT))
    trace(DAX_TRACE_ROOT, "Open DB [AllChanged - %s]", das.das_all_changed == 1 ? "TRUE" : "FALSE");
  open_alias_map();
  controller_mode();
  return result;
}

// The schema is kept for the vosd daemon, matching varnel_open_db_schema, which does not close
// vosd's schema on failure. das_dbmp is cleared last.
extern "C" void varnel_close_db_internal(void) {
  trace(DAX_TRACE_OPEN, "%s: closing database", __func__);
  if (das.das_merge_view) {
    merge_view_close(das.das_dbmp);
  } else if (das.das_dbmp) {
    ppool_close(das.das_dbmp); // a pooled handle leaves the pool before its close
    db_close(das.das_dbmp);
  }
  if (das.das_daemon != DAE_VOSD)
    ddl_schema_close();
  das.das_dbmp = nullptr;
}

// The alias map is closed even when nothing is open. When structures remain, the database is
// closed either way; only the return differs: the message when msg is given, otherwise null as on
// a clean close.
extern "C" char *varnel_close_db(char *msg, size_t size) {
  close_alias_map();
  trace(DAX_TRACE_CALLS, "%s: msg %p, msgsize %lu", __func__, static_cast<void *>(msg),
        static_cast<unsigned long>(size));
  if (!das.das_dbmp) {
    if (!msg)
      return nullptr;
    snprintf(msg, size, "Database is not open");
    return msg;
  }
  if (!patricia_is_empty(&dasthread.dast_structs)) {
    trace(DAX_TRACE_DAMAGED, "%s: close db with structs still alloc", __func__);
    for (patricia_node_t *n = patricia_find_next(&dasthread.dast_structs, nullptr); n;
         n = patricia_find_next(&dasthread.dast_structs, n)) {
      // Each record begins with its tree node, and the structure handed out follows the record,
      // hence r + 1.
      auto *r = reinterpret_cast<StructRecord *>(n);
      trace(DAX_TRACE_DAMAGED,
            r->sr_magic == DAX_STRUCT_MAGIC ? "%s: orphan struct %p"
                                            : "%s: bad magic for struct %p",
            __func__, static_cast<void *>(r + 1));
    }
    if (msg) {
      drop_cached_state();
      varnel_close_db_internal();
      snprintf(msg, size, "close called with structures still allocated");
      return msg;
    }
  }
  drop_cached_state();
  varnel_close_db_internal();
  // Reached only on a close with no message returned.
  ru_snapshot("varnel_close_db", "%s", das.das_name ? das.das_name : "");
  return nullptr;
}

// A null path with no flags turns all tracing off. 0x700 is widened to DAX_TRACE_ALL. Without a
// path, the file is access.<daemon> under /var/log, or access.unknown when no name is set.
extern "C" void varnel_trace(const char *path, unsigned flags) {
  if (!path && flags == 0) {
    trace_file_close(das.das_trace);
    das.das_trace = nullptr;
    ddl_debug = 0;
    ddl_debug2 = 0;
    dbgpr_set_trace_file(nullptr);
    dbgout_enable(0);
    dbgout_straight(0);
    return;
  }
  if (flags == 0x700)
    flags = DAX_TRACE_ALL;
  std::string target;
  if (path) {
    target.assign(path, strnlen(path, kMaxTracePath));
  } else {
    target = tavix::sysroot_path(std::string("/var/log/access.") +
                                 (das.das_name ? das.das_name : "unknown"));
    target.resize(std::min(target.size(), kMaxTracePath));
  }
  // Copies the terminator too; the path is at most kMaxTracePath characters.
  memcpy(das.das_trace_path, target.c_str(), target.size() + 1);
  // On a failed open das_trace is null, so the flags are not set and trace() does nothing.
  das.das_trace = trace_file_open(das.das_trace, das.das_trace_path, kTraceFileSize, kTraceFiles);
  if (!das.das_trace)
    return;
  trace_flag_set(das.das_trace, flags);
  if (flags == DAX_TRACE_ALL) {
    dbgpr_set_trace_file(das.das_trace);
    // Every ddl_debug bit except 0x80000 is turned on; ddl_debug2 gets all bits.
    ddl_debug |= ~0x80000u;
    ddl_debug2 = ~0u;
    dbgout_enable(1);
    dbgout_straight(1);
  }
}

// Only the vosd daemon may bind a handle this way, and it skips every check an open makes.
extern "C" void *varnel_vosd_set(void *db) {
  if (das.das_daemon != DAE_VOSD)
    insist_failed(__FILE__, __LINE__, "das.das_daemon == DAE_VOSD");
  das.das_dbmp = db;
  return &das;
}

extern "C" void varnel_vosd_done(void) {
  if (das.das_daemon != DAE_VOSD)
    insist_failed(__FILE__, __LINE__, "das.das_daemon == DAE_VOSD");
  das.das_dbmp = nullptr;
}

// ---- dax_ wrappers ----------------------------------------------------------

extern "C" const char *dax_open_db(const char *path, const char *name, const char *package,
                                   uint32_t sequence, int check) {
  if (das.das_dbmp)
    return kAlreadyOpen; // the open daemon keeps its name
  // The name is owned by g_dax_name; a null name is recorded as "none", which das_set_daemon_name
  // does not report as unknown.
  free(g_dax_name);
  g_dax_name = strdup(name ? name : "none");
  return varnel_open_db(path, g_dax_name, package, sequence, check);
}

extern "C" const char *dax_open_db_with_flags(const char *path, const char *name,
                                              const char *package, uint32_t sequence, int check,
                                              uint8_t flags) {
  const char *err = dax_open_db(path, name, package, sequence, check);
  // das_set_flags replaces the whole byte, including the 0x2 bit controller_mode may have set.
  if (!err)
    das_set_flags(flags);
  return err;
}

namespace tavix::varnel::access {
const char *dax_daemon_name() {
  return g_dax_name;
}
} // namespace tavix::varnel::access

// The daemon name remembered by dax_open_db goes with a successful close:
// reports made afterwards name no daemon.
extern "C" const char *dax_close_db(void) {
  // On failure the message is in g_dax_close_msg and the daemon name is kept.
  const char *err = varnel_close_db(g_dax_close_msg, sizeof g_dax_close_msg);
  if (!err) {
    free(g_dax_name);
    g_dax_name = nullptr;
  }
  return err;
}

extern "C" int ddax_open_db(const char *package, uint32_t sequence) {
  // Returns 1 on success and 0 on failure, unlike the schema open it wraps.
  return ddl_schema_open(nullptr, package, sequence) == 0 ? 1 : 0;
}

extern "C" void ddax_close_db(void) {
  ddl_schema_close();
}

extern "C" void *dax_get_dbmp(void) {
  // A handle lent by dax_set_dbmp takes precedence over this process's own open.
  return g_dax_lent ? g_dax_lent : varnel_get_dbmp();
}

extern "C" void dax_set_dbmp(void *db) {
  g_dax_lent = db;
  // Goes through varnel_vosd_set, so it fails its check in any daemon other than vosd.
  varnel_vosd_set(db);
}

extern "C" void *varnel_get_dbmp(void) {
  return das.das_dbmp;
}

extern "C" void *varnel_set_dbmp(void *db) {
  // Replaces the handle without closing the previous one and without any checks.
  das.das_dbmp = db;
  return db;
}

extern "C" int varnel_is_db_opened(void) {
  // A ddax context counts as open even without a bound handle.
  return das.das_dbmp || ddax_has_context();
}

extern "C" int varnel_get_commit_check_flag(void) {
  return das.das_dbmp && db_flags_isset(das.das_dbmp, DBF_COMMIT_CHECK);
}

// ---- Accessors ----------------------------------------------------------------

extern "C" uint32_t ddl_get_das_change_counter(void) {
  return das.das_change_counter;
}
extern "C" uint32_t ddl_set_das_change_counter(uint32_t v) {
  return das.das_change_counter = v;
}
extern "C" int ddl_get_das_is_merge_view(void) {
  return das.das_merge_view;
}
extern "C" int ddl_set_das_is_merge_view(int v) {
  das.das_merge_view = uint8_t(v);
  return das.das_merge_view;
}
extern "C" uint32_t ddl_get_das_need_analytics_db(void) {
  return das.das_need_analytics_db;
}
extern "C" uint32_t ddl_set_das_need_analytics_db(uint32_t v) {
  return das.das_need_analytics_db = v;
}
extern "C" void *ddl_get_das_root_gop(void) {
  return dasthread.dast_root_gop;
}
extern "C" void *ddl_set_das_root_gop(void *v) {
  return dasthread.dast_root_gop = v;
}
extern "C" int ddl_set_das_root_gop_dont_free(int v) {
  das.das_root_gop_dont_free = uint8_t(v);
  return das.das_root_gop_dont_free;
}
extern "C" const char *ddl_daemon_name_current(void) {
  return das.das_name;
}
extern "C" int ddl_current_package_id(void) {
  return das.das_package_id;
}
extern "C" int ddl_check_only(void) {
  return das.das_check_only;
}
extern "C" FILE *varnel_get_if_alias_fp(void) {
  return das.das_if_alias_fp;
}
extern "C" int das_set_flags(int flags) {
  // Only the low 8 bits are kept: 0x102 is stored as 0x02.
  das.das_flags = uint8_t(flags);
  return das.das_flags;
}
extern "C" int das_is_flag_set(int mask) {
  return (das.das_flags & mask) != 0;
}

// ---- Counters -------------------------------------------------------------------

extern "C" uint32_t varnel_config_error_count(void) {
  return g_count.config_errors;
}
extern "C" uint32_t varnel_config_warning_count(void) {
  return g_count.config_warnings;
}
extern "C" uint32_t varnel_attribute_error_count(void) {
  return g_count.attribute_errors;
}
extern "C" uint32_t varnel_attribute_warning_count(void) {
  return g_count.attribute_warnings;
}
extern "C" uint32_t varnel_config_had_errors(void) {
  // Sums config and attribute errors; warnings are summed the same way below.
  return g_count.config_errors + g_count.attribute_errors;
}
extern "C" uint32_t varnel_config_had_warnings(void) {
  return g_count.config_warnings + g_count.attribute_warnings;
}

extern "C" void varnel_config_error(void *obj, const char *fmt, ...) {
  // The count rises before the report, which names the current daemon and handle.
  g_count.config_errors++;
  va_list ap;
  va_start(ap, fmt);
  ddl_errorv(das.das_name, das.das_dbmp, 0, obj, nullptr, fmt, ap);
  va_end(ap);
}
