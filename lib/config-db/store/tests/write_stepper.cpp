/*
 * Implements the store stepper through file-level state shared by two signal handlers. Arm records
 * the page-aligned range, installs the SIGSEGV and SIGTRAP handlers and only then makes the range
 * read-only. Each write fault counts one store, opens its page and sets the trap flag. The trap
 * that follows that single instruction closes every opened page again and clears the flag. Disarm
 * makes the range writable and puts back the handlers it saved.
 */
#include "write_stepper.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

namespace tavix::varnel_test {
namespace {

// Page size assumed for aligning the range and for each mprotect call.
constexpr uintptr_t kPage = 4096;
// TF, bit 8 of the x86 flags register: set in the saved context, the CPU traps after one
// instruction.
constexpr greg_t kTrapFlag = 0x100;

uintptr_t g_lo = 0, g_hi = 0;
long g_stop_at = 0, g_stores = 0;
std::atomic<long> *g_count = nullptr;
// Pages opened since the last trap; a fault with all four slots taken is treated as not ours.
uintptr_t g_open[4];
int g_nopen = 0;
struct sigaction g_old_segv, g_old_trap;

void on_segv(int sig, siginfo_t *si, void *ctx) {
  auto a = reinterpret_cast<uintptr_t>(si->si_addr);
  // Restoring the old handler and returning re-runs the faulting instruction under the previous
  // disposition.
  if (a < g_lo || a >= g_hi || g_nopen == 4) {
    // Not ours: as if no handler were installed.
    sigaction(SIGSEGV, &g_old_segv, nullptr);
    (void)sig;
    return;
  }
  ++g_stores;
  if (g_count)
    g_count->store(g_stores, std::memory_order_relaxed);
  // Killed before the page is opened, so store n never lands; with stop_at 0 the count, starting
  // at 1, never matches.
  if (g_stores == g_stop_at)
    kill(getpid(), SIGKILL);
  // E.g. a fault at 0x7f0012345678 opens the page at 0x7f0012345000.
  uintptr_t page = a & ~(kPage - 1);
  mprotect(reinterpret_cast<void *>(page), kPage, PROT_READ | PROT_WRITE);
  g_open[g_nopen++] = page;
  // On return the store runs once, then SIGTRAP reaches on_trap.
  static_cast<ucontext_t *>(ctx)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int, siginfo_t *, void *ctx) {
  for (int i = 0; i < g_nopen; i++)
    mprotect(reinterpret_cast<void *>(g_open[i]), kPage, PROT_READ);
  g_nopen = 0;
  static_cast<ucontext_t *>(ctx)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}

} // namespace

void write_stepper_arm(void *base, size_t length, long stop_at, std::atomic<long> *count) {
  // E.g. base 0x1010, length 0x2000: lo is 0x1000 and hi is (0x3010 + 0xfff) & ~0xfff = 0x4000,
  // three whole pages.
  g_lo = reinterpret_cast<uintptr_t>(base) & ~(kPage - 1);
  g_hi = (reinterpret_cast<uintptr_t>(base) + length + kPage - 1) & ~(kPage - 1);
  g_stop_at = stop_at;
  g_stores = 0;
  g_count = count;
  g_nopen = 0;
  struct sigaction sa {};
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = on_segv;
  sigaction(SIGSEGV, &sa, &g_old_segv);
  sa.sa_sigaction = on_trap;
  sigaction(SIGTRAP, &sa, &g_old_trap);
  // Protection comes after both handlers are in place, so even the first store reaches on_segv.
  mprotect(reinterpret_cast<void *>(g_lo), g_hi - g_lo, PROT_READ);
}

void write_stepper_disarm() {
  // Write access comes back before the old handlers, so no store can fault with nothing to catch
  // it.
  mprotect(reinterpret_cast<void *>(g_lo), g_hi - g_lo, PROT_READ | PROT_WRITE);
  sigaction(SIGSEGV, &g_old_segv, nullptr);
  sigaction(SIGTRAP, &g_old_trap, nullptr);
  g_lo = g_hi = 0;
}

} // namespace tavix::varnel_test
