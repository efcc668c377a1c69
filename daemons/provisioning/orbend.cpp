// The daemon object, the thread tags and the trace pair.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cerrno>
#include <unistd.h>

#include "orbend_platform.h"
#include "orbend_server_list.h"
#include <tavix/base/eintr.h>

namespace tavix::orben {

daemon_trace_ctx_t orbend_trace_ctx;

namespace {

orbend_t *orbend_object = nullptr;
std::atomic<uint8_t> orbend_terminating{0};

// Priority of the "ORBEND_TRACE" event.
constexpr int kTraceEventPriority = 5;

// Formats fmt with its arguments into a string sized by a measuring pass.
std::string vformat(const char *fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 0)
    return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Writes the file line: "C(tag-function): rest". The formatted text starts
// with the function's name and ": " when the format does.
void file_line(unsigned flag, const char *fmt, const std::string &text, const char *func) {
  const char *tag = orbend_thread_tag();
  size_t fl = func != nullptr ? std::strlen(func) : 0;
  if (std::strncmp(fmt, "%s: ", 4) == 0 && text.compare(0, fl, func) == 0 &&
      text.compare(fl, 2, ": ") == 0)
    daemon_trace(&orbend_trace_ctx, -1, flag, "C(%s-%s): %s", tag, func, text.c_str() + fl + 2);
  else
    daemon_trace(&orbend_trace_ctx, -1, flag, "C(%s-%s): %s", tag, func ? func : "", text.c_str());
}

// The function name: the first argument of every trace format.
const char *first_arg(va_list ap) {
  va_list c;
  va_copy(c, ap);
  const char *func = va_arg(c, const char *);
  va_end(c);
  return func;
}

} // namespace

orbend_t *orbend_init(void) {
  if (orbend_object != nullptr)
    return orbend_object;
  orbend_object = new (std::nothrow) orbend_t{};
  ORBEND_ASSERT("orbend", orbend_object != NULL);
  {
    // Not yet shared with any thread; the guard satisfies the analysis.
    tavix::base::LockGuard guard(orbend_object->mutex);
    orbend_list_init(&orbend_object->server_list);
  }
  // The platform set-up reads the object back through orbend_init.
  orbend_platform_data_alloc();
  return orbend_object;
}

uint8_t orbend_is_terminating(void) {
  return orbend_terminating.load();
}

void orbend_set_terminating(uint8_t on) {
  orbend_terminating.store(on);
}

const char *orbend_thread_tag(void) {
  orbend_t *o = orbend_object;
  if (o == nullptr)
    return "CONFIG";
  pthread_t self = pthread_self();
  if (pthread_equal(self, o->sm_tid.load()))
    return "SM";
  if (pthread_equal(self, o->cgi_tid.load()))
    return "CGI";
  if (pthread_equal(self, o->ui_tid.load()))
    return "UI";
  if (pthread_equal(self, o->act_tid.load()))
    return "ACT";
  return "CONFIG";
}

void orbend_trace(unsigned flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *func = first_arg(ap);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  logging_event(kTraceEventPriority, "ORBEND_TRACE", nullptr, "ORBEND_TRACE: [%s] %s",
                orbend_thread_tag(), text.c_str());
  file_line(flag, fmt, text, func);
}

void orbend_trace_event(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  logging_event(kTraceEventPriority, "ORBEND_TRACE", nullptr, "ORBEND_TRACE: [%s] %s",
                orbend_thread_tag(), text.c_str());
}

void orbend_trace_file(unsigned flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *func = first_arg(ap);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  file_line(flag, fmt, text, func);
}

void orbend_copy_text(char *dst, std::string_view src, size_t size) {
  if (size == 0)
    return;
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void orbend_trace_fn(const char *func, int line, const char *dir) {
  daemon_trace(&orbend_trace_ctx, -1, ORBEND_TRACE_FUNCTION, "F(%s:%s:%d) %s", orbend_thread_tag(),
               func, line, dir);
}

void orbend_assert_failed(const char *source, const char *expr) {
  logging(0, "%s: assertion '%s' failed", source, expr);
  std::fprintf(stderr, "%s: assertion '%s' failed\n", source, expr);
  std::abort();
}

} // namespace tavix::orben
