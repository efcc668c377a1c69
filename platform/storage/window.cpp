// The compat window of the storage engine: one reservation in the low 4 GiB,
// cut into the process arena, the configuration region (slots chosen by the
// engine) and the schema region, plus the two-level page table the callers
// resolve based pointers with and the owner table the engine finds a mapping
// by. Invariant: every address of a live slot has an owner entry; page words
// exist exactly for database and environment slots (the arena has none, so a
// based field there holds a plain address).
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "storage_internal.h"

uintptr_t **dbm_vmbase_map = nullptr;

namespace tavix::storage {

tavix::base::RecursiveMutex g_mutex;

namespace {

constexpr uintptr_t kDefaultBase = 0x10000000;
constexpr uintptr_t kDefaultSize = 0x48000000;

uintptr_t *g_l1[1024];
Mapping **g_owner[1024];
WindowLayout g_layout;
bool g_ready = false;
int g_failed_errno = 0;
std::map<uintptr_t, size_t> g_used; // configuration-region slots in use: start -> size

bool parse_number(const char *s, char **end, uintptr_t *out) {
  errno = 0;
  unsigned long long v = strtoull(s, end, 0);
  if (errno != 0 || *end == s)
    return false;
  *out = static_cast<uintptr_t>(v);
  return true;
}

// Reads $TAVIX_DBM_WINDOW ("base:size"); false with an error text when malformed.
bool window_bounds(uintptr_t *base, uintptr_t *size) {
  *base = kDefaultBase;
  *size = kDefaultSize;
  const char *env = getenv("TAVIX_DBM_WINDOW");
  if (env == nullptr || *env == '\0')
    return true;
  char *end = nullptr;
  uintptr_t b = 0, s = 0;
  if (!parse_number(env, &end, &b) || *end != ':' || !parse_number(end + 1, &end, &s) ||
      *end != '\0' || b % kMiB != 0 || s % kMiB != 0 || s < 16 * kMiB || b == 0 ||
      b + s > (uintptr_t{1} << 32)) {
    set_error(EINVAL,
              "TAVIX_DBM_WINDOW=%s: want base:size, multiples of 1 MiB, at least "
              "16 MiB, below 4 GiB",
              env);
    return false;
  }
  *base = b;
  *size = s;
  return true;
}

// Maps inaccessible, unreserved memory exactly at [addr, addr+len).
bool reserve_at(uintptr_t addr, size_t len, bool replace) {
  void *want = reinterpret_cast<void *>(addr);
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  flags |= replace ? MAP_FIXED : MAP_FIXED_NOREPLACE;
  void *p = mmap(want, len, PROT_NONE, flags, -1, 0);
  if (p == want)
    return true;
  if (p != MAP_FAILED) {
    // A kernel (or an emulator) that does not know MAP_FIXED_NOREPLACE takes
    // it as a hint; the range we got is not ours to use.
    munmap(p, len);
    errno = EEXIST;
    return false;
  }
  if (!replace && errno == EINVAL) {
    // Fall back to a plain hint and accept only the exact address.
    p = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == want)
      return true;
    if (p != MAP_FAILED)
      munmap(p, len);
    errno = EEXIST;
  }
  return false;
}

void for_pages(uintptr_t start, size_t len, uintptr_t word, Mapping *owner, bool words) {
  for (uintptr_t a = start; a < start + len; a += kPage) {
    size_t i1 = (a >> 22) & 0x3ff, i2 = (a >> 12) & 0x3ff;
    if (words) {
      if (g_l1[i1] == nullptr)
        g_l1[i1] = static_cast<uintptr_t *>(calloc(1024, sizeof(uintptr_t)));
      if (g_l1[i1] != nullptr)
        g_l1[i1][i2] = word;
    }
    if (g_owner[i1] == nullptr)
      g_owner[i1] = static_cast<Mapping **>(calloc(1024, sizeof(Mapping *)));
    if (g_owner[i1] != nullptr)
      g_owner[i1][i2] = owner;
  }
}

Mapping g_arena;

} // namespace

const WindowLayout *window() {
  tavix::base::LockGuard<tavix::base::RecursiveMutex> guard(g_mutex);
  if (g_ready)
    return &g_layout;
  if (g_failed_errno != 0) {
    errno = g_failed_errno;
    return nullptr;
  }
  uintptr_t base, size;
  if (!window_bounds(&base, &size)) {
    g_failed_errno = EINVAL;
    return nullptr;
  }
  if (!reserve_at(base, size, false)) {
    int e = errno;
    set_error(ENOMEM, "compat window %#lx..%#lx cannot be reserved: %s",
              static_cast<unsigned long>(base), static_cast<unsigned long>(base + size),
              strerror(e));
    g_failed_errno = ENOMEM;
    return nullptr;
  }
  WindowLayout &l = g_layout;
  l.base = base;
  l.size = size;
  uintptr_t ninth = (size / 9) & ~(kMiB - 1);
  l.arena = base;
  l.arena_size = ninth;
  l.schema_size = ninth;
  l.schema = base + size - ninth;
  l.config = base + ninth;
  l.config_size = l.schema - l.config;

  // The arena: committed lazily by the kernel, handed out by the allocator.
  void *p = mmap(reinterpret_cast<void *>(l.arena), l.arena_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    munmap(reinterpret_cast<void *>(base), size);
    set_error(ENOMEM, "process arena at %#lx: %s", static_cast<unsigned long>(l.arena),
              strerror(e));
    g_failed_errno = ENOMEM;
    return nullptr;
  }
  dbm_vmbase_map = g_l1;
  g_arena.kind = Kind::Arena;
  g_arena.base = reinterpret_cast<uint8_t *>(l.arena);
  g_arena.slot = l.arena_size;
  g_arena.path = "(process arena)";
  heap_format(&g_arena, 0, static_cast<uint32_t>(std::min<uintptr_t>(l.arena_size, 256 * 1024)),
              static_cast<uint32_t>(l.arena_size));
  for_pages(l.arena, l.arena_size, 0, &g_arena, false);
  g_ready = true;
  return &g_layout;
}

Mapping *arena_mapping() {
  return window() ? &g_arena : nullptr;
}

uintptr_t slot_take(size_t size, uintptr_t hint) {
  const WindowLayout *l = window();
  if (l == nullptr)
    return 0;
  size = (size + kMiB - 1) & ~(kMiB - 1);
  auto fits = [&](uintptr_t at) {
    if (at < l->config || at + size > l->config + l->config_size)
      return false;
    auto next = g_used.lower_bound(at);
    if (next != g_used.end() && next->first < at + size)
      return false;
    if (next != g_used.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second > at)
        return false;
    }
    return true;
  };
  uintptr_t at = 0;
  if (hint != 0 && hint % kMiB == 0 && fits(hint)) {
    at = hint;
  } else {
    uintptr_t cur = l->config;
    for (auto &[start, len] : g_used) {
      if (start >= cur + size)
        break;
      cur = std::max(cur, start + len);
    }
    if (fits(cur))
      at = cur;
  }
  if (at != 0)
    g_used[at] = size;
  return at;
}

bool slot_take_at(uintptr_t addr, size_t size) {
  const WindowLayout *l = window();
  if (l == nullptr)
    return false;
  if (addr != l->schema || size > l->schema_size)
    return false;
  if (g_used.count(addr) != 0)
    return false;
  g_used[addr] = size;
  return true;
}

void slot_release(uintptr_t addr, size_t size) {
  reserve_at(addr, size, true);
  g_used.erase(addr);
}

std::atomic<uint64_t> map_epoch{0};

void pages_install(Mapping *m) {
  map_epoch.fetch_add(1, std::memory_order_relaxed);
  uintptr_t word = 0;
  if (m->kind != Kind::Arena)
    word = reinterpret_cast<uintptr_t>(m->base) | (m->pool ? 1 : 0);
  for_pages(reinterpret_cast<uintptr_t>(m->base), m->slot, word, m, m->kind != Kind::Arena);
}

void pages_clear(Mapping *m) {
  map_epoch.fetch_add(1, std::memory_order_relaxed);
  for_pages(reinterpret_cast<uintptr_t>(m->base), m->slot, 0, nullptr, m->kind != Kind::Arena);
}

Mapping *owner_of(const void *addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if ((a >> 32) != 0)
    return nullptr;
  Mapping **l2 = g_owner[(a >> 22) & 0x3ff];
  return l2 ? l2[(a >> 12) & 0x3ff] : nullptr;
}

Mapping *handle_mapping(const void *h) {
  Mapping *m = owner_of(h);
  if (m == nullptr || m->base != h || m->kind == Kind::Arena)
    return nullptr;
  return m;
}

} // namespace tavix::storage
