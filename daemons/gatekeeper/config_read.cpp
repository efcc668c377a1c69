// Configuration reading: one call fills the settings block from the
// configuration database, applies the defaults and rules of the read, waits
// for the HTTPS certificate, and on a re-read compares the new block with the
// old one to tell the caller whether the web server must restart and the
// gatekeeper socket be re-created.
//
// The database half (portiqd_db_reader) delivers what the configuration
// holds as a plain input record; everything else here works on that record,
// so each rule is testable without a database. The block is only ever
// replaced whole: a read that cannot open the configuration changes nothing.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>

#include <openssl/evp.h>

#include "platform_info.h"
#include "portiqd.h"
#include "rtslib.h"
#include "sysroot.h"
#include "product_ids.h"
#include <tavix/base/time_seam.h>

#ifndef PORTIQD_FOOTER_NOTICE
// Default prefix for the captive-portal footer; apply_cp_defaults appends the current UTC year as
// digits, so the prefix ends in a comma and a space.
#define PORTIQD_FOOTER_NOTICE "Copyright tavix authors, all rights reserved, "
#endif

// portiqd_config_read reaches the configuration only through this pointer, so assigning another
// reader of the same type lets the rules below run on an input record filled without the database.
portiqd_db_reader_t portiqd_db_reader = portiqd_config_read_db;
// Set to 1 by portiqd_settings_build when provisioning is seen to end, and never reset here;
// jail_rule reads it, so once set, an unconfigured jail stays the provisioning jail even after
// ps_provisioning drops to 0.
uint8_t portiqd_provisioning_ended = 0;

namespace {

// check_certificate_files sleeps one second per retry, so a certificate that never appears holds
// the read for about 30 seconds before HTTPS is disabled.
constexpr int kCertTries = 30;
constexpr const char *kSystemCertDir = "/var/db/certs/system-cert/";
constexpr const char *kSystemKeyDir = "/var/db/certs/system-key-pair/";
constexpr const char *kLocalPem = "/var/etc/ssl/https.pem";
constexpr const char *kServicesInstance = "__veltrin_services__";
constexpr int kServicesClientId = 77;
constexpr int kRtbmKindInstance = 2;

// Truncates to N - 1 characters and always terminates, e.g. a 10-character source into char[8]
// keeps 7.
template <size_t N> void set_text(char (&dst)[N], const char *src) {
  std::snprintf(dst, N, "%s", src);
}

// Every path is resolved through sysroot_path first, so existence checks and digests look under
// the same root.
bool sys_exists(const char *path) {
  struct stat st;
  return stat(tavix::sysroot_path(path).c_str(), &st) == 0;
}

// MD5 of a file as 32 lower-case hex digits; false when it cannot be read.
bool file_md5(const char *path, char (&out)[PQ_DIGEST_LEN]) {
  // Returns before touching out, so callers must clear the digest themselves on false.
  FILE *f = std::fopen(tavix::sysroot_path(path).c_str(), "rb");
  if (f == nullptr)
    return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  unsigned char buf[4096];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
    ok = EVP_DigestUpdate(ctx.get(), buf, n) == 1;
  // fread returns 0 both at end of file and on error; ferror tells them apart, so a partly read
  // file gives no digest.
  ok = ok && !std::ferror(f);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 is 16 bytes; any other length is treated as failure rather than written out.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16)
    return false;
  for (unsigned i = 0; i < len; i++)
    std::snprintf(out + 2 * i, 3, "%02x", md[i]);
  return true;
}

// An interface list of the configuration: "all" anywhere means no restriction.
void interface_list(char (&dst)[PQ_PATH_LEN], const char *raw) {
  // Elements arrive as NAME followed by "|", so "ge-0/0/0.0|all|" gives an empty list, meaning
  // every interface.
  if (std::strstr(raw, "all|") != nullptr)
    dst[0] = '\0';
  else
    set_text(dst, raw);
}

// Only empty fields are filled, so values read from custom-options survive; it runs after the
// header logo has been handed on, so a default logo is never passed to portiqd_header_logo.
void apply_cp_defaults(portiqd_settings_t *s) {
  auto fill = [](char *dst, size_t size, const char *value) {
    if (dst[0] == '\0')
      std::snprintf(dst, size, "%s", value);
  };
  fill(s->ps_hdr_logo, sizeof s->ps_hdr_logo, "images/hdr_logo.gif");
  fill(s->ps_hdr_bgcolor, sizeof s->ps_hdr_bgcolor, "#1F499B");
  fill(s->ps_hdr_txtcolor, sizeof s->ps_hdr_txtcolor, "#FFFFFF");
  fill(s->ps_hdr_msg, sizeof s->ps_hdr_msg, "User Authentication");
  fill(s->ps_bnr_msg, sizeof s->ps_bnr_msg, "Terms & Conditions");
  fill(s->ps_frm_hdr_msg, sizeof s->ps_frm_hdr_msg, "Captive Portal User Authentication");
  fill(s->ps_frm_hdr_bgcolor, sizeof s->ps_frm_hdr_bgcolor, "#D7DFEE");
  fill(s->ps_frm_hdr_txtcolor, sizeof s->ps_frm_hdr_txtcolor, "#000000");
  fill(s->ps_frm_submit_lbl, sizeof s->ps_frm_submit_lbl, "Log In");
  fill(s->ps_frm_reset_lbl, sizeof s->ps_frm_reset_lbl, "Reset");
  if (s->ps_ftr_msg[0] == '\0') {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    std::snprintf(s->ps_ftr_msg, sizeof s->ps_ftr_msg, "%s%d", PORTIQD_FOOTER_NOTICE,
                  tm.tm_year + 1900);
  }
  fill(s->ps_ftr_bgcolor, sizeof s->ps_ftr_bgcolor, "#1F499B");
  fill(s->ps_ftr_txtcolor, sizeof s->ps_ftr_txtcolor, "#FFFFFF");
  fill(s->ps_post_auth_url, sizeof s->ps_post_auth_url, "NOURL");
}

void host_name_default(portiqd_settings_t *s) {
  if (s->ps_host_name[0] != '\0')
    return;
  struct utsname u;
  if (uname(&u) != 0) {
    logging_event(LOG_ERR, "WEB_UNAME_FAILED", nullptr,
                  "WEB_UNAME_FAILED: Unable to retrieve system hostname: %s", strerror(errno));
    // Clearing nodename after a failed uname makes the branch below fall back to "NoName".
    u.nodename[0] = '\0';
  }
  if (u.nodename[0] != '\0') {
    set_text(s->ps_host_name, u.nodename);
    logging_event(LOG_DEBUG, "WEB_HOSTNAME_SYSTEM", nullptr,
                  "WEB_HOSTNAME_SYSTEM: Using %s as system hostname", s->ps_host_name);
  } else {
    set_text(s->ps_host_name, "NoName");
    logging_event(LOG_DEBUG, "WEB_HOSTNAME_NOT_PRESENT", nullptr,
                  "WEB_HOSTNAME_NOT_PRESENT: Using default hostname (%s)", s->ps_host_name);
  }
}

void jail_rule(portiqd_settings_t *s) {
  // A configured jail is kept only if it exists under the sysroot; otherwise the default jail
  // replaces it.
  if (s->ps_jail_dir[0] != '\0') {
    if (!sys_exists(s->ps_jail_dir)) {
      PQ_TRACE(PQ_TRACE_DEFAULT,
               "%s: Could not locate configured jail: %s. Falling back to "
               "default jail: %s.",
               "portiqd_config_read", s->ps_jail_dir, PQ_JAIL_DEFAULT);
      set_text(s->ps_jail_dir, PQ_JAIL_DEFAULT);
    }
    return;
  }
  // Relies on ps_provisioning and portiqd_provisioning_ended being settled first, which
  // portiqd_settings_build does in its orben step before calling this.
  bool provisioning = s->ps_provisioning == 1 || portiqd_provisioning_ended == 1;
  if (router_is_tulkasme() || portiqd_model() == tavix::pinfo::kModelVirtual)
    provisioning = false;
  set_text(s->ps_jail_dir, provisioning ? PQ_JAIL_PROVISIONING : PQ_JAIL_DEFAULT);
}

} // namespace

extern "C" void set_system_generated_cert_paths(portiqd_settings_t *s) {
  std::snprintf(s->ps_cert_file, sizeof s->ps_cert_file, "%s%s", kSystemCertDir,
                "system-generated.cert");
  std::snprintf(s->ps_keypair_file, sizeof s->ps_keypair_file, "%s%s", kSystemKeyDir,
                "system-generated.priv");
}

extern "C" void check_certificate_files(portiqd_settings_t *s) {
  bool disabled = false;
  // Only the certificate is waited for; the key pair gets one check below. E.g. a certificate that
  // appears after 3 seconds logs three retries and then proceeds.
  for (int tries = 0; s->ps_cert_file[0] != '\0' && !sys_exists(s->ps_cert_file);) {
    if (++tries > kCertTries) {
      logging_event(LOG_ERR, "WEB_CERT_FILE_NOT_FOUND", nullptr,
                    "WEB_CERT_FILE_NOT_FOUND: Could not find certificate file '%s', disabling "
                    "HTTPS",
                    s->ps_cert_file);
      disabled = true;
      break;
    }
    logging_event(LOG_ERR, "WEB_CERT_FILE_NOT_FOUND_RETRY", nullptr,
                  "WEB_CERT_FILE_NOT_FOUND_RETRY: Could not find certificate file '%s', retry "
                  "after 1 sec",
                  s->ps_cert_file);
    tavix::base::seam_sleep(std::chrono::seconds(1));
  }
  if (!disabled && s->ps_keypair_file[0] != '\0' && !sys_exists(s->ps_keypair_file)) {
    logging_event(LOG_ERR, "WEB_KEYPAIR_FILE_NOT_FOUND", nullptr,
                  "WEB_KEYPAIR_FILE_NOT_FOUND: Could not find key pair file '%s', disabling HTTPS",
                  s->ps_keypair_file);
    disabled = true;
  }
  if (disabled) {
    // Clearing both paths also makes portiqd_settings_build's later port check keep ps_https_port
    // at 0, and pst_https drops even though portiqd_config_read set it earlier.
    s->ps_cert_file[0] = s->ps_keypair_file[0] = '\0';
    s->ps_cert_digest[0] = s->ps_keypair_digest[0] = '\0';
    s->ps_https_port = 0;
    portiqd_state.pst_https = 0;
    return;
  }
  // The digests make a certificate renewed under the same path a change.
  if (!file_md5(s->ps_cert_file, s->ps_cert_digest))
    s->ps_cert_digest[0] = '\0';
  if (!file_md5(s->ps_keypair_file, s->ps_keypair_digest))
    s->ps_keypair_digest[0] = '\0';
}

extern "C" uint32_t get_services_routing_table(void) {
  // Static, so the handle opened on the first successful call is reused; while the open keeps
  // failing it stays null and is retried on the next call.
  static rtslib_handle_t *portiqd_cookie = nullptr;
  if (portiqd_cookie == nullptr)
    portiqd_cookie = rtslib_open(kServicesClientId, 0);
  if (portiqd_cookie == nullptr) {
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: portiqd_cookie is NULL", "get_services_routing_table");
    return 0;
  }
  rtslib_rtbm_reply_t *reply = nullptr;
  if (rtslib_rtbm_get_by_name(portiqd_cookie, kServicesInstance, kRtbmKindInstance, &reply) != 0 ||
      reply == nullptr)
    return 0;
  // Read before rtslib_rtbm_free releases the reply. Any failure returns 0, and
  // portiqd_settings_compare then treats a change to or from 0 as a restart.
  uint16_t id = reply->rr_table_id;
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Found internal routing instance %s with id %d",
           "get_services_routing_table", kServicesInstance, id);
  rtslib_rtbm_free(reply);
  return id;
}

extern "C" void portiqd_config_input_init(portiqd_config_input_t *in) {
  // Zeroing makes every text empty and every flag off; the four values that follow stand in only
  // when the database holds no value of its own.
  std::memset(in, 0, sizeof *in);
  in->pci_values.ps_max_threads = 10;
  in->pci_values.ps_debug_level = 2;
  in->pci_values.ps_keepalive_timeout = 2;
  in->pci_values.ps_module_mode = 0;
}

extern "C" int portiqd_settings_build(int check, const portiqd_config_input_t *in,
                                      const portiqd_settings_t *old, portiqd_settings_t *s) {
  // Status is 0, or 2 when a required value was missing or the system-generated certificate is
  // turned off; the settings are filled in either case.
  int status = in->pci_missing_value ? 2 : 0;
  *s = in->pci_values;
  // Forces termination before jail_rule passes the directory to stat.
  s->ps_jail_dir[PQ_PATH_LEN - 1] = '\0';

  interface_list(s->ps_http_interfaces, in->pci_http_list);
  interface_list(s->ps_https_interfaces, in->pci_https_list);
  // With no restricting list, no address is kept to bind to.
  if (s->ps_http_interfaces[0] == '\0')
    s->ps_http_address[0] = '\0';
  if (s->ps_https_interfaces[0] == '\0')
    s->ps_https_address[0] = '\0';
  // Unlike the web lists, the captive-portal list keeps the literal "all|", so empty still means
  // no captive-portal interface.
  if (std::strstr(in->pci_cp_list, "all|") != nullptr)
    set_text(s->ps_cp_interfaces, "all|");
  else
    set_text(s->ps_cp_interfaces, in->pci_cp_list);

  // Cleared first so that HTTPS being absent, or PQ_CERT_NONE, carries no paths; the port check
  // further down then zeroes ps_https_port.
  s->ps_cert_file[0] = s->ps_keypair_file[0] = '\0';
  s->ps_cert_digest[0] = s->ps_keypair_digest[0] = '\0';
  if (in->pci_https) {
    switch (in->pci_cert) {
    // One PEM file serves as both certificate and key; it is not checked for existence and gets no
    // digest.
    case PQ_CERT_LOCAL:
      set_text(s->ps_cert_file, kLocalPem);
      set_text(s->ps_keypair_file, kLocalPem);
      break;
    case PQ_CERT_PKI:
      std::snprintf(s->ps_cert_file, sizeof s->ps_cert_file, "/var/db/certs/common/local/%s.cert",
                    in->pci_pki_name);
      std::snprintf(s->ps_keypair_file, sizeof s->ps_keypair_file,
                    "/var/db/certs/common/key-pair/%s.priv", in->pci_pki_name);
      check_certificate_files(s);
      break;
    case PQ_CERT_SYSTEM:
      set_system_generated_cert_paths(s);
      check_certificate_files(s);
      break;
    case PQ_CERT_SYSTEM_OFF:
      // No paths are set, so the HTTPS port is zeroed further down as well.
      status = 2;
      break;
    case PQ_CERT_NONE:
      break;
    }
  }

  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Will read orben config now ", "portiqd_config_read");
  switch (in->pci_orben) {
  case PQ_ORBEN_SERVER:
  case PQ_ORBEN_NO_SERVER:
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Config is there ", "portiqd_config_read");
    s->ps_provisioning = in->pci_orben == PQ_ORBEN_SERVER ? 1 : 0;
    if (s->ps_provisioning == 0)
      portiqd_provisioning_ended = 1;
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: config_read_orben value is %d", "portiqd_config_read",
             s->ps_provisioning);
    break;
  case PQ_ORBEN_ABSENT:
    // On the first read old is null, so an absent orben section marks nothing; only a drop from a
    // provisioning block does.
    if (old != nullptr && old->ps_provisioning == 1)
      portiqd_provisioning_ended = 1;
    s->ps_provisioning = 0;
    PQ_TRACE(PQ_TRACE_DEFAULT, "%s: config not there ", "portiqd_config_read");
    break;
  }

  // Runs before apply_cp_defaults, so only a configured logo is handed on.
  if (in->pci_custom_options && s->ps_hdr_logo[0] != '\0')
    portiqd_header_logo(s->ps_hdr_logo, check);

  apply_cp_defaults(s);
  // Any value other than 1, e.g. 5, is stored as 0, so comparisons see only 0 or 1.
  if (s->ps_secure_auth != 1)
    s->ps_secure_auth = 0;
  // A check read never opens the routing library and stores 0.
  s->ps_services_rt = check ? 0 : get_services_routing_table();

  // A missing or configured 0 idle timeout becomes 30; the request timeout is always 120.
  if (s->ps_idle_timeout == 0)
    s->ps_idle_timeout = 30;
  s->ps_request_timeout = 120;
  if (s->ps_https_port != 0 && (s->ps_cert_file[0] == '\0' || s->ps_keypair_file[0] == '\0'))
    s->ps_https_port = 0;
  jail_rule(s);
  if (s->ps_time_zone[0] == '\0')
    set_text(s->ps_time_zone, "UTC");
  host_name_default(s);
  return status;
}

// Flags are only ever set to 1, never cleared, so the caller starts them at 0 and
// portiqd_config_read's first-read flags simply add to them.
extern "C" void portiqd_settings_compare(const portiqd_settings_t *o, const portiqd_settings_t *n,
                                         int *sock_flag, int *restart_flag) {
  bool restart = false, sock = false;
  // Numbers: any difference.
  restart |= o->ps_http_port != n->ps_http_port || o->ps_https_port != n->ps_https_port ||
             o->ps_idle_timeout != n->ps_idle_timeout || o->ps_debug_level != n->ps_debug_level ||
             o->ps_keepalive_timeout != n->ps_keepalive_timeout ||
             o->ps_max_threads != n->ps_max_threads || o->ps_module_mode != n->ps_module_mode ||
             o->ps_secure_auth != n->ps_secure_auth || o->ps_services_rt != n->ps_services_rt;
  // Texts that count only when both sides are set.
  auto both_differ = [](const char *a, const char *b) {
    // A side that is empty does not count, e.g. a jail going from "" to a path restarts nothing.
    return a[0] != '\0' && b[0] != '\0' && std::strcmp(a, b) != 0;
  };
  // The jail is the only setting that also asks for the gatekeeper socket to be re-created.
  if (both_differ(o->ps_jail_dir, n->ps_jail_dir))
    restart = sock = true;
  restart |= both_differ(o->ps_host_name, n->ps_host_name) ||
             both_differ(o->ps_cert_file, n->ps_cert_file) ||
             both_differ(o->ps_keypair_file, n->ps_keypair_file) ||
             both_differ(o->ps_cert_digest, n->ps_cert_digest) ||
             both_differ(o->ps_keypair_digest, n->ps_keypair_digest);
  // Otherwise a time-zone change restarts only when need_restart_on_timezone_change agrees.
  if (both_differ(o->ps_time_zone, n->ps_time_zone) &&
      (!portiqd_switch_upload_model() || need_restart_on_timezone_change()))
    restart = true;
  // Texts where any difference counts, to or from empty included.
  const char *const pairs[][2] = {
      {o->ps_http_interfaces, n->ps_http_interfaces},
      {o->ps_https_interfaces, n->ps_https_interfaces},
      {o->ps_mgmt_url, n->ps_mgmt_url},
      {o->ps_http_address, n->ps_http_address},
      {o->ps_https_address, n->ps_https_address},
      {o->ps_cp_interfaces, n->ps_cp_interfaces},
      {o->ps_hdr_logo, n->ps_hdr_logo},
      {o->ps_hdr_bgcolor, n->ps_hdr_bgcolor},
      {o->ps_hdr_txtcolor, n->ps_hdr_txtcolor},
      {o->ps_hdr_msg, n->ps_hdr_msg},
      {o->ps_bnr_msg, n->ps_bnr_msg},
      {o->ps_frm_hdr_msg, n->ps_frm_hdr_msg},
      {o->ps_frm_hdr_bgcolor, n->ps_frm_hdr_bgcolor},
      {o->ps_frm_hdr_txtcolor, n->ps_frm_hdr_txtcolor},
      {o->ps_frm_submit_lbl, n->ps_frm_submit_lbl},
      {o->ps_frm_reset_lbl, n->ps_frm_reset_lbl},
      {o->ps_ftr_msg, n->ps_ftr_msg},
      {o->ps_ftr_bgcolor, n->ps_ftr_bgcolor},
      {o->ps_ftr_txtcolor, n->ps_ftr_txtcolor},
      {o->ps_post_auth_url, n->ps_post_auth_url},
  };
  for (const auto &p : pairs)
    restart |= std::strcmp(p[0], p[1]) != 0;
  if (restart && restart_flag != nullptr)
    *restart_flag = 1;
  if (sock && sock_flag != nullptr)
    *sock_flag = 1;
}

extern "C" int portiqd_config_read(int check, int *sock_flag, int *restart_flag) {
  // About 30 KiB: kept off the stack.
  auto in = std::make_unique<portiqd_config_input_t>();
  portiqd_config_input_init(in.get());
  char err[256] = "";
  // A failed read returns before any shared state changes, so the current settings stay as they
  // were.
  if (portiqd_db_reader(check, in.get(), err, sizeof err) != 0)
    return 1;

  portiqd_settings_t *cur = &portiqd_state.pst_settings;
  std::unique_ptr<portiqd_settings_t> old;
  // On the first read nothing is running yet, so both flags are set, old stays null and no
  // comparison is made.
  if (portiqd_state.pst_settings_read) {
    // A copy taken before portiqd_settings_build overwrites the current block in place.
    old = std::make_unique<portiqd_settings_t>(*cur);
  } else {
    if (sock_flag != nullptr)
      *sock_flag = 1;
    if (restart_flag != nullptr)
      *restart_flag = 1;
  }
  // These state flags are only ever raised here, never lowered.
  if (in->pci_web_mgmt)
    portiqd_state.pst_web_mgmt = 1;
  if (in->pci_https)
    portiqd_state.pst_https = 1;
  int status = portiqd_settings_build(check, in.get(), old.get(), cur);
  if (old != nullptr)
    portiqd_settings_compare(old.get(), cur, sock_flag, restart_flag);
  PQ_TRACE(PQ_TRACE_DEFAULT, "%s: Configuration database reread (check: %d; status: %d)",
           "portiqd_config_read", check, status);
  // Marked even for a check read, so the next read compares against this block.
  portiqd_state.pst_settings_read = 1;
  return status;
}
