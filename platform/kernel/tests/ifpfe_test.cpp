// The interface model beside the shim's interfaces: device records, units,
// families, IPv4 addresses, TNP neighbours, MAC-filter index release and the
// interface table's bounds.
#include <gtest/gtest.h>

#include <cstring>

#include <kern/shim.h>
#include <net/if_pfe.h>
#include <qkern/qvt.h>

#include "kern_child.h"

namespace {

using tavix::kernel_testing::Child;
using tavix::kernel_testing::in_child;

// These are the error numbers the shim returns, written out because the host's errno.h may number
// them differently. EADDRNOTAVAIL, for instance, is 49 here.
constexpr int kEEXIST = 17, kENOSPC = 28, kEADDRNOTAVAIL = 49, kEINVAL = 22, kENOENT = 2;

TEST(ShimIfPfe, UnitsFamiliesAndAddresses) {
  Child c = in_child([] {
    std::string r;
    kern_ifnet_add("bme0", nullptr, 1500);
    struct ifnet *ifp = ifunit("bme0");
    r += ifd_pfe_of(ifp) == nullptr ? "none " : "record ";
    struct ifd_pfe *ifd = ifd_attach(ifp);
    // A second attach returns the same record, and a fresh record starts with fpc slot 255.
    r += ifd_attach(ifp) == ifd && ifd->ifd_fpc_slot == 255 ? "same " : "other ";
    struct ifl *u0 = ifl_add(ifd, 0);
    r += ifl_add(ifd, 0) == nullptr ? "dup-refused " : "dup ";
    r += ifl_lookup(ifd, 0) == u0 && ifl_lookup(ifd, 1) == nullptr ? "lookup " : "bad ";
    const uint32_t a = 0x01000080; // 128.0.0.1
    // The expected results, in order: 0 for the first add; EEXIST for the same address with
    // another prefix; EINVAL for the neighbouring address with prefix 5 and for operation code 2;
    // 1 for present; 0 for the delete; EADDRNOTAVAIL for a second delete; 0 for present
    // afterwards.
    int results[] = {iri_ipv4_addr_op(u0, IRI_ADDR_ADD, a, 2),
                     iri_ipv4_addr_op(u0, IRI_ADDR_ADD, a, 8),
                     iri_ipv4_addr_op(u0, IRI_ADDR_ADD, a + 1, 5),
                     iri_ipv4_addr_op(u0, 2, a, 2),
                     iri_ipv4_addr_present(u0, a),
                     iri_ipv4_addr_op(u0, IRI_ADDR_DELETE, a, 2),
                     iri_ipv4_addr_op(u0, IRI_ADDR_DELETE, a, 2),
                     iri_ipv4_addr_present(u0, a)};
    for (int v : results) {
      r += std::to_string(v) + " ";
    }
    // With i at 0, the deleted address is added back first. The loop fills the unit, so the next
    // add returns ENOSPC.
    for (uint32_t i = 0; i < IFF_MAX_ADDRS; i++) {
      iri_ipv4_addr_op(u0, IRI_ADDR_ADD, a + (i << 24), 2);
    }
    r += std::to_string(iri_ipv4_addr_op(u0, IRI_ADDR_ADD, 0x7f, 2)) + " ";
    // Two families fit a unit; the TNP family keeps its parameter.
    struct iffamily *tnp = ifl_family_add(u0, AF_TNP_FAMILY, 7);
    r += ifl_family_add(u0, AF_TNP_FAMILY, 9) == tnp && tnp->iff_param == 7 ? "tnp " : "bad ";
    // The family table is expected to be full here, and the add returns null.
    r += ifl_family_add(u0, 28, 0) == nullptr ? "full " : "room ";
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    // The injected failure hits only the next neighbour add. That add returns ENOSPC, and the
    // retry returns 0 and stores the entry.
    kern_tnp_neighbor_fail(1);
    r += std::to_string(tnp_neighbor_add(tnp, 0x700, 0x3e000001, mac)) + " ";
    r += std::to_string(tnp_neighbor_add(tnp, 0x700, 0x3e000001, mac)) + " ";
    struct tnp_nbr *n = tnp_neighbor_lookup(tnp, 0x3e000001);
    r += n != nullptr && memcmp(n->tn_mac, mac, 6) == 0 && n->tn_param == 0x700 ? "nbr" : "no";
    return r;
  });
  ASSERT_EQ(c.status, 0) << c.out;
  std::string want = "none same dup-refused lookup 0 ";
  want.append(std::to_string(kEEXIST)).append(" ").append(std::to_string(kEINVAL));
  want.append(" ").append(std::to_string(kEINVAL)).append(" 1 0 ");
  want.append(std::to_string(kEADDRNOTAVAIL)).append(" 0 ").append(std::to_string(kENOSPC));
  want.append(" tnp full ").append(std::to_string(kENOSPC)).append(" 0 nbr");
  EXPECT_EQ(c.out, want);
}

TEST(ShimIfPfe, FilterIndexAndInterfaceTable) {
  Child c = in_child([] {
    std::string r;
    struct bitvector *bv = bv_create(0, 1);
    bv_set_bit(bv, 9);
    const uint8_t key[6] = {0, 0, 0, 0, 0, 1};
    // The first release clears bit 9 and returns 0. Releasing it again, or releasing index -1,
    // returns ENOENT, and bit 9 then reads 0.
    r += std::to_string(filter_idx_dealloc(bv, 1, key, 9)) + " ";
    r += std::to_string(filter_idx_dealloc(bv, 1, key, 9)) + " ";
    r += std::to_string(filter_idx_dealloc(bv, 1, key, -1)) + " ";
    r += std::to_string(bv_test_bit(bv, 9)) + " ";
    bv_destroy(bv);
    int marker = 0;
    // Index 253 is the last slot the interface table accepts. A set at 254 is dropped, and a
    // lookup there returns null.
    itable32_set(iftable, 253, &marker);
    itable32_set(iftable, 254, &marker); // past the end: ignored
    r += itable32_lookup(iftable, 253) == &marker ? "in " : "out ";
    r += itable32_lookup(iftable, 254) == nullptr ? "bounded " : "overrun ";
    r += itable32_lookup(nullptr, 0) == nullptr ? "null" : "bad";
    return r;
  });
  ASSERT_EQ(c.status, 0) << c.out;
  std::string want("0 ");
  want.append(std::to_string(kENOENT)).append(" ").append(std::to_string(kENOENT));
  want.append(" 0 in bounded null");
  EXPECT_EQ(c.out, want);
}

} // namespace
