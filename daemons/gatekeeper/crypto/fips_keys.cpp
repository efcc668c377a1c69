// FIPS key policy: strength thresholds, pairwise-consistency tests and
// certificate checks. Every libcrypto object made here is owned by a
// unique_ptr with its free function, so each return path releases it.
#include "fips_keys.h"

#include "fips_mode.h"

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// The object identifiers the certificate checks name.
static_assert(EVP_PKEY_RSA == 6 && EVP_PKEY_DSA == 116 && EVP_PKEY_EC == 408);
// If the installed libcrypto numbers these key types or signature algorithms differently, the
// build stops here instead of the switches below silently comparing against other values.
static_assert(NID_sha256WithRSAEncryption == 668 && NID_sha384WithRSAEncryption == 669 &&
              NID_sha512WithRSAEncryption == 670 && NID_sha224WithRSAEncryption == 671);
static_assert(NID_ecdsa_with_SHA224 == 793 && NID_ecdsa_with_SHA256 == 794 &&
              NID_ecdsa_with_SHA384 == 795 && NID_ecdsa_with_SHA512 == 796);

namespace {

// Turns a libcrypto free function, fixed at compile time, into a stateless unique_ptr deleter, so
// each owning alias names its release function once.
template <auto Free> struct Deleter {
  template <class T> void operator()(T *p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Owns a libcrypto allocation until p is set to null; fips_pairwise_sign does that to hand its
// signature to the caller, and freeing a null p does nothing.
struct Buffer {
  unsigned char *p = nullptr;
  size_t len = 0;
  ~Buffer() { OPENSSL_free(p); }
};

// Only the first FIPS_PAIRWISE_MESSAGE_LEN bytes of the literal are ever passed on, so the
// terminating NUL never enters a signature or ciphertext.
const unsigned char *test_message() {
  return reinterpret_cast<const unsigned char *>(FIPS_PAIRWISE_MESSAGE);
}

// Any level above 0 counts as FIPS mode; fips_dsa_key_is_weak tests fips_level() >= 1, which is
// the same condition for an int.
bool fips_mode() {
  return fips_level() > 0;
}

// Injection needs both an operational-test mode and the variable's presence; its value is never
// read.
bool injected(const char *variable) {
  return (is_fips_optest() != 0 || is_fips_lc_fips() != 0) && std::getenv(variable) != nullptr;
}

struct KeyKind {
  const char *name; // the name the messages carry
  const EVP_MD *md; // the digest its signatures use
};

// RSA signs with SHA-256, DSA and EC with SHA-1. For any other type it returns false and leaves
// kind untouched, which is why callers preset it to "unknown".
bool key_kind(int key_type, KeyKind *kind) {
  switch (key_type) {
  case EVP_PKEY_RSA:
    *kind = {"RSA", EVP_sha256()};
    return true;
  case EVP_PKEY_DSA:
    *kind = {"DSA", EVP_sha1()};
    return true;
  case EVP_PKEY_EC:
    *kind = {"ECDSA", EVP_sha1()};
    return true;
  default:
    return false;
  }
}

// A new generic key holding a reference to the typed key, or NULL.
PkeyPtr wrap(int key_type, void *key) {
  PkeyPtr pkey(EVP_PKEY_new());
  // The generic key is made before the null check, so pkey's deleter releases it on this early
  // return.
  if (!pkey || key == nullptr)
    return nullptr;
  int ok = 0;
  switch (key_type) {
  case EVP_PKEY_RSA:
    // The set1 calls take their own reference, so the caller keeps ownership of key and still
    // frees it.
    ok = EVP_PKEY_set1_RSA(pkey.get(), static_cast<RSA *>(key));
    break;
  case EVP_PKEY_DSA:
    ok = EVP_PKEY_set1_DSA(pkey.get(), static_cast<DSA *>(key));
    break;
  case EVP_PKEY_EC:
    ok = EVP_PKEY_set1_EC_KEY(pkey.get(), static_cast<EC_KEY *>(key));
    break;
  }
  // A key type matching no case leaves ok at 0, so it also yields null.
  return ok == 1 ? std::move(pkey) : nullptr;
}

// Signs the test message and checks that the signature does not simply
// carry the message; injects a corrupted signature when asked. 0 or -1.
int sign_verify_test(int key_type, void *key, const char *variable) {
  KeyKind kind = {"unknown", nullptr};
  // The result is ignored because all three callers in this file pass RSA, DSA or EC, so kind is
  // always filled.
  key_kind(key_type, &kind);
  Buffer sig;
  fips_pairwise_sign(key_type, key, test_message(), FIPS_PAIRWISE_MESSAGE_LEN, &sig.p, &sig.len);
  // With the 12-byte message, a signature of at least 12 bytes that begins with the message text
  // counts as a failed signing step.
  if (sig.len >= FIPS_PAIRWISE_MESSAGE_LEN &&
      std::memcmp(sig.p, test_message(), FIPS_PAIRWISE_MESSAGE_LEN) == 0) {
    fips_error(8, "%s pairwise test failed %s", kind.name, "sign");
    return -1;
  }
  // Inverting the first byte makes the verification below fail, which ends the process with code
  // 4; DSA passes no variable and is never corrupted.
  if (variable != nullptr && injected(variable) && sig.len > 0)
    sig.p[0] = static_cast<unsigned char>(~sig.p[0]);
  fips_pairwise_verify(key_type, key, test_message(), FIPS_PAIRWISE_MESSAGE_LEN, sig.p, sig.len);
  return 0;
}

} // namespace

// In FIPS mode 1024 bits gives 1 and 2048 gives 0; outside FIPS mode every size gives 0.
extern "C" int fips_rsa_key_is_weak(int modulus_bits) {
  return modulus_bits < 2048 && fips_mode() ? 1 : 0;
}

// Both bounds must hold: p of 2048 bits with q of 160 bits is weak in FIPS mode.
extern "C" int fips_dsa_key_is_weak(int p_bits, int q_bits) {
  return fips_level() >= 1 && !(p_bits >= 2048 && q_bits >= 224) ? 1 : 0;
}

extern "C" int fips_ec_key_is_weak(int order_bits) {
  return order_bits < 224 && fips_mode() ? 1 : 0;
}

extern "C" int fips_pairwise_sign(int key_type, void *key, const unsigned char *msg, size_t msg_len,
                                  unsigned char **sig, size_t *sig_len) {
  KeyKind kind = {"unknown", nullptr};
  if (!key_kind(key_type, &kind) || sig == nullptr || sig_len == nullptr)
    return -1;
  *sig = nullptr;
  *sig_len = 0;
  PkeyPtr pkey = wrap(key_type, key);
  if (!pkey)
    fips_error(3, "%s private key set failed", kind.name);
  // The key's maximum signature size sizes the buffer; EVP_DigestSignFinal then lowers out.len to
  // the length actually written.
  int max = EVP_PKEY_get_size(pkey.get());
  if (max <= 0)
    fips_error(3, "%s private key size is zero", kind.name);
  Buffer out;
  out.len = static_cast<size_t>(max);
  out.p = static_cast<unsigned char *>(OPENSSL_malloc(out.len));
  if (out.p == nullptr)
    fips_error(3, "%s sign unable to allocate sig", kind.name);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, kind.md, nullptr, pkey.get()) != 1)
    fips_error(3, "%s sign init failed", kind.name);
  if (EVP_DigestSignUpdate(ctx.get(), msg, msg_len) != 1)
    fips_error(3, "%s sign update failed", kind.name);
  if (EVP_DigestSignFinal(ctx.get(), out.p, &out.len) != 1)
    fips_error(3, "%s sign final failed", kind.name);
  *sig = out.p;
  *sig_len = out.len;
  // Clearing p hands the allocation to the caller, so Buffer's destructor does not free it.
  out.p = nullptr;
  return 0;
}

extern "C" int fips_pairwise_verify(int key_type, void *key, const unsigned char *msg,
                                    size_t msg_len, const unsigned char *sig, size_t sig_len) {
  KeyKind kind = {"unknown", nullptr};
  if (!key_kind(key_type, &kind))
    return -1;
  PkeyPtr pkey = wrap(key_type, key);
  if (!pkey)
    fips_error(4, "%s key set failed", kind.name);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, kind.md, nullptr, pkey.get()) != 1)
    fips_error(4, "%s verify init failed", kind.name);
  if (EVP_DigestVerifyUpdate(ctx.get(), msg, msg_len) != 1)
    fips_error(4, "%s verify update failed", kind.name);
  if (EVP_DigestVerifyFinal(ctx.get(), sig, sig_len) != 1)
    fips_error(4, "%s verify final failed", kind.name);
  return 0;
}

extern "C" int fips_rsa_pairwise_test(RSA *rsa) {
  if (rsa == nullptr)
    fips_error(6, "RSA public encrypt failed");
  // The modulus length in bytes bounds both the ciphertext and the decrypted plaintext, so both
  // buffers use it.
  int size = RSA_size(rsa);
  Buffer cipher;
  cipher.p = static_cast<unsigned char *>(OPENSSL_zalloc(static_cast<size_t>(size)));
  if (cipher.p == nullptr)
    fips_error(9, "Can't allocate memory for cipher text");
  int n = RSA_public_encrypt(FIPS_PAIRWISE_MESSAGE_LEN, test_message(), cipher.p, rsa,
                             RSA_PKCS1_PADDING);
  if (n == -1)
    fips_error(6, "RSA public encrypt failed");
  const char *failed = nullptr;
  // As in the signature test, a ciphertext that begins with the plain message fails as "encrypt".
  if (n >= FIPS_PAIRWISE_MESSAGE_LEN &&
      std::memcmp(cipher.p, test_message(), FIPS_PAIRWISE_MESSAGE_LEN) == 0)
    failed = "encrypt";
  if (failed == nullptr) {
    Buffer plain;
    plain.p = static_cast<unsigned char *>(OPENSSL_zalloc(static_cast<size_t>(size)));
    if (plain.p == nullptr)
      fips_error(9, "Can't allocate memory for plain text");
    int m = RSA_private_decrypt(n, cipher.p, plain.p, rsa, RSA_PKCS1_PADDING);
    if (m == -1)
      fips_error(6, "RSA private decrypt failed");
    // The round trip must return exactly the 12 message bytes; any other length or content fails
    // as "decrypt".
    if (m != FIPS_PAIRWISE_MESSAGE_LEN ||
        std::memcmp(plain.p, test_message(), FIPS_PAIRWISE_MESSAGE_LEN) != 0)
      failed = "decrypt";
  }
  // Only after encryption and decryption pass does RSA go on to sign and verify.
  if (failed == nullptr)
    return sign_verify_test(EVP_PKEY_RSA, rsa, "FIPS_PAIRWISE_FAIL_RSA");
  fips_error(8, "RSA pairwise test failed %s", failed);
  return -1;
}

extern "C" int fips_dsa_pairwise_test(DSA *dsa) {
  return sign_verify_test(EVP_PKEY_DSA, dsa, nullptr);
}

extern "C" int fips_ecdsa_pairwise_test(EC_KEY *ec) {
  return sign_verify_test(EVP_PKEY_EC, ec, "FIPS_PAIRWISE_FAIL_ECDSA");
}

extern "C" int fips_cert_key_is_weak(X509 *cert) {
  if (cert == nullptr)
    return 1;
  // X509_get_pubkey returns a reference the caller owns, so PkeyPtr releases it on every return.
  PkeyPtr pkey(X509_get_pubkey(cert)); // a new reference
  if (!pkey)
    return 1;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
  case EVP_PKEY_EC: {
    const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey.get());
    const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    if (group == nullptr)
      return 1;
    BnPtr order(BN_new());
    if (!order || EC_GROUP_get_order(group, order.get(), nullptr) != 1)
      return 1;
    // The group order's bit length is the measure: a P-256 key has a 256-bit order and passes.
    return fips_ec_key_is_weak(BN_num_bits(order.get()));
  }
  case EVP_PKEY_DSA: {
    const DSA *dsa = EVP_PKEY_get0_DSA(pkey.get());
    const BIGNUM *p = nullptr, *q = nullptr;
    if (dsa != nullptr)
      DSA_get0_pqg(dsa, &p, &q, nullptr);
    if (p == nullptr || q == nullptr)
      return 1;
    return fips_dsa_key_is_weak(BN_num_bits(p), BN_num_bits(q));
  }
  case EVP_PKEY_RSA: {
    const RSA *rsa = EVP_PKEY_get0_RSA(pkey.get());
    if (rsa == nullptr)
      return 1;
    return fips_rsa_key_is_weak(RSA_bits(rsa));
  }
  default:
    return 1;
  }
}

extern "C" int fips_cert_sig_alg_is_weak(X509 *cert) {
  if (cert == nullptr)
    return 1;
  const X509_ALGOR *alg = X509_get0_tbs_sigalg(cert);
  if (alg == nullptr)
    return 1;
  // The null certificate and null algorithm checks come first, so those return 1 even outside FIPS
  // mode.
  if (fips_level() < 1)
    return 0;
  const ASN1_OBJECT *obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  if (obj == nullptr)
    return 1;
  // Only SHA-2 with RSA or ECDSA passes; for example sha1WithRSAEncryption, or any DSA signature
  // algorithm, returns 1.
  switch (OBJ_obj2nid(obj)) {
  case NID_sha256WithRSAEncryption:
  case NID_sha384WithRSAEncryption:
  case NID_sha512WithRSAEncryption:
  case NID_sha224WithRSAEncryption:
  case NID_ecdsa_with_SHA224:
  case NID_ecdsa_with_SHA256:
  case NID_ecdsa_with_SHA384:
  case NID_ecdsa_with_SHA512:
    return 0;
  default:
    return 1;
  }
}

extern "C" int fips_cert_is_weak(X509 *cert) {
  if (cert == nullptr)
    return 1;
  int r = fips_cert_key_is_weak(cert);
  // The key check decides first; the signature algorithm is looked at only when the key is
  // acceptable.
  return r != 0 ? r : fips_cert_sig_alg_is_weak(cert);
}

extern "C" int fips_err_is_alloc_failure(void) {
  // ERR_get_error removes the entry it returns, so a caller that later wants to report this error
  // will no longer find it on the queue.
  unsigned long e = ERR_get_error();
  if (e == 0)
    return 0;
  // Reason 65 is the allocation failure of the 1.x error codes (low 12
  // bits); libcrypto 3 queues ERR_R_MALLOC_FAILURE, which carries flags.
  unsigned long reason = static_cast<unsigned long>(ERR_GET_REASON(e));
  return (reason & 0xfff) == 65 ||
                 reason == static_cast<unsigned long>(ERR_GET_REASON(ERR_R_MALLOC_FAILURE))
             ? 1
             : 0;
}
