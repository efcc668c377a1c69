// Integer conversions written without vsnprintf: the C type a conversion
// reads from its length letters, and the decimal digits of the value. The
// digits are the ones vsnprintf writes for the same plain conversion.
#include "convert_internal.h"

namespace tavix::vyo {

namespace {

// Writes the decimal digits of v into out (room for 20); returns their number.
// Two digits per division, in 32-bit arithmetic once the value fits.
size_t write_digits(unsigned long long v, char *out) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  size_t digits = 1;
  for (unsigned long long t = v;; t /= 10000, digits += 4) {
    if (t < 10)
      break;
    if (t < 100) {
      digits += 1;
      break;
    }
    if (t < 1000) {
      digits += 2;
      break;
    }
    if (t < 10000) {
      digits += 3;
      break;
    }
  }
  char *b = out + digits;
  while (v > 0xffffffffULL) {
    unsigned r = unsigned(v % 100);
    v /= 100;
    b -= 2;
    memcpy(b, kPairs + 2 * r, 2);
  }
  uint32_t w = uint32_t(v);
  while (w >= 100) {
    uint32_t r = w % 100;
    w /= 100;
    b -= 2;
    memcpy(b, kPairs + 2 * r, 2);
  }
  if (w >= 10) {
    b -= 2;
    memcpy(b, kPairs + 2 * w, 2);
  } else {
    *--b = char('0' + w);
  }
  return digits;
}

} // namespace

size_t write_integer_arg(vyo_handle_t *h, uint8_t k, char *out) {
  unsigned long long mag;
  bool neg = false;
  // The plain kinds are tested first; a record's integers of different
  // kinds make the jump on the kind hard to predict.
  if (k == IA_INT) {
    int v = next_arg<int>(h);
    neg = v < 0;
    mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  } else if (k == IA_UINT) {
    mag = next_arg<unsigned>(h);
  } else if (k == IA_ULLONG) {
    mag = next_arg<unsigned long long>(h);
  } else if (k < IA_UINT) {
    long long v;
    switch (k) {
    case IA_LLONG:
      v = next_arg<long long>(h);
      break;
    case IA_INTMAX:
      v = next_arg<intmax_t>(h);
      break;
    case IA_SSIZE:
      v = next_arg<ssize_t>(h);
      break;
    case IA_PTRDIFF:
      v = next_arg<ptrdiff_t>(h);
      break;
    case IA_LONG:
      v = next_arg<long>(h);
      break;
    default:
      v = next_arg<int>(h);
      break;
    }
    neg = v < 0;
    mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  } else {
    switch (k) {
    case IA_ULLONG:
      mag = next_arg<unsigned long long>(h);
      break;
    case IA_UINTMAX:
      mag = next_arg<uintmax_t>(h);
      break;
    case IA_SIZE:
      mag = next_arg<size_t>(h);
      break;
    case IA_UPTRDIFF:
      mag = static_cast<unsigned long long>(next_arg<ptrdiff_t>(h));
      break;
    case IA_ULONG:
      mag = next_arg<unsigned long>(h);
      break;
    default:
      mag = next_arg<unsigned>(h);
      break;
    }
  }
  size_t n = 0;
  if (neg)
    out[n++] = '-';
  return n + write_digits(mag, out + n);
}

size_t format_integer(vyo_handle_t *h, char conv, int nl, int nj, int nq, int nt, int nz,
                      char *out) {
  return write_integer_arg(h, integer_arg_kind(conv, nl, nj, nq, nt, nz), out);
}

size_t planned_integer(vyo_handle_t *h, const FieldPlan &p, char *out) {
  return write_integer_arg(h, p.fp_arg, out);
}

bool count_len_mods(const char *fmt, size_t len, LenMods &m) {
  for (size_t i = 1; i + 1 < len; i++) {
    switch (fmt[i]) {
    case 'l':
      m.nl++;
      break;
    case 'j':
      m.nj++;
      break;
    case 'z':
      m.nz++;
      break;
    case 't':
      m.nt++;
      break;
    case 'q':
      m.nq++;
      break;
    default:
      return false;
    }
  }
  return true;
}

uint8_t integer_arg_kind(char conv, int nl, int nj, int nq, int nt, int nz) {
  bool u = conv == 'u';
  if (nl >= 2 || nq)
    return u ? IA_ULLONG : IA_LLONG;
  if (nj)
    return u ? IA_UINTMAX : IA_INTMAX;
  if (nz)
    return u ? IA_SIZE : IA_SSIZE;
  if (nt)
    return u ? IA_UPTRDIFF : IA_PTRDIFF;
  if (nl == 1)
    return u ? IA_ULONG : IA_LONG;
  return u ? IA_UINT : IA_INT;
}

const char *planned_string(vyo_handle_t *h) {
  return next_arg<const char *>(h);
}

} // namespace tavix::vyo
