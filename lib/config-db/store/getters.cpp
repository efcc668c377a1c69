// Typed attribute getters: a cursor's value read into a C variable of the
// attribute's type, whether it is absent (the schema default applies),
// stored natively at the type's width, or stored as text to be converted
// (identifiers inside groups, variable values).
#include <string.h>

#include <string>

#include "addr.h"
#include "ddl_store.h"
#include "ddl_types.h"
#include "store_internal.h"

using namespace tavix::varnel;

namespace {

int get(void *out, db_attribute_t *c, int code, size_t width) {
  if (!c || !c->da_node || c->da_node->dn_type != code)
    return 0;
  ddl_node_t *n = c->da_node;
  uint32_t flags = 0;
  if (!c->da_object) {
    const char *d = static_cast<const char *>(ddl_sptr(&n->dn_default));
    return d && ddl_type_from_string_flags(n, out, n->dn_value_size, &flags, d, nullptr, 0) == 0;
  }
  void *o = c->da_object;
  int length = 0;
  const void *v = dom_row(o)->dm_value(o, n, &length);
  if (!v)
    return 0;
  if (!ddl_need_string_convert(o)) {
    // Values of these types are stored at their width exactly; anything else
    // is refused rather than read past or half read.
    if (size_t(length) != width)
      return 0;
    memcpy(out, v, width);
    return 1;
  }
  uint32_t render = DTF_READ_FORM | ((ddl_object_flags(o) & DOF_TEXT_VALUE) ? DTF_NO_RANGE : 0);
  int t = text_type(o, n);
  if (t < 0 || t >= TYPE_COUNT || !type_info[t].ti_to_length)
    return 0;
  int tl = 0;
  if (type_info[t].ti_to_length(n, v, &tl, render) != 0 || tl <= 0)
    return 0;
  std::string text(size_t(tl) + 1, '\0');
  if (db_attr_value_string(o, n, text.data(), int(text.size()), render) != 0)
    return 0;
  uint32_t conv = render & DTF_NO_RANGE;
  return ddl_type_from_string_flags(n, out, n->dn_value_size, &conv, text.c_str(), nullptr, 0) == 0;
}

} // namespace

extern "C" int ddl_need_string_convert(const void *o) {
  if (!o)
    return 0;
  uint64_t f = ddl_object_flags(o);
  ddl_node_t *n = ddl_node_by_id(obj(o)->do_id);
  if ((f & DOF_INGROUPS) && node_has(n, DNF_IDENTMATCH))
    return 1;
  int m = obj(o)->do_model;
  return (f & DOF_TEXT_VALUE) && (m == MODEL_ATTRIB || m == MODEL_DYNATT);
}

#define GETTER(name, ctype, code)                                                                  \
  extern "C" int name(ctype *out, db_attribute_t *c) {                                             \
    return get(out, c, code, sizeof(ctype));                                                       \
  }
GETTER(db_attribute_sbyte, int8_t, TYPE_SBYTE)
GETTER(db_attribute_ubyte, uint8_t, TYPE_UBYTE)
GETTER(db_attribute_short, int16_t, TYPE_SHORT)
GETTER(db_attribute_ushort, uint16_t, TYPE_USHORT)
GETTER(db_attribute_sint, int32_t, TYPE_SINT)
GETTER(db_attribute_uint, uint32_t, TYPE_UINT)
GETTER(db_attribute_sint64, int64_t, TYPE_SINT64)
GETTER(db_attribute_uint64, uint64_t, TYPE_UINT64)
GETTER(db_attribute_toggle, uint8_t, TYPE_TOGGLE)
GETTER(db_attribute_time, int64_t, TYPE_TIME)
GETTER(db_attribute_mpls_label, uint32_t, TYPE_MPLS_LABEL)
#undef GETTER

extern "C" int ddl_ip_parse_flags(int type) {
  switch (type) {
  case TYPE_IPPREFIX:
  case TYPE_IPPREFIX_ONLY:
  case TYPE_IPV4PREFIX:
  case TYPE_IPV4PREFIX_ONLY:
  case TYPE_IPV6PREFIX:
  case TYPE_IPV6PREFIX_ONLY:
    return PIA_PREFIX;
  case TYPE_IPPREFIX_MANDATORY:
  case TYPE_IPV4PREFIX_MANDATORY:
  case TYPE_IPV6PREFIX_MANDATORY:
    return PIA_PREFIX | PIA_LEN_MANDATORY;
  case TYPE_IPADDR:
  case TYPE_IPV4ADDR:
  case TYPE_IPV6ADDR:
    return 0;
  default:
    return -1;
  }
}

// Fill byte of the address area db_attribute_ipprefix hands to the parser.
constexpr int kAddressFill = 0x30;

extern "C" int db_attribute_ipprefix(uint32_t *family, void *addr, uint32_t size, uint32_t *plen,
                                     db_attribute_t *c) {
  if (!c || !c->da_node || !family || !addr || !plen)
    return 0;
  int mode = ddl_ip_parse_flags(c->da_node->dn_type);
  if (mode < 0)
    return 0;
  char text[1024];
  int n = db_attribute_string(text, sizeof text, c);
  if (n < 0 || n > int(sizeof text))
    return 0;
  *family = 0;
  *plen = 0;
  // The address area is filled with '0' bytes (0x30) before the parse, as
  // readers of the bytes past a short (IPv4) address expect.
  memset(addr, kAddressFill, size);
  int fam = 0, has_len = 0, len = 0, has_mask = 0;
  uint8_t mask[16];
  if (parse_ipaddr(&fam, text, uint32_t(mode), addr, int(size), &has_len, &len, &has_mask, mask,
                   sizeof mask, nullptr, 0) != 0)
    return 0;
  *family = uint32_t(fam);
  *plen = uint32_t(len);
  return 1;
}

extern "C" void *db_attribute_next_element(void *db, void *ctn, void *prev, int flags) {
  if (!ctn)
    return nullptr;
  const dom_model_t *r = dom_row(ctn);
  void *e = prev ? r->dm_next_element(db, ctn, prev, nullptr, 0, nullptr, 0)
                 : r->dm_first_element(db, ctn, nullptr, 0, nullptr, 0);
  while (e && (flags & 1) && node_has(ddl_node_by_id(obj(e)->do_id), DNF_PLACEHOLDER)) {
    void *n = r->dm_next_element(db, ctn, e, nullptr, 0, nullptr, 0);
    ddl_free_if_groups(e);
    e = n;
  }
  return e;
}
