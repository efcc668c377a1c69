// Field descriptors of the dax_ getters: one descriptor names the attribute
// (by name, by id, or through a walk variable), the routines here find it,
// check the wanted type and deliver the value as text, in internal form, as
// an object, as an address or as the raw stored text. A scalar read
// allocates nothing: texts are rendered into a stack buffer of up to 1024
// bytes. dfd_get_string hands out one process-wide text buffer, static at
// 1024 bytes and grown on the heap for longer texts; the next call reuses it.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "access_internal.h"
#include "addr.h"
#include "ddl_util.h"
#include "model_traits.h"

using namespace tavix::varnel::access;
using tavix::varnel::model_is_element;

namespace {

constexpr int kScratch = 1024;
constexpr uint32_t kParseVariable = 0x800;

char g_static_text[kScratch];
char *g_text = g_static_text; // the shared text buffer
int g_text_cap = kScratch;

const char *default_text(const ddl_node_t *node) {
  return static_cast<const char *>(ddl_sptr(&node->dn_default));
}

// Length of the text form with its terminator: of the value, or of the
// node's default without an object. False when it cannot be measured.
bool text_length(ddl_node_t *node, void *o, uint32_t flags, int *length) {
  if (!o) {
    const char *d = default_text(node);
    if (!d)
      return false;
    *length = int(strlen(d)) + 1;
    return true;
  }
  int vlen = 0;
  const void *v = dom_row(o)->dm_value(o, node, &vlen);
  const ddl_type_info_t *t = dax_type_ops(o, node, flags);
  return v && t && t->ti_to_length && t->ti_to_length(node, v, length, flags) == 0;
}

// The text of the attribute, through the interface-alias map for interfaces.
int string_of(ddl_node_t *node, void *o, uint32_t flags, char *buf, int size) {
  int r = dax_get_str_val(node, o, flags, buf, size);
  if (r && is_type_interface(node->dn_type) && varnel_get_if_alias_fp())
    ifalias_to_ifl(buf, buf, size, ddl_check_only(), varnel_get_if_alias_fp());
  return r;
}

// Renders the value as text with a buffer of the measured size: on the
// stack up to kScratch bytes.
class Rendered {
public:
  bool render(ddl_node_t *node, void *o) {
    int tl = 0;
    if (!text_length(node, o, DTF_READ_FORM, &tl) || tl <= 0)
      return false;
    if (tl > kScratch) {
      heap_.resize(size_t(tl));
      text_ = heap_.data();
    }
    return dax_value_text(o, node, text_, tl, DTF_READ_FORM) == 0;
  }
  const char *text() const { return text_; }

private:
  char stack_[kScratch];
  char *text_ = stack_;
  std::vector<char> heap_;
};

// Strips "<name>:" of the keyword-less node (or choice) the stored value
// begins with; children are tried depth first, in order.
const char *strip_keyword(const ddl_node_t *node, const char *text, int depth = 0) {
  if (!node || depth > 16)
    return nullptr;
  if (node_has(node, DNF_NOKEYWORD) || node->dn_type == TYPE_CHOICE) {
    const char *name = ddl_node_name(node);
    size_t n = name ? strlen(name) : 0;
    if (n && strncmp(text, name, n) == 0 && text[n] == ':')
      return text + n + 1;
    return nullptr;
  }
  for (ddl_node_t *c = ddl_node_children(const_cast<ddl_node_t *>(node)); c && c->dn_name; c++)
    if (const char *rest = strip_keyword(c, text, depth + 1))
      return rest;
  return nullptr;
}

} // namespace

extern "C" void dfd_init(dfd_t *d) {
  memset(d, 0, sizeof *d);
  d->dfd_aid = 255;
  d->dfd_dap.dap_aid = -1;
  d->dfd_dap.dap_aid_mode = -1;
  d->dfd_type = 0xffff;
  d->dfd_node_aid = 255;
  d->dfd_lookup_flags = 1;
}

extern "C" int dfd_get_object(dfd_t *d) {
  if (!d)
    return 0;
  if (d->dfd_cursor)
    return 1;
  if (d->dfd_dwd) {
    void *o = dwd_get_var_dop(d->dfd_dwd, d->dfd_var);
    if (!o)
      return 0;
    unhold(d->dfd_object);
    d->dfd_object = hold(o);
  } else if (!d->dfd_object) {
    d->dfd_object = varnel_get_root();
  }
  if (!d->dfd_object)
    return 0;
  int found = 0;
  if (d->dfd_name)
    found =
        varnel_attribute_by_name_ex(d->dfd_object, d->dfd_name, &d->dfd_dap, d->dfd_lookup_flags);
  else if (d->dfd_aid != 255)
    found = varnel_attribute_by_aid_ex(d->dfd_object, d->dfd_aid, &d->dfd_dap, d->dfd_lookup_flags);
  // Only a positioned cursor is remembered: asking again retries the lookup.
  if (found)
    d->dfd_cursor = &d->dfd_dap;
  return found;
}

extern "C" void *dfd_invalidate(dfd_t *d) {
  if (!d)
    return nullptr;
  if (d->dfd_cursor == &d->dfd_dap) {
    varnel_attribute_invalidate(&d->dfd_dap);
    d->dfd_cursor = nullptr;
  }
  unhold(d->dfd_object);
  d->dfd_object = nullptr;
  return nullptr;
}

extern "C" int dfd_get_type(dfd_t *d, void *buf, int size, int type) {
  if (!dfd_get_object(d))
    return 0;
  // The caller's cursor for a read by cursor, else the embedded one.
  ddl_node_t *node = d->dfd_cursor->dap_attr.da_node;
  void *o = d->dfd_cursor->dap_attr.da_object;
  if (!node)
    return 0; // a cursor that is not positioned names no attribute
  d->dfd_type = node->dn_type;
  d->dfd_node_aid = node->dn_aid;
  int effective = node->dn_type == TYPE_OBJREF ? int(TYPE_OBJECT) : int(node->dn_type);
  if (type != TYPE_STRING && type != TYPE_OBJECT && type != effective)
    return 0;
  if (type == TYPE_STRING)
    return string_of(node, o, d->dfd_string_flags, static_cast<char *>(buf), size);
  return dfd_get_value(node, o, buf, size, type);
}

extern "C" int dax_get_str_val(ddl_node_t *node, void *o, uint32_t flags, char *buf, int size) {
  if (!node || !buf)
    return 0;
  if (size > 0)
    buf[0] = '\0';
  flags |= DTF_READ_FORM;
  int need = 0;
  if (!text_length(node, o, flags, &need))
    return 1; // nothing to render: the empty text
  if (need > size)
    return 0;
  return dax_value_text(o, node, buf, size, flags) == 0;
}

extern "C" int dfd_get_value(ddl_node_t *node, void *o, void *buf, int size, int type) {
  if (!node || !buf)
    return 0;
  if (type == TYPE_OBJECT) {
    if (size < int(sizeof(uint32_t)))
      return 0;
    uint32_t word = uint32_t(uintptr_t(o));
    memcpy(buf, &word, sizeof word);
    if (o && hdr(o)->do_model != MODEL_ATTRIB)
      hold(o); // given back with dax_release_object
    return 1;
  }
  uint32_t pflags = 0;
  if (!o) {
    const char *d = default_text(node);
    return d && ddl_type_from_string_flags(node, buf, size, &pflags, d, nullptr, 0) == 0;
  }
  bool text_form = type >= 0 && type < TYPE_COUNT && (type_info[type].ti_flags & TF_RAW_COPY);
  if (text_form || !ddl_need_string_convert(o)) {
    int vlen = 0;
    const void *v = dom_row(o)->dm_value(o, node, &vlen);
    if (!v || vlen > size)
      return 0;
    memcpy(buf, v, size_t(vlen));
    return 1;
  }
  Rendered r;
  if (!r.render(node, o))
    return 0;
  if (ddl_object_is_variable(o))
    pflags = kParseVariable;
  return ddl_type_from_string_flags(node, buf, size, &pflags, r.text(), nullptr, 0) == 0;
}

extern "C" int dfd_get_ip(dfd_t *d, int *family, void *addr, int length, int *prefix_length) {
  char text[kScratch];
  if (!family || !addr || !prefix_length || !dfd_get_type(d, text, sizeof text, TYPE_STRING))
    return 0;
  int flags = ddl_ip_parse_flags(d->dfd_type);
  if (flags < 0)
    return 0;
  *family = 0;
  *prefix_length = 0;
  memset(addr, 0x30, size_t(length));
  int has_length = 0, plen = 0, has_mask = 0;
  uint8_t mask[16];
  if (parse_ipaddr(family, text, uint32_t(flags), addr, length, &has_length, &plen, &has_mask, mask,
                   sizeof mask, nullptr, 0) != 0)
    return 0;
  *prefix_length = plen;
  return 1;
}

extern "C" int dfd_get_delim_addr(dfd_t *d, void *out, int length, int form) {
  char text[kScratch];
  if (!out || !dfd_get_type(d, text, sizeof text, TYPE_STRING))
    return 0;
  if (d->dfd_type != TYPE_FC_ADDR && d->dfd_type != TYPE_WWN)
    return 0;
  auto *bytes = static_cast<uint8_t *>(out);
  int r = form == 'x' ? parse_delim_hex_addr(text, bytes, nullptr, 0, length)
                      : parse_delim_dec_addr(text, bytes, nullptr, 0, length);
  return r == 0;
}

extern "C" int dfd_get_string(dfd_t *d, const char **out) {
  if (!out || !dfd_get_object(d))
    return 0;
  int need = 0;
  if (!dax_get_size_by_dap(d->dfd_cursor, d->dfd_string_flags, &need))
    return 0;
  if (need > g_text_cap) {
    if (g_text != g_static_text)
      free(g_text);
    g_text = static_cast<char *>(malloc(size_t(need)));
    if (!g_text) {
      g_text = g_static_text;
      g_text_cap = kScratch;
      return 0;
    }
    g_text_cap = need;
  } else if (need < kScratch && g_text != g_static_text) {
    free(g_text);
    g_text = g_static_text;
    g_text_cap = kScratch;
  }
  int r = dfd_get_type(d, g_text, g_text_cap, TYPE_STRING);
  if (r)
    *out = g_text;
  return r;
}

extern "C" int dfd_string_capacity(void) {
  return g_text_cap;
}

extern "C" int dax_get_size_by_dap(dap_t *dap, uint32_t flags, int *size) {
  if (!dap || !size)
    return 0;
  ddl_node_t *node = dap->dap_attr.da_node;
  void *o = dap->dap_attr.da_object;
  if (!node)
    return 0;
  return text_length(node, o, flags | DTF_READ_FORM, size);
}

extern "C" int dax_get_raw_val(ddl_node_t *node, void *o, char *buf, int *length) {
  if (!node || !buf || !length)
    return 0;
  int cap = *length;
  *length = 0;
  int need = 0;
  if (!text_length(node, o, DTF_READ_FORM, &need) || cap < need)
    return 0;
  const char *text;
  size_t tlen;
  if (o) {
    int vlen = 0;
    text = static_cast<const char *>(dom_row(o)->dm_value(o, node, &vlen));
    if (!text)
      return 0;
    tlen = strnlen(text, size_t(vlen > 0 ? vlen : 0));
  } else {
    text = default_text(node); // no object: the default text is the value
    tlen = strlen(text);
  }
  std::string_view value(text, tlen);
  std::string stripped;
  if (!value.empty()) {
    stripped.assign(value);
    if (const char *rest = strip_keyword(node, stripped.c_str()))
      stripped.erase(0, size_t(rest - stripped.c_str()));
    value = stripped;
  }
  // A quoted text loses its two quotes (and its length the two bytes).
  if (value.size() > 1 && value.front() == '"' && value.find('"', 1) == value.size() - 1)
    value = value.substr(1, value.size() - 2);
  // The stored value may be longer than its text form measured above: the
  // copy stays within the caller's buffer.
  size_t with_nul = value.size() + 1;
  if (with_nul > size_t(cap))
    return 0;
  memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  *length = int(with_nul);
  return 1;
}

extern "C" int dax_get_option_by_name(void *o, const char *name, const char **out) {
  dfd_t d;
  dfd_init(&d);
  d.dfd_object = hold(o);
  d.dfd_name = name;
  d.dfd_string_flags = 0x20;
  int r = dfd_get_string(&d, out);
  dfd_invalidate(&d);
  return r;
}

namespace {
int nth_ident(void *elt, int n, char *buf, int size, char *name, int name_size) {
  if (!elt || n < 0 || !model_is_element(hdr(elt)->do_model))
    return 0;
  dap_t d;
  dax_init_dap(&d);
  d.dap_aid_mode = -2; // internal ids
  int seen = 0, r = 0;
  while (varnel_attribute_next(elt, &d)) {
    ddl_node_t *node = d.dap_attr.da_node;
    if (!node_has(node, DNF_IDENTMATCH))
      continue;
    if (seen++ == n) {
      r = string_of(node, d.dap_attr.da_object, 0, buf, size);
      if (name && name_size > 0)
        snprintf(name, size_t(name_size), "%s", ddl_node_name(node));
      break;
    }
  }
  varnel_attribute_invalidate(&d);
  return r;
}
} // namespace

extern "C" int dax_get_stringr_by_ident(void *elt, int n, char *buf, int size) {
  return nth_ident(elt, n, buf, size, nullptr, 0);
}

extern "C" int dax_get_stringr_by_ident_detail(void *elt, int n, char *buf, int size, char *name,
                                               int name_size) {
  return nth_ident(elt, n, buf, size, name, name_size);
}

extern "C" void *dwd_get_var_dop(dwd_t *dwd, const char *name) {
  if (!dwd || !name)
    return nullptr;
  for (uint32_t i = 0; i < dwd->dwd_var_count && i < DWD_MAX_VARS; i++)
    if (dwd->dwd_vars[i].dv_name && strcmp(dwd->dwd_vars[i].dv_name, name) == 0)
      return dwd->dwd_vars[i].dv_object;
  return nullptr;
}

extern "C" int dax_get_query_dop(dwd_t *dwd, const char *name, void **out) {
  void *o = dwd_get_var_dop(dwd, name);
  if (!o || !out)
    return 0;
  *out = hold(o);
  return 1;
}

extern "C" const char *dwd_get_variable(dwd_t *dwd) {
  return dwd ? dwd->dwd_name : nullptr;
}
