/*
 * Fake of the platform kernel's platform-operations table `qpf`.
 *
 * The real table is a C structure of the 32-bit kernel whose slots the
 * modules address by byte position. Here each record (the top level, the
 * properties record, the routing-engine operations record) is a byte array
 * addressed by those positions for the value slots, beside a table of named
 * hook slots (one per 4-byte position) for the function and pointer slots,
 * since a host pointer does not fit a 4-byte slot. A hook slot keeps the
 * function and the name it was installed under, so a test can compare the
 * whole table with a golden snapshot. Multi-byte values are little-endian,
 * as on the kernel's ARM and x86 targets. All slots start at 0 / empty.
 */
#ifndef TAVIX_QKERN_QPF_H
#define TAVIX_QKERN_QPF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QPF_TOP_SIZE 64
#define QPF_PROPS_SIZE 1024
#define QPF_REOPS_SIZE 128

typedef void (*qpf_fn_t)(void);

struct qpf_hook {
  qpf_fn_t qh_fn;      /* function installed, or NULL */
  const void *qh_ptr;  /* data pointer installed, or NULL */
  const char *qh_name; /* name it was installed under, NULL when empty */
};

struct qpf_rec {
  const char *qr_name;
  size_t qr_size;
  uint8_t *qr_bytes;
  struct qpf_hook *qr_hooks; /* qr_size / 4 entries */
};

/* The table, reached through a pointer as in the kernel. Top-level slots:
 * 28 the product-property initialiser, 36 the properties record, 40 the
 * routing-engine operations record. */
struct qpf_table {
  struct qpf_rec qpf_top;
  struct qpf_rec qpf_props;
  struct qpf_rec qpf_reops;
};
extern struct qpf_table *qpf;

#define QPF_TOP_PROD_PROP_INIT 28
#define QPF_TOP_PROPS 36
#define QPF_TOP_REOPS 40

/* ---- byte positions inside the records, fixed by the kernel ----
 * halvor and kelvo fill the same records; every position either module
 * touches is named once here. */

/* Properties record: value slots. */
/* u32 property bits, word 0 */
#define QPF_P_FLAGS0 0
/* u32 property bits, word 1 (kelvo reads 0x400, 0x800, 0x40000000) */
#define QPF_P_FLAGS1 4
/* u16 property bits, word 2 */
#define QPF_P_FLAGS2 8
/* byte: 1 on RE type 180 in VM mode */
#define QPF_P_VM_MODE 15
/* u16 platform limit of CBF next hops */
#define QPF_P_CBF_NH_MAX 16
/* u32 platform limit (75000) */
#define QPF_P_LIMIT_A 20
/* u32 platform limit (75000) */
#define QPF_P_LIMIT_B 44
/* u32 logical-interface index-table size */
#define QPF_P_IFL_ITABLE_SIZE 80
/* u32 route-next-hop index-table size */
#define QPF_P_RNH_ITABLE_SIZE 88
/* u32: 1 on the NG path */
#define QPF_P_NG_PATH 100
/* byte of property flags */
#define QPF_P_PROP_FLAGS 104
/* byte after it (read by the product step) */
#define QPF_P_PROP_FLAGS_NEXT 105
/* byte, 0 */
#define QPF_P_BYTE_106 106
/* byte, 0 */
#define QPF_P_BYTE_107 107
/* byte: 1 off the NG path, 2 on it */
#define QPF_P_PATH_KIND 109
/* byte, 1 */
#define QPF_P_BYTE_110 110
/* u32, 1280 */
#define QPF_P_MIN_MTU 132
/* pointer: reserved next-hop offset table */
#define QPF_P_RSVD_NH_OFFSET_TBL 140
/* u32: rows of that table */
#define QPF_P_RSVD_NH_OFFSET_ROWS 144
/* byte, 1 */
#define QPF_P_BYTE_148 148
/* byte: 5, or 7 on the NG path */
#define QPF_P_BYTE_149 149
/* u32, 65536 on product type 94 */
#define QPF_P_LIMIT_160 160
/* byte: 1 on the NG path */
#define QPF_P_NG_BYTE 198
/* byte of flags */
#define QPF_P_FLAGS_202 202
/* u16 of flags */
#define QPF_P_FLAGS_208 208
/* byte of flags */
#define QPF_P_FLAGS_211 211
/* u16 ARP queue limit */
#define QPF_P_ARP_MAX_QUEUE 212
/* u16 VPLS queue length */
#define QPF_P_VPLSQ_MAXLEN 214
/* u16 VPLS frames per interrupt */
#define QPF_P_VPLS_MAX_INTR_PKTS 216
/* byte of flags */
#define QPF_P_FLAGS_218 218
/* byte of flags */
#define QPF_P_FLAGS_222 222
/* byte: 0x4 global internal addressing, 0x8 modular virtual, 0x10 NG path */
#define QPF_P_PLATFORM_BITS 628
/* byte of flags */
#define QPF_P_FLAGS_769 769
/* Properties record: hook and pointer slots (4 bytes each). */
#define QPF_P_PARSE_CMSG_TO_PACKET_TAG 248
#define QPF_P_SET_IFACE_ATTRIBUTES 276
#define QPF_P_HANDLES_IFD_QSTATS 280
#define QPF_P_IFD_GENERIC_QSTATS_NEEDED 284
#define QPF_P_IFL_GENERIC_QSTATS_NEEDED 288
#define QPF_P_HOOK_304 304
#define QPF_P_PEER_GET_ACTIVE_ADDR 312
#define QPF_P_TNP_SRC_ADDR 320
#define QPF_P_UPDATE_AUTONEG_VARIABLES 324
#define QPF_P_COPY_RNH_REQ_HW_ID 332
#define QPF_P_IGNORE_NHSA 336
#define QPF_P_SPEC_IFL_CONFIG 344
#define QPF_P_IFL_ALLOC 348
#define QPF_P_IFL_FREE 352
#define QPF_P_TTP_SELECT_PLANE 392
#define QPF_P_IFL_SET_GLOBAL_L2_ID 396
#define QPF_P_IRI_IPV4_LOCAL_ADDR 400
#define QPF_P_IRI_IPV4_CHASSIS_SERVER 404
#define QPF_P_IRI_IPV4_ADDR_IS_LOCAL 408
#define QPF_P_TTP_IP_OUTPUT_ADDR 412
#define QPF_P_LOCAL_TTP_OUTPUT 416
#define QPF_P_IRI_IPV4_VIRT_ADDR_OP 420
#define QPF_P_TTP_IP_RTB_ID 444
#define QPF_P_TTP_IP_RT_LOOKUP_TYPE 448
#define QPF_P_NH_TOKEN_DESTROY 548
#define QPF_P_NH_TOKEN_INIT 552
#define QPF_P_TOKEN_LIM_CHECK 556
#define QPF_P_NH_TOKEN_CHANGE 568
#define QPF_P_DERIVED_TOKEN_ALLOC 576
#define QPF_P_DERIVED_TOKEN_FREE 580
#define QPF_P_DERIVED_TOKEN_RELEASE 584
#define QPF_P_DERIVED_TOKEN_NEED_CHANGE 588
#define QPF_P_EXTRACT_MAC 616
#define QPF_P_VIRT_IFD_MTU 620
#define QPF_P_EXTRACT_MTU 624
#define QPF_P_VC_REINIT_IF 632
#define QPF_P_IFD_VLAN 636
#define QPF_P_GET_IFF_PROCS 640
#define QPF_P_MAC_TO_ME 644
#define QPF_P_IS_IFL_PRIVATE 652
#define QPF_P_PFE_PEER_TYPE 656
#define QPF_P_ALLOW_SUBUNIT_HIORDER 664
#define QPF_P_RATE_LIMIT 708
#define QPF_P_IRB_BRIDGE_COMP_NH 712
#define QPF_P_STOP_SND_L3MC_NH 716
#define QPF_P_PFEPEER_RECONN_ALLOWED 720
#define QPF_P_RE_BASE_MAC_ADDR 740
#define QPF_P_IFBD_TOKEN_ALLOC 752
#define QPF_P_IFBD_TOKEN_FREE 756
#define QPF_P_NH_L2_TOKEN_ALLOC 760
#define QPF_P_NH_L2_TOKEN_FREE 764
#define QPF_P_SET_MGMT_STATUS_LED 772
#define QPF_P_REG_CHECK 776
#define QPF_P_DDOS_INIT_POLICER_VALUES 780
#define QPF_P_PREFIX_MODIFY 844
#define QPF_P_EXTENDED_TCP_KEEPCOUNT 848
#define QPF_P_TTP_APPEND_OUTPUT_IFL 852
#define QPF_P_PFE_DEVICE_COUNT 856
#define QPF_P_IS_VTNET4_PUBLIC 860
#define QPF_P_ISSU_PEER_TCP_KEEPCOUNT 864
/* Routing-engine operations record. */
/* flag byte */
#define QPF_R_FLAGS 0
#define QPF_R_SCB_RESTART 12
#define QPF_R_CFEB_NMI 16
#define QPF_R_SET_PRODINFO 20
#define QPF_R_IS_IN_BOOTMASK 24
#define QPF_R_COOKIE_READ 28
#define QPF_R_SET_RE_MISC_PROPERTIES 32
#define QPF_R_MASTERSHIP_INIT 40
#define QPF_R_BECOME_MASTER 44
#define QPF_R_BECOME_BACKUP 48
#define QPF_R_SYSCTL_MASTERSHIP 52
#define QPF_R_MASTER_ALIVE_INTERVAL 56
#define QPF_R_ORE_POLL_TIMEOUT 60
#define QPF_R_RELINQUISH_MASTER 64
#define QPF_R_BOOT_MASTERSHIP_RELINQUISH 68
#define QPF_R_MASTERSHIP_REFRESH_WORK 72
#define QPF_R_UPDATE_SYSTEM_STATE 108
/* u32: 1 on the NG path */
#define QPF_R_NG 124

struct qpf_rec *qpf_top(void);
struct qpf_rec *qpf_props(void);
struct qpf_rec *qpf_reops(void);

/* Value slots. An offset outside the record panics. */
uint8_t qpf_get8(const struct qpf_rec *r, size_t off);
uint16_t qpf_get16(const struct qpf_rec *r, size_t off);
uint32_t qpf_get32(const struct qpf_rec *r, size_t off);
void qpf_set8(struct qpf_rec *r, size_t off, uint8_t v);
void qpf_set16(struct qpf_rec *r, size_t off, uint16_t v);
void qpf_set32(struct qpf_rec *r, size_t off, uint32_t v);
void qpf_or8(struct qpf_rec *r, size_t off, uint8_t bits);
void qpf_clr8(struct qpf_rec *r, size_t off, uint8_t bits);
void qpf_or16(struct qpf_rec *r, size_t off, uint16_t bits);
void qpf_clr16(struct qpf_rec *r, size_t off, uint16_t bits);
void qpf_or32(struct qpf_rec *r, size_t off, uint32_t bits);
void qpf_clr32(struct qpf_rec *r, size_t off, uint32_t bits);

/* Hook slots (offset a multiple of 4). */
void qpf_hook_set(struct qpf_rec *r, size_t off, qpf_fn_t fn, const char *name);
void qpf_ptr_set(struct qpf_rec *r, size_t off, const void *ptr, const char *name);
void qpf_hook_clear(struct qpf_rec *r, size_t off);
qpf_fn_t qpf_hook_fn(const struct qpf_rec *r, size_t off);
const void *qpf_ptr(const struct qpf_rec *r, size_t off);
/* The name installed at off, or NULL when the slot is empty. */
const char *qpf_hook_name(const struct qpf_rec *r, size_t off);

#define QPF_HOOK(rec, off, fn) qpf_hook_set((rec), (off), (qpf_fn_t)(void (*)(void))(fn), #fn)

/* Appends the record as text: one line per non-zero 32-bit word
 * "<rec>+<off>: 0x<hex>" and one per hook slot "<rec>+<off> -> <name>".
 * Returns the length the full text needs (like snprintf). */
size_t qpf_snapshot(char *buf, size_t size);

/* Puts every record back to zero and empty (a fresh kernel). */
void qpf_reset(void);

#ifdef __cplusplus
}
#endif

#endif
