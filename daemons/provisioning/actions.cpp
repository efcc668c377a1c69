// The state machine's actions: contact a server, wait for an activation
// code, apply configuration and scripts, download, check and install an
// image, reboot, and after the reboot report "bootstrap-complete" or
// "bootstrap-failed". Every failure ends in the same retry: state 3, ten
// seconds of sleep, event 1, which contacts the next server.
//
// All of them run on the SM thread, one at a time. They read the
// current-server fields and the onboarding data through copies taken under
// the daemon object's mutex (a configuration read on the main thread may
// rebuild the server list meanwhile) and never hold it across a call out.
//
// Commands the platform hooks build ("/usr/sbin/cli -c \"...\"") are split
// into argv words and run without a shell, their program resolved under the
// system root; the only text from an answer in them, the image name, has
// passed the command-safety check first.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orbend_apply.h"
#include "orbend_client.h"
#include "orbend_platform.h"
#include "orbend_server_list.h"
#include "orbend_sm.h"
#include "orbend_state_file.h"
#include <tavix/base/time_seam.h>

namespace tavix::orben {

namespace {

// The pause taken by every failed step before event 1 is queued again; the AIU-failure path and
// the image re-download also wait this long.
constexpr auto kRetryPause = std::chrono::seconds(10);
// Command buffers of the install and reboot hooks.
constexpr size_t kCommandLen = 512;
// Searched for anywhere in each output line of the install command. The first line that contains
// it stops the reading and leads to the rollback command, built with flag 1.
constexpr const char *kInstallError = "ERROR: ";
// Notification code and flags of every action's notification.
constexpr int kNotifyCode = 3;
constexpr uint32_t kNotifyFlags = ORBEND_MSG_TRACE | ORBEND_MSG_SEND;
// How often the delivery of "bootstrap-complete" may find the list back at
// its first server before it gives up.
constexpr int kFirstServerReturns = 2;

// Every helper reaches the daemon object through orbend_init(). The current-server fields and the
// onboarding data on it are read under its mutex.
orbend_t *obj() {
  return orbend_init();
}

void set_state(int state) {
  orbend_sm_set_state(state);
}

// Reads the state name at call time, so it must come after set_state to trace the state just
// entered.
void trace_move(const char *fn) {
  orbend_trace(ORBEND_TRACE_SM, "%s: moving to state -%s-", fn, orbend_sm_state_name());
}

void led(int state) {
  obj()->hooks.set_led(state);
}

void notify(const char *type, const char *msg) {
  orbend_send_status_msg(kNotifyCode, type, msg, kNotifyFlags);
}

// Sleeps on the SM thread itself, so no other action runs during the ten seconds.
void pause_before_retry() {
  tavix::base::seam_sleep(kRetryPause);
}

// State 3, ten seconds, event 1 queued.
void requeue_connect() {
  // The state is set before the sleep, so anything reading the state during the pause already sees
  // "connecting". The event is posted only after the pause, so the next server is tried ten
  // seconds later.
  set_state(ORBEND_ST_CONNECTING);
  pause_before_retry();
  orbend_sm_post_event(ORBEND_EV_CONNECT, nullptr, 0);
}

// Returns EV_NONE because the follow-up event is already queued; the caller's next step comes only
// from that queued event 1.
int retry() {
  requeue_connect();
  return ORBEND_EV_NONE;
}

void clear_response() {
  orbend_t *o = obj();
  tavix::base::LockGuard guard(o->mutex);
  orbend_cleanup_server_resp_obj(&o->onboarding);
}

// Returns a copy taken under the lock, so the caller can use it after the main thread rebuilds the
// server list. An empty result means there is no current server; the actions then retry or stop.
std::string current_url() {
  orbend_t *o = obj();
  tavix::base::LockGuard guard(o->mutex);
  std::string url = o->curr_url;
  return url;
}

// Zeroes the whole buffer, so a later read sees an empty code, with the first byte '\0'. The
// activation action relies on this to tell "no code entered" from a refused code.
void erase_act_code() {
  orbend_t *o = obj();
  explicit_bzero(o->act_code, sizeof o->act_code);
}

int contact(const std::string &url) {
  return orbend_contact_orbsrv(url.c_str());
}

// What the actions need of the onboarding data, copied under the mutex.
struct Offer {
  // The has_* flags tell a field that was absent, a null pointer in the onboarding data, from one
  // that was present but empty.
  std::string image_name, sha1, md5;
  bool has_image = false, has_sha1 = false, has_md5 = false;
  std::string new_version;
};

Offer offer() {
  orbend_t *o = obj();
  Offer f;
  tavix::base::LockGuard guard(o->mutex);
  // The assignment inside the condition records whether the field is present; the string is copied
  // only when it is.
  if ((f.has_image = o->onboarding.image_name != nullptr))
    f.image_name = o->onboarding.image_name;
  if ((f.has_sha1 = o->onboarding.sha1 != nullptr))
    f.sha1 = o->onboarding.sha1;
  if ((f.has_md5 = o->onboarding.md5 != nullptr))
    f.md5 = o->onboarding.md5;
  // Bounded by ORBEND_TEXT_LEN - 1, so a buffer with no terminator gives at most that many
  // characters.
  f.new_version.assign(o->new_image_version, strnlen(o->new_image_version, ORBEND_TEXT_LEN - 1));
  return f;
}

std::string image_path() {
  orbend_t *o = obj();
  char path[PATH_MAX];
  // The lock is held while the path is built, because it is derived from the daemon object.
  tavix::base::LockGuard guard(o->mutex);
  orbend_get_image_path(o, path, sizeof path);
  return path;
}

std::string state_file() {
  char path[PATH_MAX];
  orbend_state_file_path(path, sizeof path);
  return path;
}

// The words of a hook's command line: blanks separate words, double quotes
// group (a backslash inside them keeps the next character).
std::vector<std::string> command_words(const char *cmd) {
  // Example: /usr/sbin/cli -c "show \"x\"" gives three words: /usr/sbin/cli, -c, and show "x".
  // Quotes and escaping backslashes are dropped; blanks inside quotes are kept.
  std::vector<std::string> words;
  std::string w;
  bool in_word = false, quoted = false;
  for (const char *p = cmd; *p != '\0'; ++p) {
    char c = *p;
    if (quoted) {
      if (c == '\\' && (p[1] == '"' || p[1] == '\\'))
        w.push_back(*++p);
      else if (c == '"')
        quoted = false;
      else
        w.push_back(c);
    } else if (c == '"') {
      // Setting in_word here makes "" an empty word of its own. Quoted and unquoted text next to
      // each other join, so ab"c d" gives abc d.
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      // A run of blanks yields no empty words, because in_word is already false after the first
      // blank.
      if (in_word)
        words.push_back(w);
      w.clear();
      in_word = false;
    } else {
      w.push_back(c);
      in_word = true;
    }
  }
  // An unterminated quote still yields its word, holding the text read so far.
  if (in_word)
    words.push_back(w);
  return words;
}

// Runs a hook's command line; on_line sees each output line (NULL: ignored).
// The exit status, or -1 when it cannot be started.
int run_command(const char *cmd, const std::function<bool(const std::string &)> &on_line) {
  std::vector<std::string> argv = command_words(cmd);
  // A command that is blank or empty starts nothing and counts as "cannot be started".
  if (argv.empty())
    return -1;
  // Accepts every line by returning true. The install callback instead returns false once it has
  // seen the error marker.
  static const std::function<bool(const std::string &)> ignore = [](const std::string &) {
    return true;
  };
  // A null on_line, as from run_command(cmd, nullptr), converts to an empty std::function, and the
  // ignore callback is used instead.
  return orbend_run_program(argv, on_line ? on_line : ignore);
}

// The server fields recorded before the reboot become current again; the
// record's trust anchor passes to the daemon object.
void restore_current(orbend_pers_state_t *rec) {
  orbend_t *o = obj();
  tavix::base::LockGuard guard(o->mutex);
  // Cleared first, so no field of whatever server was current before the restore survives next to
  // the restored ones.
  orbend_clear_current(o);
  orbend_copy_text(o->curr_url, rec->orbsrv_url, sizeof o->curr_url);
  o->curr_port = rec->port;
  o->curr_cert = rec->cert;
  // Nulled after the move, so release_record's free() does not free the certificate now owned by
  // the daemon object.
  rec->cert = nullptr;
}

void release_record(orbend_pers_state_t *rec) {
  if (rec == nullptr)
    return;
  // The stored activation code is wiped before the memory is freed. The certificate free is a
  // no-op after restore_current, which nulls it.
  explicit_bzero(rec->act_code, sizeof rec->act_code);
  std::free(rec->cert);
  std::free(rec);
}

// The state file of the reboot; NULL (traced, current server cleared) when
// it has gone: the next connect then starts at the first configured server.
orbend_pers_state_t *read_reboot_record(const char *fn, const std::string &path) {
  // Returns the record read from the state file; ownership passes to the caller, who ends it with
  // release_record.
  orbend_pers_state_t *rec = orbend_read_orbend_state(path.c_str());
  if (rec != nullptr)
    return rec;
  orbend_trace(ORBEND_TRACE_SM,
               "%s: state file %s is gone: no server to report to, starting again from the "
               "first configured server",
               fn, path.c_str());
  orbend_t *o = obj();
  tavix::base::LockGuard guard(o->mutex);
  // With the current server cleared, current_url() returns empty until the next server is chosen.
  orbend_clear_current(o);
  return nullptr;
}

// Sends "bootstrap-complete"; when it is not delivered, walks the server
// list for one that answers 200 and sends again there. Gives up once the
// list has come back to its first server twice (counted across resends).
bool deliver_complete(const char *msg) {
  orbend_t *o = obj();
  // Counted across every resend, not reset per walk. Example: with list A, B and B current when a
  // send fails, the walk reaches A (count 1), then B, then A again (count 2) and gives up. The
  // count is checked before the answer, so even an answer from A on that second arrival does not
  // count.
  int first_returns = 0;
  for (;;) {
    if (orbend_send_status_msg(kNotifyCode, "bootstrap-complete", msg, kNotifyFlags) == 0)
      return true;
    for (;;) {
      // When orbend_get_next_server returns 0, the walk ends at once as "not delivered".
      if (orbend_get_next_server() == 0)
        return false;
      // The previous answer is dropped before contacting, so the next contact starts from an empty
      // response.
      clear_response();
      int r = contact(current_url());
      if (orbend_is_current_first_server(o))
        ++first_returns;
      if (first_returns >= kFirstServerReturns)
        return false;
      if (r == ORBEND_RESULT_ONBOARDING)
        break;
    }
  }
}

// The clean-up once "bootstrap-complete" was delivered.
void cleanup_after_delivery(const char *fn) {
  if (orbend_is_aiu_enabled()) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Cleaning AIU configuration.", fn);
    orbend_aiu_config_cleanup();
  }
  obj()->hooks.config_cleanup();
}

// Not delivered: the bootstrap failed and starts again.
int delivery_failed(const char *fn) {
  // retry() sets the state to connecting at once, so UPGRADE_FAILED holds only until that call.
  orbend_trace(ORBEND_TRACE_SM, "%s: Failed to send bootstrap-complete message, redo the process",
               fn);
  clear_response();
  orbend_sm_clear_status_msg();
  orbend_sm_show_msg(13);
  set_state(ORBEND_ST_UPGRADE_FAILED);
  led(ORBEND_LED_AMBER_BLINK);
  return retry();
}

// The post-configuration script failed.
int post_script_failed() {
  clear_response();
  orbend_sm_clear_status_msg();
  orbend_sm_show_msg(16);
  set_state(ORBEND_ST_UPGRADE_FAILED);
  led(ORBEND_LED_AMBER_BLINK);
  return retry();
}

} // namespace

// ---- shared steps ----------------------------------------------------------------

bool orbend_is_current_first_server(orbend_t *o) {
  // True only when the list has a first entry, curr_parent_url is empty, and both URL and port
  // match that entry. The mutex is taken here, and the callers in this file call it without
  // holding it.
  tavix::base::LockGuard guard(o->mutex);
  const orbend_server_entry_t *first = o->server_list.sl_first;
  bool same = first != nullptr && o->curr_parent_url[0] == '\0' &&
              std::strncmp(first->url, o->curr_url, sizeof o->curr_url) == 0 &&
              first->port == o->curr_port;
  return same;
}

// Returns 1 or 0. An answer with neither digest returns 0 without calling the health hook.
// Otherwise the hook is asked, with flag 1, about the offered version against o->image_version; a
// result of 0 means "upgrade".
int orbend_is_image_upgrade_required(orbend_t *o) {
  const char *fn = "orbend_is_image_upgrade_required";
  orbend_trace(ORBEND_TRACE_SM, "%s: ---- Check image verions ", fn);
  Offer f = offer();
  if (!f.has_md5 && !f.has_sha1) {
    orbend_trace(ORBEND_TRACE_SM,
                 "%s: ORBSRV resposnse does not contain image details. Bypass image upgrade", fn);
    return 0;
  }
  orbend_trace(ORBEND_TRACE_SM, "%s: Device version %s \n ORBSRV version %s", fn, o->image_version,
               f.new_version.c_str());
  if (o->hooks.check_system_health(f.new_version.c_str(), o->image_version, 1) == 0) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Image upgrade required", fn);
    return 1;
  }
  orbend_trace(ORBEND_TRACE_SM, "%s: Image upgrade not required", fn);
  return 0;
}

int orbend_parse_update_orbsrv_response(orbend_t *o) {
  const char *fn = "orbend_parse_update_orbsrv_response";
  // The state becomes ACTIVATED before any branch, so even a failing branch passes through it
  // before retry() moves to connecting.
  set_state(ORBEND_ST_ACTIVATED);
  orbend_trace(ORBEND_TRACE_SM, "%s: Successfully activated using ORBSRV %s next state %d", fn,
               current_url().c_str(), ORBEND_ST_ACTIVATED);
  // On this path the pre-config script and the configuration entries are skipped. The answer leads
  // to the image download when one is required, and to the configuration download otherwise.
  if (o->rfc_compliant.load() != 0) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Apply image_before config", fn);
    return orbend_is_image_upgrade_required(o) ? ORBEND_EV_DOWNLOAD_IMAGE : ORBEND_EV_DOWNLOAD_CFG;
  }
  if (!orbend_execute_pre_script()) {
    clear_response();
    orbend_sm_show_msg(15);
    notify("pre-config-script failed", "The pre-config-script failed toexecute on the device");
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to execute pre-config-script", fn);
    return retry();
  }
  orbend_trace(ORBEND_TRACE_SM, "%s:  Prescript success", fn);
  // The order is fixed: the pre-config script must succeed before any configuration entry is
  // applied. Without an image to install, the next event is UPGRADED, which leads to the
  // post-config script and the completion report.
  if (orbend_apply_config_entries()) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Configuration successfully applied", fn);
    notify("configuration-applied",
           "The stage1 configuration is sucessfully committed on the device");
    return orbend_is_image_upgrade_required(o) ? ORBEND_EV_DOWNLOAD_IMAGE : ORBEND_EV_UPGRADED;
  }
  clear_response();
  orbend_sm_show_msg(5);
  orbend_trace(ORBEND_TRACE_SM, "%s: Failed to apply received configuration", fn);
  notify("configuration-failed", "The stage1 configuration failed to committed on the device");
  return retry();
}

// ---- actions ---------------------------------------------------------------------

int orbend_act_got_url(void) {
  // With AIU enabled no event is returned, and the machine waits in the AIU state for an AIU
  // event. Otherwise it returns connect directly.
  const char *fn = "orbend_act_got_url";
  orbend_trace(ORBEND_TRACE_SM, "%s: server url configuration received, Current state -%s-", fn,
               orbend_sm_state_name());
  int next;
  if (orbend_is_aiu_enabled()) {
    set_state(ORBEND_ST_AIU);
    next = ORBEND_EV_NONE;
  } else {
    orbend_trace(ORBEND_TRACE_SM, "%s: AIU not enabled.", fn);
    set_state(ORBEND_ST_CONNECTING);
    next = ORBEND_EV_CONNECT;
  }
  trace_move(fn);
  return next;
}

int orbend_act_got_aiu(void) {
  const char *fn = "orbend_act_got_aiu";
  orbend_trace(ORBEND_TRACE_SM, "%s: Got event from AIU, Current state -%s-", fn,
               orbend_sm_state_name());
  set_state(ORBEND_ST_WAIT_URL);
  trace_move(fn);
  return ORBEND_EV_NONE;
}

namespace {
// Shared by the two actions below: both end in the connecting state and return connect.
int to_connecting(const char *fn) {
  orbend_trace(ORBEND_TRACE_SM, "%s: server url configuration received, Current state -%s-", fn,
               orbend_sm_state_name());
  set_state(ORBEND_ST_CONNECTING);
  trace_move(fn);
  return ORBEND_EV_CONNECT;
}
} // namespace

int orbend_act_wait_svr_url(void) {
  return to_connecting("orbend_act_wait_svr_url");
}

int orbend_act_aiu_start_orb_sm(void) {
  return to_connecting("orbend_act_aiu_start_orb_sm");
}

// pthread_exit ends the SM thread, so this action never returns; the int return type only fits the
// action table.
int orbend_act_got_sigterm(void) {
  orbend_trace(ORBEND_TRACE_SM, "%s: Got SIGTERM, Current state -%s-", "orbend_act_got_sigterm",
               orbend_sm_state_name());
  pthread_exit(nullptr);
}

// Only maps the event; orbend_act_activate_device reads the code itself from o->act_code.
int orbend_act_got_act_code(void) {
  return ORBEND_EV_ACTIVATE;
}

int orbend_act_init_orbsrv_session(void) {
  const char *fn = "orbend_act_init_orbsrv_session";
  orbend_t *o = obj();
  clear_response();
  orbend_sm_clear_status_msg();
  led(ORBEND_LED_GREEN_BLINK);
  int next = ORBEND_EV_NONE;
  // Results: 0 with AIU enabled posts AIU setup; 0 with AIU disabled posts nothing, so the machine
  // idles. 2 with AIU enabled posts AIU setup. Any other value, including 2 with AIU disabled,
  // contacts the current server.
  int got = orbend_get_next_server();
  if (got == 0) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to connect configured ORBSRV", fn);
    if (orbend_is_aiu_enabled()) {
      orbend_trace(ORBEND_TRACE_SM, "%s: Starting AIU ...", fn);
      orbend_sm_post_event(ORBEND_EV_AIU_SETUP, nullptr, 0);
    }
  } else if (got == 2 && orbend_is_aiu_enabled()) {
    orbend_sm_post_event(ORBEND_EV_AIU_SETUP, nullptr, 0);
  } else {
    std::string url = current_url();
    switch (contact(url)) {
    case ORBEND_RESULT_ONBOARDING:
      next = orbend_parse_update_orbsrv_response(o);
      break;
    // The server wants an activation code. The stored one is erased, so the next activation
    // attempt sends nothing until a new code is stored.
    case ORBEND_RESULT_ACTIVATE:
      set_state(ORBEND_ST_ACT_REQUIRED);
      led(ORBEND_LED_AMBER_GREEN);
      orbend_trace(ORBEND_TRACE_SM, "%s: Successfully connected to ORBSRV %s next state %d", fn,
                   url.c_str(), ORBEND_ST_ACT_REQUIRED);
      erase_act_code();
      break;
    case ORBEND_RESULT_NOT_FOUND:
      orbend_sm_show_msg(1);
      orbend_trace(ORBEND_TRACE_SM, "%s: Probably device is not provisioned", fn);
      led(ORBEND_LED_AMBER_BLINK);
      next = retry();
      break;
    case ORBEND_RESULT_SERVER_ERROR:
      orbend_sm_show_msg(3);
      orbend_trace(ORBEND_TRACE_SM, "%s: Server returned an error-code", fn);
      led(ORBEND_LED_AMBER_BLINK);
      next = retry();
      break;
    case ORBEND_RESULT_REDIRECT:
      orbend_sm_show_msg(25);
      orbend_trace(ORBEND_TRACE_SM, "%s: Successfully connected to Redirect Server", fn);
      next = retry();
      break;
    case ORBEND_RESULT_UNUSABLE:
      led(ORBEND_LED_AMBER_BLINK);
      orbend_sm_set_status_msg("Invalid server configuration");
      orbend_trace(ORBEND_TRACE_SM,
                   "%s: Failed to connect due to invalid connfiguration: XML parse failure!", fn);
      next = retry();
      break;
    default:
      orbend_sm_show_msg(0);
      orbend_trace(ORBEND_TRACE_SM, "%s: Failed to connect to configured ORBSRV", fn);
      next = retry();
      break;
    }
  }
  // Runs on every path, whichever branch was taken above.
  orbend_update_activation_thread();
  return next;
}

int orbend_act_aiu_setup(void) {
  const char *fn = "orbend_act_aiu_setup";
  orbend_t *o = obj();
  orbend_trace(ORBEND_TRACE_SM, "%s: Received AIU start event, Current state: -%s-", fn,
               orbend_sm_state_name());
  {
    tavix::base::LockGuard guard(o->mutex);
    orbend_clear_current(o);
  }
  // A result of 0 from the restart is the failure case.
  if (orbend_restart_aiu() == 0) {
    set_state(ORBEND_ST_CONNECTING);
    orbend_trace(ORBEND_TRACE_SM, "%s: Starting AIU Failed, Moving to state: -%s-", fn,
                 orbend_sm_state_name());
    // With no server configured the connect comes straight back here: the
    // pause keeps that loop at the retry pace instead of spinning.
    pause_before_retry();
    return ORBEND_EV_CONNECT;
  }
  set_state(ORBEND_ST_AIU);
  orbend_trace(ORBEND_TRACE_SM, "%s: Starting AIU, Moving to state: -%s-", fn,
               orbend_sm_state_name());
  return ORBEND_EV_NONE;
}

int orbend_act_activate_device(void) {
  const char *fn = "orbend_act_activate_device";
  orbend_t *o = obj();
  std::string url = current_url();
  // With no current server, as after the AIU setup cleared it, there is nothing to activate
  // against, and the step starts over with the next server.
  if (url.empty())
    return retry();
  orbend_sm_clear_status_msg();
  led(ORBEND_LED_GREEN_BLINK);
  switch (contact(url)) {
  case ORBEND_RESULT_ONBOARDING:
    return orbend_parse_update_orbsrv_response(o);
  case ORBEND_RESULT_ACTIVATE: {
    set_state(ORBEND_ST_ACT_REQUIRED);
    led(ORBEND_LED_AMBER_GREEN);
    orbend_trace(ORBEND_TRACE_SM, "%s: Activation with ORBSRV %s failed: code not accepted", fn,
                 url.c_str());
    // The page shows the refused code back to the user who entered it. A
    // poll before any code was entered refused nothing: the page keeps
    // asking for one.
    char code[ORBEND_ACT_CODE_LEN];
    // The copy is bounded by the local buffer, so the text stays terminated however long act_code
    // is.
    orbend_copy_text(code, std::string_view(o->act_code, strnlen(o->act_code, sizeof code - 1)),
                     sizeof code);
    if (code[0] != '\0')
      orbend_sm_set_status_msg(code);
    // Both the local copy and the stored code are erased before waiting for the next code.
    explicit_bzero(code, sizeof code);
    erase_act_code();
    return ORBEND_EV_NONE;
  }
  case ORBEND_RESULT_NOT_FOUND:
    orbend_sm_show_msg(1);
    led(ORBEND_LED_AMBER_BLINK);
    orbend_trace(ORBEND_TRACE_SM, "%s: Probably device is not provisioned", fn);
    return retry();
  case ORBEND_RESULT_SERVER_ERROR:
    orbend_sm_show_msg(3);
    led(ORBEND_LED_AMBER_BLINK);
    orbend_trace(ORBEND_TRACE_SM, "%s: Server returned an error-code", fn);
    return retry();
  case ORBEND_RESULT_REDIRECT:
    orbend_sm_show_msg(25);
    orbend_trace(ORBEND_TRACE_SM, "%s: Success fully connected to Redirect Server", fn);
    return retry();
  case ORBEND_RESULT_UNUSABLE:
    led(ORBEND_LED_AMBER_BLINK);
    orbend_sm_set_status_msg("Invalid server configuration");
    orbend_trace(ORBEND_TRACE_SM,
                 "%s: Failed to connect due to invalid connfiguration: XML parse failure!", fn);
    return retry();
  default:
    orbend_sm_show_msg(0);
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to connect configured ORBSRV", fn);
    return retry();
  }
}

int orbend_act_download_cfg(void) {
  const char *fn = "orbend_act_download_cfg";
  orbend_t *o = obj();
  orbend_sm_clear_status_msg();
  std::string url = current_url();
  if (url.empty())
    return retry();
  // The state is DOWNLOADING before the contact. It stays there if the control-plane check below
  // stops the bootstrap.
  set_state(ORBEND_ST_DOWNLOADING);
  clear_response();
  int r = contact(url);
  // The server asks for activation again: wait for a code, with no retry queued.
  if (r == ORBEND_RESULT_ACTIVATE) {
    set_state(ORBEND_ST_ACT_REQUIRED);
    led(ORBEND_LED_AMBER_GREEN);
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to get configuration from ORBSRV %s", fn,
                 url.c_str());
    return ORBEND_EV_NONE;
  }
  if (r != ORBEND_RESULT_ONBOARDING) {
    orbend_sm_show_msg(10);
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to get configuration", fn);
    led(ORBEND_LED_AMBER_BLINK);
    return retry();
  }
  orbend_trace(ORBEND_TRACE_SM, "%s: Successfully downloaded config from ORBSRV %s next state %d",
               fn, url.c_str(), ORBEND_ST_DOWNLOADED);
  // A non-zero result stops the bootstrap with no event queued, so the machine stays in
  // DOWNLOADING until some other event arrives.
  if (o->hooks.phase_notify(0) != 0) {
    // The platform's control plane is not up: the bootstrap stops here.
    orbend_sm_clear_status_msg();
    clear_response();
    orbend_sm_set_status_msg("QCP bootup not happened on waited time interval");
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to bootup QCP", fn);
    notify("QCP bootup failed", "Failed to bootup QCP on specified time");
    return ORBEND_EV_NONE;
  }
  if (!orbend_execute_pre_script()) {
    orbend_sm_clear_status_msg();
    clear_response();
    led(ORBEND_LED_AMBER_BLINK);
    orbend_sm_show_msg(15);
    orbend_trace(ORBEND_TRACE_SM, "%s: Failed to execute pre-config-script", fn);
    notify("pre-config-script failed", "execution of  pre-config-script failed on the device");
    return retry();
  }
  if (orbend_apply_config_entries()) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Configuration successfully applied", fn);
    notify("configuration-applied",
           "The stage1 configuration is sucessfully committed on the device");
    set_state(ORBEND_ST_DOWNLOADED);
    // Leads to the post-config script and the completion report, with no image step on this path.
    return ORBEND_EV_UPGRADED;
  }
  orbend_sm_clear_status_msg();
  clear_response();
  led(ORBEND_LED_AMBER_BLINK);
  orbend_sm_show_msg(9);
  orbend_trace(ORBEND_TRACE_SM, "%s: Failed to apply received configuration", fn);
  notify("configuration-failed", "The stage1 configuration failed to committed on the device");
  return retry();
}

int orbend_act_download_image(void) {
  const char *fn = "orbend_act_download_image";
  orbend_t *o = obj();
  orbend_sm_clear_status_msg();
  std::string url = current_url();
  // Unlike the other actions, a missing current server here ends with no event queued and no
  // retry.
  if (url.empty())
    return ORBEND_EV_NONE;
  set_state(ORBEND_ST_DOWNLOADING);
  int r = orbend_download_image();
  int next = ORBEND_EV_NONE;
  if (r == ORBEND_RESULT_ONBOARDING) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Successfully downloaded image from ORBSRV %s", fn,
                 url.c_str());
    orbend_sm_show_msg(27);
    Offer f = offer();
    // Without a SHA-1 the answer carried an MD5 digest (the parser refuses
    // an image with neither).
    int good = f.has_sha1 ? orbend_verify_sha1_image(f.sha1.c_str())
                          : orbend_verify_md5_image(f.has_md5 ? f.md5.c_str() : nullptr);
    if (!good) {
      orbend_sm_clear_status_msg();
      orbend_trace(ORBEND_TRACE_SM, "%s: Failed SHA1 check ORBSRV", fn);
      orbend_sm_show_msg(8);
      notify("image-download-failed",
             "SHA1 integrity check failed on thedownloaded image. Retrying again");
      led(ORBEND_LED_AMBER_BLINK);
      // A failed check goes back to ACTIVATED and queues the image download again after the pause:
      // the same server is retried, not the next one.
      set_state(ORBEND_ST_ACTIVATED);
      pause_before_retry();
      orbend_sm_post_event(ORBEND_EV_DOWNLOAD_IMAGE, nullptr, 0);
    } else {
      set_state(ORBEND_ST_DOWNLOADED);
      orbend_trace(ORBEND_TRACE_SM,
                   "%s: Successfully downloaded image from ORBSRV %s next state %d", fn,
                   url.c_str(), ORBEND_ST_DOWNLOADED);
      notify("image-download-successful",
             "Image is successfully downloaded.PassedSHA1 check. Proceeding to install");
      orbend_sm_clear_status_msg();
      orbend_sm_show_msg(22);
      next = ORBEND_EV_INSTALL;
    }
  } else if (r == ORBEND_RESULT_ACTIVATE) {
    set_state(ORBEND_ST_ACT_REQUIRED);
    led(ORBEND_LED_AMBER_GREEN);
    orbend_sm_show_msg(11);
    orbend_trace(ORBEND_TRACE_SM, "%s: Activation code not accepted for the image download from %s",
                 fn, url.c_str());
    erase_act_code();
  } else if (r == ORBEND_RESULT_TERMINATING) {
    std::string path = image_path();
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Cleaning up the partially downloaded image: %s", fn,
                 path.c_str());
    orbend_remove_file(path.c_str());
  } else {
    if (r == ORBEND_RESULT_NOT_FOUND)
      notify("image-not-found", "Unable to download image from specified url");
    led(ORBEND_LED_AMBER_BLINK);
    // requeue_connect sleeps first, so the message shown after it appears only once the ten-second
    // pause is over.
    requeue_connect();
    orbend_sm_show_msg(11);
    orbend_trace(ORBEND_TRACE_SM,
                 "%s: Failed to download image from ORBSRV %s going to try another server", fn,
                 url.c_str());
  }
  // Reached on every branch, so the download progress counters read zero after each attempt,
  // whether it succeeded or failed.
  tavix::base::LockGuard guard(o->mutex);
  o->onboarding.dl_total = o->onboarding.dl_now = o->onboarding.dl_time = 0;
  return next;
}

int orbend_act_init_upgrade(void) {
  const char *fn = "orbend_act_init_upgrade";
  orbend_t *o = obj();
  orbend_sm_clear_status_msg();
  orbend_sm_show_msg(26);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Going for reboot and Install", fn);
  Offer f = offer();
  char cmd[kCommandLen];
  // The image name is the only answer text placed into a command. A missing or refused name skips
  // installing and rebooting and goes to the next server.
  if (!f.has_image || !orbend_is_safe_for_command(f.image_name.c_str())) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Suspicious image name %s. Please check server config",
                 fn, f.image_name.c_str());
    requeue_connect();
    orbend_sm_clear_status_msg();
    orbend_sm_show_msg(17);
  } else {
    o->hooks.install_image_cmd(cmd, sizeof cmd, f.image_name.c_str(), 0);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Upgrade command is:\n %s", fn, cmd);
    bool got_error = false;
    int st = run_command(cmd, [&](const std::string &line) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Read: %s", fn, line.c_str());
      if (line.find(kInstallError) != std::string::npos) {
        got_error = true;
        return false;
      }
      return true;
    });
    // The install command must at least have started; only its output decides success, through the
    // error marker.
    ORBEND_ASSERT("orbend_act_init_upgrade", st != -1);
    if (got_error) {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: got_error %d", fn, 1);
      // The rollback uses the same hook with flag 1; its output is ignored.
      o->hooks.install_image_cmd(cmd, sizeof cmd, f.image_name.c_str(), 1);
      run_command(cmd, nullptr);
      requeue_connect();
      orbend_sm_clear_status_msg();
      orbend_sm_show_msg(12);
      notify("image-installation-failed",
             "Downloaded, integrity checked, image failed to install on the device. Giving up "
             "and trying a different orben-server");
    } else {
      char version[ORBEND_TEXT_LEN];
      // Copied into a fixed buffer to be written into the state file, so the recorded version is
      // bounded by ORBEND_TEXT_LEN.
      orbend_copy_text(version, f.new_version, sizeof version);
      orbend_trace(ORBEND_TRACE_SERVER, "%s: Version is %s", fn, version);
      o->hooks.reboot_cmd(cmd, sizeof cmd);
      std::string url = current_url();
      // With no current server no state file is written. After the reboot, read_reboot_record then
      // finds nothing, and the machine restarts from the first configured server.
      if (!url.empty()) {
        // The state file is written and synced before the reboot runs: a
        // reboot that won the race would otherwise lose the bootstrap.
        set_state(ORBEND_ST_UPGRADING);
        std::string path = state_file();
        if (orbend_update_state_file(path.c_str(), ORBEND_ST_UPGRADING, version) < 0) {
          orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed to update state file", fn);
          led(ORBEND_LED_AMBER_BLINK);
          // If the state file could not be written, the reboot command is still run, and the
          // assertion follows.
          run_command(cmd, nullptr);
          orbend_assert_failed("orbend_act_init_upgrade", "state file written before the reboot");
        }
        orbend_trace(ORBEND_TRACE_SERVER,
                     "%s: before reboot orbend state: state %d, url %s, image_version %s, "
                     "expected version %s",
                     fn, ORBEND_ST_UPGRADING, url.c_str(), o->image_version, version);
        notify("image-installed",
               "Successfully installed downloaded imaged. Initiating device reboot");
      }
      run_command(cmd, nullptr);
    }
  }
  std::string path = image_path();
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Going to remove %s", fn, path.c_str());
  // The downloaded image is removed on every path where a name was offered, including the rollback
  // path and the refused-name path.
  if (f.has_image)
    orbend_remove_file(path.c_str());
  return ORBEND_EV_NONE;
}

int orbend_act_upgrade_complete(void) {
  const char *fn = "orbend_act_upgrade_complete";
  orbend_t *o = obj();
  std::string path = state_file();
  // Without a record there is no server to report to, so the next connect starts from the first
  // configured server.
  orbend_pers_state_t *rec = read_reboot_record(fn, path);
  if (rec == nullptr)
    return retry();
  restore_current(rec);
  enum class Out { Event, Retry, PostFailed, NotDelivered } out = Out::Event;
  int next = ORBEND_EV_NONE;
  // On this path the image came first. The configuration download follows, and neither the
  // post-config script nor the completion report runs yet.
  if (o->rfc_compliant.load() != 0) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Image succesfully upgraded. Move to config download", fn);
    next = ORBEND_EV_DOWNLOAD_CFG;
  } else if (!orbend_execute_post_script()) {
    out = Out::PostFailed;
  } else {
    orbend_trace(ORBEND_TRACE_SM, "%s: ---- BOOTSTRAP COMPLETE ----", fn);
    if (deliver_complete("Upgraded device to downloaded installed  image successfully")) {
      set_state(ORBEND_ST_COMPLETE);
      led(ORBEND_LED_GREEN);
      o->hooks.phase_notify(10);
      orbend_trace(ORBEND_TRACE_SM, "%s: ---- Start cleanup ----", fn);
    } else {
      out = Out::NotDelivered;
    }
  }
  // The record is released and the state file removed before any failure branch, so each outcome
  // after a successful read leaves no state file behind.
  release_record(rec);
  orbend_remove_file(path.c_str());
  switch (out) {
  case Out::PostFailed:
    return post_script_failed();
  case Out::NotDelivered:
    return delivery_failed(fn);
  case Out::Retry:
    return retry();
  case Out::Event:
    break;
  }
  // Cleanup runs only after "bootstrap-complete" was delivered. The DOWNLOAD_CFG path still has
  // steps ahead and skips it.
  if (next == ORBEND_EV_NONE)
    cleanup_after_delivery(fn);
  return next;
}

int orbend_act_upgraded_sansreboot(void) {
  const char *fn = "orbend_act_upgraded_sansreboot";
  orbend_t *o = obj();
  if (!orbend_execute_post_script())
    return post_script_failed();
  orbend_trace(ORBEND_TRACE_SM, "%s: ---- BOOTSTRAP COMPLETE ----", fn);
  orbend_sm_clear_status_msg();
  if (!deliver_complete("Device has latest image. Applied bootstrap configuration"))
    return delivery_failed(fn);
  set_state(ORBEND_ST_COMPLETE);
  led(ORBEND_LED_GREEN);
  o->hooks.phase_notify(5);
  orbend_trace(ORBEND_TRACE_SM, "%s: ---- Start cleanup ----", fn);
  // A result of 0 from the check restarts at the server-URL step, with no state file removed and
  // no cleanup. Any other result removes the state file and cleans up.
  if (o->hooks.post_bootstrap_check(0) == 0)
    return ORBEND_EV_GOT_URL;
  orbend_remove_file(state_file().c_str());
  cleanup_after_delivery(fn);
  return ORBEND_EV_NONE;
}

int orbend_act_upgrade_failed(void) {
  const char *fn = "orbend_act_upgrade_failed";
  std::string path = state_file();
  orbend_pers_state_t *rec = read_reboot_record(fn, path);
  if (rec == nullptr)
    return retry();
  led(ORBEND_LED_AMBER_BLINK);
  restore_current(rec);
  orbend_trace(ORBEND_TRACE_SM, "%s: ---- BOOTSTRAP FAILED ----", fn);
  // Sent to the server restored from the record, which is the one that offered the image.
  notify("bootstrap-failed", "Failed to come up with downloaded, install image");
  release_record(rec);
  orbend_remove_file(path.c_str());
  orbend_sm_clear_status_msg();
  orbend_sm_show_msg(14);
  return retry();
}

} // namespace tavix::orben
