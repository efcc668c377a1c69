/*
 * Counts allocations made between alloc_count_start and alloc_count_stop by interposing on
 * ddl_calloc and dbm_calloc and, outside AddressSanitizer builds, on malloc, calloc and realloc.
 * Each wrapper counts one call while g_on is set, then forwards the call. The arena wrappers look
 * up the next definition once with dlsym(RTLD_NEXT). In sanitizer builds, heap calls are counted
 * instead by the malloc hook, which is installed at start and removed at stop.
 */
#include "alloc_counter.h"

#include <dlfcn.h>
#include <stddef.h>

namespace {
bool g_on = false;
long g_heap = 0;
long g_arena = 0;

template <class Fn> Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {

void *ddl_calloc(void *db, size_t count, size_t size) {
  using Fn = void *(*)(void *, size_t, size_t);
  // Function-local static, so the lookup runs on the first call only.
  static Fn real = next<Fn>("ddl_calloc");
  if (g_on)
    g_arena++;
  return real(db, count, size);
}

void *dbm_calloc(void *db, size_t count, size_t size) {
  using Fn = void *(*)(void *, size_t, size_t);
  static Fn real = next<Fn>("dbm_calloc");
  if (g_on)
    g_arena++;
  return real(db, count, size);
}

#if defined(TAVIX_TEST_ASAN)
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                              void (*)(const volatile void *));
#else
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t n) {
  if (g_on)
    g_heap++;
  // Forwards to glibc's own entry point, so the wrapper never calls itself.
  return __libc_malloc(n);
}
void *calloc(size_t count, size_t n) {
  if (g_on)
    g_heap++;
  return __libc_calloc(count, n);
}
void *realloc(void *p, size_t n) {
  if (g_on)
    g_heap++;
  return __libc_realloc(p, n);
}
#endif

} // extern "C"

namespace tavix::testing {

#if defined(TAVIX_TEST_ASAN)
namespace {
void on_malloc(const volatile void *, size_t) {
  if (g_on)
    g_heap++;
}
void on_free(const volatile void *) {}
} // namespace
#endif

void alloc_count_start() {
  // Zeroed before counting turns on, so no counted call lands on stale totals.
  g_heap = g_arena = 0;
#if defined(TAVIX_TEST_ASAN)
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif
  g_on = true;
}

AllocCount alloc_count_stop() {
  g_on = false;
#if defined(TAVIX_TEST_ASAN)
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
#endif
  return AllocCount{g_heap, g_arena};
}

} // namespace tavix::testing
