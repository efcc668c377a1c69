// The trace-options reader (see trace_options.h): the statement read from
// the configuration is mapped through the daemon's flag table.
#include "trace_options.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>

#include "sysroot.h"

namespace {

// The table the reader maps names through. It is loaded anew at each read, so a later registration
// applies to later reads.
std::atomic<const trace_flag_name_t *> g_table{nullptr};

int reader(void *object, const char *const *path, daemon_trace_ctx_t *ctx) {
  // The statement is about 4.4 KB, most of it the 64x64 name array, and is kept off the stack.
  auto stmt = std::make_unique<trace_options_stmt_t>();
  std::memset(stmt.get(), 0, sizeof *stmt);
  // When the read fails, the context is left as it was and the reader reports 0.
  if (!trace_options_read_db(object, path, stmt.get()))
    return 0;
  return trace_options_apply(stmt.get(), g_table.load(), ctx);
}

} // namespace

extern "C" int trace_options_register(const trace_flag_name_t *table) {
  // The table is stored before the reader is installed, so a read that starts right after
  // installation finds it. A NULL table removes the reader.
  g_table.store(table);
  daemon_trace_set_config_reader(table != nullptr ? reader : nullptr);
  return 0;
}

extern "C" int trace_options_apply(const trace_options_stmt_t *stmt, const trace_flag_name_t *table,
                                   daemon_trace_ctx_t *ctx) {
  int ok = 1;
  unsigned flags = 0;
  if (stmt->tos_present) {
    // The count is bounded to 0..64 so the loop stays within tos_flags.
    int n = stmt->tos_nflags < 0 ? 0 : std::min(stmt->tos_nflags, TRACE_OPTIONS_FLAGS_MAX);
    for (int i = 0; i < n; i++) {
      const char *name = stmt->tos_flags[i];
      bool known = false;
      for (const trace_flag_name_t *t = table; t != nullptr && t->tfn_name != nullptr; t++) {
        // "all" matches every row, so it ORs in every bit of the table. With a NULL or empty
        // table, no row is visited and "all" counts as unknown.
        if (std::strcmp(name, "all") == 0 || std::strcmp(name, t->tfn_name) == 0) {
          flags |= t->tfn_bits;
          known = true;
        }
      }
      if (!known) {
        // The precision bounds the printed name to 64 bytes.
        logging(LOG_WARNING, "%s: unknown trace flag '%.*s'", "trace_options_apply",
                TRACE_OPTIONS_NAME_LEN, name);
        ok = 0;
      }
    }
    if (stmt->tos_file[0] != '\0') {
      // A name holding '/' could leave /var/log, so it is refused. The flags still apply.
      if (std::strchr(stmt->tos_file, '/') != nullptr) {
        logging(LOG_WARNING, "%s: trace file name '%s' holds '/'", "trace_options_apply",
                stmt->tos_file);
        ok = 0;
      } else {
        std::string path = tavix::sysroot_path(std::string("/var/log/") + stmt->tos_file);
        trace_file_t *tf =
            trace_file_open(ctx->dtc_file, path.c_str(), stmt->tos_size, stmt->tos_files);
        // The result of trace_file_open becomes the context's file even when it is NULL.
        ctx->dtc_file = tf;
        if (tf == nullptr)
          ok = 0;
      }
    }
  }
  // Assigned even when ok is 0, so known names take effect alongside a warning.
  ctx->dtc_flags = flags;
  return ok;
}
