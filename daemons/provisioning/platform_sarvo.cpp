// The SARVO platform hook set: the device is a host running the operating
// system as the guest "herbeo3" beside the guests "qdm" and "ipsec-nm".
// Configuration sections are steered to their guest, images are installed
// and the host rebooted through the "vmhost" commands, the provisioning LEDs
// are driven, and after an upgrade the set waits for the line cards.
//
// User access for the provisioning laptop is a name server child, a DHCP
// server and web management. The name server is the only child this set
// keeps: its pid is recorded when it starts, and removal signals that pid
// alone (SIGTERM, SIGKILL when it is still there after five seconds) and
// reaps it; nothing is ever killed by name. The pid and the configured flag
// are used from the CGI thread (set-up) and the SM thread (clean-up) without
// a lock: the daemon's flows never run the two at the same time.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/tree.h>

#include "orbend_apply.h"
#include "orbend_platform.h"
#include "sysroot.h"
#include <tavix/base/eintr.h>
#include <tavix/base/time_seam.h>

extern char **environ;

namespace tavix::orben {

namespace {

constexpr const char *kCli = "/usr/sbin/cli";
constexpr const char *kNamed = "/usr/sbin/named";
constexpr const char *kNamedConf = "/etc/orben/orbend_named.conf";
constexpr const char *kDhcpCfg = "/etc/orben/orbend_dhcp_server_cfg_sarvo3.xml";
constexpr const char *kDhcpCleanupCfg = "/etc/orben/orbend_dhcp_cleanup_cfg.xml";
constexpr const char *kWebMgmtCfg = "/etc/orben/orbend_web_mgmt_cfg.xml";
constexpr const char *kWebMgmtCleanupCfg = "/etc/orben/orbend_web_mgmt_cfg_cleanup.xml";
// The guest that runs this operating system, and the other guests.
constexpr std::string_view kOsGuest = "herbeo3";
constexpr std::string_view kQdmGuest = "qdm";
constexpr std::string_view kIpsecGuest = "ipsec-nm";
constexpr size_t kGuestNameChars = 255;
// Line cards after an upgrade: 60 polls shared by FPC 0 and FPC 1, ten
// seconds apart (at most about ten minutes).
constexpr int kFpcPolls = 60;
constexpr auto kFpcPause = std::chrono::seconds(10);
// How long the name server gets to end after SIGTERM before SIGKILL.
constexpr auto kNamedGrace = std::chrono::seconds(5);
constexpr auto kReapStep = std::chrono::milliseconds(10);

constexpr const char *kLedNames[] = {"Green Continuous",      "Green Blink",
                                     "Amber Continuous",      "Amber Blink",
                                     "Amber Green Alternate", "Clear"};

// The name-server child (0: none) and the user-access-configured flag.
pid_t named_pid = 0;
bool user_access_configured = false;
// The default clean-up (slot 7 of the default set), run before the removal.
void (*default_cleanup)(void) = nullptr;

const char *led_name(int state) {
  return state >= 0 && state < static_cast<int>(std::size(kLedNames)) ? kLedNames[state]
                                                                      : "Invalid";
}

// Runs cli -c text, its output only traced.
void run_cli(const char *fn, const char *text) {
  orbend_run_program({kCli, "-c", text}, [fn](const std::string &line) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Read:%s", fn, line.c_str());
    return true;
  });
}

int commit_file(const char *file) {
  return orbend_config_commit_internal(tavix::sysroot_path(file).c_str());
}

// Stops the recorded name-server child and reaps it.
void stop_named() {
  const char *fn = "orbend_platform_SARVO_setup_named";
  if (named_pid <= 0)
    return;
  pid_t pid = named_pid;
  named_pid = 0;
  if (kill(pid, SIGTERM) != 0) {
    // Gone already (reaped elsewhere): nothing of ours is left to wait for.
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot signal the name server %d: %s", fn,
                 static_cast<int>(pid), std::strerror(errno));
    return;
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: ORBEND Child process succesfully closed!", fn);
  auto deadline = std::chrono::steady_clock::now() + tavix::base::scaled(kNamedGrace);
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR))
      return;
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    timespec ts{0, std::chrono::nanoseconds(kReapStep).count()};
    nanosleep(&ts, nullptr);
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: name server %d still running, killing it", fn,
               static_cast<int>(pid));
  kill(pid, SIGKILL);
  tavix::base::waitpid_retry(pid, nullptr);
}

// Step 6 of the user-access set-up: the failure report.
int user_access_failed(int mode) {
  const char *fn = "orbend_platform_SARVO_setup_user_access";
  if (mode == 1)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Commit Failed. Unable to do initial configuration", fn);
  else if (mode == 0)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Commit Failed. Unable to do configuration cleanup", fn);
  orbend_trace(ORBEND_TRACE_SERVER,
               "%s: ************************************************************", fn);
  orbend_trace(ORBEND_TRACE_SERVER,
               "%s: Run \"request system zeroize\" from the CLI to proceed; ORBEND is exiting", fn);
  orbend_trace(ORBEND_TRACE_SERVER,
               "%s: ************************************************************", fn);
  return 0;
}

bool setup_dhcp_server(int mode) {
  const char *fn = "orbend_platform_SARVO_setup_dhcp_server";
  if (mode == 0)
    run_cli(fn, "clear dhcp server binding all");
  if (!commit_file(mode != 0 ? kDhcpCfg : kDhcpCleanupCfg))
    return false;
  orbend_trace(ORBEND_TRACE_SERVER,
               mode != 0 ? "%s: DHCP Server successfully configured"
                         : "%s: ORBEND DHCP Server Configuration deleted",
               fn);
  return true;
}

bool setup_web_management(int mode) {
  const char *fn = "orbend_platform_SARVO_setup_web_management";
  if (!commit_file(mode != 0 ? kWebMgmtCfg : kWebMgmtCleanupCfg))
    return false;
  orbend_trace(ORBEND_TRACE_SERVER,
               mode != 0 ? "%s: Web-management successfully configured"
                         : "%s: Web-management Configuration deleted",
               fn);
  return true;
}

// Slot 1.
void get_device_version(char *buf, size_t size) {
  orbend_platform_cli_version("orbend_platform_SARVO_get_device_version", buf, size);
}

// Slot 2: the operating-system guest locally, "qdm" left alone, any other
// guest through a load of its own.
int apply_config(orbend_vnf_entry_t *entry) {
  if (entry == nullptr || entry->name == nullptr)
    return 0;
  std::string_view name = entry->name;
  int r;
  if (name.starts_with("Local"))
    r = orbend_apply_config_to_local_os(entry);
  else if (name.starts_with(kQdmGuest))
    r = 1;
  else
    r = orbend_apply_config_to_vm(entry);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: vnf_name:%s config %s!",
               "orbend_platform_SARVO_apply_config", entry->name, r ? "Sucess" : "failed");
  return r;
}

// Slot 3.
void install_image_cmd(char *buf, size_t size, const char *image, int rollback) {
  orbend_platform_install_cmd(buf, size, "vmhost", image, rollback, nullptr);
}

// Slot 4.
void reboot_cmd(char *buf, size_t size) {
  std::snprintf(buf, size, "%s -c \"request vmhost reboot\"", kCli);
}

// Slot 5: the target from the node ("configuration": the device itself;
// "vnf": its "vnf-name"; else the element's name), mapped onto the three
// guests; any other guest yields no entry.
int create_vnf_conf_entry(void *config_node, const char *config, orbend_vnf_entry_t ***tail) {
  const char *fn = "orbend_platform_SARVO_create_vnf_conf_entry";
  auto *node = static_cast<xmlNode *>(config_node);
  char op[ORBEND_CONF_OP_LEN];
  orbend_get_config_op(node, op);
  std::string target;
  const char *node_name = node != nullptr ? reinterpret_cast<const char *>(node->name) : "";
  if (std::strcmp(node_name, "configuration") == 0) {
    target = "Local";
  } else {
    std::string name;
    if (std::strcmp(node_name, "vnf") == 0) {
      xmlChar *attr = xmlGetProp(node, BAD_CAST "vnf-name");
      if (attr == nullptr) {
        orbend_trace(ORBEND_TRACE_SERVER, "%s: Invalid/no vnf-name received in the config XML", fn);
        return 0;
      }
      char text[kGuestNameChars + 1];
      orbend_copy_text(text, reinterpret_cast<const char *>(attr), sizeof text);
      xmlFree(attr);
      orbend_strip_all_spaces_in_script_XMLtag(text);
      name = text;
    } else {
      name = node_name;
    }
    if (name.empty() || op[0] == '\0') {
      orbend_trace(ORBEND_TRACE_SERVER, "%s: NO vnf-name in the config XML", fn);
      return 0;
    }
    if (name == kOsGuest)
      target = "Local";
    else if (name == kQdmGuest || name == kIpsecGuest)
      target = name;
    else
      return 0;
  }
  orbend_vnf_entry_t *e = orbend_create_vnf_conf_entry(config, target.c_str(), op);
  if (e == nullptr)
    return 0;
  **tail = e;
  *tail = &e->next;
  return 1;
}

// Slot 8: 1 set up, 0 remove, any other value set up again.
int setup_user_access(int mode) {
  if (mode == 1 && user_access_configured)
    return 1;
  if (mode != 0) {
    if (!orbend_run_named())
      return user_access_failed(mode);
  } else {
    stop_named();
  }
  if (!setup_dhcp_server(mode) || !setup_web_management(mode))
    return user_access_failed(mode);
  user_access_configured = mode == 1;
  return 1;
}

// Slot 7.
void config_cleanup() {
  if (default_cleanup != nullptr)
    default_cleanup();
  setup_user_access(0);
}

// Slot 9.
int setup_passwdless_login(const char *guest) {
  const char *fn = "orbend_platform_SARVO_setup_passwdless_login";
  orbend_trace(ORBEND_TRACE_SERVER,
               "%s: Setting up password less login to %s. This may take a long time", fn,
               guest != nullptr ? guest : "");
  orbend_trace(ORBEND_TRACE_SERVER,
               "%s: The provisioning update starts once this step has completed", fn);
  return 0;
}

// Slot 12.
void set_led(int state) {
  const char *fn = "orbend_platform_SARVO_set_led";
  ORBEND_ENTER();
  if (orbend_get_platform_data()->led_supported) {
    const char *name = led_name(state);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: encoding led_state <%s> GENCFG operation[%d]", fn, name,
                 ORBEND_GENCFG_CHANGE);
    if (orbend_gencfg_set_led_blob(state, ORBEND_GENCFG_CHANGE))
      orbend_trace(ORBEND_TRACE_SERVER, "%s: ORB led_state <%s> TLV send SUCCESS", fn, name);
    else
      orbend_trace(ORBEND_TRACE_SERVER, "%s: ORB led_state <%s> TLV send FAILED, err: %d", fn, name,
                   0);
  }
  ORBEND_EXIT();
}

// Polls one card up to polls times, pausing after every poll that finds it
// not online. The number of the poll that found it online, or 0.
int poll_fpc(int fpc, int polls) {
  for (int n = 1; n <= polls; ++n) {
    if (orbend_platform_SARVO_fpc_status(fpc))
      return n;
    tavix::base::seam_sleep(kFpcPause);
  }
  return 0;
}

// Slot 13.
int check_system_health(const char *expected, const char *device, int version_only) {
  const char *fn = "orbend_platform_SARVO_check_system_health";
  if (!orbend_platform_versions_match(fn, expected, device))
    return 0;
  if (version_only)
    return 1;
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Continue to check FPC status ...", fn);
  int n = poll_fpc(0, kFpcPolls);
  if (n == 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: FPC0 is NOT Online", fn);
    return 0;
  }
  if (poll_fpc(1, kFpcPolls + 1 - n) == 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: FPC1 is NOT Online", fn);
    return 0;
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: All FPCs online, Upgrade Successful", fn);
  return 1;
}

} // namespace

int orbend_run_named(void) {
  const char *fn = "orbend_run_named";
  std::string prog = tavix::sysroot_path(kNamed);
  std::string conf = tavix::sysroot_path(kNamedConf);
  char *argv[] = {const_cast<char *>(kNamed), const_cast<char *>("-c"), conf.data(), nullptr};
  // The daemon's threads block the signals its main thread waits for; the
  // name server starts with an empty mask and default actions so that the
  // SIGTERM of its removal ends it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = posix_spawn(&pid, prog.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Could not fork the child process", fn);
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot start %s: %s", fn, kNamed, std::strerror(err));
    return 0;
  }
  named_pid = pid;
  return 1;
}

int orbend_platform_SARVO_fpc_status(int fpc) {
  const char *fn = "orbend_platform_SARVO_fpc_status";
  char text[64];
  std::snprintf(text, sizeof text, "show chassis fpc %d | grep Online", fpc);
  int result = 0;
  int st = orbend_run_program({kCli, "-c", text}, [&](const std::string &line) {
    if (line.empty())
      return true;
    result = line.find("Online") != std::string::npos ? 1 : 0;
    return false;
  });
  if (st < 0) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: popen failed on command \"%s -c \\\"%s\\\"\"!", fn, kCli,
                 text);
    return 0;
  }
  if (result)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: FPC%d is Online", fn, fpc);
  return result;
}

void orbend_platform_sarvo_set_hooks(orbend_platform_hooks_t *hooks) {
  orbend_setup_mount();
  default_cleanup = hooks->config_cleanup;
  hooks->get_device_version = get_device_version;
  hooks->apply_config = apply_config;
  hooks->install_image_cmd = install_image_cmd;
  hooks->reboot_cmd = reboot_cmd;
  hooks->create_conf_entry = create_vnf_conf_entry;
  hooks->config_cleanup = config_cleanup;
  hooks->setup_user_access = setup_user_access;
  hooks->setup_passwdless_login = setup_passwdless_login;
  hooks->set_led = set_led;
  hooks->check_system_health = check_system_health;
}

} // namespace tavix::orben
