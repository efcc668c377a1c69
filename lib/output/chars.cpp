// Character conversion between UTF-8, the locale's multibyte encoding and
// wide characters, with display widths; literal text of the text style.
// Output in UTF-8 is escaped for the style; output in the locale's encoding
// goes through wcrtomb with the handle's conversion state.
#include <climits>
#include <cwctype>

#include "convert_internal.h"

namespace tavix::vyo {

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

const uint8_t kLeadMask[7] = {0, 0x7f, 0x1f, 0x0f, 0x07, 0x03, 0x01};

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

bool output_utf8(vyo_handle_t *h) {
  return (h->flags & VYOF_UTF8_TEXT) || h->style != VYO_STYLE_TEXT;
}

void add_columns(vyo_handle_t *h, int cols) {
  add_cols_raw(h, cols);
}

// Character conversion of a string in encoding enc (1 wide, 2 UTF-8, 3 locale)
// into b; n is bytes (characters for wide), or -1 for NUL-terminated. Stops
// before max_width columns would be passed (text and HTML). Returns columns,
// or -1 when a bad UTF-8 lead byte failed the conversion.
int convert_string(vyo_handle_t *h, Buffer &b, int enc, const void *src, long n, uint32_t flags,
                   int max_width, bool literal_escapes) {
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

} // namespace tavix::vyo
