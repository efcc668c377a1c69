// The database lock: recursive within a process (File::depth), shared between
// readers and exclusive for writers across processes, and free of system
// calls when nobody else wants it.
//
// Design. The writer's words live in the engine header of the data file
// itself (eh_lock_*), read (and by writers stored) through the first page
// of the first handle's mapping of the whole file, or of a page mapped for
// them alone when that mapping is read-only and the lock must store, or when
// the handle goes while others of the file stay. Keeping them in the data
// file rather than in a lock file beside it means the lock follows the file,
// not its name: databases are replaced by rename, and a second file keyed by
// path would then hand two processes two different locks for one file. The
// words:
//   - the writer word: 0 when no writer holds the lock, else the holder's pid
//     (bits 0-21) and table slot (bits 22-28), with kWaiters set while a
//     writer sleeps on it (futex);
//   - a table of one word per process that holds the file for writing:
//     (pid << 1) | active, and a high mark above every slot ever taken
//     (eh_lock_hi), so writers look at the slots in use only.
//
// Readers write nothing to the file, not even its lock words (its
// modification time orders instances of the merge view). They take part in
// a reader area: one page of shared memory beside the file, named by the
// file's device and inode (so it follows the file like the words above),
// holding the same kind of table, its high mark and a count of readers
// sleeping on the writer word. A reader sets its active bit in the area,
// then reads the writer word (through its read-only mapping); a writer sets
// the writer word, then reads every active bit of the file's table and of
// the area (both sides sequentially consistent, so one of them always sees
// the other). A reader that meets a writer clears its bit and sleeps on the
// writer word; a writer that meets an active reader sleeps on that reader's
// word until it is cleared. Writers arriving while readers hold the lock are
// served as soon as those leave (new readers wait), so a stream of readers
// cannot starve a writer.
//
// The area is trusted only when it is a regular file owned as the database
// is (its owner, or its group when the group may write the database) and
// writable by nobody who may not write the database, of an area's size and
// contents; every process decides the same from the same two stats. The
// area's directory is writable by every local user, so anything may stand
// at the name: what is not such a file means "no area" (decided from what
// stands there, never from why this process could not open it), and this
// process's own failures (descriptors, memory) stay errors. It is made
// complete under another name and linked into place, and the last process
// to leave it removes it (it holds flock on it while attached; an opener
// that finds it unlinked starts again); a process that leaves without
// closing (_exit, exec, a signal) leaves it to a sweep (area_sweep). A
// process that read the file keeps its area attached after the last close,
// up to a few areas, until it exits (see KeptArea). A writer that cannot
// have the area while it could exist fails; one that found none looks for
// it again at each exclusive lock, since the object in its place may go and
// a reader then make the area. A reader without one falls back to the
// file's table when it may write the file (its open then writes the lock
// words, as before the area existed) and to flock when it may not.
//
// A process that dies holding the lock. Every process owns its table slot by
// holding an open-file-description record lock on one byte of the data file
// (or of the area, for a reader slot) at kLiveByte + slot, past any real
// data, which the kernel drops when the process dies. A waiter checks the
// owner it waits for before each sleep, and sleeps at most kPollMs: a slot
// whose byte lock is gone, or whose pid no longer exists, is dead, and its
// words are cleared. A robust pthread mutex was the other candidate; it
// would serialise readers, and it belongs to a thread, while this lock
// belongs to the process (any thread of it may unlock).
//
// Processes that may only read the file and have no area lock with flock
// (shared), as every process did before. So that writers still exclude them,
// a writer also takes flock when the file's mode lets some user read it
// without writing it (decided at open); a file only its writers can read
// (mode 0600) never needs flock. The flock is taken before the lock words
// and the open takes flock first too, so the two never wait on each other in
// opposite orders.
//
// A full table (kSlots processes at once) makes a newcomer wait for a slot.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage_internal.h"
#include "tavix/base/annotated_mutex.h"
#include "tavix/base/eintr.h"
#include "tavix/base/thread_annotations.h"

namespace tavix::storage {

// The reader area: one page of shared memory per database file.
struct ReaderArea {
  uint32_t magic;   // kAreaMagic once complete
  uint32_t hi;      // high mark of the slots taken
  uint32_t waiters; // readers sleeping on the file's writer word
  uint32_t pad0;
  uint64_t dev, ino; // the database file it serves
  uint32_t pad1[8];
  uint32_t slots[(4096 - 64) / 4]; // (pid << 1) | active
};
static_assert(sizeof(ReaderArea) == 4096);

namespace {

constexpr int kSlots = sizeof(EngineHeader::eh_lock_slots) / sizeof(uint32_t);
constexpr int kAreaSlots = sizeof(ReaderArea::slots) / sizeof(uint32_t);
constexpr uint32_t kPidMask = (1u << 22) - 1;
constexpr int kSlotShift = 22;
constexpr uint32_t kSlotMask = 0x7f;
constexpr uint32_t kWaiters = 1u << 31;
constexpr uint32_t kActive = 1;
constexpr uint32_t kAreaMagic = 0x41524456; // "VDRA"
// Record-lock bytes that say a slot's owner lives: far past any file's data.
constexpr off_t kLiveByte = off_t{1} << 40;
constexpr long kPollMs = 10;
constexpr const char *kAreaDir = "/dev/shm";
// Seconds between two sweeps of kAreaDir by one process (area_sweep), and
// the age past which a temporary name is a dead maker's (making one takes
// microseconds).
constexpr uint32_t kSweepSeconds = 10;
constexpr time_t kStaleSeconds = 60;
static_assert(kSlots <= static_cast<int>(kSlotMask) + 1);

enum ReaderPath { kUnchosen = 0, kArea = 1, kFileTable = 2, kFlock = 3 };

std::atomic<unsigned long> g_syscalls{0};

std::atomic_ref<uint32_t> word(uint32_t &w) {
  return std::atomic_ref<uint32_t>(w);
}

// Sleeps while *w == val, at most kPollMs.
void futex_wait(uint32_t *w, uint32_t val) {
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  struct timespec ts = {0, kPollMs * 1000000};
  syscall(SYS_futex, w, FUTEX_WAIT, val, &ts, nullptr, 0);
}

void futex_wake(uint32_t *w) {
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The record lock on the liveness byte of slot.
struct flock live_range(int slot, short type) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = kLiveByte + slot;
  l.l_len = 1;
  return l;
}

int live_lock(int fd, int slot, short type, int cmd) {
  struct flock l = live_range(slot, type);
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  return base::retry_eintr([&] { return fcntl(fd, cmd, &l); });
}

// True when the process that wrote v into slot of the table whose liveness
// bytes lie in fd is gone. Asked only about other processes' slots (our own
// record lock never conflicts with us).
bool slot_dead(int fd, int slot, uint32_t v) {
  pid_t pid = static_cast<pid_t>(v >> 1);
  if (pid == 0)
    return true;
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  if (kill(pid, 0) < 0 && errno == ESRCH)
    return true;
  struct flock l = live_range(slot, F_WRLCK);
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  if (fcntl(fd, F_OFD_GETLK, &l) < 0)
    return false;
  return l.l_type == F_UNLCK;
}

bool writer_dead(File *f, uint32_t w) {
  int slot = static_cast<int>((w >> kSlotShift) & kSlotMask);
  if (slot >= kSlots)
    return true; // no writer takes such a slot: a damaged word
  uint32_t pid = w & kPidMask;
  uint32_t v = word(f->lock_page->eh_lock_slots[slot]).load();
  if ((v >> 1) != pid)
    return true; // the slot has changed hands since
  return slot_dead(f->fd, slot, v);
}

// Takes a slot of a table (slots, n entries, high mark hi, liveness bytes in
// fd) for this process: a free or dead one whose liveness byte we can lock.
// Waits while the table is full. *dead_taken: the slot was a dead process's.
int claim_slot(uint32_t *slots, int n, uint32_t &hi, int fd, pid_t pid, bool *dead_taken) {
  uint32_t mine = static_cast<uint32_t>(pid) << 1;
  for (;;) {
    for (int i = 0; i < n; i++) {
      uint32_t &s = slots[i];
      uint32_t v = word(s).load();
      if (v != 0 && !slot_dead(fd, i, v))
        continue;
      if (live_lock(fd, i, F_WRLCK, F_OFD_SETLK) < 0)
        continue; // a live process holds it (its word not yet written)
      if (word(s).compare_exchange_strong(v, mine)) {
        // Writers look at slots below the high mark only; it is raised
        // before this slot is ever marked active.
        uint32_t h = word(hi).load();
        while (h < static_cast<uint32_t>(i) + 1 && !word(hi).compare_exchange_weak(h, i + 1)) {
        }
        *dead_taken = v != 0;
        return i;
      }
      live_lock(fd, i, F_UNLCK, F_OFD_SETLK);
    }
    g_syscalls.fetch_add(1, std::memory_order_relaxed);
    usleep(kPollMs * 1000);
  }
}

// A place in the file's own table (writers, and readers without an area).
void claim_file_slot(File *f) {
  bool dead = false;
  f->slot = claim_slot(f->lock_page->eh_lock_slots, kSlots, f->lock_page->eh_lock_hi, f->fd, f->pid,
                       &dead);
  // A holder that died may have left a change of the heap half-made: the
  // file is no longer clean, whoever closes it last, and a writable open may
  // not take the file's live writers as vouching for the heap. Said by a
  // reader of this table too (it stores to these words anyway): the slot it
  // takes over may be a dead writer's, and once taken that death shows
  // nowhere else.
  if (dead)
    word(f->lock_page->eh_holder_died).store(1);
}

void claim_area_slot(File *f) {
  bool dead = false;
  f->area_slot = claim_slot(f->area->slots, kAreaSlots, f->area->hi, f->area_fd, f->pid, &dead);
}

// Sleeps once on the writer word w (non-zero), clearing it when its holder
// is dead. Writers only (the word is stored to).
void wait_writer(File *f, uint32_t w) {
  uint32_t &ww = f->lock_page->eh_lock_writer;
  if (writer_dead(f, w)) {
    if (word(ww).compare_exchange_strong(w, 0))
      futex_wake(&ww);
    return;
  }
  if (!(w & kWaiters)) {
    if (!word(ww).compare_exchange_strong(w, w | kWaiters))
      return;
    w |= kWaiters;
  }
  futex_wait(&ww, w);
}

// A reader of the file's own table (it may write the file).
void take_shared_file(File *f) {
  uint32_t &mine = f->lock_page->eh_lock_slots[f->slot];
  uint32_t me = static_cast<uint32_t>(f->pid) << 1;
  uint32_t &ww = f->lock_page->eh_lock_writer;
  for (;;) {
    word(mine).store(me | kActive);
    uint32_t w = word(ww).load();
    if (w == 0)
      return;
    word(mine).store(me);
    futex_wake(&mine); // the writer may already sleep on our word
    wait_writer(f, w);
  }
}

// A reader of the area: stores to the area only. A writer word whose holder
// died stays until the next writer clears it; meanwhile our active bit keeps
// that writer out until we leave.
void take_shared_area(File *f) {
  uint32_t &mine = f->area->slots[f->area_slot];
  uint32_t me = static_cast<uint32_t>(f->pid) << 1;
  uint32_t &ww = f->lock_page->eh_lock_writer; // loads only: maybe a read-only mapping
  for (;;) {
    word(mine).store(me | kActive);
    uint32_t w = word(ww).load();
    if (w == 0 || writer_dead(f, w))
      return;
    word(mine).store(me);
    futex_wake(&mine); // the writer may already sleep on our word
    // Counted before the sleep: a writer that leaves after reading a count
    // of 0 changed the word before we compare it, so the sleep returns.
    word(f->area->waiters).fetch_add(1);
    futex_wait(&ww, w);
    word(f->area->waiters).fetch_sub(1);
  }
}

void release_shared(File *f, uint32_t &mine) {
  word(mine).store(static_cast<uint32_t>(f->pid) << 1);
  if (word(f->lock_page->eh_lock_writer).load() != 0)
    futex_wake(&mine);
}

// Waits until no slot of a table below its high mark but skip is active.
void wait_readers(uint32_t *slots, int n, uint32_t &hi_word, int fd, int skip) {
  int hi = static_cast<int>(std::min<uint32_t>(word(hi_word).load(), static_cast<uint32_t>(n)));
  for (int i = 0; i < hi; i++) {
    if (i == skip)
      continue;
    uint32_t &s = slots[i];
    for (;;) {
      uint32_t v = word(s).load();
      if (!(v & kActive))
        break;
      if (slot_dead(fd, i, v)) {
        word(s).compare_exchange_strong(v, 0);
        continue;
      }
      futex_wait(&s, v);
    }
  }
}

void take_exclusive(File *f) {
  uint32_t &ww = f->lock_page->eh_lock_writer;
  uint32_t me =
      (static_cast<uint32_t>(f->pid) & kPidMask) | (static_cast<uint32_t>(f->slot) << kSlotShift);
  for (;;) {
    uint32_t w = 0;
    if (word(ww).compare_exchange_strong(w, me))
      break;
    wait_writer(f, w);
  }
  // Readers that came before us leave; new ones see the writer word and wait.
  // A slot at or above a high mark read after the writer word was taken
  // belongs to a reader that will see that word.
  wait_readers(f->lock_page->eh_lock_slots, kSlots, f->lock_page->eh_lock_hi, f->fd, f->slot);
  if (f->area != nullptr)
    wait_readers(f->area->slots, kAreaSlots, f->area->hi, f->area_fd, -1);
}

void release_exclusive(File *f) {
  uint32_t old = word(f->lock_page->eh_lock_writer).exchange(0);
  if ((old & kWaiters) || (f->area != nullptr && word(f->area->waiters).load() != 0))
    futex_wake(&f->lock_page->eh_lock_writer);
}

int flock_take(File *f, int mode) {
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  if (base::flock_retry(f->fd, mode) < 0)
    return -1;
  f->flock_held = true;
  return 0;
}

void flock_drop(File *f) {
  if (f->flock_held) {
    g_syscalls.fetch_add(1, std::memory_order_relaxed);
    base::flock_retry(f->fd, LOCK_UN);
    f->flock_held = false;
  }
}

// Some user may read the file without being allowed to write it.
bool readers_without_write(mode_t m) {
  return ((m & S_IRUSR) && !(m & S_IWUSR)) || ((m & S_IRGRP) && !(m & S_IWGRP)) ||
         ((m & S_IROTH) && !(m & S_IWOTH));
}

// ---- The reader area -------------------------------------------------------

// The area's name in kAreaDir (without the directory).
void area_base_name(uint64_t dev, uint64_t ino, char *out, size_t n) {
  snprintf(out, n, "tavix-dbm-%llx-%llx", static_cast<unsigned long long>(dev),
           static_cast<unsigned long long>(ino));
}

void area_path(uint64_t dev, uint64_t ino, char *out, size_t n) {
  char base[64];
  area_base_name(dev, ino, base, sizeof base);
  snprintf(out, n, "%s/%s", kAreaDir, base);
}

// The permission bits an area of the database may have: read and write for
// the classes that may write the database.
mode_t area_mode(const struct stat &db) {
  return ((db.st_mode & S_IWUSR) ? 0600 : 0) | ((db.st_mode & S_IWGRP) ? 060 : 0) |
         ((db.st_mode & S_IWOTH) ? 06 : 0) | 0600;
}

// What an area is whatever its database: a regular file of an area's size
// whose mode allows no more than any area's.
bool area_shaped(const struct stat &a) {
  return S_ISREG(a.st_mode) && a.st_size == static_cast<off_t>(sizeof(ReaderArea)) &&
         (a.st_mode & 07777 & ~0666) == 0;
}

// The area may be used for the database: made by a user that may write it.
bool area_trusted(const struct stat &a, const struct stat &db) {
  if (!area_shaped(a) || (a.st_mode & 07777 & ~area_mode(db)) != 0)
    return false;
  return a.st_uid == db.st_uid || ((db.st_mode & S_IWGRP) && a.st_gid == db.st_gid) ||
         (db.st_mode & S_IWOTH);
}

// Makes a complete area under a temporary name and links it into place.
// 0 linked (or another process linked one first), 1 the directory is
// missing (nobody has an area), -1 with errno.
int area_make(const struct stat &db, const char *name) {
  char tmp[128 + sizeof ".XXXXXX"]; // name: at most 128 bytes
  snprintf(tmp, sizeof tmp, "%s.XXXXXX", name);
  int fd = mkstemp(tmp);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
  int rc = -1;
  ReaderArea a;
  memset(&a, 0, sizeof a);
  a.magic = kAreaMagic;
  a.dev = db.st_dev;
  a.ino = db.st_ino;
  // Owned as the database is: by its owner (root hands it over), else by
  // its group when that group may write it (a member of the group may give
  // the file to it). What cannot be done shows in the trust check below.
  if (geteuid() == 0) {
    if (fchown(fd, db.st_uid, db.st_gid) < 0) {
      // checked below
    }
  } else if (geteuid() != db.st_uid && getegid() != db.st_gid && (db.st_mode & S_IWGRP)) {
    if (fchown(fd, static_cast<uid_t>(-1), db.st_gid) < 0) {
      // checked below
    }
  }
  struct stat st;
  if (fchmod(fd, area_mode(db)) == 0 &&
      pwrite(fd, &a, sizeof a, 0) == static_cast<ssize_t>(sizeof a) && fstat(fd, &st) == 0) {
    if (!area_trusted(st, db))
      errno = EACCES; // we may not make one others would use
    else if (link(tmp, name) == 0 || errno == EEXIST || errno == ENOENT)
      rc = 0; // ENOENT: a sweep took our name for a dead maker's: start again
  }
  int err = errno;
  unlink(tmp);
  close(fd);
  errno = err;
  return rc;
}

// Areas this process keeps attached after the last read-only handle of their
// file closed, with its place in them (inactive) and its shared flock: a
// process that opens one file read-only over and over then opens, maps and
// makes its area once, not at every open. A handle that finds one checks
// that it is still linked and trusted. Kept for files read only: a file this
// process held for writing gives its area up at its last close, so that the
// area goes with its last writer, unless the process had kept it before (it
// is put back as it was found). At most kKeptAreas, the oldest let go first;
// all at exit. A forked child leaves its parent's alone. Used under
// g_kept_mutex, which the exit handler only tries (a thread that holds it at
// exit must not hold the exit up), and which a writer's exclusive lock takes
// too when it looks for its area again (outside the engine's g_mutex).
struct KeptArea {
  pid_t pid;
  uint64_t dev, ino;
  ReaderArea *area;
  int fd;
  int slot;
};
constexpr int kKeptAreas = 4;
base::Mutex g_kept_mutex;
KeptArea g_kept[kKeptAreas] TAVIX_GUARDED_BY(g_kept_mutex);
int g_kept_n TAVIX_GUARDED_BY(g_kept_mutex) = 0;
bool g_kept_atexit TAVIX_GUARDED_BY(g_kept_mutex) = false;

// Gives up an area: this process's place in it, and the area itself when
// this was its last user. pid: the process that attached it.
void area_release(pid_t pid, ReaderArea *area, int fd, int slot) {
  if (pid == getpid()) {
    if (slot >= 0) {
      word(area->slots[slot]).store(0);
      live_lock(fd, slot, F_UNLCK, F_OFD_SETLK);
    }
    // The last user removes it; one that opened it meanwhile finds it
    // unlinked once its shared flock is granted and makes a new one.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat st;
      char name[128];
      if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
        area_path(area->dev, area->ino, name, sizeof name);
        unlink(name);
      }
    }
  }
  munmap(area, sizeof(ReaderArea));
  close(fd);
}

void kept_drop(int i) TAVIX_REQUIRES(g_kept_mutex) {
  KeptArea k = g_kept[i];
  for (int j = i; j + 1 < g_kept_n; j++)
    g_kept[j] = g_kept[j + 1];
  g_kept_n--;
  area_release(k.pid, k.area, k.fd, k.slot);
}

// At exit the process lets its kept areas go as a close would have: the
// last user of one still removes it.
void kept_drop_all() {
  if (!g_kept_mutex.try_lock())
    return; // left behind, as by a process killed (a later sweep removes them)
  pid_t self = getpid();
  for (int i = g_kept_n - 1; i >= 0; i--)
    if (g_kept[i].pid == self)
      kept_drop(i);
  g_kept_mutex.unlock();
}

// Takes a kept area of the database back for f: true when there was one,
// still linked (an area unlinked meanwhile is no longer the one others
// find) and still trusted for the database as it is now.
bool kept_take(File *f, const struct stat &db) {
  base::MutexLock hold(g_kept_mutex);
  pid_t self = f->pid; // attached only by the process that opened f
  for (int i = 0; i < g_kept_n; i++) {
    KeptArea &k = g_kept[i];
    if (k.pid != self || k.dev != static_cast<uint64_t>(db.st_dev) ||
        k.ino != static_cast<uint64_t>(db.st_ino))
      continue;
    struct stat st;
    if (fstat(k.fd, &st) < 0 || st.st_nlink == 0 || !area_trusted(st, db)) {
      kept_drop(i);
      return false;
    }
    f->area = k.area;
    f->area_fd = k.fd;
    f->area_slot = k.slot;
    f->area_kept = true;
    uint32_t mine = static_cast<uint32_t>(self) << 1;
    if (f->area_slot >= 0 && (word(f->area->slots[f->area_slot]).load() & ~kActive) != mine) {
      // Not ours any more: claimed afresh at the next lock.
      live_lock(f->area_fd, f->area_slot, F_UNLCK, F_OFD_SETLK);
      f->area_slot = -1;
    }
    for (int j = i; j + 1 < g_kept_n; j++)
      g_kept[j] = g_kept[j + 1];
    g_kept_n--;
    return true;
  }
  return false;
}

// ---- Sweeping areas nobody holds --------------------------------------------
// An area goes with its last user's close, but a process that leaves without
// one (_exit, exec, a signal, a crash) drops its flock on the area and leaves
// the area itself; and databases are replaced by rename, so the next file
// has another inode and another area, and the old one would stay in shared
// memory until reboot. So a process about to make an area first sweeps the
// directory: at the first area it makes and then at most every
// kSweepSeconds, so that opens of a file whose area exists never list it and
// a writer alone with its file (which makes the area at each open) seldom
// does. Removed: names this engine gives areas, standing for regular files
// that have an area's shape, magic and the device and inode of their name
// and that no process holds (an exclusive flock taken without waiting:
// every user holds it shared). That is what the last user's close does, and
// an opener that got the file meanwhile finds it unlinked once its flock is
// granted and starts again. A temporary name (".XXXXXX") goes once it is
// kStaleSeconds old: its maker died between making and linking (one stopped
// that long finds the name gone at its link and starts again).

// (pid << 32) | monotonic seconds of this process's last sweep; a forked
// child, with another pid, sweeps at its first area.
std::atomic<uint64_t> g_last_sweep{0};

bool sweep_due() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  uint64_t now = (static_cast<uint64_t>(getpid()) << 32) | static_cast<uint32_t>(ts.tv_sec);
  uint64_t last = g_last_sweep.load();
  for (;;) {
    if ((last >> 32) == (now >> 32) &&
        static_cast<uint32_t>(now) - static_cast<uint32_t>(last) < kSweepSeconds)
      return false;
    if (g_last_sweep.compare_exchange_weak(last, now))
      return true;
  }
}

// Removes the area at name (in dir) that fd opened, when nobody holds it.
void sweep_one(int dir, const char *name, int fd, uint64_t dev, uint64_t ino) {
  struct stat st;
  if (fstat(fd, &st) < 0 || !area_shaped(st) || flock(fd, LOCK_EX | LOCK_NB) < 0)
    return;
  ReaderArea a;
  if (fstat(fd, &st) < 0 || st.st_nlink == 0 ||
      pread(fd, &a, sizeof a, 0) != static_cast<ssize_t>(sizeof a))
    return;
  // Held exclusively and still linked: the name is still this file's.
  if (a.magic == kAreaMagic && a.dev == dev && a.ino == ino)
    unlinkat(dir, name, 0);
}

// Removes the temporary name (in dir) that fd opened once it is stale.
void sweep_stale_temp(int dir, const char *name, int fd) {
  struct stat st;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~0666) == 0 &&
      st.st_size <= static_cast<off_t>(sizeof(ReaderArea)) &&
      now.tv_sec - st.st_mtime > kStaleSeconds)
    unlinkat(dir, name, 0);
}

void area_sweep(const char *skip) {
  DIR *d = opendir(kAreaDir);
  if (d == nullptr)
    return;
  while (dirent *e = readdir(d)) {
    unsigned long long dev = 0, ino = 0;
    char canon[64];
    if (sscanf(e->d_name, "tavix-dbm-%llx-%llx", &dev, &ino) != 2)
      continue;
    area_base_name(dev, ino, canon, sizeof canon);
    size_t len = strlen(canon);
    if (strncmp(canon, e->d_name, len) != 0 || strcmp(canon, skip) == 0)
      continue; // not an area's name as made here, or the one being made
    const char *rest = e->d_name + len;
    bool temp = rest[0] == '.' && strlen(rest) == sizeof ".XXXXXX" - 1;
    if (rest[0] != '\0' && !temp)
      continue;
    int fd = openat(dirfd(d), e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue; // not ours to remove, or not a file
    if (temp)
      sweep_stale_temp(dirfd(d), e->d_name, fd);
    else
      sweep_one(dirfd(d), e->d_name, fd, dev, ino);
    close(fd);
  }
  closedir(d);
}

// ---- Attaching -------------------------------------------------------------

// Attaches the file's reader area: 0 attached, 1 none (no directory for it,
// or something in its place that is not an area of the database: every
// process decides the same from what stands there, and nobody uses it), -1
// with errno (this process could not attach an area that others may use).
int area_attach(File *f, const struct stat &db) {
  if (kept_take(f, db))
    return 0;
  char name[128];
  area_path(static_cast<uint64_t>(db.st_dev), static_cast<uint64_t>(db.st_ino), name, sizeof name);
  for (int tries = 0; tries < 64; tries++) {
    // O_NONBLOCK: a FIFO at the name must not hold the open up; O_NOFOLLOW:
    // a link at the name is not an area.
    int fd = open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) {
        if (sweep_due())
          area_sweep(name + strlen(kAreaDir) + 1);
        int made = area_make(db, name);
        if (made != 0)
          return made;
        continue;
      }
      // Decided from what stands at the name (a directory, a socket, a
      // link, another user's file), not from why this process could not
      // open it: a failure of this process's own at a real area stays one.
      struct stat st;
      if (lstat(name, &st) < 0) {
        if (errno == ENOENT)
          continue; // gone meanwhile: look again
        return -1;
      }
      if (!area_trusted(st, db))
        return 1;
      errno = err;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
      close(fd);
      return -1;
    }
    if (!area_trusted(st, db)) {
      close(fd);
      return 1;
    }
    if (base::flock_retry(fd, LOCK_SH) < 0 || fstat(fd, &st) < 0) {
      close(fd);
      return -1;
    }
    if (st.st_nlink == 0) {
      close(fd); // removed by its last user meanwhile: start again
      continue;
    }
    void *p = mmap(nullptr, sizeof(ReaderArea), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      return -1;
    }
    auto *a = static_cast<ReaderArea *>(p);
    if (a->magic != kAreaMagic || a->dev != static_cast<uint64_t>(db.st_dev) ||
        a->ino != static_cast<uint64_t>(db.st_ino)) {
      munmap(p, sizeof(ReaderArea));
      close(fd);
      return 1;
    }
    f->area = a;
    f->area_fd = fd;
    return 0;
  }
  errno = EAGAIN;
  return -1;
}

// A writer without an area looks for it again before each exclusive lock:
// 0 with the area attached or still none, -1 with errno.
int area_recheck(File *f) {
  struct stat st;
  if (fstat(f->fd, &st) < 0)
    return -1;
  if (st.st_dev != f->dev || st.st_ino != f->ino) {
    errno = EBADF; // the caller closed the descriptor (dbm_fd)
    return -1;
  }
  return area_attach(f, st) < 0 ? -1 : 0;
}

void area_detach(File *f) {
  if (f->area == nullptr)
    return;
  if (f->pid == getpid() && (f->area_kept || (!f->writer && f->reader_path == kArea))) {
    // Kept for the next read-only open of the file, our place left inactive.
    if (f->area_slot >= 0) {
      uint32_t &mine = f->area->slots[f->area_slot];
      uint32_t was = word(mine).exchange(static_cast<uint32_t>(f->pid) << 1);
      if (was & kActive)
        futex_wake(&mine); // a writer may sleep on our word
    }
    base::MutexLock hold(g_kept_mutex);
    if (!g_kept_atexit)
      g_kept_atexit = atexit(kept_drop_all) == 0;
    if (g_kept_n == kKeptAreas)
      kept_drop(0);
    g_kept[g_kept_n++] =
        KeptArea{f->pid, f->area->dev, f->area->ino, f->area, f->area_fd, f->area_slot};
  } else {
    area_release(f->pid, f->area, f->area_fd, f->area_slot);
  }
  f->area_slot = -1;
  f->area = nullptr;
  f->area_fd = -1;
  f->area_kept = false;
}

// The file's lock words need stores from this process: it holds the file
// for writing, or reads without an area through the file's own table.
bool lock_stores(const File *f) {
  return f->writer || f->reader_path == kFileTable;
}

// Maps the first page of the file for the lock words; false with errno.
bool lock_map_page(File *f) {
  // Mapped writable when the descriptor is, so that a writable handle
  // opened later in this process finds it so; stored to by writers (and
  // fallback readers) only.
  int prot = f->writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void *p = mmap(nullptr, kPage, prot, MAP_SHARED, f->fd, 0);
  if (p == MAP_FAILED)
    return false;
  f->lock_page = static_cast<EngineHeader *>(p);
  f->lock_alias = nullptr;
  f->lock_alias_ro = false;
  return true;
}

} // namespace

bool lock_attach(File *f, const char *path, bool for_write, const struct stat *given,
                 const Mapping *alias) {
  struct stat own;
  if (given == nullptr) {
    if (fstat(f->fd, &own) < 0) {
      set_error(errno, "%s: stat: %s", path, strerror(errno));
      return false;
    }
    given = &own;
  }
  const struct stat &st = *given;
  bool first = f->lock_page == nullptr && f->lock_alias == nullptr;
  if (first)
    f->flock_also = readers_without_write(st.st_mode);
  if (first && alias == nullptr && !lock_map_page(f)) {
    set_error(errno, "%s: mapping the lock words: %s", path, strerror(errno));
    return false;
  }
  if (for_write && !f->writer) {
    // A writer must see every reader: in the area whenever one may exist.
    if (f->area == nullptr && area_attach(f, st) < 0) {
      set_error(errno, "%s: reader area: %s", path, strerror(errno));
      return false;
    }
    f->writer = true;
  }
  if (f->reader_path == kUnchosen && !for_write) {
    if (f->area != nullptr || area_attach(f, st) == 0)
      f->reader_path = kArea;
    else
      f->reader_path = f->writable ? kFileTable : kFlock;
  } else if (f->reader_path == kUnchosen && f->area != nullptr) {
    f->reader_path = kArea;
  }
  // The words through the handle's own mapping when it allows what the lock
  // needs; a page of their own once it does not (a writer, or a reader of
  // the file's table, joining a file read through a read-only mapping).
  bool stores = lock_stores(f);
  if (first && alias != nullptr) {
    if (!alias->readonly || !stores) {
      f->lock_page = alias->hdr();
      f->lock_alias = alias->base;
      f->lock_alias_ro = alias->readonly;
    } else if (!lock_map_page(f)) {
      set_error(errno, "%s: mapping the lock words: %s", path, strerror(errno));
      return false;
    }
  } else if (f->lock_alias != nullptr && f->lock_alias_ro && stores && !lock_map_page(f)) {
    set_error(errno, "%s: mapping the lock words: %s", path, strerror(errno));
    return false;
  }
  return true;
}

bool lock_rehome(File *f) {
  // Only the file this File opened: a caller may have closed the
  // descriptor (dbm_fd) and its number may name another file now.
  struct stat st;
  if (fstat(f->fd, &st) < 0 || st.st_dev != f->dev || st.st_ino != f->ino)
    return false;
  return lock_map_page(f);
}

void lock_detach(File *f) {
  if (f->lock_page == nullptr)
    return;
  // A forked child closing what it inherited leaves its parent's slot alone
  // (the record lock belongs to the description both share).
  if (f->slot >= 0 && f->pid == getpid()) {
    word(f->lock_page->eh_lock_slots[f->slot]).store(0);
    live_lock(f->fd, f->slot, F_UNLCK, F_OFD_SETLK);
    f->slot = -1;
  }
  area_detach(f);
  if (f->lock_alias == nullptr)
    munmap(f->lock_page, kPage);
  f->lock_page = nullptr;
  f->lock_alias = nullptr;
}

int lock_other_holders(File *f, int *died) {
  int live = 0;
  EngineHeader *h = f->lock_page;
  int hi = static_cast<int>(std::min<uint32_t>(word(h->eh_lock_hi).load(), kSlots));
  for (int i = 0; i < hi; i++) {
    if (i == f->slot)
      continue;
    uint32_t &s = h->eh_lock_slots[i];
    uint32_t v = word(s).load();
    if (v == 0)
      continue;
    if (slot_dead(f->fd, i, v)) {
      // Only a slot whose liveness byte is free: one being claimed is not.
      if (live_lock(f->fd, i, F_WRLCK, F_OFD_SETLK) == 0) {
        if (word(s).compare_exchange_strong(v, 0))
          ++*died;
        live_lock(f->fd, i, F_UNLCK, F_OFD_SETLK);
      }
      continue;
    }
    live++;
  }
  return live;
}

bool lock_slot_held(const File *f) {
  if (f->slot < 0 || f->lock_page == nullptr)
    return false;
  uint32_t v = word(f->lock_page->eh_lock_slots[f->slot]).load();
  return (v >> 1) == static_cast<uint32_t>(f->pid);
}

int lock_take(File *f, int mode) {
  if (mode == LOCK_SH && f->reader_path == kUnchosen)
    f->reader_path = f->area != nullptr ? kArea : f->writable ? kFileTable : kFlock;
  if (mode == LOCK_SH && f->reader_path == kFlock) {
    // A process that may only read the file and has no reader area.
    if (flock_take(f, mode) < 0)
      return -1;
    f->mode = mode;
    return 0;
  }
  // Before anything is taken: a failure leaves the lock as it was.
  if (mode == LOCK_EX && f->writer && f->area == nullptr && area_recheck(f) < 0)
    return -1;
  if (mode == LOCK_EX && f->slot < 0)
    claim_file_slot(f);
  if (mode == LOCK_SH && f->reader_path == kFileTable && f->slot < 0)
    claim_file_slot(f);
  if (mode == LOCK_SH && f->reader_path == kArea && f->area_slot < 0)
    claim_area_slot(f);
  if (f->mode == LOCK_SH && mode == LOCK_EX) {
    // Not atomic, as a flock upgrade is not: two readers upgrading at once
    // must not wait for each other.
    lock_release(f);
  }
  if (mode == LOCK_EX && f->flock_also && flock_take(f, LOCK_EX) < 0)
    return -1;
  if (mode == LOCK_EX)
    take_exclusive(f);
  else if (f->reader_path == kArea)
    take_shared_area(f);
  else
    take_shared_file(f);
  f->mode = mode;
  return 0;
}

void lock_release(File *f) {
  if (f->mode == LOCK_EX) {
    release_exclusive(f);
    flock_drop(f);
  } else if (f->mode == LOCK_SH) {
    if (f->reader_path == kFlock)
      flock_drop(f);
    else if (f->reader_path == kArea)
      release_shared(f, f->area->slots[f->area_slot]);
    else
      release_shared(f, f->lock_page->eh_lock_slots[f->slot]);
  }
  f->mode = 0;
}

unsigned long lock_syscalls() {
  return g_syscalls.load(std::memory_order_relaxed);
}

} // namespace tavix::storage
