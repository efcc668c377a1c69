// The storage engine's C interface: open, close, sync, header words, the
// recursive lock, the allocator entry points and based-pointer helpers.
//
// Lock model: every handle of one file in this process shares one File (one
// descriptor, one depth, one entry in the file's lock table) and can never
// deadlock against itself. The depth goes 0 -> 1 by taking the lock
// (exclusive, or shared when every handle that locks is read-only; lock.cpp),
// nested calls only count, and 1 -> 0 unlocks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ppool.h"
#include "storage_internal.h"
#include "tavix/base/annotated_mutex.h"
#include "tavix/base/eintr.h"
#include "tavix/base/round_up.h"
#include "tavix/base/thread_annotations.h"
#include "tavix/base/unique_fd.h"

namespace tavix::storage {

using base::flock_retry;
using base::LockGuard;
using base::RecursiveMutex;
using base::round_up;
using base::UniqueFd;

namespace {

thread_local char g_error[512] = "no error";
// Every file this process has open, one entry per file (see File).
std::vector<File *> g_files TAVIX_GUARDED_BY(g_mutex);

File *find_file(dev_t dev, ino_t ino, pid_t self) TAVIX_REQUIRES(g_mutex) {
  for (File *f : g_files)
    if (f->dev == dev && f->ino == ino && f->pid == self)
      return f;
  return nullptr;
}

int lock_file(File *f, int mode) {
  if (f->depth == 0 || (mode == LOCK_EX && f->mode == LOCK_SH)) {
    // First lock, or a writable handle nested inside a read-only one: upgrade.
    if (lock_take(f, mode) < 0)
      return -1;
  }
  f->depth++;
  return 0;
}

int unlock_file(File *f) {
  if (f->depth <= 0) {
    errno = EPERM;
    return -1;
  }
  if (--f->depth == 0)
    lock_release(f);
  return 0;
}

// The last handle of a file this process held for writing goes: when no
// other process holds it for writing and none died holding it, the heap is
// as the allocator keeps it, and the next writable open may skip its walk.
// Only a file synced since its last allocator change is marked, so that the
// mark never reaches the disk ahead of the blocks it vouches for (db_close
// syncs before it closes).
void mark_clean(File *f) TAVIX_REQUIRES(g_mutex) {
  if (f->unsynced || f->heap_damaged || (f->depth > 0 && f->mode != LOCK_EX))
    return; // the next writable open walks the file
  bool take = f->depth == 0;
  if (take && lock_take(f, LOCK_EX) < 0)
    return;
  EngineHeader *h = f->lock_page;
  int died = 0;
  int others = lock_other_holders(f, &died);
  if (died != 0)
    __atomic_store_n(&h->eh_holder_died, 1u, __ATOMIC_SEQ_CST);
  if (others == 0 && h->eh_holder_died == 0 && h->eh_magic == kMagic) {
    h->eh_clean_check = clean_check(h);
    __atomic_store_n(&h->eh_clean, kCleanMark, __ATOMIC_RELEASE);
  }
  if (take)
    lock_release(f);
}

void file_put(File *f) TAVIX_REQUIRES(g_mutex) {
  if (--f->refs > 0)
    return;
  // Close only what is still our file: a caller may have closed the
  // descriptor itself (dbm_fd), and its number may belong to another file now.
  struct stat st;
  bool ours = fstat(f->fd, &st) == 0 && st.st_dev == f->dev && st.st_ino == f->ino;
  if (ours && f->writer && f->lock_page != nullptr && f->pid == getpid())
    mark_clean(f);
  if (ours)
    lock_detach(f);
  if (ours)
    close(f->fd); // also drops a lock still held
  g_files.erase(std::find(g_files.begin(), g_files.end(), f));
  delete f;
}

// The file starts with a header of this engine (whose lock words may be
// used), read into *h.
bool formatted(int fd, EngineHeader *h) {
  if (pread(fd, h, sizeof(*h), 0) != static_cast<ssize_t>(sizeof(*h)))
    return false;
  return h->eh_magic == kMagic && h->eh_version == kVersion && h->eh_user_offset == kHeaderSize;
}

// Checks an engine header read from a file of st_size bytes before mapping.
bool header_plausible(const EngineHeader &h, const char *path, size_t user_header, off_t st_size,
                      size_t room) {
  if (h.eh_magic != kMagic || h.eh_version != kVersion || h.eh_user_offset != kHeaderSize) {
    set_error(EINVAL, "%s: not a database of this engine (magic %#x, version %u)", path, h.eh_magic,
              h.eh_version);
    return false;
  }
  if (user_header != 0 && h.eh_user_size != user_header) {
    set_error(EINVAL, "%s: user header is %u bytes, expected %zu", path, h.eh_user_size,
              user_header);
    return false;
  }
  if (h.eh_file_size > st_size || h.eh_file_size < heap_start_for(h.eh_user_size) + 32 ||
      h.eh_max_size < h.eh_file_size || h.eh_max_size % kPage != 0) {
    set_error(EINVAL, "%s: truncated or inconsistent (file %lld bytes, header says %u of %u)", path,
              static_cast<long long>(st_size), h.eh_file_size, h.eh_max_size);
    return false;
  }
  if (h.eh_max_size > room) {
    set_error(ENOMEM, "%s: maximum size %u does not fit the window (%zu)", path, h.eh_max_size,
              room);
    return false;
  }
  return true;
}

// header_plausible for a file last seen at st_size bytes: stat again when
// the header says more (a writer grew it since).
bool sizes_plausible(const EngineHeader &h, const char *path, int fd, size_t user_header,
                     off_t st_size, size_t room) {
  uint32_t used = __atomic_load_n(&h.eh_file_size, __ATOMIC_RELAXED);
  if (used > st_size) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
      set_error(errno, "%s: stat: %s", path, strerror(errno));
      return false;
    }
    st_size = st.st_size;
  }
  return header_plausible(h, path, user_header, st_size, room);
}

} // namespace

void lock_assert_failed(const char *file, int line, const char *func) {
  fprintf(stderr, "%s:%d: %s: database lock not held\n", file, line, func);
  abort();
}

const char *error_text() {
  return g_error;
}

void set_error(int err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_error, sizeof(g_error), fmt, ap);
  va_end(ap);
  errno = err;
}

int lock_mapping(Mapping *m) {
  if (m->file == nullptr) {
    m->anon_depth++;
    return 0;
  }
  return lock_file(m->file, m->readonly ? LOCK_SH : LOCK_EX);
}

int unlock_mapping(Mapping *m) {
  if (m->file == nullptr) {
    if (m->anon_depth <= 0) {
      errno = EPERM;
      return -1;
    }
    m->anon_depth--;
    return 0;
  }
  return unlock_file(m->file);
}

// ---- Opening a database file ----------------------------------------------
// open_mapping runs in steps; each step's result is owned by a small guard
// that undoes it when a later step fails (in reverse order: the mapping, the
// slot, a file just created, the file lock, the file reference), and lets go
// once the open succeeded.

namespace {

// Keeps errno across the undo work of a failed open.
class ErrnoKeeper {
public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

private:
  int saved_;
};

// One reference on a File of g_files; dropped unless released.
class FileRef {
public:
  explicit FileRef(File *f) : f_(f) {}
  // Runs inside open_mapping, which holds g_mutex.
  ~FileRef() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
    if (f_ != nullptr) {
      ErrnoKeeper keep;
      file_put(f_);
    }
  }
  File *get() const { return f_; }
  void release() { f_ = nullptr; }
  FileRef(const FileRef &) = delete;
  FileRef &operator=(const FileRef &) = delete;

private:
  File *f_;
};

// The database lock taken for the open; unlocked at the end either way.
class FileLockHold {
public:
  FileLockHold() = default;
  ~FileLockHold() {
    if (f_ != nullptr) {
      ErrnoKeeper keep;
      unlock_file(f_);
    }
  }
  bool take(File *f, int mode) {
    if (lock_file(f, mode) < 0)
      return false;
    f_ = f;
    return true;
  }
  FileLockHold(const FileLockHold &) = delete;
  FileLockHold &operator=(const FileLockHold &) = delete;

private:
  File *f_ = nullptr;
};

// The flock that serialises opens of one file, so that one creator formats
// it and nobody reads a header being written. A process that already holds
// the database lock skips it (the file exists and is formatted).
class OpenFlock {
public:
  OpenFlock() = default;
  ~OpenFlock() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      flock_retry(fd_, LOCK_UN);
    }
  }
  bool take(File *f, bool ro) {
    if (f->depth > 0)
      return true;
    if (flock_retry(f->fd, ro ? LOCK_SH : LOCK_EX) < 0)
      return false;
    fd_ = f->fd;
    return true;
  }
  OpenFlock(const OpenFlock &) = delete;
  OpenFlock &operator=(const OpenFlock &) = delete;

private:
  int fd_ = -1;
};

// A file this open created: emptied again if the open fails, so the next
// creator formats it afresh.
class CreatedFileUndo {
public:
  CreatedFileUndo(int fd, bool created) : fd_(created ? fd : -1), file_(fd) {}
  void arm() { fd_ = file_; }
  ~CreatedFileUndo() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      if (ftruncate(fd_, 0) < 0) {
        // nothing more to undo: the next creator formats the file again
      }
    }
  }
  void release() { fd_ = -1; }
  CreatedFileUndo(const CreatedFileUndo &) = delete;
  CreatedFileUndo &operator=(const CreatedFileUndo &) = delete;

private:
  int fd_;
  int file_;
};

// A slot of the window; given back unless released.
class SlotHold {
public:
  SlotHold(uintptr_t at, size_t size) : at_(at), size_(size) {}
  SlotHold() : at_(0), size_(0) {}
  void hold(uintptr_t at, size_t size) {
    at_ = at;
    size_ = size;
  }
  ~SlotHold() {
    if (at_ != 0) {
      ErrnoKeeper keep;
      slot_release(at_, size_);
    }
  }
  uintptr_t at() const { return at_; }
  void release() { at_ = 0; }
  SlotHold(const SlotHold &) = delete;
  SlotHold &operator=(const SlotHold &) = delete;

private:
  uintptr_t at_;
  size_t size_;
};

// Lock words read through the mapping of a failed open: given up before its
// slot is, and before the file is let go.
class LockAliasUndo {
public:
  LockAliasUndo() = default;
  ~LockAliasUndo() {
    if (f_ != nullptr && f_->lock_alias == base_) {
      ErrnoKeeper keep;
      lock_detach(f_);
    }
  }
  void arm(File *f, uint8_t *base) {
    f_ = f;
    base_ = base;
  }
  void release() { f_ = nullptr; }
  LockAliasUndo(const LockAliasUndo &) = delete;
  LockAliasUndo &operator=(const LockAliasUndo &) = delete;

private:
  File *f_ = nullptr;
  uint8_t *base_ = nullptr;
};

// Opens path and finds or makes its File, with one reference taken; nullptr
// with the error set. *reselect: the file was already open in this process.
File *acquire_file(const char *path, bool ro, bool create, mode_t mode, bool *reselect,
                   struct stat *out) TAVIX_REQUIRES(g_mutex) {
  UniqueFd fd(open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), mode));
  bool writable = fd.valid();
  if (!fd.valid() && ro && (errno == EACCES || errno == EROFS))
    fd.reset(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    set_error(errno, "%s: open: %s", path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0) {
    set_error(errno, "%s: stat: %s", path, strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    set_error(EINVAL, "%s: not a regular file", path);
    return nullptr;
  }
  pid_t self = getpid();
  File *f = find_file(st.st_dev, st.st_ino, self);
  if (f != nullptr) {
    if (!ro && !f->writable) {
      set_error(EACCES, "%s: already open read-only in this process", path);
      return nullptr;
    }
    *reselect = true;
  } else {
    f = new (std::nothrow) File;
    if (f == nullptr) {
      set_error(ENOMEM, "%s: out of memory", path);
      return nullptr;
    }
    f->pid = self;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->fd = fd.release();
    f->writable = writable;
    g_files.push_back(f);
  }
  f->refs++;
  *out = st;
  return f;
}

// The sizes of the database: a new file's initial and maximum size, or the
// maximum an existing file's header gives after checking it.
struct Sizing {
  bool created = false;
  uint32_t size = 0;     // initial file size of a created file
  uint32_t max_size = 0; // the file's maximum size
};

bool plan_sizes(const char *path, int fd, bool create, bool fixed, size_t user_header,
                size_t initial_size, Sizing *z) {
  const WindowLayout *l = window();
  struct stat st;
  if (fstat(fd, &st) < 0) {
    set_error(errno, "%s: stat: %s", path, strerror(errno));
    return false;
  }
  size_t room = fixed ? l->schema_size : l->config_size;
  EngineHeader h;
  bool have_header = st.st_size >= static_cast<off_t>(sizeof(h)) &&
                     pread(fd, &h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h));
  // Magic 0: a creation that was cut short before the format ended (the
  // magic is its last write). Formatted again like an empty file.
  bool unfinished = st.st_size != 0 && have_header && h.eh_magic == 0 && create;
  if (st.st_size == 0 || unfinished) {
    if (!create) {
      set_error(EINVAL, "%s: empty file, not a database", path);
      return false;
    }
    // Refused before rounding: a size near the top of size_t would round
    // to a small one (or, cut to 32 bits, to more than the slot holds).
    size_t want =
        initial_size > room
            ? 0
            : round_up<size_t>(std::max<size_t>(initial_size, heap_start_for(user_header) + kPage),
                               kPage);
    size_t max = fixed ? l->schema_size : dbm_config_db_size(nullptr);
    max = std::max(max, round_up(want, kMiB));
    if (want == 0 || max > room || max > 0xfff00000u) {
      set_error(ENOMEM, "%s: initial size %zu does not fit the window", path, initial_size);
      return false;
    }
    z->size = static_cast<uint32_t>(want);
    z->max_size = static_cast<uint32_t>(max);
    z->created = true;
    return true;
  }
  if (!have_header) {
    set_error(EINVAL, "%s: truncated: %lld bytes", path, static_cast<long long>(st.st_size));
    return false;
  }
  if (!header_plausible(h, path, user_header, st.st_size, room))
    return false;
  z->max_size = h.eh_max_size;
  return true;
}

// Takes the slot the file maps into: the schema address for the schema
// database, else a free range (near addr when given). 0 with the error set.
uintptr_t take_slot(const char *path, void *addr, bool fixed, size_t slot) {
  const WindowLayout *l = window();
  if (fixed) {
    if (!slot_take_at(l->schema, slot)) {
      set_error(EBUSY, "%s: schema address %#lx is taken", path,
                static_cast<unsigned long>(l->schema));
      return 0;
    }
    return l->schema;
  }
  uintptr_t at = slot_take(slot, reinterpret_cast<uintptr_t>(addr));
  if (at == 0)
    set_error(ENOMEM, "%s: no room for %zu bytes in the configuration window", path, slot);
  return at;
}

// A writable open's walk failed: what a process killed inside the allocator
// leaves (counters, lists, bits), the walk explains, and the open repairs,
// once, and says so. False when it cannot.
bool repaired(const char *path, Mapping *m, const std::string &why) {
  std::string done;
  if (heap_repair(m, &done) != 0)
    return false;
  fprintf(stderr, "%s: repaired after an interrupted change (%s): %s\n", path, why.c_str(),
          done.c_str());
  return true;
}

// The repair an open left due (File::repair_due), made before the first
// allocation or free and by dbm_reclaim; under the lock. In a trial it is
// made in the trial's private view, and is due again once the trial ends.
// False, the handle then refusing every allocation and free, when it fails.
bool repair_if_due(Mapping *m) {
  File *f = m->file;
  if (f == nullptr || !f->repair_due)
    return true;
  if (!repaired(m->path.c_str(), m, f->repair_why)) {
    m->heap_refused = true;
    return false;
  }
  f->repair_due = false;
  return true;
}

// Refuses the file with the last check's fault.
std::unique_ptr<Mapping> refuse(const char *path) {
  char why[512];
  snprintf(why, sizeof(why), "%s", dbm_last_error());
  set_error(EINVAL, "%s: corrupted: %s", path, why);
  return nullptr;
}

// Maps the file at its slot.
std::unique_ptr<Mapping> map_slot(const char *path, File *f, uintptr_t at, size_t slot, bool ro) {
  void *p = mmap(reinterpret_cast<void *>(at), slot, ro ? PROT_READ : PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, f->fd, 0);
  if (p == MAP_FAILED) {
    set_error(errno, "%s: mmap: %s", path, strerror(errno));
    return nullptr;
  }
  std::unique_ptr<Mapping> m(new (std::nothrow) Mapping);
  if (m == nullptr) {
    set_error(ENOMEM, "%s: out of memory", path);
    return nullptr;
  }
  m->kind = Kind::Database;
  m->base = static_cast<uint8_t *>(p);
  m->slot = slot;
  m->readonly = ro;
  m->file = f;
  m->path = path;
  return m;
}

// Formats a mapped file (created) or checks it: its sizes for a read-only
// handle; for a writable one, its heap too (linear in the file: the
// allocator is what relies on it, and read-only handles never allocate). The
// walk is skipped when the last process that held the file for writing
// closed it cleanly (the clean mark, bound to the allocator's header words),
// or when this process holds the file for writing through a handle whose own
// open walked it or skipped the walk so (see below); otherwise it runs,
// repairs what a killed process left and, when this open is the file's only
// holder, frees the blocks nothing refers to. The mark binds the header's
// words only: a file damaged while closed (a disk error, a stray writer, a
// copy put in place) still passes it. The allocator then checks every link
// and tag before it follows one, and repairs (or refuses) where one fails
// (heap.cpp); a well-formed header forged inside a block passes those checks,
// and only a walk (dbm_mal_verify, or an open of a file without the mark)
// finds it.
void reclaim(Mapping *m, const char *path) {
  long freed = heap_reclaim(m);
  if (freed > 0) {
    fprintf(stderr, "%s: freed %ld bytes that nothing refers to (left by an interrupted change)\n",
            path, freed);
    m->file->unsynced = true;
  }
  if (freed >= 0)
    m->hdr()->eh_holder_died = 0;
}

std::unique_ptr<Mapping> settle(std::unique_ptr<Mapping> m, const char *path, File *f, bool ro,
                                const Sizing &z, size_t user_header) {
  if (z.created) {
    heap_format(m.get(), static_cast<uint32_t>(user_header), z.size, z.max_size);
    return m;
  }
  if (ro)
    return heap_check_sizes(m.get()) == 0 ? std::move(m) : refuse(path);
  EngineHeader *h = m->hdr();
  int died = 0;
  int others = lock_other_holders(f, &died);
  if (died != 0)
    h->eh_holder_died = 1;
  bool clean =
      h->eh_clean == kCleanMark && h->eh_clean_check == clean_check(h) && h->eh_holder_died == 0;
  // The heap was found sound when a writable handle of this process still
  // open was opened, and this process has held the file for writing (its
  // place in the lock table) ever since: the file has not been closed since,
  // so nothing damaged it while closed. Every change since was made whole
  // under the exclusive lock, which this open holds now, unless its maker
  // died: a dead holder's place is found by whoever clears or takes it, who
  // sets the died flag. With the flag clear, the heap is as the last writer
  // left it. A mark found while the file is held (cleared by that earlier
  // open) is not trusted this way: the mark's own test decides.
  bool held =
      f->verified_writers > 0 && h->eh_holder_died == 0 && h->eh_clean == 0 && lock_slot_held(f);
  if (h->eh_clean != 0)
    h->eh_clean = 0; // open for writing until the last writer closes it
  // A key-tree delete a killed writer left half made is finished after the
  // heap's walk (a pending one makes the open walk, whatever the mark says),
  // against which its record is checked before anything is written through
  // it, and before the reclaim below, which would take the half-deleted
  // tree as it stands.
  bool pending = patricia_delete_pending(reinterpret_cast<uintptr_t>(m->base));
  if ((clean || held) && !pending && heap_check_sizes(m.get()) == 0) {
    if (f->refs == 1)
      f->unsynced = false;
    return m;
  }
  m->walked = true;
  bool sound = heap_verify(m.get()) == 0;
  // A caller that checks the file before it is written for (it frees
  // later) gets the repair left due when the heap's walk passes and the
  // repair can only rebuild what the walk derives (no growth cut short):
  // a free header from an earlier state spanning blocks in use would have a
  // footer written into a live block, and the caller refuses that file,
  // which must then be as found.
  std::string why = sound ? std::string() : dbm_last_error();
  if (!sound && f->reclaim_later && heap_walkable(m.get()) == 0 &&
      heap_last_block_is_sentinel(m.get())) {
    f->repair_due = true;
    f->repair_why = why;
    f->heap_damaged = true; // its close marks it clean only once repaired
  } else if (!sound && !repaired(path, m.get(), why)) {
    return refuse(path);
  }
  if (!sound)
    f->unsynced = true;
  auto in_block = [](void *ctx, uint32_t off, uint32_t n) {
    return heap_block_holding(static_cast<Mapping *>(ctx), off, n) != 0;
  };
  if (int r = patricia_finish_delete(reinterpret_cast<uintptr_t>(m->base), in_block, m.get());
      r != 0) {
    fprintf(stderr, "%s: %s a key-tree delete an interrupted writer left\n", path,
            r > 0 ? "finished" : "dropped the record of");
    f->unsynced = true;
  }
  // Blocks nothing refers to are freed only by the file's only holder: a
  // block another process holds (made and not yet linked, or unlinked and
  // still referred to from its memory) is not the open's to free.
  if (f->reclaim && others == 0 && f->refs == 1) {
    if (f->reclaim_later)
      m->reclaim_due = true;
    else
      reclaim(m.get(), path);
  }
  return m;
}

} // namespace

Mapping *open_mapping(const char *path, void *addr, size_t user_header, size_t initial_size,
                      int *flags) {
  int in = flags ? *flags : 0;
  bool ro = (in & DBM_O_RDONLY) && !(in & DBM_O_WRITE);
  bool create = (in & DBM_O_CREATE) && !ro;
  const WindowLayout *l = window();
  if (l == nullptr)
    return nullptr;
  if (path == nullptr || user_header > kMiB) {
    set_error(EINVAL, "dbm_open: %s", path ? "user header too large" : "no path");
    return nullptr;
  }
  LockGuard<RecursiveMutex> guard(g_mutex);
  bool fixed = addr != nullptr && reinterpret_cast<uintptr_t>(addr) == l->schema;
  bool reselect = false;
  struct stat st;
  FileRef file(acquire_file(path, ro, create, (in & DBM_O_PRIVATE) ? 0600 : 0644, &reselect, &st));
  if (file.get() == nullptr)
    return nullptr;
  File *f = file.get();
  // Undone after the locks below are let go: the slot, and the lock words
  // read through the mapping in it.
  SlotHold at;
  LockAliasUndo alias_undo;
  OpenFlock serial;
  if (!serial.take(f, ro)) {
    set_error(errno, "%s: flock: %s", path, strerror(errno));
    return nullptr;
  }
  // A file of this engine is read under the database lock, which a writer
  // may hold while it grows the file; anything else is only read (and is
  // refused, or created when empty), so its bytes are never written to.
  FileLockHold locked;
  // A file this open creates is emptied again under the open's flock.
  CreatedFileUndo undo_create(f->fd, false);
  EngineHeader first;
  bool ours = formatted(f->fd, &first);
  size_t room = fixed ? l->schema_size : l->config_size;
  std::unique_ptr<Mapping> m;
  Sizing z;
  // The first handle of a file of this engine maps it before it locks and
  // reads the lock words through that mapping: the slot's size is the
  // file's maximum, which never changes once the file is made (and the
  // open's flock keeps out its maker).
  bool early = ours && f->refs == 1 && f->lock_page == nullptr;
  if (early) {
    if (!sizes_plausible(first, path, f->fd, user_header, st.st_size, room))
      return nullptr;
    z.max_size = first.eh_max_size;
    size_t slot = round_up<size_t>(z.max_size, kMiB);
    at.hold(take_slot(path, addr, fixed, slot), slot);
    if (at.at() == 0)
      return nullptr;
    m = map_slot(path, f, at.at(), slot, ro);
    if (m == nullptr)
      return nullptr;
    alias_undo.arm(f, m->base);
  }
  if (ours) {
    if (!lock_attach(f, path, !ro, &st, m.get()))
      return nullptr;
    if (!locked.take(f, ro ? LOCK_SH : LOCK_EX)) {
      set_error(errno, "%s: lock: %s", path, strerror(errno));
      return nullptr;
    }
  }
  if (!ro && (in & DBM_O_RECLAIM)) {
    f->reclaim = true;
    f->reclaim_later = (in & DBM_O_RECLAIM_LATER) != 0;
  }
  if (early) {
    // Under the lock, the sizes again: a writer may have grown the file.
    const EngineHeader &h = *m->hdr();
    if (!sizes_plausible(h, path, f->fd, user_header, st.st_size, room))
      return nullptr;
    if (h.eh_max_size != z.max_size) {
      set_error(EINVAL, "%s: truncated or inconsistent (maximum size %u, was %u)", path,
                h.eh_max_size, z.max_size);
      return nullptr;
    }
  } else {
    if (!plan_sizes(path, f->fd, create, fixed, user_header, initial_size, &z))
      return nullptr;
    size_t slot = round_up<size_t>(z.max_size, kMiB);
    at.hold(take_slot(path, addr, fixed, slot), slot);
    if (at.at() == 0)
      return nullptr;
    if (z.created) {
      undo_create.arm();
      // Only now that the slot is ours: a failed open leaves the file empty.
      int err = posix_fallocate(f->fd, 0, static_cast<off_t>(z.size));
      if (err != 0) {
        set_error(err, "%s: allocating %u bytes: %s", path, z.size, strerror(err));
        return nullptr;
      }
    }
    // A file being created is formatted under the open's flock alone (its
    // lock words are formatted with it).
    if (z.created && !lock_attach(f, path, true))
      return nullptr;
    m = map_slot(path, f, at.at(), slot, ro);
    if (m == nullptr)
      return nullptr;
  }
  m = settle(std::move(m), path, f, ro, z, user_header);
  if (m == nullptr)
    return nullptr;
  if (!ro)
    f->verified_writers++;
  pages_install(m.get());
  at.release();
  alias_undo.release();
  undo_create.release();
  file.release();
  if (flags != nullptr)
    *flags = (in & ~3) | (reselect ? DBM_OUT_RESELECT : 0) | (z.created ? DBM_OUT_CREATED : 0);
  return m.release();
}

void teardown(Mapping *m) {
  LockGuard<RecursiveMutex> guard(g_mutex);
  if (m->env != nullptr && m->env->self != m) {
    auto &v = m->env->members;
    v.erase(std::remove(v.begin(), v.end(), m), v.end());
  }
  pages_clear(m);
  File *f = m->file;
  if (f != nullptr && !m->readonly)
    f->verified_writers--;
  // The allocator met damage in the file: its last close may mark it clean
  // only if the whole heap verifies now (mark_clean).
  // A handle that refuses its heap (unsound, or its slot lost when a
  // trial's mapping failed) leaves it damaged without reading it.
  if (f != nullptr && !m->readonly && f->heap_damaged && !m->heap_refused && f->refs == 1 &&
      lock_mapping(m) == 0) {
    if (heap_verify(m) == 0)
      f->heap_damaged = false;
    unlock_mapping(m);
  }
  bool keep_slot = false;
  if (f != nullptr && f->lock_alias == m->base) {
    // The file's lock words are read through this mapping: its last handle
    // lets the file go first (its close may mark it clean and gives up its
    // place there); with other handles left, the words move to a page of
    // their own, or, when that cannot be had, the mapping stays.
    if (f->refs == 1) {
      file_put(f);
      f = nullptr;
    } else if (!lock_rehome(f)) {
      keep_slot = true;
    }
  }
  if (!keep_slot)
    slot_release(reinterpret_cast<uintptr_t>(m->base), m->slot);
  if (f != nullptr)
    file_put(f);
  delete m;
}

int close_mapping(Mapping *m) {
  if (m->holds > 0) {
    m->closing = true; // the last ppool_release_object unmaps it
    return 0;
  }
  teardown(m);
  return 0;
}

Mapping *anon_mapping(Kind kind, size_t slot, uint32_t user_size, uintptr_t hint) {
  LockGuard<RecursiveMutex> guard(g_mutex);
  slot = round_up(slot, kMiB);
  uintptr_t at = slot_take(slot, hint);
  if (at == 0) {
    set_error(ENOMEM, "no room for %zu bytes in the configuration window", slot);
    return nullptr;
  }
  void *p = mmap(reinterpret_cast<void *>(at), slot, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    set_error(errno, "anonymous mapping: %s", strerror(errno));
    slot_release(at, slot);
    return nullptr;
  }
  Mapping *m = new (std::nothrow) Mapping;
  if (m == nullptr) {
    slot_release(at, slot);
    set_error(ENOMEM, "out of memory");
    return nullptr;
  }
  m->kind = kind;
  m->base = static_cast<uint8_t *>(p);
  m->slot = slot;
  m->path = "(process memory)";
  uint32_t initial =
      static_cast<uint32_t>(round_up<size_t>(heap_start_for(user_size) + 64 * 1024, kPage));
  heap_format(m, user_size, initial, static_cast<uint32_t>(slot));
  pages_install(m);
  return m;
}

} // namespace tavix::storage

using namespace tavix::storage;

namespace {

// The arena is shared by every thread of the process; database heaps are
// serialized by their callers (one thread per handle) and the file lock.
// g_arena_mutex serialises the arena's heap, whose state lives in the arena's
// mapped memory (no C++ field to mark as guarded).
tavix::base::Mutex g_arena_mutex;

// Holds what one allocator call needs: the arena mutex for the arena, and the
// mapping's lock. The arena mutex is taken on a condition (the mapping's kind)
// the analysis cannot follow; constructor and destructor test the same
// unchanging kind, so each lock has its unlock.
struct HeapGuard {
  explicit HeapGuard(Mapping *m) TAVIX_NO_THREAD_SAFETY_ANALYSIS : m_(m) {
    if (m_->kind == Kind::Arena)
      g_arena_mutex.lock();
    ok_ = lock_mapping(m_) == 0;
  }
  ~HeapGuard() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
    int e = errno;
    if (ok_)
      unlock_mapping(m_);
    if (m_->kind == Kind::Arena)
      g_arena_mutex.unlock();
    errno = e;
  }
  bool ok() const { return ok_; }

private:
  Mapping *m_;
  bool ok_ = false;
};

// The mapping behind an allocator call: the arena for NULL.
Mapping *alloc_target(dbm_t db) {
  Mapping *m = db == nullptr ? arena_mapping() : handle_mapping(db);
  if (m == nullptr && db != nullptr)
    set_error(EINVAL, "%p: not a database handle", db);
  return m;
}

// Maps a trial's slot again over itself: private (the trial's stores stay in
// this process) or shared (the file's own pages).
bool remap_slot(Mapping *m, bool priv) {
  int fail = dbm_trial_map_hook ? dbm_trial_map_hook(priv ? "trial.private" : "trial.shared") : 0;
  void *p = MAP_FAILED;
  if (fail != 0) {
    // What a failed mmap over the slot may leave: nothing mapped there.
    mmap(m->base, m->slot, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
         0);
    errno = fail;
  } else {
    p = mmap(m->base, m->slot, PROT_READ | PROT_WRITE,
             (priv ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED, m->file->fd, 0);
  }
  // What a thread remembers of the mapping's trees (patricia.cpp) is stale.
  map_epoch.fetch_add(1, std::memory_order_relaxed);
  if (p == MAP_FAILED) {
    set_error(errno, "%s: mmap: %s", m->path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

} // namespace

// A growth during a trial: the memory from the file's end at from up to to
// (bytes of the slot) becomes private memory of this process, so that what
// the allocator lays there stays in memory like the trial's other stores;
// the mapping back over the file at the trial's end drops it.
bool tavix::storage::trial_extend(Mapping *m, uint64_t from, uint64_t to) {
  // The file's last page is mapped whole; the pages after it are not.
  uint64_t lo = round_up<uint64_t>(from, kPage), hi = round_up<uint64_t>(to, kPage);
  if (hi <= lo)
    return true;
  int fail = dbm_trial_map_hook ? dbm_trial_map_hook("trial.grow") : 0;
  if (fail == 0 &&
      mmap(m->base + lo, hi - lo, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
    fail = errno;
  if (fail != 0) {
    set_error(fail, "%s: memory for a growth during a trial: %s", m->path.c_str(), strerror(fail));
    return false;
  }
  return true;
}

extern "C" {

const char *dbm_last_error(void) {
  return error_text();
}

void *dbm_compat_address(const char *) {
  const WindowLayout *l = window();
  return l ? reinterpret_cast<void *>(l->config) : nullptr;
}

void *dbm_schema_address(void) {
  const WindowLayout *l = window();
  return l ? reinterpret_cast<void *>(l->schema) : nullptr;
}

size_t dbm_config_db_size(const void *) {
  const WindowLayout *l = window();
  if (l == nullptr)
    return 0;
  // 32 MiB each: the default region holds 28 databases (a small test window
  // at least 24), enough for a merge view of 18 members beside the candidate
  // and committed databases.
  return std::min<size_t>(32 * kMiB, (l->config_size / 24) & ~(kMiB - 1));
}

dbm_t dbm_open(const char *path, void *addr, size_t user_header, size_t initial_size, int *flags) {
  Mapping *m = open_mapping(path, addr, user_header, initial_size, flags);
  return m ? m->base : nullptr;
}

int dbm_close(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database) {
    set_error(EINVAL, "dbm_close: %p is not a database handle", db);
    return -1;
  }
  return close_mapping(m);
}

int dbm_sync(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr) {
    set_error(EINVAL, "dbm_sync: %p is not a database handle", db);
    return -1;
  }
  // Nothing to write back: a read-only handle changes nothing (and a
  // reader's sync would stall on what writers left for the kernel).
  if (m->file == nullptr || m->readonly)
    return 0;
  size_t len = std::min<size_t>(m->hdr()->eh_file_size, m->slot);
  // Whatever the allocator does from here on is after the sync.
  bool was = m->file->unsynced;
  m->file->unsynced = false;
  if (msync(m->base, len, MS_SYNC) < 0 || fsync(m->file->fd) < 0) {
    m->file->unsynced = was;
    set_error(errno, "%s: sync: %s", m->path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

void *dbm_header(dbm_t db) {
  return db ? static_cast<uint8_t *>(db) + DBM_USER_HEADER_OFFSET : nullptr;
}

size_t dbm_size(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m ? std::min<size_t>(m->hdr()->eh_file_size, m->slot) : 0;
}

size_t dbm_used_bytes(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m ? m->hdr()->eh_used_bytes : 0;
}

int dbm_fd(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m && m->file ? m->file->fd : -1;
}

const char *dbm_filename(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m ? m->path.c_str() : nullptr;
}

int dbm_open_unclean(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database) {
    errno = EINVAL;
    return -1;
  }
  return m->walked ? 1 : 0;
}

int dbm_trial_begin(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database || m->file == nullptr || m->readonly || m->trial ||
      m->file->depth == 0 || m->file->mode != LOCK_EX) {
    set_error(EINVAL, "dbm_trial_begin: %p is not a locked writable handle", db);
    return -1;
  }
  LockGuard<RecursiveMutex> guard(g_mutex);
  File *f = m->file;
  // The lock words lie in the first page: read through this mapping, they
  // move to a page of their own first, which stays shared with the file.
  if (f->lock_alias == m->base && !lock_rehome(f)) {
    set_error(errno, "%s: mapping the lock words: %s", m->path.c_str(), strerror(errno));
    return -1;
  }
  if (!remap_slot(m, true)) {
    // A failed MAP_FIXED may have unmapped the slot: the file's own mapping
    // is made again, and when that fails too the handle reaches nothing.
    int e = errno;
    std::string why = error_text();
    if (!remap_slot(m, false)) {
      m->heap_refused = true;
      set_error(e, "%s; mapping it back: %s", why.c_str(), strerror(errno));
      return -2;
    }
    set_error(e, "%s", why.c_str());
    return -1;
  }
  m->trial = true;
  m->grow_refused = false;
  m->trial_unsynced = f->unsynced;
  m->trial_heap_damaged = f->heap_damaged;
  m->trial_heap_refused = m->heap_refused;
  m->trial_repair_due = f->repair_due;
  return 0;
}

int dbm_trial_end(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || !m->trial) {
    set_error(EINVAL, "dbm_trial_end: %p has no trial", db);
    return -1;
  }
  LockGuard<RecursiveMutex> guard(g_mutex);
  m->trial = false;
  m->file->unsynced = m->trial_unsynced;
  m->file->heap_damaged = m->trial_heap_damaged;
  m->heap_refused = m->trial_heap_refused;
  m->file->repair_due = m->trial_repair_due;
  if (!remap_slot(m, false)) {
    m->heap_refused = true; // the handle may not write what it cannot reach
    return -1;
  }
  return m->grow_refused ? 1 : 0;
}

int dbm_is_readonly(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m ? (m->readonly ? 1 : 0) : -1;
}

int dbm_lock(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr) {
    set_error(EINVAL, "dbm_lock: %p is not a database handle", db);
    return -1;
  }
  return lock_mapping(m);
}

int dbm_unlock(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr) {
    set_error(EINVAL, "dbm_unlock: %p is not a database handle", db);
    return -1;
  }
  return unlock_mapping(m);
}

unsigned long dbm_lock_syscalls(void) {
  return lock_syscalls();
}

int dbm_lock_depth(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr)
    return 0;
  return m->file ? m->file->depth : m->anon_depth;
}

void *dbm_malloc(dbm_t db, size_t size) {
  Mapping *m = alloc_target(db);
  if (m == nullptr)
    return nullptr;
  if (m->readonly) {
    set_error(EROFS, "%s: read-only", m->path.c_str());
    return nullptr;
  }
  HeapGuard guard(m);
  if (m->file != nullptr)
    m->file->unsynced = true;
  return guard.ok() && repair_if_due(m) ? heap_alloc(m, size) : nullptr;
}

void *dbm_calloc(dbm_t db, size_t count, size_t size) {
  if (size != 0 && count > kMaxAlloc / size) {
    set_error(EINVAL, "dbm_calloc: %zu x %zu bytes is above the 2 MiB limit", count, size);
    return nullptr;
  }
  void *p = dbm_malloc(db, count * size);
  if (p != nullptr)
    memset(p, 0, count * size);
  return p;
}

int dbm_free(dbm_t db, void *ptr) {
  if (ptr == nullptr)
    return 0;
  Mapping *m = alloc_target(db);
  if (m == nullptr)
    return -1;
  if (m->readonly) {
    set_error(EROFS, "%s: read-only", m->path.c_str());
    return -1;
  }
  HeapGuard guard(m);
  if (m->file != nullptr)
    m->file->unsynced = true;
  return guard.ok() && repair_if_due(m) ? heap_free(m, ptr) : -1;
}

namespace {
// The handle's file has no other holder: no live process but this one in
// its lock table (dead ones' places are cleared on the way) and no other
// handle of it in this process. Under g_mutex.
bool only_holder(Mapping *m) {
  int died = 0;
  return lock_other_holders(m->file, &died) == 0 && m->file->refs == 1;
}
} // namespace

long dbm_reclaim(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->file == nullptr || m->readonly)
    return 0;
  LockGuard<RecursiveMutex> guard(g_mutex);
  if (m->file->repair_due && !m->trial && !repair_if_due(m))
    return 0; // later allocations and frees fail (heap_refused)
  if (!m->reclaim_due)
    return 0;
  m->reclaim_due = false;
  if (!only_holder(m))
    return 0; // another holder came meanwhile: its blocks are not ours to free
  long before = m->hdr()->eh_used_bytes;
  reclaim(m, m->path.c_str());
  return before - long(m->hdr()->eh_used_bytes);
}

int dbm_reclaim_due(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || !m->reclaim_due || m->file == nullptr)
    return 0;
  LockGuard<RecursiveMutex> guard(g_mutex);
  return only_holder(m) ? 1 : 0;
}

int dbm_block_live(dbm_t db, const void *p, size_t n) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database || p == nullptr || n > kMaxAlloc)
    return 0;
  uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(m->base);
  if (a < b || a - b >= m->hdr()->eh_file_size)
    return 0;
  return heap_block_live(m, static_cast<uint32_t>(a - b), static_cast<uint32_t>(n)) ? 1 : 0;
}

int dbm_blocks_in_use(dbm_t db, void (*fn)(void *arg, const void *block, size_t size), void *arg) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database || fn == nullptr) {
    set_error(EINVAL, "dbm_blocks_in_use: %p is not a database handle", db);
    return -1;
  }
  struct Relay {
    uint8_t *base;
    void (*fn)(void *, const void *, size_t);
    void *arg;
  } relay{m->base, fn, arg};
  int r = heap_blocks_in_use(
      m,
      [](void *a, uint32_t at, uint32_t size) {
        auto *r = static_cast<Relay *>(a);
        r->fn(r->arg, r->base + at, size);
      },
      &relay);
  if (r < 0)
    errno = EILSEQ;
  return r;
}

int dbm_mal_verify(dbm_t db, int report) {
  Mapping *m = alloc_target(db);
  if (m == nullptr)
    return -1;
  int r;
  {
    HeapGuard guard(m);
    // A read-only handle checks what readers rely on; the allocator's own
    // bookkeeping is the next writer's to repair.
    // A heap whose repair is due (settle) is walkable until it is made.
    r = !guard.ok()                                                  ? -1
        : m->readonly || (m->file != nullptr && m->file->repair_due) ? heap_walkable(m)
                                                                     : heap_verify(m);
  }
  if (r < 0) {
    if (report)
      fprintf(stderr, "dbm_mal_verify: %s\n", error_text());
    errno = EILSEQ;
  }
  return r;
}

void (*dbm_fault_hook)(const char *point) = nullptr;
int (*dbm_trial_map_hook)(const char *what) = nullptr;

int dbm_create_pending(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database) {
    errno = EINVAL;
    return -1;
  }
  return __atomic_load_n(&m->hdr()->eh_create_pending, __ATOMIC_ACQUIRE) != 0;
}

int dbm_create_done(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database || m->readonly) {
    errno = m == nullptr || m->kind != Kind::Database ? EINVAL : EROFS;
    return -1;
  }
  __atomic_store_n(&m->hdr()->eh_create_pending, 0, __ATOMIC_RELEASE);
  return 0;
}

namespace {
EngineHeader *writable_header(dbm_t db) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database) {
    errno = EINVAL;
    return nullptr;
  }
  if (m->readonly) {
    errno = EROFS;
    return nullptr;
  }
  return m->hdr();
}
} // namespace

int dbm_intent_set(dbm_t db, uint32_t kind, uint32_t a, uint32_t b, uint32_t c) {
  EngineHeader *h = writable_header(db);
  if (h == nullptr)
    return -1;
  h->eh_intent[1] = a;
  h->eh_intent[2] = b;
  h->eh_intent[3] = c;
  __atomic_store_n(&h->eh_intent[0], kind, __ATOMIC_RELEASE); // the words first
  return 0;
}

int dbm_intent_clear(dbm_t db) {
  EngineHeader *h = writable_header(db);
  if (h == nullptr)
    return -1;
  __atomic_store_n(&h->eh_intent[0], 0u, __ATOMIC_RELEASE);
  return 0;
}

uint32_t dbm_intent_get(dbm_t db, uint32_t words[3]) {
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database)
    return 0;
  EngineHeader *h = m->hdr();
  uint32_t kind = __atomic_load_n(&h->eh_intent[0], __ATOMIC_ACQUIRE);
  if (words != nullptr)
    for (int i = 0; i < 3; i++)
      words[i] = kind ? h->eh_intent[i + 1] : 0;
  return kind;
}

void *dbm_based_get(const void *field, db_offset_t null_value) {
  uint32_t v = *static_cast<const uint32_t *>(field);
  if (v == null_value)
    return nullptr;
  uintptr_t w = dbm_page_word(field);
  if (w & 1)
    return ppool_fetch(w & ~uintptr_t{1}, field);
  return reinterpret_cast<void *>(w + v);
}

db_offset_t dbm_based_value(const void *field, const void *target, db_offset_t null_value) {
  if (target == nullptr)
    return null_value;
  uintptr_t w = dbm_page_word(field) & ~uintptr_t{1};
  uintptr_t t = reinterpret_cast<uintptr_t>(target);
  if (t < w || t - w > 0xffffffffu || t - w == null_value) {
    errno = ERANGE;
    return null_value;
  }
  return static_cast<db_offset_t>(t - w);
}

int dbm_based_set(void *field, const void *target, db_offset_t null_value) {
  errno = 0;
  db_offset_t v = dbm_based_value(field, target, null_value);
  *static_cast<uint32_t *>(field) = v;
  return (target != nullptr && v == null_value) ? -1 : 0;
}

// ---- Checked reads ---------------------------------------------------------
// One resolver for every link a reader follows in a file: the open checks the
// headers only (its cost must not grow with the file), so a damaged link is
// found where it is followed, and the read that meets it fails as a missing
// object does. The bound is the used size the engine header gives, read
// without the lock: a writer only ever raises it.

namespace {

bool span_ok(uintptr_t base, uintptr_t a, size_t size, size_t align) {
  const auto *h = reinterpret_cast<const EngineHeader *>(base);
  uintptr_t end = base + __atomic_load_n(&h->eh_file_size, __ATOMIC_RELAXED);
  return a >= base && a <= end && size <= end - a && (a & (align - 1)) == 0;
}

} // namespace

void (*dbm_damage_hook)(const char *path, const char *what, unsigned long offset) = nullptr;

void dbm_damage_report(const void *p, const char *what) {
  Mapping *m = owner_of(p);
  if (m == nullptr || m->damage.fetch_add(1, std::memory_order_relaxed) != 0)
    return;
  auto offset = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) -
                                           reinterpret_cast<uintptr_t>(m->base));
  if (dbm_damage_hook != nullptr)
    dbm_damage_hook(m->path.c_str(), what, offset);
  else
    fprintf(stderr, "%s: damaged: %s at offset %#lx; the read that met it fails\n", m->path.c_str(),
            what, offset);
}

void *dbm_based_checked(const void *field, db_offset_t null_value, size_t size, size_t align) {
  uint32_t v = *static_cast<const uint32_t *>(field);
  if (v == null_value)
    return nullptr;
  uintptr_t w = dbm_page_word(field);
  if (w == 0)
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); // process memory
  uintptr_t base = w & ~uintptr_t{1};
  uintptr_t t = (w & 1) ? reinterpret_cast<uintptr_t>(ppool_fetch(base, field)) : base + v;
  if (t == 0 || !span_ok(base, t, size, align)) {
    dbm_damage_report(field, "a link that leads outside the file or to a short record");
    return nullptr;
  }
  return reinterpret_cast<void *>(t);
}

int dbm_span_checked(const void *p, size_t size, size_t align) {
  uintptr_t w = dbm_page_word(p);
  if (w == 0)
    return 1;
  if (span_ok(w & ~uintptr_t{1}, reinterpret_cast<uintptr_t>(p), size, align))
    return 1;
  dbm_damage_report(p, "a record that runs past the end of the file");
  return 0;
}

unsigned long dbm_damage_count(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m ? m->damage.load(std::memory_order_relaxed) : 0;
}

size_t dbm_used_size_at(const void *p) {
  uintptr_t w = dbm_page_word(p);
  return w == 0 ? 0 : dbm_used_size_of_base(w & ~uintptr_t{1});
}

} // extern "C"
