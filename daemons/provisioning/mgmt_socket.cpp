// orben's management socket: "show version" at three levels and the unlisted
// test command through which an operator enters the activation code the
// provisioning server asked for. The socket has its own thread ("UI") and
// event loop, so it answers while the state machine works.
//
// The handlers run only on the UI thread. The XML output methods are
// process-wide and installed before that thread starts; the show handler
// reads the constant version record, and the code handler only posts an
// event (the queue has its own lock).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include "eventlib.h"
#include "mgmt_sock.h"
#include "ms_parse.h"
#include "mgmt_xml.h"
#include "orbend_mgmt_socket.h"
#include "orbend_sm.h"
#include "xmlout.h"
#include "xmlout_tags.h"

namespace tavix::orben {

namespace {

// Mode of the socket file: root alone.
constexpr mode_t kSocketMode = 0600;

// Codes of the table entries.
constexpr uint32_t kAuthCode = 0;
constexpr uint32_t kVersionBrief = 1;
constexpr uint32_t kVersionDetail = 2;
constexpr uint32_t kVersionExtensive = 3;
// Characters of an activation code the test command keeps.
constexpr size_t kCodeChars = ORBEND_ACT_CODE_LEN - 1;

evContext g_ui_ctx;
// A byte written here stops the UI thread's loop from outside it.
int g_stop_pipe[2] = {-1, -1};
// The listening socket, once the context listens on it; -1 otherwise.
int g_listen_fd = -1;

// Peers accepted and not yet released: the context's watches hold them, and
// orbend_ui_mgmt_cleanup closes those still open once the loop has ended.
// Touched on the UI thread (hello and goodbye), and by cleanup only after
// that thread has been joined. Never destroyed: the daemon exits while the
// UI thread runs.
std::set<mgmt_sock_t *> &open_peers() {
  static auto *peers = new std::set<mgmt_sock_t *>;
  return *peers;
}

void on_stop(evContext ctx, void *, int fd, int) {
  char b;
  (void)read(fd, &b, 1);
  evStop(ctx);
}

int orbend_ui_show_version(mgmt_sock_t *msp, ms_parse_state_t *mps, char *) {
  switch (ms_parse_get_subcode(mps)) {
  case kVersionBrief:
    xml_show_version(msp, nullptr, 0);
    break;
  case kVersionDetail:
  case kVersionExtensive:
    xml_show_version(msp, nullptr, 1);
    break;
  default:
    break;
  }
  return 0;
}

// The code is posted with its terminator in a 33-byte datum; the trace shows
// that a code arrived, never its characters, and the buffer is wiped.
int orbend_ui_auth_code_by_cli(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  char code[ORBEND_ACT_CODE_LEN];
  std::memset(code, 0, sizeof code);
  if (rest != nullptr)
    std::strncpy(code, rest, kCodeChars);
  orbend_sm_post_event(ORBEND_EV_ACT_CODE, code, sizeof code);
  explicit_bzero(code, sizeof code);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Recvd %s, posted", "orbend_ui_auth_code_by_cli", "<code>");
  xml_send_success(msp);
  return 0;
}

#define END_ENTRY                                                                                  \
  { nullptr, nullptr, 0, nullptr, nullptr }

// No entry has a help text ("help" lists none) and no table has a default.
const ms_parse_entry_t kAuth[] = {
    {"server-authentication-code", nullptr, kAuthCode, nullptr, orbend_ui_auth_code_by_cli},
    END_ENTRY,
};
const ms_parse_entry_t kTestOrben[] = {
    {"orben", nullptr, 0, kAuth, nullptr},
    END_ENTRY,
};
const ms_parse_entry_t kVersion[] = {
    {"brief", nullptr, kVersionBrief, nullptr, orbend_ui_show_version},
    {"detail", nullptr, kVersionDetail, nullptr, orbend_ui_show_version},
    {"extensive", nullptr, kVersionExtensive, nullptr, orbend_ui_show_version},
    END_ENTRY,
};
const ms_parse_entry_t kShow[] = {
    {"version", nullptr, 0, kVersion, nullptr},
    END_ENTRY,
};
const ms_parse_entry_t orbend_ui_menu[] = {
    {"test", nullptr, 0, kTestOrben, nullptr},
    {"show", nullptr, 0, kShow, nullptr},
    END_ENTRY,
};

void *orbend_ui_thread(void *) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1})
    sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int r = evMainLoopSync(g_ui_ctx);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Should hit this line %d : %s", "orbend_ui_thread", r,
               std::strerror(errno));
  return reinterpret_cast<void *>(-1L);
}

// An activation code entered here is sent to the provisioning server as the
// device's password: only root may speak on this socket.
int orbend_ui_hello(mgmt_sock_t *msp, const struct sockaddr *peer) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (msp == nullptr || getsockopt(msp->ms_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.uid != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: management peer refused: uid %d", "orbend_ui_hello",
                 msp != nullptr ? static_cast<int>(cred.uid) : -1);
    return -1;
  }
  int r = ms_hello(msp, peer);
  if (r >= 0)
    open_peers().insert(msp);
  return r;
}

// Runs first whenever a peer is released, refused ones included.
void orbend_ui_goodbye(mgmt_sock_t *msp) {
  open_peers().erase(msp);
  ms_goodbye(msp);
}

// Binds the socket, makes its file owner-only whatever the umask, then
// listens: no peer can connect before the mode is set. -1 when any step fails.
int listen_owner_only(const char *name) {
  int s = mgmt_sock_bind(name);
  if (s < 0)
    return -1;
  struct sockaddr_un sun;
  mgmt_sock_addr_by_name(name, &sun);
  if (chmod(sun.sun_path, kSocketMode) != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot set the mode of %s: %s", "orbend_ui_mgmt_init",
                 sun.sun_path, std::strerror(errno));
    close(s);
    unlink(sun.sun_path);
    return -1;
  }
  return s;
}

} // namespace

int orbend_ui_mgmt_init(void) {
  const char *fn = "orbend_ui_mgmt_init";
  xml_set_mgmt_sock_methods();
  if (evCreate(&g_ui_ctx) != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to create event context: %s", fn,
                 std::strerror(errno));
    return 0;
  }
  evFileID stop_id;
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0 ||
      evSelectFD(g_ui_ctx, g_stop_pipe[0], EV_READ, on_stop, nullptr, &stop_id) != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to create event context: %s", fn,
                 std::strerror(errno));
    return 0;
  }
  // A listen failure is reported by the library; the daemon goes on.
  int s = listen_owner_only("orben");
  if (s < 0 || ms_add_socket_ex(g_ui_ctx, s, orbend_ui_menu, nullptr, orbend_ui_hello,
                                orbend_ui_goodbye) != 0)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to listen on the management socket: %s", fn,
                 std::strerror(errno));
  else
    g_listen_fd = s;
  pthread_t tid;
  int err = pthread_create(&tid, nullptr, orbend_ui_thread, nullptr);
  if (err != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to create ui context: %s", fn,
                 std::strerror(err));
    return 0;
  }
  orbend_init()->ui_tid.store(tid);
  return 1;
}

void orbend_ui_mgmt_cleanup(void) {
  orbend_t *o = orbend_init();
  pthread_t tid = o->ui_tid.load();
  if (g_stop_pipe[1] < 0 || pthread_equal(tid, pthread_t{}))
    return;
  char b = 0;
  if (write(g_stop_pipe[1], &b, 1) != 1)
    return;
  pthread_join(tid, nullptr);
  o->ui_tid.store(pthread_t{});
  // The loop has ended: close the peers it still held (each goodbye drops its
  // entry; their watches go while the context exists), then the context, which
  // leaves its listening socket open, that socket and the stop pipe, so that a
  // later orbend_ui_mgmt_init starts afresh.
  while (!open_peers().empty())
    mgmt_sock_close(*open_peers().begin(), 0);
  evDestroy(g_ui_ctx);
  g_ui_ctx = evContext{};
  if (g_listen_fd >= 0)
    close(g_listen_fd);
  g_listen_fd = -1;
  for (int &fd : g_stop_pipe) {
    close(fd);
    fd = -1;
  }
}

} // namespace tavix::orben
