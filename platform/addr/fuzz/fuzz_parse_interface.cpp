// Feeds arbitrary text to the chassis-qualifier and interface-name parsers.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static const uint32_t flags[] = {0, 0x10, 0x220, 0xa0, 0xb0, 0x80080};
  // The first byte picks one of six flag sets, the last being the interface-range pattern set
  // (PIF_WILD with PIF_IFRANGE); the remaining bytes form the text.
  uint32_t f = flags[data[0] % 6];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *p = text.c_str();
  char prefix[129], err[64];
  // A faulty qualifier ends the run; otherwise p has moved past any qualifier, and parse_interface
  // sees only what follows it.
  if (parse_4_level_chassis(&p, prefix, sizeof prefix, err, sizeof err, nullptr) != 0)
    return 0;
  parse_interface_result_t r;
  parse_interface(p, f, 8, &r, err, sizeof err);
  return 0;
}
