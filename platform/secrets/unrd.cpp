// "$9$" obfuscation and "$8$" encryption of stored secrets.
// Layout of a "$9$" body (before the radix-64 text): one salt byte, then each
// plain byte XORed with a stream derived from the salt and its position.
// Layout of a "$8$" body: 16-byte salt, 12-byte nonce, ciphertext, 16-byte tag.
#include "unrd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <string>
#include <vector>

// A character's position in this 64-character table is its 6-bit value.
extern "C" const char unrd_alphabet[65] =
    "QzGmVx0aLk7TbR2eYw9NcH4sUo.Pj6DfMi1ZgK8rXn/Ap5ElBv3JhSyCqWt-IFdO";

namespace {

// kSalt, kNonce and kTag are the byte sizes of the leading salt, the nonce after it and the
// trailing tag of a "$8$" body.
constexpr int kIter = 20000;
constexpr size_t kSalt = 16, kNonce = 12, kTag = 16;

// A byte vector that wipes itself.
struct Secure : std::vector<unsigned char> {
  using std::vector<unsigned char>::vector;
  // The bytes are wiped before the vector releases its storage.
  ~Secure() { OPENSSL_cleanse(data(), size()); }
};

int index_of(char c) {
  // NUL is excluded because strchr would otherwise match the terminator and return index 64.
  const char *p = c ? strchr(unrd_alphabet, c) : nullptr;
  return p ? int(p - unrd_alphabet) : -1;
}

// Bits are taken most significant first in 6-bit groups, and a last partial group is padded with
// zero bits; no padding characters are added. For example, 2 bytes are 16 bits, giving 2 full
// characters plus 4 bits padded to a third.
std::string radix_encode(const unsigned char *b, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 8) | b[i];
    bits += 8;
    while (bits >= 6) {
      out += unrd_alphabet[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0)
    out += unrd_alphabet[(acc << (6 - bits)) & 63];
  return out;
}

bool radix_decode(const char *s, Secure *out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t n = strlen(s);
  // A length of 4k+1 leaves a lone 6-bit group, which cannot form a byte.
  if (n % 4 == 1)
    return false;
  for (size_t i = 0; i < n; i++) {
    int v = index_of(s[i]);
    if (v < 0)
      return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      out->push_back(uint8_t(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits must be zero so each body has exactly one text.
  return (acc & ((1u << bits) - 1)) == 0;
}

// The byte depends only on the salt and the position, so decoding regenerates the same stream.
unsigned char stream(unsigned salt, size_t i) {
  return uint8_t((salt * 167u + i * 59u + 0x5a) ^ (i >> 3));
}

bool derive(const char *password, const unsigned char *salt, unsigned char key[32]) {
  // A NULL password derives the same key as "".
  const char *pw = password ? password : "";
  return PKCS5_PBKDF2_HMAC(pw, int(strlen(pw)), salt, int(kSalt), kIter, EVP_sha256(), 32, key) ==
         1;
}

} // namespace

extern "C" char *unrd_decode(const char *text, char *dst, size_t size) {
  if (!text || !dst || size == 0 || strncmp(text, "$9$", 3) != 0)
    return nullptr;
  Secure body;
  // The body's first byte is the salt, so the plain text has body.size() - 1 bytes and dst needs
  // one more for the NUL. A 6-byte secret is refused with size 6.
  if (!radix_decode(text + 3, &body) || body.empty() || body.size() - 1 >= size)
    return nullptr;
  unsigned salt = body[0];
  for (size_t i = 1; i < body.size(); i++) {
    unsigned char c = body[i] ^ stream(salt, i - 1);
    if (c == 0) {
      // A zero byte would cut the secret short, so the partly written dst is wiped before
      // refusing.
      OPENSSL_cleanse(dst, size);
      return nullptr;
    }
    dst[i - 1] = char(c);
  }
  dst[body.size() - 1] = 0;
  return dst;
}

extern "C" char *unrd_encode_obfuscated(const char *plain, char *dst, size_t size) {
  if (!plain || !dst)
    return nullptr;
  size_t n = strlen(plain);
  Secure body(n + 1);
  unsigned char salt;
  if (RAND_bytes(&salt, 1) != 1)
    return nullptr;
  body[0] = salt;
  for (size_t i = 0; i < n; i++)
    body[i + 1] = uint8_t(plain[i]) ^ stream(salt, i);
  std::string out = "$9$" + radix_encode(body.data(), body.size());
  // An encoding that fills dst exactly leaves no room for the NUL and is refused.
  if (out.size() >= size)
    return nullptr;
  memcpy(dst, out.c_str(), out.size() + 1);
  return dst;
}

extern "C" char *unrd_encode_password(const char *password, const char *plain, char *dst,
                                      size_t size) {
  if (!plain || !dst)
    return nullptr;
  size_t n = strlen(plain);
  Secure body(kSalt + kNonce + n + kTag);
  unsigned char key[32];
  unsigned char *salt = body.data(), *nonce = salt + kSalt, *ct = nonce + kNonce, *tag = ct + n;
  char *result = nullptr;
  EVP_CIPHER_CTX *ctx = nullptr;
  int len = 0;
  // The salt and nonce sit side by side in body, so one call fills both.
  if (RAND_bytes(salt, int(kSalt + kNonce)) != 1 || !derive(password, salt, key))
    goto out;
  ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, ct, &len, reinterpret_cast<const unsigned char *>(plain), int(n)) !=
          1 ||
      EVP_EncryptFinal_ex(ctx, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTag), tag) != 1)
    goto out;
  {
    std::string text = "$8$" + radix_encode(body.data(), body.size());
    // If dst is too small, result stays NULL; either way control reaches out.
    if (text.size() < size) {
      memcpy(dst, text.c_str(), text.size() + 1);
      result = dst;
    }
  }
out:
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return result;
}

extern "C" int unrd_decode_password(const char *password, const char *text, char *dst,
                                    size_t size) {
  if (!text || !dst || size == 0 || strncmp(text, "$8$", 3) != 0)
    return 0;
  // dst is cleared first, so each later failure returns 0 with an empty string.
  dst[0] = 0;
  Secure body;
  if (!radix_decode(text + 3, &body) || body.size() < kSalt + kNonce + kTag)
    return 0;
  // GCM adds no padding, so the ciphertext length equals the secret's length.
  size_t n = body.size() - kSalt - kNonce - kTag;
  if (n >= size)
    return 0;
  unsigned char key[32];
  unsigned char *salt = body.data(), *nonce = salt + kSalt, *ct = nonce + kNonce, *tag = ct + n;
  Secure plain(n + 1);
  int ok = 0, len = 0;
  EVP_CIPHER_CTX *ctx = nullptr;
  if (!derive(password, salt, key))
    goto out;
  ctx = EVP_CIPHER_CTX_new();
  // DecryptFinal fails when the tag does not match, either a wrong password or altered text.
  if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_DecryptUpdate(ctx, plain.data(), &len, ct, int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) != 1)
    goto out;
  // A decrypted NUL would truncate the secret, so it is refused.
  if (memchr(plain.data(), 0, n))
    goto out;
  memcpy(dst, plain.data(), n);
  dst[n] = 0;
  ok = 1;
out:
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}
