// Functions of the configuration read API this library waits for. The
// database half of the read reports that no "traceoptions" statement is
// configured, so a daemon keeps the trace defaults.
#include <cstring>

#include "trace_options.h"

extern "C" int trace_options_read_db(void *, const char *const *, trace_options_stmt_t *stmt) {
  std::memset(stmt, 0, sizeof *stmt);
  return 1;
}
