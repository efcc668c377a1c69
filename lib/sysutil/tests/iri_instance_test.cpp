// Internal routing instances and IPsec on the internal network. The cases
// that meet a switch the library reads once per process (FPC FIPS, the shared
// association) or look up the host tables run their bodies in a forked child,
// as in iri_hosts_test.cpp.
#include "fips_mode.h"
#include "iri_hosts.h"

#include "compat.h"
#include "net_sockopt.h"
#include "own_process.h"
#include "sysctl_store.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace {

using tavix::testing::in_own_process;

class IriInstance : public tavix::testing::RootedTest {
protected:
  // Writes an integer switch and stops the test if the store refuses it.
  void set_int(const char *name, int v) {
    // ASSERT_EQ in a void helper returns only from the helper, so a failed write is reported but
    // the calling test keeps running.
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0);
  }
  // Each decision case calls this before setting the chassis switches, so kern.fips_level is in
  // place when is_iri_ipsec_required runs.
  void fips(bool on) {
    set_int("kern.modgate.sys.qvtrsys", 210);
    set_int("kern.fips_level", on ? 1 : 0);
    setMyFipsLevel(-1);
  }
};

// Names must match exactly: one extra trailing character, as in the two -1 cases, gives no
// instance.
TEST_F(IriInstance, NamesAndManagementIndex) {
  EXPECT_EQ(get_irt_instance_id_by_name("__veltrin_private1__"), 1);
  EXPECT_EQ(get_irt_instance_id_by_name("__veltrin_private5__"), 36737);
  EXPECT_EQ(get_irt_instance_id_by_name("mgmt_tavix"), 36738);
  EXPECT_EQ(get_irt_instance_id_by_name("__veltrin_private1__x"), -1);
  EXPECT_EQ(get_irt_instance_id_by_name("mgmt_tavixx"), -1);
  EXPECT_EQ(get_irt_instance_id_by_name(nullptr), -1);
  char buf[16];
  std::memset(buf, 'Z', sizeof buf);
  // With room 12 the ten-character name and its zero fill take bytes 0 to 11 and byte 12 keeps its
  // 'Z'. Room 11 is refused, although name and terminator take only 11 bytes.
  EXPECT_EQ(vrf_get_index_for_management(buf, 12), 36738);
  EXPECT_STREQ(buf, "mgmt_tavix");
  EXPECT_EQ(buf[11], 0);
  EXPECT_EQ(buf[12], 'Z');
  EXPECT_EQ(vrf_get_index_for_management(buf, 11), EOVERFLOW);
  // A null buffer is refused with the same EOVERFLOW as a short one.
  EXPECT_EQ(vrf_get_index_for_management(nullptr, 64), EOVERFLOW);
}

// Each row gives the FIPS state, the chassis switches, the member bitmap, the kernel's own answer
// and the expected result.
TEST_F(IriInstance, IpsecRequiredDecisionTable) {
  struct Case {
    bool fips;
    int boundary, vc, vc_large;
    uint64_t members;
    int kernel;
    int want;
  } cases[] = {
      {false, 0, 0, 0, 0, 0, 0},  {false, 0, 0, 0, 0, 1, 1},
      {true, 0, 0, 0, 0, 0, 1},   // FIPS, no virtual chassis: always
      {true, 1, 0, 0, 0, 0, 0},   // boundary chassis: the kernel decides
      {true, 0, 1, 0, 0x1, 0, 0}, // one member: the kernel decides
      {true, 0, 1, 0, 0x3, 0, 1}, // two members: required
      {true, 0, 0, 1, 0x5, 0, 1}, // large virtual chassis, its own bitmap
      {true, 0, 7, 0, 0x3, 0, 1}, // a value other than 0/1 counts as 0
  };
  // Every case rewrites all five integer switches, but only the bitmap its vc_large selects, so
  // the other bitmap keeps an earlier row's value.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "fips=" << c.fips << " vc=" << c.vc
                                    << " large=" << c.vc_large << " members=" << c.members);
    fips(c.fips);
    set_int("hw.product.fips_boundary", c.boundary);
    set_int("hw.vc.enabled", c.vc);
    set_int("hw.vc.enabled_large", c.vc_large);
    set_int("tavix.kern.iri_ipsec_required", c.kernel);
    uint64_t m = c.members;
    // A vc_large of 1 selects the large bitmap; any other value, 0 or not, writes the ordinary
    // one.
    sysctl_store_set(c.vc_large == 1 ? "hw.vc.member_presence_bitmap_large"
                                     : "hw.vc.member_presence_bitmap",
                     SYSCTL_KIND_U64, &m, sizeof m, 0);
    EXPECT_EQ(is_iri_ipsec_required(), c.want);
  }
}

TEST_F(IriInstance, BoundarySwitchAndCachedFlags) {
  // is_fpc_fips keeps its first answer, so the body runs in a child where no earlier case has
  // filled it.
  in_own_process([&] {
    set_int("hw.product.fips_boundary", 0);
    EXPECT_EQ(set_fips_boundary_chassis(1), 0);
    EXPECT_EQ(is_fips_boundary_chassis(), 1);
    set_int("tavix.kern.fpc_fips", 1);
    EXPECT_EQ(is_fpc_fips(), 1);
    set_int("tavix.kern.fpc_fips", 0);
    EXPECT_EQ(is_fpc_fips(), 1); // read once per process
    EXPECT_EQ(is_iri_iked_enc_enable(), 0);
  });
}

// Checks the exact 64-byte option that iri_set_sa leaves on a socket for one IPv4 peer.
TEST_F(IriInstance, SecurityAssociationRequestBytes) {
  in_own_process([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "128.0.0.5", &peer.sin_addr);
    ASSERT_EQ(iri_set_sa(s, reinterpret_cast<struct sockaddr *>(&peer)), 0);
    unsigned char got[64];
    socklen_t len = sizeof got;
    ASSERT_EQ(net_getsockopt(s, SOL_SOCKET, TAVIX_SO_INTERNAL_IPSEC, got, &len), 0);
    // Golden request for a single peer, laid out by hand.
    unsigned char want[64] = {1, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 5};
    // The name is 29 characters, so copying 30 bytes includes its terminator.
    std::memcpy(want + 28, "__veltrin_internal_ipsec_sa__", 30);
    EXPECT_EQ(std::memcmp(got, want, 64), 0);

    // An excluded peer gets nothing.
    int s2 = socket(AF_INET, SOCK_STREAM, 0);
    root_.write_file("/etc/iri_sa_exclude", "not-an-address\n128.0.0.5\n");
    // An excluded peer still returns 0; only the option is left unset, which reads back as ENOENT.
    EXPECT_EQ(iri_set_sa(s2, reinterpret_cast<struct sockaddr *>(&peer)), 0);
    len = sizeof got;
    EXPECT_EQ(net_getsockopt(s2, SOL_SOCKET, TAVIX_SO_INTERNAL_IPSEC, got, &len), -1);
    EXPECT_EQ(errno, ENOENT);

    struct sockaddr_un_like {
      sa_family_t f;
    } other = {AF_UNIX};
    // A family other than IPv4 or IPv6 is refused with -1.
    EXPECT_EQ(iri_set_sa(s, reinterpret_cast<struct sockaddr *>(&other)), -1);
    net_close(s);
    net_close(s2);
  });
}

TEST_F(IriInstance, SharedAssociationCarriesNoAddress) {
  in_own_process([&] {
    // The shared-association switch is read once per process, hence the child.
    set_int("tavix.kern.iri_ipsec_shared_sa", 1);
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    struct sockaddr_in6 peer = {};
    peer.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fec0::a:0:0:4", &peer.sin6_addr);
    ASSERT_EQ(iri_set_sa(s, reinterpret_cast<struct sockaddr *>(&peer)), 0);
    unsigned char got[64];
    socklen_t len = sizeof got;
    ASSERT_EQ(net_getsockopt(s, SOL_SOCKET, TAVIX_SO_INTERNAL_IPSEC, got, &len), 0);
    // Against the per-peer request, byte 2 drops from 12 to 2, byte 8 becomes 1 and no address
    // bytes follow.
    unsigned char want[64] = {1, 0, 2, 0, 0, 0, 0, 0, 1, 0};
    std::memcpy(want + 28, "__veltrin_internal_ipsec_sa__", 30);
    EXPECT_EQ(std::memcmp(got, want, 64), 0);
    net_close(s);
  });
}

TEST_F(IriInstance, InternalSocketAndNames) {
  in_own_process([&] {
    // iri_socket puts the socket on routing table 1 with keepalive on.
    int s = iri_socket();
    ASSERT_GE(s, 0);
    int table = 0, ka = 0;
    socklen_t len = sizeof table;
    EXPECT_EQ(net_getsockopt(s, IPPROTO_IP, TAVIX_IP_RTBL_INDEX, &table, &len), 0);
    EXPECT_EQ(table, 1);
    len = sizeof ka;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &ka, &len), 0);
    EXPECT_EQ(ka, 1);
    net_close(s);
    // Host names resolve through the internal table; an unknown name gives 0.
    EXPECT_EQ(iri_gethostbyname("re1"), inet_addr("128.0.0.5"));
    EXPECT_EQ(iri_gethostbyname("nothing-here"), 0u);
    unsigned char a6[16];
    iri6_gethostbyname(a6, "re0");
    char t[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, a6, t, sizeof t), "fec0::a:0:0:4");
    // An unknown name leaves a6 all zeros, printed as "::".
    iri6_gethostbyname(a6, "nothing-here");
    EXPECT_STREQ(inet_ntop(AF_INET6, a6, t, sizeof t), "::");
  });
}

} // namespace
