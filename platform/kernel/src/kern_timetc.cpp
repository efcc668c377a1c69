// The tick counter: the host's monotonic clock in nanoseconds until a test
// freezes it at a value of its own; then it moves only when told.
#include <time.h>

#include <kern/timetc.h>

namespace {

constexpr uint64_t kNsecFrequency = 1000000000ULL;

int frozen; // 1 once a test set the counter
uint64_t counter;
uint64_t frequency = kNsecFrequency;

} // namespace

extern "C" {

uint64_t cpu_ticks(void) {
  if (__atomic_load_n(&frozen, __ATOMIC_ACQUIRE)) {
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * kNsecFrequency + (uint64_t)ts.tv_nsec;
}

uint64_t tc_getfrequency(void) {
  return __atomic_load_n(&frequency, __ATOMIC_RELAXED);
}

void kern_cpu_ticks_set(uint64_t value, uint64_t freq) {
  __atomic_store_n(&counter, value, __ATOMIC_RELAXED);
  if (freq != 0) {
    __atomic_store_n(&frequency, freq, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&frozen, 1, __ATOMIC_RELEASE);
}

void kern_cpu_ticks_advance(uint64_t n) {
  __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED);
}

} // extern "C"
