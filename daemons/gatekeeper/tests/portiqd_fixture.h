// Fixture of the gatekeeper's in-process tests: a private system root with
// the directories the daemon writes to, a fresh daemon state, the platform
// chosen per test through the sysctl store, and the events collected.
#ifndef TAVIX_DAEMONS_GATEKEEPER_TESTS_PORTIQD_FIXTURE_H
#define TAVIX_DAEMONS_GATEKEEPER_TESTS_PORTIQD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "log_capture.h"
#include "platform_info.h"
#include "portiqd.h"
#include "sysctl_store.h"
#include "temp_root.h"

namespace tavix::portiqd_test {

class PortiqdTest : public tavix::testing::RootedTest {
protected:
  void SetUp() override {
    for (const char *d :
         {"/var/log", "/var/run", "/jail/var/etc", "/jail/etc", "/jail/html", "/jail/tmp/uploads",
          "/config", "/var/tmp/orben/jail/var/etc", "/var/tmp/orben/jail/html/orben"})
      root_.mkdirs(d);
    daemon_trace_close(&portiqd_state.pst_trace);
    std::memset(&portiqd_state, 0, sizeof portiqd_state);
    portiqd_provisioning_ended = 0;
    daemon_trace_initialize(&portiqd_state.pst_trace, PQ_TRACE_PATH);
    platform_info_reset_for_test();
  }
  void TearDown() override {
    daemon_trace_close(&portiqd_state.pst_trace);
    platform_info_reset_for_test();
  }

  // Selects the product model (a model id, or a name the table knows).
  void set_model(const char *model) {
    ASSERT_EQ(sysctl_store_set("hw.product.model", SYSCTL_KIND_STRING, model, strlen(model) + 1, 0),
              0);
    platform_info_reset_for_test();
  }
  void set_int(const char *name, int32_t v) {
    ASSERT_EQ(sysctl_store_set(name, SYSCTL_KIND_INT, &v, sizeof v, 0), 0) << name;
    platform_info_reset_for_test();
  }

  // An input record with the read's defaults.
  static portiqd_config_input_t input() {
    portiqd_config_input_t in;
    portiqd_config_input_init(&in);
    return in;
  }

  std::string trace_text() const { return root_.read_file(PQ_TRACE_PATH); }

  tavix::testing::LogCapture capture_;
};

template <size_t N> void put(char (&dst)[N], const char *src) {
  std::snprintf(dst, N, "%s", src);
}

} // namespace tavix::portiqd_test

#endif
