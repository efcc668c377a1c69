// tavix-boot -b: one frame each way between bme0 and user space's EIO
// sockets, through the bridge of the booted kernel.
#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/socketvar.h>
#include <kern/systm.h>
#include <net/if_var.h>

#include "bme.h"
#include "bme_demo.h"
#include "kelvo.h"
#include "kelvo_eio.h"

namespace {

// Each demo frame is 64 bytes. The EIO socket address carries the interface name from byte 2,
// after its length and family bytes.
constexpr size_t kFrameLen = 64;
constexpr int kEioNameOffset = 2;

// Text appended to the caller's buffer; it stays terminated.
struct Out {
  char *buf;
  size_t size, len = 0;
  // Appends text only while at least one byte beyond the terminator is free. vsnprintf returns the
  // untruncated length, so len is clamped to size-1. Example: with size 10, len 5 and n 8, len
  // becomes 9.
  void add(const char *fmt, ...) __attribute__((format(__printf__, 2, 3))) {
    if (len + 1 >= size) {
      return;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n > 0) {
      len = len + (size_t)n < size ? len + (size_t)n : size - 1;
    }
  }
  // Prints 16 bytes per line, each line indented by three spaces, so a 64-byte frame takes four
  // lines under its title.
  void hex(const char *title, const uint8_t *p, size_t n) {
    add("%s (%zu bytes):", title, n);
    for (size_t i = 0; i < n; i++) {
      add("%s%02x", i % 16 == 0 ? "\n   " : " ", p[i]);
    }
    add("\n");
  }
};

// Creates an EIO datagram socket, optionally sets it high-priority, and binds it to bme0. err
// holds the first failing step's error, and the later steps are skipped once it is nonzero.
struct socket *eio_open(int high, int *err) {
  struct socket *so = NULL;
  *err = socreate(EIO_FAMILY, &so, SOCK_DGRAM, 0, NULL, NULL);
  if (*err == 0 && high) {
    int one = 1;
    struct sockopt o = {SOPT_SET, SOL_SOCKET, SO_QSR_HIPRIO, &one, sizeof(one), NULL};
    *err = sosetopt(so, &o);
  }
  if (*err == 0) {
    char addr[EIO_ADDR_LEN] = {0};
    // The first address byte is the address length and the second is the family. The zero fill
    // keeps the name terminated.
    addr[0] = (char)sizeof(addr);
    addr[1] = (char)EIO_FAMILY;
    strlcpy(addr + kEioNameOffset, "bme0", sizeof(addr) - kEioNameOffset);
    *err = sobind(so, reinterpret_cast<struct sockaddr *>(addr), NULL);
  }
  return so;
}

void client_lines(Out *o) {
  kelvo_handle_t *h = kernel_kelvo_h;
  o->add("bridge clients:\n");
  // The bridge lock is held for the whole walk over the client slots, so each client's info and
  // counters are read together.
  kelvo_lock(h);
  for (int i = 0; i < KELVO_MAX_CLIENTS; i++) {
    kelvo_client_t *c = h->kh_clients[i];
    if (c == NULL) {
      continue;
    }
    const kelvo_client_info_t &ci = c->kc_info;
    // The extra zero byte keeps the name terminated even when ci_name fills all KELVO_NAME_LEN
    // bytes.
    char name[KELVO_NAME_LEN + 1] = {0};
    memcpy(name, ci.ci_name, KELVO_NAME_LEN);
    if (ci.ci_type == KELVO_CLIENT_IFD) {
      const uint8_t *m = ci.ci_u.ifd.ifd_mac;
      o->add("  %2d %-6s interface subtype %u flags 0x%x mtu %u mac "
             "%02x:%02x:%02x:%02x:%02x:%02x rx %llu tx %llu\n",
             i, name, ci.ci_u.ifd.ifd_subtype, ci.ci_flags, ci.ci_mtu, m[0], m[1], m[2], m[3], m[4],
             m[5], (unsigned long long)kelvo_client_count(c, KELVO_FC_RX_FRAMES),
             (unsigned long long)kelvo_client_count(c, KELVO_FC_TX_FRAMES));
    } else {
      o->add("  %2d %-6s protocol id %u flags 0x%x mtu %u rx %llu tx %llu\n", i, name,
             ci.ci_u.proto.proto_id, ci.ci_flags, ci.ci_mtu,
             (unsigned long long)kelvo_client_count(c, KELVO_FC_RX_FRAMES),
             (unsigned long long)kelvo_client_count(c, KELVO_FC_TX_FRAMES));
    }
  }
  kelvo_unlock(h);
}

} // namespace

int tavix_boot_bme_demo(char *buf, size_t size) {
  Out o{buf, size};
  // buf reads as an empty string even when size leaves add no room.
  buf[0] = '\0';
  bme_softc_t *sc = bme_ifdp;
  if (sc == NULL || kernel_kelvo_h == NULL) {
    o.add("bme0 was not attached\n");
    return -1;
  }
  const uint8_t *mac = sc->bme_if.if_lladdr;
  o.add("bme0: mac %02x:%02x:%02x:%02x:%02x:%02x mtu %d bridge client %d\n", mac[0], mac[1], mac[2],
        mac[3], mac[4], mac[5], sc->bme_if.if_mtu, sc->bme_cid);
  int err = 0;
  struct socket *lo = eio_open(0, &err);
  // The high-priority socket is opened only if the first one succeeded, so err reports the first
  // failure.
  struct socket *hi = err == 0 ? eio_open(1, &err) : NULL;
  if (err != 0) {
    o.add("EIO socket: error %d\n", err);
    return -1;
  }
  // 1. TTP over TNP (protocol 5), bme0 to its own MAC, inner frame behind.
  uint8_t f[kFrameLen] = {0};
  memcpy(f, mac, 6);
  memcpy(f + 6, mac, 6);
  // Ethertype 0x8850 carries TNP. Its 8-byte header starts at byte 14, so the TTP header starts at
  // byte 22 and its queue byte sits at 25.
  f[12] = 0x88;
  f[13] = 0x50;
  f[14] = 0x15;      // TNP version 1, protocol 5
  f[14 + 8 + 3] = 3; // TTP queue
  f[42] = 0x02;      // inner destination
  struct mbuf *m = kern_mbuf_build(f, sizeof(f), NULL, 0, 32);
  // If no mbuf can be built, ENOBUFS takes the place of bme_output's result and no receive is
  // tried.
  int r = m != NULL ? bme_output(sc, m) : ENOBUFS;
  o.hex("sent out of bme0", f, sizeof(f));
  uint8_t got[2048];
  struct kiovec iov = {got, sizeof(got)};
  struct uio u = {&iov, 1, 0, (ssize_t)sizeof(got), UIO_SYSSPACE, UIO_READ, NULL};
  // With MSG_DONTWAIT the receive does not wait, so the frame must already be queued on the socket
  // when bme_output returns.
  int flags = MSG_DONTWAIT;
  err = r == 0 ? soreceive(lo, NULL, &u, NULL, NULL, &flags) : r;
  if (err != 0) {
    o.add("no frame on the EIO socket: error %d\n", err);
    return -1;
  }
  // soreceive lowers uio_resid by the bytes it copied. Example: a 64-byte frame leaves 1984 of
  // 2048, so 64 bytes are printed.
  o.hex("read from the EIO socket", got, sizeof(got) - (size_t)u.uio_resid);
  // 2. From the socket to bme0's MAC: it comes up bme0's input.
  uint8_t b[kFrameLen] = {0};
  memcpy(b, mac, 6);
  const uint8_t user_mac[6] = {0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9};
  memcpy(b + 6, user_mac, 6);
  b[12] = 0x08;
  b[13] = 0x00;
  struct kiovec siov = {b, sizeof(b)};
  struct uio su = {&siov, 1, 0, (ssize_t)sizeof(b), UIO_SYSSPACE, UIO_WRITE, NULL};
  // The send must add exactly one frame to bme0's input. The check below compares against this
  // count, and the new frame is the last one, at index n-1.
  int before = kern_ifnet_frames("bme0", 0);
  err = sosend(hi, NULL, &su, NULL, NULL, 0, NULL);
  o.hex("sent from the EIO socket", b, sizeof(b));
  int n = kern_ifnet_frames("bme0", 0);
  if (err != 0 || n != before + 1) {
    o.add("nothing arrived on bme0's input: error %d\n", err);
    return -1;
  }
  size_t len = kern_ifnet_frame("bme0", 0, n - 1, got, sizeof(got));
  o.hex("arrived on bme0's input", got, len);
  soclose(lo);
  soclose(hi);
  client_lines(&o);
  return 0;
}
