// Fuzz target: the field-format parser, reached through vyo_simplify_format
// (with and without field numbers, with the gettext callback).
#include <cstdint>
#include <cstdio>
#include <string>

#include "vyo/vyo.h"

namespace {
void on_field(const char *content, int len, int plural) {
  volatile char sink = 0;
  for (int i = 0; i < len; i++)
    sink = char(sink ^ content[i]);
  (void)plural;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vyo_handle_t *h = [] {
    vyo_handle_t *n = vyo_create(VYO_STYLE_TEXT, VYOF_NO_ENV);
    vyo_set_writer(n, nullptr, nullptr, nullptr, nullptr);
    return n;
  }();
  std::string fmt(reinterpret_cast<const char *>(data), size);
  for (int numbers = 0; numbers < 2; numbers++) {
    char *s = vyo_simplify_format(h, fmt.c_str(), numbers, on_field);
    if (s) {
      // Parse the simplified form too (numbered items may conflict there).
      char *again = vyo_simplify_format(h, s, 0, nullptr);
      vyo_free(again);
      vyo_free(s);
    }
  }
  return 0;
}
