// Rounding a size or offset up to a multiple of an alignment.
#ifndef TAVIX_BASE_ROUND_UP_H
#define TAVIX_BASE_ROUND_UP_H

#include <cstdint>

namespace tavix::base {

// v rounded up to a multiple of to (to > 0; need not be a power of two).
// The caller keeps v + to within the type.
template <class T> constexpr T round_up(T v, T to) noexcept {
  return (v + to - 1) / to * to;
}

} // namespace tavix::base

#endif
