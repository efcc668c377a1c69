// The embedded web server stand-in, installed as "/usr/sbin/httpd":
//
//   httpd --config FILE [--check] [--print]
//
// Checks the directive file portiqd writes, translates it for lighttpd and
// runs "lighttpd -D" as its child; --check only checks, --print also writes
// the translation on standard output. A refused file exits 2 with its line
// on standard error and starts nothing.
//
// Signals: SIGUSR1 checks and translates the file again; a refused file
// keeps the running server (logged on standard error), a good one replaces
// the child (SIGINT, wait, new start). SIGUSR1 is never passed on to
// lighttpd: its own reload keeps removed listeners and stops when chrooted.
// SIGTERM stops the child and exits 0; a child that dies on its own makes
// the stand-in exit 1. The child is bound to the stand-in with
// PR_SET_PDEATHSIG, so a SIGKILL of the stand-in leaves no server on the
// ports.
//
// The translation is handed to lighttpd as an anonymous memory file
// (memfd), so nothing is left behind when the stand-in is killed.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "directives.h"
#include "sysroot.h"
#include "translate.h"
#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>

namespace {

using tavix::base::UniqueFd;
using namespace tavix::httpd;

constexpr const char *kLighttpd = "/usr/sbin/lighttpd";
constexpr int kExitRefused = 2;
constexpr int kStopWaitMs = 5000;

std::string g_config;
std::string g_socket;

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
  std::string error_log; // resolved ErrorLog, "" for none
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
  p->memfd.reset(memfd_create("httpd-lighttpd.conf", 0));
  if (!p->memfd || ::write(p->memfd.get(), p->text.data(), p->text.size()) !=
                       static_cast<ssize_t>(p->text.size())) {
    *err = std::string("translation: ") + strerror(errno);
    return false;
  }
  if (!cfg.error_log.empty())
    p->error_log = tavix::sysroot_path(cfg.error_log);
  return true;
}

std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Runs lighttpd with the given mode arguments on the translation, under a
// small keeper process. lighttpd drops its privileges when it switches
// account, and the kernel then forgets its parent-death signal; the keeper
// stays root, gets SIGTERM when this process dies and kills lighttpd, so a
// SIGKILL of the stand-in never leaves a server on the ports. The keeper
// passes SIGTERM and SIGINT from us on and exits with lighttpd's status.
pid_t spawn(const Prepared &p, const char *mode) {
  std::string conf = fd_path(p.memfd.get());
  pid_t parent = getpid();
  pid_t keeper = fork();
  if (keeper != 0)
    return keeper;
  // The keeper: every signal it waits for is blocked (inherited mask).
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    _exit(1);
  pid_t server = fork();
  if (server == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(kLighttpd, "lighttpd", mode, "-f", conf.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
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

// lighttpd's own test of the translation (modules loaded, files read).
bool lighttpd_accepts(const Prepared &p) {
  pid_t pid = spawn(p, "-tt");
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

int usage() {
  std::fprintf(stderr, "usage: httpd --config FILE [--check] [--print]\n");
  return kExitRefused;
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

  Prepared cur;
  std::string err;
  if (!prepare(&cur, &err)) {
    say("refused: %s", err.c_str());
    return kExitRefused;
  }
  if (print)
    std::fputs(cur.text.c_str(), stdout);
  if (check)
    return 0;
  if (!lighttpd_accepts(cur)) {
    say("refused: lighttpd does not accept the translation of %s", g_config.c_str());
    return kExitRefused;
  }
  open_error_log(cur);
  pid_t child = spawn(cur, "-D");
  if (child < 0) {
    say("fork: %s", strerror(errno));
    return 1;
  }
  for (;;) {
    siginfo_t si;
    int sig = sigwaitinfo(&set, &si);
    if (sig < 0)
      continue;
    switch (sig) {
    case SIGCHLD: {
      int st = 0;
      pid_t r;
      while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
        if (r == child) {
          say("lighttpd %d ended (status 0x%x)", static_cast<int>(child), st);
          ::unlink(g_socket.c_str());
          return 1;
        }
      }
      break;
    }
    case SIGTERM:
    case SIGINT:
      stop_child(child, SIGTERM);
      ::unlink(g_socket.c_str());
      return 0;
    case SIGUSR1: {
      Prepared next;
      if (!prepare(&next, &err)) {
        say("reload refused, the running server stays: %s", err.c_str());
        break;
      }
      if (!lighttpd_accepts(next)) {
        say("reload refused, the running server stays: lighttpd does not accept %s",
            g_config.c_str());
        break;
      }
      stop_child(child, SIGINT);
      ::unlink(g_socket.c_str());
      cur = std::move(next);
      open_error_log(cur);
      child = spawn(cur, "-D");
      if (child < 0) {
        say("fork: %s", strerror(errno));
        return 1;
      }
      say("reloaded %s, lighttpd %d", g_config.c_str(), static_cast<int>(child));
      break;
    }
    default:
      break;
    }
  }
}
