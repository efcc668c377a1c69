// 32-bit FNV-1a hash: a cheap, stable hash for checksums of small records and
// for numbering names. Not for anything an attacker must not forge.
#ifndef TAVIX_BASE_FNV_H
#define TAVIX_BASE_FNV_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavix::base {

inline constexpr uint32_t kFnv1aBasis = 2166136261u;
inline constexpr uint32_t kFnv1aPrime = 16777619u;

// Continues hash h over n bytes at p; start with kFnv1aBasis.
inline uint32_t fnv1a(uint32_t h, const void *p, std::size_t n) noexcept {
  const auto *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; i++) {
    h ^= b[i];
    h *= kFnv1aPrime;
  }
  return h;
}

inline uint32_t fnv1a(const void *p, std::size_t n) noexcept {
  return fnv1a(kFnv1aBasis, p, n);
}

inline constexpr uint32_t fnv1a(std::string_view s) noexcept {
  uint32_t h = kFnv1aBasis;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv1aPrime;
  }
  return h;
}

} // namespace tavix::base

#endif
