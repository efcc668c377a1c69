// Numbers, toggles and MPLS labels: the parsers against the C library, the
// texts of every refusal, unit suffixes, named values and key forms.
#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tavix::varnel_test::node;
using tavix::varnel_test::parse;
using tavix::varnel_test::render;

// Each text is run through strtoll with base 0 and through the signed parser, and the two must
// agree on whether the text is accepted and, when it is, on the value.
TEST(NumberParse, AgreesWithStrtoll) {
  const char *texts[] = {"0",
                         "1",
                         "-1",
                         "+7",
                         "0x10",
                         "-0x10",
                         "020",
                         "  42",
                         "9223372036854775807",
                         "-9223372036854775808",
                         "9223372036854775808",
                         "-9223372036854775809",
                         "12abc",
                         "",
                         "-",
                         "0x",
                         "1 ",
                         "077",
                         "089"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    char *end;
    errno = 0;
    long long want = strtoll(t, &end, 0);
    // The reference accepts a text only if strtoll consumed at least one character, stopped at the
    // terminator and did not overflow; so "  42" passes because strtoll skips leading blanks,
    // while "1 " and "12abc" fail on their leftovers.
    bool ok = end != t && *end == 0 && errno != ERANGE;
    int64_t got;
    int rc = ddl_number_parse_signed(t, 0, 1, &got, nullptr, 0);
    // Only acceptance must match; the value is compared just for texts both sides accept, because
    // a rejected text leaves got unset.
    EXPECT_EQ(rc == 0, ok);
    if (ok) {
      EXPECT_EQ(got, want);
    }
  }
}

// Same agreement check for the unsigned parser against strtoull, with the reference tightened
// below so that it matches the parser's rules.
TEST(NumberParse, AgreesWithStrtoull) {
  const char *texts[] = {"0",
                         "18446744073709551615",
                         "18446744073709551616",
                         "0xffffffffffffffff",
                         " 5",
                         "+5",
                         "-5",
                         "1.5",
                         "0777",
                         "08",
                         "abc",
                         "",
                         "0x",
                         "0xg",
                         "+0x1f",
                         "0X1F",
                         "+",
                         "+-5",
                         "\t\v7",
                         "0x10000000000000000",
                         "99999999999999999999999",
                         "+0",
                         "0Z",
                         "1f"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    // Only plain spaces are skipped here; for "\t\v7" strtoull skips the tab and vertical tab
    // itself and yields 7.
    const char *s = t;
    while (*s == ' ')
      s++;
    char *end;
    errno = 0;
    unsigned long long want = strtoull(s, &end, 0);
    // The sign test is needed because strtoull quietly negates: "-5" gives 18446744073709551611
    // with no ERANGE, so without it negatives would count as valid; the *s test rejects an empty
    // or all-space text.
    bool ok = *s && *s != '-' && end != s && *end == 0 && errno != ERANGE;
    uint64_t got;
    int rc = ddl_number_parse_unsigned(t, 0, 1, &got, nullptr, 0);
    EXPECT_EQ(rc == 0, ok);
    if (ok) {
      EXPECT_EQ(got, want);
    }
  }
}

// Parses each text with a named test node and checks either the rendered value or the exact error
// text, so any change of wording in a message breaks this table.
TEST(NumberConvert, TextsAndMessages) {
  struct Case {
    const char *node, *text;
    int rc;
    // On success the rendering can differ from the input: "020" is octal and shows as "16", and
    // "2km" applies both suffixes, 2 * 1024 * 1048576 = 2147483648.
    const char *want; // rendered value, or the message on failure
  } cases[] = {
      {"uint", "0x10", 0, "16"},
      {"uint", "020", 0, "16"},
      {"uint", "08", 1, "Invalid data '8' for octal number"},
      {"uint", "1.5", 1, "Invalid trailing data '.5' for numeric value: '1.5'"},
      {"uint", "1k", 0, "1024"},
      {"uint", "1K", 0, "1024"},
      {"k1000", "1k", 0, "1k"},
      {"uint", "2km", 0, "2147483648"},
      {"uint", "4294967296", 1, "Value 4294967296 is not within range (0..4294967295)"},
      {"uint64", "18446744073709551616", 1, "Invalid numeric value: '18446744073709551616'"},
      {"uint64", "17179869184g", 1, "Invalid numeric value: '17179869184g'"},
      {"sint64", "9007199254740992k", 1, "Invalid numeric value: '9007199254740992k'"},
      {"sint64", "-9007199254740992k", 0, "-9223372036854775808"},
      {"uint64", "0x", 1, "Invalid data 'x' for octal number"},
      {"uint64", "+0xg", 1, "Invalid data 'xg' for octal number"},
      {"uint64", "+", 1, "Invalid numeric value: '+'"},
      {"uint64", "12abc", 1, "Invalid trailing data 'abc' for numeric value: '12abc'"},
      {"uint64", "0X1f", 0, "31"},
      {"uint64", "0x10000000000000000", 1, "Invalid numeric value: '0x10000000000000000'"},
      {"sint", "-5", 0, "-5"},
      {"sint", "2147483648", 1, "Value 2147483648 is not within range (-2147483648..2147483647)"},
      {"sbyte", "-129", 1, "Value -129 is not within range (-128..127)"},
      {"sint", "08", 1, "Invalid data '8' for octal number"},
      {"sint", "-x", 1, "Invalid numeric value: '-x'"},
      {"kilo", "1048576", 0, "1m"},
      {"kilo", "1049600", 0, "1049600"},
      {"kilo", "2147483648", 0, "2g"},
      {"kilo", "1610612736", 0, "1610612736"},
      {"foreign", "1k", 1, "Invalid trailing data 'k' for numeric value: '1k'"},
      {"ranged", "11", 1, "Value 11 is not within range (-10..10)"},
      {"ranged", "-10", 0, "-10"},
      {"equal", "6", 1, "value 6 is not equal to 5"},
      {"norange", "3", 1, "Value 3 is not within range"},
      {"named", "unlimited", 0, "unlimited"},
      {"named", "0", 0, "auto"},
      {"unit-wildcard", "*", 0, "*"},
      {"unit-wildcard", "4294967295", 0, "*"},
      {"unit-wildcard", "70000", 0, "70000"},
      {"unit-wildcard", "-1", 1, "Value -1 is not within range (0..4294967295)"},
      {"enable", "en", 0, "enable"},
      {"enable", "", 0, "enable"},
      {"enable", "on", 0, "enable"},
      {"enable", "no-en", 0, "no-enable"},
      {"enable", "no-", 0, "no-enable"},
      {"enable", "disable", 1, "invalid value for enable: disable"},
      {"mpls", "15", 1, "invalid mpls label: '15'"},
      {"mpls", "16", 0, "16"},
      {"mpls", "1048576", 1, "invalid mpls label: '1048576'"},
      {"mpls", "16x", 1, "invalid mpls label: '16x'"},
      {"mpls", "default-route", 0, "default-route"},
      {"ufloat", "+1", 1, "value must not be signed"},
      {"ufloat", "1e999", 1, "value is out of range"},
      {"ufloat", ".", 1, "nothing to parse"},
      {"ufloat", " 1", 1, "invalid white space at beginning of value"},
      {"ufloat", "x", 1, "first character must be a digit or decimal"},
      {"sfloat", "x", 1, "first character must be a digit, decimal or sign"},
      {"ufloat", "1.5q", 1, "invalid characters at end of value: q"},
      {"ufloat", "11", 1, "Value 11 is not within range (0.5..10.5)"},
      {"ufloat", "2.25", 0, "2.25"},
      {"sfloat", "-2.5e3", 0, "-2.5e3"},
  };
  // The table rows have no numbers of their own, so the trace names the node and the text to show
  // which row failed.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.text);
    tavix::varnel_test::Stored s = parse(node(c.node), c.text);
    // The assertion ends only this iteration of the loop; the streamed error shows why a case that
    // should parse was refused.
    ASSERT_EQ(s.rc, c.rc) << s.error;
    if (c.rc) {
      EXPECT_EQ(s.error, c.want);
    } else {
      // Rendering reads back the stored bytes, so this also checks the round trip; for "kilo"
      // 1048576 shows as "1m" but 1049600, which is 1025 * 1024, stays in digits.
      EXPECT_EQ(render(node(c.node), s.bytes.data()), c.want);
    }
  }
}

// One stored value renders differently depending on the flag: the option text for 4294967295 and
// the XML name for "auto".
TEST(NumberConvert, NamedValuesShowOptionOrXmlName) {
  tavix::varnel_test::Stored s = parse(node("named"), "4294967295");
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(render(node("named"), s.bytes.data(), DTF_OPTION_TEXT), "no limit");
  tavix::varnel_test::Stored z = parse(node("named"), "auto");
  ASSERT_EQ(z.rc, 0);
  EXPECT_EQ(render(node("named"), z.bytes.data(), DTF_XML_NAME), "automatic");
}

// In key form -5, which is 0xfffffffb in two's complement, is stored big-endian with its top bit
// flipped as 7f ff ff fb, and 5 on "unit-wildcard" gets the same flip as 80 00 00 05.
TEST(NumberConvert, KeyFormBytes) {
  tavix::varnel_test::Stored s = parse(node("sint"), "-5", DTF_KEY);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.bytes, (std::vector<unsigned char>{0x7f, 0xff, 0xff, 0xfb}));
  EXPECT_EQ(render(node("sint"), s.bytes.data(), DTF_KEY), "-5");
  tavix::varnel_test::Stored w = parse(node("unit-wildcard"), "5", DTF_KEY);
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.bytes, (std::vector<unsigned char>{0x80, 0x00, 0x00, 0x05}));
}

// Fixed-size values never write past a destination that is too small.
TEST(NumberConvert, SmallDestinationFailsWithoutOverrun) {
  // Nodes of several fixed sizes are covered, including a time and a prefix, so that more than the
  // plain number converters are checked.
  for (const char *n : {"sint", "uint64", "unit-wildcard", "mpls", "time", "ipv4prefix"}) {
    SCOPED_TRACE(n);
    int len = 0;
    uint32_t fl = 0;
    // Each node gets a text it can parse; "20" is valid for every number node and for "mpls",
    // since labels start at 16.
    const char *text = std::string(n) == "time"         ? "2024-1-5.12:00:00 +0000"
                       : std::string(n) == "ipv4prefix" ? "10.0.0.0/8"
                                                        : "20";
    // Asks for the stored length first so the buffer below can be sized from it.
    ASSERT_EQ(ddl_type_from_length(node(n), text, &fl, &len), 0);
    // Four spare bytes filled with 0xee act as a guard band for spotting writes past the end.
    std::vector<unsigned char> buf(size_t(len) + 4, 0xee);
    char err[128];
    // The length passed is one byte short, so the conversion must report failure.
    EXPECT_NE(ddl_type_from_string_flags(node(n), buf.data(), len - 1, &fl, text, err, sizeof err),
              0);
    // Only bytes from the last allowed position onward are checked; bytes before it may have been
    // written before the failure.
    for (size_t i = size_t(len) - 1; i < buf.size(); i++)
      EXPECT_EQ(buf[i], 0xee) << i;
  }
}

// An empty prefix should offer both the default-route keyword and the numeric range, "def" and
// "12" should each match one of them, and a null text should offer nothing.
TEST(Mpls, ExpandOffersDefaultRouteAndRange) {
  // Output is captured so that the printed range line can be searched for after the calls.
  tavs_capture_begin();
  EXPECT_EQ(ddl_type_expand_mpls_label(nullptr, node("mpls"), "", 0), 2);
  EXPECT_EQ(ddl_type_expand_mpls_label(nullptr, node("mpls"), "def", 0), 1);
  EXPECT_EQ(ddl_type_expand_mpls_label(nullptr, node("mpls"), "12", 0), 1);
  EXPECT_EQ(ddl_type_expand_mpls_label(nullptr, node("mpls"), nullptr, 0), 0);
  // The offered range must be 16..1048575, matching the parse cases that refuse 15 and 1048576.
  EXPECT_NE(std::string(tavs_capture_text()).find("range=16..1048575"), std::string::npos);
  tavs_capture_end();
}

} // namespace
