// Style writers: what each parsed item becomes in text, XML, JSON, HTML,
// sdparams and encoder output. Values first run the nesting step, then the
// writer of the handle's style; everything is assembled in the data buffer
// (the encoder style hands each value to its encoder at once).
#include <cstdlib>
#include <string>

#include "vyo_private.h"

namespace tavix::vyo {

bool humanize_apply(vyo_handle_t *h, size_t start, uint32_t flags, int cols_before,
                    std::string *original);

namespace {

bool is_text(vyo_handle_t *h) {
  return h->style == VYO_STYLE_TEXT;
}
bool is_html(vyo_handle_t *h) {
  return h->style == VYO_STYLE_HTML;
}

const char *role_class(uint32_t role) {
  switch (role) {
  case 'L':
    return "label";
  case 'N':
    return "note";
  case 'D':
    return "decoration";
  case 'P':
    return "padding";
  case 'E':
    return "error";
  case 'W':
    return "warning";
  case 'U':
    return "units";
  case 'T':
    return "title";
  default:
    return "data";
  }
}

// Encoding format of a value: the encoding format, else the display format
// with its leading field width removed: padding is for the eye (text and
// HTML), never part of a value in XML, JSON or an encoder. "%10s" -> "%s",
// "%-7d" -> "%d", "%07d" -> "%d", "%+5d" -> "%+d"; a "*" width stays (its
// argument must be consumed). An explicit encoding format is used as given.
// p is NULL when none.
struct EncodingFormat {
  const char *p = nullptr;
  size_t n = 0;
  std::string owned;
};

void encoding_of(const char *fmt, size_t flen, const char *efmt, size_t elen, EncodingFormat &e) {
  if (efmt) {
    e.p = efmt;
    e.n = elen;
    return;
  }
  if (!fmt)
    return;
  if (flen > 1 && fmt[0] == '%') {
    // Flags, then the width: "-" and "0" only shape the padding and go with it.
    size_t i = 1;
    std::string kept;
    while (i < flen &&
           (fmt[i] == '-' || fmt[i] == '0' || fmt[i] == '+' || fmt[i] == ' ' || fmt[i] == '#')) {
      if (fmt[i] != '-' && fmt[i] != '0')
        kept += fmt[i];
      i++;
    }
    size_t digits = i;
    while (i < flen && fmt[i] >= '0' && fmt[i] <= '9')
      i++;
    bool star = i < flen && fmt[i] == '*';
    if (!star && (i > digits || kept.size() != digits - 1)) {
      e.owned.assign(fmt, flen);
      e.owned.replace(1, i - 1, kept);
      e.p = e.owned.data();
      e.n = e.owned.size();
      return;
    }
  }
  e.p = fmt;
  e.n = flen;
}

void consume(vyo_handle_t *h, const char *fmt, size_t flen) {
  if (fmt)
    format_engine(h, &h->data, fmt, flen, FF_NO_OUTPUT);
}

// Conversions whose JSON value is written without quotes ("%x" and "%c" are quoted).
bool json_unquoted_char(char c) {
  switch (c) {
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'D':
  case 'O':
  case 'U':
  case 'e':
  case 'E':
  case 'f':
  case 'F':
  case 'g':
  case 'G':
    return true;
  default:
    return false;
  }
}

// The encoder's wider set: hexadecimal, characters and pointers are content too.
bool enc_unquoted_char(char c) {
  switch (c) {
  case 'x':
  case 'X':
  case 'a':
  case 'A':
  case 'c':
  case 'C':
  case 'p':
    return true;
  default:
    return json_unquoted_char(c);
  }
}

void trim_region(Buffer &b, size_t start) {
  if (!b.base)
    return;
  char *s = b.base + start;
  char *e = b.cur;
  char *a = s;
  while (a < e && *a == ' ')
    a++;
  while (e > a && e[-1] == ' ')
    e--;
  size_t n = size_t(e - a);
  memmove(s, a, n);
  b.cur = s + n;
}

// Formats a value into b, without surrounding spaces under FF_TRIM; returns
// where the value starts in b.
size_t format_trimmed(vyo_handle_t *h, Buffer &b, const char *ef, size_t el, uint32_t flags) {
  size_t vs = b.len();
  format_engine(h, &b, ef, el, flags);
  if (flags & FF_TRIM)
    trim_region(b, vs);
  return vs;
}

void insert_at(Buffer &b, size_t pos, const char *s, size_t n) {
  size_t len = b.len();
  if (pos > len || !b.room(n))
    return;
  memmove(b.base + pos + n, b.base + pos, len - pos);
  memcpy(b.base + pos, s, n);
  b.cur += n;
}

bool float_conversion(char c) {
  return strchr("eEfFgGaA", c) != nullptr;
}

// A floating value written bare from start: infinity and NaN ("inf", "-nan",
// ...) are not JSON numbers, so such a value is quoted with its text kept.
// A finite number never holds an 'n'.
void quote_non_finite(Buffer &b, size_t start) {
  if (!b.base || (!memchr(b.base + start, 'n', b.len() - start) &&
                  !memchr(b.base + start, 'N', b.len() - start)))
    return;
  insert_at(b, start, "\"", 1);
  b.putc('"');
}

const vyo_info_t *find_info(vyo_handle_t *h, const char *name, size_t nlen) {
  if (!h->info || h->ninfo <= 0)
    return nullptr;
  std::string key(name, nlen);
  int lo = 0, hi = h->ninfo - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcmp(key.c_str(), h->info[mid].vi_name);
    if (c == 0)
      return &h->info[mid];
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

void text_colon_white(vyo_handle_t *h, uint32_t flags, uint32_t role, bool after) {
  bool nu = role == 'N' || role == 'U';
  if (is_text(h)) {
    if (after && (flags & FF_COLON)) {
      h->data.putc(':');
      add_columns(h, 1);
    }
    if ((flags & FF_WS) && (nu ? !after : after)) {
      h->data.putc(' ');
      add_columns(h, 1);
    }
  } else if (is_html(h)) {
    if (after && (flags & FF_COLON))
      html_div(h, "decoration", 0, nullptr, 0, ":", 1, nullptr, 0);
    if ((flags & FF_WS) && (nu ? !after : after))
      html_div(h, "padding", 0, nullptr, 0, " ", 1, nullptr, 0);
  }
}

// Text content of L, N, D, P, E, W, U fields: content as literal text with
// backslash and percent quoting, else the format converted.
void text_content(vyo_handle_t *h, const char *content, size_t clen, const char *fmt, size_t flen,
                  uint32_t flags) {
  if (content && clen) {
    int c = convert_utf8(h, h->data, content, clen, flags, -1, true);
    if (c > 0)
      add_columns(h, c);
  } else if (fmt) {
    format_engine(h, &h->data, fmt, flen, flags);
  }
}

void xml_json_value(vyo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                    const char *efmt_in, size_t elen_in, uint32_t flags) {
  EncodingFormat enc;
  encoding_of(fmt, flen, efmt_in, elen_in, enc);
  const char *ef = enc.p;
  size_t el = enc.n;
  if (nlen == 0 && h->style != VYO_STYLE_TEXT) {
    complain(h, "missing field name: %s", format_copy_n(ef, el));
    name = "missing-field-name";
    nlen = strlen(name);
  }
  Buffer &b = h->data;
  switch (h->style) {
  case VYO_STYLE_XML: {
    write_indent(h);
    b.putc('<');
    escape_append(h, b, name, nlen, 0);
    if (h->attrs.len()) {
      b.append(h->attrs.base, h->attrs.len());
      h->attrs.rewind();
    }
    if ((flags & FF_KEY) && (h->flags & VYOF_KEYS))
      b.append(" key=\"key\"");
    if (h->flags & VYOF_UNITS) {
      h->iflags |= IF_UNITS_WAITING;
      h->units_offset = b.len();
    }
    b.putc('>');
    format_trimmed(h, b, ef, el, flags);
    b.append("</");
    escape_append(h, b, name, nlen, 0);
    b.putc('>');
    write_nl(h);
    break;
  }
  case VYO_STYLE_JSON: {
    Frame &top = top_frame(h);
    bool leaf = flags & FF_LEAF_LIST;
    bool had = top.fr_flags & FR_HAS_MEMBER;
    if (had) {
      b.putc(',');
      if ((h->flags & VYOF_PRETTY) && !leaf)
        b.putc('\n');
    } else {
      top.fr_flags |= FR_HAS_MEMBER;
    }
    bool quote;
    if (flags & FF_QUOTE)
      quote = true;
    else if (flags & FF_NOQUOTE)
      quote = false;
    else if (ef && el == 0)
      quote = false;
    else
      quote = !(el > 0 && json_unquoted_char(ef[el - 1]));
    if (leaf) {
      if ((h->flags & VYOF_PRETTY) && had)
        b.putc('\n');
      write_indent(h);
    } else {
      write_indent(h);
      b.putc('"');
      if (h->flags & VYOF_UNDERSCORES) {
        std::string n(name, nlen);
        for (char &c : n)
          if (c == '-')
            c = '_';
        escape_append(h, b, n.data(), n.size(), 0);
      } else {
        escape_append(h, b, name, nlen, 0);
      }
      b.append("\":");
      if (h->flags & VYOF_PRETTY)
        b.putc(' ');
    }
    if (ef && el == 0 && !(flags & (FF_QUOTE | FF_NOQUOTE))) {
      b.append("true");
      break;
    }
    if (quote)
      b.putc('"');
    size_t vs = format_trimmed(h, b, ef, el, flags);
    if (quote)
      b.putc('"');
    else if (el > 0 && float_conversion(ef[el - 1]))
      quote_non_finite(b, vs);
    break;
  }
  case VYO_STYLE_SDPARAMS: {
    escape_append(h, b, name, nlen, 0);
    b.append("=\"");
    format_trimmed(h, b, ef, el, flags);
    b.append("\" ");
    break;
  }
  case VYO_STYLE_ENCODER: {
    bool quote;
    if (flags & FF_QUOTE)
      quote = true;
    else if (flags & FF_NOQUOTE)
      quote = false;
    else
      quote = !(el > 0 && enc_unquoted_char(ef[el - 1]));
    size_t start = b.len();
    b.append(name, nlen);
    b.putc('\0');
    size_t vs = format_trimmed(h, b, ef, el, flags);
    b.putc('\0');
    if (b.base && b.len() >= vs + 1) {
      const char *n = b.base + start;
      const char *v = b.base + vs;
      encoder_op(h, quote ? VYO_OP_STRING : VYO_OP_CONTENT, n, v);
    }
    b.cur = b.base + start;
    break;
  }
  default:
    break;
  }
}

} // namespace

void html_line_open(vyo_handle_t *h) {
  if (h->iflags & IF_LINE_OPEN)
    return;
  h->data.append("<div class=\"line\">");
  write_nl(h);
  h->iflags |= IF_LINE_OPEN;
}

void html_line_close(vyo_handle_t *h) {
  if (!(h->iflags & IF_LINE_OPEN))
    return;
  h->data.append("</div>");
  write_nl(h);
  h->iflags &= ~IF_LINE_OPEN;
}

void html_line_end(vyo_handle_t *h) {
  html_line_open(h);
  html_line_close(h);
}

void html_step(vyo_handle_t *h) {
  if (h->flags & VYOF_PRETTY)
    h->data.spaces(h->indent_step);
}

void html_div(vyo_handle_t *h, const char *cls, uint32_t flags, const char *name, size_t nlen,
              const char *fmt, size_t flen, const char *efmt, size_t elen) {
  Buffer &b = h->data;
  bool key = (flags & FF_KEY) && !(flags & FF_DISPLAY_ONLY) && name && nlen;
  if (key && (h->flags & VYOF_XPATH) && h->args_valid) {
    if (h->checkpoint)
      h->checkpoint(h, h->args.ap, 0);
    va_list saved;
    va_copy(saved, h->args.ap);
    EncodingFormat ef;
    encoding_of(fmt, flen, efmt, elen, ef);
    Buffer &p = h->predicate;
    p.rewind();
    p.putc('[');
    xml_escape_append(p, name, nlen, true);
    p.append((h->flags & VYOF_PRETTY) ? " = '" : "='");
    if (ef.p)
      format_engine(h, &p, ef.p, ef.n,
                    (flags & ~(FF_DISPLAY_ONLY | FF_ENCODE_ONLY)) | FF_XML_ESCAPE | FF_ATTR);
    p.append("']");
    Frame &top = top_frame(h);
    std::string keys = top.fr_keys ? top.fr_keys : "";
    keys.append(p.base ? p.base : "", p.len());
    mem_free(top.fr_keys);
    top.fr_keys = mem_strdup(keys.c_str());
    va_end(h->args.ap);
    va_copy(h->args.ap, saved);
    va_end(saved);
    if (h->checkpoint)
      h->checkpoint(h, h->args.ap, 1);
  }
  if (flags & FF_ENCODE_ONLY) {
    consume(h, fmt, flen);
    return;
  }
  html_line_open(h);
  html_step(h);
  b.append("<div class=\"");
  b.append(cls);
  if (h->color_classes.len())
    b.append(h->color_classes.base, h->color_classes.len());
  if (name) {
    b.append("\" data-tag=\"");
    xml_escape_append(b, name, nlen, true);
    if (h->flags & VYOF_UNITS) {
      h->iflags |= IF_UNITS_WAITING;
      h->units_offset = b.len() + 1;
    }
    if (h->flags & VYOF_XPATH) {
      b.append("\" data-xpath=\"");
      if (h->leading_xpath)
        xml_escape_append(b, h->leading_xpath, strlen(h->leading_xpath), true);
      for (int i = 0; i <= h->top; i++) {
        const Frame &f = h->stack[i];
        if (!f.fr_name || (f.fr_flags & FR_LIST) || f.fr_state == S_MARKER)
          continue;
        b.putc('/');
        xml_escape_append(b, f.fr_name, strlen(f.fr_name), true);
        // The predicates were escaped when they were built.
        if (f.fr_keys && !(key && i == h->top))
          b.append(f.fr_keys);
      }
      b.putc('/');
      xml_escape_append(b, name, nlen, true);
    }
    if (h->flags & VYOF_INFO) {
      if (const vyo_info_t *in = find_info(h, name, nlen)) {
        if (in->vi_type) {
          b.append("\" data-type=\"");
          xml_escape_append(b, in->vi_type, strlen(in->vi_type), true);
        }
        if (in->vi_help) {
          b.append("\" data-help=\"");
          xml_escape_append(b, in->vi_help, strlen(in->vi_help), true);
        }
      }
    }
    if ((flags & FF_KEY) && (h->flags & VYOF_KEYS))
      b.append("\" data-key=\"key");
  }
  b.append("\">");
  size_t tag_end = b.len();
  int cols_before = h->columns;
  format_engine(h, &b, fmt, flen, flags);
  if (flags & FF_HUMANIZE) {
    std::string original;
    if (humanize_apply(h, tag_end, flags, cols_before, &original)) {
      std::string attr = "\" data-number=\"";
      attr += original;
      insert_at(b, tag_end - 2, attr.data(), attr.size());
    }
  }
  b.append("</div>");
  write_nl(h);
}

namespace {

// Runs a value's transition. Only a leaf list's opens a frame by the value's
// name, so only it is given a NUL-terminated copy; no move for S_EMIT reads
// the name (nesting.cpp checks this when it is compiled).
int value_transition(vyo_handle_t *h, unsigned op, const char *name, size_t nlen) {
  if (op == S_EMIT) {
    // Under a container or instance there is nothing to do (and nothing
    // to flush): the transition is not run. A marker on top is never
    // idle, so the transition looks beneath it.
    unsigned state = h->top > 0 ? top_frame(h).fr_state : unsigned(S_INIT);
    if (state < 32 && ((kEmitIdleStates >> state) & 1) && !(h->flags & VYOF_FLUSH))
      return 0;
    return transition(h, op, nullptr, 0);
  }
  std::string nm(name ? name : "", nlen);
  return transition(h, op, nm.c_str(), 0);
}

// Nesting step of a value: the transition its kind of field needs in the
// top frame. Returns the flags to write the value with: display- and
// encode-only when the transition failed.
uint32_t value_nesting(vyo_handle_t *h, const char *name, size_t nlen, uint32_t flags) {
  uint32_t fl = top_frame(h).fr_flags;
  int rc = 0;
  if (flags & FF_LEAF_LIST) {
    // A value of another leaf list ends the open one, so that its own name
    // is written: adjacent leaf lists are two members, not one.
    const Frame &t = top_frame(h);
    bool other = t.fr_state == S_OPEN_LEAF_LIST && t.fr_name && nlen &&
                 (strlen(t.fr_name) != nlen || memcmp(t.fr_name, name, nlen) != 0);
    if (other) {
      std::string open_name(t.fr_name);
      rc = transition(h, S_CLOSE_LEAF_LIST, open_name.c_str(), 0);
      if (rc >= 0)
        rc = value_transition(h, S_EMIT_LEAF_LIST, name, nlen);
    } else if ((fl & FR_LEAF_SEEN) && !(fl & (FR_VALUE_SEEN | FR_KEY_SEEN))) {
      rc = 0;
    } else {
      rc = value_transition(h, S_EMIT_LEAF_LIST, name, nlen);
    }
    if (rc >= 0)
      top_frame(h).fr_flags |= FR_LEAF_SEEN;
  } else if (flags & FF_KEY) {
    if ((fl & FR_VALUE_SEEN) && !(flags & FF_DISPLAY_ONLY))
      complain(h, "key field emitted after normal value field: '%.*s'", int(nlen),
               name ? name : "");
    else if (!(fl & FR_KEY_SEEN))
      rc = value_transition(h, S_EMIT, name, nlen);
    if (rc >= 0)
      top_frame(h).fr_flags |= FR_KEY_SEEN;
  } else {
    if (!((fl & FR_VALUE_SEEN) && !(fl & FR_LEAF_SEEN)))
      rc = value_transition(h, S_EMIT, name, nlen);
    if (rc >= 0)
      top_frame(h).fr_flags |= FR_VALUE_SEEN;
  }
  if (rc < 0)
    flags |= FF_DISPLAY_ONLY | FF_ENCODE_ONLY;
  return flags;
}

// Writes a value the nesting step has placed, in the handle's style.
void value_write(vyo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                 const char *efmt, size_t elen, uint32_t flags) {
  switch (h->style) {
  case VYO_STYLE_TEXT: {
    if (flags & FF_ENCODE_ONLY) {
      consume(h, fmt, flen);
      return;
    }
    size_t start = h->data.len();
    int cols_before = h->columns;
    format_engine(h, &h->data, fmt, flen, flags);
    if (flags & FF_HUMANIZE)
      humanize(h, start, flags, cols_before);
    break;
  }
  case VYO_STYLE_HTML:
    html_div(h, "data", flags, name ? name : "", nlen, fmt, flen, efmt, elen);
    break;
  default:
    if (flags & FF_DISPLAY_ONLY) {
      consume(h, fmt, flen);
      return;
    }
    xml_json_value(h, name ? name : "", nlen, fmt, flen, efmt, elen, flags);
    break;
  }
}

// Columns are being counted (for "columns" or an anchor).
bool counting(vyo_handle_t *h) {
  return (h->flags & VYOF_COLUMNS) || (h->iflags & IF_ANCHOR);
}

// Handle settings under which planned values are written by
// planned_json_value: JSON, not pretty, nothing counted, no formatter.
bool planned_json_ok(vyo_handle_t *h) {
  return h->style == VYO_STYLE_JSON && !(h->flags & (VYOF_PRETTY | VYOF_COLUMNS)) &&
         !(h->iflags & IF_ANCHOR) && !h->formatter && h->args_valid;
}

// The JSON member of a planned value: the same bytes xml_json_value and the
// conversion engine's one-conversion path write for it, without re-deciding
// what the plan already knows. False, with nothing written, when the buffer
// cannot grow.
bool planned_json_value(vyo_handle_t *h, const vyo_field_info_t *f, const FieldPlan &p,
                        uint32_t flags) {
  Buffer &b = h->data;
  size_t nlen = f->vfi_clen;
  if (!b.room(nlen + 64)) // the key as copied, quotes and 24 bytes of digits
    return false;
  Frame &top = top_frame(h);
  char *o = b.cur;
  bool first = !(top.fr_flags & FR_HAS_MEMBER);
  top.fr_flags |= FR_HAS_MEMBER;
  if (p.fp_klen) {
    // A fixed-size copy of the key array (less its first byte, which the
    // first member skips): a few moves, no call.
    memcpy(o, p.fp_key + first, sizeof p.fp_key - 1);
    o += p.fp_klen - first;
  } else {
    if (!first)
      *o++ = ',';
    *o++ = '"';
    memcpy(o, f->vfi_content, nlen);
    o += nlen;
    *o++ = '"';
    *o++ = ':';
  }
  if (p.fp_quote)
    *o++ = '"';
  if (p.fp_kind == PK_INT) {
    o += planned_integer(h, p, o);
    if (p.fp_quote)
      *o++ = '"';
    b.cur = o;
    return true;
  }
  b.cur = o;
  const char *str = planned_string(h);
  if (!str)
    str = (flags & FF_NOQUOTE) ? "null" : "(null)";
  json_string_append(b, str);
  if (p.fp_quote)
    b.putc('"');
  return true;
}

} // namespace

void plan_fields(const vyo_field_info_t *fields, FieldPlan *plans) {
  constexpr uint32_t kPlannable = FF_KEY | FF_QUOTE | FF_NOQUOTE | FF_COLON | FF_WS;
  for (int i = 0; fields[i].vfi_role; i++) {
    const vyo_field_info_t &f = fields[i];
    FieldPlan &p = plans[i];
    p = FieldPlan{};
    p.fp_kind = PK_GENERAL;
    if ((f.vfi_role == '+' || f.vfi_role == '\n') && !(f.vfi_flags & FF_ARGUMENT)) {
      p.fp_kind = PK_SILENT; // text and line ends: nothing in JSON
      bool ascii = true;
      for (unsigned k = 0; k < f.vfi_clen && ascii; k++)
        ascii = static_cast<unsigned char>(f.vfi_content[k]) < 0x80;
      p.fp_text = f.vfi_role == '\n' || (f.vfi_flags == 0 && ascii);
      continue;
    }
    if (f.vfi_role != 'V' || (f.vfi_flags & ~kPlannable))
      continue;
    p.fp_text = true;
    if (!f.vfi_content || f.vfi_clen == 0)
      continue;
    // The name goes out as it stands: nothing JSON escapes, no '-' that
    // "underscores" would change.
    bool plain = true;
    for (unsigned k = 0; k < f.vfi_clen && plain; k++) {
      char c = f.vfi_content[k];
      plain = static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != '-';
    }
    if (!plain)
      continue;
    EncodingFormat enc;
    encoding_of(f.vfi_format, f.vfi_flen, f.vfi_encoding, f.vfi_elen, enc);
    const char *ef = enc.p;
    size_t el = enc.n;
    if (!ef || el < 2 || el > 4 || ef[0] != '%')
      continue;
    char conv = ef[el - 1];
    LenMods m;
    if (!count_len_mods(ef, el, m))
      continue;
    if (conv == 'd' || conv == 'i' || conv == 'u') {
      p.fp_kind = PK_INT;
      p.fp_arg = integer_arg_kind(conv, m.nl, m.nj, m.nq, m.nt, m.nz);
    } else if (conv == 's' && el == 2) {
      p.fp_kind = PK_STRING;
    } else {
      continue;
    }
    // Kept when the copy in planned_json_value (all of the array but one
    // byte) holds it either way.
    if (f.vfi_clen + 4 < sizeof p.fp_key) {
      char *k = p.fp_key;
      *k++ = ',';
      *k++ = '"';
      memcpy(k, f.vfi_content, f.vfi_clen);
      k += f.vfi_clen;
      *k++ = '"';
      *k++ = ':';
      p.fp_klen = uint8_t(k - p.fp_key);
    }
    if (f.vfi_flags & FF_QUOTE)
      p.fp_quote = true;
    else if (f.vfi_flags & FF_NOQUOTE)
      p.fp_quote = false;
    else
      p.fp_quote = !json_unquoted_char(conv);
  }
}

void format_value(vyo_handle_t *h, const char *name, size_t nlen, const char *fmt, size_t flen,
                  const char *efmt, size_t elen, uint32_t flags) {
  if (!name)
    nlen = 0;
  flags = value_nesting(h, name, nlen, flags);
  value_write(h, name, nlen, fmt, flen, efmt, elen, flags);
}

namespace {

void error_warning_field(vyo_handle_t *h, const vyo_field_info_t *f, const char *content,
                         size_t clen, uint32_t flags) {
  const char *cname = f->vfi_role == 'E' ? "__error" : "__warning";
  const char *fmt = (content && clen) ? content : f->vfi_format;
  size_t flen = (content && clen) ? clen : f->vfi_flen;
  transition(h, S_OPEN_CONTAINER, cname, 0);
  format_value(h, "message", 7, fmt, flen, nullptr, 0, flags & ~(FF_KEY | FF_LEAF_LIST));
  transition(h, S_CLOSE_CONTAINER, cname, 0);
}

// Text and HTML of a label, note, decoration, padding, error, warning or units
// field: the content, else the field's format, inside the role's colon and
// white-space decoration (in HTML a division of the role's class; errors and
// warnings open theirs without the leading decoration). False in the other
// styles, which the caller handles.
bool decorated_field(vyo_handle_t *h, uint32_t role, const vyo_field_info_t *f, const char *content,
                     size_t clen, uint32_t flags) {
  if (is_text(h)) {
    text_colon_white(h, flags, role, false);
    text_content(h, content, clen, f->vfi_format, f->vfi_flen, flags);
    text_colon_white(h, flags, role, true);
    return true;
  }
  if (!is_html(h))
    return false;
  if (role != 'E' && role != 'W')
    text_colon_white(h, flags, role, false);
  const char *df = (content && clen) ? content : f->vfi_format;
  size_t dl = (content && clen) ? clen : f->vfi_flen;
  html_div(h, role_class(role), flags & ~FF_KEY, nullptr, 0, df, dl, nullptr, 0);
  text_colon_white(h, flags, role, true);
  return true;
}

void units_field(vyo_handle_t *h, const vyo_field_info_t *f, const char *content, size_t clen,
                 uint32_t flags) {
  if ((h->iflags & IF_UNITS_WAITING) && (h->style == VYO_STYLE_XML || h->style == VYO_STYLE_HTML)) {
    Buffer tmp{};
    tmp.append(h->style == VYO_STYLE_XML ? " units=\"" : " data-units=\"");
    if (content && clen)
      xml_escape_append(tmp, content, clen, true);
    else if (f->vfi_format)
      format_engine(h, &tmp, f->vfi_format, f->vfi_flen, flags | FF_XML_ESCAPE | FF_ATTR);
    tmp.putc('"');
    if (tmp.base)
      insert_at(h->data, h->units_offset, tmp.base, tmp.len());
    tmp.release();
    h->iflags &= ~IF_UNITS_WAITING;
    return;
  }
  if (!decorated_field(h, 'U', f, content, clen, flags) && !(content && clen))
    consume(h, f->vfi_format, f->vfi_flen);
}

// Counts the conversions of a title format; true when it is exactly one "s".
bool single_string_conversion(const char *fmt, size_t flen) {
  int convs = 0;
  char last = 0;
  for (size_t i = 0; i < flen; i++) {
    if (fmt[i] != '%')
      continue;
    if (i + 1 < flen && fmt[i + 1] == '%') {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < flen && strchr("-+ #0123456789.", fmt[j]))
      j++;
    if (j >= flen)
      return false;
    last = fmt[j];
    convs++;
    i = j;
  }
  return convs == 1 && last == 's';
}

void title_text(vyo_handle_t *h, const vyo_field_info_t *f, const char *content, size_t clen,
                uint32_t flags) {
  if (content && clen) {
    std::string fmt = f->vfi_format ? std::string(f->vfi_format, f->vfi_flen) : std::string("%s");
    std::string c(content, clen);
    if (!fmt.empty() && fmt.back() == 's' && single_string_conversion(fmt.data(), fmt.size())) {
      int n = snprintf(nullptr, 0, fmt.c_str(), c.c_str());
      std::string out(n > 0 ? size_t(n) : 0, '\0');
      if (n > 0)
        snprintf(out.data(), out.size() + 1, fmt.c_str(), c.c_str());
      int cols = convert_utf8(h, h->data, out.data(), out.size(), flags, -1, false);
      if (cols > 0)
        add_columns(h, cols);
    } else {
      // Only a single string conversion may be applied to the content;
      // anything else writes the content itself.
      escape_append(h, h->data, c.data(), c.size(), flags);
      add_columns(h, int(c.size()));
    }
  } else if (f->vfi_format) {
    format_engine(h, &h->data, f->vfi_format, f->vfi_flen, flags);
  }
}

} // namespace

namespace {

// True when the n bytes at s are all ASCII.
bool ascii_only(const char *s, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (static_cast<unsigned char>(s[k]) >= 0x80)
      return false;
  return true;
}

} // namespace

int render_fields(vyo_handle_t *h, vyo_field_info_t *fields, const FieldPlan *plans) {
  int rc = 0;
  bool planned = plans && planned_json_ok(h);
  bool planned_text = plans && h->style == VYO_STYLE_TEXT;
  for (size_t i = 0; fields[i].vfi_role; i++) {
    vyo_field_info_t *f = &fields[i];
    uint32_t flags = f->vfi_flags;
    const char *content = f->vfi_content;
    size_t clen = f->vfi_clen;
    if ((flags & FF_ARGUMENT) && h->args_valid) {
      content = va_arg(h->args.ap, const char *);
      clen = content ? strlen(content) : 0;
    }
    if (planned && plans[i].fp_kind != PK_GENERAL) {
      // Tested before the dispatch on the role, which a record of
      // alternating roles makes hard to predict.
      if (plans[i].fp_kind == PK_SILENT)
        continue;
      // Same nesting step; the planned writer unless the step failed.
      // (The colon and white-space decoration write nothing in JSON.)
      uint32_t wflags = value_nesting(h, content, clen, flags);
      if (wflags != flags || !planned_json_value(h, f, plans[i], flags))
        value_write(h, content, clen, f->vfi_format, f->vfi_flen, f->vfi_encoding, f->vfi_elen,
                    wflags);
      continue;
    }
    if (!plans && f->vfi_role == '+' && flags == 0 && content && h->style == VYO_STYLE_TEXT &&
        !counting(h) && ascii_only(content, clen)) {
      // What the plan's text case below does for such a record, for a parse
      // that has no plans (one made for this emit only).
      h->data.append(content, clen);
      continue;
    }
    if (planned_text && plans[i].fp_text) {
      // The role cases below for these records, without the dispatch.
      if (f->vfi_role == 'V') {
        format_value(h, content, clen, f->vfi_format, f->vfi_flen, f->vfi_encoding, f->vfi_elen,
                     flags);
        if (flags & (FF_COLON | FF_WS))
          text_colon_white(h, flags, 'V', true);
      } else if (f->vfi_role == '+') {
        if (counting(h))
          literal_text(h, content, clen, flags);
        else
          h->data.append(content, clen); // ASCII, no columns counted
      } else {
        h->data.putc('\n');
        if ((h->flags & VYOF_FLUSH_LINE) && flush_handle(h) < 0)
          rc = -1;
      }
      continue;
    }
    switch (f->vfi_role) {
    case '+':
      if (is_text(h))
        literal_text(h, content, clen, flags);
      else if (is_html(h))
        html_div(h, "text", flags, nullptr, 0, content, clen, nullptr, 0);
      break;
    case '{': {
      // "{{x}}" renders as "{x}": the second opening brace, the text and
      // the first closing brace.
      std::string braces(f->vfi_start + 1, f->vfi_len > 0 ? f->vfi_len - 1 : 0);
      braces += '}';
      if (is_text(h))
        literal_text(h, braces.data(), braces.size(), flags);
      else if (is_html(h))
        html_div(h, "text", flags, nullptr, 0, braces.data(), braces.size(), nullptr, 0);
      break;
    }
    case '\n':
      if (is_text(h)) {
        h->data.putc('\n');
        if ((h->flags & VYOF_FLUSH_LINE) && flush_handle(h) < 0)
          rc = -1;
      } else if (is_html(h)) {
        html_line_end(h);
      }
      break;
    case 'V':
      format_value(h, content, clen, f->vfi_format, f->vfi_flen, f->vfi_encoding, f->vfi_elen,
                   flags);
      if (!(flags & FF_ENCODE_ONLY) && (flags & (FF_COLON | FF_WS)))
        text_colon_white(h, flags, 'V', true);
      break;
    case 'L':
    case 'N':
    case 'D':
    case 'P':
      if (!decorated_field(h, f->vfi_role, f, content, clen, flags) && !(content && clen))
        consume(h, f->vfi_format, f->vfi_flen);
      break;
    case 'E':
    case 'W':
      if (!decorated_field(h, f->vfi_role, f, content, clen, flags))
        error_warning_field(h, f, content, clen, flags);
      break;
    case 'U':
      units_field(h, f, content, clen, flags);
      break;
    case 'T':
      if (is_text(h)) {
        title_text(h, f, content, clen, flags);
        text_colon_white(h, flags, 'T', true);
      } else if (is_html(h)) {
        html_line_open(h);
        html_step(h);
        h->data.append("<div class=\"title");
        if (h->color_classes.len())
          h->data.append(h->color_classes.base, h->color_classes.len());
        h->data.append("\">");
        title_text(h, f, content, clen, flags);
        h->data.append("</div>");
        write_nl(h);
        text_colon_white(h, flags, 'T', true);
      } else if (!(content && clen)) {
        consume(h, f->vfi_format, f->vfi_flen);
      }
      break;
    case 'C':
      colour_field(h, content, clen, f->vfi_format, f->vfi_flen);
      break;
    case 'G': {
      std::string dom;
      if (content && clen) {
        dom.assign(content, clen);
      } else if (f->vfi_format) {
        Buffer tmp{};
        format_engine(h, &tmp, f->vfi_format, f->vfi_flen, FF_RAW);
        if (tmp.base)
          dom.assign(tmp.base, tmp.len());
        tmp.release();
      }
      mem_free(h->gettext_domain);
      h->gettext_domain = mem_strdup(dom.c_str());
      break;
    }
    case '[':
      anchor_start(h, f);
      break;
    case ']':
      anchor_stop(h, f);
      break;
    default:
      break;
    }
  }
  return rc;
}

} // namespace tavix::vyo

using namespace tavix::vyo;

extern "C" {

int vyo_attr_hv(vyo_handle_t *h, const char *name, const char *fmt, va_list vap) noexcept {
  h = get_handle(h);
  if (!name || !fmt)
    return -1;
  std::string val = format_copy_args(h, fmt, vap);
  if (h->style == VYO_STYLE_ENCODER)
    return encoder_op(h, VYO_OP_ATTR, name, val.c_str());
  if (h->style != VYO_STYLE_XML)
    return 0;
  size_t before = h->attrs.len();
  h->attrs.putc(' ');
  h->attrs.append(name);
  h->attrs.append("=\"");
  xml_escape_append(h->attrs, val.data(), val.size(), true);
  h->attrs.putc('"');
  size_t added = h->attrs.len() - before;
  if (added == 0)
    return -1;
  return int(added) + 1;
}

int vyo_attr_h(vyo_handle_t *h, const char *name, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_attr_hv(h, name, fmt, ap);
  va_end(ap);
  return rc;
}

int vyo_attr(const char *name, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  int rc = vyo_attr_hv(nullptr, name, fmt, ap);
  va_end(ap);
  return rc;
}

} // extern "C"
