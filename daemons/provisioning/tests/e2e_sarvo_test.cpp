// A whole bootstrap on a SARVO platform with provisioning LEDs, with orben as
// a process: the platform chosen from the sysctl and platform stores, the
// name server, DHCP server and web management set up for the laptop, a first
// server that does not know the device, a second that asks for an activation
// code (entered on the management socket), the configuration steered to the
// operating-system guest, "bootstrap-complete", the clean-up and SIGTERM. The
// LED driver's view, the record "orbend-led-state" of the routing-socket
// store, is read after every routing-socket call orben makes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "cli_standin_fixture.h"
#include "e2e_fixture.h"
#include "led_state_tlv.h"
#include "mgmt_line_client.h"
#include "orbend.h"
#include "pvidb.h"
#include "rtslib.h"
#include <tavix/base/eintr.h>

using namespace tavix::orben;

namespace {

using namespace tavix::orben_e2e;
namespace tt = tavix::testing;

constexpr const char *kLedKey = "orbend-led-state";
constexpr const char *kCode = "sarvo-code-42";
// No record.
constexpr int kNoRecord = -1;

// The state in the LED record as the LED driver decodes it, or kNoRecord.
int published_led() {
  uint8_t blob[64];
  uint16_t user = 0;
  uint32_t cls = 0;
  long n = rtslib_gencfg_read(kLedKey, blob, sizeof blob, &user, &cls);
  if (n < 0)
    return kNoRecord;
  EXPECT_EQ(user, 94);
  EXPECT_EQ(cls, 10u);
  orbend_msg_led_state m{};
  EXPECT_EQ(tlv_decode_orbend_msg_led_state_0(blob, static_cast<size_t>(n), &m), 0);
  return static_cast<int>(m.led_state);
}

// Reads the LED record between orben's routing-socket calls. The store's
// library reads its error script (RTSLIB_ERROR_SCRIPT) at the start of every
// call (open, add, change, delete); made a FIFO here, that read waits for the
// gate to open the other end, and the call goes on only once the gate has
// closed it again (the script is empty: no error). A writer's open also
// returns while an earlier call still has its read end, so each session
// holds the store's lock (which an add, change or delete holds from its
// check to its rename) from before the read of the record until after the
// close: no call can change the record during a session, and a call can only
// start, and so be let through, once the call before it has finished. Every
// record orben leaves is thus read before the next call changes it; a call
// may be seen more than once.
class LedGate {
public:
  explicit LedGate(const tt::TempRoot &root)
      : fifo_(root.path(RTSLIB_ERROR_SCRIPT)),
        lock_(root.path(std::string(RTSLIB_GENCFG_DIR) + ".lock")) {
    root.mkdirs(RTSLIB_GENCFG_DIR);
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0) << fifo_ << ": " << std::strerror(errno);
    thread_ = std::thread([this] { serve(); });
  }
  ~LedGate() { stop(); }
  LedGate(const LedGate &) = delete;
  LedGate &operator=(const LedGate &) = delete;

  // Ends the serving; orben must be gone (a later call of it would wait).
  void stop() {
    if (!thread_.joinable())
      return;
    stopping_ = true;
    // A reader of our own lets the thread's open of the write end return.
    int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0)
      close(fd);
    unlink(fifo_.c_str());
  }
  // The record as it stood at each call, in order.
  std::vector<int> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

private:
  void serve() {
    for (;;) {
      int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 && errno == EINTR)
        continue;
      if (stopping_ || fd < 0) {
        if (fd >= 0)
          close(fd);
        return;
      }
      int lock = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(lock, 0) << lock_ << ": " << std::strerror(errno);
      EXPECT_EQ(tavix::base::flock_retry(lock, LOCK_EX), 0);
      int led = published_led();
      {
        std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back(led);
      }
      close(fd);
      close(lock);
      // An earlier call may still hold its read end: give it time to see
      // the end of the script rather than open again at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string fifo_;
  std::string lock_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> seen_;
  std::thread thread_;
};

// The states in the order they were shown: repeats of one state merged, and
// each further activation poll (LED 1 while the code is tried, then 4 again)
// folded into the wait it repeats.
std::vector<int> led_sequence(const std::vector<int> &seen) {
  std::vector<int> out;
  for (int s : seen) {
    if (out.empty() || out.back() != s)
      out.push_back(s);
    size_t n = out.size();
    if (n >= 3 && out[n - 1] == ORBEND_LED_AMBER_GREEN && out[n - 2] == ORBEND_LED_GREEN_BLINK &&
        out[n - 3] == ORBEND_LED_AMBER_GREEN)
      out.resize(n - 2);
  }
  return out;
}

class SarvoBootstrap : public OrbenProcess {
protected:
  void SetUp() override {
    OrbenProcess::SetUp();
    // The attribute-driven model, a SARVO host, provisioning LEDs.
    set_sysctl("hw.product.model", "zev");
    set_sysctl("hw.product.pvi_model", "sarvo3-ns");
    struct Flag {
      const char *name;
      int32_t value;
    } flags[] = {{"orbend.aiu_supported", 0},
                 {"orbend.vistane_supported", 1},
                 {"orbend.is_nrvn", 0},
                 {"orbend.orb_led_supported", 1}};
    for (const Flag &f : flags)
      ASSERT_EQ(pvidb_set_value(f.name, SYSCTL_KIND_INT, &f.value, sizeof f.value), 0) << f.name;
    for (const char *dir : {"orbend.persistent_dir", "orbend.image_dir"})
      ASSERT_EQ(pvidb_set_value(dir, SYSCTL_KIND_STRING, "/var/tmp/orben/", 16), 0) << dir;
    // The files the SARVO set commits for the laptop's access and its removal.
    for (const char *file : {"orbend_dhcp_server_cfg_sarvo3.xml", "orbend_dhcp_cleanup_cfg.xml",
                             "orbend_web_mgmt_cfg_cleanup.xml", "orbend_named.conf"})
      root_.write_file(std::string("/etc/orben/") + file,
                       "<configuration><system/></configuration>\n");
    tt::install_standin(root_, "/usr/sbin/named");
    tt::standin_scenario(root_, "named", "match *\nuntil-signal\n");
    cli_scenario("match show version\n"
                 "out Hostname: sarvo\n"
                 "out Tavix: 25.1R1.1\n"
                 "match -c op url * action * format xml\n"
                 "out load complete\n"
                 "out commit complete\n");
  }
  void TearDown() override {
    OrbenProcess::TearDown(); // a daemon still running is killed first
    gate_.reset();
    servers_.clear();
  }
  OrbsrvProcess &server(const std::string &scenario_text) {
    servers_.push_back(
        std::make_unique<OrbsrvProcess>(root_.dir(), OrbsrvProcess::Options{}, scenario_text));
    EXPECT_TRUE(servers_.back()->running());
    return *servers_.back();
  }
  std::unique_ptr<LedGate> gate_;
  std::vector<std::unique_ptr<OrbsrvProcess>> servers_;
};

TEST_F(SarvoBootstrap, PublishesItsLedStatesFromStartToExit) {
  std::string get = std::string("GET ") + kBootstrapPath;
  OrbsrvProcess &unknown = server(scenario({route(get, "{\"status\": 404}")}));
  Onboarding ob;
  ob.image = false; // the device runs the newest image
  ob.pre_script = false;
  ob.post_script = false;
  // The onboarding answer only for the right code (401 before).
  std::string answer = ok_body(onboarding_xml(ob));
  answer.pop_back();
  answer.append(", \"auth_code\": ").append(json(kCode)).append("}");
  OrbsrvProcess &asks_code =
      server(scenario({route(get, answer), route("POST *", "{\"status\": 200}")}));
  configure(server_line(unknown) + server_line(asks_code));

  gate_ = std::make_unique<LedGate>(root_);
  start();
  ASSERT_TRUE(wait_for("next state 4")) << dump();
  {
    tt::MgmtLineClient operator_cli(root_.path("/var/run/orben_mgmt"));
    ASSERT_TRUE(operator_cli.ok());
    EXPECT_EQ(operator_cli.until("\r\n").substr(0, 4), "220 ");
    std::string r = operator_cli.ask(std::string("test orben server-authentication-code ") + kCode,
                                     "<success/>");
    EXPECT_NE(r.find("<success/>"), std::string::npos) << r;
  }
  ASSERT_TRUE(wait_for("Web-management Configuration deleted")) << dump();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(final_state(), "Bootstrap complete") << dump();
  gate_->stop();

  // Added as "Clear" at start, then: contact (green blink), the unknown
  // device (amber blink), contact again, the code asked for (amber-green),
  // the code tried, bootstrap complete (green); "Clear" at exit, then the
  // record deleted.
  std::vector<int> seen = gate_->seen();
  seen.push_back(published_led()); // after the last call: the deletion
  std::vector<int> expected = {kNoRecord,
                               ORBEND_LED_CLEAR,
                               ORBEND_LED_GREEN_BLINK,
                               ORBEND_LED_AMBER_BLINK,
                               ORBEND_LED_GREEN_BLINK,
                               ORBEND_LED_AMBER_GREEN,
                               ORBEND_LED_GREEN_BLINK,
                               ORBEND_LED_GREEN,
                               ORBEND_LED_CLEAR,
                               kNoRecord};
  std::string read_at_calls;
  for (int s : seen)
    read_at_calls.append(std::to_string(s)).append(" ");
  EXPECT_EQ(led_sequence(seen), expected) << read_at_calls << "\n" << dump();
  // Every add, change and delete was taken (a second add would be refused).
  EXPECT_EQ(count("TLV send FAILED"), 0) << dump();

  // The laptop's name server ran from the set-up to the clean-up.
  auto named = tt::standin_calls(root_, "named");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].argv, (std::vector<std::string>{"/usr/sbin/named", "-c",
                                                     root_.path("/etc/orben/orbend_named.conf")}));
  EXPECT_EQ(named[1].signal, SIGTERM);
  // The code reached the second server, the device's configuration went to
  // the operating-system guest, and the device asked for nothing else.
  ASSERT_FALSE(unknown.requests().empty());
  std::vector<std::string> types;
  std::vector<std::string> passwords;
  for (const auto &r : asks_code.requests()) {
    types.push_back(notification_type(r));
    passwords.push_back(r.password.value_or("<none>"));
  }
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"", "configuration-applied", "bootstrap-complete"}));
  EXPECT_EQ(passwords[passwords.size() - 3], kCode);
  std::vector<std::string> cli = cli_commands();
  EXPECT_NE(std::find_if(cli.begin(), cli.end(),
                         [](const std::string &c) {
                           return c.find("orbend_downloaded_cfg.xml action merge") !=
                                  std::string::npos;
                         }),
            cli.end());
  EXPECT_NE(std::find(cli.begin(), cli.end(), "clear dhcp server binding all"), cli.end());
}

} // namespace
