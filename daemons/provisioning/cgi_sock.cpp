// The CGI socket: the web server's provisioning pages hand in an activation
// code, ask for the provisioning state, ask to skip to the web interface and
// ask which platform features exist, over <run_dir>orben_cgi_comm. One
// request per connection, at most one reply, then the server closes it.
//
// Only root and the web server's account ("nobody", the User of the web
// server's configuration) are served: the peer's user id is checked
// (SO_PEERCRED) before a byte is read, and anyone else is closed unread. A
// request is read whole or not at all, each read under a 5-second receive
// time-out, so a silent or short peer cannot hold the only CGI thread or cut
// a code or a password. Request buffers are wiped before they are freed: an
// activation code or a root password passes through them.
//
// One "CGI" thread serves the connections one at a time. The listening
// descriptor and the path are written by set-up (main thread, before the
// thread starts) and clean-up (main thread, at SIGTERM), read by the thread.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "orbend_cgi.h"
#include "orbend_platform.h"
#include "orbend_sm.h"
#include "orbend_state_file.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

namespace tavix::orben {

using tavix::base::retry_eintr;
using tavix::base::UniqueFd;

namespace {

constexpr const char *kSocketName = "orben_cgi_comm";
constexpr mode_t kSocketMode = 0766;
constexpr int kBacklog = 5;
constexpr const char *kWebAccount = "nobody";
constexpr auto kReceiveTimeout = std::chrono::seconds(5);
constexpr int kExitFailure = 255;
constexpr const char *kNotImplemented = "Not implemented yet";
constexpr size_t kNotImplementedReply = 8;

std::atomic<int> g_listen_fd{-1};
std::string g_path;
// The web server's account, looked up once at set-up (getpwnam is not
// thread-safe); found is false when the system has no such account.
uid_t g_web_uid = 0;
bool g_web_uid_found = false;

// The calling thread's tag and a function name, for trace-file lines of the
// form "C(tag-function): ...".
#define CGI_TRACE(fn, fmt, ...)                                                                    \
  orbend_trace_file(ORBEND_TRACE_CGI, "%s: " fmt, fn __VA_OPT__(, ) __VA_ARGS__)

// Reads until size bytes arrived, end of input or an error (a receive
// time-out among them); the bytes read, or -1 when nothing arrived before an
// error.
ssize_t read_full(int fd, void *buf, size_t size) {
  auto *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < size) {
    ssize_t n = retry_eintr([&] { return read(fd, p + got, size - got); });
    if (n < 0)
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Writes a reply record of operation op whose text area is area bytes long:
// the header carries op and 4 + the text's length; the text is cut to
// area - 1 characters and the rest of the area is zero.
void send_reply(int fd, uint8_t op, const char *text, size_t area) {
  std::vector<uint8_t> rec(sizeof(orbend_cgi_msg_t) + area, 0);
  size_t len = text != nullptr ? strnlen(text, area - 1) : 0;
  orbend_cgi_msg_t hdr{};
  hdr.cm_op = op;
  hdr.cm_len = static_cast<uint16_t>(sizeof hdr + len);
  std::memcpy(rec.data(), &hdr, sizeof hdr);
  if (len > 0)
    std::memcpy(rec.data() + sizeof hdr, text, len);
  (void)tavix::base::write_all(fd, rec.data(), rec.size());
}

// text for a trace line: after a refusal the state report carries the
// refused activation code ("activationCode=..."), which no trace shows.
std::string masked(const char *text) {
  constexpr std::string_view kKey = "activationCode=";
  std::string out = text;
  size_t at = out.find(kKey);
  if (at != std::string::npos) {
    size_t from = at + kKey.size();
    size_t end = out.find('\n', from);
    out.replace(from, (end == std::string::npos ? out.size() : end) - from, "<code>");
  }
  return out;
}

// The state reply's text: the "state" line, then the state report (built in
// a second zeroed buffer), cut to 1023 characters.
void orbend_prepare_cgi_resp_str(char *text) {
  const char *fn = "orbend_prepare_cgi_resp_str";
  std::memset(text, 0, ORBEND_CGI_TEXT_LEN);
  orbend_kv_append("state", orbend_sm_state_name(), text, ORBEND_CGI_TEXT_LEN);
  char info[ORBEND_STATE_INFO_LEN];
  std::memset(info, 0, sizeof info);
  orbend_sm_state_info(info, sizeof info);
  size_t used = std::strlen(text);
  size_t room = ORBEND_CGI_TEXT_LEN - 1 - used;
  size_t n = strnlen(info, sizeof info);
  std::memcpy(text + used, info, n < room ? n : room);
  text[ORBEND_CGI_TEXT_LEN - 1] = '\0';
  CGI_TRACE(fn, "STATE: %s, %ld", masked(text).c_str(), static_cast<long>(std::strlen(text)));
}

void orbend_process_cgi_request(int fd) {
  const char *fn = "orbend_read_socket_data";
  orbend_cgi_msg_t hdr{};
  ssize_t blen = read_full(fd, &hdr, sizeof hdr);
  if (blen < static_cast<ssize_t>(sizeof hdr)) {
    CGI_TRACE(fn, "Return null blen:%d", static_cast<int>(blen));
    CGI_TRACE(fn, "Nothing to read close task");
    return;
  }
  CGI_TRACE(fn, "Msg Received(op:%d, len:%d, hdr:%d, sizeof:%ld)", hdr.cm_op, hdr.cm_len,
            static_cast<int>(blen), static_cast<long>(sizeof hdr));
  if (hdr.cm_len < sizeof hdr)
    return;
  std::vector<char> req(static_cast<size_t>(hdr.cm_len) + 1, '\0');
  std::memcpy(req.data(), &hdr, sizeof hdr);
  size_t body = hdr.cm_len - sizeof hdr;
  if (body > 0) {
    ssize_t n = read_full(fd, req.data() + sizeof hdr, body);
    if (n != static_cast<ssize_t>(body)) {
      // Nothing, an error, or a body cut short: a cut code or password is
      // never acted on.
      explicit_bzero(req.data(), req.size());
      CGI_TRACE(fn, "Nothing to read close task");
      return;
    }
  }
  req[hdr.cm_len] = '\0';
  const char *text = req.data() + sizeof hdr;

  fn = "orbend_process_cgi_request";
  switch (hdr.cm_op) {
  case ORBEND_CGI_OP_ACT_CODE:
    // The code and its terminator; a code longer than 32 characters is
    // dropped by the queue's size rule.
    if (hdr.cm_len >= sizeof hdr + 1)
      orbend_sm_post_event(ORBEND_EV_ACT_CODE, text, hdr.cm_len - sizeof hdr + 1);
    break;
  case ORBEND_CGI_OP_STATE: {
    char reply[ORBEND_CGI_TEXT_LEN];
    orbend_prepare_cgi_resp_str(reply);
    CGI_TRACE(fn, "%s", masked(reply).c_str());
    send_reply(fd, ORBEND_CGI_OP_STATE, reply, ORBEND_CGI_TEXT_LEN);
    break;
  }
  case ORBEND_CGI_OP_NOT_IMPLEMENTED: {
    // Header and the first four characters of the text, unterminated.
    uint8_t rec[kNotImplementedReply];
    orbend_cgi_msg_t rh{};
    rh.cm_op = ORBEND_CGI_OP_NOT_IMPLEMENTED;
    rh.cm_len = sizeof rec;
    std::memcpy(rec, &rh, sizeof rh);
    std::memcpy(rec + sizeof rh, kNotImplemented, sizeof rec - sizeof rh);
    (void)tavix::base::write_all(fd, rec, sizeof rec);
    break;
  }
  case ORBEND_CGI_OP_SKIP: {
    const char *status = orbend_is_vistane_skippable() ? "PASS" : "FAIL";
    CGI_TRACE(fn, "Skipping to VISTANE %s", status);
    orbend_send_skip_status(fd, status);
    if (std::strcmp(status, "PASS") == 0) {
      char path[ORBEND_PATH_LEN * 2];
      orbend_state_file_path(path, sizeof path);
      orbend_remove_file(path);
      orbend_init()->hooks.skip(text);
    }
    break;
  }
  case ORBEND_CGI_OP_PLATFORM:
    orbend_send_platform_info(fd);
    break;
  default:
    break;
  }
  explicit_bzero(req.data(), req.size());
}

bool peer_allowed(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  return cred.uid == 0 || (g_web_uid_found && cred.uid == g_web_uid);
}

void set_receive_timeout(int fd) {
  struct timeval tv = tavix::base::scaled_timeval(kReceiveTimeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void *orbend_cgi_thread(void *) {
  const char *fn = "orbend_cgi_thread";
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1})
    sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int lfd = g_listen_fd.load();
    int fd = retry_eintr([&] { return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) {
      // The socket closed by the clean-up of a terminating daemon. The
      // clean-up takes the socket away first, so a thread that wakes after
      // the daemon has cleared its terminating flag on the way out knows too.
      if (orbend_is_terminating() || g_listen_fd.load() < 0)
        return nullptr;
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Deep Trouble:errno %s", fn, std::strerror(errno));
      std::exit(kExitFailure);
    }
    UniqueFd conn(fd);
    if (!peer_allowed(fd))
      continue;
    set_receive_timeout(fd);
    CGI_TRACE(fn, "Accepting sock:%d", fd);
    orbend_process_cgi_request(fd);
    CGI_TRACE("orbend_process_cgi_request", "%s", "<--");
  }
}

} // namespace

void orbend_send_skip_status(int fd, const char *status) {
  char text[ORBEND_CGI_TEXT_LEN];
  std::memset(text, 0, sizeof text);
  orbend_kv_append("skipStatus", status, text, sizeof text);
  CGI_TRACE("orbend_send_skip_status", "Skip status: %s, %ld", text,
            static_cast<long>(std::strlen(text)));
  send_reply(fd, ORBEND_CGI_OP_STATE, text, ORBEND_CGI_TEXT_LEN);
}

void orbend_send_platform_info(int fd) {
  char text[ORBEND_CGI_TEXT_LEN];
  std::memset(text, 0, sizeof text);
  orbend_vistane_support_info(text, sizeof text);
  CGI_TRACE("orbend_send_platform_info", "Platform info:\n %s", text);
  send_reply(fd, ORBEND_CGI_OP_PLATFORM, text, ORBEND_CGI_TEXT_LEN);
}

int orbend_cgi_sock_module_init(void) {
  const char *fn = "orbend_cgi_sock_module_init";
  orbend_t *o = orbend_init();
  if (const struct passwd *pw = getpwnam(kWebAccount)) {
    g_web_uid = pw->pw_uid;
    g_web_uid_found = true;
  }
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (!sock || setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: CGI sock create failed: %s", fn, std::strerror(errno));
    return 0;
  }
  std::string path = tavix::sysroot_path(orbend_get_platform_data()->run_dir);
  path.append(kSocketName);
  struct sockaddr_un sun {};
  // A longer path would bind a cut name that no page connects to.
  if (path.size() >= sizeof sun.sun_path) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: CGI sock path too long: %s", fn, path.c_str());
    return 0;
  }
  unlink(path.c_str());
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  orbend_trace(ORBEND_TRACE_CONFIG, "%s: Path is %s", fn, path.c_str());
  if (bind(sock.get(), reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: CGI sock bind failed: Sock:%s", fn, path.c_str());
    return 0;
  }
  if (chmod(path.c_str(), kSocketMode) != 0 || listen(sock.get(), kBacklog) != 0 ||
      o->hooks.setup_user_access(1) == 0) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: CGI sock set-up failed: %s", fn, std::strerror(errno));
    unlink(path.c_str());
    return 0;
  }
  g_path = path;
  g_listen_fd.store(sock.release());
  pthread_t tid;
  if (pthread_create(&tid, nullptr, orbend_cgi_thread, nullptr) != 0)
    return 0;
  o->cgi_tid.store(tid);
  return 1;
}

void orbend_cgi_sock_module_cleanup(void) {
  const char *fn = "orbend_cgi_sock_module_cleanup";
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Going to cleanup http and files", fn);
  if (orbend_init()->hooks.setup_user_access(0) == 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Unable to remove the web user access", fn);
    std::exit(kExitFailure);
  }
  int fd = g_listen_fd.exchange(-1);
  if (fd >= 0) {
    // Wakes the thread's accept, which then sees the daemon terminating.
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  if (!g_path.empty())
    unlink(g_path.c_str());
  g_path.clear();
}

} // namespace tavix::orben
