/*
 * The crypto library's random method backed by HMAC_DRBG (hmac_drbg.h), one
 * instance per calling thread. Once installed with rand_hmac_drbg_install(),
 * RAND_bytes() and RAND_priv_bytes() of libcrypto go through it. A thread's
 * DRBG is instantiated on its first use from 64 bytes of "/dev/urandom" with
 * SHA-256, reseeds before its first output, and reseeds before its first
 * output in a forked child (a child never repeats its parent's output); it
 * is wiped when the thread exits. seed and add reseed the calling thread's
 * DRBG; cleanup uninstantiates every thread's; status is 1 while any thread
 * holds one.
 *
 * Failures of the DRBG end the process through fips_error(); only cleanup
 * and add without a DRBG return an error (queued on libcrypto's error queue,
 * library ERR_LIB_RAND).
 *
 * libcrypto's providers keep their own generators for key generation and
 * TLS; this method feeds only the callers of the RAND_* calls.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_CRYPTO_RAND_HMAC_DRBG_H
#define TAVIX_DAEMONS_GATEKEEPER_CRYPTO_RAND_HMAC_DRBG_H

#include <openssl/rand.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The method: seed, bytes, cleanup, add, pseudorand, status. */
extern const RAND_METHOD rand_hmac_drbg_meth;

/* Instantiates the calling thread's DRBG if it has none yet and returns the
 * method. */
const RAND_METHOD *rand_hmac_drbg_get_method(void);

/* Makes the method libcrypto's default random method: 1, or 0 on failure. */
int rand_hmac_drbg_install(void);

#ifdef __cplusplus
}
#endif

#endif
