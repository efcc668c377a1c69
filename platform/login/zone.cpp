// Local time in the zone of a compiled zone file (TZif, versions 1 to 4), read
// without the C library's zone machinery: a set-user-id program must judge
// login times in the system's zone, and the C library takes the zone from $TZ,
// which the caller sets. The file is bounded by the caller and every count is
// checked against its length before use, so a damaged file is refused, never
// read past its end.
//
// Times before the first transition take the first local time type; times at
// or after the last take the footer's POSIX rule when the file has one (as
// zone files compiled for the far future do), else the last transition's type.
// Leap-second records are skipped: the system zone is a civil zone.
#include "login_internal.h"

#include <cstdint>
#include <ctime>

namespace {

constexpr std::size_t kHeader = 44;
constexpr int64_t kDay = 86400;

uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
int64_t be64(const unsigned char *p) {
  return static_cast<int64_t>(uint64_t(be32(p)) << 32 | be32(p + 4));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap_year(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// ---- The footer: a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" ----

struct Change {
  char kind = 'M';     // 'J' (1..365, no Feb 29), 'N' (0..365) or 'M' (month.week.day)
  int day = 0;         // J and N: the day number; M: the weekday (0 Sunday)
  int month = 0;       // M only
  int week = 0;        // M only, 1..5 (5: the last)
  int64_t time = 7200; // seconds after local midnight, -167 h .. 167 h
};

struct Rule {
  int64_t std_off = 0; // seconds east of UTC
  bool has_dst = false;
  int64_t dst_off = 0;
  Change start, end;
};

class Reader {
public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool number(int lo, int hi, int *out) {
    std::size_t b = i_;
    long v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && i_ - b < 4)
      v = v * 10 + (s_[i_++] - '0');
    if (i_ == b || v < lo || v > hi)
      return false;
    *out = static_cast<int>(v);
    return true;
  }
  // A zone abbreviation: three or more letters, or <...> of letters, digits, + and -.
  bool name() {
    std::size_t b = i_;
    if (eat('<')) {
      while (i_ < s_.size() && s_[i_] != '>')
        i_++;
      return i_ - b >= 4 && eat('>');
    }
    while (i_ < s_.size() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z')))
      i_++;
    return i_ - b >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds; hours up to max_hours.
  bool hms(int max_hours, int64_t *out) {
    bool neg = eat('-');
    if (!neg)
      eat('+');
    int h = 0, m = 0, sec = 0;
    if (!number(0, max_hours, &h))
      return false;
    if (eat(':') && (!number(0, 59, &m) || (eat(':') && !number(0, 59, &sec))))
      return false;
    int64_t v = int64_t(h) * 3600 + m * 60 + sec;
    *out = neg ? -v : v;
    return true;
  }
  bool offset(int64_t *out) {
    char c = i_ < s_.size() ? s_[i_] : '\0';
    return (c == '+' || c == '-' || (c >= '0' && c <= '9')) && hms(24, out);
  }
  bool change(Change *c) {
    if (eat('J')) {
      c->kind = 'J';
      if (!number(1, 365, &c->day))
        return false;
    } else if (eat('M')) {
      c->kind = 'M';
      if (!number(1, 12, &c->month) || !eat('.') || !number(1, 5, &c->week) || !eat('.') ||
          !number(0, 6, &c->day))
        return false;
    } else {
      c->kind = 'N';
      if (!number(0, 365, &c->day))
        return false;
    }
    return !eat('/') || hms(167, &c->time);
  }

private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool parse_rule(std::string_view text, Rule *r) {
  Reader rd(text);
  int64_t off = 0;
  if (!rd.name() || !rd.offset(&off))
    return false;
  r->std_off = -off; // POSIX offsets count west of UTC
  if (rd.done())
    return true;
  if (!rd.name())
    return false;
  r->has_dst = true;
  r->dst_off = r->std_off + 3600;
  if (!rd.done() && !rd.peek(',')) {
    if (!rd.offset(&off))
      return false;
    r->dst_off = -off;
  }
  if (rd.done()) {
    // No dates: the C library's default, the United States rules.
    Reader us("M3.2.0,M11.1.0");
    return us.change(&r->start) && us.eat(',') && us.change(&r->end);
  }
  return rd.eat(',') && rd.change(&r->start) && rd.eat(',') && rd.change(&r->end) && rd.done();
}

// Seconds since the epoch of local midnight (in UTC terms) starting the day
// of year y that c names.
int64_t change_day(const Change &c, int64_t y) {
  int64_t jan1 = days_from_civil(y, 1, 1);
  if (c.kind == 'J')
    return (jan1 + c.day - 1 + (leap_year(y) && c.day >= 60 ? 1 : 0)) * kDay;
  if (c.kind == 'N')
    return (jan1 + c.day) * kDay;
  int64_t first = days_from_civil(y, static_cast<unsigned>(c.month), 1);
  int wday_first = static_cast<int>(((first % 7) + 11) % 7); // 1970-01-01 was a Thursday
  int day = 1 + (c.day - wday_first + 7) % 7 + (c.week - 1) * 7;
  while (day > static_cast<int>(month_days(y, static_cast<unsigned>(c.month))))
    day -= 7;
  return (first + day - 1) * kDay;
}

// UTC offset the rule gives at t.
int64_t rule_offset(const Rule &r, int64_t t) {
  if (!r.has_dst)
    return r.std_off;
  // The year of t in standard local time; the changes of that year decide.
  int64_t days = (t + r.std_off) / kDay - ((t + r.std_off) % kDay < 0 ? 1 : 0);
  // Civil year from days (inverse of days_from_civil, year only).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t y = yoe + era * 400 + (mp >= 10 ? 1 : 0);
  // The start is given in standard time, the end in daylight time.
  int64_t start = change_day(r.start, y) + r.start.time - r.std_off;
  int64_t end = change_day(r.end, y) + r.end.time - r.dst_off;
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? r.dst_off : r.std_off;
}

} // namespace

bool tavix::login::zone_offset(std::string_view tzif, int64_t t, int64_t *utoff) {
  const auto *p = reinterpret_cast<const unsigned char *>(tzif.data());
  std::size_t n = tzif.size();
  if (n < kHeader || tzif.substr(0, 4) != "TZif")
    return false;
  bool v2 = p[4] >= '2';
  std::size_t tsize = 4;
  std::size_t at = 0;
  for (int pass = 0; pass < (v2 ? 2 : 1); pass++) {
    if (n - at < kHeader || tzif.substr(at, 4) != "TZif")
      return false;
    const unsigned char *h = p + at + 20;
    uint64_t isut = be32(h), isstd = be32(h + 4), leap = be32(h + 8), timecnt = be32(h + 12),
             typecnt = be32(h + 16), charcnt = be32(h + 20);
    if (typecnt == 0 || typecnt > 256 || timecnt > 1u << 20 || leap > 1u << 20 ||
        charcnt > 1u << 20 || (isut != 0 && isut != typecnt) || (isstd != 0 && isstd != typecnt))
      return false;
    uint64_t body =
        timecnt * tsize + timecnt + typecnt * 6 + charcnt + leap * (tsize + 4) + isstd + isut;
    at += kHeader;
    if (n - at < body)
      return false;
    if (pass == 0 && v2) { // the 32-bit block is superseded by the 64-bit one
      at += body;
      tsize = 8;
      continue;
    }
    const unsigned char *times = p + at;
    const unsigned char *idx = times + timecnt * tsize;
    const unsigned char *types = idx + timecnt;
    auto trans = [&](uint64_t i) {
      return tsize == 8 ? be64(times + i * 8) : static_cast<int32_t>(be32(times + i * 4));
    };
    for (uint64_t i = 0; i < timecnt; i++)
      if (idx[i] >= typecnt)
        return false;
    auto type_off = [&](unsigned ty) {
      return static_cast<int64_t>(static_cast<int32_t>(be32(types + ty * 6)));
    };
    std::string_view footer;
    if (v2) {
      std::size_t f = at + body;
      if (f >= n || tzif[f] != '\n')
        return false;
      std::size_t e = tzif.find('\n', f + 1);
      if (e == std::string_view::npos)
        return false;
      footer = tzif.substr(f + 1, e - f - 1);
    }
    if (timecnt == 0 || t < trans(0)) {
      if (timecnt == 0 && !footer.empty()) {
        Rule r;
        if (!parse_rule(footer, &r))
          return false;
        *utoff = rule_offset(r, t);
        return true;
      }
      *utoff = type_off(0);
      return true;
    }
    // The last transition at or before t (transitions ascend).
    uint64_t lo = 0, hi = timecnt;
    while (hi - lo > 1) {
      uint64_t mid = lo + (hi - lo) / 2;
      (trans(mid) <= t ? lo : hi) = mid;
    }
    if (lo == timecnt - 1 && !footer.empty()) {
      Rule r;
      if (!parse_rule(footer, &r))
        return false;
      *utoff = rule_offset(r, t);
      return true;
    }
    *utoff = type_off(idx[lo]);
    return true;
  }
  return false;
}

bool tavix::login::zone_localtime(std::string_view tzif, time_t t, struct tm *out) {
  int64_t off = 0;
  if (!zone_offset(tzif, static_cast<int64_t>(t), &off))
    return false;
  time_t local = static_cast<time_t>(static_cast<int64_t>(t) + off);
  return gmtime_r(&local, out) != nullptr;
}
