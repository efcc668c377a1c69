// Connecting to the other engine's management daemon by name: the choice of
// transport per attempt, the three transports (internal TCP, internal TNP
// sockets, remote command), the XML handshake and the credentials exchange,
// and closing a session.
//
// Five attempts are made at most; the transport of each comes from the
// platform kind and the attempt's parity. A failed credentials exchange is
// retried once with the remote command "xml-mode pass-thru"; the attempt
// count goes on, so the whole connect never makes more than five attempts
// per command. A failed transport leaves no descriptor open.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <tavix/base/eintr.h>
#include <tavix/base/unique_fd.h>

#include "internal.h"
#include "product_ids.h"

namespace tavix::dovar {
namespace {

using tavix::base::retry_eintr;
using tavix::base::UniqueFd;

// Upper bound on transport attempts per connect, shared by both command rounds.
constexpr int kAttempts = 5;
// Port of the internal TCP attempt and of the TNP connect; kIri5Port replaces it for TCP when the
// name carries the prefix below.
constexpr int kIriPort = 38;
constexpr int kIri5Port = 33190;
// Prefix that selects kIri5Port; it is stripped before the name is used as a host name.
constexpr const char kIri5Prefix[] = "iri5:";
// Crypto mode value that rules out the IRI system-domain and TNP model paths, the TNP fallback and
// the remote-command fallback, and lengthens the IRI wait.
constexpr int kCryptoFips = 2;
constexpr int kTnpProto = 3;
// Capacity of the environment buffer, terminator included.
constexpr size_t kEnvMax = 1024;
constexpr int kHandshakeWait = 10;
constexpr const char kXmlMode[] = "xml-mode";
constexpr const char kPassThru[] = "xml-mode pass-thru";

enum class Transport { kIri, kTnp, kRcmd, kNone };

// Only logs the failed condition; each caller decides for itself whether to go on.
void insist(int line, const char *what) {
  syslog(LOG_ERR, "%s:%d: insist '%s' failed", "connect.cpp", line, what);
}

int crypto_mode() {
  // 0 when the host has no such query.
  auto f = H(qeks_support_is);
  return f != nullptr ? f() : 0;
}

int call_bool(int (*f)()) {
  return f != nullptr ? f() : 0;
}

// Chooses the transport for the attempt the counter names; the checks run in order and the first
// that holds decides. On a plain chassis with none of the predicates set, attempt 1 (odd) gets IRI
// and attempt 2 gets rcmd, or kNone in crypto mode kCryptoFips, which makes that attempt fail at
// once.
Transport pick(int *attempt) {
  int model = static_cast<int>(current_model());
  int crypto = crypto_mode();
  bool odd = (*attempt % 2) == 1;
  if (call_bool(H(nmchassis_is_node_virt_platform))) {
    *attempt = kAttempts;
    return Transport::kIri;
  }
  bool sd = call_bool(H(nmchassis_is_system_domain)) != 0;
  if (sd && pinfo::in_products(model, pinfo::kIriSystemDomainModels) && crypto != kCryptoFips)
    return Transport::kIri;
  if (sd)
    return Transport::kTnp;
  if (pinfo::in_products(model, pinfo::kTnpTransportModels) && crypto != kCryptoFips)
    return Transport::kTnp;
  if (call_bool(H(mchassis_is_switch_chassis)) || call_bool(H(mchassis_is_lcc)))
    return odd ? Transport::kTnp : Transport::kRcmd;
  if (call_bool(H(nmchassis_cluster_is_enabled)))
    return Transport::kTnp;
  if (odd)
    return Transport::kIri;
  return crypto != kCryptoFips ? Transport::kRcmd : Transport::kNone;
}

int hook(const char *name, int *res, const char *k1, void *v1, const char *k2 = nullptr,
         void *v2 = nullptr) {
  // Without the host's hook call, res is 0 and the return is 0 (not handled), so every caller
  // takes its fallback.
  auto call = H(platform_hook_call);
  if (call == nullptr) {
    *res = 0;
    return 0;
  }
  // The null key ends the key/value list; when k2 is absent the list stops after the first pair.
  return call(name, res, k1, v1, k2, v2, static_cast<const char *>(nullptr));
}

// TNP: sequenced packets of the internal family. The address record is the
// family's own: length, family, port, address. Linux has no such family (its
// number 41 is another one there), so the family never reaches socket(2):
// the transport fails as a kernel without it would.
bool tnp_family_exists() {
  return false;
}

int re_connect_tnp(const char *name) {
  if (!tnp_family_exists()) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int s = socket(TAVIX_AF_TNP, SOCK_SEQPACKET, kTnpProto);
  if (s < 0)
    return -1;
  // Every early return below closes the socket; release hands it to the caller only on success.
  UniqueFd fd(s);
  struct {
    uint8_t len, family;
    uint16_t port;
    uint32_t addr;
  } sa{8, TAVIX_AF_TNP, 0, 0};
  static_assert(sizeof sa == 8);
  auto local = H(nmchassis_get_local_re_tnp_addr);
  // The socket is bound to this engine's own address with port 0, or to address 0 without the
  // hook.
  sa.addr = local != nullptr ? local() : 0;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    return -1;
  auto byname = H(tnp_gethostbyname);
  // The same record is reused for the peer, with the port and the address the host resolves for
  // the name.
  sa.port = htons(kIriPort);
  sa.addr = byname != nullptr ? byname(name) : 0;
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    return -1;
  int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
    return -1;
  return fd.release();
}

int iri_attempt(const char *name) {
  const char *bare = name;
  // With strip set, bare points past the prefix; name itself is unchanged.
  bool iri5 = is_iri5_target(&bare, 1) != 0;
  int port = iri5 ? kIri5Port : kIriPort;
  int s = -1;
  // The socket comes from the host hook; an unhandled hook or a negative descriptor gives -1, with
  // ENOTSOCK when nothing set errno.
  if (hook("iri_socket", &s, "re_name", const_cast<char *>(bare)) != 1 || s < 0) {
    if (errno == 0)
      errno = ENOTSOCK;
    return -1;
  }
  UniqueFd fd(s);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
    return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  char text[INET_ADDRSTRLEN + 1] = "";
  int res = 0;
  // The host's string lookup is preferred; a nonzero result or unparsable text leaves the address
  // 0. Only when that hook is not handled is the numeric lookup tried.
  if (hook("re_address", &res, "re_name", const_cast<char *>(bare), "re_address_string", text) ==
      1) {
    if (res != 0 || inet_pton(AF_INET, text, &to.sin_addr) != 1)
      to.sin_addr.s_addr = 0;
  } else {
    uint32_t addr = 0;
    if (hook("iri_gethostbyname_hook", &res, "re_name", const_cast<char *>(bare), "addr", &addr) !=
        1)
      addr = 0;
    to.sin_addr.s_addr = addr;
  }
  // Address 0 from either lookup is treated as unreachable.
  if (to.sin_addr.s_addr == 0) {
    errno = EHOSTUNREACH;
    return -1;
  }
  // Connect wait in seconds: 1, or 3 in crypto mode kCryptoFips, where the host hook first gets
  // the address and socket and a negative result refuses with EACCES.
  int limit_s = 1;
  if (crypto_mode() == kCryptoFips) {
    if (hook("iri_set_sa_hook", &res, "sa", &to, "socket", &s) == 1 && res < 0) {
      errno = EACCES;
      return -1;
    }
    limit_s = 3;
  }
  // Nonblocking so that the poll below can bound the connect; the original flags are put back once
  // the socket is connected.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return -1;
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return -1;
  pollfd p{fd.get(), POLLIN | POLLOUT, 0};
  // Interrupted polls are retried; 0 ready descriptors means the wait ran out and becomes
  // ETIMEDOUT.
  int n = retry_eintr([&] { return poll(&p, 1, limit_s * 1000); });
  if (n <= 0) {
    errno = n == 0 ? ETIMEDOUT : errno;
    return -1;
  }
  // Readiness alone is also how a refused connection shows; only a socket
  // without a pending error is connected.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    errno = err != 0 ? err : errno;
    return -1;
  }
  if (fcntl(fd.get(), F_SETFL, flags) != 0)
    return -1;
  return fd.release();
}

int re_connect_iri(const char *name) {
  int fd = iri_attempt(name);
  if (fd >= 0)
    return fd;
  // Kept because the checks below may overwrite errno; it is restored only when no TNP fallback is
  // tried, otherwise the TNP attempt's errno stands.
  int saved = errno;
  if (crypto_mode() != kCryptoFips && !call_bool(H(nmchassis_is_node_virt_platform))) {
    fd = re_connect_tnp(name);
    if (fd >= 0)
      return fd;
    return -1;
  }
  errno = saved;
  return -1;
}

std::string real_user() {
  passwd *pw = getpwuid(getuid());
  // Empty when the real uid has no password entry; callers treat empty as failure.
  return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

int re_connect_rcmd(const char *name, int af, const char *command) {
  // The shell service is looked up under protocol "rdp" for the TNP family and "tcp" otherwise.
  servent *sp = getservbyname("shell", af == TAVIX_AF_TNP ? "rdp" : "tcp");
  if (sp == nullptr) {
    error("Could not find shell port");
    errno = ENOENT;
    return -1;
  }
  std::string user;
  tavs_client_t *c = client_data();
  // For AF_INET with a client record naming a user, that user; otherwise the process's real user.
  if (af == AF_INET && c != nullptr && c->tc_user != nullptr)
    user = c->tc_user;
  else
    user = real_user();
  if (user.empty()) {
    error("Could not determine user information");
    errno = ENOENT;
    return -1;
  }
  auto rcmd = H(rcmd_rt);
  if (rcmd == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // rcmd_rt takes a char **, so it gets a pointer into a writable copy rather than name.
  std::string host = name;
  char *hp = host.data();
  // The same name is passed as both user arguments; the result is the descriptor or the host's
  // failure value.
  return rcmd(&hp, sp->s_port, user.c_str(), user.c_str(), command, nullptr, af, 0);
}

// Appends ' key "value"' (a backslash before '"' and '\\'); the new length,
// or room when it did not fit.
size_t straddquoted(char *buf, size_t used, size_t room, const char *key, const char *value) {
  std::string add = format(" %s \"", key);
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\')
      add += '\\';
    add += *p;
  }
  add += '"';
  // When the addition does not fit, only what fits is copied and the buffer ends at room-1.
  // Example: room 1024, used 1020, an addition of 9 bytes: 3 bytes copied, terminator at 1023,
  // 1023 returned; any later call then copies 0 bytes.
  if (used + add.size() >= room) {
    size_t n = room - 1 - used;
    std::memcpy(buf + used, add.data(), n);
    buf[room - 1] = '\0';
    return room - 1;
  }
  std::memcpy(buf + used, add.data(), add.size() + 1);
  return used + add.size();
}

// The environment text of the credentials exchange; false when it filled the
// buffer (it would have been cut).
bool build_env(std::string *out, const char *hostname) {
  // An environment from the host is sent as it is, cut to 1023 characters.
  if (const char *env = get_auth_env()) {
    *out = std::string(env, strnlen(env, kEnvMax - 1));
    return true;
  }
  char buf[kEnvMax] = "";
  size_t used = 0;
  std::string pwname;
  if (const char *priv = get_cmd_privilege_user()) {
    passwd *pw = getpwnam(priv);
    // The privilege user's password-entry name, or the given name when there is no entry.
    pwname = pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : priv;
  } else {
    pwname = real_user();
  }
  used = straddquoted(buf, used, sizeof buf, "user", pwname.c_str());
  const char *login = getlogin();
  // logname falls back to the user when the process has no login name.
  used = straddquoted(buf, used, sizeof buf, "logname", login != nullptr ? login : pwname.c_str());
  if (hostname[0] != '\0')
    used = straddquoted(buf, used, sizeof buf, "host", hostname);
  used = straddquoted(buf, used, sizeof buf, "agent", "vosd");
  if (isatty(STDERR_FILENO)) {
    if (const char *tty = ttyname(STDERR_FILENO))
      used = straddquoted(buf, used, sizeof buf, "tty", tty);
  }
  std::string cwd = "/";
  tavs_client_t *c = client_data();
  char wd[PATH_MAX];
  // The client's directory comes first, then the process's, then "/".
  if (c != nullptr && c->tc_cwd != nullptr)
    cwd = c->tc_cwd;
  else if (getcwd(wd, sizeof wd) != nullptr)
    cwd = wd;
  used = straddquoted(buf, used, sizeof buf, "current-directory", cwd.c_str());
  std::string ids =
      format(" pid %d ppid %d", static_cast<int>(getpid()), static_cast<int>(getppid()));
  // Fails when pid and ppid would not fit; a cut field leaves used at 1023, so any earlier cut
  // also ends here with false.
  if (used + ids.size() >= sizeof buf - 1)
    return false;
  *out = std::string(buf, used) + ids;
  return true;
}

bool exchange_credentials(void *peer, const char *hostname) {
  std::string env;
  if (!build_env(&env, hostname))
    return false;
  auto rpc = H(xml_send_rpc);
  auto match = H(xml_input_match);
  if (rpc == nullptr || match == nullptr)
    return false;
  // env starts with a space, so the command reads ".set auth environment user ...".
  if (rpc(peer, XML_SEND_TAG, "command", 0, ".set auth environment%s", env.c_str()) != 0)
    return false;
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  // Tokens are read until the reply's end tag; input that ends before it counts as failure.
  while (match(peer, nullptr, &type, &text, &rest, 0) != 0) {
    if (type == XML_TOKEN_END && std::strcmp(text, ODL_TAG_REPLY) == 0)
      return true;
  }
  return false;
}

} // namespace
} // namespace tavix::dovar

using namespace tavix::dovar;

extern "C" int is_iri5_target(const char **name, int strip) {
  // Only a match moves the pointer, by the prefix length, and nothing is copied.
  if (name == nullptr || *name == nullptr ||
      std::strncmp(*name, kIri5Prefix, sizeof kIri5Prefix - 1) != 0)
    return 0;
  if (strip)
    *name += sizeof kIri5Prefix - 1;
  return 1;
}

extern "C" int re_connect_af(void **other_re, const char *re_name, int af, int level) {
  if (other_re == nullptr) {
    insist(__LINE__, "other_re != NULL");
    return RE_FAIL;
  }
  *other_re = nullptr;
  if (re_name == nullptr)
    insist(__LINE__, "re_name != NULL");
  if (re_name == nullptr || re_name[0] == '\0') {
    report(level, "invalid re name");
    return RE_FAIL;
  }
  // The name "unknown" fails without any report.
  if (std::strcmp(re_name, "unknown") == 0)
    return RE_FAIL;
  const char *bare = re_name;
  is_iri5_target(&bare, 1);
  // IRI and TNP get the name as given in the first round, so IRI can pick its port from the
  // prefix; rcmd always gets the bare name.
  const char *name = re_name;
  const char *command = kXmlMode;
  int attempt = 0;
  // At most two rounds: "xml-mode", then "xml-mode pass-thru" after a failed handshake or
  // credentials exchange.
  for (;;) {
    int fd = -1;
    Transport used = Transport::kNone;
    int last_errno = 0;
    // attempt is not reset between rounds, so the second round has only the attempts the first
    // left. Example: the first round connects on attempt 2 and the exchange fails; the second
    // round may use attempts 3 to 5.
    while (fd < 0 && attempt < kAttempts) {
      ++attempt;
      re_state.rs_broken = 0;
      used = pick(&attempt);
      errno = 0;
      switch (used) {
      case Transport::kIri:
        fd = re_connect_iri(name);
        break;
      case Transport::kTnp:
        fd = re_connect_tnp(name);
        break;
      case Transport::kRcmd:
        fd = re_connect_rcmd(bare, af, command);
        break;
      case Transport::kNone:
        break;
      }
      // Keeps the last errno any attempt set; if none set one, the report shows the text for errno
      // 0.
      if (fd < 0 && errno != 0)
        last_errno = errno;
    }
    if (fd < 0) {
      report(level, "Could not connect to %s : %s", bare, strerror(last_errno));
      return RE_NO_TRANSPORT;
    }
    // Two descriptors so that the read and write streams can each be closed on their own; on
    // failure each descriptor is closed once, through its stream when it has one.
    int dupfd = dup(fd);
    FILE *in = fdopen(fd, "r");
    FILE *out = dupfd >= 0 ? fdopen(dupfd, "w") : nullptr;
    if (in == nullptr || out == nullptr) {
      report(level, "error communicating with %s", bare);
      if (in != nullptr)
        fclose(in);
      else
        close(fd);
      if (out != nullptr)
        fclose(out);
      else if (dupfd >= 0)
        close(dupfd);
      return RE_NO_PEER;
    }
    auto create = H(mgmt_peer_create);
    // The peer takes over both streams; without a peer they are closed here.
    void *peer = create != nullptr ? create(in, out, bare, 0) : nullptr;
    if (peer == nullptr) {
      report(level, "error communicating with %s", bare);
      fclose(in);
      fclose(out);
      return RE_NO_PEER;
    }
    re_peer_mode_enter(peer);
    auto get_to = H(mgmt_peer_get_stream_in_timeout);
    auto set_to = H(mgmt_peer_set_stream_in_timeout);
    // The stream timeout is shortened to kHandshakeWait for the handshake and credentials, then
    // restored whatever their outcome.
    int saved_to = get_to != nullptr ? get_to(peer) : 0;
    if (set_to != nullptr)
      set_to(peer, kHandshakeWait);
    char host[256] = "";
    // At most 255 bytes go into the zeroed buffer, so the last byte stays a terminator even when
    // the name is cut.
    gethostname(host, sizeof host - 1);
    static const int kVersion = 1;
    auto hs = H(xml_initial_handshake);
    bool ok = hs != nullptr && hs(peer, host, &kVersion, 64) == 0;
    // The credentials exchange is skipped for sessions made over rcmd.
    if (ok && used != Transport::kRcmd)
      ok = exchange_credentials(peer, host);
    if (set_to != nullptr)
      set_to(peer, saved_to);
    re_peer_mode_leave();
    if (ok) {
      *other_re = peer;
      return RE_OK;
    }
    if (auto close_peer = H(mgmt_peer_close))
      close_peer(peer);
    // A second failure ends the connect with RE_NO_CREDENTIALS.
    if (std::strcmp(command, kPassThru) == 0) {
      report(level, "communication error while exchanging credentials with %s", bare);
      return RE_NO_CREDENTIALS;
    }
    command = kPassThru;
    name = bare;
  }
}

extern "C" int re_connect(void **other_re, const char *re_name) {
  // Report level 2; re_connect_attempt uses 0 when quiet and 1 otherwise.
  return re_connect_af(other_re, re_name, RE_AF_TNP, 2);
}

extern "C" int re_connect_attempt(void **other_re, const char *re_name, int quiet) {
  return re_connect_af(other_re, re_name, RE_AF_TNP, quiet ? 0 : 1);
}

extern "C" int re_close(int, void *peer) {
  // Peer mode is entered even for a null peer, and it is left before the return.
  re_peer_mode_enter(peer);
  int rc = RE_OK;
  if (peer != nullptr) {
    auto nb = H(mgmt_peer_set_nonblocking);
    // Blocking mode for the final send; the previous mode is restored before the close.
    int prev = nb != nullptr ? nb(peer, 0) : 0;
    auto state = H(mgmt_peer_get_state);
    // An aborted client or a peer marked aborted gets <abort/> instead of the end-session request;
    // the forwarders mark a timed-out peer this way.
    bool abort = client_aborted() || (state != nullptr && state(peer) == MGMT_PEER_STATE_ABORT);
    if (send_text(peer, abort ? "<abort/>\n" : "<rpc><request-end-session/></rpc>\n") != 0) {
      error("error sending xml to %s", connected_name());
      rc = RE_FAIL;
    }
    if (nb != nullptr)
      nb(peer, prev);
    // Closed whatever the send gave; RE_FAIL reports only a failed send.
    if (auto close_peer = H(mgmt_peer_close))
      close_peer(peer);
  }
  re_peer_mode_leave();
  return rc;
}

namespace {

// A management-socket connection's methods in the slots' own types (the
// host's functions take a mgmt_sock_t *, and a call through a pointer of
// another function type is undefined even where the arguments would agree).
// A selector hands one out only when the host has the function it calls.
int sock_send_line(void *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sock_send_line(void *conn, const char *fmt, ...) {
  auto send = H(ms_peer_send_line);
  if (send == nullptr || fmt == nullptr)
    return -1;
  va_list ap;
  va_start(ap, fmt);
  int rc;
  // The "%s" case passes the string straight through; any other format is expanded first and then
  // sent as a single "%s" argument.
  if (std::strcmp(fmt, "%s") == 0) { // what the session helpers send: no copy
    const char *text = va_arg(ap, const char *);
    rc = send(static_cast<mgmt_sock_t *>(conn), "%s", text);
  } else {
    rc = send(static_cast<mgmt_sock_t *>(conn), "%s", vformat(fmt, ap).c_str());
  }
  va_end(ap);
  return rc;
}

int sock_get_xml(void *conn, int *type, char **text, char **rest) {
  auto get = H(mgmt_sock_get_xml);
  // 0 when the host lacks the reader.
  return get != nullptr ? get(static_cast<mgmt_sock_t *>(conn), type, text, rest) : 0;
}

int sock_eof(void *conn) {
  auto eof = H(mgmt_sock_xml_eof);
  // Reports end of input when the host lacks the function, so a reader stops.
  return eof != nullptr ? eof(static_cast<mgmt_sock_t *>(conn)) : 1;
}

void *select_send(const void *conn) {
  auto type = H(get_mgmt_interface_type);
  // Interface type 0 selects the socket wrappers and type 1 the peer functions directly; any other
  // type, including the 2 used when the type query is missing, gives null.
  int t = type != nullptr ? type(conn) : 2;
  if (t == 0)
    return H(ms_peer_send_line) != nullptr ? reinterpret_cast<void *>(sock_send_line) : nullptr;
  if (t == 1)
    return reinterpret_cast<void *>(H(mgmt_peer_send_line));
  return nullptr;
}

void *select_get(const void *conn) {
  auto type = H(get_mgmt_interface_type);
  int t = type != nullptr ? type(conn) : 2;
  if (t == 0)
    return H(mgmt_sock_get_xml) != nullptr ? reinterpret_cast<void *>(sock_get_xml) : nullptr;
  if (t == 1)
    return reinterpret_cast<void *>(H(mgmt_peer_get_xml));
  return nullptr;
}

void *select_eof(const void *conn) {
  auto type = H(get_mgmt_interface_type);
  int t = type != nullptr ? type(conn) : 2;
  if (t == 0)
    return H(mgmt_sock_xml_eof) != nullptr ? reinterpret_cast<void *>(sock_eof) : nullptr;
  if (t == 1)
    return reinterpret_cast<void *>(H(mgmt_peer_eof));
  return nullptr;
}

} // namespace

extern "C" void register_rtti_xml_methods(void) {
  // Each selector is installed only when the host has its setter.
  if (auto f = H(xml_set_rtti_send_metod))
    f(select_send);
  if (auto f = H(xml_set_rtti_get_method))
    f(select_get);
  if (auto f = H(xml_set_rtti_eof_method))
    f(select_eof);
}
