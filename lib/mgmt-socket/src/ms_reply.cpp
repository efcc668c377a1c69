// Reply lines: "<code><mark><text>\r\n" with the mark "-" while the reply
// goes on and " " on its last line, the sign-on line, free-form data between
// a 215 line and a "." line, and formatted output of any length.
//
// Every line is logged at debug priority before it is queued. The text is
// formatted once into its own buffer and handed to the log as an argument, so
// a reply's format is never re-used as part of another format.
#include "mgmt_sock.h"

#include "fbuf.h"
#include "logging.h"
#include "sw_version.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>

namespace {

constexpr size_t kShortLine = 1024;

// Formats fmt/ap into out (any length); ap is consumed through a copy.
void format_to(std::string &out, const char *fmt, va_list ap) {
  char small[kShortLine];
  va_list aq;
  va_copy(aq, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, aq);
  va_end(aq);
  if (n < 0) {
    out.clear();
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
    return;
  }
  out.resize(static_cast<size_t>(n) + 1);
  va_copy(aq, ap);
  std::vsnprintf(out.data(), out.size(), fmt, aq);
  va_end(aq);
  out.resize(static_cast<size_t>(n));
}

bool debug_logged() {
  return logging_get_level() >= LOG_DEBUG;
}

// Ends text with CR LF (unless flags say no line end) and writes it.
int write_line(mgmt_sock_t *msp, std::string &text, unsigned flags) {
  size_t len = text.size();
  text.resize(len + 3);
  if (fwbuf_add_crlf(text.data(), text.size(), &len, flags & MS_WRITE_OPTIONS) != 0)
    return -1;
  return mgmt_sock_write(msp, text.data(), len, flags);
}

int send_line(mgmt_sock_t *msp, const char *fmt, va_list ap) {
  if (fmt == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string text;
  format_to(text, fmt, ap);
  if (debug_logged())
    logging(LOG_DEBUG, "--> %s", text.c_str());
  return write_line(msp, text, MS_WRITE_LINE);
}

} // namespace

extern "C" {

int ms_peer_send_reply(mgmt_sock_t *msp, int code, int more, const char *fmt, ...) {
  if (msp == nullptr || fmt == nullptr)
    return 0;
  char mark = more != 0 ? '-' : ' ';
  char head[16];
  std::snprintf(head, sizeof head, "%03d%c", code, mark);
  std::string text(head);
  std::string body;
  va_list ap;
  va_start(ap, fmt);
  format_to(body, fmt, ap);
  va_end(ap);
  text += body;
  if (debug_logged())
    logging(LOG_DEBUG, "--> %s", text.c_str());
  // Code and text go out as one write: on a sequenced-packet socket each
  // write is a record, and the line must be one.
  return write_line(msp, text, MS_WRITE_REPLY);
}

int ms_peer_send_line(mgmt_sock_t *msp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = send_line(msp, fmt, ap);
  va_end(ap);
  return r;
}

int ms_peer_send_line_w_return(mgmt_sock_t *msp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = send_line(msp, fmt, ap);
  va_end(ap);
  return r;
}

int ms_peer_signon(mgmt_sock_t *msp) {
  return ms_peer_send_reply(msp, 220, 0, "%s", sw_version_what(sw_version_current()));
}

int ms_reply_freeform_start(mgmt_sock_t *msp) {
  return ms_peer_send_reply(msp, 215, 0, "Data follows, terminated by \".\"");
}

int ms_reply_freeform_end(mgmt_sock_t *msp) {
  return mgmt_sock_printf(msp, MS_WRITE_LINE, ".\r\n");
}

int mgmt_sock_printf(mgmt_sock_t *msp, unsigned flags, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = mgmt_sock_vprintf(msp, flags, fmt, ap);
  va_end(ap);
  return r;
}

int mgmt_sock_vprintf(mgmt_sock_t *msp, unsigned flags, const char *fmt, va_list ap) {
  if (msp == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (fmt == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string text;
  format_to(text, fmt, ap);
  return write_line(msp, text, flags);
}

} // extern "C"
