// Bridge tests: the client registry (32 clients, lowest ids reused,
// duplicates refused, record checks, updates, allocation failures).
#include "kelvo_suite.h"

namespace {

using namespace tavix::kelvo_test;

// ---- registry ----

TEST_F(Kelvo, ThirtyTwoClientsAndLowestIdsReused) {
  // Every stage returns its own tag instead of "ok", so a failure names the step that broke.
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
    // Protocol id 32 on a full table is refused with -1 and a Create FAILED line.
    kelvo_client_info_t extra = proto_info("p32", 32, &s);
    if (kelvo_register(h, &extra) != -1 || !recorded("REGISTER: Client p32 Create FAILED\n")) {
      return std::string("33rd");
    }
    // Id 9 is freed before id 4, yet the next registration gets 4 and the one after gets 9: the
    // lowest free id wins whatever the freeing order.
    if (h->kh_nclients != 32 || kelvo_deregister(h, 9) != 0 || kelvo_deregister(h, 4) != 0 ||
        !recorded("DEREGISTER: Client p9 [CID 9] SUCCESS\n")) {
      return std::string("deregister");
    }
    kelvo_client_info_t a = proto_info("a", 100, &s);
    int ia = kelvo_register(h, &a);
    int ib = add_ifd(h, "b", KELVO_IFD_PHYS, kPeer, 1500, &s, KELVO_CF_NO_OWN_FDB);
    if (ia != 4 || ib != 9 || !recorded("REGISTER: Client b [CID 9] SUCCESS\n")) {
      return "reuse " + std::to_string(ia) + " " + std::to_string(ib);
    }
    return std::string("ok");
  });
}

// Duplicates are matched by protocol number or IFD, not by name: eio2 shares protocol 7 with eio
// and is refused.
TEST_F(Kelvo, DuplicatesAreRefused) {
  expect_ok([] {
    kelvo_handle_t *h = kelvo_lib_init();
    Sink s;
    kelvo_client_info_t p1 = proto_info("eio", 7, &s), p2 = proto_info("eio2", 7, &s);
    if (kelvo_register(h, &p1) != 0 || kelvo_register(h, &p2) != -1 ||
        !recorded("DUP CHECK: Client PROTO (7) EXISTS\n") ||
        !recorded("REGISTER: Client eio2 EEXISTS\n")) {
      return std::string("proto");
    }
    // Id 1 because the protocol client already holds 0.
    if (add_ifd(h, "em3", KELVO_IFD_PHYS, kPhysMac, 1500, &s) != 1) {
      return std::string("ifd");
    }
    // Uses ifd index 1 with a new name and MAC, and is still refused as an existing IFD.
    kelvo_client_info_t again = ifd_info("em3b", 1, KELVO_IFD_PHYS, kVcpMac, 1500, &s);
    if (kelvo_register(h, &again) != -1 || !recorded("DUP CHECK: Client IFD em3b EXISTS\n") ||
        !recorded("REGISTER: Client em3b EEXISTS\n")) {
      return std::string("ifd dup");
    }
    return std::string("ok");
  });
}

// Each row spoils one field of a valid protocol record. Most rows must fail with -1 and their
// messages; a null context and a full-length name still register, as id 0.
TEST_F(Kelvo, RecordChecksAndBadIds) {
  struct Case {
    const char *what;
    std::function<void(kelvo_client_info_t &)> spoil;
    std::vector<std::string> messages;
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
      // Only the missing-IFD row also checks the kernel log at level 2.
      if (std::string(k.what) == "no ifd" &&
          !logged("<2>KELVO_IFD: Ifd lookup failed for idx 99\n")) {
        return std::string("kernel log");
      }
      return std::string("ok");
    });
  }
  // Ids below 0 and at or above the 32-client limit must be refused by every entry point, with no
  // record changed and no mbuf left.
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
      // Padded to 60 bytes so the frame length is not a reason for refusal.
      pad(f, 60);
      if (kelvo_rx(chain(f), h, id, nullptr) != -1 ||
          !recorded("RX: (CID " + i + "): Client ID INVALID\n") || mbufs_in_use() != 0) {
        return std::string("rx");
      }
      // The kernel path answers kEINVAL for negative ids and 6 for the too-large ones.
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
    // Same name, IFD and MAC but MTU 9000 and context t; the update must return the same id and
    // store both new values.
    kelvo_client_info_t ci = ifd_info("vcp-0", 1, KELVO_IFD_VCP, kVcpMac, 9000, &t, 0x8);
    if (kelvo_cinfo_update(h, vcp, &ci) != vcp ||
        !recorded("CINFO UPDATE: Client vcp-0 SUCCESS\n") ||
        h->kh_clients[vcp]->kc_info.ci_mtu != 9000 || h->kh_clients[vcp]->kc_info.ci_ctx != &t) {
      return std::string("update");
    }
    const uint8_t mac[6] = {0x02, 0x44, 0x01, 0x00, 0x00, 0x05};
    struct kelvo_ifd_info *ifd = &h->kh_clients[vcp]->kc_info.ci_u.ifd;
    // Operation 1000 enables MAC-in-MAC and stores the MAC, 1001 disables it, and 1002 re-enables
    // it with kPeer. Any other operation, 7 here, returns 0 and leaves the state as it is.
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
    if (kelvo_vcp_mim_update(h, vcp, 7, mac) != 0 || !ifd->ifd_mim_enabled) {
      return std::string("other op");
    }
    // A physical client and the unregistered id 20 are both refused with -1.
    if (kelvo_vcp_mim_update(h, phys, 1000, mac) != -1 ||
        !recorded("Non-VCP client for kelvo_vcp_mim_update_fptr") ||
        kelvo_vcp_mim_update(h, 20, 1000, mac) != -1 || !recorded("Invalid clientid passed.\n")) {
      return std::string("refusals");
    }
    kelvo_debug_cinfo_dump(&h->kh_clients[phys]->kc_info, phys);
    // em3 was registered second, so the dump shows id 1.
    if (!recorded("Id :1  Type :1  Name :em3\n") ||
        !recorded("Proto L2-type 0 l3-addr 0 MAC 00:11:22:33:44:01\n")) {
      return std::string("dump");
    }
    return std::string("ok");
  });
}

// Rows step the failure point through kelvo_lib_init one allocation at a time. At 0 nothing is
// made and nothing stays allocated; from 5 on, four allocations stay in use even after fini.
TEST_F(Kelvo, AllocationFailuresLeaveNothing) {
  // Allocations of kelvo_lib_init in a fresh kernel: the handle, the two
  // rings (record and entries each), the lock object.
  struct Case {
    long fail_after;
    bool made;
    const char *message; // in the rings, or "<3>..." in the kernel log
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
      // Failure injection is switched off right after init so the later checks and fini allocate
      // normally.
      kern_malloc_fail_after(-1);
      if ((h != nullptr) != k.made) {
        return std::string("made");
      }
      std::string m = k.message;
      // Messages beginning with '<' are looked for in the kernel log, all others in the rings.
      if (!m.empty() && !(m[0] == '<' ? logged(m) : recorded(m))) {
        return "missing " + m;
      }
      if (h != nullptr && kelvo_lib_fini(h) != 0) {
        return std::string("fini");
      }
      // Counts what is still allocated under "kelvo" after fini, or after the failed init.
      long left = kern_malloc_inuse("kelvo");
      return left == k.kept ? std::string("ok") : "in use " + std::to_string(left);
    });
  }
  expect_ok([] {
    kelvo_handle_t *h = kelvo_lib_init();
    Sink s;
    kelvo_client_info_t ci = proto_info("eio", 1, &s);
    // Injection is armed only around kelvo_register, so the handle exists and only the client
    // allocation fails.
    kern_malloc_fail_after(0);
    int r = kelvo_register(h, &ci);
    kern_malloc_fail_after(-1);
    // The failed registration must leave slot 0 empty and the count at 0, and after fini only the
    // four allocations seen above remain.
    if (r != -1 || !recorded("CREATE: Client eio Alloc FAILED\n") || h->kh_clients[0] != nullptr ||
        h->kh_nclients != 0) {
      return std::string("register");
    }
    kelvo_lib_fini(h);
    return kern_malloc_inuse("kelvo") == 4 ? std::string("ok") : std::string("leak");
  });
}

} // namespace
