// Interface-type masks over the interface-type table; see interface_mask.h.
#include "interface_mask.h"

#include <cstdarg>
#include <cstring>

#include "sysctl_store.h"

extern "C" {
// One mask per interface-info row, built on first use by interface_mask_from_flags and kept for
// later calls.
interface_mask_t interface_mask_table[INTERFACE_INFO_ROWS];
}

namespace {

constexpr unsigned kBitsPerWord = 32;

enum class Op { kOr, kAnd };

// Folds the NULL-terminated list of mask pointers into a copy of first, word by word, and only
// then writes dst, so dst may also be one of the inputs; with no further masks dst becomes a copy
// of first.
interface_mask_t *combine(Op op, interface_mask_t *dst, const interface_mask_t *first, va_list ap) {
  if (dst == nullptr)
    return nullptr;
  interface_mask_t acc = *first;
  while (const interface_mask_t *m = va_arg(ap, const interface_mask_t *))
    for (int w = 0; w < INTERFACE_MASK_WORDS; ++w)
      acc.im_words[w] =
          op == Op::kOr ? acc.im_words[w] | m->im_words[w] : acc.im_words[w] & m->im_words[w];
  *dst = acc;
  return dst;
}

// The selector is tested against ii_class_mask in the low 32 bits and ii_class_mask2 in the high
// 32 bits.
uint64_t flag_word(const interface_info_t *row) {
  return static_cast<uint64_t>(row->ii_class_mask) | static_cast<uint64_t>(row->ii_class_mask2)
                                                         << 32;
}

} // namespace

extern "C" interface_mask_t *interface_mask_or(interface_mask_t *dst, const interface_mask_t *first,
                                               ...) {
  va_list ap;
  va_start(ap, first);
  interface_mask_t *r = combine(Op::kOr, dst, first, ap);
  va_end(ap);
  return r;
}

extern "C" interface_mask_t *interface_mask_and(interface_mask_t *dst,
                                                const interface_mask_t *first, ...) {
  va_list ap;
  va_start(ap, first);
  interface_mask_t *r = combine(Op::kAnd, dst, first, ap);
  va_end(ap);
  return r;
}

extern "C" interface_mask_t *interface_mask_clear(interface_mask_t *mask) {
  std::memset(mask->im_words, 0, sizeof mask->im_words);
  return mask;
}

extern "C" interface_mask_t *interface_mask_copy(interface_mask_t *dst,
                                                 const interface_mask_t *src) {
  std::memcpy(dst->im_words, src->im_words, sizeof dst->im_words);
  return dst;
}

// Only ORs into mask, so a caller wanting just the selected types must clear it first; rows are
// walked until one has a null prefix.
extern "C" void interface_mask_from_flags(interface_mask_t *mask, uint64_t selector) {
  if (mask == nullptr)
    return;
  for (interface_info_t *row = interface_info_data(); row != nullptr && row->ii_prefix != nullptr;
       ++row) {
    if ((flag_word(row) & selector) == 0)
      continue;
    int i = interface_info_index(row);
    // Rows whose index falls outside the table are skipped.
    if (i < 0 || i >= INTERFACE_INFO_ROWS)
      continue;
    unsigned word = static_cast<unsigned>(i) / kBitsPerWord;
    interface_mask_t &single = interface_mask_table[i];
    // The 64-bit half (two words) that holds bit i.
    unsigned half = word & ~1u;
    // For i = 37: word 1, half 0, so bit 5 of word 1 is set only while words 0 and 1 of that row's
    // mask are both zero; an entry already holding bits there is kept as it is.
    if (single.im_words[half] == 0 && single.im_words[half + 1] == 0)
      single.im_words[word] = 1u << (static_cast<unsigned>(i) % kBitsPerWord);
    for (int w = 0; w < INTERFACE_MASK_WORDS; ++w)
      mask->im_words[w] |= single.im_words[w];
  }
}

extern "C" int qvt_sysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
                          const void *newp, size_t newlen) {
  return sysctl(name, namelen, oldp, oldlenp, newp, newlen);
}
