// Typed getters by walk variable and the walk helpers: inside a callback of a
// list walk, a query or an object walk, the values of the objects the walk
// bound to query variables, the identifiers of the element being reported
// (also of a deleted one, which exists only as its deletion record's key),
// and the parent of an object on the walk's stack.
#include "getter_table.h"

using namespace tavix::varnel::access;
using namespace tavix::varnel::access::getters;

namespace tavix::varnel::access::getters {

// By walk variable: the object the walk bound to var (none: nothing found;
// NULL walk data: the configuration root), the attribute by name. The
// descriptor takes both holds on that object and gives them back; the getter
// takes none of its own.
struct ByDwd {
  static constexpr Form kForm = Form::kDwd;
  dwd_t *dwd;
  const char *var;
  const char *name;
  bool usable() const { return true; }
  void prepare(dfd_t &d) const {
    d.dfd_dwd = dwd;
    d.dfd_var = dwd ? var : nullptr;
    d.dfd_name = name;
    d.dfd_object = nullptr;
  }
};

} // namespace tavix::varnel::access::getters

#define VARNEL_DWD_SCALAR(member, ctype)                                                           \
  extern "C" int dax_get_##member##_by_dwd(dwd_t *dwd, const char *var, const char *name,          \
                                           ctype *out) {                                           \
    return get_scalar<row(#member)>(ByDwd{dwd, var, name}, out);                                   \
  }

VARNEL_DWD_SCALAR(sbyte, int8_t)
VARNEL_DWD_SCALAR(short, int16_t)
VARNEL_DWD_SCALAR(int, int32_t)
VARNEL_DWD_SCALAR(int64, int64_t)
VARNEL_DWD_SCALAR(ubyte, uint8_t)
VARNEL_DWD_SCALAR(ushort, uint16_t)
VARNEL_DWD_SCALAR(uint, uint32_t)
VARNEL_DWD_SCALAR(uint64, uint64_t)
VARNEL_DWD_SCALAR(time, time_t)
VARNEL_DWD_SCALAR(toggle, ddl_toggle_t)

extern "C" int dax_get_object_by_dwd(dwd_t *dwd, const char *var, const char *name, void **out,
                                     int changed_only) {
  return get_object<row("object")>(ByDwd{dwd, var, name}, out, changed_only);
}
extern "C" int dax_get_string_by_dwd(dwd_t *dwd, const char *var, const char *name,
                                     const char **out) {
  return get_text<row("string")>(ByDwd{dwd, var, name}, out);
}
extern "C" int dax_get_stringr_by_dwd(dwd_t *dwd, const char *var, const char *name, char *buf,
                                      int size) {
  return get_text_into<row("stringr")>(ByDwd{dwd, var, name}, buf, size);
}
extern "C" int dax_get_ipaddr_by_dwd(dwd_t *dwd, const char *var, const char *name, int *family,
                                     void *addr, int length) {
  return get_address<row("ipaddr")>(ByDwd{dwd, var, name}, family, addr, length, nullptr);
}
extern "C" int dax_get_ipprefix_by_dwd(dwd_t *dwd, const char *var, const char *name, int *family,
                                       void *addr, int length, int *prefix_length) {
  return get_address<row("ipprefix")>(ByDwd{dwd, var, name}, family, addr, length, prefix_length);
}
extern "C" int dax_get_ipv4prefix_by_dwd(dwd_t *dwd, const char *var, const char *name,
                                         uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefix")>(ByDwd{dwd, var, name}, addr, mask);
}
extern "C" int dax_get_ipv4prefixonly_by_dwd(dwd_t *dwd, const char *var, const char *name,
                                             uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixonly")>(ByDwd{dwd, var, name}, addr, mask);
}
extern "C" int dax_get_ipv4prefixmandatory_by_dwd(dwd_t *dwd, const char *var, const char *name,
                                                  uint32_t *addr, uint32_t *mask) {
  return get_ipv4prefix<row("ipv4prefixmandatory")>(ByDwd{dwd, var, name}, addr, mask);
}
extern "C" int dax_get_delim_addr_by_dwd(dwd_t *dwd, const char *var, const char *name, void *out,
                                         int length, int form) {
  return get_delim_addr<row("delim_addr")>(ByDwd{dwd, var, name}, out, length, form);
}
extern "C" int dax_get_range_by_dwd(dwd_t *dwd, const char *var, const char *name, uint32_t *low,
                                    uint32_t *high) {
  return get_range<row("range")>(ByDwd{dwd, var, name}, low, high);
}

// ---- Walk helpers --------------------------------------------------------------

// The variable's object with a view reference (no pool hold): give it back
// with ddl_clear_ref.
extern "C" int dax_get_object_by_dwd_var(dwd_t *dwd, const char *var, void **out,
                                         int changed_only) {
  void *o = dwd_get_var_dop(dwd, var);
  if (!o || !out)
    return 0;
  if (changed_only && !varnel_object_changed(o))
    return 0;
  *out = ddl_make_ref(o);
  return 1;
}

namespace {

// The identifier steps shared by the plain and the detailed form: a live
// element through `live`, a deleted one through `deleted`.
template <class Live, class Deleted>
int by_dwd_ident(dwd_t *d, const char *var, char *buf, bool test_key_len, Live live,
                 Deleted deleted) {
  if (!d)
    return 0;
  switch (d->dwd_walk) {
  case 2: // query
    if (var && (!d->dwd_name || strcmp(var, d->dwd_name) != 0)) {
      void *o = dwd_get_var_dop(d, var);
      if (!o || !buf)
        return 0;
      return live(o);
    }
    if (d->dwd_key_len == 0)
      return 0;
    return deleted();
  case 1: // list walk
    if (d->dwd_change == 1 || d->dwd_change == 2)
      return buf ? live(d->dwd_element) : 0;
    if (d->dwd_change == 3) {
      if (test_key_len && d->dwd_key_len == 0)
        return 0;
      return deleted();
    }
    return 0;
  default:
    return 0;
  }
}

} // namespace

extern "C" int dax_get_stringr_by_dwd_ident(dwd_t *d, const char *var, int n, char *buf, int size) {
  return by_dwd_ident(
      d, var, buf, true, [&](void *o) { return dax_get_stringr_by_ident(o, n, buf, size); },
      [&] {
        return ddop_get_ident(d->dwd_list, static_cast<const char *>(d->dwd_key), d->dwd_key_len, n,
                              buf, size)
                   ? 1
                   : 0;
      });
}

extern "C" int dax_get_stringr_by_dwd_ident_detail(dwd_t *d, const char *var, int n, char *buf,
                                                   int size, char *name, int name_size) {
  return by_dwd_ident(
      d, var, buf, false,
      [&](void *o) { return dax_get_stringr_by_ident_detail(o, n, buf, size, name, name_size); },
      [&] {
        return ddop_get_ident_detail(d->dwd_list, static_cast<ddop_entry_t *>(d->dwd_deleted),
                                     static_cast<const char *>(d->dwd_key), d->dwd_key_len, n, buf,
                                     size, name, name_size)
                   ? 1
                   : 0;
      });
}

// A parent found on the walk's stack carries a view reference only (give it
// back with ddl_clear_ref); one from dax_get_parent carries both holds (give
// it back with dax_release_object).
extern "C" int dax_get_parent_by_dwd(dwd_t *d, void *o, void **out) {
  if (!out)
    return 0;
  *out = nullptr;
  if (!d || !o)
    return 0;
  for (int j = int(d->dwd_depth) - 1; j >= 1 && j < DWD_MAX_DEPTH; j--) {
    if (d->dwd_stack[j] != o)
      continue;
    int at = dax_is_element(o) ? j - 2 : j - 1;
    if (at < 0)
      break;
    *out = ddl_make_ref(d->dwd_stack[at]);
    return *out ? 1 : 0;
  }
  *out = dax_get_parent(o);
  return *out ? 1 : 0;
}
