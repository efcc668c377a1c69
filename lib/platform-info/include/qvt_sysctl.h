/*
 * Routing-engine sysctl accessors: the kernel's role, slot, internal
 * interfaces, upgrade and replication values wrapped one function each, so
 * daemons need not know the sysctl names, widths or fallbacks. Readers return
 * their failure value; writers return the sysctlbyname result (0, or -1 with
 * errno) or EINVAL (22) for an argument out of range. Interface names are
 * fetched once per process. Single-threaded use.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_QVT_SYSCTL_H
#define TAVIX_LIB_PLATFORM_INFO_QVT_SYSCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The keepalive-format record written to "net.qsr.qsm_reg_proto_ka"
 * (128 bytes, little-endian). */
#define QSR_KA_DATA_MAX 100
#define QSR_KA_NAME_MAX 19
typedef struct qsr_ka_fmt {
  uint8_t kf_data[QSR_KA_DATA_MAX]; /* 0: keepalive data, zero when none */
  uint32_t kf_data_len;             /* 100: length, all bits set when no data */
  uint16_t kf_value;                /* 104: low 16 bits of the caller's value */
  char kf_name[22];                 /* 106: protocol name, zero-padded */
} __attribute__((packed)) qsr_ka_fmt_t;

/* Readers. */
int qvt_sysctl_get_vc_member_id(void);
int qvt_sysctl_get_re_slotid(void);
int qvt_sysctl_get_scu_state(void);
int qvt_sysctl_get_scu_disable_tcp_syn(void);
int qvt_sysctl_get_qsrpd_error(void);
int qvt_sysctl_get_issu_error(void);
int qvt_sysctl_get_pelvo(void);
int qvt_sysctl_pelvo_master(void);
int qvt_sysctl_pelvo_backup(void);
int qvt_sysctl_pelvo_in_progress(void);
int qvt_sysctl_backup_re_switchover_ready(void);
int qvt_sysctl_qsr_active(void);
int qvt_sysctl_qsr_synced(void);
int qvt_sysctl_qsr_enabled(void);
int qvt_sysctl_virtual_platform(void);

/* Writers. */
int qvt_sysctl_set_scu_state(int value);
int qvt_sysctl_set_scu_disable_tcp_syn(int value);
int qvt_sysctl_set_qsrpd_error(int value);
int qvt_sysctl_set_issu_state(int value);
int qvt_sysctl_set_issu_error(int value);
int qvt_sysctl_set_issu_reconnect(int value);
int qvt_sysctl_set_pelvo(int value);
int qvt_sysctl_set_tnp_reassemble_reorder(int value);
int qvt_sysctl_set_live_core(const char *value);

/* Replication keepalives: 0, or the errno value of the failed sysctl. */
int qvt_sysctl_qsr_ka_fmt(const char *name, size_t name_len, int value, const void *data,
                          size_t data_len);
int qvt_sysctl_qsr_auto_ka_max_period(int period);
int qvt_sysctl_qsr_auto_ka_max_period_get(int *period);
int qvt_sysctl_qsr_auto_ka(int value);
int qvt_sysctl_qsr_auto_ka_state_get(int *state);
int qvt_sysctl_qsr_auto_ka_status_get(int *started, int *running, int *done, int *w1, int *w0);

/* Interface names. buf receives a terminated name; *size is the caller's
 * buffer size on entry and the kernel's length (with the terminator) on exit.
 * kind 0: "hw.re.to_pfe_ifd_name", 1: "hw.re.to_ore_ifd_name". */
int qvt_sysctl_get_re_cplane_ifd_name(char *buf, size_t *size, int kind);
int qvt_sysctl_get_virt_cplane_if_name(char *buf, size_t *size);
int qvt_sysctl_get_host_cplane_if_name(char *buf, size_t *size);
int qvt_sysctl_get_re_mgmt_if_name(char *buf, size_t *size);
int qvt_sysctl_get_virt_cplane_if_units(int *local_unit, int *iri2_unit, int *global_unit);
int qvt_is_ifname_mgmt_intf(const char *ifname);

/* Platform helpers. */
int qvt_chassis_is_zev_modular(void);
int qvt_l2ng_capable(void);
int qvt_sysctl_gnf(void);

#ifdef __cplusplus
}
#endif

#endif
