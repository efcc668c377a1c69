// Driver of portiqd's management socket (see vosd_modes.h): the command
// lines the management daemon sends after a page's login, sent the way it
// sends them: connect, wait for the sign-on, one line, read the reply.
//
// A reply is complete at a coded line ("500 ..."), at the "." that ends a
// free-form reply, or when the outermost XML element of the reply closes.
// Free-form data lines are dot-stuffed on the wire both ways: unstuffed as
// read, stuffed again when forwarded in a block of vosd's own.
// Does not model: several lines on one connection, the daemon's own pages.
#include "vosd_modes.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tavix/base/time_seam.h>

namespace {

constexpr int kReplyWaitMs = 30000;
constexpr const char *kPrefix = "internal-invoke tavixscript-operation web-management login ";

// Reads one line (without CR LF) within the time left; false at end of
// input or time-out.
bool read_line(int fd, std::string *buf, std::string *line,
               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t nl = buf->find('\n');
    if (nl != std::string::npos) {
      *line = buf->substr(0, nl);
      if (!line->empty() && line->back() == '\r')
        line->pop_back();
      buf->erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

// Depth change of a line of XML: +1 per start tag, -1 per end tag.
int depth_change(const std::string &line) {
  int d = 0;
  for (size_t i = line.find('<'); i != std::string::npos; i = line.find('<', i + 1)) {
    size_t gt = line.find('>', i);
    if (gt == std::string::npos)
      break;
    if (line[i + 1] == '/')
      d--;
    else if (line[i + 1] != '?' && line[i + 1] != '!' && line[gt - 1] != '/')
      d++;
  }
  return d;
}

bool coded(const std::string &line) {
  return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2])) && (line[3] == ' ' || line[3] == '-');
}

} // namespace

int vosd_portiqd_command(const std::string &command, std::string *reply) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un sun {};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", mgmt_sock_name("portiqd"));
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
    close(fd);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(tavix::base::scaled_ms(kReplyWaitMs));
  std::string buf, line;
  bool ok = read_line(fd, &buf, &line, deadline) && line.rfind("220", 0) == 0;
  std::string out = command;
  out.append("\n");
  if (ok)
    ok = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  bool done = false;
  bool freeform = false;
  int depth = 0;
  while (ok && !done && read_line(fd, &buf, &line, deadline)) {
    if (line.empty() && reply->empty())
      continue;
    if (!freeform && coded(line)) {
      reply->append(line).append("\n");
      freeform = line.rfind("215", 0) == 0;
      done = !freeform;
    } else if (freeform) {
      done = line == ".";
      reply->append(done ? line.c_str() : ms_freeform_unstuff(line.c_str())).append("\n");
    } else {
      reply->append(line).append("\n");
      depth += depth_change(line);
      done = depth <= 0;
    }
  }
  close(fd);
  return done ? 0 : -1;
}

int vosd_driver_mode(int argc, char **argv) {
  int rc = 0;
  for (int i = 2; i < argc; i++) {
    std::string reply;
    if (vosd_portiqd_command(argv[i], &reply) != 0)
      rc = 1;
    std::fputs(reply.c_str(), stdout);
  }
  std::fflush(stdout);
  return rc;
}

int vosd_web_login(mgmt_sock_t *msp, ms_parse_state_t *, char *rest) {
  std::string line = kPrefix;
  line.append(rest != nullptr ? rest : "");
  std::string reply;
  if (vosd_portiqd_command(line, &reply) != 0) {
    ms_peer_send_reply(msp, 500, 0, "web-management login not recorded");
    return 0;
  }
  ms_reply_freeform_start(msp);
  size_t at = 0;
  std::string stuffed(2 * reply.size(), '\0');
  stuffed.resize(ms_freeform_stuff(reply.data(), reply.size(), stuffed.data()));
  for (size_t nl; (nl = stuffed.find('\n', at)) != std::string::npos; at = nl + 1)
    ms_peer_send_line(msp, "%s", stuffed.substr(at, nl - at).c_str());
  ms_reply_freeform_end(msp);
  return 0;
}
