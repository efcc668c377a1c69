// Value formatting: the conversion engine that walks a display or encoding
// format, escaping per style, character conversion between UTF-8, the locale's
// multibyte encoding and wide characters with display widths, humanized
// numbers, the plural choice, colour fields and anchors.
// The argument cursor is advanced by the real C types of this platform
// (long, size_t, ptrdiff_t and pointers are 8 bytes on x86_64), so the
// cursor stays in step with what vsnprintf read from its copy.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "vyo_private.h"

namespace vyo {

namespace {

int effective_style(vyo_handle_t *h, uint32_t flags) {
  return (flags & FF_XML_ESCAPE) ? VYO_STYLE_XML : h->style;
}

bool text_or_html(int style) {
  return style == VYO_STYLE_TEXT || style == VYO_STYLE_HTML;
}

int char_width(wchar_t wc) {
  if (wc == 0)
    return 0;
  int w = wcwidth(wc);
  if (w < 0)
    return iswcntrl(wint_t(wc)) ? 0 : 1;
  return w;
}

// Encodes one code point as UTF-8 (1 to 6 bytes); returns the length.
int utf8_encode(uint32_t wc, char *out) {
  if (wc < 0x80) {
    out[0] = char(wc);
    return 1;
  }
  int len = wc < 0x800 ? 2 : wc < 0x10000 ? 3 : wc < 0x200000 ? 4 : wc < 0x4000000 ? 5 : 6;
  static const unsigned char lead[] = {0, 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
  for (int i = len - 1; i > 0; i--) {
    out[i] = char(0x80 | (wc & 0x3f));
    wc >>= 6;
  }
  out[0] = char(lead[len] | wc);
  return len;
}

// Length of a UTF-8 sequence from its lead byte; 0 for a bad lead byte.
int utf8_len(unsigned char c) {
  if (c < 0x80)
    return 1;
  if ((c & 0xe0) == 0xc0)
    return 2;
  if ((c & 0xf0) == 0xe0)
    return 3;
  if ((c & 0xf8) == 0xf0)
    return 4;
  if ((c & 0xfc) == 0xf8)
    return 5;
  if ((c & 0xfe) == 0xfc)
    return 6;
  return 0;
}

const uint8_t kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07, 0x03, 0x01};

// Writes one wide character in the output encoding of the handle.
void put_wide(vyo_handle_t *h, Buffer &b, wchar_t wc, uint32_t flags, bool utf8out) {
  if (utf8out) {
    char tmp[8];
    int n = utf8_encode(uint32_t(wc), tmp);
    if (n == 1)
      escape_append(h, b, tmp, 1, flags);
    else
      b.append(tmp, size_t(n));
    return;
  }
  char tmp[MB_LEN_MAX + 1];
  size_t n = wcrtomb(tmp, wc, &h->mbstate);
  if (n == size_t(-1)) {
    complain(h, "could not convert wide char: %lx", (unsigned long)wc);
    memset(&h->mbstate, 0, sizeof(h->mbstate));
    b.putc('?');
    return;
  }
  b.append(tmp, n);
}

// Bytes each style escapes, one bit per escaping context, so that a value is
// scanned once with a table look-up per byte and copied in runs.
constexpr uint8_t ESC_JSON = 0x1, ESC_XML = 0x2, ESC_XML_ATTR = 0x4, ESC_SD = 0x8;
struct EscapeTable {
  uint8_t bits[256] = {};
  constexpr EscapeTable() {
    for (unsigned char c : {'"', '\\', '\n', '\r'})
      bits[c] |= ESC_JSON;
    for (unsigned char c : {'&', '<', '>'})
      bits[c] |= ESC_XML | ESC_XML_ATTR;
    bits[static_cast<unsigned char>('"')] |= ESC_XML_ATTR;
    for (unsigned char c : {'\\', ']', '"'})
      bits[c] |= ESC_SD;
  }
};
constexpr EscapeTable kEscapes;

uint8_t escape_mask(int style, bool attr) {
  switch (style) {
  case VYO_STYLE_XML:
  case VYO_STYLE_HTML:
    return attr ? ESC_XML_ATTR : ESC_XML;
  case VYO_STYLE_JSON:
    return ESC_JSON;
  case VYO_STYLE_SDPARAMS:
    return ESC_SD;
  default:
    return 0;
  }
}

// Length of the leading run of s that mask leaves unescaped.
size_t plain_run(const char *s, size_t n, uint8_t mask) {
  size_t i = 0;
  while (i < n && !(kEscapes.bits[static_cast<unsigned char>(s[i])] & mask))
    i++;
  return i;
}

void add_cols_raw(vyo_handle_t *h, int cols) {
  if (h->flags & VYOF_COLUMNS)
    h->columns += cols;
  if (h->iflags & IF_ANCHOR)
    h->anchor_width += cols;
}

// The next argument of type T without moving the cursor ("fixed-args").
template <typename T> __attribute__((noinline)) T peek_arg(vyo_handle_t *h) {
  va_list ap;
  va_copy(ap, h->args.ap);
  T v = va_arg(ap, T);
  va_end(ap);
  return v;
}

// The next argument of type T; with "fixed-args" the cursor stays put.
template <typename T> inline T next_arg(vyo_handle_t *h) {
  if (h->flags & VYOF_FIXED_ARGS)
    return peek_arg<T>(h);
  return va_arg(h->args.ap, T);
}

// Reads a width for an anchor field; complaints as documented.
int anchor_field_width(vyo_handle_t *h, const vyo_field_info_t *f) {
  if (f->vfi_content && f->vfi_clen) {
    std::string s(f->vfi_content, f->vfi_clen);
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (end == s.c_str() || *end || errno == ERANGE || v <= INT_MIN || v >= INT_MAX) {
      complain(h, "invalid width for anchor: '%s'", s.c_str());
      return 0;
    }
    return int(v);
  }
  if (f->vfi_format && f->vfi_flen) {
    if (f->vfi_flen != 2 || memcmp(f->vfi_format, "%d", 2) != 0) {
      complain(h, "invalid width format: '%*.*s'", int(f->vfi_flen), int(f->vfi_flen),
               f->vfi_format);
      return 0;
    }
    return next_arg<int>(h);
  }
  return 0;
}

// Display width of ASCII text (control characters count 0), or -1 when the
// text holds other bytes.
int ascii_width(const char *s, size_t n) {
  int w = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80)
      return -1;
    w += (c >= 0x20 && c != 0x7f) ? 1 : 0;
  }
  return w;
}

struct ConversionChars {
  bool set[256] = {};
  constexpr ConversionChars() {
    for (const char *c = "diouxXDOUeEfFgGaAcCsSpm"; *c; c++)
      set[static_cast<unsigned char>(*c)] = true;
  }
};
constexpr ConversionChars kConversionChars;
bool is_conversion_char(char c) {
  return kConversionChars.set[static_cast<unsigned char>(c)];
}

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

// Reads one integer argument of the conversion's C type and writes its
// decimal digits into out (at least 21 bytes); returns the length.
// Reads one integer argument of kind k (integer_arg_kind) and writes its
// decimal digits, after a '-' when negative, into out (room for 24 bytes);
// returns the length.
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

} // namespace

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

void json_string_append(Buffer &b, const char *s) {
  // One pass finds the length of an unescaped string; only a string with
  // something to escape is measured again and escaped.
  size_t i = 0;
  unsigned char c;
  while ((c = static_cast<unsigned char>(s[i])) != 0 && !(kEscapes.bits[c] & ESC_JSON))
    i++;
  if (c == 0) {
    b.append(s, i);
    return;
  }
  size_t n = i + strlen(s + i);
  b.append(s, i);
  while (i < n) {
    c = static_cast<unsigned char>(s[i]);
    if (c == '\n')
      b.append("\\n", 2);
    else if (c == '\r')
      b.append("\\r", 2);
    else {
      char two[2] = {'\\', char(c)};
      b.append(two, 2);
    }
    i++;
    size_t k = plain_run(s + i, n - i, ESC_JSON);
    b.append(s + i, k);
    i += k;
  }
}

bool output_utf8(vyo_handle_t *h) {
  return (h->flags & VYOF_UTF8_TEXT) || h->style != VYO_STYLE_TEXT;
}

void add_columns(vyo_handle_t *h, int cols) {
  add_cols_raw(h, cols);
}

void xml_escape_append(Buffer &b, const char *s, size_t n, bool attr) {
  uint8_t mask = attr ? ESC_XML_ATTR : ESC_XML;
  size_t i = plain_run(s, n, mask);
  b.append(s, i);
  while (i < n) {
    switch (s[i]) {
    case '&':
      b.append("&amp;", 5);
      break;
    case '<':
      b.append("&lt;", 4);
      break;
    case '>':
      b.append("&gt;", 4);
      break;
    default:
      b.append("&quot;", 6);
      break; // '"' in an attribute
    }
    i++;
    size_t k = plain_run(s + i, n - i, mask);
    b.append(s + i, k);
    i += k;
  }
}

void escape_append(vyo_handle_t *h, Buffer &b, const char *s, size_t n, uint32_t flags) {
  if (!(flags & (FF_RAW | FF_XML_ESCAPE | FF_ATTR)) && h->style == VYO_STYLE_JSON) {
    // The common case: a JSON name or value.
    size_t i = plain_run(s, n, ESC_JSON);
    if (i == n) {
      b.append(s, n);
      return;
    }
  }
  int style = (flags & FF_RAW) ? VYO_STYLE_TEXT : effective_style(h, flags);
  bool attr = flags & FF_ATTR;
  uint8_t mask = escape_mask(style, attr);
  size_t i = mask ? plain_run(s, n, mask) : n;
  if (i == n) {
    b.append(s, n);
    return;
  }
  if (style == VYO_STYLE_XML || style == VYO_STYLE_HTML) {
    xml_escape_append(b, s, n, attr);
    return;
  }
  // JSON and sdparams: a backslash before the character, except that JSON
  // writes newline and carriage return as \n and \r.
  b.append(s, i);
  while (i < n) {
    char c = s[i];
    if (style == VYO_STYLE_JSON && c == '\n')
      b.append("\\n", 2);
    else if (style == VYO_STYLE_JSON && c == '\r')
      b.append("\\r", 2);
    else {
      char two[2] = {'\\', c};
      b.append(two, 2);
    }
    i++;
    size_t k = plain_run(s + i, n - i, mask);
    b.append(s + i, k);
    i += k;
  }
}

// Character conversion of a string in encoding enc (1 wide, 2 UTF-8, 3 locale)
// into b; n is bytes (characters for wide), or -1 for NUL-terminated. Stops
// before max_width columns would be passed (text and HTML). Returns columns,
// or -1 when a bad UTF-8 lead byte failed the conversion.
static int convert_string(vyo_handle_t *h, Buffer &b, int enc, const void *src, long n,
                          uint32_t flags, int max_width, bool literal_escapes) {
  bool utf8out = output_utf8(h) || (flags & FF_RAW);
  bool limit = max_width >= 0 && text_or_html(effective_style(h, flags));
  int cols = 0;
  mbstate_t inst{};
  long i = 0;
  bool quote_next = false;
  for (;;) {
    if (n >= 0 && i >= n)
      break;
    wchar_t wc;
    long used;
    if (enc == 1) {
      wc = static_cast<const wchar_t *>(src)[i];
      if (wc == 0)
        break;
      used = 1;
    } else if (enc == 2) {
      const unsigned char *s = static_cast<const unsigned char *>(src) + i;
      if (*s == 0)
        break;
      int len = utf8_len(*s);
      if (len == 0) {
        complain(h, "invalid UTF-8 character: %02hhx", *s);
        return -1;
      }
      if (n >= 0 && i + len > n)
        break;
      uint32_t v = *s & kLeadMask[len];
      for (int k = 1; k < len; k++) {
        if ((s[k] & 0xc0) != 0x80) {
          complain(h, "invalid UTF-8 character: %02hhx/%d", s[k], k);
          return -1;
        }
        v = (v << 6) | (s[k] & 0x3f);
      }
      wc = wchar_t(v);
      used = len;
    } else {
      const char *s = static_cast<const char *>(src) + i;
      if (*s == 0)
        break;
      size_t avail = n >= 0 ? size_t(n - i) : strlen(s);
      size_t r = mbrtowc(&wc, s, avail, &inst);
      if (r == size_t(-1) || r == size_t(-2)) {
        complain(h, "invalid mbs char: %02hhx", (unsigned char)*s);
        memset(&inst, 0, sizeof inst);
        wc = L'?';
        r = 1;
      }
      used = long(r ? r : 1);
    }
    i += used;
    if (literal_escapes && !quote_next && (wc == L'\\' || wc == L'%')) {
      quote_next = true;
      continue;
    }
    quote_next = false;
    int w = char_width(wc);
    if (limit && cols + w > max_width)
      break;
    put_wide(h, b, wc, flags, utf8out);
    cols += w;
  }
  return cols;
}

int convert_utf8(vyo_handle_t *h, Buffer &b, const char *s, size_t n, uint32_t flags, int max_width,
                 bool literal_escapes) {
  return convert_string(h, b, 2, s, long(n), flags, max_width, literal_escapes);
}

// Literal text item in the text style: ASCII runs copied, other characters
// converted to the locale's encoding; invalid input discards the item.
int literal_text(vyo_handle_t *h, const char *s, size_t n, uint32_t flags) {
  Buffer &b = h->data;
  size_t start = b.len();
  bool copy = output_utf8(h) || (h->flags & VYOF_NO_LOCALE);
  int cols = 0;
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && static_cast<unsigned char>(s[j]) < 0x80)
      j++;
    if (j > i) {
      escape_append(h, b, s + i, j - i, flags);
      cols += ascii_width(s + i, j - i);
      i = j;
      continue;
    }
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s + i);
    int len = utf8_len(*u);
    if (len == 0) {
      complain(h, "invalid UTF-8 data: %02hhx", *u);
      b.cur = b.base + start;
      return 0;
    }
    if (i + size_t(len) > n) {
      complain(h, "invalid UTF-8 data (short): %02hhx (%d/%d)", *u, int(n - i), len);
      b.cur = b.base + start;
      return 0;
    }
    uint32_t v = *u & kLeadMask[len];
    for (int k = 1; k < len; k++) {
      if ((u[k] & 0xc0) != 0x80) {
        complain(h, "invalid UTF-8 data (byte %d): %x", k, u[k]);
        b.cur = b.base + start;
        return 0;
      }
      v = (v << 6) | (u[k] & 0x3f);
    }
    if (copy)
      b.append(s + i, size_t(len));
    else
      put_wide(h, b, wchar_t(v), flags, false);
    cols += char_width(wchar_t(v));
    i += size_t(len);
  }
  add_cols_raw(h, cols);
  return cols;
}

// Moves the caller's cursor past one conversion's arguments.
static void advance_args(vyo_handle_t *h, char conv, int nl, int nh, int nj, int nq, int nt, int nz,
                         int nL, int stars) {
  (void)nh;
  if (h->flags & VYOF_FIXED_ARGS)
    return;
  va_list &ap = h->args.ap;
  for (int i = 0; i < stars; i++)
    (void)va_arg(ap, int);
  switch (conv) {
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
  case 'D':
  case 'O':
  case 'U':
    if (nl >= 2 || nq)
      (void)va_arg(ap, long long);
    else if (nj)
      (void)va_arg(ap, intmax_t);
    else if (nz)
      (void)va_arg(ap, size_t);
    else if (nt)
      (void)va_arg(ap, ptrdiff_t);
    else if (nl == 1)
      (void)va_arg(ap, long);
    else
      (void)va_arg(ap, int);
    break;
  case 'e':
  case 'E':
  case 'f':
  case 'F':
  case 'g':
  case 'G':
  case 'a':
  case 'A':
    if (nL)
      (void)va_arg(ap, long double);
    else
      (void)va_arg(ap, double);
    break;
  case 'c':
  case 'C':
    (void)va_arg(ap, int);
    break;
  case 'p':
  case 's':
  case 'S':
    (void)va_arg(ap, void *);
    break;
  default:
    break;
  }
}

// Formats fmt with a copy of vap through the handle's formatter, else
// vsnprintf: one pass into a 256-byte buffer, a second into the string when
// the text is longer. Empty when formatting fails.
std::string format_copy_args(vyo_handle_t *h, const char *fmt, va_list vap) {
  char small[256];
  va_list ap;
  va_copy(ap, vap);
  int n = h->formatter ? h->formatter(h, small, sizeof small, fmt, ap)
                       : vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n <= 0)
    return std::string();
  if (size_t(n) < sizeof small)
    return std::string(small, size_t(n));
  std::string text(size_t(n) + 1, '\0');
  va_copy(ap, vap);
  if (h->formatter)
    h->formatter(h, text.data(), text.size(), fmt, ap);
  else
    vsnprintf(text.data(), text.size(), fmt, ap);
  va_end(ap);
  text.resize(size_t(n));
  return text;
}

int format_engine(vyo_handle_t *h, Buffer *target, const char *fmt, size_t flen, uint32_t flags) {
  if (!fmt || !target)
    return 0;

  // Fast path for the common formats made of one plain conversion ("%s",
  // "%d", "%llu", ...) when nothing is counted and the value is written:
  // no parsing loop. The checks are the cheap ones first; anything unusual
  // takes the general path below, which gives the same bytes.
  if (flen >= 2 && flen <= 4 && fmt[0] == '%' &&
      !(flags & (FF_RAW | FF_PLURAL | FF_NO_OUTPUT | FF_ENCODE_ONLY | FF_DISPLAY_ONLY)) &&
      !(h->flags & VYOF_COLUMNS) && !(h->iflags & IF_ANCHOR) && !h->formatter && h->args_valid) {
    char conv = fmt[flen - 1];
    LenMods m;
    bool ok = count_len_mods(fmt, flen, m);
    if (ok && (conv == 'd' || conv == 'i' || conv == 'u')) {
      if (target->room(24)) {
        size_t n = format_integer(h, conv, m.nl, m.nj, m.nq, m.nt, m.nz, target->cur);
        target->cur += n;
        return int(n);
      }
    } else if (ok && conv == 's' && flen == 2) {
      const char *str = next_arg<const char *>(h);
      if (!str)
        str =
            ((flags & FF_NOQUOTE) && !text_or_html(effective_style(h, flags))) ? "null" : "(null)";
      size_t n = 0;
      unsigned char high = 0;
      for (; str[n]; n++)
        high |= static_cast<unsigned char>(str[n]);
      if (!(high & 0x80) || output_utf8(h)) {
        escape_append(h, *target, str, n, flags);
        return int(n);
      }
      int c = convert_string(h, *target, 2, str, -1, flags, -1, false);
      return c > 0 ? c : 0;
    }
  }

  int style = effective_style(h, flags);
  bool no_output = (flags & FF_NO_OUTPUT) || ((flags & FF_ENCODE_ONLY) && text_or_html(style)) ||
                   ((flags & FF_DISPLAY_ONLY) && !text_or_html(style));
  bool utf8out = output_utf8(h) || (flags & FF_RAW);
  bool counting = (h->flags & VYOF_COLUMNS) || (h->iflags & IF_ANCHOR);
  bool fixed = h->flags & VYOF_FIXED_ARGS;
  int cols = 0;
  size_t engine_start = target->len();

  const char *p = fmt;
  const char *end = fmt + flen;
  // Literal parts are written run by run; a backslash quotes the next character.
  auto write_lit = [&](const char *s, size_t n) {
    if (no_output || n == 0)
      return;
    int aw = ascii_width(s, n);
    if (aw >= 0) {
      escape_append(h, *target, s, n, flags);
      cols += counting ? aw : int(n);
    } else if (utf8out && !counting) {
      escape_append(h, *target, s, n, flags);
      cols += int(n);
    } else {
      int c = convert_string(h, *target, 2, s, long(n), flags, -1, false);
      if (c > 0)
        cols += c;
    }
  };

  while (p < end) {
    if (*p == '\\') {
      if (p + 1 < end)
        write_lit(p + 1, 1);
      p += 2;
      continue;
    }
    if (*p != '%') {
      const char *q = p;
      while (q < end && *q != '%' && *q != '\\')
        q++;
      write_lit(p, size_t(q - p));
      p = q;
      continue;
    }
    if (p + 1 < end && p[1] == '%') {
      write_lit(p, 1);
      p += 2;
      continue;
    }
    p++;
    if (p < end && *p == '@') {
      const char *q = p + 1;
      while (q < end && *q != '@')
        q++;
      for (const char *k = p + 1; k < q; k++)
        if (*k == '*' && !fixed && h->args_valid)
          (void)va_arg(h->args.ap, int);
      p = q < end ? q + 1 : q;
    }
    // The conversion text handed to vsnprintf is "%" + [spec_start, p).
    const char *spec_start = p;
    bool left = false, zero = false;
    int nums[3] = {-1, -1, -1};
    bool star[3] = {false, false, false};
    int idx = 0;
    int nl = 0, nh = 0, nj = 0, nq = 0, nt = 0, nz = 0, nL = 0;
    char conv = 0;
    bool bad = false;
    bool plain = true; // no flags, widths or precisions: only length letters
    bool upper_long = false;
    for (; p < end; p++) {
      char c = *p;
      if (c != 'l' && c != 'j' && c != 'q' && c != 't' && c != 'z' && !is_conversion_char(c))
        plain = false;
      if (c == '-') {
        left = true;
      } else if (c >= '0' && c <= '9') {
        if (c == '0' && idx == 0 && nums[0] < 0)
          zero = true;
        nums[idx] = (nums[idx] < 0 ? 0 : nums[idx]) * 10 + (c - '0');
        if (nums[idx] > 1000000)
          nums[idx] = 1000000;
      } else if (c == '.') {
        if (++idx > 2) {
          complain(h, "Too many dots in format: '%s'", format_copy_n(fmt, flen));
          bad = true;
          break;
        }
      } else if (c == '*') {
        star[idx] = true;
      } else if (c == 'h') {
        nh++;
      } else if (c == 'l') {
        nl++;
      } else if (c == 'j') {
        nj++;
      } else if (c == 'q') {
        nq++;
      } else if (c == 't') {
        nt++;
      } else if (c == 'z') {
        nz++;
      } else if (c == 'L') {
        nL++;
      } else if (c == 'n' || c == 'v') {
        complain(h, "unsupported format: '%s'", format_copy_n(fmt, flen));
        bad = true;
        break;
      } else if (is_conversion_char(c)) {
        conv = c;
        p++;
        break;
      } else if (c == '\0') {
        break;
      }
      // Other flag characters ('#', '+', ' ', '\'') pass through to vsnprintf.
    }
    if (bad)
      return cols;
    if (!conv) {
      complain(h, "field format missing format character: %s", format_copy_n(fmt, flen));
      return cols;
    }
    if (conv == 'D' || conv == 'O' || conv == 'U') {
      // The C library lacks these: %D is %ld, %O is %lo, %U is %lu.
      nl++;
      conv = char(conv + ('a' - 'A'));
      upper_long = true;
    }
    if (!h->args_valid)
      return cols;

    bool is_string = (conv == 's' || conv == 'S' || conv == 'm') && !h->formatter;
    if (is_string) {
      int stars_read = 0;
      int width = nums[0], prec = nums[1], maxw = nums[2];
      va_list ap;
      va_copy(ap, h->args.ap);
      if (star[0]) {
        width = va_arg(ap, int);
        stars_read++;
        if (width < 0) {
          left = true;
          width = -width;
        }
      }
      if (star[1]) {
        prec = va_arg(ap, int);
        stars_read++;
        if (prec < 0)
          prec = -1;
      }
      if (star[2]) {
        maxw = va_arg(ap, int);
        stars_read++;
        if (maxw < 0)
          maxw = -1;
      }
      if (maxw < 0)
        maxw = prec;
      const void *str = nullptr;
      int enc = 2;
      if (conv == 'm') {
        str = strerror(h->saved_errno);
      } else {
        str = va_arg(ap, const void *);
        if (conv == 'S' || nl)
          enc = 1;
        else if (nh)
          enc = 3;
      }
      va_end(ap);
      if (!fixed) {
        for (int i = 0; i < stars_read; i++)
          (void)va_arg(h->args.ap, int);
        if (conv != 'm')
          (void)va_arg(h->args.ap, void *);
      }
      if (no_output)
        continue;
      if (!str) {
        bool nullword = (flags & FF_NOQUOTE) && style != VYO_STYLE_TEXT && style != VYO_STYLE_HTML;
        str = nullword ? "null" : "(null)";
        enc = 2;
      }
      if (width < 0 && prec < 0 && maxw < 0 && enc != 1) {
        const char *s = static_cast<const char *>(str);
        // One pass for the length and the ASCII check.
        size_t n = 0;
        unsigned char high = 0;
        int aw = 0;
        for (; s[n]; n++) {
          unsigned char c = static_cast<unsigned char>(s[n]);
          high |= c;
          aw += (c >= 0x20 && c != 0x7f) ? 1 : 0;
        }
        if (high & 0x80)
          aw = -1;
        bool same = (enc == 2 && utf8out) || (enc == 3 && !utf8out);
        if (aw >= 0 || (same && !counting)) {
          escape_append(h, *target, s, n, flags);
          cols += aw >= 0 ? aw : int(n);
          continue;
        }
      }
      size_t start = target->len();
      long limit = prec >= 0 ? long(prec) : -1;
      int c = convert_string(h, *target, enc, str, limit, flags, maxw, false);
      if (c < 0)
        continue;
      if (width > c) {
        size_t pad = size_t(width - c);
        if (target->room(pad)) {
          char pc = zero ? '0' : ' ';
          if (left) {
            memset(target->cur, pc, pad);
          } else {
            memmove(target->base + start + pad, target->base + start, target->len() - start);
            memset(target->base + start, pc, pad);
          }
          target->cur += pad;
          c += int(pad);
        }
      }
      cols += c;
      continue;
    }

    int stars = int(star[0]) + int(star[1]) + int(star[2]);
    if (plain && !no_output && !h->formatter && (conv == 'd' || conv == 'i' || conv == 'u') &&
        nh == 0 && nL == 0) {
      // Plain integers are formatted here; the digits equal vsnprintf's.
      if (target->room(24)) {
        size_t n = format_integer(h, conv, nl, nj, nq, nt, nz, target->cur);
        target->cur += n;
        cols += int(n);
      } else {
        advance_args(h, conv, nl, nh, nj, nq, nt, nz, nL, stars);
      }
      continue;
    }
    if (no_output) {
      advance_args(h, conv, nl, nh, nj, nq, nt, nz, nL, stars);
      continue;
    }
    h->fmtbuf.rewind();
    h->fmtbuf.putc('%');
    h->fmtbuf.append(spec_start, size_t(p - spec_start) - 1);
    if (upper_long)
      h->fmtbuf.putc('l');
    h->fmtbuf.putc(conv);
    h->fmtbuf.terminate();
    if (!h->fmtbuf.base)
      continue;
    const char *cfmt = h->fmtbuf.base;
    std::string conv_text = format_copy_args(h, cfmt, h->args.ap);
    advance_args(h, conv, nl, nh, nj, nq, nt, nz, nL, stars);
    if ((flags & FF_TRIM) && !text_or_html(style)) {
      size_t a = conv_text.find_first_not_of(' ');
      size_t z = conv_text.find_last_not_of(' ');
      conv_text = a == std::string::npos ? std::string() : conv_text.substr(a, z - a + 1);
    }
    escape_append(h, *target, conv_text.data(), conv_text.size(), flags);
    cols += int(conv_text.size());
  }
  if (target == &h->data && !no_output && (flags & FF_PLURAL))
    plural_choice(h, engine_start, flags, cols);
  if (target == &h->data && !no_output && !(flags & FF_RAW))
    add_cols_raw(h, cols);
  return cols;
}

// ---- Humanized numbers ------------------------------------------------------

bool humanize_apply(vyo_handle_t *h, size_t start, uint32_t flags, int cols_before,
                    std::string *original) {
  if (h->flags & VYOF_NO_HUMANIZE)
    return false;
  Buffer &b = h->data;
  if (b.len() <= start)
    return false;
  std::string text(b.base + start, b.len() - start);
  char *end = nullptr;
  errno = 0;
  if (text.empty() || text[0] == '-' || text[0] == ' ' || text[0] == '+')
    return false;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno == ERANGE || *end || end == text.c_str() || v > uint64_t(INT64_MAX))
    return false;
  unsigned divisor = (flags & FF_HN_1000) ? 1000 : 1024;
  int scale = 0;
  for (unsigned long long x = v; x >= divisor; x /= divisor)
    scale++;
  if (scale >= 7)
    return false;
  int hn = 0;
  if (flags & FF_HN_1000)
    hn |= VYO_HN_DIVISOR_1000;
  if (flags & FF_HN_DECIMAL)
    hn |= VYO_HN_DECIMAL;
  if (!(flags & FF_HN_SPACE))
    hn |= VYO_HN_NOSPACE;
  char out[64];
  int n = vyo_humanize_number(out, sizeof out, int64_t(v), "", scale, hn);
  if (n < 0)
    return false;
  if (original)
    *original = text;
  b.cur = b.base + start;
  b.append(out, size_t(n));
  if (h->flags & VYOF_COLUMNS)
    h->columns = cols_before + n;
  if (h->iflags & IF_ANCHOR)
    h->anchor_width = h->anchor_width - int(text.size()) + n;
  return true;
}

void humanize(vyo_handle_t *h, size_t start, uint32_t flags, int cols_before) {
  humanize_apply(h, start, flags, cols_before, nullptr);
}

// ---- Plurals ------------------------------------------------------------------

void plural_choice(vyo_handle_t *h, size_t start, uint32_t flags, int &cols) {
  (void)flags;
  Buffer &b = h->data;
  long count = 0;
  {
    long i = long(start) - 1;
    while (i >= 0 && !(b.base[i] >= '0' && b.base[i] <= '9'))
      i--;
    long e = i;
    while (i >= 0 && b.base[i] >= '0' && b.base[i] <= '9')
      i--;
    if (e >= 0) {
      std::string digits(b.base + i + 1, size_t(e - i));
      count = strtol(digits.c_str(), nullptr, 10);
    }
  }
  std::string text(b.base + start, b.len() - start);
  size_t comma = text.find(',');
  if (comma == std::string::npos) {
    complain(h, "no comma in plural gettext field: '%s'", text.c_str());
    return;
  }
  if (comma == 0) {
    complain(h, "nothing before comma in plural gettext field: '%s'", text.c_str());
    return;
  }
  if (comma + 1 == text.size()) {
    complain(h, "nothing after comma in plural gettext field: '%s'", text.c_str());
    return;
  }
  if (count == 1) {
    b.cur = b.base + start + comma;
    cols = int(comma);
    return;
  }
  std::string after = text.substr(comma + 1);
  b.cur = b.base + start;
  b.append(after.data(), after.size());
  cols = int(after.size());
}

// ---- Colours --------------------------------------------------------------------

namespace {
constexpr const char *kColourNames[] = {"default", "black",   "red",  "green", "yellow",
                                        "blue",    "magenta", "cyan", "white"};
constexpr const char *kEffectNames[] = {"reset", "normal", "bold", "underline", "inverse"};
constexpr uint8_t EF_RESET = 0x1, EF_NORMAL = 0x2, EF_BOLD = 0x4, EF_UNDERLINE = 0x8,
                  EF_INVERSE = 0x10;

int colour_number(std::string_view s) {
  for (int i = 0; i < 9; i++)
    if (s == kColourNames[i])
      return i;
  return -1;
}
int effect_number(std::string_view s) {
  for (int i = 0; i < 5; i++)
    if (s == kEffectNames[i])
      return i;
  return -1;
}

void colour_apply(vyo_handle_t *h, const std::string &wanted) {
  uint8_t eff = h->effects, fg = h->fg, bg = h->bg;
  std::string_view all = wanted.empty() ? std::string_view("reset") : std::string_view(wanted);
  while (true) {
    size_t comma = all.find(',');
    std::string_view item = all.substr(0, comma);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ')
      item.remove_suffix(1);
    int n;
    if (item.substr(0, 3) == "fg-" && (n = colour_number(item.substr(3))) >= 0) {
      fg = uint8_t(n);
    } else if (item.substr(0, 3) == "bg-" && (n = colour_number(item.substr(3))) >= 0) {
      bg = uint8_t(n);
    } else if (item.substr(0, 3) == "no-" && (n = effect_number(item.substr(3))) >= 0) {
      eff = uint8_t(eff & ~(1u << n));
    } else if ((n = effect_number(item)) >= 0) {
      if (n == 0) {
        eff = EF_RESET;
        fg = bg = 0;
      } else if (n == 1) {
        eff = uint8_t((eff & ~(EF_BOLD | EF_UNDERLINE | EF_INVERSE)) | EF_NORMAL);
      } else {
        eff = uint8_t(eff | (1u << n));
      }
    } else if (h->flags & VYOF_WARN) {
      std::string s(item);
      complain(h, "unknown color/effect string detected: '%s'", s.c_str());
    }
    if (comma == std::string_view::npos)
      break;
    all.remove_prefix(comma + 1);
  }

  if (h->style == VYO_STYLE_TEXT) {
    std::string parts;
    auto add = [&](const std::string &p) {
      if (!parts.empty())
        parts += ';';
      parts += p;
    };
    uint8_t old = h->effects, ofg = h->fg, obg = h->bg;
    bool did_reset = false;
    if (old & ~eff & (EF_NORMAL | EF_BOLD | EF_UNDERLINE | EF_INVERSE)) {
      add("0");
      did_reset = true;
      old = 0;
      ofg = obg = 0;
    }
    if ((eff & EF_RESET) && !did_reset)
      add("0");
    if ((eff ^ old) & EF_NORMAL & eff)
      add("0");
    if ((eff ^ old) & EF_BOLD)
      add("1");
    if ((eff ^ old) & EF_UNDERLINE)
      add("4");
    if ((eff ^ old) & EF_INVERSE)
      add("7");
    if (fg != ofg)
      add("3" + std::to_string(fg ? fg - 1 : 9));
    if (bg != obg)
      add("4" + std::to_string(bg ? bg - 1 : 9));
    if (!parts.empty()) {
      std::string seq = "\x1b[" + parts + "m";
      if (seq.size() > 1024)
        seq.resize(1024);
      h->data.append(seq.data(), seq.size());
    }
  } else if (h->style == VYO_STYLE_HTML) {
    uint8_t neweff = uint8_t(eff & ~EF_RESET);
    if (neweff != h->effects || fg != h->fg || bg != h->bg) {
      Buffer &cc = h->color_classes;
      cc.rewind();
      static const struct {
        uint8_t bit;
        const char *name;
      } effs[] = {{EF_NORMAL, "normal"},
                  {EF_BOLD, "bold"},
                  {EF_UNDERLINE, "underline"},
                  {EF_INVERSE, "inverse"}};
      for (const auto &e : effs)
        if (neweff & e.bit) {
          cc.append(" effect-");
          cc.append(e.name);
        }
      uint8_t f = fg, g = bg;
      bool inv = neweff & EF_INVERSE;
      if (inv)
        std::swap(f, g);
      if (f || inv) {
        cc.append(" color-fg-");
        cc.append(f ? kColourNames[f] : "inverse");
      }
      if (g || inv) {
        cc.append(" color-bg-");
        cc.append(g ? kColourNames[g] : "inverse");
      }
      cc.terminate();
    }
  }
  h->effects = uint8_t(eff & ~EF_RESET);
  h->fg = fg;
  h->bg = bg;
}
} // namespace

void colour_field(vyo_handle_t *h, const char *str, size_t len, const char *fmt, size_t flen) {
  bool render = text_or_html(h->style) && (h->flags & VYOF_COLOR_ON);
  std::string wanted;
  if (str && len) {
    wanted.assign(str, len);
  } else if (fmt && flen) {
    Buffer tmp{};
    format_engine(h, &tmp, fmt, flen, render ? FF_RAW : (FF_RAW | FF_NO_OUTPUT));
    if (tmp.base)
      wanted.assign(tmp.base, tmp.len());
    tmp.release();
  }
  if (render)
    colour_apply(h, wanted);
}

// ---- Anchors ----------------------------------------------------------------------

void anchor_start(vyo_handle_t *h, const vyo_field_info_t *f) {
  if (!text_or_html(h->style)) {
    if (f->vfi_format && !(f->vfi_content && f->vfi_clen))
      anchor_field_width(h, f); // keep the cursor in step
    return;
  }
  if (h->iflags & IF_ANCHOR)
    complain(h, "the anchor already recording is discarded");
  int w = anchor_field_width(h, f);
  h->iflags |= IF_ANCHOR;
  h->anchor_start = h->data.len();
  h->anchor_width = 0;
  h->anchor_min_width = w;
}

void anchor_stop(vyo_handle_t *h, const vyo_field_info_t *f) {
  if (!text_or_html(h->style)) {
    if (f->vfi_format && !(f->vfi_content && f->vfi_clen))
      anchor_field_width(h, f);
    return;
  }
  if (!(h->iflags & IF_ANCHOR)) {
    complain(h, "no start anchor");
    return;
  }
  h->iflags &= ~IF_UNITS_WAITING;
  int w = anchor_field_width(h, f);
  if (w == 0)
    w = h->anchor_min_width;
  long mag = w < 0 ? -long(w) : long(w);
  if (mag > 8192) {
    complain(h, "width over %u are not supported", 8192u);
  } else if (mag > h->anchor_width) {
    size_t pad = size_t(mag - h->anchor_width);
    size_t before = h->data.len();
    std::string blanks(pad, ' ');
    h->iflags &= ~IF_ANCHOR;
    if (h->style == VYO_STYLE_HTML)
      html_div(h, "padding", 0, nullptr, 0, blanks.data(), blanks.size(), nullptr, 0);
    else
      h->data.spaces(pad);
    if (w > 0 && h->data.base) {
      char *s = h->data.base + h->anchor_start;
      std::rotate(s, h->data.base + before, h->data.cur);
    }
  }
  h->iflags &= ~IF_ANCHOR;
  h->anchor_start = 0;
  h->anchor_width = 0;
  h->anchor_min_width = 0;
}

} // namespace vyo

extern "C" int vyo_humanize_number(char *buf, size_t len, int64_t number, const char *suffix,
                                   int scale, int flags) {
  if (!buf || !suffix || len == 0 || scale < 0 || scale > 6)
    return -1;
  static const char *const p1024[] = {"", "K", "M", "G", "T", "P", "E"};
  static const char *const p1000[] = {"", "k", "M", "G", "T", "P", "E"};
  bool d1000 = flags & VYO_HN_DIVISOR_1000;
  const char *prefix = (d1000 ? p1000 : p1024)[scale];
  unsigned divisor = d1000 ? 1000 : 1024;
  const char *sign = number < 0 ? "-" : "";
  __int128 v = number < 0 ? -__int128(number) : __int128(number);
  v *= 100;
  for (int i = 0; i < scale; i++)
    v /= divisor;
  const char *sep = (flags & VYO_HN_NOSPACE) ? "" : " ";
  int r;
  if ((flags & VYO_HN_DECIMAL) && scale > 0 && v < 995) {
    const char *dp = localeconv()->decimal_point;
    r = snprintf(buf, len, "%s%d%s%d%s%s%s", sign, int((v + 5) / 100), dp ? dp : ".",
                 int(((v + 5) / 10) % 10), sep, prefix, suffix);
  } else {
    r = snprintf(buf, len, "%s%lld%s%s%s", sign, (long long)((v + 50) / 100), sep, prefix, suffix);
  }
  if (r < 0 || size_t(r) >= len)
    return -1;
  return r;
}
