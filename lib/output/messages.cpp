// Warnings, messages and errors: plain warnings through the warning routine
// (standard error, or XML in the output with "warn-xml"), free-text messages
// and errors in the handle's style, and structured warnings and errors whose
// fields each become an element or member. The exiting forms always finish the
// default handle before exit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vyo_private.h"

namespace tavix::vyo {
// A NULL result means structured warnings carry no program field.
const char *program_name();

namespace {

// Measures first, then formats into a string of exactly that size. Each pass uses its own copy of
// vap, so the caller's list stays unread. A formatting error gives an empty string.
std::string vformat(const char *fmt, va_list vap) {
  va_list ap;
  va_copy(ap, vap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) {
    va_copy(ap, vap);
    // The extra byte lets vsnprintf put its NUL in the terminator slot std::string keeps.
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
  }
  return s;
}

// Text already ending in a newline gets nothing. Otherwise it gets ": " and the strerror text when
// code is positive, then a newline. With code ENOENT, "open x" gets ": " and that error's text
// plus "\n". With 0 or -1 it gets only "\n".
std::string error_suffix(const std::string &text, int code) {
  if (!text.empty() && text.back() == '\n')
    return std::string();
  std::string s;
  if (code > 0) {
    const char *e = strerror(code);
    if (e) {
      s += ": ";
      s += e;
    }
  }
  s += '\n';
  return s;
}

} // namespace
} // namespace tavix::vyo

using namespace tavix::vyo;

extern "C" {

void vyo_warn_hc(vyo_handle_t *h, int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(h), code, fmt, ap);
  va_end(ap);
}

void vyo_warn_c(int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(nullptr), code, fmt, ap);
  va_end(ap);
}

void vyo_warn(const char *fmt, ...) noexcept {
  // errno is read first, before any other call can change it.
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(nullptr), code, fmt, ap);
  va_end(ap);
}

void vyo_warnx(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(nullptr), -1, fmt, ap);
  va_end(ap);
}

void vyo_err(int eval, const char *fmt, ...) noexcept {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(nullptr), code, fmt, ap);
  va_end(ap);
  // Finishing the default handle before exit closes its frames and writes out pending output.
  vyo_finish();
  exit(eval);
}

void vyo_errx(int eval, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(nullptr), -1, fmt, ap);
  va_end(ap);
  vyo_finish();
  exit(eval);
}

void vyo_errc(int eval, int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  warn_routine(get_handle(nullptr), code, fmt, ap);
  va_end(ap);
  vyo_finish();
  exit(eval);
}

// Nothing happens for a NULL or empty format.
void vyo_message_hcv(vyo_handle_t *h, int code, const char *fmt, va_list vap) noexcept {
  h = get_handle(h);
  if (!fmt || !*fmt)
    return;
  std::string text = vformat(fmt, vap);
  std::string full = text + error_suffix(text, code);
  Buffer &b = h->data;
  switch (h->style) {
  case VYO_STYLE_TEXT:
    b.append(full.data(), full.size());
    // Only the formatted text counts toward the columns, not the suffix.
    add_columns(h, int(text.size()));
    break;
  case VYO_STYLE_XML:
    if (h->flags & VYOF_PRETTY)
      b.spaces(h->indent_step);
    b.append("<message>");
    xml_escape_append(b, full.data(), full.size(), false);
    b.append("</message>");
    write_nl(h);
    write_out(h);
    break;
  case VYO_STYLE_HTML:
    html_line_open(h);
    html_step(h);
    b.append("<div class=\"message");
    if (h->color_classes.len())
      b.append(h->color_classes.base, h->color_classes.len());
    b.append("\">");
    xml_escape_append(b, full.data(), full.size(), false);
    b.append("</div>");
    write_nl(h);
    html_line_close(h);
    break;
  // JSON, sdparams and encoder styles get no message and no flush.
  default:
    return;
  }
  flush_handle(h);
}

void vyo_message_hc(vyo_handle_t *h, int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_message_hcv(h, code, fmt, ap);
  va_end(ap);
}

void vyo_message_c(int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_message_hcv(nullptr, code, fmt, ap);
  va_end(ap);
}

void vyo_message_e(const char *fmt, ...) noexcept {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  vyo_message_hcv(nullptr, code, fmt, ap);
  va_end(ap);
}

void vyo_message(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_message_hcv(nullptr, 0, fmt, ap);
  va_end(ap);
}

void vyo_error_hv(vyo_handle_t *h, const char *fmt, va_list vap) noexcept {
  h = get_handle(h);
  if (!fmt)
    return;
  // A newline is added to the format when it lacks one.
  std::string f = fmt;
  if (f.empty() || f.back() != '\n')
    f += '\n';
  switch (h->style) {
  case VYO_STYLE_TEXT: {
    va_list ap;
    va_copy(ap, vap);
    // Text style bypasses the handle and prints straight to standard error.
    vfprintf(stderr, f.c_str(), ap);
    va_end(ap);
    break;
  }
  case VYO_STYLE_XML:
  case VYO_STYLE_JSON: {
    va_list ap;
    va_copy(ap, vap);
    transition(h, S_OPEN_CONTAINER, "error", 0);
    // The caller's format, with vap, becomes the display format of a "message" field inside an
    // "error" container.
    vyo_emit_field_hv(h, "V", "message", f.c_str(), nullptr, ap);
    transition(h, S_CLOSE_CONTAINER, "error", 0);
    va_end(ap);
    break;
  }
  case VYO_STYLE_HTML: {
    va_list ap;
    va_copy(ap, vap);
    // Here the caller's format is passed as the field contents, with vap as its arguments.
    vyo_emit_field_hv(h, "E", f.c_str(), nullptr, nullptr, ap);
    va_end(ap);
    html_line_close(h);
    write_out(h);
    break;
  }
  default:
    break;
  }
}

void vyo_error_h(vyo_handle_t *h, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_error_hv(h, fmt, ap);
  va_end(ap);
}

void vyo_error(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_error_hv(nullptr, fmt, ap);
  va_end(ap);
}

int vyo_emit_warn_hcv(vyo_handle_t *h, int as_warning, int code, const char *fmt,
                      va_list vap) noexcept {
  // A NULL format returns 0 before the handle is resolved.
  if (!fmt)
    return 0;
  h = get_handle(h);
  static const char kMarker[] = "vyo_emit_warn_hcv";
  // Opened first and closed last, the marker brackets everything this call emits.
  open_marker(h, kMarker);
  transition(h, S_OPEN_CONTAINER, as_warning ? "__warning" : "__error", 0);
  const char *prog = program_name();
  if (prog)
    vyo_emit_h(h, "{wc:program}", prog);
  // For XML and JSON, the format is first rendered as plain text on a throwaway handle to make a
  // "message" field. It is then emitted again on h below. Each rendering reads its own copy of vap
  // from the start.
  if (h->style == VYO_STYLE_XML || h->style == VYO_STYLE_JSON) {
    vyo_handle_t scratch;
    // Zeroing first means members not set here start empty for the releases below.
    memset(static_cast<void *>(&scratch), 0, sizeof scratch);
    scratch.style = VYO_STYLE_TEXT;
    scratch.indent_step = 2;
    // A throwaway handle keeps no parsed formats.
    scratch.flags = VYOF_UTF8_TEXT | VYOF_NO_RETAIN | (h->flags & VYOF_WARN);
    scratch.data.init(kBufStep);
    scratch.stack = static_cast<Frame *>(mem_realloc(nullptr, sizeof(Frame) * kInitialFrames));
    // Without a frame stack no "message" field is made, but the format is still emitted on h.
    if (scratch.stack) {
      memset(static_cast<void *>(scratch.stack), 0, sizeof(Frame) * kInitialFrames);
      scratch.nframes = kInitialFrames;
      scratch.ready = true;
      va_list ap;
      va_copy(ap, vap);
      emit_one(&scratch, 0, fmt, ap);
      va_end(ap);
      scratch.data.terminate();
      std::string text =
          scratch.data.base ? std::string(scratch.data.base, scratch.data.len()) : std::string();
      // "%s" keeps the rendered text from being parsed again as a format.
      vyo_emit_field_h(h, "V", "message", "%s", nullptr, text.c_str());
      free_frames(scratch.stack, scratch.top, scratch.nframes);
    }
    mem_free(scratch.stack);
    scratch.data.release();
    scratch.fmtbuf.release();
    scratch.attrs.release();
    scratch.predicate.release();
    scratch.color_classes.release();
    mem_free(scratch.gettext_domain);
    format_cache_release(scratch.fcache);
  }
  {
    va_list ap;
    va_copy(ap, vap);
    emit_one(h, 0, fmt, ap);
    va_end(ap);
  }
  size_t flen = strlen(fmt);
  // Uses the same rule as error_suffix: a format ending in a newline gets neither error text nor a
  // newline.
  if (flen == 0 || fmt[flen - 1] != '\n') {
    if (code > 0) {
      if (const char *e = strerror(code))
        vyo_emit_h(h, ": {G:strerror}{g:error/%s}", e);
    }
    vyo_emit_h(h, "\n");
  }
  close_marker(h, kMarker);
  // The call's result is the flush result.
  return flush_handle(h);
}

int vyo_emit_warn_hc(vyo_handle_t *h, int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_warn_hcv(h, 1, code, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_warn_c(int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_warn_hcv(nullptr, 1, code, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_warn(const char *fmt, ...) noexcept {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_warn_hcv(nullptr, 1, code, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_emit_warnx(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_emit_warn_hcv(nullptr, 1, -1, fmt, ap);
  va_end(ap);
  return rc;
}

void vyo_emit_err_v(int eval, int code, const char *fmt, va_list vap) noexcept {
  // as_warning 0 selects the "__error" container.
  vyo_emit_warn_hcv(nullptr, 0, code, fmt, vap);
  vyo_finish();
  exit(eval);
}

void vyo_emit_err(int eval, const char *fmt, ...) noexcept {
  int code = errno;
  va_list ap;
  va_start(ap, fmt);
  vyo_emit_err_v(eval, code, fmt, ap);
}

void vyo_emit_errx(int eval, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_emit_err_v(eval, -1, fmt, ap);
}

void vyo_emit_errc(int eval, int code, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  vyo_emit_err_v(eval, code, fmt, ap);
}

} // extern "C"
