// Fixture of the forwarding tests: several other engines at once. Each
// engine is vosd in peer mode bound to its own loopback address (127.0.0.N)
// of the test's network namespace, with a system root and a log of its own;
// the engines' names reach those addresses through the host table
// ("/etc/tnp.hosts") and the host's "re_address" hook.
//
// Commands are the host's parsed-command records over objects the object
// store wrote to a committed configuration file (list "cmd" of the test
// schema), so the access API's readers answer the targeting arguments as
// they do in the daemon.
#ifndef TAVIX_LIB_PEER_RE_TESTS_ENGINES_FIXTURE_H
#define TAVIX_LIB_PEER_RE_TESTS_ENGINES_FIXTURE_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dovar_fixture.h"

namespace tavix::dovar_test {

class EnginesTest : public PeerTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine name (an entry of the host table) with these scenario
  // lines; waits until it listens.
  void start_engine(const std::string &name, const std::vector<std::string> &scenario = {});
  // The engine's logged requests after the credentials, without the session
  // end.
  std::vector<std::string> engine_requests(const std::string &name) const;
  // Every "REQ" line of the engine, in order.
  std::vector<std::string> engine_log(const std::string &name) const;
  std::string engine_root(const std::string &name) const;
  // Waits (up to 5 s) until a logged request of the engine contains needle.
  bool wait_engine_log(const std::string &name, const std::string &needle) const;
  // "<engine> REQ|ANSWER forwarded" lines of every engine, in the order the
  // engines received and answered forwarded commands.
  std::vector<std::string> order() const;
  // This engine's name, as the daemon's "get_current_nodename" hook gives it.
  // ("re1" unless set.)
  void set_my_name(const std::string &name);
  // Runs fn in a child process and returns its result (0..255, -1 when it
  // died): operations that form the engines' names from the platform, which
  // libdovar keeps for the process's life.
  int in_child(const std::function<int()> &fn);
  // Makes every connection attempt use internal TCP (the internal network's
  // other transports do not exist here) on a switch chassis.
  void iri_only();
  // Engine names resolve straight to their table addresses ("re_address"),
  // on platforms whose host names the stand-in host table does not resolve;
  // other names reach re0.
  void direct_addresses();

  // A command typed as text with these arguments (name, value; "" for a
  // toggle), committed with gnfs network slices (ids), and opened. The
  // record stays valid until the next call.
  vosd_command_t *command(const std::string &text,
                          const std::vector<std::pair<std::string, std::string>> &args,
                          const std::vector<int> &gnfs = {});

private:
  void close_command();

  std::map<std::string, pid_t> engines_;
  vosd_command_t *cmd_ = nullptr;
  void *obj_ = nullptr;
  bool db_open_ = false;
};

} // namespace tavix::dovar_test

#endif
