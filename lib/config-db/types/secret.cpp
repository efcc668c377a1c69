// Stored secrets: always kept encoded, "$8$" under the database's master
// password when it has one, else the keyless "$9$" form. Plain texts live only
// in the caller's destination and in local buffers that are wiped before
// return; no message names a secret.
#include <stdlib.h>

#include <vector>

#include "conv_util.h"
#include "unrd.h"

using namespace tavix::varnel;

namespace {

// Capacity of every plain-text buffer and the decode limit passed with it, so a decoded secret is
// held within 10240 bytes whatever the encoded text's length.
constexpr size_t kPlainMax = 10240;

// A local buffer for plain text, wiped when it goes.
struct Plain {
  std::vector<char> b = std::vector<char>(kPlainMax);
  // explicit_bzero is not dropped as a dead store the way a plain memset before release can be, so
  // the plain text is overwritten on every path out of the owning scope, early returns included.
  ~Plain() { explicit_bzero(b.data(), b.size()); }
  char *data() { return b.data(); }
};

// Names the node in error messages: its XML name when it has one, else its DDL name.
const char *node_label(const ddl_node_t *node) {
  const char *x = dsf_text(node, DSF_XML_NAME);
  return x ? x : ddl_node_name(node);
}

// The database is found from the address of the value being stored or read; a null result means
// that database has no master password, and callers then use the keyless form.
const char *master_of(const void *dst) {
  return db_master_password_get(ddl_db_of_address(dst));
}

// Stores text into dst (length checked by the caller).
int store(void *dst, int dst_size, const char *text, size_t n) {
  // Needs room for the terminator as well: n = 5 is refused unless dst_size is at least 6.
  if (!dst || int(n) >= dst_size)
    return 1;
  memcpy(dst, text, n);
  static_cast<char *>(dst)[n] = 0;
  return 0;
}

int encode_into(const char *master, const char *plain, void *dst, int dst_size, char *errbuf,
                int errbuf_size, const char *failure) {
  // The scratch buffer is one byte longer than dst; store refuses any result of dst_size
  // characters or more, so an encoding too long for dst ends in the caller's fixed failure
  // message, which holds no plain text.
  std::vector<char> out(size_t(dst_size) + 1);
  // With a master password the result is the "$8$" form keyed by it; with none it is the keyless
  // form.
  char *r = master ? unrd_encode_password(master, plain, out.data(), out.size())
                   : unrd_encode_obfuscated(plain, out.data(), out.size());
  if (!r || store(dst, dst_size, r, strlen(r))) {
    errf(errbuf, errbuf_size, "%s", failure);
    return 1;
  }
  return 0;
}

} // namespace

extern "C" int ddl_type_from_string_unreadable(ddl_node_t *node, void *dst, int dst_size,
                                               uint32_t *, const char *text, char *errbuf,
                                               int errbuf_size) {
  return c_boundary<int>(1, [&]() -> int {
    if (!text)
      return 1;
    const char *master = master_of(dst);
    size_t tl = strlen(text);
    Plain plain;
    // Already in the keyless form: the text is checked and decoded so that the secret's own length
    // can be checked, then kept as given or re-keyed.
    if (strncmp(text, "$9$", 3) == 0) {
      if (int(tl) >= dst_size) {
        errf(errbuf, errbuf_size, "input too long");
        return 1;
      }
      // One trailing space or semicolon is dropped, so "$9$xyz;" is stored as "$9$xyz"; body > 3
      // keeps the prefix itself from being cut.
      size_t body = tl;
      if (body > 3 && (text[body - 1] == ' ' || text[body - 1] == ';'))
        body--;
      for (size_t i = 3; i < body; i++)
        if (!text[i] || !strchr(unrd_alphabet, text[i])) {
          errf(errbuf, errbuf_size, "%s: invalid character '%c'", node_label(node), text[i]);
          return 1;
        }
      // A terminated copy is needed because body may be one character shorter than the text.
      std::vector<char> stripped(text, text + body);
      stripped.push_back(0);
      if (!unrd_decode(stripped.data(), plain.data(), kPlainMax)) {
        errf(errbuf, errbuf_size, "%s: invalid encoded string", node_label(node));
        return 1;
      }
      // The length rule applies to the decoded secret, not to the encoded text, so a "$9$" form of
      // "abc" fails a 6..64 range as "Length 3".
      if (ddl_type_check_length(node, plain.data(), errbuf, errbuf_size))
        return 1;
      // Without a master password the stripped keyless text is stored as given; with one, the
      // decoded secret is re-encoded under it.
      if (!master)
        return store(dst, dst_size, stripped.data(), body);
      return encode_into(master, plain.data(), dst, dst_size, errbuf, errbuf_size,
                         "can't encode to unreadable text");
    }
    if (strncmp(text, "$8$", 3) == 0) {
      if (int(tl) >= dst_size) {
        errf(errbuf, errbuf_size, "input too long");
        return 1;
      }
      // under_master records which key opened the text: the master password is tried first, then
      // no password at all.
      bool under_master = master && unrd_decode_password(master, text, plain.data(), kPlainMax);
      if (!under_master && !unrd_decode_password(nullptr, text, plain.data(), kPlainMax)) {
        errf(errbuf, errbuf_size, "%s: invalid encoded string", node_label(node));
        return 1;
      }
      if (ddl_type_check_length(node, plain.data(), errbuf, errbuf_size))
        return 1;
      // A text that decodes only without a password would keep the secret under
      // no key in a database that has one: encode it under the master password.
      if (master && !under_master)
        return encode_into(master, plain.data(), dst, dst_size, errbuf, errbuf_size,
                           "can't encode to unreadable text");
      // Kept exactly as given: it opened under the current master password, or under none in a
      // database that has none.
      return store(dst, dst_size, text, tl);
    }
    // Plain text: its own length is checked, then it is encoded; a destination of one byte or less
    // stores nothing and reports success.
    if (ddl_type_check_length(node, text, errbuf, errbuf_size))
      return 1;
    if (dst_size <= 1)
      return 0;
    return encode_into(master, text, dst, dst_size, errbuf, errbuf_size,
                       "could not encode to unreadable text");
  });
}

// Bytes to reserve for storing text. A null text needs 0 and a "$8$" text, stored as given, its
// length + 1. Any other text may be encoded, so the larger of 3l + 7 and 4tl/3 + 116 is reserved,
// l being the plain length + 1: plain "abc" gives a = 19, b = 120, so 120; a 100-character text
// gives a = 310, b = 249, so 310.
extern "C" int ddl_type_from_length_unreadable(ddl_node_t *, const char *text, uint32_t *,
                                               int *len) {
  if (!len)
    return 1;
  if (!text) {
    *len = 0;
    return 0;
  }
  int tl = int(strlen(text));
  int l = tl + 1;
  if (strncmp(text, "$9$", 3) == 0) {
    Plain plain;
    // For a "$9$" text l becomes the decoded secret's length + 1; if decoding fails l stays the
    // text's length + 1.
    if (unrd_decode(text, plain.data(), kPlainMax))
      l = int(strlen(plain.data())) + 1;
  }
  if (strncmp(text, "$8$", 3) == 0) {
    *len = l;
    return 0;
  }
  int a = 3 * l + 7, b = 4 * tl / 3 + 116;
  *len = a > b ? a : b;
  return 0;
}

namespace {
// Decodes a stored secret for a daemon: "$9$" keyless, "$8$" under the
// master password of the value's database (or none).
bool daemon_plain(const char *stored, char *out, size_t size) {
  // A "$8$" text is tried under the master password, or under none when there is none, and the
  // no-password key is tried second only when a master password exists, the same keys from_string
  // accepts; every other text goes to the keyless decoder.
  if (strncmp(stored, "$8$", 3) == 0) {
    const char *m = master_of(stored);
    return unrd_decode_password(m, stored, out, size) ||
           (m && unrd_decode_password(nullptr, stored, out, size));
  }
  return unrd_decode(stored, out, size) != nullptr;
}
} // namespace

extern "C" int ddl_type_to_length_unreadable(ddl_node_t *, const void *value, int *len,
                                             uint32_t flags) {
  if (!len)
    return 1;
  if (!value) {
    *len = 0;
    return 0;
  }
  const char *s = static_cast<const char *>(value);
  // Outside the daemon form the stored encoded text is what is shown, so its own length is the
  // answer.
  if (!(flags & DTF_DAEMON_FORM)) {
    *len = int(strlen(s)) + 1;
    return 0;
  }
  Plain plain;
  // In the daemon form the length is that of the decoded secret; a value that no key opens reports
  // 0 and fails.
  if (!daemon_plain(s, plain.data(), kPlainMax)) {
    *len = 0;
    return 1;
  }
  *len = int(strlen(plain.data())) + 1;
  return 0;
}

extern "C" int ddl_type_to_string_unreadable(ddl_node_t *, const void *value, char *dst,
                                             int dst_size, uint32_t flags) {
  if (!value || !dst || dst_size <= 0)
    return 1;
  const char *s = static_cast<const char *>(value);
  if (!(flags & DTF_DAEMON_FORM)) {
    // Outside the daemon form the encoded text is copied, cut to dst_size - 1 characters if need
    // be.
    strlcpy(dst, s, size_t(dst_size));
    return 0;
  }
  Plain plain;
  if (!daemon_plain(s, plain.data(), kPlainMax)) {
    // On failure the destination reads as an empty string rather than holding leftover bytes.
    dst[0] = 0;
    return 1;
  }
  // strlcpy returns the full source length: an 18-character secret into dst_size 16 gives 18 >=
  // 16, so the output counts as cut.
  bool cut = strlcpy(dst, plain.data(), size_t(dst_size)) >= size_t(dst_size);
  if (cut)
    explicit_bzero(dst, size_t(dst_size)); // never hand out part of a secret
  return cut ? 1 : 0;
}
