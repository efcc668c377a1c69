// Property tests over generated values of every type: value -> text -> value
// is byte-identical, text -> value -> text is stable after one
// canonicalisation, and key forms sort like the values.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tavix::varnel_test::node;
using tavix::varnel_test::parse;
using tavix::varnel_test::render;

// Every generator and test draws from this one engine. It is seeded with a fixed constant, so a
// run is reproducible. Because it is a function-local static, the values a test receives depend on
// which tests drew before it in the same process.
std::mt19937_64 &rng() {
  static std::mt19937_64 r(20261214);
  return r;
}
// Returns the next raw 64-bit draw. Callers narrow it with casts, reduce it modulo a range, or
// read its bytes.
uint64_t rnd() {
  return rng()();
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte stack buffer and returns a copy. vsnprintf truncates anything longer
// than 255 characters instead of writing past the buffer.
std::string fmt(const char *f, ...) {
  char b[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

// Generated texts for a node, each a valid value.
std::vector<std::string> samples(const std::string &n, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    // Each sample uses one draw. Narrowing casts feed the integer formats, so a low byte of 0x80
    // gives "-128" for sbyte and "128" for ubyte. The bytes of r, read through b in host byte
    // order, feed the address-like formats.
    uint64_t r = rnd();
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
    // A name that matches no branch adds nothing for that draw, so an unknown name returns an
    // empty vector. uint64 and kilo shift r right by r % 40 to spread the magnitudes. The i == 0
    // branches put the keyword form ("*", "default-route") first in each batch.
    if (n == "sbyte")
      out.push_back(fmt("%d", int(int8_t(r))));
    else if (n == "short")
      out.push_back(fmt("%d", int(int16_t(r))));
    else if (n == "sint")
      out.push_back(fmt("%d", int32_t(r)));
    else if (n == "sint64")
      out.push_back(fmt("%lld", (long long)r));
    else if (n == "ubyte")
      out.push_back(fmt("%u", unsigned(uint8_t(r))));
    else if (n == "ushort")
      out.push_back(fmt("%u", unsigned(uint16_t(r))));
    else if (n == "uint")
      out.push_back(fmt("%u", uint32_t(r)));
    else if (n == "uint64" || n == "kilo")
      out.push_back(fmt("%llu", (unsigned long long)(r >> (r % 40))));
    else if (n == "unit-wildcard")
      out.push_back(i == 0 ? "*" : fmt("%u", uint32_t(r) % 0xffffffffu));
    else if (n == "enable")
      out.push_back(r & 1 ? "enable" : "no-enable");
    else if (n == "mpls")
      out.push_back(i == 0 ? "default-route"
                           : fmt("%llu", 16 + (unsigned long long)(r % (1048576 - 16))));
    else if (n == "ipv4addr")
      out.push_back(fmt("%u.%u.%u.%u", b[0], b[1], b[2], b[3]));
    else if (n == "ipv4prefix")
      out.push_back(fmt("%u.%u.%u.%u/%u", b[0], b[1], b[2], b[3], unsigned(b[4] % 33)));
    else if (n == "ipv6addr")
      out.push_back(fmt("%x:%x::%x:%x", b[0] * 256 + b[1], b[2], b[3] * 256 + b[4], b[5]));
    else if (n == "ipv6prefix")
      out.push_back(fmt("%X:%x::%x/%u", b[0] * 256 + b[1] + 1, b[2], b[3], unsigned(b[4] % 129)));
    else if (n == "mac")
      out.push_back(fmt("%X:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]));
    else if (n == "fc")
      out.push_back(fmt("%u.%u.%u", b[0], b[1], b[2]));
    else if (n == "wwn")
      out.push_back(fmt("%x:%x:%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]));
    else if (n == "esi")
      out.push_back(fmt("%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3],
                        b[4], b[5], b[6], b[7], b[0], b[1]));
    else if (n == "isosysid")
      out.push_back(fmt("%02X%02x.%02x%02x.%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]));
    else if (n == "isoaddr")
      out.push_back(
          fmt("49.%04x.%04x.%04x.%04x.00", b[0] * 256u + b[1], b[2] * 256u, b[3] + 0u, b[4] * 7u));
    else if (n == "sysid")
      out.push_back(fmt("%x:%X.%x", b[0] * 256 + b[1], b[2], b[3] * 256 + b[4]));
    else if (n == "vlan")
      out.push_back(r & 1 ? fmt("%u", unsigned(r % 4095))
                          : fmt("%u-%u", unsigned(b[2] % 100), unsigned(100 + r % 3995)));
    else if (n == "community")
      out.push_back(r & 1 ? fmt("%u:%u", unsigned(b[0]) * 256 + b[1], unsigned(b[2]))
                          : "no-export");
    else if (n == "interface-name")
      out.push_back(fmt("%s-%u/%u/%u.%u", r & 1 ? "ge" : "xe", unsigned(b[0] % 20),
                        unsigned(b[1] % 8), unsigned(b[2] % 48), unsigned(b[3])));
    else if (n == "time" || n == "time-iso")
      out.push_back(n == "time" ? fmt("@%u", uint32_t(r % 2000000000u))
                                : fmt("@%u", uint32_t(r % 2000000000u)));
    else if (n == "string")
      out.push_back(fmt("s%llx", (unsigned long long)r));
    else if (n == "secret")
      out.push_back(fmt("pw-%llx", (unsigned long long)r));
    else if (n == "union")
      out.push_back(r % 3 == 0 ? "unlimited" : r % 3 == 1 ? fmt("%u", uint32_t(r)) : "abc");
    else if (n == "atm")
      out.push_back(fmt("%u.%u", unsigned(b[0]), 1 + unsigned(b[1])));
  }
  return out;
}

// Times are generated as stored values and rendered first.
std::string time_text(const std::string &n, time_t t) {
  // The seconds are stored as an 8-byte int64 and rendered by the node's own converter without
  // flags. The text then handed to parse is therefore exactly what that converter writes, in
  // whatever zone TZ holds at the time.
  int64_t v = t;
  return render(node(n), &v);
}

// A node name paired with the flags used for both parse and render. DTF_KEY entries exercise the
// stored key form of the same type.
struct Family {
  const char *node;
  uint32_t flags;
};

// Each entry is a separate run of 60 samples. A name listed twice is checked in both value form
// and key form.
const Family kFamilies[] = {
    {"sbyte", 0},
    {"sbyte", DTF_KEY},
    {"short", 0},
    {"short", DTF_KEY},
    {"sint", 0},
    {"sint", DTF_KEY},
    {"sint64", 0},
    {"sint64", DTF_KEY},
    {"ubyte", 0},
    {"ushort", DTF_KEY},
    {"uint", 0},
    {"uint", DTF_KEY},
    {"uint64", 0},
    {"uint64", DTF_KEY},
    {"kilo", 0},
    {"unit-wildcard", 0},
    {"unit-wildcard", DTF_KEY},
    {"enable", 0},
    {"mpls", 0},
    {"ipv4addr", 0},
    {"ipv4prefix", 0},
    {"ipv6addr", 0},
    {"ipv6prefix", 0},
    {"mac", 0},
    {"fc", 0},
    {"wwn", 0},
    {"esi", 0},
    {"isosysid", 0},
    {"isoaddr", 0},
    {"sysid", 0},
    {"vlan", 0},
    {"vlan", DTF_KEY},
    {"community", 0},
    {"interface-name", 0},
    {"time", 0},
    {"time", DTF_KEY},
    {"time-iso", 0},
    {"string", 0},
    {"secret", 0},
    {"union", 0},
    {"atm", 0},
};

TEST(RoundTrip, EveryTypeOverGeneratedValues) {
  for (const Family &f : kFamilies) {
    SCOPED_TRACE(std::string(f.node) + (f.flags & DTF_KEY ? " key" : ""));
    ddl_node_t *n = node(f.node);
    // The text is taken by value so the time branch can replace it in place.
    for (std::string text : samples(f.node, 60)) {
      // A leading '@' marks a time sample carrying raw seconds. It is swapped for rendered text
      // before parsing.
      if (text[0] == '@')
        text = time_text(f.node, time_t(strtoll(text.c_str() + 1, nullptr, 10)));
      SCOPED_TRACE(text);
      // Parse, render, parse, render. t1 is the canonical text after one pass, and t2 must equal
      // it.
      tavix::varnel_test::Stored a = parse(n, text, f.flags);
      ASSERT_EQ(a.rc, 0) << a.error;
      std::string t1 = render(n, a.bytes.data(), f.flags);
      // "<fail>" is render's sentinel for a failed length or string step.
      ASSERT_NE(t1, "<fail>");
      tavix::varnel_test::Stored b = parse(n, t1, f.flags);
      ASSERT_EQ(b.rc, 0) << b.error;
      std::string t2 = render(n, b.bytes.data(), f.flags);
      EXPECT_EQ(t1, t2);
      if (std::string(f.node) != "secret") // "$9$" takes a fresh salt each time
        EXPECT_EQ(a.bytes, b.bytes) << t1;
      else {
        // Secrets are instead compared in the DTF_DAEMON_FORM rendering, which must agree even
        // though the stored bytes differ with each salt.
        EXPECT_EQ(render(n, a.bytes.data(), DTF_DAEMON_FORM),
                  render(n, b.bytes.data(), DTF_DAEMON_FORM));
      }
    }
  }
}

// Dates are local midnights, times of day fall on today: the free-form
// reader gives back exactly those values from the texts the converters write.
// An ISO 8601 date has no zone and reads with the offset of that date.
TEST(RoundTrip, DatesAndTimesOfDay) {
  // Besides UTC, the run uses two zones whose offsets are not whole hours: +05:30, and -03:30 in
  // standard time.
  for (const char *tz : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
    // tzset must follow setenv so that localtime_r and mktime pick up the new zone.
    setenv("TZ", tz, 1);
    tzset();
    for (int i = 0; i < 40; i++) {
      // The year is 1970..2029 (tm_year 70..129). The day is 1..28, so it exists in every month.
      struct tm tm = {};
      tm.tm_year = 70 + int(rnd() % 60), tm.tm_mon = int(rnd() % 12),
      tm.tm_mday = 1 + int(rnd() % 28);
      // -1 lets mktime choose DST for that date, so day is local midnight under the zone's rule
      // for that date.
      tm.tm_isdst = -1;
      int64_t day = mktime(&tm);
      for (const char *n : {"date", "date-iso"}) {
        // The stored seconds are rendered, then parsed back, and must come back exactly.
        std::string text = render(node(n), &day);
        tavix::varnel_test::Stored s = parse(node(n), text);
        ASSERT_EQ(s.rc, 0) << n << " " << text << " " << s.error;
        int64_t back;
        // The converters store an 8-byte int64 in the first bytes.
        memcpy(&back, s.bytes.data(), 8);
        EXPECT_EQ(back, day) << n << " " << text;
      }
      time_t now = time(nullptr);
      struct tm today;
      localtime_r(&now, &today);
      // Today's local date with a random hour, minute and second. A text with no date is read back
      // as today, so both sides must use the same calendar day.
      today.tm_hour = int(rnd() % 24), today.tm_min = int(rnd() % 60),
      today.tm_sec = int(rnd() % 60);
      today.tm_isdst = -1;
      int64_t tod = mktime(&today);
      std::string text = render(node("tod"), &tod);
      tavix::varnel_test::Stored s = parse(node("tod"), text);
      ASSERT_EQ(s.rc, 0) << text << " " << s.error;
      int64_t back;
      memcpy(&back, s.bytes.data(), 8);
      EXPECT_EQ(back, tod) << text;
    }
  }
  // UTC is restored so that later tests in the process see a fixed zone.
  setenv("TZ", "UTC", 1);
  tzset();
}

// Stored keys compare with memcmp like the values they stand for.
template <typename V>
void expect_sorted_keys(const char *n, std::vector<std::pair<V, std::string>> vals) {
  // Pairs are sorted by value. Neighbours with equal values skip the check through v != prev_v.
  std::sort(vals.begin(), vals.end(), [](auto &a, auto &b) { return a.first < b.first; });
  std::vector<unsigned char> prev;
  V prev_v{};
  bool first = true;
  for (auto &[v, text] : vals) {
    tavix::varnel_test::Stored s = parse(node(n), text, DTF_KEY);
    ASSERT_EQ(s.rc, 0) << text << s.error;
    std::vector<unsigned char> key(s.bytes.begin(), s.bytes.end());
    if (!first && v != prev_v) {
      // Only the common prefix is compared. Consecutive keys of different values must already
      // differ within it, with the smaller value's key first.
      EXPECT_LT(memcmp(prev.data(), key.data(), std::min(prev.size(), key.size())), 0) << text;
    }
    // prev moves forward even when values are equal, so each key is compared with its immediate
    // predecessor.
    prev = key;
    prev_v = v;
    first = false;
  }
}

TEST(KeyForm, SortsLikeValues) {
  // bytes holds int8 values widened to int64 so the comparison in expect_sorted_keys is numeric.
  std::vector<std::pair<int64_t, std::string>> sints, bytes;
  std::vector<std::pair<uint64_t, std::string>> u64;
  for (int i = 0; i < 300; i++) {
    int32_t v = int32_t(rnd());
    sints.push_back({v, fmt("%d", v)});
    int8_t b = int8_t(rnd());
    bytes.push_back({b, fmt("%d", b)});
    // A random shift of 0..63 spreads values across magnitudes. For example, a shift of 60 leaves
    // a value below 16.
    uint64_t u = rnd() >> (rnd() % 64);
    u64.push_back({u, fmt("%llu", (unsigned long long)u)});
  }
  expect_sorted_keys("sint", sints);
  expect_sorted_keys("sbyte", bytes);
  expect_sorted_keys("uint64", u64);
  // Tuples compare lexicographically on the four numbers in text order, which the key bytes must
  // follow.
  std::vector<std::pair<std::tuple<int, int, int, int>, std::string>> ifs;
  for (int i = 0; i < 200; i++) {
    int f = int(rnd() % 20), p = int(rnd() % 8), port = int(rnd() % 48), u = int(rnd() % 5000);
    ifs.push_back({{f, p, port, u}, fmt("ge-%d/%d/%d.%d", f, p, port, u)});
  }
  expect_sorted_keys("interface-name", ifs);
  std::vector<std::pair<std::pair<int, int>, std::string>> vlans;
  for (int i = 0; i < 200; i++) {
    // b >= a, so each text is an ascending range "a-b" with a below 4000.
    int a = int(rnd() % 4000), b = a + int(rnd() % 94);
    vlans.push_back({{a, b}, fmt("%d-%d", a, b)});
  }
  expect_sorted_keys("vlan", vlans);
}

TEST(KeyForm, TimeKeepsLowHalfBigEndianAndInterfaceNamesPadded) {
  // The key form keeps only the low 32 bits, 0x3456789a, big-endian, followed by four zero bytes.
  // The high byte 0x12 is dropped. Rendering without flags reads t as a plain int64.
  int64_t t = 0x123456789aLL;
  std::string text = render(node("time"), &t);
  tavix::varnel_test::Stored s = parse(node("time"), text, DTF_KEY);
  ASSERT_EQ(s.rc, 0) << s.error;
  EXPECT_EQ(s.bytes, (std::vector<unsigned char>{0x34, 0x56, 0x78, 0x9a, 0, 0, 0, 0}));
  // In key form each number is zero-padded (2, 2, 2 and 10 digits) and the type name moves to the
  // end, so memcmp orders keys by the numbers first.
  tavix::varnel_test::Stored k = parse(node("interface-name"), "ge-01/002/3.0", DTF_KEY);
  ASSERT_EQ(k.rc, 0);
  EXPECT_STREQ(reinterpret_cast<char *>(k.bytes.data()), "01/02/03.0000000000-ge");
  // Without DTF_KEY the leading zeros are dropped and the text keeps its usual order.
  tavix::varnel_test::Stored d = parse(node("interface-name"), "ge-01/002/3.0");
  EXPECT_STREQ(reinterpret_cast<char *>(d.bytes.data()), "ge-1/2/3.0");
}

} // namespace
