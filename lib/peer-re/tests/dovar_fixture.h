// Fixture of libdovar's tests: the test program is the host (it exports the
// host interface and loads libdovar by name), and the other routing engine is
// vosd in peer mode, started in the network namespace the test program made
// for itself (main.cpp), under a system root of its own. The peer logs every
// request it gets; tests compare the log with the texts the requests must
// have.
#ifndef TAVIX_LIB_PEER_RE_TESTS_DOVAR_FIXTURE_H
#define TAVIX_LIB_PEER_RE_TESTS_DOVAR_FIXTURE_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "dovar.h"
#include "temp_root.h"
#include "vosd_host.h"

namespace tavix::dovar_test {

// Joins texts by appending ("literal" + string misleads g++ 12 at -O3).
template <typename... T> std::string cat(const T &...parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// Set by main: the test runs in a network namespace of its own.
extern bool g_have_netns;

// The library's exported function of that name, typed as its declaration.
#define DV(name) (tavix::dovar_test::sym<decltype(&::name)>(#name))
void *dovar_handle();
template <typename F> F sym(const char *name) {
  return reinterpret_cast<F>(dlsym(dovar_handle(), name));
}

class PeerTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the peer with these scenario lines; waits until it listens.
  void start_peer(const std::vector<std::string> &scenario = {});
  void stop_peer();
  // The peer's log lines that start with prefix ("REQ ", "HELLO", "RCMD").
  std::vector<std::string> log_lines(const std::string &prefix = "REQ ") const;
  // Waits (up to 5 s) until count logged requests contain needle.
  bool wait_log(const std::string &needle, size_t count = 1) const;
  // Connects to re0 (the peer); fails the test when it cannot.
  void *connect_re0();
  std::string messages() const { return vosd_host_messages(); }
  std::string output() const { return vosd_host_output(); }
  std::string progress() const { return vosd_host_progress(); }
  // A file under the peer's root.
  std::string peer_path(const std::string &sys_path) const;
  // Loads a platform fixture of the platform-identity tests.
  void load_platform(const std::string &name);
  // For a case that checks the engine names libdovar forms itself. It keeps
  // them for the life of a process, and a name the node-name hook answers
  // later is kept in their place (other cases answer names of their own), so
  // neither this process nor a child forked from it is sure to form them
  // afresh. Runs this case alone in a new run of this program (its output
  // goes beside this run's) and returns false, failing here when it fails
  // there; in that run, returns true and the case goes on with its checks.
  bool in_new_process();

  pid_t peer_ = -1;
  std::string peer_root_;
};

} // namespace tavix::dovar_test

#endif
