// Tests of bme0, each in a child process of its own: the attach on the
// booted ARM board, registration with the bridge, output (fill, priority,
// output-blocked), configuration, the IPv4 procedure set and local TTP
// output with its fragments; and a frame's round trip through the bridge to
// an EIO socket and back.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../platform/sysctl/sysctl_store.h"
#include "kern_child.h"
#include "temp_root.h"

#include <kern/malloc.h>
#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/socketvar.h>
#include <net/if_ether.h>
#include <net/if_pfe.h>
#include <net/if_var.h>
#include <net/in_arp.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "bme.h"
#include "eio_test_util.h"
#include "halvor.h"
#include "kelvo.h"
#include "kelvo_test_util.h"

namespace {

using namespace tavix::kelvo_test;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// Errno values written as plain integers so they can be compared with the int answers below, e.g.
// the ENOBUFS that the output-blocked test makes the bridge return and that bme_output then passes
// back.
constexpr int kEINVAL = 22, kENOTTY = 25, kEOPNOTSUPP = 45, kENOBUFS = 55, kEHOSTUNREACH = 65;

// The address fixed_mac hands to the attach, so bme0's link address and its bridge client's MAC
// both read 02:00:00:00:00:0a in the expected texts.
const Mac kBmeMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
// Source of most test frames, the inner destination for TTP frames that should get priority 0, and
// the MAC given to interfaces the tests add.
const Mac kPeer = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
// The IEEE bridge group address, used as inner destination in the priority cases that expect the
// flag 1.
const Mac kStp = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
// New address for the address-change tests; its last byte 0x77 makes the changed link address easy
// to tell from kBmeMac.
const Mac kNewMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

class KelvoBme : public tavix::testing::RootedTest {};

// Passes only when the child exits with status 0 and prints exactly "ok", so every body run
// through here must end by returning that text; on a bad status the child's output is shown.
void expect_ok(const std::function<std::string()> &fn) {
  Child c = in_child(fn);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

// Boots the whole kernel in this order, so bme0 and the bridge come from the boot itself and not
// from attach_bme.
void boot_arm() {
  provide_kernel();
  arm_env();
  kern_boot();
}

// Six bytes as colon-separated lowercase hex: 17 characters plus the terminator fill b exactly, so
// m must point to at least six bytes.
std::string mac_text(const uint8_t *m) {
  char b[18];
  snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// A newline is put in front of the record so its first entry has one too, and the search needs a
// newline on both sides, so "ifd_change(bme0, 4)" does not match an entry "ifd_change(bme0, 42)";
// an entry without a trailing newline is never found.
bool recorded_call(const std::string &line) {
  std::string rec = std::string("\n") + qkern_record_text();
  return rec.find("\n" + line + "\n") != std::string::npos;
}

// Installed as the QPF_P_EXTRACT_MAC hook: copies kBmeMac into the caller's six bytes and reports
// success with 0.
int fixed_mac(uint8_t *mac) {
  memcpy(mac, kBmeMac.data(), 6);
  return 0;
}

// Installed as the QPF_P_EXTRACT_MTU hook; writes 1500 through mtu and returns the same value.
int fixed_mtu(int *mtu) {
  *mtu = 1500;
  return 1500;
}

// bme0 without a boot: the platform table as halvor leaves it on a
// management-Ethernet product, the bridge loaded, then the attach.
void attach_bme(bool virtual_bme = true) {
  // Product type the attach reads; with 32 instead, PlainEthernetAttachAndRefusedRegistration sees
  // ether_ifattach_tavix recorded, while 169 leads to the management-Ethernet attach.
  qvt_product_type = 169;
  struct qpf_rec *p = qpf_props();
  if (virtual_bme) {
    // Without this property bit there is no attach at all: called with false,
    // NoAttachWithoutTheVirtualBmeBitOrMemory expects no bme0 and a null bme_ifdp.
    qpf_or32(p, QPF_P_FLAGS1, 0x400);
  }
  // The hooks are set before the attach so it reads kBmeMac and 1500 through them.
  QPF_HOOK(p, QPF_P_EXTRACT_MAC, fixed_mac);
  QPF_HOOK(p, QPF_P_EXTRACT_MTU, fixed_mtu);
  // The bridge is loaded before the attach; PlainEthernetAttachAndRefusedRegistration skips this,
  // and the registration is refused, leaving bme_cid at -1.
  kelvo_qkernel_init();
  bme_platf_set(nullptr);
  bme_attach(nullptr);
}

// The bridge's receive entry as the virtual-chassis module calls it,
// replaced by a recorder: frames, their priority flag, and the answer.
struct BridgeTap {
  // Bytes of each frame handed to the bridge, copied before tap_rx frees the mbuf.
  std::vector<Bytes> frames;
  // The priority byte read through the callback's arg for each frame, or -1 when arg is null.
  std::vector<int> prio;
  // What tap_rx returns to bme_output; setting it to ENOBUFS drives the output-blocked path.
  int answer = 0;
};
// One global recorder; each test body runs in its own child, so frames seen in one test never show
// up in another.
BridgeTap tap;

// Takes ownership of m: records it, then frees it so the mbuf-in-use checks see no growth, and
// answers tap.answer.
int tap_rx(struct mbuf *m, int cid, void *arg) {
  (void)cid;
  tap.frames.push_back(bytes_of(m));
  tap.prio.push_back(arg != nullptr ? *static_cast<uint8_t *>(arg) : -1);
  m_freem(m);
  return tap.answer;
}

// The third chain argument is the leading space (the local TTP test calls 0 "no room in front"),
// here 32 bytes; cuts split the data over several mbufs.
int send(const Bytes &b, std::vector<size_t> cuts = {}) {
  return bme_output(bme_ifdp, chain(b, std::move(cuts), 32));
}

// A TNP frame carrying TTP (protocol 5) with an inner Ethernet frame.
Bytes tnp_ttp(const Mac &inner_dst, bool long_hdr, uint8_t proto = 5) {
  // Outer header to bme0 from kPeer with type 0x8850, which the priority cases treat as TNP.
  Bytes f = eth(kBmeMac, kPeer, 0x8850);
  // The length picks the TNP header variant, 8 or 16 bytes; the priority cases check that the
  // inner MAC is found after either.
  size_t hdr = long_hdr ? 16 : 8;
  Bytes tnp(hdr, 0);
  // High nibble marks the header length, low nibble the protocol: 0x15 for a short TTP header,
  // 0x25 for a long one, 0x11 for the hello case.
  tnp[0] = (uint8_t)((long_hdr ? 0x20 : 0x10) | proto);
  f.insert(f.end(), tnp.begin(), tnp.end());
  // The inner frame then starts at 14+8+20 = 42 bytes, or 50 with the long header, so its
  // destination MAC lies past a split at 30 or at 45.
  f.resize(f.size() + 20, 0); // TTP header
  Bytes inner = eth(inner_dst, kPeer, 0x0800);
  f.insert(f.end(), inner.begin(), inner.end());
  // Padded to 90 bytes (unpadded, the short variant is 42 + 14 = 56), so the frame is above the
  // 64-byte fill and must reach the bridge unchanged.
  return pad(f, 90);
}

// Only an IPv4 Ethernet header and zero padding to 64 bytes; the priority cases expect such a
// frame to get 1.
Bytes ip_frame() {
  Bytes f = eth(kBmeMac, kPeer, 0x0800);
  return pad(f, 64);
}

// ---- attach ----

TEST_F(KelvoBme, AttachOnTheArmBoard) {
  // All observations go into one string, so a single comparison checks the whole attach.
  Child c = in_child([] {
    boot_arm();
    std::ostringstream o;
    struct ifnet *ifp = ifunit("bme0");
    if (ifp == nullptr) {
      return std::string("no bme0");
    }
    int mtu = 0;
    // Prints 1 when bme0's MTU equals what qel_virtual_bme_extract_mtu returns, then the MTU:
    // after the boot both are 9512, not the 1500 that attach_bme's hook gives.
    o << mac_text(ifp->if_lladdr) << " mtu " << (ifp->if_mtu == qel_virtual_bme_extract_mtu(&mtu))
      << " " << ifp->if_mtu << " flags " << ifp->if_flags << "\n";
    // The management-Ethernet attach must be recorded with product 169, and a MAC filter for
    // bme0's own address installed.
    o << "me " << recorded_call("me_ifattach(bme0, 169)") << " filter "
      << i802_filter_present(ifp, kBmeMac.data()) << "\n";
    struct qpf_rec *p = qpf_props();
    // Platform hook slots the attach fills; the expected text pairs each slot number with the name
    // of the function now in it.
    for (size_t slot :
         {QPF_P_LOCAL_TTP_OUTPUT, QPF_P_GET_IFF_PROCS, QPF_P_MAC_TO_ME, QPF_P_RATE_LIMIT}) {
      const char *n = qpf_hook_name(p, slot);
      o << slot << " " << (n != nullptr ? n : "-") << "\n";
    }
    // The bridge client bme0 registered, looked up by its id; it must carry the interface's MTU
    // and MAC.
    kelvo_client_t *cl = kelvo_get_client(kernel_kelvo_h, bme_ifdp->bme_cid);
    o << "client " << bme_ifdp->bme_cid << " " << std::hex << cl->kc_info.ci_flags << std::dec
      << " subtype " << cl->kc_info.ci_u.ifd.ifd_subtype << " mtu " << cl->kc_info.ci_mtu << " "
      << mac_text(cl->kc_info.ci_u.ifd.ifd_mac) << "\n";
    int v = 0;
    size_t len = sizeof(v);
    // The rate sysctl must exist after the boot: the call answers 0 and reads 4000.
    o << "sysctl " << sysctlbyname("net.bme.bme_max_pkts_rate", &v, &len, nullptr, 0) << " " << v;
    return o.str();
  });
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "02:00:00:00:00:0a mtu 1 9512 flags 3\n"
                   "me 1 filter 1\n"
                   "416 bme_localttp_ip_output\n"
                   "640 bme_get_iff_procs\n"
                   "644 kelvo_kernel_fdb_mac_op\n"
                   "708 bme_rlim_process\n"
                   "client 0 4b subtype 2 mtu 9512 02:00:00:00:00:0a\n"
                   "sysctl 0 4000");
}

TEST_F(KelvoBme, NoAttachWithoutTheVirtualBmeBitOrMemory) {
  // Without the 0x400 bit neither the interface nor the softc pointer appear.
  Child c = in_child([] {
    attach_bme(false);
    return std::to_string(ifunit("bme0") == nullptr && bme_ifdp == nullptr);
  });
  EXPECT_EQ(c.out, "1");
  c = in_child([] {
    // Allocations of type M_IFD fail, so the softc cannot be made and the attach only prints the
    // message checked below.
    kern_malloc_fail_type(M_IFD);
    attach_bme();
    return std::to_string(ifunit("bme0") == nullptr) + " " + kern_console_text();
  });
  EXPECT_EQ(c.out, "1 bme:failed to allocate memory for bme softc(attach fails)\n");
}

TEST_F(KelvoBme, PlainEthernetAttachAndRefusedRegistration) {
  Child c = in_child([] {
    // Product 32 with the virtual bit set takes the plain Ethernet attach path instead.
    qvt_product_type = 32;
    struct qpf_rec *p = qpf_props();
    qpf_or32(p, QPF_P_FLAGS1, 0x400);
    QPF_HOOK(p, QPF_P_EXTRACT_MAC, fixed_mac);
    // No bridge loaded: the virtual-chassis module refuses the client.
    bme_attach(nullptr);
    return std::to_string(recorded_call("ether_ifattach_tavix(bme0)")) + " " +
           std::to_string(bme_ifdp->bme_cid) + " " + kern_console_text();
  });
  EXPECT_EQ(c.out, "1 -1 bme:unable to get bridge handle(attach fails)\n");
}

// ---- output ----

TEST_F(KelvoBme, ShortFrameIsFilledUpTo64) {
  expect_ok([] {
    attach_bme();
    qvt_kelvo_rx = tap_rx;
    Checks want;
    struct ifnet *ifp = ifunit("bme0");
    // Ten bytes, far below the minimum, so bme_output must add 54 zero bytes to reach 64.
    Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    want(send(ten) == 0, "sent");
    want(tap.frames.size() == 1 && tap.frames[0].size() == 64, "64 bytes");
    Bytes want_frame = ten;
    want_frame.resize(64, 0);
    want(!tap.frames.empty() && tap.frames[0] == want_frame, "zero fill");
    // The counters take the length before the fill: 10 bytes, not 64.
    want(ifp->if_opackets == 1 && ifp->if_obytes == 10, "counted the 10");
    // Each output passes once through the management-Ethernet step before the bridge.
    want(kern_me_if_process_calls() == 1, "management-Ethernet step");
    // The step keeps a frame: a drop, nothing reaches the bridge.
    kern_me_if_process_answer(1);
    // The drop shows only in if_odrops; send still answers 0.
    want(send(ten) == 0 && tap.frames.size() == 1 && ifp->if_odrops == 1, "me drop");
    kern_me_if_process_answer(0);
    // Without memory for the fill: an output error, the frame freed.
    // (The ten bytes end their buffer, so the fill needs a new one.)
    long before = kern_malloc_inuse("mbuf");
    // Leading space MLEN-10 puts the ten bytes at the very end of a single buffer.
    struct mbuf *full = chain(ten, {}, MLEN - ten.size());
    // Allocation fails only around this one call and is turned back on with -1 right after, so the
    // checks below can allocate.
    kern_malloc_fail_after(0);
    // Even this dropped frame answers 0; the failure shows only in if_oerrors and the console.
    want(bme_output(bme_ifdp, full) == 0, "pad failure answers 0");
    kern_malloc_fail_after(-1);
    want(ifp->if_oerrors == 1 && kern_malloc_inuse("mbuf") == before, "pad failure freed");
    // The console message is matched by its start and its end, so the text between them is not
    // pinned down.
    want(strstr(kern_console_text(), "bme:unable to pad ") != nullptr &&
             strstr(kern_console_text(), "[len = 10] using m_append[drop]\n") != nullptr,
         "pad message");
    return want.result();
  });
}

TEST_F(KelvoBme, Priority) {
  // From the cases below: a protocol other than 5, an IPv4 frame, a spanning-tree inner
  // destination, or arrival on media 'i' or sub-code 'F' gives 1, while other TTP frames give 0.
  struct Case {
    const char *name;
    Bytes frame;
    std::vector<size_t> cuts;
    char rcv_media;   // receiving interface's media code, 0: none
    char rcv_subcode; // its sub-code
    int prio;
  } cases[] = {
      {"tnp ttp 8-byte other", tnp_ttp(kPeer, false), {}, 0, 0, 0},
      {"tnp ttp 8-byte stp", tnp_ttp(kStp, false), {}, 0, 0, 1},
      {"tnp ttp 16-byte other", tnp_ttp(kPeer, true), {}, 0, 0, 0},
      {"tnp ttp 16-byte stp", tnp_ttp(kStp, true), {}, 0, 0, 1},
      // The inner MAC beyond the 30 bytes made contiguous first.
      {"split at 30", tnp_ttp(kPeer, false), {30}, 0, 0, 0},
      {"split at 45", tnp_ttp(kStp, true), {45}, 0, 0, 1},
      {"tnp hello", tnp_ttp(kPeer, false, 1), {}, 0, 0, 1},
      {"ipv4", ip_frame(), {}, 0, 0, 1},
      {"from media i", tnp_ttp(kPeer, false), {}, 'i', 0, 1},
      {"from sub-code F", tnp_ttp(kPeer, false), {}, 'x', 'F', 1},
      {"from another medium", tnp_ttp(kPeer, false), {}, 'x', 'y', 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own child, so every run starts with a fresh bme0 and an empty tap.
    Child c = in_child([&] {
      attach_bme();
      qvt_kelvo_rx = tap_rx;
      struct mbuf *m = chain(k.frame, k.cuts, 32);
      // Only with a media code is a receiving interface built: added, given pfe state, classified
      // by the two class bytes, put in iftable and set as the frame's rcvif.
      if (k.rcv_media != 0) {
        int idx = kern_ifnet_add("ge-0/0/1", kPeer.data(), 1500);
        struct ifnet *rcv = ifnet_byindex((unsigned)idx);
        struct ifd_pfe *ifd = ifd_attach(rcv);
        ifd->ifd_class[0] = (uint8_t)k.rcv_media;
        ifd->ifd_class[1] = (uint8_t)k.rcv_subcode;
        itable32_set(iftable, (uint32_t)idx, rcv);
        m->m_pkthdr.rcvif = rcv;
      }
      int r = bme_output(bme_ifdp, m);
      // -2 means the bridge saw nothing, apart from -1 for a null arg; the last field checks that
      // the frame passed unchanged, however it was split.
      return std::to_string(r) + " " + std::to_string(tap.prio.empty() ? -2 : tap.prio[0]) + " " +
             std::to_string(!tap.frames.empty() && tap.frames[0] == k.frame);
    });
    EXPECT_EQ(c.out, "0 " + std::to_string(k.prio) + " 1");
  }
}

TEST_F(KelvoBme, PriorityFromTag99UnderPropertyBit30) {
  expect_ok([] {
    attach_bme();
    qvt_kelvo_rx = tap_rx;
    // Property bit 0x40000000 turns on the tag-99 rule.
    qpf_or32(qpf_props(), QPF_P_FLAGS1, 0x40000000);
    Checks want;
    // A TNP frame that would otherwise get 0 gets 1 from its tag.
    struct mbuf *m = chain(tnp_ttp(kPeer, false));
    // Tag 99 first, then tag 7 in front of it, so the rule must look past another tag to find 99.
    m_tag_prepend(m, m_tag_get(99, 4, M_NOWAIT));
    m_tag_prepend(m, m_tag_get(7, 4, M_NOWAIT));
    struct mbuf *seen = m;
    (void)seen;
    want(bme_output(bme_ifdp, m) == 0 && tap.prio.back() == 1, "tag 99 gives 1");
    // An IPv4 frame without tags gets 0.
    want(send(ip_frame()) == 0 && tap.prio.back() == 0, "no tags give 0");
    return want.result();
  });
}

TEST_F(KelvoBme, Tag99IsDeletedBeforeTheBridge) {
  expect_ok([] {
    attach_bme();
    qpf_or32(qpf_props(), QPF_P_FLAGS1, 0x40000000);
    // Static so the lambda can use them without a capture; a lambda with captures would not
    // convert to qvt_kelvo_rx's function pointer. -1 stays if the callback never ran.
    static int tags99 = -1, tags7 = -1;
    qvt_kelvo_rx = [](struct mbuf *m, int, void *) {
      tags99 = m_tag_find(m, 99, nullptr) != nullptr;
      tags7 = m_tag_find(m, 7, nullptr) != nullptr;
      m_freem(m);
      return 0;
    };
    struct mbuf *m = chain(tnp_ttp(kPeer, false));
    m_tag_prepend(m, m_tag_get(99, 4, M_NOWAIT));
    m_tag_prepend(m, m_tag_get(7, 4, M_NOWAIT));
    bme_output(bme_ifdp, m);
    Checks want;
    want(tags99 == 0 && tags7 == 1, "99 deleted, others kept");
    return want.result();
  });
}

TEST_F(KelvoBme, OutputBlockedUntilAnEioReaderEmptiesItsSocket) {
  expect_ok([] {
    attach_bme();
    // The EIO domain is added first so open_eio below can make a socket.
    domain_add(&eiodomain);
    qvt_kelvo_rx = tap_rx;
    Checks want;
    struct ifnet *ifp = ifunit("bme0");
    // The bridge refuses with ENOBUFS; bme_output passes that back, sets the output-blocked flag
    // and counts an output error.
    tap.answer = kENOBUFS;
    want(send(tnp_ttp(kPeer, false)) == kENOBUFS, "bridge answer returned");
    want((ifp->if_flags & BME_IFF_OUTPUT_BLOCKED) != 0 && ifp->if_oerrors == 1, "blocked");
    // From here the bridge would accept, yet the flag alone keeps bme_output refusing until a
    // reader drains.
    tap.answer = 0;
    size_t seen = tap.frames.size();
    long before = kern_malloc_inuse("mbuf");
    want(send(tnp_ttp(kPeer, false)) == kENOBUFS, "further output refused");
    want(tap.frames.size() == seen && ifp->if_oerrors == 2, "not handed on, counted");
    want(kern_malloc_inuse("mbuf") == before, "refused frame freed");
    int err = 0;
    struct socket *so = open_eio(&err);
    want(err == 0 && bind_to(so, "bme0") == 0, "socket bound to bme0");
    // The frame goes to the socket bound to bme0; reading its 64 bytes is what clears the flag.
    want(eio_input(chain(ip_frame()), 0) == 0, "a frame for the reader");
    want(recv_bytes(so, &err).size() == 64 && err == 0, "read");
    want((ifp->if_flags & BME_IFF_OUTPUT_BLOCKED) == 0, "read cleared the flag");
    want(send(tnp_ttp(kPeer, false)) == 0 && tap.frames.size() == seen + 1, "output again");
    soclose(so);
    return want.result();
  });
}

TEST_F(KelvoBme, ReceiveTapsAndGoesUp) {
  expect_ok([] {
    attach_bme();
    Checks want;
    struct ifnet *ifp = ifunit("bme0");
    Bytes f = ip_frame();
    // Without a packet-filter listener the receive taps nothing, but still hands the frame to
    // bme0's input.
    want(bme_kelvo_callback(ifp, chain(f), nullptr) == 0, "result 0");
    want(kern_bpf_taps(ifp, BPF_D_IN) == 0, "no listener, no tap");
    // With one listener the next receive taps inbound once, and the send below taps outbound once.
    kern_bpf_listen(ifp, 1);
    bme_kelvo_callback(ifp, chain(f), nullptr);
    qvt_kelvo_rx = tap_rx;
    send(f);
    want(kern_bpf_taps(ifp, BPF_D_IN) == 1 && kern_bpf_taps(ifp, BPF_D_OUT) == 1, "taps");
    Bytes got(64);
    // Two frames reached bme0's input routine, one for each bme_kelvo_callback call; the send adds
    // none.
    want(kern_ifnet_frames("bme0", 0) == 2 &&
             kern_ifnet_frame("bme0", 0, 1, got.data(), got.size()) == f.size(),
         "input routine");
    return want.result();
  });
}

// ---- configuration ----

struct Req {
  struct ifd_media_req media = {0, 0, 0, 0, 0};
  uint32_t flags = 0;
  struct sockaddr_dl addr = {};
  size_t addr_len = sizeof(struct sockaddr_dl);
  // Value-initialised, so each part pointer in the request stays null until its with_ call links
  // it to the member above.
  struct ifd_config_req r = {};
  Req &with_media(uint64_t speed, uint32_t mtu, uint8_t duplex, uint8_t lb, uint8_t mode) {
    media = {speed, mtu, duplex, lb, mode};
    r.icr_media = &media;
    return *this;
  }
  Req &with_flags(uint32_t f) {
    flags = f;
    r.icr_flags = &flags;
    return *this;
  }
  // The name "bme0" comes first (sdl_nlen 4), so the MAC begins at sdl_data+4; len, family and
  // alen can be set wrong to provoke refusals.
  Req &with_addr(const Mac &mac, size_t len = sizeof(struct sockaddr_dl), uint8_t family = AF_LINK,
                 uint8_t alen = 6) {
    addr.sdl_len = (uint8_t)len;
    addr.sdl_family = family;
    addr.sdl_alen = alen;
    addr.sdl_nlen = 4;
    memcpy(addr.sdl_data, "bme0", 4);
    memcpy(addr.sdl_data + 4, mac.data(), 6);
    addr_len = len;
    r.icr_addr = &addr;
    r.icr_addr_len = addr_len;
    return *this;
  }
};

TEST_F(KelvoBme, ConfigurationRefusals) {
  struct Case {
    const char *name;
    std::function<void(Req &)> build;
    int cmd;
    int result;
  } cases[] = {
      {"get", [](Req &) {}, 1, kEOPNOTSUPP},
      {"request error", [](Req &q) { q.r.icr_error = 5; }, 2, kENOTTY},
      {"speed", [](Req &q) { q.with_media(1000, 0, 0, 0, 0); }, 2, kEINVAL},
      {"mtu", [](Req &q) { q.with_media(0, 9000, 0, 0, 0); }, 2, kEINVAL},
      {"duplex", [](Req &q) { q.with_media(0, 0, 3, 0, 0); }, 2, kEINVAL},
      {"loopback", [](Req &q) { q.with_media(0, 0, 0, 2, 0); }, 2, kEINVAL},
      {"mode", [](Req &q) { q.with_media(0, 0, 0, 0, 1); }, 2, kEINVAL},
      {"short address", [](Req &q) { q.with_addr(kNewMac, 17); }, 2, kEINVAL},
      {"family", [](Req &q) { q.with_addr(kNewMac, 20, 2); }, 2, kEINVAL},
      {"length", [](Req &q) { q.with_addr(kNewMac, 20, AF_LINK, 8); }, 2, kEINVAL},
      // A good flag part beside a bad address part changes nothing either.
      {"bad with good",
       [](Req &q) {
         // The flags part alone would be applied, but the bad address makes the whole request
         // fail.
         q.with_flags(0);
         q.with_addr(kNewMac, 20, 2);
       },
       2, kEINVAL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Child c = in_child([&] {
      attach_bme();
      qkern_record_clear();
      Req q;
      k.build(q);
      struct ifnet *ifp = ifunit("bme0");
      int r = bme_ifdconfig(bme_ifdp, k.cmd, &q.r);
      return std::to_string(r) + " " + std::to_string(ifp->if_flags) + " " +
             mac_text(ifp->if_lladdr) + " [" + qkern_record_text() + "]";
    });
    // Every refusal leaves flags at 3, the MAC unchanged and the call record empty, so nothing is
    // half applied.
    EXPECT_EQ(c.out, std::to_string(k.result) + " 3 02:00:00:00:00:0a []");
  }
}

TEST_F(KelvoBme, FlagMasksAndMedia) {
  expect_ok([] {
    attach_bme();
    Checks want;
    struct ifnet *ifp = ifunit("bme0");
    Req q;
    // Every flag bit requested, with media values the call accepts.
    q.with_flags(0xffffffffu).with_media(UINT64_MAX, 1500, 2, 1, 3);
    qkern_record_clear();
    want(bme_ifdconfig(bme_ifdp, 2, &q.r) == 0, "set");
    // While up, only the bits of 0xe688af86 are taken from the request and added to the existing
    // 3.
    want((uint32_t)ifp->if_flags == (3u | 0xe688af86u), "up: narrow mask");
    want(recorded_call("ifd_change(bme0, 4)"), "flag change reported");
    want(bme_ifdp->bme_duplex == 2 && bme_ifdp->bme_loopback == 1 && bme_ifdp->bme_mode == 3,
         "media applied");
    // Down, with the chassis capability word 9 set: the wider mask.
    ifp->if_flags = 2;
    // Down, with capability word 9 set, the mask widens to 0xe68baf8f.
    qvt_trace_caps[9] = 1;
    Req d;
    d.with_flags(0xffffffffu);
    want(bme_ifdconfig(bme_ifdp, 2, &d.r) == 0 && (uint32_t)ifp->if_flags == (2u | 0xe68baf8fu),
         "down: wide mask");
    // Clearing takes only changeable bits: output-blocked stays.
    ifp->if_flags = 3 | BME_IFF_OUTPUT_BLOCKED;
    qvt_trace_caps[9] = 0;
    Req z;
    z.with_flags(0);
    bme_ifdconfig(bme_ifdp, 2, &z.r);
    // 0xe688af86 holds bit 0x2 but not 0x1, so of the starting 3 only 0x2 is cleared, leaving 0x1
    // and output-blocked.
    want((uint32_t)ifp->if_flags == ((3u | BME_IFF_OUTPUT_BLOCKED) & ~0xe688af86u), "cleared");
    return want.result();
  });
}

struct Notified {
  int count = 0;
  int event = -1;
};
Notified notified;

// Counts calls and keeps the last event in the Notified that ctx points to; AddressChange expects
// one call with event 3.
void phys_notify(kelvo_client_info_t *, void *ctx, int event) {
  static_cast<Notified *>(ctx)->count++;
  static_cast<Notified *>(ctx)->event = event;
}

TEST_F(KelvoBme, AddressChange) {
  struct Case {
    int re_type;
    bool em3;
    int result;
  } cases[] = {{32, false, 0}, {180, true, 0}, {180, false, -1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.re_type) + (k.em3 ? " em3" : ""));
    expect_ok([&] {
      attach_bme();
      qvt_re_type = k.re_type;
      Checks want;
      Sink ps;
      // A physical client on em0 registered with the bridge; the address change must notify it.
      int idx = kern_ifnet_add("em0", kPeer.data(), 1514);
      kelvo_client_info_t ci =
          ifd_info("em0", (uint16_t)idx, KELVO_IFD_PHYS, kPeer, 1514, &ps, 0x80);
      ci.ci_notify_cb = phys_notify;
      ci.ci_notify_ctx = &notified;
      want(kelvo_register(kernel_kelvo_h, &ci) >= 0, "physical client");
      if (k.em3) {
        kern_ifnet_add("em3", kPeer.data(), 1500);
      }
      struct ifnet *ifp = ifunit("bme0");
      Req q;
      q.with_addr(kNewMac);
      qkern_record_clear();
      kern_capture_clear();
      want(bme_ifdconfig(bme_ifdp, 2, &q.r) == k.result, "result");
      want(mac_text(ifp->if_lladdr) == "02:00:00:00:00:77", "address copied");
      want(i802_filter_present(ifp, kNewMac.data()) && !i802_filter_present(ifp, kBmeMac.data()),
           "filters");
      kelvo_client_t *c = kelvo_get_client(kernel_kelvo_h, bme_ifdp->bme_cid);
      want(c != nullptr && mac_text(c->kc_info.ci_u.ifd.ifd_mac) == "02:00:00:00:00:77",
           "re-registered with the new MAC");
      want(notified.count == 1 && notified.event == 3, "physical client notified");
      want(recorded_call("ifd_change(bme0, 256)") && recorded_call("ether_ifchange(bme0)"),
           "changes reported");
      if (k.re_type == 180) {
        want(recorded_call("if_init(em3)") == k.em3, "em3 re-initialised");
        want(logged("<3>bme_ifdconfig : unable to retrieve em3 ifd") == !k.em3, "em3 missing");
      }
      return want.result();
    });
  }
}

TEST_F(KelvoBme, FailedFilterRemovalPanics) {
  Child c = in_child([] {
    attach_bme();
    // The next filter removal fails, so bme_ifdconfig panics instead of returning, and "returned"
    // is never printed.
    kern_i802_filter_remove_fail(1);
    Req q;
    q.with_addr(kNewMac);
    bme_ifdconfig(bme_ifdp, 2, &q.r);
    return std::string("returned");
  });
  // 3 << 8 is the wait status of a child that exited with code 3; the output must begin with the
  // panic message.
  EXPECT_EQ(c.status, 3 << 8) << c.out;
  EXPECT_EQ(c.out.rfind("PANIC: bme_ifdconfig address change\n", 0), 0u) << c.out;
}

// ---- IPv4 procedures ----

int mac_to_me_calls;
// Installed as the QPF_P_MAC_TO_ME hook; counting its calls shows which ARP address operations
// reach it.
int fake_mac_to_me(int op, uint32_t addr, void *) {
  (void)op;
  (void)addr;
  return ++mac_to_me_calls;
}

TEST_F(KelvoBme, Ipv4ProcedureSet) {
  expect_ok([] {
    attach_bme();
    Checks want;
    struct ifnet *ifp = ifunit("bme0");
    struct ifl global = {};
    global.ifl_flags = IFL_F_GLOBAL;
    struct ifl plain = {};
    // Family 2 with a global unit gets the bme set; a plain unit or another family gets none.
    want(bme_get_iff_procs(ifp, 2, &global, nullptr) == &in_vc_bme_global_procs, "global unit");
    want(bme_get_iff_procs(ifp, 2, &plain, nullptr) == nullptr, "plain unit");
    want(bme_get_iff_procs(ifp, 41, &global, nullptr) == nullptr, "other family");
    // With bme0's index registered as VC virtual interface 1, even a plain unit gets the set; a
    // different index does not.
    kern_vc_virtual_interface_set(1, "bme0", ifp->if_index);
    want(bme_get_iff_procs(ifp, 2, &plain, nullptr) == &in_vc_bme_global_procs, "VC interface 1");
    kern_vc_virtual_interface_set(1, "bme0", ifp->if_index + 1);
    want(bme_get_iff_procs(ifp, 2, &plain, nullptr) == nullptr, "another index");
    // Once bit 0x800 is set, no unit gets the set, not even a global one.
    qpf_or32(qpf_props(), QPF_P_FLAGS1, 0x800);
    want(bme_get_iff_procs(ifp, 2, &global, nullptr) == nullptr, "bit 0x800: none");
    // The set is the kernel's with three replacements.
    want(in_vc_bme_global_procs.ip_rtrequest == in_bme_rtrequest &&
             in_vc_bme_global_procs.ip_ifarequest == in_vc_bme_arp_ifarequest &&
             in_vc_bme_global_procs.ip_driver_nh == bme_arp_tnp_driver_nh,
         "replacements");
    return want.result();
  });
}

TEST_F(KelvoBme, Ipv4RouteAndAddressRequests) {
  // When the update fails, the ARP add is undone with op 3, its error is returned, the route is
  // not handed back and the failure is logged.
  struct Case {
    const char *name;
    bool global_iri;
    int iri_answer;
    int result;
    bool route_kept;
    const char *calls;
  } cases[] = {
      {"plain add", false, 0, 0, true, "arp_rtrequest(1, 0x80000005/32, 0)\n"},
      {"global add", true, 0, 0, true,
       "arp_rtrequest(1, 0x80000005/32, 0)\ntnp_global_iri_rt_update(1, 0x80000005/32, ifl)\n"},
      {"global add fails", true, 12, 12, false,
       "arp_rtrequest(1, 0x80000005/32, 0)\ntnp_global_iri_rt_update(1, 0x80000005/32, ifl)\n"
       "arp_rtrequest(3, 0x80000005/32, 0)\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Child c = in_child([&] {
      attach_bme();
      if (k.global_iri) {
        // Platform bit 0x4 turns on the global-IRI update after the ARP route add.
        qpf_or8(qpf_props(), QPF_P_PLATFORM_BITS, 0x4);
      }
      struct ifl table_ifl = {};
      // The route below names table 7, and the update is recorded with that table's ifl.
      kern_rt_table_ifl_set(7, &table_ifl);
      kern_tnp_global_iri_answer(k.iri_answer);
      // A host route 0x80000005/32 with no interface address, in table 7.
      struct rtentry rt = {0x80000005u, 32, 0, 7};
      struct rtentry *ret = nullptr;
      qkern_record_clear();
      int r = in_bme_rtrequest(RTM_ADD, &rt, &ret);
      return std::to_string(r) + " " + std::to_string(ret == &rt) + "\n" + qkern_record_text() +
             (logged("<3>in_bme_rtrequest: tnp_global_iri_rt_update Failed for "
                     "prefix=0x80000005/32 err=12\n")
                  ? "logged"
                  : "");
    });
    EXPECT_EQ(c.out, std::to_string(k.result) + " " + std::to_string(k.route_kept) + "\n" +
                         k.calls + (k.iri_answer != 0 ? "logged" : ""));
  }
  expect_ok([] {
    attach_bme();
    Checks want;
    QPF_HOOK(qpf_props(), QPF_P_MAC_TO_ME, fake_mac_to_me);
    for (int op : {1, 2, 3}) {
      // Ops 1, 2 and 3 each run; only 1 and 3 reach the mac-to-me hook.
      in_vc_bme_arp_ifarequest(op, nullptr, 0x80000001u);
    }
    want(mac_to_me_calls == 2, "mac-to-me after ops 1 and 3");
    // A failing ARP request returns its error and skips the hook.
    kern_arp_ifarequest_answer(22);
    want(in_vc_bme_arp_ifarequest(1, nullptr, 1) == 22 && mac_to_me_calls == 2,
         "not after failure");
    // Driver next hop: only with the global-IRI bit, op 3, a /32 with an
    // interface address.
    struct rtentry rt = {0x80000009u, 32, 0x80000001u, 7};
    struct rtentry net = {0x80000000u, 24, 0x80000001u, 7};
    struct rtentry noifa = {0x80000009u, 32, 0, 7};
    qkern_record_clear();
    // Without the platform bit nothing is recorded, even for an eligible route.
    bme_arp_tnp_driver_nh(3, &rt);
    want(std::string(qkern_record_text()).empty(), "no bit: nothing");
    qpf_or8(qpf_props(), QPF_P_PLATFORM_BITS, 0x4);
    // Each of the next three lacks one condition: op 1, a /24, and no interface address; only the
    // last call is recorded, with "none" for its ifl.
    bme_arp_tnp_driver_nh(1, &rt);
    bme_arp_tnp_driver_nh(3, &net);
    bme_arp_tnp_driver_nh(3, &noifa);
    bme_arp_tnp_driver_nh(3, &rt);
    want(std::string(qkern_record_text()) == "tnp_global_iri_rt_update(3, 0x80000009/32, none)\n",
         std::string("delete: ") + qkern_record_text());
    return want.result();
  });
}

// ---- local TTP output ----

// An IPv4 TTP packet of len bytes with a recognisable payload.
Bytes ttp_packet(size_t len, uint16_t frag = 0) {
  Bytes b;
  // A 20-byte IPv4 header with protocol 84 and total length len.
  ipv4(b, 84, 0x80000001u, 0x80000005u, (uint16_t)len);
  // Bytes 6-7 hold the fragment word big-endian: flags and an offset in 8-byte units.
  b[6] = (uint8_t)(frag >> 8);
  b[7] = (uint8_t)frag;
  uint32_t sum = 0;
  // The checksum field is zeroed so the header can be summed as ten 16-bit words.
  b[10] = b[11] = 0;
  for (size_t i = 0; i < 20; i += 2) {
    sum += (uint32_t)(b[i] << 8 | b[i + 1]);
  }
  // Folds the carries, e.g. 0x2a5f3 becomes 0xa5f3 + 0x2 = 0xa5f5, until none are left; the one's
  // complement is then stored.
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  b[10] = (uint8_t)(~sum >> 8);
  b[11] = (uint8_t)~sum;
  // Payload byte i is (i*7+3) mod 256, so a misplaced fragment shows up in the byte comparison.
  for (size_t i = 20; i < len; i++) {
    b.push_back((uint8_t)(i * 7 + 3));
  }
  return b;
}

TEST_F(KelvoBme, LocalTtpOutput) {
  expect_ok([] {
    Checks want;
    // Called before attach_bme, so there is no bme0; an mbuf count of 0 afterwards shows the
    // packet was freed.
    want(bme_localttp_ip_output(chain(ttp_packet(100))) == kEHOSTUNREACH, "no bme0");
    want(kern_malloc_inuse("mbuf") == 0, "freed");
    attach_bme();
    qvt_kelvo_rx = tap_rx;
    Bytes pkt = ttp_packet(100);
    struct mbuf *m = chain(pkt, {}, 32);
    char *data = m->m_data;
    want(bme_localttp_ip_output(m) == 0 && tap.frames.size() == 1, "sent");
    // The prepended header has bme0's MAC as both destination and source and type 0x0800, followed
    // by the packet as it was.
    Bytes want_frame = eth(kBmeMac, kBmeMac, 0x0800);
    want_frame.insert(want_frame.end(), pkt.begin(), pkt.end());
    want(!tap.frames.empty() && tap.frames[0] == want_frame, "header prepended");
    (void)data;
    // No room in front and no memory for a new buffer: 55.
    struct mbuf *tight = chain(pkt, {}, 0);
    kern_malloc_fail_after(0);
    want(bme_localttp_ip_output(tight) == kENOBUFS, "prepend failure");
    kern_malloc_fail_after(-1);
    want(kern_malloc_inuse("mbuf") == 0, "nothing left");
    return want.result();
  });
}

TEST_F(KelvoBme, LongPacketFragmentsReassemble) {
  Child c = in_child([] {
    attach_bme();
    qvt_kelvo_rx = tap_rx;
    // 3980 payload bytes against at most 1464 per fragment (1486 minus 20, cut to a multiple of 8)
    // need at least three frames; the splits at 1000 and 2500 make fragments cross buffer
    // boundaries.
    Bytes pkt = ttp_packet(4000);
    int r = bme_localttp_ip_output(chain(pkt, {1000, 2500}));
    std::ostringstream o;
    // Result, frame count and mbufs in use: "0 3 0" means sent, three fragments, nothing leaked.
    o << r << " " << tap.frames.size() << " " << kern_malloc_inuse("mbuf") << "\n";
    // The original and each fragment are written to the test root for the Python check the parent
    // runs.
    std::string dir = getenv("TAVIX_ROOT");
    std::ofstream(dir + "/orig.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(pkt.data()), (std::streamsize)pkt.size());
    for (size_t i = 0; i < tap.frames.size(); i++) {
      const Bytes &f = tap.frames[i];
      std::ofstream(dir + "/frag" + std::to_string(i) + ".bin", std::ios::binary)
          .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
    }
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  // ASSERT stops the test here, so the script never runs on missing or wrong files.
  ASSERT_EQ(c.out, "0 3 0\n");
  // python3 checks each fragment (Ethernet header, IPv4 checksum, 8-byte
  // offsets, the more-fragments bit) and puts the packet back together.
  const char *script = R"PY(
import glob, os, struct, sys
d = sys.argv[1]
orig = open(os.path.join(d, "orig.bin"), "rb").read()
mac = bytes([2, 0, 0, 0, 0, 0x0a])
parts, last_seen, ident = {}, False, None
for name in sorted(glob.glob(os.path.join(d, "frag*.bin"))):
    f = open(name, "rb").read()
    assert f[0:6] == mac and f[6:12] == mac and f[12:14] == b"\x08\x00", name
    ip = f[14:]
    hl = (ip[0] & 0xf) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    assert total == len(ip) and total <= 1500 - 14, (name, total)
    s = sum(struct.unpack("!%dH" % (hl // 2), ip[:hl]))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    assert s == 0xffff, "checksum " + name
    word = struct.unpack("!H", ip[6:8])[0]
    off, more = (word & 0x1fff) * 8, bool(word & 0x2000)
    assert more or off + total - hl == len(orig) - 20, name
    if more:
        assert (total - hl) % 8 == 0, name
    else:
        last_seen = True
    assert ip[9] == 84 and ip[12:20] == orig[12:20], name
    parts[off] = ip[hl:total]
assert last_seen
data, at = b"", 0
for off in sorted(parts):
    assert off == at, (off, at)
    data += parts[off]
    at += len(parts[off])
assert data == orig[20:], "payload differs"
print("reassembled", len(parts), len(data) + 20)
)PY";
  std::string dir = getenv("TAVIX_ROOT");
  std::ofstream(dir + "/reassemble.py") << script;
  // stderr joins stdout, so a failed assertion's traceback appears in the failure message.
  std::string cmd = "python3 " + dir + "/reassemble.py " + dir + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (fgets(buf, sizeof(buf), p) != nullptr) {
    out += buf;
  }
  // A failed Python assert gives a non-zero exit, which pclose reports.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "reassembled 3 4000\n");
}

} // namespace

namespace {

// ---- through the bridge ----

TEST_F(KelvoBme, RoundTripThroughTheBridgeAndAnEioSocket) {
  expect_ok([] {
    // A booted board: bme0 and the bridge come from the boot, and no tap replaces the bridge's
    // receive entry.
    boot_arm();
    Checks want;
    int err = 0;
    struct socket *lo = open_eio(&err);
    struct socket *hi = open_eio(&err, true);
    want(bind_to(lo, "bme0") == 0 && bind_to(hi, "bme0") == 0, "sockets bound");
    // A TTP frame (TNP protocol 5) from bme0 to its own MAC.
    Bytes out = tnp_ttp(kPeer, false);
    // Destination and source both become bme0's MAC.
    memcpy(out.data(), kBmeMac.data(), 6);
    memcpy(out.data() + 6, kBmeMac.data(), 6);
    want(send(out) == 0, "sent");
    Bytes got = recv_bytes(lo, &err);
    // The TTP frame must arrive unchanged on the low-priority socket.
    want(err == 0 && got == out, "read from the low-priority socket: " + std::to_string(err));
    // A frame from the socket to bme0's MAC arrives on bme0's input.
    Bytes back = eth(kBmeMac, kPeer, 0x0800);
    pad(back, 64);
    // A frame from the socket to bme0's MAC must reach bme0's input once, with the same bytes.
    want(send_bytes(hi, back) == 0, "sent from the socket");
    Bytes in(128);
    want(kern_ifnet_frames("bme0", 0) == 1 &&
             kern_ifnet_frame("bme0", 0, 0, in.data(), in.size()) == back.size(),
         "arrived on bme0");
    in.resize(back.size());
    want(in == back, "same bytes");
    soclose(lo);
    soclose(hi);
    return want.result();
  });
}

} // namespace
