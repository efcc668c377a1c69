// Privilege helpers: the effective user id moves between the real and the
// saved set-user-id; neither of those ever changes here.
#include "privilege.h"

#include <unistd.h>

namespace {

// Makes `target` the effective user id unless it already is.
int become(uid_t target) {
  if (geteuid() == target)
    return 0;
  return seteuid(target);
}

} // namespace

extern "C" int priv_raise(void) {
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0)
    return -1;
  return become(saved);
}

extern "C" int priv_lower(void) {
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0)
    return -1;
  return become(real);
}
