// Helpers shared by the files of the login stand-ins; not part of the interface.
#ifndef TAVIX_PLATFORM_LOGIN_INTERNAL_H
#define TAVIX_PLATFORM_LOGIN_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::login {

// Writes one diagnostic line through the function set with login_set_logfunc.
void log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A fixed system path resolved under the system root, except in a
// set-user-id or set-group-id program, where $TAVIX_ROOT belongs to the
// caller and the real path is used.
std::string system_path(const char *path);

// Reads a whole file of at most max_bytes. nullopt with errno set on failure
// (EFBIG when it is larger).
std::optional<std::string> read_small_file(const std::string &path, std::size_t max_bytes);

// Finds the record of class name in the text of a capability file and returns
// its capability fields in order (without the names field); nullopt when no
// record names the class.
std::optional<std::vector<std::string>> find_class(std::string_view text, std::string_view name);

// One line of the allowed-times file: on the days in dr_days (bit 0 Sunday ..
// bit 6 Saturday), from minute dr_start of the day up to, not including,
// minute dr_end (0..1440); dr_end < dr_start runs past midnight.
struct TimeRule {
  std::string dr_user; // user name or "*"
  unsigned dr_days = 0;
  int dr_start = 0;
  int dr_end = 0;
};

// Parses the text of the allowed-times file. false with *bad_line set to the
// 1-based number of the first malformed line.
bool parse_time_rules(std::string_view text, std::vector<TimeRule> *out, int *bad_line);

// The offset from UTC, in seconds east, at t in the zone described by the
// compiled zone file tzif (TZif). false when the data is malformed.
bool zone_offset(std::string_view tzif, int64_t t, int64_t *utoff);

// t broken down into local time of the zone file tzif; false when the data is
// malformed.
bool zone_localtime(std::string_view tzif, time_t t, struct tm *out);

// Whether the rules allow user at the broken-down local time tm.
bool time_allowed(const std::vector<TimeRule> &rules, std::string_view user, const struct tm &tm);

} // namespace tavix::login

#endif
