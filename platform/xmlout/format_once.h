// Printf-style text formatted once, for the send and sink helpers of the
// management daemon's stand-ins: the text goes into a 1 KiB buffer on the
// stack, and only a longer one is formatted a second time, into a heap buffer
// of its exact size. A format that is exactly "%s" (what every relaying
// caller passes) uses its argument in place, with no formatting and no copy.
//
// The text is owned by the object and valid while it lives (in place: while
// the caller's argument lives). Not thread-safe per object; objects are
// independent.
#ifndef TAVIX_PLATFORM_XMLOUT_FORMAT_ONCE_H
#define TAVIX_PLATFORM_XMLOUT_FORMAT_ONCE_H

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::xmlout {

class FormattedText {
public:
  // Formats fmt with ap (ap is consumed, as vsnprintf consumes it).
  FormattedText(const char *fmt, va_list ap);
  FormattedText(const FormattedText &) = delete;
  FormattedText &operator=(const FormattedText &) = delete;

  // False when the format could not be applied (vsnprintf failed); the text
  // is then empty.
  bool ok() const { return ok_; }
  const char *c_str() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

private:
  char small_[1024];
  std::string big_;
  const char *data_ = "";
  size_t size_ = 0;
  bool ok_ = true;
};

} // namespace tavix::xmlout

#endif
