// Lookups in the interface-type table and the per-product limits it uses.
//
// On first use every row is chained under the first character of its prefix
// (chains keep table order), and a few per-type counts are adjusted to the
// running product. The exact lookup remembers its last answer, so repeated
// lookups of one type cost one comparison; the prefix match walks only the
// chain of the name's first character (a few rows).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pi_internal.h"

// Answers questions about the interface-type table and the product limits behind it. Each public
// entry point calls init first. On its first run, init snapshots the table and links every row
// into a chain keyed by the first character of its prefix. It then overwrites the ae and em maxima
// and several port counts from the product_max_* functions for the current model. The exact lookup
// matches a name against each row's prefix or description and caches the hit, while the prefix
// match derives a prefix length from the name and walks one chain. reset_interfaces restores the
// snapshot and clears all cached state.
int product_max_ae_dev_supported = 128;
int product_pf_attrib_init_done = 0;

namespace tavix::pinfo {
namespace {

// Longest name the lookup cache can hold; longer names are still found but never cached, so each
// of their lookups rescans the table.
constexpr size_t kLastMax = 60;

// All lazily built lookup state; a value-initialized State, with base null, means init has not
// run, which reset_interfaces relies on.
struct State {
  interface_info_t *base = nullptr;
  // Chain heads indexed by the first byte of ii_prefix, linked through each row's ii_next.
  interface_info_t *heads[256] = {};
  // Rows remembered by the ae/ps maximum getters; a reset clears them along with the chains.
  interface_info_t *ae = nullptr;
  interface_info_t *ps = nullptr;
  // Name and row of the last successful exact lookup; a null last_row means the cache is empty.
  char last_name[kLastMax + 1] = {};
  size_t last_len = 0;
  interface_info_t *last_row = nullptr;
};
State g;
// The table as built, so a test reset can undo the per-product adjustments.
interface_info_t g_pristine[INTERFACE_INFO_ROWS + 1];
// The copy is taken only on the first init, before any per-product adjustment, so it always holds
// the table as built.
bool g_saved = false;

// Exact match on len bytes: a null text, or one of another length, never matches, so prefix "ge"
// does not match "get" with len 3.
bool same(const char *text, const char *name, size_t len) {
  return text != nullptr && std::strlen(text) == len && std::memcmp(text, name, len) == 0;
}

// Scans the table in order, matching either the prefix or the description, and returns the first
// matching row. A len of 0 means strlen(name). Does not call init itself.
interface_info_t *lookup(const char *name, size_t len) {
  if (name == nullptr)
    return nullptr;
  if (len == 0)
    len = std::strlen(name);
  // A hit needs the same length and bytes; an unknown name is never cached, so it rescans every
  // row on each call.
  if (g.last_row != nullptr && g.last_len == len && std::memcmp(g.last_name, name, len) == 0)
    return g.last_row;
  for (interface_info_t *r = interface_info_table; r->ii_prefix != nullptr; r++) {
    if (same(r->ii_prefix, name, len) || same(r->ii_description, name, len)) {
      // Longer names are returned but not stored, since last_name holds at most kLastMax bytes
      // plus the terminator.
      if (len <= kLastMax) {
        std::memcpy(g.last_name, name, len);
        g.last_name[len] = '\0';
        g.last_len = len;
        g.last_row = r;
      }
      return r;
    }
  }
  return nullptr;
}

// Runs once until reset_interfaces clears g.base; the snapshot is taken before the adjustments so
// a reset restores the built values.
void init() {
  if (g.base != nullptr)
    return;
  if (!g_saved) {
    std::memcpy(g_pristine, interface_info_table, sizeof g_pristine);
    g_saved = true;
  }
  g.base = interface_info_table;
  interface_info_t *tails[256] = {};
  // The local tails array appends each row to the end of its chain, so chains keep table order and
  // the prefix match returns the earliest matching row; ii_next is cleared first so a rebuild
  // after reset keeps no stale links.
  for (interface_info_t *r = interface_info_table; r->ii_prefix != nullptr; r++) {
    unsigned char c = static_cast<unsigned char>(r->ii_prefix[0]);
    r->ii_next = nullptr;
    if (tails[c] == nullptr)
      g.heads[c] = r;
    else
      tails[c]->ii_next = r;
    tails[c] = r;
  }
  // Sets a row's port count, cast to uint16_t, only when the prefix exists; a missing row is
  // skipped silently.
  auto ports = [](const char *pfx, int v) {
    if (interface_info_t *r = lookup(pfx, 0))
      r->ii_ports = static_cast<uint16_t>(v);
  };
  // Uses selector 0, so the selector-only branches of product_max_ae_devs, for models 36-39 and
  // 111-117, do not apply to the table.
  if (interface_info_t *r = lookup("ae", 0))
    r->ii_max = static_cast<uint32_t>(product_max_ae_devs(0));
  ports("gr", product_max_tunnel_portslots());
  ports("lt", product_max_tunnel_portslots());
  for (const char *p : {"ge", "xe", "et"})
    ports(p, product_max_portslots());
  if (interface_info_t *r = lookup("em", 0))
    r->ii_max = static_cast<uint32_t>(product_max_em_devs());
  ports("xle", product_max_xle_portslots());
  ports("fte", product_max_fte_portslots());
  for (const char *p : {"sxe", "qsxe", "hsxe", "qmgmt", "eth", "eth0br", "ot", "mge"})
    ports(p, product_max_portslots());
}

// True for the listed model numbers and inclusive ranges; picks 128 or 64 port slots and 24 or 16
// xle/fte slots.
bool ports128() {
  return in_set(cur_model(), {21,
                              33,
                              48,
                              84,
                              88,
                              89,
                              94,
                              96,
                              {120, 123},
                              128,
                              {136, 138},
                              {142, 148},
                              152,
                              {157, 166},
                              {168, 170},
                              {172, 178},
                              203,
                              204,
                              {215, 218}});
}

} // namespace

// Also clears chains, cache and remembered ae/ps rows and resets both product globals, so the next
// public call reruns init and product_max_ae_devs rereads pvidb.
void reset_interfaces() {
  if (g_saved)
    std::memcpy(interface_info_table, g_pristine, sizeof g_pristine);
  g = State();
  product_max_ae_dev_supported = 128;
  product_pf_attrib_init_done = 0;
}

} // namespace tavix::pinfo

using namespace tavix::pinfo;

extern "C" interface_info_t *interface_info_data(void) {
  init();
  return interface_info_table;
}

// Position of row in the table; row must point into interface_info_table for the subtraction to
// mean anything.
extern "C" int interface_info_index(const interface_info_t *row) {
  init();
  return static_cast<int>(row - interface_info_table);
}

extern "C" interface_info_t *interface_info_byname(const char *name, size_t len) {
  init();
  return lookup(name, len);
}

extern "C" interface_info_t *interface_info_by_pfx_match(const char *name, size_t len) {
  init();
  if (name == nullptr)
    return nullptr;
  if (len == 0)
    len = std::strlen(name);
  // Empty and one-character names never match.
  if (len <= 1)
    return nullptr;
  size_t plen;
  // With a dash, the prefix is everything before it, so ge-0/0/0 gives 2; otherwise it is the
  // leading letters, so lo0 gives 2 and eth0br gives 3 and is matched as eth.
  if (const char *dash = std::strchr(name, '-'); dash != nullptr) {
    plen = static_cast<size_t>(dash - name);
  } else {
    plen = 0;
    while (plen < len && std::isalpha(static_cast<unsigned char>(name[plen])))
      plen++;
  }
  unsigned char c = static_cast<unsigned char>(name[0]);
  // A first byte of 0x80 or above never matches.
  if (c >= 0x80)
    return nullptr;
  for (interface_info_t *r = g.heads[c]; r != nullptr; r = r->ii_next)
    if (same(r->ii_prefix, name, plen))
      return r;
  return nullptr;
}

extern "C" int interface_info_get_max_ae_devices(void) {
  // interface_info_byname runs init, so ii_max is already adjusted; a missing ae row yields 0 and
  // is looked up again on the next call.
  if (g.ae == nullptr)
    g.ae = interface_info_byname("ae", 0);
  return g.ae != nullptr ? static_cast<int>(g.ae->ii_max) : 0;
}

extern "C" int interface_info_get_max_ps_devices(void) {
  if (g.ps == nullptr)
    g.ps = interface_info_byname("ps", 0);
  return g.ps != nullptr ? static_cast<int>(g.ps->ii_max) : 0;
}

extern "C" int interface_info_get_max_ae_namespace(void) {
  return 4092;
}

// Returns 1 only for names starting with ae whose number, parsed by strtol from up to 7 following
// characters, is 4092 to 4107. For example, ae4095 gives 1, while ae10 gives 0. The listed models,
// and kModelZev with a switching sub-model, always give 0.
extern "C" int interface_is_vup_ae(const char *name) {
  if (name == nullptr || std::strncmp(name, "ae", 2) != 0)
    return 0;
  int m = cur_model();
  if (in_set(m, {84, 96, 136, {142, 148}, {157, 160}, 165, 166, 168, 175, 178, 203, 204}) ||
      (m == kModelZev && zev_sub_model_is_switching()))
    return 0;
  char digits[8];
  std::strncpy(digits, name + 2, 7);
  digits[7] = '\0';
  long v = std::strtol(digits, nullptr, 10);
  return v >= 4092 && v <= 4107;
}

// Checks run in order and the first match wins. A yarnaseries simulation sends any model not
// caught above it to the 480/1000 test, so model 84 gives 48 normally but 480 under simulation. A
// nonzero selector only changes models 36-39, 111-117, 91 and 95.
extern "C" int product_max_ae_devs(int selector) {
  int m = cur_model();
  if (in_set(m, {{75, 78}, 107, 109, 119}))
    return 32;
  if (m == kModelZev) {
    // The flag latches before the read, so a failed pvidb read is not retried and the default 128
    // stays until reset_interfaces.
    if (!product_pf_attrib_init_done) {
      product_pf_attrib_init_done = 1;
      int32_t v;
      if (pvidb_read("global.max_ae_devs", &v, sizeof v) == 0)
        product_max_ae_dev_supported = v;
    }
    return product_max_ae_dev_supported;
  }
  if (selector != 0) {
    if (in_set(m, {{36, 39}}))
      return 32;
    if (in_set(m, {{111, 117}}))
      return 111;
  }
  if (in_set(m, {{40, 44}, 87, 100, 101, 125, 126}))
    return 111;
  if (in_set(m, {137, 138, 215}))
    return 1000;
  // Within this group only the inner list gets 1000, so model 120 gives 480 and model 123 gives
  // 1000.
  if (in_set(m,
             {21, 33, 48, 88, 89, {120, 123}, 128, {149, 152}, 161, 170, {216, 218}, 229, 230}) ||
      router_is_yarnaseries_simulation() != 0)
    return in_set(m, {21, 33, 48, 88, 89, 123, 128, 152, 217, 218}) ? 1000 : 480;
  if (in_set(m, {45, 46}))
    return 255;
  if (in_set(m, {{80, 84}, 93}))
    return 48;
  if (m == 91)
    return selector != 0 ? 239 : 255;
  if (m == 94)
    return 128;
  if (m == 95)
    return selector != 0 ? 128 : 48;
  if (in_set(m, {108, 134, 135, {162, 164}, 176}))
    return 48;
  if (in_set(m, {157, 158, 160, 165, 166, 168, 203, 204}))
    return 1000;
  if (in_set(m, {96, 136, 175, 178}))
    return 448;
  return 128;
}

extern "C" int product_max_portslots(void) {
  return ports128() ? 128 : 64;
}
extern "C" int product_max_xle_portslots(void) {
  return ports128() ? 24 : 16;
}
extern "C" int product_max_fte_portslots(void) {
  return ports128() ? 24 : 16;
}
extern "C" int product_max_tunnel_portslots(void) {
  return in_set(cur_model(), {203, 204}) ? 104 : 48;
}
extern "C" int product_max_em_devs(void) {
  return cur_model() == kModelQora1800 || is_prod_virtual() ? 256 : 8;
}
