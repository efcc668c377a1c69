// Escaping per style: the bytes XML, HTML, JSON and sdparams escape, found
// with one table look-up per byte so that a value is scanned once and copied
// in runs between the bytes that need escaping.
#include "convert_internal.h"

namespace vyo {

namespace {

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

} // namespace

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

} // namespace vyo
