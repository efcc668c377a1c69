// orben's provisioning state machine: its events and states, the queue and
// the SM thread, the status message and state report, and the actions of
// the state table (sm.cpp, sm_tables.cpp, actions.cpp).
#ifndef TAVIX_DAEMONS_PROVISIONING_ORBEND_SM_H
#define TAVIX_DAEMONS_PROVISIONING_ORBEND_SM_H

#include <stddef.h>
#include "orbend.h"

namespace tavix::orben {

// ---- state-machine events --------------------------------------------------
enum orbend_event {
  ORBEND_EV_GOT_URL = 0,
  ORBEND_EV_CONNECT = 1,
  ORBEND_EV_ACTIVATE = 2,
  ORBEND_EV_DOWNLOAD_CFG = 3,
  ORBEND_EV_DOWNLOAD_IMAGE = 4,
  ORBEND_EV_INSTALL = 5,
  ORBEND_EV_UPGRADED = 6,
  ORBEND_EV_ACT_CODE = 7,
  ORBEND_EV_AIU_SETUP = 8,
  ORBEND_EV_AIU = 9,
  ORBEND_EV_TERMINATE = 10,
  ORBEND_EV_NONE = 11,
};

// ---- provisioning state machine ------------------------------------------------
// One thread ("SM") takes events from a FIFO queue one at a time, looks the
// action up in a constant table of 14 states by 11 events and posts the
// event the action returns. Every other thread only posts events, reads the
// current state (an atomic word) and reads the status message and the state
// report under the daemon object's mutex.
enum orbend_state {
  ORBEND_ST_INIT = 0,
  ORBEND_ST_WAIT_URL = 1,
  ORBEND_ST_AIU = 2,
  ORBEND_ST_CONNECTING = 3,
  ORBEND_ST_ACT_REQUIRED = 4,
  ORBEND_ST_ACTIVATED = 5,
  ORBEND_ST_DOWNLOADING = 6,
  ORBEND_ST_DOWNLOADED = 7,
  ORBEND_ST_UPGRADING = 8,
  ORBEND_ST_UPGRADE_DONE = 9,
  ORBEND_ST_UPGRADE_FAILED = 10,
  ORBEND_ST_COMPLETE = 11,
  ORBEND_ST_SKIPPED = 12,
  ORBEND_ST_TERMINATING = 13,
};
#define ORBEND_SM_STATES 14
#define ORBEND_SM_EVENTS 11 // events 0..10; ORBEND_EV_NONE is never queued
// Largest event datum (an activation code with its terminator).
#define ORBEND_EV_DATUM_MAX 33
// Rows of each status-message table; a key is a row number.
#define ORBEND_SM_MSG_COUNT 32
// Longest status message kept (characters).
#define ORBEND_SM_MSG_CHARS 511
// The buffer a state report is appended to.
#define ORBEND_STATE_INFO_LEN 1024

// An action: runs on the SM thread, returns the next event (ORBEND_EV_NONE
// for none).
typedef int (*orbend_sm_action_t)(void);
// The action table: [state][event], NULL where the event is unexpected.
extern const orbend_sm_action_t orbend_sm_action_table[ORBEND_SM_STATES][ORBEND_SM_EVENTS];

// Initialises the queue and restores the state (once per process), starts
// the SM thread and runs the user-script set-up hook (slot 15) with 1.
// 1 on success; 0 when the thread cannot be made or the hook returns 0.
int orbend_sm_module_init(void);
// The state restore alone (orbend_sm_module_init runs it); idempotent.
void orbend_sm_var_init(void);
// Queues event with a copy of datum (size 1..33 bytes; datum NULL: no
// datum). A datum of another size drops the event (traced). Any thread.
// When the current server was dropped from the configuration (and the
// event is not ORBEND_EV_TERMINATE) the state returns to ORBEND_ST_INIT
// with the first configured server current; with none configured the event
// is dropped and message 24 shown.
void orbend_sm_post_event(int event, const void *datum, size_t size);
// The SM thread's body; ends only through the terminate action.
void *orbend_sm_thread(void *arg);
// After the SM thread has ended: removes the downloaded image, LED 5, slot
// 11 with 0 and slot 15 with 0.
void orbend_sm_module_cleanup(void);

// The current state (any thread; no lock).
int orbend_sm_get_state(void);
// Sets the current state (the SM thread; tests).
void orbend_sm_set_state(int state);
// The display name of the current state (state 6 under the mutex); a
// static text.
const char *orbend_sm_state_name(void);
// The display name of state, computed as for the current state.
const char *orbend_sm_state_name_of(int state);
// Appends the state report ("key=value\n" lines) to buf, a zeroed buffer of
// size bytes (a line that does not fit is cut); returns buf.
char *orbend_sm_state_info(char *buf, size_t size = ORBEND_STATE_INFO_LEN);
// 1 and state 12 when the state is 0, 3 or 4; else 0, state unchanged.
int orbend_is_vistane_skippable(void);
// Appends "vistaneSupport=true|false\n" to buf (size bytes); strlen(buf).
int orbend_vistane_support_info(char *buf, size_t size = ORBEND_STATE_INFO_LEN);
// Appends "key=value\n" (value NULL: empty) to the NUL-terminated text in
// buf of size bytes, cut at the buffer's end; a line is at most 1023
// characters.
void orbend_kv_append(const char *key, const char *value, char *buf,
                      size_t size = ORBEND_STATE_INFO_LEN);

// Sets the status message to a copy of msg (at most 511 characters) unless
// one is already set: the first setter after a clear wins. Takes the mutex.
void orbend_sm_set_status_msg(const char *msg);
// Clears the status message. Takes the mutex.
void orbend_sm_clear_status_msg(void);
// Copies the status message into buf (size bytes); 1 when one is set, else
// 0 with buf empty. Takes the mutex.
int orbend_sm_get_status_msg(char *buf, size_t size);
// Sets row key of the status-message table (the operator edition's table
// when the platform data marks one) as the status message.
void orbend_sm_show_msg(int key);
// The text of row key of the table in use (chosen once, from the platform
// data's operator-edition flag); "" for a key outside 0..31.
const char *orbend_sm_msg_text(int key);
// The text of row key of the generic (0) or operator-edition (1) table.
const char *orbend_sm_msg_text_of(int operator_edition, int key);
// The fixed name of state; NULL for state 6 (its name follows the status
// message), "In unknown state" for a value outside 0..13.
const char *orbend_sm_fixed_state_name(int state);

// Starts the activation poller ("ACT") when the state is 4 and none runs.
void orbend_update_activation_thread(void);
// Whether the poller runs.
int orbend_activation_thread_running(void);
// Tests only, with the SM thread ended: empties the queue, clears the status
// message and lets the next orbend_sm_module_init restore the state again.
void orbend_sm_reset_for_test(void);

// ---- state-machine actions ---------------------------------------------------------
// Each runs on the SM thread and returns the next event. A retry sets state
// 3, sleeps 10 s (time seam), posts ORBEND_EV_CONNECT and returns
// ORBEND_EV_NONE.
int orbend_act_got_url(void);
int orbend_act_got_aiu(void);
int orbend_act_got_sigterm(void);
int orbend_act_wait_svr_url(void);
int orbend_act_aiu_start_orb_sm(void);
int orbend_act_init_orbsrv_session(void);
int orbend_act_aiu_setup(void);
int orbend_act_activate_device(void);
int orbend_act_got_act_code(void);
int orbend_act_download_cfg(void);
int orbend_act_download_image(void);
int orbend_act_init_upgrade(void);
int orbend_act_upgrade_complete(void);
int orbend_act_upgraded_sansreboot(void);
int orbend_act_upgrade_failed(void);
// After a 200 answer: state 5, then the configuration-first or image-first
// step; the next event.
int orbend_parse_update_orbsrv_response(orbend_t *o);
// 1 when the answer names an image whose version differs from the device's.
int orbend_is_image_upgrade_required(orbend_t *o);
// The current server is the first configured one (same URL and port, no
// parent).
bool orbend_is_current_first_server(orbend_t *o);

} // namespace tavix::orben

#endif
