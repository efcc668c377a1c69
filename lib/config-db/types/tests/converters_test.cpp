// Text-kept types: addresses, interface names, strings, identifiers,
// communities, secrets, times, unions, group patterns and variables, the
// parse driver's checks and the table's own rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_root.h"
#include "test_support.h"
#include "ddl_util.h"
#include "unrd.h"

namespace {

using tavix::varnel_test::node;
using tavix::varnel_test::parse;
using tavix::varnel_test::render;

// Reads the stored bytes as a C string, so it relies on the stored value ending in a terminator.
std::string stored_text(const tavix::varnel_test::Stored &s) {
  return reinterpret_cast<const char *>(s.bytes.data());
}

struct TextCase {
  const char *node, *text;
  uint32_t flags;
  int rc;
  const char *want; // stored text, or the message on failure
};

// Each case is parsed with its flags; the return code must match, then a failure compares the
// error message and a success the stored text.
void run(const std::vector<TextCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.node) + " '" + c.text + "'");
    tavix::varnel_test::Stored s = parse(node(c.node), c.text, c.flags);
    // ASSERT_EQ inside a helper returns from run only, so the first wrong return code skips the
    // rest of that list while the test goes on.
    ASSERT_EQ(s.rc, c.rc) << s.error;
    if (c.rc) {
      EXPECT_EQ(s.error, c.want);
    } else {
      EXPECT_EQ(stored_text(s), c.want);
    }
  }
}

TEST(TypeTable, NamesSizesAndEntrySelection) {
  // The type-name table has no entry at indexes 80 and 83, while the XSD and YANG tables name 81
  // and 80.
  EXPECT_STREQ(ddl_type_names[81], "TYPE_TIME_OF_DAY");
  EXPECT_STREQ(ddl_type_names[82], "TYPE_DATE");
  EXPECT_EQ(ddl_type_names[80], nullptr);
  EXPECT_EQ(ddl_type_names[83], nullptr);
  EXPECT_STREQ(xsd_type_names[81], "time-of-day");
  EXPECT_STREQ(yang_type_names[80], "union");
  // The table's size for the unit wildcard stays 2 although its stored length, checked below, is
  // 4.
  EXPECT_EQ(type_info[TYPE_INTERFACE_UNIT_WILDCARD].ti_size, 2u);
  EXPECT_STREQ(type_info[TYPE_TYPEDEF].ti_ctype, "Typedef statement");
  EXPECT_EQ(type_info[83].ti_to_string, nullptr);
  EXPECT_EQ(ddl_type_bits[0].bit, 3u);
  EXPECT_STREQ(ddl_type_bits[1].name, "uint");
  ddl_node_t *g = node("group-key");
  // One group-key node selects three entries by flags: glob variable with both flags, group glob
  // with DTF_GROUPS, and its own interface-name type with DTF_VARIABLE alone, since its model is
  // not one that selects the variable entry.
  EXPECT_EQ(ddl_type_entry_for(g, DTF_GROUPS | DTF_VARIABLE), &type_info[TYPE_GLOB_VARIABLE]);
  EXPECT_EQ(ddl_type_entry_for(g, DTF_GROUPS), &type_info[TYPE_GROUP_GLOB]);
  EXPECT_EQ(ddl_type_entry_for(node("var"), DTF_VARIABLE), &type_info[TYPE_VARIABLE]);
  EXPECT_EQ(ddl_type_entry_for(g, DTF_VARIABLE), &type_info[TYPE_INTERFACE_NAME]);
  EXPECT_EQ(ddl_type_data_length(node("string"), nullptr), 0);
  // A fixed-size type gives its table size whatever the value bytes hold.
  EXPECT_EQ(ddl_type_data_length(node("uint64"), "12345678"), 8);
  // The wildcard's value is a 32-bit word: its stored length keeps all of it.
  EXPECT_EQ(ddl_type_data_length(node("unit-wildcard"), "1234"), 4);
  char buf[16];
  uint32_t fl = 0;
  int len;
  // Bits refuse both parsing and sizing with 1, as does the object entry's to-length converter.
  EXPECT_EQ(type_info[TYPE_BITS].ti_from_string(node("bits"), buf, 16, &fl, "1", nullptr, 0), 1);
  EXPECT_EQ(type_info[TYPE_BITS].ti_from_length(node("bits"), "1", &fl, &len), 1);
  EXPECT_EQ(type_info[TYPE_OBJECT].ti_to_length(node("bits"), buf, &len, 0), 1);
}

TEST(Enumerations, ChoicesByStoredValue) {
  uint32_t v = 0;
  // A stored number maps back to its choice: 0 and 4294967295 have named choices, 5 has none.
  EXPECT_STREQ(ddl_node_name(ddl_node_from_enum_value(node("named"), &v)), "auto");
  v = 4294967295u;
  EXPECT_STREQ(ddl_node_name(ddl_node_from_enum_value(node("named"), &v)), "unlimited");
  v = 5;
  EXPECT_EQ(ddl_node_from_enum_value(node("named"), &v), nullptr);
  EXPECT_EQ(ddl_type_enum_child(node("enumstr"), "beta"), node("enumstr/beta"));
  EXPECT_EQ(ddl_type_enum_child(node("enumstr"), "a"), nullptr); // aliases select only when storing
}

TEST(Addresses, CanonicalTextsAndRefusals) {
  // DTF_KEY zero-pads each IPv4 octet to three digits, IPv6 hex digits are lowered, and a prefix
  // given without length takes /32 for IPv4 or /128 for IPv6.
  run({
      {"ipv4addr", "10.1.2.3", 0, 0, "10.1.2.3"},
      {"ipv4addr", "10.1.2.3", DTF_KEY, 0, "010.001.002.003"},
      {"ipv6addr", "FE80::A:B", 0, 0, "fe80::a:b"},
      {"ipv6addr", "1::ABC", 0, 0, "1::abc"},
      {"ipv6addr", "FE80::AB", 0, 0, "fe80::ab"},
      {"ipv6addr", "FE80:1:2:3:4::AB", 0, 0, "fe80:1:2:3:4::ab"},
      {"ipv6addr", "ABCD:EF01:2345:6789:aBcD:Ef01:2345:678F", 0, 0,
       "abcd:ef01:2345:6789:abcd:ef01:2345:678f"},
      {"ipv6addr", "::FFFF:1.2.3.4", 0, 0, "::ffff:1.2.3.4"},
      {"ipv6addr", "1.2.3.4", 0, 1, "invalid ipv6 address : 1.2.3.4"},
      {"ipv6prefix", "2001:DB8::", 0, 0, "2001:db8::/128"},
      {"ipv6prefix", "2001:DB8::/32", 0, 0, "2001:db8::/32"},
      {"ipprefix", "10.0.0.0/8", 0, 0, "10.0.0.0/8"},
      {"ipprefix", "10.0.0.1", 0, 0, "10.0.0.1/32"},
      {"ipprefix-mandatory", "10.0.0.1", 0, 1, "prefix length required: 10.0.0.1"},
      {"ipaddr", "a b", 0, 1, "invalid ip address or hostname: a b"},
      {"ip-or-if", "a;b", 0, 1, "invalid ip address, interface name or hostname: a;b"},
      {"ip-or-if", "ge-0/0/1.0", 0, 0, "ge-0/0/1.0"},
      {"hostname", "some-host", DTF_NO_RESOLVE, 0, "some-host"},
      {"ipaddr", "no-such-host.invalid", DTF_KEEP_NAME, 0, "no-such-host.invalid"},
      {"ipaddr", "no-such-host.invalid", 0, 1, "could not resolve name: no-such-host.invalid"},
      {"areaid", "12", 0, 0, "0.0.0.12"},
  });
  // An empty shown text means only the return code is checked.
  struct V4 {
    const char *node, *text;
    int rc;
    const char *shown;
  } v4[] = {
      {"ipv4prefix", "10.0.0.0/255.0.255.0", 0, "10.0.0.0/255.0.255.0"},
      {"ipv4prefix", "10.0.0.0/255.255.0.0", 0, "10.0.0.0/16"},
      {"ipv4prefix", "10.1.0.0", 0, "10.1.0.0/32"},
      {"ipv4prefix-mandatory", "localhost", 1, ""},
      {"mcast-prefix", "224.0.0.0/3", 1, ""},
      {"mcast-prefix", "224.0.0.0/4", 0, "224.0.0.0/4"},
      {"ipv4prefix", "host.name", 0, ""},
  };
  for (const auto &c : v4) {
    SCOPED_TRACE(c.text);
    tavix::varnel_test::Stored s =
        parse(node(c.node), c.text, std::string(c.text) == "host.name" ? DTF_NO_RESOLVE : 0);
    ASSERT_EQ(s.rc, c.rc) << s.error;
    if (c.rc == 0 && *c.shown) {
      EXPECT_EQ(render(node(c.node), s.bytes.data()), c.shown);
    }
  }
  EXPECT_EQ(parse(node("mcast-prefix"), "224.0.0.0/3").error,
            "multicast prefix length must be at least 4 bits: 224.0.0.0/3");
  // This refusal leaves the error message empty.
  EXPECT_EQ(parse(node("ipv4prefix-mandatory"), "localhost").error, "");
  char t[64] = "10.1.2.3/24";
  EXPECT_EQ(ddl_ip2ipprefix(18, t, sizeof t), 0);
  EXPECT_STREQ(t, "10.1.2.0/24");
  strcpy(t, "2001:db8::1");
  EXPECT_EQ(ddl_ip2ipprefix(49, t, sizeof t), 0);
  EXPECT_STREQ(t, "2001:db8::1/128");
  EXPECT_EQ(ddl_ip2ipprefix(35, t, sizeof t), 35);
}

TEST(Addresses, StoredBinaryEqualsInetPton) {
  for (const char *a : {"0.0.0.0", "192.168.1.254", "255.255.255.255"}) {
    tavix::varnel_test::Stored s = parse(node("ipv4prefix"), a);
    ASSERT_EQ(s.rc, 0);
    uint32_t want;
    inet_pton(AF_INET, a, &want);
    ddl_ipprefix_t p;
    // The first 8 bytes of a stored IPv4 prefix are a ddl_ipprefix_t whose address matches
    // inet_pton's network byte order.
    memcpy(&p, s.bytes.data(), 8);
    EXPECT_EQ(p.ip_addr, want);
  }
}

TEST(Interfaces, NamesAliasesRangesAndWildcards) {
  tavix::testing::TempRoot root;
  // The alias map is written under a temporary root so "uplink" is a known alias: accepted as an
  // interface name, refused as a device.
  root.write_file("/var/etc/if_alias_map", "uplink ge-0/0/1.0\n");
  run({
      {"interface-name", "", 0, 1, "invalid interface name"},
      {"interface-name", "ge-0/0/0.0", 0, 0, "ge-0/0/0.0"},
      {"interface-name", "gigether-1/0/0.5", 0, 0, "ge-1/0/0.5"},
      {"interface-name", "ae0.1", 0, 0, "ae0.1"},
      {"interface-name", "ae0.1", DTF_KEY, 0, "ae00.0000000001"},
      {"interface-name", "at-1/2/3", 0, 0, "at-12-3"},
      {"interface-name", "vt-01/0/0", 0, 0, "vt-01/0/0"},
      {"interface-name", "all", 0, 0, "all"},
      {"interface-unit", "all", 0, 1, "invalid interface type 'all'"},
      {"interface-name", "zz-0/0/0", 0, 1, "invalid interface type 'zz'"},
      {"interface-name", "uplink", 0, 0, "uplink"},
      {"interface-device", "uplink", 0, 1, "invalid interface type 'uplink'"},
      {"interface-name", "node0:ge-0/0/0.0", 0, 0, "node0:ge-0/0/0.0"},
      {"interface-wildcard", "ge-1", 0, 0, "ge-1/*"},
      {"interface-wildcard", "ge-1/2", 0, 0, "ge-1/2/*"},
      {"interface-wildcard", "ge", 0, 0, "ge-*"},
      {"interface-device", "ge-0/0/0.0", 0, 1, "unit number not allowed in 'ge-0/0/0.0'"},
  });
  tavix::varnel_test::Stored r = parse(node("ifrange"), "range-one");
  ASSERT_EQ(r.rc, 0) << r.error;
  // An interface range name is reported through the returned flags, with the text stored as given.
  EXPECT_TRUE(r.flags & DTF_IFRANGE_NAME);
  EXPECT_EQ(stored_text(r), "range-one");
  int len;
  uint32_t fl = 0;
  // The length reserved for an interface name depends on g_vqel_root, 60 without it and 188 with
  // it; the global is cleared before the check so a failure leaves later tests unaffected.
  ddl_type_from_length(node("interface-name"), "ge-0/0/0", &fl, &len);
  EXPECT_EQ(len, 60);
  g_vqel_root = 1;
  ddl_type_from_length(node("interface-name"), "ge-0/0/0", &fl, &len);
  g_vqel_root = 0;
  EXPECT_EQ(len, 188);
}

TEST(Strings, LengthsMatchesEnumerationsAndForms) {
  // Length ranges count leading spaces ("  abcd" is 6), an enumeration alias stores its full name
  // ("a" as "alpha"), and DTF_LENIENT lets a pattern mismatch through and cuts "junk" to "jun" on
  // the mpls node.
  run({
      {"lenstr", "abc", 0, 1, "Length 3 is not within range (4..8)"},
      {"lenstr", "  abcd", 0, 0, "  abcd"},
      {"enumstr", "a", 0, 0, "alpha"},
      {"enumstr", "gamma", 0, 0, "gamma"},
      {"matched", "abc", 0, 0, "abc"},
      {"matched", "ABC1", 0, 1, "matched: 'ABC1': lower case only"},
      {"notmatched", "badly", 0, 1, "notmatched: 'badly': must not start with bad"},
      {"notmatched", "goodly", 0, 0, "goodly"},
      {"matched", "ABC1", DTF_LENIENT, 0, "ABC1"},
      {"mpls", "junk", DTF_LENIENT, 0, "jun"},
      {"xsd", "ab1", 0, 0, "ab1"},
      {"xsd", "ab12", 0, 1, "xsd: 'ab12': invalid value"},
      {"xsd", "xab1", 0, 1, "xsd: 'xab1': invalid value"},
      {"choice", "y", 0, 1, "choice: 'y': invalid value"},
      {"regex", "a[b", 0, 1, "Unmatched [, [^, [:, [., or [="},
      {"regex", "^[0-9]{1,3}(\\.[0-9]{1,3}){3}$", 0, 0, "^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"},
      {"regex", "((a+)+)+", 0, 1, "regular expression repeats too often: ((a+)+)+"},
      {"regex", "(a{1000}){1000}", 0, 1, "regular expression repeats too often: (a{1000}){1000}"},
      {"atm", "0.0", 0, 1, "VPI and VCI cannot both be zero"},
      {"atm", "256.5", 0, 1, "VPI value 256.5 is not within range (0..255)"},
      {"atm", "5", 0, 0, "5"},
      {"atm", "1.", 0, 1, "missing VCI value"},
      {"atm", "1.65536", 0, 1, "VCI value 1.65536 is not within range (0..65535)"},
      {"vlan", "10-5", 0, 1, "end id cannot be smaller than start id"},
      {"vlan", "4095", 0, 1, "start id '4095' exceeds max value of 4094"},
      {"vlan", "1-4094", DTF_KEY, 0, "00000001-00004094"},
      {"vlan", "1-", 0, 1, "missing VLAN value"},
      {"vlan", "x", 0, 1, "invalid start id: x"},
      {"community", "65536:1", 0, 1, "invalid native community"},
      {"community", "0x10:0x20", 0, 0, "0x10:0x20"},
      {"community", "*:5", 0, 0, "*:5"},
      {"community", "5", 0, 1, "invalid native community"},
      {"community", "large:1:*:3", 0, 0, "large:1:*:3"},
      {"community", "large:1:2", 0, 1, "invalid large community"},
      {"community", "large:1:2:3:4", 0, 1, "invalid large community"},
      {"sysid", "1921.6800.1001", 0, 0, "1921.6800.1001"},
      {"sysid", "1:2:3", 0, 0, "0001.0002.0003"},
      {"sysid", "12345.1.1", 0, 1, "invalid value '12345' in sysid '12345.1.1'"},
      {"sysid", "100000000.1.1", 0, 1, "invalid value '10000' in sysid '100000000.1.1'"},
      {"sysid", "1.2", 0, 1, "invalid sysid: 1.2"},
      {"sysid", "1.2.3.4", 0, 1, "invalid sysid: 1.2.3.4"},
      {"mac", "00-11-22-AA-BB-CC", 0, 0, "00:11:22:aa:bb:cc"},
      {"mac-unicast", "01:00:5e:00:00:01", 0, 1, "not a unicast mac address '01:00:5e:00:00:01'"},
  });
  tavix::varnel_test::Stored s = parse(node("string"), "abcdefgh");
  char small[4];
  char err[64] = "";
  uint32_t fl = 0;
  // An 8-character string parsed into 4 bytes succeeds with its first 3 characters and a warning
  // in err, so a cut plain string is not a failure.
  EXPECT_EQ(ddl_type_from_string_flags(node("string"), small, sizeof small, &fl, "abcdefgh", err,
                                       sizeof err),
            0);
  EXPECT_STREQ(small, "abc");
  EXPECT_STREQ(err, "string is truncated");
  int len;
  // An isoaddr reports length 0 for "junk" and still returns 0.
  EXPECT_EQ(ddl_type_from_length(node("isoaddr"), "junk", &fl, &len), 0);
  EXPECT_EQ(len, 0);
  // A 10-character sysid text reserves 16 bytes while a 19-character one reserves its length + 1,
  // 20.
  ddl_type_from_length(node("sysid"), "0123456789abcdefghi", &fl, &len);
  EXPECT_EQ(len, 20);
  ddl_type_from_length(node("sysid"), "0123456789", &fl, &len);
  EXPECT_EQ(len, 16);
}

TEST(Strings, PolicyAlgebraAndCommunityDisplay) {
  const char *stored = "\"a\" & \"b c\" | \"d";
  // Quotes are dropped from words that need none unless DTF_RAW_TEXT asks for the stored text.
  EXPECT_EQ(render(node("policy"), stored), "a & \"b c\" | d");
  EXPECT_EQ(render(node("policy"), stored, DTF_RAW_TEXT), stored);
  tavix::varnel_test::Stored c = parse(node("community"), "no-export");
  // A well-known community name is stored as its number pair and rendered back by name, except in
  // the daemon form, which shows the numbers.
  EXPECT_EQ(stored_text(c), "65535:65281");
  EXPECT_EQ(render(node("community"), c.bytes.data()), "no-export");
  EXPECT_EQ(render(node("community"), c.bytes.data(), DTF_DAEMON_FORM), "65535:65281");
  EXPECT_EQ(ddl_type_expand_community(nullptr, node("community"), "no-", 0), 4);
  EXPECT_EQ(ddl_type_expand_community(nullptr, node("community"), "6", 0), 1);
  EXPECT_EQ(ddl_type_expand_community(nullptr, node("community"), "", 0), 6);
}

TEST(Canonical, LengthOnlyAndGroupsAndVariables) {
  int len = 0;
  uint32_t fl = 0;
  // A null destination asks for the length only: "ge-01/0/0.0" needs its canonical form
  // "ge-1/0/0.0" plus 1, 11.
  ASSERT_EQ(
      ddl_canonical_form(node("interface-name"), "ge-01/0/0.0", &fl, &len, nullptr, 0, nullptr, 0),
      0);
  EXPECT_EQ(len, int(strlen("ge-1/0/0.0")) + 1);
  // Under DTF_GROUPS a bracketed pattern is kept, closed if unclosed, and a plain name is
  // canonicalized as an interface; under DTF_VARIABLE a "$" name is kept and a number is stored in
  // decimal, "0x10" as "16".
  run({
      {"group-key", "<ge-*>", DTF_GROUPS, 0, "<ge-*>"},
      {"group-key", "<ge-*", DTF_GROUPS, 0, "<ge-*>"},
      {"group-key", "ge-01/0/0.0", DTF_GROUPS, 0, "ge-1/0/0.0"},
      {"var", "$limit", DTF_VARIABLE, 0, "$limit"},
      {"var", "0x10", DTF_VARIABLE, 0, "16"},
      {"var", "junk", DTF_VARIABLE, 1, "Invalid numeric value: 'junk'"},
  });
  fl = DTF_VARIABLE;
  // "junk" is refused as a number above but is still sized: 6 bytes.
  ddl_type_from_length(node("var"), "junk", &fl, &len);
  EXPECT_EQ(len, 6);
}

TEST(Unions, MembersPatternsAndLengths) {
  // A union value starts with the 2-byte type code of the member that accepted it: the unsigned
  // type for "42", the choice for "unlimited".
  tavix::varnel_test::Stored n = parse(node("union"), "42");
  ASSERT_EQ(n.rc, 0);
  uint16_t code;
  memcpy(&code, n.bytes.data(), 2);
  EXPECT_EQ(code, TYPE_UINT);
  EXPECT_EQ(render(node("union"), n.bytes.data()), "42");
  tavix::varnel_test::Stored l = parse(node("union"), "unlimited");
  memcpy(&code, l.bytes.data(), 2);
  EXPECT_EQ(code, TYPE_CHOICE);
  EXPECT_EQ(render(node("union"), l.bytes.data()), "unlimited");
  tavs_capture_begin();
  uint32_t fl = 0;
  // A text no member accepts is refused and logged; with DTF_NO_RESOLVE it is refused with nothing
  // logged.
  tavix::varnel_test::Stored bad = parse(node("union"), "ABC");
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(std::string(tavs_capture_text()).find("No type match found for union for node union"),
            std::string::npos);
  tavs_capture_end();
  tavs_capture_begin();
  EXPECT_EQ(parse(node("union"), "ABC", DTF_NO_RESOLVE).rc, 1);
  EXPECT_STREQ(tavs_capture_text(), "");
  tavs_capture_end();
  int len;
  // Short texts reserve 10 bytes; the 20-character text reserves 23, its length + 3.
  ddl_type_from_length(node("union"), "ab", &fl, &len);
  EXPECT_EQ(len, 10);
  ddl_type_from_length(node("union"), "abcdefghijklmnopqrst", &fl, &len);
  EXPECT_EQ(len, 23);
  // A member value longer than the text + 3 is not cut.
  tavix::varnel_test::Stored big = parse(node("union64"), "18446744073709551615");
  ASSERT_EQ(big.rc, 0);
  EXPECT_EQ(render(node("union64"), big.bytes.data()), "18446744073709551615");
  ddl_type_from_length(node("union64"), "1", &fl, &len);
  EXPECT_EQ(len, 10);
}

TEST(Times, FormsAndIso8601) {
  // UTC makes rendered offsets "+0000", so the expected texts hold in any host zone.
  setenv("TZ", "UTC", 1);
  tzset();
  run({
      {"time", "junk", 0, 1, "Invalid time specification"},
      {"date", "junk", 0, 1, "Invalid date specification"},
      {"time-iso", "2024-01-05Tx", 0, 1, "Invalid time specification"},
  });
  tavix::varnel_test::Stored a = parse(node("time-iso"), "2024-01-05T12:30:45Z");
  ASSERT_EQ(a.rc, 0);
  // The same stored second renders in ISO 8601 or in the dotted "time" form; the two date forms
  // differ in zero padding.
  EXPECT_EQ(render(node("time-iso"), a.bytes.data()), "2024-01-05T12:30:45+0000");
  EXPECT_EQ(render(node("time"), a.bytes.data()), "2024-1-5.12:30:45 +0000");
  tavix::varnel_test::Stored d = parse(node("date-iso"), "2024-1-5");
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(render(node("date-iso"), d.bytes.data()), "2024-01-05");
  EXPECT_EQ(render(node("date"), d.bytes.data()), "2024-1-5");
  tavix::varnel_test::Stored t = parse(node("tod"), "12:30:00 +0000");
  ASSERT_EQ(t.rc, 0);
  EXPECT_EQ(render(node("tod"), t.bytes.data()), "12:30:00 +0000");
}

// A stored time may hold any second: the far ends render their year or
// fail, never overflow.
TEST(Times, StoredSecondsAtTheFarEnds) {
  setenv("TZ", "UTC", 1);
  tzset();
  // The last second whose year the C library can still represent.
  int64_t lo = 0, hi = INT64_MAX / 2;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo + 1) / 2;
    time_t t = time_t(mid);
    struct tm tm;
    if (gmtime_r(&t, &tm))
      lo = mid;
    else
      hi = mid - 1;
  }
  struct Case {
    const char *node;
    int64_t value;
    const char *want;
  } cases[] = {
      {"time", lo, "2147485547-12-31.23:59:59 +0000"},
      {"time-iso", lo, "2147485547-12-31T23:59:59+0000"},
      {"date", lo, "2147485547-12-31"},
      {"date-iso", lo, "2147485547-12-31"},
      {"time", INT64_MAX, "<fail>"},
      {"date", INT64_MIN, "<fail>"},
  };
  // Each case expects either the year of lo or render's failure text, so the far ends neither wrap
  // nor overflow.
  for (const auto &c : cases)
    EXPECT_EQ(render(node(c.node), &c.value), c.want) << c.node << " " << c.value;
}

TEST(Times, Iso8601AgreesWithTimegmAcrossZones) {
  struct Case {
    const char *text;
    int y, mo, d, h, mi, s;
    long off;
  } cases[] = {
      {"2024-01-05T12:30:45Z", 2024, 1, 5, 12, 30, 45, 0},
      {"2024-01-05T12:30:45+0530", 2024, 1, 5, 12, 30, 45, 19800},
      {"2024-01-05T12:30:45+05:30", 2024, 1, 5, 12, 30, 45, 19800},
      {"20240105 12:30:45.5-0330", 2024, 1, 5, 12, 30, 45, -12600},
      {"2024-1-5_1230+01", 2024, 1, 5, 12, 30, 0, 3600},
      {"0069-01-01T00:00Z", 1969, 1, 1, 0, 0, 0, 0},
      {"0068-01-01T00:00Z", 2068, 1, 1, 0, 0, 0, 0},
  };
  // Each text is read under three zones: a zoned text must give the same second whatever TZ is,
  // timegm of its fields less the offset, so "+0530" takes off 19800 seconds; the years 0069 and
  // 0068 read as 1969 and 2068.
  for (const char *tz : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.text);
      tavix::varnel_test::Stored s = parse(node("time-iso"), c.text);
      ASSERT_EQ(s.rc, 0) << s.error;
      struct tm tm = {};
      tm.tm_year = c.y - 1900, tm.tm_mon = c.mo - 1, tm.tm_mday = c.d;
      tm.tm_hour = c.h, tm.tm_min = c.mi, tm.tm_sec = c.s;
      int64_t got;
      memcpy(&got, s.bytes.data(), 8);
      EXPECT_EQ(got, int64_t(timegm(&tm)) - c.off);
      // Rendered in local time and read back to the same second.
      std::string text = render(node("time-iso"), s.bytes.data());
      tavix::varnel_test::Stored back = parse(node("time-iso"), text);
      EXPECT_EQ(back.bytes, s.bytes) << text;
    }
  }
  // TZ goes back to UTC so the checks that follow and later tests do not run under the last zone.
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm tm;
  int us = -1;
  // ".5" after the seconds comes back as 500000 microseconds, and the returned pointer rests on
  // the terminator.
  const char *e = iso8601_parse_date_time("12:30:45.5", &tm, &us);
  EXPECT_EQ(*e, 0);
  EXPECT_EQ(us, 500000);
  EXPECT_EQ(tm.tm_hour, 12);
  int v, nd;
  // A run of three digits where two are allowed is no match: nd is 0 and the input pointer comes
  // back unchanged.
  const char *p = iso8601_parse_digits("123:4", ':', &v, &nd, 2, 2, 2, -1);
  EXPECT_EQ(nd, 0);
  EXPECT_STREQ(p, "123:4");
}

// Rendered times read back to the same second in every zone: offsets between
// -1 h and 0 keep their sign, and an ISO 8601 time without zone takes the
// offset in force on its own date, not today's. The zones are POSIX rules, so
// no time-zone database is needed.
TEST(Times, RenderedTextReadsBackInEveryZone) {
  struct Zone {
    const char *tz;
    const char *offset_1700000000; // offset text of 2023-11-14 22:13:20Z
  } zones[] = {
      {"UTC0", "+0000"},
      {"XXX0:30", "-0030"},                    // negative, under an hour
      {"NST3:30NDT,M3.2.0,M11.1.0", "-0330"},  // negative, with summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", "+0100"}, // summer time
      {"IST-5:30", "+0530"},
  };
  // Winter, summer, the epoch, and a second just before a change to summer time.
  const int64_t seconds[] = {1700000000, 1720000000, 0, 1711846799, 86399};
  for (const Zone &z : zones) {
    setenv("TZ", z.tz, 1);
    // POSIX TZ offsets count west as positive, so "XXX0:30" is 30 minutes behind UTC and renders
    // as "-0030".
    tzset();
    int64_t t0 = 1700000000;
    EXPECT_NE(render(node("time"), &t0).find(z.offset_1700000000), std::string::npos) << z.tz;
    for (int64_t t : seconds) {
      for (const char *n : {"time", "time-iso"}) {
        std::string text = render(node(n), &t);
        SCOPED_TRACE(std::string(z.tz) + " " + n + " " + text);
        tavix::varnel_test::Stored back = parse(node(n), text);
        ASSERT_EQ(back.rc, 0) << back.error;
        int64_t got;
        memcpy(&got, back.bytes.data(), 8);
        EXPECT_EQ(got, t);
        // The same clock reading without its zone means local time on that date.
        std::string local = text.substr(0, text.size() - 5);
        while (!local.empty() && local.back() == ' ')
          local.pop_back();
        if (std::string(n) == "time-iso") {
          tavix::varnel_test::Stored bare = parse(node(n), local);
          ASSERT_EQ(bare.rc, 0) << bare.error;
          memcpy(&got, bare.bytes.data(), 8);
          EXPECT_EQ(got, t) << local;
        }
      }
    }
  }
  setenv("TZ", "XXX0:30", 1);
  tzset();
  int64_t t = 1700000000;
  // 22:13:20Z less 30 minutes is 21:43:20, shown with its -0030 offset.
  EXPECT_EQ(render(node("time-iso"), &t), "2023-11-14T21:43:20-0030");
  EXPECT_EQ(render(node("tod"), &t), "21:43:20 -0030");
  setenv("TZ", "UTC", 1);
  tzset();
}

// Texts with a zone are counted in UTC by the reader itself; the count must
// be timegm's for every field it can read, month ends and leap days included
// (a day past the month's end runs on), and timegm's -1 stays a refusal.
TEST(Times, ZonedTextsAgreeWithTimegm) {
  // Years 0 to 9999, every month, days 29 to 31 even where the month is shorter, three clocks
  // including a leap second of 60, and four zone texts: 14 × 12 × 5 × 3 × 4 = 10080 texts, each
  // against timegm less the zone offset.
  const int years[] = {0, 1, 399, 400, 1600, 1899, 1900, 1969, 1970, 2000, 2023, 2024, 2100, 9999};
  const int days[] = {1, 28, 29, 30, 31};
  const char *clocks[] = {"00:00:00", "12:30:45", "23:59:60"};
  const struct {
    const char *text;
    long off;
  } zones[] = {{"Z", 0}, {"+0530", 19800}, {"-08:00", -28800}, {"UTC", 0}};
  for (int y : years)
    for (int mo = 1; mo <= 12; mo++)
      for (int d : days)
        for (const char *clock : clocks)
          for (const auto &z : zones) {
            char text[64];
            snprintf(text, sizeof text, "%04d-%d-%d.%s %s", y, mo, d, clock, z.text);
            SCOPED_TRACE(text);
            struct tm tm = {};
            tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
            sscanf(clock, "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
            time_t want = timegm(&tm);
            EXPECT_EQ(tavix_getdate_restricted(text, 0, 0),
                      want == time_t(-1) ? time_t(-1) : want - z.off);
          }
  // One second before the epoch counts to -1, the same value as a refusal.
  EXPECT_EQ(tavix_getdate_restricted("1969-12-31 23:59:59 +0000", 0, 0), time_t(-1));
  // The epoch written one hour east of UTC counts to -3600.
  EXPECT_EQ(tavix_getdate_restricted("1970-1-1.00:00:00 +0100", 0, 0), time_t(-3600));
}

TEST(Secrets, FormsMasterPasswordAndNoClearTextInLogs) {
  const std::string plain = "Sup3r-secret-value";
  tavix::testing::LogCapture logs;
  tavs_capture_begin();
  // Every debug bit is set so that any logging of the secret would be captured and caught at the
  // end.
  ddl_debug = 0xffffffffu;
  tavix::varnel_test::g_master_password.clear();
  // With no master password a plain text is stored in the keyless "$9$" form; the normal form
  // shows the encoded text and only the daemon form shows the secret.
  tavix::varnel_test::Stored nine = parse(node("secret"), plain);
  ASSERT_EQ(nine.rc, 0);
  EXPECT_EQ(stored_text(nine).rfind("$9$", 0), 0u);
  EXPECT_EQ(render(node("secret"), nine.bytes.data()), stored_text(nine));
  EXPECT_EQ(render(node("secret"), nine.bytes.data(), DTF_DAEMON_FORM), plain);
  // A trailing ";" after a "$9$" text is dropped on storing.
  tavix::varnel_test::Stored as_given = parse(node("secret"), stored_text(nine) + ";");
  EXPECT_EQ(stored_text(as_given), stored_text(nine));
  std::string bad = stored_text(nine);
  // Replaces a character inside the encoded body, so the alphabet check must refuse it, naming
  // only that character.
  bad[4] = '!';
  EXPECT_EQ(parse(node("secret"), bad).error, "secret: invalid character '!'");
  EXPECT_EQ(parse(node("secret-len"), "abc").error, "Length 3 is not within range (6..64)");
  // short9 holds "abc" encoded; the length rule still sees 3.
  tavix::varnel_test::Stored short9 = parse(node("secret"), "abc");
  EXPECT_EQ(parse(node("secret-len"), stored_text(short9)).error,
            "Length 3 is not within range (6..64)");
  tavix::varnel_test::Stored mismatch = parse(node("secret-match"), "UPPER-" + plain);
  EXPECT_EQ(mismatch.rc, 1);
  // A mismatched secret is refused without its text in the message.
  EXPECT_EQ(mismatch.error.find(plain), std::string::npos);
  EXPECT_EQ(mismatch.error, "secret-match: invalid value");

  tavix::varnel_test::g_master_password = "m4ster";
  tavix::varnel_test::Stored eight = parse(node("secret"), plain);
  ASSERT_EQ(eight.rc, 0);
  EXPECT_EQ(stored_text(eight).rfind("$8$", 0), 0u);
  EXPECT_EQ(render(node("secret"), eight.bytes.data(), DTF_DAEMON_FORM), plain);
  // Once a master password is set, a keyless text is re-encoded as "$8$".
  tavix::varnel_test::Stored from9 = parse(node("secret"), stored_text(nine));
  EXPECT_EQ(stored_text(from9).rfind("$8$", 0), 0u);
  // A "$8$" text made under no password is re-encoded under the master one.
  char nopw[512];
  ASSERT_NE(unrd_encode_password(nullptr, plain.c_str(), nopw, sizeof nopw), nullptr);
  tavix::varnel_test::Stored re = parse(node("secret"), nopw);
  ASSERT_EQ(re.rc, 0);
  // A "$8$" text made under no password differs once stored, yet still decodes to the same secret.
  EXPECT_NE(stored_text(re), nopw);
  EXPECT_EQ(render(node("secret"), re.bytes.data(), DTF_DAEMON_FORM), plain);
  // One made under the current master password is kept as given.
  tavix::varnel_test::Stored keep = parse(node("secret"), stored_text(eight));
  EXPECT_EQ(stored_text(keep), stored_text(eight));
  tavix::varnel_test::g_master_password = "other";
  // Under another master password the stored "$8$" text opens under neither key.
  EXPECT_EQ(parse(node("secret"), stored_text(eight)).error, "secret: invalid encoded string");
  tavix::varnel_test::g_master_password.clear();
  ddl_debug = 0;
  std::string log = tavs_capture_text();
  tavs_capture_end();
  // The secret must appear in neither the captured output nor the log.
  EXPECT_EQ(log.find(plain), std::string::npos) << log;
  EXPECT_FALSE(logs.contains(plain));
}

TEST(Completion, RangeTextsAndXmlDescription) {
  tavs_capture_begin();
  // Completion prints each node's range: numeric bounds for "ranged", length bounds in XML for
  // "lenstr", and an empty range for "norange".
  EXPECT_EQ(tavs_expand(nullptr, node("ranged"), nullptr, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(
      tavs_expand_complete(nullptr, nullptr, node("lenstr"), nullptr, nullptr, nullptr, nullptr, 0),
      1);
  EXPECT_EQ(tavs_expand_complete(nullptr, nullptr, node("norange"), nullptr, nullptr, nullptr,
                                 nullptr, 0),
            1);
  std::string log = tavs_capture_text();
  tavs_capture_end();
  EXPECT_NE(log.find("name=ranged help= units= range=-10..10"), std::string::npos) << log;
  EXPECT_NE(
      log.find("<type>TYPE_STRING</type>\n<range-min>4</range-min>\n<range-max>8</range-max>"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("name=norange help= units= range= "), std::string::npos) << log;
}

// The length range a text type shows is the one ddl_type_check_length
// checks: words 0 and 1 of the range record, whatever word 2 holds.
TEST(Completion, TextLengthRangeShowsTheCheckedWords) {
  dsf_entry_t *e = dsf_find_field(node("lenstr"), DSF_RANGE);
  ASSERT_NE(e, nullptr);
  auto *rec = static_cast<ddl_range_t *>(ddl_sptr(&e->dsf_value));
  ASSERT_NE(rec, nullptr);
  // The third word is restored before any assertion, so a failure cannot leave the record altered
  // for other tests.
  uint32_t saved = rec->dr_w[2];
  rec->dr_w[2] = 99;
  tavs_capture_begin();
  tavs_expand_complete(nullptr, nullptr, node("lenstr"), nullptr, nullptr, nullptr, nullptr, 0);
  std::string log = tavs_capture_text();
  tavs_capture_end();
  char err[128];
  int too_long = ddl_type_check_length(node("lenstr"), "123456789", err, sizeof err);
  rec->dr_w[2] = saved;
  EXPECT_NE(log.find("<range-min>4</range-min>\n<range-max>8</range-max>"), std::string::npos)
      << log;
  EXPECT_EQ(too_long, 1);
  EXPECT_STREQ(err, "Length 9 is not within range (4..8)");
}

TEST(Secrets, LenientNeverStoresASecretAsWritten) {
  char small[8] = {};
  // DTF_LENIENT with a destination of 8 bytes: the call must fail, and whatever dst then holds
  // must not contain the written plain text.
  uint32_t fl = DTF_LENIENT;
  char err[64];
  EXPECT_NE(ddl_type_from_string_flags(node("secret"), small, sizeof small, &fl, "clear-text", err,
                                       sizeof err),
            0);
  // strnlen because the destination may hold no terminator.
  EXPECT_EQ(std::string(small, strnlen(small, sizeof small)).find("clear"), std::string::npos);
}

// The XSD pattern check anchors like a schema validator: compare with xmllint
// validating a one-facet schema.
TEST(Patterns, AnchoringAgreesWithXmllint) {
  if (access("/usr/bin/xmllint", X_OK) != 0)
    GTEST_SKIP() << "xmllint not installed";
  tavix::testing::TempRoot root;
  root.write_file(
      "/p.xsd",
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
      "<xs:element name=\"v\"><xs:simpleType><xs:restriction base=\"xs:string\">"
      "<xs:pattern value=\"[a-z]{2}[0-9]\"/></xs:restriction></xs:simpleType></xs:element>"
      "</xs:schema>");
  for (const char *v : {"ab1", "ab12", "xab1", "a1", "zz9", ""}) {
    SCOPED_TRACE(v);
    root.write_file("/v.xml", std::string("<v>") + v + "</v>");
    // xmllint runs in a child with its output discarded, and exit 127 after a failed exec counts
    // the value as invalid; the parser must accept exactly the values xmllint accepts, the empty
    // text included.
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/bin/xmllint", "xmllint", "--noout", "--schema", root.path("/p.xsd").c_str(),
            root.path("/v.xml").c_str(), (char *)nullptr);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    bool valid = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(parse(node("xsd"), v).rc == 0, valid);
  }
}

} // namespace
