// Internal-network host table and node names; see tnp_hosts.h.
//
// One static host entry serves both lookup directions: its name lives in
// tnp_buf, its aliases are packed into tnp_hostbuf and listed in a 35-slot
// array. Every text read from the table is bounded: lines longer than 1024
// characters are skipped whole, names are cut at 255 characters, aliases
// that do not fit are dropped, and name scans stay within the name given.
#include "tnp_hosts.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <syslog.h>
#include <vector>

#include "iri_hosts.h"
#include "mchassis.h"
#include "nmchassis.h"
#include "product_ids.h"
#include "product_info.h"
#include "pvidb.h"
#include "sysctl_store.h"
#include "sysroot.h"

extern "C" {
// Holds the name of the shared host entry. fill rewrites it on each successful lookup, and the
// display and node-name paths read or edit it in place afterwards.
char tnp_buf[TNP_HOST_NAME_LEN];
// Holds the packed NUL-terminated aliases of the shared entry; g_aliases points into it.
char tnp_hostbuf[TNP_HOST_BUF_LEN];
}

namespace {

namespace pinfo = tavix::pinfo;

// kNodeMask also serves as the six-bit mask of the chassis field once it is shifted down.
constexpr uint32_t kNodeMask = 0x3f; // bits 0-5
constexpr uint32_t kPsdShift = 8;    // bits 8-12
constexpr uint32_t kPsdMask = 0x1f;
constexpr uint32_t kClusterShift = 20; // bits 20-23
constexpr uint32_t kChassisShift = 24; // bits 24-29
// Chassis 62 or 31 with a psd of 1 to 10 marks a guest-domain address in both lookup directions.
constexpr uint32_t kGuestChassis = 62; // guest-domain forms of the chassis field
constexpr uint32_t kGuestChassisAlt = 31;
constexpr uint32_t kInternalNet = 0x80000000u; // 128.0.0.0
// The routing table passed to gethostbyaddr_rt for internal IPv4 names.
constexpr int kInternalTable = 1;
constexpr size_t kModelNameLen = 16;

// One static entry backs both tnp_gethostbyaddr and tnp_hosts_byname, and each lookup overwrites
// the previous result. tnp_gethostbyname and tnp_prefixed_name_addr read g_addr straight after a
// successful tnp_hosts_byname.
struct hostent g_host;
char *g_aliases[TNP_HOST_ALIASES];
uint32_t g_addr;
// Holds the single address followed by the closing null.
char *g_addr_list[2];

// The text returned by tnp_get_node_name; the next call overwrites it.
char g_result[TNP_HOST_NAME_LEN];
char tmp_dispname[20];

// tnp_hosts_reset_caches clears these four, and they are refilled on next use.
int g_model = -1;     // cached model id; -1 before the first read
int g_ipv4_only = -1; // cached IPv4-only flag
// Set only after a successful hostname read, so a failed read is retried on the next display call.
bool g_hostname_read = false;
bool g_gnf = false;

void set_h_errno(int e) {
  h_errno = e;
}

// Uses product_infop when it is set, else product_info_data(). With neither the id is 0, and 0 is
// cached like any other model.
int model_id() {
  if (g_model < 0) {
    const product_info_t *p = product_infop != nullptr ? product_infop : product_info_data();
    g_model = p != nullptr ? p->pi_model : 0;
  }
  return g_model;
}

bool multichassis_model(int m) {
  return pinfo::in_products(m, pinfo::kTnpMultichassisModels);
}
bool forwarding_model(int m) {
  return pinfo::in_products(m, pinfo::kTnpForwardingModels);
}
bool cluster_node_model(int m) {
  return pinfo::in_products(m, pinfo::kTnpClusterNodeModels);
}
bool member_model(int m) {
  return pinfo::in_products(m, pinfo::kTnpMemberModels);
}
// Platforms whose host-table names give way to the internal IPv4 names.
bool ipv4_replace_model(int m) {
  return pinfo::in_products(m, pinfo::kIpv4ReplaceModels);
}
bool ipv4_model(int m) {
  return ipv4_replace_model(m) || pinfo::in_products(m, pinfo::kIpv4InternalModels);
}

// strtoul over the whole text (base from its prefix); false when anything
// but the number remains or there is no number.
bool whole_number(std::string_view text, unsigned long *out) {
  // A leading digit is required, so signs and spaces that strtoul would accept are refused. Base 0
  // makes "0x12" hex, "017" octal and "17" decimal.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
    return false;
  // The view is copied because strtoul needs a NUL-terminated string.
  std::string s(text);
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // Overflow (ERANGE) or any tail, such as "17x", fails the whole number.
  if (errno != 0 || end == nullptr || *end != '\0')
    return false;
  *out = v;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // Folds ASCII case with tolower; the unsigned char cast keeps bytes above 127 valid arguments.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view p) {
  // substr clamps its length, so a shorter s compares unequal instead of reading past its end.
  return s.substr(0, p.size()) == p;
}

// One table line split into tokens.
struct Line {
  // These are views into the line being scanned; fill copies them out before the line buffer is
  // reused.
  std::string_view addr_token;
  std::string_view name;
  std::vector<std::string_view> aliases;
};

// Splits a line cut at "#"; false when it is empty or has no second token.
bool split(std::string_view line, Line *out) {
  // Everything from a "#" is dropped, so a comment-only line has no tokens. The CR cut also
  // removes a Windows line ending.
  size_t cut = line.find_first_of("#\n\r");
  if (cut != std::string_view::npos)
    line = line.substr(0, cut);
  std::vector<std::string_view> tokens;
  size_t i = 0;
  // Tokens are separated by runs of spaces or tabs, and empty runs make no token.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      tokens.push_back(line.substr(start, i - start));
  }
  // An address with no name, such as "tnp:0x5", is not a usable line.
  if (tokens.size() < 2)
    return false;
  out->addr_token = tokens[0];
  // At most TNP_HOST_NAME_LEN - 1 characters are kept, so the copy into tnp_buf still ends with a
  // NUL.
  out->name = tokens[1].substr(0, TNP_HOST_NAME_LEN - 1);
  out->aliases.assign(tokens.begin() + 2, tokens.end());
  return true;
}

// The address of a "tnp:<number>" token.
bool tnp_address(std::string_view token, uint32_t *addr) {
  // The prefix matches in any case, and the size check requires at least one character after
  // "tnp:".
  if (token.size() < 5 || !iequals(token.substr(0, 4), "tnp:"))
    return false;
  unsigned long v;
  if (!whole_number(token.substr(4), &v))
    return false;
  *addr = static_cast<uint32_t>(v);
  return true;
}

// Fills the static host entry from a line.
struct hostent *fill(const Line &l, uint32_t addr) {
  // Both are cleared so that the name copy, at most TNP_HOST_NAME_LEN - 1 bytes, stays terminated.
  std::memset(&g_host, 0, sizeof g_host);
  std::memset(tnp_buf, 0, sizeof tnp_buf);
  std::memcpy(tnp_buf, l.name.data(), l.name.size());
  size_t used = 0;
  size_t n = 0;
  for (std::string_view a : l.aliases) {
    // One array slot is kept for the closing null, and each alias needs room for its NUL in
    // tnp_hostbuf. The first alias that does not fit ends the copy, so all later aliases are
    // dropped as well.
    if (n + 1 >= TNP_HOST_ALIASES || used + a.size() + 1 > sizeof tnp_hostbuf)
      break;
    std::memcpy(tnp_hostbuf + used, a.data(), a.size());
    tnp_hostbuf[used + a.size()] = '\0';
    g_aliases[n++] = tnp_hostbuf + used;
    used += a.size() + 1;
  }
  g_aliases[n] = nullptr;
  g_addr = addr;
  // The address list holds only g_addr, so the entry reports the address passed in, which need not
  // be the line's.
  g_addr_list[0] = reinterpret_cast<char *>(&g_addr);
  g_addr_list[1] = nullptr;
  g_host.h_name = tnp_buf;
  g_host.h_aliases = g_aliases;
  g_host.h_addrtype = AF_TNP;
  g_host.h_length = 4;
  g_host.h_addr_list = g_addr_list;
  return &g_host;
}

// Reads the table line by line; fn(line) returns 1 to stop with a match,
// -1 to stop without one, 0 to go on. Over-long lines are skipped whole.
template <class Fn> bool scan_table(Fn &&fn) {
  // The table is opened again on each scan under the current system root; a missing file counts as
  // no match.
  std::ifstream f(tavix::sysroot_path(TNP_HOSTS_PATH));
  if (!f)
    return false;
  std::string line;
  while (std::getline(f, line)) {
    // A line over TNP_LINE_MAX is skipped whole rather than cut, so its tail is never read as
    // another entry.
    if (line.size() > TNP_LINE_MAX)
      continue;
    // The view lives only for this call, so fn must copy whatever it keeps, as fill does.
    int r = fn(std::string_view(line));
    if (r != 0)
      return r > 0;
  }
  return false;
}

// In a virtual chassis an "lcc" name gives way to its first "member" alias.
void lcc_to_member(bool enabled) {
  // Acts only when the caller reports a virtual chassis and the name starts with "lcc".
  if (!enabled || !starts_with(tnp_buf, "lcc"))
    return;
  for (size_t i = 0; i < TNP_HOST_ALIASES && g_aliases[i] != nullptr; ++i) {
    if (!starts_with(g_aliases[i], "member"))
      continue;
    // Saves the lcc name before tnp_buf is overwritten with the alias.
    char lcc[TNP_HOST_NAME_LEN];
    std::snprintf(lcc, sizeof lcc, "%s", tnp_buf);
    std::snprintf(tnp_buf, sizeof tnp_buf, "%s", g_aliases[i]);
    // The lcc name takes the alias's place, within the alias's own room.
    size_t room = std::strlen(g_aliases[i]);
    // "lcc0" and "member0" swap whole. A longer lcc name is cut to the alias length, so
    // neighbouring aliases in tnp_hostbuf are not overwritten.
    std::snprintf(g_aliases[i], room + 1, "%s", lcc);
    return;
  }
}

// Maps nodes 16..47 onto chassis. For 40: chassis (40-16)/8+1 = 4 and node 16+0, giving
// 0x04000010; 18 gives 0x01000012. Callers pass only 16 to 47.
uint32_t chassis_form(uint32_t a) {
  return ((a - 16) / 8 + 1) << kChassisShift | (16 + (a - 16) % 8);
}

// Keeps the node bits, puts psd in bits 8-12 and sets chassis 62, so node 4 in domain 2 gives
// 0x3e000204.
uint32_t guest_form(uint32_t a, uint32_t psd) {
  return (a & kNodeMask) | psd << kPsdShift | kGuestChassis << kChassisShift;
}

// Returns dflt when the sysctl is missing or cannot be read.
int sysctl_int(const char *name, int dflt) {
  int32_t v = 0;
  size_t len = sizeof v;
  return sysctlbyname(name, &v, &len, nullptr, 0) == 0 ? v : dflt;
}

// "<prefix><digit...>" with the whole rest a number from 0 to 7.
bool small_unit(std::string_view name, std::string_view prefix, unsigned long *n) {
  // "fpc3" gives 3, while "fpc", "fpc8" and "fpc3x" all fail.
  if (!starts_with(name, prefix))
    return false;
  std::string_view rest = name.substr(prefix.size());
  return !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) &&
         whole_number(rest, n) && *n <= 7;
}

void set_result(const char *text) {
  // Longer text is cut to fit g_result.
  std::snprintf(g_result, sizeof g_result, "%s", text);
}

void fallback(tnp_addr_t addr) {
  // Address 0x33 gives "tnp_0x33"; "unknown" appears only on a formatting error.
  if (std::snprintf(g_result, sizeof g_result, "tnp_0x%x", addr) < 0)
    set_result("unknown");
}

// The internal IPv4 name of a node (128.0.0.x on the internal table).
const char *ipv4_name(tnp_addr_t addr) {
  uint32_t net = htonl(kInternalNet | addr);
  struct hostent *h = gethostbyaddr_rt(&net, sizeof net, AF_INET, kInternalTable);
  // The returned name lives in the resolver's storage.
  return h != nullptr && h->h_name != nullptr ? h->h_name : nullptr;
}

bool ipv4_only() {
  // Computed once per cache reset. It is true only on a kModelZev routing sub-model whose pvidb
  // value is exactly 1.
  if (g_ipv4_only < 0) {
    g_ipv4_only = 0;
    if (model_id() == pinfo::kModelZev && zev_sub_model_is_routing()) {
      int32_t v = 0;
      if (pvidb_get_value("tnphost.support_ipv4_only_addr", &v, sizeof v) == PVIDB_OK && v == 1)
        g_ipv4_only = 1;
    }
  }
  return g_ipv4_only == 1;
}

void rename_exact(const char *from, const char *to) {
  // Renames only on an exact whole-name match.
  if (std::strcmp(g_result, from) == 0)
    set_result(to);
}

// Renamings of a found name by model.
void rename_by_model(int m) {
  using pinfo::in_products;
  // The chain stops at the first list that holds the model, so a model in two lists gets only the
  // first renaming.
  if (in_products(m, pinfo::kTnpScbAsFebModels)) {
    rename_exact("scb", "feb");
  } else if (in_products(m, pinfo::kTnpScbAsSsbModels)) {
    rename_exact("scb", "ssb");
  } else if (m == pinfo::kModelRolmSeries) {
    rename_exact("master", "host");
  } else if (in_products(m, pinfo::kTnpBsysMasterModels)) {
    // Inside a psd, a name starting with "master" becomes "bsys-" plus that name.
    if (nmchassis_is_psd() && starts_with(g_result, "master")) {
      std::string tmp("bsys-");
      tmp.append(g_result);
      set_result(tmp.c_str());
    }
  } else if (in_products(m, pinfo::kTnpScbAsCfebModels)) {
    rename_exact("scb", "cfeb");
  } else if (in_products(m, pinfo::kTnpScbAsCppModels)) {
    // Both renamings are tried, and at most one of the two names can match.
    rename_exact("scb", "cpp0");
    rename_exact("cfeb1", "cpp1");
  } else if (m == pinfo::kModelFebAsFpc) {
    // feb0 to feb3 become fpc16 to fpc19, so "feb2" gives "fpc18".
    for (int i = 0; i < 4; ++i) {
      char feb[8], fpc[8];
      std::snprintf(feb, sizeof feb, "feb%d", i);
      std::snprintf(fpc, sizeof fpc, "fpc%d", 16 + i);
      if (std::strcmp(g_result, feb) == 0) {
        std::snprintf(tmp_dispname, sizeof tmp_dispname, "%s", fpc);
        set_result(tmp_dispname);
      }
    }
  } else if (in_products(m, pinfo::kTnpTfebAsAfebModels)) {
    rename_exact("tfeb0", "afeb0");
  }
}

} // namespace

// Buffers of gethostbyaddr_display: the display line and a replaced name.
constexpr size_t kDisplayLine = 8192;
// Holds the joined name-and-aliases line that gethostbyaddr_display returns as h_name; text beyond
// the buffer is cut.
char g_display_line[kDisplayLine];
char g_display_name[TNP_HOST_NAME_LEN];
// A shared empty alias list, used to drop all aliases of an entry.
char *g_empty_aliases[1] = {nullptr};

// Clears the cached model, IPv4-only flag and hostname state so the next call reads the platform
// again. The hostname buffer itself is overwritten by that read, not cleared here.
extern "C" void tnp_hosts_reset_caches(void) {
  g_model = -1;
  g_ipv4_only = -1;
  g_hostname_read = false;
  g_gnf = false;
}

extern "C" struct hostent *tnp_gethostbyaddr(const void *addr, int len) {
  // Only a 4-byte address is accepted. Anything else sets h_errno to -1 and errno to EINVAL.
  if (len != 4 || addr == nullptr) {
    set_h_errno(-1);
    errno = EINVAL;
    return nullptr;
  }
  uint32_t key;
  std::memcpy(&key, addr, sizeof key);
  uint32_t chassis = key >> kChassisShift & kNodeMask;
  uint32_t psd = key >> kPsdShift & kPsdMask;
  int domain = 0;
  // For a guest-domain address the domain is taken out of the key, so one template line serves
  // every domain: 0x3e000304 searches for 0x3e000004 with domain 3.
  if ((chassis == kGuestChassis || chassis == kGuestChassisAlt) && psd >= 1 && psd <= 10) {
    domain = static_cast<int>(psd);
    key &= ~(kPsdMask << kPsdShift);
  }
  struct hostent *found = nullptr;
  // Unparsable and non-"tnp:" lines are skipped here, unlike in the name search. The first line
  // holding the key wins.
  scan_table([&](std::string_view text) {
    Line l;
    uint32_t a;
    if (!split(text, &l) || !tnp_address(l.addr_token, &a) || a != key)
      return 0;
    found = fill(l, a);
    return 1;
  });
  if (found == nullptr) {
    set_h_errno(HOST_NOT_FOUND);
    return nullptr;
  }
  lcc_to_member(nmchassis_is_virtual_chassis() != 0);
  if (domain != 0) {
    // The first "%" and the one character after it are replaced by the domain number, so
    // "gnf%d-re0" with domain 3 gives "gnf3-re0". A "%" at the very end is left as it is.
    if (char *pct = std::strchr(tnp_buf, '%'); pct != nullptr && pct[1] != '\0') {
      char tmp[TNP_HOST_NAME_LEN];
      std::snprintf(tmp, sizeof tmp, "%.*s%d%s", static_cast<int>(pct - tnp_buf), tnp_buf, domain,
                    pct + 2);
      // Goes through tmp because tnp_buf is also the source.
      std::snprintf(tnp_buf, sizeof tnp_buf, "%s", tmp);
    }
  }
  set_h_errno(0);
  return found;
}

extern "C" struct hostent *tnp_hosts_byname(const char *name) {
  // strnlen stops at TNP_HOST_NAME_LEN, so a longer or unterminated name gets that length and is
  // refused along with the empty one.
  size_t len = name != nullptr ? strnlen(name, TNP_HOST_NAME_LEN) : 0;
  if (len == 0 || len >= TNP_HOST_NAME_LEN) {
    set_h_errno(NO_RECOVERY);
    return nullptr;
  }
  std::string key(name, len);
  int domain = 0;
  // Only the first of "gnf" or "vsd" found anywhere in the name is tried. The loop breaks after it
  // whether or not a number follows.
  for (const char *prefix : {"gnf", "vsd"}) {
    size_t at = key.find(prefix);
    if (at == std::string::npos)
      continue;
    const char *num = key.c_str() + at + 3;
    if (std::isdigit(static_cast<unsigned char>(*num))) {
      char *end = nullptr;
      // Parses with base 0, and only the low byte counts. A value of 1 to 10 selects the domain
      // and is replaced by "%d" to match the template line, so "gnf3-re0" searches "gnf%d-re0"
      // with domain 3.
      unsigned long v = std::strtoul(num, &end, 0);
      if ((v & 0xff) >= 1 && (v & 0xff) <= 10) {
        domain = static_cast<int>(v & 0xff);
        key = key.substr(0, at + 3) + "%d" + std::string(end);
      }
    }
    break; // "vsd" only when the name holds no "gnf"
  }
  std::ifstream probe(tavix::sysroot_path(TNP_HOSTS_PATH));
  // A missing table gives HOST_NOT_FOUND before any scan.
  if (!probe) {
    set_h_errno(HOST_NOT_FOUND);
    return nullptr;
  }
  probe.close();
  struct hostent *found = nullptr;
  scan_table([&](std::string_view text) {
    Line l;
    if (!split(text, &l))
      return 0;
    uint32_t a;
    if (!tnp_address(l.addr_token, &a))
      return -1; // not a host-table line: the search ends
    // Matching is case-insensitive against the name and only the first three aliases, so a fourth
    // alias never matches.
    bool match = iequals(key, l.name);
    for (size_t i = 0; i < l.aliases.size() && i < 3 && !match; ++i)
      match = iequals(key, l.aliases[i]);
    if (!match)
      return 0;
    // Keeps the line's node bits and bits 16-23, puts the domain in bits 8-12, and sets chassis
    // 62, or 31 when the line had 31. tnp:0x3e000004 with domain 3 gives 0x3e000304.
    if (domain != 0) {
      uint32_t chassis = a >> kChassisShift & kNodeMask;
      a = (a & (kNodeMask | 0xff0000u)) | static_cast<uint32_t>(domain) << kPsdShift |
          (chassis == kGuestChassisAlt ? kGuestChassisAlt : kGuestChassis) << kChassisShift;
    }
    found = fill(l, a);
    return 1;
  });
  set_h_errno(found != nullptr ? 0 : HOST_NOT_FOUND);
  return found;
}

// Accepts the bare prefix or the prefix plus decimal digits. Digits N give chassis N+1, so "node1"
// gives chassis 2.
extern "C" uint32_t tnp_prefixed_name_addr(const char *name, const char *prefix) {
  std::string_view n(name), p(prefix);
  if (!starts_with(n, p))
    return 0;
  std::string_view rest = n.substr(p.size());
  bool has_n = !rest.empty();
  unsigned long num = 0;
  if (has_n) {
    for (char c : rest)
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return 0;
    num = std::strtoul(std::string(rest).c_str(), nullptr, 10);
  }
  uint32_t c = has_n ? static_cast<uint32_t>(num + 1) : 0;
  // The bare prefix must itself be a table name, and the node bits come from g_addr of that
  // lookup.
  struct hostent *h = tnp_hosts_byname(prefix);
  if (h == nullptr)
    return 0;
  uint32_t a = g_addr;
  nmchassis_setup_capabilities();
  if (nmchassis_cluster_is_enabled()) {
    // Without a number the local chassis id is used; only chassis 0, 1, 2 and 15 are accepted.
    if (!has_n)
      c = static_cast<uint32_t>(nmchassis_get_local_chassis_id());
    if (c != 0 && c != 1 && c != 2 && c != 15)
      return 0;
  } else if (has_n) {
    return 0;
  }
  // The cluster id fills bits 20-23, and the node bits come from the table entry.
  uint32_t k = static_cast<uint32_t>(nmchassis_get_cluster_id()) & 0xf;
  return (a & kNodeMask) | (c & kNodeMask) << kChassisShift | k << kClusterShift;
}

extern "C" uint32_t tnp_cluster_node_addr(const char *name) {
  // Tries "nodeN" on its own first.
  if (uint32_t a = tnp_prefixed_name_addr(name, "node"))
    return a;
  if (std::strncmp(name, "node", 4) != 0 || !std::isdigit(static_cast<unsigned char>(name[4])))
    return 0;
  char *end = nullptr;
  unsigned long n = std::strtoul(name + 4, &end, 0);
  // N is parsed with base 0, and N+1 must fit the six-bit chassis field; a "." must follow the
  // number.
  if (end == nullptr || *end != '.' || ((n + 1) & 0xc0) != 0)
    return 0;
  // The part after the dot goes through the full name lookup. "node1.fpc2" on a forwarding model
  // with cluster 3 gives fpc2 = 4 and chassis 2, so 0x02300004.
  uint32_t s = tnp_gethostbyname(end + 1);
  uint32_t k = static_cast<uint32_t>(nmchassis_get_cluster_id());
  // Fails when the rest is unknown or no cluster id is set.
  if (s == 0 || k == 0)
    return 0;
  return (s & (kNodeMask | kPsdMask << kPsdShift)) |
         static_cast<uint32_t>((n + 1) & kNodeMask) << kChassisShift | (k & 0xf) << kClusterShift;
}

extern "C" uint32_t tnp_gethostbyname(const char *name) {
  if (name == nullptr)
    return 0;
  size_t len = strnlen(name, TNP_HOST_NAME_LEN);
  // A name starting with a digit is taken only as a whole number, so "17" gives 0x11 and "17x"
  // gives 0.
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    unsigned long v;
    return len < TNP_HOST_NAME_LEN && whole_number(std::string_view(name, len), &v)
               ? static_cast<uint32_t>(v)
               : 0;
  }
  if (len >= TNP_HOST_NAME_LEN)
    return 0;
  std::string_view n(name, len);
  int m = model_id();
  nmchassis_setup_capabilities();
  // "bsys" anywhere in the name marks a base-system name. Such names also skip the guest-domain
  // form at the end.
  bool bsys = n.find("bsys") != std::string_view::npos;
  std::string key(n);
  if (bsys) {
    // R: the name after its first five characters ("bsys-"); a shorter
    // name gives an empty R, never a read past its end.
    std::string r(len > 5 ? n.substr(5) : std::string_view());
    char model[kModelNameLen + 1] = {};
    size_t mlen = kModelNameLen;
    if (sysctlbyname("hw.product.model", model, &mlen, nullptr, 0) != 0) {
      syslog(LOG_WARNING, "%s: error reading product model (%s)", "tnp_gethostbyname",
             strerror(errno));
      // If the model cannot be read, R is searched as it is.
      key = r;
    } else if (starts_with(model, "zorna4")) {
      // On zorna4 models, an R holding "re" is searched under "scc-" and any other R under "sc-",
      // so "bsys-re0" becomes "scc-re0".
      key = (r.find("re") != std::string::npos ? "scc-" : "sc-") + r;
    } else if (starts_with(model, "zornap")) {
      key = (r.find("re") != std::string::npos ? "sfc0-" : "sc-") + r;
    } else {
      key = r;
    }
  }
  uint32_t a = 0;
  // An empty key, as for "bsys", finds nothing, and a stays 0 unless a model rule below sets it.
  if (!key.empty() && tnp_hosts_byname(key.c_str()) != nullptr)
    a = g_addr;
  unsigned long unit;
  if (multichassis_model(m)) {
    // Applies only with a chassis id. Nodes 16..47 map through chassis_form, 4, 5, 48 and 49 take
    // the chassis id, and other values up to 255 are logged and kept.
    if (tnp_get_cid() != 0) {
      if (a >= 16 && a <= 47)
        a = chassis_form(a);
      else if (a == 4 || a == 5 || a == 48 || a == 49)
        a = tnp_addr_set_cid(a);
      else if (a <= 255)
        syslog(LOG_WARNING, "%s: unsupported for tnp addr(0x%x)", "tnp_gethostbyname_melbry", a);
    }
  } else if (forwarding_model(m)) {
    // Tries in order "nodeN[.x]", "fwddN", pfpc0-7 (unit+2), then fpc0-7. fpc gives unit+16 on
    // kModelQtr1940 or kModelVirtual with the control plane set, else unit+2. Any other name gives
    // 0 even when the table has it.
    if (uint32_t c = tnp_cluster_node_addr(name))
      a = c;
    else if (uint32_t f = tnp_prefixed_name_addr(name, "fwdd"))
      a = f;
    else if (small_unit(n, "pfpc", &unit))
      a = static_cast<uint32_t>(unit + 2);
    else if (small_unit(n, "fpc", &unit))
      a = static_cast<uint32_t>(sysctl_int("net.inet.ip_control_plane", 0) != 0 &&
                                        (m == pinfo::kModelQtr1940 || m == pinfo::kModelVirtual)
                                    ? unit + 16
                                    : unit + 2);
    else
      a = 0;
  } else if (cluster_node_model(m)) {
    if (uint32_t c = tnp_cluster_node_addr(name))
      a = c;
  } else if (member_model(m)) {
    // "member" followed by a digit yields 0.
    if (starts_with(n, "member") && len > 6 && std::isdigit(static_cast<unsigned char>(n[6]))) {
      a = 0;
    } else if (sysctl_int("hw.vc.enabled_large", 0) == 1 || (a >= 16 && a <= 47)) {
      a = tnp_addr_set_user_cid(a, tnp_addr_get_cid(a) + 1);
    } else if (a < 64 || (a & 0x30) == 0) {
      // stays
    } else {
      // For remaining addresses of 64 or more with bits 4-5 set, c is bits 25-29. With bit 24 set
      // the chassis becomes c+1; otherwise c goes in the chassis field and the node bits become
      // (node | node+8) & 0x3f.
      uint32_t c = a >> 25 & 0x1f;
      uint32_t node = a & kNodeMask;
      if (a & (1u << kChassisShift))
        a = tnp_addr_set_user_cid(a, static_cast<int>(c + 1));
      else
        a = c << kChassisShift | ((node | (node + 8)) & kNodeMask);
    }
  }
  // Outside a single chassis, 255 means every node and becomes 0xffffffff.
  if (!mchassis_is_single() && a == 255)
    a = 0xffffffffu;
  uint32_t p = static_cast<uint32_t>(tnp_get_psdid());
  // These SCC models return the chassis form of 16..47 before any domain rule is applied.
  if ((m == pinfo::kModelMelbryScc || m == pinfo::kModelQuintorScc) && a >= 16 && a <= 47)
    return chassis_form(a);
  // Within psd 1..10, nodes 1, 4, 5 and 6 get the guest form unless the name was a bsys name. In
  // domain 2, "re0" (4) gives 0x3e000204 while "bsys-re0" stays 4.
  if (p >= 1 && p <= 10 && !bsys && (a == 1 || a == 4 || a == 5 || a == 6))
    return guest_form(a, p);
  return a;
}

extern "C" const char *tnp_get_node_name(tnp_addr_t addr) {
  bool v4_only = ipv4_only();
  nmchassis_setup_capabilities();
  // c is the cluster field and node is the chassis field.
  uint32_t c = addr >> kClusterShift & 0xf;
  uint32_t node = addr >> kChassisShift & kNodeMask;
  // Cluster names are built from the address alone, without the table. Example: 0x03100211 has
  // chassis 3, cluster 1, psd 2 and node 17, giving "node2.fpc1.pic1".
  if (nmchassis_cluster_is_enabled() && addr != 0xffffffffu && c != 0 && node != 0) {
    uint32_t s = addr & kNodeMask, p = addr >> kPsdShift & kPsdMask;
    // Chassis N is shown as node N-1, and chassis 15 is the cluster master.
    int n1 = static_cast<int>(node) - 1;
    if (node == 15)
      std::snprintf(g_result, sizeof g_result, "cluster%u.master", c);
    else if (s == 1 || (s == 0 && p == 0))
      std::snprintf(g_result, sizeof g_result, "cluster%u.node%d", c, n1);
    else if (s >= 2 && s <= 6) {
      // Node numbers 2 to 6 map to these five units.
      static const char *const kUnits[] = {"cpp0", "cpp1", "re0", "re1", "bak-re"};
      std::snprintf(g_result, sizeof g_result, "%s%d.%s", "node", n1, kUnits[s - 2]);
    } else if (s >= 16 && p != 0)
      std::snprintf(g_result, sizeof g_result, "%s%d.fpc%u.pic%u", "node", n1, s - 16, p - 1);
    else if (s >= 16)
      std::snprintf(g_result, sizeof g_result, "%s%d.fpc%u", "node", n1, s - 16);
    else
      fallback(addr);
    return g_result;
  }
  int m = model_id();
  // IPv4 names apply to listed models, the Zev switching sub-model, or when the IPv4-only flag is
  // set.
  bool v4 = ipv4_model(m) || (m == pinfo::kModelZev && zev_sub_model_is_switching()) || v4_only;
  uint32_t key = addr;
  if (tnp_gethostbyaddr(&key, sizeof key) == nullptr) {
    // Address 0 without an entry reads "*".
    if (addr == 0) {
      set_result("*");
      return g_result;
    }
    const char *v4name = v4 ? ipv4_name(addr) : nullptr;
    if (v4name != nullptr)
      set_result(v4name);
    else
      fallback(addr);
    return g_result;
  }
  set_result(tnp_buf);
  // On replace models the IPv4 name wins even when the table has a name. Without one, the fallback
  // name is used rather than the table's.
  if (ipv4_replace_model(m)) {
    if (const char *v4name = ipv4_name(addr))
      set_result(v4name);
    else
      fallback(addr);
  }
  rename_by_model(m);
  // On the Zev routing sub-model, a pvidb variable named after the result, such as
  // "tnphost.tnp_node_name_re0", can override it.
  if (m == pinfo::kModelZev && zev_sub_model_is_routing()) {
    std::string var = std::string("tnphost.tnp_node_name_") + g_result;
    char value[TNP_HOST_NAME_LEN] = {};
    if (pvidb_get_value(var.c_str(), value, sizeof value) == PVIDB_OK && value[0] != '\0')
      set_result(value);
  }
  return g_result;
}

extern "C" struct hostent *tnp_gethostbyaddr_display(const void *addr, int len, char *buf) {
  static char hostname[TNP_HOST_NAME_LEN];
  // Read at most once per cache reset. g_gnf is set only when the name fits the buffer and starts
  // with "gnf".
  if (!g_hostname_read) {
    size_t hl = sizeof hostname - 1;
    std::memset(hostname, 0, sizeof hostname);
    if (sysctlbyname("kern.tavix_hostname", hostname, &hl, nullptr, 0) == 0) {
      g_hostname_read = true;
      g_gnf = strnlen(hostname, sizeof hostname) < TNP_HOST_NAME_LEN - 1 &&
              starts_with(hostname, "gnf");
    }
  }
  struct hostent *h = nullptr;
  char *name;
  // The node name, with all model renamings, is written into the caller's buffer, which must hold
  // TNP_HOST_NAME_LEN bytes.
  if (buf != nullptr) {
    uint32_t a = 0;
    if (addr != nullptr && len == 4)
      std::memcpy(&a, addr, sizeof a);
    std::snprintf(buf, TNP_HOST_NAME_LEN, "%s", tnp_get_node_name(a));
    name = buf;
  } else {
    // A null address or a length other than 4 still reaches tnp_gethostbyaddr, which refuses it.
    uint32_t copy = 0;
    if (addr != nullptr && len == 4)
      std::memcpy(&copy, addr, sizeof copy);
    h = tnp_gethostbyaddr(addr != nullptr ? &copy : nullptr, len);
    if (h == nullptr)
      return nullptr;
    // In a system domain on this model, feb0 to feb3 show as fpc16 to fpc19 in the entry itself.
    if (model_id() == pinfo::kModelFebAsFpc && mchassis_is_system_domain()) {
      for (int i = 0; i < 4; ++i) {
        char feb[8];
        std::snprintf(feb, sizeof feb, "feb%d", i);
        if (std::strcmp(tnp_buf, feb) == 0)
          std::snprintf(tnp_buf, sizeof tnp_buf, "fpc%d", 16 + i);
      }
    }
    name = tnp_buf;
  }
  // On a guest-domain host only these exact names get "bsys-", so re1 shows as "bsys-re1". The
  // edit is made in place in buf or tnp_buf.
  if (g_gnf) {
    for (const char *n : {"master", "backup", "re0", "re1"}) {
      if (std::strcmp(name, n) == 0) {
        char tmp[TNP_HOST_NAME_LEN];
        std::snprintf(tmp, sizeof tmp, "bsys-%s", n);
        std::snprintf(name, TNP_HOST_NAME_LEN, "%s", tmp);
        break;
      }
    }
  }
  return h;
}

extern "C" struct hostent *gethostbyaddr_display(const void *addr, socklen_t len, int family) {
  int m = model_id();
  // The first four bytes are read as the address word, so shorter input is refused.
  if (addr == nullptr || len < sizeof(uint32_t))
    return nullptr;
  // The entry belongs to the system resolver, and the steps below change its pointers in place.
  struct hostent *h = gethostbyaddr(addr, len, family);
  if (h == nullptr || h->h_name == nullptr)
    return nullptr;
  uint32_t a;
  std::memcpy(&a, addr, sizeof a);
  // In a multichassis virtual chassis, an "lcc" name swaps places with its first "member" alias.
  if (nmchassis_is_mc_virtual_chassis() && starts_with(h->h_name, "lcc") && h->h_aliases) {
    for (char **al = h->h_aliases; *al != nullptr; ++al) {
      if (starts_with(*al, "member")) {
        std::swap(h->h_name, *al);
        break;
      }
    }
  }
  // For names starting with "scc": on kModelQuintorScc the first alias becomes the name, or, with
  // no aliases, "lcc15" plus the text from the first dash. Other models only lose the aliases.
  if (starts_with(h->h_name, "scc")) {
    bool has_alias = h->h_aliases != nullptr && h->h_aliases[0] != nullptr;
    if (m == pinfo::kModelQuintorScc) {
      if (has_alias) {
        std::snprintf(g_display_name, sizeof g_display_name, "%s", h->h_aliases[0]);
        h->h_name = g_display_name;
        h->h_aliases = g_empty_aliases;
      } else if (const char *dash = std::strchr(h->h_name, '-')) {
        std::snprintf(g_display_name, sizeof g_display_name, "lcc15%s", dash);
        h->h_name = g_display_name;
      }
    } else if (has_alias) {
      h->h_aliases = g_empty_aliases;
    }
  }
  // Only a system domain goes on to the bsys rewrite.
  if (!nmchassis_is_system_domain())
    return h;
  uint32_t chassis = a >> kChassisShift & kNodeMask, psd = a >> kPsdShift & kPsdMask;
  // Guest-domain addresses and lcc chassis keep the resolver's name.
  if (((chassis == kGuestChassis || chassis == kGuestChassisAlt) && psd >= 1 && psd <= 10) ||
      mchassis_is_lcc())
    return h;
  std::string_view name(h->h_name);
  std::string_view r = name;
  // R drops the first four characters of an scc name on kModelMelbryScc and the first five of an
  // sfc name on kModelQuintorScc; a shorter name gives an empty R.
  if (m == pinfo::kModelMelbryScc && name.find("scc") != std::string_view::npos)
    r = name.size() > 4 ? name.substr(4) : std::string_view();
  else if (m == pinfo::kModelQuintorScc && name.find("sfc") != std::string_view::npos)
    r = name.size() > 5 ? name.substr(5) : std::string_view();
  // Names whose R starts with "lcc" or "sc" are returned as they are, so "scc-re0" is unchanged on
  // other models.
  if (starts_with(r, "lcc") || starts_with(r, "sc"))
    return h;
  uint32_t node = a & kNodeMask;
  // Nodes 1, 4, 5 and 6 show as "bsys-" plus R, and other nodes keep the full name.
  std::string line = node == 1 || node == 4 || node == 5 || node == 6
                         ? std::string("bsys-").append(r)
                         : std::string(name);
  // Marks where the alias text begins in the line.
  size_t display_len = line.size();
  bool has_alias = h->h_aliases != nullptr && h->h_aliases[0] != nullptr;
  // Aliases are appended to the same line, each after a space, so "bsys-re0" with alias "master"
  // gives "bsys-re0 master".
  for (char **al = h->h_aliases; has_alias && *al != nullptr; ++al)
    line.append(" ").append(*al);
  std::snprintf(g_display_line, sizeof g_display_line, "%s", line.c_str());
  h->h_name = g_display_line;
  // The first alias then points at the appended part, " master" with its leading space. std::min
  // keeps that pointer inside a line cut at the buffer size.
  if (has_alias)
    h->h_aliases[0] = g_display_line + std::min(display_len, std::strlen(g_display_line));
  return h;
}
