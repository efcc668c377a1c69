// libcrypto's own HMAC-DRBG, seeded with chosen entropy and nonce through a
// "TEST-RAND" parent: the independent reference the differential test and
// the known-answer fixture compare against.
#ifndef TAVIX_DAEMONS_GATEKEEPER_CRYPTO_TESTS_OSSL_REFERENCE_H
#define TAVIX_DAEMONS_GATEKEEPER_CRYPTO_TESTS_OSSL_REFERENCE_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavix::portiqd_test {

using Bytes = std::vector<uint8_t>;

// libcrypto's name of a digest the DRBG selects by its own name.
inline const char *ossl_digest_name(const std::string &name) {
  // Maps the DRBG's digest names to libcrypto's; any other name falls back to SHA2-256, matching
  // the DRBG's default.
  if (name == "SHA-1")
    return "SHA1";
  if (name == "SHA-224")
    return "SHA2-224";
  if (name == "SHA-384")
    return "SHA2-384";
  if (name == "SHA-512")
    return "SHA2-512";
  return "SHA2-256";
}

class OsslDrbg {
public:
  OsslDrbg(const std::string &digest, const Bytes &entropy, const Bytes &nonce, const Bytes &pers) {
    EVP_RAND *test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    parent_ = EVP_RAND_CTX_new(test, nullptr);
    EVP_RAND_free(test);
    // The parent's strength is set high so it is never below what the HMAC-DRBG child asks of its
    // parent.
    unsigned int strength = 1024;
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                          const_cast<uint8_t *>(entropy.data()), entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
                                          const_cast<uint8_t *>(nonce.data()), nonce.size()),
        OSSL_PARAM_construct_end()};
    // ok_ goes false at the first failing step and later steps are skipped, so callers check ok()
    // once.
    ok_ = parent_ != nullptr && EVP_RAND_CTX_set_params(parent_, p) == 1 &&
          EVP_RAND_instantiate(parent_, strength, 0, nullptr, 0, nullptr) == 1;
    EVP_RAND *hmac = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
    // The test parent is the child's only entropy source, so it receives exactly the chosen
    // entropy and nonce.
    ctx_ = EVP_RAND_CTX_new(hmac, parent_);
    EVP_RAND_free(hmac);
    OSSL_PARAM q[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char *>("HMAC"), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST,
                                         const_cast<char *>(ossl_digest_name(digest)), 0),
        OSSL_PARAM_construct_end()};
    // Instantiation takes the personalisation here; libcrypto's substitute for an empty one is why
    // the differential test never gives it empty.
    ok_ = ok_ && ctx_ != nullptr && EVP_RAND_CTX_set_params(ctx_, q) == 1 &&
          EVP_RAND_instantiate(ctx_, 0, 0, pers.data(), pers.size(), nullptr) == 1;
  }
  ~OsslDrbg() {
    // The child is freed before the parent it draws from.
    EVP_RAND_CTX_free(ctx_);
    EVP_RAND_CTX_free(parent_);
  }
  // Copying would free both contexts twice.
  OsslDrbg(const OsslDrbg &) = delete;
  OsslDrbg &operator=(const OsslDrbg &) = delete;

  bool ok() const { return ok_; }
  // The reseed entropy goes through the parent, as at instantiation.
  bool reseed(const Bytes &entropy, const Bytes &additional) {
    OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                                        const_cast<uint8_t *>(entropy.data()),
                                                        entropy.size()),
                      OSSL_PARAM_construct_end()};
    // Fresh entropy is set on the parent first, since EVP_RAND_reseed draws it from there rather
    // than taking it as an argument.
    return EVP_RAND_CTX_set_params(parent_, p) == 1 &&
           EVP_RAND_reseed(ctx_, 0, nullptr, 0, additional.data(), additional.size()) == 1;
  }
  Bytes generate(size_t len) {
    Bytes out(len);
    // A failed generation returns an empty vector, so a comparison of output fails instead of
    // matching zeros.
    if (EVP_RAND_generate(ctx_, out.data(), len, 0, 0, nullptr, 0) != 1)
      out.clear();
    return out;
  }

private:
  EVP_RAND_CTX *parent_ = nullptr;
  EVP_RAND_CTX *ctx_ = nullptr;
  bool ok_ = false;
};

} // namespace tavix::portiqd_test

#endif
