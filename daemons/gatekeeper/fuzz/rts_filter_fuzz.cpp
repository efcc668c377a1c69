// The filter compiler fed arbitrary text. Every parse, whatever ends it
// (syntax error, reported error, full buffer), must release all of its nodes
// and the scanner's buffers, and never write past the buffer's capacity. The
// first input byte picks the capacity; the rest is the filter text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rts_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *sink = [] {
    // Unknown characters are echoed; keep them out of the fuzzer's output.
    FILE *f = std::fopen("/dev/null", "w");
    if (f)
      yyrtsout = f;
    return f;
  }();
  (void)sink;
  if (size < 1)
    return 0;
  const size_t cap = size_t(data[0]) * 8; // 0..2040 bytes, often too small
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str())); // the string entry point stops at a NUL
  constexpr size_t kGuard = 32;
  auto *buf = static_cast<uint8_t *>(std::malloc(cap + kGuard));
  std::memset(buf, 0xAB, cap + kGuard);
  int rc = rts_filter_parse_string(text.c_str(), buf, cap);
  if (rc > 0 || rc < -3)
    std::abort();
  for (size_t i = cap; i < cap + kGuard; i++)
    if (buf[i] != 0xAB)
      std::abort();
  std::free(buf);
  return 0;
}
