// Diagnostic dump of a DRBG state. It prints the secret V and Key, so it is
// compiled into the tests only and never into the daemon.
#include "hmac_drbg_impl.h"

namespace {

void hex_line(FILE *f, const char *label, const uint8_t *p, size_t n) {
  std::fputs(label, f);
  for (size_t i = 0; i < n; i++)
    std::fprintf(f, "%02x", p[i]);
  std::fputc('\n', f);
}

} // namespace

void tavix::portiqd::hmac_drbg_dump(FILE *f, const char *title, const hmac_drbg_t *drbg) {
  std::fprintf(f, "%s\n", title);
  hex_line(f, "        V   = ", drbg->hd_v, drbg->hd_outlen);
  hex_line(f, "        Key = ", drbg->hd_key, drbg->hd_outlen);
}
