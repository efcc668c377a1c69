// The database lock: recursive within a process (File::depth), shared between
// readers and exclusive for writers across processes, and free of system
// calls when nobody else wants it.
//
// Design. The lock words live in the engine header of the data file itself
// (eh_lock_*), and every process that can write the file maps that first page
// a second time, writable, beside its (possibly read-only) mapping of the
// whole file. Keeping them in the data file rather than in a lock file beside
// it means the lock follows the file, not its name: databases are replaced by
// rename, and a second file keyed by path would then hand two processes two
// different locks for one file. The words:
//   - the writer word: 0 when no writer holds the lock, else the holder's pid
//     (bits 0-21) and table slot (bits 22-28), with kWaiters set while someone
//     sleeps on it (futex);
//   - a table of one word per process taking part: (pid << 1) | active, where
//     active is set while that process holds the lock shared, and a high mark
//     above every slot ever taken (eh_lock_pad[0]), so writers look at the
//     slots in use only.
// A reader sets its active bit, then reads the writer word; a writer sets the
// writer word, then reads every active bit (both sides sequentially
// consistent, so one of them always sees the other). A reader that meets a
// writer clears its bit and sleeps on the writer word; a writer that meets an
// active reader sleeps on that reader's word until it is cleared. Writers
// arriving while readers hold the lock are served as soon as those leave (new
// readers wait), so a stream of readers cannot starve a writer.
//
// A process that dies holding the lock. Every process owns its table slot by
// holding an open-file-description record lock on one byte of the data file
// (kLiveByte + slot, past any real data), which the kernel drops when the
// process dies. A waiter checks the owner it waits for before each sleep,
// and sleeps at most kPollMs: a slot whose byte lock is gone, or whose pid no
// longer exists, is dead, and its words are cleared. A robust pthread mutex was the other
// candidate; it would serialise readers, and it belongs to a thread, while
// this lock belongs to the process (any thread of it may unlock).
//
// Processes that may only read the file cannot map the words writable; they
// lock with flock (shared), as every process did before. So that writers still
// exclude them, a writer also takes flock when the file's mode lets some user
// read it without writing it (decided at open); a file only its writers can
// read (mode 0600) never needs flock. The flock is taken before the lock words
// and the open takes flock first too, so the two never wait on each other in
// opposite orders.
//
// A full table (kSlots processes at once) makes a newcomer wait for a slot.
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
#include <cstring>

#include "storage_internal.h"
#include "tavix/base/eintr.h"

namespace tavix::storage {

namespace {

constexpr int kSlots = sizeof(EngineHeader::eh_lock_slots) / sizeof(uint32_t);
constexpr uint32_t kPidMask = (1u << 22) - 1;
constexpr int kSlotShift = 22;
constexpr uint32_t kSlotMask = 0x7f;
constexpr uint32_t kWaiters = 1u << 31;
constexpr uint32_t kActive = 1;
// Record-lock bytes that say a slot's owner lives: far past any file's data.
constexpr off_t kLiveByte = off_t{1} << 40;
constexpr long kPollMs = 10;
static_assert(kSlots <= static_cast<int>(kSlotMask) + 1);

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

// True when the process that wrote v into slot is gone. Asked only about
// other processes' slots (our own record lock never conflicts with us).
bool slot_dead(File *f, int slot, uint32_t v) {
  pid_t pid = static_cast<pid_t>(v >> 1);
  if (pid == 0)
    return true;
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  if (kill(pid, 0) < 0 && errno == ESRCH)
    return true;
  struct flock l = live_range(slot, F_WRLCK);
  g_syscalls.fetch_add(1, std::memory_order_relaxed);
  if (fcntl(f->fd, F_OFD_GETLK, &l) < 0)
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
  return slot_dead(f, slot, v);
}

// Takes a table slot for this process: a free or dead one whose liveness
// byte we can lock. Waits while the table is full.
void claim_slot(File *f) {
  uint32_t mine = static_cast<uint32_t>(f->pid) << 1;
  for (;;) {
    for (int i = 0; i < kSlots; i++) {
      uint32_t &s = f->lock_page->eh_lock_slots[i];
      uint32_t v = word(s).load();
      if (v != 0 && !slot_dead(f, i, v))
        continue;
      if (live_lock(f->fd, i, F_WRLCK, F_OFD_SETLK) < 0)
        continue; // a live process holds it (its word not yet written)
      if (word(s).compare_exchange_strong(v, mine)) {
        // Writers look at slots below the high mark only; it is raised
        // before this slot is ever marked active.
        uint32_t &hi = f->lock_page->eh_lock_pad[0];
        uint32_t h = word(hi).load();
        while (h < static_cast<uint32_t>(i) + 1 && !word(hi).compare_exchange_weak(h, i + 1)) {
        }
        f->slot = i;
        return;
      }
      live_lock(f->fd, i, F_UNLCK, F_OFD_SETLK);
    }
    g_syscalls.fetch_add(1, std::memory_order_relaxed);
    usleep(kPollMs * 1000);
  }
}

// Sleeps once on the writer word w (non-zero), clearing it when its holder
// is dead.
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

void take_shared(File *f) {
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

void release_shared(File *f) {
  uint32_t &mine = f->lock_page->eh_lock_slots[f->slot];
  word(mine).store(static_cast<uint32_t>(f->pid) << 1);
  if (word(f->lock_page->eh_lock_writer).load() != 0)
    futex_wake(&mine);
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
  // A slot at or above the high mark read after the writer word was taken
  // belongs to a reader that will see that word.
  int hi = static_cast<int>(std::min<uint32_t>(word(f->lock_page->eh_lock_pad[0]).load(), kSlots));
  for (int i = 0; i < hi; i++) {
    if (i == f->slot)
      continue;
    uint32_t &s = f->lock_page->eh_lock_slots[i];
    for (;;) {
      uint32_t v = word(s).load();
      if (!(v & kActive))
        break;
      if (slot_dead(f, i, v)) {
        word(s).compare_exchange_strong(v, 0);
        continue;
      }
      futex_wait(&s, v);
    }
  }
}

void release_exclusive(File *f) {
  uint32_t old = word(f->lock_page->eh_lock_writer).exchange(0);
  if (old & kWaiters)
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

} // namespace

bool lock_attach(File *f, const char *path) {
  if (f->lock_page != nullptr)
    return true;
  struct stat st;
  if (fstat(f->fd, &st) < 0) {
    set_error(errno, "%s: stat: %s", path, strerror(errno));
    return false;
  }
  f->flock_also = readers_without_write(st.st_mode);
  if (!f->writable)
    return true; // locks with flock
  void *p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
  if (p == MAP_FAILED) {
    set_error(errno, "%s: mapping the lock words: %s", path, strerror(errno));
    return false;
  }
  f->lock_page = static_cast<EngineHeader *>(p);
  return true;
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
  munmap(f->lock_page, kPage);
  f->lock_page = nullptr;
}

int lock_take(File *f, int mode) {
  if (f->lock_page == nullptr) {
    // A process that may only read the file.
    if (flock_take(f, mode) < 0)
      return -1;
    f->mode = mode;
    return 0;
  }
  if (f->slot < 0)
    claim_slot(f);
  if (f->mode == LOCK_SH && mode == LOCK_EX) {
    // Not atomic, as a flock upgrade is not: two readers upgrading at once
    // must not wait for each other.
    release_shared(f);
    f->mode = 0;
  }
  if (mode == LOCK_EX && f->flock_also && flock_take(f, LOCK_EX) < 0)
    return -1;
  if (mode == LOCK_EX)
    take_exclusive(f);
  else
    take_shared(f);
  f->mode = mode;
  return 0;
}

void lock_release(File *f) {
  if (f->lock_page == nullptr) {
    flock_drop(f);
  } else if (f->mode == LOCK_EX) {
    release_exclusive(f);
    flock_drop(f);
  } else if (f->mode == LOCK_SH) {
    release_shared(f);
  }
  f->mode = 0;
}

unsigned long lock_syscalls() {
  return g_syscalls.load(std::memory_order_relaxed);
}

} // namespace tavix::storage
