// The internal host tables and the lookups on routing tables. The library
// reads some platform facts once per process (virtual chassis, guest-domain
// and chassis ids, larkin instance, host name and model for display names)
// and splits each table row on its first use, so every case that looks up the
// tables runs its body in a forked child (own_process.h): the caches start
// empty and the platform each case describes is read fresh, whether the
// program runs whole or case by case. The cases left in this process touch
// none of that state.
#include "iri_hosts.h"

#include "own_process.h"
#include "sysctl_store.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using tavix::testing::in_own_process;

// Fixture over the rooted base, whose setters write into the shared sysctl store that the library
// reads. A failed write is a fatal failure, but ASSERT_EQ inside a void helper returns only from
// the helper, so the calling body carries on with the value unset.
class Iri : public tavix::testing::RootedTest {
protected:
  // Stores the int's own bytes, sizeof v long, as an integer value.
  // ShortChassisAndGuestIdsCountAsUnread goes round this helper to store two opaque bytes instead.
  void set_int(const char *name, int v) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0);
  }
  // The stored length counts the terminating NUL, so "zorna4x" is kept as 8 bytes.
  void set_str(const char *name, const char *v) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_STRING, v, std::strlen(v) + 1, 0), 0);
  }
};

std::vector<std::string> addrs(const struct hostent *h) {
  std::vector<std::string> out;
  for (char **a = h->h_addr_list; *a != nullptr; a++) {
    char t[INET6_ADDRSTRLEN];
    inet_ntop(h->h_addrtype, *a, t, sizeof t);
    out.push_back(t);
  }
  return out;
}

// Copies the aliases in order up to the null pointer, empty strings included; the reverse lookup
// in the virtual-chassis case expects {"lcc0-re0", ""}, with an empty alias before the end.
std::vector<std::string> aliases(const struct hostent *h) {
  std::vector<std::string> out;
  for (char **a = h->h_aliases; *a != nullptr; a++)
    out.push_back(*a);
  return out;
}

// Counts the rows that carry name as their name or as an alias. A row whose ih_name is still null
// has not been split, so it is initialised first. That changes library state, which is why callers
// run inside in_own_process. The alias walk stops at a null pointer or at the first empty alias,
// and the table ends at the first row with a null ih_addr.
int rows_named(const char *name) {
  int n = 0;
  for (iri_hostent_t *r = iri_hostents; r->ih_addr != nullptr; r++) {
    if (r->ih_name == nullptr)
      iri_hostent_init(r);
    bool hit = std::strcmp(r->ih_name, name) == 0;
    for (char **a = r->ih_aliases; *a != nullptr && **a; a++)
      hit |= std::strcmp(*a, name) == 0;
    n += hit;
  }
  return n;
}

// Returns the first row whose address text matches exactly, splitting it on demand as rows_named
// does, or nullptr when no row has that address; later rows with the same address are not looked
// at.
const iri_hostent_t *first_row(const char *addr) {
  for (iri_hostent_t *r = iri_hostents; r->ih_addr != nullptr; r++)
    if (std::strcmp(r->ih_addr, addr) == 0) {
      if (r->ih_name == nullptr)
        iri_hostent_init(r);
      return r;
    }
  return nullptr;
}

// The counts pin the table sizes: 1669 IPv4 rows put the last one at index 1668, and 64 IPv6 rows
// put the last at 63. The final check reads ih_names, the row's unsplit text, not the split
// ih_name.
TEST_F(Iri, TablesHoldTheirRowsInOrder) {
  in_own_process([&] {
    int n4 = 0, n6 = 0;
    while (iri_hostents[n4].ih_addr != nullptr)
      n4++;
    while (iri6_hostents[n6].ih_addr != nullptr)
      n6++;
    EXPECT_EQ(n4, 1669);
    EXPECT_EQ(n6, 64);
    EXPECT_STREQ(first_row("128.0.0.32")->ih_name, "feb0");
    EXPECT_STREQ(first_row("128.0.0.36")->ih_name, "fpc20");
    EXPECT_STREQ(first_row("131.0.0.49")->ih_name, "lcc2-spmb1");
    // Comparing the words "none" and "row" instead of the pointer makes a failure print something
    // readable; a row found for this address would show as "row".
    EXPECT_STREQ(first_row("128.1.130.2") == nullptr ? "none" : "row", "none");
    // These counts match the forward lookups below, where lcc0-backup yields three addresses and
    // re0 yields two, one for each row.
    EXPECT_EQ(rows_named("lcc0-backup"), 3);
    EXPECT_EQ(rows_named("re0"), 2);
    EXPECT_STREQ(iri_hostents[0].ih_addr, "128.0.0.1");
    EXPECT_STREQ(iri_hostents[1668].ih_addr, "10.38.0.5");
    EXPECT_STREQ(iri6_hostents[4].ih_addr, "fec0:0:0:0:a:1:0:4");
    EXPECT_STREQ(iri6_hostents[63].ih_names, "member7-re1");
  });
}

// With no virtual-chassis value stored, the line-card name leads and the member names follow as
// aliases; the alias list ends with an empty string and then the null pointer.
TEST_F(Iri, RowOutsideAVirtualChassisKeepsTheLineCardName) {
  in_own_process([&] {
    const iri_hostent_t *r = first_row("129.0.0.1");
    EXPECT_STREQ(r->ih_name, "lcc0-master");
    EXPECT_STREQ(r->ih_aliases[0], "member0-master");
    EXPECT_STREQ(r->ih_aliases[1], "member0");
    EXPECT_STREQ(r->ih_aliases[2], "");
    EXPECT_EQ(r->ih_aliases[3], nullptr);
  });
}

// The flag is stored before the first lookup because the library reads it once per process, and
// this body's fresh child has not read it yet. The name and the first alias then trade places, and
// the reverse lookup follows the same rule.
TEST_F(Iri, RowInAVirtualChassisLeadsWithTheMemberName) {
  in_own_process([&] {
    set_int("hw.re.mc_virtual_chassis", 1);
    const iri_hostent_t *r = first_row("129.0.0.1");
    EXPECT_STREQ(r->ih_name, "member0-master");
    EXPECT_STREQ(r->ih_aliases[0], "lcc0-master");
    EXPECT_STREQ(r->ih_aliases[1], "member0");
    EXPECT_STREQ(r->ih_aliases[2], "");
    // The reverse lookup of lcc0's re0 gives the member name.
    in_addr a;
    inet_pton(AF_INET, "129.0.0.4", &a);
    // Length 4 is the size of an IPv4 address; the last argument picks routing table 1.
    struct hostent *h = gethostbyaddr_rt(&a, 4, AF_INET, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "member0-re0");
    EXPECT_EQ(aliases(h), (std::vector<std::string>{"lcc0-re0", ""}));
  });
}

TEST_F(Iri, ForwardLookupsOnTheInternalTable) {
  in_own_process([&] {
    struct Case {
      const char *name;
      const char *canon;
      std::vector<std::string> addrs;
    } cases[] = {
        {"re0", "re0", {"128.0.0.4", "10.0.0.4"}},
        {"128.0.0.4", "re0", {"128.0.0.4"}},
        {"128.0.0.2", "cpp0", std::vector<std::string>(7, "128.0.0.2")},
        {"gnf3-re0", "gnf3-re0", {"190.0.3.4"}},
        {"pfpc3", "pfpc3", {"128.0.0.5"}},
        {"lcc0-backup", "lcc0-backup", {"129.0.0.6", "129.0.0.6", "10.1.0.6"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      struct hostent *h = gethostbyname_rt(c.name, AF_INET, 1);
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->h_name, c.canon);
      EXPECT_EQ(addrs(h), c.addrs);
      EXPECT_EQ(h_errno, 0);
    }
    EXPECT_EQ(gethostbyname_rt("no-such-node", AF_INET, 1), nullptr);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);
    struct hostent *h6 = gethostbyname_rt("lcc3-re1", AF_INET6, 1);
    ASSERT_NE(h6, nullptr);
    EXPECT_EQ(addrs(h6), std::vector<std::string>{"fec0::a:4:0:5"});
    EXPECT_EQ(gethostbyname_rt("fpc3", AF_INET6, 1), nullptr);
  });
}

TEST_F(Iri, LocalChassisRuleOnALineCardChassis) {
  in_own_process([&] {
    set_int("net.tnp.tnp_chassis_id", 1);
    struct hostent *h = gethostbyname_rt("re0", AF_INET, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), (std::vector<std::string>{"129.0.0.4", "10.0.0.4"}));
    in_addr a;
    inet_pton(AF_INET, "128.0.0.4", &a);
    h = gethostbyaddr_rt(&a, 4, AF_INET, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "re0");
    EXPECT_EQ(addrs(h), (std::vector<std::string>{"129.0.0.4", "10.0.0.4"}));
  });
}

TEST_F(Iri, GuestDomainNamesBothWays) {
  in_own_process([&] {
    in_addr a;
    inet_pton(AF_INET, "190.0.3.4", &a);
    struct hostent *h = gethostbyaddr_rt(&a, 4, AF_INET, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "gnf3-re0");
    EXPECT_EQ(addrs(h), std::vector<std::string>{"190.0.3.4"});
    // In guest domain 3, re0 means that domain's re0.
    set_int("hw.re.sd_psd_id", 3);
    h = gethostbyname_rt("re0", AF_INET, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h)[0], "190.0.3.4");
  });
}

TEST_F(Iri, BsysNamesFollowTheModel) {
  in_own_process([&] {
    set_str("hw.product.model", "zorna4x");
    struct Case {
      const char *name, *canon, *addr;
    } cases[] = {{"bsys-re0", "scc-re0", "144.0.0.4"}, {"bsys-master", "sc-master", "161.0.0.1"}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      struct hostent *h = gethostbyname_rt(c.name, AF_INET, 1);
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->h_name, c.canon);
      EXPECT_EQ(addrs(h)[0], c.addr);
    }
    // A short name holding "bsys" is never read past its end.
    EXPECT_EQ(gethostbyname_rt("bsys", AF_INET, 1), nullptr);
  });
}

TEST_F(Iri, LarkinInstanceSendsTable36735ToTheSystemResolver) {
  in_own_process([&] {
    set_str("hw.product.model", "vbrelo-27000");
    EXPECT_EQ(iri_larkin_instance_id(), 36735);
    EXPECT_EQ(gethostbyname_rt("re0", AF_INET, 36735), nullptr);
    struct hostent *h = gethostbyname_rt("127.0.0.1", AF_INET, 36735);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h)[0], "127.0.0.1");
  });
}

// With no model stored the instance id is -1, and table 36735 answers re0 from the internal rows
// like any other table.
TEST_F(Iri, InternalTable36735AnswersFromTheTablesOnOtherModels) {
  in_own_process([&] {
    EXPECT_EQ(iri_larkin_instance_id(), -1); // no model known
    EXPECT_NE(gethostbyname_rt("re0", AF_INET, 36735), nullptr);
  });
}

// With null hints each address comes back as a SOCK_STREAM record carrying port 22 and the
// canonical name re0. re0 has two addresses, so there are two records.
TEST_F(Iri, GetaddrinfoOnTheInternalTable) {
  in_own_process([&] {
    struct addrinfo *res = nullptr;
    ASSERT_EQ(getaddrinfo_rt("re0", "22", nullptr, &res, 1), 0);
    int n = 0;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next, n++) {
      auto *sin = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
      EXPECT_EQ(ntohs(sin->sin_port), 22);
      EXPECT_STREQ(ai->ai_canonname, "re0");
      EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
    }
    EXPECT_EQ(n, 2);
    // The records are the caller's: a later lookup does not change them.
    struct addrinfo *other = nullptr;
    ASSERT_EQ(getaddrinfo_rt("fpc1", nullptr, nullptr, &other, 1), 0);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr,
              inet_addr("128.0.0.4"));
    freeaddrinfo(other);
    freeaddrinfo(res);

    struct addrinfo hints = {};
    hints.ai_family = AF_UNIX;
    // AF_UNIX hints are refused with EAI_FAMILY, and a null host name with EAI_NONAME.
    EXPECT_EQ(getaddrinfo_rt("re0", nullptr, &hints, &res, 1), EAI_FAMILY);
    EXPECT_EQ(getaddrinfo_rt(nullptr, "22", nullptr, &res, 1), EAI_NONAME);
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    // The canonical name of a numeric-host result echoes the text it was given.
    ASSERT_EQ(getaddrinfo_rt("127.9.9.9", nullptr, &hints, &res, 1), 0);
    EXPECT_STREQ(res->ai_canonname, "127.9.9.9");
    freeaddrinfo(res);
  });
}

TEST_F(Iri, NameinfoOfTnpAndInternalAddresses) {
  in_own_process([&] {
    unsigned char tnp[8] = {};
    reinterpret_cast<struct sockaddr *>(tnp)->sa_family = AF_TNP;
    tnp[4] = 0xC8;
    char host[64];
    EXPECT_EQ(getnameinfo_rt(reinterpret_cast<struct sockaddr *>(tnp), 8, host, sizeof host,
                             nullptr, 0, NI_NUMERICHOST, 1),
              0);
    EXPECT_STREQ(host, "-56");
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "128.0.0.5", &sin.sin_addr);
    EXPECT_EQ(getnameinfo_rt(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, host,
                             sizeof host, nullptr, 0, NI_NAMEREQD, 1),
              0);
    EXPECT_STREQ(host, "re1");
    char display[256];
    EXPECT_EQ(gethostbyaddr_rt_disp_name(&sin.sin_addr, 4, AF_INET, 1, display), 1);
    EXPECT_STREQ(display, "re1");
  });
}

TEST_F(Iri, NameinfoRequiringANameRefusesNumericForms) {
  // Addresses that are always shown numerically, and an explicit numeric
  // request: none of them can satisfy a caller that requires a name.
  struct Case {
    int af;
    const char *addr;
    int flags;
    int rt;
  } cases[] = {
      {AF_INET, "224.0.0.1", NI_NAMEREQD, 0},
      {AF_INET, "0.1.2.3", NI_NAMEREQD, 0},
      {AF_INET, "240.1.2.3", NI_NAMEREQD, 1},
      {AF_INET, "128.0.0.5", NI_NAMEREQD | NI_NUMERICHOST, 1},
      {AF_INET6, "fe80::1", NI_NAMEREQD, 0},
      {AF_INET6, "ff02::1", NI_NAMEREQD, 1},
      {AF_INET6, "::5", NI_NAMEREQD, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addr);
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (c.af == AF_INET) {
      auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, c.addr, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.addr, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    char host[NI_MAXHOST] = "unset";
    EXPECT_EQ(getnameinfo_rt(reinterpret_cast<struct sockaddr *>(&ss), len, host, sizeof host,
                             nullptr, 0, c.flags, c.rt),
              EAI_NONAME);
  }
}

TEST_F(Iri, DisplayNamesOnAGuestNodeAndOnQora4040) {
  in_own_process([&] {
    set_str("kern.tavix_hostname", "gnf2-re0");
    set_str("hw.product.model", "qora4040");
    set_int("hw.re.sd_mode", 1);
    in_addr a;
    char out[256];
    inet_pton(AF_INET, "128.0.0.4", &a);
    EXPECT_EQ(gethostbyaddr_rt_disp_name(&a, 4, AF_INET, 1, out), 1);
    EXPECT_STREQ(out, "bsys-re0");
    inet_pton(AF_INET, "128.0.0.33", &a);
    EXPECT_EQ(gethostbyaddr_rt_disp_name(&a, 4, AF_INET, 1, out), 1);
    EXPECT_STREQ(out, "fpc17");
    inet_pton(AF_INET, "128.9.9.9", &a);
    EXPECT_EQ(gethostbyaddr_rt_disp_name(&a, 4, AF_INET, 1, out), 0);
    EXPECT_STREQ(out, "");
  });
}

// A plain TEST with no temporary root. On table 0 each case must return the same code as the C
// library's getnameinfo. The texts are compared only when both calls succeed, so a case where both
// fail still passes if their codes match.
TEST(IriNameinfo, TableZeroAgreesWithTheCLibrary) {
  struct Case {
    int af;
    const char *addr;
    int port;
    int flags;
  } cases[] = {
      {AF_INET, "127.0.0.1", 22, NI_NUMERICHOST | NI_NUMERICSERV},
      {AF_INET, "10.1.2.3", 0, NI_NUMERICHOST},
      {AF_INET, "224.0.0.1", 80, NI_NUMERICSERV},
      {AF_INET, "0.1.2.3", 80, NI_NUMERICSERV},
      {AF_INET, "240.1.2.3", 53, NI_NUMERICSERV | NI_DGRAM},
      {AF_INET6, "::1", 22, NI_NUMERICHOST | NI_NUMERICSERV},
      {AF_INET6, "fe80::1", 22, NI_NUMERICSERV},
      {AF_INET6, "ff02::1", 22, NI_NUMERICHOST},
      {AF_INET6, "::ffff:10.0.0.1", 22, NI_NUMERICHOST | NI_NUMERICSERV},
      {AF_INET6, "2001:db8::5", 8080, NI_NUMERICHOST | NI_NUMERICSERV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addr);
    struct sockaddr_storage ss = {};
    socklen_t len;
    if (c.af == AF_INET) {
      auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(c.port));
      inet_pton(AF_INET, c.addr, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(c.port));
      inet_pton(AF_INET6, c.addr, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    char h1[NI_MAXHOST], s1[NI_MAXSERV], h2[NI_MAXHOST], s2[NI_MAXSERV];
    auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
    int r1 = getnameinfo_rt(sa, len, h1, sizeof h1, s1, sizeof s1, c.flags, 0);
    int r2 = getnameinfo(sa, len, h2, sizeof h2, s2, sizeof s2, c.flags);
    EXPECT_EQ(r1, r2);
    if (r1 == 0 && r2 == 0) {
      EXPECT_STREQ(h1, h2);
      EXPECT_STREQ(s1, s2);
    }
  }
  // Errors: a wrong length, an unknown family, a buffer too small.
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  char host[4];
  // Length 8 is shorter than a sockaddr_in, so the call gives EAI_FAIL; a null sockaddr gets the
  // same code.
  EXPECT_EQ(getnameinfo_rt(reinterpret_cast<struct sockaddr *>(&sin), 8, host, sizeof host, nullptr,
                           0, NI_NUMERICHOST, 0),
            EAI_FAIL);
  EXPECT_EQ(getnameinfo_rt(nullptr, 16, host, sizeof host, nullptr, 0, 0, 0), EAI_FAIL);
  inet_pton(AF_INET, "10.20.30.40", &sin.sin_addr);
  EXPECT_EQ(getnameinfo_rt(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, host, sizeof host,
                           nullptr, 0, NI_NUMERICHOST, 0),
            EAI_OVERFLOW);
  // The family is changed last, so that only it is wrong; with AF_UNIX the result is EAI_FAMILY.
  sin.sin_family = AF_UNIX;
  EXPECT_EQ(getnameinfo_rt(reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, host, sizeof host,
                           nullptr, 0, 0, 0),
            EAI_FAMILY);
}

// Runs in this process and rewrites /etc/tnp.hosts between calls. The expectations change with
// each rewrite, so the case relies on the file and the cluster context being read on every call.
// Before any file exists, "0x10" gives 16, fpc7 gives 9 and pfpc3 gives 5, while fpc8, fpc3x and
// node give 0.
TEST_F(Iri, TnpNamesAndTheHostsFile) {
  struct Case {
    const char *name;
    uint32_t addr;
  } cases[] = {{"0x10", 16}, {"fpc7", 9}, {"fpc8", 0}, {"pfpc3", 5}, {"fpc3x", 0}, {"node", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gethosttnpbyname(c.name), c.addr);
  }
  // The comment line, the blank line and the trailing comment are passed over. node matches the
  // first name and 0x4 is read as hex, giving 4, while node0 matches nothing.
  root_.write_file("/etc/tnp.hosts", "# internal nodes\n\ntnp:0x4 node trivd-alias # re\n");
  EXPECT_EQ(gethosttnpbyname("node"), 4u);
  EXPECT_EQ(gethosttnpbyname("node0"), 0u);
  unsigned char ctx[14] = {1, 2};
  // A 14-byte opaque context that begins 1, 2. With it both node and node0 resolve, their results
  // differing only in the top byte (0x02 and 0x01), and node2 still gives 0.
  ASSERT_EQ(sysctl_store_set("hw.re.mcluster_context", SYSCTL_KIND_OPAQUE, ctx, sizeof ctx, 0), 0);
  EXPECT_EQ(gethosttnpbyname("node"), 0x02100004u);
  EXPECT_EQ(gethosttnpbyname("node0"), 0x01100004u);
  EXPECT_EQ(gethosttnpbyname("node2"), 0u);
  // A line whose address is not a TNP address ends the search.
  root_.write_file("/etc/tnp.hosts", "ip:1 other\ntnp:4 node\n");
  // node sits on the second line, yet the result is 0 and h_errno is HOST_NOT_FOUND.
  EXPECT_EQ(tnp_hosts_lookup("node", "node"), 0u);
  EXPECT_EQ(h_errno, HOST_NOT_FOUND);
}

// A guest-domain name gives 0, the name with its domain number replaced by %d, and the id. Domain
// 10 is accepted, while 11 and 0 are refused with 1, as are re0 and a call with a null id pointer.
TEST(IriHelpers, GuestDomainIdsIsoTextAndTnpText) {
  int id = -1;
  char buf[32];
  EXPECT_EQ(getpsdprefixfromname("gnf10-re1", buf, sizeof buf, &id), 0);
  EXPECT_STREQ(buf, "gnf%d-re1");
  EXPECT_EQ(id, 10);
  EXPECT_EQ(getpsdprefixfromname("gnf11-re1", buf, sizeof buf, &id), 1);
  EXPECT_EQ(getpsdprefixfromname("gnf0-re1", buf, sizeof buf, &id), 1);
  EXPECT_EQ(getpsdprefixfromname("re0", buf, sizeof buf, &id), 1);
  EXPECT_EQ(getpsdprefixfromname("gnf3-re0", buf, sizeof buf, nullptr), 1);

  uint8_t a[4] = {190, 0, 0, 4};
  set_psdid(a, 3, AF_INET, 0);
  EXPECT_EQ(std::vector<int>(a, a + 4), (std::vector<int>{190, 0, 3, 4}));
  uint8_t b[4] = {128, 0, 0, 4};
  set_psdid(b, 3, AF_INET, 0);
  EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{128, 0, 0, 4}));
  set_psdid(a, 0, AF_INET, 1);
  EXPECT_EQ(a[2], 0);
  uint32_t t = 0x3e000004u;
  set_psdid(&t, 5, AF_TNP, 0);
  EXPECT_EQ(t, 0x3e000504u);

  // The first byte prints alone and the rest go in dotted pairs, so 49 00 01 is "49.0001". The
  // 25-character text parses back to 10 bytes, and a zero length prints as the empty string.
  struct iso_addr iso = {3, {0x49, 0x00, 0x01}};
  EXPECT_STREQ(iso_ntoa(&iso), "49.0001");
  struct iso_addr *p = iso_addr("49.0001.1921.6800.1001.00");
  EXPECT_EQ(p->isoa_len, 10);
  EXPECT_STREQ(iso_ntoa(p), "49.0001.1921.6800.1001.00");
  iso.isoa_len = 0;
  EXPECT_STREQ(iso_ntoa(&iso), "");
  // Every delimiter ends a byte, an empty one too; an odd digit starts one.
  struct {
    const char *text;
    const char *bytes;
  } iso_cases[] = {
      {"49..01", "49.0001"}, {".49", "00.49"}, {"123", "12.03"},  {"4.9", "04.09"},
      {"49.", "49"},         {"", ""},         {"AbCd", "ab.cd"},
  };
  for (const auto &c : iso_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(iso_ntoa(iso_addr(c.text)), c.bytes);
  }
  // 48 digits would make 24 bytes, but the parse stops at 20.
  EXPECT_EQ(iso_addr(std::string(48, '1').c_str())->isoa_len, 20); // at most 20 bytes

  // The return value 3 is the length of "-56", the first byte 0xC8 read as signed.
  uint8_t c8[4] = {0xC8, 1, 2, 3};
  EXPECT_EQ(tnp_ntop(c8, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "-56");
}

} // namespace

namespace {

// On table 1, realhostname_sart returns HOSTNAME_FOUND and the name when the internal table
// confirms it, and HOSTNAME_INVALIDADDR with the dotted address when no row names it.
// realhostname_rt takes the bare in_addr and answers the same way.
TEST_F(Iri, RealHostNamesConfirmTheReverseLookup) {
  in_own_process([&] {
    // On the internal table the reverse and the forward lookups agree.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "128.0.0.5", &sin.sin_addr);
    char host[64];
    EXPECT_EQ(realhostname_sart(host, sizeof host, reinterpret_cast<struct sockaddr *>(&sin),
                                sizeof sin, 1),
              HOSTNAME_FOUND);
    EXPECT_STREQ(host, "re1");
    // An internal address with no name falls back to the numeric form.
    inet_pton(AF_INET, "128.0.0.99", &sin.sin_addr);
    EXPECT_EQ(realhostname_sart(host, sizeof host, reinterpret_cast<struct sockaddr *>(&sin),
                                sizeof sin, 1),
              HOSTNAME_INVALIDADDR);
    EXPECT_STREQ(host, "128.0.0.99");
    EXPECT_EQ(realhostname_rt(host, sizeof host, &sin.sin_addr, 1), HOSTNAME_INVALIDADDR);
    EXPECT_STREQ(host, "128.0.0.99");
    // A short buffer still ends in a NUL.
    char tiny[5];
    EXPECT_EQ(realhostname_rt(tiny, sizeof tiny, &sin.sin_addr, 1), HOSTNAME_INVALIDADDR);
    // Five bytes hold four characters and the NUL, so the address is cut to "128.".
    EXPECT_STREQ(tiny, "128.");
  });
}

TEST_F(Iri, RealHostNamesThatDoNotFitGiveTheAddress) {
  in_own_process([&] {
    // A confirmed name is handed back whole or not at all.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "128.0.0.5", &sin.sin_addr); // re1 on the internal table
    struct {
      size_t size;
      const char *want;
    } sart_cases[] = {{4, "re1"}, {3, "12"}};
    for (const auto &c : sart_cases) {
      SCOPED_TRACE(c.size);
      char host[8];
      EXPECT_EQ(
          realhostname_sart(host, c.size, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin, 1),
          HOSTNAME_FOUND);
      EXPECT_STREQ(host, c.want);
    }
    // The system's own name of the loopback address, through the C library.
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    // Asks the C library directly for the system's own name of the loopback address. The case is
    // skipped when there is no such name or it holds a dot, and again when table 0 does not
    // resolve it back.
    struct hostent *hp = gethostbyaddr(&lo, 4, AF_INET);
    if (hp == nullptr || hp->h_name == nullptr || std::strchr(hp->h_name, '.') != nullptr)
      GTEST_SKIP() << "no plain name for 127.0.0.1 here";
    std::string name = hp->h_name;
    char host[64];
    if (realhostname_rt(host, sizeof host, &lo, 0) != HOSTNAME_FOUND)
      GTEST_SKIP() << "the loopback name does not resolve back here";
    EXPECT_EQ(host, name);
    EXPECT_EQ(realhostname_rt(host, name.size(), &lo, 0), HOSTNAME_INVALIDADDR);
    EXPECT_EQ(std::string(host), std::string("127.0.0.1").substr(0, name.size() - 1));
  });
}

} // namespace

namespace {

TEST_F(Iri, ShortChassisAndGuestIdsCountAsUnread) {
  in_own_process([&] {
    // Two-byte values are no chassis number and no guest-domain id: the local
    // chassis rule keeps the plain addresses.
    uint16_t one = 1;
    ASSERT_EQ(sysctl_store_set("net.tnp.tnp_chassis_id", SYSCTL_KIND_OPAQUE, &one, sizeof one, 0),
              0);
    ASSERT_EQ(sysctl_store_set("hw.re.sd_psd_id", SYSCTL_KIND_OPAQUE, &one, sizeof one, 0), 0);
    EXPECT_EQ(get_psdid(), 0);
    struct hostent *h = gethostbyname_rt("re0", AF_INET, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(addrs(h), (std::vector<std::string>{"128.0.0.4", "10.0.0.4"}));
  });
}

} // namespace
