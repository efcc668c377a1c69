/*
 * Product model table and the current platform, and the model-family predicates.
 *
 * Every component learns here which product it runs on. The first call of
 * product_info_data() decides, once per process, which table row describes the
 * running platform (product configuration file, kernel and platform-variable
 * values) and publishes a private copy of it through product_infop. After that
 * the current row never changes except for product_model_change_fix().
 *
 * No function reports errors: a failed kernel, file or platform-variable read
 * falls back to the value each function documents. All state is per process,
 * unlocked: a threaded program calls product_info_data() before starting
 * threads. Texts returned are static storage owned by the library.
 *
 * Names and the row layout are bound by name by libraries loaded into the
 * programs that compile this library in (see platform_info_export()).
 */
#ifndef TAVIX_LIB_PLATFORM_INFO_PRODUCT_INFO_H
#define TAVIX_LIB_PLATFORM_INFO_PRODUCT_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRODUCT_TABLE_ROWS 236      /* rows of product_info_table, model ids 0..235 */
#define PRODUCT_MODEL_MAX 235       /* largest model id */
#define PRODUCT_STRING_BUFFER 30208 /* bytes of product_string_buffer */

/* Row flags. */
#define PRODUCT_F_NO_FAMILY_CHECK 0x1 /* skipped by the schema's product-family check */
#define PRODUCT_F_FABRIC 0x2          /* fabric enabled (set by the refinement) */
#define PRODUCT_F_CARRIED 0x4         /* carried in the table, not read here */
#define PRODUCT_F_ATTRIB 0x8          /* attribute-driven: counts refreshed from the kernel */

/* One row of the product model table. */
typedef struct product_info {
  uint16_t pi_model;        /* model id 0..235; 0: no model identified */
  uint16_t pi_base_model;   /* family model id the family predicates test */
  uint16_t pi_series;       /* series (variant) of the model, at least 1 */
  uint16_t pi_reserved;     /* always 0 */
  uint32_t pi_product_line; /* index 0..24 into the product-line table */
  uint32_t pi_flags;        /* PRODUCT_F_* */
  const char *pi_ident;     /* identifier text, may be NULL */
  const char *pi_name;      /* product name; NULL ends the table */
  const char *pi_alias;     /* model name get_product_model_name returns */
  const char *pi_description;
  int32_t pi_slot;       /* FPC slots of the router */
  int32_t pi_fpcs;       /* FPC slots per chassis */
  int32_t pi_pic;        /* PICs per FPC */
  uint32_t pi_sfm;       /* SFM count */
  uint32_t pi_pfe;       /* PFEs per FPC */
  int32_t pi_re;         /* routing engines */
  uint32_t pi_chassis;   /* chassis count */
  uint32_t pi_spmb;      /* SPMB count */
  int32_t pi_sib;        /* SIB count */
  uint32_t pi_pem;       /* PEM count */
  const char *pi_floppy; /* boot device path */
} product_info_t;

/* Exported data. */
extern product_info_t *product_infop; /* the current row; NULL until product_info_data() */
extern product_info_t product_info_table[PRODUCT_TABLE_ROWS];
extern char product_string_buffer[PRODUCT_STRING_BUFFER];

/* ---- Current row and lookups ---- */

/* The current row; decided on the first call, never NULL afterwards. When no
 * row matches the identified model (or nothing identifies one), the row is
 * table row 5 when "/dev/ad2s1b" opens, else table row 1. */
product_info_t *product_info_data(void);
/* First row of the model id, or NULL. Does not select a current row. */
product_info_t *product_info_bymodel(int model);
/* First row whose name or description equals text (NULL for NULL); selects the
 * current row first. */
product_info_t *product_info_by_name_or_desc(const char *text);
/* Model id of the first row whose name equals text; 0 if none. */
int product_model_byname(const char *name);
/* Model name of an id: NULL above 235 or without a row; the pvi model name for
 * 169 and 200; the description when it is "zorna4", else the name. */
const char *product_get_model_name(int model);
/* Description of the first row of the id; NULL above 235 or without a row. */
const char *product_get_model_desc(int model);
/* Product-line code text of index 0..24, NULL above. */
const char *product_get_product_line(unsigned idx);
/* OS product-line text of a product-line code ("tavix" by default). */
const char *product_get_os_pline(unsigned code);
/* OS product line of the current row. */
const char *product_get_os(void);
/* The model id, or the base model the kernel names on attribute-driven rows; cached. */
int product_model_or_base_model(void);
/* Switches the current row to model 169 on a routing attribute-driven platform. */
void product_model_change_fix(void);
/* Names the model-7 row from "/var/db/platform". Called by product_info_data(). */
void product_info_fix(void);
/* Joins the row texts into product_string_buffer, once per process. */
void product_init_names(void);
/* The OEM model name of the current row, or NULL. */
const char *product_oem_model_name(void);

/* ---- Getters ---- */
const char *get_product_name(void);       /* never NULL; cached */
const char *get_product_model_name(void); /* may be NULL */
const char *get_re_name(void);            /* 255-byte static buffer, initially "Unknown" */
int get_lc_slotid(void);                  /* "hw.lc.slotid", 0 on failure */
int get_re_slotid(void);                  /* "hw.re.slotid", 0 on failure */
int get_re_type(void);                    /* "hw.re.type", 0 on failure */
int get_re_role(void);                    /* "hw.re.role", 0 on failure */
int get_re_installed_memory(void);        /* megabytes, 0 on failure */
int is_qinstall_ggsn(void);
int is_usf_mode(void);
int is_prod_virtual(void);
int product_console_redirect_disabled(void);
int product_tulkazev_switching_supported(void);

/* ---- Model-family predicates (0 false, non-zero true) ---- */
int router_is_qseries(void);
int router_is_tulkasme(void);
int router_is_zelo_91_nextgen(void);
int router_is_quesaseries(void);
int router_is_hulmoseries(void);
int router_is_hulmo3kseries(void);
int router_is_calder(void);
int router_is_qtamseries(void);
int product_is_qoraseries(void);
int product_is_w38(void);
int product_is_zeloseries(void);
int product_is_zeloseries_ng(void);
int product_is_zeloseries_fixed_ng(void);
int product_is_zelo_5260_6380(void);
int product_is_zelo_xre(void);
int product_is_gilvaseries(void);
int product_is_gilvaseries_ng(void);
int product_is_gilvaseries_dunmore(void);
/* model 0: the current base model; else the id itself. *netsvc (optional)
 * receives "net.netsvc" when accepted. */
int product_is_platform_dovka(int *netsvc, int model);
int router_is_yarnaseries(void);
int router_is_yarnaseries_or_simulation(void);
int router_supports_stp(void);
int router_supports_hw_split_horizon(void);
int router_is_qel_si_qvre(void);
int router_is_qel_calder_standalone(void);
int product_is_gilvaseries_si(void);
int product_is_gilvaseries_standalone(void);
int product_is_gilvaseries_si_or_l2ng(void);
int product_is_gilvaseries_ine_tor(void);
int product_is_gilvaseries_nw_ine(void);
int product_is_gilvaseries_sine(void);
int product_is_platform_pelka5800(void);
int product_is_platform_pelkaseries_pennock(void);
int router_is_veska(void);
int router_is_fabric_disable_grant_bypass(void);
int product_is_brelo_lorvane(int model);
int product_is_dovka_ng(void);
int product_is_dovka_router_and_switch(void);
int product_is_ipversion_match_supported(void);
int zev_sub_model_is_routing(void);
int zev_sub_model_is_routing_edge(void);
int zev_sub_model_is_switching(void);
int zev_sub_model_is_security(void);
int zev_sub_model_is_routing_fixed(void);
int qvt_check_attrib(void);
int get_product_sub_type(void);
int qvt_check_zev_mode(void);
int get_chassis_customerid(void);
int router_chassis_network_services_value(void);
int router_enhanced_bbe_support(void);
int router_get_qel_calder_simulation_mode(void);
int router_usp_is_l2mode(void);
int router_is_yarnaseries_simulation(void);
int router_is_calder_wicket(void);
int router_is_calder_dorrit(void);
int router_is_ip_control_plane(void);
int router_lcs_per_nic(void);
int router_ports_per_lc(void);
int tavix_product_info_get_chassis_max_fpc_slots(void);
int tavix_product_info_get_router_max_fpc_slots(void);
int router_max_pfe_per_fpc(void);
int tavix_product_info_get_router_max_virtual_fpc_slot(void);
int tavix_product_info_get_router_min_virtual_fpc_slot(void);
int tavix_product_info_is_virtual_fpc_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
