// The fixture of libdovar's tests (see dovar_fixture.h).
#include "dovar_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform_info.h"
#include "sysctl_store.h"
#include "tnp_hosts.h"

namespace tavix::dovar_test {

// PeerTest::SetUp skips every case while this is false, so a run without its own namespace reports
// skips instead of failures.
bool g_have_netns;

namespace {
// Names the one case a new run of the program is for (see in_new_process).
constexpr const char *kOwnRun = "DOVAR_TEST_OWN_RUN";
} // namespace

void *dovar_handle() {
  // The handle comes from a function-local static, so the library is loaded on the first call only
  // and every DV lookup in the process uses that same handle; a null result stays null for the
  // process's life.
  static void *h = vosd_host_load_dovar();
  return h;
}

void PeerTest::SetUp() {
  if (!g_have_netns)
    GTEST_SKIP() << "needs a network namespace of its own (root)";
  ASSERT_EQ(vosd_host_init(), 0);
  ASSERT_NE(dovar_handle(), nullptr);
  platform_info_reset_for_test();
  tnp_hosts_reset_caches();
  // Every case starts from a two-engine table, re0 and re1; the cache reset just above makes the
  // next host lookup read this file.
  root_.write_file("/etc/tnp.hosts", "tnp:0x4 re0\ntnp:0x5 re1\n");
  load_platform("standalone");
  // peer_root_ becomes the peer's TAVIX_ROOT in start_peer, and peer_path maps system paths into
  // it; its var/tmp holds the rule files start_peer removes.
  peer_root_ = root_.path("/peer");
  std::filesystem::create_directories(peer_root_ + "/var/tmp");
  std::filesystem::create_directories(root_.path("/var/run"));
  std::filesystem::create_directories(root_.path("/var/db"));
  // State the library kept from an earlier case is cleared through its own exports before any case
  // runs.
  DV(clear_auth_env)();
  DV(clear_other_re_url)();
}

void PeerTest::TearDown() {
  // stop_peer returns at once when no peer was started (peer_ is -1).
  stop_peer();
  platform_info_reset_for_test();
}

void PeerTest::load_platform(const std::string &name) {
  char err[256] = "";
  // Only "standalone" is read from DOVAR_FIXTURES; any other name, e.g. "scc", becomes
  // DOVAR_PLATFORM_FIXTURES + "/scc.sysctl".
  std::string dir = name == "standalone" ? DOVAR_FIXTURES : DOVAR_PLATFORM_FIXTURES;
  std::string path = cat(dir, "/", name, ".sysctl");
  // A negative return fails the case with the loader's message from err; the ASSERT returns from
  // this helper only.
  ASSERT_GE(sysctl_fixture_load(path.c_str(), err, sizeof err), 0) << err;
  // The reset follows the load so the next platform query reads the new values.
  platform_info_reset_for_test();
}

bool PeerTest::in_new_process() {
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = cat(std::string(t->test_suite_name()), ".", std::string(t->name()));
  const char *mark = std::getenv(kOwnRun);
  // Only a mark holding exactly this case's full name means "this is the new run"; a mark naming
  // another case is ignored.
  if (mark != nullptr && name == mark)
    return true;
  // The new run writes its results beside this run's; no shell is involved.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + name;
  // Buffered output is flushed before the fork so the child does not print it a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kOwnRun, name.c_str(), 1);
    char *argv[] = {self.data(), filter.data(), nullptr};
    execv(self.c_str(), argv);
    // Status 127 reports a failed exec to the waiting parent.
    _exit(127);
  }
  // If fork failed, status stays -1 and the expectation fails on pid; a non-zero exit or a death
  // by signal fails it too.
  int status = -1;
  if (pid > 0)
    waitpid(pid, &status, 0);
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the case failed in a new run of the program (its output is above); wait status "
      << status;
  return false;
}

std::string PeerTest::peer_path(const std::string &sys_path) const {
  return peer_root_ + sys_path;
}

void PeerTest::start_peer(const std::vector<std::string> &scenario) {
  std::string scen = root_.path("/peer.scenario");
  {
    // The braces close the stream, so the scenario is on disk before the peer reads it.
    std::ofstream f(scen);
    for (const std::string &l : scenario)
      f << l << "\n";
  }
  std::string log = root_.path("/peer.log");
  std::remove(log.c_str());    // a new log: "READY" must be this peer's
  for (int i = 0; i < 16; ++i) // the rules' use counts of an earlier peer
    std::remove(peer_path(cat("/var/tmp/peer-rule-", std::to_string(i))).c_str());
  peer_ = fork();
  ASSERT_GE(peer_, 0);
  if (peer_ == 0) {
    // Both parent and child set the group, so it exists whichever runs first, and stop_peer can
    // kill it by its negative id.
    setpgid(0, 0);
    setenv("TAVIX_ROOT", peer_root_.c_str(), 1);
    execl(DOVAR_VOSD, "vosd", "--peer", "--log", log.c_str(), "--scenario", scen.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(peer_, peer_);
  // 500 polls of 10 ms give the peer about 5 s.
  for (int i = 0; i < 500; ++i) {
    if (!log_lines("READY").empty())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // FAIL returns from this function only; peer_ still holds the pid, so TearDown kills it.
  FAIL() << "the peer did not start";
}

void PeerTest::stop_peer() {
  if (peer_ <= 0)
    return;
  kill(-peer_, SIGKILL); // the peer's own process group: it and its session children
  waitpid(peer_, nullptr, 0);
  // Setting -1 makes a second call, such as the one in TearDown, do nothing.
  peer_ = -1;
}

// The log is read again from the start on each call, and the prefix is cut off each matching line:
// "REQ <rpc/>" with prefix "REQ " gives "<rpc/>". A missing log gives an empty list.
std::vector<std::string> PeerTest::log_lines(const std::string &prefix) const {
  std::vector<std::string> out;
  std::ifstream f(root_.path("/peer.log"));
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, prefix.size(), prefix) == 0)
      out.push_back(line.substr(prefix.size()));
  return out;
}

bool PeerTest::wait_log(const std::string &needle, size_t count) const {
  for (int i = 0; i < 500; ++i) {
    size_t seen = 0;
    for (const std::string &l : log_lines())
      if (l.find(needle) != std::string::npos && ++seen == count)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void *PeerTest::connect_re0() {
  void *peer = nullptr;
  // EXPECT rather than ASSERT: the failure is recorded with the host's messages, and null is
  // returned for the caller to check.
  EXPECT_EQ(DV(re_connect)(&peer, "re0"), 0) << messages();
  return peer;
}

} // namespace tavix::dovar_test
