// Test main of libdovar's tests: the program moves into a network namespace
// of its own before any test runs, so the peer's ports (38, 33190, 514) and
// every connection stay inside it; the loopback interface is brought up
// there. Time limits are scaled down through the time seam.
//
// Run as "--dovar-names-child PEER_RE THEN_IF", it is instead a fresh host
// that prints the engine names it forms on the platform in the store (the
// library keeps them for the life of a process, so each platform needs a new
// one).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "dovar_fixture.h"
#include "nmchassis.h"
#include "private_netns.h"
#include "sysroot.h"

namespace {

std::string names_now() {
  const char *mine = DV(re_get_my_full_name)();
  const char *other = DV(re_get_other_full_name)();
  return tavix::dovar_test::cat(mine != nullptr ? mine : "(null)", "/",
                                other != nullptr ? other : "");
}

int names_child(const char *peer_re, const char *then_if) {
  if (vosd_host_init() != 0 || tavix::dovar_test::dovar_handle() == nullptr)
    return 1;
  if (peer_re[0] != '\0')
    vosd_host_set_peer_re_name(peer_re);
  std::string out = names_now();
  if (then_if[0] != '\0') {
    std::ofstream(tavix::sysroot_path(NMCHASSIS_PLATFORM_IF_FILE)) << then_if;
    out.append("|").append(names_now());
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--dovar-names-child") == 0)
    return names_child(argv[2], argv[3]);
  setenv("TAVIX_TIME_SCALE", "0.1", 0); // 10 s handshake: 1 s, loaded CI too
  ::testing::InitGoogleTest(&argc, argv);
  tavix::dovar_test::g_have_netns = tavix::dovar_test::enter_private_netns();
  return RUN_ALL_TESTS();
}
