// The conversion engine: walks a display or encoding format, writing its
// literal parts escaped for the style and each conversion through the string
// converter, the integer writer or vsnprintf (or the handle's formatter).
// The argument cursor is advanced by the real C types of this platform
// (long, size_t, ptrdiff_t and pointers are 8 bytes on x86_64), so the
// cursor stays in step with what vsnprintf read from its copy.
#include <cstdio>
#include <string>

#include "convert_internal.h"

namespace tavix::vyo {

namespace {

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

} // namespace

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

namespace {

// One run of the engine over a format: what it writes to, the rules that
// hold for every part of the format, and the columns written so far.
struct EngineRun {
  vyo_handle_t *h;
  Buffer *target;
  uint32_t flags;
  int style;
  bool no_output; // conversions only consume their arguments
  bool utf8out;
  bool counting; // columns or an anchor count display widths
  bool fixed;    // "fixed-arguments"
  int cols = 0;
};

// A conversion read from the format: "%" + [spec_start, end) is its text.
struct ConversionSpec {
  const char *spec_start = nullptr;
  const char *end = nullptr;
  bool left = false, zero = false;
  int nums[3] = {-1, -1, -1}; // width, precision, maximum width
  bool star[3] = {false, false, false};
  int nl = 0, nh = 0, nj = 0, nq = 0, nt = 0, nz = 0, nL = 0;
  char conv = 0;
  bool plain = true; // no flags, widths or precisions: only length letters
  bool upper_long = false;
};

// Formats made of one plain conversion ("%s", "%d", "%llu", ...) when nothing
// is counted and the value is written: no parsing loop. True when it wrote
// the value (cols set); anything unusual takes the general path, which gives
// the same bytes.
bool single_conversion(vyo_handle_t *h, Buffer *target, const char *fmt, size_t flen,
                       uint32_t flags, int &cols) {
  if (flen < 2 || flen > 4 || fmt[0] != '%' ||
      (flags & (FF_RAW | FF_PLURAL | FF_NO_OUTPUT | FF_ENCODE_ONLY | FF_DISPLAY_ONLY)) ||
      (h->flags & VYOF_COLUMNS) || (h->iflags & IF_ANCHOR) || h->formatter || !h->args_valid)
    return false;
  char conv = fmt[flen - 1];
  LenMods m;
  if (!count_len_mods(fmt, flen, m))
    return false;
  if (conv == 'd' || conv == 'i' || conv == 'u') {
    if (!target->room(24))
      return false;
    size_t n = format_integer(h, conv, m.nl, m.nj, m.nq, m.nt, m.nz, target->cur);
    target->cur += n;
    cols = int(n);
    return true;
  }
  if (conv != 's' || flen != 2)
    return false;
  const char *str = next_arg<const char *>(h);
  if (!str)
    str = ((flags & FF_NOQUOTE) && !text_or_html(effective_style(h, flags))) ? "null" : "(null)";
  size_t n = 0;
  unsigned char high = 0;
  for (; str[n]; n++)
    high |= static_cast<unsigned char>(str[n]);
  if (!(high & 0x80) || output_utf8(h)) {
    escape_append(h, *target, str, n, flags);
    cols = int(n);
    return true;
  }
  int c = convert_string(h, *target, SE_UTF8, str, -1, flags, -1, false);
  cols = c > 0 ? c : 0;
  return true;
}

// Literal part of the format, escaped for the style, its columns counted.
void write_literal(EngineRun &r, const char *s, size_t n) {
  if (r.no_output || n == 0)
    return;
  int aw = ascii_width(s, n);
  if (aw >= 0) {
    escape_append(r.h, *r.target, s, n, r.flags);
    r.cols += r.counting ? aw : int(n);
  } else if (r.utf8out && !r.counting) {
    escape_append(r.h, *r.target, s, n, r.flags);
    r.cols += int(n);
  } else {
    int c = convert_string(r.h, *r.target, SE_UTF8, s, long(n), r.flags, -1, false);
    if (c > 0)
      r.cols += c;
  }
}

// Skips the at-sign form after "%": each "*" in it consumes one int.
const char *skip_at_sign(EngineRun &r, const char *p, const char *end) {
  if (p >= end || *p != '@')
    return p;
  const char *q = p + 1;
  while (q < end && *q != '@')
    q++;
  for (const char *k = p + 1; k < q; k++)
    if (*k == '*' && !r.fixed && r.h->args_valid)
      (void)va_arg(r.h->args.ap, int);
  return q < end ? q + 1 : q;
}

// Reads one conversion starting after "%" (and the at-sign form). False after
// a complaint: the rest of the format is not processed.
bool read_conversion(vyo_handle_t *h, const char *fmt, size_t flen, const char *p, const char *end,
                     ConversionSpec &s) {
  s.spec_start = p;
  int idx = 0;
  for (; p < end; p++) {
    char c = *p;
    if (c != 'l' && c != 'j' && c != 'q' && c != 't' && c != 'z' && !is_conversion_char(c))
      s.plain = false;
    if (c == '-') {
      s.left = true;
    } else if (c >= '0' && c <= '9') {
      if (c == '0' && idx == 0 && s.nums[0] < 0)
        s.zero = true;
      s.nums[idx] = (s.nums[idx] < 0 ? 0 : s.nums[idx]) * 10 + (c - '0');
      if (s.nums[idx] > 1000000)
        s.nums[idx] = 1000000;
    } else if (c == '.') {
      if (++idx > 2) {
        complain(h, "Too many dots in format: '%s'", format_copy_n(fmt, flen));
        return false;
      }
    } else if (c == '*') {
      s.star[idx] = true;
    } else if (c == 'h') {
      s.nh++;
    } else if (c == 'l') {
      s.nl++;
    } else if (c == 'j') {
      s.nj++;
    } else if (c == 'q') {
      s.nq++;
    } else if (c == 't') {
      s.nt++;
    } else if (c == 'z') {
      s.nz++;
    } else if (c == 'L') {
      s.nL++;
    } else if (c == 'n' || c == 'v') {
      complain(h, "unsupported format: '%s'", format_copy_n(fmt, flen));
      return false;
    } else if (is_conversion_char(c)) {
      s.conv = c;
      p++;
      break;
    } else if (c == '\0') {
      break;
    }
    // Other flag characters ('#', '+', ' ', '\'') pass through to vsnprintf.
  }
  s.end = p;
  if (!s.conv) {
    complain(h, "field format missing format character: %s", format_copy_n(fmt, flen));
    return false;
  }
  if (s.conv == 'D' || s.conv == 'O' || s.conv == 'U') {
    // The C library lacks these: %D is %ld, %O is %lo, %U is %lu.
    s.nl++;
    s.conv = char(s.conv + ('a' - 'A'));
    s.upper_long = true;
  }
  return true;
}

// Pads the text written since start to width columns (c written so far).
int pad_to_width(Buffer &b, size_t start, int c, int width, bool left, bool zero) {
  if (width <= c)
    return c;
  size_t pad = size_t(width - c);
  if (!b.room(pad))
    return c;
  char pc = zero ? '0' : ' ';
  if (left) {
    memset(b.cur, pc, pad);
  } else {
    memmove(b.base + start + pad, b.base + start, b.len() - start);
    memset(b.base + start, pc, pad);
  }
  b.cur += pad;
  return c + int(pad);
}

// A string conversion ("s", "S", "m") without a formatter: the "*" numbers
// and the string are read, then the string is appended in one copy when it
// needs no conversion, else converted character by character and padded.
void string_conversion(EngineRun &r, ConversionSpec &s) {
  vyo_handle_t *h = r.h;
  int stars_read = 0;
  int width = s.nums[0], prec = s.nums[1], maxw = s.nums[2];
  bool left = s.left;
  va_list ap;
  va_copy(ap, h->args.ap);
  if (s.star[0]) {
    width = va_arg(ap, int);
    stars_read++;
    if (width < 0) {
      left = true;
      width = -width;
    }
  }
  if (s.star[1]) {
    prec = va_arg(ap, int);
    stars_read++;
    if (prec < 0)
      prec = -1;
  }
  if (s.star[2]) {
    maxw = va_arg(ap, int);
    stars_read++;
    if (maxw < 0)
      maxw = -1;
  }
  if (maxw < 0)
    maxw = prec;
  const void *str = nullptr;
  int enc = SE_UTF8;
  if (s.conv == 'm') {
    str = strerror(h->saved_errno);
  } else {
    str = va_arg(ap, const void *);
    if (s.conv == 'S' || s.nl)
      enc = SE_WIDE;
    else if (s.nh)
      enc = SE_LOCALE;
  }
  va_end(ap);
  if (!r.fixed) {
    for (int i = 0; i < stars_read; i++)
      (void)va_arg(h->args.ap, int);
    if (s.conv != 'm')
      (void)va_arg(h->args.ap, void *);
  }
  if (r.no_output)
    return;
  if (!str) {
    bool nullword = (r.flags & FF_NOQUOTE) && !text_or_html(r.style);
    str = nullword ? "null" : "(null)";
    enc = SE_UTF8;
  }
  if (width < 0 && prec < 0 && maxw < 0 && enc != SE_WIDE) {
    const char *t = static_cast<const char *>(str);
    // One pass for the length and the ASCII check.
    size_t n = 0;
    unsigned char high = 0;
    int aw = 0;
    for (; t[n]; n++) {
      unsigned char c = static_cast<unsigned char>(t[n]);
      high |= c;
      aw += (c >= 0x20 && c != 0x7f) ? 1 : 0;
    }
    if (high & 0x80)
      aw = -1;
    bool same = (enc == SE_UTF8 && r.utf8out) || (enc == SE_LOCALE && !r.utf8out);
    if (aw >= 0 || (same && !r.counting)) {
      escape_append(h, *r.target, t, n, r.flags);
      r.cols += aw >= 0 ? aw : int(n);
      return;
    }
  }
  size_t start = r.target->len();
  long limit = prec >= 0 ? long(prec) : -1;
  int c = convert_string(h, *r.target, enc, str, limit, r.flags, maxw, false);
  if (c < 0)
    return;
  r.cols += pad_to_width(*r.target, start, c, width, left, s.zero);
}

// Every other conversion: copied into the format scratch buffer and formatted
// by the formatter or vsnprintf; plain integers are written directly.
void other_conversion(EngineRun &r, const ConversionSpec &s) {
  vyo_handle_t *h = r.h;
  int stars = int(s.star[0]) + int(s.star[1]) + int(s.star[2]);
  if (s.plain && !r.no_output && !h->formatter &&
      (s.conv == 'd' || s.conv == 'i' || s.conv == 'u') && s.nh == 0 && s.nL == 0) {
    // Plain integers are formatted here; the digits equal vsnprintf's.
    if (r.target->room(24)) {
      size_t n = format_integer(h, s.conv, s.nl, s.nj, s.nq, s.nt, s.nz, r.target->cur);
      r.target->cur += n;
      r.cols += int(n);
    } else {
      advance_args(h, s.conv, s.nl, s.nh, s.nj, s.nq, s.nt, s.nz, s.nL, stars);
    }
    return;
  }
  if (r.no_output) {
    advance_args(h, s.conv, s.nl, s.nh, s.nj, s.nq, s.nt, s.nz, s.nL, stars);
    return;
  }
  h->fmtbuf.rewind();
  h->fmtbuf.putc('%');
  h->fmtbuf.append(s.spec_start, size_t(s.end - s.spec_start) - 1);
  if (s.upper_long)
    h->fmtbuf.putc('l');
  h->fmtbuf.putc(s.conv);
  h->fmtbuf.terminate();
  if (!h->fmtbuf.base)
    return;
  std::string text = format_copy_args(h, h->fmtbuf.base, h->args.ap);
  advance_args(h, s.conv, s.nl, s.nh, s.nj, s.nq, s.nt, s.nz, s.nL, stars);
  if ((r.flags & FF_TRIM) && !text_or_html(r.style)) {
    size_t a = text.find_first_not_of(' ');
    size_t z = text.find_last_not_of(' ');
    text = a == std::string::npos ? std::string() : text.substr(a, z - a + 1);
  }
  escape_append(h, *r.target, text.data(), text.size(), r.flags);
  r.cols += int(text.size());
}

} // namespace

int format_engine(vyo_handle_t *h, Buffer *target, const char *fmt, size_t flen, uint32_t flags) {
  if (!fmt || !target)
    return 0;
  int single = 0;
  if (single_conversion(h, target, fmt, flen, flags, single))
    return single;

  int style = effective_style(h, flags);
  EngineRun r{h,
              target,
              flags,
              style,
              (flags & FF_NO_OUTPUT) || ((flags & FF_ENCODE_ONLY) && text_or_html(style)) ||
                  ((flags & FF_DISPLAY_ONLY) && !text_or_html(style)),
              output_utf8(h) || (flags & FF_RAW),
              (h->flags & VYOF_COLUMNS) || (h->iflags & IF_ANCHOR),
              (h->flags & VYOF_FIXED_ARGS) != 0};
  size_t engine_start = target->len();

  const char *p = fmt;
  const char *end = fmt + flen;
  while (p < end) {
    if (*p == '\\') {
      // A backslash quotes the next character.
      if (p + 1 < end)
        write_literal(r, p + 1, 1);
      p += 2;
      continue;
    }
    if (*p != '%') {
      const char *q = p;
      while (q < end && *q != '%' && *q != '\\')
        q++;
      write_literal(r, p, size_t(q - p));
      p = q;
      continue;
    }
    if (p + 1 < end && p[1] == '%') {
      write_literal(r, p, 1);
      p += 2;
      continue;
    }
    p = skip_at_sign(r, p + 1, end);
    ConversionSpec s;
    if (!read_conversion(h, fmt, flen, p, end, s))
      return r.cols;
    p = s.end;
    if (!h->args_valid)
      return r.cols;
    if ((s.conv == 's' || s.conv == 'S' || s.conv == 'm') && !h->formatter)
      string_conversion(r, s);
    else
      other_conversion(r, s);
  }
  if (target == &h->data && !r.no_output && (flags & FF_PLURAL))
    plural_choice(h, engine_start, flags, r.cols);
  if (target == &h->data && !r.no_output && !(flags & FF_RAW))
    add_cols_raw(h, r.cols);
  return r.cols;
}

} // namespace tavix::vyo
