/*
 * Fakes of the platform kernel's composite next hops as the forwarding-token
 * code queries them: function, sub-type, flags and the variable location
 * text. Tests fill the records.
 *
 * Leaves out: the composite next hops' members, their anchors and the
 * kernel's next-hop tables.
 */
#ifndef TAVIX_QKERN_QRNH_H
#define TAVIX_QKERN_QRNH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The composite belongs to a mesh group (its variable location names it). */
#define RNH_COMP_F_MESH 0x1

struct rnh_comp {
  uint32_t rc_nh_id;
  int rc_func;
  int rc_subtype;
  uint32_t rc_flags;
  const char *rc_varloc; /* NULL: none */
};

int rnh_comp_get_func(const struct rnh_comp *comp);
int rnh_comp_get_nhsubtype(const struct rnh_comp *comp);
/* The variable location text ("" when none). */
const char *rnh_comp_get_variable_loc_start(const struct rnh_comp *comp);

#ifdef __cplusplus
}
#endif

#endif
