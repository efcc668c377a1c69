// Placeholder functions of this module: hooks the platform table installs
// by name and operations the load path calls. Each answers
// what its caller treats as neutral (0: nothing done, no flag, no error) and
// does nothing else, so a boot runs and the table records every name.
#include <kern/systm.h>

#include "halvor.h"

extern "C" {
int lrvn_qpf_nh_token_init(void) {
  return 0;
}
int lrvn_qpf_nh_token_change(void) {
  return 0;
}
int lrvn_qpf_ifbd_token_alloc(void) {
  return 0;
}
int lrvn_qpf_nh_l2_token_alloc(void) {
  return 0;
}
} // extern "C"
