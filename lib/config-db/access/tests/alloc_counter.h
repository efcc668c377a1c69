// Counts what a stretch of code allocates: heap blocks (malloc and its
// relatives) and blocks of the configuration library's allocators
// (ddl_calloc, dbm_calloc: the process arena and database heaps). The
// library's calls into those allocators go through the dynamic linker, so
// the program that links this file sees them (it must export its symbols:
// ENABLE_EXPORTS). Heap blocks are counted through the sanitizer's hooks in
// sanitizer builds and by wrapping the C library's allocator otherwise.
#ifndef TAVIX_LIB_CONFIG_DB_ACCESS_TESTS_ALLOC_COUNTER_H
#define TAVIX_LIB_CONFIG_DB_ACCESS_TESTS_ALLOC_COUNTER_H

// Defined in AddressSanitizer builds: g++ defines __SANITIZE_ADDRESS__, clang
// answers __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_TEST_ASAN 1
#endif
#endif

namespace tavix::testing {

struct AllocCount {
  long heap;  // malloc, calloc, realloc
  long arena; // ddl_calloc and dbm_calloc
};

// Starts counting from zero; stop returns what was counted in between.
// Not reentrant, one thread.
void alloc_count_start();
AllocCount alloc_count_stop();

} // namespace tavix::testing

#endif
