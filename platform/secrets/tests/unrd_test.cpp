// Round trips of both secret forms, their refusals, and the alphabet rule.
#include <string.h>

#include <gtest/gtest.h>

#include "unrd.h"

namespace {

// The cases cover one byte, spaces and quotes, multibyte UTF-8 and a 64-character secret.
const char *kSecrets[] = {"a", "secret", "with space; and \"quotes\"", "\xc3\xa9t\xc3\xa9",
                          "0123456789012345678901234567890123456789012345678901234567890123"};

TEST(Unrd, NineRoundTripsWithAlphabetOnly) {
  for (const char *s : kSecrets) {
    SCOPED_TRACE(s);
    char enc[512], dec[512];
    ASSERT_NE(unrd_encode_obfuscated(s, enc, sizeof enc), nullptr);
    ASSERT_EQ(strncmp(enc, "$9$", 3), 0);
    for (const char *p = enc + 3; *p; p++)
      EXPECT_NE(strchr(unrd_alphabet, *p), nullptr) << *p;
    // Any secret longer than four bytes must not appear verbatim in its encoding.
    EXPECT_TRUE(strlen(s) <= 4 || strstr(enc, s) == nullptr);
    ASSERT_NE(unrd_decode(enc, dec, sizeof dec), nullptr);
    EXPECT_STREQ(dec, s);
    EXPECT_EQ(unrd_decode(enc, dec, strlen(s)), nullptr); // no room for the NUL
  }
  char dec[64];
  // A bare prefix is an empty body, and "a b" contains a character outside the alphabet.
  EXPECT_EQ(unrd_decode("$9$", dec, sizeof dec), nullptr);
  EXPECT_EQ(unrd_decode("$9$a b", dec, sizeof dec), nullptr);
  // A text without the "$9$" prefix is refused.
  EXPECT_EQ(unrd_decode("secret", dec, sizeof dec), nullptr);
}

TEST(Unrd, EightNeedsTheRightPassword) {
  // A NULL password acts as the empty one.
  for (const char *pw : {(const char *)nullptr, "master", "other"}) {
    for (const char *s : kSecrets) {
      char enc[1024], dec[512];
      ASSERT_NE(unrd_encode_password(pw, s, enc, sizeof enc), nullptr);
      ASSERT_EQ(strncmp(enc, "$8$", 3), 0);
      EXPECT_TRUE(strlen(s) <= 4 || strstr(enc, s) == nullptr);
      EXPECT_EQ(unrd_decode_password(pw, enc, dec, sizeof dec), 1);
      EXPECT_STREQ(dec, s);
      const char *wrong = pw && !strcmp(pw, "master") ? "other" : "master";
      EXPECT_EQ(unrd_decode_password(wrong, enc, dec, sizeof dec), 0);
      // Every failure after the prefix check leaves dst empty.
      EXPECT_STREQ(dec, "");
      // The second-to-last character lies inside the tag, so tag verification fails.
      enc[strlen(enc) - 2] = enc[strlen(enc) - 2] == 'Q' ? 'z' : 'Q'; // tampered
      EXPECT_EQ(unrd_decode_password(pw, enc, dec, sizeof dec), 0);
    }
  }
}

} // namespace
