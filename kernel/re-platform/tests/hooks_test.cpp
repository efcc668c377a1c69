// The interface and forwarding hooks: a case table per hook, the MAC-filter
// set-up against a filter list, aggregated-Ethernet set-up, the packet
// tags, the virtual-chassis interface tables and the DDoS tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include <kern/cmsg.h>
#include <kern/mbuf.h>
#include <kern/shim.h>
#include <net/if_pfe.h>
#include <net/rnh.h>
#include <qkern/qnet.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "iface_fixture.h"
#include "kern_child.h"

namespace {

using tavix::halvor_test::count_of;
using tavix::halvor_test::make_ifd;
using tavix::halvor_test::make_unit;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// Passed to m_gethdr so that allocating a frame does not wait.
constexpr int kNoWait = 0x0001; // M_NOWAIT of malloc(9)
// The expected strings spell these values out, for example 12 for a failed tag allocation and 45
// for an add with no update method.
constexpr int kENOMEM = 12, kEINVAL = 22, kEOPNOTSUPP = 45;

TEST(HalvorHooks, SmallValueHooks) {
  struct Sub {
    const char *name;
    uint32_t unit;
    int want;
  };
  // High-order unit 16386 is allowed on xe, et, ot, mge and sxe but not on ge. Units 16385 and 5
  // and a null name all answer 0.
  const Sub subs[] = {{"xe-0/0/0", 16386, 1},  {"ge-0/0/0", 16386, 0}, {"sxe-0/0/1", 5, 0},
                      {"et-1/0/0", 16386, 1},  {"ot-1/0/0", 16386, 1}, {"mge-0/0/1", 16386, 1},
                      {"sxe-0/0/1", 16386, 1}, {"xe-0/0/0", 16385, 0}, {nullptr, 16386, 0}};
  for (const Sub &s : subs) {
    EXPECT_EQ(qel_allow_subunit_hiorder(s.name, s.unit), s.want) << (s.name ? s.name : "null");
  }
  // These hooks either pass their argument back or return a fixed value; none of them uses the
  // pointer arguments.
  EXPECT_EQ(qel_set_iface_attributes(0x1234), 0x1234);
  EXPECT_EQ(qel_handles_ifd_qstats(), 0);
  EXPECT_EQ(qel_ifd_generic_qstats_needed(), 1);
  EXPECT_EQ(qel_ifl_generic_qstats_needed(), 1);
  EXPECT_EQ(qel_gmac_do_post(), 1);
  EXPECT_EQ(qel_gmac_fix_pll(7), 7);
  EXPECT_EQ(qel_gmac_cleanup(9), 9);
  EXPECT_EQ(platform_cookie_read(1, 2, 3, nullptr), 0);
  EXPECT_EQ(platform_is_in_bootmask(1, nullptr, nullptr), 0);
  char name[32] = "x";
  EXPECT_EQ(get_bcm_dev_name(nullptr, name, 0, sizeof(name)), 0);
  EXPECT_STREQ(name, "gilvacb_bcm_sw");
  char small[6];
  // The name is cut to fit the buffer: 6 bytes hold "gilva" plus the terminator.
  get_bcm_dev_name(nullptr, small, 0, sizeof(small));
  EXPECT_STREQ(small, "gilva");
  EXPECT_EQ(qel_peer_get_active_addr(), 0);
}

TEST(HalvorHooks, PrivateLoopbackUnitAndGlobalL2Id) {
  Child c = in_child([] {
    std::ostringstream o;
    for (auto [name, unit] :
         {std::pair{"lo0", 32768u}, {"lo0", 0u}, {"lo01", 32768u}, {"em0", 32768u}}) {
      int out = -1;
      // The hook returns 0 in every case and writes 1 to out only for unit 32768 on lo0 and lo01.
      // em0, and lo0 with unit 0, get 0.
      o << qel_is_ifl_private(nullptr, make_unit(name, unit), &out) << out << " ";
    }
    int out = -1;
    // Even with a null ifl, out is overwritten with 0, replacing its -1.
    qel_is_ifl_private(nullptr, nullptr, &out);
    struct ifl *l = make_unit("ge-0/0/0", 3);
    qel_ifl_set_global_l2_id(l, 4097);
    o << out << " " << l->ifl_global_l2_id;
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "01 00 01 00 0 4097");
}

TEST(HalvorHooks, NextHopHardwareId) {
  struct Case {
    int kind;
    uint8_t type;
    uint32_t flags;
    int has;
    uint32_t hw;
    int want;
  };
  // Kind 85 needs type 39 or 73 with hw id 2. Kind 129 needs hw id 18 with both the flag and the
  // has field set. Any other kind, or null arguments, gives 0.
  const Case cases[] = {
      {85, 39, RNH_F_HW_ID, 1, 2, 1},  {85, 73, RNH_F_HW_ID, 1, 2, 1},
      {85, 39, RNH_F_HW_ID, 1, 3, 0},  {85, 40, RNH_F_HW_ID, 1, 2, 0},
      {129, 0, RNH_F_HW_ID, 1, 18, 1}, {129, 0, RNH_F_HW_ID, 1, 2, 0},
      {129, 0, 0, 1, 18, 0},           {129, 0, RNH_F_HW_ID, 0, 18, 0},
      {7, 39, RNH_F_HW_ID, 1, 2, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&k - std::begin(cases)));
    struct rnh nh {};
    nh.nh_kind = k.kind;
    nh.nh_type = k.type;
    nh.nh_flags = k.flags;
    struct rnh_req rq = {k.has, k.hw};
    EXPECT_EQ(qel_copy_rnh_req_hw_id(&nh, &rq), k.want) << k.kind << "/" << (int)k.type;
  }
  EXPECT_EQ(qel_copy_rnh_req_hw_id(nullptr, nullptr), 0);
}

TEST(HalvorHooks, ForwardingPeerReconnect) {
  struct Case {
    int state, re_type, master, peer, want;
  };
  // Each row is state, RE type, master, peer, expected. Only mismatches are printed, so empty
  // output means every row held. For example, state 100 on RE 180 refuses peers 23, 24 and 27 but
  // allows 5.
  const Case cases[] = {
      {40, 180, 0, 17, 1},  {40, 180, 0, 27, 1},  {144, 180, 0, 24, 1}, {49, 180, 0, 17, 0},
      {100, 180, 0, 23, 0}, {100, 180, 0, 24, 0}, {100, 180, 0, 27, 0}, {100, 180, 0, 5, 1},
      {100, 83, 0, 17, 1},  {128, 83, 0, 17, 1},  {128, 83, 1, 17, 0},  {128, 83, 1, 6, 1},
      {143, 180, 0, 27, 0},
  };
  Child c = in_child([&] {
    std::ostringstream o;
    for (const Case &k : cases) {
      qkern_issu_state = k.state;
      qvt_re_type = k.re_type;
      tnp_master_re = k.master;
      struct pfe_peer p = {k.peer};
      if (qel_pfepeer_reconn_allowed(&p) != k.want) {
        o << k.state << "/" << k.re_type << "/" << k.master << "/" << k.peer << " ";
      }
    }
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "");
}

TEST(HalvorHooks, AutonegVariables) {
  Child c = in_child([] {
    std::ostringstream o;
    struct ifmedia_autoneg table[128] = {};
    table[5] = {1000000000ull, 2};
    table[6] = {1000000000ull, 1};
    struct ifd_pfe *ifd = make_ifd("ge-0/0/1");
    make_unit("ge-0/0/1", 0);
    make_unit("ge-0/0/1", 1);
    qkern_record_clear();
    // Indices outside the 128-entry table return 0 and record nothing.
    for (int idx : {128, -1, 1000}) {
      o << qel_update_autoneg_variables(ifd->ifd_ifp, table, idx);
    }
    o << " [" << qkern_record_text() << "] ";
    // Index 5 sets speed 1000000000 and duplex 2, changes the bandwidth of each unit, and then
    // records ifd_change with 4.
    o << qel_update_autoneg_variables(ifd->ifd_ifp, table, 5) << " " << ifd->ifd_speed << "/"
      << (int)ifd->ifd_duplex << " " << ifd->ifd_units[1].ifl_bandwidth << "\n"
      << qkern_record_text();
    qkern_record_clear();
    // Unchanged values report nothing; a duplex change alone reports a
    // change without the bandwidth walk.
    o << qel_update_autoneg_variables(ifd->ifd_ifp, table, 5) << " [" << qkern_record_text()
      << "] ";
    o << qel_update_autoneg_variables(ifd->ifd_ifp, table, 6) << " " << qkern_record_text();
    qkern_record_clear();
    // Configured speed and duplex stay.
    ifd->ifd_cfg_speed = 100;
    ifd->ifd_cfg_duplex = 1;
    // Index 0 is an all-zero entry; with configured values set, the call reports nothing and the
    // speed stays at the earlier negotiated 1000000000, not the configured 100.
    o << qel_update_autoneg_variables(ifd->ifd_ifp, table, 0) << " " << ifd->ifd_speed << " ["
      << qkern_record_text() << "]";
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "000 [] 0 1000000000/2 1000000000\n"
                   "if_pfe_change_ifl_bandwidth(ge-0/0/1.0)\n"
                   "if_pfe_change_ifl_bandwidth(ge-0/0/1.1)\n"
                   "ifd_change(ge-0/0/1, 4)\n"
                   "0 [] 0 ifd_change(ge-0/0/1, 4)\n"
                   "0 1000000000 []");
}

TEST(HalvorHooks, IgnoreNhsaAndChassisLocals) {
  Child c = in_child([] {
    std::ostringstream o;
    const char *names[] = {"fte-0/1/0", "bfte-0/0/0", "xe-0/0/0", "ftx0"};
    uint32_t idx[] = {3, 7, 9, 253};
    for (int i = 0; i < 4; i++) {
      kern_ifnet_add(names[i], nullptr, 1500);
      itable32_set(iftable, idx[i], ifunit(names[i]));
    }
    // Only indices 3 and 7, holding the fte and bfte interfaces, are ignored. xe, ftx0, empty
    // slots and an out-of-table index give 0.
    for (uint32_t i : {3u, 7u, 9u, 253u, 4u, 254u, 100000u}) {
      o << qel_ignore_nhsa(i);
    }
    qkern_record_clear();
    // The reinit returns 0xc000 and sets the table limit to the same value, 49152. It marks each
    // occupied slot chassis-local with 480, while the empty slot 4 reads 0.
    o << " 0x" << std::hex << qel_vc_reinit_if() << std::dec << " " << ifd_table.ift_limit << " "
      << ifd_table.ift_chassis_local << " " << nhid_num_chassis_locals << " "
      << itable32_chassis_local(iftable, 3) << " " << itable32_chassis_local(iftable, 4) << "\n"
      << qkern_record_text();
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "1100000 0xc000 49152 8 64 480 0\n"
                   "ift_set_chassis_local(8)\n"
                   "itable32_set_chassis_local(3, 480)\n"
                   "itable32_set_chassis_local(7, 480)\n"
                   "itable32_set_chassis_local(9, 480)\n"
                   "itable32_set_chassis_local(253, 480)\n"
                   "nhid_set_num_chassis_locals(64)\n");
}

// A control message from user space becomes a tag only when it carries the
// whole 4-byte value.
TEST(HalvorHooks, ControlMessageToPacketTag) {
  struct Case {
    int product, level, type;
    size_t data;
    bool tagged;
  };
  // Products 169, 203 and 204 with level 0 and type 122 are tagged. An 8-byte payload still yields
  // a 4-byte tag holding the first four bytes. Two bytes, no bytes, product 93, level 1 or type
  // 121 give no tag.
  const Case cases[] = {
      {169, 0, 122, 4, true},  {203, 0, 122, 8, true},  {204, 0, 122, 4, true},
      {169, 0, 122, 2, false}, {169, 0, 122, 0, false}, {93, 0, 122, 4, false},
      {169, 1, 122, 4, false}, {169, 0, 121, 4, false},
  };
  Child c = in_child([&] {
    std::ostringstream o;
    for (const Case &k : cases) {
      qvt_product_type = k.product;
      // 64 aligned bytes hold the header plus up to 8 data bytes.
      alignas(8) unsigned char buf[64] = {};
      auto *cm = reinterpret_cast<struct cmsghdr *>(buf);
      cm->cmsg_len = (uint32_t)KCMSG_LEN(k.data);
      cm->cmsg_level = k.level;
      cm->cmsg_type = k.type;
      const unsigned char v[8] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
      memcpy(KCMSG_DATA(cm), v, k.data);
      struct mbuf *m = m_gethdr(kNoWait, 1);
      qel_parse_cmsg_to_packet_tag(cm, nullptr, m);
      // 61 is the tag type the hook attaches the value under.
      struct m_tag *t = m_tag_find(m, 61, nullptr);
      bool ok = (t != nullptr) == k.tagged &&
                (t == nullptr || (t->m_tag_len == 4 && memcmp(t + 1, v, 4) == 0));
      if (!ok) {
        o << k.product << "/" << k.level << "/" << k.type << "/" << k.data << " ";
      }
      m_freem(m);
    }
    // Missing message or frame, and no tag memory: nothing, no crash.
    qvt_product_type = 169;
    qel_parse_cmsg_to_packet_tag(nullptr, nullptr, nullptr);
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "");
}

TEST(HalvorHooks, OutputIflTag) {
  Child c = in_child([] {
    std::ostringstream o;
    struct ifl *l = make_unit("xe-0/0/0", 0);
    struct mbuf *m = m_gethdr(kNoWait, 1);
    o << qel_ttp_append_output_ifl(nullptr, l, m);
    // The tag of type 128 carries the ifl index as four bytes right after the tag header.
    struct m_tag *t = m_tag_find(m, 128, nullptr);
    uint32_t v = 0;
    memcpy(&v, t + 1, 4);
    // A null ifl returns 0 and adds nothing.
    o << " " << (v == l->ifl_index) << " " << qel_ttp_append_output_ifl(nullptr, nullptr, m);
    // With every allocation failing, the hook returns 12 and logs exactly one error line.
    kern_malloc_fail_after(0);
    int e = qel_ttp_append_output_ifl(nullptr, l, m);
    kern_malloc_fail_after(-1);
    o << " " << e << " "
      << count_of(kern_log_text(), "<3>qel_ttp_append_output_ifl: Not enough "
                                   "memory for output ifl tag for ifl (idx=");
    m_freem(m);
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "0 1 0 12 1");
  (void)kENOMEM;
}

TEST(HalvorHooks, Vtnet4PublicAndKeepcount) {
  Child c = in_child([] {
    std::ostringstream o;
    struct ifd_pfe *v4 = make_ifd("vtnet4"), *v1 = make_ifd("vtnet1");
    // Only the low bit of ifd_private is expected to change; 3 becomes 2.
    v4->ifd_private = v1->ifd_private = 0x3;
    qel_is_vtnet4_public(v4->ifd_ifp); // no platform variable
    o << (int)v4->ifd_private;
    uint8_t zero = 0, one = 1;
    qkern_pvidb_set("hw.product.pvi.config.platform.is_vtnet4_public", &zero, 1);
    qel_is_vtnet4_public(v4->ifd_ifp);
    o << (int)v4->ifd_private;
    qkern_pvidb_set("hw.product.pvi.config.platform.is_vtnet4_public", &one, 1);
    qel_is_vtnet4_public(v1->ifd_ifp);
    // With the variable set to 1, vtnet4 loses bit 0 while vtnet1 keeps 3. An absent variable or 0
    // leaves vtnet4 at 3.
    qel_is_vtnet4_public(v4->ifd_ifp);
    o << (int)v1->ifd_private << (int)v4->ifd_private << " ";
    o << qel_issu_peer_tcp_keepcount() << " " << kern_log_text();
    qkern_pvidb_set_int("hw.product.pvi.config.platform.issu_peer_tcp_keepcount", 9);
    // With no variable, the hook returns 0 and logs. The logged line ends in "error 2", and the
    // final 9 in the expected string is this call's result.
    o << qel_issu_peer_tcp_keepcount();
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "3332 0 <3>qel_issu_peer_tcp_keepcount: pvidb_get_value() returned error 29");
}

// ---- MAC filters ----

int update_calls, fail_on_call;
// Any request other than op 1, kind '0', index -1 with an ifl is rejected with 22. Otherwise the
// call numbered fail_on_call returns 5. Because the count is incremented first, fail_on_call 0
// never triggers.
int failing_update(struct ifd_pfe *, struct i802_filter_req *req) {
  update_calls++;
  if (req->fr_op != 1 || req->fr_kind != '0' || req->fr_index != -1 || req->fr_ifl == nullptr) {
    return kEINVAL;
  }
  return update_calls == fail_on_call ? 5 : 0;
}

// Shared by all filter tests. Each test changes it inside its own child, so changes do not carry
// over.
struct i802_filter_base filter_base;

// An eligible port: device type 30 in FPC slot 1 with four filters, one of
// them holding MAC-filter index 5.
struct ifd_pfe *filter_port(const char *name) {
  struct ifd_pfe *ifd = make_ifd(name);
  ifd->ifd_devtype = 30;
  ifd->ifd_fpc_slot = 1;
  ifd->ifd_filter_base = &filter_base;
  filter_base.fb_update = failing_update;
  for (int i = 0; i < 4; i++) {
    struct i802_filter &f = ifd->ifd_filters[i];
    f.f_type = 1;
    memset(f.f_key, 0, sizeof(f.f_key));
    f.f_key[5] = (uint8_t)i;
    f.f_index = i == 1 ? 5 : -1;
  }
  ifd->ifd_nfilters = 4;
  if (mfilter_idx_bmap == nullptr) {
    mfilter_idx_bmap = bv_create(0, 1);
  }
  // Bit 5 marks index 5 as taken, matching filter 1. A delete later expects to find it set.
  bv_set_bit(mfilter_idx_bmap, 5);
  return ifd;
}

TEST(HalvorHooks, MacFilterAddAndDelete) {
  Child c = in_child([] {
    std::ostringstream o;
    struct ifd_pfe *ifd = filter_port("ge-1/0/0");
    struct ifl *l = make_unit("ge-1/0/0", 0);
    qvt_trace_caps[9] = 0;
    // The update method fails on its third request: the record goes.
    update_calls = 0;
    fail_on_call = 3;
    // Failing on the third request returns 5 and leaves neither a record nor "qelfilter" memory.
    o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr) << " " << update_calls << " "
      << (l->ifl_filter == nullptr) << " " << kern_malloc_inuse("qelfilter") << " | ";
    update_calls = 0;
    fail_on_call = 0;
    // A full add makes three update requests for the four filters and keeps one record.
    o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr) << " " << update_calls << " "
      << (l->ifl_filter != nullptr) << " " << kern_malloc_inuse("qelfilter") << " | ";
    // A second add replaces the record.
    o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr) << " "
      << kern_malloc_inuse("qelfilter") << " | ";
    qkern_record_clear();
    // Op 3 returns 0, frees the record, clears bit 5 and records the release of index 5 for the
    // filter whose key ends in 01. Op 2 then returns 45.
    o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 3, nullptr) << " "
      << (l->ifl_filter == nullptr) << " " << bv_test_bit(mfilter_idx_bmap, 5) << " "
      << kern_malloc_inuse("qelfilter") << " " << qkern_record_text();
    o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 2, nullptr) << " ";
    // Capability word 9: the record without programming.
    qvt_trace_caps[9] = 1;
    update_calls = 0;
    o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr) << " " << update_calls << " "
      << (l->ifl_filter != nullptr);
    qvt_trace_caps[9] = 0;
    // No filter-update method: the add fails and leaves no record.
    filter_base.fb_update = nullptr;
    // Bit 5 is set again before this delete: the earlier delete cleared it, and a delete with the
    // bit clear panics.
    bv_set_bit(mfilter_idx_bmap, 5);
    if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 3, nullptr);
    // With no update method, the add returns 45 and keeps no record.
    o << " " << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr) << " "
      << (l->ifl_filter == nullptr);
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "5 3 1 0 | 0 3 1 1 | 0 1 | 0 1 0 0 "
                   "filter_idx_dealloc(1, 00:00:00:00:00:01, 5)\n"
                   "45 0 0 1 45 1");
  (void)kEOPNOTSUPP;
}

// Interfaces the hook leaves alone: answer 0, no record, no request.
TEST(HalvorHooks, MacFilterIneligibleInterfaces) {
  struct Case {
    const char *name;
    int devtype, slot;
    uint8_t class0, class1;
    bool base, ep;
  };
  // The rows are rejected for: device types 0, 37 and 79; class '-' or 'F'; no filter base; an ep
  // port; fte and bfte names; and em9 with type 31 in slot 255.
  const Case cases[] = {
      {"ge-1/0/1", 0, 1, 0, 0, true, false},    {"ge-1/0/2", 37, 1, 0, 0, true, false},
      {"ge-1/0/3", 79, 1, 0, 0, true, false},   {"ge-1/0/4", 30, 1, 0, 'F', true, false},
      {"ge-1/0/5", 30, 1, 0, 0, false, false},  {"ge-1/0/6", 30, 1, 0, 0, true, true},
      {"ge-1/0/7", 30, 1, '-', 0, true, false}, {"fte-1/0/8", 30, 1, 0, 0, true, false},
      {"bfte-1/0/9", 30, 1, 0, 0, true, false}, {"em9", 31, 255, 0, 0, true, false},
  };
  Child c = in_child([&] {
    std::ostringstream o;
    filter_base.fb_update = failing_update;
    // Any request sent would fail its first call, so an eligible interface would show up through a
    // nonzero return.
    fail_on_call = 1;
    for (const Case &k : cases) {
      struct ifd_pfe *ifd = make_ifd(k.name);
      ifd->ifd_devtype = k.devtype;
      ifd->ifd_fpc_slot = k.slot;
      ifd->ifd_class[0] = k.class0;
      ifd->ifd_class[1] = k.class1;
      ifd->ifd_filter_base = k.base ? &filter_base : nullptr;
      ifd->ifd_is_ep = k.ep;
      ifd->ifd_nfilters = 1;
      ifd->ifd_filters[0].f_index = -1;
      struct ifl *l = make_unit(k.name, 0);
      update_calls = 0;
      int e = if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr);
      if (e != 0 || update_calls != 0 || l->ifl_filter != nullptr) {
        o << k.name << " ";
      }
    }
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "");
}

// Device type 106 applies anywhere; listed types also in the routing
// engine's own slot.
TEST(HalvorHooks, MacFilterEligibleInterfaces) {
  struct Case {
    const char *name;
    int devtype, slot;
  };
  const Case cases[] = {
      {"ge-3/0/0", 106, 255}, {"ge-3/0/1", 30, 255}, {"ge-3/0/2", 225, 255}, {"ge-3/0/3", 31, 2}};
  Child c = in_child([&] {
    std::ostringstream o;
    filter_base.fb_update = failing_update;
    fail_on_call = 0;
    for (const Case &k : cases) {
      struct ifd_pfe *ifd = make_ifd(k.name);
      ifd->ifd_devtype = k.devtype;
      ifd->ifd_fpc_slot = k.slot;
      ifd->ifd_filter_base = &filter_base;
      ifd->ifd_nfilters = 1;
      ifd->ifd_filters[0].f_index = -1;
      struct ifl *l = make_unit(k.name, 0);
      update_calls = 0;
      // "011" means return 0, one update request and a record kept.
      o << if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 1, nullptr) << update_calls
        << (l->ifl_filter != nullptr) << " ";
    }
    return o.str();
  });
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "011 011 011 011 ");
}

TEST(HalvorHooks, MacFilterPanics) {
  Child c = in_child([] {
    struct ifd_pfe *ifd = filter_port("ge-2/0/0");
    struct ifl *l = make_unit("ge-2/0/0", 0);
    bv_clear_bit(mfilter_idx_bmap, 5); // index 5 no longer taken
    if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, l, 3, nullptr);
    return std::string("returned");
  });
  // The child's wait status shifted by 8 holds exit code 3, which is what a panic produces.
  EXPECT_EQ(c.status >> 8, 3);
  EXPECT_EQ(c.out.substr(0, c.out.find('\n')), "PANIC: could not reset mac filter index 5");
  c = in_child([] {
    struct ifd_pfe *ifd = filter_port("ge-2/0/1");
    // Failing the first filter init during an add panics instead of returning.
    kern_i802_filter_init_fail(1);
    if_pfe_qel_spec_ifl_config(ifd->ifd_ifp, make_unit("ge-2/0/1", 0), 1, nullptr);
    return std::string("returned");
  });
  EXPECT_EQ(c.status >> 8, 3);
  EXPECT_EQ(c.out.substr(0, c.out.find('\n')), "PANIC: if_pfe_qel_spec_ifl_config: filter init");
}

// ---- aggregated Ethernet ----

TEST(HalvorHooks, AggregatedEthernetInit) {
  struct Case {
    int flag, product, sim, re_type, max_ae;
    const char *want; // ids, taken ids, link limit
  };
  // Each want is ids, taken ids, link limit. max_ae 128 gives 129 ids. Product 94 with flag 1
  // gives 656 ids with 512 already taken and 32 links. Products 50, or 84 with sim 8, get no
  // bitmap.
  const Case cases[] = {
      {0, 96, 0, 168, 128, "129 1 64"}, {0, 96, 0, 168, 0, "1001 1 64"},
      {1, 94, 0, 168, 0, "656 512 32"}, {0, 84, 4, 168, 0, "64 1 64"},
      {0, 84, 128, 168, 0, "144 1 64"}, {0, 84, 8, 168, 0, "none 0 0"},
      {0, 84, 2, 168, 0, "64 1 0"},     {0, 81, 0, 168, 0, "64 16 0"},
      {0, 81, 0, 180, 0, "64 1 0"},     {0, 83, 0, 168, 0, "64 16 32"},
      {0, 162, 0, 168, 0, "64 16 64"},  {0, 169, 0, 168, 0, "1001 16 64"},
      {0, 50, 0, 168, 0, "none 0 0"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&k - std::begin(cases)));
    Child c = in_child([&] {
      qvt_product_type = k.product;
      qvt_simulation_type = k.sim;
      qvt_re_type = k.re_type;
      // 0 means the platform variable is left unset.
      if (k.max_ae != 0) {
        qkern_pvidb_set_int("hw.product.pvi.config.platform.max_ae_ifd_supported", k.max_ae);
      }
      qel_ae_init(k.flag);
      std::ostringstream o;
      if (aetrunk_idx_bmap == nullptr) {
        o << "none 0 " << ae_max_links;
        return o.str();
      }
      int taken = 0;
      // Counts bits already set in the first 4096 before probing the size.
      for (unsigned i = 0; i < 4096; i++) {
        taken += bv_test_bit(aetrunk_idx_bmap, i);
      }
      unsigned size = 0;
      // The size is found by setting bits from 0 until bv_set_bit returns nonzero. This writes to
      // the bitmap, which is fine because the child process is thrown away.
      while (size < 4096 && bv_set_bit(aetrunk_idx_bmap, size) == 0) {
        size++;
      }
      // -1 shows that ae_max_links and agg_max_links disagree.
      o << size << " " << taken << " " << (ae_max_links == agg_max_links ? ae_max_links : -1);
      return o.str();
    });
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, k.want) << "flag " << k.flag << " product " << k.product << " sim " << k.sim
                             << " re " << k.re_type;
  }
}

// ---- DDoS tables ----

TEST(HalvorHooks, DdosTableChoice) {
  struct Case {
    int re_type;
    uint8_t lorvane;
    const void *table;
    size_t size;
    int count;
  };
  // RE 180 with a lorvane chip, or RE 173, gets the 122-group table. Other cases get the 44-group
  // table. Both sizes work out to 36 bytes per group: 4392/122 and 1584/44.
  const Case cases[] = {{180, 1, ddos_group_table_gilva_10, 4392, 122},
                        {173, 0, ddos_group_table_gilva_10, 4392, 122},
                        {168, 0, ddos_group_table_gilva, 1584, 44},
                        {180, 0, ddos_group_table_gilva, 1584, 44}};
  for (const Case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&k - std::begin(cases)));
    Child c = in_child([&] {
      qvt_re_type = k.re_type;
      fwding_chip_is_pe = k.lorvane;
      std::ostringstream o;
      o << qel_ddos_init_policer_values() << " " << (qkern_ddos_table == k.table) << " "
        << qkern_ddos_table_size << " " << qkern_ddos_table_count << " "
        << qel_fwding_chipset_lorvane();
      return o.str();
    });
    ASSERT_EQ(c.status, 0) << c.out;
    std::string want("0 1 ");
    want.append(std::to_string(k.size)).append(" ").append(std::to_string(k.count));
    want.append(" ").append(std::to_string(k.lorvane));
    EXPECT_EQ(c.out, want);
  }
}

TEST(HalvorHooks, DdosGroupTables) {
  const char *names44 =
      "vchassis igmp ospf rsvp rip bfd ldp bgp lacp stp lldp arp pvstp isis ttl ip-opt redirect "
      "fw-host ntp ndpv6 uncls l2pt vxlan localnh vcipc-udp sample-source sample-dest l3mtu-fail "
      "garp-reply ipmc-reserved resolve l3dest-miss l3nhop l3mc-sgv-hit-icl martian-address "
      "urpf-fail ipmcast-miss nonucast-switch unknown-l2mc fip-snooping pim-data pim-ctrl "
      "ospf-hello dhcpv4v6";
  std::string got;
  for (const ddos_group &g : ddos_group_table_gilva) {
    if (!got.empty()) {
      got.append(" ");
    }
    got.append(g.dg_name);
    // ip-opt alone has flags 1, every other group 2. The first policer's id is the low 16 bits of
    // the group id times 256.
    EXPECT_EQ(g.dg_flags, std::string(g.dg_name) == "ip-opt" ? 1u : 2u) << g.dg_name;
    EXPECT_EQ(g.dg_in_use, 265u) << g.dg_name;
    EXPECT_EQ(g.dg_reserved0 | g.dg_reserved1, 0u);
    EXPECT_STREQ(g.dg_policers[0].dp_name, "aggregate") << g.dg_name;
    EXPECT_EQ(g.dg_policers[0].dp_id, (g.dg_id & 0xffff) * 256) << g.dg_name;
  }
  EXPECT_EQ(got, names44);
  EXPECT_STREQ(ddos_group_table_gilva[0].dg_policers[1].dp_name, "unclassified");
  struct Row {
    int index;
    const char *display, *descr;
    uint32_t rate, burst;
  };
  // Index picks a group in the 44-group table; the rows spot-check names and first-policer rate
  // and burst.
  const Row rows[] = {{11, "ARP", "ARP traffic", 500, 200},
                      {7, "BGP", "BGP traffic", 3000, 200},
                      {14, "TTL", "ttl traffic", 50, 10},
                      {23, "LOCALNH", "local nh hit: ssh, scp, telnet, ftp, snmp etc", 1500, 200}};
  for (const Row &r : rows) {
    const ddos_group &g = ddos_group_table_gilva[r.index];
    EXPECT_STREQ(g.dg_display, r.display);
    EXPECT_STREQ(g.dg_descr, r.descr);
    EXPECT_EQ(g.dg_policers[0].dp_rate, r.rate) << g.dg_name;
    EXPECT_EQ(g.dg_policers[0].dp_burst, r.burst) << g.dg_name;
  }
  EXPECT_STREQ(ddos_group_table_gilva[11].dg_policers[0].dp_descr, "Aggregate for all arp traffic");

  const ddos_group &host = ddos_group_table_gilva_10[0];
  EXPECT_STREQ(host.dg_name, "host-path");
  EXPECT_STREQ(host.dg_descr, "all host-bound traffic");
  EXPECT_EQ(host.dg_id, 0x10000u);
  EXPECT_EQ(host.dg_flags, (uint32_t)DDOS_F_NOT_SUPPORTED);
  // 50 in-use plus 72 unsupported makes 122, the table's full count, so every group takes one of
  // the two forms.
  int in_use = 0, unsupported = 0;
  std::set<std::string> used, all;
  for (const ddos_group &g : ddos_group_table_gilva_10) {
    all.insert(g.dg_name);
    if (g.dg_flags == DDOS_F_IN_USE && g.dg_in_use == 265) {
      in_use++;
      used.insert(g.dg_name);
    } else if (g.dg_flags == DDOS_F_NOT_SUPPORTED && g.dg_in_use == 0) {
      unsupported++;
    }
  }
  EXPECT_EQ(in_use, 50);
  EXPECT_EQ(unsupported, 72);
  EXPECT_EQ(all.size(), 122u);
  for (const char *n :
       {"icmp", "igmp", "ospf", "bgp", "lacp", "lldp", "arp", "ntp", "ndpv6", "uncls", "garp-reply",
        "resolve", "pim-data", "pim-ctrl", "ospf-hello", "dhcpv4v6", "proto-802-1x", "tcc"}) {
    EXPECT_EQ(used.count(n), 1u) << n;
  }
  const uint32_t offsets[] = {2, 28, 39, 7, 73, 75, 83, 77, 85, 63, 89, 91, 93, 95, 97};
  // Compared byte for byte. The static_assert below fixes the table at 15 entries, so the memcmp
  // covers all of it.
  EXPECT_EQ(memcmp(af_reserved_nh_offset_table, offsets, sizeof(offsets)), 0);
  static_assert(sizeof(af_reserved_nh_offset_table) == 15 * sizeof(uint32_t));
  static_assert(sizeof(ddos_policer_params) == 20);
}

} // namespace
