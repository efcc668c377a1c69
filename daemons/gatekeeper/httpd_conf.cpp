// The web server's configuration file, httpd.conf, built from the settings
// block: limits, listeners, TLS virtual hosts, the jail, and the captive
// portal's look for the server's own modules.
//
// The file is rebuilt whole on every configuration read: the text is written
// to "httpd.conf+", synced and renamed over the old file (then the directory
// is synced), so a failed write leaves the old file intact and the server
// never reads half a file. Values from the configuration are cleaned before
// they are written: a control character becomes a blank and a '"' inside a
// quoted value is dropped, so no value can end its line or its quotes and
// add directives of its own.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform_info.h"
#include "portiqd.h"
#include "pvidb.h"
#include "sysroot.h"
#include "product_ids.h"
#include <tavix/base/eintr.h>
#include <tavix/base/file_replace.h>
#include <tavix/base/unique_fd.h>
#include <tavix/base/write_all.h>

namespace {

// Directories for TypesConfig; build appends "/mime.types" to whichever one write_httpd_conf
// passes in, and the provisioning one is chosen only together with the provisioning file path.
constexpr const char *kTypesNormal = "/jail/etc/";
constexpr const char *kTypesProvisioning = "/var/tmp/orben/jail/html/orben";
// When this login page exists, its application root becomes the DocumentRoot in every mode,
// overriding the provisioning root chosen just before.
constexpr const char *kZeloAppLogin = "/jail/var/vistane-app/vistane-zelo-app/login.php";
constexpr const char *kZeloAppRoot = "/var/vistane-app/vistane-zelo-app";
// One value serves as both LimitRequestBody and LimitUploadSize: 314572800 bytes (300 MiB) on Zelo
// XRE products, 1400000000 bytes elsewhere.
constexpr unsigned long kBodyLimitXre = 314572800;
constexpr unsigned long kBodyLimit = 1400000000;
// Keep-alive floor in minutes for the virtual model; the timeout is written in seconds, so a
// setting of 1 is raised to 4 and written as "KeepAliveTimeout 240".
constexpr uint32_t kModel200KeepAliveMin = 4;
constexpr size_t kUploadPathMax = 3072;

// Path of the last file written and committed in full; empty until the first success, and left
// unchanged by a failed write.
std::string g_written;

// A value made safe for the file: control characters become blanks and, in a
// quoted value, '"' is dropped.
std::string clean(std::string_view v, bool quoted) {
  // Output is never longer than the input: each byte is kept, replaced by a blank, or dropped.
  // Bytes 0x80 and above pass unchanged. Example: "a\nb" gives "a b"; quoted, say "hi" gives say
  // hi, while unquoted keeps both '"'.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      out += ' ';
    else if (quoted && c == '"')
      continue;
    else
      out += c;
  }
  return out;
}
// For values written inside double quotes.
std::string q(std::string_view v) {
  return clean(v, true);
}
// For bare values, where '"' is kept.
std::string u(std::string_view v) {
  return clean(v, false);
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures the formatted length; ap is used up by it, so the copy ap2 drives
  // the second pass.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // n <= 0 (empty output or a format error) appends nothing.
  if (n > 0) {
    size_t at = out.size();
    // One extra byte for the terminator vsnprintf writes; the next resize trims it away again.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, ap2);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(ap2);
}

// The key carries its own trailing blank; callers pass values already cleaned.
void line(std::string &out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(value);
  out += '\n';
}

// The switch-upload models always use "/tmp/uploads"; others use "/tmp" unless a routing Zev has
// the pvidb key set.
std::string upload_dir() {
  if (portiqd_switch_upload_model())
    return "/tmp/uploads";
  std::string dir = "/tmp";
  if (portiqd_model() == tavix::pinfo::kModelZev && zev_sub_model_is_routing()) {
    char buf[kUploadPathMax] = "";
    if (portiqd_pvidb_read("httpd.upload_path", buf, sizeof buf) == PVIDB_OK) {
      // Forces termination in case the stored value filled the whole buffer.
      buf[sizeof buf - 1] = '\0';
      dir = buf;
    }
  }
  return dir;
}

// addr_fmt must take exactly one unsigned (the port) and open the <VirtualHost> tag that this
// function closes.
void vhost(std::string &out, const char *addr_fmt, unsigned port, const portiqd_settings_t *s,
           const std::string &docroot, const std::string &upload) {
  appendf(out, addr_fmt, port);
  appendf(out,
          "  ServerName \"%s\"\n  DocumentRoot \"%s\"\n  UploadDir %s\n  SSLEngine on\n"
          "  SSLCipherSuite ALL:!SHA1:!aNULL:!ADH:!eNULL:!LOW:!EXP:RC4+RSA:+HIGH:-MEDIUM\n"
          "  SSLProtocol ALL -SSLV3 -SSLV2 -TLSv1 -TLSv1.1 +TLSv1.2\n"
          "  SSLCertificateFile \"%s\"\n  SSLCertificateKeyFile \"%s\"\n</VirtualHost>\n",
          q(s->ps_host_name).c_str(), q(docroot).c_str(), u(upload).c_str(),
          q(s->ps_cert_file).c_str(), q(s->ps_keypair_file).c_str());
}

// The text of the file for the settings s (which may be adjusted: model 200's
// keep-alive floor and the provisioning host name live in the block).
std::string build(portiqd_settings_t *s, const char *types_dir) {
  const bool prov = s->ps_provisioning == 1;
  const int model = portiqd_model();
  const unsigned long body = product_is_zelo_xre() ? kBodyLimitXre : kBodyLimit;
  // Written back into the settings block, so the raised value stays after this build.
  if (model == tavix::pinfo::kModelVirtual && s->ps_keepalive_timeout < kModel200KeepAliveMin)
    s->ps_keepalive_timeout = kModel200KeepAliveMin;
  std::string docroot = "/html";
  if (prov) {
    // Overwrites the stored host name, so the vhosts and the global ServerName below all use
    // "orben-client".
    std::snprintf(s->ps_host_name, sizeof s->ps_host_name, "%s", "orben-client");
    docroot = "/html/orben/";
  }
  if (is_valid_path(kZeloAppLogin))
    docroot = kZeloAppRoot;
  const std::string upload = upload_dir();
  const bool upload_set = portiqd_switch_upload_model() != 0;

  std::string out;
  // Timeouts are converted here: idle minutes times 60 and three times the request timeout, so
  // idle 30 and request 60 give IdleTimeout 1800 and Timeout 180.
  appendf(out,
          "ErrorLog /var/log/httpd.log\nLogLevel %d\nDirectoryIndex %s\nThreadLimit %d\n"
          "LimitClients 400\nLimitRequestBody %lu\nLimitUploadSize %lu\nLimitRequestFields 512\n"
          "LimitRequestFieldSize 1048576\nLimitResponseBody 10000000\nLimitStageBuffer 8192\n"
          "LimitChunkSize 8192\nLimitUrl 30000\nIdleTimeout %d\nTimeout %d\nUser nobody\n"
          "Group nobody\nTypesConfig %s/mime.types\nExpires 5184000 text/html "
          "application/x-javascript image/png image/svg image/svg+xml image/jpeg text/css "
          "application/x-shockwave-flash image/gif\nTimeZone %s\nKeepAlive on\n"
          "KeepAliveTimeout %d\nMaxKeepAliveRequests 200\nSetConnector netConnector\n",
          static_cast<int>(s->ps_debug_level), prov ? "index.html" : "index.php",
          static_cast<int>(s->ps_max_threads), body, body,
          static_cast<int>(s->ps_idle_timeout * 60), static_cast<int>(3 * s->ps_request_timeout),
          types_dir, u(s->ps_time_zone).c_str(), static_cast<int>(s->ps_keepalive_timeout * 60));

  // A port of 0 means no plain-HTTP listener; otherwise both the IPv4 wildcard and IPv6 are
  // listened on.
  if (s->ps_http_port != 0) {
    appendf(out, "Listen %d\nListen [::]:%d\n", s->ps_http_port, s->ps_http_port);
    if (s->ps_http_interfaces[0] != '\0')
      line(out, "HTTPInterfaces ", u(s->ps_http_interfaces) + "qsrv.1");
  }
  if (s->ps_https_port != 0) {
    unsigned p = s->ps_https_port;
    // The SSL module is loaded before either virtual host uses SSLEngine; HTTPSPort sits between
    // the IPv4 and IPv6 hosts.
    appendf(out, "LoadModule sslModule mod_ssl\nListen %u\nListen [::]:%u\n", p, p);
    vhost(out, "<VirtualHost *:%u>\n", p, s, docroot, upload);
    appendf(out, "HTTPSPort %u\n", p);
    vhost(out, "<VirtualHost [::]:%u>\n", p, s, docroot, upload);
    // Serves the header logo from /var/etc at the site root: logo "a.png" gives Alias "/a.png"
    // "/var/etc/a.png".
    if (upload_set || need_alias_path_attrib())
      appendf(out, "Alias \"%s\" \"%s\"\n", q(std::string("/") + s->ps_hdr_logo).c_str(),
              q(std::string("/var/etc/") + s->ps_hdr_logo).c_str());
    if (s->ps_https_interfaces[0] != '\0')
      line(out, "HTTPSInterfaces ", u(s->ps_https_interfaces) + "qsrv.1");
  }

  // Global server block, written after the listeners; it repeats the host name, document root and
  // upload directory used by the vhosts.
  appendf(out,
          "Chroot %s\nServerRoot \"/\"\nServerName \"%s\"\nDocumentRoot \"%s\"\n"
          "LoadModule chunkFilter mod_chunk\nAddFilter chunkFilter\n"
          "LoadModule uploadFilter mod_upload\nAddInputFilter uploadFilter\nUploadDir %s\n"
          "UploadAutoDelete off\n",
          u(s->ps_jail_dir).c_str(), q(s->ps_host_name).c_str(), q(docroot).c_str(),
          u(upload).c_str());

  // Provisioning stops here: it gets the client and CGI handlers for py files and none of the
  // authentication or captive-portal lines below.
  if (prov) {
    out += "LoadModule OrbenClient mod_orbec\nAddHandler OrbenClient py\n"
           "LoadModule cgiHandler mod_cgi\nAddHandler cgiHandler py\n"
           "LoadModule fileHandler mod_file\n"
           "AddHandler fileHandler html htm gif jpeg svg png pdf js svg gz css jpg xml swf xml "
           "exe cab cli jar ico \"\"\n";
    return out;
  }

  // Each filter is loaded only on the router families and models named in its test; the qauth
  // handler is loaded on all of them.
  const bool tulka = router_is_tulkasme() != 0;
  if (tulka || model == tavix::pinfo::kModelQtr1940 || model == tavix::pinfo::kModelVirtual)
    out += "LoadModule dvpnFilter mod_dvpn\nAddFilter dvpnFilter\n";
  if (tulka || router_is_qseries() || router_is_qtamseries() ||
      model == tavix::pinfo::kModelQtr1940 || model == tavix::pinfo::kModelVirtual)
    out += "LoadModule webauthFilter mod_webAuth\nAddInputFilter webauthFilter\n";
  out += "LoadModule qauthHandler mod_qauth\nAddHandler qauthHandler\n";
  // The captive-auth filter is loaded only when captive-portal interfaces are configured.
  if (s->ps_cp_interfaces[0] != '\0')
    out += "LoadModule captiveAuthFilter mod_captiveAuth\nAddInputFilter captiveAuthFilter\n";
  out += "LoadModule cgiHandler mod_cgi\nAddHandler cgiHandler php\n"
         "LoadModule fileHandler mod_file\n"
         "AddHandler fileHandler html htm gif jpeg png svg pdf js gz css jpg xml swf xml exe cab "
         "cli jar ico \"\"\n";
  out += portiqd_state.pst_web_mgmt ? "Web-management Enabled\n" : "Web-management Disabled\n";
  out += "Dynamic-VPN Disabled\n";
  // Portal look settings, written in this fixed order and only when set; empty fields leave the
  // server's defaults.
  const std::pair<const char *, const char *> options[] = {
      {"ManagementURL ", s->ps_mgmt_url},
      {"CaptivePortalHdrLogo ", s->ps_hdr_logo},
      {"CaptivePortalHdrBgColor ", s->ps_hdr_bgcolor},
      {"CaptivePortalHdrTxtColor ", s->ps_hdr_txtcolor},
      {"CaptivePortalFrmHdrBgColor ", s->ps_frm_hdr_bgcolor},
      {"CaptivePortalFrmHdrTxtColor ", s->ps_frm_hdr_txtcolor},
      {"CaptivePortalFormSubmitLbl ", s->ps_frm_submit_lbl},
      {"CaptivePortalFormResetLbl ", s->ps_frm_reset_lbl},
      {"CaptivePortalFtrBgColor ", s->ps_ftr_bgcolor},
      {"CaptivePortalFtrTxtColor ", s->ps_ftr_txtcolor},
      {"CaptivePortalURL ", s->ps_post_auth_url},
  };
  for (const auto &[key, value] : options)
    if (value[0] != '\0')
      line(out, key, u(value));
  // Any value other than 1 is written as 0.
  appendf(out, "CaptivePortalSecureAuth %d\n", s->ps_secure_auth == 1 ? 1 : 0);
  const std::pair<const char *, const char *> messages[] = {
      {"CaptivePortalInterfaces ", s->ps_cp_interfaces},
      {"CaptivePortalHdrMsg ", s->ps_hdr_msg},
      {"CaptivePortalBnrMsg ", s->ps_bnr_msg},
      {"CaptivePortalFrmMsg ", s->ps_frm_hdr_msg},
      {"CaptivePortalFtrMsg ", s->ps_ftr_msg},
  };
  for (const auto &[key, value] : messages)
    if (value[0] != '\0')
      line(out, key, u(value));
  // Always written, even when zero.
  appendf(out, "CaptivePortalIRI %u\n", s->ps_services_rt);
  if (model == tavix::pinfo::kModelQtam1070 || model == tavix::pinfo::kModelRolm1080 ||
      model == tavix::pinfo::kModelRolm1090) {
    const char *addr = s->ps_https_address[0] != '\0'  ? s->ps_https_address
                       : s->ps_http_address[0] != '\0' ? s->ps_http_address
                                                       : nullptr;
    if (addr != nullptr)
      line(out, "Redirect permanent / https://", u(addr) + "/");
  }
  return out;
}

// Shared by both failure points after the file was opened: a short write and a failed commit.
void write_error(const char *path) {
  logging_event(LOG_ERR, "WEB_CONFIG_WRITE_ERROR", nullptr,
                "WEB_CONFIG_WRITE_ERROR: Could not write '%s' configuration.  Disk full?", path);
}

} // namespace

// Pointer into g_written, valid until a later successful write replaces the string.
extern "C" const char *portiqd_conf_written(void) {
  return g_written.c_str();
}

// Returns 0 when the file was replaced and 1 on any open, write or commit failure, each of which
// is logged.
extern "C" int write_httpd_conf(void) {
  portiqd_settings_t *s = &portiqd_state.pst_settings;
  const char *path = PQ_CONF_NORMAL;
  const char *types = kTypesNormal;
  if (s->ps_provisioning == 1 || portiqd_provisioning_ended == 1) {
    path = PQ_CONF_PROVISIONING;
    types = kTypesProvisioning;
    if (s->ps_provisioning != 1)
      portiqd_provisioning_ended = 0; // the one write after provisioning ended
  }
  // These platforms always use the normal path and types, even during provisioning.
  if (router_is_tulkasme() || portiqd_model() == tavix::pinfo::kModelVirtual) {
    path = PQ_CONF_NORMAL;
    types = kTypesNormal;
  }
  // Built before the file is opened, so build's changes to the settings take effect even when the
  // write fails.
  const std::string text = build(s, types);

  tavix::base::FileReplace out(tavix::sysroot_path(path), 0644);
  if (!out.ok()) {
    logging_event(LOG_ERR, "WEB_CONFIG_OPEN_ERROR", nullptr,
                  "WEB_CONFIG_OPEN_ERROR: Could not open '%s' for writing", path);
    return 1;
  }
  // g_written is updated only after the whole text was written and committed.
  if (!tavix::base::write_all(out.fd(), text.data(), text.size()) || !out.commit()) {
    write_error(path);
    return 1;
  }
  g_written = path;
  return 0;
}
