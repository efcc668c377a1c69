/*
 * HMAC_DRBG (NIST SP 800-90A, section 10.1.2) of portiqd's crypto library,
 * built on libcrypto's HMAC, with the entropy source "/dev/urandom".
 *
 * A state is used by one thread at a time; the random method
 * (rand_hmac_drbg.h) gives each thread its own state.
 * In FIPS mode (fips_level() > 0) every output block passes the continuous
 * random-number generator test. Failures of the HMAC back end, of the
 * continuous tests and of the entropy source are reported with fips_error(),
 * which ends the process; everything else returns one of the codes below.
 *
 * Fault injection: while the system runs the FIPS operational tests
 * (is_fips_optest() or is_fips_lc_fips()), the environment variable
 * "FIPS_KAT_FAIL_HMAC_DRBG_EI" drops the entropy input of an instantiation
 * and "FIPS_KAT_FAIL_HMAC_DRBG_EIR" that of a reseed.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_CRYPTO_HMAC_DRBG_H
#define TAVIX_DAEMONS_GATEKEEPER_CRYPTO_HMAC_DRBG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the hmac_drbg_* functions. */
#define HMAC_DRBG_OK 0
#define HMAC_DRBG_ENOMEM 1     /* out of memory */
#define HMAC_DRBG_EINVAL 2     /* invalid argument or state, or an injected failure */
#define HMAC_DRBG_EDIGEST 3    /* unsupported digest name */
#define HMAC_DRBG_ENOENTROPY 4 /* the entropy source failed */

/* The validity magic every operation checks. */
#define HMAC_DRBG_MAGIC 0x31415927u

/* Generations after which the state reseeds itself from the entropy source;
 * an instantiation sets the counter past it so that the first generation
 * reseeds. */
#define HMAC_DRBG_RESEED_INTERVAL 0x3fffffffu

/* Bytes the entropy source hands out per call. */
#define DRBG_ENTROPY_BLOCK 64

typedef struct hmac_drbg hmac_drbg_t;

/*
 * The PRF back end: HMAC of libcrypto behind nine operations. A digest is an
 * opaque handle from dpo_select, valid for the life of the process.
 */
typedef struct drbg_prf_ops {
  /* Allocates a zeroed HMAC context into *ctx: 0, or -1 when out of memory. */
  int (*dpo_new)(void **ctx);
  /* Starts an HMAC with the digest and key; a NULL key keeps the key of the
   * previous init. 0 (a failure ends the process). */
  int (*dpo_init)(void *ctx, const void *digest, const uint8_t *key, size_t key_len);
  int (*dpo_update)(void *ctx, const uint8_t *data, size_t len);
  /* Writes the MAC to out (output-length bytes) and its length to *len. */
  int (*dpo_final)(void *ctx, uint8_t *out, unsigned int *len);
  /* Wipes and frees the context (NULL is ignored). */
  void (*dpo_free)(void *ctx);
  /* name NULL selects SHA-256; "SHA-224", "SHA-256", "SHA-384", "SHA-512"
   * and "SHA-1" select that digest: 0; any other name -2; -1 when the digest
   * cannot be loaded. */
  int (*dpo_select)(const void **digest, const char *name);
  /* Output length of the digest in bytes. */
  size_t (*dpo_output_length)(const void *digest);
  /* "SHA-224,SHA-256,SHA-384,SHA-512,SHA-1" in a new buffer the caller
   * frees with free(); NULL when out of memory. */
  char *(*dpo_list)(void);
  /* Security strength in bits by the digest's object id: SHA-1 128,
   * SHA-224 192, SHA-256/384/512 256, any other 0. */
  int (*dpo_strength)(const void *digest);
} drbg_prf_ops_t;

extern const drbg_prf_ops_t drbg_prf_ops;

/* Allocates a state for the digest (NULL: SHA-256) into *drbg, with V all
 * 0x01 and Key all 0x00, not yet seeded. 0, 1 out of memory, 2 for a NULL
 * drbg, 3 unsupported digest. */
int hmac_drbg_new(hmac_drbg_t **drbg, const char *digest_name);

/* Instantiates a new state into *drbg from entropy || nonce || personalisation
 * (any part may be NULL with length 0). The reseed counter starts past the
 * interval, so the first hmac_drbg_generate reseeds from the entropy source;
 * call hmac_drbg_reseed first to generate from known input. 0, or 1, 2
 * (a part with a length but no data, NULL drbg), 3; *drbg is left NULL on
 * failure. */
int hmac_drbg_instantiate(hmac_drbg_t **drbg, const void *entropy, size_t entropy_len,
                          const void *nonce, size_t nonce_len, const void *pers, size_t pers_len,
                          const char *digest_name);

/* Reseeds with entropy || additional (either may be NULL with length 0) and
 * resets the reseed counter to 1. 0, or 2. */
int hmac_drbg_reseed(hmac_drbg_t *drbg, const void *entropy, size_t entropy_len,
                     const void *additional, size_t additional_len);

/* Reseeds with DRBG_ENTROPY_BLOCK bytes of the entropy source. 0, 2, or 4
 * (the source failure has then been reported with fips_error). */
int hmac_drbg_reseed_from_source(hmac_drbg_t *drbg);

/* Fills out with len bytes (len > 0), reseeding from the source first when
 * the counter has passed the interval. 0, 2 (bad state or arguments), or the
 * reseed's result. */
int hmac_drbg_generate(hmac_drbg_t *drbg, void *out, size_t len);

/* Wipes and frees the state. 0, or 2 for a state without the magic. */
int hmac_drbg_uninstantiate(hmac_drbg_t *drbg);

/* Security strength in bits, or 0 for an invalid state. */
int hmac_drbg_strength(const hmac_drbg_t *drbg);

/* Digest output length in bytes, or 0 for an invalid state. */
size_t hmac_drbg_output_length(const hmac_drbg_t *drbg);

/* The supported digest names, "SHA-224,SHA-256,SHA-384,SHA-512,SHA-1", in a
 * new buffer the caller frees with free(); NULL when out of memory. */
char *hmac_drbg_digest_list(void);

/* Reads DRBG_ENTROPY_BLOCK bytes of "/dev/urandom" into buf (len must be at
 * least that): DRBG_ENTROPY_BLOCK, or -1. Two equal consecutive blocks are
 * read again once; equal again, the failure is reported with fips_error. */
int drbg_get_entropy(void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
