// Interface-type masks over the real interface-type table: the single-bit
// table, the flag selector (the table itself is the oracle) and OR/AND.
#include <gtest/gtest.h>

#include <cstring>

#include "interface_mask.h"

namespace {

bool has(const interface_mask_t &m, int i) {
  return (m.im_words[i / 32] >> (i % 32) & 1u) != 0;
}

uint64_t flags_of(const interface_info_t &row) {
  return row.ii_class_mask | static_cast<uint64_t>(row.ii_class_mask2) << 32;
}

TEST(InterfaceMask, SingleBitsSitInTheirWord) {
  interface_info_t *rows = interface_info_data();
  // Rows 37 and 160 get a flag of their own for the selector to find.
  interface_info_t saved37 = rows[37], saved160 = rows[160];
  rows[37].ii_class_mask2 = 0x80000000u; // bit 63 of the flag word
  rows[160].ii_class_mask2 = 0x80000000u;
  interface_mask_t m;
  interface_mask_clear(&m);
  interface_mask_from_flags(&m, 1ull << 63);
  rows[37] = saved37;
  rows[160] = saved160;
  const interface_mask_t &t37 = interface_mask_table[37];
  const interface_mask_t &t160 = interface_mask_table[160];
  EXPECT_EQ(t37.im_words[1], 1u << 5);
  EXPECT_EQ(t160.im_words[5], 1u);
  for (int w = 0; w < INTERFACE_MASK_WORDS; ++w) {
    if (w != 1) {
      EXPECT_EQ(t37.im_words[w], 0u);
    }
    if (w != 5) {
      EXPECT_EQ(t160.im_words[w], 0u);
    }
  }
  EXPECT_TRUE(has(m, 37));
  EXPECT_TRUE(has(m, 160));
}

TEST(InterfaceMask, SelectorAddsExactlyTheMatchingRows) {
  interface_info_t *rows = interface_info_data();
  interface_mask_t m;
  interface_mask_clear(&m);
  m.im_words[0] = 0x1; // kept: the selector only adds
  interface_mask_t before = m;
  interface_mask_from_flags(&m, 0);
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
  interface_mask_from_flags(nullptr, ~0ull); // no mask: nothing happens
  struct Case {
    uint64_t selector;
  } cases[] = {{~0ull}, {0xffffffffull}, {0xffffffff00000000ull}, {0x10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.selector);
    interface_mask_clear(&m);
    interface_mask_from_flags(&m, c.selector);
    for (int i = 0; i < INTERFACE_INFO_ROWS; ++i)
      EXPECT_EQ(has(m, i), (flags_of(rows[i]) & c.selector) != 0) << "row " << i;
    for (int i = INTERFACE_INFO_ROWS; i < 192; ++i)
      EXPECT_FALSE(has(m, i));
  }
}

TEST(InterfaceMask, OrAndCopyClear) {
  interface_mask_t a{}, b{}, c{}, d{};
  a.im_words[0] = 0x0f;
  b.im_words[0] = 0xf0;
  b.im_words[5] = 1;
  // OR with no further masks copies the first.
  EXPECT_EQ(interface_mask_or(&d, &a, nullptr), &d);
  EXPECT_EQ(std::memcmp(&d, &a, sizeof d), 0);
  EXPECT_EQ(interface_mask_or(&d, &d, &b, nullptr), &d);
  EXPECT_EQ(d.im_words[0], 0xffu);
  EXPECT_EQ(d.im_words[5], 1u);
  // AND with a cleared mask is empty.
  interface_mask_clear(&c);
  interface_mask_and(&d, &d, &c, nullptr);
  EXPECT_EQ(std::memcmp(&d, &c, sizeof d), 0);
  EXPECT_EQ(interface_mask_and(nullptr, &a, nullptr), nullptr);
  EXPECT_EQ(interface_mask_copy(&d, &b), &d);
  EXPECT_EQ(std::memcmp(&d, &b, sizeof d), 0);
}

} // namespace
