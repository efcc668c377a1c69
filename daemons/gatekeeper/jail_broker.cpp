// The gatekeeper socket and its broker: programs inside the web server's jail
// connect to "<jail>/var/run/vosd_gk" and send one gk_request_t (plus the
// extension of its type) per connection; the broker answers it and closes.
//
// Only root and the web server's account may connect: the peer's user id is
// checked (SO_PEERCRED) before a byte is read. A request is read whole or not
// at all: the record and its extension arrive within 5 seconds of the
// connection, or the connection is closed without a reply. The descriptor is
// read without blocking as its bytes come, so a silent, short or trickling
// client holds neither the event loop nor the daemon's other sockets, and
// each peer account has at most GK_PEER_ARRIVALS_MAX requests on their way at
// once. Every text field is terminated at its last byte before use. The
// buffer of a login request held a password and is wiped when the request is
// done.
#include "gatekeeper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "ddl_store.h"
#include "fdpass.h"
#include "mgmt_sock.h"
#include "mgmt_socket.h"
#include "path_table.h"
#include "portiqd.h"
#include "product_info.h"
#include "sysroot.h"
#include "vistane_db.h"
#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

using tavix::base::UniqueFd;

extern "C" {
pid_t portiqd_cfg_cache_pid = 0;
}

namespace {

constexpr const char *kCb = "portiqd_vosd_connect_cb";
constexpr int kListenBacklog = 5;
constexpr int kMaxConnections = 1024;
constexpr mode_t kSocketMode = 0660;
// A request must be whole this long after its connection was accepted; the
// reply is sent under the same bound.
constexpr auto kReceiveTimeout = std::chrono::seconds(5);
// The cached copy is built only while the compressed configuration is small:
// 36 times its size must stay within this many bytes.
constexpr long long kCacheLimit = 1536000;
constexpr long long kCacheGrowth = 36;
constexpr const char *kScriptRequest =
    "<?xml version=\"1.0\" encoding=\"us-ascii\"?> <tavixscript version=\"1.0\"><rpc>"
    "<get-configuration database=\"candidate\" inherit=\"defaults\" format=\"xml\"/></rpc>";

evConnID g_listen_id;

// A database's change time as its writer stamps it in the engine header,
// seconds and microseconds: two changes within one second differ only in the
// microseconds.
struct ChangeTime {
  uint32_t ct_sec = 0;
  uint32_t ct_usec = 0;
  bool operator==(const ChangeTime &) const = default;
};

// Change time of the database when the cached copy was last started; zero
// before the first build.
ChangeTime g_cache_ctime;

// The handle is the address of the mapping, which starts with the engine
// header; the shared mapping keeps its change-time words current.
ChangeTime change_time(void *db) {
  const auto *eh = static_cast<const dbm_engine_header_t *>(db);
  return ChangeTime{eh->eh_ctime_sec, eh->eh_ctime_usec};
}

// The web server's account ("nobody" from the password database).
struct WebAccount {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool found = false;
};
const WebAccount &web_account() {
  static const WebAccount account = [] {
    WebAccount a;
    if (const struct passwd *pw = getpwnam(GK_WEB_ACCOUNT)) {
      a.uid = pw->pw_uid;
      a.gid = pw->pw_gid;
      a.found = true;
    }
    return a;
  }();
  return account;
}

std::string jail_dir() {
  const char *j = portiqd_state.pst_settings.ps_jail_dir;
  return j[0] != '\0' ? j : PQ_JAIL_DEFAULT;
}

// The configuration database, opened once and reused while the file stays
// the same (same device and inode): a request only reads the header's flags
// and change time, which the shared mapping keeps current. A replaced or
// removed file is closed and opened again; a missing file is never created.
struct CachedDb {
  void *db = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};
CachedDb g_db;

void *open_config_db() {
  const char *path = path_veltrin_db();
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (g_db.db != nullptr)
      db_close(g_db.db);
    g_db = CachedDb{};
    return nullptr;
  }
  if (g_db.db != nullptr && g_db.dev == st.st_dev && g_db.ino == st.st_ino && g_db.path == path)
    return g_db.db;
  if (g_db.db != nullptr)
    db_close(g_db.db);
  g_db = CachedDb{};
  void *db = db_open(path, nullptr, 0, 0, 0);
  if (db != nullptr)
    g_db = CachedDb{db, st.st_dev, st.st_ino, path};
  return db;
}

gk_request_t reply_of(uint32_t type) {
  gk_request_t r;
  std::memset(&r, 0, sizeof r);
  r.gk_type = htonl(type);
  return r;
}

void set_word(gk_request_t &r, uint32_t v) {
  std::memcpy(r.gk_addr.ga_addr, &v, sizeof v);
}

template <size_t N> void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

// Bytes of the extension that follows the record of a request type.
size_t extension_size(uint32_t type) {
  switch (type) {
  case GK_TYPE_WEBAUTH_LOGIN:
    return sizeof(gk_login_ext_t);
  case GK_TYPE_HTTP_RADIUS:
    return sizeof(gk_radius_ext_t);
  case GK_TYPE_CP_IFL:
  case GK_TYPE_CP_IC_IP:
  case GK_TYPE_CP_HELD:
  case GK_TYPE_CP_ALIAS_DEL:
    return sizeof(gk_ip_ext_t);
  default:
    return 0;
  }
}

// ---- request handlers -----------------------------------------------------
// Each gets the connection, the record and the extension (terminated). A
// handler returns true when it kept the connection (a pending login).

bool handle_vosd_fd(int fd, gk_request_t &rec) {
  PQ_TRACE(PQ_TRACE_BROKER, "VOSD request received - passing new file descriptor");
  if (rec.gk_data == 1)
    portiqd_session_refresh(rec.gk_text);
  UniqueFd vosd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!vosd) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: Failed create a vosd socket connection fd = %d, Error : %s",
             kCb, vosd.get(), strerror(errno));
    return false;
  }
  struct sockaddr_un sun;
  mgmt_sock_addr_by_name("vosd", &sun);
  if (tavix::base::retry_eintr([&] {
        return connect(vosd.get(), reinterpret_cast<struct sockaddr *>(&sun), sizeof sun);
      }) != 0) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: Failed closing vosd connection fd = %d, Error : %s", kCb,
             vosd.get(), strerror(errno));
    logging_event(LOG_ERR, "WEB_VOSD_CONNECT_ERROR", nullptr,
                  "WEB_VOSD_CONNECT_ERROR: Could not connect to vosd management socket");
    return false;
  }
  if (fdpass_send_fd(fd, vosd.get()) != 0)
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: passing the descriptor failed: %s", kCb, strerror(errno));
  void *db = open_config_db();
  if (db == nullptr) {
    PQ_TRACE(PQ_TRACE_REQUEST, "Failed to open config db");
    return false;
  }
  gk_request_t reply = reply_of(GK_TYPE_FD_REPLY);
  reply.gk_data = dmf_is_changed_lr(db, nullptr) != 0 ? 1 : 0; // host byte order
  reply.db_modified = change_time(db) != g_cache_ctime ? 1 : 0;
  vosd.reset();
  PQ_TRACE(PQ_TRACE_REQUEST, "%s: setting gk_type %d gk_data %d db_modified %d", kCb,
           GK_TYPE_FD_REPLY, reply.gk_data, reply.db_modified);
  gk_send_reply(fd, &reply, nullptr, 0);
  return false;
}

bool handle_webauth_ip(int fd, gk_request_t &rec) {
  gk_trace_addr("WEBAUTH IPADDR request received for local ", kCb, &rec.gk_addr);
  uint32_t lsys_id = 0;
  char lsys_name[64] = "";
  int r = is_webauth_enabled(&rec.gk_addr, static_cast<uint8_t>(ntohl(rec.gk_data) & 0xff),
                             &lsys_id, lsys_name, sizeof lsys_name);
  gk_request_t reply = reply_of(GK_TYPE_WEBAUTH_IP);
  reply.gk_data = htonl(static_cast<uint32_t>(r));
  set_word(reply, htonl(lsys_id));
  std::snprintf(reply.gk_text, sizeof reply.gk_text, "%s",
                lsys_name[0] != '\0' ? lsys_name : "root");
  PQ_TRACE(PQ_TRACE_REQUEST,
           "%s: get return value from is_webauth_eanbled, lsys id %d, lsys name %s", kCb,
           static_cast<int>(lsys_id), reply.gk_text);
  gk_send_reply(fd, &reply, nullptr, 0);
  return false;
}

bool handle_webauth_login(int fd, gk_request_t &rec, gk_login_ext_t &ext) {
  gk_trace_addr("WEBAUTH login request received for remote ", kCb, &ext.gl_remote);
  gk_trace_addr("WEBAUTH login request received for local ", kCb, &ext.gl_local);
  char answer[GK_TEXT_LEN] = "";
  int r = lurind_authenticate(fd, ext.gl_text[0], ext.gl_text[1], ext.gl_text[2], ext.gl_text[3],
                              ext.gl_text[4], ext.gl_text[5], &ext.gl_remote, &ext.gl_local,
                              ntohl(rec.gk_data), answer);
  if (r == 2) {
    PQ_TRACE(PQ_TRACE_REQUEST, "WEBAUTH LOGIN %s pending", ext.gl_text[0]);
    return true;
  }
  gk_request_t reply = reply_of(GK_TYPE_WEBAUTH_LOGIN);
  reply.gk_data = htonl(r == 0 ? 1 : 0);
  if (r == 0)
    std::snprintf(reply.gk_text, sizeof reply.gk_text, "%s", answer);
  PQ_TRACE(PQ_TRACE_REQUEST, "WEBAUTH LOGIN request received for username (%s) : %s",
           ext.gl_text[0], r == 0 ? "Success" : "Failed");
  gk_send_reply(fd, &reply, nullptr, 0);
  return false;
}

bool handle_http_radius(int fd, gk_request_t &, gk_radius_ext_t &ext) {
  PQ_TRACE(PQ_TRACE_REQUEST,
           "HTTP RADIUS request received for username (%s) ip (%s):", ext.gr_text[0],
           ext.gr_text[2]);
  uint32_t value = 0;
  int r = dot1x_http_radius_request(ext.gr_text[0], ext.gr_text[1], ext.gr_text[2],
                                    ntohl(ext.gr_value), ext.gr_text[3], &value);
  gk_request_t reply = reply_of(GK_TYPE_HTTP_RADIUS);
  reply.gk_data = htonl(r != 0 ? 1 : 0);
  if (r == 0)
    set_word(reply, value);
  gk_send_reply(fd, &reply, nullptr, 0);
  return false;
}

bool handle_cp_ifl(int fd, gk_ip_ext_t &ext) {
  uint32_t ifl = 0;
  uint8_t data[248] = {};
  gk_ifl_tail_t tail;
  std::memset(&tail, 0, sizeof tail);
  int r = dot1x_cp_ifl_request(ext.gi_ip, &ifl, tail.gt_mac, data, &tail.gt_byte1, &tail.gt_byte2);
  std::memcpy(tail.gt_data, data, sizeof tail.gt_data);
  gk_request_t reply = reply_of(GK_TYPE_CP_IFL);
  if (r != 0) {
    reply.gk_data = htonl(1);
    PQ_TRACE(PQ_TRACE_REQUEST, "CP ifl index request received for ip (): %d", r);
  } else {
    set_word(reply, htonl(ifl));
  }
  PQ_TRACE(PQ_TRACE_REQUEST, "CP ifl index request received for ip (%s): %d %d", ext.gi_ip, r,
           static_cast<int>(ifl));
  gk_send_reply(fd, &reply, &tail, sizeof tail);
  return false;
}

bool handle_cp_ic_ip(int fd, gk_ip_ext_t &ext) {
  gk_ic_tail_t tail;
  std::memset(&tail, 0, sizeof tail);
  uint32_t addr = 0;
  int r = dot1x_cp_ic_ip_request(ext.gi_ip, &addr, &tail.gt_byte, &tail.gt_ifl_index,
                                 tail.gt_session_id, tail.gt_text, tail.gt_mac, tail.gt_data);
  char sid[sizeof tail.gt_session_id + 1] = "";
  std::memcpy(sid, tail.gt_session_id, sizeof tail.gt_session_id);
  PQ_TRACE(PQ_TRACE_REQUEST, "CP IC ip request received for ip 0x%x ifl %d sess id %s", addr,
           static_cast<int>(tail.gt_ifl_index), sid);
  gk_request_t reply = reply_of(GK_TYPE_CP_IC_IP);
  reply.gk_data = htonl(r != 0 ? 1 : 0);
  if (r == 0)
    set_word(reply, addr);
  gk_send_reply(fd, &reply, &tail, GK_IC_TAIL_WIRE);
  return false;
}

bool handle_cp_held(int fd, gk_ip_ext_t &ext) {
  PQ_TRACE(PQ_TRACE_REQUEST, " CP held state status received for ip (%s):", ext.gi_ip);
  int held = dot1x_cp_held_state_request(ext.gi_ip);
  gk_request_t reply = reply_of(GK_TYPE_CP_HELD);
  reply.gk_data = htonl(held != 0 ? 2 : 3);
  gk_send_reply(fd, &reply, nullptr, 0);
  return false;
}

bool handle_cp_alias_del(gk_ip_ext_t &ext) {
  if (dot1x_cp_libalias_delete(ext.gi_ip) == 0)
    PQ_TRACE(PQ_TRACE_REQUEST, "CP libalias delete request sent for ip  %s", ext.gi_ip);
  else
    PQ_TRACE(PQ_TRACE_REQUEST, "CP libalias delete request send failed for ip  %s", ext.gi_ip);
  return false;
}

// Serves a request that arrived whole (want bytes in buf) on fd, now in
// blocking mode; true when the connection was handed over (a pending login).
bool serve(int fd, unsigned char *buf) {
  gk_request_t &rec = *reinterpret_cast<gk_request_t *>(buf);
  uint32_t type = ntohl(rec.gk_type);
  bool kept = false;
  terminate(rec.gk_text);
  void *ext = buf + sizeof(gk_request_t);
  switch (type) {
  case GK_TYPE_VOSD_FD:
    kept = handle_vosd_fd(fd, rec);
    break;
  case GK_TYPE_WEBAUTH_IP:
    kept = handle_webauth_ip(fd, rec);
    break;
  case GK_TYPE_WEBAUTH_LOGIN: {
    auto &login = *static_cast<gk_login_ext_t *>(ext);
    for (auto &text : login.gl_text)
      terminate(text);
    kept = handle_webauth_login(fd, rec, login);
    break;
  }
  case GK_TYPE_HTTP_RADIUS: {
    auto &radius = *static_cast<gk_radius_ext_t *>(ext);
    for (auto &text : radius.gr_text)
      terminate(text);
    kept = handle_http_radius(fd, rec, radius);
    break;
  }
  case GK_TYPE_CP_IFL:
  case GK_TYPE_CP_IC_IP:
  case GK_TYPE_CP_HELD:
  case GK_TYPE_CP_ALIAS_DEL: {
    auto &ip = *static_cast<gk_ip_ext_t *>(ext);
    terminate(ip.gi_ip);
    if (type == GK_TYPE_CP_IFL)
      kept = handle_cp_ifl(fd, ip);
    else if (type == GK_TYPE_CP_IC_IP)
      kept = handle_cp_ic_ip(fd, ip);
    else if (type == GK_TYPE_CP_HELD)
      kept = handle_cp_held(fd, ip);
    else
      kept = handle_cp_alias_del(ip);
    break;
  }
  case GK_TYPE_LOGOUT:
    PQ_TRACE(PQ_TRACE_BROKER, "LOGOUT request received");
    if (rec.gk_data == 1)
      ui_logout_user(rec.gk_text, nullptr);
    break;
  case GK_TYPE_CFG_CACHE:
    if (router_is_tulkasme())
      PQ_TRACE(PQ_TRACE_REQUEST, "%s:Request for rebuilding config cache", kCb);
    break;
  default:
    break;
  }
  return kept;
}

// ---- requests on their way in ----------------------------------------------
// A connection is read without blocking the event loop: its bytes gather in
// an Arrival until the record and its extension are whole, then the request
// is served. An arrival ends with its request served, its peer's end of
// input, an error, or its deadline, whichever comes first; the bytes of a
// peer that trickles or stays silent never hold the loop. Each peer account
// has at most GK_PEER_ARRIVALS_MAX connections on their way in; one beyond
// that is closed unread.

struct Arrival {
  UniqueFd fd;
  uid_t uid = 0;
  size_t have = 0;         // bytes of buf received
  size_t want = 0;         // the record, then the record and its extension
  bool type_known = false; // the whole record is in: want is final
  bool watched = false;    // read watch and deadline registered
  evFileID watch{};
  evTimerID deadline{};
  // Zeroed: a short request leaves no stale bytes. A login request holds a
  // password here, so the buffer is wiped when the arrival ends.
  alignas(gk_request_t) unsigned char buf[GK_REQUEST_MAX] = {};

  ~Arrival() { explicit_bzero(buf, sizeof buf); }
};

// Every arrival, by its descriptor. Only the event loop touches the table.
std::map<int, std::unique_ptr<Arrival>> g_arrivals;

size_t arrivals_of(uid_t uid) {
  size_t n = 0;
  for (const auto &entry : g_arrivals)
    if (entry.second->uid == uid)
      n++;
  return n;
}

// Forgets an arrival: its watch and deadline go, and its descriptor is
// closed unless release is set (the connection was handed over).
void end_arrival(Arrival *a, bool release) {
  int key = a->fd.get();
  if (a->watched) {
    evDeselectFD(portiqd_state.pst_ev, a->watch);
    evClearTimer(portiqd_state.pst_ev, a->deadline);
    a->watched = false;
  }
  if (release)
    (void)a->fd.release();
  g_arrivals.erase(key);
}

// Why a connection ended without a whole request, as the broker reports it:
// nothing at all, a receive that failed, or a request cut short.
void report_incomplete(const Arrival &a, bool failed) {
  if (a.have == 0) {
    logging_event(LOG_ERR, "WEB_VOSD_RECVMSG_PEEK_ERROR", nullptr,
                  "WEB_VOSD_RECVMSG_PEEK_ERROR: Could not peek recvmsg() vosd connection");
    return;
  }
  if (failed) {
    PQ_TRACE(PQ_TRACE_BROKER, "Got the return code: %d\n", -1);
    return;
  }
  uint32_t type = ntohl(reinterpret_cast<const gk_request_t *>(a.buf)->gk_type);
  size_t want = sizeof(gk_request_t) + extension_size(type);
  PQ_TRACE(PQ_TRACE_REQUEST, "%s: short request of type %u: %d of %d bytes", kCb, type,
           static_cast<int>(a.have), static_cast<int>(want));
}

enum class Progress { kMore, kWhole, kEnded };

// Reads what the peer has sent so far. kEnded: the peer closed or failed
// before the request was whole (already reported).
Progress receive(Arrival &a) {
  for (;;) {
    ssize_t n = tavix::base::retry_eintr(
        [&] { return recv(a.fd.get(), a.buf + a.have, a.want - a.have, 0); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Progress::kMore;
    if (n <= 0) {
      report_incomplete(a, n < 0);
      return Progress::kEnded;
    }
    a.have += static_cast<size_t>(n);
    if (!a.type_known && a.have == sizeof(gk_request_t)) {
      uint32_t type = ntohl(reinterpret_cast<gk_request_t *>(a.buf)->gk_type);
      a.want = sizeof(gk_request_t) + extension_size(type);
      a.type_known = true;
      if (type == GK_TYPE_CFG_CACHE && router_is_tulkasme())
        rebuild_config_cache();
    }
    if (a.type_known && a.have == a.want)
      return Progress::kWhole;
  }
}

// Serves a whole request. The handlers talk to other daemons and write their
// reply with blocking calls, as they always have; the reply is bounded by
// the send time-out, so a peer that stops reading cannot hold the loop.
void complete(Arrival *a) {
  int fd = a->fd.get();
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    end_arrival(a, false);
    return;
  }
  struct timeval tv = tavix::base::scaled_timeval(kReceiveTimeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool kept = serve(fd, a->buf);
  end_arrival(a, kept);
}

// Reads on as bytes arrive; a request made whole is served, an ended one
// closed.
void on_readable(evContext, void *uap, int fd, int) {
  auto it = g_arrivals.find(fd);
  if (it == g_arrivals.end() || it->second.get() != uap)
    return;
  Arrival *a = it->second.get();
  switch (receive(*a)) {
  case Progress::kMore:
    return;
  case Progress::kWhole:
    complete(a);
    return;
  case Progress::kEnded:
    end_arrival(a, false);
    return;
  }
}

// The request did not arrive whole in time: closed without a reply.
void on_deadline(evContext, void *uap, struct timespec, struct timespec) {
  for (auto &entry : g_arrivals) {
    Arrival *a = entry.second.get();
    if (a != uap)
      continue;
    // The timer is gone once it fired; only the watch is left to remove.
    evDeselectFD(portiqd_state.pst_ev, a->watch);
    a->watched = false;
    report_incomplete(*a, false);
    end_arrival(a, false);
    return;
  }
}

// Runs the script program with the request on its standard input, its output
// to "<cache>+", renamed over the cache when the program succeeded (synced
// before, the directory synced after). Runs in a child of the daemon and calls
// only async-signal-safe functions.
[[noreturn]] void build_cache_child(const char *program, const char *tmp, const char *dest) {
  int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2];
  if (out < 0 || pipe2(in, O_CLOEXEC) != 0)
    _exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0)
      _exit(127);
    char *const argv[] = {const_cast<char *>(program), nullptr};
    execv(program, argv);
    _exit(127);
  }
  close(in[0]);
  if (pid > 0)
    tavix::base::write_all(in[1], kScriptRequest, std::strlen(kScriptRequest));
  close(in[1]);
  int status = 0;
  bool ok = pid > 0 && tavix::base::waitpid_retry(pid, &status) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  if (!ok) {
    close(out);
    unlink(tmp);
    _exit(1);
  }
  _exit(tavix::base::replace_commit(out, tmp, dest) == 0 ? 0 : 1);
}

} // namespace

extern "C" void gk_trace_addr(const char *what, const char *fn, const gk_addr_t *a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a->ga_is_v6) {
    inet_ntop(AF_INET6, a->ga_addr, buf, sizeof buf);
    PQ_TRACE(PQ_TRACE_REQUEST, "%s%s ipv6: ipaddr (%s)", what, fn, buf);
    return;
  }
  uint32_t host;
  std::memcpy(&host, a->ga_addr, sizeof host);
  struct in_addr in;
  in.s_addr = htonl(host);
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  PQ_TRACE(PQ_TRACE_REQUEST, "%s%s, %s ipv4: ipaddr (%s)", what, fn, "", buf);
}

extern "C" int gk_send_reply(int fd, const gk_request_t *rec, const void *tail, size_t tail_len) {
  unsigned char buf[sizeof(gk_request_t) + sizeof(gk_ic_tail_t)];
  if (tail_len > sizeof buf - sizeof *rec)
    return -1;
  std::memcpy(buf, rec, sizeof *rec);
  if (tail_len > 0)
    std::memcpy(buf + sizeof *rec, tail, tail_len);
  return tavix::base::send_all(fd, buf, sizeof *rec + tail_len) ? 0 : -1;
}

extern "C" int portiqd_gk_listen(void) {
  if (portiqd_state.pst_gk_listen_id != 0) {
    evCancelConn(portiqd_state.pst_ev, g_listen_id);
    portiqd_state.pst_gk_listen_id = 0;
    // The old path goes with its registration (the jail may have moved).
    if (portiqd_state.pst_gk_addr.sun_path[0] != '\0')
      unlink(portiqd_state.pst_gk_addr.sun_path);
  }
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    logging_event(LOG_ERR, "WEB_VOSD_SOCKET_ERROR", nullptr,
                  "WEB_VOSD_SOCKET_ERROR: Could not create vosd listener socket");
    exit(1);
  }
  std::string jail = jail_dir();
  std::string sys_path = jail;
  sys_path.append("/").append(GK_SOCKET_NAME);
  std::string path = tavix::sysroot_path(sys_path);
  struct sockaddr_un &sun = portiqd_state.pst_gk_addr;
  std::memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  // The path must fit the address with its terminator; a longer jail path
  // is refused rather than written past the address.
  if (path.size() >= MGMT_SOCK_ADDR_LEN - offsetof(struct sockaddr_un, sun_path)) {
    logging_event(LOG_ERR, "WEB_VOSD_BIND_ERROR", nullptr,
                  "WEB_VOSD_BIND_ERROR: Could not bind vosd listener socket: %s",
                  strerror(ENAMETOOLONG));
    exit(1);
  }
  std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
  // The socket's directory inside the jail is made when missing (a fresh
  // or moved jail), as the web server's own directories are.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  unlink(path.c_str());
  if (bind(sock, reinterpret_cast<struct sockaddr *>(&sun), MGMT_SOCK_ADDR_LEN) != 0) {
    logging_event(LOG_ERR, "WEB_VOSD_BIND_ERROR", nullptr,
                  "WEB_VOSD_BIND_ERROR: Could not bind vosd listener socket: %s", strerror(errno));
    exit(1);
  }
  if (listen(sock, kListenBacklog) != 0) {
    logging_event(LOG_ERR, "WEB_VOSD_LISTEN_ERROR", nullptr,
                  "WEB_VOSD_LISTEN_ERROR: Could not listen vosd listener socket: %s",
                  strerror(errno));
    exit(1);
  }
  // Root and the web server's group only. Changing the owner needs root; a
  // daemon run unprivileged (a developer's test) serves its own account.
  const WebAccount &web = web_account();
  bool owned = geteuid() != 0 || (web.found && chown(path.c_str(), 0, web.gid) == 0);
  if (!owned || chmod(path.c_str(), kSocketMode) != 0) {
    logging_event(LOG_ERR, "WEB_VOSD_CHMOD_ERROR", nullptr,
                  "WEB_VOSD_CHMOD_ERROR: Could not chmod vosd listener socket");
    exit(1);
  }
  if (evListen(portiqd_state.pst_ev, sock, kMaxConnections, portiqd_vosd_connect_cb, nullptr,
               &g_listen_id) != 0) {
    logging_event(LOG_ERR, "WEB_VOSD_LISTEN_ERROR", nullptr,
                  "WEB_VOSD_LISTEN_ERROR: Could not listen vosd listener socket: %s",
                  strerror(errno));
    exit(1);
  }
  portiqd_state.pst_gk_listen_id = 1;
  PQ_TRACE(PQ_TRACE_BROKER, "Listening for vosd requests on %s/%s", jail.c_str(), GK_SOCKET_NAME);
  return 0;
}

extern "C" void portiqd_vosd_connect_cb(evContext, void *, int fd, const void *, int, const void *,
                                        int) {
  if (fd < 0)
    return;
  UniqueFd conn(fd);
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: no peer credentials: %s", kCb, strerror(errno));
    return;
  }
  const WebAccount &web = web_account();
  if (cred.uid != 0 && !(web.found && cred.uid == web.uid)) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: peer uid %d refused", kCb, static_cast<int>(cred.uid));
    return;
  }
  if (arrivals_of(cred.uid) >= GK_PEER_ARRIVALS_MAX) {
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: peer uid %d has %d requests on their way: closed", kCb,
             static_cast<int>(cred.uid), static_cast<int>(GK_PEER_ARRIVALS_MAX));
    return;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    logging_event(LOG_ERR, "WEB_VOSD_FCNTL_ERROR", nullptr,
                  "WEB_VOSD_FCNTL_ERROR: Could not set incoming vosd request to nonblocking");
    return;
  }
  auto owned = std::make_unique<Arrival>();
  Arrival *a = owned.get();
  a->fd = std::move(conn);
  a->uid = cred.uid;
  a->want = sizeof(gk_request_t);
  g_arrivals[fd] = std::move(owned);
  // What the peer sent before we accepted is served at once.
  switch (receive(*a)) {
  case Progress::kWhole:
    complete(a);
    return;
  case Progress::kEnded:
    end_arrival(a, false);
    return;
  case Progress::kMore:
    break;
  }
  auto ns = tavix::base::scaled(kReceiveTimeout).count();
  struct timespec due =
      evAddTime(evNowTime(), evConsTime(static_cast<time_t>(ns / 1000000000), ns % 1000000000));
  if (evSelectFD(portiqd_state.pst_ev, fd, EV_READ, on_readable, a, &a->watch) != 0) {
    end_arrival(a, false);
    return;
  }
  if (evSetTimer(portiqd_state.pst_ev, on_deadline, a, due, evConsTime(0, 0), &a->deadline) != 0) {
    evDeselectFD(portiqd_state.pst_ev, a->watch);
    end_arrival(a, false);
    return;
  }
  a->watched = true;
}

extern "C" int portiqd_gk_arrivals(void) {
  return static_cast<int>(g_arrivals.size());
}

extern "C" void rebuild_config_cache(void) {
  std::string cache = tavix::sysroot_path(GK_CFG_CACHE_PATH);
  struct stat st;
  std::string gz = tavix::sysroot_path(GK_CONF_GZ_PATH);
  if (stat(gz.c_str(), &st) == 0 &&
      static_cast<long long>(st.st_size) * kCacheGrowth <= kCacheLimit) {
    void *db = open_config_db();
    if (db == nullptr)
      return;
    ChangeTime ctime = change_time(db);
    if (ctime == g_cache_ctime)
      return;
    std::string program = tavix::sysroot_path(GK_SCRIPT_PROGRAM);
    std::string tmp = cache + "+";
    pid_t pid = fork();
    if (pid == 0)
      build_cache_child(program.c_str(), tmp.c_str(), cache.c_str());
    if (pid < 0) {
      PQ_TRACE(PQ_TRACE_REQUEST, "%s: fork: %s", "rebuild_config_cache", strerror(errno));
      return;
    }
    portiqd_cfg_cache_pid = pid;
    g_cache_ctime = ctime;
    return;
  }
  if (unlink(cache.c_str()) != 0 && errno != ENOENT)
    PQ_TRACE(PQ_TRACE_REQUEST, "%s: remove %s: %s", "rebuild_config_cache", cache.c_str(),
             strerror(errno));
}
