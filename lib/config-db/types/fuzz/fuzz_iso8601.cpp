// Arbitrary texts through the ISO 8601 parser; the returned position must lie
// inside the text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ddl_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  struct tm tm;
  int us;
  const char *end = iso8601_parse_date_time(text.c_str(), &tm, &us);
  if (end && (end < text.c_str() || end > text.c_str() + text.size()))
    __builtin_trap();
  int v, nd;
  iso8601_parse_digits(text.c_str(), '-', &v, &nd, 4, 2, 2, -1);
  tavix_getdate_restricted(text.c_str(), size & 1, (size >> 1) & 1);
  return 0;
}
