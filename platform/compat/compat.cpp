// Portability helpers: BSD string functions and bit maps that glibc lacks.
// Every writer stays inside the size it is given and terminates its output.
#include "compat.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Example: size 5 and "abcdefghij" copy four bytes plus the terminator and return 10. With size 0
// nothing is written, but src is still measured.
extern "C" size_t strlcpy(char *dst, const char *src, size_t size) {
  size_t len = std::strlen(src);
  if (size > 0) {
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

extern "C" size_t strlcat(char *dst, const char *src, size_t size) {
  // strnlen stops at size, so a dst with no terminator inside its buffer is not read past it;
  // nothing is appended then.
  size_t dlen = strnlen(dst, size);
  if (dlen == size)
    return size + std::strlen(src);
  // Example: dst "abcd", size 8, src "xyz": dlen 4, and strlcpy into the last 4 bytes returns 3,
  // giving 7.
  return dlen + strlcpy(dst + dlen, src, size - dlen);
}

extern "C" int vsnprintf_safe(char *buf, size_t size, const char *fmt, va_list ap) {
  // Returns before vsnprintf, so a zero-sized buffer is never touched.
  if (size == 0)
    return 0;
  int n = std::vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // Clamps the would-be length to what fit: size 6 with "abcdefgh" gives vsnprintf 8, returned as
  // 5.
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

extern "C" int snprintf_safe(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_safe(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" char *strip_trail(char *s) {
  if (s == nullptr)
    return s;
  size_t n = std::strlen(s);
  // The cast keeps bytes above 127 from reaching isspace as negative values, which it does not
  // accept.
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1])))
    s[--n] = '\0';
  return s;
}

extern "C" int strunescape(char *dst, const char *src, size_t size) {
  if (size == 0)
    return -1;
  size_t o = 0;
  for (const char *p = src; *p != '\0'; p++) {
    char c = *p;
    // A backslash that is the last character is kept as itself.
    if (c == '\\' && p[1] != '\0') {
      p++;
      switch (*p) {
      case 'n':
        c = '\n';
        break;
      case 't':
        c = '\t';
        break;
      case 'r':
        c = '\r';
        break;
      default:
        // Takes up to three octal digits; "\101" gives 1*64 + 0*8 + 1 = 65, 'A'.
        if (*p >= '0' && *p <= '7') {
          int v = 0;
          for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++, p++)
            v = v * 8 + (*p - '0');
          // The digit loop stops one past the last digit, and the outer loop's p++ would skip
          // another character.
          p--;
          c = static_cast<char>(v);
        } else {
          c = *p;
        }
      }
    }
    // Leaves room for the terminator: with size 4 and "abcdef", abc is written, then o is 3 and
    // the result is cut.
    if (o + 1 >= size) {
      dst[o] = '\0';
      return -1;
    }
    dst[o++] = c;
  }
  dst[o] = '\0';
  return static_cast<int>(o);
}

extern "C" int bitmap_is_set(const void *map, unsigned bit) {
  // No bounds check: the map must hold at least bit / 8 + 1 bytes; bit 255 is byte 31, mask 0x80.
  return (static_cast<const uint8_t *>(map)[bit / 8] >> (bit % 8)) & 1;
}

extern "C" void bitmap_set(void *map, unsigned bit) {
  static_cast<uint8_t *>(map)[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

extern "C" void bitmap_clear(void *map, unsigned bit) {
  static_cast<uint8_t *>(map)[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
}

extern "C" void bitmap_merge(void *dst, const void *src, size_t nbytes) {
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < nbytes; i++)
    d[i] |= s[i];
}

// Only copies a set bit; a set bit in dst is never cleared.
extern "C" void bitmap_merge_bit(void *dst, const void *src, unsigned bit) {
  if (bitmap_is_set(src, bit))
    bitmap_set(dst, bit);
}
