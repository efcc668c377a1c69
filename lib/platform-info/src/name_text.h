// Reading host and group names: case-insensitive words and bounded decimal
// numbers taken off the front of a name, and the range of guest-domain ids.
// Shared by the host-name parser and the group-name checks, so both accept
// exactly the same spellings.
#ifndef TAVIX_LIB_PLATFORM_INFO_SRC_NAME_TEXT_H
#define TAVIX_LIB_PLATFORM_INFO_SRC_NAME_TEXT_H

#include <cstddef>
#include <string_view>
#include <strings.h>

namespace tavix::pinfo {

// Guest-domain (guest network function) ids run 1..10.
inline constexpr int kGnfMin = 1;
inline constexpr int kGnfMax = 10;
// Longest number in a name: 9 digits always fit an int; longer numbers name
// no slot, member or guest of any system.
inline constexpr size_t kMaxNameDigits = 9;

// Takes word (any case) off the front of s.
inline bool eat(std::string_view &s, std::string_view word) {
  if (s.size() < word.size() || strncasecmp(s.data(), word.data(), word.size()) != 0)
    return false;
  s.remove_prefix(word.size());
  return true;
}

// s is word, in any case.
inline bool is_word(std::string_view s, std::string_view word) {
  return s.size() == word.size() && strncasecmp(s.data(), word.data(), word.size()) == 0;
}

// Takes a decimal number of 1 to kMaxNameDigits digits off the front of s;
// no sign.
inline bool eat_number(std::string_view &s, int &out) {
  size_t i = 0;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (i == kMaxNameDigits)
      return false;
    v = v * 10 + (s[i] - '0');
    i++;
  }
  if (i == 0)
    return false;
  s.remove_prefix(i);
  out = v;
  return true;
}

} // namespace tavix::pinfo

#endif
