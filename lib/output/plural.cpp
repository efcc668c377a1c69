// Plural choice: a field with the "plural" modifier holds a singular and a
// plural form separated by a comma, chosen by the last number written before it.
#include <cstdlib>

#include "convert_internal.h"

namespace tavix::vyo {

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

} // namespace tavix::vyo
