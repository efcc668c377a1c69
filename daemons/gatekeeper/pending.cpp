// Functions of roles that are not built yet, each answering what its callers
// treat as neutral: no session, nothing to clean up. Each is replaced by its role's file when that
// role lands.
#include <csignal>
#include <cstring>

#include "gatekeeper.h"
#include "portiqd.h"

// Management-socket server: for now only the two signal handlers it installs.
extern "C" void portiqd_ui_init(evContext) {
  reg_sig(SIGCHLD, sigchild_handler);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sigterm_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

// Web-session file: no sessions are loaded, flushed, listed or logged out.
extern "C" void init_vistane_users_read(void) {}
extern "C" void vistane_users_flush(void) {}
extern "C" void vistane_db_print_users(void) {}
extern "C" int ui_logout_user(const char *, const char *) {
  return 1;
}
// The refresh a type-0 gatekeeper request asks for finds no session.
extern "C" int portiqd_session_refresh(const char *) {
  return -1;
}

// Process library: no task children to clean up.
extern "C" int pxut_notify_sigchld(pid_t, int) {
  return 1;
}
