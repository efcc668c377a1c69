// The LED state blob as the LED driver sees it: the record "orbend-led-state"
// read back from the routing-socket stand-in's store and decoded, after the
// set-up, changes, deletions, requests that send nothing, failing requests
// and library error reports of every level.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "led_state_tlv.h"
#include "log_capture.h"
#include "orbend_platform.h"
#include "rtslib.h"
#include "temp_root.h"

using namespace tavix::orben;

namespace {

using tavix::testing::LogCapture;

constexpr const char *kKey = "orbend-led-state";

class Led : public tavix::testing::RootedTest {
protected:
  void SetUp() override { orbend_init(); }
  // The routing socket a test opened belongs to its root, and
  // orbend_gencfg_init opens it once per process: the next test opens its own.
  void TearDown() override { orbend_gencfg_reset_for_test(); }
  // The published LED state, or -1 when no record exists.
  static int published() {
    uint8_t blob[64];
    uint16_t user = 0;
    uint32_t cls = 0;
    long n = rtslib_gencfg_read(kKey, blob, sizeof blob, &user, &cls);
    if (n < 0)
      return -1;
    EXPECT_EQ(user, 94);
    EXPECT_EQ(cls, 10u);
    orbend_msg_led_state m{};
    EXPECT_EQ(tlv_decode_orbend_msg_led_state_0(blob, static_cast<size_t>(n), &m), 0);
    return static_cast<int>(m.led_state);
  }
  void script(const std::string &lines) { root_.write_file(RTSLIB_ERROR_SCRIPT, lines); }
};

TEST_F(Led, InitAddsClearOnceThenChangesAndDeletes) {
  EXPECT_EQ(published(), -1);
  orbend_gencfg_init();
  EXPECT_EQ(published(), ORBEND_LED_CLEAR);
  EXPECT_EQ(orbend_gencfg_change_led_state(ORBEND_LED_GREEN_BLINK), 1);
  // A second set-up sends nothing: the changed state stays.
  orbend_gencfg_init();
  EXPECT_EQ(published(), ORBEND_LED_GREEN_BLINK);
  EXPECT_EQ(orbend_gencfg_change_led_state(ORBEND_LED_AMBER_GREEN), 1);
  EXPECT_EQ(published(), ORBEND_LED_AMBER_GREEN);
  // Operations 0 and 4 encode but send nothing, and succeed.
  for (int op : {0, 4}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(orbend_gencfg_set_led_blob(ORBEND_LED_GREEN, op), 1);
    EXPECT_EQ(published(), ORBEND_LED_AMBER_GREEN);
  }
  EXPECT_EQ(orbend_gencfg_delete_led_blob(), 1);
  EXPECT_EQ(published(), -1);
  // A change of a deleted record fails and is traced.
  LogCapture log;
  EXPECT_EQ(orbend_gencfg_change_led_state(ORBEND_LED_GREEN), 0);
  EXPECT_TRUE(log.contains("orbend_gencfg_set_led_blob: GENCFG operation[2] FAILED err = 2"));
  EXPECT_TRUE(log.contains("orbend_gencfg_tlv_encode: TLV send FAILED, err: 2"));
}

TEST_F(Led, FailingChangeKeepsTheRecordAndErrorsAreLoggedByLevel) {
  orbend_gencfg_init();
  LogCapture log;
  script("change 5 3 queue full\n");
  EXPECT_EQ(orbend_gencfg_change_led_state(ORBEND_LED_GREEN), 0);
  EXPECT_EQ(published(), ORBEND_LED_CLEAR);
  EXPECT_TRUE(log.contains("GENCFG operation[2] FAILED err = 5 error_log: " +
                           std::string(std::strerror(5))));
  struct Case {
    int level, priority;
  } cases[] = {{1, 65286}, {2, 65284}, {3, 65283}, {0, 65286}, {7, 65286}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    log.clear();
    orbend_rtsock_error(nullptr, nullptr, c.level, "what happened");
    auto ev = log.with_tag("ORBEND_RTSOCK_ERR");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].priority, c.priority);
    EXPECT_EQ(ev[0].message, "ORBEND_RTSOCK_ERR: Failed to open socket: what happened");
  }
}

TEST_F(Led, FatalLibraryErrorEndsTheProcess) {
  orbend_gencfg_init();
  script("change 0 4 session lost\n");
  EXPECT_EXIT(orbend_gencfg_change_led_state(ORBEND_LED_GREEN), ::testing::ExitedWithCode(1), "");
}

TEST_F(Led, UnopenableSocketEndsTheProcess) {
  script("open 13\n");
  LogCapture log;
  EXPECT_EXIT(
      {
        orbend_gencfg_init();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(published(), -1);
}

} // namespace
