// Engine names per platform, the node-name hook, and the method selectors
// registered per connection type.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "dovar_fixture.h"
#include "mgmt_sock.h"
#include "nmchassis.h"
#include "platform_hooks.h"
#include "sysctl_store.h"
#include "xmlout.h"

namespace tavix::dovar_test {
namespace {

class NamesTest : public PeerTest {
protected:
  // The names a fresh process forms on the platform now in the store: the
  // library keeps them for the process's life, so each platform is read by a
  // new run of this program (see names_child in main.cpp). then_if: when not
  // empty, the node-virtualisation interface file is rewritten with it and
  // the names read again, after a "|".
  std::string names_in_new_process(const char *peer_re, const char *then_if = "") {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd = cat("'", self, "' --dovar-names-child '", peer_re, "' '", then_if, "'");
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
      EXPECT_EQ(pclose(p), 0) << out;
    }
    return out;
  }
};

TEST_F(NamesTest, PerPlatform) {
  struct Case {
    const char *fixture, *peer_re, *node_virt_if, *then_if, *want;
  } cases[] = {
      {"standalone", "", "", "", "re1/re0"},
      {"lcc", "", "", "", "lcc1-re0/lcc1-re1"},
      {"vc3", "", "", "", "fpc1/"},
      // The other engine's name is the host's peer_re_name.
      {"cluster", "node0", "", "", "node1/node0"},
      // Formed again on every call: the slot change shows at once.
      {"nodevirt", "server0", "server=1\n", "server=0\n", "server1/server0|server0/server0"},
      // The slot cannot be read: "unknown", and nothing is kept.
      {"noslot", "", "", "", "unknown/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fixture);
    std::filesystem::remove_all(root_.path("/var/run/sysctl"));
    std::filesystem::remove_all(root_.path("/var/third-party"));
    if (std::string(c.fixture) == "noslot") {
      root_.write_file("/noslot.sysctl", "hw.product.model string rolm120\n"
                                         "net.tnp.tnp_chassis_id int 0\n");
      char err[256] = "";
      ASSERT_GE(sysctl_fixture_load(root_.path("/noslot.sysctl").c_str(), err, sizeof err), 0)
          << err;
    } else {
      load_platform(c.fixture);
    }
    if (c.node_virt_if[0] != '\0') {
      root_.write_file(NMCHASSIS_PLATFORM_ATTR_FILE, "platform_type=NODE_VIRTUALIZATION\n");
      root_.write_file(NMCHASSIS_PLATFORM_IF_FILE, c.node_virt_if);
    }
    EXPECT_EQ(names_in_new_process(c.peer_re, c.then_if), c.want);
  }
}

// Answers with the value user points at (0: the name below).
int nodename_hook(const char *, void *user, const platform_hook_arg_t *args, size_t nargs,
                  int *result) {
  auto *buf = static_cast<char *>(platform_hook_arg(args, nargs, "my_full_name"));
  auto *size = static_cast<int *>(platform_hook_arg(args, nargs, "my_full_name_siz"));
  if (buf == nullptr || size == nullptr || *size != 85)
    return PLATFORM_HOOK_FAILED;
  std::snprintf(buf, static_cast<size_t>(*size), "%s", "gnf7-re0");
  *result = *static_cast<int *>(user);
  return PLATFORM_HOOK_HANDLED;
}

TEST_F(NamesTest, NodeNameHookAnswersFirst) {
  struct Case {
    int answer;
    const char *want; // NULL: no name; "": a name (kept or formed)
  } cases[] = {
      {0, "gnf7-re0"},
      {-1, nullptr}, // the hook failed
      {3, ""},       // any other answer: the name as without the hook
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    vosd_host_reset();
    int answer = c.answer;
    ASSERT_EQ(platform_hook_register("get_current_nodename", nodename_hook, &answer), 0);
    const char *got = DV(re_get_my_full_name)();
    platform_hook_unregister("get_current_nodename");
    if (c.want == nullptr || c.want[0] != '\0') {
      EXPECT_EQ(got != nullptr ? std::string(got) : "(null)",
                c.want != nullptr ? c.want : "(null)");
    } else {
      EXPECT_NE(got, nullptr);
    }
    EXPECT_EQ(messages().find("re_get_my_full_name(): Failed to get current node name") !=
                  std::string::npos,
              c.answer == -1)
        << messages();
  }
}

TEST_F(NamesTest, SelectorsPerConnectionType) {
  DV(register_rtti_xml_methods)();
  xml_rtti_selector_t send = xml_set_rtti_send_metod(nullptr);
  xml_rtti_selector_t get = xml_set_rtti_get_method(nullptr);
  xml_rtti_selector_t eof = xml_set_rtti_eof_method(nullptr);
  ASSERT_NE(send, nullptr);
  // A management-socket connection (type word 0) over a socket pair; the
  // test is the far end, fd.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int fd = sv[1];
  mgmt_sock_t *sock = mgmt_sock_fdopen(sv[0], 0);
  ASSERT_NE(sock, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  void *peer = mgmt_peer_create(fdopen(fds[0], "r"), fdopen(fds[1], "w"), "p", 0);
  ASSERT_NE(peer, nullptr);

  // The socket's methods are the library's own functions of the slots'
  // types, not the host's, which take a mgmt_sock_t *: the session helpers
  // call them as xml_send_method_t, xml_reader_t and xml_eof_method_t ...
  void *sock_send = send(sock), *sock_get = get(sock), *sock_eof = eof(sock);
  ASSERT_NE(sock_send, nullptr);
  ASSERT_NE(sock_get, nullptr);
  ASSERT_NE(sock_eof, nullptr);
  EXPECT_NE(sock_send, reinterpret_cast<void *>(&ms_peer_send_line));
  EXPECT_NE(sock_get, reinterpret_cast<void *>(&mgmt_sock_get_xml));
  EXPECT_NE(sock_eof, reinterpret_cast<void *>(&mgmt_sock_xml_eof));
  // ... and they read, send and test the end of input on the connection.
  const char kIn[] = "<rpc>";
  ASSERT_EQ(write(fd, kIn, sizeof kIn - 1), static_cast<ssize_t>(sizeof kIn - 1));
  shutdown(fd, SHUT_WR);
  int type = 0;
  char *text = nullptr, *rest = nullptr;
  ASSERT_EQ(reinterpret_cast<xml_reader_t>(sock_get)(sock, &type, &text, &rest), 1);
  EXPECT_EQ(type, XML_TOKEN_START);
  EXPECT_STREQ(text, "rpc");
  EXPECT_EQ(reinterpret_cast<xml_eof_method_t>(sock_eof)(sock), 0);
  EXPECT_EQ(reinterpret_cast<xml_reader_t>(sock_get)(sock, &type, &text, &rest), 0);
  EXPECT_NE(reinterpret_cast<xml_eof_method_t>(sock_eof)(sock), 0);
  const char kOut[] = "line 100%\r\n";
  EXPECT_EQ(reinterpret_cast<xml_send_method_t>(sock_send)(sock, "%s %d%%", "line", 100),
            static_cast<int>(sizeof kOut - 1));
  char got[64] = "";
  EXPECT_EQ(read(fd, got, sizeof got - 1), static_cast<ssize_t>(sizeof kOut - 1));
  EXPECT_STREQ(got, kOut);

  // A management peer's methods are the host's own: they have the types.
  EXPECT_EQ(send(peer), reinterpret_cast<void *>(&mgmt_peer_send_line));
  EXPECT_EQ(get(peer), reinterpret_cast<void *>(&mgmt_peer_get_xml));
  EXPECT_EQ(eof(peer), reinterpret_cast<void *>(&mgmt_peer_eof));
  EXPECT_EQ(send(nullptr), nullptr);
  EXPECT_EQ(get(nullptr), nullptr);
  mgmt_peer_close(peer);
  mgmt_sock_close(sock, 0);
  close(fd);
}

} // namespace
} // namespace tavix::dovar_test
