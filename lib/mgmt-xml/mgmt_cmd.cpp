// The management-command sender: one command line to a daemon's management
// socket through the management-socket client, the answer written through
// the XML output helpers' current send method. And the management socket's
// methods for the helpers' slots.
//
// A reply is a sequence of lines "<code> text" (or "<code>-text" while more
// follow); code 215 opens a free-form block of lines ended by "." (a data
// line that begins with "." came with one more, removed here). Codes 2xx
// are success. Each wait for a line is limited to 60 seconds (scaled by the
// time seam), so a daemon that never answers cannot hold the caller.
#include "mgmt_xml.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "format_once.h"
#include "mgmt_sock.h"
#include "soc_connect.h"
#include <tavix/base/time_seam.h>

namespace {

constexpr auto kLineWait = std::chrono::seconds(60);
constexpr int kFreeForm = 215;

// The reply code of a line ("200 ...", "200-..."), or -1.
int code_of(const char *line, bool *more) {
  if (std::strlen(line) < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2])))
    return -1;
  *more = line[3] == '-';
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

const char *text_of(const char *line) {
  return line[3] == '\0' ? line + 3 : line + 4;
}

// The next line without its line end (the connection owns it), or NULL.
char *next_line(mgmt_sock_t *msp) {
  char *line = mgmt_sock_input(msp, MSF_TIMEOUT);
  if (line != nullptr) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
      line[--n] = '\0';
  }
  return line;
}

// The management socket's methods in the slots' own types: the slots call
// them with the connection as a void * peer, and a call through a pointer of
// another function type is undefined even where the arguments would agree.
// The send method formats the text itself, as ms_peer_send_line has no
// va_list form (the helpers send "%s" and a text, which is used in place).
int send_line(void *peer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int send_line(void *peer, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tavix::xmlout::FormattedText text(fmt, ap);
  va_end(ap);
  return text.ok() ? ms_peer_send_line(static_cast<mgmt_sock_t *>(peer), "%s", text.c_str()) : -1;
}

int get_xml(void *peer, int *type, char **text, char **rest) {
  return mgmt_sock_get_xml(static_cast<mgmt_sock_t *>(peer), type, text, rest);
}

int xml_eof(void *peer) {
  return mgmt_sock_xml_eof(static_cast<mgmt_sock_t *>(peer));
}

} // namespace

extern "C" int mgmt_cmd_daemon(void *peer, const char *daemon, const char *command, int, void *) {
  if (daemon == nullptr || command == nullptr)
    return -1;
  mgmt_sock_t *msp = mgmt_sock_connect(daemon);
  if (msp == nullptr)
    return -1;
  auto ns = tavix::base::scaled(kLineWait).count();
  msp->ms_timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
  msp->ms_timeout.tv_usec = static_cast<suseconds_t>(ns % 1000000000 / 1000);
  int rc = -1;
  bool more = false;
  const char *line = next_line(msp); // the sign-on
  if (line != nullptr && code_of(line, &more) / 100 == 2) {
    size_t len = std::strlen(command);
    bool ended = len > 0 && command[len - 1] == '\n';
    if (mgmt_sock_write(msp, command, len, 0) == static_cast<int>(len) &&
        (ended || mgmt_sock_write(msp, "\n", 1, 0) == 1)) {
      while ((line = next_line(msp)) != nullptr) {
        int code = code_of(line, &more);
        if (code < 0)
          break;
        if (code == kFreeForm) {
          while ((line = next_line(msp)) != nullptr && std::strcmp(line, ".") != 0)
            xml_send(peer, "%s\n", ms_freeform_unstuff(line));
          rc = line != nullptr ? 0 : -1;
          break;
        }
        if (text_of(line)[0] != '\0')
          xml_send(peer, "%s\n", text_of(line));
        if (!more) {
          rc = code / 100 == 2 ? 0 : -1;
          break;
        }
      }
    }
  }
  mgmt_sock_close(msp, 0);
  return rc;
}

extern "C" void xml_set_mgmt_sock_methods(void) {
  using generic_fn = void (*)(void);
  xml_set_send_method(send_line);
  // The get slot's type only carries the method: it is called as a reader.
  xml_set_get_method(reinterpret_cast<xml_get_method_t>(reinterpret_cast<generic_fn>(get_xml)));
  xml_set_eof_method(xml_eof);
}
