// Internals shared by the value formatting files (conversion engine, escaping,
// character conversion, integers, humanized numbers, plurals, colours and
// anchors): style tests, the column counter and the argument cursor.
#ifndef TAVIX_LIB_OUTPUT_CONVERT_INTERNAL_H
#define TAVIX_LIB_OUTPUT_CONVERT_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <cwchar>

#include "vyo_private.h"

namespace tavix::vyo {

// The style whose escaping applies: XML when the field asks for XML escaping.
inline int effective_style(vyo_handle_t *h, uint32_t flags) {
  return (flags & FF_XML_ESCAPE) ? VYO_STYLE_XML : h->style;
}

inline bool text_or_html(int style) {
  return style == VYO_STYLE_TEXT || style == VYO_STYLE_HTML;
}

// Adds cols to the emit's column count ("columns") and the anchor width.
inline void add_cols_raw(vyo_handle_t *h, int cols) {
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

// Character conversion (chars.cpp).
int char_width(wchar_t wc);
int utf8_encode(uint32_t wc, char *out);
int utf8_len(unsigned char c);
extern const uint8_t kLeadMask[7];
void put_wide(vyo_handle_t *h, Buffer &b, wchar_t wc, uint32_t flags, bool utf8out);
int ascii_width(const char *s, size_t n);
// Source encodings of convert_string.
enum SourceEncoding { SE_WIDE = 1, SE_UTF8 = 2, SE_LOCALE = 3 };
int convert_string(vyo_handle_t *h, Buffer &b, int enc, const void *src, long n, uint32_t flags,
                   int max_width, bool literal_escapes);

// Integers (integers.cpp): reads one integer argument of kind k (IntArg), or
// of conversion conv with its length letters, and writes its decimal digits,
// after a '-' when negative, into out (room for 24 bytes); returns the length.
size_t write_integer_arg(vyo_handle_t *h, uint8_t k, char *out);
size_t format_integer(vyo_handle_t *h, char conv, int nl, int nj, int nq, int nt, int nz,
                      char *out);

} // namespace tavix::vyo

#endif
