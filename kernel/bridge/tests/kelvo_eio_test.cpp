// The EIO family used as the system-call layer would, through the shim's
// socreate, sobind, sosend, soreceive, sosetopt and soclose: attach and its
// privilege, bind, send into the bridge, frames handed back by priority,
// full receive buffers, the virtual RE, the unsupported requests, the
// counters and bad input. Each test runs in a child process of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../platform/sysctl/sysctl_store.h"
#include "kern_child.h"

#include <kern/mbuf.h>
#include <kern/module.h>
#include <kern/shim.h>
#include <kern/socketvar.h>
#include <net/if_var.h>
#include <qkern/qvt.h>

#include "kelvo.h"
#include "kelvo_eio.h"
#include "kelvo_fdb.h"
#include "eio_test_util.h"
#include "kelvo_test_util.h"

namespace {

using namespace tavix::kelvo_test;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

constexpr int kEPERM = 1, kEINVAL = 22, kEPIPE = 32, kEOPNOTSUPP = 45, kEADDRNOTAVAIL = 49;

const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac kVbMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const Mac kPhysA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const Mac kUserVcp = {0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9};
const Mac kHostX = {0x00, 0x0b, 0xca, 0xfe, 0x00, 0x07};

void expect_ok(const std::function<std::string()> &fn) {
  Child c = in_child(fn);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

Bytes frame(const Mac &dst, const Mac &src, size_t len = 60) {
  Bytes f = eth(dst, src, 0x0800);
  return pad(f, len);
}

// The bridge as the kernel starts it, the family added at its stage, bme0
// and one physical port registered.
struct Kernel {
  Sink vb, a;
  int vb_id = -1, a_id = -1;
  Kernel() {
    kelvo_qkernel_init();
    domain_add(&eiodomain);
    vb_id = add_ifd(kernel_kelvo_h, "bme0", KELVO_IFD_VIRTUAL_BME, kVbMac, 1514, &vb, 0x4b);
    a_id = add_ifd(kernel_kelvo_h, "em1", KELVO_IFD_PHYS, kPhysA, 1514, &a);
  }
};

int counter(const char *name) {
  int v = -1;
  size_t len = sizeof(v);
  if (sysctlbyname(name, &v, &len, nullptr, 0) != 0) {
    return -2;
  }
  return v;
}

TEST(KelvoEio, AttachPrivilegeAndBind) {
  expect_ok([] {
    Checks want;
    Kernel k;
    want(eio_kelvo_cid == 0 && kernel_kelvo_h->kh_clients[0] != nullptr, "registered at start");
    kelvo_client_t *c = kernel_kelvo_h->kh_clients[eio_kelvo_cid];
    want(c->kc_info.ci_flags == 0x14 && c->kc_info.ci_mtu == 10240 &&
             memcmp(c->kc_info.ci_name, "eio", 4) == 0 &&
             c->kc_info.ci_u.proto.proto_id == KELVO_PROTO_ID_VCP,
         "client record");
    int err;
    struct socket *so = open_eio(&err);
    want(err == 0 && so->so_snd.sb_hiwat == 524288 && so->so_rcv.sb_hiwat == 1048576 &&
             eio_pcb_list == so->so_pcb,
         "attach");
    kern_set_thread_identity("eiouser", 1000);
    struct socket *other = nullptr;
    want(socreate(EIO_FAMILY, &other, SOCK_DGRAM, 0, nullptr, nullptr) == kEPERM &&
             other == nullptr,
         "another user");
    kern_set_thread_identity("eiotest", 0);
    kern_capture_clear();
    want(bind_to(so, "nope0") == kEADDRNOTAVAIL &&
             std::string(kern_console_text()).find("eio_pru_bind:215 ifdp is null\n") !=
                 std::string::npos,
         "missing name");
    // A 20-character name binds by its first 13; the caller's bytes stay.
    kern_ifnet_add("abcdefghijklm", kPhysA.data(), 1500);
    std::vector<char> a20 = eio_addr("abcdefghijklmnopqrst", 23);
    std::vector<char> copy = a20;
    auto *pcb = static_cast<struct eio_pcb *>(so->so_pcb);
    want(sobind(so, reinterpret_cast<struct sockaddr *>(a20.data()), nullptr) == 0 && a20 == copy &&
             pcb->ep_ifp == ifunit("abcdefghijklm") && (so->so_state & SS_ISCONNECTED) &&
             pcb->ep_priority == 0,
         "20 characters");
    // Short addresses are refused without a read past them.
    for (size_t len : {0u, 2u, 15u}) {
      std::vector<char> s = eio_addr("em1", 16);
      s[0] = (char)len;
      want(sobind(so, reinterpret_cast<struct sockaddr *>(s.data()), nullptr) == kEINVAL,
           "short " + std::to_string(len));
    }
    // Binding again with the mark replaces interface and priority.
    int one = 1;
    struct sockopt o = {SOPT_SET, SOL_SOCKET, SO_QSR_HIPRIO, &one, sizeof(one), nullptr};
    want(sosetopt(so, &o) == 0 && bind_to(so, "em1") == 0 && pcb->ep_priority == 1 &&
             pcb->ep_ifp == ifunit("em1"),
         "rebind");
    // Other requests.
    struct pr_usrreqs *u = &eio_usrreqs;
    struct sockaddr *nam = nullptr;
    want(u->pru_disconnect(so) == kEOPNOTSUPP && u->pru_shutdown(so) == kEOPNOTSUPP &&
             u->pru_peeraddr(so, &nam) == kEOPNOTSUPP && u->pru_sockaddr(so, &nam) == kEOPNOTSUPP &&
             u->pru_sense(so, nullptr) == kEOPNOTSUPP &&
             u->pru_connect(so, nullptr, nullptr) == kEOPNOTSUPP &&
             u->pru_listen(so, 1, nullptr) == kEOPNOTSUPP &&
             u->pru_accept(so, &nam) == kEOPNOTSUPP &&
             u->pru_control(so, 0, nullptr, nullptr, nullptr) == kEOPNOTSUPP &&
             u->pru_rcvoob(so, nullptr, 0) == kEOPNOTSUPP,
         "45");
    want(eio_protosw[0].pr_type == SOCK_DGRAM && eio_protosw[0].pr_flags == 0x09 &&
             eiodomain.dom_family == 79 && strcmp(eiodomain.dom_name, "EIO") == 0,
         "records");
    // The received notification clears the interface's output-blocked flag.
    ifunit("em1")->if_flags |= 0x200;
    want(eio_usr_rcvd(so, 0) == 0 && (ifunit("em1")->if_flags & 0x200) == 0, "rcvd");
    soclose(so);
    want(eio_pcb_list == nullptr && kern_malloc_inuse("pcb") == 0 &&
             kern_malloc_inuse("socket") == 0,
         "closed");
    return want.result();
  });
}

TEST(KelvoEio, SendIntoTheBridgeAndReceiveByPriority) {
  expect_ok([] {
    Checks want;
    qvt_re_type = 84; // TTP from bme0 has direction 3
    tnp_master_re = 1;
    Kernel k;
    int err;
    struct socket *low = open_eio(&err);
    bind_to(low, "em1");
    // A frame sent on the socket reaches the client the bridge picks.
    kelvo_rx(chain(frame(kBcast, kHostX)), kernel_kelvo_h, k.a_id, nullptr);
    k.a.frames.clear();
    k.vb.frames.clear();
    Bytes out = frame(kHostX, kUserVcp, 200);
    for (size_t i = 14; i < out.size(); i++) {
      out[i] = (uint8_t)(i * 7);
    }
    want(send_bytes(low, out) == 0 && k.a.frames.size() == 1 && k.a.frames[0] == out, "send");
    // Frames the bridge hands to the family: to 00:ca:fe:00:05:c9 (low),
    // and to-me TTP of direction 3 with the high mark.
    Bytes in = frame(kUserVcp, kPhysA, 80);
    want(kelvo_rx(chain(in, {20}), kernel_kelvo_h, k.a_id, nullptr) == 0, "to the family");
    Bytes got = recv_bytes(low, &err);
    want(err == 0 && got == in && counter("net.eio.low_prio_in") == 1, "read back");
    recv_bytes(low, &err);
    want(err == 35, "empty");
    struct socket *high1 = open_eio(&err, true);
    bind_to(high1, "em1");
    struct socket *high2 = open_eio(&err, true);
    bind_to(high2, "em1");
    Bytes ttp = eth(kVbMac, kHostX, 0x0800);
    ipv4(ttp, 84, 0x0a000002, 0x0a000001);
    pad(ttp, 60);
    uint8_t prio = 1;
    want(kelvo_rx(chain(ttp), kernel_kelvo_h, k.vb_id, &prio) == 0, "ttp");
    Bytes h2 = recv_bytes(high2, &err);
    want(err == 0 && h2 == ttp, "newest high");
    recv_bytes(high1, &err);
    want(err == 35, "older high empty");
    recv_bytes(low, &err);
    want(err == 35, "low empty");
    want(counter("net.eio.high_prio_in") == 1, "high counter");
    // No pcb of a priority: 6.
    soclose(high1);
    soclose(high2);
    struct mbuf *m = chain(in);
    want(eio_input(m, 1) == 6, "no pcb");
    // A frame larger than the free space is dropped; earlier data stays.
    int small = 100;
    struct sockopt o = {SOPT_SET, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small), nullptr};
    want(sosetopt(low, &o) == 0, "rcvbuf");
    Bytes f60 = frame(kUserVcp, kPhysA, 60);
    kelvo_rx(chain(f60), kernel_kelvo_h, k.a_id, nullptr);
    kelvo_rx(chain(f60), kernel_kelvo_h, k.a_id, nullptr);
    want(counter("net.eio.low_prio_drops") == 1 && low->so_rcv.sb_cc == 60, "dropped");
    Bytes kept = recv_bytes(low, &err);
    want(err == 0 && kept == f60, "kept");
    // The counters are read-write.
    int zero = 0;
    want(sysctlbyname("net.eio.low_prio_drops", nullptr, nullptr, &zero, sizeof(zero)) == 0 &&
             counter("net.eio.low_prio_drops") == 0,
         "write");
    soclose(low);
    want(kern_malloc_inuse("mbuf") == 0 && kern_malloc_inuse("socket") == 0, "leaks");
    return want.result();
  });
}

TEST(KelvoEio, ShortSendsAndTheVirtualRe) {
  expect_ok([] {
    Checks want;
    Kernel k;
    int err;
    struct socket *so = open_eio(&err);
    bind_to(so, "em1");
    for (size_t len = 0; len <= 21; len++) {
      Bytes b(len, 0x5a);
      want(send_bytes(so, b) == kEPIPE, "len " + std::to_string(len));
    }
    want(logged("<3>EIO: kelvo_rx failed err:-1!\n") && kern_malloc_inuse("mbuf") == 0,
         "nothing leaked");
    soclose(so);
    return want.result();
  });
  expect_ok([] {
    Checks want;
    qvt_re_type = 180;
    qvt_set_re_vm_mode(1);
    qkern_re_vm_sysctls(1, 0);
    kelvo_qkernel_init();
    domain_add(&eiodomain);
    want(eio_kelvo_cid == -1, "not registered");
    int err;
    struct socket *so = open_eio(&err);
    kern_capture_clear();
    want(err == 0 && send_bytes(so, frame(kPhysA, kHostX)) == kEPIPE &&
             std::string(kern_console_text())
                     .find("eio_pru_send:can't send data since socket is not bound to any "
                           "interface\n") != std::string::npos &&
             kern_malloc_inuse("mbuf") == 0,
         "virtual RE");
    soclose(so);
    return want.result();
  });
}

} // namespace
