// The state machine in-process, for the table and action tests: the daemon
// object of the orben fixture with recording hooks in the slots the state
// machine calls (LED, phase, post-bootstrap check, clean-up, user-script
// set-up, device version), the SM thread started and stopped per test
// through the real start and terminate paths, and waits on the trace.
// Waits run under TAVIX_TIME_SCALE (set before the first sleep).
#ifndef TAVIX_DAEMONS_PROVISIONING_TESTS_SM_FIXTURE_H
#define TAVIX_DAEMONS_PROVISIONING_TESTS_SM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "orben_fixture.h"
#include "orbend_sm.h"

namespace tavix::orben_test {

// Every wait of the daemon is scaled: by default 10 s become 5 ms. Tests
// that talk to a server choose a scale that leaves the transfers' stall
// watch (a minute, scaled) time for a TLS exchange.
#ifndef ORBEN_SM_TIME_SCALE
#define ORBEN_SM_TIME_SCALE "0.0005"
#endif
inline const bool kTimeScaled = [] {
  setenv("TAVIX_TIME_SCALE", ORBEN_SM_TIME_SCALE, 1);
  return true;
}();

// The parts appended into one string (a literal followed by "+ std::string"
// draws false -Wrestrict reports from g++ 12 at -O3).
template <class... T> std::string cat(const T &...parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// Target names slot 2 applies; "fail" fails.
inline std::vector<std::string> &sm_applied() {
  static std::vector<std::string> applied;
  return applied;
}

// What the recording hooks saw; written from the SM thread.
struct SmSeen {
  std::mutex mu;
  std::vector<int> leds, phases, checks, userscript;
  int cleanups = 0;
  std::string device_version = "25.1R1";
  int check_result = 1;
  int phase_result = 0;
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    leds.clear();
    phases.clear();
    checks.clear();
    userscript.clear();
    cleanups = 0;
    device_version = "25.1R1";
    check_result = 1;
    phase_result = 0;
  }
  template <class T> T get(T SmSeen::*field) {
    std::lock_guard<std::mutex> g(mu);
    return this->*field;
  }
};
inline SmSeen &sm_seen() {
  static SmSeen seen;
  return seen;
}

class SmTest : public OrbenRoot {
protected:
  void SetUp() override {
    OrbenRoot::SetUp();
    saved_hooks_ = o_->hooks;
    sm_seen().clear();
    o_->hooks.set_led = [](int s) {
      std::lock_guard<std::mutex> g(sm_seen().mu);
      sm_seen().leds.push_back(s);
    };
    o_->hooks.phase_notify = [](int p) {
      std::lock_guard<std::mutex> g(sm_seen().mu);
      sm_seen().phases.push_back(p);
      return sm_seen().phase_result;
    };
    o_->hooks.post_bootstrap_check = [](int p) {
      std::lock_guard<std::mutex> g(sm_seen().mu);
      sm_seen().checks.push_back(p);
      return sm_seen().check_result;
    };
    o_->hooks.config_cleanup = [] {
      std::lock_guard<std::mutex> g(sm_seen().mu);
      ++sm_seen().cleanups;
    };
    o_->hooks.setup_op_userscript = [](int install) {
      std::lock_guard<std::mutex> g(sm_seen().mu);
      sm_seen().userscript.push_back(install);
      return 1;
    };
    o_->hooks.setup_passwdless_login = [](const char *) { return 0; };
    sm_applied().clear();
    o_->hooks.apply_config = [](orbend_vnf_entry_t *e) {
      sm_applied().push_back(e->name);
      return std::string(e->name) == "fail" ? 0 : 1;
    };
    o_->hooks.get_device_version = [](char *buf, size_t size) {
      std::lock_guard<std::mutex> g(sm_seen().mu);
      std::snprintf(buf, size, "%s", sm_seen().device_version.c_str());
    };
    o_->rfc_compliant.store(0);
    o_->aiu_enabled.store(0);
    o_->curr_server_gone.store(0);
    orbend_sm_reset_for_test();
  }
  void TearDown() override {
    stop();
    // The poller ends once the state has left 4.
    orbend_sm_set_state(ORBEND_ST_INIT);
    wait_until([] { return orbend_activation_thread_running() == 0; });
    orbend_sm_reset_for_test();
    o_->hooks = saved_hooks_;
    o_->rfc_compliant.store(0);
    o_->aiu_enabled.store(0);
    OrbenRoot::TearDown();
  }
  // Restores the state (state file, versions) and starts the SM thread.
  void start() {
    ASSERT_EQ(orbend_sm_module_init(), 1);
    running_ = true;
  }
  // The terminate event, the join, then the module clean-up.
  void stop() {
    if (!running_)
      return;
    orbend_sm_post_event(ORBEND_EV_TERMINATE, nullptr, 0);
    pthread_t tid = o_->sm_tid.load();
    pthread_join(tid, nullptr);
    orbend_sm_module_cleanup();
    running_ = false;
    o_->sm_tid.store(pthread_t{});
  }
  static bool wait_until(const std::function<bool()> &pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Messages of the captured records containing text.
  int count(const std::string &text) const {
    int n = 0;
    for (const auto &r : log_.records())
      if (r.message.find(text) != std::string::npos)
        ++n;
    return n;
  }
  // Messages ending with text ("ev:1" without "ev:10").
  int count_ending(const std::string &text) const {
    int n = 0;
    for (const auto &r : log_.records())
      if (r.message.size() >= text.size() &&
          r.message.compare(r.message.size() - text.size(), text.size(), text) == 0)
        ++n;
    return n;
  }
  bool wait_count(const std::string &text, int n) {
    return wait_until([&] { return count(text) >= n; });
  }
  bool wait_state(int state) {
    return wait_until([&] { return orbend_sm_get_state() == state; });
  }
  std::string dump() const {
    std::string out;
    for (const auto &r : log_.records())
      out.append(r.message).append("\n");
    return out;
  }
  std::string report() {
    char buf[ORBEND_STATE_INFO_LEN] = {};
    return orbend_sm_state_info(buf, sizeof buf);
  }
  std::string status() {
    char buf[ORBEND_SM_MSG_CHARS + 1];
    return orbend_sm_get_status_msg(buf, sizeof buf) ? std::string(buf) : std::string("<none>");
  }

  tavix::testing::LogCapture log_;
  orbend_platform_hooks_t saved_hooks_{};
  bool running_ = false;
};

} // namespace tavix::orben_test

#endif
