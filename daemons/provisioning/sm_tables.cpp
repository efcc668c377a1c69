// The state machine's constant tables: the action for every (state, event)
// pair, the two status-message tables (generic and operator edition) and
// the state names. Read-only data; no locks.
#include <cstddef>
#include <iterator>

#include "orbend_platform.h"
#include "orbend_sm.h"

namespace tavix::orben {

// Row per state, column per event 0..10; NULL: the event is unexpected in
// that state. Event 10 always finds state 13 (the dispatcher moves there
// before the lookup), so state 0's terminate cell is never used.
const orbend_sm_action_t orbend_sm_action_table[ORBEND_SM_STATES][ORBEND_SM_EVENTS] = {
    // 0 Initializing
    {orbend_act_got_url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     orbend_act_got_aiu, orbend_act_got_sigterm},
    // 1 Wait for Orben Server URL
    {orbend_act_wait_svr_url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    // 2 Auto Image Upgrade Running
    {orbend_act_got_url, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     orbend_act_aiu_start_orb_sm, nullptr},
    // 3 Connecting
    {nullptr, orbend_act_init_orbsrv_session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     orbend_act_aiu_setup, nullptr, nullptr},
    // 4 Activation required
    {nullptr, nullptr, orbend_act_activate_device, nullptr, nullptr, nullptr, nullptr,
     orbend_act_got_act_code, nullptr, nullptr, nullptr},
    // 5 Activated
    {nullptr, nullptr, nullptr, orbend_act_download_cfg, orbend_act_download_image, nullptr,
     orbend_act_upgraded_sansreboot, nullptr, nullptr, nullptr, nullptr},
    // 6 Downloading
    {},
    // 7 Download complete
    {nullptr, nullptr, nullptr, nullptr, nullptr, orbend_act_init_upgrade,
     orbend_act_upgraded_sansreboot, nullptr, nullptr, nullptr, nullptr},
    // 8 Upgrading
    {},
    // 9 upgrade done, after the reboot
    {orbend_act_upgrade_complete, nullptr, nullptr, orbend_act_download_cfg, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    // 10 upgrade failed, after the reboot
    {orbend_act_upgrade_failed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    // 11 Bootstrap complete: final
    {},
    // 12 Skip to Vistane: final
    {},
    // 13 Terminating
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     orbend_act_got_sigterm},
};

namespace {

struct MsgRow {
  int key;
  const char *text;
};

// Shown on the web pages; the key is the row number.
constexpr MsgRow kGenericMsgs[] = {
    {0, "ERROR 700\tDevice cannot connect."},
    {1, "ERROR 701\tDevice record not found."},
    {2, "ERROR 702\tDevice activation code error."},
    {3, "ERROR 703\tDevice record mismatch."},
    {4, "ERROR 704\tDevice configuration file mismatch."},
    {5, "ERROR 705\tDevice configuration cannot be applied."},
    {6, "ERROR 706\tDevice image unexpected verification error."},
    {7, "ERROR 707\tDevice software image download interrupted."},
    {8, "ERROR 708\tDevice software image integrity error."},
    {9, "ERROR 709\tFailed to apply received configuration."},
    {10, "ERROR 710\tFailed to get configuration from ORBSRV."},
    {11, "ERROR 711\tFailed to download image."},
    {12, "ERROR 712\tFailed to install downloaded image."},
    {13, "ERROR 713\tFailed to send bootstrap-complete message."},
    {14, "ERROR 714\tBootstrap Failed."},
    {15, "ERROR 715\tFailed to execute pre-configuration-script."},
    {16, "ERROR 716\tFailed to execute post-configuration-script."},
    {17, "ERROR 717\tSuspicious image name-Ignoring upgrade. Check server configuration."},
    {18, "INFO 801\tDevice connecting.Please be patient"},
    {19, "INFO 802\tPlease enter the activation code."},
    {20, "INFO 803\tDevice Software image downloading begun. This operation may take several "
         "minutes."},
    {21, "INFO 804\tDevice Software image download complete checking for errors."},
    {22, "INFO 805\tDevice software image installation will now begin, and may take several "
         "minutes to complete."},
    {23, "INFO 806\tDevice activation complete. Please disconnect your Laptop."},
    {24, "INFO 807\tNo ORBSRV/Redirect server URLs configured"},
    {25, "INFO 808\tConnected to redirect server."},
    {26, "INFO 809\tInstalling image."},
    {27, "INFO 810\tVerifying image integrity."},
    {28, "INFO 811\tSetting up QCP. This will take a while."},
    {29, "INFO 812\tReboot initiated. Expect loss of connectivity till device is up."},
    {30, "INFO 813\tDevice image successfully updraded"},
    {31, "INFO 814\tSkipping to Vistane. Please refresh the page after some time if no activity."},
};

// The operator edition: the same keys; each error also asks the user to
// contact the operator, who provisions the device on the customer's behalf.
// NULL: the generic text.
constexpr MsgRow kOperatorMsgs[] = {
    {0, "ERROR 700\tDevice cannot connect. Please contact your operator."},
    {1, "ERROR 701\tDevice record not found. Please contact your operator."},
    {2, "ERROR 702\tDevice activation code error. Please contact your operator."},
    {3, "ERROR 703\tDevice record mismatch. Please contact your operator."},
    {4, "ERROR 704\tDevice configuration file mismatch. Please contact your operator."},
    {5, "ERROR 705\tDevice configuration cannot be applied. Please contact your operator."},
    {6, "ERROR 706\tDevice image unexpected verification error. Please contact your operator."},
    {7, "ERROR 707\tDevice software image download interrupted. Please contact your operator."},
    {8, "ERROR 708\tDevice software image integrity error. Please contact your operator."},
    {9, "ERROR 709\tFailed to apply received configuration. Please contact your operator."},
    {10, "ERROR 710\tFailed to get configuration from ORBSRV. Please contact your operator."},
    {11, "ERROR 711\tFailed to download image. Please contact your operator."},
    {12, "ERROR 712\tFailed to install downloaded image. Please contact your operator."},
    {13, "ERROR 713\tFailed to send bootstrap-complete message. Please contact your operator."},
    {14, "ERROR 714\tBootstrap Failed. Please contact your operator."},
    {15, "ERROR 715\tFailed to execute pre-configuration-script. Please contact your operator."},
    {16, "ERROR 716\tFailed to execute post-configuration-script. Please contact your operator."},
    {17, "ERROR 717\tSuspicious image name-Ignoring upgrade. Please contact your operator."},
    // The notices are the generic ones, save the one that needs the operator.
    {18, nullptr},
    {19, nullptr},
    {20, nullptr},
    {21, nullptr},
    {22, nullptr},
    {23, nullptr},
    {24, "INFO 807\tNo ORBSRV/Redirect server URLs configured. Please contact your operator."},
    {25, nullptr},
    {26, nullptr},
    {27, nullptr},
    {28, nullptr},
    {29, nullptr},
    {30, nullptr},
    {31, nullptr},
};

constexpr bool keys_are_rows(const MsgRow *rows, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (rows[i].key != static_cast<int>(i))
      return false;
  return true;
}
static_assert(std::size(kGenericMsgs) == ORBEND_SM_MSG_COUNT);
static_assert(std::size(kOperatorMsgs) == ORBEND_SM_MSG_COUNT);
static_assert(keys_are_rows(kGenericMsgs, std::size(kGenericMsgs)));
static_assert(keys_are_rows(kOperatorMsgs, std::size(kOperatorMsgs)));

// Names of the states; state 6's name depends on the status message and is
// computed by the caller.
constexpr const char *kStateNames[ORBEND_SM_STATES] = {"Initializing",
                                                       "Wait for Orben Server URL",
                                                       "Auto Image Upgrade Running",
                                                       "Connecting",
                                                       "Activation required",
                                                       "Activated",
                                                       nullptr,
                                                       "Download complete",
                                                       "Upgrading",
                                                       "Bootstrap complete",
                                                       "Bootstrap failed",
                                                       "Bootstrap complete",
                                                       "Skip to Vistane",
                                                       "Terminating"};

} // namespace

const char *orbend_sm_msg_text_of(int operator_edition, int key) {
  if (key < 0 || key >= ORBEND_SM_MSG_COUNT)
    return "";
  if (operator_edition && kOperatorMsgs[key].text != nullptr)
    return kOperatorMsgs[key].text;
  return kGenericMsgs[key].text;
}

// The table in use is chosen on the first lookup from the platform data and
// kept for the process lifetime (static initialisation is thread-safe).
const char *orbend_sm_msg_text(int key) {
  static const int operator_edition = orbend_get_platform_data()->is_nrvn ? 1 : 0;
  return orbend_sm_msg_text_of(operator_edition, key);
}

// The fixed name of state, NULL for state 6, "In unknown state" outside.
const char *orbend_sm_fixed_state_name(int state) {
  if (state < 0 || state >= ORBEND_SM_STATES)
    return "In unknown state";
  return kStateNames[state];
}

} // namespace tavix::orben
