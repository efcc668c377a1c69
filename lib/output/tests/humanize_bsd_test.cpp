// Humanized numbers: the library's own arithmetic, checked against libbsd's
// humanize_number on the cases where the two agree by design, and on its own
// table where they differ.
#include <gtest/gtest.h>

#include <bsd/libutil.h>

#include <string>

#include "vyo/vyo.h"

namespace {

// Both wrappers pass an empty suffix and a 32-byte buffer. A negative return becomes "<fail>", so
// failures compare as equal strings; otherwise the returned length bounds the result.
std::string ours(int64_t v, int scale, int flags) {
  char buf[32];
  int n = vyo_humanize_number(buf, sizeof buf, v, "", scale, flags);
  return n < 0 ? "<fail>" : std::string(buf, size_t(n));
}

std::string theirs(int64_t v, int scale, int flags) {
  char buf[32];
  int n = humanize_number(buf, sizeof buf, v, "", scale, flags);
  return n < 0 ? "<fail>" : std::string(buf, size_t(n));
}

// Scale as the library computes it: divisions until below the divisor.
int scale_of(int64_t v, int divisor) {
  // With 1048576 and divisor 1024, the loop divides twice (to 1024, then to 1), which gives scale
  // 2; 1536 gives 1.
  int s = 0;
  for (; v >= divisor; v /= divisor)
    s++;
  return s;
}

// Each value is given the scale computed by scale_of, so both implementations round the same
// quotient instead of each choosing its own scale.
TEST(HumanizeDifferential, AgreesWithLibbsd) {
  const int64_t values[] = {0,
                            1,
                            512,
                            999,
                            1000,
                            1023,
                            1024,
                            1536,
                            2047,
                            10240,
                            1048576,
                            1572864,
                            5000000,
                            123456789,
                            1LL << 40,
                            (1LL << 50) + 7,
                            999999999999LL};
  const int flagsets[] = {HN_NOSPACE, HN_NOSPACE | HN_DECIMAL, HN_NOSPACE | HN_DIVISOR_1000,
                          HN_NOSPACE | HN_DECIMAL | HN_DIVISOR_1000, HN_DECIMAL};
  static_assert(HN_NOSPACE == VYO_HN_NOSPACE && HN_DECIMAL == VYO_HN_DECIMAL &&
                HN_DIVISOR_1000 == VYO_HN_DIVISOR_1000);
  int compared = 0;
  for (int flags : flagsets) {
    for (int64_t v : values) {
      int scale = scale_of(v, (flags & HN_DIVISOR_1000) ? 1000 : 1024);
      SCOPED_TRACE(::testing::Message() << v << " scale " << scale << " flags " << flags);
      // Without NOSPACE, only values at scale 1 or more are compared.
      if (scale == 0 && !(flags & HN_NOSPACE))
        continue; // libbsd drops the blank before an empty prefix; ours keeps the separator
      EXPECT_EQ(ours(v, scale, flags), theirs(v, scale, flags));
      compared++;
    }
  }
  // The floor checks that the skip did not remove too much. Five flag sets times 17 values is 85;
  // the last set skips the six values below 1024, which leaves 79.
  EXPECT_GT(compared, 70);
}

// These cases cover what is not compared with libbsd: the separator kept at scale 0 ("512 "),
// negatives, and the lowercase k with divisor 1000. For 1018*1024+1000 = 1043432 at scale 2, the
// quotient is about 0.995, which rounds to "1.0M".
TEST(HumanizeDifferential, OwnArithmetic) {
  struct Case {
    int64_t v;
    int scale;
    int flags;
    const char *want;
  } cases[] = {
      {1536, 1, VYO_HN_NOSPACE, "2K"},
      {1536, 1, VYO_HN_NOSPACE | VYO_HN_DECIMAL, "1.5K"},
      {1536, 1, 0, "2 K"},
      {1000, 1, VYO_HN_NOSPACE | VYO_HN_DIVISOR_1000, "1k"},
      {512, 0, 0, "512 "},
      {-1536, 1, VYO_HN_NOSPACE, "-2K"},
      {1023 * 1024, 1, VYO_HN_NOSPACE | VYO_HN_DECIMAL, "1023K"},
      {1018 * 1024 + 1000, 2, VYO_HN_NOSPACE | VYO_HN_DECIMAL, "1.0M"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ours(c.v, c.scale, c.flags), c.want);
  }
  // Both calls return -1. In the first, "2 K" plus its terminator needs four bytes and the buffer
  // holds three; the second asks for scale 7.
  char tiny[3];
  EXPECT_EQ(vyo_humanize_number(tiny, sizeof tiny, 1536, "", 1, 0), -1);
  EXPECT_EQ(vyo_humanize_number(tiny, sizeof tiny, 1, "", 7, 0), -1);
}

} // namespace
