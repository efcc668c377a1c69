// Placeholder functions of this module: hooks the platform table installs
// by name and operations the load path calls. Each answers
// what its caller treats as neutral (0: nothing done, no flag, no error) and
// does nothing else, so a boot runs and the table records every name.
#include <kern/systm.h>

#include "halvor.h"

extern "C" {
int lrvn_qpf_nh_token_destroy(void) {
  return 0;
}
int lrvn_qpf_nh_token_init(void) {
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
int qel_mastership_ore_poll_timeout(void) {
  return 0;
}
int qel_platform_boot_mastership_relinquish(void) {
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
