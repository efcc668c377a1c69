// Adapter between libcrypto's random-method slots and the DRBG: one DRBG
// instance per thread, so that threads asking for random bytes never wait
// for each other.
//
// Each thread that calls the method gets an Instance: its own HMAC_DRBG
// (instantiated from its own 64 bytes of the entropy source, reseeded before
// its first output, with its own reseed counter and continuous test), a
// mutex, and the fork generation it was last (re)seeded in. The owner takes
// the instance's mutex around every operation on the DRBG; the cleanup slot
// takes it from whichever thread calls it. Requests on different threads
// share nothing but a relaxed load of the fork generation.
//
// Registry: every Instance is on g_instances, guarded by g_registry_lock, so
// that cleanup and status see all of them. Lock order: g_registry_lock, then
// an instance's mu, then the entropy source's own lock. A thread's Instance
// is made on its first call, and wiped, unlinked and freed when the thread
// exits (its thread_local owner's destructor).
//
// Fork: instead of asking for the pid on every request, a pthread_atfork
// child handler increases g_fork_generation; an instance whose generation is
// older reseeds from the source before it generates, so a child never
// repeats its parent's output. The prepare handler holds g_registry_lock
// and the entropy source's lock across fork, so the child's registry is
// consistent and its first reseed cannot wait on a lock that no thread of
// the child will release. The child wipes the DRBGs of the threads it does
// not have and drops them from the registry (their mutexes may have been
// held at the fork, so their shells are left behind unused). A process made
// by a raw clone system call runs no handlers and is not covered.
#include "rand_hmac_drbg.h"

#include "fips_mode.h"
#include "hmac_drbg_impl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <tavix/base/annotated_mutex.h>

namespace {

// A cache line of its own: the owner writes the mutex on every request.
struct alignas(64) Instance {
  tavix::base::Mutex mu;
  hmac_drbg_t *drbg TAVIX_GUARDED_BY(mu) = nullptr;
  // g_fork_generation when drbg was last instantiated or reseeded.
  uint64_t generation TAVIX_GUARDED_BY(mu) = 0;
  // Registry links, guarded by g_registry_lock.
  Instance *prev = nullptr;
  Instance *next = nullptr;
};

tavix::base::Mutex g_registry_lock;
Instance *g_instances TAVIX_GUARDED_BY(g_registry_lock) = nullptr;

// Increased in a forked child; read without a lock (a child has one thread
// when the handler runs).
std::atomic<uint64_t> g_fork_generation{0};

std::once_flag g_atfork_once;

// Where the adapter's errors are said to come from on libcrypto's queue.
constexpr const char *kErrorFile = "rand_hmac_drbg_openssl_adapter";
constexpr int kErrorReason = 100;
constexpr int kErrorReasonInstantiate = 102;

// Queues a random-library error. libcrypto 3 has no function codes; the
// function's name stands in for them.
void raise_error(const char *function, int line, int reason) {
  ERR_new();
  ERR_set_debug(kErrorFile, line, function);
  ERR_set_error(ERR_LIB_RAND, reason, nullptr);
}

void link_locked(Instance *in) TAVIX_REQUIRES(g_registry_lock) {
  in->prev = nullptr;
  in->next = g_instances;
  if (g_instances != nullptr)
    g_instances->prev = in;
  g_instances = in;
}

void unlink_locked(Instance *in) TAVIX_REQUIRES(g_registry_lock) {
  if (in->prev != nullptr)
    in->prev->next = in->next;
  else
    g_instances = in->next;
  if (in->next != nullptr)
    in->next->prev = in->prev;
  in->prev = in->next = nullptr;
}

// Wipes and frees the instance's DRBG, if it has one.
void forget_locked(Instance *in) TAVIX_REQUIRES(in->mu) {
  if (in->drbg != nullptr)
    hmac_drbg_uninstantiate(in->drbg);
  in->drbg = nullptr;
}

// The calling thread's instance: made and registered on first use, wiped and
// freed when the thread exits.
struct ThreadInstance {
  Instance *in = nullptr;
  ~ThreadInstance() {
    if (in == nullptr)
      return;
    {
      tavix::base::LockGuard registry(g_registry_lock);
      unlink_locked(in);
    }
    {
      tavix::base::LockGuard guard(in->mu);
      forget_locked(in);
    }
    delete in;
  }
};
thread_local ThreadInstance t_instance;

// Across fork: the registry, then the entropy source (the lock order).
void atfork_prepare() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  g_registry_lock.lock();
  tavix::portiqd::entropy_source_lock();
}

void atfork_parent() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  tavix::portiqd::entropy_source_unlock();
  g_registry_lock.unlock();
}

// The child has only the forking thread: every other thread's DRBG is wiped
// and dropped (without its mutex, which its owner may have held at the fork),
// and the generation moves on so that the remaining instance reseeds.
void atfork_child() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  tavix::portiqd::entropy_source_unlock();
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  Instance *mine = t_instance.in;
  for (Instance *in = g_instances; in != nullptr;) {
    Instance *next = in->next;
    if (in != mine) {
      unlink_locked(in);
      if (in->drbg != nullptr)
        hmac_drbg_uninstantiate(in->drbg);
      in->drbg = nullptr;
    }
    in = next;
  }
  g_registry_lock.unlock();
}

Instance *this_thread_instance() {
  if (t_instance.in != nullptr)
    return t_instance.in;
  std::call_once(g_atfork_once,
                 [] { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); });
  auto *in = new Instance;
  tavix::base::LockGuard registry(g_registry_lock);
  link_locked(in);
  t_instance.in = in;
  return in;
}

// Instantiates the instance's DRBG, or reseeds the existing one from the
// entropy source, and records the fork generation.
void instantiate_locked(Instance *in) TAVIX_REQUIRES(in->mu) {
  uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (in->drbg != nullptr) {
    if (hmac_drbg_reseed_from_source(in->drbg) != HMAC_DRBG_OK)
      fips_error(2, "DRBG failed to instantiate");
    in->generation = generation;
    return;
  }
  uint8_t entropy[DRBG_ENTROPY_BLOCK];
  if (drbg_get_entropy(entropy, sizeof entropy) != DRBG_ENTROPY_BLOCK)
    fips_error(9, "Unable to read entropy for DRBG");
  int r =
      hmac_drbg_instantiate(&in->drbg, entropy, sizeof entropy, nullptr, 0, nullptr, 0, nullptr);
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (r == HMAC_DRBG_ENOMEM)
    fips_error(9, "unable to allocate memory for DRBG");
  if (r != HMAC_DRBG_OK) {
    raise_error("drbg_adapter_instantiate", __LINE__, kErrorReasonInstantiate);
    fips_error(2, "DRBG failed to instantiate");
  }
  in->generation = generation;
}

// Whether any thread's instance holds a DRBG.
bool any_drbg() {
  tavix::base::LockGuard registry(g_registry_lock);
  for (Instance *in = g_instances; in != nullptr; in = in->next) {
    tavix::base::LockGuard guard(in->mu);
    if (in->drbg != nullptr)
      return true;
  }
  return false;
}

int drbg_seed(const void *buf, int num) {
  if (num < 0 || (buf == nullptr && num > 0))
    return 0;
  Instance *in = this_thread_instance();
  tavix::base::LockGuard guard(in->mu);
  if (in->drbg == nullptr)
    instantiate_locked(in);
  if (hmac_drbg_reseed(in->drbg, buf, static_cast<size_t>(num), nullptr, 0) != HMAC_DRBG_OK)
    fips_error(2, "DRBG failed to reseed itself");
  return 1;
}

int drbg_bytes(unsigned char *buf, int num) {
  // An empty request succeeds without touching the DRBG (the DRBG refuses a
  // zero length, which would otherwise end the process).
  if (num == 0)
    return 1;
  if (num < 0 || buf == nullptr) {
    raise_error("rand_hmac_drbg_bytes", 170, kErrorReason);
    return 0;
  }
  Instance *in = this_thread_instance();
  tavix::base::LockGuard guard(in->mu);
  if (in->drbg == nullptr || in->generation != g_fork_generation.load(std::memory_order_relaxed))
    instantiate_locked(in);
  if (hmac_drbg_generate(in->drbg, buf, static_cast<size_t>(num)) != HMAC_DRBG_OK) {
    raise_error("rand_hmac_drbg_bytes", 170, kErrorReason);
    fips_error(2, "unable to read from DRBG");
  }
  return 1;
}

// Uninstantiates every thread's DRBG; each makes a new one on its next call.
void drbg_cleanup(void) {
  bool had = false;
  {
    tavix::base::LockGuard registry(g_registry_lock);
    for (Instance *in = g_instances; in != nullptr; in = in->next) {
      tavix::base::LockGuard guard(in->mu);
      had = had || in->drbg != nullptr;
      forget_locked(in);
    }
  }
  if (!had)
    raise_error("rand_hmac_drbg_cleanup", __LINE__, kErrorReason);
}

// Reseeds the calling thread's DRBG with fresh entropy and the caller's data.
// A thread without a DRBG of its own makes one first, as long as the method
// is instantiated at all (some thread holds a DRBG).
int drbg_add(const void *buf, int num, double /*randomness*/) {
  if (num < 0 || (buf == nullptr && num > 0))
    return 0;
  Instance *in = this_thread_instance();
  bool mine;
  {
    tavix::base::LockGuard guard(in->mu);
    mine = in->drbg != nullptr;
  }
  if (!mine && !any_drbg()) {
    raise_error("rand_hmac_drbg_add", __LINE__, kErrorReason);
    return 0;
  }
  tavix::base::LockGuard guard(in->mu);
  if (in->drbg == nullptr)
    instantiate_locked(in);
  uint8_t entropy[DRBG_ENTROPY_BLOCK];
  if (drbg_get_entropy(entropy, sizeof entropy) != DRBG_ENTROPY_BLOCK)
    fips_error(9, "Unable to read entropy for DRBG");
  int r = hmac_drbg_reseed(in->drbg, entropy, sizeof entropy, buf, static_cast<size_t>(num));
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (r != HMAC_DRBG_OK)
    fips_error(2, "DRBG failed to reseed itself");
  in->generation = g_fork_generation.load(std::memory_order_relaxed);
  return 1;
}

int drbg_pseudorand(unsigned char *buf, int num) {
  int r = drbg_bytes(buf, num);
  if (r > 0)
    return r;
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_RAND && ERR_GET_REASON(e) == kErrorReason)
    return static_cast<int>(e);
  return r;
}

int drbg_status(void) {
  return any_drbg() ? 1 : 0;
}

} // namespace

extern "C" const RAND_METHOD rand_hmac_drbg_meth = {
    drbg_seed, drbg_bytes, drbg_cleanup, drbg_add, drbg_pseudorand, drbg_status,
};

extern "C" const RAND_METHOD *rand_hmac_drbg_get_method(void) {
  Instance *in = this_thread_instance();
  tavix::base::LockGuard guard(in->mu);
  if (in->drbg == nullptr)
    instantiate_locked(in);
  return &rand_hmac_drbg_meth;
}

extern "C" int rand_hmac_drbg_install(void) {
  return RAND_set_rand_method(rand_hmac_drbg_get_method());
}

// Read without the lock: the caller (a test) asks for its own thread's
// instance and runs no cleanup meanwhile, as the declaration says.
hmac_drbg_t *tavix::portiqd::rand_hmac_drbg_state() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  Instance *in = t_instance.in;
  return in != nullptr ? in->drbg : nullptr;
}
