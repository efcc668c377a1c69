// Client connections: to a daemon's management socket by name, to an
// endpoint given as text (local path or TCP address on a routing table, with
// an optional time limit), with retries, and to a management daemon started
// as a child on a socket pair.
//
// A connect under a time limit is non-blocking; its outcome is read from
// SO_ERROR once the socket turns writable, so a refused connect is reported
// as a failure and never handed out as a connected descriptor.
#include "mgmt_sock.h"
#include "soc_connect.h"

#include "compat.h"
#include "daemon_control.h"
#include "net_sockopt.h"
#include "path_table.h"

#include <tavix/base/eintr.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares strlen(p) bytes ignoring case, so "UNIX:" matches "unix:"; a shorter s stops at its NUL
// and fails.
bool has_prefix_ci(const char *s, const char *p) {
  return strncasecmp(s, p, std::strlen(p)) == 0;
}

constexpr int kRetryPauseMs = 10; // between connects the kernel refused with EAGAIN

// The time limit of one connect: its deadline and what is left of it.
struct Limit {
  // An absolute CLOCK_MONOTONIC time, so changes of the wall clock do not move it.
  struct timespec deadline;
  // Starts as the whole limit and changes only when recompute runs.
  struct timeval left;

  // Nanoseconds are carried into seconds, e.g. now 10.9 s plus a limit of {0, 500000} first gives
  // 10 s and 1.4e9 ns, then 11 s and 0.4e9 ns.
  explicit Limit(const struct timeval &t) : left(t) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += t.tv_sec;
    deadline.tv_nsec += static_cast<long>(t.tv_usec) * 1000;
    while (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  // Clamps to zero once the deadline has passed; 1.25 s left gives {1, 250000}.
  void recompute() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    left.tv_sec = ns > 0 ? static_cast<time_t>(ns / 1000000000LL) : 0;
    left.tv_usec = ns > 0 ? static_cast<suseconds_t>((ns % 1000000000LL) / 1000) : 0;
  }
  int left_ms() const {
    // Microseconds round up so a remainder under 1 ms still waits 1 ms, e.g. {0, 1500} gives 2;
    // the result is capped at INT_MAX because poll takes an int.
    long long ms = static_cast<long long>(left.tv_sec) * 1000 + (left.tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
};

enum WaitResult { kConnected = 1, kRetry = 2, kTimedOut = 3, kFailed = -1 };

// Decides after a failed connect (err): connected, retry, timed out, failed.
WaitResult soc_connect_wait(int fd, Limit &lim, int err) {
  // err is the errno of the connect that just failed.
  switch (err) {
  case EISCONN:
    // An earlier non-blocking attempt on this socket has completed, so the repeated connect
    // reports it as already connected.
    return kConnected;
  case EINTR:
  case EAGAIN:
    lim.recompute();
    // A retry needs at least one whole second left; with a 0.5 s limit an EAGAIN from a full
    // listen queue is reported as a timeout at once.
    if (lim.left.tv_sec < 1)
      return kTimedOut;
    // poll with no descriptors only sleeps kRetryPauseMs.
    poll(nullptr, 0, kRetryPauseMs);
    return kRetry;
  case EINPROGRESS:
  case EALREADY:
    for (;;) {
      struct pollfd p = {fd, POLLOUT, 0};
      // Waits for the socket to become writable within the remaining time; an interrupted wait
      // recomputes what is left and waits again.
      int r = poll(&p, 1, lim.left_ms());
      if (r < 0 && errno == EINTR) {
        lim.recompute();
        continue;
      }
      if (r == 0)
        return kTimedOut;
      if (r < 0)
        return kFailed;
      // Writability only means the attempt ended; SO_ERROR says whether it succeeded, e.g.
      // ECONNREFUSED goes to errno and the result is kFailed.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        return kFailed;
      if (soerr != 0) {
        errno = soerr;
        return kFailed;
      }
      return kConnected;
    }
  default:
    // Any other error is final and is put back in errno for the caller.
    errno = err;
    return kFailed;
  }
}

// 0 connected, -1 failed (errno), -2 timed out (errno ETIMEDOUT).
int connect_limited(int fd, const struct sockaddr *sa, socklen_t len, const struct timeval *limit) {
  if (limit == nullptr)
    return connect(fd, sa, len) == 0 ? 0 : -1;
  // The saved flags are restored only on success; on -1 or -2 the socket stays non-blocking, and
  // each caller in this file then closes it.
  int old = fcntl(fd, F_GETFL);
  if (old < 0 || fcntl(fd, F_SETFL, old | O_NONBLOCK) != 0)
    return -1;
  Limit lim(*limit);
  for (;;) {
    // Runs again after each kRetry with the same deadline.
    if (connect(fd, sa, len) == 0) {
      fcntl(fd, F_SETFL, old);
      return 0;
    }
    switch (soc_connect_wait(fd, lim, errno)) {
    case kConnected:
      fcntl(fd, F_SETFL, old);
      return 0;
    case kRetry:
      continue;
    case kTimedOut:
      errno = ETIMEDOUT;
      return -2;
    case kFailed:
      return -1;
    }
  }
}

void close_keep_errno(int fd) {
  // Saved because closing may change errno, and the caller must see the error of the connect.
  int e = errno;
  net_close(fd);
  errno = e;
}

// A decimal number of digits only that fits an int, else -1.
long parse_digits(const std::string &s, long max) {
  // Empty text, more than ten characters or any non-digit, a sign included, gives -1, as does a
  // value above max: "5" gives 5, "x5" and "-1" give -1, and "4294967296" exceeds INT_MAX and
  // gives -1.
  if (s.empty() || s.size() > 10)
    return -1;
  for (char c : s)
    if (c < '0' || c > '9')
      return -1;
  long v = std::strtol(s.c_str(), nullptr, 10);
  return v <= max ? v : -1;
}

} // namespace

extern "C" {

// Blocking connect without a time limit; on failure the socket is closed and errno from connect is
// kept.
mgmt_sock_t *mgmt_sock_connect(const char *name) {
  struct sockaddr_un sun;
  mgmt_sock_addr_by_name(name, &sun);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0)
    return nullptr;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sun), MGMT_SOCK_ADDR_LEN) != 0) {
    close_keep_errno(s);
    return nullptr;
  }
  return mgmt_sock_fdopen(s, 0);
}

int soc_rl_connect_local(const char *endpoint, const struct timeval *limit) {
  if (endpoint == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char *path = endpoint;
  bool certain = false;
  if (has_prefix_ci(path, "local:")) {
    path += 6;
    certain = true;
  } else if (has_prefix_ci(path, "unix:")) {
    path += 5;
    certain = true;
  } else if (path[0] == '.' || path[0] == '/') {
    certain = true;
  }
  struct sockaddr_un sun;
  std::memset(&sun, 0, sizeof sun);
  size_t n = std::strlen(path);
  // The path needs room for its NUL: "local:" with 200 characters fails with ENAMETOOLONG, a bare
  // 200-character name gives SOC_NOT_MINE.
  if (n >= sizeof sun.sun_path) {
    if (!certain)
      return SOC_NOT_MINE;
    errno = ENAMETOOLONG;
    return -1;
  }
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path, n + 1);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0)
    return -1;
  // The address length covers only the used path and its NUL.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
  if (connect_limited(s, reinterpret_cast<struct sockaddr *>(&sun), len, limit) == 0)
    return s;
  close_keep_errno(s);
  return certain ? -1 : SOC_NOT_MINE;
}

int soc_rl_connect_inet(const char *endpoint, const struct timeval *limit) {
  if (endpoint == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char *t = endpoint;
  bool certain = false;
  if (has_prefix_ci(t, "host://") || has_prefix_ci(t, "inet://")) {
    t += 7;
    certain = true;
  }
  std::string text(t);
  long rt = -1;
  size_t semi = text.find(';');
  if (semi != std::string::npos) {
    // Table text that parse_digits rejects leaves rt at -1, so no table is set and the connect
    // uses the default one, as for "x5;" or "-1;".
    rt = parse_digits(text.substr(0, semi), INT_MAX);
    text.erase(0, semi + 1);
  }
  int port = SOC_DEFAULT_PORT;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    std::string ptext = text.substr(colon + 1);
    text.erase(colon);
    // A tcp service name is tried before digits; port 0 or a non-number such as "notaport" is
    // rejected.
    if (const struct servent *se = getservbyname(ptext.c_str(), "tcp")) {
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else {
      long p = parse_digits(ptext, 65535);
      if (p <= 0) {
        if (!certain)
          return SOC_NOT_MINE;
        errno = EINVAL;
        return -1;
      }
      port = static_cast<int>(p);
    }
  }
  std::vector<struct in_addr> addrs;
  bool by_name = false;
  struct in_addr a;
  if (!text.empty() && inet_aton(text.c_str(), &a) != 0) {
    addrs.push_back(a);
  } else if (!text.empty()) {
    const struct hostent *he = gethostbyname2(text.c_str(), AF_INET);
    if (he != nullptr && he->h_addrtype == AF_INET && he->h_length == sizeof(struct in_addr))
      for (char **p = he->h_addr_list; *p != nullptr; ++p) {
        std::memcpy(&a, *p, sizeof a);
        addrs.push_back(a);
      }
    // Set even when the lookup found nothing, which the empty check below then handles.
    by_name = true;
  }
  if (addrs.empty()) {
    if (!certain)
      return SOC_NOT_MINE;
    errno = EHOSTUNREACH;
    return -1;
  }
  for (size_t i = 0; i < addrs.size(); ++i) {
    // Each candidate gets a fresh socket, with the routing table set again, because the failed
    // socket has just been closed.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
      return -1;
    if (rt >= 0) {
      int table = static_cast<int>(rt);
      if (net_setsockopt(s, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &table, sizeof table) != 0) {
        close_keep_errno(s);
        return -1;
      }
    }
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = addrs[i];
    int r = connect_limited(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, limit);
    if (r == 0)
      return s;
    close_keep_errno(s);
    // Stops after a timeout, since each connect_limited gets a fresh limit, after a numeric
    // address, or after the last address; a name resolving to two addresses whose first refuses
    // still tries the second.
    if (r == -2 || !by_name || i + 1 == addrs.size())
      return -1;
  }
  return -1;
}

int soc_rl_connect(const char *endpoint, const struct timeval *limit) {
  if (endpoint == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // "tnp:" endpoints are refused before any other parser sees them.
  if (has_prefix_ci(endpoint, "tnp:")) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  int r = soc_rl_connect_local(endpoint, limit);
  if (r != SOC_NOT_MINE)
    return r;
  r = soc_rl_connect_inet(endpoint, limit);
  if (r != SOC_NOT_MINE)
    return r;
  // Neither parser claimed the text, e.g. 200 letters with no colon, so the endpoint itself is
  // invalid.
  errno = EINVAL;
  return -1;
}

// A count of zero or less retries forever; each failure, the last one included, is followed by a 1
// s sleep, so a count of 2 takes at least 2 s, and errno from the last failure survives the sleep.
int soc_rl_connect_retry(const char *endpoint, int count) {
  for (int attempt = 1;; ++attempt) {
    int s = soc_rl_connect(endpoint, nullptr);
    if (s >= 0)
      return s;
    int e = errno;
    sleep(1);
    if (count > 0 && attempt >= count) {
      errno = e;
      return -1;
    }
  }
}

mgmt_sock_t *mgmt_sock_vosd(const char *name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const daemon_control_entry_t *dc = daemon_control_lookup("vosd");
  if (dc == nullptr)
    return nullptr;
  const char *prefix = path_veltrin_prefix();
  // Only an absolute prefix other than "/" counts; a caller that is not root needs one.
  bool prefixed = prefix[0] == '/' && std::strcmp(prefix, "/") != 0;
  if (getuid() != 0 && !prefixed) {
    errno = EPERM;
    return nullptr;
  }
  std::string program;
  char running[64];
  // The program of a running instance is preferred when it is executable; otherwise the
  // daemon-control table's program is used, placed under the prefix when there is one.
  if (daemon_control_running_program("vosd", running, sizeof running) == 0 &&
      access(running, X_OK) == 0) {
    program = running;
  } else {
    program = prefixed ? std::string(prefix) + "/" + dc->dc_program : dc->dc_program;
    if (access(program.c_str(), X_OK) != 0)
      return nullptr;
  }
  std::vector<const char *> argv = {program.c_str(), "-A", "-E", name};
  if (prefixed) {
    argv.push_back("-p");
    argv.push_back(prefix);
  }
  argv.push_back(nullptr);

  // With SOCK_CLOEXEC both ends close at exec; the dup2 copies onto 0 to 2 do not carry the flag,
  // so only those survive into the daemon.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return nullptr;
  // Read before fork because the child may only make async-signal-safe calls.
  long open_max = sysconf(_SC_OPEN_MAX);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Every descriptor from 3 up is
    // closed, so nothing of this process leaks into the daemon.
    close(sv[0]);
    // The daemon's standard input, output and error all become the same socket end.
    for (int fd = 0; fd <= 2; ++fd)
      if (dup2(sv[1], fd) < 0)
        _exit(1);
    // The loop closes descriptors one by one up to the limit read before fork when close_range
    // fails.
    if (close_range(3, ~0U, 0) != 0)
      for (long fd = 3; fd < open_max; ++fd)
        close(static_cast<int>(fd));
    execv(argv[0], const_cast<char *const *>(argv.data()));
    _exit(1);
  }
  close(sv[1]);
  mgmt_sock_t *msp = mgmt_sock_fdopen(sv[0], 0);
  if (msp == nullptr) {
    if (fcntl(sv[0], F_GETFD) >= 0)
      close(sv[0]); // the object could not be allocated; the descriptor is still ours
    // Reaps the child so none is left unwaited, retrying waitpid when a signal interrupts it.
    tavix::base::retry_eintr([&] { return waitpid(pid, nullptr, 0); });
    return nullptr;
  }
  // Without this record the socket is still returned, but mgmt_sock_vosd_pid then reports -1 for
  // it.
  auto *mc = static_cast<ms_child_t *>(std::malloc(sizeof(ms_child_t)));
  if (mc == nullptr)
    return msp;
  mc->mc_pid = pid;
  msp->ms_private = mc;
  // The destroy hook reaps the child when the socket is destroyed and also marks the socket as one
  // started here.
  msp->ms_destroy = mgmt_sock_wait_child;
  return msp;
}

pid_t mgmt_sock_vosd_pid(mgmt_sock_t *msp) {
  if (msp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A socket is recognised as started by mgmt_sock_vosd through its destroy hook; errno is set
  // only for nullptr.
  if (msp->ms_destroy != mgmt_sock_wait_child || msp->ms_private == nullptr)
    return -1;
  return static_cast<ms_child_t *>(msp->ms_private)->mc_pid;
}

void mgmt_sock_wait_child(mgmt_sock_t *msp) {
  if (msp == nullptr || msp->ms_private == nullptr)
    return;
  auto *mc = static_cast<ms_child_t *>(msp->ms_private);
  // Blocks until the child exits; ms_private is cleared afterwards so a second call does nothing.
  tavix::base::retry_eintr([&] { return waitpid(mc->mc_pid, nullptr, 0); });
  std::free(mc);
  msp->ms_private = nullptr;
}

} // extern "C"
