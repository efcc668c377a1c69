// sysctlbyname(3) and sysctl(3) over in-process nodes, the file store and a
// few host values. The node registry is guarded by one mutex; a handler is
// called without it, so a handler may register or read other names.
#include "store_file.h"
#include "sysctl_store.h"
#include "tavix/base/annotated_mutex.h"

#include <tavix/base/fnv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using tavix::store::Entry;
using tavix::store::Ns;

// A copy of one registration. by_name copies it out of g_nodes under g_mu, then calls handler with
// arg after the lock is released.
struct Node {
  int kind;
  int flags;
  sysctl_node_handler_t handler;
  void *arg;
};

tavix::base::Mutex g_mu;
// std::less<> lets find() take a std::string_view without building a std::string.
std::map<std::string, Node, std::less<>> g_nodes TAVIX_GUARDED_BY(g_mu);

// ---- Host values ---------------------------------------------------------

bool host_value(std::string_view name, Entry &e) {
  // Strings carry their NUL, the same form normalise() stores.
  auto str = [&](const std::string &s) {
    e.kind = SYSCTL_KIND_STRING;
    e.value.assign(s.begin(), s.end());
    e.value.push_back('\0');
  };
  // Stores v's bytes in host order. The width comes from v's type: 4 for int32_t and 8 for
  // uint64_t, matching kind_width() for the kinds passed.
  auto num = [&](int kind, auto v) {
    e.kind = kind;
    e.value.resize(sizeof v);
    std::memcpy(e.value.data(), &v, sizeof v);
  };
  // Marked read-only; by_name refuses any write to a host name with EPERM before looking at these
  // flags anyway.
  e.flags = SYSCTL_STORE_RDONLY;
  struct utsname u;
  if (name == "kern.ostype" || name == "kern.osrelease" || name == "kern.version" ||
      name == "kern.hostname" || name == "hw.machine") {
    // A uname failure makes the name unknown, so by_name returns ENOENT.
    if (uname(&u) != 0)
      return false;
    if (name == "kern.ostype")
      str(u.sysname);
    else if (name == "kern.osrelease")
      str(u.release);
    else if (name == "kern.hostname")
      str(u.nodename);
    else if (name == "hw.machine")
      str(u.machine);
    else // the kernel's layout: "<system> <release>: <date>\n    <user>@<host>:<path>\n"
      str(std::string(u.sysname) + " " + u.release + ": " + u.version + "\n    root@" + u.nodename +
          ":/usr/src/sys\n");
    return true;
  }
  if (name == "kern.boottime") {
    // 16-byte time value: seconds and microseconds of the boot instant.
    struct timespec real, boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // The boot instant is wall-clock now minus time since boot. Working in total nanoseconds
    // absorbs a negative nanosecond difference. Example: real 1000 s + 0.2 s and boot 50 s + 0.5 s
    // give 949700000000 ns, so tv = {949, 700000}.
    int64_t ns = (int64_t{real.tv_sec} - boot.tv_sec) * 1000000000 + (real.tv_nsec - boot.tv_nsec);
    int64_t tv[2] = {ns / 1000000000, (ns % 1000000000) / 1000};
    e.kind = SYSCTL_KIND_OPAQUE;
    e.value.resize(sizeof tv);
    std::memcpy(e.value.data(), tv, sizeof tv);
    return true;
  }
  if (name == "hw.ncpu") {
    num(SYSCTL_KIND_INT, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    return true;
  }
  if (name == "hw.pagesize") {
    num(SYSCTL_KIND_INT, static_cast<int32_t>(sysconf(_SC_PAGESIZE)));
    return true;
  }
  if (name == "hw.physmem" || name == "hw.usermem") {
    struct sysinfo si;
    if (sysinfo(&si) != 0)
      return false;
    // FreeBSD's user memory is physical memory less wired pages; Linux does
    // not report wired pages, so both names give the physical memory.
    num(SYSCTL_KIND_ULONG, uint64_t{si.totalram} * si.mem_unit);
    return true;
  }
  if (name == "vendor.kern.proc.all") {
    // The vendor process snapshot: one 1088-byte record per live process, its
    // first word the record size and the word at byte 72 the process id. The
    // other fields belong to the kernel and stay zero here.
    constexpr size_t kRec = 1088;
    DIR *d = opendir("/proc");
    if (d == nullptr)
      return false;
    e.kind = SYSCTL_KIND_OPAQUE;
    e.value.clear();
    while (struct dirent *de = readdir(d)) {
      char *end;
      long pid = std::strtol(de->d_name, &end, 10);
      // Only all-digit entries name processes. "self" stops strtol at 's' and is skipped, and an
      // empty or "0" name gives pid 0.
      if (*end != '\0' || pid <= 0)
        continue;
      size_t off = e.value.size();
      // resize zero-fills the new record, so only the size word and the pid at byte 72 are set.
      // Three processes give 3264 bytes.
      e.value.resize(off + kRec);
      uint32_t size = kRec, p32 = static_cast<uint32_t>(pid);
      std::memcpy(&e.value[off], &size, 4);
      std::memcpy(&e.value[off + 72], &p32, 4);
    }
    closedir(d);
    return true;
  }
  return false;
}

// The names host_value() answers, listed again so that sysctl() and sysctlnametomib() find them
// without a store file. The two lists must be kept in step.
constexpr const char *kHostNames[] = {"kern.ostype",   "kern.osrelease",      "kern.version",
                                      "kern.hostname", "kern.boottime",       "hw.machine",
                                      "hw.ncpu",       "hw.pagesize",         "hw.physmem",
                                      "hw.usermem",    "vendor.kern.proc.all"};

// ---- MIBs ----------------------------------------------------------------

struct WellKnown {
  const char *name;
  int number; // the last component's number; the prefix resolves on its own
};
// Keys are whole dotted prefixes, not single words: "vendor.kern.proc.all" resolves through
// "vendor", "vendor.kern", "vendor.kern.proc" and itself to {2048, 1, 14, 8}.
constexpr WellKnown kWellKnown[] = {
    {"kern", CTL_KERN},
    {"hw", CTL_HW},
    {"vm", 2},
    {"vfs", 3},
    {"net", 4},
    {"debug", 5},
    {"machdep", 7},
    {"user", 8},
    {"vendor", CTL_VENDOR},
    {"kern.ostype", KERN_OSTYPE},
    {"kern.osrelease", KERN_OSRELEASE},
    {"kern.osrevision", 3},
    {"kern.version", KERN_VERSION},
    {"kern.maxvnodes", 5},
    {"kern.maxproc", 6},
    {"kern.maxfiles", 7},
    {"kern.argmax", 8},
    {"kern.securelevel", 9},
    {"kern.hostname", KERN_HOSTNAME},
    {"kern.hostid", 11},
    {"kern.clockrate", 12},
    {"kern.proc", KERN_PROC},
    {"kern.boottime", KERN_BOOTTIME},
    {"kern.domainname", 22},
    {"kern.osreldate", 24},
    {"hw.machine", HW_MACHINE},
    {"hw.model", 2},
    {"hw.ncpu", HW_NCPU},
    {"hw.byteorder", 4},
    {"hw.physmem", HW_PHYSMEM},
    {"hw.usermem", HW_USERMEM},
    {"hw.pagesize", HW_PAGESIZE},
    {"hw.machine_arch", 11},
    {"hw.realmem", 12},
    {"vendor.kern", CTL_KERN},
    {"vendor.kern.proc", KERN_PROC},
    {"vendor.kern.proc.all", KERN_PROC_PROC},
};

// Derived numbers start at 0x1000, above every number in kWellKnown (the largest is CTL_VENDOR,
// 2048), so a hashed component cannot take a table number.
constexpr int kAutoStart = 0x1000;

int component_number(std::string_view prefix) {
  for (const auto &w : kWellKnown)
    if (prefix == w.name)
      return w.number;
  // The hash covers the whole prefix, so one word under two parents may get two numbers. h %
  // (0x7fffffff - 0x1000) plus 0x1000 lands in 0x1000..0x7ffffffe. The result depends only on the
  // bytes, so it is the same in every process.
  uint32_t h = tavix::base::fnv1a(prefix);
  return kAutoStart + static_cast<int>(h % (0x7fffffffu - kAutoStart));
}

// "hw.ncpu" gives the prefix "hw" (6), then the whole name (3, since substr with npos takes the
// rest), so {6, 3}. A name without dots gives one component.
std::vector<int> mib_of(std::string_view name) {
  std::vector<int> mib;
  size_t pos = 0;
  while (true) {
    size_t dot = name.find('.', pos);
    mib.push_back(component_number(name.substr(0, dot)));
    if (dot == std::string_view::npos)
      break;
    pos = dot + 1;
  }
  return mib;
}

// Every leaf name this process can see: registered, stored and host names.
std::vector<std::string> visible_names() {
  // A name may be both stored and a host name, hence the sort and unique. The lock is held only
  // while the node names are copied.
  std::vector<std::string> names = tavix::store::list(Ns::sysctl);
  {
    tavix::base::LockGuard<tavix::base::Mutex> lk(g_mu);
    for (const auto &[n, node] : g_nodes)
      names.push_back(n);
  }
  for (const char *n : kHostNames)
    names.emplace_back(n);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// ---- Reading and writing one name ----------------------------------------

// Copies a value out with FreeBSD's rules; returns 0 or an errno value.
int copy_out(const Entry &e, void *oldp, size_t *oldlenp) {
  // Without oldlenp there is nowhere to report a length, so nothing is copied and the call
  // succeeds.
  if (oldlenp == nullptr)
    return 0;
  const unsigned char *src = e.value.data();
  size_t len = e.value.size();
  unsigned char narrow[4];
  // Narrowing applies only to a real buffer of exactly 4 bytes; a size query (oldp null) still
  // reports 8.
  if ((e.kind == SYSCTL_KIND_LONG || e.kind == SYSCTL_KIND_ULONG) && oldp != nullptr &&
      *oldlenp == 4) {
    // A 32-bit caller's long: 4 bytes, saturated rather than wrapped.
    if (e.kind == SYSCTL_KIND_LONG) {
      int64_t v;
      std::memcpy(&v, src, 8);
      // Example: 5000000000 becomes 2147483647 as long and 4294967295 as ulong; -5000000000
      // becomes INT32_MIN.
      int32_t n = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      std::memcpy(narrow, &n, 4);
    } else {
      uint64_t v;
      std::memcpy(&v, src, 8);
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
      std::memcpy(narrow, &n, 4);
    }
    src = narrow;
    len = 4;
  }
  if (oldp == nullptr) {
    *oldlenp = len;
    return 0;
  }
  // Example: "abc\0" into a 2-byte buffer copies "ab", sets *oldlenp to 4 and returns ENOMEM.
  if (*oldlenp < len) {
    std::memcpy(oldp, src, *oldlenp);
    *oldlenp = len;
    return ENOMEM;
  }
  std::memcpy(oldp, src, len);
  *oldlenp = len;
  return 0;
}

// The stored form of a write to a name of the given kind, or EINVAL.
int new_value(int kind, const void *newp, size_t newlen, std::vector<unsigned char> &out) {
  // Sign-extends for long and zero-extends for ulong: the 4 bytes of -1 store -1 as long and
  // 4294967295 as ulong. Any other length goes to normalise(), which needs 8.
  if ((kind == SYSCTL_KIND_LONG || kind == SYSCTL_KIND_ULONG) && newlen == 4) {
    int64_t v;
    if (kind == SYSCTL_KIND_LONG) {
      int32_t n;
      std::memcpy(&n, newp, 4);
      v = n;
    } else {
      uint32_t n;
      std::memcpy(&n, newp, 4);
      v = n;
    }
    out.resize(8);
    std::memcpy(out.data(), &v, 8);
    return 0;
  }
  return tavix::store::normalise(kind, newp, newlen, out) ? 0 : EINVAL;
}

int by_name(std::string_view name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
  if (!tavix::store::valid_name(name))
    return ENOENT;
  Node node{};
  bool registered = false;
  {
    tavix::base::LockGuard<tavix::base::Mutex> lk(g_mu);
    auto it = g_nodes.find(name);
    if (it != g_nodes.end()) {
      node = it->second;
      registered = true;
    }
  }
  if (registered) {
    // A read-only node refuses any write with EPERM before its handler runs.
    if (newp != nullptr && (node.flags & SYSCTL_STORE_RDONLY))
      return EPERM;
    // The handler works on a local length, and the caller's *oldlenp changes only on 0 or ENOMEM.
    // Without oldlenp, the handler gets oldp null and length 0.
    size_t len = oldlenp != nullptr ? *oldlenp : 0;
    int r = node.handler(node.arg, oldlenp != nullptr ? oldp : nullptr, &len, newp, newlen);
    if (oldlenp != nullptr && (r == 0 || r == ENOMEM))
      *oldlenp = len;
    return r;
  }
  Entry e;
  int r = tavix::store::read(Ns::sysctl, name, e);
  // Only a missing store file falls back to the host. EIO from a malformed file is returned, so
  // that file hides the host value of its name.
  if (r == ENOENT) {
    if (!host_value(name, e))
      return ENOENT;
    if (newp != nullptr)
      return EPERM;
    return copy_out(e, oldp, oldlenp);
  }
  if (r != 0)
    return r;
  if (newp != nullptr && (e.flags & SYSCTL_STORE_RDONLY))
    return EPERM;
  std::vector<unsigned char> nv;
  // The new value is checked before copy_out, so a rejected write leaves the caller's buffer
  // untouched.
  if (newp != nullptr && (r = new_value(e.kind, newp, newlen, nv)) != 0)
    return r;
  // The old value goes out first, as the kernel returns it before the write.
  r = copy_out(e, oldp, oldlenp);
  // An ENOMEM from copy_out also cancels the write; the write keeps the stored kind and flags.
  if (r != 0 || newp == nullptr)
    return r;
  return tavix::store::write(Ns::sysctl, name, e.kind, e.flags, nv.data(), nv.size());
}

// Turns an errno value into the libc convention: 0, or -1 with errno set.
int result(int r) {
  if (r == 0)
    return 0;
  errno = r;
  return -1;
}

} // namespace

extern "C" int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                            size_t newlen) {
  if (name == nullptr)
    return result(EINVAL);
  return result(by_name(name, oldp, oldlenp, newp, newlen));
}

extern "C" int sysctl(const int *mib, unsigned int miblen, void *oldp, size_t *oldlenp,
                      const void *newp, size_t newlen) {
  // At least two components are required, so a top-level number alone never names a value here.
  if (mib == nullptr || miblen < 2 || miblen > SYSCTL_MIB_MAX)
    return result(EINVAL);
  std::vector<int> want(mib, mib + miblen);
  // O(names) search; the store holds a few hundred names at most.
  std::string found;
  // Each visible name's MIB is derived afresh and compared whole, so a shorter or longer MIB never
  // matches.
  for (const auto &n : visible_names()) {
    if (mib_of(n) == want) {
      if (!found.empty())
        return result(EIO); // two names share a derived number: refuse to guess
      found = n;
    }
  }
  if (found.empty())
    return result(ENOENT);
  return result(by_name(found, oldp, oldlenp, newp, newlen));
}

extern "C" int sysctlnametomib(const char *name, int *mibp, size_t *sizep) {
  if (name == nullptr || mibp == nullptr || sizep == nullptr)
    return result(EINVAL);
  std::string_view n(name);
  if (!tavix::store::valid_name(n))
    return result(ENOENT);
  bool known = false;
  for (const auto &v : visible_names()) {
    // A prefix counts only at a dot boundary: "kern" is known through "kern.ostype", but "ker" is
    // not.
    if (v == n || (v.size() > n.size() && v.compare(0, n.size(), n) == 0 && v[n.size()] == '.')) {
      known = true;
      break;
    }
  }
  if (!known)
    return result(ENOENT);
  std::vector<int> mib = mib_of(n);
  // A too-small array fails with ENOMEM before anything is written, leaving *sizep as passed.
  if (mib.size() > *sizep)
    return result(ENOMEM);
  std::copy(mib.begin(), mib.end(), mibp);
  *sizep = mib.size();
  return 0;
}

extern "C" int sysctl_store_set(const char *name, int kind, const void *value, size_t len,
                                int flags) {
  // Negative flags are refused before the cast to uint32_t; store::write checks the name, the kind
  // and any other flag bits.
  if (name == nullptr || flags < 0)
    return result(EINVAL);
  return result(
      tavix::store::write(Ns::sysctl, name, kind, static_cast<uint32_t>(flags), value, len));
}

extern "C" int sysctl_store_remove(const char *name) {
  if (name == nullptr)
    return result(EINVAL);
  return result(tavix::store::remove(Ns::sysctl, name));
}

extern "C" int sysctl_node_register(const char *name, int kind, int flags,
                                    sysctl_node_handler_t handler, void *arg) {
  if (name == nullptr || handler == nullptr || !tavix::store::valid_name(name) ||
      tavix::store::kind_width(kind) < 0)
    return result(EINVAL);
  tavix::base::LockGuard<tavix::base::Mutex> lk(g_mu);
  // emplace never replaces an existing node, so registering a name again fails until it is
  // unregistered.
  if (!g_nodes.emplace(name, Node{kind, flags, handler, arg}).second)
    return result(EEXIST);
  return 0;
}

extern "C" int sysctl_node_unregister(const char *name) {
  if (name == nullptr)
    return result(EINVAL);
  tavix::base::LockGuard<tavix::base::Mutex> lk(g_mu);
  auto it = g_nodes.find(std::string_view(name));
  if (it == g_nodes.end())
    return result(ENOENT);
  g_nodes.erase(it);
  return 0;
}

extern "C" int sysctl_fixture_load(const char *path, char *err, size_t errlen) {
  return tavix::store::fixture_load(Ns::sysctl, path, err, errlen);
}

extern "C" const char *sysctl_store_last_error(void) {
  return tavix::store::last_error().c_str();
}
