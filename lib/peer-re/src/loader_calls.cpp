// The two calls the static C++ runtime makes into the dynamic loader: the
// exception machinery's thread-local state goes through __tls_get_addr, and
// the unwinder finds a frame's tables with _dl_find_object. Both live in the
// loader (ld-linux), not in the C library, so linking them directly would
// name the loader as a needed library. These hidden definitions take the
// runtime's calls inside the library and hand each to the loader's own
// function, found by name through the C library's dlsym; the loader is in
// every process, so nothing is lost but the extra needed entry.
//
// Neither is exported (the version script keeps them local), so dlsym never
// finds these copies instead of the loader's.
#include <dlfcn.h>

namespace {

using tls_get_addr_fn = void *(*)(void *);
using find_object_fn = int (*)(void *, struct dl_find_object *);

template <typename F> F loader_function(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

} // namespace

// The argument is the runtime's module and offset pair (tls_index).
extern "C" __attribute__((visibility("hidden"))) void *__tls_get_addr(void *index) {
  static const tls_get_addr_fn real = loader_function<tls_get_addr_fn>("__tls_get_addr");
  return real(index);
}

// -1 (not found) when the loader has no such function: the unwinder then
// finds no frame, as it would for code without unwind tables.
extern "C" __attribute__((visibility("hidden"))) int
_dl_find_object(void *pc, struct dl_find_object *result) noexcept {
  static const find_object_fn real = loader_function<find_object_fn>("_dl_find_object");
  return real != nullptr ? real(pc, result) : -1;
}
