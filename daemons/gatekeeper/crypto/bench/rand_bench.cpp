// RAND_bytes throughput, 32-byte and 4 KiB requests, from 1 and from 8
// threads at once: through the DRBG random method, through libcrypto's
// default generator, and through libcrypto's generator switched to HMAC-DRBG
// with SHA-256 (the same algorithm as the method) in a library context of
// its own. All three are driven by the same loop and the same call,
// RAND_bytes_ex on the generator's context (the method takes every context's
// requests while it is installed). Rates are aggregate over the threads
// (wall-clock time). Goals: the method's 8-thread rate is at least 4x its
// 1-thread rate on 8 idle cores and at least libcrypto's HMAC-DRBG at 8
// threads.
#include "rand_hmac_drbg.h"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

namespace {

// The library context whose generator is HMAC-DRBG; made in main().
OSSL_LIB_CTX *g_hmac_ctx = nullptr;

enum Generator { kMethod, kLibcryptoDefault, kLibcryptoHmacDrbg };

void run(benchmark::State &state, Generator g) {
  // Every thread sets the same method; libcrypto takes its lock to do so.
  RAND_set_rand_method(g == kMethod ? rand_hmac_drbg_get_method() : RAND_OpenSSL());
  OSSL_LIB_CTX *ctx = g == kLibcryptoHmacDrbg ? g_hmac_ctx : nullptr;
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (RAND_bytes_ex(ctx, buf.data(), buf.size(), 0) != 1)
      state.SkipWithError("RAND_bytes_ex failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RandBytesDrbgMethod(benchmark::State &state) {
  run(state, kMethod);
}
void BM_RandBytesLibcryptoDefault(benchmark::State &state) {
  run(state, kLibcryptoDefault);
}
void BM_RandBytesLibcryptoHmacDrbg(benchmark::State &state) {
  run(state, kLibcryptoHmacDrbg);
}

BENCHMARK(BM_RandBytesDrbgMethod)->Arg(32)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RandBytesLibcryptoDefault)->Arg(32)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RandBytesLibcryptoHmacDrbg)->Arg(32)->Arg(4096)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  // Must precede the first use of that context's generators.
  g_hmac_ctx = OSSL_LIB_CTX_new();
  if (g_hmac_ctx == nullptr ||
      RAND_set_DRBG_type(g_hmac_ctx, "HMAC-DRBG", nullptr, nullptr, "SHA2-256") != 1)
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  OSSL_LIB_CTX_free(g_hmac_ctx);
  return 0;
}
