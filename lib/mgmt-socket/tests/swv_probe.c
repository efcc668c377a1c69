/* A small shared library with its own version record, loaded with dlopen by the
 * version-record tests: it reports the what-string of the record it sees through its
 * dynamic symbol `sw_version`. */
#include "sw_version.h"

__attribute__((visibility("default"))) const char *swv_probe_what(void) {
  return sw_version_what(&sw_version);
}

__attribute__((visibility("default"))) const sw_version_t *swv_probe_record(void) {
  return &sw_version;
}
