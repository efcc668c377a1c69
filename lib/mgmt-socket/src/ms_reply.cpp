// Reply lines: "<code><mark><text>\r\n" with the mark "-" while the reply
// goes on and " " on its last line, the sign-on line, free-form data between
// a 215 line and a "." line (data lines that begin with "." dot-stuffed),
// and formatted output of any length.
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

// Ends the len bytes of text (room bytes in all, at least len + 3) with CR LF
// (unless flags say no line end) and writes them.
int write_line(mgmt_sock_t *msp, char *text, size_t len, size_t room, unsigned flags) {
  if (fwbuf_add_crlf(text, room, &len, flags & MS_WRITE_OPTIONS) != 0)
    return -1;
  return mgmt_sock_write(msp, text, len, flags);
}

int write_line(mgmt_sock_t *msp, std::string &text, unsigned flags) {
  size_t len = text.size();
  text.resize(len + 3);
  return write_line(msp, text.data(), len, text.size(), flags);
}

// The reply head "<code><mark>" into head (16 bytes); returns its length.
size_t reply_head(char *head, int code, char mark) {
  if (code >= 0 && code <= 999) {
    head[0] = static_cast<char>('0' + code / 100);
    head[1] = static_cast<char>('0' + code / 10 % 10);
    head[2] = static_cast<char>('0' + code % 10);
    head[3] = mark;
    head[4] = '\0';
    return 4;
  }
  int n = std::snprintf(head, 16, "%03d%c", code, mark);
  return n > 0 ? static_cast<size_t>(n) : 0;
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
  // A short reply is built in place: head, text, then room for the CR LF.
  char line[kShortLine + 32];
  size_t head = reply_head(line, code, mark);
  size_t room = sizeof line - head - 3;
  size_t body = 0;
  bool fits = true;
  if (std::strchr(fmt, '%') == nullptr) {
    body = std::strlen(fmt); // nothing to format: the text is the format itself
    fits = body < room;
    if (fits)
      std::memcpy(line + head, fmt, body + 1);
  } else {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + head, room, fmt, ap);
    va_end(ap);
    if (n < 0)
      line[head] = '\0'; // a failed format leaves the text empty
    else
      body = static_cast<size_t>(n);
    fits = body < room;
  }
  if (fits) {
    if (debug_logged())
      logging(LOG_DEBUG, "--> %s", line);
    // Code and text go out as one write: on a sequenced-packet socket each
    // write is a record, and the line must be one.
    return write_line(msp, line, head + body, head + body + 3, MS_WRITE_REPLY);
  }
  std::string text(line, head);
  std::string rest;
  va_list ap;
  va_start(ap, fmt);
  format_to(rest, fmt, ap);
  va_end(ap);
  text += rest;
  if (debug_logged())
    logging(LOG_DEBUG, "--> %s", text.c_str());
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

size_t ms_freeform_stuff(const char *text, size_t len, char *out) {
  size_t n = 0;
  bool line_start = true;
  for (size_t i = 0; i < len; ++i) {
    if (line_start && text[i] == '.')
      out[n++] = '.';
    out[n++] = text[i];
    line_start = text[i] == '\n';
  }
  return n;
}

const char *ms_freeform_unstuff(const char *line) {
  return line[0] == '.' ? line + 1 : line;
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
