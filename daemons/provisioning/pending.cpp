// Functions of roles that are not built yet, each answering what its callers
// treat as neutral. Each is replaced by its role's file when that role lands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "orbend.h"
#include "sysctl_store.h"

namespace {

void copy_default(char (&field)[ORBEND_PATH_LEN], const char *value) {
  std::snprintf(field, sizeof field, "%s", value);
}

// Slot 0: the chassis serial number.
void tavix_get_device_serial_num(char *buf, size_t size) {
  const char *fn = "orbend_platform_tavix_get_device_serial_num";
  size_t len = size;
  if (sysctlbyname("hw.chassis.serialid", buf, &len, nullptr, 0) == 0) {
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
void tavix_get_device_version(char *buf, size_t size) {
  std::memset(buf, 0, size);
  char version[ORBEND_TEXT_LEN] = "";
  size_t len = sizeof version - 1;
  if (sysctlbyname("kern.version", version, &len, nullptr, 0) != 0) {
    logging_event(LOG_ERR, "ORBEND_KERNEL_VER_ERR", nullptr,
                  "ORBEND_KERNEL_VER_ERR: Failed to get Kernel version!!!:sysctl failed (%s)\n",
                  std::strerror(errno));
    std::exit(255);
  }
  version[len < sizeof version ? len : sizeof version - 1] = '\0';
  const char *blank = std::strchr(version, ' ');
  if (blank == nullptr)
    return;
  const char *word = blank + 1;
  size_t n = std::strcspn(word, " ");
  if (n >= size)
    n = size - 1;
  std::memcpy(buf, word, n);
}

void no_cmd(char *buf, size_t size) {
  if (size > 0)
    buf[0] = '\0';
}
void no_install_cmd(char *buf, size_t size, const char *, int) {
  no_cmd(buf, size);
}
int fails_entry(orbend_vnf_entry_t *) {
  return 0;
}
int no_conf_entry(void *, const char *, orbend_vnf_entry_t ***) {
  return 0;
}
void nothing() {}
int done(int) {
  return 1;
}
int zero_login(const char *) {
  return 0;
}
int zero(int) {
  return 0;
}
void no_led(int) {}
int versions_equal(const char *expected, const char *device, int) {
  return expected != nullptr && device != nullptr && std::strcmp(expected, device) == 0 ? 1 : 0;
}
int skip_failed(const char *) {
  return 1;
}
int script_failed(const char *, int) {
  return -1;
}
int no_led_cleanup() {
  return 0;
}

} // namespace

// The default hook set: the identity slots and the platform data as the
// default platform has them; the other slots answer neutrally until the
// default set lands.
void orbend_platform_tavix_set_hooks(orbend_platform_hooks_t *hooks) {
  hooks->get_device_serial_num = tavix_get_device_serial_num;
  hooks->get_device_version = tavix_get_device_version;
  hooks->apply_config = fails_entry;
  hooks->install_image_cmd = no_install_cmd;
  hooks->reboot_cmd = no_cmd;
  hooks->create_conf_entry = no_conf_entry;
  hooks->commit = fails_entry;
  hooks->config_cleanup = nothing;
  hooks->setup_user_access = done;
  hooks->setup_passwdless_login = zero_login;
  hooks->phase_notify = zero;
  hooks->post_bootstrap_check = done;
  hooks->set_led = no_led;
  hooks->check_system_health = versions_equal;
  hooks->skip = skip_failed;
  hooks->setup_op_userscript = done;
  hooks->execute_userscript = script_failed;
  hooks->led_cleanup = no_led_cleanup;
  orbend_platform_data_t *d = hooks->p_data;
  d->is_nrvn = d->led_supported = d->vistane_supported = d->aiu_supported = 0;
  copy_default(d->dhcp_server_config, "/etc/orben/orbend_dhcp_server_cfg.xml");
  copy_default(d->webmgmt_config, "/etc/orben/orbend_web_mgmt_cfg.xml");
  copy_default(d->run_dir, "/var/run/");
  copy_default(d->persistent_dir, "/var/tmp/orben/");
  copy_default(d->image_dir, "/var/tmp/");
}

// Family sets: no change yet.
void orbend_platform_sarvo_set_hooks(orbend_platform_hooks_t *) {}
void orbend_platform_zelo72xx_set_hooks(orbend_platform_hooks_t *) {}
void orbend_platform_tulka_set_hooks(orbend_platform_hooks_t *) {}
void orbend_led_blob_setup(void) {}

// State machine: started, every posted event only traced.
int orbend_sm_module_init(void) {
  return 1;
}
void orbend_sm_post_event(int event, const void *, size_t) {
  orbend_trace(ORBEND_TRACE_SM, "%s: Enqueueing stuff qork queue ev:%d", "orbend_sm_post_event",
               event);
}
void orbend_sm_module_cleanup(void) {}

// The DHCP daemon's pid: none known.
int orbend_read_pid_file(void) {
  return -1;
}

// CGI and management sockets: nothing listens yet.
int orbend_cgi_sock_module_init(void) {
  return 1;
}
void orbend_cgi_sock_module_cleanup(void) {}
int orbend_ui_mgmt_init(void) {
  return 1;
}
