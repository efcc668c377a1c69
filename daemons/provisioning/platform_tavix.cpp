// The default platform hook set: identity from sysctls, software install and
// configuration commits through the command-line program "/usr/sbin/cli" and
// its op scripts, versions compared as plain texts. Installed on every device
// first; family sets replace some slots afterwards.
//
// Programs run without a shell (argv words), so a load operation or a
// password is never parsed by one; the load operation still has to pass the
// command-safety check, as the command-line program parses its command text.
// The hooks keep no state of their own and take no locks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "orbend_apply.h"
#include "orbend_client.h"
#include "orbend_platform.h"
#include "orbend_sm.h"
#include "sysctl_store.h"
#include "sysroot.h"
#include <tavix/base/time_seam.h>

namespace tavix::orben {

namespace {

// Fills every hook slot with generic behaviour: identity from sysctls, commits and clean-up
// through op scripts run by the command-line program, and versions compared as whole strings. Each
// hook that runs a program reads its output line by line through orbend_run_program, and a start
// failure shows as a negative status or 127. Commit, clean-up and user-script set-up go through
// the shared commit script or orbend_config_commit_internal, with paths under the sysroot. The
// set-up function must run before any family set, because it also resets the platform data that
// those sets then change.
constexpr const char *kCli = "/usr/sbin/cli";
constexpr const char *kShell = "/bin/sh";
constexpr const char *kCommitScript = "/etc/orben/orbend_commit.kivo";
constexpr const char *kCleanupCfg = "/etc/orben/orbend_cleanup_cfg.xml";
constexpr const char *kSkipScript = "/etc/orben/orbend-tulka-vistane-skip.kivo";
constexpr const char *kUserScriptCfg = "/etc/orben/orbend_user_script.xml";
constexpr const char *kUserScriptCleanupCfg = "/etc/orben/orbend_user_script_cleanup.xml";
// Wait before the user-script commit in setup_op_userscript, through seam_sleep.
constexpr auto kUserScriptPause = std::chrono::seconds(60);
constexpr size_t kCommandLen = 512;
// Read and execute for owner and others, nothing for the group.
constexpr mode_t kOpScriptMode = 0505;
constexpr int kExitFailure = 255;

void copy_default(char (&field)[ORBEND_PATH_LEN], const char *value) {
  std::snprintf(field, sizeof field, "%s", value);
}

// Slot 0.
void get_device_serial_num(char *buf, size_t size) {
  const char *fn = "orbend_platform_tavix_get_device_serial_num";
  size_t len = size;
  if (sysctlbyname("hw.chassis.serialid", buf, &len, nullptr, 0) == 0) {
    // sysctl leaves the byte count in len; a value that fills the buffer is cut at its last byte
    // so the text stays terminated.
    buf[len < size ? len : size - 1] = '\0';
    orbend_trace(ORBEND_TRACE_CONFIG, "%s: GOT serial num %s using sysctl", fn, buf);
  } else {
    buf[0] = '\0';
    orbend_trace(ORBEND_TRACE_CONFIG,
                 "%s: could not get the chassis serial number, sysctl failed (%s)\n", fn,
                 std::strerror(errno));
  }
}

// Slot 1: the second word of "kern.version".
void get_device_version(char *buf, size_t size) {
  std::memset(buf, 0, size);
  char version[ORBEND_TEXT_LEN] = "";
  // One byte is held back so the terminator always fits.
  size_t len = sizeof version - 1;
  if (sysctlbyname("kern.version", version, &len, nullptr, 0) != 0) {
    logging_event(LOG_ERR, "ORBEND_KERNEL_VER_ERR", nullptr,
                  "ORBEND_KERNEL_VER_ERR: Failed to get Kernel version!!!:sysctl failed (%s)\n",
                  std::strerror(errno));
    // Without a kernel version the daemon cannot go on, so the whole process ends with status 255.
    std::exit(kExitFailure);
  }
  version[len < sizeof version ? len : sizeof version - 1] = '\0';
  const char *blank = std::strchr(version, ' ');
  // With no blank, buf stays all zero from the memset above.
  if (blank == nullptr)
    return;
  const char *word = blank + 1;
  size_t n = std::strcspn(word, " ");
  // The word is cut to size - 1 bytes; the memset already supplies the terminator. For example, "X
  // 1.2 build" yields "1.2".
  if (n >= size)
    n = size - 1;
  std::memcpy(buf, word, n);
}

// Slot 2.
int apply_config(orbend_vnf_entry_t *entry) {
  // Entries not prefixed "Local" have no target here and count as applied.
  if (entry == nullptr || entry->name == nullptr || std::strncmp(entry->name, "Local", 5) != 0)
    return 1;
  int r = orbend_apply_config_to_local_os(entry);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: vnf_name:%s config %s!",
               "orbend_platform_tavix_apply_config", entry->name, r ? "Sucess" : "failed");
  return r;
}

// Slot 3.
void install_image_cmd(char *buf, size_t size, const char *image, int rollback) {
  orbend_platform_install_cmd(buf, size, "system", image, rollback, nullptr);
}

// Slot 4.
void reboot_cmd(char *buf, size_t size) {
  std::snprintf(buf, size, "%s -c \"request system reboot\"", kCli);
}

// Slot 5.
int create_conf_entry(void *node, const char *config, orbend_vnf_entry_t ***tail) {
  char op[ORBEND_CONF_OP_LEN];
  orbend_get_config_op(static_cast<xmlNode *>(node), op);
  // Every node goes to the local system, whatever its element name.
  orbend_vnf_entry_t *e = orbend_create_vnf_conf_entry(config, "Local", op);
  if (e == nullptr)
    return 0;
  **tail = e;
  *tail = &e->next;
  return 1;
}

// Runs cli -c text; 1 as soon as a line names "commit complete".
int run_commit(const char *fn, const std::string &text, bool *started) {
  int result = 0;
  int st = orbend_run_program({kCli, "-c", text}, [&](const std::string &line) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Read:%s", fn, line.c_str());
    if (line.find("commit complete") != std::string::npos) {
      result = 1;
      // Returning false ends the scan at the first match; later output is not traced.
      return false;
    }
    return true;
  });
  *started = st >= 0 && st != 127;
  return result;
}

// Slot 6.
int commit(orbend_vnf_entry_t *entry) {
  const char *fn = "orbend_platform_tavix_commit";
  // conf_op goes into the command text that the command-line program parses, so it must pass the
  // safety check first.
  if (entry == nullptr || !orbend_is_safe_for_command(entry->conf_op)) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed !!!", fn);
    return 0;
  }
  std::string file = tavix::sysroot_path(orbend_get_platform_data()->persistent_dir);
  file.append("orbend_downloaded_cfg.xml");
  char text[kCommandLen];
  // Text longer than kCommandLen is truncated by snprintf.
  std::snprintf(text, sizeof text, "op url %s filename %s action %s format xml",
                tavix::sysroot_path(kCommitScript).c_str(), file.c_str(), entry->conf_op);
  orbend_trace(ORBEND_TRACE_SERVER, "%s: CMD %s -c \"%s\"", fn, kCli, text);
  bool started = false;
  int r = run_commit(fn, text, &started);
  if (!started)
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Failed !!!", fn);
  return r;
}

// Slot 7.
void config_cleanup() {
  const char *fn = "orbend_platform_tavix_config_cleanup";
  char text[kCommandLen];
  std::snprintf(text, sizeof text, "op url %s filename %s action merge format xml",
                tavix::sysroot_path(kCommitScript).c_str(),
                tavix::sysroot_path(kCleanupCfg).c_str());
  bool started = false;
  // Whether the merge committed is not checked; only a program that failed to start stops the
  // daemon.
  run_commit(fn, text, &started);
  if (!started) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot run %s", fn, kCli);
    std::exit(kExitFailure);
  }
  orbend_trace(ORBEND_TRACE_SERVER, "%s: ORBEND Configuration deleted", fn);
}

int one(int) {
  return 1;
}
int zero_login(const char *) {
  return 0;
}

// Slot 10.
int phase_notify(int phase) {
  // Only phase 0 changes the status message; every phase returns 0.
  if (phase == 0)
    orbend_sm_set_status_msg("config download");
  return 0;
}

void no_led(int) {}

// Slot 13.
int check_system_health(const char *expected, const char *device, int) {
  return orbend_platform_versions_match("orbend_platform_tavix_check_system_health", expected,
                                        device);
}

// Slot 14: the script's argument root_password is the password. It goes to
// the program on its standard input (the last word "-" says so), never as
// an argument word that the process list shows; it reaches no trace.
int skip(const char *root_password) {
  const char *fn = "orbend_platform_tavix_skip";
  std::string text = "op url ";
  text.append(tavix::sysroot_path(kSkipScript)).append(" root_password");
  std::string input = root_password != nullptr ? root_password : "";
  input.push_back('\n');
  int st = orbend_run_program(
      {kCli, "-c", text, "-"}, [](const std::string &) { return true; }, -1, &input);
  // The copy of the password is wiped as soon as the program has ended.
  explicit_bzero(input.data(), input.size());
  if (st < 0 || st == 127) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: cannot run %s", fn, kCli);
    std::exit(kExitFailure);
  }
  // The program's exit status is returned as it stands.
  return st;
}

// Slot 15.
int setup_op_userscript(int install) {
  const char *fn = "orbend_platform_tavix_setup_op_userscript";
  ORBEND_ENTER();
  tavix::base::seam_sleep(kUserScriptPause);
  std::string file = tavix::sysroot_path(install ? kUserScriptCfg : kUserScriptCleanupCfg);
  int r = orbend_config_commit_internal(file.c_str());
  orbend_trace(ORBEND_TRACE_SERVER, "%s: User Script %s %s", fn,
               install ? "configuration" : "deletion", r ? "sucessful" : "failed");
  return r;
}

// Slot 16.
int execute_userscript(const char *path, int kind) {
  return orbend_platform_execute_userscript("orbend_platform_tavix_execute_userscript", path, kind);
}

// Slot 17.
int led_cleanup() {
  // Without LED support there is nothing to delete, and 0 is returned.
  return orbend_get_platform_data()->led_supported ? orbend_gencfg_delete_led_blob() : 0;
}

} // namespace

void orbend_platform_install_cmd(char *buf, size_t size, const char *scope, const char *image,
                                 int rollback, const char *options) {
  // A rollback ignores image and options. Otherwise image_dir and image are joined directly, e.g.
  // "/var/tmp/" and "a.tgz" with options "unlink no-copy" give: /usr/sbin/cli -c "request system
  // software add /var/tmp/a.tgz unlink no-copy".
  if (rollback)
    std::snprintf(buf, size, "%s -c \"request %s software rollback\"", kCli, scope);
  else
    std::snprintf(buf, size, "%s -c \"request %s software add %s%s%s%s\"", kCli, scope,
                  orbend_get_platform_data()->image_dir, image != nullptr ? image : "",
                  options != nullptr ? " " : "", options != nullptr ? options : "");
}

int orbend_platform_versions_match(const char *fn, const char *expected, const char *device) {
  // A null on either side counts as a mismatch.
  bool same = expected != nullptr && device != nullptr && std::strcmp(expected, device) == 0;
  orbend_trace(ORBEND_TRACE_SERVER, same ? "%s: Version *Match*" : "%s: Version *Mismatch*", fn);
  return same ? 1 : 0;
}

// Kind 1 a shell script, kind 0 an op script.
int orbend_platform_execute_userscript(const char *fn, const char *path, int kind) {
  orbend_trace(ORBEND_TRACE_SERVER, "%s: Execute user script", fn);
  // Any nonzero kind runs the file through /bin/sh and returns its exit status.
  if (kind != 0)
    return orbend_run_program({kShell, path}, [](const std::string &) { return true; });
  // The op script must be executable before the command-line program can run it.
  chmod(path, kOpScriptMode);
  std::string text = "op url ";
  text.append(path).append(" | display xml");
  int result = 0;
  int st = orbend_run_program({kCli, "-c", text}, [&](const std::string &line) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: Read:%s", fn, line.c_str());
    // Any line containing "error" marks failure, but reading goes on so the whole output is
    // traced.
    if (line.find("error") != std::string::npos)
      result = 1;
    return true;
  });
  if (st < 0 || st == 127) {
    orbend_trace(ORBEND_TRACE_SERVER, "%s: FAILED to execute user script", fn);
    // -1 tells a failed start apart from 1, a script that reported an error.
    return -1;
  }
  return result;
}

void orbend_platform_tavix_set_hooks(orbend_platform_hooks_t *hooks) {
  hooks->get_device_serial_num = get_device_serial_num;
  hooks->get_device_version = get_device_version;
  hooks->apply_config = apply_config;
  hooks->install_image_cmd = install_image_cmd;
  hooks->reboot_cmd = reboot_cmd;
  hooks->create_conf_entry = create_conf_entry;
  hooks->commit = commit;
  hooks->config_cleanup = config_cleanup;
  // Default: no user access to set up, reported as done.
  hooks->setup_user_access = one;
  hooks->setup_passwdless_login = zero_login;
  hooks->phase_notify = phase_notify;
  hooks->post_bootstrap_check = one;
  hooks->set_led = no_led;
  hooks->check_system_health = check_system_health;
  hooks->skip = skip;
  hooks->setup_op_userscript = setup_op_userscript;
  hooks->execute_userscript = execute_userscript;
  hooks->led_cleanup = led_cleanup;
  orbend_platform_data_t *d = hooks->p_data;
  // Every feature flag starts off; family sets turn on those they support.
  d->is_nrvn = d->led_supported = d->vistane_supported = d->aiu_supported = 0;
  // Default paths are copied into fixed fields, truncated to ORBEND_PATH_LEN if needed.
  copy_default(d->dhcp_server_config, "/etc/orben/orbend_dhcp_server_cfg.xml");
  copy_default(d->webmgmt_config, "/etc/orben/orbend_web_mgmt_cfg.xml");
  copy_default(d->run_dir, "/var/run/");
  copy_default(d->persistent_dir, "/var/tmp/orben/");
  copy_default(d->image_dir, "/var/tmp/");
}

} // namespace tavix::orben
