// The zone-file reader against the C library as the oracle: compiled zone
// files of the system's database over two centuries, the footer rules alone
// (northern and southern daylight time, Julian and zero-based days, negative
// change times, the default dates), and damaged files that must be refused.
#include "login_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char *kZoneDir = "/usr/share/zoneinfo/";

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The C library's offset at t under the zone TZ names.
long libc_offset(const std::string &tz, time_t t) {
  setenv("TZ", tz.c_str(), 1);
  tzset();
  struct tm tm;
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Compares offsets at times from first to last, every step seconds.
void compare(const std::string &tzif, const std::string &tz, int64_t first, int64_t last,
             int64_t step) {
  int wrong = 0;
  for (int64_t t = first; t <= last && wrong < 5; t += step) {
    int64_t off = 0;
    ASSERT_TRUE(tavix::login::zone_offset(tzif, t, &off)) << t;
    long want = libc_offset(tz, static_cast<time_t>(t));
    if (off != want) {
      ADD_FAILURE() << "at " << t << ": " << off << " != " << want;
      wrong++;
    }
  }
}

// A version 2 zone file with one local time type, no transitions, and the
// footer rule: everything comes from the footer.
std::string footer_only(const std::string &rule) {
  auto header = [](char version) {
    std::string h = "TZif";
    h.push_back(version);
    h.append(15, '\0');
    const uint32_t counts[6] = {0, 0, 0, 0, 1, 4}; // one type, 4 name bytes
    for (uint32_t c : counts)
      for (int s = 24; s >= 0; s -= 8)
        h.push_back(static_cast<char>(c >> s));
    return h;
  };
  std::string type("\0\0\0\0\0\0", 6);
  std::string body = type + std::string("XXX\0", 4);
  return header('2') + body + header('2') + body + "\n" + rule + "\n";
}

class ZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char *tz = getenv("TZ"))
      saved_ = tz;
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", saved_.c_str(), 1);
    tzset();
  }
  std::string saved_;
};

TEST_F(ZoneTest, DatabaseFilesAgreeWithTheCLibrary) {
  const char *zones[] = {"Europe/Paris",    "America/New_York", "Australia/Sydney",
                         "Asia/Tokyo",      "Etc/UTC",          "America/Sao_Paulo",
                         "Pacific/Chatham", "America/Nuuk",     "Africa/Casablanca",
                         "Asia/Kolkata"};
  int tested = 0;
  for (const char *z : zones) {
    SCOPED_TRACE(z);
    std::string path = std::string(kZoneDir) + z;
    if (!std::filesystem::exists(path))
      continue;
    // 1900 to 2100: before the first transition, through the table, and far
    // past its end where the footer rules.
    compare(slurp(path), std::string(":") + path, -2208988800, 4102444800, 86400 * 3 + 3907);
    tested++;
  }
  if (tested == 0)
    GTEST_SKIP() << "no zone database under " << kZoneDir;
}

TEST_F(ZoneTest, FooterRulesAgreeWithTheCLibrary) {
  const char *rules[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",       // northern
      "AEST-10AEDT,M10.1.0,M4.1.0/3",     // southern: daylight time spans New Year
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", // numeric names, negative change times
      "XST3XDT,J60/2,J300/2",             // Julian days, no February 29
      "YST5YDT4,59/2,300/2",              // zero-based days, explicit daylight offset
      "EST5EDT",                          // daylight time without dates
      "<+0530>-5:30",                     // no daylight time, minutes
      "IST-2IDT,M3.4.4/26,M10.5.0",       // change hour past midnight
  };
  for (const char *r : rules) {
    SCOPED_TRACE(r);
    compare(footer_only(r), r, 1577836800, 2240611200, 7 * 3600 + 1307); // 2020..2041
  }
}

TEST_F(ZoneTest, DamagedFilesAreRefused) {
  std::string paris = slurp(std::string(kZoneDir) + "Europe/Paris");
  if (paris.empty())
    GTEST_SKIP() << "no zone database";
  int64_t off = 0;
  for (std::size_t n = 0; n < paris.size(); n++)
    EXPECT_FALSE(tavix::login::zone_offset(paris.substr(0, n), 1797217200, &off)) << n;
  const char *bad_rules[] = {"C-1",
                             "CET",
                             "CET-1CEST,M3.5.0",
                             "CET-1CEST,M13.5.0,M10.5.0",
                             "CET-1CEST,M3.6.0,M10.5.0",
                             "CET-1CEST,J0,J10",
                             "CET-1CEST,366,1",
                             "CET-1CEST,M3.5.0/168,M10.5.0",
                             "CET-1x"};
  for (const char *r : bad_rules) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(tavix::login::zone_offset(footer_only(r), 1797217200, &off));
  }
  // An empty footer leaves the local time type of the file.
  ASSERT_TRUE(tavix::login::zone_offset(footer_only(""), 1797217200, &off));
  EXPECT_EQ(off, 0);
  EXPECT_FALSE(tavix::login::zone_offset("TZif2", 0, &off));
}

} // namespace
