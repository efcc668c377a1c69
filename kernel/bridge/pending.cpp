// Placeholder functions of the bridge: the bme0 interface that the core
// calls. Each answers what its caller treats as
// neutral (nothing done) and does nothing else.
#include <kern/mbuf.h>
#include <kern/systm.h>

#include "kelvo.h"

extern "C" {

void bme_platf_set(void *arg) {
  (void)arg;
}
void bme_attach(void *arg) {
  (void)arg;
}
void bme_lb_init(void *arg) {
  (void)arg;
}
// Without bme0 (bme_attach makes none here) local TTP output has no way
// out: the frame is freed and the answer is "host unreachable".
int bme_localttp_ip_output(struct mbuf *m) {
  m_freem(m);
  return EHOSTUNREACH;
}

} // extern "C"
