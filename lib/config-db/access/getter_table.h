// The typed getters of the read API, as data: one row per member (what type
// it wants, how many bytes it hands down, what the caller gets back and in
// which lookup forms it exists), and one template per kind of output that
// every lookup form instantiates. A lookup form only says how the field
// descriptor names the attribute and which holds it takes; locating, the
// type check and the conversion are the field-descriptor routines, so every
// form answers alike for the same attribute.
#ifndef TAVIX_LIB_CONFIG_DB_ACCESS_GETTER_TABLE_H
#define TAVIX_LIB_CONFIG_DB_ACCESS_GETTER_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "access_internal.h"
#include "ddl_access.h"
#include "ddl_types.h"
#include "ddl_util.h"
#include "logging.h"

namespace tavix::varnel::access::getters {

// What the caller receives.
enum class Output : uint8_t {
  kObject,       // the attribute's object, held (none for a plain attribute)
  kScalar,       // the value in internal form, written straight into the caller's word
  kText,         // a pointer into the shared text buffer
  kTextInto,     // the text in the caller's buffer
  kAddress,      // family and address bytes (and a prefix length)
  kIpv4Prefix,   // address and netmask words, network order
  kDelimAddr,    // the parsed bytes of a delimited address
  kRange,        // low and high bound
  kIsChanged,    // 1 or 0
  kIsConfigured, // 1 or 0
};

// Ways of naming the attribute.
enum class Form : uint8_t { kName, kAid, kDap, kDwd };

struct Member {
  std::string_view name;
  int type; // type code handed to dfd_get_type; TYPE_NONE when none
  int size; // bytes handed down; 0: the caller's size or none
  Output output;
  bool by_name, by_aid, by_dap, by_dwd;
};

// Text buffer of the members that read the value as text first.
inline constexpr int kTextScratch = 1024;

inline constexpr Member kMembers[] = {
    {"object", TYPE_OBJECT, 4, Output::kObject, true, true, true, true},
    {"sbyte", TYPE_SBYTE, 1, Output::kScalar, true, true, true, true},
    {"short", TYPE_SHORT, 2, Output::kScalar, true, true, true, true},
    {"int", TYPE_SINT, 4, Output::kScalar, true, true, true, true},
    {"int64", TYPE_SINT64, 8, Output::kScalar, true, true, true, true},
    {"ubyte", TYPE_UBYTE, 1, Output::kScalar, true, true, true, true},
    {"ushort", TYPE_USHORT, 2, Output::kScalar, true, true, true, true},
    {"uint", TYPE_UINT, 4, Output::kScalar, true, true, true, true},
    {"ulong", TYPE_UINT, 4, Output::kScalar, false, true, false, false},
    {"uint64", TYPE_UINT64, 8, Output::kScalar, true, true, true, true},
    {"time", TYPE_TIME, 8, Output::kScalar, true, true, true, true},
    {"toggle", TYPE_TOGGLE, 1, Output::kScalar, true, true, true, true},
    {"string", TYPE_STRING, 0, Output::kText, true, true, true, true},
    {"stringr", TYPE_STRING, 0, Output::kTextInto, true, true, true, true},
    {"ipaddr", TYPE_STRING, kTextScratch, Output::kAddress, true, true, true, true},
    {"ipprefix", TYPE_STRING, kTextScratch, Output::kAddress, true, true, true, true},
    {"ipv4prefix", TYPE_IPV4PREFIX, 8, Output::kIpv4Prefix, true, true, true, true},
    {"ipv4prefixonly", TYPE_IPV4PREFIX_ONLY, 8, Output::kIpv4Prefix, true, true, true, true},
    {"ipv4prefixmandatory", TYPE_IPV4PREFIX_MANDATORY, 8, Output::kIpv4Prefix, true, true, true,
     true},
    {"delim_addr", TYPE_STRING, kTextScratch, Output::kDelimAddr, true, true, true, true},
    {"range", TYPE_RANGE, kTextScratch, Output::kRange, true, true, true, true},
    {"is_changed", TYPE_NONE, 0, Output::kIsChanged, true, true, true, false},
    {"is_configured", TYPE_NONE, 0, Output::kIsConfigured, true, true, false, false},
};

// Row index of a member; a name not in the table fails to compile.
consteval size_t row(std::string_view name) {
  for (size_t i = 0; i < sizeof kMembers / sizeof kMembers[0]; i++)
    if (kMembers[i].name == name)
      return i;
  throw "no such getter member";
}

constexpr bool exists_in(const Member &m, Form f) {
  switch (f) {
  case Form::kName:
    return m.by_name;
  case Form::kAid:
    return m.by_aid;
  case Form::kDap:
    return m.by_dap;
  case Form::kDwd:
    return m.by_dwd;
  }
  return false;
}

// ---- Lookup forms --------------------------------------------------------------
// Each prepares a descriptor built by dfd_init. usable() is false when the
// form names no attribute at all, so nothing is looked up or held.

// By name: the given object (NULL: the root) with both holds, and the name.
struct ByName {
  static constexpr Form kForm = Form::kName;
  void *object;
  const char *name;
  bool usable() const { return true; }
  void prepare(dfd_t &d) const {
    d.dfd_object = hold(object);
    d.dfd_name = name;
  }
};

// By attribute id: only the low 8 bits count, and 255 names nothing.
struct ByAid {
  static constexpr Form kForm = Form::kAid;
  static constexpr uint8_t kNone = 255;
  void *object;
  int aid;
  bool usable() const { return uint8_t(aid) != kNone; }
  void prepare(dfd_t &d) const {
    d.dfd_object = hold(object);
    d.dfd_aid = uint8_t(aid);
  }
};

// By cursor: the caller's positioned cursor, read in place. No holds are
// taken and the cursor stays positioned, so it can be read again or advanced.
struct ByDap {
  static constexpr Form kForm = Form::kDap;
  dap_t *dap;
  bool usable() const { return dap && dap->dap_attr.da_node; }
  void prepare(dfd_t &d) const { d.dfd_cursor = dap; }
};

// One descriptor for one call: built as every getter builds it, released
// (cursor, then both holds) when the call ends, on every path. The access
// bracket covers every read of mapped objects in between.
template <class Loc> class Descriptor {
public:
  explicit Descriptor(const Loc &loc, uint32_t lookup_flags = 1) {
    dfd_init(&d_);
    d_.dfd_lookup_flags = lookup_flags;
    loc.prepare(d_);
  }
  ~Descriptor() { dfd_invalidate(&d_); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  dfd_t *get() { return &d_; }

private:
  Access bracket_;
  dfd_t d_;
};

template <size_t R, class Loc> constexpr void check_form() {
  static_assert(exists_in(kMembers[R], Loc::kForm), "member not offered in this lookup form");
}

// ---- One template per kind of output --------------------------------------------

template <size_t R, class Loc, class T> int get_scalar(const Loc &loc, T *out) {
  constexpr Member m = kMembers[R];
  static_assert(m.output == Output::kScalar && sizeof(T) == size_t(m.size));
  check_form<R, Loc>();
  if (!out || !loc.usable())
    return 0;
  Descriptor<Loc> d(loc);
  return dfd_get_type(d.get(), out, m.size, m.type) ? 1 : 0;
}

// The object of the attribute. The by-name form clears out first; the others
// leave it as it was when nothing is found. With changed_only an unchanged
// object is given back and out is NULL.
template <size_t R, class Loc> int get_object(const Loc &loc, void **out, int changed_only) {
  constexpr Member m = kMembers[R];
  static_assert(m.output == Output::kObject);
  check_form<R, Loc>();
  if (!out) {
    // A caller error: reported, and nothing is looked up or written.
    insist_failed(__FILE__, __LINE__, "val");
    return 0;
  }
  if (Loc::kForm == Form::kName)
    *out = nullptr;
  if (!loc.usable())
    return 0;
  uint32_t word = 0;
  {
    Descriptor<Loc> d(loc);
    if (!dfd_get_type(d.get(), &word, m.size, m.type))
      return 0;
  }
  void *o = reinterpret_cast<void *>(uintptr_t(word));
  // An absent attribute found through its schema default has no object:
  // that is not an object to hand out.
  if (!o)
    return 0;
  if (changed_only && !varnel_object_changed(o)) {
    if (hdr(o)->do_model != MODEL_ATTRIB)
      dax_release_object(&o);
    *out = nullptr;
    return 0;
  }
  *out = o;
  return 1;
}

template <size_t R, class Loc> int get_text(const Loc &loc, const char **out) {
  static_assert(kMembers[R].output == Output::kText);
  check_form<R, Loc>();
  if (!out || !loc.usable())
    return 0;
  Descriptor<Loc> d(loc);
  return dfd_get_string(d.get(), out) ? 1 : 0;
}

template <size_t R, class Loc> int get_text_into(const Loc &loc, char *buf, int size) {
  constexpr Member m = kMembers[R];
  static_assert(m.output == Output::kTextInto);
  check_form<R, Loc>();
  if (!buf || !loc.usable())
    return 0;
  Descriptor<Loc> d(loc);
  return dfd_get_type(d.get(), buf, size, m.type) ? 1 : 0;
}

// prefix_length NULL: the address member.
template <size_t R, class Loc>
int get_address(const Loc &loc, int *family, void *addr, int length, int *prefix_length) {
  static_assert(kMembers[R].output == Output::kAddress);
  check_form<R, Loc>();
  if (!family || !addr || length < 0 || !loc.usable())
    return 0;
  int unused = 0;
  Descriptor<Loc> d(loc);
  return dfd_get_ip(d.get(), family, addr, length, prefix_length ? prefix_length : &unused) ? 1 : 0;
}

template <size_t R, class Loc> int get_ipv4prefix(const Loc &loc, uint32_t *addr, uint32_t *mask) {
  constexpr Member m = kMembers[R];
  static_assert(m.output == Output::kIpv4Prefix && sizeof(ddl_ipprefix_t) == size_t(m.size));
  check_form<R, Loc>();
  if (!loc.usable())
    return 0;
  ddl_ipprefix_t p{};
  {
    Descriptor<Loc> d(loc);
    if (!dfd_get_type(d.get(), &p, m.size, m.type))
      return 0;
  }
  if (addr)
    *addr = p.ip_addr;
  if (mask)
    *mask = p.ip_mask;
  return 1;
}

template <size_t R, class Loc> int get_delim_addr(const Loc &loc, void *out, int length, int form) {
  static_assert(kMembers[R].output == Output::kDelimAddr);
  check_form<R, Loc>();
  if (!out || length < 0 || !loc.usable())
    return 0;
  Descriptor<Loc> d(loc);
  return dfd_get_delim_addr(d.get(), out, length, form) ? 1 : 0;
}

// The stored text "low-high", parsed (and reported when malformed) by the
// range parser. Each bound must fit the caller's 32-bit word.
template <size_t R, class Loc> int get_range(const Loc &loc, uint32_t *low, uint32_t *high) {
  constexpr Member m = kMembers[R];
  static_assert(m.output == Output::kRange);
  check_form<R, Loc>();
  if (!low || !high || !loc.usable())
    return 0;
  char text[m.size];
  {
    Descriptor<Loc> d(loc);
    if (!dfd_get_type(d.get(), text, m.size, m.type))
      return 0;
  }
  text[sizeof text - 1] = '\0';
  unsigned long lo = 0, hi = 0;
  if (!ddl_parse_range(text, &lo, &hi, 0) || lo > UINT32_MAX || hi > UINT32_MAX)
    return 0;
  *low = uint32_t(lo);
  *high = uint32_t(hi);
  return 1;
}

// Inactive and unsupported attributes are found too (lookup flags 0); an
// attribute that cannot be found counts as changed.
template <size_t R, class Loc> int get_is_changed(const Loc &loc) {
  static_assert(kMembers[R].output == Output::kIsChanged);
  check_form<R, Loc>();
  if (!loc.usable())
    return 1;
  Descriptor<Loc> d(loc, 0);
  if (!dfd_get_object(d.get()))
    return 1;
  return varnel_attribute_ischanged(d.get()->dfd_cursor) ? 1 : 0;
}

} // namespace tavix::varnel::access::getters

#endif
