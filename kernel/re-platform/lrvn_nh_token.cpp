// Tokens of next hops and bridge domains: which interface takes a local or
// a global token, next-hop token lists (12 bytes, three 32-bit words in
// network order whose second is the token value), IRB next hops that follow
// their underlying L2 interface, and the release of L3 next-hop tokens,
// deferred until the routing-socket state machine confirms the hardware no
// longer uses them (L2 ones go at once). Callers hold the network lock.
#include <kern/malloc.h>
#include <kern/systm.h>
#include <net/if_pfe.h>
#include <net/rnh.h>
#include <qkern/qnh.h>
#include <qkern/qvt.h>
#include <string.h>

#include "halvor.h"

extern "C" {

MALLOC_DECLARE(M_RNH_TOKEN);

namespace {

constexpr uint32_t kListLen = 12;
// Next-hop types that take an L3 token; the family and the next-hop type
// of L2 next hops, which take none (or an L2 one).
constexpr int kNhTypeUnicast = 2, kNhTypeUnilist = 6;
constexpr int kFamilyL2 = 63, kNhTypeL2 = 63;
// Interface type codes: IRB, bridge domains without a token, and the
// kinds whose tokens are always global.
constexpr int kIfTypeIrb = 80, kIfTypeNoBdToken = 64;
constexpr int kGlobalIfTypes[] = {7, 8, 9, 37, 67};
// Each PE owns 40960 hardware indexes (low 24 bits of the index).
constexpr uint32_t kHwIndexMask = 0xFFFFFF, kHwIndexesPerPe = 40960;
// Interface-state request kind of a next-hop token release.
constexpr int kReqTokenRelease = 45;

// The payload of a deferred release.
struct token_unref {
  struct rnh_tok_list *tu_list;
  uint32_t tu_nh_id;
  int tu_nh_type;
};

// Which part of a list could not be allocated.
enum class ListFail { none, record, info };

struct rnh_tok_list *list_alloc(uint32_t value, ListFail *fail) {
  *fail = ListFail::none;
  auto *list = static_cast<struct rnh_tok_list *>(
      malloc(sizeof(struct rnh_tok_list), M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  if (list == NULL) {
    *fail = ListFail::record;
    return NULL;
  }
  list->tl_data = static_cast<uint8_t *>(malloc(kListLen, M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  if (list->tl_data == NULL) {
    *fail = ListFail::info;
    free(list, M_RNH_TOKEN);
    return NULL;
  }
  list->tl_len = kListLen;
  uint8_t *p = list->tl_data + 4;
  p[0] = (uint8_t)(value >> 24);
  p[1] = (uint8_t)(value >> 16);
  p[2] = (uint8_t)(value >> 8);
  p[3] = (uint8_t)value;
  return list;
}

bool list_valid(const struct rnh_tok_list *list) {
  return list != NULL && list->tl_len == kListLen && list->tl_data != NULL;
}

uint32_t list_value(const struct rnh_tok_list *list) {
  const uint8_t *p = list->tl_data + 4;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void list_free(struct rnh_tok_list **listp) {
  free((*listp)->tl_data, M_RNH_TOKEN);
  free(*listp, M_RNH_TOKEN);
  *listp = NULL;
}

} // namespace

struct rnh_tok_list *lrvn_tok_list_make(uint32_t value, uint32_t nh_id) {
  ListFail fail;
  struct rnh_tok_list *list = list_alloc(value, &fail);
  if (fail == ListFail::record) {
    log(LOG_ERR, "%s: No memory for nh %d\n", "lrvn_tok_list_make", (int)nh_id);
  } else if (fail == ListFail::info) {
    log(LOG_ERR, "%s: No memory for nh %d token info\n", "lrvn_tok_list_make", (int)nh_id);
  }
  return list;
}

int lrvn_qpf_nh_l2_token_free(struct rnh_tok_list **listp, uint32_t nh_id) {
  const char *fn = "lrvn_qpf_nh_l2_token_free";
  if (listp == NULL || *listp == NULL) {
    log(LOG_ERR, "%s: No token list for nh id %u \n", fn, nh_id);
    return 0;
  }
  if ((*listp)->tl_len != kListLen) {
    log(LOG_ERR, "%s: Invalid token len %u for nh id %u \n", fn, (*listp)->tl_len, nh_id);
    return 0;
  }
  if ((*listp)->tl_data == NULL) {
    log(LOG_ERR, "%s: Invalid token for nh id %u \n", fn, nh_id);
    return 0;
  }
  lrvn_token_dealloc(list_value(*listp), LRVN_TOK_L2);
  list_free(listp);
  return 0;
}

int lrvn_qpf_nh_token_destroy(struct rnh_tok_list **listp, uint32_t nh_id, int nh_type) {
  if (nh_type == kNhTypeL2) {
    return lrvn_qpf_nh_l2_token_free(listp, nh_id);
  }
  if (listp == NULL || !list_valid(*listp)) {
    log(LOG_ERR, "%s: Invalid token list for nh %d to free\n", "lrvn_qpf_nh_token_destroy",
        (int)nh_id);
    return EINVAL;
  }
  uint32_t value = list_value(*listp);
  if (lrvn_ptok_log()) {
    log(LOG_INFO, "%s: Release token 0x%x for nh (id=%d)\n", "lrvn_rnh_hw_token_release", value,
        (int)nh_id);
  }
  int err = lrvn_token_dealloc(value, LRVN_TOK_L3);
  list_free(listp);
  return err;
}

int lrvn_qpf_ifbd_token_free(uint32_t value) {
  return lrvn_token_dealloc(value, LRVN_TOK_L2);
}

// ---- which token an interface takes ----

int lrvn_ifl_token_global(struct ifl *ifl, int *pe_id) {
  int code = ifl_type_code(ifl);
  bool global =
      is_aggregate_ifl(ifl) || ifl_is_ep(ifl) || (code == kIfTypeIrb && !lrvn_irb_local());
  for (int t : kGlobalIfTypes) {
    global = global || code == t;
  }
  if (global) {
    *pe_id = lrvn_pe_count();
    return 1;
  }
  *pe_id = (int)((ifl_hw_index(ifl) & kHwIndexMask) / kHwIndexesPerPe);
  return 0;
}

namespace {

const char *ifl_name(const struct ifl *ifl) {
  return ifl->ifl_ifd != NULL ? ifl->ifl_ifd->if_xname : "";
}

// The master's token list of the replicated operation in progress.
const struct rnh_tok_list *master_list(void) {
  struct rtcb *rc = tavix_get_current_rtcb();
  return rc != NULL ? rc->rc_tokens : NULL;
}

// Allocates a token of type for ifl (index given in replica mode) and
// makes its list; the token goes back when the list cannot be made
// (ENOMEM with *no_list set).
int token_for_ifl(struct ifl *ifl, int type, uint32_t index, int replica, uint32_t nh_id,
                  struct rnh_tok_list **out, bool *no_list) {
  *no_list = false;
  int pe;
  int global = lrvn_ifl_token_global(ifl, &pe);
  int err = lrvn_token_alloc_replica(pe, global, type, &index, replica);
  if (err != 0) {
    return err;
  }
  uint32_t value = lrvn_tok_value(pe, global, type, index);
  *out = lrvn_tok_list_make(value, nh_id);
  if (*out == NULL) {
    *no_list = true;
    lrvn_token_dealloc(value, type);
    return ENOMEM;
  }
  return 0;
}

// Hands an L3 list to the routing-socket state machine, which calls back
// once the hardware is done with it. Without memory for the request the
// token goes back at once: a token kept forever would shrink the space.
void defer_release(struct rnh *nh, struct rnh_tok_list *list) {
  if (list == NULL) {
    return;
  }
  struct rts_ifstate_req *req =
      rts_ifstate_substruct_request(kReqTokenRelease, sizeof(token_unref));
  if (req != NULL) {
    auto *tu = static_cast<token_unref *>(req->rq_data);
    tu->tu_list = list;
    tu->tu_nh_id = nh->nh_id;
    tu->tu_nh_type = nh->nh_type;
    if (rts_rt_ifstate_change_for_type(nh->nh_rt, req, lrvn_token_unref_done) == 0) {
      return;
    }
    rts_ifstate_req_free(req);
  }
  log(LOG_ERR, "%s: Cannot defer the token release of nh (id=%d); released now\n",
      "lrvn_token_unref", (int)nh->nh_id);
  lrvn_qpf_nh_token_destroy(&list, nh->nh_id, nh->nh_type);
}

} // namespace

void lrvn_token_unref_done(struct rts_ifstate_req *req) {
  auto *tu = static_cast<token_unref *>(req->rq_data);
  lrvn_qpf_nh_token_destroy(&tu->tu_list, tu->tu_nh_id, tu->tu_nh_type);
}

// ---- next-hop tokens ----

int lrvn_qpf_nh_token_init(struct rnh *nh, int replica, const struct rnh_tok_list *master) {
  const char *fn = "lrvn_qpf_nh_token_init";
  if (nh == NULL) {
    return EINVAL;
  }
  int id = (int)nh->nh_id;
  if (nh->nh_type != kNhTypeUnicast && nh->nh_type != kNhTypeUnilist) {
    log(LOG_DEBUG, "%s: RNH (id=%d) of type %d doesn't need token\n", fn, id, nh->nh_type);
    return 0;
  }
  if (nh->nh_family == kFamilyL2) {
    log(LOG_DEBUG, "%s: RNH (id=%d) with family %d doesn't need token\n", fn, id, nh->nh_family);
    return 0;
  }
  if ((nh->nh_flags & RNH_F_PRIVATE) != 0) {
    log(LOG_DEBUG, "%s: RNH (id=%d) is a private nexthop; no token needed\n", fn, id);
    return 0;
  }
  struct ifl *ifl = nh->nh_ifl;
  if (ifl == NULL) {
    log(LOG_ERR, "%s: RNH (id=%d) has no logical interface\n", fn, id);
    return EINVAL;
  }
  if (ifl_type_code(ifl) == kIfTypeIrb) {
    auto *l2 = static_cast<struct ifl *>(itable32_lookup(ifl_itable, nh->nh_l2_ifl_idx));
    if (l2 == NULL || nh->nh_l2_ifl_idx == 0) {
      log(LOG_NOTICE, "%s: IRB ifl %s.%d has no l2 ifl, rnh (id=%d) type=%d\n", fn, ifl_name(ifl),
          (int)ifl->ifl_unit, id, nh->nh_type);
      if (lrvn_irb_local()) {
        return 0;
      }
    } else if (lrvn_irb_local()) {
      ifl = l2;
    }
  }
  uint32_t index = 0;
  if (replica) {
    if (!list_valid(master)) {
      log(LOG_ERR, "%s: Backup token (%d) NULL, rnh index %d\n", fn, replica, id);
      return EINVAL;
    }
    index = lrvn_tok_index(list_value(master), LRVN_TOK_L3);
  }
  if (lrvn_ptok_log()) {
    log(LOG_INFO, "%s: Allocate token for rnh (id=%d) on ifl (%s.%d)\n", fn, id, ifl_name(ifl),
        (int)ifl->ifl_unit);
  }
  struct rnh_tok_list *list = NULL;
  bool no_list;
  int err = token_for_ifl(ifl, LRVN_TOK_L3, index, replica, nh->nh_id, &list, &no_list);
  if (no_list) {
    log(LOG_ERR, "%s: Can not allocate token list memory (err=%d) for rnh (id=%d)\n", fn, err, id);
  }
  if (err != 0) {
    return err;
  }
  nh->nh_tokens = list;
  return 0;
}

int lrvn_qpf_nh_token_change(struct rnh *nh, uint32_t new_l2_ifl_idx) {
  const char *fn = "lrvn_qpf_nh_token_change";
  if (nh == NULL) {
    return EINVAL;
  }
  if (!lrvn_irb_local() || nh->nh_ifl == NULL || ifl_type_code(nh->nh_ifl) != kIfTypeIrb) {
    return 0;
  }
  int id = (int)nh->nh_id;
  if (nh->nh_rt == NULL) {
    log(LOG_ERR, "%s: No route for nh (id=%d)\n", fn, id);
    return EINVAL;
  }
  if (new_l2_ifl_idx == 0) {
    defer_release(nh, nh->nh_tokens);
    nh->nh_tokens = NULL;
    nh->nh_l2_ifl_idx = 0;
    return 0;
  }
  int replica = qvt_chassis_replica;
  if (new_l2_ifl_idx == nh->nh_l2_ifl_idx && !replica) {
    return 0;
  }
  if (lrvn_ptok_log()) {
    log(LOG_INFO,
        "%s: Token change for nh (id=%d), irb ifl (idx=%d) underlying l2 ifl (idx=%d), new l2 ifl "
        "(idx=%d)\n",
        fn, id, (int)nh->nh_ifl->ifl_index, (int)nh->nh_l2_ifl_idx, (int)new_l2_ifl_idx);
  }
  auto *l2 = static_cast<struct ifl *>(itable32_lookup(ifl_itable, new_l2_ifl_idx));
  if (l2 == NULL) {
    log(LOG_NOTICE, "%s: IRB ifl %s.%d has no l2 ifl, rnh (id=%d) type=%d\n", fn,
        ifl_name(nh->nh_ifl), (int)nh->nh_ifl->ifl_unit, id, nh->nh_type);
    return EINVAL;
  }
  uint32_t index = 0;
  if (replica) {
    const struct rnh_tok_list *master = master_list();
    if (!list_valid(master)) {
      log(LOG_ERR, "%s: Backup does not have the tokn info for nh (idx=%d)\n", fn, id);
      return EINVAL;
    }
    index = lrvn_tok_index(list_value(master), LRVN_TOK_L3);
  }
  struct rnh_tok_list *list = NULL;
  bool no_list;
  int err = token_for_ifl(l2, LRVN_TOK_L3, index, replica, nh->nh_id, &list, &no_list);
  if (err != 0) {
    log(LOG_ERR, "%s: Token change failed for rnh %d, err(%d)\n", fn, id, err);
    return err;
  }
  struct rnh_tok_list *old = nh->nh_tokens;
  nh->nh_tokens = list;
  nh->nh_l2_ifl_idx = new_l2_ifl_idx;
  defer_release(nh, old);
  return 0;
}

// ---- L2 next-hop and bridge-domain tokens ----

int lrvn_qpf_nh_l2_token_alloc(struct rnh *nh) {
  const char *fn = "lrvn_qpf_nh_l2_token_alloc";
  if (nh == NULL) {
    return EINVAL;
  }
  int replica = qvt_chassis_replica;
  uint32_t index = 0;
  if (replica) {
    const struct rnh_tok_list *master = master_list();
    if (!list_valid(master)) {
      uint32_t len = master != NULL ? master->tl_len : 0;
      uint32_t value =
          master != NULL && master->tl_data != NULL && len >= 8 ? list_value(master) : 0;
      log(LOG_ERR, "%s: Invalid token (len=%u, value=%u) on backup RE for nh %u\n", fn, len, value,
          nh->nh_id);
      return EINVAL;
    }
    index = lrvn_tok_index(list_value(master), LRVN_TOK_L2);
  }
  int pe = lrvn_pe_count();
  int err = lrvn_token_alloc_replica(pe, 1, LRVN_TOK_L2, &index, replica);
  if (err != 0) {
    return err;
  }
  uint32_t value = lrvn_tok_value(pe, 1, LRVN_TOK_L2, index);
  ListFail fail;
  struct rnh_tok_list *list = list_alloc(value, &fail);
  if (list == NULL) {
    if (fail == ListFail::record) {
      log(LOG_ERR, "%s: No token list memory for nh %u\n", fn, nh->nh_id);
    } else {
      log(LOG_ERR, "%s: No token info memory for nh %u\n", fn, nh->nh_id);
    }
    lrvn_token_dealloc(value, LRVN_TOK_L2);
    return ENOMEM;
  }
  nh->nh_tokens = list;
  return 0;
}

int lrvn_qpf_ifbd_token_alloc(struct ifl *ifl, uint32_t *value) {
  const char *fn = "lrvn_qpf_ifbd_token_alloc";
  if (ifl == NULL || value == NULL) {
    return EINVAL;
  }
  uint32_t given = *value;
  *value = 0;
  if (lrvn_ptok_log()) {
    log(LOG_INFO, "%s: Allocate IFBD token for ifl (%s.%d)\n", fn, ifl_name(ifl),
        (int)ifl->ifl_unit);
  }
  if (ifl_type_code(ifl) == kIfTypeNoBdToken) {
    return 0;
  }
  const struct vpls_aux_entry *aux = vpls_aux_lookup(ifl->ifl_index);
  bool wanted = (aux != NULL && (aux->va_flags & VPLS_AUX_F_NEED_TOKEN) != 0) || ifl_is_ep(ifl) ||
                ifl_is_ep_lag(ifl);
  if (!wanted) {
    return 0;
  }
  int replica = qvt_chassis_replica;
  uint32_t index = replica ? lrvn_tok_index(given, LRVN_TOK_L2) : 0;
  int pe;
  int global = lrvn_ifl_token_global(ifl, &pe);
  int err = lrvn_token_alloc_replica(pe, global, LRVN_TOK_L2, &index, replica);
  if (err != 0) {
    return err;
  }
  *value = lrvn_tok_value(pe, global, LRVN_TOK_L2, index);
  return 0;
}

} // extern "C"
