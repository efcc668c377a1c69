/*
 * The processor tick counter and the time counter's frequency (cpu_ticks,
 * tc_getfrequency). By default the counter is the host's monotonic clock in
 * nanoseconds at a frequency of 10^9; a test may instead set both, and the
 * counter then stays where the test puts it.
 *
 * Leaves out: time-counter selection and per-processor counters.
 */
#ifndef TAVIX_KERN_TIMETC_H
#define TAVIX_KERN_TIMETC_H

#include <kern/types.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t cpu_ticks(void);
uint64_t tc_getfrequency(void);

/* Test control: freezes the counter at value (kern_cpu_ticks_advance moves
 * it) and sets the frequency (0 keeps the current one). */
void kern_cpu_ticks_set(uint64_t value, uint64_t frequency);
void kern_cpu_ticks_advance(uint64_t n);

#ifdef __cplusplus
}
#endif

#endif
