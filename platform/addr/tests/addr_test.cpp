// Address parsers against the C library's own parsers, and interface names.
#include <arpa/inet.h>
#include <netinet/ether.h>
#include <string.h>
#include <string>

#include <gtest/gtest.h>

#include "addr.h"
#include "temp_root.h"

namespace {

// inet_pton is the reference: a text it accepts in either family must parse to the same family and
// bytes, and one it refuses in both must be refused here.
TEST(ParseIpaddr, AgreesWithInetPton) {
  const char *texts[] = {"10.1.2.3",
                         "0.0.0.0",
                         "255.255.255.255",
                         "1.2.3",
                         "01.2.3.4",
                         "256.1.1.1",
                         "::",
                         "::1",
                         "fe80::1",
                         "2001:db8::ff:0:1",
                         "::ffff:1.2.3.4",
                         "1:2:3:4:5:6:7:8",
                         "1:2:3:4:5:6:7:8:9",
                         ":::",
                         "abc",
                         "",
                         "1.2.3.4 ",
                         "FE80::A"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    uint8_t want[16], got[16];
    int expect_fam = inet_pton(AF_INET, t, want) == 1    ? ADDR_AF_INET
                     : inet_pton(AF_INET6, t, want) == 1 ? ADDR_AF_INET6
                                                         : -1;
    int fam = 0, hl, len, hm;
    uint8_t m[16];
    // Family 0 lets the parser choose and write the family back; with no error buffer, only the
    // return code is checked.
    int rc = parse_ipaddr(&fam, t, 0, got, 16, &hl, &len, &hm, m, 16, nullptr, 0);
    if (expect_fam < 0) {
      // Either -1 (no address) or -2 (faulty address) counts as a refusal here.
      EXPECT_NE(rc, 0);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(fam, expect_fam);
    // Both sides are in network order, so bytes compare directly: 4 for IPv4, 16 for IPv6.
    EXPECT_EQ(memcmp(want, got, fam == ADDR_AF_INET ? 4 : 16), 0);
  }
}

TEST(ParseIpaddr, PrefixLengthsMasksAndResults) {
  struct Case {
    const char *text;
    int family;
    uint32_t flags;
    int rc, has_length, length, has_mask;
  } cases[] = {
      {"10.0.0.0/8", 0, 0x11, 0, 1, 8, 0},
      {"10.0.0.0", 0, 0x11, 0, 0, 32, 0}, // full width reported
      {"fe80::", 28, 0x11, 0, 0, 128, 0},
      {"10.0.0.0/8", 0, 0, -2, 0, 0, 0},    // no length on an address type
      {"10.0.0.0", 0, 0x13, -2, 0, 0, 0},   // mandatory length
      {"10.0.0.1/8", 0, 0x91, -2, 0, 0, 0}, // host bits
      {"10.0.0.0/33", 0, 0x11, -2, 0, 0, 0},
      {"10.0.0.0/255.0.0.0", 0, 0x19, 0, 0, 32, 1},
      {"10.0.0.0/255.0.0.0", 0, 0x11, -2, 0, 0, 0},
      {"12", 2, 0x20, 0, 0, 32, 0}, // area id
      {"10.1.1.1", 2, 0x100, -2, 0, 0, 0},
      {"224.0.0.5", 2, 0x100, 0, 0, 32, 0},
      {"127.0.0.1", 2, 0x400, -2, 0, 0, 0},
      {"10.1.1.1", 28, 0, -1, 0, 0, 0}, // wrong family: no address
      {"host-name", 0, 0, -1, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Outputs start at -1 so that a field the parser fails to write shows up as a mismatch.
    int fam = c.family, hl = -1, len = -1, hm = -1;
    uint8_t a[16], m[16];
    // err starts empty, so EXPECT_STRNE proves a message was written for every -2.
    char err[128] = "";
    int rc = parse_ipaddr(&fam, c.text, c.flags, a, 16, &hl, &len, &hm, m, 16, err, sizeof err);
    EXPECT_EQ(rc, c.rc);
    if (rc == -2) {
      EXPECT_STRNE(err, "");
    }
    // Length and mask outputs are compared only after a successful parse.
    if (rc == 0) {
      EXPECT_EQ(hl, c.has_length);
      EXPECT_EQ(len, c.length);
      EXPECT_EQ(hm, c.has_mask);
    }
  }
}

TEST(FormatIpaddr, KeyFormSortsLikeAddresses) {
  const char *sorted[] = {"1.2.3.4", "9.0.0.0", "10.0.0.0", "10.0.0.9", "10.0.0.10", "200.1.1.1"};
  std::string prev;
  for (const char *t : sorted) {
    int fam = 0, hl, len, hm;
    uint8_t a[16], m[16];
    ASSERT_EQ(parse_ipaddr(&fam, t, 0, a, 16, &hl, &len, &hm, m, 16, nullptr, 0), 0);
    char key[64];
    ASSERT_GT(format_ipaddr(fam, a, 1, 0, 0, 0, nullptr, key, sizeof key), 0);
    // prev starts empty, and the empty string sorts before any key.
    EXPECT_LT(prev, std::string(key)) << t;
    prev = key;
  }
  char small[4];
  uint8_t a[4] = {10, 0, 0, 1};
  EXPECT_EQ(format_ipaddr(ADDR_AF_INET, a, 0, 0, 0, 0, nullptr, small, sizeof small), -1);
}

TEST(ParseMacAddr, AgreesWithEtherAton) {
  const char *texts[] = {"00:11:22:33:44:55",
                         "0:1:2:3:4:5",
                         "AA:bb:CC:dd:EE:ff",
                         "00:11:22:33:44",
                         "001:1:2:3:4:5",
                         "g0:11:22:33:44:55",
                         ""};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    struct ether_addr want;
    bool ok = ether_aton_r(t, &want) != nullptr;
    uint8_t got[6];
    int plen;
    uint8_t flag;
    int rc = parse_mac_addr(t, 0, got, &plen, &flag, nullptr, 0);
    // Only acceptance must agree; the bytes are compared only when both parsers accept.
    EXPECT_EQ(rc == 0, ok);
    if (ok && rc == 0) {
      EXPECT_EQ(memcmp(got, want.ether_addr_octet, 6), 0);
    }
  }
  uint8_t a[6];
  int plen;
  uint8_t flag;
  // The C library stops after six bytes; a stored value must not carry a tail.
  EXPECT_NE(parse_mac_addr("00:11:22:33:44:55:66", 0, a, &plen, &flag, nullptr, 0), 0);
  // The dotted three-group form is checked on its own, outside the ether_aton_r comparison.
  EXPECT_EQ(parse_mac_addr("0011.2233.4455", 0, a, &plen, &flag, nullptr, 0), 0);
  // A first byte with its low bit set (01) is a multicast address, which kind 2 refuses.
  EXPECT_EQ(parse_mac_addr("01:00:5e:00:00:01", 2, a, &plen, &flag, nullptr, 0), -1);
  // Kind 1 allows "/length", and flag 1 records that a length was given.
  EXPECT_EQ(parse_mac_addr("00:11:22:33:44:55/24", 1, a, &plen, &flag, nullptr, 0), 0);
  EXPECT_EQ(plen, 24);
  EXPECT_EQ(flag, 1);
}

// Absent parts read -1, "*" -3 and a bracket -4; leading zeros are read as decimal ("01" gives 1);
// "ae0" has no dash before its number; "irb" has no number at all; and "all" with 0x20 returns
// early with every part absent.
TEST(ParseInterface, NamesQualifiersAndWildcards) {
  struct Case {
    const char *text;
    uint32_t flags;
    int rc;
    const char *type;
    long long fpc, pic, port, unit;
    int nch;
  } cases[] = {
      {"ge-0/0/0.0", 0, 0, "ge", 0, 0, 0, 0, 0},
      {"xe-01/002/3:4.100", 0, 0, "xe", 1, 2, 3, 100, 1},
      {"ae0", 0, 0, "ae", 0, -1, -1, -1, 0},
      {"irb", 0, 0, "irb", -1, -1, -1, -1, 0},
      {"ge-*/0", 0x80, 0, "ge", -3, 0, -1, -1, 0},
      {"ge-*/0", 0, -1, "", 0, 0, 0, 0, 0},
      {"ge-0/0/0.0", 0x10, -1, "", 0, 0, 0, 0, 0},
      {"ge-x", 0, -1, "", 0, 0, 0, 0, 0},
      {"", 0, -1, "", 0, 0, 0, 0, 0},
      {"all", 0x20, 0, "all", -1, -1, -1, -1, 0},
      // Member patterns of interface ranges: brackets only with both flags.
      {"ge-0/[1-3]/[0,2]", 0x80080, 0, "ge", 0, -4, -4, -1, 0},
      {"ge-[ 0 - 1 ]/*/5", 0x80080, 0, "ge", -4, -3, 5, -1, 0},
      {"ge-0/0/[1-3]", 0x80, -1, "", 0, 0, 0, 0, 0},
      {"ge-0/0/[1-3]", 0x80000, -1, "", 0, 0, 0, 0, 0},
      {"ge-0/0/5", 0x80000, 0, "ge", 0, 0, 5, -1, 0},
      {"ge-0/0/[1-3", 0x80080, -1, "", 0, 0, 0, 0, 0},
      {"ge-0/[0/1]/2", 0x80080, -1, "", 0, 0, 0, 0, 0},
  };
  // A bracket of 99 characters is a position; one of 100 is refused.
  std::string fits = std::string("ge-0/0/[").append(98, ' ').append("1]");
  // fits holds 98 spaces plus "1" inside the brackets, exactly PIF_BRACKET_MAX characters; over
  // holds one more.
  std::string over = std::string("ge-0/0/[").append(99, ' ').append("1]");
  {
    parse_interface_result_t r;
    // Spaces are allowed inside brackets: only "/", "[" or "]" end the bracketed text early. The
    // parser ignores its second flags argument, here 8.
    EXPECT_EQ(parse_interface(fits.c_str(), 0x80080, 8, &r, nullptr, 0), 0);
    EXPECT_EQ(r.pi_port, PIF_BRACKET);
    EXPECT_NE(parse_interface(over.c_str(), 0x80080, 8, &r, nullptr, 0), 0);
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    parse_interface_result_t r;
    char err[64];
    // On failure the result fields are not compared, since they may be partly filled.
    int rc = parse_interface(c.text, c.flags, 0, &r, err, sizeof err);
    EXPECT_EQ(rc, c.rc);
    if (rc)
      continue;
    EXPECT_STREQ(r.pi_type, c.type);
    EXPECT_EQ(r.pi_fpc, c.fpc);
    EXPECT_EQ(r.pi_pic, c.pic);
    EXPECT_EQ(r.pi_port, c.port);
    EXPECT_EQ(r.pi_unit, c.unit);
    EXPECT_EQ(r.pi_nchannels, c.nch);
  }
  // A qualifier's first level must be letters followed by digits: "ge-0:1" is left whole, and
  // "sfc0-lcc" fails because its second level has no digits.
  struct Q {
    const char *text;
    int rc;
    const char *prefix, *rest;
  } qs[] = {{"node0:ge-0/0/0", 0, "node0", "ge-0/0/0"},
            {"sfc0-lcc1:ge-0/0/0", 0, "sfc0-lcc1", "ge-0/0/0"},
            {"ge-0/0/0:1", 0, "", "ge-0/0/0:1"},
            {"ge-0:1", 0, "", "ge-0:1"},
            {"sfc0-lcc:ge-0/0/0", -1, "", ""}};
  for (const auto &q : qs) {
    SCOPED_TRACE(q.text);
    const char *p = q.text;
    char prefix[129], err[64];
    // When there is no qualifier, prefix is empty and p is unchanged; "sfc0-lcc1" has two levels,
    // within the limit of four.
    EXPECT_EQ(parse_4_level_chassis(&p, prefix, sizeof prefix, err, sizeof err, nullptr), q.rc);
    if (q.rc == 0) {
      EXPECT_STREQ(prefix, q.prefix);
      EXPECT_STREQ(p, q.rest);
    }
  }
}

class AliasMap : public tavix::testing::RootedTest {};

TEST_F(AliasMap, AliasesResolveThroughTheMapFile) {
  // Before the map file exists, the open fails and the answer is simply 0.
  EXPECT_EQ(is_interface_alias("uplink"), 0);
  root_.write_file("/var/etc/if_alias_map", "uplink ge-0/0/1.0\ncore xe-1/0/0.5\n");
  EXPECT_NE(is_interface_alias("uplink"), 0);
  // Only the first column is matched, so an interface name that appears as a target is not an
  // alias.
  EXPECT_EQ(is_interface_alias("ge-0/0/1.0"), 0);
  FILE *f = fopen(root_.path("/var/etc/if_alias_map").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[128] = "core";
  // The same buffer serves as alias and result; this works because the match is copied into a
  // std::string before buf is written.
  EXPECT_EQ(ifalias_to_ifl(buf, buf, sizeof buf, 0, f), 1);
  EXPECT_STREQ(buf, "xe-1/0/0.5");
  // Each lookup rewinds the stream, so reusing f still scans from the start; a miss returns 0
  // before buf is written.
  EXPECT_EQ(ifalias_to_ifl("nope", buf, sizeof buf, 0, f), 0);
  fclose(f);
}

} // namespace
