// Node names and addresses over real fixtures: the host table written under
// a private system root, the platform (model, chassis ids, guest domain,
// capability record) written into the sysctl store. One table of cases, each
// on a platform of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

#include "nmchassis.h"
#include "platform_info.h"
#include "sysctl_store.h"
#include "temp_root.h"
#include "tnp_hosts.h"

namespace {

// Describes one platform for a case; apply writes only what is set, so the defaults give a plain
// single host with no capability record, no hostname and no integer sysctls.
struct Platform {
  const char *model = "20"; // outside every list of the module
  // Integer sysctls of the platform; a NULL name ends the list.
  std::pair<const char *, int32_t> ints[2] = {};
  // Zero means apply writes no capability record at all, and then cluster_id, local_chassis_id and
  // sd_mode have no effect.
  uint32_t caps_group = 0;
  uint8_t cluster_id = 0;
  int32_t local_chassis_id = 0;
  const char *hostname = nullptr;
  uint32_t sd_mode = 0; // with caps_group: a valid system-domain mode
};

// Each case calls apply to lay down its own table and platform under the private root before it
// looks anything up.
class TnpHosts : public tavix::testing::RootedTest {
protected:
  // Writes the table and then the platform sysctls, and resets the platform and host caches last,
  // so the model id, IPv4-only flag and hostname cached by an earlier case are read again from the
  // new store. A failed ASSERT here returns from apply only, and the caller goes on.
  void apply(const Platform &p, const std::string &table) {
    root_.write_file(TNP_HOSTS_PATH, table);
    // The length counts the terminating NUL, so readers get a C string.
    ASSERT_EQ(sysctl_store_set("hw.product.model", SYSCTL_KIND_STRING, p.model,
                               std::strlen(p.model) + 1, 0),
              0);
    // Both slots are visited, and a slot with a null name is skipped rather than ending the loop.
    for (auto [name, v] : p.ints)
      if (name != nullptr) {
        ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0) << name;
      }
    if (p.caps_group != 0) {
      nmchassis_caps_t caps{};
      caps.nc_group = p.caps_group;
      caps.nc_cluster_id = p.cluster_id;
      caps.nc_local_chassis_id = p.local_chassis_id;
      // Fixed at one chassis; only the group, the ids and the system-domain fields vary between
      // cases.
      caps.nc_max_chassis = 1;
      // The mode is marked valid only when the case gives one.
      caps.nc_sd_valid = p.sd_mode != 0 ? 1 : 0;
      caps.nc_sd_mode = p.sd_mode;
      ASSERT_EQ(sysctl_store_set("hw.re.qhost_capabilities_update", SYSCTL_KIND_OPAQUE, &caps,
                                 sizeof caps, 0),
                0);
    }
    if (p.hostname != nullptr) {
      ASSERT_EQ(sysctl_store_set("kern.tavix_hostname", SYSCTL_KIND_STRING, p.hostname,
                                 std::strlen(p.hostname) + 1, 0),
                0);
    }
    platform_info_reset_for_test();
    tnp_hosts_reset_caches();
  }
};

// Copies the static result at once, because the next lookup overwrites it.
std::string name_of(uint32_t a) {
  return tnp_get_node_name(a);
}
std::string display_of(uint32_t a) {
  // With no caller buffer the entry comes from the host table, and a failed lookup shows as
  // "(none)".
  struct hostent *h = tnp_gethostbyaddr_display(&a, 4, nullptr);
  return h != nullptr ? h->h_name : "(none)";
}
// Gives "0x" plus lowercase hex, so a failed lookup (0) reads "0x0" and compares as text.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}
std::string addr_of(const char *n) {
  return hex(tnp_gethostbyname(n));
}

// re0 at 4 carries four aliases to probe the three-alias search limit; "tnp:5" is decimal while
// "0x12" and "0xff" are hex, because addresses parse with base 0.
constexpr const char *kBasic = "# internal nodes\ntnp:0x4 re0 master a2 a3 a4\ntnp:5 re1 backup\n"
                               "tnp:0x12 feb2\ntnp:0xff all\n";
// 62 in the chassis field (bits 24-29) marks a guest-domain address; the domain number goes in
// bits 8-12.
constexpr uint32_t kGuest62 = 62u << 24;

// Worked traces: 3<<24|1<<20|2<<8|17 has chassis 3, so node2, cluster 1, node 17, so fpc1, and psd
// 2, so pic1. For multichassis, f18 gives chassis (18-16)/8+1 = 1 with node 18, f40 gives chassis
// 4 with node 16, and f7 is outside 16..47 and stays 7.
TEST_F(TnpHosts, NodeNamesAndAddresses) {
  // Each case brings its own platform and table. run returns text, so names, addresses and several
  // lookups joined in one string all compare the same way.
  struct Case {
    const char *what;
    Platform platform;
    const char *table;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"address 4 by the table", {}, kBasic, [] { return name_of(4); }, "re0"},
      {"address 0 without entry", {}, kBasic, [] { return name_of(0); }, "*"},
      {"unknown address", {}, kBasic, [] { return name_of(0x33); }, "tnp_0x33"},
      {"cluster node, fpc and pic",
       {.caps_group = NMCHASSIS_GROUP_CLUSTER, .cluster_id = 1},
       kBasic,
       [] { return name_of(3u << 24 | 1u << 20 | 2u << 8 | 17); },
       "node2.fpc1.pic1"},
      {"cluster master",
       {.caps_group = NMCHASSIS_GROUP_CLUSTER, .cluster_id = 2},
       kBasic,
       [] { return name_of(15u << 24 | 2u << 20 | 4); },
       "cluster2.master"},
      {"guest domain fills the template",
       {},
       "tnp:0x3e000004 gnf%d-re0\n",
       [] { return name_of(kGuest62 | 3u << 8 | 4); },
       "gnf3-re0"},
      {"model 137 shows feb2 as fpc18",
       {.model = "137"},
       kBasic,
       [] { return name_of(0x12); },
       "fpc18"},
      {"model 5 renames master",
       {.model = "5"},
       "tnp:4 master\n",
       [] { return name_of(4); },
       "host"},
      {"number name", {}, kBasic, [] { return addr_of("17"); }, "0x11"},
      {"number with a tail", {}, kBasic, [] { return addr_of("17x"); }, "0x0"},
      {"name by alias, any case", {}, kBasic, [] { return addr_of("MASTER"); }, "0x4"},
      {"third alias found", {}, kBasic, [] { return addr_of("a3"); }, "0x4"},
      {"fourth alias not found", {}, kBasic, [] { return addr_of("a4"); }, "0x0"},
      {"a foreign first token ends the name search",
       {},
       "host:4 other\ntnp:0x4 re0\n",
       [] { return addr_of("re0") + " " + name_of(4); },
       "0x0 re0"},
      {"guest-domain name",
       {},
       "tnp:0x3e000004 gnf%d-re0\n",
       [] { return addr_of("gnf3-re0"); },
       hex(kGuest62 | 3u << 8 | 4)},
      {"forwarding engines",
       {.model = "22"},
       kBasic,
       [] {
         // fpc3 gives 3+2 = 5 and pfpc7 gives 9. pfpc8 is past unit 7, and re0 reaches the last
         // forwarding rule, so both give 0.
         return addr_of("fpc3") + " " + addr_of("pfpc7") + " " + addr_of("pfpc8") + " " +
                addr_of("re0");
       },
       "0x5 0x9 0x0 0x0"},
      {"fpc on model 184 with the control plane",
       {.model = "184", .ints = {{"net.inet.ip_control_plane", 1}}},
       kBasic,
       [] { return addr_of("fpc3"); },
       "0x13"},
      {"cluster-qualified forwarding engine",
       {.model = "22", .caps_group = NMCHASSIS_GROUP_CLUSTER, .cluster_id = 3},
       kBasic,
       [] { return addr_of("node1.fpc2"); },
       hex(2u << 24 | 3u << 20 | 4)},
      {"multichassis chassis forms",
       {.model = "7", .ints = {{"net.tnp.tnp_chassis_id", 1}}},
       "tnp:18 f18\ntnp:40 f40\ntnp:7 f7\n",
       [] { return addr_of("f18") + " " + addr_of("f40") + " " + addr_of("f7"); },
       hex(1u << 24 | 18) + " " + hex(4u << 24 | 16) + " 0x7"},
      {"255 outside a single chassis",
       {.ints = {{"net.tnp.tnp_chassis_id", 1}}},
       kBasic,
       [] { return addr_of("all"); },
       "0xffffffff"},
      {"guest domain 2",
       {.ints = {{"hw.re.sd_psd_id", 2}}},
       kBasic,
       [] { return addr_of("re0") + " " + addr_of("bsys-re0"); },
       hex(kGuest62 | 2u << 8 | 4) + " 0x4"},
      {"short bsys name reads nothing past it", {}, kBasic, [] { return addr_of("bsys"); }, "0x0"},
      {"display on a guest-domain host",
       {.hostname = "gnf1-re0"},
       kBasic,
       [] { return display_of(5); },
       "bsys-re1"},
      {"display on a plain host",
       {.hostname = "router1"},
       kBasic,
       [] { return display_of(5); },
       "re1"},
  };
  // All cases share one root. Each case rewrites the table and every sysctl it uses, and
  // SCOPED_TRACE names the case that fails.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    apply(c.platform, c.table);
    EXPECT_EQ(c.run(), c.want);
    // Removes what this case set, so a following case without those fields sees none. The model is
    // left, because every apply writes it again.
    for (auto [name, v] : c.platform.ints)
      if (name != nullptr)
        sysctl_store_remove(name);
    sysctl_store_remove("hw.re.qhost_capabilities_update");
    sysctl_store_remove("kern.tavix_hostname");
  }
}

// Each malformed line must be dropped without disturbing the lines after it.
TEST_F(TnpHosts, BadLinesAreSkippedWithoutOverRead) {
  std::string table = "tnp:0x4 " + std::string(2000, 'x') + "\n" + // over-long: skipped
                      "tnp:0x5\n" +                                // no name: skipped
                      "tnp:0x6 " + std::string(300, 'n') + "\n" +  // name cut at 255
                      "tnp:zz bad\n" +                             // not an address
                      "tnp:0x7 seven";                             // no final newline
  apply({}, table);
  // The over-long line and the nameless line leave 4 and 5 unknown, so both take the fallback
  // name.
  EXPECT_EQ(name_of(4), "tnp_0x4");
  EXPECT_EQ(name_of(5), "tnp_0x5");
  // Only the first 255 characters of the 300-character name are kept.
  EXPECT_EQ(name_of(6), std::string(255, 'n'));
  // getline still yields the last line even though it has no newline.
  EXPECT_EQ(name_of(7), "seven");
  // Many aliases: what fits is kept, the list stays closed.
  std::string many = "tnp:9 nine";
  // Sixty aliases are more than the alias array holds.
  for (int i = 0; i < 60; ++i)
    many += " alias" + std::to_string(i);
  apply({}, many + "\n");
  struct hostent *h = tnp_hosts_byname("nine");
  ASSERT_NE(h, nullptr);
  int n = 0;
  while (h->h_aliases[n] != nullptr)
    ++n;
  // One slot stays for the closing null, so at most TNP_HOST_ALIASES - 1 aliases are kept.
  EXPECT_EQ(n, TNP_HOST_ALIASES - 1);
  // A successful lookup clears h_errno.
  EXPECT_EQ(h_errno, 0);
  // An empty name is refused with NO_RECOVERY before the table is read.
  EXPECT_EQ(tnp_hosts_byname(""), nullptr);
  EXPECT_EQ(h_errno, NO_RECOVERY);
  int bad = 4;
  // A length of 2 is not an address, so h_errno is set to -1 and no lookup is made.
  EXPECT_EQ(tnp_gethostbyaddr(&bad, 2), nullptr);
  EXPECT_EQ(h_errno, -1);
}

// The system resolver answers from /etc/hosts, replaced by a file of this
// test in a mount namespace of a child process.
TEST_F(TnpHosts, ResolverEntryInASystemDomain) {
  // unshare of a mount namespace and bind mounts both need root.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  root_.write_file("/hosts", "4.0.0.128 re0 master\n4.0.0.129 scc-re0 lcc0-re0\n");
  // The child does the mounts, so /etc/hosts is replaced only in its namespace. It reports each
  // failed step by its exit code, 10 to 14.
  pid_t pid = fork();
  if (pid == 0) {
    std::string hosts = root_.path("/hosts");
    // Making / recursively private first keeps the bind mount from propagating back to the
    // parent's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(10);
    // A system-domain platform with an empty host table, so names come only from the bound hosts
    // file.
    apply({.caps_group = NMCHASSIS_GROUP_SD, .sd_mode = 1}, "");
    const uint8_t re0[] = {4, 0, 0, 128}; // node field 4 in the address word
    struct hostent *h = gethostbyaddr_display(re0, sizeof re0, AF_INET);
    if (h == nullptr)
      _exit(11);
    // Node 4 in a system domain gets "bsys-" before its name, and its alias is appended to the
    // same line.
    if (std::string(h->h_name) != "bsys-re0 master")
      _exit(12);
    // The first alias points into that line at the alias part, with the space included.
    if (h->h_aliases[0] == nullptr || std::string(h->h_aliases[0]) != " master")
      _exit(13);
    // An scc name loses its aliases and stays as it is.
    const uint8_t scc[] = {4, 0, 0, 129};
    h = gethostbyaddr_display(scc, sizeof scc, AF_INET);
    // On this model an "scc" name only loses its aliases, and because it starts with "sc" it is
    // returned before the bsys rewrite.
    if (h == nullptr || std::string(h->h_name) != "scc-re0" || h->h_aliases[0] != nullptr)
      _exit(14);
    _exit(0);
  }
  // The parent passes only when the child exited normally with status 0.
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
