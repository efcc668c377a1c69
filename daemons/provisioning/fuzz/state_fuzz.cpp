// State documents from the fuzzer: the reader returns NULL or a record whose
// texts are terminated within their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orbend_state_file.h"

using namespace tavix::orben;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    logging_set_capture([](void *, const logging_record_t *) {}, nullptr);
    return true;
  }();
  (void)quiet;
  orbend_pers_state_t *s =
      orbend_read_orbend_state_buffer(reinterpret_cast<const char *>(data), size);
  if (s == nullptr)
    return 0;
  if (strnlen(s->orbsrv_url, sizeof s->orbsrv_url) == sizeof s->orbsrv_url ||
      strnlen(s->act_code, sizeof s->act_code) > 33)
    std::abort();
  std::free(s->cert);
  std::free(s);
  return 0;
}
