/* A library loaded with dlopen the way libvarnel and libdovar are: it names the
 * platform-identity functions and data but links none of them, so they bind to
 * the copies the program exports. */
#include "platform_info.h"

const product_info_t *probe_product_info_data(void) {
  return product_info_data();
}
product_info_t **probe_product_infop_address(void) {
  return &product_infop;
}
nmchassis_caps_t **probe_cap_p_address(void) {
  return &nmchassis_cap_p;
}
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
interface_info_t *probe_interface_info_byname(const char *name) {
  return interface_info_byname(name, 0);
}
const char *probe_os_pline(unsigned code) {
  return product_get_os_pline(code);
}
