// Engine names per platform, the node-name hook, and the method selectors
// registered per connection type.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "dovar_fixture.h"
#include "mgmt_sock.h"
#include "platform_hooks.h"

extern "C" void platform_info_reset_for_test(void);

namespace dovartest {
namespace {

class NamesTest : public PeerTest {};

TEST_F(NamesTest, PerPlatform) {
  struct Case {
    const char *fixture, *mine, *other;
  } cases[] = {
      {"standalone", "re1", "re0"},
      {"lcc", "lcc1-re0", "lcc1-re1"},
      {"vc3", "fpc1", ""},
      {"cluster", "node1", "node0"}, // the other one: the host's peer_re_name
  };
  vosd_host_set_peer_re_name("node0");
  // The names are kept for the process's life: each platform in a child.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    std::filesystem::remove_all(root_.path("/var/run/sysctl"));
    load_platform(c.fixture);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char *mine = DV(re_get_my_full_name)();
      const char *other = DV(re_get_other_full_name)();
      std::string text = cat(mine != nullptr ? mine : "(null)", "/", other != nullptr ? other : "");
      (void)!write(fds[1], text.data(), text.size());
      _exit(0);
    }
    close(fds[1]);
    char buf[256] = "";
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::printf("%s: %s\n", c.fixture, got.c_str());
    EXPECT_EQ(got, cat(c.mine, "/", c.other));
  }
}

int nodename_hook(const char *, void *, const platform_hook_arg_t *args, size_t nargs,
                  int *result) {
  auto *buf = static_cast<char *>(platform_hook_arg(args, nargs, "my_full_name"));
  auto *size = static_cast<int *>(platform_hook_arg(args, nargs, "my_full_name_siz"));
  if (buf == nullptr || size == nullptr || *size != 85)
    return PLATFORM_HOOK_FAILED;
  std::snprintf(buf, static_cast<size_t>(*size), "%s", "gnf7-re0");
  *result = 0;
  return PLATFORM_HOOK_HANDLED;
}

TEST_F(NamesTest, NodeNameHookAnswersFirst) {
  ASSERT_EQ(platform_hook_register("get_current_nodename", nodename_hook, nullptr), 0);
  EXPECT_STREQ(DV(re_get_my_full_name)(), "gnf7-re0");
  platform_hook_unregister("get_current_nodename");
}

TEST_F(NamesTest, SelectorsPerConnectionType) {
  DV(register_rtti_xml_methods)();
  xml_rtti_selector_t send = xml_set_rtti_send_metod(nullptr);
  xml_rtti_selector_t get = xml_set_rtti_get_method(nullptr);
  xml_rtti_selector_t eof = xml_set_rtti_eof_method(nullptr);
  ASSERT_NE(send, nullptr);
  mgmt_sock_t sock{}; // type word 0: a management-socket connection
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  void *peer = mgmt_peer_create(fdopen(fds[0], "r"), fdopen(fds[1], "w"), "p", 0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(send(&sock), reinterpret_cast<void *>(&ms_peer_send_line));
  EXPECT_EQ(get(&sock), reinterpret_cast<void *>(&mgmt_sock_get_xml));
  EXPECT_EQ(eof(&sock), reinterpret_cast<void *>(&mgmt_sock_xml_eof));
  EXPECT_EQ(send(peer), reinterpret_cast<void *>(&mgmt_peer_send_line));
  EXPECT_EQ(get(peer), reinterpret_cast<void *>(&mgmt_peer_get_xml));
  EXPECT_EQ(eof(peer), reinterpret_cast<void *>(&mgmt_peer_eof));
  EXPECT_EQ(send(nullptr), nullptr);
  EXPECT_EQ(get(nullptr), nullptr);
  mgmt_peer_close(peer);
}

} // namespace
} // namespace dovartest
