// Outside text (user names, peer input) made safe for a log line: control
// bytes become '?' and the length is bounded, so a crafted value can neither
// forge extra lines nor flood the log.
#ifndef TAVIX_BASE_LOG_TEXT_H
#define TAVIX_BASE_LOG_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::base {

inline constexpr std::size_t kLogTextMax = 128;

// s with control bytes replaced and cut at max bytes ("..." marks a cut).
inline std::string printable(std::string_view s, std::size_t max = kLogTextMax) {
  std::string out;
  out.reserve(s.size() < max ? s.size() : max + 3);
  for (std::size_t i = 0; i < s.size() && i < max; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  if (s.size() > max)
    out += "...";
  return out;
}

inline std::string printable(const char *s, std::size_t max = kLogTextMax) {
  return printable(s != nullptr ? std::string_view(s) : std::string_view("(null)"), max);
}

} // namespace tavix::base

#endif
