// Text-kept values: strings, choices, file names, regular expressions,
// policy-algebra expressions, ATM VCIs and VLAN ranges; and the converters of
// the no-value entries and bit fields, which refuse every conversion.
#include <ctype.h>
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "conv_util.h"

using namespace tavix::varnel;

// Defines all four converters for a type suffix, each returning 1 without touching its outputs, so
// the table refuses every conversion for that type.
#define REFUSE4(sfx)                                                                               \
  extern "C" int ddl_type_to_length_##sfx(ddl_node_t *, const void *, int *, uint32_t) {           \
    return 1;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_to_string_##sfx(ddl_node_t *, const void *, char *, int, uint32_t) {     \
    return 1;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *) {       \
    return 1;                                                                                      \
  }                                                                                                \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *, void *, int, uint32_t *, const char *,   \
                                            char *, int) {                                         \
    return 1;                                                                                      \
  }
REFUSE4(none)
REFUSE4(bits)

namespace {
// Bytes needed to store text, terminator included; a null text still needs 1 byte for an empty
// string, and a null len fails.
int text_length(const char *text, int *len) {
  if (!len)
    return 1;
  *len = text ? int(strlen(text)) + 1 : 1;
  return 0;
}
// A null text fails with no message; the node's length range is checked first, so an out-of-range
// text returns before copy_text is reached.
int checked_copy(ddl_node_t *node, void *dst, int dst_size, const char *text, char *errbuf,
                 int errbuf_size) {
  if (!text)
    return 1;
  if (ddl_type_check_length(node, text, errbuf, errbuf_size))
    return 1;
  return copy_text(dst, dst_size, text, errbuf, errbuf_size);
}
} // namespace

// Unlike the from-length side, a null value needs 0 bytes here, not 1.
extern "C" int ddl_type_to_length_string(ddl_node_t *, const void *value, int *len, uint32_t) {
  if (!len)
    return 1;
  *len = value ? int(strlen(static_cast<const char *>(value))) + 1 : 0;
  return 0;
}

extern "C" int ddl_type_to_string_string(ddl_node_t *, const void *value, char *dst, int dst_size,
                                         uint32_t) {
  if (!dst || dst_size <= 0)
    return 1;
  // A null value renders as the empty string; a longer value is cut to dst_size - 1 characters and
  // still reports success.
  strlcpy(dst, value ? static_cast<const char *>(value) : "", size_t(dst_size));
  return 0;
}

// From-length converters of the listed text types: the text's own length + 1, via text_length.
#define TEXT_FROM(sfx)                                                                             \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *text, uint32_t *,            \
                                            int *len) {                                            \
    return text_length(text, len);                                                                 \
  }
TEXT_FROM(string)
TEXT_FROM(filename)
TEXT_FROM(logfilename)
TEXT_FROM(choice)
TEXT_FROM(policy_algebra)
TEXT_FROM(regular_expression)
TEXT_FROM(atm_vci)

extern "C" int ddl_type_from_string_string(ddl_node_t *node, void *dst, int dst_size, uint32_t *,
                                           const char *text, char *errbuf, int errbuf_size) {
  return checked_copy(node, dst, dst_size, text, errbuf, errbuf_size);
}
extern "C" int ddl_type_from_string_filename(ddl_node_t *node, void *dst, int dst_size, uint32_t *,
                                             const char *text, char *errbuf, int errbuf_size) {
  return checked_copy(node, dst, dst_size, text, errbuf, errbuf_size);
}
extern "C" int ddl_type_from_string_logfilename(ddl_node_t *node, void *dst, int dst_size,
                                                uint32_t *, const char *text, char *errbuf,
                                                int errbuf_size) {
  return checked_copy(node, dst, dst_size, text, errbuf, errbuf_size);
}
extern "C" int ddl_type_from_string_policy_algebra(ddl_node_t *node, void *dst, int dst_size,
                                                   uint32_t *, const char *text, char *errbuf,
                                                   int errbuf_size) {
  return checked_copy(node, dst, dst_size, text, errbuf, errbuf_size);
}

// A choice is matched against the node's pattern before storing, except for a variable value, when
// get_db_skip_match() or varnel_get_dbmp() is nonzero, or for a null text, which checked_copy then
// refuses; "y" on the choice node fails as "choice: 'y': invalid value".
extern "C" int ddl_type_from_string_choice(ddl_node_t *node, void *dst, int dst_size,
                                           uint32_t *flags, const char *text, char *errbuf,
                                           int errbuf_size) {
  // flags is optional here; a null pointer counts as no flags.
  uint32_t fl = flags ? *flags : 0;
  if (text && !(fl & DTF_VARIABLE) && !get_db_skip_match() && !varnel_get_dbmp() &&
      !ddl_type_check_match(node, text, errbuf, errbuf_size))
    return 1;
  return checked_copy(node, dst, dst_size, text, errbuf, errbuf_size);
}

namespace {
// The C library's compiler copies a subexpression once per repetition, so
// nested counts multiply ("(a{1000}){1000}") and stacked operators double the
// tree each time ("a++++...", "((a+)+)+"): either can take gigabytes. Counts are bounded
// by their product, and an operator may not follow another one more than once.
bool repetition_bounded(const char *text) {
  // product is the running product of repetition counts; stacked counts operators in a row, a
  // braced count counting as one operator.
  uint64_t product = 1;
  int stacked = 0;
  for (const char *p = text; *p; p++) {
    // An escaped character is a literal, so it ends any run of operators and is skipped together
    // with its backslash.
    if (*p == '\\' && p[1]) {
      p++;
      stacked = 0;
      continue;
    }
    if (*p == '*' || *p == '+' || *p == '?') {
      // A third operator in a row is refused: "((a+)+)+" reaches stacked = 3 at its last '+',
      // since ')' neither counts nor resets.
      if (++stacked > 2)
        return false;
      continue;
    }
    if (*p == ')')
      continue; // "(a+)+" stacks like "a++"
    // Any other character, '(' included, ends the run of operators.
    if (*p != '{') {
      stacked = 0;
      continue;
    }
    if (++stacked > 2)
      return false;
    char *end;
    // "{m}" gives both bounds m and "{m,n}" uses the larger; "{m,}" counts as m, and "{,5}" reads
    // lo = 0 with end on the comma, so it counts 5.
    unsigned long lo = strtoul(p + 1, &end, 10), hi = lo;
    if (*end == ',')
      hi = isdigit(static_cast<unsigned char>(end[1])) ? strtoul(end + 1, &end, 10) : lo;
    // Each count contributes its maximum + 1: "(a{1000}){1000}" gives 1001 × 1001 = 1002001, over
    // 65536 and refused, while "[0-9]{1,3}" contributes 4.
    uint64_t n = (hi > lo ? hi : lo) + 1;
    // n is tested alone first, so both factors are at most 65536 and their product fits in 64 bits
    // before its own test.
    if (n > 65536 || (product *= n) > 65536)
      return false;
    // Without a closing brace the scan resumes just after the '{'.
    if (*end == '}')
      p = end;
  }
  return true;
}
} // namespace

extern "C" int ddl_type_from_string_regular_expression(ddl_node_t *, void *dst, int dst_size,
                                                       uint32_t *, const char *text, char *errbuf,
                                                       int errbuf_size) {
  if (!text)
    return 1;
  // Returned as REG_ESIZE, the POSIX code for a pattern too large to compile, with the text in the
  // message.
  if (!repetition_bounded(text)) {
    errf(errbuf, errbuf_size, "regular expression repeats too often: %s", text);
    return REG_ESIZE;
  }
  regex_t re;
  // Compiled only to validate, with extended syntax, case folding and no capture; on success it is
  // freed and the text is stored unchanged.
  int rc = regcomp(&re, text, REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (rc) {
    char b[256];
    // regerror writes the library's message, cut to 256 bytes, e.g. "Unmatched [, [^, [:, [., or
    // [=" for "a[b"; the return value is regcomp's nonzero code.
    regerror(rc, &re, b, sizeof b);
    errf(errbuf, errbuf_size, "%s", b);
    return rc;
  }
  regfree(&re);
  if (!dst || dst_size <= 0)
    return 1;
  strlcpy(static_cast<char *>(dst), text, size_t(dst_size));
  return 0;
}

// ---- Policy algebra ------------------------------------------------------

extern "C" int ddl_type_policy_valid_name(const char *text) {
  // Nonzero only for a non-null text holding none of the characters & | " ( ) ;.
  return text && !strpbrk(text, "&|\"();");
}

namespace {
// A quoted word that holds any of these characters keeps its quotes when rendered; other quoted
// words lose them.
const char kQuoteKeep[] = " \t\r\n;\\()[]{}!@#$%^&|'";

// For the stored "\"a\" & \"b c\" | \"d" the output is "a & \"b c\" | d": "a" loses its quotes, "b
// c" keeps them for the space, and the unclosed "d runs to the end and loses its opening quote.
std::string policy_render(const char *s) {
  std::string out;
  while (*s) {
    if (*s != '"') {
      out += *s++;
      continue;
    }
    const char *start = s + 1;
    const char *close = strchr(start, '"');
    size_t n = close ? size_t(close - start) : strlen(start);
    std::string word(start, n);
    bool keep = word.find_first_of(kQuoteKeep) != std::string::npos;
    if (keep)
      out += '"';
    out += word;
    // An unclosed word that needs quotes gets back only its opening quote, as in the stored text.
    if (keep && close)
      out += '"';
    s = close ? close + 1 : start + n;
  }
  return out;
}
} // namespace

// The length is that of the form to_string produces: the stored text under DTF_RAW_TEXT, else the
// rendered form, which can be shorter.
extern "C" int ddl_type_to_length_policy_algebra(ddl_node_t *, const void *value, int *len,
                                                 uint32_t flags) {
  if (!len)
    return 1;
  if (!value) {
    *len = 0;
    return 0;
  }
  const char *s = static_cast<const char *>(value);
  *len = int((flags & DTF_RAW_TEXT) ? strlen(s) : policy_render(s).size()) + 1;
  return 0;
}

extern "C" int ddl_type_to_string_policy_algebra(ddl_node_t *, const void *value, char *dst,
                                                 int dst_size, uint32_t flags) {
  if (!dst || dst_size <= 0)
    return 1;
  const char *s = value ? static_cast<const char *>(value) : "";
  if (flags & DTF_RAW_TEXT)
    strlcpy(dst, s, size_t(dst_size));
  else
    strlcpy(dst, policy_render(s).c_str(), size_t(dst_size));
  return 0;
}

// ---- ATM VCI and VLAN ranges ---------------------------------------------

extern "C" int ddl_type_from_string_atm_vci(ddl_node_t *, void *dst, int dst_size, uint32_t *,
                                            const char *text, char *errbuf, int errbuf_size) {
  // Accepts "VCI" or "VPI.VCI" in decimal; what is stored is the text as given, not a normalized
  // form.
  if (!text)
    return 1;
  char *end;
  // errno is cleared so that strtol's ERANGE on an overlong number is not confused with an earlier
  // value.
  errno = 0;
  long a = strtol(text, &end, 10);
  long vpi = 0, vci;
  if (end == text || errno) {
    errf(errbuf, errbuf_size, "invalid VCI: %s", text);
    return 1;
  }
  // A dot makes the first number the VPI, which must be 0..255: "256.5" fails here.
  if (*end == '.') {
    vpi = a;
    if (vpi < 0 || vpi > 255) {
      errf(errbuf, errbuf_size, "VPI value %s is not within range (0..%d)", text, 255);
      return 1;
    }
    const char *v = end + 1;
    if (!*v) {
      errf(errbuf, errbuf_size, "missing VCI value");
      return 1;
    }
    errno = 0;
    vci = strtol(v, &end, 10);
    // The VCI must run to the end of the text, so "1.5x" fails.
    if (end == v || *end || errno) {
      errf(errbuf, errbuf_size, "invalid VCI: %s", text);
      return 1;
    }
  } else {
    if (*end) {
      errf(errbuf, errbuf_size, "invalid VCI: %s", text);
      return 1;
    }
    vci = a;
  }
  // A single number is a VCI with VPI 0, so both "0" and "0.0" are refused.
  if (vpi == 0 && vci == 0) {
    errf(errbuf, errbuf_size, "VPI and VCI cannot both be zero");
    return 1;
  }
  // A negative VCI such as "-1" parses and is refused by this range check.
  if (vci < 0 || vci >= 65536) {
    errf(errbuf, errbuf_size, "VCI value %s is not within range (0..%d)", text, 65535);
    return 1;
  }
  return copy_text(dst, dst_size, text, errbuf, errbuf_size);
}

// A fixed 18 bytes: the longest key form, "00000001-00004094", is 17 characters plus the
// terminator.
extern "C" int ddl_type_from_length_vlan_range(ddl_node_t *, const char *, uint32_t *, int *len) {
  if (!len)
    return 1;
  *len = 18;
  return 0;
}

extern "C" int ddl_type_from_string_vlan_range(ddl_node_t *, void *dst, int dst_size,
                                               uint32_t *flags, const char *text, char *errbuf,
                                               int errbuf_size) {
  if (!text)
    return 1;
  char *end;
  errno = 0;
  long start = strtol(text, &end, 10);
  // -1 stands for no end id; the checks below test for it before comparing.
  long stop = -1;
  // strtol skips leading white space, so the first character is tested itself: " 5" is refused
  // while "-5" goes on to the negative check.
  if (end == text || errno ||
      !(isdigit(static_cast<unsigned char>(*text)) || *text == '-' || *text == '+')) {
    errf(errbuf, errbuf_size, "invalid start id: %s", text);
    return 1;
  }
  if (*end) {
    if (*end != '-') {
      errf(errbuf, errbuf_size, "invalid end id: %s", text);
      return 1;
    }
    const char *e = end + 1;
    if (!*e) {
      errf(errbuf, errbuf_size, "missing VLAN value");
      return 1;
    }
    errno = 0;
    stop = strtol(e, &end, 10);
    if (end == e || *end || errno) {
      errf(errbuf, errbuf_size, "invalid end id: %s", text);
      return 1;
    }
  }
  if (start < 0 || (stop != -1 && stop < 0)) {
    errf(errbuf, errbuf_size, "invalid vlan id");
    return 1;
  }
  if (start > 4094) {
    errf(errbuf, errbuf_size, "start id '%ld' exceeds max value of %d", start, 4094);
    return 1;
  }
  if (stop > 4094) {
    errf(errbuf, errbuf_size, "end id '%ld' exceeds max value of %d", stop, 4094);
    return 1;
  }
  if (stop != -1 && stop < start) {
    errf(errbuf, errbuf_size, "end id cannot be smaller than start id");
    return 1;
  }
  // Each id is zero-padded to 8 digits, which makes text order equal numeric order: "1-4094"
  // becomes "00000001-00004094"; without DTF_KEY the text is stored as given.
  if (flags && (*flags & DTF_KEY)) {
    char key[32];
    if (stop == -1)
      snprintf(key, sizeof key, "%0*ld", 8, start);
    else
      snprintf(key, sizeof key, "%0*ld-%0*ld", 8, start, 8, stop);
    // The key is refused unless dst holds it and its terminator.
    if (!dst || dst_size <= int(strlen(key))) {
      errf(errbuf, errbuf_size, "value needs %d bytes, destination holds %d", int(strlen(key)) + 1,
           dst_size);
      return 1;
    }
    memcpy(dst, key, strlen(key) + 1);
    return 0;
  }
  return copy_text(dst, dst_size, text, errbuf, errbuf_size);
}
