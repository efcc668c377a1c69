// BGP communities: native "a:b", large "large:a:b:c" (numbers or "*"), and
// five well-known names stored in numeric form and shown by name again.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "conv_util.h"

using namespace tavix::varnel;

namespace {
// One accepted well-known name, the numeric text stored in its place, and the description that
// completion shows for it.
struct WellKnown {
  const char *name, *numeric, *description;
};
// The table ends at a row with a null name, and every loop over it stops there, so the five named
// rows are the whole set.
const WellKnown kWellKnown[] = {
    {"no-export", "65535:65281", "Do not advertise outside your confederation/AS"},
    {"no-advertise", "65535:65282", "Do not advertise to neighbors"},
    {"no-export-subconfed", "65535:65283", "Do not advertise outside your subconfederation"},
    {"llgr-stale", "65535:6", "Long-lived graceful restart stale"},
    {"no-llgr", "65535:7", "Do not retain in long-lived graceful restart helper mode"},
    {nullptr, nullptr, nullptr},
};

// Reads ncomp ":"-separated components ("*" or a number not above max).
bool components(const char *s, int ncomp, unsigned long long max) {
  // Each component is either "*" or a number no greater than max. For example, "65535:65281" with
  // ncomp 2 and max 65535 reads 65535, steps over the ':', reads 65281, and then finds the end of
  // the text.
  for (int i = 0; i < ncomp; i++) {
    if (*s == '*')
      s++;
    else {
      // strtoull would also accept leading white space and a '-' (which negates the value), so the
      // first character must be a digit. Base 0 still lets "0x10" read as hexadecimal and "010" as
      // octal.
      if (*s == '-' || !isdigit(static_cast<unsigned char>(*s)))
        return false;
      char *end;
      errno = 0;
      unsigned long long v = strtoull(s, &end, 0);
      // strtoull clamps a value that is too large to ULLONG_MAX and sets ERANGE, so that pair
      // marks overflow; a genuine ULLONG_MAX parses with errno still 0.
      if (end == s || (v == ULLONG_MAX && errno == ERANGE) || v > max)
        return false;
      s = end;
    }
    if (i < ncomp - 1) {
      if (*s != ':')
        return false;
      s++;
    }
  }
  // Anything left after the last component fails the check. For example, "1:2:3" with ncomp 2
  // stops at the second ':'.
  return *s == 0;
}

// This is the reverse of the input mapping. A numeric text with no name is returned unchanged.
const char *community_name(const char *numeric) {
  for (const WellKnown *w = kWellKnown; w->name; w++)
    if (strcmp(w->numeric, numeric) == 0)
      return w->name;
  return numeric;
}
} // namespace

extern "C" int ddl_type_from_length_community(ddl_node_t *, const char *text, uint32_t *,
                                              int *len) {
  if (!len)
    return 1;
  *len = !text ? 0 : text[0] == 'n' ? 48 : int(strlen(text)) + 1;
  return 0;
}

extern "C" int ddl_type_from_string_community(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                              const char *text, char *errbuf, int errbuf_size) {
  if (!text)
    return 1;
  const char *stored = nullptr;
  // Names match only when the whole text matches; prefixes are handled by expansion, not here.
  for (const WellKnown *w = kWellKnown; w->name; w++)
    if (strcmp(w->name, text) == 0)
      stored = w->numeric;
  if (!stored) {
    // A large community has three components, each allowed the full 64-bit range. A native
    // community has two components, each at most 65535.
    if (strncmp(text, "large:", 6) == 0) {
      if (!components(text + 6, 3, ULLONG_MAX)) {
        errf(errbuf, errbuf_size, "invalid large community");
        return 1;
      }
    } else if (!components(text, 2, 65535)) {
      errf(errbuf, errbuf_size, "invalid native community");
      return 1;
    }
    stored = text;
  }
  // The destination is checked only after validation, so a bad text still writes its error message
  // when there is no room.
  if (!dst || dst_size <= 0)
    return 1;
  // A well-known name is stored as its numeric form. Any other valid text is stored exactly as
  // written, and strlcpy cuts it to dst_size.
  strlcpy(static_cast<char *>(dst), stored, size_t(dst_size));
  errclear(errbuf, errbuf_size);
  return 0;
}

extern "C" int ddl_type_to_length_community(ddl_node_t *, const void *value, int *len,
                                            uint32_t flags) {
  if (!len)
    return 1;
  if (!value) {
    *len = 0;
    return 0;
  }
  const char *s = static_cast<const char *>(value);
  *len = int(strlen((flags & DTF_DAEMON_FORM) ? s : community_name(s))) + 1;
  return 0;
}

extern "C" int ddl_type_to_string_community(ddl_node_t *, const void *value, char *dst,
                                            int dst_size, uint32_t flags) {
  if (!dst || dst_size <= 0)
    return 1;
  // A null value renders as an empty string.
  const char *s = value ? static_cast<const char *>(value) : "";
  strlcpy(dst, (flags & DTF_DAEMON_FORM) ? s : community_name(s), size_t(dst_size));
  return 0;
}

extern "C" int ddl_type_expand_community(void *context, ddl_node_t *node, const char *text,
                                         uint32_t flags) {
  // With no text, every name is offered at flags+1, followed by one entry with no name at plain
  // flags. The return value 6 counts those five names plus that entry.
  if (!text || !*text) {
    for (const WellKnown *w = kWellKnown; w->name; w++)
      tavs_expand(context, node, w->name, w->description, nullptr, nullptr, flags + 1);
    tavs_expand(context, node, nullptr, nullptr, nullptr, nullptr, flags);
    return 6;
  }
  int n = 0;
  size_t len = strlen(text);
  // A name is offered when the text is a prefix of it, so "no-" offers three names.
  for (const WellKnown *w = kWellKnown; w->name; w++)
    if (strncmp(w->name, text, len) == 0) {
      tavs_expand(context, node, w->name, w->description, nullptr, nullptr, flags + 1);
      n++;
    }
  // A text that could begin a number, a "*" or a large community also gets the nameless entry,
  // which the count includes.
  if (text[0] == '*' || isdigit(static_cast<unsigned char>(text[0])) ||
      strncmp(text, "large:", 6) == 0) {
    tavs_expand(context, node, nullptr, nullptr, nullptr, nullptr, flags);
    return n + 1;
  }
  return n;
}
