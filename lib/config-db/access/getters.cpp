// The exported typed getters: dax_get_<member>_by_name, _by_aid and _by_dap,
// each one instantiation of its output kind's template (getter_table.h) with
// the member's row and the lookup form. A scalar read allocates nothing: the
// descriptor, its cursor and every text scratch buffer live on the stack.
#include "getter_table.h"

using namespace tavix::varnel::access;
using namespace tavix::varnel::access::getters;

// Every form of one member whose output is a single word of ctype.
#define VARNEL_SCALAR_GETTERS(member, ctype)                                                       \
  extern "C" int dax_get_##member##_by_name(void *obj, const char *name, ctype *out) {             \
    return get_scalar<row(#member)>(ByName{obj, name}, out);                                       \
  }                                                                                                \
  extern "C" int dax_get_##member##_by_aid(void *obj, int aid, ctype *out) {                       \
    return get_scalar<row(#member)>(ByAid{obj, aid}, out);                                         \
  }                                                                                                \
  extern "C" int dax_get_##member##_by_dap(dap_t *dap, ctype *out) {                               \
    return get_scalar<row(#member)>(ByDap{dap}, out);                                              \
  }

// Each line below defines three exported functions. VARNEL_SCALAR_GETTERS(int, int32_t), for
// instance, gives dax_get_int_by_name, _by_aid and _by_dap, all reading row("int") through
// get_scalar. The member is stringized, so its spelling must match a row name. row runs at compile
// time because it is a template argument.
VARNEL_SCALAR_GETTERS(sbyte, int8_t)
VARNEL_SCALAR_GETTERS(short, int16_t)
VARNEL_SCALAR_GETTERS(int, int32_t)
VARNEL_SCALAR_GETTERS(int64, int64_t)
VARNEL_SCALAR_GETTERS(ubyte, uint8_t)
VARNEL_SCALAR_GETTERS(ushort, uint16_t)
VARNEL_SCALAR_GETTERS(uint, uint32_t)
VARNEL_SCALAR_GETTERS(uint64, uint64_t)
VARNEL_SCALAR_GETTERS(time, time_t)
VARNEL_SCALAR_GETTERS(toggle, ddl_toggle_t)

// The same read as uint, offered by attribute id only.
extern "C" int dax_get_ulong_by_aid(void *obj, int aid, uint32_t *out) {
  // Only the attribute-id form is defined for ulong, and it reads row "ulong", not row "uint",
  // even though its output is also uint32_t.
  return get_scalar<row("ulong")>(ByAid{obj, aid}, out);
}

// ---- By name ---------------------------------------------------------------------

extern "C" int dax_get_object_by_name(void *obj, const char *name, void **out, int changed_only) {
  // Each lookup form is brace-initialised from the call's own arguments: ByName carries the object
  // and the name, ByAid the object and the id, ByDap only the cursor. changed_only goes to the
  // template unchanged.
  return get_object<row("object")>(ByName{obj, name}, out, changed_only);
}
extern "C" int dax_get_string_by_name(void *obj, const char *name, const char **out) {
  // string hands back a pointer through out. stringr, below, copies into the caller's buf of size
  // bytes, through a different template and a different row.
  return get_text<row("string")>(ByName{obj, name}, out);
}
extern "C" int dax_get_stringr_by_name(void *obj, const char *name, char *buf, int size) {
  return get_text_into<row("stringr")>(ByName{obj, name}, buf, size);
}
extern "C" int dax_get_ipaddr_by_name(void *obj, const char *name, int *family, void *addr,
                                      int length) {
  // ipaddr and ipprefix share get_address. Apart from the row, the only difference is the nullptr
  // passed here in place of a prefix-length output.
  return get_address<row("ipaddr")>(ByName{obj, name}, family, addr, length, nullptr);
}
extern "C" int dax_get_ipprefix_by_name(void *obj, const char *name, int *family, void *addr,
                                        int length, int *prefix_length) {
  return get_address<row("ipprefix")>(ByName{obj, name}, family, addr, length, prefix_length);
}
extern "C" int dax_get_ipv4prefix_by_name(void *obj, const char *name, uint32_t *addr,
                                          uint32_t *mask) {
  // The three IPv4 prefix getters pass the same arguments to the same template, so what sets them
  // apart lies wholly in their rows.
  return get_ipv4prefix<row("ipv4prefix")>(ByName{obj, name}, addr, mask);
}
extern "C" int dax_get_ipv4prefixonly_by_name(void *obj, const char *name, uint32_t *addr,
                                              uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixonly")>(ByName{obj, name}, addr, mask);
}
extern "C" int dax_get_ipv4prefixmandatory_by_name(void *obj, const char *name, uint32_t *addr,
                                                   uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixmandatory")>(ByName{obj, name}, addr, mask);
}
extern "C" int dax_get_delim_addr_by_name(void *obj, const char *name, void *out, int length,
                                          int form) {
  // length and form pass through untouched, so their meaning is decided inside get_delim_addr.
  return get_delim_addr<row("delim_addr")>(ByName{obj, name}, out, length, form);
}
extern "C" int dax_get_range_by_name(void *obj, const char *name, uint32_t *low, uint32_t *high) {
  return get_range<row("range")>(ByName{obj, name}, low, high);
}
extern "C" int dax_is_changed_by_name(void *obj, const char *name) {
  // is_changed goes through a row and a template like the value getters, unlike is_configured
  // below.
  return get_is_changed<row("is_changed")>(ByName{obj, name});
}
// Configured and active in the object itself; defaults do not count.
extern "C" int dax_is_configured_by_name(void *obj, const char *name) {
  // The static_assert is checked at compile time and keeps the exported forms and the
  // is_configured row in agreement. The read itself bypasses the templates and calls
  // varnel_object_configured directly.
  static_assert(exists_in(kMembers[row("is_configured")], Form::kName));
  return varnel_object_configured(obj, name, 0);
}

// ---- By attribute id --------------------------------------------------------------

extern "C" int dax_get_object_by_aid(void *obj, int aid, void **out, int changed_only) {
  return get_object<row("object")>(ByAid{obj, aid}, out, changed_only);
}
extern "C" int dax_get_string_by_aid(void *obj, int aid, const char **out) {
  return get_text<row("string")>(ByAid{obj, aid}, out);
}
extern "C" int dax_get_stringr_by_aid(void *obj, int aid, char *buf, int size) {
  return get_text_into<row("stringr")>(ByAid{obj, aid}, buf, size);
}
extern "C" int dax_get_ipaddr_by_aid(void *obj, int aid, int *family, void *addr, int length) {
  return get_address<row("ipaddr")>(ByAid{obj, aid}, family, addr, length, nullptr);
}
extern "C" int dax_get_ipprefix_by_aid(void *obj, int aid, int *family, void *addr, int length,
                                       int *prefix_length) {
  return get_address<row("ipprefix")>(ByAid{obj, aid}, family, addr, length, prefix_length);
}
extern "C" int dax_get_ipv4prefix_by_aid(void *obj, int aid, uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefix")>(ByAid{obj, aid}, addr, mask);
}
extern "C" int dax_get_ipv4prefixonly_by_aid(void *obj, int aid, uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixonly")>(ByAid{obj, aid}, addr, mask);
}
extern "C" int dax_get_ipv4prefixmandatory_by_aid(void *obj, int aid, uint32_t *addr,
                                                  uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixmandatory")>(ByAid{obj, aid}, addr, mask);
}
extern "C" int dax_get_delim_addr_by_aid(void *obj, int aid, void *out, int length, int form) {
  return get_delim_addr<row("delim_addr")>(ByAid{obj, aid}, out, length, form);
}
extern "C" int dax_get_range_by_aid(void *obj, int aid, uint32_t *low, uint32_t *high) {
  return get_range<row("range")>(ByAid{obj, aid}, low, high);
}
extern "C" int dax_is_changed_by_aid(void *obj, int aid) {
  return get_is_changed<row("is_changed")>(ByAid{obj, aid});
}
// The id here is the child's position in the schema node (the internal id),
// never seen through a package's external-id map.
extern "C" int dax_is_configured_by_aid(void *obj, int aid) {
  // This is the same compile-time check as in the name form, here for the attribute-id form.
  static_assert(exists_in(kMembers[row("is_configured")], Form::kAid));
  // Only the low byte of aid is used, so 300 is read as 44. An id whose low byte equals
  // ByAid::kNone returns 0 without reaching the object.
  if (uint8_t(aid) == ByAid::kNone)
    return 0;
  return varnel_object_configured_aid(obj, uint8_t(aid), 0);
}

// ---- By cursor --------------------------------------------------------------------

extern "C" int dax_get_object_by_dap(dap_t *dap, void **out, int changed_only) {
  // The cursor forms take no object. The template gets everything it needs from dap.
  return get_object<row("object")>(ByDap{dap}, out, changed_only);
}
extern "C" int dax_get_string_by_dap(dap_t *dap, const char **out) {
  return get_text<row("string")>(ByDap{dap}, out);
}
extern "C" int dax_get_stringr_by_dap(dap_t *dap, char *buf, int size) {
  // buf and size come straight from the caller and reach the template unchanged.
  return get_text_into<row("stringr")>(ByDap{dap}, buf, size);
}
extern "C" int dax_get_ipaddr_by_dap(dap_t *dap, int *family, void *addr, int length) {
  return get_address<row("ipaddr")>(ByDap{dap}, family, addr, length, nullptr);
}
extern "C" int dax_get_ipprefix_by_dap(dap_t *dap, int *family, void *addr, int length,
                                       int *prefix_length) {
  return get_address<row("ipprefix")>(ByDap{dap}, family, addr, length, prefix_length);
}
extern "C" int dax_get_ipv4prefix_by_dap(dap_t *dap, uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefix")>(ByDap{dap}, addr, mask);
}
extern "C" int dax_get_ipv4prefixonly_by_dap(dap_t *dap, uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixonly")>(ByDap{dap}, addr, mask);
}
extern "C" int dax_get_ipv4prefixmandatory_by_dap(dap_t *dap, uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixmandatory")>(ByDap{dap}, addr, mask);
}
extern "C" int dax_get_delim_addr_by_dap(dap_t *dap, void *out, int length, int form) {
  return get_delim_addr<row("delim_addr")>(ByDap{dap}, out, length, form);
}
extern "C" int dax_get_range_by_dap(dap_t *dap, uint32_t *low, uint32_t *high) {
  return get_range<row("range")>(ByDap{dap}, low, high);
}
extern "C" int dax_is_changed_by_dap(dap_t *dap) {
  return get_is_changed<row("is_changed")>(ByDap{dap});
}
// The current attribute's name, owned by the schema (valid while open).
extern "C" int dax_get_name_by_dap(dap_t *dap, const char **out) {
  // Returns 0 and leaves out untouched when the cursor, out or the cursor's attribute node is
  // null. Otherwise it returns 1 without going through any template or row.
  if (!dap || !out || !dap->dap_attr.da_node)
    return 0;
  *out = ddl_node_name(dap->dap_attr.da_node);
  return 1;
}
