// The keeper: a small process between the stand-in and each lighttpd.
//
// lighttpd drops its privileges when it switches account, and the kernel
// then forgets its parent-death signal. The keeper stays root, is bound to
// the stand-in with PR_SET_PDEATHSIG, and kills lighttpd when the stand-in
// dies, so a SIGKILL of the stand-in never leaves a server on the ports. It
// passes SIGTERM and SIGINT from the stand-in on and exits with lighttpd's
// status.
//
// A keeper is forked ahead of need and waits for one start order on a
// socket pair: the mode ("-D" or "-tt") and, as descriptors, the listening
// sockets, the translation and optionally a pipe for lighttpd's standard
// error, and answers that it has it. Forking a process is slow next to
// exchanging a message, and a reload waits only for the exchange. The
// keeper then starts lighttpd without copying itself (clone with CLONE_VM |
// CLONE_VFORK, as posix_spawn does): lighttpd gets the sockets as
// descriptors 3.. (LISTEN_FDS, LISTEN_PID), the translation after them as
// "/proc/self/fd/N", and nothing else the stand-in holds. A keeper whose
// stand-in closes the pair without an order exits 0.
#ifndef TAVIX_PEERS_HTTPD_KEEPER_H
#define TAVIX_PEERS_HTTPD_KEEPER_H

#include <sys/types.h>
#include <vector>

#include <tavix/base/unique_fd.h>

namespace tavix::httpd {

// Listening sockets one order hands over at most (a file naming more
// addresses is reloaded in place, see httpd_main.cpp).
constexpr size_t kMaxOrderSockets = 64;

class Keeper {
public:
  // Forks a keeper that waits for its order. False with errno when no
  // process (or socket pair) could be made. The caller's signals that the
  // keeper waits for (SIGTERM, SIGINT, SIGCHLD) must be blocked.
  bool fork_waiting();
  bool waiting() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends the order: run lighttpd with mode on the translation conf_fd,
  // handing it sockets (at most kMaxOrderSockets) and, when log_w is not -1,
  // that descriptor as its standard error. The keeper forks first if none
  // is waiting. Returns the keeper's pid, which is no longer waiting; -1
  // with errno when it could not be sent (the keeper is then killed).
  pid_t start(const char *mode, const std::vector<int> &sockets, int conf_fd, int log_w);

  // Kills a waiting keeper and reaps it.
  void discard();
  // The caller reaped pid: when it was the waiting keeper, none waits now.
  void reaped(pid_t pid) {
    if (pid == pid_) {
      pid_ = -1;
      order_.reset();
    }
  }

private:
  pid_t send_order(const char *mode, const std::vector<int> &sockets, int conf_fd, int log_w);

  pid_t pid_ = -1;
  base::UniqueFd order_; // our end of the pair
};

} // namespace tavix::httpd

#endif
