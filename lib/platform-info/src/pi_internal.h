// Internal helpers of the platform-identity library: typed kernel reads with
// their fallbacks, the platform-variable read convention, the log sink, and
// the reset of every per-process cache (for tests that load several platforms
// in one process).
#ifndef TAVIX_LIB_PLATFORM_INFO_SRC_PI_INTERNAL_H
#define TAVIX_LIB_PLATFORM_INFO_SRC_PI_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform_info.h"
#include "product_ids.h"

namespace tavix::pinfo {

// A 32-bit read with length 4. False when the read fails or the kernel answers
// with another length (a short value is logged and treated as no value).
bool read_int(const char *name, int32_t *out);
// An int read with a fallback.
int32_t int_or(const char *name, int32_t fallback);
// A one-byte read with length 1.
bool read_u8(const char *name, uint8_t *out);
// A fixed-size read: false unless exactly len bytes come back.
bool read_exact(const char *name, void *buf, size_t len);
// A text read into buf (len bytes); the result is always terminated.
// *got (optional) receives the kernel's length.
bool read_text(const char *name, char *buf, size_t len, size_t *got = nullptr);
// A 32-bit write; the sysctlbyname result (0, or -1 with errno).
int write_int(const char *name, int32_t value);

// The platform-variable read convention: clears errno, reads, sets errno to
// ENOENT for "no entry", logs "not present" at priority 7 and other errors at
// priority 2. Returns the pvidb result; the buffer changes only on 0.
int pvidb_read(const char *key, void *buf, size_t size);

// The log sink of the library: the system log through the logging library
// (syslog priorities).
void log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// True when v is one of the listed values or inside one of the ranges.
using Range = ProductRange;
constexpr bool in_set(int v, std::initializer_list<Range> set) {
  for (const Range &r : set)
    if (v >= r.lo && v <= r.hi)
      return true;
  return false;
}

// a + b with 32-bit wrap-around: values at the ends of the range (from the
// kernel's record, a file or a caller) wrap as the kernel's arithmetic does
// instead of overflowing a signed int.
constexpr int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Current row helpers: the model and base model of product_info_data(), 0
// without a row; the model of product_infop without selecting one.
int cur_model();
int cur_base_model();

// Reads "hw.re.mcluster_context" into mcluster_context (cleared when the
// read fails); true when the read succeeded and the context is valid.
bool cluster_context_valid();

// Per-file resets of the caches; reset_all() runs them all (tests only).
void reset_product();
void reset_family();
void reset_caps();
void reset_mchassis();
void reset_re_sysctl();
void reset_tnp();
void reset_interfaces();
void reset_hostname();
void reset_all();

} // namespace tavix::pinfo

#endif
