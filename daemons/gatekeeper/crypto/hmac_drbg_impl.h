// Layout of the DRBG state and the hooks the crypto library's own tests use.
// Nothing here is part of the daemon's interface: V and Key are the secret
// state, so only this library and its tests see them.
#ifndef TAVIX_DAEMONS_GATEKEEPER_CRYPTO_HMAC_DRBG_IMPL_H
#define TAVIX_DAEMONS_GATEKEEPER_CRYPTO_HMAC_DRBG_IMPL_H

#include "hmac_drbg.h"

#include <cstdio>

// Largest digest output (SHA-512).
inline constexpr size_t kHmacDrbgMaxOutlen = 64;

struct hmac_drbg {
  uint32_t hd_magic;                  // HMAC_DRBG_MAGIC while valid
  uint8_t hd_v[kHmacDrbgMaxOutlen];   // V, hd_outlen bytes used
  uint8_t *hd_prev;                   // previous output block (continuous test), hd_outlen
                                      // bytes, allocated on the first FIPS-mode block
  uint8_t hd_key[kHmacDrbgMaxOutlen]; // Key, hd_outlen bytes used
  uint32_t hd_reseed_counter;
  const drbg_prf_ops_t *hd_ops; // PRF back end
  void *hd_ctx;                 // its HMAC context
  const void *hd_digest;        // its digest
  bool hd_ctx_keyed;            // hd_ctx holds the current Key
  int hd_strength;              // security strength, bits
  size_t hd_outlen;             // digest output length, bytes
  unsigned hd_repeat;           // consecutive repeats seen by the continuous test
};

namespace tavix::portiqd {

// Closes the entropy source and forgets its blocks, so that the next read
// opens "/dev/urandom" (under the current system root) again. Tests only.
void entropy_source_reset();

// Takes and releases the entropy source's lock: the random method holds it
// across fork, so a child never inherits it held by a thread it does not have.
void entropy_source_lock();
void entropy_source_unlock();

// The calling thread's DRBG in the random method (NULL before its first use
// there). Tests only; the caller must not use it while another thread calls
// the method's cleanup.
hmac_drbg_t *rand_hmac_drbg_state();

// Prints the title, V and Key in hex. Compiled into the tests only: it shows
// the secret state.
void hmac_drbg_dump(FILE *f, const char *title, const hmac_drbg_t *drbg);

} // namespace tavix::portiqd

#endif
