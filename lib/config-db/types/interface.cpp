// Interface names kept as canonical text: the type's canonical prefix, the
// numbers without leading zeros, wildcard marks and unit; in key form the
// numbers are zero-padded and the type moves to the end so keys sort by slot,
// card, port, channel and unit. The interface-type table and the fabric-root
// flag belong to the platform-identity code of the loading program and are
// bound by name at run time.
#include <dlfcn.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "addr.h"
#include "conv_util.h"
#include "interface_info.h"
#include "mchassis.h"

using namespace tavix::varnel;

namespace {

// The types of the bound names are the platform-identity headers' own, so
// a changed declaration fails the compile instead of the call.
using info_fn = decltype(&interface_info_byname);
using root_fn = decltype(&mchassis_is_vqel_root);

info_fn info_byname() {
  static info_fn f = reinterpret_cast<info_fn>(dlsym(RTLD_DEFAULT, "interface_info_byname"));
  return f;
}

bool fabric_root() {
  static root_fn f = reinterpret_cast<root_fn>(dlsym(RTLD_DEFAULT, "mchassis_is_vqel_root"));
  return f && f();
}

// The canonical name as it is built: on the stack, moving to the heap only
// for a name longer than any the stack buffer is sized for.
class NameText {
public:
  // n bytes of room at the end of the text, for the caller to fill.
  char *room(size_t n) {
    if (!heap_ && len_ + n < sizeof small_) {
      char *p = small_ + len_;
      len_ += n;
      return p;
    }
    return grow(n);
  }
  void add(const char *s, size_t n) { memcpy(room(n), s, n); }
  void add(const char *s) { add(s, strlen(s)); }
  void add(char c) { *room(1) = c; }
  const char *data() const { return heap_ ? big_.data() : small_; }
  size_t size() const { return len_; }

private:
  __attribute__((noinline)) char *grow(size_t n) {
    if (!heap_) {
      big_.assign(small_, len_);
      heap_ = true;
    }
    big_.resize(len_ + n);
    char *p = big_.data() + len_;
    len_ += n;
    return p;
  }

  char small_[192];
  size_t len_ = 0;
  bool heap_ = false;
  std::string big_;
};

// One number of the name after its separator (none when sep is 0).
void piece(NameText &out, char sep, int64_t v, int width) {
  if (v == PIF_ABSENT)
    return;
  if (sep)
    out.add(sep);
  if (v == PIF_QUERY) {
    out.add('?');
    return;
  }
  if (v == PIF_WILDCARD) {
    out.add('*');
    return;
  }
  // The digits, zero-padded to width, written from the end backwards.
  uint64_t u = uint64_t(v);
  int n = 1;
  for (uint64_t t = u; t >= 10; t /= 10)
    n++;
  int total = n < width ? width : n;
  char *p = out.room(size_t(total)) + total;
  do
    *--p = char('0' + u % 10);
  while (u /= 10);
  for (int i = n; i < total; i++)
    *--p = '0';
}

} // namespace

extern "C" int ddl_type_interface(ddl_node_t *node, char *dst, int dst_size, uint32_t *flags,
                                  const char *text, char *errbuf, int errbuf_size, uint32_t pflags,
                                  uint32_t second) {
  if (!text || !*text) {
    errf(errbuf, errbuf_size, "invalid interface name");
    return -1;
  }
  if (!node_has(node, DNF_CONFIG))
    pflags |= 0x8000;
  if (node_has(node, DNF_ALLOW_OAM_UNIT))
    pflags |= 0x40000;
  const char *rest = text;
  char prefix[129];
  int rc = parse_4_level_chassis(&rest, prefix, sizeof prefix, errbuf, errbuf_size, nullptr);
  if (rc)
    return rc;
  bool is_device = node && node->dn_type == TYPE_INTERFACE_DEVICE;
  bool alias_forbidden = ext_flags(node) & DNF_INTF_ALIAS_NOT_ALLOWED;
  parse_interface_result_t r;
  rc = parse_interface(rest, pflags, second, &r, errbuf, errbuf_size);
  if (rc) {
    if (ddl_node_flag(node, DNF_ALLOW_IFRANGE) &&
        regexec_cached("^[[:alpha:]][[:alnum:]_.-]+$", 7, rest, nullptr, 0, 0) == 0) {
      if (flags)
        *flags |= DTF_IFRANGE_NAME;
      return copy_text(dst, dst_size, rest, errbuf, errbuf_size) ? -1 : 0;
    }
    if ((pflags & PIF_DEVICE) || is_device || alias_forbidden)
      return rc;
    if (is_interface_alias(text))
      return copy_text(dst, dst_size, text, errbuf, errbuf_size) ? -1 : 0;
    return rc;
  }
  info_fn lookup = info_byname();
  const interface_info_t *row = lookup ? lookup(r.pi_type, 0) : nullptr;
  if (!row) {
    if ((pflags & PIF_ALLOW_ALL) && strcmp(rest, "all") == 0)
      return copy_text(dst, dst_size, "all", errbuf, errbuf_size) ? -1 : 0;
    if (!(pflags & PIF_DEVICE) && !is_device && !alias_forbidden && is_interface_alias(text))
      return copy_text(dst, dst_size, text, errbuf, errbuf_size) ? -1 : 0;
    errf(errbuf, errbuf_size, "invalid interface type '%s'", r.pi_type);
    return -1;
  }
  if (row->ii_description && row->ii_prefix && strcmp(row->ii_prefix, r.pi_type) != 0)
    strlcpy(r.pi_type, row->ii_prefix, sizeof r.pi_type);
  bool bare = row->ii_flags & 0x20001;
  if ((second & 0x8) && (pflags & PIF_WILD) && !bare) {
    if (r.pi_port == PIF_ABSENT && (r.pi_pic >= 0 || r.pi_pic == PIF_QUERY))
      r.pi_port = PIF_WILDCARD;
    else if (r.pi_pic == PIF_ABSENT &&
             (r.pi_port != PIF_ABSENT || r.pi_fpc >= 0 || r.pi_fpc == PIF_QUERY))
      r.pi_pic = PIF_WILDCARD;
    else if (r.pi_fpc == PIF_ABSENT)
      r.pi_fpc = PIF_WILDCARD;
  }
  NameText out;
  if (prefix[0]) {
    out.add(prefix);
    out.add(':');
  }
  if ((row->ii_flags & 0x10000) || (pflags & 0x80000)) {
    out.add(rest);
  } else if (flags && !(*flags & DTF_KEY)) {
    out.add(r.pi_type);
    if (!bare)
      out.add('-');
    piece(out, 0, r.pi_fpc, 0);
    bool joined = row->ii_flags & 0x400000;
    piece(out, joined ? 0 : '/', r.pi_pic, 0);
    piece(out, joined ? '-' : '/', r.pi_port, 0);
    for (int i = 0; i < r.pi_nchannels; i++)
      piece(out, ':', r.pi_channels[i], 0);
    out.add(r.pi_suffix);
    piece(out, '.', r.pi_unit, 0);
  } else {
    if (bare)
      out.add(r.pi_type);
    piece(out, 0, r.pi_fpc, 2);
    piece(out, '/', r.pi_pic, 2);
    piece(out, '/', r.pi_port, 2);
    for (int i = 0; i < r.pi_nchannels; i++)
      piece(out, ':', r.pi_channels[i], 3);
    out.add(r.pi_suffix);
    piece(out, '.', r.pi_unit, 10);
    if (!bare) {
      out.add('-');
      out.add(r.pi_type);
    }
  }
  if (!dst || dst_size <= 0)
    return -1;
  // As much of the name as fits, always terminated (the name holds no NUL).
  size_t n = out.size() < size_t(dst_size) ? out.size() : size_t(dst_size) - 1;
  memcpy(dst, out.data(), n);
  dst[n] = 0;
  if (debug_on(kDebugType))
    tavs_dbgout("ddl_type_interface: %s -> %s", text, dst);
  return 0;
}

namespace {
int iflen(int *len, int normal, int root) {
  if (!len)
    return 1;
  *len = fabric_root() ? root : normal;
  return 0;
}
} // namespace

#define IF_CONV(sfx, PF, SF, LEN, ROOTLEN)                                                         \
  extern "C" int ddl_type_from_length_##sfx(ddl_node_t *, const char *, uint32_t *, int *len) {    \
    return iflen(len, LEN, ROOTLEN);                                                               \
  }                                                                                                \
  extern "C" int ddl_type_from_string_##sfx(ddl_node_t *node, void *dst, int dst_size,             \
                                            uint32_t *flags, const char *text, char *errbuf,       \
                                            int errbuf_size) {                                     \
    return ddl_type_interface(node, static_cast<char *>(dst), dst_size, flags, text, errbuf,       \
                              errbuf_size, PF, SF)                                                 \
               ? 1                                                                                 \
               : 0;                                                                                \
  }
IF_CONV(interface_device, 0x10, 0, 60, 188)
IF_CONV(interface_unit, 0x0, 0, 60, 188)
IF_CONV(interface_name, 0x220, 0, 60, 188)
IF_CONV(interface_wildcard, 0xa0, 8, 60, 188)
IF_CONV(interface_device_wildcard, 0xb0, 8, 60, 188)
IF_CONV(interface_range_wild, 0x80080, 8, 127, 255)
