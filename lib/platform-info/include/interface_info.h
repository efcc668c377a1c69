/*
 * The interface-type table: 161 types in a fixed order (the row index is part
 * of the interface; other components keep per-type bit masks indexed by it),
 * found by the prefix of an interface name or by the exact type name, with a
 * few per-type counts adjusted to the running product when the table is first
 * used. Single-threaded use: the chains, caches and adjusted counts are plain
 * static data.
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_INTERFACE_INFO_H
#define TAVIX_LIB_PLATFORM_INFO_INTERFACE_INFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERFACE_INFO_ROWS 161

typedef struct interface_info {
  const char *ii_prefix;      /* type prefix of interface names; NULL ends the table */
  const char *ii_description; /* long type name, or NULL */
  uint32_t ii_max;            /* PICs per FPC, or the most devices of a pseudo type */
  uint16_t ii_ports;          /* ports per PIC */
  uint16_t ii_mtu;            /* largest MTU */
  uint32_t ii_flags;
  uint32_t ii_type;
  uint16_t ii_chan[6];
  uint32_t ii_param;
  uint32_t ii_param2;
  uint32_t ii_param3;
  uint32_t ii_class_mask;
  uint32_t ii_class_mask2;
  struct interface_info *ii_next; /* next row with the same first character */
} interface_info_t;

/* 161 rows and a terminating row without a prefix. */
extern interface_info_t interface_info_table[INTERFACE_INFO_ROWS + 1];
extern int product_max_ae_dev_supported;
extern int product_pf_attrib_init_done;

interface_info_t *interface_info_data(void);
int interface_info_index(const interface_info_t *row);
/* Row whose prefix or description equals the first len characters of name
 * (len 0: the whole name); NULL if none. */
interface_info_t *interface_info_byname(const char *name, size_t len);
/* Row whose prefix equals the type prefix of an interface name. */
interface_info_t *interface_info_by_pfx_match(const char *name, size_t len);
int interface_info_get_max_ae_devices(void);
int interface_info_get_max_ps_devices(void);
int interface_info_get_max_ae_namespace(void);
int interface_is_vup_ae(const char *name);
int product_max_ae_devs(int selector);
int product_max_portslots(void);
int product_max_xle_portslots(void);
int product_max_fte_portslots(void);
int product_max_tunnel_portslots(void);
int product_max_em_devs(void);

#ifdef __cplusplus
}
#endif

#endif
