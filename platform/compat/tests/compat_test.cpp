// Bounded string helpers never write past their buffer and say when they cut.
#include "compat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Compat, StrlcpyAndStrlcatBoundAndReportFullLength) {
  char buf[8];
  // The X filler shows any write past the terminator.
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(strlcpy(buf, "abcdefghij", 5), 10u);
  EXPECT_STREQ(buf, "abcd");
  // strlcpy with size 5 ends at byte 4, so byte 5 keeps its filler.
  EXPECT_EQ(buf[5], 'X');
  EXPECT_EQ(strlcat(buf, "xyz", sizeof buf), 7u);
  EXPECT_STREQ(buf, "abcdxyz");
  // The buffer is already full at 7 characters: only the terminator fits, the return of 7 + 1 = 8
  // says the append was cut, and the text is unchanged.
  EXPECT_EQ(strlcat(buf, "q", sizeof buf), 8u);
  EXPECT_STREQ(buf, "abcdxyz");
}

TEST(Compat, SnprintfSafeReturnsWhatItWrote) {
  char buf[6];
  EXPECT_EQ(snprintf_safe(buf, sizeof buf, "%s-%d", "ab", 7), 4);
  EXPECT_STREQ(buf, "ab-7");
  // Eight characters into six bytes: five are written, and the function returns 5, not snprintf's
  // 8.
  EXPECT_EQ(snprintf_safe(buf, sizeof buf, "%s", "abcdefgh"), 5);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(snprintf_safe(buf, 0, "%s", "abc"), 0);
}

TEST(Compat, StripTrailAndUnescape) {
  char s[] = "line \t\r\n";
  EXPECT_STREQ(strip_trail(s), "line");
  EXPECT_EQ(strip_trail(nullptr), nullptr);

  // The octal case turns \101 into 'A'; a trailing lone backslash is copied as is.
  struct Case {
    const char *in;
    const char *out;
    int result;
  } cases[] = {
      {"plain", "plain", 5},
      {R"(a\"b)", "a\"b", 3},
      {R"(tab\there)", "tab\there", 8},
      {R"(oct\101)", "octA", 4},
      {R"(back\\slash)", "back\\slash", 10},
      {"trailing\\", "trailing\\", 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char out[32];
    EXPECT_EQ(strunescape(out, c.in, sizeof out), c.result);
    EXPECT_STREQ(out, c.out);
  }
  // Four bytes hold three characters and the terminator, so the fourth character makes the call
  // return -1.
  char small[4];
  EXPECT_EQ(strunescape(small, "abcdef", sizeof small), -1);
  EXPECT_STREQ(small, "abc");
}

TEST(Compat, Bitmaps) {
  // 32 bytes give 256 bits, so 255 is the last one.
  uint8_t a[32] = {}, b[32] = {};
  bitmap_set(a, 0);
  bitmap_set(a, 255);
  bitmap_set(b, 9);
  EXPECT_TRUE(bitmap_is_set(a, 255));
  EXPECT_FALSE(bitmap_is_set(a, 254));
  // b holds only bit 9, so merging bit 8 leaves a unchanged.
  bitmap_merge_bit(a, b, 8);
  EXPECT_FALSE(bitmap_is_set(a, 8));
  bitmap_merge(a, b, sizeof a);
  EXPECT_TRUE(bitmap_is_set(a, 9));
  bitmap_clear(a, 0);
  EXPECT_FALSE(bitmap_is_set(a, 0));
}
