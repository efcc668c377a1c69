// Byte bitmaps and system times (boot, up, forwarding engine, chassis start).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat.h"
#include "ddl_util.h"
#include "tavix/base/unique_fd.h"
#include "sysroot.h"

extern "C" {
// Declared weak so a process that lacks these calls still links, with the symbols null; every
// caller here tests the pointer before calling.
int sysctl(const int *mib, unsigned int miblen, void *oldp, size_t *oldlenp, const void *newp,
           size_t newlen) __attribute__((weak));
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen)
    __attribute__((weak));
}

namespace {
// A bit is in range only for a non-null map and an index below 8 * len, so a 5-byte map takes bits
// 0 to 39; each single-bit operation quietly ignores an out-of-range bit.
bool in_range(const uint8_t *map, unsigned len, unsigned bit) {
  return map && bit < 8u * len;
}
} // namespace

extern "C" void bmapz_init(uint8_t *map, unsigned len) {
  if (map && len)
    memset(map, 0, len);
}
extern "C" int bmapz_is_set(const uint8_t *map, unsigned len, unsigned bit) {
  // Returns the masked bit rather than 1: with bit 13 set it gives map[1] & 0x20, which is 32, so
  // callers should test for nonzero.
  return in_range(map, len, bit) ? map[bit / 8] & (1u << (bit % 8)) : 0;
}
extern "C" void bmapz_merge_bit(uint8_t *map, unsigned len, unsigned bit) {
  if (in_range(map, len, bit))
    map[bit / 8] |= uint8_t(1u << (bit % 8));
}
extern "C" void bmapz_clear_bit(uint8_t *map, unsigned len, unsigned bit) {
  if (in_range(map, len, bit))
    map[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}
extern "C" int bmapz_is_empty(const uint8_t *map, unsigned len) {
  if (!map)
    return 1;
  // The loop stops at bit 8 * len - 2, so the map's highest bit is never examined and the one byte
  // 0x80 counts as empty; a zero length runs no step and returns 1.
  for (unsigned b = 0; b + 1 < 8u * len; b++)
    if (bmapz_is_set(map, len, b))
      return 0;
  return 1;
}
extern "C" int bmapz_is_all_set(const uint8_t *map, unsigned len) {
  if (!map)
    return 0;
  // Same bound as bmapz_is_empty: the one byte 0x7f counts as all set, and a zero length returns
  // 1.
  for (unsigned b = 0; b + 1 < 8u * len; b++)
    if (!bmapz_is_set(map, len, b))
      return 0;
  return 1;
}
extern "C" void bmapz_set(uint8_t *dst, unsigned dst_len, const uint8_t *src, unsigned src_len) {
  // The lengths must match or dst is left alone; a null src clears dst instead of copying.
  if (!dst || dst_len != src_len)
    return;
  if (src)
    memcpy(dst, src, dst_len);
  else
    memset(dst, 0, dst_len);
}
extern "C" void bmapz_merge(uint8_t *dst, unsigned dst_len, const uint8_t *src, unsigned src_len) {
  // Like bmapz_clear_map, this does nothing on a null map, a zero length or mismatched lengths.
  if (dst && src && dst_len == src_len && dst_len)
    for (unsigned i = 0; i < dst_len; i++)
      dst[i] |= src[i];
}
extern "C" void bmapz_clear_map(uint8_t *dst, unsigned dst_len, const uint8_t *src,
                                unsigned src_len) {
  if (dst && src && dst_len == src_len && dst_len)
    for (unsigned i = 0; i < dst_len; i++)
      dst[i] &= uint8_t(~src[i]);
}
extern "C" int bmapz_equal(const uint8_t *a, unsigned a_len, const uint8_t *b, unsigned b_len) {
  // Two non-null maps of length zero compare equal, since memcmp over no bytes returns 0.
  return a && b && a_len == b_len && memcmp(a, b, a_len) == 0;
}
extern "C" int bmapz_is_any_set(const uint8_t *a, unsigned a_len, const uint8_t *b,
                                unsigned b_len) {
  if (!a || !b || a_len != b_len)
    return 0;
  for (unsigned i = 0; i < a_len; i++)
    if (a[i] & b[i])
      return 1;
  return 0;
}
extern "C" char *bmapz_format_id(const uint8_t *map, unsigned len, char *out, unsigned out_len) {
  if (!map || !out || !out_len)
    return nullptr;
  out[0] = 0;
  size_t used = 0;
  // Each byte is written as "%#x ", which prints zero as a plain "0". The loop stops once only the
  // terminator still fits, so the text is cut short: 0x00, 0x1f give "0 0x1f " in 16 bytes but "0
  // 0" in 4.
  for (unsigned i = 0; i < len && used + 1 < out_len; i++)
    used += size_t(snprintf_safe(out + used, out_len - used, "%#x ", map[i]));
  return out;
}

extern "C" int system_time_booted(struct timeval *tv) {
  // Reads a struct timeval through sysctl under this two-word name. With no sysctl linked it sets
  // errno to ENOENT and returns -1; otherwise it returns sysctl's own result.
  int mib[2] = {1, 21};
  size_t len = sizeof *tv;
  if (!sysctl)
    return errno = ENOENT, -1;
  return sysctl(mib, 2, tv, &len, nullptr, 0);
}

extern "C" time_t system_boottime(void) {
  struct timeval tv;
  // 0 is returned when the boot time can't be read.
  return system_time_booted(&tv) == 0 ? tv.tv_sec : 0;
}

namespace {
// Subtracts start from the current time, borrowing one second when the microseconds go negative:
// 10.2 s minus 8.5 s gives 2 s and -300000 µs, which becomes 1 s and 700000 µs. Returns -1 only
// when gettimeofday fails.
int diff_now(struct timeval *tv, const struct timeval &start) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0)
    return -1;
  tv->tv_sec = now.tv_sec - start.tv_sec;
  tv->tv_usec = now.tv_usec - start.tv_usec;
  if (tv->tv_usec < 0)
    tv->tv_sec--, tv->tv_usec += 1000000;
  return 0;
}
} // namespace

extern "C" int system_time_up(struct timeval *tv) {
  struct timeval boot;
  int rc = system_time_booted(&boot);
  // A positive code is negated, so each failure of system_time_up comes back negative.
  if (rc)
    return rc < 0 ? rc : -rc;
  return diff_now(tv, boot);
}

extern "C" int system_time_pfe_up(struct timeval *tv) {
  char path[4096];
  // The uptime is the age of the forwarding daemon's pid file, found under the system root.
  if (!sysroot_path("/var/run/brakd.pid", path, sizeof path))
    return -1;
  tavix::base::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return -1;
  // flock locks belong to an open file; if this nonblocking exclusive lock succeeds, no other open
  // of the file holds one, so the daemon is taken as not running.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Closing before errno is set keeps close from overwriting ESRCH, and it drops the lock just
    // taken.
    fd.reset(); // no chassis daemon holds the pid file
    errno = ESRCH;
    return -1;
  }
  struct stat st;
  struct timeval now;
  int rc = -1;
  if (fstat(fd.get(), &st) == 0 && gettimeofday(&now, nullptr) == 0) {
    // Whole seconds since the pid file was last modified; the microseconds are always 0.
    tv->tv_sec = now.tv_sec - st.st_mtime;
    tv->tv_usec = 0;
    rc = 0;
  }
  return rc;
}

namespace {
// Filled once per process by read_startup_words; g_read marks that both words were read.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
uint32_t g_base, g_size;
bool g_read;
// Each word is four bytes; any failure leaves g_base zero, which makes chassis_startup_time skip
// the published record.
void read_startup_words() {
  size_t len = 4;
  if (!sysctlbyname ||
      sysctlbyname("hw.chassis.startup_time_base", &g_base, &len, nullptr, 0) != 0) {
    g_base = 0;
    return;
  }
  len = 4;
  if (sysctlbyname("hw.chassis.startup_time_size", &g_size, &len, nullptr, 0) != 0) {
    g_base = g_size = 0;
    return;
  }
  g_read = true;
}
} // namespace

extern "C" int chassis_startup_time(struct timeval *tv) {
  // If pthread_once itself fails and the words were never read, they are read directly.
  if (pthread_once(&g_once, read_startup_words) != 0 && !g_read)
    read_startup_words();
  // The published record is used only when its advertised size is 16 and its seconds are nonzero;
  // otherwise the hw.chassis.startup_time sysctl and then the boot time are tried in turn.
  if (g_base && g_size == 16) {
    // The kernel publishes the record at this address of every process.
    const struct timeval *pub = reinterpret_cast<const struct timeval *>(uintptr_t(g_base));
    // The seconds come from the low 32 bits, sign-extended.
    tv->tv_sec = int32_t(uint32_t(pub->tv_sec));
    tv->tv_usec = pub->tv_usec;
    if (tv->tv_sec)
      return 0;
  }
  size_t len = sizeof *tv;
  if (sysctlbyname && sysctlbyname("hw.chassis.startup_time", tv, &len, nullptr, 0) == 0)
    return 0;
  int rc = system_time_booted(tv);
  // When the last fallback fails the result is zeroed, so callers never read stale fields.
  if (rc)
    memset(tv, 0, sizeof *tv);
  return rc;
}

extern "C" int chassis_time_up(struct timeval *tv) {
  struct timeval start;
  int rc = chassis_startup_time(&start);
  if (rc)
    return rc;
  // Same borrow as system_time_up, but measured from the chassis start rather than from boot.
  return diff_now(tv, start);
}
