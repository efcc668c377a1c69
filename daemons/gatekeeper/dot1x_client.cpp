// Client of the 802.1X authenticator daemon for the captive-portal and
// HTTP-RADIUS requests: a fresh TCP connection per request to 128.0.0.1:33015
// on the internal routing table (served on loopback by platform/net), one or
// two frames of the message codec out, at most one frame back.
//
// The answer is read until its frame header and the body it announces have
// arrived (TCP may deliver a frame in pieces), never beyond the size of the
// request frame and never longer than 65 seconds in all; an answer of another
// type than the one awaited, or one the codec refuses, is a failure.
#include "gatekeeper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "idr_codec.h"
#include "net_sockopt.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>
#include <tavix/base/write_all.h>

namespace {

constexpr size_t kWorkBuffer = 512;
constexpr uint8_t kClientTypePortal = 1;
constexpr auto kAnswerWait = std::chrono::seconds(65);
constexpr int kIpRtblIndex = 109;

void *alloc_cb(size_t size, void *) {
  return std::calloc(1, size);
}
void release_cb(void *p, void *) {
  std::free(p);
}

// Copies a text with its string length into a zeroed 60-byte field.
void put_text(char (&field)[60], const char *text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text, strnlen(text, sizeof field));
}

// A connection that closes itself.
struct Conn {
  int fd = -1;
  ~Conn() {
    if (fd >= 0)
      net_close(fd);
  }
};

bool send_msg(int fd, uint32_t type, void *body) {
  uint8_t frame[kWorkBuffer];
  idr_msg_t msg{type, body};
  uint32_t len = idr_encode_dot1x_msg(&msg, frame, sizeof frame);
  if (len > sizeof frame)
    return false;
  return tavix::base::send_all(fd, frame, len);
}

uint32_t frame_size(uint32_t type, void *body) {
  idr_msg_t msg{type, body};
  return idr_encode_dot1x_msg(&msg, nullptr, 0);
}

// Reads one answer frame (at most limit bytes) and decodes it; the caller
// releases *out with release_msg whatever the result. True when a whole frame
// of the expected type was decoded.
bool read_answer(int fd, uint32_t limit, uint32_t expect, idr_msg_t *out) {
  uint8_t buf[kWorkBuffer];
  if (limit > sizeof buf)
    limit = sizeof buf;
  uint32_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + tavix::base::scaled(kAnswerWait);
  out->type = 0xffffffffu;
  out->body = nullptr;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    ssize_t n = tavix::base::retry_eintr([&] { return read(fd, buf + have, limit - have); });
    if (n <= 0)
      return false;
    have += static_cast<uint32_t>(n);
    int32_t d = idr_decode_dot1x_msg(out, buf, have, alloc_cb, nullptr);
    if (d < 0)
      return false;
    if (d > 0)
      return out->type == expect && out->body != nullptr;
    if (have >= limit)
      return false; // the announced frame does not fit what may be read
  }
}

void release_msg(idr_msg_t *m) {
  idr_free_dot1x_msg(m, release_cb, nullptr);
  m->body = nullptr;
}

bool send_client_type(int fd) {
  idr_dot1x_msg_client_type_t ct{};
  ct.client_type = kClientTypePortal;
  return send_msg(fd, IDR_DOT1X_CLIENT_TYPE, &ct);
}

// Connects, sends (client type first when asked) and reads the answer.
template <class Req>
bool exchange(bool client_type, uint32_t type, Req &req, uint32_t answer_type, idr_msg_t *ans) {
  Conn c;
  if (dot1x_connect(&c.fd) != 0)
    return false;
  if (client_type && !send_client_type(c.fd))
    return false;
  if (!send_msg(c.fd, type, &req))
    return false;
  return read_answer(c.fd, frame_size(type, &req), answer_type, ans);
}

} // namespace

extern "C" int dot1x_connect(int *sock) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return 1;
  int table = DOT1X_RTBL;
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(DOT1X_PORT);
  inet_pton(AF_INET, DOT1X_ADDR, &sa.sin_addr);
  if (net_setsockopt(s, IPPROTO_IP, kIpRtblIndex, &table, sizeof table) != 0 ||
      net_connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
    net_close(s);
    return 1;
  }
  *sock = s;
  return 0;
}

extern "C" int dot1x_http_radius_request(const char *a, const char *b, const char *c, uint32_t v,
                                         const char *d, uint32_t *value) {
  *value = 0;
  if (a[0] == '\0' || c[0] == '\0')
    return 1;
  idr_dot1x_msg_login_t req{};
  put_text(req.client_ip, c);
  put_text(req.user_name, a);
  put_text(req.text_132, b);
  req.u32_192 = v;
  put_text(req.text_196, d);
  idr_msg_t ans{};
  bool ok = exchange(true, IDR_DOT1X_LOGIN, req, IDR_DOT1X_AUTH_STATUS, &ans);
  int rc = 1;
  if (ok) {
    auto *st = static_cast<idr_dot1x_msg_auth_status_t *>(ans.body);
    if (st->status == 0) {
      *value = st->u32_16;
      rc = 0;
    }
  }
  release_msg(&ans);
  return rc;
}

extern "C" int dot1x_cp_ifl_request(const char *ip, uint32_t *ifl, uint8_t *mac, uint8_t *data,
                                    uint8_t *byte1, uint8_t *byte2) {
  *ifl = 0;
  if (ip[0] == '\0')
    return 1;
  idr_dot1x_msg_rx_if_t req{};
  put_text(req.client_ip, ip);
  idr_msg_t ans{};
  int rc = 1;
  if (exchange(true, IDR_DOT1X_RX_IF, req, IDR_DOT1X_RX_IF, &ans)) {
    auto *r = static_cast<idr_dot1x_msg_rx_if_t *>(ans.body);
    if (r->ifl_index != 0) {
      *ifl = r->ifl_index;
      std::memcpy(mac, r->mac, sizeof r->mac);
      std::memcpy(data, r->bytes_22, sizeof r->bytes_22);
      *byte1 = r->u8_270;
      *byte2 = r->u8_271;
      rc = 0;
    }
  }
  release_msg(&ans);
  return rc;
}

extern "C" int dot1x_cp_ic_ip_request(const char *ip, uint32_t *addr, uint8_t *byte, uint32_t *ifl,
                                      uint8_t *session_id, char *text, uint8_t *mac, char *data) {
  *addr = 0;
  if (ip[0] == '\0')
    return 1;
  idr_dot1x_msg_ic_info_t req{};
  put_text(req.client_ip, ip);
  idr_msg_t ans{};
  int rc = 1;
  if (exchange(false, IDR_DOT1X_IC_INFO, req, IDR_DOT1X_IC_INFO, &ans)) {
    auto *r = static_cast<idr_dot1x_msg_ic_info_t *>(ans.body);
    if (r->ipv4_addr != 0) {
      *addr = r->ipv4_addr;
      *ifl = r->ifl_index;
      std::memcpy(session_id, r->session_id, sizeof r->session_id);
      std::memcpy(text, r->bytes_52, sizeof r->bytes_52);
      std::memcpy(mac, r->mac, sizeof r->mac);
      std::memcpy(data, r->bytes_90, sizeof r->bytes_90);
      *byte = r->u8_345;
      rc = 0;
    }
  }
  release_msg(&ans);
  return rc;
}

extern "C" int dot1x_cp_held_state_request(const char *ip) {
  if (ip[0] == '\0')
    return 1;
  idr_dot1x_msg_pre_login_status_t req{};
  put_text(req.client_ip, ip);
  idr_msg_t ans{};
  int held = 1;
  if (exchange(false, IDR_DOT1X_PRE_LOGIN_STATUS, req, IDR_DOT1X_PRE_LOGIN_STATUS, &ans))
    held = static_cast<idr_dot1x_msg_pre_login_status_t *>(ans.body)->status == 1 ? 1 : 0;
  release_msg(&ans);
  return held;
}

extern "C" int dot1x_cp_libalias_delete(const char *ip) {
  if (ip[0] == '\0')
    return 1;
  idr_dot1x_msg_cp_libalias_delete_t req{};
  put_text(req.client_ip, ip);
  Conn c;
  if (dot1x_connect(&c.fd) != 0 || !send_client_type(c.fd) ||
      !send_msg(c.fd, IDR_DOT1X_CP_LIBALIAS_DELETE, &req))
    return 1;
  return 0;
}
