// Which object models the read API and the groups library treat alike: the
// rows of the access layer's predicates and the counted view models.
#ifndef VARNEL_GROUPS_MODEL_TRAITS_H
#define VARNEL_GROUPS_MODEL_TRAITS_H

#include "ddl_store.h"

namespace varnel::groups {

struct ModelKind {
  bool attribute, object, element, container, counted_view;
};

// Indexed by MODEL_*; row 0 and rows past MODEL_MAX are nothing.
inline constexpr ModelKind kModelKinds[MODEL_MAX + 1] = {
    {},                                 // 0
    {true, false, false, false, false}, // ATTRIB
    {false, true, false, false, false}, // SIMPLE
    {false, false, true, false, false}, // BASELT
    {false, false, false, true, false}, // BASCTN
    {false, false, true, false, false}, // ORDELT
    {false, false, false, true, false}, // ORDCTN
    {false, false, true, false, false}, // MULELT
    {false, false, false, true, false}, // MULCTN
    {false, false, true, false, false}, // LNGELT
    {false, false, false, true, false}, // LNGCTN
    {false, true, false, false, true},  // GRPSMP
    {false, false, true, false, true},  // GRPELT
    {false, false, false, true, true},  // GRPCTN
    {false, false, false, true, false}, // DIFFCTN
    {false, true, false, false, true},  // DYNSMP
    {false, false, true, false, true},  // DYNELT
    {false, false, false, true, true},  // DYNCTN
    {true, false, false, false, true},  // DYNATT
    {false, true, false, false, false}, // PGRPSMP
    {false, false, true, false, false}, // PGRPELT
    {false, false, false, true, false}, // PGRPCTN
    {false, true, false, false, true},  // MERSMP
    {false, false, true, false, true},  // MERELT
    {false, false, false, true, true},  // MERCTN
    {},                                 // 25
};

inline const ModelKind &model_kind(int m) {
  return kModelKinds[m >= 0 && m <= MODEL_MAX ? m : 0];
}
inline bool model_is_counted_view(int m) {
  return model_kind(m).counted_view;
}
inline bool model_is_groups_view(int m) {
  return m >= MODEL_GRPSMP && m <= MODEL_GRPCTN;
}
inline bool model_is_pgroups_view(int m) {
  return m >= MODEL_PGRPSMP && m <= MODEL_PGRPCTN;
}
inline bool model_is_dynamic_view(int m) {
  return m >= MODEL_DYNSMP && m <= MODEL_DYNATT;
}
inline bool model_is_merge_view(int m) {
  return m >= MODEL_MERSMP && m <= MODEL_MERCTN;
}

} // namespace varnel::groups

#endif
