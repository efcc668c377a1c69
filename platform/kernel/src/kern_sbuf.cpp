// sbuf(9) for sysctl handlers: a growing text buffer copied out whole, with
// its NUL, by sbuf_finish. Host allocation: the buffers never reach module
// memory accounting, only the text does (through the request).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kern/errno.h>
#include <kern/sbuf.h>
#include <kern/sysctl.h>

namespace {

// Starting capacity when a buffer is empty and no length was asked for; grow doubles from here.
constexpr size_t kMinRoom = 64;

// Doubles the current size, or kMinRoom when it is zero, until it covers need: size 64 and need
// 150 give 128, then 256. On realloc failure it records ENOMEM in s_error and keeps the old buffer
// and size, so the text written so far survives.
bool grow(struct sbuf *s, size_t need) {
  if (need <= s->s_size) {
    return true;
  }
  size_t room = s->s_size != 0 ? s->s_size : kMinRoom;
  while (room < need) {
    room *= 2;
  }
  char *nb = static_cast<char *>(::realloc(s->s_buf, room));
  if (nb == nullptr) {
    s->s_error = ENOMEM;
    return false;
  }
  s->s_buf = nb;
  s->s_size = room;
  return true;
}

} // namespace

extern "C" {

// buf is ignored and storage always comes from the heap. A NULL s makes the struct itself
// heap-allocated and marked dynamic, so sbuf_delete frees it; a length of zero or less starts at
// kMinRoom.
struct sbuf *sbuf_new_for_sysctl(struct sbuf *s, char *buf, int length, struct sysctl_req *req) {
  (void)buf;
  bool dynamic = s == NULL;
  if (dynamic) {
    s = static_cast<struct sbuf *>(::calloc(1, sizeof(*s)));
    if (s == NULL) {
      return NULL;
    }
  } else {
    memset(s, 0, sizeof(*s));
  }
  s->s_dynamic = dynamic;
  s->s_req = req;
  if (!grow(s, length > 0 ? (size_t)length : kMinRoom)) {
    if (dynamic) {
      ::free(s);
    }
    return NULL;
  }
  // Makes sbuf_data a valid empty string before any printf.
  s->s_buf[0] = '\0';
  return s;
}

int sbuf_printf(struct sbuf *s, const char *fmt, ...) {
  if (s->s_error != 0 || s->s_finished) {
    return -1;
  }
  va_list ap;
  va_start(ap, fmt);
  // n is the full formatted length even when it did not fit in the remaining room.
  int n = vsnprintf(s->s_buf + s->s_len, s->s_size - s->s_len, fmt, ap);
  va_end(ap);
  if (n < 0) {
    s->s_error = EINVAL;
    return -1;
  }
  // The +1 keeps room for the NUL. When it did not fit, the buffer grows and the text is formatted
  // again with a restarted va_list, since the first pass consumed it.
  if (s->s_len + (size_t)n + 1 > s->s_size) {
    if (!grow(s, s->s_len + (size_t)n + 1)) {
      // Drops the truncated partial output by re-terminating at the old length.
      s->s_buf[s->s_len] = '\0';
      return -1;
    }
    va_start(ap, fmt);
    vsnprintf(s->s_buf + s->s_len, s->s_size - s->s_len, fmt, ap);
    va_end(ap);
  }
  s->s_len += (size_t)n;
  return 0;
}

int sbuf_finish(struct sbuf *s) {
  if (s->s_finished) {
    return s->s_error;
  }
  s->s_finished = 1;
  if (s->s_error == 0 && s->s_req != NULL) {
    // Sends the text and its NUL once; later calls only return the stored error.
    s->s_error = SYSCTL_OUT(s->s_req, s->s_buf, s->s_len + 1);
  }
  return s->s_error;
}

const char *sbuf_data(struct sbuf *s) {
  return s->s_buf;
}

ssize_t sbuf_len(struct sbuf *s) {
  return s->s_error != 0 ? -1 : (ssize_t)s->s_len;
}

// The struct itself is freed only when sbuf_new_for_sysctl allocated it.
void sbuf_delete(struct sbuf *s) {
  ::free(s->s_buf);
  s->s_buf = NULL;
  if (s->s_dynamic) {
    ::free(s);
  }
}

} // extern "C"
