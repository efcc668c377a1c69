/*
 * Lists of routing-engine and member host names: the REs of the line-card
 * chassis, of this chassis, of the system domains and the members of a
 * virtual chassis that an RE selection stands for.
 *
 * A list is a caller-owned array of 85-byte name slots (mchassis_re_name_t);
 * each name is written NUL-terminated into the next slot (a longer name is
 * cut to 84 characters). Every list operation returns the number of slots it
 * filled: 0 when nothing matches, the list is NULL or a needed kernel value
 * cannot be read. The caller provides MCHASSIS_RE_LIST_MAX (64) slots, room
 * for the largest list (a 32-member virtual chassis with both REs listed);
 * no operation, concatenations included, ever fills more than 64 slots: a
 * longer list read from the kernel (an LCC range of 100 chassis, say) is cut
 * there. A name that a forming operation refuses still takes its slot, left
 * empty.
 *
 * The kernel's presence and mastership bitmaps are read afresh on every call.
 * Single-threaded use.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_RE_NAMES_H
#define TAVIX_LIB_PLATFORM_INFO_RE_NAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCHASSIS_RE_NAME_SIZE 85 /* bytes of one name slot */
#define MCHASSIS_RE_LIST_MAX 64  /* most slots any list operation fills */
typedef char mchassis_re_name_t[MCHASSIS_RE_NAME_SIZE];

/* RE selections ("which"). */
#define MCHASSIS_RE_SEL_DEFAULT 0 /* masters; in bitmap lists every present RE when none is */
#define MCHASSIS_RE_SEL_MASTER 1  /* master REs */
#define MCHASSIS_RE_SEL_BACKUP 2  /* present and not master */
#define MCHASSIS_RE_SEL_ALL 3     /* every present RE */
#define MCHASSIS_RE_SEL_RE0 4     /* re0 when present */
#define MCHASSIS_RE_SEL_RE1 5     /* re1 when present */

/* A parsed routing-engine argument of the command line. */
typedef struct mchassis_re_args {
  uint8_t ra_type;  /* which list (the _from_args dispatchers) */
  uint8_t ra_id;    /* LCC slot, member id or guest-domain id */
  int32_t ra_which; /* RE selection */
} mchassis_re_args_t;

/* ---- Line-card chassis ---- */
/* Every LCC from mchassis_lcc_cid_min() to _max(), re0 before re1. */
int mchassis_get_lcc_re(mchassis_re_name_t *list, int which);
int mchassis_get_lcc_re_masters(mchassis_re_name_t *list);
int mchassis_get_lcc_re_backups(mchassis_re_name_t *list);
/* Masters when masters is non-zero, else backups. */
int mchassis_get_all_lcc_res(mchassis_re_name_t *list, int masters);
/* The REs of one LCC by their states (0 for a slot that is no LCC here). */
int mchassis_get_lcc_re_by_state(mchassis_re_name_t *list, int lcc_slot, int which);
/* The master (backup) RE of an LCC into one slot, re1 tried first; the slot,
 * or NULL with the slot emptied when no RE is in that state. */
char *mchassis_get_lcc_name(char *slot, int lcc_slot, int want_backup);
char *mchassis_get_lcc_name_re(char *slot, int lcc_slot, int want_backup, int want_re0,
                               int want_re1);
/* On an LCC with a known own slot: the other RE of this LCC is absent. */
int mchassis_other_lcc_re_is_offline(void);

/* ---- This chassis and the system domains ---- */
int mchassis_get_local_chassis_re(mchassis_re_name_t *list, int which);
/* "gnf" id "-re" slot, or "gnf" id "-master" for slot -1; 0, or -1 for a NULL
 * buffer, a name that did not fit, or (other-RE forms) a slot other than 0/1. */
int mchassis_psd_hostname_form_re(char *buf, size_t size, int gnf_id, int slot);
int mchassis_psd_hostname_form_ore(char *buf, size_t size, int gnf_id, int slot);
/* "bsys-re" slot, or "bsys-master" for slot -1. */
int mchassis_rsd_hostname_form_re(char *buf, size_t size, int slot);
int mchassis_rsd_hostname_form_ore(char *buf, size_t size, int slot);
/* The REs of a configured guest domain (1..10) by the guest bitmaps. */
int mchassis_get_psd_name_request(mchassis_re_name_t *list, int gnf_id, int which);
int mchassis_get_rsd_re(mchassis_re_name_t *list, int which);
int mchassis_get_psd_re(mchassis_re_name_t *list, int which);
int mchassis_get_all_re(mchassis_re_name_t *list, int which);
/* ra_type 1 all, 2 LCCs, 3 one LCC (ra_id), 4 this chassis. */
int mchassis_get_re_names_from_args(mchassis_re_name_t *list, const mchassis_re_args_t *args);
/* ra_type 5 root domain, 6 guest domains, 7 one guest (ra_id), 8 all. */
int mchassis_get_system_domain_re_names_from_args(mchassis_re_name_t *list,
                                                  const mchassis_re_args_t *args);

/* ---- Virtual chassis ---- */
int mchassis_vc_member_is_present(int member);
/* The member's name into one slot; returns the slot (NULL for NULL). */
char *mchassis_get_vc_member_name(char *slot, int member);
int mchassis_get_all_vc_members(mchassis_re_name_t *list, int which);
int mchassis_get_all_vc_linecard_members(mchassis_re_name_t *list, int which);
int mchassis_get_vc_member_names(mchassis_re_name_t *list, int member, int which);
int mchassis_get_all_vc_lcc_members(mchassis_re_name_t *list, int masters);
/* Every member but this one. */
int mchassis_get_all_remote_vc_members(mchassis_re_name_t *list, int which);
/* ra_type 1 all members, 2 one member (ra_id), 3 line-card members. */
int mchassis_get_vc_member_names_from_args(mchassis_re_name_t *list,
                                           const mchassis_re_args_t *args);

#ifdef __cplusplus
}
#endif

#endif
