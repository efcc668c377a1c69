// Diagnostics sink, clock and small file reader shared by the login stand-ins.
// The log function pointer is process-wide and swapped atomically, so a PAM
// module may register its own while another thread logs.
#include "login.h"
#include "login_internal.h"
#include "sysroot.h"

#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/auxv.h>
#include <syslog.h>
#include <unistd.h>

namespace {

void default_logfunc(int priority, const char *fmt, va_list ap) {
  vsyslog(LOG_MAKEPRI(LOG_AUTH, LOG_PRI(priority)), fmt, ap);
}

std::atomic<login_logfunc_t> g_logfunc{default_logfunc};

} // namespace

extern "C" void login_set_logfunc(login_logfunc_t fn) {
  g_logfunc.store(fn != nullptr ? fn : default_logfunc);
}

void tavix::login::log(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_logfunc.load()(priority, fmt, ap);
  va_end(ap);
}

extern "C" time_t login_clock_now(void) {
  // secure_getenv: a set-user-id program (su, a login helper) must not let
  // its caller move the clock past a lock or into an allowed time window.
  const char *s = secure_getenv("TAVIX_LOGIN_CLOCK");
  if (s != nullptr && *s != '\0') {
    long long v = 0;
    const char *end = s + std::strlen(s);
    auto [p, ec] = std::from_chars(s, end, v);
    if (ec == std::errc() && p == end && v >= 0)
      return static_cast<time_t>(v);
  }
  return time(nullptr);
}

std::optional<std::string> tavix::login::read_small_file(const std::string &path,
                                                         std::size_t max_bytes) {
  tavix::base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0)
    return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = tavix::base::retry_eintr([&] { return read(fd.get(), buf, sizeof buf); });
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      errno = EFBIG;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string tavix::login::system_path(const char *path) {
  // A caller of su must not point the lock store, the login classes or the
  // time rules at files of their own making.
  if (getauxval(AT_SECURE) != 0)
    return path;
  return tavix::sysroot_path(path);
}
