// Supervision of the web server "/usr/sbin/httpd": started as the daemon's
// child, reloaded with SIGUSR1 when the settings change, started afresh
// after it died, and a stray server of this system root removed before a
// start.
//
// A stray server is found by scanning /proc for a process that runs the
// resolved web-server program with "--config" and one of this root's
// configuration paths as its first two arguments: nothing else (another
// root's server, a shell, a program whose arguments merely mention
// "config") is ever signalled.
//
// The server reads the configuration file it was started with. When the file
// just written is another one (provisioning ended), a reload would re-read
// the old file, so the server is stopped and started on the new file.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "platform_info.h"
#include "portiqd.h"
#include "sysroot.h"
#include "product_ids.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/unique_fd.h>

namespace {

// The system path of the configuration file the running server was started
// with ("" when none was started).
std::string g_started_conf;

constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The configuration path of a start: the file last written, or before any
// write the path the provisioning mode selects.
std::string conf_path() {
  const char *written = portiqd_conf_written();
  if (written[0] != '\0')
    return written;
  const bool normal_paths = router_is_tulkasme() || portiqd_model() == tavix::pinfo::kModelVirtual;
  if (portiqd_state.pst_settings.ps_provisioning == 1 && !normal_paths)
    return PQ_CONF_PROVISIONING;
  return PQ_CONF_NORMAL;
}

std::string resolved_program() {
  std::string p = tavix::sysroot_path(PQ_HTTPD_PROGRAM);
  char real[PATH_MAX];
  if (realpath(p.c_str(), real) != nullptr)
    return real;
  return p;
}

std::string read_small(const std::string &path) {
  tavix::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd)
    return out;
  char buf[4096];
  for (;;) {
    ssize_t n = tavix::base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0 || out.size() > 65536)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Stops the running server and waits for it (SIGKILL after kStopWait).
void stop_and_reap(pid_t pid) {
  if (kill(pid, SIGTERM) != 0)
    return;
  auto waited = std::chrono::nanoseconds(0);
  const auto limit = tavix::base::scaled(kStopWait);
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR))
      return;
    if (waited >= limit) {
      kill(pid, SIGKILL);
      tavix::base::retry_eintr([&] { return waitpid(pid, nullptr, 0); });
      return;
    }
    tavix::base::seam_sleep(kStopPoll);
    waited += tavix::base::scaled(kStopPoll);
  }
}

} // namespace

extern "C" pid_t grep_httpd(void) {
  const std::string program = resolved_program();
  const std::string confs[] = {tavix::sysroot_path(PQ_CONF_NORMAL),
                               tavix::sysroot_path(PQ_CONF_PROVISIONING)};
  DIR *d = opendir("/proc");
  if (d == nullptr) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: popen error %s", "grep_httpd", strerror(errno));
    return 0;
  }
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: popen output", "grep_httpd");
  pid_t found = 0;
  const pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
      continue;
    std::string dir = std::string("/proc/") + e->d_name;
    char exe[PATH_MAX];
    ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
      continue;
    exe[n] = '\0';
    if (program != exe)
      continue;
    std::string cmd = read_small(dir + "/cmdline");
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmd.size() && argv.size() < 3;) {
      size_t z = cmd.find('\0', at);
      if (z == std::string::npos)
        z = cmd.size();
      argv.emplace_back(cmd, at, z - at);
      at = z + 1;
    }
    if (argv.size() < 3 || argv[1] != "--config" || (argv[2] != confs[0] && argv[2] != confs[1]))
      continue;
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: loop %ld %s --config %s", "grep_httpd", pid, argv[0].c_str(),
             argv[2].c_str());
    found = static_cast<pid_t>(pid);
    break;
  }
  closedir(d);
  if (found > 0)
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: popen output as number %d", "grep_httpd", found);
  else
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: popen output returned 0 %d", "grep_httpd", 0);
  return found;
}

extern "C" void kill_appweb(void) {
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: portiqd sending SIGUSR1 to httpd %d", "kill_appweb",
           portiqd_state.pst_httpd_pid);
  pid_t pid = portiqd_state.pst_last_httpd_pid > 0 ? portiqd_state.pst_last_httpd_pid
                                                   : portiqd_state.pst_httpd_pid;
  if (pid > 0)
    kill(pid, SIGUSR1);
}

extern "C" void start_appweb(void) {
  if (portiqd_state.pst_settings.ps_no_appweb)
    return;
  int pid = portiqd_state.pst_httpd_pid;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: httpd pid %d", "start_appweb", pid);
  if (pid > 0) {
    const char *written = portiqd_conf_written();
    if (written[0] != '\0' && !g_started_conf.empty() && g_started_conf != written) {
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: configuration moved from %s to %s, restarting httpd %d",
               "start_appweb", g_started_conf.c_str(), written, pid);
      stop_and_reap(pid);
      portiqd_state.pst_httpd_pid = 0;
      run_appweb();
      return;
    }
    kill_appweb();
    return;
  }
  pid_t stray = grep_httpd();
  if (stray <= 0) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: no grepped httpd : httpd pid %d", "start_appweb", pid);
  } else if (kill(stray, SIGKILL) == 0) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: grepped httpd killed successfully: httpd pid %d",
             "start_appweb", stray);
  } else {
    int e = errno;
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: grepped httpd kill failed :Err msg - %s: httpd pid %d",
             "start_appweb", strerror(e), stray);
    if (e == EINVAL)
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: invalid signal specified : httpd pid %d", "start_appweb",
               stray);
    else if (e == EPERM)
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: process does not have permission : httpd pid %d",
               "start_appweb", stray);
    else if (e == ESRCH)
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: pid or process group does not exist : httpd pid %d",
               "start_appweb", stray);
  }
  if (stray > 0) {
    // A killed process stays in /proc until its parent reaps it; give it a
    // moment to go before looking again.
    for (int i = 0; i < 50 && kill(stray, 0) == 0; i++) {
      waitpid(stray, nullptr, WNOHANG);
      tavix::base::seam_sleep(std::chrono::milliseconds(10));
    }
  }
  pid_t again = grep_httpd();
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: grepping httpd second time %d", "start_appweb", again);
  if (again > 0)
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: httpd not killed, ABORT restart: httpd pid %d", "start_appweb",
             again);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: CALLING run_appweb() %d", "start_appweb", pid);
  run_appweb();
}

extern "C" void force_kill_appweb(void) {
  if (portiqd_state.pst_httpd_pid > 0)
    portiqd_state.pst_last_httpd_pid = portiqd_state.pst_httpd_pid;
  pid_t pid = portiqd_state.pst_last_httpd_pid;
  int status = 0;
  pid_t r = pid > 0 ? waitpid(pid, &status, WNOHANG) : (errno = ECHILD, -1);
  if (r > 0) {
    if (WIFEXITED(status))
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid > 0 : httpd exited RC=%d : httpd pid %d",
               "force_kill_appweb", WEXITSTATUS(status), pid);
    else if (WIFSIGNALED(status))
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid > 0 : httpd signaled with RC=%d : httpd pid %d",
               "force_kill_appweb", WTERMSIG(status), pid);
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid > 0 : httpd pid %d", "force_kill_appweb", pid);
  } else if (r < 0) {
    if (errno == ECHILD)
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid < 0 : httpd child does not exist : httpd pid %d",
               "force_kill_appweb", pid);
  } else {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: waitpid == 0 : setting timer : httpd pid %d",
             "force_kill_appweb", pid);
    if (kill(pid, SIGTERM) == 0)
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: killed httpd successfully: httpd pid %d", "force_kill_appweb",
               pid);
    else
      PQ_TRACE(PQ_TRACE_DEFAULT, "%s: kill httpd failed :Err msg - %s: httpd pid %d",
               "force_kill_appweb", strerror(errno), pid);
  }
  run_appweb();
}

extern "C" void run_appweb(void) {
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: starting appweb : httpd pid %d", "run_appweb",
           portiqd_state.pst_httpd_pid);
  if (portiqd_state.pst_settings.ps_no_appweb) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: no-appweb : httpd pid %d", "run_appweb",
             portiqd_state.pst_httpd_pid);
    return;
  }
  // Everything the child needs is resolved before vfork: the child only
  // resets signals and executes.
  const std::string conf = conf_path();
  const std::string program = tavix::sysroot_path(PQ_HTTPD_PROGRAM);
  const std::string conf_arg = tavix::sysroot_path(conf);
  char *const argv[] = {const_cast<char *>(PQ_HTTPD_PROGRAM), const_cast<char *>("--config"),
                        const_cast<char *>(conf_arg.c_str()), nullptr};
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &saved);
  pid_t pid = vfork();
  if (pid == 0) {
    signal(SIGHUP, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), argv);
    _exit(127);
  }
  portiqd_state.pst_httpd_pid = pid;
  if (pid < 0) {
    logging_event(LOG_ERR, "WEB_COULDNT_START_HTTPD", nullptr,
                  "WEB_COULDNT_START_HTTPD: Could not fork httpd process!");
    exit(1);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  portiqd_state.pst_last_httpd_pid = pid;
  g_started_conf = conf;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: httpd started : httpd pid %d", "run_appweb", pid);
}
