/* A library loaded with dlopen the way libvarnel and libdovar are: it names the
 * platform-identity functions and data but links none of them, so they bind to
 * the copies the program exports. */
#include "platform_info.h"

/* Forwards to the program's product-info accessor. Because this library links no copy, the call
   reaches whichever definition the program exports. */
const product_info_t *probe_product_info_data(void) {
  return product_info_data();
}
/* Returns the address this library's reference to product_infop resolved to, not the pointer's
   value, so it can be compared with the program's own variable. */
product_info_t **probe_product_infop_address(void) {
  return &product_infop;
}
/* Does the same for nmchassis_cap_p, the cached capability pointer whose null state the capability
   tests check. */
nmchassis_caps_t **probe_cap_p_address(void) {
  return &nmchassis_cap_p;
}
/* These predicate forwarders add no logic; each result is whatever the bound program copy answers. */
int probe_vqel_root(void) {
  return mchassis_is_vqel_root();
}
int probe_cluster_is_enabled(void) {
  return nmchassis_cluster_is_enabled();
}
int probe_is_virtual_chassis(void) {
  return nmchassis_is_virtual_chassis();
}
int probe_is_sfc(void) {
  return nmchassis_is_sfc();
}
/* Always passes 0 as the second argument of interface_info_byname; callers supply only the name. */
interface_info_t *probe_interface_info_byname(const char *name) {
  return interface_info_byname(name, 0);
}
/* Passes the code unchanged and returns the program's string as is. */
const char *probe_os_pline(unsigned code) {
  return product_get_os_pline(code);
}

/* Every name of the host-name, name-list and UI-name families, bound when the
 * probe is loaded: the table holds the addresses this library resolved. */
struct probe_name {
  /* The symbol name as text, so a caller can look the same name up in the program and compare. */
  const char *name;
  /* The address this library's reference to that name resolved to. */
  const void *address;
};
/* The addresses are taken in a static initializer, so each one is a relocation resolved when the
   library is loaded rather than on a later call. The table ends with a null entry that is not
   counted as a name. */
static const struct probe_name probe_names[] = {
    {"_nqvt_hostname", (const void *)&_nqvt_hostname},
    {"_qvt_hostname", (const void *)&_qvt_hostname},
    {"_qvt_hostname_fpc", (const void *)&_qvt_hostname_fpc},
    {"_qvt_hostname_tokens", (const void *)&_qvt_hostname_tokens},
    {"_qvt_hostname_virtual_chassis", (const void *)&_qvt_hostname_virtual_chassis},
    {"errmsg_tavix_hostname_tags", (const void *)&errmsg_tavix_hostname_tags},
    {"mchassis_cluster_node_name", (const void *)&mchassis_cluster_node_name},
    {"mchassis_cluster_node_name_by_id", (const void *)&mchassis_cluster_node_name_by_id},
    {"mchassis_cluster_re_names", (const void *)&mchassis_cluster_re_names},
    {"mchassis_get_all_lcc_res", (const void *)&mchassis_get_all_lcc_res},
    {"mchassis_get_all_re", (const void *)&mchassis_get_all_re},
    {"mchassis_get_all_remote_vc_members", (const void *)&mchassis_get_all_remote_vc_members},
    {"mchassis_get_all_vc_lcc_members", (const void *)&mchassis_get_all_vc_lcc_members},
    {"mchassis_get_all_vc_linecard_members", (const void *)&mchassis_get_all_vc_linecard_members},
    {"mchassis_get_all_vc_members", (const void *)&mchassis_get_all_vc_members},
    {"mchassis_get_lcc_name", (const void *)&mchassis_get_lcc_name},
    {"mchassis_get_lcc_name_re", (const void *)&mchassis_get_lcc_name_re},
    {"mchassis_get_lcc_re", (const void *)&mchassis_get_lcc_re},
    {"mchassis_get_lcc_re_backups", (const void *)&mchassis_get_lcc_re_backups},
    {"mchassis_get_lcc_re_by_state", (const void *)&mchassis_get_lcc_re_by_state},
    {"mchassis_get_lcc_re_masters", (const void *)&mchassis_get_lcc_re_masters},
    {"mchassis_get_local_chassis_re", (const void *)&mchassis_get_local_chassis_re},
    {"mchassis_get_psd_name_request", (const void *)&mchassis_get_psd_name_request},
    {"mchassis_get_psd_re", (const void *)&mchassis_get_psd_re},
    {"mchassis_get_re_names_from_args", (const void *)&mchassis_get_re_names_from_args},
    {"mchassis_get_rsd_re", (const void *)&mchassis_get_rsd_re},
    {"mchassis_get_system_domain_re_names_from_args",
     (const void *)&mchassis_get_system_domain_re_names_from_args},
    {"mchassis_get_vc_member_name", (const void *)&mchassis_get_vc_member_name},
    {"mchassis_get_vc_member_names", (const void *)&mchassis_get_vc_member_names},
    {"mchassis_get_vc_member_names_from_args",
     (const void *)&mchassis_get_vc_member_names_from_args},
    {"mchassis_group_name_check", (const void *)&mchassis_group_name_check},
    {"mchassis_is_chassis", (const void *)&mchassis_is_chassis},
    {"mchassis_is_cluster", (const void *)&mchassis_is_cluster},
    {"mchassis_is_member", (const void *)&mchassis_is_member},
    {"mchassis_is_model", (const void *)&mchassis_is_model},
    {"mchassis_is_valid_lcc_group_name", (const void *)&mchassis_is_valid_lcc_group_name},
    {"mchassis_is_valid_re_group_name", (const void *)&mchassis_is_valid_re_group_name},
    {"mchassis_lcc_group_name_check", (const void *)&mchassis_lcc_group_name_check},
    {"mchassis_match_chassis", (const void *)&mchassis_match_chassis},
    {"mchassis_node_virt_group_name_check", (const void *)&mchassis_node_virt_group_name_check},
    {"mchassis_other_lcc_re_is_offline", (const void *)&mchassis_other_lcc_re_is_offline},
    {"mchassis_psd_hostname_form_ore", (const void *)&mchassis_psd_hostname_form_ore},
    {"mchassis_psd_hostname_form_re", (const void *)&mchassis_psd_hostname_form_re},
    {"mchassis_re_group_name_check", (const void *)&mchassis_re_group_name_check},
    {"mchassis_rsd_hostname_form_ore", (const void *)&mchassis_rsd_hostname_form_ore},
    {"mchassis_rsd_hostname_form_re", (const void *)&mchassis_rsd_hostname_form_re},
    {"mchassis_set_ui_chassis_id", (const void *)&mchassis_set_ui_chassis_id},
    {"mchassis_ui_file_get_tnp_name", (const void *)&mchassis_ui_file_get_tnp_name},
    {"mchassis_vc_member_is_present", (const void *)&mchassis_vc_member_is_present},
    {"nmchassis_get_vc_member_name_re", (const void *)&nmchassis_get_vc_member_name_re},
    {"nmchassis_ui_get_all_lcc_re_name", (const void *)&nmchassis_ui_get_all_lcc_re_name},
    {"nmchassis_ui_get_all_remote_vc_backup_member_res",
     (const void *)&nmchassis_ui_get_all_remote_vc_backup_member_res},
    {"nmchassis_ui_get_all_remote_vc_members",
     (const void *)&nmchassis_ui_get_all_remote_vc_members},
    {"nmchassis_ui_get_all_secondary_chassis_re_names",
     (const void *)&nmchassis_ui_get_all_secondary_chassis_re_names},
    {"nmchassis_ui_get_all_sfc_re_name", (const void *)&nmchassis_ui_get_all_sfc_re_name},
    {"nmchassis_ui_get_all_vc_members", (const void *)&nmchassis_ui_get_all_vc_members},
    {"nmchassis_ui_get_local_chassis_name", (const void *)&nmchassis_ui_get_local_chassis_name},
    {"nmchassis_ui_get_local_chassis_re_name",
     (const void *)&nmchassis_ui_get_local_chassis_re_name},
    {"nmchassis_ui_get_local_node_virt_name", (const void *)&nmchassis_ui_get_local_node_virt_name},
    {"nmchassis_ui_get_peer_node_virt_name", (const void *)&nmchassis_ui_get_peer_node_virt_name},
    {"nmchassis_ui_get_primary_chassis_re_name",
     (const void *)&nmchassis_ui_get_primary_chassis_re_name},
    {"nmchassis_ui_get_psd_name_request", (const void *)&nmchassis_ui_get_psd_name_request},
    {"nmchassis_ui_get_psd_re", (const void *)&nmchassis_ui_get_psd_re},
    {"nmchassis_ui_get_quintor_re_names_from_args",
     (const void *)&nmchassis_ui_get_quintor_re_names_from_args},
    {"nmchassis_ui_get_re_names_from_args", (const void *)&nmchassis_ui_get_re_names_from_args},
    {"nmchassis_ui_get_re_names_from_args_by_group_type",
     (const void *)&nmchassis_ui_get_re_names_from_args_by_group_type},
    {"nmchassis_ui_get_rsd_re", (const void *)&nmchassis_ui_get_rsd_re},
    {"nmchassis_ui_get_sfc_re_names", (const void *)&nmchassis_ui_get_sfc_re_names},
    {"nmchassis_ui_get_system_domain_re_names_from_args",
     (const void *)&nmchassis_ui_get_system_domain_re_names_from_args},
    {"nmchassis_ui_get_vc_member_name", (const void *)&nmchassis_ui_get_vc_member_name},
    {"nmchassis_ui_get_vc_member_names_from_args",
     (const void *)&nmchassis_ui_get_vc_member_names_from_args},
    {"nmchassis_ui_psd_hostname_form_ore", (const void *)&nmchassis_ui_psd_hostname_form_ore},
    {"nmchassis_ui_psd_hostname_form_re", (const void *)&nmchassis_ui_psd_hostname_form_re},
    {"nmchassis_ui_rsd_hostname_form_ore", (const void *)&nmchassis_ui_rsd_hostname_form_ore},
    {"nmchassis_ui_rsd_hostname_form_re", (const void *)&nmchassis_ui_rsd_hostname_form_re},
    {"nmchassis_ui_vc_member_is_present", (const void *)&nmchassis_ui_vc_member_is_present},
    {"nqvt_hostname_form_chassis_master", (const void *)&nqvt_hostname_form_chassis_master},
    {"nqvt_hostname_form_chassis_ore", (const void *)&nqvt_hostname_form_chassis_ore},
    {"nqvt_hostname_form_chassis_re", (const void *)&nqvt_hostname_form_chassis_re},
    {"qvt_host_prefix_sfc", (const void *)&qvt_host_prefix_sfc},
    {"qvt_hostname_form_chassis_master", (const void *)&qvt_hostname_form_chassis_master},
    {"qvt_hostname_form_chassis_ore", (const void *)&qvt_hostname_form_chassis_ore},
    {"qvt_hostname_form_chassis_re", (const void *)&qvt_hostname_form_chassis_re},
    {"qvt_hostname_form_chassis_re0", (const void *)&qvt_hostname_form_chassis_re0},
    {"qvt_hostname_form_chassis_re1", (const void *)&qvt_hostname_form_chassis_re1},
    {"qvt_hostname_form_fpc", (const void *)&qvt_hostname_form_fpc},
    {"qvt_hostname_form_master", (const void *)&qvt_hostname_form_master},
    {"qvt_hostname_form_ore", (const void *)&qvt_hostname_form_ore},
    {"qvt_hostname_form_re", (const void *)&qvt_hostname_form_re},
    {"qvt_hostname_form_re0", (const void *)&qvt_hostname_form_re0},
    {"qvt_hostname_form_re1", (const void *)&qvt_hostname_form_re1},
    {"qvt_hostname_form_scc_master", (const void *)&qvt_hostname_form_scc_master},
    {"qvt_hostname_form_scc_ore", (const void *)&qvt_hostname_form_scc_ore},
    {"qvt_hostname_form_scc_re", (const void *)&qvt_hostname_form_scc_re},
    {"qvt_hostname_form_scc_re0", (const void *)&qvt_hostname_form_scc_re0},
    {"qvt_hostname_form_scc_re1", (const void *)&qvt_hostname_form_scc_re1},
    {"qvt_hostname_form_single_master", (const void *)&qvt_hostname_form_single_master},
    {"qvt_hostname_form_single_ore", (const void *)&qvt_hostname_form_single_ore},
    {"qvt_hostname_form_single_re", (const void *)&qvt_hostname_form_single_re},
    {"qvt_hostname_form_single_re0", (const void *)&qvt_hostname_form_single_re0},
    {"qvt_hostname_form_single_re1", (const void *)&qvt_hostname_form_single_re1},
    {"qvt_hostname_form_vc_master", (const void *)&qvt_hostname_form_vc_master},
    {"qvt_hostname_form_vc_peer_re", (const void *)&qvt_hostname_form_vc_peer_re},
    {"qvt_hostname_form_virtual_chassis_member",
     (const void *)&qvt_hostname_form_virtual_chassis_member},
    {"qvt_hostname_form_virtual_chassis_member_backup",
     (const void *)&qvt_hostname_form_virtual_chassis_member_backup},
    {"qvt_hostname_form_virtual_chassis_member_master",
     (const void *)&qvt_hostname_form_virtual_chassis_member_master},
    {"qvt_hostname_form_virtual_chassis_member_re",
     (const void *)&qvt_hostname_form_virtual_chassis_member_re},
    {"qvt_hostname_form_virtual_chassis_ore", (const void *)&qvt_hostname_form_virtual_chassis_ore},
    {"qvt_hostname_form_virtual_chassis_re", (const void *)&qvt_hostname_form_virtual_chassis_re},
    {"qvt_hostname_fpc_to_slotid", (const void *)&qvt_hostname_fpc_to_slotid},
    {"qvt_hostname_get", (const void *)&qvt_hostname_get},
    {"qvt_hostname_get_backup", (const void *)&qvt_hostname_get_backup},
    {"qvt_hostname_get_master", (const void *)&qvt_hostname_get_master},
    {"qvt_hostname_get_ore", (const void *)&qvt_hostname_get_ore},
    {"qvt_hostname_get_peer_re", (const void *)&qvt_hostname_get_peer_re},
    {"qvt_hostname_get_re", (const void *)&qvt_hostname_get_re},
    {"qvt_hostname_get_re0", (const void *)&qvt_hostname_get_re0},
    {"qvt_hostname_get_re1", (const void *)&qvt_hostname_get_re1},
    {"qvt_hostname_is_lcc", (const void *)&qvt_hostname_is_lcc},
    {"qvt_hostname_is_master", (const void *)&qvt_hostname_is_master},
    {"qvt_hostname_is_multi_chassis", (const void *)&qvt_hostname_is_multi_chassis},
    {"qvt_hostname_is_re0", (const void *)&qvt_hostname_is_re0},
    {"qvt_hostname_is_re1", (const void *)&qvt_hostname_is_re1},
    {"qvt_hostname_is_scc", (const void *)&qvt_hostname_is_scc},
    {"qvt_hostname_is_single_chassis", (const void *)&qvt_hostname_is_single_chassis},
    {"qvt_hostname_to_chassis_id", (const void *)&qvt_hostname_to_chassis_id},
    {"qvt_hostname_to_lcc_slot_num", (const void *)&qvt_hostname_to_lcc_slot_num},
    {"qvt_hostname_to_re_slotid", (const void *)&qvt_hostname_to_re_slotid},
    {"qvt_hostname_tokenize", (const void *)&qvt_hostname_tokenize},
    {"vchassis_get_re_group_name_from_vc_member_group_name",
     (const void *)&vchassis_get_re_group_name_from_vc_member_group_name},
    {"vchassis_is_valid_mc_vc_member_group_name",
     (const void *)&vchassis_is_valid_mc_vc_member_group_name},
    {"vchassis_is_valid_member_group_name", (const void *)&vchassis_is_valid_member_group_name},
    {"vchassis_mc_vc_member_group_name_check",
     (const void *)&vchassis_mc_vc_member_group_name_check},
    {"vchassis_mc_vc_member_id_is_valid", (const void *)&vchassis_mc_vc_member_id_is_valid},
    {"vchassis_member_group_name_check", (const void *)&vchassis_member_group_name_check},
    {0, 0},
};

/* Returns the address at index and stores its name in *name_out. An index outside 0 to count−1,
   where count leaves out the null terminator, returns 0 and leaves *name_out untouched. name_out
   must be writable for in-range indexes. */
const void *probe_name_address(int index, const char **name_out) {
  /* The −1 drops the terminating {0, 0} entry. The negative check comes first, and the count is
     cast to int so the comparison stays signed. */
  if (index < 0 || index >= (int)(sizeof probe_names / sizeof probe_names[0]) - 1)
    return 0;
  *name_out = probe_names[index].name;
  return probe_names[index].address;
}

/* A group check and a name form through the program's copies. */
int probe_match_chassis(const char *name, int chassis_id, int re) {
  /* Passes all three arguments straight through, so matching rules and return values are those of
     the program's copy. */
  return mchassis_match_chassis(name, chassis_id, re);
}
int probe_form_chassis_re(char *buf, size_t *len, int chassis_id, int slot) {
  /* buf and len go to the program's function as given, so buffer sizing and any update of *len are
     its own. */
  return qvt_hostname_form_chassis_re(buf, len, chassis_id, slot);
}
