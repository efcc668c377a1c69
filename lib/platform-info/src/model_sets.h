// Model-id sets that decide how routing engines and virtual-chassis members
// are named. Each set is named by the role its models share; the name
// formers, the name lists and the UI names test membership with in_models().
// One table per role, so a model that changes role changes in one place.
#ifndef TAVIX_LIB_PLATFORM_INFO_SRC_MODEL_SETS_H
#define TAVIX_LIB_PLATFORM_INFO_SRC_MODEL_SETS_H

#include <span>

#include "pi_internal.h"

namespace tavix::pinfo {

// kRoleNamedModels (engines named by role) is in product_ids.h: libdovar
// tests it too.

// Virtual-chassis platforms whose RE slots go beyond 1 and whose local
// chassis REs are listed as virtual-chassis members.
inline constexpr Range kVirtualChassisSet[] = {81,  83,  84,  93,  94,  96,  134, 135,
                                               136, 157, 158, 160, 162, 163, 164, 165,
                                               166, 168, 169, 175, 176, 178, 203, 204};

// Standalone chassis that, in a cluster, call every RE "node" N.
inline constexpr Range kClusterNamedModels[] = {34, 47, 50, 51, 86, 97, 167};

// Members whose RE is named like an FPC by the virtual-chassis former.
inline constexpr Range kFpcMemberModels[] = {
    {36, 44},   {75, 78}, 84,         87,  96,  100,        101,        107, 109,
    {112, 117}, 119,      125,        126, 136, {142, 148}, {157, 160}, 165, 166,
    168,        169,      {172, 175}, 177, 178, 203,        204};

// Members that run several packet engines per RE: with PFE AMP on, the RE
// keeps its "re" name.
inline constexpr Range kPfeAmpModels[] = {{142, 148}, 159};

// Members listed by their member name ("member" N is an FPC of the system).
inline constexpr Range kFpcNamedModels[] = {
    {35, 46}, {75, 78}, 84,         87,         91,  96,  100, 101, 107, 109, {111, 117}, 119, 125,
    126,      136,      {142, 148}, {157, 160}, 165, 166, 168, 169, 175, 178, 203,        204};

inline constexpr bool in_models(int model, std::span<const Range> set) {
  for (const Range &r : set)
    if (model >= r.lo && model <= r.hi)
      return true;
  return false;
}

// Models whose member list uses the plain member name: FPC-named or role-named.
inline constexpr bool member_named_model(int model) {
  return in_models(model, kFpcNamedModels) || in_models(model, kRoleNamedModels);
}

} // namespace tavix::pinfo

#endif
