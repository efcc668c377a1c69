// Byte helpers of the gatekeeper's wire tests.
#ifndef TAVIX_DAEMONS_GATEKEEPER_TESTS_GK_BYTES_H
#define TAVIX_DAEMONS_GATEKEEPER_TESTS_GK_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace tavix::portiqd_test {

using Bytes = std::vector<uint8_t>;

// Lower-case hex of the bytes, as the peers log them.
inline std::string hex(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

} // namespace tavix::portiqd_test

#endif
