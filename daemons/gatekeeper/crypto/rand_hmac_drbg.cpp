// Adapter between libcrypto's random-method slots and the process's DRBG.
//
// One mutex, g_lock, guards the DRBG pointer, the pid that last seeded it and
// every operation on the DRBG itself: instantiate, reseed, generate and
// uninstantiate all run with it held, so threads never interleave inside the
// state. Each method call takes it once and checks for a missing DRBG or a
// changed pid under the same hold, so two first callers cannot both
// instantiate.
#include "rand_hmac_drbg.h"

#include "fips_mode.h"
#include "hmac_drbg_impl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <unistd.h>

#include <tavix/base/annotated_mutex.h>

namespace {

tavix::base::Mutex g_lock;
hmac_drbg_t *g_drbg TAVIX_GUARDED_BY(g_lock) = nullptr;
// The pid that last (re)seeded g_drbg.
pid_t g_pid TAVIX_GUARDED_BY(g_lock) = 0;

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

// Instantiates the DRBG, or reseeds the existing one from the entropy source,
// and remembers the pid.
void instantiate_locked() TAVIX_REQUIRES(g_lock) {
  if (g_drbg != nullptr) {
    if (hmac_drbg_reseed_from_source(g_drbg) != HMAC_DRBG_OK)
      fips_error(2, "DRBG failed to instantiate");
    g_pid = getpid();
    return;
  }
  uint8_t entropy[DRBG_ENTROPY_BLOCK];
  if (drbg_get_entropy(entropy, sizeof entropy) != DRBG_ENTROPY_BLOCK)
    fips_error(9, "Unable to read entropy for DRBG");
  int r = hmac_drbg_instantiate(&g_drbg, entropy, sizeof entropy, nullptr, 0, nullptr, 0, nullptr);
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (r == HMAC_DRBG_ENOMEM)
    fips_error(9, "unable to allocate memory for DRBG");
  if (r != HMAC_DRBG_OK) {
    raise_error("drbg_adapter_instantiate", __LINE__, kErrorReasonInstantiate);
    fips_error(2, "DRBG failed to instantiate");
  }
  g_pid = getpid();
}

int drbg_seed(const void *buf, int num) {
  if (num < 0 || (buf == nullptr && num > 0))
    return 0;
  tavix::base::LockGuard guard(g_lock);
  if (g_drbg == nullptr)
    instantiate_locked();
  if (hmac_drbg_reseed(g_drbg, buf, static_cast<size_t>(num), nullptr, 0) != HMAC_DRBG_OK)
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
  tavix::base::LockGuard guard(g_lock);
  if (g_drbg == nullptr || g_pid != getpid())
    instantiate_locked();
  if (hmac_drbg_generate(g_drbg, buf, static_cast<size_t>(num)) != HMAC_DRBG_OK) {
    raise_error("rand_hmac_drbg_bytes", 170, kErrorReason);
    fips_error(2, "unable to read from DRBG");
  }
  return 1;
}

void drbg_cleanup(void) {
  tavix::base::LockGuard guard(g_lock);
  if (g_drbg == nullptr) {
    raise_error("rand_hmac_drbg_cleanup", __LINE__, kErrorReason);
    return;
  }
  hmac_drbg_uninstantiate(g_drbg);
  g_drbg = nullptr;
}

int drbg_add(const void *buf, int num, double /*randomness*/) {
  if (num < 0 || (buf == nullptr && num > 0))
    return 0;
  tavix::base::LockGuard guard(g_lock);
  if (g_drbg == nullptr) {
    raise_error("rand_hmac_drbg_add", __LINE__, kErrorReason);
    return 0;
  }
  uint8_t entropy[DRBG_ENTROPY_BLOCK];
  if (drbg_get_entropy(entropy, sizeof entropy) != DRBG_ENTROPY_BLOCK)
    fips_error(9, "Unable to read entropy for DRBG");
  int r = hmac_drbg_reseed(g_drbg, entropy, sizeof entropy, buf, static_cast<size_t>(num));
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (r != HMAC_DRBG_OK)
    fips_error(2, "DRBG failed to reseed itself");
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
  tavix::base::LockGuard guard(g_lock);
  return g_drbg != nullptr ? 1 : 0;
}

} // namespace

extern "C" const RAND_METHOD rand_hmac_drbg_meth = {
    drbg_seed, drbg_bytes, drbg_cleanup, drbg_add, drbg_pseudorand, drbg_status,
};

extern "C" const RAND_METHOD *rand_hmac_drbg_get_method(void) {
  tavix::base::LockGuard guard(g_lock);
  if (g_drbg == nullptr)
    instantiate_locked();
  return &rand_hmac_drbg_meth;
}

extern "C" int rand_hmac_drbg_install(void) {
  return RAND_set_rand_method(rand_hmac_drbg_get_method());
}

// Read without the lock: the caller (a test) has no other thread in the
// method, as the declaration says.
hmac_drbg_t *tavix::portiqd::rand_hmac_drbg_state() TAVIX_NO_THREAD_SAFETY_ANALYSIS {
  return g_drbg;
}
