// Start-up of orben: the command line, the trace file, the signal mask, the
// pid lock, the device information, the roles' threads, the first
// configuration read and the signal loop of the main thread.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "orbend_cgi.h"
#include "orbend_mgmt_socket.h"
#include "orbend_platform.h"
#include "orbend_sm.h"
#include "path_table.h"
#include "pidfile.h"
#include "sysroot.h"
#include "trace_options.h"
#include <tavix/base/time_seam.h>

namespace tavix::orben {

namespace {

// Lock attempts on the pid file, one second apart.
constexpr int kPidLockAttempts = 3;
constexpr auto kPidLockPause = std::chrono::seconds(1);
// Pause between reads of an empty serial number.
constexpr auto kSerialPause = std::chrono::seconds(10);
constexpr int kExitFailure = 255;
// Mode of the trace file: answers and scripts go there.
constexpr mode_t kTraceFileMode = 0600;

// The configuration's trace-flag names.
const trace_flag_name_t kTraceFlags[] = {{"config", ORBEND_TRACE_CONFIG},
                                         {"function", ORBEND_TRACE_FUNCTION},
                                         {"state-machine", ORBEND_TRACE_SM},
                                         {"cgi", ORBEND_TRACE_CGI},
                                         {"server", ORBEND_TRACE_SERVER},
                                         {"all", 0x1f00u},
                                         {nullptr, 0}};

// The signals only the main thread takes.
void signal_set(sigset_t *set, bool with_pipe) {
  sigemptyset(set);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGALRM);
  sigaddset(set, SIGUSR1);
  if (with_pipe)
    sigaddset(set, SIGPIPE);
}

[[noreturn]] void fail(const char *fmt) {
  orbend_trace(ORBEND_TRACE_SERVER, fmt, "main");
  std::exit(kExitFailure);
}

int orbend_pid_lock() {
  int fd = -1, attempts = 0, e = 0;
  for (;;) {
    ++attempts;
    fd = pid_lock(ORBEND_PID_PATH);
    e = fd >= 0 ? 0 : errno;
    if (fd >= 0 || e != EWOULDBLOCK)
      break;
    tavix::base::seam_sleep(kPidLockPause);
    if (attempts == kPidLockAttempts)
      break;
  }
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: Number of pid lock retries [%d]:: pid_fd [%d], errno [%s",
               "orbend_pid_lock", attempts, fd, std::strerror(e));
  errno = e;
  return fd;
}

void orbend_get_device_info(orbend_t *o) {
  const char *fn = "orbend_get_device_info";
  o->hooks.get_device_serial_num(o->serial_num, sizeof o->serial_num);
  while (o->serial_num[0] == '\0') {
    tavix::base::seam_sleep(kSerialPause);
    o->hooks.get_device_serial_num(o->serial_num, sizeof o->serial_num);
  }
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: Device serialnum:%s", fn, o->serial_num);
  o->hooks.get_device_version(o->image_version, sizeof o->image_version);
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: \n Device image version:%s", fn, o->image_version);
}

} // namespace

void orbend_trace_options_register(void) {
  trace_options_register(kTraceFlags);
}

void orbend_main_loop(void) {
  orbend_t *o = orbend_init();
  const char *fn = "orbend_main_loop";
  sigset_t wait_set;
  signal_set(&wait_set, false);
  for (;;) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: \n Waiting in sigwait", fn);
    pthread_sigmask(SIG_BLOCK, &wait_set, nullptr);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int sig = sigwaitinfo(&wait_set, &info);
    if (sig < 1)
      continue;
    switch (sig) {
    case SIGHUP:
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: Got SIGHUP", fn);
      orbend_config_read(0);
      break;
    case SIGUSR1: {
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: Got SIGUSR1", fn);
      int dhcpd = orbend_read_pid_file(ORBEND_DHCPD_PID_PATH);
      if (dhcpd > 0 && dhcpd == info.si_pid)
        orbend_sm_post_event(ORBEND_EV_AIU, nullptr, 0);
      break;
    }
    case SIGTERM: {
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: Got SIGTERM", fn);
      orbend_set_terminating(1);
      orbend_sm_post_event(ORBEND_EV_TERMINATE, nullptr, 0);
      pthread_t sm = o->sm_tid.load();
      if (sm != pthread_t{})
        pthread_join(sm, nullptr);
      orbend_sm_module_cleanup();
      orbend_cgi_sock_module_cleanup();
      o->hooks.led_cleanup();
      orbend_set_terminating(0);
      std::exit(0);
    }
    default:
      break;
    }
  }
}

namespace {

// The program: options, trace, pid lock, the modules, then the signal loop.
int run(int argc, char **argv) {
  // The signals the main thread takes are blocked before anything else: one
  // that arrives during start-up stays pending until the signal loop takes
  // it (a SIGHUP then reads the configuration once more) instead of ending
  // the process by its default action. Every thread inherits the mask.
  sigset_t blocked;
  signal_set(&blocked, true);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  logging_set_mode(LOGGING_MODE_SYSLOG);
  // Fixed paths of the path table (the configuration database's files among
  // them) follow the system root too.
  if (sysroot_dir()[0] != '\0')
    path_set_prefix(sysroot_dir());
  orbend_t *o = orbend_init();
  int check = 0, level = 0, xml = 0, foreground = 0;
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "Cd:NXv")) != -1) {
    switch (opt) {
    case 'C':
      check = 1;
      break;
    case 'd':
      level = std::atoi(optarg);
      break;
    case 'N':
      foreground = 1;
      break;
    case 'X':
      xml = 1;
      break;
    default:
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: Usage: orben [-C][-N][-d debug_leve]\n", "main");
      std::exit(kExitFailure);
    }
  }
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: Parsed cli options: xml:%d,logLevel:%d, vflag:%d", "main",
               xml, level, 0);
  daemon_trace_initialize(&orbend_trace_ctx, ORBEND_TRACE_PATH);
  // The trace file holds answer bodies and scripts: the daemon's alone, and
  // so is every file its rotation makes.
  if (orbend_trace_ctx.dtc_file != nullptr)
    trace_file_set_mode(orbend_trace_ctx.dtc_file, kTraceFileMode);
  orbend_trace_options_register();

  if (check) {
    orbend_config_read(1);
    return 0;
  }
  if (geteuid() != 0)
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: Orben must be run as root", "main");
  if (!foreground && daemon(0, 0) != 0)
    fail("%s: Unable to daemonize orben");

  int pid_fd = orbend_pid_lock();
  if (pid_fd < 0) {
    int e = errno;
    if (e == EWOULDBLOCK)
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Another instance of this program is running", "main");
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to lock PID file:%s", "main", std::strerror(e));
    std::exit(kExitFailure);
  }
  if (pid_update(pid_fd) != 0)
    fail("%s: Unable to updte PID file");

  char err[512];
  if (orbend_check_persistent_dir(err, sizeof err) != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: %s", "main", err);
    std::exit(kExitFailure);
  }

  orbend_get_device_info(o);
  if (orbend_sm_module_init() == 0)
    fail("%s: Unable to initialize StateMachine Module");
  if (orbend_cgi_sock_module_init() == 0)
    fail("%s: Unable to initialize CGI Sock Module");
  if (orbend_ui_mgmt_init() == 0)
    fail("%s: Unable to initialize mgmt socket Module");
  orbend_config_read(0);
  orbend_main_loop();
  return 0;
}

} // namespace

} // namespace tavix::orben

extern "C" int orbend_main(int argc, char **argv) {
  return tavix::orben::run(argc, argv);
}
