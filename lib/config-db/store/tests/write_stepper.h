// Stops a process just before its n-th store into a mapped range: the range
// is made read-only, each store faults, the handler counts it, lets that one
// instruction through (the page writable, the trap flag set) and makes the
// page read-only again at the trap after it. The n-th fault raises SIGKILL
// instead, so the file holds exactly the first n-1 stores of the process, as
// another process would find it after a kill at that moment. Every store is
// met, whatever code makes it: no step of a change is forgotten.
// x86_64 Linux only (the trap flag in the saved flags register).
#ifndef TAVIX_LIB_CONFIG_DB_STORE_TESTS_WRITE_STEPPER_H
#define TAVIX_LIB_CONFIG_DB_STORE_TESTS_WRITE_STEPPER_H

#include <atomic>
#include <cstddef>

namespace tavix::varnel_test {

// Arms the stepper over [base, base + length) (whole pages). stop_at: the
// store to stop before (1 = the first), 0 to count only. *count, in memory
// the parent shares, follows the stores made so far.
void write_stepper_arm(void *base, size_t length, long stop_at, std::atomic<long> *count);
// Leaves the range writable and the handlers as they were.
void write_stepper_disarm();

} // namespace tavix::varnel_test

#endif
