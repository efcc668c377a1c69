// Logging core: filters by level, formats once (with %m), then hands the text
// to standard error and to one system-log sink: the capture callback when a
// test installed one, else the capture file, else the registered log function
// (default vsyslog). Sink settings are read under a mutex and the sink is
// called outside it, so a sink may itself log. Calls of a capture callback
// are counted, so that removing or replacing it can wait for the calls still
// running: the object behind it may go away as soon as that returns.
#include "logging.h"

#include <tavix/base/annotated_mutex.h>
#include <tavix/base/eintr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

void default_logfunc(int priority, const char *fmt, va_list ap) {
  vsyslog(priority, fmt, ap);
}

using tavix::base::CondVar;
using tavix::base::Mutex;
using tavix::base::MutexLock;

struct Sinks {
  Mutex mu;
  int mode TAVIX_GUARDED_BY(mu) = LOGGING_MODE_SYSLOG;
  int level TAVIX_GUARDED_BY(mu) = LOG_DEBUG;
  logging_logfunc_t logfunc TAVIX_GUARDED_BY(mu) = default_logfunc;
  logging_capture_t capture TAVIX_GUARDED_BY(mu) = nullptr;
  void *capture_arg TAVIX_GUARDED_BY(mu) = nullptr;
  // Installs so far; a call remembers the one it started under.
  unsigned long capture_gen TAVIX_GUARDED_BY(mu) = 0;
  // Calls running of the installed callback, and of those replaced.
  int calls_current TAVIX_GUARDED_BY(mu) = 0;
  int calls_replaced TAVIX_GUARDED_BY(mu) = 0;
  CondVar replaced_done;
  int capture_fd TAVIX_GUARDED_BY(mu) = -1;
  bool env_checked TAVIX_GUARDED_BY(mu) = false;
};

Sinks &sinks() {
  static Sinks s;
  return s;
}

// The environment names a capture file for black-box tests of daemons; read
// once, at the first message.
void check_env_locked(Sinks &s) TAVIX_REQUIRES(s.mu) {
  if (s.env_checked)
    return;
  s.env_checked = true;
  const char *p = secure_getenv("TAVIX_LOG_CAPTURE");
  if (p != nullptr && *p != '\0' && s.capture_fd < 0)
    s.capture_fd = open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Expands %m to the text of the saved errno; "%%" stays as it is.
std::string expand_m(const char *fmt, int saved_errno) {
  std::string out;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char *e = strerror(saved_errno); *e != '\0'; ++e) {
        if (*e == '%')
          out += '%';
        out += *e;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string format(const char *fmt, va_list ap) {
  int saved = errno;
  if (fmt == nullptr)
    return "(null format)";
  std::string f = std::strchr(fmt, '%') != nullptr ? expand_m(fmt, saved) : std::string(fmt);
  char small[512];
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(small, sizeof small, f.c_str(), cp);
  va_end(cp);
  if (n < 0)
    return "(bad format) " + f;
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_copy(cp, ap);
  vsnprintf(big.data(), big.size(), f.c_str(), cp);
  va_end(cp);
  big.resize(static_cast<size_t>(n));
  return big;
}

void call_logfunc(logging_logfunc_t fn, int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fn(priority, fmt, ap);
  va_end(ap);
}

void write_capture_line(int fd, int priority, const char *tag, const std::string &msg) {
  std::string line = std::to_string(priority);
  line += '\t';
  line += tag != nullptr ? tag : "-";
  line += '\t';
  for (char c : msg) {
    switch (c) {
    case '\n':
      line += "\\n";
      break;
    case '\t':
      line += "\\t";
      break;
    case '\\':
      line += "\\\\";
      break;
    default:
      line += c;
    }
  }
  line += '\n';
  // One write per record with O_APPEND keeps lines of several writers whole.
  (void)tavix::base::retry_eintr([&] { return write(fd, line.data(), line.size()); });
}

void emit(int priority, const char *tag, const char *const *fields, const char *fmt, va_list ap) {
  int saved = errno;
  Sinks &s = sinks();
  int mode, level, fd;
  logging_logfunc_t fn;
  logging_capture_t cap;
  void *cap_arg;
  unsigned long gen;
  {
    MutexLock g(s.mu);
    check_env_locked(s);
    mode = s.mode;
    level = s.level;
    fn = s.logfunc;
    cap = s.capture;
    cap_arg = s.capture_arg;
    fd = s.capture_fd;
    gen = s.capture_gen;
    if ((priority & LOG_PRIMASK) > level) {
      errno = saved;
      return;
    }
    if (!(mode & LOGGING_MODE_SYSLOG))
      cap = nullptr;
    if (cap != nullptr)
      ++s.calls_current;
  }
  errno = saved;
  std::string msg = format(fmt, ap);
  if (mode & LOGGING_MODE_STDERR)
    fprintf(stderr, "%s\n", msg.c_str());
  if (mode & LOGGING_MODE_SYSLOG) {
    if (cap != nullptr) {
      logging_record_t rec{priority, tag, fields, msg.c_str()};
      cap(cap_arg, &rec);
      MutexLock g(s.mu);
      if (gen == s.capture_gen) {
        --s.calls_current;
      } else if (--s.calls_replaced == 0) {
        s.replaced_done.notify_all();
      }
    } else if (fd >= 0) {
      write_capture_line(fd, priority, tag, msg);
    } else if (fn != nullptr) {
      call_logfunc(fn, priority, "%s", msg.c_str());
    }
  }
  errno = saved;
}

} // namespace

extern "C" {

void vlogging(int priority, const char *fmt, va_list ap) {
  emit(priority, nullptr, nullptr, fmt, ap);
}

void logging(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(priority, nullptr, nullptr, fmt, ap);
  va_end(ap);
}

void vlogging_event(int priority, const char *tag, const char *const *fields, const char *fmt,
                    va_list ap) {
  emit(priority, tag, fields, fmt, ap);
}

void logging_event(int priority, const char *tag, const char *const *fields, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(priority, tag, fields, fmt, ap);
  va_end(ap);
}

int logging_set_mode(int mode) {
  Sinks &s = sinks();
  MutexLock g(s.mu);
  int old = s.mode;
  s.mode = mode;
  return old;
}

int logging_set_level(int level) {
  if (level < LOG_EMERG)
    level = LOG_EMERG;
  if (level > LOG_DEBUG)
    level = LOG_DEBUG;
  Sinks &s = sinks();
  MutexLock g(s.mu);
  int old = s.level;
  s.level = level;
  return old;
}

int logging_get_level(void) {
  Sinks &s = sinks();
  MutexLock g(s.mu);
  return s.level;
}

logging_logfunc_t logging_register_logfunc(logging_logfunc_t fn) {
  Sinks &s = sinks();
  MutexLock g(s.mu);
  logging_logfunc_t old = s.logfunc;
  s.logfunc = fn != nullptr ? fn : default_logfunc;
  return old;
}

void logging_set_capture(logging_capture_t fn, void *arg) {
  Sinks &s = sinks();
  MutexLock g(s.mu);
  s.capture = fn;
  s.capture_arg = arg;
  ++s.capture_gen;
  s.calls_replaced += s.calls_current;
  s.calls_current = 0;
  // Calls that start from here on reach the new callback: only those already
  // running are waited for, so busy loggers cannot hold this up.
  while (s.calls_replaced > 0)
    s.replaced_done.wait(s.mu);
}

int logging_capture_to_file(const char *path) {
  int fd = -1;
  if (path != nullptr) {
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
      return -1;
  }
  Sinks &s = sinks();
  MutexLock g(s.mu);
  s.env_checked = true;
  if (s.capture_fd >= 0)
    close(s.capture_fd);
  s.capture_fd = fd;
  return 0;
}

int event_open(const char *ident, int option, int facility) {
  // openlog keeps the pointer: keep a private copy that lives for the process.
  struct Ident {
    Mutex mu;
    std::string saved TAVIX_GUARDED_BY(mu);
  };
  static Ident id;
  MutexLock g(id.mu);
  id.saved = ident != nullptr ? ident : "";
  openlog(id.saved.empty() ? nullptr : id.saved.c_str(), option, facility);
  return 0;
}

void event_send_vsyslog(int priority, const char *fmt, va_list ap) {
  vsyslog(priority, fmt, ap);
}

void insist_failed(const char *file, int line, const char *expr) {
  const char *base = file != nullptr ? std::strrchr(file, '/') : nullptr;
  base = base != nullptr ? base + 1 : (file != nullptr ? file : "?");
  logging(LOG_EMERG, "%s:%d: insist '%s' failed", base, line, expr != nullptr ? expr : "?");
}

} // extern "C"
