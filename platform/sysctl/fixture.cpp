// Loader of fixture files: "name type value [ro]" lines, checked whole before
// anything is stored, so a bad file leaves the store as it was.
//
// Values: integers in C notation (decimal, 0x hex, 0 octal) range-checked for
// their kind; strings as one word or in double quotes with \" \\ \n \t escapes;
// opaque values as hex pairs. '#' outside quotes starts a comment.
#include "store_file.h"
#include "sysctl_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace tavix::store {
namespace {

// Reads a fixture file line by line: split turns each line into words, the loader checks the name,
// type word and optional "ro", and parse_value turns the value word into the bytes for its kind,
// giving one Parsed record per line. Records are only collected while reading, and write is called
// for each of them, in file order, after the last line. Each rejected line sets errno to EINVAL
// and goes through fail, which returns -1. Success returns the number of records stored.
struct Parsed {
  std::string name;
  int kind;
  uint32_t flags;
  std::vector<unsigned char> value;
};

struct KindName {
  const char *word;
  int kind;
};
// The loader searches this table linearly; a type word that is not listed leaves the kind at 0,
// and that is reported as an unknown type.
constexpr KindName kKinds[] = {
    {"int", SYSCTL_KIND_INT},       {"uint", SYSCTL_KIND_UINT},     {"long", SYSCTL_KIND_LONG},
    {"ulong", SYSCTL_KIND_ULONG},   {"int64", SYSCTL_KIND_S64},     {"uint64", SYSCTL_KIND_U64},
    {"string", SYSCTL_KIND_STRING}, {"opaque", SYSCTL_KIND_OPAQUE},
};

// Splits a line into words; a quoted word is unescaped. Returns an error text
// or nothing.
std::optional<std::string> split(std::string_view line, std::vector<std::string> &words) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // '\r' counts as a blank, so a file with CRLF line ends splits the same as one with LF ends.
    if (c == ' ' || c == '\t' || c == '\r') {
      i++;
      continue;
    }
    if (c == '#')
      break;
    std::string w;
    // A quoted word ends at the first unescaped quote, so "a\"b" gives the word a"b. A quote
    // followed directly by other text, as in "ab"c, is rejected.
    if (c == '"') {
      i++;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          // A backslash as the last character stops the loop with closed still false, so the line
          // is reported as an unterminated quoted value.
          if (i >= line.size())
            break;
          char e = line[i++];
          switch (e) {
          case 'n':
            w += '\n';
            break;
          case 't':
            w += '\t';
            break;
          case '\\':
            w += '\\';
            break;
          case '"':
            w += '"';
            break;
          default:
            return "unknown escape \\" + std::string(1, e);
          }
          continue;
        }
        w += d;
      }
      if (!closed)
        return std::string("unterminated quoted value");
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        return std::string("text after a closing quote");
    } else {
      // An unquoted word runs to the next blank, so a#b and a"b each stay one word; '#' starts a
      // comment only where a word would begin.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        w += line[i++];
    }
    words.push_back(std::move(w));
  }
  return std::nullopt;
}

std::optional<std::string> parse_value(int kind, const std::string &text,
                                       std::vector<unsigned char> &out) {
  // The stored value includes the terminating NUL, so the string ab becomes 3 bytes.
  if (kind == SYSCTL_KIND_STRING) {
    if (text.find('\0') != std::string::npos)
      return std::string("string holds a NUL");
    out.assign(text.begin(), text.end());
    out.push_back('\0');
    return std::nullopt;
  }
  // Hex pairs become one byte each, in either case: 0aFF becomes {0x0a, 0xff}. An empty or
  // odd-length value is rejected.
  if (kind == SYSCTL_KIND_OPAQUE) {
    if (text.empty() || text.size() % 2 != 0)
      return std::string("opaque value must be hex pairs");
    for (size_t i = 0; i < text.size(); i += 2) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
          return c - '0';
        if (c >= 'a' && c <= 'f')
          return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
          return c - 'A' + 10;
        return -1;
      };
      int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0)
        return std::string("opaque value must be hex pairs");
      out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return std::nullopt;
  }
  // Both strtoll and strtoull use base 0, so -0x10 reads as -16 and 010 reads as 8. INT and UINT
  // are stored as 4 bytes and the other number kinds as 8, all in host byte order.
  bool is_signed = kind == SYSCTL_KIND_INT || kind == SYSCTL_KIND_LONG || kind == SYSCTL_KIND_S64;
  if (text.empty())
    return std::string("missing number");
  // errno is cleared first so that an ERANGE set by this parse is not confused with one left over
  // from earlier.
  errno = 0;
  char *end = nullptr;
  if (is_signed) {
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
      return "bad number \"" + text + "\"";
    if (kind == SYSCTL_KIND_INT) {
      if (v < INT32_MIN || v > INT32_MAX)
        return "number out of range for int: " + text;
      int32_t i = static_cast<int32_t>(v);
      out.assign(reinterpret_cast<unsigned char *>(&i), reinterpret_cast<unsigned char *>(&i) + 4);
    } else {
      int64_t i = v;
      out.assign(reinterpret_cast<unsigned char *>(&i), reinterpret_cast<unsigned char *>(&i) + 8);
    }
  } else {
    // strtoull would take "-1" and wrap it to the largest value, so a leading '-' is rejected
    // before parsing. split never leaves a blank in front of the value.
    if (text[0] == '-')
      return "negative number for an unsigned kind: " + text;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
      return "bad number \"" + text + "\"";
    if (kind == SYSCTL_KIND_UINT) {
      if (v > UINT32_MAX)
        return "number out of range for uint: " + text;
      uint32_t i = static_cast<uint32_t>(v);
      out.assign(reinterpret_cast<unsigned char *>(&i), reinterpret_cast<unsigned char *>(&i) + 4);
    } else {
      uint64_t i = v;
      out.assign(reinterpret_cast<unsigned char *>(&i), reinterpret_cast<unsigned char *>(&i) + 8);
    }
  }
  return std::nullopt;
}

// fail hands the message to set_error, then copies it into the caller's buffer, cut short to
// errlen. It returns -1 so that callers can return its result directly.
int fail(char *err, size_t errlen, const std::string &msg) {
  set_error(msg);
  if (err != nullptr && errlen > 0)
    std::snprintf(err, errlen, "%s", msg.c_str());
  return -1;
}

} // namespace

int fixture_load(Ns ns, const char *path, char *err, size_t errlen) {
  // The buffer is emptied first, so a successful load leaves an empty message.
  if (err != nullptr && errlen > 0)
    err[0] = '\0';
  if (path == nullptr) {
    errno = EINVAL;
    return fail(err, errlen, "fixture: no path given");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is captured before the message is built and is restored after fail, so the caller sees
    // the error from the open.
    int e = errno;
    fail(err, errlen, std::string(path) + ": cannot open: " + std::strerror(e));
    errno = e;
    return -1;
  }
  std::vector<Parsed> items;
  std::string line;
  unsigned lineno = 0;
  while (std::getline(in, line)) {
    lineno++;
    // Every message about a line starts with path:line, for example "f.conf:3: bad name \"x\"".
    auto where = std::string(path) + ":" + std::to_string(lineno) + ": ";
    std::vector<std::string> words;
    if (auto e = split(line, words)) {
      errno = EINVAL;
      return fail(err, errlen, where + *e);
    }
    // Blank lines and comment-only lines are skipped, but they still count toward the line number.
    if (words.empty())
      continue;
    if (words.size() < 3 || words.size() > 4) {
      errno = EINVAL;
      return fail(err, errlen, where + "expected \"name type value [ro]\"");
    }
    Parsed p;
    p.name = words[0];
    if (!valid_name(p.name)) {
      errno = EINVAL;
      return fail(err, errlen, where + "bad name \"" + p.name + "\"");
    }
    p.kind = 0;
    for (const auto &k : kKinds)
      if (words[1] == k.word)
        p.kind = k.kind;
    if (p.kind == 0) {
      errno = EINVAL;
      return fail(err, errlen, where + "unknown type \"" + words[1] + "\"");
    }
    p.flags = 0;
    if (words.size() == 4) {
      if (words[3] != "ro") {
        errno = EINVAL;
        return fail(err, errlen, where + "fourth word must be \"ro\"");
      }
      p.flags = SYSCTL_STORE_RDONLY;
    }
    if (auto e = parse_value(p.kind, words[2], p.value)) {
      errno = EINVAL;
      return fail(err, errlen, where + *e);
    }
    items.push_back(std::move(p));
  }
  for (const auto &p : items) {
    // A nonzero return from write is used as an errno value: it is passed to strerror for the
    // message and left in errno.
    if (int e = write(ns, p.name, p.kind, p.flags, p.value.data(), p.value.size())) {
      fail(err, errlen, std::string(path) + ": storing " + p.name + ": " + std::strerror(e));
      errno = e;
      return -1;
    }
  }
  // A file holding only comments and blank lines returns 0.
  return static_cast<int>(items.size());
}

} // namespace tavix::store
