// The kernel shim's core services: console and log capture, panic, boot
// flags, the clock variables, DELAY, malloc(9) with failure injection, the
// boot-loader environment and the current thread's identity.
// Captures and the environment are guarded by one host mutex each; they are
// written by any thread and read by tests after the fact.
#include <map>
#include <string_view>
#include <vector>

#include <kern/malloc.h>
#include <kern/shim.h>
#include <kern/systm.h>
#include <qkern/qnet.h>

#include <pthread.h>
#include <unistd.h>

#include "shim_internal.h"

namespace {

pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<char> *console_buf; // NUL-terminated texts, created on first use
std::vector<char> *log_buf;
int capture_echo;
kern_panic_hook_t panic_hook;
char panic_msg[512];

void buf_append(std::vector<char> *&buf, const char *text, size_t len) {
  if (buf == nullptr) {
    buf = new std::vector<char>(1, '\0');
  }
  buf->pop_back();
  buf->insert(buf->end(), text, text + len);
  buf->push_back('\0');
}

void capture(bool to_log, int level, const char *fmt, va_list ap) {
  char line[1024];
  int n = 0;
  if (to_log) {
    n = snprintf(line, sizeof(line), "<%d>", level);
  }
  va_list cp;
  va_copy(cp, ap);
  int m = vsnprintf(line + n, sizeof(line) - n, fmt, cp);
  va_end(cp);
  size_t len = (m < 0) ? (size_t)n : (size_t)n + (size_t)m;
  if (len >= sizeof(line)) {
    len = sizeof(line) - 1;
  }
  pthread_mutex_lock(&capture_lock);
  buf_append(to_log ? log_buf : console_buf, line, len);
  if (capture_echo) {
    fwrite(line, 1, len, stderr);
    if (to_log && (len == 0 || line[len - 1] != '\n')) {
      fputc('\n', stderr);
    }
  }
  pthread_mutex_unlock(&capture_lock);
}

// ---- malloc(9) ----
//
// The common path takes no lock: each thread keeps a free list of blocks per
// size class and its own share of every type's counts. malloc_lock guards
// the list of known types, the failure-injection state, the types' own
// count fields (the share of threads that ended, and of allocations a
// thread could not count itself) and the list of live thread caches, which
// kern_malloc_inuse walks to add up a type's total.
//
// A block may be freed by any thread: it joins the freeing thread's list
// (the one that allocated it is never told), and the freeing thread counts
// it out of the type in its own share, so only the sum of the shares is
// exact. The shares are written by their owner alone, as relaxed atomic
// loads and stores, and read by kern_malloc_inuse at any time: the sum is
// exact once the threads that allocate and free have stopped.
pthread_mutex_t malloc_lock = PTHREAD_MUTEX_INITIALIZER;
long fail_after = -1;
struct malloc_type *fail_type;
// 1 while fail_after >= 0 or fail_type is set: M_NOWAIT requests then take
// malloc_lock to see whether they fail.
int inject_armed;
std::vector<struct malloc_type *> *known_types;

// Each allocation carries a header with its size, so free can account bytes.
struct alloc_hdr {
  size_t ah_size;
  struct malloc_type *ah_type;
  uint32_t ah_class; // size class of the block, kNoClass: sized to the request
  uint32_t ah_pad0;
  alloc_hdr *ah_next; // next free block of a thread's list (while free)
};
static_assert(sizeof(alloc_hdr) == 32); // keeps the payload 16-byte aligned

// Size classes: blocks of 64 << c bytes, header included, up to 4 KiB (an
// mbuf with its header takes 512, a cluster 4096). Larger requests are
// sized to the request and go straight back to the host allocator.
constexpr int kClasses = 7;
constexpr uint32_t kNoClass = ~0u;
// Blocks a thread keeps per class; beyond, a freed block goes back to the
// host allocator (a thread that only frees what others allocate keeps at
// most this many of each class: 1 MiB of clusters).
constexpr int kCacheBlocks = 256;
// Types a thread counts in its own share; more go to the type's fields
// under malloc_lock (a frame path uses one or two).
constexpr int kTypeShares = 16;

#if defined(__SANITIZE_ADDRESS__) // gcc
#define TAVIX_KMEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) // clang
#define TAVIX_KMEM_ASAN 1
#endif
#endif
#if defined(TAVIX_KMEM_ASAN)
// AddressSanitizer finds a use after free only while the host allocator
// holds the block back, and an overrun only past the bytes asked for;
// recycled blocks of a class would hide both. Its builds size every block
// to the request and keep none (the counts stay per thread).
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

size_t class_bytes(uint32_t c) {
  return (size_t)64 << c;
}

uint32_t size_class(size_t size) {
  size_t need = sizeof(alloc_hdr) + size;
  for (uint32_t c = 0; c < kClasses; c++) {
    if (need <= class_bytes(c)) {
      return c;
    }
  }
  return kNoClass;
}

long relaxed_load(const long *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
void relaxed_add(long *p, long n) {
  __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

// malloc_lock held: adds the type to the known types once.
void know_type(struct malloc_type *type) {
  if (known_types == nullptr) {
    known_types = new std::vector<struct malloc_type *>;
  }
  for (auto *t : *known_types) {
    if (t == type) {
      return;
    }
  }
  known_types->push_back(type);
}

// One thread's counts of one type (written by the owner only).
struct type_share {
  struct malloc_type *ts_type; // set once by the owner (release), read by kern_malloc_inuse
  long ts_inuse, ts_memuse, ts_calls;
};

struct thread_cache;
thread_cache *live_caches; // guarded by malloc_lock
// The thread's cache (this_cache below) once the thread has used it: a
// plain thread-local pointer needs no first-use check on every call, as
// the cache itself (an object with a destructor) does.
thread_local thread_cache *this_cache_ptr;

// A thread's free lists and count shares. Made on the thread's first
// allocation or free, entered in live_caches then; at the thread's end its
// shares move into the types' fields and its blocks go back to the host.
struct thread_cache {
  enum { kUnused, kLive, kEnded } tc_state = kUnused;
  alloc_hdr *tc_free[kClasses] = {};
  int tc_nfree[kClasses] = {};
  type_share tc_shares[kTypeShares] = {};
  int tc_last = 0; // share found last
  thread_cache *tc_next = nullptr, **tc_prevp = nullptr;

  thread_cache() = default;
  thread_cache(const thread_cache &) = delete;
  thread_cache &operator=(const thread_cache &) = delete;

  // The share of the type, entered on first use; nullptr when every share
  // holds another type.
  type_share *share(struct malloc_type *type) {
    if (tc_shares[tc_last].ts_type == type) {
      return &tc_shares[tc_last];
    }
    for (int i = 0; i < kTypeShares; i++) {
      type_share *s = &tc_shares[i];
      if (s->ts_type == type) {
        tc_last = i;
        return s;
      }
      if (s->ts_type == nullptr) {
        pthread_mutex_lock(&malloc_lock);
        know_type(type);
        if (tc_state == kUnused) {
          tc_state = kLive;
          tc_next = live_caches;
          tc_prevp = &live_caches;
          if (live_caches != nullptr) {
            live_caches->tc_prevp = &tc_next;
          }
          live_caches = this;
        }
        __atomic_store_n(&s->ts_type, type, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&malloc_lock);
        tc_last = i;
        return s;
      }
    }
    return nullptr;
  }

  ~thread_cache() {
    pthread_mutex_lock(&malloc_lock);
    if (tc_state == kLive) {
      for (type_share &s : tc_shares) {
        if (s.ts_type != nullptr) {
          s.ts_type->ks_inuse += relaxed_load(&s.ts_inuse);
          s.ts_type->ks_memuse += relaxed_load(&s.ts_memuse);
          s.ts_type->ks_calls += relaxed_load(&s.ts_calls);
        }
      }
      *tc_prevp = tc_next;
      if (tc_next != nullptr) {
        tc_next->tc_prevp = tc_prevp;
      }
    }
    tc_state = kEnded; // a later free in this thread's exit goes to the host
    this_cache_ptr = nullptr;
    pthread_mutex_unlock(&malloc_lock);
    for (alloc_hdr *&head : tc_free) {
      while (head != nullptr) {
        alloc_hdr *next = head->ah_next;
        (free)(head);
        head = next;
      }
    }
  }
};

thread_local thread_cache this_cache;

// The calling thread's cache, or nullptr once the thread is ending.
thread_cache *my_cache() {
  thread_cache *tc = this_cache_ptr;
  if (__builtin_expect(tc != nullptr, 1)) {
    return tc;
  }
  tc = &this_cache;
  if (tc->tc_state == thread_cache::kEnded) {
    return nullptr;
  }
  this_cache_ptr = tc;
  return tc;
}

// count() away from the thread's last share: another share, or the type's
// fields under malloc_lock.
__attribute__((noinline)) void count_slow(thread_cache *tc, struct malloc_type *type, long n,
                                          long bytes) {
  type_share *s = tc != nullptr ? tc->share(type) : nullptr;
  if (s != nullptr) {
    relaxed_add(&s->ts_inuse, n);
    relaxed_add(&s->ts_memuse, bytes);
    if (n > 0) {
      relaxed_add(&s->ts_calls, n);
    }
    return;
  }
  pthread_mutex_lock(&malloc_lock);
  know_type(type);
  type->ks_inuse += n;
  type->ks_memuse += bytes;
  if (n > 0) {
    type->ks_calls += n;
  }
  pthread_mutex_unlock(&malloc_lock);
}

// Adds to the type's counts: the thread's share, or the type's fields.
// Every allocation and free passes here; a frame path uses one type, so
// the share used last is nearly always the one.
inline void count(thread_cache *tc, struct malloc_type *type, long n, long bytes) {
  if (tc != nullptr && tc->tc_shares[tc->tc_last].ts_type == type) {
    type_share *s = &tc->tc_shares[tc->tc_last];
    relaxed_add(&s->ts_inuse, n);
    relaxed_add(&s->ts_memuse, bytes);
    if (n > 0) {
      relaxed_add(&s->ts_calls, n);
    }
    return;
  }
  count_slow(tc, type, n, bytes);
}

// Failure injection for an M_NOWAIT request (inject_armed set): true when
// the request is refused.
bool injected_failure(struct malloc_type *type) {
  pthread_mutex_lock(&malloc_lock);
  know_type(type);
  bool fail = false;
  if (fail_type != nullptr && fail_type == type) {
    fail = true;
  } else if (fail_after == 0) {
    fail = true;
  } else if (fail_after > 0) {
    fail_after--;
  }
  if (fail) {
    type->ks_failures++;
  }
  pthread_mutex_unlock(&malloc_lock);
  return fail;
}

// malloc_lock held.
void rearm_injection() {
  __atomic_store_n(&inject_armed, fail_after >= 0 || fail_type != nullptr, __ATOMIC_RELAXED);
}

// ---- environment ----
pthread_mutex_t env_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string_view, char *> *kenv; // keys point into the value block

char *kenv_block(const char *name, const char *value) {
  size_t nl = strlen(name), vl = strlen(value);
  char *b = static_cast<char *>((malloc)(nl + vl + 2));
  if (b == nullptr) {
    return nullptr;
  }
  memcpy(b, name, nl + 1);
  memcpy(b + nl + 1, value, vl + 1);
  return b;
}

// Kernel number forms: strtoq base 0 with an optional k/m/g/t suffix.
bool parse_quad(const char *s, int64_t *out) {
  char *end;
  if (*s == '\0') {
    return false;
  }
  long long v = strtoll(s, &end, 0);
  int shift = 0;
  switch (*end) {
  case 't':
  case 'T':
    shift = 40;
    end++;
    break;
  case 'g':
  case 'G':
    shift = 30;
    end++;
    break;
  case 'm':
  case 'M':
    shift = 20;
    end++;
    break;
  case 'k':
  case 'K':
    shift = 10;
    end++;
    break;
  default:
    break;
  }
  if (*end != '\0') {
    return false;
  }
  *out = (int64_t)((unsigned long long)v << shift);
  return true;
}

// ---- threads ----
struct thread_ident {
  struct ucred cred;
  struct proc proc;
  struct thread td;
  bool set;
};
thread_local thread_ident this_thread;
uint64_t delay_total;

} // namespace

extern "C" {

int bootverbose;
int boothowto;
volatile int ticks;
int hz = 1000;
int stathz = 128;
volatile time_t time_uptime = 1;
volatile time_t time_second = 1;

MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_KENV, "kenv", "kernel environment");
MALLOC_DEFINE(M_SYSCTLOID, "sysctloid", "sysctl dynamic oids");

int kern_vprintf(const char *fmt, va_list ap) {
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(nullptr, 0, fmt, cp);
  va_end(cp);
  capture(false, 0, fmt, ap);
  return n;
}

int kern_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = kern_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

void kern_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  capture(true, level, fmt, ap);
  va_end(ap);
}

void panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(panic_msg, sizeof(panic_msg), fmt, ap);
  va_end(ap);
  kern_printf("panic: %s\n", panic_msg);
  if (panic_hook != nullptr) {
    panic_hook(panic_msg);
  }
  fprintf(stderr, "panic: %s\n", panic_msg);
  abort();
}

const char *kern_console_text(void) {
  pthread_mutex_lock(&capture_lock);
  if (console_buf == nullptr) {
    console_buf = new std::vector<char>(1, '\0');
  }
  const char *p = console_buf->data();
  pthread_mutex_unlock(&capture_lock);
  return p;
}

const char *kern_log_text(void) {
  pthread_mutex_lock(&capture_lock);
  if (log_buf == nullptr) {
    log_buf = new std::vector<char>(1, '\0');
  }
  const char *p = log_buf->data();
  pthread_mutex_unlock(&capture_lock);
  return p;
}

void kern_capture_clear(void) {
  pthread_mutex_lock(&capture_lock);
  delete console_buf;
  delete log_buf;
  console_buf = nullptr;
  log_buf = nullptr;
  pthread_mutex_unlock(&capture_lock);
}

void kern_capture_echo(int on) {
  capture_echo = on;
}
void kern_set_panic_hook(kern_panic_hook_t hook) {
  panic_hook = hook;
}
const char *kern_panic_message(void) {
  return panic_msg;
}

// As the kernel does, first of all: from here on rebooting reads 1 for every
// module (halvor keeps its addresses, for one).
void kern_reboot(int howto) {
  __atomic_store_n(&rebooting, 1, __ATOMIC_RELAXED);
  kern_printf("kern_reboot(0x%x)\n", howto);
}

void DELAY(int usec) {
  if (usec > 0) {
    __atomic_fetch_add(&delay_total, (uint64_t)usec, __ATOMIC_RELAXED);
  }
}
uint64_t kern_delay_total(void) {
  return __atomic_load_n(&delay_total, __ATOMIC_RELAXED);
}

// ---- malloc(9) ----

void *kern_malloc(size_t size, struct malloc_type *type, int flags) {
  if ((flags & M_NOWAIT) && __atomic_load_n(&inject_armed, __ATOMIC_RELAXED) &&
      injected_failure(type)) {
    return nullptr;
  }
  thread_cache *tc = my_cache();
  uint32_t cls = kKeepBlocks ? size_class(size) : kNoClass;
  alloc_hdr *h = nullptr;
  if (tc != nullptr && cls != kNoClass && tc->tc_free[cls] != nullptr) {
    h = tc->tc_free[cls];
    tc->tc_free[cls] = h->ah_next;
    tc->tc_nfree[cls]--;
  } else {
    size_t bytes = cls != kNoClass ? class_bytes(cls) : sizeof(alloc_hdr) + (size ? size : 1);
    h = static_cast<alloc_hdr *>((malloc)(bytes));
    if (h == nullptr) {
      if (flags & M_NOWAIT) {
        return nullptr;
      }
      panic("kern_malloc: out of memory for %zu bytes", size);
    }
  }
  h->ah_size = size;
  h->ah_type = type;
  h->ah_class = cls;
  h->ah_next = nullptr;
  void *p = h + 1;
  if (flags & M_ZERO) {
    memset(p, 0, size);
  }
  count(tc, type, 1, (long)size);
  return p;
}

void kern_free(void *addr, struct malloc_type *type) {
  if (addr == nullptr) {
    return;
  }
  auto *h = static_cast<alloc_hdr *>(addr) - 1;
  if (h->ah_type == nullptr) {
    panic("free: memory of type %s freed twice", type->ks_shortdesc);
  }
  if (h->ah_type != type) {
    panic("free: memory of type %s freed as %s", h->ah_type->ks_shortdesc, type->ks_shortdesc);
  }
  thread_cache *tc = my_cache();
  count(tc, type, -1, -(long)h->ah_size);
  uint32_t cls = h->ah_class;
  if (tc != nullptr && cls != kNoClass && tc->tc_nfree[cls] < kCacheBlocks) {
    h->ah_type = nullptr; // a second free of the block panics above
    h->ah_next = tc->tc_free[cls];
    tc->tc_free[cls] = h;
    tc->tc_nfree[cls]++;
    return;
  }
  (free)(h);
}

void *kern_realloc(void *addr, size_t size, struct malloc_type *type, int flags) {
  void *n = kern_malloc(size, type, flags & ~M_ZERO);
  if (n == nullptr) {
    return nullptr;
  }
  if (addr != nullptr) {
    size_t old = (static_cast<alloc_hdr *>(addr) - 1)->ah_size;
    memcpy(n, addr, old < size ? old : size);
    kern_free(addr, type);
  }
  return n;
}

void kern_malloc_fail_after(long n) {
  pthread_mutex_lock(&malloc_lock);
  fail_after = n;
  rearm_injection();
  pthread_mutex_unlock(&malloc_lock);
}

void kern_malloc_fail_type(struct malloc_type *type) {
  pthread_mutex_lock(&malloc_lock);
  fail_type = type;
  rearm_injection();
  pthread_mutex_unlock(&malloc_lock);
}

long kern_malloc_inuse(const char *shortdesc) {
  long n = 0;
  pthread_mutex_lock(&malloc_lock);
  if (known_types != nullptr) {
    for (auto *t : *known_types) {
      if (strcmp(t->ks_shortdesc, shortdesc) != 0) {
        continue;
      }
      n += t->ks_inuse;
      for (thread_cache *tc = live_caches; tc != nullptr; tc = tc->tc_next) {
        for (const type_share &s : tc->tc_shares) {
          if (__atomic_load_n(&s.ts_type, __ATOMIC_ACQUIRE) == t) {
            n += relaxed_load(&s.ts_inuse);
          }
        }
      }
    }
  }
  pthread_mutex_unlock(&malloc_lock);
  return n;
}

// ---- environment ----

int kern_setenv(const char *name, const char *value) {
  if (name == nullptr || value == nullptr || *name == '\0' || strchr(name, '=') != nullptr) {
    return -1;
  }
  char *b = kenv_block(name, value);
  if (b == nullptr) {
    return -1;
  }
  pthread_mutex_lock(&env_lock);
  if (kenv == nullptr) {
    kenv = new std::map<std::string_view, char *>;
  }
  auto it = kenv->find(name);
  if (it != kenv->end()) {
    char *old = it->second;
    kenv->erase(it);
    (free)(old);
  }
  kenv->emplace(std::string_view(b), b);
  pthread_mutex_unlock(&env_lock);
  return 0;
}

int kern_unsetenv(const char *name) {
  int r = -1;
  pthread_mutex_lock(&env_lock);
  if (kenv != nullptr) {
    auto it = kenv->find(name);
    if (it != kenv->end()) {
      char *old = it->second;
      kenv->erase(it);
      (free)(old);
      r = 0;
    }
  }
  pthread_mutex_unlock(&env_lock);
  return r;
}

char *kern_getenv(const char *name) {
  char *copy = nullptr;
  pthread_mutex_lock(&env_lock);
  if (kenv != nullptr && name != nullptr) {
    auto it = kenv->find(name);
    if (it != kenv->end()) {
      const char *v = it->second + it->first.size() + 1;
      size_t len = strlen(v) + 1;
      copy = static_cast<char *>(kern_malloc(len, M_KENV, M_WAITOK));
      memcpy(copy, v, len);
    }
  }
  pthread_mutex_unlock(&env_lock);
  return copy;
}

void freeenv(char *env) {
  kern_free(env, M_KENV);
}

int testenv(const char *name) {
  char *v = kern_getenv(name);
  if (v == nullptr) {
    return 0;
  }
  freeenv(v);
  return 1;
}

int getenv_string(const char *name, char *data, int size) {
  char *v = kern_getenv(name);
  if (v == nullptr) {
    return 0;
  }
  if (size > 0) {
    strlcpy(data, v, (size_t)size);
  }
  freeenv(v);
  return 1;
}

int getenv_quad(const char *name, int64_t *data) {
  char *v = kern_getenv(name);
  if (v == nullptr) {
    return 0;
  }
  int64_t q;
  bool ok = parse_quad(v, &q);
  freeenv(v);
  if (!ok) {
    return 0;
  }
  *data = q;
  return 1;
}

int getenv_int(const char *name, int *data) {
  int64_t q;
  if (!getenv_quad(name, &q)) {
    return 0;
  }
  *data = (int)q;
  return 1;
}

int getenv_uint(const char *name, unsigned int *data) {
  int64_t q;
  if (!getenv_quad(name, &q)) {
    return 0;
  }
  *data = (unsigned int)q;
  return 1;
}

int getenv_long(const char *name, long *data) {
  int64_t q;
  if (!getenv_quad(name, &q)) {
    return 0;
  }
  *data = (long)q;
  return 1;
}

int getenv_ulong(const char *name, unsigned long *data) {
  int64_t q;
  if (!getenv_quad(name, &q)) {
    return 0;
  }
  *data = (unsigned long)q;
  return 1;
}

// ---- threads ----

struct thread *kern_curthread(void) {
  thread_ident &t = this_thread;
  if (!t.set) {
    t.cred.cr_uid = geteuid();
    t.cred.cr_ruid = getuid();
    t.proc.p_pid = getpid();
    tavix::kernel::host_comm(t.proc.p_comm, sizeof(t.proc.p_comm));
    t.proc.p_ucred = &t.cred;
    t.td.td_proc = &t.proc;
    t.td.td_ucred = &t.cred;
    strlcpy(t.td.td_name, t.proc.p_comm, sizeof(t.td.td_name));
    t.set = true;
  }
  return &t.td;
}

void kern_set_thread_identity(const char *comm, uid_t uid) {
  struct thread *td = kern_curthread();
  strlcpy(td->td_proc->p_comm, comm, sizeof(td->td_proc->p_comm));
  strlcpy(td->td_name, comm, sizeof(td->td_name));
  td->td_ucred->cr_uid = uid;
}

int priv_check(struct thread *td, int priv) {
  (void)priv;
  if (td == nullptr || td->td_ucred == nullptr || td->td_ucred->cr_uid == 0) {
    return 0;
  }
  return EPERM;
}

} // extern "C"
