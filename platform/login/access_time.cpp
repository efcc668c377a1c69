// Allowed login times from "/etc/login.times" under the system root. The file
// is read at every check (it is a few lines), so an edit applies at once. A
// broken rule file refuses everyone it could concern rather than guessing.
// Rules are local times: of the process's zone, except in a set-user-id or
// set-group-id program, where the system's zone file decides.
#include "login.h"
#include "login_internal.h"
#include "sysroot.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/auxv.h>
#include <syslog.h>

namespace {

constexpr const char *kTimesFile = "/etc/login.times";
constexpr std::size_t kMaxFile = 256 * 1024;
constexpr const char *kZoneFile = "/etc/localtime";
// Compiled zone files are a few KiB; the largest in the database stay far below.
constexpr std::size_t kMaxZoneFile = 256 * 1024;
constexpr const char *kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r'))
      i++;
    std::size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r')
      i++;
    if (i > b)
      out.push_back(s.substr(b, i - b));
  }
  return out;
}

int day_index(std::string_view d) {
  if (d.size() != 3)
    return -1;
  for (int i = 0; i < 7; i++) {
    bool eq = true;
    for (int k = 0; k < 3; k++)
      eq = eq && std::tolower(static_cast<unsigned char>(d[k])) == kDays[i][k];
    if (eq)
      return i;
  }
  return -1;
}

bool parse_days(std::string_view s, unsigned *mask) {
  *mask = 0;
  if (s == "any") {
    *mask = 0x7f;
    return true;
  }
  while (true) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    auto dash = item.find('-');
    int a = day_index(item.substr(0, dash));
    int b = dash == std::string_view::npos ? a : day_index(item.substr(dash + 1));
    if (a < 0 || b < 0)
      return false;
    for (int d = a;; d = (d + 1) % 7) { // a range may wrap past Saturday
      *mask |= 1u << d;
      if (d == b)
        break;
    }
    if (comma == std::string_view::npos)
      return true;
    s.remove_prefix(comma + 1);
  }
}

// "HH:MM" to minutes of the day; 24:00 only when end is allowed.
bool parse_hhmm(std::string_view s, bool end, int *out) {
  if (s.size() != 5 || s[2] != ':')
    return false;
  for (int i : {0, 1, 3, 4})
    if (!std::isdigit(static_cast<unsigned char>(s[i])))
      return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (m > 59 || h > 24 || (h == 24 && (m != 0 || !end)))
    return false;
  *out = h * 60 + m;
  return true;
}

bool rule_covers(const tavix::login::TimeRule &r, const struct tm &tm) {
  int wd = tm.tm_wday;
  int yesterday = (wd + 6) % 7;
  int m = tm.tm_hour * 60 + tm.tm_min;
  bool today = (r.dr_days >> wd) & 1u;
  if (r.dr_start == r.dr_end)
    return today;
  if (r.dr_start < r.dr_end)
    return today && m >= r.dr_start && m < r.dr_end;
  return (today && m >= r.dr_start) || (((r.dr_days >> yesterday) & 1u) && m < r.dr_end);
}

} // namespace

bool tavix::login::parse_time_rules(std::string_view text, std::vector<TimeRule> *out,
                                    int *bad_line) {
  out->clear();
  int lineno = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    lineno++;
    auto w = words(line);
    if (w.empty() || w[0].front() == '#')
      continue;
    TimeRule r;
    auto dash = w.size() == 3 ? w[2].find('-') : std::string_view::npos;
    if (w.size() != 3 || dash == std::string_view::npos || !parse_days(w[1], &r.dr_days) ||
        !parse_hhmm(w[2].substr(0, dash), false, &r.dr_start) ||
        !parse_hhmm(w[2].substr(dash + 1), true, &r.dr_end)) {
      *bad_line = lineno;
      return false;
    }
    r.dr_user.assign(w[0]);
    out->push_back(std::move(r));
  }
  return true;
}

bool tavix::login::time_allowed(const std::vector<TimeRule> &rules, std::string_view user,
                                const struct tm &tm) {
  bool own = false;
  for (const auto &r : rules)
    own = own || r.dr_user == user;
  bool any_rule = false;
  for (const auto &r : rules) {
    if (own ? r.dr_user != user : r.dr_user != "*")
      continue;
    any_rule = true;
    if (rule_covers(r, tm))
      return true;
  }
  return !any_rule;
}

extern "C" int evaluate_access_time(const struct passwd *pw) {
  if (pw == nullptr || pw->pw_name == nullptr) {
    tavix::login::log(LOG_ERR, "%s: no password entry to check", __func__);
    return 1;
  }
  std::string path = tavix::login::system_path(kTimesFile);
  auto text = tavix::login::read_small_file(path, kMaxFile);
  if (!text) {
    if (errno == ENOENT)
      return 0;
    tavix::login::log(LOG_ERR, "%s: read %s: %s", __func__, kTimesFile, std::strerror(errno));
    return 1;
  }
  std::vector<tavix::login::TimeRule> rules;
  int bad = 0;
  if (!tavix::login::parse_time_rules(*text, &rules, &bad)) {
    tavix::login::log(LOG_ERR, "%s: %s: line %d is malformed; login of %s refused", __func__,
                      kTimesFile, bad, pw->pw_name);
    return 1;
  }
  time_t now = login_clock_now();
  struct tm tm;
  if (getauxval(AT_SECURE) != 0) {
    // The C library would take the zone from $TZ, which the caller of a
    // set-user-id program sets: "TZ=ATK-10 su" would move every window by ten
    // hours. The system's zone file decides instead; without one the system
    // runs on UTC, as the C library assumes too.
    std::string zone_path = tavix::login::system_path(kZoneFile);
    auto zone = tavix::login::read_small_file(zone_path, kMaxZoneFile);
    if (!zone && errno != ENOENT) {
      tavix::login::log(LOG_ERR, "%s: read %s: %s; login of %s refused", __func__, kZoneFile,
                        std::strerror(errno), pw->pw_name);
      return 1;
    }
    if (!zone) {
      if (gmtime_r(&now, &tm) == nullptr)
        return 1;
    } else if (!tavix::login::zone_localtime(*zone, now, &tm)) {
      tavix::login::log(LOG_ERR, "%s: %s is not a valid zone file; login of %s refused", __func__,
                        kZoneFile, pw->pw_name);
      return 1;
    }
  } else if (localtime_r(&now, &tm) == nullptr) {
    return 1;
  }
  return tavix::login::time_allowed(rules, pw->pw_name, tm) ? 0 : 1;
}
