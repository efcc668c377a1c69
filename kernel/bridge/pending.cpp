// Placeholder functions of the bridge: the forwarding tables, the
// device-route registration, the EIO family start and the bme0 interface
// that the core calls. Each answers what its caller treats as neutral (no
// table, no next hop, nothing done) and does nothing else, so the module
// loads, registers clients and receives frames, which are then dropped for
// want of a next hop.
#include <kern/mbuf.h>
#include <kern/systm.h>

#include "kelvo.h"

extern "C" {

int kelvo_fdb_init(kelvo_handle_t *h) {
  (void)h;
  return 0;
}
void kelvo_fdb_fini(kelvo_handle_t *h) {
  (void)h;
}
int kelvo_nh_init(kelvo_handle_t *h) {
  (void)h;
  return 0;
}
void kelvo_nh_fini(kelvo_handle_t *h) {
  (void)h;
}
int kelvo_registration_fdb_update(kelvo_handle_t *h, kelvo_client_t *c, int op) {
  (void)h;
  (void)c;
  (void)op;
  return 0;
}
int kelvo_spl_nh_update(kelvo_handle_t *h, kelvo_client_t *c) {
  (void)h;
  (void)c;
  return 0;
}
void kelvo_fdb_client_deinit(kelvo_handle_t *h, kelvo_client_t *c) {
  (void)h;
  (void)c;
}
void kelvo_nh_client_deinit(kelvo_handle_t *h, kelvo_client_t *c) {
  (void)h;
  (void)c;
}
int kelvo_fdb_lookup(kelvo_handle_t *h, kelvo_client_t *in, uint8_t *to_me, kelvo_pkt_ctx_t *ctx) {
  (void)h;
  (void)in;
  (void)to_me;
  (void)ctx;
  return -1;
}
int kelvo_rcv_nh_proc(kelvo_handle_t *h, const kelvo_pkt_ctx_t *ctx) {
  (void)h;
  (void)ctx;
  return -1;
}
kelvo_nh_t *kelvo_get_nh(kelvo_nh_t *nhs, int idx) {
  (void)nhs;
  (void)idx;
  return NULL;
}
kelvo_nh_t *kelvo_nh_array(kelvo_handle_t *h) {
  (void)h;
  return NULL;
}
kelvo_client_t *kelvo_dir_nh_get_client(kelvo_handle_t *h, int idx) {
  (void)h;
  (void)idx;
  return NULL;
}
kelvo_client_t *kelvo_indir_nh_get_client(kelvo_handle_t *h, int idx, uint8_t *dmac) {
  (void)h;
  (void)idx;
  (void)dmac;
  return NULL;
}
int kelvo_kalmet_init(kelvo_handle_t *h) {
  (void)h;
  return 0;
}
int kelvo_l3_nbr_table_update(kelvo_handle_t *h, const uint8_t *mac, uint32_t l3_addr, int add,
                              uint32_t ifd_idx) {
  (void)h;
  (void)mac;
  (void)l3_addr;
  (void)add;
  (void)ifd_idx;
  return 0;
}
void kelvo_kalmet_entry_change(int op, void *entry, void *h) {
  (void)op;
  (void)entry;
  (void)h;
}
int kelvo_fdb_kalmet_update(kelvo_handle_t *h, uint32_t remote_id, const int *slots,
                            const uint32_t *ifd_idx, int op, int per_pos) {
  (void)h;
  (void)remote_id;
  (void)slots;
  (void)ifd_idx;
  (void)op;
  (void)per_pos;
  return 0;
}
int kelvo_nh_active_bmn(kelvo_handle_t *h) {
  (void)h;
  return -1;
}
void kelvo_nh_set_active_bmn(kelvo_handle_t *h, int cid) {
  (void)h;
  (void)cid;
}
void eio_init(void *arg) {
  (void)arg;
}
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
