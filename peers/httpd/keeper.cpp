// The keeper between the stand-in and each lighttpd (see keeper.h).
#include "keeper.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tavix/base/eintr.h>

extern char **environ;

namespace tavix::httpd {
namespace {

constexpr const char *kLighttpd = "/usr/sbin/lighttpd";

// The start order, one SOCK_SEQPACKET message; the descriptors ride along
// as SCM_RIGHTS: the sockets, the translation, then the log pipe.
struct start_order_t {
  char so_mode[8];     // "-D" or "-tt", NUL-terminated
  uint32_t so_sockets; // listening sockets among the descriptors (first)
  uint32_t so_has_log; // 1: the last descriptor is lighttpd's standard error
};
static_assert(sizeof(start_order_t) == 16);
static_assert(offsetof(start_order_t, so_sockets) == 8);

constexpr size_t kMaxOrderFds = kMaxOrderSockets + 2;
// The keeper's own end of the pair, once it has dropped everything else.
constexpr int kOrderFd = 3;
// Environment entries passed on to lighttpd; more are dropped.
constexpr size_t kMaxEnv = 512;
// The keeper's answer to a valid order, and how long the stand-in waits for
// it (a keeper only has to be scheduled to give it).
constexpr char kOrderTaken = 'k';
constexpr int kOrderWaitMs = 10000;

// Everything lighttpd's start needs, made by the keeper before the clone so
// that the child only moves descriptors and executes. The child writes
// listen_pid (its own pid); the keeper waits (CLONE_VFORK) and reads nothing
// of it afterwards.
struct ExecPlan {
  int fds[kMaxOrderFds]; // as received: sockets, translation, [log]
  int nsock = 0;
  int conf_fd = -1;
  int log_fd = -1;
  char mode[8] = {};
  char conf_path[40] = {};
  char listen_fds[40] = {};
  char listen_pid[40] = {};
  char *envp[kMaxEnv + 3] = {};
};

// "name" followed by the decimal v, into buf (no allocation: used between
// clone and exec).
void put_number(char *buf, size_t size, const char *name, long v) {
  size_t at = 0;
  while (*name != '\0' && at + 1 < size)
    buf[at++] = *name++;
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? 0 : static_cast<unsigned long>(v);
  do
    digits[n++] = static_cast<char>('0' + u % 10);
  while ((u /= 10) != 0 && n < 22);
  while (n > 0 && at + 1 < size)
    buf[at++] = digits[--n];
  buf[at] = '\0';
}

// The child of the clone: descriptors to their places, then lighttpd.
// Everything kept goes above the places first, so no move overwrites a
// descriptor still to be moved; the copies above are closed with the rest.
int exec_lighttpd(void *arg) {
  ExecPlan *x = static_cast<ExecPlan *>(arg);
  const int n = x->nsock;
  const int high = 4 + n;
  int from[kMaxOrderFds];
  for (int i = 0; i < n; i++)
    from[i] = fcntl(x->fds[i], F_DUPFD_CLOEXEC, high);
  int conf = fcntl(x->conf_fd, F_DUPFD_CLOEXEC, high);
  int err = x->log_fd >= 0 ? fcntl(x->log_fd, F_DUPFD_CLOEXEC, high) : -1;
  for (int i = 0; i < n; i++)
    if (from[i] < 0 || dup2(from[i], 3 + i) < 0)
      _exit(127);
  if (conf < 0 || dup2(conf, 3 + n) < 0 || (x->log_fd >= 0 && (err < 0 || dup2(err, 2) < 0)))
    _exit(127);
  close_range(static_cast<unsigned>(high), ~0U, 0);
  if (n > 0)
    put_number(x->listen_pid, sizeof x->listen_pid, "LISTEN_PID=", getpid());
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char name[] = "lighttpd", f[] = "-f";
  char *argv[] = {name, x->mode, f, x->conf_path, nullptr};
  execve(kLighttpd, argv, x->envp);
  _exit(127);
}

// The clone child's stack; the keeper is single-threaded and starts one.
alignas(64) char g_exec_stack[64 * 1024];

[[noreturn]] void keeper_main(int order, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    _exit(1);
  // Nothing of the stand-in's stays open here: a socket kept would stay
  // open as long as this keeper's lighttpd runs.
  if (order != kOrderFd && dup2(order, kOrderFd) < 0)
    _exit(1);
  close_range(kOrderFd + 1, ~0U, 0);

  start_order_t o{};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxOrderFds)];
  iovec iov{&o, sizeof o};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  ssize_t r = tavix::base::retry_eintr([&] { return recvmsg(kOrderFd, &m, MSG_CMSG_CLOEXEC); });
  if (r == 0)
    _exit(0); // the stand-in went away, or discarded us
  ExecPlan plan;
  size_t nfds = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < k && nfds < kMaxOrderFds; i++)
      std::memcpy(&plan.fds[nfds++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  const bool mode_ok = std::strcmp(o.so_mode, "-D") == 0 || std::strcmp(o.so_mode, "-tt") == 0;
  if (r != static_cast<ssize_t>(sizeof o) || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      !mode_ok || o.so_sockets > kMaxOrderSockets || o.so_has_log > 1 ||
      nfds != o.so_sockets + 1 + o.so_has_log)
    _exit(1);
  // The order is ours: from here a death of this keeper is a failed start.
  const char ack = kOrderTaken;
  if (send(kOrderFd, &ack, 1, MSG_NOSIGNAL) != 1)
    _exit(1);
  ::close(kOrderFd);

  plan.nsock = static_cast<int>(o.so_sockets);
  plan.conf_fd = plan.fds[o.so_sockets];
  plan.log_fd = o.so_has_log != 0 ? plan.fds[o.so_sockets + 1] : -1;
  std::memcpy(plan.mode, o.so_mode, sizeof plan.mode);
  put_number(plan.conf_path, sizeof plan.conf_path, "/proc/self/fd/", 3 + plan.nsock);
  size_t e = 0;
  for (char **p = environ; p != nullptr && *p != nullptr && e < kMaxEnv; ++p)
    if (std::strncmp(*p, "LISTEN_FDS=", 11) != 0 && std::strncmp(*p, "LISTEN_PID=", 11) != 0)
      plan.envp[e++] = *p;
  if (plan.nsock > 0) {
    put_number(plan.listen_fds, sizeof plan.listen_fds, "LISTEN_FDS=", plan.nsock);
    plan.envp[e++] = plan.listen_fds;
    plan.envp[e++] = plan.listen_pid;
  }
  plan.envp[e] = nullptr;

  // The keeper's signals stay blocked: they are waited for below. The child
  // unblocks its own before it executes.
  pid_t server = clone(exec_lighttpd, g_exec_stack + sizeof g_exec_stack,
                       CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  for (size_t i = 0; i < nfds; i++)
    ::close(plan.fds[i]);
  if (server < 0)
    _exit(1);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGCHLD})
    sigaddset(&set, s);
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig == SIGCHLD) {
      int st = 0;
      if (waitpid(server, &st, WNOHANG) == server)
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    } else if (sig == SIGTERM) {
      kill(server, getppid() == parent ? SIGTERM : SIGKILL);
    } else if (sig == SIGINT) {
      kill(server, SIGINT);
    }
  }
}

} // namespace

bool Keeper::fork_waiting() {
  if (waiting())
    return true;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return false;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0)
    keeper_main(sv[1], parent);
  int e = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    errno = e;
    return false;
  }
  pid_ = pid;
  order_.reset(sv[0]);
  return true;
}

pid_t Keeper::start(const char *mode, const std::vector<int> &sockets, int conf_fd, int log_w) {
  if (sockets.size() > kMaxOrderSockets || std::strlen(mode) >= sizeof start_order_t{}.so_mode) {
    errno = E2BIG;
    return -1;
  }
  pid_t pid = send_order(mode, sockets, conf_fd, log_w);
  // A waiting keeper that died (killed by someone, not yet reaped) refuses
  // the order: a fresh one gets it.
  if (pid < 0)
    pid = send_order(mode, sockets, conf_fd, log_w);
  return pid;
}

pid_t Keeper::send_order(const char *mode, const std::vector<int> &sockets, int conf_fd,
                         int log_w) {
  if (!fork_waiting())
    return -1;
  start_order_t o{};
  std::memcpy(o.so_mode, mode, std::strlen(mode));
  o.so_sockets = static_cast<uint32_t>(sockets.size());
  o.so_has_log = log_w >= 0 ? 1 : 0;
  std::vector<int> fds = sockets;
  fds.push_back(conf_fd);
  if (log_w >= 0)
    fds.push_back(log_w);
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * kMaxOrderFds)] = {};
  iovec iov{&o, sizeof o};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t r = tavix::base::retry_eintr([&] { return sendmsg(order_.get(), &m, MSG_NOSIGNAL); });
  int e = r < 0 ? errno : EIO;
  // The keeper answers once the order is its own; one that died before
  // (killed by someone, not yet reaped) closes the pair unanswered.
  bool taken = false;
  if (r == static_cast<ssize_t>(sizeof o)) {
    pollfd p{order_.get(), POLLIN, 0};
    char ack = 0;
    taken = tavix::base::retry_eintr([&] { return poll(&p, 1, kOrderWaitMs); }) == 1 &&
            tavix::base::retry_eintr([&] { return recv(order_.get(), &ack, 1, 0); }) == 1 &&
            ack == kOrderTaken;
    if (!taken)
      e = EPIPE;
  }
  const pid_t pid = pid_;
  order_.reset();
  pid_ = -1;
  if (!taken) {
    kill(pid, SIGKILL);
    tavix::base::waitpid_retry(pid, nullptr);
    errno = e;
    return -1;
  }
  return pid;
}

void Keeper::discard() {
  if (!waiting())
    return;
  kill(pid_, SIGKILL);
  tavix::base::waitpid_retry(pid_, nullptr);
  order_.reset();
  pid_ = -1;
}

} // namespace tavix::httpd
