// The storage engine's C interface: open, close, sync, header words, the
// recursive lock, the allocator entry points and based-pointer helpers.
//
// Lock model: flock belongs to an open file description, so every handle of
// one file in this process shares one File (one descriptor, one depth) and can
// never deadlock against itself. The depth goes 0 -> 1 with one flock call
// (exclusive, or shared when every handle that locks is read-only), nested
// calls only count, and 1 -> 0 unlocks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ppool.h"
#include "storage_internal.h"

namespace tavix::storage {
namespace {

thread_local char g_error[512] = "no error";
std::vector<File *> g_files;

File *find_file(dev_t dev, ino_t ino) {
  pid_t self = getpid();
  for (File *f : g_files)
    if (f->dev == dev && f->ino == ino && f->pid == self)
      return f;
  return nullptr;
}

int flock_retry(int fd, int op) {
  int r;
  do
    r = flock(fd, op);
  while (r < 0 && errno == EINTR);
  return r;
}

int lock_file(File *f, int mode) {
  if (f->depth == 0) {
    if (flock_retry(f->fd, mode) < 0)
      return -1;
    f->mode = mode;
  } else if (mode == LOCK_EX && f->mode == LOCK_SH) {
    // A writable handle nested inside a read-only one: upgrade.
    if (flock_retry(f->fd, LOCK_EX) < 0)
      return -1;
    f->mode = LOCK_EX;
  }
  f->depth++;
  return 0;
}

int unlock_file(File *f) {
  if (f->depth <= 0) {
    errno = EPERM;
    return -1;
  }
  if (--f->depth == 0) {
    flock_retry(f->fd, LOCK_UN);
    f->mode = 0;
  }
  return 0;
}

void file_put(File *f) {
  if (--f->refs > 0)
    return;
  // Close only what is still our file: a caller may have closed the
  // descriptor itself (dbm_fd), and its number may belong to another file now.
  struct stat st;
  if (fstat(f->fd, &st) == 0 && st.st_dev == f->dev && st.st_ino == f->ino)
    close(f->fd); // also drops a lock still held
  g_files.erase(std::find(g_files.begin(), g_files.end(), f));
  delete f;
}

size_t round_up(size_t v, size_t to) {
  return (v + to - 1) / to * to;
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
      h.eh_max_size < h.eh_file_size || h.eh_max_size % 4096 != 0) {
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

} // namespace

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
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  bool fixed = addr != nullptr && reinterpret_cast<uintptr_t>(addr) == l->schema;
  int out = 0;

  int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  bool writable = fd >= 0;
  if (fd < 0 && ro && (errno == EACCES || errno == EROFS))
    fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error(errno, "%s: open: %s", path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) < 0) {
    int e = errno;
    close(fd);
    set_error(e, "%s: stat: %s", path, strerror(e));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    set_error(EINVAL, "%s: not a regular file", path);
    return nullptr;
  }
  File *f = find_file(st.st_dev, st.st_ino);
  if (f != nullptr) {
    close(fd);
    if (!ro && !f->writable) {
      set_error(EACCES, "%s: already open read-only in this process", path);
      return nullptr;
    }
    out |= DBM_OUT_RESELECT;
  } else {
    f = new (std::nothrow) File;
    if (f == nullptr) {
      close(fd);
      set_error(ENOMEM, "%s: out of memory", path);
      return nullptr;
    }
    f->pid = getpid();
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    f->fd = fd;
    f->writable = writable;
    g_files.push_back(f);
  }
  f->refs++;

  Mapping *m = nullptr;
  uintptr_t at = 0;
  size_t slot = 0;
  bool created = false;
  uint32_t size = 0, max_size = 0;
  auto fail = [&](void) -> Mapping * {
    int e = errno;
    if (m != nullptr)
      delete m;
    if (at != 0)
      slot_release(at, slot);
    if (created && ftruncate(f->fd, 0) < 0) {
      // nothing more to undo: the next creator formats the file again
    }
    unlock_file(f);
    file_put(f);
    errno = e;
    return nullptr;
  };
  if (lock_file(f, ro ? LOCK_SH : LOCK_EX) < 0) {
    set_error(errno, "%s: flock: %s", path, strerror(errno));
    f->depth++; // balanced by fail()
    return fail();
  }
  if (fstat(f->fd, &st) < 0) {
    set_error(errno, "%s: stat: %s", path, strerror(errno));
    return fail();
  }
  size_t room = fixed ? l->schema_size : l->config_size;
  if (st.st_size == 0) {
    if (!create) {
      set_error(EINVAL, "%s: empty file, not a database", path);
      return fail();
    }
    // Refused before rounding: a size near the top of size_t would round
    // to a small one (or, cut to 32 bits, to more than the slot holds).
    size_t want =
        initial_size > room
            ? 0
            : round_up(std::max<size_t>(initial_size, heap_start_for(user_header) + 4096), 4096);
    size_t max = fixed ? l->schema_size : dbm_config_db_size(nullptr);
    max = std::max(max, round_up(want, kMiB));
    if (want == 0 || max > room || max > 0xfff00000u) {
      set_error(ENOMEM, "%s: initial size %zu does not fit the window", path, initial_size);
      return fail();
    }
    size = static_cast<uint32_t>(want);
    max_size = static_cast<uint32_t>(max);
    created = true;
  } else {
    EngineHeader h;
    if (st.st_size < static_cast<off_t>(sizeof(h)) ||
        pread(f->fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h))) {
      set_error(EINVAL, "%s: truncated: %lld bytes", path, static_cast<long long>(st.st_size));
      return fail();
    }
    if (!header_plausible(h, path, user_header, st.st_size, room))
      return fail();
    max_size = h.eh_max_size;
  }

  slot = round_up(max_size, kMiB);
  if (fixed) {
    if (!slot_take_at(l->schema, slot)) {
      set_error(EBUSY, "%s: schema address %#lx is taken", path,
                static_cast<unsigned long>(l->schema));
      return fail();
    }
    at = l->schema;
  } else {
    at = slot_take(slot, reinterpret_cast<uintptr_t>(addr));
    if (at == 0) {
      set_error(ENOMEM, "%s: no room for %zu bytes in the configuration window", path, slot);
      return fail();
    }
  }
  if (created) {
    // Only now that the slot is ours: a failed open leaves the file empty.
    int err = posix_fallocate(f->fd, 0, static_cast<off_t>(size));
    if (err != 0) {
      set_error(err, "%s: allocating %u bytes: %s", path, size, strerror(err));
      return fail();
    }
  }
  void *p = mmap(reinterpret_cast<void *>(at), slot, ro ? PROT_READ : PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, f->fd, 0);
  if (p == MAP_FAILED) {
    set_error(errno, "%s: mmap: %s", path, strerror(errno));
    return fail();
  }
  m = new (std::nothrow) Mapping;
  if (m == nullptr) {
    set_error(ENOMEM, "%s: out of memory", path);
    return fail();
  }
  m->kind = Kind::Database;
  m->base = static_cast<uint8_t *>(p);
  m->slot = slot;
  m->readonly = ro;
  m->file = f;
  m->path = path;
  if (created) {
    heap_format(m, static_cast<uint32_t>(user_header), size, max_size);
    out |= DBM_OUT_CREATED;
  } else if (heap_verify(m) < 0) {
    char why[512];
    snprintf(why, sizeof(why), "%s", dbm_last_error());
    set_error(EINVAL, "%s: corrupted: %s", path, why);
    return fail();
  }
  pages_install(m);
  unlock_file(f);
  if (flags != nullptr)
    *flags = (in & ~3) | out;
  return m;
}

void teardown(Mapping *m) {
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
  if (m->env != nullptr && m->env->self != m) {
    auto &v = m->env->members;
    v.erase(std::remove(v.begin(), v.end(), m), v.end());
  }
  pages_clear(m);
  slot_release(reinterpret_cast<uintptr_t>(m->base), m->slot);
  if (m->file != nullptr)
    file_put(m->file);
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
  std::lock_guard<std::recursive_mutex> guard(g_mutex);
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
  uint32_t initial = static_cast<uint32_t>(round_up(heap_start_for(user_size) + 64 * 1024, 4096));
  heap_format(m, user_size, initial, static_cast<uint32_t>(slot));
  pages_install(m);
  return m;
}

} // namespace tavix::storage

using namespace tavix::storage;

namespace {

// The arena is shared by every thread of the process; database heaps are
// serialized by their callers (one thread per handle) and the file lock.
std::mutex g_arena_mutex;

struct HeapGuard {
  explicit HeapGuard(Mapping *m) : m_(m) {
    if (m_->kind == Kind::Arena)
      g_arena_mutex.lock();
    ok_ = lock_mapping(m_) == 0;
  }
  ~HeapGuard() {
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

} // namespace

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
  if (m->file == nullptr)
    return 0;
  size_t len = std::min<size_t>(m->hdr()->eh_file_size, m->slot);
  if (msync(m->base, len, MS_SYNC) < 0 || fsync(m->file->fd) < 0) {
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

int dbm_fd(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m && m->file ? m->file->fd : -1;
}

const char *dbm_filename(dbm_t db) {
  Mapping *m = handle_mapping(db);
  return m ? m->path.c_str() : nullptr;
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
  return guard.ok() ? heap_alloc(m, size) : nullptr;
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
  return guard.ok() ? heap_free(m, ptr) : -1;
}

int dbm_mal_verify(dbm_t db, int report) {
  Mapping *m = alloc_target(db);
  if (m == nullptr)
    return -1;
  int r;
  {
    HeapGuard guard(m);
    r = guard.ok() ? heap_verify(m) : -1;
  }
  if (r < 0) {
    if (report)
      fprintf(stderr, "dbm_mal_verify: %s\n", error_text());
    errno = EILSEQ;
  }
  return r;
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

} // extern "C"
