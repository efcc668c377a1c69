// Start-up of portiqd: the command line and its one-shot modes, the pid
// lock, the first configuration read and the event loop, plus commit_config,
// which every configuration change (SIGHUP) runs again.
//
// The signals the daemon handles are blocked from the first instruction of
// main until every handler is in place: one that comes earlier (a commit
// racing a restart sends SIGHUP) waits, pending, instead of taking its
// default action, and is handled once when they are unblocked. Several
// SIGHUPs meanwhile are one pending signal, so one re-read. The one-shot
// modes get the signal mask the daemon was started with back before they run.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "gatekeeper.h"
#include "mgmt_socket.h"
#include "path_table.h"
#include "pidfile.h"
#include "platform_info.h"
#include "portiqd.h"
#include "rand_hmac_drbg.h"
#include "sysroot.h"
#include "trace_options.h"
#include "mgmt_xml.h"
#include "vistane_db.h"
#include "xmlout.h"

portiqd_state_t portiqd_state;

namespace {

// Command-line settings.
int pq_trace_level = 5;
int pq_logging_mode = LOGGING_MODE_SYSLOG;
int pq_ev_debug = 0;
int pq_version_count = 0;
int pq_xml = 0;
int pq_check = 0;

// The daemon's trace flags as the configuration names them. Its trace lines
// go by level; the flags are kept for the trace calls that test them.
const trace_flag_name_t kTraceFlags[] = {{"all", ~0u}, {nullptr, 0}};

// Line of the SIGPIPE check, as the daemon has always reported it.
constexpr int kSigpipeInsistLine = 406;

// The signals the daemon handles (or ignores on purpose), and the mask it
// was started with.
constexpr int kHandledSignals[] = {SIGHUP, SIGCHLD, SIGTERM, SIGALRM, SIGPIPE, SIGXFSZ};
sigset_t g_start_mask;

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandledSignals)
    sigaddset(&set, s);
  return set;
}

// The one-shot modes run with the signal mask the daemon was started with.
void restore_start_mask() {
  sigprocmask(SIG_SETMASK, &g_start_mask, nullptr);
}

[[noreturn]] void usage(const char *prog) {
  std::fprintf(stderr, "usage:  %s [-C] [-N]\n", prog);
  std::exit(1);
}

} // namespace

extern "C" void commit_config(void) {
  int sock_flag = 0, restart_flag = 0;
  portiqd_state.pst_web_mgmt = 0;
  portiqd_state.pst_https = 0;
  uint32_t provisioning = portiqd_state.pst_settings.ps_provisioning;
  if (portiqd_config_read(0, &sock_flag, &restart_flag) != 0)
    logging_event(LOG_ERR, "WEB_CONFIGURATION_UPDATE", nullptr,
                  "WEB_CONFIGURATION_UPDATE: Unable to read configuration during commit");
  if (provisioning != portiqd_state.pst_settings.ps_provisioning) {
    PQ_TRACE(PQ_TRACE_LIFECYCLE, "%s: Orben config changed , restart appweb", "commit_config");
    restart_flag = 1;
  }
  if (write_httpd_conf() != 0)
    std::exit(1);
  if (sock_flag) {
    PQ_TRACE(PQ_TRACE_LIFECYCLE, "%s: portiqd setting up vosd socket", "commit_config");
    if (portiqd_gk_listen() != 0)
      std::exit(1);
  }
  if (restart_flag) {
    PQ_TRACE(PQ_TRACE_LIFECYCLE, "%s: portiqd restarting httpd", "commit_config");
    start_appweb();
  }
}

extern "C" void sighup_handler(int) {
  logging_event(LOG_DEBUG, "WEB_CONFIG_READ", nullptr,
                "WEB_CONFIG_READ: Received update notification, rereading configuration");
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: CLI CONFIG CHANGED, call commit_config", "sighup_handler");
  commit_config();
}

extern "C" void restart_appweb(evContext, void *, struct timespec, struct timespec) {
  PQ_TRACE(PQ_TRACE_LIFECYCLE, "%s: invoked by signal handler : httpd pid %d", "restart_appweb",
           portiqd_state.pst_httpd_pid);
  force_kill_appweb();
}

extern "C" int portiqd_main(int argc, char **argv) {
  sigset_t handled = handled_signals();
  sigprocmask(SIG_BLOCK, &handled, &g_start_mask);
  portiqd_state.pst_settings_read = 0;
  portiqd_state.pst_web_mgmt = 0;
  portiqd_state.pst_https = 0;
  portiqd_state.pst_ev.opaque = nullptr;
  logging_register_logfunc(event_send_vsyslog);
  logging_set_mode(LOGGING_MODE_STDERR | LOGGING_MODE_SYSLOG);
  logging_set_level(pq_trace_level);
  // Fixed paths of the path table follow the system root too.
  if (sysroot_dir()[0] != '\0')
    path_set_prefix(sysroot_dir());
  rand_hmac_drbg_install();

  if (router_is_tulkasme())
    init_vistane_users_read();

  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "eXvNd:lCxL:")) != -1) {
    switch (opt) {
    case 'e':
      pq_ev_debug = !pq_ev_debug;
      break;
    case 'X':
      pq_xml = 1;
      break;
    case 'v':
      pq_version_count++;
      break;
    case 'N':
      break;
    case 'd': {
      char *end = nullptr;
      long v = std::strtol(optarg, &end, 10);
      if (end == optarg || *end != '\0' || v < 0 || v > 7)
        usage(argv[0]);
      pq_trace_level = static_cast<int>(v);
      break;
    }
    case 'l':
      pq_logging_mode |= LOGGING_MODE_STDERR;
      break;
    case 'C':
      pq_check++;
      break;
    case 'x':
      restore_start_mask();
      vistane_db_print_users();
      std::exit(0);
    case 'L':
      restore_start_mask();
      if (router_is_tulkasme())
        std::exit(ui_logout_user(nullptr, optarg));
      std::exit(ui_logout_user(optarg, nullptr));
    default:
      usage(argv[0]);
    }
  }

  daemon_trace_initialize(&portiqd_state.pst_trace, PQ_TRACE_PATH);
  portiqd_sigterm_trace_open();
  // The trace options reader serves every configuration read, -C included.
  trace_options_register(kTraceFlags);
  logging_set_mode(pq_logging_mode);
  logging_set_level(pq_trace_level);

  if (pq_version_count > 0 || pq_check)
    restore_start_mask();
  if (pq_version_count > 0) {
    show_daemon_version(pq_version_count, pq_xml);
    std::exit(0);
  }
  if (pq_check) {
    logging_event(LOG_DEBUG, "WEB_CONFIG_CHECK", nullptr,
                  "WEB_CONFIG_CHECK: Checking configuration");
    if (portiqd_config_read(1, nullptr, nullptr) == 0)
      std::exit(0);
    PQ_TRACE(PQ_TRACE_LIFECYCLE, "%s: error in portiqd config", "main");
    PQ_TRACE(PQ_TRACE_LIFECYCLE, "%s: return non-zero value from config check", "main");
    std::exit(1);
  }

  int pidfd = pid_lock(PQ_PIDFILE_PATH);
  if (pidfd < 0) {
    logging_event(LOG_ERR, "WEB_PIDFILE_LOCK", nullptr,
                  "WEB_PIDFILE_LOCK: Unable to lock PID file %s: %s", PQ_PIDFILE_PATH,
                  strerror(errno));
    std::exit(1);
  }
  if (fcntl(pidfd, F_SETFD, FD_CLOEXEC) != 0)
    logging_event(LOG_EMERG, "WEB_PIDFILE_CLOSE_ON_EXEC", nullptr,
                  "WEB_PIDFILE_CLOSE_ON_EXEC: Unable to set close-on-exec flag for PID file "
                  "descriptor: %s",
                  strerror(errno));
  if (pid_update(pidfd) != 0) {
    logging_event(LOG_ERR, "WEB_PIDFILE_UPDATE", nullptr,
                  "WEB_PIDFILE_UPDATE: Unable to update PID file %s: %s", PQ_PIDFILE_PATH,
                  strerror(errno));
    std::exit(1);
  }
  if (evCreate(&portiqd_state.pst_ev) != 0) {
    int e = errno;
    logging_event(e == ENOMEM ? LOG_ERR : LOG_EMERG, "WEB_EVENTLIB_INIT", nullptr,
                  "WEB_EVENTLIB_INIT: Unable to initialize event library: %s", strerror(e));
    std::exit(1);
  }
  if (pq_ev_debug)
    evSetDebug(portiqd_state.pst_ev, pq_trace_level, stdout);

  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
    logging(LOG_EMERG, "%s:%d: insist '%s' failed: %s", "portiqd", kSigpipeInsistLine,
            "signal(SIGPIPE, SIG_IGN) != SIG_ERR", strerror(errno));
  // A file-size limit must fail the write (EFBIG) instead of killing us.
  signal(SIGXFSZ, SIG_IGN);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: registering signal", "init_signals");
  reg_sig(SIGHUP, sighup_handler);

  logging_event(LOG_DEBUG, "WEB_CONFIG_READ_INIT", nullptr,
                "WEB_CONFIG_READ_INIT: Performing initial read of configuration");
  commit_config();
  portiqd_ui_init(portiqd_state.pst_ev);
  // Every handler is in place: a signal that came meanwhile is handled now.
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);

  PQ_TRACE(PQ_TRACE_LIFECYCLE, "portiqd %d main loop started", static_cast<int>(getpid()));
  evMainLoopSyncSighdl(portiqd_state.pst_ev);

  if (router_is_tulkasme())
    vistane_users_flush();
  logging_event(LOG_ERR, "WEB_EXITED", nullptr,
                "WEB_EXITED: httpd exited unexpectedly from main loop");
  std::exit(1);
}
