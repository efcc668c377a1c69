// FIPS level, crypto mode and process services behind the vendor call gate.
// The caches are plain process-wide ints filled on first use; concurrent first
// callers may both ask the kernel and store the same answer.
#include "fips_mode.h"

#include "modgate.h"
#include "sysctl_store.h"
#include "sysroot.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_fips_level = FIPS_LEVEL_UNKNOWN;
int g_lc_fips = -1;
int g_optest = -1;

// FreeBSD's module status version for the record modstat fills.
constexpr int kModStatVersion = 48;

// The verified open of a marker file. FreeBSD opens it with O_VERIFY, which
// only succeeds for files the verified-execution fingerprints accept; this
// platform has no such check, so a regular file that opens for reading counts.
int verified_marker(const char *path) {
  std::string p = tavix::sysroot_path(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return 0;
  struct stat st;
  int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return ok;
}

int query_level() {
  int level = 0;
  return qvtrsys(QVTRSYS_OP_FIPS_GET, &level) == -1 ? -3 : level;
}

int cached_level() {
  if (g_fips_level == FIPS_LEVEL_UNKNOWN)
    g_fips_level = query_level();
  return g_fips_level;
}

int kinfo_pid(const void *rec) {
  int32_t pid;
  std::memcpy(&pid, static_cast<const char *>(rec) + TAVIX_KINFO_PROC_PID_OFFSET, sizeof pid);
  return pid;
}

} // namespace

extern "C" int kinfo_pid_compare(const void *a, const void *b) {
  return kinfo_pid(a) - kinfo_pid(b);
}

extern "C" int qvtrsys(int op, void *arg) {
  int compat = 0;
  size_t len = sizeof compat;
  const char *modname = "sys/qvtrsys";
  if (sysctlbyname("kern.iscompat32", &compat, &len, nullptr, 0) == 0 && compat != 0)
    modname = "sys32/qvtrsys";
  int modid = modfind(modname);
  if (modid < 0)
    return -1;
  struct module_stat stat;
  std::memset(&stat, 0, sizeof stat);
  stat.version = kModStatVersion;
  if (modstat(modid, &stat) != 0)
    return -1;
  return modgate_syscall(stat.data.intval, op, arg);
}

extern "C" void fips_error(int code, const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n < 0)
    n = 0;
  qvtrsys_fips_error_t fe;
  fe.fe_code = static_cast<uint32_t>(code);
  fe.fe_length = n >= 255 ? 255 : static_cast<uint32_t>(n);
  fe.fe_message = msg;
  qvtrsys(QVTRSYS_OP_FIPS_ERROR, &fe);
  abort();
}

extern "C" int fips_level(void) {
  return cached_level();
}

extern "C" int sys_fips_level(void) {
  return query_level();
}

extern "C" int sys_fips_level_set(int level) {
  int word = level;
  int r = qvtrsys(QVTRSYS_OP_FIPS_SET, &word);
  if (r != 0)
    return r;
  g_fips_level = word < 0 ? FIPS_LEVEL_UNKNOWN : word;
  return 0;
}

extern "C" int fips_level_set(int level) __attribute__((alias("sys_fips_level_set")));

extern "C" void setMyFipsLevel(int level) {
  g_fips_level = level < 0 ? FIPS_LEVEL_UNKNOWN : level;
}

extern "C" int qeks_crypto_mode(void) {
  int level = cached_level();
  return level > 0 ? 2 : level == 0 ? 3 : 0;
}

extern "C" int qeks_support_is(void) __attribute__((alias("qeks_crypto_mode")));
extern "C" int __qeks_support_is(void) __attribute__((alias("qeks_crypto_mode")));

extern "C" int is_fips_lc_fips(void) {
  if (g_lc_fips < 0)
    g_lc_fips = verified_marker("/etc/rc.fips");
  return g_lc_fips;
}

extern "C" int is_fips_optest(void) {
  if (g_optest < 0)
    g_optest = verified_marker("/opt/etc/rc.fips-optest");
  return g_optest;
}

extern "C" int cpuset_add(int *id) {
  if (id == nullptr)
    return -1;
  *id = qvtrsys(QVTRSYS_OP_CPUSET_ADD, nullptr);
  return 0;
}

extern "C" int cpuset_delete(int id) {
  if (id == 0)
    return EINVAL;
  int word = id;
  return qvtrsys(QVTRSYS_OP_CPUSET_DELETE, &word);
}

extern "C" void *tavix_kinfo_getallproc(int *count) {
  const int mib[4] = {TAVIX_VENDOR_MIB, 1, 14, 8};
  size_t size = 0;
  if (sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0 || size % TAVIX_KINFO_PROC_SIZE != 0)
    return nullptr;
  auto fail = [&](void *buf) -> void * {
    std::free(buf);
    if (count != nullptr)
      *count = 0;
    return nullptr;
  };
  // Room for processes started between the two reads.
  size_t room = size + 64 * TAVIX_KINFO_PROC_SIZE;
  void *buf = std::malloc(room);
  if (buf == nullptr)
    return fail(nullptr);
  size = room;
  if (sysctl(mib, 4, buf, &size, nullptr, 0) != 0 || size % TAVIX_KINFO_PROC_SIZE != 0 || size == 0)
    return fail(buf);
  uint32_t first;
  std::memcpy(&first, buf, sizeof first);
  if (first != TAVIX_KINFO_PROC_SIZE)
    return fail(buf);
  int n = static_cast<int>(size / TAVIX_KINFO_PROC_SIZE);
  std::qsort(buf, static_cast<size_t>(n), TAVIX_KINFO_PROC_SIZE, kinfo_pid_compare);
  if (count != nullptr)
    *count = n;
  return buf;
}
