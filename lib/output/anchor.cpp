// Anchors: a start and a stop field fence a stretch of text and HTML output
// that is padded with blanks to a fixed width, on the left or the right.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "convert_internal.h"

namespace tavix::vyo {

namespace {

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

} // namespace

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

} // namespace tavix::vyo
