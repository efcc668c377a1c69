/*
 * The chassis capability record and the nmchassis_ layer over it, plus the
 * platform attribute files and guest-function masks.
 *
 * The kernel describes the chassis arrangement in one 320-byte record read and
 * written through "hw.re.qhost_capabilities_update". A process-wide cache
 * (nmchassis_caps) holds the last successfully read record; nmchassis_cap_p
 * points at it once any record (or the default) is loaded and never becomes
 * NULL again. Each getter reads the kernel under one of four disciplines:
 *   lazy        read only while nothing is cached; else the getter's default;
 *   refreshing  read every call, answer from the cache (fresh or older);
 *   strict      read every call, 0 when that read fails;
 *   cached only never read; false while nothing is cached.
 * Nothing is locked: single-threaded use.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_NMCHASSIS_H
#define TAVIX_LIB_PLATFORM_INFO_NMCHASSIS_H

#include <stddef.h>
#include <stdint.h>

#include "tnp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NMCHASSIS_CAPS_SIZE 320

/* Groups (nc_group). */
#define NMCHASSIS_GROUP_NONE 0
#define NMCHASSIS_GROUP_MELBRY 1
#define NMCHASSIS_GROUP_QUINTOR 2
#define NMCHASSIS_GROUP_CLUSTER 3
#define NMCHASSIS_GROUP_SD 4
#define NMCHASSIS_GROUP_MC_VC 5
#define NMCHASSIS_GROUP_TESH 6
#define NMCHASSIS_GROUP_PLAIN 7
/* Chassis types (nc_chassis_type). */
#define NMCHASSIS_TYPE_SCC 1
#define NMCHASSIS_TYPE_SFC 2
#define NMCHASSIS_TYPE_LCC 3

/* The kernel's chassis capability record, native byte order. */
typedef struct nmchassis_caps {
  uint32_t nc_group;         /* 0: multichassis group */
  uint32_t nc_chassis_type;  /* 4: 1 scc, 2 sfc, 3 lcc, 0 other */
  uint8_t nc_cluster_id;     /* 8: goes into TNP addresses << 20 */
  uint8_t nc_ext_cluster_id; /* 9 */
  uint8_t nc_unused10[2];
  uint32_t nc_max_fpc_slot;         /* 12 */
  uint32_t nc_router_max_fpc_slots; /* 16: FPC slots of all chassis together */
  uint8_t nc_unused20[192];
  uint32_t nc_subgroup; /* 212: 0x8 subgroup 1, 0x4 subgroup 2 */
  uint8_t nc_re_mode;   /* 216: 0 blank, 1 master, 2 backup, 3 lcc */
  uint8_t nc_unused217[7];
  uint64_t nc_chassis_presence; /* 224 */
  int32_t nc_min_chassis_id;    /* 232 */
  int32_t nc_max_chassis;       /* 236 */
  int32_t nc_local_chassis_id;  /* 240: 0 standalone; member id + 1 in an MC VC */
  uint8_t nc_unused244[16];
  uint8_t nc_sd_valid; /* 260: bit 0: the three system-domain fields are valid */
  uint8_t nc_unused261[3];
  uint32_t nc_max_dest;      /* 264 */
  uint32_t nc_pwr_overshoot; /* 268 */
  uint8_t nc_unused272[36];
  uint32_t nc_sd_mode;        /* 308: 0 none, 1 PSD, 2 RSD */
  uint32_t nc_local_psd_id;   /* 312 */
  uint32_t nc_local_psd_mode; /* 316 */
} nmchassis_caps_t;

extern nmchassis_caps_t nmchassis_caps;
extern nmchassis_caps_t *nmchassis_cap_p;

/* ---- Loading ---- */
/* Reads the record; 0 and the cache filled, or the read's non-zero result. */
int nmchassis_setup_capabilities(void);
/* Writes rec (when given) to the kernel, then reads the record back. A failed
 * write leaves the default record cached and returns the write's result. */
int nmchassis_update_capabilities(const nmchassis_caps_t *rec);
/* The cache becomes the default record (zeros, nc_max_chassis 1). */
void nmchassis_default_capabilities_setup(void);

/* ---- Field getters ---- */
int nmchassis_get_max_fpc_slot(void);
int nmchassis_get_router_max_fpc_slots(void);
int nmchassis_get_max_lcc(void);
int nmchassis_get_max_chassis(void);
int nmchassis_get_max_dest(void);
int nmchassis_get_max_logical_fpc_slots_per_chassis(void);
int nmchassis_get_max_global_fpc_slot(void);
int nmchassis_get_max_chassis_id(void);
int nmchassis_get_local_chassis_id(void);
int nmchassis_get_local_chassis_slot_number(void);
int nmchassis_get_cluster_id(void);
int nmchassis_get_ext_cluster_id(void);
uint64_t nmchassis_get_chassis_presence_mask(void);
int nmchassis_get_protocol_group(void);
int nmchassis_get_protocol_subgroup(void);
int nmchassis_get_vc_member_id(void);
int nmchassis_get_re_protocol_mode(void);
int nmchassis_is_ch_pwr_overshoot(void);

/* ---- Predicates ---- */
int nmchassis_cluster_is_enabled(void);
int nmchassis_is_mc_virtual_chassis(void);
int nmchassis_is_melbry(void);
int nmchassis_is_quintor(void);
int nmchassis_is_tesh(void);
int nmchassis_is_tesh_sfc(void);
int nmchassis_is_tesh_lcc(void);
int nmchassis_is_lcc_mc_group_none(void);
int nmchassis_is_scc(void);
int nmchassis_is_sfc(void);
int nmchassis_is_lcc(void);
int nmchassis_is_switch_chassis(void);
int nmchassis_is_mc_qora_virtual_chassis(void);
int nmchassis_is_mc_zelo_virtual_chassis(void);
int nmchassis_is_pelmd_vc_enabled(void);
int nmchassis_is_pelmo_vc_enabled(void);
int nmchassis_is_re_protocol_master(void);
int nmchassis_is_re_protocol_backup(void);
int nmchassis_is_re_protocol_lcc(void);
int nmchassis_is_re_protocol_blank(void);

/* ---- Setters of the cached copy (never the kernel); NULL without a record ---- */
nmchassis_caps_t *nmchassis_set_protocol_group(unsigned group);
nmchassis_caps_t *nmchassis_set_protocol_subgroup(unsigned subgroup);
/* Sets the member id in the cache and writes the record to the kernel. */
void nmchassis_set_vc_member_id(int member_id);

/* ---- Chassis ids and FPC slots ---- */
int nmchassis_logical_id_to_chassis_id(int x);
int nmchassis_chassis_id_to_logical_id(int x);
int nmchassis_is_chassis_slot_number_valid(int chassis_type, int n);
int nmchassis_chassis_slot_number_to_chassis_id(int chassis_type, int n);
int nmchassis_local_fpc_slot_to_global_fpc_slot(int local_slot, int chassis_slot);
int nmchassis_global_fpc_slot_to_local_fpc_slot(unsigned global_slot);
int nmchassis_global_fpc_slot_to_chassis_slot(unsigned global_slot);
int nmchassis_global_fpc_slot_to_chassis_id(unsigned global_slot);
int nmchassis_global_fpc_slot_to_chassis_info(unsigned global_slot, int *chassis_slot,
                                              int *local_slot);
int nmchassis_is_local_fpc_slot(unsigned global_slot);

/* ---- TNP addresses ---- */
tnp_addr_t nmchassis_make_chassis_tnp_addr(unsigned chassis_id, unsigned node);
tnp_addr_t nmchassis_make_local_tnp_addr(unsigned node);
tnp_addr_t nmchassis_make_primary_tnp_addr(unsigned node);
tnp_addr_t nmchassis_get_local_re_tnp_addr(void);
const char *nmchassis_get_cluster_tnp_name(int which);

/* ---- System domains ---- */
int nmchassis_is_system_domain(void);
int nmchassis_get_sd_mode(void);
int nmchassis_is_rsd(void);
int nmchassis_ui_is_primary_chassis(void);
int nmchassis_is_psd(void);
int nmchassis_ui_is_secondary_chassis(void);
int nmchassis_get_local_psd_id(void);
int nmchassis_get_local_psd_mode(void);
int nmchassis_is_sce(void);
int nmchassis_psd_is_present(int psd_id);
int nmchassis_rsd_is_present(void);
int nmchassis_get_chassis_id(void);
int nmchassis_is_single_by_cid(void);
int nmchassis_is_single(void);
int nmchassis_is_rsd_or_standalone_chassis(void);
int nmchassis_is_rsd_or_standalone_chassis_or_psd(void);
int nmchassis_get_sd_root_domain_id(void);

/* ---- Virtual chassis and RE role ---- */
int nmchassis_is_virtual_chassis(void);
int nmchassis_is_vc_master(void);
int nmchassis_is_vc_backup(void);
int nmchassis_is_vc_or_single_re_protocol_master(void);
int nmchassis_is_vc_or_single_re_protocol_backup(void);
int nmchassis_is_generic_protocol_master(void);
int nmchassis_is_generic_protocol_backup(void);
int nmchassis_get_local_member_id(void);
int nmchassis_ui_lcc_is_present(int slot);
int nmchassis_ui_is_switch_chassis_master(void);
/* Writes "blank", "master", "backup", "lcc" or "unknown" (buf: at least 8 bytes). */
int nmchassis_get_protocol_mode_to_string(unsigned mode, char *buf);

/* ---- Platform attribute files ---- */
#define NMCHASSIS_PLATFORM_ATTR_FILE "/var/third-party/cfg/qdm/platform_attributes.conf"
#define NMCHASSIS_PLATFORM_IF_FILE "/var/third-party/cfg/qdm/platform_interface.conf"
#define NMCHASSIS_HOSTS_FILE "/etc/hosts"

/* Copies the value of key (cut to size, terminated) and returns 0; -1 for a
 * NULL argument, size 0, an unopenable file or a missing key. Paths are used as
 * given (callers pass resolved paths). */
int nmchassis_get_platform_attr(const char *path, const char *key, char *buf, size_t size);
/* Sets key=value keeping every other attribute: written to "<path>+", flushed,
 * synced and renamed over path under an exclusive lock on "<path>.lck".
 * 0, or -1 (with errno) for a key or value holding "=" or a newline, or any
 * failed step; on failure the old file is untouched and "<path>+" removed. */
int nmchassis_write_platform_attr(const char *path, const char *key, const char *value);
/* Address text of the first host-table line whose name starts the given name. */
int nmchassis_get_hosts_address(const char *path, const char *name, char *buf, size_t size);
int nmchassis_is_node_virt_platform(void);
int nmchassis_get_node_virt_platform_mode(void);
int nmchassis_get_node_virt_slot(void);
/* IPv4 address (network byte order) of a host of the node-virtualisation
 * platform; buf (optional) receives its text, "0.0.0.0" when none. */
uint32_t nmchassis_get_node_virt_address(const char *host, char *buf, size_t size);

/* ---- Guest-function and FPC masks ---- */
int nmchassis_is_gnf_configured(int gnf_id);
int nmchassis_set_gnf_config_status(int gnf_id, int on);
int nmchassis_set_gnf_config_mask(uint32_t mask);
int nmchassis_get_gnf_fpc_mask(int gnf_id, uint64_t *mask);
int nmchassis_set_gnf_fpc_mask(int gnf_id, uint64_t mask);
int nmchassis_get_bsys_fpc_gnf_id(int fpc_slot, uint8_t *gnf_id);
int nmchassis_set_gnf_af_capable_fpc_slot(int fpc_slot, int on);
int nmchassis_set_gnf_af_capable_fpc_mask(uint64_t mask);
int nmchassis_is_single_member_vc(void);
int nmchassis_is_pelvo_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
