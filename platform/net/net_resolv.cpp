// trimdomain, reserved ports and the hosts.equiv / .rhosts check. The file
// format is the classic one: "host [user]" lines, "+" for any, "-" to deny.
#include "net_resolv.h"

#include "net_sockopt.h"
#include "sysroot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Read by ruserok_files: when zero, a non-superuser whom hosts.equiv did not allow gets -1 at
// once, and .rhosts is not read.
int __check_rhosts_file = 1;
// Reset to null at the start of every ruserok_files call and pointed only at string literals,
// which say why a .rhosts file was refused.
const char *__rcmd_errstr;

extern "C" void trimdomain(char *fullhost, int hostsize) {
  if (fullhost == nullptr || hostsize <= 0)
    return;
  char me[256];
  if (gethostname(me, sizeof me) != 0)
    return;
  me[sizeof me - 1] = '\0';
  // dom keeps the leading '.'. With the host name "me.example.com" it is ".example.com" (12
  // characters), so a bare "example.com" is too short to ever match.
  const char *dom = std::strchr(me, '.');
  if (dom == nullptr || dom[1] == '\0')
    return;
  size_t dlen = std::strlen(dom);
  // len is at most hostsize, so the search below never compares past that many characters of
  // fullhost.
  size_t len = strnlen(fullhost, static_cast<size_t>(hostsize));
  // The whole domain must end the name ("host.dom"), or stand before a ':'
  // display suffix ("host.dom:0").
  for (size_t i = 1; i + dlen <= len; i++) {
    // The search starts at index 1, so at least one host character stays. For "peer.example.com:0"
    // (len 18), i = 4 matches and is followed by ':', and the tail from index 16 is shifted down
    // to index 4, giving "peer:0".
    if (strncasecmp(fullhost + i, dom, dlen) == 0 &&
        (i + dlen == len || fullhost[i + dlen] == ':')) {
      std::memmove(fullhost + i, fullhost + i + dlen, len - i - dlen + 1);
      return;
    }
  }
}

// When sa is null, the socket's own address is fetched into local and the ports are tried there,
// so the chosen port is seen only through the socket itself.
extern "C" int bindresvport_sa(int sd, struct sockaddr *sa) {
  struct sockaddr_storage local;
  std::memset(&local, 0, sizeof local);
  struct sockaddr *s = sa != nullptr ? sa : reinterpret_cast<struct sockaddr *>(&local);
  if (sa == nullptr) {
    socklen_t l = sizeof local;
    if (getsockname(sd, s, &l) != 0)
      return -1;
  }
  socklen_t slen;
  in_port_t *port;
  if (s->sa_family == AF_INET) {
    slen = sizeof(struct sockaddr_in);
    port = &reinterpret_cast<struct sockaddr_in *>(s)->sin_port;
  } else if (s->sa_family == AF_INET6) {
    slen = sizeof(struct sockaddr_in6);
    port = &reinterpret_cast<struct sockaddr_in6 *>(s)->sin6_port;
  } else {
    errno = EPFNOSUPPORT;
    return -1;
  }
  int last_err = EADDRINUSE;
  // Walks the ports from hi down to lo through net_bind, so the internal-table address mapping of
  // net_sockopt applies to each try. EADDRINUSE moves on to the next port, and EACCES or EINVAL
  // stops the range at once. Any other error is remembered, but the walk goes on.
  auto try_range = [&](int hi, int lo) {
    for (int p = hi; p >= lo; p--) {
      *port = htons(static_cast<uint16_t>(p));
      if (net_bind(sd, s, slen) == 0)
        return true;
      if (errno != EADDRINUSE) {
        last_err = errno;
        if (errno == EACCES || errno == EINVAL)
          return false;
      }
    }
    return false;
  };
  // The 599 to 512 range is tried only when every failure in 1023 to 600 was EADDRINUSE. After any
  // other error last_err differs, so the second range is skipped. On failure the port is reset to
  // 0, and errno is restored from last_err, replacing what the last bind left.
  if (try_range(1023, 600) || (last_err == EADDRINUSE && try_range(599, 512)))
    return 0;
  *port = 0;
  errno = last_err;
  return -1;
}

namespace {

// One "host [user]" file. Returns 1 allowed, -1 denied, 0 no verdict.
int check_file(FILE *f, const char *rhost, const char *raddr, const char *ruser,
               const char *luser) {
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char *save = nullptr;
    char *host = strtok_r(line, " \t\r\n", &save);
    if (host == nullptr || host[0] == '#')
      continue;
    char *user = strtok_r(nullptr, " \t\r\n", &save);
    bool deny = host[0] == '-';
    // A leading '-' or '+' is stripped before comparing. A host field of just "+" matches every
    // host.
    const char *h = deny || host[0] == '+' ? host + 1 : host;
    bool host_ok = (host[0] == '+' && h[0] == '\0') || strcasecmp(h, rhost) == 0 ||
                   (raddr != nullptr && std::strcmp(h, raddr) == 0);
    if (!host_ok)
      continue;
    // With no user field, the remote user must have the local user's name. "+" accepts any user,
    // and "name" or "-name" must equal ruser.
    bool user_ok;
    if (user == nullptr)
      user_ok = std::strcmp(ruser, luser) == 0;
    else if (std::strcmp(user, "+") == 0)
      user_ok = true;
    else
      user_ok = std::strcmp(user[0] == '-' ? user + 1 : user, ruser) == 0;
    // A matching "-user" denies even on an allowing host line. A user that does not match lets the
    // search go on, so the first line that matches both host and user decides.
    if (user != nullptr && user[0] == '-' && user_ok)
      return -1;
    if (user_ok)
      return deny ? -1 : 1;
  }
  return 0;
}

} // namespace

extern "C" int ruserok_files(const char *rhost, const char *raddr, int superuser, const char *ruser,
                             const char *luser) {
  __rcmd_errstr = nullptr;
  if (rhost == nullptr || ruser == nullptr || luser == nullptr)
    return -1;
  // hosts.equiv can only allow: a deny, no verdict or a file that fails to open all fall through
  // to the .rhosts check.
  if (!superuser) {
    std::string equiv = tavix::sysroot_path("/etc/hosts.equiv");
    if (FILE *f = std::fopen(equiv.c_str(), "re")) {
      int v = check_file(f, rhost, raddr, ruser, luser);
      std::fclose(f);
      if (v == 1)
        return 0;
    }
  }
  if (!__check_rhosts_file && !superuser)
    return -1;
  struct passwd pw, *pwp = nullptr;
  char pwbuf[4096];
  // luser must have a passwd entry. An entry that does not fit in pwbuf is refused as well.
  if (getpwnam_r(luser, &pw, pwbuf, sizeof pwbuf, &pwp) != 0 || pwp == nullptr)
    return -1;
  std::string rhosts = std::string(pw.pw_dir) + "/.rhosts";
  // Read with the user's effective uid, as the user would.
  uid_t saved = geteuid();
  // The euid changes only from root to a non-root user. Otherwise the file is read with the
  // current euid and no restore is attempted.
  bool switched = saved == 0 && pw.pw_uid != 0 && seteuid(pw.pw_uid) == 0;
  int result = -1;
  struct stat sb;
  int fd = -1;
  // lstat refuses a symbolic link at the path, and O_NOFOLLOW refuses one swapped in before open.
  // The fstat then checks owner and mode on the file actually opened.
  if (lstat(rhosts.c_str(), &sb) < 0)
    __rcmd_errstr = ".rhosts lstat failed";
  else if (!S_ISREG(sb.st_mode))
    __rcmd_errstr = ".rhosts not regular file";
  else if ((fd = open(rhosts.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) < 0 || fstat(fd, &sb) < 0)
    __rcmd_errstr = ".rhosts fstat failed";
  else if (sb.st_uid != 0 && sb.st_uid != pw.pw_uid)
    __rcmd_errstr = "bad .rhosts owner";
  else if (sb.st_mode & (S_IWGRP | S_IWOTH))
    __rcmd_errstr = ".rhosts writeable by other than owner";
  else if (FILE *f = fdopen(fd, "r")) {
    // fdopen now owns the descriptor; clearing fd keeps the close below from closing it again
    // after fclose.
    fd = -1;
    // Only an explicit allow counts; a deny and no verdict both give -1.
    result = check_file(f, rhost, raddr, ruser, luser) == 1 ? 0 : -1;
    std::fclose(f);
  }
  // Reached with fd still open when fstat, the owner or mode checks, or fdopen failed after a
  // successful open.
  if (fd >= 0)
    close(fd);
  if (switched && seteuid(saved) != 0)
    result = -1; // cannot happen with a saved uid of 0; refuse rather than guess
  return result;
}
