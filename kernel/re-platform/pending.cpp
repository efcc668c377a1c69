// Placeholder functions of this module: hooks the platform table installs
// by name and operations the load path calls. Each answers
// what its caller treats as neutral (0: nothing done, no flag, no error) and
// does nothing else, so a boot runs and the table records every name.
#include <kern/systm.h>

#include "halvor.h"

extern "C" {
int qel_parse_cmsg_to_packet_tag(void) {
  return 0;
}
int qel_handles_ifd_qstats(void) {
  return 0;
}
int qel_ifd_generic_qstats_needed(void) {
  return 0;
}
int qel_ifl_generic_qstats_needed(void) {
  return 0;
}
int qel_peer_get_active_addr(void) {
  return 0;
}
int qel_tnp_src_addr(void) {
  return 0;
}
int qel_update_autoneg_variables(void) {
  return 0;
}
int qel_copy_rnh_req_hw_id(void) {
  return 0;
}
int qel_ignore_nhsa(void) {
  return 0;
}
int if_pfe_qel_spec_ifl_config(void) {
  return 0;
}
int platform_if_pfe_ttp_select_plane(void) {
  return 0;
}
int qel_ifl_set_global_l2_id(void) {
  return 0;
}
int qel_get_iri_ipv4_local_addr(void) {
  return 0;
}
int qel_get_iri_ipv4_chassis_server(void) {
  return 0;
}
int qel_iri_ipv4_addr_is_local_ng(void) {
  return 0;
}
int qel_iri_ipv4_addr_is_local(void) {
  return 0;
}
int vup_iri_ipv4_virt_addr_op(void) {
  return 0;
}
int qel_get_ttp_ip_rtb_id(void) {
  return 0;
}
int qel_ttp_ip_rt_lookup_type(void) {
  return 0;
}
int lrvn_qpf_nh_token_destroy(void) {
  return 0;
}
int lrvn_qpf_nh_token_init(void) {
  return 0;
}
int lrvn_qpf_token_lim_check(void) {
  return 0;
}
int lrvn_qpf_nh_token_change(void) {
  return 0;
}
int lrvn_derived_token_alloc(void) {
  return 0;
}
int lrvn_derived_token_free(void) {
  return 0;
}
int lrvn_derived_token_release(void) {
  return 0;
}
int lrvn_derived_token_need_change(void) {
  return 0;
}
int lrvn_qpf_ifbd_token_alloc(void) {
  return 0;
}
int lrvn_qpf_ifbd_token_free(void) {
  return 0;
}
int lrvn_qpf_nh_l2_token_alloc(void) {
  return 0;
}
int lrvn_qpf_nh_l2_token_free(void) {
  return 0;
}
int lrvn_tok_init(void) {
  return 0;
}
int qel_virtual_bme_extract_mtu(int *mtu) {
  (void)mtu;
  return 0;
}
int qel_vc_reinit_if(void) {
  return 0;
}
int qel_is_ifl_private(void) {
  return 0;
}
int qel_allow_subunit_hiorder(void) {
  return 0;
}
int qel_pfepeer_reconn_allowed(void) {
  return 0;
}
int qel_re_base_mac_addr(void) {
  return 0;
}
int em_kelvo_reg_check(int unit) {
  (void)unit;
  return 0;
}
int qel_ddos_init_policer_values(void) {
  return 0;
}
int em_prefix_modify(void) {
  return 0;
}
int qel_ttp_append_output_ifl(void) {
  return 0;
}
int qel_is_vtnet4_public(void) {
  return 0;
}
int qel_issu_peer_tcp_keepcount(void) {
  return 0;
}
int qel_fwding_chipset_lorvane(void) {
  return 0;
}
int qel_mastership_ore_poll_timeout(void) {
  return 0;
}
int qel_platform_boot_mastership_relinquish(void) {
  return 0;
}

int qel_set_iface_attributes(int attributes) {
  return attributes;
}
int qel_get_ttp_ip_output_addr(void *ifp, void *ifl, void *out, void *unused, void *m) {
  (void)ifp;
  (void)ifl;
  (void)out;
  (void)unused;
  (void)m;
  return EADDRNOTAVAIL;
}
int qel_virtual_bme_extract_mac_addr_fixed(uint8_t *mac) {
  (void)mac;
  return 0;
}
int qel_virtual_bme_extract_mac_addr_board(uint8_t *mac) {
  (void)mac;
  return 0;
}
int get_bcm_dev_name(void *dev, char *buf, int unit, size_t size) {
  (void)dev;
  (void)unit;
  if (buf != NULL && size > 0) {
    buf[0] = '\0';
  }
  return 0;
}
int platform_cookie_read(int id, int offset, int len, uint8_t *buf) {
  (void)id;
  (void)offset;
  (void)len;
  (void)buf;
  return 0;
}
int platform_is_in_bootmask(uint8_t mask, uint8_t *devs, uint32_t *status) {
  (void)mask;
  (void)devs;
  (void)status;
  return 0;
}
int gilva_dma_setup(int mode) {
  (void)mode;
  return 0;
}
int qel_ae_init(int flag) {
  (void)flag;
  return 0;
}
int qel_platform_mastership_init(int product) {
  (void)product;
  return 0;
}
int qel_platform_become_master(int product) {
  (void)product;
  return 0;
}
int qel_platform_become_backup(int product) {
  (void)product;
  return 0;
}
int qel_platform_sysctl_mastership(int op) {
  (void)op;
  return 0;
}
int qel_platform_master_alive_interval(int product, int interval) {
  (void)product;
  (void)interval;
  return 0;
}
int qel_platform_relinquish_master(int product) {
  (void)product;
  return 0;
}
int qel_platform_mastership_refresh_work(int product, void *arg, long now, long last) {
  (void)product;
  (void)arg;
  (void)now;
  (void)last;
  return 0;
}

} // extern "C"

// Reserved next-hop offset table (15 rows) installed at properties slot 140.
extern "C" const uint32_t qel_rsvd_nh_offset_tbl[15][2] = {};
