// The DRBG's PRF back end: libcrypto's HMAC behind the nine-operation table.
// Digests are fetched once per process and kept, so that re-keying an HMAC
// never looks the algorithm up again (the lookup dominates small requests).
#include "hmac_drbg.h"

#include "fips_mode.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

struct DigestEntry {
  const char *name;       // the name callers select
  const char *fetch_name; // libcrypto's algorithm name
};

// In the order the digest list names them.
constexpr DigestEntry kDigests[] = {
    {"SHA-224", "SHA2-224"}, {"SHA-256", "SHA2-256"}, {"SHA-384", "SHA2-384"},
    {"SHA-512", "SHA2-512"}, {"SHA-1", "SHA1"},
};
constexpr size_t kDigestCount = sizeof kDigests / sizeof kDigests[0];
constexpr size_t kDefaultDigest = 1; // SHA-256

std::once_flag g_fetch_once;
EVP_MD *g_md[kDigestCount]; // fetched digests; never freed

void fetch_digests() {
  for (size_t i = 0; i < kDigestCount; i++)
    g_md[i] = EVP_MD_fetch(nullptr, kDigests[i].fetch_name, nullptr);
}

int prf_new(void **ctx) {
  HMAC_CTX *c = HMAC_CTX_new(); // zeroed by libcrypto
  if (c == nullptr)
    return -1;
  *ctx = c;
  return 0;
}

int prf_init(void *ctx, const void *digest, const uint8_t *key, size_t key_len) {
  if (HMAC_Init_ex(static_cast<HMAC_CTX *>(ctx), key, static_cast<int>(key_len),
                   static_cast<const EVP_MD *>(digest), nullptr) != 1)
    fips_error(2, "DRBG internal failure (%s)", "init");
  return 0;
}

int prf_update(void *ctx, const uint8_t *data, size_t len) {
  if (HMAC_Update(static_cast<HMAC_CTX *>(ctx), data, len) != 1)
    fips_error(2, "DRBG internal failure (%s)", "update");
  return 0;
}

int prf_final(void *ctx, uint8_t *out, unsigned int *len) {
  if (HMAC_Final(static_cast<HMAC_CTX *>(ctx), out, len) != 1)
    fips_error(2, "DRBG internal failure (%s)", "final");
  return 0;
}

void prf_free(void *ctx) {
  HMAC_CTX_free(static_cast<HMAC_CTX *>(ctx)); // wipes the key pads
}

int prf_select(const void **digest, const char *name) {
  size_t i = kDefaultDigest;
  if (name != nullptr) {
    for (i = 0; i < kDigestCount; i++)
      if (std::string_view(name) == kDigests[i].name)
        break;
    if (i == kDigestCount)
      return -2;
  }
  std::call_once(g_fetch_once, fetch_digests);
  if (g_md[i] == nullptr)
    return -1;
  *digest = g_md[i];
  return 0;
}

size_t prf_output_length(const void *digest) {
  return static_cast<size_t>(EVP_MD_get_size(static_cast<const EVP_MD *>(digest)));
}

char *prf_list(void) {
  size_t len = 0;
  for (const auto &d : kDigests)
    len += std::strlen(d.name) + 1;
  char *list = static_cast<char *>(std::malloc(len));
  if (list == nullptr)
    return nullptr;
  char *p = list;
  for (size_t i = 0; i < kDigestCount; i++) {
    if (i > 0)
      *p++ = ',';
    size_t n = std::strlen(kDigests[i].name);
    std::memcpy(p, kDigests[i].name, n);
    p += n;
  }
  *p = '\0';
  return list;
}

int prf_strength(const void *digest) {
  switch (EVP_MD_get_type(static_cast<const EVP_MD *>(digest))) {
  case NID_sha1:
    return 128;
  case NID_sha224:
    return 192;
  case NID_sha256:
  case NID_sha384:
  case NID_sha512:
    return 256;
  default:
    return 0;
  }
}

} // namespace

extern "C" const drbg_prf_ops_t drbg_prf_ops = {
    prf_new,    prf_init,          prf_update, prf_final,    prf_free,
    prf_select, prf_output_length, prf_list,   prf_strength,
};
