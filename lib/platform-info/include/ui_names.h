/*
 * Group-name checks, conditions of conditional groups, cluster and
 * node-virtualisation names, and the UI name lists of the capability-record
 * platforms.
 *
 * Group names: "re0"/"re1"; "lcc" N "-re0"/"-re1"; "member0".."member63"
 * (no leading zeros); "member" N "-re0"/"-re1"; "server0"/"server1". The
 * "lcc" and "member" prefixes of the composite names compare in any case.
 * An RE number is a slot 0 or 1, or -1 for any RE; in the member checks it
 * carries a member id (-1 for any). Checks answer 1 or 0 and never fail.
 *
 * Lists follow re_names.h: 85-byte slots, the count filled as the result, at
 * most MCHASSIS_RE_LIST_MAX (64) slots, concatenations included. The
 * nmchassis_ui_ list operations need the chassis capability record: without
 * one, or for a NULL list, they set EOPNOTSUPP and return -1.
 *
 * Nothing is cached here: every answer is computed from the capability
 * record, the product row and the kernel's values at the time of the call.
 * Single-threaded use.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_UI_NAMES_H
#define TAVIX_LIB_PLATFORM_INFO_UI_NAMES_H

#include <stddef.h>

#include "re_names.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Group applicability ---- */
/* 1 when the group applies to this chassis (id) and RE (number). */
int mchassis_match_chassis(const char *name, int chassis_id, int re);
int mchassis_is_valid_re_group_name(const char *name);
int mchassis_re_group_name_check(const char *name, int re);
/* prefix N "-re0"/"-re1" with valid(N), number -1 or N, and the RE part
 * matching re; 0 for a NULL prefix or callback. */
int mchassis_group_name_check(const char *name, int number, int re, const char *prefix,
                              int (*valid)(int));
int mchassis_lcc_group_name_check(const char *name, int lcc_slot, int re);
int mchassis_is_valid_lcc_group_name(const char *name);
int vchassis_mc_vc_member_id_is_valid(int member);
int vchassis_mc_vc_member_group_name_check(const char *name, int member, int re);
int vchassis_is_valid_mc_vc_member_group_name(const char *name);
int vchassis_is_valid_member_group_name(const char *name);
int vchassis_member_group_name_check(const char *name, int member);
/* "re0" or "re1" from a "member" N "-re" name into buf; 1 when written whole. */
int vchassis_get_re_group_name_from_vc_member_group_name(const char *name, char *buf, size_t size);
int mchassis_node_virt_group_name_check(const char *name);
/* On an LCC of a zelo multichassis virtual chassis: reads "hw.vc.member_id"
 * into *chassis_id (size bytes, at most sizeof(int)) and returns the read's
 * result; otherwise fills a negative id with this chassis id and returns the
 * id. -1 (EINVAL) for NULL. */
int mchassis_set_ui_chassis_id(int *chassis_id, size_t size);

/* ---- Conditions of conditional groups ---- */
/* On an LCC: writes the group name to match into buf and returns 1; on a
 * switch-card (switch-fabric) chassis: 1 for "scc" ("sfc0"), buf emptied. */
int mchassis_is_chassis(const char *chassis, const char *re_name, int re, char *buf, size_t size);
int mchassis_is_member(const char *name, int chassis_id, int re);
/* buf (optional) receives this node's name. */
int mchassis_is_cluster(const char *name, char *buf, size_t size);
int mchassis_is_model(const char *name);

/* ---- Cluster names ---- */
/* "node" N into an 85-byte slot; the characters written (snprintf_safe). */
int mchassis_cluster_node_name(char *slot);
int mchassis_cluster_node_name_by_id(char *slot, int id);
/* Present nodes below min(max, node count), optionally without this one. */
int mchassis_cluster_re_names(mchassis_re_name_t *list, int max, int exclude_local);

/* ---- Node virtualisation ---- */
const char *nmchassis_ui_get_local_node_virt_name(void); /* "server0" / "server1" */
const char *nmchassis_ui_get_peer_node_virt_name(void);

/* 1 when name designates an internal-network host; its host name (or
 * name "-master" for a bare chassis name) goes into buf when given. */
int mchassis_ui_file_get_tnp_name(const char *name, char *buf, size_t size);

/* ---- UI names on the capability-record platforms ---- */
int nmchassis_ui_get_local_chassis_name(char *slot);
int nmchassis_ui_get_local_chassis_re_name(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_sfc_re_names(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_all_sfc_re_name(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_all_lcc_re_name(mchassis_re_name_t *list, int which);
/* 0 when exactly one name was written, else -1. */
int nmchassis_ui_get_primary_chassis_re_name(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_rsd_re(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_psd_re(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_psd_name_request(mchassis_re_name_t *list, int gnf_id, int which);
int nmchassis_ui_get_all_secondary_chassis_re_names(mchassis_re_name_t *list, int which);
int nmchassis_ui_psd_hostname_form_re(char *buf, size_t size, int gnf_id, int slot);
int nmchassis_ui_psd_hostname_form_ore(char *buf, size_t size, int gnf_id, int slot);
int nmchassis_ui_rsd_hostname_form_re(char *buf, size_t size, int slot);
int nmchassis_ui_rsd_hostname_form_ore(char *buf, size_t size, int slot);
int nmchassis_ui_get_re_names_from_args(mchassis_re_name_t *list, const mchassis_re_args_t *args);
int nmchassis_ui_get_quintor_re_names_from_args(mchassis_re_name_t *list,
                                                const mchassis_re_args_t *args);
int nmchassis_ui_get_system_domain_re_names_from_args(mchassis_re_name_t *list,
                                                      const mchassis_re_args_t *args);
int nmchassis_ui_get_vc_member_names_from_args(mchassis_re_name_t *list, int unused,
                                               const mchassis_re_args_t *args);
int nmchassis_ui_get_re_names_from_args_by_group_type(mchassis_re_name_t *list, int unused,
                                                      const mchassis_re_args_t *args);
int nmchassis_ui_get_all_vc_members(mchassis_re_name_t *list);
int nmchassis_ui_get_all_remote_vc_members(mchassis_re_name_t *list, int which);
int nmchassis_ui_get_all_remote_vc_backup_member_res(mchassis_re_name_t *list);
/* The member's name into one slot; the slot, or NULL when forming failed. */
char *nmchassis_ui_get_vc_member_name(char *slot, int member);
char *nmchassis_get_vc_member_name_re(char *slot, int member, int re0, int re1);
int nmchassis_ui_vc_member_is_present(int member);

#ifdef __cplusplus
}
#endif

#endif
