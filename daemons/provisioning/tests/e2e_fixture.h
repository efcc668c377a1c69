// orben as a process in a temporary system root (testing/orben-root): the
// stand-ins, sample "/etc/orben/" files and the test CA installed, the
// configuration written by the config writer, the platform identity in the
// sysctl store, and the scripted bootstrap servers. The daemon runs with the
// time seam scaled down, so its fixed waits take a fraction of a second.
#ifndef TAVIX_DAEMONS_PROVISIONING_TESTS_E2E_FIXTURE_H
#define TAVIX_DAEMONS_PROVISIONING_TESTS_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "log_capture.h"
#include "orbsrv_fixture.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace tavix::orben_e2e {

using namespace std::chrono_literals;
using tavix::testing::LogCapture;
using tavix::testing::OrbsrvProcess;
using tavix::testing::OrbsrvRequest;

constexpr const char *kSerial = "SN0001";
constexpr const char *kOldVersion = "25.1R1.1";
constexpr const char *kNewVersion = "26.1R2.3";
constexpr const char *kImageName = "tavix-arm-32-26.1R2.3-signed.tgz";
constexpr size_t kImageBytes = 300000;
// The time seam's scale for the daemon: its 10 s retry takes half a second.
constexpr const char *kTimeScale = "0.05";

// Lower-case hex MD5 of the image the scripted server generates (byte i is
// i mod 256).
inline std::string image_md5(size_t size = kImageBytes) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>(i & 0xff);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i)
    hex.append(1, kHex[digest[i] >> 4]).append(1, kHex[digest[i] & 0xf]);
  return hex;
}

inline std::string base64(const std::string &text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// JSON text of a string (for scenarios).
inline std::string json(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out.append(1, '\\').append(1, c);
    else if (c == '\n')
      out.append("\\n");
    else
      out.append(1, c);
  }
  out.append("\"");
  return out;
}

// What a notification POST names (its notification-type), or "".
inline std::string notification_type(const OrbsrvRequest &r) {
  if (!r.xml)
    return "";
  // Tags carry the body's namespace ("{ns}notification-type").
  const std::string name = "notification-type";
  for (const auto &c : r.xml->children) {
    if (c.tag.size() >= name.size() &&
        c.tag.compare(c.tag.size() - name.size(), name.size(), name) == 0)
      return c.text ? *c.text : "";
  }
  return "";
}

class OrbenProcess : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    std::string cmd = std::string("sh ").append(ORBEN_ROOT_SCRIPT).append(" ");
    cmd.append(root_.dir()).append(" ").append(CLI_BIN).append(" ").append(VOSD_BIN).append(" ");
    cmd.append(tavix::testing::orbsrv_ca_file("ca1.crt"));
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(run_writer("schema"), 0);
    events_ = root_.path("/var/log/events");
    set_sysctl("hw.chassis.serialid", kSerial);
    set_version(kOldVersion);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  static void set_sysctl(const char *name, const std::string &value) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_STRING, value.c_str(), value.size() + 1, 0), 0);
  }
  // The running image's version, as the kernel reports it.
  static void set_version(const std::string &version) {
    set_sysctl("kern.version", std::string("tavix ").append(version).append(" build"));
  }
  int run_writer(const std::string &args) {
    std::string cmd = std::string(CONFIG_WRITER_BIN).append(" ").append(args);
    return std::system(cmd.c_str());
  }
  // Commits the configuration: tracing on, then the statements.
  void configure(const std::string &statements) {
    root_.write_file("/config.set",
                     std::string("set system orben traceoptions flag all\n").append(statements));
    ASSERT_EQ(run_writer(std::string("config --committed ").append(root_.path("/config.set"))), 0);
  }
  // The first server's configuration line.
  static std::string server_line(const OrbsrvProcess &srv) {
    return std::string("set system orben server ").append(srv.url()).append("\n");
  }
  // Scenario answers of the stand-in command-line program (replaces the
  // default the root was made with).
  void cli_scenario(const std::string &text) {
    root_.write_file("/etc/stand-in/cli.scenario", text);
  }

  void start() {
    ASSERT_LE(pid_, 0) << "orben is running already";
    std::string capture = std::string("TAVIX_LOG_CAPTURE=").append(events_);
    std::string scale = std::string("TAVIX_TIME_SCALE=") + kTimeScale;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      putenv(capture.data());
      putenv(scale.data());
      execl(ORBEN_BIN, ORBEN_BIN, "-N", nullptr);
      _exit(127);
    }
  }
  // Waits for the daemon to end; its exit status (128 + signal), or -1 when
  // it still runs after the time (then it is killed).
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    int st = 0;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  // SIGTERM; the exit status.
  int stop() {
    if (pid_ <= 0)
      return -1;
    kill(pid_, SIGTERM);
    return wait_exit();
  }

  // Events the daemon logged whose text holds needle.
  int count(const std::string &needle) const {
    int n = 0;
    for (const auto &r : LogCapture::read_file(events_))
      if (r.message.find(needle) != std::string::npos)
        ++n;
    return n;
  }
  bool wait_for(const std::string &needle, int n = 1, std::chrono::milliseconds limit = 30s) const {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
      if (count(needle) >= n)
        return true;
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto &r : LogCapture::read_file(events_))
      out.append(r.message).append("\n");
    return out;
  }
  // The state the daemon ended in, as its terminate action reports it
  // ("Got SIGTERM, Current state -NAME-"); "" when it has not.
  std::string final_state() const {
    std::string last;
    const std::string key = "Got SIGTERM, current state -";
    for (const auto &r : LogCapture::read_file(events_)) {
      size_t at = r.message.find(key);
      if (at != std::string::npos) {
        at += key.size();
        last = r.message.substr(at, r.message.find('-', at) - at);
      }
    }
    return last;
  }
  // The stand-in command-line program's calls: the command text of each
  // (the words after "-c").
  std::vector<std::string> cli_commands() const {
    std::vector<std::string> out;
    std::string log = root_.read_file("/var/log/stand-in/cli.log");
    const std::string key = "\"-c\",\"";
    for (size_t at = 0; (at = log.find(key, at)) != std::string::npos;) {
      at += key.size();
      size_t end = log.find("\"", at);
      out.push_back(log.substr(at, end - at));
    }
    return out;
  }
  bool has_state_file() const {
    return access(root_.path("/var/tmp/orben/orbend.state").c_str(), F_OK) == 0;
  }

  std::string events_;
  pid_t pid_ = -1;
};

// A route list of a scenario: "KEY": [answers].
inline std::string route(const std::string &key, const std::string &answers) {
  return json(key) + ": [" + answers + "]";
}
inline std::string scenario(const std::vector<std::string> &routes) {
  std::string s = "{\"routes\": {";
  for (size_t i = 0; i < routes.size(); ++i)
    s.append(i ? ", " : "").append(routes[i]);
  return s.append("}}");
}
inline std::string ok_body(const std::string &body) {
  return "{\"status\": 200, \"headers\": {\"Content-Type\": \"application/xml\"}, \"body\": " +
         json(body) + "}";
}

constexpr const char *kBootstrapPath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001";
constexpr const char *kNotifyPath =
    "/restconf/data/veltrin-zerotouch-bootstrap-server:devices/device=SN0001/notification";
constexpr const char *kImagePath = "/images/tavix.tgz";

// The onboarding answer: pre-script, post-script, a configuration and the
// new image (any part may be left out).
struct Onboarding {
  bool pre_script = true;
  bool post_script = true;
  bool configuration = true;
  bool image = true;
  std::string md5 = image_md5();
};

inline std::string onboarding_xml(const Onboarding &ob) {
  std::string x = "<onboarding-information>";
  if (ob.image)
    x.append("<boot-image><name>")
        .append(kImageName)
        .append("</name><md5>")
        .append(ob.md5)
        .append("</md5><path>images/tavix.tgz</path></boot-image>");
  if (ob.pre_script)
    x.append("<pre-configuration-script>")
        .append(base64("#!/bin/sh\necho pre-script >\"$TAVIX_ROOT/pre-script.marker\"\n"))
        .append("</pre-configuration-script>");
  if (ob.configuration)
    x.append("<configuration><config><configuration><system><host-name>zt-switch</host-name>"
             "</system></configuration></config></configuration>");
  if (ob.post_script)
    x.append("<post-configuration-script>")
        .append(base64("#!/bin/sh\necho post-script >\"$TAVIX_ROOT/post-script.marker\"\n"))
        .append("</post-configuration-script>");
  return x.append("</onboarding-information>");
}

// The second server's routes: onboarding, image and notifications.
inline std::string onboarding_scenario(const Onboarding &ob, std::string image_answers = "",
                                       const std::string &post_answers = "{\"status\": 200}") {
  if (image_answers.empty())
    image_answers =
        std::string("{\"image_bytes\": ").append(std::to_string(kImageBytes)).append("}");
  return scenario({route(std::string("GET ") + kBootstrapPath, ok_body(onboarding_xml(ob))),
                   route(std::string("GET ") + kImagePath, image_answers),
                   route("POST *", post_answers)});
}

// The first server only redirects to the second, naming CA2 as its anchor.
inline std::string redirect_scenario(const OrbsrvProcess &second) {
  std::string body = "<output><redirect-information><bootstrap-server><address>https://127.0.0.2";
  body.append("</address><port>")
      .append(std::to_string(second.port()))
      .append("</port><trust-anchor>")
      .append(tavix::testing::orbsrv_ca_text("ca2.b64"))
      .append("</trust-anchor></bootstrap-server></redirect-information></output>");
  return scenario({route(std::string("GET ") + kBootstrapPath, ok_body(body))});
}

// "METHOD address path [type]" lines of a server's log.
inline std::vector<std::string> request_lines(const OrbsrvProcess &srv) {
  std::vector<std::string> out;
  for (const auto &r : srv.requests()) {
    std::string line = r.method + " " + r.address + " " + r.path;
    std::string type = notification_type(r);
    if (!type.empty())
      line.append(" ").append(type);
    out.push_back(line);
  }
  return out;
}

} // namespace tavix::orben_e2e

#endif
