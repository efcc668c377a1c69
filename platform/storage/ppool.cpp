// The database pool: read-only mappings of configuration databases whose page
// words carry bit 0 (the member's base | 1), holds that keep a mapping alive
// while objects of it are referenced, access brackets, and environments that
// group members behind a process-memory handle with a header of its own.
//
// Holds are counted per mapping; dbm_close of a mapping with holds only marks
// it, and the last release unmaps it. Process state is guarded by g_mutex
// where mappings come and go; counts are touched by the owning thread.
#include <cerrno>
#include <cstring>

#include "ppool.h"
#include "storage_internal.h"

using namespace tavix::storage;

namespace {

int g_access_depth = 0;
long g_total_holds = 0;
constexpr size_t kEnvSlot = 4 * kMiB;

Mapping *pool_open(const char *path, void *hint) {
  int flags = DBM_O_RDONLY;
  Mapping *m = open_mapping(path, hint, 0, 0, &flags);
  if (m == nullptr)
    return nullptr;
  tavix::base::LockGuard<tavix::base::RecursiveMutex> guard(g_mutex);
  m->pool = true;
  pages_install(m);
  return m;
}

Env *env_of(void *env) {
  Mapping *m = handle_mapping(env);
  return m && m->kind == Kind::Env ? m->env : nullptr;
}

Mapping *database_of(const void *obj) {
  Mapping *m = obj ? owner_of(obj) : nullptr;
  return m && m->kind == Kind::Database ? m : nullptr;
}

} // namespace

extern "C" {

dbm_t ppool_open(const char *path, size_t, size_t, int) {
  // The member's whole slot stays mapped, so the address-space sizes a daemon
  // is given do not limit it; they are accepted as advice.
  Mapping *m = pool_open(path, nullptr);
  return m ? m->base : nullptr;
}

void ppool_close(dbm_t db) {
  tavix::base::LockGuard<tavix::base::RecursiveMutex> guard(g_mutex);
  Mapping *m = handle_mapping(db);
  if (m == nullptr || m->kind != Kind::Database || !m->pool || m->env != nullptr)
    return;
  m->pool = false;
  pages_install(m);
}

void *ppool_init_env(void *addr, size_t, int) {
  if (window() == nullptr)
    return nullptr;
  tavix::base::LockGuard<tavix::base::RecursiveMutex> guard(g_mutex);
  Mapping *m =
      anon_mapping(Kind::Env, kEnvSlot, PPOOL_ENV_HEADER, reinterpret_cast<uintptr_t>(addr));
  if (m == nullptr)
    return nullptr;
  Env *e = new (std::nothrow) Env;
  if (e == nullptr) {
    teardown(m);
    set_error(ENOMEM, "ppool_init_env: out of memory");
    return nullptr;
  }
  e->self = m;
  m->env = e;
  m->path = "(pool environment)";
  return m->base;
}

dbm_t ppool_open_in_env(const char *path, void *env, int ephemeral) {
  tavix::base::LockGuard<tavix::base::RecursiveMutex> guard(g_mutex);
  Env *e = env_of(env);
  if (e == nullptr) {
    set_error(EINVAL, "ppool_open_in_env: %p is not an environment", env);
    return nullptr;
  }
  if (e->members.size() >= PPOOL_ENV_MAX) {
    set_error(ENOSPC, "%s: the environment already has %d members", path, PPOOL_ENV_MAX);
    return nullptr;
  }
  Mapping *m = pool_open(path, nullptr);
  if (m == nullptr)
    return nullptr;
  m->env = e;
  m->ephemeral = ephemeral != 0;
  // Positions are given in opening order and never reused while the
  // environment lives.
  m->env_seq = e->members.empty() ? 0 : e->members.back()->env_seq + 1;
  e->members.push_back(m);
  return m->base;
}

int ppool_get_dbmps(void *env, dbm_t *array, int max) {
  Env *e = env_of(env);
  if (e == nullptr || array == nullptr || max <= 0)
    return 0;
  int n = 0;
  for (Mapping *m : e->members) {
    if (n == max)
      break;
    array[n++] = m->base;
  }
  if (n < max)
    array[n] = nullptr;
  return n;
}

dbm_t ppool_get_dbmp_by_path(void *env, const char *path) {
  Env *e = env_of(env);
  if (e == nullptr || path == nullptr)
    return nullptr;
  for (Mapping *m : e->members)
    if (m->path == path)
      return m->base;
  return nullptr;
}

void ppool_close_env(void *env) {
  tavix::base::LockGuard<tavix::base::RecursiveMutex> guard(g_mutex);
  Env *e = env_of(env);
  if (e == nullptr)
    return;
  std::vector<Mapping *> members = e->members;
  for (Mapping *m : members) {
    m->env = nullptr; // a mapping kept by holds outlives the environment
    close_mapping(m);
  }
  Mapping *self = e->self;
  delete e;
  self->env = nullptr;
  teardown(self);
}

void *ppool_fetch(uintptr_t token, const void *field) {
  uint32_t v = *static_cast<const uint32_t *>(field);
  if (v == DB_OFFSET_NULL)
    return nullptr;
  Mapping *m = handle_mapping(reinterpret_cast<void *>(token));
  if (m == nullptr)
    return nullptr;
  // The slot is mapped whole; an offset past the file's current end (a
  // corrupted word) is refused instead of faulting.
  if (v >= std::min<size_t>(m->hdr()->eh_file_size, m->slot))
    return nullptr;
  return m->base + v;
}

dbm_t ppool_get_dbmp(uintptr_t token, const void *addr) {
  Mapping *m = database_of(addr);
  if (m == nullptr)
    m = database_of(reinterpret_cast<void *>(token));
  return m ? m->base : nullptr;
}

int ppool_get_open_seq(const void *obj) {
  Mapping *m = database_of(obj);
  return m && m->env ? m->env_seq : -1;
}

void ppool_retain_object(const void *obj) {
  Mapping *m = database_of(obj);
  if (m == nullptr)
    return;
  m->holds++;
  g_total_holds++;
}

void ppool_release_object(const void *obj) {
  Mapping *m = database_of(obj);
  if (m == nullptr || m->holds == 0)
    return;
  m->holds--;
  g_total_holds--;
  if (m->holds == 0 && m->closing)
    teardown(m);
}

void ppool_move_hold(const void *from, const void *to) {
  Mapping *a = database_of(from);
  // Neighbours in one page share a mapping: one look-up serves both.
  bool same_page =
      from != nullptr && to != nullptr &&
      ((reinterpret_cast<uintptr_t>(from) ^ reinterpret_cast<uintptr_t>(to)) >> 12) == 0;
  Mapping *b = same_page ? a : database_of(to);
  bool release = a != nullptr && a->holds != 0;
  if (release && a == b)
    return;
  if (b != nullptr) {
    b->holds++;
    g_total_holds++;
  }
  if (release) {
    a->holds--;
    g_total_holds--;
    if (a->holds == 0 && a->closing)
      teardown(a);
  }
}

long ppool_holds(dbm_t db) {
  if (db == nullptr)
    return g_total_holds;
  Mapping *m = handle_mapping(db);
  return m ? m->holds : 0;
}

int ppool_access_start(void) {
  return g_access_depth++;
}

void ppool_access_stop(int token) {
  if (token >= 0 && token < g_access_depth)
    g_access_depth = token;
}

int ppool_access_depth(void) {
  return g_access_depth;
}

} // extern "C"
