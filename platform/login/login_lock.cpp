// Login-lock store: per-user failure counts and locks under "/var/db/login-lock".
//
// Each user has one record file, named by the user name with every byte other
// than [A-Za-z0-9_-] (and '.' past the first byte) escaped as %XX, so no name
// can leave the directory or collide with another, and no record name starts
// with '.' (the store's own files do). The record is a fixed 128-byte block
// updated in place: writers (update, add, clear) hold an exclusive flock on
// the file from read to write, readers (find) a shared one, so concurrent
// logins in any number of processes lose no count and never see half a
// record. Only a new lock is forced to disk; a count lost in a crash is
// harmless. An empty file is no record: only a creation cut short leaves one.
//
// Unauthenticated clients choose the names, so the store is bounded:
//  - A record is removed once no lock is in force and its last failure is
//    older than the lock-out period (login_lock_set_period). Each write looks
//    at a few records picked at random (kPruneBatch); with the listing of the
//    directory, which the limit below bounds, the work per login is bounded.
//  - At most LOGIN_LOCK_RECORDS_MAX records exist, and records of non-local
//    names (no local password entry; the caller says which, and the class is
//    kept in the record) at most LOGIN_LOCK_NONLOCAL_MAX. A new non-local
//    name beyond its share first removes the non-local record with no lock
//    in force whose last failure is the oldest; a new name in a full store
//    removes the oldest such non-local record, or for a local name the oldest
//    such local one. So names that fail once and never return cannot keep
//    real users from being counted and locked, and invented names never take
//    a local record's place. This needs the class of every record, which
//    lives in the records themselves: a pass that reads each one, paid only
//    while the store is at least half full and a new name arrives (no
//    password lookups: the class was decided when the record was written).
//    A record that changes class keeps its place; the share is enforced when
//    records are created. When no record may go (every candidate holds a
//    lock in force, or is unreadable) the failure is refused (ENOSPC): it
//    admits nobody, it is just not counted. The first refusal of a spell is
//    logged, once per class of name: the marker files ".full" (local names)
//    and ".full-nonlocal" remember it across processes until a record of
//    that class is created again. A lock is recorded whatever the count: it
//    follows counted failures, or comes from an administrator.
// Creating and removing records happens under an exclusive flock on the store
// directory, so the count is exact; a record is removed only while its own
// lock is held (taken without waiting: a busy record is simply skipped). A
// process that locked a record which was removed meanwhile sees a link count
// of 0 and opens the name again.
//
// A record that fails its checks (size, magic, version, name, checksum) is
// reported as EBADMSG and left on disk for inspection; only a clear replaces it.
// Version 1 records (120 bytes, without the last failure) are still read; the
// time of their last write stands in for the last failure, and the next write
// turns them into version 2. Records written before classes existed hold 0 in
// the class word (then reserved), and version 1 records have none: both read
// as local.
#include "login.h"
#include "login_internal.h"
#include "sysroot.h"

#include <tavix/base/eintr.h>
#include <tavix/base/fnv.h>
#include <tavix/base/log_text.h>
#include <tavix/base/unique_fd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tavix::base::flock_retry;
using tavix::base::fnv1a;
using tavix::base::printable;
using tavix::base::retry_eintr;
using tavix::base::UniqueFd;

constexpr const char *kStoreDir = "/var/db/login-lock";
constexpr const char *kSecureTty = "/etc/securetty";
// Marker of a refusal already logged, by the class of the refused name.
constexpr const char *kFullMarker[] = {".full", ".full-nonlocal"};
static_assert(LOGIN_LOCK_LOCAL == 0 && LOGIN_LOCK_NONLOCAL == 1);
constexpr uint32_t kMagic = 0x4b4c4c4f; // "OLLK" read as little-endian bytes
constexpr uint16_t kVersion = 2;
constexpr uint16_t kVersion1 = 1;
// Records looked at for removal per write: enough to drain a burst of
// one-off names over the following logins, small enough to keep a login fast.
constexpr std::size_t kPruneBatch = 8;
// Tries to open a record that keeps being removed under the caller.
constexpr int kOpenTries = 4;

// The record file, in host byte order (the store never leaves the machine).
struct login_lock_file {
  uint32_t lf_magic;       // kMagic
  uint16_t lf_version;     // kVersion
  uint16_t lf_user_len;    // bytes of lf_user before its NUL, 1..LOGIN_LOCK_USER_MAX
  uint32_t lf_attempts;    // failed attempts since the last clear or expired lock
  uint32_t lf_class;       // LOGIN_LOCK_LOCAL (0, what the reserved word held) or _NONLOCAL
  int64_t lf_lock_start;   // epoch seconds; 0 when unlocked
  int64_t lf_lock_end;     // lock in force while now < lf_lock_end
  int64_t lf_last_failure; // epoch seconds of the last counted failure; 0: none
  char lf_user[84];        // the name, NUL-padded
  uint32_t lf_check;       // FNV-1a of every byte before this field
};
static_assert(sizeof(login_lock_file) == 128);
static_assert(offsetof(login_lock_file, lf_attempts) == 8);
static_assert(offsetof(login_lock_file, lf_class) == 12);
static_assert(offsetof(login_lock_file, lf_lock_start) == 16);
static_assert(offsetof(login_lock_file, lf_lock_end) == 24);
static_assert(offsetof(login_lock_file, lf_last_failure) == 32);
static_assert(offsetof(login_lock_file, lf_user) == 40);
static_assert(offsetof(login_lock_file, lf_check) == 124);
static_assert(sizeof(login_lock_file::lf_user) > LOGIN_LOCK_USER_MAX);

// Version 1 of the record, as earlier releases wrote it; read, never written.
struct login_lock_file_v1 {
  uint32_t lf_magic;
  uint16_t lf_version; // kVersion1
  uint16_t lf_user_len;
  uint32_t lf_attempts;
  uint32_t lf_reserved;
  int64_t lf_lock_start;
  int64_t lf_lock_end;
  char lf_user[84];
  uint32_t lf_check;
};
static_assert(sizeof(login_lock_file_v1) == 120);
static_assert(offsetof(login_lock_file_v1, lf_user) == 32);
static_assert(offsetof(login_lock_file_v1, lf_check) == 116);

// Age in seconds past which an unlocked record is removed; -1: never by age.
std::atomic<int64_t> g_prune_age{-1};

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
  int64_t last_failure = 0;
  uint32_t cls = LOGIN_LOCK_LOCAL;
};

// Checks a record of either version read whole into f: nullptr with *st and
// *user filled, or the reason it is corrupt.
template <class F> const char *decode(const F &f, uint16_t version, State *st, std::string *user) {
  if (f.lf_magic != kMagic || f.lf_version != version)
    return "bad magic or version";
  if (f.lf_check != fnv1a(&f, offsetof(F, lf_check)))
    return "bad checksum";
  if (f.lf_user_len < 1 || f.lf_user_len > LOGIN_LOCK_USER_MAX || f.lf_user[f.lf_user_len] != '\0')
    return "bad name length";
  if (f.lf_attempts > INT_MAX || f.lf_lock_start < 0 || f.lf_lock_end < 0)
    return "values out of range";
  user->assign(f.lf_user, f.lf_user_len);
  st->on_file = true;
  st->attempts = f.lf_attempts;
  st->lock_start = f.lf_lock_start;
  st->lock_end = f.lf_lock_end;
  return nullptr;
}

// Reads the record in fd (locked by the caller): nullptr with *st and *user
// filled (on_file false for an empty file), or the reason it is corrupt
// (errno EBADMSG), or "" with errno set when the file cannot be read.
const char *read_record(int fd, State *st, std::string *user) {
  *st = State{};
  user->clear();
  union {
    login_lock_file v2;
    login_lock_file_v1 v1;
  } f;
  ssize_t n = retry_eintr([&] { return pread(fd, &f, sizeof f, 0); });
  struct stat sb;
  if (n < 0 || fstat(fd, &sb) != 0)
    return "";
  if (n == 0)
    return nullptr;
  const char *why = "wrong size";
  if (n == static_cast<ssize_t>(sizeof f.v2) && sb.st_size == static_cast<off_t>(sizeof f.v2)) {
    why = decode(f.v2, kVersion, st, user);
    if (why == nullptr && (f.v2.lf_last_failure < 0 || f.v2.lf_class > LOGIN_LOCK_NONLOCAL))
      why = "values out of range";
    st->last_failure = f.v2.lf_last_failure;
    st->cls = f.v2.lf_class;
  } else if (n == static_cast<ssize_t>(sizeof f.v1) &&
             sb.st_size == static_cast<off_t>(sizeof f.v1)) {
    why = decode(f.v1, kVersion1, st, user);
    st->last_failure = sb.st_mtime;
  }
  if (why != nullptr) {
    *st = State{};
    errno = EBADMSG;
  }
  return why;
}

// Reads the record of user from fd (locked by the caller): 0 with *st filled,
// or -1 with errno (EBADMSG for a corrupt record, which is logged).
int load(int fd, const char *user, const std::string &name, State *st) {
  std::string stored;
  const char *why = read_record(fd, st, &stored);
  if (why != nullptr && *why == '\0')
    return -1;
  if (why == nullptr && st->on_file && stored != user) {
    why = "record names another user";
    *st = State{};
  }
  if (why != nullptr) {
    tavix::login::log(LOG_ERR, "login-lock: record %s/%s of user %s is corrupt: %s", kStoreDir,
                      name.c_str(), printable(user).c_str(), why);
    errno = EBADMSG;
    return -1;
  }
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
  f.lf_last_failure = st.last_failure;
  f.lf_class = st.cls;
  std::memcpy(f.lf_user, user, f.lf_user_len);
  f.lf_check = fnv1a(&f, offsetof(login_lock_file, lf_check));
  ssize_t n = retry_eintr([&] { return pwrite(fd, &f, sizeof f, 0); });
  if (n != static_cast<ssize_t>(sizeof f)) {
    if (n >= 0)
      errno = EIO;
    return -1;
  }
  // A corrupt or version 1 record may have had another size.
  if (ftruncate(fd, sizeof f) != 0)
    return -1;
  return durable ? fdatasync(fd) : 0;
}

// Whether a record may go: no lock in force and no failure within the
// lock-out period.
bool stale(const State &st, int64_t now, int64_t age) {
  if (age < 0 || st.lock_end > now)
    return false;
  return st.last_failure < now - age;
}

// The store directory, opened; created with its parents when create is set.
int open_store(bool create) {
  std::string dir = tavix::login::system_path(kStoreDir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT || !create)
    return fd;
  for (std::size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), pos == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST)
      return -1;
  }
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Names of the record files in the store (dirfd is not moved). The listing is
// as long as the store, which the record limit bounds.
std::vector<std::string> list_records(int dirfd) {
  std::vector<std::string> names;
  int fd = dup(dirfd);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0)
      close(fd);
    return names;
  }
  rewinddir(d);
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// Opens the listed record name and locks it without waiting (how: LOCK_SH to
// read, LOCK_EX to remove), then reads it into *st; *fd keeps the lock. false
// for a record that is gone, busy, not a regular file, unreadable, corrupt or
// not where its name leads: the passes over the store leave those alone
// (corrupt ones are kept for inspection). An empty file, a creation cut
// short, counts as a local record whose last failure is the file's time.
bool read_listed(int dirfd, const std::string &name, int how, UniqueFd *fd, State *st) {
  int flags = (how == LOCK_EX ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  fd->reset(openat(dirfd, name.c_str(), flags));
  struct stat sb;
  if (!*fd || fstat(fd->get(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
      flock_retry(fd->get(), how | LOCK_NB) != 0)
    return false;
  std::string user;
  if (read_record(fd->get(), st, &user) != nullptr)
    return false;
  if (!st->on_file)
    st->last_failure = sb.st_mtime;
  else if (file_name(user) != name)
    return false;
  return true;
}

// Looks at up to kPruneBatch records of names, from a random place on, and
// removes the stale ones; the caller holds the directory lock. skip is the
// caller's own record. Returns how many were removed.
std::size_t prune_some(int dirfd, const std::vector<std::string> &names, const std::string &skip) {
  int64_t age = g_prune_age.load();
  if (age < 0 || names.empty())
    return 0;
  int64_t now = static_cast<int64_t>(login_clock_now());
  std::size_t removed = 0;
  std::size_t first = arc4random_uniform(static_cast<uint32_t>(names.size()));
  for (std::size_t i = 0; i < names.size() && i < kPruneBatch; i++) {
    const std::string &name = names[(first + i) % names.size()];
    UniqueFd fd;
    State st;
    if (name != skip && read_listed(dirfd, name, LOCK_EX, &fd, &st) && stale(st, now, age) &&
        unlinkat(dirfd, name.c_str(), 0) == 0)
      removed++;
  }
  return removed;
}

// What one pass over the store shows about room for a new record: how many
// records are non-local, and per class the records that may be given up (no
// lock in force), oldest last failure first. The caller holds the directory
// lock, so no record is created or removed during the pass. A record that is
// busy (a writer holds its lock right now), unreadable or not where its name
// leads is neither counted nor given up, as prune_some passes it over: the
// non-local share may be passed by as many records as are written during the
// pass. O(n) reads of 128 bytes, n <= LOGIN_LOCK_RECORDS_MAX.
class Census {
public:
  Census(int dirfd, const std::vector<std::string> &names, const std::string &skip)
      : dirfd_(dirfd), now_(static_cast<int64_t>(login_clock_now())) {
    for (const std::string &name : names) {
      UniqueFd fd;
      State st;
      if (name == skip || !read_listed(dirfd, name, LOCK_SH, &fd, &st))
        continue;
      nonlocal_ += st.cls == LOGIN_LOCK_NONLOCAL;
      if (st.lock_end <= now_) // a lock in force is never given up for room
        candidates_[st.cls].emplace_back(st.last_failure, name);
    }
    for (auto &c : candidates_)
      std::sort(c.begin(), c.end());
  }

  std::size_t nonlocal() const { return nonlocal_; }

  // Removes the oldest candidate of class cls that still qualifies; false
  // when none is left. A record is removed only while its own lock is held,
  // and only if it still has no lock in force and the same class: a writer
  // may have changed it since the pass.
  bool give_up(uint32_t cls) {
    auto &c = candidates_[cls];
    while (next_[cls] < c.size()) {
      const std::string &name = c[next_[cls]++].second;
      UniqueFd fd;
      State st;
      if (read_listed(dirfd_, name, LOCK_EX, &fd, &st) && st.lock_end <= now_ && st.cls == cls &&
          unlinkat(dirfd_, name.c_str(), 0) == 0)
        return true;
    }
    return false;
  }

private:
  int dirfd_;
  int64_t now_;
  std::size_t nonlocal_ = 0;
  std::vector<std::pair<int64_t, std::string>> candidates_[2]; // by class
  std::size_t next_[2] = {0, 0};                               // first untried candidate
};

enum class Room { made, share_full, store_full };

// Makes room for a new record of class cls under the directory lock, by the
// rules at the top of this file; name is the record to be created. On a
// refusal *held is the number of records that filled the store or the share.
Room make_room(int dirfd, const std::string &name, uint32_t cls, std::size_t *held) {
  std::vector<std::string> names = list_records(dirfd);
  std::size_t count = names.size();
  bool nonlocal = cls == LOGIN_LOCK_NONLOCAL;
  // Below half the store no share can be full: the pass is not needed.
  if (count < LOGIN_LOCK_RECORDS_MAX && !(nonlocal && count >= LOGIN_LOCK_NONLOCAL_MAX))
    return Room::made;
  count -= prune_some(dirfd, names, name);
  Census census(dirfd, names, name);
  for (std::size_t share = census.nonlocal(); nonlocal && share >= LOGIN_LOCK_NONLOCAL_MAX;
       share--, count--)
    if (!census.give_up(LOGIN_LOCK_NONLOCAL)) {
      *held = share;
      return Room::share_full;
    }
  // A non-local name never takes a local record's place.
  for (; count >= LOGIN_LOCK_RECORDS_MAX; count--)
    if (!census.give_up(LOGIN_LOCK_NONLOCAL) && (nonlocal || !census.give_up(LOGIN_LOCK_LOCAL))) {
      *held = count;
      return Room::store_full;
    }
  return Room::made;
}

// Creates the record file name, locked exclusively, under the directory lock.
// capped: the limits of the store apply to a record of class cls (see
// make_room); refuse (ENOSPC) when no room can be made. EEXIST when another
// process created it first.
int create_record(const std::string &name, bool capped, uint32_t cls) {
  UniqueFd dir(open_store(true));
  if (!dir || flock_retry(dir.get(), LOCK_EX) != 0)
    return -1;
  std::size_t held = 0;
  Room room = capped ? make_room(dir.get(), name, cls, &held) : Room::made;
  if (room != Room::made) {
    // Logged once per spell and class of name: the marker outlives this process.
    UniqueFd marker(openat(dir.get(), kFullMarker[cls],
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (marker && room == Room::store_full)
      tavix::login::log(LOG_ERR,
                        "login-lock: the store holds %zu records, its limit; failures of users "
                        "without a record are refused and not counted until records expire",
                        held);
    else if (marker)
      tavix::login::log(LOG_ERR,
                        "login-lock: names without a local account hold %zu records, their share "
                        "of the store, each locked; failures of new such names are refused and "
                        "not counted until a lock ends",
                        held);
    errno = ENOSPC;
    return -1;
  }
  UniqueFd fd(openat(dir.get(), name.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd || flock_retry(fd.get(), LOCK_EX) != 0)
    return -1;
  if (unlinkat(dir.get(), kFullMarker[cls], 0) != 0 && errno != ENOENT)
    tavix::login::log(LOG_WARNING, "login-lock: remove %s/%s: %s", kStoreDir, kFullMarker[cls],
                      std::strerror(errno));
  return fd.release();
}

// Removes a few stale records after a write, unless another process is busy
// creating or removing records right now (it prunes then).
void prune_after_write(const std::string &own) {
  if (g_prune_age.load() < 0)
    return;
  UniqueFd dir(open_store(false));
  if (!dir || flock_retry(dir.get(), LOCK_EX | LOCK_NB) != 0)
    return;
  prune_some(dir.get(), list_records(dir.get()), own);
}

// Opens and locks the record file name (how: LOCK_SH or LOCK_EX); -1 with
// errno ENOENT when there is none. A record removed between the open and the
// lock is opened again.
int open_locked(const std::string &name, int how) {
  std::string path = tavix::login::system_path(kStoreDir) + "/" + name;
  int flags = (how == LOCK_EX ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  for (int i = 0; i < kOpenTries; i++) {
    UniqueFd fd(open(path.c_str(), flags));
    if (!fd || flock_retry(fd.get(), how) != 0)
      return -1;
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0)
      return -1;
    if (sb.st_nlink > 0)
      return fd.release();
  }
  errno = EAGAIN;
  return -1;
}

enum class Mode { count, lock, clear };

// Runs op on the user's state with the record locked; op returns the result
// (>= 0) and may change the state, which is then written back. A new record
// that counts a failure is held to the limits of class cls.
template <class Op> int modify(const char *user, Mode mode, uint32_t cls, Op op) {
  if (!valid_user(user)) {
    errno = EINVAL;
    return -1;
  }
  std::string name = file_name(user);
  UniqueFd fd;
  for (int i = 0; i < kOpenTries && !fd; i++) {
    fd.reset(open_locked(name, LOCK_EX));
    if (fd || errno != ENOENT)
      break;
    // Clearing a user without a record has nothing to do and creates nothing.
    if (mode == Mode::clear)
      return 0;
    fd.reset(create_record(name, mode == Mode::count, cls));
    if (!fd && errno != EEXIST)
      break;
  }
  if (!fd) {
    int e = errno;
    if (e != ENOSPC) // the store logged that once
      tavix::login::log(LOG_ERR, "login-lock: open record of user %s: %s", printable(user).c_str(),
                        std::strerror(e));
    errno = e;
    return -1;
  }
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
                 before.lock_end != st.lock_end || before.last_failure != st.last_failure ||
                 before.cls != st.cls;
  if (changed && store(fd.get(), user, st, mode == Mode::lock) != 0) {
    int e = errno;
    tavix::login::log(LOG_ERR, "login-lock: write record of user %s: %s", printable(user).c_str(),
                      std::strerror(e));
    errno = e;
    return -1;
  }
  fd.reset(); // the user's own record is not held while others are pruned
  prune_after_write(name);
  return result;
}

} // namespace

extern "C" void login_lock_set_period(int period) {
  g_prune_age.store(period < 0 ? -1 : static_cast<int64_t>(period) * 60);
}

namespace {

// Counts a failure of user; set_class: the record takes class cls, else a new
// record is local and an existing one keeps its class.
int count_failure(const char *user, uint32_t cls, bool set_class) {
  return modify(user, Mode::count, cls, [cls, set_class](State &st, int64_t now) {
    if (st.lock_end != 0 && now >= st.lock_end) {
      // The lock has run out: the count starts afresh.
      st.attempts = 0;
      st.lock_start = st.lock_end = 0;
    }
    if (st.attempts < INT_MAX)
      st.attempts++;
    st.last_failure = now;
    if (set_class)
      st.cls = cls;
    return static_cast<int>(st.attempts);
  });
}

} // namespace

extern "C" int login_lock_attempts_update(const char *user) {
  return count_failure(user, LOGIN_LOCK_LOCAL, false);
}

extern "C" int login_lock_attempts_update_class(const char *user, int user_class) {
  if (user_class != LOGIN_LOCK_LOCAL && user_class != LOGIN_LOCK_NONLOCAL) {
    errno = EINVAL;
    return -1;
  }
  return count_failure(user, static_cast<uint32_t>(user_class), true);
}

extern "C" int login_lock_add(int period, const char *user) {
  if (period < 1) {
    errno = EINVAL;
    return -1;
  }
  return modify(user, Mode::lock, LOGIN_LOCK_LOCAL, [period](State &st, int64_t now) {
    st.lock_start = now;
    // Saturates: a clock near the end of time must not wrap the end into the past.
    int64_t len = static_cast<int64_t>(period) * 60;
    st.lock_end = now > INT64_MAX - len ? INT64_MAX : now + len;
    return 0;
  });
}

extern "C" int login_lock_attempts_clear(const char *user) {
  return modify(user, Mode::clear, LOGIN_LOCK_LOCAL, [](State &st, int64_t now) {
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
  UniqueFd fd(open_locked(name, LOCK_SH));
  if (!fd)
    return errno == ENOENT ? 1 : -1;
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
