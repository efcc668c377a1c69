// Registry of named platform hooks: a map from name to function and cookie,
// locked for lookups and changes; the hook itself runs unlocked.
#include "platform_hooks.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <tavix/base/annotated_mutex.h>

namespace {

struct Entry {
  platform_hook_fn fn;
  void *cookie;
};

// One process-wide instance, reached only through registry(). mu guards the map. The transparent
// std::less<> lets platform_hook_vcall look up a string_view without building a std::string.
struct Registry {
  tavix::base::Mutex mu;
  std::map<std::string, Entry, std::less<>> hooks TAVIX_GUARDED_BY(mu);
};

// A function-local static is built on first use, and C++11 makes that first construction
// thread-safe. Every caller therefore sees a constructed mutex and map.
Registry &registry() {
  static Registry r;
  return r;
}

} // namespace

extern "C" {

int platform_hook_register(const char *name, platform_hook_fn fn, void *cookie) {
  if (name == nullptr || *name == '\0' || fn == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Registry &r = registry();
  tavix::base::MutexLock g(r.mu);
  // operator[] inserts or overwrites, so registering a name again replaces both fn and cookie.
  r.hooks[name] = Entry{fn, cookie};
  return 0;
}

int platform_hook_unregister(const char *name) {
  Registry &r = registry();
  tavix::base::MutexLock g(r.mu);
  // erase returns the number removed; 0 means the name was never registered. A NULL name is also
  // reported as ENOENT.
  if (name == nullptr || r.hooks.erase(name) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int platform_hook_vcall(const char *name, int *result, va_list ap) {
  // result is cleared first, so every return except HANDLED leaves it at 0.
  if (result != nullptr)
    *result = 0;
  if (name == nullptr) {
    errno = EINVAL;
    return PLATFORM_HOOK_FAILED;
  }
  platform_hook_arg_t args[PLATFORM_HOOK_MAX_ARGS];
  size_t n = 0;
  // Reads name/pointer pairs until a NULL name. With a limit of 16, a 17th name fails here before
  // its value is read, and no hook runs.
  for (;;) {
    const char *an = va_arg(ap, const char *);
    if (an == nullptr)
      break;
    if (n == PLATFORM_HOOK_MAX_ARGS) {
      errno = EINVAL;
      return PLATFORM_HOOK_FAILED;
    }
    args[n].pha_name = an;
    args[n].pha_value = va_arg(ap, void *);
    ++n;
  }
  // The entry is copied out under the lock and the lock is released before the call. A hook can
  // then register or unregister, itself included, without deadlock, and the copy stays usable if
  // the entry is erased meanwhile.
  Entry e;
  {
    Registry &reg = registry();
    tavix::base::MutexLock g(reg.mu);
    auto it = reg.hooks.find(std::string_view(name));
    if (it == reg.hooks.end())
      return PLATFORM_HOOK_UNHANDLED;
    e = it->second;
  }
  int answer = 0;
  int r = e.fn(name, e.cookie, args, n, &answer);
  // Any other return value is mapped to FAILED, for example 42. errno is left untouched and the
  // hook's answer is dropped.
  if (r != PLATFORM_HOOK_HANDLED && r != PLATFORM_HOOK_UNHANDLED)
    r = PLATFORM_HOOK_FAILED;
  if (r == PLATFORM_HOOK_HANDLED && result != nullptr)
    *result = answer;
  return r;
}

int platform_hook_call(const char *name, int *result, ...) {
  va_list ap;
  va_start(ap, result);
  int r = platform_hook_vcall(name, result, ap);
  va_end(ap);
  return r;
}

// A linear scan where the first matching name wins. Entries with a NULL name are skipped.
void *platform_hook_arg(const platform_hook_arg_t *args, size_t nargs, const char *name) {
  if (args == nullptr || name == nullptr)
    return nullptr;
  for (size_t i = 0; i < nargs; ++i)
    if (args[i].pha_name != nullptr && std::strcmp(args[i].pha_name, name) == 0)
      return args[i].pha_value;
  return nullptr;
}

} // extern "C"
