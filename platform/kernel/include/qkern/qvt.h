/*
 * Fakes of the platform kernel's own services that the routing-engine
 * platform module calls: its identity variables (`qvt_*`, `tnp_*`), its
 * setters, switches and limits, the virtual-chassis and mastership state,
 * the chassis capability record, the watchdog pat, one-shot timers, the
 * platform-variable database, interface renaming, bit vectors and the
 * kernel host name.
 *
 * Setters store what a later getter returns and append one line
 * "name(args)" to the call record, which tests and golden snapshots read.
 * Nothing here decides platform behaviour; tests set the inputs (RE type,
 * simulation type, fabric mode, platform-variable values) before a boot.
 */
#ifndef TAVIX_QKERN_QVT_H
#define TAVIX_QKERN_QVT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- call record ---- */
void qkern_record(const char *fmt, ...) __attribute__((format(__printf__, 1, 2)));
const char *qkern_record_text(void);
void qkern_record_clear(void);

/* ---- identity ---- */
extern int qvt_re_type;
extern int qvt_re_slotid;
extern int qvt_ore_slotid;
extern int qvt_product_type;
extern int qvt_product_subtype;
extern int qvt_chassis_max_fpc_slots;
extern int qvt_router_max_fpc_slots;
extern int qvt_router_max_pfe_per_fpc;
extern int tnp_master_re;
extern int tnp_chassis_id;
extern int qvt_lc_issuboot;
extern int qvt_simulation_type; /* simulation-type bits of a simulated chassis */
extern int sctl_sd_psd_id;      /* guest-domain id */
extern char qvt_re_name[32];
extern char qvt_re_to_ore_ifd_name[16];
extern char qvt_ipv6_linklocal_hint[23];

void qvt_set_re_vm_mode(int on);
int qvt_re_vm_mode(void);
void qvt_vc_set_fabric_mode(int on);
int qvt_vc_get_fabric_mode(void);
void qvt_vc_set_mixed_mode(int on);
void qvt_set_re_name(const char *name);
void qvt_set_vc_enabled(int on);
int qvt_vc_enabled(void);
extern int qvt_vc_enabled_large;
void qvt_vc_set_member_presence(int member, int present);
void qvt_vc_set_member_valid(int member, int valid);
void qvt_vc_set_scale(int on);
void qvt_vc_set_max_members(int n);
void tnp_set_tnp_kalmet_master(int v);
void tnp_set_dev_id_mac_addr_base(uint32_t base);
void qvt_set_product_is_zev_modular(int on);
void qvt_set_userspace_stats(void);
void qvt_update_system_state1(const char *who);
void qvt_set_block_private_ifstate(void);
void rts_ifstate_log_set(int level);
void if_pic_iri_enable(int a, int b);
void qhost_protocol_group_setup(int a, int b, int c, int d, int e, int f);
void pfe_set_reconnect_timout(int seconds);
int qvt_extended_tcp_keepcount(void);
/* The kernel's slot query; NULL when this kernel does not offer it. */
extern int (*qhost_get_slot_id)(void);
/* Whether the model has the lorvane forwarding chipset (test input). */
extern int qkern_model_lorvane;
int model_has_fwding_chipset_lorvane(void);

/* ---- kernel switches and limits the module sets ---- */
extern int vpls_user_learning_on;
extern int vpls_hw_mac_learning_on;
extern int ifs_marker_enabled;
extern int nhack_infra_enabled;
extern int platf_mcsnoop_family_supported;
extern int pfe_listener_cleanup_stale_peer;
extern int rt_nh_max_delayed_unrefs;

/* ---- functions the kernel owns and the module installs by address ---- */
int platform_ifl_alloc(void *ifl);
void platform_ifl_free(void *ifl);
void *get_irb_bridge_comp_nh(void *nh);
int es_stop_snd_l3mc_nh_to_pfe(void *nh);
int qel_ng_derived_token_alloc(void *nh, uint32_t *token);
void qel_ng_derived_token_free(uint32_t token);
void qel_ng_derived_token_release(uint32_t token);
int qel_ng_derived_token_need_change(void *nh);

/* ---- start-up services ---- */
void qhost_default_capabilities_setup(void);
/* Calls the table's product-property initialiser (top-level slot 28). */
void platf_prop_init(void);

/* ---- chassis and mastership state ---- */
/* The kernel capability record: 37 words (148 bytes). */
extern uint32_t qvt_trace_caps[37];
int qvt_trace_caps_change(void *arg, const uint32_t *old);
extern int qvt_chassis_scc, qvt_chassis_sfc, qvt_chassis_lcc, qvt_chassis_mc_vc;
int qvt_is_chassis_scc(void);
int qvt_is_chassis_sfc(void);
int qvt_is_chassis_lcc(void);
int qvt_is_chassis_mc_vc(void);
extern int qvt_failover_state;
extern int qvt_local_failover_state;
extern int qvt_multichassis_state;
/* Chassis capability record fields the host layer uses. */
extern int qvt_chassis_switchover_on_diskfail; /* the record allows it */
extern int qvt_failover_on_disk_failure;       /* the kernel setting */
extern int qvt_mastership_debug;
extern int qvt_chassis_is_vc;
extern int qvt_lcc_slots;
int qvt_vc_member_id(int index);
void mastership_relinquish_work(int a, int b);

/* ---- watchdog, reboot ---- */
void wdog_kern_pat(int64_t code);
extern int64_t qkern_wdog_last_pat;

/* A processor that stops with interrupts masked until a hardware watchdog
 * fires; here it spins yielding the host processor, forever. */
void qkern_cpu_hang(void) __attribute__((noreturn));

/* ---- one-shot timers over callouts ---- */
struct qtimer {
  int qt_inited;
  int qt_active;
  void (*qt_func)(void *);
  void *qt_arg;
  void *qt_callout; /* struct callout, owned */
};
void qtimer_init(struct qtimer *t, void (*func)(void *), void *arg);
int qtimer_initialized(struct qtimer *t);
/* Starts the timer for ms milliseconds; it runs once. */
void qtimer_start(struct qtimer *t, int ms);
int qtimer_is_active(struct qtimer *t);

/* ---- platform-variable database (kernel side) ---- */
/* Copies the value of name (len bytes) into buf; 0, or ENOENT. */
int pvidb_get_value(const char *name, void *buf, size_t len);
/* Test and boot input: sets a value and publishes it as the sysctl of the
 * same name ("hw.product.pvi.config...."), 4-byte values as int. */
int qkern_pvidb_set(const char *name, const void *value, size_t len);
int qkern_pvidb_set_int(const char *name, int value);

/* ---- interfaces ---- */
/* Renames an interface of the fake interface list; 0, or ENOENT (2) when
 * there is none of that name, EEXIST when the new name is taken. */
int if_change_name(const char *oldname, const char *newname);
void qkern_if_add(const char *name);
int qkern_if_exists(const char *name);
void qvt_re_set_mgmt_ifd_name(const char *family, int unit);
void qvt_form_re_mac_name(const char *prefix, int unit, int cplane, int loc);

/* ---- bit vectors ---- */
struct bitvector;
/* A bit vector of size bits; growing ones grow on demand. NULL without
 * memory (allocated M_NOWAIT). */
struct bitvector *bv_create(unsigned int size, int growing);
void bv_destroy(struct bitvector *bv);
/* 0, or ENOMEM when growing fails, EINVAL past a fixed size. */
int bv_set_bit(struct bitvector *bv, unsigned int bit);
int bv_clear_bit(struct bitvector *bv, unsigned int bit);
int bv_test_bit(const struct bitvector *bv, unsigned int bit);
/* The first clear bit, or the vector's size when every bit is set. */
unsigned int bv_ffr(const struct bitvector *bv);
/* The first clear bit in [lo, hi] into *out: 0; ENOENT when all are set;
 * EINVAL when lo > hi or hi lies past the vector. */
int bv_ffr_within_range(const struct bitvector *bv, unsigned int lo, unsigned int hi,
                        unsigned int *out);
/* The chassis capability record's replica flag: set while this engine is the
 * backup mirroring the master's next-hop state. Tests set it. */
extern int qvt_chassis_replica;
extern struct bitvector *mfilter_idx_bmap;

/* ---- host name ---- */
extern char hostname[256];
/* The table's host-name operation; NULL when the kernel has none. */
extern int (*qkern_hostname_op)(char *buf, size_t size, int chassis, int slot);

/* ---- devices ---- */
/* Whether the fake device file system has /dev/<name> (a character device). */
int kern_devfs_exists(const char *name);
/* Makes an alias of an existing /dev name (fake devfs); 0 or ENOENT. */
int make_dev_alias_name(const char *target, const char *alias);

/* ---- services the bridge module (kelvo) calls ---- */
struct ifnet;
struct mbuf;
/* The bridge's entry points the virtual-chassis module calls. */
typedef int (*qvt_kelvo_reg_fn)(int subtype, struct ifnet *ifp, const uint8_t *mac, int mtu,
                                int (*callback)(void *ctx, struct mbuf *m, void *arg), int flags);
typedef int (*qvt_kelvo_dereg_fn)(int cid);
typedef int (*qvt_kelvo_rx_fn)(struct mbuf *m, int cid, void *arg);
/* Stores the three entry points (NULL: none). */
void qvt_vc_register_kelvo_lib_funcs(qvt_kelvo_reg_fn reg, qvt_kelvo_dereg_fn dereg,
                                     qvt_kelvo_rx_fn rx);
extern qvt_kelvo_reg_fn qvt_kelvo_reg;
extern qvt_kelvo_dereg_fn qvt_kelvo_dereg;
extern qvt_kelvo_rx_fn qvt_kelvo_rx;
/* Register a physical (subtype 3) or virtual (subtype 2) interface with the
 * bridge through the stored entry point: the client id, or 0xffff when the
 * bridge has none or refuses (bit 15 set). */
int qvt_vc_phys_ifd_register_with_kelvo(struct ifnet *ifp, const uint8_t *mac, int mtu,
                                        int (*callback)(void *ctx, struct mbuf *m, void *arg),
                                        int flags);
int qvt_vc_virt_ifd_register_with_kelvo(struct ifnet *ifp, const uint8_t *mac, int mtu,
                                        int (*callback)(void *ctx, struct mbuf *m, void *arg),
                                        int flags);
/* Hands a frame to the bridge as client cid (the stored receive entry
 * point; without one the frame is freed and EOPNOTSUPP returned). */
int qvt_vc_kelvo_rx_pkt(struct mbuf *m, int cid, void *arg);
/* Deregisters client cid through the stored entry point; 0 or -1. */
int qvt_vc_kelvo_dereg(int cid);
/* The virtual-chassis input of a bridge interface: the frame goes to the
 * bridge as the interface's client. */
void qvt_bme_ifd_vc_input(struct ifnet *ifp, struct mbuf *m);
/* Whether this RE runs as a virtual machine (qvt_set_re_vm_mode). */
int qvt_get_re_vm_mode(void);
/* Adds the kernel's hw.re.vm_mode and hw.re.vm_index leaves with these
 * values (a kernel without them answers ENOENT). */
void qkern_re_vm_sysctls(int vm_mode, int vm_index);
/* Topology-independent upgrade state: in progress (nonzero), and whether the
 * chassis MAC rewrite applies during it. Test inputs. */
extern int qkern_pelvo, qkern_pelvo_ch_mac;
int qvt_sysctl_get_pelvo(void);
int qvt_sysctl_get_pelvo_ch_mac(void);
/* The upgrade's host-I/O control and the line card's slot. */
extern int qvt_lc_pelvo_hostio_ctl;
extern int qvt_lc_slotid;
/* The RE-to-forwarding-engine interface's name. */
extern char qvt_re_to_pfe_ifd_name[16];

#ifdef __cplusplus
}
#endif

#endif
