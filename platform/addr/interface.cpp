// Interface names, chassis qualifiers and the interface-alias map.
// Grammar: [qualifier ":"] type ["-"] fpc ["/" pic ["/" port]] {":" channel}
// ["." unit], type being letters; numbers may be "*" or "?" where wildcards
// are allowed, and "[text]" in interface-range member patterns. The alias map is read afresh on
// each question (it is small and rewritten by the management daemon at commit).
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "addr.h"
#include "sysroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <tavix/base/eintr.h>

namespace {

void msg(char *errbuf, int size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void msg(char *errbuf, int size, const char *fmt, ...) {
  if (!errbuf || size <= 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(errbuf, size_t(size), fmt, ap);
  va_end(ap);
}

bool is_alpha(char c) {
  return isalpha(static_cast<unsigned char>(c));
}
bool is_digit(char c) {
  return isdigit(static_cast<unsigned char>(c));
}

// Reads one number part at *p: digits, or "*"/"?" when wildcards are allowed,
// or a bracketed list or range when brackets are.
bool read_number(const char **p, bool wild, int64_t max, int64_t *out, bool bracket = false) {
  const char *s = *p;
  if (bracket && *s == '[') {
    const char *e = s + 1;
    while (*e && *e != ']' && *e != '[' && *e != '/')
      e++;
    if (*e != ']' || e - s - 1 > PIF_BRACKET_MAX)
      return false;
    *out = PIF_BRACKET;
    *p = e + 1;
    return true;
  }
  if (wild && (*s == '*' || *s == '?')) {
    *out = *s == '*' ? PIF_WILDCARD : PIF_QUERY;
    *p = s + 1;
    return true;
  }
  if (!is_digit(*s))
    return false;
  int64_t v = 0;
  while (is_digit(*s)) {
    v = v * 10 + (*s - '0');
    if (v > max)
      return false;
    s++;
  }
  *out = v;
  *p = s;
  return true;
}

} // namespace

extern "C" int parse_4_level_chassis(const char **text, char *prefix, int prefix_size, char *errbuf,
                                     int errbuf_size, void *) {
  if (prefix && prefix_size > 0)
    prefix[0] = 0;
  if (!text || !*text)
    return 0;
  const char *t = *text;
  const char *colon = strchr(t, ':');
  if (!colon)
    return 0;
  // A qualifier has only letters, digits and "-" before the colon; anything
  // else (a "/" or "." before the colon) is a channel of an interface name.
  for (const char *p = t; p < colon; p++)
    if (!is_alpha(*p) && !is_digit(*p) && *p != '-')
      return 0;
  if (colon == t)
    return 0;
  // Only a first level of letters followed by digits ("node0", "sfc0") starts
  // a qualifier; "ge-0:1" is an interface with a channel.
  {
    const char *p = t;
    while (p < colon && is_alpha(*p))
      p++;
    if (p == t || p >= colon || !is_digit(*p))
      return 0;
  }
  int levels = 0;
  const char *p = t;
  while (p < colon) {
    const char *l = p;
    while (p < colon && is_alpha(*p))
      p++;
    const char *d = p;
    while (p < colon && is_digit(*p))
      p++;
    if (l == d || d == p || (p < colon && *p != '-')) {
      msg(errbuf, errbuf_size, "invalid chassis qualifier '%.*s'", int(colon - t), t);
      return -1;
    }
    if (p < colon)
      p++;
    if (++levels > 4) {
      msg(errbuf, errbuf_size, "too many chassis qualifier levels '%.*s'", int(colon - t), t);
      return -1;
    }
  }
  if (colon - t >= prefix_size && prefix) {
    msg(errbuf, errbuf_size, "chassis qualifier too long");
    return -1;
  }
  if (prefix) {
    memcpy(prefix, t, size_t(colon - t));
    prefix[colon - t] = 0;
  }
  *text = colon + 1;
  return 0;
}

extern "C" int parse_interface(const char *text, uint32_t flags, uint32_t,
                               parse_interface_result_t *r, char *errbuf, int errbuf_size) {
  if (!text || !r) {
    msg(errbuf, errbuf_size, "invalid interface name");
    return -1;
  }
  memset(r, 0, sizeof *r);
  r->pi_fpc = r->pi_pic = r->pi_port = r->pi_unit = PIF_ABSENT;
  bool wild = flags & PIF_WILD;
  bool bracket = wild && (flags & PIF_IFRANGE);
  const char *p = text;
  const char *ts = p;
  while (is_alpha(*p))
    p++;
  size_t tl = size_t(p - ts);
  if (tl == 0 || tl >= sizeof r->pi_type) {
    msg(errbuf, errbuf_size, "invalid interface name '%s'", text);
    return -1;
  }
  memcpy(r->pi_type, ts, tl);
  r->pi_type[tl] = 0;
  if ((flags & PIF_ALLOW_ALL) && strcmp(text, "all") == 0)
    return 0;
  auto fail = [&] {
    msg(errbuf, errbuf_size, "invalid interface name '%s'", text);
    return -1;
  };
  bool dashed = *p == '-';
  if (dashed)
    p++;
  if (dashed || is_digit(*p) || (wild && (*p == '*' || *p == '?'))) {
    if (!read_number(&p, wild, 65535, &r->pi_fpc, bracket))
      return fail();
    if (*p == '/') {
      p++;
      if (!read_number(&p, wild, 65535, &r->pi_pic, bracket))
        return fail();
      if (*p == '/') {
        p++;
        if (!read_number(&p, wild, 65535, &r->pi_port, bracket))
          return fail();
      }
    }
  }
  while (*p == ':') {
    p++;
    if (r->pi_nchannels >= 8 || !read_number(&p, wild, 65535, &r->pi_channels[r->pi_nchannels]))
      return fail();
    r->pi_nchannels++;
  }
  if (*p == '.') {
    p++;
    if (flags & PIF_DEVICE) {
      msg(errbuf, errbuf_size, "unit number not allowed in '%s'", text);
      return -1;
    }
    if (!read_number(&p, wild, 4294967295LL, &r->pi_unit))
      return fail();
  }
  if (*p)
    return fail();
  return 0;
}

namespace {
// Looks text up in the map stream; true with the interface name in out.
bool alias_lookup(FILE *map, const char *text, std::string *out) {
  char line[512];
  rewind(map);
  while (fgets(line, sizeof line, map)) {
    char alias[256], ifl[256];
    if (sscanf(line, "%255s %255s", alias, ifl) == 2 && strcmp(alias, text) == 0) {
      *out = ifl;
      return true;
    }
  }
  return false;
}
} // namespace

extern "C" int is_interface_alias(const char *text) {
  if (!text || !*text)
    return 0;
  char path[4096];
  if (!sysroot_path("/var/etc/if_alias_map", path, sizeof path))
    return 0;
  int fd = tavix::base::retry_eintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0)
      close(fd);
    return 0;
  }
  std::string ifl;
  bool found = alias_lookup(f, text, &ifl);
  fclose(f);
  return found;
}

extern "C" int ifalias_to_ifl(const char *text, char *buf, int size, int, FILE *map) {
  if (!text || !buf || size <= 0 || !map)
    return 0;
  std::string ifl;
  if (!alias_lookup(map, text, &ifl) || int(ifl.size()) >= size)
    return 0;
  memcpy(buf, ifl.c_str(), ifl.size() + 1);
  return 1;
}
