// Text helpers: quoting and escapes, numeric ranges, the word reader, the
// process flag that skips value-pattern checks, the cached POSIX matcher,
// undocumented nodes and the completion-item writers.
#include <ctype.h>
#include <stdarg.h>
#include <errno.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "compat.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "node_helpers.h"
#include "schema_client.h"
#include "upcalls.h"

// Helpers for the configuration database's text handling and completion output. needs_quotes, the
// escape writers and unescape_chars work on caller-owned buffers, in place or into a destination
// the caller sizes, and ddl_parse_range and parse_time split words out of command text. Paired set
// and clear calls keep a process-wide flag for callers that skip value-pattern checks, and
// regexec_cached keeps each (expression, flags) compile result for the life of the process. The
// two tavs_expand writers fill any text the caller leaves NULL from the schema node, then hand the
// item to tavs_expand_item; the complete form also passes an XML block of flags, type and range.
extern "C" int needs_quotes(const char *text) {
  // NULL and empty text always need quotes.
  if (!text || !*text)
    return 1;
  size_t n = strlen(text);
  // Two or more bytes with a double quote at each end count as already quoted and return 0 without
  // their inside being scanned.
  if (n >= 2 && text[0] == '"' && text[n - 1] == '"')
    return 0;
  // Text that opens like a C comment must be quoted even when every byte is otherwise plain.
  if (strncmp(text, "/*", 2) == 0)
    return 1;
  // Any byte at or above 0x80, or any of the listed whitespace and punctuation codes, forces
  // quoting; bytes are read as unsigned so high bytes are not negative.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    unsigned c = *p;
    if (c >= 0x80 || c == 9 || c == 10 || c == 13 || c == 32 || (c >= 33 && c <= 41) || c == 59 ||
        c == 63 || c == 64 || (c >= 91 && c <= 94) || c == 96 || (c >= 123 && c <= 126))
      return 1;
  }
  return 0;
}

// dst must hold up to twice strlen(src) plus one bytes, since each newline and each double quote
// becomes two characters; the result is 0 in every case.
extern "C" int escape_chars(const char *src, char *dst) {
  for (; *src; src++) {
    if (*src == '\n')
      *dst++ = '\\', *dst++ = 'n';
    else if (*src == '"')
      *dst++ = '\\', *dst++ = '"';
    else
      *dst++ = *src;
  }
  *dst = 0;
  return 0;
}

// Only newlines are escaped here and quotes are copied unchanged; dst needs up to twice
// strlen(src) plus one bytes.
extern "C" int escape_newline(const char *src, char *dst) {
  for (; *src; src++) {
    if (*src == '\n')
      *dst++ = '\\', *dst++ = 'n';
    else
      *dst++ = *src;
  }
  *dst = 0;
  return 0;
}

// Walks text in place to the first unescaped byte found in stops, or to the end, and returns a
// pointer to it; each backslash before a double quote is deleted and counted into *count, which is
// added to and not reset. For the text a\"b|c with stops "|", the backslash goes, *count grows by
// 1 and the result points at the bar.
extern "C" char *unescape_chars(char *text, const char *stops, int *count) {
  int removed = 0;
  char *p = text;
  for (; *p; p++) {
    // The quote escape is tested before the stops, so a backslash-quote is collapsed even when the
    // quote is itself a stop character.
    if (*p == '\\' && p[1] == '"') {
      memmove(p, p + 1, strlen(p + 1) + 1); // the quote moves under p
      removed++;
      continue;
    }
    if (*p == '\\' && p[1] && stops && strchr(stops, p[1])) {
      // A backslash before a stop character is kept and both bytes are stepped over, so an escaped
      // stop never ends the walk.
      p++;
      continue;
    }
    // With stops NULL nothing ends the walk early and the result is the terminating NUL.
    if (stops && strchr(stops, *p))
      break;
  }
  if (count)
    *count += removed;
  return p;
}

// Splits at the first '-' and returns 1 with *low and *high set, or 0 with both left as they were
// and, unless quiet, an error reported. "10-20" gives 10 and 20; "20-10", "1-", "-5" and "7" each
// return 0.
extern "C" int ddl_parse_range(const char *text, unsigned long *low, unsigned long *high,
                               int quiet) {
  std::string t = text ? text : "";
  size_t dash = t.find('-');
  std::string a = dash == std::string::npos ? t : t.substr(0, dash);
  std::string b = dash == std::string::npos ? "" : t.substr(dash + 1);
  // Requiring a leading digit keeps strtoul from accepting a sign or leading whitespace that it
  // would otherwise skip.
  if (dash == std::string::npos || a.empty() || b.empty() ||
      !isdigit(static_cast<unsigned char>(a[0])) || !isdigit(static_cast<unsigned char>(b[0]))) {
    if (!quiet)
      tavs_error("invalid range: %s-%s", a.c_str(), b.c_str());
    return 0;
  }
  char *ea, *eb;
  // errno is cleared first so that ERANGE from an overflowing part is not confused with a stale
  // value.
  errno = 0;
  unsigned long lo = strtoul(a.c_str(), &ea, 10);
  unsigned long hi = strtoul(b.c_str(), &eb, 10);
  // Trailing bytes also fail: "1-2-3" leaves b as "2-3", whose parse stops at the second '-'.
  if (*ea || *eb || errno) {
    if (!quiet)
      tavs_error("invalid range specified in %s-%s", a.c_str(), b.c_str());
    return 0;
  }
  // Equal ends pass as a one-value range.
  if (lo > hi) {
    if (!quiet)
      tavs_error("invalid range: start is greater than end in %s-%s", a.c_str(), b.c_str());
    return 0;
  }
  *low = lo;
  *high = hi;
  return 1;
}

// Takes the next word from *cursor, writing NUL terminators into the text and moving *cursor past
// what it used; returns nonzero only for a non-empty word. A quoted word yields only its first
// space-separated part: for "  12 30" rest, *word is 12 and *cursor points just after the closing
// quote.
extern "C" int parse_time(char **cursor, char **word) {
  char *s = *cursor;
  if (!s)
    return 0;
  // An empty pair of quotes, or a quote at the very end, is not treated as quoted and goes to the
  // plain split.
  if (s[0] == '"' && s[1] && s[1] != '"') {
    char *close = strchr(s + 1, '"');
    // An unclosed quote returns 0 with *cursor and *word untouched.
    if (!close)
      return 0;
    *close = 0;
    *cursor = close + 1;
    char *w = s + 1;
    while (*w == ' ')
      w++;
    char *end = strchr(w, ' ');
    if (end)
      *end = 0;
    *word = w;
    return *w != 0;
  }
  // strsep sets *cursor to NULL after the last word, and a run of separators yields an empty word,
  // which returns 0.
  char *w = strsep(cursor, "\t ");
  *word = w;
  return w && *w;
}

namespace {
// Read through get_db_skip_match; set and clear do not nest, so one clear undoes any number of
// sets.
int g_skip_match;
}
extern "C" void set_db_skip_match(void) {
  g_skip_match = 1;
}
extern "C" void clear_db_skip_match(void) {
  g_skip_match = 0;
}
extern "C" int get_db_skip_match(void) {
  return g_skip_match;
}

// True for exactly these four interface-related value types.
extern "C" int is_type_interface(int type) {
  return type == TYPE_INTERFACE_UNIT || type == TYPE_IPADDR_OR_INTERFACE ||
         type == TYPE_INTERFACE_NAME || type == TYPE_IPV4ADDR_OR_INTERFACE;
}

// Each (expression, flags) pair is compiled once and kept: schema match
// expressions are few and matched for every value set.
extern "C" int regexec_cached(const char *expression, int cflags, const char *text, char *errbuf,
                              int errbuf_size, int eflags) {
  struct Entry {
    regex_t re;
    int rc = -1;
    // regfree runs only for a pattern that compiled, since re is valid only after a successful
    // regcomp.
    ~Entry() {
      if (rc == 0)
        regfree(&re);
    }
  };
  // Failed compiles are kept too, so a bad pattern returns the same regcomp error code on every
  // call without being compiled again.
  static std::map<std::pair<std::string, int>, std::unique_ptr<Entry>> cache;
  // A NULL pattern or text is reported as REG_BADPAT and leaves the cache untouched.
  if (!expression || !text)
    return REG_BADPAT;
  auto key = std::make_pair(std::string(expression), cflags);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto e = std::make_unique<Entry>();
    e->rc = regcomp(&e->re, expression, cflags);
    it = cache.emplace(key, std::move(e)).first;
  }
  Entry &e = *it->second;
  if (e.rc) {
    if (errbuf && errbuf_size > 0)
      regerror(e.rc, &e.re, errbuf, size_t(errbuf_size));
    return e.rc;
  }
  // No submatches are requested; 0 means a match, and REG_NOMATCH is returned without writing
  // errbuf because it is no error.
  int rc = regexec(&e.re, text, 0, nullptr, eflags);
  if (rc && rc != REG_NOMATCH && errbuf && errbuf_size > 0)
    regerror(rc, &e.re, errbuf, size_t(errbuf_size));
  return rc;
}

// Returns 1 when the node is hidden from XML, when a value node's chosen enum entry for object is
// hidden, or when the node it refers to is an object type with a hidden identifier child;
// otherwise 0.
extern "C" int is_undocumented(void *object, ddl_node_t *node) {
  if (!node)
    return 0;
  if (dnp_hidden_from_xml(node))
    return 1;
  // An out-of-range type gets no flags and so never takes the enum-choice path.
  uint32_t tflags = node->dn_type < TYPE_COUNT ? type_info[node->dn_type].ti_flags : 0;
  if (object && (tflags & TF_VALUE) && node->dn_choice != 0 && node->dn_nchildren) {
    ddl_node_t *c = ddl_node_from_enum_choice(object, node);
    if (c && dnp_hidden_from_xml(c))
      return 1;
  }
  ddl_node_t *n = ddl_node_deref(node);
  if (!n)
    return 0;
  if (!(n->dn_type < TYPE_COUNT && (type_info[n->dn_type].ti_flags & TF_OBJECT)))
    return 0;
  // The children array ends at an entry whose id is all ones, not at a stored count.
  for (ddl_node_t *c = ddl_node_children(n); c && c->dn_id != 0xffffffffu; c++)
    if (ddl_node_flag(c, DNF_IDENTIFIER) && dnp_hidden_from_xml(c))
      return 1;
  return 0;
}

namespace {

// The node's range text ("%qd..%qd" as "%lld..%lld"), or false for none.
bool range_text(ddl_node_t *node, char *out, size_t size, double *fl, double *fh, bool *is_float,
                ddl_range_t *rec) {
  // Also returns false, leaving out unwritten, when the type is neither a float range nor signed
  // nor unsigned; rec is filled in either case.
  if (ddl_node_flag(node, DNF_NO_RANGE_OUTPUT) || !ddl_node_flag(node, DNF_RANGED))
    return false;
  ddl_node_range(node, rec);
  ddl_node_t *tn = node;
  // For a oneset node the signedness comes from its first child's type when that child is named.
  if (ddl_node_flag(node, DNF_ONESET)) {
    ddl_node_t *c = ddl_node_children(node);
    if (c && c->dn_name)
      tn = c;
  }
  uint32_t tf = tn->dn_type < TYPE_COUNT ? type_info[tn->dn_type].ti_flags : 0;
  // Each bound spans two 32-bit words, low word first: words 0 and 1 make the low bound, 2 and 3
  // the high. With words 0 and 1 both 0xffffffff, the low bound prints as -1 for a signed type and
  // 18446744073709551615 for an unsigned one.
  int64_t lo = int64_t(uint64_t(rec->dr_w[1]) << 32 | rec->dr_w[0]);
  int64_t hi = int64_t(uint64_t(rec->dr_w[3]) << 32 | rec->dr_w[2]);
  *is_float = rec->dr_w[4] == TYPE_SFLOAT || rec->dr_w[4] == TYPE_UFLOAT;
  // Word 4 holds the value type; for floats the same word pairs hold the raw bytes of two doubles,
  // which are copied out and not converted.
  if (*is_float) {
    memcpy(fl, &rec->dr_w[0], 8);
    memcpy(fh, &rec->dr_w[2], 8);
    snprintf(out, size, "%g..%g", *fl, *fh);
  } else if (tf & TF_SIGNED)
    snprintf(out, size, "%lld..%lld", (long long)lo, (long long)hi);
  else if (tf & TF_UNSIGNED)
    snprintf(out, size, "%llu..%llu", (unsigned long long)lo, (unsigned long long)hi);
  else
    return false;
  return true;
}

void xml_add(char *xml, size_t size, size_t *n, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Appends at offset *n and advances *n by what vsnprintf_safe returns; once *n has reached size,
// every later call does nothing, so a full buffer drops the remaining tags.
void xml_add(char *xml, size_t size, size_t *n, const char *fmt, ...) {
  if (*n >= size)
    return;
  va_list ap;
  va_start(ap, fmt);
  *n += size_t(vsnprintf_safe(xml + *n, size - *n, fmt, ap));
  va_end(ap);
}

// The node id reaches the completion only while the show-ids debug setting is on; otherwise, and
// for a NULL node, it is 0.
uint32_t item_id(ddl_node_t *node) {
  return node && tavix::varnel::debug_on(tavix::varnel::kDebugShowIds) ? node->dn_id : 0;
}

// Fills each text the caller left NULL from the node: its name, help, units
// and range (rendered into rbuf, size bytes).
void node_texts(ddl_node_t *node, const char **name, const char **help, const char **units,
                const char **range, char *rbuf, size_t size) {
  if (!*name)
    *name = ddl_node_name(node);
  if (!*help)
    *help = static_cast<const char *>(ddl_sptr(&node->dn_help));
  if (!*units)
    *units = dsf_text(node, DSF_UNITS);
  if (!*range) {
    double a, b;
    bool f;
    ddl_range_t rec;
    // The float bounds and the range record that range_text also returns are not needed here.
    if (range_text(node, rbuf, size, &a, &b, &f, &rec))
      *range = rbuf;
  }
}

} // namespace

// Caller-given texts win over the node's, and a node range text longer than 63 characters is cut
// to fit rbuf; no XML block is passed.
extern "C" int tavs_expand(void *context, ddl_node_t *node, const char *name, const char *help,
                           const char *units, const char *range, uint32_t user) {
  char rbuf[64];
  if (node)
    node_texts(node, &name, &help, &units, &range, rbuf, sizeof rbuf);
  return tavs_expand_item(context, item_id(node), name, help, units, range, nullptr, user);
}

extern "C" int tavs_expand_complete(void *context, ddl_node_t *parent, ddl_node_t *node,
                                    const char *name, const char *help, const char *units,
                                    const char *range, uint32_t user) {
  char rbuf[64];
  // Tags beyond these 1024 bytes are dropped by xml_add.
  char xml[1024];
  xml[0] = 0;
  // With no node the item is still sent, carrying the caller's texts and an empty XML string
  // rather than NULL.
  if (node) {
    node_texts(node, &name, &help, &units, &range, rbuf, sizeof rbuf);
    size_t n = 0;
    if (ddl_node_flag(node, DNF_LIST))
      xml_add(xml, sizeof xml, &n, "<flag-list/>\n");
    if (ddl_node_flag(node, DNF_MANDATORY))
      xml_add(xml, sizeof xml, &n, "<flag-mandatory/>\n");
    if (ddl_node_flag(node, DNF_NOKEYWORD))
      xml_add(xml, sizeof xml, &n, "<flag-nokeyword/>\n");
    // The parent's name is added only for choice nodes.
    if (parent && node->dn_type == TYPE_CHOICE)
      xml_add(xml, sizeof xml, &n, "<parent>%s</parent>\n", ddl_node_name(parent));
    if (const char *m = dsf_text(node, DSF_MATCH))
      xml_add(xml, sizeof xml, &n, "<match>%s</match>\n", m);
    if (const char *mm = dsf_text(node, DSF_MATCH_MESSAGE))
      xml_add(xml, sizeof xml, &n, "<match-message>%s</match-message>\n", mm);
    const char *tn = node->dn_type < TYPE_COUNT ? ddl_type_names[node->dn_type] : nullptr;
    // The type tag is always written, empty for an unknown type.
    xml_add(xml, sizeof xml, &n, "<type>%s</type>\n", tn ? tn : "");
    // Unlike range_text, this looks only at DNF_RANGED and the node's own type, so it also reports
    // length ranges for text types and pays no heed to the no-range-output flag or oneset
    // children.
    if (ddl_node_flag(node, DNF_RANGED)) {
      ddl_range_t rec;
      ddl_node_range(node, &rec);
      uint32_t tf = node->dn_type < TYPE_COUNT ? type_info[node->dn_type].ti_flags : 0;
      int64_t lo = int64_t(uint64_t(rec.dr_w[1]) << 32 | rec.dr_w[0]);
      int64_t hi = int64_t(uint64_t(rec.dr_w[3]) << 32 | rec.dr_w[2]);
      // Float ranges are tried first, then text, unsigned and signed; a type with none of these
      // flags gets no range tags.
      if (rec.dr_w[4] == TYPE_SFLOAT || rec.dr_w[4] == TYPE_UFLOAT) {
        double a, b;
        memcpy(&a, &rec.dr_w[0], 8);
        memcpy(&b, &rec.dr_w[2], 8);
        xml_add(xml, sizeof xml, &n, "<range-min>%g</range-min>\n", a);
        xml_add(xml, sizeof xml, &n, "<range-max>%g</range-max>\n", b);
      } else if (tf & TF_TEXT) {
        // A length range: the minimum and maximum lengths that
        // ddl_type_check_length checks, words 0 and 1 of the record.
        xml_add(xml, sizeof xml, &n, "<range-min>%u</range-min>\n", rec.dr_w[0]);
        xml_add(xml, sizeof xml, &n, "<range-max>%u</range-max>\n", rec.dr_w[1]);
      } else if (tf & TF_UNSIGNED) {
        xml_add(xml, sizeof xml, &n, "<range-min>%llu</range-min>\n", (unsigned long long)lo);
        xml_add(xml, sizeof xml, &n, "<range-max>%llu</range-max>\n", (unsigned long long)hi);
      } else if (tf & TF_SIGNED) {
        xml_add(xml, sizeof xml, &n, "<range-min>%lld</range-min>\n", (long long)lo);
        xml_add(xml, sizeof xml, &n, "<range-max>%lld</range-max>\n", (long long)hi);
      }
    }
  }
  return tavs_expand_item(context, item_id(node), name, help, units, range, xml, user);
}
