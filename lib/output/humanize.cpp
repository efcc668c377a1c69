// Humanized numbers: the "humanize" modifier rewrites the number a field
// wrote through vyo_humanize_number, the BSD humanize_number routine.
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "convert_internal.h"

namespace tavix::vyo {

// Rewrites the number a field just wrote, from offset start to the end of the data buffer, in
// humanized form, and returns true. It returns false and leaves the buffer as it was when
// humanizing is off, nothing was written, the text is not a whole unsigned number up to INT64_MAX,
// or formatting fails.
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
  // strtoull would skip leading spaces and accept a sign, negating a '-' value, so such text is
  // refused here.
  if (text.empty() || text[0] == '-' || text[0] == ' ' || text[0] == '+')
    return false;
  // Base 0 also accepts hex with "0x" and octal with a leading 0, so "010" becomes 8.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno == ERANGE || *end || end == text.c_str() || v > uint64_t(INT64_MAX))
    return false;
  unsigned divisor = (flags & FF_HN_1000) ? 1000 : 1024;
  int scale = 0;
  // Counts divisions until the value drops below the divisor: 1536 with 1024 gives scale 1.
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
  // Saved before the cursor rewinds, while text still holds the field's digits.
  if (original)
    *original = text;
  // Rewinding the cursor drops the field's digits, so the append replaces them.
  b.cur = b.base + start;
  b.append(out, size_t(n));
  if (h->flags & VYOF_COLUMNS)
    h->columns = cols_before + n;
  // Adjusts by the change in length: "1536" (4) becoming "2K" (2) lowers the width by 2.
  if (h->iflags & IF_ANCHOR)
    h->anchor_width = h->anchor_width - int(text.size()) + n;
  return true;
}

void humanize(vyo_handle_t *h, size_t start, uint32_t flags, int cols_before) {
  humanize_apply(h, start, flags, cols_before, nullptr);
}

} // namespace tavix::vyo

// Works in hundredths of the scaled unit, in __int128, so negating INT64_MIN and multiplying by
// 100 cannot overflow.
extern "C" int vyo_humanize_number(char *buf, size_t len, int64_t number, const char *suffix,
                                   int scale, int flags) noexcept {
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
  // One decimal is shown only below 9.95 units (995 hundredths): 1536 at scale 1 is 150, and (150
  // + 5) gives "1.5".
  if ((flags & VYO_HN_DECIMAL) && scale > 0 && v < 995) {
    const char *dp = localeconv()->decimal_point;
    r = snprintf(buf, len, "%s%d%s%d%s%s%s", sign, int((v + 5) / 100), dp ? dp : ".",
                 int(((v + 5) / 10) % 10), sep, prefix, suffix);
  } else {
    // Rounds to the nearest whole unit: 150 hundredths gives (150 + 50) / 100 = 2.
    r = snprintf(buf, len, "%s%lld%s%s%s", sign, (long long)((v + 50) / 100), sep, prefix, suffix);
  }
  // Output that would not fit with its NUL counts as failure.
  if (r < 0 || size_t(r) >= len)
    return -1;
  return r;
}
