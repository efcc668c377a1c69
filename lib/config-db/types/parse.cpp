// The parse driver: XSD patterns, match expressions and enumeration choices
// around each type's from-string converter, the shared length check and the
// canonical form. Messages never carry the value of a secret node.
#include <dlfcn.h>
#include <regex.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "addr.h"
#include "conv_util.h"
#include "unrd.h"

using namespace tavix::varnel;

namespace {

// libxml2's regular expressions, bound by name in the loading process (and
// loaded on demand when the process has not loaded libxml2 itself).
struct XmlRe {
  // Each pointer is resolved by name with dlsym from one handle; they stay null when libxml2
  // cannot be found.
  void *(*compile)(const unsigned char *) = nullptr;
  int (*exec)(void *, const unsigned char *) = nullptr;
  void (*free_re)(void *) = nullptr;
  // True only when all three pointers were resolved; callers test it before calling any of them.
  bool ok = false;
};

// Resolution runs once per process under call_once. When it fails, r keeps ok false for the rest
// of the process, so every later xsd_match returns -1.
const XmlRe &xmlre() {
  static XmlRe r;
  static std::once_flag once;
  std::call_once(once, [] {
    void *h = RTLD_DEFAULT; // the process's own libxml2 first
    // Only the compile symbol decides whether the process already has libxml2; the other two are
    // then looked up in the same handle.
    if (!dlsym(h, "xmlRegexpCompile")) {
      // The handle opened here is kept open, since the resolved pointers must stay valid for the
      // process's lifetime.
      h = dlopen("libxml2.so.2", RTLD_NOW | RTLD_GLOBAL);
      if (!h)
        return;
    }
    r.compile = reinterpret_cast<void *(*)(const unsigned char *)>(dlsym(h, "xmlRegexpCompile"));
    r.exec = reinterpret_cast<int (*)(void *, const unsigned char *)>(dlsym(h, "xmlRegexpExec"));
    r.free_re = reinterpret_cast<void (*)(void *)>(dlsym(h, "xmlRegFreeRegexp"));
    r.ok = r.compile && r.exec && r.free_re;
  });
  return r;
}

// Compiled patterns are kept for the life of the process: schemas hold a
// bounded set of patterns and each is matched again and again.
struct XsdCache : std::map<std::string, void *> {
  // Entries exist only after a successful compile, which needs ok true, so free_re is non-null
  // whenever this loop runs.
  ~XsdCache() {
    for (auto &e : *this)
      xmlre().free_re(e.second);
  }
} g_xsd_cache;

// -1 when the pattern does not compile, 0 for no match, 1 for a match.
int xsd_match(const char *pattern, const char *text) {
  const XmlRe &x = xmlre();
  if (!x.ok)
    return -1;
  void *re;
  // The cache key is the pattern text. A pattern that fails to compile is not stored, so it is
  // compiled again on every call.
  auto it = g_xsd_cache.find(pattern);
  if (it != g_xsd_cache.end())
    re = it->second;
  else {
    re = x.compile(reinterpret_cast<const unsigned char *>(pattern));
    if (!re)
      return -1;
    g_xsd_cache.emplace(pattern, re);
  }
  int rc = x.exec(re, reinterpret_cast<const unsigned char *>(text));
  // libxml2 returns 1 for a match, 0 for no match and a negative value on error. An execution
  // error is reported as -1, the same answer as a compile failure.
  return rc == 0 ? 0 : rc < 0 ? -1 : 1;
}

// "%s: '%s': %s", or "%s: %s" for a secret node.
void value_msg(char *errbuf, int size, ddl_node_t *node, const char *text, const char *what) {
  // Secret nodes get the message without the offending text, so a rejected secret never reaches
  // errbuf.
  if (is_secret_node(node))
    errf(errbuf, size, "%s: %s", ddl_node_name(node), what);
  else
    errf(errbuf, size, "%s: '%s': %s", ddl_node_name(node), text, what);
}

// Null nodes are refused, as are childless nodes other than object references. Otherwise the node
// also needs one of the mask's bits in its type flags and has_children true.
bool enum_like(ddl_node_t *node) {
  if (!node || (node->dn_nchildren == 0 && node->dn_type != TYPE_OBJREF))
    return false;
  return (type_flags_of(node) & 0x310) && has_children(node);
}

} // namespace

// Returns 0 when text matches and 1 otherwise. Null arguments return 1 without touching errbuf.
extern "C" int ddl_type_match_pattern(ddl_node_t *node, const char *pattern, const char *text,
                                      char *errbuf, int errbuf_size) {
  if (!node || !pattern || !text)
    return 1;
  int rc = xsd_match(pattern, text);
  if (rc < 0) {
    // The compile-failure message always names the pattern, but it includes the value only for
    // non-secret nodes.
    if (is_secret_node(node))
      errf(errbuf, errbuf_size, "%s: %s: %s", ddl_node_name(node), "Could not compile xsd pattern",
           pattern);
    else
      errf(errbuf, errbuf_size, "%s: '%s': %s: %s", ddl_node_name(node), text,
           "Could not compile xsd pattern", pattern);
    return 1;
  }
  if (rc == 0) {
    // The node's own pattern message, when present, replaces the generic "invalid value".
    const char *m = dsf_text(node, DSF_PATTERN_MESSAGE);
    value_msg(errbuf, errbuf_size, node, text, m ? m : "invalid value");
    return 1;
  }
  return 0;
}

// The polarity is the opposite of ddl_type_match_pattern: 1 accepts and 0 rejects. A node without
// a match expression, or null text, is accepted.
extern "C" int ddl_type_check_match(ddl_node_t *node, const char *text, char *errbuf,
                                    int errbuf_size) {
  return c_boundary<int>(0, [&]() -> int {
    const char *expr = node ? dsf_text(node, DSF_MATCH) : nullptr;
    if (!node || !expr || !text)
      return 1;
    const char *t = text;
    // For interface types the chassis parser receives &t and may move it. The match and the
    // message then use what remains, and a parse failure rejects with the parser's message.
    if (type_flags_of(node) & TF_INTERFACE) {
      if (parse_4_level_chassis(&t, nullptr, 0, errbuf, errbuf_size, nullptr) != 0)
        return 0;
    }
    // A leading '!' inverts the expression. The rest of the text is the regular expression.
    bool negate = expr[0] == '!';
    const char *e = negate ? expr + 1 : expr;
    char rerr[256];
    int rc = regexec_cached(e, 7, t, rerr, sizeof rerr, 0);
    // Any result other than a match or REG_NOMATCH is a regex error. It is copied into errbuf and
    // rejects.
    if (rc != 0 && rc != REG_NOMATCH) {
      errf(errbuf, errbuf_size, "%s", rerr);
      return 0;
    }
    bool matched = rc == 0;
    // For unreadable values that fail as stored, the text is decoded and matched again in plain
    // form. The buffer is wiped afterwards whether or not decoding worked.
    if (!matched && node->dn_type == TYPE_UNREADABLE) {
      std::vector<char> plain(10240);
      if (unrd_decode(t, plain.data(), plain.size()))
        matched = regexec_cached(e, 7, plain.data(), nullptr, 0, 0) == 0;
      explicit_bzero(plain.data(), plain.size());
    }
    // Example: with "!abc", text that matches gives matched true and negate true, which rejects.
    // With "abc", the same text is accepted.
    if (matched != negate)
      return 1;
    const char *m = dsf_text(node, DSF_MATCH_MESSAGE);
    value_msg(errbuf, errbuf_size, node, t, m ? m : "invalid value");
    return 0;
  });
}

// Children form an array that ends at a null pointer or a child with a null name. An exact name
// match returns at once. Otherwise the last child that is both no-keyword and text-choice is the
// fallback, and null is returned when there is none.
extern "C" ddl_node_t *ddl_type_enum_child(ddl_node_t *node, const char *text) {
  if (!text || !enum_like(node))
    return nullptr;
  ddl_node_t *free_text = nullptr;
  for (ddl_node_t *c = first_child(node); c && c->dn_name; c++) {
    if (strcmp(ddl_node_name(c), text) == 0)
      return c;
    if (ddl_node_flag(c, DNF_NOKEYWORD) && ddl_node_flag(c, DNF_TEXT_CHOICE))
      free_text = c;
  }
  return free_text;
}

// Leading whitespace is skipped but trailing whitespace is counted. Returns 1 when the length is
// out of range and 0 otherwise, clearing errbuf on success.
extern "C" int ddl_type_check_length(ddl_node_t *node, const char *text, char *errbuf,
                                     int errbuf_size) {
  if (!text)
    return 0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
    text++;
  if (node && ddl_node_flag(node, DNF_RANGED)) {
    ddl_range_t r;
    ddl_node_range(node, &r);
    uint32_t lo = r.dr_w[0], hi = r.dr_w[1];
    size_t len = strlen(text);
    // A range of 0..0 means no limit. Example: with range 1..8, "  abcdefghij" has length 10,
    // which gives "Length 10 is not within range (1..8)".
    if ((lo || hi) && (len < lo || len > hi)) {
      errf(errbuf, errbuf_size, "Length %d is not within range (%u..%u)", int(len), lo, hi);
      return 1;
    }
  }
  errclear(errbuf, errbuf_size);
  return 0;
}

namespace {
// No-keyword children are skipped because they stand for free text rather than a fixed word. A
// child matches by its name or by its alias.
ddl_node_t *enum_select(ddl_node_t *node, const char *text) {
  for (ddl_node_t *c = first_child(node); c && c->dn_name; c++) {
    if (ddl_node_flag(c, DNF_NOKEYWORD))
      continue;
    const char *alias = dsf_text(c, DSF_ALIAS);
    if (strcmp(ddl_node_name(c), text) == 0 || (alias && strcmp(alias, text) == 0))
      return c;
  }
  return nullptr;
}
} // namespace

extern "C" int ddl_type_from_length_string_enum(ddl_node_t *node, const char *text, uint32_t *flags,
                                                int *length) {
  ddl_node_t *c = text ? enum_select(node, text) : nullptr;
  if (c) {
    if (!length)
      return 1;
    *length = int(strlen(ddl_node_name(c))) + 1;
    return 0;
  }
  // Text that is not a keyword falls back to the type entry's length converter, or returns 1 when
  // the entry has none.
  const ddl_type_info_t *e = ddl_type_entry_for(node, flags ? *flags : 0);
  return e->ti_from_length ? e->ti_from_length(node, text, flags, length) : 1;
}

extern "C" int ddl_type_from_string_string_enum(ddl_node_t *node, void *dst, int dst_size,
                                                uint32_t *flags, const char *text, char *errbuf,
                                                int errbuf_size) {
  // A matched keyword or alias is stored as the child's name, after that name passes the node's
  // length range.
  ddl_node_t *c = text ? enum_select(node, text) : nullptr;
  if (c) {
    const char *name = ddl_node_name(c);
    if (ddl_type_check_length(node, name, errbuf, errbuf_size))
      return 1;
    return copy_text(dst, dst_size, name, errbuf, errbuf_size);
  }
  const ddl_type_info_t *e = ddl_type_entry_for(node, flags ? *flags : 0);
  return e->ti_from_string
             ? e->ti_from_string(node, dst, dst_size, flags, text, errbuf, errbuf_size)
             : 1;
}

namespace {

// ddl_type_entry_for, answered here when neither group nor variable selection
// can apply.
inline const ddl_type_info_t *entry_of(const ddl_node_t *node, uint32_t fl) {
  // When neither groups nor variables apply, the node's own entry is read directly from type_info.
  // Out-of-range types map to TYPE_NONE.
  if (node && !(fl & (DTF_GROUPS | DTF_VARIABLE)))
    return &type_info[node->dn_type < TYPE_COUNT ? int(node->dn_type) : int(TYPE_NONE)];
  return ddl_type_entry_for(node, fl);
}

// ddl_type_enum_child, without the call for a node that has no children.
inline ddl_node_t *enum_child_of(ddl_node_t *node, const char *text) {
  // Uses the same guard as enum_like, so no call is made for a node that has no children.
  if (!node || (node->dn_nchildren == 0 && node->dn_type != TYPE_OBJREF))
    return nullptr;
  return ddl_type_enum_child(node, text);
}

// The body of dt_from_string, shared with the parse driver.
inline int from_string_core(const ddl_type_info_t *entry, ddl_node_t *node, void *dst, int dst_size,
                            uint32_t *flags, const char *text, char *errbuf, int errbuf_size) {
  int rc;
  // Enumeration nodes with children use the keyword path; every other node uses the type entry's
  // converter.
  if (text && node && (node->dn_nchildren || node->dn_type == TYPE_OBJREF) && has_children(node) &&
      (type_flags_of(node) & TF_ENUM))
    rc = ddl_type_from_string_string_enum(node, dst, dst_size, flags, text, errbuf, errbuf_size);
  else if (entry && entry->ti_from_string)
    rc = entry->ti_from_string(node, dst, dst_size, flags, text, errbuf, errbuf_size);
  else
    rc = 1;
  // Lenient storing keeps a refused text as written, except a secret's: that
  // would put it in the database in clear.
  if (rc && flags && (*flags & DTF_LENIENT) && text && dst && dst_size > 0 &&
      !is_secret_node(node)) {
    // strlcpy truncates to dst_size-1 bytes and terminates the copy. Because the error is cleared
    // and rc is 0, the caller sees success.
    strlcpy(static_cast<char *>(dst), text, size_t(dst_size));
    errclear(errbuf, errbuf_size);
    rc = 0;
  }
  return rc;
}

} // namespace

extern "C" int dt_from_string(const ddl_type_info_t *entry, ddl_node_t *node, void *dst,
                              int dst_size, uint32_t *flags, const char *text, char *errbuf,
                              int errbuf_size) {
  return from_string_core(entry, node, dst, dst_size, flags, text, errbuf, errbuf_size);
}

extern "C" int ddl_type_from_string_flags(ddl_node_t *node, void *dst, int dst_size,
                                          uint32_t *flags, const char *text, char *errbuf,
                                          int errbuf_size) {
  // entry is chosen before text is checked, so null text returns 1 without clearing errbuf.
  uint32_t fl = flags ? *flags : 0;
  const ddl_type_info_t *entry = entry_of(node, fl);
  if (!text)
    return 1;
  errclear(errbuf, errbuf_size);
  // The pattern is checked before any other step and even when lenient, so a text that fails the
  // pattern is never stored.
  if (const char *pattern = field_text(node, DSF_YANG_PATTERN)) {
    int rc = xsd_match(pattern, text);
    if (rc < 0) {
      value_msg(errbuf, errbuf_size, node, text, "Could not compile xsd pattern");
      return 1;
    }
    if (rc == 0) {
      const char *m = dsf_text(node, DSF_PATTERN_MESSAGE);
      value_msg(errbuf, errbuf_size, node, text, m ? m : "invalid value");
      return 1;
    }
  }
  bool checks = true;
  // A group reference on an identifier (leading '<') and text containing a '$' variable are not
  // literal values, so the match checks are skipped for them.
  if ((fl & DTF_GROUPS) && node_has(node, DNF_IDENTIFIER) && text[0] == '<')
    checks = false;
  else if ((fl & DTF_VARIABLE) && strchr(text, '$'))
    checks = false;
  // The global skip setting, a non-null varnel_get_dbmp() result or the lenient flag also turn the
  // checks off.
  if (get_db_skip_match() || varnel_get_dbmp() || (fl & DTF_LENIENT))
    checks = false;
  bool has_match = has_field(node, DSF_MATCH);
  int rc;
  // Interface-range nodes convert first because conversion can set DTF_IFRANGE_NAME in fl. When
  // that flag is set, the match checks are skipped. The flags are written back even when
  // conversion fails.
  if (node && flags && node_has(node, DNF_ALLOW_IFRANGE)) {
    rc = from_string_core(entry, node, dst, dst_size, &fl, text, errbuf, errbuf_size);
    *flags = fl;
    if (rc)
      return 1;
    if (!checks || (fl & DTF_IFRANGE_NAME))
      return 0;
    // ddl_type_check_match returns 0 to reject, which becomes a failure here.
    if (has_match && !ddl_type_check_match(node, text, errbuf, errbuf_size))
      return 1;
    // A free-text choice child reached by enum_child_of brings its own match expression, which the
    // text must also pass.
    ddl_node_t *child = enum_child_of(node, text);
    if (child && ddl_node_flag(child, DNF_TEXT_CHOICE) && dsf_find_field(child, DSF_MATCH) &&
        !ddl_type_check_match(child, text, errbuf, errbuf_size))
      return 1;
    return 0;
  }
  // All other nodes run the match checks before conversion, so a rejected text never reaches the
  // converter.
  if (checks) {
    if (has_match && !ddl_type_check_match(node, text, errbuf, errbuf_size))
      return 1;
    ddl_node_t *child = enum_child_of(node, text);
    if (child && ddl_node_flag(child, DNF_TEXT_CHOICE) && dsf_find_field(child, DSF_MATCH) &&
        !ddl_type_check_match(child, text, errbuf, errbuf_size))
      return 1;
  }
  rc = from_string_core(entry, node, dst, dst_size, &fl, text, errbuf, errbuf_size);
  if (flags)
    *flags = fl;
  return rc ? 1 : 0;
}

extern "C" int ddl_canonical_form(ddl_node_t *node, const char *text, uint32_t *flags, int *length,
                                  char *dst, int dst_size, char *errbuf, int errbuf_size) {
  // The steps are length, conversion into a scratch buffer, printed length and then printing.
  // Groups and variables are removed from the flags, so the node's own type entry is always used.
  return c_boundary<int>(1, [&]() -> int {
    if (!node || !text || node->dn_type >= TYPE_COUNT)
      return 1;
    uint32_t caller = flags ? *flags : 0;
    uint32_t fl = caller & ~uint32_t(DTF_GROUPS | DTF_VARIABLE);
    const ddl_type_info_t *own = &type_info[node->dn_type];
    int slen = 0;
    // A zero or negative length counts as invalid input, just like a failed length call.
    if (dt_from_length(own, node, text, &fl, &slen) || slen <= 0) {
      errf(errbuf, errbuf_size, "invalid input '%s'", is_secret_node(node) ? "(secret)" : text);
      return 1;
    }
    std::vector<unsigned char> tmp(size_t(slen) + 8);
    // The scratch buffer has 8 spare bytes, but the converter is told only slen.
    if (ddl_type_from_string_flags(node, tmp.data(), slen, &fl, text, errbuf, errbuf_size))
      return 1;
    int tlen = 0;
    uint32_t rflags = caller & ~uint32_t(DTF_GROUPS | DTF_VARIABLE);
    int rc = 0;
    if (!own->ti_to_length || own->ti_to_length(node, tmp.data(), &tlen, rflags))
      rc = 1;
    else if (!dst) {
      if (length)
        *length = tlen;
    } else if (!own->ti_to_string || own->ti_to_string(node, tmp.data(), dst, dst_size, rflags))
      rc = 1;
    // Unreadable values leave their decoded form in tmp, so it is wiped before the result is
    // returned.
    if (node->dn_type == TYPE_UNREADABLE)
      explicit_bzero(tmp.data(), tmp.size());
    if (rc) {
      errf(errbuf, errbuf_size, "could not convert '%s' to canonical form",
           is_secret_node(node) ? "(secret)" : text);
      return 1;
    }
    // An interface-range name is refused when the caller asked for groups. Otherwise it is
    // reported by setting the bit in the caller's flags.
    if (fl & DTF_IFRANGE_NAME) {
      if (caller & DTF_GROUPS) {
        errf(errbuf, errbuf_size, "invalid interface type");
        return 1;
      }
      if (flags)
        *flags |= DTF_IFRANGE_NAME;
    }
    return 0;
  });
}

// Finds the child whose value text equals a stored binary value. Integer types read value at their
// width and compare it with each child's parsed number, while string and range types compare text.
extern "C" ddl_node_t *ddl_node_from_enum_value(ddl_node_t *node, const void *value) {
  if (!node || !value || !has_children(node) || !(type_flags_of(node) & TF_VALUE))
    return nullptr;
  int t = node->dn_type;
  // units_off is 1 for foreign-schema nodes and is handed to the number parsers.
  int units_off = (dsf_ext_flags(node) & DNF_FOREIGN_SCHEMA) ? 1 : 0;
  for (ddl_node_t *c = first_child(node); c && c->dn_name; c++) {
    const char *v = node_value(c);
    if (t == TYPE_SBYTE || t == TYPE_SHORT || t == TYPE_SINT) {
      if (ddl_node_flag(c, DNF_TEXT_CHOICE) || !v)
        continue;
      // Example: for TYPE_SHORT holding 5, a child with value "5" parses to 5 and is returned.
      int64_t want = t == TYPE_SBYTE   ? *static_cast<const int8_t *>(value)
                     : t == TYPE_SHORT ? *static_cast<const int16_t *>(value)
                                       : *static_cast<const int32_t *>(value);
      int64_t got;
      if (!ddl_number_parse_signed(v, node->dn_flags, units_off, &got, nullptr, 0) && got == want)
        return c;
    } else if (t == TYPE_UBYTE || t == TYPE_USHORT || t == TYPE_UINT) {
      if (ddl_node_flag(c, DNF_TEXT_CHOICE) || !v)
        continue;
      uint64_t want = t == TYPE_UBYTE    ? *static_cast<const uint8_t *>(value)
                      : t == TYPE_USHORT ? *static_cast<const uint16_t *>(value)
                                         : *static_cast<const uint32_t *>(value);
      uint64_t got;
      if (!ddl_number_parse_unsigned(v, node->dn_flags, units_off, &got, nullptr, 0) && got == want)
        return c;
    } else if (t == TYPE_STRING || t == TYPE_RANGE) {
      if (v && strcmp(v, static_cast<const char *>(value)) == 0)
        return c;
    } else
      return nullptr;
  }
  return nullptr;
}
