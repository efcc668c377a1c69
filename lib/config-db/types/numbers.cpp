// Numbers with unit suffixes and named values, floating-point texts, toggles
// and MPLS labels. Integers are stored in machine order, or in key form
// (sign bit inverted, big-endian) so that stored keys compare like values.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <type_traits>

#include "conv_util.h"

using namespace tavix::varnel;

namespace {

// Entries 1 to 3 hold the factors for g, m and k. Entry 0 is an upper bound that only
// number_format reads, when it tests for "g".
const uint64_t kUnits1024[4] = {UINT64_MAX, 1ull << 30, 1ull << 20, 1ull << 10};
const uint64_t kUnits1000[4] = {UINT64_MAX, 1000000000ull, 1000000ull, 1000ull};
// The suffix text for each entry, indexed the same way as the factor tables.
const char *const kSuffix[4] = {"", "g", "m", "k"};

// Decimal units apply only when DNF_K1000 is set and DNF_KILO is not; otherwise units are binary.
const uint64_t *unit_table(uint64_t node_flags) {
  return (node_flags & DNF_K1000) && !(node_flags & DNF_KILO) ? kUnits1000 : kUnits1024;
}

// Reads the optional "k", "m", "g" suffixes (in that order) at *p and gives
// the factors; false when a product would leave 64 bits.
bool suffixes(const char **p, const uint64_t *t, uint64_t *factor) {
  static const char order[3] = {'k', 'm', 'g'};
  uint64_t f = 1;
  for (int i = 0; i < 3; i++) {
    // The test is case-insensitive, and each suffix is taken at most once, in the order k, m, g.
    // With the binary table, "640k" gives 1024 and "1km" gives 2^30. For "5mk", the m is taken and
    // the trailing 'k' is left for the caller to reject.
    if ((**p | 0x20) == order[i]) {
      uint64_t unit = t[3 - i];
      // A factor product that would not fit in 64 bits rejects the whole text.
      if (__builtin_mul_overflow(f, unit, &f))
        return false;
      (*p)++;
    }
  }
  *factor = f;
  return true;
}

// Nodes of a foreign schema take no unit suffixes, so "10k" there becomes a trailing-data error.
int units_off_of(const ddl_node_t *node) {
  return (ext_flags(node) & DNF_FOREIGN_SCHEMA) ? 1 : 0;
}

// strtoull(s, end, 0) for a text that starts with neither white space nor
// '-' (the caller has stepped over both), in the C library's own terms: an
// optional '+', "0x"/"0X" for hexadecimal, a leading 0 for octal, decimal
// otherwise; no digits leaves *end at s (at the 'x' of a bare "0x"); a value
// past 64 bits sets errno to ERANGE and gives ULLONG_MAX. Digits and prefixes
// are the same in every locale, so no locale is consulted.
unsigned long long to_u64(const char *s, const char **end) {
  const char *p = s;
  if (*p == '+')
    p++;
  unsigned base = 10;
  if (*p == '0') {
    // Only a '0' followed by 'x' or 'X' selects hexadecimal; any other leading '0' selects octal,
    // and that '0' is still read as a digit.
    if ((p[1] | 0x20) == 'x') {
      p += 2;
      base = 16;
    } else
      base = 8;
  }
  const char *first = p;
  unsigned long long v = 0;
  bool overflow = false;
  for (;; p++) {
    unsigned c = static_cast<unsigned char>(*p), d;
    // Because c is unsigned, any character below '0' wraps to a large value and fails this test,
    // leaving only the ten digits.
    if (c - '0' < 10)
      d = c - '0';
    else if ((c | 0x20) - 'a' < 26)
      d = (c | 0x20) - 'a' + 10;
    else
      break;
    // A digit outside the base ends the number, so "09" stops at the '9' with the value 0.
    if (d >= base)
      break;
    // Digits are still consumed after an overflow, so end lands past the whole digit run, as it
    // does with strtoull.
    if (!overflow && (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)))
      overflow = true;
  }
  if (p == first) {
    *end = base == 16 ? first - 1 : s;
    return 0;
  }
  *end = p;
  if (overflow) {
    errno = ERANGE;
    return ULLONG_MAX;
  }
  return v;
}

} // namespace

extern "C" int ddl_number_parse_signed(const char *text, uint64_t node_flags, int units_off,
                                       int64_t *out, char *errbuf, int errbuf_size) {
  *out = 0;
  if (!text) {
    errf(errbuf, errbuf_size, "Passing null string");
    return 1;
  }
  errno = 0;
  char *end;
  // strtoll accepts leading white space and a sign, and base 0 reads hexadecimal and octal as
  // strtoll does.
  long long v = strtoll(text, &end, 0);
  if (end == text || ((v == LLONG_MIN || v == LLONG_MAX) && errno == ERANGE)) {
    errf(errbuf, errbuf_size, "Invalid numeric value: '%s'", text);
    return 1;
  }
  const char *p = end;
  if (!units_off) {
    uint64_t factor;
    long long r;
    // The factor is checked against LLONG_MAX before the cast, and then the product itself is
    // checked. For example, "-2k" with binary units gives -2048.
    if (!suffixes(&p, unit_table(node_flags), &factor) || factor > uint64_t(LLONG_MAX) ||
        __builtin_mul_overflow(v, static_cast<long long>(factor), &r)) {
      errf(errbuf, errbuf_size, "Invalid numeric value: '%s'", text);
      return 1;
    }
    v = r;
  }
  // When the number (after any sign) starts with '0', trailing text is reported as bad octal data.
  // So "08" reads 0, stops at the '8', and reports "Invalid data '8' for octal number".
  if (*p) {
    const char *t = text;
    if (*t == '-' || *t == '+')
      t++;
    if (*t == '0')
      errf(errbuf, errbuf_size, "Invalid data '%s' for octal number", p);
    else
      errf(errbuf, errbuf_size, "Invalid numeric value: '%s'", t);
    return 1;
  }
  *out = v;
  return 0;
}

extern "C" int ddl_number_parse_unsigned(const char *text, uint64_t node_flags, int units_off,
                                         uint64_t *out, char *errbuf, int errbuf_size) {
  *out = 0;
  if (!text) {
    errf(errbuf, errbuf_size, "Passing null string");
    return 1;
  }
  const char *s = text;
  // This skips the same white space that isspace accepts in the C locale.
  while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
    s++;
  // A '-' is refused here because strtoull would negate it; an empty or all-blank text fails as
  // well.
  if (!*s || *s == '-') {
    errf(errbuf, errbuf_size, "Invalid numeric value: '%s'", text);
    return 1;
  }
  errno = 0;
  const char *end;
  unsigned long long v = to_u64(s, &end);
  if (end == s || (v == ULLONG_MAX && errno == ERANGE)) {
    errf(errbuf, errbuf_size, "Invalid numeric value: '%s'", text);
    return 1;
  }
  const char *p = end;
  if (!units_off) {
    uint64_t factor;
    if (!suffixes(&p, unit_table(node_flags), &factor) || __builtin_mul_overflow(v, factor, &v)) {
      errf(errbuf, errbuf_size, "Invalid numeric value: '%s'", text);
      return 1;
    }
  }
  if (*p) {
    const char *t = text;
    if (*t == '+')
      t++;
    // The octal message appears only when the raw text starts with '0' (after an optional '+') and
    // the leftover does not start with '.'. So "1.5" reports trailing data ".5", and " 08" reports
    // trailing data too, because its first character is a space.
    if (*p == '.' || *t != '0')
      errf(errbuf, errbuf_size, "Invalid trailing data '%s' for numeric value: '%s'", p, text);
    else
      errf(errbuf, errbuf_size, "Invalid data '%s' for octal number", p);
    return 1;
  }
  *out = v;
  return 0;
}

// The XML name wins when both name flags are set and it exists. Next comes the alias, and the
// node's own name is the fallback.
extern "C" const char *ddl_node_display_name(const ddl_node_t *node, uint32_t flags) {
  if (flags & DTF_XML_NAME)
    if (const char *x = dsf_text(node, DSF_XML_NAME))
      return x;
  if (flags & DTF_ALIAS_NAME)
    if (const char *a = dsf_text(node, DSF_ALIAS))
      return a;
  return ddl_node_name(node);
}

namespace {

// Named values, parse and range check; T is int64_t or uint64_t.
template <typename T>
int number_parse(ddl_node_t *node, uint32_t flags, const char *text, char *errbuf, int errbuf_size,
                 T dmin, T dmax, T *out) {
  constexpr bool is_signed = std::is_signed_v<T>;
  uint64_t nflags = node ? node->dn_flags : 0;
  int uoff = units_off_of(node);
  auto parse = [&](const char *t, T *v) {
    if constexpr (is_signed)
      return ddl_number_parse_signed(t, nflags, uoff, v, errbuf, errbuf_size);
    else
      return ddl_number_parse_unsigned(t, nflags, uoff, v, errbuf, errbuf_size);
  };
  bool config = node_has(node, DNF_CONFIG);
  // Children form a contiguous run that ends at a child with a null name. A matching named choice
  // replaces the text with that choice's value before parsing.
  for (ddl_node_t *c = first_child(node); c && c->dn_name && text; c++) {
    if (node_has(c, DNF_TEXT_CHOICE))
      continue;
    // Config nodes need an exact name match; other nodes compare with dnp_strlcmp.
    if (config ? dnp_streq(c, text) : dnp_strlcmp(c, text)) {
      const char *v = node_value(c);
      // A choice that has no value parses "", which fails with an invalid-value message.
      return parse(v ? v : "", out);
    }
  }
  if (parse(text, out))
    return 1;
  T lo = dmin, hi = dmax;
  // A schema range replaces the type's own bounds; it is not intersected with them.
  if (node_has(node, DNF_RANGED) && !(flags & DTF_NO_RANGE)) {
    ddl_range_t r;
    ddl_node_range(node, &r);
    // Each bound is built from two 32-bit words, low word first. The words {10, 0, 200, 0} give
    // the range 10..200.
    uint64_t rlo = uint64_t(r.dr_w[1]) << 32 | r.dr_w[0],
             rhi = uint64_t(r.dr_w[3]) << 32 | r.dr_w[2];
    lo = T(rlo);
    hi = T(rhi);
  }
  if (*out < lo || *out > hi) {
    // A range whose two ends are equal is reported as "not equal to" instead of as a range.
    if (lo != hi) {
      if (ddl_node_flag(node, DNF_NO_RANGE_OUTPUT))
        errf(errbuf, errbuf_size, "Value %s is not within range", text);
      else if (is_signed)
        errf(errbuf, errbuf_size, "Value %s is not within range (%lld..%lld)", text, (long long)lo,
             (long long)hi);
      else
        errf(errbuf, errbuf_size, "Value %s is not within range (%llu..%llu)", text,
             (unsigned long long)lo, (unsigned long long)hi);
    } else if (is_signed)
      errf(errbuf, errbuf_size, "value %s is not equal to %lld", text, (long long)lo);
    else
      errf(errbuf, errbuf_size, "value %s is not equal to %llu", text, (unsigned long long)lo);
    return 1;
  }
  return 0;
}

// The choice whose value equals v, or NULL.
template <typename T> ddl_node_t *named_value(ddl_node_t *node, T v) {
  // This is a reverse lookup used when rendering. The first choice whose value parses equal to v
  // is the one that wins.
  int uoff = units_off_of(node);
  for (ddl_node_t *c = first_child(node); c && c->dn_name; c++) {
    if (ddl_node_flag(c, DNF_TEXT_CHOICE))
      continue;
    const char *s = node_value(c);
    T got;
    int rc;
    if constexpr (std::is_signed_v<T>)
      rc = ddl_number_parse_signed(s ? s : "", node->dn_flags, uoff, &got, nullptr, 0);
    else
      rc = ddl_number_parse_unsigned(s ? s : "", node->dn_flags, uoff, &got, nullptr, 0);
    if (!rc && got == v)
      return c;
  }
  return nullptr;
}

const char *choice_text(ddl_node_t *c, uint32_t flags) {
  if (flags & DTF_OPTION_TEXT)
    if (const char *o = dsf_text(c, DSF_OPTION))
      return o;
  return ddl_node_display_name(c, flags);
}

template <typename T>
int number_format(ddl_node_t *node, T value, char *dst, int dst_size, uint32_t flags) {
  if (ddl_node_t *c = named_value(node, value)) {
    if (dst_size <= 0)
      return 0;
    // The choice's option text is preferred when it is asked for; the result is 1 when the copy
    // was cut.
    return strlcpy(dst, choice_text(c, flags), size_t(dst_size)) >= size_t(dst_size);
  }
  bool neg = std::is_signed_v<T> && value < 0;
  // The magnitude is computed in unsigned arithmetic, so INT64_MIN gives 2^63 without overflow.
  uint64_t mag = neg ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  const char *suffix = "";
  uint64_t nflags = node ? node->dn_flags : 0;
  // This tries g, then m, then k, and takes the first unit that divides exactly, as long as the
  // value is below the next larger unit. In binary units, 2048 becomes "2k" and 1048576 becomes
  // "1m", but 1074790400 (2^30 + 2^20) is written without a suffix.
  if ((nflags & (DNF_KILO | DNF_K1000)) && mag) {
    const uint64_t *t = (nflags & DNF_KILO) ? kUnits1024 : kUnits1000;
    for (int i = 1; i <= 3; i++) {
      if (mag < t[i - 1] && mag % t[i] == 0) {
        mag /= t[i];
        suffix = kSuffix[i];
        break;
      }
    }
  }
  if (!dst || dst_size <= 0)
    return 1;
  int n =
      snprintf(dst, size_t(dst_size), "%s%llu%s", neg ? "-" : "", (unsigned long long)mag, suffix);
  // The result is 1 when snprintf failed or the text was cut to fit.
  return n < 0 || n >= dst_size;
}

template <typename T> int number_text_length(ddl_node_t *node, T value, uint32_t flags) {
  // A named value is measured by the same text that number_format writes for it.
  if (ddl_node_t *c = named_value(node, value))
    return int(strlen(choice_text(c, flags))) + 1;
  bool neg = std::is_signed_v<T> && value < 0;
  uint64_t mag = neg ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  int digits = 1;
  while (mag >= 10)
    mag /= 10, digits++;
  // This counts the digits, an optional '-' and the terminator. A suffixed form is never longer,
  // because dividing by at least 1000 drops at least three digits and the suffix adds one.
  return digits + (neg ? 1 : 0) + 1;
}

// Storage of an N-byte integer in machine or key form.
template <int N> void store_int(void *dst, uint64_t v, bool key, bool is_signed) {
  // Key form flips the sign bit and writes the bytes big-endian, so byte order matches numeric
  // order. With N = 2, -1 is stored as 7f ff and 0 as 80 00.
  if (key) {
    if (is_signed)
      v ^= uint64_t(1) << (N * 8 - 1);
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (int i = 0; i < N; i++)
      d[i] = uint8_t(v >> (8 * (N - 1 - i)));
  } else if constexpr (N == 1) {
    uint8_t x = uint8_t(v);
    memcpy(dst, &x, 1);
  } else if constexpr (N == 2) {
    uint16_t x = uint16_t(v);
    memcpy(dst, &x, 2);
  } else if constexpr (N == 4) {
    uint32_t x = uint32_t(v);
    memcpy(dst, &x, 4);
  } else {
    memcpy(dst, &v, 8);
  }
}

template <int N> uint64_t load_int(const void *src, bool key, bool is_signed) {
  uint64_t v = 0;
  if (key) {
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (int i = 0; i < N; i++)
      v = (v << 8) | s[i];
    // The sign bit is flipped back only after all N bytes have been assembled, which reverses
    // store_int.
    if (is_signed)
      v ^= uint64_t(1) << (N * 8 - 1);
  } else if constexpr (N == 1) {
    uint8_t x;
    memcpy(&x, src, 1);
    v = x;
  } else if constexpr (N == 2) {
    uint16_t x;
    memcpy(&x, src, 2);
    v = x;
  } else if constexpr (N == 4) {
    uint32_t x;
    memcpy(&x, src, 4);
    v = x;
  } else {
    memcpy(&v, src, 8);
  }
  // Narrow signed values are sign-extended to 64 bits, so the T conversion in the callers sees the
  // real value.
  if constexpr (N < 8)
    if (is_signed && ((v >> (N * 8 - 1)) & 1))
      v |= ~uint64_t(0) << (N * 8);
  return v;
}

} // namespace

// Each type gets four converters. Parsing goes through 64 bits, is checked against the schema
// range or the type's MIN..MAX, and then stores N bytes. A null flags pointer counts as 0, and the
// DTF_KEY bit chooses the stored form.
#define INT_CONVERTERS(sfx, N, SIGNED, MIN, MAX)                                                   \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *len) {    \
    if (!len)                                                                                      \
      return 1;                                                                                    \
    *len = N;                                                                                      \
    return 0;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *node, void *dst, int dst_size,             \
                                            uint32_t *flags, const char *text, char *errbuf,       \
                                            int errbuf_size) {                                     \
    uint32_t fl = flags ? *flags : 0;                                                              \
    if (!dst || dst_size < N) {                                                                    \
      errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", N, dst_size);        \
      return 1;                                                                                    \
    }                                                                                              \
    using T = std::conditional_t<SIGNED, int64_t, uint64_t>;                                       \
    T v;                                                                                           \
    if (number_parse<T>(node, fl, text, errbuf, errbuf_size, T(MIN), T(MAX), &v))                  \
      return 1;                                                                                    \
    store_int<N>(dst, uint64_t(v), fl & DTF_KEY, SIGNED);                                          \
    return 0;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_to_length_##sfx(ddl_node_t *node, const void *value, int *len,           \
                                          uint32_t flags) {                                        \
    if (!value || !len)                                                                            \
      return 1;                                                                                    \
    using T = std::conditional_t<SIGNED, int64_t, uint64_t>;                                       \
    *len = number_text_length<T>(node, T(load_int<N>(value, flags & DTF_KEY, SIGNED)), flags);     \
    return 0;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_to_string_##sfx(ddl_node_t *node, const void *value, char *dst,          \
                                          int dst_size, uint32_t flags) {                          \
    if (!value || !dst)                                                                            \
      return 1;                                                                                    \
    using T = std::conditional_t<SIGNED, int64_t, uint64_t>;                                       \
    return number_format<T>(node, T(load_int<N>(value, flags & DTF_KEY, SIGNED)), dst, dst_size,   \
                            flags);                                                                \
  }

// The signed types pass their limits as int64_t and the unsigned types as uint64_t, which matches
// the T chosen inside the macro.
INT_CONVERTERS(sbyte, 1, true, -128, 127)
INT_CONVERTERS(short, 2, true, -32768, 32767)
INT_CONVERTERS(sint, 4, true, INT32_MIN, INT32_MAX)
INT_CONVERTERS(sint64, 8, true, INT64_MIN, INT64_MAX)
INT_CONVERTERS(ubyte, 1, false, 0, 255)
INT_CONVERTERS(ushort, 2, false, 0, 65535)
INT_CONVERTERS(uint, 4, false, 0, UINT32_MAX)
INT_CONVERTERS(uint64, 8, false, 0, UINT64_MAX)

// The unit wildcard: a 32-bit unit number, all ones for "*". The table's
// size column says 2; the converters need and check 4 bytes.
extern "C" int ddl_type_from_length_interface_unit_wildcard(ddl_node_t *, const char *, uint32_t *,
                                                            int *len) {
  if (!len)
    return 1;
  *len = 4;
  return 0;
}

extern "C" int ddl_type_from_string_interface_unit_wildcard(ddl_node_t *node, void *dst,
                                                            int dst_size, uint32_t *flags,
                                                            const char *text, char *errbuf,
                                                            int errbuf_size) {
  uint32_t fl = flags ? *flags : 0;
  if (!dst || dst_size < 4) {
    errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", 4, dst_size);
    return 1;
  }
  uint32_t v;
  // "*" is stored as all ones and is the only text that bypasses number parsing.
  if (text && strcmp(text, "*") == 0)
    v = 0xffffffffu;
  else {
    int64_t s;
    // The number is parsed as a 64-bit signed value bounded to 0..4294967295, so the whole 32-bit
    // unsigned range is accepted, and a named choice or a schema range can still apply.
    if (number_parse<int64_t>(node, fl, text, errbuf, errbuf_size, 0, 4294967295LL, &s))
      return 1;
    v = uint32_t(s);
  }
  // The value is stored with the signed key layout, so every load must pass the same signed flag,
  // as the converters below do.
  store_int<4>(dst, v, fl & DTF_KEY, true);
  return 0;
}

extern "C" int ddl_type_to_length_interface_unit_wildcard(ddl_node_t *node, const void *value,
                                                          int *len, uint32_t flags) {
  if (!value || !len)
    return 1;
  uint32_t v = uint32_t(load_int<4>(value, flags & DTF_KEY, true));
  *len = v == 0xffffffffu ? 2 : number_text_length<uint64_t>(node, v, flags);
  return 0;
}

extern "C" int ddl_type_to_string_interface_unit_wildcard(ddl_node_t *node, const void *value,
                                                          char *dst, int dst_size, uint32_t flags) {
  if (!value || !dst || dst_size <= 0)
    return 1;
  uint32_t v = uint32_t(load_int<4>(value, flags & DTF_KEY, true));
  if (v == 0xffffffffu)
    return strlcpy(dst, "*", size_t(dst_size)) >= size_t(dst_size);
  return number_format<uint64_t>(node, v, dst, dst_size, flags);
}

// ---- Floating-point texts ------------------------------------------------

namespace {
int float_check(ddl_node_t *node, void *dst, int dst_size, uint32_t flags, const char *text,
                char *errbuf, int errbuf_size, bool is_signed) {
  if (!text)
    return 1;
  // A leading sign is allowed only for the signed variant; after that, the first character must be
  // a digit or '.'. A leading space is refused even though strtod would skip it.
  if (text[0] == '-' || text[0] == '+') {
    if (!is_signed) {
      errf(errbuf, errbuf_size, "value must not be signed");
      return 1;
    }
  } else if (isspace(static_cast<unsigned char>(text[0]))) {
    errf(errbuf, errbuf_size, "invalid white space at beginning of value");
    return 1;
  } else if (!isdigit(static_cast<unsigned char>(text[0])) && text[0] != '.') {
    errf(errbuf, errbuf_size,
         is_signed ? "first character must be a digit, decimal or sign"
                   : "first character must be a digit or decimal");
    return 1;
  }
  errno = 0;
  char *end;
  double v = strtod(text, &end);
  if (errno == ERANGE) {
    errf(errbuf, errbuf_size, "value is out of range");
    return 1;
  }
  // A lone "." gets past the first-character check, but strtod reads nothing, so it is reported
  // here.
  if (v == 0 && end == text) {
    errf(errbuf, errbuf_size, "nothing to parse");
    return 1;
  }
  // Text that strtod did not consume is refused, so "1.5x" fails on "x".
  if (*end) {
    errf(errbuf, errbuf_size, "invalid characters at end of value: %s", end);
    return 1;
  }
  if (!is_signed && v < 0) {
    errf(errbuf, errbuf_size, "value must not be negative");
    return 1;
  }
  // The value is stored as its text, and the copy happens before the range check, so dst holds the
  // text even when the range check then fails.
  if (copy_text(dst, dst_size, text, errbuf, errbuf_size))
    return 1;
  if (ddl_node_flag(node, DNF_RANGED) && !(flags & DTF_NO_RANGE)) {
    ddl_range_t r;
    ddl_node_range(node, &r);
    double lo, hi;
    // The range words hold two raw doubles: words 0 and 1 are the low bound and words 2 and 3 the
    // high bound.
    memcpy(&lo, &r.dr_w[0], 8);
    memcpy(&hi, &r.dr_w[2], 8);
    if (v < lo || v > hi) {
      if (lo != hi)
        errf(errbuf, errbuf_size, "Value %s is not within range (%g..%g)", text, lo, hi);
      else
        errf(errbuf, errbuf_size, "Value %s is not equal to %g", text, lo);
      return 1;
    }
  }
  return 0;
}

int text_from_length(const char *text, int *len) {
  if (!len)
    return 1;
  *len = text ? int(strlen(text)) + 1 : 1;
  return 0;
}
} // namespace

extern "C" int ddl_type_from_length_signed_float(ddl_node_t *, const char *text, uint32_t *,
                                                 int *len) {
  return text_from_length(text, len);
}
extern "C" int ddl_type_from_length_unsigned_float(ddl_node_t *, const char *text, uint32_t *,
                                                   int *len) {
  return text_from_length(text, len);
}
extern "C" int ddl_type_from_string_signed_float(ddl_node_t *node, void *dst, int dst_size,
                                                 uint32_t *flags, const char *text, char *errbuf,
                                                 int errbuf_size) {
  return float_check(node, dst, dst_size, flags ? *flags : 0, text, errbuf, errbuf_size, true);
}
extern "C" int ddl_type_from_string_unsigned_float(ddl_node_t *node, void *dst, int dst_size,
                                                   uint32_t *flags, const char *text, char *errbuf,
                                                   int errbuf_size) {
  return float_check(node, dst, dst_size, flags ? *flags : 0, text, errbuf, errbuf_size, false);
}

// ---- Toggles -------------------------------------------------------------

namespace {
bool prefix_of(const char *text, const char *name) {
  // True when text is a prefix of name; an empty text matches any name and a null name matches
  // nothing.
  return name && strncmp(name, text, strlen(text)) == 0;
}
} // namespace

extern "C" int ddl_type_from_length_toggle(ddl_node_t *, const char *, uint32_t *, int *len) {
  if (!len)
    return 1;
  *len = 1;
  return 0;
}

extern "C" int ddl_type_from_string_toggle(ddl_node_t *node, void *dst, int dst_size, uint32_t *,
                                           const char *text, char *errbuf, int errbuf_size) {
  if (!text || !node)
    return 1;
  if (!dst || dst_size < 1) {
    errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", 1, dst_size);
    return 1;
  }
  const char *name = ddl_node_name(node);
  uint8_t v;
  // A prefix of the node's name, alias or XML name sets the toggle. "no-" followed by a prefix of
  // the name clears it, unless dnp_find_sibling finds a sibling for the whole text. For a node
  // named "log", "lo" gives 1 and "no-log" gives 0.
  if (prefix_of(text, name) || prefix_of(text, dsf_text(node, DSF_ALIAS)) ||
      prefix_of(text, dsf_text(node, DSF_XML_NAME)))
    v = 1;
  else if (strncmp(text, "no-", 3) == 0 && prefix_of(text + 3, name) &&
           !dnp_find_sibling(node, text))
    v = 0;
  else {
    if (debug_on(kDebugType))
      tavs_dbgout("ddl_type_from_string_toggle: fail %s.vs.%s", text, name);
    errf(errbuf, errbuf_size, "invalid value for %s: %s", name, text);
    return 1;
  }
  memcpy(dst, &v, 1);
  return 0;
}

extern "C" int ddl_type_to_length_toggle(ddl_node_t *node, const void *value, int *len,
                                         uint32_t flags) {
  if (!value || !len)
    return 1;
  *len = int(strlen(ddl_node_display_name(node, flags))) +
         (*static_cast<const uint8_t *>(value) ? 1 : 4);
  return 0;
}

extern "C" int ddl_type_to_string_toggle(ddl_node_t *node, const void *value, char *dst,
                                         int dst_size, uint32_t flags) {
  if (!value || !dst || dst_size <= 0)
    return 1;
  int n = snprintf(dst, size_t(dst_size), "%s%s", *static_cast<const uint8_t *>(value) ? "" : "no-",
                   ddl_node_display_name(node, flags));
  return n < 0 || n >= dst_size;
}

// ---- MPLS labels ---------------------------------------------------------

extern "C" int ddl_type_from_length_mpls_label(ddl_node_t *, const char *, uint32_t *, int *len) {
  if (!len)
    return 1;
  *len = 4;
  return 0;
}

extern "C" int ddl_type_from_string_mpls_label(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                               const char *text, char *errbuf, int errbuf_size) {
  if (!dst || dst_size < 4) {
    errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", 4, dst_size);
    return 1;
  }
  uint32_t v = 0;
  // "default-route" is stored as all ones, which the render functions map back to that word.
  if (text && strcmp(text, "default-route") == 0)
    v = 0xffffffffu;
  else {
    char *end = nullptr;
    errno = 0;
    // The first character must be a digit, so strtoul's skipping of signs and blanks never
    // applies; base 0 still reads "0x10" as 16.
    unsigned long n =
        text && isdigit(static_cast<unsigned char>(text[0])) ? strtoul(text, &end, 0) : 0;
    // A label must lie in 16..1048575, the 20-bit range minus the values below 16. On failure, 0
    // is written to dst before returning.
    if (!text || !end || end == text || *end || errno || n < 16 || n > 1048575) {
      memcpy(dst, &v, 4);
      errf(errbuf, errbuf_size, "invalid mpls label: '%s'", text ? text : "");
      return 1;
    }
    v = uint32_t(n);
  }
  memcpy(dst, &v, 4);
  return 0;
}

extern "C" int ddl_type_to_length_mpls_label(ddl_node_t *, const void *value, int *len, uint32_t) {
  if (!value || !len)
    return 1;
  uint32_t v;
  memcpy(&v, value, 4);
  *len = v == 0xffffffffu ? 14 : snprintf(nullptr, 0, "%u", v) + 1;
  return 0;
}

extern "C" int ddl_type_to_string_mpls_label(ddl_node_t *, const void *value, char *dst,
                                             int dst_size, uint32_t) {
  if (!value || !dst || dst_size <= 0)
    return 1;
  uint32_t v;
  memcpy(&v, value, 4);
  int n = v == 0xffffffffu ? snprintf(dst, size_t(dst_size), "default-route")
                           : snprintf(dst, size_t(dst_size), "%u", v);
  return n < 0 || n >= dst_size;
}

extern "C" int ddl_type_expand_mpls_label(void *context, ddl_node_t *node, const char *text,
                                          uint32_t) {
  if (!text)
    return 0;
  int n = 0;
  // "default-route" is offered when the text is a prefix of it, including the empty text.
  if (strncmp("default-route", text, strlen(text)) == 0) {
    tavs_expand(context, node, "default-route", "", nullptr, nullptr, 1);
    n++;
  }
  bool digits = true;
  for (const char *p = text; *p; p++)
    if (!isdigit(static_cast<unsigned char>(*p)))
      digits = false;
  // An all-digit text, and the empty text too, gets a nameless entry carrying the range hint
  // "16..1048575". So the empty text yields two entries.
  if (digits) {
    char range[32];
    snprintf(range, sizeof range, "%u..%u", 16u, 1048575u);
    tavs_expand(context, node, "", nullptr, nullptr, range, 0);
    n++;
  }
  return n;
}
