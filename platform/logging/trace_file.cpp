// Trace files with size rotation, and the daemon trace context built on them.
// Each handle serialises its writes with its own mutex; a line is written with
// one write() so lines of several threads never interleave. Rotation happens
// before a line that would take the file past its limit, so a file exceeds
// the limit only when a single line is larger than the limit.
#include "logging.h"

#include "sysroot.h"

#include <atomic>
#include <tavix/base/annotated_mutex.h>
#include <tavix/base/eintr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// tf_path, tf_size and tf_files are fixed when the handle is opened.
struct trace_file {
  // tf_mu guards the fd, length, tag and mode. tf_flags is read and written without it.
  tavix::base::Mutex tf_mu;
  std::string tf_path;
  std::string tf_tag TAVIX_GUARDED_BY(tf_mu);
  // Byte limit per file; a size of 0 at open becomes 1 MiB.
  size_t tf_size = 0;
  // Number of files including the current one; rotated copies are named .0 up to .(files-2).
  int tf_files = 0;
  int tf_fd TAVIX_GUARDED_BY(tf_mu) = -1;
  off_t tf_length TAVIX_GUARDED_BY(tf_mu) = 0; // bytes in the current file
  unsigned tf_flags = 0;
  mode_t tf_mode TAVIX_GUARDED_BY(tf_mu) = 0644; // mode of each file created
};

namespace {

// O_APPEND makes each write land at the end; O_CLOEXEC keeps the descriptor out of exec'd
// children.
int open_append(const std::string &path, mode_t mode = 0644) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
}

// path.(n-2) -> path.(n-1), ..., path -> path.0, then a fresh path.
void rotate_locked(trace_file *tf) TAVIX_REQUIRES(tf->tf_mu) {
  // The old descriptor is closed first, so no later write can go into a file that was just
  // renamed.
  close(tf->tf_fd);
  tf->tf_fd = -1;
  // With a single file there are no copies to keep: the file is truncated in place.
  if (tf->tf_files <= 1) {
    tf->tf_fd =
        open(tf->tf_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, tf->tf_mode);
  } else {
    // Names shift from the oldest down so nothing is overwritten before it moves. With files=3: .0
    // becomes .1 (replacing the old .1), then the path becomes .0.
    for (int i = tf->tf_files - 2; i >= 1; --i) {
      std::string from = tf->tf_path + "." + std::to_string(i - 1);
      std::string to = tf->tf_path + "." + std::to_string(i);
      // ENOENT is normal until enough rotations have made the older names.
      if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
        logging(LOG_ERR, "trace: rename %s: %m", from.c_str());
    }
    std::string first = tf->tf_path + ".0";
    if (rename(tf->tf_path.c_str(), first.c_str()) != 0 && errno != ENOENT)
      logging(LOG_ERR, "trace: rename %s: %m", tf->tf_path.c_str());
    tf->tf_fd = open_append(tf->tf_path, tf->tf_mode);
  }
  // The length resets even if the reopen failed; write_line then sees fd < 0 and drops lines.
  tf->tf_length = 0;
  if (tf->tf_fd < 0)
    logging(LOG_ERR, "trace: reopen %s: %m", tf->tf_path.c_str());
}

std::string stamp() {
  char buf[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // "%e" pads the day to two characters, so the stamp is always 16 characters.
  strftime(buf, sizeof buf, "%b %e %H:%M:%S ", &tm);
  return buf;
}

void write_line(trace_file *tf, const char *fmt, va_list ap) {
  // errno is restored on every return, so tracing does not disturb a caller that reads errno
  // afterwards.
  int saved = errno;
  va_list cp;
  // The sizing pass consumes its list, so it works on a copy and ap stays usable for the real
  // pass.
  va_copy(cp, ap);
  int n = vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  if (n < 0)
    return;
  std::string body(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(body.data(), body.size(), fmt, ap);
  body.resize(static_cast<size_t>(n));
  std::string line = stamp();
  // The lock is taken after formatting, so only tagging, rotation and the write are serialised.
  tavix::base::MutexLock g(tf->tf_mu);
  if (!tf->tf_tag.empty()) {
    line += tf->tf_tag;
    line += ' ';
  }
  line += body;
  if (line.empty() || line.back() != '\n')
    line += '\n';
  if (tf->tf_length > 0 && static_cast<size_t>(tf->tf_length) + line.size() > tf->tf_size)
    rotate_locked(tf);
  int fd = tf->tf_fd; // read here: the lambda below is checked as a function of its own
  if (fd < 0) {
    errno = saved;
    return;
  }
  // The write is retried on EINTR. Only bytes actually written are added to the length; a failure
  // adds nothing.
  ssize_t w = tavix::base::retry_eintr([&] { return write(fd, line.data(), line.size()); });
  if (w > 0)
    tf->tf_length += w;
  errno = saved;
}

} // namespace

extern "C" {

// prev is closed before anything else, so it is gone even if this open fails.
trace_file_t *trace_file_open(trace_file_t *prev, const char *path, size_t size, int files) {
  if (prev != nullptr)
    trace_file_close(prev);
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    logging(LOG_ERR, "trace_file_open: no path given");
    return nullptr;
  }
  auto *tf = new (std::nothrow) trace_file;
  if (tf == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  tf->tf_path = path;
  tf->tf_size = size != 0 ? size : 1024 * 1024;
  // A count below 1 becomes 3.
  tf->tf_files = files >= 1 ? files : 3;
  // The file is created with 0644; trace_file_set_mode changes it later with fchmod.
  int fd = open_append(tf->tf_path);
  if (fd < 0) {
    int e = errno;
    logging(LOG_ERR, "trace_file_open: open %s: %s", path, strerror(e));
    delete tf;
    errno = e;
    return nullptr;
  }
  struct stat st;
  // No other thread has the handle yet: the lock is uncontended.
  tavix::base::MutexLock g(tf->tf_mu);
  tf->tf_fd = fd;
  // Starting from the existing size makes a reopened file rotate at the same limit.
  if (fstat(fd, &st) == 0)
    tf->tf_length = st.st_size;
  return tf;
}

void trace_file_close(trace_file_t *tf) {
  if (tf == nullptr)
    return;
  {
    // The caller's last use of the handle: no writer can still be inside.
    tavix::base::MutexLock g(tf->tf_mu);
    if (tf->tf_fd >= 0)
      close(tf->tf_fd);
  }
  delete tf;
}

// This replaces the whole mask instead of adding bits.
void trace_flag_set(trace_file_t *tf, unsigned flags) {
  if (tf != nullptr)
    tf->tf_flags = flags;
}

int trace_flag_is_set(const trace_file_t *tf, unsigned flag) {
  return tf != nullptr && (tf->tf_flags & flag) != 0;
}

void trace_file_set_tag(trace_file_t *tf, const char *tag) {
  if (tf == nullptr)
    return;
  tavix::base::MutexLock g(tf->tf_mu);
  tf->tf_tag = tag != nullptr ? tag : "";
}

void vtrace(trace_file_t *tf, unsigned flag, const char *fmt, va_list ap) {
  if (tf == nullptr || fmt == nullptr)
    return;
  // Flag 0 always passes; a nonzero flag needs at least one of its bits set.
  if (flag != 0 && (tf->tf_flags & flag) == 0)
    return;
  write_line(tf, fmt, ap);
}

void trace(trace_file_t *tf, unsigned flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtrace(tf, flag, fmt, ap);
  va_end(ap);
}

// The file write uses a copy of the list, so ap is still unread for vlogging_event; the event is
// sent even without a file.
void trace_event(trace_file_t *tf, int priority, const char *tag, const char *const *fields,
                 const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (tf != nullptr && fmt != nullptr) {
    va_list cp;
    va_copy(cp, ap);
    write_line(tf, fmt, cp);
    va_end(cp);
  }
  vlogging_event(priority, tag, fields, fmt, ap);
  va_end(ap);
}

int trace_file_set_mode(trace_file_t *tf, unsigned mode) {
  if (tf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  tavix::base::MutexLock g(tf->tf_mu);
  // Only permission bits are kept, and the stored mode is used by later rotations.
  tf->tf_mode = static_cast<mode_t>(mode & 07777);
  return tf->tf_fd >= 0 ? fchmod(tf->tf_fd, tf->tf_mode) : 0;
}

// The path is resolved under the system root. The old file is closed only after the new one opens,
// so a failed open leaves ctx unchanged.
int daemon_trace_initialize(daemon_trace_ctx_t *ctx, const char *path) {
  if (ctx == nullptr || path == nullptr) {
    errno = EINVAL;
    logging(LOG_ERR, "daemon_trace_initialize: no context or path");
    return -1;
  }
  std::string full = tavix::sysroot_path(path);
  trace_file_t *tf =
      trace_file_open(nullptr, full.c_str(), DAEMON_TRACE_FILE_SIZE, DAEMON_TRACE_FILES);
  if (tf == nullptr)
    return -1;
  trace_file_close(ctx->dtc_file);
  ctx->dtc_file = tf;
  return 0;
}

void vdaemon_trace(daemon_trace_ctx_t *ctx, int level, unsigned flag, const char *fmt, va_list ap) {
  if (ctx == nullptr || ctx->dtc_file == nullptr || fmt == nullptr)
    return;
  // A level passes when it is between 0 and the current logging level, and a flag passes when set
  // in dtc_flags; either one is enough.
  bool by_level = level >= 0 && level <= logging_get_level();
  bool by_flag = flag != 0 && (ctx->dtc_flags & flag) != 0;
  if (by_level || by_flag)
    write_line(ctx->dtc_file, fmt, ap);
}

void daemon_trace(daemon_trace_ctx_t *ctx, int level, unsigned flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdaemon_trace(ctx, level, flag, fmt, ap);
  va_end(ap);
}

void daemon_trace_close(daemon_trace_ctx_t *ctx) {
  if (ctx == nullptr)
    return;
  trace_file_close(ctx->dtc_file);
  ctx->dtc_file = nullptr;
}

} // extern "C"

namespace {
// One reader is shared by every context, behind its own mutex.
tavix::base::Mutex reader_mu;
daemon_trace_config_reader_t reader_fn TAVIX_GUARDED_BY(reader_mu) = nullptr;
} // namespace

extern "C" daemon_trace_config_reader_t
daemon_trace_set_config_reader(daemon_trace_config_reader_t fn) {
  tavix::base::MutexLock g(reader_mu);
  daemon_trace_config_reader_t old = reader_fn;
  reader_fn = fn;
  return old;
}

// The reader is copied under the lock and called with no lock held. Returns 0 on a null argument
// (EINVAL) or with no reader (ENOSYS); otherwise 1 if the reader returned nonzero.
extern "C" int daemon_trace_read_config(void *object, const char *const *path,
                                        daemon_trace_ctx_t *ctx) {
  daemon_trace_config_reader_t fn;
  {
    tavix::base::MutexLock g(reader_mu);
    fn = reader_fn;
  }
  if (ctx == nullptr || path == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (fn == nullptr) {
    errno = ENOSYS;
    return 0;
  }
  return fn(object, path, ctx) != 0 ? 1 : 0;
}

// ---- Debug printer ------------------------------------------------------------

namespace {
std::atomic<trace_file_t *> g_dbg_file{nullptr};
std::atomic<int> g_dbg_on{0};
std::atomic<int> g_dbg_straight{0};
} // namespace

// Only the pointer is stored; the debug printer never closes the file.
void dbgpr_set_trace_file(trace_file_t *tf) {
  g_dbg_file = tf;
}

// Returns the previous setting.
int dbgout_enable(int on) {
  return g_dbg_on.exchange(on);
}

int dbgout_straight(int on) {
  return g_dbg_straight.exchange(on);
}

// Returns 1 when the text went to the trace file, 0 when output is off or no file is set. Flag 0
// makes vtrace write without a mask check.
int dbgout_vprintf(const char *fmt, va_list ap) {
  trace_file_t *tf = g_dbg_file;
  if (!g_dbg_on || !tf)
    return 0;
  vtrace(tf, 0, fmt, ap);
  return 1;
}
