// YANG unions: the value is stored as the 16-bit code of the first member
// type that accepts the text, followed by that member's stored value (a
// literal member stores its text). Members are a list in the schema linked by
// plain 32-bit addresses (the schema maps at its fixed address in the low
// 4 GiB); the union node's DSF_YANG_UNION points to the word holding the first.
#include <vector>

#include "conv_util.h"

using namespace tavix::varnel;

namespace {

struct Member {
  uint32_t um_next; // plain address of the next member, 0 ends
  uint32_t um_code; // member type code (16 bits used)
  uint32_t um_word;
  uint32_t um_pattern; // plain address of the XSD pattern, or 0
  uint32_t um_literal; // TYPE_CHOICE members: plain address of the literal
};
static_assert(sizeof(Member) == 20);

template <typename T> T *plain(uint32_t a) {
  return reinterpret_cast<T *>(uintptr_t(a));
}

const Member *first_member(const ddl_node_t *node) {
  dsf_entry_t *e = dsf_find_field(node, DSF_YANG_UNION);
  if (!e)
    return nullptr;
  const uint32_t *head = static_cast<const uint32_t *>(ddl_sptr(&e->dsf_value));
  return head ? plain<const Member>(*head) : nullptr;
}

const Member *next(const Member *m) {
  return plain<const Member>(m->um_next);
}

// Tries one member; 0 when it accepts the text (value written after the code).
int try_member(ddl_node_t *node, const Member *m, unsigned char *dst, int dst_size, uint32_t *flags,
               const char *text, char *errbuf, int errbuf_size) {
  uint16_t code = uint16_t(m->um_code);
  if (code == TYPE_CHOICE) {
    const char *lit = plain<const char>(m->um_literal);
    if (!lit || strcmp(lit, text) != 0)
      return 1;
    size_t n = strlen(text);
    if (!dst || dst_size < int(n) + 3)
      return 1;
    memcpy(dst, &code, 2);
    memcpy(dst + 2, text, n + 1);
    return 0;
  }
  if (code >= TYPE_COUNT || !type_info[code].ti_from_string || !dst || dst_size < 2)
    return 1;
  if (type_info[code].ti_from_string(node, dst + 2, dst_size - 2, flags, text, errbuf, errbuf_size))
    return 1;
  const char *pattern = plain<const char>(m->um_pattern);
  if (pattern && ddl_type_match_pattern(node, pattern, text, errbuf, errbuf_size))
    return 1;
  memcpy(dst, &code, 2);
  return 0;
}

// The stored code must name one of the node's members: a value stored as
// written (lenient mode) or a damaged one is not rendered by a foreign type.
bool is_member(const ddl_node_t *node, uint16_t code) {
  for (const Member *m = first_member(node); m; m = next(m))
    if (uint16_t(m->um_code) == code)
      return true;
  return false;
}

} // namespace

// The text length + 3 (at least 10) is the minimum; it is raised to 2 + the
// accepting member's own stored length so that no member value is cut.
extern "C" int ddl_type_from_length_yang_union(ddl_node_t *node, const char *text, uint32_t *flags,
                                               int *len) {
  return c_boundary<int>(1, [&]() -> int {
    if (!len)
      return 1;
    int base = text ? int(strlen(text)) + 3 : 10;
    if (base < 10)
      base = 10;
    *len = base;
    if (!text)
      return 0;
    for (const Member *m = first_member(node); m; m = next(m)) {
      uint16_t code = uint16_t(m->um_code);
      if (code == TYPE_CHOICE || code >= TYPE_COUNT || !type_info[code].ti_from_length)
        continue;
      uint32_t fl = flags ? *flags : 0;
      int ml = 0;
      if (type_info[code].ti_from_length(node, text, &fl, &ml) || ml <= 0)
        continue;
      std::vector<unsigned char> tmp(size_t(ml) + 2);
      if (try_member(node, m, tmp.data(), ml + 2, &fl, text, nullptr, 0) == 0) {
        if (ml + 2 > *len)
          *len = ml + 2;
        break;
      }
    }
    return 0;
  });
}

extern "C" int ddl_type_from_string_yang_union(ddl_node_t *node, void *dst, int dst_size,
                                               uint32_t *flags, const char *text, char *errbuf,
                                               int errbuf_size) {
  const Member *m = first_member(node);
  if (!m || !text)
    return 1;
  for (; m; m = next(m))
    if (try_member(node, m, static_cast<unsigned char *>(dst), dst_size, flags, text, errbuf,
                   errbuf_size) == 0)
      return 0;
  if (flags && !(*flags & DTF_NO_RESOLVE))
    tavs_error("No type match found for union for node %s \n", ddl_node_name(node));
  return 1;
}

extern "C" int ddl_type_to_length_yang_union(ddl_node_t *node, const void *value, int *len,
                                             uint32_t flags) {
  if (!value || !len)
    return 1;
  uint16_t code;
  memcpy(&code, value, 2);
  const unsigned char *v = static_cast<const unsigned char *>(value) + 2;
  if (!is_member(node, code))
    return 1;
  int n;
  if (code == TYPE_CHOICE || code >= TYPE_COUNT || !type_info[code].ti_to_length)
    n = int(strlen(reinterpret_cast<const char *>(v))) + 3;
  else if (type_info[code].ti_to_length(node, v, &n, flags))
    return 1;
  *len = n < 10 ? 10 : n;
  return 0;
}

extern "C" int ddl_type_to_string_yang_union(ddl_node_t *node, const void *value, char *dst,
                                             int dst_size, uint32_t flags) {
  if (!first_member(node) || !value || !dst || dst_size <= 0)
    return 1;
  uint16_t code;
  memcpy(&code, value, 2);
  const unsigned char *v = static_cast<const unsigned char *>(value) + 2;
  if (!is_member(node, code))
    return 1;
  if (code == TYPE_CHOICE) {
    strlcpy(dst, reinterpret_cast<const char *>(v), size_t(dst_size > 2 ? dst_size - 2 : 1));
    return 0;
  }
  if (code >= TYPE_COUNT || !type_info[code].ti_to_string)
    return 1;
  return type_info[code].ti_to_string(node, v, dst, dst_size, flags);
}
