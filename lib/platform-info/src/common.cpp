// Kernel and platform-variable reads shared by the whole library, the log
// sink, and the test reset. Every read here is one sysctlbyname call; nothing
// is cached at this layer (the callers own their caches).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "logging.h"
#include "pi_internal.h"
#include "pvidb.h"
#include "sysctl_store.h"

namespace tavix::pinfo {

namespace {

// A value of the wrong width is not the kernel interface we were built for;
// say so once per read and take the fallback.
void short_value(const char *name, size_t want, size_t got) {
  log(LOG_WARNING, "%s: sysctl %s gave %zu bytes, expected %zu", "platform_info", name, got, want);
}
} // namespace

void log(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogging(priority, fmt, ap);
  va_end(ap);
}

bool read_exact(const char *name, void *buf, size_t len) {
  size_t got = len;
  if (sysctlbyname(name, buf, &got, nullptr, 0) != 0)
    return false;
  if (got != len) {
    short_value(name, len, got);
    return false;
  }
  return true;
}

bool read_int(const char *name, int32_t *out) {
  int32_t v = 0;
  if (!read_exact(name, &v, sizeof v))
    return false;
  *out = v;
  return true;
}

int32_t int_or(const char *name, int32_t fallback) {
  int32_t v;
  return read_int(name, &v) ? v : fallback;
}

bool read_u8(const char *name, uint8_t *out) {
  uint8_t v = 0;
  if (!read_exact(name, &v, 1))
    return false;
  *out = v;
  return true;
}

bool read_text(const char *name, char *buf, size_t len, size_t *got) {
  // Read into a scratch buffer first: a failed read (too long a value) may
  // have written part of the value, and callers keep their old text then.
  char tmp[1024];
  if (len == 0 || len > sizeof tmp)
    return false;
  size_t n = len;
  if (sysctlbyname(name, tmp, &n, nullptr, 0) != 0)
    return false;
  if (got != nullptr)
    *got = n;
  size_t keep = n < len ? n : len - 1;
  std::memcpy(buf, tmp, keep);
  buf[keep] = '\0';
  return true;
}

int write_int(const char *name, int32_t value) {
  return sysctlbyname(name, nullptr, nullptr, &value, sizeof value);
}

int pvidb_read(const char *key, void *buf, size_t size) {
  errno = 0;
  int r = pvidb_get_value(key, buf, size);
  if (r == 0)
    return 0;
  if (r == PVIDB_NO_ENTRY)
    errno = ENOENT;
  else if (r == PVIDB_NOT_PRESENT)
    log(LOG_DEBUG, "PVIDB: Attribute '%s' not present in Db\n", key);
  else
    log(LOG_CRIT, "PVIDB: Error retrieving '%s' variable value\n", key);
  return r;
}

int cur_model() {
  const product_info_t *p = product_info_data();
  return p != nullptr ? p->pi_model : 0;
}

int cur_base_model() {
  const product_info_t *p = product_info_data();
  return p != nullptr ? p->pi_base_model : 0;
}

void reset_all() {
  reset_product();
  reset_family();
  reset_caps();
  reset_mchassis();
  reset_re_sysctl();
  reset_tnp();
  reset_interfaces();
  reset_hostname();
}

} // namespace tavix::pinfo

extern "C" void platform_info_reset_for_test(void) {
  tavix::pinfo::reset_all();
}
