// Internal addressing in forked boots: IRI forms, the locality tests, the
// TTP output address and plane, the TNP server entry and its sysctls, the
// bme addresses of zev products, the bme MAC address and MTU and the base
// MAC address.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include <kern/mbuf.h>
#include <kern/shim.h>
#include <kern/sysctl.h>
#include <net/if_pfe.h>
#include <qkern/qnet.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "iface_fixture.h"
#include "kern_child.h"

namespace {

using tavix::halvor_test::addrs;
using tavix::halvor_test::count_of;
using tavix::halvor_test::ip;
using tavix::halvor_test::ip_text;
using tavix::halvor_test::mac_text;
using tavix::halvor_test::make_unit;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// The error qel_get_ttp_ip_output_addr is expected to return when tag memory runs out; the
// expectation writes it as 12.
constexpr int kENOMEM = 12;
constexpr int kNoWait = 0x0001; // M_NOWAIT of malloc(9)

// Boots the ARM board (RE 180, product 169), so the module's sysctls exist.
void boot() {
  // Modules are provided before kern_boot, and the log capture and the call record are cleared
  // after it, so each test sees only its own output.
  kern_module_provide("kernel", 1100512);
  kern_module_provide("netstack", 1);
  kern_module_provide("pvi_db", 1);
  kern_module_provide("kalmet", 1);
  kern_setenv("hw.board.name", "zelo7240-48t");
  kern_boot();
  kern_capture_clear();
  qkern_record_clear();
}

// Writes v by name without reading anything back. It returns 0 or the handler's error, such as the
// 22 seen below for writes of the wrong size.
int write_int(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}
int write_bytes(const char *name, const void *p, size_t len) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, p, len, nullptr, 0);
}

// A negative rtb gives an untagged frame. Otherwise a tag of type 87 carries rtb as 4 bytes placed
// right after the m_tag header (t + 1).
struct mbuf *frame_with_rtb(int rtb) {
  struct mbuf *m = m_gethdr(kNoWait, MT_DATA);
  if (rtb >= 0) {
    struct m_tag *t = m_tag_get(87, 4, kNoWait);
    uint32_t v = (uint32_t)rtb;
    memcpy(t + 1, &v, sizeof(v));
    m_tag_prepend(m, t);
  }
  return m;
}

void expect_child_ok(const Child &c, const char *want) {
  // The status is asserted first so that a failing child's output appears in the message.
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, want);
}

TEST(HalvorAddressing, IriFormsAndRoutingTableTag) {
  Child c = in_child([] {
    std::ostringstream o;
    tnp_local_addr = 5;
    tnp_addr_chassis_server = 0x3e000001;
    o << ip_text(qel_get_iri_ipv4_local_addr()) << " " << ip_text(qel_get_iri_ipv4_chassis_server())
      << " " << ip_text(qel_iri_ipv4_form(20));
    // An untagged frame reads as table 1 and a tagged frame as its tag value. A NULL frame also
    // gives 1.
    for (int rtb : {-1, 36735, 36736}) {
      struct mbuf *m = frame_with_rtb(rtb);
      o << " " << qel_get_ttp_ip_rtb_id(m);
      m_freem(m);
    }
    o << " " << qel_get_ttp_ip_rtb_id(nullptr) << " " << qel_ttp_ip_rt_lookup_type();
    return o.str();
  });
  expect_child_ok(c, "128.0.0.5 190.0.0.1 128.0.0.20 1 36735 36736 1 3");
}

// Which bme unit the routing-table tag selects, per product; the address
// configured there is local, others are not.
TEST(HalvorAddressing, IsLocalByRoutingTableTag) {
  struct Case {
    int product, rtb;
    unsigned last_octet;
    int want;
  };
  // For product 169, an untagged frame selects bme0.0 (.10), tag 36735 selects bme0.1 (.11) and
  // tag 36736 selects bme0.2 (.12). For product 93 only untagged frames select bme1.0 (.20), and
  // tagged frames match nothing.
  const Case cases[] = {
      {169, -1, 10, 1},    {169, -1, 11, 0},    {169, 36735, 11, 1}, {169, 36735, 10, 0},
      {169, 36736, 12, 1}, {169, 36736, 11, 0}, {93, -1, 20, 1},     {93, -1, 10, 0},
      {93, 36735, 20, 0},  {93, 36736, 20, 0},
  };
  Child c = in_child([&] {
    std::ostringstream o;
    iri_ipv4_addr_op(make_unit("bme0", 0), IRI_ADDR_ADD, ip(128, 0, 0, 10), 2);
    iri_ipv4_addr_op(make_unit("bme0", 1), IRI_ADDR_ADD, ip(128, 0, 0, 11), 2);
    iri_ipv4_addr_op(make_unit("bme0", 2), IRI_ADDR_ADD, ip(128, 0, 0, 12), 2);
    iri_ipv4_addr_op(make_unit("bme1", 0), IRI_ADDR_ADD, ip(128, 0, 0, 20), 2);
    for (const Case &k : cases) {
      qvt_product_type = k.product;
      struct mbuf *m = frame_with_rtb(k.rtb);
      int got = qel_iri_ipv4_addr_is_local(ip(128, 0, 0, k.last_octet), m, nullptr);
      m_freem(m);
      // Only mismatches are printed, so the expected text is the final "1" alone.
      if (got != k.want) {
        o << "product " << k.product << " rtb " << k.rtb << " ." << k.last_octet << ": " << got
          << "\n";
      }
    }
    // Without a frame the default table applies.
    qvt_product_type = 169;
    o << qel_iri_ipv4_addr_is_local(ip(128, 0, 0, 10), nullptr, nullptr);
    return o.str();
  });
  expect_child_ok(c, "1");
}

// Each step adds one missing piece: the interface, unit 0, the TNP family and then the address.
// Only the address on unit 0 makes it local, which gives "00001".
TEST(HalvorAddressing, IsLocalWithoutInterfaceUnitOrFamily) {
  Child c = in_child([] {
    std::ostringstream o;
    qvt_product_type = 169;
    uint32_t a = ip(128, 0, 0, 10);
    o << qel_iri_ipv4_addr_is_local(a, nullptr, nullptr); // no bme0
    make_unit("bme0", 5);
    o << qel_iri_ipv4_addr_is_local(a, nullptr, nullptr); // no unit 0
    struct ifl *u0 = make_unit("bme0", 0);
    o << qel_iri_ipv4_addr_is_local(a, nullptr, nullptr); // no IPv4 family
    ifl_family_add(u0, AF_TNP_FAMILY, 0);
    o << qel_iri_ipv4_addr_is_local(a, nullptr, nullptr); // TNP only
    iri_ipv4_addr_op(u0, IRI_ADDR_ADD, a, 2);
    o << qel_iri_ipv4_addr_is_local(a, nullptr, nullptr);
    return o.str();
  });
  expect_child_ok(c, "00001");
}

TEST(HalvorAddressing, IsLocalNgRules) {
  struct Case {
    int re_type, vm, hostio, master;
    uint32_t addr;
    int want;
  };
  // Local address 128.0.0.9, chassis server 128.0.0.1; bme0.0 holds .10.
  const Case cases[] = {
      {180, 1, 0, 0, ip(128, 0, 0, 9), 1},   {180, 1, 0, 1, ip(128, 0, 0, 1), 1},
      {180, 1, 0, 0, ip(128, 0, 0, 1), 0},   {180, 1, 0, 1, ip(128, 0, 0, 10), 0},
      {180, 0, 0, 0, ip(128, 0, 0, 200), 1}, {180, 0, 0, 0, ip(128, 0, 1, 1), 0},
      {168, 0, 3, 0, ip(128, 0, 0, 10), 1},  {168, 0, 3, 0, ip(128, 0, 0, 30), 0},
      {168, 0, 3, 0, ip(128, 0, 0, 9), 0},   {168, 0, 0, 0, ip(128, 0, 0, 9), 1},
      {168, 0, 0, 0, ip(128, 0, 0, 63), 1},  {168, 0, 0, 0, ip(0, 0, 0, 5), 1},
      {168, 0, 0, 0, ip(128, 0, 0, 64), 0},  {168, 0, 0, 0, ip(128, 0, 1, 1), 0},
      {168, 0, 0, 0, ip(10, 0, 0, 1), 0},    {168, 0, 0, 2, ip(128, 0, 0, 65), 0},
  };
  Child c = in_child([&] {
    std::ostringstream o;
    tnp_local_addr = 9;
    tnp_addr_chassis_server = 1;
    qvt_product_type = 169;
    iri_ipv4_addr_op(make_unit("bme0", 0), IRI_ADDR_ADD, ip(128, 0, 0, 10), 2);
    for (const Case &k : cases) {
      qvt_re_type = k.re_type;
      qvt_set_re_vm_mode(k.vm);
      qvt_lc_pelvo_hostio_ctl = k.hostio;
      tnp_master_re = k.master;
      int got = qel_iri_ipv4_addr_is_local_ng(k.addr, nullptr, nullptr);
      if (got != k.want) {
        o << k.re_type << " vm " << k.vm << " hostio " << k.hostio << " master " << k.master << " "
          << ip_text(k.addr) << ": " << got << "\n";
      }
    }
    // The chassis server counts when this RE is master or backup only.
    qvt_re_type = 168;
    qvt_lc_pelvo_hostio_ctl = 0;
    tnp_addr_chassis_server = 0x100;
    for (int master : {0, 1, 2}) {
      tnp_master_re = master;
      o << qel_iri_ipv4_addr_is_local_ng(ip(128, 0, 1, 0), nullptr, nullptr);
    }
    return o.str();
  });
  expect_child_ok(c, "110");
}

TEST(HalvorAddressing, TtpOutputAddressOnNgTypes) {
  Child c = in_child([] {
    std::ostringstream o;
    tnp_local_addr = 7;
    qvt_re_type = 180;
    struct ifd_pfe *re_port = tavix::halvor_test::make_ifd("bme0"); // FPC slot 255
    uint32_t out = 0;
    struct mbuf *m = m_gethdr(kNoWait, MT_DATA);
    o << qel_get_ttp_ip_output_addr(re_port->ifd_ifp, nullptr, &out, nullptr, m) << " "
      << ip_text(out) << " tags " << (m_tag_first(m) != nullptr);
    // An endpoint port on RE 168 goes through its anchor's cascaded port.
    qvt_re_type = 168;
    struct ifd_pfe *ep = tavix::halvor_test::make_ifd("et-0/0/1");
    ep->ifd_fpc_slot = 1;
    ep->ifd_is_ep = 1;
    ep->ifd_ep_anchor = 9;
    out = 0;
    o << " | " << qel_get_ttp_ip_output_addr(ep->ifd_ifp, nullptr, &out, nullptr, m);
    qkern_anchor_set(9, re_port->ifd_ifp);
    o << " " << qel_get_ttp_ip_output_addr(ep->ifd_ifp, nullptr, &out, nullptr, m) << " "
      << ip_text(out) << " tags " << (m_tag_first(m) != nullptr);
    m_freem(m);
    return o.str();
  });
  // Without the anchor the endpoint's own slot has no peer: 2.
  expect_child_ok(c, "0 128.0.0.7 tags 0 | 2 0 128.0.0.7 tags 0");
}

TEST(HalvorAddressing, TtpOutputAddressOffNgTagsTheFrame) {
  Child c = in_child([] {
    std::ostringstream o;
    qvt_re_type = 82;
    struct ifd_pfe *port = tavix::halvor_test::make_ifd("ge-1/0/0");
    port->ifd_fpc_slot = 1;
    // A type-27 peer with address 0x80000011, which prints as 128.0.0.17. On this RE type the
    // answer also tags the frame with table 1.
    qkern_peer_set(27, 0, 0x80000011, 0);
    uint32_t out = 0;
    struct mbuf *m = m_gethdr(kNoWait, MT_DATA);
    o << qel_get_ttp_ip_output_addr(port->ifd_ifp, nullptr, &out, nullptr, m) << " " << ip_text(out)
      << " rtb " << qel_get_ttp_ip_rtb_id(m);
    m_freem(m);
    // No tag memory: 12, and the frame stays untagged.
    m = m_gethdr(kNoWait, MT_DATA);
    // The allocation made between these two calls fails, so the call returns 12 and the frame
    // stays untagged.
    kern_malloc_fail_after(0);
    int e = qel_get_ttp_ip_output_addr(port->ifd_ifp, nullptr, &out, nullptr, m);
    kern_malloc_fail_after(-1);
    o << " | " << e << " tags " << (m_tag_first(m) != nullptr);
    m_freem(m);
    // A failed plane selection is the answer, without a tag.
    qkern_peer_clear();
    m = m_gethdr(kNoWait, MT_DATA);
    o << " | " << qel_get_ttp_ip_output_addr(port->ifd_ifp, nullptr, &out, nullptr, m) << " tags "
      << (m_tag_first(m) != nullptr);
    m_freem(m);
    return o.str();
  });
  expect_child_ok(c, "0 128.0.0.17 rtb 1 | 12 tags 0 | 2 tags 0");
  (void)kENOMEM;
}

TEST(HalvorAddressing, PlaneSelection) {
  struct Case {
    bool peer27;
    int err27;
    bool peer17, mixed, ccpc;
    const char *want; // answer, address, peer type asked first
  };
  // Each expected string is the answer, the address and the first recorded call. Type 27 is asked
  // first, or type 24 on ccpc. An error 49 from type 27 falls back to the type-17 peer only in
  // mixed mode; otherwise 49 is returned. Without a type-27 peer, type 17 serves only in mixed
  // mode, and otherwise the answer is 2 with nothing recorded.
  const Case cases[] = {
      {true, 0, false, false, false, "0 128.0.0.27 pfe_peer_active_get_addr(27, 3)"},
      {true, 0, false, false, true, "0 128.0.0.27 pfe_peer_active_get_addr(24, 1)"},
      {true, 49, true, true, false, "0 128.0.0.17 pfe_peer_active_get_addr(27, 3)"},
      {true, 49, true, false, false, "49 0.0.0.0 pfe_peer_active_get_addr(27, 3)"},
      {false, 0, true, true, false, "0 128.0.0.17 pfe_peer_active_get_addr(17, 3)"},
      {false, 0, true, false, false, "2 0.0.0.0 "},
      {false, 0, false, true, false, "2 0.0.0.0 "},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&k - std::begin(cases)));
    // Each case runs in its own child, so the peers and modes set here do not carry into the next
    // case.
    Child c = in_child([&] {
      qvt_re_slotid = 1;
      qel_is_ccpc = k.ccpc ? 1 : 0;
      struct ifd_pfe *port = tavix::halvor_test::make_ifd("xe-3/0/0");
      port->ifd_fpc_slot = 3;
      if (k.peer27) {
        // Type 24 answers like 27 for the ccpc case.
        qkern_peer_set(k.ccpc ? 24 : 27, 0, 0x8000001b, k.err27);
        if (k.ccpc) {
          qkern_peer_set(27, 0, 0x8000001b, k.err27);
        }
      }
      if (k.peer17) {
        qkern_peer_set(17, 0, 0x80000011, 0);
      }
      qvt_vc_set_mixed_mode(k.mixed ? 1 : 0);
      qkern_record_clear();
      uint32_t out = 0;
      int e = platform_if_pfe_ttp_select_plane(port->ifd_ifp, nullptr, &out, nullptr);
      std::string rec = qkern_record_text();
      // Only the first recorded call is compared.
      std::string first = rec.substr(0, rec.find('\n'));
      return std::to_string(e) + " " + ip_text(out) + " " + first;
    });
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, k.want);
  }
}

TEST(HalvorAddressing, TnpSourceAddressByCapability) {
  Child c = in_child([] {
    std::ostringstream o;
    tnp_local_addr = 4;
    tnp_addr_chassis_server = 1;
    // The source is the local address 4 by default. Trace capability 7 or 21 switches it to the
    // chassis server 1, and with 21 the active peer address reads 0, giving "4110".
    o << qel_tnp_src_addr();
    qvt_trace_caps[7] = 1;
    o << qel_tnp_src_addr();
    qvt_trace_caps[7] = 0;
    qvt_trace_caps[21] = 1;
    o << qel_tnp_src_addr() << qel_peer_get_active_addr();
    return o.str();
  });
  expect_child_ok(c, "4110");
}

// hw.qel.set_tnp_nb: an address for 16..63 and always the neighbour, whose
// address depends on the guest-domain id.
TEST(HalvorAddressing, SetTnpNeighbour) {
  Child c = in_child([] {
    std::ostringstream o;
    boot();
    // Chassis id 2 appears as the top byte of the neighbour addresses, so 20 becomes 0x02000014.
    tnp_chassis_id = 2;
    struct ifl *u0 = make_unit("bme0", 0);
    struct iffamily *tnp = ifl_family_add(u0, AF_TNP_FAMILY, 0x1234);
    o << write_int("hw.qel.set_tnp_nb", 20) << " [" << addrs(u0) << "]";
    o << write_int("hw.qel.set_tnp_nb", 70) << " [" << addrs(u0) << "]";
    o << write_int("hw.qel.set_tnp_nb", 20) << " nbrs " << tnp->iff_nnbrs;
    for (int i = 0; i < tnp->iff_nnbrs; i++) {
      char b[40];
      snprintf(b, sizeof(b), " 0x%08x/%04x/%s", tnp->iff_nbrs[i].tn_addr, tnp->iff_nbrs[i].tn_param,
               mac_text(tnp->iff_nbrs[i].tn_mac).c_str());
      o << b;
    }
    // A guest domain forms the server address from its id.
    sctl_sd_psd_id = 3;
    // With guest-domain id 3 the server becomes 0x3e000301, and qel_set_tnp_server then adds a
    // third neighbour.
    o << " | " << write_int("hw.qel.set_tnp_nb", 1) << " server " << std::hex
      << tnp_addr_chassis_server << std::dec;
    o << " set_server " << qel_set_tnp_server() << " nbrs " << tnp->iff_nnbrs;
    // Short and oversized writes are refused and add nothing.
    int16_t s = 21;
    int64_t l = 22;
    // A 2-byte write and an 8-byte write both give 22 and leave the neighbours and addresses as
    // they were.
    o << " | " << write_bytes("hw.qel.set_tnp_nb", &s, sizeof(s)) << " "
      << write_bytes("hw.qel.set_tnp_nb", &l, sizeof(l)) << " nbrs " << tnp->iff_nnbrs << " ["
      << addrs(u0) << "]";
    return o.str();
  });
  // 0x1234 in network order is stored as 0x3412 on this host.
  expect_child_ok(c, "0 [128.0.0.20]0 [128.0.0.20]0 nbrs 2 0x02000014/3412/00:00:00:00:00:00 "
                     "0x02000006/3412/00:00:00:00:00:00 | 0 server 3e000301 set_server 0 nbrs 3 | "
                     "22 22 nbrs 3 [128.0.0.20]");
}

TEST(HalvorAddressing, TnpEntryWithoutInterfaceOrFamily) {
  Child c = in_child([] {
    std::ostringstream o;
    // The expected "222201" reads as follows. A missing bme0, a missing TNP family, and RE 82
    // looking at an absent bme1 each give 2. On RE 180 the first neighbour add fails (2), the
    // retry gives 0, and one neighbour results.
    o << qel_update_tnp_ip_entry(1, 0);
    struct ifl *u0 = make_unit("bme0", 0);
    o << qel_update_tnp_ip_entry(1, 0);
    // RE 82 uses bme1.
    struct iffamily *tnp = ifl_family_add(u0, AF_TNP_FAMILY, 1);
    qvt_re_type = 82;
    o << qel_update_tnp_ip_entry(1, 0);
    qvt_re_type = 180;
    kern_tnp_neighbor_fail(1);
    o << qel_update_tnp_ip_entry(5, 0) << qel_update_tnp_ip_entry(5, 0) << tnp->iff_nnbrs;
    return o.str();
  });
  expect_child_ok(c, "222201");
}

TEST(HalvorAddressing, SetTnpLocalAddress) {
  Child c = in_child([] {
    std::ostringstream o;
    boot();
    // 7 is stored and logged at level 6. A 2-byte write gives 22, keeps 7 and logs nothing. The
    // read-back returns 7.
    o << write_int("net.tnp.set_tnp_local_addr", 7) << " " << tnp_local_addr << " "
      << kern_log_text();
    kern_capture_clear();
    int16_t s = 9;
    o << write_bytes("net.tnp.set_tnp_local_addr", &s, sizeof(s)) << " " << tnp_local_addr << " ["
      << kern_log_text() << "]";
    int v = 0;
    size_t len = sizeof(v);
    kernel_sysctlbyname(nullptr, "net.tnp.set_tnp_local_addr", &v, &len, nullptr, 0, nullptr, 0);
    o << " read " << v;
    return o.str();
  });
  expect_child_ok(c, "0 7 <6>TNP local address set to 7\n22 7 [] read 7");
}

TEST(HalvorAddressing, BmeIfaConfigMask) {
  Child c = in_child([] {
    std::ostringstream o;
    boot();
    struct ifl *u0 = make_unit("bme0", 0), *u1 = make_unit("bme1", 0);
    const char *name = "hw.re.virt_bme_ifa_config_mask";
    // Not a zev product: the mask changes, the interfaces do not.
    o << write_int(name, 1) << " [" << addrs(u0) << "] " << virt_bme_ifa_config_mask;
    struct qel_zev_prod_info zi = {0, 0, 0};
    qel_zev_set_prod_info(&zi);
    virt_bme_ifa_config_mask = 0;
    tnp_master_re = 1;
    o << " | " << write_int(name, 3) << " [" << addrs(u0) << "][" << addrs(u1) << "]";
    o << " | " << write_int(name, 3) << " [" << addrs(u0) << "][" << addrs(u1) << "]";
    // Bits 2 and 3 name bme2 and bme3, which do not exist: logged, nothing added.
    tnp_master_re = 0;
    kern_capture_clear();
    // 0xf is stored as 15, and the two absent interfaces log two lines.
    o << " | " << write_int(name, 0xf) << " " << virt_bme_ifa_config_mask << " "
      << count_of(kern_log_text(), "can't find bme i/f");
    // A failed write keeps the mask and adds nothing.
    int16_t s = 0;
    o << " | " << write_bytes(name, &s, sizeof(s)) << " " << virt_bme_ifa_config_mask;
    virt_bme_ifa_config_mask = 0;
    tnp_master_re = 2;
    o << " | " << write_int(name, 1) << " [" << addrs(u0) << "]";
    return o.str();
  });
  expect_child_ok(c, "0 [] 1 | 0 [128.0.0.1][128.0.0.1] | 0 [128.0.0.1][128.0.0.1] | 0 15 2 | "
                     "22 15 | 0 [128.0.0.1]");
}

TEST(HalvorAddressing, ZevMastershipMovesBmeAddresses) {
  Child c = in_child([] {
    std::ostringstream o;
    struct ifl *u0 = make_unit("bme0", 0), *u1 = make_unit("bme1", 0);
    // Every lookup of bme2.0 logs the missing-IFL line, which is counted 8 times below.
    make_unit("bme2", 1); // no unit 0
    // Not a zev product: nothing moves.
    o << dc_zev_re_iri_master_state_update() << " [" << addrs(u0) << "]";
    vup_iri_ipv4_virt_addr_op(nullptr, IRI_ADDR_ADD, 1);
    o << "[" << addrs(u0) << "]";
    struct qel_zev_prod_info zi = {0, 0, 0};
    qel_zev_set_prod_info(&zi);
    kern_capture_clear();
    qkern_record_clear();
    o << " | " << dc_zev_re_iri_master_state_update() << " [" << addrs(u0) << "][" << addrs(u1)
      << "]";
    o << " " << dc_zev_re_iri_backup_state_update() << " [" << addrs(u0) << "]";
    o << " " << count_of(qkern_record_text(), "rt_cleanup_iri_sockets(1, 128.0.0.1)");
    rebooting = 1;
    o << " " << dc_zev_re_iri_relinquish_master_state_update() << " [" << addrs(u0) << "]";
    rebooting = 0;
    iri_ipv4_addr_op(u0, IRI_ADDR_ADD, ip(128, 0, 0, 1), 2);
    o << " " << dc_zev_re_iri_relinquish_master_state_update() << " [" << addrs(u0) << "]";
    o << " " << vup_iri_ipv4_virt_addr_op(nullptr, IRI_ADDR_ADD, 1) << " [" << addrs(u1) << "]";
    std::string log = kern_log_text();
    o << "\n"
      << count_of(log, "<3>dc_zev_re_get_bme_ifl: can't find bme IFL for bme2.0  \n") << " "
      << count_of(log, "<3>dc_zev_re_get_bme_ifl: can't find bme i/f bme3\n") << " "
      << count_of(log, "<5>dc_zev_re_update_bme_ifa: op =1 IP address 0x1000080\n");
    return o.str();
  });
  // Relinquishing while rebooting only deletes the master address.
  expect_child_ok(c, "0 [][] | 0 [128.0.0.1][128.0.0.1] 0 [128.0.0.6] 2 0 [128.0.0.6] 0 "
                     "[128.0.0.6] 0 [128.0.0.6 128.0.0.1]\n8 8 4");
}

TEST(HalvorAddressing, SocketCleanupAndBecomeBackup) {
  Child c = in_child([] {
    std::ostringstream o;
    // Without bme0 both calls return 0 and only log. A bme0 that has only unit 5 logs the missing
    // unit-0 line.
    o << dc_zev_iri_sockets_cleanup(1) << " " << qel_become_backup(169, 1) << " ";
    struct ifl *u0 = make_unit("bme0", 5);
    o << qel_become_backup(169, 1) << "\n" << kern_log_text();
    kern_capture_clear();
    u0 = make_unit("bme0", 0);
    iri_ipv4_addr_op(u0, IRI_ADDR_ADD, ip(128, 0, 0, 1), 2);
    qkern_record_clear();
    qel_become_backup(93, 1);
    qel_become_backup(169, 2);
    o << "[" << addrs(u0) << "] ";
    qel_become_backup(169, 1);
    o << "[" << addrs(u0) << "]\n";
    dc_zev_iri_sockets_cleanup(1);
    dc_zev_iri_sockets_cleanup(0);
    o << kern_log_text() << qkern_record_text();
    return o.str();
  });
  expect_child_ok(c, "0 0 0\n"
                     "<7>dc_zev_iri_sockets_cleanup: becoming_master yes\n"
                     "<3>qel_become_backup: can't find BME-IFD\n"
                     "<3>qel_become_backup: can't find BEM.0\n"
                     "[128.0.0.1] []\n"
                     "<6>qel_become_backup: delete master IP address\n"
                     "<7>dc_zev_iri_sockets_cleanup: becoming_master yes\n"
                     "<5>dc_zev_iri_sockets_cleanup: bme0.0 found\n"
                     "<7>dc_zev_iri_sockets_cleanup: becoming_master no\n"
                     "<5>dc_zev_iri_sockets_cleanup: bme0.0 found\n"
                     "iri_ipv4_addr_op(bme0.0, 3, 128.0.0.1, 2)\n"
                     "rt_cleanup_iri_sockets(1, 128.0.0.5)\n"
                     "rt_cleanup_iri_sockets(1, 128.0.0.6)\n"
                     "rt_cleanup_iri_sockets(1, 128.0.0.4)\n"
                     "rt_cleanup_iri_sockets(1, 128.0.0.1)\n");
}

TEST(HalvorAddressing, BmeMacAddressAndMtu) {
  Child c = in_child([] {
    std::ostringstream o;
    boot();
    uint8_t mac[6];
    qel_virtual_bme_extract_mac_addr_fixed(mac);
    o << mac_text(mac);
    struct Case {
      int re_type, slot, dev_id;
    };
    // Expected results per case: RE 180 slot 1 ends in :0b, RE 75 slot 2 in :0c, RE 82 slot 0x123
    // in 41:23, RE 50 without a device id in 7f:ff, and RE 50 with device id 0x1234 in 52:34.
    const Case cases[] = {{180, 1, 0}, {75, 2, 0}, {82, 0x123, 0}, {50, 0, 0}, {50, 0, 0x1234}};
    for (const Case &k : cases) {
      qvt_re_type = k.re_type;
      qvt_re_slotid = k.slot;
      write_int("hw.qel.dev_id", k.dev_id);
      qel_virtual_bme_extract_mac_addr_board(mac);
      o << " " << mac_text(mac);
    }
    int mtu = 0;
    qvt_re_type = 180;
    qkern_re_vbrelo_mode = 1;
    // In vbrelo mode the answer and *mtu are both 2000. Without it the answer is 9512. A platform
    // maximum of 9000 gives 9000 for both, and RE 50 answers 1500.
    o << " | " << qel_virtual_bme_extract_mtu(&mtu) << "/" << mtu;
    qkern_re_vbrelo_mode = 0;
    o << " " << qel_virtual_bme_extract_mtu(&mtu);
    qkern_pvidb_set_int("hw.product.pvi.config.platform.max_bme_mtu", 9000);
    o << " " << qel_virtual_bme_extract_mtu(&mtu) << "/" << mtu;
    qvt_re_type = 50;
    o << " " << qel_virtual_bme_extract_mtu(&mtu);
    return o.str();
  });
  expect_child_ok(c, "00:0b:ca:fe:00:00 02:00:00:00:00:0b 02:00:00:00:00:0c 02:00:00:00:41:23 "
                     "02:00:00:00:7f:ff 02:00:00:00:52:34 | 2000/2000 9512 9000/9000 1500");
}

TEST(HalvorAddressing, BaseMacAddressOffsets) {
  Child c = in_child([] {
    std::ostringstream o;
    const uint8_t base[6] = {0x00, 0x11, 0x22, 0xff, 0xff, 0xfe};
    qel_set_system_mac_address(base, 64);
    qvt_re_type = 180;
    qvt_re_slotid = 1;
    qkern_vm_index = 1;
    uint8_t mac[6];
    for (int k : {0, 1, 2, 3, 5}) {
      qel_re_base_mac_addr(mac, k);
      o << mac_text(mac) << " ";
    }
    // A count below 8 borrows from the high part.
    const uint8_t low[6] = {0x00, 0x11, 0x23, 0x00, 0x00, 0x02};
    qel_set_system_mac_address(low, 4);
    qel_re_base_mac_addr(mac, 0);
    o << mac_text(mac) << " | ";
    struct qel_zev_prod_info zi = {0, 0, 0};
    // With zev product information set, offsets 2, 3 and 5 give the first three values after the
    // bar.
    qel_zev_set_prod_info(&zi);
    for (int k : {2, 3, 5}) {
      qel_re_base_mac_addr(mac, k);
      o << mac_text(mac) << " ";
    }
    qvt_re_slotid = 0;
    qel_re_base_mac_addr(mac, 4);
    // Offset 4 with slot 0 gives 02:00:01:00:00:04, and a negative offset is refused with 22.
    o << mac_text(mac) << " " << qel_re_base_mac_addr(mac, -1);
    return o.str();
  });
  // +56, +57, +64+2+2-18=50, +51, +53 on 0x0011_22ff_fffe.
  expect_child_ok(c, "00:11:23:00:00:36 00:11:23:00:00:37 00:11:23:00:00:30 00:11:23:00:00:31 "
                     "00:11:23:00:00:33 00:11:22:ff:ff:fe | 00:11:22:ff:ff:f8 00:aa:bb:22:33:01 "
                     "02:00:02:00:00:05 02:00:01:00:00:04 22");
}

TEST(HalvorAddressing, BmeNamesOnModularZev) {
  Child c = in_child([] {
    std::ostringstream o;
    char buf[16] = "";
    o << em_kelvo_reg_check(3) << em_kelvo_reg_check(2) << em_prefix_modify(4, buf, sizeof(buf));
    struct qel_zev_prod_info zi = {1, 0, 0};
    qel_zev_set_prod_info(&zi);
    // Before the modular zev information, reg check 3 gives 1, reg check 2 gives 0 and prefix 4
    // gives 0. After it, reg check 3 gives 0, prefix 2 gives 0, prefix 4 gives 1, and buf reads
    // "bme1".
    o << em_kelvo_reg_check(3) << em_prefix_modify(2, buf, sizeof(buf))
      << em_prefix_modify(4, buf, sizeof(buf)) << " " << buf;
    qel_set_mac_addr_x86_req(0xabc);
    // The request value 0xabc reads back from the property as decimal 2748.
    o << " " << qpf_get32(qpf_props(), QPF_P_RE_BASE_MAC_ADDR);
    return o.str();
  });
  expect_child_ok(c, "100001 bme1 2748");
}

} // namespace
