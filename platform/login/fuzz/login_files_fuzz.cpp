// Feeds arbitrary bytes to the parsers of the login stand-ins: the capability
// file, the allowed-times file and the compiled zone file. None may crash or
// read out of bounds; a class found must yield numbers without faults.
#include "login.h"
#include "login_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  if (auto caps = tavix::login::find_class(text, "tavix-login-defaults")) {
    for (const auto &c : *caps)
      (void)c.size();
  }
  std::vector<tavix::login::TimeRule> rules;
  int bad = 0;
  if (tavix::login::parse_time_rules(text, &rules, &bad)) {
    struct tm tm = {};
    for (int wd = 0; wd < 7; wd++) {
      tm.tm_wday = wd;
      tm.tm_hour = 23;
      tm.tm_min = 59;
      (void)tavix::login::time_allowed(rules, "alice", tm);
    }
  }
  for (int64_t t : {INT64_MIN / 2, int64_t{-1}, int64_t{0}, int64_t{1797217200}, INT64_MAX / 2}) {
    int64_t off = 0;
    (void)tavix::login::zone_offset(text, t, &off);
  }
  return 0;
}
