// Durable file operations, shared locks, host identity, the hex dump and the
// configuration-state files. A rename, unlink or copy is made durable by
// syncing the directory that holds the name.
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "compat.h"
#include "ddl_util.h"
#include "tavix/base/eintr.h"
#include "tavix/base/file_replace.h"
#include "tavix/base/unique_fd.h"
#include "sw_version.h"
#include "sysroot.h"
#include "upcalls.h"

extern "C" {
// Declared weak so the library links without the logging and database code; each pointer is tested
// before use.
int sysctl(const int *mib, unsigned int miblen, void *oldp, size_t *oldlenp, const void *newp,
           size_t newlen) __attribute__((weak));
void logging_event(int priority, const char *tag, const char *const *fields, const char *fmt, ...)
    __attribute__((weak));
int dbm_fd(void *db) __attribute__((weak));
int dbm_is_readonly(void *db) __attribute__((weak));
void *dbm_schema_address(void) __attribute__((weak));
void *dbm_compat_address(const char *path) __attribute__((weak));
}

using tavix::base::UniqueFd;

namespace {

// Null-terminated lists of structured-event field names; kNone carries no fields.
const char *const kNone[] = {nullptr};
const char *const kReason[] = {"reason", nullptr};
const char *const kCondGroups[] = {"message", "group-name", "reason", nullptr};
const char *const kConfigError[] = {"process-name", "pathname", "configuration-statement",
                                    "error-message", nullptr};
const char *const kConfigWarning[] = {"process-name", "pathname", "configuration-statement",
                                      "warning-message", nullptr};
const char *const kErrorMessage[] = {"error-message", nullptr};
const char *const kFilenameReason[] = {"filename", "reason", nullptr};

// Maps an absolute path under the system root.
std::string rooted(const char *path) {
  return tavix::sysroot_path(path);
}

// A structured event through the logging library when the process has one,
// else the system log.
void event(int level, const char *tag, const char *const *fields, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The text is formatted once into 1024 bytes, with anything longer cut, then passed on through
// "%s" so that a percent sign in it is not read as a format again. syslog gets only level & 7, the
// priority bits.
void event(int level, const char *tag, const char *const *fields, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (logging_event)
    logging_event(level, tag, fields, "%s", buf);
  else
    syslog(level & 7, "%s", buf);
}

} // namespace

// Indexed by the fields argument of varnel_log_event. Entries 9 and 10 serve the uname and version
// failures, and 11 carries a file name and reason. The final null ends the twelve lists.
extern "C" const char *const *const errmsg_varnel_tags[] = {
    kNone, kReason, kCondGroups,   kConfigError,  kConfigWarning,  kNone,  kNone,
    kNone, kNone,   kErrorMessage, kErrorMessage, kFilenameReason, nullptr};

// Logs an event with one of the library's field lists (index into the table).
extern "C" void varnel_log_event(int level, const char *tag, int fields, const char *fmt, ...) {
  // fields must be an index from 0 to 11; the message is formatted here and then handed on as
  // plain text.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  event(level, tag, errmsg_varnel_tags[fields], "%s", buf);
}

extern "C" const char *system_name(void) {
  // The name lives in static storage, so each call overwrites the text returned by the previous
  // one, and concurrent callers share it.
  static struct utsname u;
  if (uname(&u) != 0) {
    event(3, "UI_UNAME_FAILED", errmsg_varnel_tags[9],
          "UI_UNAME_FAILED: Unable to fetch system name: %s", strerror(errno));
    return nullptr;
  }
  return u.nodename;
}

extern "C" const char *system_version(void) {
  // Builds "release built by user on date" from the kernel version text. The release runs from
  // after the first blank to the colon, the date from two characters past the colon to the
  // newline, and the user from the next line's first non-blank to '@'. The result is static and
  // cut at 79 characters; a missing piece gives null.
  static char out[80];
  char buf[1024] = "";
  size_t len = sizeof buf - 1;
  int mib[2] = {1, 4};
  if (!sysctl || sysctl(mib, 2, buf, &len, nullptr, 0) != 0) {
    event(3, "UI_VERSION_FAILED", errmsg_varnel_tags[10],
          "UI_VERSION_FAILED: Unable to fetch system version: %s", strerror(errno));
    return nullptr;
  }
  // len offered sysctl only 1023 bytes, and this forces a terminator even when all of them were
  // filled.
  buf[sizeof buf - 1] = 0;
  char *blank = strchr(buf, ' ');
  if (!blank)
    return nullptr;
  char *rel = blank + 1;
  char *colon = strchr(rel, ':');
  // A nonzero colon[1] keeps colon + 2 at or before the end of the string.
  if (!colon || !colon[1])
    return nullptr;
  char *date = colon + 2;
  char *nl = strchr(date, '\n');
  if (!nl)
    return nullptr;
  char *user = nl + 1;
  while (*user == ' ' || *user == '\t')
    user++;
  char *at = strchr(user, '@');
  if (!at)
    return nullptr;
  snprintf(out, sizeof out, "%.*s built by %.*s on %.*s", int(colon - rel), rel, int(at - user),
           user, int(nl - date), date);
  return out;
}

extern "C" int memdump(FILE *stream, const char *name, const void *data, size_t length,
                       const char *prefix, int indent) {
  FILE *f = stream ? stream : stdout;
  const unsigned char *d = static_cast<const unsigned char *>(data);
  // The header has the prefix right-aligned in indent + 1 columns, then the name, the address, and
  // the length in hex and in decimal.
  int rc = fprintf(f, "%*s[%s] @ %p (%lx/%lu)\n", indent + 1, prefix, name, data,
                   (unsigned long)length, (unsigned long)length);
  for (size_t off = 0; off < length; off += 16) {
    char hex[64] = "", chars[17] = "";
    size_t n = length - off < 16 ? length - off : 16, h = 0;
    for (size_t i = 0; i < n; i++) {
      // Rows hold 16 bytes, with an extra blank before the 5th and 13th byte and " - " before the
      // 9th. A full row is 53 characters, which fits in hex[64].
      if (i == 4 || i == 12)
        hex[h++] = ' ';
      if (i == 8) {
        hex[h++] = ' ';
        hex[h++] = '-';
        hex[h++] = ' ';
      }
      h += size_t(snprintf(hex + h, sizeof hex - h, "%02x ", d[off + i]));
      unsigned char c = d[off + i];
      // Only ASCII from 33 up that isprint accepts is shown; blanks, control bytes and high bytes
      // become '.'.
      chars[i] = c < 0x80 && c >= 33 && isprint(c) ? char(c) : '.';
    }
    chars[n] = 0;
    rc = fprintf(f, "%*s%-54s%s\n", indent + 1, prefix, hex, chars);
  }
  // Returns the result of the last fprintf, which for zero length is the header's.
  return rc;
}

// Read errors count as a difference: two unreadable files are not "equal".
extern "C" int file_compare(const char *a, const char *b) {
  // Compares in 1024-byte steps and returns 1 only when both files end at the same step with every
  // chunk equal; a failed open gives 0.
  UniqueFd fa(open(a, O_RDONLY | O_CLOEXEC));
  if (!fa)
    return 0;
  UniqueFd fb(open(b, O_RDONLY | O_CLOEXEC));
  if (!fb)
    return 0;
  int same = 0;
  char ba[1024], bb[1024];
  for (;;) {
    ssize_t na = read(fa.get(), ba, sizeof ba);
    ssize_t nb = read(fb.get(), bb, sizeof bb);
    if (na < 0 || nb < 0)
      break;
    if (na != nb || memcmp(ba, bb, size_t(na)) != 0)
      break;
    if (na == 0) {
      same = 1;
      break;
    }
  }
  return same;
}

extern "C" void fsync_parent_dir(const char *path) {
  if (!path)
    return;
  // A name with no slash is skipped, so a name relative to the current directory gets no directory
  // sync; "/x" gives an empty prefix and syncs "/". Errors are ignored.
  const char *slash = strrchr(path, '/');
  if (!slash)
    return;
  char dir[PATH_MAX];
  size_t n = size_t(slash - path);
  // A directory part that would not fit in PATH_MAX is skipped.
  if (n >= sizeof dir)
    return;
  memcpy(dir, path, n);
  dir[n] = 0;
  DIR *d = opendir(n ? dir : "/");
  if (!d)
    return;
  fsync(dirfd(d));
  closedir(d);
}

extern "C" int safe_sync_file(const char *path) {
  // Always returns 0. The file and then its directory are synced where possible, with failures
  // ignored, and the file is closed before the directory sync.
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd)
    fsync(fd.get());
  fd.reset();
  fsync_parent_dir(path);
  return 0;
}

extern "C" int safe_rename(const char *from, const char *to) {
  // Returns 1 on failure, with rename's errno; only the directory of the new name is synced.
  if (rename(from, to) != 0)
    return 1;
  fsync_parent_dir(to);
  return 0;
}

extern "C" int safe_unlink(const char *path) {
  if (unlink(path) != 0)
    return 1;
  // Syncs the directory that held the removed name.
  fsync_parent_dir(path);
  return 0;
}

namespace {

// Writes the whole of the open descriptor in into path + "+" (made afresh,
// with mode), syncs it and renames it over path, then syncs the directory
// (tavix::base::FileReplace). Until the rename the old file is untouched, so a
// read or write error half way leaves it as it was and removes the partial
// copy. keep_mode sets mode exactly (past the umask). true on success.
bool replace_from_fd(int in, const char *path, mode_t mode, bool keep_mode) {
  tavix::base::FileReplace out(path, mode);
  if (!out.ok())
    return false;
  if (keep_mode && fchmod(out.fd(), mode) != 0)
    return false;
  char buf[1024];
  for (;;) {
    // A read interrupted by a signal is retried; a short write counts as a failure.
    ssize_t n = tavix::base::retry_eintr([&] { return read(in, buf, sizeof buf); });
    if (n == 0)
      break;
    if (n < 0 || write(out.fd(), buf, size_t(n)) != n)
      return false;
  }
  // commit() counts a failed sync or close (a failed close may have lost
  // written data) and removes the + file on any failure.
  return out.commit();
}

} // namespace

// The copy replaces the destination whole (an older, longer file leaves no
// tail) and only once every byte is written and synced: a failed copy leaves
// the destination as it was. A new destination is made 0640; an existing one
// keeps its mode.
extern "C" int safe_copy(const char *from, const char *to) {
  // Returns 1 on success and 0 on failure, the reverse of safe_rename and safe_unlink.
  UniqueFd in(open(from, O_RDONLY | O_CLOEXEC));
  if (!in)
    return 0;
  struct stat st;
  bool exists = stat(to, &st) == 0;
  // st_mode & 07777 keeps the permission and set-id bits and drops the file-type bits.
  return replace_from_fd(in.get(), to, exists ? st.st_mode & 07777 : 0640, exists) ? 1 : 0;
}

extern "C" int safe_close(void *db) {
  // Returns 1 when there is no handle, no database library or no descriptor; otherwise it returns
  // 0 only if close succeeds. The fsync is skipped only when the library reports the handle
  // read-only.
  if (!db || !dbm_fd)
    return 1;
  int fd = dbm_fd(db);
  if (fd < 0)
    return 1;
  if (!(dbm_is_readonly && dbm_is_readonly(db) == 1))
    fsync(fd);
  return close(fd) != 0;
}

extern "C" void ssync(void) {
  // Syncs the root, /config and /var directories under the system root, then calls sync for
  // everything else.
  for (const char *d : {"/", "/config", "/var"}) {
    UniqueFd fd(open(rooted(d).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
      fsync(fd.get());
  }
  sync();
}

extern "C" int file_lock_sh(const char *path, int flags, int mode) {
  // On success the caller owns the returned descriptor and holds a shared lock through it until
  // file_unlock_sh; on failure the descriptor is closed and -1 returned.
  UniqueFd fd(open(path, flags | O_CLOEXEC, mode));
  if (!fd)
    return -1;
  if (tavix::base::flock_retry(fd.get(), LOCK_SH) != 0)
    return -1;
  return fd.release();
}

extern "C" int file_unlock_sh(int fd) {
  // A negative descriptor is handed back unchanged, so a failure value from file_lock_sh passes
  // through.
  if (fd < 0)
    return fd;
  flock(fd, LOCK_UN);
  return close(fd);
}

extern "C" int ddl_unconfirmed_commit(int *minutes) {
  for (const char *p :
       {"/config/veltrin.conf.unconfirmed", "/config/veltrin.conf.unconfirmed.gz"}) {
    struct stat st;
    if (stat(rooted(p).c_str(), &st) == 0) {
      // Computed as (mtime + 630 - now) / 60, truncated toward zero: a file 20 s old gives 610 /
      // 60 = 10, 660 s gives -30 / 60 = 0, and 720 s gives -90 / 60 = -1. Either the plain file or
      // the gz file counts.
      if (minutes)
        *minutes = int((int64_t(st.st_mtime) + 630 - int64_t(time(nullptr))) / 60);
      return 1;
    }
  }
  return 0;
}

extern "C" int system_in_recover_mode(void) {
  using getter = const char *(*)(void);
  // A process may supply its own path through a function named path_veltrin_recover_mode, found at
  // run time; that path is used as given, not under the system root.
  auto g = reinterpret_cast<getter>(dlsym(RTLD_DEFAULT, "path_veltrin_recover_mode"));
  const char *path = g ? g() : nullptr;
  std::string p = path ? std::string(path) : rooted("/config/recovery-mode");
  return access(p.c_str(), F_OK) == 0;
}

namespace {
// A process-wide flag, set and read without locking.
int g_initial_startup;
}
extern "C" int vosd_is_initial_startup(void) {
  return g_initial_startup;
}
extern "C" void vosd_set_initial_startup(int value) {
  g_initial_startup = value;
}

extern "C" uint64_t varnel_config_address_space(void) {
  if (!dbm_schema_address || !dbm_compat_address)
    return 0;
  // 0 when either database call is missing.
  return uint64_t(uintptr_t(dbm_schema_address()) - uintptr_t(dbm_compat_address(nullptr)));
}

extern "C" int varnel_vmm_sizes(const char *name, uint32_t *size1, uint32_t *size2, int use_new,
                                int *flag) {
  if (flag)
    *flag = 0;
  int result = 1;
  struct stat st;
  // A non-empty /config/db_ext splits the address space 70 to 30. size1 is rounded down to a
  // multiple of 4096; the 0x7ffff000 mask also clears size2 below 4096 and keeps it under 2 GiB. A
  // space of 409,600,000 gives 286,720,000 and 122,880,000. An empty file counts as absent.
  if (stat(rooted("/config/db_ext").c_str(), &st) == 0 && st.st_size > 0) {
    uint64_t a = varnel_config_address_space();
    *size1 = uint32_t((a / 100 * 70) & ~uint64_t(4095));
    *size2 = uint32_t((a / 100 * 30) & 0x7ffff000);
    result = 0;
  }
  if (!name)
    return result;
  // Reads vmm.conf+ when use_new is set, else vmm.conf. The first line "name size1 size2 flag"
  // that names this process overrides the db_ext sizes, and a nonzero flag sets *flag to 1.
  FILE *f = fopen(rooted(use_new ? "/var/etc/vmm.conf+" : "/var/etc/vmm.conf").c_str(), "r");
  if (!f)
    return result;
  char line[2048], n[1024];
  unsigned s1, s2;
  int fl;
  while (fgets(line, sizeof line, f)) {
    // A name of 1023 characters filled the field width and may have been cut, so it is never
    // matched.
    if (sscanf(line, "%1023s %u %u %d", n, &s1, &s2, &fl) == 4 && strlen(n) < 1023 &&
        strcmp(n, name) == 0) {
      *size1 = s1;
      *size2 = s2;
      if (flag && fl)
        *flag = 1;
      result = 0;
      break;
    }
  }
  fclose(f);
  // 0 when either source supplied sizes.
  return result;
}

extern "C" int varnel_subs_mgmt_sizes(uint32_t *size1, uint32_t *size2) {
  // The wanted name is the component field of this program's sw_version structure, when the
  // program defines that symbol.
  const char *component = static_cast<const char *>(dlsym(RTLD_DEFAULT, "sw_version"));
  const char *want = component ? component + offsetof(sw_version_t, sv_component) : "";
  FILE *f = fopen(rooted("/var/etc/subs-mgmt").c_str(), "r");
  if (!f)
    return 1;
  char line[2048], n[1024];
  unsigned s1, s2;
  int result = 1;
  while (fgets(line, sizeof line, f)) {
    // Every parsed line writes the sizes before its name is checked, so with no match the outputs
    // hold the last line's values while 1 is returned.
    if (sscanf(line, "%1023s %u %u", n, &s1, &s2) == 3) {
      *size1 = s1;
      *size2 = s2;
      if (strcmp(n, want) == 0) {
        result = 0;
        break;
      }
    }
  }
  fclose(f);
  return result;
}
