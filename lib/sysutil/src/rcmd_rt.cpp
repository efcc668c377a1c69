// The remote-shell client on routing tables, and the server-side reader of
// framed requests. A framed request is a run of fields "<type>:<len>:<value>\0";
// the classic request is the published one. The reader keeps one buffer per
// process: one request is read at a time.
#include "rcmd_rt.h"

#include "compat.h"
#include "fips_mode.h"
#include "iri_hosts.h"
#include "net_resolv.h"
#include "net_sockopt.h"
#include "session_files.h"
#include "sysctl_store.h"

#include <tavix/base/eintr.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Table number handled as the internal network: attach_sa, rresvport_sock, rcmd_proto and rcmd_rt
// each behave differently for it.
constexpr int kInternalTable = 1;
// Filled at most once per process by rcmd_proto; it stays -1 when the capability read fails, so a
// later call tries again.
int g_ctrl_plane_cap = -1; // TNP control-plane capability: -1 unknown (counts as set)
// Storage for the canonical name that rcmd_proto returns through *ahost; each call overwrites it.
char g_canonname[1025];

// Reader state of rcmd_read.
char g_rbuf[1024];
// Next unconsumed byte. The invariant is g_rbuf <= g_front <= g_end, with g_end at most one byte
// before the end so a NUL always fits there.
char *g_front = g_rbuf;
// End of the data read so far; read_chunk keeps a NUL at this position.
char *g_end = g_rbuf;
// Set only by the 'P' read that starts each request, from its first bytes.
bool g_framed;

// True only when the sysctl succeeds and returns exactly an int's worth of bytes.
bool read_int(const char *name, int &v) {
  size_t len = sizeof v;
  return sysctlbyname(name, &v, &len, nullptr, 0) == 0 && len == sizeof v;
}

// Exact, case-sensitive match against a fixed list of names.
bool is_control_plane_name(const char *h) {
  for (const char *n : {"re0", "re1", "master", "backup", "member", "node", "trivd", "sulem"})
    if (std::strcmp(h, n) == 0)
      return true;
  return false;
}

// The local socket address of a family for a reserved-port bind; false for a
// family (or a TNP table) that cannot have one.
bool local_address(int af, int rt, struct sockaddr_storage &ss) {
  // IPv4 stays all-zero, the wildcard address with port 0. TNP passes only on table 0, and
  // rresvport_sock still refuses it with EAFNOSUPPORT.
  std::memset(&ss, 0, sizeof ss);
  if (af == AF_INET) {
    ss.ss_family = AF_INET;
    return true;
  }
  if (af == AF_INET6) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    return true;
  }
  if (af == AF_TNP && rt == 0) {
    ss.ss_family = AF_TNP;
    return true;
  }
  return false;
}

// Attaches the internal security association when the internal network asks
// for it; false (reported) when that fails.
bool attach_sa(int s, const struct sockaddr *peer, socklen_t plen, int rt) {
  // No association outside table 1 or when the internal network does not require IPsec.
  if (rt != kInternalTable || !is_iri_ipsec_required())
    return true;
  char name[256];
  bool named =
      getnameinfo_rt(peer, plen, name, sizeof name, nullptr, 0, NI_NAMEREQD, kInternalTable) == 0;
  // A peer whose reverse name contains "fpc" is skipped unless is_fpc_fips() holds; a peer without
  // a name always gets the association.
  if (named && std::strstr(name, "fpc") != nullptr && !is_fpc_fips())
    return true;
  if (iri_set_sa(s, peer) < 0) {
    std::perror("Cannot set internal IPSec SA");
    return false;
  }
  return true;
}

// Writes one framed field.
bool put_field(FILE *f, char type, const char *value, size_t len, int &total) {
  // Writes the header, the value and a NUL. For example, 'P' with "1022" writes "P:4:", 4 value
  // bytes and the NUL, adding 9 to total.
  int n = std::fprintf(f, "%c:%u:", type, static_cast<unsigned>(len));
  if (n < 0 || std::fwrite(value, 1, len, f) != len || std::fputc('\0', f) == EOF)
    return false;
  total += n + static_cast<int>(len) + 1;
  return true;
}

// Reads into the space after g_end, keeping the last byte free for the terminator. When the buffer
// is full the read asks for 0 bytes and returns 0. On 0 or -1, g_end does not move.
ssize_t read_chunk(int fd) {
  ssize_t n = tavix::base::retry_eintr(
      [&] { return read(fd, g_end, static_cast<size_t>(g_rbuf + sizeof g_rbuf - 1 - g_end)); });
  if (n > 0) {
    g_end += n;
    *g_end = '\0';
  }
  return n;
}

// The largest permission data ("X") the reader accepts: what its buffer holds.
constexpr unsigned kMaxPermData = sizeof g_rbuf - 1;

// Parses a field header "<type>:<decimal length>:" strictly (digits only, no
// sign, no blanks, at most nine digits); returns its length, or 0 when it is
// not a header.
int parse_header(const char *p, const char *end, char &type, unsigned &len) {
  // The shortest header is 4 bytes, as in "U:0:".
  if (end - p < 4 || p[1] != ':')
    return 0;
  type = p[0];
  const char *q = p + 2;
  unsigned v = 0;
  int digits = 0;
  // The nine-digit cap keeps v below 10^9, so it cannot wrap. A tenth digit ends the loop on a
  // non-':' byte and the header is rejected.
  while (q < end && *q >= '0' && *q <= '9' && digits < 9) {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    q++;
    digits++;
  }
  if (digits == 0 || q >= end || *q != ':')
    return 0;
  len = v;
  // Header length, e.g. 5 for "C:12:".
  return static_cast<int>(q + 1 - p);
}

// Whether the bytes from p to end can still grow into a field header
// ("<type>:<digits>:"); malformed bytes never will.
bool header_prefix(const char *p, const char *end) {
  // "U:1" can still grow and gives true, "U1" gives false, and a lone "U" gives true.
  if (end - p >= 2 && p[1] != ':')
    return false;
  for (const char *q = p + 2; q < end; q++)
    if (*q < '0' || *q > '9')
      return false;
  return true;
}

// Moves the unconsumed data to the start of the buffer and reads more.
ssize_t compact_and_read(int fd) {
  size_t left = static_cast<size_t>(g_end - g_front);
  // memmove, because the unconsumed bytes and the buffer start can overlap.
  std::memmove(g_rbuf, g_front, left);
  g_front = g_rbuf;
  g_end = g_rbuf + left;
  *g_end = '\0'; // the data stays terminated when nothing more arrives
  return read_chunk(fd);
}

// Reads exactly len bytes, looping over short reads; false on end of stream or error, after
// consuming whatever arrived.
bool read_exact(int fd, char *dst, size_t len) {
  while (len > 0) {
    ssize_t n = tavix::base::retry_eintr([&] { return read(fd, dst, len); });
    if (n <= 0)
      return false;
    dst += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

// Stores one 'X' value of len bytes in the permission file. count bytes are already at hand, and
// the rest is read from fd, e.g. count 100 and len 300 writes 100 then reads 200. The value's NUL
// is left for the caller. A missing path or failed open still drains the value.
extern "C" void rcmd_read_save_perm(int fd, const char *at_hand, size_t count, size_t len) {
  char *path = create_perm_file();
  int out = -1;
  if (path != nullptr && path[0] != '\0')
    out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  size_t have = count < len ? count : len;
  bool ok = out >= 0 && write(out, at_hand, have) == static_cast<ssize_t>(have);
  // The rest of the value is taken from the peer even when it cannot be
  // stored, so the reader goes on at the next field, not inside this value.
  char buf[1024];
  size_t rest = len - have;
  while (rest > 0) {
    size_t want = rest < sizeof buf ? rest : sizeof buf;
    // A short read from the peer stops the drain; the caller's next read sees the failure.
    if (!read_exact(fd, buf, want))
      break;
    if (ok)
      ok = write(out, buf, want) == static_cast<ssize_t>(want);
    rest -= want;
  }
  if (out >= 0)
    close(out);
}

// Creates a stream socket of local's family, puts it in table rt when rt is nonzero, and binds it
// to a reserved port via bindresvport_sa. It returns the socket and stores the port in host order
// in *alport. On failure errno is kept across the close.
extern "C" int rresvport_sock(int *alport, struct sockaddr *local, int rt) {
  if (alport == nullptr || local == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int af = local->sa_family;
  if (af == AF_TNP) {
    // The internal TNP family has no transport on this platform.
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int s = socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return -1;
  if (rt != 0) {
    int r = af == AF_INET ? net_setsockopt(s, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &rt, sizeof rt)
                          : net_setsockopt(s, IPPROTO_IPV6, TAVIX_IPV6_RTBL_INDEX, &rt, sizeof rt);
    if (r != 0) {
      int e = errno;
      net_close(s);
      errno = e;
      return -1;
    }
  }
  struct sockaddr_storage ss;
  // Copies only the size of the family's own sockaddr.
  std::memcpy(&ss, local, af == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
  auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
  // On table 1, an unspecified IPv4 local address is replaced by the internal address read from
  // sysctl.
  if (rt == kInternalTable && af == AF_INET && sin->sin_addr.s_addr == 0) {
    uint32_t local_addr;
    size_t len = sizeof local_addr;
    if (sysctlbyname("net.inet.iri_ipv4_local_addr", &local_addr, &len, nullptr, 0) != 0 ||
        len != sizeof local_addr) {
      int e = len != sizeof local_addr ? EINVAL : errno; // a short value is no address
      net_close(s);
      errno = e;
      return -1;
    }
    if (local_addr != htonl(0x80000000u)) // 128.0.0.0 stands for no address
      sin->sin_addr.s_addr = local_addr;
  }
  // Port 0 lets bindresvport_sa pick the reserved port.
  if (af == AF_INET)
    sin->sin_port = 0;
  else
    reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port = 0;
  if (bindresvport_sa(s, reinterpret_cast<struct sockaddr *>(&ss)) != 0) {
    int e = errno;
    net_close(s);
    errno = e;
    return -1;
  }
  // bindresvport_sa writes the port it bound into ss, so it is read back from there.
  in_port_t p =
      af == AF_INET ? sin->sin_port : reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port;
  *alport = ntohs(p);
  return s;
}

// Binds a reserved port on the wildcard address of af. A TNP request on a nonzero table, or an
// unknown family, fails with EAFNOSUPPORT.
extern "C" int rresvport_rt(int *alport, int af, int rt) {
  struct sockaddr_storage ss;
  if ((af == AF_TNP && rt != 0) || !local_address(af, rt, ss)) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return rresvport_sock(alport, reinterpret_cast<struct sockaddr *>(&ss), rt);
}

// Sends the request header on fd and returns the bytes sent, or -1. Classic form: the port, or a
// lone NUL when port is 0, then locuser, remuser and cmd, each NUL-terminated, with null sent as
// empty. Framed form: fields '1', 'P' (port nonzero), 'L', 'X', 'U', 'R', 'C' in that order.
extern "C" int rcmd_send(int fd, const char *locuser, const char *remuser, const char *cmd,
                         int port, int framed) {
  if (!framed) {
    char num[16];
    // For example, port 1022 sends "1022" plus its NUL, 5 bytes.
    size_t len = port != 0 ? static_cast<size_t>(std::snprintf(num, sizeof num, "%d", port)) + 1
                           : (num[0] = '\0', 1);
    if (write(fd, num, len) != static_cast<ssize_t>(len))
      return -1;
    int total = static_cast<int>(len);
    for (const char *s : {locuser, remuser, cmd}) {
      const char *v = s != nullptr ? s : "";
      ssize_t n = write(fd, v, std::strlen(v) + 1);
      if (n < 0)
        return -1;
      total += static_cast<int>(n);
    }
    return total;
  }
  // stdio runs on a duplicate, so fclose releases only the duplicate and fd stays open for the
  // caller.
  int dupfd = dup(fd);
  if (dupfd < 0)
    return -1;
  FILE *f = fdopen(dupfd, "r+");
  if (f == nullptr) {
    close(dupfd);
    return -1;
  }
  int total = 0;
  // The empty leading field "1:0:\0" is what rcmd_read checks to recognise a framed request.
  if (!put_field(f, '1', "", 0, total)) {
    std::fclose(f);
    return -1;
  }
  bool ok = true;
  if (port != 0) {
    char num[16];
    int n = std::snprintf(num, sizeof num, "%d", port);
    ok = put_field(f, 'P', num, static_cast<size_t>(n), total);
  }
  char login[256];
  // The login field is left out when getlogin_r fails.
  if (ok && getlogin_r(login, sizeof login) == 0)
    ok = put_field(f, 'L', login, std::strlen(login), total);
  const char *perm = get_perm_file(0);
  if (ok && perm != nullptr && perm[0] != '\0') {
    // The whole permission file goes in one 'X' field; a missing or unreadable file leaves the
    // field out. The reader rejects values longer than kMaxPermData.
    if (FILE *pf = std::fopen(perm, "re")) {
      std::string content;
      char buf[1024];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pf)) > 0)
        content.append(buf, n);
      std::fclose(pf);
      ok = put_field(f, 'X', content.data(), content.size(), total);
    }
  }
  const struct {
    char type;
    const char *value;
  } rest[] = {{'U', locuser}, {'R', remuser}, {'C', cmd}};
  for (const auto &r : rest)
    if (ok && r.value != nullptr)
      ok = put_field(f, r.type, r.value, std::strlen(r.value), total);
  // Buffered write errors show up only at the flush, so its result decides the return.
  if (std::fflush(f) != 0)
    ok = false;
  std::fclose(f);
  return ok ? total : -1;
}

// Returns the value of the field of type t in buf as a C string, with its length as the result, 0
// when absent or empty, or -1 on error. Each request must start with a 'P' call, which resets the
// buffer and detects the framing; 'X' and '1' always give an empty result.
extern "C" int rcmd_read(int fd, int t, char *buf, size_t size) {
  if (buf == nullptr || size == 0)
    return -1;
  if (t == 'X' || t == '1') {
    buf[0] = '\0';
    return 0;
  }
  if (t == 'P') {
    g_front = g_end = g_rbuf;
    g_framed = false;
    if (read_chunk(fd) < 0)
      return -1;
    // Framed when the first chunk starts with "1:", as rcmd_send's leading field does; a classic
    // request starts with port digits or a NUL.
    g_framed = g_end - g_rbuf >= 2 && g_rbuf[0] == '1' && g_rbuf[1] == ':';
  } else if (g_front >= g_end) {
    g_front = g_end = g_rbuf;
    if (read_chunk(fd) < 0)
      return -1;
  }
  if (!g_framed) {
    // Classic strings arrive in the fixed order port, local user, remote user, command. Each call
    // takes the next string whatever t is, so callers must ask in that order.
    if (t != 'C' && t != 'P' && t != 'R' && t != 'U') {
      buf[0] = '\0';
      return 0;
    }
    // The next NUL-terminated string, read on while it continues.
    size_t o = 0;
    for (;;) {
      while (g_front < g_end) {
        char c = *g_front++;
        // The string and its NUL must fit: with size 16, at most 15 characters.
        if (o + 1 > size)
          return -1;
        buf[o++] = c;
        if (c == '\0')
          return static_cast<int>(o - 1);
      }
      // The string continues in the next read; consumed bytes are dropped and the buffer restarts.
      g_front = g_end = g_rbuf;
      ssize_t n = read_chunk(fd);
      if (n <= 0)
        return -1;
    }
  }
  // Framed request.
  if (g_front == g_rbuf && g_front < g_end && *g_front == '\0')
    g_front++;
  // p walks the fields from g_front. Fields of other types are passed over but kept, so a later
  // call for their type still finds them; g_front moves only past fields at its own position.
  char *p = g_front;
  for (;;) {
    if (p >= g_end) {
      buf[0] = '\0';
      return 0;
    }
    size_t avail = static_cast<size_t>(g_end - p);
    // The header is incomplete when fewer than 4 bytes remain or no ':' follows the length, as
    // with "U:12" at the end of the data.
    bool partial = avail < 4 || p[1] != ':' || std::strchr(p + 2, ':') == nullptr;
    // A header cut by the end of a read: read on while compacting frees room
    // or room is left, and look at the header again after every read. At the
    // start of the buffer only a header that can still complete waits for
    // more; a malformed one fails at once.
    bool room = g_end < g_rbuf + sizeof g_rbuf - 1;
    // Compaction moves the data, so p is rebuilt from its offset to g_front.
    if (partial && (p != g_rbuf || (room && header_prefix(p, g_end)))) {
      size_t off = static_cast<size_t>(p - g_front);
      ssize_t n = compact_and_read(fd);
      p = g_front + off;
      if (n < 0)
        return -1;
      // New bytes arrived: look at the same field again.
      if (n > 0)
        continue;
      // End of stream: fewer than 4 bytes means the request is over; otherwise the parse below
      // decides.
      if (avail < 4) {
        buf[0] = '\0';
        return 0;
      }
    }
    char type;
    unsigned len;
    int hdr = parse_header(p, g_end, type, len);
    if (hdr == 0)
      return -1;
    char *value = p + hdr;
    size_t in_buf = value <= g_end ? static_cast<size_t>(g_end - value) : 0;
    // A value counts as whole when it and its NUL are in the buffer: "C:3:abc\0" needs 4 bytes
    // after the header.
    bool whole = in_buf >= static_cast<size_t>(len) + 1;
    if (type == t) {
      // Truncated to size-1 bytes, e.g. size 8 and len 12 copies 7. The result is still len, so a
      // result >= size shows the cut.
      size_t copy = len < size - 1 ? len : size - 1;
      if (whole) {
        std::memcpy(buf, value, copy);
        buf[copy] = '\0';
        // A cut value is not consumed and stays in the buffer.
        if (p == g_front && len < size)
          g_front = value + len + 1;
        return static_cast<int>(len);
      }
      size_t have = in_buf < copy ? in_buf : copy;
      std::memcpy(buf, value, have);
      if (len < size) {
        // The rest of the value and its NUL come straight from the peer
        // (here in_buf <= len, so have == in_buf).
        if (!read_exact(fd, buf + have, len - have + 1))
          return -1;
        buf[len] = '\0';
        g_front = g_end = g_rbuf;
        return static_cast<int>(len);
      }
      buf[have] = '\0'; // cut to what was at hand; the rest stays unread
      return static_cast<int>(len);
    }
    // An 'X' field met while looking for another type is saved to the permission file on the spot.
    if (type == 'X') {
      // The permission data goes to a file: never more than one buffer of it.
      if (len > kMaxPermData)
        return -1;
      rcmd_read_save_perm(fd, value, in_buf, len);
      // The value was taken from the peer by rcmd_read_save_perm; after its NUL the buffer
      // restarts with a fresh read and the scan goes on from there.
      if (!whole) {
        // The rest of the value was read from the peer; drop its NUL too.
        char nul;
        if (in_buf <= len && !read_exact(fd, &nul, 1))
          return -1;
        g_front = g_end = g_rbuf;
        if (read_chunk(fd) < 0)
          return -1;
        p = g_front;
        continue;
      }
      // A saved field away from g_front has its type changed to '1', so later scans skip it
      // without saving it again.
      if (p == g_front)
        g_front = value + len + 1;
      else
        *p = '1';
      p = value + len + 1;
      continue;
    }
    // '1' fields carry nothing and are passed over.
    if (type == '1') {
      if (p == g_front)
        g_front = value + len + 1;
      p = value + len + 1;
      continue;
    }
    // A field of another type that does not fit yet ends the search: t was not found in what was
    // read.
    if (!whole) {
      buf[0] = '\0';
      return 0;
    }
    p = value + len + 1; // stays for a later request
  }
}

// Connects to *ahost on rport (network order) from a reserved port. Optionally it sets up a second
// connection for stderr, sends the request framed or classic, and reads the status byte. It
// returns the socket, -1 on failure, or -2 when a framed request is refused by the server. SIGURG
// stays blocked for the whole setup.
extern "C" int rcmd_proto(char **ahost, int rport, const char *locuser, const char *remuser,
                          const char *cmd, int *fd2p, int af, int rt, int framed) {
  if (ahost == nullptr || *ahost == nullptr)
    return -1;
  // AF_TNP is mapped to IPv4. When qeks_support_is() gives 2 it uses table 1. When the
  // control-plane sysctl is 1 it uses table 36735 for names on the list while the capability is
  // not known to be 0, and table 1 otherwise. Otherwise AF_TNP stays.
  if (af == AF_TNP) {
    if (rt != 0 && qeks_support_is() != 2) {
      std::fputs("rcmd: AF_TNP cannot be used with a routing instance", stderr);
      errno = EAFNOSUPPORT;
      return -1;
    }
    int ctrl = 0;
    if (qeks_support_is() == 2) {
      af = AF_INET;
      rt = kInternalTable;
    } else if (read_int("net.inet.ip_control_plane", ctrl) && ctrl == 1) {
      if (g_ctrl_plane_cap == -1) {
        unsigned char cap[320];
        size_t len = sizeof cap;
        if (sysctlbyname("hw.re.qhost_capabilities_update", cap, &len, nullptr, 0) == 0 &&
            len == sizeof cap) {
          uint32_t first;
          std::memcpy(&first, cap, 4);
          g_ctrl_plane_cap = first == 5 ? (cap[212] & 4) != 0 : 0;
        }
      }
      af = AF_INET;
      rt = g_ctrl_plane_cap != 0 && is_control_plane_name(*ahost) ? 36735 : kInternalTable;
    }
  }
  struct addrinfo hints, *res = nullptr;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = af;
  // TNP connects use sequenced packets; all other families use streams.
  hints.ai_socktype = af == AF_TNP ? SOCK_SEQPACKET : SOCK_STREAM;
  char num[8];
  // rport is in network order, so htons(514) becomes the service string "514".
  std::snprintf(num, sizeof num, "%d", ntohs(static_cast<uint16_t>(rport)));
  int error = getaddrinfo_rt(*ahost, num, &hints, &res, rt);
  if (error != 0) {
    std::fprintf(stderr, "rcmd: getaddrinfo: %s\n", gai_strerror(error));
    if (error == EAI_SYSTEM)
      std::fprintf(stderr, "rcmd: getaddrinfo: %s\n", std::strerror(errno));
    return -1;
  }
  // *ahost is pointed at the static copy, which the next call overwrites.
  if (res->ai_canonname != nullptr && std::strlen(res->ai_canonname) < 1024) {
    strlcpy(g_canonname, res->ai_canonname, sizeof g_canonname);
    *ahost = g_canonname;
  }
  // The count is used only to decide whether to print "Trying" lines.
  int nres = 0;
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
    nres++;
  sigset_t urg, omask;
  sigemptyset(&urg);
  sigaddset(&urg, SIGURG);
  sigprocmask(SIG_BLOCK, &urg, &omask);
  int s = -1, s2 = -1;
  // Every failure exit closes the sockets, restores the signal mask and frees res.
  auto fail = [&](int result) {
    if (s >= 0)
      net_close(s);
    if (s2 >= 0)
      net_close(s2);
    sigprocmask(SIG_SETMASK, &omask, nullptr);
    freeaddrinfo(res);
    return result;
  };
  struct addrinfo *ai = res;
  int refused = 0;
  char paddr[INET6_ADDRSTRLEN];
  // The connect loop runs through the addresses in order. After a full pass in which any address
  // refused, it sleeps 1, 2, 4, 8 and 16 seconds before repeating; after the fifth sleep timo is
  // 32 and the next refusal fails. Any other error on the last address fails at once.
  for (int timo = 1;;) {
    struct sockaddr_storage local;
    int lport = 0;
    if (!local_address(ai->ai_family, rt, local)) {
      errno = EAFNOSUPPORT;
      s = -1;
    } else {
      s = rresvport_sock(&lport, reinterpret_cast<struct sockaddr *>(&local), rt);
    }
    if (s < 0) {
      // Ports exhausted or the last address: give up; any other socket error tries the next
      // address.
      if (errno != EAGAIN && errno != EADDRINUSE && ai->ai_next != nullptr) {
        ai = ai->ai_next;
        continue;
      }
      if (errno == EAGAIN || errno == EADDRINUSE)
        std::fprintf(stderr, "rcmd: socket: All ports in use\n");
      else
        std::fprintf(stderr, "rcmd: socket: %s\n", std::strerror(errno));
      return fail(-1);
    }
    // Makes this process the receiver of SIGURG for the server's out-of-band data.
    fcntl(s, F_SETOWN, getpid());
    if (!attach_sa(s, ai->ai_addr, ai->ai_addrlen, rt))
      return fail(-1);
    if (net_connect(s, ai->ai_addr, ai->ai_addrlen) >= 0)
      break;
    int cerr = errno;
    net_close(s);
    s = -1;
    // An address clash retries the same address with a new reserved port.
    if (cerr == EADDRINUSE)
      continue;
    if (cerr == ECONNREFUSED)
      refused = 1;
    if (ai->ai_next == nullptr && (!refused || timo > 16)) {
      std::fprintf(stderr, "%s: %s\n", *ahost, std::strerror(cerr));
      return fail(-1);
    }
    if (ai->ai_next != nullptr) {
      // Reported only when another address follows; a refused last address
      // leads to the pause before the next pass without a report.
      getnameinfo(ai->ai_addr, ai->ai_addrlen, paddr, sizeof paddr, nullptr, 0, NI_NUMERICHOST);
      std::fprintf(stderr, "connect to address %s: ", paddr);
      errno = cerr;
      std::perror(nullptr);
      ai = ai->ai_next;
      // The next address is announced only when there is more than one address.
      if (nres > 1) {
        getnameinfo(ai->ai_addr, ai->ai_addrlen, paddr, sizeof paddr, nullptr, 0, NI_NUMERICHOST);
        std::fprintf(stderr, "Trying %s...\n", paddr);
      }
    } else {
      sleep(static_cast<unsigned>(timo));
      timo *= 2;
      ai = res;
      refused = 0;
    }
  }
  // af is still AF_TNP only when no remapping happened above.
  if (af == AF_TNP) {
    int one = 1;
    if (net_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
      std::fprintf(stderr, "rcmd: setsockopt (SO_KEEPALIVE) %s", std::strerror(errno));
      return fail(-1);
    }
  }
  if (fd2p == nullptr) {
    // Without a stderr connection, framed requests carry no 'P' field and classic ones send an
    // empty port.
    if (framed) {
      if (rcmd_send(s, locuser, remuser, cmd, 0, 1) < 0)
        return fail(-1);
    } else if (write(s, "", 1) != 1) {
      return fail(-1);
    }
  } else {
    struct sockaddr_storage local;
    int lport = 0;
    if (!local_address(ai->ai_family, rt, local)) {
      errno = EAFNOSUPPORT;
      return fail(-1);
    }
    s2 = rresvport_sock(&lport, reinterpret_cast<struct sockaddr *>(&local), rt);
    if (s2 < 0)
      return fail(-1);
    // The server connects back to this reserved port, which is sent in the request.
    listen(s2, 1);
    if (framed) {
      if (rcmd_send(s, locuser, remuser, cmd, lport, 1) < 0)
        return fail(-1);
    } else {
      char pnum[8];
      std::snprintf(pnum, sizeof pnum, "%d", lport);
      size_t plen = std::strlen(pnum) + 1;
      if (write(s, pnum, plen) != static_cast<ssize_t>(plen)) {
        std::fprintf(stderr, "rcmd: write (setting up stderr): %s\n", std::strerror(errno));
        return fail(-1);
      }
    }
    // Descriptors at or above 1024 are rejected.
    if (s >= 1024 || s2 >= 1024) {
      std::fprintf(stderr, "rcmd: too many files\n");
      return fail(-1);
    }
    struct pollfd pfd[2] = {{s, POLLIN, 0}, {s2, POLLIN, 0}};
    int pr = tavix::base::retry_eintr([&] { return poll(pfd, 2, -1); });
    // The server must connect back before anything arrives on s; data or a close on s first counts
    // as a failure.
    if (pr <= 0 || !(pfd[1].revents & POLLIN)) {
      if (pr < 0)
        std::fprintf(stderr, "rcmd: select (setting up stderr): %s\n", std::strerror(errno));
      else if (!framed)
        std::fprintf(stderr, "select: protocol failure in circuit setup\n");
      return fail(-1);
    }
    struct sockaddr_storage from;
    socklen_t flen = sizeof from;
    int s3 = accept4(s2, reinterpret_cast<struct sockaddr *>(&from), &flen, SOCK_CLOEXEC);
    if (s3 < 0) {
      std::fprintf(stderr, "rcmd: accept: %s\n", std::strerror(errno));
      return fail(-1);
    }
    net_close(s2);
    s2 = -1;
    in_port_t fport = from.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&from)->sin6_port)
                          : ntohs(reinterpret_cast<struct sockaddr_in *>(&from)->sin_port);
    // The stderr connection must come from an IPv4 or IPv6 reserved port between 512 and 1023, and
    // not from port 20.
    if ((from.ss_family != AF_INET && from.ss_family != AF_INET6) || fport >= 1024 || fport < 512 ||
        fport == 20) {
      std::fprintf(stderr, "socket: protocol failure in circuit setup.\n");
      close(s3);
      return fail(-1);
    }
    if (!attach_sa(s3, reinterpret_cast<struct sockaddr *>(&from), flen, rt)) {
      close(s3);
      return fail(-1);
    }
    *fd2p = s3;
  }
  // Classic requests send the users and the command only now, after the stderr setup; framed
  // requests already carried them.
  if (!framed) {
    for (const char *v : {locuser, remuser, cmd}) {
      const char *t = v != nullptr ? v : "";
      size_t l = std::strlen(t) + 1;
      if (write(s, t, l) != static_cast<ssize_t>(l)) {
        if (fd2p != nullptr && *fd2p >= 0)
          close(*fd2p);
        return fail(-1);
      }
    }
  }
  char c;
  ssize_t n = tavix::base::retry_eintr([&] { return read(s, &c, 1); });
  if (n != 1) {
    if (!framed)
      std::fprintf(stderr, "rcmd: %s: %s\n", *ahost,
                   n == 0 ? "Connection closed" : std::strerror(errno));
    if (fd2p != nullptr && *fd2p >= 0)
      close(*fd2p);
    return fail(-1);
  }
  // A nonzero status is followed by an error line, which is copied to stderr up to its newline.
  if (c != 0) {
    while (read(s, &c, 1) == 1) {
      std::fputc(c, stderr);
      if (c == '\n')
        break;
    }
    if (fd2p != nullptr && *fd2p >= 0)
      close(*fd2p);
    return fail(framed ? -2 : -1);
  }
  sigprocmask(SIG_SETMASK, &omask, nullptr);
  freeaddrinfo(res);
  return s;
}

// Tries the framed request first for TNP or table 1. -1 falls back to the classic request, while
// -2 (refused by the server) ends with -1 without retrying.
extern "C" int rcmd_rt(char **ahost, int rport, const char *locuser, const char *remuser,
                       const char *cmd, int *fd2p, int af, int rt) {
  // Only the low 16 bits of the port count.
  rport &= 0xffff;
  if (af == AF_TNP || rt == kInternalTable) {
    int r = rcmd_proto(ahost, rport, locuser, remuser, cmd, fd2p, af, rt, 1);
    if (r >= 0)
      return r;
    if (r < -1)
      return -1; // the server refused: no classic retry
  }
  return rcmd_proto(ahost, rport, locuser, remuser, cmd, fd2p, af, rt, 0);
}

// Compares ruser up to its first ':' with the whole of luser: "alice:x" matches "alice", "alice"
// does not match "al". It returns 0 on a match and -1 otherwise.
extern "C" int iruserok_cmp(const char *ruser, const char *luser) {
  if (ruser == nullptr || luser == nullptr)
    return -1;
  size_t n = std::strcspn(ruser, ":");
  // A remote root on an internal peer may log in as any local user: the
  // internal network joins routing engines of one chassis.
  if (n == 4 && std::strncmp(ruser, "root", 4) == 0)
    return 0;
  return std::strlen(luser) == n && std::strncmp(luser, ruser, n) == 0 ? 0 : -1;
}

// TNP peers, and IPv4 peers whose table is 36735, 36736 or 1, are judged by iruserok_cmp only.
// Other peers are checked against the files by name and numeric address. rlen must lie between the
// size of sa_family_t and 128.
extern "C" int tavix_iruserok_sa(const void *raddr, int rlen, int superuser, const char *ruser,
                                 const char *luser) {
  if (raddr == nullptr || rlen > 128 || rlen < static_cast<int>(sizeof(sa_family_t)))
    return -1;
  __check_rhosts_file = 1;
  auto *sa = static_cast<const struct sockaddr *>(raddr);
  if (sa->sa_family == AF_TNP)
    return iruserok_cmp(ruser, luser);
  if (sa->sa_family == AF_INET) {
    int table = 0;
    socklen_t tl = sizeof table;
    // Internal only when the server connection's table could be read.
    if (net_getsockopt(0, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &table, &tl) == 0 &&
        (table == 36735 || table == 36736 || table == 1))
      return iruserok_cmp(ruser, luser);
  }
  char host[1025], addr[INET6_ADDRSTRLEN];
  // The numeric address is required, and the name falls back to it when no name is found.
  if (getnameinfo(sa, static_cast<socklen_t>(rlen), addr, sizeof addr, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return -1;
  if (getnameinfo(sa, static_cast<socklen_t>(rlen), host, sizeof host, nullptr, 0, 0) != 0)
    strlcpy(host, addr, sizeof host);
  return ruserok_files(host, addr, superuser, ruser, luser);
}
