// The provisioning state machine: the FIFO event queue, the state-machine
// thread ("SM") that runs one action at a time, the activation poller
// ("ACT"), the status message, the state names and the state report, and
// the restore of the state after the reboot of an image install.
//
// Who touches what:
// - The queue (head, tail) is guarded by its own mutex (g_queue.mu, checked
//   by the thread-safety analysis) and signalled once per posted event; it is
//   never held while an action runs, so any thread may post while the SM
//   thread is busy or asleep.
// - The current state is one atomic word. The SM thread writes it; so do a
//   post that finds the current server dropped (back to 0) and the CGI
//   socket's skip request (12). Readers take it without a lock.
// - The status message, like the current-server fields and the download
//   progress, is guarded by the daemon object's mutex. Actions never hold
//   that mutex while they call out (server, hooks, sleeps): they work on
//   copies taken under it.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "orbend_client.h"
#include "orbend_platform.h"
#include "orbend_server_list.h"
#include "orbend_sm.h"
#include "orbend_state_file.h"
#include <tavix/base/annotated_mutex.h>
#include <tavix/base/time_seam.h>

namespace tavix::orben {

namespace {

constexpr const char *kSource = "orbend_sm";
// Guest whose password-less login the SM thread sets up at a fresh start.
constexpr const char *kGuestName = "herbeo3";
constexpr int kLoginAttempts = 3;
constexpr auto kLoginPause = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::seconds(10);
// One state-report line is formatted into a buffer of this size.
constexpr size_t kLineLen = 1024;
constexpr const char *kQcpWait = "Waiting for QCP to bootup";
constexpr const char *kConfigDownload = "config download";

// One queued event; the datum is a heap copy the entry owns.
struct orbend_sm_event_t {
  int32_t ev;
  void *datum;
  size_t datum_size;
  orbend_sm_event_t *next;
};

struct EventQueue {
  tavix::base::Mutex mu;
  tavix::base::CondVar cv; // signalled once per posted event
  orbend_sm_event_t *head TAVIX_GUARDED_BY(mu) = nullptr;
  orbend_sm_event_t **tail TAVIX_GUARDED_BY(mu) = &head; // &head when empty
};

EventQueue g_queue;
std::atomic<int> g_state{ORBEND_ST_INIT};
char *g_status_msg = nullptr; // guarded by the daemon object's mutex
std::atomic<bool> g_poller_running{false};
bool g_initialised = false; // main thread, before the SM thread exists
char g_state_path[PATH_MAX];

void free_entry(orbend_sm_event_t *e) {
  if (e->datum != nullptr) {
    // A datum may be an activation code.
    explicit_bzero(e->datum, e->datum_size);
    std::free(e->datum);
  }
  std::free(e);
}

void block_signals(bool with_alarm) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGUSR1);
  if (with_alarm)
    sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Caller holds the daemon object's mutex.
void clear_status_locked() {
  std::free(g_status_msg);
  g_status_msg = nullptr;
}

// The name of state; the caller holds the mutex when state is 6.
const char *state_name_locked(int state) {
  if (state != ORBEND_ST_DOWNLOADING)
    return orbend_sm_fixed_state_name(state);
  orbend_t *o = orbend_init();
  if (o->rfc_compliant.load() == 0)
    return g_status_msg != nullptr ? "Config applied Downloaded image"
                                   : "Config applied Downloading image";
  if (g_status_msg == nullptr)
    return "Downloading image";
  if (std::strcmp(g_status_msg, kQcpWait) == 0 || std::strcmp(g_status_msg, kConfigDownload) == 0)
    return "Downloaded configuration.";
  return "Downloaded image";
}

// "%.2fB" below 1000, else "%.2f%cB" in powers of 1000 chosen by the total.
void format_size(double total, char *out, size_t size) {
  if (total < 1000) {
    std::snprintf(out, size, "%.2fB", total);
    return;
  }
  static constexpr char kUnits[] = "kMGTPE";
  int n = static_cast<int>(std::log(total) / std::log(1000.0));
  if (n < 1)
    n = 1;
  if (n > static_cast<int>(sizeof kUnits - 1))
    n = static_cast<int>(sizeof kUnits - 1);
  std::snprintf(out, size, "%.2f%cB", total / std::pow(1000.0, n), kUnits[n - 1]);
}

// The download-progress lines of state 6. Caller holds the mutex.
void progress_lines(orbend_t *o, char *buf, size_t size) TAVIX_REQUIRES(o->mutex) {
  double total = o->onboarding.dl_total, now = o->onboarding.dl_now,
         elapsed = o->onboarding.dl_time;
  orbend_trace(ORBEND_TRACE_SM, "%s: Downsize:%0.2f, image%0.2f", "orbend_sm_state_info", now,
               total);
  double pct = total >= 0.01 ? now / total * 100 : 0;
  double remaining = pct >= 0.1 && pct <= 99.9 ? elapsed / pct * 100 - elapsed : 0;
  if (o->onboarding.image_name == nullptr)
    return;
  char line[kLineLen];
  orbend_kv_append("imgName", o->onboarding.image_name, buf, size);
  format_size(total, line, sizeof line);
  orbend_kv_append("imgSize", line, buf, size);
  std::snprintf(line, sizeof line, "%0.1f", pct);
  orbend_kv_append("downloaded", line, buf, size);
  std::snprintf(line, sizeof line, "%0.1f", remaining);
  orbend_kv_append("remTime", line, buf, size);
  orbend_kv_append("msg", orbend_sm_msg_text(20), buf, size);
}

void *orbend_activation_thread(void *) {
  orbend_t *o = orbend_init();
  o->act_tid.store(pthread_self());
  block_signals(true);
  while (g_state.load() == ORBEND_ST_ACT_REQUIRED) {
    tavix::base::seam_sleep(kPollPause);
    // Posting after the state moved on would only be traced as unexpected.
    if (g_state.load() != ORBEND_ST_ACT_REQUIRED)
      break;
    orbend_sm_post_event(ORBEND_EV_ACTIVATE, nullptr, 0);
  }
  o->act_tid.store(pthread_t{});
  g_poller_running.store(false);
  return nullptr;
}

// Runs one dequeued event. The entry is freed before the action runs: the
// terminate action ends the thread and never returns.
void dispatch(orbend_sm_event_t *e) {
  orbend_t *o = orbend_init();
  int ev = e->ev;
  if (ev == ORBEND_EV_TERMINATE) {
    orbend_trace(ORBEND_TRACE_SM,
                 "%s: Got SIGTERM, current state -%s-, Moving to state -Terminating-",
                 "orbend_sm_thread", orbend_sm_state_name());
    g_state.store(ORBEND_ST_TERMINATING);
  }
  int state = g_state.load();
  orbend_sm_action_t action = nullptr;
  if (state >= 0 && state < ORBEND_SM_STATES && ev >= 0 && ev < ORBEND_SM_EVENTS)
    action = orbend_sm_action_table[state][ev];
  if (action == nullptr) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Unexpected event %d received in state -%s-",
                 "orbend_sm_post_event_internal", ev, orbend_sm_state_name());
    free_entry(e);
    return;
  }
  if (ev == ORBEND_EV_ACT_CODE) {
    // The code is stored, never traced.
    std::memset(o->act_code, 0, sizeof o->act_code);
    if (e->datum != nullptr)
      orbend_copy_text(
          o->act_code,
          std::string_view(static_cast<const char *>(e->datum),
                           strnlen(static_cast<const char *>(e->datum), e->datum_size)),
          sizeof o->act_code);
  }
  free_entry(e);
  int next = action();
  if (next != ORBEND_EV_NONE)
    orbend_sm_post_event(next, nullptr, 0);
}

} // namespace

// ---- status message ------------------------------------------------------------

void orbend_sm_set_status_msg(const char *msg) {
  if (msg == nullptr)
    return;
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  if (g_status_msg == nullptr) {
    g_status_msg = strndup(msg, ORBEND_SM_MSG_CHARS);
    ORBEND_ASSERT(kSource, g_status_msg != NULL);
  }
}

void orbend_sm_clear_status_msg(void) {
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  clear_status_locked();
}

int orbend_sm_get_status_msg(char *buf, size_t size) {
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  int set = g_status_msg != nullptr ? 1 : 0;
  orbend_copy_text(buf, set ? g_status_msg : "", size);
  return set;
}

void orbend_sm_show_msg(int key) {
  orbend_sm_set_status_msg(orbend_sm_msg_text(key));
}

// ---- states ----------------------------------------------------------------------

int orbend_sm_get_state(void) {
  return g_state.load();
}

void orbend_sm_set_state(int state) {
  g_state.store(state);
}

const char *orbend_sm_state_name_of(int state) {
  if (state != ORBEND_ST_DOWNLOADING)
    return orbend_sm_fixed_state_name(state);
  orbend_t *o = orbend_init();
  tavix::base::LockGuard guard(o->mutex);
  const char *name = state_name_locked(state);
  return name;
}

const char *orbend_sm_state_name(void) {
  return orbend_sm_state_name_of(g_state.load());
}

int orbend_is_vistane_skippable(void) {
  int s = g_state.load();
  while (s == ORBEND_ST_INIT || s == ORBEND_ST_CONNECTING || s == ORBEND_ST_ACT_REQUIRED) {
    if (g_state.compare_exchange_weak(s, ORBEND_ST_SKIPPED))
      return 1;
  }
  return 0;
}

// ---- state report ----------------------------------------------------------------

void orbend_kv_append(const char *key, const char *value, char *buf, size_t size) {
  if (buf == nullptr || size == 0)
    return;
  char line[kLineLen];
  std::snprintf(line, sizeof line, "%s=%s\n", key != nullptr ? key : "",
                value != nullptr ? value : "");
  size_t used = strnlen(buf, size);
  if (used + 1 >= size)
    return;
  orbend_copy_text(buf + used, line, size - used);
}

int orbend_vistane_support_info(char *buf, size_t size) {
  orbend_kv_append("vistaneSupport",
                   orbend_get_platform_data()->vistane_supported ? "true" : "false", buf, size);
  return static_cast<int>(strnlen(buf, size));
}

char *orbend_sm_state_info(char *buf, size_t size) {
  orbend_t *o = orbend_init();
  const char *msg_key = "msg";
  char num[16];
  tavix::base::LockGuard guard(o->mutex);
  const char *status = g_status_msg;
  int state = g_state.load();
  switch (state) {
  case ORBEND_ST_INIT:
    if (o->serial_num[0] != '\0') {
      orbend_kv_append(msg_key, status, buf, size);
      orbend_kv_append("deviceSerial", o->serial_num, buf, size);
    }
    break;
  case ORBEND_ST_CONNECTING:
    if (o->curr_url[0] != '\0')
      orbend_kv_append(msg_key, status != nullptr ? status : orbend_sm_msg_text(18), buf, size);
    break;
  case ORBEND_ST_ACT_REQUIRED:
    orbend_kv_append("actRequired", "TRUE", buf, size);
    if (status != nullptr)
      orbend_kv_append("activationCode", status, buf, size);
    else
      orbend_kv_append(msg_key, orbend_sm_msg_text(19), buf, size);
    break;
  case ORBEND_ST_ACTIVATED:
    orbend_kv_append("actRequired", "FALSE", buf, size);
    orbend_trace(ORBEND_TRACE_SM, "%s: curr_ser:%s, data:%s", "orbend_sm_state_info", o->curr_url,
                 status != nullptr ? status : "");
    if (status != nullptr)
      orbend_kv_append(msg_key, status, buf, size);
    else
      orbend_kv_append("curDeviceUrl", o->curr_url, buf, size);
    break;
  case ORBEND_ST_DOWNLOADING:
    if (status == nullptr)
      progress_lines(o, buf, size);
    else if (std::strcmp(status, kQcpWait) == 0)
      orbend_kv_append("qcpStatus", status, buf, size);
    else if (o->onboarding.image_name != nullptr)
      orbend_kv_append(msg_key, status, buf, size);
    break;
  case ORBEND_ST_DOWNLOADED:
    orbend_kv_append(msg_key, status, buf, size);
    orbend_kv_append("imgName", o->onboarding.image_name, buf, size);
    break;
  case ORBEND_ST_UPGRADING:
    orbend_kv_append(msg_key, orbend_sm_msg_text(29), buf, size);
    break;
  case ORBEND_ST_UPGRADE_DONE:
    orbend_kv_append(msg_key, orbend_sm_msg_text(30), buf, size);
    orbend_kv_append("deviceSerial", o->serial_num, buf, size);
    break;
  case ORBEND_ST_UPGRADE_FAILED:
    orbend_kv_append("deviceSerial", o->serial_num, buf, size);
    break;
  case ORBEND_ST_COMPLETE:
    orbend_kv_append(msg_key, orbend_sm_msg_text(23), buf, size);
    break;
  case ORBEND_ST_SKIPPED:
    orbend_kv_append(msg_key, orbend_sm_msg_text(31), buf, size);
    break;
  default: // 1, 2, 13 and any other value
    std::snprintf(num, sizeof num, "%d", state);
    orbend_kv_append(msg_key, num, buf, size);
    break;
  }
  return buf;
}

// ---- queue and threads -------------------------------------------------------------

void orbend_sm_post_event(int event, const void *datum, size_t size) {
  const char *fn = "orbend_sm_post_event";
  orbend_t *o = orbend_init();
  auto *ev_entry = static_cast<orbend_sm_event_t *>(std::calloc(1, sizeof(orbend_sm_event_t)));
  ORBEND_ASSERT(kSource, ev_entry != NULL);
  orbend_trace(ORBEND_TRACE_SM, "%s: Enqueueing stuff qork queue ev:%d", fn, event);
  ev_entry->ev = event;
  if (datum != nullptr) {
    if (size < 1 || size > ORBEND_EV_DATUM_MAX) {
      orbend_trace(ORBEND_TRACE_SM, "%s: event %d dropped: a datum of %zu bytes (1 to %d allowed)",
                   fn, event, size, ORBEND_EV_DATUM_MAX);
      free_entry(ev_entry);
      return;
    }
    ev_entry->datum = std::malloc(size);
    ORBEND_ASSERT(kSource, ev_entry->datum != NULL);
    std::memcpy(ev_entry->datum, datum, size);
    ev_entry->datum_size = size;
  }
  if (event != ORBEND_EV_TERMINATE && o->curr_server_gone.load() == 1) {
    // The current server left the configuration: start again from the
    // first configured one.
    g_state.store(ORBEND_ST_INIT);
    char url[ORBEND_TEXT_LEN];
    if (orbend_get_first_server_url(url, nullptr, nullptr, sizeof url) == 0) {
      orbend_sm_clear_status_msg();
      orbend_sm_show_msg(24);
      orbend_trace(ORBEND_TRACE_SM, "%s: Failed to update URL!! Dont post event", fn);
      free_entry(ev_entry);
      return;
    }
    {
      tavix::base::LockGuard guard(o->mutex);
      orbend_clear_current(o);
      orbend_copy_text(o->curr_url, url, sizeof o->curr_url);
    }
    o->curr_server_gone.store(0);
  }
  tavix::base::MutexLock guard(g_queue.mu);
  *g_queue.tail = ev_entry;
  g_queue.tail = &ev_entry->next;
  g_queue.cv.notify_one();
}

void *orbend_sm_thread(void *) {
  const char *fn = "orbend_sm_thread";
  orbend_t *o = orbend_init();
  o->sm_tid.store(pthread_self());
  if (g_state.load() == ORBEND_ST_INIT) {
    // A fresh bootstrap, not the resume after a reboot.
    orbend_sm_show_msg(28);
    for (int failed = 0; failed < kLoginAttempts; ++failed) {
      if (o->hooks.setup_passwdless_login(kGuestName) != -1)
        break;
      orbend_trace(ORBEND_TRACE_CONFIG, "%s: Unable to setup password less login", fn);
      tavix::base::seam_sleep(kLoginPause);
    }
    orbend_sm_clear_status_msg();
  }
  block_signals(true);
  orbend_trace(ORBEND_TRACE_SM, "%s: Start wait on the work queue ", fn);
  for (;;) {
    orbend_sm_event_t *e;
    {
      tavix::base::MutexLock guard(g_queue.mu);
      while (g_queue.head == nullptr)
        g_queue.cv.wait(g_queue.mu);
      e = g_queue.head;
      g_queue.head = e->next;
      if (g_queue.head == nullptr)
        g_queue.tail = &g_queue.head;
    }
    orbend_trace(ORBEND_TRACE_SM, "%s: Dequeueing stuff work queue ev:%d", fn, e->ev);
    dispatch(e);
  }
}

void orbend_update_activation_thread(void) {
  if (g_state.load() != ORBEND_ST_ACT_REQUIRED || g_poller_running.load())
    return;
  orbend_t *o = orbend_init();
  g_poller_running.store(true);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid{};
  int rc = pthread_create(&tid, &attr, orbend_activation_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Unable to create activation thread",
                 "orbend_update_activation_thread");
    ORBEND_ASSERT(kSource, rc == 0);
  }
  // The poller records its own id as well; the two stores agree.
  o->act_tid.store(tid);
}

int orbend_activation_thread_running(void) {
  return g_poller_running.load() ? 1 : 0;
}

// ---- start, restore and clean-up -------------------------------------------------

void orbend_sm_var_init(void) {
  const char *fn = "orbend_sm_var_init";
  if (g_initialised)
    return;
  orbend_t *o = orbend_init();
  ORBEND_ENTER();
  o->hooks.set_led(ORBEND_LED_GREEN_BLINK);
  orbend_trace(ORBEND_TRACE_SM, "%s: var_init %d", fn, g_initialised ? 1 : 0);
  g_state.store(ORBEND_ST_INIT);
  orbend_sm_clear_status_msg();
  o->hooks.get_device_version(o->image_version, sizeof o->image_version);

  orbend_state_file_path(g_state_path, sizeof g_state_path);
  orbend_pers_state_t *rec = orbend_read_orbend_state(g_state_path);
  if (rec == nullptr || rec->sm_state != ORBEND_SM_STATE_UPGRADING) {
    orbend_trace(ORBEND_TRACE_SM, "%s: Cannot retrieve state\t  %s", fn, g_state_path);
    orbend_remove_file(g_state_path);
    g_state.store(ORBEND_ST_INIT);
  } else {
    // The daemon went down for an image install: did the new image come up?
    orbend_trace(ORBEND_TRACE_SM, "%s: \nprev_ver -%s- \ncurr_ver -%s-", fn, rec->image_version,
                 o->image_version);
    int healthy = o->hooks.check_system_health(rec->new_image_version, o->image_version, 0);
    g_state.store(healthy != 0 ? ORBEND_ST_UPGRADE_DONE : ORBEND_ST_UPGRADE_FAILED);
    orbend_copy_text(o->act_code, std::string_view(rec->act_code, strnlen(rec->act_code, 32)),
                     sizeof o->act_code);
    orbend_trace(ORBEND_TRACE_SM, "%s: Rebooted, waiting for got URL event", fn);
  }
  if (rec != nullptr) {
    explicit_bzero(rec->act_code, sizeof rec->act_code);
    std::free(rec->cert);
    std::free(rec);
  }
  g_initialised = true;
  orbend_trace(ORBEND_TRACE_SM, "%s: ORBEND curr state %d", fn, g_state.load());
  ORBEND_EXIT();
}

int orbend_sm_module_init(void) {
  orbend_t *o = orbend_init();
  orbend_sm_var_init();
  pthread_t tid{};
  if (pthread_create(&tid, nullptr, orbend_sm_thread, nullptr) != 0)
    return 0;
  o->sm_tid.store(tid);
  if (o->hooks.setup_op_userscript(1) == 0) {
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: Setup Python script configuration FAILED",
                 "orbend_sm_module_init");
    return 0;
  }
  return 1;
}

void orbend_sm_module_cleanup(void) {
  const char *fn = "orbend_sm_module_cleanup";
  orbend_t *o = orbend_init();
  char path[ORBEND_PATH_LEN];
  bool has_image;
  {
    tavix::base::LockGuard guard(o->mutex);
    has_image = o->onboarding.image_name != nullptr;
    if (has_image)
      orbend_get_image_path(o, path, sizeof path);
  }
  if (has_image)
    orbend_remove_file(path);
  o->hooks.set_led(ORBEND_LED_CLEAR);
  o->hooks.post_bootstrap_check(0);
  if (o->hooks.setup_op_userscript(0) == 0)
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: Setup Python script configuration FAILED", fn);
}

void orbend_sm_reset_for_test(void) {
  {
    tavix::base::MutexLock guard(g_queue.mu);
    while (orbend_sm_event_t *e = g_queue.head) {
      g_queue.head = e->next;
      free_entry(e);
    }
    g_queue.tail = &g_queue.head;
  }
  orbend_sm_clear_status_msg();
  g_initialised = false;
  g_state.store(ORBEND_ST_INIT);
  orbend_t *o = orbend_init();
  o->sm_tid.store(pthread_t{});
}

} // namespace tavix::orben
