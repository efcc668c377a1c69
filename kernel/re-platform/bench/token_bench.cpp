// Token allocation at 50% and 99% fill of a 106496-token space: a local
// allocate-and-release pair on one PE, a global allocation with the PE
// count growing, and the same search done with a plain bitstring for
// comparison. Every side checks the index it gets.
#include <benchmark/benchmark.h>
#include <bsd/bitstring.h>

#include <cstdlib>
#include <string>

#include <kern/lock.h>
#include <kern/shim.h>
#include <qkern/qvt.h>

#include "halvor.h"

namespace {

constexpr int kSpace = 106496;

// Initialises with pes PEs and the L3 space filled to n tokens from the
// low end (local on PE 0, or global), holding the network lock as the
// allocator's callers do until teardown().
void setup(int pes, bool global, int n) {
  kern_setenv("net.lrvn_max_glb_tok_wrds", "1000000");
  kern_setenv("net.lrvn_max_lcl_tok_wrds", "1000000");
  kern_setenv("net.lrvn_max_global_token", "1000000");
  qvt_router_max_fpc_slots = pes;
  qvt_router_max_pfe_per_fpc = 1;
  lrvn_tok_init();
  net_qlock_rw_wlock();
  qvt_chassis_replica = 1; // fill by index: no search
  for (int i = global ? 0 : 1; i < n; i++) {
    uint32_t idx = (uint32_t)i;
    if (lrvn_token_alloc(global ? pes : 0, global, LRVN_TOK_L3, &idx) != 0) {
      abort();
    }
  }
  qvt_chassis_replica = 0;
}

void teardown() {
  net_qlock_rw_wunlock();
  lrvn_tok_fini();
}

void LocalPair(benchmark::State &state) {
  int n = (int)(kSpace * state.range(0) / 100);
  setup(1, false, n);
  for (auto _ : state) {
    uint32_t idx = 0;
    if (lrvn_token_alloc(0, 0, LRVN_TOK_L3, &idx) != 0 || idx != (uint32_t)n) {
      state.SkipWithError("wrong index");
      break;
    }
    lrvn_token_dealloc(lrvn_tok_value(0, 0, LRVN_TOK_L3, idx), LRVN_TOK_L3);
  }
  teardown();
}
BENCHMARK(LocalPair)->Arg(50)->Arg(99);

void GlobalPair(benchmark::State &state) {
  int n = (int)(kSpace * state.range(0) / 100);
  int pes = (int)state.range(1);
  setup(pes, true, n);
  for (auto _ : state) {
    uint32_t idx = 0;
    if (lrvn_token_alloc(pes, 1, LRVN_TOK_L3, &idx) != 0 || idx != (uint32_t)n) {
      state.SkipWithError("wrong index");
      break;
    }
    lrvn_token_dealloc(lrvn_tok_value(pes, 1, LRVN_TOK_L3, idx), LRVN_TOK_L3);
  }
  teardown();
}
BENCHMARK(GlobalPair)->ArgsProduct({{50, 99}, {1, 4, 16, 64}});

void BitstringPair(benchmark::State &state) {
  int n = (int)(kSpace * state.range(0) / 100);
  bitstr_t *bits = bit_alloc(kSpace);
  bit_nset(bits, 0, n - 1);
  for (auto _ : state) {
    int idx = -1;
    bit_ffc(bits, kSpace, &idx);
    if (idx != n) {
      state.SkipWithError("wrong index");
      break;
    }
    bit_set(bits, idx);
    bit_clear(bits, idx);
  }
  free(bits);
}
BENCHMARK(BitstringPair)->Arg(50)->Arg(99);

} // namespace

BENCHMARK_MAIN();
