// The database half of the trace-options reader: the "traceoptions"
// statement below the path the daemon names, read through the read API of
// the configuration the daemon has open.
//
//   traceoptions { file NAME; size BYTES; files COUNT; flag NAME; ... }
//
// Without an open configuration, without the object at the path or without
// the statement, no statement is present and the daemon keeps its defaults.
#include <cstring>

#include "ddl_access.h"
#include "trace_options.h"

extern "C" int trace_options_read_db(void *object, const char *const *path,
                                     trace_options_stmt_t *stmt) {
  std::memset(stmt, 0, sizeof *stmt);
  if (dax_get_dbmp() == nullptr)
    return 1;
  // Each object taken here is given back at the end of the scope.
  tavix::varnel::ConfigObject at, to, flags;
  if (path != nullptr && path[0] != nullptr) {
    if (!at.by_path(object, path))
      return 1;
  } else if (object == nullptr) {
    return 1;
  }
  if (!to.by_name(at ? at.get() : object, "traceoptions"))
    return 1;
  stmt->tos_present = 1;
  dax_get_stringr_by_name(to.get(), "file", stmt->tos_file, sizeof stmt->tos_file);
  dax_get_uint_by_name(to.get(), "size", &stmt->tos_size);
  uint32_t files = 0;
  if (dax_get_uint_by_name(to.get(), "files", &files))
    stmt->tos_files = int(files);
  if (flags.by_name(to.get(), "flag")) {
    for (void *e = nullptr; dax_visit_container(flags.get(), &e);) {
      if (stmt->tos_nflags >= TRACE_OPTIONS_FLAGS_MAX)
        continue; // the rest of the walk only releases the cursor
      if (dax_get_stringr_by_ident(e, 0, stmt->tos_flags[stmt->tos_nflags], TRACE_OPTIONS_NAME_LEN))
        stmt->tos_nflags++;
    }
  }
  return 1;
}
