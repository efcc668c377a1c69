// Times, dates and times of day as 8-byte time_t. ISO 8601 nodes read with the
// library's own parser; other nodes with the free-form reader, which accepts
// every text these converters write. Output is local time with its offset.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "conv_util.h"

using namespace tavix::varnel;

extern "C" const char *iso8601_parse_digits(const char *text, int separator, int *value,
                                            int *digits, ...) {
  // The widths come as variadic ints ending in -1, at most 8 of them. Separated groups are padded
  // to these widths. For example, "2024-3-9" with widths 4, 2, 2 gives value 20240309 and digits
  // 8, and unseparated "20240309" gives the same. The function returns the position after the
  // consumed text, or text itself on failure.
  int widths[8];
  int nw = 0;
  va_list ap;
  va_start(ap, digits);
  for (int w; nw < 8 && (w = va_arg(ap, int)) != -1;)
    widths[nw++] = w;
  va_end(ap);
  *value = 0;
  *digits = 0;
  const char *p = text;
  bool neg = false;
  if (*p == '-' || *p == '+')
    neg = *p++ == '-';
  long long total = 0;
  int nd = 0, group = 0;
  bool seen_sep = false;
  for (;;) {
    long long gv = 0;
    int gd = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      // The 9-digit cap keeps the total within int. On failure, *digits stays 0.
      if (nd + gd >= 9)
        return text; // more digits than any field holds
      gv = gv * 10 + (*p++ - '0');
      gd++;
    }
    // A separator is consumed only while widths remain. With widths 4, 2, 2, the third '-' in
    // "2024-03-09-" is left in place.
    bool more = separator && *p == separator && group + 1 < nw;
    if (seen_sep || more) {
      int w = group < nw ? widths[group] : gd;
      // A group longer than its width fails. A shorter one is accepted as if zero-padded on the
      // left.
      if (gd > w)
        return text;
      for (int i = 0; i < w; i++)
        total *= 10;
      total += gv;
      nd += w;
    } else {
      total = gv;
      nd = gd;
    }
    if (!more)
      break;
    seen_sep = true;
    p++;
    group++;
  }
  *value = int(neg ? -total : total);
  *digits = nd;
  return p;
}

extern "C" const char *iso8601_parse_date_time(const char *text, struct tm *out,
                                               int *microseconds) {
  // The fields start from the current local time. A text with no date keeps today's date, and with
  // no zone it keeps the local tm_gmtoff and a non-null tm_zone, which from_string relies on.
  time_t now = time(nullptr);
  if (now == time_t(-1) || !localtime_r(&now, out))
    return nullptr;
  if (microseconds)
    *microseconds = 0;
  const char *p = text;
  while (*p == ' ')
    p++;
  const char *start = p;
  int v, nd;
  const char *q = iso8601_parse_digits(p, '-', &v, &nd, 4, 2, 2, -1);
  if (nd == 8) {
    int mag = v < 0 ? -v : v;
    out->tm_mday = mag % 100;
    out->tm_mon = (mag % 10000) / 100 - 1;
    int year = mag / 10000;
    // A value of at most six digits means a two-digit year: 0..68 maps to 2000..2068 and 69..99 to
    // 1969..1999. "24-03-09" gives 240309, that is, 2024-03-09.
    if (mag <= 999999)
      year = year <= 68 ? 2000 + year : 1900 + year;
    out->tm_year = year - 1900;
    out->tm_hour = out->tm_min = out->tm_sec = 0;
    // A date with no time separator returns here at midnight, leaving the time fields at 00:00:00.
    if (*q != ' ' && *q != '_' && *q != 'T')
      return q;
    p = q + 1;
  } else {
    // With no 8-digit date, the time is read from the start of the text on today's date.
    out->tm_hour = out->tm_min = out->tm_sec = 0;
    p = start;
  }
  while (*p == ' ')
    p++;
  q = iso8601_parse_digits(p, ':', &v, &nd, 2, 2, 2, -1);
  // The digit count picks the packing: 2 means hh, 4 means hhmm and 6 means hhmmss. "14:05" gives
  // 1405, that is, 14:05. Any other count returns p unconsumed.
  if (nd == 2)
    out->tm_hour = v;
  else if (nd == 4)
    out->tm_hour = v / 100, out->tm_min = v % 100;
  else if (nd == 6)
    out->tm_hour = v / 10000, out->tm_min = (v / 100) % 100, out->tm_sec = v % 100;
  else
    return p;
  p = q;
  if (*p == ',' || *p == '.') {
    p++;
    // One to six fraction digits are scaled to microseconds, so ".5" gives 500000. Seven or more
    // are consumed but leave microseconds at 0.
    int us = 0, n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      if (n < 7)
        us = us * 10 + (*p - '0');
      n++, p++;
    }
    for (; n > 0 && n < 6; n++)
      us *= 10;
    if (n == 6 && microseconds)
      *microseconds = us;
  }
  while (*p == ' ')
    p++;
  if (*p == '+' || *p == '-') {
    // "+05:30" gives 530 over 4 digits, so 5*3600 + 30*60 = 19800. Clearing tm_zone marks that a
    // zone was read.
    q = iso8601_parse_digits(p, ':', &v, &nd, 2, 2, -1);
    int mag = v < 0 ? -v : v;
    long off;
    if (nd == 2)
      off = mag * 3600L;
    else if (nd == 4)
      off = (mag / 100) * 3600L + (mag % 100) * 60L;
    else
      return p;
    out->tm_gmtoff = *p == '-' ? -off : off;
    out->tm_isdst = 0;
    out->tm_zone = nullptr;
    return q;
  }
  if (*p == 'Z') {
    out->tm_gmtoff = 0;
    out->tm_isdst = 0;
    out->tm_zone = nullptr;
    return p + 1;
  }
  // No zone in the text: tm_gmtoff and tm_zone keep their local values.
  return p;
}

namespace {

// Reads 1..max decimal digits at *p.
bool digits(const char **p, int max, int *out) {
  // Reads at most max digits. When none are present, it returns false and leaves *p unchanged.
  const char *s = *p;
  int v = 0, n = 0;
  while (n < max && *s >= '0' && *s <= '9')
    v = v * 10 + (*s++ - '0'), n++;
  if (!n)
    return false;
  *out = v;
  *p = s;
  return true;
}

// Reads "+hhmm", "-hh:mm", "+hh", "Z" or "UTC" at *p; true with the offset.
bool read_zone(const char **p, long *off) {
  const char *s = *p;
  if (*s == 'Z') {
    *off = 0, *p = s + 1;
    return true;
  }
  if (strncmp(s, "UTC", 3) == 0) {
    *off = 0, *p = s + 3;
    return true;
  }
  if (*s != '+' && *s != '-')
    return false;
  // Hours must be exactly two digits, so "+5" fails. "+0530" and "+05:30" both give 19800, and
  // "-03" gives -10800.
  const char *r = s + 1;
  int h, m = 0;
  if (!digits(&r, 2, &h) || r != s + 3)
    return false;
  if (*r == ':')
    r++;
  if (*r >= '0' && *r <= '9') {
    const char *q = r;
    if (!digits(&r, 2, &m) || r != q + 2)
      return false;
  }
  if (h > 23 || m > 59)
    return false;
  *off = (s[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
  *p = r;
  return true;
}

bool read_hms(const char **p, int *h, int *mi, int *s) {
  // Each field may be one or two digits, so "9:5" is accepted. Seconds are optional and may be 60.
  const char *r = *p;
  *s = 0;
  if (!digits(&r, 2, h) || *r != ':')
    return false;
  r++;
  if (!digits(&r, 2, mi))
    return false;
  if (*r == ':') {
    r++;
    if (!digits(&r, 2, s))
      return false;
  }
  if (*h > 23 || *mi > 59 || *s > 60)
    return false;
  *p = r;
  return true;
}

bool read_date(const char **p, int *y, int *mo, int *d) {
  // Accepts one to four year digits and months 1..12. The day is checked only against 1..31, so
  // "2024-2-31" passes here and is rolled over later by utc_seconds or mktime.
  const char *r = *p;
  if (!digits(&r, 4, y) || *r != '-')
    return false;
  r++;
  if (!digits(&r, 2, mo) || *r != '-')
    return false;
  r++;
  if (!digits(&r, 2, d) || *mo < 1 || *mo > 12 || *d < 1 || *d > 31)
    return false;
  *p = r;
  return true;
}

// timegm for the fields read_date and read_hms give (a four-digit year,
// month 0..11, day 1..31, hour, minute and second 0..60): days of the
// proleptic Gregorian calendar from 1970-01-01, counted directly where the C
// library searches with repeated conversions. A day past the month's end
// runs on into the next month and a 60th second into the next minute, as
// timegm's normalisation has them.
time_t utc_seconds(const struct tm &tm) {
  // Worked example for 2000-03-01: era 5, yoe 0, doy 0, so days = 730485 - 719468 = 11017. That
  // gives 11017 * 86400 = 951868800 seconds.
  int64_t y = int64_t(tm.tm_year) + 1900;
  unsigned m = unsigned(tm.tm_mon) + 1;
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of that year.
  y -= m <= 2;
  // Floor division: years before 0 land in the correct 400-year era.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);                                            // 0..399
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + unsigned(tm.tm_mday) - 1; // from 1 March
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + int64_t(doe) - 719468;
  return time_t(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

} // namespace

extern "C" time_t tavix_getdate_restricted(const char *text, int date_only, int time_only) {
  // Returns -1 for null input and for any text not fully consumed. Accepted forms are "now",
  // "Y-M-D", "h:m[:s]", and "Y-M-D" joined to a time by '.', ' ', 'T' or '_', with a zone allowed
  // only after a time.
  if (!text)
    return -1;
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  // "now" is taken only when neither restriction applies and nothing but spaces follows it.
  if (!date_only && !time_only && strncmp(p, "now", 3) == 0 && !p[3 + strspn(p + 3, " ")])
    return time(nullptr);
  struct tm tm = {};
  bool have_date = false, have_time = false, have_zone = false;
  long off = 0;
  if (!time_only) {
    int y, mo, d;
    if (read_date(&p, &y, &mo, &d)) {
      tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
      have_date = true;
    } else if (date_only)
      return -1;
  }
  if (!date_only) {
    // A separator counts only when a digit follows it, so a trailing space after a date is not
    // read as a time.
    bool sep = have_date && (*p == '.' || *p == ' ' || *p == 'T' || *p == '_') &&
               isdigit(static_cast<unsigned char>(p[1]));
    if (sep)
      p++;
    if (!have_date || sep) {
      int h, mi, s;
      if (read_hms(&p, &h, &mi, &s)) {
        tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
        have_time = true;
      }
    }
    if (!have_date && !have_time)
      return -1;
    while (*p == ' ')
      p++;
    // A zone is read only after a time, so a date followed by "+0100" leaves text behind and
    // fails.
    if (have_time && read_zone(&p, &off))
      have_zone = true;
  }
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  if (*p)
    return -1;
  if (!have_date) {
    // A time alone means today (in local time).
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    tm.tm_year = today.tm_year, tm.tm_mon = today.tm_mon, tm.tm_mday = today.tm_mday;
  }
  if (have_zone) {
    // "2000-03-01 00:00 +0100" gives 951868800 - 3600.
    time_t t = utc_seconds(tm);
    return t == time_t(-1) ? -1 : t - off;
  }
  // With no zone, the text is local wall time and mktime applies the DST rule for that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

namespace {

// The kind picks the parser restriction, the output format, and whether the key form applies (TIME
// only).
enum Kind { TIME, DATE, TOD };

int from_string(ddl_node_t *node, void *dst, int dst_size, uint32_t *flags, const char *text,
                char *errbuf, int errbuf_size, Kind kind) {
  // A null text falls through to the error with t still -1.
  time_t t = -1;
  if (text) {
    if (node && (node->dn_flags & DNF_ISO8601)) {
      const char *p = text;
      while (isspace(static_cast<unsigned char>(*p)))
        p++;
      struct tm tm;
      const char *e = iso8601_parse_date_time(p, &tm, nullptr);
      if (e) {
        while (isspace(static_cast<unsigned char>(*e)))
          e++;
        if (!*e) {
          if (tm.tm_zone) {
            // No zone in the text (the parser clears tm_zone when it reads
            // one): the offset in force on that date, not today's.
            tm.tm_isdst = -1;
            t = mktime(&tm);
          } else {
            long off = tm.tm_gmtoff;
            // The wall-clock fields are taken as UTC and the stated offset is then removed.
            // "...T00:00:00+0530" is 19800 seconds earlier than the same fields read as UTC.
            t = timegm(&tm);
            if (t != time_t(-1))
              t -= off;
          }
        }
      }
    } else
      t = tavix_getdate_restricted(text, kind == DATE, kind == TOD);
  }
  if (t == time_t(-1)) {
    errf(errbuf, errbuf_size,
         kind == DATE ? "Invalid date specification" : "Invalid time specification");
    return 1;
  }
  // A null dst only validates the text.
  if (!dst)
    return 0;
  if (dst_size < 8) {
    errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", 8, dst_size);
    return 1;
  }
  // The key form is the low 32 bits big-endian plus four zero bytes, so memcmp orders keys for
  // times 0..2^32-1. 0x123456789a is stored as 34 56 78 9a 00 00 00 00.
  if (kind == TIME && flags && (*flags & DTF_KEY)) {
    uint32_t lo = uint32_t(uint64_t(t));
    uint8_t k[8] = {
        uint8_t(lo >> 24), uint8_t(lo >> 16), uint8_t(lo >> 8), uint8_t(lo), 0, 0, 0, 0};
    memcpy(dst, k, 8);
  } else {
    int64_t v = t;
    memcpy(dst, &v, 8);
  }
  return 0;
}

time_t load_time(const void *value, uint32_t flags, Kind kind) {
  // This reverses the key form, restoring only the low 32 bits as an unsigned value.
  if (kind == TIME && (flags & DTF_KEY)) {
    const uint8_t *k = static_cast<const uint8_t *>(value);
    return time_t(uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3]);
  }
  int64_t v;
  memcpy(&v, value, 8);
  return time_t(v);
}

int format(ddl_node_t *node, const void *value, uint32_t flags, Kind kind, char *buf, size_t size) {
  time_t t = load_time(value, flags, kind);
  struct tm tm;
  if (!localtime_r(&t, &tm))
    return -1;
  bool iso = node && (node->dn_flags & DNF_ISO8601);
  // The sign comes from the offset itself: an offset between -1 h and 0 has
  // hours 0 and must still print "-".
  long gmag = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  char sign = tm.tm_gmtoff < 0 ? '-' : '+';
  // An offset of 19800 prints "+0530", and -12600 prints "-0330".
  int oh = int(gmag / 3600), om = int(gmag / 60 % 60);
  // A stored value may hold any second: its year can lie past INT_MAX - 1900.
  long long y = tm.tm_year + 1900LL;
  int mo = tm.tm_mon + 1;
  switch (kind) {
  case TIME:
    // The non-ISO form leaves month and day unpadded and joins date and time with '.'. For
    // example, "2024-3-9.14:05:00 +0530" is read back by tavix_getdate_restricted.
    return iso ? snprintf(buf, size, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02d%02d", y, mo, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, sign, oh, om)
               : snprintf(buf, size, "%4lld-%d-%d.%02d:%02d:%02d %c%02d%02d", y, mo, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec, sign, oh, om);
  case DATE:
    return iso ? snprintf(buf, size, "%04lld-%02d-%02d", y, mo, tm.tm_mday)
               : snprintf(buf, size, "%4lld-%d-%d", y, mo, tm.tm_mday);
  case TOD:
    // No date is printed. The free-form reader places the result on today when it reads it back.
    return snprintf(buf, size, "%02d:%02d:%02d %c%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                    oh, om);
  }
  return -1;
}

int to_length(ddl_node_t *node, const void *value, int *len, uint32_t flags, Kind kind) {
  // A null value needs one byte, the empty string. Otherwise the length is the formatted size plus
  // the terminator.
  if (!len)
    return 1;
  if (!value) {
    *len = 1;
    return 0;
  }
  char buf[80];
  int n = format(node, value, flags, kind, buf, sizeof buf);
  if (n < 0)
    return 1;
  *len = n + 1;
  return 0;
}

int to_string(ddl_node_t *node, const void *value, char *dst, int dst_size, uint32_t flags,
              Kind kind) {
  // A null value succeeds without writing to dst.
  if (!value)
    return 0;
  if (!dst || dst_size <= 0)
    return 1;
  char buf[80];
  if (format(node, value, flags, kind, buf, sizeof buf) < 0)
    return 1;
  // strlcpy truncates to dst_size - 1 characters and always terminates.
  strlcpy(dst, buf, size_t(dst_size));
  return 0;
}

} // namespace

// Emits the four extern "C" converters for one suffix. The length step ignores the text and always
// reports 8 bytes.
#define TIME_CONVERTERS(sfx, KIND)                                                                 \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *len) {    \
    if (!len)                                                                                      \
      return 1;                                                                                    \
    *len = 8;                                                                                      \
    return 0;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *node, void *dst, int dst_size,             \
                                            uint32_t *flags, const char *text, char *errbuf,       \
                                            int errbuf_size) {                                     \
    return from_string(node, dst, dst_size, flags, text, errbuf, errbuf_size, KIND);               \
  }                                                                                                \
  extern "C" int ddl_type_to_length_##sfx(ddl_node_t *node, const void *value, int *len,           \
                                          uint32_t flags) {                                        \
    return to_length(node, value, len, flags, KIND);                                               \
  }                                                                                                \
  extern "C" int ddl_type_to_string_##sfx(ddl_node_t *node, const void *value, char *dst,          \
                                          int dst_size, uint32_t flags) {                          \
    return to_string(node, value, dst, dst_size, flags, KIND);                                     \
  }
// Suffixes time, date and time_of_day map to TIME, DATE and TOD.
TIME_CONVERTERS(time, TIME)
TIME_CONVERTERS(date, DATE)
TIME_CONVERTERS(time_of_day, TOD)
