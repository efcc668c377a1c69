// File replication to the other routing engine or the peer: which engine
// acts, towards which host, and the rcp and rsh argument vectors; see
// replicate.h.
//
// Every argument vector is built before fork, so a child only closes
// descriptors, moves the pipe and execs. Detached runs fork twice: the first
// child is waited for at once and the grandchild, orphaned, is never waited
// for by this process. A waited copy with a time limit owns SIGALRM for the
// length of the wait: its handler kills exactly the recorded child.
#include "replicate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "logging.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "product_ids.h"
#include "product_info.h"
#include "sysctl_store.h"
#include "sysroot.h"
#include "ui_names.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>

#define EXEC_FAILED_EVENT "LIBQVT_REPLICATE_RCP_EXEC_FAILED"
#define EXEC_FAILED_FORMAT EXEC_FAILED_EVENT ": rcp failed: %s"
#define RCP_ERROR_EVENT "LIBQVT_REPLICATE_RCP_ERROR"
#define RCP_ERROR_FORMAT RCP_ERROR_EVENT ": %s: %s"
#define FORK_ERROR_EVENT "LIBQVT_REPLICATE_RCP_FORK_ERROR"
#define FORK_ERROR_FORMAT FORK_ERROR_EVENT ": can't fork for RCP"

namespace {
const char *const kExecFailedFields[] = {"error-message", nullptr};
const char *const kRcpErrorFields[] = {"operation", "operational-status", nullptr};
} // namespace

extern "C" const errmsg_tag_t errmsg_tavix_replicate_file_tags[] = {
    {EXEC_FAILED_EVENT, kExecFailedFields, EXEC_FAILED_FORMAT},
    {RCP_ERROR_EVENT, kRcpErrorFields, RCP_ERROR_FORMAT},
    {FORK_ERROR_EVENT, nullptr, FORK_ERROR_FORMAT},
    {nullptr, nullptr, nullptr},
};

namespace {

constexpr const char *kRcp = "/bin/rcp";
constexpr const char *kRsh = "/usr/bin/rsh";
constexpr const char *kLeaseCleanup = "/usr/sbin/cleanup_lease_entries";
constexpr const char *kInstances[] = {"__veltrin_private1__", "__veltrin_private3__"};
// A child closes every descriptor below this before it execs.
constexpr int kCloseBelow = 64;
// The argument line and the output logged for a failed copy.
constexpr size_t kLogChars = 1023;
// The most of a copy's output read in one go before the child is looked at
// again; without a descriptor for the child's end, how often it is.
constexpr size_t kDrainChunk = 64 * 1024;
constexpr int kChildPollMs = 10;
// rsh words besides the terminating entry.
constexpr size_t kRshWords = 127;
constexpr int kLeaseTimeLimit = 60;
constexpr const char *kRshTimeout = "30";
constexpr int kProtocolMaster = 1;

// The other engine's name, shared by every operation.
char ore_host[256];
// The copy being waited for with a time limit, -1 when none.
volatile sig_atomic_t running_copy = -1;

const char *ore_name() {
  size_t len = sizeof ore_host;
  if (qvt_hostname_get_ore(ore_host, &len) != 0 || ore_host[0] == '\0')
    return nullptr;
  return ore_host;
}

int model_id() {
  if (product_infop != nullptr)
    return product_infop->pi_model;
  product_info_t *p = product_info_data();
  return p != nullptr ? p->pi_model : 0;
}

// The switch families that reach the other engine over the internal
// instance with mode 41.
bool internal_instance_family() {
  return nmchassis_is_mc_zelo_virtual_chassis() || product_is_gilvaseries_ng() ||
         model_id() == tavix::pinfo::kModelZev || product_is_zeloseries_ng();
}

// The routing option of the copy program: one or two words.
std::vector<std::string> rcp_route(int mode, int selector) {
  if (mode == REPLICATE_MODE_INTERNAL)
    return {internal_instance_family() ? "-Ji" : "-T"};
  if (mode == REPLICATE_MODE_CPLANE) {
    if (nmchassis_is_mc_qora_virtual_chassis())
      return {"-JU", kInstances[selector != 0 ? 1 : 0]};
    return {"-Ji"};
  }
  return {"-T"};
}

std::vector<std::string> rsh_route(int mode) {
  if (mode == REPLICATE_MODE_INTERNAL)
    return {internal_instance_family() ? "-Ji" : "-T"};
  if (mode == REPLICATE_MODE_CPLANE)
    return {"-Ji"};
  return {};
}

bool local_exists(const char *path) {
  struct stat st;
  return path != nullptr && stat(tavix::sysroot_path(path).c_str(), &st) == 0;
}

std::string local(const char *path) {
  return tavix::sysroot_path(path);
}

std::string remote(const char *host, const char *path) {
  std::string r = host;
  r.append(":").append(path);
  return r;
}

// The directory a pull goes into: the path itself when it ends with "/",
// else the text up to its last "/" (or "./").
std::string dir_of(const char *path) {
  std::string_view p = path;
  if (p.ends_with('/'))
    return std::string(p);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "./" : std::string(p.substr(0, slash + 1));
}

// One word for the remote shell: single-quoted, a quote written as '\''.
std::string shell_quote(std::string_view word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'')
      q.append("'\\''");
    else
      q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

// True when text is "host:path" (a remote name); host gets the host part.
bool is_remote(const char *text, std::string *host) {
  const char *colon = std::strchr(text, ':');
  const char *slash = std::strchr(text, '/');
  if (colon == nullptr || colon == text || (slash != nullptr && slash < colon))
    return false;
  if (host != nullptr)
    host->assign(text, static_cast<size_t>(colon - text));
  return true;
}

std::vector<std::string> rcp_words(const char *src, const char *dst, bool recursive, bool use_l,
                                   int mode, int selector) {
  std::vector<std::string> w = {"rcp"};
  if (use_l)
    w.push_back("-l");
  if (recursive)
    w.push_back("-r");
  for (std::string &o : rcp_route(mode, selector))
    w.push_back(std::move(o));
  w.push_back(src);
  w.push_back(dst);
  return w;
}

std::vector<char *> argv_of(std::vector<std::string> &words) {
  std::vector<char *> v;
  for (std::string &s : words)
    v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// In a child about to exec: closes every descriptor below 64 but keep.
void close_below(int keep) {
  for (int fd = 0; fd < kCloseBelow; ++fd)
    if (fd != keep)
      close(fd);
}

// Forks twice and runs body in the grandchild; waits for the first child.
template <class Body> int detached(Body body) {
  pid_t child = fork();
  if (child < 0) {
    logging_event(LOG_ERR, FORK_ERROR_EVENT, nullptr, FORK_ERROR_FORMAT);
    return 0;
  }
  if (child == 0) {
    signal(SIGCHLD, SIG_IGN);
    pid_t grandchild = fork();
    if (grandchild == 0)
      body();
    _exit(0);
  }
  tavix::base::waitpid_retry(child, nullptr);
  return 0;
}

void on_alarm(int) {
  pid_t pid = running_copy;
  if (pid > 0)
    kill(pid, SIGKILL);
  running_copy = -1;
}

// Reads what is waiting on the copy's pipe (at most kDrainChunk bytes a
// call, so a copy that writes without pause cannot hold the caller here),
// keeping the first kLogChars bytes in output. False once the pipe is at its
// end (or broken), true while it is open.
bool drain(int fd, std::string *output) {
  char buf[4096];
  for (size_t taken = 0; taken < kDrainChunk;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t keep =
          std::min(static_cast<size_t>(n), kLogChars - std::min(kLogChars, output->size()));
      output->append(buf, keep);
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// A descriptor that polls readable once pid has ended, or -1 where the
// kernel has none (the caller then looks at the child every kChildPollMs).
int child_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for pid while reading its output from out_fd as it comes: a copy
// whose output exceeds the pipe's buffer would otherwise block on its write
// and never end. Returns the wait status (0 when the child cannot be waited
// for, as when the caller ignores SIGCHLD).
int collect(pid_t pid, int out_fd, std::string *output) {
  fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  int exited_fd = child_fd(pid);
  bool pipe_open = true;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      break;
    if (r < 0 && errno != EINTR) {
      status = 0;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe_open)
      fds[n++] = {out_fd, POLLIN, 0};
    if (exited_fd >= 0)
      fds[n++] = {exited_fd, POLLIN, 0};
    // SIGALRM (the time limit) interrupts the poll; the loop looks again.
    poll(fds, n, exited_fd >= 0 ? -1 : kChildPollMs);
    if (pipe_open)
      pipe_open = drain(out_fd, output);
  }
  if (pipe_open)
    drain(out_fd, output); // what the copy wrote last; a grandchild may hold the pipe open
  if (exited_fd >= 0)
    close(exited_fd);
  return status;
}

// Waits for pid, reading its output (see collect); with a time limit,
// SIGALRM kills it when the limit passes. The calling thread's mask, the
// SIGALRM action and the timer are restored.
int wait_copy(pid_t pid, int time_limit, int out_fd, std::string *output) {
  sigset_t alarm_set, old_mask;
  struct sigaction old_action {};
  if (time_limit > 0) {
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_set, &old_mask);
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_action);
    running_copy = pid;
    auto ns = tavix::base::scaled(std::chrono::seconds(time_limit)).count();
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.it_value.tv_usec = static_cast<suseconds_t>(std::max<long long>(ns % 1000000000 / 1000, 1));
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  int status = collect(pid, out_fd, output);
  if (time_limit > 0) {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    running_copy = -1;
  }
  return status;
}

// The rsh grandchild: rsh -t 30 <option> host words... (host NULL: 2).
int rsh_words(const char *host, std::vector<std::string> words, int mode) {
  if (host == nullptr)
    return REPLICATE_NO_HOST;
  std::vector<std::string> w = {"rsh", "-t", kRshTimeout};
  for (std::string &o : rsh_route(mode))
    w.push_back(std::move(o));
  w.push_back(host);
  for (std::string &s : words)
    w.push_back(std::move(s));
  if (w.size() > kRshWords)
    w.resize(kRshWords);
  std::vector<char *> argv = argv_of(w);
  std::string prog = tavix::sysroot_path(kRsh);
  return detached([&] {
    execv(prog.c_str(), argv.data());
    _exit(1);
  });
}

// Pushes or pulls against host: the body of the copy_*_mode operations.
int copy_with(const char *host, const char *path, const char *remote_path, int direction, int wait,
              int time_limit, int in_place, int mode) {
  const char *other = remote_path != nullptr ? remote_path : path;
  std::string src, dst;
  if (direction == 0) {
    src = local(path);
    dst = remote(host, other);
  } else {
    src = remote(host, path);
    dst = local(other);
  }
  if (wait)
    return replicate_rcp(src.c_str(), dst.c_str(), 0, time_limit, 1, in_place, mode, 1, 1);
  return replicate_rcp_spawn(src.c_str(), dst.c_str(), 0, 1, mode, 1);
}

// Where a pull puts the file: at its own path, or into that path's directory.
enum class Into { kPath, kDir };

// A pull from host (NULL: none known, 2) into a local target, waited or
// detached.
int pull_from(const char *host, const char *path, Into into, bool recursive, int wait,
              int time_limit, bool use_l, int mode, int selector, int log_errors) {
  if (host == nullptr)
    return REPLICATE_NO_HOST;
  std::string src = remote(host, path);
  std::string target = local(into == Into::kPath ? path : dir_of(path).c_str());
  if (wait)
    return replicate_rcp(src.c_str(), target.c_str(), recursive, time_limit, use_l ? 1 : 0, 0, mode,
                         selector, log_errors);
  return replicate_rcp_spawn(src.c_str(), target.c_str(), recursive, 0, mode, selector);
}

// A push of path to host:path (host NULL: 2).
int push_to(const char *host, const char *path, int wait, int time_limit, bool use_l, int in_place,
            int wait_mode, int spawn_mode, int selector) {
  std::string src = local(path), dst = remote(host, path);
  if (wait)
    return replicate_rcp(src.c_str(), dst.c_str(), 0, time_limit, use_l ? 1 : 0, in_place,
                         wait_mode, selector, 1);
  return replicate_rcp_spawn(src.c_str(), dst.c_str(), 0, use_l ? 1 : 0, spawn_mode, selector);
}

bool empty(const char *path) {
  return path == nullptr || path[0] == '\0';
}

// The cluster's replicating side: the peer is there and this node is the
// protocol master.
bool cluster_master() {
  return peer_re_present() && mcontrol_get_protocol_mode() == kProtocolMaster;
}
bool cluster_backup() {
  return peer_re_present() && mcontrol_get_protocol_mode() != kProtocolMaster;
}
// A protocol peer to pull from: group set, peer present, not protocol master.
bool protocol_backup() {
  return nmchassis_get_protocol_group() != 0 && peer_re_present() &&
         !nmchassis_is_re_protocol_master();
}

} // namespace

extern "C" const char *replicate_peer_host(void) {
  if (nmchassis_cluster_is_enabled())
    return nmchassis_get_cluster_tnp_name(nmchassis_get_local_chassis_id() == 2 ? 1 : 2);
  if (nmchassis_is_mc_qora_virtual_chassis()) {
    if (nmchassis_is_re_protocol_master())
      return "sc-backup";
    if (nmchassis_is_re_protocol_backup())
      return "sc-master";
  }
  if (nmchassis_is_node_virt_platform())
    return nmchassis_ui_get_peer_node_virt_name();
  return ore_name();
}

// ---- copy runners ------------------------------------------------------------

extern "C" int replicate_rcp(const char *src, const char *dst, int recursive, int time_limit,
                             int force_l, int in_place, int mode, int selector, int log_errors) {
  bool use_l = !(time_limit > 0 && !force_l);
  std::vector<std::string> words = rcp_words(src, dst, recursive != 0, use_l, mode, selector);
  std::vector<char *> argv = argv_of(words);
  std::string prog = tavix::sysroot_path(kRcp);
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = 0;
  if (!in_place) {
    pid = fork();
    if (pid < 0) {
      logging_event(LOG_ERR, FORK_ERROR_EVENT, nullptr, FORK_ERROR_FORMAT);
      close(fds[0]);
      close(fds[1]);
      return 1;
    }
  }
  if (pid == 0) {
    int out = fds[1];
    close_below(out);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out > STDERR_FILENO)
      close(out);
    execv(prog.c_str(), argv.data());
    logging_event(LOG_ERR, EXEC_FAILED_EVENT, kExecFailedFields, EXEC_FAILED_FORMAT,
                  std::strerror(errno));
    if (!in_place)
      _exit(1);
    return 1;
  }
  close(fds[1]);
  std::string output;
  int status = wait_copy(pid, time_limit, fds[0], &output);
  int result = 0;
  if ((status & ~0x80) != 0) {
    result = 1;
    std::string line;
    for (const std::string &w : words)
      line.append(w).append(" ");
    if (line.size() > kLogChars)
      line.resize(kLogChars);
    if (log_errors)
      logging_event(LOG_INFO, RCP_ERROR_EVENT, kRcpErrorFields, RCP_ERROR_FORMAT, line.c_str(),
                    output.c_str());
  }
  close(fds[0]);
  return result;
}

extern "C" int replicate_rcp_default(const char *src, const char *dst, int recursive,
                                     int time_limit, int force_l, int in_place) {
  return replicate_rcp(src, dst, recursive, time_limit, force_l, in_place, REPLICATE_MODE_INTERNAL,
                       0, 1);
}

extern "C" int replicate_rcp_select(const char *src, const char *dst, int recursive, int time_limit,
                                    int force_l, int in_place, int mode) {
  int selector = 0;
  if (mode == REPLICATE_MODE_CPLANE && nmchassis_is_mc_qora_virtual_chassis()) {
    std::string host;
    if (is_remote(dst, &host) && !host.starts_with("re"))
      selector = 0;
    else if (!is_remote(src, &host) || host.starts_with("re"))
      selector = 1;
  }
  return replicate_rcp(src, dst, recursive, time_limit, force_l, in_place, mode, selector, 1);
}

extern "C" int replicate_rcp_spawn(const char *src, const char *dst, int recursive, int use_l,
                                   int mode, int selector) {
  std::vector<std::string> words = rcp_words(src, dst, recursive != 0, use_l != 0, mode, selector);
  std::vector<char *> argv = argv_of(words);
  std::string prog = tavix::sysroot_path(kRcp);
  return detached([&] {
    close_below(-1);
    execv(prog.c_str(), argv.data());
    logging_event(LOG_ERR, EXEC_FAILED_EVENT, kExecFailedFields, EXEC_FAILED_FORMAT,
                  std::strerror(errno));
    _exit(1);
  });
}

extern "C" int replicate_rsh(const char *host, const char *command, int mode) {
  std::vector<std::string> words;
  std::string_view c = command != nullptr ? command : "";
  while (!c.empty()) {
    size_t a = c.find_first_not_of(" \t");
    if (a == std::string_view::npos)
      break;
    size_t b = c.find_first_of(" \t", a);
    words.emplace_back(c.substr(a, b == std::string_view::npos ? c.size() - a : b - a));
    c = b == std::string_view::npos ? std::string_view() : c.substr(b);
  }
  return rsh_words(host, std::move(words), mode);
}

// ---- towards the other routing engine -----------------------------------------

extern "C" int replicate_delete_ore(const char *path) {
  if (!other_re_present() || !mcontrol_re_is_master() || !local_exists(path))
    return 0;
  return rsh_words(ore_name(), {"rm", shell_quote(path)}, REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_push_ore_bg(const char *path, int mode) {
  if (!other_re_present() || !mcontrol_re_is_master())
    return 0;
  if (!local_exists(path))
    return REPLICATE_NO_FILE;
  if (!other_re_alive())
    return REPLICATE_ORE_DEAD;
  return push_to(ore_name(), path, 0, 0, false, 0, mode, mode, 1);
}

extern "C" int replicate_push_ore_cplane(const char *path) {
  int32_t cplane = 0;
  size_t len = sizeof cplane;
  bool on = nmchassis_is_mc_qora_virtual_chassis() &&
            sysctlbyname("net.inet.ip_control_plane", &cplane, &len, nullptr, 0) == 0 &&
            cplane == 1;
  return replicate_push_ore_bg(path, on ? REPLICATE_MODE_CPLANE : REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_copy_ore_mode(const char *path, const char *remote_path, int direction,
                                       int wait, int time_limit, int require_alive, int in_place,
                                       int mode) {
  if ((require_alive && !other_re_alive()) || !other_re_present()) {
    errno = REPLICATE_ERRNO_ABSENT;
    return 1;
  }
  if (direction == 0 && !local_exists(path))
    return 1;
  const char *host = ore_name();
  if (host == nullptr)
    return 1;
  return copy_with(host, path, remote_path, direction, wait, time_limit, in_place, mode);
}

extern "C" int replicate_copy_ore(const char *path, const char *remote_path, int direction,
                                  int wait, int time_limit, int require_alive, int in_place) {
  return replicate_copy_ore_mode(path, remote_path, direction, wait, time_limit, require_alive,
                                 in_place, REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_push_ore(const char *path, int wait, int time_limit, int require_alive,
                                  int in_place) {
  return replicate_copy_ore_mode(path, nullptr, 0, wait, time_limit, require_alive, in_place,
                                 REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_pull_ore(const char *path, int wait, int time_limit, int mode) {
  if (!other_re_present() || !mcontrol_re_is_backup())
    return 0;
  return pull_from(ore_name(), path, Into::kPath, false, wait, time_limit, true, mode, 1, 1);
}

extern "C" int replicate_pull_dir_ore_ex(const char *path, int wait, int time_limit, int mode,
                                         int log_errors) {
  if (!other_re_present() || !mcontrol_re_is_backup() || empty(path))
    return 0;
  return pull_from(ore_name(), path, Into::kDir, true, wait, time_limit, false, mode, 1,
                   log_errors);
}

extern "C" int replicate_pull_dir_ore(const char *path, int wait, int time_limit) {
  return replicate_pull_dir_ore_ex(path, wait, time_limit, REPLICATE_MODE_INTERNAL, 1);
}

extern "C" int replicate_pull_dir_ore_mode(const char *path, int wait, int time_limit, int mode) {
  return replicate_pull_dir_ore_ex(path, wait, time_limit, mode, 1);
}

extern "C" int replicate_pull_dir_ore_quiet(const char *path, int wait, int time_limit) {
  return replicate_pull_dir_ore_ex(path, wait, time_limit, REPLICATE_MODE_INTERNAL, 0);
}

extern "C" int replicate_pull_into_dir_ore(const char *path, int wait, int time_limit, int mode) {
  if (!other_re_present() || !mcontrol_re_is_backup() || empty(path))
    return 0;
  return pull_from(ore_name(), path, Into::kDir, false, wait, time_limit, false, mode, 1, 1);
}

// ---- towards the peer ------------------------------------------------------------

extern "C" int replicate_delete_peer(const char *path) {
  if (!nmchassis_cluster_is_enabled())
    return replicate_delete_ore(path);
  if (!cluster_master() || !local_exists(path))
    return 0;
  return rsh_words(replicate_peer_host(), {"rm", shell_quote(path)}, REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_push_peer_bg(const char *path, int mode) {
  if (!nmchassis_cluster_is_enabled())
    return replicate_push_ore_bg(path, mode);
  if (!cluster_master())
    return 0;
  if (!local_exists(path))
    return REPLICATE_NO_FILE;
  return push_to(replicate_peer_host(), path, 0, 0, false, 0, mode, mode, 0);
}

extern "C" int replicate_push_protocol_peer_bg(const char *path) {
  if (nmchassis_get_protocol_group() == 0 || !peer_re_present() ||
      !nmchassis_is_re_protocol_master())
    return 0;
  if (!local_exists(path))
    return REPLICATE_NO_FILE;
  return push_to(replicate_peer_host(), path, 0, 0, false, 0, REPLICATE_MODE_INTERNAL,
                 REPLICATE_MODE_INTERNAL, 0);
}

extern "C" int replicate_push_peer_mode(const char *path, int wait, int time_limit,
                                        int require_alive, int in_place, int mode) {
  if (!nmchassis_cluster_is_enabled())
    return replicate_copy_ore_mode(path, nullptr, 0, wait, time_limit, require_alive, in_place,
                                   mode);
  if (require_alive && !peer_re_alive())
    return REPLICATE_ORE_DEAD;
  if (!peer_re_present())
    return 0;
  if (!local_exists(path))
    return REPLICATE_NO_FILE;
  return push_to(replicate_peer_host(), path, wait, time_limit, true, in_place, mode, mode, 0);
}

extern "C" int replicate_push_peer(const char *path, int wait, int time_limit, int require_alive,
                                   int in_place) {
  return replicate_push_peer_mode(path, wait, time_limit, require_alive, in_place,
                                  REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_push_protocol_peer(const char *path, int wait, int time_limit,
                                            int require_alive, int in_place) {
  if (nmchassis_get_protocol_group() == 0)
    return 0;
  if (require_alive && !peer_re_alive())
    return REPLICATE_ORE_DEAD;
  if (!peer_re_present())
    return 0;
  if (!local_exists(path))
    return REPLICATE_NO_FILE;
  return push_to(replicate_peer_host(), path, wait, time_limit, true, in_place,
                 REPLICATE_MODE_CPLANE, REPLICATE_MODE_INTERNAL, 0);
}

extern "C" int replicate_pull_peer(const char *path, int wait, int time_limit, int mode) {
  if (!nmchassis_cluster_is_enabled())
    return replicate_pull_ore(path, wait, time_limit, mode);
  if (!cluster_backup())
    return 0;
  return pull_from(replicate_peer_host(), path, Into::kPath, false, wait, time_limit, true, mode, 0,
                   1);
}

extern "C" int replicate_pull_dir_peer(const char *path, int wait, int time_limit, int mode) {
  if (!nmchassis_cluster_is_enabled())
    return replicate_pull_dir_ore_ex(path, wait, time_limit, mode, 1);
  if (!cluster_backup() || empty(path))
    return 0;
  return pull_from(replicate_peer_host(), path, Into::kDir, true, wait, time_limit, false, mode, 0,
                   1);
}

extern "C" int replicate_pull_into_dir_peer(const char *path, int wait, int time_limit, int mode) {
  if (!nmchassis_cluster_is_enabled())
    return replicate_pull_into_dir_ore(path, wait, time_limit, mode);
  if (!cluster_backup() || empty(path))
    return 0;
  return pull_from(replicate_peer_host(), path, Into::kDir, false, wait, time_limit, false, mode, 0,
                   1);
}

extern "C" int replicate_pull_protocol_peer(const char *path, int wait, int time_limit, int mode) {
  if (!protocol_backup())
    return 0;
  return pull_from(replicate_peer_host(), path, Into::kPath, false, wait, time_limit, true,
                   wait ? REPLICATE_MODE_CPLANE : mode, 0, 1);
}

extern "C" int replicate_pull_dir_protocol_peer(const char *path, int wait, int time_limit,
                                                int log_errors) {
  if (empty(path) || !protocol_backup())
    return 0;
  return pull_from(replicate_peer_host(), path, Into::kPath, true, wait, time_limit, false,
                   wait ? REPLICATE_MODE_CPLANE : REPLICATE_MODE_INTERNAL, 0, log_errors);
}

extern "C" int replicate_pull_into_dir_protocol_peer(const char *path, int wait, int time_limit) {
  if (empty(path) || !protocol_backup())
    return 0;
  return pull_from(replicate_peer_host(), path, Into::kDir, false, wait, time_limit, false,
                   wait ? REPLICATE_MODE_CPLANE : REPLICATE_MODE_INTERNAL, 0, 1);
}

// ---- others ---------------------------------------------------------------------

extern "C" int replicate_lease_file(const char *path) {
  if (!local_exists(path))
    return REPLICATE_NO_FILE;
  bool cluster = nmchassis_cluster_is_enabled();
  if (cluster ? !cluster_master() : !(other_re_present() && mcontrol_re_is_master()))
    return 0;
  const char *host = cluster ? replicate_peer_host() : ore_name();
  if (host == nullptr)
    return REPLICATE_NO_HOST;
  std::string src = local(path), dst = remote(host, path);
  int r = replicate_rcp(src.c_str(), dst.c_str(), 0, kLeaseTimeLimit, 0, 0, REPLICATE_MODE_INTERNAL,
                        0, 1);
  if (r != 0)
    return r;
  return rsh_words(host, {kLeaseCleanup, shell_quote(path)}, REPLICATE_MODE_INTERNAL);
}

extern "C" int replicate_copy_gnf_mode(const char *path, const char *remote_path, int direction,
                                       int wait, int time_limit, int in_place, int gnf, int mode) {
  if (direction == 0 && !local_exists(path))
    return 1;
  char host[32];
  std::snprintf(host, sizeof host, "gnf%d-master", gnf);
  return copy_with(host, path, remote_path, direction, wait, time_limit, in_place, mode);
}

extern "C" int replicate_copy_gnf(const char *path, const char *remote_path, int direction,
                                  int wait, int time_limit, int in_place, int gnf) {
  return replicate_copy_gnf_mode(path, remote_path, direction, wait, time_limit, in_place, gnf,
                                 REPLICATE_MODE_INTERNAL);
}
