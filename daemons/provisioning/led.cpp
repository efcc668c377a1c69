// The LED state blob: on platforms with a provisioning LED, orben publishes
// the LED state as the generic-configuration record "orbend-led-state"
// through the routing socket; the LED driver reads it from there.
//
// The handle, the message record and the blob buffer are process-wide and
// unlocked: the set-up runs on the main thread before other threads exist,
// changes come from the state-machine thread, and the deletion from the main
// thread after that thread has ended, so calls never overlap.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "led_state_tlv.h"
#include "orbend_platform.h"
#include "rtslib.h"

namespace tavix::orben {

namespace {

// Routing-socket client id of orben.
constexpr int kRtsClientId = 143;
// Producer id and consumer class of the LED record.
constexpr uint16_t kGencfgUser = 94;
constexpr uint32_t kGencfgClass = 10;
constexpr const char *kLedKey = "orbend-led-state";
constexpr size_t kBlobSize = 8192;
// Priorities of the library's error reports by level; the low byte is the
// system-log severity.
constexpr int kPrioInfo = 65286;
constexpr int kPrioWarning = 65284;
constexpr int kPrioError = 65283;
constexpr int kFatalLevel = 4;

rtslib_handle_t *g_handle = nullptr;
bool g_initialised = false;
orbend_msg_led_state g_msg;
uint8_t g_blob[kBlobSize];

// Encodes the message into the blob buffer; the blob's length.
int orbend_gencfg_tlv_encode(int state, int op) {
  ORBEND_ENTER();
  (void)op;
  g_msg.led_state = static_cast<uint32_t>(state);
  int need = tlv_encode_orbend_msg_led_state_0(&g_msg, 0, nullptr, 0);
  int len = need > 0
                ? tlv_encode_orbend_msg_led_state_0(&g_msg, 0, g_blob, static_cast<size_t>(need))
                : need;
  ORBEND_EXIT();
  return len;
}

} // namespace

void orbend_rtsock_error(void *, void *, int level, const char *text) {
  int prio = kPrioInfo;
  if (level == 2)
    prio = kPrioWarning;
  else if (level == 3 || level == 4)
    prio = kPrioError;
  logging_event(prio, "ORBEND_RTSOCK_ERR", nullptr, "ORBEND_RTSOCK_ERR: Failed to open socket: %s",
                text != nullptr ? text : "");
  if (level == kFatalLevel)
    std::exit(1);
}

int orbend_gencfg_set_led_blob(int state, int op) {
  const char *fn = "orbend_gencfg_set_led_blob";
  ORBEND_ENTER();
  int len = orbend_gencfg_tlv_encode(state, op);
  rtslib_gencfg_req_t req;
  std::memset(&req, 0, sizeof req);
  req.gr_user = kGencfgUser;
  req.gr_blob_len = len > 0 ? static_cast<uint32_t>(len) : 0;
  req.gr_key_len = static_cast<uint16_t>(std::strlen(kLedKey) + 1);
  req.gr_blob = g_blob;
  req.gr_key = kLedKey;
  req.gr_class = kGencfgClass;
  int r = 0;
  switch (op) {
  case ORBEND_GENCFG_ADD:
    r = rtslib_gencfg_add(g_handle, &req);
    break;
  case ORBEND_GENCFG_CHANGE:
    r = rtslib_gencfg_change(g_handle, &req);
    break;
  case ORBEND_GENCFG_DELETE:
    r = rtslib_gencfg_delete(g_handle, &req);
    break;
  default:
    break;
  }
  if (r != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: GENCFG operation[%d] FAILED err = %d error_log: %s", fn,
                 op, r, std::strerror(errno));
    ORBEND_EXIT();
    orbend_trace(ORBEND_TRACE_SERVER, "%s: TLV send FAILED, err: %d", "orbend_gencfg_tlv_encode",
                 r);
    return 0;
  }
  ORBEND_EXIT();
  return 1;
}

void orbend_gencfg_init(void) {
  ORBEND_ENTER();
  if (g_initialised)
    return;
  g_handle = rtslib_open_set_liberr(kRtsClientId, 0, orbend_rtsock_error);
  if (g_handle == nullptr) {
    logging_event(LOG_ERR, "ORBEND_RTSOCK_OPEN_ERR", nullptr,
                  "ORBEND_RTSOCK_OPEN_ERR: Unable to open routing socket: %s",
                  std::strerror(errno));
    std::exit(1);
  }
  orbend_gencfg_set_led_blob(ORBEND_LED_CLEAR, ORBEND_GENCFG_ADD);
  g_initialised = true;
}

void orbend_gencfg_reset_for_test(void) {
  if (g_handle != nullptr)
    rtslib_close(g_handle);
  g_handle = nullptr;
  g_initialised = false;
}

int orbend_gencfg_change_led_state(int state) {
  return orbend_gencfg_set_led_blob(state, ORBEND_GENCFG_CHANGE);
}

int orbend_gencfg_delete_led_blob(void) {
  return orbend_gencfg_set_led_blob(ORBEND_LED_CLEAR, ORBEND_GENCFG_DELETE);
}

} // namespace tavix::orben
