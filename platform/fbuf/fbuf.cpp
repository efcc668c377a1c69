// Line reader. Input is kept in one growing string; fb_pos marks the first
// byte not yet returned, so the buffered count is size - pos. Over-long lines
// are discarded up to their LF (fb_discarding spans reads).
#include "fbuf.h"

#include "logging.h"

#include <tavix/base/eintr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

// Reader state. fb_line and fb_rest hold the most recent result, and returned pointers point into
// them until the next call that reassigns them. fbuf_close deletes this struct without closing
// fb_fd.
struct fbuf {
  int fb_fd = -1;
  int fb_mode = 0;
  bool fb_eof = false;
  bool fb_discarding = false;
  size_t fb_max = FBUF_MAX_LINE;
  size_t fb_dropped = 0;
  size_t fb_pos = 0;
  size_t fb_scan = 0; // bytes from fb_pos already searched for LF
  std::string fb_buf;
  std::string fb_line;
  std::string fb_rest;
  std::string fb_tag;
  unsigned fb_trace = 0;
};

namespace {

void compact(fbuf *fb) {
  // Erases the consumed prefix only when more than 4096 bytes and more than half the buffer have
  // been consumed. For example, with size 10000 and pos 6000 the erase runs and pos becomes 0.
  // fb_scan is relative to fb_pos, so it stays valid.
  if (fb->fb_pos > 4096 && fb->fb_pos * 2 > fb->fb_buf.size()) {
    fb->fb_buf.erase(0, fb->fb_pos);
    fb->fb_pos = 0;
  }
}

// One read. Returns 1 with data added, 0 at end of input, -1 when nothing can
// be read now (EAGAIN) or on error (errno set).
int fill(fbuf *fb) {
  char tmp[65536];
  ssize_t n = tavix::base::retry_eintr([&] { return read(fb->fb_fd, tmp, sizeof tmp); });
  if (n > 0) {
    fb->fb_buf.append(tmp, static_cast<size_t>(n));
    // In record mode each read ends a line: a read of "abc" is stored as "abc\n".
    if ((fb->fb_mode & FBUF_RECORD) && tmp[n - 1] != '\n')
      fb->fb_buf += '\n';
    return 1;
  }
  if (n == 0) {
    fb->fb_eof = true;
    return 0;
  }
  return -1;
}

void drop_long(fbuf *fb) {
  ++fb->fb_dropped;
  logging(LOG_ERR, "fbuf: line of more than %zu bytes on descriptor %d dropped", fb->fb_max,
          fb->fb_fd);
}

char *deliver(fbuf *fb, size_t start, size_t len) {
  // The line is copied before compact runs, because compact can erase the bytes that start
  // indexes.
  fb->fb_line.assign(fb->fb_buf, start, len);
  compact(fb);
  if (fb->fb_trace != 0)
    logging(LOG_DEBUG, "%s: <-- %s", fb->fb_tag.c_str(), fb->fb_line.c_str());
  return fb->fb_line.data();
}

} // namespace

extern "C" {

fbuf_t *fbuf_fdopen(int fd, int mode) {
  if (fd < 0 || (mode & ~FBUF_RECORD) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto *fb = new (std::nothrow) fbuf;
  if (fb == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  fb->fb_fd = fd;
  fb->fb_mode = mode;
  return fb;
}

void fbuf_close(fbuf_t *fb) {
  delete fb;
}

// Returns the next line without its LF, or nullptr when no whole line is available now, at the
// end, or on a read error. A line longer than fb_max is dropped and logged. For example, with max
// 16, eighteen buffered bytes with no LF are dropped, and the bytes up to the next LF are
// discarded with them.
char *fbuf_gets(fbuf_t *fb) {
  if (fb == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  for (;;) {
    size_t avail = fb->fb_buf.size() - fb->fb_pos;
    const char *base = fb->fb_buf.data() + fb->fb_pos;
    // The search starts at fb_scan, so bytes already searched in an earlier call are not scanned
    // again.
    const void *nl =
        fb->fb_scan < avail ? std::memchr(base + fb->fb_scan, '\n', avail - fb->fb_scan) : nullptr;
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char *>(nl) - base);
      size_t start = fb->fb_pos;
      fb->fb_pos += len + 1;
      fb->fb_scan = 0;
      if (fb->fb_discarding) {
        fb->fb_discarding = false;
        continue;
      }
      if (len > fb->fb_max) {
        drop_long(fb);
        continue;
      }
      return deliver(fb, start, len);
    }
    fb->fb_scan = avail;
    if (!fb->fb_discarding && avail > fb->fb_max) {
      drop_long(fb);
      fb->fb_discarding = true;
    }
    if (fb->fb_discarding) {
      // While discarding, every buffered byte is thrown away at once, so an endless line does not
      // grow the buffer.
      fb->fb_pos = fb->fb_buf.size();
      fb->fb_scan = 0;
      compact(fb);
    }
    if (fb->fb_eof) {
      // At end of input a last line without an LF is still returned, unless it belongs to a line
      // being discarded.
      if (fb->fb_buf.size() > fb->fb_pos && !fb->fb_discarding) {
        size_t start = fb->fb_pos, len = fb->fb_buf.size() - fb->fb_pos;
        fb->fb_pos = fb->fb_buf.size();
        fb->fb_scan = 0;
        return deliver(fb, start, len);
      }
      return nullptr;
    }
    // fill returning 0 sets fb_eof, so the loop runs once more to hand out any tail. Returning -1
    // leaves errno from read.
    if (fill(fb) <= 0 && !fb->fb_eof)
      return nullptr;
  }
}

size_t fbuf_buffered(const fbuf_t *fb) {
  return fb != nullptr ? fb->fb_buf.size() - fb->fb_pos : 0;
}

int fbuf_eof(const fbuf_t *fb) {
  return fb == nullptr || fb->fb_eof;
}

void fbuf_drop_input(fbuf_t *fb) {
  if (fb == nullptr)
    return;
  fb->fb_buf.clear();
  fb->fb_pos = fb->fb_scan = 0;
  fb->fb_eof = true;
}

size_t fbuf_set_max_line(fbuf_t *fb, size_t max) {
  if (fb == nullptr)
    return 0;
  size_t old = fb->fb_max;
  // The limit never goes below 16; setting 4 stores 16, and the old limit is returned.
  fb->fb_max = max < 16 ? 16 : max;
  return old;
}

size_t fbuf_dropped_lines(const fbuf_t *fb) {
  return fb != nullptr ? fb->fb_dropped : 0;
}

const char *fbuf_record_data(fbuf_t *fb, size_t *len) {
  size_t n = fbuf_buffered(fb);
  if (len != nullptr)
    *len = n;
  // Points into the buffer without consuming it. The pointer is valid until the next read or
  // compaction.
  return n > 0 ? fb->fb_buf.data() + fb->fb_pos : nullptr;
}

// Returns one token per call: a tag, with its name in text and its attributes in rest, or
// non-blank text. For example, with ns "a", the input <a:item id="3"/> gives type FBUF_XML_EMPTY,
// text "item" and rest id="3". Comments, <! and <? items and blank text are skipped.
int fbuf_get_xml_namespace(fbuf_t *fb, int *type, const char *ns, char **text, char **rest) {
  if (fb == nullptr || type == nullptr || text == nullptr) {
    errno = EINVAL;
    return 0;
  }
  for (;;) {
    std::string_view in(fb->fb_buf.data() + fb->fb_pos, fb->fb_buf.size() - fb->fb_pos);
    size_t used = 0;
    bool complete = false;
    if (!in.empty() && in.front() == '<') {
      std::string_view close = in.substr(0, 4) == "<!--" ? "-->" : ">";
      size_t e = in.find(close, 1);
      if (e != std::string_view::npos) {
        complete = true;
        used = e + close.size();
        std::string_view body = in.substr(1, e - 1);
        if (!body.empty() && (body.front() == '!' || body.front() == '?')) {
          fb->fb_pos += used; // comment, declaration or processing instruction
          continue;
        }
        bool end = !body.empty() && body.front() == '/';
        bool empty = !end && !body.empty() && body.back() == '/';
        if (end)
          body.remove_prefix(1);
        if (empty)
          body.remove_suffix(1);
        size_t sp = body.find_first_of(" \t\r\n");
        std::string_view name = body.substr(0, sp);
        std::string_view attrs = sp == std::string_view::npos ? "" : body.substr(sp + 1);
        while (!attrs.empty() && std::strchr(" \t\r\n", attrs.front()) != nullptr)
          attrs.remove_prefix(1);
        while (!attrs.empty() && std::strchr(" \t\r\n", attrs.back()) != nullptr)
          attrs.remove_suffix(1);
        if (ns != nullptr && *ns != '\0') {
          std::string pre = std::string(ns) + ":";
          if (name.substr(0, pre.size()) == pre)
            name.remove_prefix(pre.size());
        }
        fb->fb_line.assign(name);
        fb->fb_rest.assign(end ? "" : attrs);
        *type = end ? FBUF_XML_END : empty ? FBUF_XML_EMPTY : FBUF_XML_START;
      }
    } else if (!in.empty()) {
      size_t e = in.find('<');
      if (e != std::string_view::npos || fb->fb_eof) {
        complete = true;
        used = e == std::string_view::npos ? in.size() : e;
        std::string_view data = in.substr(0, used);
        if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) {
          fb->fb_pos += used; // white space between elements
          continue;
        }
        fb->fb_line.assign(data);
        fb->fb_rest.clear();
        *type = FBUF_XML_TEXT;
      }
    }
    if (complete) {
      fb->fb_pos += used;
      fb->fb_scan = 0;
      compact(fb);
      *text = fb->fb_line.data();
      if (rest != nullptr)
        *rest = fb->fb_rest.data();
      return 1;
    }
    // Gives up at end of input, or when more than fb_max bytes are buffered without a complete
    // token; the bytes stay buffered.
    if (fb->fb_eof || in.size() > fb->fb_max)
      return 0;
    if (fill(fb) <= 0 && !fb->fb_eof)
      return 0;
  }
}

void fbuf_trace_tagged(fbuf_t *fb, const char *tag, unsigned read_opts, unsigned) {
  if (fb == nullptr)
    return;
  fb->fb_tag = tag != nullptr ? tag : "";
  // Any nonzero read_opts makes deliver log each line fbuf_gets returns; tokens from
  // fbuf_get_xml_namespace do not go through deliver and are not logged.
  fb->fb_trace = read_opts;
}

} // extern "C"
