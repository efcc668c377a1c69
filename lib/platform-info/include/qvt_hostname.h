/*
 * Routing-engine host names on the internal network: formed from a chassis
 * id, an RE slot and a form ("re0", "lcc2-re1", "scc-master", "sfc2-re0",
 * "gnf3-re1", "member3-re0", "node1", "fpc3"), this RE's own name and the
 * other RE's, and the parse of a name back into its parts.
 *
 * Buffer convention of every producer (buf, len): *len holds the size of buf
 * on entry. Whenever a name is formed, *len is set to the length of the full
 * name plus 1 (the size needed) and the name is written into buf, cut and
 * NUL-terminated to the size given; nothing is written past that size.
 * Results: 0 on success; -1 with errno:
 *   EINVAL     buf or len NULL, *len 0, or a bad slot, chassis, member or form
 *              (buf, when usable, is then emptied);
 *   ERANGE     the name did not fit (buf holds it cut; *len the size needed);
 *   ENOMEM     a number did not fit its 3-digit field;
 *   EHOSTDOWN  there is no other RE;
 * and the read's errno when a needed kernel value cannot be read.
 *
 * Only this RE's own name is cached (read once from "kern.tavix_hostname");
 * every other name is formed afresh from the kernel's values, the capability
 * record and the product row. Single-threaded use.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_QVT_HOSTNAME_H
#define TAVIX_LIB_PLATFORM_INFO_QVT_HOSTNAME_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

/* "Inappropriate file type or format", which glibc lacks: FreeBSD's number
 * (Linux's strerror names 79 ELIBACC). */
#ifndef EFTYPE
#define EFTYPE 79
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Forms of the chassis names. */
#define QVT_HOSTNAME_FORM_RE 0     /* the RE in the given slot */
#define QVT_HOSTNAME_FORM_ORE 1    /* the other RE (slot 0 <-> 1) */
#define QVT_HOSTNAME_FORM_MASTER 2 /* the master RE, no number */

/* Member forms of the virtual-chassis names. */
#define QVT_HOSTNAME_VC_RE 0        /* the member's RE */
#define QVT_HOSTNAME_VC_ORE 1       /* the other RE */
#define QVT_HOSTNAME_VC_MASTER 2    /* the master member */
#define QVT_HOSTNAME_VC_BACKUP 3    /* the backup member */
#define QVT_HOSTNAME_VC_FPC 4       /* the member's FPC */
#define QVT_HOSTNAME_VC_MEMBER 5    /* the member */
#define QVT_HOSTNAME_VC_MEMBER_RE 6 /* the member's RE with a slot */

/* Chassis ids with names of their own. */
#define QVT_HOSTNAME_CID_SINGLE 0 /* standalone: no chassis part */
#define QVT_HOSTNAME_CID_SCC 16   /* "scc" */
#define QVT_HOSTNAME_CID_VC 33    /* "sc": the virtual chassis as a whole */
#define QVT_HOSTNAME_CID_SFC0 34  /* "sfc0" .. "sfc4" for 34 .. 38 */
#define QVT_HOSTNAME_CID_GNF 62   /* "gnf" N, N from "hw.re.sd_psd_id" */
#define QVT_HOSTNAME_CID_NONE 63  /* parsed name: no chassis id */

/* Longest own host name, with its terminator. */
#define QVT_HOSTNAME_MAX 256

/* The two events (level 3): tag, field names, message format. */
typedef struct errmsg_tag {
  const char *et_tag;           /* "LIBQVT_INVALID_RE_SLOT_ID", ... */
  const char *const *et_fields; /* NULL-terminated field names */
  const char *et_format;        /* message, starting with the tag */
} errmsg_tag_t;
/* { LIBQVT_INVALID_RE_SLOT_ID, LIBQVT_INVALID_CHASSIS_ID, {NULL} }. */
extern const errmsg_tag_t errmsg_tavix_hostname_tags[];

/* "sfc0" .. "sfc4": the chassis part of chassis ids 34 .. 38. */
extern const char *const qvt_host_prefix_sfc[5];

/* ---- This RE and the other REs ---- */
/* This RE's name from the cache; a failed read of "kern.tavix_hostname"
 * returns -1 with the read's errno and is tried again on the next call. */
int qvt_hostname_get(char *buf, size_t *len);
/* The other RE's name: EHOSTDOWN without one; a chassis name (form 1) or,
 * on the role-named virtual-chassis models, a virtual-chassis name. */
int qvt_hostname_get_ore(char *buf, size_t *len);
/* On a qora multichassis virtual chassis whose RE is master or backup,
 * "sc-backup" or "sc-master"; otherwise qvt_hostname_get_ore. */
int qvt_hostname_get_peer_re(char *buf, size_t *len);
/* The RE in a slot: own name or the other RE's. Outside a virtual chassis a
 * slot above 1 (or negative) on a model without such slots is refused: the
 * event LIBQVT_INVALID_RE_SLOT_ID is logged and 22 returned (errno kept). */
int qvt_hostname_get_re(char *buf, size_t *len, int slot);
int qvt_hostname_get_re0(char *buf, size_t *len);
int qvt_hostname_get_re1(char *buf, size_t *len);
/* Own name when this RE is master (backup), else the other RE's. */
int qvt_hostname_get_master(char *buf, size_t *len);
int qvt_hostname_get_backup(char *buf, size_t *len);

/* ---- Chassis forms ---- */
/* The former behind every chassis form: chassis id, slot (0 or 1 in forms 0
 * and 1; LIBQVT_INVALID_RE_SLOT_ID otherwise), form (0, 1, 2). An unknown
 * line-card chassis id logs LIBQVT_INVALID_CHASSIS_ID. */
int _qvt_hostname(char *buf, size_t *len, int chassis_id, int slot, int form);
/* This chassis (tnp_get_cid()). */
int qvt_hostname_form_re(char *buf, size_t *len, int slot);
int qvt_hostname_form_ore(char *buf, size_t *len, int slot);
int qvt_hostname_form_re0(char *buf, size_t *len);
int qvt_hostname_form_re1(char *buf, size_t *len);
int qvt_hostname_form_master(char *buf, size_t *len);
/* A standalone chassis (chassis id 0). */
int qvt_hostname_form_single_re(char *buf, size_t *len, int slot);
int qvt_hostname_form_single_ore(char *buf, size_t *len, int slot);
int qvt_hostname_form_single_re0(char *buf, size_t *len);
int qvt_hostname_form_single_re1(char *buf, size_t *len);
int qvt_hostname_form_single_master(char *buf, size_t *len);
/* The switch-card chassis (chassis id 16). */
int qvt_hostname_form_scc_re(char *buf, size_t *len, int slot);
int qvt_hostname_form_scc_ore(char *buf, size_t *len, int slot);
int qvt_hostname_form_scc_re0(char *buf, size_t *len);
int qvt_hostname_form_scc_re1(char *buf, size_t *len);
int qvt_hostname_form_scc_master(char *buf, size_t *len);
/* The virtual chassis as a whole (chassis id 33). */
int qvt_hostname_form_vc_master(char *buf, size_t *len);
int qvt_hostname_form_vc_peer_re(char *buf, size_t *len);
/* Any chassis id. */
int qvt_hostname_form_chassis_re(char *buf, size_t *len, int chassis_id, int slot);
int qvt_hostname_form_chassis_ore(char *buf, size_t *len, int chassis_id, int slot);
int qvt_hostname_form_chassis_re0(char *buf, size_t *len, int chassis_id);
int qvt_hostname_form_chassis_re1(char *buf, size_t *len, int chassis_id);
int qvt_hostname_form_chassis_master(char *buf, size_t *len, int chassis_id);

/* ---- Virtual-chassis forms ---- */
/* The former behind every virtual-chassis form: slot, member id (0..),
 * member form (QVT_HOSTNAME_VC_*). The name depends on the product model:
 * "fpc" N, "re" N, "localre", "master", "backup" or "member" N forms. */
int _qvt_hostname_virtual_chassis(char *buf, size_t *len, int slot, int member, int member_form);
int qvt_hostname_form_virtual_chassis_re(char *buf, size_t *len, int slot, int member);
int qvt_hostname_form_virtual_chassis_ore(char *buf, size_t *len, int slot, int member);
int qvt_hostname_form_virtual_chassis_member(char *buf, size_t *len, int member);
int qvt_hostname_form_virtual_chassis_member_master(char *buf, size_t *len, int member);
int qvt_hostname_form_virtual_chassis_member_backup(char *buf, size_t *len, int member);
int qvt_hostname_form_virtual_chassis_member_re(char *buf, size_t *len, int slot, int member);

/* ---- Capability-record forms ---- */
/* The former of the capability-record platforms: slot (0 or 1 in forms 0
 * and 1), number (LCC, SFC, node or guest id; a chassis id in group 5),
 * chassis type and group (nc_chassis_type, nc_group; group 4 with the
 * guest-domain id in a guest domain), form 0, 1 or 2. */
int _nqvt_hostname(char *buf, size_t *len, int slot, int number, int chassis_type, int group,
                   int form);
int nqvt_hostname_form_chassis_re(char *buf, size_t *len, int slot, int number, int chassis_type,
                                  int group);
int nqvt_hostname_form_chassis_ore(char *buf, size_t *len, int slot, int number, int chassis_type,
                                   int group);
int nqvt_hostname_form_chassis_master(char *buf, size_t *len, int number, int chassis_type,
                                      int group);

/* ---- FPC names ---- */
/* "fpc" and the slot as an unsigned number. */
int _qvt_hostname_fpc(char *buf, size_t *len, int slot);
int qvt_hostname_form_fpc(char *buf, size_t *len, int slot);
/* The N of "fpc" N (case-sensitive, decimal digits to the end, at most
 * INT_MAX); -1 for anything else, NULL included. */
int qvt_hostname_fpc_to_slotid(const char *name);

/* ---- Parsing ---- */
/* A name taken apart (fields in this order; the initial value in brackets). */
typedef struct qvt_hostname_tokens {
  uint8_t ht_single;     /* no chassis part (0) */
  uint8_t ht_multi;      /* a multichassis chassis part (0) */
  uint8_t ht_scc;        /* "scc-" (0) */
  uint8_t ht_sfc;        /* "sfc" N "-" (0) */
  int32_t ht_sfc_slot;   /* its N (0) */
  uint8_t ht_lcc;        /* "lcc" N "-" (0) */
  int32_t ht_lcc_slot;   /* its N (-1) */
  uint8_t ht_bsys;       /* "bsys-" (0) */
  uint8_t ht_gnf;        /* "gnf" N "-" (0) */
  uint8_t ht_gnf_id;     /* its N (255) */
  uint8_t ht_chassis_id; /* chassis id of the prefix (63) */
  uint8_t ht_master;     /* RE part "master" (0) */
  uint8_t ht_backup;     /* RE part "backup" (0) */
  uint8_t ht_re0;        /* RE part "re0" (0) */
  uint8_t ht_re1;        /* RE part "re1" (0) */
  int32_t ht_re_slot;    /* N of "re" N (-1) */
  uint8_t ht_fpc;        /* the name is "fpc" N (0) */
  int32_t ht_fpc_slot;   /* its N (-1) */
  uint8_t ht_member;     /* "member" N, or "sc-" (0) */
  int32_t ht_member_id;  /* N of "member" N (-1) */
} qvt_hostname_tokens_t;

/* Parses name (at most 255 characters; prefixes and RE words in any case)
 * into *tokens: 0, or -1 with errno EINVAL (NULL or too long), EFTYPE (not a
 * host name; numbers beyond 9 digits included) or EOPNOTSUPP (a name without
 * a chassis part on a multichassis system while allow_single is 0, or a
 * multichassis name on a standalone system). *tokens holds the initial
 * values after any failure but EINVAL for a NULL record. */
int _qvt_hostname_tokens(const char *name, qvt_hostname_tokens_t *tokens, int allow_single);
int qvt_hostname_tokenize(const char *name, qvt_hostname_tokens_t *tokens, int allow_single);
/* Accessors: a NULL record sets EINVAL and gives the initial value. */
int qvt_hostname_is_single_chassis(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_is_multi_chassis(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_is_scc(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_is_lcc(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_is_master(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_is_re0(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_is_re1(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_to_chassis_id(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_to_re_slotid(const qvt_hostname_tokens_t *tokens);
int qvt_hostname_to_lcc_slot_num(const qvt_hostname_tokens_t *tokens);

#ifdef __cplusplus
}
#endif

#endif
