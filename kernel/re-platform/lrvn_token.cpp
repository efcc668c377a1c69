// Forwarding-token allocator: hardware tokens for next hops, bridge domains
// and replication, handed out from three per-type spaces. A token is local
// to one packet engine (PE) or global to all of them; local index i and
// global index space - 1 - i name the same hardware slot, so the two ends of
// a space exclude each other. Combined counters cap tokens and hardware
// words globally and per PE. Callers hold the network lock (write side:
// every entry point asserts it); the sysctl handlers take it themselves.
#include <stdarg.h>
#include <kern/lock.h>
#include <kern/malloc.h>
#include <kern/sysctl.h>
#include <kern/systm.h>
#include <qkern/qvt.h>

#include "halvor.h"

extern "C" {

// M_RNH_TOKEN tags every allocation in this file: the per-PE counter arrays, the per-type PE
// arrays and the sysctl text buffer.
MALLOC_DEFINE(M_RNH_TOKEN, "rnh_token", "forwarding-token records");

namespace {

// kTypeName and lrvn_tok_range are indexed directly by the type value, so a type must lie in
// 0..kTypes-1 before either is touched; each public entry point checks this first.
constexpr int kTypes = 3;
// The low 20 bits of an L2 or L3 token value hold the index, and a local value carries its PE id
// from bit 20 up. For example, PE 3 with index 5 gives 5 | 3 << 20 = 0x300005.
constexpr uint32_t kIndexMask = 0xFFFFF;
// Indexes a local L2 or L3 space may hold: those below the PE id's bits.
constexpr int kMaxSpace = kIndexMask + 1;
// Bit 31 marks a global L2/L3 value; its low bits hold the mirrored slot space - 1 - index, not
// the index itself.
constexpr uint32_t kGlobalBit = 0x80000000u;
const char *const kTypeName[kTypes] = {"L2", "L3", "BUM"};
const char kAlloc[] = "lrvn_token_alloc";

// One PE's share of one token type: its bitmap of held local indexes and how many are set. BUM
// entries get no bitmap, and their bv stays null from M_ZERO.
struct lrvn_pe_tok_t {
  uint32_t count;
  struct bitvector *bv;
};

// One token type: the global bitmap and count, plus pe, an array of max(pe_count, 1) per-PE
// entries.
struct lrvn_tok_range_t {
  uint32_t global_count;
  struct bitvector *global_bv;
  lrvn_pe_tok_t *pe;
};

lrvn_tok_range_t lrvn_tok_range[kTypes];
// Both arrays are indexed by PE id and summed over L2 and L3 local tokens. Global tokens, reserved
// or allocated, raise only glb_tok_cnt and glb_tok_words.
int *pe_tok_cnt;   // combined tokens per PE
int *pe_tok_words; // combined words per PE
int glb_tok_cnt, glb_tok_words;
// Set once by lrvn_tok_init and used as the length of every per-PE array.
int pe_count;
bool tok_inited;

// Limits, read-only after boot (tunables), and the switches.
int max_l2_space = 106496, max_l3_space = 106496, max_bum_space = 106496;
int max_global_tokens = 106496, max_pe_tokens = 106496;
int max_global_words = 311296, max_pe_words = 311296;
// ptok_log turns on the info-level trace of allocations and deallocations. low_threshold and
// high_threshold are percentages read by lrvn_qpf_token_lim_check, where 0 selects a built-in
// default.
int ptok_log, irb_local, low_threshold, high_threshold;

struct sysctl_ctx_list tok_ctx;

// An L3 token costs 3 hardware words, while L2 and BUM cost 2. For example, one local L2 and one
// local L3 on PE 0 add 5 to pe_tok_words[0].
int words_of(int type) {
  return type == LRVN_TOK_L3 ? 3 : 2;
}

// Lowers a counter by n, never below 0.
void lower(int *v, int n) {
  *v = *v > n ? *v - n : 0;
}
// The unsigned counterpart of lower for the per-type counts, stepping down by one and stopping at
// 0.
void lower_u(uint32_t *v) {
  if (*v > 0) {
    (*v)--;
  }
}

// A nonzero result is either EEXIST or whatever bv_set_bit returns, and every caller treats any
// nonzero value as failure.
int set_fresh_bit(struct bitvector *bv, uint32_t index) {
  if (bv_test_bit(bv, index)) {
    return EEXIST; // a held index is never handed out twice
  }
  return bv_set_bit(bv, index);
}

// A failed allocation: log, zero the index, 12 or 22.
int fail(uint32_t *index, int err) {
  *index = 0;
  // Any error other than EINVAL is reported as ENOMEM, including ENOENT from a replica collision.
  // Allocation callers therefore see only EINVAL or ENOMEM, apart from the 1 returned before init.
  return err == EINVAL ? EINVAL : ENOMEM;
}

// The combined limits of one PE and the global ones; each refusal is
// logged with the kind of allocation ("Local" or "Global") it stops. The
// global allocation's per-PE lines spell "limt".
bool pe_room(int pe, const char *kind, const char *tn) {
  const char *limit = kind[0] == 'L' ? "limit" : "limt";
  // Both limits are tested before the increment with >=, so the count can reach the limit exactly
  // but never pass it. The word limit can be overshot by one token: an L3 request at 311295 of
  // 311296 words passes and leaves 311298.
  if (pe_tok_cnt[pe] >= max_pe_tokens) {
    log(LOG_ERR,
        "%s: Combined token usage on PE (id=%d) has exceeded the %s %d. %s allocation failed "
        "for type %s.\n",
        kAlloc, pe, limit, max_pe_tokens, kind, tn);
    return false;
  }
  if (pe_tok_words[pe] >= max_pe_words) {
    log(LOG_ERR,
        "%s: Combined token words usage on PE (id=%d) has exceeded the %s %d. %s allocation "
        "failed for type %s.\n",
        kAlloc, pe, limit, max_pe_words, kind, tn);
    return false;
  }
  return true;
}

bool global_room(const char *kind, const char *tn) {
  // The same pre-increment test applies to the global totals. A local allocation consults these
  // totals but never raises them.
  if (glb_tok_cnt >= max_global_tokens) {
    log(LOG_ERR,
        "%s: Combined global token usage has exceeded the limit %d. %s allocation failed for "
        "type %s.\n",
        kAlloc, max_global_tokens, kind, tn);
    return false;
  }
  if (glb_tok_words >= max_global_words) {
    log(LOG_ERR,
        "%s: Combined global token words usage has exceeded the limit %d. %s allocation failed "
        "for type %s.\n",
        kAlloc, max_global_words, kind, tn);
    return false;
  }
  return true;
}

// The steps run in a fixed order: PE limits, index choice, global limits, mirror conflict, then
// bit set. Every counter is raised only after the bit is set, so each failure path leaves the
// counts untouched.
int alloc_local(int pe, int type, uint32_t *index, int replica) {
  const char *tn = kTypeName[type];
  uint32_t space = lrvn_get_tok_limit(type);
  if (!pe_room(pe, "Local", tn)) {
    return fail(index, ENOMEM);
  }
  lrvn_pe_tok_t *p = &lrvn_tok_range[type].pe[pe];
  // A replica must take the index supplied in *index. Otherwise the first index bv_ffr reports is
  // used, and any result at or past the space is treated as "no free token".
  uint32_t i = replica ? *index : bv_ffr(p->bv);
  if (i >= space) {
    log(LOG_ERR, "%s: No free token for PE (id=%d) for type %s\n", kAlloc, pe, tn);
    return fail(index, ENOMEM);
  }
  if (!global_room("Local", tn)) {
    return fail(index, ENOMEM);
  }
  struct bitvector *gbv = lrvn_tok_range[type].global_bv;
  // Local index i shares its hardware slot with global index space - 1 - i; with space 106496,
  // local 5 collides with global 106490. On a collision a fresh allocation moves to the next
  // candidate above i and retests, while a replica fails with ENOENT.
  while (bv_test_bit(gbv, space - 1 - i)) {
    int err = replica ? ENOENT : bv_ffr_within_range(p->bv, i + 1, space - 1, &i);
    if (err != 0) {
      log(LOG_ERR,
          "%s: Token %d in use for global allocation. Allocation failed for type %s on PE "
          "(id=%d).\n",
          kAlloc, (int)i, tn, pe);
      return fail(index, err);
    }
  }
  // For a replica this also rejects an index the PE already holds.
  if (set_fresh_bit(p->bv, i) != 0) {
    log(LOG_ERR, "%s: Local token allocation failed on PE (id=%d) for the type %s\n", kAlloc, pe,
        tn);
    return fail(index, ENOMEM);
  }
  pe_tok_cnt[pe]++;
  pe_tok_words[pe] += words_of(type);
  p->count++;
  *index = i;
  if (ptok_log) {
    // For the trace, lrvn_tok_value folds the PE id into the logged value.
    log(LOG_INFO, "%s: Finish alloc token 0x%x, type %s, pe_id %d, %s\n", kAlloc,
        lrvn_tok_value(pe, 0, type, i), tn, pe, "local");
  }
  return 0;
}

// A global L2/L3 index g uses slot space - 1 - g on every PE, so it must be free on all of them.
// BUM has no per-PE bitmaps and skips that check.
int alloc_global(int type, uint32_t *index, int replica) {
  const char *tn = kTypeName[type];
  uint32_t space = lrvn_get_tok_limit(type);
  if (!global_room("Global", tn)) {
    return fail(index, ENOMEM);
  }
  lrvn_tok_range_t *r = &lrvn_tok_range[type];
  uint32_t g = replica ? *index : bv_ffr(r->global_bv);
  if (g >= space) {
    log(LOG_ERR, "%s: Global token %s space is full\n", kAlloc, tn);
    return fail(index, ENOMEM);
  }
  if (type != LRVN_TOK_BUM && pe_count > 0) {
    for (int pe = 0; pe < pe_count; pe++) {
      // A global allocation is refused if any single PE sits at its combined limits, even though
      // the PE counters are not raised.
      if (!pe_room(pe, "Global", tn)) {
        return fail(index, ENOMEM);
      }
    }
    // Setting pe to -1 restarts the scan at PE 0 after g moves, so the final g is checked against
    // every PE. For example, with space 106496, g = 0 is rejected while any PE holds local 106495.
    for (int pe = 0; pe < pe_count; pe++) {
      if (!bv_test_bit(r->pe[pe].bv, space - 1 - g)) {
        continue;
      }
      int err = replica ? ENOENT : bv_ffr_within_range(r->global_bv, g + 1, space - 1, &g);
      if (err != 0) {
        log(LOG_ERR, "%s: Global token %d in use by PE (id=%d). Allocation failed for type %s.\n",
            kAlloc, (int)g, pe, tn);
        return fail(index, err);
      }
      pe = -1; // a new index: examine every PE again
    }
  }
  if (set_fresh_bit(r->global_bv, g) != 0) {
    log(LOG_ERR, "%s: Global token allocation failed for type %s\n", kAlloc, tn);
    return fail(index, ENOMEM);
  }
  // BUM tokens count here as well, adding 2 words each.
  glb_tok_cnt++;
  glb_tok_words += words_of(type);
  r->global_count++;
  *index = g;
  if (ptok_log) {
    // lrvn_tok_value ignores the PE id for global values, so pe_count appears only as the printed
    // pe_id.
    log(LOG_INFO, "%s: Finish alloc token 0x%x, type %s, pe_id %d, %s\n", kAlloc,
        lrvn_tok_value(pe_count, 1, type, g), tn, pe_count, "global");
  }
  return 0;
}

// Reserves a local index on every PE at initialisation; panics on failure.
void reserve_local(int type, uint32_t index) {
  // The index is set on every PE's bitmap and counted in both the per-type and combined per-PE
  // counters, exactly as a local allocation would be.
  for (int pe = 0; pe < pe_count; pe++) {
    lrvn_pe_tok_t *p = &lrvn_tok_range[type].pe[pe];
    if (set_fresh_bit(p->bv, index) != 0) {
      if (type == LRVN_TOK_L2) {
        panic("%s: Couldn't reserve L2 token %d on PE (id=%d)\n", "lrvn_tok_init", (int)index, pe);
      }
      panic("%s: Couldn't reserve %s token on PE (id=%d)\n", "lrvn_tok_init", kTypeName[type], pe);
    }
    p->count++;
    pe_tok_cnt[pe]++;
    pe_tok_words[pe] += words_of(type);
  }
}

void reserve_global(int type, const char *what) {
  lrvn_tok_range_t *r = &lrvn_tok_range[type];
  // Reservation always takes global index 0. For L2 this blocks local slot space - 1 on every PE.
  // For BUM its value is 0, which lrvn_token_dealloc ignores, so that token is never released.
  if (set_fresh_bit(r->global_bv, 0) != 0) {
    panic("%s: Couldn't reserve %s token for %s\n", "lrvn_tok_init", kTypeName[type], what);
  }
  r->global_count++;
  glb_tok_cnt++; // counted, but occupies no words of the global budget
}

// Appends a formatted line to a fixed buffer, cutting at its end.
__attribute__((format(__printf__, 4, 5))) void append_text(char *buf, size_t size, size_t *len,
                                                           const char *fmt, ...) {
  // Once the buffer is full, every later call does nothing.
  if (*len >= size)
    return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + *len, size - *len, fmt, ap);
  va_end(ap);
  if (n >= 0)
    *len = *len + (size_t)n < size ? *len + (size_t)n : size - 1;
}

int sysctl_lrvn_token_counters(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  // The read lock covers tok_inited and every counter read below, and it is dropped before
  // SYSCTL_OUT copies to the caller.
  net_qlock_rw_rlock();
  if (!tok_inited) {
    net_qlock_rw_runlock();
    // Before init the reply is a single NUL byte.
    return SYSCTL_OUT(req, "", 1);
  }
  // The size allows 512 bytes per PE, which prints four per-PE lines, plus 1408 bytes for the
  // fixed lines. Text beyond that is cut by append_text.
  size_t size = (size_t)pe_count * 512 + 1408;
  char *buf = static_cast<char *>(malloc(size, M_RNH_TOKEN, M_WAITOK | M_ZERO));
  size_t len = 0;
  append_text(buf, size, &len, "\nCombined global token count: %d\n", glb_tok_cnt);
  append_text(buf, size, &len, "Combined global token words count: %d\n", glb_tok_words);
  append_text(buf, size, &len, "\nCombined local token count:\n");
  for (int pe = 0; pe < pe_count; pe++) {
    append_text(buf, size, &len, "PE id %d, count %d\n", pe, pe_tok_cnt[pe]);
  }
  append_text(buf, size, &len, "Combined local token words count:\n");
  for (int pe = 0; pe < pe_count; pe++) {
    append_text(buf, size, &len, "PE id %d, count %d\n", pe, pe_tok_words[pe]);
  }
  for (int t = 0; t < kTypes; t++) {
    append_text(buf, size, &len, "\nGlobal token count: Token type %s, count %d\n", kTypeName[t],
                (int)lrvn_tok_range[t].global_count);
    if (t != LRVN_TOK_BUM) {
      append_text(buf, size, &len, "Local token count: Token type %s\n", kTypeName[t]);
      for (int pe = 0; pe < pe_count; pe++) {
        append_text(buf, size, &len, "PE id %d, count %d\n", pe,
                    (int)lrvn_tok_range[t].pe[pe].count);
      }
    }
  }
  net_qlock_rw_runlock();
  // The extra byte sends the terminator, which M_ZERO and vsnprintf guarantee.
  int err = SYSCTL_OUT(req, buf, len + 1);
  free(buf, M_RNH_TOKEN);
  return err;
}

// The threshold percentages are stored under the network lock.
int sysctl_threshold(SYSCTL_HANDLER_ARGS) {
  // The value is copied out under the read lock and handed to sysctl_handle_int unlocked. It is
  // stored back under the write lock only when a new value was supplied, and any int is accepted.
  int *var = static_cast<int *>(arg1);
  net_qlock_rw_rlock();
  int v = *var;
  net_qlock_rw_runlock();
  int err = sysctl_handle_int(oidp, &v, arg2, req);
  if (err != 0 || req->newptr == NULL) {
    return err;
  }
  net_qlock_rw_wlock();
  *var = v;
  net_qlock_rw_wunlock();
  return 0;
}

void add_sysctls(void) {
  struct sysctl_ctx_list *ctx = &tok_ctx;
  sysctl_ctx_init(ctx);
  struct sysctl_oid_list *net = SYSCTL_STATIC_CHILDREN(_net);
  const struct {
    const char *name;
    int *var;
    const char *descr;
  } limits[] = {
      {"lrvn_max_l2_token_space", &max_l2_space, "Maximum L2 token space"},
      {"lrvn_max_l3_token_space", &max_l3_space, "Maximum L3 token space"},
      {"lrvn_max_bum_token_space", &max_bum_space, "Maximum BUM token space"},
      {"lrvn_combined_max_global_token_space", &max_global_tokens,
       "Maximum combined global token space"},
      {"lrvn_combined_max_per_pe_token_space", &max_pe_tokens,
       "Maximum combined per PE token space"},
      {"lrvn_combined_max_global_token_words_space", &max_global_words,
       "Maximum combined global token words space"},
      {"lrvn_combined_max_per_pe_token_words_space", &max_pe_words,
       "Maximum combined per PE token words space"},
  };
  for (const auto &l : limits) {
    // These seven are CTLFLAG_RD, so the limits change only through the boot-time tunables.
    SYSCTL_ADD_INT(ctx, net, OID_AUTO, l.name, CTLFLAG_RD, l.var, 0, l.descr);
  }
  SYSCTL_ADD_INT(ctx, net, OID_AUTO, "ptok_log", CTLFLAG_RW, &ptok_log, 0,
                 "enable lorvane token log");
  SYSCTL_ADD_INT(ctx, net, OID_AUTO, "lrvn_irb_local", CTLFLAG_RW, &irb_local, 0,
                 "Enable irb local tokens");
  SYSCTL_ADD_PROC(ctx, net, OID_AUTO, "lrvn_token_low_threshold_check", CTLTYPE_INT | CTLFLAG_RW,
                  &low_threshold, 0, sysctl_threshold, "I", " F-label/token low threshold %");
  SYSCTL_ADD_PROC(ctx, net, OID_AUTO, "lrvn_token_high_threshold_check", CTLTYPE_INT | CTLFLAG_RW,
                  &high_threshold, 0, sysctl_threshold, "I", " F-label/token high threshold %");
  SYSCTL_ADD_PROC(ctx, net, OID_AUTO, "lrvn_token_cnts", CTLTYPE_STRING | CTLFLAG_RD, NULL, 0,
                  sysctl_lrvn_token_counters, "A", "LVK token counters");
}

// A local L2 or L3 token carries its PE id above bit 20, so a space of
// more than 2^20 indexes would make high indexes of one PE name another
// PE's tokens. Such a value is refused: the default stays.
void fetch_space(const char *name, int *space) {
  // A negative tunable passes this check, and lrvn_get_tok_limit then reports a space of 0 for
  // that type.
  int v = *space;
  TUNABLE_INT_FETCH(name, &v);
  if (v > kMaxSpace) {
    printf("lrvn_tok_init: %s %d refused: a token space holds at most %d indexes (the PE id "
           "takes the bits above); keeping %d\n",
           name, v, kMaxSpace, *space);
    log(LOG_ERR, "lrvn_tok_init: %s %d refused: above %d; keeping %d\n", name, v, kMaxSpace,
        *space);
    return;
  }
  *space = v;
}

void fetch_tunables(void) {
  // The defaults are restored first, so a re-init after lrvn_tok_fini never inherits values
  // fetched earlier.
  max_l2_space = max_l3_space = max_bum_space = 106496;
  max_global_tokens = max_pe_tokens = 106496;
  max_global_words = max_pe_words = 311296;
  fetch_space("net.lrvn_max_l2_token", &max_l2_space);
  fetch_space("net.lrvn_max_l3_token", &max_l3_space);
  // BUM values carry no PE id, so the BUM space skips the kMaxSpace check.
  TUNABLE_INT_FETCH("net.lrvn_max_bum_token", &max_bum_space);
  TUNABLE_INT_FETCH("net.lrvn_max_global_token", &max_global_tokens);
  TUNABLE_INT_FETCH("net.lrvn_max_local_token", &max_pe_tokens);
  TUNABLE_INT_FETCH("net.lrvn_max_glb_tok_wrds", &max_global_words);
  TUNABLE_INT_FETCH("net.lrvn_max_lcl_tok_wrds", &max_pe_words);
}

} // namespace

int lrvn_pe_count(void) {
  return pe_count;
}

int lrvn_ptok_log(void) {
  return ptok_log;
}

int lrvn_irb_local(void) {
  return irb_local;
}

uint32_t lrvn_get_tok_limit(int type) {
  switch (type) {
  case LRVN_TOK_L2:
    // A non-positive space becomes 0, and every allocation of that type then fails, since any
    // index is >= 0.
    return max_l2_space > 0 ? (uint32_t)max_l2_space : 0;
  case LRVN_TOK_L3:
    return max_l3_space > 0 ? (uint32_t)max_l3_space : 0;
  case LRVN_TOK_BUM:
    return max_bum_space > 0 ? (uint32_t)max_bum_space : 0;
  default:
    log(LOG_ERR, "%s: Wrong type %d\n", "lrvn_get_tok_limit", type);
    return 0;
  }
}

// With an L3 space of 106496 (0x1A000), global index 0 becomes 0x80000000 | 0x19FFF = 0x80019FFF,
// and local index 7 on PE 2 becomes 0x200007. BUM values are the bare index.
uint32_t lrvn_tok_value(int pe_id, int global, int type, uint32_t index) {
  if (type == LRVN_TOK_BUM) {
    return index;
  }
  if (global) {
    return kGlobalBit | (lrvn_get_tok_limit(type) - 1 - index);
  }
  return index | ((uint32_t)pe_id << 20);
}

uint32_t lrvn_tok_index(uint32_t value, int type) {
  if (type == LRVN_TOK_BUM) {
    return value;
  }
  // A local value loses its PE id here, so the caller must track which PE the index belongs to.
  uint32_t low = value & kIndexMask;
  if ((value & kGlobalBit) == 0) {
    return low;
  }
  uint32_t space = lrvn_get_tok_limit(type);
  // A value outside the space names no index: answer one past it.
  return low < space ? space - 1 - low : space;
}

// The function returns 1 both on first init and when already initialised. Every allocation failure
// panics, so after it returns all bitmaps and arrays exist.
int lrvn_tok_init(void) {
  if (tok_inited) {
    return 1;
  }
  fetch_tunables();
  pe_count = qvt_router_max_fpc_slots * qvt_router_max_pfe_per_fpc;
  if (pe_count < 0) {
    pe_count = 0;
  }
  // At least one entry is allocated even with no PEs, so the pe arrays are never zero-length.
  size_t n = (size_t)(pe_count > 0 ? pe_count : 1);
  pe_tok_cnt = static_cast<int *>(malloc(n * sizeof(int), M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  pe_tok_words = static_cast<int *>(malloc(n * sizeof(int), M_RNH_TOKEN, M_NOWAIT | M_ZERO));
  if (pe_tok_cnt == NULL || pe_tok_words == NULL) {
    panic("%s: Can not allocate memory for %d\n", "lrvn_tok_init", pe_count);
  }
  for (int t = 0; t < kTypes; t++) {
    lrvn_tok_range_t *r = &lrvn_tok_range[t];
    uint32_t space = lrvn_get_tok_limit(t);
    r->pe = static_cast<lrvn_pe_tok_t *>(
        malloc(n * sizeof(lrvn_pe_tok_t), M_RNH_TOKEN, M_NOWAIT | M_ZERO));
    if (r->pe == NULL) {
      panic("%s: Can not allocate memory for %d\n", "lrvn_tok_init", t);
    }
    r->global_bv = bv_create(space, 0);
    if (r->global_bv == NULL) {
      panic("%s: Could not create %d global bit map\n", "lrvn_tok_init", t);
    }
    if (t == LRVN_TOK_BUM) {
      continue;
    }
    for (int pe = 0; pe < pe_count; pe++) {
      r->pe[pe].bv = bv_create(space, 0);
      if (r->pe[pe].bv == NULL) {
        panic("%s: PE bitmap alloc failed %d\n", "lrvn_tok_init", pe);
      }
    }
  }
  // Reservations run after every bitmap exists. Local index 0 on PE 0 encodes as value 0, which
  // lrvn_token_dealloc ignores.
  reserve_global(LRVN_TOK_L2, "vtep");
  reserve_local(LRVN_TOK_L2, 0);
  reserve_local(LRVN_TOK_L2, 1);
  reserve_local(LRVN_TOK_L3, 0);
  reserve_global(LRVN_TOK_BUM, "multicast");
  add_sysctls();
  tok_inited = true;
  return 1;
}

void lrvn_tok_fini(void) {
  if (!tok_inited) {
    return;
  }
  // The sysctls are removed before the structures their handlers read are freed.
  sysctl_ctx_free(&tok_ctx);
  for (auto &r : lrvn_tok_range) {
    // The r.pe check skips types whose array was never allocated.
    for (int pe = 0; pe < pe_count && r.pe != NULL; pe++) {
      bv_destroy(r.pe[pe].bv);
    }
    free(r.pe, M_RNH_TOKEN);
    bv_destroy(r.global_bv);
    // Zeroing the range clears its pointers and counts, so a later lrvn_tok_init starts fresh.
    r = lrvn_tok_range_t{};
  }
  free(pe_tok_cnt, M_RNH_TOKEN);
  free(pe_tok_words, M_RNH_TOKEN);
  pe_tok_cnt = pe_tok_words = NULL;
  glb_tok_cnt = glb_tok_words = pe_count = 0;
  // Clearing the flag lets lrvn_tok_init run fully again.
  tok_inited = false;
}

int lrvn_token_alloc(int pe_id, int global, int type, uint32_t *index) {
  // The replica mode follows qvt_chassis_replica, and in that mode *index is input as well as
  // output.
  return lrvn_token_alloc_replica(pe_id, global, type, index, qvt_chassis_replica);
}

// The function returns 1 before init, EINVAL for a bad type or PE id, ENOMEM for other failures,
// and 0 with *index set on success. On failure *index is zeroed.
int lrvn_token_alloc_replica(int pe_id, int global, int type, uint32_t *index, int replica) {
  NET_QLOCK_LOCK_ASSERT();
  if (!tok_inited) {
    return 1;
  }
  if (type < 0 || type >= kTypes) {
    // This call is kept only for its "Wrong type" log line, and its result is discarded.
    lrvn_get_tok_limit(type);
    *index = 0;
    return EINVAL;
  }
  if (global) {
    return alloc_global(type, index, replica);
  }
  // Replication tokens are global only; a PE id names an entry of the
  // per-PE arrays, which have PE-count entries.
  if (type == LRVN_TOK_BUM || pe_id < 0 || pe_id >= pe_count) {
    log(LOG_ERR, "%s: No free token for PE (id=%d) for type %s\n", kAlloc, pe_id, kTypeName[type]);
    *index = 0;
    return EINVAL;
  }
  return alloc_local(pe_id, type, index, replica);
}

// The function takes the encoded value, not an index. Unknown, out-of-range or already free values
// are ignored with 0, so a repeated free changes nothing.
int lrvn_token_dealloc(uint32_t value, int type) {
  NET_QLOCK_LOCK_ASSERT();
  if (!tok_inited) {
    return 1;
  }
  // Value 0 is ignored, which makes PE 0's local index 0 and the reserved BUM global 0 permanent.
  if (value == 0) {
    return 0;
  }
  if (type < 0 || type >= kTypes) {
    lrvn_get_tok_limit(type);
    return 0;
  }
  lrvn_tok_range_t *r = &lrvn_tok_range[type];
  uint32_t space = lrvn_get_tok_limit(type);
  int pe = pe_count;
  const char *scope = "global";
  if (type == LRVN_TOK_BUM || (value & kGlobalBit) != 0) {
    uint32_t low = type == LRVN_TOK_BUM ? value : (value & kIndexMask);
    if (low >= space || (type == LRVN_TOK_BUM && value != low)) {
      return 0;
    }
    // This undoes the mirror applied by lrvn_tok_value for global L2/L3 values.
    uint32_t g = type == LRVN_TOK_BUM ? low : space - 1 - low;
    if (!bv_test_bit(r->global_bv, g)) {
      return 0;
    }
    bv_clear_bit(r->global_bv, g);
    // lower keeps every counter at 0 or above, even if the counts drifted.
    lower(&glb_tok_cnt, 1);
    lower(&glb_tok_words, words_of(type));
    lower_u(&r->global_count);
  } else {
    // The PE id is the value shifted down by 20, at most 4095 and never negative, so only the
    // pe_count bound is needed.
    pe = (int)(value >> 20);
    uint32_t i = value & kIndexMask;
    if (pe >= pe_count || i >= space || !bv_test_bit(r->pe[pe].bv, i)) {
      return 0;
    }
    bv_clear_bit(r->pe[pe].bv, i);
    lower(&pe_tok_cnt[pe], 1);
    lower(&pe_tok_words[pe], words_of(type));
    lower_u(&r->pe[pe].count);
    scope = "local";
  }
  if (ptok_log) {
    log(LOG_INFO, "%s: Deallocate token 0x%x, type %s, pe_id %d, %s\n", "lrvn_token_dealloc", value,
        kTypeName[type], pe, scope);
  }
  return 0;
}

int lrvn_qpf_token_lim_check(int nh_type) {
  NET_QLOCK_LOCK_ASSERT();
  // Next-hop types 0 and 63 are never limited, and neither is anything before init.
  if (nh_type == 0 || nh_type == 63 || !tok_inited) {
    return 0;
  }
  // Only L3 global usage is measured: the result is 2 above the high mark, 1 above the low mark,
  // and 0 otherwise.
  long used = lrvn_tok_range[LRVN_TOK_L3].global_count;
  long space = lrvn_get_tok_limit(LRVN_TOK_L3);
  // Using long keeps space times percent from overflowing. With space 106496 and both thresholds
  // unset, high is 106476 and low is 106496 * 60 / 100 = 63897, so 70000 used returns 1.
  long high = high_threshold != 0 ? space * high_threshold / 100 : space - 20;
  long low = space * (low_threshold != 0 ? low_threshold : 60) / 100;
  if (used > high) {
    if (ptok_log) {
      log(LOG_INFO, "L3 token global space above high threshold limit, used = %d\n", (int)used);
    }
    return 2;
  }
  if (used > low) {
    if (ptok_log) {
      log(LOG_INFO, "L3 token global space above low threshold limit, used = %d\n", (int)used);
    }
    return 1;
  }
  return 0;
}

} // extern "C"
