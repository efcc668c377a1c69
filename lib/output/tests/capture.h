// Test helper: a handle whose writer appends to a string, so a test sees
// exactly the bytes the library hands to its writer.
#ifndef TAVIX_LIB_OUTPUT_TESTS_CAPTURE_H
#define TAVIX_LIB_OUTPUT_TESTS_CAPTURE_H

#include <string>

#include "vyo/vyo.h"

namespace tavix::vyo_test {

struct Capture {
  std::string out;
  int writes = 0;
  int flushes = 0;
  vyo_handle_t *h = nullptr;

  static int write_fn(void *o, const char *t) {
    auto *c = static_cast<Capture *>(o);
    c->out += t;
    c->writes++;
    return 0;
  }
  // Writer for a bare std::string-holding struct whose first member is the string.
  static int write_fn_str(void *o, const char *t) {
    *static_cast<std::string *>(o) += t;
    return 0;
  }
  static int flush_fn(void *o) {
    static_cast<Capture *>(o)->flushes++;
    return 0;
  }

  explicit Capture(vyo_style_t style, vyo_flags_t flags = 0) {
    h = vyo_create(style, flags | VYOF_NO_ENV);
    vyo_clear_flags(h, VYOF_FLUSH_LINE | VYOF_COLOR_ON);
    vyo_set_writer(h, this, write_fn, nullptr, flush_fn);
  }
  ~Capture() { vyo_destroy(h); }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Everything written so far, after a finish.
  const std::string &finish() {
    vyo_finish_h(h);
    return out;
  }
  const std::string &flush() {
    vyo_flush_h(h);
    return out;
  }
};

} // namespace tavix::vyo_test

#endif
