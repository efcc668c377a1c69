// Token lists of next hops: a record of 12 bytes, three 32-bit words in
// network order whose second is the token value, and their release (L3
// next-hop tokens once the hardware no longer uses them, L2 ones at once).
#include <kern/malloc.h>
#include <kern/systm.h>
#include <string.h>

#include "halvor.h"

extern "C" {

MALLOC_DECLARE(M_RNH_TOKEN);

namespace {

constexpr uint32_t kListLen = 12;

uint32_t list_value(const struct lrvn_tok_list *list) {
  const uint8_t *p = list->tl_data + 4;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void list_free(struct lrvn_tok_list **listp) {
  free((*listp)->tl_data, M_RNH_TOKEN);
  free(*listp, M_RNH_TOKEN);
  *listp = NULL;
}

} // namespace

struct lrvn_tok_list *lrvn_tok_list_make(uint32_t value, uint32_t nh_id) {
  auto *list = static_cast<struct lrvn_tok_list *>(
      malloc(sizeof(struct lrvn_tok_list), M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  if (list == NULL) {
    log(LOG_ERR, "%s: No memory for nh %d\n", "lrvn_tok_list_make", (int)nh_id);
    return NULL;
  }
  list->tl_data = static_cast<uint8_t *>(malloc(kListLen, M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  if (list->tl_data == NULL) {
    log(LOG_ERR, "%s: No memory for nh %d token info\n", "lrvn_tok_list_make", (int)nh_id);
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

int lrvn_qpf_nh_l2_token_free(struct lrvn_tok_list **listp, uint32_t nh_id) {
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

int lrvn_qpf_nh_token_destroy(struct lrvn_tok_list **listp, uint32_t nh_id, int nh_type) {
  if (nh_type == 63) {
    return lrvn_qpf_nh_l2_token_free(listp, nh_id);
  }
  if (listp == NULL || *listp == NULL || (*listp)->tl_len != kListLen ||
      (*listp)->tl_data == NULL) {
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

} // extern "C"
