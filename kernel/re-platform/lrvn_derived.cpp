// Derived tokens of composite next hops: one global L3 token for function
// 19, two global L3 tokens for function 14, two replication tokens for
// functions 1 and 9 (sub-type 2). In replica mode the master's values are
// taken over.
#include <kern/malloc.h>
#include <kern/systm.h>
#include <qkern/qrnh.h>
#include <qkern/qvt.h>
#include <string.h>

#include "halvor.h"

extern "C" {

MALLOC_DECLARE(M_RNH_TOKEN);

namespace {

// Function name shown in the allocation log lines.
const char kAlloc[] = "lrvn_derived_token_alloc";

// True when the group name appears anywhere in the composite's variable location string.
bool in_mesh_group(const struct rnh_comp *comp, const char *group) {
  return strstr(rnh_comp_get_variable_loc_start(comp), group) != NULL;
}

// Only the first dt_count values are released, so a partly filled record returns just what it
// took. A negative value goes back to the L3 pool, any other to the BUM pool.
void release_values(const struct lrvn_derived_tok *rec, uint32_t nh_id) {
  for (uint32_t i = 0; i < rec->dt_count; i++) {
    int32_t v = rec->dt_values[i];
    if (lrvn_ptok_log()) {
      log(LOG_INFO, "%s: Release token 0x%x for nh (id=%d)\n", "lrvn_derived_token_release",
          (uint32_t)v, (int)nh_id);
    }
    lrvn_token_dealloc((uint32_t)v, v < 0 ? LRVN_TOK_L3 : LRVN_TOK_BUM);
  }
}

} // namespace

int lrvn_derived_token_need_change(const struct rnh_comp *comp, int *flag) {
  int func = rnh_comp_get_func(comp);
  *flag = (func == 14 || func == 1) ? 0 : 1;
  return 0;
}

int lrvn_derived_token_alloc(const struct rnh_comp *comp, const struct lrvn_derived_tok *master,
                             struct lrvn_derived_tok **out) {
  *out = NULL;
  int func = rnh_comp_get_func(comp);
  int id = (int)comp->rc_nh_id;
  // Function 1 or mesh-flagged composites in either group get no token: 0 with *out NULL.
  if (func == 1 || (comp->rc_flags & RNH_COMP_F_MESH) != 0) {
    if (in_mesh_group(comp, "__all_ces__")) {
      log(LOG_INFO, "%s: No need to allocate token for rnh %d under mesh group  __all_ces__\n",
          kAlloc, id);
      return 0;
    }
    if (in_mesh_group(comp, "__ves__")) {
      log(LOG_INFO, "%s: No need to allocate token for rnh %d under __ves__\n", kAlloc, id);
      return 0;
    }
  }
  bool wanted =
      func == 1 || func == 14 || func == 19 || (func == 9 && rnh_comp_get_nhsubtype(comp) == 2);
  if (!wanted) {
    log(LOG_INFO, "%s: No need to allocate token for rnh %d with rnh composite func %d\n", kAlloc,
        id, func);
    return 0;
  }
  // Function 19 takes one token, 1, 9 and 14 take two.
  uint32_t count = func == 19 ? 1 : 2;
  int replica = qvt_chassis_replica;
  // In replica mode the master's record must match: a missing record or values give EINVAL, a
  // different count panics.
  if (replica) {
    if (master == NULL) {
      log(LOG_ERR, "%s: Master didn't pass the token for rnh %d\n", kAlloc, id);
      return EINVAL;
    }
    if (master->dt_count != count) {
      panic("Wrong number of tokens %d passed for rnh %d from master\n", (int)master->dt_count, id);
    }
    if (master->dt_values == NULL) {
      log(LOG_ERR, "%s: No hw token passed for rnh %d\n", kAlloc, id);
      return EINVAL;
    }
  }
  int type = (func == 14 || func == 19) ? LRVN_TOK_L3 : LRVN_TOK_BUM;
  // One allocation holds the header followed by count values; M_ZERO leaves dt_count 0, so
  // releasing before any token is taken returns nothing.
  auto *rec = static_cast<struct lrvn_derived_tok *>(malloc(
      sizeof(struct lrvn_derived_tok) + count * sizeof(int32_t), M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  if (rec == NULL) {
    log(LOG_ERR, "%s: Token couldn't be allocated for rnh %d\n", kAlloc, id);
    return ENOMEM;
  }
  rec->dt_values = reinterpret_cast<int32_t *>(rec + 1);
  for (uint32_t i = 0; i < count; i++) {
    // A replica asks for the index of the master's value in the same position; otherwise 0 is
    // passed in.
    uint32_t idx = replica ? lrvn_tok_index((uint32_t)master->dt_values[i], type) : 0;
    if (lrvn_token_alloc(lrvn_pe_count(), 1, type, &idx) != 0) {
      // Hand back what this call took: nobody else holds the record.
      release_values(rec, comp->rc_nh_id);
      free(rec, M_RNH_TOKEN);
      log(LOG_ERR, "%s: Token couldn't be allocated for rnh %d\n", kAlloc, id);
      return ENOMEM;
    }
    rec->dt_values[i] = (int32_t)lrvn_tok_value(lrvn_pe_count(), 1, type, idx);
    // Advanced after each success so the failure path releases exactly the tokens taken.
    rec->dt_count = i + 1;
  }
  *out = rec;
  return 0;
}

int lrvn_derived_token_release(struct lrvn_derived_tok *rec, uint32_t nh_id) {
  // A NULL record is accepted and returns 0.
  if (rec != NULL) {
    release_values(rec, nh_id);
    free(rec, M_RNH_TOKEN);
  }
  return 0;
}

int lrvn_derived_token_free(struct lrvn_derived_tok *rec, uint32_t nh_id) {
  return lrvn_derived_token_release(rec, nh_id);
}

} // extern "C"
