// The vendor call-gate module, served from the sysctl store. Module ids are
// positions in a small fixed list of the gate modules this system knows.
#include "modgate.h"

#include "sysctl_store.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The entry at index i is module id i + 1, the id that modfind returns and modstat takes.
constexpr const char *kModules[] = {"sys/qvtrsys", "sys32/qvtrsys"};

// Turns each '/' into '.', so "sys32/qvtrsys" gives "kern.modgate.sys32.qvtrsys".
std::string store_key(const char *modname) {
  std::string k = "kern.modgate.";
  for (const char *p = modname; *p; p++)
    k.push_back(*p == '/' ? '.' : *p);
  return k;
}

// A value whose size is not that of an int counts as absent.
bool read_int(const char *name, int &v) {
  size_t len = sizeof v;
  return sysctlbyname(name, &v, &len, nullptr, 0) == 0 && len == sizeof v;
}

// A module counts as loaded exactly when its key holds an int, and that int is its system-call
// number.
bool module_number(const char *modname, int &number) {
  return read_int(store_key(modname).c_str(), number);
}

// Operation numbers of the vendor gate.
enum { kFipsError = 6, kCpusetAdd = 14, kCpusetDelete = 15, kFipsSet = 16, kFipsGet = 17 };

struct fips_error_arg {
  uint32_t code;
  uint32_t length;
  const char *message;
};

// Failures are reported differently per operation: -1 for the level query and for a failed cpuset
// counter, an errno value for the others.
int run_op(int op, void *arg) {
  switch (op) {
  case kFipsGet: {
    int level;
    if (arg == nullptr || !read_int("kern.fips_level", level))
      return -1;
    *static_cast<int *>(arg) = level;
    return 0;
  }
  case kFipsSet: {
    if (arg == nullptr)
      return EINVAL;
    int level = *static_cast<int *>(arg);
    return sysctl_store_set("kern.fips_level", SYSCTL_KIND_INT, &level, sizeof level, 0) == 0
               ? 0
               : errno;
  }
  case kFipsError: {
    auto *fe = static_cast<const fips_error_arg *>(arg);
    if (fe == nullptr)
      return EINVAL;
    // At most 255 message bytes are stored, fewer if the text ends sooner, while the length field
    // keeps the caller's value; a length of 300 gives a 263-byte record.
    uint32_t len = fe->length > 255 ? 255 : fe->length;
    std::vector<unsigned char> rec(8 + len);
    std::memcpy(rec.data(), &fe->code, 4);
    std::memcpy(rec.data() + 4, &fe->length, 4);
    if (fe->message != nullptr)
      std::memcpy(rec.data() + 8, fe->message, strnlen(fe->message, len));
    // The store's result is not checked, so this operation reports success either way.
    sysctl_store_set("kern.modgate.fips_error", SYSCTL_KIND_OPAQUE, rec.data(), rec.size(), 0);
    return 0;
  }
  case kCpusetAdd: {
    // An absent counter reads as 0, so the first id handed out is 1.
    int next = 0;
    read_int("kern.modgate.cpuset.next", next);
    next++;
    if (sysctl_store_set("kern.modgate.cpuset.next", SYSCTL_KIND_INT, &next, sizeof next, 0) != 0)
      return -1;
    return next;
  }
  case kCpusetDelete: {
    if (arg == nullptr)
      return EINVAL;
    int id = *static_cast<int *>(arg);
    int last = 0;
    read_int("kern.modgate.cpuset.next", last);
    // Membership is not tracked: any id from 1 to the counter exists, so with the counter at 3, id
    // 2 gives 0 and id 4 gives ESRCH.
    return id > 0 && id <= last ? 0 : ESRCH;
  }
  default:
    errno = EINVAL;
    return -1;
  }
}

} // namespace

// An unlisted name and a listed but unloaded one both end in ENOENT.
extern "C" int modfind(const char *modname) {
  int number;
  if (modname != nullptr)
    for (size_t i = 0; i < sizeof kModules / sizeof kModules[0]; i++)
      if (std::strcmp(modname, kModules[i]) == 0 && module_number(modname, number))
        return static_cast<int>(i) + 1;
  errno = ENOENT;
  return -1;
}

extern "C" int modstat(int modid, struct module_stat *stat) {
  if (stat == nullptr || stat->version != 48) {
    errno = EINVAL;
    return -1;
  }
  int number;
  // The store is read again, so a module unloaded since modfind is refused.
  if (modid < 1 || modid > static_cast<int>(sizeof kModules / sizeof kModules[0]) ||
      !module_number(kModules[modid - 1], number)) {
    errno = ENOENT;
    return -1;
  }
  // Zeroing first and copying one byte short keeps the name terminated.
  std::memset(stat->name, 0, sizeof stat->name);
  std::strncpy(stat->name, kModules[modid - 1], sizeof stat->name - 1);
  stat->refs = 1;
  stat->id = modid;
  stat->data.intval = number;
  return 0;
}

// The store is read on every call, so setting or removing a key takes effect at once; when two
// modules hold the same number, the first listed one matches.
extern "C" int modgate_syscall(int number, int op, void *arg) {
  for (const char *m : kModules) {
    int n;
    if (module_number(m, n) && n == number)
      return run_op(op, arg);
  }
  errno = ENOSYS;
  return -1;
}
