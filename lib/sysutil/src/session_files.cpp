// Per-process session files and the walk up the parent chain that finds them.
// All state is process-wide and unguarded: these are single-threaded helpers
// for login sessions.
#include "session_files.h"

#include "compat.h"
#include "sysroot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

const char *file_suffix[2] = {".perm", ".env"};

namespace {

constexpr size_t kPathMax = 1024;

char g_perm_path[kPathMax];
char g_env_path[kPathMax];
char g_class_path[kPathMax];
char g_lookup[kPathMax];       // last permissions or environment lookup
char g_class_lookup[kPathMax]; // last class lookup

const char *kind_dir(int kind) {
  return kind == 2 ? "/tmp/" : "/var/run/";
}
const char *kind_suffix(int kind) {
  return kind == 2 ? ".class" : file_suffix[kind];
}
char *own_path(int kind) {
  return kind == 0 ? g_perm_path : kind == 1 ? g_env_path : g_class_path;
}

// Whether this is a set-user-id or set-group-id process: its environment,
// standard input and real user belong to an untrusted caller.
bool set_id_process() {
  return getauxval(AT_SECURE) != 0;
}

// "%s%d%s" of the directory, the pid and the suffix, under the system root;
// in a set-id process the real path ($TAVIX_ROOT is the caller's to set).
void format_path(char *buf, int kind, pid_t pid) {
  std::string sys = std::string(kind_dir(kind)) + std::to_string(pid) + kind_suffix(kind);
  if (set_id_process())
    strlcpy(buf, sys.c_str(), kPathMax);
  else if (sysroot_path(sys.c_str(), buf, kPathMax) == nullptr)
    buf[0] = '\0';
}

// A class file lives in a world-writable directory, so anyone can plant one at
// an ancestor's name. It is opened without following a symbolic link, and the
// descriptor opened is the one checked: a regular file owned by root, or by
// this user in an ordinary process. A set-id process trusts root alone (its
// real user is the caller who may have planted it) and refuses a file that
// others may write. Returns the descriptor, or -1.
int open_trusted_class(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  struct stat st;
  bool secure = set_id_process();
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == 0 || (!secure && st.st_uid == getuid())) &&
            (!secure || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Walks from pid up the parent chain into buf; true when a file was found.
// For the class kind, *class_fd (when given) receives the descriptor of the
// file found, else it is closed.
bool walk(int kind, pid_t pid, char *buf, pid_t &found_pid, int *class_fd = nullptr) {
  for (;;) {
    if (pid < 2) {
      buf[0] = '\0';
      return false;
    }
    format_path(buf, kind, pid);
    bool found = false;
    if (buf[0] != '\0' && kind == 2) {
      int fd = open_trusted_class(buf);
      found = fd >= 0;
      if (found && class_fd != nullptr)
        *class_fd = fd;
      else if (found)
        close(fd);
    } else if (buf[0] != '\0') {
      struct stat st;
      found = stat(buf, &st) == 0;
    }
    if (found) {
      found_pid = pid;
      return true;
    }
    pid = get_ppid(pid);
  }
}

void delete_perm_at_exit() {
  delete_perm_file();
}
void delete_env_at_exit() {
  delete_env_file();
}
void delete_class_at_exit() {
  delete_class_file();
}

// Heap copies of every path a create_* call named, per kind; exit removes
// them all, so a file named for one pid stays registered after the process
// names another. Never destroyed: the exit handlers may run after static
// destructors.
std::vector<char *> &pending(int kind) {
  static auto *lists = new std::vector<char *>[3];
  return lists[kind];
}

void unlink_pending(int kind) {
  for (char *p : pending(kind))
    unlink(p);
}

char *create_kind(int kind, pid_t pid) {
  char *own = own_path(kind);
  format_path(own, kind, pid);
  auto &list = pending(kind);
  if (std::none_of(list.begin(), list.end(),
                   [&](const char *p) { return std::strcmp(p, own) == 0; }))
    if (char *copy = strdup(own))
      list.push_back(copy);
  static bool registered[3];
  if (!registered[kind]) {
    registered[kind] = true;
    switch (kind) {
    case 0:
      atexit([] { unlink_pending(0); });
      break;
    case 1:
      atexit([] { unlink_pending(1); });
      break;
    default:
      atexit([] { unlink_pending(2); });
      break;
    }
  }
  return own;
}

int delete_kind(int kind) {
  char *own = own_path(kind);
  if (own[0] == '\0')
    format_path(own, kind, getpid());
  return unlink(own);
}

} // namespace

extern "C" pid_t get_ppid(pid_t pid) {
  // Only the calling process itself answers with getppid(): no pid kept from
  // an earlier call is trusted for it. A forked child would inherit its
  // parent's, and a by-pid deletion names another process, so getppid()
  // would answer for a pid that is not ours, and a walk that meets that pid
  // would return to it for ever. The operations on the process's own files
  // ask getpid() each time for the same reason.
  if (pid == getpid())
    return getppid();
  // Linux's /proc/<pid>/stat: "pid (comm) state ppid ...". The command name
  // may hold blanks and parentheses, so parse after the last ')'.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 1) {
    if (fd == 0)
      close(fd);
    return 0;
  }
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return 0;
  buf[n] = '\0';
  const char *rp = std::strrchr(buf, ')');
  int ppid;
  char state;
  if (rp == nullptr || std::sscanf(rp + 1, " %c %d", &state, &ppid) != 2 || ppid < 0)
    return 0;
  return ppid;
}

extern "C" char *get_file(pid_t pid, int kind) {
  if (kind != 0 && kind != 1) {
    g_lookup[0] = '\0';
    return g_lookup;
  }
  if (own_path(kind)[0] != '\0')
    return own_path(kind);
  pid_t self = getpid(), found;
  if (walk(kind, pid == 0 ? self : pid, g_lookup, found) && found == self) {
    strlcpy(own_path(kind), g_lookup, kPathMax);
    atexit(kind == 0 ? delete_perm_at_exit : delete_env_at_exit);
  }
  return g_lookup;
}

extern "C" char *get_perm_file(pid_t pid) {
  return get_file(pid, 0);
}
extern "C" char *get_env_file(pid_t pid) {
  return get_file(pid, 1);
}

extern "C" char *get_class_file_pname(pid_t pid) {
  pid_t found;
  if (walk(2, pid == 0 ? getpid() : pid, g_class_lookup, found))
    atexit(delete_class_at_exit);
  return g_class_lookup;
}

extern "C" int open_class_file(pid_t pid) {
  pid_t found;
  int fd = -1;
  if (!walk(2, pid == 0 ? getpid() : pid, g_class_lookup, found, &fd)) {
    errno = ENOENT;
    return -1;
  }
  return fd;
}

extern "C" char *create_perm_file(void) {
  return create_kind(0, getpid());
}
extern "C" char *create_perm_file_pid(pid_t pid) {
  return create_kind(0, pid);
}
extern "C" char *create_env_file(void) {
  return create_kind(1, getpid());
}
extern "C" char *create_env_file_pid(pid_t pid) {
  return create_kind(1, pid);
}
extern "C" char *rad_class_file_pname(pid_t pid) {
  return create_kind(2, pid == 0 ? getpid() : pid);
}

extern "C" int delete_perm_file(void) {
  return delete_kind(0);
}
extern "C" int delete_env_file(void) {
  return delete_kind(1);
}
extern "C" int delete_class_file(void) {
  return delete_kind(2);
}

extern "C" int delete_file(int kind) {
  if (kind < 0 || kind > 2) {
    errno = EINVAL;
    return -1;
  }
  return delete_kind(kind);
}

extern "C" void delete_perm_file_by_pid(pid_t pid) {
  if (g_perm_path[0] == '\0')
    format_path(g_perm_path, 0, pid);
  if (unlink(g_perm_path) != 0 && errno != 0 && errno != ENOENT)
    syslog(LOG_INFO, "unlink(): failed to delete .perm file: %s", strerror(errno));
}

extern "C" void delete_env_file_by_pid(pid_t pid) {
  format_path(g_env_path, 1, pid);
  if (unlink(g_env_path) != 0 && errno != ENOENT)
    syslog(LOG_INFO, "unlink(): failed to delete .env file: %s Error:%s", g_env_path,
           strerror(errno));
}

extern "C" void delete_class_file_by_pid(pid_t pid) {
  format_path(g_class_path, 2, pid);
  if (unlink(g_class_path) != 0 && errno != ENOENT)
    syslog(LOG_INFO, "unlink(): failed to delete .class file: %s Error:%s", g_class_path,
           strerror(errno));
}

extern "C" int write_to_perm_file(FILE *stream, const char *fmt, const char *value,
                                  const char *string) {
  std::string copy;
  for (const char *p = string; *p; p++)
    if (*p != '"')
      copy.push_back(*p);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::fprintf(stream, fmt, value, copy.c_str());
}

extern "C" int write_to_env_file(FILE *stream, const char *fmt, const char *first,
                                 const char *second) {
  return std::fprintf(stream, fmt, first, second);
#pragma GCC diagnostic pop
}
