/*
 * FIPS key policy of portiqd's crypto library: key-strength predicates,
 * pairwise-consistency tests of new key pairs and certificate checks.
 *
 * The predicates and certificate checks return 1 when a key or certificate
 * must be refused and 0 when it is acceptable; outside FIPS mode
 * (fips_level() <= 0) every RSA, DSA and EC key passes. libcrypto generates
 * keys inside its providers with no hook for this policy, so the code that
 * generates or loads a key calls these functions itself.
 *
 * Failures of the pairwise tests and of their signing steps are reported with
 * fips_error(), which ends the process (codes: 3 signing, 4 verification,
 * 6 RSA encryption, 8 pairwise mismatch, 9 out of memory). While the system
 * runs the FIPS operational tests (is_fips_optest() or is_fips_lc_fips()),
 * "FIPS_PAIRWISE_FAIL_RSA" and "FIPS_PAIRWISE_FAIL_ECDSA" in the environment
 * corrupt the signature of the RSA and ECDSA tests.
 */
#ifndef TAVIX_DAEMONS_GATEKEEPER_CRYPTO_FIPS_KEYS_H
#define TAVIX_DAEMONS_GATEKEEPER_CRYPTO_FIPS_KEYS_H

#include <stddef.h>

#include <openssl/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The message every pairwise test signs (no terminating NUL is used). */
#define FIPS_PAIRWISE_MESSAGE "TAVIX Rocks!"
#define FIPS_PAIRWISE_MESSAGE_LEN 12

/* Key-strength predicates: 1 = weak, refuse; 0 = acceptable. */
int fips_rsa_key_is_weak(int modulus_bits);       /* < 2048 bits in FIPS mode */
int fips_dsa_key_is_weak(int p_bits, int q_bits); /* p < 2048 or q < 224 in FIPS mode */
int fips_ec_key_is_weak(int order_bits);          /* order < 224 bits in FIPS mode */

/* Pairwise tests of a newly generated key pair: 0 passed, -1 failed (after
 * the failure was reported). RSA encrypts, decrypts, signs (SHA-256) and
 * verifies; DSA and ECDSA sign and verify with SHA-1. */
int fips_rsa_pairwise_test(RSA *rsa);
int fips_dsa_pairwise_test(DSA *dsa);
int fips_ecdsa_pairwise_test(EC_KEY *ec);

/* The signing and verifying steps of the pairwise tests. key_type is
 * EVP_PKEY_RSA (key an RSA *), EVP_PKEY_DSA (DSA *) or EVP_PKEY_EC
 * (EC_KEY *). sign stores a signature the caller frees with OPENSSL_free()
 * in *sig and its length in *sig_len; both return 0, or -1 for an unknown
 * key type. Every other failure ends the process. */
int fips_pairwise_sign(int key_type, void *key, const unsigned char *msg, size_t msg_len,
                       unsigned char **sig, size_t *sig_len);
int fips_pairwise_verify(int key_type, void *key, const unsigned char *msg, size_t msg_len,
                         const unsigned char *sig, size_t sig_len);

/* Certificate checks: 1 refuse, 0 acceptable. key: the certificate's public
 * key against the strength predicates (a key of any other type than RSA,
 * DSA or EC is refused, also outside FIPS mode). sig_alg: the signature
 * algorithm named in the to-be-signed part (not the outer one) must be
 * SHA-224/256/384/512 with RSA or ECDSA in FIPS mode. is_weak: key, then
 * signature algorithm. A NULL certificate is refused. */
int fips_cert_key_is_weak(X509 *cert);
int fips_cert_sig_alg_is_weak(X509 *cert);
int fips_cert_is_weak(X509 *cert);

/* Takes the oldest entry off the calling thread's libcrypto error queue:
 * 1 when there was one and it reports an allocation failure, else 0. */
int fips_err_is_alloc_failure(void);

#ifdef __cplusplus
}
#endif

#endif
