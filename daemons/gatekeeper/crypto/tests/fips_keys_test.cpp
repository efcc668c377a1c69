// FIPS key policy over keys and certificates generated here with libcrypto:
// strength thresholds, pairwise tests and their fault injection, certificate
// verdicts, and the error-queue predicate.
#include "crypto_test_util.h"

#include "fips_keys.h"
#include "fips_mode.h"

#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tavix::portiqd_test::CryptoTest;

// Deleters for the unique_ptr aliases, so keys and certificates are freed on every path, including
// an ASSERT that returns early.
struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The variadic "RSA" form of EVP_PKEY_Q_keygen reads a size_t, hence the cast; a failed generation
// gives an empty Pkey, which the tests check with ASSERT_TRUE.
Pkey rsa_key(unsigned bits) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

Pkey ec_key(const char *curve) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// Generates parameters of p_bits/q_bits, then a key from them; each step runs only when the one
// before succeeded, so any failure yields an empty Pkey, and both contexts and the parameters are
// freed on every path.
Pkey dsa_key(int p_bits, int q_bits) {
  EVP_PKEY *params = nullptr, *key = nullptr;
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  if (pctx != nullptr && EVP_PKEY_paramgen_init(pctx) == 1 &&
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, p_bits) == 1 &&
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, q_bits) == 1)
    EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX *kctx = params != nullptr ? EVP_PKEY_CTX_new(params, nullptr) : nullptr;
  if (kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1)
    EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return Pkey(key);
}

// A certificate for subject's public key, signed by signer with md.
Cert make_cert(EVP_PKEY *subject, EVP_PKEY *signer, const EVP_MD *md) {
  // The certificate is self-issued (issuer name equals subject name), version value 2, valid for
  // one hour from now; it is null when signing fails, which is why a key that cannot sign is given
  // a separate signer.
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("gatekeeper"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), subject);
  if (X509_sign(cert.get(), signer, md) <= 0)
    return nullptr;
  return cert;
}

// Each row gives a FIPS level and, per key type, the size and the expected verdict. At level 1,
// RSA 2047 is weak and 2048 is not, DSA 2048/160 is weak and 2048/224 is not, EC order 223 is weak
// and 224 is not. DSA 1024/256 is weak although q is 256, so p counts on its own. At level 0 and
// the unknown level nothing is weak.
TEST_F(CryptoTest, StrengthThresholds) {
  struct Case {
    int level;
    int rsa_bits, rsa_weak;
    int p_bits, q_bits, dsa_weak;
    int order_bits, ec_weak;
  } cases[] = {
      {1, 2047, 1, 2048, 160, 1, 223, 1}, {1, 2048, 0, 2048, 224, 0, 224, 0},
      {1, 1024, 1, 1024, 160, 1, 192, 1}, {2, 4096, 0, 3072, 256, 0, 521, 0},
      {1, 4096, 0, 1024, 256, 1, 256, 0}, {0, 1024, 0, 1024, 160, 0, 192, 0},
      {-3, 512, 0, 512, 160, 0, 160, 0}, // level unknown: not FIPS mode
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " rsa " << c.rsa_bits << " dsa "
                                    << c.p_bits << "/" << c.q_bits << " ec " << c.order_bits);
    // -3: the kernel could not be asked (this root holds no level).
    setMyFipsLevel(c.level < 0 ? -1 : c.level);
    ASSERT_EQ(fips_level(), c.level);
    EXPECT_EQ(fips_rsa_key_is_weak(c.rsa_bits), c.rsa_weak);
    EXPECT_EQ(fips_dsa_key_is_weak(c.p_bits, c.q_bits), c.dsa_weak);
    EXPECT_EQ(fips_ec_key_is_weak(c.order_bits), c.ec_weak);
  }
}

// At level 1 every pairwise test returns 0 on freshly generated keys, including RSA 1024 and
// P-224, so the pairwise tests do not apply the strength thresholds.
TEST_F(CryptoTest, PairwiseTestsPassOnFreshKeys) {
  setMyFipsLevel(1);
  Pkey rsa1024 = rsa_key(1024), rsa2048 = rsa_key(2048), dsa = dsa_key(2048, 224),
       p256 = ec_key("P-256"), p224 = ec_key("P-224");
  ASSERT_TRUE(rsa1024 && rsa2048 && dsa && p256 && p224);
  for (EVP_PKEY *k : {rsa1024.get(), rsa2048.get()}) {
    RSA *rsa = EVP_PKEY_get1_RSA(k);
    EXPECT_EQ(fips_rsa_pairwise_test(rsa), 0);
    RSA_free(rsa);
  }
  DSA *d = EVP_PKEY_get1_DSA(dsa.get());
  EXPECT_EQ(fips_dsa_pairwise_test(d), 0);
  DSA_free(d);
  for (EVP_PKEY *k : {p256.get(), p224.get()}) {
    EC_KEY *ec = EVP_PKEY_get1_EC_KEY(k);
    EXPECT_EQ(fips_ecdsa_pairwise_test(ec), 0);
    EC_KEY_free(ec);
  }
  // The injection variable outside the operational tests changes nothing.
  setenv("FIPS_PAIRWISE_FAIL_RSA", "1", 1);
  setenv("FIPS_PAIRWISE_FAIL_ECDSA", "1", 1);
  RSA *rsa = EVP_PKEY_get1_RSA(rsa2048.get());
  EXPECT_EQ(fips_rsa_pairwise_test(rsa), 0);
  RSA_free(rsa);
  EC_KEY *ec = EVP_PKEY_get1_EC_KEY(p256.get());
  EXPECT_EQ(fips_ecdsa_pairwise_test(ec), 0);
  EC_KEY_free(ec);
  // Unset so that later tests in the same process do not see the variables.
  unsetenv("FIPS_PAIRWISE_FAIL_RSA");
  unsetenv("FIPS_PAIRWISE_FAIL_ECDSA");
}

// The DH calls come after the valid signature and reuse its sig and len; an unsupported key type
// gives -1 for both signing and verifying. The signature is freed with OPENSSL_free.
TEST_F(CryptoTest, SignAndVerifySteps) {
  Pkey key = ec_key("P-256");
  ASSERT_TRUE(key);
  EC_KEY *ec = EVP_PKEY_get1_EC_KEY(key.get());
  const auto *msg = reinterpret_cast<const unsigned char *>("message");
  unsigned char *sig = nullptr;
  size_t len = 0;
  ASSERT_EQ(fips_pairwise_sign(EVP_PKEY_EC, ec, msg, 7, &sig, &len), 0);
  EXPECT_GT(len, 0u);
  EXPECT_EQ(fips_pairwise_verify(EVP_PKEY_EC, ec, msg, 7, sig, len), 0);
  EXPECT_EQ(fips_pairwise_sign(EVP_PKEY_DH, ec, msg, 7, &sig, &len), -1);
  EXPECT_EQ(fips_pairwise_verify(EVP_PKEY_DH, ec, msg, 7, sig, len), -1);
  OPENSSL_free(sig);
  EC_KEY_free(ec);
}

// Each case runs in a fresh process, where the operational-test marker is
// read for the first time.
TEST_F(CryptoTest, InjectedPairwiseFailuresEndTheProcess) {
  // The marker is written before the death tests, so each re-executed child reads it fresh. The
  // variables are set inside each statement, so only the child that runs it sees them.
  tavix::portiqd_test::use_fresh_process_death_tests();
  setMyFipsLevel(1);
  set_optest();
  Pkey rsa2048 = rsa_key(2048), p256 = ec_key("P-256");
  ASSERT_TRUE(rsa2048 && p256);
  RSA *rsa = EVP_PKEY_get1_RSA(rsa2048.get());
  EC_KEY *ec = EVP_PKEY_get1_EC_KEY(p256.get());
  EXPECT_FIPS_ERROR(
      {
        setenv("FIPS_PAIRWISE_FAIL_RSA", "1", 1);
        fips_rsa_pairwise_test(rsa);
      },
      4, "RSA verify final failed");
  EXPECT_FIPS_ERROR(
      {
        setenv("FIPS_PAIRWISE_FAIL_ECDSA", "1", 1);
        fips_ecdsa_pairwise_test(ec);
      },
      4, "ECDSA verify final failed");
  // A signature that does not verify, outside any injection.
  EXPECT_FIPS_ERROR(
      {
        const auto *msg = reinterpret_cast<const unsigned char *>("message");
        unsigned char *sig = nullptr;
        size_t len = 0;
        fips_pairwise_sign(EVP_PKEY_RSA, rsa, msg, 7, &sig, &len);
        fips_pairwise_verify(EVP_PKEY_RSA, rsa, msg, 6, sig, len);
      },
      4, "RSA verify final failed");
  // A null key ends the process at the public-encrypt step, with code 6 instead of the verify code
  // 4.
  EXPECT_FIPS_ERROR(fips_rsa_pairwise_test(nullptr), 6, "RSA public encrypt failed");
  RSA_free(rsa);
  EC_KEY_free(ec);
}

// Each row gives the expected key verdict, signature-algorithm verdict and overall verdict; in
// every row the overall verdict is 1 when either part is 1. At level 0, SHA-1 and small keys pass;
// at level 1 they fail, and a DSA signature fails even with SHA-256. X25519 cannot sign, so RSA
// 2048 signs its certificate, and its key type is refused at level 0 as well. A null certificate
// is weak for all three checks.
TEST_F(CryptoTest, CertificateVerdicts) {
  std::map<std::string, Pkey> keys;
  keys["rsa1024"] = rsa_key(1024);
  keys["rsa2048"] = rsa_key(2048);
  keys["dsa1024"] = dsa_key(1024, 160);
  keys["dsa2048"] = dsa_key(2048, 224);
  keys["p192"] = ec_key("P-192");
  keys["p224"] = ec_key("P-224");
  keys["p256"] = ec_key("P-256");
  keys["x25519"] = Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  // Stops before the rows when a key failed to generate, since make_cert would get a null key.
  for (const auto &[name, key] : keys)
    ASSERT_TRUE(key) << name;

  struct Case {
    const char *key;
    const char *signer; // signs the certificate (the key itself when it can sign)
    const EVP_MD *md;
    int level;
    int key_weak, alg_weak, weak;
  } cases[] = {
      {"rsa2048", "rsa2048", EVP_sha256(), 1, 0, 0, 0},
      {"rsa2048", "rsa2048", EVP_sha1(), 1, 0, 1, 1},
      {"rsa2048", "rsa2048", EVP_sha512(), 1, 0, 0, 0},
      {"rsa1024", "rsa1024", EVP_sha256(), 1, 1, 0, 1},
      {"rsa1024", "rsa1024", EVP_sha1(), 0, 0, 0, 0},
      {"p256", "p256", EVP_sha256(), 1, 0, 0, 0},
      {"p256", "p256", EVP_sha1(), 1, 0, 1, 1},
      {"p224", "p224", EVP_sha224(), 1, 0, 0, 0},
      {"p192", "p192", EVP_sha256(), 1, 1, 0, 1},
      {"p192", "p192", EVP_sha1(), 0, 0, 0, 0},
      {"dsa2048", "dsa2048", EVP_sha256(), 1, 0, 1, 1}, // DSA signatures are refused
      {"dsa1024", "dsa1024", EVP_sha1(), 1, 1, 1, 1},
      {"dsa1024", "dsa1024", EVP_sha1(), 0, 0, 0, 0},
      {"x25519", "rsa2048", EVP_sha256(), 1, 1, 0, 1}, // another key type
      {"x25519", "rsa2048", EVP_sha256(), 0, 1, 0, 1}, // ... refused outside FIPS too
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.key << " " << EVP_MD_get0_name(c.md) << " level " << c.level);
    setMyFipsLevel(c.level);
    Cert cert = make_cert(keys[c.key].get(), keys[c.signer].get(), c.md);
    ASSERT_TRUE(cert);
    EXPECT_EQ(fips_cert_key_is_weak(cert.get()), c.key_weak);
    EXPECT_EQ(fips_cert_sig_alg_is_weak(cert.get()), c.alg_weak);
    EXPECT_EQ(fips_cert_is_weak(cert.get()), c.weak);
  }
  EXPECT_EQ(fips_cert_key_is_weak(nullptr), 1);
  EXPECT_EQ(fips_cert_sig_alg_is_weak(nullptr), 1);
  EXPECT_EQ(fips_cert_is_weak(nullptr), 1);
}

// The check reads the algorithm inside the to-be-signed part: a certificate
// whose outer algorithm alone was changed keeps the inner verdict.
TEST_F(CryptoTest, SignatureAlgorithmComesFromTheSignedPart) {
  setMyFipsLevel(1);
  Pkey key = rsa_key(2048);
  Cert cert = make_cert(key.get(), key.get(), EVP_sha256());
  ASSERT_TRUE(cert);
  unsigned char *der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  ASSERT_GT(len, 0);
  std::string bytes(reinterpret_cast<char *>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // sha256WithRSAEncryption 1.2.840.113549.1.1.11; sha1WithRSAEncryption ends in 5.
  const std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b", 11);
  size_t inner = bytes.find(oid), outer = bytes.rfind(oid);
  ASSERT_NE(inner, std::string::npos);
  ASSERT_NE(inner, outer);
  struct Case {
    size_t at;
    int weak;
  } cases[] = {{outer, 0}, {inner, 1}};
  for (const auto &c : cases) {
    std::string patched = bytes;
    // The patch replaces one byte and keeps every DER length, so d2i_X509 still parses the result.
    patched[c.at + oid.size() - 1] = 0x05;
    const auto *p = reinterpret_cast<const unsigned char *>(patched.data());
    Cert parsed(d2i_X509(nullptr, &p, static_cast<long>(patched.size())));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(fips_cert_sig_alg_is_weak(parsed.get()), c.weak) << "patched at " << c.at;
  }
}

// The calls show each one taking the oldest error off the queue: 0 for the data-too-large reason,
// 1 for ERR_R_MALLOC_FAILURE, 1 for reason 65 under X509, then 0 on the empty queue, which
// ERR_peek_error confirms.
TEST_F(CryptoTest, AllocationFailureIsToldApartOnTheErrorQueue) {
  ERR_clear_error();
  EXPECT_EQ(fips_err_is_alloc_failure(), 0);
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
  ERR_raise(ERR_LIB_RSA, ERR_R_MALLOC_FAILURE);
  ERR_raise(ERR_LIB_X509, 65);               // the allocation-failure reason of 1.x codes
  EXPECT_EQ(fips_err_is_alloc_failure(), 0); // the older error, consumed alone
  EXPECT_EQ(fips_err_is_alloc_failure(), 1);
  EXPECT_EQ(fips_err_is_alloc_failure(), 1);
  EXPECT_EQ(fips_err_is_alloc_failure(), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

} // namespace
