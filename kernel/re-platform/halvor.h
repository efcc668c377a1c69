/*
 * halvor, the routing-engine platform module: what its files share. The
 * board descriptor (qvt_re_info_t), the module's identity values and the
 * functions one file calls in another. Names other modules or the kernel
 * reach are exported with C linkage under the system's names.
 *
 * Kernel code: no exceptions, RTTI, static constructors or hidden
 * allocation; memory through malloc(9); FreeBSD error numbers.
 */
#ifndef TAVIX_KERNEL_RE_PLATFORM_HALVOR_H
#define TAVIX_KERNEL_RE_PLATFORM_HALVOR_H

#include <kern/types.h>

#include "halvor_exports.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- board descriptor ---- */

/* One boot device: name, device-mask bit, boot code, disk-name index. The
 * table ends with a row whose name is NULL (code -1). */
struct qhost_bootdev {
  const char *bd_name;
  uint32_t bd_mask;
  int32_t bd_code;
  uint32_t bd_disk;
};

/* A MAC map row: location, used flag (low byte), unit (low byte); a row of
 * location 255 ends the map. */
struct qvt_re_mac_row {
  uint32_t mr_loc;
  uint32_t mr_used;
  uint32_t mr_unit;
};
#define QVT_MAC_LOC_END 255
#define QVT_MAC_TYPES 9

#define RE_FLAG_EXT_MEMTEST 0x08
#define RE_FLAG_TCC 0x10
#define RE_FLAG_NEXTBOOT_CURRENT 0x40
#define RE_FLAG_BOOTDEV_ALIAS 0x08000000

typedef struct qvt_re_info {
  uint32_t flags;
  uint8_t default_bootdev_mask;
  uint16_t board_id;
  const char *model;
  void (*init_re_serialid)(void);
  int (*scb_restart)(void);
  void (*set_reboot_reason)(struct qvt_re_info *re);
  void (*set_bootdevs)(uint8_t mask);
  uint8_t (*get_bootdevs)(void);
  void (*set_nextboot)(uint8_t code);
  uint8_t (*get_nextboot)(void);
  int (*set_boot_success)(int value);
  /* Reports the boot code (255: unknown) and the byte of usable devices. */
  uint8_t (*determine_currbootdev)(uint8_t *usable);
  void (*dog_drvinit)(void);
  int (*panic_on_wdog_timeout)(void);
  void (*gpio_init)(void);
  void (*mmopen)(void **mapping);
  void (*mmclose)(void);
  void (*op_reserved1)(void);
  void (*enable_fpga_int15)(void);
  void (*write_cmos_reboot_reason)(uint32_t reason);
  int (*cookie_read)(int id, int offset, int len, uint8_t *buf);
  /* Membership test: reports a device byte and status bits; 0 or failure. */
  int (*is_in_bootmask)(uint8_t mask, uint8_t *devs, uint32_t *status);
  void (*op_reserved2)(void);
  void (*set_prodinfo)(void);
  void (*set_re_misc_properties)(void);
  /* Device-name operation, installed at load. */
  int (*get_dev_name)(void *dev, char *buf, int unit, size_t size);
  void (*set_group)(int a, int b, int c, int d);
  void (*smb_error_recovery)(void);
  struct qvt_re_mac_row *mac_maps[QVT_MAC_TYPES]; /* units and used flags change */
  const struct qhost_bootdev *alt_bootdevs;
  uint8_t num_disks;
  int (*tcc_get)(void);
  void (*tcc_set)(int value);
  int (*mem_test_get)(void);
  void (*mem_test_set)(int value);
  int (*interface_setup)(void);
  uint8_t misc_flags; /* bit 0: disk standby forced off */
} qvt_re_info_t;

extern qvt_re_info_t *this_re;
qvt_re_info_t *qvt_get_re_info(void);

/* Default ("unsupported") board operations. */
void unsupported_init_re_serialid(void);
int unsupported_scb_restart(void);
void unsupported_set_reboot_reason(qvt_re_info_t *re);
void unsupported_set_bootdevs(uint8_t mask);
uint8_t unsupported_get_bootdevs(void);
void unsupported_set_nextboot(uint8_t code);
uint8_t unsupported_get_nextboot(void);
int unsupported_set_boot_success(int value);
uint8_t unsupported_determine_currbootdev(uint8_t *usable);
void unsupported_dog_drvinit(void);
int unsupported_panic_on_wdog_timeout(void);
void unsupported_gpio_init(void);
void unsupported_mmopen(void **mapping);
void unsupported_mmclose(void);
void unsupported_enable_fpga_int15(void);
void unsupported_write_cmos_reboot_reason(uint32_t reason);
void unsupported_set_group(int a, int b, int c, int d);
void unsupported_smb_error_recovery(void);
int unsupported_mem_test_get(void);
void unsupported_mem_test_set(int value);
int unsupported_tcc_get(void);
void unsupported_tcc_set(int value);

/* ---- early boot and identity (board identification) ---- */
int qel_platform_early_bootinit(void);
void qel_platform_set_re_type(void);
int qel_check_eusb_presence(struct thread *td);
int get_standalone_mode(void);
int gilva_set_standalone_mode(int mode);
void set_re_role(int role);
int get_re_role(void);
extern uint32_t hw_board_version;
uint32_t breloseries_get_hw_board_revid(void);
int zeloseries_get_hw_t40_m2_type(void);
void qvt_re_mac_lun_incr(int loc, int type);
void qvt_re_set_ifd_mac(int loc, int type, int cplane);
int get_pfe_device_count(void);
int dc_re_arm_interface_setup(void);
void dc_re_arm_init_re_serialid(void);
extern char re_serialid[30];
extern char re_uuid[40];
extern char chassis_serialid[40];
extern uint8_t chassis_macaddrs[16];

/* ---- product identification ---- */
struct qel_zev_prod_info {
  uint8_t zpi_modular;
  uint32_t zpi_fpc_slots;
  uint32_t zpi_slots2;
};
void qel_platform_set_prodinfo(void);
int qel_zev_set_prod_info(const struct qel_zev_prod_info *info);
int dc_zev_is_modular_platform(void);
int qel_is_zev_product(void);
void qel_set_system_mac_address(const uint8_t *addr, uint32_t count);
void qel_set_product_category(uint32_t category);
int qel_platform_update_system_state_default(void *arg);
int qel_set_mgmt_status_led(int led, uint8_t state);
int qel_pfe_peer_type(void);
int qel_extended_tcp_keepcount(void);
int eeprom_get_macinfo(uint8_t *mac);
int tor_lcd_write_str(const char *text, int line);
/* RE FPGA register access (op 0 read, 1 write); set by nothing here. */
extern int (*qel_re_fpga_access)(int op, int reg, uint32_t *value);
extern uint32_t is_gilvaseries_ng;
extern uint8_t qel_is_ccpc;
extern uint8_t fwding_chip_is_pe;
extern char product_model[64];
extern char pvi_model[21];
extern uint8_t qel_mac_base[6];
extern uint32_t qel_mac_count;
extern int is_all_intf_public;
extern char qel_lcd_line[2][16];

/* Whether v is one of the n type numbers of set. */
int qel_in_set(int v, const short *set, size_t n);

/* ---- routing-engine host support ---- */
extern uint32_t qvt_reboot_reason;
extern char reboot_reason_string[100];
extern const struct qhost_bootdev *qhost_bootdevs;
extern char currbootdev[64];
extern int zev_mode;
void qvt_set_reboot_reason_string(void);
void qvt_set_re_model(void *arg);
void qvt_set_prodinfo(void *arg);
void qvt_set_re_misc_properties(void *arg);
void disk_error_notify_evh_init(void *arg);
void qvt_dog_drvinit(void *arg);
void qvt_wdog_fw_drvinit(void);
void panic_on_watchdog_timeout(void);
void no_dogreset(int t);
void soft_dogreset(int t);
extern void (*dogreset)(int t);
void qvt_set_bootdevs(uint8_t mask);
void qhost_nextboot_current(void);
void qhost_determine_currbootdev(void);
int qhost_set_rootdev_to_bootdev(char *buf, size_t size);
int qhost_is_in_bootmask(uint8_t mask);
void qhost_remove_from_bootmask(uint8_t mask);
int qhost_get_router_model(void);
void request_switchover_on_diskfail(void);
int qhost_sys_hostname_form(char *buf, size_t size, int chassis, int slot);
int qvt_sethostname(int chassis, int slot);
extern const struct qhost_bootdev re_arm_bootdevs[];

/* ---- platform table and load ---- */
struct module;
/* Module events: 0 load, 1 unload (0), anything else EOPNOTSUPP (45). */
int halvor_handler(struct module *mod, int event, void *arg);
int qel_platform_set_properties(void);
int qel_platform_prop_init(void);
int qel_common_product_prop_init(void);
int qel_product_prop_init(void);
void qel_platform_set_re_misc_properties(void);
int qel_is_ng_family(int re_type);
int qel_is_ng_path(void);
int qel_is_token_family(void);
int scb_restart(void);
int cfeb_nmi(void);
int platform_early_bootinit(void);
void platform_set_prodinfo(void);
void platform_set_re_misc_properties(void);
int platform_set_properties(void);
int platform_prop_init(void);

/* ---- internal addressing and bme interface addresses ---- */
struct ifnet;
struct ifl;
struct mbuf;
/* The IRI IPv4 form of a TNP address (network order): 128.0.0.x. */
uint32_t qel_iri_ipv4_form(uint32_t tnp_addr);
uint32_t qel_get_iri_ipv4_local_addr(void);
uint32_t qel_get_iri_ipv4_chassis_server(void);
int qel_iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, void *unused);
int qel_iri_ipv4_addr_is_local_ng(uint32_t addr, struct mbuf *m, void *unused);
uint32_t qel_get_ttp_ip_rtb_id(struct mbuf *m);
int qel_ttp_ip_rt_lookup_type(void);
int platform_if_pfe_ttp_select_plane(struct ifnet *ifp, struct ifl *ifl, uint32_t *out,
                                     void *unused);
uint32_t qel_tnp_src_addr(void);
int qel_peer_get_active_addr(void);
int vup_iri_ipv4_virt_addr_op(void *unused, int op, int master);
int qel_virtual_bme_extract_mac_addr_fixed(uint8_t *mac);
int qel_virtual_bme_extract_mac_addr_board(uint8_t *mac);
int qel_virtual_bme_extract_mtu(int *mtu);
int qel_re_base_mac_addr(uint8_t *mac, int index);
void qel_set_mac_addr_x86_req(uint32_t value);
int em_kelvo_reg_check(int unit);
int em_prefix_modify(int unit, char *buf, size_t size);
int qel_update_tnp_ip_entry(uint32_t tnp_low, uint32_t addr);
int qel_set_tnp_server(void);
int qel_become_backup(int product, int state);
int dc_zev_iri_sockets_cleanup(int becoming_master);
int dc_zev_re_iri_master_state_update(void);
int dc_zev_re_iri_backup_state_update(void);
int dc_zev_re_iri_relinquish_master_state_update(void);
struct ifl *dc_zev_re_get_bme_ifl(int unit);
void dc_zev_re_update_bme_ifa(int op, uint32_t addr);
int dc_zev_re_iri_interface_state_update(int unit);
extern uint32_t virt_bme_ifa_config_mask;
/* The device id of the fabric identities (hw.qel.dev_id). */
uint32_t qel_get_dev_id(void);

/* ---- interface and forwarding hooks ---- */
struct cmsghdr;
struct rnh;
struct rnh_req;
struct pfe_peer;
struct ifmedia_autoneg;
struct bus_dma_segment;
int qel_parse_cmsg_to_packet_tag(const struct cmsghdr *cmsg, void *unused, struct mbuf *m);
int qel_set_iface_attributes(int attributes);
int qel_handles_ifd_qstats(void);
int qel_ifd_generic_qstats_needed(void);
int qel_ifl_generic_qstats_needed(void);
int qel_update_autoneg_variables(struct ifnet *ifp, const struct ifmedia_autoneg *table, int index);
int qel_copy_rnh_req_hw_id(struct rnh *nh, struct rnh_req *req);
int qel_ignore_nhsa(uint32_t ifindex);
int if_pfe_qel_spec_ifl_config(struct ifnet *ifp, struct ifl *ifl, int op, void *unused);
void qel_ifl_set_global_l2_id(struct ifl *ifl, uint32_t id);
int qel_vc_reinit_if(void);
int qel_is_ifl_private(void *unused, struct ifl *ifl, int *out);
int qel_allow_subunit_hiorder(const char *name, uint32_t unit);
int qel_pfepeer_reconn_allowed(const struct pfe_peer *peer);
int qel_ddos_init_policer_values(void);
int qel_ttp_append_output_ifl(void *unused, struct ifl *ifl, struct mbuf *m);
void qel_is_vtnet4_public(struct ifnet *ifp);
int qel_issu_peer_tcp_keepcount(void);
int qel_fwding_chipset_lorvane(void);
int get_bcm_dev_name(void *dev, char *buf, int unit, size_t size);
int qel_gmac_do_post(void);
int qel_gmac_fix_pll(int arg);
int qel_gmac_cleanup(int arg);
int platform_cookie_read(int id, int offset, int len, uint8_t *buf);
int platform_is_in_bootmask(uint8_t mask, uint8_t *devs, uint32_t *status);
void qel_ae_init(int flag);
extern struct bitvector *aetrunk_idx_bmap;
extern int ae_max_links, agg_max_links;
/* Reserved next-hop offsets, published at properties slot 140. */
#define AF_RESERVED_NH_OFFSETS 15
extern const uint32_t af_reserved_nh_offset_table[AF_RESERVED_NH_OFFSETS];

/* ---- DDoS protection tables ---- */
/* Further per-policer parameters (20 bytes). */
struct ddos_policer_params {
  uint8_t pp_enable;
  uint8_t pp_priority;
  uint8_t pp_pad[2];
  uint32_t pp_recover_time;
  uint16_t pp_report_interval;
  uint16_t pp_more[5];
};
struct ddos_policer {
  const char *dp_name;
  const char *dp_display;
  const char *dp_descr;
  uint32_t dp_id; /* group code * 256 + index */
  uint32_t dp_rate;
  uint32_t dp_burst;
  struct ddos_policer_params dp_params;
};
struct ddos_group {
  const char *dg_name;
  const char *dg_display;
  const char *dg_descr;
  uint32_t dg_id;
  uint32_t dg_reserved0;
  uint32_t dg_in_use; /* 265 in use, 0 otherwise */
  uint32_t dg_flags;
  uint32_t dg_reserved1;
  const struct ddos_policer *dg_policers;
};
#define DDOS_F_IN_USE 0x2
#define DDOS_F_IN_USE_OTHER_POLICY 0x1
#define DDOS_F_NOT_SUPPORTED 0x10000000
#define DDOS_GILVA_GROUPS 44
#define DDOS_GILVA_10_GROUPS 122
/* Sizes the kernel's 32-bit layout gives the two tables (36-byte entries). */
#define DDOS_GROUP_ENTRY_SIZE 36
extern const struct ddos_group ddos_group_table_gilva[DDOS_GILVA_GROUPS];
extern const struct ddos_group ddos_group_table_gilva_10[DDOS_GILVA_10_GROUPS];

/* ---- DMA buffers ---- */
int gilva_dma_setup(int mode);
int qel_platform_get_dma_params(uint64_t *paddr, uint64_t *size);
void gilva_dma_mem_callback(void *out, struct bus_dma_segment *segs, int nseg, int error);
int gilva_get_dma_buff_cnt(void);
void gilva_get_dma_buff_addr(int index, void **vaddr, uint64_t *paddr, uint64_t *size);
uint64_t gilva_get_dma_size(int index);

/* ---- forwarding-token allocator ---- */
#define LRVN_TOK_L2 0
#define LRVN_TOK_L3 1
#define LRVN_TOK_BUM 2
/* Builds the records, limits and sysctls once; 1. */
int lrvn_tok_init(void);
/* Drops every record and the sysctls (module unload, tests). */
void lrvn_tok_fini(void);
/* The type's space; 0 (logged) for a type outside 0..2. */
uint32_t lrvn_get_tok_limit(int type);
/* The token value of an index: local index | PE << 20, global L2/L3
 * 0x80000000 | (space - 1 - index), BUM the index. */
uint32_t lrvn_tok_value(int pe_id, int global, int type, uint32_t index);
/* 0 and *index; 1 before initialisation; 12 or 22 (the index then 0).
 * Outside replica mode (qvt_chassis_replica) the index is searched; in it
 * the given one is taken. */
int lrvn_token_alloc(int pe_id, int global, int type, uint32_t *index);
/* As lrvn_token_alloc with replica mode given by the caller. */
int lrvn_token_alloc_replica(int pe_id, int global, int type, uint32_t *index, int replica);
/* The index a token value names (the inverse of lrvn_tok_value; an index
 * at or past the space for a value outside it). */
uint32_t lrvn_tok_index(uint32_t value, int type);
/* 0 (values naming no held token change nothing); 1 before initialisation. */
int lrvn_token_dealloc(uint32_t value, int type);
/* 0 below the low threshold, 1 above it, 2 above the high one. */
int lrvn_qpf_token_lim_check(int nh_type);
/* The PE count (also the PE id of a global token); the log and IRB-local
 * switches. */
int lrvn_pe_count(void);
int lrvn_ptok_log(void);
int lrvn_irb_local(void);

/* Next-hop and bridge-domain tokens. Token lists are the kernel's
 * struct rnh_tok_list (net/rnh.h): 12 bytes, three 32-bit words in network
 * order, the second being the token value. */
struct rnh;
struct rnh_tok_list;
struct ifl;
/* Whether a token of ifl is global (1) or local to *pe_id (0): global for
 * an aggregate, type codes 7, 8, 9, 37 and 67, an IRB interface (type 80)
 * while IRB-local tokens are off, and an endpoint interface; otherwise the
 * PE of the low 24 bits of the hardware index / 40960. */
int lrvn_ifl_token_global(struct ifl *ifl, int *pe_id);
/* A list holding value; NULL (logged) without memory. */
struct rnh_tok_list *lrvn_tok_list_make(uint32_t value, uint32_t nh_id);
/* Gives a next hop of type 2 or 6 an L3 token and attaches its list;
 * others, family 63 and private next hops get none (0). With replica set
 * the index comes from master (22 when it is missing or not 12 bytes).
 * 0, 12 or 22; on failure the next hop keeps no token. */
int lrvn_qpf_nh_token_init(struct rnh *nh, int replica, const struct rnh_tok_list *master);
/* Moves an IRB next hop's token to the PE of its new underlying L2
 * interface (IRB-local tokens on only); index 0 drops the token. The old
 * list goes to the deferred release. 0 or an error. */
int lrvn_qpf_nh_token_change(struct rnh *nh, uint32_t new_l2_ifl_idx);
/* Gives a next hop a global L2 token and attaches its list; in replica
 * mode the master's list (tavix_get_current_rtcb) gives it. 0, 12, 22. */
int lrvn_qpf_nh_l2_token_alloc(struct rnh *nh);
/* Completion of a deferred release (interface-state request kind 45):
 * destroys the list it carries. */
struct rts_ifstate_req;
void lrvn_token_unref_done(struct rts_ifstate_req *req);
/* Releases the L2 token of a 12-byte list and frees it; 0. */
int lrvn_qpf_nh_l2_token_free(struct rnh_tok_list **listp, uint32_t nh_id);
/* L2 lists (next-hop type 63) as above; otherwise releases the L3 token and
 * frees the list: the release result, or 22 for an invalid list. */
int lrvn_qpf_nh_token_destroy(struct rnh_tok_list **listp, uint32_t nh_id, int nh_type);
/* A bridge-domain token for ifl into *value (0 when it needs none); in
 * replica mode *value on entry is the master's. 0 or an error. */
int lrvn_qpf_ifbd_token_alloc(struct ifl *ifl, uint32_t *value);
/* A bridge-domain token: as lrvn_token_dealloc for L2. */
int lrvn_qpf_ifbd_token_free(uint32_t value);
/* Derived tokens of a composite next hop: the record, then its values. */
struct lrvn_derived_tok {
  int32_t *dt_values;
  uint32_t dt_count;
};
struct rnh_comp;
/* *flag 0 for composite functions 14 and 1, else 1; 0. */
int lrvn_derived_token_need_change(const struct rnh_comp *comp, int *flag);
/* 0 with *out the record (NULL when none is needed); 12 or 22. */
int lrvn_derived_token_alloc(const struct rnh_comp *comp, const struct lrvn_derived_tok *master,
                             struct lrvn_derived_tok **out);
/* Release every token and free the record. */
int lrvn_derived_token_release(struct lrvn_derived_tok *rec, uint32_t nh_id);
int lrvn_derived_token_free(struct lrvn_derived_tok *rec, uint32_t nh_id);

/* ---- mastership handshake ---- */
/* Register accessors the board code installs (offset -> value; offset,
 * value; other engine present; signal interested processes). */
extern uint32_t (*bus_read)(uint32_t offset);
extern void (*bus_write)(uint32_t offset, uint32_t value);
extern int (*other_re_present)(void);
extern void (*signal_procs)(int sig);
extern int mastership_keepalive; /* hw.re.mastership_keepalive, seconds */
extern int master_debug_alive;
extern int need_cfg_tnp_server;
extern int ore_present; /* hw.ore.present */
int qel_platform_mastership_init(int product);
/* 0 when this engine became master, EBUSY when the hardware never granted. */
int qel_platform_become_master(int product);
int qel_platform_become_backup(int product);
int qel_platform_sysctl_mastership(int op);
int qel_platform_master_alive_interval(int product, int interval);
/* Arms (keepalive below 3 s) or cancels the other-engine poll. */
int qel_mastership_ore_poll_timeout(void);
/* Whether the other-engine poll is queued. */
int qel_mastership_ore_poll_queued(void);
int qel_platform_relinquish_master(int product);
int qel_platform_boot_mastership_relinquish(void);
int qel_platform_mastership_refresh_work(int product, void *arg, long now, long last);
struct sysctl_oid;
struct sysctl_req;
int mastership_keepalive_change(struct sysctl_oid *oidp, void *arg1, intmax_t arg2,
                                struct sysctl_req *req);

/* ---- PCI configuration device mch ---- */
/* One configuration request (20 bytes, in and out). */
struct mch_pci_io {
  uint32_t pi_domain; /* not used */
  uint8_t pi_bus;
  uint8_t pi_dev; /* slot */
  uint8_t pi_func;
  uint8_t pi_reserved;
  int32_t pi_reg;   /* register offset */
  int32_t pi_width; /* 1, 2 or 4 bytes */
  uint32_t pi_data; /* out for a read, in for a write */
};
#define MCH_PCIOCREAD 0xc0147008ul  /* _IOWR('p', 8, struct mch_pci_io) */
#define MCH_PCIOCWRITE 0xc0147009ul /* _IOWR('p', 9, struct mch_pci_io) */
struct cdev;
struct thread;
int mch_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int mch_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int mch_ioctl(struct cdev *dev, unsigned long cmd, char *data, int fflag, struct thread *td);
struct module;
/* The module's event handler: MOD_LOAD creates the "mch" device, MOD_UNLOAD
 * destroys it; other events are refused (EOPNOTSUPP). */
int mch_modevent(struct module *mod, int event, void *arg);

/* ---- exported mastership entry points: each forwards to its qel_ form ---- */
int platform_mastership_init(int product);
int platform_become_master(int product);
int platform_become_backup(int product);
int mastership_ore_poll_timeout(void);
int platform_sysctl_mastership(int op);
int platform_master_alive_interval(int product, int interval);
int platform_mastership_refresh_work(int product, void *arg, long now, long last);
int platform_relinquish_master(int product);
int platform_boot_mastership_relinquish(void);

#ifdef __cplusplus
}
#endif

#endif
