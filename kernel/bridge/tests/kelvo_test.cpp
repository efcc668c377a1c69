// Bridge tests, each in a child process of its own (kelvo keeps one kernel
// handle and its rings for the life of the kernel): the module's boot and
// receive-path choice, the client registry, the frame context over frames
// cut into chains every way, the rewrites and encapsulations, the three
// receive paths and the debug record and rings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

#include <kern/mbuf.h>
#include <kern/module.h>
#include <kern/shim.h>
#include <net/if_var.h>
#include <qkern/qpf.h>
#include <qkern/qvt.h>

#include "halvor.h"
#include "kelvo.h"
#include "kelvo_test_util.h"

namespace {

using namespace tavix::kelvo_test;
using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// Compared with the return codes of kernel-side entry points below: 22 comes back from
// kelvo_kernel_rx_pkt for negative client ids and from the ARP rewrite on an ethertype mismatch,
// and 45 from module event 2 at boot.
constexpr int kEINVAL = 22, kEOPNOTSUPP = 45;

// Roles of these addresses: kBcast sets the context's broadcast flag, kVbMac belongs to bme0,
// kPhysMac to em3 or em0, kVcpMac to vcp-0 or em2, kPeer is the usual destination and kOther the
// usual source.
const Mac kBcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac kVbMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const Mac kPhysMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const Mac kVcpMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
const Mac kPeer = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const Mac kOther = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

// Live allocations of the "mbuf" malloc type; tests require zero at the end, so a frame that a
// function consumed on failure must also have been freed.
long mbufs_in_use() {
  return kern_malloc_inuse("mbuf");
}

class Kelvo : public tavix::testing::RootedTest {};

// Runs fn in a child and expects it to end normally with "ok".
void expect_ok(const std::function<std::string()> &fn) {
  // The child's exit status and captured output come back in c; a crash or a non-zero exit fails
  // the first check and prints what the child wrote.
  Child c = in_child(fn);
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "ok");
}

std::string table_snapshot() {
  // First call with no buffer only asks for the length; the second call gets one extra byte for
  // the terminator, which resize then drops again.
  size_t n = qpf_snapshot(nullptr, 0);
  std::string s(n + 1, '\0');
  qpf_snapshot(s.data(), s.size());
  s.resize(n);
  return s;
}

// Messages written to a ring, repeats included.
uint64_t ring_count(const kelvo_log_ring_t *r) {
  // Adds up le_count over all lr_size slots, so a message folded three times counts 3; callers
  // compare a before and after sum to see how many messages one call wrote.
  uint64_t n = 0;
  for (uint32_t i = 0; i < r->lr_size; i++) {
    n += r->lr_entries[i].le_count;
  }
  return n;
}

// ---- boot ----

TEST_F(Kelvo, BootsAfterHalvorInStageOrder) {
  // Boots a whole kernel in its own child, because the boot leaves kernel_kelvo_h and the function
  // pointers set for the life of the process.
  Child c = in_child([] {
    provide_kernel();
    arm_env();
    kern_boot();
    std::ostringstream o;
    // Each flag prints as 0 or 1, so both modules loaded gives "11".
    o << "loaded " << kern_module_loaded("halvor") << kern_module_loaded("kelvo") << "\n";
    // kelvo's stages, and halvor's miscellaneous-properties step before them.
    std::istringstream trace(kern_boot_trace());
    std::string line;
    while (std::getline(trace, line)) {
      // The output follows the boot trace's order, not this list's order, which is why
      // halvormodule comes first in the expected text.
      for (const char *name : {"qvt_re_misc", "bme_platf", "kelvomodule", "bme_attach", "bme_lb",
                               "eio_domain", "halvormodule"}) {
        // Each trace line starts with a 16-character key, for example "3800000:0000002 " (seven
        // digits, colon, seven digits, space), and only an exact name after it is kept.
        if (line.size() > 16 && line.substr(16) == name) {
          o << line << "\n";
        }
      }
    }
    o << "handle " << (kernel_kelvo_h != nullptr) << "\n";
    // Each comparison prints 1 when the boot installed kelvo's own function in that pointer; all
    // six must match.
    o << "fptrs " << (kelvo_register_fptr == kelvo_register)
      << (kelvo_deregister_fptr == kelvo_deregister)
      << (kelvo_cinfo_update_fptr == kelvo_cinfo_update)
      << (kelvo_vcp_mim_update_fptr == kelvo_vcp_mim_update)
      << (kelvo_cinfo_dump_fptr == kelvo_debug_cinfo_dump) << (kelvo_rx_fptr == kelvo_rx) << "\n";
    // The three qvt hooks for register, deregister and receive must point at kelvo's kernel
    // wrappers.
    o << "vc " << (qvt_kelvo_reg == kelvo_kernel_register_ifd)
      << (qvt_kelvo_dereg == kelvo_kernel_deregister) << (qvt_kelvo_rx == kelvo_kernel_rx_pkt)
      << "\n";
    std::string snap = table_snapshot();
    // Both hook slots must appear in the property table's text form with these exact function
    // names.
    for (const char *slot :
         {"412 -> qel_get_ttp_ip_output_addr", "416 -> bme_localttp_ip_output"}) {
      o << slot << ": " << (snap.find(slot) != std::string::npos) << "\n";
    }
    o << "events " << kern_module_event("kelvo", 1) << " " << kern_module_event("kelvo", 2);
    return o.str();
  });
  // ASSERT so that the long output comparison is only made when the child ended normally.
  ASSERT_EQ(c.status, 0) << c.out;
  // The order shows halvor's stage (3100000) running before kelvo's (3800000), and halvor's
  // qvt_re_misc step at order 1 directly before kelvomodule at order 2.
  EXPECT_EQ(c.out, "loaded 11\n"
                   "3100000:0000000 halvormodule\n"
                   "3100000:1000000 bme_platf\n"
                   "3800000:0000001 qvt_re_misc\n"
                   "3800000:0000002 kelvomodule\n"
                   "3800000:0000003 bme_attach\n"
                   "4800000:1000000 bme_lb\n"
                   "8800000:1000000 eio_domain\n"
                   "handle 1\n"
                   "fptrs 111111\n"
                   "vc 111\n"
                   "412 -> qel_get_ttp_ip_output_addr: 1\n"
                   "416 -> bme_localttp_ip_output: 1\n"
                   "events 0 45");
}

// A kernel whose device-route module goes away after halvor loaded (halvor
// needs it too): kelvo's load is refused.
bool withdraw_kalmet;
// Runs during kern_boot in every child that links this file, but only acts when the test below
// sets the flag, so other boots keep kalmet.
void kalmet_withdraw(void *) {
  if (withdraw_kalmet) {
    kern_module_withdraw("kalmet");
  }
}
// Registered at the drivers stage, which the expected result shows falls after halvor's load and
// before kelvo's.
SYSINIT(test_kalmet_withdraw, SI_SUB_DRIVERS, SI_ORDER_ANY, kalmet_withdraw, NULL);

TEST_F(Kelvo, LoadIsRefusedWithoutKalmet) {
  Child c = in_child([] {
    provide_kernel();
    arm_env();
    // Set before kern_boot, because the SYSINIT hook reads it during the boot.
    withdraw_kalmet = true;
    kern_boot();
    return std::to_string(kern_module_loaded("halvor")) +
           std::to_string(kern_module_loaded("kelvo")) + " " +
           std::to_string(kernel_kelvo_h != nullptr) + " " +
           std::to_string(strstr(kern_console_text(), "KLD kelvo: depends on kalmet") != nullptr);
  });
  // "10 0 1" means halvor loaded, kelvo refused, no kelvo handle, and the dependency message on
  // the console.
  EXPECT_EQ(c.out, "10 0 1");
}

TEST_F(Kelvo, VirtualReRelaysAndLooksUpItsEmInterfaces) {
  Child c = in_child([] {
    // Type 180 in VM mode; the module event is then called directly with event 0 instead of
    // through kern_boot.
    qvt_re_type = 180;
    qvt_set_re_vm_mode(1);
    // The expected output shows the second argument ending up in vm_index (2).
    qkern_re_vm_sysctls(1, 2);
    kern_ifnet_add("em0", kPhysMac.data(), 1500);
    kern_ifnet_add("em2", kVcpMac.data(), 1500);
    int r = kelvo_kernel_modevent(nullptr, 0, nullptr);
    std::ostringstream o;
    o << r << " zev " << (kelvo_rx_fptr == kelvo_zev_rx) << " vm_index " << vm_index;
    // Prints 1 when no hook is named for slot 416, that is, this mode leaves the local TTP output
    // hook unset while 412 keeps its function.
    o << " 416 " << (qpf_hook_name(qpf_props(), QPF_P_LOCAL_TTP_OUTPUT) == nullptr);
    o << " 412 " << qpf_hook_name(qpf_props(), QPF_P_TTP_IP_OUTPUT_ADDR);
    for (const char *n : {"em0", "em1", "em2", "em3"}) {
      // Only the interfaces that were not added (em1, em3) are expected in the "could not find"
      // log line; em0 and em2 print 0.
      o << " " << n << ":" << logged(std::string("<6>kelvo_kernel_modevent : could not find ") + n);
    }
    return o.str();
  });
  EXPECT_EQ(c.out, "0 zev 1 vm_index 2 416 1 412 qel_get_ttp_ip_output_addr em0:0 em1:1 em2:0 "
                   "em3:1");
}

// Each RE type gets its own child, because kelvo_qkernel_init sets the global kelvo_rx_fptr and a
// later case must not see an earlier choice.
TEST_F(Kelvo, ReceivePathByReType) {
  // The relay types, the virtual RE without VM mode, and their neighbours.
  struct Case {
    int re_type;
    const char *path;
  } cases[] = {
      {72, "rx"},   {73, "vup"}, {74, "vup"},  {75, "rx"},   {76, "vup"},  {77, "vup"},
      {78, "rx"},   {82, "vup"}, {83, "vup"},  {84, "rx"},   {130, "rx"},  {131, "vup"},
      {132, "vup"}, {133, "rx"}, {175, "rx"},  {176, "vup"}, {177, "vup"}, {178, "vup"},
      {179, "rx"},  {180, "rx"}, {181, "vup"}, {182, "rx"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.re_type);
    Child c = in_child([&] {
      qvt_re_type = k.re_type;
      kelvo_qkernel_init();
      // "other" is not expected for any listed type; it only shows up if the pointer is neither of
      // the two receive functions.
      return std::string(kelvo_rx_fptr == kelvo_vup_rx ? "vup"
                         : kelvo_rx_fptr == kelvo_rx   ? "rx"
                                                       : "other");
    });
    EXPECT_EQ(c.out, k.path);
  }
}

// ---- registry ----

TEST_F(Kelvo, ThirtyTwoClientsAndLowestIdsReused) {
  expect_ok([] {
    kelvo_handle_t *h = kelvo_lib_init();
    Sink s;
    // Interface clients without an entry of their own (flag 0x100): 32 of
    // them fit although only 26 direct next hops exist.
    for (int i = 0; i < 32; i++) {
      std::string name = std::string("p").append(std::to_string(i));
      Mac mac = {0x00, 0x11, 0x22, 0x33, 0x55, (uint8_t)i};
      if (add_ifd(h, name.c_str(), KELVO_IFD_PHYS, mac, 1500, &s, KELVO_CF_NO_OWN_FDB) != i) {
        return std::string("register ") + name;
      }
    }
    // With all 32 slots taken the 33rd registration returns -1 and writes the Create FAILED line.
    kelvo_client_info_t extra = proto_info("p32", 32, &s);
    if (kelvo_register(h, &extra) != -1 || !recorded("REGISTER: Client p32 Create FAILED\n")) {
      return std::string("33rd");
    }
    // Frees slot 9 first and then slot 4 to check that reuse goes by lowest id, not by the order
    // of freeing.
    if (h->kh_nclients != 32 || kelvo_deregister(h, 9) != 0 || kelvo_deregister(h, 4) != 0 ||
        !recorded("DEREGISTER: Client p9 [CID 9] SUCCESS\n")) {
      return std::string("deregister");
    }
    kelvo_client_info_t a = proto_info("a", 100, &s);
    int ia = kelvo_register(h, &a);
    int ib = add_ifd(h, "b", KELVO_IFD_PHYS, kPeer, 1500, &s, KELVO_CF_NO_OWN_FDB);
    // The next two registrations get 4 and then 9: the lowest free slot each time, whether the
    // client is a protocol or an interface.
    if (ia != 4 || ib != 9 || !recorded("REGISTER: Client b [CID 9] SUCCESS\n")) {
      return "reuse " + std::to_string(ia) + " " + std::to_string(ib);
    }
    return std::string("ok");
  });
}

TEST_F(Kelvo, DuplicatesAreRefused) {
  expect_ok([] {
    kelvo_handle_t *h = kelvo_lib_init();
    Sink s;
    // Both records use protocol number 7 under different names; the second is refused, so the
    // duplicate check goes by protocol number.
    kelvo_client_info_t p1 = proto_info("eio", 7, &s), p2 = proto_info("eio2", 7, &s);
    if (kelvo_register(h, &p1) != 0 || kelvo_register(h, &p2) != -1 ||
        !recorded("DUP CHECK: Client PROTO (7) EXISTS\n") ||
        !recorded("REGISTER: Client eio2 EEXISTS\n")) {
      return std::string("proto");
    }
    // Id 1, because the protocol client took id 0.
    if (add_ifd(h, "em3", KELVO_IFD_PHYS, kPhysMac, 1500, &s) != 1) {
      return std::string("ifd");
    }
    // A second IFD record with a different name and MAC but the same other arguments is still
    // refused, so the IFD check goes by neither name nor MAC.
    kelvo_client_info_t again = ifd_info("em3b", 1, KELVO_IFD_PHYS, kVcpMac, 1500, &s);
    if (kelvo_register(h, &again) != -1 || !recorded("DUP CHECK: Client IFD em3b EXISTS\n") ||
        !recorded("REGISTER: Client em3b EEXISTS\n")) {
      return std::string("ifd dup");
    }
    return std::string("ok");
  });
}

TEST_F(Kelvo, RecordChecksAndBadIds) {
  struct Case {
    const char *what;
    std::function<void(kelvo_client_info_t &)> spoil;
    std::vector<std::string> messages;
    // Each case spoils one field of an otherwise valid protocol record. The listed messages must
    // all appear in the ring, and result is what kelvo_register must return.
    int result;
  } cases[] = {
      {"type 0",
       [](kelvo_client_info_t &ci) { ci.ci_type = 0; },
       {"CINFO CHECK: Client Type (0) INVALID\n", "REGISTER: Client Info Sanity FAILED\n"},
       -1},
      {"type 3",
       [](kelvo_client_info_t &ci) { ci.ci_type = 3; },
       {"CINFO CHECK: Client Type (3) INVALID\n"},
       -1},
      {"no ifd",
       [](kelvo_client_info_t &ci) {
         // An IFD client whose index 99 has no interface, which also writes the kernel-log line
         // checked further down.
         ci.ci_type = KELVO_CLIENT_IFD;
         ci.ci_u.ifd.ifd_idx = 99;
       },
       {"CINFO CHECK (c): IFD (99) Not PRESENT\n"},
       -1},
      {"no callback",
       [](kelvo_client_info_t &ci) { ci.ci_rcv_cb = nullptr; },
       {"CINFO CHECK (c): Callback NULL\n"},
       -1},
      {"zero mtu",
       [](kelvo_client_info_t &ci) { ci.ci_mtu = 0; },
       {"CINFO CHECK (c): Zero MTU\n"},
       -1},
      {"no context",
       [](kelvo_client_info_t &ci) { ci.ci_ctx = nullptr; },
       {"CINFO CHECK (c): Client Context NULL\n", "REGISTER: Client c [CID 0] SUCCESS\n"},
       0},
      // The name is read within its 32 bytes even without a terminator.
      {"long name",
       [](kelvo_client_info_t &ci) { memset(ci.ci_name, 'n', sizeof(ci.ci_name)); },
       {"REGISTER: Client " + std::string(32, 'n') + " [CID 0] SUCCESS\n"},
       0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    expect_ok([&] {
      kelvo_handle_t *h = kelvo_lib_init();
      Sink s;
      kelvo_client_info_t ci = proto_info("c", 1, &s);
      k.spoil(ci);
      int r = kelvo_register(h, &ci);
      if (r != k.result) {
        return "result " + std::to_string(r);
      }
      for (const std::string &m : k.messages) {
        if (!recorded(m)) {
          return "missing " + m;
        }
      }
      if (std::string(k.what) == "no ifd" &&
          !logged("<2>KELVO_IFD: Ifd lookup failed for idx 99\n")) {
        return std::string("kernel log");
      }
      return std::string("ok");
    });
  }
  // -2 lies below the range, 32 is the first id past the 32 slots, and 1000 lies far beyond them;
  // every entry point must refuse each of them.
  for (int id : {-2, 32, 1000}) {
    SCOPED_TRACE(id);
    expect_ok([id] {
      kelvo_handle_t *h = kelvo_lib_init();
      std::string i = std::to_string(id);
      if (kelvo_deregister(h, id) != -1 ||
          !recorded("KELVO CLIENT: Client Id (" + i + ") INVALID\n") ||
          !recorded("DEREGISTER: CID " + i + " INVALID\n") || kelvo_get_client(h, id) != nullptr) {
        return std::string("deregister");
      }
      kelvo_client_info_t ci = proto_info("c", 1, nullptr);
      if (kelvo_cinfo_update(h, id, &ci) != -1 ||
          !recorded("CINFO UPDATE: CID " + i + " INVALID\n")) {
        return std::string("update");
      }
      Bytes f = eth(kPeer, kOther, 0x0800);
      pad(f, 60);
      // An invalid id makes kelvo_rx return -1 and still free the chain, so no mbuf is left over.
      if (kelvo_rx(chain(f), h, id, nullptr) != -1 ||
          !recorded("RX: (CID " + i + "): Client ID INVALID\n") || mbufs_in_use() != 0) {
        return std::string("rx");
      }
      // The kernel wrapper returns kEINVAL for negative ids and 6 for ids past the end; the chain
      // is also freed here, as the final leak check shows.
      if (kelvo_kernel_rx_pkt(chain(f), id, nullptr) != (id < 0 ? kEINVAL : 6)) {
        return std::string("kernel rx");
      }
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
}

TEST_F(Kelvo, UpdateAndMacInMacUpdate) {
  expect_ok([] {
    kelvo_handle_t *h = kelvo_lib_init();
    Sink s, t;
    int vcp = add_ifd(h, "vcp-0", KELVO_IFD_VCP, kVcpMac, 1500, &s);
    int phys = add_ifd(h, "em3", KELVO_IFD_PHYS, kPhysMac, 1500, &s);
    // The update record carries MTU 9000 and context &t; the checks below read them back from the
    // stored client, so the stored record is replaced. The return value is the client id.
    kelvo_client_info_t ci = ifd_info("vcp-0", 1, KELVO_IFD_VCP, kVcpMac, 9000, &t, 0x8);
    if (kelvo_cinfo_update(h, vcp, &ci) != vcp ||
        !recorded("CINFO UPDATE: Client vcp-0 SUCCESS\n") ||
        h->kh_clients[vcp]->kc_info.ci_mtu != 9000 || h->kh_clients[vcp]->kc_info.ci_ctx != &t) {
      return std::string("update");
    }
    const uint8_t mac[6] = {0x02, 0x44, 0x01, 0x00, 0x00, 0x05};
    struct kelvo_ifd_info *ifd = &h->kh_clients[vcp]->kc_info.ci_u.ifd;
    // Operation 1000 turns MAC-in-MAC on with the given destination, 1001 turns it off, and 1002
    // turns it on again with a new destination.
    if (kelvo_vcp_mim_update(h, vcp, 1000, mac) != 0 || !ifd->ifd_mim_enabled ||
        memcmp(ifd->ifd_mim_dmac, mac, 6) != 0) {
      return std::string("op 1000");
    }
    if (kelvo_vcp_mim_update(h, vcp, 1001, mac) != 0 || ifd->ifd_mim_enabled) {
      return std::string("op 1001");
    }
    if (kelvo_vcp_mim_update(h, vcp, 1002, kPeer.data()) != 0 || !ifd->ifd_mim_enabled ||
        memcmp(ifd->ifd_mim_dmac, kPeer.data(), 6) != 0) {
      return std::string("op 1002");
    }
    // An unknown operation still returns 0 and leaves the enabled state as 1002 set it.
    if (kelvo_vcp_mim_update(h, vcp, 7, mac) != 0 || !ifd->ifd_mim_enabled) {
      return std::string("other op");
    }
    // Refused with -1 for a physical client and for id 20, a slot with no client since only ids 0
    // and 1 exist.
    if (kelvo_vcp_mim_update(h, phys, 1000, mac) != -1 ||
        !recorded("Non-VCP client for kelvo_vcp_mim_update_fptr") ||
        kelvo_vcp_mim_update(h, 20, 1000, mac) != -1 || !recorded("Invalid clientid passed.\n")) {
      return std::string("refusals");
    }
    // Dumps the physical client (id 1); type 1 and an empty protocol part with that client's MAC
    // are expected in the ring.
    kelvo_debug_cinfo_dump(&h->kh_clients[phys]->kc_info, phys);
    if (!recorded("Id :1  Type :1  Name :em3\n") ||
        !recorded("Proto L2-type 0 l3-addr 0 MAC 00:11:22:33:44:01\n")) {
      return std::string("dump");
    }
    return std::string("ok");
  });
}

TEST_F(Kelvo, AllocationFailuresLeaveNothing) {
  // Allocations of kelvo_lib_init in a fresh kernel: the handle, the two
  // rings (record and entries each), the lock object.
  struct Case {
    long fail_after;
    bool made;
    const char *message; // in the rings, or "<3>..." in the kernel log
    // Up to a failure at 4 nothing is kept, so a ring that is only partly allocated is released;
    // from 5 on, the four ring allocations stay after the handle is gone, even after a successful
    // kelvo_lib_fini.
    long kept;           // M_KELVO still in use: only rings outlive a handle
  } cases[] = {
      {0, false, "", 0},
      {1, false, "<3>Failed to bl_elem_arr\n", 0},
      {2, false, "<3>Failed to bl_elem_arr\n", 0},
      {3, false, "<3>Failed to bl_elem_arr\n", 0},
      {4, false, "<3>Failed to bl_elem_arr\n", 0},
      {5, false, "kelvo_lock_init failed", 4},
      {6, false, "FDB Init: Alloc FAILED\n", 4},
      {7, false, "FDB Init: Untagged Root Alloc FAILED\n", 4},
      {8, false, "FDB Init: Tagged Root Alloc FAILED\n", 4},
      {9, false, "FDB Init: Remote Member Table Alloc FAILED\n", 4},
      {10, false, "kelvo_malloc failed for bp_nh\n", 4},
      {11, true, "", 4},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.fail_after);
    expect_ok([&] {
      kern_malloc_fail_after(k.fail_after);
      kelvo_handle_t *h = kelvo_lib_init();
      // Reset straight after the call, so that the checks below can allocate again.
      kern_malloc_fail_after(-1);
      if ((h != nullptr) != k.made) {
        return std::string("made");
      }
      std::string m = k.message;
      // A message starting with '<' is a kernel-log line with its priority prefix; any other
      // message is looked for in kelvo's rings.
      if (!m.empty() && !(m[0] == '<' ? logged(m) : recorded(m))) {
        return "missing " + m;
      }
      if (h != nullptr && kelvo_lib_fini(h) != 0) {
        return std::string("fini");
      }
      long left = kern_malloc_inuse("kelvo");
      return left == k.kept ? std::string("ok") : "in use " + std::to_string(left);
    });
  }
  expect_ok([] {
    kelvo_handle_t *h = kelvo_lib_init();
    Sink s;
    kelvo_client_info_t ci = proto_info("eio", 1, &s);
    // The first allocation inside kelvo_register fails; slot 0 must stay empty and the count zero,
    // and after fini only the four ring allocations remain.
    kern_malloc_fail_after(0);
    int r = kelvo_register(h, &ci);
    kern_malloc_fail_after(-1);
    if (r != -1 || !recorded("CREATE: Client eio Alloc FAILED\n") || h->kh_clients[0] != nullptr ||
        h->kh_nclients != 0) {
      return std::string("register");
    }
    kelvo_lib_fini(h);
    return kern_malloc_inuse("kelvo") == 4 ? std::string("ok") : std::string("leak");
  });
}

// ---- frame context ----

Bytes tnp_frame(int version, int proto, const Mac &dst = kPeer) {
  Bytes f = eth(dst, kOther, 0x8850);
  f.push_back((uint8_t)((version << 4) | proto));
  f.push_back(0);
  pad(f, 60);
  return f;
}

Bytes ip_frame(uint8_t proto, const Mac &dst = kPeer, uint32_t ip_dst = 0x0a000001) {
  Bytes f = eth(dst, kOther, 0x0800);
  ipv4(f, proto, 0x0a000002, ip_dst);
  pad(f, 60);
  return f;
}

// The context fields each case expects; nh index, TTP direction and the two MACs are checked
// separately.
struct CtxWant {
  uint16_t ethertype, vlan, l3_proto;
  uint8_t bcast, mim, dbl, l3, svlan, ttp;
};

std::string ctx_text(const kelvo_pkt_ctx_t &c) {
  char b[160];
  snprintf(b, sizeof(b),
           "et %#x vlan %#x l3p %u bc %u mim %u dbl %u l3 %u sv %u ttp %u dir %u nh %d",
           c.pc_ethertype, c.pc_vlan, c.pc_l3_proto, c.pc_bcast, c.pc_mim, c.pc_dbl_tagged,
           c.pc_l3_parsed, c.pc_svlan, c.pc_ttp, c.pc_ttp_dir, c.pc_nh_idx);
  return b;
}

TEST_F(Kelvo, FrameContextOverEveryCut) {
  Bytes tagged = eth(kPeer, kOther, 0x8100);
  // Tag 0x0064 is VLAN 100, which the context reports as 100 with ethertype ARP.
  vlan(tagged, 0x0064, 0x0806);
  pad(tagged, 60);
  Bytes dbl = eth(kPeer, kOther, 0x8100);
  // Outer tag 0x0ffc (4092) followed by another 0x8100: the context reports VLAN 4092, the
  // double-tagged flag, and the IPv4 protocol 84 behind the inner tag.
  vlan(dbl, 0x0ffc, 0x8100);
  vlan(dbl, 0x0005, 0x0800);
  ipv4(dbl, 84, 1, 2);
  pad(dbl, 64);
  Bytes sv = eth(kPeer, kOther, 0x88a8);
  pad(sv, 60);
  // MAC-in-MAC carrying a whole IP frame: the outer ethertype 0x8852 is reported with the mim
  // flag, and the inner IP is not parsed.
  Bytes mim = eth(kPeer, kOther, 0x8852);
  Bytes inner = ip_frame(1);
  mim.insert(mim.end(), inner.begin(), inner.end());
  Bytes bc = eth(kBcast, kOther, 0x0806);
  pad(bc, 60);
  Bytes ip_tagged_ttp = eth(kPeer, kOther, 0x8100);
  vlan(ip_tagged_ttp, 0x0ffc, 0x0800);
  ipv4(ip_tagged_ttp, 84, 1, 2);
  pad(ip_tagged_ttp, 64);
  Bytes ipv6ish = ip_frame(6);
  // Byte 14 is the first IP header byte; 0x65 gives version 6 with header length 5, and the
  // context leaves L3 unparsed.
  ipv6ish[14] = 0x65; // version 6: not parsed
  struct Case {
    const char *name;
    Bytes frame;
    CtxWant want;
  } cases[] = {
      {"untagged arp", bc, {0x0806, 0xffff, 0, 1, 0, 0, 0, 0, 0}},
      {"802.1Q arp", tagged, {0x0806, 100, 0, 0, 0, 0, 0, 0, 0}},
      {"double-tagged ttp", dbl, {0x0800, 4092, 84, 0, 0, 1, 1, 0, 1}},
      {"s-vlan", sv, {0x88a8, 0xffff, 0, 0, 0, 0, 0, 1, 0}},
      {"mac-in-mac", mim, {0x8852, 0xffff, 0, 0, 1, 0, 0, 0, 0}},
      {"ipv4 icmp", ip_frame(1), {0x0800, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
      {"ipv4 ttp", ip_frame(84), {0x0800, 0xffff, 84, 0, 0, 0, 1, 0, 1}},
      {"tagged ipv4 ttp", ip_tagged_ttp, {0x0800, 4092, 84, 0, 0, 0, 1, 0, 1}},
      {"ipv4 version 6", ipv6ish, {0x0800, 0xffff, 0, 0, 0, 0, 0, 0, 0}},
      {"tnp v1 hello", tnp_frame(1, 1), {0x8850, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
      {"tnp v2 ttp", tnp_frame(2, 5), {0x8850, 0xffff, 5, 0, 0, 0, 1, 0, 1}},
      {"tnp v3 hello", tnp_frame(3, 1), {0x8850, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
      {"tnp v4 ttp", tnp_frame(4, 5), {0x8850, 0xffff, 5, 0, 0, 0, 1, 0, 1}},
      {"tnp v4 hello", tnp_frame(4, 1), {0x8850, 0xffff, 1, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      // With an input of subtype VIRTUAL_BME in this environment, TTP frames get direction 3 and
      // all others direction 1.
      qvt_re_type = 32; // environment 3
      kelvo_client_t in;
      memset(&in, 0, sizeof(in));
      in.kc_info.ci_type = KELVO_CLIENT_IFD;
      in.kc_info.ci_u.ifd.ifd_subtype = KELVO_IFD_VIRTUAL_BME;
      kelvo_pkt_ctx_t base;
      struct mbuf *m = chain(k.frame);
      // The context from a single-buffer chain is the reference that every cut chain below must
      // reproduce.
      if (kelvo_env_prepare_pkt_context(&m, &base, &in) != 0) {
        return std::string("failed");
      }
      m_freem(m);
      const CtxWant &w = k.want;
      bool ok = base.pc_ethertype == w.ethertype && base.pc_vlan == w.vlan &&
                base.pc_l3_proto == w.l3_proto && base.pc_bcast == w.bcast &&
                base.pc_mim == w.mim && base.pc_dbl_tagged == w.dbl && base.pc_l3_parsed == w.l3 &&
                base.pc_svlan == w.svlan && base.pc_ttp == w.ttp && base.pc_nh_idx == -1 &&
                base.pc_ttp_dir == (w.ttp ? 3 : 1) &&
                memcmp(base.pc_dmac, k.frame.data(), 6) == 0 &&
                memcmp(base.pc_smac, k.frame.data() + 6, 6) == 0;
      if (!ok) {
        return "context " + ctx_text(base);
      }
      size_t n = k.frame.size();
      // Every split with one or two cut points: for a 60-byte frame that is 61*62/2 = 1891 chains,
      // each needing the same context byte for byte and unchanged frame bytes after the pull-ups.
      for (size_t a = 0; a <= n; a++) {
        for (size_t b = a; b <= n; b++) {
          std::vector<size_t> cuts = a == b ? std::vector<size_t>{a} : std::vector<size_t>{a, b};
          kelvo_pkt_ctx_t c;
          m = chain(k.frame, cuts);
          if (kelvo_env_prepare_pkt_context(&m, &c, &in) != 0 ||
              memcmp(&c, &base, sizeof(c)) != 0 || bytes_of(m) != k.frame) {
            return "cut " + std::to_string(a) + "," + std::to_string(b) + ": " + ctx_text(c);
          }
          m_freem(m);
        }
      }
      if (mbufs_in_use() != 0) {
        return std::string("leak");
      }
      // Only the TNP version 4 cases may write the version log line, and each of them must write
      // it.
      bool tnp4 = std::string(k.name).rfind("tnp v4", 0) == 0;
      if (tnp4 != logged("<3>KELVO: TNP Version (4) NOT PARSED\n")) {
        return std::string("version log");
      }
      return std::string("ok");
    });
  }
}

TEST_F(Kelvo, ShortFramesAreLostWithTheLogLine) {
  expect_ok([] {
    kelvo_client_t in;
    memset(&in, 0, sizeof(in));
    Bytes f = ip_frame(1);
    // Every length below 22, cut at every point, must fail with -1 and leave m null, that is,
    // freed. The log line names the 22-byte Ethernet pull-up.
    for (size_t len = 0; len < 22; len++) {
      Bytes part(f.begin(), f.begin() + (long)len);
      for (size_t cut = 0; cut <= len; cut++) {
        struct mbuf *m = chain(part, {cut});
        kelvo_pkt_ctx_t c;
        if (kelvo_env_prepare_pkt_context(&m, &c, &in) != -1 || m != nullptr) {
          return "len " + std::to_string(len);
        }
      }
    }
    // A truncated IPv4 or TNP header is lost at its own pull-up.
    Bytes ip(f.begin(), f.begin() + 30), tnp = tnp_frame(1, 5);
    tnp.resize(25);
    for (const Bytes *b : {&ip, &tnp}) {
      struct mbuf *m = chain(*b, {3});
      kelvo_pkt_ctx_t c;
      if (kelvo_env_prepare_pkt_context(&m, &c, &in) != -1 || m != nullptr) {
        return std::string("l3");
      }
    }
    bool logs = logged("<3>KELVO: ETH m_pullup (len 22) FAILED\n") &&
                logged("<3>KELVO: IP m_pullup (len 34) FAILED\n") &&
                logged("<3>KELVO: TNP m_pullup (len 30) FAILED\n");
    if (!logs) {
      return std::string("log lines");
    }
    // The failed pull-ups are counted on the input client.
    return mbufs_in_use() == 0 && in.kc_pullups > 0 ? std::string("ok") : std::string("leak");
  });
}

TEST_F(Kelvo, TtpDirectionByEnvironmentAndClient) {
  // Columns: PROTO, VC port, physical, virtual bme; two rows for master or not.
  struct Case {
    int re_type, re_slot, master;
    Mac dst;
    int want[4];
  } cases[] = {
      {80, 0, 1, kPeer, {1, 2, 1, 3}},                       // environment 1
      {41, 0, 1, kPeer, {2, 2, 2, 3}},                       // environment 2
      {41, 0, 0, kPeer, {2, 2, 3, 3}},                       //
      {32, 0, 1, kPeer, {2, 1, 2, 3}},                       // environment 3 (group S)
      {175, 0, 0, kPeer, {2, 1, 3, 3}},                      // environment 3 (group T)
      {84, 0, 1, kPeer, {2, 1, 2, 3}},                       // environment 3 (fabric)
      {90, 1, 1, {0x02, 0x44, 0, 0, 0, 0x21}, {2, 1, 2, 3}}, // RE 90, slot 1: environment 3
      {90, 0, 1, {0x02, 0x44, 0, 0, 0, 0x21}, {2, 2, 2, 3}}, // slot 0: environment 2
      {90, 0, 0, {0x02, 0x44, 0, 0, 0, 0x20}, {2, 1, 3, 3}}, // slot 0, ...20: environment 3
      {200, 0, 1, kPeer, {1, 1, 1, 1}},                      // no environment
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.re_type) + "/" + std::to_string(k.re_slot) + "/" +
                 std::to_string(k.master));
    Child c = in_child([&] {
      qvt_re_type = k.re_type;
      qvt_re_slotid = k.re_slot;
      tnp_master_re = k.master;
      std::string out;
      for (int col = 0; col < 4; col++) {
        kelvo_client_t in;
        memset(&in, 0, sizeof(in));
        in.kc_id = 7;
        if (col == 0) {
          in.kc_info.ci_type = KELVO_CLIENT_PROTO;
        } else {
          in.kc_info.ci_type = KELVO_CLIENT_IFD;
          in.kc_info.ci_u.ifd.ifd_subtype = (uint32_t)(5 - col);
        }
        struct mbuf *m = chain(ip_frame(84, k.dst));
        kelvo_pkt_ctx_t ctx;
        // The return value is not needed; only pc_ttp_dir is read.
        kelvo_env_prepare_pkt_context(&m, &ctx, &in);
        m_freem(m);
        out += std::to_string(ctx.pc_ttp_dir);
      }
      // The log line is only checked for rows whose PROTO column expects direction 1.
      if (k.want[0] == 1 && !logged("<3>KELVO: TTP Direction Unknown : Input Client 7 Env ")) {
        out += " no log";
      }
      return out;
    });
    std::string want;
    for (int d : k.want) {
      want += std::to_string(d);
    }
    EXPECT_EQ(c.out, want);
  }
}

// ---- rewrites ----

Bytes arp_frame(int tag, uint16_t op) {
  // tag -1 builds an untagged frame; otherwise one 802.1Q tag with that VLAN id carries the ARP
  // ethertype.
  Bytes f = eth(kBcast, kOther, tag >= 0 ? 0x8100 : 0x0806);
  if (tag >= 0) {
    vlan(f, (uint16_t)tag, 0x0806);
  }
  // ARP header: hardware type 1, protocol 0x0800, lengths 6 and 4, then the operation; the sender
  // hardware address follows at offset 8 of the ARP part.
  const uint8_t body[8] = {0, 1, 8, 0, 6, 4, (uint8_t)(op >> 8), (uint8_t)op};
  f.insert(f.end(), body, body + 8);
  f.insert(f.end(), kOther.begin(), kOther.end()); // sender hardware address
  pad(f, 64);
  return f;
}

TEST_F(Kelvo, ArpRewrite) {
  struct Case {
    const char *name;
    int tag;
    uint16_t op;
    bool rewritten;
  } cases[] = {
      {"request on 4092", 4092, 1, true}, {"request on 100", 100, 1, false},
      {"request untagged", -1, 1, false}, {"reply untagged", -1, 2, true},
      {"reply on 100", 100, 2, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      Bytes f = arp_frame(k.tag, k.op);
      Bytes want = f;
      // Offset of the ARP header: 14 untagged, 18 behind one tag.
      int arp = k.tag >= 0 ? 18 : 14;
      if (k.rewritten) {
        // A rewrite puts the given MAC into both the Ethernet source (offset 6) and the ARP sender
        // hardware address.
        std::copy(kVcpMac.begin(), kVcpMac.end(), want.begin() + 6);
        std::copy(kVcpMac.begin(), kVcpMac.end(), want.begin() + arp + 8);
      }
      // The cuts at 5 and 20 split the Ethernet header and the ARP header across buffers.
      struct mbuf *m = chain(f, {5, 20});
      int r = kelvo_env_do_pkt_rewrite_if_required(0x0806, &m, kVcpMac.data());
      if (r != 0 || bytes_of(m) != want) {
        return "rewrite " + std::to_string(r);
      }
      m_freem(m);
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
  expect_ok([] {
    // Not ARP: untouched; ARP context on another frame: 22; short: lost, 12.
    Bytes ip = ip_frame(1), want = ip;
    struct mbuf *m = chain(ip);
    // The same chain is used twice: unchanged with an IPv4 context, then refused with kEINVAL when
    // the context says ARP; it is not freed, so it is freed by hand afterwards.
    if (kelvo_env_do_pkt_rewrite_if_required(0x0800, &m, kVcpMac.data()) != 0 ||
        bytes_of(m) != want ||
        kelvo_env_do_pkt_rewrite_if_required(0x0806, &m, kVcpMac.data()) != kEINVAL ||
        !logged("<3>kelvo_env_do_pkt_rewrite_if_required: ether type mismatch pkt 800 ctx 806\n")) {
      return std::string("mismatch");
    }
    m_freem(m);
    Bytes shortf = arp_frame(-1, 2);
    shortf.resize(40);
    m = chain(shortf);
    // A 40-byte ARP frame fails the pull-up: 12 is returned and the chain is freed, leaving m
    // null.
    if (kelvo_env_do_pkt_rewrite_if_required(0x0806, &m, kVcpMac.data()) != 12 || m != nullptr ||
        !logged("<3>kelvo_env_do_pkt_rewrite_if_required: m_pullup failed\n")) {
      return std::string("short");
    }
    return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
  });
}

TEST_F(Kelvo, MacInMacHeaderInPlaceAndInNewBuffer) {
  // Free space before the data in the first buffer: 0, exactly the 14 header bytes, and more than
  // enough.
  for (size_t leading : {size_t{0}, size_t{14}, size_t{32}}) {
    SCOPED_TRACE(leading);
    expect_ok([leading] {
      Bytes f = ip_frame(1);
      struct mbuf *m = chain(f, {30}, leading);
      struct mbuf *first = m;
      if (kelvo_env_add_mim_header(&m, kPeer.data(), kVcpMac.data()) != m || m == nullptr) {
        return std::string("prepend");
      }
      Bytes want = eth(kPeer, kVcpMac, 0x8852);
      want.insert(want.end(), f.begin(), f.end());
      // With at least 14 bytes of room the header is written in place, the head stays the same and
      // the chain keeps its 2 buffers; otherwise a new head buffer is added, making 3.
      bool in_place = leading >= 14;
      if (bytes_of(m) != want || m->m_pkthdr.len != (int)want.size() || (m == first) != in_place ||
          kern_mbuf_count(m) != (in_place ? 2 : 3)) {
        return std::string("bytes");
      }
      m_freem(m);
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
  expect_ok([] {
    struct mbuf *m = chain(ip_frame(1));
    kern_malloc_fail_after(0);
    // A failing prepend returns null and frees the chain, setting m to null as well.
    struct mbuf *r = kelvo_env_add_mim_header(&m, kPeer.data(), kVcpMac.data());
    kern_malloc_fail_after(-1);
    bool ok = r == nullptr && m == nullptr &&
              logged("<3>kelvo_env_add_mim_header: PREPEND failed\n") && mbufs_in_use() == 0;
    return std::string(ok ? "ok" : "lost frame kept");
  });
}

TEST_F(Kelvo, UpgradeMacRewriteOnPorts7000And6157) {
  struct Case {
    uint16_t port;
    int hostio;
    bool rewritten;
  } cases[] = {{7000, 0, true}, {6157, 0, true}, {80, 0, false}, {80, 3, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.port);
    expect_ok([&] {
      qvt_re_slotid = 1;
      vm_index = 4;
      // Encapsulation is off here, so only the destination MAC may change.
      enable_vc_encap = 0;
      qkern_pelvo_ch_mac = 1;
      qvt_lc_pelvo_hostio_ctl = k.hostio;
      Bytes f = eth(kPeer, kOther, 0x0800);
      ipv4(f, 6, 0x0a000002, 0x80000011); // to 128.0.0.17, this RE
      // The 16-bit value right after the IP header selects the rewrite: 7000 and 6157 are
      // rewritten, 80 only when qvt_lc_pelvo_hostio_ctl is 3.
      put16(f, k.port);
      pad(f, 60);
      Bytes want = f;
      if (k.rewritten) {
        // Only the six destination bytes change; the rest of the frame must stay the same.
        const uint8_t peer[6] = {0xfe, 0, 0, 0, 5, 0x80};
        std::copy(peer, peer + 6, want.begin());
      }
      kelvo_client_t in;
      memset(&in, 0, sizeof(in));
      struct mbuf *m = chain(f, {36});
      kelvo_pkt_ctx_t ctx;
      kelvo_env_prepare_pkt_context(&m, &ctx, &in);
      if (kelvo_zev_vc_encap_hdlr(&m, &ctx, nullptr) != 0 || bytes_of(m) != want) {
        return std::string("rewrite");
      }
      m_freem(m);
      return std::string("ok");
    });
  }
}

// The expected GRE encapsulation of a frame, built by python3 with the
// header checksum of RFC 1071.
Bytes python_gre(const Bytes &frame, int vm, int slot) {
  // The frame goes to the script as hex, so the expected bytes are computed independently of the
  // code under test.
  std::string hex;
  char b[3];
  for (uint8_t c : frame) {
    snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  std::string script =
      "import struct,sys\n"
      "f=bytes.fromhex('" +
      hex +
      "')\n"
      "vm,"
      "slot=" +
      std::to_string(vm) + "," + std::to_string(slot) +
      "\n"
      "ip=struct.pack('!BBHHHBBH4s4s',0x45,0,20+4+len(f),0,0,32,47,0,bytes([128,0,0,63]),"
      "bytes([128,0,0,16+slot]))\n"
      "s=sum(struct.unpack('!10H',ip))\n"
      "while s>>16: s=(s&0xffff)+(s>>16)\n"
      "ip=ip[:10]+struct.pack('!H',~s&0xffff)+ip[12:]\n"
      "out=bytes([0xfe,0,0,0,vm,0x80,2,0,0,0,0,0x10+slot])+b'\\x08\\x00'+ip+b'\\x00\\x00\\x65\\x58'"
      "+f\n"
      "sys.stdout.write(out.hex())\n";
  // Written under the test's temporary root, taken from TAVIX_ROOT.
  std::string path = std::string(getenv("TAVIX_ROOT")) + "/gre.py";
  std::ofstream(path) << script;
  FILE *p = popen(("python3 " + path).c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  Bytes r;
  // Two hex digits per byte; an empty output (no python3) gives an empty result, which then fails
  // the comparison.
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    r.push_back((uint8_t)std::stoi(out.substr(i, 2), nullptr, 16));
  }
  return r;
}

std::string tcpdump_read(const Bytes &frame) {
  std::string path = std::string(getenv("TAVIX_ROOT")) + "/gre.pcap";
  std::ofstream pcap(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { pcap.write(reinterpret_cast<const char *>(&v), 4); };
  auto u16 = [&](uint16_t v) { pcap.write(reinterpret_cast<const char *>(&v), 2); };
  // Classic pcap file header: the magic in host order lets the reader find the byte order, then
  // version 2.4, zone and accuracy 0, snapshot length 65535, link type 1 for Ethernet.
  u32(0xa1b2c3d4); // pcap file header, host byte order, Ethernet
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(1);
  u32(1); // record: time, captured and original length
  u32(0);
  u32((uint32_t)frame.size());
  u32((uint32_t)frame.size());
  pcap.write(reinterpret_cast<const char *>(frame.data()), (long)frame.size());
  pcap.close();
  // stderr is merged into the output so that tcpdump's error text also reaches the checks.
  FILE *p = popen(("tcpdump -r " + path + " -nn -v -e 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

TEST_F(Kelvo, GreEncapsulation) {
  Child c = in_child([] {
    qvt_re_slotid = 1;
    vm_index = 3;
    Bytes f = ip_frame(17, kPeer, 0x0a000001);
    kelvo_client_t phys;
    memset(&phys, 0, sizeof(phys));
    std::string out;
    // Without headroom and with 64 bytes of headroom the encapsulated bytes must be the same.
    for (size_t lead : {size_t{0}, size_t{64}}) {
      struct mbuf *m = chain(f, {20}, lead);
      kelvo_pkt_ctx_t ctx;
      kelvo_env_prepare_pkt_context(&m, &ctx, &phys);
      if (kelvo_zev_vc_encap_hdlr(&m, &ctx, &phys) != 0) {
        return std::string("encap failed");
      }
      Bytes got = bytes_of(m);
      m_freem(m);
      // 98 = 14 + 20 + 4 + 60 bytes in all, and bytes 16 and 17 hold the IP total length 84 = 20 +
      // 4 + 60.
      out += std::to_string(got.size()) + " " + std::to_string((got[16] << 8) | got[17]) + " " +
             std::to_string(got == python_gre(f, 3, 1)) + "|";
      if (lead == 0) {
        std::string dump = tcpdump_read(got);
        out += std::to_string(dump.find("bad cksum") == std::string::npos) +
               std::to_string(dump.find("GRE") != std::string::npos) +
               std::to_string(dump.find("128.0.0.63 > 128.0.0.17") != std::string::npos) + "|";
      }
    }
    // A frame to this RE's own address and a non-IP frame are left alone.
    struct mbuf *m = chain(ip_frame(17, kPeer, 0x80000011));
    kelvo_pkt_ctx_t ctx;
    kelvo_env_prepare_pkt_context(&m, &ctx, &phys);
    kelvo_zev_vc_encap_hdlr(&m, &ctx, &phys);
    // Prints the chain length; 60 means the frame was not encapsulated.
    out += std::to_string(kern_mbuf_read(m, nullptr, 0));
    m_freem(m);
    // Without memory the frame is gone and counted.
    m = chain(f);
    kelvo_env_prepare_pkt_context(&m, &ctx, &phys);
    kern_malloc_fail_after(0);
    // A failing allocation: the expected "55 1 1 2" is the return value, a freed chain, one output
    // error, and the two successful encapsulations from the loop.
    int r = kelvo_zev_vc_encap_hdlr(&m, &ctx, &phys);
    kern_malloc_fail_after(-1);
    out += " " + std::to_string(r) + " " + std::to_string(m == nullptr) + " " +
           std::to_string(phys.kc_out_errors) + " " + std::to_string(phys.kc_gre_encaps) + " " +
           std::to_string(mbufs_in_use());
    return out;
  });
  EXPECT_EQ(c.out, "98 84 1|111|98 84 1|60 55 1 1 2 0");
}

// ---- receive paths ----

struct Bridge {
  kelvo_handle_t *h;
  Sink vb, phys, vcp, proto;
  int vb_id, phys_id, vcp_id, proto_id;
  // Four clients registered in this order get ids 0 to 3 (vb, phys, vcp, proto), which is why the
  // drop messages name CID 1 and CID 3. The flags 0x107 include the 0x100 no-own-entry bit.
  Bridge() {
    h = kelvo_lib_init();
    vb_id = add_ifd(h, "bme0", KELVO_IFD_VIRTUAL_BME, kVbMac, 1514, &vb, 0x4b);
    phys_id = add_ifd(h, "em3", KELVO_IFD_PHYS, kPhysMac, 1514, &phys, 0x107);
    vcp_id = add_ifd(h, "vcp-0", KELVO_IFD_VCP, kVcpMac, 1514, &vcp);
    kelvo_client_info_t ci = proto_info("eio", 1, &proto);
    proto_id = kelvo_register(h, &ci);
  }
};

TEST_F(Kelvo, BridgingReceiveDrops) {
  struct Case {
    const char *name;
    std::function<Bytes()> frame;
    int from; // 0 vb, 1 phys, 2 vcp, 3 proto
    std::string message;
    int result;
    // The handle counter a drop must increase; the client counter with the same name is checked
    // too, and reason is the debug-record reason, or 0 when no entry may be written.
    uint64_t kelvo_handle_t::*counter;
    uint32_t reason;
  } cases[] = {
      {"short", [] { return Bytes(10, 1); }, 1, "RX: (CID 1): Packet parsing FAILED\n", -1,
       &kelvo_handle_t::kh_in_errors, 0},
      {"mim from proto",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8852);
         return pad(f, 60);
       },
       3, "RX: (CID 3): MAC-in-MAC packet INVALID Client ID\n", -1, &kelvo_handle_t::kh_in_errors,
       0},
      {"double tagged",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8100);
         vlan(f, 4092, 0x8100);
         vlan(f, 7, 0x0800);
         return pad(f, 64);
       },
       1, "RX: (CID 1): SVLAN packet DROPPED\n", -1, &kelvo_handle_t::kh_in_errors, 0},
      {"vlan 100",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8100);
         vlan(f, 100, 0x0800);
         return pad(f, 64);
       },
       1, "RX: (CID 1): VLAN tag 100 NOT SUPPORTED\n", -1, &kelvo_handle_t::kh_in_errors, 0},
      {"no next hop", [] { return ip_frame(1); }, 2, "", -1, &kelvo_handle_t::kh_lookup_fail,
       KELVO_DBG_NO_NH},
      // bme0 carries flag 0x40: internal-VLAN next hop A, never set, is
      // the discard next hop 0.
      {"vlan 4092 discarded",
       [] {
         Bytes f = eth(kPeer, kOther, 0x8100);
         vlan(f, 4092, 0x0800);
         return pad(f, 64);
       },
       0, "", 0, &kelvo_handle_t::kh_discards, KELVO_DBG_DISCARD},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      Bridge b;
      int ids[] = {b.vb_id, b.phys_id, b.vcp_id, b.proto_id};
      kelvo_client_t *in = b.h->kh_clients[ids[k.from]];
      // The cut at 7 puts the break inside the source MAC for every frame.
      int r = kelvo_rx(chain(k.frame(), {7}), b.h, ids[k.from], nullptr);
      if (r != k.result || (!k.message.empty() && !recorded(k.message))) {
        return "result " + std::to_string(r);
      }
      // Each drop counts exactly one received frame on the handle and on the input client, plus
      // its own counter.
      if (b.h->*k.counter != 1 || b.h->kh_rx_frames != 1 || in->kc_rx_frames != 1) {
        return std::string("counters");
      }
      bool client_counted = k.counter == &kelvo_handle_t::kh_in_errors  ? in->kc_in_errors == 1
                            : k.counter == &kelvo_handle_t::kh_discards ? in->kc_discards == 1
                                                                        : in->kc_lookup_fail == 1;
      if (!client_counted) {
        return std::string("client counter");
      }
      uint16_t used = b.h->kh_debug.dr_used;
      if ((k.reason == 0 && used != 0) ||
          (k.reason != 0 && (used != 1 || b.h->kh_debug.dr_entries[0].de_reason != k.reason))) {
        return std::string("debug record");
      }
      return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
    });
  }
  expect_ok([] {
    Bridge b;
    // A null frame and a null handle each return -1; the chain given with the null handle is still
    // freed.
    if (kelvo_rx(nullptr, b.h, 3, nullptr) != -1 || !recorded("RX: (CID 3): Packet NULL\n") ||
        kelvo_rx(chain(ip_frame(1)), nullptr, 3, nullptr) != -1 ||
        !recorded("RX: (CID 3): kelvo handle NULL\n") || mbufs_in_use() != 0) {
      return std::string("null");
    }
    return std::string("ok");
  });
}

TEST_F(Kelvo, MacInMacFromPhysicalIsReceivedAgain) {
  expect_ok([] {
    Bridge b;
    Bytes inner = ip_frame(1, kVbMac);
    Bytes f = eth(kPhysMac, kPeer, 0x8852);
    f.insert(f.end(), inner.begin(), inner.end());
    // The outer header is addressed to em3's MAC; after it is removed the inner frame to bme0 goes
    // through receive a second time, so rx counts reach 2.
    kelvo_rx(chain(f, {3, 16}), b.h, b.phys_id, nullptr);
    kelvo_client_t *in = b.h->kh_clients[b.phys_id];
    const kelvo_debug_entry_t &e = b.h->kh_debug.dr_entries[0];
    bool ok = b.h->kh_rx_frames == 2 && in->kc_rx_frames == 2 && in->kc_mim_rx == 1 &&
              b.h->kh_mim_rx == 1 && in->kc_rx_class[KELVO_PC_MIM] == 1 &&
              in->kc_rx_class[KELVO_PC_IPV4] == 1 && in->kc_rx_class[KELVO_PC_ICMP] == 1 &&
              b.h->kh_debug.dr_used == 1 && memcmp(e.de_ctx.pc_dmac, kVbMac.data(), 6) == 0 &&
              e.de_ctx.pc_in_cid == b.phys_id && mbufs_in_use() == 0;
    return std::string(ok ? "ok" : "not received again");
  });
}

TEST_F(Kelvo, DebugRecordFoldsRepeatsAndStopsWhenFull) {
  expect_ok([] {
    Bridge b;
    for (int i = 0; i < 1000; i++) {
      kelvo_rx(chain(ip_frame(1)), b.h, b.vcp_id, nullptr);
    }
    kelvo_debug_record_t &d = b.h->kh_debug;
    // 1000 identical no-next-hop drops fold into one entry with count 1000.
    if (d.dr_used != 1 || d.dr_entries[0].de_count != 1000 ||
        d.dr_entries[0].de_reason != KELVO_DBG_NO_NH) {
      return "fold " + std::to_string(d.dr_entries[0].de_count);
    }
    for (int i = 0; i < 30; i++) {
      Mac dst = kPeer;
      dst[5] = (uint8_t)i;
      kelvo_rx(chain(ip_frame(1, dst)), b.h, b.vcp_id, nullptr);
    }
    // 30 new destinations after the first entry fill the record at 20 entries (1 + 19); the rest
    // are not recorded, and rearm is set.
    if (d.dr_used != 20 || !d.dr_rearm) {
      return "full " + std::to_string(d.dr_used);
    }
    kelvo_trace_options_t o;
    memset(&o, 0, sizeof(o));
    o.to_actions = KELVO_DBG_ACT_RESET_REC;
    kelvo_set_trace_options(b.h, &o);
    kelvo_rx(chain(ip_frame(1)), b.h, b.vcp_id, nullptr);
    // The reset is carried out at the next received frame, which then becomes the only entry, and
    // the action is cleared.
    if (d.dr_used != 1 || d.dr_entries[0].de_count != 1 || b.h->kh_trace.to_actions != 0 ||
        !recorded("kelvo_dbg_flag_proc RESET PKT REC done.")) {
      return std::string("reset");
    }
    // Action 2 empties the trace ring: only its own message is left.
    o.to_actions = KELVO_DBG_ACT_RESET_TRACE;
    kelvo_set_trace_options(b.h, &o);
    kelvo_rx(chain(ip_frame(1)), b.h, b.vcp_id, nullptr);
    std::vector<std::string> t = ring_texts(kelvo_trace_mod);
    if (t.size() != 1 || t[0] != "kelvo_dbg_flag_proc RESET trace done.") {
      return std::string("trace reset");
    }
    return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
  });
}

TEST_F(Kelvo, TraceLineAndTraceSysctl) {
  Child c = in_child([] {
    provide_kernel();
    arm_env();
    kern_boot();
    kelvo_handle_t *h = kernel_kelvo_h;
    kelvo_pkt_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    memcpy(ctx.pc_dmac, kPeer.data(), 6);
    memcpy(ctx.pc_smac, kOther.data(), 6);
    ctx.pc_ethertype = 0x0800;
    ctx.pc_vlan = 0xffff;
    ctx.pc_nh_idx = 5;
    ctx.pc_in_cid = 2;
    std::string out;
    struct Opt {
      uint32_t flags;
      Mac smac, dmac;
      uint32_t cid;
    } opts[] = {
        {0, kOther, kPeer, 2},  // off
        {2, kOther, kPeer, 0},  // destination matches
        {2, kOther, kOther, 0}, // destination differs
        {1, kOther, kOther, 0}, // source matches
        {4, kPeer, kPeer, 2},   // client matches
        {4, kPeer, kPeer, 3},   // client differs
    };
    for (const Opt &op : opts) {
      kelvo_trace_options_t o;
      memset(&o, 0, sizeof(o));
      o.to_flags = op.flags;
      memcpy(o.to_smac, op.smac.data(), 6);
      memcpy(o.to_dmac, op.dmac.data(), 6);
      o.to_cid = op.cid;
      // Written as user space would, through the write-only sysctl.
      if (sysctlbyname("debug.kelvo_trace", nullptr, nullptr, &o, sizeof(o)) != 0) {
        return std::string("sysctl");
      }
      uint64_t before = ring_count(kelvo_trace_mod);
      kelvo_debug_trace_module_update(h, &ctx);
      out += std::to_string(ring_count(kelvo_trace_mod) - before);
    }
    int v = 0;
    size_t len = sizeof(v);
    // Reading the write-only sysctl fails with -1.
    out += " read " + std::to_string(sysctlbyname("debug.kelvo_trace", &v, &len, nullptr, 0));
    out += " " + ring_texts(kelvo_trace_mod).back();
    return out;
  });
  // "010110": off writes nothing, a matching destination, source or client writes one line, and a
  // differing one writes none.
  EXPECT_EQ(c.out,
            "010110 read -1 00:aa:bb:cc:dd:ee-00:01:02:03:04:05-Eth 0x800 - Vtag 0xffff, NH 5 "
            "Client 2");
}

TEST_F(Kelvo, RingWrapsAt1024AndFoldsRepeats) {
  expect_ok([] {
    kelvo_lib_init();
    kelvo_log_ring_t *r = kelvo_err_mod;
    kelvo_error("first %d", 1);
    kelvo_error("first %d", 1);
    // A message equal to the newest one raises its count instead of taking a new slot.
    if (r->lr_next != 1 || r->lr_entries[0].le_count != 2) {
      return std::string("fold");
    }
    // Entries 1 to 1023 fill the rest of the 1024 slots, so lr_next wraps to 0 and lr_wrapped is
    // set.
    for (int i = 1; i < 1024; i++) {
      kelvo_error("msg %d", i);
    }
    if (r->lr_next != 0 || !r->lr_wrapped || r->lr_entries[1023].le_count != 1) {
      return std::string("wrap");
    }
    // At position 0 after a wrap the newest entry is the last one.
    kelvo_error("msg %d", 1023);
    if (r->lr_next != 0 || r->lr_entries[1023].le_count != 2) {
      return std::string("fold after wrap");
    }
    kelvo_error("next");
    std::vector<std::string> t = ring_texts(r);
    // "next" overwrites slot 0 ("first 1"), which makes slot 1 the oldest; the texts come back
    // oldest first.
    if (r->lr_next != 1 || t.size() != 1024 || t.front() != "msg 1" || t.back() != "next") {
      return std::string("order");
    }
    std::string longtext(300, 'x');
    kelvo_error("%s", longtext.c_str());
    // The 300-character message lands in slot 1 and is cut to 127 bytes.
    return r->lr_entries[1].le_len == 127 ? std::string("ok") : std::string("long");
  });
}

TEST_F(Kelvo, VupRelayChoosesItsOutput) {
  Bytes ttp_to_vb = ip_frame(84, kVbMac);
  struct Case {
    const char *name;
    Bytes frame;
    int from; // 0 vb, 1 phys, 2 vcp, 3 proto
    int to;   // sink index, -1 none
    int result;
  } cases[] = {
      {"unicast from vb", ip_frame(1, kPeer), 0, 2, 0},
      {"broadcast from vcp", ip_frame(1, kBcast), 2, 0, 0},
      {"broadcast from vb", ip_frame(1, kBcast), 0, 2, 0},
      {"unicast from vcp to other", ip_frame(1, kPeer), 2, -1, -1},
      {"ttp direction 3 to vb", ttp_to_vb, 0, 3, 0},
      {"to vb from vcp", ip_frame(1, kVbMac), 2, 0, 0},
      {"to vb from vb", ip_frame(1, kVbMac), 0, -1, -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    expect_ok([&] {
      qvt_re_type = 32;
      Bridge b;
      Sink *sinks[] = {&b.vb, &b.phys, &b.vcp, &b.proto};
      int ids[] = {b.vb_id, b.phys_id, b.vcp_id, b.proto_id};
      char prio = 1;
      // The cut at 13 splits the ethertype; the receiving sink gets the whole frame and the same
      // argument pointer.
      int r = kelvo_vup_rx(chain(k.frame, {13}), b.h, ids[k.from], &prio);
      if (r != k.result) {
        return "result " + std::to_string(r);
      }
      for (int i = 0; i < 4; i++) {
        size_t want = i == k.to ? 1 : 0;
        if (sinks[i]->frames.size() != want ||
            (want && (sinks[i]->frames[0] != k.frame || sinks[i]->args[0] != &prio))) {
          return "sink " + std::to_string(i);
        }
      }
      bool counted = k.to >= 0
                         ? b.h->kh_tx_frames == 1 && b.h->kh_clients[ids[k.to]]->kc_tx_frames == 1
                         : b.h->kh_tx_frames == 0;
      return std::string(counted && mbufs_in_use() == 0 ? "ok" : "counters");
    });
  }
  expect_ok([] {
    Bridge b;
    // A sink returning -5 makes the relay return -1, counting a callback failure and an output
    // error on vcp; MAC-in-MAC from vcp is an input error.
    b.vcp.result = -5;
    Bytes mim = eth(kPeer, kOther, 0x8852);
    pad(mim, 60);
    bool ok = kelvo_vup_rx(chain(ip_frame(1, kPeer)), b.h, b.vb_id, nullptr) == -1 &&
              recorded("Client o/p callback failed \n") && b.h->kh_cb_fail == 1 &&
              b.h->kh_clients[b.vcp_id]->kc_out_errors == 1 &&
              kelvo_vup_rx(chain(mim), b.h, b.vcp_id, nullptr) == -1 && b.h->kh_in_errors == 1 &&
              mbufs_in_use() == 0;
    return std::string(ok ? "ok" : "failures");
  });
}

TEST_F(Kelvo, ZevRelayEncapsulatesTowardsThePhysicalPort) {
  expect_ok([] {
    qvt_re_type = 180;
    qvt_re_slotid = 0;
    vm_index = 1;
    Bridge b;
    Bytes out = ip_frame(17, kPeer, 0x0a000009);
    // From bme0, an IP frame to another address goes to em3 as 98 bytes of GRE for VM 1 in slot 0.
    if (kelvo_zev_rx(chain(out), b.h, b.vb_id, nullptr) != 0 || b.phys.frames.size() != 1 ||
        b.phys.frames[0].size() != 98 || b.phys.frames[0] != python_gre(out, 1, 0)) {
      return std::string("encapsulated");
    }
    Bytes in = ip_frame(17, kVbMac);
    Bytes mim = eth(kPhysMac, kPeer, 0x8852);
    mim.insert(mim.end(), in.begin(), in.end());
    // Frames from em3 to bme0, plain or MAC-in-MAC, both reach bme0 as the same inner frame.
    if (kelvo_zev_rx(chain(in), b.h, b.phys_id, nullptr) != 0 ||
        kelvo_zev_rx(chain(mim, {20}), b.h, b.phys_id, nullptr) != 0 || b.vb.frames.size() != 2 ||
        b.vb.frames[0] != in || b.vb.frames[1] != in) {
      return std::string("to vb");
    }
    // An 8-byte frame fails the context step: -1 and an input error on em3.
    if (kelvo_zev_rx(chain(Bytes(8, 0)), b.h, b.phys_id, nullptr) != -1 ||
        b.h->kh_clients[b.phys_id]->kc_in_errors != 1) {
      return std::string("context");
    }
    return std::string(mbufs_in_use() == 0 ? "ok" : "leak");
  });
}

} // namespace
