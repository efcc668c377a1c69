// Resource-usage snapshots and the time-zone reset: small stand-ins for the
// in-house helpers a library calls around opening its databases. Snapshots
// are kept in memory only; nothing is written out.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "compat.h"
#include <tavix/base/annotated_mutex.h>

namespace {

struct Snapshot {
  char tag[64];
  char note[192];
  struct rusage usage;
};

constexpr size_t kRing = 16;
tavix::base::Mutex g_mu;
Snapshot g_ring[kRing] TAVIX_GUARDED_BY(g_mu);
unsigned long g_taken TAVIX_GUARDED_BY(g_mu);

} // namespace

extern "C" void ru_snapshot(const char *tag, const char *fmt, ...) {
  Snapshot s{};
  snprintf(s.tag, sizeof s.tag, "%s", tag ? tag : "");
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s.note, sizeof s.note, fmt, ap);
    va_end(ap);
  }
  getrusage(RUSAGE_SELF, &s.usage);
  tavix::base::MutexLock lock(g_mu);
  g_ring[g_taken % kRing] = s;
  g_taken++;
}

extern "C" unsigned long ru_snapshot_count(void) {
  tavix::base::MutexLock lock(g_mu);
  return g_taken;
}

extern "C" void ru_snapshot_tag(char *buf, size_t size) {
  if (!buf || size == 0)
    return;
  tavix::base::MutexLock lock(g_mu);
  snprintf(buf, size, "%s", g_taken ? g_ring[(g_taken - 1) % kRing].tag : "");
}

extern "C" void tzunset(void) {
  tzset();
}
