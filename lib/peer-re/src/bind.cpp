// The binding table (see bind.h). Each slot is looked up the first time it is
// asked for and the answer kept; a name the process lacks is looked up again
// on the next use, so a host that registers late still binds.
#include "bind.h"

#include <dlfcn.h>
#include <syslog.h>

namespace tavix::dovar {
namespace {

constexpr const char *kNames[kBindCount] = {
#define DOVAR_NAME(n) #n,
    DOVAR_BOUND_NAMES(DOVAR_NAME)
#undef DOVAR_NAME
};

} // namespace

void *g_bound_slots[kBindCount];

void *bind_lookup(BoundId id) {
  g_bound_slots[id] = dlsym(RTLD_DEFAULT, kNames[id]);
  return g_bound_slots[id];
}

void *bind_lookup_reported(BoundId id) {
  void *p = bind_lookup(id);
  if (p == nullptr) {
    syslog(LOG_ERR, "libdovar: %s is not defined in this process", kNames[id]);
    if (id != kBind_tavs_error) {
      if (auto err = reinterpret_cast<decltype(&::tavs_error)>(bound_quiet(kBind_tavs_error)))
        err("libdovar: %s is not defined in this process", kNames[id]);
    }
  }
  return p;
}

void *bound_data(const char *name) {
  return dlsym(RTLD_DEFAULT, name);
}

} // namespace tavix::dovar
