// RAND_bytes throughput, 32-byte and 4 KiB requests: through the DRBG random
// method, and through libcrypto's own generator switched to HMAC-DRBG with
// SHA-256 (the same algorithm), in one run. Goal: the method is at least as
// fast as libcrypto's generator.
#include "rand_hmac_drbg.h"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <vector>

namespace {

void run(benchmark::State &state, const RAND_METHOD *method) {
  RAND_set_rand_method(method);
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
      state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RandBytesDrbgMethod(benchmark::State &state) {
  run(state, rand_hmac_drbg_get_method());
}
void BM_RandBytesLibcryptoHmacDrbg(benchmark::State &state) {
  run(state, RAND_OpenSSL());
}

BENCHMARK(BM_RandBytesDrbgMethod)->Arg(32)->Arg(4096);
BENCHMARK(BM_RandBytesLibcryptoHmacDrbg)->Arg(32)->Arg(4096);

} // namespace

int main(int argc, char **argv) {
  // Must precede the first use of libcrypto's generators.
  if (RAND_set_DRBG_type(nullptr, "HMAC-DRBG", nullptr, nullptr, "SHA2-256") != 1)
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
