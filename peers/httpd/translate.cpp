// Translation into lighttpd's configuration language (see translate.h).
//
// lighttpd's main listener is a unix socket in the system root's run
// directory; every Listen becomes a $SERVER["socket"] block, so a file
// without listeners still starts a server that serves nothing on the
// network. A TLS virtual host gives its block the certificate, key, cipher
// string and minimum protocol; a Redirect applies to the plain-HTTP blocks
// only (redirecting the TLS blocks to themselves would loop).
#include "translate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "sysroot.h"

namespace tavix::httpd {
namespace {

// A lighttpd string literal: backslash and '"' escaped, control characters
// dropped.
std::string lit(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20)
      out += c;
  }
  return out + "\"";
}

std::string endpoint_text(const Endpoint &e) {
  if (e.host.empty())
    return "0.0.0.0:" + std::to_string(e.port);
  if (e.host.find(':') != std::string::npos)
    return "[" + e.host + "]:" + std::to_string(e.port);
  return e.host + ":" + std::to_string(e.port);
}

// Extensions to MIME types from a mime.types file ("type ext ext ...").
std::map<std::string, std::string> mime_types(const std::string &file) {
  std::map<std::string, std::string> m;
  std::ifstream in(sysroot_path(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream ws(line);
    std::string type, ext;
    ws >> type;
    while (ws >> ext)
      if (ext.find_first_of("\"\\") == std::string::npos)
        m.emplace("." + ext, type);
  }
  if (m.empty()) {
    // No readable table: the types the pages use.
    m = {{".html", "text/html"},    {".htm", "text/html"},
         {".css", "text/css"},      {".js", "application/x-javascript"},
         {".png", "image/png"},     {".gif", "image/gif"},
         {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
         {".svg", "image/svg+xml"}, {".xml", "text/xml"},
         {".ico", "image/x-icon"},  {".txt", "text/plain"}};
  }
  return m;
}

} // namespace

std::string translate(const Config &cfg, const TranslateEnv &env) {
  const bool jailed = !cfg.chroot.empty();
  const std::string jail = jailed ? sysroot_path(cfg.chroot) : std::string();
  // A path served from the jail.
  auto served = [&](const std::string &p) {
    if (!jailed)
      return sysroot_path(p);
    return env.as_root ? p : jail + p;
  };
  std::ostringstream o;
  bool any_ssl = false;
  for (const VirtualHost &vh : cfg.vhosts)
    any_ssl |= vh.ssl;
  o << "server.modules = ( \"mod_alias\", \"mod_redirect\", \"mod_expire\", \"mod_indexfile\", "
       "\"mod_staticfile\""
    << (any_ssl ? ", \"mod_openssl\"" : "") << " )\n";
  o << "server.tag = \"httpd\"\n";
  o << "server.bind = " << lit(env.main_socket) << "\n";
  // The stand-in hands its own listening sockets over (LISTEN_FDS); an
  // address it hands nothing for is bound by lighttpd as usual.
  o << "server.systemd-socket-activation = \"enable\"\n";
  o << "server.document-root = " << lit(served(cfg.document_root.empty() ? "/" : cfg.document_root))
    << "\n";
  if (!cfg.server_name.empty())
    o << "server.name = " << lit(cfg.server_name) << "\n";
  if (jailed && env.as_root)
    o << "server.chroot = " << lit(jail) << "\n";
  if (env.as_root && !cfg.user.empty()) {
    o << "server.username = " << lit(cfg.user) << "\n";
    if (!env.run_group.empty())
      o << "server.groupname = " << lit(env.run_group) << "\n";
  }
  if (!cfg.upload_dir.empty())
    o << "server.upload-dirs = ( " << lit(served(cfg.upload_dir)) << " )\n";
  if (cfg.max_clients > 0)
    o << "server.max-connections = " << cfg.max_clients << "\n";
  if (cfg.request_body > 0) // lighttpd counts kilobytes
    o << "server.max-request-size = " << (cfg.request_body + 1023) / 1024 << "\n";
  if (cfg.field_size > 0) // lighttpd's ceiling for one header field is 64 KiB
    o << "server.max-request-field-size = " << std::min<uint64_t>(cfg.field_size, 65535) << "\n";
  if (cfg.timeout > 0)
    o << "server.max-read-idle = " << cfg.timeout << "\nserver.max-write-idle = " << cfg.timeout
      << "\n";
  if (cfg.keep_alive_timeout > 0)
    o << "server.max-keep-alive-idle = " << cfg.keep_alive_timeout << "\n";
  uint64_t ka = cfg.has_keep_alive_requests ? cfg.keep_alive_requests : 100;
  o << "server.max-keep-alive-requests = " << (cfg.keep_alive ? ka : 0) << "\n";
  o << "server.feature-flags = ( \"server.graceful-shutdown-timeout\" => 2 )\n";
  if (!cfg.index.empty()) {
    o << "index-file.names = (";
    for (size_t i = 0; i < cfg.index.size(); i++)
      o << (i ? ", " : " ") << lit(cfg.index[i]);
    o << " )\n";
  }
  o << "mimetype.assign = (";
  bool first = true;
  for (const auto &[ext, type] : mime_types(cfg.types_config)) {
    o << (first ? "\n  " : ",\n  ") << lit(ext) << " => " << lit(type);
    first = false;
  }
  o << "\n)\n";
  if (!cfg.expires_types.empty()) {
    o << "expire.mimetypes = (";
    for (size_t i = 0; i < cfg.expires_types.size(); i++)
      o << (i ? ", " : " ") << lit(cfg.expires_types[i]) << " => "
        << lit("access plus " + std::to_string(cfg.expires_seconds) + " seconds");
    o << " )\n";
  }
  if (!cfg.aliases.empty()) {
    o << "alias.url = (";
    for (size_t i = 0; i < cfg.aliases.size(); i++)
      o << (i ? ", " : " ") << lit(cfg.aliases[i].first) << " => "
        << lit(served(cfg.aliases[i].second));
    o << " )\n";
  }

  // One block per distinct listening address; a TLS virtual host on the
  // address turns its block into a TLS listener.
  std::vector<Endpoint> where;
  for (const Endpoint &e : cfg.listens)
    if (std::find(where.begin(), where.end(), e) == where.end())
      where.push_back(e);
  for (const Endpoint &e : where) {
    const VirtualHost *vh = nullptr;
    for (const VirtualHost &v : cfg.vhosts)
      if (v.where.port == e.port && (v.where.host == e.host))
        vh = &v;
    o << "$SERVER[\"socket\"] == " << lit(endpoint_text(e)) << " {\n";
    if (e.host.find(':') != std::string::npos)
      o << "  server.v4mapped = \"disable\"\n";
    if (vh != nullptr && vh->ssl) {
      o << "  ssl.engine = \"enable\"\n";
      o << "  ssl.pemfile = " << lit(sysroot_path(vh->cert_file)) << "\n";
      o << "  ssl.privkey = " << lit(sysroot_path(vh->key_file)) << "\n";
      o << "  ssl.openssl.ssl-conf-cmd = ( \"MinProtocol\" => "
        << lit(vh->min_protocol.empty() ? "TLSv1.2" : vh->min_protocol);
      if (!vh->ciphers.empty())
        o << ", \"CipherString\" => " << lit(vh->ciphers);
      o << " )\n";
    }
    if (vh != nullptr && !vh->document_root.empty())
      o << "  server.document-root = " << lit(served(vh->document_root)) << "\n";
    if (vh != nullptr && !vh->server_name.empty())
      o << "  server.name = " << lit(vh->server_name) << "\n";
    if ((vh == nullptr || !vh->ssl) && !cfg.redirects.empty()) {
      o << "  url.redirect = (";
      for (size_t i = 0; i < cfg.redirects.size(); i++) {
        // The prefix matched literally: every other character escaped for
        // the regular expression, then the whole quoted as a string.
        std::string re = "^";
        for (char c : cfg.redirects[i].from) {
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_')
            re += '\\';
          re += c;
        }
        o << (i ? ", " : " ") << lit(re + "(.*)$") << " => " << lit(cfg.redirects[i].to + "$1");
      }
      o << " )\n  url.redirect-code = " << cfg.redirects.front().status << "\n";
    }
    o << "}\n";
  }
  return o.str();
}

} // namespace tavix::httpd
