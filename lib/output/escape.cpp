// Escaping per style: the bytes XML, HTML, JSON and sdparams escape, found
// with one table look-up per byte so that a value is scanned once and copied
// in runs between the bytes that need escaping.
// Every style's output must read back as written: JSON escapes every control
// character (a raw one makes the document invalid), and XML and HTML replace
// the C0 controls XML 1.0 forbids (all but TAB, LF and CR) with U+FFFD, since
// XML 1.0 has no way to write them at all.
#include "convert_internal.h"

namespace tavix::vyo {

namespace {

constexpr uint8_t ESC_JSON = 0x1, ESC_XML = 0x2, ESC_XML_ATTR = 0x4, ESC_SD = 0x8;
struct EscapeTable {
  uint8_t bits[256] = {};
  constexpr EscapeTable() {
    for (unsigned c = 0; c < 0x20; c++) {
      bits[c] |= ESC_JSON;
      if (c != '\t' && c != '\n' && c != '\r')
        bits[c] |= ESC_XML | ESC_XML_ATTR;
    }
    for (unsigned char c : {'"', '\\'})
      bits[c] |= ESC_JSON;
    for (unsigned char c : {'&', '<', '>'})
      bits[c] |= ESC_XML | ESC_XML_ATTR;
    bits[static_cast<unsigned char>('"')] |= ESC_XML_ATTR;
    for (unsigned char c : {'\\', ']', '"'})
      bits[c] |= ESC_SD;
  }
};
constexpr EscapeTable kEscapes;

// UTF-8 of U+FFFD, the replacement character.
constexpr char kReplacement[] = "\xef\xbf\xbd";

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

// The JSON form of one byte the table marks: a two-character escape where
// JSON has one, else "\u00XX".
void json_escape_char(Buffer &b, unsigned char c) {
  char esc = 0;
  switch (c) {
  case '\b':
    esc = 'b';
    break;
  case '\f':
    esc = 'f';
    break;
  case '\n':
    esc = 'n';
    break;
  case '\r':
    esc = 'r';
    break;
  case '\t':
    esc = 't';
    break;
  case '"':
  case '\\':
    esc = char(c);
    break;
  default:
    break;
  }
  if (esc) {
    char two[2] = {'\\', esc};
    b.append(two, 2);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  char six[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
  b.append(six, 6);
}

// Escapes s[i, n) for JSON, the plain runs copied whole.
void json_escape_from(Buffer &b, const char *s, size_t i, size_t n) {
  while (i < n) {
    json_escape_char(b, static_cast<unsigned char>(s[i]));
    i++;
    size_t k = plain_run(s + i, n - i, ESC_JSON);
    b.append(s + i, k);
    i += k;
  }
}

} // namespace

void json_string_append(Buffer &b, const char *s) {
  // One pass finds the length of an unescaped string; only a string with
  // something to escape is measured again and escaped.
  size_t i = 0;
  unsigned char c;
  while ((c = static_cast<unsigned char>(s[i])) != 0 && !(kEscapes.bits[c] & ESC_JSON))
    i++;
  b.append(s, i);
  if (c == 0)
    return;
  json_escape_from(b, s, i, i + strlen(s + i));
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
    case '"': // in an attribute
      b.append("&quot;", 6);
      break;
    default: // a control character XML 1.0 forbids
      b.append(kReplacement, sizeof kReplacement - 1);
      break;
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
    b.append(s, i);
    json_escape_from(b, s, i, n);
    return;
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
  if (style == VYO_STYLE_JSON) {
    b.append(s, i);
    json_escape_from(b, s, i, n);
    return;
  }
  // Sdparams: a backslash before the character.
  b.append(s, i);
  while (i < n) {
    char two[2] = {'\\', s[i]};
    b.append(two, 2);
    i++;
    size_t k = plain_run(s + i, n - i, mask);
    b.append(s + i, k);
    i += k;
  }
}

} // namespace tavix::vyo
