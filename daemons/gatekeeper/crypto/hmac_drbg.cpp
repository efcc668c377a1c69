// HMAC_DRBG of SP 800-90A without prediction resistance. The state's HMAC
// context stays keyed with the current Key between operations, so a block of
// output costs one HMAC without re-keying; only the update step re-keys.
#include "hmac_drbg_impl.h"

#include "fips_mode.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Piece {
  const void *data;
  size_t len;
};

bool valid(const hmac_drbg_t *d) {
  return d != nullptr && d->hd_magic == HMAC_DRBG_MAGIC;
}

bool optest_mode() {
  return is_fips_optest() != 0 || is_fips_lc_fips() != 0;
}

bool injected(const char *variable) {
  return optest_mode() && std::getenv(variable) != nullptr;
}

// out = HMAC(Key, pieces...). out may be Key or V: the context keeps its own
// copy of the key, and the result is written only at the end.
void prf(hmac_drbg_t *d, const Piece *pieces, size_t n, uint8_t *out) {
  d->hd_ops->dpo_init(d->hd_ctx, d->hd_digest, d->hd_ctx_keyed ? nullptr : d->hd_key, d->hd_outlen);
  d->hd_ctx_keyed = true;
  for (size_t i = 0; i < n; i++)
    if (pieces[i].len > 0)
      d->hd_ops->dpo_update(d->hd_ctx, static_cast<const uint8_t *>(pieces[i].data), pieces[i].len);
  unsigned int len = 0;
  d->hd_ops->dpo_final(d->hd_ctx, out, &len);
}

void new_key(hmac_drbg_t *d, uint8_t marker, const Piece *data, size_t n) {
  Piece pieces[5] = {{d->hd_v, d->hd_outlen}, {&marker, 1}};
  size_t count = 2;
  for (size_t i = 0; i < n; i++)
    pieces[count++] = data[i];
  prf(d, pieces, count, d->hd_key);
  d->hd_ctx_keyed = false;
}

void next_v(hmac_drbg_t *d) {
  Piece v = {d->hd_v, d->hd_outlen};
  prf(d, &v, 1, d->hd_v);
}

// HMAC_DRBG_Update over the concatenation of up to three pieces.
void update(hmac_drbg_t *d, const Piece *data, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; i++)
    total += data[i].len;
  new_key(d, 0x00, data, n);
  next_v(d);
  if (total == 0)
    return;
  new_key(d, 0x01, data, n);
  next_v(d);
}

bool missing(const void *data, size_t len) {
  return data == nullptr && len > 0;
}

// Makes V the next output block and runs the continuous test on it (FIPS
// mode only). A block equal to the previous one is replaced by the next
// block once; a second repeat in a row is a failure.
void next_block(hmac_drbg_t *d) {
  next_v(d);
  if (fips_level() <= 0)
    return;
  if (d->hd_prev == nullptr) {
    d->hd_prev = static_cast<uint8_t *>(std::malloc(d->hd_outlen));
    if (d->hd_prev == nullptr)
      fips_error(9, "FIPS RNG unavailable");
    // The first block only primes the comparison; the caller gets the next.
    next_v(d);
  } else if (std::memcmp(d->hd_v, d->hd_prev, d->hd_outlen) == 0) {
    if (d->hd_repeat++ != 0)
      fips_error(2, "Continuous RNG test failed");
    next_v(d);
  } else {
    d->hd_repeat = 0;
  }
  std::memcpy(d->hd_prev, d->hd_v, d->hd_outlen);
}

} // namespace

extern "C" int hmac_drbg_new(hmac_drbg_t **drbg, const char *digest_name) {
  if (drbg == nullptr)
    return HMAC_DRBG_EINVAL;
  *drbg = nullptr;
  auto *d = static_cast<hmac_drbg_t *>(std::calloc(1, sizeof(hmac_drbg_t)));
  if (d == nullptr)
    return HMAC_DRBG_ENOMEM;
  d->hd_ops = &drbg_prf_ops;
  if (d->hd_ops->dpo_new(&d->hd_ctx) != 0) {
    std::free(d);
    return HMAC_DRBG_ENOMEM;
  }
  int r = d->hd_ops->dpo_select(&d->hd_digest, digest_name);
  if (r != 0) {
    d->hd_ops->dpo_free(d->hd_ctx);
    std::free(d);
    return r == -2 ? HMAC_DRBG_EDIGEST : HMAC_DRBG_ENOMEM;
  }
  d->hd_strength = d->hd_ops->dpo_strength(d->hd_digest);
  d->hd_outlen = d->hd_ops->dpo_output_length(d->hd_digest);
  std::memset(d->hd_v, 0x01, d->hd_outlen);
  std::memset(d->hd_key, 0x00, d->hd_outlen);
  d->hd_magic = HMAC_DRBG_MAGIC;
  *drbg = d;
  return HMAC_DRBG_OK;
}

extern "C" int hmac_drbg_instantiate(hmac_drbg_t **drbg, const void *entropy, size_t entropy_len,
                                     const void *nonce, size_t nonce_len, const void *pers,
                                     size_t pers_len, const char *digest_name) {
  if (drbg == nullptr)
    return HMAC_DRBG_EINVAL;
  *drbg = nullptr;
  if (injected("FIPS_KAT_FAIL_HMAC_DRBG_EI"))
    entropy = nullptr;
  if (missing(entropy, entropy_len) || missing(nonce, nonce_len) || missing(pers, pers_len))
    return HMAC_DRBG_EINVAL;
  hmac_drbg_t *d = nullptr;
  int r = hmac_drbg_new(&d, digest_name);
  if (r != HMAC_DRBG_OK)
    return r;
  const Piece seed[3] = {{entropy, entropy_len}, {nonce, nonce_len}, {pers, pers_len}};
  update(d, seed, 3);
  d->hd_reseed_counter = HMAC_DRBG_RESEED_INTERVAL + 1;
  *drbg = d;
  return HMAC_DRBG_OK;
}

extern "C" int hmac_drbg_reseed(hmac_drbg_t *drbg, const void *entropy, size_t entropy_len,
                                const void *additional, size_t additional_len) {
  if (injected("FIPS_KAT_FAIL_HMAC_DRBG_EIR"))
    entropy = nullptr;
  if (!valid(drbg) || missing(entropy, entropy_len) || missing(additional, additional_len))
    return HMAC_DRBG_EINVAL;
  const Piece seed[2] = {{entropy, entropy_len}, {additional, additional_len}};
  update(drbg, seed, 2);
  drbg->hd_reseed_counter = 1;
  return HMAC_DRBG_OK;
}

extern "C" int hmac_drbg_reseed_from_source(hmac_drbg_t *drbg) {
  if (!valid(drbg))
    return HMAC_DRBG_EINVAL;
  uint8_t entropy[DRBG_ENTROPY_BLOCK];
  if (drbg_get_entropy(entropy, sizeof entropy) != DRBG_ENTROPY_BLOCK)
    fips_error(2, "DRBG failed to reseed itself");
  const void *input = entropy;
  if (injected("FIPS_KAT_FAIL_HMAC_DRBG_EIR"))
    input = nullptr;
  int r = HMAC_DRBG_EINVAL;
  if (input != nullptr) {
    const Piece seed = {input, sizeof entropy};
    update(drbg, &seed, 1);
    drbg->hd_reseed_counter = 1;
    r = HMAC_DRBG_OK;
  }
  OPENSSL_cleanse(entropy, sizeof entropy);
  return r;
}

extern "C" int hmac_drbg_generate(hmac_drbg_t *drbg, void *out, size_t len) {
  if (!valid(drbg) || out == nullptr || len == 0)
    return HMAC_DRBG_EINVAL;
  if (drbg->hd_reseed_counter > HMAC_DRBG_RESEED_INTERVAL) {
    int r = hmac_drbg_reseed_from_source(drbg);
    if (r != HMAC_DRBG_OK)
      return r;
  }
  auto *p = static_cast<uint8_t *>(out);
  while (len > 0) {
    next_block(drbg);
    size_t n = len < drbg->hd_outlen ? len : drbg->hd_outlen;
    std::memcpy(p, drbg->hd_v, n);
    p += n;
    len -= n;
  }
  update(drbg, nullptr, 0);
  drbg->hd_reseed_counter++;
  return HMAC_DRBG_OK;
}

extern "C" int hmac_drbg_uninstantiate(hmac_drbg_t *drbg) {
  if (!valid(drbg))
    return HMAC_DRBG_EINVAL;
  drbg->hd_ops->dpo_free(drbg->hd_ctx);
  if (drbg->hd_prev != nullptr) {
    OPENSSL_cleanse(drbg->hd_prev, drbg->hd_outlen);
    std::free(drbg->hd_prev);
  }
  OPENSSL_cleanse(drbg, sizeof *drbg); // V, Key and the magic
  std::free(drbg);
  return HMAC_DRBG_OK;
}

extern "C" int hmac_drbg_strength(const hmac_drbg_t *drbg) {
  return valid(drbg) ? drbg->hd_strength : 0;
}

extern "C" size_t hmac_drbg_output_length(const hmac_drbg_t *drbg) {
  return valid(drbg) ? drbg->hd_outlen : 0;
}

extern "C" char *hmac_drbg_digest_list(void) {
  return drbg_prf_ops.dpo_list();
}
