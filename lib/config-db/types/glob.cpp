// Group name patterns ("<...>") and "$" variables: kept as written, while any
// other text goes through the node's own type to its canonical text so that a
// value inside a group is stored exactly as outside one.
#include <stdio.h>

#include "conv_util.h"

using namespace tavix::varnel;

namespace {
// A pattern is any text that starts with '<'; a null text is not a pattern.
bool is_pattern(const char *t) {
  return t && t[0] == '<';
}
// The text must not be null. An empty text is not closed.
bool closed(const char *t) {
  size_t n = strlen(t);
  return n && t[n - 1] == '>';
}

// The caller's flags are passed by address, so the canonical conversion can update them.
int canonical(ddl_node_t *node, uint32_t *flags, const char *text, char *dst, int dst_size,
              char *errbuf, int errbuf_size) {
  return ddl_canonical_form(node, text, flags, nullptr, dst, dst_size, errbuf, errbuf_size);
}

// This asks only for the length and works on a copy of the flags, so the caller's flags stay
// unchanged. Null flags count as 0.
int canonical_length(ddl_node_t *node, uint32_t *flags, const char *text, int *len) {
  uint32_t fl = flags ? *flags : 0;
  return ddl_canonical_form(node, text, &fl, len, nullptr, 0, nullptr, 0);
}
} // namespace

extern "C" int ddl_type_from_length_group_glob(ddl_node_t *node, const char *text, uint32_t *flags,
                                               int *len) {
  if (!len || !text)
    return 1;
  if (is_pattern(text)) {
    *len = int(strlen(text)) + 1 + (closed(text) ? 0 : 1);
    return 0;
  }
  // When the canonical length cannot be found, this falls back to the raw text length and still
  // reports success, leaving any error to the parse step.
  if (canonical_length(node, flags, text, len))
    *len = int(strlen(text)) + 1;
  return 0;
}

extern "C" int ddl_type_from_string_group_glob(ddl_node_t *node, void *dst, int dst_size,
                                               uint32_t *flags, const char *text, char *errbuf,
                                               int errbuf_size) {
  if (!text || !dst || dst_size <= 0)
    return 1;
  if (is_pattern(text)) {
    // The pattern is stored closed, so "<ge-*" is stored as "<ge-*>". Both render functions pass
    // only closed patterns through verbatim.
    int n =
        snprintf(static_cast<char *>(dst), size_t(dst_size), "%s%s", text, closed(text) ? "" : ">");
    // A cut pattern leaves a message but still counts as a success.
    if (n >= dst_size)
      errf(errbuf, errbuf_size, "string is truncated");
    return 0;
  }
  // Any other text is stored in the node type's canonical form, so a value inside a group matches
  // the same value outside one.
  return canonical(node, flags, text, static_cast<char *>(dst), dst_size, errbuf, errbuf_size);
}

extern "C" int ddl_type_to_length_group_glob(ddl_node_t *node, const void *value, int *len,
                                             uint32_t flags) {
  // A null value returns 0 without setting len.
  if (!value)
    return 0;
  if (!len)
    return 1;
  const char *s = static_cast<const char *>(value);
  // Only a closed pattern is measured as written. Anything else, including text that starts with
  // '<' but is unclosed, is measured through canonical conversion.
  if (is_pattern(s) && closed(s)) {
    *len = int(strlen(s)) + 1;
    return 0;
  }
  uint32_t fl = flags;
  // The flags are copied, and the copy's address is passed, because canonical_length takes a
  // pointer.
  return canonical_length(node, &fl, s, len);
}

extern "C" int ddl_type_to_string_group_glob(ddl_node_t *node, const void *value, char *dst,
                                             int dst_size, uint32_t flags) {
  if (!value)
    return 0;
  if (!dst || dst_size <= 0)
    return 1;
  const char *s = static_cast<const char *>(value);
  if (is_pattern(s) && closed(s)) {
    strlcpy(dst, s, size_t(dst_size));
    return 0;
  }
  uint32_t fl = flags;
  // The canonical conversion gets no error buffer, so a failure here returns its code without a
  // message.
  return canonical(node, &fl, s, dst, dst_size, nullptr, 0);
}

extern "C" int ddl_type_from_length_variable(ddl_node_t *node, const char *text, uint32_t *flags,
                                             int *len) {
  if (!len || !text)
    return 1;
  // Variables are stored verbatim.
  if (ddl_dyn_value_is_variable(text)) {
    *len = int(strlen(text)) + 1;
    return 0;
  }
  if (canonical_length(node, flags, text, len))
    *len = int(strlen(text)) + 2;
  return 0;
}

extern "C" int ddl_type_from_string_variable(ddl_node_t *node, void *dst, int dst_size,
                                             uint32_t *flags, const char *text, char *errbuf,
                                             int errbuf_size) {
  if (!text || !dst || dst_size <= 0)
    return 1;
  // copy_text cuts a long variable to dst_size and leaves "string is truncated", but still
  // succeeds.
  if (ddl_dyn_value_is_variable(text))
    return copy_text(dst, dst_size, text, errbuf, errbuf_size);
  // A non-variable text goes through the node's own type, as the group path does.
  return canonical(node, flags, text, static_cast<char *>(dst), dst_size, errbuf, errbuf_size);
}

extern "C" int ddl_type_from_length_glob_variable(ddl_node_t *node, const char *text,
                                                  uint32_t *flags, int *len) {
  // A text that starts with '<' always takes the group path, and any other text takes the variable
  // path, so a pattern is never checked as a variable.
  return is_pattern(text) ? ddl_type_from_length_group_glob(node, text, flags, len)
                          : ddl_type_from_length_variable(node, text, flags, len);
}

extern "C" int ddl_type_from_string_glob_variable(ddl_node_t *node, void *dst, int dst_size,
                                                  uint32_t *flags, const char *text, char *errbuf,
                                                  int errbuf_size) {
  // Dispatch matches the length function above, so the size that was announced and the parse that
  // is run always take the same path.
  return is_pattern(text)
             ? ddl_type_from_string_group_glob(node, dst, dst_size, flags, text, errbuf,
                                               errbuf_size)
             : ddl_type_from_string_variable(node, dst, dst_size, flags, text, errbuf, errbuf_size);
}
