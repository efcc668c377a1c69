// The database half of the configuration read: opens the configuration as
// daemon "portiqd" of package "qkernel", reads the trace options and every
// statement the settings come from into the input record, and closes it.
// The rules that turn the record into settings live in config_read.cpp.
//
// Every object taken here is owned by an Obj, which releases it when it goes
// out of scope, so every path out of the read gives its holds back.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ddl_access.h"
#include "portiqd.h"

namespace {

constexpr const char *kDaemon = "portiqd";
// Interface names and captive-portal names are read into 60 bytes.
constexpr int kIfNameLen = 60;

const char *const kSystem[] = {"system", nullptr};
const char *const kWebManagement[] = {"system", "services", "web-management", nullptr};
const char *const kOrben[] = {"system", "orben", nullptr};
const char *const kCaptivePortal[] = {"services", "captive-portal", nullptr};

// A configuration error under the daemon's name (the name the open
// remembered), through the read API's error report.
#define config_report(...) dax_error(nullptr, __VA_ARGS__)

// A held configuration object, released at the end of its scope.
using Obj = tavix::varnel::ConfigObject;

// A text attribute cut to the member's width: the getter refuses a text
// longer than its buffer, so it reads into one wider than any member first.
constexpr int kTextRead = 8192;

template <size_t N> bool text(void *o, const char *name, char (&dst)[N]) {
  char buf[kTextRead];
  if (dax_get_stringr_by_name(o, name, buf, sizeof buf) == 0)
    return false;
  size_t n = strnlen(buf, N - 1);
  std::memcpy(dst, buf, n);
  dst[n] = '\0';
  return true;
}

// A toggle: 1 set, 0 present but off, -1 absent.
int toggle(void *o, const char *name) {
  ddl_toggle_t v = 0;
  if (!dax_get_toggle_by_name(o, name, &v))
    return -1;
  return v != 0 ? 1 : 0;
}

// Appends NAME + "|" for every element of a list, reading each element's
// attribute `key`; the text stops growing at its width.
void read_list(void *list_parent, const char *list, const char *key, char (&dst)[PQ_PATH_LEN]) {
  dst[0] = '\0';
  Obj ctn;
  if (!ctn.by_name(list_parent, list))
    return;
  size_t len = 0;
  for (void *e = nullptr; dax_visit_container(ctn.get(), &e);) {
    char name[kIfNameLen] = ""; // names are cut at 59 characters
    if (!text(e, key, name) || name[0] == '\0')
      continue;
    int n = std::snprintf(dst + len, sizeof dst - len, "%s|", name);
    if (n > 0)
      len = std::min(sizeof dst - 1, len + size_t(n));
  }
}

// The first inet address of the first interface of a list "dev.unit|...":
// [interfaces interface DEV unit UNIT family inet address], its name up to
// "/". Nothing is written when a step fails.
void interface_address(const char *list, char (&out)[PQ_PATH_LEN]) {
  char first[kIfNameLen + 1];
  std::snprintf(first, sizeof first, "%s", list);
  char *dot = std::strchr(first, '.');
  if (dot == nullptr)
    return;
  *dot = '\0';
  char *unit = dot + 1;
  unit[std::strcspn(unit, ".|")] = '\0';
  const char *path[] = {"interfaces", "interface", first,     "unit", unit,
                        "family",     "inet",      "address", nullptr};
  Obj addrs;
  if (!addrs.by_path(nullptr, path))
    return;
  char addr[PQ_PATH_LEN] = "";
  bool found = false;
  for (void *e = nullptr; dax_visit_container(addrs.get(), &e);)
    if (!found)
      found = dax_get_stringr_by_ident(e, 0, addr, sizeof addr) != 0;
  if (!found)
    return;
  addr[std::strcspn(addr, "/")] = '\0';
  std::snprintf(out, sizeof out, "%s", addr);
}

void read_web_management(portiqd_config_input_t *in) {
  portiqd_settings_t *v = &in->pci_values;
  Obj wm;
  if (!wm.by_path(nullptr, kWebManagement))
    return;
  in->pci_web_mgmt = 1;
  text(wm.get(), "management-url", v->ps_mgmt_url);
  v->ps_module_mode = toggle(wm.get(), "module-mode") == 1 ? 1 : 0;

  Obj http;
  if (http.by_name(wm.get(), "http")) {
    if (!dax_get_ushort_by_name(http.get(), "port", &v->ps_http_port))
      in->pci_missing_value = 1;
    read_list(http.get(), "interface", "value", in->pci_http_list);
  }
  Obj https;
  if (https.by_name(wm.get(), "https")) {
    in->pci_https = 1;
    if (!dax_get_ushort_by_name(https.get(), "port", &v->ps_https_port))
      in->pci_missing_value = 1;
    read_list(https.get(), "interface", "value", in->pci_https_list);
    char name[PQ_NAME_LEN] = "";
    if (text(https.get(), "local-certificate", name)) {
      in->pci_cert = PQ_CERT_LOCAL;
    } else if (text(https.get(), "pki-local-certificate", in->pci_pki_name)) {
      in->pci_cert = PQ_CERT_PKI;
    } else {
      switch (toggle(https.get(), "system-generated-certificate")) {
      case 1:
        in->pci_cert = PQ_CERT_SYSTEM;
        break;
      case 0:
        in->pci_cert = PQ_CERT_SYSTEM_OFF;
        break;
      default:
        in->pci_cert = PQ_CERT_NONE;
      }
    }
  }
  // "all" anywhere in a list means every interface: no address to look up.
  if (in->pci_http_list[0] != '\0' && std::strstr(in->pci_http_list, "all|") == nullptr)
    interface_address(in->pci_http_list, v->ps_http_address);
  if (in->pci_https_list[0] != '\0' && std::strstr(in->pci_https_list, "all|") == nullptr)
    interface_address(in->pci_https_list, v->ps_https_address);

  Obj session;
  if (session.by_name(wm.get(), "session")) {
    dax_get_uint_by_name(session.get(), "session-limit", &v->ps_session_limit);
    if (!dax_get_uint_by_name(session.get(), "idle-timeout", &v->ps_idle_timeout))
      in->pci_missing_value = 1;
  }
  Obj limits;
  if (limits.by_name(wm.get(), "limits")) {
    text(limits.get(), "jail-directory", v->ps_jail_dir);
    dax_get_uint_by_name(limits.get(), "debug-level", &v->ps_debug_level);
    dax_get_uint_by_name(limits.get(), "keep-alive-timeout", &v->ps_keepalive_timeout);
    if (toggle(limits.get(), "no-appweb") == 1)
      v->ps_no_appweb = 1;
  }
  Obj control;
  if (control.by_name(wm.get(), "control")) {
    if (!dax_get_uint_by_name(control.get(), "max-threads", &v->ps_max_threads))
      in->pci_missing_value = 1;
  }
}

void read_orben(portiqd_config_input_t *in) {
  Obj orben;
  if (!orben.by_path(nullptr, kOrben)) {
    in->pci_orben = PQ_ORBEN_ABSENT;
    return;
  }
  Obj server;
  in->pci_orben = server.by_name(orben.get(), "server") ? PQ_ORBEN_SERVER : PQ_ORBEN_NO_SERVER;
}

void read_captive_portal(portiqd_config_input_t *in) {
  portiqd_settings_t *v = &in->pci_values;
  Obj cp;
  if (!cp.by_path(nullptr, kCaptivePortal))
    return;
  read_list(cp.get(), "interface", "name", in->pci_cp_list);
  dax_get_uint_by_name(cp.get(), "secure-authentication", &v->ps_secure_auth);
  Obj opts;
  if (!opts.by_name(cp.get(), "custom-options"))
    return;
  in->pci_custom_options = 1;
  text(opts.get(), "header-logo", v->ps_hdr_logo);
  text(opts.get(), "header-bgcolor", v->ps_hdr_bgcolor);
  text(opts.get(), "header-text-color", v->ps_hdr_txtcolor);
  text(opts.get(), "header-message", v->ps_hdr_msg);
  text(opts.get(), "banner-message", v->ps_bnr_msg);
  text(opts.get(), "form-header-message", v->ps_frm_hdr_msg);
  text(opts.get(), "form-header-bgcolor", v->ps_frm_hdr_bgcolor);
  text(opts.get(), "form-header-text-color", v->ps_frm_hdr_txtcolor);
  text(opts.get(), "form-submit-label", v->ps_frm_submit_lbl);
  text(opts.get(), "form-reset-label", v->ps_frm_reset_lbl);
  text(opts.get(), "footer-message", v->ps_ftr_msg);
  text(opts.get(), "footer-bgcolor", v->ps_ftr_bgcolor);
  text(opts.get(), "footer-text-color", v->ps_ftr_txtcolor);
  text(opts.get(), "post-authentication-url", v->ps_post_auth_url);
}

} // namespace

extern "C" int portiqd_config_read_db(int check, portiqd_config_input_t *in, char *err,
                                      size_t errlen) {
  const char *e =
      dax_open_db(nullptr, kDaemon, DDL_PACKAGE_QKERNEL, DDL_PACKAGE_QKERNEL_SEQUENCE, check);
  if (e != nullptr) {
    std::snprintf(err, errlen, "%s", e);
    config_report("Opening configuration database: %s", e);
    return -1;
  }
  daemon_trace_read_config(nullptr, kWebManagement, &portiqd_state.pst_trace);
  {
    portiqd_settings_t *v = &in->pci_values;
    Obj sys;
    if (sys.by_path(nullptr, kSystem)) {
      text(sys.get(), "time-zone", v->ps_time_zone);
      text(sys.get(), "host-name", v->ps_host_name);
    }
    read_web_management(in);
    read_orben(in);
    read_captive_portal(in);
  }
  e = dax_close_db();
  if (e != nullptr)
    config_report("Closing configuration database: %s", e);
  return 0;
}
