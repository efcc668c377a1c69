// The embedded web server stand-in, installed as "/usr/sbin/httpd":
//
//   httpd --config FILE [--check] [--print]
//
// Checks the directive file portiqd writes, translates it for lighttpd and
// runs "lighttpd -D" as its child; --check only checks, --print also writes
// the translation on standard output. A refused file exits 2 with its line
// on standard error and starts nothing.
//
// The stand-in binds every listening socket itself and hands them to
// lighttpd (socket activation, listeners.h). lighttpd's standard error is a
// pipe the stand-in reads and copies to its own; lighttpd's "server started"
// line there says that everything the start needs (modules, TLS files, the
// account, the jail) was accepted. That start is the check: a lighttpd that
// ends before the line did not accept the translation, and nothing else
// runs lighttpd to test it first.
//
// Signals: SIGUSR1 checks and translates the file again. A refused file keeps
// the running server (logged on standard error). A good one starts a new
// lighttpd beside the running one, on the same sockets for the addresses
// both name; once it has started the old one is told to finish (SIGINT:
// lighttpd stops accepting and completes what it has in hand, at most 2 s)
// and the sockets only the old file named are closed. A new lighttpd that
// ends before starting is a refused reload: the old one goes on. SIGUSR1 is
// never passed on to lighttpd: its own reload keeps removed listeners and
// stops when chrooted. A file naming an address by host name (which lighttpd
// resolves itself) is reloaded in place instead: lighttpd's test run, then
// the old one stopped, then the new one started. SIGTERM stops every child
// and exits 0; a serving child that dies on its own makes the stand-in exit
// 1. Each lighttpd runs under a keeper bound to the stand-in with
// PR_SET_PDEATHSIG, so a SIGKILL of the stand-in leaves no server on the
// ports.
//
// The translation is handed to lighttpd as an anonymous memory file
// (memfd), so nothing is left behind when the stand-in is killed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "directives.h"
#include "keeper.h"
#include "listeners.h"
#include "sysroot.h"
#include "translate.h"
#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

namespace {

using tavix::base::UniqueFd;
using namespace tavix::httpd;
using Clock = std::chrono::steady_clock;

constexpr int kExitRefused = 2;
constexpr int kStopWaitMs = 5000;
// lighttpd's line once it serves (lighttpd 1.4: "(server.c.NNNN) server
// started (lighttpd/1.4.69)"); it comes after every step that can refuse.
constexpr std::string_view kStartedText = ") server started (";
// A new lighttpd alive this long without that line is taken as serving, so
// a lighttpd that words it otherwise still replaces the old one.
constexpr auto kStartWait = std::chrono::seconds(10);
// lighttpd's lines are copied whole; a longer one is cut at this length.
constexpr size_t kLogLineMax = 4096;

std::string g_config;
std::string g_socket;
ListenerSet g_listeners;
Keeper g_keeper; // the keeper waiting for the next start

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "httpd[%d]: ", static_cast<int>(getpid()));
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

bool read_file(const std::string &path, std::string *out, std::string *err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = tavix::base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      *err = path + ": " + strerror(errno);
      return false;
    }
    if (n == 0)
      return true;
    if (out->size() > (1u << 20)) {
      *err = path + ": larger than 1 MiB";
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// The account's group: the named group, or, when it does not exist (Debian
// has no group "nobody"), the account's own primary group.
std::string run_group(const Config &cfg) {
  if (cfg.group.empty() && cfg.user.empty())
    return "";
  if (!cfg.group.empty() && getgrnam(cfg.group.c_str()) != nullptr)
    return cfg.group;
  struct passwd *pw = getpwnam(cfg.user.c_str());
  if (pw == nullptr)
    return "";
  struct group *gr = getgrgid(pw->pw_gid);
  return gr != nullptr ? gr->gr_name : "";
}

struct Prepared {
  UniqueFd memfd; // the translation
  std::string text;
  std::string error_log;           // resolved ErrorLog, "" for none
  std::vector<Endpoint> endpoints; // the distinct listening addresses
  // A host name among them (lighttpd resolves and binds it itself), or more
  // than a keeper's order hands over: reloaded in place.
  bool in_place = false;
};

// Sends lighttpd's messages (and ours) to the error log the file names.
void open_error_log(const Prepared &p) {
  if (p.error_log.empty())
    return;
  int fd = ::open(p.error_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) {
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

// Checks the file and translates it; false with a message on refusal.
bool prepare(Prepared *p, std::string *err) {
  std::string text;
  if (!read_file(g_config, &text, err))
    return false;
  Config cfg;
  if (!parse_config(text, g_config, &cfg, err))
    return false;
  TranslateEnv env;
  env.as_root = geteuid() == 0;
  env.main_socket = g_socket;
  if (env.as_root) {
    if (!cfg.user.empty() && getpwnam(cfg.user.c_str()) == nullptr) {
      *err = g_config + ": no account '" + cfg.user + "'";
      return false;
    }
    env.run_group = run_group(cfg);
  }
  p->text = translate(cfg, env);
  p->memfd.reset(memfd_create("httpd-lighttpd.conf", MFD_CLOEXEC));
  if (!p->memfd || ::write(p->memfd.get(), p->text.data(), p->text.size()) !=
                       static_cast<ssize_t>(p->text.size())) {
    *err = std::string("translation: ") + strerror(errno);
    return false;
  }
  if (!cfg.error_log.empty())
    p->error_log = tavix::sysroot_path(cfg.error_log);
  for (const Endpoint &e : cfg.listens) {
    if (std::find(p->endpoints.begin(), p->endpoints.end(), e) != p->endpoints.end())
      continue;
    p->endpoints.push_back(e);
    sockaddr_storage ss;
    socklen_t len;
    p->in_place |= !endpoint_address(e, &ss, &len);
  }
  p->in_place |= p->endpoints.size() + 1 > kMaxOrderSockets; // + the main socket
  return true;
}

// Runs lighttpd with mode on the translation under a keeper (keeper.h),
// handing it sockets and, when log_w is not -1, that pipe as its standard
// error. The keeper's pid, or -1 with errno. The keeper for the next start
// is forked at once, while this lighttpd starts on another processor; when
// that fork fails, the next start forks its own.
pid_t spawn(const Prepared &p, const char *mode, const std::vector<int> &sockets, int log_w) {
  pid_t pid = g_keeper.start(mode, sockets, p.memfd.get(), log_w);
  if (pid > 0) {
    int e = errno;
    g_keeper.fork_waiting();
    errno = e;
  }
  return pid;
}

// lighttpd's own test of the translation (modules loaded, files read); only
// the in-place reload needs it, because it stops the old server first.
bool lighttpd_accepts(const Prepared &p) {
  // Its messages go where ours go now (the keeper may be older than the
  // error log).
  pid_t pid = spawn(p, "-tt", {}, STDERR_FILENO);
  if (pid < 0)
    return false;
  int st = 0;
  if (tavix::base::retry_eintr([&] { return waitpid(pid, &st, 0); }) != pid)
    return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Stops the child with sig and waits; SIGKILL after kStopWaitMs.
void stop_child(pid_t pid, int sig) {
  kill(pid, sig);
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR))
      return;
    if (waited >= kStopWaitMs) {
      kill(pid, SIGKILL);
      tavix::base::retry_eintr([&] { return waitpid(pid, nullptr, 0); });
      return;
    }
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// One lighttpd under its keeper, and the pipe of its standard error.
struct Instance {
  pid_t keeper = -1;
  UniqueFd log;             // read end; closed at its end of file
  std::string partial;      // the unfinished last line read
  bool started = false;     // said kStartedText
  Prepared prepared;        // the translation it runs
  std::vector<int> sockets; // the held listeners it was given
  Clock::time_point since;  // when it was started
};

// Copies what lighttpd wrote to our standard error, whole lines at a time,
// and notes its start line. At end of file (or on a read error) the pipe is
// closed and an unfinished line is written as it is. False when nothing is
// left to read for now.
bool relay(Instance *in) {
  char buf[8192];
  ssize_t n = tavix::base::retry_eintr([&] { return ::read(in->log.get(), buf, sizeof buf); });
  if (n < 0 && errno == EAGAIN)
    return false;
  if (n <= 0) {
    if (!in->partial.empty())
      tavix::base::write_all(STDERR_FILENO, (in->partial + '\n').data(), in->partial.size() + 1);
    in->partial.clear();
    in->log.reset();
    return false;
  }
  in->partial.append(buf, static_cast<size_t>(n));
  size_t at = 0;
  for (;;) {
    size_t nl = in->partial.find('\n', at);
    if (nl == std::string::npos) {
      if (in->partial.size() - at < kLogLineMax)
        break;
      nl = at + kLogLineMax - 1;
    }
    std::string_view line(in->partial.data() + at, nl - at + 1);
    if (line.find(kStartedText) != std::string_view::npos)
      in->started = true;
    tavix::base::write_all(STDERR_FILENO, line.data(), line.size());
    at = nl + 1;
  }
  in->partial.erase(0, at);
  return true;
}

// Reads what is left on the pipe of a lighttpd that has ended.
void drain(Instance *in) {
  while (in->log && relay(in)) {
  }
}

// The children and what the stand-in is doing with them. The serving one,
// at most one starting beside it, and old ones finishing their connections.
struct Children {
  std::unique_ptr<Instance> serving;
  std::unique_ptr<Instance> starting;
  std::vector<std::unique_ptr<Instance>> finishing;
  bool served = false;       // a lighttpd has served since the stand-in started
  bool reload_again = false; // SIGUSR1 came while one was starting
};

// Starts a lighttpd on p with the sockets of its addresses; false when no
// process could be made. An address whose socket cannot be made is not
// handed over: lighttpd binds it itself and says why it cannot.
bool start(Children *c, Prepared p) {
  auto in = std::make_unique<Instance>();
  std::vector<int> sockets;
  int fd = g_listeners.acquire_unix(g_socket);
  if (fd >= 0)
    sockets.push_back(fd);
  else
    say("listen %s: %s", g_socket.c_str(), strerror(errno));
  for (const Endpoint &e : p.endpoints) {
    fd = g_listeners.acquire(e);
    if (fd >= 0) {
      // "Listen 80" and "Listen 0.0.0.0:80" are one socket, handed once.
      if (std::find(sockets.begin(), sockets.end(), fd) == sockets.end())
        sockets.push_back(fd);
    } else if (errno != EINVAL)
      say("listen %s:%u: %s", e.host.c_str(), e.port, strerror(errno));
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    say("pipe: %s", strerror(errno));
    return false;
  }
  in->log.reset(pipefd[0]);
  UniqueFd log_w(pipefd[1]);
  fcntl(in->log.get(), F_SETFL, O_NONBLOCK);
  in->keeper = spawn(p, "-D", sockets, log_w.get());
  if (in->keeper < 0) {
    say("fork: %s", strerror(errno));
    return false;
  }
  in->prepared = std::move(p);
  in->sockets = std::move(sockets);
  in->since = Clock::now();
  c->starting = std::move(in);
  return true;
}

// The starting lighttpd serves: the one serving so far is told to finish
// and the sockets only its file named are let go.
void promote(Children *c) {
  if (c->serving) {
    kill(c->serving->keeper, SIGINT);
    c->finishing.push_back(std::move(c->serving));
  }
  c->serving = std::move(c->starting);
  g_listeners.retain(c->serving->sockets);
  open_error_log(c->serving->prepared);
  if (c->served)
    say("reloaded %s, lighttpd %d", g_config.c_str(), static_cast<int>(c->serving->keeper));
  c->served = true;
}

// SIGUSR1: the file again.
bool reload(Children *c) {
  if (c->starting) {
    c->reload_again = true;
    return true;
  }
  Prepared next;
  std::string err;
  if (!prepare(&next, &err)) {
    say("reload refused, the running server stays: %s", err.c_str());
    return true;
  }
  if (next.in_place && c->serving) {
    // lighttpd binds a named address itself, which it cannot while the old
    // one holds it: test first, then the old one goes before the new starts.
    if (!lighttpd_accepts(next)) {
      say("reload refused, the running server stays: lighttpd does not accept %s",
          g_config.c_str());
      return true;
    }
    stop_child(c->serving->keeper, SIGINT);
    drain(c->serving.get());
    c->serving.reset();
  }
  return start(c, std::move(next));
}

void stop_all(Children *c) {
  std::vector<Instance *> all;
  for (auto *p : {&c->serving, &c->starting})
    if (*p)
      all.push_back(p->get());
  for (auto &f : c->finishing)
    all.push_back(f.get());
  for (Instance *in : all)
    kill(in->keeper, SIGTERM);
  for (Instance *in : all)
    stop_child(in->keeper, SIGTERM);
  g_keeper.discard();
}

// Reaps ended children. Returns -1 to go on, or the stand-in's exit status.
int reap(Children *c) {
  int st = 0;
  pid_t r;
  while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
    g_keeper.reaped(r);
    if (c->serving && r == c->serving->keeper) {
      drain(c->serving.get());
      say("lighttpd %d ended (status 0x%x)", static_cast<int>(r), st);
      c->serving.reset();
      stop_all(c);
      return 1;
    }
    if (c->starting && r == c->starting->keeper) {
      drain(c->starting.get());
      c->starting.reset();
      if (!c->served) {
        say("refused: lighttpd does not accept the translation of %s", g_config.c_str());
        return kExitRefused;
      }
      if (!c->serving) { // an in-place reload: nothing serves any more
        say("lighttpd %d ended (status 0x%x)", static_cast<int>(r), st);
        return 1;
      }
      say("reload refused, the running server stays: lighttpd does not accept %s",
          g_config.c_str());
      g_listeners.retain(c->serving->sockets);
      continue;
    }
    for (auto it = c->finishing.begin(); it != c->finishing.end(); ++it)
      if ((*it)->keeper == r) {
        drain(it->get());
        c->finishing.erase(it);
        break;
      }
  }
  return -1;
}

int usage() {
  std::fprintf(stderr, "usage: httpd --config FILE [--check] [--print]\n");
  return kExitRefused;
}

int run(int sfd, Prepared first) {
  Children c;
  if (!start(&c, std::move(first)))
    return 1;
  for (;;) {
    std::vector<pollfd> pfds{{sfd, POLLIN, 0}};
    std::vector<Instance *> owners{nullptr};
    auto watch = [&](Instance *in) {
      if (in != nullptr && in->log) {
        pfds.push_back({in->log.get(), POLLIN, 0});
        owners.push_back(in);
      }
    };
    watch(c.serving.get());
    watch(c.starting.get());
    for (auto &f : c.finishing)
      watch(f.get());
    int timeout = -1;
    if (c.starting) {
      auto left = c.starting->since + kStartWait - Clock::now();
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    if (poll(pfds.data(), pfds.size(), timeout) < 0 && errno != EINTR) {
      say("poll: %s", strerror(errno));
      stop_all(&c);
      return 1;
    }
    for (size_t i = 1; i < pfds.size(); i++)
      if (pfds[i].revents != 0)
        relay(owners[i]);
    if (c.starting && !c.starting->started && Clock::now() - c.starting->since >= kStartWait) {
      say("lighttpd %d gave no start line in %lld s: taken as serving",
          static_cast<int>(c.starting->keeper), static_cast<long long>(kStartWait.count()));
      c.starting->started = true;
    }
    if (c.starting && c.starting->started) {
      promote(&c);
      if (c.reload_again) {
        c.reload_again = false;
        if (!reload(&c)) {
          stop_all(&c);
          return 1;
        }
      }
    }
    if ((pfds[0].revents & POLLIN) == 0)
      continue;
    signalfd_siginfo si;
    while (tavix::base::retry_eintr([&] { return ::read(sfd, &si, sizeof si); }) ==
           static_cast<ssize_t>(sizeof si)) {
      switch (si.ssi_signo) {
      case SIGCHLD: {
        const bool was_starting = c.starting != nullptr;
        if (int status = reap(&c); status >= 0) {
          ::unlink(g_socket.c_str());
          return status;
        }
        if (was_starting && !c.starting && c.reload_again) {
          c.reload_again = false;
          if (!reload(&c)) {
            stop_all(&c);
            return 1;
          }
        }
        break;
      }
      case SIGTERM:
      case SIGINT:
        stop_all(&c);
        ::unlink(g_socket.c_str());
        return 0;
      case SIGUSR1:
        if (!reload(&c)) {
          stop_all(&c);
          return 1;
        }
        break;
      default:
        break;
      }
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  bool check = false, print = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc)
      g_config = argv[++i];
    else if (a == "--check")
      check = true;
    else if (a == "--print")
      print = true;
    else
      return usage();
  }
  if (g_config.empty())
    return usage();
  g_socket = tavix::sysroot_path("/var/run/httpd-" + std::to_string(getpid()) + ".sock");

  // Signals are taken synchronously; they are blocked before anything starts.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGCHLD, SIGHUP})
    sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // lighttpd's lines are copied to our standard error: a reader that went
  // away must not end the server.
  signal(SIGPIPE, SIG_IGN);

  Prepared first;
  std::string err;
  if (!prepare(&first, &err)) {
    say("refused: %s", err.c_str());
    return kExitRefused;
  }
  if (print)
    std::fputs(first.text.c_str(), stdout);
  if (check)
    return 0;
  UniqueFd sfd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sfd) {
    say("signalfd: %s", strerror(errno));
    return 1;
  }
  return run(sfd.get(), std::move(first));
}
