// Arbitrary texts to both decoders; a decoded "$9$" text re-encodes and
// decodes to itself.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "unrd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  char out[512], again[2048], back[512];
  if (unrd_decode(text.c_str(), out, sizeof out)) {
    if (unrd_encode_obfuscated(out, again, sizeof again) && unrd_decode(again, back, sizeof back) &&
        strcmp(back, out) != 0)
      __builtin_trap();
  }
  if (size < 200)
    unrd_decode_password(nullptr, text.c_str(), out, sizeof out);
  return 0;
}
