/*
 * Multichassis predicates and FPC slot arithmetic (mchassis_), and mastership
 * and failover state (mcontrol_, failover_, local_failover_, multichassis_,
 * repl_, other_re_, peer_re_).
 *
 * The local TNP chassis id is the main input: 0 means a standalone chassis,
 * 1..n a line-card chassis. Kernel values that do not change while a process
 * runs are cached on first use; mastership and replication states are read on
 * every call. Nothing reports errors: failed reads give the documented
 * defaults. Single-threaded use.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_MCHASSIS_H
#define TAVIX_LIB_PLATFORM_INFO_MCHASSIS_H

#include <stdint.h>

#include "tnp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MCHASSIS_NO_CID 63 /* no line-card chassis id (standalone) */
#define MCHASSIS_NO_SLOT (-1)

/* The multichassis-cluster context of "hw.re.mcluster_context" (14 bytes). */
typedef struct mcluster_context {
  uint8_t mc_valid;            /* 0: non-zero when the rest is meaningful */
  uint8_t mc_local_node;       /* 1 */
  uint8_t mc_re_mode;          /* 2: 1 master, 2 backup */
  uint8_t mc_primary_node;     /* 3: counted from 1 */
  uint8_t mc_unused4;          /* 4 */
  uint8_t mc_node_count;       /* 5 */
  uint8_t mc_fpcs_per_node;    /* 6 */
  uint8_t mc_unused7[2];       /* 7 */
  uint8_t mc_node_presence[4]; /* 9: u32 node presence mask, unaligned */
  uint8_t mc_unused13;         /* 13 */
} mcluster_context_t;

extern mcluster_context_t mcluster_context;
/* When set, mchassis_get_max_fpc_slots_per_lcc() returns its result. */
extern int (*mchassis_get_max_fpc_slots_per_lcc_hook)(void);

/* ---- Standalone and chassis kind ---- */
int mchassis_is_single(void);
int mchassis_is_single_by_cid(void);
int mchassis_get_chassis_id(void);
int mchassis_is_scc(void);
int mchassis_is_sce(void);
int mchassis_is_switch_chassis(void);
int mchassis_is_lcc(void);
int mchassis_is_melbry(void);
int mchassis_is_lcc_master(void);
int mchassis_is_rsd_or_standalone_chassis(void);
int mchassis_get_lcc_number(void);

/* ---- LCC ids and slot numbers ---- */
int mchassis_get_router_max_lcc_slots(void);
int mchassis_lcc_cid_min(void);
int mchassis_lcc_cid_max(void);
int mchassis_lcc_cid_is_valid(int cid);
int mchassis_lcc_slot_num_min(void);
int mchassis_lcc_slot_num_max(void);
int mchassis_lcc_slot_num_is_valid(int slot);
int mchassis_lcc_slot_num_to_lcc_cid(int slot);
int mchassis_lcc_cid_to_lcc_slot_num(int cid);

/* ---- Presence ---- */
int mchassis_lcc_is_present(int slot);
int mchassis_lcc_both_res_are_present(int slot);
int mchassis_lcc_get_re_state(int slot, int *re0_state, int *re1_state);
int mchassis_get_lcc_presence_mask(void);
int mchassis_set_lcc_presence(int present, int slot);
int mchassis_reset_lcc_presence(void);
int mchassis_get_re_slot(void);
int mchassis_other_re_present(void);
int mchassis_get_ore_slot(void);

/* ---- System domains ---- */
int mchassis_sd_get_mode_sysctl(void);
int mchassis_is_system_domain(void);
int mchassis_is_psd(void);
int mchassis_is_rsd(void);
int mchassis_get_local_psd_id(void);
int mchassis_get_psd_mode(void);
int mchassis_get_sd_root_domain_id(void);
int mchassis_psd_is_present(int psd_id);
int mchassis_rsd_is_present(void);

/* ---- Virtual chassis ---- */
int mchassis_is_virtual_chassis(void);
int mchassis_is_virtual_chassis_mixed_mode(void);
int mchassis_is_vc_master(void);
int mchassis_is_virtual_chassis_large(int *max_members);
int mchassis_get_vc_member_product_model(int member);
int mchassis_vc_member_is_xre(int member);
int mchassis_get_local_member_id(void);
int mchassis_are_vc_members_fpcs(void);
int mchassis_vm_mode(void);
int mchassis_is_zev_modular_chassis(void);
int mchassis_is_zev_vc_capable(void);

/* ---- Cluster and virtual fabric ---- */
int mchassis_cluster_node_id(void);
int mchassis_cluster_primary_node_id(void);
int set_vqel_root_bsd(int flag);
int mchassis_is_vqel_root(void);

/* ---- FPC slot arithmetic ---- */
int mchassis_get_max_fpc_slots_per_lcc(void);
int mchassis_get_router_max_fpc_slots(void);
int mchassis_lcc_fpc_slot_to_scc_fpc_slot(int lcc, int fpc_slot);
int mchassis_get_cid_from_fpc(int global_slot);
int mchassis_scc_fpc_slot_to_lcc_fpc_slot(int global_slot, int *lcc, int *local_slot);
int mchassis_local_fpc_slot_to_global_fpc_slot(int chassis, int local_slot);
int mchassis_global_fpc_slot_to_local_fpc_slot(int global_slot, int *chassis, int *local_slot);

/* ---- Chassis boards and services cards ---- */
int mchassis_get_max_cb_slots(void);
int mchassis_get_max_sfb_slots(void);
int mchassis_is_sarolt_spu(void);
int mchassis_get_sarolt_spuid(void);
int mchassis_get_sarolt_pfe_per_fpc(void);
tnp_addr_t mchassis_get_sarolt_spu0_tnp(tnp_addr_t addr);

/* ---- Mastership ---- */
typedef struct mcontrol_re_cap {
  int rc_protocol_mode; /* as mcontrol_get_protocol_mode */
  int rc_linecard_mode; /* as mcontrol_get_linecard_mode */
  int rc_master;        /* "hw.re.mastership" reads 1 */
} mcontrol_re_cap_t;

int mcontrol_is_switch_chassis(void);
int mcontrol_is_global_chassis(void);
int mcontrol_re_is_master(void);
int mcontrol_re_is_backup(void);
int mcontrol_is_fpc(void);
int mcontrol_re_get_state(int *state);
int mcontrol_re_set_master(void);
int mcontrol_re_set_backup(void);
int mcontrol_re_set_keepalive_sysctl(int value);
int mcontrol_get_re_role(void);
int mcontrol_re_is_global_master(void);
int mcontrol_re_is_local_master(void);
int is_multichassis_lcc_master(void);
int mcontrol_get_protocol_mode(void);
int mcontrol_get_linecard_mode(void);
int mcontrol_get_re_cap(mcontrol_re_cap_t *cap);
int mcontrol_re_is_mastership_timedout(void);
int mcontrol_re_is_master_reboot_required(void);
int mcontrol_re_is_master_reboot_pending(void);
int mcontrol_re_is_gres_ready(void);

/* ---- Replication states: getters return the sysctlbyname result (-1 for
 * NULL), setters -1 for values above 3 ---- */
int failover_get_state(int *state);
int failover_set_state(int state);
int failover_get_error(int *error);
int failover_set_error(int error);
int failover_is_ready(void);
int failover_is_configured(void);
int local_failover_get_state(int *state);
int local_failover_set_state(int state);
int local_failover_get_error(int *error);
int local_failover_set_error(int error);
int local_failover_is_ready(void);
int local_failover_is_configured(void);
int multichassis_get_state(int *state);
int multichassis_set_state(int state);
int multichassis_get_error(int *error);
int multichassis_set_error(int error);
int multichassis_is_ready(void);
int multichassis_is_configured(void);
int repl_get_state(const char *name, int *state);
int repl_set_state(const char *name, int state);
int repl_get_error(const char *name, int *error);
int repl_set_error(const char *name, int error);
int repl_is_ready(const char *name);
int repl_is_configured(const char *name);

int failover_set_slave_ready_status(int value);
int failover_is_slave_peer_gres_ready(void);
int failover_set_local_slave_ready_status(int value);
int failover_is_local_slave_peer_gres_ready(void);
int failover_slave_peer_cleanup_complete(void);
int failover_set_slave_completed_cleanup(int value);
int is_switchover_slave(void);
int is_local_switchover_slave(void);

int other_re_present(void);
int other_re_alive(void);
int peer_re_present(void);
int peer_re_alive(void);
/* Parses "hw.ore.fxp0_hw_addr" into 6 bytes; true on a full address. */
int get_other_re_fxp0_hwaddr(uint8_t *hwaddr);

#ifdef __cplusplus
}
#endif

#endif
