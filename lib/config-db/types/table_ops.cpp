// Entry selection and the length helpers of the value-type table.
#include "conv_util.h"

using namespace tavix::varnel;

// A null node selects the none entry. Under DTF_GROUPS, an identifier-matching node whose own and
// referenced node both lack DNF_ONESET takes a glob entry, the variable one if DTF_VARIABLE is
// set; otherwise DTF_VARIABLE selects the variable entry for models 1 and 18 only, and every other
// case takes the node's own type, an out-of-range type falling back to none.
extern "C" const ddl_type_info_t *ddl_type_entry_for(const ddl_node_t *node, uint32_t flags) {
  if (!node)
    return &type_info[TYPE_NONE];
  if (flags & DTF_GROUPS) {
    const ddl_node_t *ref = ddl_node_ref(node);
    bool oneset = (node->dn_flags & DNF_ONESET) || (ref && (ref->dn_flags & DNF_ONESET));
    if (ddl_node_flag(node, DNF_IDENTMATCH) && !oneset)
      return &type_info[(flags & DTF_VARIABLE) ? int(TYPE_GLOB_VARIABLE) : int(TYPE_GROUP_GLOB)];
  }
  if ((flags & DTF_VARIABLE) && (node->dn_model == 1 || node->dn_model == 18))
    return &type_info[TYPE_VARIABLE];
  return &type_info[node->dn_type < TYPE_COUNT ? int(node->dn_type) : int(TYPE_NONE)];
}

extern "C" int dt_from_length(const ddl_type_info_t *entry, ddl_node_t *node, const char *text,
                              uint32_t *flags, int *length) {
  // An enumerated string node with children is sized by the enumeration's converter whatever entry
  // was chosen, but only when text is given.
  if (text && has_children(node) && (type_flags_of(node) & TF_ENUM))
    return ddl_type_from_length_string_enum(node, text, flags, length);
  if (!entry || !entry->ti_from_length)
    return 1;
  return entry->ti_from_length(node, text, flags, length);
}

extern "C" int ddl_type_from_length(ddl_node_t *node, const char *text, uint32_t *flags,
                                    int *length) {
  // Null flags count as no flags when the entry is chosen.
  return dt_from_length(ddl_type_entry_for(node, flags ? *flags : 0), node, text, flags, length);
}

// The unit wildcard's table size says 2 while its value is a 32-bit word; the
// stored length is the word's, so a copy by this length keeps the high bits.
extern "C" int ddl_type_data_length(const ddl_node_t *node, const void *value) {
  // A null node or out-of-range type gives 0; text types give strlen + 1, or 0 for a null value;
  // other types give the table size.
  if (!node || node->dn_type >= TYPE_COUNT)
    return 0;
  const ddl_type_info_t &e = type_info[node->dn_type];
  if (e.ti_flags & TF_TEXT)
    return value ? int(strlen(static_cast<const char *>(value))) + 1 : 0;
  if (node->dn_type == TYPE_INTERFACE_UNIT_WILDCARD)
    return 4;
  return int(e.ti_size);
}

extern "C" int ddl_type_canonicalize(ddl_node_t *node, const char *text, char *dst, int dst_size) {
  uint32_t flags = 0;
  int length = 0;
  // flags and length are scratch values here; any nonzero result from ddl_canonical_form becomes
  // 1.
  return ddl_canonical_form(node, text, &flags, &length, dst, dst_size, nullptr, 0) ? 1 : 0;
}
