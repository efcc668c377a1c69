// Runs the scripted provisioning server (orbsrv.py) for a test and reads its
// request log back. One OrbsrvProcess is one server process on one address;
// the process is stopped (SIGTERM, then waited for) when the object goes, and
// stops by itself when the test process ends without destroying the object
// (an abort, a kill).
// The test certificates are made once per test binary with make-test-ca.sh.
#ifndef TAVIX_TESTING_BOOTSTRAP_SERVER_ORBSRV_FIXTURE_H
#define TAVIX_TESTING_BOOTSTRAP_SERVER_ORBSRV_FIXTURE_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix::testing {

// The directory holding the test certificates (see make-test-ca.sh for the
// files); made on the first call, removed at process exit.
const std::string &orbsrv_ca_dir();
// Path of one file of that directory ("ca1.crt").
std::string orbsrv_ca_file(const std::string &name);
// Content of a file of that directory.
std::string orbsrv_ca_text(const std::string &name);

// An XML element as the server parsed it from a POST body.
struct OrbsrvXml {
  std::string tag;
  std::map<std::string, std::string> attrib;
  std::optional<std::string> text;
  std::vector<OrbsrvXml> children;
  // The first child with this tag, or nullptr.
  const OrbsrvXml *child(const std::string &tag_name) const;
};

// One logged request.
struct OrbsrvRequest {
  std::string address;
  std::string method;
  std::string path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::map<std::string, std::string> headers;
  std::string body;
  std::optional<OrbsrvXml> xml; // POST bodies that parsed
  bool has_header(const std::string &name) const;
  std::string header(const std::string &name) const; // "" when absent
};

class OrbsrvProcess {
public:
  struct Options {
    std::string address = "127.0.0.1";
    // Certificate and key file names inside orbsrv_ca_dir(); empty: plain HTTP.
    std::string cert = "srv1.crt";
    std::string key = "srv1.key";
  };
  // Starts the server in a fresh directory under work_dir with the scenario
  // (JSON text, see orbsrv.py). Fails the calling test when it cannot start.
  OrbsrvProcess(const std::string &work_dir, const Options &options, const std::string &scenario);
  ~OrbsrvProcess();
  OrbsrvProcess(const OrbsrvProcess &) = delete;
  OrbsrvProcess &operator=(const OrbsrvProcess &) = delete;

  bool running() const { return pid_ > 0 && port_ > 0; }
  // The server's process id (-1 when it did not start).
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "https://<address>:<port>" (or "http://" without TLS).
  std::string url() const;
  // "<address>:<port>", without a scheme.
  std::string host_port() const;
  // Replaces the scenario; every route starts again at its first answer.
  void set_scenario(const std::string &scenario);
  // Every request logged so far, in arrival order.
  std::vector<OrbsrvRequest> requests() const;
  void clear_log();

private:
  std::string dir_;
  Options options_;
  pid_t pid_ = -1;
  int port_ = 0;
  // Write end of the pipe the server watches: its closing stops the server.
  int life_fd_ = -1;
};

} // namespace tavix::testing

#endif
