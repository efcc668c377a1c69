// Relay of web-authentication questions to the firewall-authentication daemon
// over "/var/run/lurind_login": one connection per question, one fixed
// 7864-byte message each way (host byte order).
//
// A login whose answer misses the short socket time-out waits in the pending
// queue, owned together with its gatekeeper connection, and a 1-second timer
// reads every pending connection once; an entry ends on an answer, on an
// error, after 60 polls, or after the maximum time-out (in polls) the last
// address query announced. The queue holds at most 128 logins. Buffers that
// held a password are wiped right after use.
#include "gatekeeper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "pidfile.h"
#include "portiqd.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>

namespace {

// The message to the daemon; every unnamed byte is 0.
struct lurind_msg_t {
  uint32_t lm_type; // 104 address query, 9 authentication
  uint8_t lm_pad0[8];
  uint32_t lm_pfe; // T5 as a number
  uint8_t lm_pad1[4];
  uint32_t lm_t3;          // T3 as a number
  gk_addr_t lm_addr;       // queried or remote (client) address record
  int32_t lm_minus1;       // -1 in an authentication
  char lm_user[65];        // T1
  uint8_t lm_pad2[65];     // 113..177
  char lm_t4[65];          // 178
  uint8_t lm_pad3[133];    // 243..375
  uint32_t lm_nine;        // 9 in an authentication
  uint8_t lm_pad4[5];      // 380..384
  uint8_t lm_flag;         // secure flag, or the query's flag byte
  uint8_t lm_pad5[2];      // 386..387
  uint32_t lm_policy;      // T6 as a number
  char lm_password[129];   // T2
  uint8_t lm_pad6[71];     // 521..591
  uint8_t lm_local[16];    // IPv4 in network order, or IPv6
  uint8_t lm_local_v6;     // 608
  uint8_t lm_local_pad[3]; // 609
  uint8_t lm_rest[LURIND_MSG_SIZE - 612];
};
// The asserts pin the layout to the daemon's fixed offsets, so the compiler fails if a field or
// padding width changes instead of the message silently shifting.
static_assert(sizeof(lurind_msg_t) == LURIND_MSG_SIZE);
static_assert(offsetof(lurind_msg_t, lm_pfe) == 12);
static_assert(offsetof(lurind_msg_t, lm_t3) == 20);
static_assert(offsetof(lurind_msg_t, lm_addr) == 24);
static_assert(offsetof(lurind_msg_t, lm_minus1) == 44);
static_assert(offsetof(lurind_msg_t, lm_user) == 48);
static_assert(offsetof(lurind_msg_t, lm_t4) == 178);
static_assert(offsetof(lurind_msg_t, lm_nine) == 376);
static_assert(offsetof(lurind_msg_t, lm_flag) == 385);
static_assert(offsetof(lurind_msg_t, lm_policy) == 388);
static_assert(offsetof(lurind_msg_t, lm_password) == 392);
static_assert(offsetof(lurind_msg_t, lm_local) == 592);
static_assert(offsetof(lurind_msg_t, lm_local_v6) == 608);
static_assert(offsetof(lurind_msg_t, lm_local_pad) == 609);

// Values of lm_type in a request; in an authentication answer the first word is 2 on success and 3
// on failure.
constexpr uint32_t kTypeQuery = 104;
constexpr uint32_t kTypeAuth = 9;
constexpr uint32_t kAuthSuccess = 2;
constexpr uint32_t kAuthFailure = 3;
// Offsets in the daemon's answers.
constexpr size_t kAnsLsysName = 303;
constexpr size_t kAnsLsysId = 368;
constexpr size_t kAnsMaxTimeout = 392;
constexpr size_t kAnsText = 910;
constexpr size_t kAnsTextMax = 250;
constexpr size_t kLsysNameMax = 63;
// A pending login ends once polls exceeds this, so on the 60th timer pass at the latest.
constexpr int kMaxPolls = 59;
// The pass counter is compared before it is incremented and reset only when the trace fires, so
// the trace comes once every 121 passes, about every two minutes at the 1-second interval.
constexpr int kTimerTraceEvery = 119;
// Socket time-out while no maximum time-out has been announced (g_max_timeout < 1); after one has,
// the 100 ms time-out is used so a slow answer falls through to the pending queue.
constexpr auto kSlowTimeout = std::chrono::seconds(3);
constexpr auto kFastTimeout = std::chrono::milliseconds(100);
constexpr auto kPollInterval = std::chrono::seconds(1);

// One queued login: lurind is its socket to the daemon and gk the gatekeeper connection that gets
// the answer; the queue owns and closes both. user is kept only for traces, and polls counts timer
// passes.
struct Pending {
  int lurind;
  int gk;
  char user[128];
  int polls;
};

// The maximum time-out from the last successful address query, in polls; 0 until one arrives,
// which also keeps logins out of the queue.
int32_t g_max_timeout = 0;
std::vector<Pending> g_queue;
// Queue length seen by the last timer pass, checked together with the current length when
// enqueuing.
int g_queue_counted = 0;
// True while a poll timer is armed; cleared when rearming fails so the next authentication starts
// a new one.
bool g_timer_running = false;
evTimerID g_timer;
int g_passes = 0;

// Reads a 32-bit word in host byte order through memcpy, so offsets such as 303 or 910 need no
// alignment.
uint32_t word_at(const unsigned char *buf, size_t off) {
  uint32_t v;
  std::memcpy(&v, buf + off, sizeof v);
  return v;
}

// The absolute time d (after tavix::base::scaled) from now, as the event library expects for a
// timer's due time.
struct timespec after(std::chrono::nanoseconds d) {
  auto ns = tavix::base::scaled(d).count();
  return evAddTime(evNowTime(), evConsTime(static_cast<time_t>(ns / 1000000000), ns % 1000000000));
}

// Splits the scaled duration for SO_RCVTIMEO/SO_SNDTIMEO; 100 ms gives tv_sec 0 and tv_usec
// 100000.
struct timeval timeval_of(std::chrono::nanoseconds d) {
  auto ns = tavix::base::scaled(d).count();
  struct timeval tv = {static_cast<time_t>(ns / 1000000000),
                       static_cast<suseconds_t>(ns % 1000000000 / 1000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0)
    tv.tv_usec = 1; // 0 would mean no time-out at all
  return tv;
}

bool write_msg(int fd, const lurind_msg_t &msg) {
  const char *p = reinterpret_cast<const char *>(&msg);
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as
  // failure because the daemon expects the whole fixed-size message.
  ssize_t w = tavix::base::retry_eintr([&] { return send(fd, p, sizeof msg, MSG_NOSIGNAL); });
  return w == static_cast<ssize_t>(sizeof msg);
}

ssize_t read_once(int fd, unsigned char *buf) {
  // A single read of at most one message; a shorter answer is not completed, and callers' zeroed
  // buffers leave the unread bytes at 0.
  return tavix::base::retry_eintr([&] { return read(fd, buf, LURIND_MSG_SIZE); });
}

uint32_t number_of(const char *text) {
  // Base 0 accepts decimal, 0x-prefixed hex and leading-0 octal, so "0x10" gives 16; text with no
  // number gives 0.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

} // namespace

extern "C" int lurind_connect(int *fd) {
  const char *fn = "lurind_connect";
  setsid();
  setpgid(getpid(), getpid());
  tcsetpgrp(STDIN_FILENO, getpgrp());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    logging_event(LOG_ERR, "WEB_WEBAUTH_SOCK_FAIL", nullptr,
                  "WEB_WEBAUTH_SOCK_FAIL: Unable to create socket to connect to lurind: %s\n",
                  strerror(errno));
    return 1;
  }
  // Both time-outs use the same value, chosen by whether a maximum time-out is known.
  struct timeval tv = g_max_timeout < 1 ? timeval_of(kSlowTimeout) : timeval_of(kFastTimeout);
  // The receive time-out first, then the send time-out.
  static const struct {
    int opt;
    const char *what;
  } kTimeouts[] = {{SO_RCVTIMEO, "recv"}, {SO_SNDTIMEO, "send"}};
  for (const auto &t : kTimeouts) {
    if (setsockopt(s, SOL_SOCKET, t.opt, &tv, sizeof tv) != 0) {
      int e = errno;
      syslog(LOG_NOTICE,
             "portiqd: Unable to set socket %s timeout option for socket %d, reason %s\n", t.what,
             s, strerror(e));
      PQ_TRACE(PQ_TRACE_DEFAULT,
               "%s: Unable to set socket %s timeout option for socket %d, reason %s\n.", fn, t.what,
               s, strerror(e));
      close(s);
      return 1;
    }
  }
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    int e = errno;
    logging_event(LOG_ERR, "WEB_WEBAUTH_SOCK_KEEPALIVE_FAIL", nullptr,
                  "WEB_WEBAUTH_SOCK_KEEPALIVE_FAIL: Unable to set keepalive socket option for "
                  "socket: %s\n",
                  strerror(e));
    syslog(LOG_DEBUG, "portiqd: Unable to set keepalive socket option for socket %d, reason %s\n",
           s, strerror(e));
    PQ_TRACE(PQ_TRACE_DEFAULT,
             "%s: Unable to set keepalive socket option for socket %d, reason %s\n.", fn, s,
             strerror(e));
    close(s);
    return 1;
  }
  std::string path = tavix::sysroot_path(LURIND_SOCKET_PATH);
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  int rc = -1;
  // The strict comparison leaves room for the terminator copied with path.size() + 1 bytes.
  if (path.size() < sizeof sun.sun_path) {
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    rc = tavix::base::retry_eintr(
        [&] { return connect(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun); });
  } else {
    errno = ENAMETOOLONG;
  }
  if (rc != 0) {
    logging_event(LOG_ERR, "WEB_WEBAUTH_CONNECT_FAIL", nullptr,
                  "WEB_WEBAUTH_CONNECT_FAIL: Unable to connect to lurind on socket %d: %s\n", s,
                  strerror(errno));
    close(s);
    return 1;
  }
  *fd = s;
  return 0;
}

// Asks the daemon whether addr is under web authentication. Returns 1 on success (and records the
// announced maximum time-out), 2 for not a web-auth address, 3 for redirect to HTTPS, and 0 on any
// failure or unknown code.
extern "C" int is_webauth_enabled(const gk_addr_t *addr, uint8_t flag, uint32_t *lsys_id,
                                  char *lsys_name, size_t lsys_len) {
  const char *fn = "is_webauth_enabled";
  // Outputs are cleared first, so every early return leaves an empty name and id 0.
  if (lsys_name != nullptr && lsys_len > 0)
    lsys_name[0] = '\0';
  if (lsys_id != nullptr)
    *lsys_id = 0;
  lurind_msg_t msg;
  std::memset(&msg, 0, sizeof msg);
  msg.lm_type = kTypeQuery;
  msg.lm_addr = *addr;
  msg.lm_flag = flag;
  gk_trace_addr("Sending webauth login request to lurind for IP ", fn, addr);
  // Without a daemon PID the address is reported as not web-authenticated (2) rather than as a
  // failure.
  if (pid_get_process(LURIND_PID_PATH) < 0) {
    int e = errno;
    syslog(LOG_DEBUG, "%s: %s: error %d: %s", fn, LURIND_PID_PATH, e, strerror(e));
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: can not get pid for lurind (%d:%s), return NOT_WEBAUTH_IP.", fn,
             e, strerror(e));
    return 2;
  }
  int fd = -1;
  if (lurind_connect(&fd) != 0) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: lurind connect failed, return GK_WEBAUTH_FAILURE.", fn);
    return 0;
  }
  if (!write_msg(fd, msg)) {
    logging_event(LOG_ERR, "WEB_WEBAUTH_WRITE_FAIL", nullptr,
                  "WEB_WEBAUTH_WRITE_FAIL: Could not write all data to lurind on socket: %s\n",
                  strerror(errno));
    close(fd);
    return 0;
  }
  PQ_TRACE(PQ_TRACE_REQUEST, "%s: Waiting for response from lurind", fn);
  unsigned char ans[LURIND_MSG_SIZE] = {};
  ssize_t n = read_once(fd, ans);
  if (n <= 0) {
    logging_event(LOG_ERR, "WEB_WEBAUTH_READ_FAIL", nullptr,
                  "WEB_WEBAUTH_READ_FAIL: Error reading data from lurind on socket: %s\n",
                  n == 0 ? "end of file" : strerror(errno));
    close(fd);
    return 0;
  }
  close(fd);
  uint32_t result = word_at(ans, 0);
  uint32_t id = word_at(ans, kAnsLsysId);
  // 63 bytes copied into a zeroed 64-byte buffer, so the name is terminated even when the answer
  // fills the field.
  char name[kLsysNameMax + 1] = {};
  std::memcpy(name, ans + kAnsLsysName, kLsysNameMax);
  if (lsys_id != nullptr)
    *lsys_id = id;
  if (lsys_name != nullptr && lsys_len > 0)
    std::snprintf(lsys_name, lsys_len, "%s", name);
  PQ_TRACE(PQ_TRACE_REQUEST,
           "%s: Read %d bytes from lurind on socket %d, msg id %d, lsys id %d, lsys name %s", fn,
           static_cast<int>(n), fd, static_cast<int>(result), static_cast<int>(id), name);
  switch (result) {
  case 0:
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: lurind return WEBAUTH FAILURE", fn);
    return 0;
  case 1: {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: lurind return WEBAUTH SUCCESS", fn);
    int32_t max;
    std::memcpy(&max, ans + kAnsMaxTimeout, sizeof max);
    // Every successful query overwrites the value, which switches later connections to the short
    // time-out and sets the poll limit for queued logins.
    g_max_timeout = max;
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: set max timeout value %d", fn, max);
    return 1;
  }
  case 2:
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: lurind return NOT WEBAUTH IP ", fn);
    return 2;
  case 3:
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: lurind return REDIRECT TO HTTPS", fn);
    return 3;
  default:
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: lurind return unknown code %d", fn, static_cast<int>(result));
    return 0;
  }
}

// Sends one authentication. Returns 0 on success (answer filled when the daemon sent text), 2 when
// the login was queued and fd and gk_fd now belong to the queue, and -1 otherwise; empty user or
// password fails before any connection.
extern "C" int lurind_authenticate(int gk_fd, const char *user, const char *password,
                                   const char *t3, const char *t4, const char *pfe,
                                   const char *policy, const gk_addr_t *remote,
                                   const gk_addr_t *local, uint32_t secure, char *answer) {
  const char *fn = "lurind_authenticate";
  // The first call arms the 1-second poll timer, and later calls arm it again if rearming ever
  // failed.
  if (!g_timer_running && evSetTimer(portiqd_state.pst_ev, gk_to_lurind_check, nullptr,
                                     after(kPollInterval), evConsTime(0, 0), &g_timer) == 0) {
    g_timer_running = true;
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: timer started for webauth", "webauth_init");
  }
  int fd = -1;
  if (user[0] == '\0' || password[0] == '\0' || lurind_connect(&fd) != 0)
    return -1;
  lurind_msg_t msg;
  std::memset(&msg, 0, sizeof msg);
  msg.lm_type = kTypeAuth;
  msg.lm_pfe = number_of(pfe);
  msg.lm_t3 = number_of(t3);
  msg.lm_addr = *remote;
  msg.lm_minus1 = -1;
  std::snprintf(msg.lm_user, sizeof msg.lm_user, "%s", user);
  std::snprintf(msg.lm_t4, sizeof msg.lm_t4, "%s", t4);
  msg.lm_nine = 9;
  msg.lm_flag = static_cast<uint8_t>(secure);
  msg.lm_policy = number_of(policy);
  std::snprintf(msg.lm_password, sizeof msg.lm_password, "%s", password);
  // An IPv6 local address is copied as 16 bytes; an IPv4 one is read as a host-order word from
  // ga_addr and stored in network order in the first 4 bytes.
  if (local->ga_is_v6) {
    std::memcpy(msg.lm_local, local->ga_addr, sizeof msg.lm_local);
  } else {
    uint32_t host;
    std::memcpy(&host, local->ga_addr, sizeof host);
    uint32_t net = htonl(host);
    std::memcpy(msg.lm_local, &net, sizeof net);
  }
  msg.lm_local_v6 = local->ga_is_v6;
  std::memcpy(msg.lm_local_pad, local->ga_pad, sizeof msg.lm_local_pad);
  gk_trace_addr("Sending auth request to lurind for IP ", fn, remote);
  bool written = write_msg(fd, msg);
  // Kept so the log reports the send's error even after the wipe and other calls.
  int werr = errno;
  explicit_bzero(&msg, sizeof msg); // held the password
  if (!written) {
    logging_event(LOG_ERR, "WEB_WEBAUTH_WRITE_FAIL", nullptr,
                  "WEB_WEBAUTH_WRITE_FAIL: Could not write all data to lurind on socket: %s\n",
                  strerror(werr));
    close(fd);
    return -1;
  }
  PQ_TRACE(PQ_TRACE_REQUEST,
           "%s: Waiting for response from lurind  user %s, policy_id %d, pfe_num %d, is_secure %d ",
           fn, user[0] != '\0' ? user : "null", static_cast<int>(number_of(policy)),
           static_cast<int>(number_of(pfe)), static_cast<int>(secure));
  unsigned char ans[LURIND_MSG_SIZE] = {};
  ssize_t n = read_once(fd, ans);
  if (n > 0) {
    uint32_t code = word_at(ans, 0);
    char ans_user[65] = {};
    // The answer carries the user name at the same offset 48 as lm_user; 64 bytes into a zeroed
    // 65-byte buffer stay terminated.
    std::memcpy(ans_user, ans + 48, sizeof ans_user - 1);
    PQ_TRACE(PQ_TRACE_REQUEST,
             "%s: firewall authentication completed Read %d bytes from lurind on socket %d, auth "
             "code %d,  username %s ",
             fn, static_cast<int>(n), fd, static_cast<int>(code), ans_user);
    close(fd);
    if (code == kAuthSuccess) {
      logging_event(LOG_NOTICE, "WEB_WEBAUTH_AUTH_OK", nullptr,
                    "WEB_WEBAUTH_AUTH_OK: Web-authentication of user %s with lurind successful\n",
                    user);
      // Text is copied only when present, capped at 250 characters and at GK_TEXT_LEN.
      if (ans[kAnsText] != '\0')
        std::snprintf(answer, GK_TEXT_LEN, "%.*s", static_cast<int>(kAnsTextMax),
                      reinterpret_cast<const char *>(ans + kAnsText));
      return 0;
    }
    logging_event(LOG_NOTICE, "WEB_WEBAUTH_AUTH_FAIL", nullptr,
                  "WEB_WEBAUTH_AUTH_FAIL: Web-authentication of user %s with lurind failed\n",
                  user);
    return -1;
  }
  int rerr = n == 0 ? 0 : errno;
  logging_event(LOG_ERR, "WEB_WEBAUTH_READ_FAIL", nullptr,
                "WEB_WEBAUTH_READ_FAIL: Error reading data from lurind on socket: %s\n",
                n == 0 ? "end of file" : strerror(rerr));
  // Only a time-out qualifies for queueing, and only after a maximum time-out was announced; end
  // of file or other errors fail at once.
  if ((rerr == EAGAIN || rerr == EWOULDBLOCK) && g_max_timeout > 0) {
    // The queue's length now, never less than what the last poll counted:
    // logins queued between two polls count against the limit too.
    int size = static_cast<int>(g_queue.size());
    if (size < LURIND_QUEUE_MAX && g_queue_counted < LURIND_QUEUE_MAX) {
      Pending p{};
      p.lurind = fd;
      p.gk = gk_fd;
      std::snprintf(p.user, sizeof p.user, "%s", user);
      g_queue.push_back(p);
      PQ_TRACE(PQ_TRACE_REQUEST, "%s: enqueue for user %s, q-size %d", "webauth_req_enqueue", user,
               size + 1);
      PQ_TRACE(PQ_TRACE_REQUEST, "%s: auth pending for user %s", "webauthenticate_user", user);
      return 2;
    }
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: fail to enqueue for %s", "webauth_req_enqueue", user);
  }
  close(fd);
  return -1;
}

// Replies to the gatekeeper connection with data 1 only for code 2 and 0 for anything else; text
// goes with a success only.
extern "C" int gk_webauth_send_result(int gk_fd, uint32_t code, const char *answer_text) {
  gk_request_t reply;
  std::memset(&reply, 0, sizeof reply);
  reply.gk_type = htonl(GK_TYPE_WEBAUTH_LOGIN);
  reply.gk_data = htonl(code == kAuthSuccess ? 1 : 0);
  if (code == kAuthSuccess && answer_text != nullptr && answer_text[0] != '\0')
    std::snprintf(reply.gk_text, sizeof reply.gk_text, "%s", answer_text);
  return gk_send_reply(gk_fd, &reply, nullptr, 0);
}

// Poll timer: each pass reads every queued socket once and answers and removes the logins that
// finished.
extern "C" void gk_to_lurind_check(evContext ctx, void *, struct timespec, struct timespec) {
  const char *fn = "gk_to_lurind_check";
  // Rearmed first as a one-shot 1 second ahead, so the timer keeps running while the queue drains;
  // a failed rearm clears g_timer_running.
  if (evSetTimer(ctx, gk_to_lurind_check, nullptr, after(kPollInterval), evConsTime(0, 0),
                 &g_timer) != 0)
    g_timer_running = false;
  if (g_passes++ > kTimerTraceEvery) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: timer active", fn);
    g_passes = 0;
  }
  int visited = 0;
  for (size_t i = 0; i < g_queue.size();) {
    ++visited;
    Pending &p = g_queue[i];
    ++p.polls;
    unsigned char ans[LURIND_MSG_SIZE] = {};
    ssize_t n = read_once(p.lurind, ans);
    int e = errno;
    // Ends on any read result other than a time-out (including 0, end of file), after 60 polls, or
    // at the announced limit: with g_max_timeout 30 the login fails on its 30th poll.
    bool finished = p.polls > kMaxPolls || n >= 0 || (e != EAGAIN && e != EWOULDBLOCK) ||
                    (g_max_timeout > 0 && p.polls >= g_max_timeout);
    if (!finished) {
      ++i;
      continue;
    }
    // No answer (end of file, error or limit) is reported as failure code 3.
    uint32_t code = n > 0 ? word_at(ans, 0) : kAuthFailure;
    char text[kAnsTextMax + 1] = {};
    if (n > 0)
      std::memcpy(text, ans + kAnsText, kAnsTextMax);
    int sent = gk_webauth_send_result(p.gk, code, text);
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: webauth for user %s %s, send ret %d", fn, p.user,
             code == kAuthSuccess ? "SUCC" : "FAIL", sent);
    close(p.lurind);
    close(p.gk);
    // i is not advanced after erase, because the next entry moves into slot i.
    g_queue.erase(g_queue.begin() + static_cast<long>(i));
  }
  // Records how many entries this pass started with, for the limit check in lurind_authenticate.
  g_queue_counted = visited;
}

extern "C" int webauth_timeout_is_set(void) {
  return g_max_timeout > 0 ? 1 : 0;
}

extern "C" int webauth_queue_length(void) {
  return static_cast<int>(g_queue.size());
}

// Closes every queued socket pair, stops the timer and zeroes all module state, including the
// announced maximum time-out.
extern "C" void webauth_reset(void) {
  for (Pending &p : g_queue) {
    close(p.lurind);
    close(p.gk);
  }
  g_queue.clear();
  if (g_timer_running)
    evClearTimer(portiqd_state.pst_ev, g_timer);
  g_timer_running = false;
  g_queue_counted = 0;
  g_max_timeout = 0;
  g_passes = 0;
}
