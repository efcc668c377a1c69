// Login-lock store: per-user failure counts and locks under "/var/db/login-lock".
//
// Each user has one record file, named by the user name with every byte other
// than [A-Za-z0-9_-] (and '.' past the first byte) escaped as %XX, so no name
// can leave the directory or collide with another. The record is a fixed
// 120-byte block updated in place: writers (update, add, clear) hold an
// exclusive flock on the file from read to write, readers (find) a shared
// one, so concurrent logins in any number of processes lose no count and
// never see half a record. Record files are never removed (a clear writes a
// zero count), so the file a process locks is always the one the name leads
// to. Only a new lock is forced to disk; a count lost in a crash is harmless.
// An empty file is no record: only a creation cut short leaves one.
//
// A record that fails its checks (size, magic, version, name, checksum) is
// reported as EBADMSG and left on disk for inspection; only a clear replaces it.
#include "login.h"
#include "login_internal.h"
#include "sysroot.h"

#include <tavix/base/eintr.h>
#include <tavix/base/fnv.h>
#include <tavix/base/log_text.h>
#include <tavix/base/unique_fd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char *kStoreDir = "/var/db/login-lock";
constexpr const char *kSecureTty = "/etc/securetty";
constexpr uint32_t kMagic = 0x4b4c4c4f; // "OLLK" read as little-endian bytes
constexpr uint16_t kVersion = 1;

// The record file, in host byte order (the store never leaves the machine).
struct login_lock_file {
  uint32_t lf_magic;     // kMagic
  uint16_t lf_version;   // kVersion
  uint16_t lf_user_len;  // bytes of lf_user before its NUL, 1..LOGIN_LOCK_USER_MAX
  uint32_t lf_attempts;  // failed attempts since the last clear or expired lock
  uint32_t lf_reserved;  // 0
  int64_t lf_lock_start; // epoch seconds; 0 when unlocked
  int64_t lf_lock_end;   // lock in force while now < lf_lock_end
  char lf_user[84];      // the name, NUL-padded
  uint32_t lf_check;     // FNV-1a of every byte before this field
};
static_assert(sizeof(login_lock_file) == 120);
static_assert(offsetof(login_lock_file, lf_attempts) == 8);
static_assert(offsetof(login_lock_file, lf_lock_start) == 16);
static_assert(offsetof(login_lock_file, lf_lock_end) == 24);
static_assert(offsetof(login_lock_file, lf_user) == 32);
static_assert(offsetof(login_lock_file, lf_check) == 116);
static_assert(sizeof(login_lock_file::lf_user) > LOGIN_LOCK_USER_MAX);

using tavix::base::flock_retry;
using tavix::base::fnv1a;
using tavix::base::printable;
using tavix::base::retry_eintr;
using tavix::base::UniqueFd;

bool valid_user(const char *user) {
  if (user == nullptr)
    return false;
  std::size_t n = strnlen(user, LOGIN_LOCK_USER_MAX + 1);
  return n >= 1 && n <= LOGIN_LOCK_USER_MAX;
}

std::string file_name(std::string_view user) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < user.size(); i++) {
    unsigned char c = static_cast<unsigned char>(user[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || (c == '.' && i > 0);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The state of one user as the operations see it.
struct State {
  bool on_file = false;
  uint32_t attempts = 0;
  int64_t lock_start = 0;
  int64_t lock_end = 0;
};

// Opens the record file of user: for writing (creating the store directory
// and the file when create is set) or for reading. -1 with errno ENOENT when
// there is no record and create is not set.
int open_record(const std::string &name, bool write, bool create) {
  std::string dir = tavix::login::system_path(kStoreDir);
  std::string path = dir + "/" + name;
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  int fd = open(path.c_str(), flags | (create ? O_CREAT : 0), 0600);
  if (fd >= 0 || errno != ENOENT || !create)
    return fd;
  for (std::size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), pos == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST)
      return -1;
  }
  return open(path.c_str(), flags | O_CREAT, 0600);
}

// Reads the record of user from fd (locked by the caller): 0 with *st filled
// (on_file false for an empty file, which only a creation in progress or
// interrupted leaves), or -1 with errno (EBADMSG for a corrupt record).
int load(int fd, const char *user, const std::string &name, State *st) {
  *st = State{};
  login_lock_file f;
  ssize_t n = retry_eintr([&] { return pread(fd, &f, sizeof f, 0); });
  if (n < 0)
    return -1;
  if (n == 0)
    return 0;
  struct stat sb;
  if (fstat(fd, &sb) != 0)
    return -1;
  const char *why = nullptr;
  std::size_t ulen = std::strlen(user);
  if (n != static_cast<ssize_t>(sizeof f) || sb.st_size != static_cast<off_t>(sizeof f))
    why = "wrong size";
  else if (f.lf_magic != kMagic || f.lf_version != kVersion)
    why = "bad magic or version";
  else if (f.lf_check != fnv1a(&f, offsetof(login_lock_file, lf_check)))
    why = "bad checksum";
  else if (f.lf_user_len != ulen || std::memcmp(f.lf_user, user, ulen) != 0 ||
           f.lf_user[ulen] != '\0')
    why = "record names another user";
  else if (f.lf_attempts > INT_MAX || f.lf_lock_start < 0 || f.lf_lock_end < 0)
    why = "values out of range";
  if (why != nullptr) {
    tavix::login::log(LOG_ERR, "login-lock: record %s/%s of user %s is corrupt: %s", kStoreDir,
                      name.c_str(), printable(user).c_str(), why);
    errno = EBADMSG;
    return -1;
  }
  st->on_file = true;
  st->attempts = f.lf_attempts;
  st->lock_start = f.lf_lock_start;
  st->lock_end = f.lf_lock_end;
  return 0;
}

// Writes the record of user over the old one in fd (locked by the caller).
// durable: wait until it is on disk (for a new lock, which must survive a
// crash; a lost count only costs the attacker nothing new).
int store(int fd, const char *user, const State &st, bool durable) {
  login_lock_file f;
  std::memset(&f, 0, sizeof f);
  f.lf_magic = kMagic;
  f.lf_version = kVersion;
  f.lf_user_len = static_cast<uint16_t>(std::strlen(user));
  f.lf_attempts = st.attempts;
  f.lf_lock_start = st.lock_start;
  f.lf_lock_end = st.lock_end;
  std::memcpy(f.lf_user, user, f.lf_user_len);
  f.lf_check = fnv1a(&f, offsetof(login_lock_file, lf_check));
  ssize_t n = retry_eintr([&] { return pwrite(fd, &f, sizeof f, 0); });
  if (n != static_cast<ssize_t>(sizeof f)) {
    if (n >= 0)
      errno = EIO;
    return -1;
  }
  // A corrupt record may have been longer.
  if (ftruncate(fd, sizeof f) != 0)
    return -1;
  return durable ? fdatasync(fd) : 0;
}

enum class Mode { count, lock, clear };

// Runs op on the user's state with the record locked; op returns the result
// (>= 0) and may change the state, which is then written back.
template <class Op> int modify(const char *user, Mode mode, Op op) {
  if (!valid_user(user)) {
    errno = EINVAL;
    return -1;
  }
  std::string name = file_name(user);
  // Clearing a user without a record has nothing to do and creates nothing.
  UniqueFd fd(open_record(name, true, mode != Mode::clear));
  if (fd.get() < 0) {
    if (mode == Mode::clear && errno == ENOENT)
      return 0;
    int e = errno;
    tavix::login::log(LOG_ERR, "login-lock: open record of user %s: %s", printable(user).c_str(),
                      std::strerror(e));
    errno = e;
    return -1;
  }
  // The lock goes with the descriptor: closing fd releases it. Record files
  // are never removed, so the file locked is always the one named.
  if (flock_retry(fd.get(), LOCK_EX) != 0)
    return -1;
  State st;
  bool corrupt = false;
  if (load(fd.get(), user, name, &st) != 0) {
    if (!(mode == Mode::clear && errno == EBADMSG))
      return -1;
    corrupt = true; // a clear replaces it with a fresh record
    st = State{};
  }
  State before = st;
  int result = op(st, static_cast<int64_t>(login_clock_now()));
  if (result < 0)
    return -1;
  bool changed = corrupt || before.attempts != st.attempts || before.lock_start != st.lock_start ||
                 before.lock_end != st.lock_end;
  if (changed && store(fd.get(), user, st, mode == Mode::lock) != 0) {
    int e = errno;
    tavix::login::log(LOG_ERR, "login-lock: write record of user %s: %s", printable(user).c_str(),
                      std::strerror(e));
    errno = e;
    return -1;
  }
  return result;
}

} // namespace

extern "C" int login_lock_attempts_update(const char *user) {
  return modify(user, Mode::count, [](State &st, int64_t now) {
    if (st.lock_end != 0 && now >= st.lock_end) {
      // The lock has run out: the count starts afresh.
      st.attempts = 0;
      st.lock_start = st.lock_end = 0;
    }
    if (st.attempts < INT_MAX)
      st.attempts++;
    return static_cast<int>(st.attempts);
  });
}

extern "C" int login_lock_add(int period, const char *user) {
  if (period < 1) {
    errno = EINVAL;
    return -1;
  }
  return modify(user, Mode::lock, [period](State &st, int64_t now) {
    st.lock_start = now;
    // Saturates: a clock near the end of time must not wrap the end into the past.
    int64_t len = static_cast<int64_t>(period) * 60;
    st.lock_end = now > INT64_MAX - len ? INT64_MAX : now + len;
    return 0;
  });
}

extern "C" int login_lock_attempts_clear(const char *user) {
  return modify(user, Mode::clear, [](State &st, int64_t now) {
    st.attempts = 0;
    if (st.lock_end != 0 && now >= st.lock_end)
      st.lock_start = st.lock_end = 0;
    return 0;
  });
}

extern "C" int login_lock_find(const char *user, struct login_lock_record *rec) {
  if (!valid_user(user)) {
    errno = EINVAL;
    return -1;
  }
  if (rec != nullptr) {
    std::memset(rec, 0, sizeof *rec);
    std::memcpy(rec->lr_user, user, std::strlen(user));
  }
  std::string name = file_name(user);
  UniqueFd fd(open_record(name, false, false));
  if (fd.get() < 0)
    return errno == ENOENT ? 1 : -1;
  if (flock_retry(fd.get(), LOCK_SH) != 0)
    return -1;
  State st;
  if (load(fd.get(), user, name, &st) != 0)
    return -1;
  if (rec != nullptr) {
    rec->lr_attempts = st.attempts;
    rec->lr_lock_start = st.lock_start;
    rec->lr_lock_end = st.lock_end;
  }
  return st.lock_end > static_cast<int64_t>(login_clock_now()) ? 0 : 1;
}

extern "C" int login_lock_is_secure_tty(void) {
  // In a set-user-id program (su) standard input belongs to the caller, who
  // may hold any terminal they can open: it proves nothing about where the
  // login comes from, so nobody is exempt there.
  if (getauxval(AT_SECURE) != 0)
    return 0;
  char tty[256];
  if (ttyname_r(STDIN_FILENO, tty, sizeof tty) != 0)
    return 0;
  std::string_view t(tty);
  if (t.substr(0, 5) == "/dev/")
    t.remove_prefix(5);
  auto text = tavix::login::read_small_file(tavix::login::system_path(kSecureTty), 64 * 1024);
  if (!text)
    return 0;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    if (!line.empty() && line.front() != '#' && line == t)
      return 1;
  }
  return 0;
}
