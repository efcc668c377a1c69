// Printf-style text formatted once (see format_once.h).
#include "format_once.h"

#include <cstdio>
#include <cstring>

namespace tavix::xmlout {

FormattedText::FormattedText(const char *fmt, va_list ap) {
  if (fmt == nullptr) {
    ok_ = false;
    return;
  }
  if (std::strcmp(fmt, "%s") == 0) {
    const char *s = va_arg(ap, const char *);
    data_ = s != nullptr ? s : "(null)"; // as the C library prints it
    size_ = std::strlen(data_);
    return;
  }
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small_, sizeof small_, fmt, ap);
  if (n < 0) {
    ok_ = false;
  } else if (static_cast<size_t>(n) < sizeof small_) {
    data_ = small_;
    size_ = static_cast<size_t>(n);
  } else {
    big_.resize(static_cast<size_t>(n));
    // The terminating NUL goes into the string's own terminator slot.
    std::vsnprintf(big_.data(), big_.size() + 1, fmt, again);
    data_ = big_.c_str();
    size_ = big_.size();
  }
  va_end(again);
}

} // namespace tavix::xmlout
